/* The tokenizer's SSE2 scans: runs of white space, bare words and string bytes 16 at a time, the
 * classifier of 64-byte blocks for the container skipper, and the masks of the 32-byte token
 * step (step.h). Every x86-64 processor has SSE2. */
#ifndef ORU_UTILS_JSON_SSE2_H
#define ORU_UTILS_JSON_SSE2_H

#include <stdbool.h>
#include <stdint.h>
#include <string.h>

#include <oru/utils/json/path.h>

#if ORU_JSON_PRIV_SSE2
#include <oru/utils/json/block.h>
#include <oru/utils/json/classes.h>

/* Compare every byte with c, or two masks, take bit 7 of every byte. */
static inline __m128i oru_json_priv_eq(__m128i v, char c)
{
	return _mm_cmpeq_epi8(v, _mm_set1_epi8(c));
}

static inline __m128i oru_json_priv_or(__m128i a, __m128i b)
{
	return _mm_or_si128(a, b);
}

static inline unsigned oru_json_priv_bits(__m128i m)
{
	return (unsigned)_mm_movemask_epi8(m);
}

static inline __m128i oru_json_priv_load16(const char *p)
{
	return _mm_loadu_si128((const __m128i *)(const void *)p);
}

/* Wide scans over runs of bytes that need no decision of their own. Each returns the first byte
 * at or after p that the byte walk must look at; stopping early is allowed (the walk then takes
 * that byte and scans on), stopping late is not. A 16-byte load is made only while 16 bytes
 * remain before end, so nothing at or past end is ever read. */

/* The white space that the scans take: space, LF and comma; the rarer white space is left to the
 * byte walk. */
static inline __m128i oru_json_priv_ws16(__m128i v)
{
	return oru_json_priv_or(oru_json_priv_or(oru_json_priv_eq(v, ' '), oru_json_priv_eq(v, '\n')),
				oru_json_priv_eq(v, ','));
}

/* The bytes at which a scan over a bare word stops: every byte that ends a word or is refused in
 * one, and early at "!" and "$" to "+" (below 0x2d), which keeps the test short. */
static inline __m128i oru_json_priv_word_stop16(__m128i v)
{
	/* signed: below 0x2d, and 0x80..0xff */
	__m128i stop = _mm_cmplt_epi8(v, _mm_set1_epi8(0x2d));
	stop = oru_json_priv_or(stop, oru_json_priv_eq(v, ':'));
	stop = oru_json_priv_or(stop, oru_json_priv_eq(v, '='));
	/* \ and ], then } and DEL */
	stop = oru_json_priv_or(stop, oru_json_priv_eq(_mm_and_si128(v, _mm_set1_epi8((char)0xfe)), '\\'));
	return oru_json_priv_or(stop, oru_json_priv_eq(_mm_and_si128(v, _mm_set1_epi8((char)0xfd)), '}'));
}

/* The bytes at which a plain run of string bytes stops: quotes, backslashes, control bytes and
 * bytes from 0x80. */
static inline __m128i oru_json_priv_str_stop16(__m128i v)
{
	/* signed: below 0x20, and the bytes from 0x80 */
	return oru_json_priv_or(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
				oru_json_priv_or(oru_json_priv_eq(v, '"'), oru_json_priv_eq(v, '\\')));
}

static inline const char *oru_json_priv_skip_ws(const char *p, const char *end)
{
	while (end - p >= 16) {
		const unsigned m = ~oru_json_priv_bits(oru_json_priv_ws16(oru_json_priv_load16(p))) & 0xffff;
		if (m != 0)
			return p + __builtin_ctz(m);
		p += 16;
	}
	return p;
}

static inline const char *oru_json_priv_skip_word(const char *p, const char *end)
{
	while (end - p >= 16) {
		const unsigned m = oru_json_priv_bits(oru_json_priv_word_stop16(oru_json_priv_load16(p)));
		if (m != 0)
			return p + __builtin_ctz(m);
		p += 16;
	}
	return p;
}

/* The inside of a quoted string, 16 bytes at a time: plain bytes, valid two-byte escapes and
 * whole well-formed UTF-8 sequences, up to the closing quote. Each load is judged as a whole,
 * without a branch per escape or per sequence: the bytes escaped by a backslash come from the
 * lengths of the backslash runs, the continuation bytes that lead bytes announce are matched
 * against the continuation bytes there are. A load never ends inside an escape or a sequence:
 * a backslash or a lead byte whose partner lies past it is left for the next load, so every
 * load starts on a character boundary. On anything else (a control byte, an ill-formed
 * sequence, a bad escape) it returns the start of the load, and the byte walk finds the exact
 * byte and code. */
