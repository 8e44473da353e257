// Full walks of arbitrary bytes with the relaxed JSON tokenizer.
//
// Every input is walked twice in lockstep: by oru_json_next and by the plain byte-at-a-time state
// machine below, which is the tokenizer's definition written as directly as possible. Each call
// must give the same result, token, cur, state and depth on every level, including the errors and
// positions passed up the parent chain. The walk enters containers (by a choice derived from the
// input, so that skipped, entered, abandoned and in-place levels all occur), keeps its iterators
// on a bounded explicit stack, and checks the tokenizer's own invariants: tokens inside the text,
// depth at most 513, errors final with *value == cur, ends stable.
#include <oru/utils/json.h>

#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// --- the reference state machine ---

bool ref_ws(unsigned c) { return c == 0x00 || c == 0x09 || c == 0x0a || c == 0x0d || c == 0x20 || c == ','; }

bool ref_word_end(unsigned c)
{
	return ref_ws(c) || c == '"' || c == '#' || c == ':' || c == '=' || c == ']' || c == '}';
}

int ref_fail(struct oru_json *iter, const char *cur, uint32_t depth, uint32_t code)
{
	iter->cur = cur;
	iter->depth = depth;
	iter->state = code;
	struct oru_json *child = iter;
	for (struct oru_json *p = iter->parent; p != nullptr && !(p->state & __ERROR_SYSTEM); p = p->parent) {
		p->state = code;
		p->cur = child->cur;
		child = p;
	}
	return -1;
}

