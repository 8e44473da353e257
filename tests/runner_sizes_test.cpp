// quorvel-run with the sizes an author tries: a pool the host cannot allocate or that exceeds
// its cap, a signal or the time limit while a large pool is filled, rates and channel counts the
// module cannot use, rates a container cannot keep, and signals from the first moment on.
#include "runner_process.h"
#include "sanitized_build.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::json;
using runner_process::parse_json;
using runner_process::run_command;
using runner_process::run_result;
using runner_process::run_runner;

// A pool of 1 GiB, the most the host takes: 16 blocks of the largest --buffer-bytes.
const std::vector<std::string> full_pool{"--buffers", "16", "--buffer-bytes", "67108864"};

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// The runner under an address-space limit of kib KiB (ulimit -v in a shell that then execs it).
run_result run_limited(uint64_t kib, const std::vector<std::string> &args)
{
	std::vector<std::string> argv{"/bin/sh", "-c", "ulimit -v " + std::to_string(kib) + " && exec \"$0\" \"$@\"",
				      QV_RUNNER_PATH};
	return run_command(cat(argv, args));
}

TEST(runner_pool, stream_whose_buffers_cannot_be_allocated_fails_the_run_with_the_reason)
{
	if (sanitized)
		GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
	// About 150 MiB of the address space is the runner's own: in 600000 KiB neither a pool of
	// 1 GiB fits nor, in freewheel with a recorder, a pool of 384 MiB and a ring as large.
	const std::string wav = "/tmp/runner_sizes_test." + std::to_string(getpid()) + ".wav";
	struct row {
		std::vector<std::string> args;
		const char *reason; // empty: the run is clean
	} rows[] = {
		{cat({"--cycles", "2"}, full_pool), "can't allocate buffers: 16 x 67108864 bytes (1073741824) failed"},
		{{"--cycles", "2", "--freewheel", "--record", wav, "--buffers", "8", "--buffer-bytes", "50331648"},
		 "can't allocate the recorder ring of 402653184 bytes"},
		{{"--cycles", "2", "--buffers", "8", "--buffer-bytes", "1048576"}, ""},
	};
	for (const row &w : rows) {
		const run_result r = run_limited(600000, cat(cat({"--json"}, w.args), {"velloc"}));
		std::filesystem::remove(wav);
		const json j = parse_json(r);
		if (*w.reason == '\0') {
			EXPECT_EQ(r.status, 0) << r.err;
			EXPECT_TRUE(j["setup_error"].is_null());
			continue;
		}
		EXPECT_EQ(r.status, 1) << w.reason << "\n" << r.err;
		EXPECT_EQ(j["exit_reason"], "the host could not set the stream up");
		ASSERT_TRUE(j["setup_error"].is_string()) << r.out;
		EXPECT_NE(j["setup_error"].get<std::string>().find(w.reason), std::string::npos) << j["setup_error"];
		EXPECT_NE(r.err.find("the host could not set the stream up, so it never ran"), std::string::npos) << r.err;
		EXPECT_EQ(j["cycles"], 0);
	}
}

TEST(runner_pool, pool_above_the_cap_is_refused_before_anything_is_allocated)
{
	struct row {
		std::vector<std::string> args;
		const char *size;
	} rows[] = {
		// node.latency asks for the largest quantum, 1048576 frames of 64 channels: 128 MiB
		// blocks.
		{{"--buffers", "56", "velloc", "audio.channels=64", "node.latency=4294967295"}, "56 x 134217728 bytes (7516192768)"},
		{{"--buffers", "64", "--buffer-bytes", "67108864", "velloc"}, "64 x 67108864 bytes (4294967296)"},
		{{"--buffers", "17", "--buffer-bytes", "67108864", "velloc"}, "17 x 67108864 bytes (1140850688)"},
	};
	for (const row &w : rows) {
		const run_result r = run_runner(cat({"--json", "--duration", "0.1"}, w.args));
		EXPECT_EQ(r.status, 1) << w.size << "\n" << r.err;
		const json j = parse_json(r);
		EXPECT_EQ(j["setup_error"], std::string("can't allocate buffers: ") + w.size +
						    " exceed the pool cap of 1073741824 bytes (1 GiB)");
		EXPECT_TRUE(j["buffers"].is_null());
		EXPECT_EQ(j["cycles"], 0);
	}
	// Below the cap the same node.latency runs: 1048576 frames of 2 channels in 4 MiB blocks.
	const run_result ok = run_runner({"--json", "--cycles", "1", "velloc", "node.latency=4294967295"});
	EXPECT_EQ(ok.status, 0) << ok.err;
	EXPECT_EQ(parse_json(ok)["buffers"]["block_bytes"], 4194304);
}

