/*
 * Checks how audio properties given as text become a raw audio description and how a channel
 * position list is parsed. The table tests run dictionaries through module_parse and compare the
 * whole record in expect_info: properties found under the requested keys go in first, then the
 * defaults fill what is still unset. The update tests drive the single-key setter directly, with
 * and without force. A second table calls the position parser alone, on buffers without a
 * terminator and with sentinel-filled outputs, so a write that should not happen shows up. The
 * long strings and id lists are namespace-scope objects that the tables use, so they must be
 * defined above them.
 */
#include <oru/param/audio/raw-json.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using props = std::vector<std::pair<const char *, const char *>>;

/* The audio set-up's defaults, in its order. */
const oru_dict_item module_default_items[] = {
	{"audio.format", "S16"},
	{"audio.rate", "48000"},
	{"audio.position", "[ FL FR ]"},
};
// There is no audio.channels default. A count that was not given comes from the default position
// list: "[ FL FR ]" yields 2 channels and clears the no-positions flag in one step.
const oru_dict module_defaults = ORU_DICT_INIT_ARRAY(module_default_items);

std::string repeat(char c, size_t n)
{
	return std::string(n, c);
}

/* A description filled the way the audio set-up fills it, starting from a record full of junk so
 * that every field must be written. */
oru_audio_info_raw module_parse(const props &p, uint32_t dict_flags = 0)
{
	std::vector<oru_dict_item> items;
	for (const auto &[k, v] : p)
		items.push_back({k, v});
	// The data pointer is taken only after the last push_back, because growing the vector may move
	// its storage. The dictionary borrows both the array and the strings, which have to live until
	// the call below returns.
	oru_dict dict = {dict_flags, static_cast<uint32_t>(items.size()), items.data()};
	oru_audio_info_raw info;
	std::memset(&info, 0xA5, sizeof(info));
	// The keys are variadic and end at the null pointer. Their order matters: audio.channels is
	// applied before audio.position, so a usable list replaces an explicit count. Channels "4"
	// with "[ FL FR ]" therefore ends at 2, whichever comes first in the dictionary.
	int res = oru_audio_info_raw_init_dict_keys(&info, &module_defaults, &dict, "audio.format", "audio.rate",
						    "audio.channels", "audio.position", nullptr);
	// This has to be an EXPECT, since the fatal ASSERT macros return without a value and cannot be
	// used in a function that returns one.
	EXPECT_EQ(res, 0);
	return info;
}

// Compares each position slot, not just the first channels ones. With a bare count such as 6,
// positions is empty and all slots must be zero while channels is still 6.
void expect_info(const oru_audio_info_raw &info, uint32_t format, uint32_t rate, uint32_t channels, uint32_t flags,
		 const std::vector<uint32_t> &positions)
{
	EXPECT_EQ(info.format, format);
	EXPECT_EQ(info.rate, rate);
	EXPECT_EQ(info.channels, channels);
	EXPECT_EQ(info.flags, flags);
	/* the listed positions, then zeros from the reset */
	for (size_t i = 0; i < ORU_AUDIO_MAX_CHANNELS; i++)
		EXPECT_EQ(info.position[i], i < positions.size() ? positions[i] : 0u) << "position " << i;
}

struct module_case {
	const char *what;
	// Holds plain pointers, so a row may only refer to literals or to strings that outlive the
	// tests. The c_str() of a temporary would dangle by the time the row runs.
	props p;
	uint32_t format, rate, channels, flags;
	std::vector<uint32_t> positions;
};

