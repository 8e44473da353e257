// The builder core: counting without a buffer, the edge of the buffer with and without an
// overflow callback, growth by reallocation, the sticky failure, the array and choice flags,
// frames and pops, and the mended wrap-around faults.
#include <oru/pod/builder.h>

#include "host/pod_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr uint8_t canary = 0xA5;

// A buffer of canary bytes with room behind the builder's capacity, to see writes past it.
struct canary_buffer {
	explicit canary_buffer(uint32_t capacity, uint32_t slack = 64) : bytes(capacity + slack, canary), cap(capacity) {}

	bool intact_from(size_t at) const
	{
		for (size_t i = at; i < bytes.size(); i++)
			if (bytes[i] != canary)
				return false;
		return true;
	}

	std::vector<uint8_t> bytes;
	uint32_t cap;
};

// The overflow callback under test: counts calls and records the sizes asked for. It grows the
// buffer to the asked size by moving it (new block, copy, old block poisoned and freed) unless
// told to fail or to claim success without growing.
struct growing_owner {
	enum mode { grow, fail, lie };

	explicit growing_owner(uint32_t initial, mode m = grow) : how(m)
	{
		data = static_cast<uint8_t *>(std::malloc(initial ? initial : 1));
		std::memset(data, canary, initial ? initial : 1);
		oru_pod_builder_init(&b, data, initial);
		b.callbacks.funcs = &funcs;
		b.callbacks.data = this;
	}
	~growing_owner() { std::free(b.data); }
	growing_owner(const growing_owner &) = delete;
	growing_owner &operator=(const growing_owner &) = delete;

	static int overflow(void *user, uint32_t size)
	{
		auto *self = static_cast<growing_owner *>(user);
		self->asked.push_back(size);
		if (self->how == fail)
			return -EIO;
		if (self->how == lie)
			return 0;
		auto *bigger = static_cast<uint8_t *>(std::malloc(size));
		std::memset(bigger, canary, size);
		std::memcpy(bigger, self->b.data, self->b.size);
		std::memset(self->b.data, 0xDD, self->b.size);
		std::free(self->b.data);
		self->b.data = bigger;
		self->b.size = size;
		return 0;
	}

	uint8_t *bytes() const { return static_cast<uint8_t *>(b.data); }

	static constexpr oru_pod_builder_callbacks funcs = {.version = ORU_VERSION_POD_BUILDER_CALLBACKS,
							    .overflow = overflow};
	mode how;
	uint8_t *data;
	oru_pod_builder b;
	std::vector<uint32_t> asked;
};

// A small nested POD used by several tests: an object with an Int, a String, a Range choice
// and an Array property. Returns the pops' results (object last).
std::vector<oru_pod *> write_sample(oru_pod_builder *b)
{
	std::vector<oru_pod *> pops;
	oru_pod_frame obj, choice;
	const uint32_t ids[] = {3, 4, 5};
	oru_pod_builder_push_object(b, &obj, ORU_TYPE_OBJECT_Props, 2);
	oru_pod_builder_prop(b, 10, 0);
	oru_pod_builder_int(b, 7);
	oru_pod_builder_prop(b, 11, 0);
	oru_pod_builder_string_len(b, "hello", 5);
	oru_pod_builder_prop(b, 12, 0);
	oru_pod_builder_push_choice(b, &choice, ORU_CHOICE_Range, 0);
	oru_pod_builder_int(b, 5);
	oru_pod_builder_int(b, 1);
	oru_pod_builder_int(b, 9);
	pops.push_back(oru_pod_builder_pop(b, &choice));
	oru_pod_builder_prop(b, 13, 0);
	oru_pod_builder_array(b, 4, ORU_TYPE_Id, 3, ids);
	pops.push_back(oru_pod_builder_pop(b, &obj));
	return pops;
}

constexpr uint32_t sample_size = 16 + (8 + 16) + (8 + 16) + (8 + 40) + (8 + 32);

