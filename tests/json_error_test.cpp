// Where a walk that fails says it stopped, as a byte offset, a line and a column, with the text
// that tells a person what went wrong; and the texts of the codes.
#include <oru/utils/json.h>

#include <gtest/gtest.h>

#include "json_path_env.h"

#include <cstring>
#include <set>
#include <string>

namespace {

// Walks every level of text (entering every container) until a call fails or the top level
// ends; returns the iterator that failed, or null.
struct walk_result {
	struct oru_json it[32];
	int failed = -1; // index of the level that failed
};

void walk_all(const std::string &text, walk_result *w)
{
	int top = 0;
	oru_json_init(&w->it[0], text.data(), text.size());
	for (int calls = 0; calls < 1000; calls++) {
		const char *v;
		const int n = oru_json_next(&w->it[top], &v);
		if (n < 0) {
			w->failed = top;
			return;
		}
		if (n == 0) {
			if (top == 0)
				return;
			top--;
		} else if (oru_json_is_container(v, n) && top + 1 < 32) {
			oru_json_enter(&w->it[top], &w->it[top + 1]);
			top++;
		}
	}
	FAIL() << "the walk did not end";
}

// The one count of lines and columns that the error record, the host's refusals and the tools'
// excerpts share.
TEST(json_error_test, locate_counts_lf_cr_and_cr_lf_as_one_line_end_each)
{
	const struct {
		std::string text;
		size_t offset, line, column;
	} cases[] = {
		{"abc", 0, 1, 1},
		{"abc", 3, 1, 4},
		{"ab\ncd", 4, 2, 2},
		{"a\rb", 2, 2, 1},
		{"a\r\nb", 3, 2, 1},
		{"a\r\nb", 2, 2, 1},   // on the LF of a CR LF: the CR just before ended the line
		{"a\r\rb", 3, 3, 1},   // two CRs, two lines
		{"a\n\r\nb\nc", 6, 4, 1}, // LF, CR LF, LF
		{"x\n\n\n  y", 6, 4, 3},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << testing::PrintToString(c.text) << " at " << c.offset);
		size_t line = 0, column = 0;
		oru_json_locate(c.text.data(), c.offset, &line, &column);
		EXPECT_EQ(line, c.line);
		EXPECT_EQ(column, c.column);
	}
}

struct error_case {
	const char *why;
	std::string text;
	int code;
	size_t offset, line, column;
	const char *message;
};

TEST(json_error_test, position_and_message_of_every_kind_of_failure)
{
	const error_case cases[] = {
		{"an array never closed", "audio.position=[ FL FR", 263, 22, 1, 23, "unterminated array"},
		{"an object never closed", "a = { b = 1", 263, 11, 1, 12, "unterminated object"},
		{"the innermost open container is named", "a = { b = [ 1 ", 263, 14, 1, 15, "unterminated array"},
		{"a string never closed", "a = \"abc", 268, 8, 1, 9, "unterminated string"},
		{"the text ends inside an escape", "a = \"ab\\", 268, 8, 1, 9, "unterminated string"},
		{"the text ends inside a UTF-8 sequence", "a = \"\xC3", 268, 6, 1, 7, "unterminated string"},
		{"a string never closed inside an array", "[ \"ab", 263, 5, 1, 6, "unterminated string"},
		{"a bracket inside a bare word opens nothing", "a = b[c", 0, 7, 1, 8, "no error"},
		{"a key without a value at the end", "a b c", 259, 5, 1, 6, "a key without a value"},
		{"a key without a value before a brace", "{ a }", 259, 4, 1, 5, "a key without a value"},
		{"a closing bracket with nothing open", "a = 1\n  }", 263, 8, 2, 3, "mismatched bracket"},
		{"a separator in an array", "a = [ 1 : 2 ]", 257, 8, 1, 9, "':' or '=' inside an array"},
		{"a separator without a key", "= 1", 258, 0, 1, 1, "expected a key"},
		{"a container as a key", "a 1 [ x ]", 258, 4, 1, 5, "expected a key"},
		{"a brace closing an array", "[ 1 }", 261, 4, 1, 5, "'}' inside an array"},
		{"a square bracket closing an object", "{ a 1 ]", 262, 6, 1, 7, "']' outside an array"},
		{"a backslash outside a string, after CR LF", "x = 1\r\ny = \\", 264, 11, 2, 5,
		 "backslash outside a string"},
		{"a control byte, after a lone CR", "x = 1\r\x01", 265, 6, 2, 1, "character not allowed here"},
		{"a byte from 0x80 in a bare word", "a\xC3\xA9", 265, 1, 1, 2, "character not allowed here"},
		{"an escape that does not exist", "\"\\q\"", 266, 2, 1, 3, "invalid escape"},
		{"lines counted over LF, CR and CR LF", "a 1\nb 2\rc 3\r\nd ]", 262, 15, 4, 3,
		 "']' outside an array"},
		{"a comment at the end is no error", "a = 1 # note", 0, 12, 1, 13, "no error"},
		{"a comment line, then an unclosed array", "# [ not this one\n[ 1", 263, 20, 2, 4,
		 "unterminated array"},
		// 32 levels entered, then the 514th bracket that the last one skips
		{"nesting too deep", std::string("a = ") + std::string(600, '['), 260, 548, 1, 549,
		 "brackets nested too deeply"},
	};
	for (const error_case &c : cases) {
		SCOPED_TRACE(c.why);
		walk_result w;
		walk_all(c.text, &w);
		const struct oru_json *it = w.failed >= 0 ? &w.it[w.failed] : &w.it[0];
		struct oru_json_error_info info;
		std::memset(&info, 0x5a, sizeof(info)); // every field must be written
		EXPECT_EQ(oru_json_get_error(it, c.text.data(), &info), c.code != 0);
		EXPECT_EQ(info.code, c.code);
		EXPECT_EQ(info.position, c.offset);
		EXPECT_EQ(info.line, c.line);
		EXPECT_EQ(info.column, c.column);
		EXPECT_STREQ(info.message, c.message);
		// the top level reports the same place as the level that failed
		if (w.failed > 0) {
			struct oru_json_error_info top;
			EXPECT_TRUE(oru_json_get_error(&w.it[0], c.text.data(), &top));
			EXPECT_EQ(top.position, c.offset);
		}
	}
}

