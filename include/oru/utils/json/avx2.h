/* The tokenizer's AVX2 scans: the string scan 32 bytes at a time, the classifier of 64-byte
 * blocks for the container skipper (two loads, most classes from one nibble lookup, the prefix
 * xors as carry-less products), and the token step with one 32-byte load. Compiled with the
 * target attribute and chosen at run time (path.h). */
#ifndef ORU_UTILS_JSON_AVX2_H
#define ORU_UTILS_JSON_AVX2_H

#include <oru/utils/json/path.h>

#if ORU_JSON_PRIV_AVX2
#include <oru/utils/json/block.h>
#include <oru/utils/json/classes.h>
#include <oru/utils/json/sse2.h>

ORU_JSON_PRIV_AVX2_FN static inline __m256i oru_json_priv_load32(const char *p)
{
	return _mm256_loadu_si256((const __m256i *)(const void *)p);
}

ORU_JSON_PRIV_AVX2_FN static inline __m256i oru_json_priv_veq(__m256i v, char c)
{
	return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c));
}

ORU_JSON_PRIV_AVX2_FN static inline uint32_t oru_json_priv_vbits(__m256i m)
{
	return (uint32_t)_mm256_movemask_epi8(m);
}

/* A 64-bit mask from the masks of a block's two halves. */
ORU_JSON_PRIV_AVX2_FN static inline uint64_t oru_json_priv_mm64(__m256i lo, __m256i hi)
{
	return (uint64_t)oru_json_priv_vbits(lo) | (uint64_t)oru_json_priv_vbits(hi) << 32;
}

/* Rows of 32 equal bytes for the string scan and the token step, loaded from memory. GCC builds
 * such constants in registers (a move, a transfer and a broadcast each), which costs more than
 * the scan of a short token: the walk over the benchmark's documents ran at 0.77 to 0.90 of its
 * speed that way. The empty asm statement hides the table's contents from the compiler, so that
 * it loads the rows instead. */
#define ORU_JSON_PRIV_ROW4(x) x, x, x, x
#define ORU_JSON_PRIV_ROW32(x)                                                                   \
	{ORU_JSON_PRIV_ROW4(x), ORU_JSON_PRIV_ROW4(x), ORU_JSON_PRIV_ROW4(x), ORU_JSON_PRIV_ROW4(x), \
	 ORU_JSON_PRIV_ROW4(x), ORU_JSON_PRIV_ROW4(x), ORU_JSON_PRIV_ROW4(x), ORU_JSON_PRIV_ROW4(x)}

struct oru_json_priv_avx2_rows {
	uint8_t quote[32], bslash[32], ctl[32], cont[32], lead3[32], lead4[32], no_lead[32];
	uint8_t space[32], lf[32], comma[32], colon[32], equals[32], word_low[32], no_bit0[32], no_bit1[32],
		close[32];
} __attribute__((aligned(32)));

ORU_JSON_PRIV_TABLE struct oru_json_priv_avx2_rows oru_json_priv_avx2_k = {
	ORU_JSON_PRIV_ROW32('"'),  ORU_JSON_PRIV_ROW32('\\'), ORU_JSON_PRIV_ROW32(0x20), ORU_JSON_PRIV_ROW32(0xc0),
	ORU_JSON_PRIV_ROW32(0xdf), ORU_JSON_PRIV_ROW32(0xef), ORU_JSON_PRIV_ROW32(0xf7), ORU_JSON_PRIV_ROW32(' '),
	ORU_JSON_PRIV_ROW32('\n'), ORU_JSON_PRIV_ROW32(','),  ORU_JSON_PRIV_ROW32(':'),  ORU_JSON_PRIV_ROW32('='),
	ORU_JSON_PRIV_ROW32(0x2d), ORU_JSON_PRIV_ROW32(0xfe), ORU_JSON_PRIV_ROW32(0xfd), ORU_JSON_PRIV_ROW32('}'),
};
#undef ORU_JSON_PRIV_ROW32
#undef ORU_JSON_PRIV_ROW4

static inline const struct oru_json_priv_avx2_rows *oru_json_priv_rows(void)
{
	const struct oru_json_priv_avx2_rows *k = &oru_json_priv_avx2_k;
	__asm__("" : "+r"(k));
	return k;
}

