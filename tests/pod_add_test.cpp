// The format-string language: every value letter against the writer it stands for, choices and
// their counts, the three argument protocols (object, sequence, other) and how each list ends.
#include <oru/pod/builder.h>

#include "host/pod_reader.h"
#include "pod_bytes.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using pod_bytes::bytes;
using writer = std::function<void(oru_pod_builder *)>;

// A non-zero fill tells untouched bytes apart from the zeros the builder writes as padding or NUL,
// so a reserved but unwritten gap shows up in a comparison.
constexpr uint8_t fill = 0xEE;

using pod_bytes::words;

// What w writes into a buffer of fill bytes, with no frame open or inside one opened by open.
bytes build(const writer &w)
{
	// Each call gets its own buffer, filled the same way, so two results can be compared byte for
	// byte even where a writer reserved space without storing anything.
	alignas(8) uint8_t buf[512];
	std::memset(buf, fill, sizeof(buf));
	oru_pod_builder b;
	oru_pod_builder_init(&b, buf, sizeof(buf));
	w(&b);
	// A format that opens a choice must also have popped it by now. Without the pop, the
	// container's size field and closing padding would be missing from the bytes returned.
	EXPECT_EQ(b.state.frame, nullptr) << "the call left a frame open";
	// The offset keeps counting when a write does not fit, so it can exceed the capacity. The clip
	// keeps the copy from reading past buf.
	return bytes(buf, buf + std::min<size_t>(b.state.offset, sizeof(buf)));
}

const char text[] = "hello";
const uint8_t blob[] = {9, 8, 7, 6, 5};
const oru_rectangle rect = {.width = 320, .height = 240};
const oru_fraction frac = {.num = 25, .denom = 2};
const uint32_t ids[] = {7, 8, 9};
// The header and its 8-byte body lie next to each other. The letters P, O, T and V receive only
// the address of the header, and the copy takes the body from the memory right behind it.
const oru_pod_long long_value = {.pod = {.size = 8, .type = ORU_TYPE_Long}, .value = -77};

// One row of the comparison: both writers run in separate fresh buffers and must leave identical
// bytes. The name becomes part of the test's name, so it has to be unique and made of letters,
// digits and underscores.
struct letter_case {
	const char *name;
	writer with_add;	// a list with no frame open
	writer with_core;	// the same through the core writers
};

