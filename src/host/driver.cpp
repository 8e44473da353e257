// The real-time graph driver.
#include "host/driver.h"
#include "host/context_impl.h"

#include <sched.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace qv::host::detail {
namespace {

uint64_t now_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// CPU time of the calling thread: what its code took, whatever the scheduler did meanwhile.
uint64_t thread_cpu_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

struct timespec to_timespec(uint64_t ns)
{
	struct timespec ts;
	ts.tv_sec = static_cast<time_t>(ns / 1000000000u);
	ts.tv_nsec = static_cast<long>(ns % 1000000000u);
	return ts;
}

void atomic_max(std::atomic<uint64_t> &a, uint64_t v)
{
	uint64_t cur = a.load(std::memory_order_relaxed);
	while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
	}
}

} // namespace

driver_shared::driver_shared(uint32_t time_samples, size_t record_bytes, uint64_t refresh_ns)
	: samples(new std::atomic<uint32_t>[std::max<uint32_t>(time_samples, 1)]),
	  n_samples(std::max<uint32_t>(time_samples, 1)), pct_refresh_ns(refresh_ns),
	  ring(record_bytes > 0 ? new uint8_t[record_bytes] : nullptr), ring_size(record_bytes)
{
	for (uint32_t i = 0; i < n_samples; i++)
		samples[i].store(0, std::memory_order_relaxed);
	rt.cycles = &cycles;
}

driver_stats driver_shared::snapshot() const
{
	driver_stats s;
	s.running = running.load();
	{
		std::lock_guard<std::mutex> lock(policy_mutex);
		s.policy = policy;
	}
	s.quantum = quantum;
	s.requested = requested;
	s.rate = rate;
	s.cycles = cycles.load();
	s.frames = frames.load();
	s.bytes = bytes.load();
	s.empty_cycles = empty_cycles.load();
	s.deadline_misses = deadline_misses.load();
	s.queued = queued.load();
	s.dequeue_failures = dequeue_failures.load();
	s.chunk_out_of_bounds = out_of_bounds.load();
	s.chunk_bad_stride = bad_stride.load();
	s.chunk_offset_nonzero = offset_nonzero.load();
	s.chunk_size_not_frames = size_not_frames.load();
	s.frames_mismatch = frames_mismatch.load();
	s.rt_allocations = rt.allocations.load();
	if (s.rt_allocations != 0)
		s.rt_first_allocation_cycle = rt.first_allocation_cycle.load();
	s.rt_locks = rt.locks.load();
	s.rt_blocking_calls = rt.blocking_calls.load();
	if (const char *first = rt.first_violation.load(std::memory_order_acquire)) {
		s.rt_first_violation = first;
		s.rt_first_violation_cycle = rt.first_violation_cycle.load(std::memory_order_relaxed);
	}
	rt_describe(rt, s, false);
	s.record_dropped = record_dropped.load();
	s.record_trimmed = record_trimmed.load();
	for (size_t i = 0; i < callback_buckets; i++)
		s.callback_histogram[i] = histogram[i].load(std::memory_order_relaxed);
	for (;;) {
		const uint32_t seq = last_seq.load(std::memory_order_acquire);
		if (seq & 1u)
			continue;
		// Acquire loads rather than a fence, which ThreadSanitizer does not follow: a value from
		// a write in progress brings its odd count with it, so the check below fails.
		s.have_last = have_last.load(std::memory_order_acquire);
		s.last_chunk = {last_offset.load(std::memory_order_acquire), last_size.load(std::memory_order_acquire),
				last_stride.load(std::memory_order_acquire)};
		s.last_frames = last_frames.load(std::memory_order_acquire);
		if (last_seq.load(std::memory_order_relaxed) == seq)
			break;
	}
	const callback_times t = percentiles(false);
	s.callback_p50_ns = t.p50_ns;
	s.callback_p99_ns = t.p99_ns;
	s.callback_max_ns = t.max_ns;
	s.callback_samples = t.samples;
	output.fill(s);
	return s;
}

