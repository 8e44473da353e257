// Property sets: the property text syntax, merging, the dictionary view, and that refused text
// leaves nothing behind.
#include "host_fixture.h"

#include <quorvel/properties.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::host {
// For readable failures: the record as "LINE:COLUMN (offset N): message".
void PrintTo(const property_text_error &e, std::ostream *os)
{
	*os << e.line << ":" << e.column << " (offset " << e.offset << "): " << e.message;
}
} // namespace qv::host

namespace {

using entries = std::map<std::string, std::string>;

// Copies the dictionary view into a map so that a whole set can be compared with one EXPECT_EQ. A
// key listed twice in the view would collapse into one map entry here, so tests that must rule out
// duplicates also compare n_items. Item values have to be non-null, since a std::string cannot be
// assigned from a null pointer.
entries contents(const struct qv_properties *p)
{
	entries e;
	for (uint32_t i = 0; i < p->dict.n_items; i++)
		e[p->dict.items[i].key] = p->dict.items[i].value;
	return e;
}

class properties_test : public host_test {};

// One accepted text and the set it must give. The table is used twice: text_table builds a set
// from each row, and text_that_parses_gives_no_error runs the same rows through the checker alone.
struct text_case {
	const char *name;
	const char *text;
	entries expected;
};

const text_case text_cases[] = {
	{"bare pairs", "a=1 b=\"x y\" c={ d=2 }", {{"a", "1"}, {"b", "x y"}, {"c", "{ d=2 }"}}},
	{"braced object", "{ \"a\": 1 }", {{"a", "1"}}},
	{"colons and commas", "a:1, b:2,,", {{"a", "1"}, {"b", "2"}}},
	{"empty text", "", {}},
	{"blanks only", " \t\n ", {}},
	{"empty braces", "{}", {}},
	{"comment", "# a note\na=1 # trailing\n", {{"a", "1"}}},
	{"container kept exact", "stream.props = { audio.format = F32LE }", {{"stream.props", "{ audio.format = F32LE }"}}},
	{"array kept exact", "audio.position=[ FL FR ]", {{"audio.position", "[ FL FR ]"}}},
	{"nested containers", "x={ a={ b=[1,2,{c=3}] } } y=2", {{"x", "{ a={ b=[1,2,{c=3}] } }"}, {"y", "2"}}},
	{"container inside braces", "{ p = [ \"a b\", ] q = 1 }", {{"p", "[ \"a b\", ]"}, {"q", "1"}}},
	{"string escapes", R"(s="a\"b\\c\nd\u00e9\t")", {{"s", "a\"b\\c\nd\xc3\xa9\t"}}},
	{"quoted key", "\"my key\" = v", {{"my key", "v"}}},
	{"brackets inside a string", "a=\"{ not [ a container\"", {{"a", "{ not [ a container"}}},
	{"later keys replace earlier", "a=1 b=2 a=3", {{"a", "3"}, {"b", "2"}}},
	{"bare null leaves the key absent", "a=1 a=null b=null", {}},
	{"quoted null is a value", "a=\"null\"", {{"a", "null"}}},
	{"opening bracket inside a bare word", "a=x[1 b=y{", {{"a", "x[1"}, {"b", "y{"}}},
	// a comment runs to the end of its line or of the text, whatever it holds
	{"comment at the end of the text", "a=1 # no line end after it", {{"a", "1"}}},
	{"comment holding open brackets and a quote", "a=1 # [ { \" not a string", {{"a", "1"}}},
	{"comment alone", "#", {}},
	{"comment on the last line after CR LF", "a=1\r\nb=2\r\n# done", {{"a", "1"}, {"b", "2"}}},
};

TEST_F(properties_test, text_table)
{
	for (const text_case &c : text_cases) {
		SCOPED_TRACE(c.name);
		struct qv_properties *p = qv_properties_new_string(c.text);
		ASSERT_NE(p, nullptr) << strerror(errno);
		EXPECT_EQ(contents(p), c.expected);
		// The flag is expected on rows that give an empty set too, so a reader of the view need
		// not treat an empty set as a special case.
		EXPECT_TRUE(p->dict.flags & ORU_DICT_FLAG_SORTED);
		qv_properties_free(p);
	}
}