const letter_case letter_cases[] = {
	{"b_nonzero_is_1", [](oru_pod_builder *b) { oru_pod_builder_add(b, "b", 2, nullptr); },
	 [](oru_pod_builder *b) { oru_pod_builder_bool(b, true); }},
	{"b_zero", [](oru_pod_builder *b) { oru_pod_builder_add(b, "b", 0, nullptr); },
	 [](oru_pod_builder *b) { oru_pod_builder_bool(b, false); }},
	{"I", [](oru_pod_builder *b) { oru_pod_builder_add(b, "I", uint32_t{0xFFFFFFF0}, nullptr); },
	 [](oru_pod_builder *b) { oru_pod_builder_id(b, 0xFFFFFFF0); }},
	{"i", [](oru_pod_builder *b) { oru_pod_builder_add(b, "i", -48000, nullptr); },
	 [](oru_pod_builder *b) { oru_pod_builder_int(b, -48000); }},
	{"l", [](oru_pod_builder *b) { oru_pod_builder_add(b, "l", int64_t{-1} << 40, nullptr); },
	 [](oru_pod_builder *b) { oru_pod_builder_long(b, int64_t{-1} << 40); }},
	{"f_rounds_to_single", [](oru_pod_builder *b) { oru_pod_builder_add(b, "f", 0.1, nullptr); },
	 [](oru_pod_builder *b) { oru_pod_builder_float(b, 0.1f); }},
	{"d", [](oru_pod_builder *b) { oru_pod_builder_add(b, "d", 0.1, nullptr); },
	 [](oru_pod_builder *b) { oru_pod_builder_double(b, 0.1); }},
	{"s", [](oru_pod_builder *b) { oru_pod_builder_add(b, "s", text, nullptr); },
	 [](oru_pod_builder *b) { oru_pod_builder_string_len(b, text, 5); }},
	{"s_null_is_none", [](oru_pod_builder *b) { oru_pod_builder_add(b, "s", static_cast<const char *>(nullptr), nullptr); },
	 [](oru_pod_builder *b) { oru_pod_builder_none(b); }},
	{"S_takes_the_length", [](oru_pod_builder *b) { oru_pod_builder_add(b, "S", text, 3, nullptr); },
	 [](oru_pod_builder *b) { oru_pod_builder_string_len(b, text, 3); }},
	{"y", [](oru_pod_builder *b) { oru_pod_builder_add(b, "y", blob, 5, nullptr); },
	 [](oru_pod_builder *b) { oru_pod_builder_bytes(b, blob, 5); }},
	{"R", [](oru_pod_builder *b) { oru_pod_builder_add(b, "R", &rect, nullptr); },
	 [](oru_pod_builder *b) { oru_pod_builder_rectangle(b, 320, 240); }},
	{"F", [](oru_pod_builder *b) { oru_pod_builder_add(b, "F", &frac, nullptr); },
	 [](oru_pod_builder *b) { oru_pod_builder_fraction(b, 25, 2); }},
	{"R_null_is_none", [](oru_pod_builder *b) { oru_pod_builder_add(b, "R", static_cast<const oru_rectangle *>(nullptr), nullptr); },
	 [](oru_pod_builder *b) { oru_pod_builder_none(b); }},
	{"F_null_is_none", [](oru_pod_builder *b) { oru_pod_builder_add(b, "F", static_cast<const oru_fraction *>(nullptr), nullptr); },
	 [](oru_pod_builder *b) { oru_pod_builder_none(b); }},
	{"a", [](oru_pod_builder *b) { oru_pod_builder_add(b, "a", 4, static_cast<int>(ORU_TYPE_Id), 3, ids, nullptr); },
	 [](oru_pod_builder *b) { oru_pod_builder_array(b, 4, ORU_TYPE_Id, 3, ids); }},
	{"p", [](oru_pod_builder *b) { oru_pod_builder_add(b, "p", uint32_t{ORU_TYPE_POINTER_Dict}, &rect, nullptr); },
	 [](oru_pod_builder *b) { oru_pod_builder_pointer(b, ORU_TYPE_POINTER_Dict, &rect); }},
	{"h_widens_with_sign", [](oru_pod_builder *b) { oru_pod_builder_add(b, "h", -1, nullptr); },
	 [](oru_pod_builder *b) { oru_pod_builder_fd(b, -1); }},
	{"P", [](oru_pod_builder *b) { oru_pod_builder_add(b, "P", &long_value.pod, nullptr); },
	 [](oru_pod_builder *b) { oru_pod_builder_long(b, -77); }},
	{"O", [](oru_pod_builder *b) { oru_pod_builder_add(b, "O", &long_value.pod, nullptr); },
	 [](oru_pod_builder *b) { oru_pod_builder_long(b, -77); }},
	{"T", [](oru_pod_builder *b) { oru_pod_builder_add(b, "T", &long_value.pod, nullptr); },
	 [](oru_pod_builder *b) { oru_pod_builder_long(b, -77); }},
	{"V", [](oru_pod_builder *b) { oru_pod_builder_add(b, "V", &long_value.pod, nullptr); },
	 [](oru_pod_builder *b) { oru_pod_builder_long(b, -77); }},
	{"P_null_is_none", [](oru_pod_builder *b) { oru_pod_builder_add(b, "P", static_cast<const oru_pod *>(nullptr), nullptr); },
	 [](oru_pod_builder *b) { oru_pod_builder_none(b); }},
	// Only the first letter counts, and a letter without arguments takes none: the next argument
	// is read as the next format.
	{"ii_writes_one_int", [](oru_pod_builder *b) { oru_pod_builder_add(b, "ii", 5, "i", 6, nullptr); },
	 [](oru_pod_builder *b) { oru_pod_builder_int(b, 5), oru_pod_builder_int(b, 6); }},
	{"empty_format_takes_nothing", [](oru_pod_builder *b) { oru_pod_builder_add(b, "", "i", 6, nullptr); },
	 [](oru_pod_builder *b) { oru_pod_builder_int(b, 6); }},
	{"unknown_letter_takes_nothing", [](oru_pod_builder *b) { oru_pod_builder_add(b, "x", "Z", "d", 1.0, nullptr); },
	 [](oru_pod_builder *b) { oru_pod_builder_double(b, 1.0); }},
	{"null_format_first_writes_nothing", [](oru_pod_builder *b) { oru_pod_builder_add(b, nullptr, "i", 1); },
	 [](oru_pod_builder *) {}},
	{"several_values", [](oru_pod_builder *b) { oru_pod_builder_add(b, "i", 1, "s", "ab", "d", 2.0, "b", 1, nullptr); },
	 [](oru_pod_builder *b) {
		 // Four format and value pairs in one call must equal four separate calls. Each value is
		 // padded to 16 bytes here, 64 in all; "ab" takes 8 for the header, 3 with its NUL and 5
		 // of padding.
		 oru_pod_builder_int(b, 1);
		 oru_pod_builder_string_len(b, "ab", 2);
		 oru_pod_builder_double(b, 2.0);
		 oru_pod_builder_bool(b, true);
	 }},
};

