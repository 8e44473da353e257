// quorvel-run: loads a module into the stand-in host, shows what it published, drives its
// stream, and reports what happened and what the host still holds.
#include "compare.h"
#include "error_text.h"
#include "host/host.h"
#include "log.h"
#include "options.h"
#include "record.h"
#include "report.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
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
// every few milliseconds while recording. The host makes it larger when a chunk (or, in
// freewheel, a cycle) needs more.
constexpr size_t record_ring_bytes = 16u << 20;
// The recording is drained and written this many bytes at a time, so that neither the copy
// nor the converted samples grow with the ring.
constexpr size_t record_slice_bytes = 4u << 20;
// How long the run may see no new cycle before it gives up, when that is longer than a few
// cycle periods.
constexpr std::chrono::seconds stall_limit{5};
constexpr std::chrono::milliseconds status_period{250};
// The reason the runner gives the host when it unloads a module still loaded at the end.
constexpr const char *unload_reason = "end of run";

// An atomic, not a volatile sig_atomic_t: the signal may be taken on any of the runner's threads
// (the driver's among them), and the main loop reads it on its own.
std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "written in a signal handler");
// The main loop's eventfd while the context lives, else -1.
std::atomic<int> wake_fd{-1};

void wake_loop(int fd)
{
	if (fd >= 0) {
		const uint64_t one = 1;
		ssize_t r = write(fd, &one, sizeof one);
		(void)r;
	}
}

// Only sets the flag and wakes the main loop: both are async-signal-safe. A second signal
// takes the default action (SA_RESETHAND), so a stuck run can still be interrupted.
void on_signal(int sig)
{
	const int saved = errno;
	stop_signal = sig;
	wake_loop(wake_fd.load(std::memory_order_relaxed));
	errno = saved;
}

// Installed before main, from the executable's pre-initialisation array: the dynamic loader calls
// it once every library is mapped and relocated and before any of their constructors runs, so
// that a signal from then on ends the run with its report rather than killing it. The two
// signals are unblocked too: one that came while they were blocked (a parent may start us so,
// to lose none before this) is pending and is handled now.
void install_signal_handlers(int, char **, char **)
{
	struct sigaction sa {};
	sa.sa_handler = on_signal;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = SA_RESETHAND;
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGTERM);
	sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

[[gnu::section(".preinit_array"), gnu::used]] void (*const early_signal_handlers)(int, char **, char **) =
	install_signal_handlers;

// Lets a signal wake the main loop for as long as the context (and so its eventfd) lives.
class signal_wake {
public:
	explicit signal_wake(int fd)
	{
		wake_fd.store(fd);
		if (stop_signal != 0)
			wake_loop(fd); // came before the loop existed
	}
	~signal_wake() { wake_fd.store(-1); }
	signal_wake(const signal_wake &) = delete;
	signal_wake &operator=(const signal_wake &) = delete;
};

// Relays the host's log lines while a run lasts.
log_relay *relay = nullptr;

// Everything the runner writes to stderr, after the host's log lines written before it.
void to_stderr(const std::string &text)
{
	if (relay != nullptr)
		relay->print(text);
	else
		fputs(text.c_str(), stderr);
}

// One line on stderr. Messages quote module names, paths, option values and the module's own
// texts, so their control bytes are escaped.
void message(const std::string &text)
{
	to_stderr(std::string(program) + ": " + qv::tools::printable(text) + "\n");
}

class relay_scope {
public:
	explicit relay_scope(log_relay *r) { relay = r; }
	~relay_scope() { relay = nullptr; }
	relay_scope(const relay_scope &) = delete;
	relay_scope &operator=(const relay_scope &) = delete;
};

