/* Pull tokenizer for the relaxed JSON dialect of property values, and the decoding of its
 * string tokens.
 *
 * The iterator is a few positions into the caller's text: nothing is copied or allocated and no
 * NUL terminator is needed. Each oru_json_next() call returns one token of the current level as a
 * span of the text; containers come back as their one-byte opening bracket and are skipped whole
 * by the next call unless the caller enters them with a sub-iterator (oru_json_enter()).
 *
 * Relaxations against strict JSON, each with an example that is accepted:
 *   bare words      a run of printable ASCII is a token:        key = value, [ FL FR ]
 *   "=" for ":"     both separate a key from its value:          a = 1   a: 1
 *   optional ":"    a key and its value may follow each other:   { a 1 b 2 }
 *   commas          optional and repeatable anywhere:            [ ,a,,b, ]
 *   comments        "#" to the next LF or CR:                    a = 1 # note
 *   white space     NUL, TAB, LF, CR and space
 *   top-level pairs the top level may hold pairs without braces:  rate = 48000 channels = 2
 *
 * Finished and failed iterators are stable: after a 0 (end of the text, the closing bracket of an
 * entered container, or the end of the text inside a trailing comment) every later call returns
 * 0 again; after an error every later call returns -1 at once with *value set to cur and the
 * code kept in state. Only oru_json_init() resets the record.
 */
#ifndef ORU_UTILS_JSON_CORE_H
#define ORU_UTILS_JSON_CORE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

/* The wide scans use SSE2, which every x86-64 processor has; elsewhere, or with ORU_JSON_NO_SIMD
 * defined, the byte loops alone do the same work. */
#if defined(__SSE2__) && !defined(ORU_JSON_NO_SIMD)
#define ORU_JSON_PRIV_SSE2 1
#include <emmintrin.h>
#else
#define ORU_JSON_PRIV_SSE2 0
#endif
/* AVX2 versions of the hottest scans are compiled alongside (x86-64 with GCC or clang) and
 * chosen at run time when the processor has AVX2, BMI1, BMI2 and PCLMUL; ORU_JSON_NO_AVX2 leaves
 * them out. */
#if ORU_JSON_PRIV_SSE2 && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && \
	!defined(ORU_JSON_NO_AVX2)
#define ORU_JSON_PRIV_AVX2 1
#include <immintrin.h>
#define ORU_JSON_PRIV_AVX2_FN __attribute__((target("avx2,bmi,bmi2,popcnt,pclmul")))
static inline bool oru_json_priv_avx2(void)
{
#if defined(__AVX2__) && defined(__BMI2__) && defined(__PCLMUL__) && defined(__BMI__)
	return true;
#else
	return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") &&
	       __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("bmi");
#endif
}
#else
#define ORU_JSON_PRIV_AVX2 0
#endif
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && !defined(ORU_JSON_NO_SIMD)
#define ORU_JSON_PRIV_SWAR 1
#else
#define ORU_JSON_PRIV_SWAR 0
#endif

#include <oru/utils/json/types.h>
#include <oru/utils/json/error.h>

/* Byte classes: one table, built at compile time from the predicates in oru_json_class_of();
 * every per-byte decision of the tokenizer is made on these bits.
 *   WS     skipped between tokens: NUL, TAB, LF, CR, space and the comma
 *   WORD   continues a bare word: 0x21..0x7E except  " # , : = \ ] }  ("[" and "{" continue
 *          a word; between tokens they open containers instead)
 *   START  starts a bare word between tokens: WORD without "[" and "{"
 *   STR    taken as is inside a quoted string: 0x20..0x7F except  " \
 *   END    ends a bare word without being part of it: WS and  " # : = ] }
 *   CONT   UTF-8 continuation byte 0x80..0xBF
 *   LEAD   two bits: the continuation bytes that a UTF-8 lead byte announces (1 for
 *          0xC0..0xDF, 2 for 0xE0..0xEF, 3 for 0xF0..0xF7, 0 for any other byte)
 *   ESC    valid after a backslash in a string:  " / \ b f n r t u
 *   HEX    a hex digit: 0..9, a..f, A..F (its value is (c & 0xf) + 9 * (c >> 6))
 *   UNESC  three bits: for b f n r t, which control byte the escape stands for (an index into
 *          ORU_JSON_UNESC); 0 for any other byte, which then stands for itself
 */
enum {
	ORU_JSON_CLASS_WS = 0x001,
	ORU_JSON_CLASS_WORD = 0x002,
	ORU_JSON_CLASS_START = 0x004,
	ORU_JSON_CLASS_STR = 0x008,
	ORU_JSON_CLASS_END = 0x010,
	ORU_JSON_CLASS_CONT = 0x020,
	ORU_JSON_CLASS_LEAD_SHIFT = 6,
	ORU_JSON_CLASS_LEAD = 0x0c0,
	ORU_JSON_CLASS_ESC = 0x100,
	ORU_JSON_CLASS_HEX = 0x200,
	ORU_JSON_CLASS_UNESC_SHIFT = 10,
	ORU_JSON_CLASS_UNESC = 0x1c00,
};

/* The bytes that \b \f \n \r \t stand for, by their UNESC index. */
#define ORU_JSON_UNESC "\0\b\f\n\r\t"

static inline constexpr uint16_t oru_json_class_of(unsigned c)
{
	uint16_t r = 0;
	const bool ws = c == 0x00 || c == 0x09 || c == 0x0a || c == 0x0d || c == 0x20 || c == ',';
	const bool word = c >= 0x21 && c <= 0x7e && c != '"' && c != '#' && c != ',' && c != ':' &&
			  c != '=' && c != '\\' && c != ']' && c != '}';
	if (ws)
		r |= ORU_JSON_CLASS_WS;
	if (word)
		r |= ORU_JSON_CLASS_WORD;
	if (word && c != '[' && c != '{')
		r |= ORU_JSON_CLASS_START;
	if (c >= 0x20 && c <= 0x7f && c != '"' && c != '\\')
		r |= ORU_JSON_CLASS_STR;
	if (ws || c == '"' || c == '#' || c == ':' || c == '=' || c == ']' || c == '}')
		r |= ORU_JSON_CLASS_END;
	if (c >= 0x80 && c <= 0xbf)
		r |= ORU_JSON_CLASS_CONT;
	if (c >= 0xc0 && c <= 0xdf)
		r |= 1 << ORU_JSON_CLASS_LEAD_SHIFT;
	else if (c >= 0xe0 && c <= 0xef)
		r |= 2 << ORU_JSON_CLASS_LEAD_SHIFT;
	else if (c >= 0xf0 && c <= 0xf7)
		r |= 3 << ORU_JSON_CLASS_LEAD_SHIFT;
	if (c == '"' || c == '/' || c == '\\' || c == 'b' || c == 'f' || c == 'n' || c == 'r' ||
	    c == 't' || c == 'u')
		r |= ORU_JSON_CLASS_ESC;
	if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
		r |= ORU_JSON_CLASS_HEX;
	const unsigned unesc = c == 'b' ? 1 : c == 'f' ? 2 : c == 'n' ? 3 : c == 'r' ? 4 : c == 't' ? 5 : 0;
	r |= (uint16_t)(unesc << ORU_JSON_CLASS_UNESC_SHIFT);
	return r;
}

struct oru_json_class_table {
	uint16_t v[256];
};

static inline constexpr struct oru_json_class_table oru_json_make_class_table(void)
{
	struct oru_json_class_table t = {};
	for (unsigned c = 0; c < 256; c++)
		t.v[c] = oru_json_class_of(c);
	return t;
}

static constexpr struct oru_json_class_table oru_json_class = oru_json_make_class_table();

static inline void oru_json_init(struct oru_json *iter, const char *data, size_t size)
{
	iter->cur = data;
	iter->end = data + size;
	iter->parent = NULL;
	iter->state = __NONE;
	iter->depth = 0;
}

/* Leaves the code in iter and in every ancestor not yet in error; each ancestor's cur moves to
 * the position of the level below it, so the whole chain reports where the walk broke. */
static inline int oru_json_priv_fail(struct oru_json *iter, const char *cur, uint32_t depth,
				     uint32_t code)
{
	struct oru_json *child = iter, *p = iter->parent;
	iter->cur = cur;
	iter->depth = depth;
	iter->state = code;
	while (p != NULL && !(p->state & __ERROR_SYSTEM)) {
		p->state = code;
		p->cur = child->cur;
		child = p;
		p = p->parent;
	}
	return -1;
}

#if ORU_JSON_PRIV_SSE2
/* Shorthands for the SSE2 code below: compare every byte with c, or two masks, take bit 7 of
 * every byte. */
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

/* Wide scans over runs of bytes that need no decision of their own. Each returns the first byte
 * at or after p that the byte loop must look at; stopping early is allowed (the byte loop then
 * takes that byte and scans on), stopping late is not. A 16-byte load is made only while 16
 * bytes remain before end, so nothing at or past end is ever read. */
static inline unsigned oru_json_priv_ctz(unsigned m)
{
	return (unsigned)__builtin_ctz(m);
}

/* Space, LF and comma; the rarer white space is left to the byte loop. */
static inline const char *oru_json_priv_skip_ws(const char *p, const char *end)
{
	while (end - p >= 16) {
		const __m128i v = _mm_loadu_si128((const __m128i *)(const void *)p);
		const __m128i ws = oru_json_priv_or(oru_json_priv_or(oru_json_priv_eq(v, ' '),
							     oru_json_priv_eq(v, '\n')),
						oru_json_priv_eq(v, ','));
		const unsigned m = ~oru_json_priv_bits(ws) & 0xffff;
		if (m != 0)
			return p + oru_json_priv_ctz(m);
		p += 16;
	}
	return p;
}

/* Bare-word bytes. Stops at every byte that ends a word or is refused in one, and early at
 * "!" and "$" to "+" (below 0x2d), which keeps the test short. */