class pod_add_letter : public ::testing::TestWithParam<letter_case> {};

TEST_P(pod_add_letter, writes_what_the_core_writer_writes)
{
	const letter_case &c = GetParam();
	// Equality alone would also hold if both paths wrote the same malformed bytes, so the result
	// is walked by the independent reader afterwards.
	const bytes got = build(c.with_add);
	EXPECT_EQ(got, build(c.with_core));
	// each case but the empty one writes well-formed values back to back
	for (size_t at = 0; at < got.size();) {
		std::string error;
		const size_t n = qv::validate(got.data() + at, got.size() - at, &error);
		// The assertion must stop the test on 0, the reader's failure result, because at would
		// otherwise never advance and the loop would not end.
		ASSERT_NE(n, 0u) << error;
		// The step has to include the padding, since the next value starts on a multiple of 8: two
		// Ints begin at 0 and 16.
		at += n;
	}
}

// The suffix comes from the row's name instead of its index, so a failure names the letter and
// moving rows does not rename tests.
INSTANTIATE_TEST_SUITE_P(letters, pod_add_letter, ::testing::ValuesIn(letter_cases),
			 [](const auto &p) { return std::string(p.param.name); });

// The values the letters promise, spelled out where the core writer could share a fault.
TEST(pod_add, letter_values)
{
	// The expected words split 64-bit values into two 32-bit halves, low half first, which matches
	// memory only on a little-endian host.
	if constexpr (std::endian::native != std::endian::little) {
		GTEST_SKIP() << "words spelled out in little-endian order";
	}
	const float tenth = 0.1f;
	uint32_t tenth_bits;
	std::memcpy(&tenth_bits, &tenth, 4);
	// Size, type, body and a padding word. The argument 2 must be stored as 1, not copied through.
	EXPECT_EQ(build([](oru_pod_builder *b) { oru_pod_builder_add(b, "b", 2, nullptr); }),
		  words({4, ORU_TYPE_Bool, 1, 0}));
	// The int -1 must fill both halves of the 8-byte body; widening without the sign would leave
	// the second word 0.
	EXPECT_EQ(build([](oru_pod_builder *b) { oru_pod_builder_add(b, "h", -1, nullptr); }),
		  words({8, ORU_TYPE_Fd, 0xFFFFFFFF, 0xFFFFFFFF}));
	EXPECT_EQ(build([](oru_pod_builder *b) { oru_pod_builder_add(b, "f", 0.1, nullptr); }),
		  words({4, ORU_TYPE_Float, tenth_bits, 0}));
	// Pins the bit pattern itself, so the comparison above does not rest solely on how the host
	// turned 0.1f into bits. The last digit is D because the repeating C pattern is rounded up.
	EXPECT_EQ(tenth_bits, 0x3DCCCCCDu);
	EXPECT_EQ(build([](oru_pod_builder *b) { oru_pod_builder_add(b, "s", static_cast<const char *>(nullptr), nullptr); }),
		  words({0, ORU_TYPE_None}));
	// 2.5 is 0x4004000000000000 as a double, so the low word is 0 and the high word follows it.
	EXPECT_EQ(build([](oru_pod_builder *b) { oru_pod_builder_add(b, "d", 2.5, nullptr); }),
		  words({8, ORU_TYPE_Double, 0, 0x40040000}));
}