// The report as one JSON object on stdout. The texts in it come from the command line and the
// module, so bytes that are not UTF-8 are replaced rather than allowed to stop the output.
void print_json(const run_summary &s)
{
	printf("%s\n", to_json(s).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
}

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

bool stream_stopped(const host::stream_record &st)
{
	const auto state = st.state();
	return st.destroyed() || state == QV_STREAM_STATE_ERROR || state == QV_STREAM_STATE_UNCONNECTED;
}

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

class runner {
public:
	explicit runner(const options &opt) : opt_(opt) {}
	int run();

private:
	host::options host_options();
	bool setup_cancelled();
	void compare_record();
	void update_reference();
	void take_published(const host::load_result &lr);
	void take_buffers();
	bool open_record();
	void drain_record();
	void account_record(const host::driver_stats &st);
	void run_stream();
	void teardown();
	void finish();
	void status_line(bool last);

	const options &opt_;
	run_summary s_;
	host::context *ctx_ = nullptr;
	std::shared_ptr<host::module_record> mod_;
	std::shared_ptr<host::stream_record> st_;
	recorder rec_;
	std::vector<uint8_t> record_bytes_;
	bool record_refused_ = false;
	bool record_failed_ = false;
	bool record_io_error_ = false;	 // writing or closing the open file failed
	bool record_incomplete_ = false; // bytes of the stream are not in the file
	bool record_limit_ = false;	 // the file reached its container's size limit
	bool status_ = false;
	bool status_shown_ = false;
	// The time limit also bounds the host's set-up of the stream (its buffer pool), counted
	// from the load.
	std::optional<clock_type::time_point> setup_deadline_;
	bool setup_timed_out_ = false;
};

host::options runner::host_options()
{
	host::options ho;
	ho.context_core = opt_.context_core;
	ho.remote_names = opt_.remote_names;
	ho.driver.quantum = opt_.quantum;
	if (opt_.buffers)
		ho.driver.buffers = *opt_.buffers;
	ho.driver.buffer_bytes = opt_.buffer_bytes;
	ho.driver.freewheel = opt_.freewheel;
	ho.driver.max_cycles = opt_.cycles.value_or(0);
	ho.driver.record_bytes = opt_.record ? record_ring_bytes : 0;
	ho.driver.cancel_setup = [this] { return setup_cancelled(); };
	return ho;
}

// Asked by the host between slices of the pool's fill: a signal or the time limit stops it.
bool runner::setup_cancelled()
{
	if (stop_signal != 0)
		return true;
	if (setup_deadline_ && clock_type::now() >= *setup_deadline_)
		setup_timed_out_ = true;
	return setup_timed_out_;
}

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
		record_refused_ = !record_failed_;
	}
	s_.record = r;
	return ok;
}

void runner::drain_record()
{
	if (!rec_.is_open() || !st_)
		return;
	// At most a ring's worth per call, so that a driver that refills the ring as fast as it is
	// written cannot keep the loop here.
	const uint64_t ring = std::max<uint64_t>(record_ring_bytes, uint64_t{s_.buffer_count.value_or(0)} *
									    s_.block_bytes.value_or(0));
	for (uint64_t taken = 0; taken < ring && rec_.is_open();) {
		record_bytes_.clear();
		const size_t n = st_->drain_recording(record_bytes_, record_slice_bytes);
		if (n == 0)
			return;
		taken += n;
		std::string err;
		if (!rec_.write(record_bytes_.data(), record_bytes_.size(), &err)) {
			message(err);
			s_.record->error = err;
			record_io_error_ = true;
			rec_.close(nullptr);
		}
		if (n < record_slice_bytes)
			return;
	}
}

void runner::status_line(bool last)
{
	if (!status_)
		return;
	if (last) {
		if (status_shown_)
			to_stderr("\r\033[K");
		return;
	}
	const host::driver_stats t = st_->stats();
	char line[160];
	snprintf(line, sizeof line, "\rcycles %llu  frames %llu  empty %llu  misses %llu\033[K",
		 static_cast<unsigned long long>(t.cycles), static_cast<unsigned long long>(t.frames),
		 static_cast<unsigned long long>(t.empty_cycles), static_cast<unsigned long long>(t.deadline_misses));
	to_stderr(line);
	status_shown_ = true;
}

