/* Text helpers: null-safe equality and strict conversion of a text to an unsigned 32-bit number. */
#ifndef ORU_UTILS_STRING_H
#define ORU_UTILS_STRING_H

#include <ctype.h>
#include <errno.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* Equal when both texts are null, or both are non-null with the same bytes. */
static inline bool oru_streq(const char *s1, const char *s2)
{
	if (s1 == NULL || s2 == NULL)
		return s1 == s2;
	return strcmp(s1, s2) == 0;
}

/* Converts the whole of str with strtoull rules (base 0: "0x"/"0X" hex, leading "0" octal, else
 * decimal; leading white space and one sign allowed). Fails on a null or empty text, on any
 * trailing byte (a blank too), on a value above 0xFFFFFFFF and on every negative number but zero:
 * strtoull would wrap "-1" or "-18446744073709551615" into positive values, so the sign is looked
 * at here. "-0" converts to 0. *val is written only on success. */
static inline bool oru_atou32(const char *str, uint32_t *val, int base)
{
	const char *p;
	char *end;
	unsigned long long v;
	bool negative;

	if (str == NULL || *str == '\0' || val == NULL)
		return false;

	/* the same white space that strtoull skips, then its one optional sign */
	for (p = str; isspace((unsigned char)*p); p++)
		;
	negative = *p == '-';

	errno = 0;
	v = strtoull(str, &end, base);
	if (errno != 0 || end == str || *end != '\0')
		return false;
	if (v > 0xFFFFFFFFull || (negative && v != 0))
		return false;
	*val = (uint32_t)v;
	return true;
}

#endif /* ORU_UTILS_STRING_H */
