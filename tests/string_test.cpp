/*
 * Tests two string helpers: oru_streq, an equality check that accepts null pointers, and
 * oru_atou32, which returns whether a text converts and writes the number through a pointer. The
 * base 0 conversions are rows of one table, and the parameterized suite runs each row as its own
 * test. Explicit bases and a null target have separate tests after it.
 */
#include <oru/utils/string.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace {

TEST(string_test, streq_null_and_bytes)
{
	struct {
		const char *a, *b;
		bool eq;
	} cases[] = {
		{nullptr, nullptr, true},
		{nullptr, "", false},
		{"", nullptr, false},
		{"", "", true},
		{"abc", "abc", true},
		{"abc", "abd", false},
		{"abc", "ab", false},	/* prefix is not equality */
		{"ab", "abc", false},
		{"ABC", "abc", false},	/* case-sensitive */
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(::testing::Message() << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)"));
		EXPECT_EQ(oru_streq(c.a, c.b), c.eq);
		// The swapped call checks that the order of the arguments does not matter.
		EXPECT_EQ(oru_streq(c.b, c.a), c.eq);
	}
}

struct atou32_case {
	const char *text;
	bool ok;
	uint32_t value;	/* expected when ok */
	const char *why;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// atou32_case. Null text is replaced because streaming a null const char* to a std::ostream is
// undefined.
void PrintTo(const atou32_case &c, std::ostream *os)
{
	*os << '"' << (c.text ? c.text : "(null)") << "\": " << c.why;
}

class atou32_test : public ::testing::TestWithParam<atou32_case> {};

TEST_P(atou32_test, base0)
{
	const atou32_case &c = GetParam();
	SCOPED_TRACE(::testing::Message() << '"' << (c.text ? c.text : "(null)") << "\": " << c.why);
	// No row expects this value, so a success that writes nothing is caught; starting from 0 would
	// hide that for "0".
	const uint32_t sentinel = 0xA5A5A5A5u;
	uint32_t v = sentinel;
	EXPECT_EQ(oru_atou32(c.text, &v, 0), c.ok);
	/* a failed conversion leaves the target alone */
	EXPECT_EQ(v, c.ok ? c.value : sentinel);
}

// The negative rows matter because strtoull negates in 64 bits: "-18446744073709551615" becomes 1
// without ERANGE, so a range check on the result alone would accept it. "-0" must still convert.
const atou32_case atou32_cases[] = {
	{"0", true, 0, "zero"},
	{"48000", true, 48000, "decimal"},
	{"0xBB80", true, 48000, "hex, upper-case digits"},
	{"0XbB80", true, 48000, "hex, upper-case prefix"},
	{"044", true, 36, "leading 0 is octal"},
	{"08", false, 0, "8 is no octal digit"},
	{"4294967295", true, 0xFFFFFFFFu, "largest 32-bit value"},
	{"0xFFFFFFFF", true, 0xFFFFFFFFu, "largest 32-bit value in hex"},
	{"4294967296", false, 0, "one above 32 bits"},
	{"0x100000000", false, 0, "one above 32 bits in hex"},
	{"18446744073709551615", false, 0, "largest 64-bit value"},
	{"18446744073709551616", false, 0, "overflows strtoull: ERANGE"},
	{" 7", true, 7, "leading blank is skipped"},
	{"\t\n 7", true, 7, "leading white space is skipped"},
	{"+7", true, 7, "plus sign"},
	{" +0x10", true, 16, "white space, plus and hex"},
	{"-0", true, 0, "negative zero is zero"},
	{" -0x0", true, 0, "negative zero in hex"},
	{"-1", false, 0, "negative wraps to 0xFFFF..."},
	{" -1", false, 0, "negative after white space"},
	{"-4294967295", false, 0, "wraps to 1"},
	{"-18446744073709551615", false, 0, "wraps to 1 without ERANGE"},
	{"-18446744073709551614", false, 0, "wraps to 2"},
	{"-0x1", false, 0, "negative hex"},
	{"+-1", false, 0, "two signs"},
	{"-+1", false, 0, "two signs"},
	{"+", false, 0, "sign alone"},
	{"-", false, 0, "sign alone"},
	{"7 ", false, 0, "trailing blank"},
	{"7\n", false, 0, "trailing newline"},
	{"7x", false, 0, "trailing letter"},
	{"0x", false, 0, "prefix without digits"},
	{"abc", false, 0, "no digits"},
	{" ", false, 0, "blank only"},
	{"", false, 0, "empty"},
	{nullptr, false, 0, "null"},
};

INSTANTIATE_TEST_SUITE_P(string, atou32_test, ::testing::ValuesIn(atou32_cases),
			 [](const ::testing::TestParamInfo<atou32_case> &p) {
				 // Test names allow no blanks or signs, so the row index serves: "08" is case5.
				 // Inserting a row renumbers those after it.
				 return "case" + std::to_string(p.index);
			 });

TEST(string_test, atou32_explicit_bases)
{
	uint32_t v = 0;
	EXPECT_TRUE(oru_atou32("ff", &v, 16));
	EXPECT_EQ(v, 255u);
	// Base 0 would read this as octal, giving 8.
	EXPECT_TRUE(oru_atou32("010", &v, 10));
	EXPECT_EQ(v, 10u);
	EXPECT_FALSE(oru_atou32("ff", &v, 10));
	// Still 10 from the conversion before, so these steps depend on their order.
	EXPECT_EQ(v, 10u);
}

TEST(string_test, atou32_null_target_fails)
{
	// The text is valid, leaving the null target as the only cause of failure.
	EXPECT_FALSE(oru_atou32("1", nullptr, 0));
}

} // namespace
