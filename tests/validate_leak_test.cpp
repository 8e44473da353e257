// quorvel-validate and what a module leaves behind or gets wrong under a fault, beyond the
// battery table: a fault that changes the remote or turns a refusal into a success, leak reports
// of a sanitizer's runtime in the checks' processes (their grandchildren included), and modules
// built with AddressSanitizer under a validator built without it.
#include "runner_process.h"
#include "sanitized_build.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;
using runner_process::parse_json;
using runner_process::run_result;
using runner_process::run_runner;

// Sets an environment variable for the validator runs in its scope (the tests run one at a time).
class scoped_env {
public:
	scoped_env(const char *name, const std::string &value) : name_(name)
	{
		if (const char *old = getenv(name))
			old_ = old;
		setenv(name, value.c_str(), 1);
	}
	~scoped_env()
	{
		if (old_)
			setenv(name_, old_->c_str(), 1);
		else
			unsetenv(name_);
	}
	scoped_env(const scoped_env &) = delete;
	scoped_env &operator=(const scoped_env &) = delete;

private:
	const char *name_;
	std::optional<std::string> old_;
};

json run_checks(const std::vector<std::string> &args, int *status)
{
	std::vector<std::string> a = {"--json", "--jobs", "2", "--seed", "7"};
	a.insert(a.end(), args.begin(), args.end());
	const run_result r = run_runner(a);
	*status = r.status;
	const json j = parse_json(r);
	EXPECT_TRUE(j.contains("checks")) << r.out << r.err;
	return j;
}

std::string verdict(const json &j, const char *id)
{
	return j["checks"][id]["verdict"].get<std::string>();
}

std::string reason(const json &j, const char *id)
{
	const json &r = j["checks"][id]["reason"];
	return r.is_string() ? r.get<std::string>() : "";
}

// The mended velloc refuses when the set naming its remote cannot be made; a module that takes
// the failure as "no remote named" connects to the default one, and init.faults says so.
TEST(validate_faults, a_fault_that_changes_the_remote_fails_init_faults)
{
	int status = -1;
	const json v = run_checks({"--only", "init.faults", "velloc", "remote.name=studio"}, &status);
	EXPECT_EQ(verdict(v, "init.faults"), "pass") << reason(v, "init.faults");
	EXPECT_EQ(status, 0);

	const json b = run_checks({"--only", "init.faults", "broken-remote-default", "remote.name=studio"}, &status);
	EXPECT_EQ(verdict(b, "init.faults"), "fail");
	EXPECT_EQ(reason(b, "init.faults"),
		  "qv_properties_new call 1 of 2 failing with ENOMEM (own core): the init succeeded connected to remote "
		  "'default' where the clean init connected to 'studio'");
	EXPECT_EQ(status, 1);
}

// Where the clean init refuses, the sweep still runs: a fault must not make it succeed.
TEST(validate_faults, a_fault_that_turns_a_refusal_into_a_success_fails_init_faults)
{
	int status = -1;
	const json v = run_checks({"--only", "init.faults", "test", "fail=-5"}, &status);
	EXPECT_EQ(verdict(v, "init.faults"), "pass") << reason(v, "init.faults");

	const json b = run_checks({"--only", "init.faults", "test", "fail=-5", "succeed-on-connect-failure=1"}, &status);
	EXPECT_EQ(verdict(b, "init.faults"), "fail");
	EXPECT_EQ(reason(b, "init.faults"),
		  "qv_stream_new call 1 of 1 failing with ENOMEM (own core): the init succeeded where the clean init "
		  "refused with -5 (Input/output error)");
}

// A failing argument text is shrunk to a minimal one that fails the same way: pairs dropped,
// values cut (the module crashes for an audio.rate of more than 12 bytes).
TEST(validate_arguments, a_failing_input_is_shrunk_to_a_minimal_one)
{
	int status = -1;
	const json j = run_checks({"--only", "init.arguments", "broken-crash-arg", "node.name=foo", "audio.channels=3",
				   "audio.rate=12345678901234567", "node.description=\"a b c\""},
				  &status);
	EXPECT_EQ(status, 1);
	const json &a = j["checks"]["init.arguments"];
	EXPECT_EQ(a["verdict"], "fail");
	EXPECT_EQ(a["input"], "audio.rate=1234567890123") << a.dump(2);
	EXPECT_EQ(a["figures"]["minimal input"], "audio.rate=1234567890123") << a.dump(2);
	EXPECT_EQ(a["figures"]["shrunk from"], "84 bytes") << a.dump(2);
	// and it still fails as ARGS
	const json again = run_checks({"--only", "init.arguments", "broken-crash-arg", a["input"].get<std::string>()}, &status);
	EXPECT_EQ(again["checks"]["init.arguments"]["verdict"], "fail");
}

