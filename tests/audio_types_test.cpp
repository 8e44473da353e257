/*
 * Pins the audio format and channel tables, the lookups by short name, and the numbers behind the
 * public constants. The expected rows are written out by hand, and expect_table compares a library
 * table with them row by row, terminator included. Further tests go through the lookup functions,
 * covering misses, null input and duplicate names. Values and record layouts that are known at
 * compile time are checked by static_assert, so a change there stops the build instead of failing
 * a run.
 */
#include <oru/param/audio/raw-types.h>
#include <oru/param/audio/raw.h>
#include <oru/utils/type.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace {

// One expected row: the short name, without the table's prefix, and the id it must carry.
struct name_id {
	const char *name;
	uint32_t id;
};

/* Every row of the sample-format table in table order, with the ids of a little-endian system. */
const name_id format_rows[] = {
	{"UNKNOWN", 0}, {"ENCODED", 1}, {"S8", 257}, {"U8", 258}, {"S16LE", 259}, {"S16BE", 260},
	{"U16LE", 261}, {"U16BE", 262}, {"S24_32LE", 263}, {"S24_32BE", 264}, {"U24_32LE", 265},
	{"U24_32BE", 266}, {"S32LE", 267}, {"S32BE", 268}, {"U32LE", 269}, {"U32BE", 270}, {"S24LE", 271},
	{"S24BE", 272}, {"U24LE", 273}, {"U24BE", 274}, {"S20LE", 275}, {"S20BE", 276}, {"U20LE", 277},
	{"U20BE", 278}, {"S18LE", 279}, {"S18BE", 280}, {"U18LE", 281}, {"U18BE", 282}, {"F32LE", 283},
	{"F32BE", 284}, {"F64LE", 285}, {"F64BE", 286}, {"ULAW", 287}, {"ALAW", 288}, {"U8P", 513},
	{"S16P", 514}, {"S24_32P", 515}, {"S32P", 516}, {"S24P", 517}, {"F32P", 518}, {"F64P", 519},
	{"S8P", 520}, {"S16", 259}, {"S16OE", 260}, {"U16", 261}, {"U16OE", 262}, {"S24_32", 263},
	{"S24_32OE", 264}, {"U24_32", 265}, {"U24_32OE", 266}, {"S32", 267}, {"S32OE", 268}, {"U32", 269},
	{"U32OE", 270}, {"S24", 271}, {"S24OE", 272}, {"U24", 273}, {"U24OE", 274}, {"S20", 275},
	{"S20OE", 276}, {"U20", 277}, {"U20OE", 278}, {"S18", 279}, {"S18OE", 280}, {"U18", 281},
	{"U18OE", 282}, {"F32", 283}, {"F32OE", 284}, {"F64", 285}, {"F64OE", 286},
};

