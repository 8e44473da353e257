// The relaxed JSON tokenizer: tokens, ends, error codes with their positions, nesting, entered
// levels and the passing of errors and ends to the parent.
#include <oru/utils/json-core.h>

#include <gtest/gtest.h>

#include "json_path_env.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_literals;

constexpr int no_offset = -1;

std::string repeat(std::string_view s, int n)
{
	std::string r;
	for (int i = 0; i < n; i++)
		r += s;
	return r;
}

// Everything a run of calls on one iterator gave: the tokens in order, then how it ended.
struct walk_result {
	std::vector<std::string> tokens;
	int last = 0;          // 0 or -1
	uint32_t state = 0;    // state after the last call
	long offset = 0;       // cur - text start after the last call
	uint32_t depth = 0;
};

// Calls oru_json_next until it gives 0 or -1, then checks that the end is stable: three more
// calls give the same result, and leave cur, state and depth as they were; after an error *value
// is cur.
walk_result walk_iter(struct oru_json *iter, const char *start)
{
	walk_result r;
	for (int guard = 0; guard < 10000; guard++) {
		const char *value = nullptr;
		int len = oru_json_next(iter, &value);
		if (len > 0) {
			EXPECT_GE(value, start);
			EXPECT_LE(value + len, iter->end);
			r.tokens.emplace_back(value, static_cast<size_t>(len));
			continue;
		}
		r.last = len;
		r.state = iter->state;
		r.offset = iter->cur - start;
		r.depth = iter->depth;
		for (int again = 0; again < 3; again++) {
			const char *v2 = nullptr;
			EXPECT_EQ(oru_json_next(iter, &v2), len) << "the end is not stable";
			EXPECT_EQ(iter->state, r.state);
			EXPECT_EQ(iter->cur - start, r.offset);
			EXPECT_EQ(iter->depth, r.depth);
			if (len < 0) {
				EXPECT_EQ(v2, iter->cur);
			}
		}
		return r;
	}
	ADD_FAILURE() << "no end after 10000 calls";
	return r;
}

walk_result walk_text(std::string_view text)
{
	// An exact-size heap copy, so that ASan sees any read past the end.
	std::vector<char> buf(text.begin(), text.end());
	struct oru_json iter;
	oru_json_init(&iter, buf.data(), buf.size());
	return walk_iter(&iter, buf.data());
}

// One row: a text, the tokens it yields, and how the walk ends. code 0 means the walk ends with
// 0; otherwise -1 with that code, cur at offset and (where it matters) the given depth.
struct top_case {
	const char *name;
	std::string text;
	std::vector<std::string> tokens;
	uint32_t code;
	long offset;
	uint32_t depth;
};

void check_case(const top_case &c, const walk_result &r)
{
	EXPECT_EQ(r.tokens, c.tokens);
	if (c.code == 0) {
		EXPECT_EQ(r.last, 0);
		EXPECT_LT(r.state, 256u) << "state " << r.state;
	} else {
		EXPECT_EQ(r.last, -1);
		EXPECT_EQ(r.state, c.code);
	}
	if (c.offset != no_offset) {
		EXPECT_EQ(r.offset, c.offset);
	}
	EXPECT_EQ(r.depth, c.depth);
}

