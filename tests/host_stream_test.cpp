// Streams and the driver: the state sequence, parameter validation and copying, the buffers
// lent (memfd memory, silence), cycling with the driver's checks and counts, and destruction.
#include "host_fixture.h"
#include "host/pod_reader.h"

#include <oru/param/audio/raw-utils.h>
#include <oru/param/audio/raw.h>
#include <oru/pod/builder.h>
#include <quorvel/quorvel.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The test acts as a module: its own core, stream and listener.
class stream_test : public host_test {
protected:
	void TearDown() override
	{
		if (stream_ != nullptr)
			qv_stream_destroy(stream_);
		if (core_ != nullptr)
			qv_core_disconnect(core_);
		host_test::TearDown();
	}

	static void on_state(void *data, enum qv_stream_state old, enum qv_stream_state state, const char *)
	{
		auto *t = static_cast<stream_test *>(data);
		t->states_.push_back(std::string(qv_stream_state_as_string(old)) + ">" + qv_stream_state_as_string(state));
	}
	static void on_process(void *data)
	{
		auto *t = static_cast<stream_test *>(data);
		if (t->process_)
			t->process_();
	}
	static void on_destroy(void *data)
	{
		auto *t = static_cast<stream_test *>(data);
		t->states_.push_back("destroy");
		oru_hook_remove(&t->hook_);
	}
	static void on_add_buffer(void *data, struct qv_buffer *)
	{
		static_cast<stream_test *>(data)->added_++;
	}

	void make_stream(const char *props = nullptr)
	{
		static const struct qv_stream_events events = {
			.version = QV_VERSION_STREAM_EVENTS,
			.destroy = on_destroy,
			.state_changed = on_state,
			.add_buffer = on_add_buffer,
			.process = on_process,
		};
		core_ = qv_context_connect(ctx().c_context(), nullptr, 0);
		ASSERT_NE(core_, nullptr);
		stream_ = qv_stream_new(core_, "t", props != nullptr ? qv_properties_new_string(props) : nullptr);
		ASSERT_NE(stream_, nullptr);
		qv_stream_add_listener(stream_, &hook_, &events, this);
		record_ = ctx().streams().back();
	}

	const struct oru_pod *build_format(uint32_t format, uint32_t rate, uint32_t channels)
	{
		struct oru_audio_info_raw info = {};
		info.format = format;
		info.rate = rate;
		info.channels = channels;
		for (uint32_t i = 0; i < channels && i < 64; i++)
			info.position[i] = ORU_AUDIO_CHANNEL_FL + i;
		struct oru_pod_builder b;
		oru_pod_builder_init(&b, pod_buf_, sizeof(pod_buf_));
		return oru_format_audio_raw_build(&b, ORU_PARAM_EnumFormat, &info);
	}

	// A raw audio format whose rate and channel count are the given Ints, each left out when unset.
	const struct oru_pod *build_int_format(std::optional<int32_t> rate, std::optional<int32_t> channels)
	{
		struct oru_pod_builder b;
		struct oru_pod_frame f;
		oru_pod_builder_init(&b, pod_buf_, sizeof(pod_buf_));
		oru_pod_builder_push_object(&b, &f, ORU_TYPE_OBJECT_Format, ORU_PARAM_EnumFormat);
		oru_pod_builder_add(&b, uint32_t{ORU_FORMAT_mediaType}, "I", uint32_t{ORU_MEDIA_TYPE_audio},
				    uint32_t{ORU_FORMAT_mediaSubtype}, "I", uint32_t{ORU_MEDIA_SUBTYPE_raw},
				    uint32_t{ORU_FORMAT_AUDIO_format}, "I", uint32_t{ORU_AUDIO_FORMAT_S16_LE}, uint32_t{0});
		if (rate)
			oru_pod_builder_add(&b, uint32_t{ORU_FORMAT_AUDIO_rate}, "i", *rate, uint32_t{0});
		if (channels)
			oru_pod_builder_add(&b, uint32_t{ORU_FORMAT_AUDIO_channels}, "i", *channels, uint32_t{0});
		return oru_pod_builder_pop(&b, &f);
	}

	// Destroys the stream and its core, so that make_stream() can start again.
	void drop_stream()
	{
		if (stream_ != nullptr)
			qv_stream_destroy(stream_);
		if (core_ != nullptr)
			qv_core_disconnect(core_);
		stream_ = nullptr;
		core_ = nullptr;
		record_.reset();
		states_.clear();
		added_ = 0;
	}

	int connect(const struct oru_pod *param, uint32_t flags = QV_STREAM_FLAG_RT_PROCESS)
	{
		const struct oru_pod *params[1] = {param};
		return qv_stream_connect(stream_, ORU_DIRECTION_OUTPUT, QV_ID_ANY, static_cast<enum qv_stream_flags>(flags),
					 params, 1);
	}

	struct qv_core *core_ = nullptr;
	struct qv_stream *stream_ = nullptr;
	struct oru_hook hook_ = {};
	std::shared_ptr<qv::host::stream_record> record_;
	std::vector<std::string> states_;
	std::function<void()> process_;
	int added_ = 0;
	alignas(8) uint8_t pod_buf_[1024];
};

TEST_F(stream_test, states_follow_on_the_main_loop_not_inside_connect)
{
	make_stream();
	ASSERT_EQ(connect(build_format(ORU_AUDIO_FORMAT_S16_LE, 48000, 2)), 0);
	EXPECT_TRUE(states_.empty());
	EXPECT_EQ(qv_stream_get_state(stream_, nullptr), QV_STREAM_STATE_UNCONNECTED);
	ASSERT_TRUE(run_until([&] { return record_->state() == QV_STREAM_STATE_STREAMING; }));
	EXPECT_EQ(states_, (std::vector<std::string>{"unconnected>connecting", "connecting>paused", "paused>streaming"}));
	EXPECT_EQ(added_, 8) << "add_buffer for every buffer of the pool";
	EXPECT_TRUE(record_->stats().running);
	EXPECT_EQ(connect(build_format(ORU_AUDIO_FORMAT_S16_LE, 48000, 2)), -EBUSY);

	const char *error = "unset";
	EXPECT_EQ(qv_stream_get_state(stream_, &error), QV_STREAM_STATE_STREAMING);
	EXPECT_EQ(error, nullptr);
}

TEST_F(stream_test, inactive_stream_stays_paused)
{
	make_stream();
	ASSERT_EQ(connect(build_format(ORU_AUDIO_FORMAT_S16_LE, 48000, 2), QV_STREAM_FLAG_INACTIVE), 0);
	ctx().iterate();
	ctx().iterate();
	EXPECT_EQ(record_->state(), QV_STREAM_STATE_PAUSED);
	EXPECT_FALSE(record_->stats().running);
}