/* Every row of the channel table in table order. */
const name_id channel_rows[] = {
	{"UNK", 0}, {"NA", 1}, {"MONO", 2}, {"FL", 3}, {"FR", 4}, {"FC", 5}, {"LFE", 6}, {"SL", 7},
	{"SR", 8}, {"FLC", 9}, {"FRC", 10}, {"RC", 11}, {"RL", 12}, {"RR", 13}, {"TC", 14}, {"TFL", 15},
	{"TFC", 16}, {"TFR", 17}, {"TRL", 18}, {"TRC", 19}, {"TRR", 20}, {"RLC", 21}, {"RRC", 22},
	{"FLW", 23}, {"FRW", 24}, {"LFE2", 25}, {"FLH", 26}, {"FCH", 27}, {"FRH", 28}, {"TFLC", 29},
	{"TFRC", 30}, {"TSL", 31}, {"TSR", 32}, {"LLFR", 33}, {"RLFE", 34}, {"BC", 35}, {"BLC", 36},
	{"BRC", 37}, {"AUX0", 4096}, {"AUX1", 4097}, {"AUX2", 4098}, {"AUX3", 4099}, {"AUX4", 4100},
	{"AUX5", 4101}, {"AUX6", 4102}, {"AUX7", 4103}, {"AUX8", 4104}, {"AUX9", 4105}, {"AUX10", 4106},
	{"AUX11", 4107}, {"AUX12", 4108}, {"AUX13", 4109}, {"AUX14", 4110}, {"AUX15", 4111},
	{"AUX16", 4112}, {"AUX17", 4113}, {"AUX18", 4114}, {"AUX19", 4115}, {"AUX20", 4116},
	{"AUX21", 4117}, {"AUX22", 4118}, {"AUX23", 4119}, {"AUX24", 4120}, {"AUX25", 4121},
	{"AUX26", 4122}, {"AUX27", 4123}, {"AUX28", 4124}, {"AUX29", 4125}, {"AUX30", 4126},
	{"AUX31", 4127}, {"AUX32", 4128}, {"AUX33", 4129}, {"AUX34", 4130}, {"AUX35", 4131},
	{"AUX36", 4132}, {"AUX37", 4133}, {"AUX38", 4134}, {"AUX39", 4135}, {"AUX40", 4136},
	{"AUX41", 4137}, {"AUX42", 4138}, {"AUX43", 4139}, {"AUX44", 4140}, {"AUX45", 4141},
	{"AUX46", 4142}, {"AUX47", 4143}, {"AUX48", 4144}, {"AUX49", 4145}, {"AUX50", 4146},
	{"AUX51", 4147}, {"AUX52", 4148}, {"AUX53", 4149}, {"AUX54", 4150}, {"AUX55", 4151},
	{"AUX56", 4152}, {"AUX57", 4153}, {"AUX58", 4154}, {"AUX59", 4155}, {"AUX60", 4156},
	{"AUX61", 4157}, {"AUX62", 4158}, {"AUX63", 4159},
};

// Taken from the header under test: the bare S16 equals the big-endian id just on a big-endian
// build. Being constexpr, it costs nothing to branch on.
constexpr bool big_endian = ORU_AUDIO_FORMAT_S16 == ORU_AUDIO_FORMAT_S16_BE;

// Counts the rows before the one whose name is null. A table without that terminator would be read
// past its end.
size_t table_length(const oru_type_info *t)
{
	size_t n = 0;
	while (t[n].name != nullptr)
		n++;
	return n;
}

// Compares a library table with the expected rows. Rows from first_alias_row on are named without
// a fixed byte order, so their ids depend on the system; a table without such rows passes an index
// that is never reached.
void expect_table(const oru_type_info *table, const name_id *rows, size_t n_rows, const std::string &prefix,
		  size_t first_alias_row)
{
	// Has to be an ASSERT: it leaves the function when the lengths differ, so the loop and the
	// terminator check below index only rows that exist.
	ASSERT_EQ(table_length(table), n_rows);
	for (size_t i = 0; i < n_rows; i++) {
		SCOPED_TRACE(::testing::Message() << "row " << i << " " << rows[i].name);
		// The rows list little-endian ids. In the alias part, even indices hold the bare names and
		// odd ones the "OE" names, so on a big-endian system each pair swaps: row 42, "S16", goes
		// from 259 to 260 and row 43, "S16OE", from 260 to 259. Inserting a single row ahead of
		// the aliases would break this parity.
		uint32_t id = rows[i].id;
		/* on a big-endian system the bare alias is the big-endian id and "OE" the other */
		if (big_endian && i >= first_alias_row)
			id = i % 2 == 0 ? id + 1 : id - 1;
		EXPECT_EQ(table[i].type, id);
		EXPECT_EQ(table[i].parent, static_cast<uint32_t>(ORU_TYPE_Int));
		EXPECT_EQ(table[i].values, nullptr);
		// The full name is compared as text, prefix included, and then the short name derived from
		// it, so a wrong prefix and a wrong cut show up as separate failures.
		EXPECT_EQ(std::string(table[i].name), prefix + rows[i].name);
		EXPECT_STREQ(oru_type_short_name(table[i].name), rows[i].name);
	}
	// The terminator must be blank in all four fields, not only in the name that ends the loops.
	const oru_type_info &end = table[n_rows];
	EXPECT_EQ(end.type, 0u);
	EXPECT_EQ(end.parent, 0u);
	EXPECT_EQ(end.name, nullptr);
	EXPECT_EQ(end.values, nullptr);
}