int ref_next(struct oru_json *iter, const char **value)
{
	const char *cur = iter->cur;
	const char *end = iter->end;
	uint32_t state = iter->state, depth = iter->depth;
	uint64_t array_stack[8] = {};
	int utf8_remain = 0;
	const uint32_t F = __FLAGS;
	auto kind = [&] { return state & ~F; };
	auto set_kind = [&](uint32_t k) { state = (state & F) | k; };

	*value = cur;
	if (state & __ERROR_SYSTEM)
		return -1;
	while (cur < end) {
		const unsigned c = static_cast<unsigned char>(*cur);
		bool again = true;
		while (again) {
			again = false;
			switch (kind()) {
			case __NONE:
				state &= F & ~static_cast<uint32_t>(__PREV_ARRAY_FLAG | __KEY_FLAG);
				set_kind(__STRUCT);
				depth = 0;
				again = true;
				break;
			case __STRUCT:
				if (ref_ws(c))
					break;
				if (c == ':' || c == '=') {
					if (state & __ARRAY_FLAG)
						return ref_fail(iter, cur, depth, __ERROR_INVALID_ARRAY_SEPARATOR);
					if (!(state & __KEY_FLAG))
						return ref_fail(iter, cur, depth, __ERROR_EXPECTED_OBJECT_KEY);
					state |= __SUB_FLAG;
				} else if (c == '#') {
					set_kind(__COMMENT);
				} else if (c == '[' || c == '{') {
					const bool was_array = state & __ARRAY_FLAG;
					if (!was_array) {
						if ((state & __SUB_FLAG) && !(state & __KEY_FLAG))
							return ref_fail(iter, cur, depth, __ERROR_EXPECTED_OBJECT_KEY);
						state &= ~static_cast<uint32_t>(__KEY_FLAG);
					}
					state = (state & F & ~static_cast<uint32_t>(__ARRAY_FLAG)) | __STRUCT | __SUB_FLAG;
					if (c == '[')
						state |= __ARRAY_FLAG;
					if (depth == 0) {
						state &= ~static_cast<uint32_t>(__PREV_ARRAY_FLAG);
						if (was_array)
							state |= __PREV_ARRAY_FLAG;
					} else {
						if (depth - 1 > 511)
							return ref_fail(iter, cur, depth, __ERROR_TOO_DEEP_NESTING);
						uint64_t bit = uint64_t(1) << ((depth - 1) % 64);
						if (was_array)
							array_stack[(depth - 1) / 64] |= bit;
						else
							array_stack[(depth - 1) / 64] &= ~bit;
					}
					*value = cur;
					depth++;
					if (depth == 1) {
						iter->cur = cur + 1;
						iter->state = state;
						iter->depth = depth;
						return 1;
					}
				} else if (c == ']' || c == '}') {
					if (c == ']' && !(state & __ARRAY_FLAG))
						return ref_fail(iter, cur, depth, __ERROR_EXPECTED_OBJECT_CLOSE);
					if (c == '}' && (state & __ARRAY_FLAG))
						return ref_fail(iter, cur, depth, __ERROR_EXPECTED_ARRAY_CLOSE);
					if (state & __KEY_FLAG)
						return ref_fail(iter, cur, depth, __ERROR_EXPECTED_OBJECT_VALUE);
					state = (state & F) | __STRUCT | __SUB_FLAG;
					if (depth == 0) {
						if (iter->parent == nullptr)
							return ref_fail(iter, cur, depth, __ERROR_MISMATCHED_BRACKET);
						iter->parent->cur = cur;
						iter->cur = cur;
						iter->state = state;
						iter->depth = depth;
						return 0;
					}
					depth--;
					bool is_array = depth == 0 ? (state & __PREV_ARRAY_FLAG) != 0
								   : ((array_stack[(depth - 1) / 64] >> ((depth - 1) % 64)) & 1) != 0;
					state &= ~static_cast<uint32_t>(__ARRAY_FLAG | __KEY_FLAG);
					if (is_array)
						state |= __ARRAY_FLAG;
				} else if (c == '\\') {
					return ref_fail(iter, cur, depth, __ERROR_ESCAPE_NOT_ALLOWED);
				} else if (c == '"' || (c >= 0x21 && c <= 0x7e)) {
					if (state & __KEY_FLAG)
						state |= __SUB_FLAG;
					if (!(state & __ARRAY_FLAG))
						state ^= __KEY_FLAG;
					*value = cur;
					set_kind(c == '"' ? __STRING : __BARE);
				} else {
					return ref_fail(iter, cur, depth, __ERROR_CHARACTERS_NOT_ALLOWED);
				}
				break;
			case __BARE:
				if (ref_word_end(c)) {
					set_kind(__STRUCT);
					if (depth == 0) {
						iter->cur = cur;
						iter->state = state;
						iter->depth = depth;
						return static_cast<int>(cur - *value);
					}
					again = true;
				} else if (c == '\\') {
					return ref_fail(iter, cur, depth, __ERROR_ESCAPE_NOT_ALLOWED);
				} else if (c < 0x21 || c > 0x7e) {
					return ref_fail(iter, cur, depth, __ERROR_CHARACTERS_NOT_ALLOWED);
				}
				break;
			case __STRING:
				if (c == '"') {
					set_kind(__STRUCT);
					if (depth == 0) {
						iter->cur = cur + 1;
						iter->state = state;
						iter->depth = depth;
						return static_cast<int>(cur + 1 - *value);
					}
				} else if (c == '\\') {
					set_kind(__ESC);
				} else if (c >= 0xc0 && c <= 0xdf) {
					set_kind(__UTF8);
					utf8_remain = 1;
				} else if (c >= 0xe0 && c <= 0xef) {
					set_kind(__UTF8);
					utf8_remain = 2;
				} else if (c >= 0xf0 && c <= 0xf7) {
					set_kind(__UTF8);
					utf8_remain = 3;
				} else if (c < 0x20 || c > 0x7f) {
					return ref_fail(iter, cur, depth, __ERROR_CHARACTERS_NOT_ALLOWED);
				}
				break;
			case __UTF8:
				if (c < 0x80 || c > 0xbf)
					return ref_fail(iter, cur, depth, __ERROR_CHARACTERS_NOT_ALLOWED);
				if (--utf8_remain == 0)
					set_kind(__STRING);
				break;
			case __ESC:
				if (c == '"' || c == '/' || c == '\\' || c == 'b' || c == 'f' || c == 'n' || c == 'r' ||
				    c == 't' || c == 'u')
					set_kind(__STRING);
				else
					return ref_fail(iter, cur, depth, __ERROR_INVALID_ESCAPE);
				break;
			case __COMMENT:
				if (c == '\n' || c == '\r')
					set_kind(__STRUCT);
				break;
			default:
				return ref_fail(iter, cur, depth, __ERROR_INVALID_STATE);
			}
		}
		cur++;
	}
	if (depth != 0 || iter->parent != nullptr)
		return ref_fail(iter, cur, depth, __ERROR_MISMATCHED_BRACKET);
	if (kind() == __COMMENT) {
		iter->cur = cur;
		iter->depth = depth;
		iter->state = state;
		return 0;
	}
	if (kind() == __STRING || kind() == __UTF8 || kind() == __ESC)
		return ref_fail(iter, cur, depth, __ERROR_UNFINISHED_STRING);
	if ((state & __KEY_FLAG) && (state & __SUB_FLAG))
		return ref_fail(iter, cur, depth, __ERROR_EXPECTED_OBJECT_VALUE);
	iter->cur = cur;
	iter->depth = depth;
	if (kind() == __STRUCT) {
		iter->state = state;
		return 0;
	}
	set_kind(__STRUCT);
	iter->state = state;
	return static_cast<int>(cur - *value);
}

