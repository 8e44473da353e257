// The POD reader: it accepts what the builder writes and refuses each kind of damage with its
// reason; the text form; the lookups; deep nesting without recursion.
#include <oru/pod/builder.h>

#include "host/pod_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// An 8-aligned byte buffer that a builder writes into.
struct pod_bytes {
	// 64-bit elements give the 8-byte alignment the reader insists on, which a vector of bytes
	// would not promise. The 128 words are 1024 zeroed bytes.
	std::vector<uint64_t> store = std::vector<uint64_t>(128, 0);
	// Bytes the builder wrote, padding included; the rest of store is spare room.
	uint32_t size = 0;

	uint8_t *data() { return reinterpret_cast<uint8_t *>(store.data()); }
	// Overwrites one word in native order; memcpy lets at be any offset, but at + 4 must stay
	// within the 1024 bytes. In a value at offset 0, word 0 is the size and word 4 the type.
	void put32(size_t at, uint32_t v) { std::memcpy(data() + at, &v, 4); }
};

// Runs w on a fresh zeroed buffer. Pointers from data() lead into the returned object's store, so
// the result has to outlive any oru_pod pointer made from it.
pod_bytes build(const std::function<void(oru_pod_builder *)> &w)
{
	pod_bytes out;
	oru_pod_builder b;
	oru_pod_builder_init(&b, out.data(), static_cast<uint32_t>(out.store.size() * 8));
	w(&b);
	EXPECT_LE(b.state.offset, out.store.size() * 8);
	out.size = b.state.offset;
	return out;
}

// 16 bytes: size at 0, type at 4, the value at 8, padding from 12 to 15. The damage cases rely on
// these offsets, so changing a builder function here means checking its rows there.
void an_int(oru_pod_builder *b)
{
	oru_pod_builder_int(b, 5);
}

// 32 bytes: child size at 8, child type at 12, the four Ids from 16. The 16 element bytes are not
// divisible by 3 but are by 8, so child size 3 fails the division while 8 passes it and fails as
// an Id size.
void an_id_array(oru_pod_builder *b)
{
	const uint32_t ids[] = {1, 2, 3, 4};
	oru_pod_builder_array(b, 4, ORU_TYPE_Id, 4, ids);
}

// The text fills bytes 8 to 10 and the NUL is byte 11, the one that string_without_nul overwrites.
void a_string(oru_pod_builder *b)
{
	oru_pod_builder_string_len(b, "abc", 3);
}

// 112 bytes. Object type and id sit at 8 and 12; property 1 starts at 16, property 2 at 40,
// property 3 at 64. The choice value starts at 72, with its type at 80, child type at 92 and
// elements from 96. Sums such as 16 + 24 + 24 + 16 in the damage table walk this layout.
void an_object(oru_pod_builder *b)
{
	oru_pod_frame f, c;
	oru_pod_builder_push_object(b, &f, ORU_TYPE_OBJECT_Format, 3);
	// Key, type letter and value repeat, here an Id for key 1 and a string for key 2; the key 0
	// ends the list and must not be left out.
	oru_pod_builder_add(b, 1u, "I", 1u, 2u, "s", "text", 0u);
	oru_pod_builder_prop(b, 3, 0);
	oru_pod_builder_push_choice(b, &c, ORU_CHOICE_Range, 0);
	// The order 1, 0, 2 matters to choice_element_bool_of_2: read as Bools, the first two are
	// valid and the third is refused.
	oru_pod_builder_int(b, 1);
	oru_pod_builder_int(b, 0);
	oru_pod_builder_int(b, 2);
	// The choice lies inside the object, so its frame is closed first.
	oru_pod_builder_pop(b, &c);
	oru_pod_builder_pop(b, &f);
}

void a_struct(oru_pod_builder *b)
{
	oru_pod_frame f;
	const oru_pod hdr = {.size = 0, .type = ORU_TYPE_Struct};
	oru_pod_builder_raw(b, &hdr, sizeof(hdr));
	// The 0 is where the struct's header starts, so this function must be the first to write into
	// the buffer. The result is 40 bytes: header, Int at 8, Bool at 24.
	oru_pod_builder_push(b, &f, &hdr, 0);
	oru_pod_builder_int(b, 1);
	oru_pod_builder_bool(b, true);
	oru_pod_builder_pop(b, &f);
}