TEST(audio_types_test, format_table_rows_in_order)
{
	// The library array has one element more than the expected rows, its terminator.
	static_assert(std::size(format_rows) == 70);
	static_assert(std::size(oru_type_audio_format) == 71);
	// The aliases start at row 42, after the 2 special ids, the 32 interleaved formats 257 to 288
	// and the 8 planar ones 513 to 520. The remaining 28 rows are 14 pairs.
	expect_table(oru_type_audio_format, format_rows, std::size(format_rows), "Oru:Enum:AudioFormat:", 42);
}

TEST(audio_types_test, channel_table_rows_in_order)
{
	// 102 rows are the 38 ids from 0 to 37 plus the 64 AUX channels.
	static_assert(std::size(channel_rows) == 102);
	static_assert(std::size(oru_type_audio_channel) == 103);
	// SIZE_MAX as the first alias row means that no channel id is swapped, since channels have no
	// byte order.
	expect_table(oru_type_audio_channel, channel_rows, std::size(channel_rows), "Oru:Enum:AudioChannel:",
		     SIZE_MAX);
}

// A round trip through both tables: a row's short name must lead back to its id. It would fail if
// two rows shared a short name but not an id, because the earlier one is found first. Row 0 proves
// little here, as a miss also gives 0; the test with a caller-given unknown id settles that case.
TEST(audio_types_test, every_short_name_looks_up_its_own_row)
{
	for (const oru_type_info *t = oru_type_audio_format; t->name != nullptr; t++) {
		SCOPED_TRACE(t->name);
		EXPECT_EQ(oru_type_audio_format_from_short_name(oru_type_short_name(t->name)), t->type);
	}
	for (const oru_type_info *t = oru_type_audio_channel; t->name != nullptr; t++) {
		SCOPED_TRACE(t->name);
		EXPECT_EQ(oru_type_audio_channel_from_short_name(oru_type_short_name(t->name)), t->type);
	}
}

TEST(audio_types_test, format_lookups)
{
	// Names with LE or BE have fixed numbers, while the bare and "OE" names are compared with the
	// enumerators, which follow the byte order of the build. A lookup that finds nothing gives 0.
	const struct {
		const char *name;
		uint32_t id;
	} cases[] = {
		{"S16", ORU_AUDIO_FORMAT_S16},
		{"S16LE", 259},
		{"S16BE", 260},
		{"S16OE", ORU_AUDIO_FORMAT_S16_OE},
		{"F32", ORU_AUDIO_FORMAT_F32},
		{"F32LE", 283},
		{"F64P", 519},
		{"S24_32BE", 264},
		{"ENCODED", 1},
		{"UNKNOWN", 0},			/* a real match of row 0 */
		{"s16", 0},			/* case-sensitive */
		{"", 0},
		{"S16 ", 0},			/* no trimming */
		{"DSP_F32", 0},			/* enumerator alias without a row */
		{"Oru:Enum:AudioFormat:S16", 0},	/* a full name is not shortened */
		{"AudioFormat:S16", 0},
		{nullptr, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name ? c.name : "(null)");
		EXPECT_EQ(oru_type_audio_format_from_short_name(c.name), c.id);
	}
	// The cases above compare the bare names with the header's own constants, so a table and a
	// header that were wrong in the same way would agree. Here the plain numbers are checked,
	// which hold on little-endian builds.
	if (!big_endian) {
		EXPECT_EQ(oru_type_audio_format_from_short_name("S16"), 259u);
		EXPECT_EQ(oru_type_audio_format_from_short_name("S16OE"), 260u);
		EXPECT_EQ(oru_type_audio_format_from_short_name("F32"), 283u);
	}
}