TEST_F(stream_test, destroy_before_the_states_ran_sends_no_later_event)
{
	make_stream();
	ASSERT_EQ(connect(build_format(ORU_AUDIO_FORMAT_S16_LE, 48000, 2)), 0);
	qv_stream_destroy(stream_);
	stream_ = nullptr;
	ctx().iterate();
	EXPECT_EQ(states_, std::vector<std::string>{"destroy"});
	EXPECT_TRUE(record_->destroyed());
	EXPECT_EQ(record_->c_stream(), nullptr);
}

TEST_F(stream_test, parameters_are_validated)
{
	make_stream();
	EXPECT_EQ(record_->connect_result(), 0) << "no connect yet";
	EXPECT_EQ(record_->param_error(), "");
	const struct oru_pod *good = build_format(ORU_AUDIO_FORMAT_S16_LE, 48000, 2);
	ASSERT_NE(good, nullptr);
	alignas(8) uint8_t bad[1024];
	// The reader's own reason for the damaged copy in bad.
	auto reader_says = [&] {
		std::string why;
		const auto *pod = reinterpret_cast<const struct oru_pod *>(bad);
		EXPECT_EQ(qv::validate(bad, 8 + static_cast<size_t>(pod->size), &why), 0u);
		return why;
	};
	auto damaged = [&](const std::function<void(struct oru_pod *)> &damage) {
		memcpy(bad, good, 8 + good->size);
		damage(reinterpret_cast<struct oru_pod *>(bad));
		return reinterpret_cast<const struct oru_pod *>(bad);
	};
	struct {
		const char *why;
		std::function<int()> call;
		std::function<std::string()> param_error; // empty: no parameter was refused
	} cases[] = {
		{"a null parameter", [&] { return connect(nullptr); }, [] { return "parameter 0: null pointer"; }},
		{"params null with a count", [&] {
			 return qv_stream_connect(stream_, ORU_DIRECTION_OUTPUT, QV_ID_ANY, QV_STREAM_FLAG_NONE, nullptr, 1);
		 }, [] { return ""; }},
		{"object body cut short", [&] { return connect(damaged([](struct oru_pod *p) { p->size -= 4; })); },
		 [&] { return "parameter 0: " + reader_says(); }},
		{"unknown value type", [&] { return connect(damaged([](struct oru_pod *p) { p->type = 0x7777; })); },
		 [&] { return "parameter 0: " + reader_says(); }},
		{"claims to be huge", [&] { return connect(damaged([](struct oru_pod *p) { p->size = 0x7fffff00; })); },
		 [] { return "parameter 0: claims 2147483400 bytes, more than 1048576"; }},
		{"the second of two", [&] {
			 const struct oru_pod *p[2] = {good, damaged([](struct oru_pod *d) { d->size -= 4; })};
			 return qv_stream_connect(stream_, ORU_DIRECTION_OUTPUT, QV_ID_ANY, QV_STREAM_FLAG_NONE, p, 2);
		 }, [&] { return "parameter 1: " + reader_says(); }},
		{"a direction that does not exist", [&] {
			 const struct oru_pod *p[1] = {good};
			 return qv_stream_connect(stream_, static_cast<enum oru_direction>(7), QV_ID_ANY, QV_STREAM_FLAG_NONE, p, 1);
		 }, [] { return ""; }},
	};
	qv::host::log_capture quiet;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.why);
		EXPECT_EQ(c.call(), -EINVAL);
		EXPECT_FALSE(record_->connected());
		EXPECT_EQ(record_->connect_result(), -EINVAL);
		const std::string expected = c.param_error();
		EXPECT_EQ(record_->param_error(), expected);
		if (!expected.empty()) {
			EXPECT_NE(quiet.text().find("refused " + expected), std::string::npos) << quiet.text();
		}
	}
}

// The format parameter's rate and channel count are signed Ints: one that is not positive used to
// pass the connect and be read as "not set", driving a rate of 4294967295 at 48000 Hz.
TEST_F(stream_test, format_with_a_rate_or_channels_not_positive_is_refused)
{
	struct {
		const char *name;
		std::optional<int32_t> rate, channels;
		const char *why; // null: accepted
		uint32_t decoded_rate, decoded_channels;
	} cases[] = {
		{"rate 4294967295 as an Int", -1, 2, "rate -1 is not positive", 0, 0},
		{"rate 2147483648 as an Int", INT32_MIN, 2, "rate -2147483648 is not positive", 0, 0},
		{"rate 0 given", 0, 2, "rate 0 is not positive", 0, 0},
		{"channels -1", 48000, -1, "channels -1 is not positive", 0, 0},
		{"channels 0 given", 48000, 0, "channels 0 is not positive", 0, 0},
		{"both: the rate is named", -5, -7, "rate -5 is not positive", 0, 0},
		{"the largest rate", INT32_MAX, 2, nullptr, 2147483647, 2},
		{"one frame a second, one channel", 1, 1, nullptr, 1, 1},
		{"no rate and no channels: not set", std::nullopt, std::nullopt, nullptr, 0, 0},
	};
	qv::host::log_capture quiet;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		make_stream();
		const struct oru_pod *pod = build_int_format(c.rate, c.channels);
		ASSERT_NE(pod, nullptr);
		ASSERT_EQ(qv::validate(pod, 8 + static_cast<size_t>(pod->size), nullptr), 8 + static_cast<size_t>(pod->size))
			<< "well-formed: only the values are wrong";
		if (c.why != nullptr) {
			EXPECT_EQ(connect(pod), -EINVAL);
			EXPECT_FALSE(record_->connected());
			EXPECT_EQ(record_->connect_result(), -EINVAL);
			const std::string expected = std::string("parameter 0: ") + c.why;
			EXPECT_EQ(record_->param_error(), expected);
			EXPECT_NE(quiet.text().find("stream 't': refused " + expected + "\n"), std::string::npos) << quiet.text();
			EXPECT_TRUE(record_->params().empty()) << "nothing kept of a refused connect";
			ctx().iterate();
			EXPECT_EQ(record_->state(), QV_STREAM_STATE_UNCONNECTED);
		} else {
			EXPECT_EQ(connect(pod), 0);
			EXPECT_EQ(record_->param_error(), "");
			EXPECT_EQ(record_->format().rate, c.decoded_rate);
			EXPECT_EQ(record_->format().channels, c.decoded_channels);
		}
		drop_stream();
	}

	// the second of two format parameters is checked too
	make_stream();
	alignas(8) uint8_t good[1024];
	const struct oru_pod *first = build_int_format(48000, 2);
	memcpy(good, first, 8 + first->size);
	const struct oru_pod *p[2] = {reinterpret_cast<const struct oru_pod *>(good), build_int_format(-1, 2)};
	EXPECT_EQ(qv_stream_connect(stream_, ORU_DIRECTION_OUTPUT, QV_ID_ANY, QV_STREAM_FLAG_NONE, p, 2), -EINVAL);
	EXPECT_EQ(record_->param_error(), "parameter 1: rate -1 is not positive");
}

