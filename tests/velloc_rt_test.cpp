// Real-time safety of the velloc module over a long freewheel run with default logging. In every
// build the host counts allocations on its real-time thread; in the RealtimeSanitizer build
// (scripts/check.sh, builds/rtsan) the host's cycle function is nonblocking, so any allocation,
// lock or blocking call reached from it, the module's process path included, aborts the run.
#include "host_fixture.h"

#include <quorvel/quorvel.h>

#include <chrono>

#if defined(__has_feature)
#if __has_feature(realtime_sanitizer)
#define VELLOC_RTSAN 1
#endif
#endif

namespace {

using qv::host::leak_counts;
using qv::host::load_status;

class velloc_rt : public host_test {};

TEST_F(velloc_rt, hundred_thousand_cycles_without_allocation)
{
	constexpr uint64_t n = 100000;
	opt_.driver.max_cycles = n;
	const uint64_t before = qv::host::rt_allocations();
	auto lr = load(nullptr, "velloc");
	ASSERT_EQ(lr.status, load_status::ok) << lr.error;
	auto s = lr.module->streams().at(0);
	ASSERT_TRUE(run_until([&] { return s->stats().cycles >= n && !s->stats().running; }, std::chrono::seconds(120)))
		<< s->stats().cycles << " cycles";
	const qv::host::driver_stats st = s->stats();
	EXPECT_EQ(st.cycles, n);
	EXPECT_EQ(st.queued, n);
	EXPECT_EQ(st.frames, n * 1024);
	EXPECT_EQ(st.rt_allocations, 0u);
	EXPECT_EQ(qv::host::rt_allocations(), before);
	EXPECT_EQ(st.chunk_out_of_bounds + st.chunk_bad_stride + st.chunk_offset_nonzero + st.frames_mismatch, 0u);
	unload(lr.module);
	EXPECT_EQ(qv::host::live_objects(), leak_counts{});
}

#ifdef VELLOC_RTSAN
// The sanitizer really watches the cycle: a process callback that allocates is stopped.
TEST(velloc_rt_sanitizer_death, an_allocating_process_aborts)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(
		{
			qv::host::options opt;
			opt.driver.freewheel = true;
			opt.driver.try_fifo = false;
			opt.driver.max_cycles = 100;
			qv::host::context ctx(opt);
			auto lr = ctx.load_module("test", "alloc=1");
			if (lr.status == load_status::ok) {
				auto s = lr.module->streams().at(0);
				ctx.run_until([&] { return s->stats().cycles >= 100; }, std::chrono::seconds(10));
			}
		},
		"RealtimeSanitizer");
}
#endif

} // namespace