// "S" does not test its pointer: a null text reserves the text bytes (left as they were) but the
// header and the NUL are written.
TEST(pod_add, S_with_null_text_reserves_the_text)
{
	const bytes got = build([](oru_pod_builder *b) {
		oru_pod_builder_add(b, "S", static_cast<const char *>(nullptr), 3, nullptr);
	});
	// The size 4 is the 3 text bytes plus the NUL.
	bytes expected = words({4, ORU_TYPE_String});
	// Three untouched bytes where the text would be, the NUL, then four zero bytes that pad the 12
	// bytes of header and body to 16.
	expected.insert(expected.end(), {fill, fill, fill, 0, 0, 0, 0, 0});
	EXPECT_EQ(got, expected);
}

// --- choices ---------------------------------------------------------------------------

TEST(pod_add_choice, range_of_three_ints)
{
	// The size 28 is two words of choice fields, two of the child header and three 4-byte values.
	// With the outer header that makes 36 bytes, and the last 0 pads them to 40.
	const bytes got = build([](oru_pod_builder *b) { oru_pod_builder_add(b, "?ri", 3, 5, 1, 9, nullptr); });
	EXPECT_EQ(got, words({28, ORU_TYPE_Choice, ORU_CHOICE_Range, 0, 4, ORU_TYPE_Int, 5, 1, 9, 0}));
}

// Counts of 0 or below write no alternative and read no value: the next argument is a format.
TEST(pod_add_choice, counts)
{
	// With no value written, the pop supplies a None child header, so the body is 8 bytes of
	// choice fields plus 8 of that header. In the two rows using it the nullptr after the count
	// must be taken as a format and end the list; read as a value, it would leave the 5 to be
	// taken for a format.
	const bytes empty_enum = words({16, ORU_TYPE_Choice, ORU_CHOICE_Enum, 0, 0, ORU_TYPE_None});
	const struct {
		const char *name;
		writer w;
		bytes expected;
	} cases[] = {
		{"zero", [](oru_pod_builder *b) { oru_pod_builder_add(b, "?ei", 0, nullptr, 5); }, empty_enum},
		{"negative", [](oru_pod_builder *b) { oru_pod_builder_add(b, "?ei", -3, nullptr, 5); }, empty_enum},
		{"three", [](oru_pod_builder *b) { oru_pod_builder_add(b, "?ei", 3, 1, 2, 3, nullptr); },
		 words({28, ORU_TYPE_Choice, ORU_CHOICE_Enum, 0, 4, ORU_TYPE_Int, 1, 2, 3, 0})},
		{"one_long", [](oru_pod_builder *b) { oru_pod_builder_add(b, "?nl", 1, int64_t{6}, nullptr); },
		 words({24, ORU_TYPE_Choice, ORU_CHOICE_None, 0, 8, ORU_TYPE_Long, 6, 0})},
		// a bare "?" is a None choice with NUL for its value letter: it takes the count only
		{"bare_question_mark", [](oru_pod_builder *b) { oru_pod_builder_add(b, "?", 4, nullptr); },
		 words({16, ORU_TYPE_Choice, ORU_CHOICE_None, 0, 0, ORU_TYPE_None})},
		// "?r" has NUL as its value letter
		{"no_value_letter", [](oru_pod_builder *b) { oru_pod_builder_add(b, "?r", 2, nullptr); },
		 words({16, ORU_TYPE_Choice, ORU_CHOICE_Range, 0, 0, ORU_TYPE_None})},
		// whole values inside a choice keep the first-child flag, so the pop adds a None header
		{"strings_are_written_whole", [](oru_pod_builder *b) { oru_pod_builder_add(b, "?es", 1, "ab", nullptr); },
		 [] {
			 // The size 32 is 8 bytes of choice fields, 16 for the string with its header and
			 // padding, and 8 for the None header added by the pop.
			 bytes e = words({32, ORU_TYPE_Choice, ORU_CHOICE_Enum, 0, 3, ORU_TYPE_String});
			 e.insert(e.end(), {'a', 'b', 0, 0, 0, 0, 0, 0});
			 const bytes none = words({0, ORU_TYPE_None});
			 e.insert(e.end(), none.begin(), none.end());
			 return e;
		 }()},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(build(c.w), c.expected);
	}
}