void driver_shared::compute_percentiles(uint64_t cycles_now) const
{
	const uint64_t n = std::min<uint64_t>(cycles_now, n_samples);
	// Grown to the window once, then reused: reserve() asks for exactly what it is given.
	if (pct_scratch.capacity() < n)
		pct_scratch.reserve(static_cast<size_t>(n));
	pct_scratch.resize(static_cast<size_t>(n));
	uint32_t most = 0;
	for (uint64_t i = 0; i < n; i++) {
		pct_scratch[i] = samples[i].load(std::memory_order_relaxed);
		most = std::max(most, pct_scratch[i]);
	}
	auto pick = [&](double q) -> uint64_t {
		if (n == 0)
			return 0;
		const auto k = static_cast<size_t>(q * static_cast<double>(n - 1) + 0.5);
		std::nth_element(pct_scratch.begin(), pct_scratch.begin() + static_cast<ptrdiff_t>(k), pct_scratch.end());
		return pct_scratch[k];
	};
	pct_p50 = pick(0.50);
	pct_p99 = pick(0.99);
	// A sample the driver wrote while it was read may not be in max_ns yet.
	pct_window_max = most;
	pct_n = n;
	pct_cycles = cycles_now;
	pct_at_ns = now_ns();
	pct_valid = true;
}

callback_times driver_shared::percentiles(bool fresh) const
{
	std::lock_guard<std::mutex> lock(pct_mutex);
	if (samples) {
		const bool cycling = running.load(std::memory_order_acquire);
		const uint64_t c = cycles.load(std::memory_order_acquire);
		bool select;
		if (c == 0 || (pct_valid && pct_cycles == c))
			select = false; // nothing to select, or nothing new since
		else if (fresh || !cycling || !pct_valid)
			select = true;
		else
			select = now_ns() - pct_at_ns >= pct_refresh_ns;
		if (select)
			compute_percentiles(c);
	}
	callback_times t;
	t.p50_ns = pct_p50;
	t.p99_ns = pct_p99;
	t.max_ns = std::max<uint64_t>(max_ns.load(), pct_window_max);
	t.samples = pct_n;
	return t;
}

void driver_shared::finish()
{
	{
		// The callers are named while the module's code is still there.
		driver_stats kept;
		rt_describe(rt, kept, true);
	}
	{
		std::lock_guard<std::mutex> lock(pct_mutex);
		if (samples) {
			const uint64_t c = cycles.load(std::memory_order_acquire);
			if (!pct_valid || pct_cycles != c)
				compute_percentiles(c);
			samples.reset();
			std::vector<uint32_t>().swap(pct_scratch);
		}
	}
	std::lock_guard<std::mutex> lock(ring_mutex);
	finished = true;
	if (ring && ring_head.load(std::memory_order_acquire) == ring_tail.load(std::memory_order_relaxed))
		ring.reset();
}

void driver_shared::record(const uint8_t *data, size_t size)
{
	if (ring_size == 0 || size == 0)
		return;
	const size_t head = ring_head.load(std::memory_order_relaxed);
	const size_t tail = ring_tail.load(std::memory_order_acquire);
	const size_t used = head - tail;
	if (size > ring_size - used) {
		record_dropped.fetch_add(size, std::memory_order_relaxed);
		return;
	}
	const size_t at = head % ring_size;
	const size_t first = std::min(size, ring_size - at);
	memcpy(ring.get() + at, data, first);
	memcpy(ring.get(), data + first, size - first);
	ring_head.store(head + size, std::memory_order_release);
}

size_t driver_shared::record_room() const
{
	const size_t used = ring_head.load(std::memory_order_relaxed) - ring_tail.load(std::memory_order_acquire);
	return ring_size - used;
}

size_t driver_shared::drain(std::vector<uint8_t> &out, size_t max)
{
	std::lock_guard<std::mutex> lock(ring_mutex);
	if (!ring)
		return 0;
	const size_t tail = ring_tail.load(std::memory_order_relaxed);
	const size_t head = ring_head.load(std::memory_order_acquire);
	const size_t n = std::min(head - tail, max);
	const size_t at = tail % ring_size;
	const size_t first = std::min(n, ring_size - at);
	out.insert(out.end(), ring.get() + at, ring.get() + at + first);
	out.insert(out.end(), ring.get(), ring.get() + (n - first));
	ring_tail.store(tail + n, std::memory_order_release);
	// Nothing more can come once the stream is gone: the drain that empties the ring lets it go.
	if (finished && tail + n == head)
		ring.reset();
	return n;
}

bool driver_shared::reserve_ring(size_t size)
{
	std::lock_guard<std::mutex> lock(ring_mutex);
	if (ring_size == 0 || size <= ring_size || finished)
		return true;
	std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[size]);
	if (!grown)
		return false;
	// What was recorded and not drained yet moves to the front of the new ring.
	size_t n = 0;
	if (ring) {
		const size_t tail = ring_tail.load(std::memory_order_relaxed);
		n = ring_head.load(std::memory_order_relaxed) - tail;
		const size_t at = tail % ring_size;
		const size_t first = std::min(n, ring_size - at);
		memcpy(grown.get(), ring.get() + at, first);
		memcpy(grown.get() + first, ring.get(), n - first);
	}
	ring = std::move(grown);
	ring_size = size;
	ring_tail.store(0, std::memory_order_relaxed);
	ring_head.store(n, std::memory_order_release);
	return true;
}

