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

#ifdef __SSE2__
#include <emmintrin.h>
#endif

struct oru_json {
	const char *cur;          /* next byte to examine */
	const char *end;          /* one past the last byte of the text */
	struct oru_json *parent;  /* iterator this level was entered from, or NULL */
	uint32_t state;           /* kind | flags, or an error code (>= 256) */
	uint32_t depth;           /* containers opened at this level and not yet closed */
};

enum {
	/* kinds, bits 0 to 3 */
	__NONE = 0,
	__STRUCT = 1,
	__BARE = 2,
	__STRING = 3,
	__UTF8 = 4,
	__ESC = 5,
	__COMMENT = 6,

	/* flags, bits 4 to 11 */
	__ARRAY_FLAG = 0x10,       /* the current level is an array */
	__PREV_ARRAY_FLAG = 0x20,  /* the level enclosing the container opened from depth 0 is an array */
	__KEY_FLAG = 0x40,         /* a key was read and its value is still to come */
	__SUB_FLAG = 0x80,         /* inside a container, or the top level is a pair sequence */
	__FLAGS = 0xff0,

	/* error codes: every state with bit 8 set */
	__ERROR_SYSTEM = 256,
	__ERROR_INVALID_ARRAY_SEPARATOR = 257,
	__ERROR_EXPECTED_OBJECT_KEY = 258,
	__ERROR_EXPECTED_OBJECT_VALUE = 259,
	__ERROR_TOO_DEEP_NESTING = 260,
	__ERROR_EXPECTED_ARRAY_CLOSE = 261,
	__ERROR_EXPECTED_OBJECT_CLOSE = 262,
	__ERROR_MISMATCHED_BRACKET = 263,
	__ERROR_ESCAPE_NOT_ALLOWED = 264,
	__ERROR_CHARACTERS_NOT_ALLOWED = 265,
	__ERROR_INVALID_ESCAPE = 266,
	__ERROR_INVALID_STATE = 267,
	__ERROR_UNFINISHED_STRING = 268,
};

/* Byte classes. One table, built at compile time from the predicates below; the tokenizer's
 * per-byte decisions are made on these bits.
 *   WS    skipped between tokens: NUL, TAB, LF, CR, space and the comma
 *   WORD  continues a bare word: 0x21..0x7E except  " # , : = \ ] }  ("[" and "{" do continue
 *         a word; between tokens they open containers instead)
 *   STR   taken as is inside a quoted string: 0x20..0x7F except  " \
 *   END   ends a bare word without being part of it: WS and  " # : = ] }
 *   CONT  UTF-8 continuation byte 0x80..0xBF
 *   LEAD  two bits: continuation bytes a UTF-8 lead byte announces (1 for 0xC0..0xDF, 2 for
 *         0xE0..0xEF, 3 for 0xF0..0xF7, 0 otherwise)
 *   ESC   valid after a backslash in a string:  " / \ b f n r t u
 */
enum {
	ORU_JSON_CLASS_WS = 0x01,
	ORU_JSON_CLASS_WORD = 0x02,
	ORU_JSON_CLASS_STR = 0x04,
	ORU_JSON_CLASS_END = 0x08,
	ORU_JSON_CLASS_CONT = 0x10,
	ORU_JSON_CLASS_LEAD_SHIFT = 5,
	ORU_JSON_CLASS_LEAD = 0x60,
	ORU_JSON_CLASS_ESC = 0x80,
};

static inline constexpr uint8_t oru_json_class_of(unsigned c)
{
	uint8_t r = 0;
	bool ws = c == 0x00 || c == 0x09 || c == 0x0a || c == 0x0d || c == 0x20 || c == ',';
	if (ws)
		r |= ORU_JSON_CLASS_WS;
	if (c >= 0x21 && c <= 0x7e && c != '"' && c != '#' && c != ',' && c != ':' && c != '=' &&
	    c != '\\' && c != ']' && c != '}')
		r |= ORU_JSON_CLASS_WORD;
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
	return r;
}

