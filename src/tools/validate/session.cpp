/*
 * Runs one instance of a module in a host context of its own and turns what the host counted into
 * reasons for a verdict. run_instance warms up the module's heap once per process, takes the live
 * object counts as a baseline, then loads, cycles and unloads the module and returns what is held
 * beyond that baseline. The functions that judge counts or driver statistics return an empty
 * string when there is nothing to report. run_check wraps a whole check and fails it when a stream
 * broke an output rule. The host's counters belong to the process, not to a context, so resets and
 * baselines must come before the run they measure.
 */
#include "session.h"

#include <dlfcn.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace qv::validate {

const char *core_mode_name(bool context_core)
{
	return context_core ? "context core" : "own core";
}

// Stops at zero because the subtraction is unsigned: 2 now against 3 before gives 0, not a huge
// wrapped number. The fields are handled one by one, so a count added to leak_counts has to be
// added here and in leak_max too, or leaks of that kind go unreported.
host::leak_counts leak_delta(const host::leak_counts &a, const host::leak_counts &b)
{
	auto sub = [](uint64_t x, uint64_t y) { return x > y ? x - y : 0; };
	host::leak_counts d;
	d.properties = sub(a.properties, b.properties);
	d.streams = sub(a.streams, b.streams);
	d.cores = sub(a.cores, b.cores);
	d.hooks = sub(a.hooks, b.hooks);
	d.hooks_core_events = sub(a.hooks_core_events, b.hooks_core_events);
	d.hooks_core_proxy = sub(a.hooks_core_proxy, b.hooks_core_proxy);
	d.hooks_stream = sub(a.hooks_stream, b.hooks_stream);
	d.hooks_module = sub(a.hooks_module, b.hooks_module);
	d.module_heap_blocks = sub(a.module_heap_blocks, b.module_heap_blocks);
	d.module_heap_bytes = sub(a.module_heap_bytes, b.module_heap_bytes);
	return d;
}

// The fields are chosen independently, so the result can mix both inputs: 1 stream and 0 cores
// against 0 streams and 2 cores gives 1 stream and 2 cores.
host::leak_counts leak_max(const host::leak_counts &a, const host::leak_counts &b)
{
	host::leak_counts m;
	m.properties = std::max(a.properties, b.properties);
	m.streams = std::max(a.streams, b.streams);
	m.cores = std::max(a.cores, b.cores);
	m.hooks = std::max(a.hooks, b.hooks);
	m.hooks_core_events = std::max(a.hooks_core_events, b.hooks_core_events);
	m.hooks_core_proxy = std::max(a.hooks_core_proxy, b.hooks_core_proxy);
	m.hooks_stream = std::max(a.hooks_stream, b.hooks_stream);
	m.hooks_module = std::max(a.hooks_module, b.hooks_module);
	m.module_heap_blocks = std::max(a.module_heap_blocks, b.module_heap_blocks);
	m.module_heap_bytes = std::max(a.module_heap_bytes, b.module_heap_bytes);
	return m;
}

namespace {

// One figure for the whole process, written only by warm_up_module_heap. There is no lock around
// it, so instances have to be started from one thread at a time.
heap_warmup warmup;

} // namespace

const heap_warmup &module_heap_warmup()
{
	return warmup;
}

std::string heap_warmup_text()
{
	return plural(warmup.bytes, "byte", "bytes") + " in " + plural(warmup.blocks, "block", "blocks");
}

