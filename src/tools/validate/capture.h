// What a check's process writes to its standard output and error, kept within a fixed size
// however much it writes: the first and the last part, with the number of bytes cut between
// them, and the start of the first sanitizer report even when it lies in the cut part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv::validate {

class output_capture {
public:
	static constexpr size_t default_head = 64 * 1024;
	static constexpr size_t default_tail = 64 * 1024;
	// Bytes kept from the first report line found in the cut part.
	static constexpr size_t report_bytes = 4096;

	explicit output_capture(size_t head = default_head, size_t tail = default_tail);

	void add(const char *data, size_t n);
	// Reads what fd holds now (fd is non-blocking), at most about budget bytes, so that a writer
	// as fast as the reader cannot keep it here. False at end of file or on an error other than
	// EAGAIN/EINTR.
	bool pump(int fd, size_t budget = 4u << 20);

	uint64_t total() const { return total_; }
	// Bytes seen but in none of the kept parts.
	uint64_t cut() const;
	// The kept text: the head; where bytes were cut, a line "[... N bytes cut ...]" (and the
	// report's start between two such lines when it lies in the cut part); the tail.
	std::string text() const;

private:
	void scan(const char *data, size_t n);

	size_t head_cap_, tail_cap_;
	uint64_t total_ = 0;
	std::string head_;
	std::string tail_;	     // the last bytes seen (trimmed to tail_cap_ in text())
	std::string window_;	     // the last bytes before the current block, for marks across blocks
	std::string report_;	     // from the start of the line of the first report mark
	uint64_t report_at_ = 0;     // its offset in the whole output
	bool report_found_ = false;
};

} // namespace qv::validate
