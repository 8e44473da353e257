/* Small shared records of the header library: callback pairs, the range test of the POD builder,
 * rectangles, fractions and the direction of a port or stream. */
#ifndef ORU_UTILS_DEFS_H
#define ORU_UTILS_DEFS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* A table of functions and the user data handed to each of them as first argument. */
struct oru_callbacks {
	const void *funcs;
	void *data;
};

struct oru_rectangle {
	uint32_t width;
	uint32_t height;
};

struct oru_fraction {
	uint32_t num;
	uint32_t denom;
};

enum oru_direction {
	ORU_DIRECTION_INPUT = 0,
	ORU_DIRECTION_OUTPUT = 1,
};

/* True when the s2 bytes at p2 lie wholly inside the s1 bytes at p1. The comparisons are made on
 * machine-word integers, so unrelated pointers are never compared as pointers. When remaining is
 * not null it receives the bytes of the first range left behind the second. */
static inline bool oru_ptrinside(const void *p1, size_t s1, const void *p2, size_t s2, size_t *remaining)
{
	uintptr_t a = (uintptr_t)p1, b = (uintptr_t)p2;
	if (b < a || s2 > s1 || b - a > s1 - s2)
		return false;
	if (remaining != NULL)
		*remaining = (s1 - s2) - (b - a);
	return true;
}

#endif /* ORU_UTILS_DEFS_H */
