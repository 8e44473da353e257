// The graph driver: one real-time thread per streaming stream that runs its cycles at the
// stream's rate (absolute-time sleeps) or back to back, calls process, and checks and counts
// what was queued. Everything the thread shares with the main loop is an atomic in
// driver_shared, which outlives the thread so that a report can be made after it stopped; only
// its parking between cycles (a hold, the pause at a cycle) is waited for under a mutex, off the
// cycle itself.
#pragma once

#include "host/buffer_pool.h"
#include "host/host.h"
#include "host/internal.h"
#include "host/output_rules.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// Marks a function that must never block: nothing it reaches may allocate, lock or make a
// blocking call. Under clang's RealtimeSanitizer (-fsanitize=realtime) such a call aborts.
#if defined(__clang__) && __clang_major__ >= 20
#define QV_NONBLOCKING [[clang::nonblocking]]
#else
#define QV_NONBLOCKING
#endif

namespace qv::host::detail {

struct stream_impl;
struct rt_listener;

struct driver_shared {
	driver_shared(uint32_t time_samples, size_t record_bytes, uint64_t refresh_ns);

	std::atomic<bool> running{false};
	std::atomic<uint32_t> quantum{0}, requested{0}, rate{0}; // set when the pool is made
	// The cycle count at which the driver stops until the main loop moves it on (none: the
	// largest count), and whether it is stopped there now. Kept here rather than in the driver,
	// so that it can be set before the stream starts.
	std::atomic<uint64_t> pause_at{UINT64_MAX};
	std::atomic<bool> paused{false};
	mutable std::mutex policy_mutex;
	std::string policy;

	std::atomic<uint64_t> cycles{0}, frames{0}, bytes{0}, empty_cycles{0}, deadline_misses{0};
	std::atomic<uint64_t> queued{0}, dequeue_failures{0};
	std::atomic<uint64_t> out_of_bounds{0}, bad_stride{0}, offset_nonzero{0}, size_not_frames{0},
		frames_mismatch{0};
	std::atomic<uint64_t> max_ns{0};
	// Allocations, locks and blocking calls on the driver thread, added to by the host's
	// interposed calls (rt_alloc.cpp).
	rt_watch rt;

	// The last queued chunk, under a sequence counter (odd while being written).
	std::atomic<uint32_t> last_seq{0};
	std::atomic<uint32_t> last_offset{0}, last_size{0};
	std::atomic<int32_t> last_stride{0};
	std::atomic<uint64_t> last_frames{0};
	std::atomic<bool> have_last{false};

	// Callback times in ns, a ring over the last n_samples cycles, written by the driver alone.
	// finish() frees it; pct_mutex keeps readers off it meanwhile.
	std::unique_ptr<std::atomic<uint32_t>[]> samples;
	uint32_t n_samples;

	// How old the last selection may grow before a poll while cycling makes a new one.
	uint64_t pct_refresh_ns;
	// The percentiles last selected (over pct_n samples, for the cycle count pct_cycles, at
	// pct_at_ns) and the buffer they are selected in, kept so that a call does not allocate.
	mutable std::mutex pct_mutex;
	mutable std::vector<uint32_t> pct_scratch;
	mutable bool pct_valid = false;
	mutable uint64_t pct_cycles = 0, pct_at_ns = 0, pct_n = 0;
	mutable uint64_t pct_p50 = 0, pct_p99 = 0, pct_window_max = 0;

	// The recorder: a single-producer single-consumer byte ring. ring_mutex keeps finish(),
	// drain() and reserve_ring() from changing the ring under each other; the driver does not
	// take it. ring_size changes only while no driver runs.
	std::mutex ring_mutex;
	std::unique_ptr<uint8_t[]> ring;
	size_t ring_size;
	bool finished = false; // under ring_mutex: no producer any more
	std::atomic<size_t> ring_head{0}; // written by the driver
	std::atomic<size_t> ring_tail{0}; // written by the drainer
	std::atomic<uint64_t> record_dropped{0};
	std::atomic<uint64_t> record_trimmed{0};
	// The output rules' first offenders, samples and overruns (output_rules.h).
	output_watch output;
	// Every cycle's callback time, in the buckets of callback_bucket(); written by the driver alone.
	std::array<std::atomic<uint64_t>, callback_buckets> histogram{};