std::string plural(uint64_t n, const char *one, const char *many)
{
	return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A failure replaces anything but an earlier failure, a warning replaces only a pass, and other
// verdicts passed in change nothing. The reason moves together with the verdict, so a warning's
// text is lost once a failure comes.
void note(check_result &r, verdict v, const std::string &reason)
{
	if (v == verdict::fail && r.v != verdict::fail) {
		r.v = verdict::fail;
		r.reason = reason;
	} else if (v == verdict::warn && r.v == verdict::pass) {
		r.v = verdict::warn;
		r.reason = reason;
	}
}

std::string leak_reason(const host::leak_counts &l, const char *when)
{
	std::string s;
	// Adds one kind of object to the list and leaves out kinds with a zero count, so the commas
	// fall only between entries that are present.
	auto add = [&](uint64_t n, const char *one, const char *many) {
		if (n != 0)
			s += (s.empty() ? "" : ", ") + plural(n, one, many);
	};
	add(l.properties, "property set", "property sets");
	add(l.streams, "stream", "streams");
	add(l.cores, "core", "cores");
	add(l.hooks, "dangling hook", "dangling hooks");
	// Says where the hooks sit. The number is dropped when one place accounts for all of them: 1
	// hook on a stream reads "1 dangling hook (on a stream)", while 3 hooks read "3 dangling hooks
	// (1 on a core's events, 2 on a stream)".
	if (l.hooks != 0) {
		std::string on;
		auto place = [&](uint64_t n, const char *what) {
			if (n != 0)
				on += (on.empty() ? "" : ", ") + (l.hooks == n ? std::string() : std::to_string(n) + " ") + what;
		};
		place(l.hooks_core_events, "on a core's events");
		place(l.hooks_core_proxy, "on a core proxy");
		place(l.hooks_stream, "on a stream");
		place(l.hooks_module, "on a module object");
		if (!on.empty())
			s += " (" + on + ")";
	}
	std::string heap;
	if (l.module_heap_bytes != 0 || l.module_heap_blocks != 0)
		heap = plural(l.module_heap_bytes, "byte", "bytes") + " of its own heap in " +
		       plural(l.module_heap_blocks, "block", "blocks") + " not freed";
	if (s.empty() && heap.empty())
		return {};
	// The host's objects and the module's heap are separate clauses joined by a semicolon. With
	// heap blocks alone the text starts at "the module left".
	std::string out = s.empty() ? std::string() : "the host still holds " + s;
	if (!heap.empty())
		out += (out.empty() ? "the module left " : "; the module left ") + heap;
	return out + " " + when;
}

void warm_up_module_heap(const char *args, const std::string &module, bool context_core)
{
	if (warmup.done)
		return;
	// Set before the attempt, so a module that refuses to load is not tried again. Only the first
	// call's arguments and core mode have an effect.
	warmup.done = true;
	const host::leak_counts before = host::live_objects();
	{
		host::options ho;
		ho.context_core = context_core;
		ho.driver.freewheel = true;
		ho.driver.try_fifo = false;
		host::context ctx(ho);
		host::load_result lr = ctx.load_module(module, args);
		if (lr.status == host::load_status::ok) {
			ctx.unload(lr.module, "validator");
			ctx.run_until([&] { return lr.module->state() == host::module_state::destroyed; },
				      std::chrono::seconds(5));
		}
	}
	// Counted after the block above has destroyed the context, so what remains is what outlives a
	// complete instance.
	const host::leak_counts d = leak_delta(host::live_objects(), before);
	warmup.blocks = d.module_heap_blocks;
	warmup.bytes = d.module_heap_bytes;
	// Checks can call the warm-up directly, without run_instance's own reset, so the hook errors
	// of this instance are cleared here.
	host::reset_hook_errors();
}

instance_outcome run_instance(const char *args, const std::string &module, const instance_options &opt)
{
	instance_outcome out;
	// Has to come before the baseline below: memory the module allocates once and keeps is then
	// part of the baseline and not reported as a leak of this instance.
	warm_up_module_heap(args, module, opt.context_core);
	host::reset_hook_errors();
	host::reset_thread_violations();
	const host::leak_counts before = host::live_objects();
	// What the module holds is counted where its instance ends, while the context lives (which
	// would release it on the module's behalf), and again once the context is gone.
	host::leak_counts at_end = before;
	{
		host::options ho;
		ho.context_core = opt.context_core;
		ho.driver = opt.driver;
		// Set after the caller's driver options are copied, so these two fields override whatever
		// the caller put there.
		ho.driver.freewheel = true;
		ho.driver.max_cycles = opt.cycles;
		host::context ctx(ho);
		host::load_result lr = ctx.load_module(module, args);
		out.status = lr.status;
		out.init_result = lr.init_result;
		out.load_error = lr.error;
		out.module = lr.module;
		// A refused load has no unload to wait for, so its end is right here, while the context
		// still exists.
		if (lr.status != host::load_status::ok)
			at_end = host::live_objects();
		if (lr.status == host::load_status::ok) {
			const auto &streams = lr.module->streams();
			out.stream = streams.empty() ? nullptr : streams.front();
			// Only the first stream is driven to the cycle count. The wait also ends when that
			// stream is destroyed or the module leaves the live state, so a module that gives up
			// early does not use the whole timeout.
			if (opt.cycles != 0 && out.stream != nullptr)
				ctx.run_until(
					[&] {
						return out.stream->stats().cycles >= opt.cycles || out.stream->destroyed() ||
						       lr.module->state() != host::module_state::live;
					},
					opt.cycle_timeout);
			// Copied before the unload, so the figures describe the run and not the teardown.
			if (out.stream != nullptr)
				out.stats = out.stream->stats();
			ctx.unload(lr.module, "validator");
			// Waits at most five seconds for the destroy. If it does not come, destroyed stays
			// false and the counts are taken as they stand.
			ctx.run_until([&] { return lr.module->state() == host::module_state::destroyed; },
				      std::chrono::seconds(5));
			out.destroyed = lr.module->state() == host::module_state::destroyed;
			at_end = host::live_objects();
		}
	}
	// The larger count is used, not the sum, because an object held at both moments would be
	// counted twice. A stream that only the context's teardown released still shows as 1.
	out.leaks = leak_max(leak_delta(at_end, before), leak_delta(host::live_objects(), before));
	out.thread_violations = host::thread_violations();
	return out;
}

// The first line of a sanitizer's report in text, or empty.
std::string sanitizer_first_line(const std::string &text)
{
	// The order of this list decides, not the position in the text: an AddressSanitizer error is
	// returned even when a runtime error stands above it.
	for (const char *mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
				 "ERROR: RealtimeSanitizer", "runtime error:"}) {
		const size_t at = text.find(mark);
		if (at == std::string::npos)
			continue;
		// From the mark on, without the "==PID==" before it, and for a line "file:line:col:
		// runtime error: ..." from its start; without the registers after it, which change
		// from run to run.
		const size_t start = text.rfind('\n', at);
		// Only "runtime error:" begins with r, so this test picks the mark whose line is wanted
		// from its start, file and position included. On the first line of the text there is no
		// newline before it and the start is 0.
		const size_t from = mark[0] == 'r' ? (start == std::string::npos ? 0 : start + 1) : at;
		size_t end = std::min(text.find('\n', at), text.size());
		// A mark that is not found gives npos, the largest value, so the minimum keeps the line
		// end.
		end = std::min(end, text.find(" (pc ", at));
		return text.substr(from, std::min<size_t>(end - from, 300));
	}
	return {};
}

