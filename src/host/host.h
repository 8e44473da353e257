// Control API of the stand-in host (libquorvel-0.3.so), for the runner and the tests.
//
// The host loads module shared objects with dlopen, runs a main loop on the thread that created
// the context, drives every streaming stream from its own real-time thread, lends memfd-backed
// buffers, and lets its user see everything the module did: what it published, the format it
// negotiated, per-cycle statistics, what it still holds, and hooks it left behind.
//
//   #include "host/host.h"
//
//   qv::host::options opt;
//   opt.driver.freewheel = true;
//   opt.driver.max_cycles = 100;
//   qv::host::context ctx(opt);
//   qv::host::load_result lr = ctx.load_module("test", "rate=48000");
//   if (lr.status != qv::host::load_status::ok) { fprintf(stderr, "%s\n", lr.error.c_str()); ... }
//   auto st = lr.module->streams().at(0);              // the first stream the module created
//   ctx.run_until([&] { return st->stats().cycles >= 100; }, std::chrono::seconds(2));
//   qv::host::driver_stats s = st->stats();           // cycles, frames, last chunk, p99 ...
//   ctx.unload(lr.module, "end of run");              // requested_by "host"
//   ctx.run_until([&] { return lr.module->state() == qv::host::module_state::destroyed; },
//                 std::chrono::seconds(1));
//   qv::host::leak_counts leaks = qv::host::live_objects();  // all zero for a clean module
//
// Threads: every member of context, module_record and stream_record is [main loop] (the thread
// that constructed the context) unless it says otherwise; stream_record::stats() and
// drain_recording() may be called while the driver runs. The free functions for logging, faults
// and accounting may be called from any thread, but arm/disarm faults only while no module code
// runs concurrently.
//
// Only one context exists at a time (the C interface the module calls has no context argument
// for property sets and logging, so the host keeps one set of globals).
#pragma once

#include <quorvel/quorvel.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::host {

// ---------------------------------------------------------------------------------------------
// Options

struct driver_options {
	// Frames asked for per cycle (qv_buffer::requested). Unset: the stream's "node.latency"
	// (FRAMES/RATE), else 1024. 0 is allowed: requested is then 0 and the cycle period and the
	// default block size use the "node.latency" quantum (else 1024).
	std::optional<uint32_t> quantum;
	uint32_t buffers = 8;		     // buffers in each stream's pool (1..64)
	std::optional<uint32_t> buffer_bytes; // each data block's maxsize; default quantum x frame size
	bool freewheel = false;		     // cycles back to back instead of at the stream's rate
	uint64_t max_cycles = 0;	     // stop cycling after this many (0: no limit)
	bool try_fifo = true;		     // ask for SCHED_FIFO
	int fifo_priority = 20;
	// Bytes of the recorder ring per stream (0: no recording). The driver copies the whole
	// frames of each queued chunk into it (a trailing partial frame is left out, so that later
	// frames stay aligned); the main loop drains it with stream_record::drain_recording(). The
	// host grows the ring when the pool is made so that it holds the largest chunk (one block)
	// and, in freewheel mode, a whole cycle's worth (every buffer with a whole block). In
	// freewheel mode the driver waits between cycles until the ring has room for a cycle's
	// worth, so nothing is dropped; at the stream's rate what does not fit is dropped and
	// counted.
	size_t record_bytes = 0;
	// Percentiles of the callback time are taken over the last this many cycles.
	uint32_t time_samples = 65536;
	// While a driver cycles, stream_record::stats() selects the percentiles anew only when the
	// last selection is at least this old (0: on every call that sees new cycles).
	uint32_t percentile_refresh_ms = 100;
	// [main loop] Asked while a stream's pool is being filled with silence, between slices of
	// fill_slice_bytes: true stops the set-up there (the stream goes to the error state with
	// "buffer set-up interrupted", and setup_error() stays empty), so that a signal or a time
	// limit is not held up by a large pool. Unset: the pool is filled whole.
	std::function<bool()> cancel_setup;
	// The output rules on every queued chunk of every cycle (first offenders, samples: see
	// driver_stats), and the thread CPU time of every callback that overran its cycle's budget on
	// the wall clock. Off, the driver keeps only its counters.
	bool check_output = true;
	bool cpu_time = true;
};

