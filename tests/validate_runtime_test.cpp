// quorvel-validate's life-cycle and process checks, run as a black box against the test modules
// built with one fault each: each fault fails the checks that are its own, with the figure that
// shows it, and velloc and the module without a fault pass them all.
#include "runner_process.h" // QV_RUNNER_PATH names quorvel-validate for this test

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace {

using runner_process::json;

constexpr const char *runtime_checks = "lifecycle.*,unload.*,process.*";

// Sets an environment variable for the children started while it lives.
class scoped_env {
public:
	scoped_env(const char *name, const std::string &value) : name_(name)
	{
		if (const char *old = getenv(name)) {
			had_ = true;
			old_ = old;
		}
		setenv(name, value.c_str(), 1);
	}
	~scoped_env()
	{
		if (had_)
			setenv(name_, old_.c_str(), 1);
		else
			unsetenv(name_);
	}
	scoped_env(const scoped_env &) = delete;
	scoped_env &operator=(const scoped_env &) = delete;

private:
	const char *name_;
	bool had_ = false;
	std::string old_;
};

// The battery's JSON for a module, with a fixed seed so that every run repeats.
json validate(const std::string &module, const std::string &only, std::vector<std::string> extra = {})
{
	std::vector<std::string> args{"--json", "--jobs", "2", "--seed", "12345", "--only", only};
	args.insert(args.end(), extra.begin(), extra.end());
	args.push_back(module);
	// In sanitizer builds LeakSanitizer would abort the check's child at exit over the very leak
	// the check reports, and the abort would stand in for the check's reason.
	const char *asan = getenv("ASAN_OPTIONS");
	const scoped_env no_lsan("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") +
							 (module.find("leak") != std::string::npos ? ":detect_leaks=0" : ""));
	const runner_process::run_result r = runner_process::run_runner(args);
	json j = runner_process::parse_json(r);
	EXPECT_TRUE(j.contains("checks")) << r.out << r.err;
	return j;
}

std::string verdict_of(const json &j, const std::string &check)
{
	if (!j.contains("checks") || !j["checks"].contains(check))
		return "(not run)";
	return j["checks"][check]["verdict"].get<std::string>();
}

std::string reason_of(const json &j, const std::string &check)
{
	if (!j.contains("checks") || !j["checks"].contains(check) || !j["checks"][check]["reason"].is_string())
		return {};
	return j["checks"][check]["reason"].get<std::string>();
}

class clean_module : public ::testing::TestWithParam<const char *> {};

TEST_P(clean_module, passes_every_runtime_check)
{
	const json j = validate(GetParam(), runtime_checks);
	for (const char *c : {"lifecycle.loop", "lifecycle.instances", "unload.events", "process.realtime",
			      "process.output"})
		EXPECT_EQ(verdict_of(j, c), "pass") << c << ": " << reason_of(j, c);
	// velloc's whole-block chunk at no count may warn there (see below); nothing fails.
	EXPECT_NE(verdict_of(j, "process.quanta"), "fail") << reason_of(j, "process.quanta");
	EXPECT_NE(verdict_of(j, "process.quanta"), "(not run)");
	EXPECT_EQ(j.value("failed", -1), 0);
}

INSTANTIATE_TEST_SUITE_P(modules, clean_module, ::testing::Values("velloc", "broken-none"));

struct fault_case {
	const char *module;
	const char *check;
	const char *reason; // a part of the failure's reason
};

void PrintTo(const fault_case &c, std::ostream *os)
{
	*os << c.module << " " << c.check;
}

class fault_found : public ::testing::TestWithParam<fault_case> {};

TEST_P(fault_found, fails_with_the_figure)
{
	const fault_case &c = GetParam();
	const json j = validate(c.module, c.check);
	EXPECT_EQ(verdict_of(j, c.check), "fail") << reason_of(j, c.check);
	EXPECT_NE(reason_of(j, c.check).find(c.reason), std::string::npos) << reason_of(j, c.check);
}