// A container is stored as its source text, brackets included, so the stored value must itself be
// valid property text. Here the value of stream.props comes back as a braced object, which the top
// level accepts, and one layer of nesting is peeled off: n is still the text "{ m = 1 }" in the
// second set.
TEST_F(properties_test, container_values_parse_again)
{
	struct qv_properties *p =
		qv_properties_new_string("stream.props = { audio.format = F32LE audio.position = [ FL FR ] n = { m = 1 } }");
	ASSERT_NE(p, nullptr);
	const char *inner = qv_properties_get(p, "stream.props");
	ASSERT_NE(inner, nullptr);
	struct qv_properties *q = qv_properties_new_string(inner);
	ASSERT_NE(q, nullptr);
	EXPECT_EQ(contents(q), (entries{{"audio.format", "F32LE"}, {"audio.position", "[ FL FR ]"}, {"n", "{ m = 1 }"}}));
	// The second set goes first; p, which inner was read from, stays alive until the parsing and
	// the comparison are done.
	qv_properties_free(q);
	qv_properties_free(p);
}

TEST_F(properties_test, long_values_take_the_heap_path)
{
	// 5000 bytes, once in a quoted string and once as a bare word. The quoted one ends in an
	// escape, so its decoded value differs from its source text (two source bytes, backslash and
	// n, become one line feed) and cannot be taken over unchanged.
	const std::string big(5000, 'x');
	const std::string text = "k=\"" + big + "\\n\" w=" + big;
	struct qv_properties *p = qv_properties_new_string(text.c_str());
	ASSERT_NE(p, nullptr);
	// With a std::string on one side EXPECT_EQ compares the text; two char pointers would be
	// compared by address.
	EXPECT_EQ(qv_properties_get(p, "k"), big + "\n");
	EXPECT_EQ(qv_properties_get(p, "w"), big);
	qv_properties_free(p);
}

// A text that must be refused. The reason only labels the trace; messages and positions are
// compared in where_cases.
struct bad_case {
	const char *text;
	const char *why;
};

const bad_case bad_cases[] = {
	{"a", "a key without a value"},
	{"a=", "a key without a value"},
	{"a=1 b", "the last key has no value"},
	{"{ a=1", "object not closed"},
	{"a=1 }", "closing bracket without an opening one"},
	{"[ 1, 2 ]", "the top level is an array"},
	{"{ a=1 } b=2", "text after the braced object"},
	{"a=\"unterminated", "string not closed"},
	{"a={ b=1", "container value not closed"},
	{"a=[ 1 }", "mismatched brackets"},
	{"a=\"bad \\q escape\"", "invalid escape"},
	{"a=b\\c", "backslash in a bare word"},
	{"a=\x01", "control character"},
	{"{ [x]=1 }", "a container as a key"},
};

TEST_F(properties_test, refused_text_gives_einval_and_leaks_nothing)
{
	for (const bad_case &c : bad_cases) {
		SCOPED_TRACE(std::string(c.text) + " (" + c.why + ")");
		// Cleared first, so that an EINVAL left by the previous row cannot satisfy the check
		// below.
		errno = 0;
		EXPECT_EQ(qv_properties_new_string(c.text), nullptr);
		EXPECT_EQ(errno, EINVAL);
		// The count covers live property sets beyond this call, so the loop must hold none of its
		// own here. A set created before the parse failed and then not released would show up as
		// 1.
		EXPECT_EQ(qv::host::live_objects().properties, 0u);
	}
}

// A refused text with the full record expected for it. Offsets count bytes from 0, lines and
// columns from 1.
struct where_case {
	const char *name;
	std::string text;
	qv::host::property_text_error expected; // message, offset, line, column
};

