// quorvel-validate's checks: what one is given and what it gives back, and the table of them.
//
// A check runs against one module (a name or a path, as for quorvel-run) and its argument text,
// in a process of its own unless --in-process is given, so it may crash, abort or hang without
// taking the battery with it: the parent then reports the signal or the time-out as the check's
// failure. A check makes every random choice from env.seed, so a run with the same seed repeats
// exactly; a failing random check puts the exact input that failed in result.input.
#pragma once

#include "plot_data.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qv::validate {

enum class verdict { pass, warn, skip, fail };
const char *verdict_name(verdict v); // "pass", "warn", "skip", "fail"

struct check_env {
	std::string module;	  // as given on the command line
	std::string args;	  // ARGS joined with blanks
	bool has_args = false;	  // ARGS were given (an empty text is then still passed)
	uint64_t seed = 0;	  // --seed, or one chosen at start and printed
	uint32_t rounds = 1000;	  // --rounds: load/init/destroy/unload rounds of lifecycle.loop
	std::chrono::milliseconds timeout{30000}; // --timeout, per check
	bool in_process = false;  // --in-process: no child process per check
};

struct check_result {
	verdict v = verdict::pass;
	// One line for anything but pass: what went wrong, with the figure that shows it, e.g.
	// "3 allocations on the real-time thread in 100000 cycles (first at cycle 4999)".
	std::string reason;
	// Measured figures, in the order they are printed: name and value as text ("p99_us", "12.5").
	std::vector<std::pair<std::string, std::string>> figures;
	// For a random check that failed: the exact input (argument text, quantum sequence ...).
	std::string input;
	// What the HTML report draws for this check (callback times, growth over rounds, a grid of
	// cases ...); empty for most.
	std::vector<plot_data> plots;
};

using check_fn = check_result (*)(const check_env &env);

struct check_def {
	const char *id;		 // stable: "library.exports", "process.realtime" ...
	const char *description; // one line, for --list
	check_fn run;
};

// Every check, in the order the battery runs them. Adding a check is one entry here and one
// function.
const std::vector<check_def> &all_checks();

} // namespace qv::validate