TEST(json_core_test, top_level_walks)
{
	const std::string deep_ok = std::string(513, '[') + std::string(513, ']');
	const top_case cases[] = {
		{"empty", "", {}, 0, 0, 0},
		{"one word", "a", {"a"}, 0, 1, 0},
		{"equals pairs", "a = b, c = d", {"a", "b", "c", "d"}, 0, 12, 0},
		{"colon pair", "a:b", {"a", "b"}, 0, 3, 0},
		{"double colon", "a::b", {"a", "b"}, 0, 4, 0},
		{"repeated commas", "a,,,b", {"a", "b"}, 0, 5, 0},
		{"leading and trailing commas", ",,a b,,", {"a", "b"}, 0, 7, 0},
		// the third word is a key without a value and runs to the end
		{"three words", "a b c", {"a", "b"}, 259, 5, 0},
		{"three words and a blank", "a b c ", {"a", "b", "c"}, 259, 6, 0},
		{"key then equals at end", "a =", {"a"}, 259, 3, 0},
		{"key then equals glued", "a=", {"a"}, 259, 2, 0},
		{"separator without key", ":a", {}, 258, 0, 0},
		{"array skipped", "[1,2]", {"["}, 0, 5, 0},
		{"object without value", "{a}", {"{"}, 259, 2, 1},
		{"pair after container", "a [1] b", {"a", "["}, 259, 7, 0},
		{"container in key position", "a b [1]", {"a", "b"}, 258, 4, 0},
		{"second container in key position", "[1] [2]", {"["}, 258, 4, 0},
		{"close array at top", "]", {}, 262, 0, 0},
		{"close object at top", "}", {}, 263, 0, 0},
		{"unclosed object", "x {", {"x", "{"}, 263, 3, 1},
		{"nesting at the limit", deep_ok, {"["}, 0, 1026, 0},
		{"comment only", "# comment", {}, 0, 9, 0},
		{"comment between words", "a # c\n b", {"a", "b"}, 0, 8, 0},
		{"comment glued to word", "a#b", {"a"}, 0, 3, 0},
		{"comment ended by CR", "a #x\rb", {"a", "b"}, 0, 6, 0},
		{"comment inside skipped array", "[a #]\n]", {"["}, 0, 7, 0},
		// regression: the end inside a comment after a skipped container left depth at 1
		{"comment after skipped array", "[a] # c", {"["}, 0, 7, 0},
		{"escaped quote", "\"x\\\"y\"", {"\"x\\\"y\""}, 0, 6, 0},
		{"u escape not judged", "\"\\u12\"", {"\"\\u12\""}, 0, 6, 0},
		{"two-byte UTF-8", "\"\xC3\xA9\"", {"\"\xC3\xA9\""}, 0, 4, 0},
		{"three-byte UTF-8", "\"\xE2\x82\xAC\"", {"\"\xE2\x82\xAC\""}, 0, 5, 0},
		{"four-byte UTF-8", "\"\xF0\x9F\x98\x80\"", {"\"\xF0\x9F\x98\x80\""}, 0, 6, 0},
		{"lead F7 passes", "\"\xF7\xBF\xBF\xBF\"", {"\"\xF7\xBF\xBF\xBF\""}, 0, 6, 0},
		{"DEL in string", "\"\x7F\"", {"\"\x7F\""}, 0, 3, 0},
		{"NUL is white space", "\0a\0"s, {"a"}, 0, 3, 0},
		{"word then string", "ab\"cd\"", {"ab", "\"cd\""}, 0, 6, 0},
		{"string then word", "\"a\"b", {"\"a\"", "b"}, 0, 4, 0},
		{"brackets inside a word", "a[b", {"a[b"}, 0, 3, 0},
		{"word ended by bracket", "[a]", {"["}, 0, 3, 0},
		{"equals sets pair mode", "a = [1]", {"a", "["}, 0, 7, 0},
		{"object value nested", "{a {b [c d]} e f}", {"{"}, 0, 17, 0},
		{"skipped string with brackets", "[\"]}\"]", {"["}, 0, 6, 0},
	};
	for (const top_case &c : cases) {
		SCOPED_TRACE(c.name);
		check_case(c, walk_text(c.text));
	}
}