driver::driver(stream_impl *stream, std::shared_ptr<driver_shared> shared, const driver_options &opt,
	       uint32_t frame_size, int wake_fd)
	: stream_(stream), shared_(std::move(shared)), opt_(opt), frame_size_(frame_size), wake_fd_(wake_fd)
{
	const uint32_t rate = shared_->rate != 0 ? shared_->rate.load() : 48000;
	period_ns_ = static_cast<uint64_t>(shared_->quantum.load()) * 1000000000u / rate;
	if (period_ns_ == 0)
		period_ns_ = 1;
	requested_ = shared_->requested;
	record_reserve_ = static_cast<size_t>(std::min<uint64_t>(record_cycle_bytes(stream_->pool), shared_->ring_size));
}

driver::~driver()
{
	stop();
}

int driver::start()
{
	if (thread_.joinable())
		return 0;
	try {
		thread_ = std::thread([this] { run(); });
	} catch (const std::system_error &) {
		return -EAGAIN;
	}
	while (start_state_.load(std::memory_order_acquire) == 0)
		start_state_.wait(0);
	return 0;
}

void driver::stop()
{
	if (!thread_.joinable())
		return;
	{
		std::lock_guard<std::mutex> lock(park_mutex_);
		stop_.store(true);
		hold_req_.store(false);
		park_cv_.notify_all();
	}
	thread_.join();
	shared_->running.store(false);
}

bool driver::on_driver_thread() const
{
	return started_.load(std::memory_order_acquire) &&
	       pthread_equal(thread_id_.load(std::memory_order_relaxed), pthread_self()) != 0;
}

void driver::hold()
{
	if (!thread_.joinable() || on_driver_thread())
		return;
	std::unique_lock<std::mutex> lock(park_mutex_);
	hold_req_.store(true, std::memory_order_release);
	park_cv_.notify_all();
	// Parked at the pause counts too: it runs no cycle until released from both.
	park_cv_.wait(lock, [this] { return parked_ || exited_; });
}

void driver::release()
{
	if (!thread_.joinable() || on_driver_thread())
		return;
	// A hold() right after this one finds the thread still parked, and it stays parked: it looks
	// at hold_req_ under the mutex before it leaves.
	std::lock_guard<std::mutex> lock(park_mutex_);
	hold_req_.store(false, std::memory_order_release);
	park_cv_.notify_all();
}

void driver::set_pause(uint64_t cycles)
{
	std::lock_guard<std::mutex> lock(park_mutex_);
	shared_->pause_at.store(cycles, std::memory_order_release);
	// The thread sets paused only under this lock: a pause moved past the count is over from now
	// on, for whoever asks, even before the thread wakes.
	if (shared_->cycles.load(std::memory_order_acquire) < cycles)
		shared_->paused.store(false, std::memory_order_release);
	park_cv_.notify_all();
}

bool driver::pause_due() const
{
	// cycles is written by this thread alone.
	return shared_->cycles.load(std::memory_order_relaxed) >= shared_->pause_at.load(std::memory_order_acquire);
}

void driver::park()
{
	std::unique_lock<std::mutex> lock(park_mutex_);
	bool told = false;
	while (!stop_.load(std::memory_order_acquire) && (hold_req_.load(std::memory_order_acquire) || pause_due())) {
		const bool pause = pause_due();
		shared_->paused.store(pause, std::memory_order_release);
		if (pause && !told && wake_fd_ >= 0) {
			// The main loop acts at the pause: wake it rather than leave it to its next poll.
			const uint64_t one = 1;
			ssize_t r = write(wake_fd_, &one, sizeof(one));
			(void)r;
			told = true;
		}
		parked_ = true;
		park_cv_.notify_all();
		park_cv_.wait(lock);
	}
	shared_->paused.store(false, std::memory_order_release);
	parked_ = false;
}

void driver::count_dequeue_failure()
{
	shared_->dequeue_failures.fetch_add(1, std::memory_order_relaxed);
}

bool driver::sleep_until(uint64_t target)
{
	// Absolute-time sleeps in slices, so that a stop or a hold is seen within a slice even when
	// the period is long; the last slice ends exactly at target.
	constexpr uint64_t slice = 10000000u;
	for (;;) {
		const uint64_t t = now_ns();
		if (t >= target)
			return true;
		const struct timespec ts = to_timespec(std::min(target, t + slice));
		clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
		if (stop_.load(std::memory_order_acquire) || hold_req_.load(std::memory_order_acquire))
			return false;
	}
}