void run_leak_check()
{
	using leak_check_fn = int (*)();
	// Looked up by name at run time, so the program needs no sanitizer to link. The recoverable
	// variant reports and returns instead of ending the process, and its result is not used.
	if (auto f = reinterpret_cast<leak_check_fn>(dlsym(RTLD_DEFAULT, "__lsan_do_recoverable_leak_check")); f != nullptr)
		f();
}

namespace {

std::string num(uint64_t v)
{
	return std::to_string(v);
}

std::string ms(uint64_t ns)
{
	char buf[64];
	snprintf(buf, sizeof(buf), "%.3f ms", static_cast<double>(ns) / 1e6);
	return buf;
}

// Two digits per byte in memory order, so a 32-bit float 1.5 on a little-endian machine reads
// 0000c03f.
std::string hex(const uint8_t *p, size_t n)
{
	std::string s;
	char buf[4];
	for (size_t i = 0; i < n; i++) {
		snprintf(buf, sizeof(buf), "%02x", p[i]);
		s += buf;
	}
	return s;
}

// "(the first at cycle 999: chunk 0, offset 0, size 4100, stride 4; block 4096 bytes)"
std::string first_chunk(const host::chunk_offense &o, bool with_frames)
{
	if (!o.set)
		return {};
	std::string s = " (the first at cycle " + num(o.cycle) + ": chunk " + num(o.index) + ", offset " +
			num(o.chunk.offset) + ", size " + num(o.chunk.size) + ", stride " + std::to_string(o.chunk.stride) +
			"; block " + num(o.block_bytes) + " bytes";
	if (with_frames)
		s += "; the buffer says " + plural(o.frames, "frame", "frames");
	return s + ")";
}

std::string first_sample(const host::sample_offense &o, uint32_t bytes, bool with_value)
{
	if (!o.set)
		return {};
	std::string s = " (the first at cycle " + num(o.cycle) + ": chunk " + num(o.chunk) + ", sample " + num(o.sample);
	if (with_value) {
		char buf[64];
		// Nine significant digits tell neighbouring 32-bit floats apart: the first float above 1
		// prints as 1.00000012, not as 1.
		snprintf(buf, sizeof(buf), "%.9g", o.value);
		s += std::string(", value ") + buf;
	}
	return s + ", bytes " + hex(o.bytes, bytes) + ")";
}

} // namespace

