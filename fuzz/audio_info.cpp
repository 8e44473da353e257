// oru_audio_info_raw_init_dict_keys with the audio set-up's defaults and key list over fuzzed
// properties. Input: one mode byte (bit 0: sort the items and flag the dict sorted; bit 1: no dict
// at all), then key, value, key, value... separated by NUL bytes. A key of one byte below 8 stands
// for one of the four audio keys, so that the fuzzer reaches them quickly.
#include <oru/param/audio/raw-json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"

namespace {

const char *const audio_keys[] = {"audio.format", "audio.rate", "audio.channels", "audio.position"};

const oru_dict_item default_items[] = {
	{"audio.format", "S16"},
	{"audio.rate", "48000"},
	{"audio.position", "[ FL FR ]"},
};
const oru_dict defaults = ORU_DICT_INIT_ARRAY(default_items);

bool in_table(const oru_type_info *t, uint32_t id)
{
	for (; t->name != nullptr; t++)
		if (t->type == id)
			return true;
	return false;
}

void check_invariants(const oru_audio_info_raw &info)
{
	FUZZ_CHECK(info.channels <= ORU_AUDIO_MAX_CHANNELS);
	FUZZ_CHECK((info.flags & ~ORU_AUDIO_FLAG_NO_POSITIONS) == 0);
	FUZZ_CHECK(info.format == 0 || in_table(oru_type_audio_format, info.format));
	for (uint32_t i = 0; i < ORU_AUDIO_MAX_CHANNELS; i++)
		FUZZ_CHECK(in_table(oru_type_audio_channel, info.position[i]));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	const uint8_t mode = data[0];
	const char *p = reinterpret_cast<const char *>(data + 1);
	const char *end = reinterpret_cast<const char *>(data + size);

	std::vector<std::string> parts;
	while (p < end && parts.size() < 32) {
		const char *q = p;
		while (q < end && *q != '\0')
			q++;
		parts.emplace_back(p, q);
		p = q < end ? q + 1 : q;
	}
	std::vector<oru_dict_item> items;
	for (size_t i = 0; i + 1 < parts.size(); i += 2) {
		const std::string &k = parts[i];
		const char *key = k.size() == 1 && static_cast<uint8_t>(k[0]) < 8 ? audio_keys[k[0] & 3] : k.c_str();
		items.push_back({key, parts[i + 1].c_str()});
	}
	oru_dict dict = {0, static_cast<uint32_t>(items.size()), items.data()};
	if (mode & 1) {
		if (!items.empty())
			std::qsort(items.data(), items.size(), sizeof(items[0]), oru_dict_item_compare);
		dict.flags = ORU_DICT_FLAG_SORTED;
	}
	const oru_dict *props = (mode & 2) ? nullptr : &dict;

	oru_audio_info_raw info;
	std::memset(&info, 0xA5, sizeof(info));
	int res = oru_audio_info_raw_init_dict_keys(&info, &defaults, props, "audio.format", "audio.rate",
						    "audio.channels", "audio.position", nullptr);
	FUZZ_CHECK(res == 0);
	check_invariants(info);

	// the defaults leave nothing unset
	FUZZ_CHECK(info.format != 0 && info.rate != 0 && info.channels != 0);
	// a successful list is the only writer of positions and clears the flag; it also sets the
	// count last, so nothing lies past it
	if (info.flags & ORU_AUDIO_FLAG_NO_POSITIONS) {
		for (uint32_t i = 0; i < ORU_AUDIO_MAX_CHANNELS; i++)
			FUZZ_CHECK(info.position[i] == 0);
	} else {
		for (uint32_t i = info.channels; i < ORU_AUDIO_MAX_CHANNELS; i++)
			FUZZ_CHECK(info.position[i] == 0);
	}

	// forced values that convert win over the defaults
	const char *rate = oru_dict_lookup(props, "audio.rate");
	uint32_t v;
	if (oru_atou32(rate, &v, 0) && v != 0)
		FUZZ_CHECK(info.rate == v);
	else
		FUZZ_CHECK(info.rate == 48000);
	const char *format = oru_dict_lookup(props, "audio.format");
	uint32_t id = oru_type_audio_format_from_short_name(format);
	FUZZ_CHECK(info.format == (id != 0 ? id : static_cast<uint32_t>(ORU_AUDIO_FORMAT_S16)));

	// single updates in any order keep the record within its bounds
	for (size_t i = 0; i < items.size(); i++) {
		int r = oru_audio_info_raw_update(&info, items[i].key, items[i].value, (i & 1) != 0);
		FUZZ_CHECK(r == 0 || r == 1);
		FUZZ_CHECK(info.channels <= ORU_AUDIO_MAX_CHANNELS);
		FUZZ_CHECK((info.flags & ~ORU_AUDIO_FLAG_NO_POSITIONS) == 0);
	}
	check_invariants(info);
	return 0;
}
