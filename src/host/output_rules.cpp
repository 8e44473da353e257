// The output rules on every queued chunk, and the breaches kept for reports.
#include "host/output_rules.h"
#include "host/internal.h"

#include <oru/param/audio/raw.h>

#include <bit>
#include <cstring>
#include <mutex>
#include <optional>

namespace qv::host::detail {
namespace {

constexpr bool little = std::endian::native == std::endian::little;

// Reads `bytes` bytes, which must be at most 8, the size of v. The bytes not copied stay zero, so
// two loads of the same width are equal exactly when the stored bytes are.
uint64_t load(const uint8_t *p, uint32_t bytes)
{
	uint64_t v = 0;
	memcpy(&v, p, bytes);
	return v;
}

// The value of a float sample held as raw (the bytes as stored, loaded in machine order).
double float_value(uint64_t raw, const sample_layout &l)
{
	if (l.width == 4) {
		uint32_t v = static_cast<uint32_t>(raw);
		if (l.swap)
			v = __builtin_bswap32(v);
		return std::bit_cast<float>(v);
	}
	if (l.swap)
		raw = __builtin_bswap64(raw);
	return std::bit_cast<double>(raw);
}

// The rule a float sample breaks (its bits in machine order, sign cleared), or -1.
int f32_rule(uint32_t a)
{
	// With the sign cleared, an exponent of all ones and no fraction bits is infinity, and
	// anything above it is a NaN. This test comes first because both would also pass for a value
	// beyond one.
	if (a >= 0x7f800000u)
		return static_cast<int>(a > 0x7f800000u ? sample_rule::nan : sample_rule::infinite);
	// The subtraction lets one comparison cover 1 to 0x007fffff. Zero wraps to 0xffffffff and so
	// is not taken for a subnormal.
	if (a - 1u < 0x007fffffu)
		return static_cast<int>(sample_rule::subnormal);
	// 0x3f800000 is 1.0f, and sign-cleared floats order like their bits, so exactly 1.0 or -1.0
	// still passes.
	if (a > 0x3f800000u)
		return static_cast<int>(sample_rule::beyond_one);
	return -1;
}

// The same tests as f32_rule in the same order, with the limits of a double: 11 exponent bits and
// 52 fraction bits.
int f64_rule(uint64_t a)
{
	if (a >= 0x7ff0000000000000u)
		return static_cast<int>(a > 0x7ff0000000000000u ? sample_rule::nan : sample_rule::infinite);
	if (a - 1u < 0x000fffffffffffffu)
		return static_cast<int>(sample_rule::subnormal);
	if (a > 0x3ff0000000000000u)
		return static_cast<int>(sample_rule::beyond_one);
	return -1;
}

// Whether any of the n float samples at p breaks a rule: one pass without branches, which the
// compiler turns into vector code (the byte order a template argument, so that the loop holds no
// test); the samples are looked at one by one only when it says so.
template <bool swap> bool f32_any(const uint8_t *p, uint64_t n)
{
	uint32_t any = 0;
	for (uint64_t i = 0; i < n; i++) {
		uint32_t v;
		memcpy(&v, p + 4 * i, 4);
		if constexpr (swap)
			v = __builtin_bswap32(v);
		const uint32_t a = v & 0x7fffffffu;
		// Infinities and NaNs have larger bits than 1.0, so the first comparison covers three of
		// the rules at once. It must stay in step with f32_rule: a rule tested only there would
		// never be reached for a chunk that passes here.
		any |= static_cast<uint32_t>(a > 0x3f800000u) | static_cast<uint32_t>(a - 1u < 0x007fffffu);
	}
	return any != 0;
}

template <bool swap> bool f64_any(const uint8_t *p, uint64_t n)
{
	uint64_t any = 0;
	for (uint64_t i = 0; i < n; i++) {
		uint64_t v;
		memcpy(&v, p + 8 * i, 8);
		if constexpr (swap)
			v = __builtin_bswap64(v);
		const uint64_t a = v & 0x7fffffffffffffffu;
		any |= static_cast<uint64_t>(a > 0x3ff0000000000000u) | static_cast<uint64_t>(a - 1u < 0x000fffffffffffffu);
	}
	return any != 0;
}

// Expects a width of 4 or 8. Any other width would be read as 8-byte samples, so check_samples
// leaves before this call when the width is 0.
bool any_breaks(const uint8_t *p, uint64_t n, const sample_layout &l)
{
	if (l.width == 4)
		return l.swap ? f32_any<true>(p, n) : f32_any<false>(p, n);
	return l.swap ? f64_any<true>(p, n) : f64_any<false>(p, n);
}

// Whether the size bytes at p are one sample of `bytes` repeated: they are when they equal
// themselves shifted by one sample.
bool repeats(const uint8_t *p, uint64_t size, uint32_t bytes)
{
	// For three 4-byte samples, bytes 0 to 7 are compared with bytes 4 to 11, so the first equals
	// the second and the second the third. A single sample or none counts as repeated, which also
	// keeps size - bytes from wrapping.
	return size <= bytes || memcmp(p, p + bytes, size - bytes) == 0;
}

// Guards both breach and breach_streams, which are read and reset together.
std::mutex breach_mutex;
std::optional<output_breach> breach;
uint64_t breach_streams = 0;

} // namespace

sample_layout sample_layout_of(uint32_t format)
{
	sample_layout l;
	l.bytes = sample_bytes(format);
	switch (format) {
	case ORU_AUDIO_FORMAT_F32_LE:
	case ORU_AUDIO_FORMAT_F32_BE:
	case ORU_AUDIO_FORMAT_F32P:
		l.width = 4;
		break;
	case ORU_AUDIO_FORMAT_F64_LE:
	case ORU_AUDIO_FORMAT_F64_BE:
	case ORU_AUDIO_FORMAT_F64P:
		l.width = 8;
		break;
	default:
		break;
	}
	// The planar formats are in neither list, so they are taken to be in machine order and never
	// swapped.
	const bool be = format == ORU_AUDIO_FORMAT_F32_BE || format == ORU_AUDIO_FORMAT_F64_BE;
	const bool le = format == ORU_AUDIO_FORMAT_F32_LE || format == ORU_AUDIO_FORMAT_F64_LE;
	l.swap = little ? be : le;
	return l;
}

void output_watch::on_chunk(uint64_t cycle, uint32_t index, const struct oru_chunk &c, uint32_t block_bytes,
			    uint64_t frames, uint32_t rules, const uint8_t *data, uint64_t inside) QV_NONBLOCKING
{
	// A chunk that broke no rule skips the loop at once. One that broke several fills the record
	// of each of them that is still empty, and each record keeps the whole set of rules.
	for (size_t r = 0; rules != 0 && r < chunk_rule_count; r++) {
		chunk_record &f = first_chunk[r];
		if (!(rules & (1u << r)) || f.set.load(std::memory_order_relaxed))
			continue;
		f.cycle.store(cycle, std::memory_order_relaxed);
		f.index.store(index, std::memory_order_relaxed);
		f.offset.store(c.offset, std::memory_order_relaxed);
		f.size.store(c.size, std::memory_order_relaxed);
		f.stride.store(c.stride, std::memory_order_relaxed);
		f.block.store(block_bytes, std::memory_order_relaxed);
		f.frames.store(frames, std::memory_order_relaxed);
		f.rules.store(rules, std::memory_order_relaxed);
		// Stored last and with release, so that a reader who sees the flag in fill() also sees the
		// fields above.
		f.set.store(true, std::memory_order_release);
	}
	const uint32_t sb = layout.bytes;
	if (sb == 0 || data == nullptr || inside < sb)
		return;
	// Drops a sample cut off at the end: 10 bytes inside with 4-byte samples leave 8 to check.
	check_samples(cycle, index, data, inside - inside % sb);
}

// The size must be a non-zero multiple of the sample size, as on_chunk ensures: the first sample
// is loaded without a further test.
void output_watch::check_samples(uint64_t cycle, uint32_t index, const uint8_t *p, uint64_t size) QV_NONBLOCKING
{
	const uint32_t sb = layout.bytes;
	const uint64_t n = size / sb;
	samples.store(samples.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
	// Once two samples have differed the answer is final, and later chunks skip the comparison.
	if (!varied.load(std::memory_order_relaxed)) {
		if (!have_first.load(std::memory_order_relaxed)) {
			first_bits.store(load(p, sb), std::memory_order_relaxed);
			have_first.store(true, std::memory_order_release);
		}
		// The first test ties this chunk to the stream's first sample, the second ties the chunk's
		// samples to each other. Both are needed: a chunk of one constant may still differ from
		// the chunk before it.
		if (load(p, sb) != first_bits.load(std::memory_order_relaxed) || !repeats(p, size, sb))
			varied.store(true, std::memory_order_relaxed);
	}
	if (layout.width == 0)
		return;
	// A chunk that breaks nothing ends here, so the slow loop below runs only when there is
	// something to count.
	if (!any_breaks(p, n, layout))
		return;
	for (uint64_t i = 0; i < n; i++) {
		const uint64_t raw = load(p + i * sb, sb);
		int rule;
		if (layout.width == 4) {
			uint32_t v = static_cast<uint32_t>(raw);
			if (layout.swap)
				v = __builtin_bswap32(v);
			rule = f32_rule(v & 0x7fffffffu);
		} else {
			const uint64_t v = layout.swap ? __builtin_bswap64(raw) : raw;
			rule = f64_rule(v & 0x7fffffffffffffffu);
		}
		if (rule < 0)
			continue;
		// The rule number is the index into both bad and first_sample. A sample is counted under
		// one rule only, the first that matches.
		std::atomic<uint64_t> &count = bad[rule];
		count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
		sample_record &f = first_sample[rule];
		if (f.set.load(std::memory_order_relaxed))
			continue;
		f.cycle.store(cycle, std::memory_order_relaxed);
		f.chunk.store(index, std::memory_order_relaxed);
		f.sample.store(i, std::memory_order_relaxed);
		// Keeps the bits as stored, not swapped, so that fill() can give back the original bytes.
		f.bits.store(raw, std::memory_order_relaxed);
		f.set.store(true, std::memory_order_release);
	}
}

void output_watch::on_time(uint64_t cycle, uint64_t cpu_ns, uint64_t wall_ns) QV_NONBLOCKING
{
	// Without a CPU time the wall clock stands in for it.
	const uint64_t took = cpu_ns != 0 ? cpu_ns : wall_ns;
	// A budget of 0 turns the check off, and a cycle that takes exactly its budget is not an
	// overrun.
	if (budget_ns == 0 || took <= budget_ns)
		return;
	overruns.store(overruns.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
	auto keep = [&](time_record &t) {
		t.cycle.store(cycle, std::memory_order_relaxed);
		t.cpu_ns.store(cpu_ns, std::memory_order_relaxed);
		t.wall_ns.store(wall_ns, std::memory_order_relaxed);
		t.set.store(true, std::memory_order_release);
	};
	if (!first_overrun.set.load(std::memory_order_relaxed))
		keep(first_overrun);
	// The worst time is picked as `took` is, CPU time or else wall time. A worst record with no
	// CPU time and 900 ns of wall time is replaced by a cycle of 950 ns of CPU time.
	const uint64_t worst = worst_overrun.cpu_ns.load(std::memory_order_relaxed) != 0
				       ? worst_overrun.cpu_ns.load(std::memory_order_relaxed)
				       : worst_overrun.wall_ns.load(std::memory_order_relaxed);
	// The first overrun fills both records. On a tie the earlier cycle stays.
	if (!worst_overrun.set.load(std::memory_order_relaxed) || took > worst)
		keep(worst_overrun);
}

// Entries of s whose record was never set are left as the caller passed them.
void output_watch::fill(driver_stats &s) const
{
	for (size_t r = 0; r < chunk_rule_count; r++) {
		const chunk_record &f = first_chunk[r];
		chunk_offense &o = s.first_bad_chunk[r];
		if (!f.set.load(std::memory_order_acquire))
			continue;
		o.set = true;
		o.cycle = f.cycle.load(std::memory_order_relaxed);
		o.index = f.index.load(std::memory_order_relaxed);
		o.chunk = {f.offset.load(std::memory_order_relaxed), f.size.load(std::memory_order_relaxed),
			   f.stride.load(std::memory_order_relaxed)};
		o.block_bytes = f.block.load(std::memory_order_relaxed);
		o.frames = f.frames.load(std::memory_order_relaxed);
		o.rules = f.rules.load(std::memory_order_relaxed);
	}
	s.samples_checked = samples.load(std::memory_order_relaxed);
	s.sample_bytes = layout.bytes;
	for (size_t r = 0; r < sample_rule_count; r++) {
		s.bad_samples[r] = bad[r].load(std::memory_order_relaxed);
		const sample_record &f = first_sample[r];
		sample_offense &o = s.first_bad_sample[r];
		if (!f.set.load(std::memory_order_acquire))
			continue;
		o.set = true;
		o.cycle = f.cycle.load(std::memory_order_relaxed);
		o.chunk = f.chunk.load(std::memory_order_relaxed);
		o.sample = f.sample.load(std::memory_order_relaxed);
		const uint64_t raw = f.bits.load(std::memory_order_relaxed);
		// Undoes load(): copying from the start of raw gives the sample's bytes in their stored
		// order, at most the 8 that raw holds.
		memcpy(o.bytes, &raw, layout.bytes <= 8 ? layout.bytes : 8);
		o.value = float_value(raw, layout);
	}
	if (have_first.load(std::memory_order_acquire)) {
		// Only meaningful once a first sample exists, so without one both fields of s stay
		// untouched.
		s.samples_constant = !varied.load(std::memory_order_relaxed);
		const uint64_t raw = first_bits.load(std::memory_order_relaxed);
		memcpy(s.constant_sample, &raw, layout.bytes <= 8 ? layout.bytes : 8);
	}
	s.budget_ns = budget_ns;
	s.overruns = overruns.load(std::memory_order_relaxed);
	auto copy = [](const time_record &t, cycle_time &o) {
		if (!t.set.load(std::memory_order_acquire))
			return;
		o.set = true;
		o.cycle = t.cycle.load(std::memory_order_relaxed);
		o.cpu_ns = t.cpu_ns.load(std::memory_order_relaxed);
		o.wall_ns = t.wall_ns.load(std::memory_order_relaxed);
	};
	copy(first_overrun, s.first_overrun);
	copy(worst_overrun, s.worst_overrun);
}

void note_output_breach(const std::string &stream, const audio_format &format, const driver_stats &s)
{
	if (!output_breached(s))
		return;
	std::lock_guard<std::mutex> lock(breach_mutex);
	// Counts each breached stream, while only the first one's details are kept. The 0 stored for
	// streams below is filled in by first_output_breach().
	breach_streams++;
	if (!breach)
		breach = output_breach{stream, format, s, 0};
}

} // namespace qv::host::detail

namespace qv::host {

// Samples beyond one and time overruns are counted in the stats but do not make a breach here.
bool output_breached(const driver_stats &s)
{
	if (s.chunk_out_of_bounds != 0 || s.chunk_bad_stride != 0 || s.chunk_offset_nonzero != 0 ||
	    s.frames_mismatch != 0)
		return true;
	return s.bad_samples[static_cast<size_t>(sample_rule::nan)] != 0 ||
	       s.bad_samples[static_cast<size_t>(sample_rule::infinite)] != 0 ||
	       s.bad_samples[static_cast<size_t>(sample_rule::subnormal)] != 0;
}

std::optional<output_breach> first_output_breach()
{
	std::lock_guard<std::mutex> lock(detail::breach_mutex);
	// Works on a copy, so the caller can use the result after the lock is released, with the count
	// as it was at this moment.
	std::optional<output_breach> b = detail::breach;
	if (b)
		b->streams = detail::breach_streams;
	return b;
}

void reset_output_breaches()
{
	std::lock_guard<std::mutex> lock(detail::breach_mutex);
	detail::breach.reset();
	detail::breach_streams = 0;
}

} // namespace qv::host