// Every byte of the stream that is not in the file counts as dropped and fails the run, with a
// message for each reason.
void runner::account_record(const host::driver_stats &st)
{
	record_summary &r = *s_.record;
	// Partial frames the host left out count as dropped, like the ones the file writer could
	// not complete.
	r.bytes_dropped += st.record_dropped + st.record_trimmed;
	std::vector<std::string> why;
	if (st.record_dropped != 0)
		why.push_back("the recording lost " + std::to_string(st.record_dropped) +
			      " bytes: the file writer fell behind the cycles and the host's recorder ring was full");
	if (const uint64_t partial = st.record_trimmed + rec_.bytes_partial(); partial != 0)
		why.push_back("the recording left out " + std::to_string(partial) + " bytes of partial frames: chunks " +
			      "that do not end on a whole frame of " + std::to_string(rec_.plan().frame_bytes) + " bytes");
	if (rec_.full())
		why.push_back("the recording stopped after " + std::to_string(rec_.frames_written()) + " frames, " +
			      std::to_string(rec_.bytes_past_limit()) + " bytes of the stream not recorded: " +
			      rec_.plan().limit_reason);
	for (const auto &w : why) {
		message(w);
		r.error += (r.error.empty() ? "" : "; ") + w;
	}
	record_incomplete_ = !why.empty();
	record_limit_ = rec_.full();
}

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
	const auto deadline =
		limit ? start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(*limit))
		      : clock_type::time_point::max();
	size_t next = 0;
	uint64_t last_cycles = 0;
	auto last_progress = start;
	auto next_status = start;

	auto cycles = [&] { return st_->stats().cycles; };
	auto event_due = [&] { return next < s_.injections.size() && cycles() >= s_.injections[next].event.cycles; };
	auto cycles_done = [&] { return opt_.cycles && cycles() >= *opt_.cycles; };
	// The module's own request is seen at once; its state changes when the loop runs it.
	auto module_gone = [&] {
		return mod_->state() != host::module_state::live || !mod_->unload().requested_by.empty();
	};

	for (;;) {
		const auto now = clock_type::now();
		// The driver stops at the cycle of the next event, so that the event comes after exactly
		// that many cycles; it goes on to the next event's cycle unless the events end the run.
		bool injected = false;
		while (event_due() && !module_gone()) {
			injection &inj = s_.injections[next++];
			inj.at_cycle = cycles();
			inj.done = true;
			inject(ctx, inj.event);
			injected = true;
		}
		if (injected && !module_gone() && !stream_stopped(*st_))
			st_->pause_at(next < s_.injections.size() ? std::optional<uint64_t>(s_.injections[next].event.cycles)
								 : std::nullopt);
		drain_record();
		if (stop_signal != 0) {
			s_.ended_by = std::string("signal ") + (stop_signal == SIGINT ? "SIGINT" : "SIGTERM");
			break;
		}
		if (setup_timed_out_) {
			s_.ended_by = "the time limit, while the host filled the buffer pool";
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
		if (rec_.is_open() && rec_.full()) {
			s_.ended_by = "the record file's size limit";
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
			const double period = t.rate != 0 ? static_cast<double>(t.quantum) / t.rate : 0;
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
			next_status = now + status_period;
		}
		// Wake for the next event, the cycle count, a signal, the status line and the recorder.
		auto step = std::chrono::duration_cast<std::chrono::nanoseconds>(
			std::min(deadline, now + (rec_.is_open() ? std::chrono::milliseconds(10) : status_period)) - now);
		// A freewheeling driver that waits for room in the recorder ring wakes the loop: the
		// recording is drained at once.
		ctx.run_until(
			[&] {
				drain_record();
				return stop_signal != 0 || event_due() || cycles_done() || module_gone() ||
				       stream_stopped(*st_) || (rec_.is_open() && rec_.full());
			},
			std::max(step, std::chrono::nanoseconds(0)));
	}
	status_line(true);
	s_.elapsed_s = std::chrono::duration<double>(clock_type::now() - start).count();
	s_.stream_state = qv_stream_state_as_string(st_->state());
	s_.stream_error = st_->error();
}

