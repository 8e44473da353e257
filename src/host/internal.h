// Declarations shared by the host library's source files. Not installed, not for the runner.
#pragma once

#include "host/host.h"

#include <quorvel/quorvel.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace qv::host::detail {

// ---- threads (accounting.cpp)

// The thread that owns the main loop (the one that made the context); unset without a context.
void set_main_thread(bool set);
bool on_main_thread();
// Counts and logs a call of op made on the wrong thread.
void thread_violation(const char *op, const char *expected);
// True (after counting a violation) when the caller is not the main-loop thread.
bool check_main(const char *op);

// ---- accounting (accounting.cpp)
enum class object_kind { properties, stream, core };
void count_object(object_kind kind, int delta);
void count_dangling_hooks(uint64_t n);

// ---- faults (faults.cpp): true when this call is to fail; errno is then set to the chosen code.
// Lock-free, usable on the real-time thread.
bool fault_fires(fault_op op);
// The check of an allocation fault, made by alloc_fault_fires with its conditions already tested.
bool allocation_fault_fires(fault_op op, int *err);
// Hook lists: which kind of host object a dangling hook hung on.
enum class hook_place { core_events, core_proxy, stream, module };
void count_dangling_hooks_at(hook_place place, uint64_t n);

// ---- real-time threads and allocation counting (rt_alloc.cpp)
// The kinds of call a real-time thread must not make; each one's first is located.
enum class rt_kind : uint8_t {
	allocation,
	lock,	   // mutex, rwlock and spin lock acquisitions and releases
	blocking,  // waits, sleeps, read, write, poll, select, epoll_wait, open, close
	condition, // condition signal and broadcast
	memory,	   // mmap, munmap, mprotect, mremap, madvise, mlock
	thread,	   // thread create, join, detach
	stdio,	   // printf, fwrite, fopen, fflush ...
	socket,	   // socket, connect, send, recv ...
	file,	   // the stat family, fsync, fdatasync
	ioctl,
	syscall,
};
constexpr size_t rt_kind_count = 11;
constexpr uint32_t rt_max_frames = 16;
// "lock", "stdio" ... for reports.
const char *rt_kind_name(rt_kind k);
// What a driver thread's code did that a real-time thread must not do. Allocations count on the
// whole thread; locks and blocking calls only while the module's process callback runs, so the
// driver's own waits between cycles are not counted. Written by the thread itself, read anywhere.
struct rt_watch {
	std::atomic<uint64_t> allocations{0};
	std::atomic<uint64_t> first_allocation_cycle{UINT64_MAX};
	std::atomic<uint64_t> locks{0};		 // mutex and rwlock acquisitions
	std::atomic<uint64_t> blocking_calls{0}; // waits, sleeps and I/O
	// The first lock or blocking call: a static name, set once, and the cycle it came in.
	std::atomic<const char *> first_violation{nullptr};
	std::atomic<uint64_t> first_violation_cycle{0};
	// The cycle counter of the driver (the cycle running is its value).
	const std::atomic<uint64_t> *cycles = nullptr;

