// What a module does to the process that runs it stays inside the check: a child's output is
// kept within a fixed size (and a sanitizer's report in it is still found), nothing the module
// starts outlives the battery, and the reports stay whole whatever the module does, with
// --in-process too. Every failure prints a command line that fails the same way again.
#include "capture.h"
#include "report.h"
#include "runner_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <tinyxml2.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;
using qv::validate::output_capture;
using runner_process::parse_json;
using runner_process::run_result;
using runner_process::run_runner;

// The modules leak on purpose where they fail: LeakSanitizer would report that too.
class no_leak_reports : public ::testing::Environment {
public:
	void SetUp() override
	{
		const char *asan = getenv("ASAN_OPTIONS");
		setenv("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":detect_leaks=0").c_str(), 1);
	}
};
::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new no_leak_reports);

std::string read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

// ---- the capture ----

TEST(output_capture, keeps_all_of_what_fits_and_the_ends_of_the_rest)
{
	output_capture small(16, 16);
	small.add("hello", 5);
	EXPECT_EQ(small.text(), "hello");
	EXPECT_EQ(small.cut(), 0u);

	// 100 numbered bytes in blocks of 7: the first 16, the last 16, and 68 said cut
	output_capture c(16, 16);
	std::string all;
	for (int i = 0; i < 100; i++)
		all += static_cast<char>('0' + i % 10);
	for (size_t at = 0; at < all.size(); at += 7)
		c.add(all.data() + at, std::min<size_t>(7, all.size() - at));
	EXPECT_EQ(c.total(), 100u);
	EXPECT_EQ(c.cut(), 68u);
	EXPECT_EQ(c.text(), all.substr(0, 16) + "\n[... 68 bytes cut ...]\n" + all.substr(84));

	// one block larger than both parts together
	output_capture big(4, 4);
	big.add(all.data(), all.size());
	EXPECT_EQ(big.text(), all.substr(0, 4) + "\n[... 92 bytes cut ...]\n" + all.substr(96));
}

TEST(output_capture, keeps_a_report_from_the_cut_part_from_the_start_of_its_line)
{
	const std::string filler(10000, 'x');
	const std::string report = "==1==ERROR: AddressSanitizer: heap-use-after-free on address 0x1\n";
	for (const size_t split : {size_t{0}, size_t{10}, report.size() - 3}) {
		SCOPED_TRACE(split);
		output_capture c(100, 100);
		c.add(filler.data(), filler.size());
		c.add("\n", 1);
		// the mark is cut across two blocks at split
		c.add(report.data(), split);
		c.add(report.data() + split, report.size() - split);
		c.add(filler.data(), filler.size());
		const std::string t = c.text();
		EXPECT_NE(t.find("\n" + report), std::string::npos) << t;
		EXPECT_NE(t.find("bytes cut ...]\n==1==ERROR"), std::string::npos) << t;
		EXPECT_EQ(c.cut(), 2 * filler.size() + 1 + report.size() - 200);
	}
	// in the tail it stays where it is, shown once
	output_capture tail(100, 200);
	tail.add(filler.data(), filler.size());
	tail.add(report.data(), report.size());
	const std::string t = tail.text();
	EXPECT_EQ(t.find(report), t.size() - report.size());
	EXPECT_EQ(t.find(report), t.rfind(report));
}

// A flood with a report planted in it: the report is found, the cut is said, and the memory of
// the validator does not follow the flood (measured in the closing note, not here).
TEST(validate_output, a_report_in_a_flood_fails_the_check_and_the_cut_is_said)
{
	for (const char *where : {"end", "middle"}) {
		SCOPED_TRACE(where);
		const run_result r = run_runner({"--json", "--only", "lifecycle.loop", "--rounds", "2", "--seed", "3",
						 "broken-flood", std::string("flood.report=") + where});
		const json j = parse_json(r);
		ASSERT_TRUE(j.contains("checks")) << r.err;
		const json &c = j["checks"]["lifecycle.loop"];
		EXPECT_EQ(c["verdict"], "fail");
		// the report's first line, wherever it was in the flood
		EXPECT_EQ(c["reason"], "a sanitizer reported an error: runtime error: planted by broken-flood");
		ASSERT_TRUE(c["figures"].contains("output_cut_bytes")) << c.dump();
		EXPECT_GT(std::stoull(c["figures"]["output_cut_bytes"].get<std::string>()), 1000000u);
		if (std::string(where) == "end") {
			EXPECT_NE(c["figures"]["output"].get<std::string>().find("runtime error: planted by broken-flood"),
				  std::string::npos);
		}
	}
}

