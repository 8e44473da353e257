// The checks of the module's process callback: what it does on the real-time thread, what it
// queues, and whether it keeps to the chunk rules at every quantum, block size, pool size and rate.
#include "checks.h"
#include "plots.h"
#include "session.h"

#include "host/host.h"

#include <quorvel/properties.h>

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



// Page faults the real-time thread may take after its warm-up without a warning: the kernel's
// own work (page migration, reclaim) now and then costs a sound thread one.
constexpr uint64_t page_fault_tolerance = 16;

// What a load that did not come to a live instance says.
std::string load_failure(const instance_outcome &o)
{
	return std::string("the module did not load: ") + host::load_status_name(o.status) +
	       (o.load_error.empty() ? "" : ": " + o.load_error);
}

// ---------------------------------------------------------------------------------------------
// process.realtime

// The record of one kind of call, if the thread made any.
const host::driver_stats::rt_call_kind *call_kind(const host::driver_stats &s, const std::string &kind)
{
	for (const auto &k : s.rt_calls)
		if (k.kind == kind)
			return &k;
	return nullptr;
}

// ", printf called from stream_process+0x1c (libfoo.so)" when the caller is known.
std::string called_from(const host::driver_stats::rt_call_kind *k)
{
	if (k == nullptr || k->caller.empty())
		return {};
	return ", " + k->first + " called from " + k->caller;
}

// Allocations, locks and the other calls a real-time thread must not make: a figure per kind, and
// a failure naming the first call and its caller in the module.
void realtime_calls(check_result &r, const host::driver_stats &s, const std::string &tag, const std::string &mode)
{
	for (const auto &k : s.rt_calls)
		r.figures.emplace_back(tag + "rt." + k.kind,
				       num(k.count) + " (first " + k.first + " at cycle " + num(k.first_cycle) +
					       (k.caller.empty() ? "" : " from " + k.caller) + ")");
	if (s.rt_locks != 0 || s.rt_blocking_calls != 0) {
		// the kind of the first call of all
		const host::driver_stats::rt_call_kind *first = nullptr;
		for (const auto &k : s.rt_calls)
			if (k.kind != "allocation" && k.first == s.rt_first_violation)
				first = &k;
		note(r, verdict::fail,
		     plural(s.rt_locks, "lock", "locks") + " and " +
			     plural(s.rt_blocking_calls, "blocking call", "blocking calls") + " on the real-time thread in " +
			     num(s.cycles) + " cycles (first " + s.rt_first_violation +
			     (first != nullptr ? " (" + first->kind + ")" : "") + " at cycle " +
			     num(s.rt_first_violation_cycle) + called_from(first) + ", " + mode + ")");
	}
	// after the calls: a stdio call's first allocation is its buffer's
	if (s.rt_allocations != 0)
		note(r, verdict::fail,
		     plural(s.rt_allocations, "allocation", "allocations") + " on the real-time thread in " + num(s.cycles) +
			     " cycles (first at cycle " + num(s.rt_first_allocation_cycle) +
			     called_from(call_kind(s, "allocation")) + ", " + mode + ")");
}

