// The host's property text parser on arbitrary bytes: qv_properties_new_string over a
// NUL-terminated copy of the input, and qv_properties_update_string over the raw bytes (their
// exact length, NULs included: the text ends at the first) on a set with contents of its own and
// on the new set.
//
// Every result is checked against a walk of the same text with the tokenizer: the text is
// refused (null with EINVAL, or -EINVAL and the set unchanged) exactly when the walk finds it
// malformed; otherwise the set's dictionary holds n_items items with non-null keys and values,
// in strcmp order when it says so, no key twice, each key with the value of its last pair (a
// bare null removes the key), and every container value re-reads as one whole container. An
// update returns the number of pairs that changed something. The control API's check gives the
// same verdict, and for a refused text a message and an offset inside the text with its line and
// column. Every set is freed and none is left counted.
//
// No context is made: property sets need none (the host's thread checks pass while no context
// exists), so the target runs under libFuzzer in one process for any number of inputs.
#include "host/host.h"

#include <oru/utils/json-core.h>
#include <quorvel/properties.h>

#include "fuzz_check.h"

#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct pair_read {
	std::string key;
	std::optional<std::string> value; // none for a bare null
	bool container = false;
};

struct entry {
	std::string value;
	bool container = false;
	bool operator==(const entry &) const = default;
};

using contents = std::map<std::string, entry>;

// The set stores C texts: a decoded NUL ends a key or a value there.
std::string c_text(const std::string &s)
{
	return std::string(s.c_str());
}

bool decode(const char *tok, int len, std::string *out)
{
	std::vector<char> buf(static_cast<size_t>(len) + 1);
	const int n = oru_json_parse_stringn(tok, len, buf.data(), len + 1);
	if (n <= 0)
		return false;
	out->assign(buf.data(), static_cast<size_t>(n - 1));
	return true;
}

// The pairs of the text in order, read as the property syntax: a relaxed-JSON object whose braces
// are optional at the top; a container value is kept as its text. False for a malformed text.
bool read_pairs(const char *text, size_t size, std::vector<pair_read> *out)
{
	struct oru_json top, obj;
	struct oru_json *it = &top;
	const char *tok;
	oru_json_init(&top, text, size);
	int len = oru_json_next(&top, &tok);
	if (len < 0)
		return false;
	const bool braced = len == 1 && *tok == '{';
	if (len == 1 && *tok == '[')
		return false;
	if (braced) {
		oru_json_enter(&top, &obj);
		it = &obj;
		len = oru_json_next(it, &tok);
	}
	for (; len != 0; len = oru_json_next(it, &tok)) {
		if (len < 0 || oru_json_is_container(tok, len))
			return false;
		pair_read p;
		if (!decode(tok, len, &p.key))
			return false;
		p.key = c_text(p.key);
		const char *val;
		const int vlen = oru_json_next(it, &val);
		if (vlen <= 0)
			return false;
		if (oru_json_is_container(val, vlen)) {
			struct oru_json sub;
			const char *v;
			int r;
			oru_json_enter(it, &sub);
			while ((r = oru_json_next(&sub, &v)) > 0) {
			}
			if (r < 0)
				return false;
			// The parent now stands on the closing bracket.
			p.value = c_text(std::string(val, static_cast<size_t>(it->cur - val) + 1));
			p.container = true;
		} else if (!oru_json_is_string(val, vlen) && vlen == 4 && memcmp(val, "null", 4) == 0) {
			p.value.reset();
		} else {
			std::string s;
			if (!decode(val, vlen, &s))
				return false;
			p.value = c_text(s);
		}
		out->push_back(std::move(p));
	}
	if (braced) {
		const char *after;
		return oru_json_next(&top, &after) == 0;
	}
	return true;
}

// Applies pairs as a set does; the number that changed something.
int apply_pairs(contents *c, const std::vector<pair_read> &pairs)
{
	int changed = 0;
	for (const pair_read &p : pairs) {
		auto it = c->find(p.key);
		if (!p.value) {
			if (it != c->end()) {
				c->erase(it);
				changed++;
			}
		} else if (it == c->end() || it->second.value != *p.value) {
			(*c)[p.key] = {*p.value, p.container};
			changed++;
		} else {
			it->second.container = p.container;
		}
	}
	return changed;
}

// One whole container and nothing after it.
bool rereads_as_container(const char *text)
{
	struct oru_json it, sub;
	const char *tok;
	oru_json_init(&it, text, strlen(text));
	const int len = oru_json_next(&it, &tok);
	if (len != 1 || tok != text || !oru_json_is_container(tok, len))
		return false;
	oru_json_enter(&it, &sub);
	int r;
	while ((r = oru_json_next(&sub, &tok)) > 0) {
	}
	return r == 0 && oru_json_next(&it, &tok) == 0;
}