// ---- processes ----

// Every process the module detached is gone when the validator ends, in a child per check and
// in its own process.
TEST(validate_processes, none_the_module_detached_outlives_the_battery)
{
	for (const bool in_process : {false, true}) {
		SCOPED_TRACE(in_process ? "--in-process" : "children");
		const std::string pids_file = testing::TempDir() + "validate-stray-pids-" + std::to_string(in_process);
		remove(pids_file.c_str());
		setenv("QV_TEST_STRAY_PIDS", pids_file.c_str(), 1);
		std::vector<std::string> args = {"--json", "--jobs", "2", "--seed", "5", "--rounds", "2", "--only",
						 "init.faults,lifecycle.loop,lifecycle.containment"};
		if (in_process)
			args.push_back("--in-process");
		args.push_back("broken-fork-detach");
		const run_result r = run_runner(args);
		unsetenv("QV_TEST_STRAY_PIDS");
		const json j = parse_json(r);
		ASSERT_TRUE(j.contains("checks")) << r.err;
		EXPECT_EQ(j["checks"]["lifecycle.containment"]["verdict"], "fail");
		EXPECT_EQ(j["checks"]["lifecycle.containment"]["reason"],
			  "the module left 1 process running after its unload (killed now) (own core)");
		EXPECT_EQ(j["checks"]["lifecycle.loop"]["verdict"], "pass");
		// one per init, killed after the check without failing it: lifecycle.containment judges
		ASSERT_TRUE(j["checks"]["lifecycle.loop"]["figures"].contains("stray_processes_killed")) << r.out;
		EXPECT_GE(std::stoi(j["checks"]["lifecycle.loop"]["figures"]["stray_processes_killed"].get<std::string>()), 2);
		std::istringstream pids(read_file(pids_file));
		size_t n = 0;
		for (int pid; pids >> pid; n++)
			EXPECT_TRUE(kill(pid, 0) != 0 && errno == ESRCH) << "process " << pid << " still runs";
		EXPECT_GE(n, 8u);
		remove(pids_file.c_str());
	}
}

// Whatever the module does to its process, the text report has a line for every check and the
// summary, and the JUnit file parses with a case for every check, each failure with its
// reproducer. (The JSON report of each is the battery table's.)
TEST(validate_whole_reports, text_and_junit_stay_whole_whatever_the_module_does)
{
	const run_result list = run_runner({"--list"});
	size_t checks = 0;
	for (const char ch : list.out)
		checks += ch == '\n';
	ASSERT_GT(checks, 10u);
	for (const char *m : {"broken-flood", "broken-fork-detach", "broken-close-stdio", "broken-ignore-signals",
			      "broken-block-signals", "broken-exit-init", "broken-sigstop"}) {
		SCOPED_TRACE(m);
		const std::string junit = testing::TempDir() + "validate-whole.xml";
		remove(junit.c_str());
		const run_result r =
			run_runner({"--jobs", "2", "--seed", "7", "--rounds", "2", "--timeout", "10", "--junit", junit, m});
		EXPECT_EQ(r.status, 1) << r.err;
		EXPECT_EQ(r.out.rfind("quorvel-validate " + std::string(m) + " (seed 7)\n", 0), 0u) << r.out;
		EXPECT_NE(r.out.find(std::to_string(checks) + " checks: "), std::string::npos) << r.out;
		size_t fails = 0; // lines "ID  fail  N ms"
		std::istringstream lines(r.out);
		for (std::string line; std::getline(lines, line);) {
			std::istringstream words(line);
			std::string id, verdict;
			words >> id >> verdict;
			fails += line[0] != ' ' && verdict == "fail";
		}
		size_t reproducers = 0;
		for (size_t at = r.out.find("    reproduce: quorvel-validate --only "); at != std::string::npos;
		     at = r.out.find("    reproduce: ", at + 1))
			reproducers++;
		EXPECT_GE(fails, 1u);
		EXPECT_EQ(reproducers, fails) << r.out;

		tinyxml2::XMLDocument doc;
		ASSERT_EQ(doc.LoadFile(junit.c_str()), tinyxml2::XML_SUCCESS) << read_file(junit);
		const tinyxml2::XMLElement *suite = doc.FirstChildElement("testsuite");
		ASSERT_NE(suite, nullptr);
		EXPECT_EQ(suite->UnsignedAttribute("tests"), checks);
		EXPECT_EQ(suite->UnsignedAttribute("failures"), fails);
		size_t cases = 0;
		for (const tinyxml2::XMLElement *tc = suite->FirstChildElement("testcase"); tc != nullptr;
		     tc = tc->NextSiblingElement("testcase"), cases++) {
			if (const tinyxml2::XMLElement *f = tc->FirstChildElement("failure")) {
				EXPECT_NE(std::string(f->GetText()).find("\nreproduce: quorvel-validate --only " +
									 std::string(tc->Attribute("name"))),
					  std::string::npos);
			}
		}
		EXPECT_EQ(cases, checks);
		remove(junit.c_str());
	}
}