// Every error code the tokenizer raises, with the byte where cur stops (the end of the text for
// end-of-text errors) and the depth reached. Errors inside a skipped container are judged by the
// same rules as at the level itself.
TEST(json_core_test, error_codes_and_positions)
{
	const top_case cases[] = {
		// 257: a separator at an array level
		{"colon in skipped array", "[a:b]", {"["}, 257, 2, 1},
		{"equals in nested array", "{k [a = b]}", {"{"}, 257, 6, 2},
		// 258: a separator without a key, or a container where a key is expected
		{"leading colon", ":a", {}, 258, 0, 0},
		{"colon after value", "a b : c", {"a", "b"}, 258, 4, 0},
		{"container as key in skipped object", "{ [1] 2 }", {"{"}, 258, 2, 1},
		{"container after value in object", "{ a [1] [2] }", {"{"}, 258, 8, 1},
		{"colon right after brace", "{:a}", {"{"}, 258, 1, 1},
		// 259: a key without a value
		{"brace after key", "{a}", {"{"}, 259, 2, 1},
		{"brace after string key", "{\"k\"}", {"{"}, 259, 4, 1},
		{"nested brace after key", "[{a 1 b}]", {"["}, 259, 7, 2},
		{"pair sequence ends with key", "a b c", {"a", "b"}, 259, 5, 0},
		{"pair sequence ends with string key", "a b \"c\"", {"a", "b", "\"c\""}, 259, 7, 0},
		{"word key then equals", "a=", {"a"}, 259, 2, 0},
		// 260: a container opened while 513 are open
		{"514 brackets", std::string(514, '['), {"["}, 260, 513, 513},
		{"514 braces", "{" + repeat("a {", 513), {"{"}, 260, 1539, 513},
		// 261: "}" at an array level
		{"brace closes array", "[}", {"["}, 261, 1, 1},
		{"brace closes nested array", "{a [1}}", {"{"}, 261, 5, 2},
		// 262: "]" at an object level or the top level
		{"bracket at top", "]", {}, 262, 0, 0},
		{"bracket closes object", "{]", {"{"}, 262, 1, 1},
		{"bracket after word at top", "FL ]", {"FL"}, 262, 3, 0},
		// 263: a closing bracket of the level's own kind at depth 0 without a parent, or the
		// text ends while a container is open
		{"brace at top", "}", {}, 263, 0, 0},
		{"brace after pair at top", "a b }", {"a", "b"}, 263, 4, 0},
		{"unclosed array", "[a b", {"["}, 263, 4, 1},
		{"unclosed nested", "[[[]]", {"["}, 263, 5, 1},
		{"unclosed after object", "x {", {"x", "{"}, 263, 3, 1},
		// 264: a backslash outside a string
		{"backslash in word", "a\\b", {}, 264, 1, 0},
		{"backslash alone", "\\", {}, 264, 0, 0},
		{"backslash in skipped array", "[a \\]", {"["}, 264, 3, 1},
		// 265: a byte outside the allowed classes
		{"control byte alone", "\x01", {}, 265, 0, 0},
		{"form feed", "\x0C", {}, 265, 0, 0},
		{"vertical tab in word", "a\x0B" "b", {}, 265, 1, 0},
		{"DEL alone", "\x7F", {}, 265, 0, 0},
		{"DEL in word", "ab\x7F", {}, 265, 2, 0},
		{"high byte in word", "a\xC3\xA9", {}, 265, 1, 0},
		{"TAB in string", "\"a\tb\"", {}, 265, 2, 0},
		{"LF in string", "\"a\nb\"", {}, 265, 2, 0},
		{"lone lead byte", "\"\xC3\"", {}, 265, 2, 0},
		{"cut three-byte sequence", "\"\xE2\x82\"", {}, 265, 3, 0},
		{"cut four-byte sequence", "\"\xF0\x9F\x98" "a\"", {}, 265, 4, 0},
		{"bare continuation byte", "\"\xBF\"", {}, 265, 1, 0},
		{"byte F8", "\"\xF8\"", {}, 265, 1, 0},
		{"byte FF", "\"ab\xFF\"", {}, 265, 3, 0},
		{"high byte in skipped string", "[\"ok\" \"\x80\"]", {"["}, 265, 7, 1},
		// 266: a backslash in a string followed by something that is no escape
		{"escape x", "\"\\x\"", {}, 266, 2, 0},
		{"escape U", "\"ab\\U0041\"", {}, 266, 4, 0},
		{"escape in skipped string", "{a \"\\a\"}", {"{"}, 266, 5, 1},
		// 268: the text ends inside a string, an escape or a UTF-8 sequence
		{"unclosed string", "\"abc", {}, 268, 4, 0},
		{"text ends after backslash", "\"ab\\", {}, 268, 4, 0},
		{"text ends inside UTF-8", "\"\xE2\x82", {}, 268, 3, 0},
		// the end of the text inside an open container is 263 even inside a string
		{"unclosed string in array", "[\"abc", {"["}, 263, 5, 1},
	};
	for (const top_case &c : cases) {
		SCOPED_TRACE(c.name);
		check_case(c, walk_text(c.text));
	}
}

