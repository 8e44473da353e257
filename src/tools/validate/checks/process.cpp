// The checks of the module's process callback: what it does on the real-time thread, what it
// queues, and whether it keeps to the chunk rules at every quantum, block size, pool size and rate.
#include "checks.h"
#include "plots.h"
#include "session.h"

#include "host/host.h"

#include <oru/param/audio/raw-json.h>
#include <oru/param/audio/raw-types.h>
#include <oru/param/audio/raw.h>
#include <oru/param/audio/sample.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace qv::validate {
namespace {

std::string num(uint64_t v)
{
	return std::to_string(v);
}

std::string fixed(double v, int digits)
{
	char buf[64];
	snprintf(buf, sizeof(buf), "%.*f", digits, v);
	return buf;
}



// What a load that did not come to a live instance says.
std::string load_failure(const instance_outcome &o)
{
	return std::string("the module did not load: ") + host::load_status_name(o.status) +
	       (o.load_error.empty() ? "" : ": " + o.load_error);
}

// ---------------------------------------------------------------------------------------------
// process.realtime

check_result process_realtime(const check_env &env)
{
	constexpr uint64_t cycles = 100000;
	check_result r;
	for (const bool cc : core_modes) {
		const std::string mode = core_mode_name(cc);
		const std::string tag = cc ? "context." : "own.";
		instance_options io;
		io.context_core = cc;
		io.cycles = cycles;
		io.driver.try_fifo = false; // freewheel at FIFO priority would starve a shared machine
		io.cycle_timeout = std::chrono::milliseconds(20000);
		instance_outcome o = run_instance(args_of(env), env.module, io);
		if (o.status != host::load_status::ok) {
			note(r, verdict::fail, load_failure(o));
			return r;
		}
		if (o.stream == nullptr) {
			note(r, verdict::fail, "the module created no stream (" + mode + ")");
			continue;
		}
		// The record outlives the stream: its final statistics, percentiles exact.
		const host::driver_stats s = o.stream->stats();
		const double budget_ns = s.rate != 0 ? 1e9 * s.quantum / s.rate : 0;
		r.figures.emplace_back(tag + "cycles", num(s.cycles));
		r.figures.emplace_back(tag + "rt_allocations", num(s.rt_allocations));
		r.figures.emplace_back(tag + "rt_locks", num(s.rt_locks));
		r.figures.emplace_back(tag + "rt_blocking_calls", num(s.rt_blocking_calls));
		r.figures.emplace_back(tag + "thread_violations", num(o.thread_violations));
		r.figures.emplace_back(tag + "p50_us", fixed(s.callback_p50_ns / 1e3, 2));
		r.figures.emplace_back(tag + "p99_us", fixed(s.callback_p99_ns / 1e3, 2));
		r.figures.emplace_back(tag + "max_us", fixed(s.callback_max_ns / 1e3, 2));
		r.figures.emplace_back(tag + "budget_us", fixed(budget_ns / 1e3, 2));
		add_realtime_plots(r, s, mode, budget_ns);

		if (s.cycles < cycles)
			note(r, verdict::fail,
			     "the stream ran " + num(s.cycles) + " of " + num(cycles) + " cycles (" + mode + ")");
		if (s.rt_allocations != 0)
			note(r, verdict::fail,
			     plural(s.rt_allocations, "allocation", "allocations") + " on the real-time thread in " +
				     num(s.cycles) + " cycles (first at cycle " + num(s.rt_first_allocation_cycle) + ", " +
				     mode + ")");
		if (s.rt_locks != 0 || s.rt_blocking_calls != 0)
			note(r, verdict::fail,
			     plural(s.rt_locks, "lock", "locks") + " and " +
				     plural(s.rt_blocking_calls, "blocking call", "blocking calls") +
				     " on the real-time thread in " + num(s.cycles) + " cycles (first " +
				     s.rt_first_violation + " at cycle " + num(s.rt_first_violation_cycle) + ", " + mode +
				     ")");
		if (o.thread_violations != 0)
			note(r, verdict::fail,
			     plural(o.thread_violations, "host call", "host calls") + " from the wrong thread (" + mode +
				     ")");
		const std::string leaks = leak_reason(o.leaks);
		if (!leaks.empty())
			note(r, verdict::fail, leaks + " (" + mode + ")");
		// Speed depends on the machine: only a warning, and only against a generous share.
		if (budget_ns > 0 && static_cast<double>(s.callback_p99_ns) > budget_ns / 2)
			note(r, verdict::warn,
			     "callback p99 " + fixed(s.callback_p99_ns / 1e3, 2) + " us is above half the cycle's budget of " +
				     fixed(budget_ns / 1e3, 2) + " us (" + num(s.quantum) + " frames at " + num(s.rate) +
				     " Hz, " + mode + ")");
	}
	return r;
}

// ---------------------------------------------------------------------------------------------
// The chunk rules, shared by process.output and process.quanta.

// A failure reason when a chunk broke a rule, else empty (a size that is not a whole number of
// frames is only a warning, left to the caller).
std::string chunk_failure(const host::driver_stats &s, uint32_t block_bytes)
{
	std::string last;
	if (s.have_last)
		last = " (last chunk: offset " + num(s.last_chunk.offset) + ", size " + num(s.last_chunk.size) +
		       ", stride " + std::to_string(s.last_chunk.stride) + "; block " + num(block_bytes) + " bytes)";
	const std::string of = " of " + num(s.queued) + " chunks ";
	if (s.chunk_out_of_bounds != 0)
		return num(s.chunk_out_of_bounds) + of + "lie outside their block" + last;
	if (s.chunk_bad_stride != 0)
		return num(s.chunk_bad_stride) + of + "have a stride other than the frame size" + last;
	if (s.chunk_offset_nonzero != 0)
		return num(s.chunk_offset_nonzero) + of + "start at an offset other than 0" + last;
	if (s.frames_mismatch != 0)
		return num(s.frames_mismatch) + of + "disagree with their buffer's frame count" + last;
	return {};
}

// ---------------------------------------------------------------------------------------------
// process.output

struct format_traits {
	uint32_t bytes = 0;	 // per sample; 0 unknown
	bool is_float = false;
	bool big_endian = false;
	uint8_t silence[8] = {}; // one silent sample
};

// The sample layout of an interleaved format (oru/param/audio/sample.h); planar ones are not
// read here.
format_traits traits_of(uint32_t f)
{
	format_traits t;
	const struct oru_audio_sample_info *info = oru_audio_format_sample_info(f);
	if (info == nullptr || (info->flags & ORU_AUDIO_SAMPLE_PLANAR) != 0)
		return t;
	t.bytes = info->bytes;
	t.big_endian = (info->flags & ORU_AUDIO_SAMPLE_BIG_ENDIAN) != 0;
	t.is_float = (info->flags & ORU_AUDIO_SAMPLE_FLOAT) != 0;
	memcpy(t.silence, info->silence, sizeof(t.silence));
	return t;
}

// "S16LE" for a format id, "id N" for one the table does not name.
std::string format_name(uint32_t id)
{
	for (const struct oru_type_info *t = oru_type_audio_format; t->name != nullptr; t++)
		if (t->type == id)
			return oru_type_short_name(t->name);
	return "id " + num(id);
}

std::string hex_bytes(const uint8_t *p, size_t n)
{
	std::string s;
	char buf[4];
	for (size_t i = 0; i < n; i++) {
		snprintf(buf, sizeof(buf), "%02x", p[i]);
		s += buf;
	}
	return s;
}

// The sample at p as a double, for a float format.
double float_sample(const uint8_t *p, const format_traits &t)
{
	uint8_t b[8];
	for (uint32_t i = 0; i < t.bytes; i++)
		b[i] = t.big_endian ? p[t.bytes - 1 - i] : p[i];
	if (t.bytes == 4) {
		float f;
		memcpy(&f, b, sizeof(f));
		return f;
	}
	double d;
	memcpy(&d, b, sizeof(d));
	return d;
}

bool subnormal(const uint8_t *p, const format_traits &t)
{
	// a float widened to double is exact, so narrowing it back gives the float it was
	const double v = float_sample(p, t);
	return t.bytes == 4 ? std::fpclassify(static_cast<float>(v)) == FP_SUBNORMAL : std::fpclassify(v) == FP_SUBNORMAL;
}

// A failure reason when the recorded bytes break the format, else empty.
std::string sample_failure(const std::vector<uint8_t> &rec, uint32_t format)
{
	const format_traits t = traits_of(format);
	if (t.bytes == 0 || rec.size() < t.bytes)
		return {};
	const size_t n = rec.size() / t.bytes;
	if (t.is_float) {
		for (size_t i = 0; i < n; i++) {
			const uint8_t *p = rec.data() + i * t.bytes;
			const double v = float_sample(p, t);
			const char *what = std::isnan(v) ? "NaN" : std::isinf(v) ? "infinite" : subnormal(p, t) ? "subnormal" : nullptr;
			if (what != nullptr)
				return std::string("sample ") + num(i) + " of " + num(n) + " recorded is " + what + " (bytes " +
				       hex_bytes(p, t.bytes) + ")";
		}
	}
	// A recording of one repeated sample is the module's silence: it must be the format's.
	const uint8_t *first = rec.data();
	for (size_t i = 1; i < n; i++)
		if (memcmp(rec.data() + i * t.bytes, first, t.bytes) != 0)
			return {};
	if (memcmp(first, t.silence, t.bytes) != 0)
		return "every recorded sample holds bytes " + hex_bytes(first, t.bytes) + ": not the silence of " +
		       format_name(format) + " (" +
		       hex_bytes(t.silence, t.bytes) + ")";
	return {};
}

// A failure reason when the stream's audio properties disagree with the negotiated format.
std::string property_failure(const host::stream_record &st)
{
	const host::audio_format &f = st.format();
	for (const auto &[key, value] : st.properties()) {
		if (key == "audio.format") {
			const uint32_t id = oru_type_audio_format_from_short_name(value.c_str());
			if (id != f.format)
				return "the stream's audio.format is " + value + " but its format parameter says " +
				       format_name(f.format);
		} else if (key == "audio.rate" || key == "audio.channels") {
			char *end = nullptr;
			const unsigned long long v = strtoull(value.c_str(), &end, 10);
			const uint32_t have = key == "audio.rate" ? f.rate : f.channels;
			if (end == value.c_str() || *end != '\0' || v != have)
				return "the stream's " + key + " is " + value + " but its format parameter says " + num(have);
		} else if (key == "audio.position") {
			uint32_t pos[ORU_AUDIO_MAX_CHANNELS] = {};
			uint32_t n = 0;
			if (oru_audio_parse_position(value.c_str(), value.size(), pos, &n) <= 0)
				continue;
			if (n != f.position.size() || !std::equal(pos, pos + n, f.position.begin()))
				return "the stream's audio.position is " + value + " but its format parameter has " +
				       num(f.position.size()) + " positions that differ";
		}
	}
	return {};
}

check_result process_output(const check_env &env)
{
	constexpr uint64_t cycles = 16;
	check_result r;
	for (const bool cc : core_modes) {
		const std::string mode = core_mode_name(cc);
		const std::string tag = cc ? "context." : "own.";
		instance_options io;
		io.context_core = cc;
		io.cycles = cycles;
		io.driver.try_fifo = false;
		// Room for every cycle: nothing drains the ring while the instance runs.
		io.driver.record_bytes = size_t{64} << 20;
		instance_outcome o = run_instance(args_of(env), env.module, io);
		if (o.status != host::load_status::ok) {
			note(r, verdict::fail, load_failure(o));
			return r;
		}
		if (o.stream == nullptr) {
			note(r, verdict::fail, "the module created no stream (" + mode + ")");
			continue;
		}
		const host::stream_record &st = *o.stream;
		const host::driver_stats s = st.stats();
		std::vector<uint8_t> rec;
		o.stream->drain_recording(rec);
		r.figures.emplace_back(tag + "queued", num(s.queued));
		r.figures.emplace_back(tag + "recorded_bytes", num(rec.size()));
		r.figures.emplace_back(tag + "size_not_frames", num(s.chunk_size_not_frames));

		if (!st.format().valid) {
			note(r, verdict::fail, "the format parameter is no raw audio format object (" + mode + ")");
			continue;
		}
		if (s.queued == 0) {
			note(r, verdict::fail, "queued no buffer in " + num(s.cycles) + " cycles (" + mode + ")");
			continue;
		}
		// The pool is gone with the stream: the block is the one the host made, quantum x frame.
		const uint32_t block = s.quantum * st.format().frame_size;
		if (const std::string why = chunk_failure(s, block); !why.empty())
			note(r, verdict::fail, why + " (" + mode + ")");
		if (const std::string why = property_failure(st); !why.empty())
			note(r, verdict::fail, why + " (" + mode + ")");
		if (const std::string why = sample_failure(rec, st.format().format); !why.empty())
			note(r, verdict::fail, why + " (" + mode + ")");
		if (const std::string leaks = leak_reason(o.leaks); !leaks.empty())
			note(r, verdict::fail, leaks + " (" + mode + ")");
		if (s.chunk_size_not_frames != 0)
			note(r, verdict::warn,
			     num(s.chunk_size_not_frames) + " of " + num(s.queued) +
				     " chunks are not a whole number of frames (block " + num(block) +
				     " bytes, frame " + num(st.format().frame_size) + " bytes, " + mode + ")");
	}
	return r;
}

// ---------------------------------------------------------------------------------------------
// process.quanta

enum class block_kind { smaller, equal, larger };

const char *block_kind_name(block_kind k)
{
	switch (k) {
	case block_kind::smaller: return "smaller";
	case block_kind::equal: return "equal";
	case block_kind::larger: return "larger";
	}
	return "?";
}

struct quanta_case {
	uint32_t quantum;
	block_kind block;
	uint32_t buffers;
	uint32_t rate; // 0: the module's own
};

std::string describe(const quanta_case &c, uint32_t block_bytes)
{
	std::string s = "quantum " + num(c.quantum) + ", block " + num(block_bytes) + " bytes (" +
			block_kind_name(c.block) + " than quantum x frame), " + plural(c.buffers, "buffer", "buffers");
	if (c.rate != 0)
		s += ", audio.rate=" + num(c.rate);
	return s;
}

bool usage_lists_rate(const host::module_record &m)
{
	for (const auto &[key, value] : m.properties())
		if (key == "module.usage" && value && value->find("audio.rate") != std::string::npos)
			return true;
	return false;
}

check_result process_quanta(const check_env &env)
{
	check_result r;
	// A first instance gives the frame size and whether the rate can be chosen.
	instance_options probe;
	probe.driver.try_fifo = false;
	instance_outcome first = run_instance(args_of(env), env.module, probe);
	if (first.status != host::load_status::ok)
		return {verdict::fail, load_failure(first), {}, {}};
	if (first.stream == nullptr)
		return {verdict::fail, "the module created no stream", {}, {}};
	const uint32_t frame = std::max<uint32_t>(first.stream->format().frame_size, 1);
	const bool rates = usage_lists_rate(*first.module);

	static constexpr uint32_t quanta[] = {0, 1, 16, 64, 256, 1024, 4096, 8192};
	static constexpr uint32_t buffer_counts[] = {1, 64};
	static constexpr uint32_t rate_values[] = {44100, 48000, 96000};
	std::mt19937_64 rng(env.seed);
	auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
	auto random_case = [&](uint32_t q) {
		quanta_case c;
		c.quantum = q;
		c.block = static_cast<block_kind>(pick(3));
		c.buffers = buffer_counts[pick(2)];
		c.rate = rates ? rate_values[pick(3)] : 0;
		return c;
	};
	// Every quantum once, every block size, pool size and rate at least once among them, then a
	// random sequence of quanta from run to run.
	std::vector<quanta_case> cases;
	for (size_t i = 0; i < std::size(quanta); i++) {
		quanta_case c = random_case(quanta[i]);
		if (i < 3)
			c.block = static_cast<block_kind>(i);
		if (i < 2)
			c.buffers = buffer_counts[i];
		if (rates && i < 3)
			c.rate = rate_values[i];
		cases.push_back(c);
	}
	for (int i = 0; i < 6; i++)
		cases.push_back(random_case(static_cast<uint32_t>(1 + pick(8192))));

	constexpr uint64_t cycles = 8;
	uint64_t runs = 0;
	case_grid grid("quantum x block size x buffers",
		       {"smaller x1", "smaller x64", "equal x1", "equal x64", "larger x1", "larger x64"});
	for (const quanta_case &c : cases)
		grid.add_row(c.quantum);
	for (size_t i = 0; i < cases.size(); i++) {
		const quanta_case &c = cases[i];
		const size_t col = static_cast<size_t>(c.block) * 2 + (c.buffers == 1 ? 0 : 1);
		// "no particular count" times its blocks by the default quantum
		const uint64_t unit = uint64_t{c.quantum != 0 ? c.quantum : 1024} * frame;
		const uint64_t block = c.block == block_kind::smaller ? std::max<uint64_t>(unit / 2 + 1, 1)
				     : c.block == block_kind::equal	 ? unit
									 : unit * 2 + frame / 2 + 1;
		std::string args = env.has_args ? env.args : std::string();
		if (c.rate != 0)
			args += (args.empty() ? "" : " ") + std::string("audio.rate=") + num(c.rate);
		for (const bool cc : core_modes) {
			instance_options io;
			io.context_core = cc;
			io.cycles = cycles;
			io.driver.try_fifo = false;
			io.driver.quantum = c.quantum;
			io.driver.buffers = c.buffers;
			io.driver.buffer_bytes = static_cast<uint32_t>(block);
			const instance_outcome o = run_instance(c.rate != 0 || env.has_args ? args.c_str() : nullptr,
								env.module, io);
			runs++;
			const std::string where = describe(c, static_cast<uint32_t>(block)) + ", " + core_mode_name(cc);
			const std::string input = where + "; seed " + num(env.seed);
			std::string why, cell_figures;
			if (o.status != host::load_status::ok)
				why = load_failure(o);
			else if (o.stream == nullptr)
				why = "the module created no stream";
			else {
				const host::driver_stats s = o.stream->stats();
				cell_figures = "; " + num(s.cycles) + " cycles, " + num(s.queued) + " chunks queued, " +
					       num(s.chunk_size_not_frames) + " not whole frames";
				if (s.queued == 0)
					why = "queued no buffer in " + num(s.cycles) + " cycles";
				else if (s.cycles < cycles)
					why = "the stream ran " + num(s.cycles) + " of " + num(cycles) + " cycles";
				else
					why = chunk_failure(s, static_cast<uint32_t>(block));
				if (why.empty())
					why = leak_reason(o.leaks);
				if (why.empty() && s.chunk_size_not_frames != 0 && r.v == verdict::pass)
					note(r, verdict::warn,
					     num(s.chunk_size_not_frames) + " of " + num(s.queued) +
						     " chunks are not a whole number of frames at " + where);
			}
			const bool whole_frames = cell_figures.empty() || o.stream->stats().chunk_size_not_frames == 0;
			grid.add(c.quantum, col, !why.empty() ? verdict::fail : whole_frames ? verdict::pass : verdict::warn,
				 where + (why.empty() ? cell_figures : ": " + why));
			if (!why.empty()) {
				r.figures.emplace_back("runs", num(runs));
				check_result failed{verdict::fail, why + " at " + where, r.figures, input};
				failed.plots.push_back(grid.plot());
				return failed;
			}
		}
	}
	r.plots.push_back(grid.plot());
	r.figures.emplace_back("runs", num(runs));
	r.figures.emplace_back("rates", rates ? "44100,48000,96000" : "not an argument of the module");
	return r;
}

} // namespace

const check_def process_realtime_check = {
	"process.realtime",
	"100000 cycles: no allocation, lock, blocking call or wrong-thread call in process; callback time",
	process_realtime};
const check_def process_output_check = {
	"process.output",
	"chunks inside their block with the frame stride, format matches the stream, samples well formed",
	process_output};
const check_def process_quanta_check = {
	"process.quanta", "the chunk rules at sampled quanta, block sizes, pool sizes and rates (seeded)",
	process_quanta};

} // namespace qv::validate