struct oru_json_class_table {
	uint8_t v[256];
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

/* Wide scans over runs of bytes that need no decision of their own. Each returns the first byte
 * at or after p that the byte loop must look at, or p itself when it cannot tell; a 16-byte load
 * is made only while 16 bytes remain before end, so nothing at or past end is ever read. */
#ifdef __SSE2__
static inline unsigned oru_json_priv_ctz(unsigned m)
{
	return (unsigned)__builtin_ctz(m);
}

/* White space and commas. */
static inline const char *oru_json_priv_skip_ws(const char *p, const char *end)
{
	while (end - p >= 16) {
		const __m128i v = _mm_loadu_si128((const __m128i *)(const void *)p);
		__m128i ws = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n')));
		ws = _mm_or_si128(ws, _mm_cmpeq_epi8(v, _mm_set1_epi8(',')));
		ws = _mm_or_si128(ws, _mm_cmpeq_epi8(v, _mm_set1_epi8('\t')));
		ws = _mm_or_si128(ws, _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
		ws = _mm_or_si128(ws, _mm_cmpeq_epi8(v, _mm_setzero_si128()));
		const unsigned m = ~(unsigned)_mm_movemask_epi8(ws) & 0xffff;
		if (m != 0)
			return p + oru_json_priv_ctz(m);
		p += 16;
	}
	return p;
}

/* Bytes that continue a bare word. */
static inline const char *oru_json_priv_skip_word(const char *p, const char *end)
{
	while (end - p >= 16) {
		const __m128i v = _mm_loadu_si128((const __m128i *)(const void *)p);
		/* signed: below 0x21, and 0x80..0xFF */
		__m128i stop = _mm_cmplt_epi8(v, _mm_set1_epi8(0x21));
		stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f)));
		/* " and # */
		stop = _mm_or_si128(stop, _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8((char)0xfe)), _mm_set1_epi8('"')));
		/* ] and } */
		stop = _mm_or_si128(stop, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8('}')));
		stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, _mm_set1_epi8(',')));
		stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, _mm_set1_epi8(':')));
		stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, _mm_set1_epi8('=')));
		stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
		const unsigned m = (unsigned)_mm_movemask_epi8(stop);
		if (m != 0)
			return p + oru_json_priv_ctz(m);
		p += 16;
	}
	return p;
}

/* The inside of a quoted string: plain ASCII, and whole well-formed UTF-8 sequences. A sequence
 * that would run past the 16 bytes is left for the next load, so every load starts on a
 * character boundary; an ill-formed sequence is left to the byte loop, which finds the exact
 * byte. */