// The stream keeps what its last connect call gave, whatever came before.
TEST_F(stream_test, connect_result_and_param_error_follow_the_last_call)
{
	make_stream();
	qv::host::log_capture quiet;
	const struct oru_pod *good = build_format(ORU_AUDIO_FORMAT_S16_LE, 48000, 2);
	ASSERT_EQ(connect(nullptr), -EINVAL);
	ASSERT_FALSE(record_->param_error().empty());

	ASSERT_EQ(qv::host::arm_fault(qv::host::fault_op::stream_connect, 1, EPROTO), 0);
	EXPECT_EQ(connect(good), -EPROTO);
	qv::host::disarm_all_faults();
	EXPECT_EQ(record_->connect_result(), -EPROTO);
	EXPECT_EQ(record_->param_error(), "") << "an injected fault refuses no parameter";

	ASSERT_EQ(connect(nullptr), -EINVAL);
	EXPECT_EQ(connect(good), 0);
	EXPECT_TRUE(record_->connected());
	EXPECT_EQ(record_->connect_result(), 0);
	EXPECT_EQ(record_->param_error(), "");

	EXPECT_EQ(connect(good), -EBUSY);
	EXPECT_EQ(record_->connect_result(), -EBUSY);
	EXPECT_TRUE(record_->connected()) << "the first connect still stands";
	EXPECT_EQ(record_->param_error(), "");
}

TEST_F(stream_test, parameters_are_copied_and_the_format_decoded)
{
	make_stream();
	const struct oru_pod *pod = build_format(ORU_AUDIO_FORMAT_F32_LE, 44100, 2);
	const std::vector<uint8_t> bytes(pod_buf_, pod_buf_ + 8 + pod->size);
	ASSERT_EQ(qv_stream_connect(stream_, ORU_DIRECTION_OUTPUT, 77, static_cast<enum qv_stream_flags>(21), &pod, 1), 0);
	memset(pod_buf_, 0xee, sizeof(pod_buf_)); // the caller's buffer need not outlive the call
	ASSERT_EQ(record_->params().size(), 1u);
	EXPECT_EQ(record_->params()[0], bytes);
	const qv::host::audio_format &f = record_->format();
	EXPECT_TRUE(f.valid);
	EXPECT_EQ(f.media_type, ORU_MEDIA_TYPE_audio);
	EXPECT_EQ(f.media_subtype, ORU_MEDIA_SUBTYPE_raw);
	EXPECT_EQ(f.format, ORU_AUDIO_FORMAT_F32_LE);
	EXPECT_EQ(f.rate, 44100u);
	EXPECT_EQ(f.channels, 2u);
	EXPECT_EQ(f.position, (std::vector<uint32_t>{ORU_AUDIO_CHANNEL_FL, ORU_AUDIO_CHANNEL_FR}));
	EXPECT_EQ(f.frame_size, 8u);
	EXPECT_EQ(record_->direction(), ORU_DIRECTION_OUTPUT);
	EXPECT_EQ(record_->target_id(), 77u);
	EXPECT_EQ(record_->flags(), 21u);
}

// node.latency FRAMES/RATE as the quantum at the stream's rate: past 32 bits the frames used to
// wrap (89479/1 at 48000 Hz gave 24704) and a numerator above the largest quantum fell back to the
// default one. Now it is computed without wrapping and clamped to 1..1048576; a numerator alone,
// or one over a denominator that is 0 or not a number, is frames at the stream's rate.
TEST_F(stream_test, node_latency_overflow_clamps_the_quantum)
{
	opt_.driver.buffers = 1;
	opt_.driver.buffer_bytes = 64; // the quantum, not the pool, is under test
	constexpr uint32_t max = 1u << 20;
	struct {
		const char *latency;
		uint32_t rate;
		uint32_t quantum;
	} cases[] = {
		{"256/48000", 48000, 256},
		{"512/96000", 48000, 256},
		{"3/2", 48000, 72000},
		{"21/1", 48000, 1008000},
		{"22/1", 48000, max},
		{"89478/1", 48000, max},	 // 4294944000 frames: below 2^32
		{"89479/1", 48000, max},	 // 4294992000: past 2^32
		{"178957/1", 48000, max},	 // past 2^33
		{"1048575/48000", 48000, 1048575},
		{"1048576/48000", 48000, max},
		{"1048577/48000", 48000, max},
		{"1048577", 48000, max},
		{"4294967295/48000", 48000, max},
		{"4294967296/48000", 48000, max},
		{"18446744073709551615/48000", 48000, max},
		{"18446744073709551615/18446744073709551615", 48000, 48000},
		{"99999999999999999999999/48000", 48000, max}, // past 64 bits
		{"18446744073709551615/1", 2147483647, max},
		{"1/1", 2147483647, max},
		{"1/2147483647", 2147483647, 1},
		{"1/96000", 48000, 1},	// half a frame rounds up
		{"1/96001", 48000, 1},	// less than half: still one
		{"1/18446744073709551615", 48000, 1},
		{"1/99999999999999999999999", 48000, 1},
		{"256/0", 48000, 256}, // 0 denominators: frames at the stream's rate
		{"89479/0", 48000, 89479},
		{"18446744073709551615/0", 48000, max},
		{"0/48000", 48000, 1024}, // no latency: the default quantum
		{"0/0", 48000, 1024},
		{"-1/48000", 48000, 1024},
		{"256/-1", 48000, 256},
		{"x/48000", 48000, 1024},
		{"256/x", 48000, 256},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.latency) + " at " + std::to_string(c.rate) + " Hz");
		make_stream((std::string("node.latency=\"") + c.latency + "\"").c_str());
		ASSERT_EQ(connect(build_format(ORU_AUDIO_FORMAT_S16_LE, c.rate, 2),
				  QV_STREAM_FLAG_RT_PROCESS | QV_STREAM_FLAG_INACTIVE),
			  0);
		ASSERT_TRUE(run_until([&] { return record_->state() == QV_STREAM_STATE_PAUSED; })) << record_->error();
		const qv::host::driver_stats st = record_->stats();
		EXPECT_EQ(st.rate, c.rate);
		EXPECT_EQ(st.quantum, c.quantum);
		EXPECT_EQ(st.requested, c.quantum);
		drop_stream();
	}
}

TEST_F(stream_test, buffers_are_mapped_memfd_blocks)
{
	opt_.driver.quantum = 64;
	opt_.driver.max_cycles = 4;
	make_stream();
	std::atomic<int> good{0}, seen{0};
	process_ = [&] {
		struct qv_buffer *b = qv_stream_dequeue_buffer(stream_);
		if (b == nullptr)
			return;
		seen++;
		const struct oru_data &d = b->buffer->datas[0];
		struct stat st;
		if (b->buffer->n_datas == 1 && d.type == ORU_DATA_MemFd && d.fd >= 0 && fstat(static_cast<int>(d.fd), &st) == 0 &&
		    d.data != nullptr && d.maxsize == 64 * 4 && b->requested == 64 && d.chunk != nullptr &&
		    (d.flags & ORU_DATA_FLAG_READWRITE) == ORU_DATA_FLAG_READWRITE)
			good++;
		qv_stream_queue_buffer(stream_, b);
	};
	ASSERT_EQ(connect(build_format(ORU_AUDIO_FORMAT_S16_LE, 48000, 2)), 0);
	ASSERT_TRUE(run_cycles(record_, 4));
	EXPECT_EQ(seen.load(), 4);
	EXPECT_EQ(good.load(), 4);
	EXPECT_EQ(record_->buffer_count(), 8u);
	EXPECT_EQ(record_->block_bytes(), 256u);
}

