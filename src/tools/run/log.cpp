#include "log.h"

#include "error_text.h"
#include "host/host.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qv::run {
namespace {

void write_all(int fd, std::string_view text)
{
	while (!text.empty()) {
		const ssize_t n = write(fd, text.data(), text.size());
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		text.remove_prefix(static_cast<size_t>(n));
	}
}

} // namespace

log_relay::log_relay()
{
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0)
		return;
	// The reading end alone is non-blocking: drain() takes what is there, and a host thread that
	// logs while the relay is behind waits as it would for a slow terminal.
	if (fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) {
		close(fds[0]);
		close(fds[1]);
		return;
	}
	read_fd_ = fds[0];
	write_fd_ = fds[1];
	try {
		thread_ = std::thread([this] { run(); });
	} catch (const std::system_error &) {
		close(read_fd_);
		close(write_fd_);
		read_fd_ = write_fd_ = -1;
		return;
	}
	qv::host::set_log_fd(write_fd_);
}

log_relay::~log_relay()
{
	if (write_fd_ < 0)
		return;
	qv::host::set_log_fd(-1);
	close(write_fd_); // the thread sees the end once it has relayed everything before it
	thread_.join();
	close(read_fd_);
}

void log_relay::print(std::string_view text)
{
	std::lock_guard<std::mutex> lock(mutex_);
	if (read_fd_ >= 0)
		drain(false);
	write_all(STDERR_FILENO, text);
}

void log_relay::run()
{
	for (;;) {
		struct pollfd pfd = {read_fd_, POLLIN, 0};
		if (poll(&pfd, 1, -1) < 0) {
			if (errno == EINTR)
				continue;
			return;
		}
		std::lock_guard<std::mutex> lock(mutex_);
		const bool hangup = (pfd.revents & (POLLHUP | POLLERR)) != 0 && (pfd.revents & POLLIN) == 0;
		drain(hangup);
		if (hangup)
			return;
	}
}

void log_relay::drain(bool at_end)
{
	char buf[8192];
	for (;;) {
		const ssize_t n = read(read_fd_, buf, sizeof buf);
		if (n > 0) {
			partial_.append(buf, static_cast<size_t>(n));
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		break; // EAGAIN: nothing more now; 0: no writer left
	}
	std::string out;
	size_t start = 0;
	for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1)
		out += qv::tools::printable(std::string_view(partial_).substr(start, nl - start)) + "\n";
	partial_.erase(0, start);
	if (at_end && !partial_.empty()) {
		out += qv::tools::printable(partial_) + "\n";
		partial_.clear();
	}
	write_all(STDERR_FILENO, out);
}

} // namespace qv::run
