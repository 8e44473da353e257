// The sample layout table (oru/param/audio/sample.h), checked for every format id against what
// the format's name says: the significant width and container ("S24_32": 24 bits in 4 bytes;
// "S20": 20 bits packed in 3), the byte order, float or integer, signed or mid-scale unsigned,
// planar or not.
#include <oru/param/audio/sample.h>
#include <oru/utils/type.h>
#include <oru/param/audio/raw-types.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

struct expected_layout {
	uint32_t bytes = 0;
	uint32_t flags = 0;
	uint8_t silence[8] = {};
};

// The layout a short format name describes ("U24_32BE", "F32P", "S16" for the native order).
expected_layout layout_from_name(std::string name)
{
	expected_layout e;
	if (name == "UNKNOWN" || name == "ENCODED")
		return e;
	if (name == "ULAW" || name == "ALAW") {
		// the laws' encoding of 0: u-law inverts all bits of 0x00, A-law flips the even ones of 0x80
		e.bytes = 1;
		e.silence[0] = name == "ULAW" ? 0xff : 0xd5;
		return e;
	}
	bool big = false;
	if (name.size() > 1 && name.back() == 'P') {
		e.flags |= ORU_AUDIO_SAMPLE_PLANAR;
		name.pop_back();
	} else if (name.ends_with("LE")) {
		name.resize(name.size() - 2);
	} else if (name.ends_with("BE") || name.ends_with("OE")) {
		big = true; // OE is the other order of a little-endian system
		name.resize(name.size() - 2);
	}
	const char kind = name[0];
	const std::string widths = name.substr(1);
	const size_t us = widths.find('_');
	const uint32_t bits = std::stoul(widths.substr(0, us));
	const uint32_t container = us != std::string::npos ? std::stoul(widths.substr(us + 1)) : (bits + 7) / 8 * 8;
	e.bytes = container / 8;
	if (kind == 'F')
		e.flags |= ORU_AUDIO_SAMPLE_FLOAT;
	if (kind == 'U')
		e.flags |= ORU_AUDIO_SAMPLE_UNSIGNED;
	if (big)
		e.flags |= ORU_AUDIO_SAMPLE_BIG_ENDIAN;
	if (kind == 'U') {
		const uint64_t mid = uint64_t{1} << (bits - 1);
		for (uint32_t i = 0; i < e.bytes; i++)
			e.silence[big ? e.bytes - 1 - i : i] = static_cast<uint8_t>(mid >> (8 * i));
	}
	return e;
}

TEST(audio_sample, every_named_format_has_the_layout_its_name_says)
{
	int rows = 0;
	for (const struct oru_type_info *t = oru_type_audio_format; t->name != nullptr; t++) {
		const std::string name = oru_type_short_name(t->name);
		SCOPED_TRACE(name + " (" + std::to_string(t->type) + ")");
		const expected_layout e = layout_from_name(name);
		const struct oru_audio_sample_info *info = oru_audio_format_sample_info(t->type);
		EXPECT_EQ(oru_audio_format_sample_size(t->type), e.bytes);
		if (e.bytes == 0) {
			EXPECT_EQ(info, nullptr);
			continue;
		}
		ASSERT_NE(info, nullptr);
		rows++;
		EXPECT_EQ(info->format, t->type);
		EXPECT_EQ(info->bytes, e.bytes);
		EXPECT_EQ(info->flags, e.flags);
		EXPECT_EQ(0, memcmp(info->silence, e.silence, sizeof(e.silence)))
			<< "silence " << std::hex << int(info->silence[0]) << " " << int(info->silence[1]) << " "
			<< int(info->silence[2]) << " " << int(info->silence[3]);
	}
	EXPECT_EQ(rows, 68); // 70 names less UNKNOWN and ENCODED; the aliases reach the same rows
}

TEST(audio_sample, ids_without_a_name_have_no_layout)
{
	std::set<uint32_t> named;
	for (const struct oru_type_info *t = oru_type_audio_format; t->name != nullptr; t++)
		named.insert(t->type);
	int with_layout = 0;
	for (uint32_t id = 0; id < 0x1000; id++) {
		if (oru_audio_format_sample_info(id) != nullptr) {
			with_layout++;
			EXPECT_TRUE(named.count(id)) << id;
		}
	}
	EXPECT_EQ(with_layout, 40); // 32 interleaved ids and 8 planar ones
	for (uint32_t id : {0u, 1u, 0x100u, 0x200u, 0x400u, 289u, 521u, 0xffffffffu})
		EXPECT_EQ(oru_audio_format_sample_size(id), 0u) << id;
}

} // namespace