// Whether the process has handlers for SIGINT and SIGTERM (bits 2 and 15 of SigCgt).
bool handlers_installed(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/status");
	std::string line;
	while (std::getline(in, line))
		if (line.rfind("SigCgt:", 0) == 0) {
			const uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
			const uint64_t both = (uint64_t{1} << (SIGINT - 1)) | (uint64_t{1} << (SIGTERM - 1));
			return (mask & both) == both;
		}
	return false;
}

// The runner in a child process that the test signals itself; stdout is read at the end.
struct child {
	pid_t pid = -1;
	int out_fd = -1;
	std::string out;

	// blocked: the child starts with SIGINT and SIGTERM blocked, as a parent may start it.
	explicit child(const std::vector<std::string> &args, bool blocked = false)
	{
		int out_pipe[2];
		if (pipe2(out_pipe, O_CLOEXEC) != 0) {
			ADD_FAILURE() << "pipe: " << strerror(errno);
			return;
		}
		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		posix_spawn_file_actions_adddup2(&fa, out_pipe[1], STDOUT_FILENO);
		posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
		posix_spawnattr_t attr;
		posix_spawnattr_init(&attr);
		if (blocked) {
			sigset_t set;
			sigemptyset(&set);
			sigaddset(&set, SIGINT);
			sigaddset(&set, SIGTERM);
			posix_spawnattr_setsigmask(&attr, &set);
			posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
		}
		std::vector<std::string> argv_s = cat({QV_RUNNER_PATH}, args);
		std::vector<char *> argv;
		for (auto &a : argv_s)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		const int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
		posix_spawnattr_destroy(&attr);
		posix_spawn_file_actions_destroy(&fa);
		close(out_pipe[1]);
		if (rc != 0) {
			ADD_FAILURE() << "posix_spawn: " << strerror(rc);
			close(out_pipe[0]);
			pid = -1;
			return;
		}
		out_fd = out_pipe[0];
	}
	child(const child &) = delete;
	child &operator=(const child &) = delete;
	~child() { finish(); }

	void wait_for_handlers() const
	{
		const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while (pid > 0 && !handlers_installed(pid) && std::chrono::steady_clock::now() < give_up)
			std::this_thread::sleep_for(std::chrono::microseconds(50));
	}
	// The exit status, 128 + the signal when one ended it.
	int finish()
	{
		if (pid <= 0)
			return -1;
		char buf[4096];
		for (ssize_t n; (n = read(out_fd, buf, sizeof buf)) > 0;)
			out.append(buf, static_cast<size_t>(n));
		close(out_fd);
		int ws = 0;
		waitpid(pid, &ws, 0);
		pid = -1;
		status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
		return status;
	}
	int status = -1;
};

TEST(runner_pool, signal_and_time_limit_stop_the_fill_of_a_large_pool)
{
	// The fill of 1 GiB takes far longer than 10 ms; the run ends in it, before any cycle.
	const run_result timed = run_runner(cat({"--json", "--duration", "0.01"}, cat(full_pool, {"velloc"})));
	EXPECT_EQ(timed.status, 0) << timed.err;
	json j = parse_json(timed);
	EXPECT_EQ(j["ended_by"], "the time limit, while the host filled the buffer pool");
	EXPECT_EQ(j["cycles"], 0);
	EXPECT_TRUE(j["buffers"].is_null());

	for (const char *sig : {"SIGINT", "SIGTERM"}) {
		// The signal goes in while the pool fills: the handlers are there, and 20 ms later
		// the fill has far from ended.
		child c(cat({"--json", "--cycles", "1"}, cat(full_pool, {"velloc"})));
		c.wait_for_handlers();
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		kill(c.pid, std::string(sig) == "SIGINT" ? SIGINT : SIGTERM);
		ASSERT_EQ(c.finish(), 0) << sig << "\n" << c.out;
		j = json::parse(c.out, nullptr, false);
		ASSERT_FALSE(j.is_discarded()) << c.out;
		EXPECT_EQ(j["ended_by"], std::string("signal ") + sig);
		EXPECT_EQ(j["stream"]["error"], "buffer set-up interrupted") << j["stream"];
		EXPECT_TRUE(j["buffers"].is_null());
	}
}