// These strings sit on both sides of the element length limit: 255 bytes are accepted, 256 are
// not. They must stay above module_cases, which stores their c_str() pointers, because objects in
// one source file are initialised in order of definition.
const std::string long255 = repeat('A', 255);
const std::string long256 = repeat('A', 256);
const std::string long300 = repeat('B', 300);
// The 255-byte word is accepted as an element but names no channel, so it stores 0 and FL follows
// it: positions {0, 3}, 2 channels.
const std::string list_255 = "[ " + long255 + " FL ]";
// One byte more and parsing stops before anything is stored. The count stays 0, so the default
// list applies and the result is FL FR.
const std::string list_256 = "[ " + long256 + " FL ]";
// The quotes count towards the limit: 253 letters plus 2 quotes make 255 bytes and fit, while 254
// letters make 256 and do not.
const std::string list_quoted_253 = "[ \"" + repeat('A', 253) + "\" FL ]";
const std::string list_quoted_254 = "[ \"" + repeat('A', 254) + "\" FL ]";
// An oversized element ends the list but keeps what came before it: FL is stored, FR is never
// reached, and the count is 1.
const std::string list_second_300 = "[ FL " + long300 + " FR ]";

// Builds a bracketed list of n numbered names plus an optional last one. For n = 2 and no extra it
// gives "[ AUX0 AUX1 ]"; 64 names with "FL" added make the 65th element that must be dropped.
std::string aux_list(size_t n, const char *extra)
{
	std::string s = "[";
	for (size_t i = 0; i < n; i++)
		s += " AUX" + std::to_string(i);
	if (extra != nullptr)
		s += std::string(" ") + extra;
	return s + " ]";
}
const std::string list_64 = aux_list(64, nullptr);
const std::string list_65 = aux_list(64, "FL");

// The ids expected for aux_list, relying on the AUX channel ids being consecutive from AUX0.
std::vector<uint32_t> aux_ids(size_t n)
{
	std::vector<uint32_t> v;
	for (uint32_t i = 0; i < n; i++)
		v.push_back(ORU_AUDIO_CHANNEL_AUX0 + i);
	return v;
}

const uint32_t S16 = ORU_AUDIO_FORMAT_S16;
// Expected wherever a channel count was set but no position list was stored.
const uint32_t NOPOS = ORU_AUDIO_FLAG_NO_POSITIONS;
const std::vector<uint32_t> FL_FR = {3, 4};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// module_case. Without it a failing row would be printed as raw bytes.
void PrintTo(const module_case &c, std::ostream *os)
{
	*os << c.what;
}

class module_defaults_test : public ::testing::TestWithParam<module_case> {};

TEST_P(module_defaults_test, fills_description)
{
	const module_case &c = GetParam();
	// The comparisons fail inside expect_info, at the same lines for every row. The trace adds the
	// row's description to tell them apart.
	SCOPED_TRACE(c.what);
	expect_info(module_parse(c.p), c.format, c.rate, c.channels, c.flags, c.positions);
}

