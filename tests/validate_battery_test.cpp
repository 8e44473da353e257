// The whole battery of quorvel-validate on each test module with a fault built in: exactly the
// checks that the fault concerns fail (or warn), each with the reason that names it, and every
// other check passes; velloc and the module without a fault pass them all. Also what the tool
// does with modules it cannot run at all.
#include "runner_process.h"
#include "sanitized_build.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace {

using json = nlohmann::json;
using runner_process::parse_json;
using runner_process::run_result;
using runner_process::run_runner;


// The modules leak on purpose: LeakSanitizer in the checks' processes would report that too.
class no_leak_reports : public ::testing::Environment {
public:
	void SetUp() override
	{
		const char *asan = getenv("ASAN_OPTIONS");
		setenv("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":detect_leaks=0").c_str(), 1);
	}
};
::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new no_leak_reports);

struct expected {
	const char *verdict;
	const char *reason; // a part of the reason
};

struct battery_case {
	const char *module;
	std::map<std::string, expected> not_passing; // every other check must pass
	std::vector<std::string> options = {};	     // besides --json --jobs 2 --seed 7
};

// The ids of every check, from --list.
std::vector<std::string> all_ids()
{
	const run_result r = run_runner({"--list"});
	std::vector<std::string> ids;
	for (size_t at = 0; at < r.out.size();) {
		const size_t nl = r.out.find('\n', at);
		const std::string line = r.out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
		if (!line.empty())
			ids.push_back(line.substr(0, line.find(' ')));
		if (nl == std::string::npos)
			break;
		at = nl + 1;
	}
	return ids;
}

