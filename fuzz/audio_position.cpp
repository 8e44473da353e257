// oru_audio_parse_position over any bytes: the count stays within 0..64, the count is written only
// for a list (an empty array included), nothing past the count is touched, and every stored id is
// the lookup of the matching element of an independent walk of the same text.
#include <oru/param/audio/raw-json.h>

#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"

namespace {

constexpr uint32_t sentinel = 0xDEADBEEFu;
constexpr size_t guard = 8;	// entries past the 64 the parser may use

bool is_channel_id(uint32_t id)
{
	for (const oru_type_info *t = oru_type_audio_channel; t->name != nullptr; t++)
		if (t->type == id)
			return true;
	return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const char *text = reinterpret_cast<const char *>(data);
	uint32_t position[ORU_AUDIO_MAX_CHANNELS + guard];
	for (auto &p : position)
		p = sentinel;
	uint32_t n = sentinel;

	int res = oru_audio_parse_position(text, size, position, &n);
	FUZZ_CHECK(res >= 0 && res <= static_cast<int>(ORU_AUDIO_MAX_CHANNELS));

	oru_json iter;
	int begun = oru_json_begin_array_relax(&iter, text, size);
	if (res > 0) {
		FUZZ_CHECK(n == static_cast<uint32_t>(res));
		FUZZ_CHECK(begun > 0);
	} else {
		// 0 is written only when a list was begun (an empty array or a too-long first element)
		FUZZ_CHECK(n == sentinel || n == 0);
		FUZZ_CHECK(n == sentinel || begun > 0);
		FUZZ_CHECK(n == 0 || begun <= 0);
	}

	// the i-th stored id is the lookup of the i-th element of a second walk
	if (begun > 0) {
		char v[256];
		int i = 0;
		while (i < res && oru_json_get_string(&iter, v, static_cast<int>(sizeof(v))) > 0) {
			FUZZ_CHECK(position[i] == oru_type_audio_channel_from_short_name(v));
			i++;
		}
		FUZZ_CHECK(i == res);
	}
	for (int i = 0; i < res; i++)
		FUZZ_CHECK(is_channel_id(position[i]));
	for (size_t i = static_cast<size_t>(res); i < ORU_AUDIO_MAX_CHANNELS + guard; i++)
		FUZZ_CHECK(position[i] == sentinel);
	return 0;
}
