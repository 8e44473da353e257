// Expected POD bytes for the POD tests, written as native-order 32-bit words.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace pod_bytes {

using bytes = std::vector<uint8_t>;

inline bytes words(std::initializer_list<uint32_t> ws)
{
	bytes out;
	for (uint32_t w : ws) {
		uint8_t b[4];
		std::memcpy(b, &w, 4);
		out.insert(out.end(), b, b + 4);
	}
	return out;
}

} // namespace pod_bytes
