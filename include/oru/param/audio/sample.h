/* The sample layout of every raw audio format: bytes per sample, the bytes of one silent sample,
 * byte order, float or integer, planar or interleaved. One row per format id that has a known
 * sample size; every other id (UNKNOWN, ENCODED, the block starts, anything unnamed) has none. */
#ifndef ORU_PARAM_AUDIO_SAMPLE_H
#define ORU_PARAM_AUDIO_SAMPLE_H

#include <stddef.h>
#include <stdint.h>

#include <oru/param/audio/raw.h>

#define ORU_AUDIO_SAMPLE_FLOAT (1u << 0)      /* IEEE 754 binary32 or binary64 */
#define ORU_AUDIO_SAMPLE_UNSIGNED (1u << 1)   /* integer samples biased to mid-scale */
#define ORU_AUDIO_SAMPLE_BIG_ENDIAN (1u << 2) /* most significant byte first (samples of 2 bytes and more) */
#define ORU_AUDIO_SAMPLE_PLANAR (1u << 3)     /* one block per channel */

struct oru_audio_sample_info {
	uint32_t format;    /* an enum oru_audio_format id */
	uint8_t bytes;      /* bytes per sample, 1 to 8 */
	uint8_t flags;      /* ORU_AUDIO_SAMPLE_* */
	uint8_t silence[8]; /* one silent sample: its first `bytes` bytes, the rest zero */
};

/* The layout of format, or null when it has no known sample size. Unsigned formats are silent at
 * mid-scale: the top bit of their significant width, laid out in their byte order (U24_32 holds
 * 24 bits in a 32-bit container; the 20- and 18-bit formats are packed in 3 bytes like S24). The
 * laws are silent at their encoding of zero. Constant data, no state: safe on any thread. */
