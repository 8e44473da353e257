// quorvel-run: loads a module into the stand-in host, shows what it published, drives its
// stream, and reports what happened and what the host still holds.
#include "error_text.h"
#include "host/host.h"
#include "quorvel_run_options.h"
#include "quorvel_run_record.h"
#include "quorvel_run_report.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using namespace qv::run;
namespace host = qv::host;
using clock_type = std::chrono::steady_clock;

constexpr const char *program = "quorvel-run";
constexpr const char *version_text = "quorvel-run 0.1.0 (host library " QV_API_VERSION ")";
// Bytes of the host's recorder ring: a few seconds of most formats at the usual rates, drained
// every few milliseconds while recording.
constexpr size_t record_ring_bytes = 16u << 20;
// How long the run may see no new cycle before it gives up, when that is longer than a few
// cycle periods.
constexpr std::chrono::seconds stall_limit{5};
// Also the longest single wait of the main loop while no record file is open, so the time limit
// and the stall are tested at least about this often.
constexpr std::chrono::milliseconds status_period{250};
// The reason the runner gives the host when it unloads a module still loaded at the end.
constexpr const char *unload_reason = "end of run";

// Zero until SIGINT or SIGTERM arrives, then the signal's number. A handler may write an object of
// this type, and volatile makes the loop read it anew.
volatile sig_atomic_t stop_signal = 0;
// Borrowed from the host's context and never closed here; -1 while no signal_guard is alive.
int wake_fd = -1;

// Only sets the flag and wakes the main loop: both are async-signal-safe. A second signal
// takes the default action (SA_RESETHAND), so a stuck run can still be interrupted.
void on_signal(int sig)
{
	// write() may change errno, and the interrupted code may be about to read it after a call of
	// its own.
	const int saved = errno;
	// Set before the write, so a loop woken by the descriptor already finds the flag.
	stop_signal = sig;
	if (wake_fd >= 0) {
		const uint64_t one = 1;
		// The result is dropped: if the write fails, the loop still sees the flag when its current
		// wait runs out.
		ssize_t r = write(wake_fd, &one, sizeof one);
		(void)r;
	}
	errno = saved;
}

// Routes SIGINT and SIGTERM to on_signal() for one scope. The state behind it is global, so only
// one guard may be alive at a time. run() creates it after the context, so it goes first and the
// handlers are gone before the context that owns the descriptor.
class signal_guard {
public:
	explicit signal_guard(int fd)
	{
		// Set before the handlers go in, so that the first signal can already wake the loop.
		wake_fd = fd;
		struct sigaction sa {};
		sa.sa_handler = on_signal;
		sigemptyset(&sa.sa_mask);
		sa.sa_flags = SA_RESETHAND;
		sigaction(SIGINT, &sa, &old_int_);
		sigaction(SIGTERM, &sa, &old_term_);
	}
	~signal_guard()
	{
		sigaction(SIGINT, &old_int_, nullptr);
		sigaction(SIGTERM, &old_term_, nullptr);
		wake_fd = -1;
	}
	// A copy would put the old actions back twice and clear wake_fd while the other guard is still
	// in use.
	signal_guard(const signal_guard &) = delete;
	signal_guard &operator=(const signal_guard &) = delete;

private:
	struct sigaction old_int_ {};
	struct sigaction old_term_ {};
};

// Uses stderr, so that stdout holds nothing but the report or the JSON object.
void message(const std::string &text)
{
	fprintf(stderr, "%s: %s\n", program, text.c_str());
}