// The character after "?" selects the type; unknown ones and the upper-case R fall back to None.
// Each row writes one alternative, even for Range and Step, since the builder does not tie the
// count to the type. The expected bytes therefore differ in the type word alone.
TEST(pod_add_choice, letters_select_choice_types)
{
	const struct {
		const char *format;
		uint32_t type;
	} cases[] = {{"?ri", ORU_CHOICE_Range}, {"?si", ORU_CHOICE_Step}, {"?ei", ORU_CHOICE_Enum},
		     {"?fi", ORU_CHOICE_Flags}, {"?ni", ORU_CHOICE_None}, {"?xi", ORU_CHOICE_None},
		     {"?Ri", ORU_CHOICE_None}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.format);
		const bytes got = build([&](oru_pod_builder *b) { oru_pod_builder_add(b, c.format, 1, 42, nullptr); });
		EXPECT_EQ(got, words({20, ORU_TYPE_Choice, c.type, 0, 4, ORU_TYPE_Int, 42, 0}));
	}
}

TEST(pod_add_choice, choice_from_id_over_every_character)
{
	// The cast turns -128 to 127 into each of the 256 char values once, whether char is signed or
	// unsigned on the host.
	for (int c = -128; c < 128; c++) {
		uint32_t expected = ORU_CHOICE_None;
		switch (c) {
		case 'r': expected = ORU_CHOICE_Range; break;
		case 's': expected = ORU_CHOICE_Step; break;
		case 'e': expected = ORU_CHOICE_Enum; break;
		case 'f': expected = ORU_CHOICE_Flags; break;
		default: break;
		}
		EXPECT_EQ(static_cast<uint32_t>(oru_choice_from_id(static_cast<char>(c))), expected) << c;
	}
}

// --- the argument protocols ----------------------------------------------------------------

struct object_fixture : ::testing::Test {
	// Opens an object before each test, so the calls run under the key protocol. The push writes
	// 16 bytes, the 8-byte header and 8 bytes of object body, which is why the offsets below start
	// at 16 and the frame's size at 8.
	void SetUp() override
	{
		std::memset(buf, fill, sizeof(buf));
		oru_pod_builder_init(&b, buf, sizeof(buf));
		oru_pod_builder_push_object(&b, &f, ORU_TYPE_OBJECT_Format, 3);
	}
	// Closes the object and prints it. The object starts at the beginning of buf, so the offset
	// after the pop is also its full length. Call it once per test, as it pops the frame that
	// SetUp pushed.
	std::string pop_text()
	{
		oru_pod *p = oru_pod_builder_pop(&b, &f);
		return p != nullptr ? qv::to_text(p, b.state.offset) : "null";
	}
	alignas(8) uint8_t buf[512];
	oru_pod_builder b;
	// Held as a member because the builder keeps a pointer to the frame from the push until the
	// pop.
	oru_pod_frame f;
};

TEST_F(object_fixture, one_key_adds_a_24_byte_property)
{
	EXPECT_EQ(oru_pod_builder_add(&b, 1u, "I", 1u, 0u), 0);
	// The property takes 8 bytes for its key header, 8 for the Id's header, 4 for the body and 4
	// of padding. The frame's size leaves out the object's own 8-byte header, while the offset
	// includes it.
	EXPECT_EQ(f.pod.size, 8u + 24);
	EXPECT_EQ(b.state.offset, 16u + 24);
	EXPECT_EQ(pop_text(), "Object(Format 0x40003, id 3) { 1: Id 1 }");
}

TEST_F(object_fixture, key_0_ends_the_list_and_later_arguments_are_not_read)
{
	// were the list read past the 0, a second property would appear
	oru_pod_builder_add(&b, 1u, "i", 5, 0u, 2u, "i", 6, 0u);
	EXPECT_EQ(pop_text(), "Object(Format 0x40003, id 3) { 1: Int 5 }");
}

TEST_F(object_fixture, key_0_first_writes_nothing)
{
	oru_pod_builder_add(&b, 0u, "i", 5, 0u);
	// The 16 bytes are what the push wrote; the key is tested before any property header goes out.
	EXPECT_EQ(b.state.offset, 16u);
}

