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

ORU_JSON_PRIV_AVX512_FN static inline uint64_t oru_json_priv_eq64(__m512i v, char c)
{
	return _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(c));
}

/* The masks of the token step (as in sse2.h), 64 bytes at once. */
ORU_JSON_PRIV_AVX512_FN static inline uint64_t oru_json_priv_ws64(__m512i v)
{
	return oru_json_priv_eq64(v, ' ') | oru_json_priv_eq64(v, '\n') | oru_json_priv_eq64(v, ',');
}

ORU_JSON_PRIV_AVX512_FN static inline uint64_t oru_json_priv_str_stop64(__m512i v)
{
	/* signed: below 0x20, and the bytes from 0x80 */
	return _mm512_cmplt_epi8_mask(v, _mm512_set1_epi8(0x20)) | oru_json_priv_eq64(v, '"') |
	       oru_json_priv_eq64(v, '\\');
}

ORU_JSON_PRIV_AVX512_FN static inline uint64_t oru_json_priv_word_stop64(__m512i v)
{
	/* below 0x2d (signed), : =, \ ], } DEL */
	return _mm512_cmplt_epi8_mask(v, _mm512_set1_epi8(0x2d)) | oru_json_priv_eq64(v, ':') |
	       oru_json_priv_eq64(v, '=') |
	       _mm512_cmpeq_epi8_mask(_mm512_and_si512(v, _mm512_set1_epi8((char)0xfe)), _mm512_set1_epi8('\\')) |
	       _mm512_cmpeq_epi8_mask(_mm512_and_si512(v, _mm512_set1_epi8((char)0xfd)), _mm512_set1_epi8('}'));
}

#endif /* ORU_JSON_PRIV_AVX512 */

#endif /* ORU_UTILS_JSON_AVX512_H */