// Names only the first broken rule in this order, even when several have counts. The rule's enum
// value is also its index in first_bad_chunk, so the two must stay in step.
std::string chunk_failure(const host::driver_stats &s)
{
	using host::chunk_rule;
	const std::string of = " of " + num(s.queued) + " chunks ";
	auto first = [&](chunk_rule r, bool frames = false) {
		return first_chunk(s.first_bad_chunk[static_cast<size_t>(r)], frames);
	};
	if (s.chunk_out_of_bounds != 0)
		return num(s.chunk_out_of_bounds) + of + "lie outside their block" + first(chunk_rule::outside_block);
	if (s.chunk_bad_stride != 0)
		return num(s.chunk_bad_stride) + of + "have a stride other than the frame size" + first(chunk_rule::bad_stride);
	if (s.chunk_offset_nonzero != 0)
		return num(s.chunk_offset_nonzero) + of + "start at an offset other than 0" + first(chunk_rule::offset_nonzero);
	if (s.frames_mismatch != 0)
		return num(s.frames_mismatch) + of + "disagree with their buffer's frame count" +
		       first(chunk_rule::frames_mismatch, true);
	return {};
}

std::string chunk_size_warning(const host::driver_stats &s, uint32_t frame_size)
{
	if (s.chunk_size_not_frames == 0)
		return {};
	return num(s.chunk_size_not_frames) + " of " + num(s.queued) + " chunks are not a whole number of frames of " +
	       num(frame_size) + " bytes" + first_chunk(s.first_bad_chunk[static_cast<size_t>(host::chunk_rule::size_not_frames)], false);
}

// Reports the first kind with a count, NaN before infinite before subnormal. The value is left out
// since the kind already names it, and the raw bytes show the exact pattern.
std::string sample_failure(const host::driver_stats &s)
{
	using host::sample_rule;
	static constexpr struct {
		sample_rule rule;
		const char *what;
	} rules[] = {{sample_rule::nan, "NaN"}, {sample_rule::infinite, "infinite"}, {sample_rule::subnormal, "subnormal"}};
	for (const auto &r : rules) {
		const size_t i = static_cast<size_t>(r.rule);
		if (s.bad_samples[i] != 0)
			return num(s.bad_samples[i]) + " of " + num(s.samples_checked) + " samples are " + r.what +
			       first_sample(s.first_bad_sample[i], s.sample_bytes, false);
	}
	return {};
}

std::string sample_warning(const host::driver_stats &s)
{
	const size_t i = static_cast<size_t>(host::sample_rule::beyond_one);
	if (s.bad_samples[i] == 0)
		return {};
	return num(s.bad_samples[i]) + " of " + num(s.samples_checked) + " samples are beyond +-1" +
	       first_sample(s.first_bad_sample[i], s.sample_bytes, true);
}

std::string overrun_failure(const host::driver_stats &s)
{
	if (s.overruns == 0 || !s.first_overrun.set)
		return {};
	// The first overrun decides for both texts whether CPU time is given; zero there means only
	// the wall clock is shown.
	const bool cpu = s.first_overrun.cpu_ns != 0;
	auto took = [&](const host::cycle_time &t) {
		return cpu ? ms(t.cpu_ns) + " of thread CPU time (" + ms(t.wall_ns) + " on the wall clock)"
			   : ms(t.wall_ns) + " on the wall clock";
	};
	std::string why = "the callback overran its cycle's budget of " + ms(s.budget_ns) + " (" + num(s.quantum) +
			  " frames at " + num(s.rate) + " Hz) in " + num(s.overruns) + " of " + num(s.cycles) +
			  " cycles: the first at cycle " + num(s.first_overrun.cycle) + " took " + took(s.first_overrun);
	// With a single overrun, or when the first is also the worst, the same cycle is not printed
	// twice.
	if (s.worst_overrun.set && s.worst_overrun.cycle != s.first_overrun.cycle)
		why += ", the worst at cycle " + num(s.worst_overrun.cycle) + " took " + took(s.worst_overrun);
	return why;
}

check_result run_check(const check_def &c, const check_env &env)
{
	// Without this, a breach left by an earlier check would be blamed on this one.
	host::reset_output_breaches();
	check_result r = c.run(env);
	const std::optional<host::output_breach> b = host::first_output_breach();
	if (!b)
		return r;
	// Added even when the check had already failed. In that case note below keeps the check's own
	// reason, and this figure is the only trace of the breach.
	r.figures.emplace_back("output_breaches", plural(b->streams, "stream", "streams"));
	std::string why = chunk_failure(b->stats);
	if (why.empty())
		why = sample_failure(b->stats);
	note(r, verdict::fail,
	     "stream '" + b->stream + "' broke the output rules in a run of this check: " + why);
	return r;
}


} // namespace qv::validate
