// The tools' error excerpts: which line is shown, how its bytes are escaped, where the caret
// goes, and how a long line is cut to a window around the error.
#include "error_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

namespace {

using qv::tools::caret_snippet;
using qv::tools::excerpt_at;
using qv::tools::position_of;
using qv::tools::printable;
using qv::tools::valid_utf8;

// offset is a byte index into text, but caret is a column of the escaped line, so the two differ
// once a byte is escaped or a character takes several bytes.
struct excerpt_case {
	const char *name;
	std::string text;
	size_t offset;
	std::string line;
	size_t caret;
};

// In the control bytes row, a takes 1 column, \t 2, b 1 and the next three bytes 4 each, so byte
// offset 6 becomes column 16. Literals such as "a\xc2\x9b" "31m" are split because a \x escape
// takes in every hex digit that follows it.
const excerpt_case excerpt_cases[] = {
	{"plain text", "a=1 b=]", 6, "a=1 b=]", 6},
	{"the end of the text", "a=[", 3, "a=[", 3},
	{"an empty text", "", 0, "", 0},
	{"control bytes", "a\tb\x01\x1b\x7f!", 6, "a\\tb\\x01\\x1b\\x7f!", 16},
	{"the error on an escaped byte", "x\x1by", 1, "x\\x1by", 1},
	{"UTF-8 kept, one column a character", "\xc3\xa9\xe2\x82\xac!", 5, "\xc3\xa9\xe2\x82\xac!", 2},
	{"wide characters take two columns", "\xe4\xb8\xad\xf0\x9f\x98\x80!", 7, "\xe4\xb8\xad\xf0\x9f\x98\x80!", 4},
	{"a combining mark takes none", "e\xcc\x81!", 3, "e\xcc\x81!", 1},
	{"the error inside a character: the caret under it", "a\xc3\xa9", 2, "a\xc3\xa9", 1},
	{"a lone lead byte", "\xc3!", 1, "\\xc3!", 4},
	{"a stray continuation byte", "\x80!", 1, "\\x80!", 4},
	{"a truncated sequence", "\xe2\x82!", 2, "\\xe2\\x82!", 8},
	{"an overlong form", "\xc0\xaf!", 2, "\\xc0\\xaf!", 8},
	{"a surrogate", "\xed\xa0\x80!", 3, "\\xed\\xa0\\x80!", 12},
	{"above U+10FFFF", "\xf4\x90\x80\x80!", 4, "\\xf4\\x90\\x80\\x80!", 16},
	{"a C1 control", "a\xc2\x9b" "31m", 3, "a\\u009b31m", 7},
	{"a bidirectional override", "\xe2\x80\xae" "abc", 3, "\\u202eabc", 6},
	// only the line that holds the error
	{"LF lines", "one\ntwo\nthree", 5, "two", 1},
	{"CR LF lines", "one\r\ntwo\r\nthree", 11, "three", 1},
	{"lone CR lines", "one\rtwo", 7, "two", 3},
	{"the error at the end of a line", "one\ntwo", 3, "one\\n", 3},
	{"the error at the LF of a CR LF", "one\r\ntwo", 4, "\\n", 0},
	{"the error after a final line end", "one\n", 4, "", 0},
};

TEST(error_text, excerpt_table)
{
	for (const excerpt_case &c : excerpt_cases) {
		SCOPED_TRACE(c.name);
		const auto ex = excerpt_at(c.text, c.offset);
		EXPECT_EQ(ex.line, c.line);
		EXPECT_EQ(ex.caret, c.caret);
	}
}

TEST(error_text, snippet_puts_the_caret_under_the_error)
{
	EXPECT_EQ(caret_snippet("audio.position=[ FL FR", 22),
		  "  audio.position=[ FL FR\n"
		  "                        ^\n");
	// The prefix is repeated on the caret line, and the two spaces after it are the columns of a=.
	EXPECT_EQ(caret_snippet("a=\x1b[31m", 2, "> "),
		  "> a=\\x1b[31m\n"
		  ">   ^\n");
	// an offset past the end counts as the end
	EXPECT_EQ(caret_snippet("ab", 99, ""), "ab\n  ^\n");
}

// A long line of ASCII: wherever the error is, the window holds it under the caret, fits the
// width, and marks with "..." exactly the sides where the line goes on.
TEST(error_text, long_lines_show_a_window_around_the_error)
{
	std::string text;
	// Digits, commas and spaces need no escape, so a byte is a column here, and a "..." at either
	// end can come from a cut alone.
	for (int i = 0; text.size() < 1000; i++)
		text += std::to_string(i) + (i % 7 == 0 ? "," : " ");
	// The line put in front is 11 bytes with its LF, hence offset + 11 below.
	const std::string with_lines = "first line\n" + text;
	for (size_t width : {20u, 40u, 78u}) {
		for (size_t offset = 0; offset <= text.size(); offset++) {
			SCOPED_TRACE("width " + std::to_string(width) + ", offset " + std::to_string(offset));
			const auto ex = excerpt_at(with_lines, offset + 11, width);
			ASSERT_LE(ex.line.size(), width);
			ASSERT_LE(ex.caret, ex.line.size());
			const bool left_cut = ex.line.rfind("...", 0) == 0;
			const bool right_cut = ex.line.size() >= 3 && ex.line.ends_with("...");
			// Works back from the caret to the index in text where the window starts. The left
			// mark's three columns stand for no character of their own: with a left mark, offset
			// 500 and caret 20 mean 17 characters before the error, so the window starts at 483.
			const size_t shown_from = left_cut ? offset - (ex.caret - 3) : offset - ex.caret;
			const size_t shown_size = ex.line.size() - (left_cut ? 3 : 0) - (right_cut ? 3 : 0);
			ASSERT_EQ(ex.line.substr(left_cut ? 3 : 0, shown_size), text.substr(shown_from, shown_size));
			ASSERT_EQ(left_cut, shown_from > 0);
			ASSERT_EQ(right_cut, shown_from + shown_size < text.size());
			if (offset < text.size())
				ASSERT_EQ(ex.line[ex.caret], text[offset]);
			else
				ASSERT_EQ(ex.caret, ex.line.size()) << "the end: the caret follows the last character";
			// context on both sides whenever the line has it
			if (offset >= width && offset + width <= text.size()) {
				// The caret column includes the left mark. For width 20 the integer divisions ask
				// for at least 6 columns before the caret and 5 from it on.
				ASSERT_GE(ex.caret, width / 3);
				ASSERT_GE(ex.line.size() - ex.caret, width / 4);
			}
		}
	}
}

TEST(error_text, a_window_of_escapes_stays_within_the_width)
{
	// Each byte is shown in four columns. With a mark at both ends, 34 of the 40 columns are left,
	// room for eight whole escapes and 38 columns in all, so the lower bound below has to stay
	// under the width.
	const std::string text(100000, '\x1b');
	for (size_t offset : {size_t{0}, size_t{5}, size_t{50000}, text.size() - 1, text.size()}) {
		SCOPED_TRACE(offset);
		const auto ex = excerpt_at(text, offset, 40);
		EXPECT_LE(ex.line.size(), 40u);
		EXPECT_GE(ex.line.size(), 30u) << "the room is used";
		// At text.size() the caret has no escape under it. Elsewhere all four characters are
		// compared, so a cut through the escape at the error would fail.
		if (offset < text.size()) {
			EXPECT_EQ(ex.line.compare(ex.caret, 4, "\\x1b"), 0) << ex.line;
		}
	}
}

TEST(error_text, position_counts_lines_as_the_tokenizer_does)
{
	const struct {
		std::string text;
		size_t offset, line, column;
	} cases[] = {
		{"abc", 0, 1, 1},
		{"abc", 3, 1, 4},
		{"a\nb", 2, 2, 1},
		{"a\r\nb", 3, 2, 1},
		{"a\r\nb", 2, 2, 1}, // on the LF of a CR LF: the line has ended
		{"a\rb\n\nc", 6, 4, 2},
		{"a\r\n\r\nbc", 6, 3, 2},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text + " @" + std::to_string(c.offset));
		const auto pos = position_of(c.text, c.offset);
		EXPECT_EQ(pos.line, c.line);
		EXPECT_EQ(pos.column, c.column);
	}
}