static inline const char *oru_json_priv_skip_word(const char *p, const char *end)
{
	while (end - p >= 16) {
		const __m128i v = _mm_loadu_si128((const __m128i *)(const void *)p);
		/* signed: below 0x2d, and 0x80..0xff */
		__m128i stop = _mm_cmplt_epi8(v, _mm_set1_epi8(0x2d));
		stop = oru_json_priv_or(stop, oru_json_priv_eq(v, ':'));
		stop = oru_json_priv_or(stop, oru_json_priv_eq(v, '='));
		/* \ and ], then } and DEL */
		stop = oru_json_priv_or(stop, oru_json_priv_eq(_mm_and_si128(v, _mm_set1_epi8((char)0xfe)),
								'\\'));
		stop = oru_json_priv_or(stop, oru_json_priv_eq(_mm_and_si128(v, _mm_set1_epi8((char)0xfd)),
								'}'));
		const unsigned m = oru_json_priv_bits(stop);
		if (m != 0)
			return p + oru_json_priv_ctz(m);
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
 * sequence, a bad escape) it returns the start of the load, and the byte loop finds the exact
 * byte and code. */
static inline const char *oru_json_priv_skip_str(const char *p, const char *end)
{
	const unsigned even = 0x5555;
	while (end - p >= 16) {
		const __m128i v = _mm_loadu_si128((const __m128i *)(const void *)p);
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
			return p + oru_json_priv_ctz(quote);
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
		const unsigned lim = cross ? oru_json_priv_ctz(cross) : 16;
		const unsigned upto = (2u << lim) - 1; /* bits 0..lim */
		const unsigned q = real_quote & upto & ~(1u << lim);
		/* only the bytes up to the closing quote belong to the string */
		const unsigned in = q ? (q & (0 - q)) * 2 - 1 : upto;
		if (err & in)
			return p;
		if (q)
			return p + oru_json_priv_ctz(q);
		p += lim;
	}
	return p;
}
#else
static inline const char *oru_json_priv_skip_ws(const char *p, const char *end)
{
	(void)end;
	return p;
}
static inline const char *oru_json_priv_skip_word(const char *p, const char *end)
{
	(void)end;
	return p;
}

static inline const char *oru_json_priv_skip_str(const char *p, const char *end)
{
	(void)end;
	return p;
}
#endif

#if ORU_JSON_PRIV_AVX2
/* The escaped bytes that may follow a backslash:  " / \ b f n r t u  */
ORU_JSON_PRIV_AVX2_FN static inline __m256i oru_json_priv_vesc_ok(__m256i v)
{
	const __m256i lo_tab = _mm256_setr_epi8(0, 0, 0x0d, 0, 0x08, 0x08, 0x04, 0, 0, 0, 0, 0, 0x02, 0, 0x04,
						0x01, 0, 0, 0x0d, 0, 0x08, 0x08, 0x04, 0, 0, 0, 0, 0, 0x02, 0,
						0x04, 0x01);
	const __m256i hi_tab = _mm256_setr_epi8(0, 0, 0x01, 0, 0, 0x02, 0x04, 0x08, 0, 0, 0, 0, 0, 0, 0, 0,
						0, 0, 0x01, 0, 0, 0x02, 0x04, 0x08, 0, 0, 0, 0, 0, 0, 0, 0);
	const __m256i cls = _mm256_and_si256(
		_mm256_shuffle_epi8(lo_tab, v),
		_mm256_shuffle_epi8(hi_tab, _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0f))));
	return _mm256_cmpeq_epi8(cls, _mm256_setzero_si256()); /* all ones where not allowed */
}

/* Rows of 32 equal bytes for the AVX2 scans, loaded from memory: built in registers (a move, a
 * transfer and a broadcast each) they would cost more than the scan of a short token. */
struct alignas(32) oru_json_priv_avx2_consts {
	uint8_t quote[32], bslash[32], ctl[32], cont[32], lead3[32], lead4[32], no_lead[32];
	uint8_t space[32], lf[32], comma[32], colon[32], equals[32], word_low[32], no_bit0[32],
		no_bit1[32], close[32];
};

static inline constexpr struct oru_json_priv_avx2_consts oru_json_priv_make_avx2_consts(void)
{
	struct oru_json_priv_avx2_consts k = {};
	for (int i = 0; i < 32; i++) {
		k.quote[i] = '"';
		k.bslash[i] = '\\';
		k.ctl[i] = 0x20;
		k.cont[i] = 0xc0;
		k.lead3[i] = 0xdf;
		k.lead4[i] = 0xef;
		k.no_lead[i] = 0xf7;
		k.space[i] = ' ';
		k.lf[i] = '\n';
		k.comma[i] = ',';
		k.colon[i] = ':';
		k.equals[i] = '=';
		k.word_low[i] = 0x2d;
		k.no_bit0[i] = 0xfe;
		k.no_bit1[i] = 0xfd;
		k.close[i] = '}';
	}
	return k;
}

static constexpr struct oru_json_priv_avx2_consts oru_json_priv_avx2_k = oru_json_priv_make_avx2_consts();

/* The table through a pointer the compiler cannot see through, so that it loads the rows. */
static inline const struct oru_json_priv_avx2_consts *oru_json_priv_avx2_rows(void)
{
	const struct oru_json_priv_avx2_consts *k = &oru_json_priv_avx2_k;
	__asm__("" : "+r"(k));
	return k;
}

/* One row of the table as a vector. */
ORU_JSON_PRIV_AVX2_FN static inline __m256i oru_json_priv_row(const uint8_t *row)
{
	return _mm256_load_si256((const __m256i *)(const void *)row);
}

/* oru_json_priv_skip_str() 32 bytes at a time, with the same rules; the last 16 to 31 bytes
 * are left to it. */
ORU_JSON_PRIV_AVX2_FN static const char *oru_json_priv_skip_str_avx2(const char *p, const char *end)
{
	const uint64_t even = 0x55555555u;
	const struct oru_json_priv_avx2_consts *const kp = oru_json_priv_avx2_rows();
#define ORU_JSON_PRIV_BITS32(m) ((uint64_t)(uint32_t)_mm256_movemask_epi8(m))
	while (end - p >= 32) {
		const __m256i v = _mm256_loadu_si256((const __m256i *)(const void *)p);
		const uint64_t quote = ORU_JSON_PRIV_BITS32(_mm256_cmpeq_epi8(v, oru_json_priv_row(kp->quote)));
		const uint64_t bs = ORU_JSON_PRIV_BITS32(_mm256_cmpeq_epi8(v, oru_json_priv_row(kp->bslash)));
		/* signed compares: below 0x20, and the bytes from 0x80 (-128..-1) */
		const uint64_t low = ORU_JSON_PRIV_BITS32(_mm256_cmpgt_epi8(oru_json_priv_row(kp->ctl), v));
		if ((bs | low) == 0) {
			if (quote == 0) {
				p += 32;
				continue;
			}
			return p + __builtin_ctzll(quote);
		}
		/* escaped bytes, as in oru_json_priv_skip_str(); each mask is folded into err and
		 * cross as soon as it is made, which keeps few of them live */
		const uint64_t hi = ORU_JSON_PRIV_BITS32(v);
		const uint64_t follows = bs << 1;
		const uint64_t runs = (bs & ~even & ~follows) + bs;
		const uint64_t escaped = (even ^ (runs << 1)) & follows & 0xffffffffu;
		const uint64_t real_quote = quote & ~escaped;
		uint64_t cross = ((runs >> 32) & 1) << 31;
		uint64_t err = (low & ~hi) | (escaped & ORU_JSON_PRIV_BITS32(oru_json_priv_vesc_ok(v)));
		/* UTF-8: lead bytes and the continuation bytes they announce */
		const uint64_t cont = ORU_JSON_PRIV_BITS32(_mm256_cmpgt_epi8(oru_json_priv_row(kp->cont), v));
		uint64_t expect = hi & ~cont;
		cross |= expect & 0x80000000u;
		expect <<= 1;
		const uint64_t l3 = ORU_JSON_PRIV_BITS32(_mm256_cmpgt_epi8(v, oru_json_priv_row(kp->lead3))) & hi;
		cross |= l3 & 0x40000000u;
		expect |= l3 << 2;
		const uint64_t l4 = ORU_JSON_PRIV_BITS32(_mm256_cmpgt_epi8(v, oru_json_priv_row(kp->lead4))) & hi;
		cross |= l4 & 0x20000000u;
		expect |= l4 << 3;
		err |= ((expect ^ cont) & 0xffffffffu) |
		       (ORU_JSON_PRIV_BITS32(_mm256_cmpgt_epi8(v, oru_json_priv_row(kp->no_lead))) & hi);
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
#undef ORU_JSON_PRIV_BITS32
	return oru_json_priv_skip_str(p, end);
}
#endif

/* The string scan for this processor. */
static inline const char *oru_json_priv_scan_str(const char *p, const char *end)
{
#if ORU_JSON_PRIV_AVX2
	if (end - p >= 32 && oru_json_priv_avx2())
		return oru_json_priv_skip_str_avx2(p, end);
#endif
	return oru_json_priv_skip_str(p, end);
}

#if ORU_JSON_PRIV_SSE2
/* Skipping nested containers 64 bytes at a time.
 *
 * Each block is classified into bit masks (one bit per byte): quotes, backslashes, white space,
 * brackets, separators, and so on. From them come, without a branch per byte: the bytes escaped
 * by a backslash, the inside of strings (a running parity of the quotes not escaped), the bytes
 * of bare words (where "[" and "{" open a container only when no word is running), and the
 * events that the grammar checks: item starts, separators and brackets. Every byte-level error
 * (a byte outside its classes, an ill-formed UTF-8 sequence, a bad escape) and every comment
 * sends the block back to the byte loop, which then finds the exact position and code. Events
 * are checked in order, one run between two brackets at a time: within a run the level is fixed,
 * so the key/value alternation of an object is a parity of the item starts, and a separator is
 * valid exactly where that parity says a key is pending. */

enum {
	ORU_JSON_PRIV_SKIP_CLOSED, /* the container opened from depth 0 has been closed */
	ORU_JSON_PRIV_SKIP_BYTES,  /* go on byte by byte from *pcur with the kind in *pkind */
	ORU_JSON_PRIV_SKIP_FAILED, /* a grammar error at *pcur, code in *pcode */
	ORU_JSON_PRIV_SKIP_TAIL,   /* fewer than 64 bytes left: as _BYTES, up to the end */
};

static inline uint64_t oru_json_priv_prefix_xor(uint64_t x)
{
	x ^= x << 1;
	x ^= x << 2;
	x ^= x << 4;
	x ^= x << 8;
	x ^= x << 16;
	x ^= x << 32;
	return x;
}

static inline uint64_t oru_json_priv_mask(__m128i m, int shift)
{
	return (uint64_t)oru_json_priv_bits(m) << shift;
}

/* The classes of 16 bytes, one bit per byte. */
struct oru_json_priv_classes {
	unsigned quote, bslash, open, close, sep, ctl, hi, bad_out, word;
};

static inline void oru_json_priv_classify(const char *p, struct oru_json_priv_classes *k)
{
	const __m128i v = _mm_loadu_si128((const __m128i *)(const void *)p);
	const __m128i v20 = oru_json_priv_or(v, _mm_set1_epi8(0x20));
	const __m128i quote = oru_json_priv_eq(v, '"');
	const __m128i bslash = oru_json_priv_eq(v, '\\');
	const __m128i hash = oru_json_priv_eq(v, '#');
	const __m128i comma = oru_json_priv_eq(v, ',');
	const __m128i close = oru_json_priv_eq(v20, '}'); /* ] and } */
	const __m128i sep = oru_json_priv_or(oru_json_priv_eq(v, ':'), oru_json_priv_eq(v, '='));
	/* white space but the comma: NUL, TAB, LF, CR (TAB and CR as v | 4 == CR) and space */
	__m128i ws = oru_json_priv_or(oru_json_priv_eq(v, ' '), oru_json_priv_eq(v, '\n'));
	ws = oru_json_priv_or(ws, oru_json_priv_eq(oru_json_priv_or(v, _mm_set1_epi8(4)), '\r'));
	ws = oru_json_priv_or(ws, oru_json_priv_eq(v, 0));
	/* signed: 0x21..0x7f, then without DEL */
	const __m128i print = _mm_andnot_si128(oru_json_priv_eq(v, 0x7f),
					       _mm_cmpgt_epi8(v, _mm_set1_epi8(0x20)));
	const __m128i excl = oru_json_priv_or(oru_json_priv_or(quote, hash),
					      oru_json_priv_or(oru_json_priv_or(comma, sep),
							       oru_json_priv_or(bslash, close)));
	k->quote = oru_json_priv_bits(quote);
	k->bslash = oru_json_priv_bits(bslash);
	k->open = oru_json_priv_bits(oru_json_priv_eq(v20, '{')); /* [ and { */
	k->close = oru_json_priv_bits(close);
	k->sep = oru_json_priv_bits(sep);
	k->ctl = oru_json_priv_bits(_mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v));
	k->hi = oru_json_priv_bits(v);
	/* not allowed outside strings, or left to the byte loop there: anything but white space and
	 * printable ASCII, the backslash and the "#" */
	const __m128i allowed = oru_json_priv_or(oru_json_priv_or(ws, print), comma);
	k->bad_out = oru_json_priv_bits(oru_json_priv_or(oru_json_priv_or(bslash, hash),
							 _mm_andnot_si128(allowed, _mm_set1_epi8(-1))));
	k->word = oru_json_priv_bits(_mm_andnot_si128(excl, print));
}

