/* Result codes: 0 or a positive count for success, a negated errno value for failure. A result
 * whose two top bits are 01 is an asynchronous sequence number, not an error. */
#ifndef ORU_UTILS_RESULT_H
#define ORU_UTILS_RESULT_H

#include <errno.h>
#include <stdbool.h>
#include <stdint.h>
#include <string.h>

#define ORU_RESULT_ASYNC_BIT (1 << 30)

static inline bool oru_result_is_async(int res)
{
	return ((uint32_t)res & 0xC0000000u) == 0x40000000u;
}

static inline int oru_result_async_seq(int res)
{
	return (int)((uint32_t)res & 0x3FFFFFFFu);
}

static inline int oru_result_return_async(int seq)
{
	return (int)(0x40000000u | ((uint32_t)seq & 0x3FFFFFFFu));
}

/* The text of a result: that of EINPROGRESS for a sequence number, else of the negated value.
 * The negation is done in unsigned arithmetic so that INT_MIN does not overflow. */
static inline const char *oru_strerror(int res)
{
	if (oru_result_is_async(res))
		return strerror(EINPROGRESS);
	return strerror((int)(0u - (uint32_t)res));
}

#endif /* ORU_UTILS_RESULT_H */