// Every format with a known sample size: the block is silent when first lent and again after the
// user dirtied it and it came back.
TEST_F(stream_test, silence_per_format_when_lent_and_after_recycling)
{
	struct {
		uint32_t format;
		std::vector<uint8_t> sample;
	} cases[] = {
		{ORU_AUDIO_FORMAT_S8, {0x00}},
		{ORU_AUDIO_FORMAT_U8, {0x80}},
		{ORU_AUDIO_FORMAT_S16_LE, {0, 0}},
		{ORU_AUDIO_FORMAT_U16_LE, {0x00, 0x80}},
		{ORU_AUDIO_FORMAT_U16_BE, {0x80, 0x00}},
		{ORU_AUDIO_FORMAT_U24_LE, {0x00, 0x00, 0x80}},
		{ORU_AUDIO_FORMAT_U24_BE, {0x80, 0x00, 0x00}},
		{ORU_AUDIO_FORMAT_U24_32_LE, {0x00, 0x00, 0x80, 0x00}},
		{ORU_AUDIO_FORMAT_U24_32_BE, {0x00, 0x80, 0x00, 0x00}},
		{ORU_AUDIO_FORMAT_U32_LE, {0x00, 0x00, 0x00, 0x80}},
		{ORU_AUDIO_FORMAT_U32_BE, {0x80, 0x00, 0x00, 0x00}},
		{ORU_AUDIO_FORMAT_U20_LE, {0x00, 0x00, 0x08}},
		{ORU_AUDIO_FORMAT_U18_BE, {0x02, 0x00, 0x00}},
		{ORU_AUDIO_FORMAT_S24_32_BE, {0, 0, 0, 0}},
		{ORU_AUDIO_FORMAT_F32_BE, {0, 0, 0, 0}},
		{ORU_AUDIO_FORMAT_F64_LE, {0, 0, 0, 0, 0, 0, 0, 0}},
		{ORU_AUDIO_FORMAT_ULAW, {0xff}},
		{ORU_AUDIO_FORMAT_ALAW, {0xd5}},
	};
	opt_.driver.quantum = 16;
	opt_.driver.buffers = 1; // the same buffer comes back every cycle
	opt_.driver.max_cycles = 3;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.format);
		destroy_context();
		make_stream();
		std::atomic<int> silent{0}, lent{0};
		process_ = [&] {
			struct qv_buffer *b = qv_stream_dequeue_buffer(stream_);
			if (b == nullptr)
				return;
			lent++;
			struct oru_data &d = b->buffer->datas[0];
			const auto *p = static_cast<const uint8_t *>(d.data);
			bool ok = d.maxsize == 16 * c.sample.size();
			for (uint32_t i = 0; i < d.maxsize; i++)
				ok = ok && p[i] == c.sample[i % c.sample.size()];
			silent += ok;
			memset(d.data, 0x5a, d.maxsize);
			*d.chunk = {0, d.maxsize, static_cast<int32_t>(c.sample.size()), 0};
			b->size = 16;
			qv_stream_queue_buffer(stream_, b);
		};
		ASSERT_EQ(connect(build_format(c.format, 48000, 1)), 0);
		ASSERT_TRUE(run_cycles(record_, 3));
		EXPECT_EQ(lent.load(), 3);
		EXPECT_EQ(silent.load(), 3);
		qv_stream_destroy(stream_);
		stream_ = nullptr;
		qv_core_disconnect(core_);
		core_ = nullptr;
	}
}

// The pool is filled in slices of fill_slice_bytes: a 3-byte silence keeps its step across the
// slices' seams, in every block.
TEST_F(stream_test, silence_of_a_pool_larger_than_a_fill_slice_keeps_its_step)
{
	static_assert(qv::host::fill_slice_bytes % 3 == 0);
	opt_.driver.buffers = 2;
	opt_.driver.buffer_bytes = 3 * 699051; // 2 MiB and 1 byte: the seam lies in the second block
	opt_.driver.max_cycles = 1;
	make_stream();
	std::atomic<int> silent{0};
	process_ = [&] {
		struct qv_buffer *b[2] = {qv_stream_dequeue_buffer(stream_), qv_stream_dequeue_buffer(stream_)};
		for (struct qv_buffer *x : b) {
			if (x == nullptr)
				continue;
			const struct oru_data &d = x->buffer->datas[0];
			const auto *p = static_cast<const uint8_t *>(d.data);
			bool ok = d.maxsize == 3 * 699051;
			for (uint32_t i = 0; ok && i < d.maxsize; i += 3)
				ok = p[i] == 0x00 && p[i + 1] == 0x00 && p[i + 2] == 0x80;
			silent += ok;
			qv_stream_queue_buffer(stream_, x);
		}
	};
	ASSERT_EQ(connect(build_format(ORU_AUDIO_FORMAT_U24_LE, 48000, 1)), 0);
	ASSERT_TRUE(run_cycles(record_, 1));
	EXPECT_EQ(silent.load(), 2);
}

// cancel_setup is asked between the slices of the fill; true ends the set-up there, which is no
// failure of the host's. A pool above the cap is refused without a slice filled.
TEST_F(stream_test, pool_fill_stops_when_cancelled_and_a_pool_above_the_cap_is_refused)
{
	int asked = 0;
	opt_.driver.buffers = 4;
	opt_.driver.buffer_bytes = 4u << 20; // 16 MiB: six slices
	opt_.driver.cancel_setup = [&] { return ++asked == 3; };
	make_stream();
	ASSERT_EQ(connect(build_format(ORU_AUDIO_FORMAT_S16_LE, 48000, 2)), 0);
	ctx().run_until([&] { return record_->state() == QV_STREAM_STATE_ERROR; }, 5s);
	EXPECT_EQ(asked, 3);
	EXPECT_EQ(record_->state(), QV_STREAM_STATE_ERROR);
	EXPECT_EQ(record_->error(), "buffer set-up interrupted");
	EXPECT_EQ(record_->setup_error(), "");
	EXPECT_EQ(record_->buffer_count(), 0u);

	drop_stream();
	destroy_context();
	asked = 0;
	opt_.driver.buffers = 17;
	opt_.driver.buffer_bytes = 64u << 20;
	make_stream();
	ASSERT_EQ(connect(build_format(ORU_AUDIO_FORMAT_S16_LE, 48000, 2)), 0);
	ctx().run_until([&] { return record_->state() == QV_STREAM_STATE_ERROR; }, 5s);
	EXPECT_EQ(asked, 0);
	EXPECT_EQ(record_->setup_error(),
		  "can't allocate buffers: 17 x 67108864 bytes (1140850688) exceed the pool cap of 1073741824 bytes (1 GiB)");
	EXPECT_EQ(record_->error(), record_->setup_error());
}