/* Most blocks hold only printable ASCII, spaces, commas and LFs. This tells whether the 64
 * bytes at p hold anything else: another control byte, DEL, or a byte from 0x80. */
static inline int oru_json_priv_any_rare(const char *p)
{
	__m128i r = _mm_setzero_si128();
	for (int i = 0; i < 4; i++) {
		const __m128i v = _mm_loadu_si128((const __m128i *)(const void *)(p + 16 * i));
		/* signed: below 0x20, and from 0x80 */
		const __m128i low = _mm_andnot_si128(oru_json_priv_eq(v, '\n'),
						     _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
		r = oru_json_priv_or(r, oru_json_priv_or(low, oru_json_priv_eq(v, 0x7f)));
	}
	return _mm_movemask_epi8(r);
}

/* The classes of 16 bytes that hold nothing rare. */
struct oru_json_priv_common {
	unsigned quote, open, close, sep, lf, bad, nonword;
};

static inline void oru_json_priv_classify_common(const char *p, struct oru_json_priv_common *k)
{
	const __m128i v = _mm_loadu_si128((const __m128i *)(const void *)p);
	const __m128i v20 = oru_json_priv_or(v, _mm_set1_epi8(0x20));
	const __m128i quote = oru_json_priv_eq(v, '"');
	const __m128i bad = oru_json_priv_or(oru_json_priv_eq(v, '\\'), oru_json_priv_eq(v, '#'));
	const __m128i close = oru_json_priv_eq(v20, '}'); /* ] and } */
	const __m128i sep = oru_json_priv_or(oru_json_priv_eq(v, ':'), oru_json_priv_eq(v, '='));
	const __m128i lf = oru_json_priv_eq(v, '\n');
	const __m128i ws = oru_json_priv_or(oru_json_priv_or(oru_json_priv_eq(v, ' '),
							     oru_json_priv_eq(v, ',')), lf);
	k->quote = oru_json_priv_bits(quote);
	k->open = oru_json_priv_bits(oru_json_priv_eq(v20, '{')); /* [ and { */
	k->close = oru_json_priv_bits(close);
	k->sep = oru_json_priv_bits(sep);
	k->lf = oru_json_priv_bits(lf);
	k->bad = oru_json_priv_bits(bad);
	const __m128i nonword = oru_json_priv_or(oru_json_priv_or(ws, quote),
						 oru_json_priv_or(oru_json_priv_or(bad, close), sep));
	k->nonword = oru_json_priv_bits(nonword);
}

static inline uint64_t oru_json_priv_bslash(const char *p)
{
	uint64_t m = 0;
	for (int i = 0; i < 4; i++) {
		const __m128i v = _mm_loadu_si128((const __m128i *)(const void *)(p + 16 * i));
		m |= (uint64_t)oru_json_priv_bits(oru_json_priv_eq(v, '\\')) << (16 * i);
	}
	return m;
}

/* The scalar steps of a 64-byte block that both block skippers share. */

/* The bytes escaped by a backslash: odd positions in a run of backslashes, and the byte after a
 * run of odd length. esc_carry is 1 when the block's first byte is escaped; *esc_next tells the
 * same of the next block. */
[[gnu::always_inline]] static inline uint64_t oru_json_priv_escaped(uint64_t bslash, uint64_t esc_carry,
								   uint64_t *esc_next)
{
	const uint64_t even = 0x5555555555555555ULL;
	const uint64_t bs = bslash & ~esc_carry;
	const uint64_t follows = (bs << 1) | esc_carry;
	const uint64_t odd_starts = bs & ~even & ~follows;
	uint64_t even_runs;
	*esc_next = __builtin_add_overflow(odd_starts, bs, &even_runs) ? 1 : 0;
	return (even ^ (even_runs << 1)) & follows;
}

/* Ill-formed UTF-8 from the masks of the bytes from 0x80 (hi) and from 0xc0, 0xe0, 0xf0, 0xf8:
 * lead bytes and the continuation bytes they announce must match. utf8_carry holds the
 * continuation bytes due at the block's first bytes; *utf8_next the same for the next block. */
[[gnu::always_inline]] static inline uint64_t oru_json_priv_utf8_errors(uint64_t hi, uint64_t ge_c0,
								       uint64_t ge_e0, uint64_t ge_f0,
								       uint64_t ge_f8, uint64_t utf8_carry,
								       uint64_t *utf8_next)
{
	const uint64_t l2 = ge_c0 & hi, l3 = ge_e0 & hi, l4 = ge_f0 & hi, cont = hi & ~ge_c0;
	const uint64_t expect = (l2 << 1) | (l3 << 2) | (l4 << 3) | utf8_carry;
	*utf8_next = (l2 >> 63) | (l3 >> 62) | (l4 >> 61);
	return (expect ^ cont) | (ge_f8 & hi);
}

/* Bare words outside strings: a "[" or "{" that no word byte precedes opens a container, every
 * other word byte is part of a word. word and bro are the word bytes and the brackets outside
 * strings; the carries tell whether the byte before the block was a word byte or an opener. */
struct oru_json_priv_words {
	uint64_t opener, in_word, word_start;
};

[[gnu::always_inline]] static inline struct oru_json_priv_words
oru_json_priv_find_words(uint64_t word, uint64_t bro, uint64_t word_carry, uint64_t open_carry)
{
	const uint64_t run_start = word & ~((word << 1) | word_carry | open_carry);
	const uint64_t seeds = (run_start & bro) | (open_carry & bro & 1);
	const uint64_t opener = bro & ~(bro + seeds);
	const uint64_t in_word = word & ~opener;
	return (struct oru_json_priv_words){opener, in_word, in_word & ~((in_word << 1) | word_carry)};
}

/* The code of a bracket that does not fit its level (the checks tell only that one does not). */
static inline uint32_t oru_json_priv_bracket_error(uint64_t is_open, uint64_t is_arr, uint64_t array,
						   uint64_t key)
{
	if (is_open && !array && !key)
		return __ERROR_EXPECTED_OBJECT_KEY;
	if (is_open)
		return __ERROR_TOO_DEEP_NESTING;
	if ((is_arr ^ array) && is_arr)
		return __ERROR_EXPECTED_OBJECT_CLOSE;
	if (is_arr ^ array)
		return __ERROR_EXPECTED_ARRAY_CLOSE;
	return __ERROR_EXPECTED_OBJECT_VALUE;
}

/* The kind that holds where a block skipper hands over to the byte loop. */
[[gnu::always_inline]] static inline void oru_json_priv_resume_kind(uint64_t esc_carry, uint64_t utf8_carry,
								   uint64_t in_string, uint64_t word_carry,
								   uint32_t *pkind, int *putf8)
{
	if (esc_carry)
		*pkind = __ESC;
	else if (utf8_carry)
		*pkind = __UTF8, *putf8 = __builtin_popcountll(utf8_carry);
	else if (in_string)
		*pkind = __STRING;
	else if (word_carry)
		*pkind = __BARE;
	else
		*pkind = __STRUCT;
}

[[gnu::noinline]] static inline int oru_json_priv_skip_blocks(const char **pcur, const char *end,
							     uint32_t *pflags, uint32_t *pdepth,
							     uint64_t *array_stack, uint32_t *pkind,
							     int *putf8, uint32_t *pcode)
{
	const char *p = *pcur;
	uint32_t flags = *pflags, depth = *pdepth;
	uint64_t key = (flags & __KEY_FLAG) ? 1 : 0;
	uint64_t array = (flags & __ARRAY_FLAG) ? 1 : 0;
	uint64_t kinds0 = array_stack[0]; /* bits of array_stack[0], written back on the way out */
	/* state carried from one block to the next */
	uint64_t in_string = 0;   /* all ones when the block starts inside a string */
	uint64_t esc_carry = 0;   /* the block's first byte is escaped */
	uint64_t word_carry = 0;  /* the byte before the block is part of a bare word */
	uint64_t open_carry = 0;  /* the byte before the block opened a container */
	uint64_t utf8_carry = 0;  /* continuation bytes due at the block's first bytes */
	int result = ORU_JSON_PRIV_SKIP_BYTES;
	uint64_t utf8_next = 0;

	while (end - p >= 64) {
		uint64_t quote, bslash, open, close, sep, ctl, hi, bad_out, word_byte;
		if (!oru_json_priv_any_rare(p)) {
			struct oru_json_priv_common k0, k1, k2, k3;
			oru_json_priv_classify_common(p, &k0);
			oru_json_priv_classify_common(p + 16, &k1);
			oru_json_priv_classify_common(p + 32, &k2);
			oru_json_priv_classify_common(p + 48, &k3);
#define ORU_JSON_PRIV_JOIN(f) \
	((uint64_t)k0.f | (uint64_t)k1.f << 16 | (uint64_t)k2.f << 32 | (uint64_t)k3.f << 48)
			quote = ORU_JSON_PRIV_JOIN(quote);
			open = ORU_JSON_PRIV_JOIN(open);
			close = ORU_JSON_PRIV_JOIN(close);
			sep = ORU_JSON_PRIV_JOIN(sep);
			ctl = ORU_JSON_PRIV_JOIN(lf);
			bad_out = ORU_JSON_PRIV_JOIN(bad);
			word_byte = ~ORU_JSON_PRIV_JOIN(nonword);
#undef ORU_JSON_PRIV_JOIN
			hi = 0;
			bslash = bad_out ? oru_json_priv_bslash(p) : 0;
		} else {
			struct oru_json_priv_classes k0, k1, k2, k3;
			oru_json_priv_classify(p, &k0);
			oru_json_priv_classify(p + 16, &k1);
			oru_json_priv_classify(p + 32, &k2);
			oru_json_priv_classify(p + 48, &k3);
#define ORU_JSON_PRIV_JOIN(f) \
	((uint64_t)k0.f | (uint64_t)k1.f << 16 | (uint64_t)k2.f << 32 | (uint64_t)k3.f << 48)
			quote = ORU_JSON_PRIV_JOIN(quote);
			bslash = ORU_JSON_PRIV_JOIN(bslash);
			open = ORU_JSON_PRIV_JOIN(open);
			close = ORU_JSON_PRIV_JOIN(close);
			sep = ORU_JSON_PRIV_JOIN(sep);
			ctl = ORU_JSON_PRIV_JOIN(ctl);
			hi = ORU_JSON_PRIV_JOIN(hi);
			bad_out = ORU_JSON_PRIV_JOIN(bad_out);
			word_byte = ORU_JSON_PRIV_JOIN(word);
#undef ORU_JSON_PRIV_JOIN
		}

		uint64_t esc_next;
		const uint64_t escaped = oru_json_priv_escaped(bslash, esc_carry, &esc_next);

		/* inside strings: opening quotes included, closing quotes not */
		const uint64_t real_quote = quote & ~escaped;
		const uint64_t instr = oru_json_priv_prefix_xor(real_quote) ^ in_string;
		const uint64_t out = ~instr;

		/* outside strings only white space and printable ASCII but the backslash (a "#" is no
		 * error, but its comment is left to the byte loop too); inside, no control byte */
		uint64_t err = (out & bad_out) | (instr & ctl);
		utf8_next = 0;
		if (hi | utf8_carry) {
			uint64_t ge_c0 = 0, ge_e0 = 0, ge_f0 = 0, ge_f8 = 0;
			for (int i = 0; i < 4; i++) {
				const __m128i v =
					_mm_loadu_si128((const __m128i *)(const void *)(p + 16 * i));
				const int s = 16 * i;
				/* signed: the bytes from 0x80 are -128..-1 */
				ge_c0 |= oru_json_priv_mask(_mm_cmpgt_epi8(v, _mm_set1_epi8((char)0xbf)), s);
				ge_e0 |= oru_json_priv_mask(_mm_cmpgt_epi8(v, _mm_set1_epi8((char)0xdf)), s);
				ge_f0 |= oru_json_priv_mask(_mm_cmpgt_epi8(v, _mm_set1_epi8((char)0xef)), s);
				ge_f8 |= oru_json_priv_mask(_mm_cmpgt_epi8(v, _mm_set1_epi8((char)0xf7)), s);
			}
			err |= oru_json_priv_utf8_errors(hi, ge_c0, ge_e0, ge_f0, ge_f8, utf8_carry, &utf8_next);
		}
		for (uint64_t e = escaped; e != 0 && err == 0; e &= e - 1)
			if (!(oru_json_class.v[(uint8_t)p[__builtin_ctzll(e)]] & ORU_JSON_CLASS_ESC))
				err = 1;
		if (err)
			goto bytes; /* the byte loop takes this block from its start */

		const struct oru_json_priv_words w =
			oru_json_priv_find_words(word_byte & out, open & out, word_carry, open_carry);
		const uint64_t opener = w.opener, in_word = w.in_word, word_start = w.word_start;

		const uint64_t items = (real_quote & instr) | word_start;
		const uint64_t seps = sep & out;
		uint64_t brackets = opener | (close & out);
		const uint64_t parity = oru_json_priv_prefix_xor(items);
		uint64_t seps_left = seps;
		uint64_t before = 0; /* the parity of the item starts before the current run */

		/* Levels come in no foreseeable order, so below every choice between an array and an
		 * object, or an opening and a closing bracket, is made with masks, not branches; the
		 * branches left are taken only on errors and at the end of the skipped container. */
		for (;;) {
			const uint64_t next = brackets & (0 - brackets);
			const unsigned b = next ? (unsigned)__builtin_ctzll(next) : 63;
			const uint64_t s = seps_left & (next - 1);
			const uint64_t amask = 0 - array;
			/* bit i: a key is pending after byte i (at an object level) */
			const uint64_t pending = parity ^ (0 - (key ^ before));
			const uint64_t bad = s & (amask | ~pending);
			if (bad) {
				p += __builtin_ctzll(bad);
				*pcode = array ? __ERROR_INVALID_ARRAY_SEPARATOR
					       : __ERROR_EXPECTED_OBJECT_KEY;
				goto failed;
			}
			key = (pending >> b) & 1 & ~array;
			if (!next)
				break;
			brackets &= brackets - 1;
			seps_left &= ~(next | (next - 1));
			before = (parity >> b) & 1;
			/* [ { ] }: bit 1 tells opening from closing, bit 5 an object from an array */
			const unsigned c = (uint8_t)p[b];
			const uint64_t is_open = (c >> 1) & 1, is_arr = ((c >> 5) & 1) ^ 1;
			const uint64_t omask = 0 - is_open;
			const uint64_t open_bad = ((array | key) ^ 1) | (depth > 512);
			const uint64_t close_bad = (is_arr ^ array) | key;
			if ((open_bad & omask) | (close_bad & ~omask)) {
				p += b;
				*pcode = oru_json_priv_bracket_error(is_open, is_arr, array, key);
				goto failed;
			}
			if (depth == 1 && !is_open) {
				flags = (flags & ~(uint32_t)(__ARRAY_FLAG | __KEY_FLAG)) |
					((flags & __PREV_ARRAY_FLAG) >> 1);
				*pcur = p + b + 1;
				*pflags = flags;
				*pdepth = 0;
				array_stack[0] = kinds0;
				return ORU_JSON_PRIV_SKIP_CLOSED;
			}
			/* an opening bracket saves the kind of the level it leaves in bit depth - 1, a
			 * closing one takes the kind of the level it returns to from bit depth - 2. The
			 * first 64 levels are kept in a register. */
			const uint32_t idx = depth - 2 + (uint32_t)is_open;
			const uint64_t sh = idx & 63;
			uint64_t popped;
			if (idx < 64) {
				popped = (kinds0 >> sh) & 1;
				const uint64_t pushed = (kinds0 & ~((uint64_t)1 << sh)) | (array << sh);
				kinds0 ^= (kinds0 ^ pushed) & omask;
			} else {
				const uint64_t kinds = array_stack[idx >> 6];
				popped = (kinds >> sh) & 1;
				const uint64_t pushed = (kinds & ~((uint64_t)1 << sh)) | (array << sh);
				array_stack[idx >> 6] = kinds ^ ((kinds ^ pushed) & omask);
			}
			depth = depth + 2 * (uint32_t)is_open - 1;
			array = (is_arr & omask) | (popped & ~omask);
			key = 0;
		}
		flags = (flags & ~(uint32_t)__ARRAY_FLAG) | (array ? (uint32_t)__ARRAY_FLAG : 0u);

		in_string = (uint64_t)((int64_t)instr >> 63);
		esc_carry = esc_next;
		word_carry = in_word >> 63;
		open_carry = opener >> 63;
		utf8_carry = utf8_next;
		p += 64;
	}
	/* fewer than 64 bytes left: the byte loop ends the walk */
	result = ORU_JSON_PRIV_SKIP_TAIL;

bytes:
	oru_json_priv_resume_kind(esc_carry, utf8_carry, in_string, word_carry, pkind, putf8);
	array_stack[0] = kinds0;
	*pcur = p;
	*pflags = (flags & ~(uint32_t)(__KEY_FLAG | __ARRAY_FLAG)) | (key ? (uint32_t)__KEY_FLAG : 0u) |
		  (array ? (uint32_t)__ARRAY_FLAG : 0u);
	*pdepth = depth;
	return result;

failed:
	array_stack[0] = kinds0;
	*pcur = p;
	*pdepth = depth;
	return ORU_JSON_PRIV_SKIP_FAILED;
}
#endif

#if ORU_JSON_PRIV_AVX2
/* The AVX2 block skipper: the same work and the same results as oru_json_priv_skip_blocks, with
 * the 64 bytes in two 32-byte loads, most classes from one nibble lookup, and the prefix xors as
 * carry-less products. */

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

/* oru_json_priv_prefix_xor as one carry-less product with all ones: bit i of the low half is
 * the xor of bits 0 to i of x. */
ORU_JSON_PRIV_AVX2_FN static inline uint64_t oru_json_priv_prefix_xor_clmul(uint64_t x)
{
	const __m128i r = _mm_clmulepi64_si128(_mm_cvtsi64_si128((long long)x), _mm_set1_epi8(-1), 0);
	return (uint64_t)_mm_cvtsi128_si64(r);
}

ORU_JSON_PRIV_AVX2_FN static inline uint64_t oru_json_priv_mm64(__m256i lo, __m256i hi)
{
	return (uint64_t)(uint32_t)_mm256_movemask_epi8(lo) |
	       (uint64_t)(uint32_t)_mm256_movemask_epi8(hi) << 32;
}

/* The masks of oru_json_priv_classify for 32 bytes, but hi (which the caller takes from the bytes
 * when it needs it). Each is taken as soon as it is made, which keeps few vectors live. */
struct oru_json_priv_vclasses {
	uint32_t quote, bslash, open, close, sep, ctl, bad_out, word;
};

/* The class bits of 32 bytes (a byte has a bit when both its nibbles have it). */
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

/* All ones where a byte is neither a quote nor one of the classes that end a bare word; with
 * "[" and "{" (which continue one), still to be cleared of DEL and bytes from 0x80. */
ORU_JSON_PRIV_AVX2_FN static inline __m256i oru_json_priv_vclassless(__m256i cls)
{
	return _mm256_cmpeq_epi8(
		_mm256_and_si256(cls, _mm256_set1_epi8((char)(ORU_JSON_PRIV_K_QUOTE | ORU_JSON_PRIV_K_BSLASH |
							   ORU_JSON_PRIV_K_CLOSE | ORU_JSON_PRIV_K_SEP |
							   ORU_JSON_PRIV_K_SPC | ORU_JSON_PRIV_K_CTL))),
		_mm256_setzero_si256());
}

/* Bit 7 set for the bytes that the common path leaves to the full one: control bytes but LF, the
 * backslash, "#", DEL and the bytes from 0x80. */
ORU_JSON_PRIV_AVX2_FN static inline __m256i oru_json_priv_vrare(__m256i v)
{
	/* signed, after adding 1: 0x00..0x1f become 1..0x20, DEL and 0x80..0xfe negative, 0xff 0 */
	const __m256i low = _mm256_cmpgt_epi8(_mm256_set1_epi8(0x21), _mm256_add_epi8(v, _mm256_set1_epi8(1)));
	const __m256i lf = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n'));
	return _mm256_or_si256(_mm256_andnot_si256(lf, low),
			       _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('#')),
					       _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))));
}

