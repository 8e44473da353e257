// Property sets: text keys and values kept sorted by key, with an oru_dict view rebuilt after
// every change (a text's pairs make one), and the property text parser (a relaxed-JSON object,
// braces optional at the top).
#include "host/internal.h"
#include "host/properties_impl.h"

#include <oru/utils/json-core.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::host::detail {
namespace {

const properties_impl *impl_of(const struct qv_properties *props)
{
	return static_cast<const properties_impl *>(props);
}

// A token as text: strings unescaped, bare words as they are. Long tokens get a heap buffer.
// False when the token does not decode; bad_alloc when the buffer cannot be had.
bool token_text(const char *val, int len, std::string *out)
{
	char small[256];
	std::unique_ptr<char[]> big;
	char *buf = small;
	if (len + 1 > static_cast<int>(sizeof(small))) {
		big.reset(new char[static_cast<size_t>(len) + 1]);
		buf = big.get();
	}
	const int n = oru_json_parse_stringn(val, len, buf, len + 1);
	if (n <= 0)
		return false;
	out->assign(buf, static_cast<size_t>(n - 1));
	return true;
}

// The record for the byte at offset, its line and column counted as the tokenizer counts them:
// LF, CR and CR LF each end a line, and so does a CR just before offset.
property_text_error error_at(const char *text, size_t offset, std::string message)
{
	property_text_error e;
	e.message = std::move(message);
	e.offset = offset;
	oru_json_locate(text, offset, &e.line, &e.column);
	return e;
}

// One walk over a property text, with the record of why it stopped.
struct text_parser {
	const char *text; // where the walk began: positions count from here
	property_text_error error;

	// The parser's own refusal of the token (or byte) at tok.
	bool refuse(const char *tok, const char *message)
	{
		error = error_at(text, static_cast<size_t>(tok - text), message);
		return false;
	}

	// The tokenizer's refusal, from the iterator whose walk failed.
	bool refuse_walk(const struct oru_json *iter)
	{
		struct oru_json_error_info info;
		if (oru_json_get_error(iter, text, &info) && info.line != 0) {
			error.message = info.message;
			error.offset = info.position;
			error.line = info.line;
			error.column = info.column;
		} else {
			error = error_at(text, static_cast<size_t>(iter->cur - text), "the text does not parse");
		}
		return false;
	}

	bool pairs(struct oru_json *iter, const char *first, int first_len, std::vector<parsed_pair> *out);
};

// Reads the pairs of one level (the top level or an entered object) until its end. A container
// value is kept as its exact text: its opening bracket comes from iter, a sub-iterator walks it to
// the end, and the parent's cur is then on the closing bracket.
bool text_parser::pairs(struct oru_json *iter, const char *first, int first_len, std::vector<parsed_pair> *out)
{
	const char *key = first;
	int key_len = first_len;
	for (;;) {
		if (key == nullptr) {
			key_len = oru_json_next(iter, &key);
			if (key_len == 0)
				return true;
			if (key_len < 0)
				return refuse_walk(iter);
		}
		if (oru_json_is_container(key, key_len))
			return refuse(key, "a container in place of a key");
		parsed_pair pair;
		if (!token_text(key, key_len, &pair.key))
			return refuse(key, "a key that cannot be decoded");

		const char *val;
		const int val_len = oru_json_next(iter, &val);
		if (val_len < 0)
			return refuse_walk(iter);
		if (val_len == 0)
			return refuse(key, "a key without a value");
		if (oru_json_is_container(val, val_len)) {
			struct oru_json sub;
			const char *v;
			int r;
			oru_json_enter(iter, &sub);
			while ((r = oru_json_next(&sub, &v)) > 0) {
			}
			if (r < 0)
				return refuse_walk(&sub);
			pair.value.emplace(val, static_cast<size_t>(iter->cur - val) + 1);
		} else if (!oru_json_is_string(val, val_len) && val_len == 4 && memcmp(val, "null", 4) == 0) {
			pair.value.reset(); // a bare null: the key ends up absent
		} else {
			std::string decoded;
			if (!token_text(val, val_len, &decoded))
				return refuse(val, "a value that cannot be decoded");
			pair.value = std::move(decoded);
		}
		out->push_back(std::move(pair));
		key = nullptr;
	}
}

// The walk of a whole text of size bytes (no NUL among them): a braced object with nothing after
// it, or pairs without braces.
bool parse_text(text_parser *p, size_t size, std::vector<parsed_pair> *out)
{
	struct oru_json iter;
	const char *tok;
	oru_json_init(&iter, p->text, size);
	const int len = oru_json_next(&iter, &tok);
	if (len == 0)
		return true;
	if (len < 0)
		return p->refuse_walk(&iter);
	if (len == 1 && *tok == '{') {
		struct oru_json sub;
		oru_json_enter(&iter, &sub);
		if (!p->pairs(&sub, nullptr, 0, out))
			return false;
		const int after = oru_json_next(&iter, &tok);
		if (after < 0)
			return p->refuse_walk(&iter);
		return after == 0 || p->refuse(tok, "text after the braced object");
	}
	if (len == 1 && *tok == '[')
		return p->refuse(tok, "an array at the top level");
	return p->pairs(&iter, tok, len, out);
}

} // namespace