INSTANTIATE_TEST_SUITE_P(
	broken_modules, fault_found,
	::testing::Values(
		fault_case{"broken-rt-alloc", "process.realtime",
			   "100000 allocations on the real-time thread in 100000 cycles (first at cycle 0"},
		fault_case{"broken-big-chunk", "process.output",
			   "2048 of 2048 chunks lie outside their block (the first at cycle 0: chunk 0, offset 0, size 4100, "
			   "stride 4; block 4096 bytes)"},
		fault_case{"broken-big-chunk", "process.quanta", "chunks lie outside their block"},
		fault_case{"broken-double-unload", "unload.events",
			   "asked to be unloaded twice after a stream error at cycle 0 (own core): 2 calls of "
			   "qv_impl_module_schedule_destroy"},
		fault_case{"broken-leak-props", "lifecycle.loop",
			   "warm-up round 1: the host still holds 1 property set after the module's destroy (own core)"},
		fault_case{"broken-leak-hook", "lifecycle.loop",
			   "warm-up round 1: the host still holds 1 dangling hook (on a module object) after the module's "
			   "destroy (own core)"},
		fault_case{"broken-leak-props", "lifecycle.instances", "the host still holds 64 property sets"},
		fault_case{"broken-leak-hook", "lifecycle.instances", "the host still holds 64 dangling hooks"},
		fault_case{"broken-leak-props", "unload.events", "the host still holds 1 property set"},
		fault_case{"broken-leak-hook", "unload.events", "the host still holds 1 dangling hook"},
		fault_case{"broken-leak-props", "process.realtime", "the host still holds 1 property set"},
		fault_case{"broken-leak-hook", "process.output", "the host still holds 1 dangling hook"},
		fault_case{"broken-leak-props", "process.quanta", "the host still holds 1 property set"}));

// A fault that is not a check's own leaves it passing: the checks name what they measure.
TEST(fault_not_found, each_fault_fails_only_its_own_process_checks)
{
	const json alloc = validate("broken-rt-alloc", "process.output,process.quanta,unload.events");
	EXPECT_EQ(verdict_of(alloc, "process.output"), "pass") << reason_of(alloc, "process.output");
	EXPECT_EQ(verdict_of(alloc, "process.quanta"), "pass") << reason_of(alloc, "process.quanta");
	EXPECT_EQ(verdict_of(alloc, "unload.events"), "pass") << reason_of(alloc, "unload.events");
	// A chunk fault fails every check that runs cycles (validate_output_test); one that runs
	// none passes.
	const json chunk = validate("broken-big-chunk", "lifecycle.loop,init.faults");
	EXPECT_EQ(verdict_of(chunk, "lifecycle.loop"), "pass") << reason_of(chunk, "lifecycle.loop");
	EXPECT_EQ(verdict_of(chunk, "init.faults"), "pass") << reason_of(chunk, "init.faults");
}

// The random input that failed is in the result, with the seed that replays it.
TEST(process_quanta, a_failure_names_its_input_and_seed)
{
	const json j = validate("broken-big-chunk", "process.quanta");
	ASSERT_TRUE(j["checks"]["process.quanta"]["input"].is_string());
	const std::string input = j["checks"]["process.quanta"]["input"].get<std::string>();
	EXPECT_NE(input.find("quantum "), std::string::npos) << input;
	EXPECT_NE(input.find("seed 12345"), std::string::npos) << input;
	// the same seed gives the same input
	EXPECT_EQ(validate("broken-big-chunk", "process.quanta")["checks"]["process.quanta"]["input"], input);
}

// velloc queues the whole block when the graph asks for no count: a block that is not a whole
// number of frames (quantum 0 always runs with a block of half the default one and a byte) gives a
// size that is not either, which is a warning, not a failure.
TEST(process_quanta, velloc_partial_frame_at_no_count_is_a_warning_only)
{
	const json j = validate("velloc", "process.quanta");
	EXPECT_EQ(verdict_of(j, "process.quanta"), "warn") << reason_of(j, "process.quanta");
	EXPECT_NE(reason_of(j, "process.quanta").find("chunks are not a whole number of frames at quantum 0, block 2049 bytes"),
		  std::string::npos)
		<< reason_of(j, "process.quanta");
}

TEST(lifecycle_loop, prints_before_and_after_for_each_resource)
{
	const json j = validate("velloc", "lifecycle.loop", {"--rounds", "40"});
	const json &f = j["checks"]["lifecycle.loop"]["figures"];
	for (const char *mode : {"own.", "context."})
		for (const char *what : {"heap_bytes", "maps", "fds", "threads"}) {
			const std::string key = std::string(mode) + what;
			ASSERT_TRUE(f.contains(key)) << key << " in " << f.dump();
			EXPECT_NE(f[key].get<std::string>().find('/'), std::string::npos) << key;
		}
	EXPECT_EQ(f["own.rounds"], "20");
	EXPECT_EQ(f["context.rounds"], "20");
	// --rounds counts both modes, and the figures say so
	EXPECT_EQ(f["rounds"], "40 (20 with the context's core, 20 with its own)");
}

} // namespace
