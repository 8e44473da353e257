/* The wide string decoder: 16-byte loads over the plain runs, the escapes found from the masks
 * of quotes and backslashes, and words written ahead of the decoded bytes within the room that
 * the bound check len < maxlen leaves. It gives the bytes of the byte-at-a-time decoder
 * (decode.h) for every token, but only into a result that does not overlap the token: its wide
 * stores run ahead of the bytes it has read. */
#ifndef ORU_UTILS_JSON_DECODE_SSE2_H
#define ORU_UTILS_JSON_DECODE_SSE2_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <oru/utils/json/classes.h>
#include <oru/utils/json/path.h>

#if ORU_JSON_PRIV_SSE2
#include <oru/utils/json/sse2.h>

/* The four hex digits at p as a value, or -1. */
static inline int32_t oru_json_priv_hex4(const char *p)
{
	/* all four at once, one byte of x each: a digit is 0x30..0x39, a letter 0x61..0x66 once
	 * bit 5 is set; every byte is judged with its bit 7 cleared, so that no sum carries into
	 * the next byte, and refused if that bit was set */
	uint32_t x;
	memcpy(&x, p, 4);
	const uint32_t top = 0x80808080u;
	const uint32_t x7 = x & 0x7f7f7f7fu, l = x7 | 0x20202020u;
	const uint32_t digit = (x7 + 0x50505050u) & ~(x7 + 0x46464646u);
	const uint32_t letter = (l + 0x1f1f1f1fu) & ~(l + 0x19191919u);
	if (((digit | letter) & ~x & top) != top)
		return -1;
	/* the digits' values, the first (most significant) in the lowest byte, then in pairs */
	uint32_t n = (x & 0x0f0f0f0fu) + 9u * ((x >> 6) & 0x01010101u);
	n = ((n & 0x000f000fu) << 4) | ((n >> 8) & 0x000f000fu);
	return (int32_t)(((n & 0xffu) << 8) | ((n >> 16) & 0xffu));
}

/* The UTF-8 of a code point v below 0x10000 as the low bytes of a word, its first byte lowest,
 * and its length (1 to 3) in *n; the bytes past it are zero or scratch. Each form is built and
 * one picked by masks, since the length varies from one escape to the next in mixed text. */
static inline uint32_t oru_json_priv_utf8_word(uint32_t v, unsigned *n)
{
	const uint32_t w3 = 0x8080e0u | (v >> 12) | ((v << 2) & 0x3f00u) | ((v << 16) & 0x3f0000u);
	const uint32_t w2 = 0x80c0u | (v >> 6) | ((v << 8) & 0x3f00u);
	const uint32_t n2 = v >= 0x80, n3 = v >= 0x800;
	const uint32_t m3 = 0u - n3, m2 = (0u - n2) & ~m3;
	*n = 1 + n2 + n3;
	return (w3 & m3) | (w2 & m2) | (v & ~(m3 | m2));
}

/* The 4 bytes of UTF-8 of a code point from 0x10000 to 0x10ffff, as oru_json_priv_utf8_word. */
static inline uint32_t oru_json_priv_utf8_word4(uint32_t cp)
{
	return 0x808080f0u | (cp >> 18) | ((cp >> 4) & 0x3f00u) | ((cp << 10) & 0x3f0000u) |
	       ((cp << 24) & 0x3f000000u);
}

/* Writes the 4 bytes of w at o, its lowest byte first. */
static inline void oru_json_priv_put_word(char *o, uint32_t w)
{
	memcpy(o, &w, 4);
}

/* Bit 7 of each byte of the result is set where the byte of w (in memory order, little-endian
 * words) is a quote or a backslash; every other bit is clear. */
static inline uint64_t oru_json_priv_swar_special(uint64_t w)
{
	const uint64_t lo7 = 0x7f7f7f7f7f7f7f7fULL;
	const uint64_t q = w ^ 0x2222222222222222ULL, b = w ^ 0x5c5c5c5c5c5c5c5cULL;
	/* a byte is zero exactly when adding 0x7f to its low 7 bits leaves bit 7 clear and bit 7
	 * was clear already */
	const uint64_t qz = ~(((q & lo7) + lo7) | q);
	const uint64_t bz = ~(((b & lo7) + lo7) | b);
	return (qz | bz) & ~lo7;
}