int parse_property_text(const char *str, size_t size, std::vector<parsed_pair> *out, property_text_error *error)
{
	if (str == nullptr) {
		str = "";
		size = 0;
	}
	// A text ends at its NUL even when size runs on: keys and values are kept as C texts, so a
	// NUL inside would cut a container value short of its closing bracket.
	const size_t len = strnlen(str, size);
	try {
		text_parser p{str, {}};
		bool ok;
		if (len > static_cast<size_t>(INT_MAX))
			ok = p.refuse(str + INT_MAX, "text longer than 2147483647 bytes");
		else
			ok = parse_text(&p, len, out);
		if (ok)
			return 0;
		if (len < size && p.error.offset == len)
			p.error.message += " (a NUL byte ends the text)";
		if (error != nullptr)
			*error = std::move(p.error);
		return -EINVAL;
	} catch (const std::bad_alloc &) {
		return -ENOMEM;
	}
}

void properties_impl::rebuild()
{
	items.clear();
	items.reserve(entries.size());
	for (const auto &e : entries)
		items.push_back({e.first.c_str(), e.second.c_str()});
	dict.flags = ORU_DICT_FLAG_SORTED;
	dict.n_items = static_cast<uint32_t>(items.size());
	dict.items = items.empty() ? nullptr : items.data();
}

int properties_impl::set(const char *key, const char *value)
{
	auto it = std::lower_bound(entries.begin(), entries.end(), key,
				   [](const auto &e, const char *k) { return strcmp(e.first.c_str(), k) < 0; });
	const bool found = it != entries.end() && it->first == key;
	if (value == nullptr) {
		if (!found)
			return 0;
		entries.erase(it);
	} else if (found) {
		if (it->second == value)
			return 0;
		it->second = value;
	} else {
		entries.emplace(it, key, value);
	}
	rebuild();
	return 1;
}

properties_impl *properties_create(set_origin origin)
{
	auto *p = new (std::nothrow) properties_impl();
	if (p == nullptr) {
		errno = ENOMEM;
		return nullptr;
	}
	p->dict = {ORU_DICT_FLAG_SORTED, 0, nullptr};
	p->flags = 0;
	p->counted = origin == set_origin::caller;
	if (p->counted)
		count_object(object_kind::properties, 1);
	return p;
}