void a_pointer(oru_pod_builder *b)
{
	oru_pod_builder_pointer(b, ORU_TYPE_POINTER_Buffer, nullptr);
}

// One kind of damage: what to build, how to damage it, how much of it to offer, and the reason
// the reader must give (a part of its text).
struct damage_case {
	const char *name;
	void (*write)(oru_pod_builder *);
	// Empty when cutting the range is the damage.
	std::function<void(pod_bytes &)> damage;
	int range;	// bytes offered; -1: all that was built
	const char *reason;
};

// Each row aims at one check, so the earlier ones must still pass. An Int of size 8 still fits its
// 16 bytes and fails on its type's size; where an array or object shrinks to size 4, bytes 12 to
// 15 become padding and are cleared to keep that from being the reason. Object size 8 + 16 leaves
// room for the first value's header but not its body.
const damage_case damage_cases[] = {
	{"int_padding_not_zero", an_int, [](pod_bytes &p) { p.data()[13] = 1; }, -1, "offset 13: padding byte not zero"},
	{"size_past_the_end", an_int, [](pod_bytes &p) { p.put32(0, 100); }, -1, "size 100 past the end"},
	{"header_cut", an_int, nullptr, 7, "header cut"},
	{"padding_cut", an_int, nullptr, 12, "padding cut"},
	{"int_of_8_bytes", an_int, [](pod_bytes &p) { p.put32(0, 8); }, -1, "Int body of 8 bytes, not 4"},
	{"bool_of_value_2", [](oru_pod_builder *b) { oru_pod_builder_bool(b, true); }, [](pod_bytes &p) { p.put32(8, 2); },
	 -1, "Bool of value 2"},
	{"string_without_nul", a_string, [](pod_bytes &p) { p.data()[11] = 'd'; }, -1, "String without a NUL"},
	{"string_of_size_0", a_string, [](pod_bytes &p) { p.put32(0, 0); }, -1, "String of size 0"},
	{"array_child_size_not_dividing", an_id_array, [](pod_bytes &p) { p.put32(8, 3); }, -1,
	 "not a multiple of the child size 3"},
	{"array_child_size_wrong_for_its_type", an_id_array, [](pod_bytes &p) { p.put32(8, 8); }, -1,
	 "Id body of 8 bytes, not 4"},
	{"array_child_size_0_for_ids", an_id_array, [](pod_bytes &p) { p.put32(8, 0); }, -1, "child size 0 for Id"},
	{"array_none_child_with_a_size", an_id_array, [](pod_bytes &p) { p.put32(12, ORU_TYPE_None); }, -1,
	 "None elements of size 4"},
	{"array_without_child_header", an_id_array, [](pod_bytes &p) { p.put32(0, 4), p.put32(12, 0); }, -1,
	 "no room for the child header"},
	{"array_of_objects", an_id_array, [](pod_bytes &p) { p.put32(12, ORU_TYPE_Object); }, -1,
	 "unsupported element type Object"},
	{"object_key_0", an_object, [](pod_bytes &p) { p.put32(16, 0); }, -1, "offset 16: property key 0"},
	{"object_body_short", an_object, [](pod_bytes &p) { p.put32(0, 4), p.put32(12, 0); }, -1, "Object body of 4 bytes"},
	{"object_property_cut", an_object, [](pod_bytes &p) { p.put32(0, 8 + 4); }, -1, "property header cut"},
	{"object_value_past_the_object", an_object, [](pod_bytes &p) { p.put32(0, 8 + 16); }, -1,
	 "past the end of its container"},
	{"choice_of_unknown_type", an_object, [](pod_bytes &p) { p.put32(16 + 24 + 24 + 16, 9); }, -1,
	 "unknown choice type 9"},
	{"choice_element_bool_of_2", an_object,
	 [](pod_bytes &p) {
		 // Offset 92. Bool and Int bodies are both 4 bytes, so the child size stays right and the
		 // element values decide.
		 p.put32(16 + 24 + 24 + 8 + 20, ORU_TYPE_Bool);	// child type Bool: elements 1, 0, 2
	 },
	 -1, "Bool of value 2"},
	{"nested_padding_not_zero", an_object, [](pod_bytes &p) { p.data()[16 + 24 + 8 + 8 + 5] = 'x'; }, -1,
	 "padding byte not zero"},
	{"struct_child_past_the_struct", a_struct, [](pod_bytes &p) { p.put32(0, 24); }, -1,
	 "past the end of its container"},
	{"pointer_padding_word", a_pointer, [](pod_bytes &p) { p.put32(12, 1); }, -1, "non-zero padding word"},
	{"bitmap_is_not_written", an_int, [](pod_bytes &p) { p.put32(4, ORU_TYPE_Bitmap); }, -1, "unsupported type Bitmap"},
	{"type_0", an_int, [](pod_bytes &p) { p.put32(4, 0); }, -1, "unsupported type Start"},
	{"type_out_of_range", an_int, [](pod_bytes &p) { p.put32(4, 99); }, -1, "unsupported type 99"},
};