ORU_JSON_PRIV_AVX2_FN static inline void oru_json_priv_vclassify(__m256i v,
								 struct oru_json_priv_vclasses *k)
{
	const __m256i cls = oru_json_priv_vcls(v);
	const __m256i bslash = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'));
	const __m256i del = _mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x7f));
	k->quote = (uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')));
	k->bslash = (uint32_t)_mm256_movemask_epi8(bslash);
	/* the class bits moved up to bit 7, which is all that a movemask reads */
	k->open = (uint32_t)_mm256_movemask_epi8(_mm256_slli_epi16(cls, 5));
	k->close = (uint32_t)_mm256_movemask_epi8(_mm256_slli_epi16(cls, 4));
	k->sep = (uint32_t)_mm256_movemask_epi8(_mm256_slli_epi16(cls, 3));
	k->ctl = (uint32_t)_mm256_movemask_epi8(cls);
	/* bit 7 of cls ^ cls << 1: a control byte that is not white space; bit 7 of v: from 0x80 */
	const __m256i ctl_bad = _mm256_xor_si256(cls, _mm256_slli_epi16(cls, 1));
	const __m256i bad = _mm256_or_si256(_mm256_or_si256(bslash, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('#'))),
					    _mm256_or_si256(_mm256_or_si256(del, v), ctl_bad));
	k->bad_out = (uint32_t)_mm256_movemask_epi8(bad);
	/* a word byte: none of the classes but the brackets, not DEL and below 0x80 */
	const __m256i classless = oru_json_priv_vclassless(cls);
	k->word = (uint32_t)_mm256_movemask_epi8(_mm256_andnot_si256(_mm256_or_si256(del, v), classless));
	/* no code: keeps the compiler from holding all the vectors of both halves live until the
	 * masks are joined, which spills them */
	__asm__("" : "+r"(k->quote), "+r"(k->bslash), "+r"(k->open), "+r"(k->close), "+r"(k->sep),
		"+r"(k->ctl), "+r"(k->bad_out), "+r"(k->word));
}