TEST(pod_builder, sample_is_well_formed)
{
	canary_buffer buf(256);
	oru_pod_builder b;
	oru_pod_builder_init(&b, buf.bytes.data(), buf.cap);
	const auto pops = write_sample(&b);
	ASSERT_EQ(b.state.offset, sample_size);
	ASSERT_NE(pops.back(), nullptr);
	EXPECT_EQ(static_cast<void *>(pops.back()), buf.bytes.data());
	EXPECT_EQ(pops.back()->size, sample_size - 8);
	EXPECT_EQ(qv::to_text(pops.back(), sample_size),
		  "Object(Props 0x40002, id 2) { 10: Int 7, 11: String \"hello\", 12: Choice<Range, Int>[5, 1, 9], "
		  "13: Array<Id>[3, 4, 5] }");
	EXPECT_TRUE(buf.intact_from(sample_size));
	EXPECT_EQ(b.state.frame, nullptr);
	EXPECT_EQ(b.state.flags, 0u);
}

TEST(pod_builder, no_buffer_stores_nothing_and_counts_everything)
{
	oru_pod_builder b;
	oru_pod_builder_init(&b, nullptr, 0);
	const auto pops = write_sample(&b);
	EXPECT_EQ(b.state.offset, sample_size);
	for (oru_pod *p : pops)
		EXPECT_EQ(p, nullptr);
	EXPECT_EQ(oru_pod_builder_int(&b, 1), -ENOSPC);
	EXPECT_EQ(b.state.offset, sample_size + 16);
}

TEST(pod_builder, null_data_with_a_size_is_no_buffer)
{
	// a capacity without a buffer must not lead to a write through a null pointer
	oru_pod_builder b;
	oru_pod_builder_init(&b, nullptr, 4096);
	EXPECT_EQ(oru_pod_builder_int(&b, 1), -ENOSPC);
	EXPECT_EQ(b.state.offset, 16u);
	EXPECT_EQ(oru_pod_builder_raw(&b, nullptr, 0), -ENOSPC);
}

TEST(pod_builder, initial_state)
{
	uint8_t buf[8];
	oru_pod_builder b;
	std::memset(&b, 0x5A, sizeof(b));
	oru_pod_builder_init(&b, buf, sizeof(buf));
	EXPECT_EQ(b.data, buf);
	EXPECT_EQ(b.size, 8u);
	EXPECT_EQ(b.state.offset, 0u);
	EXPECT_EQ(b.state.flags, 0u);
	EXPECT_EQ(b.state.frame, nullptr);
	EXPECT_EQ(b.callbacks.funcs, nullptr);
	EXPECT_EQ(b.callbacks.data, nullptr);
}

// A value that exactly fills the buffer is stored; one byte more is not, and a callback is
// asked once, for the new total.
TEST(pod_builder, exact_fill_then_one_byte_more)
{
	const uint8_t one = 0x42;
	{
		SCOPED_TRACE("no callback");
		canary_buffer buf(16);
		oru_pod_builder b;
		oru_pod_builder_init(&b, buf.bytes.data(), buf.cap);
		EXPECT_EQ(oru_pod_builder_int(&b, 77), 0);
		EXPECT_EQ(b.state.offset, 16u);
		EXPECT_EQ(buf.bytes[8], 77);
		EXPECT_EQ(oru_pod_builder_raw(&b, &one, 1), -ENOSPC);
		EXPECT_EQ(b.state.offset, 17u);
		EXPECT_TRUE(buf.intact_from(16));
	}
	{
		SCOPED_TRACE("growing callback");
		growing_owner o(16);
		EXPECT_EQ(oru_pod_builder_int(&o.b, 77), 0);
		EXPECT_TRUE(o.asked.empty());
		EXPECT_EQ(oru_pod_builder_raw(&o.b, &one, 1), 0);
		EXPECT_EQ(o.asked, std::vector<uint32_t>{17});
		EXPECT_EQ(o.b.size, 17u);
		EXPECT_EQ(o.bytes()[16], one);
		EXPECT_EQ(o.bytes()[8], 77);	// the old content moved along
	}
	{
		SCOPED_TRACE("failing callback");
		growing_owner o(16, growing_owner::fail);
		EXPECT_EQ(oru_pod_builder_int(&o.b, 77), 0);
		EXPECT_EQ(oru_pod_builder_raw(&o.b, &one, 1), -EIO);	// the callback's own code
		EXPECT_EQ(o.asked, std::vector<uint32_t>{17});
		EXPECT_EQ(o.b.state.offset, 17u);
	}
}

