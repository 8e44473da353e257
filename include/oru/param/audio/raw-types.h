/* Name tables of the sample formats and channel positions, and their lookups by short name. */
#ifndef ORU_PARAM_AUDIO_RAW_TYPES_H
#define ORU_PARAM_AUDIO_RAW_TYPES_H

#include <stddef.h>
#include <stdint.h>

#include <oru/param/audio/raw.h>
#include <oru/utils/type.h>

/* Leading part of the full type names in the format table; it stays a plain string literal because
   the macros below join it to others by literal concatenation. */
#define ORU_TYPE_INFO_AudioFormat "Oru:Enum:AudioFormat"
/* Ends in ':' so that what follows it is exactly the short name: "Oru:Enum:AudioFormat:" joined
   with "S16LE" gives "Oru:Enum:AudioFormat:S16LE", whose short name is "S16LE". */
#define ORU_TYPE_INFO_AUDIO_FORMAT_BASE ORU_TYPE_INFO_AudioFormat ":"

#define ORU_TYPE_INFO_AudioChannel "Oru:Enum:AudioChannel"
#define ORU_TYPE_INFO_AUDIO_CHANNEL_BASE ORU_TYPE_INFO_AudioChannel ":"

/* constexpr in C++ so that the checks below can read the tables at compile time */
#ifdef __cplusplus
#define ORU_TYPE_TABLE_ static constexpr
#else
/* C cannot read the elements of a const array in a constant expression, so a C build checks only
   the table sizes; the content checks further down need the C++ branch. */
#define ORU_TYPE_TABLE_ static const
#endif

/* The trailing comma belongs to the macro, so rows are listed without separators. The name must be
   a string literal, since it is pasted behind the prefix at compile time. */
#define ORU_AUDIO_FORMAT_ROW_(id, name) { (id), ORU_TYPE_Int, ORU_TYPE_INFO_AUDIO_FORMAT_BASE name, NULL },

/* Row positions matter, not just contents: the checks below address the little/big-endian pairs as
   rows 4 to 31 and the aliases as rows 42 to 69, so inserting a row means adjusting those numbers
   and the size check. Aliases share ids with earlier rows; a front-to-back scan by id therefore
   meets the explicit name such as "S16LE" before "S16". */
ORU_TYPE_TABLE_ struct oru_type_info oru_type_audio_format[] = {
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_UNKNOWN, "UNKNOWN")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_ENCODED, "ENCODED")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_S8, "S8")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_U8, "U8")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_S16_LE, "S16LE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_S16_BE, "S16BE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_U16_LE, "U16LE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_U16_BE, "U16BE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_S24_32_LE, "S24_32LE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_S24_32_BE, "S24_32BE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_U24_32_LE, "U24_32LE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_U24_32_BE, "U24_32BE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_S32_LE, "S32LE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_S32_BE, "S32BE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_U32_LE, "U32LE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_U32_BE, "U32BE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_S24_LE, "S24LE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_S24_BE, "S24BE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_U24_LE, "U24LE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_U24_BE, "U24BE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_S20_LE, "S20LE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_S20_BE, "S20BE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_U20_LE, "U20LE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_U20_BE, "U20BE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_S18_LE, "S18LE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_S18_BE, "S18BE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_U18_LE, "U18LE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_U18_BE, "U18BE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_F32_LE, "F32LE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_F32_BE, "F32BE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_F64_LE, "F64LE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_F64_BE, "F64BE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_ULAW, "ULAW")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_ALAW, "ALAW")

	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_U8P, "U8P")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_S16P, "S16P")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_S24_32P, "S24_32P")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_S32P, "S32P")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_S24P, "S24P")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_F32P, "F32P")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_F64P, "F64P")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_S8P, "S8P")

	/* byte-order aliases: native order under the bare name, the other order under "OE" */
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_S16, "S16")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_S16_OE, "S16OE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_U16, "U16")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_U16_OE, "U16OE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_S24_32, "S24_32")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_S24_32_OE, "S24_32OE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_U24_32, "U24_32")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_U24_32_OE, "U24_32OE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_S32, "S32")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_S32_OE, "S32OE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_U32, "U32")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_U32_OE, "U32OE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_S24, "S24")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_S24_OE, "S24OE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_U24, "U24")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_U24_OE, "U24OE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_S20, "S20")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_S20_OE, "S20OE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_U20, "U20")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_U20_OE, "U20OE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_S18, "S18")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_S18_OE, "S18OE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_U18, "U18")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_U18_OE, "U18OE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_F32, "F32")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_F32_OE, "F32OE")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_F64, "F64")
	ORU_AUDIO_FORMAT_ROW_(ORU_AUDIO_FORMAT_F64_OE, "F64OE")

	{ 0, 0, NULL, NULL },
};