// The report as one JSON object on stdout. The texts in it come from the command line and the
// module, so bytes that are not UTF-8 are replaced rather than allowed to stop the output.
void print_json(const run_summary &s)
{
	printf("%s\n", to_json(s).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
}

// What a holds beyond b, count by count and never below zero. With 1 stream now and 2 before, the
// result is 0; a plain unsigned subtraction would wrap to a huge count and look like a leak.
host::leak_counts minus(const host::leak_counts &a, const host::leak_counts &b)
{
	auto sub = [](uint64_t x, uint64_t y) { return x > y ? x - y : 0; };
	return {sub(a.properties, b.properties), sub(a.streams, b.streams), sub(a.cores, b.cores),
		sub(a.hooks, b.hooks)};
}

bool any(const host::leak_counts &l)
{
	return l.properties != 0 || l.streams != 0 || l.cores != 0 || l.hooks != 0;
}

// The states that end a run: run() stops waiting for the stream to start on them, and run_stream()
// leaves its loop. The state is read once, so both comparisons see the same value.
bool stream_stopped(const host::stream_record &st)
{
	const auto state = st.state();
	return st.destroyed() || state == QV_STREAM_STATE_ERROR || state == QV_STREAM_STATE_UNCONNECTED;
}

// Only core_error uses the event's id and result; the other kinds carry nothing but their cycle.
void inject(host::context &ctx, const after_event &ev)
{
	switch (ev.kind) {
	case event_kind::core_error:
		ctx.inject_core_error(ev.id, 0, ev.res, "injected by quorvel-run");
		break;
	case event_kind::core_lost: ctx.inject_core_lost(); break;
	case event_kind::stream_error:
		ctx.inject_stream_state(QV_STREAM_STATE_ERROR, "injected by quorvel-run");
		break;
	case event_kind::stream_unconnected: ctx.inject_stream_state(QV_STREAM_STATE_UNCONNECTED, ""); break;
	}
}

// One run, from the options to the exit status. run() calls the other methods in a fixed order,
// and each leaves its findings in s_, which finish() judges and both output forms print. An object
// serves a single run, as s_ and the record flags are not reset.
class runner {
public:
	explicit runner(const options &opt) : opt_(opt) {}
	int run();

private:
	host::options host_options() const;
	void take_published(const host::load_result &lr);
	void take_buffers();
	bool open_record();
	void drain_record();
	void run_stream();
	void teardown();
	void finish();
	void status_line(bool last);

	// A reference, so the options must outlive the runner.
	const options &opt_;
	run_summary s_;
	// Points to a local of run() and is valid only until run() returns.
	host::context *ctx_ = nullptr;
	// Shared ownership keeps the records readable after the module is destroyed: teardown() takes
	// the unload details and the final statistics from them.
	std::shared_ptr<host::module_record> mod_;
	// The module's first stream, the only one that is driven and recorded; null when it created
	// none.
	std::shared_ptr<host::stream_record> st_;
	recorder rec_;
	// Reused by each drain, so its memory is not allocated anew every few milliseconds.
	std::vector<uint8_t> record_bytes_;
	// Refused means that the name or the format cannot be recorded, failed that the file could not
	// be created. finish() gives them different exit statuses.
	bool record_refused_ = false;
	bool record_failed_ = false;
	// Whether to show a live status line: only for text output with stderr on a terminal.
	bool status_ = false;
	bool status_shown_ = false;
};

host::options runner::host_options() const
{
	host::options ho;
	ho.context_core = opt_.context_core;
	ho.remote_names = opt_.remote_names;
	ho.driver.quantum = opt_.quantum;
	// Without a count on the command line the host's own default stays in place.
	if (opt_.buffers)
		ho.driver.buffers = *opt_.buffers;
	ho.driver.buffer_bytes = opt_.buffer_bytes;
	ho.driver.freewheel = opt_.freewheel;
	// Without a count, cycles_done() in run_stream() stays false too, and the run ends by one of
	// the other tests.
	ho.driver.max_cycles = opt_.cycles.value_or(0);
	ho.driver.record_bytes = opt_.record ? record_ring_bytes : 0;
	return ho;
}

// Also used after a failed entry, since the module may have published something before it failed.
// Without a module record, mod_ and st_ stay null and the later steps skip their work.
void runner::take_published(const host::load_result &lr)
{
	s_.init_result = lr.init_result;
	if (lr.status == host::load_status::init_failed)
		s_.init_error = lr.error;
	mod_ = lr.module;
	if (!mod_)
		return;
	s_.path = mod_->path();
	s_.global_id = mod_->global_id();
	s_.module_properties = mod_->properties();
	const auto &streams = mod_->streams();
	s_.streams_created = streams.size();
	if (!streams.empty()) {
		st_ = streams.front();
		s_.stream = st_;
		s_.node_properties = st_->properties();
	}
}

void runner::take_buffers()
{
	// The pool is set up at connect and released with the stream, so it is read while it lives.
	if (st_ && st_->connected() && !st_->destroyed()) {
		s_.buffer_count = st_->buffer_count();
		s_.block_bytes = st_->block_bytes();
	}
}

// Leaves the outcome in s_.record whether it succeeds or not; on false, run() does not drive the
// stream. The plan is made here first, although recorder::open() makes it again, because only that
// tells an unsuitable name or format from a file that cannot be created.
bool runner::open_record()
{
	record_summary r;
	r.path = *opt_.record;
	if (!st_ || !st_->format().valid) {
		r.error = "cannot record: the module published no raw audio format";
	} else {
		const auto &f = st_->format();
		const record_format rf{f.format, f.rate, f.channels, f.position};
		record_plan plan;
		if (plan_record(r.path, rf, &plan, &r.error)) {
			if (rec_.open(r.path, rf, &r.error)) {
				r.opened = true;
				r.plan = rec_.plan();
			} else {
				record_failed_ = true; // the format fits; the file could not be made
			}
		}
	}
	const bool ok = r.opened;
	if (!ok) {
		message(r.error);
		// A missing stream or one without a valid raw format counts as a refusal as well.
		record_refused_ = !record_failed_;
	}
	s_.record = r;
	return ok;
}

// Moves what the host has recorded since the last call into the file. It does nothing once the
// file is closed, so it can be called at any point of the run and the teardown.
void runner::drain_record()
{
	if (!rec_.is_open() || !st_)
		return;
	// Emptied first, so that the test below tells whether this drain brought anything.
	record_bytes_.clear();
	st_->drain_recording(record_bytes_);
	if (record_bytes_.empty())
		return;
	std::string err;
	if (!rec_.write(record_bytes_.data(), record_bytes_.size(), &err)) {
		message(err);
		s_.record->error = err;
		// Closing makes later drains return at once, so the failure is reported a single time. An
		// error from the close itself is dropped in favour of the write error, which finish()
		// turns into the exit status.
		rec_.close(nullptr);
	}
}

// Redraws one line in place: \r goes back to its start, and \033[K erases what a longer earlier
// text left behind. With last set, the line is wiped so that the next output starts on an empty
// one.
void runner::status_line(bool last)
{
	if (!status_)
		return;
	if (last) {
		if (status_shown_)
			fputs("\r\033[K", stderr);
		return;
	}
	const host::driver_stats t = st_->stats();
	fprintf(stderr, "\rcycles %llu  frames %llu  empty %llu  misses %llu\033[K",
		static_cast<unsigned long long>(t.cycles), static_cast<unsigned long long>(t.frames),
		static_cast<unsigned long long>(t.empty_cycles), static_cast<unsigned long long>(t.deadline_misses));
	fflush(stderr);
	status_shown_ = true;
}

// Drives the stream until one of the tests in the loop ends the run and names the reason in
// s_.ended_by. It needs a loaded module and a stream, which run() checks. The tests are ordered:
// when several hold in one pass, the first gives the reason, so a signal wins over the cycle count
// and the count over the time limit.
void runner::run_stream()
{
	host::context &ctx = *ctx_;
	s_.ran = true;
	s_.cycles_asked = opt_.cycles;
	s_.time_limit = opt_.time_limit();
	for (const auto &ev : opt_.after)
		s_.injections.push_back({ev, false, 0});

	const auto start = clock_type::now();
	const auto limit = s_.time_limit;
	// Without a limit the deadline is the clock's last time point: it is never reached, and the
	// min() for the wait below picks the other term.
	const auto deadline =
		limit ? start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(*limit))
		      : clock_type::time_point::max();
	// The first event not yet injected. Only this one is tested, so an event with a smaller cycle
	// count behind it waits for it.
	size_t next = 0;
	uint64_t last_cycles = 0;
	auto last_progress = start;
	auto next_status = start;

	// Read anew at each call, because the count can rise while a pass of the loop is under way.
	auto cycles = [&] { return st_->stats().cycles; };
	auto event_due = [&] { return next < s_.injections.size() && cycles() >= s_.injections[next].event.cycles; };
	auto cycles_done = [&] { return opt_.cycles && cycles() >= *opt_.cycles; };
	// The module's own request is seen at once; its state changes when the loop runs it.
	auto module_gone = [&] {
		return mod_->state() != host::module_state::live || !mod_->unload().requested_by.empty();
	};

	for (;;) {
		// One reading serves the whole pass, so the deadline, the stall and the status line are
		// measured against the same time.
		const auto now = clock_type::now();
		// Several events can fall due during one wait, so all of them go in now, but none once the
		// module is on its way out.
		while (event_due() && !module_gone()) {
			injection &inj = s_.injections[next++];
			// The count may have moved past the cycle asked for: an event for cycle 100 can go in
			// at 103, and the summary keeps both numbers.
			inj.at_cycle = cycles();
			inj.done = true;
			inject(ctx, inj.event);
		}
		drain_record();
		if (stop_signal != 0) {
			// The handler is installed for two signals only, so anything but SIGINT is SIGTERM.
			s_.ended_by = std::string("signal ") + (stop_signal == SIGINT ? "SIGINT" : "SIGTERM");
			break;
		}
		if (module_gone()) {
			s_.ended_by = "the module's unload";
			break;
		}
		if (stream_stopped(*st_)) {
			s_.ended_by = std::string("the stream stopping (") + qv_stream_state_as_string(st_->state()) + ")";
			break;
		}
		// The count may have passed an event's cycle too since the injections above: that one
		// goes in first.
		if (cycles_done() && !event_due()) {
			s_.ended_by = std::to_string(*opt_.cycles) + " cycles";
			break;
		}
		if (now >= deadline) {
			s_.ended_by = "the time limit";
			break;
		}
		const host::driver_stats t = st_->stats();
		if (t.cycles != last_cycles) {
			last_cycles = t.cycles;
			last_progress = now;
		} else {
			// A rate of 0 means that no period is known; the fixed limit then applies alone.
			const double period = t.rate != 0 ? static_cast<double>(t.quantum) / t.rate : 0;
			// Long cycles need more patience than the fixed limit. 1024 frames at 48000 Hz make
			// four periods of about 85 ms, so 5 s apply; 96000 frames at 48000 Hz take 2 s a
			// cycle, so 8 s apply.
			const auto stall = std::max<clock_type::duration>(
				stall_limit, std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(4 * period)));
			if (now - last_progress >= stall) {
				s_.ended_by = std::string("no cycles for ") +
					      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(stall).count()) +
					      " s (stream " + qv_stream_state_as_string(st_->state()) + ")";
				break;
			}
		}
		if (now >= next_status) {
			status_line(false);
			// Counted from this pass, not from the last due time, so a late pass is not followed
			// by a burst of updates.
			next_status = now + status_period;
		}
		// Wake for the next event, the cycle count, a signal, the status line and the recorder.
		auto step = std::chrono::duration_cast<std::chrono::nanoseconds>(
			std::min(deadline, now + (rec_.is_open() ? std::chrono::milliseconds(10) : status_period)) - now);
		// The condition covers what should end the wait early. The deadline, the stall, the
		// recorder and the status line are not in it and rely on the timeout: 10 ms while
		// recording, otherwise 250 ms, or less when the deadline is nearer.
		ctx.run_until(
			[&] {
				return stop_signal != 0 || event_due() || cycles_done() || module_gone() || stream_stopped(*st_);
			},
			std::max(step, std::chrono::nanoseconds(0)));
	}
	status_line(true);
	s_.elapsed_s = std::chrono::duration<double>(clock_type::now() - start).count();
	// Taken before teardown(), because unloading the module can change the stream's state.
	s_.stream_state = qv_stream_state_as_string(st_->state());
	s_.stream_error = st_->error();
}