static inline const struct oru_audio_sample_info *oru_audio_format_sample_info(uint32_t format)
{
#define ORU_AUDIO_SAMPLE_ROW_(f, bytes, flags, ...) {ORU_AUDIO_FORMAT_##f, bytes, flags, {__VA_ARGS__}}
#define ORU_AUDIO_SAMPLE_BE_ ORU_AUDIO_SAMPLE_BIG_ENDIAN
#define ORU_AUDIO_SAMPLE_U_ ORU_AUDIO_SAMPLE_UNSIGNED
#define ORU_AUDIO_SAMPLE_FL_ ORU_AUDIO_SAMPLE_FLOAT
#define ORU_AUDIO_SAMPLE_P_ ORU_AUDIO_SAMPLE_PLANAR
	static const struct oru_audio_sample_info table[] = {
		ORU_AUDIO_SAMPLE_ROW_(S8, 1, 0, 0x00),
		ORU_AUDIO_SAMPLE_ROW_(U8, 1, ORU_AUDIO_SAMPLE_U_, 0x80),
		ORU_AUDIO_SAMPLE_ROW_(S16_LE, 2, 0, 0x00),
		ORU_AUDIO_SAMPLE_ROW_(S16_BE, 2, ORU_AUDIO_SAMPLE_BE_, 0x00),
		ORU_AUDIO_SAMPLE_ROW_(U16_LE, 2, ORU_AUDIO_SAMPLE_U_, 0x00, 0x80),
		ORU_AUDIO_SAMPLE_ROW_(U16_BE, 2, ORU_AUDIO_SAMPLE_U_ | ORU_AUDIO_SAMPLE_BE_, 0x80, 0x00),
		ORU_AUDIO_SAMPLE_ROW_(S24_32_LE, 4, 0, 0x00),
		ORU_AUDIO_SAMPLE_ROW_(S24_32_BE, 4, ORU_AUDIO_SAMPLE_BE_, 0x00),
		ORU_AUDIO_SAMPLE_ROW_(U24_32_LE, 4, ORU_AUDIO_SAMPLE_U_, 0x00, 0x00, 0x80, 0x00),
		ORU_AUDIO_SAMPLE_ROW_(U24_32_BE, 4, ORU_AUDIO_SAMPLE_U_ | ORU_AUDIO_SAMPLE_BE_, 0x00, 0x80, 0x00, 0x00),
		ORU_AUDIO_SAMPLE_ROW_(S32_LE, 4, 0, 0x00),
		ORU_AUDIO_SAMPLE_ROW_(S32_BE, 4, ORU_AUDIO_SAMPLE_BE_, 0x00),
		ORU_AUDIO_SAMPLE_ROW_(U32_LE, 4, ORU_AUDIO_SAMPLE_U_, 0x00, 0x00, 0x00, 0x80),
		ORU_AUDIO_SAMPLE_ROW_(U32_BE, 4, ORU_AUDIO_SAMPLE_U_ | ORU_AUDIO_SAMPLE_BE_, 0x80, 0x00, 0x00, 0x00),
		ORU_AUDIO_SAMPLE_ROW_(S24_LE, 3, 0, 0x00),
		ORU_AUDIO_SAMPLE_ROW_(S24_BE, 3, ORU_AUDIO_SAMPLE_BE_, 0x00),
		ORU_AUDIO_SAMPLE_ROW_(U24_LE, 3, ORU_AUDIO_SAMPLE_U_, 0x00, 0x00, 0x80),
		ORU_AUDIO_SAMPLE_ROW_(U24_BE, 3, ORU_AUDIO_SAMPLE_U_ | ORU_AUDIO_SAMPLE_BE_, 0x80, 0x00, 0x00),
		ORU_AUDIO_SAMPLE_ROW_(S20_LE, 3, 0, 0x00),
		ORU_AUDIO_SAMPLE_ROW_(S20_BE, 3, ORU_AUDIO_SAMPLE_BE_, 0x00),
		ORU_AUDIO_SAMPLE_ROW_(U20_LE, 3, ORU_AUDIO_SAMPLE_U_, 0x00, 0x00, 0x08),
		ORU_AUDIO_SAMPLE_ROW_(U20_BE, 3, ORU_AUDIO_SAMPLE_U_ | ORU_AUDIO_SAMPLE_BE_, 0x08, 0x00, 0x00),
		ORU_AUDIO_SAMPLE_ROW_(S18_LE, 3, 0, 0x00),
		ORU_AUDIO_SAMPLE_ROW_(S18_BE, 3, ORU_AUDIO_SAMPLE_BE_, 0x00),
		ORU_AUDIO_SAMPLE_ROW_(U18_LE, 3, ORU_AUDIO_SAMPLE_U_, 0x00, 0x00, 0x02),
		ORU_AUDIO_SAMPLE_ROW_(U18_BE, 3, ORU_AUDIO_SAMPLE_U_ | ORU_AUDIO_SAMPLE_BE_, 0x02, 0x00, 0x00),
		ORU_AUDIO_SAMPLE_ROW_(F32_LE, 4, ORU_AUDIO_SAMPLE_FL_, 0x00),
		ORU_AUDIO_SAMPLE_ROW_(F32_BE, 4, ORU_AUDIO_SAMPLE_FL_ | ORU_AUDIO_SAMPLE_BE_, 0x00),
		ORU_AUDIO_SAMPLE_ROW_(F64_LE, 8, ORU_AUDIO_SAMPLE_FL_, 0x00),
		ORU_AUDIO_SAMPLE_ROW_(F64_BE, 8, ORU_AUDIO_SAMPLE_FL_ | ORU_AUDIO_SAMPLE_BE_, 0x00),
		ORU_AUDIO_SAMPLE_ROW_(ULAW, 1, 0, 0xff),
		ORU_AUDIO_SAMPLE_ROW_(ALAW, 1, 0, 0xd5),
		/* planar: native byte order */
		ORU_AUDIO_SAMPLE_ROW_(U8P, 1, ORU_AUDIO_SAMPLE_P_ | ORU_AUDIO_SAMPLE_U_, 0x80),
		ORU_AUDIO_SAMPLE_ROW_(S16P, 2, ORU_AUDIO_SAMPLE_P_, 0x00),
		ORU_AUDIO_SAMPLE_ROW_(S24_32P, 4, ORU_AUDIO_SAMPLE_P_, 0x00),
		ORU_AUDIO_SAMPLE_ROW_(S32P, 4, ORU_AUDIO_SAMPLE_P_, 0x00),
		ORU_AUDIO_SAMPLE_ROW_(S24P, 3, ORU_AUDIO_SAMPLE_P_, 0x00),
		ORU_AUDIO_SAMPLE_ROW_(F32P, 4, ORU_AUDIO_SAMPLE_P_ | ORU_AUDIO_SAMPLE_FL_, 0x00),
		ORU_AUDIO_SAMPLE_ROW_(F64P, 8, ORU_AUDIO_SAMPLE_P_ | ORU_AUDIO_SAMPLE_FL_, 0x00),
		ORU_AUDIO_SAMPLE_ROW_(S8P, 1, ORU_AUDIO_SAMPLE_P_, 0x00),
	};
#undef ORU_AUDIO_SAMPLE_ROW_
#undef ORU_AUDIO_SAMPLE_BE_
#undef ORU_AUDIO_SAMPLE_U_
#undef ORU_AUDIO_SAMPLE_FL_
#undef ORU_AUDIO_SAMPLE_P_
	/* The rows are in id order: the interleaved ids from S8 on, then the planar ids from U8P on. */
	const uint32_t n_interleaved = ORU_AUDIO_FORMAT_ALAW - ORU_AUDIO_FORMAT_S8 + 1;
	size_t i;

	if (format >= ORU_AUDIO_FORMAT_S8 && format <= ORU_AUDIO_FORMAT_ALAW)
		i = format - ORU_AUDIO_FORMAT_S8;
	else if (format >= ORU_AUDIO_FORMAT_U8P && format <= ORU_AUDIO_FORMAT_S8P)
		i = n_interleaved + (format - ORU_AUDIO_FORMAT_U8P);
	else
		return NULL;
	return i < sizeof(table) / sizeof(table[0]) && table[i].format == format ? &table[i] : NULL;
}

/* Bytes per sample of format, 0 when it has no known sample size. */
static inline uint32_t oru_audio_format_sample_size(uint32_t format)
{
	const struct oru_audio_sample_info *info = oru_audio_format_sample_info(format);
	return info != NULL ? info->bytes : 0;
}

#endif /* ORU_PARAM_AUDIO_SAMPLE_H */