ORU_JSON_PRIV_AVX2_FN static inline __m256i oru_json_priv_row(const uint8_t *row)
{
	return _mm256_load_si256((const __m256i *)(const void *)row);
}

/* All ones where a byte may not follow a backslash (anything but  " / \ b f n r t u). */
ORU_JSON_PRIV_AVX2_FN static inline __m256i oru_json_priv_vesc_bad(__m256i v)
{
	const __m256i lo_tab = _mm256_setr_epi8(0, 0, 0x0d, 0, 0x08, 0x08, 0x04, 0, 0, 0, 0, 0, 0x02, 0, 0x04,
						0x01, 0, 0, 0x0d, 0, 0x08, 0x08, 0x04, 0, 0, 0, 0, 0, 0x02, 0,
						0x04, 0x01);
	const __m256i hi_tab = _mm256_setr_epi8(0, 0, 0x01, 0, 0, 0x02, 0x04, 0x08, 0, 0, 0, 0, 0, 0, 0, 0,
						0, 0, 0x01, 0, 0, 0x02, 0x04, 0x08, 0, 0, 0, 0, 0, 0, 0, 0);
	const __m256i cls = _mm256_and_si256(
		_mm256_shuffle_epi8(lo_tab, v),
		_mm256_shuffle_epi8(hi_tab, _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0f))));
	return _mm256_cmpeq_epi8(cls, _mm256_setzero_si256());
}

/* The string scan of sse2.h 32 bytes at a time, with the same rules; the last 16 to 31 bytes
 * are left to it. */
ORU_JSON_PRIV_NOINLINE ORU_JSON_PRIV_AVX2_FN static const char *oru_json_priv_skip_str_avx2(const char *p, const char *end)
{
	const uint64_t even = 0x55555555u;
	const struct oru_json_priv_avx2_rows *const k = oru_json_priv_rows();
	while (end - p >= 32) {
		const __m256i v = oru_json_priv_load32(p);
		const uint64_t quote = oru_json_priv_vbits(_mm256_cmpeq_epi8(v, oru_json_priv_row(k->quote)));
		const uint64_t bs = oru_json_priv_vbits(_mm256_cmpeq_epi8(v, oru_json_priv_row(k->bslash)));
		/* signed compares: below 0x20, and the bytes from 0x80 (-128..-1) */
		const uint64_t low = oru_json_priv_vbits(_mm256_cmpgt_epi8(oru_json_priv_row(k->ctl), v));
		if ((bs | low) == 0) {
			if (quote == 0) {
				p += 32;
				continue;
			}
			return p + __builtin_ctzll(quote);
		}
		/* escaped bytes, as in the SSE2 scan; each mask is folded into err and cross as soon
		 * as it is made, which keeps few of them live */
		const uint64_t hi = oru_json_priv_vbits(v);
		const uint64_t follows = bs << 1;
		const uint64_t runs = (bs & ~even & ~follows) + bs;
		const uint64_t escaped = (even ^ (runs << 1)) & follows & 0xffffffffu;
		const uint64_t real_quote = quote & ~escaped;
		uint64_t cross = ((runs >> 32) & 1) << 31;
		uint64_t err = (low & ~hi) | (escaped & oru_json_priv_vbits(oru_json_priv_vesc_bad(v)));
		/* UTF-8: lead bytes and the continuation bytes they announce */
		const uint64_t cont = oru_json_priv_vbits(_mm256_cmpgt_epi8(oru_json_priv_row(k->cont), v));
		uint64_t expect = hi & ~cont;
		cross |= expect & 0x80000000u;
		expect <<= 1;
		const uint64_t l3 = oru_json_priv_vbits(_mm256_cmpgt_epi8(v, oru_json_priv_row(k->lead3))) & hi;
		cross |= l3 & 0x40000000u;
		expect |= l3 << 2;
		const uint64_t l4 = oru_json_priv_vbits(_mm256_cmpgt_epi8(v, oru_json_priv_row(k->lead4))) & hi;
		cross |= l4 & 0x20000000u;
		expect |= l4 << 3;
		err |= ((expect ^ cont) & 0xffffffffu) |
		       (oru_json_priv_vbits(_mm256_cmpgt_epi8(v, oru_json_priv_row(k->no_lead))) & hi);
		const unsigned lim = cross ? (unsigned)__builtin_ctzll(cross) : 32;
		const uint64_t upto = ((uint64_t)2 << lim) - 1; /* bits 0..lim */
		const uint64_t q = real_quote & upto & ~((uint64_t)1 << lim);
		const uint64_t in = q ? (q & (0 - q)) * 2 - 1 : upto;
		if (err & in)
			return p;
		if (q)
			return p + __builtin_ctzll(q);
		p += lim;
	}
	return oru_json_priv_skip_str(p, end);
}