/* The index of the first quote or backslash among the rem (1 to 16) bytes at p, or rem when
 * there is none; the rem bytes are copied to o first, whatever they are. Two words that overlap
 * in the middle cover the run, so only bytes of [p, p + rem) are read and written. */
static inline unsigned oru_json_priv_plain_tail(const char *p, unsigned rem, char *o)
{
	uint64_t a, b;
	unsigned off;
	if (rem >= 8) {
		off = rem - 8;
		memcpy(&a, p, 8);
		memcpy(&b, p + off, 8);
		memcpy(o, &a, 8);
		memcpy(o + off, &b, 8);
	} else if (rem >= 4) {
		uint32_t a4, b4;
		off = rem - 4;
		memcpy(&a4, p, 4);
		memcpy(&b4, p + off, 4);
		memcpy(o, &a4, 4);
		memcpy(o + off, &b4, 4);
		a = a4;
		b = b4;
	} else {
		/* bytes 0, rem / 2 and rem - 1: all of them for rem up to 3, repeats being harmless */
		const unsigned mid = rem >> 1;
		o[0] = p[0];
		o[mid] = p[mid];
		o[rem - 1] = p[rem - 1];
		a = (uint64_t)(uint8_t)p[0] | (uint64_t)(uint8_t)p[mid] << 8 |
		    (uint64_t)(uint8_t)p[rem - 1] << 16;
		b = 0;
		off = 0;
	}
	/* zero bytes stand for no special byte; the second word's finds count from off */
	const uint64_t ma = oru_json_priv_swar_special(a), mb = oru_json_priv_swar_special(b);
	const unsigned ka = ma ? (unsigned)__builtin_ctzll(ma) >> 3 : 16;
	const unsigned kb = mb ? off + ((unsigned)__builtin_ctzll(mb) >> 3) : 16;
	const unsigned k = ka < kb ? ka : kb;
	return k < rem ? k : rem;
}

/* Decodes the escape whose backslash is at p into o and returns the number of source bytes it
 * takes (2, 6, or 12 for a surrogate pair) plus 16 times the number of bytes written. At least 12
 * bytes from p must be readable, those past the token being quotes, which are no hex digits and
 * no backslash, so that an escape cut short by the end decodes as it would without them; o has
 * room for 4. */
static ORU_JSON_PRIV_ALWAYS_INLINE unsigned oru_json_priv_unescape(const char *p, char *o)
{
	const uint8_t c = (uint8_t)p[1];
	if (c != 'u') {
		o[0] = oru_json_priv_unesc.v[c];
		return 2 + 16;
	}
	const int32_t cp = oru_json_priv_hex4(p + 2);
	if (cp < 0) {
		/* no four hex digits: a plain u */
		o[0] = 'u';
		return 2 + 16;
	}
	const uint32_t v = (uint32_t)cp;
	if ((v & 0xf800) == 0xd800) {
		/* a surrogate; a high one counts only with a low one right after it */
		if (v >= 0xdc00)
			return 6;
		const int32_t lo = p[6] == '\\' && p[7] == 'u' ? oru_json_priv_hex4(p + 8) : -1;
		if (lo < 0xdc00 || lo > 0xdfff)
			return 6;
		oru_json_priv_put_word(o, oru_json_priv_utf8_word4(0x10000 + ((v - 0xd800) << 10) +
								      ((uint32_t)lo - 0xdc00)));
		return 12 + 16 * 4;
	}
	unsigned n;
	oru_json_priv_put_word(o, oru_json_priv_utf8_word(v, &n));
	return 6 + 16 * n;
}

/* The bits of the quotes and of the backslashes among the 16 bytes of v. */
static inline unsigned oru_json_priv_quotes(__m128i v)
{
	return oru_json_priv_bits(oru_json_priv_eq(v, '"'));
}

