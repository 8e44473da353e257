/*
 * Turns one run_summary into the two outputs of a run: aligned text lines and a JSON tree.
 * print_published covers the module, its stream, format and parameters, print_report covers the
 * run and its ending, and to_json puts both halves into one object. All three only read the
 * summary, and optional members decide which lines appear or which JSON values are null. The text
 * side escapes foreign strings one by one as it prints them, while the JSON side stores them raw
 * and cleans the whole tree in its last step. Small helpers turn ids, flags and formats into words
 * for both.
 */
#include "report.h"

#include "error_text.h"

#include "host/pod_reader.h"

#include <oru/param/audio/raw-types.h>
#include <oru/utils/result.h>

#include <cinttypes>
#include <cstring>
#include <unordered_set>

namespace qv::run {

namespace {

using json = nlohmann::ordered_json;
// Every text from the command line, the module or the host is shown through it.
using qv::tools::printable;

// Walks a type table up to the entry whose name is null, which is the only end marker, so a table
// passed in must have one. The first entry with the id wins. An id the table lacks comes back as
// decimal digits, so a caller gets text in either case.
std::string first_name(const struct oru_type_info *table, uint32_t id)
{
	for (const struct oru_type_info *t = table; t->name != nullptr; t++)
		if (t->type == id)
			return oru_type_short_name(t->name);
	return std::to_string(id);
}

// A value outside the two known directions yields "unknown", so the result can go straight to a %s
// or into JSON.
const char *direction_name(enum oru_direction d)
{
	return d == ORU_DIRECTION_OUTPUT ? "output" : d == ORU_DIRECTION_INPUT ? "input" : "unknown";
}

// The wildcard id gets a word plus its hex value, because as a decimal it would read like an
// ordinary id. The JSON output does not use this and carries the raw number.
std::string target_text(uint32_t target)
{
	if (target == QV_ID_ANY)
		return "any (0xffffffff)";
	return std::to_string(target);
}

// Texts from the command line and the module, shown with their control bytes escaped.
std::string value_text(const std::optional<std::string> &v)
{
	// The quotes keep an empty string apart from an absent one: the first prints as "" and the
	// second as (null) without quotes.
	return v ? "\"" + printable(*v) + "\"" : "(null)";
}

// Nanoseconds to microseconds with one decimal: 1500 gives "1.5 us". The division is done in
// double, since an integer division would lose the fraction.
std::string micros(uint64_t ns)
{
	// The largest 64-bit count needs 17 digits before the point, so with the decimal, the unit and
	// the terminator it takes 23 bytes and fits.
	char buf[32];
	snprintf(buf, sizeof buf, "%.1f us", static_cast<double>(ns) / 1000.0);
	return buf;
}

// Picks one ending in order of precedence: destruction by the runner hides a recorded request, and
// a request with an empty requester counts as none, in which case the module state is shown
// instead. to_json reports these facts under separate keys.
std::string unload_text(const run_summary &s)
{
	if (s.destroyed_by_runner)
		return "still loaded at exit, destroyed by the runner";
	if (!s.unload || s.unload->requested_by.empty())
		return "not unloaded (state " + s.module_state + ")";
	std::string t = "requested by the " + s.unload->requested_by;
	if (!s.unload->reason.empty())
		t += " (" + s.unload->reason + ")";
	return t;
}

// Keeps an absent string (null) distinct from an empty one ("") in the JSON.
json or_null(const std::optional<std::string> &v)
{
	return v ? json(*v) : json(nullptr);
}

// Adds a key the caller knows the object does not hold yet. ordered_json finds a key by walking
// its entries, so operator[] would make an object of n keys (a module's properties) cost O(n^2).
void append_new_key(json &object, std::string key, json value)
{
	// An ordered_json object is a vector of pairs underneath, and the cast reaches that vector to
	// append without a search. Nothing here notices a duplicate: a key added twice would be dumped
	// twice. The object must already be of object type, since get_ref throws on a null value.
	auto &entries = static_cast<json::object_t::Container &>(object.get_ref<json::object_t &>());
	entries.emplace_back(std::move(key), std::move(value));
}

// The tree with every string and key made valid UTF-8 (qv::tools::valid_utf8), so that it dumps
// whatever bytes the module and the command line gave. Keys that differ only in replaced bytes
// would become one: each later one gets " (2)", " (3)", ... so that no entry is lost or doubled.
json valid_utf8_tree(const json &j)
{
	// Recurses through arrays and objects and builds a new tree, leaving the input as it was.
	// Numbers, booleans and null hold no text and are copied unchanged.
	if (j.is_string())
		return qv::tools::valid_utf8(j.get_ref<const std::string &>());
	if (j.is_array()) {
		json out = json::array();
		for (const json &e : j)
			out.push_back(valid_utf8_tree(e));
		return out;
	}
	if (!j.is_object())
		return j;
	json out = json::object();
	std::unordered_set<std::string> keys;
	for (const auto &[key, value] : j.items()) {
		const std::string clean = qv::tools::valid_utf8(key);
		std::string k = clean;
		// The suffix is always added to the cleaned key, not to the previous attempt. If three
		// keys all clean to "k", they become "k", "k (2)" and "k (3)". The loop also steps over a
		// suffixed name that an earlier key already took, which keeps the precondition of
		// append_new_key.
		for (int n = 2; keys.count(k) != 0; n++)
			k = clean + " (" + std::to_string(n) + ")";
		// The set needs its copy before k is moved into the object on the next line; swapping the
		// two would record a moved-from string and miss later collisions.
		keys.insert(k);
		append_new_key(out, std::move(k), valid_utf8_tree(value));
	}
	return out;
}

} // namespace

std::string audio_format_name(uint32_t id)
{
	return first_name(oru_type_audio_format, id);
}

std::string audio_channel_name(uint32_t id)
{
	return first_name(oru_type_audio_channel, id);
}

// The bracket part lists one name per position and closes even when there are none, so two
// channels at 48000 Hz without positions end in "48000 Hz 2 ch [ ]".
std::string describe_format(const qv::host::audio_format &f)
{
	std::string s = audio_format_name(f.format) + " " + std::to_string(f.rate) + " Hz " +
			std::to_string(f.channels) + " ch [";
	for (uint32_t p : f.position)
		s += " " + audio_channel_name(p);
	return s + " ]";
}

// Names the known bits in table order, not in order of their value, and shows what is left over as
// one hex number. No set bit is lost when a flag has no row in the table; zero gives "none".
std::string describe_stream_flags(uint32_t flags)
{
	static const std::pair<uint32_t, const char *> names[] = {
		{QV_STREAM_FLAG_AUTOCONNECT, "autoconnect"},   {QV_STREAM_FLAG_INACTIVE, "inactive"},
		{QV_STREAM_FLAG_MAP_BUFFERS, "map-buffers"},   {QV_STREAM_FLAG_DRIVER, "driver"},
		{QV_STREAM_FLAG_RT_PROCESS, "rt-process"},     {QV_STREAM_FLAG_NO_CONVERT, "no-convert"},
		{QV_STREAM_FLAG_EXCLUSIVE, "exclusive"},       {QV_STREAM_FLAG_DONT_RECONNECT, "dont-reconnect"},
		{QV_STREAM_FLAG_ALLOC_BUFFERS, "alloc-buffers"}, {QV_STREAM_FLAG_TRIGGER, "trigger"},
		{QV_STREAM_FLAG_ASYNC, "async"},
	};
	std::string s;
	uint32_t rest = flags;
	for (const auto &[bit, name] : names) {
		if ((flags & bit) == 0)
			continue;
		s += (s.empty() ? "" : " ") + std::string(name);
		// Clearing each named bit leaves in rest exactly the bits without a name.
		rest &= ~bit;
	}
	if (rest != 0) {
		char buf[24];
		snprintf(buf, sizeof buf, "0x%" PRIx32, rest);
		s += (s.empty() ? "" : " ") + std::string(buf);
	}
	return s.empty() ? "none" : s;
}

// Two lowercase digits per byte, high half first, without separators: the bytes 0x05 0x3f become
// "053f". An empty vector gives an empty string.
std::string hex_bytes(const std::vector<uint8_t> &bytes)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	s.reserve(bytes.size() * 2);
	for (uint8_t b : bytes) {
		s += digits[b >> 4];
		s += digits[b & 15];
	}
	return s;
}