// Chunks that end in a partial frame, or carry a stride other than the frame size: only whole
// frames of the format reach the recording, so every recorded frame stays aligned.
TEST_F(stream_test, recording_keeps_only_whole_frames)
{
	constexpr uint32_t block = 1000; // not a multiple of the 6-byte frames of S24LE stereo
	constexpr uint32_t frame = 6;
	constexpr uint64_t cycles = 4;
	struct {
		const char *name;
		int32_t stride;
		uint32_t offset, size;
		uint32_t recorded; // bytes per cycle
	} cases[] = {
		{"a partial frame at the end", 6, 0, block, 996},
		{"stride 0", 0, 0, block, 996},
		{"a stride that disagrees with the format", 4, 0, block, 996},
		{"whole frames", 6, 0, 996, 996},
		{"an offset, and a size past the block", 6, 8, block, 990},
		{"less than a frame", 6, 0, 5, 0},
	};
	opt_.driver.quantum = 0;
	opt_.driver.buffer_bytes = block;
	opt_.driver.record_bytes = 1 << 16;
	opt_.driver.max_cycles = cycles;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		destroy_context();
		make_stream();
		// Frame n of the stream is n % 200 in each of its bytes; the rest of the block 0xee.
		uint32_t next = 0;
		process_ = [&] {
			struct qv_buffer *b = qv_stream_dequeue_buffer(stream_);
			if (b == nullptr)
				return;
			struct oru_data &d = b->buffer->datas[0];
			auto *p = static_cast<uint8_t *>(d.data);
			memset(p, 0xee, d.maxsize);
			const uint32_t inside = std::min(c.size, d.maxsize - c.offset);
			for (uint32_t f = 0; f < inside / frame; f++)
				memset(p + c.offset + f * frame, static_cast<int>(next++ % 200), frame);
			*d.chunk = {c.offset, c.size, c.stride, 0};
			b->size = inside / frame;
			qv_stream_queue_buffer(stream_, b);
		};
		ASSERT_EQ(connect(build_format(ORU_AUDIO_FORMAT_S24_LE, 48000, 2)), 0);
		ASSERT_TRUE(run_cycles(record_, cycles));
		ASSERT_TRUE(run_until([&] { return !record_->stats().running; }));
		std::vector<uint8_t> out;
		record_->drain_recording(out);
		ASSERT_EQ(out.size(), cycles * c.recorded);
		size_t misplaced = 0;
		for (size_t i = 0; i < out.size(); i++)
			misplaced += out[i] != (i / frame) % 200;
		EXPECT_EQ(misplaced, 0u);
		const qv::host::driver_stats st = record_->stats();
		EXPECT_EQ(st.record_trimmed, cycles * (std::min(c.size, block - c.offset) - c.recorded));
		EXPECT_EQ(st.record_dropped, 0u);
		qv_stream_destroy(stream_);
		stream_ = nullptr;
		qv_core_disconnect(core_);
		core_ = nullptr;
	}
}

TEST_F(stream_test, dequeue_and_queue_only_inside_process)
{
	make_stream();
	ASSERT_EQ(connect(build_format(ORU_AUDIO_FORMAT_S16_LE, 48000, 2)), 0);
	ASSERT_TRUE(run_until([&] { return record_->state() == QV_STREAM_STATE_STREAMING; }));
	qv::host::log_capture quiet;
	errno = 0;
	EXPECT_EQ(qv_stream_dequeue_buffer(stream_), nullptr);
	EXPECT_EQ(errno, EPERM);
	struct qv_buffer fake = {};
	EXPECT_EQ(qv_stream_queue_buffer(stream_, &fake), -EPERM);
	EXPECT_EQ(qv::host::thread_violations(), 2u);
	qv::host::reset_thread_violations();
}

TEST_F(stream_test, queueing_a_foreign_or_twice_queued_buffer_is_refused)
{
	opt_.driver.max_cycles = 1;
	make_stream();
	std::atomic<int> foreign{1}, twice{1};
	process_ = [&] {
		struct qv_buffer fake = {};
		foreign = qv_stream_queue_buffer(stream_, &fake);
		struct qv_buffer *b = qv_stream_dequeue_buffer(stream_);
		qv_stream_queue_buffer(stream_, b);
		twice = qv_stream_queue_buffer(stream_, b);
	};
	ASSERT_EQ(connect(build_format(ORU_AUDIO_FORMAT_S16_LE, 48000, 2)), 0);
	ASSERT_TRUE(run_cycles(record_, 1));
	EXPECT_EQ(foreign.load(), -EINVAL);
	EXPECT_EQ(twice.load(), -EINVAL);
	EXPECT_EQ(record_->stats().queued, 1u);
}

