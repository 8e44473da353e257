/* The tokenizer's AVX-512 token step: a 64-byte window compared into mask registers, and the
 * text's last bytes taken with a masked load, which reads nothing past its mask. The rest of the
 * path (the string scan, the container skipper) is the AVX2 one. Compiled with the target
 * attribute and chosen at run time (path.h). */
#ifndef ORU_UTILS_JSON_AVX512_H
#define ORU_UTILS_JSON_AVX512_H

#include <stddef.h>
#include <stdint.h>

#include <oru/utils/json/path.h>

#if ORU_JSON_PRIV_AVX512
#include <oru/utils/json/avx2.h>

ORU_JSON_PRIV_AVX512_FN static inline __m512i oru_json_priv_load64(const char *p)
{
	return _mm512_loadu_si512((const void *)p);
}

/* The n bytes at p (0 < n < 64), the others zero: the masked load reads nothing past them. */
ORU_JSON_PRIV_AVX512_FN static inline __m512i oru_json_priv_tail64(const char *p, uint32_t n)
{
	return _mm512_maskz_loadu_epi8(_bzhi_u64(~(uint64_t)0, n), (const void *)p);
}

/* Rows of 64 equal bytes, loaded from memory as the AVX2 rows are (avx2.h): GCC builds each
 * broadcast constant from a general register otherwise. */
#define ORU_JSON_PRIV_ROW4(x) x, x, x, x
#define ORU_JSON_PRIV_ROW16(x) ORU_JSON_PRIV_ROW4(x), ORU_JSON_PRIV_ROW4(x), ORU_JSON_PRIV_ROW4(x), ORU_JSON_PRIV_ROW4(x)
#define ORU_JSON_PRIV_ROW64(x) \
	{ORU_JSON_PRIV_ROW16(x), ORU_JSON_PRIV_ROW16(x), ORU_JSON_PRIV_ROW16(x), ORU_JSON_PRIV_ROW16(x)}

struct oru_json_priv_avx512_rows {
	uint8_t space[64], lf[64], comma[64], ctl[64], quote[64], bslash[64], word_low[64], colon[64],
		equals[64], no_bit0[64], no_bit1[64], close[64];
} __attribute__((aligned(64)));

ORU_JSON_PRIV_TABLE struct oru_json_priv_avx512_rows oru_json_priv_avx512_k = {
	ORU_JSON_PRIV_ROW64(' '),  ORU_JSON_PRIV_ROW64('\n'), ORU_JSON_PRIV_ROW64(','),  ORU_JSON_PRIV_ROW64(0x20),
	ORU_JSON_PRIV_ROW64('"'),  ORU_JSON_PRIV_ROW64('\\'), ORU_JSON_PRIV_ROW64(0x2d), ORU_JSON_PRIV_ROW64(':'),
	ORU_JSON_PRIV_ROW64('='),  ORU_JSON_PRIV_ROW64(0xfe), ORU_JSON_PRIV_ROW64(0xfd), ORU_JSON_PRIV_ROW64('}'),
};
#undef ORU_JSON_PRIV_ROW64
#undef ORU_JSON_PRIV_ROW16
#undef ORU_JSON_PRIV_ROW4

static inline const struct oru_json_priv_avx512_rows *oru_json_priv_rows512(void)
{
	const struct oru_json_priv_avx512_rows *k = &oru_json_priv_avx512_k;
	__asm__("" : "+r"(k));
	return k;
}

ORU_JSON_PRIV_AVX512_FN static inline __m512i oru_json_priv_row64(const uint8_t *row)
{
	return _mm512_load_si512((const void *)row);
}

/* The masks of the token step (as in sse2.h), 64 bytes at once. */
ORU_JSON_PRIV_AVX512_FN static inline uint64_t oru_json_priv_ws64(__m512i v, const struct oru_json_priv_avx512_rows *k)
{
	return _mm512_cmpeq_epi8_mask(v, oru_json_priv_row64(k->space)) |
	       _mm512_cmpeq_epi8_mask(v, oru_json_priv_row64(k->lf)) |
	       _mm512_cmpeq_epi8_mask(v, oru_json_priv_row64(k->comma));
}

ORU_JSON_PRIV_AVX512_FN static inline uint64_t oru_json_priv_str_stop64(__m512i v,
									const struct oru_json_priv_avx512_rows *k)
{
	/* signed: below 0x20, and the bytes from 0x80 */
	return _mm512_cmplt_epi8_mask(v, oru_json_priv_row64(k->ctl)) |
	       _mm512_cmpeq_epi8_mask(v, oru_json_priv_row64(k->quote)) |
	       _mm512_cmpeq_epi8_mask(v, oru_json_priv_row64(k->bslash));
}

ORU_JSON_PRIV_AVX512_FN static inline uint64_t oru_json_priv_word_stop64(__m512i v,
									 const struct oru_json_priv_avx512_rows *k)
{
	/* below 0x2d (signed), : =, \ ], } DEL */
	return _mm512_cmplt_epi8_mask(v, oru_json_priv_row64(k->word_low)) |
	       _mm512_cmpeq_epi8_mask(v, oru_json_priv_row64(k->colon)) |
	       _mm512_cmpeq_epi8_mask(v, oru_json_priv_row64(k->equals)) |
	       _mm512_cmpeq_epi8_mask(_mm512_and_si512(v, oru_json_priv_row64(k->no_bit0)),
				      oru_json_priv_row64(k->bslash)) |
	       _mm512_cmpeq_epi8_mask(_mm512_and_si512(v, oru_json_priv_row64(k->no_bit1)),
				      oru_json_priv_row64(k->close));
}

#endif /* ORU_JSON_PRIV_AVX512 */

#endif /* ORU_UTILS_JSON_AVX512_H */
