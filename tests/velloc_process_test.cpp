// The velloc module's process callback as the host's driver sees it: the chunk and frame count it
// writes for every combination of requested frames, block size and frame size, a cycle without
// a buffer, and that the real-time thread never allocates, with info logging off and on.
#include "host_fixture.h"

#include <quorvel/quorvel.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using qv::host::fault_op;
using qv::host::leak_counts;
using qv::host::load_status;

// The texts of the lines that capture_stream_process logged at level:
//   [I][mod.velloc] module-velloc.cpp:LINE capture_stream_process(): TEXT
std::vector<std::string> process_lines(const std::string &log, char level)
{
	const std::string head = std::string("[") + level + "][mod.velloc] module-velloc.cpp:";
	const std::string_view func = " capture_stream_process(): ";
	std::vector<std::string> out;
	for (size_t pos = 0, end; pos < log.size(); pos = end + 1) {
		end = log.find('\n', pos);
		if (end == std::string::npos)
			end = log.size();
		const std::string_view line(log.data() + pos, end - pos);
		if (line.rfind(head, 0) != 0)
			continue;
		size_t p = head.size();
		while (p < line.size() && line[p] >= '0' && line[p] <= '9')
			p++;
		if (p == head.size() || line.substr(p, func.size()) != func)
			continue;
		out.emplace_back(line.substr(p + func.size()));
	}
	return out;
}

// "fill buffer data 0xHEX with up to BYTES bytes"
bool is_fill_line(std::string_view text, uint32_t bytes)
{
	const std::string_view start = "fill buffer data 0x";
	if (text.rfind(start, 0) != 0)
		return false;
	size_t p = start.size();
	while (p < text.size() && ((text[p] >= '0' && text[p] <= '9') || (text[p] >= 'a' && text[p] <= 'f')))
		p++;
	return p > start.size() && text.substr(p) == " with up to " + std::to_string(bytes) + " bytes";
}

class velloc_process : public host_test {
protected:
	// Loads velloc and runs exactly n cycles.
	std::shared_ptr<qv::host::stream_record> run(const char *args, uint64_t n, const char *name = "velloc")
	{
		opt_.driver.max_cycles = n;
		lr_ = load(args, name);
		if (lr_.status != load_status::ok) {
			ADD_FAILURE() << lr_.error;
			return nullptr;
		}
		auto s = lr_.module->streams().at(0);
		EXPECT_TRUE(run_until([&] { return s->stats().cycles >= n && !s->stats().running; },
				      std::chrono::seconds(60)))
			<< s->stats().cycles << " cycles";
		return s;
	}

	void unload_clean()
	{
		unload(lr_.module);
		EXPECT_EQ(qv::host::live_objects(), leak_counts{});
	}

	qv::host::load_result lr_;
};

struct chunk_case {
	const char *name;
	std::optional<uint32_t> quantum; // frames requested per cycle
	uint32_t block;			 // each block's maxsize
	const char *args;
	uint32_t size, stride;
	uint64_t frames;
};

const chunk_case chunk_cases[] = {
	{"requested 0: the whole block", 0u, 4096, nullptr, 4096, 4, 1024},
	{"requested 256 fits", 256u, 4096, nullptr, 1024, 4, 256},
	{"requested 256 fits exactly", 256u, 1024, nullptr, 1024, 4, 256},
	{"requested 0, block not a multiple of the frame", 0u, 1000, "stream.props={ audio.format=S24LE }", 1000, 6,
	 166},
	{"requested 256, frame 6", 256u, 4096, "stream.props={ audio.format=S24LE }", 1536, 6, 256},
	{"requested 1", 1u, 4096, "stream.props={ audio.format=F32LE audio.channels=6 }", 24, 24, 1},
	{"default quantum and block", std::nullopt, 0, nullptr, 4096, 4, 1024},
};