// Skipping a long container goes 64 bytes at a time, carrying strings, escapes, words and UTF-8
// sequences from one block into the next. Each body is placed after padding of every length
// and kind, so that it falls at every offset of a block and after every kind of carry; errors
// must come out with the same code, position and depth as byte by byte.
TEST(json_core_test, long_skipped_containers)
{
	const struct {
		const char *name;
		std::string body; // one or more items of an array
		uint32_t code;    // 0: the body is valid
		long at;          // offset of the error in the body
		uint32_t depth;   // depth at the error, the outer array included
	} bodies[] = {
		{"valid mix", "{ \"k\": [1, \"a\\\"b\\\\\", {x y}], \"\xC3\xA9\\u00e9\": null, z = \"\xF0\x9F\x98\x80\" } w", 0, 0, 0},
		{"valid comment", "a # ] } \" \\\n b", 0, 0, 0},
		{"separator in array", "[a : b]", 257, 3, 2},
		{"container as key", "{ [1] }", 258, 2, 2},
		{"key without value", "{ a : b c }", 259, 10, 2},
		{"separator after value", "{ a b : c }", 258, 6, 2},
		{"nested key without value", "{a {b} }", 259, 5, 3},
		{"brace closes array", "[ } ", 261, 2, 2},
		{"bracket closes object", "{ ] ", 262, 2, 2},
		{"backslash in word", "a\\b", 264, 1, 1},
		{"control byte in string", "\"a\x01\"", 265, 2, 1},
		{"lone lead byte", "\"\xC3\"", 265, 2, 1},
		{"extra continuation byte", "\"\xE2\x82\xAC\xBF\"", 265, 4, 1},
		{"DEL outside strings", "\x7f", 265, 0, 1},
		{"high byte outside strings", "\xC3\xA9", 265, 0, 1},
		{"bad escape", "\"ab\\x\"", 266, 4, 1},
		{"bad escape after escaped backslash", "\"\\\\\\q\"", 266, 4, 1},
	};
	const auto pad_of = [](int kind, int n) {
		switch (kind) {
		case 0: return std::string(static_cast<size_t>(n), ' ');
		case 1: return "\"" + std::string(static_cast<size_t>(n), 's') + "\"";
		case 2: return std::string(static_cast<size_t>(n), 'w') + " ";
		case 3: return "\"" + repeat("\xC3\xA9", n / 2) + repeat("\xE2\x82\xAC", n % 2) + "\"";
		case 4: return "\"" + repeat("\\\\", n / 2) + repeat("\\\"", n % 2) + "\"";
		default: return repeat("[]", n / 2) + repeat("{}", n % 2);
		}
	};
	for (const auto &b : bodies) {
		for (int kind = 0; kind < 6; kind++) {
			for (int n = 0; n < 70; n++) {
				SCOPED_TRACE(std::string(b.name) + ", pad kind " + std::to_string(kind) + ", length " + std::to_string(n));
				const std::string head = "[" + pad_of(kind, n) + " ";
				const std::string text = head + b.body + " " + std::string(64, ' ') + "]";
				walk_result r = walk_text(text);
				ASSERT_EQ(r.tokens, std::vector<std::string>{"["});
				if (b.code == 0) {
					EXPECT_EQ(r.last, 0);
					EXPECT_EQ(r.offset, static_cast<long>(text.size()));
				} else {
					EXPECT_EQ(r.state, b.code);
					EXPECT_EQ(r.offset, static_cast<long>(head.size()) + b.at);
					EXPECT_EQ(r.depth, b.depth);
				}
			}
		}
	}
}

// Strings at the top level are scanned 16 or 32 bytes at a time too: an escape, a UTF-8
// sequence or a run of backslashes placed at every offset of two such blocks must neither end
// the token early nor late.
TEST(json_core_test, long_strings)
{
	const struct {
		const char *name;
		std::string piece;
		uint32_t code; // 0: valid
	} pieces[] = {
		{"escaped quote", "\\\"", 0},
		{"escaped backslash", "\\\\", 0},
		{"three backslashes and a quote", "\\\\\\\"", 0},
		{"u-escape", "\\u00e9", 0},
		{"two-byte UTF-8", "\xC3\xA9", 0},
		{"three-byte UTF-8", "\xE2\x82\xAC", 0},
		{"four-byte UTF-8", "\xF0\x9F\x98\x80", 0},
		{"bad escape", "\\q", 266},
		{"cut sequence", "\xF0\x9F" "a", 265},
		{"tab", "\t", 265},
	};
	for (const auto &pc : pieces) {
		for (int n = 0; n < 72; n++) {
			SCOPED_TRACE(std::string(pc.name) + ", after " + std::to_string(n) + " bytes");
			const std::string token = "\"" + std::string(static_cast<size_t>(n), 'a') + pc.piece +
						  std::string(20, 'b') + pc.piece + "\"";
			walk_result r = walk_text(token + " x");
			if (pc.code == 0) {
				EXPECT_EQ(r.tokens, (std::vector<std::string>{token, "x"}));
				EXPECT_EQ(r.last, 0);
			} else {
				EXPECT_TRUE(r.tokens.empty());
				EXPECT_EQ(r.state, pc.code);
			}
		}
	}
}

TEST(json_core_test, invalid_kind_is_error_267)
{
	const std::string text = "abc";
	struct oru_json iter;
	oru_json_init(&iter, text.data(), text.size());
	iter.state = 7;
	walk_result r = walk_iter(&iter, text.data());
	EXPECT_EQ(r.last, -1);
	EXPECT_EQ(r.state, 267u);
	EXPECT_EQ(r.offset, 0);
}

TEST(json_core_test, nesting_limit)
{
	for (int n : {1, 2, 64, 65, 511, 512, 513}) {
		SCOPED_TRACE(n);
		const top_case c = {"", std::string(n, '[') + std::string(n, ']'), {"["}, 0, 2L * n, 0};
		check_case(c, walk_text(c.text));
	}
	// objects and arrays alternate (the blank keeps a key and the bracket after it apart: "k{"
	// would be one word), so the kind memory of every level is exercised
	std::string mixed;
	for (int i = 0; i < 513; i++)
		mixed += i % 3 == 2 ? "[" : "{k ";
	for (int i = 512; i >= 0; i--)
		mixed += i % 3 == 2 ? "]" : "}";
	check_case({"mixed", mixed, {"{"}, 0, static_cast<long>(mixed.size()), 0}, walk_text(mixed));

	// a wrong closing bracket deep down is still caught: level 300 is an object
	std::string wrong = mixed;
	size_t close_start = wrong.size() - 513;
	wrong[close_start + 512 - 300] = ']';
	walk_result r = walk_text(wrong);
	EXPECT_EQ(r.state, 262u);
	EXPECT_EQ(r.offset, static_cast<long>(close_start + 512 - 300));
	EXPECT_EQ(r.depth, 301u);
}