static inline unsigned oru_json_priv_bslashes(__m128i v)
{
	return oru_json_priv_bits(oru_json_priv_eq(v, '\\'));
}

/* Decodes the last rem (1 to 31) bytes of a token into o, given their quotes as the bits q and
 * their quotes and backslashes as the bits m, the end of the token counting as a quote (bit
 * rem); head holds the first 16 of them (when there are so many), last the 16 bytes that end
 * them, rend is the end of the result. The masks come from registers, so the walk over the
 * specials never waits for the local copy below, which only the copies of the plain runs and
 * the escapes read: that copy has quotes after the bytes, so every load from it is an
 * unconditional 16-byte one and the walk needs no bound check. Returns the end of the output. */
static inline char *oru_json_priv_decode_tail(unsigned rem, __m128i head,
					      __m128i last, uint32_t q, uint32_t m, char *o,
					      const char *rend)
{
	/* b = t + 16 holds the bytes, the 16 before it what last holds before them, the 32 after
	 * them quotes */
	char t[16 + 32 + 32];
	char *const b = t + 16;
	if (rem >= 16)
		_mm_storeu_si128((__m128i *)(void *)b, head);
	_mm_storeu_si128((__m128i *)(void *)(b + rem - 16), last);
	_mm_storeu_si128((__m128i *)(void *)(b + rem), _mm_set1_epi8('"'));
	_mm_storeu_si128((__m128i *)(void *)(b + rem + 16), _mm_set1_epi8('"'));
	/* Each run is copied with 32 bytes at o, so this needs rem + 32 bytes of room; with less,
	 * the text is decoded here first. */
	char spare[32 + 32];
	char *w = rend - o >= (ptrdiff_t)rem + 32 ? o : spare;
	char *const w0 = w;
	unsigned s = 0;
	for (;;) {
		_mm_storeu_si128((__m128i *)(void *)w, _mm_loadu_si128((const __m128i *)(const void *)(b + s)));
		_mm_storeu_si128((__m128i *)(void *)(w + 16),
				 _mm_loadu_si128((const __m128i *)(const void *)(b + s + 16)));
		const unsigned i = (unsigned)__builtin_ctz(m);
		w += i - s;
		/* a quote, the end, or a backslash as the token's last byte, which is dropped */
		if (((q >> i) & 1) || i + 1 == rem)
			break;
		const unsigned r = oru_json_priv_unescape(b + i, w), l = r & 15;
		w += r >> 4;
		s = i + l;
		/* the next special is after the escaped byte whatever the escape, the hex digits of a
		 * u-escape being none; a pair also takes the backslash of its low half */
		m &= ~0u << (i + 2);
		if (__builtin_expect(l == 12, 0))
			m &= ~(1u << (i + 6));
	}
	if (w0 != o)
		memcpy(o, w0, (size_t)(w - w0));
	/* the end always from o: returning w itself, GCC cannot tell that it never points into spare */
	return o + (w - w0);
}

/* Decodes the string token val/len (a quote first, len < maxlen) into result, which must not
 * overlap it; returns the decoded length plus one. */
