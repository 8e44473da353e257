/* Skipping nested containers 64 bytes at a time: the part that every instruction set shares.
 *
 * A per-ISA classifier (sse2.h, avx2.h) turns each block into bit masks, one bit per byte:
 * quotes, brackets, separators, word bytes, and the inside of strings, which comes from a running
 * parity of the quotes not escaped by a backslash. Every byte-level error (a byte outside its
 * classes, an ill-formed UTF-8 sequence, a bad escape) and every comment sends the block back to
 * the byte walk, which then finds the exact position and code. What is left is the grammar,
 * written once here: the bytes of bare words (where "[" and "{" open a container only when no
 * word is running), the item starts, and then the events checked in order, one run between two
 * brackets at a time. Within a run the level is fixed, so the key/value alternation of an object
 * is a parity of the item starts, and a separator is valid exactly where that parity says a key
 * is pending. */
#ifndef ORU_UTILS_JSON_BLOCK_H
#define ORU_UTILS_JSON_BLOCK_H

#include <stdbool.h>
#include <stdint.h>

#include <oru/utils/json/path.h>
#include <oru/utils/json/types.h>

/* How a block skipper ends. */
enum {
	ORU_JSON_PRIV_SKIP_CLOSED, /* the container opened from depth 0 has been closed */
	ORU_JSON_PRIV_SKIP_BYTES,  /* go on byte by byte from *pcur with the kind in *pkind */
	ORU_JSON_PRIV_SKIP_FAILED, /* a grammar error at *pcur, code in *pcode */
	ORU_JSON_PRIV_SKIP_TAIL,   /* fewer than 64 bytes left: as _BYTES, up to the end */
	ORU_JSON_PRIV_SKIP_NEXT,   /* (inside a skipper) the block is done, on to the next one */
};

/* The skipper's state, carried from one block to the next. The record never leaves the
 * skipper, whose pieces are all inlined, so its fields live in registers. */
struct oru_json_priv_skip {
	const char *p;         /* the block's first byte */
	uint32_t flags, depth; /* as in the iterator; ARRAY and KEY are kept in array and key */
	uint32_t code;         /* the error code, for _FAILED */
	uint64_t key, array;   /* 1 when a key is pending / the level is an array */
	uint64_t kinds0;       /* array_stack[0], written back on the way out */
	uint64_t *array_stack;
	uint64_t in_string;    /* all ones when the block starts inside a string */
	uint64_t esc_carry;    /* the block's first byte is escaped */
	uint64_t word_carry;   /* the byte before the block is part of a bare word */
	uint64_t open_carry;   /* the byte before the block opened a container */
	uint64_t utf8_carry;   /* continuation bytes due at the block's first bytes */
	uint64_t esc_next, utf8_next; /* the same two carries for the next block */
};

/* What a classifier finds in a block, outside strings where it matters. */
struct oru_json_priv_block {
	uint64_t instr;      /* inside a string: opening quotes included, closing quotes not */
	uint64_t real_quote; /* quotes not escaped */
	uint64_t open, close, sep, word; /* [ {, ] }, : =, bytes that may continue a bare word */
};

static ORU_JSON_PRIV_ALWAYS_INLINE void oru_json_priv_skip_begin(struct oru_json_priv_skip *s, const char *p,
								 uint32_t flags, uint32_t depth,
								 uint64_t *array_stack)
{
	s->p = p;
	s->flags = flags;
	s->depth = depth;
	s->code = 0;
	s->key = (flags & ORU_JSON_FLAG_KEY) ? 1 : 0;
	s->array = (flags & ORU_JSON_FLAG_ARRAY) ? 1 : 0;
	s->kinds0 = array_stack[0];
	s->array_stack = array_stack;
	s->in_string = s->esc_carry = s->word_carry = s->open_carry = s->utf8_carry = 0;
	s->esc_next = s->utf8_next = 0;
}

/* Bit i of the result is the xor of bits 0 to i of x. */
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

/* The bytes escaped by a backslash: odd positions in a run of backslashes, and the byte after a
 * run of odd length. esc_carry is 1 when the block's first byte is escaped; *esc_next tells the
 * same of the next block. */