	// [any thread] The counters, with the percentiles as percentiles(false) gives them.
	driver_stats snapshot() const;
	// [any thread] The callback-time percentiles. Exact when fresh is set or the driver is not
	// cycling; otherwise the last ones selected if they are younger than pct_refresh_ns, so that
	// a caller polling the counters does not pay for a selection over the whole window each time.
	callback_times percentiles(bool fresh) const;
	// Moves at most max bytes of the ring into out (appended).
	size_t drain(std::vector<uint8_t> &out, size_t max);
	void record(const uint8_t *data, size_t size);
	// [main loop, while no driver runs] Grows the ring to at least size bytes, keeping what it
	// holds; nothing when the stream records nothing. False when the memory cannot be had.
	bool reserve_ring(size_t size);
	// [driver thread] Free bytes of the ring (0 without a ring).
	size_t record_room() const;
	// [main loop, after the driver is gone] Keeps the final percentiles and frees what only a
	// live stream needs: the time samples at once, the recorder ring once it is drained.
	void finish();

private:
	// Under pct_mutex, with samples present: selects the percentiles over the samples of the
	// last min(cycles_now, n_samples) cycles.
	void compute_percentiles(uint64_t cycles_now) const;
};

// Every buffer of the pool queued in one cycle, each with a whole block: the most one cycle can
// record.
inline uint64_t record_cycle_bytes(const buffer_pool &pool)
{
	return static_cast<uint64_t>(pool.count()) * pool.block_bytes();
}

class driver {
public:
	driver(stream_impl *stream, std::shared_ptr<driver_shared> shared, const driver_options &opt,
	       uint32_t frame_size, int wake_fd);
	~driver();
	driver(const driver &) = delete;
	driver &operator=(const driver &) = delete;

	// Starts the thread and waits until it has set its policy. 0 or a negated errno.
	int start();
	void stop();
	// Parks the thread between cycles until release(); no-op when it is not running or when
	// called from the driver thread itself.
	void hold();
	void release();
	// Moves the pause (driver_shared::pause_at) and wakes the thread to look at it.
	void set_pause(uint64_t cycles);

	bool on_driver_thread() const;
	bool in_process() const { return in_process_.load(std::memory_order_relaxed); }
	uint64_t requested() const { return requested_; }
	uint64_t cycle_time() const { return cycle_time_; }
	void count_dequeue_failure();

	// One cycle: hand out the quantum, call process, check and count what was queued. No
	// allocation, no lock, no system call but clock_gettime.
	void cycle(uint64_t deadline_ns) QV_NONBLOCKING;

private:
	void run();
	// Between cycles, while a hold is asked for or the pause is due: parked, the main loop woken
	// once when it is the pause.
	void park();
	bool pause_due() const;
	// false when a stop or a hold was asked for before target
	bool sleep_until(uint64_t target);
	// Freewheel with a recorder: waits until the ring has room for what one cycle can record.
	// false when a stop or a hold was asked for meanwhile.
	bool wait_record_room();

	stream_impl *stream_;
	std::shared_ptr<driver_shared> shared_;
	driver_options opt_;
	uint32_t frame_size_;
	int wake_fd_;
	uint64_t period_ns_ = 0;
	size_t record_reserve_ = 0; // ring bytes one cycle may need (the ring holds them in freewheel)
	uint64_t requested_ = 0;
	uint64_t cycle_time_ = 0;
	uint64_t sample_pos_ = 0;

	std::thread thread_;
	std::atomic<pthread_t> thread_id_{};
	std::atomic<bool> started_{false};
	std::atomic<bool> stop_{false};
	// Set and cleared under park_mutex_, read without it by the waits between cycles.
	std::atomic<bool> hold_req_{false};
	// Parking: park_cv_ is signalled on every change of what follows, of hold_req_, stop_ and
	// the pause.
	std::mutex park_mutex_;
	std::condition_variable park_cv_;
	bool parked_ = false; // the thread is parked between cycles
	bool exited_ = false; // the thread has left its loop
	std::atomic<bool> in_process_{false};
	std::atomic<int> start_state_{0}; // 0 starting, 1 started
};

} // namespace qv::host::detail
