// The raw audio format object: the default object word for word, which properties each
// description yields and their sizes, and every too-small buffer.
#include <oru/param/audio/raw-utils.h>

#include "host/pod_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <cstring>
#include <string>
#include <vector>

namespace {

oru_audio_info_raw make_info(uint32_t format, uint32_t rate, uint32_t channels, uint32_t flags = 0)
{
	oru_audio_info_raw info;
	std::memset(&info, 0, sizeof(info));
	info.format = format;
	info.rate = rate;
	info.channels = channels;
	info.flags = flags;
	for (uint32_t i = 0; i < ORU_AUDIO_MAX_CHANNELS; i++)
		info.position[i] = ORU_AUDIO_CHANNEL_FL + i;
	return info;
}

oru_audio_info_raw default_info()
{
	return make_info(ORU_AUDIO_FORMAT_S16_LE, 48000, 2);
}

struct built {
	std::vector<uint32_t> words;	// the object's bytes as words
	bool ok = false;
	uint32_t needed = 0;
};

built build(const oru_audio_info_raw &info, uint32_t id = ORU_PARAM_EnumFormat)
{
	alignas(8) uint8_t buf[1024];
	oru_pod_builder b;
	oru_pod_builder_init(&b, buf, sizeof(buf));
	oru_pod *pod = oru_format_audio_raw_build(&b, id, &info);
	built r;
	r.needed = b.state.offset;
	r.ok = pod != nullptr;
	if (pod != nullptr) {
		EXPECT_EQ(static_cast<void *>(pod), buf);
		EXPECT_EQ(b.state.offset % 8, 0u);
		r.words.resize(b.state.offset / 4);
		std::memcpy(r.words.data(), buf, b.state.offset);
		std::string error;
		EXPECT_EQ(qv::validate(buf, b.state.offset, &error), b.state.offset) << error;
	}
	return r;
}

TEST(raw_utils, default_format_object_word_for_word)
{
	const std::vector<uint32_t> expected = {
		160, ORU_TYPE_Object,
		ORU_TYPE_OBJECT_Format, ORU_PARAM_EnumFormat,
		ORU_FORMAT_mediaType, 0, 4, ORU_TYPE_Id, ORU_MEDIA_TYPE_audio, 0,
		ORU_FORMAT_mediaSubtype, 0, 4, ORU_TYPE_Id, ORU_MEDIA_SUBTYPE_raw, 0,
		ORU_FORMAT_AUDIO_format, 0, 4, ORU_TYPE_Id, 259, 0,
		ORU_FORMAT_AUDIO_rate, 0, 4, ORU_TYPE_Int, 48000, 0,
		ORU_FORMAT_AUDIO_channels, 0, 4, ORU_TYPE_Int, 2, 0,
		ORU_FORMAT_AUDIO_position, 0, 16, ORU_TYPE_Array, 4, ORU_TYPE_Id, ORU_AUDIO_CHANNEL_FL, ORU_AUDIO_CHANNEL_FR,
	};
	ASSERT_EQ(expected.size(), 42u);
	const built r = build(default_info());
	ASSERT_TRUE(r.ok);
	EXPECT_EQ(r.words, expected);
}

TEST(raw_utils, default_object_as_text_and_through_the_lookups)
{
	alignas(8) uint8_t buf[1024];
	oru_pod_builder b;
	oru_pod_builder_init(&b, buf, sizeof(buf));
	const oru_audio_info_raw info = default_info();
	oru_pod *pod = oru_format_audio_raw_build(&b, ORU_PARAM_EnumFormat, &info);
	ASSERT_NE(pod, nullptr);
	EXPECT_EQ(qv::to_text(pod, b.state.offset),
		  "Object(Format 0x40003, id 3) { 1: Id 1, 2: Id 1, 65537: Id 259, 65539: Int 48000, 65540: Int 2, "
		  "65541: Array<Id>[3, 4] }");
	uint32_t type = 0, id = 0;
	ASSERT_TRUE(qv::object_header(pod, &type, &id));
	EXPECT_EQ(type, static_cast<uint32_t>(ORU_TYPE_OBJECT_Format));
	EXPECT_EQ(id, 3u);
	EXPECT_EQ(qv::get_id(qv::find_prop(pod, ORU_FORMAT_AUDIO_format)), 259u);
	EXPECT_EQ(qv::get_int(qv::find_prop(pod, ORU_FORMAT_AUDIO_rate)), 48000);
	EXPECT_EQ(qv::get_id_array(qv::find_prop(pod, ORU_FORMAT_AUDIO_position)), (std::vector<uint32_t>{3, 4}));
	EXPECT_EQ(qv::find_prop(pod, ORU_FORMAT_AUDIO_flags), nullptr);
}

// Which properties a description yields, the object's size, and the array's own size field.
struct shape_case {
	const char *name;
	oru_audio_info_raw info;
	std::vector<uint32_t> keys;
	uint32_t object_bytes;
	uint32_t array_size;	// 0: no position property
};

const uint32_t all_keys[] = {ORU_FORMAT_mediaType, ORU_FORMAT_mediaSubtype, ORU_FORMAT_AUDIO_format,
			     ORU_FORMAT_AUDIO_rate, ORU_FORMAT_AUDIO_channels, ORU_FORMAT_AUDIO_position};

class raw_utils_shape : public ::testing::TestWithParam<shape_case> {};

TEST_P(raw_utils_shape, keys_and_sizes)
{
	const shape_case &c = GetParam();
	alignas(8) uint8_t buf[1024];
	oru_pod_builder b;
	oru_pod_builder_init(&b, buf, sizeof(buf));
	oru_pod *pod = oru_format_audio_raw_build(&b, 7, &c.info);
	ASSERT_NE(pod, nullptr);
	EXPECT_EQ(b.state.offset, c.object_bytes);
	EXPECT_EQ(pod->size + 8, c.object_bytes);
	std::string error;
	ASSERT_EQ(qv::validate(pod, b.state.offset, &error), c.object_bytes) << error;

	// the properties in order, walked by hand
	std::vector<uint32_t> keys;
	for (uint32_t at = 16; at < c.object_bytes;) {
		uint32_t key, size;
		std::memcpy(&key, buf + at, 4);
		std::memcpy(&size, buf + at + 8, 4);
		keys.push_back(key);
		at += 8 + (8 + size + 7) / 8 * 8;
	}
	EXPECT_EQ(keys, c.keys);

	const oru_pod *pos = qv::find_prop(pod, ORU_FORMAT_AUDIO_position);
	if (c.array_size == 0) {
		EXPECT_EQ(pos, nullptr);
	} else {
		ASSERT_NE(pos, nullptr);
		EXPECT_EQ(pos->size, c.array_size);
		const auto ids = qv::get_id_array(pos);
		ASSERT_TRUE(ids.has_value());
		ASSERT_EQ(ids->size(), c.info.channels);
		for (uint32_t i = 0; i < c.info.channels; i++)
			EXPECT_EQ((*ids)[i], c.info.position[i]);
	}
	if (c.info.channels != 0) {
		EXPECT_EQ(qv::get_int(qv::find_prop(pod, ORU_FORMAT_AUDIO_channels)), static_cast<int32_t>(c.info.channels));
	}
}

std::vector<uint32_t> keys_without(std::initializer_list<uint32_t> drop)
{
	std::vector<uint32_t> out;
	for (uint32_t k : all_keys)
		if (std::find(drop.begin(), drop.end(), k) == drop.end())
			out.push_back(k);
	return out;
}

const shape_case shape_cases[] = {
	{"default", default_info(), keys_without({}), 168, 16},
	{"one_channel_pads_the_array", make_info(ORU_AUDIO_FORMAT_F32_LE, 44100, 1), keys_without({}), 168, 12},
	{"three_channels", make_info(ORU_AUDIO_FORMAT_S16_LE, 48000, 3), keys_without({}), 176, 20},
	{"sixty_four_channels", make_info(ORU_AUDIO_FORMAT_S32_LE, 96000, 64), keys_without({}), 416, 264},
	{"no_positions_six_channels", make_info(ORU_AUDIO_FORMAT_S16_LE, 48000, 6, ORU_AUDIO_FLAG_NO_POSITIONS),
	 keys_without({ORU_FORMAT_AUDIO_position}), 136, 0},
	{"no_channels_whatever_the_flags", make_info(ORU_AUDIO_FORMAT_S16_LE, 48000, 0),
	 keys_without({ORU_FORMAT_AUDIO_channels, ORU_FORMAT_AUDIO_position}), 112, 0},
	{"no_format", make_info(0, 48000, 2), keys_without({ORU_FORMAT_AUDIO_format}), 144, 16},
	{"no_rate", make_info(ORU_AUDIO_FORMAT_S16_LE, 0, 2), keys_without({ORU_FORMAT_AUDIO_rate}), 144, 16},
	{"nothing_set", make_info(0, 0, 0, ORU_AUDIO_FLAG_NO_POSITIONS),
	 {ORU_FORMAT_mediaType, ORU_FORMAT_mediaSubtype}, 64, 0},
	// more channels than positions exist: the positions are left out instead of read past the table
	{"channels_beyond_the_position_table", make_info(ORU_AUDIO_FORMAT_S16_LE, 48000, 65),
	 keys_without({ORU_FORMAT_AUDIO_position}), 136, 0},
	{"channels_huge", make_info(ORU_AUDIO_FORMAT_S16_LE, 48000, 0xFFFFFFFF),
	 keys_without({ORU_FORMAT_AUDIO_position}), 136, 0},
};

INSTANTIATE_TEST_SUITE_P(raw_utils, raw_utils_shape, ::testing::ValuesIn(shape_cases),
			 [](const auto &p) { return std::string(p.param.name); });

// Every buffer shorter than the object fails cleanly: null, the size needed counted, nothing
// written at or past the end. The exact size succeeds.
TEST(raw_utils, every_short_buffer_fails_cleanly)
{
	for (uint32_t channels : {2u, 64u}) {
		SCOPED_TRACE("channels " + std::to_string(channels));
		const oru_audio_info_raw info = make_info(ORU_AUDIO_FORMAT_S16_LE, 48000, channels);
		const built full = build(info);
		ASSERT_TRUE(full.ok);
		const uint32_t needed = full.needed;
		for (uint32_t n = 0; n <= needed; n++) {
			SCOPED_TRACE("buffer " + std::to_string(n));
			std::vector<uint8_t> buf(n + 16, 0xA5);
			oru_pod_builder b;
			oru_pod_builder_init(&b, buf.data(), n);
			oru_pod *pod = oru_format_audio_raw_build(&b, ORU_PARAM_EnumFormat, &info);
			ASSERT_EQ(b.state.offset, needed);
			for (size_t i = n; i < buf.size(); i++)
				ASSERT_EQ(buf[i], 0xA5) << "byte " << i << " past the end";
			if (n < needed) {
				ASSERT_EQ(pod, nullptr);
			} else {
				ASSERT_EQ(static_cast<void *>(pod), buf.data());
				ASSERT_EQ(std::memcmp(buf.data(), full.words.data(), needed), 0);
			}
		}
	}
}

TEST(raw_utils, builds_as_a_value_inside_an_outer_object)
{
	alignas(8) uint8_t buf[1024];
	oru_pod_builder b;
	oru_pod_builder_init(&b, buf, sizeof(buf));
	oru_pod_frame outer;
	oru_pod_builder_push_object(&b, &outer, ORU_TYPE_OBJECT_Props, 1);
	oru_pod_builder_prop(&b, 5, 0);
	const oru_audio_info_raw info = make_info(ORU_AUDIO_FORMAT_F32_LE, 44100, 1);
	ASSERT_NE(oru_format_audio_raw_build(&b, 9, &info), nullptr);
	ASSERT_NE(oru_pod_builder_pop(&b, &outer), nullptr);
	EXPECT_EQ(b.state.offset, 16u + 8 + 168);
	const oru_pod *inner = qv::find_prop(reinterpret_cast<oru_pod *>(buf), 5);
	uint32_t id = 0;
	ASSERT_TRUE(qv::object_header(inner, nullptr, &id));
	EXPECT_EQ(id, 9u);
	std::string error;
	EXPECT_EQ(qv::validate(buf, b.state.offset, &error), b.state.offset) << error;
}

} // namespace