TEST(audio_types_test, channel_lookups)
{
	// Names must match in full and are not parsed: "AUX" has no number, "AUX00" is not read as
	// AUX0, and "AUX64" lies one past the last row, AUX63.
	const struct {
		const char *name;
		uint32_t id;
	} cases[] = {
		{"FL", 3}, {"FR", 4}, {"MONO", 2}, {"NA", 1}, {"UNK", 0},
		{"LLFR", 33},	/* id 33's short name, unlike its enumerator */
		{"LLFE", 0},
		{"RLFE", 34}, {"BRC", 37},
		{"AUX0", 4096}, {"AUX63", 4159},
		{"AUX64", 0}, {"AUX", 0}, {"AUX00", 0},
		{"UNKNOWN", 0},	/* a miss: row 0 is "UNK" here */
		{"fl", 0}, {"", 0}, {"Oru:Enum:AudioChannel:FL", 0}, {nullptr, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name ? c.name : "(null)");
		EXPECT_EQ(oru_type_audio_channel_from_short_name(c.name), c.id);
	}
}

// The third argument is what a miss returns. Choosing a value that no row carries, such as 999,
// separates a miss from a true match of id 0, which the two wrappers cannot show.
TEST(audio_types_test, from_short_name_unknown_and_first_match)
{
	/* "UNKNOWN" in the channel table misses: a caller-given unknown id shows it */
	EXPECT_EQ(oru_type_from_short_name("UNKNOWN", oru_type_audio_channel, 999), 999u);
	// 0 instead of 999 proves that row 0 was matched.
	EXPECT_EQ(oru_type_from_short_name("UNK", oru_type_audio_channel, 999), 0u);
	EXPECT_EQ(oru_type_from_short_name("UNKNOWN", oru_type_audio_format, 999), 0u);
	// A null name and a null table both count as a miss and return the given value.
	EXPECT_EQ(oru_type_from_short_name(nullptr, oru_type_audio_format, 7), 7u);
	EXPECT_EQ(oru_type_from_short_name("S16", nullptr, 7), 7u);

	// A hand-made table for the search rules. Two rows share the short name "a" under different
	// prefixes, and one row stands behind the terminator.
	const oru_type_info dup[] = {
		{10, ORU_TYPE_Int, "T:a", nullptr},
		{11, ORU_TYPE_Int, "U:a", nullptr},
		{12, ORU_TYPE_Int, "b", nullptr},	/* no ':' at all */
		{13, ORU_TYPE_Int, "T:", nullptr},	/* empty short name */
		{0, 0, nullptr, nullptr},
		{14, ORU_TYPE_Int, "T:c", nullptr},	/* behind the terminator: never reached */
	};
	// The first of the two rows named "a" wins, so 10 and not 11.
	EXPECT_EQ(oru_type_from_short_name("a", dup, 0), 10u);
	// A name without a colon is its own short name.
	EXPECT_EQ(oru_type_from_short_name("b", dup, 0), 12u);
	EXPECT_EQ(oru_type_from_short_name("", dup, 0), 13u);
	// The search ends at the null name, so the row with id 14 is not seen.
	EXPECT_EQ(oru_type_from_short_name("c", dup, 99), 99u);
	// Only the part after the colon is compared, so a full name finds nothing even though a row
	// carries exactly that text.
	EXPECT_EQ(oru_type_from_short_name("T:a", dup, 99), 99u);
}