const where_case where_cases[] = {
	// the tokenizer's verdicts
	{"end inside a string", "a=\"unterminated", {"unterminated string", 15, 1, 16}},
	{"end inside an escape", "a=\"x\\", {"unterminated string", 5, 1, 6}},
	{"end inside a string inside a container", "a={ b=\"x\\", {"unterminated string", 9, 1, 10}},
	{"end inside an array", "audio.position=[ FL FR", {"unterminated array", 22, 1, 23}},
	{"end inside an object value", "a={ b=1", {"unterminated object", 7, 1, 8}},
	{"end inside the braced top level", "{ a=1", {"unterminated object", 5, 1, 6}},
	{"end inside nested containers", "a=[ { b=[ 1 ] }", {"unterminated array", 15, 1, 16}},
	{"end after a separator", "a=1 b=", {"a key without a value", 6, 1, 7}},
	{"closing bracket with none open", "a=1 }", {"mismatched bracket", 4, 1, 5}},
	{"brace closing an array", "a=[ 1 }", {"'}' inside an array", 6, 1, 7}},
	{"bracket closing an object", "a={ b=1 ]", {"']' outside an array", 8, 1, 9}},
	{"invalid escape", "a=\"bad \\q escape\"", {"invalid escape", 8, 1, 9}},
	{"backslash in a bare word", "a=b\\c", {"backslash outside a string", 3, 1, 4}},
	{"control byte", "a=\x01", {"character not allowed here", 2, 1, 3}},
	{"raw escape byte in a string", "a=\"red\x1b[31m\"", {"character not allowed here", 6, 1, 7}},
	{"a container as a key", "{ [x]=1 }", {"expected a key", 2, 1, 3}},
	{"a separator without a key", "a=1 =2", {"expected a key", 4, 1, 5}},
	{"an extra brace after the braced object", "{ a=1 } }", {"mismatched bracket", 8, 1, 9}},
	// lines end at LF, CR LF and a lone CR; the column counts bytes from the line's start
	{"LF lines", "a=1\nb=[\n 1 2", {"unterminated array", 12, 3, 5}},
	{"CR LF lines", "a=1\r\nb=\"x", {"unterminated string", 9, 2, 5}},
	{"empty CR LF lines", "a=1\r\n\r\nb=[", {"unterminated array", 10, 3, 4}},
	{"a lone CR", "a=1\rb=\x1b", {"character not allowed here", 6, 2, 3}},
	{"a line end last", "a={\n", {"unterminated object", 4, 2, 1}},
	{"a multi-byte character counts its bytes", "a=\"\xc3\xa9\" b=]", {"']' outside an array", 9, 1, 10}},
	// the parser's own refusals, at the token they refuse
	{"a lone key", "a", {"a key without a value", 0, 1, 1}},
	{"a lone key after blank lines", "\n\n  key", {"a key without a value", 4, 3, 3}},
	{"an array at the top level", "[ 1, 2 ]", {"an array at the top level", 0, 1, 1}},
	{"an array at the top level, not first on its line", "# list\r\n  [ 1 ]", {"an array at the top level", 10, 2, 3}},
	{"pairs after the braced object", "{ a=1 }\nb=2", {"text after the braced object", 8, 2, 1}},
};

TEST_F(properties_test, refused_text_says_what_and_where)
{
	for (const where_case &c : where_cases) {
		SCOPED_TRACE(c.name);
		// A new record for each row, so that nothing written for an earlier text can make a later
		// comparison pass.
		qv::host::property_text_error error;
		EXPECT_EQ(qv::host::check_property_text(c.text, &error), -EINVAL);
		EXPECT_EQ(error, c.expected);
		// the same verdict from the C interface, and nothing kept
		errno = 0;
		EXPECT_EQ(qv_properties_new_string(c.text.c_str()), nullptr);
		EXPECT_EQ(errno, EINVAL);
		EXPECT_EQ(qv::host::live_objects().properties, 0u);
	}
}

TEST_F(properties_test, text_that_parses_gives_no_error)
{
	for (const text_case &c : text_cases) {
		SCOPED_TRACE(c.name);
		// The record is optional: a null pointer is passed here for accepted texts, and in
		// refusals_are_logged_with_line_and_column for a refused one.
		EXPECT_EQ(qv::host::check_property_text(c.text, nullptr), 0);
	}
	qv::host::property_text_error error;
	// The bracket and the quote stand inside a comment, so they open nothing and the text is
	// complete.
	EXPECT_EQ(qv::host::check_property_text("a=1 # [ \"", &error), 0);
	EXPECT_EQ(error, qv::host::property_text_error{}) << "the record is only written for a refused text";
}