	// ---- by kind of call (rt_calls.cpp): the first of each with the return addresses of its
	// stack, taken at the interposer into this fixed room, resolved later on the main loop.
	// All atomics (relaxed but first), though only this thread writes them: the calls it notes
	// may be made inside a sanitizer's interceptor, which hides the release from the sanitizer.
	struct kind_record {
		std::atomic<uint64_t> count{0};
		std::atomic<const char *> first{nullptr}; // publishes what follows
		std::atomic<uint64_t> first_cycle{0};
		std::atomic<const void *> module_code{nullptr}; // the process callback running then
		std::atomic<uint32_t> n_frames{0};
		std::atomic<void *> frames[rt_max_frames] = {};
	};
	kind_record kinds[rt_kind_count];
	// The process callback that runs now, so that a backtrace can be cut at the module.
	std::atomic<const void *> module_code{nullptr};
	// The floating-point control state and the signal mask as the host set them (taken when
	// the thread registers), and what changed them after a callback: count, first cycle, the
	// state before and after.
	bool env_known = false;
	std::atomic<uint64_t> fp_base{0}, mask_base{0};
	std::atomic<uint64_t> fp_changes{0}, fp_first_cycle{0}, fp_first_after{0};
	std::atomic<uint64_t> mask_changes{0}, mask_first_cycle{0}, mask_first_after{0};
	// Page faults of the thread (minor and major) after the warm-up: the count when the
	// warm-up ended, and the count since then as last read.
	std::atomic<bool> faults_measured{false};
	uint64_t faults_at_warmup = 0;
	std::atomic<uint64_t> faults_after_warmup{0};
	// Callers resolved on the main loop (rt_describe), kept once the driver is gone so that
	// they outlive the module's code.
	mutable std::mutex callers_mutex;
	mutable bool callers_kept = false;
	mutable std::string callers[rt_kind_count];
	mutable bool callers_named[rt_kind_count] = {};
};
// Makes the calling thread a driver thread whose calls are counted in *watch (which must
// outlive the registration), until rt_unregister_thread() on the same thread.
void rt_register_thread(rt_watch *watch);
void rt_unregister_thread();
bool rt_on_driver_thread();
// Marks the calling thread as running the module's process callback (or not); returns what it
// was before, so that host code called from process can step out and back.
bool rt_set_module_process(bool on);
// Module entries running on the main loop: the calloc fault counts only inside them.
extern std::atomic<int> module_entry_depth;
// The main-loop thread as the calloc fault sees it.
void rt_set_main_thread(bool set);
// A call of name that a real-time thread must not make, made on this thread: counted in the
// module's process only (allocations everywhere on a driver thread).
void rt_note_call(const char *name, rt_kind kind);
// [rt_calls.cpp] Counts it in w by kind; the first of each kind gets the cycle and a backtrace.
void rt_note_kind(rt_watch &w, const char *name, rt_kind kind);
// [rt_calls.cpp, driver thread] Takes the host's floating-point state and signal mask as the
// ones every callback must leave.
void rt_take_environment(rt_watch &w);
// [rt_calls.cpp, driver thread] After a process callback: a changed floating-point state or
// signal mask is counted and put back as it was. cycle is the cycle running.
void rt_check_environment(rt_watch &w, uint64_t cycle);
// The signal mask is read after the callbacks of every this many cycles (from cycle 0).
constexpr uint64_t rt_mask_check_every = 16;
// [rt_calls.cpp, driver thread] After every cycle: the page faults since the warm-up.
constexpr uint64_t rt_warmup_cycles = 1024;
void rt_after_cycle(rt_watch &w, uint64_t cycles_done);
// [rt_calls.cpp, driver thread] As the thread leaves: the page faults up to its end.
void rt_final_faults(rt_watch &w);
// [rt_calls.cpp, driver thread] Before counting starts: takes one backtrace, so that whatever
// the unwinder sets up on its first use is done outside the counted code.
void rt_warm_unwinder();
// [rt_calls.cpp, any thread but the driver's] Fills the stats' records of each kind, the
// environment's changes and the page faults. keep: the module's code is about to go (the
// driver is gone), so resolve the callers now and keep them.
void rt_describe(const rt_watch &w, driver_stats &s, bool keep);

// The definition that an interposer of this library hides (libc's, or a sanitizer's wrapper),
// looked up once. Lookups are idempotent, so a race between two first calls only repeats one.
template <typename F> F rt_next(std::atomic<F> &slot, const char *name)
{
	F f = slot.load(std::memory_order_acquire);
	if (f == nullptr) {
		f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
		if (f == nullptr)
			abort(); // libc always has it: nothing sensible to forward to otherwise
		slot.store(f, std::memory_order_release);
	}
	return f;
}