// A clean stop is promised from the moment the handlers are in place (before main, once the
// libraries are loaded): a signal at any time from then on, while the module loads, the stream
// connects or it runs, ends the run with its report.
TEST(runner_signals, signal_from_the_moment_the_handlers_are_in_place_ends_with_the_report)
{
	constexpr int tries = 50;
	for (int i = 0; i < tries; i++) {
		const int sig = i % 2 == 0 ? SIGINT : SIGTERM;
		child c({"--cycles", "1000000000", "velloc"});
		c.wait_for_handlers();
		std::this_thread::sleep_for(std::chrono::microseconds(12000 * i / tries));
		kill(c.pid, sig);
		EXPECT_EQ(c.finish(), 0) << "signal " << sig << " " << 12000 * i / tries << " us after the handlers";
		EXPECT_NE(c.out.find(std::string("ended by signal ") + (sig == SIGINT ? "SIGINT" : "SIGTERM")), std::string::npos)
			<< c.out;
		EXPECT_NE(c.out.find("exit:        0 (clean run)"), std::string::npos) << c.out;
	}
}

// Started with both signals blocked, the runner loses none sent before its handlers exist: the
// pending one stops the run as soon as they are in place.
TEST(runner_signals, signal_pending_at_start_ends_the_run_with_the_report)
{
	for (int i = 0; i < 10; i++) {
		child c({"--cycles", "1000000000", "velloc"}, true);
		kill(c.pid, i % 2 == 0 ? SIGINT : SIGTERM);
		EXPECT_EQ(c.finish(), 0) << c.out;
		EXPECT_NE(c.out.find("ended by signal"), std::string::npos) << c.out;
	}
}

// The rates and channel counts the audio description does not take leave the defaults; the
// module says which value it did not use.
TEST(runner_velloc_values, unusable_rate_or_channel_count_is_named_in_a_warning)
{
	struct row {
		const char *arg;
		const char *warning; // null: none
		int rate, channels;
	} rows[] = {
		{"audio.rate=4294967296", "audio.rate=4294967296 is not used: not a number from 1 to 4294967295; the rate is 48000", 48000, 2},
		{"audio.rate=18446744073709551616", "audio.rate=18446744073709551616 is not used", 48000, 2},
		{"audio.rate=0x100000000", "audio.rate=0x100000000 is not used", 48000, 2},
		{"audio.rate=0", "audio.rate=0 is not used", 48000, 2},
		{"stream.props={ audio.rate=99999999999 }", "audio.rate=99999999999 is not used", 48000, 2},
		{"audio.channels=4294967296", "audio.channels=4294967296 is not used: not a number from 1 to 4294967295; the channel count is 2", 48000, 2},
		{"audio.channels=-1", "audio.channels=-1 is not used", 48000, 2},
		{"audio.rate=44100", nullptr, 44100, 2},
		{"audio.channels=4294967295", nullptr, 48000, 64},
	};
	for (const row &w : rows) {
		const run_result r = run_runner({"--json", "--cycles", "1", "velloc", w.arg});
		EXPECT_EQ(r.status, 0) << w.arg << "\n" << r.err;
		const json j = parse_json(r);
		EXPECT_EQ(j["format"]["rate"], w.rate) << w.arg;
		EXPECT_EQ(j["format"]["channels"], w.channels) << w.arg;
		if (w.warning != nullptr) {
			EXPECT_NE(r.err.find(w.warning), std::string::npos) << w.arg << "\n" << r.err;
		} else {
			EXPECT_EQ(r.err.find("is not used"), std::string::npos) << w.arg << "\n" << r.err;
		}
	}
}

// Rates a container's header or encoder cannot keep are refused before the run, with no file
// left, as the formats a container cannot hold are.
TEST(runner_record_rates, rate_a_container_cannot_keep_is_refused_before_the_run)
{
	const std::string base = "/tmp/runner_sizes_test." + std::to_string(getpid());
	struct row {
		const char *ext;
		const char *rate;
		int status;
	} rows[] = {
		{"flac", "655350", 0},	    {"flac", "655351", 9},	   {"flac", "2147483647", 9},
		{"sf", "48000", 0},	    {"sf", "2147483583", 9},	   {"sf", "2147483584", 9},
		{"sf", "2147483647", 9},
	};
	for (const row &w : rows) {
		const std::string file = base + "." + w.ext;
		std::filesystem::remove(file);
		const run_result r =
			run_runner({"--json", "--cycles", "1", "--quantum", "64", "--record", file, "velloc", std::string("audio.rate=") + w.rate});
		EXPECT_EQ(r.status, w.status) << w.ext << " " << w.rate << "\n" << r.err;
		EXPECT_EQ(std::filesystem::exists(file), w.status == 0) << w.ext << " " << w.rate;
		if (w.status == 9) {
			EXPECT_NE(r.err.find(std::string(w.rate) + " Hz"), std::string::npos) << r.err;
		}
		std::filesystem::remove(file);
	}
}

} // namespace
