/* The token step: the common case of oru_json_next() in one go. At depth 0 (or on the closing
 * bracket of a container whose sub-iterator has ended): white space, an optional separator and
 * then a short string without escapes, a bare word or a bracket, all within one window of 32 or
 * 64 bytes. Anything else is handed, with the iterator untouched, to the byte walk, which takes
 * it from the start. Every way out is a return or a tail call, so the step saves no registers.
 *
 * The step is written once, here, and made per instruction set by ORU_JSON_PRIV_DEFINE_STEP from
 * what that set supplies (sse2.h, avx2.h): a window load, a load of the last bytes of
 * the text that reads nothing at or past its end, and three masks over the window (the white
 * space that the scans take, the bytes that stop a plain run of string bytes, the bytes that stop
 * a bare word). The token's end is the first stop after the bits up to its first byte, taken from
 * the masks alone. */
#ifndef ORU_UTILS_JSON_STEP_H
#define ORU_UTILS_JSON_STEP_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <oru/utils/json/classes.h>
#include <oru/utils/json/path.h>
#include <oru/utils/json/types.h>
#include <oru/utils/json/walk.h>

/* Where the step starts: false for anything but a level between tokens, at depth 0; the parent
 * of a sub-iterator that has ended closes the container first. Whether a byte is left is the
 * caller's to tell. */
static ORU_JSON_PRIV_ALWAYS_INLINE bool oru_json_priv_step_begin(const struct oru_json *iter, const char **pcur,
								 uint32_t *pflags)
{
	const char *cur = iter->cur;
	const char *const end = iter->end;
	const uint32_t state = iter->state;
	uint32_t flags = state & ORU_JSON_FLAGS;
	const uint32_t kind = state & (~(uint32_t)ORU_JSON_FLAGS | ORU_JSON_ERROR_SYSTEM);

	if (kind == ORU_JSON_KIND_NONE)
		flags &= ~(uint32_t)(ORU_JSON_FLAG_PREV_ARRAY | ORU_JSON_FLAG_KEY);
	else if (kind != ORU_JSON_KIND_STRUCT)
		return false;
	if (iter->depth != 0) {
		/* the parent of a sub-iterator that ended: close the container */
		if (kind != ORU_JSON_KIND_STRUCT || iter->depth != 1 || cur >= end)
			return false;
		const uint8_t b = (uint8_t)*cur;
		if ((b != ']' || !(flags & ORU_JSON_FLAG_ARRAY)) && (b != '}' || (flags & ORU_JSON_FLAG_ARRAY)))
			return false;
		if (flags & ORU_JSON_FLAG_KEY)
			return false;
		flags = (flags & ~(uint32_t)ORU_JSON_FLAG_ARRAY) | ((flags & ORU_JSON_FLAG_PREV_ARRAY) >> 1) |
			ORU_JSON_FLAG_SUB;
		cur++;
	}
	*pcur = cur;
	*pflags = flags;
	return true;
}

/* The token's first byte, at w[*pk] (the window's first lim bytes are the text's, and no other
 * byte is read), from the mask of the white space in the window; a separator on the way is
 * taken into *pflags. *pupto gets the bits up to the token's first byte, straight from the mask,
 * so that the token's end is found without waiting for *pk. False when the step cannot go on: no
 * token starts before lim. */
static ORU_JSON_PRIV_ALWAYS_INLINE bool oru_json_priv_step_lead(const char *w, uint64_t lead, uint32_t lim,
								uint32_t *pk, uint8_t *pc, uint32_t *pflags,
								uint64_t *pupto)
{
	uint32_t k = (uint32_t)__builtin_ctzll(lead);
	if (k >= lim)
		return false;
	uint8_t c = (uint8_t)w[k];
	if (c == ':' || c == '=') {
		if ((*pflags & ORU_JSON_FLAG_ARRAY) || !(*pflags & ORU_JSON_FLAG_KEY))
			return false;
		*pflags |= ORU_JSON_FLAG_SUB;
		lead &= lead - 1;
		k = (uint32_t)__builtin_ctzll(lead);
		if (k >= lim)
			return false;
		c = (uint8_t)w[k];
	}
	*pk = k;
	*pc = c;
	*pupto = lead ^ (lead - 1);
	return true;
}

/* A token found: the iterator moves past it at depth 0. */
static ORU_JSON_PRIV_ALWAYS_INLINE int oru_json_priv_step_token(struct oru_json *iter, const char **value,
								const char *tok, const char *tok_end,
								uint32_t flags)
{
	*value = tok;
	iter->cur = tok_end;
	iter->state = flags | ORU_JSON_KIND_STRUCT;
	iter->depth = 0;
	return (int)(tok_end - tok);
}