/* The prefix xor of block.h as one carry-less product with all ones. */
ORU_JSON_PRIV_AVX2_FN static inline uint64_t oru_json_priv_prefix_xor_clmul(uint64_t x)
{
	const __m128i r = _mm_clmulepi64_si128(_mm_cvtsi64_si128((long long)x), _mm_set1_epi8(-1), 0);
	return (uint64_t)_mm_cvtsi128_si64(r);
}

/* Class bits of the nibble lookup; a byte has a bit when both its low and its high nibble do.
 * Bytes from 0x80 get none (vpshufb gives 0 for them). */
enum {
	ORU_JSON_PRIV_K_QUOTE = 0x01,  /* " */
	ORU_JSON_PRIV_K_BSLASH = 0x02, /* \ */
	ORU_JSON_PRIV_K_OPEN = 0x04,   /* [ { */
	ORU_JSON_PRIV_K_CLOSE = 0x08,  /* ] } */
	ORU_JSON_PRIV_K_SEP = 0x10,    /* : = */
	ORU_JSON_PRIV_K_SPC = 0x20,    /* space # , */
	ORU_JSON_PRIV_K_WSCTL = 0x40,  /* NUL TAB LF CR */
	ORU_JSON_PRIV_K_CTL = 0x80,    /* 0x00..0x1f */
};

/* The class bits of 32 bytes. */
ORU_JSON_PRIV_AVX2_FN static inline __m256i oru_json_priv_vcls(__m256i v)
{
	const __m256i lo_tab = _mm256_setr_epi8(
		(char)0xe0, (char)0x80, (char)0x81, (char)0xa0, (char)0x80, (char)0x80, (char)0x80, (char)0x80,
		(char)0x80, (char)0xc0, (char)0xd0, (char)0x84, (char)0xa2, (char)0xd8, (char)0x80, (char)0x80,
		(char)0xe0, (char)0x80, (char)0x81, (char)0xa0, (char)0x80, (char)0x80, (char)0x80, (char)0x80,
		(char)0x80, (char)0xc0, (char)0xd0, (char)0x84, (char)0xa2, (char)0xd8, (char)0x80, (char)0x80);
	const __m256i hi_tab = _mm256_setr_epi8(
		(char)0xc0, (char)0x80, 0x21, 0x10, 0, 0x0e, 0, 0x0c, 0, 0, 0, 0, 0, 0, 0, 0,
		(char)0xc0, (char)0x80, 0x21, 0x10, 0, 0x0e, 0, 0x0c, 0, 0, 0, 0, 0, 0, 0, 0);
	return _mm256_and_si256(
		_mm256_shuffle_epi8(lo_tab, v),
		_mm256_shuffle_epi8(hi_tab, _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0f))));
}

/* All ones where a byte has none of the classes that end a bare word (the quote included); "["
 * and "{" (which continue one) pass, DEL and the bytes from 0x80 are still to be cleared. */
ORU_JSON_PRIV_AVX2_FN static inline __m256i oru_json_priv_vclassless(__m256i cls)
{
	return _mm256_cmpeq_epi8(
		_mm256_and_si256(cls, _mm256_set1_epi8((char)(ORU_JSON_PRIV_K_QUOTE | ORU_JSON_PRIV_K_BSLASH |
							   ORU_JSON_PRIV_K_CLOSE | ORU_JSON_PRIV_K_SEP |
							   ORU_JSON_PRIV_K_SPC | ORU_JSON_PRIV_K_CTL))),
		_mm256_setzero_si256());
}

/* Bit 7 set for the bytes that the common block leaves to the full classification: control
 * bytes but LF, the backslash, "#", DEL and the bytes from 0x80. */