// An iterator begun inside a text reports positions in the text the caller names.
TEST(json_error_test, positions_count_from_the_text_given)
{
	const std::string text = "list = [ FL\n FR \x01 ]";
	struct oru_json iter;
	ASSERT_GT(oru_json_begin_array_relax(&iter, text.data() + 7, text.size() - 7), 0);
	const char *v;
	int n;
	while ((n = oru_json_next(&iter, &v)) > 0) {
	}
	ASSERT_EQ(n, -1);
	struct oru_json_error_info info;
	ASSERT_TRUE(oru_json_get_error(&iter, text.data(), &info));
	EXPECT_EQ(info.code, ORU_JSON_ERROR_CHARACTERS_NOT_ALLOWED);
	EXPECT_EQ(info.position, 16u);
	EXPECT_EQ(info.line, 2u);
	EXPECT_EQ(info.column, 5u);
	// from the value's own start
	ASSERT_TRUE(oru_json_get_error(&iter, text.data() + 7, &info));
	EXPECT_EQ(info.position, 9u);
	EXPECT_EQ(info.line, 2u);
	EXPECT_EQ(info.column, 5u);
}

// A text that does not hold the iterator's position gives no line or column.
TEST(json_error_test, a_text_after_the_position_gives_no_line)
{
	const std::string text = "[";
	struct oru_json iter;
	oru_json_init(&iter, text.data(), text.size());
	const char *v;
	ASSERT_EQ(oru_json_next(&iter, &v), 1);
	ASSERT_EQ(oru_json_next(&iter, &v), -1);
	struct oru_json_error_info info;
	ASSERT_EQ(iter.cur, text.data() + 1);
	EXPECT_TRUE(oru_json_get_error(&iter, text.data() + 2, &info));
	EXPECT_EQ(info.line, 0u);
	EXPECT_TRUE(oru_json_get_error(&iter, nullptr, &info));
	EXPECT_EQ(info.line, 0u);
	EXPECT_EQ(info.column, 0u);
	EXPECT_EQ(info.position, 0u);
	EXPECT_EQ(info.code, ORU_JSON_ERROR_MISMATCHED_BRACKET);
}

TEST(json_error_test, every_code_has_its_own_text)
{
	std::set<std::string> seen;
	for (int code = ORU_JSON_ERROR_SYSTEM; code <= ORU_JSON_ERROR_UNFINISHED_STRING; code++) {
		const char *t = oru_json_strerror(code);
		ASSERT_NE(t, nullptr);
		EXPECT_STRNE(t, "unknown error") << code;
		EXPECT_TRUE(seen.insert(t).second) << "the text of " << code << " is used twice: " << t;
	}
	EXPECT_STREQ(oru_json_strerror(0), "no error");
	EXPECT_STREQ(oru_json_strerror(255), "unknown error");
	EXPECT_STREQ(oru_json_strerror(269), "unknown error");
	EXPECT_STREQ(oru_json_strerror(-1), "unknown error");
}

// The classic names and the reserved-free ones are the same values.
static_assert(__ERROR_UNFINISHED_STRING == ORU_JSON_ERROR_UNFINISHED_STRING && __FLAGS == ORU_JSON_FLAGS &&
	      __SUB_FLAG == ORU_JSON_FLAG_SUB && __COMMENT == ORU_JSON_KIND_COMMENT &&
	      __ERROR_INVALID_ARRAY_SEPARATOR == 257);

} // namespace
