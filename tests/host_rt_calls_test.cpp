// Locks and blocking calls made by the module's process callback are counted per driver thread,
// with the first one's name and cycle; the host's own calls on that thread are not.
#include "host_fixture.h"

#include <pthread.h>

#include <string>

namespace {

class rt_calls_test : public host_test {
protected:
	qv::host::driver_stats run(const char *args, uint64_t cycles)
	{
		opt_.driver.max_cycles = cycles;
		const qv::host::load_result r = load(args);
		EXPECT_EQ(r.status, qv::host::load_status::ok) << r.error;
		if (!r.module)
			return {};
		const auto s = r.module->streams().at(0);
		EXPECT_TRUE(run_cycles(s, cycles));
		EXPECT_TRUE(run_until([&] { return !s->stats().running; }));
		const qv::host::driver_stats st = s->stats();
		unload(r.module);
		return st;
	}
};

TEST_F(rt_calls_test, lock_in_process_is_counted_with_its_name_and_cycle)
{
	const qv::host::driver_stats st = run("rt-lock=1", 30);
	EXPECT_EQ(st.cycles, 30u);
	EXPECT_EQ(st.rt_locks, 60u) << "one lock and its unlock in every process call";
	EXPECT_EQ(st.rt_blocking_calls, 0u);
	EXPECT_EQ(st.rt_first_violation, "pthread_mutex_lock");
	EXPECT_EQ(st.rt_first_violation_cycle, 0u);
}

TEST_F(rt_calls_test, sleep_in_process_is_a_blocking_call)
{
	const qv::host::driver_stats st = run("rt-sleep=1", 25);
	EXPECT_EQ(st.rt_blocking_calls, 25u);
	EXPECT_EQ(st.rt_locks, 0u);
	EXPECT_EQ(st.rt_first_violation, "nanosleep");
}

// The host's logger writes each line with write(2): a module that logs from process blocks.
TEST_F(rt_calls_test, logging_from_process_is_a_blocking_write)
{
	qv::host::set_log_topics("mod.test:3");
	qv::host::log_capture cap;
	const qv::host::driver_stats st = run("rt-log=1", 20);
	qv::host::set_log_topics("");
	EXPECT_GE(st.rt_blocking_calls, 20u);
	EXPECT_EQ(st.rt_first_violation, "write");
}

// Dequeue and queue are host code: a module that only does those gets nothing counted, and
// neither do the driver's own sleeps between cycles at the stream's rate.
TEST_F(rt_calls_test, a_module_that_only_dequeues_and_queues_gets_zero)
{
	opt_.driver.freewheel = false;
	opt_.driver.quantum = 64u;
	const qv::host::driver_stats st = run(nullptr, 20);
	EXPECT_EQ(st.cycles, 20u);
	EXPECT_GT(st.queued, 0u);
	EXPECT_EQ(st.rt_locks, 0u);
	EXPECT_EQ(st.rt_blocking_calls, 0u);
	EXPECT_EQ(st.rt_first_violation, "");
}

TEST_F(rt_calls_test, main_thread_locks_are_not_counted)
{
	opt_.driver.max_cycles = 10;
	const qv::host::load_result r = load(nullptr);
	ASSERT_EQ(r.status, qv::host::load_status::ok) << r.error;
	const auto s = r.module->streams().at(0);
	pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
	for (int i = 0; i < 100; i++) {
		pthread_mutex_lock(&m);
		pthread_mutex_unlock(&m);
	}
	EXPECT_TRUE(run_cycles(s, 10));
	EXPECT_EQ(s->stats().rt_locks, 0u);
	unload(r.module);
}

TEST_F(rt_calls_test, allocations_name_their_first_cycle)
{
	const qv::host::driver_stats st = run("alloc=1", 12);
	EXPECT_GE(st.rt_allocations, 12u);
	EXPECT_EQ(st.rt_first_allocation_cycle, 0u);
}

} // namespace