TEST_F(stream_test, listener_changes_and_destroy_do_not_wait_for_a_long_period)
{
	opt_.driver.freewheel = false;
	opt_.driver.quantum = 96000; // a two-second period at 48 kHz
	make_stream();
	ASSERT_EQ(connect(build_format(ORU_AUDIO_FORMAT_S16_LE, 48000, 2)), 0);
	ASSERT_TRUE(run_until([&] { return record_->stats().running; }));
	const auto start = std::chrono::steady_clock::now();
	static const struct qv_stream_events none = {.version = QV_VERSION_STREAM_EVENTS};
	struct oru_hook extra = {};
	qv_stream_add_listener(stream_, &extra, &none, nullptr); // holds the driver between cycles
	oru_hook_remove(&extra);
	qv_stream_destroy(stream_); // stops it
	stream_ = nullptr;
	EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

// The test module through the driver: counts, checks and the last chunk.
class driver_test : public host_test {
protected:
	std::shared_ptr<qv::host::stream_record> run_module(const char *args, uint64_t cycles)
	{
		opt_.driver.max_cycles = cycles;
		last_ = load(args);
		EXPECT_EQ(last_.status, qv::host::load_status::ok) << last_.error;
		if (!last_.module)
			return nullptr;
		auto s = last_.module->streams().at(0);
		EXPECT_TRUE(run_cycles(s, cycles));
		EXPECT_TRUE(run_until([&] { return !s->stats().running; }));
		return s;
	}
	void TearDown() override
	{
		if (last_.module)
			unload(last_.module);
		host_test::TearDown();
	}
	qv::host::load_result last_;
};

TEST_F(driver_test, cycles_frames_bytes_and_the_last_chunk)
{
	const auto s = run_module(nullptr, 50);
	ASSERT_NE(s, nullptr);
	const qv::host::driver_stats st = s->stats();
	EXPECT_EQ(st.cycles, 50u);
	EXPECT_EQ(st.quantum, 1024u);
	EXPECT_EQ(st.requested, 1024u);
	EXPECT_EQ(st.rate, 48000u);
	EXPECT_EQ(st.frames, 50u * 1024);
	EXPECT_EQ(st.bytes, 50u * 4096);
	EXPECT_EQ(st.queued, 50u);
	EXPECT_EQ(st.empty_cycles, 0u);
	ASSERT_TRUE(st.have_last);
	EXPECT_EQ(st.last_chunk, (qv::host::chunk_info{0, 4096, 4}));
	EXPECT_EQ(st.last_frames, 1024u);
	EXPECT_EQ(st.chunk_out_of_bounds + st.chunk_bad_stride + st.chunk_offset_nonzero + st.chunk_size_not_frames +
			  st.frames_mismatch,
		  0u);
	EXPECT_LE(st.callback_p50_ns, st.callback_p99_ns);
	EXPECT_LE(st.callback_p99_ns, st.callback_max_ns);
	EXPECT_GT(st.callback_max_ns, 0u);
	EXPECT_EQ(st.policy, "SCHED_OTHER (SCHED_FIFO not asked for)");
}

// A destroyed stream's record keeps its final statistics, percentiles included, though the time
// samples they were selected from are gone.
TEST_F(driver_test, a_destroyed_stream_keeps_its_final_statistics)
{
	struct {
		uint32_t time_samples;
		uint64_t cycles, samples;
	} cases[] = {
		{65536, 50, 50},
		{8, 50, 8}, // the last 8 cycles
		{0, 5, 1},  // a window of at least one
	};
	for (const auto &c : cases) {
		SCOPED_TRACE("time_samples " + std::to_string(c.time_samples));
		destroy_context();
		opt_.driver.time_samples = c.time_samples;
		const auto s = run_module(nullptr, c.cycles);
		ASSERT_NE(s, nullptr);
		const qv::host::driver_stats live = s->stats();
		const qv::host::callback_times fresh = s->callback_percentiles();
		EXPECT_EQ(live.callback_samples, c.samples);
		EXPECT_EQ(fresh.samples, c.samples);
		EXPECT_EQ(live.callback_p50_ns, fresh.p50_ns) << "a stopped driver's percentiles are exact";
		EXPECT_EQ(live.callback_p99_ns, fresh.p99_ns);
		EXPECT_EQ(live.callback_max_ns, fresh.max_ns);
		EXPECT_LE(fresh.p50_ns, fresh.p99_ns);
		EXPECT_LE(fresh.p99_ns, fresh.max_ns);
		EXPECT_GT(fresh.max_ns, 0u);

		unload(last_.module);
		last_ = {};
		ASSERT_TRUE(s->destroyed());
		const qv::host::driver_stats gone = s->stats();
		EXPECT_EQ(gone.cycles, c.cycles);
		EXPECT_EQ(gone.queued, c.cycles);
		EXPECT_EQ(gone.callback_samples, c.samples);
		EXPECT_EQ(gone.callback_p50_ns, live.callback_p50_ns);
		EXPECT_EQ(gone.callback_p99_ns, live.callback_p99_ns);
		EXPECT_EQ(gone.callback_max_ns, live.callback_max_ns);
		const qv::host::callback_times kept = s->callback_percentiles();
		EXPECT_EQ(kept.samples, c.samples) << "asked for fresh ones, the record gives its final ones";
		EXPECT_EQ(kept.p99_ns, fresh.p99_ns);
	}
}

// Polling stats() while the driver cycles reuses the last selection of percentiles until it is
// percentile_refresh_ms old; callback_percentiles() selects anew; once the driver stops they are
// exact again.
TEST_F(driver_test, polling_stats_reuses_the_last_selection_while_cycling)
{
	opt_.driver.percentile_refresh_ms = UINT32_MAX; // never old within this test
	opt_.driver.max_cycles = 0;
	last_ = load(nullptr);
	ASSERT_EQ(last_.status, qv::host::load_status::ok) << last_.error;
	const auto s = last_.module->streams().at(0);
	ASSERT_TRUE(run_until([&] { return s->stats().cycles >= 10; }));
	const qv::host::driver_stats first = s->stats();
	ASSERT_GT(first.callback_samples, 0u);
	ASSERT_TRUE(run_until([&] { return s->stats().cycles >= first.cycles + 100; }));
	const qv::host::driver_stats later = s->stats();
	EXPECT_TRUE(later.running);
	EXPECT_EQ(later.callback_samples, first.callback_samples) << "a poll made no new selection";
	EXPECT_EQ(later.callback_p50_ns, first.callback_p50_ns);
	EXPECT_EQ(later.callback_p99_ns, first.callback_p99_ns);
	EXPECT_GE(later.callback_max_ns, later.callback_p99_ns);

	const qv::host::callback_times fresh = s->callback_percentiles();
	EXPECT_GE(fresh.samples, std::min<uint64_t>(later.cycles, 65536));
	EXPECT_EQ(s->stats().callback_samples, fresh.samples) << "the fresh selection is the one reused";

	unload(last_.module);
	last_ = {};
	const qv::host::driver_stats end = s->stats();
	EXPECT_FALSE(end.running);
	EXPECT_EQ(end.callback_samples, std::min<uint64_t>(end.cycles, 65536));
}

TEST_F(driver_test, quantum_sources)
{
	struct {
		const char *name;
		std::optional<uint32_t> option;
		std::optional<uint32_t> bytes;
		const char *args;
		uint32_t quantum, requested, block;
		qv::host::chunk_info chunk;
	} cases[] = {
		{"default", std::nullopt, std::nullopt, nullptr, 1024, 1024, 4096, {0, 4096, 4}},
		{"node.latency", std::nullopt, std::nullopt, "node.latency=256/48000", 256, 256, 1024, {0, 1024, 4}},
		{"node.latency at another rate", std::nullopt, std::nullopt, "node.latency=512/96000", 256, 256, 1024, {0, 1024, 4}},
		{"option wins", 128u, std::nullopt, "node.latency=256/48000", 128, 128, 512, {0, 512, 4}},
		{"quantum 0: the module fills the block", 0u, std::nullopt, nullptr, 1024, 0, 4096, {0, 4096, 4}},
		{"quantum 0 with an odd block", 0u, 1000u, "audio.format=S24LE", 1024, 0, 1000, {0, 1000, 6}},
		{"requested capped by a small block", 64u, 100u, nullptr, 64, 64, 100, {0, 100, 4}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		destroy_context();
		opt_.driver.quantum = c.option;
		opt_.driver.buffer_bytes = c.bytes;
		const auto s = run_module(c.args, 3);
		ASSERT_NE(s, nullptr);
		const auto st = s->stats();
		EXPECT_EQ(st.quantum, c.quantum);
		EXPECT_EQ(st.requested, c.requested);
		EXPECT_EQ(s->block_bytes(), c.block);
		EXPECT_EQ(st.last_chunk, c.chunk);
		unload(last_.module);
		last_ = {};
	}
}

TEST_F(driver_test, chunk_checks_are_reported)
{
	struct {
		const char *args;
		uint64_t qv::host::driver_stats::*counter;
	} cases[] = {
		{"chunk-stride=3", &qv::host::driver_stats::chunk_bad_stride},
		{"chunk-offset=8", &qv::host::driver_stats::chunk_offset_nonzero},
		{"chunk-size=5000", &qv::host::driver_stats::chunk_out_of_bounds},
		{"chunk-size=4001", &qv::host::driver_stats::chunk_size_not_frames},
		{"chunk-size=400", &qv::host::driver_stats::frames_mismatch},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args);
		destroy_context();
		const auto s = run_module(c.args, 5);
		ASSERT_NE(s, nullptr);
		EXPECT_EQ(s->stats().*c.counter, 5u);
		EXPECT_EQ(s->stats().queued, 5u) << "reported, not enforced";
		unload(last_.module);
		last_ = {};
	}
}

// A pause stops the driver after exactly N cycles until it is moved on, back to back and at the
// stream's rate alike; a hold while it is paused and a stop of the stream both work there.
TEST_F(driver_test, a_pause_stops_the_driver_at_an_exact_cycle)
{
	static const struct qv_stream_events none = {.version = QV_VERSION_STREAM_EVENTS};
	for (const bool freewheel : {true, false}) {
		for (const uint64_t n : {0u, 1u, 7u, 100u}) {
			SCOPED_TRACE(std::string(freewheel ? "freewheel" : "timed") + ", pause at " + std::to_string(n));
			destroy_context();
			opt_.driver.freewheel = freewheel;
			opt_.driver.quantum = 16; // a third of a millisecond at 48 kHz
			opt_.driver.max_cycles = n + 20;
			last_ = load(nullptr);
			ASSERT_EQ(last_.status, qv::host::load_status::ok) << last_.error;
			const auto s = last_.module->streams().at(0);
			s->pause_at(n); // before the stream starts
			ASSERT_TRUE(run_until([&] { return s->paused(); }));
			EXPECT_EQ(s->stats().cycles, n);
			EXPECT_TRUE(s->stats().running);

			// A listener change holds the driver and lets it go: it stays at its pause.
			struct oru_hook extra = {};
			qv_stream_add_listener(s->c_stream(), &extra, &none, nullptr);
			oru_hook_remove(&extra);
			ctx().iterate();
			EXPECT_TRUE(s->paused());
			EXPECT_EQ(s->stats().cycles, n);

			s->pause_at(n + 5);
			ASSERT_TRUE(run_until([&] { return s->paused() && s->stats().cycles == n + 5; }));
			EXPECT_EQ(s->stats().cycles, n + 5);

			// A pause at the last cycle is kept; cleared, the driver runs to its end.
			s->pause_at(n + 20);
			ASSERT_TRUE(run_until([&] { return s->paused(); }));
			EXPECT_EQ(s->stats().cycles, n + 20);
			s->pause_at(std::nullopt);
			ASSERT_TRUE(run_until([&] { return !s->stats().running; }));
			EXPECT_FALSE(s->paused());
			EXPECT_EQ(s->stats().cycles, n + 20);
			unload(last_.module);
			last_ = {};
		}
	}
}

TEST_F(driver_test, a_pause_already_passed_stops_before_the_next_cycle_and_a_stop_ends_it)
{
	opt_.driver.max_cycles = 0;
	last_ = load(nullptr);
	ASSERT_EQ(last_.status, qv::host::load_status::ok) << last_.error;
	const auto s = last_.module->streams().at(0);
	ASSERT_TRUE(run_until([&] { return s->stats().cycles >= 10; }));
	s->pause_at(5);
	ASSERT_TRUE(run_until([&] { return s->paused(); }));
	const uint64_t at = s->stats().cycles;
	EXPECT_GE(at, 10u);
	ctx().iterate();
	EXPECT_EQ(s->stats().cycles, at) << "no cycle while paused";
	unload(last_.module); // destroys the stream, which stops the paused driver
	last_ = {};
	EXPECT_TRUE(s->destroyed());
	EXPECT_FALSE(s->stats().running);
	EXPECT_FALSE(s->paused());
	EXPECT_EQ(s->stats().cycles, at);
}

TEST_F(driver_test, a_module_that_never_queues_gives_empty_cycles)
{
	opt_.driver.buffers = 3;
	qv::host::set_log_topics("mod.test:4");
	qv::host::log_capture cap;
	const auto s = run_module("no-queue=1", 10);
	ASSERT_NE(s, nullptr);
	const auto st = s->stats();
	EXPECT_EQ(st.empty_cycles, 10u);
	EXPECT_EQ(st.frames, 0u);
	EXPECT_EQ(st.dequeue_failures, 7u);
	EXPECT_FALSE(st.have_last);
	EXPECT_NE(cap.text().find("out of buffers: Broken pipe"), std::string::npos) << cap.text();
	qv::host::set_log_topics("");
}

TEST_F(driver_test, recorder_gets_the_chunks_bytes)
{
	opt_.driver.record_bytes = 1 << 16;
	opt_.driver.quantum = 32;
	const auto s = run_module("write=0x11", 6);
	ASSERT_NE(s, nullptr);
	std::vector<uint8_t> out;
	EXPECT_EQ(s->drain_recording(out), 6u * 128);
	ASSERT_EQ(out.size(), 6u * 128);
	EXPECT_EQ(std::count(out.begin(), out.end(), 0x11), static_cast<long>(out.size()));
	EXPECT_EQ(s->drain_recording(out), 0u);
	EXPECT_EQ(s->stats().record_dropped, 0u);
}

// The recorded bytes outlive the stream until they are drained; the ring goes with the drain
// that empties it.
TEST_F(driver_test, recorded_bytes_outlive_the_stream_until_drained)
{
	for (const bool drained_before : {false, true}) {
		SCOPED_TRACE(drained_before ? "drained before the destroy" : "drained after");
		destroy_context();
		opt_.driver.record_bytes = 1 << 16;
		opt_.driver.quantum = 32;
		const auto s = run_module("write=0x11", 6);
		ASSERT_NE(s, nullptr);
		std::vector<uint8_t> out;
		if (drained_before) {
			EXPECT_EQ(s->drain_recording(out), 6u * 128);
		}
		unload(last_.module);
		last_ = {};
		ASSERT_TRUE(s->destroyed());
		EXPECT_EQ(s->drain_recording(out), drained_before ? 0u : 6u * 128);
		ASSERT_EQ(out.size(), 6u * 128);
		EXPECT_EQ(std::count(out.begin(), out.end(), 0x11), static_cast<long>(out.size()));
		EXPECT_EQ(s->drain_recording(out), 0u);
		EXPECT_EQ(out.size(), 6u * 128);
		EXPECT_EQ(s->stats().record_dropped, 0u);
	}
}

TEST_F(driver_test, a_source_that_writes_nothing_records_silence)
{
	opt_.driver.record_bytes = 1 << 16;
	opt_.driver.quantum = 32;
	opt_.driver.buffers = 2;
	const auto s = run_module("audio.format=U8 audio.channels=1", 8);
	ASSERT_NE(s, nullptr);
	std::vector<uint8_t> out;
	s->drain_recording(out);
	ASSERT_EQ(out.size(), 8u * 32);
	EXPECT_EQ(std::count(out.begin(), out.end(), 0x80), static_cast<long>(out.size()));
}

// Freewheel outruns any drainer: with a recorder the driver waits for room between cycles, so
// nothing is lost however slowly the ring is drained.
class freewheel_record_test : public driver_test {
protected:
	static constexpr uint32_t cycle_bytes = 1024 * 4; // the default quantum of S16 stereo
	static constexpr uint64_t cycles = 300;

	void SetUp() override
	{
		driver_test::SetUp();
		// Four cycles' worth; two buffers, so that one cycle may record at most two blocks.
		opt_.driver.record_bytes = 4 * cycle_bytes;
		opt_.driver.buffers = 2;
		opt_.driver.max_cycles = cycles;
	}

	std::shared_ptr<qv::host::stream_record> start()
	{
		last_ = load("write=0x11");
		EXPECT_EQ(last_.status, qv::host::load_status::ok) << last_.error;
		if (!last_.module)
			return nullptr;
		auto s = last_.module->streams().at(0);
		EXPECT_TRUE(run_until([&] { return s->stats().running; }));
		return s;
	}

	// Cycles run while nobody drains: until the ring lacks room for two more blocks.
	static constexpr uint64_t undrained_cycles = 3;

	void expect_stalled(const std::shared_ptr<qv::host::stream_record> &s)
	{
		ASSERT_TRUE(run_until([&] { return s->stats().cycles >= undrained_cycles; }));
		std::this_thread::sleep_for(20ms);
		EXPECT_EQ(s->stats().cycles, undrained_cycles) << "the driver waits for the drainer";
		EXPECT_EQ(s->stats().record_dropped, 0u);
	}
};

TEST_F(freewheel_record_test, waits_for_the_drainer_instead_of_dropping)
{
	const auto s = start();
	ASSERT_NE(s, nullptr);
	expect_stalled(s);
	// A drainer far slower than the cycles.
	std::vector<uint8_t> out;
	const auto give_up = std::chrono::steady_clock::now() + 5s;
	while (s->stats().running && std::chrono::steady_clock::now() < give_up) {
		s->drain_recording(out);
		std::this_thread::sleep_for(200us);
	}
	s->drain_recording(out);
	EXPECT_EQ(s->stats().cycles, cycles);
	EXPECT_EQ(s->stats().record_dropped, 0u);
	ASSERT_EQ(out.size(), cycles * cycle_bytes);
	EXPECT_EQ(std::count(out.begin(), out.end(), 0x11), static_cast<long>(out.size()));
}

TEST_F(freewheel_record_test, a_hold_and_a_stop_end_the_wait)
{
	const auto s = start();
	ASSERT_NE(s, nullptr);
	expect_stalled(s);
	const auto begin = std::chrono::steady_clock::now();
	// A listener change holds the driver between cycles, and lets it go again.
	static const struct qv_stream_events none = {.version = QV_VERSION_STREAM_EVENTS};
	struct oru_hook extra = {};
	qv_stream_add_listener(s->c_stream(), &extra, &none, nullptr);
	oru_hook_remove(&extra);
	EXPECT_EQ(s->stats().cycles, undrained_cycles);
	unload(last_.module); // stops the driver while it waits
	last_ = {};
	EXPECT_FALSE(s->stats().running);
	EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s) << "a wait that misses the stop flag hangs here";
	EXPECT_EQ(s->stats().record_dropped, 0u);
}

