// The real-time driver's deadline misses: every cycle that ends past its budget is one, and only
// those are. The test module's slow-us argument makes its process callback spin for that long.
#include "host_fixture.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

namespace {

using qv::host::load_status;

class driver_deadline_test : public host_test {
protected:
	void TearDown() override
	{
		if (last_.module)
			unload(last_.module);
		host_test::TearDown();
	}

	// Loads the test module with args and runs it for n cycles, to the driver's end.
	qv::host::driver_stats run_module(const std::string &args, uint64_t n)
	{
		opt_.driver.max_cycles = n;
		last_ = load(args.c_str());
		EXPECT_EQ(last_.status, load_status::ok) << last_.error;
		if (last_.status != load_status::ok)
			return {};
		const auto s = last_.module->streams().at(0);
		EXPECT_TRUE(run_until([&] { return s->stats().cycles >= n && !s->stats().running; },
				      std::chrono::seconds(30)));
		return s->stats();
	}

	qv::host::load_result last_;
};

struct deadline_case {
	const char *what;
	bool freewheel;
	uint32_t quantum; // frames at 48 kHz: the budget of a cycle
	uint64_t cycles;
};

// A process that spins for twice its 1 ms budget ends every cycle past its deadline, whether the
// cycles keep the stream's rate or run back to back: each one is a miss.
TEST_F(driver_deadline_test, deadline_misses_count_every_cycle_of_a_slow_process)
{
	const deadline_case cases[] = {
		{"timed", false, 48, 5},
		{"freewheel", true, 48, 5},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		opt_.driver.freewheel = c.freewheel;
		opt_.driver.quantum = c.quantum;
		const qv::host::driver_stats st = run_module("slow-us=2000", c.cycles);
		EXPECT_EQ(st.cycles, c.cycles);
		EXPECT_EQ(st.deadline_misses, c.cycles);
		EXPECT_GE(st.callback_p50_ns, 2000000u) << "the callback spins for 2 ms";
		EXPECT_EQ(st.queued, c.cycles) << "a slow callback still queues its buffer";
		unload(last_.module);
		last_ = {};
		destroy_context(); // the next case's options take effect in a new context
	}
}

// A process that takes microseconds of a 100 ms budget meets every deadline; only a cycle that
// lost the processor for the whole budget could miss.
TEST_F(driver_deadline_test, a_process_within_its_budget_misses_no_deadline)
{
	const deadline_case cases[] = {
		{"timed", false, 4800, 3},
		{"freewheel", true, 4800, 20},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		opt_.driver.freewheel = c.freewheel;
		opt_.driver.quantum = c.quantum;
		const qv::host::driver_stats st = run_module("", c.cycles);
		EXPECT_EQ(st.cycles, c.cycles);
		EXPECT_EQ(st.deadline_misses, 0u) << "longest callback " << st.callback_max_ns << " ns";
		unload(last_.module);
		last_ = {};
		destroy_context(); // the next case's options take effect in a new context
	}
}

TEST_F(driver_deadline_test, slow_process_argument_out_of_range_fails_the_entry)
{
	for (const char *args : {"slow-us=-1", "slow-us=10000001"}) {
		SCOPED_TRACE(args);
		const qv::host::load_result r = load(args);
		EXPECT_EQ(r.status, load_status::init_failed);
		EXPECT_EQ(r.init_result, -EINVAL);
	}
}

} // namespace