static inline int oru_json_priv_parse_string_sse2(const char *val, int len, char *result, int maxlen)
{
	const char *p = val + 1;
	const char *e = val + len;
	char *o = result;
	/* the last 1 to 31 bytes and their masks, for the walk at the end */
	unsigned rem;
	__m128i head, last;
	uint32_t q, m;
	if (len <= 16) {
		/* short strings without escapes, the common case, are done in one go */
		const unsigned k = oru_json_priv_plain_tail(p, (unsigned)(len - 1), o);
		o += k;
		p += k;
		if (p == e || *p == '"') {
			*o = '\0';
			return (int)k + 1;
		}
		/* the whole token as the last bytes of a vector */
		char t[16] = {0};
		char *const at = t + 16 - len;
		if (len >= 8) {
			memcpy(at, val, 8);
			memcpy(t + 8, e - 8, 8);
		} else if (len >= 4) {
			memcpy(at, val, 4);
			memcpy(t + 12, e - 4, 4);
		} else {
			at[0] = val[0];
			t[14] = val[len - 2];
			t[15] = val[len - 1];
		}
		last = _mm_loadu_si128((const __m128i *)(const void *)t);
		head = last;
		rem = (unsigned)(e - p);
		q = oru_json_priv_quotes(last) >> (16 - rem);
		m = q | oru_json_priv_bslashes(last) >> (16 - rem);
	} else {
		/* Room: o never runs ahead of the first byte not yet decoded (p + s in a block) minus
		 * one, so at o there are always at least e - (p + s) + 2 bytes of result (it holds
		 * maxlen > len bytes). The copies below store whole words within that room and then
		 * advance only over the plain bytes; what they wrote past the last plain byte is
		 * overwritten by what follows, or lies after the final NUL.
		 *
		 * Each 16-byte block is walked from its mask of quotes and backslashes alone: after
		 * an escape at i the next special is the next bit after i + 1, whatever the escape,
		 * so finding it never waits for the escape's bytes. The runs between escapes are
		 * copied with 16-byte loads at their start, which reach up to 31 bytes past the
		 * block's start, and the escapes up to 27: the blocks stop 32 bytes before the end. */
		while (e - p >= 32) {
			const __m128i v = _mm_loadu_si128((const __m128i *)(const void *)p);
			const unsigned bq = oru_json_priv_quotes(v);
			unsigned bm = bq | oru_json_priv_bslashes(v);
			_mm_storeu_si128((__m128i *)(void *)o, v);
			if (bm == 0) {
				o += 16;
				p += 16;
				continue;
			}
			unsigned s = 0;
			for (;;) {
				const unsigned i = (unsigned)__builtin_ctz(bm);
				o += i - s;
				if ((bq >> i) & 1) {
					*o = '\0';
					return (int)(o - result) + 1;
				}
				const unsigned r = oru_json_priv_unescape(p + i, o), l = r & 15;
				o += r >> 4;
				s = i + l;
				/* the next special is after the escaped byte whatever the escape, the hex
				 * digits of a u-escape being none; a pair also takes the backslash of its
				 * low half */
				bm &= ~0u << (i + 2);
				if (__builtin_expect(l == 12, 0))
					bm &= ~(1u << (i + 6));
				if (bm == 0)
					break;
				/* another special in this block, so s is at most 15 */
				_mm_storeu_si128((__m128i *)(void *)o,
						 _mm_loadu_si128((const __m128i *)(const void *)(p + s)));
			}
			p += s;
		}
		/* the masks of the last bytes come from loads inside the token */
		rem = (unsigned)(e - p);
		if (rem == 0) {
			*o = '\0';
			return (int)(o - result) + 1;
		}
		last = _mm_loadu_si128((const __m128i *)(const void *)(e - 16));
		head = last;
		if (rem >= 16) {
			head = _mm_loadu_si128((const __m128i *)(const void *)p);
			q = oru_json_priv_quotes(head) | oru_json_priv_quotes(last) << (rem - 16);
			m = q | oru_json_priv_bslashes(head) | oru_json_priv_bslashes(last) << (rem - 16);
			if (m == 0) {
				_mm_storeu_si128((__m128i *)(void *)o, head);
				_mm_storeu_si128((__m128i *)(void *)(o + rem - 16), last);
				o += rem;
				*o = '\0';
				return (int)(o - result) + 1;
			}
		} else {
			q = oru_json_priv_quotes(last) >> (16 - rem);
			m = q | oru_json_priv_bslashes(last) >> (16 - rem);
			if (m == 0) {
				o += oru_json_priv_plain_tail(p, rem, o);
				*o = '\0';
				return (int)(o - result) + 1;
			}
		}
	}
	/* the end of the token counts as a quote */
	q |= 1u << rem;
	m |= 1u << rem;
	o = oru_json_priv_decode_tail(rem, head, last, q, m, o, result + maxlen);
	*o = '\0';
	return (int)(o - result) + 1;
}
#endif /* ORU_JSON_PRIV_SSE2 */

#endif /* ORU_UTILS_JSON_DECODE_SSE2_H */
