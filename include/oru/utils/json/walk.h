/* The byte walk: one call of oru_json_next() handled one byte at a time by the table of the
 * current kind, which is the definition of every result. The wide build of the same walk lets
 * the scans of the processor's path skip runs of bytes that need no decision of their own and
 * whole blocks of skipped containers; they stop at every byte the walk must judge, so both give
 * the same tokens, positions, states and codes. */
#ifndef ORU_UTILS_JSON_WALK_H
#define ORU_UTILS_JSON_WALK_H

#include <stdbool.h>
#include <stdint.h>
#include <string.h>

#include <oru/utils/json/avx2.h>
#include <oru/utils/json/block.h>
#include <oru/utils/json/classes.h>
#include <oru/utils/json/path.h>
#include <oru/utils/json/sse2.h>
#include <oru/utils/json/types.h>

/* The flags once an item (a string or a bare word) starts: the value of a pending key turns the
 * level into a pair level, and outside arrays items alternate between key and value. */
static inline uint32_t oru_json_priv_start_item(uint32_t flags)
{
	flags |= (flags & ORU_JSON_FLAG_KEY) << 1;
	return flags ^ ((~flags & ORU_JSON_FLAG_ARRAY) << 2);
}

/* Leaves the code in iter and in every ancestor not yet in error; each ancestor's cur moves to
 * the position of the level below it, so the whole chain reports where the walk broke. */
static inline int oru_json_priv_fail(struct oru_json *iter, const char *cur, uint32_t depth, uint32_t code)
{
	struct oru_json *child = iter, *p = iter->parent;
	iter->cur = cur;
	iter->depth = depth;
	iter->state = code;
	while (p != NULL && !(p->state & ORU_JSON_ERROR_SYSTEM)) {
		p->state = code;
		p->cur = child->cur;
		child = p;
		p = p->parent;
	}
	return -1;
}

/* The scans of the walk: each returns the first byte at or after p that the walk must look at,
 * p itself in the narrow walk. */
static ORU_JSON_PRIV_ALWAYS_INLINE const char *oru_json_priv_scan_ws(const char *p, const char *end, bool wide)
{
#if ORU_JSON_PRIV_SSE2
	if (wide)
		return oru_json_priv_skip_ws(p, end);
#endif
	(void)end;
	(void)wide;
	return p;
}

static ORU_JSON_PRIV_ALWAYS_INLINE const char *oru_json_priv_scan_word(const char *p, const char *end, bool wide)
{
#if ORU_JSON_PRIV_SSE2
	if (wide)
		return oru_json_priv_skip_word(p, end);
#endif
	(void)end;
	(void)wide;
	return p;
}

static ORU_JSON_PRIV_ALWAYS_INLINE const char *oru_json_priv_scan_str(const char *p, const char *end, bool wide)
{
#if ORU_JSON_PRIV_AVX2
	if (wide && end - p >= 32 && oru_json_get_path() >= ORU_JSON_PATH_AVX2)
		return oru_json_priv_skip_str_avx2(p, end);
#endif
#if ORU_JSON_PRIV_SSE2
	if (wide)
		return oru_json_priv_skip_str(p, end);
#endif
	(void)end;
	(void)wide;
	return p;
}

/* The block skipper of the path in use; the narrow walk never calls it. */
static inline int oru_json_priv_skip_blocks(const char **pcur, const char *end, uint32_t *pflags,
					    uint32_t *pdepth, uint64_t *array_stack, uint32_t *pkind, int *putf8,
					    uint32_t *pcode)
{
#if ORU_JSON_PRIV_AVX2
	if (oru_json_get_path() >= ORU_JSON_PATH_AVX2)
		return oru_json_priv_skip_blocks_avx2(pcur, end, pflags, pdepth, array_stack, pkind, putf8, pcode);
#endif
#if ORU_JSON_PRIV_SSE2
	return oru_json_priv_skip_blocks_sse2(pcur, end, pflags, pdepth, array_stack, pkind, putf8, pcode);
#else
	(void)pcur, (void)end, (void)pflags, (void)pdepth, (void)array_stack, (void)pkind, (void)putf8;
	(void)pcode;
	return ORU_JSON_PRIV_SKIP_BYTES;
#endif
}

