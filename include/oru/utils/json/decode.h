/* The string decoder one byte at a time: the definition of what a string token decodes to, and
 * the decoder for a result that overlaps the token (decoding in place): it reads every byte of
 * an escape before it writes what the escape stands for, and never writes ahead of the byte it
 * reads, so a result that starts at or before the token gets the same bytes as a separate one. */
#ifndef ORU_UTILS_JSON_DECODE_H
#define ORU_UTILS_JSON_DECODE_H

#include <stdint.h>

#include <oru/utils/json/classes.h>

/* Reads num hex digits, most significant first. Returns 1 with the value in *res, or -1 at the
 * first byte that is not a hex digit (*res is then left alone). */
static inline int oru_json_parse_hex(const char *p, int num, uint32_t *res)
{
	uint32_t v = 0;
	for (int i = 0; i < num; i++) {
		const uint8_t c = (uint8_t)p[i];
		if (!(oru_json_class.v[c] & ORU_JSON_CLASS_HEX))
			return -1;
		v = (v << 4) | ((c & 0xfu) + 9u * (c >> 6));
	}
	*res = v;
	return 1;
}

/* Writes code point cp (below 0x110000) at o as UTF-8 and returns the number of bytes, 1 to 4:
 * a lead byte from its prefix and the top bits, then continuation bytes of 6 bits each, the last
 * one holding the lowest. */
static inline int oru_json_priv_put_utf8(char *o, uint32_t cp)
{
	const int n = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
	const uint32_t lead = n == 1 ? 0x00 : n == 2 ? 0xc0 : n == 3 ? 0xe0 : 0xf0;
	for (int i = n - 1; i > 0; i--) {
		o[i] = (char)(0x80 | (cp & 0x3f));
		cp >>= 6;
	}
	o[0] = (char)(lead | cp);
	return n;
}

/* Decodes the string token val/len (a quote first) into result, which has room for len bytes;
 * returns the decoded length plus one. A double quote ends the text; a backslash that is the
 * token's last byte is dropped. */
static inline int oru_json_priv_parse_string_bytes(const char *val, int len, char *result)
{
	const char *p = val + 1;
	const char *const e = val + len;
	char *o = result;
	while (p < e) {
		const uint8_t c = (uint8_t)*p;
		if (c == '"')
			break;
		if (c != '\\') {
			*o++ = (char)c;
			p++;
			continue;
		}
		if (e - p < 2)
			break;
		const uint8_t x = (uint8_t)p[1];
		uint32_t cp, lo;
		/* a u-escape needs "u" and four hex digits within the token; else a plain u */
		if (x != 'u' || e - p < 6 || oru_json_parse_hex(p + 2, 4, &cp) < 0) {
			*o++ = oru_json_priv_unesc.v[x];
			p += 2;
			continue;
		}
		p += 6;
		if (cp >= 0xdc00 && cp <= 0xdfff)
			continue; /* a low surrogate on its own is dropped */
		if (cp >= 0xd800 && cp <= 0xdbff) {
			/* a high surrogate counts only with a low one right after it */
			if (e - p < 6 || p[0] != '\\' || p[1] != 'u' || oru_json_parse_hex(p + 2, 4, &lo) < 0 ||
			    lo < 0xdc00 || lo > 0xdfff)
				continue;
			cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
			p += 6;
		}
		o += oru_json_priv_put_utf8(o, cp);
	}
	*o = '\0';
	return (int)(o - result) + 1;
}

#endif /* ORU_UTILS_JSON_DECODE_H */