// ---- logging (log.cpp)
extern struct oru_log_topic host_topic;
// The registered topic records, as pointers only (for the loader's check after dlclose).
std::vector<struct oru_log_topic *> registered_topic_pointers();
#define qvh_log(lev, ...) qv_logt((lev), &qv::host::detail::host_topic, __VA_ARGS__)
#define qvh_error(...) qvh_log(ORU_LOG_LEVEL_ERROR, __VA_ARGS__)
#define qvh_warn(...) qvh_log(ORU_LOG_LEVEL_WARN, __VA_ARGS__)
#define qvh_info(...) qvh_log(ORU_LOG_LEVEL_INFO, __VA_ARGS__)
#define qvh_debug(...) qvh_log(ORU_LOG_LEVEL_DEBUG, __VA_ARGS__)

// ---- module tracking (module_loader.cpp)
struct module_impl;
// The module whose entry or callback is running on the main loop, or null.
extern module_impl *current_module;
// The host event being delivered, for the unload reason ("core-lost"...), or null.
extern const char *current_event;

// ---- module code and its heap (module_heap.cpp)
// Whether the calling thread runs module code now: set around every call into a module (its
// entry, every callback, process) and cleared again inside every host call the module makes, so
// that what the host allocates for itself is never taken for the module's. Returns what it was.
bool set_module_code(bool on);
bool in_module_code();
// Host code called from a module: what it does is not the module's doing.
class host_code_scope {
public:
	host_code_scope() : was_(set_module_code(false)) {}
	~host_code_scope() { set_module_code(was_); }
	host_code_scope(const host_code_scope &) = delete;
	host_code_scope &operator=(const host_code_scope &) = delete;

private:
	bool was_;
};
// The allocator's side: a block allocated (p may be null: nothing happens) and one freed. Only
// blocks allocated in module code are kept; they count as the module's until freed by anyone.
// Neither allocates or takes a lock the interposers count.
void *heap_track(void *p, size_t size);
void heap_untrack(void *p);
// Whether this allocation call, of kind op (malloc, calloc, realloc, posix_memalign, operator
// new), is to fail: only calls made in module code on the main-loop thread while an entry runs
// are counted and failed. *err receives the errno then.
bool alloc_fault_fires(fault_op op, int *err);
// Set while operator new calls malloc, so that malloc neither counts nor fails it again.
bool set_alloc_nested(bool on);
// A sanitizer's allocator comes before the host's interposition (its runtime is in the
// process): the module heap is then counted through its hooks, and allocations cannot fail.
bool foreign_allocator();
// The module heap now: blocks and bytes.
void module_heap_live(uint64_t *blocks, uint64_t *bytes);

// Sets the current module and event for the duration of a callback into module code.
class delivery_scope {
public:
	delivery_scope(module_impl *module, const char *event)
		: saved_module_(current_module), saved_event_(current_event),
		  saved_code_(set_module_code(module != nullptr))
	{
		current_module = module;
		if (event != nullptr)
			current_event = event;
	}
	~delivery_scope()
	{
		set_module_code(saved_code_);
		current_module = saved_module_;
		current_event = saved_event_;
	}
	delivery_scope(const delivery_scope &) = delete;
	delivery_scope &operator=(const delivery_scope &) = delete;

private:
	module_impl *saved_module_;
	const char *saved_event_;
	bool saved_code_;
};

// ---- formats (buffer_pool.cpp)
// Bytes per sample of an interleaved format, 0 when it has no known sample size.
uint32_t sample_bytes(uint32_t format);
// The bytes of one silent sample of format (sample_bytes(format) of them) into out[8]; false when
// the format has no known sample size.
bool silence_pattern(uint32_t format, uint8_t out[8]);
// Fills size bytes at dst with the silence of format (zeros for unknown formats).
void fill_silence(void *dst, size_t size, uint32_t format);
// Decodes an EnumFormat object already accepted by the POD reader.
audio_format decode_format(const struct oru_pod *pod);

} // namespace qv::host::detail