static ORU_JSON_PRIV_ALWAYS_INLINE int oru_json_priv_walk(struct oru_json *iter, const char **value, const bool wide)
{
	const char *cur = iter->cur;
	const char *const end = iter->end;
	const char *start = cur; /* first byte of the token being read */
	const uint32_t state = iter->state;
	uint32_t flags = state & ORU_JSON_FLAGS, kind = state & ~(uint32_t)ORU_JSON_FLAGS;
	uint32_t depth = iter->depth, code;
	/* kind of each level between depth 1 and 512 while skipping; the level at depth 0 is kept in
	 * ORU_JSON_FLAG_PREV_ARRAY since it must survive between calls. Only a call that starts inside a
	 * container uses it, and only such a call clears it. */
	uint64_t array_stack[8];
	int utf8_remain = 0;
	unsigned c;
	uint16_t cls;
	const char *resume_at = cur; /* the block skipper is not used before this byte */

	*value = cur;
	if (state & ORU_JSON_ERROR_SYSTEM)
		return -1;
	if (kind == ORU_JSON_KIND_NONE) {
		if (cur >= end)
			goto at_end;
		flags &= ~(uint32_t)(ORU_JSON_FLAG_PREV_ARRAY | ORU_JSON_FLAG_KEY);
		depth = 0;
	}
	if (depth != 0)
		memset(array_stack, 0, sizeof(array_stack));
	if (kind > ORU_JSON_KIND_STRUCT) {
		switch (kind) {
		case ORU_JSON_KIND_BARE:
			goto s_bare;
		case ORU_JSON_KIND_STRING:
			goto s_string;
		case ORU_JSON_KIND_UTF8:
			goto s_utf8;
		case ORU_JSON_KIND_ESC:
			goto s_esc;
		case ORU_JSON_KIND_COMMENT:
			goto s_comment;
		default:
			if (cur >= end)
				goto at_end;
			code = ORU_JSON_ERROR_INVALID_STATE;
			goto fail;
		}
	}
	if (depth == 0)
		goto s_struct;

s_deep:
	/* inside a container being skipped */
	/* a parent whose sub-iterator has ended stands on the closing bracket: that one byte is no
	 * work for the block skipper */
	if (wide && cur >= resume_at && (end - cur < 64 || (*cur | 0x20) != '}')) {
		switch (oru_json_priv_skip_blocks(&cur, end, &flags, &depth, array_stack, &kind, &utf8_remain,
						  &code)) {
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
		case ORU_JSON_KIND_BARE:
			goto s_bare;
		case ORU_JSON_KIND_STRING:
			goto s_string;
		case ORU_JSON_KIND_UTF8:
			goto s_utf8;
		case ORU_JSON_KIND_ESC:
			goto s_esc;
		}
	}

s_struct:
	for (;;) {
		if (cur >= end) {
			kind = ORU_JSON_KIND_STRUCT;
			goto at_end;
		}
		c = (uint8_t)*cur;
		cls = oru_json_class.v[c];
		if (cls & ORU_JSON_CLASS_WS) {
			cur = oru_json_priv_scan_ws(cur + 1, end, wide);
			continue;
		}
		if (c == '"') {
			flags = oru_json_priv_start_item(flags);
			start = cur++;
			goto s_string;
		}
		if (cls & ORU_JSON_CLASS_START) {
			flags = oru_json_priv_start_item(flags);
			start = cur++;
			goto s_bare;
		}
		switch (c) {
		case ':':
		case '=':
			if (flags & ORU_JSON_FLAG_ARRAY) {
				code = ORU_JSON_ERROR_INVALID_ARRAY_SEPARATOR;
				goto fail;
			}
			if (!(flags & ORU_JSON_FLAG_KEY)) {
				code = ORU_JSON_ERROR_EXPECTED_OBJECT_KEY;
				goto fail;
			}
			flags |= ORU_JSON_FLAG_SUB;
			cur++;
			continue;
		case '#':
			cur++;
			goto s_comment;
		case '[':
		case '{':
			if (!(flags & ORU_JSON_FLAG_ARRAY)) {
				/* a container is a value, never a key */
				if ((flags & (ORU_JSON_FLAG_SUB | ORU_JSON_FLAG_KEY)) == ORU_JSON_FLAG_SUB) {
					code = ORU_JSON_ERROR_EXPECTED_OBJECT_KEY;
					goto fail;
				}
				flags &= ~(uint32_t)ORU_JSON_FLAG_KEY;
			}
			if (depth == 0) {
				flags = (flags & ~(uint32_t)ORU_JSON_FLAG_PREV_ARRAY) |
					((flags & ORU_JSON_FLAG_ARRAY) << 1);
				flags = (flags & ~(uint32_t)ORU_JSON_FLAG_ARRAY) | ORU_JSON_FLAG_SUB |
					(c == '[' ? (uint32_t)ORU_JSON_FLAG_ARRAY : 0u);
				*value = cur;
				iter->cur = cur + 1;
				iter->state = flags | ORU_JSON_KIND_STRUCT;
				iter->depth = 1;
				return 1;
			}
			{
				const uint32_t bit = depth - 1;
				if (bit > 511) {
					code = ORU_JSON_ERROR_TOO_DEEP_NESTING;
					goto fail;
				}
				const uint64_t m = (uint64_t)1 << (bit & 63);
				array_stack[bit >> 6] =
					(array_stack[bit >> 6] & ~m) | ((flags & ORU_JSON_FLAG_ARRAY) ? m : 0);
			}
			flags = (flags & ~(uint32_t)ORU_JSON_FLAG_ARRAY) | ORU_JSON_FLAG_SUB |
				(c == '[' ? (uint32_t)ORU_JSON_FLAG_ARRAY : 0u);
			depth++;
			cur++;
			goto s_deep;
		case ']':
		case '}':
			if (c == ']' && !(flags & ORU_JSON_FLAG_ARRAY)) {
				code = ORU_JSON_ERROR_EXPECTED_OBJECT_CLOSE;
				goto fail;
			}
			if (c == '}' && (flags & ORU_JSON_FLAG_ARRAY)) {
				code = ORU_JSON_ERROR_EXPECTED_ARRAY_CLOSE;
				goto fail;
			}
			if (flags & ORU_JSON_FLAG_KEY) {
				code = ORU_JSON_ERROR_EXPECTED_OBJECT_VALUE;
				goto fail;
			}
			flags |= ORU_JSON_FLAG_SUB;
			if (depth == 0) {
				/* the end of an entered container: the parent goes on from here */
				if (iter->parent == NULL) {
					code = ORU_JSON_ERROR_MISMATCHED_BRACKET;
					goto fail;
				}
				iter->parent->cur = cur;
				iter->cur = cur;
				iter->state = flags | ORU_JSON_KIND_STRUCT;
				iter->depth = 0;
				return 0;
			}
			cur++;
			if (--depth == 0) {
				flags = (flags & ~(uint32_t)ORU_JSON_FLAG_ARRAY) |
					((flags & ORU_JSON_FLAG_PREV_ARRAY) >> 1);
				continue;
			}
			{
				const uint32_t bit = depth - 1;
				const uint64_t was_array = (array_stack[bit >> 6] >> (bit & 63)) & 1;
				flags = (flags & ~(uint32_t)ORU_JSON_FLAG_ARRAY) |
					(was_array ? (uint32_t)ORU_JSON_FLAG_ARRAY : 0u);
			}
			goto s_deep;
		case '\\':
			code = ORU_JSON_ERROR_ESCAPE_NOT_ALLOWED;
			goto fail;
		default:
			code = ORU_JSON_ERROR_CHARACTERS_NOT_ALLOWED;
			goto fail;
		}
	}

s_bare:
	for (;;) {
		cur = oru_json_priv_scan_word(cur, end, wide);
		if (cur >= end) {
			kind = ORU_JSON_KIND_BARE;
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
			iter->state = flags | ORU_JSON_KIND_STRUCT;
			iter->depth = 0;
			return (int)(cur - start);
		}
		goto s_deep;
	}
	code = c == '\\' ? ORU_JSON_ERROR_ESCAPE_NOT_ALLOWED : ORU_JSON_ERROR_CHARACTERS_NOT_ALLOWED;
	goto fail;

s_string:
	for (;;) {
		cur = oru_json_priv_scan_str(cur, end, wide);
		if (cur >= end) {
			kind = ORU_JSON_KIND_STRING;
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
				iter->state = flags | ORU_JSON_KIND_STRUCT;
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
		code = ORU_JSON_ERROR_CHARACTERS_NOT_ALLOWED;
		goto fail;
	}

s_esc:
	if (cur >= end) {
		kind = ORU_JSON_KIND_ESC;
		goto at_end;
	}
	if (!(oru_json_class.v[(uint8_t)*cur] & ORU_JSON_CLASS_ESC)) {
		code = ORU_JSON_ERROR_INVALID_ESCAPE;
		goto fail;
	}
	cur++;
	goto s_string;

s_utf8:
	for (;;) {
		if (cur >= end) {
			kind = ORU_JSON_KIND_UTF8;
			goto at_end;
		}
		if (!(oru_json_class.v[(uint8_t)*cur] & ORU_JSON_CLASS_CONT)) {
			code = ORU_JSON_ERROR_CHARACTERS_NOT_ALLOWED;
			goto fail;
		}
		cur++;
		if (--utf8_remain == 0)
			goto s_string;
	}

s_comment:
	for (;;) {
		if (cur >= end) {
			kind = ORU_JSON_KIND_COMMENT;
			goto at_end;
		}
		c = (uint8_t)*cur++;
		if (c == '\n' || c == '\r')
			goto s_struct;
	}

at_end:
	if (depth != 0 || iter->parent != NULL) {
		code = ORU_JSON_ERROR_MISMATCHED_BRACKET;
		goto fail;
	}
	if (kind == ORU_JSON_KIND_COMMENT) {
		iter->cur = cur;
		iter->state = flags | ORU_JSON_KIND_COMMENT;
		iter->depth = 0;
		return 0;
	}
	if (kind == ORU_JSON_KIND_STRING || kind == ORU_JSON_KIND_UTF8 || kind == ORU_JSON_KIND_ESC) {
		code = ORU_JSON_ERROR_UNFINISHED_STRING;
		goto fail;
	}
	if ((flags & (ORU_JSON_FLAG_KEY | ORU_JSON_FLAG_SUB)) == (ORU_JSON_FLAG_KEY | ORU_JSON_FLAG_SUB)) {
		/* a pair sequence that ends with a key */
		code = ORU_JSON_ERROR_EXPECTED_OBJECT_VALUE;
		goto fail;
	}
	iter->cur = cur;
	iter->state = flags | ORU_JSON_KIND_STRUCT;
	iter->depth = 0;
	if (kind == ORU_JSON_KIND_STRUCT)
		return 0;
	/* a bare word that runs to the end of the text (or an empty text) */
	*value = start;
	return (int)(cur - start);

fail:
	return oru_json_priv_fail(iter, cur, depth, code);
}

/* The walk one byte at a time: the reference that every faster path is tested against. */
ORU_JSON_PRIV_NOINLINE static int oru_json_priv_next_bytes(struct oru_json *iter, const char **value)
{
	return oru_json_priv_walk(iter, value, false);
}

/* The walk with the wide scans of the path in use. */
ORU_JSON_PRIV_NOINLINE static int oru_json_priv_next_wide(struct oru_json *iter, const char **value)
{
	return oru_json_priv_walk(iter, value, ORU_JSON_PRIV_SSE2 != 0);
}

#endif /* ORU_UTILS_JSON_WALK_H */