// After the properties, each row gives the expected format, rate, channels, flags and positions.
// Rates follow C number prefixes: "044" is octal, 4 * 8 + 4 = 36, and "0xAC44" is 44100. A
// rejected rate leaves 0, which the default turns into 48000. The huge negative rate would become
// 1 if negated modulo 2^64, so that row catches a parser that accepts the wrapped value.
const module_case module_cases[] = {
	{"no properties", {}, S16, 48000, 2, 0, FL_FR},
	{"unrelated keys", {{"node.name", "x"}, {"audio.bits", "24"}}, S16, 48000, 2, 0, FL_FR},

	{"format F32LE", {{"audio.format", "F32LE"}}, 283, 48000, 2, 0, FL_FR},
	{"format S16BE", {{"audio.format", "S16BE"}}, 260, 48000, 2, 0, FL_FR},
	{"format ENCODED", {{"audio.format", "ENCODED"}}, 1, 48000, 2, 0, FL_FR},
	{"format f32: unknown, default", {{"audio.format", "f32"}}, S16, 48000, 2, 0, FL_FR},
	{"format XYZ: unknown, default", {{"audio.format", "XYZ"}}, S16, 48000, 2, 0, FL_FR},
	{"format empty: default", {{"audio.format", ""}}, S16, 48000, 2, 0, FL_FR},
	{"format null value: skipped", {{"audio.format", nullptr}}, S16, 48000, 2, 0, FL_FR},

	{"rate decimal", {{"audio.rate", "44100"}}, S16, 44100, 2, 0, FL_FR},
	{"rate hex", {{"audio.rate", "0xAC44"}}, S16, 44100, 2, 0, FL_FR},
	{"rate octal", {{"audio.rate", "044"}}, S16, 36, 2, 0, FL_FR},
	{"rate 32-bit max", {{"audio.rate", "4294967295"}}, S16, 4294967295u, 2, 0, FL_FR},
	{"rate trailing blank", {{"audio.rate", "44100 "}}, S16, 48000, 2, 0, FL_FR},
	{"rate above 32 bits", {{"audio.rate", "4294967296"}}, S16, 48000, 2, 0, FL_FR},
	{"rate -1", {{"audio.rate", "-1"}}, S16, 48000, 2, 0, FL_FR},
	{"rate wrapped huge negative", {{"audio.rate", "-18446744073709551615"}}, S16, 48000, 2, 0, FL_FR},
	{"rate abc", {{"audio.rate", "abc"}}, S16, 48000, 2, 0, FL_FR},
	{"rate 0 is unset", {{"audio.rate", "0"}}, S16, 48000, 2, 0, FL_FR},

	{"channels 6 alone skips the default list", {{"audio.channels", "6"}}, S16, 48000, 6, NOPOS, {}},
	{"channels 100 clamps", {{"audio.channels", "100"}}, S16, 48000, 64, NOPOS, {}},
	{"channels 0 is unset", {{"audio.channels", "0"}}, S16, 48000, 2, 0, FL_FR},
	{"channels 4 then a list of 2", {{"audio.channels", "4"}, {"audio.position", "[ FL FR ]"}}, S16, 48000, 2, 0,
	 FL_FR},
	{"list order in dict does not matter", {{"audio.position", "[ FC ]"}, {"audio.channels", "4"}}, S16, 48000, 1,
	 0, {5}},
	{"channels 3 with an empty list", {{"audio.channels", "3"}, {"audio.position", "[ ]"}}, S16, 48000, 2, 0,
	 FL_FR},

	{"list of 4", {{"audio.position", "[ FL FR FC LFE ]"}}, S16, 48000, 4, 0, {3, 4, 5, 6}},
	{"bare list with comma", {{"audio.position", "FL,FR"}}, S16, 48000, 2, 0, FL_FR},
	{"bare list with blank", {{"audio.position", "FL FR"}}, S16, 48000, 2, 0, FL_FR},
	{"bare list of 3 loses its last word", {{"audio.position", "FL FR FC"}}, S16, 48000, 2, 0, FL_FR},
	{"bare list of 3 and a blank", {{"audio.position", "FL FR FC "}}, S16, 48000, 3, 0, {3, 4, 5}},
	{"bracketed list of 3", {{"audio.position", "[ FL FR FC ]"}}, S16, 48000, 3, 0, {3, 4, 5}},
	{"unknown name keeps its place", {{"audio.position", "[ FL XX FR ]"}}, S16, 48000, 3, 0, {3, 0, 4}},
	{"quoted name", {{"audio.position", "[ \"FL\" FR ]"}}, S16, 48000, 2, 0, FL_FR},
	{"quoted name with u-escape", {{"audio.position", "[ \"F\\u004C\" ]"}}, S16, 48000, 1, 0, {3}},
	{"nested container is one unnamed element", {{"audio.position", "[ FL [ X Y ] FR ]"}}, S16, 48000, 3, 0,
	 {3, 0, 4}},
	{"text after the bracket is ignored", {{"audio.position", "[ FC ] LFE"}}, S16, 48000, 1, 0, {5}},
	{"unknown names only still clear the flag", {{"audio.position", "[ XX ]"}}, S16, 48000, 1, 0, {0}},
	{"empty array: default list", {{"audio.position", "[ ]"}}, S16, 48000, 2, 0, FL_FR},
	{"object: default list", {{"audio.position", "{ }"}}, S16, 48000, 2, 0, FL_FR},
	{"empty text: default list", {{"audio.position", ""}}, S16, 48000, 2, 0, FL_FR},
	{"blank text: default list", {{"audio.position", "   "}}, S16, 48000, 2, 0, FL_FR},
	{"tokenizer error first: default list", {{"audio.position", "]"}}, S16, 48000, 2, 0, FL_FR},
	{"null position value: skipped", {{"audio.position", nullptr}}, S16, 48000, 2, 0, FL_FR},

	{"64 positions", {{"audio.position", list_64.c_str()}}, S16, 48000, 64, 0, aux_ids(64)},
	{"65 positions keep 64", {{"audio.position", list_65.c_str()}}, S16, 48000, 64, 0, aux_ids(64)},
	{"255-byte element fits", {{"audio.position", list_255.c_str()}}, S16, 48000, 2, 0, {0, 3}},
	{"256-byte element ends the list before it: default", {{"audio.position", list_256.c_str()}}, S16, 48000, 2, 0,
	 FL_FR},
	{"quoted 253 A's fit", {{"audio.position", list_quoted_253.c_str()}}, S16, 48000, 2, 0, {0, 3}},
	{"quoted 254 A's is a 256-byte token: default", {{"audio.position", list_quoted_254.c_str()}}, S16, 48000, 2,
	 0, FL_FR},
	{"second element of 300 chars", {{"audio.position", list_second_300.c_str()}}, S16, 48000, 1, 0, {3}},

	{"everything given", {{"audio.format", "F64BE"}, {"audio.rate", "96000"}, {"audio.position", "[ MONO ]"}}, 286,
	 96000, 1, 0, {2}},
};