TEST(error_text, printable_escapes_the_whole_text)
{
	// Unlike an excerpt, the result goes on past the line end, which is shown as \n. The \xff is
	// escaped alone, and the two-byte character after it is still kept.
	EXPECT_EQ(printable("key\n\t\x1b\xff\xc3\xa9"), "key\\n\\t\\x1b\\xff\xc3\xa9");
	EXPECT_EQ(printable("plain"), "plain");
}

struct utf8_case {
	const char *name;
	std::string text, valid;
};

// This is a macro because only literals join with the literals next to them; a constant could not
// stand among them in the table.
#define FFFD "\xef\xbf\xbd"
// A broken sequence gets one replacement for each byte, not one for the whole. Decoding resumes at
// the byte after a bad one: in \xc3\xc3\xa9 the first byte is replaced and the other two are kept
// as a character.
const utf8_case utf8_cases[] = {
	{"ASCII and UTF-8 kept", "a\x1b\t\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "a\x1b\t\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
	{"a byte never in UTF-8", "a\xff" "b", "a" FFFD "b"},
	{"a lone continuation byte", "\x80", FFFD},
	{"a truncated sequence, one for each byte", "\xe2\x82" "a", FFFD FFFD "a"},
	{"a truncated sequence at the end", "a\xf0\x9f\x98", "a" FFFD FFFD FFFD},
	{"an overlong form", "\xc0\xaf", FFFD FFFD},
	{"an overlong three-byte form", "\xe0\x80\x80", FFFD FFFD FFFD},
	{"a surrogate", "\xed\xa0\x80", FFFD FFFD FFFD},
	{"above U+10FFFF", "\xf4\x90\x80\x80", FFFD FFFD FFFD FFFD},
	{"a lead byte before a character", "\xc3\xc3\xa9", FFFD "\xc3\xa9"},
	{"U+FFFD itself is kept", FFFD, FFFD},
	{"empty", "", ""},
};
#undef FFFD

TEST(error_text, valid_utf8_replaces_each_byte_that_is_no_character)
{
	for (const utf8_case &c : utf8_cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(valid_utf8(c.text), c.valid);
		EXPECT_EQ(valid_utf8(c.valid), c.valid) << "a valid text is left as it is";
	}
}

// The bytes replaced are the ones printable() shows as \xNN above 0x7f: the JSON output and the
// text report agree on what is not UTF-8.
TEST(error_text, valid_utf8_and_printable_agree_on_the_bytes)
{
	// The fixed seed gives the same texts on every run, so a failure can be repeated.
	std::mt19937 rng(7);
	for (int round = 0; round < 2000; round++) {
		std::string text;
		for (size_t n = rng() % 24; n > 0; n--)
			text += static_cast<char>(rng() % 3 == 0 ? 'a' + rng() % 26 : 0x80 + rng() % 0x80); // no backslash
		size_t escaped = 0;
		const std::string shown = printable(text);
		for (size_t at = shown.find("\\x"); at != std::string::npos; at = shown.find("\\x", at + 2))
			escaped += shown.compare(at + 2, 1, "8") >= 0 ? 1 : 0; // \x80 to \xff
		const std::string valid = valid_utf8(text);
		size_t replaced = 0;
		for (size_t at = valid.find("\xef\xbf\xbd"); at != std::string::npos; at = valid.find("\xef\xbf\xbd", at + 3))
			replaced++;
		EXPECT_EQ(replaced, escaped) << testing::PrintToString(text);
		// Each replacement puts three bytes in place of one, so any other growth or loss shows up
		// here.
		EXPECT_EQ(valid.size(), text.size() + 2 * replaced);
	}
}

} // namespace