// 64 bytes per round (80 with malloc's header) fail lifecycle.loop at its default 1000 rounds,
// by the slope, with the bytes per round in the reason; velloc's slope stays far below.
TEST(validate_loop, a_heap_growing_by_64_bytes_per_round_fails_by_its_slope)
{
	int status = -1;
	// The module's library leaks as it loads, on purpose: a leak checker at the exit of the
	// check's process would report that too, and this test is about the slope.
	const char *asan = getenv("ASAN_OPTIONS");
	const scoped_env no_leak_check("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":detect_leaks=0");
	const json b = run_checks({"--only", "lifecycle.loop", "broken-heap-round"}, &status);
	ASSERT_TRUE(b.contains("checks") && b["checks"].contains("lifecycle.loop")) << b.dump(2);
	const json &l = b["checks"]["lifecycle.loop"];
	ASSERT_TRUE(l["figures"].contains("rounds")) << l.dump(2);
	EXPECT_EQ(l["verdict"], "fail") << l.dump(2);
	EXPECT_EQ(l["figures"]["rounds"], "1000 (500 with the context's core, 500 with its own)");
	EXPECT_NE(reason(b, "lifecycle.loop").find(" bytes per round ("), std::string::npos) << l.dump(2);
	for (const char *fig : {"own.heap_bytes_per_round", "context.heap_bytes_per_round"})
		if (l["figures"].contains(fig)) {
			const double slope = std::stod(l["figures"][fig].get<std::string>());
			EXPECT_GE(slope, 64.0) << fig;
			EXPECT_LT(slope, 160.0) << fig;
		}
	const json v = run_checks({"--only", "lifecycle.loop", "velloc"}, &status);
	const json &vl = v["checks"]["lifecycle.loop"];
	ASSERT_EQ(vl["verdict"], "pass") << vl.dump(2);
	for (const char *fig : {"own.heap_bytes_per_round", "context.heap_bytes_per_round"}) {
		ASSERT_TRUE(vl["figures"].contains(fig)) << fig << " in " << vl.dump(2);
		EXPECT_LT(std::abs(std::stod(vl["figures"][fig].get<std::string>())), 8.0) << fig;
	}
}

// The runtime to preload for a leak checker in a build without one; empty where the build has
// its own (AddressSanitizer) and the leak check is asked for through ASAN_OPTIONS.
std::optional<std::string> leak_checker()
{
	if (sanitized)
		return std::string();
	if (std::string(QV_LSAN_RUNTIME).empty())
		return std::nullopt;
	return std::string(QV_LSAN_RUNTIME);
}

// A library that leaks 64 bytes each time it is loaded: with a leak checker in the processes,
// its report fails the checks, the ones whose trials run in a grandchild (which ends with _exit)
// too, each with the report's first line; velloc stays clean.
TEST(validate_sanitizers, a_leak_report_in_any_child_fails_its_check_with_its_first_line)
{
	const std::optional<std::string> checker = leak_checker();
	if (!checker)
		GTEST_SKIP() << "no LeakSanitizer runtime for this compiler";
	std::optional<scoped_env> preload;
	if (!checker->empty())
		preload.emplace("LD_PRELOAD", *checker);
	const scoped_env options("ASAN_OPTIONS", "detect_leaks=1");
	int status = -1;
	const json b = run_checks({"--only", "init.arguments,lifecycle.instances", "broken-heap-round"}, &status);
	for (const char *id : {"init.arguments", "lifecycle.instances"}) {
		SCOPED_TRACE(id);
		EXPECT_EQ(verdict(b, id), "fail");
		EXPECT_NE(reason(b, id).find("a sanitizer reported an error"), std::string::npos) << reason(b, id);
		EXPECT_NE(reason(b, id).find("ERROR: LeakSanitizer: detected memory leaks"), std::string::npos)
			<< reason(b, id);
	}
	EXPECT_EQ(status, 1);
	// What the host holds for a module, or its heap after a refusal, is counted with the leak
	// checker in the process as without it.
	const struct {
		const char *module, *check, *reason;
	} held[] = {
		{"broken-core-destroy", "init.faults", "1 core after the module's destroy"},
		{"broken-core-refusal", "init.faults", "1 core after init refused"},
		{"broken-heap-refusal", "init.arguments", "of its own heap in 1 block not freed after init refused"},
	};
	for (const auto &h : held) {
		SCOPED_TRACE(h.module);
		const json j = run_checks({"--only", h.check, h.module}, &status);
		EXPECT_EQ(verdict(j, h.check), "fail");
		EXPECT_NE(reason(j, h.check).find(h.reason), std::string::npos) << reason(j, h.check);
	}
	const json v = run_checks({"--only", "init.*,lifecycle.instances", "velloc"}, &status);
	for (const char *id : {"init.arguments", "init.faults", "lifecycle.instances"})
		EXPECT_EQ(verdict(v, id), "pass") << id << ": " << reason(v, id);
	EXPECT_EQ(status, 0);
}

// Modules built with AddressSanitizer run under a validator built without it, its runtime
// preloaded (the recipe of docs/validator.md): the fault-free one passes, the one that writes
// past a block fails with the sanitizer's report.
TEST(validate_sanitizers, a_module_built_with_address_sanitizer_runs_with_its_runtime_preloaded)
{
	if (std::string(QV_ASAN_RUNTIME).empty())
		GTEST_SKIP() << "AddressSanitizer modules are built only without a sanitizer of the build's own";
	const scoped_env preload("LD_PRELOAD", QV_ASAN_RUNTIME);
	const scoped_env options("ASAN_OPTIONS", "detect_leaks=1");
	int status = -1;
	const json ok = run_checks({"--only", "init.*,lifecycle.*,process.output", "--rounds", "100", "asan-none"}, &status);
	for (const auto &[id, res] : ok["checks"].items())
		EXPECT_EQ(res["verdict"], "pass") << id << ": " << res.dump();
	EXPECT_EQ(status, 0);
	const json bad = run_checks({"--only", "init.arguments", "asan-overflow"}, &status);
	EXPECT_EQ(verdict(bad, "init.arguments"), "fail");
	EXPECT_NE(reason(bad, "init.arguments").find("a sanitizer reported an error: ERROR: AddressSanitizer: "
						      "heap-buffer-overflow"),
		  std::string::npos)
		<< reason(bad, "init.arguments");
	EXPECT_EQ(status, 1);
}

} // namespace