int properties_apply(properties_impl *p, const std::vector<parsed_pair> &pairs)
{
	// The pairs sorted by key once (a key's pairs kept in their text order), each key's
	// pairs played against its value in the set as set() would, one after the other, and the set
	// and its view made once: O(n log n) for a text of n pairs, where a set() per pair is O(n^2).
	// Keys and values are C texts, so a decoded NUL ends them, as it does for set().
	struct pair_ref {
		uint64_t head; // the key's first 8 bytes, big-endian and padded with zeros
		std::string_view key;
		const parsed_pair *pair;
	};
	std::vector<pair_ref> order;
	order.reserve(pairs.size());
	for (const parsed_pair &pair : pairs) {
		const std::string_view key(pair.key.c_str());
		uint64_t head = 0;
		for (size_t i = 0; i < 8; i++)
			head = head << 8 | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
		order.push_back({head, key, &pair});
	}
	// The heads order keys as their bytes do (unsigned, as strcmp), so most comparisons need no
	// look at the text; std::string_view compares the same way. The pairs' places in the text
	// break ties, which keeps the sort stable.
	std::sort(order.begin(), order.end(), [](const pair_ref &a, const pair_ref &b) {
		if (a.head != b.head)
			return a.head < b.head;
		const int c = a.key.compare(b.key);
		return c < 0 || (c == 0 && a.pair < b.pair);
	});

	// Where each key of the text ends up. Nothing in the set is touched yet, so that a failed
	// allocation leaves it as it was.
	struct outcome {
		std::string_view key;
		std::optional<std::string_view> value; // absent: the key is not in the set afterwards
		bool had = false;		       // the key was in the set
		bool differs = false;		       // its final state is not the one it had
	};
	std::vector<outcome> outcomes;
	int changed = 0;
	size_t final_size = p->entries.size();
	auto entry = p->entries.cbegin();
	for (size_t i = 0; i < order.size();) {
		outcome o;
		o.key = order[i].key;
		while (entry != p->entries.cend() && std::string_view(entry->first) < o.key)
			++entry;
		o.had = entry != p->entries.cend() && std::string_view(entry->first) == o.key;
		if (o.had)
			o.value = std::string_view(entry->second);
		const std::optional<std::string_view> before = o.value;
		for (; i < order.size() && order[i].key == o.key; i++) {
			const std::optional<std::string> &v = order[i].pair->value;
			if (!v) {
				if (o.value) {
					o.value.reset();
					changed++;
				}
			} else if (const std::string_view text(v->c_str()); !o.value || *o.value != text) {
				o.value = text;
				changed++;
			}
		}
		o.differs = before != o.value;
		if (o.differs) {
			final_size += o.value && !o.had ? 1 : 0;
			final_size -= !o.value && o.had ? 1 : 0;
			outcomes.push_back(o);
		}
	}
	if (outcomes.empty())
		return changed;

	// The new entries: the ones the text leaves alone moved over, the rest made from the outcomes.
	std::vector<std::pair<std::string, std::string>> made;
	made.reserve(outcomes.size());
	for (const outcome &o : outcomes)
		if (o.value)
			made.emplace_back(std::string(o.key), std::string(*o.value));
	std::vector<std::pair<std::string, std::string>> merged;
	merged.reserve(final_size);
	p->items.reserve(final_size);

	// From here on nothing allocates: moves into reserved room only.
	auto old = p->entries.begin();
	auto fresh = made.begin();
	for (const outcome &o : outcomes) {
		while (old != p->entries.end() && std::string_view(old->first) < o.key)
			merged.push_back(std::move(*old++));
		if (o.had)
			++old; // replaced or removed
		if (o.value)
			merged.push_back(std::move(*fresh++));
	}
	while (old != p->entries.end())
		merged.push_back(std::move(*old++));
	p->entries.swap(merged);
	p->rebuild();
	return changed;
}

std::vector<std::pair<std::string, std::string>> properties_copy(const struct qv_properties *props)
{
	if (props == nullptr)
		return {};
	return impl_of(props)->entries;
}

} // namespace qv::host::detail

int qv::host::check_property_text(std::string_view text, property_text_error *error)
{
	std::vector<detail::parsed_pair> pairs;
	return detail::parse_property_text(text.data(), text.size(), &pairs, error);
}

using namespace qv::host::detail;
using qv::host::fault_op;
using qv::host::property_text_error;

namespace {

int set_value(properties_impl *p, const char *key, const char *value)
{
	try {
		return p->set(key, value);
	} catch (const std::bad_alloc &) {
		return -ENOMEM;
	}
}

} // namespace