// Copying an earlier part of the same POD while the buffer moves: the bytes come from the same
// place in the new buffer (the old one is poisoned and freed by the callback). Small values and
// values above the size of a header record take different paths.
TEST(pod_builder, source_inside_the_moving_buffer_is_copied_from_the_new_one)
{
	const std::string long_text(39, 'q');
	const struct {
		const char *name;
		std::function<void(oru_pod_builder *)> write;
		uint32_t size;
	} cases[] = {
		{"long", [](oru_pod_builder *b) { oru_pod_builder_long(b, 0x0123456789ABCDEF); }, 16},
		{"string_of_48_bytes", [&](oru_pod_builder *b) { oru_pod_builder_string_len(b, long_text.data(), 39); }, 48},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		growing_owner o(c.size + 16);
		c.write(&o.b);
		ASSERT_EQ(oru_pod_builder_int(&o.b, -5), 0);
		ASSERT_EQ(o.b.state.offset, c.size + 16);
		const auto *first = reinterpret_cast<const oru_pod *>(o.bytes());
		ASSERT_EQ(oru_pod_builder_primitive(&o.b, first), 0);	// does not fit: the buffer moves
		ASSERT_EQ(o.asked, std::vector<uint32_t>{2 * c.size + 16});
		EXPECT_EQ(std::memcmp(o.bytes() + c.size + 16, o.bytes(), c.size), 0);
		std::string error;
		EXPECT_EQ(qv::validate(o.bytes() + c.size + 16, c.size, &error), c.size) << error;
	}
}

TEST(pod_builder, growing_callback_builds_the_whole_sample)
{
	growing_owner o(0);
	const auto pops = write_sample(&o.b);
	ASSERT_NE(pops.back(), nullptr);
	EXPECT_EQ(o.b.state.offset, sample_size);
	EXPECT_FALSE(o.asked.empty());
	for (size_t i = 1; i < o.asked.size(); i++)
		EXPECT_GT(o.asked[i], o.asked[i - 1]);
	std::string error;
	EXPECT_EQ(qv::validate(pops.back(), sample_size, &error), sample_size) << error;
}

TEST(pod_builder, nothing_is_stored_after_the_first_failed_write)
{
	{
		SCOPED_TRACE("no callback");
		canary_buffer buf(24);
		oru_pod_builder b;
		oru_pod_builder_init(&b, buf.bytes.data(), buf.cap);
		EXPECT_EQ(oru_pod_builder_int(&b, 1), 0);
		EXPECT_EQ(oru_pod_builder_long(&b, 2), -ENOSPC);	// 16 bytes into the 8 left
		EXPECT_EQ(oru_pod_builder_raw(&b, "abcd", 4), -ENOSPC);	// would fit in the 8 left
		EXPECT_EQ(oru_pod_builder_raw(&b, nullptr, 0), -ENOSPC);
		EXPECT_EQ(b.state.offset, 36u);
		EXPECT_TRUE(buf.intact_from(16));
	}
	{
		SCOPED_TRACE("a failing callback is not asked again");
		growing_owner o(24, growing_owner::fail);
		EXPECT_EQ(oru_pod_builder_int(&o.b, 1), 0);
		EXPECT_EQ(oru_pod_builder_long(&o.b, 2), -EIO);
		EXPECT_EQ(oru_pod_builder_raw(&o.b, "abcd", 4), -ENOSPC);
		EXPECT_EQ(o.asked, std::vector<uint32_t>{32});
		for (int i = 16; i < 24; i++)
			EXPECT_EQ(o.bytes()[i], canary) << i;
	}
}

