// The POD layout byte for byte: every value the builder writes, standing alone and packed inside
// arrays and choices, the containers, and the record shapes the builder copies from.
#include <oru/pod/builder.h>
#include <oru/pod/command.h>
#include <oru/pod/iter.h>
#include <oru/pod/pod.h>

#include "host/pod_reader.h"
#include "pod_bytes.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using pod_bytes::bytes;

using pod_bytes::words;

// Joins word lists and plain byte lists into one expected value, in the order given, and adds no
// padding itself. The row string_abc is 8 header bytes from words plus 8 spelled-out bytes, 16 in
// total, so a row has to list its zero padding too.
bytes cat(std::initializer_list<bytes> parts)
{
	bytes out;
	for (const bytes &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// With hi this splits a 64-bit value into the two words that a little-endian machine stores, low
// one first. The double 2.5 is 0x4004000000000000, so lo gives 0 and hi gives 0x40040000.
uint32_t lo(uint64_t v)
{
	return static_cast<uint32_t>(v);
}

uint32_t hi(uint64_t v)
{
	return static_cast<uint32_t>(v >> 32);
}

constexpr uint8_t fill = 0xEE;	// what the buffer holds before a build: padding must overwrite it

// One row of the byte table. write gets a builder at offset 0 and must pop the frames it pushed
// before it returns, as they are its locals. expected is compared with the whole output, header
// and padding included. name ends up in the test name, where GoogleTest takes letters, digits and
// underscores and wants no duplicates.
struct layout_case {
	const char *name;
	std::function<void(oru_pod_builder *)> write;
	bytes expected;
};

// Builds with w into a buffer of 0xEE bytes and returns what it wrote (state.offset bytes),
// checking that nothing behind it was touched.
bytes build(const std::function<void(oru_pod_builder *)> &w)
{
	alignas(8) uint8_t buf[256];
	std::memset(buf, fill, sizeof(buf));
	oru_pod_builder b;
	oru_pod_builder_init(&b, buf, sizeof(buf));
	w(&b);
	// This check does not stop the test, so an offset past the buffer still reaches the return
	// below; std::min there keeps the copy inside the 256 bytes of buf.
	EXPECT_LE(b.state.offset, sizeof(buf));
	for (size_t i = b.state.offset; i < sizeof(buf); i++) {
		if (buf[i] != fill) {
			ADD_FAILURE() << "byte " << i << " behind the value was written";
			break;
		}
	}
	return bytes(buf, buf + std::min<size_t>(b.state.offset, sizeof(buf)));
}

// Wraps elems in a choice with flags 0. Push and pop share the local frame f, so elems has to do
// its writing, and close whatever it opens, during this call. A null from pop counts as a failure.
void write_choice_of(oru_pod_builder *b, uint32_t type, const std::function<void(oru_pod_builder *)> &elems)
{
	oru_pod_frame f;
	oru_pod_builder_push_choice(b, &f, type, 0);
	elems(b);
	EXPECT_NE(oru_pod_builder_pop(b, &f), nullptr);
}

// The same values as in choice_range_ints, but handed over as one block. As an Int array the body
// is 8 bytes of child header plus 12 of elements, 20; the outer header makes 28, so one zero word
// pads it to 32.
const uint32_t ints_2_1_8[] = {2, 1, 8};

const layout_case standalone_cases[] = {
	{"none", [](oru_pod_builder *b) { oru_pod_builder_none(b); }, words({0, ORU_TYPE_None})},
	{"bool_true", [](oru_pod_builder *b) { oru_pod_builder_bool(b, true); }, words({4, ORU_TYPE_Bool, 1, 0})},
	{"bool_false", [](oru_pod_builder *b) { oru_pod_builder_bool(b, false); }, words({4, ORU_TYPE_Bool, 0, 0})},
	{"id", [](oru_pod_builder *b) { oru_pod_builder_id(b, 0xDEADBEEF); }, words({4, ORU_TYPE_Id, 0xDEADBEEF, 0})},
	// the worked Int: 04 00 00 00 04 00 00 00 80 BB 00 00 00 00 00 00
	{"int_48000", [](oru_pod_builder *b) { oru_pod_builder_int(b, 48000); }, words({4, ORU_TYPE_Int, 0xBB80, 0})},
	{"int_negative", [](oru_pod_builder *b) { oru_pod_builder_int(b, -2); }, words({4, ORU_TYPE_Int, 0xFFFFFFFE, 0})},
	{"long", [](oru_pod_builder *b) { oru_pod_builder_long(b, -2); },
	 words({8, ORU_TYPE_Long, 0xFFFFFFFE, 0xFFFFFFFF})},
	{"float", [](oru_pod_builder *b) { oru_pod_builder_float(b, 1.5f); }, words({4, ORU_TYPE_Float, 0x3FC00000, 0})},
	{"double", [](oru_pod_builder *b) { oru_pod_builder_double(b, 2.5); },
	 words({8, ORU_TYPE_Double, lo(0x4004000000000000), hi(0x4004000000000000)})},
	{"rectangle", [](oru_pod_builder *b) { oru_pod_builder_rectangle(b, 640, 480); },
	 words({8, ORU_TYPE_Rectangle, 640, 480})},
	{"fraction", [](oru_pod_builder *b) { oru_pod_builder_fraction(b, 30000, 1001); },
	 words({8, ORU_TYPE_Fraction, 30000, 1001})},
	{"pointer", [](oru_pod_builder *b) {
		 // The 16-byte body is the pointer type, a zero word that brings the address to an 8-byte
		 // boundary, and the address, low word first. The address is a made-up number of eight
		 // different bytes, so a swapped or lost half shows.
		 oru_pod_builder_pointer(b, ORU_TYPE_POINTER_Buffer, reinterpret_cast<const void *>(0x1122334455667788));
	 },
	 words({16, ORU_TYPE_Pointer, ORU_TYPE_POINTER_Buffer, 0, 0x55667788, 0x11223344})},
	{"fd_minus_one", [](oru_pod_builder *b) { oru_pod_builder_fd(b, -1); },
	 words({8, ORU_TYPE_Fd, 0xFFFFFFFF, 0xFFFFFFFF})},
	{"fd", [](oru_pod_builder *b) { oru_pod_builder_fd(b, 3); }, words({8, ORU_TYPE_Fd, 3, 0})},
	// the worked String: size 4, type 8, 61 62 63 00, 4 zero bytes
	{"string_abc", [](oru_pod_builder *b) { oru_pod_builder_string_len(b, "abc", 3); },
	 cat({words({4, ORU_TYPE_String}), {'a', 'b', 'c', 0, 0, 0, 0, 0}})},
	{"string_empty", [](oru_pod_builder *b) { oru_pod_builder_string_len(b, "", 0); },
	 cat({words({1, ORU_TYPE_String}), bytes(8, 0)})},
	{"string_7_no_padding", [](oru_pod_builder *b) { oru_pod_builder_string_len(b, "abcdefg", 7); },
	 cat({words({8, ORU_TYPE_String}), {'a', 'b', 'c', 'd', 'e', 'f', 'g', 0}})},
	{"string_8_pads_7", [](oru_pod_builder *b) { oru_pod_builder_string_len(b, "abcdefgh", 8); },
	 cat({words({9, ORU_TYPE_String}), {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0}, bytes(7, 0)})},
	{"string_len_stops_before_the_text_end", [](oru_pod_builder *b) { oru_pod_builder_string_len(b, "abcdef", 2); },
	 cat({words({3, ORU_TYPE_String}), {'a', 'b', 0, 0, 0, 0, 0, 0}})},
	{"bytes_0", [](oru_pod_builder *b) { oru_pod_builder_bytes(b, "", 0); }, words({0, ORU_TYPE_Bytes})},
	{"bytes_8_no_padding", [](oru_pod_builder *b) { oru_pod_builder_bytes(b, "12345678", 8); },
	 cat({words({8, ORU_TYPE_Bytes}), {'1', '2', '3', '4', '5', '6', '7', '8'}})},
	{"bytes_9_pads_7", [](oru_pod_builder *b) { oru_pod_builder_bytes(b, "123456789", 9); },
	 cat({words({9, ORU_TYPE_Bytes}), {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, bytes(7, 0)})},
	// the worked Array of the Ids 3 and 4: 24 bytes, no padding
	{"array_ids", [](oru_pod_builder *b) {
		 const uint32_t ids[] = {3, 4};
		 oru_pod_builder_array(b, 4, ORU_TYPE_Id, 2, ids);
	 },
	 words({16, ORU_TYPE_Array, 4, ORU_TYPE_Id, 3, 4})},
	{"array_empty", [](oru_pod_builder *b) { oru_pod_builder_array(b, 4, ORU_TYPE_Int, 0, nullptr); },
	 words({8, ORU_TYPE_Array, 4, ORU_TYPE_Int})},
	{"array_three_ints_pads_once", [](oru_pod_builder *b) { oru_pod_builder_array(b, 4, ORU_TYPE_Int, 3, ints_2_1_8); },
	 words({20, ORU_TYPE_Array, 4, ORU_TYPE_Int, 2, 1, 8, 0})},
	// the worked Choice of type Range over the Ints 2, 1 and 8: 40 bytes
	{"choice_range_ints", [](oru_pod_builder *b) {
		 // The first Int supplies the child header, and the next two add just their 4-byte bodies.
		 // Choice type, flags and child header take 16 bytes, the elements 12, so the size is 28;
		 // the outer header makes 36, padded to 40.
		 write_choice_of(b, ORU_CHOICE_Range, [](oru_pod_builder *c) {
			 oru_pod_builder_int(c, 2);
			 oru_pod_builder_int(c, 1);
			 oru_pod_builder_int(c, 8);
		 });
	 },
	 words({28, ORU_TYPE_Choice, ORU_CHOICE_Range, 0, 4, ORU_TYPE_Int, 2, 1, 8, 0})},
	{"choice_empty_gets_none_child", [](oru_pod_builder *b) {
		 // No element means no header to take the child's size and type from, yet the body must
		 // still have its 16 fixed bytes: the expected child is size 0, type None.
		 write_choice_of(b, ORU_CHOICE_Enum, [](oru_pod_builder *) {});
	 },
	 words({16, ORU_TYPE_Choice, ORU_CHOICE_Enum, 0, 0, ORU_TYPE_None})},
	{"choice_keeps_its_flags", [](oru_pod_builder *b) {
		 oru_pod_frame f;
		 // One Id gives size 16 + 4 = 20. The non-zero flags word tells a choice that keeps its
		 // flags from one that writes 0 there, which the other choice rows would not notice.
		 oru_pod_builder_push_choice(b, &f, ORU_CHOICE_Flags, 0x55);
		 oru_pod_builder_id(b, 9);
		 oru_pod_builder_pop(b, &f);
	 },
	 words({20, ORU_TYPE_Choice, ORU_CHOICE_Flags, 0x55, 4, ORU_TYPE_Id, 9, 0})},
	// the worked Object: Format, id 3, one property key 1 with the Id 1; 40 bytes
	{"object_one_prop", [](oru_pod_builder *b) {
		 oru_pod_frame f;
		 oru_pod_builder_push_object(b, &f, ORU_TYPE_OBJECT_Format, 3);
		 // The key and flags go in front of the value they belong to, so prop comes before id. The
		 // size is 8 for object type and id, 8 for key and flags and 16 for the padded Id, 32.
		 oru_pod_builder_prop(b, 1, 0);
		 oru_pod_builder_id(b, 1);
		 EXPECT_NE(oru_pod_builder_pop(b, &f), nullptr);
	 },
	 words({32, ORU_TYPE_Object, ORU_TYPE_OBJECT_Format, 3, 1, 0, 4, ORU_TYPE_Id, 1, 0})},
	{"object_empty", [](oru_pod_builder *b) {
		 oru_pod_frame f;
		 oru_pod_builder_push_object(b, &f, ORU_TYPE_OBJECT_Props, 7);
		 oru_pod_builder_pop(b, &f);
	 },
	 words({8, ORU_TYPE_Object, ORU_TYPE_OBJECT_Props, 7})},
	// a struct opened through the generic push: complete padded values, counted in its size
	{"struct_of_values", [](oru_pod_builder *b) {
		 oru_pod_frame f;
		 const oru_pod hdr = {.size = 0, .type = ORU_TYPE_Struct};
		 // Read before the raw write, which moves the offset on by 8: push needs the place where
		 // the struct's header starts.
		 const uint32_t at = b->state.offset;
		 oru_pod_builder_raw(b, &hdr, sizeof(hdr));
		 oru_pod_builder_push(b, &f, &hdr, at);
		 oru_pod_builder_int(b, 1);
		 oru_pod_builder_string_len(b, "x", 1);
		 // The header went out with size 0 and gets its real size when the frame is closed. The
		 // Int takes 16 bytes and the String 8 + 2 padded to 16, so 32 is expected.
		 oru_pod_builder_pop(b, &f);
	 },
	 cat({words({32, ORU_TYPE_Struct, 4, ORU_TYPE_Int, 1, 0, 2, ORU_TYPE_String}), {'x', 0, 0, 0, 0, 0, 0, 0}})},
};

class pod_layout : public ::testing::TestWithParam<layout_case> {};

TEST_P(pod_layout, bytes_and_reader)
{
	if constexpr (std::endian::native != std::endian::little) {
		// 64-bit values are listed low word first in the tables, which matches memory on
		// little-endian machines alone.
		GTEST_SKIP() << "the tables spell out words in little-endian order";
	}
	const layout_case &c = GetParam();
	const bytes got = build(c.write);
	EXPECT_EQ(got, c.expected);
	std::string error;
	// The reader is a second opinion on the same bytes: it has to accept them and use them up to
	// the last padding byte. Both checks are non-fatal, so a failing row shows the byte difference
	// and the reader's reason together.
	EXPECT_EQ(qv::validate(got.data(), got.size(), &error), got.size()) << error;
}

INSTANTIATE_TEST_SUITE_P(values, pod_layout, ::testing::ValuesIn(standalone_cases),
			 [](const auto &p) { return std::string(p.param.name); });

// A 4-byte value takes 16 bytes alone and 4 inside a choice; wider ones their body size.
struct packed_case {
	const char *name;
	// Expected in the choice's child header, next to body.
	uint32_t type;
	// Bytes of one element without header or padding, as the child header states it; 0 for None.
	uint32_t body;
	// The index makes neighbouring elements differ where the type has more than one value, so a
	// lost or swapped element shows.
	std::function<void(oru_pod_builder *, int)> write;	// writes element i
};

// The long row starts at 1 << 40, whose low word is zero, so a write that kept only 32 bits would
// not pass.
const packed_case packed_cases[] = {
	{"bool", ORU_TYPE_Bool, 4, [](oru_pod_builder *b, int i) { oru_pod_builder_bool(b, i & 1); }},
	{"id", ORU_TYPE_Id, 4, [](oru_pod_builder *b, int i) { oru_pod_builder_id(b, 100u + i); }},
	{"int", ORU_TYPE_Int, 4, [](oru_pod_builder *b, int i) { oru_pod_builder_int(b, -i); }},
	{"float", ORU_TYPE_Float, 4, [](oru_pod_builder *b, int i) { oru_pod_builder_float(b, 0.5f * i); }},
	{"long", ORU_TYPE_Long, 8, [](oru_pod_builder *b, int i) { oru_pod_builder_long(b, int64_t{1} << (40 + i)); }},
	{"double", ORU_TYPE_Double, 8, [](oru_pod_builder *b, int i) { oru_pod_builder_double(b, i / 3.0); }},
	{"rectangle", ORU_TYPE_Rectangle, 8, [](oru_pod_builder *b, int i) { oru_pod_builder_rectangle(b, i, 2 * i); }},
	{"fraction", ORU_TYPE_Fraction, 8, [](oru_pod_builder *b, int i) { oru_pod_builder_fraction(b, i, 1); }},
	{"fd", ORU_TYPE_Fd, 8, [](oru_pod_builder *b, int i) { oru_pod_builder_fd(b, i); }},
	{"pointer", ORU_TYPE_Pointer, 16, [](oru_pod_builder *b, int i) {
		 // Made-up addresses 0, 0x10 and 0x20; they are compared as numbers, and element 0 covers
		 // null.
		 oru_pod_builder_pointer(b, ORU_TYPE_POINTER_Meta, reinterpret_cast<const void *>(uintptr_t(i) << 4));
	 }},
	{"none", ORU_TYPE_None, 0, [](oru_pod_builder *b, int) { oru_pod_builder_none(b); }},
};

class pod_packed : public ::testing::TestWithParam<packed_case> {};

// Builds the expected choice out of values written alone, so no table of packed bytes is needed.
// One to three elements cover both paddings: 4-byte bodies end at 28, 32 and 36, which pad to 32,
// 32 and 40.
TEST_P(pod_packed, choice_elements_are_bare_bodies_padded_once)
{
	const packed_case &c = GetParam();
	for (int n = 1; n <= 3; n++) {
		SCOPED_TRACE("elements: " + std::to_string(n));
		// each element written alone, to take its body from
		std::vector<bytes> alone;
		for (int i = 0; i < n; i++)
			alone.push_back(build([&](oru_pod_builder *b) { c.write(b, i); }));
		// Rounds header plus body up to 8: an Int gives 19 / 8 * 8 = 16, a pointer 24, None 8. It
		// must be fatal, since the slices below read body bytes from offset 8 on.
		ASSERT_EQ(alone[0].size(), (8 + c.body + 7) / 8 * 8);

		const bytes got = build([&](oru_pod_builder *b) {
			write_choice_of(b, ORU_CHOICE_Enum, [&](oru_pod_builder *e) {
				for (int i = 0; i < n; i++)
					c.write(e, i);
			});
		});
		// The size counts the fixed 16 bytes and the bare elements but not the final padding:
		// three Ints give 28, and None stays at 16 for any n.
		bytes expected = words({16 + n * c.body, ORU_TYPE_Choice, ORU_CHOICE_Enum, 0, c.body, c.type});
		// Skips the 8-byte header and leaves out the padding of each lone value, which is what
		// packing inside a choice means.
		for (int i = 0; i < n; i++)
			expected.insert(expected.end(), alone[i].begin() + 8, alone[i].begin() + 8 + c.body);
		// Padding comes once, after the last element. Rounding up can only lengthen the vector,
		// and the added bytes are zero.
		expected.resize((expected.size() + 7) / 8 * 8, 0);
		EXPECT_EQ(got, expected);
		std::string error;
		EXPECT_EQ(qv::validate(got.data(), got.size(), &error), got.size()) << error;
	}
}

INSTANTIATE_TEST_SUITE_P(types, pod_packed, ::testing::ValuesIn(packed_cases),
			 [](const auto &p) { return std::string(p.param.name); });

TEST(pod_records, field_offsets_are_the_wire_layout)
{
	// pod has to come first; for the fields after it only the order is pinned, as their exact
	// offsets may differ with pointer size.
	EXPECT_EQ(offsetof(oru_pod_frame, pod), 0u);
	EXPECT_LT(offsetof(oru_pod_frame, pod), offsetof(oru_pod_frame, parent));
	EXPECT_LT(offsetof(oru_pod_frame, parent), offsetof(oru_pod_frame, offset));
	EXPECT_LT(offsetof(oru_pod_frame, offset), offsetof(oru_pod_frame, flags));
	// A command has the size of an object and its type at the same place, so the same bytes can be
	// read through either record.
	EXPECT_EQ(sizeof(oru_command), sizeof(oru_pod_object));
	EXPECT_EQ(offsetof(oru_command, body.body.type), offsetof(oru_pod_object, body.type));
	// 8 bytes of header, the pointer type, a padding word, then 8 bytes of address from offset 16.
	EXPECT_EQ(sizeof(oru_pod_pointer), 24u);
	EXPECT_EQ(offsetof(oru_pod_pointer, body.value), 16u);
	// Header, choice type and flags fill the first 16 bytes, then the child header follows.
	EXPECT_EQ(offsetof(oru_pod_choice, body.child), 16u);
	// The tables write choice types by their names, so renumbering the enum would slip past them;
	// these two lines pin the numbers themselves.
	EXPECT_EQ(ORU_CHOICE_None, 0);
	EXPECT_EQ(ORU_CHOICE_Flags, 4);
}

} // namespace