/* The rest of a string token whose end the token step did not see: escapes, UTF-8 or a longer
 * string. Out of line, so that the step keeps no registers across a call. */
ORU_JSON_PRIV_NOINLINE static int oru_json_priv_next_string(struct oru_json *iter, const char **value,
								   const char *start, const char *q, uint32_t flags)
{
	q = oru_json_priv_scan_str(q, iter->end, true);
	if (q >= iter->end || *q != '"')
		return oru_json_priv_next_wide(iter, value);
	return oru_json_priv_step_token(iter, value, start, q + 1, oru_json_priv_start_item(flags));
}

/* A string token from its opening quote at tok, whose first stop is q (seen false when the
 * window held none, q then being the first byte past the window), the byte there being qc. */
static ORU_JSON_PRIV_ALWAYS_INLINE int oru_json_priv_step_string_at(struct oru_json *iter, const char **value,
								    const char *tok, const char *q, uint8_t qc,
								    bool seen, uint32_t flags)
{
	if (!seen || qc != '"')
		/* escapes, UTF-8 or a longer string */
		return oru_json_priv_next_string(iter, value, tok, q, flags);
	return oru_json_priv_step_token(iter, value, tok, q + 1, oru_json_priv_start_item(flags));
}

/* A bare word from its first byte at tok, whose first stop is e, the byte there being ec (the
 * stops hold every byte that ends a word and a few that may not). */
static ORU_JSON_PRIV_ALWAYS_INLINE int oru_json_priv_step_word_at(struct oru_json *iter, const char **value,
								  const char *tok, const char *e, uint8_t ec,
								  uint32_t flags)
{
	if (!(oru_json_class.v[ec] & ORU_JSON_CLASS_END))
		return oru_json_priv_next_wide(iter, value);
	return oru_json_priv_step_token(iter, value, tok, e, oru_json_priv_start_item(flags));
}

/* Any other first byte c at tok: an opening bracket, or the closing one of the container that
 * this iterator walks. */
static ORU_JSON_PRIV_ALWAYS_INLINE int oru_json_priv_step_bracket(struct oru_json *iter, const char **value,
								  const char *tok, uint8_t c, uint32_t flags)
{
	if (c == '[' || c == '{') {
		if (!(flags & ORU_JSON_FLAG_ARRAY) &&
		    (flags & (ORU_JSON_FLAG_SUB | ORU_JSON_FLAG_KEY)) == ORU_JSON_FLAG_SUB)
			return oru_json_priv_next_wide(iter, value);
		flags &= ~(uint32_t)ORU_JSON_FLAG_KEY;
		flags = (flags & ~(uint32_t)(ORU_JSON_FLAG_PREV_ARRAY | ORU_JSON_FLAG_ARRAY)) |
			((flags & ORU_JSON_FLAG_ARRAY) << 1) | ORU_JSON_FLAG_SUB |
			(c == '[' ? (uint32_t)ORU_JSON_FLAG_ARRAY : 0u);
		*value = tok;
		iter->cur = tok + 1;
		iter->state = flags | ORU_JSON_KIND_STRUCT;
		iter->depth = 1;
		return 1;
	}
	if (c == ']' || c == '}') {
		/* the end of an entered container */
		if ((c == ']') != !!(flags & ORU_JSON_FLAG_ARRAY) || (flags & ORU_JSON_FLAG_KEY) ||
		    iter->parent == NULL)
			return oru_json_priv_next_wide(iter, value);
		*value = iter->cur; /* no token: as the byte walk leaves it */
		iter->parent->cur = tok;
		iter->cur = tok;
		iter->state = flags | ORU_JSON_FLAG_SUB | ORU_JSON_KIND_STRUCT;
		iter->depth = 0;
		return 0;
	}
	return oru_json_priv_next_wide(iter, value);
}

#if ORU_JSON_PRIV_SSE2
/* The m bytes at p (0 < m < 16) in the low bytes of a vector, the others zero, from loads of 8,
 * 4 or 1 bytes that stay within them: the first and the last ones overlap where m is not a
 * power of two, and overlapping bytes are equal, so or-ing them is exact. */
