// The driver's callback-time histogram: four buckets to each power of two, every cycle counted
// once in the bucket of its time, without allocating on the real-time thread.
#include "host_fixture.h"

#include <chrono>
#include <cstdint>
#include <numeric>
#include <string>

namespace {

using qv::host::callback_bucket;
using qv::host::callback_bucket_floor_ns;
using qv::host::callback_buckets;
using qv::host::load_status;

TEST(callback_histogram, every_time_falls_between_its_bucket_s_floor_and_the_next)
{
	for (uint64_t ns : {uint64_t{0}, uint64_t{1}, uint64_t{3}, uint64_t{4}, uint64_t{5}, uint64_t{7}, uint64_t{8},
			    uint64_t{9}, uint64_t{15}, uint64_t{16}, uint64_t{1000}, uint64_t{21333333}, uint64_t{1} << 32,
			    (uint64_t{1} << 33) - 1}) {
		const size_t b = callback_bucket(ns);
		ASSERT_LT(b, callback_buckets) << ns;
		EXPECT_LE(callback_bucket_floor_ns(b), ns) << ns;
		EXPECT_LT(ns, callback_bucket_floor_ns(b + 1)) << ns;
	}
	// floors rise by a quarter of their power of two, exactly
	for (size_t b = 1; b < callback_buckets; b++)
		ASSERT_LT(callback_bucket_floor_ns(b - 1), callback_bucket_floor_ns(b)) << b;
	EXPECT_EQ(callback_bucket_floor_ns(8), 8u);
	EXPECT_EQ(callback_bucket_floor_ns(9), 10u);
	EXPECT_EQ(callback_bucket_floor_ns(12), 16u);
	// the last bucket holds everything from about 7.5 s up
	EXPECT_EQ(callback_bucket(uint64_t{1} << 33), callback_buckets - 1);
	EXPECT_EQ(callback_bucket(UINT64_MAX), callback_buckets - 1);
}

class callback_histogram_test : public host_test {
protected:
	void TearDown() override
	{
		if (last_.module)
			unload(last_.module);
		host_test::TearDown();
	}

	qv::host::driver_stats run_module(const std::string &args, uint64_t n)
	{
		opt_.driver.max_cycles = n;
		opt_.driver.freewheel = true;
		opt_.driver.try_fifo = false;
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

// A callback that spins for 2 ms lands every cycle at or above 2 ms, in the buckets that hold
// the percentiles and the largest time.
TEST_F(callback_histogram_test, a_slow_callback_s_cycles_are_counted_where_their_time_is)
{
	const qv::host::driver_stats s = run_module("slow-us=2000", 6);
	ASSERT_EQ(s.cycles, 6u);
	EXPECT_EQ(std::accumulate(s.callback_histogram.begin(), s.callback_histogram.end(), uint64_t{0}), s.cycles);
	uint64_t below = 0;
	for (size_t b = 0; b < callback_buckets && callback_bucket_floor_ns(b + 1) <= 2000000; b++)
		below += s.callback_histogram[b];
	EXPECT_EQ(below, 0u) << "cycles counted below the 2 ms the callback spins";
	EXPECT_NE(s.callback_histogram[callback_bucket(s.callback_max_ns)], 0u);
	EXPECT_NE(s.callback_histogram[callback_bucket(s.callback_p50_ns)], 0u);
}

TEST_F(callback_histogram_test, every_cycle_of_a_long_run_is_counted_once)
{
	const qv::host::driver_stats s = run_module("", 5000);
	ASSERT_EQ(s.cycles, 5000u);
	EXPECT_EQ(std::accumulate(s.callback_histogram.begin(), s.callback_histogram.end(), uint64_t{0}), s.cycles);
	EXPECT_NE(s.callback_histogram[callback_bucket(s.callback_max_ns)], 0u);
}

} // namespace
