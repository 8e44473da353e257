// The tokenizer and the string decoder never read at or past the end of the text: every text is
// placed so that its last byte lies just before a page that cannot be read, so any over-read
// crashes the test, whether or not the program runs under ASan.
#include <oru/utils/json.h>

#include <gtest/gtest.h>

#include "json_path_env.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <iterator>
#include <vector>

namespace {

class guard_page {
public:
	guard_page()
	{
		page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
		void *p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (p == MAP_FAILED)
			return;
		base_ = static_cast<char *>(p);
		if (mprotect(base_ + page_, page_, PROT_NONE) != 0) {
			munmap(base_, 2 * page_);
			base_ = nullptr;
		}
	}
	~guard_page()
	{
		if (base_ != nullptr)
			munmap(base_, 2 * page_);
	}
	guard_page(const guard_page &) = delete;
	guard_page &operator=(const guard_page &) = delete;

	bool ok() const { return base_ != nullptr; }
	size_t capacity() const { return page_; }

	// Copies the bytes so that the last one is the last readable byte.
	const char *place(const char *data, size_t size)
	{
		char *dst = base_ + page_ - size;
		std::memcpy(dst, data, size);
		return dst;
	}

private:
	size_t page_ = 0;
	char *base_ = nullptr;
};

// Walks every level (entering each container), takes every token, decodes every string token.
// Returns the number of tokens; the walk must end in 0 or -1 within a bounded number of calls.
size_t full_walk(const char *text, size_t size)
{
	constexpr int max_levels = 600;
	std::vector<struct oru_json> stack(max_levels);
	std::vector<char> out(size + 1);
	size_t tokens = 0;
	int top = 0;
	oru_json_init(&stack[0], text, size);
	for (size_t calls = 0; calls < 4 * size + 16; calls++) {
		const char *value;
		int len = oru_json_next(&stack[top], &value);
		if (len < 0)
			return tokens;
		if (len == 0) {
			if (top == 0)
				return tokens;
			top--;
			continue;
		}
		tokens++;
		EXPECT_GE(value, text);
		EXPECT_LE(value + len, text + size);
		EXPECT_GT(oru_json_parse_stringn(value, len, out.data(), static_cast<int>(out.size())), 0);
		if (oru_json_is_container(value, len) && top + 1 < max_levels) {
			oru_json_enter(&stack[top], &stack[top + 1]);
			top++;
		}
	}
	ADD_FAILURE() << "the walk did not end";
	return tokens;
}

// Takes strings as the position-list reader does.
void relaxed_walk(const char *text, size_t size)
{
	struct oru_json iter;
	char buf[256];
	if (oru_json_begin_array_relax(&iter, text, size) <= 0)
		return;
	for (int i = 0; i < 10000; i++)
		if (oru_json_get_string(&iter, buf, sizeof(buf)) <= 0)
			return;
	ADD_FAILURE() << "the relaxed walk did not end";
}

TEST(json_guard_page_test, walks_of_every_prefix)
{
	guard_page g;
	ASSERT_TRUE(g.ok());
	const std::string texts[] = {
		// strings with escapes, u-escapes, surrogates and UTF-8 of every length
		"{ \"name\": \"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80\", \"esc\": \"a\\n\\\"b\\\\\","
		" \"u\": \"\\u00e9\\ud83d\\ude00\\u12\", list = [ 1, -2.5e3, true, null, [ x, { k v } ] ] }",
		// bare words, comments, top-level pairs, equals
		"rate = 48000 # a comment\nchannels = 2\rposition = [ FL FR ] name=\"x y\" flag true",
		// words cut in every place, brackets inside words
		"[ a[b c{d \"e\"f g ]",
		// long runs for the wide scans: white space, a long word, a long plain string
		"[" + std::string(70, ' ') + std::string(70, 'w') + " \"" + std::string(70, 's') + "\"" +
			std::string(40, '\n') + "\"" + std::string(33, 'x') + "\xE2\x82\xAC" + std::string(20, 'y') + "\" ]",
		// indented pairs whose keys and values end on either side of the token step's 32 bytes
		"{\n  \"" + std::string(20, 'k') + "\": " + std::string(12, '7') + ",\n" + std::string(14, ' ') + "\"" +
			std::string(24, 'q') + "\": \"" + std::string(30, 'v') + "\",\n" + std::string(26, ' ') + "w" +
			std::string(9, 'x') + " = [ " + std::string(40, 'y') + " ]\n}",
		// errors at the very end
		"[ \"abc\\",
		"{ a \"\xF0\x9F\x98",
		"\"\\u00",
		"a b c",
	};
	for (const std::string &t : texts) {
		ASSERT_LE(t.size(), g.capacity());
		for (size_t n = 0; n <= t.size(); n++) {
			SCOPED_TRACE(t.substr(0, n));
			const char *p = g.place(t.data(), n);
			full_walk(p, n);
			relaxed_walk(p, n);
		}
	}
}

// Raw tokens that end at the guard, including shapes the tokenizer never returns: a string cut
// after a backslash, or inside a u-escape or a surrogate pair.
TEST(json_guard_page_test, decode_tokens_at_the_end)
{
	guard_page g;
	ASSERT_TRUE(g.ok());
	const std::string tokens[] = {
		"\"", "\"\\", "\"ab\\", "\"\\u", "\"\\u0", "\"\\u00e", "\"\\ud83d", "\"\\ud83d\\",
		"\"\\ud83d\\u", "\"\\ud83d\\ude0", "\"\\ud83d\\ude00", "\"abc", "word", "\"\xE2\x82",
	};
	std::vector<std::string> all(std::begin(tokens), std::end(tokens));
	// the same after 7 and 21 plain bytes, so that the 8- and 16-byte copies reach the guard too
	for (const std::string &t : tokens) {
		if (t.size() > 1 && t[0] == '"') {
			all.push_back("\"" + std::string(7, 'a') + t.substr(1));
			all.push_back("\"" + std::string(21, 'a') + t.substr(1));
		}
	}
	for (const std::string &t : all) {
		SCOPED_TRACE(t);
		const char *p = g.place(t.data(), t.size());
		char out[64];
		int n = oru_json_parse_stringn(p, static_cast<int>(t.size()), out, sizeof(out));
		EXPECT_GT(n, 0);
		EXPECT_LE(n, static_cast<int>(t.size()) + 1);
	}
}

// What one walk returns, call by call: the result, where the token lies and where the iterator
// stands after it, as offsets into the text, and its state.
struct step_record {
	int len;
	ptrdiff_t value, cur;
	uint32_t state, depth;
	bool operator==(const step_record &) const = default;
};

std::vector<step_record> record_walk(const char *text, size_t size)
{
	constexpr int max_levels = 64;
	struct oru_json stack[max_levels];
	std::vector<step_record> calls;
	int top = 0;
	oru_json_init(&stack[0], text, size);
	while (calls.size() < 4 * size + 16) {
		const char *value;
		const int len = oru_json_next(&stack[top], &value);
		calls.push_back({len, value - text, stack[top].cur - text, stack[top].state, stack[top].depth});
		if (len < 0)
			break;
		if (len == 0) {
			if (top == 0)
				break;
			top--;
		} else if (oru_json_is_container(value, len) && top + 1 < max_levels) {
			oru_json_enter(&stack[top], &stack[top + 1]);
			top++;
		}
	}
	return calls;
}

// The last bytes of a text go through the wide token step too (built in registers from loads inside the text):
// at every length from 0 to 128, with the text's end at the guard, every path gives what the
// byte walk gives, call by call, and reads nothing past the end.
TEST(json_guard_page_test, every_path_equals_the_byte_walk_at_every_length)
{
	guard_page g;
	ASSERT_TRUE(g.ok());
	const std::string texts[] = {
		// a configuration fragment: keys, numbers, strings, nested containers, indentation
		"{\n  \"rate\": 48000,\n  \"name\": \"mic-1\",\n  \"list\": [1, 2.5e3, true, null],\n  \"sub\": "
		"{\"a\": \"x\", \"b\": [\"y\", {\"c\": false}]},\n  \"z\": \"\"\n}",
		// module arguments: bare words, "=", no commas, a comment
		"{ audio.rate = 48000 audio.channels = 2 # two\n node.name = mic-1 position = [ FL FR ] k: v }",
		// strings with escapes and UTF-8 cut anywhere, words that end on either side of a window
		"[ \"caf\xC3\xA9\", \"a\\n\\\"b\", \"\xF0\x9F\x98\x80\", " + std::string(29, 'w') + " " +
			std::string(33, 'v') + " \"" + std::string(30, 's') + "\", x ]",
		// errors: a separator in an array, a stray close, a control byte in a string
		"[ a : b ] } \"\x01\" " + std::string(100, ' ') + "]",
	};
	const enum oru_json_path before = oru_json_get_path();
	for (const std::string &t : texts) {
		for (size_t n = 0; n <= 128 && n <= t.size(); n++) {
			SCOPED_TRACE(testing::Message() << "length " << n << ": " << t.substr(0, n));
			const char *p = g.place(t.data(), n);
			ASSERT_EQ(oru_json_set_path(ORU_JSON_PATH_PORTABLE), 0);
			const std::vector<step_record> want = record_walk(p, n);
			for (enum oru_json_path path : {ORU_JSON_PATH_SSE2, ORU_JSON_PATH_AVX2}) {
				if (oru_json_set_path(path) != 0)
					continue;
				SCOPED_TRACE(testing::Message() << "path " << path);
				EXPECT_TRUE(record_walk(p, n) == want);
			}
		}
	}
	ASSERT_EQ(oru_json_set_path(before), 0);
}

} // namespace