std::vector<battery_case> cases()
{
	const expected holds_set = {"fail", "the host still holds"};
	std::vector<battery_case> c = {
		{"velloc", {{"process.quanta", {"warn", "not a whole number of frames"}}}},
		{"broken-none", {}},
		{"broken-rt-alloc", {{"process.realtime", {"fail", "allocations on the real-time thread in 100000 cycles"}}}},
		{"broken-crash-arg", {{"init.arguments", {"fail", sanitized ? "a sanitizer reported an error" : "SIGSEGV"}}}},
		{"broken-big-chunk",
		 {{"process.output", {"fail", "chunks lie outside their block"}},
		  {"process.quanta", {"fail", "chunks lie outside their block"}},
		  {"process.realtime", {"fail", "chunks lie outside their block"}},
		  {"lifecycle.instances", {"fail", "broke the output rules in a run of this check: 20 of 20 chunks lie outside"}},
		  {"unload.events", {"fail", "broke the output rules in a run of this check"}},
		  {"lifecycle.containment", {"fail", "broke the output rules in a run of this check: 64 of 64 chunks"}}}},
		{"broken-extra-exports",
		 {{"library.exports", {"warn", "2 symbols exported besides the entry: broken_arg_u32, broken_impl_destroy"}}}},
		{"broken-double-unload", {{"unload.events", {"fail", "asked to be unloaded twice"}}}},
		{"broken-stdout", {}},
	};
	// Output rules: every chunk and float sample of every cycle, the values module.usage lists,
	// and callback overruns on the thread's CPU time.
	const auto output_row = [&](const char *module, std::initializer_list<const char *> checks, const char *verdict,
				    const char *reason) {
		battery_case b{module, {}};
		for (const char *id : checks)
			b.not_passing[id] = {verdict, reason};
		c.push_back(b);
	};
	output_row("broken-output-none", {}, "", "");
	output_row("broken-rare-big-chunk", {"process.realtime", "process.output"}, "fail",
		   "chunks lie outside their block (the first at cycle 999: chunk 0, offset 0, size 4100, stride 4; block "
		   "4096 bytes)");
	output_row("broken-stride-once", {"process.realtime", "process.output"}, "fail",
		   "chunks have a stride other than the frame size (the first at cycle 1500: chunk 0, offset 0, "
		   "size 4096, stride 5; block 4096 bytes)");
	output_row("broken-offset-once", {"process.realtime", "process.output"}, "fail",
		   "chunks start at an offset other than 0 (the first at cycle 1300: chunk 0, offset 4, size 4092");
	output_row("broken-frames-once", {"process.realtime", "process.output"}, "fail",
		   "chunks disagree with their buffer's frame count (the first at cycle 1200: chunk 0, offset 0, size 4096, "
		   "stride 4; block 4096 bytes; the buffer says 1025 frames)");
	output_row("broken-unscaled-float", {"process.output"}, "warn",
		   "samples are beyond +-1 (the first at cycle 0: chunk 0, sample 0, value -16383, bytes 00fc7fc6) "
		   "(audio.format=F32, own core)");
	output_row("broken-float-nan", {"process.output"}, "fail",
		   "20 of 4194304 samples are NaN (the first at cycle 50: chunk 0, sample 7, bytes 0000c07f) (audio.format=F32");
	output_row("broken-float-inf", {"process.output"}, "fail",
		   "samples are infinite (the first at cycle 50: chunk 0, sample 7, bytes 0000807f) (audio.format=F32");
	output_row("broken-float-subnormal", {"process.output"}, "fail",
		   "samples are subnormal (the first at cycle 50: chunk 0, sample 7, bytes c2160100) (audio.format=F32");
	output_row("broken-ignored-format", {"process.output"}, "warn",
		   "module.usage lists audio.format=S32 but the stream does not take it as an argument");
	output_row("broken-overrun", {"process.realtime"}, "fail",
		   "the callback overran its cycle's budget of 21.333 ms (1024 frames at 48000 Hz) in 100 of 100000 cycles: "
		   "the first at cycle 999 took 50.0");
	if (!sanitized)
		c.push_back({"broken-no-alloc-check", {{"init.faults", {"fail", "calloc call 1 of 1 failing with ENOMEM"}}}});

	// Real-time detection: each kind of call in process fails process.realtime, named with the
	// module's function that made it; so do a changed floating-point state or signal mask, and
	// page faults after the warm-up are a warning.
	const auto rt_fail = [](const char *reason) {
		return std::map<std::string, expected>{{"process.realtime", {"fail", reason}}};
	};
	const std::vector<battery_case> rt = {
		// a lock and no blocking call, and a blocking call and no lock, each fail alone
		{"broken-rt-lock", rt_fail("200000 locks and 0 blocking calls on the real-time thread in 100000 cycles "
					   "(first pthread_mutex_lock (lock) at cycle 0, pthread_mutex_lock called from "
					   "broken_rt_fault+")},
		{"broken-rt-sleep", rt_fail("0 locks and 10000 blocking calls on the real-time thread in 100000 cycles "
					    "(first clock_nanosleep (blocking) at cycle 0, clock_nanosleep called from "
					    "broken_rt_fault+")},
		{"broken-rt-mmap", rt_fail("(first mmap (memory) at cycle 0, mmap called from broken_rt_fault+")},
		{"broken-rt-thread", rt_fail("(first pthread_create (thread) at cycle 0, pthread_create called from broken_rt_fault+")},
		{"broken-rt-cond-signal",
		 rt_fail("(first pthread_cond_signal (condition) at cycle 0, pthread_cond_signal called from broken_rt_fault+")},
		{"broken-rt-spin", rt_fail("(first pthread_spin_lock (lock) at cycle 0, pthread_spin_lock called from broken_rt_fault+")},
		// a sanitizer's printf goes on to the va_list form: vprintf
		{"broken-rt-printf", rt_fail("printf (stdio) at cycle 0, ")},
		{"broken-rt-socket", rt_fail("(first socket (socket) at cycle 0, socket called from broken_rt_fault+")},
		{"broken-rt-stat", rt_fail("stat (file) at cycle 0, ")},
		{"broken-rt-ioctl", rt_fail("(first ioctl (ioctl) at cycle 0, ioctl called from broken_rt_fault+")},
		{"broken-rt-fsync", rt_fail("(first fsync (file) at cycle 0, fsync called from broken_rt_fault+")},
		{"broken-rt-syscall", rt_fail("(first syscall (syscall) at cycle 0, syscall called from broken_rt_fault+")},
		{"broken-rt-fp-round",
		 rt_fail("100000 callbacks left the floating-point environment changed (first at cycle 0: rounding toward zero")},
		{"broken-rt-fp-ftz",
		 rt_fail("100000 callbacks left the floating-point environment changed (first at cycle 0: flush-to-zero on")},
		{"broken-rt-sigmask",
		 rt_fail("the thread's signal mask was left changed after 6250 checked cycles (checked every 16 cycles; "
			 "first at cycle 0: SIGUSR1 blocked")},
		{"broken-rt-page-faults",
		 {{"process.realtime", {"warn", "page faults on the real-time thread after the first 1024 cycles"}}}},
		{"broken-rt-crash", rt_fail("killed by signal SIGSEGV (Segmentation fault) at address 0x10 in broken_rt_fault+")},
	};
	c.insert(c.end(), rt.begin(), rt.end());
	for (const char *m : {"broken-leak-props", "broken-leak-hook"}) {
		battery_case b{m, {}};
		for (const char *id : {"init.arguments", "init.faults", "lifecycle.loop", "lifecycle.instances",
				       "unload.events", "process.realtime", "process.output", "process.quanta"})
			b.not_passing[id] = holds_set;
		c.push_back(b);
	}
	// Leaks and faults: what a module leaves after its destroy or its refusal, growth over
	// lifecycle.loop's rounds, and faults that change the outcome of an init.
	c.push_back({"broken-heap-round", {{"lifecycle.loop", {"fail", "the heap grows by "}}}});
	c.push_back({"broken-core-refusal",
		     {{"init.faults",
		       {"fail", "qv_stream_new call 1 of 1 failing with ENOMEM (own core): init refused it with -12 "
				"(Cannot allocate memory); the host still holds 1 property set, 1 core after init refused"}}}});
	c.push_back({"broken-heap-refusal",
		     {{"init.arguments",
		       {"fail", "init refused it with -22 (Invalid argument); the module left 512 bytes of its own heap in 1 "
				"block not freed after init refused"}}}});
	c.push_back({"broken-fd", {{"lifecycle.loop", {"fail", "open file descriptors grew from"}}}});
	c.push_back({"broken-thread", {{"lifecycle.loop", {"fail", "threads grew from"}}}});
	c.push_back({"broken-mapping", {{"lifecycle.loop", {"fail", "memory mappings grew from"}}}});
	c.push_back({"broken-fault-success",
		     {{"init.faults",
		       {"fail", "qv_stream_new call 1 of 1 failing with ENOMEM (own core): the init succeeded with 0 "
				"streams (not connected) where the clean init made 1 (connected)"}}}});
	const struct {
		const char *module, *one, *all; // the reason after one instance, after 64 at once
	} held_after_destroy[] = {
		{"broken-core-destroy", "1 property set, 1 core after the module's destroy",
		 "64 property sets, 64 cores after the destroy of every instance"},
		{"broken-stream-hook", "1 property set, 1 stream, 1 dangling hook (on a stream) after the module's destroy",
		 "64 property sets, 64 streams, 64 dangling hooks (on a stream) after the destroy of every instance"},
	};
	for (const auto &h : held_after_destroy) {
		battery_case b{h.module, {}};
		for (const char *id : {"init.arguments", "init.faults", "lifecycle.loop", "unload.events",
				       "process.realtime", "process.output", "process.quanta"})
			b.not_passing[id] = {"fail", h.one};
		b.not_passing["lifecycle.instances"] = {"fail", h.all};
		c.push_back(b);
	}

	// What a module does to the process it runs in: each fails lifecycle.containment alone, or
	// (ending or stopping its process in init) every check that inits it, and never holds the
	// battery up.
	c.push_back({"broken-flood",
		     {{"lifecycle.containment", {"fail", "wrote 1048576 bytes to standard output and error"}}},
		     {"--rounds", "4"}});
	c.push_back({"broken-fork-detach",
		     {{"lifecycle.containment", {"fail", "left 1 process running after its unload"}}},
		     {"--rounds", "4"}});
	c.push_back({"broken-close-stdio", {{"lifecycle.containment", {"fail", "closed descriptors 0, 1, 2 in its init"}}}});
	c.push_back({"broken-ignore-signals",
		     {{"lifecycle.containment", {"fail", "set SIGINT, SIGTERM to be ignored in its init"}}}});
	c.push_back({"broken-block-signals",
		     {{"lifecycle.containment", {"fail", "blocked SIGINT, SIGUSR1, SIGTERM in the signal mask in its init"}}}});
	for (const auto &[m, reason, trial_reason] :
	     {std::tuple{"broken-exit-init", "ended with status 3 and no result",
			 "the trial process ended with status 3 before finishing"},
	      std::tuple{"broken-sigstop", "stopped by signal SIGSTOP", "the trial process was stopped by signal SIGSTOP"}}) {
		battery_case b{m, {}, {"--rounds", "4", "--timeout", "10"}};
		for (const std::string &id : all_ids())
			if (id != "library.exports")
				b.not_passing[id] = {"fail", id.rfind("init.", 0) == 0 ? trial_reason : reason};
		c.push_back(b);
	}
	return c;
}