struct entered_case {
	const char *name;
	char bracket;
	std::string rest;
	std::vector<std::string> tokens;
	uint32_t code;
	long offset; // of the sub-iterator's cur, from the start of rest
};

// A sub-iterator entered just after an opening bracket that its parent returned.
TEST(json_core_test, entered_levels)
{
	const entered_case cases[] = {
		{"array of words", '[', " a b ]", {"a", "b"}, 0, 5},
		{"separator in array", '[', "a : b ]", {"a"}, 257, 2},
		{"empty unclosed array", '[', "", {}, 263, 0},
		{"unclosed array", '[', "a b", {"a"}, 263, 3},
		{"brace closes array", '[', "}", {}, 261, 0},
		{"object key without value", '{', "a }", {"a"}, 259, 2},
		{"container as key", '{', "[1] }", {}, 258, 0},
		{"object with container value", '{', "a = [1] }", {"a", "["}, 0, 8},
		{"object of words", '{', "a b ; c }", {"a", "b", ";", "c"}, 0, 8},
		{"array of containers", '[', "[a] {b c} ]", {"[", "{"}, 0, 10},
		{"empty array", '[', "]", {}, 0, 0},
		{"bracket closes object", '{', "]", {}, 262, 0},
		{"array ends in comment", '[', "a # ]", {"a"}, 263, 5},
	};
	for (const entered_case &c : cases) {
		SCOPED_TRACE(c.name);
		const std::string text = std::string(1, c.bracket) + c.rest;
		std::vector<char> buf(text.begin(), text.end());
		struct oru_json parent, sub;
		const char *value;
		oru_json_init(&parent, buf.data(), buf.size());
		ASSERT_EQ(oru_json_next(&parent, &value), 1);
		oru_json_enter(&parent, &sub);
		EXPECT_EQ(sub.parent, &parent);
		EXPECT_EQ(sub.depth, 0u);
		EXPECT_EQ(sub.cur, buf.data() + 1);
		EXPECT_EQ(sub.end, buf.data() + buf.size());

		walk_result r = walk_iter(&sub, buf.data() + 1);
		EXPECT_EQ(r.tokens, c.tokens);
		EXPECT_EQ(r.offset, c.offset);
		if (c.code == 0) {
			EXPECT_EQ(r.last, 0);
			// the parent now stands on the closing bracket and closes the container next
			EXPECT_EQ(parent.cur, sub.cur);
			EXPECT_EQ(*parent.cur, c.bracket == '[' ? ']' : '}');
			EXPECT_EQ(oru_json_next(&parent, &value), 0);
			EXPECT_EQ(parent.depth, 0u);
			EXPECT_EQ(parent.cur, buf.data() + buf.size());
		} else {
			EXPECT_EQ(r.last, -1);
			EXPECT_EQ(r.state, c.code);
			// the parent got the same code and position
			EXPECT_EQ(parent.state, c.code);
			EXPECT_EQ(parent.cur, sub.cur);
			EXPECT_EQ(oru_json_next(&parent, &value), -1);
			EXPECT_EQ(value, parent.cur);
		}
	}
}

// An error three levels down reaches every ancestor, each taking the code and the position.
TEST(json_core_test, error_passes_up_the_chain)
{
	const std::string text = "{ a [ x { k : } ] }";
	const long at = static_cast<long>(text.find('}'));
	struct oru_json root, obj, arr, inner;
	const char *value;
	oru_json_init(&root, text.data(), text.size());
	ASSERT_EQ(oru_json_next(&root, &value), 1);
	oru_json_enter(&root, &obj);
	ASSERT_EQ(oru_json_next(&obj, &value), 1); // a
	ASSERT_EQ(oru_json_next(&obj, &value), 1); // [
	oru_json_enter(&obj, &arr);
	ASSERT_EQ(oru_json_next(&arr, &value), 1); // x
	ASSERT_EQ(oru_json_next(&arr, &value), 1); // {
	oru_json_enter(&arr, &inner);
	ASSERT_EQ(oru_json_next(&inner, &value), 1); // k
	EXPECT_EQ(oru_json_next(&inner, &value), -1);
	for (struct oru_json *it : {&inner, &arr, &obj, &root}) {
		EXPECT_EQ(it->state, 259u);
		EXPECT_EQ(it->cur - text.data(), at);
		EXPECT_EQ(oru_json_next(it, &value), -1);
		EXPECT_EQ(value, it->cur);
	}
}