TEST_F(velloc_process, chunk_and_frame_count_table)
{
	constexpr uint64_t n = 8;
	for (const chunk_case &c : chunk_cases) {
		SCOPED_TRACE(c.name);
		opt_.driver.quantum = c.quantum;
		opt_.driver.buffer_bytes = c.block != 0 ? std::optional<uint32_t>(c.block) : std::nullopt;
		auto s = run(c.args, n);
		ASSERT_NE(s, nullptr);
		const qv::host::driver_stats st = s->stats();
		EXPECT_EQ(st.requested, c.quantum.value_or(1024));
		ASSERT_TRUE(st.have_last);
		EXPECT_EQ(st.last_chunk, (qv::host::chunk_info{0, c.size, static_cast<int32_t>(c.stride)}));
		EXPECT_EQ(st.last_frames, c.frames);
		EXPECT_EQ(st.queued, n);
		EXPECT_EQ(st.empty_cycles, 0u);
		EXPECT_EQ(st.bytes, n * c.size);
		EXPECT_EQ(st.frames, n * c.frames);
		// never more than the block holds, and the count agrees with the chunk
		EXPECT_EQ(st.chunk_out_of_bounds, 0u);
		EXPECT_EQ(st.chunk_bad_stride, 0u);
		EXPECT_EQ(st.chunk_offset_nonzero, 0u);
		EXPECT_EQ(st.frames_mismatch, 0u);
		EXPECT_EQ(st.chunk_size_not_frames, c.size % c.stride != 0 ? n : 0u);
		unload_clean();
		destroy_context();
	}
}

// requested x frame size above maxsize: the chunk holds the whole frames that fit, none when the
// block is smaller than one frame (the buffer is still queued); it used to hold the whole block, a
// partial frame included. requested 0 still takes the whole block, whole frames or not.
struct fit_case {
	uint32_t requested, block;
	const char *args; // the frame size
	uint32_t frame;
	uint32_t size;
	uint64_t frames;
};

const char *const frame_1 = "audio.channels=1 stream.props={ audio.format=U8 }";
const char *const frame_4 = nullptr; // S16 x 2
const char *const frame_6 = "stream.props={ audio.format=S24LE }";
const char *const frame_512 = "audio.channels=64 stream.props={ audio.format=F64LE }";

const fit_case fit_cases[] = {
	{256, 6, frame_4, 4, 4, 1},
	{2, 6, frame_4, 4, 4, 1},
	{256, 1000, frame_4, 4, 1000, 250},
	{257, 1024, frame_4, 4, 1024, 256},
	{256, 1023, frame_4, 4, 1020, 255},
	{16, 3, frame_4, 4, 0, 0},
	{1, 3, frame_4, 4, 0, 0},
	{1024, 1000, frame_6, 6, 996, 166},
	{167, 1000, frame_6, 6, 996, 166},
	{166, 1000, frame_6, 6, 996, 166}, // fits exactly
	{100, 599, frame_6, 6, 594, 99},
	{2, 7, frame_6, 6, 6, 1},
	{1, 5, frame_6, 6, 0, 0},
	{10, 7, frame_1, 1, 7, 7},
	{1u << 20, 4096, frame_512, 512, 4096, 8},
	{1u << 20, 4097, frame_512, 512, 4096, 8},
	{1u << 20, 511, frame_512, 512, 0, 0},
	// requested 0: the whole block
	{0, 1000, frame_6, 6, 1000, 166},
	{0, 3, frame_4, 4, 3, 0},
	{0, 6, frame_4, 4, 6, 1},
};

TEST_F(velloc_process, partial_frame_chunks_queue_only_whole_frames)
{
	constexpr uint64_t n = 4;
	for (const fit_case &c : fit_cases) {
		SCOPED_TRACE("requested " + std::to_string(c.requested) + ", block " + std::to_string(c.block) +
			     ", frame " + std::to_string(c.frame));
		opt_.driver.quantum = c.requested;
		opt_.driver.buffer_bytes = c.block;
		auto s = run(c.args, n);
		ASSERT_NE(s, nullptr);
		ASSERT_EQ(s->format().frame_size, c.frame);
		ASSERT_EQ(s->block_bytes(), c.block);
		const qv::host::driver_stats st = s->stats();
		ASSERT_TRUE(st.have_last);
		EXPECT_EQ(st.last_chunk, (qv::host::chunk_info{0, c.size, static_cast<int32_t>(c.frame)}));
		EXPECT_EQ(st.last_frames, c.frames);
		EXPECT_EQ(st.queued, n) << "every buffer goes back, an empty one too";
		EXPECT_EQ(st.empty_cycles, 0u);
		EXPECT_EQ(st.bytes, n * c.size);
		EXPECT_EQ(st.frames, n * c.frames);
		EXPECT_EQ(st.chunk_out_of_bounds, 0u);
		EXPECT_EQ(st.frames_mismatch, 0u);
		EXPECT_EQ(st.chunk_size_not_frames, c.requested == 0 && c.size % c.frame != 0 ? n : 0u);
		unload_clean();
		destroy_context();
	}
}