/* The masks that a block without rare bytes needs (its control bytes are LFs, and it has no
 * backslash, so nothing is escaped). */
struct oru_json_priv_vcommon {
	uint32_t quote, open, close, sep, lf, word;
};

ORU_JSON_PRIV_AVX2_FN static inline void oru_json_priv_vclassify_common(__m256i v,
									struct oru_json_priv_vcommon *k)
{
	const __m256i cls = oru_json_priv_vcls(v);
	k->quote = (uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')));
	k->open = (uint32_t)_mm256_movemask_epi8(_mm256_slli_epi16(cls, 5));
	k->close = (uint32_t)_mm256_movemask_epi8(_mm256_slli_epi16(cls, 4));
	k->sep = (uint32_t)_mm256_movemask_epi8(_mm256_slli_epi16(cls, 3));
	k->lf = (uint32_t)_mm256_movemask_epi8(cls);
	k->word = (uint32_t)_mm256_movemask_epi8(oru_json_priv_vclassless(cls));
	__asm__("" : "+r"(k->quote), "+r"(k->open), "+r"(k->close), "+r"(k->sep), "+r"(k->lf),
		"+r"(k->word));
}

[[gnu::noinline]] ORU_JSON_PRIV_AVX2_FN static inline int
oru_json_priv_skip_blocks_avx2(const char **pcur, const char *end, uint32_t *pflags, uint32_t *pdepth,
			       uint64_t *array_stack, uint32_t *pkind, int *putf8, uint32_t *pcode)
{
	const char *p = *pcur;
	uint32_t flags = *pflags, depth = *pdepth;
	uint64_t key = (flags & __KEY_FLAG) ? 1 : 0;
	uint64_t array = (flags & __ARRAY_FLAG) ? 1 : 0;
	uint64_t kinds0 = array_stack[0]; /* bits of array_stack[0], written back on the way out */
	/* state carried from one block to the next, as in oru_json_priv_skip_blocks */
	uint64_t in_string = 0, esc_carry = 0, word_carry = 0, open_carry = 0, utf8_carry = 0;
	int result = ORU_JSON_PRIV_SKIP_BYTES;

	while (end - p >= 64) {
		const __m256i v0 = _mm256_loadu_si256((const __m256i *)(const void *)p);
		const __m256i v1 = _mm256_loadu_si256((const __m256i *)(const void *)(p + 32));
		uint64_t quote, open, close, sep, word_byte, real_quote, instr, utf8_next = 0, esc_next = 0;
#define ORU_JSON_PRIV_JOIN(f) ((uint64_t)k0.f | (uint64_t)k1.f << 32)
		if (!((uint32_t)_mm256_movemask_epi8(_mm256_or_si256(oru_json_priv_vrare(v0),
								      oru_json_priv_vrare(v1))) |
		      esc_carry | utf8_carry)) {
			/* the common block: the full path below would find the same with more work */
			struct oru_json_priv_vcommon k0, k1;
			oru_json_priv_vclassify_common(v0, &k0);
			oru_json_priv_vclassify_common(v1, &k1);
			quote = ORU_JSON_PRIV_JOIN(quote);
			open = ORU_JSON_PRIV_JOIN(open);
			close = ORU_JSON_PRIV_JOIN(close);
			sep = ORU_JSON_PRIV_JOIN(sep);
			word_byte = ORU_JSON_PRIV_JOIN(word);
			real_quote = quote;
			instr = oru_json_priv_prefix_xor_clmul(quote) ^ in_string;
			if (instr & ORU_JSON_PRIV_JOIN(lf))
				goto bytes; /* an LF inside a string */
		} else {
			struct oru_json_priv_vclasses k0, k1;
			oru_json_priv_vclassify(v0, &k0);
			oru_json_priv_vclassify(v1, &k1);
			quote = ORU_JSON_PRIV_JOIN(quote);
			const uint64_t bslash = ORU_JSON_PRIV_JOIN(bslash);
			open = ORU_JSON_PRIV_JOIN(open);
			close = ORU_JSON_PRIV_JOIN(close);
			sep = ORU_JSON_PRIV_JOIN(sep);
			const uint64_t ctl = ORU_JSON_PRIV_JOIN(ctl);
			const uint64_t bad_out = ORU_JSON_PRIV_JOIN(bad_out);
			word_byte = ORU_JSON_PRIV_JOIN(word);

			/* bytes escaped by a backslash: odd positions in a run of backslashes, and the byte
			 * after a run of odd length */
			const uint64_t escaped =
				(bslash | esc_carry) ? oru_json_priv_escaped(bslash, esc_carry, &esc_next) : 0;

			/* inside strings: opening quotes included, closing quotes not */
			real_quote = quote & ~escaped;
			instr = oru_json_priv_prefix_xor_clmul(real_quote) ^ in_string;
			const uint64_t out = ~instr;

			uint64_t err = (out & bad_out) | (instr & ctl);
			if (_mm256_movemask_epi8(_mm256_or_si256(v0, v1)) | utf8_carry) {
				const __m256i c0 = _mm256_set1_epi8((char)0xbf), e0 = _mm256_set1_epi8((char)0xdf);
				const __m256i f0 = _mm256_set1_epi8((char)0xef), f8 = _mm256_set1_epi8((char)0xf7);
				const uint64_t hi = oru_json_priv_mm64(v0, v1);
				const uint64_t ge_c0 =
					oru_json_priv_mm64(_mm256_cmpgt_epi8(v0, c0), _mm256_cmpgt_epi8(v1, c0));
				const uint64_t ge_e0 =
					oru_json_priv_mm64(_mm256_cmpgt_epi8(v0, e0), _mm256_cmpgt_epi8(v1, e0));
				const uint64_t ge_f0 =
					oru_json_priv_mm64(_mm256_cmpgt_epi8(v0, f0), _mm256_cmpgt_epi8(v1, f0));
				const uint64_t ge_f8 =
					oru_json_priv_mm64(_mm256_cmpgt_epi8(v0, f8), _mm256_cmpgt_epi8(v1, f8));
				err |= oru_json_priv_utf8_errors(hi, ge_c0, ge_e0, ge_f0, ge_f8, utf8_carry,
								 &utf8_next);
			}
			if (escaped != 0)
				err |= escaped &
				       oru_json_priv_mm64(oru_json_priv_vesc_ok(v0), oru_json_priv_vesc_ok(v1));
			if (err)
				goto bytes; /* the byte loop takes this block from its start */
		}
#undef ORU_JSON_PRIV_JOIN
		const uint64_t out = ~instr;

		const struct oru_json_priv_words w =
			oru_json_priv_find_words(word_byte & out, open & out, word_carry, open_carry);
		const uint64_t opener = w.opener, in_word = w.in_word, word_start = w.word_start;

		const uint64_t items = (real_quote & instr) | word_start;
		const uint64_t parity = oru_json_priv_prefix_xor_clmul(items);
		uint64_t brackets = opener | (close & out);
		uint64_t seps_left = sep & out;
		/* pending = parity ^ flip: bit i is set when a key is pending after byte i of the run */
		uint64_t flip = 0 - key;

		for (;;) {
			const unsigned b = (unsigned)_tzcnt_u64(brackets); /* 64 after the last one */
			const uint64_t pending = parity ^ flip;
			const uint64_t bad = _bzhi_u64(seps_left, b) & ((0 - array) | ~pending);
			if (bad) {
				p += __builtin_ctzll(bad);
				*pcode = array ? __ERROR_INVALID_ARRAY_SEPARATOR
					       : __ERROR_EXPECTED_OBJECT_KEY;
				goto failed;
			}
			if (brackets == 0) {
				key = (pending >> 63) & 1 & ~array;
				break;
			}
			key = (pending >> b) & 1 & ~array;
			seps_left &= ~_blsmsk_u64(brackets);
			brackets = _blsr_u64(brackets);
			flip = 0 - ((parity >> b) & 1);
			/* [ { ] }: bit 1 tells opening from closing, bit 5 an object from an array */
			const unsigned c = (uint8_t)p[b];
			const uint32_t is_open = (c >> 1) & 1;
			const uint64_t is_arr = ((c >> 5) & 1) ^ 1;
			const uint64_t omask = 0 - (uint64_t)is_open; /* masks, not branches: either is as likely */
			const uint64_t open_bad = ((array | key) ^ 1) | (depth > 512);
			const uint64_t close_bad = (is_arr ^ array) | key;
			if ((open_bad & omask) | (close_bad & ~omask)) {
				p += b;
				*pcode = oru_json_priv_bracket_error(is_open, is_arr, array, key);
				goto failed;
			}
			/* as in oru_json_priv_skip_blocks: an opening bracket saves the kind of the level it
			 * leaves in bit depth - 1, a closing one takes the kind of the level it returns to
			 * from bit depth - 2; idx wraps to all ones for the close at depth 1 */
			const uint32_t idx = depth - 2 + is_open;
			uint64_t popped;
			if (idx < 64) {
				popped = (kinds0 >> idx) & 1;
				kinds0 ^= ((popped ^ array) & is_open) << idx;
			} else if (idx == UINT32_MAX) {
				flags = (flags & ~(uint32_t)(__ARRAY_FLAG | __KEY_FLAG)) |
					((flags & __PREV_ARRAY_FLAG) >> 1);
				*pcur = p + b + 1;
				*pflags = flags;
				*pdepth = 0;
				array_stack[0] = kinds0;
				return ORU_JSON_PRIV_SKIP_CLOSED;
			} else {
				const uint64_t kinds = array_stack[idx >> 6];
				const uint32_t sh = idx & 63;
				popped = (kinds >> sh) & 1;
				array_stack[idx >> 6] = kinds ^ (((popped ^ array) & is_open) << sh);
			}
			depth = depth + 2 * is_open - 1;
			array = (is_arr & omask) | (popped & ~omask);
			key = 0;
		}

		in_string = (uint64_t)((int64_t)instr >> 63);
		esc_carry = esc_next;
		word_carry = in_word >> 63;
		open_carry = opener >> 63;
		utf8_carry = utf8_next;
		p += 64;
	}
	/* fewer than 64 bytes left: the byte loop ends the walk */
	result = ORU_JSON_PRIV_SKIP_TAIL;

bytes:
	oru_json_priv_resume_kind(esc_carry, utf8_carry, in_string, word_carry, pkind, putf8);
	array_stack[0] = kinds0;
	*pcur = p;
	*pflags = (flags & ~(uint32_t)(__KEY_FLAG | __ARRAY_FLAG)) | (key ? (uint32_t)__KEY_FLAG : 0u) |
		  (array ? (uint32_t)__ARRAY_FLAG : 0u);
	*pdepth = depth;
	return result;

failed:
	array_stack[0] = kinds0;
	*pcur = p;
	*pdepth = depth;
	return ORU_JSON_PRIV_SKIP_FAILED;
}
#endif


/* Changes of the flags when an item (a string or a bare word) starts: the value of a pending key
 * turns the level into a pair level, and outside arrays items alternate between key and value. */
#define ORU_JSON_PRIV_START_ITEM(flags)                            \
	do {                                                       \
		(flags) |= ((flags) & __KEY_FLAG) << 1;            \
		(flags) ^= (~(flags) & __ARRAY_FLAG) << 2;         \
	} while (0)

[[gnu::noinline]] static inline int oru_json_priv_next(struct oru_json *iter, const char **value)
{
	const char *cur = iter->cur;
	const char *const end = iter->end;
	const char *start = cur; /* first byte of the token being read */
	const uint32_t state = iter->state;
	uint32_t flags = state & __FLAGS, kind = state & ~(uint32_t)__FLAGS;
	uint32_t depth = iter->depth, code;
	/* kind of each level between depth 1 and 512 while skipping; the level at depth 0 is kept in
	 * __PREV_ARRAY_FLAG since it must survive between calls. Only a call that starts inside a
	 * container uses it, and only such a call clears it. */
	uint64_t array_stack[8];
	int utf8_remain = 0;
	unsigned c;
	uint16_t cls;
#if ORU_JSON_PRIV_SSE2
	const char *resume_at = cur; /* the block skipper is not used before this byte */
#endif

	*value = cur;
	if (state & __ERROR_SYSTEM)
		return -1;
	if (kind == __NONE) {
		if (cur >= end)
			goto at_end;
		flags &= ~(uint32_t)(__PREV_ARRAY_FLAG | __KEY_FLAG);
		depth = 0;
	}
	if (depth != 0)
		memset(array_stack, 0, sizeof(array_stack));
	if (kind > __STRUCT) {
		switch (kind) {
		case __BARE:
			goto s_bare;
		case __STRING:
			goto s_string;
		case __UTF8:
			goto s_utf8;
		case __ESC:
			goto s_esc;
		case __COMMENT:
			goto s_comment;
		default:
			if (cur >= end)
				goto at_end;
			code = __ERROR_INVALID_STATE;
			goto fail;
		}
	}
	if (depth == 0)
		goto s_struct;

s_deep:
	/* inside a container being skipped */
#if ORU_JSON_PRIV_SSE2
	/* a parent whose sub-iterator has ended stands on the closing bracket: that one byte is no
	 * work for the block skipper */
	if (cur >= resume_at && (end - cur < 64 || (*cur | 0x20) != '}')) {
#if ORU_JSON_PRIV_AVX2
		const int r = oru_json_priv_avx2()
				      ? oru_json_priv_skip_blocks_avx2(&cur, end, &flags, &depth, array_stack,
								       &kind, &utf8_remain, &code)
				      : oru_json_priv_skip_blocks(&cur, end, &flags, &depth, array_stack, &kind,
								  &utf8_remain, &code);
#else
		const int r = oru_json_priv_skip_blocks(&cur, end, &flags, &depth, array_stack, &kind,
							&utf8_remain, &code);
#endif
		switch (r) {
		case ORU_JSON_PRIV_SKIP_CLOSED:
			goto s_struct;
		case ORU_JSON_PRIV_SKIP_FAILED:
			goto fail;
		case ORU_JSON_PRIV_SKIP_TAIL:
			resume_at = end;
			break;
		default:
			resume_at = cur + 64;
			break;
		}
		switch (kind) {
		case __BARE:
			goto s_bare;
		case __STRING:
			goto s_string;
		case __UTF8:
			goto s_utf8;
		case __ESC:
			goto s_esc;
		}
	}
#endif

s_struct:
	for (;;) {
		if (cur >= end) {
			kind = __STRUCT;
			goto at_end;
		}
		c = (uint8_t)*cur;
		cls = oru_json_class.v[c];
		if (cls & ORU_JSON_CLASS_WS) {
			cur = oru_json_priv_skip_ws(cur + 1, end);
			continue;
		}
		if (c == '"') {
			ORU_JSON_PRIV_START_ITEM(flags);
			start = cur++;
			goto s_string;
		}
		if (cls & ORU_JSON_CLASS_START) {
			ORU_JSON_PRIV_START_ITEM(flags);
			start = cur++;
			goto s_bare;
		}
		switch (c) {
		case ':':
		case '=':
			if (flags & __ARRAY_FLAG) {
				code = __ERROR_INVALID_ARRAY_SEPARATOR;
				goto fail;
			}
			if (!(flags & __KEY_FLAG)) {
				code = __ERROR_EXPECTED_OBJECT_KEY;
				goto fail;
			}
			flags |= __SUB_FLAG;
			cur++;
			continue;
		case '#':
			cur++;
			goto s_comment;
		case '[':
		case '{':
			if (!(flags & __ARRAY_FLAG)) {
				/* a container is a value, never a key */
				if ((flags & (__SUB_FLAG | __KEY_FLAG)) == __SUB_FLAG) {
					code = __ERROR_EXPECTED_OBJECT_KEY;
					goto fail;
				}
				flags &= ~(uint32_t)__KEY_FLAG;
			}
			if (depth == 0) {
				flags = (flags & ~(uint32_t)__PREV_ARRAY_FLAG) |
					((flags & __ARRAY_FLAG) << 1);
				flags = (flags & ~(uint32_t)__ARRAY_FLAG) | __SUB_FLAG |
					(c == '[' ? (uint32_t)__ARRAY_FLAG : 0u);
				*value = cur;
				iter->cur = cur + 1;
				iter->state = flags | __STRUCT;
				iter->depth = 1;
				return 1;
			}
			{
				const uint32_t bit = depth - 1;
				if (bit > 511) {
					code = __ERROR_TOO_DEEP_NESTING;
					goto fail;
				}
				const uint64_t m = (uint64_t)1 << (bit & 63);
				array_stack[bit >> 6] =
					(array_stack[bit >> 6] & ~m) | ((flags & __ARRAY_FLAG) ? m : 0);
			}
			flags = (flags & ~(uint32_t)__ARRAY_FLAG) | __SUB_FLAG |
				(c == '[' ? (uint32_t)__ARRAY_FLAG : 0u);
			depth++;
			cur++;
			goto s_deep;
		case ']':
		case '}':
			if (c == ']' && !(flags & __ARRAY_FLAG)) {
				code = __ERROR_EXPECTED_OBJECT_CLOSE;
				goto fail;
			}
			if (c == '}' && (flags & __ARRAY_FLAG)) {
				code = __ERROR_EXPECTED_ARRAY_CLOSE;
				goto fail;
			}
			if (flags & __KEY_FLAG) {
				code = __ERROR_EXPECTED_OBJECT_VALUE;
				goto fail;
			}
			flags |= __SUB_FLAG;
			if (depth == 0) {
				/* the end of an entered container: the parent goes on from here */
				if (iter->parent == NULL) {
					code = __ERROR_MISMATCHED_BRACKET;
					goto fail;
				}
				iter->parent->cur = cur;
				iter->cur = cur;
				iter->state = flags | __STRUCT;
				iter->depth = 0;
				return 0;
			}
			cur++;
			if (--depth == 0) {
				flags = (flags & ~(uint32_t)__ARRAY_FLAG) |
					((flags & __PREV_ARRAY_FLAG) >> 1);
				continue;
			}
			{
				const uint32_t bit = depth - 1;
				const uint64_t was_array = (array_stack[bit >> 6] >> (bit & 63)) & 1;
				flags = (flags & ~(uint32_t)__ARRAY_FLAG) |
					(was_array ? (uint32_t)__ARRAY_FLAG : 0u);
			}
			goto s_deep;
		case '\\':
			code = __ERROR_ESCAPE_NOT_ALLOWED;
			goto fail;
		default:
			code = __ERROR_CHARACTERS_NOT_ALLOWED;
			goto fail;
		}
	}

s_bare:
	for (;;) {
		cur = oru_json_priv_skip_word(cur, end);
		if (cur >= end) {
			kind = __BARE;
			goto at_end;
		}
		c = (uint8_t)*cur;
		cls = oru_json_class.v[c];
		if (!(cls & ORU_JSON_CLASS_WORD))
			break;
		cur++;
	}
	if (cls & ORU_JSON_CLASS_END) {
		if (depth == 0) {
			*value = start;
			iter->cur = cur;
			iter->state = flags | __STRUCT;
			iter->depth = 0;
			return (int)(cur - start);
		}
		goto s_deep;
	}
	code = c == '\\' ? __ERROR_ESCAPE_NOT_ALLOWED : __ERROR_CHARACTERS_NOT_ALLOWED;
	goto fail;

s_string:
	for (;;) {
		cur = oru_json_priv_scan_str(cur, end);
		if (cur >= end) {
			kind = __STRING;
			goto at_end;
		}
		c = (uint8_t)*cur;
		cls = oru_json_class.v[c];
		if (cls & ORU_JSON_CLASS_STR) {
			cur++;
			continue;
		}
		if (c == '"') {
			cur++;
			if (depth == 0) {
				*value = start;
				iter->cur = cur;
				iter->state = flags | __STRUCT;
				iter->depth = 0;
				return (int)(cur - start);
			}
			goto s_deep;
		}
		if (c == '\\') {
			cur++;
			goto s_esc;
		}
		if (cls & ORU_JSON_CLASS_LEAD) {
			utf8_remain = (cls & ORU_JSON_CLASS_LEAD) >> ORU_JSON_CLASS_LEAD_SHIFT;
			cur++;
			goto s_utf8;
		}
		code = __ERROR_CHARACTERS_NOT_ALLOWED;
		goto fail;
	}

s_esc:
	if (cur >= end) {
		kind = __ESC;
		goto at_end;
	}
	if (!(oru_json_class.v[(uint8_t)*cur] & ORU_JSON_CLASS_ESC)) {
		code = __ERROR_INVALID_ESCAPE;
		goto fail;
	}
	cur++;
	goto s_string;

s_utf8:
	for (;;) {
		if (cur >= end) {
			kind = __UTF8;
			goto at_end;
		}
		if (!(oru_json_class.v[(uint8_t)*cur] & ORU_JSON_CLASS_CONT)) {
			code = __ERROR_CHARACTERS_NOT_ALLOWED;
			goto fail;
		}
		cur++;
		if (--utf8_remain == 0)
			goto s_string;
	}

s_comment:
	for (;;) {
		if (cur >= end) {
			kind = __COMMENT;
			goto at_end;
		}
		c = (uint8_t)*cur++;
		if (c == '\n' || c == '\r')
			goto s_struct;
	}

at_end:
	if (depth != 0 || iter->parent != NULL) {
		code = __ERROR_MISMATCHED_BRACKET;
		goto fail;
	}
	if (kind == __COMMENT) {
		iter->cur = cur;
		iter->state = flags | __COMMENT;
		iter->depth = 0;
		return 0;
	}
	if (kind == __STRING || kind == __UTF8 || kind == __ESC) {
		code = __ERROR_UNFINISHED_STRING;
		goto fail;
	}
	if ((flags & (__KEY_FLAG | __SUB_FLAG)) == (__KEY_FLAG | __SUB_FLAG)) {
		/* a pair sequence that ends with a key */
		code = __ERROR_EXPECTED_OBJECT_VALUE;
		goto fail;
	}
	iter->cur = cur;
	iter->state = flags | __STRUCT;
	iter->depth = 0;
	if (kind == __STRUCT)
		return 0;
	/* a bare word that runs to the end of the text (or an empty text) */
	*value = start;
	return (int)(cur - start);

fail:
	return oru_json_priv_fail(iter, cur, depth, code);
}


#if ORU_JSON_PRIV_SSE2
/* The rest of a string token whose end the fast step below did not see: escapes, UTF-8 or a
 * longer string. Out of line, so that the fast step keeps no registers across a call. */
[[gnu::noinline]] static inline int oru_json_priv_next_string(struct oru_json *iter, const char **value,
							      const char *start, const char *q,
							      uint32_t flags)
{
	q = oru_json_priv_scan_str(q, iter->end);
	if (q >= iter->end || *q != '"')
		return oru_json_priv_next(iter, value);
	ORU_JSON_PRIV_START_ITEM(flags);
	*value = start;
	iter->cur = q + 1;
	iter->state = flags | __STRUCT;
	iter->depth = 0;
	return (int)(q + 1 - start);
}

/* The fast step: the common case in one go. At depth 0 (or on the closing bracket of a
 * container whose sub-iterator has ended): white space, an optional separator and then a short
 * string without escapes, a bare word or a bracket, all within the next 32 bytes. Anything else
 * is handed, with the iterator untouched, to the byte scan, which takes it from the start. Every
 * way out is a return or a tail call, so the step saves no registers. It comes in an SSE2 and an
 * AVX2 form, which differ only in how they find the masks of the 32 bytes; the scalar parts
 * below are shared. */

/* Where the step starts: false for anything but a level between tokens, at depth 0, with 32
 * bytes ahead; the parent of a sub-iterator that has ended closes the container first. */
[[gnu::always_inline]] static inline bool oru_json_priv_step_begin(const struct oru_json *iter,
								    const char **pcur, uint32_t *pflags)
{
	const char *cur = iter->cur;
	const char *const end = iter->end;
	const uint32_t state = iter->state;
	uint32_t flags = state & __FLAGS;
	const uint32_t kind = state & (~(uint32_t)__FLAGS | __ERROR_SYSTEM);

	if (kind == __NONE)
		flags &= ~(uint32_t)(__PREV_ARRAY_FLAG | __KEY_FLAG);
	else if (kind != __STRUCT)
		return false;
	if (iter->depth != 0) {
		/* the parent of a sub-iterator that ended: close the container */
		if (kind != __STRUCT || iter->depth != 1 || cur >= end)
			return false;
		const uint8_t b = (uint8_t)*cur;
		if ((b != ']' || !(flags & __ARRAY_FLAG)) && (b != '}' || (flags & __ARRAY_FLAG)))
			return false;
		if (flags & __KEY_FLAG)
			return false;
		flags = (flags & ~(uint32_t)__ARRAY_FLAG) | ((flags & __PREV_ARRAY_FLAG) >> 1) | __SUB_FLAG;
		cur++;
	}
	if (end - cur < 32)
		return false;
	*pcur = cur;
	*pflags = flags;
	return true;
}

/* The token's first byte, at cur + *pk, from the mask of the white space among the 32 bytes at
 * cur; a separator on the way is taken into *pflags. False when the step cannot go on. */
[[gnu::always_inline]] static inline bool oru_json_priv_step_lead(const char *cur, uint32_t ws, uint32_t *pk,
								   uint8_t *pc, uint32_t *pflags)
{
	uint32_t k = (uint32_t)__builtin_ctz(~ws | 0x80000000u);
	uint8_t c = (uint8_t)cur[k];
	if (c == ':' || c == '=') {
		if ((*pflags & __ARRAY_FLAG) || !(*pflags & __KEY_FLAG) || k >= 30)
			return false;
		*pflags |= __SUB_FLAG;
		k++;
		k += (uint32_t)__builtin_ctz((~ws | 0x80000000u) >> k);
		c = (uint8_t)cur[k];
	}
	if (k >= 30)
		return false;
	*pk = k;
	*pc = c;
	return true;
}

/* A string token from its opening quote at tok. stop holds the bytes that stop a plain run
 * (quotes, backslashes, control bytes and bytes from 0x80) after the quote, bit 0 for tok[1],
 * among the room bytes of the window there. */
[[gnu::always_inline]] static inline int oru_json_priv_step_string(struct oru_json *iter, const char **value,
								    const char *tok, uint32_t stop, uint32_t room,
								    uint32_t flags)
{
	const char *q = tok + 1 + (stop ? (uint32_t)__builtin_ctz(stop) : room);
	if (stop == 0 || *q != '"')
		/* escapes, UTF-8 or a longer string */
		return oru_json_priv_next_string(iter, value, tok, q, flags);
	ORU_JSON_PRIV_START_ITEM(flags);
	*value = tok;
	iter->cur = q + 1;
	iter->state = flags | __STRUCT;
	iter->depth = 0;
	return (int)(q + 1 - tok);
}

/* A bare word from its first byte at tok. stop holds, from tok[1] on, every byte that ends a
 * word and a few that may not (as oru_json_priv_skip_word stops at). */
[[gnu::always_inline]] static inline int oru_json_priv_step_word(struct oru_json *iter, const char **value,
								  const char *tok, uint32_t stop, uint32_t flags)
{
	if (stop == 0)
		return oru_json_priv_next(iter, value);
	const char *const e = tok + 1 + (uint32_t)__builtin_ctz(stop);
	if (!(oru_json_class.v[(uint8_t)*e] & ORU_JSON_CLASS_END))
		return oru_json_priv_next(iter, value);
	ORU_JSON_PRIV_START_ITEM(flags);
	*value = tok;
	iter->cur = e;
	iter->state = flags | __STRUCT;
	iter->depth = 0;
	return (int)(e - tok);
}

/* Any other first byte c at tok: an opening bracket, or the closing one of the container that
 * this iterator walks. */
[[gnu::always_inline]] static inline int oru_json_priv_step_bracket(struct oru_json *iter, const char **value,
								     const char *tok, uint8_t c, uint32_t flags)
{
	if (c == '[' || c == '{') {
		if (!(flags & __ARRAY_FLAG) && (flags & (__SUB_FLAG | __KEY_FLAG)) == __SUB_FLAG)
			return oru_json_priv_next(iter, value);
		flags &= ~(uint32_t)__KEY_FLAG;
		flags = (flags & ~(uint32_t)(__PREV_ARRAY_FLAG | __ARRAY_FLAG)) |
			((flags & __ARRAY_FLAG) << 1) | __SUB_FLAG | (c == '[' ? (uint32_t)__ARRAY_FLAG : 0u);
		*value = tok;
		iter->cur = tok + 1;
		iter->state = flags | __STRUCT;
		iter->depth = 1;
		return 1;
	}
	if (c == ']' || c == '}') {
		/* the end of an entered container */
		if ((c == ']') != !!(flags & __ARRAY_FLAG) || (flags & __KEY_FLAG) || iter->parent == NULL)
			return oru_json_priv_next(iter, value);
		*value = iter->cur; /* no token: as the byte scan leaves it */
		iter->parent->cur = tok;
		iter->cur = tok;
		iter->state = flags | __SUB_FLAG | __STRUCT;
		iter->depth = 0;
		return 0;
	}
	return oru_json_priv_next(iter, value);
}

/* The fast step with two 16-byte loads. Out of line (as is the AVX2 one), so that
 * oru_json_next() is small enough to be inlined and its caller calls the step directly. */
[[gnu::noinline]] static inline int oru_json_priv_next_sse2(struct oru_json *iter, const char **value)
{
	const char *cur;
	uint32_t flags, k;
	uint8_t c;
	if (!oru_json_priv_step_begin(iter, &cur, &flags))
		return oru_json_priv_next(iter, value);
	const __m128i v0 = _mm_loadu_si128((const __m128i *)(const void *)cur);
	const __m128i v1 = _mm_loadu_si128((const __m128i *)(const void *)(cur + 16));
#define ORU_JSON_PRIV_M(f) ((uint32_t)_mm_movemask_epi8(f(v0)) | (uint32_t)_mm_movemask_epi8(f(v1)) << 16)
#define ORU_JSON_PRIV_WS(v) \
	oru_json_priv_or(oru_json_priv_or(oru_json_priv_eq(v, ' '), oru_json_priv_eq(v, '\n')), \
		     oru_json_priv_eq(v, ','))
#define ORU_JSON_PRIV_STRSTOP(v) \
	oru_json_priv_or(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), \
		     oru_json_priv_or(oru_json_priv_eq(v, '"'), oru_json_priv_eq(v, '\\')))
	/* as in oru_json_priv_skip_word: every word end, and early at a few word bytes */
#define ORU_JSON_PRIV_WORDSTOP(v) \
	oru_json_priv_or(oru_json_priv_or(_mm_cmplt_epi8(v, _mm_set1_epi8(0x2d)), \
				  oru_json_priv_or(oru_json_priv_eq(v, ':'), oru_json_priv_eq(v, '='))), \
		     oru_json_priv_or(oru_json_priv_eq(_mm_and_si128(v, _mm_set1_epi8((char)0xfe)), '\\'), \
				  oru_json_priv_eq(_mm_and_si128(v, _mm_set1_epi8((char)0xfd)), '}')))
	if (!oru_json_priv_step_lead(cur, ORU_JSON_PRIV_M(ORU_JSON_PRIV_WS), &k, &c, &flags))
		return oru_json_priv_next(iter, value);
	if (c == '"')
		return oru_json_priv_step_string(iter, value, cur + k,
						 ORU_JSON_PRIV_M(ORU_JSON_PRIV_STRSTOP) >> (k + 1), 31 - k, flags);
	if (oru_json_class.v[c] & ORU_JSON_CLASS_START)
		return oru_json_priv_step_word(iter, value, cur + k,
					       ORU_JSON_PRIV_M(ORU_JSON_PRIV_WORDSTOP) >> (k + 1), flags);
	return oru_json_priv_step_bracket(iter, value, cur + k, c, flags);
#undef ORU_JSON_PRIV_M
#undef ORU_JSON_PRIV_WS
#undef ORU_JSON_PRIV_STRSTOP
#undef ORU_JSON_PRIV_WORDSTOP
}
#endif