// The passing stops at the first ancestor already in error; that one and those above keep their
// own code and position.
TEST(json_core_test, error_passing_stops_at_failed_ancestor)
{
	const std::string text = "[[[a:b]]]";
	struct oru_json root, mid, sub;
	const char *value;
	oru_json_init(&root, text.data(), text.size());
	ASSERT_EQ(oru_json_next(&root, &value), 1);
	oru_json_enter(&root, &mid);
	ASSERT_EQ(oru_json_next(&mid, &value), 1);
	oru_json_enter(&mid, &sub);
	ASSERT_EQ(oru_json_next(&sub, &value), 1);
	const char *root_cur = root.cur;
	mid.state = (uint32_t)__ERROR_MISMATCHED_BRACKET;
	mid.cur = text.data() + 1;
	// the third '[' is skipped by sub, which finds the ':' inside it
	EXPECT_EQ(oru_json_next(&sub, &value), -1);
	EXPECT_EQ(sub.state, 257u);
	EXPECT_EQ(sub.cur - text.data(), 4);
	EXPECT_EQ(mid.state, 263u);
	EXPECT_EQ(mid.cur - text.data(), 1);
	EXPECT_EQ(root.state, (uint32_t)(__STRUCT | __SUB_FLAG | __ARRAY_FLAG));
	EXPECT_EQ(root.cur, root_cur);
}

// When a sub-iterator ends, its parent continues after the container from the closing bracket and
// does not look at the contents again: they are overwritten with bytes that would be errors.
TEST(json_core_test, sub_iterator_end_moves_parent)
{
	std::string text = "[ a [ b \"c\" { d e } ] f ]";
	const size_t open = text.find('[', 1), close = text.rfind(']', text.size() - 2);
	struct oru_json root, sub;
	const char *value;
	oru_json_init(&root, text.data(), text.size());
	ASSERT_EQ(oru_json_next(&root, &value), 1);
	oru_json_enter(&root, &sub);
	walk_result r = walk_iter(&sub, text.data());
	EXPECT_EQ(r.tokens, (std::vector<std::string>{"a", "[", "f"}));
	ASSERT_EQ(r.last, 0);
	EXPECT_EQ(r.offset, static_cast<long>(text.size() - 1));
	EXPECT_EQ(root.cur - text.data(), r.offset);

	// A nested level: enter the inner array, walk it, then poison its contents.
	oru_json_init(&root, text.data(), text.size());
	ASSERT_EQ(oru_json_next(&root, &value), 1);
	oru_json_enter(&root, &sub);
	ASSERT_EQ(oru_json_next(&sub, &value), 1); // a
	ASSERT_EQ(oru_json_next(&sub, &value), 1); // [
	ASSERT_EQ(value - text.data(), static_cast<long>(open));
	struct oru_json inner;
	oru_json_enter(&sub, &inner);
	r = walk_iter(&inner, text.data());
	EXPECT_EQ(r.tokens, (std::vector<std::string>{"b", "\"c\"", "{"}));
	ASSERT_EQ(r.last, 0);
	EXPECT_EQ(r.offset, static_cast<long>(close));
	EXPECT_EQ(sub.cur - text.data(), static_cast<long>(close));
	for (size_t i = open + 1; i < close; i++)
		text[i] = '\x01';
	EXPECT_EQ(sub.depth, 1u);
	walk_result rest = walk_iter(&sub, text.data());
	EXPECT_EQ(rest.tokens, std::vector<std::string>{"f"});
	EXPECT_EQ(rest.last, 0);
	EXPECT_EQ(rest.depth, 0u);
}

// A sub-iterator given up before its end: the parent skips the rest of the container from where
// its own cur stands, judging it by the same rules.
TEST(json_core_test, abandoned_sub_iterator)
{
	const std::string text = "[a [b c] d] e";
	struct oru_json root, sub;
	const char *value;
	oru_json_init(&root, text.data(), text.size());
	ASSERT_EQ(oru_json_next(&root, &value), 1);
	oru_json_enter(&root, &sub);
	ASSERT_EQ(oru_json_next(&sub, &value), 1);
	// nothing moved the parent: it skips the whole array, then the pair ends with key e
	walk_result r = walk_iter(&root, text.data());
	EXPECT_EQ(r.tokens, std::vector<std::string>{});
	EXPECT_EQ(r.state, 259u);
	EXPECT_EQ(r.offset, static_cast<long>(text.size()));
}

