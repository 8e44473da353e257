// The output rules the driver checks on every queued chunk of every cycle: the first chunk that
// broke each rule, the float sample rules, whether the samples stay one constant, overruns judged
// on the thread's CPU time, and the breach kept for reports when the stream is destroyed.
#include "host_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

using qv::host::chunk_rule;
using qv::host::sample_rule;

class output_rules_test : public host_test {
protected:
	// Loads the test module with args, runs n cycles, and gives back the final statistics after
	// the module is unloaded (the stream destroyed, its breach noted).
	qv::host::driver_stats run(const char *args, uint64_t n)
	{
		opt_.driver.max_cycles = n;
		auto lr = load(args);
		EXPECT_EQ(lr.status, qv::host::load_status::ok) << lr.error;
		if (lr.status != qv::host::load_status::ok)
			return {};
		auto s = lr.module->streams().at(0);
		EXPECT_TRUE(run_cycles(s, n));
		unload(lr.module);
		return s->stats();
	}

	size_t sample(sample_rule r) { return static_cast<size_t>(r); }
};

TEST_F(output_rules_test, the_first_chunk_over_its_block_names_its_cycle_chunk_and_block)
{
	qv::host::reset_output_breaches();
	// S16 stereo, 1024 frames: a 4096-byte block, a chunk of 4100
	const qv::host::driver_stats s = run("chunk-size=4100", 3);
	EXPECT_EQ(s.chunk_out_of_bounds, 3u);
	const qv::host::chunk_offense &o = s.first_bad_chunk[static_cast<size_t>(chunk_rule::outside_block)];
	ASSERT_TRUE(o.set);
	EXPECT_EQ(o.cycle, 0u);
	EXPECT_EQ(o.index, 0u);
	EXPECT_EQ(o.chunk, (qv::host::chunk_info{0, 4100, 4}));
	EXPECT_EQ(o.block_bytes, 4096u);
	// 4100 is a whole number of frames, but the module says 1024 of them
	EXPECT_EQ(o.frames, 1024u);
	EXPECT_EQ(o.rules, (1u << static_cast<unsigned>(chunk_rule::outside_block)) |
				   (1u << static_cast<unsigned>(chunk_rule::frames_mismatch)));
	EXPECT_FALSE(s.first_bad_chunk[static_cast<size_t>(chunk_rule::bad_stride)].set);

	const std::optional<qv::host::output_breach> b = qv::host::first_output_breach();
	ASSERT_TRUE(b.has_value());
	EXPECT_EQ(b->streams, 1u);
	EXPECT_EQ(b->stats.chunk_out_of_bounds, 3u);
	qv::host::reset_output_breaches();
	EXPECT_FALSE(qv::host::first_output_breach().has_value());
}

// A chunk keeps every rule: no first offender, no breach.
TEST_F(output_rules_test, a_sound_stream_leaves_no_offender_and_no_breach)
{
	qv::host::reset_output_breaches();
	const qv::host::driver_stats s = run("pattern=1", 4);
	for (const qv::host::chunk_offense &o : s.first_bad_chunk)
		EXPECT_FALSE(o.set);
	EXPECT_EQ(s.samples_checked, 4u * 2048u);
	EXPECT_FALSE(s.samples_constant);
	EXPECT_FALSE(qv::host::first_output_breach().has_value());
}

// Every sample of the chunks is classified: a byte written into every byte gives one value.
TEST_F(output_rules_test, float_samples_are_classified_one_by_one)
{
	const struct {
		const char *args;
		sample_rule rule; // every sample breaks this one
		uint8_t byte;
	} table[] = {
		{"audio.format=F32 write=255", sample_rule::nan, 0xff},	 // ffffffff
		{"audio.format=F32BE write=127", sample_rule::beyond_one, 0x7f}, // 3.39e38
		{"audio.format=F64 write=255", sample_rule::nan, 0xff},
		{"audio.format=F64 write=127", sample_rule::beyond_one, 0x7f},	 // 1.38e306
	};
	for (const auto &t : table) {
		SCOPED_TRACE(t.args);
		const qv::host::driver_stats s = run(t.args, 2);
		ASSERT_NE(s.samples_checked, 0u);
		for (size_t r = 0; r < qv::host::sample_rule_count; r++)
			EXPECT_EQ(s.bad_samples[r], r == sample(t.rule) ? s.samples_checked : 0u) << r;
		const qv::host::sample_offense &o = s.first_bad_sample[sample(t.rule)];
		ASSERT_TRUE(o.set);
		EXPECT_EQ(o.cycle, 0u);
		EXPECT_EQ(o.sample, 0u);
		for (uint32_t i = 0; i < s.sample_bytes; i++) {
			EXPECT_EQ(o.bytes[i], t.byte) << i;
		}
		if (t.rule == sample_rule::beyond_one) {
			EXPECT_GT(o.value, 1e38);
		}
		EXPECT_TRUE(s.samples_constant);
		ctx_.reset();
	}
}