// What every callback must leave as the host set it, and the page faults after the warm-up.
void realtime_environment(check_result &r, const host::driver_stats &s, const std::string &tag, const std::string &mode)
{
	r.figures.emplace_back(tag + "fp_env_changes", num(s.fp_env_changes));
	r.figures.emplace_back(tag + "signal_mask_changes", num(s.signal_mask_changes));
	if (s.rt_page_faults_measured)
		r.figures.emplace_back(tag + "page_faults_after_warmup", num(s.rt_page_faults));
	if (s.fp_env_changes != 0)
		note(r, verdict::fail,
		     plural(s.fp_env_changes, "callback", "callbacks") +
			     " left the floating-point environment changed (first at cycle " + num(s.fp_env_first_cycle) +
			     ": " + s.fp_env_change + ", " + mode + ")");
	if (s.signal_mask_changes != 0)
		note(r, verdict::fail,
		     "the thread's signal mask was left changed after " +
			     plural(s.signal_mask_changes, "checked cycle", "checked cycles") + " (checked every " +
			     num(s.signal_mask_checked_every) + " cycles; first at cycle " + num(s.signal_mask_first_cycle) +
			     ": " + s.signal_mask_change + ", " + mode + ")");
	if (s.rt_page_faults_measured && s.rt_page_faults > page_fault_tolerance)
		note(r, verdict::warn,
		     plural(s.rt_page_faults, "page fault", "page faults") + " on the real-time thread after the first " +
			     num(s.rt_warmup_cycles) + " cycles (" + num(s.cycles - s.rt_warmup_cycles) + " cycles, " + mode +
			     "): memory first touched or paged out while cycling");
}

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
		r.figures.emplace_back(tag + "overruns", num(s.overruns));
		if (s.worst_overrun.set)
			r.figures.emplace_back(tag + "worst_overrun_cpu_us", fixed(s.worst_overrun.cpu_ns / 1e3, 2));
		add_realtime_plots(r, s, mode, budget_ns);

		if (s.cycles < cycles)
			note(r, verdict::fail,
			     "the stream ran " + num(s.cycles) + " of " + num(cycles) + " cycles (" + mode + ")");
		realtime_calls(r, s, tag, mode);
		if (o.thread_violations != 0)
			note(r, verdict::fail,
			     plural(o.thread_violations, "host call", "host calls") + " from the wrong thread (" + mode +
				     ")");
		const std::string leaks = leak_reason(o.leaks);
		if (!leaks.empty())
			note(r, verdict::fail, leaks + " (" + mode + ")");
		realtime_environment(r, s, tag, mode);
		// Judged on the thread's CPU time, which a loaded machine's preemption does not add to.
		if (const std::string why = overrun_failure(s); !why.empty())
			note(r, verdict::fail, why + " (" + mode + ")");
		if (const std::string why = chunk_failure(s); !why.empty())
			note(r, verdict::fail, why + " (" + mode + ")");
		if (const std::string why = sample_failure(s); !why.empty())
			note(r, verdict::fail, why + " (" + mode + ")");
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