// Prints what the module set up, without touching the results of the run. The order of the lines
// matters for the early return: everything after the stream line needs a stream.
void print_published(FILE *out, const run_summary &s)
{
	fprintf(out, "module:      %s (%s), global id %" PRIu32 "\n", printable(s.module).c_str(),
		printable(s.path).c_str(), s.global_id.value_or(0));
	fprintf(out, "arguments:   %s\n", value_text(s.args).c_str());
	// A negative entry result is an error code and gets its message; zero or more is printed as a
	// plain number. Without a result there is no line at all.
	if (s.init_result && *s.init_result < 0)
		fprintf(out, "entry:       failed: %d (%s)\n", *s.init_result, oru_strerror(*s.init_result));
	else if (s.init_result)
		fprintf(out, "entry:       %d\n", *s.init_result);
	// An absent property set and an empty one both read "(none)" here; the JSON tells them apart
	// as null and {}.
	fprintf(out, "module properties:%s\n",
		s.module_properties && !s.module_properties->empty() ? "" : " (none)");
	if (s.module_properties)
		for (const auto &[k, v] : *s.module_properties)
			fprintf(out, "  %s = %s\n", printable(k).c_str(), value_text(v).c_str());
	if (!s.stream) {
		fprintf(out, "stream:      (none created)\n");
		return;
	}
	const auto &st = *s.stream;
	fprintf(out, "stream:      %s, %s, target %s, flags 0x%" PRIx32 " (%s)%s\n", value_text(st.name()).c_str(),
		direction_name(st.direction()), target_text(st.target_id()).c_str(), st.flags(),
		describe_stream_flags(st.flags()).c_str(), st.connected() ? "" : ", not connected");
	// The stream line above is printed for a failed connect too, so this adds the error code. If
	// the stream also names a malformed parameter, that is appended; otherwise the last two
	// strings are empty.
	if (st.connect_result() < 0) {
		const std::string why = st.param_error();
		fprintf(out, "connect:     failed: %d (%s)%s%s\n", st.connect_result(), oru_strerror(st.connect_result()),
			why.empty() ? "" : ", malformed ", printable(why).c_str());
	}
	if (s.streams_created > 1)
		fprintf(out, "             (%zu streams created; the first is reported)\n", s.streams_created);
	fprintf(out, "stream properties:%s\n", s.node_properties.empty() ? " (none)" : "");
	for (const auto &[k, v] : s.node_properties)
		fprintf(out, "  %s = %s\n", printable(k).c_str(), value_text(v).c_str());
	const auto &f = st.format();
	if (f.valid)
		fprintf(out, "format:      %s (format id %" PRIu32 ", %" PRIu32 " bytes per frame)\n",
			describe_format(f).c_str(), f.format, f.frame_size);
	else
		fprintf(out, "format:      (no raw audio format)\n");
	const auto &params = st.params();
	for (size_t i = 0; i < params.size(); i++)
		fprintf(out, "parameter %zu: %zu bytes: %s\n", i, params[i].size(),
			printable(qv::to_text(params[i].data(), params[i].size())).c_str());
	// The line needs both numbers, so one without the other prints nothing; to_json follows the
	// same rule.
	if (s.buffer_count && s.block_bytes)
		fprintf(out, "buffers:     %" PRIu32 " x %" PRIu32 " bytes\n", *s.buffer_count, *s.block_bytes);
}

