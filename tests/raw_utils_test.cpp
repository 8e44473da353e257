// The raw audio format object: the default object word for word, which properties each
// description yields and their sizes, every too-small buffer, and the direct path against the
// general one for every kind of description and builder state.
#include <oru/param/audio/raw-utils.h>

#include "host/pod_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <cstring>
#include <new>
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

// --- the direct path against the general one --------------------------------------------------
// Each case builds the object twice from the same starting point, once through
// oru_format_audio_raw_build and once through the general path, and compares everything a
// caller can see: the result, every byte of the backing store (canaries behind the capacity
// included), the builder's buffer, capacity and state, every outer frame, and the sizes the
// overflow callback was asked for.

constexpr uint8_t canary = 0xA5;
constexpr size_t store_bytes = 2048;

struct scene {
	enum class growth { grow, fail };

	explicit scene(const oru_audio_info_raw &src) : info(src) { oru_pod_builder_init(&b, store.data(), 1024); }
	scene(const scene &) = delete;
	scene &operator=(const scene &) = delete;

	void init(uint32_t size, size_t at = 0) { oru_pod_builder_init(&b, store.data() + at, size); }

	void use_callback(growth how)
	{
		callback = how;
		b.callbacks.funcs = &funcs;
		b.callbacks.data = this;
	}

	// The description is read from inside the store, at byte at.
	void place_info(size_t at) { arg = new (store.data() + at) oru_audio_info_raw(info); }

	// Moves the buffer to a new block of at least size bytes, as a reallocating owner would.
	static int overflow(void *user, uint32_t size)
	{
		auto *self = static_cast<scene *>(user);
		self->asked.push_back(size);
		if (self->callback == growth::fail)
			return -EIO;
		std::vector<uint8_t> bigger(std::max<size_t>(self->store.size(), size + 64u), canary);
		std::copy(self->store.begin(), self->store.end(), bigger.begin());
		self->store.swap(bigger);
		self->b.data = self->store.data();
		self->b.size = size;
		return 0;
	}

	static constexpr oru_pod_builder_callbacks funcs = {.version = ORU_VERSION_POD_BUILDER_CALLBACKS,
							    .overflow = overflow};

	std::vector<uint8_t> store = std::vector<uint8_t>(store_bytes, canary);
	oru_pod_builder b;
	oru_pod_frame frames[2];
	oru_audio_info_raw info;
	const oru_audio_info_raw *arg = &info;
	growth callback = growth::grow;
	std::vector<uint32_t> asked;
};

struct frame_view {
	uint32_t size, type, offset, flags;
	int parent;
	bool operator==(const frame_view &) const = default;
};

// What a caller can observe after a build. Pointers are kept as positions in the store, or as
// indexes of the scene's frames (-1 null, -2 any other frame).
struct outcome {
	int64_t result = -1;
	int64_t data = -1;
	uint32_t size = 0, offset = 0, flags = 0;
	int frame = -1;
	std::vector<frame_view> frames;
	std::vector<uint8_t> store;
	std::vector<uint32_t> asked;
};

int frame_index(const scene &s, const oru_pod_frame *f)
{
	if (f == nullptr)
		return -1;
	for (int i = 0; i < 2; i++)
		if (f == &s.frames[i])
			return i;
	return -2;
}

outcome observe(const scene &s, const oru_pod *pod)
{
	outcome o;
	const auto *base = s.store.data();
	if (pod != nullptr)
		o.result = reinterpret_cast<const uint8_t *>(pod) - base;
	if (s.b.data != nullptr)
		o.data = static_cast<const uint8_t *>(s.b.data) - base;
	o.size = s.b.size;
	o.offset = s.b.state.offset;
	o.flags = s.b.state.flags;
	o.frame = frame_index(s, s.b.state.frame);
	for (const oru_pod_frame &f : s.frames)
		o.frames.push_back({f.pod.size, f.pod.type, f.offset, f.flags, frame_index(s, f.parent)});
	o.store = s.store;
	o.asked = s.asked;
	return o;
}

struct situation {
	const char *name;
	// Puts the scene's builder in the situation; needed is the object's size from offset 0.
	void (*setup)(scene &s, uint32_t needed);
};

