// The cost of one graph cycle with the velloc module: the host's dequeue, capture_stream_process,
// the queue and the host's check of the queued chunk, in freewheel, beside limit rows from the
// same host and run:
//
//   cycle/limit_empty     the host's cycle with an empty process callback
//   cycle/limit_pass      the same with one buffer dequeued and queued back untouched (the host's
//                         hand-out, check and recycle of a buffer, nothing of a module's own)
//   cycle/velloc          velloc, info logging off (the default)
//   cycle/velloc_info     velloc with its info line on, written to /dev/null
//   cycle/velloc_unchecked, cycle/velloc_rules_no_cpu_clock, cycle/velloc_f32*
//                         the output rules' cost: velloc without the driver's checking (its
//                         counters only), with the chunk and sample rules but not the thread's
//                         CPU clock, and in F32, whose every sample is classified too
//   cycle/lock_libc       limit_pass with a mutex locked and unlocked in process, straight into
//                         libc: the calls without the host's counting
//   cycle/lock_counted    the same calls through the host's interposers, counted: the difference
//                         to lock_libc over 2 is the counting's cost per real-time call (the
//                         row's rt_calls counter must be 2 per cycle)
//
// The host runs its cycles on its own real-time thread and offers no way to run one cycle on the
// caller's thread, so each benchmark iteration is a measurement window: the driver's cycle count
// is read before and after a fixed sleep, and the iteration's (manual) time is the window divided
// by the cycles in it, i.e. the mean ns per cycle. Counters: rt_allocs (allocations the host saw
// on its real-time thread during the row; must stay 0) and cycles (cycles measured).
//
//   call/limit_libc_lock_pair   a mutex lock and unlock on this (not a real-time) thread,
//                         straight into libc
//   call/interposed_lock_pair   the same through the host's interposers, which look at the
//                         thread and count nothing here: what every other thread pays
//   call/counted_lock_pair      the same with this thread registered as a driver thread inside a
//                         module's process: both calls counted (the first one's backtrace is
//                         taken once, before the timing)
//
//   env/check             the host's check after each callback: the floating-point control
//                         state and the signal mask compared with the host's (nothing changed)
//   env/limit_sigmask     one read of the signal mask alone (the system call the check makes)
//
//   instance/*            load + init + destroy + unload of one velloc instance, in µs; the
//                         "resident" variant keeps another instance loaded so that the shared
//                         object stays mapped (no dlopen/dlclose in the loop).
#include "host/host.h"
#include "host/internal.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#ifndef QV_BENCH_MODULE
#error "QV_BENCH_MODULE must name the bench module's file"
#endif

namespace {

using namespace std::chrono_literals;

struct row {
	const char *module;
	const char *args;
	const char *topics;
	bool check_output = true; // driver_options::check_output
	bool cpu_time = true;	  // driver_options::cpu_time
};

void bench_cycle(benchmark::State &state, row r)
{
	qv::host::set_log_level(ORU_LOG_LEVEL_WARN);
	if (qv::host::set_log_topics(r.topics) != 0) {
		state.SkipWithError("bad log topics");
		return;
	}
	const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
	qv::host::set_log_fd(devnull);

	qv::host::options opt;
	opt.driver.freewheel = true;
	opt.driver.try_fifo = false;
	opt.driver.time_samples = 1; // keep the stats snapshot cheap
	opt.driver.check_output = r.check_output;
	opt.driver.cpu_time = r.cpu_time;
	uint64_t allocs = 0, cycles = 0;
	{
		qv::host::context ctx(opt);
		auto lr = ctx.load_module(r.module, r.args);
		if (lr.status != qv::host::load_status::ok) {
			state.SkipWithError(lr.error.c_str());
		} else {
			auto s = lr.module->streams().at(0);
			// warm up: running, and a first batch of cycles done
			ctx.run_until([&] { return s->stats().cycles >= 100000; }, 5s);
			const uint64_t alloc_start = s->stats().rt_allocations;
			for (auto _ : state) {
				const auto t0 = std::chrono::steady_clock::now();
				const uint64_t c0 = s->stats().cycles;
				std::this_thread::sleep_for(20ms);
				const uint64_t c1 = s->stats().cycles;
				const auto t1 = std::chrono::steady_clock::now();
				if (c1 == c0) {
					state.SkipWithError("the driver made no cycles");
					break;
				}
				cycles += c1 - c0;
				state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count() /
						       static_cast<double>(c1 - c0));
			}
			allocs = s->stats().rt_allocations - alloc_start;
			const qv::host::driver_stats end = s->stats();
			state.counters["rt_calls_per_cycle"] =
				static_cast<double>(end.rt_locks + end.rt_blocking_calls) / static_cast<double>(end.cycles);
			ctx.unload(lr.module, "bench done");
			ctx.run_until([&] { return lr.module->state() == qv::host::module_state::destroyed; }, 5s);
		}
	}
	qv::host::set_log_fd(-1);
	qv::host::set_log_topics("");
	if (devnull >= 0)
		close(devnull);
	state.counters["rt_allocs"] = static_cast<double>(allocs);
	state.counters["cycles"] = static_cast<double>(cycles);
	if (allocs != 0)
		state.SkipWithError("allocations on the real-time thread");
}