TEST_F(properties_test, refusals_are_logged_with_line_and_column)
{
	// Has to exist before the first refused call, since the lines expected below come from the
	// calls made while it captures.
	qv::host::log_capture cap;
	EXPECT_EQ(qv_properties_new_string("a=1\nb=[ x"), nullptr);
	struct qv_properties *p = qv_properties_new(nullptr, nullptr);
	ASSERT_NE(p, nullptr);
	const char bad[] = "c=\"open";
	EXPECT_EQ(qv_properties_update_string(p, bad, strlen(bad)), -EINVAL);
	qv_properties_free(p);
	// the control API reports to its caller and logs nothing
	EXPECT_EQ(qv::host::check_property_text("a", nullptr), -EINVAL);

	const std::string text = cap.text();
	std::vector<std::string> lines;
	// Splits at line feeds, dropping them. A last piece without a line feed would not be
	// collected, so the count of 2 below also needs both messages to end their lines.
	for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
		lines.push_back(text.substr(at, nl - at));
	ASSERT_EQ(lines.size(), 2u) << text;
	// The positions follow from the texts: "a=1\nb=[ x" has 9 bytes and its second line starts at
	// offset 4, so its end is 2:6; the 7 bytes of c="open end at 1:8.
	const char *expected[] = {
		"qv_properties_new_string(): the property text does not parse: 2:6: unterminated array",
		"qv_properties_update_string(): the property text does not parse: 1:8: unterminated string",
	};
	for (size_t i = 0; i < 2; i++) {
		// Only the start and the end of the line are compared. What stands between the file name
		// and the message is left open, so the test does not depend on it.
		EXPECT_EQ(lines[i].rfind("[W][host] properties.cpp:", 0), 0u) << lines[i];
		const std::string tail = expected[i];
		EXPECT_TRUE(lines[i].size() > tail.size() && lines[i].ends_with(" " + tail)) << lines[i];
	}
}

TEST_F(properties_test, update_string_merges_and_counts_changes)
{
	struct qv_properties *p = qv_properties_new("a", "1", "b", "2", nullptr);
	ASSERT_NE(p, nullptr);
	const char text[] = "b=2 c=3 a=null";
	EXPECT_EQ(qv_properties_update_string(p, text, strlen(text)), 2); // c added, a removed; b same
	EXPECT_EQ(contents(p), (entries{{"b", "2"}, {"c", "3"}}));

	// Only size bytes are read: the rest of the buffer is not part of the text.
	const char cut[] = "d=4 e=5";
	// Three bytes are "d=4", so one change is counted and e stays absent although the buffer goes
	// on.
	EXPECT_EQ(qv_properties_update_string(p, cut, 3), 1);
	EXPECT_EQ(qv_properties_get(p, "e"), nullptr);
	EXPECT_STREQ(qv_properties_get(p, "d"), "4");

	// Text that does not parse changes nothing, even the pairs before the fault.
	const char bad[] = "b=9 x";
	EXPECT_EQ(qv_properties_update_string(p, bad, strlen(bad)), -EINVAL);
	EXPECT_EQ(contents(p), (entries{{"b", "2"}, {"c", "3"}, {"d", "4"}}));
	qv_properties_free(p);
}

