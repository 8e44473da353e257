// Runs the quorvel-run binary in a child process and collects its exit status and output, for
// the tests that treat the runner as a black box.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern char **environ;

namespace runner_process {

using json = nlohmann::json;

#ifndef QV_RUNNER_PATH
#error "QV_RUNNER_PATH must name the quorvel-run binary"
#endif

struct run_result {
	int status = -1; // exit status, or 128 + signal
	pid_t pid = -1;
	std::string out, err;
};

// Runs the program argv_s[0] with the rest as its arguments; on_output, when given, sees stdout
// as it grows and may act on the child (e.g. signal it) once.
inline run_result run_command(std::vector<std::string> argv_s,
			      const std::function<void(pid_t, const std::string &)> &on_output = nullptr)
{
	run_result r;
	int out_pipe[2], err_pipe[2];
	if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
		ADD_FAILURE() << "pipe: " << strerror(errno);
		return r;
	}
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_adddup2(&fa, out_pipe[1], STDOUT_FILENO);
	posix_spawn_file_actions_adddup2(&fa, err_pipe[1], STDERR_FILENO);
	posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
	std::vector<char *> argv;
	for (auto &a : argv_s)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	const int rc = posix_spawn(&r.pid, argv[0], &fa, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&fa);
	close(out_pipe[1]);
	close(err_pipe[1]);
	if (rc != 0) {
		ADD_FAILURE() << "posix_spawn " << argv[0] << ": " << strerror(rc);
		close(out_pipe[0]);
		close(err_pipe[0]);
		return r;
	}
	struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
	int open_fds = 2;
	while (open_fds > 0) {
		if (poll(fds, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			break;
		}
		for (int i = 0; i < 2; i++) {
			if (fds[i].fd < 0 || fds[i].revents == 0)
				continue;
			char buf[4096];
			const ssize_t n = read(fds[i].fd, buf, sizeof buf);
			if (n <= 0) {
				close(fds[i].fd);
				fds[i].fd = -1;
				open_fds--;
				continue;
			}
			(i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
			if (i == 0 && on_output)
				on_output(r.pid, r.out);
		}
	}
	int ws = 0;
	waitpid(r.pid, &ws, 0);
	r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
	return r;
}

// Runs quorvel-run with args, as run_command does.
inline run_result run_runner(const std::vector<std::string> &args,
			     const std::function<void(pid_t, const std::string &)> &on_output = nullptr)
{
	std::vector<std::string> argv_s{QV_RUNNER_PATH};
	argv_s.insert(argv_s.end(), args.begin(), args.end());
	return run_command(std::move(argv_s), on_output);
}

// stdout as JSON; a failure (and an empty object) when it is not.
inline json parse_json(const run_result &r)
{
	json j = json::parse(r.out, nullptr, false);
	EXPECT_FALSE(j.is_discarded()) << "stdout is no JSON object:\n" << r.out << "\nstderr:\n" << r.err;
	return j.is_discarded() ? json::object() : j;
}

} // namespace runner_process