class pod_reader_damage : public ::testing::TestWithParam<damage_case> {};

TEST_P(pod_reader_damage, is_refused_with_its_reason)
{
	const damage_case &c = GetParam();
	pod_bytes p = build(c.write);
	std::string error;
	// The value has to be valid first, or a refusal below would prove nothing about the damage.
	ASSERT_EQ(qv::validate(p.data(), p.size, &error), p.size) << "undamaged: " << error;
	if (c.damage)
		c.damage(p);
	const size_t range = c.range < 0 ? p.size : static_cast<size_t>(c.range);
	EXPECT_EQ(qv::validate(p.data(), range, &error), 0u);
	EXPECT_NE(error.find(c.reason), std::string::npos) << "reason: " << error;
	// The text form reports the same refusal in full instead of printing part of a broken value.
	EXPECT_EQ(qv::to_text(p.data(), range), "invalid POD: " + error);
}

INSTANTIATE_TEST_SUITE_P(pod_reader, pod_reader_damage, ::testing::ValuesIn(damage_cases),
			 [](const auto &p) { return std::string(p.param.name); });

TEST(pod_reader, misaligned_and_missing_data)
{
	pod_bytes p = build(an_int);
	// The ranges overlap, hence memmove. The value itself stays intact and just its address is off
	// by 4, so alignment is the one thing left to refuse.
	std::memmove(p.data() + 4, p.data(), p.size);
	std::string error;
	EXPECT_EQ(qv::validate(p.data() + 4, p.size, &error), 0u);
	EXPECT_NE(error.find("not 8-aligned"), std::string::npos) << error;
	// The size is not 0, so the missing pointer has to be the reason.
	EXPECT_EQ(qv::validate(nullptr, 16, &error), 0u);
	EXPECT_EQ(error, "no data");
}

TEST(pod_reader, returns_the_padded_size_of_the_first_value_only)
{
	pod_bytes p = build([](oru_pod_builder *b) {
		oru_pod_builder_string_len(b, "abcdefghij", 10);	// 8 + 11, padded to 24
		oru_pod_builder_int(b, 1);
	});
	EXPECT_EQ(qv::validate(p.data(), p.size), 24u);
	// The returned size is the step to the next value: 24 is a multiple of 8, so the Int there is
	// aligned, and its 16 bytes are what is left.
	EXPECT_EQ(qv::validate(p.data() + 24, p.size - 24), 16u);
}