INSTANTIATE_TEST_SUITE_P(raw_json, module_defaults_test, ::testing::ValuesIn(module_cases),
			 [](const ::testing::TestParamInfo<module_case> &p) {
				 // Test names allow only letters, digits and underscores, so the descriptions
				 // cannot serve as names. The index can, but inserting a row renumbers the ones
				 // after it.
				 return "case" + std::to_string(p.index);
			 });

TEST(raw_json_test, null_dict_applies_defaults_only)
{
	oru_audio_info_raw info;
	// Junk again, so the zeros that expect_info demands behind the second position prove that the
	// record is reset on this path too.
	std::memset(&info, 0x5A, sizeof(info));
	EXPECT_EQ(oru_audio_info_raw_init_dict_keys(&info, &module_defaults, nullptr, "audio.format", "audio.rate",
						    "audio.channels", "audio.position", nullptr),
		  0);
	expect_info(info, S16, 48000, 2, 0, FL_FR);
}

TEST(raw_json_test, empty_key_list_applies_defaults_only)
{
	const oru_dict_item items[] = {{"audio.rate", "44100"}};
	oru_dict dict = ORU_DICT_INIT_ARRAY(items);
	oru_audio_info_raw info;
	// The first variadic argument is already the terminator, so the dictionary's 44100 is never
	// looked up and the default 48000 wins.
	oru_audio_info_raw_init_dict_keys(&info, &module_defaults, &dict, nullptr);
	expect_info(info, S16, 48000, 2, 0, FL_FR);
}

TEST(raw_json_test, sorted_dict_is_searched)
{
	// Entries must stay in ascending key order, as the sorted initialiser below declares.
	// audio.position is missing on purpose of the lookup: it has to miss, and the 8 channels then
	// keep the default list from being applied.
	const oru_dict_item items[] = {
		{"audio.channels", "8"},
		{"audio.format", "S32LE"},
		{"audio.rate", "22050"},
		{"node.name", "n"},
	};
	oru_dict dict = ORU_DICT_INIT_SORTED_ARRAY(items);
	oru_audio_info_raw info;
	oru_audio_info_raw_init_dict_keys(&info, &module_defaults, &dict, "audio.format", "audio.rate",
					  "audio.channels", "audio.position", nullptr);
	expect_info(info, 267, 22050, 8, NOPOS, {});
}

