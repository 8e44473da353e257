#include "capture.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace qv::validate {
namespace {

// The first line of every report the sanitizers print holds one of these.
constexpr std::string_view marks[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
				      "ERROR: RealtimeSanitizer", "runtime error:"};
// Bytes kept before a block for a mark that began in the one before, and for the start of the
// mark's line.
constexpr size_t window_bytes = 512;

} // namespace

output_capture::output_capture(size_t head, size_t tail) : head_cap_(head), tail_cap_(tail) {}

uint64_t output_capture::cut() const
{
	const uint64_t kept = head_.size() + std::min<uint64_t>(tail_.size(), tail_cap_);
	return total_ > kept ? total_ - kept : 0;
}

void output_capture::scan(const char *data, size_t n)
{
	if (report_found_) {
		if (report_.size() < report_bytes)
			report_.append(data, std::min(n, report_bytes - report_.size()));
		return;
	}
	const uint64_t window_at = total_ - window_.size(); // offset of window_[0]
	window_.append(data, n);
	size_t best = std::string::npos;
	for (std::string_view m : marks)
		best = std::min(best, window_.find(m));
	if (best != std::string::npos) {
		const size_t nl = window_.rfind('\n', best);
		const size_t from = nl == std::string::npos ? 0 : nl + 1;
		report_found_ = true;
		report_at_ = window_at + from;
		report_ = window_.substr(from, report_bytes);
		window_.clear();
		return;
	}
	if (window_.size() > window_bytes)
		window_.erase(0, window_.size() - window_bytes);
}

void output_capture::add(const char *data, size_t n)
{
	if (n == 0)
		return;
	scan(data, n);
	const size_t to_head = std::min(n, head_cap_ - head_.size());
	head_.append(data, to_head);
	data += to_head;
	n -= to_head;
	total_ += to_head;
	if (n == 0)
		return;
	if (n >= tail_cap_) {
		tail_.assign(data + n - tail_cap_, tail_cap_);
	} else {
		tail_.append(data, n);
		// trimmed only once it holds twice what is kept: each byte is moved at most once more
		if (tail_.size() > 2 * tail_cap_)
			tail_.erase(0, tail_.size() - tail_cap_);
	}
	total_ += n;
}

bool output_capture::pump(int fd, size_t budget)
{
	char buf[65536];
	for (size_t got = 0; got < budget;) {
		const ssize_t n = read(fd, buf, sizeof buf);
		if (n > 0) {
			add(buf, static_cast<size_t>(n));
			got += static_cast<size_t>(n);
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		return n < 0 && errno == EAGAIN;
	}
	return true;
}

std::string output_capture::text() const
{
	const size_t tail_n = std::min(tail_.size(), tail_cap_);
	const uint64_t tail_at = total_ - tail_n;
	std::string t = head_;
	if (tail_at > head_.size()) {
		const uint64_t gap = tail_at - head_.size();
		if (report_found_ && report_at_ >= head_.size() && report_at_ < tail_at) {
			// the report's start, as far as it lies before the tail
			const uint64_t shown = std::min<uint64_t>(report_.size(), tail_at - report_at_);
			const uint64_t before = report_at_ - head_.size(), after = gap - before - shown;
			if (before != 0)
				t += "\n[... " + std::to_string(before) + " bytes cut ...]\n";
			t.append(report_, 0, shown);
			if (after != 0)
				t += "\n[... " + std::to_string(after) + " bytes cut ...]\n";
		} else {
			t += "\n[... " + std::to_string(gap) + " bytes cut ...]\n";
		}
	}
	t.append(tail_, tail_.size() - tail_n, tail_n);
	return t;
}

} // namespace qv::validate