class validate_battery : public ::testing::TestWithParam<battery_case> {};

TEST_P(validate_battery, exactly_the_checks_of_the_fault_fail)
{
	const battery_case &c = GetParam();
	std::vector<std::string> args = {"--json", "--jobs", "2", "--seed", "7"};
	args.insert(args.end(), c.options.begin(), c.options.end());
	// A row that does not test the time limit gets room for a loaded machine and the
	// sanitizers' slowdown: its checks must fail by their verdict, never by a time-out.
	if (std::find(c.options.begin(), c.options.end(), "--timeout") == c.options.end())
		args.insert(args.end(), {"--timeout", sanitized ? "180" : "90"});
	args.push_back(c.module);
	const run_result r = run_runner(args);
	const json j = parse_json(r);
	ASSERT_TRUE(j.contains("checks")) << r.out << r.err;
	EXPECT_EQ(j["checks"].size(), all_ids().size());
	size_t failed = 0;
	for (const auto &[id, res] : j["checks"].items()) {
		SCOPED_TRACE(id);
		const std::string verdict = res["verdict"].get<std::string>();
		const std::string reason = res["reason"].is_string() ? res["reason"].get<std::string>() : "";
		failed += verdict == "fail";
		const auto it = c.not_passing.find(id);
		if (it == c.not_passing.end()) {
			EXPECT_EQ(verdict, "pass") << reason;
			continue;
		}
		EXPECT_EQ(verdict, it->second.verdict) << reason;
		EXPECT_NE(reason.find(it->second.reason), std::string::npos) << reason;
	}
	EXPECT_EQ(r.status, failed != 0 ? 1 : 0) << r.err;
}

