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

// A reason when the outcome shows a leak or a dangling hook ("holds 1 property set and 1 hook
// after destroy"), else empty.
std::string leak_reason(const host::leak_counts &l);

// "1 property set", "3 property sets"
std::string plural(uint64_t n, const char *one, const char *many);

// Keeps the first failure in r (a failure wins over a warning, a warning over a pass).
void note(check_result &r, verdict v, const std::string &reason);

// The argument text of env as run_instance takes it.
inline const char *args_of(const check_env &env)
{
	return env.has_args ? env.args.c_str() : nullptr;
}

} // namespace qv::validate
