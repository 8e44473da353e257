// Container and string operations on the relaxed JSON tokenizer: entering containers, relaxed
// array walks, decoding of string tokens and the bounds of the caller's buffer.
#include <oru/utils/json.h>

#include <gtest/gtest.h>

#include "json_path_env.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_literals;

// --- entering containers ---

struct enter_case {
	const char *name;
	std::string text;
	char type;
	int result;       // exact for 0, -1 and -EPROTO; any other negative value is given as -2
	uint32_t depth;   // of iter afterwards
};

TEST(json_test, enter_container_results)
{
	const enter_case cases[] = {
		{"array entered", "[a]", '[', 1, 1},
		{"object entered", "{a b}", '{', 1, 1},
		{"no token", "  # only a comment", '[', 0, 0},
		{"empty text", "", '[', 0, 0},
		{"tokenizer error", "]", '[', -1, 0},
		{"not a container", "a [b]", '[', -EPROTO, 0},
		{"string is not a container", "\"[x]\"", '[', -EPROTO, 0},
		{"other type", "{a b}", '[', -2, 1},
		{"other type, array", "[a]", '{', -2, 1},
	};
	for (const enter_case &c : cases) {
		SCOPED_TRACE(c.name);
		struct oru_json iter, sub;
		std::memset(&sub, 0xa5, sizeof(sub));
		oru_json_init(&iter, c.text.data(), c.text.size());
		int res = oru_json_enter_container(&iter, &sub, c.type);
		if (c.result == -2) {
			EXPECT_LT(res, 0);
			EXPECT_NE(res, -1);
			EXPECT_NE(res, -EPROTO);
		} else if (c.result > 0) {
			EXPECT_GT(res, 0);
			EXPECT_EQ(sub.parent, &iter);
			EXPECT_EQ(sub.cur, iter.cur);
			EXPECT_EQ(sub.end, iter.end);
			EXPECT_EQ(sub.depth, 0u);
			EXPECT_EQ(sub.state, iter.state & __FLAGS);
		} else {
			EXPECT_EQ(res, c.result);
		}
		if (c.result <= 0 && c.result != -2) {
			// sub was not touched
			EXPECT_EQ(sub.state, 0xa5a5a5a5u);
		}
		EXPECT_EQ(iter.depth, c.depth);
	}
}

// A container of the other type stays open in iter: its next call skips it whole.
TEST(json_test, wrong_container_type_is_skipped_next)
{
	const std::string text = "{a [b c]} d e";
	struct oru_json iter, sub;
	const char *value;
	oru_json_init(&iter, text.data(), text.size());
	ASSERT_LT(oru_json_enter_container(&iter, &sub, '['), 0);
	ASSERT_EQ(oru_json_next(&iter, &value), 1);
	EXPECT_EQ(std::string(value, 1), "d");
	// "not a container" consumes the token
	const std::string words = "x [y] z";
	oru_json_init(&iter, words.data(), words.size());
	ASSERT_EQ(oru_json_enter_container(&iter, &sub, '['), -EPROTO);
	ASSERT_GT(oru_json_enter_container(&iter, &sub, '['), 0);
	ASSERT_EQ(oru_json_next(&sub, &value), 1);
	EXPECT_EQ(*value, 'y');
}

TEST(json_test, begin_container_without_relax)
{
	const std::string text = "FL FR";
	struct oru_json iter;
	oru_json_init(&iter, text.data(), text.size());
	EXPECT_EQ(oru_json_begin_container(&iter, text.data(), text.size(), '[', false), -EPROTO);
	const std::string obj = "{ a = 1 }";
	EXPECT_GT(oru_json_begin_container(&iter, obj.data(), obj.size(), '{', false), 0);
	EXPECT_EQ(iter.parent, &iter);
	const char *value;
	EXPECT_EQ(oru_json_next(&iter, &value), 1);
	EXPECT_EQ(oru_json_next(&iter, &value), 1);
	EXPECT_EQ(*value, '1');
	EXPECT_EQ(oru_json_next(&iter, &value), 0);
}

// --- the relaxed array walk, as the position-list reader drives it ---