static ORU_JSON_PRIV_ALWAYS_INLINE __m128i oru_json_priv_tail16(const char *p, uint32_t m)
{
	uint64_t lo, hi = 0;
	if (m >= 8) {
		memcpy(&lo, p, 8);
		if (m > 8) {
			memcpy(&hi, p + m - 8, 8);
			hi >>= 8 * (16 - m);
		}
	} else if (m >= 4) {
		uint32_t a, b;
		memcpy(&a, p, 4);
		memcpy(&b, p + m - 4, 4);
		lo = (uint64_t)a | (uint64_t)b << (8 * (m - 4));
	} else {
		lo = (uint64_t)(uint8_t)p[0] | (uint64_t)(uint8_t)p[m >> 1] << (8 * (m >> 1)) |
		     (uint64_t)(uint8_t)p[m - 1] << (8 * (m - 1));
	}
	return _mm_set_epi64x((long long)hi, (long long)lo);
}

/* The n bytes at p (0 < n < 32) as two halves, the bytes past them zero. Nothing at or past
 * p + n is read. */
static ORU_JSON_PRIV_ALWAYS_INLINE void oru_json_priv_tail32(const char *p, uint32_t n, __m128i *a, __m128i *b)
{
	if (n >= 16) {
		*a = _mm_loadu_si128((const __m128i *)(const void *)p);
		*b = n > 16 ? oru_json_priv_tail16(p + 16, n - 16) : _mm_setzero_si128();
	} else {
		*a = oru_json_priv_tail16(p, n);
		*b = _mm_setzero_si128();
	}
}
#endif

/* The token step of one instruction set, as the static function oru_json_priv_next_<isa>,
 * compiled with the function attributes attr:
 *   W                 the window in bytes, at most 64
 *   vtype             what a load gives
 *   CTX               a declaration of ctx, whatever the masks need (constants)
 *   LOAD(p)           the W bytes at p
 *   TAIL(p, n)        the n bytes at p (0 < n < W), read without touching p + n or beyond
 *   WS(v), STR(v), WORD(v)  the masks of the white space, the string stops and the word stops,
 *                     bit i for byte i, as uint64_t; bits past the text may hold anything
 * Out of line, so that oru_json_next() is small enough to be inlined and its caller calls the
 * step directly. The body judges the window v at cur, room bytes of it the text's (valid has a
 * bit for each); it reads no byte of the text outside them. */
#define ORU_JSON_PRIV_DEFINE_STEP(isa, attr, W, vtype, CTX, LOAD, TAIL, WS, STR, WORD)                      \
	attr static ORU_JSON_PRIV_ALWAYS_INLINE int oru_json_priv_step_body_##isa(                        \
		struct oru_json *iter, const char **value, const char *cur, uint32_t flags, vtype v,       \
		uint32_t room, uint64_t valid)                                                             \
	{                                                                                                  \
		uint32_t k;                                                                                \
		uint64_t upto;                                                                             \
		uint8_t c;                                                                                 \
		CTX;                                                                                       \
		/* the bytes that are not white space, past the text included */                          \
		const uint64_t lead = ~((uint64_t)(WS(v)) & valid) | ((uint64_t)1 << ((W) - 1));            \
		if (!oru_json_priv_step_lead(cur, lead, room < (W) - 2 ? room : (W) - 2, &k, &c, &flags,   \
					     &upto))                                                       \
			return oru_json_priv_next_wide(iter, value);                                       \
		if (c == '"') {                                                                            \
			const uint64_t stop = (uint64_t)(STR(v)) & valid & ~upto;                           \
			const uint32_t at = stop ? (uint32_t)__builtin_ctzll(stop) : room;                 \
			return oru_json_priv_step_string_at(iter, value, cur + k, cur + at,                \
							    (uint8_t)cur[stop ? at : 0], stop != 0, flags); \
		}                                                                                          \
		if (oru_json_class.v[c] & ORU_JSON_CLASS_START) {                                          \
			const uint64_t stop = (uint64_t)(WORD(v)) & valid & ~upto;                          \
			if (stop == 0)                                                                     \
				return oru_json_priv_next_wide(iter, value);                               \
			const uint32_t at = (uint32_t)__builtin_ctzll(stop);                               \
			return oru_json_priv_step_word_at(iter, value, cur + k, cur + at, (uint8_t)cur[at], \
							  flags);                                          \
		}                                                                                          \
		return oru_json_priv_step_bracket(iter, value, cur + k, c, flags);                         \
	}                                                                                                  \
                                                                                                           \
	/* the last bytes of the text, through the same step: out of line, so that the loads of the \
	 * tail cost the common case no registers */                                                  \
	ORU_JSON_PRIV_NOINLINE attr static int oru_json_priv_next_tail_##isa(                             \
		struct oru_json *iter, const char **value, const char *cur, uint32_t flags)                \
	{                                                                                                  \
		if (cur >= iter->end)                                                                      \
			return oru_json_priv_next_wide(iter, value);                                       \
		const uint32_t left = (uint32_t)(iter->end - cur);                                         \
		return oru_json_priv_step_body_##isa(iter, value, cur, flags, TAIL(cur, left), left,       \
						     ((uint64_t)1 << left) - 1);                           \
	}                                                                                                  \
                                                                                                           \
	ORU_JSON_PRIV_NOINLINE attr static int oru_json_priv_next_##isa(struct oru_json *iter,             \
									  const char **value)                \
	{                                                                                                  \
		const char *cur;                                                                           \
		uint32_t flags;                                                                            \
		if (!oru_json_priv_step_begin(iter, &cur, &flags))                                         \
			return oru_json_priv_next_wide(iter, value);                                       \
		if (ORU_JSON_PRIV_UNLIKELY(iter->end - cur < (W)))                                         \
			return oru_json_priv_next_tail_##isa(iter, value, cur, flags);                     \
		return oru_json_priv_step_body_##isa(iter, value, cur, flags, LOAD(cur), (W),              \
						     ~(uint64_t)0 >> (64 - (W)));                          \
	}