#if ORU_JSON_PRIV_AVX2
/* Branches on two bytes that short loads give long before the masks are ready, with no
 * work of their own: the processor learns the coming token's kind from them, so that a wrong
 * guess about it is found out sooner. A comma means that an item follows rather than a closing
 * bracket; the byte after a separator and a blank, which starts the value, tells a string or a
 * container. */
[[gnu::always_inline]] static inline void oru_json_priv_step_hints(const char *cur)
{
	const uint8_t h0 = (uint8_t)cur[0], h2 = (uint8_t)cur[2];
	if (h0 == ',')
		__asm__ volatile("");
	if (h2 == '"')
		__asm__ volatile("");
	else if ((h2 | 0x20) == '{')
		__asm__ volatile("");
}

/* The fast step with one 32-byte load. */
[[gnu::noinline]] ORU_JSON_PRIV_AVX2_FN static inline int oru_json_priv_next_avx2(struct oru_json *iter,
										   const char **value)
{
	const char *cur;
	uint32_t flags, k;
	uint8_t c;
	if (!oru_json_priv_step_begin(iter, &cur, &flags))
		return oru_json_priv_next(iter, value);
	oru_json_priv_step_hints(cur);
	const struct oru_json_priv_avx2_consts *const kp = oru_json_priv_avx2_rows();
	const __m256i v = _mm256_loadu_si256((const __m256i *)(const void *)cur);
#define ORU_JSON_PRIV_EQ(f) _mm256_cmpeq_epi8(v, oru_json_priv_row(kp->f))
#define ORU_JSON_PRIV_OR(a, b) _mm256_or_si256(a, b)
#define ORU_JSON_PRIV_M(x) ((uint32_t)_mm256_movemask_epi8(x))
	const uint32_t ws = ORU_JSON_PRIV_M(
		ORU_JSON_PRIV_OR(ORU_JSON_PRIV_OR(ORU_JSON_PRIV_EQ(space), ORU_JSON_PRIV_EQ(lf)), ORU_JSON_PRIV_EQ(comma)));
	if (!oru_json_priv_step_lead(cur, ws, &k, &c, &flags))
		return oru_json_priv_next(iter, value);
	if (c == '"') {
		/* signed: below 0x20, and the bytes from 0x80 */
		const __m256i stop = ORU_JSON_PRIV_OR(_mm256_cmpgt_epi8(oru_json_priv_row(kp->ctl), v),
						      ORU_JSON_PRIV_OR(ORU_JSON_PRIV_EQ(quote), ORU_JSON_PRIV_EQ(bslash)));
		return oru_json_priv_step_string(iter, value, cur + k, ORU_JSON_PRIV_M(stop) >> (k + 1), 31 - k,
						 flags);
	}
	if (oru_json_class.v[c] & ORU_JSON_CLASS_START) {
		/* as the SSE2 step: below 0x2d (signed), : =, \ ], } DEL */
		const __m256i stop = ORU_JSON_PRIV_OR(
			ORU_JSON_PRIV_OR(_mm256_cmpgt_epi8(oru_json_priv_row(kp->word_low), v),
					 ORU_JSON_PRIV_OR(ORU_JSON_PRIV_EQ(colon), ORU_JSON_PRIV_EQ(equals))),
			ORU_JSON_PRIV_OR(_mm256_cmpeq_epi8(_mm256_and_si256(v, oru_json_priv_row(kp->no_bit0)),
							   oru_json_priv_row(kp->bslash)),
					 _mm256_cmpeq_epi8(_mm256_and_si256(v, oru_json_priv_row(kp->no_bit1)),
							   oru_json_priv_row(kp->close))));
		return oru_json_priv_step_word(iter, value, cur + k, ORU_JSON_PRIV_M(stop) >> (k + 1), flags);
	}
	return oru_json_priv_step_bracket(iter, value, cur + k, c, flags);
#undef ORU_JSON_PRIV_EQ
#undef ORU_JSON_PRIV_OR
#undef ORU_JSON_PRIV_M
}
#endif