TEST(raw_json_test, defaults_are_walked_in_order_and_may_hold_any_key)
{
	const oru_dict_item items[] = {
		{"audio.rate", "44100"},
		{"audio.rate", "8000"},		/* unforced: the first one already set it */
		{"other.key", "1"},
		{"audio.channels", "3"},
		{"audio.position", "[ FL FR ]"},	/* channels is set, so skipped */
		{"audio.format", "XYZ"},	/* stores 0, leaving format open... */
		{"audio.format", "U8"},		/* ...for this one */
	};
	oru_dict defaults = ORU_DICT_INIT_ARRAY(items);
	oru_audio_info_raw info;
	// The empty key list restricts only the dictionary lookup. The defaults are all walked
	// regardless, including keys nobody asked for.
	oru_audio_info_raw_init_dict_keys(&info, &defaults, nullptr, nullptr);
	expect_info(info, ORU_AUDIO_FORMAT_U8, 44100, 3, NOPOS, {});
}

TEST(raw_json_test, key_listed_twice_is_applied_twice)
{
	/* the forced list replaces the count each time; a position key listed after the channel key
	 * sets channels from its own count */
	const oru_dict_item items[] = {{"audio.channels", "5"}, {"audio.position", "[ FC ]"}};
	oru_dict dict = ORU_DICT_INIT_ARRAY(items);
	oru_audio_info_raw info;
	// The count goes 1, 5, 1. Had the repeated audio.position been applied only once, it would end
	// at 5.
	oru_audio_info_raw_init_dict_keys(&info, &module_defaults, &dict, "audio.position", "audio.channels",
					  "audio.position", nullptr);
	expect_info(info, S16, 48000, 1, 0, {5});
}

// One record is carried through all steps, so each expectation builds on the calls before it and
// the steps cannot be reordered. The setter returns 1 when it stored something and 0 when it left
// the value out, not the number of positions.
TEST(raw_json_test, update_forced_and_unforced)
{
	// Zero-initialised so that the later check of position[0] can tell a skipped list from a
	// stored FC, which would be 5.
	oru_audio_info_raw info{};
	info.format = ORU_AUDIO_FORMAT_F32;
	info.rate = 44100;
	info.channels = 2;
	info.flags = NOPOS;

	/* unforced on set fields: nothing, whatever the value */
	for (const char *name : {"XYZ", "S16", "F64LE"}) {
		SCOPED_TRACE(name);
		EXPECT_EQ(oru_audio_info_raw_update(&info, "audio.format", name, false), 0);
		EXPECT_EQ(info.format, static_cast<uint32_t>(ORU_AUDIO_FORMAT_F32));
	}
	EXPECT_EQ(oru_audio_info_raw_update(&info, "audio.rate", "8000", false), 0);
	EXPECT_EQ(info.rate, 44100u);
	EXPECT_EQ(oru_audio_info_raw_update(&info, "audio.channels", "8", false), 0);
	EXPECT_EQ(info.channels, 2u);
	/* channels set: the list is skipped although no positions were ever stored */
	EXPECT_EQ(oru_audio_info_raw_update(&info, "audio.position", "[ FC ]", false), 0);
	EXPECT_EQ(info.position[0], 0u);
	EXPECT_EQ(info.flags, NOPOS);

	/* forced */
	EXPECT_EQ(oru_audio_info_raw_update(&info, "audio.rate", "8000", true), 1);
	EXPECT_EQ(info.rate, 8000u);
	EXPECT_EQ(oru_audio_info_raw_update(&info, "audio.rate", "junk", true), 0);	/* unchanged */
	// An unreadable number keeps the old rate, unlike an unknown format name, which overwrites the
	// format with 0 further down.
	EXPECT_EQ(info.rate, 8000u);
	EXPECT_EQ(oru_audio_info_raw_update(&info, "audio.channels", "65", true), 1);
	// Clamping to 64 still counts as a store, hence the 1 above.
	EXPECT_EQ(info.channels, 64u);
	EXPECT_EQ(oru_audio_info_raw_update(&info, "audio.position", "[ FC LFE ]", true), 1);
	EXPECT_EQ(info.channels, 2u);
	EXPECT_EQ(info.position[0], 5u);
	EXPECT_EQ(info.position[1], 6u);
	EXPECT_EQ(info.flags, 0u);
	EXPECT_EQ(oru_audio_info_raw_update(&info, "audio.format", "XYZ", true), 1);
	EXPECT_EQ(info.format, 0u);

	/* a forced empty array stores no position but does reset the count */
	EXPECT_EQ(oru_audio_info_raw_update(&info, "audio.position", "[ ]", true), 0);
	EXPECT_EQ(info.channels, 0u);
	// The old FC is still there: the position table is not cleared, so entries at or beyond
	// channels may be stale and must not be read.
	EXPECT_EQ(info.position[0], 5u);
}