bool driver::wait_record_room()
{
	// A spin with short sleeps: the drainer gives no signal, and this runs only in freewheel,
	// where nothing waits on the cycles' timing. The main loop is woken once, so that a drainer
	// that runs from it need not wait for its next timeout.
	constexpr struct timespec nap = {0, 50000};
	bool woken = false;
	while (shared_->record_room() < record_reserve_) {
		if (stop_.load(std::memory_order_acquire) || hold_req_.load(std::memory_order_acquire))
			return false;
		if (!woken && wake_fd_ >= 0) {
			const uint64_t one = 1;
			ssize_t r = write(wake_fd_, &one, sizeof(one));
			(void)r;
			woken = true;
		}
		nanosleep(&nap, nullptr);
	}
	return true;
}

void driver::run()
{
	// The policy text is made before the thread counts as real-time: it allocates.
	struct sched_param sp = {};
	std::string policy;
	if (opt_.try_fifo) {
		sp.sched_priority = std::clamp(opt_.fifo_priority, sched_get_priority_min(SCHED_FIFO),
					       sched_get_priority_max(SCHED_FIFO));
		const int r = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
		if (r == 0)
			policy = "SCHED_FIFO prio " + std::to_string(sp.sched_priority);
		else
			policy = std::string("SCHED_OTHER (SCHED_FIFO refused: ") + strerror(r) + ")";
	} else {
		policy = "SCHED_OTHER (SCHED_FIFO not asked for)";
	}
	{
		std::lock_guard<std::mutex> lock(shared_->policy_mutex);
		shared_->policy = std::move(policy);
	}
	thread_id_.store(pthread_self(), std::memory_order_relaxed);
	started_.store(true, std::memory_order_release);
	// From here on every allocation on this thread is counted against this stream.
	rt_register_thread(&shared_->rt);
	shared_->running.store(true);
	start_state_.store(1, std::memory_order_release);
	start_state_.notify_all();

	uint64_t next = now_ns();
	while (!stop_.load(std::memory_order_acquire)) {
		// The pause comes before the cycle limit, so that one at the last cycle is kept too.
		if (hold_req_.load(std::memory_order_acquire) || pause_due()) {
			park();
			next = now_ns();
			continue;
		}
		if (opt_.max_cycles != 0 && shared_->cycles.load(std::memory_order_relaxed) >= opt_.max_cycles)
			break;
		uint64_t deadline;
		if (opt_.freewheel) {
			// Back to back the cycles outrun the drainer: rather than drop, wait for room.
			if (record_reserve_ != 0 && !wait_record_room())
				continue; // asked to stop or to hold meanwhile
			deadline = now_ns() + period_ns_;
		} else {
			if (!sleep_until(next))
				continue; // asked to stop or to hold meanwhile
			deadline = next + period_ns_;
			next += period_ns_;
			// After a long stall start afresh rather than run a burst of late cycles.
			const uint64_t t = now_ns();
			if (t > next + 8 * period_ns_)
				next = t;
		}
		cycle(deadline);
		rt_after_cycle(shared_->rt, shared_->cycles.load(std::memory_order_relaxed));
	}
	rt_unregister_thread();
	shared_->running.store(false);
	{
		std::lock_guard<std::mutex> lock(park_mutex_);
		exited_ = true;
		park_cv_.notify_all();
	}
	if (wake_fd_ >= 0) {
		const uint64_t one = 1;
		ssize_t r = write(wake_fd_, &one, sizeof(one));
		(void)r;
	}
}