static inline int oru_json_next(struct oru_json *iter, const char **value)
{
#if ORU_JSON_PRIV_AVX2
	if (oru_json_priv_avx2())
		return oru_json_priv_next_avx2(iter, value);
#endif
#if ORU_JSON_PRIV_SSE2
	return oru_json_priv_next_sse2(iter, value);
#else
	return oru_json_priv_next(iter, value);
#endif
}

static inline int oru_json_is_container(const char *val, int len)
{
	return len > 0 && (*val == '[' || *val == '{');
}

/* Sets sub up to walk the container whose opening bracket iter has just returned. sub may be
 * iter itself: the record then walks the contents in place and is its own parent. */
static inline void oru_json_enter(struct oru_json *iter, struct oru_json *sub)
{
	const uint32_t flags = iter->state & __FLAGS;
	/* iter->cur has just been stored by oru_json_next(): read on its own, it comes straight
	 * from that store, where a compiler that copies cur and end as one 16-byte pair would make
	 * the processor wait for the store to complete (tens of cycles per container) */
	sub->cur = *(const char *const volatile *)&iter->cur;
	sub->end = iter->end;
	sub->parent = iter;
	sub->state = flags;
	sub->depth = 0;
}

static inline bool oru_json_is_string(const char *val, int len)
{
	return len > 1 && *val == '"';
}