TEST(raw_json_test, update_null_key_and_values)
{
	oru_audio_info_raw info{};
	info.format = ORU_AUDIO_FORMAT_F32;
	info.rate = 44100;
	info.channels = 2;
	info.flags = NOPOS;
	info.position[0] = 3;
	// Taken after the set-up, as the reference for the byte comparison that shows the ignored
	// calls changed nothing.
	const oru_audio_info_raw before = info;

	EXPECT_EQ(oru_audio_info_raw_update(&info, nullptr, "S16", true), 0);
	// Keys are matched case-sensitively, so this one is unknown.
	EXPECT_EQ(oru_audio_info_raw_update(&info, "audio.Format", "S16", true), 0);
	EXPECT_EQ(oru_audio_info_raw_update(&info, "audio.rate", nullptr, true), 0);
	EXPECT_EQ(oru_audio_info_raw_update(&info, "audio.channels", nullptr, true), 0);
	/* a null list is ignored, forced or not */
	EXPECT_EQ(oru_audio_info_raw_update(&info, "audio.position", nullptr, true), 0);
	// With channels set, an unforced list is skipped before its value matters. Clearing the count
	// makes the null value itself the reason for the 0.
	info.channels = 0;
	EXPECT_EQ(oru_audio_info_raw_update(&info, "audio.position", nullptr, false), 0);
	// Put back, or the comparison with the snapshot would fail on the test's own change.
	info.channels = 2;
	EXPECT_EQ(std::memcmp(&info, &before, sizeof(info)), 0);

	/* a null format name is a name that is not in the table */
	EXPECT_EQ(oru_audio_info_raw_update(&info, "audio.format", nullptr, true), 1);
	EXPECT_EQ(info.format, 0u);

	EXPECT_EQ(oru_audio_info_raw_update(nullptr, "audio.rate", "1", true), 0);
	// A null record is an error here, while the setter above just reports that nothing was stored.
	EXPECT_EQ(oru_audio_info_raw_init_dict_keys(nullptr, &module_defaults, nullptr, nullptr), -EINVAL);
}

/* oru_audio_parse_position on its own, with sentinels around what it may write. */
struct position_case {
	const char *what;
	// Owned by the row, so unlike the pointers in module_case it can be built from a temporary
	// such as repeat().
	std::string text;
	int result;
	// Separates two kinds of result 0: "[ ]" opens an array and writes a count of 0, while empty
	// text or "{ FL }" must leave the caller's count untouched.
	bool count_written;
	std::vector<uint32_t> positions;
};

void PrintTo(const position_case &c, std::ostream *os)
{
	*os << c.what;
}

class parse_position_test : public ::testing::TestWithParam<position_case> {};