// --- the lockstep walk ---

constexpr int max_levels = 64;

struct walker {
	struct oru_json it[max_levels];
	int top = 0;
};

// Same position relative to the text, same state and depth, and parents at the same levels.
void check_same(const walker &a, const walker &b, const char *text)
{
	FUZZ_CHECK(a.top == b.top);
	for (int i = 0; i <= a.top; i++) {
		const struct oru_json &x = a.it[i], &y = b.it[i];
		FUZZ_CHECK(x.cur == y.cur);
		FUZZ_CHECK(x.end == y.end);
		FUZZ_CHECK(x.state == y.state);
		FUZZ_CHECK(x.depth == y.depth);
		FUZZ_CHECK((x.parent == nullptr) == (y.parent == nullptr));
		if (x.parent != nullptr)
			FUZZ_CHECK(x.parent - a.it == y.parent - b.it);
		FUZZ_CHECK(x.cur >= text && x.cur <= x.end);
		FUZZ_CHECK(x.depth <= 513);
	}
}

// A cheap mix of the token's position and a seed byte: enter, skip, or give up a level.
unsigned choose(const char *text, const char *tok, uint8_t seed)
{
	uint32_t h = static_cast<uint32_t>(tok - text) * 2654435761u ^ seed * 40503u;
	return (h >> 13) & 7;
}

