// The velloc module loaded and unloaded many times in one process, and many instances at once:
// nothing held by the host grows, memory does not grow, and instances do not disturb each other.
#include "host_fixture.h"

#include <quorvel/quorvel.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

// The sanitizers' allocators bypass glibc's, and they keep memory of their own: ASan's quarantine,
// TSan's shadow and per-thread records.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELLOC_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELLOC_TEST_SANITIZED 1
#endif
#endif

#ifdef VELLOC_TEST_SANITIZED
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif
#endif

namespace {

using qv::host::leak_counts;
using qv::host::load_status;
using qv::host::module_state;

// Resident set size in bytes, from /proc/self/statm.
size_t rss_bytes()
{
	FILE *f = fopen("/proc/self/statm", "r");
	if (f == nullptr)
		return 0;
	unsigned long size = 0, resident = 0;
	const int n = fscanf(f, "%lu %lu", &size, &resident);
	fclose(f);
	return n == 2 ? resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

std::string node_name(const std::shared_ptr<qv::host::stream_record> &s)
{
	for (const auto &[k, v] : s->properties())
		if (k == "node.name")
			return v;
	return {};
}

bool topic_registered()
{
	for (const std::string &t : qv::host::registered_log_topics())
		if (t == "mod.velloc")
			return true;
	return false;
}

class velloc_lifecycle : public host_test {
protected:
	// One load, a few cycles, one unload, in a fresh context; false on the first failure.
	bool cycle_once(const char *args)
	{
		opt_.driver.max_cycles = 3;
		auto lr = load(args, "velloc");
		EXPECT_EQ(lr.status, load_status::ok) << lr.error;
		if (lr.status != load_status::ok)
			return false;
		auto s = lr.module->streams().at(0);
		EXPECT_TRUE(run_cycles(s, 3));
		unload(lr.module);
		EXPECT_EQ(qv::host::live_objects(), leak_counts{});
		EXPECT_TRUE(lr.module->unloaded());
		destroy_context();
		return !::testing::Test::HasFailure();
	}
};

TEST_F(velloc_lifecycle, load_and_unload_a_thousand_times)
{
	size_t rss_100 = 0;
	size_t heap_100 = 0;
	for (int i = 1; i <= 1000; i++) {
		// alternate argument texts so that both the defaults and the parsed paths run
		const char *args = i % 2 ? nullptr : "node.name=n audio.rate=44100 stream.props={ audio.format=F32LE }";
		ASSERT_TRUE(cycle_once(args)) << "iteration " << i;
		ASSERT_FALSE(topic_registered()) << "iteration " << i;
		if (i == 100) {
			rss_100 = rss_bytes();
			heap_100 = mallinfo2().uordblks;
		}
	}
	const size_t rss_1000 = rss_bytes();
	ASSERT_NE(rss_100, 0u);
#ifndef VELLOC_TEST_SANITIZED
	// 900 more rounds may not keep more than a few bytes each
	const size_t heap_1000 = mallinfo2().uordblks;
	EXPECT_LE(heap_1000, heap_100 + 64 * 1024) << "heap in use: " << heap_100 << " -> " << heap_1000;
	EXPECT_LE(rss_1000, rss_100 + 8 * 1024 * 1024) << "RSS: " << rss_100 << " -> " << rss_1000;
#else
	// the sanitizer's quarantine keeps freed memory resident; its leak check runs at exit
	(void)heap_100;
	EXPECT_LE(rss_1000, rss_100 + 512 * 1024 * 1024) << "RSS: " << rss_100 << " -> " << rss_1000;
#endif
}

TEST_F(velloc_lifecycle, sixteen_instances_at_once)
{
	constexpr int n = 16;
	// at the stream's rate, 1.3 ms a cycle: sixteen busy threads would starve a small machine
	opt_.driver.freewheel = false;
	opt_.driver.quantum = 64u;
	opt_.driver.max_cycles = 0;
	for (int round = 0; round < 3; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		std::vector<qv::host::load_result> loaded;
		for (int i = 0; i < n; i++) {
			loaded.push_back(load(nullptr, "velloc"));
			ASSERT_EQ(loaded.back().status, load_status::ok) << loaded.back().error;
		}
		EXPECT_TRUE(topic_registered());
		std::set<std::string> names;
		for (const auto &lr : loaded) {
			auto s = lr.module->streams().at(0);
			EXPECT_TRUE(run_until([&] { return s->stats().cycles > 0; })) << s->error();
			names.insert(node_name(s));
		}
		EXPECT_EQ(names.size(), static_cast<size_t>(n)) << "node names must be distinct";
		const leak_counts all = qv::host::live_objects();
		EXPECT_EQ(all.streams, static_cast<uint64_t>(n));
		EXPECT_EQ(all.cores, static_cast<uint64_t>(n));
		EXPECT_EQ(all.hooks, 0u);
		for (const auto &lr : loaded)
			EXPECT_EQ(lr.module->streams().at(0)->stats().rt_allocations, 0u);

		// Unload every other instance: the rest keep cycling, and each unload releases one
		// instance's worth.
		for (int i = 0; i < n; i += 2)
			unload(loaded[i].module);
		const leak_counts half = qv::host::live_objects();
		EXPECT_EQ(half.streams, static_cast<uint64_t>(n / 2));
		EXPECT_EQ(half.cores, static_cast<uint64_t>(n / 2));
		EXPECT_EQ(half.properties * 2, all.properties);
		EXPECT_TRUE(topic_registered());
		for (int i = 1; i < n; i += 2) {
			auto s = loaded[i].module->streams().at(0);
			const uint64_t at = s->stats().cycles;
			EXPECT_TRUE(run_until([&] { return s->stats().cycles > at + 10; })) << "instance " << i;
			EXPECT_EQ(loaded[i].module->state(), module_state::live);
		}
		for (int i = 1; i < n; i += 2)
			unload(loaded[i].module);
		EXPECT_EQ(qv::host::live_objects(), leak_counts{});
		for (const auto &lr : loaded) {
			EXPECT_EQ(lr.module->dangling_hooks(), 0u);
			EXPECT_TRUE(lr.module->unloaded());
		}
		EXPECT_FALSE(topic_registered());
		destroy_context();
	}
}

// Every driver's allocations are counted, however many run at once: sixteen streaming instances
// that each allocate in every cycle all report it (a host that watched a fixed number of driver
// threads would report zero for the rest).
TEST_F(velloc_lifecycle, allocation_counter_sees_every_driver)
{
	opt_.driver.freewheel = false;
	opt_.driver.quantum = 64u;
	std::vector<qv::host::load_result> loaded;
	for (int i = 0; i < 16; i++) {
		loaded.push_back(load("alloc=1", "test"));
		ASSERT_EQ(loaded.back().status, load_status::ok) << loaded.back().error;
	}
	for (size_t i = 0; i < loaded.size(); i++) {
		auto s = loaded[i].module->streams().at(0);
		EXPECT_TRUE(run_until([&] { return s->stats().cycles >= 10; }));
		EXPECT_GT(s->stats().rt_allocations, 0u) << "stream " << i << ": the module allocates in every cycle";
	}
	for (const auto &lr : loaded)
		unload(lr.module);
}

// Heap bytes in use: what the program holds, not what the allocator keeps for reuse (the
// sanitizer's quarantine keeps freed blocks resident, so RSS cannot tell there).
size_t heap_in_use()
{
#ifdef VELLOC_TEST_SANITIZED
	return __sanitizer_get_current_allocated_bytes();
#else
	const struct mallinfo2 mi = mallinfo2();
	return mi.uordblks + mi.hblkhd;
#endif
}

// A stream record outlives its stream, but the buffers only a live stream needs (the ring of
// callback times is 256 KiB) go at destroy: loads and unloads in one context keep only the small
// records.
TEST_F(velloc_lifecycle, loads_in_one_context_keep_memory_bounded)
{
	opt_.driver.max_cycles = 2;
	size_t rss_start = 0;
	size_t heap_start = 0;
	constexpr int warm_up = 50, loads = 300;
	for (int i = 1; i <= loads; i++) {
		auto lr = load(nullptr, "velloc");
		ASSERT_EQ(lr.status, load_status::ok) << lr.error;
		ASSERT_TRUE(run_cycles(lr.module->streams().at(0), 2));
		unload(lr.module);
		if (i == warm_up) {
			rss_start = rss_bytes();
			heap_start = heap_in_use();
		}
	}
	ASSERT_EQ(ctx().streams().size(), static_cast<size_t>(loads)) << "every record is kept";
	const size_t heap_end = heap_in_use();
	// 250 loads at 256 KiB each would be 62.5 MiB; the records left are a few KiB each.
	EXPECT_LE(heap_end, heap_start + 4 * 1024 * 1024) << "heap in use: " << heap_start << " -> " << heap_end;
#ifndef VELLOC_TEST_SANITIZED
	EXPECT_LE(rss_bytes(), rss_start + 16 * 1024 * 1024);
#else
	(void)rss_start;
#endif
}

} // namespace