void runner::teardown()
{
	host::context &ctx = *ctx_;
	if (!mod_)
		return;
	if (mod_->state() == host::module_state::live && mod_->unload().requested_by.empty())
		ctx.unload(mod_, unload_reason);
	ctx.run_until([&] {
		drain_record();
		return mod_->state() == host::module_state::destroyed;
	}, std::chrono::seconds(2));
	drain_record();
	if (rec_.is_open()) {
		std::string err;
		if (!rec_.close(&err)) {
			message(err);
			s_.record->error = err;
			record_io_error_ = true;
		}
	}
	if (s_.record && s_.record->opened) {
		s_.record->frames = rec_.frames_written();
		s_.record->bytes_dropped = rec_.bytes_dropped();
		s_.record->channel_map = rec_.channel_map_stored();
		s_.record->frame_limit = rec_.plan().frame_limit;
	}
	s_.unload = mod_->unload();
	s_.destroyed_by_runner = s_.unload->requested_by == "host" && s_.unload->reason == unload_reason;
	s_.module_state = host::module_state_name(mod_->state());
	if (st_) {
		s_.stats = st_->stats();
		if (s_.record && s_.record->opened)
			account_record(*s_.stats);
		if (!s_.stream_state)
			s_.stream_state = qv_stream_state_as_string(st_->state());
	}
}