const situation situations[] = {
	{"fresh", [](scene &, uint32_t) {}},
	{"outer_object_with_a_prop",
	 [](scene &s, uint32_t) {
		 oru_pod_builder_push_object(&s.b, &s.frames[0], ORU_TYPE_OBJECT_Props, 1);
		 oru_pod_builder_prop(&s.b, 5, 0);
	 }},
	{"two_outer_objects",
	 [](scene &s, uint32_t) {
		 oru_pod_builder_push_object(&s.b, &s.frames[0], ORU_TYPE_OBJECT_Props, 1);
		 oru_pod_builder_prop(&s.b, 5, 0);
		 oru_pod_builder_push_object(&s.b, &s.frames[1], ORU_TYPE_OBJECT_Props, 2);
		 oru_pod_builder_prop(&s.b, 6, 0);
	 }},
	// an outer size close to the top: the count stops at UINT32_MAX however it is added up
	{"outer_frame_size_saturates",
	 [](scene &s, uint32_t) {
		 const oru_pod big = {.size = UINT32_MAX - 100, .type = ORU_TYPE_Struct};
		 oru_pod_builder_push(&s.b, &s.frames[0], &big, 0);
	 }},
	{"aligned_offset", [](scene &s, uint32_t) { oru_pod_builder_raw(&s.b, "0123456789abcdef0123456789abcdef01234567", 40); }},
	{"unaligned_offset", [](scene &s, uint32_t) { oru_pod_builder_raw(&s.b, "xyz", 3); }},
	{"buffer_not_8_aligned", [](scene &s, uint32_t) { s.init(1024, 4); }},
	{"exact_size", [](scene &s, uint32_t needed) { s.init(needed); }},
	{"one_byte_short", [](scene &s, uint32_t needed) { s.init(needed - 1); }},
	{"exact_size_inside_an_outer_object",
	 [](scene &s, uint32_t needed) {
		 s.init(24 + needed);
		 oru_pod_builder_push_object(&s.b, &s.frames[0], ORU_TYPE_OBJECT_Props, 1);
		 oru_pod_builder_prop(&s.b, 5, 0);
	 }},
	{"one_byte_short_inside_an_outer_object",
	 [](scene &s, uint32_t needed) {
		 s.init(24 + needed - 1);
		 oru_pod_builder_push_object(&s.b, &s.frames[0], ORU_TYPE_OBJECT_Props, 1);
		 oru_pod_builder_prop(&s.b, 5, 0);
	 }},
	{"null_buffer_claiming_room", [](scene &s, uint32_t) { oru_pod_builder_init(&s.b, nullptr, 1024); }},
	{"null_buffer", [](scene &s, uint32_t) { oru_pod_builder_init(&s.b, nullptr, 0); }},
	{"growing_callback_from_nothing",
	 [](scene &s, uint32_t) {
		 s.init(0);
		 s.use_callback(scene::growth::grow);
	 }},
	{"growing_callback_from_half",
	 [](scene &s, uint32_t needed) {
		 s.init(needed / 2);
		 s.use_callback(scene::growth::grow);
	 }},
	{"callback_not_needed",
	 [](scene &s, uint32_t) { s.use_callback(scene::growth::grow); }},
	{"failing_callback",
	 [](scene &s, uint32_t needed) {
		 s.init(needed - 8);
		 s.use_callback(scene::growth::fail);
	 }},
	{"after_an_earlier_failure",
	 [](scene &s, uint32_t) {
		 s.init(8);
		 oru_pod_builder_raw(&s.b, "0123456789abcdef", 16);
	 }},
	// inside a choice: the object's values would be written as bodies only
	{"open_choice_before_its_first_element",
	 [](scene &s, uint32_t) { oru_pod_builder_push_choice(&s.b, &s.frames[0], ORU_CHOICE_Enum, 0); }},
	{"open_choice_after_its_first_element",
	 [](scene &s, uint32_t) {
		 oru_pod_builder_push_choice(&s.b, &s.frames[0], ORU_CHOICE_Enum, 0);
		 oru_pod_builder_int(&s.b, 7);
	 }},
	// the description inside the buffer: overwritten while the general path still reads it...
	{"info_inside_the_object", [](scene &s, uint32_t) { s.place_info(32); }},
	{"info_overlapping_the_object_end", [](scene &s, uint32_t needed) { s.place_info(needed - 8); }},
	// ...or beside the object, untouched
	{"info_just_behind_the_object", [](scene &s, uint32_t needed) { s.place_info(needed); }},
	{"info_just_before_the_object",
	 [](scene &s, uint32_t) {
		 s.place_info(0);
		 oru_pod_builder_raw(&s.b, nullptr, sizeof(oru_audio_info_raw));
	 }},
};