#undef ORU_AUDIO_FORMAT_ROW_

#define ORU_AUDIO_CHANNEL_ROW_(id, name) { (id), ORU_TYPE_Int, ORU_TYPE_INFO_AUDIO_CHANNEL_BASE name, NULL },
/* Builds the id and the text from the same number, so they cannot drift apart: n = 5 yields
   ORU_AUDIO_CHANNEL_AUX5 and "AUX5". */
#define ORU_AUDIO_CHANNEL_AUX_ROW_(n) ORU_AUDIO_CHANNEL_ROW_(ORU_AUDIO_CHANNEL_AUX##n, "AUX" #n)

/* The first 38 rows sit at the index equal to their id, and the AUX rows follow in number order
   from row 38. A new named channel has to keep that layout or the C++ id check stops the build. */
ORU_TYPE_TABLE_ struct oru_type_info oru_type_audio_channel[] = {
	ORU_AUDIO_CHANNEL_ROW_(ORU_AUDIO_CHANNEL_UNKNOWN, "UNK")
	ORU_AUDIO_CHANNEL_ROW_(ORU_AUDIO_CHANNEL_NA, "NA")
	ORU_AUDIO_CHANNEL_ROW_(ORU_AUDIO_CHANNEL_MONO, "MONO")
	ORU_AUDIO_CHANNEL_ROW_(ORU_AUDIO_CHANNEL_FL, "FL")
	ORU_AUDIO_CHANNEL_ROW_(ORU_AUDIO_CHANNEL_FR, "FR")
	ORU_AUDIO_CHANNEL_ROW_(ORU_AUDIO_CHANNEL_FC, "FC")
	ORU_AUDIO_CHANNEL_ROW_(ORU_AUDIO_CHANNEL_LFE, "LFE")
	ORU_AUDIO_CHANNEL_ROW_(ORU_AUDIO_CHANNEL_SL, "SL")
	ORU_AUDIO_CHANNEL_ROW_(ORU_AUDIO_CHANNEL_SR, "SR")
	ORU_AUDIO_CHANNEL_ROW_(ORU_AUDIO_CHANNEL_FLC, "FLC")
	ORU_AUDIO_CHANNEL_ROW_(ORU_AUDIO_CHANNEL_FRC, "FRC")
	ORU_AUDIO_CHANNEL_ROW_(ORU_AUDIO_CHANNEL_RC, "RC")
	ORU_AUDIO_CHANNEL_ROW_(ORU_AUDIO_CHANNEL_RL, "RL")
	ORU_AUDIO_CHANNEL_ROW_(ORU_AUDIO_CHANNEL_RR, "RR")
	ORU_AUDIO_CHANNEL_ROW_(ORU_AUDIO_CHANNEL_TC, "TC")
	ORU_AUDIO_CHANNEL_ROW_(ORU_AUDIO_CHANNEL_TFL, "TFL")
	ORU_AUDIO_CHANNEL_ROW_(ORU_AUDIO_CHANNEL_TFC, "TFC")
	ORU_AUDIO_CHANNEL_ROW_(ORU_AUDIO_CHANNEL_TFR, "TFR")
	ORU_AUDIO_CHANNEL_ROW_(ORU_AUDIO_CHANNEL_TRL, "TRL")
	ORU_AUDIO_CHANNEL_ROW_(ORU_AUDIO_CHANNEL_TRC, "TRC")
	ORU_AUDIO_CHANNEL_ROW_(ORU_AUDIO_CHANNEL_TRR, "TRR")
	ORU_AUDIO_CHANNEL_ROW_(ORU_AUDIO_CHANNEL_RLC, "RLC")
	ORU_AUDIO_CHANNEL_ROW_(ORU_AUDIO_CHANNEL_RRC, "RRC")
	ORU_AUDIO_CHANNEL_ROW_(ORU_AUDIO_CHANNEL_FLW, "FLW")
	ORU_AUDIO_CHANNEL_ROW_(ORU_AUDIO_CHANNEL_FRW, "FRW")
	ORU_AUDIO_CHANNEL_ROW_(ORU_AUDIO_CHANNEL_LFE2, "LFE2")
	ORU_AUDIO_CHANNEL_ROW_(ORU_AUDIO_CHANNEL_FLH, "FLH")
	ORU_AUDIO_CHANNEL_ROW_(ORU_AUDIO_CHANNEL_FCH, "FCH")
	ORU_AUDIO_CHANNEL_ROW_(ORU_AUDIO_CHANNEL_FRH, "FRH")
	ORU_AUDIO_CHANNEL_ROW_(ORU_AUDIO_CHANNEL_TFLC, "TFLC")
	ORU_AUDIO_CHANNEL_ROW_(ORU_AUDIO_CHANNEL_TFRC, "TFRC")
	ORU_AUDIO_CHANNEL_ROW_(ORU_AUDIO_CHANNEL_TSL, "TSL")
	ORU_AUDIO_CHANNEL_ROW_(ORU_AUDIO_CHANNEL_TSR, "TSR")
	ORU_AUDIO_CHANNEL_ROW_(ORU_AUDIO_CHANNEL_LLFE, "LLFR")
	ORU_AUDIO_CHANNEL_ROW_(ORU_AUDIO_CHANNEL_RLFE, "RLFE")
	ORU_AUDIO_CHANNEL_ROW_(ORU_AUDIO_CHANNEL_BC, "BC")
	ORU_AUDIO_CHANNEL_ROW_(ORU_AUDIO_CHANNEL_BLC, "BLC")
	ORU_AUDIO_CHANNEL_ROW_(ORU_AUDIO_CHANNEL_BRC, "BRC")

	ORU_AUDIO_CHANNEL_AUX_FOREACH(ORU_AUDIO_CHANNEL_AUX_ROW_)

	{ 0, 0, NULL, NULL },
};