void walk(const char *text, size_t size, uint8_t seed, bool in_place)
{
	walker opt, ref;
	char buf[64];
	int calls_after_end = 0;
	oru_json_init(&opt.it[0], text, size);
	oru_json_init(&ref.it[0], text, size);
	if (in_place) {
		// as oru_json_begin_array_relax sets a record up, relaxed fallback included
		int r1 = oru_json_begin_array_relax(&opt.it[0], text, size);
		const char *v;
		oru_json_init(&ref.it[0], text, size);
		int r2 = ref_next(&ref.it[0], &v);
		if (r2 > 0 && oru_json_is_container(v, r2)) {
			if (*v == '[') {
				oru_json_enter(&ref.it[0], &ref.it[0]);
				FUZZ_CHECK(r1 > 0);
			} else {
				FUZZ_CHECK(r1 < 0 && r1 != -1);
			}
		} else if (r2 > 0) {
			oru_json_init(&ref.it[0], text, size);
			FUZZ_CHECK(r1 > 0);
		} else {
			FUZZ_CHECK(r1 == r2);
		}
		check_same(opt, ref, text);
	}

	for (size_t step = 0; step < 2 * size + 64; step++) {
		struct oru_json *o = &opt.it[opt.top], *r = &ref.it[ref.top];
		const bool was_error = (o->state & __ERROR_SYSTEM) != 0;
		const char *before = o->cur;
		const uint32_t before_state = o->state;
		const char *vo = nullptr, *vr = nullptr;
		int lo = oru_json_next(o, &vo);
		int lr = ref_next(r, &vr);
		FUZZ_CHECK(lo == lr);
		check_same(opt, ref, text);
		if (was_error) {
			// an error state is final
			FUZZ_CHECK(lo == -1 && vo == before && o->cur == before && o->state == before_state);
		}
		if (lo > 0) {
			FUZZ_CHECK(vo == vr);
			FUZZ_CHECK(vo >= text && vo + lo <= text + size);
			FUZZ_CHECK(o->depth <= 1);
			const unsigned c = static_cast<unsigned char>(*vo);
			if (c == '[' || c == '{') {
				FUZZ_CHECK(lo == 1 && o->depth == 1);
				const unsigned pick = choose(text, vo, seed);
				if (pick < 5 && opt.top + 1 < max_levels) {
					oru_json_enter(o, &opt.it[opt.top + 1]);
					oru_json_enter(r, &ref.it[ref.top + 1]);
					opt.top++;
					ref.top++;
				}
			} else if (c == '"') {
				FUZZ_CHECK(lo >= 2 && vo[lo - 1] == '"');
				if (lo < static_cast<int>(sizeof(buf)))
					FUZZ_CHECK(oru_json_parse_stringn(vo, lo, buf, sizeof(buf)) > 0);
			} else {
				FUZZ_CHECK(o->depth == 0);
			}
			// sometimes give the level up before its end
			if (opt.top > 0 && choose(text, vo + 1, seed) == 7) {
				opt.top--;
				ref.top--;
			}
			continue;
		}
		if (lo < 0) {
			FUZZ_CHECK(o->state >= 257 && o->state <= 268);
			// the error reached every level below the first one that already held one
			for (int i = opt.top; i > 0; i--) {
				FUZZ_CHECK(opt.it[i - 1].state & __ERROR_SYSTEM);
			}
			if (was_error || ++calls_after_end > 2)
				return;
			continue;
		}
		// 0: the end of this level is stable
		FUZZ_CHECK(o->state < 256);
		const char *cur0 = o->cur;
		FUZZ_CHECK(oru_json_next(o, &vo) == 0 && o->cur == cur0);
		FUZZ_CHECK(ref_next(r, &vr) == 0);
		if (opt.top == 0) {
			if (++calls_after_end > 2)
				return;
			continue;
		}
		FUZZ_CHECK(o->parent->cur == o->cur);
		opt.top--;
		ref.top--;
	}
	FUZZ_CHECK(!"the walk did not end");
}

// Every path of scans that this build and processor have walks the text, each against the
// byte-at-a-time reference above, both plainly and through the relaxed-array begin.
void walk_every_path(const char *text, size_t size, uint8_t seed)
{
	for (enum oru_json_path path : {ORU_JSON_PATH_PORTABLE, ORU_JSON_PATH_SSE2, ORU_JSON_PATH_AVX2}) {
		if (oru_json_set_path(path) != 0)
			continue;
		walk(text, size, seed, false);
		walk(text, size, seed, true);
	}
	oru_json_set_path(ORU_JSON_PATH_AUTO);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 1 << 16)
		return 0;
	const uint8_t seed = size > 0 ? data[size - 1] : 0;
	// the text is the whole input, at its own end: any read past it is a read past the input
	const char *text = reinterpret_cast<const char *>(data);
	walk_every_path(text, size, seed);

	// The same bytes mapped onto the dialect's structural bytes, so that dense nesting, strings,
	// escapes and UTF-8 sequences come up far more often than in random bytes.
	static const char alphabet[32] = {
		'[', ']', '{', '}', '"', '"', '"', ':', '=', ',', ' ', ' ', '\n', '\\', '#', 'a',
		'b', 'u', '0', 'e', '\t', '\r', '\0', '\x01', '\xC3', '\xA9', '\xE2', '\x82', '\xF0', '\x9F',
		'\x7F', 'n',
	};
	std::vector<char> mapped(size);
	for (size_t i = 0; i < size; i++)
		mapped[i] = alphabet[data[i] & 31];
	// an exact-size heap block, so that ASan sees a read past its end
	char *copy = new char[size ? size : 1];
	if (size > 0)
		std::memcpy(copy, mapped.data(), size);
	walk_every_path(copy, size, seed);
	delete[] copy;
	return 0;
}