/* Reads num hex digits, most significant first. Returns 1 with the value in *res, or -1 at the
 * first byte that is not a hex digit (*res is then left alone). */
static inline int oru_json_parse_hex(const char *p, int num, uint32_t *res)
{
	uint32_t v = 0;
	for (int i = 0; i < num; i++) {
		const uint8_t c = (uint8_t)p[i];
		if (!(oru_json_class.v[c] & ORU_JSON_CLASS_HEX))
			return -1;
		v = (v << 4) | ((c & 0xfu) + 9u * (c >> 6));
	}
	*res = v;
	return 1;
}

/* The four hex digits at p as a value, or -1. */
static inline int32_t oru_json_priv_hex4(const char *p)
{
#if ORU_JSON_PRIV_SWAR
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
#else
	const uint8_t c0 = (uint8_t)p[0], c1 = (uint8_t)p[1], c2 = (uint8_t)p[2], c3 = (uint8_t)p[3];
	if (!(oru_json_class.v[c0] & oru_json_class.v[c1] & oru_json_class.v[c2] & oru_json_class.v[c3] &
	      ORU_JSON_CLASS_HEX))
		return -1;
	return (int32_t)((((c0 & 0xfu) + 9u * (c0 >> 6)) << 12) | (((c1 & 0xfu) + 9u * (c1 >> 6)) << 8) |
			 (((c2 & 0xfu) + 9u * (c2 >> 6)) << 4) | ((c3 & 0xfu) + 9u * (c3 >> 6)));
#endif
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
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	memcpy(o, &w, 4);
#else
	o[0] = (char)w;
	o[1] = (char)(w >> 8);
	o[2] = (char)(w >> 16);
	o[3] = (char)(w >> 24);
#endif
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

/* What a backslash followed by c stands for when c does not start a valid u-escape: the control
 * byte for b f n r t, c itself otherwise (so an invalid \u gives the plain "u"). */
struct oru_json_priv_unesc_table {
	char v[256];
};

static inline constexpr struct oru_json_priv_unesc_table oru_json_priv_make_unesc_table(void)
{
	struct oru_json_priv_unesc_table t = {};
	for (unsigned c = 0; c < 256; c++) {
		const unsigned un = (oru_json_class_of(c) & ORU_JSON_CLASS_UNESC) >> ORU_JSON_CLASS_UNESC_SHIFT;
		t.v[c] = un ? ORU_JSON_UNESC[un] : (char)c;
	}
	return t;
}

static constexpr struct oru_json_priv_unesc_table oru_json_priv_unesc = oru_json_priv_make_unesc_table();

/* Four bytes that are no hex digits: read in place of an escape's digits when fewer than four
 * follow it, so that the decode below needs no branch for the short case. */
static const char oru_json_priv_nohex[4] = {'g', 'g', 'g', 'g'};

#if ORU_JSON_PRIV_SWAR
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
#else
static inline unsigned oru_json_priv_plain_tail(const char *p, unsigned rem, char *o)
{
	unsigned k = 0;
	while (k < rem && p[k] != '"' && p[k] != '\\') {
		o[k] = p[k];
		k++;
	}
	return k;
}
#endif

#if ORU_JSON_PRIV_SSE2
/* The escape decoding below is wanted inline in both walks, which the compilers' size limits
 * would refuse: a call there would put the bytes written back on the stack, on the path from
 * one escape to the next. */
#if defined(__GNUC__) || defined(__clang__)
#define ORU_JSON_PRIV_INLINE __attribute__((always_inline)) inline
#else
#define ORU_JSON_PRIV_INLINE inline
#endif

/* Decodes the escape whose backslash is at p into o and returns the number of source bytes it
 * takes (2, 6, or 12 for a surrogate pair) plus 16 times the number of bytes written. At least 12
 * bytes from p must be readable, those past the token being quotes, which are no hex digits and
 * no backslash, so that an escape cut short by the end decodes as it would without them; o has
 * room for 4. */
static ORU_JSON_PRIV_INLINE unsigned oru_json_priv_unescape(const char *p, char *o)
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
		const unsigned i = oru_json_priv_ctz(m);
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
	if (w0 != o) {
		memcpy(o, w0, (size_t)(w - w0));
		return o + (w - w0);
	}
	return w;
}
#endif

/* Turns the token val/len into NUL-terminated text in result (maxlen bytes). A bare word or a
 * bracket is copied as it is; a quoted string loses its quotes and has its escapes decoded, with
 * u-escapes and surrogate pairs written as UTF-8. Decoding never lengthens the text, so the
 * single bound check len < maxlen, made before anything is written, covers the output.
 *
 * Returns the decoded length plus one, the NUL included (the text itself may hold NULs from
 * \u0000), or -1 when the token does not fit (len >= maxlen) or len is negative. A backslash
 * that is the token's last byte has nothing to escape and is dropped. No byte at or beyond
 * val + len is read and nothing at or beyond result + maxlen is written; the bytes of result
 * after the NUL may have been used as scratch. */
static inline int oru_json_parse_stringn(const char *val, int len, char *result, int maxlen)
{
	if (len < 0 || len >= maxlen)
		return -1;
	if (!oru_json_is_string(val, len)) {
		if (len > 0)
			memcpy(result, val, (size_t)len);
		result[len] = '\0';
		return len + 1;
	}

	const char *p = val + 1;
	const char *e = val + len;
	char *o = result;
#if ORU_JSON_PRIV_SSE2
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
				const unsigned i = oru_json_priv_ctz(bm);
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
#else
	/* Room: o never runs ahead of p - 1, so at o there are always at least e - p + 2 bytes of
	 * result (it holds maxlen > len bytes). The copies below store whole words within that
	 * room and then advance only over the plain bytes; what they wrote past the last plain
	 * byte is overwritten by what follows, or lies after the final NUL. */
	while (p < e) {
		/* copy the run of plain bytes up to the next quote or backslash */
		const unsigned rem = (unsigned)(e - p);
		unsigned k;
#if ORU_JSON_PRIV_SWAR
		if (rem > 16) {
			uint64_t w;
			memcpy(&w, p, 8);
			const uint64_t m = oru_json_priv_swar_special(w);
			memcpy(o, &w, 8);
			if (m == 0) {
				o += 8;
				p += 8;
				continue;
			}
			k = (unsigned)__builtin_ctzll(m) >> 3;
		} else
			k = oru_json_priv_plain_tail(p, rem, o);
#else
		k = oru_json_priv_plain_tail(p, rem, o);
#endif
		o += k;
		p += k;
		if (p == e || *p == '"')
			break;
		/* a backslash; one as the token's last byte is dropped */
		const ptrdiff_t left = e - p;
		if (left < 2)
			break;
		/* Every escape but a valid u-escape gives one byte for two; a valid u-escape outside
		 * the surrogates gives 1 to 3 bytes for six. Both are worked out and one is picked,
		 * which spares a hard-to-predict branch per escape. */
		const uint8_t c = (uint8_t)p[1];
		const int32_t cp = oru_json_priv_hex4(left >= 6 ? p + 2 : oru_json_priv_nohex);
		const bool u = c == 'u' && cp >= 0;
		if (u && (cp & 0xf800) == 0xd800) {
			/* a surrogate; a high one counts only with a low one right after it */
			p += 6;
			if (cp >= 0xdc00)
				continue;
			const int32_t lo =
				e - p >= 6 && p[0] == '\\' && p[1] == 'u' ? oru_json_priv_hex4(p + 2) : -1;
			if (lo < 0xdc00 || lo > 0xdfff)
				continue;
			p += 6;
			/* the pair took 12 bytes and gives 4 */
			oru_json_priv_put_word(o, oru_json_priv_utf8_word4(0x10000 + (((uint32_t)cp - 0xd800) << 10) +
									      ((uint32_t)lo - 0xdc00)));
			o += 4;
			continue;
		}
		/* the u-escape as UTF-8, or the one byte of the other escapes; room for 4 at o: at
		 * least left + 2 >= 4 bytes */
		unsigned n;
		const uint32_t w = oru_json_priv_utf8_word((uint32_t)cp, &n);
		oru_json_priv_put_word(o, u ? w : (uint8_t)oru_json_priv_unesc.v[c]);
		o += u ? n : 1;
		p += u ? 6 : 2;
	}
	*o = '\0';
	return (int)(o - result) + 1;
#endif
}

#endif /* ORU_UTILS_JSON_CORE_H */