TEST_P(parse_position_test, stores_and_counts)
{
	const position_case &c = GetParam();
	SCOPED_TRACE(c.what);
	// Not 0, because 0 is what an unknown name stores. "[FL,[X,Y],FR]" must give 3, 0, 4, and a
	// slot that was never written has to look different from that 0.
	const uint32_t sentinel = 0xDEADBEEF;
	uint32_t position[ORU_AUDIO_MAX_CHANNELS];
	for (auto &p : position)
		p = sentinel;
	uint32_t n = sentinel;
	/* an exact-size copy without a NUL: a read past len is caught by ASan */
	std::vector<char> bytes(c.text.begin(), c.text.end());
	EXPECT_EQ(oru_audio_parse_position(bytes.data(), bytes.size(), position, &n), c.result);
	EXPECT_EQ(n, c.count_written ? static_cast<uint32_t>(c.result) : sentinel);
	// Slots behind the result must keep the sentinel: the parser writes only what it found, and
	// the zeros expected in expect_info come from the record's reset instead.
	for (size_t i = 0; i < ORU_AUDIO_MAX_CHANNELS; i++)
		EXPECT_EQ(position[i], i < c.positions.size() ? c.positions[i] : sentinel) << "position " << i;
}

// Each row gives the text, the result, whether the count is written, and the ids stored. The two
// longest rows both end at 64, the size of the position array, so the 65th name must not be
// written.
const position_case position_cases[] = {
	{"bracketed", "[ FL FR ]", 2, true, {3, 4}},
	{"garbage after the bracket", "[ FL FR ] garbage", 2, true, {3, 4}},
	{"comma list", "FL,FR", 2, true, {3, 4}},
	{"single bare word", "MONO", 1, true, {2}},
	{"bare triple loses the last word", "FL FR FC", 2, true, {3, 4}},
	{"bare triple and blank", "FL FR FC ", 3, true, {3, 4, 5}},
	{"unclosed array", "[ FL FR", 1, true, {3}},
	{"stray closing bracket", "FL ]", 1, true, {3}},
	{"quoted and bare", "\"FL\" FR", 2, true, {3, 4}},
	{"nested array", "[FL,[X,Y],FR]", 3, true, {3, 0, 4}},
	{"leading comment", "# c\n[ FL ]", 1, true, {3}},
	{"empty array", "[ ]", 0, true, {}},
	{"first element too long", "[ " + repeat('A', 256) + " FL ]", 0, true, {}},
	{"empty text", "", 0, false, {}},
	{"blank text", " \t\n", 0, false, {}},
	{"comment only", "# nothing", 0, false, {}},
	{"object", "{ FL }", 0, false, {}},
	{"error on the first token", "]", 0, false, {}},
	{"control byte first", "\x01", 0, false, {}},
	{"64 names", aux_list(64, nullptr), 64, true, aux_ids(64)},
	{"65 names", aux_list(64, "FL"), 64, true, aux_ids(64)},
};

INSTANTIATE_TEST_SUITE_P(raw_json, parse_position_test, ::testing::ValuesIn(position_cases),
			 [](const ::testing::TestParamInfo<position_case> &p) {
				 return "case" + std::to_string(p.index);
			 });

TEST(raw_json_test, parse_position_reads_only_len_bytes)
{
	uint32_t position[ORU_AUDIO_MAX_CHANNELS] = {};
	uint32_t n = 0;
	const char text[] = "FL FR FC LFE";
	// Only "FL" lies within the length, although the text goes on with more valid names.
	EXPECT_EQ(oru_audio_parse_position(text, 2, position, &n), 1);
	EXPECT_EQ(n, 1u);
	EXPECT_EQ(position[0], 3u);
	EXPECT_EQ(oru_audio_parse_position(text, 0, position, &n), 0);
	// Still 1 from the first call: a length of 0 leaves the count alone, so callers cannot rely on
	// it being reset.
	EXPECT_EQ(n, 1u);
}

TEST(raw_json_test, parse_position_null_arguments)
{
	uint32_t position[ORU_AUDIO_MAX_CHANNELS] = {};
	uint32_t n = 7;
	EXPECT_EQ(oru_audio_parse_position(nullptr, 5, position, &n), 0);
	EXPECT_EQ(oru_audio_parse_position("FL", 2, nullptr, &n), 0);
	EXPECT_EQ(oru_audio_parse_position("FL", 2, position, nullptr), 0);
	EXPECT_EQ(n, 7u);
	// The last call had a usable table but no count pointer, and it must not store FL (3) there
	// either.
	EXPECT_EQ(position[0], 0u);
}

} // namespace
