// lifecycle.containment: what a module does to the process it runs in. A load, init, some
// cycles, destroy and unload in each core mode must leave no process running, every descriptor
// the host had open as it was, every signal disposition and the signal mask as they were (after
// the init and after the unload), and write no flood to the host's standard output and error.
#include "checks.h"
#include "containment.h"
#include "session.h"

#include "host/host.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

namespace qv::validate {
namespace {

// Output beyond this in one round is a flood: a module logs through the host.
constexpr uint64_t output_limit = 64 * 1024;
// What the module writes is passed on to the check's own output up to here.
constexpr uint64_t passed_on = 4096;

// For one round, standard output and error go to a pipe whose bytes a thread counts; the host's
// log goes to the real standard error meanwhile, so that only what the module writes itself is
// counted.
class output_counter {
public:
	output_counter() = default;
	output_counter(const output_counter &) = delete;
	output_counter &operator=(const output_counter &) = delete;
	~output_counter() { stop(); }

	bool start(std::string *error)
	{
		int p[2];
		if (pipe2(p, O_CLOEXEC) != 0) {
			*error = std::string("pipe: ") + strerror(errno);
			return false;
		}
		fflush(nullptr);
		saved_out_ = fcntl(1, F_DUPFD_CLOEXEC, 3);
		saved_err_ = fcntl(2, F_DUPFD_CLOEXEC, 3);
		dup2(p[1], 1);
		dup2(p[1], 2);
		close(p[1]);
		read_fd_ = p[0];
		fcntl(read_fd_, F_SETFL, fcntl(read_fd_, F_GETFL) | O_NONBLOCK);
		if (saved_err_ >= 0)
			host::set_log_fd(saved_err_);
		reader_ = std::thread([this] { read_loop(); });
		return true;
	}

	// Puts standard output and error back; the bytes written meanwhile.
	uint64_t stop()
	{
		if (read_fd_ < 0)
			return bytes_;
		fflush(nullptr); // what the module left in stdio's buffers is its output too
		host::set_log_fd(-1);
		// (closed again where they were closed before)
		for (const auto &[saved, fd] : {std::pair{saved_out_, 1}, std::pair{saved_err_, 2}}) {
			if (saved >= 0)
				dup2(saved, fd);
			else
				close(fd);
		}
		// a process the module started may hold the pipe: not its end of file but this ends it
		stopping_.store(true);
		reader_.join();
		close(read_fd_);
		read_fd_ = -1;
		for (int *fd : {&saved_out_, &saved_err_})
			if (*fd >= 0) {
				close(*fd);
				*fd = -1;
			}
		return bytes_;
	}

	// The copies of the real standard output and error, which the check's state comparison
	// must not count as the module's.
	int saved_out() const { return saved_out_; }

private:
	void read_loop()
	{
		char buf[65536];
		for (;;) {
			pollfd p = {read_fd_, POLLIN, 0};
			poll(&p, 1, 20);
			ssize_t n = -1;
			size_t got = 0; // a writer as fast as this loop must not keep it from the stop flag
			while (got < (16u << 20) && (n = read(read_fd_, buf, sizeof buf)) > 0) {
				got += static_cast<size_t>(n);
				if (bytes_ < passed_on && saved_err_ >= 0) {
					const size_t k = static_cast<size_t>(std::min<uint64_t>(passed_on - bytes_, n));
					if (write(saved_err_, buf, k) < 0) {
						// the check's own output is gone: only the count matters
					}
				}
				bytes_ += static_cast<uint64_t>(n);
			}
			if (n == 0 || stopping_.load())
				return;
		}
	}

	int read_fd_ = -1, saved_out_ = -1, saved_err_ = -1;
	std::atomic<bool> stopping_{false};
	uint64_t bytes_ = 0;
	std::thread reader_;
};

struct round_result {
	std::string failure; // the first thing wrong, or empty
	uint64_t strays = 0, output = 0;
};

round_result one_round(const check_env &env, bool context_core)
{
	round_result rr;
	output_counter out;
	std::string error;
	if (!out.start(&error)) {
		rr.failure = error;
		return rr;
	}
	const process_state before = capture_process_state();
	std::string changed_in_init, changed_after;
	{
		host::options ho;
		ho.context_core = context_core;
		ho.driver.freewheel = true;
		ho.driver.try_fifo = false;
		ho.driver.max_cycles = 64;
		host::context ctx(ho);
		host::load_result lr = ctx.load_module(env.module, args_of(env));
		changed_in_init = state_changes(before, capture_process_state());
		if (lr.status == host::load_status::ok) {
			const auto &streams = lr.module->streams();
			const auto stream = streams.empty() ? nullptr : streams.front();
			if (stream != nullptr)
				ctx.run_until(
					[&] {
						return stream->stats().cycles >= 64 || stream->destroyed() ||
						       lr.module->state() != host::module_state::live;
					},
					std::chrono::seconds(5));
			ctx.unload(lr.module, "validator");
			ctx.run_until([&] { return lr.module->state() == host::module_state::destroyed; },
				      std::chrono::seconds(5));
		}
	}
	changed_after = state_changes(before, capture_process_state());
	rr.strays = kill_strays({});
	rr.output = out.stop();
	restore_signals(before);
	if (!changed_in_init.empty())
		rr.failure = changed_in_init + " in its init";
	else if (!changed_after.empty())
		rr.failure = changed_after + " by the end of its unload";
	else if (rr.strays != 0)
		rr.failure = "left " + plural(rr.strays, "process", "processes") +
			     " running after its unload (killed now)";
	else if (rr.output > output_limit)
		rr.failure = "wrote " + std::to_string(rr.output) + " bytes to standard output and error in one load, "
			     "init, 64 cycles and unload (more than " + std::to_string(output_limit) +
			     "; a module logs through the host)";
	return rr;
}

check_result lifecycle_containment(const check_env &env)
{
	check_result r;
	for (const bool cc : core_modes) {
		const std::string tag = cc ? "context." : "own.";
		const round_result rr = one_round(env, cc);
		r.figures.emplace_back(tag + "output_bytes", std::to_string(rr.output));
		r.figures.emplace_back(tag + "processes_left", std::to_string(rr.strays));
		if (!rr.failure.empty())
			note(r, verdict::fail, "the module " + rr.failure + " (" + core_mode_name(cc) + ")");
	}
	return r;
}

} // namespace

const check_def lifecycle_containment_check = {
	"lifecycle.containment",
	"load, init, run, unload: no process left, descriptors, signal handlers and mask kept, no output flood",
	lifecycle_containment};

} // namespace qv::validate