ORU_JSON_PRIV_AVX2_FN static inline __m256i oru_json_priv_vrare(__m256i v)
{
	/* signed, after adding 1: 0x00..0x1f become 1..0x20, DEL and 0x80..0xfe negative, 0xff 0 */
	const __m256i low = _mm256_cmpgt_epi8(_mm256_set1_epi8(0x21), _mm256_add_epi8(v, _mm256_set1_epi8(1)));
	return _mm256_or_si256(_mm256_andnot_si256(oru_json_priv_veq(v, '\n'), low),
			       _mm256_or_si256(oru_json_priv_veq(v, '#'), oru_json_priv_veq(v, '\\')));
}

/* Classifies the block at s->p for the container skipper; false when the byte walk must take it
 * (a byte-level error or a comment in it). */
ORU_JSON_PRIV_AVX2_FN static ORU_JSON_PRIV_ALWAYS_INLINE bool
oru_json_priv_classify_block_avx2(struct oru_json_priv_skip *s, struct oru_json_priv_block *b)
{
	const __m256i v0 = oru_json_priv_load32(s->p), v1 = oru_json_priv_load32(s->p + 32);
	const __m256i c0 = oru_json_priv_vcls(v0), c1 = oru_json_priv_vcls(v1);
	/* the class bits moved up to bit 7, which is all that a movemask reads */
	b->open = oru_json_priv_mm64(_mm256_slli_epi16(c0, 5), _mm256_slli_epi16(c1, 5));
	b->close = oru_json_priv_mm64(_mm256_slli_epi16(c0, 4), _mm256_slli_epi16(c1, 4));
	b->sep = oru_json_priv_mm64(_mm256_slli_epi16(c0, 3), _mm256_slli_epi16(c1, 3));
	const uint64_t quote = oru_json_priv_mm64(oru_json_priv_veq(v0, '"'), oru_json_priv_veq(v1, '"'));
	s->esc_next = 0;
	s->utf8_next = 0;
	if (!(oru_json_priv_vbits(_mm256_or_si256(oru_json_priv_vrare(v0), oru_json_priv_vrare(v1))) |
	      s->esc_carry | s->utf8_carry)) {
		/* the common block: its control bytes are LFs and nothing in it is escaped */
		b->word = oru_json_priv_mm64(oru_json_priv_vclassless(c0), oru_json_priv_vclassless(c1));
		b->real_quote = quote;
		b->instr = oru_json_priv_prefix_xor_clmul(quote) ^ s->in_string;
		/* an LF inside a string */
		return !(b->instr & oru_json_priv_mm64(c0, c1));
	}
	const __m256i del0 = oru_json_priv_veq(v0, 0x7f), del1 = oru_json_priv_veq(v1, 0x7f);
	const __m256i bs0 = oru_json_priv_veq(v0, '\\'), bs1 = oru_json_priv_veq(v1, '\\');
	const uint64_t bslash = oru_json_priv_mm64(bs0, bs1);
	/* a word byte: none of the classes but the brackets, not DEL and below 0x80 */
	b->word = oru_json_priv_mm64(_mm256_andnot_si256(_mm256_or_si256(del0, v0), oru_json_priv_vclassless(c0)),
				     _mm256_andnot_si256(_mm256_or_si256(del1, v1), oru_json_priv_vclassless(c1)));
	/* bit 7 of cls ^ cls << 1: a control byte that is not white space; bit 7 of v: from 0x80 */
	const __m256i bad0 = _mm256_or_si256(_mm256_or_si256(bs0, oru_json_priv_veq(v0, '#')),
					     _mm256_or_si256(_mm256_or_si256(del0, v0),
							     _mm256_xor_si256(c0, _mm256_slli_epi16(c0, 1))));
	const __m256i bad1 = _mm256_or_si256(_mm256_or_si256(bs1, oru_json_priv_veq(v1, '#')),
					     _mm256_or_si256(_mm256_or_si256(del1, v1),
							     _mm256_xor_si256(c1, _mm256_slli_epi16(c1, 1))));
	const uint64_t escaped =
		(bslash | s->esc_carry) ? oru_json_priv_escaped(bslash, s->esc_carry, &s->esc_next) : 0;
	b->real_quote = quote & ~escaped;
	b->instr = oru_json_priv_prefix_xor_clmul(b->real_quote) ^ s->in_string;
	/* outside strings only white space and printable ASCII but the backslash and the "#"; inside,
	 * no control byte */
	uint64_t err = (~b->instr & oru_json_priv_mm64(bad0, bad1)) | (b->instr & oru_json_priv_mm64(c0, c1));
	if (oru_json_priv_vbits(_mm256_or_si256(v0, v1)) | s->utf8_carry) {
		const __m256i ge_c0 = _mm256_set1_epi8((char)0xbf), ge_e0 = _mm256_set1_epi8((char)0xdf);
		const __m256i ge_f0 = _mm256_set1_epi8((char)0xef), ge_f8 = _mm256_set1_epi8((char)0xf7);
		err |= oru_json_priv_utf8_errors(
			oru_json_priv_mm64(v0, v1),
			oru_json_priv_mm64(_mm256_cmpgt_epi8(v0, ge_c0), _mm256_cmpgt_epi8(v1, ge_c0)),
			oru_json_priv_mm64(_mm256_cmpgt_epi8(v0, ge_e0), _mm256_cmpgt_epi8(v1, ge_e0)),
			oru_json_priv_mm64(_mm256_cmpgt_epi8(v0, ge_f0), _mm256_cmpgt_epi8(v1, ge_f0)),
			oru_json_priv_mm64(_mm256_cmpgt_epi8(v0, ge_f8), _mm256_cmpgt_epi8(v1, ge_f8)), s->utf8_carry,
			&s->utf8_next);
	}
	if (escaped != 0)
		err |= escaped & oru_json_priv_mm64(oru_json_priv_vesc_bad(v0), oru_json_priv_vesc_bad(v1));
	return err == 0;
}

