#include "session.h"

#include <dlfcn.h>

#include <algorithm>

namespace qv::validate {

const char *core_mode_name(bool context_core)
{
	return context_core ? "context core" : "own core";
}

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
	auto add = [&](uint64_t n, const char *one, const char *many) {
		if (n != 0)
			s += (s.empty() ? "" : ", ") + plural(n, one, many);
	};
	add(l.properties, "property set", "property sets");
	add(l.streams, "stream", "streams");
	add(l.cores, "core", "cores");
	add(l.hooks, "dangling hook", "dangling hooks");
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
	std::string out = s.empty() ? std::string() : "the host still holds " + s;
	if (!heap.empty())
		out += (out.empty() ? "the module left " : "; the module left ") + heap;
	return out + " " + when;
}

void warm_up_module_heap(const char *args, const std::string &module, bool context_core)
{
	if (warmup.done)
		return;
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
	const host::leak_counts d = leak_delta(host::live_objects(), before);
	warmup.blocks = d.module_heap_blocks;
	warmup.bytes = d.module_heap_bytes;
	host::reset_hook_errors();
}

instance_outcome run_instance(const char *args, const std::string &module, const instance_options &opt)
{
	instance_outcome out;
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
		ho.driver.freewheel = true;
		ho.driver.max_cycles = opt.cycles;
		host::context ctx(ho);
		host::load_result lr = ctx.load_module(module, args);
		out.status = lr.status;
		out.init_result = lr.init_result;
		out.load_error = lr.error;
		out.module = lr.module;
		if (lr.status != host::load_status::ok)
			at_end = host::live_objects();
		if (lr.status == host::load_status::ok) {
			const auto &streams = lr.module->streams();
			out.stream = streams.empty() ? nullptr : streams.front();
			if (opt.cycles != 0 && out.stream != nullptr)
				ctx.run_until(
					[&] {
						return out.stream->stats().cycles >= opt.cycles || out.stream->destroyed() ||
						       lr.module->state() != host::module_state::live;
					},
					opt.cycle_timeout);
			if (out.stream != nullptr)
				out.stats = out.stream->stats();
			ctx.unload(lr.module, "validator");
			ctx.run_until([&] { return lr.module->state() == host::module_state::destroyed; },
				      std::chrono::seconds(5));
			out.destroyed = lr.module->state() == host::module_state::destroyed;
			at_end = host::live_objects();
		}
	}
	out.leaks = leak_max(leak_delta(at_end, before), leak_delta(host::live_objects(), before));
	out.thread_violations = host::thread_violations();
	return out;
}

// The first line of a sanitizer's report in text, or empty.
std::string sanitizer_first_line(const std::string &text)
{
	for (const char *mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
				 "ERROR: RealtimeSanitizer", "runtime error:"}) {
		const size_t at = text.find(mark);
		if (at == std::string::npos)
			continue;
		// From the mark on, without the "==PID==" before it, and for a line "file:line:col:
		// runtime error: ..." from its start; without the registers after it, which change
		// from run to run.
		const size_t start = text.rfind('\n', at);
		const size_t from = mark[0] == 'r' ? (start == std::string::npos ? 0 : start + 1) : at;
		size_t end = std::min(text.find('\n', at), text.size());
		end = std::min(end, text.find(" (pc ", at));
		return text.substr(from, std::min<size_t>(end - from, 300));
	}
	return {};
}

void run_leak_check()
{
	using leak_check_fn = int (*)();
	if (auto f = reinterpret_cast<leak_check_fn>(dlsym(RTLD_DEFAULT, "__lsan_do_recoverable_leak_check")); f != nullptr)
		f();
}

} // namespace qv::validate