struct relax_case {
	const char *name;
	std::string text;
	int begin;  // 1 for any positive, 0, -1, or -2 for another negative value
	std::vector<std::string> strings;
	int last;   // what the failing get_string gave: 0 for the end, -1 otherwise
};

// Begins a relaxed array over the text, then takes strings into a 256-byte buffer until a call
// fails.
TEST(json_test, relaxed_array_walk)
{
	const std::string a255(255, 'A'), a256(256, 'A'), a253(253, 'A'), a254(254, 'A');
	const relax_case cases[] = {
		{"brackets", "[ FL FR ]", 1, {"FL", "FR"}, 0},
		{"nothing after the bracket is read", "[ FL FR ] garbage \x01", 1, {"FL", "FR"}, 0},
		{"commas, no brackets", "FL,FR", 1, {"FL", "FR"}, 0},
		{"odd word count runs to the end", "FL FR FC", 1, {"FL", "FR"}, -1},
		{"odd word count and a blank", "FL FR FC ", 1, {"FL", "FR", "FC"}, -1},
		{"wrong container", "{ FL }", -2, {}, 0},
		{"empty", "", 0, {}, 0},
		{"only blanks and comments", " ,, # note\n  ", 0, {}, 0},
		{"error first", "]", -1, {}, 0},
		{"control byte first", "\x01", -1, {}, 0},
		{"unclosed array", "[ FL FR", 1, {"FL"}, -1},
		{"stray bracket", "FL ]", 1, {"FL"}, -1},
		{"quoted then bare", "\"FL\" FR", 1, {"FL", "FR"}, 0},
		{"nested array skipped", "[FL,[X,Y],FR]", 1, {"FL", "[", "FR"}, 0},
		{"comment before", "# c\n[ FL ]", 1, {"FL"}, 0},
		{"escapes decoded", "[ \"F\\u004C\" \"a\\tb\" ]", 1, {"FL", "a\tb"}, 0},
		{"255-byte word fits", "[ " + a255 + " FL ]", 1, {a255, "FL"}, 0},
		{"256-byte word does not", "[ " + a256 + " FL ]", 1, {}, -1},
		{"253-char string fits", "[ \"" + a253 + "\" FL ]", 1, {a253, "FL"}, 0},
		{"256-byte string token does not", "[ \"" + a254 + "\" FL ]", 1, {}, -1},
		{"container in key position", "FL FR [X]", 1, {"FL", "FR"}, -1},
		{"pair joined by equals", "FL = FR", 1, {"FL", "FR"}, 0},
	};
	for (const relax_case &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<char> text(c.text.begin(), c.text.end());
		struct oru_json iter;
		int res = oru_json_begin_array_relax(&iter, text.data(), text.size());
		if (c.begin == 1)
			EXPECT_GT(res, 0);
		else if (c.begin == -2)
			EXPECT_TRUE(res < 0 && res != -1 && res != -EPROTO) << res;
		else
			EXPECT_EQ(res, c.begin);
		if (res <= 0) {
			EXPECT_TRUE(c.strings.empty());
			continue;
		}
		std::vector<std::string> got;
		char buf[256];
		int n;
		while ((n = oru_json_get_string(&iter, buf, sizeof(buf))) > 0) {
			ASSERT_LE(static_cast<size_t>(n), sizeof(buf));
			got.emplace_back(buf, static_cast<size_t>(n - 1));
			ASSERT_LT(got.size(), 100u);
		}
		EXPECT_EQ(got, c.strings);
		EXPECT_EQ(n < 0 ? -1 : 0, c.last) << n;
	}
}

// A token that does not fit is consumed, and the walk can go on with the next one.
TEST(json_test, get_string_too_long_is_consumed)
{
	const std::string text = "[ abcdef \"ghijkl\" xy ]";
	struct oru_json iter;
	ASSERT_GT(oru_json_begin_array_relax(&iter, text.data(), text.size()), 0);
	char buf[8];
	std::memset(buf, '#', sizeof(buf));
	EXPECT_LT(oru_json_get_string(&iter, buf, 6), 0); // 6 bytes, needs 7
	EXPECT_EQ(buf[0], '#');
	EXPECT_LT(oru_json_get_string(&iter, buf, 8), 0); // an 8-byte token, needs 9
	EXPECT_EQ(buf[0], '#');
	EXPECT_GT(oru_json_get_string(&iter, buf, 8), 0);
	EXPECT_STREQ(buf, "xy");
	EXPECT_EQ(oru_json_get_string(&iter, buf, 8), 0);
}