TEST_F(object_fixture, null_format_after_a_key_leaves_its_property_header)
{
	// Key 7 is written before its format is read, so the null format ends the list too late to
	// hold back those 8 bytes. The "i" and 6 behind it stay unread.
	oru_pod_builder_add(&b, 1u, "i", 5, 7u, static_cast<const char *>(nullptr), "i", 6, 0u);
	EXPECT_EQ(b.state.offset, 16u + 24 + 8);
	uint32_t hdr[2];
	// The first property ends at 16 + 24 = 40, where the header of key 7 starts.
	std::memcpy(hdr, buf + 40, sizeof(hdr));
	EXPECT_EQ(hdr[0], 7u);
	EXPECT_EQ(hdr[1], 0u);
}

TEST_F(object_fixture, empty_format_still_writes_its_property_header)
{
	// The empty format takes no argument, so 5u is read as the next key. Key 4 is left with a
	// header and no value, which is why the test looks at single words and does not print the
	// object.
	oru_pod_builder_add(&b, 4u, "", 5u, "i", 9, 0u);
	EXPECT_EQ(b.state.offset, 16u + 8 + 24);
	uint32_t w[4];
	std::memcpy(w, buf + 16, sizeof(w));
	EXPECT_EQ(w[0], 4u);	// the empty format's header
	EXPECT_EQ(w[2], 5u);	// the next key, read right after it
}

TEST_F(object_fixture, choices_inside_an_object_do_not_change_the_protocol)
{
	// The choice opens a frame of its own while its three values are written. Once it is closed,
	// the next argument must be read as a key again: 2u is a key here, not a format.
	oru_pod_builder_add(&b, 1u, "?ri", 3, 48000, 8000, 96000, 2u, "i", 2, 0u);
	EXPECT_EQ(pop_text(), "Object(Format 0x40003, id 3) { 1: Choice<Range, Int>[48000, 8000, 96000], 2: Int 2 }");
}

TEST_F(object_fixture, every_letter_as_a_property_value_is_well_formed)
{
	// The letters take different numbers of arguments: "a" takes four, "S", "y" and "p" two. One
	// read too many or too few would shift all later keys and garble the text below. The nullptr
	// after "p" is the pointer's value and does not end the list.
	oru_pod_builder_add(&b, 1u, "b", 1, 2u, "I", 2u, 3u, "i", 3, 4u, "l", int64_t{4}, 5u, "f", 0.5, 6u, "d", 0.25,
			    7u, "s", "x", 8u, "S", "yz", 2, 9u, "y", blob, 2, 10u, "R", &rect, 11u, "F", &frac, 12u,
			    "a", 4, static_cast<int>(ORU_TYPE_Id), 3, ids, 13u, "p", uint32_t{ORU_TYPE_POINTER_Buffer},
			    nullptr, 14u, "h", 5, 15u, "P", &long_value.pod, 0u);
	EXPECT_EQ(pop_text(),
		  "Object(Format 0x40003, id 3) { 1: Bool true, 2: Id 2, 3: Int 3, 4: Long 4, 5: Float 0.5, "
		  "6: Double 0.25, 7: String \"x\", 8: String \"yz\", 9: Bytes[2] 09 08, 10: Rectangle 320x240, "
		  "11: Fraction 25/2, 12: Array<Id>[7, 8, 9], 13: Pointer(Buffer, 0x0), 14: Fd 5, 15: Long -77 }");
}