// The sections depend on different members: the timing lines need a run with statistics, but
// recording, set-up, compare and unload are tested outside that block, so a summary that never ran
// still gets those that apply and the exit line.
void print_report(FILE *out, const run_summary &s)
{
	if (s.ran) {
		fprintf(out, "run:         %.3f s, ended by %s\n", s.elapsed_s, printable(s.ended_by).c_str());
		if (s.stats) {
			const auto &t = *s.stats;
			fprintf(out, "quantum:     %" PRIu32 " frames at %" PRIu32 " Hz, requested %" PRIu32 "\n",
				t.quantum, t.rate, t.requested);
			fprintf(out, "cycles:      %" PRIu64 "\n", t.cycles);
			fprintf(out, "frames:      %" PRIu64 "\n", t.frames);
			fprintf(out, "bytes:       %" PRIu64 "\n", t.bytes);
			if (t.have_last)
				fprintf(out, "last chunk:  offset %" PRIu32 ", size %" PRIu32 ", stride %" PRId32
					     "; %" PRIu64 " frames\n",
					t.last_chunk.offset, t.last_chunk.size, t.last_chunk.stride, t.last_frames);
			else
				fprintf(out, "last chunk:  (none queued)\n");
			fprintf(out, "empty:       %" PRIu64 " cycles without a buffer queued (%" PRIu64
				     " dequeues failed)\n",
				t.empty_cycles, t.dequeue_failures);
			fprintf(out, "callback:    p50 %s, p99 %s, max %s\n", micros(t.callback_p50_ns).c_str(),
				micros(t.callback_p99_ns).c_str(), micros(t.callback_max_ns).c_str());
			fprintf(out, "deadlines:   %" PRIu64 " missed\n", t.deadline_misses);
			fprintf(out, "scheduling:  %s\n", t.policy.empty() ? "(no driver thread)" : printable(t.policy).c_str());
			fprintf(out, "rt allocs:   %" PRIu64 "\n", s.rt_allocations);
			// The sum serves only to tell whether any check failed; the line below prints the five
			// counters separately.
			const uint64_t bad = t.chunk_out_of_bounds + t.chunk_bad_stride + t.chunk_offset_nonzero +
					     t.chunk_size_not_frames + t.frames_mismatch;
			// This test has to come first. With nothing queued the counters are all zero, and the
			// next branch would claim that every queued chunk was good.
			if (t.queued == 0)
				fprintf(out, "chunks:      none queued\n");
			else if (bad == 0)
				fprintf(out, "chunks:      every queued chunk within its block, stride = frame size\n");
			else
				fprintf(out, "chunks:      %" PRIu64 " out of bounds, %" PRIu64 " bad stride, %" PRIu64
					     " offset not 0, %" PRIu64 " size not whole frames, %" PRIu64
					     " frame count not size/stride\n",
					t.chunk_out_of_bounds, t.chunk_bad_stride, t.chunk_offset_nonzero,
					t.chunk_size_not_frames, t.frames_mismatch);
		}
		// Each requested event gets a line, done or not. The count in the event is when it was
		// asked for, and at_cycle is when it took place, so the two may differ.
		for (const auto &inj : s.injections) {
			if (inj.done)
				fprintf(out, "injected:    %s after %" PRIu64 " cycles (at cycle %" PRIu64 ")\n",
					printable(inj.event.text).c_str(), inj.event.cycles, inj.at_cycle);
			else
				fprintf(out, "not injected: %s after %" PRIu64 " cycles (the run ended first)\n",
					printable(inj.event.text).c_str(), inj.event.cycles);
		}
	}
	if (s.stream_state)
		fprintf(out, "stream end:  %s%s%s\n", s.stream_state->c_str(),
			s.stream_error && !s.stream_error->empty() ? ": " : "",
			s.stream_error && !s.stream_error->empty() ? printable(*s.stream_error).c_str() : "");
	if (s.record) {
		const auto &r = *s.record;
		// The two tests are independent: a recording that opened and failed later prints its
		// format and frame count as well as the error, while one that never opened prints just the
		// error.
		if (r.opened)
			fprintf(out, "record:      %s: %s, %s, %" PRIu64 " frames, channel map %s%s\n", printable(r.path).c_str(),
				r.plan.container.c_str(), r.plan.encoding.c_str(), r.frames,
				r.channel_map ? "stored" : "not stored",
				r.bytes_dropped != 0 ? (", " + std::to_string(r.bytes_dropped) + " bytes dropped").c_str() : "");
		if (!r.error.empty())
			fprintf(out, "record:      %s\n", printable(r.error).c_str());
	}
	if (s.setup_error)
		fprintf(out, "set-up:      %s\n", printable(*s.setup_error).c_str());
	if (s.compare) {
		const compare_result &c = *s.compare;
		// The error goes first because equal means nothing when the comparison could not be made;
		// to_json writes null for equal in that case.
		if (!c.error.empty())
			fprintf(out, "compare:     %s\n", printable(c.error).c_str());
		else if (c.equal)
			fprintf(out, "compare:     equal to %s (%" PRIu64 " frames, tolerance %" PRIu32 " LSB)\n",
				printable(c.reference).c_str(), c.frames, c.tolerance);
		else
			fprintf(out, "compare:     differs from %s at frame %" PRIu64 ", channel %" PRIu32 "; difference in %s\n",
				printable(c.reference).c_str(), *c.first_frame, c.first_channel,
				c.diff_path.empty() ? "(not written)" : printable(c.diff_path).c_str());
	}
	if (s.reference_written)
		fprintf(out, "reference:   written to %s\n", printable(*s.reference_written).c_str());
	// Without an entry result there is no unload to describe, so the line is left out.
	// destroyed_by_runner in the JSON hangs on the same condition.
	if (s.init_result)
		fprintf(out, "unload:      %s\n", printable(unload_text(s)).c_str());
	// "1 core", "2 cores"
	const auto count = [](uint64_t n, const char *one, const char *many) {
		// Zero takes the plural form, as in "0 streams".
		return std::to_string(n) + " " + (n == 1 ? one : many);
	};
	fprintf(out, "host holds:  %s, %s, %s, %s\n", count(s.leaks.properties, "property set", "property sets").c_str(),
		count(s.leaks.streams, "stream", "streams").c_str(), count(s.leaks.cores, "core", "cores").c_str(),
		count(s.leaks.hooks, "dangling hook", "dangling hooks").c_str());
	if (s.thread_violations != 0)
		fprintf(out, "threads:     %" PRIu64 " host calls made on the wrong thread\n", s.thread_violations);
	fprintf(out, "exit:        %d (%s)\n", s.exit_status, printable(s.exit_reason).c_str());
}