TEST(pod_builder, raw_with_null_source_reserves_without_writing)
{
	canary_buffer buf(16);
	oru_pod_builder b;
	oru_pod_builder_init(&b, buf.bytes.data(), buf.cap);
	EXPECT_EQ(oru_pod_builder_raw(&b, nullptr, 5), 0);
	EXPECT_EQ(b.state.offset, 5u);
	EXPECT_TRUE(buf.intact_from(0));
	EXPECT_EQ(oru_pod_builder_raw(&b, "xyz", 3), 0);
	EXPECT_EQ(std::memcmp(buf.bytes.data() + 5, "xyz", 3), 0);
}

TEST(pod_builder, pad_reaches_the_next_multiple_of_8)
{
	const struct {
		uint32_t size;
		uint32_t pad;
	} cases[] = {{0, 0}, {1, 7}, {4, 4}, {7, 1}, {8, 0}, {9, 7}, {0xFFFFFFF8, 0}, {0xFFFFFFFF, 1}};
	for (const auto &c : cases) {
		SCOPED_TRACE("size " + std::to_string(c.size));
		canary_buffer buf(16);
		oru_pod_builder b;
		oru_pod_builder_init(&b, buf.bytes.data(), buf.cap);
		EXPECT_EQ(oru_pod_builder_pad(&b, c.size), 0);
		EXPECT_EQ(b.state.offset, c.pad);
		for (uint32_t i = 0; i < c.pad; i++)
			EXPECT_EQ(buf.bytes[i], 0);
		EXPECT_TRUE(buf.intact_from(c.pad));
	}
}

TEST(pod_builder, object_whose_last_property_does_not_fit_pops_null_with_the_full_size)
{
	canary_buffer buf(sample_size - 1);
	oru_pod_builder b;
	oru_pod_builder_init(&b, buf.bytes.data(), buf.cap);
	const auto pops = write_sample(&b);
	EXPECT_NE(pops[0], nullptr);	// the choice fitted
	EXPECT_EQ(pops[1], nullptr);
	EXPECT_EQ(b.state.offset, sample_size);
	EXPECT_TRUE(buf.intact_from(buf.cap));
	// the header was left as the push wrote it
	oru_pod hdr;
	std::memcpy(&hdr, buf.bytes.data(), sizeof(hdr));
	EXPECT_EQ(hdr.size, 8u);
	EXPECT_EQ(b.state.frame, nullptr);
}

TEST(pod_builder, every_open_frame_counts_every_write)
{
	uint8_t buf[256];
	oru_pod_builder b;
	oru_pod_builder_init(&b, buf, sizeof(buf));
	oru_pod_frame outer, inner;
	oru_pod_builder_push_object(&b, &outer, ORU_TYPE_OBJECT_Props, 0);
	oru_pod_builder_prop(&b, 1, 0);
	oru_pod_builder_push_object(&b, &inner, ORU_TYPE_OBJECT_Props, 1);
	EXPECT_EQ(b.state.frame, &inner);
	EXPECT_EQ(inner.parent, &outer);
	EXPECT_EQ(inner.offset, 24u);
	EXPECT_EQ(outer.pod.size, 8u + 8 + 16);
	EXPECT_EQ(inner.pod.size, 8u);
	oru_pod_builder_prop(&b, 2, 0);
	oru_pod_builder_long(&b, 5);
	EXPECT_EQ(inner.pod.size, 8u + 24);
	EXPECT_EQ(outer.pod.size, 8u + 8 + 16 + 24);
	oru_pod *in = oru_pod_builder_pop(&b, &inner);
	ASSERT_NE(in, nullptr);
	EXPECT_EQ(b.state.frame, &outer);
	oru_pod *out = oru_pod_builder_pop(&b, &outer);
	ASSERT_NE(out, nullptr);
	EXPECT_EQ(qv::to_text(out, b.state.offset),
		  "Object(Props 0x40002, id 0) { 1: Object(Props 0x40002, id 1) { 2: Long 5 } }");
}

