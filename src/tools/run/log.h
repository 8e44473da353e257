// The host's log lines on their way to stderr, made safe for a terminal: what a module or a user
// put in them (a node name, the argument text) arrives with its control bytes escaped.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace qv::run {

// The host writes its lines into a pipe (one write each); a thread writes each whole line out to
// stderr through qv::tools::printable(). The runner's own stderr output goes through print(), so
// that it comes after the log lines written before it. Without a pipe (none could be made) the
// host keeps writing to stderr and print() writes directly.
class log_relay {
public:
	log_relay();
	// Restores the host's log to stderr and relays what is left. No host thread may log
	// meanwhile: the context goes first.
	~log_relay();
	log_relay(const log_relay &) = delete;
	log_relay &operator=(const log_relay &) = delete;

	// Relays the log lines already written, then writes text (as it is) to stderr.
	void print(std::string_view text);

private:
	void run();
	// With mutex_ held: reads what the pipe holds and writes out its whole lines; at the end (no
	// writer left) also a last line without its line end.
	void drain(bool at_end);

	int read_fd_ = -1, write_fd_ = -1;
	std::mutex mutex_;
	std::string partial_; // bytes of a line not ended yet
	std::thread thread_;
};

} // namespace qv::run