// A sequence frame: each group is a control offset and type, then a format; a type 0 ends the
// list after its offset was taken.
TEST(pod_add, sequence_protocol)
{
	alignas(8) uint8_t buf[128];
	std::memset(buf, fill, sizeof(buf));
	oru_pod_builder b;
	oru_pod_builder_init(&b, buf, sizeof(buf));
	oru_pod_frame f;
	// The push takes the container's type and starting size from this header. The header is stored
	// with raw before the frame opens, so its 8 bytes are not counted in the frame's size; the pop
	// fills in the final size.
	const oru_pod hdr = {.size = 0, .type = ORU_TYPE_Sequence};
	oru_pod_builder_raw(&b, &hdr, sizeof(hdr));
	oru_pod_builder_push(&b, &f, &hdr, 0);
	// Two groups of 8 control bytes and a 16-byte value give the size 48. In the third group 99 is
	// taken as an offset and the type 0 ends the list before anything is stored, so neither 99 nor
	// the arguments after it leave a trace.
	oru_pod_builder_add(&b, 16u, 1u, "i", 5, 32u, 2u, "l", int64_t{6}, 99u, 0u, 3u, 3u, "i", 7);
	ASSERT_NE(oru_pod_builder_pop(&b, &f), nullptr);
	bytes expected = words({48, ORU_TYPE_Sequence, 16, 1, 4, ORU_TYPE_Int, 5, 0, 32, 2, 8, ORU_TYPE_Long, 6, 0});
	EXPECT_EQ(bytes(buf, buf + b.state.offset), expected);

	// a null format after a control header also ends the list
	oru_pod_builder_init(&b, buf, sizeof(buf));
	oru_pod_builder_raw(&b, &hdr, sizeof(hdr));
	oru_pod_builder_push(&b, &f, &hdr, 0);
	oru_pod_builder_add(&b, 8u, 1u, static_cast<const char *>(nullptr), 3u, 3u, "i", 7);
	// The control header was already written when the null format was read, so its 8 bytes remain
	// and no value follows.
	EXPECT_EQ(f.pod.size, 8u);
}

// Values in a choice frame opened outside the call are read without keys.
TEST(pod_add, inside_a_choice_frame_no_keys_are_read)
{
	alignas(8) uint8_t buf[128];
	oru_pod_builder b;
	oru_pod_builder_init(&b, buf, sizeof(buf));
	oru_pod_frame f;
	oru_pod_builder_push_choice(&b, &f, ORU_CHOICE_Step, 0);
	// The open choice makes the first "i" write the Int child header and its body, and the next
	// two just 4 bytes each. The list ends at a null format, as it does with no frame open.
	oru_pod_builder_add(&b, "i", 1, "i", 2, "i", 3, nullptr);
	oru_pod *p = oru_pod_builder_pop(&b, &f);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(qv::to_text(p, b.state.offset), "Choice<Step, Int>[1, 2, 3]");
}

// Running out of room halfway: still 0, every argument still read (the list's end is found and
// the offset is the full size).
TEST(pod_add, buffer_running_out_halfway_still_reads_the_whole_list)
{
	// The builder is told of 32 of the 40 bytes in small; the last 8 are guard bytes that reveal a
	// write past the capacity. The object's 16 bytes fit, but the first property would end at 40.
	alignas(8) uint8_t big[512], small[40];
	std::memset(small, fill, sizeof(small));
	oru_pod_builder full, part;
	oru_pod_builder_init(&full, big, sizeof(big));
	oru_pod_builder_init(&part, small, 32);
	oru_pod_frame ff, pf;
	oru_pod_builder_push_object(&full, &ff, ORU_TYPE_OBJECT_Props, 0);
	oru_pod_builder_push_object(&part, &pf, ORU_TYPE_OBJECT_Props, 0);
	for (oru_pod_builder *b : {&full, &part}) {
		// The return value is 0 for both builders, so it does not report the lack of room. A
		// caller learns of it from the null pop or from an offset beyond the capacity.
		EXPECT_EQ(oru_pod_builder_add(b, 1u, "i", 1, 2u, "s", "a longer text", 3u, "?ri", 3, 1, 2, 3, 4u, "a", 4,
					      static_cast<int>(ORU_TYPE_Id), 3, ids, 5u, "l", int64_t{5}, 0u),
			  0);
	}
	EXPECT_NE(oru_pod_builder_pop(&full, &ff), nullptr);
	EXPECT_EQ(oru_pod_builder_pop(&part, &pf), nullptr);
	// Both reach 184: 16 for the object, then properties of 24, 32, 48, 40 and 24 bytes. The short
	// run thus yields the size a large enough buffer needs, which holds only if each argument was
	// consumed with the right width.
	EXPECT_EQ(part.state.offset, full.state.offset);
	EXPECT_EQ(ff.pod.size, pf.pod.size);
	for (int i = 32; i < 40; i++)
		EXPECT_EQ(small[i], fill) << i;
}

} // namespace