#undef ORU_AUDIO_CHANNEL_AUX_ROW_
#undef ORU_AUDIO_CHANNEL_ROW_
#undef ORU_TYPE_TABLE_

#ifdef __cplusplus
#define ORU_STATIC_ASSERT_(cond, msg) static_assert(cond, msg)
#else
#define ORU_STATIC_ASSERT_(cond, msg) _Static_assert(cond, msg)
#endif

/* 4 single rows, 28 byte-ordered, 2 for ULAW and ALAW, 8 ending in "P" and 28 aliases make 70,
   plus the terminator. Unlike the content checks, this one also runs in C builds. */
ORU_STATIC_ASSERT_(sizeof(oru_type_audio_format) / sizeof(oru_type_audio_format[0]) == 71,
		"70 sample-format entries and the terminator");
/* 38 named channels plus 64 AUX rows plus the terminator; it also catches a change in how many
   rows the FOREACH macro expands to. */
ORU_STATIC_ASSERT_(sizeof(oru_type_audio_channel) / sizeof(oru_type_audio_channel[0]) == 103,
		"102 channel entries and the terminator");

#undef ORU_STATIC_ASSERT_

#ifdef __cplusplus
/* Compile-time checks of the table contents. */

static constexpr bool oru_type_table_text_eq_(const char *a, const char *b)
{
	/* Stops at the end of a or at the first difference, so b is never read past its own
	   terminator. */
	for (; *a != '\0' && *a == *b; a++, b++)
		;
	/* Equal only when both texts ended together: "S16" against "S16LE" stops at '\0' versus 'L'
	   and gives false. */
	return *a == *b;
}

/* The short name after prefix, or null when name does not start with prefix or the rest is no
 * valid short name (empty, or holding another ':'). */
static constexpr const char *oru_type_table_short_(const char *name, const char *prefix)
{
	/* A name shorter than the prefix is rejected here too, because its '\0' differs from the
	   prefix character still expected. */
	for (; *prefix != '\0'; name++, prefix++)
		if (*name != *prefix)
			return nullptr;
	if (*name == '\0')
		return nullptr;
	for (const char *p = name; *p != '\0'; p++)
		if (*p == ':')
			return nullptr;
	return name;
}

/* Every entry has parent Int, no values and a prefixed, non-empty short name unique within the
 * table; the terminator is all zero. */
