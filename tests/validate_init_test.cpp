// quorvel-validate's checks of the module's entry (init.arguments, init.faults) as a black box:
// the built program run on velloc and on the test modules with a fault built in, its JSON read.
#include "runner_process.h"
#include "sanitized_build.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using json = nlohmann::json;
using runner_process::parse_json;
using runner_process::run_result;
using runner_process::run_runner;


// The init checks on module with args, as JSON; status is the program's exit status.
json validate(const std::string &module, const std::vector<std::string> &args = {}, const std::string &seed = "7",
	      int *status = nullptr, const std::string &timeout = "30")
{
	// Options go before the module and args after it, because the program passes whatever follows
	// the module's name on to the module.
	std::vector<std::string> argv = {"--only", "init.*", "--json", "--jobs", "2", "--seed", seed, "--timeout", timeout,
					 module};
	argv.insert(argv.end(), args.begin(), args.end());
	const run_result r = run_runner(argv);
	if (status != nullptr)
		*status = r.status;
	const json j = parse_json(r);
	EXPECT_TRUE(j.contains("checks")) << r.out << r.err;
	return j;
}

// Returns a reference into j, so j must outlive it. For a missing result it records a failure and
// returns a static empty object, which lets the caller's remaining checks run without touching
// anything invalid.
const json &check(const json &j, const char *id)
{
	static const json none = json::object();
	if (!j.contains("checks") || !j["checks"].contains(id)) {
		ADD_FAILURE() << "no result for " << id << " in " << j.dump(2);
		return none;
	}
	return j["checks"][id];
}

// A missing key or one that is not a string gives an empty text, so the caller's comparison fails
// with its own message and no JSON exception is thrown.
std::string text(const json &c, const char *key)
{
	return c.contains(key) && c[key].is_string() ? c[key].get<std::string>() : std::string();
}

// Figures are strings even when they hold numbers. A missing one gives an empty text, on which
// std::stoul throws, and gtest reports that as a failure.
std::string figure(const json &c, const char *name)
{
	return c.contains("figures") && c["figures"].contains(name) && c["figures"][name].is_string()
		       ? c["figures"][name].get<std::string>()
		       : std::string();
}