// Values inside +-1 and zeros break nothing; an integer format has no float rule.
TEST_F(output_rules_test, silence_and_integer_formats_break_no_sample_rule)
{
	for (const char *args : {"audio.format=F32", "audio.format=F64", "audio.format=S16 write=255"}) {
		SCOPED_TRACE(args);
		const qv::host::driver_stats s = run(args, 2);
		ASSERT_NE(s.samples_checked, 0u);
		for (size_t r = 0; r < qv::host::sample_rule_count; r++)
			EXPECT_EQ(s.bad_samples[r], 0u) << r;
		EXPECT_TRUE(s.samples_constant);
		ctx_.reset();
	}
	const qv::host::driver_stats s = run("audio.format=S16 write=255", 1);
	EXPECT_EQ(s.constant_sample[0], 0xff);
	EXPECT_EQ(s.constant_sample[1], 0xff);
}

TEST_F(output_rules_test, without_check_output_only_the_counters_are_kept)
{
	opt_.driver.check_output = false;
	const qv::host::driver_stats s = run("chunk-size=8200 audio.format=F32 write=255", 2);
	EXPECT_EQ(s.chunk_out_of_bounds, 2u);
	EXPECT_FALSE(s.first_bad_chunk[static_cast<size_t>(chunk_rule::outside_block)].set);
	EXPECT_EQ(s.samples_checked, 0u);
}

// A callback stopped by the scheduler (here: the whole process, by SIGSTOP from a child) for
// longer than the budget overruns on the wall clock but not in CPU time: only the latter counts.
TEST_F(output_rules_test, a_callback_held_up_by_the_scheduler_is_no_overrun_on_cpu_time)
{
	for (const bool cpu : {true, false}) {
		SCOPED_TRACE(cpu ? "cpu time" : "wall clock");
		opt_.driver.cpu_time = cpu;
		opt_.driver.max_cycles = 0;
		// 2 ms of spinning per callback against the budget of 21.333 ms: a stop of 40 ms lands in
		// one almost surely, and three of them surely
		auto lr = load("slow-us=2000");
		ASSERT_EQ(lr.status, qv::host::load_status::ok) << lr.error;
		auto s = lr.module->streams().at(0);
		ASSERT_TRUE(run_cycles(s, 5));
		const pid_t parent = getpid();
		const pid_t child = fork();
		ASSERT_GE(child, 0);
		if (child == 0) {
			for (int i = 0; i < 3; i++) {
				kill(parent, SIGSTOP);
				usleep(40000);
				kill(parent, SIGCONT);
				usleep(10000);
			}
			_exit(0);
		}
		int status = 0;
		while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
		}
		unload(lr.module);
		const qv::host::driver_stats st = s->stats();
		ASSERT_GT(st.callback_max_ns, st.budget_ns) << "no stop landed in a callback";
		if (cpu) {
			EXPECT_EQ(st.overruns, 0u) << "cycle " << st.worst_overrun.cycle << ": " << st.worst_overrun.cpu_ns << " ns";
			EXPECT_FALSE(st.first_overrun.set);
		} else {
			EXPECT_GE(st.overruns, 1u);
			EXPECT_EQ(st.first_overrun.cpu_ns, 0u);
			EXPECT_GT(st.first_overrun.wall_ns, st.budget_ns);
		}
		ctx_.reset();
	}
}

} // namespace