template <size_t N>
static constexpr bool oru_type_table_well_formed_(const struct oru_type_info (&t)[N], const char *prefix)
{
	/* N is deduced from the array reference, so the terminator is found by position rather than by
	   scanning for it. */
	const struct oru_type_info &end = t[N - 1];
	if (end.type != 0 || end.parent != 0 || end.name != nullptr || end.values != nullptr)
		return false;
	/* Leaves out the terminator, which has no name to examine. */
	for (size_t i = 0; i + 1 < N; i++) {
		const char *si = oru_type_table_short_(t[i].name, prefix);
		if (t[i].parent != ORU_TYPE_Int || t[i].values != nullptr || si == nullptr)
			return false;
		/* Comparing with earlier rows only covers each pair once, and those rows have already
		   passed the null check, so both texts are valid pointers. Only names are compared;
		   repeated ids are allowed because the aliases depend on them. */
		for (size_t j = 0; j < i; j++)
			if (oru_type_table_text_eq_(si, oru_type_table_short_(t[j].name, prefix)))
				return false;
	}
	return true;
}

/* Ids strictly rise over rows [from, to). */
static constexpr bool oru_type_table_rising_(const struct oru_type_info *t, size_t from, size_t to)
{
	/* Starts at the second row of the range since each row is compared with the one before it.
	   Gaps between ids are accepted, equal ids are not, and a range of one row or none passes. */
	for (size_t i = from + 1; i < to; i++)
		if (t[i].type <= t[i - 1].type)
			return false;
	return true;
}

/* Rows 42 to 69 name the ids of the byte-ordered rows 4 to 31 again, a pair per family, the
 * native id first. */
static constexpr bool oru_type_audio_format_aliases_ok_()
{
	/* Byte order is inferred from which explicit id the bare S16 id equals, and every other family
	   is then held to the same order. */
	const bool big = ORU_AUDIO_FORMAT_S16 == ORU_AUDIO_FORMAT_S16_BE;
	/* One round per family: k = 0 matches rows 4 and 5 with 42 and 43 (S16), k = 13 matches rows
	   30 and 31 with 68 and 69 (F64). */
	for (size_t k = 0; k < 14; k++) {
		uint32_t le = oru_type_audio_format[4 + 2 * k].type, be = oru_type_audio_format[5 + 2 * k].type;
		/* On a little-endian build the bare name must carry the LE id and the "OE" name the BE id;
		   on a big-endian build the two swap. */
		if (oru_type_audio_format[42 + 2 * k].type != (big ? be : le) ||
		    oru_type_audio_format[43 + 2 * k].type != (big ? le : be))
			return false;
	}
	return true;
}

/* Ties row positions to ids in two runs, so that a reordered or renumbered channel fails the
   build. */
static constexpr bool oru_type_audio_channel_ids_ok_()
{
	for (uint32_t i = 0; i < 38; i++)
		if (oru_type_audio_channel[i].type != i)
			return false;
	/* Runs from row 38 (AUX0) to row 101 (AUX63), just short of the terminator at row 102. */
	for (uint32_t n = 0; n < 64; n++)
		if (oru_type_audio_channel[38 + n].type != ORU_AUDIO_CHANNEL_START_Aux + n)
			return false;
	return true;
}

static_assert(oru_type_table_well_formed_(oru_type_audio_format, ORU_TYPE_INFO_AUDIO_FORMAT_BASE),
	      "sample-format table entries are well formed and their short names unique");
static_assert(oru_type_table_well_formed_(oru_type_audio_channel, ORU_TYPE_INFO_AUDIO_CHANNEL_BASE),
	      "channel table entries are well formed and their short names unique");
/* The range ends before row 42 because the aliases go back to ids already used, which would break
   the rising order. */
static_assert(oru_type_table_rising_(oru_type_audio_format, 0, 42),
	      "sample-format rows 0 to 41 are in id order");
static_assert(oru_type_audio_format_aliases_ok_(),
	      "sample-format rows 42 to 69 repeat the byte-ordered ids, native first");
static_assert(oru_type_audio_channel_ids_ok_(), "channel rows name ids 0 to 37, then AUX0 to AUX63");
#endif /* __cplusplus */

/* Hands the UNKNOWN id to the lookup as its fallback, so a caller cannot tell an unrecognised name
   from the literal text "UNKNOWN", which has a row of its own. */
static inline uint32_t oru_type_audio_format_from_short_name(const char *name)
{
	return oru_type_from_short_name(name, oru_type_audio_format, ORU_AUDIO_FORMAT_UNKNOWN);
}

/* Same scheme with the "UNK" row, whose id is 0. oru_audio_parse_position stores that result like
   any other, so an unrecognised name still takes up a channel slot. */
static inline uint32_t oru_type_audio_channel_from_short_name(const char *name)
{
	return oru_type_from_short_name(name, oru_type_audio_channel, ORU_AUDIO_CHANNEL_UNKNOWN);
}

#endif /* ORU_PARAM_AUDIO_RAW_TYPES_H */