// The array and choice flags: the first element writes the child header, later ones bare
// bodies; whole-value writers leave the flags alone.
TEST(pod_builder_flags, choice_first_child_then_bodies_then_restored)
{
	uint8_t buf[128];
	oru_pod_builder b;
	oru_pod_builder_init(&b, buf, sizeof(buf));
	b.state.flags = 0;
	oru_pod_frame f;
	oru_pod_builder_push_choice(&b, &f, ORU_CHOICE_Enum, 0);
	EXPECT_EQ(b.state.flags, ORU_POD_BUILDER_FLAG_BODY_ONLY | ORU_POD_BUILDER_FLAG_FIRST_CHILD);
	EXPECT_EQ(f.pod.size, 8u);
	EXPECT_EQ(b.state.offset, 16u);
	oru_pod_builder_id(&b, 1);
	EXPECT_EQ(b.state.flags, ORU_POD_BUILDER_FLAG_BODY_ONLY);
	EXPECT_EQ(b.state.offset, 28u);	// child header and body, no padding
	oru_pod_builder_id(&b, 2);
	EXPECT_EQ(b.state.offset, 32u);	// body alone
	oru_pod_builder_id(&b, 3);
	EXPECT_EQ(b.state.offset, 36u);
	EXPECT_NE(oru_pod_builder_pop(&b, &f), nullptr);
	EXPECT_EQ(b.state.flags, 0u);
	EXPECT_EQ(b.state.offset, 40u);	// padded once
	EXPECT_EQ(f.pod.size, 28u);
}

struct whole_writer_case {
	const char *name;
	std::function<void(oru_pod_builder *)> write;
	uint32_t total;
};

TEST(pod_builder_flags, string_bytes_and_array_are_written_whole_and_keep_first_child)
{
	const uint32_t ids[] = {1, 2, 3};
	const whole_writer_case cases[] = {
		{"string", [](oru_pod_builder *b) { oru_pod_builder_string_len(b, "abcd", 4); }, 16},
		{"bytes", [](oru_pod_builder *b) { oru_pod_builder_bytes(b, "abc", 3); }, 16},
		{"array", [&](oru_pod_builder *b) { oru_pod_builder_array(b, 4, ORU_TYPE_Id, 3, ids); }, 32},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		uint8_t buf[128], alone[64];
		oru_pod_builder b, a;
		oru_pod_builder_init(&b, buf, sizeof(buf));
		oru_pod_builder_init(&a, alone, sizeof(alone));
		c.write(&a);
		oru_pod_frame f;
		oru_pod_builder_push_choice(&b, &f, ORU_CHOICE_None, 0);
		c.write(&b);
		EXPECT_EQ(b.state.flags, ORU_POD_BUILDER_FLAG_BODY_ONLY | ORU_POD_BUILDER_FLAG_FIRST_CHILD);
		EXPECT_EQ(b.state.offset, 16 + c.total);
		EXPECT_EQ(std::memcmp(buf + 16, alone, c.total), 0);
		// the pop still adds the None child header, as for an empty choice
		oru_pod_builder_pop(&b, &f);
		EXPECT_EQ(b.state.offset, 16 + c.total + 8);
	}
}