// The most bytes a stream's buffer pool may take (every block together): a pool above it is
// refused before anything is allocated, whichever of the buffer count, the block size and the
// quantum implied by node.latency with many channels asks for it.
inline constexpr uint64_t max_pool_bytes = uint64_t{1} << 30;
// How much of the pool is filled with silence between two calls of cancel_setup.
inline constexpr size_t fill_slice_bytes = size_t{3} << 20;

struct options {
	// The context holds a core object under "Quorvel:Interface:Core", so the module uses it
	// instead of connecting one.
	bool context_core = false;
	// Names of in-process remotes besides "default", which always exists.
	std::vector<std::string> remote_names;
	// Global id of the first module loaded; later ones count up.
	uint32_t first_global_id = 42;
	driver_options driver;
};

// ---------------------------------------------------------------------------------------------
// Logging. Lines go to a file descriptor (stderr by default) with one write(2) each:
//   [E][mod.velloc] module-velloc.cpp:123 impl_new(): can't connect: Connection refused

void set_log_fd(int fd);	 // -1 restores stderr
void set_log_level(int level); // qv_log_level, 0..5
int log_level();
// Per-topic levels, e.g. "mod.*:4,host:2": comma-separated GLOB:LEVEL pairs, the first matching
// glob (fnmatch) wins. Applied at once to every registered topic (a topic no glob matches loses
// its custom level) and later through the logger's topic_init. 0, or -EINVAL for a malformed
// list (nothing changes then). An empty text clears the list.
int set_log_topics(std::string_view patterns);
// Names of the topics currently registered.
std::vector<std::string> registered_log_topics();

// Captures log lines into a memfd for as long as it lives, then restores the previous fd.
class log_capture {
public:
	log_capture();
	~log_capture();
	log_capture(const log_capture &) = delete;
	log_capture &operator=(const log_capture &) = delete;
	std::string text() const; // everything written so far
	void clear();

private:
	int fd_ = -1;
	int saved_fd_ = -1;
};

// ---------------------------------------------------------------------------------------------
// Fault injection. The Nth call (1-based, counted from arming) of an operation fails with err;
// with forever set, that call and every later one fail.
//
// The allocation calls (calloc, malloc, realloc, posix_memalign, operator new) count only the
// calls made by module code (not by the host functions it calls) on the main-loop thread while a
// module entry (quorvel__module_init) runs. They work through the host library's own
// interposition of the malloc family and of operator new, which is off where a sanitizer's
// allocator comes first in symbol lookup (a sanitizer build, or a sanitizer runtime preloaded):
// arm() returns -ENOTSUP there and these faults cannot be armed.
enum class fault_op {
	properties_new,
	properties_new_string,
	context_connect,
	stream_new,
	stream_connect,
	stream_dequeue_buffer,
	calloc,
	properties_update_string, // fails with -err, the set unchanged
	properties_set,
	properties_setf,
	module_update_properties, // -err, nothing published
	malloc,
	realloc,		  // null, the block left as it was
	posix_memalign,		  // returns err
	operator_new,		  // throws std::bad_alloc (null for the nothrow forms)
};
inline constexpr size_t fault_op_count = 15;
// Whether op is one of the allocation calls above.
bool is_allocation_fault(fault_op op);

const char *fault_op_name(fault_op op); // the C name, e.g. "qv_stream_new", "calloc"
std::optional<fault_op> fault_op_from_name(std::string_view name);

// 0, -EINVAL (nth 0 or err not positive) or -ENOTSUP (an allocation call where a sanitizer's
// allocator comes first).
int arm_fault(fault_op op, uint64_t nth, int err, bool forever = false);
void disarm_fault(fault_op op);
void disarm_all_faults();
uint64_t fault_hits(fault_op op); // calls that were made to fail since arming
// Whether the allocation faults can be armed (see above); the name is older than the others.
bool calloc_fault_supported();
// Calls of op since the last reset_fault_calls(), armed or not: how many there are to fail, one
// by one. The allocation calls count as their faults do (module code on the main-loop thread,
// inside an entry), so they stay 0 where the faults are not supported.
uint64_t fault_calls(fault_op op);
void reset_fault_calls();

// ---------------------------------------------------------------------------------------------
// Property text. qv_properties_new_string() and qv_properties_update_string() refuse a text that
// does not parse with EINVAL and log why at warn level on the "host" topic
// ("... 1:23: unterminated array"); check_property_text() gives the same verdict as a record.