// Pins the exact text. Floats print with nine digits, so 0.1f reads 0.100000001; quotes and
// backslashes get a backslash, and control bytes become hex, a newline being \x0a. The
// fixed-string array takes 2 * 3 bytes of its literal, the last being the literal's own closing
// NUL.
TEST(pod_reader, text_forms)
{
	const struct {
		const char *name;
		std::function<void(oru_pod_builder *)> write;
		const char *text;
	} cases[] = {
		{"none", [](oru_pod_builder *b) { oru_pod_builder_none(b); }, "None"},
		{"bool", [](oru_pod_builder *b) { oru_pod_builder_bool(b, false); }, "Bool false"},
		{"float", [](oru_pod_builder *b) { oru_pod_builder_float(b, 0.1f); }, "Float 0.100000001"},
		{"double", [](oru_pod_builder *b) { oru_pod_builder_double(b, -2.5); }, "Double -2.5"},
		{"string_escapes", [](oru_pod_builder *b) { oru_pod_builder_string_len(b, "a\"b\\c\n\x7f", 7); },
		 "String \"a\\\"b\\\\c\\x0a\\x7f\""},
		{"bytes", [](oru_pod_builder *b) { oru_pod_builder_bytes(b, "\x01\xff", 2); }, "Bytes[2] 01 ff"},
		{"bytes_empty", [](oru_pod_builder *b) { oru_pod_builder_bytes(b, nullptr, 0); }, "Bytes[0]"},
		{"pointer", [](oru_pod_builder *b) { oru_pod_builder_pointer(b, 0x10007, reinterpret_cast<void *>(0x40)); },
		 "Pointer(0x10007, 0x40)"},
		{"fd", [](oru_pod_builder *b) { oru_pod_builder_fd(b, -1); }, "Fd -1"},
		{"empty_array", [](oru_pod_builder *b) { oru_pod_builder_array(b, 8, ORU_TYPE_Long, 0, nullptr); },
		 "Array<Long>[]"},
		{"array_of_rectangles", [](oru_pod_builder *b) {
			 const oru_rectangle r[] = {{1, 2}, {3, 4}};
			 oru_pod_builder_array(b, 8, ORU_TYPE_Rectangle, 2, r);
		 },
		 "Array<Rectangle>[1x2, 3x4]"},
		{"array_of_fixed_strings", [](oru_pod_builder *b) { oru_pod_builder_array(b, 3, ORU_TYPE_String, 2, "ab\0cd"); },
		 "Array<String>[\"ab\", \"cd\"]"},
		{"empty_choice_with_flags", [](oru_pod_builder *b) {
			 oru_pod_frame f;
			 oru_pod_builder_push_choice(b, &f, ORU_CHOICE_Flags, 3);
			 oru_pod_builder_pop(b, &f);
		 },
		 "Choice<Flags, flags 0x3, None>[]"},
		{"struct", a_struct, "Struct { Int 1, Bool true }"},
		{"object", an_object, "Object(Format 0x40003, id 3) { 1: Id 1, 2: String \"text\", 3: Choice<Range, Int>[1, 0, 2] }"},
		{"empty_object_of_unknown_type", [](oru_pod_builder *b) {
			 oru_pod_frame f;
			 // A type number without a name prints as the bare number, while Format and Props show
			 // name and number.
			 oru_pod_builder_push_object(b, &f, 0x50000, 1);
			 oru_pod_builder_pop(b, &f);
		 },
		 "Object(0x50000, id 1) {}"},
		{"property_flags", [](oru_pod_builder *b) {
			 oru_pod_frame f;
			 oru_pod_builder_push_object(b, &f, ORU_TYPE_OBJECT_Props, 0);
			 // Flags show up in the text when they are not 0; the properties of an_object have
			 // flags 0 and print none.
			 oru_pod_builder_prop(b, 7, 0x10);
			 oru_pod_builder_none(b);
			 oru_pod_builder_pop(b, &f);
		 },
		 "Object(Props 0x40002, id 0) { 7 (flags 0x10): None }"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		pod_bytes p = build(c.write);
		EXPECT_EQ(qv::to_text(p.data(), p.size), c.text);
	}
}

TEST(pod_reader, lookups)
{
	pod_bytes p = build(an_object);
	const auto *obj = reinterpret_cast<const oru_pod *>(p.data());
	// Starts at 99 so that the 0 checked below must have been stored by find_prop.
	uint32_t flags = 99;
	EXPECT_EQ(qv::get_id(qv::find_prop(obj, 1, &flags)), 1u);
	EXPECT_EQ(flags, 0u);
	EXPECT_EQ(qv::find_prop(obj, 4), nullptr);
	EXPECT_EQ(qv::get_int(qv::find_prop(obj, 1)), std::nullopt);	// an Id is not an Int
	EXPECT_EQ(qv::get_id(qv::find_prop(obj, 2)), std::nullopt);
	EXPECT_EQ(qv::get_id_array(qv::find_prop(obj, 3)), std::nullopt);	// a choice, not an array
	// Null is accepted, so a getter can wrap find_prop directly even when the key is absent.
	EXPECT_EQ(qv::get_id(nullptr), std::nullopt);

	pod_bytes i = build(an_int);
	const auto *int_pod = reinterpret_cast<const oru_pod *>(i.data());
	EXPECT_EQ(qv::get_int(int_pod), 5);
	EXPECT_EQ(qv::find_prop(int_pod, 1), nullptr);	// not an object
	// The output pointers may be null when just the yes or no is wanted.
	EXPECT_FALSE(qv::object_header(int_pod, nullptr, nullptr));

	pod_bytes a = build(an_id_array);
	// The outer parentheses keep the commas of the list from splitting the macro's arguments.
	EXPECT_EQ(qv::get_id_array(reinterpret_cast<const oru_pod *>(a.data())), (std::vector<uint32_t>{1, 2, 3, 4}));
	// Ints have the same width as Ids, so the child type alone makes get_id_array refuse this
	// array.
	pod_bytes ints = build([](oru_pod_builder *b) {
		const int32_t v[] = {1};
		oru_pod_builder_array(b, 4, ORU_TYPE_Int, 1, v);
	});
	EXPECT_EQ(qv::get_id_array(reinterpret_cast<const oru_pod *>(ints.data())), std::nullopt);
}

// A damaged object handed to the lookups without a check: they stay inside the object's size.
TEST(pod_reader, find_prop_stays_inside_a_damaged_object)
{
	pod_bytes p = build(an_object);
	// Offset 24 is the size word of property 1's value. Reaching key 2 means stepping over that
	// value, which would land far beyond the object's end at 112, so the search has to give up
	// with null.
	p.put32(16 + 8, 4000);	// the first value's size runs far past the object
	const auto *obj = reinterpret_cast<const oru_pod *>(p.data());
	EXPECT_EQ(qv::find_prop(obj, 2), nullptr);
	EXPECT_EQ(qv::validate(p.data(), p.size), 0u);
}

// Nesting is walked with an explicit stack: a hundred thousand structs deep do not recurse.
TEST(pod_reader, deep_nesting)
{
	constexpr uint32_t depth = 100000;
	std::vector<uint64_t> store(depth);
	auto *bytes = reinterpret_cast<uint8_t *>(store.data());
	for (uint32_t i = 0; i < depth; i++) {
		// Each header is its struct's whole share of the buffer, and its body is all the headers
		// after it: the first has size 799992, the last 0. No padding arises, since the sizes are
		// multiples of 8.
		const oru_pod hdr = {.size = 8 * (depth - 1 - i), .type = ORU_TYPE_Struct};
		std::memcpy(bytes + 8 * i, &hdr, sizeof(hdr));
	}
	std::string error;
	EXPECT_EQ(qv::validate(bytes, depth * 8, &error), depth * 8u) << error;
	const std::string text = qv::to_text(bytes, depth * 8);
	EXPECT_EQ(text.substr(0, 16), "Struct { Struct ");
	// and a break at the bottom is still found
	const oru_pod bad = {.size = 0, .type = ORU_TYPE_Bitmap};
	// Replaces the innermost header and keeps size 0, so the outer sizes still add up; the refusal
	// shows that the walk really gets to the last level.
	std::memcpy(bytes + 8 * (depth - 1), &bad, sizeof(bad));
	EXPECT_EQ(qv::validate(bytes, depth * 8, &error), 0u);
	EXPECT_NE(error.find("unsupported type Bitmap"), std::string::npos) << error;
}

} // namespace
