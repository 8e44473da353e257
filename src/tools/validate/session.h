// One instance of the module under a validator check: a host context of its own, the module
// loaded with an argument text, driven for some cycles, unloaded, and what the host still holds
// afterwards. Every check that creates instances does so both ways, with a core in the context
// and with the module connecting its own (core_modes).
#pragma once

#include "check.h"

#include "host/host.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qv::validate {

inline constexpr bool core_modes[] = {false, true};
// "own core" or "context core", for reasons.
const char *core_mode_name(bool context_core);

struct instance_options {
	bool context_core = false;
	host::driver_options driver; // freewheel and max_cycles are set from cycles below
	uint64_t cycles = 0;	     // cycles to run before unloading (0: unload right after init)
	std::chrono::milliseconds cycle_timeout{5000};
};

struct instance_outcome {
	host::load_status status = host::load_status::not_found;
	int init_result = 0;
	std::string load_error;
	std::shared_ptr<host::module_record> module;
	std::optional<host::driver_stats> stats; // of the first stream, at the end of the run
	std::shared_ptr<host::stream_record> stream;
	host::leak_counts leaks;		  // held after teardown, beyond what was held before
	uint64_t thread_violations = 0;
	bool destroyed = false; // the module's destroy event came
};

// Runs one instance with args (null: no argument text) in a context of its own. The outcome
// says how far it got; leaks are measured after the context is gone.
instance_outcome run_instance(const char *args, const std::string &module, const instance_options &opt);

// What is held in after beyond what was held in before, field by field (none below 0).
host::leak_counts leak_delta(const host::leak_counts &after, const host::leak_counts &before);
// The larger of each field.
host::leak_counts leak_max(const host::leak_counts &a, const host::leak_counts &b);

// A reason when the counts show a leak, a dangling hook or a block of the module's own heap
// ("the host still holds 1 core, 1 dangling hook (on a stream) after the module's destroy"),
// else empty. when ends it: "after the module's destroy", "after init refused" ...
std::string leak_reason(const host::leak_counts &l, const char *when = "after the module's destroy");
inline constexpr const char *after_destroy = "after the module's destroy";
inline constexpr const char *after_refusal = "after init refused";

// Module heap that a process keeps after its first instance (a cache the module or the C
// library fills once: stdio's buffer, a locale): run_instance runs one instance of the module
// before its first, and its live blocks are taken as the process's own. The figure, in bytes
// and blocks, for the checks to print; zeros before any instance ran.
struct heap_warmup {
	bool done = false;
	uint64_t blocks = 0, bytes = 0;
};
const heap_warmup &module_heap_warmup();
// Runs the warm-up instance now if none ran in this process yet.
void warm_up_module_heap(const char *args, const std::string &module, bool context_core);
// The figure as text: "0 bytes in 0 blocks".
std::string heap_warmup_text();

// "1 property set", "3 property sets"
std::string plural(uint64_t n, const char *one, const char *many);

// Keeps the first failure in r (a failure wins over a warning, a warning over a pass).
void note(check_result &r, verdict v, const std::string &reason);

// The first line of a sanitizer's report in a process's output ("ERROR: LeakSanitizer: detected
// memory leaks", without the "==PID==" before it), or empty when there is none.
std::string sanitizer_first_line(const std::string &text);
// Runs the leak check of a sanitizer in the process (LeakSanitizer, alone or in
// AddressSanitizer, linked or preloaded) now, as it would at exit; its report goes to stderr.
// For a process about to _exit, which skips it. Nothing without one.
void run_leak_check();

// The argument text of env as run_instance takes it.
inline const char *args_of(const check_env &env)
{
	return env.has_args ? env.args.c_str() : nullptr;
}

// ---- The output rules, judged on the driver's counts of every cycle of a run.

// A failure reason when a queued chunk broke a chunk rule (size_not_frames aside, a warning left
// to the caller): how many did, and the first one: its cycle, offset, size, stride and block size.
// Else empty.
std::string chunk_failure(const host::driver_stats &s);
// "N of M chunks are not a whole number of frames (the first at cycle ...)", or empty.
std::string chunk_size_warning(const host::driver_stats &s, uint32_t frame_size);
// A failure reason when a float sample was NaN, infinite or subnormal, with the first one, its
// cycle, chunk, index and bytes; else empty.
std::string sample_failure(const host::driver_stats &s);
// A warning when a float sample was beyond +-1, with the first one and its value; else empty.
std::string sample_warning(const host::driver_stats &s);
// A failure reason when a callback overran its cycle's budget: the first overrun and the worst,
// each with its cycle, its times and the budget; else empty.
std::string overrun_failure(const host::driver_stats &s);

// Runs one check with the output rules watched over every stream it makes: a stream whose
// chunks or float samples broke a rule (host::output_breached) fails the check when it did not
// fail already, with the first such stream's first offender.
check_result run_check(const check_def &c, const check_env &env);

} // namespace qv::validate