TEST(validate_init, clean_modules_pass_both_in_both_core_modes)
{
	const struct {
		const char *module;
		std::vector<std::string> args;
	} cases[] = {
		{"velloc", {}},
		{"velloc", {"audio.rate=44100", "stream.props={ audio.format=F32LE }"}},
		{"broken-none", {}},
		{"broken-none", {"audio.channels=1"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.module);
		int status = -1;
		const json j = validate(c.module, c.args, "7", &status);
		EXPECT_EQ(status, 0) << j.dump(2);
		const json &a = check(j, "init.arguments");
		EXPECT_EQ(text(a, "verdict"), "pass") << a.dump(2);
		// A lower bound only, since the number of inputs may grow. The trials follow from it: 300
		// inputs would make 2 * 300 + 3 = 603.
		EXPECT_GE(std::stoul(figure(a, "inputs")), 300u);
		// every input in both core modes, plus the usage load and one run without a text per mode
		EXPECT_EQ(std::stoul(figure(a, "trials")), 2 * std::stoul(figure(a, "inputs")) + 3);
		EXPECT_NE(figure(a, "keys").find("audio.rate"), std::string::npos) << a.dump(2);
		const json &f = check(j, "init.faults");
		EXPECT_EQ(text(f, "verdict"), "pass") << f.dump(2);
		// a clean init per mode, then one trial per call counted
		EXPECT_NE(figure(f, "calls (own core)").find("qv_context_connect 1"), std::string::npos) << f.dump(2);
		// With its own core the module connects once; in the other mode it makes no connection of
		// its own, so there is no such call to fail.
		EXPECT_NE(figure(f, "calls (context core)").find("qv_context_connect 0"), std::string::npos) << f.dump(2);
		// Under a sanitizer calloc is not among the calls that can be failed, so the stream's
		// creation stands in as proof that calls were counted.
		EXPECT_NE(figure(f, "calls (own core)").find(sanitized ? "qv_stream_new 1" : "calloc 1"), std::string::npos)
			<< f.dump(2);
		EXPECT_GE(std::stoul(figure(f, "trials")), 10u);
	}
}

TEST(validate_init, same_seed_same_inputs)
{
	// Two separate runs with one seed must fail on the same input with the same reason.
	const json a = validate("broken-crash-arg", {}, "12345");
	const json b = validate("broken-crash-arg", {}, "12345");
	for (const char *key : {"verdict", "reason", "input"})
		EXPECT_EQ(text(check(a, "init.arguments"), key), text(check(b, "init.arguments"), key)) << key;
	// Two missing inputs would compare equal above, so the input must also be there.
	EXPECT_FALSE(text(check(a, "init.arguments"), "input").empty());
	// A passing module reports no failing input. Its counts of accepted and refused inputs are
	// compared instead.
	const json v1 = validate("velloc", {}, "99");
	const json v2 = validate("velloc", {}, "99");
	EXPECT_EQ(figure(check(v1, "init.arguments"), "accepted"), figure(check(v2, "init.arguments"), "accepted"));
	EXPECT_EQ(figure(check(v1, "init.arguments"), "refused"), figure(check(v2, "init.arguments"), "refused"));
}

TEST(validate_init, crash_arg_is_caught_by_init_arguments_with_the_signal_and_the_input)
{
	int status = -1;
	const json j = validate("broken-crash-arg", {}, "7", &status);
	EXPECT_EQ(status, 1);
	const json &a = check(j, "init.arguments");
	EXPECT_EQ(text(a, "verdict"), "fail") << a.dump(2);
	// Kept because it is handed back to the module further down, as its arguments.
	const std::string input = text(a, "input");
	EXPECT_NE(input.find("audio.rate="), std::string::npos) << a.dump(2);
	EXPECT_NE(figure(a, "trial").find("input "), std::string::npos) << a.dump(2);
	EXPECT_EQ(figure(a, "seed"), "7");
	// A sanitizer catches the bad access and reports it before the signal can end the trial, so
	// the reason differs between the two kinds of build.
	EXPECT_NE(text(a, "reason").find(sanitized ? "): a sanitizer reported an error: " : "): killed by signal SIGSEGV"),
		  std::string::npos)
		<< a.dump(2);
	if (sanitized) {
		EXPECT_NE(text(a, "reason").find("ERROR: AddressSanitizer: SEGV"), std::string::npos) << a.dump(2);
	}
	// Its fault is not init.faults' to find.
	EXPECT_EQ(text(check(j, "init.faults"), "verdict"), "pass") << j.dump(2);

	// The input reported is the one that crashes it: as ARGS, the clean init crashes too.
	const json replay = validate("broken-crash-arg", {input});
	// init.faults starts with an init where nothing is made to fail. With the crashing text as
	// ARGS that first trial already dies, so the trial named is the clean init and not an injected
	// fault.
	const json &f = check(replay, "init.faults");
	EXPECT_EQ(text(f, "verdict"), "fail") << f.dump(2);
	EXPECT_NE(figure(f, "trial").find("clean init with ARGS (own core)"), std::string::npos) << f.dump(2);
	EXPECT_NE(text(f, "reason").find(sanitized ? "sanitizer" : "killed by signal SIGSEGV"), std::string::npos)
		<< f.dump(2);
}

TEST(validate_init, no_alloc_check_is_caught_by_init_faults_at_calloc_1)
{
	int status = -1;
	const json j = validate("broken-no-alloc-check", {}, "7", &status);
	EXPECT_EQ(text(check(j, "init.arguments"), "verdict"), "pass") << j.dump(2);
	const json &f = check(j, "init.faults");
	if (sanitized) {
		// calloc cannot be failed where the sanitizer's allocator comes first: the rest is swept
		EXPECT_EQ(status, 0);
		EXPECT_EQ(text(f, "verdict"), "pass") << f.dump(2);
		EXPECT_EQ(figure(f, "calloc"), "not injectable in this build") << f.dump(2);
		return;
	}
	EXPECT_EQ(status, 1);
	EXPECT_EQ(text(f, "verdict"), "fail") << f.dump(2);
	// Call 1 of 1: the clean init made a single calloc, and the crash comes when exactly that one
	// returns ENOMEM.
	EXPECT_EQ(text(f, "reason"), "calloc call 1 of 1 failing with ENOMEM (own core): killed by signal SIGSEGV "
				     "(Segmentation fault)")
		<< f.dump(2);
	// The input names the same trial in short form: the function, which call of it, the error and
	// the core mode.
	EXPECT_EQ(text(f, "input"), "calloc n=1 ENOMEM own core") << f.dump(2);
}

TEST(validate_init, leaked_property_set_and_hook_fail_both)
{
	const struct {
		const char *module;
		const char *leak;
	} cases[] = {
		{"broken-leak-props", "the host still holds 1 property set after the module's destroy"},
		{"broken-leak-hook", "the host still holds 1 dangling hook (on a module object) after the module's destroy"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.module);
		int status = -1;
		const json j = validate(c.module, {}, "7", &status);
		EXPECT_EQ(status, 1);
		// The leak needs no special input or injected fault, only an init that succeeds and a
		// destroy after it. Both checks do that, so both must report it.
		for (const char *id : {"init.arguments", "init.faults"}) {
			SCOPED_TRACE(id);
			const json &r = check(j, id);
			EXPECT_EQ(text(r, "verdict"), "fail") << r.dump(2);
			EXPECT_NE(text(r, "reason").find(c.leak), std::string::npos) << r.dump(2);
			EXPECT_NE(text(r, "reason").find("init accepted it"), std::string::npos) << r.dump(2);
		}
	}
}

TEST(validate_init, hanging_entry_fails_both_with_the_trial_named)
{
	// --timeout 4 gives each trial 1 s.
	const json j = validate("broken-hang", {}, "7", nullptr, "4");
	for (const char *id : {"init.arguments", "init.faults"}) {
		SCOPED_TRACE(id);
		const json &r = check(j, id);
		EXPECT_EQ(text(r, "verdict"), "fail") << r.dump(2);
		// Naming the own core shows that the hang was found in that mode's trial, ended after its
		// 1000 ms share of the 4 s.
		EXPECT_NE(text(r, "reason").find("own core): no return within 1000 ms"), std::string::npos) << r.dump(2);
	}
}

} // namespace