struct property_text_error {
	std::string message; // "unterminated array", "a key without a value", ...
	size_t offset = 0;   // bytes from the start of the text to the offending byte or token
	size_t line = 0;     // 1-based; LF, CR and CR LF each end a line
	size_t column = 0;   // 1-based, in bytes from the start of the line
	bool operator==(const property_text_error &) const = default;
};

// Parses text by the rules of qv_properties_new_string() (it ends at its first NUL), keeping
// nothing and logging nothing. 0 when it parses; -EINVAL when it does not, with *error (when not
// null) saying why and where; -ENOMEM. Any thread.
int check_property_text(std::string_view text, property_text_error *error);

// ---------------------------------------------------------------------------------------------
// Accounting

struct leak_counts {
	uint64_t properties = 0; // property sets alive
	uint64_t streams = 0;	 // streams not destroyed
	uint64_t cores = 0;	 // cores not disconnected or freed
	uint64_t hooks = 0;	 // dangling hooks found so far (see below)
	// The dangling hooks by what they hung on: the events of a core, a core as a proxy, a stream,
	// a module object (they add up to hooks).
	uint64_t hooks_core_events = 0, hooks_core_proxy = 0, hooks_stream = 0, hooks_module = 0;
	// The module's own heap: blocks allocated while module code ran on the main loop (its entry,
	// its callbacks; not the host functions it called, nor process on a driver thread, whose
	// every allocation the real-time counts report) and not freed since, by anyone, and their bytes
	// as asked for. Counted in every build: through the host's malloc interposition, or through
	// the sanitizer's allocator hooks where a sanitizer's allocator comes first.
	uint64_t module_heap_blocks = 0, module_heap_bytes = 0;
	bool operator==(const leak_counts &) const = default;
};

// What is alive now; hooks counts the hooks a module added and left attached to a host object
// after its destroy event, or after its entry refused (each is unlinked, with its links cleared,
// when found). The hooks counts accumulate until reset_hook_errors().
leak_counts live_objects();
void reset_hook_errors();

// Calls of the host interface made on the wrong thread (main-loop operations off the main loop,
// dequeue/queue off the thread running process); accumulates until reset_thread_violations().
uint64_t thread_violations();
void reset_thread_violations();

// Allocations (malloc family and operator new) made on a driver thread, in every build.
uint64_t rt_allocations();

// ---------------------------------------------------------------------------------------------
// Modules and streams as the host saw them. Records outlive the objects they describe, so a
// report can be made after unloading. A destroyed stream's record keeps its final statistics
// (percentiles included) and the recorded bytes not yet drained, but not the buffers only a live
// stream needs: the callback-time samples go at destroy, the recorder ring with the drain that
// empties it (or at destroy when it is empty already).

enum class module_state { loading, live, destroy_scheduled, destroyed };
const char *module_state_name(module_state state);

struct unload_info {
	// "module" (it called qv_impl_module_schedule_destroy), "host" (context::unload or the
	// context's destructor), or empty while no unload was asked for.
	std::string requested_by;
	// For the module: the host event being delivered when it asked ("core-lost",
	// "core-error:ID:RES", "stream-error", "stream-unconnected", "stream-state:NAME",
	// "core-disconnect", "entry"), "callback" for a main-loop call outside any of them, or
	// "off the main loop" when it asked from another thread; for the host: the reason given to
	// unload(), "init failed" after a failed entry, or "context destroyed".
	std::string reason;
};

// The decoded EnumFormat object of a stream's first parameter.
struct audio_format {
	bool valid = false;	// an Object of type Format with media type audio, subtype raw
	uint32_t media_type = 0;
	uint32_t media_subtype = 0;
	uint32_t format = 0;	// oru_audio_format id
	uint32_t rate = 0;
	uint32_t channels = 0;
	std::vector<uint32_t> position;
	uint32_t frame_size = 0; // bytes per frame, 0 for formats without a known sample size
};

struct chunk_info {
	uint32_t offset = 0;
	uint32_t size = 0;
	int32_t stride = 0;
	bool operator==(const chunk_info &) const = default;
};

// The rules the driver checks on every queued chunk.
enum class chunk_rule {
	outside_block,	 // offset + size > the block's maxsize
	bad_stride,	 // stride != frame size
	offset_nonzero,	 // offset != 0
	size_not_frames, // size not a multiple of the frame size
	frames_mismatch, // the buffer's size != chunk size / stride
};
inline constexpr size_t chunk_rule_count = 5;