void bench_lock_pair(benchmark::State &state, bool libc, bool counted)
{
	using lock_fn = int (*)(pthread_mutex_t *);
	lock_fn lock = pthread_mutex_lock, unlock = pthread_mutex_unlock;
	if (libc) {
		void *h = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
		if (h == nullptr) {
			state.SkipWithError("libc.so.6 is not loaded");
			return;
		}
		lock = reinterpret_cast<lock_fn>(dlsym(h, "pthread_mutex_lock"));
		unlock = reinterpret_cast<lock_fn>(dlsym(h, "pthread_mutex_unlock"));
		dlclose(h);
	}
	pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
	qv::host::detail::rt_watch watch;
	if (counted) {
		qv::host::detail::rt_register_thread(&watch);
		qv::host::detail::rt_set_module_process(true);
		lock(&m); // the first of each kind: its backtrace
		unlock(&m);
	}
	for (auto _ : state) {
		lock(&m);
		unlock(&m);
		benchmark::ClobberMemory();
	}
	if (counted) {
		qv::host::detail::rt_set_module_process(false);
		qv::host::detail::rt_unregister_thread();
		state.counters["counted_per_iteration"] =
			static_cast<double>(watch.locks.load() - 2) / static_cast<double>(state.iterations());
	}
}

void bench_env_check(benchmark::State &state)
{
	qv::host::detail::rt_watch w;
	qv::host::detail::rt_take_environment(w);
	uint64_t cycle = 0;
	for (auto _ : state)
		qv::host::detail::rt_check_environment(w, cycle++);
	if (w.fp_changes.load() != 0 || w.mask_changes.load() != 0)
		state.SkipWithError("the environment changed");
}

void bench_sigmask(benchmark::State &state)
{
	sigset_t set;
	for (auto _ : state) {
		pthread_sigmask(SIG_SETMASK, nullptr, &set);
		benchmark::DoNotOptimize(set);
	}
}

void bench_instance(benchmark::State &state, bool resident)
{
	qv::host::set_log_level(ORU_LOG_LEVEL_WARN);
	qv::host::options opt;
	opt.driver.freewheel = true;
	opt.driver.try_fifo = false;
	opt.driver.time_samples = 1;
	opt.driver.max_cycles = 1; // a resident instance must not keep a core busy
	// The host keeps a record of every module and stream for its reports, and some of its
	// lookups walk them: a fresh context every batch keeps that out of the figure.
	constexpr int batch = 64;
	std::optional<qv::host::context> ctx;
	qv::host::load_result keep;
	auto finish = [&] {
		if (ctx && keep.module) {
			ctx->unload(keep.module, "bench done");
			ctx->run_until([&] { return keep.module->state() == qv::host::module_state::destroyed; }, 5s);
		}
		keep = {};
		ctx.reset();
	};
	int n = 0;
	for (auto _ : state) {
		if (n++ % batch == 0) {
			finish();
			ctx.emplace(opt);
			if (resident && (keep = ctx->load_module("velloc", nullptr)).status != qv::host::load_status::ok) {
				state.SkipWithError(keep.error.c_str());
				break;
			}
		}
		const auto t0 = std::chrono::steady_clock::now();
		auto lr = ctx->load_module("velloc", nullptr);
		if (lr.status != qv::host::load_status::ok) {
			state.SkipWithError(lr.error.c_str());
			break;
		}
		// the destroy runs before the stream's start-up steps, so no driver thread is started
		ctx->unload(lr.module, "bench");
		ctx->run_until([&] { return lr.module->state() == qv::host::module_state::destroyed; }, 5s);
		state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
	}
	finish();
}