// The dictionary's view of the set, checked.
std::map<std::string, std::string> view_of(const struct qv_properties *p)
{
	const struct oru_dict &d = p->dict;
	FUZZ_CHECK(d.n_items == 0 || d.items != nullptr);
	std::map<std::string, std::string> m;
	for (uint32_t i = 0; i < d.n_items; i++) {
		FUZZ_CHECK(d.items[i].key != nullptr);
		FUZZ_CHECK(d.items[i].value != nullptr);
		if ((d.flags & ORU_DICT_FLAG_SORTED) && i > 0)
			FUZZ_CHECK(strcmp(d.items[i - 1].key, d.items[i].key) < 0);
		FUZZ_CHECK(m.emplace(d.items[i].key, d.items[i].value).second); // no key twice
		FUZZ_CHECK(qv_properties_get(p, d.items[i].key) == d.items[i].value);
	}
	return m;
}

void check_set(const struct qv_properties *p, const contents &expected)
{
	const std::map<std::string, std::string> m = view_of(p);
	FUZZ_CHECK(m.size() == expected.size());
	for (const auto &[key, e] : expected) {
		const auto it = m.find(key);
		FUZZ_CHECK(it != m.end());
		FUZZ_CHECK(it->second == e.value);
		if (e.container)
			FUZZ_CHECK(rereads_as_container(it->second.c_str()));
	}
}

// Updates p with the raw bytes; expected holds its contents before and is brought up to date.
void check_update(struct qv_properties *p, contents *expected, const char *data, size_t size, bool well_formed,
		  const std::vector<pair_read> &pairs)
{
	const int r = qv_properties_update_string(p, data, size);
	if (r < 0) {
		FUZZ_CHECK(r == -EINVAL || r == -ENOMEM);
		FUZZ_CHECK(r == -ENOMEM || !well_formed);
		check_set(p, *expected); // a refused text changes nothing
		return;
	}
	FUZZ_CHECK(well_formed);
	FUZZ_CHECK(r == apply_pairs(expected, pairs));
	check_set(p, *expected);
}

// The record of a refused text: a message, and an offset within the text whose line and column
// are those of its byte (LF, CR and CR LF each end a line).
void check_error_record(const qv::host::property_text_error &e, const char *text, size_t size)
{
	FUZZ_CHECK(!e.message.empty());
	FUZZ_CHECK(e.offset <= size);
	size_t line = 1, line_start = 0;
	for (size_t i = 0; i < e.offset; i++) {
		const bool crlf = text[i] == '\r' && i + 1 < e.offset && text[i + 1] == '\n';
		if ((text[i] == '\n' || text[i] == '\r') && !crlf) {
			line++;
			line_start = i + 1;
		}
	}
	FUZZ_CHECK(e.line == line);
	FUZZ_CHECK(e.column == e.offset - line_start + 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// Refused texts are logged; the lines go nowhere, but the logging itself still runs.
	static const bool quiet = [] {
		const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
		if (fd >= 0)
			qv::host::set_log_fd(fd);
		return true;
	}();
	(void)quiet;

	const char *const raw = size > 0 ? reinterpret_cast<const char *>(data) : "";
	// The C text the input begins with, in a block of exactly its size so that a read past its
	// NUL is caught.
	const size_t text_len = strnlen(raw, size);
	const std::unique_ptr<char[]> copy(new char[text_len + 1]);
	memcpy(copy.get(), raw, text_len);
	copy[text_len] = '\0';

	std::vector<pair_read> pairs;
	const bool well_formed = read_pairs(copy.get(), text_len, &pairs);

	// The control API's verdict is the C interface's, with a record of why.
	qv::host::property_text_error error;
	const int checked = qv::host::check_property_text(std::string_view(copy.get(), text_len), &error);
	FUZZ_CHECK(checked == 0 || checked == -EINVAL || checked == -ENOMEM);
	FUZZ_CHECK(checked == -ENOMEM || (checked == 0) == well_formed);
	if (checked == -EINVAL)
		check_error_record(error, copy.get(), text_len);

	errno = 0;
	struct qv_properties *made = qv_properties_new_string(copy.get());
	contents made_contents;
	if (made == nullptr) {
		FUZZ_CHECK(errno == EINVAL || errno == ENOMEM);
		FUZZ_CHECK(errno == ENOMEM || !well_formed);
	} else {
		FUZZ_CHECK(well_formed);
		apply_pairs(&made_contents, pairs);
		check_set(made, made_contents);
		// Once more with the raw bytes, which may run on past a NUL.
		check_update(made, &made_contents, raw, size, well_formed, pairs);
		qv_properties_free(made);
	}

	// A set with contents of its own, for removal and change counting.
	struct qv_properties *p = qv_properties_new("a", "1", "node.name", "n", "list", "[ 1 2 ]", nullptr);
	FUZZ_CHECK(p != nullptr);
	contents expected = {{"a", {"1", false}}, {"list", {"[ 1 2 ]", true}}, {"node.name", {"n", false}}};
	check_set(p, expected);
	check_update(p, &expected, raw, size, well_formed, pairs);
	qv_properties_free(p);

	FUZZ_CHECK(qv::host::live_objects().properties == 0);
	return 0;
}