// A chunk that broke a rule: where it was and what it held.
struct chunk_offense {
	bool set = false;
	uint64_t cycle = 0;	// numbered from 0
	uint32_t index = 0;	// among the buffers queued in that cycle, from 0
	chunk_info chunk;
	uint32_t block_bytes = 0; // the block's maxsize
	uint64_t frames = 0;	  // the buffer's size
	uint32_t rules = 0;	  // every rule it broke, bit (1 << chunk_rule)
};

// The rules for the samples of a float format.
enum class sample_rule {
	nan,
	infinite,
	subnormal,
	beyond_one, // a finite, normal value with a magnitude above 1
};
inline constexpr size_t sample_rule_count = 4;

struct sample_offense {
	bool set = false;
	uint64_t cycle = 0;
	uint32_t chunk = 0;  // among the buffers queued in that cycle
	uint64_t sample = 0; // from the chunk's offset, in samples
	double value = 0;
	uint8_t bytes[8] = {}; // as the chunk held them
};

struct cycle_time {
	bool set = false;
	uint64_t cycle = 0;
	uint64_t cpu_ns = 0;  // thread CPU time of the callbacks (0 when not measured)
	uint64_t wall_ns = 0;
};
// Callback times are also counted in a fixed histogram, four buckets to each power of two of
// nanoseconds: bucket b holds [callback_bucket_floor_ns(b), callback_bucket_floor_ns(b + 1)),
// the last one everything from its floor up (about 8.6 s). Filled on the real-time thread by
// a bit scan and an add, nothing allocated.
constexpr size_t callback_buckets = 128;
constexpr size_t callback_bucket(uint64_t ns)
{
	if (ns < 4)
		return static_cast<size_t>(ns);
	const unsigned msb = 63u - static_cast<unsigned>(__builtin_clzll(ns));
	const size_t b = (msb - 1) * 4 + ((ns >> (msb - 2)) & 3);
	return b < callback_buckets ? b : callback_buckets - 1;
}
constexpr uint64_t callback_bucket_floor_ns(size_t b)
{
	return b < 4 ? b : uint64_t{4 + b % 4} << (b / 4 - 1);
}