// A check whose process is killed at its time limit cannot sweep up after the module: what it
// left comes to the validator, which kills it.
TEST(validate_processes, none_outlives_a_check_killed_at_its_time_limit)
{
	const std::string pids_file = testing::TempDir() + "validate-stray-pids-timeout";
	remove(pids_file.c_str());
	setenv("QV_TEST_STRAY_PIDS", pids_file.c_str(), 1);
	const run_result r = run_runner({"--json", "--seed", "5", "--rounds", "1000000", "--timeout", "1", "--only",
					 "lifecycle.loop", "broken-fork-detach"});
	unsetenv("QV_TEST_STRAY_PIDS");
	const json j = parse_json(r);
	ASSERT_TRUE(j.contains("checks")) << r.err;
	const json &c = j["checks"]["lifecycle.loop"];
	EXPECT_EQ(c["reason"], "did not finish within 1 s");
	ASSERT_TRUE(c["figures"].contains("stray_processes_killed")) << c.dump();
	std::istringstream pids(read_file(pids_file));
	size_t n = 0;
	for (int pid; pids >> pid; n++)
		EXPECT_TRUE(kill(pid, 0) != 0 && errno == ESRCH) << "process " << pid << " still runs";
	EXPECT_GE(n, 1u);
	// every one recorded, and maybe one caught between its fork and its record
	EXPECT_GE(std::stoull(c["figures"]["stray_processes_killed"].get<std::string>()), n);
	remove(pids_file.c_str());
}

// ---- --in-process ----

