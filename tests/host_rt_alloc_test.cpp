// Allocations made on the real-time thread are counted in every build; a module that allocates
// nothing, logging included, gets none.
#include "host_fixture.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

class rt_alloc_test : public host_test {
protected:
	uint64_t run(const char *args, uint64_t cycles)
	{
		opt_.driver.max_cycles = cycles;
		const qv::host::load_result r = load(args);
		EXPECT_EQ(r.status, qv::host::load_status::ok) << r.error;
		if (!r.module)
			return 0;
		const auto s = r.module->streams().at(0);
		EXPECT_TRUE(run_cycles(s, cycles));
		EXPECT_TRUE(run_until([&] { return !s->stats().running; }));
		const uint64_t n = s->stats().rt_allocations;
		unload(r.module);
		return n;
	}
};

TEST_F(rt_alloc_test, allocation_inside_process_is_counted)
{
	const uint64_t before = qv::host::rt_allocations();
	const uint64_t n = run("alloc=1", 10);
	EXPECT_GE(n, 10u);
	EXPECT_GE(qv::host::rt_allocations() - before, 10u);
}

// Every driver is counted however many run at once, and each allocation goes to the stream whose
// driver thread made it.
TEST_F(rt_alloc_test, every_driver_of_many_at_once_is_counted)
{
	constexpr int n = 72;
	// At the stream's rate (5 ms a cycle) the threads mostly sleep.
	opt_.driver.freewheel = false;
	opt_.driver.quantum = 256u;
	const uint64_t before = qv::host::rt_allocations();
	std::vector<qv::host::load_result> loaded;
	for (int i = 0; i < n; i++) {
		loaded.push_back(load("alloc=1"));
		ASSERT_EQ(loaded.back().status, qv::host::load_status::ok) << loaded.back().error;
	}
	for (int i = 0; i < n; i++) {
		const auto s = loaded[i].module->streams().at(0);
		EXPECT_TRUE(run_until([&] { return s->stats().cycles >= 3; })) << "stream " << i;
	}
	// All of them cycle now, none has stopped.
	for (int i = 0; i < n; i++) {
		const qv::host::driver_stats st = loaded[i].module->streams().at(0)->stats();
		EXPECT_TRUE(st.running) << "stream " << i;
		EXPECT_GT(st.rt_allocations, 0u) << "stream " << i;
	}
	for (const auto &lr : loaded)
		unload(lr.module);
	uint64_t sum = 0;
	for (int i = 0; i < n; i++) {
		const qv::host::driver_stats st = loaded[i].module->streams().at(0)->stats();
		EXPECT_GE(st.rt_allocations, st.cycles) << "stream " << i << ": one allocation in every process call";
		sum += st.rt_allocations;
	}
	EXPECT_EQ(qv::host::rt_allocations() - before, sum);
}

TEST_F(rt_alloc_test, a_module_that_allocates_nothing_gets_zero)
{
	const uint64_t before = qv::host::rt_allocations();
	EXPECT_EQ(run(nullptr, 50), 0u);
	EXPECT_EQ(qv::host::rt_allocations(), before);
}

TEST_F(rt_alloc_test, logging_from_process_does_not_allocate)
{
	qv::host::set_log_topics("mod.test:3");
	qv::host::log_capture cap;
	EXPECT_EQ(run("rt-log=1", 20), 0u);
	EXPECT_NE(cap.text().find("[I][mod.test] module-test.cpp:"), std::string::npos);
	EXPECT_NE(cap.text().find("process(): fill buffer data 0x"), std::string::npos) << cap.text();
	qv::host::set_log_topics("");
}

TEST_F(rt_alloc_test, main_thread_allocations_are_not_counted)
{
	ctx();
	const uint64_t before = qv::host::rt_allocations();
	void *p = malloc(100);
	std::string s(1000, 'x');
	free(p);
	EXPECT_EQ(qv::host::rt_allocations(), before);
}

} // namespace