static ORU_JSON_PRIV_ALWAYS_INLINE uint64_t oru_json_priv_escaped(uint64_t bslash, uint64_t esc_carry,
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
static ORU_JSON_PRIV_ALWAYS_INLINE uint64_t oru_json_priv_utf8_errors(uint64_t hi, uint64_t ge_c0, uint64_t ge_e0,
								      uint64_t ge_f0, uint64_t ge_f8,
								      uint64_t utf8_carry, uint64_t *utf8_next)
{
	const uint64_t l2 = ge_c0 & hi, l3 = ge_e0 & hi, l4 = ge_f0 & hi, cont = hi & ~ge_c0;
	const uint64_t expect = (l2 << 1) | (l3 << 2) | (l4 << 3) | utf8_carry;
	*utf8_next = (l2 >> 63) | (l3 >> 62) | (l4 >> 61);
	return (expect ^ cont) | (ge_f8 & hi);
}

/* Bare words outside strings: a "[" or "{" that no word byte precedes opens a container, every
 * other word byte is part of a word. */
struct oru_json_priv_words {
	uint64_t opener, in_word, word_start;
};

/* The item starts of a block (opening quotes and the first bytes of bare words); the words are
 * left in *w. */
static ORU_JSON_PRIV_ALWAYS_INLINE uint64_t oru_json_priv_block_items(const struct oru_json_priv_skip *s,
								      const struct oru_json_priv_block *b,
								      struct oru_json_priv_words *w)
{
	const uint64_t out = ~b->instr;
	const uint64_t word = b->word & out, bro = b->open & out;
	const uint64_t run_start = word & ~((word << 1) | s->word_carry | s->open_carry);
	const uint64_t seeds = (run_start & bro) | (s->open_carry & bro & 1);
	w->opener = bro & ~(bro + seeds);
	w->in_word = word & ~w->opener;
	w->word_start = w->in_word & ~((w->in_word << 1) | s->word_carry);
	return (b->real_quote & b->instr) | w->word_start;
}

/* The code of a bracket that does not fit its level (the checks tell only that one does not). */
static inline uint32_t oru_json_priv_bracket_error(uint64_t is_open, uint64_t is_arr, uint64_t array,
						   uint64_t key)
{
	if (is_open && !array && !key)
		return ORU_JSON_ERROR_EXPECTED_OBJECT_KEY;
	if (is_open)
		return ORU_JSON_ERROR_TOO_DEEP_NESTING;
	if ((is_arr ^ array) && is_arr)
		return ORU_JSON_ERROR_EXPECTED_OBJECT_CLOSE;
	if (is_arr ^ array)
		return ORU_JSON_ERROR_EXPECTED_ARRAY_CLOSE;
	return ORU_JSON_ERROR_EXPECTED_OBJECT_VALUE;
}

/* The separators and brackets of a block, in order, given the parity of its item starts (bit i:
 * an odd number of items started up to byte i). Returns _NEXT with the state moved to the next
 * block, _CLOSED with s->p after the bracket that closed the container opened from depth 0, or
 * _FAILED with s->p on the offending byte. */
static ORU_JSON_PRIV_ALWAYS_INLINE int oru_json_priv_block_events(struct oru_json_priv_skip *s,
								  const struct oru_json_priv_block *b,
								  const struct oru_json_priv_words *w,
								  uint64_t parity)
{
	const uint64_t out = ~b->instr;
	uint64_t brackets = w->opener | (b->close & out);
	uint64_t seps_left = b->sep & out;
	uint64_t key = s->key, array = s->array, kinds0 = s->kinds0;
	uint32_t depth = s->depth;
	/* pending = parity ^ flip: bit i is set when a key is pending after byte i of the run */
	uint64_t flip = 0 - key;

	/* Levels come in no foreseeable order, so every choice between an array and an object, or
	 * an opening and a closing bracket, is made with masks, not branches; the branches left are
	 * taken only on errors and at the end of the skipped container. */
	for (;;) {
		const uint64_t next = brackets & (0 - brackets);
		const uint64_t before_next = next - 1; /* all ones after the last bracket */
		const uint64_t pending = parity ^ flip;
		const uint64_t bad = seps_left & before_next & ((0 - array) | ~pending);
		if (bad) {
			s->p += __builtin_ctzll(bad);
			s->code = array ? ORU_JSON_ERROR_INVALID_ARRAY_SEPARATOR : ORU_JSON_ERROR_EXPECTED_OBJECT_KEY;
			s->depth = depth;
			s->kinds0 = kinds0;
			return ORU_JSON_PRIV_SKIP_FAILED;
		}
		if (next == 0) {
			key = (pending >> 63) & 1 & ~array;
			break;
		}
		const unsigned at = (unsigned)__builtin_ctzll(next);
		key = (pending >> at) & 1 & ~array;
		seps_left &= ~(next | before_next);
		brackets &= brackets - 1;
		flip = 0 - ((parity >> at) & 1);
		/* [ { ] }: bit 1 tells opening from closing, bit 5 an object from an array */
		const unsigned c = (uint8_t)s->p[at];
		const uint32_t is_open = (c >> 1) & 1;
		const uint64_t is_arr = ((c >> 5) & 1) ^ 1;
		const uint64_t omask = 0 - (uint64_t)is_open;
		const uint64_t open_bad = ((array | key) ^ 1) | (depth > 512);
		const uint64_t close_bad = (is_arr ^ array) | key;
		if ((open_bad & omask) | (close_bad & ~omask)) {
			s->p += at;
			s->code = oru_json_priv_bracket_error(is_open, is_arr, array, key);
			s->depth = depth;
			s->kinds0 = kinds0;
			return ORU_JSON_PRIV_SKIP_FAILED;
		}
		/* an opening bracket saves the kind of the level it leaves in bit depth - 1, a closing
		 * one takes the kind of the level it returns to from bit depth - 2; idx wraps to all
		 * ones for the close at depth 1. The first 64 levels are kept in a register. */
		const uint32_t idx = depth - 2 + is_open;
		uint64_t popped;
		if (idx < 64) {
			popped = (kinds0 >> idx) & 1;
			kinds0 ^= ((popped ^ array) & is_open) << idx;
		} else if (idx == UINT32_MAX) {
			s->flags = (s->flags & ~(uint32_t)(ORU_JSON_FLAG_ARRAY | ORU_JSON_FLAG_KEY)) |
				   ((s->flags & ORU_JSON_FLAG_PREV_ARRAY) >> 1);
			s->p += at + 1;
			s->depth = 0;
			s->kinds0 = kinds0;
			return ORU_JSON_PRIV_SKIP_CLOSED;
		} else {
			uint64_t *const kinds = &s->array_stack[idx >> 6];
			const uint32_t sh = idx & 63;
			popped = (*kinds >> sh) & 1;
			*kinds ^= ((popped ^ array) & is_open) << sh;
		}
		depth = depth + 2 * is_open - 1;
		array = (is_arr & omask) | (popped & ~omask);
		key = 0;
	}
	s->key = key;
	s->array = array;
	s->kinds0 = kinds0;
	s->depth = depth;
	s->in_string = (uint64_t)((int64_t)b->instr >> 63);
	s->esc_carry = s->esc_next;
	s->word_carry = w->in_word >> 63;
	s->open_carry = w->opener >> 63;
	s->utf8_carry = s->utf8_next;
	s->p += 64;
	return ORU_JSON_PRIV_SKIP_NEXT;
}

/* Hands the skipper's state back to the byte walk: for _BYTES and _TAIL the kind that holds at
 * s->p (and the UTF-8 bytes still due); for _CLOSED and _FAILED what the events left. */
static ORU_JSON_PRIV_ALWAYS_INLINE int oru_json_priv_skip_end(const struct oru_json_priv_skip *s, int result,
							      const char **pcur, uint32_t *pflags,
							      uint32_t *pdepth, uint32_t *pkind, int *putf8,
							      uint32_t *pcode)
{
	s->array_stack[0] = s->kinds0;
	*pcur = s->p;
	*pdepth = s->depth;
	switch (result) {
	case ORU_JSON_PRIV_SKIP_CLOSED:
		*pflags = s->flags;
		return result;
	case ORU_JSON_PRIV_SKIP_FAILED:
		*pcode = s->code;
		return result;
	default:
		break;
	}
	if (s->esc_carry)
		*pkind = ORU_JSON_KIND_ESC;
	else if (s->utf8_carry)
		*pkind = ORU_JSON_KIND_UTF8, *putf8 = __builtin_popcountll(s->utf8_carry);
	else if (s->in_string)
		*pkind = ORU_JSON_KIND_STRING;
	else if (s->word_carry)
		*pkind = ORU_JSON_KIND_BARE;
	else
		*pkind = ORU_JSON_KIND_STRUCT;
	*pflags = (s->flags & ~(uint32_t)(ORU_JSON_FLAG_KEY | ORU_JSON_FLAG_ARRAY)) |
		  (s->key ? (uint32_t)ORU_JSON_FLAG_KEY : 0u) | (s->array ? (uint32_t)ORU_JSON_FLAG_ARRAY : 0u);
	return result;
}

/* The container skipper of one instruction set, as the static function
 * oru_json_priv_skip_blocks_<isa>, compiled with the function attributes attr, from its block
 * classifier CLASSIFY(s, b) (false: the byte walk takes the block) and its prefix xor PXOR(x).
 * Returns how it ended, with the state handed back as oru_json_priv_skip_end() does. */
#define ORU_JSON_PRIV_DEFINE_SKIP(isa, attr, CLASSIFY, PXOR)                                              \
	ORU_JSON_PRIV_NOINLINE attr static int oru_json_priv_skip_blocks_##isa(                           \
		const char **pcur, const char *end, uint32_t *pflags, uint32_t *pdepth, uint64_t *array_stack, \
		uint32_t *pkind, int *putf8, uint32_t *pcode)                                             \
	{                                                                                                 \
		struct oru_json_priv_skip s;                                                              \
		int r;                                                                                    \
		oru_json_priv_skip_begin(&s, *pcur, *pflags, *pdepth, array_stack);                       \
		for (;;) {                                                                                \
			struct oru_json_priv_block b;                                                     \
			struct oru_json_priv_words w;                                                     \
			if (end - s.p < 64) {                                                             \
				r = ORU_JSON_PRIV_SKIP_TAIL;                                              \
				break;                                                                    \
			}                                                                                 \
			if (!CLASSIFY(&s, &b)) {                                                          \
				r = ORU_JSON_PRIV_SKIP_BYTES;                                             \
				break;                                                                    \
			}                                                                                 \
			const uint64_t items = oru_json_priv_block_items(&s, &b, &w);                    \
			r = oru_json_priv_block_events(&s, &b, &w, PXOR(items));                          \
			if (r != ORU_JSON_PRIV_SKIP_NEXT)                                                 \
				break;                                                                    \
		}                                                                                         \
		return oru_json_priv_skip_end(&s, r, pcur, pflags, pdepth, pkind, putf8, pcode);         \
	}

#endif /* ORU_UTILS_JSON_BLOCK_H */
