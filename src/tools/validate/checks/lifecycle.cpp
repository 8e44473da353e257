// The checks of the module's life: many rounds of load and unload without growth, many instances
// at once, and the unload the module asks for (or does not) after each event the host can send.
#include "checks.h"
#include "plots.h"
#include "session.h"

#include "host/host.h"

#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace qv::validate {
namespace {

std::string num(uint64_t v)
{
	return std::to_string(v);
}




// ---------------------------------------------------------------------------------------------
// lifecycle.loop

// A sanitizer's allocator where one owns the heap: the validator built with one, or a runtime
// preloaded to load a module built with one (LD_PRELOAD=libasan.so). Null under malloc.
using allocated_bytes_fn = size_t (*)();
allocated_bytes_fn sanitizer_allocated_bytes()
{
	static const auto fn =
		reinterpret_cast<allocated_bytes_fn>(dlsym(RTLD_DEFAULT, "__sanitizer_get_current_allocated_bytes"));
	return fn;
}

// Bytes the process holds on its heap: the sanitizer's count where it owns the heap, else
// malloc's.
uint64_t heap_bytes()
{
	if (const allocated_bytes_fn fn = sanitizer_allocated_bytes())
		return fn();
	const struct mallinfo2 mi = mallinfo2();
	return mi.uordblks + mi.hblkhd;
}

uint64_t dir_entries(const char *path)
{
	DIR *d = opendir(path);
	if (d == nullptr)
		return 0;
	uint64_t n = 0;
	while (const struct dirent *e = readdir(d))
		if (e->d_name[0] != '.')
			n++;
	closedir(d);
	return n; // for /proc/self/fd this counts the descriptor opendir holds: the same every time
}

uint64_t map_lines()
{
	std::ifstream f("/proc/self/maps");
	uint64_t n = 0;
	std::string line;
	while (std::getline(f, line))
		n++;
	return n;
}

struct usage {
	uint64_t heap, maps, fds, threads;
};

usage measure()
{
	return {heap_bytes(), map_lines(), dir_entries("/proc/self/fd"), dir_entries("/proc/self/task")};
}

// One round: a context, the module loaded and unloaded, the context gone. Empty, or what failed;
// what the module left behind is counted at its destroy, while the context lives.
std::string one_round(const check_env &env, bool context_core)
{
	host::reset_hook_errors();
	const host::leak_counts before = host::live_objects();
	host::options ho;
	ho.context_core = context_core;
	host::context ctx(ho);
	host::load_result lr = ctx.load_module(env.module, args_of(env));
	if (lr.status != host::load_status::ok)
		return std::string(host::load_status_name(lr.status)) + ": " + lr.error;
	ctx.unload(lr.module, "validator");
	if (!ctx.run_until([&] { return lr.module->state() == host::module_state::destroyed; }, std::chrono::seconds(5)))
		return "no destroy came within 5 s of the unload";
	return leak_reason(leak_delta(host::live_objects(), before));
}

// The least-squares slope of y over x = 0, 1, 2 ...: growth per sample.
double slope(const std::vector<double> &y)
{
	const size_t n = y.size();
	if (n < 2)
		return 0;
	const double mx = static_cast<double>(n - 1) / 2;
	double my = 0;
	for (const double v : y)
		my += v;
	my /= static_cast<double>(n);
	double sxy = 0, sxx = 0;
	for (size_t i = 0; i < n; i++) {
		const double dx = static_cast<double>(i) - mx;
		sxy += dx * (y[i] - my);
		sxx += dx * dx;
	}
	return sxy / sxx;
}

std::string fixed(double v, int digits)
{
	char buf[64];
	snprintf(buf, sizeof(buf), "%.*f", digits, v);
	return buf;
}

check_result lifecycle_loop(const check_env &env)
{
	warm_up_module_heap(args_of(env), env.module, false);
	constexpr uint32_t warmup = 3;
	// Growth per round judged over the rounds by a least-squares line through one sample per
	// round, so that what the allocator keeps once, or a step of one descriptor, does not count
	// and a steady leak does however small. The heap: a slope of heap_slope_limit bytes per round
	// fails (64 bytes per round is four times it; the allocator's caches move the figure by a
	// few hundred bytes from round to round, which does not make a slope).
	constexpr double heap_slope_limit = 16;
	// And the line must grow by this much over the run, so that a few rounds (--rounds 4) with
	// the allocator's noise in them do not make a slope.
	constexpr double heap_growth_min = 4096;
	// Descriptors, threads, mappings: the growth the line gives over the whole run; one step of
	// one (a descriptor opened once) gives at most 1.5.
	constexpr double count_growth_limit = 2;
	// A sanitizer's allocator maps its regions as the heap is used and keeps them: about 50 over
	// 500 rounds of velloc, more on a loaded machine; a mapping leaked per round still grows by
	// the number of rounds.
	const double maps_growth_limit = sanitizer_allocated_bytes() != nullptr ? 256 : 8;
	check_result r;
	const uint32_t total = std::max<uint32_t>(env.rounds, 2);
	// --rounds counts both core modes: say how they are shared.
	r.figures.emplace_back("rounds", num(total) + " (" + num(total / 2) + " with the context's core, " +
					     num(total - total / 2) + " with its own)");
	r.figures.emplace_back("heap warm-up", heap_warmup_text());
	growth_plots growth;
	for (const bool cc : core_modes) {
		const std::string mode = core_mode_name(cc);
		const std::string tag = cc ? "context." : "own.";
		const uint32_t rounds = cc ? total / 2 : total - total / 2;
		for (uint32_t i = 0; i < warmup; i++)
			if (const std::string why = one_round(env, cc); !why.empty()) {
				note(r, verdict::fail, "warm-up round " + num(i + 1) + ": " + why + " (" + mode + ")");
				return r;
			}
		host::reset_hook_errors();
		// the samples' room taken before the first measure, so that it is not counted as growth
		std::vector<double> heap, maps, fds, threads;
		for (std::vector<double> *v : {&heap, &maps, &fds, &threads})
			v->reserve(rounds);
		const usage before = measure();
		for (uint32_t i = 0; i < rounds; i++) {
			if (const std::string why = one_round(env, cc); !why.empty()) {
				note(r, verdict::fail, "round " + num(i + 1) + ": " + why + " (" + mode + ")");
				return r;
			}
			const usage u = measure();
			heap.push_back(static_cast<double>(u.heap));
			maps.push_back(static_cast<double>(u.maps));
			fds.push_back(static_cast<double>(u.fds));
			threads.push_back(static_cast<double>(u.threads));
		}
		const usage after = measure();
		growth.add(mode, heap, maps, fds, threads);
		auto fig = [&](const char *name, uint64_t a, uint64_t b) {
			r.figures.emplace_back(tag + name, num(a) + "/" + num(b));
		};
		const double heap_slope = slope(heap);
		const double span = rounds > 1 ? static_cast<double>(rounds - 1) : 1;
		const double maps_growth = slope(maps) * span, fds_growth = slope(fds) * span,
			     threads_growth = slope(threads) * span;
		r.figures.emplace_back(tag + "rounds", num(rounds));
		fig("heap_bytes", before.heap, after.heap);
		r.figures.emplace_back(tag + "heap_bytes_per_round", fixed(heap_slope, 1));
		fig("maps", before.maps, after.maps);
		fig("fds", before.fds, after.fds);
		fig("threads", before.threads, after.threads);
		const std::string in = " over " + num(rounds) + " rounds (" + mode + ", least-squares slope)";
		if (fds_growth >= count_growth_limit && after.fds > before.fds)
			note(r, verdict::fail,
			     "open file descriptors grew from " + num(before.fds) + " to " + num(after.fds) + ", " +
				     fixed(fds_growth / span, 2) + " per round" + in);
		if (threads_growth >= count_growth_limit && after.threads > before.threads)
			note(r, verdict::fail,
			     "threads grew from " + num(before.threads) + " to " + num(after.threads) + ", " +
				     fixed(threads_growth / span, 2) + " per round" + in);
		if (maps_growth >= maps_growth_limit && after.maps > before.maps)
			note(r, verdict::fail,
			     "memory mappings grew from " + num(before.maps) + " to " + num(after.maps) + ", " +
				     fixed(maps_growth / span, 2) + " per round (a growth of " + fixed(maps_growth, 0) +
				     ", more than " + fixed(maps_growth_limit, 0) + ")" + in);
		if (heap_slope >= heap_slope_limit && heap_slope * span >= heap_growth_min)
			note(r, verdict::fail,
			     "the heap grows by " + fixed(heap_slope, 1) + " bytes per round (from " + num(before.heap) +
				     " to " + num(after.heap) + " bytes; " + fixed(heap_slope_limit, 0) +
				     " per round fails)" + in);
	}
	growth.attach(r);
	return r;
}

// ---------------------------------------------------------------------------------------------
// lifecycle.instances

check_result lifecycle_instances(const check_env &env)
{
	warm_up_module_heap(args_of(env), env.module, false);
	constexpr size_t count = 64;
	constexpr uint64_t cycles = 20;
	check_result r;
	std::mt19937_64 rng(env.seed);
	for (const bool cc : core_modes) {
		const std::string mode = core_mode_name(cc);
		host::reset_hook_errors();
		host::reset_thread_violations();
		const host::leak_counts before = host::live_objects();
		std::vector<size_t> order(count);
		std::iota(order.begin(), order.end(), size_t{0});
		std::shuffle(order.begin(), order.end(), rng);
		std::string order_text;
		for (const size_t i : order)
			order_text += (order_text.empty() ? "" : " ") + num(i);
		const std::string input = std::string(mode) + ", destroy order " + order_text;
		std::string why;
		{
			host::options ho;
			ho.context_core = cc;
			ho.driver.freewheel = true;
			ho.driver.max_cycles = cycles;
			ho.driver.try_fifo = false;
			host::context ctx(ho);
			std::vector<std::shared_ptr<host::module_record>> mods;
			for (size_t i = 0; i < count && why.empty(); i++) {
				host::load_result lr = ctx.load_module(env.module, args_of(env));
				if (lr.status != host::load_status::ok)
					why = "instance " + num(i) + " did not load: " + host::load_status_name(lr.status) + ": " +
					      lr.error;
				else if (lr.module->streams().empty())
					why = "instance " + num(i) + " created no stream";
				else
					mods.push_back(lr.module);
			}
			if (why.empty()) {
				auto all_streamed = [&] {
					for (const auto &m : mods)
						if (m->streams().front()->stats().cycles < cycles)
							return false;
					return true;
				};
				ctx.run_until(all_streamed, std::chrono::seconds(10));
				size_t silent = 0, first_silent = count;
				for (size_t i = 0; i < count; i++) {
					const host::driver_stats s = mods[i]->streams().front()->stats();
					if (s.cycles < cycles || s.queued == 0) {
						if (silent++ == 0)
							first_silent = i;
					}
				}
				if (silent != 0)
					why = plural(silent, "instance", "instances") + " of " + num(count) +
					      " did not stream " + num(cycles) + " cycles (the first: instance " +
					      num(first_silent) + ")";
			}
			if (why.empty()) {
				for (const size_t i : order) {
					ctx.unload(mods[i], "validator");
					if (!ctx.run_until([&] { return mods[i]->state() == host::module_state::destroyed; },
							   std::chrono::seconds(5))) {
						why = "instance " + num(i) + " got no destroy within 5 s of its unload";
						break;
					}
				}
			}
			if (why.empty())
				for (size_t i = 0; i < count && why.empty(); i++)
					if (mods[i]->destroy_requests() != 0)
						why = "instance " + num(i) + " asked to be unloaded although nothing went wrong";
			if (why.empty())
				why = leak_reason(leak_delta(host::live_objects(), before), "after the destroy of every instance");
		}
		const host::leak_counts held = leak_delta(host::live_objects(), before);
		if (why.empty())
			why = leak_reason(held);
		if (why.empty() && host::thread_violations() != 0)
			why = plural(host::thread_violations(), "host call", "host calls") + " from the wrong thread";
		r.figures.emplace_back(std::string(cc ? "context." : "own.") + "instances", num(count));
		if (!why.empty()) {
			note(r, verdict::fail, why + " (" + mode + ", " + num(count) + " instances)");
			r.input = input;
			return r;
		}
	}
	return r;
}

// ---------------------------------------------------------------------------------------------
// unload.events

enum class event_kind { core_error_pipe, core_error_other, core_lost, stream_error, stream_unconnected };

struct event_def {
	event_kind kind;
	const char *name;
	bool unloads; // the module should ask to be unloaded
};

constexpr event_def events[] = {
	{event_kind::core_error_pipe, "a core error on id 0 with -EPIPE", true},
	{event_kind::core_error_other, "a core error on id 1 with -EPIPE", false},
	{event_kind::core_lost, "the core's loss", true},
	{event_kind::stream_error, "a stream error", true},
	{event_kind::stream_unconnected, "the stream's unconnection", true},
};

void inject(host::context &ctx, event_kind k)
{
	switch (k) {
	case event_kind::core_error_pipe: ctx.inject_core_error(0, 0, -EPIPE, "injected by quorvel-validate"); break;
	case event_kind::core_error_other: ctx.inject_core_error(1, 0, -EPIPE, "injected by quorvel-validate"); break;
	case event_kind::core_lost: ctx.inject_core_lost(); break;
	case event_kind::stream_error: ctx.inject_stream_state(QV_STREAM_STATE_ERROR, "injected by quorvel-validate"); break;
	case event_kind::stream_unconnected: ctx.inject_stream_state(QV_STREAM_STATE_UNCONNECTED, ""); break;
	}
}

// One instance, the event sent once the driver has stopped at cycle `at` (0: before it starts).
// Empty, or what went wrong.
std::string one_event(const check_env &env, bool context_core, const event_def &ev, uint64_t at)
{
	const std::string where = " after " + std::string(ev.name) + " at cycle " + num(at) + " (" +
				  core_mode_name(context_core) + ")";
	host::reset_hook_errors();
	const host::leak_counts before = host::live_objects();
	std::string why;
	{
		host::options ho;
		ho.context_core = context_core;
		ho.driver.freewheel = true;
		ho.driver.try_fifo = false;
		// The driver stops by itself at the cycle the event is due, so that it comes exactly there.
		ho.driver.max_cycles = std::max<uint64_t>(at, 1);
		host::context ctx(ho);
		host::load_result lr = ctx.load_module(env.module, args_of(env));
		if (lr.status != host::load_status::ok)
			return std::string("the module did not load: ") + host::load_status_name(lr.status) + ": " + lr.error;
		const auto m = lr.module;
		if (at > 0) {
			if (m->streams().empty())
				return "the module created no stream";
			const auto st = m->streams().front();
			ctx.run_until(
				[&] {
					const host::driver_stats s = st->stats();
					return (s.cycles >= at && !s.running) || m->state() != host::module_state::live;
				},
				std::chrono::seconds(5));
			if (st->stats().cycles < at)
				return "the stream ran " + num(st->stats().cycles) + " of the " + num(at) +
				       " cycles before the event";
		}
		if (m->destroy_requests() != 0)
			return "the module asked to be unloaded before any event" + where;
		inject(ctx, ev.kind);
		if (ev.unloads) {
			ctx.run_until([&] { return m->state() == host::module_state::destroyed; }, std::chrono::seconds(5));
		} else {
			// Give a deferred request the loop's turn.
			ctx.run_until([&] { return m->destroy_requests() != 0; }, std::chrono::milliseconds(20));
		}
		const uint64_t asked = m->destroy_requests();
		if (ev.unloads && asked == 0)
			why = "did not ask to be unloaded" + where;
		else if (asked > 1)
			why = "asked to be unloaded " + std::string(asked == 2 ? "twice" : (num(asked) + " times").c_str()) +
			      where + ": " + num(asked) + " calls of qv_impl_module_schedule_destroy";
		else if (!ev.unloads && asked != 0)
			why = "asked to be unloaded" + where + "; it should stay live";
		else if (ev.unloads && m->state() != host::module_state::destroyed)
			why = "asked to be unloaded" + where + " but no destroy came within 5 s";
		if (m->state() != host::module_state::destroyed) {
			ctx.unload(m, "validator");
			ctx.run_until([&] { return m->state() == host::module_state::destroyed; }, std::chrono::seconds(5));
		}
		// A request made during the destroy the host asked for counts too.
		if (why.empty() && m->destroy_requests() > 1)
			why = "asked to be unloaded twice" + where + ": " + num(m->destroy_requests()) +
			      " calls of qv_impl_module_schedule_destroy";
		if (why.empty() && m->state() != host::module_state::destroyed)
			why = "no destroy came within 5 s of the host's unload" + where;
		if (why.empty())
			if (const std::string leaks = leak_reason(leak_delta(host::live_objects(), before)); !leaks.empty())
				why = leaks + " (" + ev.name + " at cycle " + num(at) + ", " + core_mode_name(context_core) + ")";
	}
	if (why.empty())
		if (const std::string leaks = leak_reason(leak_delta(host::live_objects(), before)); !leaks.empty())
			why = leaks + " (" + ev.name + " at cycle " + num(at) + ", " + core_mode_name(context_core) + ")";
	return why;
}

check_result unload_events(const check_env &env)
{
	warm_up_module_heap(args_of(env), env.module, false);
	static constexpr uint64_t cycles_at[] = {0, 1, 50};
	check_result r;
	uint64_t runs = 0;
	for (const bool cc : core_modes)
		for (const event_def &ev : events)
			for (const uint64_t at : cycles_at) {
				runs++;
				if (const std::string why = one_event(env, cc, ev, at); !why.empty()) {
					note(r, verdict::fail, why);
					r.figures.emplace_back("runs", num(runs));
					return r;
				}
			}
	r.figures.emplace_back("runs", num(runs));
	return r;
}

} // namespace

const check_def lifecycle_loop_check = {
	"lifecycle.loop",
	"--rounds load/init/destroy/unload rounds: no growth in heap, mappings, descriptors or threads",
	lifecycle_loop};
const check_def lifecycle_instances_check = {
	"lifecycle.instances", "64 instances at once stream, are destroyed in a random order, leave nothing",
	lifecycle_instances};
const check_def unload_events_check = {
	"unload.events", "each host event at cycles 0, 1 and 50: the module asks to be unloaded once, where it should",
	unload_events};

} // namespace qv::validate