TEST(pod_builder_flags, array_frame_through_the_generic_push_packs_like_the_array_writer)
{
	const int32_t vals[] = {10, -20, 30};
	uint8_t framed[64], direct[64];
	oru_pod_builder b, d;
	oru_pod_builder_init(&b, framed, sizeof(framed));
	oru_pod_builder_init(&d, direct, sizeof(direct));
	oru_pod_builder_array(&d, 4, ORU_TYPE_Int, 3, vals);

	oru_pod_frame f;
	const oru_pod hdr = {.size = 0, .type = ORU_TYPE_Array};
	oru_pod_builder_raw(&b, &hdr, sizeof(hdr));
	oru_pod_builder_push(&b, &f, &hdr, 0);
	EXPECT_EQ(b.state.flags, 3u);
	for (int32_t v : vals)
		oru_pod_builder_int(&b, v);
	ASSERT_NE(oru_pod_builder_pop(&b, &f), nullptr);
	ASSERT_EQ(b.state.offset, d.state.offset);
	EXPECT_EQ(std::memcmp(framed, direct, d.state.offset), 0);
}

TEST(pod_builder_flags, a_choice_inside_a_choice_restores_the_outer_flags)
{
	uint8_t buf[128];
	oru_pod_builder b;
	oru_pod_builder_init(&b, buf, sizeof(buf));
	oru_pod_frame outer, inner;
	oru_pod_builder_push_choice(&b, &outer, ORU_CHOICE_Enum, 0);
	oru_pod_builder_int(&b, 1);
	ASSERT_EQ(b.state.flags, 1u);
	oru_pod_builder_push_choice(&b, &inner, ORU_CHOICE_Range, 0);
	EXPECT_EQ(inner.flags, 1u);
	oru_pod_builder_pop(&b, &inner);
	EXPECT_EQ(b.state.flags, 1u);
	oru_pod_builder_pop(&b, &outer);
	EXPECT_EQ(b.state.flags, 0u);
}

TEST(pod_builder, primitive_copies_a_value_and_null_writes_none)
{
	uint8_t buf[64];
	oru_pod_builder b;
	oru_pod_builder_init(&b, buf, sizeof(buf));
	const oru_pod_fraction v = {.pod = {.size = 8, .type = ORU_TYPE_Fraction}, .value = {.num = 3, .denom = 4}};
	EXPECT_EQ(oru_pod_builder_primitive(&b, &v.pod), 0);
	EXPECT_EQ(oru_pod_builder_primitive(&b, nullptr), 0);
	EXPECT_EQ(b.state.offset, 24u);
	EXPECT_EQ(qv::to_text(buf, 16), "Fraction 3/4");
	EXPECT_EQ(qv::to_text(buf + 16, 8), "None");
}

TEST(pod_builder, frame_of_a_container_outside_the_buffer_is_null)
{
	uint8_t buf[32];
	oru_pod_builder b;
	oru_pod_builder_init(&b, buf, sizeof(buf));
	oru_pod_frame f = {.pod = {.size = 16, .type = ORU_TYPE_Struct}, .parent = nullptr, .offset = 8, .flags = 0};
	EXPECT_EQ(oru_pod_builder_frame(&b, &f), reinterpret_cast<oru_pod *>(buf + 8));	// ends at 32
	f.pod.size = 17;
	EXPECT_EQ(oru_pod_builder_frame(&b, &f), nullptr);
	oru_pod_builder_init(&b, nullptr, 0);
	f.pod.size = 0;
	f.offset = 0;
	EXPECT_EQ(oru_pod_builder_frame(&b, &f), nullptr);
}

// The pop pads behind the container it closes; when that padding makes the callback move the
// buffer, the pointer returned must be into the new buffer, not the freed old one.
TEST(pod_builder, pop_result_follows_the_buffer_moved_by_its_padding)
{
	growing_owner o(36);	// a choice of three Ints ends at 36, its padding at 40
	oru_pod_frame f;
	oru_pod_builder_push_choice(&o.b, &f, ORU_CHOICE_Range, 0);
	oru_pod_builder_int(&o.b, 5);
	oru_pod_builder_int(&o.b, 1);
	oru_pod_builder_int(&o.b, 9);
	ASSERT_TRUE(o.asked.empty());
	oru_pod *p = oru_pod_builder_pop(&o.b, &f);
	ASSERT_EQ(o.asked, std::vector<uint32_t>{40});
	ASSERT_EQ(static_cast<void *>(p), o.b.data);
	EXPECT_EQ(qv::to_text(p, 40), "Choice<Range, Int>[5, 1, 9]");
}