TEST(audio_types_test, short_name_rule)
{
	const char *full = "Oru:Enum:AudioChannel:FL";
	// Compares addresses: the result points into the text passed in, so it stays valid only as
	// long as that text does.
	EXPECT_EQ(oru_type_short_name(full), full + std::strlen("Oru:Enum:AudioChannel:"));
	EXPECT_STREQ(oru_type_short_name(full), "FL");
	const char *bare = "FL";
	EXPECT_EQ(oru_type_short_name(bare), bare);	/* the whole text, not a copy */
	// The last colon decides. Cutting at the first would give "b:" here.
	EXPECT_STREQ(oru_type_short_name("a:b:"), "");
	EXPECT_STREQ(oru_type_short_name(":x"), "x");
	EXPECT_STREQ(oru_type_short_name(""), "");
	// Null passes through as null instead of being read.
	EXPECT_EQ(oru_type_short_name(nullptr), nullptr);
}

TEST(audio_types_test, format_enumerators)
{
	// One row for each format that exists in both byte orders, in the order of their ids. The loop
	// computes the expected ids from the row's position, so rows cannot be reordered or inserted
	// freely.
	const struct {
		uint32_t le, be, bare, oe;
	} families[] = {
		{ORU_AUDIO_FORMAT_S16_LE, ORU_AUDIO_FORMAT_S16_BE, ORU_AUDIO_FORMAT_S16, ORU_AUDIO_FORMAT_S16_OE},
		{ORU_AUDIO_FORMAT_U16_LE, ORU_AUDIO_FORMAT_U16_BE, ORU_AUDIO_FORMAT_U16, ORU_AUDIO_FORMAT_U16_OE},
		{ORU_AUDIO_FORMAT_S24_32_LE, ORU_AUDIO_FORMAT_S24_32_BE, ORU_AUDIO_FORMAT_S24_32, ORU_AUDIO_FORMAT_S24_32_OE},
		{ORU_AUDIO_FORMAT_U24_32_LE, ORU_AUDIO_FORMAT_U24_32_BE, ORU_AUDIO_FORMAT_U24_32, ORU_AUDIO_FORMAT_U24_32_OE},
		{ORU_AUDIO_FORMAT_S32_LE, ORU_AUDIO_FORMAT_S32_BE, ORU_AUDIO_FORMAT_S32, ORU_AUDIO_FORMAT_S32_OE},
		{ORU_AUDIO_FORMAT_U32_LE, ORU_AUDIO_FORMAT_U32_BE, ORU_AUDIO_FORMAT_U32, ORU_AUDIO_FORMAT_U32_OE},
		{ORU_AUDIO_FORMAT_S24_LE, ORU_AUDIO_FORMAT_S24_BE, ORU_AUDIO_FORMAT_S24, ORU_AUDIO_FORMAT_S24_OE},
		{ORU_AUDIO_FORMAT_U24_LE, ORU_AUDIO_FORMAT_U24_BE, ORU_AUDIO_FORMAT_U24, ORU_AUDIO_FORMAT_U24_OE},
		{ORU_AUDIO_FORMAT_S20_LE, ORU_AUDIO_FORMAT_S20_BE, ORU_AUDIO_FORMAT_S20, ORU_AUDIO_FORMAT_S20_OE},
		{ORU_AUDIO_FORMAT_U20_LE, ORU_AUDIO_FORMAT_U20_BE, ORU_AUDIO_FORMAT_U20, ORU_AUDIO_FORMAT_U20_OE},
		{ORU_AUDIO_FORMAT_S18_LE, ORU_AUDIO_FORMAT_S18_BE, ORU_AUDIO_FORMAT_S18, ORU_AUDIO_FORMAT_S18_OE},
		{ORU_AUDIO_FORMAT_U18_LE, ORU_AUDIO_FORMAT_U18_BE, ORU_AUDIO_FORMAT_U18, ORU_AUDIO_FORMAT_U18_OE},
		{ORU_AUDIO_FORMAT_F32_LE, ORU_AUDIO_FORMAT_F32_BE, ORU_AUDIO_FORMAT_F32, ORU_AUDIO_FORMAT_F32_OE},
		{ORU_AUDIO_FORMAT_F64_LE, ORU_AUDIO_FORMAT_F64_BE, ORU_AUDIO_FORMAT_F64, ORU_AUDIO_FORMAT_F64_OE},
	};
	for (uint32_t k = 0; k < std::size(families); k++) {
		SCOPED_TRACE(::testing::Message() << "family " << k);
		const auto &f = families[k];
		// Each family takes two neighbouring ids, little-endian first, starting at 259: family 0
		// has 259 and 260, family 13, the F64 one, has 259 + 26 = 285 and 286.
		EXPECT_EQ(f.le, 259 + 2 * k);
		EXPECT_EQ(f.be, 260 + 2 * k);
		// The bare name means the system's own byte order and "OE" the opposite one, so the two
		// always cover the pair between them.
		EXPECT_EQ(f.bare, big_endian ? f.be : f.le);
		EXPECT_EQ(f.oe, big_endian ? f.le : f.be);
	}
	static_assert(ORU_AUDIO_FORMAT_UNKNOWN == 0 && ORU_AUDIO_FORMAT_ENCODED == 1);
	// The START values only mark where a block begins; the first real format is one above, 257
	// after 256 here and 513 after 512 in the planar block.
	static_assert(ORU_AUDIO_FORMAT_START_Interleaved == 256 && ORU_AUDIO_FORMAT_S8 == 257 &&
		      ORU_AUDIO_FORMAT_U8 == 258 && ORU_AUDIO_FORMAT_ULAW == 287 && ORU_AUDIO_FORMAT_ALAW == 288);
	static_assert(ORU_AUDIO_FORMAT_START_Planar == 512 && ORU_AUDIO_FORMAT_U8P == 513 &&
		      ORU_AUDIO_FORMAT_S16P == 514 && ORU_AUDIO_FORMAT_S24_32P == 515 && ORU_AUDIO_FORMAT_S32P == 516 &&
		      ORU_AUDIO_FORMAT_S24P == 517 && ORU_AUDIO_FORMAT_F32P == 518 && ORU_AUDIO_FORMAT_F64P == 519 &&
		      ORU_AUDIO_FORMAT_S8P == 520 && ORU_AUDIO_FORMAT_START_Other == 1024);
	// The DSP names are second names for planar ids. Note that DSP_S32 shares 515 with S24_32P,
	// not 516 with S32P; the float ones equal F32P and F64P.
	static_assert(ORU_AUDIO_FORMAT_DSP_S32 == 515 && ORU_AUDIO_FORMAT_DSP_F32 == 518 &&
		      ORU_AUDIO_FORMAT_DSP_F64 == 519);
}