// --- decoding string tokens ---

struct decode_case {
	const char *name;
	std::string content;  // between the quotes, as in the text
	std::string decoded;
};

// Decodes token in place: into a buffer that holds lead bytes, the token and one byte more, from
// the buffer's start (lead 0: the token's own bytes), with maxlen the whole buffer. The buffer is
// sized exactly, so a sanitizer run catches any access past it.
std::string decode_in_place(const std::string &token, size_t lead, int *result)
{
	std::vector<char> buf(lead + token.size() + 1, '#');
	std::memcpy(buf.data() + lead, token.data(), token.size());
	*result = oru_json_parse_stringn(buf.data() + lead, static_cast<int>(token.size()), buf.data(),
					 static_cast<int>(buf.size()));
	if (*result <= 0)
		return {};
	return std::string(buf.data(), static_cast<size_t>(*result - 1));
}

TEST(json_test, parse_stringn_decoding)
{
	const decode_case cases[] = {
		{"plain", "abc", "abc"},
		{"empty", "", ""},
		{"newline", "a\\nb", "a\nb"},
		{"escaped quotes", "\\\"q\\\"", "\"q\""},
		{"two-byte escapes", "\\/\\\\\\b\\f\\r\\t", "/\\\b\f\r\t"},
		{"other escaped byte kept", "\\x\\'", "x'"},
		{"UTF-8 passes whole", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80"},
		{"u00e9", "\\u00e9", "\xC3\xA9"},
		{"u20AC", "\\u20AC", "\xE2\x82\xAC"},
		{"u0041", "\\u0041", "A"},
		{"u0000 gives a zero byte", "\\u0000z", "\0z"s},
		{"u007f", "\\u007f", "\x7F"},
		{"u0080", "\\u0080", "\xC2\x80"},
		{"uffff", "\\uffff", "\xEF\xBF\xBF"},
		{"u07ff u0800", "\\u07ff\\u0800", "\xDF\xBF\xE0\xA0\x80"},
		{"surrogate pair", "\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
		{"surrogate pair upper case", "\\uD83D\\uDE00", "\xF0\x9F\x98\x80"},
		{"lowest pair", "\\ud800\\udc00", "\xF0\x90\x80\x80"},
		{"highest pair", "\\udbff\\udfff", "\xF4\x8F\xBF\xBF"},
		{"lone high then byte", "\\ud83dx", "x"},
		{"high then non-low escape", "\\ud83d\\u0041", "A"},
		{"high then high then low", "\\ud83d\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
		{"lone high alone", "\\ud83d", ""},
		{"high then newline escape", "\\ud83d\\n", "\n"},
		{"lone low", "\\ude00z", "z"},
		{"cut u-escape", "\\u12", "u12"},
		{"non-hex digit", "\\u12g4z", "u12g4z"},
		{"all non-hex", "\\uZZZZ", "uZZZZ"},
		{"cut low surrogate", "\\ud83d\\ude0", "ude0"},
		{"cut at the end", "a\\u00", "au00"},
	};
	for (const decode_case &c : cases) {
		SCOPED_TRACE(c.name);
		const std::string token = "\"" + c.content + "\"";
		std::vector<char> in(token.begin(), token.end());
		char out[64];
		std::memset(out, '#', sizeof(out));
		int n = oru_json_parse_stringn(in.data(), static_cast<int>(in.size()), out, sizeof(out));
		ASSERT_GT(n, 0);
		EXPECT_EQ(std::string(out, static_cast<size_t>(n - 1)), c.decoded);
		EXPECT_EQ(out[n - 1], '\0');
		// the bytes after the NUL may serve as scratch, but only within maxlen
		char big[96];
		std::memset(big, '#', sizeof(big));
		ASSERT_EQ(oru_json_parse_stringn(in.data(), static_cast<int>(in.size()), big, 64), n);
		for (size_t i = 64; i < sizeof(big); i++)
			EXPECT_EQ(big[i], '#') << i;
		EXPECT_LE(n, static_cast<int>(in.size()) - 1);
		// in place: the same bytes, from the token's own first byte or from before it
		for (size_t lead : {0, 3}) {
			int r;
			EXPECT_EQ(decode_in_place(token, lead, &r), c.decoded) << "in place, lead " << lead;
			EXPECT_EQ(r, n);
		}
	}
}

// Decodes token with maxlen = len + 1 and len + 64, checks the text against want and that
// nothing was written at or past maxlen; then in place, from the token's own first byte and
// from a few bytes before it.
void expect_decodes(const std::string &token, const std::string &want)
{
	const int len = static_cast<int>(token.size());
	// an exactly-sized copy, so that a sanitizer run also catches reads past the token
	std::vector<char> in(token.begin(), token.end());
	for (int maxlen : {len + 1, len + 64}) {
		SCOPED_TRACE("maxlen " + std::to_string(maxlen));
		std::vector<char> out(static_cast<size_t>(len) + 96, '#');
		const int r = oru_json_parse_stringn(in.data(), len, out.data(), maxlen);
		ASSERT_EQ(r, static_cast<int>(want.size()) + 1);
		EXPECT_EQ(std::string(out.data(), want.size()), want);
		EXPECT_EQ(out[want.size()], '\0');
		for (size_t i = static_cast<size_t>(maxlen); i < out.size(); i++)
			ASSERT_EQ(out[i], '#') << "written at " << i;
	}
	for (size_t lead : {0, 1, 7, 40}) {
		SCOPED_TRACE("in place, " + std::to_string(lead) + " bytes before the token");
		int r;
		EXPECT_EQ(decode_in_place(token, lead, &r), want);
		EXPECT_EQ(r, static_cast<int>(want.size()) + 1);
	}
}

// The bytes right next to the hex digits' ranges, and hex digits with bit 7 set, at each of the
// four digit positions: none of them is a digit, so the escape is a plain u and the four bytes
// stay as they are.
TEST(json_test, parse_stringn_u_escape_digits_at_their_bounds)
{
	const char not_digits[] = {'/', ':', '@', 'G', '`', 'g', '\xB0', '\xB9', '\xC1', '\xE6', '\x00'};
	for (char bad : not_digits) {
		for (size_t at = 0; at < 4; at++) {
			std::string digits = "0a9F";
			digits[at] = bad;
			SCOPED_TRACE("byte " + std::to_string(static_cast<unsigned char>(bad)) + " at " + std::to_string(at));
			expect_decodes("\"x\\u" + digits + "y\"", "xu" + digits + "y");
		}
	}
	// every digit range, both cases
	expect_decodes("\"\\u09aF\\uAbCd\\u0fA0\"", "\xE0\xA6\xAF\xEA\xAF\x8D\xE0\xBE\xA0");
}

// The same escapes at every offset of longer tokens, where the plain runs around them are copied
// 16 or 8 bytes at a time, with a buffer that has just the room the rule asks for and with a
// larger one: the text must be the same, and nothing may be written past maxlen bytes.
TEST(json_test, parse_stringn_escapes_at_every_offset)
{
	const struct {
		std::string piece;
		std::string decoded;
	} pieces[] = {
		{"\\n", "\n"},
		{"\\\\", "\\"},
		{"\\\"", "\""},
		{"\\u00e9", "\xC3\xA9"},
		{"\\u20ac", "\xE2\x82\xAC"},
		{"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
		{"\\ud83dx", "x"},
		{"\\u12", "u12"},
		{"\xE6\x97\xA5", "\xE6\x97\xA5"},
	};
	for (const auto &pc : pieces) {
		for (int n = 0; n < 40; n++) {
			for (int tail : {0, 3, 17}) {
				SCOPED_TRACE(pc.piece + " after " + std::to_string(n) + ", " + std::to_string(tail) + " after it");
				const std::string before(static_cast<size_t>(n), 'a'), after(static_cast<size_t>(tail), 'z');
				expect_decodes("\"" + before + pc.piece + after + "\"", before + pc.decoded + after);
			}
		}
	}
}

// Two escapes with a gap between them, at every offset: runs of escapes within one 16-byte block,
// across a block's end and across the last 16 bytes of the token, with an escaped quote or
// backslash that must not count as the next special byte.
TEST(json_test, parse_stringn_escape_pairs_at_every_offset)
{
	const struct {
		std::string piece;
		std::string decoded;
	} pieces[] = {
		{"\\n", "\n"},
		{"\\\"", "\""},
		{"\\\\", "\\"},
		{"\\u00e9", "\xC3\xA9"},
		{"\\ud83dx", "x"},
	};
	for (const auto &first : pieces) {
		for (const auto &second : pieces) {
			for (int n = 0; n < 36; n++) {
				for (int gap = 0; gap < 20; gap++) {
					SCOPED_TRACE(first.piece + " after " + std::to_string(n) + ", then " +
						     second.piece + " after " + std::to_string(gap));
					const std::string lead(static_cast<size_t>(n), 'a'), mid(static_cast<size_t>(gap), 'b');
					expect_decodes("\"" + lead + first.piece + mid + second.piece + "c\"",
						       lead + first.decoded + mid + second.decoded + "c");
				}
			}
		}
	}
}

// Bare words and brackets are copied as they are; a lone quote is no string token.
TEST(json_test, parse_stringn_non_strings)
{
	const char *tokens[] = {"FL", "[", "{", "\"", "a\\nb", "48000"};
	for (const char *t : tokens) {
		SCOPED_TRACE(t);
		const int len = static_cast<int>(std::strlen(t));
		std::vector<char> in(t, t + len);
		char out[16];
		EXPECT_EQ(oru_json_parse_stringn(in.data(), len, out, sizeof(out)), len + 1);
		EXPECT_STREQ(out, t);
		if (len >= 2 && *t == '"')
			continue; // a string token: decoded, not copied
		for (size_t lead : {0, 2}) {
			int r;
			EXPECT_EQ(decode_in_place(t, lead, &r), t) << "in place, lead " << lead;
			EXPECT_EQ(r, len + 1);
		}
	}
	char out[4] = {'#', '#', '#', '#'};
	EXPECT_EQ(oru_json_parse_stringn("x", 0, out, 1), 1);
	EXPECT_EQ(out[0], '\0');
}

// Decoding a token into its own bytes once corrupted the text (wide copies that overtook bytes
// not yet read) and could write far outside the buffer; every one of these gives what a
// separate buffer gets.
TEST(json_test, parse_stringn_in_place_regressions)
{
	const decode_case cases[] = {
		{"an escape between plain bytes", "a\\nb", "a\nb"},
		{"two u-escapes", "\\u00e9\\u00e9", "\xC3\xA9\xC3\xA9"},
		{"an escape and 40 plain bytes", "\\t" + std::string(40, 'x'), "\t" + std::string(40, 'x')},
		{"a pair and 40 plain bytes", "\\ud83d\\ude00" + std::string(40, 'y'), "\xF0\x9F\x98\x80" + std::string(40, 'y')},
		{"plain bytes, then escapes", std::string(33, 'z') + "\\n\\u20ac\\\"", std::string(33, 'z') + "\n\xE2\x82\xAC\""},
	};
	for (const decode_case &c : cases) {
		SCOPED_TRACE(c.name);
		expect_decodes("\"" + c.content + "\"", c.decoded);
	}
}

// Every buffer size from 0 to the token length fails with nothing written; one more byte fits.
// The test is on the raw token length, even when the decoded text is much shorter.
TEST(json_test, parse_stringn_buffer_bounds)
{
	const std::string tokens[] = {"\"\\ud83d\\ude00\"", "\"abc\"", "word", "\"\""};
	for (const std::string &t : tokens) {
		SCOPED_TRACE(t);
		const int len = static_cast<int>(t.size());
		for (int maxlen = -1; maxlen <= len + 1; maxlen++) {
			char out[32];
			std::memset(out, '#', sizeof(out));
			int n = oru_json_parse_stringn(t.data(), len, out, maxlen);
			if (maxlen <= len) {
				EXPECT_LT(n, 0) << maxlen;
				EXPECT_EQ(out[0], '#');
			} else {
				EXPECT_GT(n, 0) << maxlen;
				EXPECT_LE(n, maxlen);
				EXPECT_EQ(out[maxlen], '#');
			}
		}
	}
	char out[8] = {};
	EXPECT_LT(oru_json_parse_stringn("\"a\"", -3, out, 8), 0);
}

// A backslash as the token's last byte (never a token of the tokenizer) is dropped, and nothing
// past the token is read: the input is an exact-size heap block, so ASan sees any overrun.
TEST(json_test, parse_stringn_trailing_backslash)
{
	const struct {
		std::string token;
		std::string decoded;
	} cases[] = {
		{"\"\\", ""},
		{"\"ab\\", "ab"},
		{"\"ab\\u", "abu"},
		{"\"ab\\u12", "abu12"},
		{"\"\\ud83d\\", ""},
		{"\"\\ud83d\\u", "u"},
		{"\"\\ud83d\\udc0", "udc0"},
		{"\"ab", "ab"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.token);
		const size_t len = c.token.size();
		char *in = new char[len];
		std::memcpy(in, c.token.data(), len);
		char out[32];
		int n = oru_json_parse_stringn(in, static_cast<int>(len), out, sizeof(out));
		delete[] in;
		ASSERT_GT(n, 0);
		EXPECT_EQ(std::string(out, static_cast<size_t>(n - 1)), c.decoded);
	}
}

TEST(json_test, parse_hex)
{
	const struct {
		const char *text;
		int ok;
		uint32_t value;
	} cases[] = {
		{"0000", 1, 0}, {"00e9", 1, 0xe9}, {"20AC", 1, 0x20ac}, {"ffff", 1, 0xffff},
		{"FfFf", 1, 0xffff}, {"9aF0", 1, 0x9af0}, {"12g4", 0, 0}, {"g123", 0, 0},
		{"123/", 0, 0}, {"123:", 0, 0}, {"@ABC", 0, 0}, {"`abc", 0, 0}, {"GHIJ", 0, 0},
		{"12 4", 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		uint32_t v = 0xdeadbeef;
		int r = oru_json_parse_hex(c.text, 4, &v);
		if (c.ok) {
			EXPECT_GT(r, 0);
			EXPECT_EQ(v, c.value);
		} else {
			EXPECT_LT(r, 0);
			EXPECT_EQ(v, 0xdeadbeefu);
		}
	}
}

TEST(json_test, token_kinds)
{
	EXPECT_TRUE(oru_json_is_container("[", 1));
	EXPECT_TRUE(oru_json_is_container("{", 1));
	EXPECT_FALSE(oru_json_is_container("a[", 2));
	EXPECT_FALSE(oru_json_is_container("[", 0));
	EXPECT_TRUE(oru_json_is_string("\"\"", 2));
	EXPECT_FALSE(oru_json_is_string("\"", 1));
	EXPECT_FALSE(oru_json_is_string("a\"", 2));
}

// Short tokens of every length, where the plain run is copied with overlapping words and the
// last bytes are scanned from a local copy; tokens that end without a closing quote, in a lone
// backslash or inside a u-escape; a quote in the middle; bytes one bit away from a quote or a
// backslash. Each runs with the tightest buffer and a large one.

// Every content length 0..40, with an escape at every position (or none), and every way a token
// can end: closing quote, no closing quote, a lone backslash, a quote followed by more bytes.
TEST(json_test, parse_stringn_every_length_every_position)
{
	const struct {
		std::string piece, decoded;
	} pieces[] = {
		{"", ""},
		{"\\n", "\n"},
		{"\\\\", "\\"},
		{"\\\"", "\""},
		{"\\u00e9", "\xC3\xA9"},
		{"\\u20ac", "\xE2\x82\xAC"},
		{"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
		{"\\ude00", ""},
		{"\\udc00\\udc01", ""}, /* two low halves make no pair */
		{"\\udbffz", "z"},
		{"\\ud7ff", "\xED\x9F\xBF"},
		{"\\ue000", "\xEE\x80\x80"},
		{"\\uzz", "uzz"},
	};
	const struct {
		std::string text, decoded;
	} ends[] = {
		{"\"", ""},
		{"", ""},
		{"\\", ""},
		{"\"after\\n", ""},
	};
	for (const auto &pc : pieces) {
		for (int n = 0; n <= 40; n++) {
			for (int at = 0; at <= n; at++) {
				for (const auto &end : ends) {
					SCOPED_TRACE("piece " + pc.piece + " at " + std::to_string(at) + " of " +
						     std::to_string(n) + ", end " + end.text);
					std::string plain;
					for (int i = 0; i < n; i++)
						plain += static_cast<char>('a' + i % 26);
					const std::string head = plain.substr(0, static_cast<size_t>(at));
					const std::string rest = plain.substr(static_cast<size_t>(at));
					const std::string token = "\"" + head + pc.piece + rest + end.text;
					if (token.size() < 2)
						continue; /* a lone quote is no string token */
					expect_decodes(token, head + pc.decoded + rest + end.decoded);
				}
				if (pc.piece.empty())
					break; /* one position is enough without an escape */
			}
		}
	}
}

// A u-escape cut short by the end of the token, after every number of plain bytes: the escape
// is a plain "u" and the digits that are there stay as they are.
TEST(json_test, parse_stringn_cut_u_escape_at_the_end)
{
	for (int n = 0; n <= 40; n++) {
		for (int digits = 0; digits <= 4; digits++) {
			SCOPED_TRACE(std::to_string(n) + " bytes, then \\u and " + std::to_string(digits) + " digits");
			const std::string plain(static_cast<size_t>(n), 'p');
			const std::string d = std::string("00e9").substr(0, static_cast<size_t>(digits));
			const std::string want = digits == 4 ? plain + "\xC3\xA9" : plain + "u" + d;
			expect_decodes("\"" + plain + "\\u" + d, want);
			// a high surrogate whose low half is cut off is dropped, the cut part read as text
			const std::string lo = std::string("\\udc00").substr(0, static_cast<size_t>(digits + 2));
			expect_decodes("\"" + plain + "\\ud800" + lo + "\"",
				       digits == 4 ? plain + "\xF0\x90\x80\x80" : plain + lo.substr(1));
		}
	}
}

// Bytes one bit away from a quote or a backslash, NULs and high bytes are plain: runs of each of
// them, of every length, are copied unchanged, alone and before an escape.
TEST(json_test, parse_stringn_near_special_bytes_are_plain)
{
	const unsigned char bytes[] = {0x00, 0x02, 0x20, 0x21, 0x23, 0x5b, 0x5d, 0x5e, 0x7c,
				       0x7f, 0x80, 0xa2, 0xdc, 0xde, 0xff};
	for (unsigned char b : bytes) {
		for (int n = 1; n <= 40; n++) {
			SCOPED_TRACE("byte " + std::to_string(b) + " x " + std::to_string(n));
			const std::string run(static_cast<size_t>(n), static_cast<char>(b));
			expect_decodes("\"" + run + "\"", run);
			expect_decodes("\"" + run + "\\t" + run + "\"", run + "\t" + run);
		}
	}
}

// Several escapes in one block, found from the block's mask while the plain runs between them are
// copied from where each escape ends; escapes and pairs across a block's end and in the last
// bytes; an escaped backslash right before the closing quote.
// Escapes whose text decodes the same wherever they stand, so that the decoding of a run of
// them is the run of their decodings (a lone high half is followed by a plain byte, so that it
// never pairs with what comes next).
struct escape_piece {
	const char *text, *decoded;
};
const escape_piece escape_pieces[] = {
	{"\\n", "\n"},
	{"\\\\", "\\"},
	{"\\\"", "\""},
	{"\\/", "/"},
	{"\\u00e9", "\xC3\xA9"},
	{"\\u4E2D", "\xE4\xB8\xAD"},
	{"\\u0000", ""}, /* a NUL, which decoded_of gives */
	{"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
	{"\\uD83Cz", "z"},
	{"\\udc00", ""},
	{"\\uzz", "uzz"},
};

std::string decoded_of(const escape_piece &pc)
{
	// \u0000 gives a NUL, which a C string cannot hold
	return std::strcmp(pc.text, "\\u0000") == 0 ? std::string(1, '\0') : std::string(pc.decoded);
}

// Three escapes (a, b, then a after two plain bytes) after every number of plain bytes up to
// three blocks, followed by plain runs of lengths around the block size and the 32 bytes before
// the end where the walk moves to the local copy: escapes inside one block, across a block's end
// (a pair's low half or an escaped quote in the next block), and in the last bytes.
TEST(json_test, parse_stringn_escape_runs_at_every_offset)
{
	const int tails[] = {0, 1, 2, 5, 11, 15, 16, 17, 30, 31, 32, 33, 46, 47, 48, 49, 64};
	for (const escape_piece &a : escape_pieces) {
		for (const escape_piece &b : escape_pieces) {
			// back to back, then after a plain gap that the copy after b must get right
			const std::string run = std::string(a.text) + b.text + "xy" + a.text;
			const std::string run_decoded = decoded_of(a) + decoded_of(b) + "xy" + decoded_of(a);
			for (int n = 0; n <= 50; n++) {
				for (int tail : tails) {
					SCOPED_TRACE(run + " after " + std::to_string(n) + ", " + std::to_string(tail) +
						     " after it");
					const std::string lead(static_cast<size_t>(n), 'a');
					const std::string after(static_cast<size_t>(tail), 'z');
					expect_decodes("\"" + lead + run + after + "\"", lead + run_decoded + after);
				}
			}
		}
	}
}

// An escaped backslash right before a quote: the quote ends the text, whatever follows it (more
// escapes, quotes, or a long run), at every offset; with one more backslash the quote is text.
TEST(json_test, parse_stringn_quote_after_escaped_backslash)
{
	for (int n = 0; n <= 70; n++) {
		for (int rest : {0, 1, 6, 20, 40, 70}) {
			SCOPED_TRACE(std::to_string(n) + " bytes, then " + std::to_string(rest) + " after the quote");
			const std::string lead(static_cast<size_t>(n), 'a');
			std::string junk;
			while (static_cast<int>(junk.size()) < rest)
				junk += "\\n\"x\\u00e9";
			junk.resize(static_cast<size_t>(rest));
			expect_decodes("\"" + lead + "\\\\\"" + junk, lead + "\\");
			expect_decodes("\"" + lead + "\\\\\\\"zz\"" + junk, lead + "\\\"zz");
		}
	}
}

// Long tokens made of random runs of escapes and plain bytes (a fixed seed, so a failure
// repeats), with every way a token can end: the text must be the run of the pieces' decodings.
TEST(json_test, parse_stringn_random_escape_runs)
{
	std::mt19937 rng(20240611);
	const struct {
		const char *text, *decoded;
	} ends[] = {
		{"\"", ""},
		{"", ""},
		{"\\", ""},
		{"\"\\n\"after", ""},
	};
	const size_t npieces = sizeof escape_pieces / sizeof escape_pieces[0];
	for (int t = 0; t < 3000; t++) {
		std::string token = "\"", want;
		const int count = 1 + static_cast<int>(rng() % 24);
		for (int k = 0; k < count; k++) {
			if (rng() % 3 == 0) {
				const size_t n = rng() % 20;
				const std::string plain(n, static_cast<char>('a' + rng() % 26));
				token += plain;
				want += plain;
			} else {
				const escape_piece &pc = escape_pieces[rng() % npieces];
				token += pc.text;
				want += decoded_of(pc);
			}
		}
		const auto &end = ends[rng() % 4];
		token += end.text;
		want += end.decoded;
		if (token.size() < 2)
			continue; /* a lone quote is no string token */
		SCOPED_TRACE("token " + token);
		expect_decodes(token, want);
	}
}

} // namespace