INSTANTIATE_TEST_SUITE_P(modules, validate_battery, ::testing::ValuesIn(cases()),
			 [](const ::testing::TestParamInfo<battery_case> &p) {
				 std::string name = p.param.module;
				 for (char &ch : name)
					 if (ch == '-')
						 ch = '_';
				 return name;
			 });

// Modules that cannot be run at all: a clear verdict and exit 3, never a crash or a hang of the
// tool itself.
TEST(validate_unloadable, each_gives_exit_3_with_the_reason)
{
	const struct {
		const char *module, *reason;
	} table[] = {
		{"/", "not a regular file"},
		{"/etc/hostname", "can't load"}, // not an ELF file
		{"noentry", "has no entry point quorvel__module_init"},
		{"broken-ctor-crash", "killed by signal SIGABRT"},
		{"no-such-module", "not found"},
	};
	for (const auto &t : table) {
		SCOPED_TRACE(t.module);
		const run_result r = run_runner({"--timeout", "10", t.module});
		EXPECT_EQ(r.status, 3) << r.out << r.err;
		EXPECT_NE(r.err.find("the module cannot be loaded"), std::string::npos) << r.err;
		EXPECT_NE(r.err.find(t.reason), std::string::npos) << r.err;
	}
}

// A module whose entry never returns fails the checks that load it, each by its time limit, and
// the battery still ends.
TEST(validate_unloadable, a_hanging_entry_fails_by_the_time_limit)
{
	const run_result r = run_runner({"--json", "--jobs", "2", "--timeout", "2", "--only", "library.*", "broken-hang"});
	const json j = parse_json(r);
	EXPECT_EQ(r.status, 1);
	ASSERT_TRUE(j.contains("checks"));
	EXPECT_EQ(j["checks"]["library.exports"]["verdict"], "pass");
	EXPECT_EQ(j["checks"]["library.scan-time"]["verdict"], "fail");
	EXPECT_EQ(j["checks"]["library.scan-time"]["reason"], "did not finish within 2 s");
}

