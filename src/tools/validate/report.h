// What quorvel-validate shows: one line per check on a terminal or in a log, the same as one
// JSON object, a JUnit XML file for CI systems, and an HTML page with plots (html_report.h), all
// four from one battery.
#pragma once

#include "check.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace qv::validate {

struct check_outcome {
	const check_def *check = nullptr;
	check_result result;
	std::chrono::milliseconds duration{0};
	// For a failure: the one command line that runs this check alone again, the same way.
	std::string reproduce;
};

struct battery {
	std::string module;
	std::string args;
	bool has_args = false;
	uint64_t seed = 0;
	std::vector<check_outcome> outcomes; // in table order
	// What a reproducing command line must repeat besides the seed.
	uint32_t rounds = 1000;
	long long timeout_s = 30;
	bool in_process = false;
	std::string date;	  // when the battery started, "2026-12-21 14:05:23 UTC"
	std::string host_version; // "quorvel-validate 0.1.0, host library 0.3"
	std::string load_error;	  // why the module could not be loaded at all; no check ran then
};

// A word for a POSIX shell: as it is when it holds only characters no shell treats specially,
// else in single quotes, else (for a control byte or any byte beyond ASCII) as $'...' with \xHH
// escapes. The result is printable ASCII, so it survives every report unchanged.
std::string shell_word(const std::string &s);
// "quorvel-validate --only ID --seed S [--rounds N] [--timeout T] [--in-process] [--] MODULE
// [ARGS]", with --rounds and --timeout only where they differ from the defaults.
std::string reproduce_command(const battery &b, const check_def &c);

// "library.exports  pass  12 ms" and, on anything but pass, the reason, the figures and the
// input on the lines below. Every text from the module is shown with control bytes escaped.
void print_outcome(FILE *out, const check_outcome &o);
// "11 checks: 9 pass, 1 warn, 0 skip, 1 fail (seed 1234)"
void print_summary(FILE *out, const battery &b);
nlohmann::ordered_json to_json(const battery &b);
// The battery as JUnit XML (one testsuite, one testcase per check; fail as <failure>, skip as
// <skipped>, warn as a pass with the reason in <system-out>). False with *error set when the
// file cannot be written.
bool write_junit(const std::string &path, const battery &b, std::string *error);

// The JSON text of j, with any byte that is not UTF-8 replaced, so that whatever a module or a
// user hands over the output stays valid JSON.
std::string json_text(const nlohmann::ordered_json &j, int indent = 2);

// The result of a check as JSON and back (how a child process hands it to the parent).
nlohmann::ordered_json result_to_json(const check_result &r);
bool result_from_json(const std::string &text, check_result *r);

} // namespace qv::validate