// Unloads the module if needed, waits for its end, closes the record file and copies the final
// figures. run() calls it before it counts leaks, so that objects released by the unload are not
// reported.
void runner::teardown()
{
	host::context &ctx = *ctx_;
	if (!mod_)
		return;
	// A module that has already asked for its own unload, or is no longer live, is only waited
	// for.
	if (mod_->state() == host::module_state::live && mod_->unload().requested_by.empty())
		ctx.unload(mod_, unload_reason);
	// The ring is drained at each test of the condition, so audio from the last cycles reaches the
	// file while the module winds down. After two seconds the run goes on, and module_state shows
	// how far the module got.
	ctx.run_until([&] {
		drain_record();
		return mod_->state() == host::module_state::destroyed;
	}, std::chrono::seconds(2));
	// Catches what was recorded after the last drain inside the wait.
	drain_record();
	if (rec_.is_open()) {
		std::string err;
		if (!rec_.close(&err)) {
			message(err);
			s_.record->error = err;
		}
	}
	// Read after close(), which adds an unfinished frame to the dropped bytes and finds out
	// whether the channel map was kept. The figures also remain after a failed write closed the
	// file early.
	if (s_.record && s_.record->opened) {
		s_.record->frames = rec_.frames_written();
		s_.record->bytes_dropped = rec_.bytes_dropped();
		s_.record->channel_map = rec_.channel_map_stored();
	}
	s_.unload = mod_->unload();
	// The reason is compared as well, so an unload by the host on other grounds is not taken for
	// the runner's own.
	s_.destroyed_by_runner = s_.unload->requested_by == "host" && s_.unload->reason == unload_reason;
	s_.module_state = host::module_state_name(mod_->state());
	if (st_) {
		s_.stats = st_->stats();
		if (s_.record && s_.record->opened) {
			// Partial frames the host left out count as dropped, like the ones the file writer
			// could not complete.
			s_.record->bytes_dropped += s_.stats->record_dropped + s_.stats->record_trimmed;
			if (s_.stats->record_dropped != 0)
				message("the recording lost " + std::to_string(s_.stats->record_dropped) +
					" bytes: the cycles outran the file writer");
		}
		// Set here only when run_stream() did not run; otherwise its value from before the unload
		// stays.
		if (!s_.stream_state)
			s_.stream_state = qv_stream_state_as_string(st_->state());
	}
}