// Between checks the validator puts back descriptors 0-2, the signal dispositions and mask, so
// that each check sees the module's change afresh and the report still reaches stdout.
TEST(validate_in_process, each_change_to_the_process_fails_containment_and_the_report_is_whole)
{
	const struct {
		const char *module, *reason;
	} table[] = {
		{"broken-close-stdio", "closed descriptors 0, 1, 2 in its init"},
		{"broken-ignore-signals", "set SIGINT, SIGTERM to be ignored in its init"},
		{"broken-block-signals", "blocked SIGINT, SIGUSR1, SIGTERM in the signal mask in its init"},
		{"broken-flood", "wrote 1048576 bytes to standard output and error"},
	};
	for (const auto &t : table) {
		SCOPED_TRACE(t.module);
		const std::string junit = testing::TempDir() + "validate-in-process.xml";
		const run_result r = run_runner({"--json", "--in-process", "--seed", "9", "--junit", junit, "--only",
						 "library.scan-time,lifecycle.containment", t.module});
		EXPECT_EQ(r.status, 1) << r.err;
		const json j = parse_json(r); // the module's own output went to stderr
		ASSERT_TRUE(j.contains("checks")) << r.err;
		EXPECT_EQ(j["checks"]["library.scan-time"]["verdict"], "pass");
		EXPECT_EQ(j["checks"]["lifecycle.containment"]["verdict"], "fail");
		EXPECT_NE(j["checks"]["lifecycle.containment"]["reason"].get<std::string>().find(t.reason),
			  std::string::npos)
			<< j.dump();
		const std::string xml = read_file(junit);
		EXPECT_NE(xml.find("tests=\"2\" failures=\"1\""), std::string::npos) << xml;
		EXPECT_NE(xml.find("</testsuite>"), std::string::npos) << xml;
		remove(junit.c_str());
	}
	// and as text, where closed descriptors once left nothing at all
	const run_result text = run_runner({"--in-process", "--only", "library.scan-time", "broken-close-stdio"});
	EXPECT_EQ(text.status, 0) << text.err;
	EXPECT_NE(text.out.find("1 checks: 1 pass, 0 warn, 0 skip, 0 fail"), std::string::npos) << text.out;
}

// A module that calls exit(3) in its init: the check that ran fails, the ones after it are
// reported as not run, and every report is written; the status is the validator's own.
TEST(validate_in_process, exit_in_init_still_writes_every_report)
{
	const std::string junit = testing::TempDir() + "validate-exit.xml";
	const std::vector<std::string> only = {"--only", "library.exports,library.scan-time,lifecycle.containment"};
	std::vector<std::string> args = {"--json", "--in-process", "--seed", "9", "--junit", junit};
	args.insert(args.end(), only.begin(), only.end());
	args.push_back("broken-exit-init");
	const run_result r = run_runner(args);
	EXPECT_EQ(r.status, 1) << r.err;
	const json j = parse_json(r);
	ASSERT_TRUE(j.contains("checks")) << r.err;
	EXPECT_EQ(j["checks"].size(), 3u);
	EXPECT_EQ(j["checks"]["library.exports"]["verdict"], "pass");
	EXPECT_EQ(j["checks"]["library.scan-time"]["verdict"], "fail");
	EXPECT_NE(j["checks"]["library.scan-time"]["reason"].get<std::string>().find("the module ended the process"),
		  std::string::npos);
	EXPECT_EQ(j["checks"]["lifecycle.containment"]["verdict"], "skip");
	EXPECT_EQ(j["checks"]["lifecycle.containment"]["reason"], "not run: the process ended during library.scan-time");
	EXPECT_EQ(j["failed"], 1);
	const std::string xml = read_file(junit);
	EXPECT_NE(xml.find("tests=\"3\" failures=\"1\" errors=\"0\" skipped=\"1\""), std::string::npos) << xml;
	EXPECT_NE(xml.find("</testsuite>"), std::string::npos) << xml;
	remove(junit.c_str());

	std::vector<std::string> text_args = {"--in-process"};
	text_args.insert(text_args.end(), only.begin(), only.end());
	text_args.push_back("broken-exit-init");
	const run_result text = run_runner(text_args);
	EXPECT_EQ(text.status, 1);
	EXPECT_NE(text.out.find("3 checks: 1 pass, 0 warn, 1 skip, 1 fail"), std::string::npos) << text.out;
}

// ---- reproducers ----

TEST(shell_word, gives_back_every_byte_through_a_shell)
{
	const std::vector<std::string> words = {
		"velloc", "", "a b", "it's", "$HOME `id` \"q\" \\n *", std::string("ctl\x01\x1b[31m\n\t", 11),
		"\xff\xfe bad utf-8 \xc3", "caf\xc3\xa9 'x'", "--only", "=x", "~/m"};
	std::string script = "printf '%s\\0'";
	std::string expected;
	for (const std::string &w : words) {
		const std::string q = qv::validate::shell_word(w);
		for (const unsigned char ch : q)
			ASSERT_TRUE(ch >= 0x20 && ch < 0x7f) << q; // shown unchanged in every report
		script += " " + q;
		expected += w + std::string(1, '\0');
	}
	FILE *p = popen(("bash -c " + qv::validate::shell_word(script)).c_str(), "r");
	ASSERT_NE(p, nullptr);
	std::string got;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, p)) > 0)
		got.append(buf, n);
	EXPECT_EQ(pclose(p), 0);
	EXPECT_EQ(got, expected);
}