#if ORU_JSON_PRIV_SSE2
/* Two 16-byte loads. */
struct oru_json_priv_v32 {
	__m128i a, b;
};

static ORU_JSON_PRIV_ALWAYS_INLINE struct oru_json_priv_v32 oru_json_priv_step_load_sse2(const char *p)
{
	struct oru_json_priv_v32 v;
	v.a = oru_json_priv_load16(p);
	v.b = oru_json_priv_load16(p + 16);
	return v;
}

static ORU_JSON_PRIV_ALWAYS_INLINE struct oru_json_priv_v32 oru_json_priv_step_tail_sse2(const char *p, uint32_t n)
{
	struct oru_json_priv_v32 v;
	oru_json_priv_tail32(p, n, &v.a, &v.b);
	return v;
}

#define ORU_JSON_PRIV_SSE2_MASK(f, v) \
	((uint64_t)oru_json_priv_bits(f((v).a)) | (uint64_t)oru_json_priv_bits(f((v).b)) << 16)
#define ORU_JSON_PRIV_SSE2_WS(v) ORU_JSON_PRIV_SSE2_MASK(oru_json_priv_ws16, v)
#define ORU_JSON_PRIV_SSE2_STR(v) ORU_JSON_PRIV_SSE2_MASK(oru_json_priv_str_stop16, v)
#define ORU_JSON_PRIV_SSE2_WORD(v) ORU_JSON_PRIV_SSE2_MASK(oru_json_priv_word_stop16, v)

ORU_JSON_PRIV_DEFINE_STEP(sse2, , 32, struct oru_json_priv_v32, (void)0, oru_json_priv_step_load_sse2,
			  oru_json_priv_step_tail_sse2, ORU_JSON_PRIV_SSE2_WS, ORU_JSON_PRIV_SSE2_STR,
			  ORU_JSON_PRIV_SSE2_WORD)
#endif

#if ORU_JSON_PRIV_AVX2
/* One 32-byte load; the masks' constants are rows loaded from memory (avx2.h). Loading 64
 * bytes, up front or only for a token that runs past 32, measured no faster. */
ORU_JSON_PRIV_AVX2_FN static ORU_JSON_PRIV_ALWAYS_INLINE __m256i oru_json_priv_step_tail_avx2(const char *p, uint32_t n)
{
	__m128i a, b;
	oru_json_priv_tail32(p, n, &a, &b);
	return _mm256_set_m128i(b, a);
}

#define ORU_JSON_PRIV_AVX2_CTX const struct oru_json_priv_avx2_rows *const ctx = oru_json_priv_rows()
#define ORU_JSON_PRIV_AVX2_WS(v) oru_json_priv_ws32(v, ctx)
#define ORU_JSON_PRIV_AVX2_STR(v) oru_json_priv_str_stop32(v, ctx)
#define ORU_JSON_PRIV_AVX2_WORD(v) oru_json_priv_word_stop32(v, ctx)

ORU_JSON_PRIV_DEFINE_STEP(avx2, ORU_JSON_PRIV_AVX2_FN, 32, __m256i, ORU_JSON_PRIV_AVX2_CTX, oru_json_priv_load32,
			  oru_json_priv_step_tail_avx2, ORU_JSON_PRIV_AVX2_WS, ORU_JSON_PRIV_AVX2_STR,
			  ORU_JSON_PRIV_AVX2_WORD)
#endif

#endif /* ORU_UTILS_JSON_STEP_H */