/* Enumerator values and record layouts, checked when this file compiles. */
static_assert(ORU_AUDIO_CHANNEL_UNKNOWN == 0 && ORU_AUDIO_CHANNEL_NA == 1 && ORU_AUDIO_CHANNEL_MONO == 2 &&
	      ORU_AUDIO_CHANNEL_FL == 3 && ORU_AUDIO_CHANNEL_LFE == 6 && ORU_AUDIO_CHANNEL_RR == 13 &&
	      ORU_AUDIO_CHANNEL_LFE2 == 25 && ORU_AUDIO_CHANNEL_TSR == 32 && ORU_AUDIO_CHANNEL_LLFE == 33 &&
	      ORU_AUDIO_CHANNEL_RLFE == 34 && ORU_AUDIO_CHANNEL_BRC == 37);
// The AUX ids run on from the block start: AUX63 is 4096 + 63 = 4159. The block itself reaches to
// 0x1fff, well beyond the 64 named channels.
static_assert(ORU_AUDIO_CHANNEL_START_Aux == 0x1000 && ORU_AUDIO_CHANNEL_AUX0 == 4096 &&
	      ORU_AUDIO_CHANNEL_AUX31 == 4127 && ORU_AUDIO_CHANNEL_AUX63 == 4159 &&
	      ORU_AUDIO_CHANNEL_LAST_Aux == 0x1fff && ORU_AUDIO_CHANNEL_START_Custom == 0x10000);