// At the stream's rate the cycles keep their timing: what the ring has no room for is dropped
// and counted.
TEST_F(driver_test, timed_recording_drops_what_does_not_fit)
{
	opt_.driver.freewheel = false;
	opt_.driver.quantum = 96; // 2 ms at 48 kHz, 384 bytes of S16 stereo
	opt_.driver.record_bytes = 1000;
	const auto s = run_module("write=0x11", 10);
	ASSERT_NE(s, nullptr);
	std::vector<uint8_t> out;
	s->drain_recording(out);
	EXPECT_EQ(out.size(), 2u * 384);
	EXPECT_EQ(s->stats().record_dropped, 8u * 384);
}

// A chunk larger than the ring asked for is recorded whole: the host grows the ring to the
// largest chunk, and in freewheel to a cycle's worth, however small a ring the options ask for.
TEST_F(driver_test, chunk_larger_than_the_ring_is_recorded)
{
	const struct {
		const char *name;
		bool freewheel;
		uint32_t buffers;
		uint64_t cycles;
	} cases[] = {
		{"at the stream's rate, one cycle", false, 8, 1},
		{"freewheel, drained while it runs", true, 2, 20},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		destroy_context();
		opt_.driver.freewheel = c.freewheel;
		opt_.driver.quantum = 96; // 384 bytes of S16 stereo
		opt_.driver.buffers = c.buffers;
		opt_.driver.record_bytes = 100;
		opt_.driver.max_cycles = c.cycles;
		last_ = load("write=0x11");
		ASSERT_EQ(last_.status, qv::host::load_status::ok) << last_.error;
		const auto s = last_.module->streams().at(0);
		std::vector<uint8_t> out;
		// Drained in small slices, as a slow writer would.
		EXPECT_TRUE(run_until([&] {
			s->drain_recording(out, 128);
			return s->stats().cycles >= c.cycles && !s->stats().running;
		}));
		s->drain_recording(out);
		EXPECT_EQ(s->stats().record_dropped, 0u);
		EXPECT_EQ(out.size(), c.cycles * 384);
		EXPECT_EQ(std::count(out.begin(), out.end(), 0x11), static_cast<long>(out.size()));
		unload(last_.module);
		last_ = {};
	}
}

// A bounded drain takes the oldest bytes and leaves the rest for the next one.
TEST_F(driver_test, drain_takes_at_most_what_it_is_asked_for)
{
	opt_.driver.record_bytes = 1 << 16;
	opt_.driver.quantum = 32;
	const auto s = run_module("audio.format=U8 audio.channels=1", 3);
	ASSERT_NE(s, nullptr);
	std::vector<uint8_t> out;
	EXPECT_EQ(s->drain_recording(out, 40), 40u);
	EXPECT_EQ(out.size(), 40u);
	EXPECT_EQ(s->drain_recording(out, 1000), 3u * 32 - 40);
	EXPECT_EQ(s->drain_recording(out, 1000), 0u);
	EXPECT_EQ(out.size(), 3u * 32);
}

TEST_F(driver_test, timed_cycles_follow_the_rate)
{
	opt_.driver.freewheel = false;
	opt_.driver.quantum = 96; // 2 ms at 48 kHz
	const auto start = std::chrono::steady_clock::now();
	const auto s = run_module(nullptr, 10);
	const auto took = std::chrono::steady_clock::now() - start;
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->stats().cycles, 10u);
	// Ten cycles on a 2 ms period take at least nine periods.
	EXPECT_GE(took, 18ms);
}

} // namespace