// A NUL ends the text even inside the given size: what follows it is not read, so no value can
// be stored cut short at a NUL.
TEST_F(properties_test, update_string_stops_at_a_nul)
{
	// The texts are built with an explicit length because a std::string made from a bare literal
	// would stop at the first NUL, and the bytes behind it would never reach the call. A result of
	// 0 means accepted with nothing changed, which differs from the refusal in the second row.
	struct {
		const char *name;
		std::string text;
		int result;
		entries expected;
	} cases[] = {
		{"pairs after the NUL are not read", std::string("b=2\0c=3", 7), 1, {{"a", "1"}, {"b", "2"}}},
		{"a container cut by the NUL is not closed", std::string("b=[ 1\0 2 ]", 11), -EINVAL, {{"a", "1"}}},
		{"a NUL first is an empty text", std::string("\0b=2", 4), 0, {{"a", "1"}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct qv_properties *p = qv_properties_new("a", "1", nullptr);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(qv_properties_update_string(p, c.text.data(), c.text.size()), c.result);
		EXPECT_EQ(contents(p), c.expected);
		qv_properties_free(p);
	}
	// Where the NUL ends a text too early, the error says so.
	qv::host::property_text_error error;
	EXPECT_EQ(qv::host::check_property_text(std::string_view("b=[ 1\0 2 ]", 11), &error), -EINVAL);
	// The NUL stands at offset 5, so that is where the text ends and where the open array is
	// reported, with the note on the NUL added to the usual message.
	EXPECT_EQ(error, (qv::host::property_text_error{"unterminated array (a NUL byte ends the text)", 5, 1, 6}));
	// An error before the NUL is told as it is.
	EXPECT_EQ(qv::host::check_property_text(std::string_view("b=]\0", 4), &error), -EINVAL);
	EXPECT_EQ(error, (qv::host::property_text_error{"']' outside an array", 2, 1, 3}));
}

TEST_F(properties_test, set_get_and_the_sorted_view)
{
	// The arguments are key and value pairs ended by a null key. The null after "alpha" stands in
	// a value's place, so it does not end the list and "mid" is still read.
	struct qv_properties *p = qv_properties_new("zeta", "1", "alpha", nullptr, "mid", "m", nullptr);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(qv_properties_get(p, "alpha"), nullptr) << "a null value in new() sets nothing";
	// The result tells whether the set changed: 1 for a new key, 0 when the same value is set
	// again. The two calls for "mid" show the same for removal, where a null value removes the key
	// once and then finds nothing.
	EXPECT_EQ(qv_properties_set(p, "beta", "b"), 1);
	EXPECT_EQ(qv_properties_set(p, "beta", "b"), 0);
	EXPECT_EQ(qv_properties_setf(p, "node.name", "velloc-%u-%u", 1234u, 42u), 1);
	EXPECT_EQ(qv_properties_set(p, "mid", nullptr), 1);
	EXPECT_EQ(qv_properties_set(p, "mid", nullptr), 0);
	EXPECT_EQ(qv_properties_set(p, nullptr, "x"), -EINVAL);

	// Five keys were named, but alpha was never set and mid was removed. The three left must stand
	// in key order, not in the order they were set (zeta came first).
	ASSERT_EQ(p->dict.n_items, 3u);
	EXPECT_STREQ(p->dict.items[0].key, "beta");
	EXPECT_STREQ(p->dict.items[1].key, "node.name");
	EXPECT_STREQ(p->dict.items[2].key, "zeta");
	// The view is searched by halving; every key must be found through it.
	for (const char *k : {"beta", "node.name", "zeta"})
		EXPECT_NE(oru_dict_lookup(&p->dict, k), nullptr) << k;
	EXPECT_STREQ(oru_dict_lookup(&p->dict, "node.name"), "velloc-1234-42");
	qv_properties_free(p);
	qv_properties_free(nullptr);
}

// The view of a set: every key in strcmp order (the order its lookup halves by) and found.
void expect_sorted_view(const struct qv_properties *p)
{
	for (uint32_t i = 0; i < p->dict.n_items; i++) {
		if (i > 0) {
			// Strictly less, not merely less or equal: this also proves that no key appears twice,
			// which contents() cannot show.
			EXPECT_LT(strcmp(p->dict.items[i - 1].key, p->dict.items[i].key), 0) << p->dict.items[i].key;
		}
		// Both sides are char pointers, so this compares addresses: the lookup must return the
		// value held by this very item, not an equal text from elsewhere.
		EXPECT_EQ(oru_dict_lookup(&p->dict, p->dict.items[i].key), p->dict.items[i].value) << p->dict.items[i].key;
	}
}

// A text's pairs count as set one after the other: through a fresh set, and through a merge into
// { a=1 n=x } with the number of changes a set() per pair would have made.
struct merge_case {
	const char *name;
	std::string text;
	entries fresh;
	int changes;
	entries merged;
};

// The changes are counted step by step, not as the difference between start and end: "n=null n=x"
// leaves the set as it was and still counts 2. In "z=1 y=2 x=3 y=null x=4 w=\"null\"" three keys
// are added, y is removed, x gets a new value and w is added, which makes 6. For the key cut at
// its NUL, the first pair sets a to the 1 it already has and counts nothing, so only a=2 counts.
const merge_case merge_cases[] = {
	{"the last value of a key wins", "a=2 a=3 a=4", {{"a", "4"}}, 3, {{"a", "4"}, {"n", "x"}}},
	{"the same value again is no change", "a=1 a=1", {{"a", "1"}}, 0, {{"a", "1"}, {"n", "x"}}},
	{"null after a value removes it", "a=1 a=null", {}, 1, {{"n", "x"}}},
	{"a value after null puts it back", "a=null a=5", {{"a", "5"}}, 2, {{"a", "5"}, {"n", "x"}}},
	{"removed twice, changed once", "b=1 b=null b=null", {}, 2, {{"a", "1"}, {"n", "x"}}},
	{"removed and set back as it was", "n=null n=x", {{"n", "x"}}, 2, {{"a", "1"}, {"n", "x"}}},
	{"null for an absent key is no change", "q=null", {}, 0, {{"a", "1"}, {"n", "x"}}},
	{"quoted null is a value", "a=\"null\" a=null a=\"null\"", {{"a", "null"}}, 3, {{"a", "null"}, {"n", "x"}}},
	{"nested values are kept exact, the last wins",
	 "c={ a=1 a=2 } c=[ 1 ] d={ e={ f=null } }",
	 {{"c", "[ 1 ]"}, {"d", "{ e={ f=null } }"}},
	 3,
	 {{"a", "1"}, {"c", "[ 1 ]"}, {"d", "{ e={ f=null } }"}, {"n", "x"}}},
	{"a nested value replaced by a plain one", "c={ x=[ 1 2 ] } c=3", {{"c", "3"}}, 2,
	 {{"a", "1"}, {"c", "3"}, {"n", "x"}}},
	{"keys out of order, with duplicates and nulls", "z=1 y=2 x=3 y=null x=4 w=\"null\"",
	 {{"w", "null"}, {"x", "4"}, {"z", "1"}}, 6, {{"a", "1"}, {"n", "x"}, {"w", "null"}, {"x", "4"}, {"z", "1"}}},
	{"keys that prefix each other", "ab=1 a=2 abc=3 a=null", {{"ab", "1"}, {"abc", "3"}}, 4,
	 {{"ab", "1"}, {"abc", "3"}, {"n", "x"}}},
	{"the empty key", "\"\"=1 \"\"=2", {{"", "2"}}, 2, {{"", "2"}, {"a", "1"}, {"n", "x"}}},
	{"bytes above 0x7f sort after ASCII", "\"\xc3\xa9\"=1 e=2 \"\x7f\"=3",
	 {{"\x7f", "3"}, {"e", "2"}, {"\xc3\xa9", "1"}}, 3,
	 {{"\x7f", "3"}, {"a", "1"}, {"e", "2"}, {"n", "x"}, {"\xc3\xa9", "1"}}},
	// keys and values are C texts: a decoded NUL ends them
	{"a key holding a NUL is cut there", "\"a\\u0000b\"=1 a=2", {{"a", "2"}}, 1, {{"a", "2"}, {"n", "x"}}},
	{"a value holding a NUL is cut there", "v=\"x\\u0000y\" v=x", {{"v", "x"}}, 1,
	 {{"a", "1"}, {"n", "x"}, {"v", "x"}}},
	{"inside braces", "{ a=7 \"a\"=8 }", {{"a", "8"}}, 2, {{"a", "8"}, {"n", "x"}}},
};

TEST_F(properties_test, duplicates_nulls_and_nested_values_table)
{
	for (const merge_case &c : merge_cases) {
		SCOPED_TRACE(c.name);
		struct qv_properties *fresh = qv_properties_new_string(c.text.c_str());
		ASSERT_NE(fresh, nullptr) << strerror(errno);
		EXPECT_EQ(contents(fresh), c.fresh);
		// Compared apart from the contents, because a duplicate item in the view would vanish in
		// the map.
		EXPECT_EQ(fresh->dict.n_items, c.fresh.size());
		expect_sorted_view(fresh);
		qv_properties_free(fresh);

		struct qv_properties *p = qv_properties_new("a", "1", "n", "x", nullptr);
		ASSERT_NE(p, nullptr);
		// The size comes from the std::string, and the same text is used as for the fresh set;
		// only the starting pairs a=1 and n=x differ, which is why changes applies to this call
		// alone.
		EXPECT_EQ(qv_properties_update_string(p, c.text.data(), c.text.size()), c.changes);
		EXPECT_EQ(contents(p), c.merged);
		EXPECT_EQ(p->dict.n_items, c.merged.size());
		expect_sorted_view(p);
		qv_properties_free(p);
	}
}

// The text's pairs played one by one into a map: what the set must hold, and the changes counted.
int model_apply(std::map<std::string, std::string> &m, const std::vector<std::pair<std::string, std::optional<std::string>>> &pairs)
{
	// An empty optional stands for a bare null and removes the key, counting only if it was there;
	// the text "null" in quotes is an ordinary value. Setting a key counts if it is absent or
	// holds something else. Every pair acts on the result of the ones before it, so their order
	// decides both the map and the count.
	int changes = 0;
	for (const auto &[k, v] : pairs) {
		auto it = m.find(k);
		if (!v) {
			if (it != m.end()) {
				m.erase(it);
				changes++;
			}
		} else if (it == m.end() || it->second != *v) {
			m[k] = *v;
			changes++;
		}
	}
	return changes;
}

TEST_F(properties_test, generated_texts_match_pairs_set_one_by_one)
{
	// A fixed seed, and an engine whose sequence the C++ standard defines, so a failing round
	// comes back on the next run. The number of draws per pair depends on the branch taken, so
	// adding or removing one changes every later text.
	std::mt19937 rng(20240611);
	for (int round = 0; round < 200; round++) {
		SCOPED_TRACE(round);
		// Few keys, so that most repeat; values plain, quoted, null, or a container.
		const int n_keys = 1 + static_cast<int>(rng() % 12);
		// From 0 to 59 pairs, so an empty text can occur as well.
		const int n_pairs = static_cast<int>(rng() % 60);
		std::vector<std::pair<std::string, std::optional<std::string>>> pairs;
		std::string text;
		for (int i = 0; i < n_pairs; i++) {
			const std::string key = "k" + std::to_string(rng() % n_keys);
			std::optional<std::string> value;
			std::string shown;
			// value is what the set must hold and shown is how the text spells it. They differ for
			// the quoted form, where the blank in "v 2" needs the quotes. Containers are kept as
			// written, so there both are the same. The null case leaves value empty, which
			// model_apply takes as a removal.
			switch (rng() % 5) {
			case 0: shown = "null"; break;
			case 1: value = shown = std::to_string(rng() % 4); break;
			case 2: value = "v " + std::to_string(rng() % 3); shown = "\"" + *value + "\""; break;
			case 3: value = shown = "{ x=" + std::to_string(rng() % 2) + " }"; break;
			default: value = shown = "[ " + std::to_string(rng() % 2) + " ]"; break;
			}
			// The blank or line feed keeps a bare value from running into the next key.
			text += key + "=" + shown + (rng() % 2 ? " " : "\n");
			pairs.emplace_back(key, value);
		}
		std::map<std::string, std::string> fresh_model;
		model_apply(fresh_model, pairs);
		struct qv_properties *fresh = qv_properties_new_string(text.c_str());
		ASSERT_NE(fresh, nullptr) << text;
		EXPECT_EQ(contents(fresh), fresh_model) << text;
		expect_sorted_view(fresh);
		qv_properties_free(fresh);

		// k0 and k3 start with values the generator can produce, so a pair may repeat the stored
		// value and must then count as no change. zz is a key the generator cannot produce, so it
		// has to survive every merge untouched. The set p below must start with the same three
		// pairs.
		std::map<std::string, std::string> merged_model{{"k0", "1"}, {"k3", "v 2"}, {"zz", "keep"}};
		const int changes = model_apply(merged_model, pairs);
		struct qv_properties *p = qv_properties_new("k0", "1", "k3", "v 2", "zz", "keep", nullptr);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(qv_properties_update_string(p, text.data(), text.size()), changes) << text;
		EXPECT_EQ(contents(p), merged_model) << text;
		expect_sorted_view(p);
		qv_properties_free(p);
	}
}

// A hundred thousand keys in a scrambled order, a tenth of them given a second value later and a
// seventh removed: every value is where it belongs.
TEST_F(properties_test, a_hundred_thousand_keys_keep_their_values)
{
	constexpr uint32_t n = 100000;
	auto key = [](uint32_t i) { return "key." + std::to_string(i); };
	std::vector<std::pair<std::string, std::optional<std::string>>> pairs;
	for (uint32_t j = 0; j < n; j++) {
		// 7919 shares no factor with 100000, whose prime factors are 2 and 5, so no index repeats.
		// The keys come out scattered: j = 1 gives 7919 and j = 13 gives 102947 % 100000 = 2947.
		const uint32_t i = static_cast<uint32_t>((uint64_t{j} * 7919) % n); // a permutation of 0..n-1
		pairs.emplace_back(key(i), "v" + std::to_string(i));
	}
	// The order of the three passes matters: a multiple of 70 gets its first value, then its
	// second, and is removed last, so the removal must win.
	for (uint32_t i = 0; i < n; i += 10)
		pairs.emplace_back(key(i), "second " + std::to_string(i));
	for (uint32_t i = 0; i < n; i += 7)
		pairs.emplace_back(key(i), std::nullopt);
	std::string text;
	text.reserve(n * 24);
	for (const auto &[k, v] : pairs)
		text += k + "=" + (v ? "\"" + *v + "\"" : "null") + " ";

	struct qv_properties *p = qv_properties_new_string(text.c_str());
	ASSERT_NE(p, nullptr) << strerror(errno);
	uint32_t expected = 0;
	for (uint32_t i = 0; i < n; i++) {
		const char *v = qv_properties_get(p, key(i).c_str());
		// Tested before the multiples of 10, since the removals come last in the text: key.70 must
		// be absent, while key.10 holds "second 10" and key.11 holds "v11".
		if (i % 7 == 0) {
			EXPECT_EQ(v, nullptr) << i;
			continue;
		}
		expected++;
		ASSERT_NE(v, nullptr) << i;
		EXPECT_EQ(v, i % 10 == 0 ? "second " + std::to_string(i) : "v" + std::to_string(i)) << i;
	}
	// 14286 of the indexes below 100000 are multiples of 7, counting 0, so 85714 keys remain.
	EXPECT_EQ(p->dict.n_items, expected);
	expect_sorted_view(p);

	// The same text merged into the set again: each repeated key goes back and forth as the text
	// says, and ends as it was.
	std::map<std::string, std::string> model = contents(p);
	const int changes = model_apply(model, pairs);
	// Of the 10000 multiples of 10, 1429 are also multiples of 7. The other 8571 are in the set
	// with their second value, so they change to the first value and back again. The 1429 are put
	// back by the first pass and then changed once more before they are removed.
	EXPECT_EQ(changes, 47143); // 14286 put back, 2 x 8571 + 1429 values swapped, 14286 removed again
	EXPECT_EQ(qv_properties_update_string(p, text.data(), text.size()), changes);
	EXPECT_EQ(contents(p), model);
	EXPECT_EQ(p->dict.n_items, expected);
	// A null for every key empties it.
	std::string nulls;
	for (uint32_t i = 0; i < n; i++)
		nulls += key(i) + "=null ";
	// Only keys still present count as changes, so the result is 85714 although the text names
	// 100000 keys.
	EXPECT_EQ(qv_properties_update_string(p, nulls.data(), nulls.size()), static_cast<int>(expected));
	EXPECT_EQ(p->dict.n_items, 0u);
	// An emptied set gives up its item array as well: the view must hold a null pointer, not a
	// stale one with a count of 0.
	EXPECT_EQ(p->dict.items, nullptr);
	qv_properties_free(p);
}

TEST_F(properties_test, null_text_is_an_empty_set)
{
	// A null text is not a refusal: it gives a real set that counts as live and has to be freed
	// like the others.
	struct qv_properties *p = qv_properties_new_string(nullptr);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(p->dict.n_items, 0u);
	EXPECT_EQ(qv::host::live_objects().properties, 1u);
	qv_properties_free(p);
}

} // namespace