struct driver_stats {
	bool running = false;	 // the driver thread is cycling
	std::string policy;	 // "SCHED_FIFO prio N" or "SCHED_OTHER (SCHED_FIFO refused: ...)"
	uint32_t quantum = 0;	 // frames per cycle used for timing and block sizes
	uint32_t requested = 0;	 // frames set as qv_buffer::requested
	uint32_t rate = 0;
	uint64_t cycles = 0;
	uint64_t frames = 0;	    // sum of the queued buffers' size
	uint64_t bytes = 0;	    // sum of their first chunks' size
	uint64_t empty_cycles = 0;  // cycles in which nothing was queued
	uint64_t deadline_misses = 0;
	uint64_t queued = 0;	    // buffers queued
	uint64_t dequeue_failures = 0;
	// Checks of each queued buffer's first chunk, reported (not enforced).
	uint64_t chunk_out_of_bounds = 0;  // offset + size > maxsize
	uint64_t chunk_bad_stride = 0;	   // stride != frame size
	uint64_t chunk_offset_nonzero = 0;
	uint64_t chunk_size_not_frames = 0; // size not a multiple of the frame size
	uint64_t frames_mismatch = 0;	    // buffer size != chunk size / stride
	bool have_last = false;
	chunk_info last_chunk;
	uint64_t last_frames = 0;
	// Callback time: percentiles over the last callback_samples cycles (at most time_samples;
	// see stream_record::stats() for how fresh they are) and the largest of every cycle.
	uint64_t callback_p50_ns = 0, callback_p99_ns = 0, callback_max_ns = 0;
	uint64_t callback_samples = 0;
	uint64_t rt_allocations = 0; // on this stream's driver thread
	// Cycles are numbered from 0. The cycle of the first allocation (0 without any).
	uint64_t rt_first_allocation_cycle = 0;
	// Made by the module's process callback (the host's own calls on the thread are not
	// counted): mutex, rwlock and spin lock acquisitions (tries included) and releases, and
	// blocking calls (every other call of rt_calls below: waits, sleeps, I/O, stdio ...).
	uint64_t rt_locks = 0;
	uint64_t rt_blocking_calls = 0;
	// The first of them, e.g. "pthread_mutex_lock" (empty without any), and its cycle.
	std::string rt_first_violation;
	uint64_t rt_first_violation_cycle = 0;
	uint64_t record_dropped = 0; // bytes the recorder ring had no room for
	// Bytes of queued chunks left out of the recording for not making a whole frame: the tail
	// of a chunk whose size is not a multiple of the format's frame size.
	uint64_t record_trimmed = 0;
	// ---- The output rules, on every queued chunk of every cycle (driver_options::check_output).
	// The first chunk that broke each chunk rule, indexed by chunk_rule; counted above.
	std::array<chunk_offense, chunk_rule_count> first_bad_chunk{};
	// The samples of every chunk (the whole samples of its part inside the block), for a format
	// with a known sample size; the float rules only for F32 and F64 (either byte order, planar
	// included): counts and the first offender of each sample_rule.
	uint64_t samples_checked = 0;
	std::array<uint64_t, sample_rule_count> bad_samples{};
	std::array<sample_offense, sample_rule_count> first_bad_sample{};
	// Every sample checked held the same bytes (constant_sample, the first sample_bytes of it):
	// the module's silence, or a constant it wrote.
	bool samples_constant = false;
	uint32_t sample_bytes = 0;
	uint8_t constant_sample[8] = {};
	// ---- The callback's time against its cycle's budget (quantum / rate).
	uint64_t budget_ns = 0;
	// Cycles whose callback took more than the budget in thread CPU time (driver_options::
	// cpu_time; the wall clock when that is off), the first of them and the one that took most.
	uint64_t overruns = 0;
	cycle_time first_overrun, worst_overrun;
	// Every kind of call the real-time thread must not make that it made (allocations on the
	// whole thread, the others in the module's process), in a fixed order: allocation, lock,
	// blocking, condition, memory, thread, stdio, socket, file, ioctl, syscall.
	struct rt_call_kind {
		std::string kind;     // "allocation", "lock", "stdio" ...
		uint64_t count = 0;
		std::string first;    // the first call's function, e.g. "printf"
		uint64_t first_cycle = 0;
		// Who called it: the innermost frame in the module's library, else the first outside
		// the host's, as "function+0xOFFSET (library)"; empty when the stack gave none.
		std::string caller;
	};
	std::vector<rt_call_kind> rt_calls;
	// Page faults (minor and major) of the driver thread after its first rt_warmup_cycles
	// cycles; measured only once that many ran.
	bool rt_page_faults_measured = false;
	uint64_t rt_page_faults = 0;
	uint64_t rt_warmup_cycles = 0;
	// Callbacks that left the floating-point control state (rounding, exception masks,
	// flush-to-zero, denormals-are-zero) or the thread's signal mask other than the host set
	// them, the first one's cycle and what it changed ("rounding toward zero, flush-to-zero
	// on", "SIGUSR1 blocked"). The host puts the state back after each.
	uint64_t fp_env_changes = 0;
	uint64_t fp_env_first_cycle = 0;
	std::string fp_env_change;
	uint64_t signal_mask_changes = 0;
	uint64_t signal_mask_first_cycle = 0;
	std::string signal_mask_change;
	// The signal mask costs a system call to read: it is checked (and counted) after the
	// callbacks of every this many cycles only, from cycle 0. A change that lasts is found.
	uint64_t signal_mask_checked_every = 0;
	// Every cycle's callback time, counted in callback_buckets (see callback_bucket()).
	std::array<uint64_t, callback_buckets> callback_histogram{};
};

// "stream_process+0x1c (libfoo.so)" for a code address in a loaded object, from its dynamic
// symbols and, when the file has them, its full symbol table; "0x7f... (libfoo.so)" without a
// symbol, "0x7f..." outside every object.
std::string describe_code_address(const void *pc);

struct callback_times {
	uint64_t p50_ns = 0, p99_ns = 0;
	uint64_t max_ns = 0;  // the largest of every cycle, not only of the window
	uint64_t samples = 0; // cycles the percentiles were taken over
};