// --- the mended wrap-around faults -------------------------------------------------------

// offset + 8 + size of a frame wrapping past 4 GiB must not look like a small end.
TEST(pod_builder_wrap, frame_end_wrapping_32_bits_is_not_located)
{
	uint8_t buf[32];
	oru_pod_builder b;
	oru_pod_builder_init(&b, buf, sizeof(buf));
	const oru_pod_frame cases[] = {
		{.pod = {.size = 0xFFFFFFF8, .type = ORU_TYPE_Struct}, .parent = nullptr, .offset = 0, .flags = 0},
		{.pod = {.size = 0xFFFFFFFF, .type = ORU_TYPE_Struct}, .parent = nullptr, .offset = 8, .flags = 0},
		{.pod = {.size = 0, .type = ORU_TYPE_Struct}, .parent = nullptr, .offset = 0xFFFFFFFC, .flags = 0},
	};
	for (oru_pod_frame f : cases) {
		SCOPED_TRACE("offset " + std::to_string(f.offset) + " size " + std::to_string(f.pod.size));
		EXPECT_EQ(oru_pod_builder_frame(&b, &f), nullptr);
	}
}

// A length of -1 through the format letters is 4294967295 bytes: offset + size wraps in 32 bits
// to a size that fits, which would copy gigabytes from the source. Nothing may be stored, the
// callback cannot be told such a total, and the count must not wrap back.
TEST(pod_builder_wrap, needed_size_past_4_gib_is_not_stored_and_not_asked_for)
{
	const uint8_t src[16] = {1, 2, 3};
	const struct {
		const char *name;
		std::function<int(oru_pod_builder *)> write;
		int res;	// the format language always gives 0
	} cases[] = {
		{"raw", [&](oru_pod_builder *b) { return oru_pod_builder_raw(b, src, 0xFFFFFFF8); }, -ENOSPC},
		{"bytes -1", [&](oru_pod_builder *b) { return oru_pod_builder_bytes(b, src, 0xFFFFFFFF); }, -ENOSPC},
		{"string_len -2", [&](oru_pod_builder *b) {
			 return oru_pod_builder_string_len(b, reinterpret_cast<const char *>(src), 0xFFFFFFFE);
		 }, -ENOSPC},
		{"add y", [&](oru_pod_builder *b) { return oru_pod_builder_add(b, "y", src, -1, nullptr); }, 0},
		{"add S", [&](oru_pod_builder *b) { return oru_pod_builder_add(b, "S", src, -1, nullptr); }, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		growing_owner o(64);
		ASSERT_EQ(oru_pod_builder_raw(&o.b, "12345678", 8), 0);
		EXPECT_EQ(c.write(&o.b), c.res);
		EXPECT_TRUE(o.asked.empty()) << "the callback was asked for " << o.asked[0];
		EXPECT_EQ(o.b.state.offset, UINT32_MAX);
		EXPECT_EQ(o.b.size, 64u);
		// nothing past the header (if one was stored) came from the source
		for (int i = 16; i < 64; i++)
			ASSERT_EQ(o.bytes()[i], canary) << i;
	}
}

// len + 1 of a string of 4294967295 bytes wraps to 0: no header may claim that size and no
// write may then "fit".
TEST(pod_builder_wrap, string_length_plus_one_wrapping_to_zero_stores_nothing)
{
	canary_buffer buf(64);
	oru_pod_builder b;
	oru_pod_builder_init(&b, buf.bytes.data(), buf.cap);
	EXPECT_EQ(oru_pod_builder_string_len(&b, "abc", 0xFFFFFFFF), -ENOSPC);
	EXPECT_EQ(b.state.offset, UINT32_MAX);
	EXPECT_TRUE(buf.intact_from(0));
}

// child_size * n_elems in 32 bits wraps (4 * 0x40000001 = 4): the array must not be written as a
// small one, nor may its header claim a wrapped size.
TEST(pod_builder_wrap, array_byte_count_product_wrapping_stores_nothing)
{
	const uint32_t elems[4] = {1, 2, 3, 4};
	const struct {
		uint32_t child_size, n_elems;
	} cases[] = {{4, 0x40000001}, {4, 0xFFFFFFFF}, {0xFFFFFFFF, 0xFFFFFFFF}, {1, 0xFFFFFFF8}, {0x10000, 0x10000}};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.child_size) + " x " + std::to_string(c.n_elems));
		growing_owner o(64);
		EXPECT_EQ(oru_pod_builder_array(&o.b, c.child_size, ORU_TYPE_Id, c.n_elems, elems), -ENOSPC);
		EXPECT_EQ(o.b.state.offset, UINT32_MAX);
		EXPECT_TRUE(o.asked.empty());
		for (int i = 0; i < 64; i++)
			ASSERT_EQ(o.bytes()[i], canary) << i;
	}
	// the format letter passes its int count through unchanged: -1 elements
	canary_buffer buf(64);
	oru_pod_builder b;
	oru_pod_builder_init(&b, buf.bytes.data(), buf.cap);
	oru_pod_builder_add(&b, "a", 4, static_cast<int>(ORU_TYPE_Id), -1, elems, nullptr);
	EXPECT_EQ(b.state.offset, UINT32_MAX);
	EXPECT_TRUE(buf.intact_from(0));
}