// A failure reason when every sample of the run held one value that is not the format's silence
// (a module that writes nothing leaves the host's silence in the blocks), else empty.
std::string constant_failure(const host::driver_stats &s, uint32_t format)
{
	const format_traits t = traits_of(format);
	if (t.bytes == 0 || !s.samples_constant || s.samples_checked == 0 || s.sample_bytes != t.bytes)
		return {};
	if (memcmp(s.constant_sample, t.silence, t.bytes) == 0)
		return {};
	return "every one of the " + num(s.samples_checked) + " samples holds bytes " + hex_bytes(s.constant_sample, t.bytes) +
	       ": not the silence of " + format_name(format) + " (" + hex_bytes(t.silence, t.bytes) + ")";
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

// ---- the alternatives module.usage lists

// One key of module.usage with the values it lists.
struct usage_alternatives {
	std::string key;
	std::vector<std::string> values;
	std::string default_value; // empty: none given
};

std::string trim(std::string_view v)
{
	while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
		v.remove_prefix(1);
	while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
		v.remove_suffix(1);
	return std::string(v);
}

// Splits at sep outside brackets.
std::vector<std::string> split_top(std::string_view v, char sep)
{
	std::vector<std::string> parts;
	int depth = 0;
	size_t from = 0;
	for (size_t i = 0; i <= v.size(); i++) {
		const char c = i < v.size() ? v[i] : sep;
		if (c == '<' || c == '[' || c == '{')
			depth++;
		else if ((c == '>' || c == ']' || c == '}') && depth > 0)
			depth--;
		else if (c == sep && depth == 0) {
			parts.push_back(trim(v.substr(from, i - from)));
			from = i + 1;
		}
	}
	return parts;
}

// The sample formats a "<format ...>" placeholder stands for: one integer format of each common
// width, both float widths, in the machine's byte order.
constexpr const char *placeholder_formats[] = {"S16", "S32", "F32", "F64"};

// Reads "KEY=<DESCRIPTION>" entries (see docs/validator.md, process.output): the description's
// parts are separated by commas; a part "A|B|C" lists the values, "default: V" names the
// default, and a first part that is the word "format" stands for the sample formats above.
std::vector<usage_alternatives> parse_usage(std::string_view usage)
{
	std::vector<usage_alternatives> out;
	for (size_t at = usage.find("=<"); at != std::string_view::npos; at = usage.find("=<", at + 2)) {
		size_t k = at;
		while (k > 0 && (isalnum(static_cast<unsigned char>(usage[k - 1])) || usage[k - 1] == '.' ||
				 usage[k - 1] == '_' || usage[k - 1] == '-'))
			k--;
		// the description ends at its matching '>'
		int depth = 0;
		size_t end = at + 1;
		for (; end < usage.size(); end++) {
			if (usage[end] == '<')
				depth++;
			else if (usage[end] == '>' && --depth == 0)
				break;
		}
		if (k == at || end >= usage.size())
			continue;
		usage_alternatives a;
		a.key = std::string(usage.substr(k, at - k));
		const std::vector<std::string> parts = split_top(usage.substr(at + 2, end - at - 2), ',');
		for (size_t i = 0; i < parts.size(); i++) {
			const std::string &part = parts[i];
			if (part.rfind("default:", 0) == 0)
				a.default_value = trim(std::string_view(part).substr(8));
			else if (part.find('|') != std::string::npos && a.values.empty()) {
				for (const std::string &v : split_top(part, '|'))
					if (!v.empty())
						a.values.push_back(v);
			} else if (i == 0 && part == "format")
				a.values.assign(std::begin(placeholder_formats), std::end(placeholder_formats));
		}
		if (!a.values.empty())
			out.push_back(std::move(a));
	}
	return out;
}

std::string usage_of(const host::module_record &m)
{
	for (const auto &[key, value] : m.properties())
		if (key == "module.usage" && value)
			return *value;
	return {};
}

// Whether the stream shows key=value: the negotiated format for the audio keys it carries, the
// stream's property otherwise; a key the stream does not hold is taken as given.
bool reached(const host::stream_record &st, const std::string &key, const std::string &value)
{
	const host::audio_format &f = st.format();
	if (key == "audio.format")
		return f.format == oru_type_audio_format_from_short_name(value.c_str());
	if (key == "audio.rate" || key == "audio.channels")
		return num(key == "audio.rate" ? f.rate : f.channels) == value;
	for (const auto &[k, v] : st.properties())
		if (k == key)
			return v == value;
	return true;
}

// The pairs of the stream.props that text gives (its braces taken off), or empty.
std::string stream_props_of(const std::string &text)
{
	if (text.find("stream.props") == std::string::npos)
		return {};
	struct qv_properties *p = qv_properties_new_string(text.c_str());
	if (p == nullptr)
		return {};
	const char *v = qv_properties_get(p, "stream.props");
	std::string inner = v != nullptr ? trim(v) : std::string();
	qv_properties_free(p);
	if (inner.size() >= 2 && inner.front() == '{' && inner.back() == '}')
		inner = trim(std::string_view(inner).substr(1, inner.size() - 2));
	return inner;
}

// ---- one run

// One process.output run: every rule over every cycle, noted in r with where (the alternative
// and the core mode). The outcome is given back for the caller's look at the stream.
instance_outcome run_output(const std::string *args, const check_env &env, bool cc, const std::string &label,
			    check_result &r)
{
	constexpr uint64_t cycles = 2048;
	const std::string where = label.empty() ? core_mode_name(cc) : label + ", " + core_mode_name(cc);
	const std::string tag = std::string(cc ? "context." : "own.") + (label.empty() ? "" : label + ".");
	instance_options io;
	io.context_core = cc;
	io.cycles = cycles;
	io.driver.try_fifo = false;
	instance_outcome o = run_instance(args != nullptr ? args->c_str() : nullptr, env.module, io);
	if (o.status != host::load_status::ok) {
		note(r, verdict::fail, load_failure(o) + (label.empty() ? "" : " (" + label + ")"));
		return o;
	}
	if (o.stream == nullptr) {
		note(r, verdict::fail, "the module created no stream (" + where + ")");
		return o;
	}
	const host::stream_record &st = *o.stream;
	const host::driver_stats s = st.stats();
	if (label.empty()) {
		r.figures.emplace_back(tag + "queued", num(s.queued));
		r.figures.emplace_back(tag + "samples", num(s.samples_checked));
	}
	if (!st.format().valid) {
		note(r, verdict::fail, "the format parameter is no raw audio format object (" + where + ")");
		return o;
	}
	if (s.queued == 0) {
		note(r, verdict::fail, "queued no buffer in " + num(s.cycles) + " cycles (" + where + ")");
		return o;
	}
	if (s.cycles < cycles)
		note(r, verdict::fail, "the stream ran " + num(s.cycles) + " of " + num(cycles) + " cycles (" + where + ")");
	for (const std::string &why : {chunk_failure(s), property_failure(st), sample_failure(s),
				       constant_failure(s, st.format().format), leak_reason(o.leaks)})
		if (!why.empty())
			note(r, verdict::fail, why + " (" + where + ")");
	for (const std::string &why : {chunk_size_warning(s, st.format().frame_size), sample_warning(s)})
		if (!why.empty())
			note(r, verdict::warn, why + " (" + where + ")");
	return o;
}

check_result process_output(const check_env &env)
{
	check_result r;
	const std::string base = env.has_args ? env.args : std::string();
	std::vector<usage_alternatives> keys;
	bool stream_props = false;
	for (const bool cc : core_modes) {
		instance_outcome o = run_output(env.has_args ? &base : nullptr, env, cc, "", r);
		if (o.status != host::load_status::ok)
			return r;
		if (!cc && o.module != nullptr) {
			const std::string usage = usage_of(*o.module);
			keys = parse_usage(usage);
			stream_props = usage.find("stream.props=<") != std::string::npos;
		}
	}
	// Every value module.usage lists, each as the usage says it is given: as the key itself, or
	// (when that leaves the stream without it and the usage takes stream.props) inside
	// stream.props, where a module may take its stream's keys only.
	// The stream.props of ARGS, which a value given inside stream.props joins.
	const std::string own_props = stream_props_of(base);
	std::string swept;
	for (const usage_alternatives &k : keys) {
		// Once the stream took a value only inside stream.props, the rest go there at once.
		bool inside = false;
		std::string how;
		for (const std::string &v : k.values) {
			const std::string pair = k.key + "=" + v;
			const std::string as_arg = base + (base.empty() ? "" : " ") + pair;
			const std::string in_props =
				base + (base.empty() ? "" : " ") + "stream.props={ " + own_props + (own_props.empty() ? "" : " ") + pair + " }";
			const bool can_props = stream_props;
			std::string way = inside ? " (inside stream.props)" : "";
			instance_outcome o = run_output(inside ? &in_props : &as_arg, env, false, pair, r);
			if (!inside && o.stream != nullptr && !reached(*o.stream, k.key, v)) {
				way = " (not taken)";
				if (can_props) {
					o = run_output(&in_props, env, false, pair, r);
					if (o.stream != nullptr && reached(*o.stream, k.key, v)) {
						inside = true;
						way = " (inside stream.props)";
					}
				}
				if (!inside)
					note(r, verdict::warn,
					     "module.usage lists " + pair + " but the stream does not take it " +
						     (can_props ? "as an argument or inside stream.props" : "as an argument"));
			}
			if (o.status == host::load_status::ok)
				run_output(inside ? &in_props : &as_arg, env, true, pair, r);
			how += (how.empty() ? "" : ", ") + v + way;
		}
		swept += (swept.empty() ? "" : "; ") + k.key + ": " + how;
	}
	r.figures.emplace_back("swept", swept.empty() ? "nothing: module.usage lists no values" : swept);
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
			bool cell_warns = false;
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
					why = chunk_failure(s);
				if (why.empty())
					why = sample_failure(s);
				if (why.empty())
					why = leak_reason(o.leaks);
				if (why.empty() && s.chunk_size_not_frames != 0 && r.v == verdict::pass)
					note(r, verdict::warn,
					     num(s.chunk_size_not_frames) + " of " + num(s.queued) +
						     " chunks are not a whole number of frames at " + where);
				const std::string w = sample_warning(s);
				if (why.empty() && !w.empty())
					note(r, verdict::warn, w + " at " + where);
				cell_warns = s.chunk_size_not_frames != 0 || !w.empty();
				if (!w.empty())
					cell_figures += "; " + w;
			}
			grid.add(c.quantum, col, !why.empty() ? verdict::fail : cell_warns ? verdict::warn : verdict::pass,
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