static inline const char *oru_json_priv_skip_str(const char *p, const char *end)
{
	while (end - p >= 16) {
		const __m128i v = _mm_loadu_si128((const __m128i *)(const void *)p);
		/* signed compare: control bytes and every byte from 0x80 */
		__m128i sp = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
		sp = _mm_or_si128(sp, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
		sp = _mm_or_si128(sp, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
		unsigned asc = (unsigned)_mm_movemask_epi8(sp);
		if (asc == 0) {
			p += 16;
			continue;
		}
		const unsigned hi = (unsigned)_mm_movemask_epi8(v);
		asc &= ~hi;
		if (hi == 0)
			return p + oru_json_priv_ctz(asc);
		/* signed compares on the bytes from 0x80 (-128..-1) */
		const unsigned cont = (unsigned)_mm_movemask_epi8(_mm_cmplt_epi8(v, _mm_set1_epi8((char)0xc0)));
		const unsigned l2 = hi & ~cont;
		const unsigned l3 = (unsigned)_mm_movemask_epi8(_mm_cmpgt_epi8(v, _mm_set1_epi8((char)0xdf))) & hi;
		const unsigned l4 = (unsigned)_mm_movemask_epi8(_mm_cmpgt_epi8(v, _mm_set1_epi8((char)0xef))) & hi;
		const unsigned bad = (unsigned)_mm_movemask_epi8(_mm_cmpgt_epi8(v, _mm_set1_epi8((char)0xf7))) & hi;
		/* the bytes that the lead bytes announce as continuation bytes */
		const unsigned expect = (l2 << 1) | (l3 << 2) | (l4 << 3);
		const unsigned err = ((expect ^ cont) & 0xffff) | bad;
		/* lead bytes whose sequence runs past this load */
		const unsigned cross = (l2 & 0x8000) | (l3 & 0x4000) | (l4 & 0x2000);
		const unsigned stop = asc | err | cross;
		if (stop == 0) {
			p += 16;
			continue;
		}
		const unsigned k = oru_json_priv_ctz(stop);
		if (err & ((2u << k) - 1))
			return p;
		p += k;
		if (!((asc >> k) & 1))
			continue;
		return p;
	}
	return p;
}
#endif

/* Changes of the flags when an item (a string or a bare word) starts: the value of a pending key
 * turns the level into a pair level, and outside arrays items alternate between key and value. */
#define ORU_JSON_PRIV_START_ITEM(flags)                                   \
	do {                                                              \
		(flags) |= ((flags) & __KEY_FLAG) << 1;                   \
		(flags) ^= (~(flags) & __ARRAY_FLAG) << 2;                \
	} while (0)

static inline int oru_json_next(struct oru_json *iter, const char **value)
{
	const char *cur = iter->cur;
	const char *const end = iter->end;
	const char *start = cur; /* first byte of the token being read */
	uint32_t flags, depth = iter->depth, code, kind;
	/* kind of each level between depth 1 and 512 while skipping; the level at depth 0 is kept in
	 * __PREV_ARRAY_FLAG since it must survive between calls. A call that starts at depth 0 or 1
	 * writes every bit before it reads it, so the array is cleared only for other depths. */
	uint64_t array_stack[8];
	int utf8_remain = 0;
	unsigned c;

	*value = cur;
	if (iter->state & __ERROR_SYSTEM)
		return -1;
	if (depth > 1)
		memset(array_stack, 0, sizeof(array_stack));
	flags = iter->state & __FLAGS;
	kind = iter->state & ~(uint32_t)__FLAGS;
	switch (kind) {
	case __NONE:
		if (cur >= end)
			goto at_end;
		flags &= ~(uint32_t)(__PREV_ARRAY_FLAG | __KEY_FLAG);
		depth = 0;
		goto s_struct;
	case __STRUCT:
		goto s_struct;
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

s_struct:
	for (;;) {
		if (cur >= end) {
			kind = __STRUCT;
			goto at_end;
		}
		c = (uint8_t)*cur;
		if (oru_json_class.v[c] & ORU_JSON_CLASS_WS) {
			cur++;
#ifdef __SSE2__
			if (cur < end && (oru_json_class.v[(uint8_t)*cur] & ORU_JSON_CLASS_WS))
				cur = oru_json_priv_skip_ws(cur, end);
#endif
			continue;
		}
		switch (c) {
		case '"':
			ORU_JSON_PRIV_START_ITEM(flags);
			start = cur++;
			goto s_string;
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
				flags = (flags & ~(uint32_t)__PREV_ARRAY_FLAG) | ((flags & __ARRAY_FLAG) << 1);
			} else {
				const uint32_t bit = depth - 1;
				if (bit > 511) {
					code = __ERROR_TOO_DEEP_NESTING;
					goto fail;
				}
				const uint64_t mask = (uint64_t)1 << (bit & 63);
				array_stack[bit >> 6] = (array_stack[bit >> 6] & ~mask) |
					((flags & __ARRAY_FLAG) ? mask : 0);
			}
			flags = (flags & ~(uint32_t)__ARRAY_FLAG) | __SUB_FLAG |
				(c == '[' ? (uint32_t)__ARRAY_FLAG : 0u);
			if (++depth == 1) {
				*value = cur;
				iter->cur = cur + 1;
				iter->state = flags | __STRUCT;
				iter->depth = 1;
				return 1;
			}
			cur++;
			continue;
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
			if (--depth == 0) {
				flags = (flags & ~(uint32_t)__ARRAY_FLAG) | ((flags & __PREV_ARRAY_FLAG) >> 1);
			} else {
				const uint32_t bit = depth - 1;
				flags = (flags & ~(uint32_t)__ARRAY_FLAG) |
					((array_stack[bit >> 6] >> (bit & 63)) & 1 ? (uint32_t)__ARRAY_FLAG : 0u);
			}
			cur++;
			continue;
		case '\\':
			code = __ERROR_ESCAPE_NOT_ALLOWED;
			goto fail;
		default:
			if (!(oru_json_class.v[c] & ORU_JSON_CLASS_WORD)) {
				code = __ERROR_CHARACTERS_NOT_ALLOWED;
				goto fail;
			}
			ORU_JSON_PRIV_START_ITEM(flags);
			start = cur++;
			goto s_bare;
		}
	}

s_bare:
#ifdef __SSE2__
	cur = oru_json_priv_skip_word(cur, end);
#endif
	for (;;) {
		if (cur >= end) {
			kind = __BARE;
			goto at_end;
		}
		c = (uint8_t)*cur;
		if (!(oru_json_class.v[c] & ORU_JSON_CLASS_WORD))
			break;
		cur++;
	}
	if (oru_json_class.v[c] & ORU_JSON_CLASS_END) {
		if (depth == 0) {
			*value = start;
			iter->cur = cur;
			iter->state = flags | __STRUCT;
			iter->depth = 0;
			return (int)(cur - start);
		}
		goto s_struct;
	}
	code = c == '\\' ? __ERROR_ESCAPE_NOT_ALLOWED : __ERROR_CHARACTERS_NOT_ALLOWED;
	goto fail;

s_string:
	for (;;) {
#ifdef __SSE2__
		cur = oru_json_priv_skip_str(cur, end);
#endif
		if (cur >= end) {
			kind = __STRING;
			goto at_end;
		}
		c = (uint8_t)*cur;
		const uint8_t cls = oru_json_class.v[c];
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
			goto s_struct;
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

static inline int oru_json_is_container(const char *val, int len)
{
	return len > 0 && (*val == '[' || *val == '{');
}

/* Sets sub up to walk the container whose opening bracket iter has just returned. sub may be
 * iter itself: the record then walks the contents in place and is its own parent. */
static inline void oru_json_enter(struct oru_json *iter, struct oru_json *sub)
{
	const uint32_t flags = iter->state & __FLAGS;
	sub->cur = iter->cur;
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
		uint32_t d;
		if (c >= '0' && c <= '9')
			d = c - '0';
		else if (c >= 'a' && c <= 'f')
			d = c - 'a' + 10;
		else if (c >= 'A' && c <= 'F')
			d = c - 'A' + 10;
		else
			return -1;
		v = (v << 4) | d;
	}
	*res = v;
	return 1;
}

/* Writes the code point cp (below 0x110000) as UTF-8 and returns the bytes written. */
static inline int oru_json_priv_put_utf8(char *out, uint32_t cp)
{
	static const uint8_t lead[4] = {0x00, 0xc0, 0xe0, 0xf0};
	static const uint32_t limit[3] = {0x80, 0x800, 0x10000};
	int n = 1;
	while (n < 4 && cp >= limit[n - 1])
		n++;
	for (int i = n - 1; i > 0; i--) {
		out[i] = (char)(0x80 | (cp & 0x3f));
		cp >>= 6;
	}
	out[0] = (char)(lead[n - 1] | cp);
	return n;
}

/* Turns the token val/len into NUL-terminated text in result (maxlen bytes). A bare word or a
 * bracket is copied as it is; a quoted string loses its quotes and has its escapes decoded, with
 * u-escapes and surrogate pairs written as UTF-8. Decoding never lengthens the text, so the
 * single bound check len < maxlen, made before anything is written, covers the output.
 *
 * Returns the bytes written with the NUL (the decoded length plus one; the text itself may hold
 * NULs from \u0000), or -1 when the token does not fit (len >= maxlen) or len is negative. A
 * backslash that is the token's last byte has nothing to escape and is dropped. No byte at or
 * beyond val + len is read. */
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
	const char *const e = val + len;
	char *o = result;
	while (p < e) {
		const char c = *p;
		if (c == '"')
			break;
		if (c != '\\') {
			*o++ = c;
			p++;
			continue;
		}
		if (++p == e)
			break;
		switch (*p++) {
		case 'n':
			*o++ = '\n';
			break;
		case 'r':
			*o++ = '\r';
			break;
		case 'b':
			*o++ = '\b';
			break;
		case 't':
			*o++ = '\t';
			break;
		case 'f':
			*o++ = '\f';
			break;
		case 'u': {
			uint32_t cp, lo;
			if (e - p < 4 || oru_json_parse_hex(p, 4, &cp) < 0) {
				*o++ = 'u';
				break;
			}
			p += 4;
			if (cp >= 0xd800 && cp <= 0xdbff) {
				if (e - p < 6 || p[0] != '\\' || p[1] != 'u' ||
				    oru_json_parse_hex(p + 2, 4, &lo) < 0 || lo < 0xdc00 || lo > 0xdfff)
					break;
				p += 6;
				cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
			} else if (cp >= 0xdc00 && cp <= 0xdfff) {
				break;
			}
			o += oru_json_priv_put_utf8(o, cp);
			break;
		}
		default:
			*o++ = p[-1];
			break;
		}
	}
	*o = '\0';
	return (int)(o - result) + 1;
}

#endif /* ORU_UTILS_JSON_CORE_H */