// Builds the same top-level keys in the same order for every summary, with null where a value does
// not apply, so a reader can look up a key without testing for it. Each if that sets keys
// therefore needs an else that sets the same ones to null; keep that when adding a key.
json to_json(const run_summary &s)
{
	json j;
	j["module"] = s.module;
	j["module_path"] = s.path.empty() ? json(nullptr) : json(s.path);
	j["args"] = or_null(s.args);
	j["load_status"] = s.load_status;
	j["load_error"] = or_null(s.load_error);
	if (s.args_error)
		j["args_error"] = {
			{"message", s.args_error->message},
			{"line", s.args_error->line},
			{"column", s.args_error->column},
			{"offset", s.args_error->offset},
		};
	else
		j["args_error"] = nullptr;
	j["init_result"] = s.init_result ? json(*s.init_result) : json(nullptr);
	j["init_error"] = or_null(s.init_error);
	j["global_id"] = s.global_id ? json(*s.global_id) : json(nullptr);
	j["remotes"] = s.remotes.empty() ? json(nullptr) : json(s.remotes);
	// Tied to whether remotes were given, not to whether some were refused: null means the
	// question did not arise, and a refusal value that is empty or zero still shows as itself.
	j["remotes_refused"] = s.remotes.empty() ? json(nullptr) : json(s.refused_remotes);

	if (s.module_properties) {
		// Starting from an explicit object makes an empty property set dump as {} and gives
		// append_new_key the object type it needs.
		json props = json::object();
		for (const auto &[k, v] : *s.module_properties) // each key once
			append_new_key(props, k, or_null(v));
		j["module_properties"] = props;
	} else {
		j["module_properties"] = nullptr;
	}

	// A borrowed pointer, null when no stream was created. The stream, format and parameter
	// sections below all test it, and the summary keeps ownership.
	const qv::host::stream_record *st = s.stream.get();
	if (st != nullptr) {
		json props = json::object();
		for (const auto &[k, v] : s.node_properties) // a property set: each key once
			append_new_key(props, k, v);
		j["node_properties"] = props;
		j["stream"] = {
			{"name", st->name()},
			{"direction", direction_name(st->direction())},
			{"target", st->target_id()},
			{"flags", st->flags()},
			{"flag_names", describe_stream_flags(st->flags())},
			{"state", or_null(s.stream_state)},
			{"error", s.stream_error && !s.stream_error->empty() ? json(*s.stream_error) : json(nullptr)},
			{"connected", st->connected()},
			{"connect_result", st->connect_result()},
			{"param_error", st->param_error().empty() ? json(nullptr) : json(st->param_error())},
		};
	} else {
		j["node_properties"] = nullptr;
		j["stream"] = nullptr;
	}
	j["streams_created"] = s.streams_created;

	if (st != nullptr && st->format().valid) {
		const auto &f = st->format();
		// Filled in step, so entry i of both arrays is the same channel. Without positions they
		// stay empty arrays and do not turn into null.
		json names = json::array(), ids = json::array();
		for (uint32_t p : f.position) {
			names.push_back(audio_channel_name(p));
			ids.push_back(p);
		}
		j["format"] = {
			{"format", audio_format_name(f.format)},
			{"format_id", f.format},
			{"rate", f.rate},
			{"channels", f.channels},
			{"position", names},
			{"position_ids", ids},
			{"frame_size", f.frame_size},
			{"text", describe_format(f)},
		};
	} else {
		j["format"] = nullptr;
	}
	if (st != nullptr && !st->params().empty()) {
		// Only the first parameter is dumped, as hex and as text of the same bytes, while
		// print_published lists them all. n_params tells a reader whether there were more.
		const auto &p = st->params().front();
		j["format_pod_hex"] = hex_bytes(p);
		j["format_pod"] = qv::to_text(p.data(), p.size());
		j["n_params"] = st->params().size();
	} else {
		j["format_pod_hex"] = nullptr;
		j["format_pod"] = nullptr;
		// A stream without parameters gives 0, and no stream gives null.
		j["n_params"] = st != nullptr ? json(st->params().size()) : json(nullptr);
	}
	if (s.buffer_count && s.block_bytes)
		j["buffers"] = {{"count", *s.buffer_count}, {"block_bytes", *s.block_bytes}};
	else
		j["buffers"] = nullptr;

	// Null unless the summary both ran and has statistics, so statistics left in a summary that
	// did not run are ignored, as in print_report. It points into the summary, not to a copy.
	const qv::host::driver_stats *t = s.ran && s.stats ? &*s.stats : nullptr;
	// Takes a pointer to member, so one null test serves counters of different integer types.
	// Duration and ended_by do not use it: they need a run but no statistics.
	auto stat = [&](auto member) { return t != nullptr ? json(t->*member) : json(nullptr); };
	j["duration_s"] = s.ran ? json(s.elapsed_s) : json(nullptr);
	j["ended_by"] = s.ran ? json(s.ended_by) : json(nullptr);
	j["scheduling_policy"] = t != nullptr && !t->policy.empty() ? json(t->policy) : json(nullptr);
	j["quantum"] = stat(&qv::host::driver_stats::quantum);
	j["requested"] = stat(&qv::host::driver_stats::requested);
	j["rate"] = stat(&qv::host::driver_stats::rate);
	j["cycles"] = stat(&qv::host::driver_stats::cycles);
	j["frames"] = stat(&qv::host::driver_stats::frames);
	j["bytes"] = stat(&qv::host::driver_stats::bytes);
	j["empty_cycles"] = stat(&qv::host::driver_stats::empty_cycles);
	j["queued"] = stat(&qv::host::driver_stats::queued);
	j["dequeue_failures"] = stat(&qv::host::driver_stats::dequeue_failures);
	j["deadline_misses"] = stat(&qv::host::driver_stats::deadline_misses);
	if (t != nullptr) {
		j["callback_ns"] = {{"p50", t->callback_p50_ns}, {"p99", t->callback_p99_ns}, {"max", t->callback_max_ns}};
		j["chunk_checks"] = {
			{"out_of_bounds", t->chunk_out_of_bounds},
			{"bad_stride", t->chunk_bad_stride},
			{"offset_nonzero", t->chunk_offset_nonzero},
			{"size_not_frames", t->chunk_size_not_frames},
			{"frames_mismatch", t->frames_mismatch},
		};
	} else {
		j["callback_ns"] = nullptr;
		j["chunk_checks"] = nullptr;
	}
	// The last chunk has values to show only once have_last is set. Null keeps "none queued" apart
	// from a chunk of size 0.
	if (t != nullptr && t->have_last) {
		j["last_chunk"] = {{"offset", t->last_chunk.offset}, {"size", t->last_chunk.size}, {"stride", t->last_chunk.stride}};
		j["last_frames"] = t->last_frames;
	} else {
		j["last_chunk"] = nullptr;
		j["last_frames"] = nullptr;
	}
	j["rt_allocations"] = s.ran ? json(s.rt_allocations) : json(nullptr);

	json inj = json::array();
	for (const auto &i : s.injections)
		inj.push_back({{"after_cycles", i.event.cycles},
			       {"event", i.event.text},
			       {"injected", i.done},
			       {"at_cycle", i.done ? json(i.at_cycle) : json(nullptr)}});
	j["injected"] = inj;

	// An empty requester counts as no unload, matching unload_text.
	if (s.unload && !s.unload->requested_by.empty())
		j["unload"] = {{"requested_by", s.unload->requested_by}, {"reason", s.unload->reason}};
	else
		j["unload"] = nullptr;
	j["destroyed_by_runner"] = s.init_result ? json(s.destroyed_by_runner) : json(nullptr);
	j["module_state"] = s.module_state.empty() ? json(nullptr) : json(s.module_state);
	j["leaks"] = {
		{"properties", s.leaks.properties},
		{"streams", s.leaks.streams},
		{"cores", s.leaks.cores},
		{"hooks", s.leaks.hooks},
	};
	j["thread_violations"] = s.thread_violations;

	if (s.record) {
		const auto &r = *s.record;
		// path and error are given even when the file did not open; the rest describes a file and
		// is null then. A frame_limit of 0 stands for no limit and also becomes null.
		j["record"] = {
			{"path", r.path},
			{"container", r.opened ? json(r.plan.container) : json(nullptr)},
			{"encoding", r.opened ? json(r.plan.encoding) : json(nullptr)},
			{"frames", r.opened ? json(r.frames) : json(nullptr)},
			{"bytes_dropped", r.opened ? json(r.bytes_dropped) : json(nullptr)},
			{"frame_limit", r.opened && r.frame_limit != 0 ? json(r.frame_limit) : json(nullptr)},
			{"channel_map", r.opened ? json(r.channel_map) : json(nullptr)},
			{"error", r.error.empty() ? json(nullptr) : json(r.error)},
		};
	} else {
		j["record"] = nullptr;
	}
	j["setup_error"] = or_null(s.setup_error);
	if (s.compare) {
		const compare_result &c = *s.compare;
		// first_channel has no empty state of its own, so it follows first_frame: without a
		// differing frame both are null, and channel 0 is not mistaken for a finding.
		j["compare"] = {
			{"reference", c.reference},
			{"tolerance_lsb", c.tolerance},
			{"error", c.error.empty() ? json(nullptr) : json(c.error)},
			{"equal", c.error.empty() ? json(c.equal) : json(nullptr)},
			{"frames", c.frames},
			{"reference_frames", c.reference_frames},
			{"first_frame", c.first_frame ? json(*c.first_frame) : json(nullptr)},
			{"first_channel", c.first_frame ? json(c.first_channel) : json(nullptr)},
			{"max_lsb", c.max_lsb},
			{"samples_outside", c.samples_outside},
			{"diff_path", c.diff_path.empty() ? json(nullptr) : json(c.diff_path)},
		};
	} else {
		j["compare"] = nullptr;
	}
	j["reference_written"] = or_null(s.reference_written);
	j["param_refused"] = or_null(s.param_refused);
	j["exit_status"] = s.exit_status;
	j["exit_reason"] = s.exit_reason;
	// Must stay the last step, since the strings above went in unchecked and dump() throws by
	// default on invalid UTF-8. Anything added to j after this would escape the cleaning.
	return valid_utf8_tree(j);
}

} // namespace qv::run
