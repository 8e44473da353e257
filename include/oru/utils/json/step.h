/* The token step: the common case of oru_json_next() in one go. At depth 0 (or on the closing
 * bracket of a container whose sub-iterator has ended): white space, an optional separator and
 * then a short string without escapes, a bare word or a bracket, all within the next 32 bytes.
 * Anything else is handed, with the iterator untouched, to the byte walk, which takes it from
 * the start. Every way out is a return or a tail call, so the step saves no registers. It comes
 * in an SSE2 and an AVX2 form, which differ only in how they find the masks of the 32 bytes
 * (sse2.h, avx2.h). */
#ifndef ORU_UTILS_JSON_STEP_H
#define ORU_UTILS_JSON_STEP_H

#include <stdbool.h>
#include <stdint.h>

#include <oru/utils/json/classes.h>
#include <oru/utils/json/path.h>
#include <oru/utils/json/types.h>
#include <oru/utils/json/walk.h>

/* Where the step starts: false for anything but a level between tokens, at depth 0, with 32
 * bytes ahead; the parent of a sub-iterator that has ended closes the container first. */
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
	if (end - cur < 32)
		return false;
	*pcur = cur;
	*pflags = flags;
	return true;
}

/* The token's first byte, at cur + *pk, from the mask of the white space among the 32 bytes at
 * cur; a separator on the way is taken into *pflags. *pupto gets the bits up to the token's first
 * byte, straight from the mask, so that the token's end is found without waiting for *pk. False
 * when the step cannot go on. */