// Checks the arguments, loads the module, runs it, tears it down and judges the result. Unusable
// arguments and a module that cannot be loaded return early, with their own status and, if asked
// for, a JSON summary; a failed entry goes on to the full report.
int runner::run()
{
	s_.module = opt_.module;
	s_.args = opt_.args;
	// Stays in the summary when the arguments are rejected before the load.
	s_.load_status = "not-run";

	if (opt_.log_level)
		host::set_log_level(*opt_.log_level);
	if (opt_.log_topics && host::set_log_topics(*opt_.log_topics) < 0) {
		message("bad value '" + *opt_.log_topics + "' for --log-topics: GLOB:LEVEL pairs such as 'mod.*:4,host:2' are needed");
		fprintf(stderr, "Try '%s --help' for more information.\n", program);
		return exit_usage;
	}

	host::reset_hook_errors();
	// Taken before the context exists, so the difference below covers the argument check alone.
	const host::leak_counts before_args = host::live_objects();
	if (opt_.args) {
		// The host's own parser, so the verdict is the one the module's entry would get.
		host::property_text_error error;
		const int res = host::check_property_text(*opt_.args, &error);
		if (res < 0) {
			// Only this error comes with a position in the text; others are shown by their errno
			// text.
			if (res == -EINVAL) {
				s_.args_error = error;
				s_.load_error = "the module arguments do not parse: " + std::to_string(error.line) + ":" +
						std::to_string(error.column) + ": " + error.message;
				message(*s_.load_error);
				fputs(qv::tools::caret_snippet(*opt_.args, error.offset).c_str(), stderr);
			} else {
				s_.load_error = "the module arguments cannot be parsed: " + std::string(strerror(-res));
				message(*s_.load_error);
			}
			s_.leaks = minus(host::live_objects(), before_args);
			s_.exit_status = exit_bad_args;
			s_.exit_reason = "module arguments do not parse";
			if (opt_.json)
				print_json(s_);
			return exit_bad_args;
		}
	}

	host::context ctx(host_options());
	ctx_ = &ctx;
	signal_guard signals(ctx.wake_fd());
	host::reset_hook_errors();
	// Taken once the context is built, so the objects it holds itself are not counted as the
	// module's leaks: it is still alive when the counts are compared.
	const host::leak_counts baseline = host::live_objects();
	// The counters run on for the whole process, so the run's share is the difference from here.
	const uint64_t rt_before = host::rt_allocations();
	const uint64_t violations_before = host::thread_violations();

	host::load_result lr = ctx.load_module(opt_.module, opt_.args ? opt_.args->c_str() : nullptr);
	s_.load_status = host::load_status_name(lr.status);
	if (lr.status != host::load_status::ok && lr.status != host::load_status::init_failed) {
		s_.load_error = lr.error;
		message("cannot load '" + opt_.module + "': " + lr.error);
		s_.leaks = minus(host::live_objects(), baseline);
		s_.exit_status = exit_load;
		s_.exit_reason = std::string("load failure (") + s_.load_status + ")";
		if (opt_.json)
			print_json(s_);
		return exit_load;
	}
	take_published(lr);
	if (lr.status == host::load_status::init_failed)
		message("the module's entry failed: " + lr.error);

	// Let the stream's state changes, queued on the main loop at connect, arrive.
	if (lr.status == host::load_status::ok && st_) {
		// The wait also ends if the stream stops or the module leaves. If nothing happens within a
		// second, the run goes on with the stream as it is.
		ctx.run_until([&] {
			return st_->state() == QV_STREAM_STATE_STREAMING || stream_stopped(*st_) ||
			       mod_->state() != host::module_state::live;
		}, std::chrono::seconds(1));
	}
	take_buffers();
	if (!opt_.json) {
		// Printed and flushed before the run, so it can be seen while the run is still going.
		print_published(stdout, s_);
		fflush(stdout);
	}

	if (lr.status == host::load_status::ok) {
		if (opt_.record && !open_record()) {
			// refused before running
		} else if (!st_) {
			message("the module created no stream: nothing to run");
		} else {
			status_ = !opt_.json && isatty(STDERR_FILENO);
			if (!opt_.json) {
				std::string what = opt_.cycles ? std::to_string(*opt_.cycles) + " cycles" : std::string();
				// With 100 cycles and a limit of 2.5 s the text is "100 cycles, at most 2.5 s";
				// with the limit alone it is "2.5 s".
				if (const auto lim = opt_.time_limit()) {
					char buf[48];
					snprintf(buf, sizeof buf, "%s%g s", what.empty() ? "" : ", at most ", *lim);
					what += buf;
				}
				printf("running:     %s%s\n", what.c_str(), opt_.freewheel ? " (freewheel)" : "");
				fflush(stdout);
			}
			run_stream();
		}
	}
	teardown();
	s_.rt_allocations = host::rt_allocations() - rt_before;
	s_.thread_violations = host::thread_violations() - violations_before;
	s_.leaks = minus(host::live_objects(), baseline);
	// Comes last, because the verdict rests on the leaks, the statistics and the record's errors
	// gathered above.
	finish();

	if (opt_.json)
		print_json(s_);
	else
		print_report(stdout, s_);
	fflush(stdout);
	return s_.exit_status;
}