BENCHMARK_CAPTURE(bench_cycle, limit_empty, row{QV_BENCH_MODULE, "mode=empty", ""})
	->Name("cycle/limit_empty")->UseManualTime()->Iterations(50)->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(bench_cycle, limit_pass, row{QV_BENCH_MODULE, "mode=pass", ""})
	->Name("cycle/limit_pass")->UseManualTime()->Iterations(50)->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(bench_cycle, velloc, row{"velloc", nullptr, ""})
	->Name("cycle/velloc")->UseManualTime()->Iterations(50)->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(bench_cycle, velloc_info, row{"velloc", nullptr, "mod.velloc:3"})
	->Name("cycle/velloc_info")->UseManualTime()->Iterations(50)->Unit(benchmark::kNanosecond);
// The output rules' share of a cycle: velloc with the driver's checking off (its counters only),
// with the chunk and sample rules but no CPU clock, and with everything (the default, the rows
// above); S16 and F32 (whose every sample is classified as well).
BENCHMARK_CAPTURE(bench_cycle, velloc_unchecked, row{"velloc", nullptr, "", false, false})
	->Name("cycle/velloc_unchecked")->UseManualTime()->Iterations(50)->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(bench_cycle, velloc_rules, row{"velloc", nullptr, "", true, false})
	->Name("cycle/velloc_rules_no_cpu_clock")->UseManualTime()->Iterations(50)->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(bench_cycle, velloc_f32_unchecked, row{"velloc", "stream.props={ audio.format=F32 }", "", false, false})
	->Name("cycle/velloc_f32_unchecked")->UseManualTime()->Iterations(50)->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(bench_cycle, velloc_f32_rules, row{"velloc", "stream.props={ audio.format=F32 }", "", true, false})
	->Name("cycle/velloc_f32_rules_no_cpu_clock")->UseManualTime()->Iterations(50)->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(bench_cycle, velloc_f32, row{"velloc", "stream.props={ audio.format=F32 }", ""})
	->Name("cycle/velloc_f32")->UseManualTime()->Iterations(50)->Unit(benchmark::kNanosecond);

BENCHMARK_CAPTURE(bench_cycle, lock_libc, row{QV_BENCH_MODULE, "mode=lock_libc", ""})
	->Name("cycle/lock_libc")->UseManualTime()->Iterations(50)->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(bench_cycle, lock_counted, row{QV_BENCH_MODULE, "mode=lock", ""})
	->Name("cycle/lock_counted")->UseManualTime()->Iterations(50)->Unit(benchmark::kNanosecond);

BENCHMARK_CAPTURE(bench_lock_pair, libc, true, false)->Name("call/limit_libc_lock_pair")->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(bench_lock_pair, interposed, false, false)
	->Name("call/interposed_lock_pair")->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(bench_lock_pair, counted, false, true)->Name("call/counted_lock_pair")->Unit(benchmark::kNanosecond);

BENCHMARK(bench_env_check)->Name("env/check")->Unit(benchmark::kNanosecond);
BENCHMARK(bench_sigmask)->Name("env/limit_sigmask")->Unit(benchmark::kNanosecond);

BENCHMARK_CAPTURE(bench_instance, unloaded, false)
	->Name("instance/load_init_destroy_unload")->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(bench_instance, resident, true)
	->Name("instance/init_destroy_resident")->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