class stream_record {
public:
	virtual ~stream_record() = default;
	virtual const std::string &name() const = 0;
	virtual bool destroyed() const = 0;
	virtual bool connected() const = 0; // qv_stream_connect succeeded
	// What the last qv_stream_connect call on this stream returned (0 before any call).
	virtual int connect_result() const = 0;
	// Why the last qv_stream_connect call refused a parameter as malformed: "parameter N: "
	// and the POD reader's reason (or "null pointer", "claims N bytes, more than 1048576" for
	// what never reached the reader); empty when the call refused none. A connect that fails
	// for another reason (already connected, a bad direction, an injected fault) leaves it
	// empty.
	virtual std::string param_error() const = 0;
	virtual enum oru_direction direction() const = 0;
	virtual uint32_t target_id() const = 0;
	virtual uint32_t flags() const = 0;
	virtual enum qv_stream_state state() const = 0;
	virtual std::string error() const = 0;
	// Why the host could not set the stream up after connect (its buffer pool refused as larger
	// than max_pool_bytes or not allocated, the recorder ring, the driver thread), so that it
	// never ran; empty otherwise, also when the set-up was interrupted by cancel_setup.
	virtual std::string setup_error() const = 0;
	// The stream's property set as the host holds it (a copy, sorted by key).
	virtual std::vector<std::pair<std::string, std::string>> properties() const = 0;
	// The parameters copied at connect, exact bytes each.
	virtual const std::vector<std::vector<uint8_t>> &params() const = 0;
	virtual const audio_format &format() const = 0;
	virtual uint32_t buffer_count() const = 0;
	virtual uint32_t block_bytes() const = 0;
	// [any thread] Cheap enough to poll: while the driver cycles, the percentiles in it are
	// those of the last selection as long as that is younger than percentile_refresh_ms (a new
	// selection over up to time_samples values otherwise); once the driver stops they are exact,
	// selected once.
	virtual driver_stats stats() const = 0;
	// [any thread] The callback-time percentiles over the last time_samples cycles, selected now.
	virtual callback_times callback_percentiles() const = 0;
	// [any thread, one caller at a time] Moves the recorded bytes, at most max_bytes of them,
	// into out (appended).
	virtual size_t drain_recording(std::vector<uint8_t> &out, size_t max_bytes = SIZE_MAX) = 0;
	// Stops the driver at an exact cycle: once it has run `cycles` cycles (as stats().cycles
	// counts them) it runs no other until the pause is moved past that count or cleared
	// (nullopt), and it wakes the main loop as it stops. What the main loop does meanwhile (an
	// injected event, say) comes between cycle N and N + 1, in freewheel and at the stream's rate
	// alike. May be set before the stream starts: 0 stops it before its first cycle. A stop or a
	// destroy of the stream ends the pause.
	virtual void pause_at(std::optional<uint64_t> cycles) = 0;
	// [any thread] Whether the driver is stopped at its pause now.
	virtual bool paused() const = 0;
	// The C object, or null once destroyed.
	virtual struct qv_stream *c_stream() const = 0;
};

class module_record {
public:
	virtual ~module_record() = default;
	virtual const std::string &name() const = 0; // as given to load_module
	virtual const std::string &path() const = 0; // the file loaded
	virtual const std::optional<std::string> &args() const = 0;
	virtual uint32_t global_id() const = 0;
	virtual module_state state() const = 0;
	virtual int init_result() const = 0;
	// The module properties it published (merged, in publication order of first appearance).
	virtual std::vector<std::pair<std::string, std::optional<std::string>>> properties() const = 0;
	virtual const std::vector<std::shared_ptr<stream_record>> &streams() const = 0;
	virtual unload_info unload() const = 0;
	// Dangling hooks found after this module's destroy event.
	virtual uint64_t dangling_hooks() const = 0;
	// [any thread] Calls of qv_impl_module_schedule_destroy for this module, each counted (a
	// module asks once; the host acts on the first).
	virtual uint64_t destroy_requests() const = 0;
	// Whether the library was dlclosed.
	virtual bool unloaded() const = 0;
	// The C object, or null once destroyed.
	virtual struct qv_impl_module *c_module() const = 0;
};

enum class load_status {
	ok,
	not_found,    // no file for the name: error lists the places searched
	open_failed,  // not a regular file (refused before dlopen: a FIFO would block it), or dlopen
		      // refused it: error says why, with dlerror() for the latter
	no_entry,     // the file has no quorvel__module_init
	init_failed,  // the entry returned a negative value: error holds its strerror text
};
const char *load_status_name(load_status status);

struct load_result {
	load_status status = load_status::not_found;
	int init_result = 0;		      // the entry's result (init_failed, ok)
	std::string error;		      // one line, empty for ok
	std::shared_ptr<module_record> module; // set for ok and init_failed
};