// A record entered in place is its own parent: it ends with 0 at the bracket, again and again.
TEST(json_core_test, entered_in_place)
{
	const std::string text = "[a b] c";
	struct oru_json iter;
	const char *value;
	oru_json_init(&iter, text.data(), text.size());
	ASSERT_EQ(oru_json_next(&iter, &value), 1);
	oru_json_enter(&iter, &iter);
	EXPECT_EQ(iter.parent, &iter);
	walk_result r = walk_iter(&iter, text.data());
	EXPECT_EQ(r.tokens, (std::vector<std::string>{"a", "b"}));
	EXPECT_EQ(r.last, 0);
	EXPECT_EQ(r.offset, 4);

	const std::string open = "[a b";
	oru_json_init(&iter, open.data(), open.size());
	ASSERT_EQ(oru_json_next(&iter, &value), 1);
	oru_json_enter(&iter, &iter);
	r = walk_iter(&iter, open.data());
	EXPECT_EQ(r.tokens, std::vector<std::string>{"a"});
	EXPECT_EQ(r.state, 263u);
	EXPECT_EQ(r.offset, 4);
}

// The iterator state between calls: the flags that carry the pair rule and the kind of the level
// a top-level container was opened from.
TEST(json_core_test, state_between_calls)
{
	const std::string text = "a [x] b";
	struct oru_json iter;
	const char *value;
	oru_json_init(&iter, text.data(), text.size());
	EXPECT_EQ(iter.state, 0u);
	ASSERT_EQ(oru_json_next(&iter, &value), 1);
	EXPECT_EQ(iter.state, (uint32_t)(__STRUCT | __KEY_FLAG)); // a single item is still a complete text
	ASSERT_EQ(oru_json_next(&iter, &value), 1);
	EXPECT_EQ(iter.state, (uint32_t)(__STRUCT | __SUB_FLAG | __ARRAY_FLAG));
	EXPECT_EQ(iter.depth, 1u);
	struct oru_json sub;
	oru_json_enter(&iter, &sub);
	EXPECT_EQ(sub.state, (uint32_t)(__SUB_FLAG | __ARRAY_FLAG));

	const std::string arr = "[[x] [y]]";
	oru_json_init(&iter, arr.data(), arr.size());
	ASSERT_EQ(oru_json_next(&iter, &value), 1);
	oru_json_enter(&iter, &iter);
	ASSERT_EQ(oru_json_next(&iter, &value), 1);
	EXPECT_EQ(iter.state & __PREV_ARRAY_FLAG, (uint32_t)__PREV_ARRAY_FLAG);
	// skipping [x] brings the level back to an array, where [y] needs no key
	ASSERT_EQ(oru_json_next(&iter, &value), 1);
	EXPECT_EQ(value - arr.data(), 5);
	EXPECT_EQ(oru_json_next(&iter, &value), 0);
}

// The byte-class table against its definition, written out from the grammar.
TEST(json_core_test, byte_class_table)
{
	for (unsigned c = 0; c < 256; c++) {
		SCOPED_TRACE(c);
		const std::string_view word_stops = "\"#,:=\\]}";
		const bool ws = c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',';
		const bool word = c > 0x20 && c < 0x7f && word_stops.find(static_cast<char>(c)) == std::string_view::npos;
		const bool str = c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
		const bool end = ws || (c < 0x80 && std::string_view("\"#:=]}").find(static_cast<char>(c)) != std::string_view::npos);
		const bool cont = (c & 0xc0) == 0x80;
		const unsigned lead = (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : 0;
		const bool esc = c < 0x80 && std::string_view("\"/\\bfnrtu").find(static_cast<char>(c)) != std::string_view::npos;
		const uint16_t v = oru_json_class.v[c];
		EXPECT_EQ(!!(v & ORU_JSON_CLASS_WS), ws);
		EXPECT_EQ(!!(v & ORU_JSON_CLASS_WORD), word);
		EXPECT_EQ(!!(v & ORU_JSON_CLASS_START), word && c != '[' && c != '{');
		EXPECT_EQ(!!(v & ORU_JSON_CLASS_STR), str);
		EXPECT_EQ(!!(v & ORU_JSON_CLASS_END), end);
		EXPECT_EQ(!!(v & ORU_JSON_CLASS_CONT), cont);
		EXPECT_EQ((v & ORU_JSON_CLASS_LEAD) >> ORU_JSON_CLASS_LEAD_SHIFT, lead);
		EXPECT_EQ(!!(v & ORU_JSON_CLASS_ESC), esc);
		const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
		const std::string_view unesc_from = "bfnrt", unesc_to = "\b\f\n\r\t";
		const size_t u = c < 0x80 ? unesc_from.find(static_cast<char>(c)) : std::string_view::npos;
		EXPECT_EQ(!!(v & ORU_JSON_CLASS_HEX), hex);
		if (hex) {
			EXPECT_EQ((c & 0xfu) + 9u * (c >> 6), static_cast<unsigned>(std::stoi(std::string(1, static_cast<char>(c)), nullptr, 16)));
		}
		const unsigned idx = (v & ORU_JSON_CLASS_UNESC) >> ORU_JSON_CLASS_UNESC_SHIFT;
		if (u == std::string_view::npos) {
			EXPECT_EQ(idx, 0u);
		} else {
			ASSERT_GT(idx, 0u);
			EXPECT_EQ(ORU_JSON_UNESC[idx], unesc_to[u]);
		}
		EXPECT_FALSE(word && end);
		EXPECT_EQ(v & ~0x1fffu, 0u) << "a bit without a name";
	}
}

TEST(json_core_test, init_sets_every_field)
{
	const char text[] = "abc";
	struct oru_json iter;
	iter.parent = &iter;
	iter.state = 259;
	iter.depth = 7;
	oru_json_init(&iter, text, 3);
	EXPECT_EQ(iter.cur, text);
	EXPECT_EQ(iter.end, text + 3);
	EXPECT_EQ(iter.parent, nullptr);
	EXPECT_EQ(iter.state, 0u);
	EXPECT_EQ(iter.depth, 0u);
}

} // namespace