using build_fn = oru_pod *(*)(oru_pod_builder *, uint32_t, const oru_audio_info_raw *);

outcome run(const situation &sit, const oru_audio_info_raw &info, uint32_t id, uint32_t needed, build_fn fn)
{
	scene s(info);
	sit.setup(s, needed);
	const oru_pod *pod = fn(&s.b, id, s.arg);
	return observe(s, pod);
}

std::vector<oru_audio_info_raw> differential_infos()
{
	std::vector<oru_audio_info_raw> out;
	for (uint32_t format : {0u, 259u})
		for (uint32_t rate : {0u, 48000u})
			for (uint32_t channels : {0u, 1u, 2u, 3u, 63u, 64u, 65u, 0xFFFFFFFFu})
				// bit 1 is no flag the object knows: only NO_POSITIONS may matter
				for (uint32_t flags : {0u, ORU_AUDIO_FLAG_NO_POSITIONS, 2u}) {
					oru_audio_info_raw info = make_info(format, rate, channels, flags);
					// distinct entries, so that a shifted or short copy shows
					for (uint32_t i = 0; i < ORU_AUDIO_MAX_CHANNELS; i++)
						info.position[i] = 0x01000100u + 0x10001u * i;
					out.push_back(info);
				}
	return out;
}

TEST(raw_utils_differential, same_bytes_and_state_as_the_general_path)
{
	const std::vector<oru_audio_info_raw> infos = differential_infos();
	size_t built_objects = 0;
	for (size_t n = 0; n < infos.size(); n++) {
		const oru_audio_info_raw &info = infos[n];
		const uint32_t id = n % 2 ? static_cast<uint32_t>(ORU_PARAM_EnumFormat) : 0x89ABCDEFu;
		// the object's size, counted by the general path on no buffer
		oru_pod_builder counter;
		oru_pod_builder_init(&counter, nullptr, 0);
		ASSERT_EQ(oru_format_audio_raw_build_generic(&counter, id, &info), nullptr);
		const uint32_t needed = counter.state.offset;

		for (const situation &sit : situations) {
			SCOPED_TRACE(std::string(sit.name) + ", format " + std::to_string(info.format) + ", rate " +
				     std::to_string(info.rate) + ", channels " + std::to_string(info.channels) +
				     ", flags " + std::to_string(info.flags));
			const outcome fast = run(sit, info, id, needed, oru_format_audio_raw_build);
			const outcome general = run(sit, info, id, needed, oru_format_audio_raw_build_generic);
			EXPECT_EQ(fast.result, general.result);
			EXPECT_EQ(fast.data, general.data);
			EXPECT_EQ(fast.size, general.size);
			EXPECT_EQ(fast.offset, general.offset);
			EXPECT_EQ(fast.flags, general.flags);
			EXPECT_EQ(fast.frame, general.frame);
			EXPECT_TRUE(fast.frames == general.frames);
			EXPECT_EQ(fast.asked, general.asked);
			ASSERT_EQ(fast.store.size(), general.store.size());
			const auto diff = std::mismatch(fast.store.begin(), fast.store.end(), general.store.begin());
			ASSERT_TRUE(diff.first == fast.store.end())
				<< "first differing byte " << (diff.first - fast.store.begin());
			if (fast.result >= 0)
				built_objects++;
		}
	}
	// the table must reach the successful builds, not only the fallbacks
	EXPECT_GT(built_objects, infos.size() * 10);
}

} // namespace