struct qv_properties *qv_properties_new(const char *key, ...)
{
	const qv::host::detail::host_code_scope host_code;
	check_main("qv_properties_new");
	if (fault_fires(fault_op::properties_new))
		return nullptr;
	properties_impl *p = properties_create(set_origin::caller);
	if (p == nullptr)
		return nullptr;
	va_list args;
	va_start(args, key);
	bool ok = true;
	try {
		for (const char *k = key; k != nullptr; k = va_arg(args, const char *)) {
			const char *v = va_arg(args, const char *);
			p->set(k, v);
		}
	} catch (const std::bad_alloc &) {
		ok = false;
	}
	va_end(args);
	if (!ok) {
		qv_properties_free(p);
		errno = ENOMEM;
		return nullptr;
	}
	return p;
}

struct qv_properties *qv_properties_new_string(const char *str)
{
	const qv::host::detail::host_code_scope host_code;
	check_main("qv_properties_new_string");
	if (fault_fires(fault_op::properties_new_string))
		return nullptr;
	std::vector<parsed_pair> pairs;
	property_text_error error;
	const int res = parse_property_text(str, str != nullptr ? strlen(str) : 0, &pairs, &error);
	if (res < 0) {
		if (res == -EINVAL)
			qvh_warn("the property text does not parse: %zu:%zu: %s", error.line, error.column,
				 error.message.c_str());
		errno = -res;
		return nullptr;
	}
	properties_impl *p = properties_create(set_origin::caller);
	if (p == nullptr)
		return nullptr;
	try {
		properties_apply(p, pairs);
	} catch (const std::bad_alloc &) {
		qv_properties_free(p);
		errno = ENOMEM;
		return nullptr;
	}
	return p;
}

int qv_properties_update_string(struct qv_properties *props, const char *str, size_t size)
{
	const qv::host::detail::host_code_scope host_code;
	check_main("qv_properties_update_string");
	if (props == nullptr)
		return -EINVAL;
	if (fault_fires(fault_op::properties_update_string))
		return -errno;
	std::vector<parsed_pair> pairs;
	property_text_error error;
	const int res = parse_property_text(str, size, &pairs, &error);
	if (res < 0) {
		if (res == -EINVAL)
			qvh_warn("the property text does not parse: %zu:%zu: %s", error.line, error.column,
				 error.message.c_str());
		return res;
	}
	try {
		return properties_apply(static_cast<properties_impl *>(props), pairs);
	} catch (const std::bad_alloc &) {
		return -ENOMEM;
	}
}

const char *qv_properties_get(const struct qv_properties *props, const char *key)
{
	check_main("qv_properties_get");
	if (props == nullptr || key == nullptr)
		return nullptr;
	return oru_dict_lookup(&props->dict, key);
}

int qv_properties_set(struct qv_properties *props, const char *key, const char *value)
{
	const qv::host::detail::host_code_scope host_code;
	check_main("qv_properties_set");
	if (props == nullptr || key == nullptr)
		return -EINVAL;
	if (fault_fires(fault_op::properties_set))
		return -errno;
	return set_value(static_cast<properties_impl *>(props), key, value);
}

int qv_properties_setf(struct qv_properties *props, const char *key, const char *format, ...)
{
	const qv::host::detail::host_code_scope host_code;
	check_main("qv_properties_setf");
	if (props == nullptr || key == nullptr || format == nullptr)
		return -EINVAL;
	if (fault_fires(fault_op::properties_setf))
		return -errno;
	va_list args, copy;
	va_start(args, format);
	va_copy(copy, args);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
	const int n = vsnprintf(nullptr, 0, format, copy);
	va_end(copy);
	if (n < 0) {
		va_end(args);
		return -EINVAL;
	}
	std::unique_ptr<char[]> buf(new (std::nothrow) char[static_cast<size_t>(n) + 1]);
	if (!buf) {
		va_end(args);
		return -ENOMEM;
	}
	vsnprintf(buf.get(), static_cast<size_t>(n) + 1, format, args);
#pragma GCC diagnostic pop
	va_end(args);
	return set_value(static_cast<properties_impl *>(props), key, buf.get());
}

void qv_properties_free(struct qv_properties *props)
{
	const qv::host::detail::host_code_scope host_code;
	if (props == nullptr)
		return;
	check_main("qv_properties_free");
	auto *p = static_cast<properties_impl *>(props);
	const bool counted = p->counted;
	delete p;
	if (counted)
		count_object(qv::host::detail::object_kind::properties, -1);
}
