// quorvel-validate's real-time findings as a module author reads them: the figures of every kind
// of call, the caller in the module's own library, and a crashed check's faulting frame.
#include "runner_process.h"
#include "sanitized_build.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

using json = nlohmann::json;
using runner_process::parse_json;
using runner_process::run_result;
using runner_process::run_runner;

json realtime_of(const char *module)
{
	const run_result r = run_runner({"--json", "--seed", "7", "--only", "process.realtime", module});
	const json j = parse_json(r);
	if (!j.contains("checks") || !j["checks"].contains("process.realtime")) {
		ADD_FAILURE() << r.out << r.err;
		return json::object();
	}
	return j["checks"]["process.realtime"];
}

TEST(validate_rt, a_sound_module_shows_no_change_and_its_page_faults)
{
	const json c = realtime_of("broken-none");
	ASSERT_TRUE(c.contains("figures"));
	const json &f = c["figures"];
	EXPECT_EQ(c["verdict"], "pass") << c.dump();
	for (const char *mode : {"own.", "context."}) {
		SCOPED_TRACE(mode);
		EXPECT_EQ(f.value(std::string(mode) + "fp_env_changes", ""), "0");
		EXPECT_EQ(f.value(std::string(mode) + "signal_mask_changes", ""), "0");
		EXPECT_TRUE(f.contains(std::string(mode) + "page_faults_after_warmup")) << f.dump();
		EXPECT_FALSE(f.contains(std::string(mode) + "rt.lock")) << f.dump();
	}
}

// Each kind made gets a figure of its own, with the caller in the module's library: a stdio call's
// first allocation (its buffer) shows as well, and the reason names the call before it.
TEST(validate_rt, every_kind_made_is_a_figure_with_the_caller_in_the_module)
{
	const json c = realtime_of("broken-rt-printf");
	ASSERT_TRUE(c.contains("figures"));
	EXPECT_EQ(c["verdict"], "fail");
	const std::string stdio = c["figures"].value("own.rt.stdio", "");
	EXPECT_EQ(stdio.rfind("100000 (first ", 0), 0u) << stdio;
	EXPECT_NE(stdio.find("printf at cycle 0 from broken_rt_fault+0x"), std::string::npos) << stdio;
	EXPECT_NE(stdio.find("(libquorvel-module-broken-rt-printf.so)"), std::string::npos) << stdio;
	const std::string reason = c.value("reason", "");
	EXPECT_NE(reason.find("printf (stdio) at cycle 0, "), std::string::npos) << reason;
	EXPECT_NE(reason.find("(libquorvel-module-broken-rt-printf.so)"), std::string::npos) << reason;
}

// The handler of the check's process names the faulting frame and who called it, in the module;
// what killed the process follows (a sanitizer's handler, where there is one, reports after it).
TEST(validate_rt, a_crash_in_process_names_the_faulting_function_and_its_caller)
{
	const json c = realtime_of("broken-rt-crash");
	ASSERT_TRUE(c.contains("reason"));
	const std::string reason = c.value("reason", "");
	EXPECT_EQ(reason.rfind("killed by signal SIGSEGV (Segmentation fault) at address 0x10 in broken_rt_fault+0x", 0), 0u)
		<< reason;
	EXPECT_NE(reason.find("(libquorvel-module-broken-rt-crash.so), called from stream_process+0x"), std::string::npos)
		<< reason;
	// a sanitizer reports after the handler, and ends the process as its options say
	const std::string then = c["figures"].value("then", "");
	if (sanitized) {
		EXPECT_FALSE(then.empty());
	} else {
		EXPECT_EQ(then, "killed by signal SIGSEGV (Segmentation fault)");
	}
}

// abort() raised inside libc: the frames go on through libc to the module's constructor.
TEST(validate_rt, an_abort_while_loading_names_the_module_function_past_libc)
{
	const run_result r = run_runner({"--timeout", "10", "broken-ctor-crash"});
	EXPECT_EQ(r.status, 3) << r.err;
	EXPECT_NE(r.err.find("killed by signal SIGABRT (Aborted) in "), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("from broken_crash_at_load+0x"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("(libquorvel-module-broken-ctor-crash.so)"), std::string::npos) << r.err;
}

} // namespace