int runner::run()
{
	// Made before the context and gone after it, so that no host thread logs into a closed pipe.
	log_relay logs;
	relay_scope relaying(&logs);
	s_.module = opt_.module;
	s_.args = opt_.args;
	s_.load_status = "not-run";

	if (opt_.log_level)
		host::set_log_level(*opt_.log_level);
	if (opt_.log_topics && host::set_log_topics(*opt_.log_topics) < 0) {
		message("bad value '" + *opt_.log_topics + "' for --log-topics: GLOB:LEVEL pairs such as 'mod.*:4,host:2' are needed");
		to_stderr(std::string("Try '") + program + " --help' for more information.\n");
		return exit_usage;
	}

	host::reset_hook_errors();
	const host::leak_counts before_args = host::live_objects();
	if (opt_.args) {
		// The host's own parser, so the verdict is the one the module's entry would get.
		host::property_text_error error;
		const int res = host::check_property_text(*opt_.args, &error);
		if (res < 0) {
			if (res == -EINVAL) {
				s_.args_error = error;
				s_.load_error = "the module arguments do not parse: " + std::to_string(error.line) + ":" +
						std::to_string(error.column) + ": " + error.message;
				message(*s_.load_error);
				to_stderr(qv::tools::caret_snippet(*opt_.args, error.offset));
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
	signal_wake wake(ctx.wake_fd());
	host::reset_hook_errors();
	const host::leak_counts baseline = host::live_objects();
	const uint64_t rt_before = host::rt_allocations();
	const uint64_t violations_before = host::thread_violations();

	if (const auto lim = opt_.time_limit())
		setup_deadline_ = clock_type::now() +
				  std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(*lim));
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
	s_.remotes = ctx.remotes();
	s_.refused_remotes = ctx.refused_remotes();
	for (const std::string &name : s_.refused_remotes) {
		std::string known;
		for (const std::string &r : s_.remotes)
			known += (known.empty() ? "" : ", ") + r;
		message("the module asked for the remote '" + name + "', which does not exist; the remotes are " + known +
			" (--remote-names LIST adds more)");
	}
	// Before the stream starts, so that an event after 0 cycles comes before the first.
	if (lr.status == host::load_status::ok && st_ && !opt_.after.empty())
		st_->pause_at(opt_.after.front().cycles);

	// Let the stream's state changes, queued on the main loop at connect, arrive; not when a
	// signal came already, which ends the run before its first cycle.
	if (lr.status == host::load_status::ok && st_ && stop_signal == 0) {
		ctx.run_until([&] {
			return stop_signal != 0 || st_->state() == QV_STREAM_STATE_STREAMING || stream_stopped(*st_) ||
			       mod_->state() != host::module_state::live;
		}, std::chrono::seconds(1));
	}
	take_buffers();
	setup_deadline_.reset(); // from here on the run's own time limit counts
	if (st_ && !st_->setup_error().empty()) {
		s_.setup_error = st_->setup_error();
		message("the host could not set the stream up, so it never ran: " + *s_.setup_error);
	}
	if (!opt_.json) {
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
	compare_record();
	finish();
	update_reference();

	if (opt_.json)
		print_json(s_);
	else
		print_report(stdout, s_);
	fflush(stdout);
	return s_.exit_status;
}

// --compare: once the record file is closed and whole, it is read back and checked against the
// reference; --update-reference leaves that to update_reference().
void runner::compare_record()
{
	if (!opt_.compare || opt_.update_reference || !s_.record || !s_.record->opened || record_io_error_)
		return;
	s_.compare = compare_sound_files(s_.record->path, *opt_.compare, opt_.tolerance);
	const compare_result &c = *s_.compare;
	if (!c.error.empty()) {
		message("cannot compare with the reference: " + c.error);
		return;
	}
	if (c.equal)
		return;
	char values[160];
	snprintf(values, sizeof values, " (recording %.9g, reference %.9g; %.6g LSB apart at most, tolerance %u LSB)",
		 c.recording_value, c.reference_value, c.max_lsb, c.tolerance);
	std::string what = "the recording differs from the reference '" + c.reference + "': first at frame " +
			   std::to_string(*c.first_frame) + ", channel " + std::to_string(c.first_channel);
	if (c.frames != c.reference_frames && *c.first_frame >= std::min(c.frames, c.reference_frames))
		what += " (the recording has " + std::to_string(c.frames) + " frames, the reference " +
			std::to_string(c.reference_frames) + ")";
	else
		what += values;
	what += "; " + std::to_string(c.samples_outside) + " samples outside the tolerance";
	message(what);
	if (!c.diff_path.empty())
		message("the difference (recording - reference) is in '" + c.diff_path + "'");
	else
		message(c.diff_error);
}

void runner::update_reference()
{
	if (!opt_.compare || !opt_.update_reference || !s_.record || !s_.record->opened)
		return;
	if (s_.exit_status != exit_ok) {
		message("the reference '" + *opt_.compare + "' is left as it was: the run was not clean");
		return;
	}
	std::string err;
	if (!replace_file(s_.record->path, *opt_.compare, &err)) {
		message("cannot write the reference: " + err);
		s_.exit_status = exit_failure;
		s_.exit_reason = "the reference could not be written";
		return;
	}
	s_.reference_written = *opt_.compare;
	message("reference written: '" + *opt_.compare + "' (" + std::to_string(s_.record->frames) + " frames)");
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
	const bool no_buffers = s_.ran && s_.stats && s_.stats->cycles > 0 && s_.stats->queued == 0;
	// What a module must never do in process: write where the host did not lend it, describe
	// its samples with a stride other than the format's, or allocate.
	const uint64_t outside = s_.stats ? s_.stats->chunk_out_of_bounds : 0;
	const uint64_t bad_stride = s_.stats ? s_.stats->chunk_bad_stride : 0;
	const bool rt_rule = outside != 0 || bad_stride != 0 || s_.rt_allocations != 0;
	const bool io_error = record_failed_ || record_io_error_;
	const bool differs = s_.compare && !s_.compare->equal;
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
	} else if (rt_rule) {
		s_.exit_status = exit_rt_rule;
		s_.exit_reason = "the module broke a real-time rule";
	} else if (no_buffers) {
		s_.exit_status = exit_no_buffers;
		s_.exit_reason = "the module never queued a buffer";
	} else if (s_.setup_error) {
		s_.exit_status = exit_failure;
		s_.exit_reason = "the host could not set the stream up";
	} else if (io_error) {
		s_.exit_status = exit_failure;
		s_.exit_reason = "the record file could not be written";
	} else if (record_incomplete_) {
		s_.exit_status = exit_failure;
		s_.exit_reason = record_limit_ ? "the recording stopped at the record file's size limit"
					       : "the recording lost bytes of the stream";
	} else if (differs) {
		s_.exit_status = exit_failure;
		s_.exit_reason = s_.compare->error.empty() ? "the recording differs from the reference"
							   : "the recording cannot be compared with the reference";
	} else {
		s_.exit_status = exit_ok;
		s_.exit_reason = "clean run";
	}
	if (s_.exit_status == exit_rt_rule) {
		std::string what;
		auto add = [&what](uint64_t n, const char *one, const char *many) {
			if (n != 0)
				what += (what.empty() ? "" : ", ") + std::to_string(n) + " " + (n == 1 ? one : many);
		};
		add(outside, "chunk outside its block", "chunks outside their block");
		add(bad_stride, "chunk with a stride other than the frame size",
		    "chunks with a stride other than the frame size");
		add(s_.rt_allocations, "allocation on the real-time thread", "allocations on the real-time thread");
		message("the module broke a real-time rule: " + what);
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
	runner r(opt);
	return r.run();
}