ORU_JSON_PRIV_DEFINE_SKIP(avx2, ORU_JSON_PRIV_AVX2_FN, oru_json_priv_classify_block_avx2,
			  oru_json_priv_prefix_xor_clmul)

/* The masks of the token step (as in sse2.h), 32 bytes at once: the white space that the scans
 * take, the bytes that stop a plain run of string bytes, the bytes that stop a bare word. */
ORU_JSON_PRIV_AVX2_FN static inline uint32_t oru_json_priv_ws32(__m256i v, const struct oru_json_priv_avx2_rows *k)
{
	return oru_json_priv_vbits(_mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, oru_json_priv_row(k->space)),
								   _mm256_cmpeq_epi8(v, oru_json_priv_row(k->lf))),
						   _mm256_cmpeq_epi8(v, oru_json_priv_row(k->comma))));
}

ORU_JSON_PRIV_AVX2_FN static inline uint32_t oru_json_priv_str_stop32(__m256i v,
								      const struct oru_json_priv_avx2_rows *k)
{
	/* signed: below 0x20, and the bytes from 0x80 */
	return oru_json_priv_vbits(_mm256_or_si256(_mm256_cmpgt_epi8(oru_json_priv_row(k->ctl), v),
						   _mm256_or_si256(_mm256_cmpeq_epi8(v, oru_json_priv_row(k->quote)),
								   _mm256_cmpeq_epi8(v, oru_json_priv_row(k->bslash)))));
}

ORU_JSON_PRIV_AVX2_FN static inline uint32_t oru_json_priv_word_stop32(__m256i v,
								       const struct oru_json_priv_avx2_rows *k)
{
	/* below 0x2d (signed), : =, \ ], } DEL */
	return oru_json_priv_vbits(_mm256_or_si256(
		_mm256_or_si256(_mm256_cmpgt_epi8(oru_json_priv_row(k->word_low), v),
				_mm256_or_si256(_mm256_cmpeq_epi8(v, oru_json_priv_row(k->colon)),
						_mm256_cmpeq_epi8(v, oru_json_priv_row(k->equals)))),
		_mm256_or_si256(_mm256_cmpeq_epi8(_mm256_and_si256(v, oru_json_priv_row(k->no_bit0)), oru_json_priv_row(k->bslash)),
				_mm256_cmpeq_epi8(_mm256_and_si256(v, oru_json_priv_row(k->no_bit1)), oru_json_priv_row(k->close)))));
}

#endif /* ORU_JSON_PRIV_AVX2 */

#endif /* ORU_UTILS_JSON_AVX2_H */