TEST_F(velloc_process, no_buffer_logs_and_queues_nothing)
{
	constexpr uint64_t n = 5;
	ASSERT_EQ(qv::host::set_log_topics("mod.velloc:4"), 0);
	ASSERT_EQ(qv::host::arm_fault(fault_op::stream_dequeue_buffer, 1, ENOBUFS, true), 0);
	qv::host::log_capture log;
	auto s = run(nullptr, n);
	ASSERT_NE(s, nullptr);
	const qv::host::driver_stats st = s->stats();
	EXPECT_EQ(st.queued, 0u);
	EXPECT_EQ(st.empty_cycles, n);
	EXPECT_EQ(st.dequeue_failures, n);
	EXPECT_FALSE(st.have_last);
	EXPECT_EQ(qv::host::fault_hits(fault_op::stream_dequeue_buffer), n);

	// one debug line per cycle, and nothing else from process
	const std::string text = log.text();
	EXPECT_EQ(process_lines(text, 'D'),
		  std::vector<std::string>(n, std::string("out of buffers: ") + strerror(ENOBUFS)));
	EXPECT_EQ(text.find("fill buffer data"), std::string::npos);
	qv::host::disarm_all_faults();
	unload_clean();
}

TEST_F(velloc_process, buffers_come_back_after_a_missing_one)
{
	// the 2nd dequeue fails once: that cycle is empty, the others produce as usual
	ASSERT_EQ(qv::host::arm_fault(fault_op::stream_dequeue_buffer, 2, ENOBUFS), 0);
	auto s = run(nullptr, 6);
	ASSERT_NE(s, nullptr);
	const qv::host::driver_stats st = s->stats();
	EXPECT_EQ(st.empty_cycles, 1u);
	EXPECT_EQ(st.queued, 5u);
	EXPECT_EQ(st.frames, 5u * 1024);
	qv::host::disarm_all_faults();
	unload_clean();
}

// Allocations on the real-time thread, counted by the host in every build.
struct alloc_case {
	const char *name;
	const char *module;
	const char *args;
	const char *topics; // log levels while running
	bool allocates;
};

const alloc_case alloc_cases[] = {
	{"info logging off", "velloc", nullptr, "", false},
	{"info logging on", "velloc", nullptr, "mod.velloc:3", false},
	{"debug logging on", "velloc", nullptr, "mod.velloc:5", false},
	// the counter itself: the test module allocates in process when asked to
	{"a module that allocates", "test", "alloc=1", "", true},
};

TEST_F(velloc_process, real_time_thread_never_allocates)
{
	constexpr uint64_t n = 20000;
	for (const alloc_case &c : alloc_cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(qv::host::set_log_topics(c.topics), 0);
		const uint64_t before = qv::host::rt_allocations();
		std::optional<qv::host::log_capture> log;
		if (c.topics[0] != '\0')
			log.emplace();
		auto s = run(c.args, n, c.module);
		ASSERT_NE(s, nullptr);
		const qv::host::driver_stats st = s->stats();
		EXPECT_EQ(st.cycles, n);
		EXPECT_EQ(st.queued, n);
		if (c.allocates) {
			EXPECT_GE(st.rt_allocations, n);
			EXPECT_GT(qv::host::rt_allocations(), before);
		} else {
			EXPECT_EQ(st.rt_allocations, 0u);
			EXPECT_EQ(qv::host::rt_allocations(), before);
		}
		if (log) {
			// every buffer was announced, with the block's address and the byte count
			const std::vector<std::string> lines = process_lines(log->text(), 'I');
			uint64_t count = 0;
			for (const std::string &l : lines)
				count += is_fill_line(l, 4096);
			EXPECT_EQ(lines.size(), n);
			EXPECT_EQ(count, n);
		}
		unload_clean();
		log.reset();
		destroy_context();
	}
}

} // namespace