// The exit status and its reason; the more serious finding wins.
void runner::finish()
{
	// The host's own verdict, from every stream of the module, whether the entry then failed
	// or went on without the stream.
	if (mod_)
		for (const auto &st : mod_->streams())
			if (std::string why = st->param_error(); !why.empty()) {
				s_.param_refused = "stream '" + st->name() + "': " + why;
				break;
			}
	const bool init_failed = s_.init_result && *s_.init_result < 0;
	const bool bad_param = s_.param_refused.has_value();
	// Needs at least one cycle, so a run that ended before the first is not blamed on the module.
	const bool no_buffers = s_.ran && s_.stats && s_.stats->cycles > 0 && s_.stats->queued == 0;
	const bool io_error = record_failed_ || (s_.record && s_.record->opened && !s_.record->error.empty());
	// The first match decides: a refused recording that also leaves a stream behind ends as
	// unclean, not as refused.
	if (any(s_.leaks)) {
		s_.exit_status = exit_unclean;
		s_.exit_reason = "unclean end: the host still holds objects or found dangling hooks";
	} else if (bad_param) {
		s_.exit_status = exit_bad_param;
		s_.exit_reason = "the host refused the module's stream parameter";
	} else if (init_failed) {
		s_.exit_status = exit_init;
		s_.exit_reason = "init failure";
	} else if (record_refused_) {
		s_.exit_status = exit_record_refused;
		s_.exit_reason = "record refused";
	} else if (no_buffers) {
		s_.exit_status = exit_no_buffers;
		s_.exit_reason = "the module never queued a buffer";
	} else if (io_error) {
		s_.exit_status = exit_failure;
		s_.exit_reason = "the record file could not be written";
	} else {
		s_.exit_status = exit_ok;
		s_.exit_reason = "clean run";
	}
	if (s_.exit_status == exit_no_buffers)
		message("the module never queued a buffer in " + std::to_string(s_.stats->cycles) + " cycles");
	if (s_.exit_status == exit_bad_param)
		message("the host refused the module's stream parameter as malformed: " + *s_.param_refused);
	if (s_.exit_status == exit_unclean)
		message("unclean end: the host still holds " + std::to_string(s_.leaks.properties) + " property sets, " +
			std::to_string(s_.leaks.streams) + " streams, " + std::to_string(s_.leaks.cores) + " cores, " +
			std::to_string(s_.leaks.hooks) + " dangling hooks");
}

} // namespace

int main(int argc, char **argv)
{
	options opt;
	std::string error;
	if (!parse_options(argc, argv, &opt, &error)) {
		message(error);
		fprintf(stderr, "Try '%s --help' for more information.\n", program);
		return exit_usage;
	}
	if (opt.help) {
		fputs(usage_text(), stdout);
		return exit_ok;
	}
	if (opt.version) {
		printf("%s\n", version_text);
		return exit_ok;
	}
	// Declared after opt, which it refers to, and so destroyed before it.
	runner r(opt);
	return r.run();
}
