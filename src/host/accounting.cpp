// Accounting: what the host holds for its modules, hooks left behind, and calls made on the
// wrong thread. Counters are atomics so that any thread may read them.
#include "host/internal.h"

#include <pthread.h>

#include <atomic>

namespace qv::host {
namespace {

// Signed because count_object adds a delta of either sign; a count that has dropped below zero is
// reported as 0 by positive().
std::atomic<int64_t> live_properties{0};
std::atomic<int64_t> live_streams{0};
std::atomic<int64_t> live_cores{0};
std::atomic<uint64_t> dangling_hooks{0};
std::atomic<uint64_t> dangling_at[4]{}; // by detail::hook_place
std::atomic<uint64_t> violations{0};

// While this is false no thread counts as the wrong one, so the checks pass before a context
// exists and after it is gone.
std::atomic<bool> have_main{false};
std::atomic<pthread_t> main_thread{};

// Without the clamp, a count of -1 would be cast to 18446744073709551615.
uint64_t positive(int64_t v)
{
	return v > 0 ? static_cast<uint64_t>(v) : 0;
}

} // namespace

// Each counter is loaded on its own, so the result is not one consistent snapshot while other
// threads are counting.
leak_counts live_objects()
{
	leak_counts c;
	c.properties = positive(live_properties.load());
	c.streams = positive(live_streams.load());
	c.cores = positive(live_cores.load());
	c.hooks = dangling_hooks.load();
	c.hooks_core_events = dangling_at[0].load();
	c.hooks_core_proxy = dangling_at[1].load();
	c.hooks_stream = dangling_at[2].load();
	c.hooks_module = dangling_at[3].load();
	detail::module_heap_live(&c.module_heap_blocks, &c.module_heap_bytes);
	return c;
}

// Clears the total and the split by place together; the counts of live objects are left alone.
void reset_hook_errors()
{
	dangling_hooks.store(0);
	for (auto &n : dangling_at)
		n.store(0);
}

uint64_t thread_violations()
{
	return violations.load();
}

void reset_thread_violations()
{
	violations.store(0);
}

namespace detail {

// Makes the calling thread the main one. Clearing leaves the old id stored, which on_main_thread
// ignores once have_main is false.
void set_main_thread(bool set)
{
	if (set)
		main_thread.store(pthread_self());
	have_main.store(set);
	rt_set_main_thread(set);
}

bool on_main_thread()
{
	return !have_main.load(std::memory_order_relaxed) ||
	       pthread_equal(main_thread.load(std::memory_order_relaxed), pthread_self()) != 0;
}

void thread_violation(const char *op, const char *expected)
{
	violations.fetch_add(1, std::memory_order_relaxed);
	qvh_error("%s called off the %s", op, expected);
}

// Returns true on a violation, the reverse of on_main_thread. It only counts and logs: a caller
// that ignores the result, as those in context.cpp do, carries on with its work.
bool check_main(const char *op)
{
	if (on_main_thread())
		return false;
	thread_violation(op, "main-loop thread");
	return true;
}

void count_object(object_kind kind, int delta)
{
	switch (kind) {
	case object_kind::properties:
		live_properties.fetch_add(delta, std::memory_order_relaxed);
		break;
	case object_kind::stream:
		live_streams.fetch_add(delta, std::memory_order_relaxed);
		break;
	case object_kind::core:
		live_cores.fetch_add(delta, std::memory_order_relaxed);
		break;
	}
}

// Raises the total alone. The split by place has its own function, so the two agree only when the
// same hooks are reported to both.
void count_dangling_hooks(uint64_t n)
{
	dangling_hooks.fetch_add(n, std::memory_order_relaxed);
}

void count_dangling_hooks_at(hook_place place, uint64_t n)
{
	// The place is used as an index without a range check, so a new hook_place value needs a
	// larger array and its own field in live_objects.
	dangling_at[static_cast<size_t>(place)].fetch_add(n, std::memory_order_relaxed);
}

} // namespace detail
} // namespace qv::host
