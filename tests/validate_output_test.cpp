// quorvel-validate's output rules, run as a black box: the values module.usage lists are swept
// the way the usage says they are given, a rule broken in any check's run fails that check, and
// the found faults (a rare oversize chunk, unscaled and NaN floats, a rare overrun) fail with the
// cycle and the figure that show them. The battery table (validate_battery_test) holds every
// output module's row; these are what a row does not show.
#include "runner_process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using runner_process::json;

json validate(const std::string &module, const std::string &only, std::vector<std::string> module_args = {})
{
	std::vector<std::string> args{"--json", "--jobs", "2", "--seed", "7", "--only", only};
	args.push_back(module);
	args.insert(args.end(), module_args.begin(), module_args.end()); // ARGS
	const runner_process::run_result r = runner_process::run_runner(args);
	json j = runner_process::parse_json(r);
	EXPECT_TRUE(j.contains("checks")) << r.out << r.err;
	return j;
}

std::string field(const json &j, const std::string &check, const char *name)
{
	if (!j.contains("checks") || !j["checks"].contains(check) || !j["checks"][check][name].is_string())
		return {};
	return j["checks"][check][name].get<std::string>();
}

std::string figure(const json &j, const std::string &check, const std::string &name)
{
	const json &f = j["checks"][check]["figures"];
	return f.contains(name) ? f[name].get<std::string>() : std::string("(none)");
}

// velloc takes audio.format only inside stream.props, and its usage lists stream.props: the sweep
// finds that and gives the formats there; the test module takes it as an argument.
TEST(process_output_sweep, each_listed_value_is_given_the_way_the_module_takes_it)
{
	const json velloc = validate("velloc", "process.output");
	EXPECT_EQ(field(velloc, "process.output", "verdict"), "pass") << field(velloc, "process.output", "reason");
	EXPECT_EQ(figure(velloc, "process.output", "swept"),
		  "audio.format: S16, S32 (inside stream.props), F32 (inside stream.props), F64 (inside stream.props)");
	const json clean = validate("broken-output-none", "process.output");
	EXPECT_EQ(field(clean, "process.output", "verdict"), "pass") << field(clean, "process.output", "reason");
	EXPECT_EQ(figure(clean, "process.output", "swept"), "audio.format: S16, S32, F32, F64");
}

// ARGS that hold stream.props of their own: the swept value joins them there.
TEST(process_output_sweep, a_value_given_inside_stream_props_joins_those_of_args)
{
	const json j = validate("velloc", "process.output", {"stream.props={ node.group=g }"});
	EXPECT_EQ(field(j, "process.output", "verdict"), "pass") << field(j, "process.output", "reason");
	EXPECT_EQ(figure(j, "process.output", "swept"),
		  "audio.format: S16, S32 (inside stream.props), F32 (inside stream.props), F64 (inside stream.props)");
}

// Every sample of the run holding one value is the module's silence: the format's, or a fault.
TEST(process_output_samples, a_run_of_one_constant_that_is_not_silence_fails)
{
	const json constant = validate("test", "process.output", {"write=255"});
	EXPECT_EQ(field(constant, "process.output", "reason"),
		  "every one of the 4194304 samples holds bytes ffff: not the silence of S16LE (0000) (own core)");
	const json silent = validate("test", "process.output", {"write=0"});
	EXPECT_EQ(field(silent, "process.output", "verdict"), "pass") << field(silent, "process.output", "reason");
}

// Found: the output rules were checked over 16 chunks of process.output only.
TEST(found_faults, a_chunk_over_its_block_once_in_1000_cycles_fails_with_its_cycle)
{
	const json j = validate("broken-rare-big-chunk", "process.realtime,process.output");
	EXPECT_EQ(field(j, "process.realtime", "reason"),
		  "100 of 100000 chunks lie outside their block (the first at cycle 999: chunk 0, offset 0, size 4100, "
		  "stride 4; block 4096 bytes) (own core)");
	EXPECT_EQ(field(j, "process.output", "reason"),
		  "2 of 2048 chunks lie outside their block (the first at cycle 999: chunk 0, offset 0, size 4100, stride 4; "
		  "block 4096 bytes) (own core)");
}

// Every check judges the cycles it runs: 20 cycles of lifecycle.instances, the few of unload.events.
TEST(found_faults, a_chunk_rule_broken_in_any_check_fails_that_check)
{
	const json j = validate("broken-big-chunk", "lifecycle.instances,unload.events");
	EXPECT_EQ(field(j, "lifecycle.instances", "reason"),
		  "stream 'broken' broke the output rules in a run of this check: 20 of 20 chunks lie outside their block "
		  "(the first at cycle 0: chunk 0, offset 0, size 4100, stride 4; block 4096 bytes)");
	EXPECT_EQ(figure(j, "lifecycle.instances", "output_breaches"), "128 streams");
	EXPECT_EQ(field(j, "unload.events", "verdict"), "fail");
}

// Found: F32 written in the integer range passed, and NaN was found only with audio.format=F32
// given by the user. Now the sweep finds both from module.usage alone.
TEST(found_faults, unscaled_and_nan_floats_are_found_without_audio_format_given)
{
	const json unscaled = validate("broken-unscaled-float", "process.output");
	EXPECT_EQ(field(unscaled, "process.output", "verdict"), "warn");
	EXPECT_EQ(field(unscaled, "process.output", "reason"),
		  "4161536 of 4194304 samples are beyond +-1 (the first at cycle 0: chunk 0, sample 0, value -16383, bytes "
		  "00fc7fc6) (audio.format=F32, own core)");
	const json nan = validate("broken-float-nan", "process.output");
	EXPECT_EQ(field(nan, "process.output", "verdict"), "fail");
	EXPECT_EQ(field(nan, "process.output", "reason"),
		  "20 of 4194304 samples are NaN (the first at cycle 50: chunk 0, sample 7, bytes 0000c07f) "
		  "(audio.format=F32, own core)");
}

// Found: a callback busy for 50 ms every 1000th cycle passed, only p99 being judged: the battery's
// broken_overrun row (its run takes 10 s, made once).

} // namespace