// After a write that does not fit in 32 bits, a wrapping count would come back below the
// capacity and let later writes store into a buffer the builder had given up on. The count and
// every open frame's size stop at UINT32_MAX instead.
TEST(pod_builder_wrap, offset_saturates_so_later_writes_stay_unstored)
{
	canary_buffer buf(64);
	oru_pod_builder b;
	oru_pod_builder_init(&b, buf.bytes.data(), buf.cap);
	oru_pod_frame f;
	oru_pod_builder_push_object(&b, &f, ORU_TYPE_OBJECT_Props, 0);
	EXPECT_EQ(oru_pod_builder_raw(&b, nullptr, 0xFFFFFFF8), -ENOSPC);	// 16 + this wraps to 8
	EXPECT_EQ(b.state.offset, UINT32_MAX);
	EXPECT_EQ(f.pod.size, UINT32_MAX);
	EXPECT_EQ(oru_pod_builder_int(&b, 5), -ENOSPC);
	EXPECT_EQ(oru_pod_builder_raw(&b, "abcdefgh", 8), -ENOSPC);
	EXPECT_EQ(b.state.offset, UINT32_MAX);
	EXPECT_EQ(oru_pod_builder_pop(&b, &f), nullptr);
	EXPECT_EQ(b.state.offset, UINT32_MAX);
	EXPECT_TRUE(buf.intact_from(16));
}

// A callback that reports success without making room must not lead to a write past the end.
TEST(pod_builder_wrap, callback_claiming_success_without_room_gets_no_write)
{
	growing_owner o(16, growing_owner::lie);
	EXPECT_EQ(oru_pod_builder_int(&o.b, 1), 0);
	EXPECT_EQ(oru_pod_builder_long(&o.b, 2), -ENOSPC);
	EXPECT_EQ(o.asked, std::vector<uint32_t>{32});
	EXPECT_EQ(o.b.state.offset, 32u);
	// and it is not asked again: the builder has given up
	EXPECT_EQ(oru_pod_builder_int(&o.b, 3), -ENOSPC);
	EXPECT_EQ(o.asked.size(), 1u);
	EXPECT_EQ(o.b.state.offset, 48u);
}

} // namespace
