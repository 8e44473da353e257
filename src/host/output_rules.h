// The output rules the driver checks on every queued chunk of every cycle, beside its counters:
// the first chunk that broke each chunk rule, the samples of every chunk (float values, whether
// they stay one constant), and the callback's time against its cycle's budget. Written by the
// driver thread alone (plain stores to atomics, no read-modify-write), read by any thread; a
// record set once is published by its flag, the worst overrun may be seen half-written while the
// driver runs and is exact once it stopped.
#pragma once

#include "host/host.h"

#include <atomic>
#include <cstdint>
#include <string>

// As in driver.h: the checks run inside the driver's cycle.
#if defined(__clang__) && __clang_major__ >= 20
#define QV_NONBLOCKING [[clang::nonblocking]]
#else
#define QV_NONBLOCKING
#endif

namespace qv::host::detail {

// How the samples of a format are laid out, for the sample rules.
struct sample_layout {
	uint32_t bytes = 0;   // per sample; 0: no known size, nothing is checked
	uint32_t width = 0;   // 4 or 8 for F32/F64, 0 for any other format
	bool swap = false;    // stored in the other byte order than the machine's
};
sample_layout sample_layout_of(uint32_t format);

struct output_watch {
	// Set on the main loop before the driver starts.
	sample_layout layout;
	uint64_t budget_ns = 0;

	struct chunk_record {
		std::atomic<bool> set{false};
		std::atomic<uint64_t> cycle{0}, frames{0};
		std::atomic<uint32_t> index{0}, offset{0}, size{0}, block{0}, rules{0};
		std::atomic<int32_t> stride{0};
	};
	chunk_record first_chunk[chunk_rule_count];

	struct sample_record {
		std::atomic<bool> set{false};
		std::atomic<uint64_t> cycle{0}, sample{0}, bits{0};
		std::atomic<uint32_t> chunk{0};
	};
	std::atomic<uint64_t> samples{0};
	std::atomic<uint64_t> bad[sample_rule_count]{};
	sample_record first_sample[sample_rule_count];
	// The first sample's bytes (bits, in the chunk's byte order) once have_first is set, and
	// whether every later one held the same.
	std::atomic<bool> have_first{false}, varied{false};
	std::atomic<uint64_t> first_bits{0};

	std::atomic<uint64_t> overruns{0};
	struct time_record {
		std::atomic<bool> set{false};
		std::atomic<uint64_t> cycle{0}, cpu_ns{0}, wall_ns{0};
	};
	time_record first_overrun, worst_overrun;

	// [driver thread] Checks one queued chunk: rules is the set of chunk rules it broke (bits of
	// chunk_rule), data the block, inside the bytes of the chunk that lie inside the block.
	void on_chunk(uint64_t cycle, uint32_t index, const struct oru_chunk &c, uint32_t block_bytes,
		      uint64_t frames, uint32_t rules, const uint8_t *data, uint64_t inside) QV_NONBLOCKING;
	// [driver thread] One cycle's callback took cpu_ns of thread CPU time (wall_ns on the wall
	// clock); counts it when it is over the budget.
	void on_time(uint64_t cycle, uint64_t cpu_ns, uint64_t wall_ns) QV_NONBLOCKING;
	// [any thread] Copies what was found into s.
	void fill(driver_stats &s) const;

private:
	void check_samples(uint64_t cycle, uint32_t index, const uint8_t *p, uint64_t n) QV_NONBLOCKING;
};

// [main loop] Keeps the stream's breach when it is the first since the reset (accounting for the
// validator's reports); called as the stream is destroyed.
void note_output_breach(const std::string &stream, const audio_format &format, const driver_stats &s);

} // namespace qv::host::detail