// Walks text (entering every container) twice in lockstep, with oru_json_next on the path in use
// and with the byte walk, and checks that every call gives the same result, token, cur, state
// and depth on both.
void expect_same_as_byte_walk(std::string_view text)
{
	std::vector<char> buf(text.begin(), text.end());
	struct oru_json a[8], b[8];
	int top = 0;
	oru_json_init(&a[0], buf.data(), buf.size());
	oru_json_init(&b[0], buf.data(), buf.size());
	for (int calls = 0; calls < 1000; calls++) {
		const char *va = nullptr, *vb = nullptr;
		const int la = oru_json_next(&a[top], &va);
		const int lb = oru_json_priv_next_bytes(&b[top], &vb);
		ASSERT_EQ(la, lb) << "call " << calls;
		ASSERT_EQ(va, vb) << "call " << calls;
		for (int i = 0; i <= top; i++) {
			ASSERT_EQ(a[i].cur, b[i].cur) << "call " << calls << ", level " << i;
			ASSERT_EQ(a[i].state, b[i].state) << "call " << calls << ", level " << i;
			ASSERT_EQ(a[i].depth, b[i].depth) << "call " << calls << ", level " << i;
		}
		if (la < 0 || (la == 0 && top == 0))
			return;
		if (la == 0) {
			top--;
		} else if (oru_json_is_container(va, la) && top + 1 < 8) {
			oru_json_enter(&a[top], &a[top + 1]);
			oru_json_enter(&b[top], &b[top + 1]);
			top++;
		}
	}
	ADD_FAILURE() << "no end after 1000 calls";
}

// The token step looks at 32 bytes from cur: tokens that start after a run of white
// space and end anywhere from inside that window to 40 bytes past it, with each byte that
// may end or break them, with and without bytes left after them, give what the byte walk
// gives.
TEST(json_core_test, tokens_ending_on_either_side_of_the_step_window)
{
	const struct {
		const char *name;
		const char *open, *close; // around the filler of the token
	} kinds[] = {
		{"string", "\"", "\""},
		{"string with an escape at its end", "\"", "\\n\""},
		{"string with UTF-8 at its end", "\"", "\xC3\xA9\""},
		{"string with a control byte at its end", "\"", "\x01\""},
		{"word before a space", "w", " "},
		{"word before a separator", "w", ":"},
		{"word before a quote", "w", "\""},
		{"word before a comment", "w", "#"},
		{"word before a backslash", "w", "\\"},
		{"word before a control byte", "w", "\x01"},
		{"word before a closing bracket", "w", "}"},
	};
	const std::string after[] = {"", " x", " x" + std::string(70, ' ') + "y"};
	for (const auto &kind : kinds) {
		for (int lead : {0, 1, 9, 28, 29, 30, 31}) {
			for (int n = 20; n < 70; n++) {
				const std::string token = kind.open + std::string(static_cast<size_t>(n), 'a') + kind.close;
				for (const std::string &rest : after) {
					const std::string ws(static_cast<size_t>(lead), lead % 2 ? ' ' : '\n');
					SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(lead) + " blanks, " +
						     std::to_string(n) + " bytes, " + std::to_string(rest.size()) + " after");
					// at the top level, as a key's value, and inside an entered container
					expect_same_as_byte_walk(ws + token + rest);
					expect_same_as_byte_walk("k =" + ws + token + rest);
					expect_same_as_byte_walk("{ k" + ws + token + rest + " }");
					expect_same_as_byte_walk("[" + ws + token + rest + "]");
				}
			}
		}
	}
}