TEST(validate_usage, unknown_ids_list_the_valid_ones)
{
	for (const char *opt : {"--only", "--skip"}) {
		const run_result r = run_runner({opt, "library.exports,no.such", "velloc"});
		EXPECT_EQ(r.status, 2);
		EXPECT_NE(r.err.find("no check matches 'no.such'"), std::string::npos) << r.err;
		EXPECT_NE(r.err.find("process.realtime"), std::string::npos) << r.err;
	}
	const run_result none = run_runner({});
	EXPECT_EQ(none.status, 2);
}

TEST(validate_report, junit_file_holds_one_case_per_check)
{
	const std::string path = testing::TempDir() + "validate-junit.xml";
	const run_result r = run_runner({"--junit", path, "--only", "library.*,process.output", "broken-big-chunk"});
	EXPECT_EQ(r.status, 1) << r.err;
	FILE *f = fopen(path.c_str(), "r");
	ASSERT_NE(f, nullptr);
	std::string xml;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, f)) > 0)
		xml.append(buf, n);
	fclose(f);
	EXPECT_NE(xml.find("<testsuite name=\"quorvel-validate broken-big-chunk\" tests=\"3\" failures=\"1\""),
		  std::string::npos)
		<< xml;
	EXPECT_NE(xml.find("<testcase classname=\"quorvel-validate\" name=\"process.output\""), std::string::npos);
	EXPECT_NE(xml.find("<failure message=\""), std::string::npos);
	// Every time attribute is seconds with exactly three decimals ("5.026", not 5.0259999999999998).
	// (std::regex is left out: gcc 12 warns inside its own headers in the sanitizer builds.)
	const auto seconds_with_three_decimals = [](const std::string &t) {
		const size_t dot = t.find('.');
		const auto digits = [&](size_t from, size_t to) {
			return from < to && t.find_first_not_of("0123456789", from) >= to;
		};
		return dot != std::string::npos && dot + 4 == t.size() && digits(0, dot) && digits(dot + 1, t.size());
	};
	int times = 0;
	const std::string attr = " time=\"";
	for (size_t at = xml.find(attr); at != std::string::npos; at = xml.find(attr, at + 1)) {
		const size_t from = at + attr.size(), to = xml.find('"', from);
		ASSERT_NE(to, std::string::npos);
		times++;
		EXPECT_TRUE(seconds_with_three_decimals(xml.substr(from, to - from))) << xml.substr(from, to - from);
	}
	EXPECT_EQ(times, 4); // the suite and its three cases
	remove(path.c_str());
}

} // namespace