// The file load_module() would open for a name or a path (see module_search_path()), without
// opening it; nullopt with the reason in *error (the places searched) when there is none.
std::optional<std::string> find_module_file(const std::string &name_or_path, std::string *error);
// File name for a module name: "velloc" -> "libquorvel-module-velloc.so".
std::string module_file_name(std::string_view name);
// Directories searched for a name without '/': each of $QUORVEL_MODULE_DIR (':'-separated),
// then, for the library in its build tree, the build's module folder and the configured install
// folder, or, for an installed library, the module folder beside it (LIBDIR/quorvel-0.3).
std::vector<std::string> module_search_path();

// ---------------------------------------------------------------------------------------------
// The context: main loop, loaded modules, cores, streams and their drivers.

class context {
public:
	explicit context(const options &opt = {});
	// Unloads every module still loaded (requested_by "host", reason "context destroyed"),
	// destroys the streams and cores left, stops every driver, frees the context-held core.
	~context();
	context(const context &) = delete;
	context &operator=(const context &) = delete;

	// --- main loop
	// [any thread] Queues work to run on the main loop.
	void post(std::function<void()> work);
	// Runs the work queued so far (and what it queues in turn, up to a bound). Returns the number
	// of items run.
	size_t iterate();
	// Iterates until pred() is true (checked after each batch and at least every 5 ms) or the
	// timeout passes; true when pred() became true.
	bool run_until(const std::function<bool()> &pred, std::chrono::nanoseconds timeout);
	// [any thread] Wakes run_until at once (e.g. from a signal-driven flag: see wake_fd()).
	void wake();
	// An eventfd the loop waits on: writing 8 bytes to it (async-signal-safe) wakes run_until.
	int wake_fd() const;

	// --- modules
	load_result load_module(const std::string &name_or_path, const char *args);
	// Asks for a module's unload as the host ("host", reason); the destroy event follows from the
	// main loop. No effect on a module already scheduled or destroyed.
	void unload(const std::shared_ptr<module_record> &module, std::string reason);
	std::vector<std::shared_ptr<module_record>> modules() const;
	// Every stream created so far, in creation order (destroyed ones included).
	std::vector<std::shared_ptr<stream_record>> streams() const;

	// --- injection (each is run at once, on the calling main-loop thread)
	// Emits a core error event (id, seq, res, message) on every core that is not lost.
	void inject_core_error(uint32_t id, int seq, int res, const std::string &message);
	// Loses every core: emits its proxy destroy event, unlinks its hooks, and sends no event
	// later. A core the module connected stays allocated until qv_core_disconnect; the
	// context-held core is withdrawn (qv_context_get_object gives null from then on) and freed
	// with the context.
	void inject_core_lost();
	// Sets the state of every live stream (QV_STREAM_STATE_ERROR with error text, or
	// QV_STREAM_STATE_UNCONNECTED) and emits state_changed; the driver stops for these states.
	void inject_stream_state(enum qv_stream_state state, const std::string &error);

	// --- remotes
	// The remotes a core can connect to: "default", then options::remote_names.
	std::vector<std::string> remotes() const;
	// The names qv_context_connect was asked for that are no remote, in the order asked, each once.
	std::vector<std::string> refused_remotes() const;
	// The remote of every core qv_context_connect opened so far, in the order opened (the
	// context's own core is not among them).
	std::vector<std::string> connected_remotes() const;

	// --- the C objects, for tests that act as a module themselves
	struct qv_context *c_context() const;
	// The core held by the context (options::context_core), or null.
	struct qv_core *context_core() const;

	struct impl;

private:
	std::unique_ptr<impl> impl_;
};

// ---------------------------------------------------------------------------------------------
// Output-rule breaches of every stream, kept as each stream is destroyed: a chunk rule other than
// size_not_frames, or a NaN, infinite or subnormal sample. The first such stream since the last
// reset_output_breaches() is kept whole, so that a report can say which chunk of which cycle.

struct output_breach {
	std::string stream;	  // its name
	audio_format format;
	driver_stats stats;	  // its final statistics
	uint64_t streams = 0;	  // streams with a breach since the reset, this one included
};
// [main loop] The first breach since the reset, or nullopt.
std::optional<output_breach> first_output_breach();
void reset_output_breaches();
// Whether stats show a breach (as above).
bool output_breached(const driver_stats &stats);

} // namespace qv::host
