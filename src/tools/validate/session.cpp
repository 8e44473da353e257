#include "session.h"

namespace qv::validate {

const char *core_mode_name(bool context_core)
{
	return context_core ? "context core" : "own core";
}

namespace {

host::leak_counts minus(const host::leak_counts &a, const host::leak_counts &b)
{
	auto sub = [](uint64_t x, uint64_t y) { return x > y ? x - y : 0; };
	return {sub(a.properties, b.properties), sub(a.streams, b.streams), sub(a.cores, b.cores),
		sub(a.hooks, b.hooks)};
}

} // namespace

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

std::string leak_reason(const host::leak_counts &l)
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
	return s.empty() ? s : "the host still holds " + s + " after the module's destroy";
}

instance_outcome run_instance(const char *args, const std::string &module, const instance_options &opt)
{
	instance_outcome out;
	host::reset_hook_errors();
	host::reset_thread_violations();
	const host::leak_counts before = host::live_objects();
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
		}
	}
	out.leaks = minus(host::live_objects(), before);
	out.thread_violations = host::thread_violations();
	return out;
}

} // namespace qv::validate
