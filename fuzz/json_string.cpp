// oru_json_parse_stringn on arbitrary bytes with arbitrary lengths and buffer sizes, checked
// against a plain decoder written from the decoding rules, and on the real tokens of a walk;
// into a separate buffer and in place (into the token's own bytes, and into a buffer that starts
// before the token and runs into it), on every path of scans the build and processor have.
//
// Input: two bytes of maxlen (signed, little endian), then the token, which ends where the input
// ends (so a read past the token is a read past the input).
#include <oru/utils/json.h>

#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

int hex(unsigned c)
{
	if (c >= '0' && c <= '9')
		return static_cast<int>(c - '0');
	if (c >= 'a' && c <= 'f')
		return static_cast<int>(c - 'a' + 10);
	if (c >= 'A' && c <= 'F')
		return static_cast<int>(c - 'A' + 10);
	return -1;
}

// The u-escape's four digits at s[i..i+3], or -1.
long hex4(const std::string &s, size_t i)
{
	if (i + 4 > s.size())
		return -1;
	long v = 0;
	for (size_t k = 0; k < 4; k++) {
		int d = hex(static_cast<unsigned char>(s[i + k]));
		if (d < 0)
			return -1;
		v = v * 16 + d;
	}
	return v;
}

void put_utf8(std::string &out, unsigned long cp)
{
	if (cp < 0x80) {
		out += static_cast<char>(cp);
	} else if (cp < 0x800) {
		out += static_cast<char>(0xc0 | (cp >> 6));
		out += static_cast<char>(0x80 | (cp & 0x3f));
	} else if (cp < 0x10000) {
		out += static_cast<char>(0xe0 | (cp >> 12));
		out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
		out += static_cast<char>(0x80 | (cp & 0x3f));
	} else {
		out += static_cast<char>(0xf0 | (cp >> 18));
		out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
		out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
		out += static_cast<char>(0x80 | (cp & 0x3f));
	}
}

// The decoded text of a token (len >= 2, first byte a quote); a trailing lone backslash is dropped.
std::string ref_decode(const std::string &t)
{
	std::string out;
	size_t i = 1;
	while (i < t.size()) {
		const char c = t[i];
		if (c == '"')
			break;
		if (c != '\\') {
			out += c;
			i++;
			continue;
		}
		if (i + 1 >= t.size())
			break;
		const char e = t[i + 1];
		i += 2;
		switch (e) {
		case 'n': out += '\n'; break;
		case 'r': out += '\r'; break;
		case 'b': out += '\b'; break;
		case 't': out += '\t'; break;
		case 'f': out += '\f'; break;
		case 'u': {
			long cp = hex4(t, i);
			if (cp < 0) {
				out += 'u';
				break;
			}
			i += 4;
			if (cp >= 0xd800 && cp <= 0xdbff) {
				long lo = i + 6 <= t.size() && t[i] == '\\' && t[i + 1] == 'u' ? hex4(t, i + 2) : -1;
				if (lo >= 0xdc00 && lo <= 0xdfff) {
					i += 6;
					put_utf8(out, 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00));
				}
			} else if (cp < 0xdc00 || cp > 0xdfff) {
				put_utf8(out, static_cast<unsigned long>(cp));
			}
			break;
		}
		default:
			out += e;
			break;
		}
	}
	return out;
}

constexpr size_t canary = 32;

// Decodes the len bytes at val into a maxlen buffer followed by canary bytes, and checks the
// result against the reference.
void decode_and_check(const char *val, int len, int maxlen)
{
	const size_t room = maxlen > 0 ? static_cast<size_t>(maxlen) : 0;
	std::vector<char> out(room + canary, '\x5a');
	const int n = oru_json_parse_stringn(val, len, out.data(), maxlen);
	for (size_t i = room; i < out.size(); i++)
		FUZZ_CHECK(out[i] == '\x5a');
	if (len < 0 || len >= maxlen) {
		FUZZ_CHECK(n < 0);
		for (size_t i = 0; i < room; i++)
			FUZZ_CHECK(out[i] == '\x5a');
		return;
	}
	FUZZ_CHECK(n > 0 && n <= maxlen);
	FUZZ_CHECK(n - 1 <= len);
	FUZZ_CHECK(out[static_cast<size_t>(n - 1)] == '\0');
	const std::string token(val, static_cast<size_t>(len));
	const std::string got(out.data(), static_cast<size_t>(n - 1));
	if (oru_json_is_string(val, len)) {
		FUZZ_CHECK(n - 1 <= len - 1);
		FUZZ_CHECK(got == ref_decode(token));
	} else {
		FUZZ_CHECK(got == token);
	}
}

// Decodes the token in place, into a buffer of lead bytes, the token and one byte more (an
// exact-size heap block, so that ASan sees any access past it): the text must be the one a
// separate buffer gets.
void decode_in_place_and_check(const char *val, int len, size_t lead)
{
	if (len < 0)
		return;
	const size_t size = lead + static_cast<size_t>(len) + 1;
	char *buf = new char[size];
	std::memset(buf, '#', size);
	std::memcpy(buf + lead, val, static_cast<size_t>(len));
	const int n = oru_json_parse_stringn(buf + lead, len, buf, static_cast<int>(size));
	const std::string token(val, static_cast<size_t>(len));
	FUZZ_CHECK(n > 0 && static_cast<size_t>(n) <= size);
	FUZZ_CHECK(buf[n - 1] == '\0');
	const std::string got(buf, static_cast<size_t>(n - 1));
	FUZZ_CHECK(got == (oru_json_is_string(val, len) ? ref_decode(token) : token));
	delete[] buf;
}

void check_token(const char *token, int len, int maxlen)
{
	decode_and_check(token, len, maxlen);
	// with room to spare, and exactly the room needed
	decode_and_check(token, len, len + 1);
	decode_and_check(token, len, len + 7);
	decode_and_check(token, len, len);
	decode_and_check(token, len, -1 - (maxlen & 0x7f));
	for (size_t lead : {0, 1, 5, 33})
		decode_in_place_and_check(token, len, lead + static_cast<size_t>(maxlen & 0x40));

	// the real tokens of a walk over the same bytes, each decoded with just enough room
	struct oru_json stack[16];
	int top = 0;
	oru_json_init(&stack[0], token, static_cast<size_t>(len));
	for (int calls = 0; calls < 4 * len + 16; calls++) {
		const char *v;
		int n = oru_json_next(&stack[top], &v);
		if (n < 0)
			break;
		if (n == 0) {
			if (top == 0)
				break;
			top--;
			continue;
		}
		decode_and_check(v, n, n + 1);
		decode_in_place_and_check(v, n, 0);
		if (oru_json_is_container(v, n) && top + 1 < 16) {
			oru_json_enter(&stack[top], &stack[top + 1]);
			top++;
		}
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2 || size > 1 << 16)
		return 0;
	const int maxlen = static_cast<int16_t>(static_cast<uint16_t>(data[0] | data[1] << 8));
	const char *token = reinterpret_cast<const char *>(data + 2);
	const int len = static_cast<int>(size - 2);

	for (enum oru_json_path path : {ORU_JSON_PATH_PORTABLE, ORU_JSON_PATH_SSE2, ORU_JSON_PATH_AVX2})
		if (oru_json_set_path(path) == 0)
			check_token(token, len, maxlen);
	oru_json_set_path(ORU_JSON_PATH_AUTO);
	return 0;
}