void driver::cycle(uint64_t deadline_ns) QV_NONBLOCKING
{
	buffer_pool &pool = stream_->pool;
	driver_shared &sh = *shared_;
	// Read before the wall clock's start, so that the callback's time does not hold the read (a
	// system call); what it adds to the CPU time is far below any budget.
	const uint64_t cpu_start = opt_.cpu_time ? thread_cpu_ns() : 0;
	const uint64_t start = now_ns();
	cycle_time_ = start;
	pool.clear_queued();

	in_process_.store(true, std::memory_order_relaxed);
	for (uint32_t i = 0; i < stream_->rt_count && i < max_rt_listeners; i++) {
		const rt_listener &l = stream_->rt[i];
		if (l.events != nullptr && l.events->process != nullptr) {
			// Locks and blocking calls count only inside the module's code.
			sh.rt.module_code.store(reinterpret_cast<const void *>(reinterpret_cast<uintptr_t>(l.events->process)),
						std::memory_order_relaxed);
			rt_set_module_process(true);
			l.events->process(l.data);
			rt_set_module_process(false);
			rt_check_environment(sh.rt, sh.cycles.load(std::memory_order_relaxed));
		}
	}
	in_process_.store(false, std::memory_order_relaxed);
	const uint64_t end = now_ns();
	const uint64_t this_cycle = sh.cycles.load(std::memory_order_relaxed);
	// CPU time is no more than the wall clock's: only a callback over the budget on the latter
	// needs the former.
	if (end - start > sh.output.budget_ns) {
		const uint64_t cpu = opt_.cpu_time ? std::max<uint64_t>(thread_cpu_ns() - cpu_start, 1) : 0;
		sh.output.on_time(this_cycle, cpu, end - start);
	}

	const uint32_t n = pool.queued_count();
	const uint32_t maxsize = pool.block_bytes();
	for (uint32_t i = 0; i < n; i++) {
		const uint32_t index = pool.queued_index(i);
		const struct oru_chunk *c = pool.chunk(index);
		const uint64_t frames = pool.frames(index);
		const uint64_t end_byte = static_cast<uint64_t>(c->offset) + c->size;
		uint32_t rules = 0;
		auto broke = [&rules](chunk_rule r, std::atomic<uint64_t> &count) {
			rules |= 1u << static_cast<unsigned>(r);
			count.fetch_add(1, std::memory_order_relaxed);
		};
		if (end_byte > maxsize)
			broke(chunk_rule::outside_block, sh.out_of_bounds);
		if (c->stride != static_cast<int32_t>(frame_size_))
			broke(chunk_rule::bad_stride, sh.bad_stride);
		if (c->offset != 0)
			broke(chunk_rule::offset_nonzero, sh.offset_nonzero);
		if (frame_size_ != 0 && c->size % frame_size_ != 0)
			broke(chunk_rule::size_not_frames, sh.size_not_frames);
		if (c->stride > 0 && frames != c->size / static_cast<uint32_t>(c->stride))
			broke(chunk_rule::frames_mismatch, sh.frames_mismatch);
		if (opt_.check_output) {
			// The samples of the part of the chunk inside the block.
			const bool starts_inside = c->offset < maxsize;
			const uint64_t inside = starts_inside ? std::min<uint64_t>(c->size, maxsize - c->offset) : 0;
			sh.output.on_chunk(this_cycle, i, *c, maxsize, frames, rules,
					starts_inside ? pool.block(index) + c->offset : nullptr, inside);
		}
		sh.frames.fetch_add(frames, std::memory_order_relaxed);
		sh.bytes.fetch_add(c->size, std::memory_order_relaxed);
		sh.queued.fetch_add(1, std::memory_order_relaxed);

		// Release stores (plain moves on x86) order the odd count before each of them.
		sh.last_seq.fetch_add(1, std::memory_order_relaxed);
		sh.last_offset.store(c->offset, std::memory_order_release);
		sh.last_size.store(c->size, std::memory_order_release);
		sh.last_stride.store(c->stride, std::memory_order_release);
		sh.last_frames.store(frames, std::memory_order_release);
		sh.have_last.store(true, std::memory_order_release);
		sh.last_seq.fetch_add(1, std::memory_order_release);

		// Only whole frames of the part of the chunk inside the block are recorded: a partial
		// frame would shift every later frame of the recording. The format's frame size rules;
		// the stride only stands in for a format without one.
		if (sh.ring_size != 0 && c->offset < maxsize) {
			const uint64_t inside = std::min<uint64_t>(c->size, maxsize - c->offset);
			const uint64_t unit = frame_size_ != 0 ? frame_size_ : (c->stride > 0 ? static_cast<uint64_t>(c->stride) : 1);
			const uint64_t whole = inside - inside % unit;
			if (whole != inside)
				sh.record_trimmed.fetch_add(inside - whole, std::memory_order_relaxed);
			sh.record(pool.block(index) + c->offset, static_cast<size_t>(whole));
		}
		pool.recycle(index);
	}
	pool.clear_queued();
	if (n == 0)
		sh.empty_cycles.fetch_add(1, std::memory_order_relaxed);
	if (end > deadline_ns)
		sh.deadline_misses.fetch_add(1, std::memory_order_relaxed);
	const uint64_t took = end - start;
	sh.samples[sample_pos_ % sh.n_samples].store(took > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(took),
						     std::memory_order_relaxed);
	sample_pos_++;
	atomic_max(sh.max_ns, took);
	sh.histogram[callback_bucket(took)].fetch_add(1, std::memory_order_relaxed);
	sh.cycles.fetch_add(1, std::memory_order_release);
}

} // namespace qv::host::detail