static ORU_JSON_PRIV_ALWAYS_INLINE bool oru_json_priv_step_lead(const char *cur, uint32_t ws, uint32_t *pk,
								uint8_t *pc, uint32_t *pflags, uint32_t *pupto)
{
	uint32_t lead = ~ws | 0x80000000u; /* the bytes that are not white space */
	uint32_t k = (uint32_t)__builtin_ctz(lead);
	uint8_t c = (uint8_t)cur[k];
	if (c == ':' || c == '=') {
		if ((*pflags & ORU_JSON_FLAG_ARRAY) || !(*pflags & ORU_JSON_FLAG_KEY) || k >= 30)
			return false;
		*pflags |= ORU_JSON_FLAG_SUB;
		lead &= lead - 1;
		k = (uint32_t)__builtin_ctz(lead);
		c = (uint8_t)cur[k];
	}
	if (k >= 30)
		return false;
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

/* A string token from its opening quote at tok. stop holds the bytes that stop a plain run
 * (quotes, backslashes, control bytes and bytes from 0x80) after the quote, bit 0 for tok[1],
 * among the room bytes of the window there. */
static ORU_JSON_PRIV_ALWAYS_INLINE int oru_json_priv_step_string(struct oru_json *iter, const char **value,
								 const char *tok, uint32_t stop, uint32_t room,
								 uint32_t flags)
{
	const char *q = tok + 1 + (stop ? (uint32_t)__builtin_ctz(stop) : room);
	if (stop == 0 || *q != '"')
		/* escapes, UTF-8 or a longer string */
		return oru_json_priv_next_string(iter, value, tok, q, flags);
	return oru_json_priv_step_token(iter, value, tok, q + 1, oru_json_priv_start_item(flags));
}

/* A bare word from its first byte at tok. stop holds, from tok[1] on, every byte that ends a
 * word and a few that may not (as the word scans stop at). */
static ORU_JSON_PRIV_ALWAYS_INLINE int oru_json_priv_step_word(struct oru_json *iter, const char **value,
							       const char *tok, uint32_t stop, uint32_t flags)
{
	if (stop == 0)
		return oru_json_priv_next_wide(iter, value);
	const char *const e = tok + 1 + (uint32_t)__builtin_ctz(stop);
	if (!(oru_json_class.v[(uint8_t)*e] & ORU_JSON_CLASS_END))
		return oru_json_priv_next_wide(iter, value);
	return oru_json_priv_step_token(iter, value, tok, e, oru_json_priv_start_item(flags));
}

/* The same with the first stop q of the string already found (seen false when the window held
 * none, q then being the first byte past it). */
static ORU_JSON_PRIV_ALWAYS_INLINE int oru_json_priv_step_string_at(struct oru_json *iter, const char **value,
								    const char *tok, const char *q, bool seen,
								    uint32_t flags)
{
	if (!seen || *q != '"')
		return oru_json_priv_next_string(iter, value, tok, q, flags);
	return oru_json_priv_step_token(iter, value, tok, q + 1, oru_json_priv_start_item(flags));
}

/* The same with the first stop e of the word already found. */
static ORU_JSON_PRIV_ALWAYS_INLINE int oru_json_priv_step_word_at(struct oru_json *iter, const char **value,
								  const char *tok, const char *e, uint32_t flags)
{
	if (!(oru_json_class.v[(uint8_t)*e] & ORU_JSON_CLASS_END))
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
/* The token step with two 16-byte loads. Out of line (as is the AVX2 one), so that
 * oru_json_next() is small enough to be inlined and its caller calls the step directly. */
ORU_JSON_PRIV_NOINLINE static int oru_json_priv_next_sse2(struct oru_json *iter, const char **value)
{
	const char *cur;
	uint32_t flags, k;
	uint8_t c;
	if (!oru_json_priv_step_begin(iter, &cur, &flags))
		return oru_json_priv_next_wide(iter, value);
	const __m128i v0 = oru_json_priv_load16(cur), v1 = oru_json_priv_load16(cur + 16);
	const uint32_t ws = oru_json_priv_bits(oru_json_priv_ws16(v0)) | oru_json_priv_bits(oru_json_priv_ws16(v1)) << 16;
	uint32_t upto;
	if (!oru_json_priv_step_lead(cur, ws, &k, &c, &flags, &upto))
		return oru_json_priv_next_wide(iter, value);
	if (c == '"') {
		const uint32_t stop = oru_json_priv_bits(oru_json_priv_str_stop16(v0)) |
				      oru_json_priv_bits(oru_json_priv_str_stop16(v1)) << 16;
		return oru_json_priv_step_string(iter, value, cur + k, stop >> (k + 1), 31 - k, flags);
	}
	if (oru_json_class.v[c] & ORU_JSON_CLASS_START) {
		const uint32_t stop = oru_json_priv_bits(oru_json_priv_word_stop16(v0)) |
				      oru_json_priv_bits(oru_json_priv_word_stop16(v1)) << 16;
		return oru_json_priv_step_word(iter, value, cur + k, stop >> (k + 1), flags);
	}
	return oru_json_priv_step_bracket(iter, value, cur + k, c, flags);
}
#endif

#if ORU_JSON_PRIV_AVX2
/* The token step with one 32-byte load. The token's end is the first stop after the bits up to
 * its first byte, counted from cur: taken from the masks alone, it does not wait for the count
 * of the white space (a few percent on every walk). Loading 64 bytes, up front or only for a
 * token that runs past 32, measured no faster. */
ORU_JSON_PRIV_NOINLINE ORU_JSON_PRIV_AVX2_FN static int oru_json_priv_next_avx2(struct oru_json *iter,
										const char **value)
{
	const char *cur;
	uint32_t flags, k, upto;
	uint8_t c;
	if (!oru_json_priv_step_begin(iter, &cur, &flags))
		return oru_json_priv_next_wide(iter, value);
	const struct oru_json_priv_avx2_rows *const rows = oru_json_priv_rows();
	const __m256i v = oru_json_priv_load32(cur);
	if (!oru_json_priv_step_lead(cur, oru_json_priv_ws32(v, rows), &k, &c, &flags, &upto))
		return oru_json_priv_next_wide(iter, value);
	if (c == '"') {
		const uint32_t stop = oru_json_priv_str_stop32(v, rows) & ~upto;
		return oru_json_priv_step_string_at(iter, value, cur + k, cur + (stop ? __builtin_ctz(stop) : 32), stop != 0,
						    flags);
	}
	if (oru_json_class.v[c] & ORU_JSON_CLASS_START) {
		const uint32_t stop = oru_json_priv_word_stop32(v, rows) & ~upto;
		if (stop == 0)
			return oru_json_priv_next_wide(iter, value);
		return oru_json_priv_step_word_at(iter, value, cur + k, cur + __builtin_ctz(stop), flags);
	}
	return oru_json_priv_step_bracket(iter, value, cur + k, c, flags);
}
#endif

#endif /* ORU_UTILS_JSON_STEP_H */