static inline const char *oru_json_priv_skip_str(const char *p, const char *end)
{
	const unsigned even = 0x5555;
	while (end - p >= 16) {
		const __m128i v = oru_json_priv_load16(p);
		const unsigned quote = oru_json_priv_bits(oru_json_priv_eq(v, '"'));
		const unsigned bs = oru_json_priv_bits(oru_json_priv_eq(v, '\\'));
		/* signed compares: below 0x20, and the bytes from 0x80 (-128..-1) */
		const unsigned low = oru_json_priv_bits(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
		const unsigned hi = oru_json_priv_bits(v);
		if ((bs | low) == 0) {
			/* plain ASCII, the common case */
			if (quote == 0) {
				p += 16;
				continue;
			}
			return p + __builtin_ctz(quote);
		}
		/* escaped bytes: odd positions in a run of backslashes, and the byte after a run of
		 * odd length; a run that reaches the last byte with an odd length escapes the next
		 * load's first byte */
		const unsigned follows = bs << 1;
		const unsigned odd_starts = bs & ~even & ~follows;
		const unsigned runs = odd_starts + bs;
		const unsigned escaped = (even ^ (runs << 1)) & follows & 0xffff;
		const unsigned bs_last = (runs >> 16) & 1;
		const unsigned real_quote = quote & ~escaped;
		/* UTF-8: lead bytes and the continuation bytes they announce */
		const unsigned cont = oru_json_priv_bits(_mm_cmplt_epi8(v, _mm_set1_epi8((char)0xc0)));
		const unsigned l2 = hi & ~cont;
		const unsigned l3 = oru_json_priv_bits(_mm_cmpgt_epi8(v, _mm_set1_epi8((char)0xdf))) & hi;
		const unsigned l4 = oru_json_priv_bits(_mm_cmpgt_epi8(v, _mm_set1_epi8((char)0xef))) & hi;
		const unsigned f8 = oru_json_priv_bits(_mm_cmpgt_epi8(v, _mm_set1_epi8((char)0xf7))) & hi;
		const unsigned expect = (l2 << 1) | (l3 << 2) | (l4 << 3);
		/* the bytes allowed after a backslash:  " / \ b f n r t u  (t and u as v & ~1 == t) */
		__m128i ok = oru_json_priv_or(oru_json_priv_eq(v, '"'), oru_json_priv_eq(v, '/'));
		ok = oru_json_priv_or(ok, oru_json_priv_eq(v, '\\'));
		ok = oru_json_priv_or(ok, oru_json_priv_eq(v, 'b'));
		ok = oru_json_priv_or(ok, oru_json_priv_eq(v, 'f'));
		ok = oru_json_priv_or(ok, oru_json_priv_eq(v, 'n'));
		ok = oru_json_priv_or(ok, oru_json_priv_eq(v, 'r'));
		ok = oru_json_priv_or(ok, oru_json_priv_eq(_mm_and_si128(v, _mm_set1_epi8((char)0xfe)), 't'));
		const unsigned bad_escape = escaped & ~oru_json_priv_bits(ok);
		const unsigned err = ((expect ^ cont) & 0xffff) | f8 | (low & ~hi) | bad_escape;
		/* how far this load may go: not into a sequence or an escape that it cannot finish */
		const unsigned cross = (l2 & 0x8000) | (l3 & 0x4000) | (l4 & 0x2000) | (bs_last << 15);
		const unsigned lim = cross ? (unsigned)__builtin_ctz(cross) : 16;
		const unsigned upto = (2u << lim) - 1; /* bits 0..lim */
		const unsigned q = real_quote & upto & ~(1u << lim);
		/* only the bytes up to the closing quote belong to the string */
		const unsigned in = q ? (q & (0 - q)) * 2 - 1 : upto;
		if (err & in)
			return p;
		if (q)
			return p + __builtin_ctz(q);
		p += lim;
	}
	return p;
}

/* The 64-bit mask of a class over the four 16-byte loads of a block. */
static inline uint64_t oru_json_priv_join16(__m128i m0, __m128i m1, __m128i m2, __m128i m3)
{
	return (uint64_t)oru_json_priv_bits(m0) | (uint64_t)oru_json_priv_bits(m1) << 16 |
	       (uint64_t)oru_json_priv_bits(m2) << 32 | (uint64_t)oru_json_priv_bits(m3) << 48;
}

/* Most blocks hold only printable ASCII, spaces, commas and LFs: that tells whether one holds
 * anything else (another control byte, DEL, or a byte from 0x80). */
static inline bool oru_json_priv_any_rare16(const __m128i v[4])
{
	__m128i r = _mm_setzero_si128();
	for (int i = 0; i < 4; i++) {
		/* signed: below 0x20, and from 0x80 */
		const __m128i low = _mm_andnot_si128(oru_json_priv_eq(v[i], '\n'),
						     _mm_cmplt_epi8(v[i], _mm_set1_epi8(0x20)));
		r = oru_json_priv_or(r, oru_json_priv_or(low, oru_json_priv_eq(v[i], 0x7f)));
	}
	return _mm_movemask_epi8(r) != 0;
}

/* The classes of a block, one bit per byte. The common block (nothing rare) needs fewer. */
struct oru_json_priv_classes16 {
	uint64_t quote, bslash, open, close, sep, ctl, hi, bad_out, word;
};

static ORU_JSON_PRIV_ALWAYS_INLINE void oru_json_priv_classify_common16(const __m128i v[4],
									struct oru_json_priv_classes16 *k)
{
	__m128i quote[4], open[4], close[4], sep[4], lf[4], bad[4], nonword[4];
	for (int i = 0; i < 4; i++) {
		const __m128i v20 = oru_json_priv_or(v[i], _mm_set1_epi8(0x20));
		quote[i] = oru_json_priv_eq(v[i], '"');
		bad[i] = oru_json_priv_or(oru_json_priv_eq(v[i], '\\'), oru_json_priv_eq(v[i], '#'));
		close[i] = oru_json_priv_eq(v20, '}'); /* ] and } */
		open[i] = oru_json_priv_eq(v20, '{');  /* [ and { */
		sep[i] = oru_json_priv_or(oru_json_priv_eq(v[i], ':'), oru_json_priv_eq(v[i], '='));
		lf[i] = oru_json_priv_eq(v[i], '\n');
		const __m128i ws = oru_json_priv_or(oru_json_priv_or(oru_json_priv_eq(v[i], ' '),
								     oru_json_priv_eq(v[i], ',')), lf[i]);
		nonword[i] = oru_json_priv_or(oru_json_priv_or(ws, quote[i]),
					      oru_json_priv_or(oru_json_priv_or(bad[i], close[i]), sep[i]));
	}
	k->quote = oru_json_priv_join16(quote[0], quote[1], quote[2], quote[3]);
	k->open = oru_json_priv_join16(open[0], open[1], open[2], open[3]);
	k->close = oru_json_priv_join16(close[0], close[1], close[2], close[3]);
	k->sep = oru_json_priv_join16(sep[0], sep[1], sep[2], sep[3]);
	k->ctl = oru_json_priv_join16(lf[0], lf[1], lf[2], lf[3]);
	k->bad_out = oru_json_priv_join16(bad[0], bad[1], bad[2], bad[3]);
	k->word = ~oru_json_priv_join16(nonword[0], nonword[1], nonword[2], nonword[3]);
	k->hi = 0;
	k->bslash = 0;
	if (k->bad_out)
		for (int i = 0; i < 4; i++)
			k->bslash |= (uint64_t)oru_json_priv_bits(oru_json_priv_eq(v[i], '\\')) << (16 * i);
}

static ORU_JSON_PRIV_ALWAYS_INLINE void oru_json_priv_classify_full16(const __m128i v[4],
								      struct oru_json_priv_classes16 *k)
{
	memset(k, 0, sizeof(*k));
	for (int i = 0; i < 4; i++) {
		const int s = 16 * i;
		const __m128i v20 = oru_json_priv_or(v[i], _mm_set1_epi8(0x20));
		const __m128i quote = oru_json_priv_eq(v[i], '"');
		const __m128i bslash = oru_json_priv_eq(v[i], '\\');
		const __m128i hash = oru_json_priv_eq(v[i], '#');
		const __m128i comma = oru_json_priv_eq(v[i], ',');
		const __m128i close = oru_json_priv_eq(v20, '}'); /* ] and } */
		const __m128i sep = oru_json_priv_or(oru_json_priv_eq(v[i], ':'), oru_json_priv_eq(v[i], '='));
		/* white space but the comma: NUL, TAB, LF, CR (TAB and CR as v | 4 == CR) and space */
		__m128i ws = oru_json_priv_or(oru_json_priv_eq(v[i], ' '), oru_json_priv_eq(v[i], '\n'));
		ws = oru_json_priv_or(ws, oru_json_priv_eq(oru_json_priv_or(v[i], _mm_set1_epi8(4)), '\r'));
		ws = oru_json_priv_or(ws, oru_json_priv_eq(v[i], 0));
		/* signed: 0x21..0x7f, then without DEL */
		const __m128i print = _mm_andnot_si128(oru_json_priv_eq(v[i], 0x7f),
						       _mm_cmpgt_epi8(v[i], _mm_set1_epi8(0x20)));
		const __m128i excl = oru_json_priv_or(oru_json_priv_or(quote, hash),
						      oru_json_priv_or(oru_json_priv_or(comma, sep),
								       oru_json_priv_or(bslash, close)));
		/* not allowed outside strings, or left to the byte walk there: anything but white
		 * space and printable ASCII, the backslash and the "#" */
		const __m128i allowed = oru_json_priv_or(oru_json_priv_or(ws, print), comma);
		const __m128i bad = oru_json_priv_or(oru_json_priv_or(bslash, hash),
						     _mm_andnot_si128(allowed, _mm_set1_epi8(-1)));
		k->quote |= (uint64_t)oru_json_priv_bits(quote) << s;
		k->bslash |= (uint64_t)oru_json_priv_bits(bslash) << s;
		k->open |= (uint64_t)oru_json_priv_bits(oru_json_priv_eq(v20, '{')) << s; /* [ and { */
		k->close |= (uint64_t)oru_json_priv_bits(close) << s;
		k->sep |= (uint64_t)oru_json_priv_bits(sep) << s;
		k->ctl |= (uint64_t)oru_json_priv_bits(_mm_cmpeq_epi8(_mm_min_epu8(v[i], _mm_set1_epi8(0x1f)), v[i]))
			  << s;
		k->hi |= (uint64_t)oru_json_priv_bits(v[i]) << s;
		k->bad_out |= (uint64_t)oru_json_priv_bits(bad) << s;
		k->word |= (uint64_t)oru_json_priv_bits(_mm_andnot_si128(excl, print)) << s;
	}
}

/* Classifies the block at s->p for the container skipper; false when the byte walk must take it
 * (a byte-level error or a comment in it). */
static ORU_JSON_PRIV_ALWAYS_INLINE bool oru_json_priv_classify_block_sse2(struct oru_json_priv_skip *s,
									  struct oru_json_priv_block *b)
{
	__m128i v[4];
	for (int i = 0; i < 4; i++)
		v[i] = oru_json_priv_load16(s->p + 16 * i);
	struct oru_json_priv_classes16 k;
	if (!oru_json_priv_any_rare16(v))
		oru_json_priv_classify_common16(v, &k);
	else
		oru_json_priv_classify_full16(v, &k);

	const uint64_t escaped = oru_json_priv_escaped(k.bslash, s->esc_carry, &s->esc_next);
	const uint64_t real_quote = k.quote & ~escaped;
	const uint64_t instr = oru_json_priv_prefix_xor(real_quote) ^ s->in_string;
	/* outside strings only white space and printable ASCII but the backslash (a "#" is no
	 * error, but its comment is left to the byte walk too); inside, no control byte */
	uint64_t err = (~instr & k.bad_out) | (instr & k.ctl);
	s->utf8_next = 0;
	if (k.hi | s->utf8_carry) {
		uint64_t ge[4] = {0, 0, 0, 0}; /* from 0xc0, 0xe0, 0xf0, 0xf8 */
		const char lim[4] = {(char)0xbf, (char)0xdf, (char)0xef, (char)0xf7};
		for (int j = 0; j < 4; j++)
			for (int i = 0; i < 4; i++)
				/* signed: the bytes from 0x80 are -128..-1 */
				ge[j] |= (uint64_t)oru_json_priv_bits(_mm_cmpgt_epi8(v[i], _mm_set1_epi8(lim[j])))
					 << (16 * i);
		err |= oru_json_priv_utf8_errors(k.hi, ge[0], ge[1], ge[2], ge[3], s->utf8_carry, &s->utf8_next);
	}
	for (uint64_t e = escaped; e != 0 && err == 0; e &= e - 1)
		if (!(oru_json_class.v[(uint8_t)s->p[__builtin_ctzll(e)]] & ORU_JSON_CLASS_ESC))
			err = 1;
	if (err)
		return false;
	b->instr = instr;
	b->real_quote = real_quote;
	b->open = k.open;
	b->close = k.close;
	b->sep = k.sep;
	b->word = k.word;
	return true;
}

ORU_JSON_PRIV_DEFINE_SKIP(sse2, , oru_json_priv_classify_block_sse2, oru_json_priv_prefix_xor)

#endif /* ORU_JSON_PRIV_SSE2 */

#endif /* ORU_UTILS_JSON_SSE2_H */
