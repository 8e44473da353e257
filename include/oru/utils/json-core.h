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
 *
 * The work is laid out under oru/utils/json/: the record and its state values (types.h), the
 * byte classes (classes.h), the choice of scans (path.h), the byte walk that defines every
 * result (walk.h), the token step (step.h) and the container skipper (block.h) with their SSE2
 * and AVX2 masks (sse2.h, avx2.h), the string decoder (decode.h, decode-sse2.h) and the error
 * texts and positions (error.h).
 */
#ifndef ORU_UTILS_JSON_CORE_H
#define ORU_UTILS_JSON_CORE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <oru/utils/json/types.h>
#include <oru/utils/json/classes.h>
#include <oru/utils/json/error.h>
#include <oru/utils/json/path.h>
#include <oru/utils/json/step.h>
#include <oru/utils/json/decode.h>
#include <oru/utils/json/decode-sse2.h>

static inline void oru_json_init(struct oru_json *iter, const char *data, size_t size)
{
	iter->cur = data;
	iter->end = data + size;
	iter->parent = NULL;
	iter->state = ORU_JSON_KIND_NONE;
	iter->depth = 0;
}

/* The next token of iter's level: its length with *value at its first byte, 0 at the end of the
 * level, or -1 with the error code left in iter->state. */
static inline int oru_json_next(struct oru_json *iter, const char **value)
{
#if ORU_JSON_PRIV_SSE2
	const enum oru_json_path path = oru_json_get_path();
#if ORU_JSON_PRIV_AVX2
	if (path == ORU_JSON_PATH_AVX2)
		return oru_json_priv_next_avx2(iter, value);
#endif
	if (path == ORU_JSON_PATH_SSE2)
		return oru_json_priv_next_sse2(iter, value);
#endif
	return oru_json_priv_next_bytes(iter, value);
}

static inline int oru_json_is_container(const char *val, int len)
{
	return len > 0 && (*val == '[' || *val == '{');
}

/* Sets sub up to walk the container whose opening bracket iter has just returned. sub may be
 * iter itself: the record then walks the contents in place and is its own parent. */
static inline void oru_json_enter(struct oru_json *iter, struct oru_json *sub)
{
	const uint32_t flags = iter->state & ORU_JSON_FLAGS;
	/* iter->cur has just been stored by oru_json_next(): read on its own, it comes straight from
	 * that store, where a compiler that copies cur and end as one 16-byte pair makes the
	 * processor wait for the store to complete (tens of cycles per container). The volatile
	 * read keeps the copies apart: without it the walks of the benchmark's documents ran at
	 * 0.89 to 0.97 of their speed with it (GCC 12, nine interleaved rounds). */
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

/* Turns the token val/len into NUL-terminated text in result (maxlen bytes). A bare word or a
 * bracket is copied as it is; a quoted string loses its quotes and has its escapes decoded, with
 * u-escapes and surrogate pairs written as UTF-8. Decoding never lengthens the text, so the
 * single bound check len < maxlen, made before anything is written, covers the output.
 *
 * Returns the decoded length plus one, the NUL included (the text itself may hold NULs from
 * \u0000), or -1 when the token does not fit (len >= maxlen) or len is negative. A backslash
 * that is the token's last byte has nothing to escape and is dropped. No byte at or beyond
 * val + len is read and nothing at or beyond result + maxlen is written; the bytes of result
 * after the NUL may have been used as scratch.
 *
 * result may be the token's own bytes, or any buffer that starts before the token and reaches
 * into it: the text is then decoded in place, to the same bytes. A result that starts inside
 * the token, after its first byte, is not supported. */
static inline int oru_json_parse_stringn(const char *val, int len, char *result, int maxlen)
{
	if (len < 0 || len >= maxlen)
		return -1;
	if (!oru_json_is_string(val, len)) {
		if (len > 0)
			memmove(result, val, (size_t)len);
		result[len] = '\0';
		return len + 1;
	}
#if ORU_JSON_PRIV_SSE2
	{
		/* the wide decoder stores ahead of what it has read: only into a separate buffer */
		const uintptr_t v = (uintptr_t)val, r = (uintptr_t)result;
		const bool overlap = r < v + (uintptr_t)len && v < r + (uintptr_t)maxlen;
		if (!overlap && oru_json_get_path() != ORU_JSON_PATH_PORTABLE)
			return oru_json_priv_parse_string_sse2(val, len, result, maxlen);
	}
#endif
	return oru_json_priv_parse_string_bytes(val, len, result);
}

#endif /* ORU_UTILS_JSON_CORE_H */