// The channel limit also sizes the position array in the record checked next: 16 bytes of leading
// fields plus 64 * 4 make 272.
static_assert(ORU_AUDIO_FLAG_NO_POSITIONS == 1 && ORU_AUDIO_MAX_CHANNELS == 64);

/* field order and widths of the description */
static_assert(offsetof(oru_audio_info_raw, format) == 0 && offsetof(oru_audio_info_raw, flags) == 4 &&
	      offsetof(oru_audio_info_raw, rate) == 8 && offsetof(oru_audio_info_raw, channels) == 12 &&
	      offsetof(oru_audio_info_raw, position) == 16 && sizeof(oru_audio_info_raw) == 16 + 64 * 4);
// name follows two 4-byte fields, so its offset is 8 with 4-byte and 8-byte pointers alike. The
// offset of values would differ between them and is not pinned.
static_assert(offsetof(oru_type_info, type) == 0 && offsetof(oru_type_info, parent) == 4 &&
	      offsetof(oru_type_info, name) == 8);
// The END values are exclusive, one above the last id of their block: 21 after Pod at 20.
static_assert(ORU_TYPE_START == 0 && ORU_TYPE_Id == 3 && ORU_TYPE_Int == 4 && ORU_TYPE_Array == 13 &&
	      ORU_TYPE_Object == 15 && ORU_TYPE_Pod == 20 && ORU_TYPE_BASIC_END == 21);
// The pointer, event, command and object blocks lie 0x10000 apart, which leaves room to append
// ids. An id added at the end of a block moves its END value, and the number here with it.
static_assert(ORU_TYPE_POINTER_START == 0x10000 && ORU_TYPE_POINTER_Dict == 0x10003 &&
	      ORU_TYPE_POINTER_END == 0x10004 && ORU_TYPE_EVENT_END == 0x20003 &&
	      ORU_TYPE_COMMAND_END == 0x30003 && ORU_TYPE_OBJECT_Format == 0x40003 &&
	      ORU_TYPE_OBJECT_ParamTag == 0x4000d && ORU_TYPE_OBJECT_END == 0x4000e &&
	      ORU_TYPE_VENDOR_Quorvel == 0x2000000 && ORU_TYPE_VENDOR_Other == 0x7f000000);
/* the classic block-end names stay what they were, of the same enum type as the new ones */
static_assert(_ORU_TYPE_LAST == ORU_TYPE_BASIC_END && _ORU_TYPE_POINTER_LAST == ORU_TYPE_POINTER_END &&
	      _ORU_TYPE_EVENT_LAST == ORU_TYPE_EVENT_END && _ORU_TYPE_COMMAND_LAST == ORU_TYPE_COMMAND_END &&
	      _ORU_TYPE_OBJECT_LAST == ORU_TYPE_OBJECT_END);
// Equal values alone would not show a changed type, so the type is compared separately.
static_assert(std::is_same_v<decltype(_ORU_TYPE_OBJECT_LAST), decltype(ORU_TYPE_OBJECT_START)>);
// The audio format keys are consecutive, from 65537 (0x10001) for the format to 65541 for the
// positions.
static_assert(ORU_PARAM_EnumFormat == 3 && ORU_MEDIA_TYPE_audio == 1 && ORU_MEDIA_SUBTYPE_raw == 1 &&
	      ORU_FORMAT_mediaType == 1 && ORU_FORMAT_mediaSubtype == 2 && ORU_FORMAT_AUDIO_format == 65537 &&
	      ORU_FORMAT_AUDIO_flags == 65538 && ORU_FORMAT_AUDIO_rate == 65539 &&
	      ORU_FORMAT_AUDIO_channels == 65540 && ORU_FORMAT_AUDIO_position == 65541);

} // namespace