std::string validator_dir()
{
	const std::string path = QV_RUNNER_PATH;
	return path.substr(0, path.rfind('/'));
}

// Runs command with bash, the validator's folder first on PATH.
run_result run_shell(const std::string &command)
{
	const std::string path_before = getenv("PATH") != nullptr ? getenv("PATH") : "";
	setenv("PATH", (validator_dir() + ":" + path_before).c_str(), 1);
	FILE *p = popen(("bash -c " + qv::validate::shell_word(command) + " 2>/dev/null").c_str(), "r");
	setenv("PATH", path_before.c_str(), 1);
	run_result r;
	if (p == nullptr)
		return r;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, p)) > 0)
		r.out.append(buf, n);
	const int st = pclose(p);
	r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	return r;
}

// Each failure of a battery over several broken modules, one of them under a path and with
// arguments full of bytes a shell treats specially, prints a command line; run as printed, it
// fails that check again, and nothing else, on the same module and arguments.
TEST(validate_reproduce, each_printed_command_fails_its_check_again)
{
	const std::string dir = testing::TempDir() + "validate repro 'dir' $x\x01";
	mkdir(dir.c_str(), 0700);
	const std::string linked = dir + "/lib\"odd\" \xff.so";
	remove(linked.c_str());
	ASSERT_EQ(symlink((validator_dir() + "/../../modules/libquorvel-module-broken-big-chunk.so").c_str(),
			  linked.c_str()),
		  0)
		<< strerror(errno);
	struct stat st;
	ASSERT_EQ(stat(linked.c_str(), &st), 0) << "no module behind " << linked;
	const struct {
		std::vector<std::string> args;
		size_t failures;
	} table[] = {
		{{"--only", "process.*", linked, "audio.channels=2", "node.name=\"it's $(id) `id` caf\xc3\xa9\""}, 3},
		{{"--rounds", "3", "broken-ignore-signals"}, 1},
		{{"--timeout", "10", "--only", "library.*,lifecycle.*", "broken-exit-init"}, 4},
		{{"broken-crash-arg"}, 1},
	};
	for (const auto &t : table) {
		std::vector<std::string> args = {"--json", "--seed", "11"};
		args.insert(args.end(), t.args.begin(), t.args.end());
		SCOPED_TRACE(t.args.back());
		const run_result r = run_runner(args);
		const json j = parse_json(r);
		ASSERT_TRUE(j.contains("checks")) << r.err;
		size_t failures = 0;
		for (const auto &[id, res] : j["checks"].items()) {
			if (res["verdict"] != "fail") {
				EXPECT_TRUE(res["reproduce"].is_null()) << id;
				continue;
			}
			failures++;
			ASSERT_TRUE(res["reproduce"].is_string()) << id;
			const std::string cmd = res["reproduce"];
			SCOPED_TRACE(cmd);
			EXPECT_EQ(cmd.rfind("quorvel-validate --only " + id + " --seed 11 ", 0), 0u);
			const run_result again = run_shell(cmd);
			EXPECT_EQ(again.status, 1) << again.out;
			// the same module and arguments, that check alone, failing
			EXPECT_NE(again.out.find("1 checks: 0 pass, 0 warn, 0 skip, 1 fail (seed 11)"), std::string::npos)
				<< again.out;
			const std::string line = id + std::string(23 - id.size(), ' ') + "fail";
			EXPECT_EQ(again.out.find(line), again.out.find('\n') + 1) << again.out;
			EXPECT_NE(again.out.find("reproduce: " + cmd + "\n"), std::string::npos) << again.out;
		}
		EXPECT_EQ(failures, t.failures) << r.out;
	}
	remove(linked.c_str());
	rmdir(dir.c_str());
}

} // namespace
