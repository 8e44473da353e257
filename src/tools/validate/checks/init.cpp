// The checks of the module's entry: what it makes of argument texts of every shape, and how it
// takes the failure of each fallible host call it makes.
//
// Both run their trials in a grandchild process, one per batch, that shares a block of memory
// with the check's process. Before each trial the grandchild copies what it is about to try (a
// label and the exact input) into that block, so that when a trial crashes, aborts or hangs, the
// check's process still has it: it names the signal or the time-out together with that input.
// Nothing has to run inside a process the module may have wrecked (a signal handler there could
// find the heap or the stack broken), and the cost is one fork per batch, not per trial. A batch
// ends at its first failing trial. With --in-process the trials run in the check's own process,
// for a debugger, and a crash is the debugger's to show.
#include "capture.h"
#include "checks.h"
#include "containment.h"
#include "plots.h"
#include "session.h"

#include "host/host.h"

#include <oru/utils/result.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qv::validate {
namespace {

// ---- trials in a grandchild ----

constexpr size_t max_label = 512;
constexpr size_t max_input = 1 << 20;
constexpr size_t max_text = 8192;

// The block the grandchild writes and the check's process reads. Only the counter is read while
// the grandchild runs (to see that it moves on); the rest once it has ended.
struct trial_block {
	std::atomic<uint64_t> started{0}; // trials begun
	std::atomic<int> state{0};	  // 0 running, 1 every trial passed, 2 a trial failed
	size_t label_len = 0;
	char label[max_label];
	size_t input_len = 0;
	bool input_cut = false;
	char input[max_input];
	size_t reason_len = 0;
	char reason[max_text];
	size_t figures_len = 0;
	char figures[max_text]; // "name\tvalue\n" each
};
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
	      "the counters are shared between processes");

size_t copy_in(char *dst, size_t cap, std::string_view s)
{
	const size_t n = std::min(cap, s.size());
	memcpy(dst, s.data(), n);
	return n;
}

// What a batch's body sees.
class trials {
public:
	explicit trials(trial_block *b) : b_(b) {}
	// Before each trial: what it tries, where the check's process finds it if the trial never
	// comes back.
	void begin(std::string_view label, std::string_view input)
	{
		b_->label_len = copy_in(b_->label, max_label, label);
		b_->input_len = copy_in(b_->input, max_input, input);
		b_->input_cut = input.size() > max_input;
		b_->started.fetch_add(1, std::memory_order_release);
	}
	// A figure for the result, whatever the verdict.
	void figure(std::string_view name, std::string_view value)
	{
		const std::string rec = std::string(name) + "\t" + std::string(value) + "\n";
		if (rec.size() <= max_text - b_->figures_len)
			b_->figures_len += copy_in(b_->figures + b_->figures_len, max_text - b_->figures_len, rec);
	}

private:
	trial_block *b_;
};

// Returns the reason of the first failing trial (the last one begun), or empty.
using batch_body = std::function<std::string(trials &)>;

std::string signal_text(int sig)
{
	const char *abbrev = sigabbrev_np(sig);
	return std::string("killed by signal ") + (abbrev != nullptr ? std::string("SIG") + abbrev : std::to_string(sig)) +
	       " (" + strsignal(sig) + ")";
}

// What the grandchild wrote to its stderr (its first and last part), passed on to this
// process's stderr so that it stays in the check's output.
std::string take_output(const output_capture &capture)
{
	const std::string text = capture.text();
	for (size_t done = 0; done < text.size();) {
		const ssize_t w = write(2, text.data() + done, text.size() - done);
		if (w <= 0 && errno != EINTR)
			break;
		done += w > 0 ? static_cast<size_t>(w) : 0;
	}
	return text;
}

// Runs body in a grandchild (in this process with --in-process) and turns what happened into
// the check's result: pass, or fail with the label and the input of the trial that failed.
// A trial that does not end within per_trial is taken as hanging.
check_result run_batch(const check_env &env, std::chrono::milliseconds per_trial, const batch_body &body)
{
	check_result r;
	const size_t size = sizeof(trial_block);
	void *mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (mem == MAP_FAILED)
		return {verdict::fail, std::string("mmap: ") + strerror(errno), {}, {}};
	trial_block *b = new (mem) trial_block;
	std::string why; // of an ending that is not the body's own verdict
	std::string sanitizer_after; // a report that came after the body's own failure
	if (env.in_process) {
		trials t(b);
		const std::string reason = body(t);
		b->reason_len = copy_in(b->reason, max_text, reason);
		b->state.store(reason.empty() ? 1 : 2);
	} else {
		// The grandchild's stderr, to find a sanitizer's report in: a sanitizer ends the process
		// with a status of its own rather than with the signal. Read as it comes, its first and
		// last part kept, so that a module that floods it costs no memory.
		int err_pipe[2];
		if (pipe2(err_pipe, O_CLOEXEC) != 0) {
			munmap(mem, size);
			return {verdict::fail, std::string("pipe: ") + strerror(errno), {}, {}};
		}
		fcntl(err_pipe[0], F_SETPIPE_SZ, 1 << 20);
		fcntl(err_pipe[0], F_SETFL, fcntl(err_pipe[0], F_GETFL) | O_NONBLOCK);
		const int err_fd = err_pipe[0];
		output_capture err_out;
		fflush(nullptr);
		const pid_t pid = fork();
		if (pid < 0) {
			close(err_pipe[1]);
			close(err_fd);
			munmap(mem, size);
			return {verdict::fail, std::string("fork: ") + strerror(errno), {}, {}};
		}
		if (pid == 0) {
			dup2(err_pipe[1], 2);
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			const struct rlimit no_core = {0, 0};
			setrlimit(RLIMIT_CORE, &no_core); // a crash is expected here, a core file is not
			trials t(b);
			const std::string reason = body(t);
			b->reason_len = copy_in(b->reason, max_text, reason);
			b->state.store(reason.empty() ? 1 : 2, std::memory_order_release);
			// _exit skips the leak check a sanitizer runs at exit: run it here, so that its
			// report reaches the output read below.
			run_leak_check();
			fflush(nullptr);
			_exit(0);
		}
		close(err_pipe[1]);
		uint64_t seen = 0;
		auto since = std::chrono::steady_clock::now();
		int status = 0;
		bool err_open = true;
		for (;;) {
			if (err_open)
				err_open = err_out.pump(err_fd);
			const pid_t w = waitpid(pid, &status, WNOHANG | WUNTRACED);
			if (w == pid && WIFSTOPPED(status)) {
				const int sig = WSTOPSIG(status);
				kill(pid, SIGKILL);
				waitpid(pid, &status, 0);
				why = "the trial process was stopped by signal " + signal_name(sig) + ": killed at once";
				break;
			}
			if (w == pid)
				break;
			if (w < 0 && errno != EINTR) {
				why = std::string("waitpid: ") + strerror(errno);
				break;
			}
			const uint64_t now_started = b->started.load(std::memory_order_acquire);
			const auto now = std::chrono::steady_clock::now();
			if (now_started != seen) {
				seen = now_started;
				since = now;
			} else if (now - since > per_trial) {
				kill(pid, SIGKILL);
				waitpid(pid, &status, 0);
				why = "no return within " + std::to_string(per_trial.count()) + " ms";
				break;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		kill_strays({}); // what the trials started holds the pipe too
		if (err_open)
			err_out.pump(err_fd);
		const std::string sanitizer = sanitizer_first_line(take_output(err_out));
		close(err_fd);
		if (why.empty() && !sanitizer.empty() && b->state.load(std::memory_order_acquire) == 2) {
			// A trial failed and said why; the report (a leak check at the end, of what that
			// trial left) comes after it.
			sanitizer_after = sanitizer;
		} else if (why.empty() && !sanitizer.empty()) {
			if (b->state.load(std::memory_order_acquire) == 0) {
				why = "a sanitizer reported an error: " + sanitizer;
			} else {
				// It went on after the report, so which trial it came from is not known.
				b->label_len = 0;
				b->input_len = 0;
				why = "a sanitizer reported an error while the trials ran: " + sanitizer;
			}
		}
		if (why.empty()) {
			if (WIFSIGNALED(status))
				why = signal_text(WTERMSIG(status));
			else if (b->state.load(std::memory_order_acquire) == 0)
				why = "the trial process ended with status " +
				      std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + " before finishing";
		}
	}
	const std::string label(b->label, b->label_len);
	std::string input(b->input, b->input_len);
	const std::string figures(b->figures, b->figures_len);
	for (size_t at = 0; at < figures.size();) {
		const size_t tab = figures.find('\t', at), nl = figures.find('\n', at);
		if (tab == std::string::npos || nl == std::string::npos || tab > nl)
			break;
		r.figures.emplace_back(figures.substr(at, tab - at), figures.substr(tab + 1, nl - tab - 1));
		at = nl + 1;
	}
	r.figures.emplace_back("trials", std::to_string(b->started.load()));
	const int state = b->state.load();
	if (!why.empty() || state != 1) {
		r.v = verdict::fail;
		const std::string what = why.empty() ? std::string(b->reason, b->reason_len) : why;
		r.reason = label.empty() ? what : label + ": " + what;
		if (b->input_cut)
			input += " [cut at " + std::to_string(max_input) + " bytes]";
		r.input = input;
		// Kept apart from the reason too, which the parent replaces when a sanitizer spoke.
		if (!label.empty())
			r.figures.emplace_back("trial", label);
		r.figures.emplace_back("seed", std::to_string(env.seed));
		if (!sanitizer_after.empty())
			r.figures.emplace_back("then", "a sanitizer reported an error: " + sanitizer_after);
	}
	b->~trial_block();
	munmap(mem, size);
	return r;
}

std::chrono::milliseconds trial_limit(const check_env &env)
{
	return std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(env.timeout / 4),
			  std::chrono::milliseconds(1000), std::chrono::milliseconds(10000));
}

// Quiet while trying hundreds of texts the module is right to complain about; restored after.
class quiet_log {
public:
	quiet_log() : saved_(host::log_level()) { host::set_log_level(0); }
	~quiet_log() { host::set_log_level(saved_); }
	quiet_log(const quiet_log &) = delete;
	quiet_log &operator=(const quiet_log &) = delete;

private:
	int saved_;
};

std::string refusal_text(int res)
{
	return std::to_string(res) + " (" + oru_strerror(res) + ")";
}

// Why a result is no refusal: one of -1 .. -4095 is.
bool is_errno_refusal(int res)
{
	return res <= -1 && res >= -4095;
}

// ---- init.arguments ----

// Deterministic across standard libraries: the engine's output is fixed by the standard, the
// distributions are not, so none is used.
class rng {
public:
	explicit rng(uint64_t seed) : g_(seed) {}
	size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(g_() % n); }

private:
	std::mt19937_64 g_;
};

bool key_byte(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
	       c == '-' || c == ':';
}

// The words right before each '=' in a text ("( audio.rate=<sample rate> )" gives audio.rate),
// each once, in order.
void add_keys(std::string_view text, std::vector<std::string> *keys)
{
	for (size_t i = 0; i < text.size(); i++) {
		if (text[i] != '=')
			continue;
		size_t start = i;
		while (start > 0 && key_byte(text[start - 1]))
			start--;
		if (start == i)
			continue;
		const std::string k(text.substr(start, i - start));
		if (std::find(keys->begin(), keys->end(), k) == keys->end())
			keys->push_back(k);
	}
}

std::string repeat(std::string_view s, size_t n)
{
	std::string out;
	out.reserve(s.size() * n);
	for (size_t i = 0; i < n; i++)
		out += s;
	return out;
}

std::string join(const std::string &a, const std::string &b)
{
	return a.empty() ? b : b.empty() ? a : a + " " + b;
}

// Values of every shape a property can be given, and many it cannot.
std::vector<std::string> interesting_values()
{
	return {
		// numbers
		"0", "1", "-1", "48000", "-48000", "2147483647", "2147483648", "-2147483648", "-2147483649",
		"4294967295", "4294967296", "18446744073709551615", "18446744073709551616",
		"99999999999999999999999999999999999999", "-99999999999999999999999999999999999999", "1e400",
		"-1e-400", "1.5", "-0", "+7", "007", "0x7fffffff", "0b101", "NaN", "inf", "256/48000", "0/0",
		"1/0", "-1/48000", "4294967296/48000",
		// words and strings
		"", "\"\"", "\"a quoted value\"", "'single quoted'", "\"unterminated", "unterminated\"",
		"\"escapes \\\" \\\\ \\n \\u00e9 \\ud83d\\ude00\"", "\"\\ud800 lone surrogate\"", "\"\\u0000\"",
		"\"\\x\"", "true", "false", "null", "S16", "F32LE", "U8", "NOPE",
		// containers
		"[ ]", "[ FL FR ]", "[ FL, FR, ]", "[ FL FR FC LFE RL RR SL SR ]", "[ XX YY ]", "[ 1 2 3 ]",
		"[ [ FL ] ]", "[", "]", "{ }", "{", "}", "{ a=1 b={ c=[ 1 2 ] } }", "{ a }", "{ =1 }", "[ FL } ",
		"=", "==", ":", ",", "\\",
		// bytes that are not UTF-8, control bytes
		"\xff\xfe", "\xc3(", "\xe2\x82", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\xaf", "\x01\x02\x1b[31m",
		"a\tb", "a\nb=c", "a\rb", "\x7f", "\"\x01\x1f\"",
		// long values
		repeat("9", 4096), "-" + repeat("9", 4096), repeat("a", 8192), "\"" + repeat("x y ", 4096) + "\"",
		"[ " + repeat("FL ", 2000) + "]", repeat("\xff", 2048),
		// deep nesting, closed and not
		repeat("[ ", 1500) + repeat("] ", 1500), repeat("{ a=", 1000) + repeat("} ", 1000), repeat("[", 5000),
		repeat("{", 3000),
	};
}

// A few hundred argument texts from the keys and ARGS, the same for a seed.
std::vector<std::string> argument_inputs(const std::vector<std::string> &keys_in, const check_env &env)
{
	const std::vector<std::string> keys = keys_in.empty() ? std::vector<std::string>{"key"} : keys_in;
	const std::vector<std::string> values = interesting_values();
	const std::string args = env.has_args ? env.args : std::string();
	rng g(env.seed);
	std::vector<std::string> out;
	auto pick = [&](const std::vector<std::string> &v) -> const std::string & { return v[g.below(v.size())]; };

	// A well-formed text: ARGS and every key with a value of each shape in turn.
	static const char *const shapes[] = {"48000", "\"a quoted value\"", "[ FL FR ]", "{ k=v n=[ 1 2 ] }"};
	std::string base = args;
	for (size_t i = 0; i < keys.size(); i++)
		base = join(base, keys[i] + "=" + shapes[i % 4]);
	if (env.has_args)
		out.push_back(args);
	out.push_back("");
	out.push_back(base);

	// Every value once alone under a key and once after ARGS under another.
	for (size_t i = 0; i < values.size(); i++) {
		out.push_back(keys[i % keys.size()] + "=" + values[i]);
		out.push_back(join(args, pick(keys) + "=" + values[i]));
	}
	// Each key without a value, empty, doubled, given twice, holding an object of other keys.
	for (const std::string &k : keys) {
		out.push_back(k);
		out.push_back(k + "=");
		out.push_back(k + "=" + k + "=");
		out.push_back(k + "=1 " + k + "=2");
		out.push_back(k + "={ " + pick(keys) + "=" + pick(values) + " " + pick(keys) + "=" + pick(values) + " }");
	}
	// Keys that are unknown or no keys at all.
	for (const char *s : {"no.such.key=1", "=1", "= =", "\"quoted key\"=1", "\xff\xfe=1", "a.b.c.d.e.f.g.h.i=1",
			      "key with blanks", "#comment=1", "{ a=1 }", "[ 1 2 ]"})
		out.push_back(join(args, s));
	out.push_back(repeat("k", 4096) + "=1");
	// Doubled.
	out.push_back(base + " " + base);
	if (env.has_args)
		out.push_back(args + " " + args);
	// Cut at every place of the well-formed text (inside a key, at '=', in quotes, in arrays and
	// objects), at most 300 places spread over it.
	const size_t cuts = std::min<size_t>(base.size(), 300);
	for (size_t i = 0; i < cuts; i++)
		out.push_back(base.substr(0, i * base.size() / cuts));
	// Random mutations of it, of ARGS and of single pairs.
	static const char *const bits[] = {"{", "}", "[", "]", "=", "\"", "\\", " ", "\n", "\r", "\t", "\x01",
					   "\x7f", "\xff", "\xc3", ",", ":", "#", "'", "\\u", "0", "-",
					   "99999999999999999999"};
	for (int m = 0; m < 150; m++) {
		std::string s;
		switch (g.below(3)) {
		case 0: s = base; break;
		case 1: s = args.empty() ? base : args; break;
		default: s = pick(keys) + "=" + pick(values); break;
		}
		const size_t ops = 1 + g.below(4);
		for (size_t k = 0; k < ops; k++) {
			const size_t at = g.below(s.size() + 1);
			const size_t len = std::min(s.size() - at, 1 + g.below(16));
			switch (g.below(5)) {
			case 0: s.insert(at, bits[g.below(std::size(bits))]); break;
			case 1: s.erase(at, len); break;
			case 2: s.insert(at, s.substr(at, len)); break;
			case 3: s.replace(at, len, pick(values).substr(0, 256)); break;
			default: s.resize(at); break;
			}
		}
		out.push_back(s);
	}
	return out;
}

// What is wrong with one instance's outcome, or empty.
std::string instance_problem(const instance_outcome &o)
{
	std::string why;
	switch (o.status) {
	case host::load_status::ok:
		if (!o.destroyed)
			why = "not destroyed within 5 s of its unload";
		break;
	case host::load_status::init_failed:
		if (!is_errno_refusal(o.init_result))
			why = "refused with " + std::to_string(o.init_result) + ", not a negative errno (-1 to -4095)";
		break;
	default:
		return std::string(host::load_status_name(o.status)) + ": " + o.load_error;
	}
	const std::string leak =
		leak_reason(o.leaks, o.status == host::load_status::ok ? after_destroy : after_refusal);
	if (!leak.empty()) {
		const std::string how = o.status == host::load_status::ok
						? "init accepted it"
						: "init refused it with " + refusal_text(o.init_result);
		why += (why.empty() ? "" : "; ") + how + "; " + leak;
	}
	return why;
}

instance_options init_options(bool context_core)
{
	instance_options o;
	o.context_core = context_core;
	o.cycles = 0;
	o.driver.try_fifo = false; // the entry is under test here, not the real-time thread
	return o;
}

// ---- shrinking a failing argument text ----

// The top-level pieces of a text: runs of bytes between blanks (or commas) outside quotes and
// brackets, so that a pair "key=value", a key alone or a stray token is one piece.
std::vector<std::string> pieces(const std::string &text)
{
	std::vector<std::string> out;
	std::string cur;
	int depth = 0;
	bool quoted = false;
	for (size_t i = 0; i < text.size(); i++) {
		const char c = text[i];
		if (quoted) {
			cur += c;
			if (c == '\\' && i + 1 < text.size())
				cur += text[++i];
			else if (c == '"')
				quoted = false;
			continue;
		}
		if (depth == 0 && (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',')) {
			if (!cur.empty())
				out.push_back(cur);
			cur.clear();
			continue;
		}
		if (c == '"')
			quoted = true;
		else if (c == '[' || c == '{')
			depth++;
		else if ((c == ']' || c == '}') && depth > 0)
			depth--;
		cur += c;
	}
	if (!cur.empty())
		out.push_back(cur);
	return out;
}

std::string joined(const std::vector<std::string> &v)
{
	std::string s;
	for (const std::string &p : v)
		s += (s.empty() ? "" : " ") + p;
	return s;
}

// A failure's kind, to tell that a smaller input fails the same way: a sanitizer's report, or
// its reason without the trial's label and without numbers (an errno, a byte count or an address may change as the
// input shrinks).
std::string failure_kind(const std::string &reason)
{
	const size_t colon = reason.find("): ");
	std::string k = colon == std::string::npos ? reason : reason.substr(colon + 3);
	// Which of a sanitizer's reports comes first can change with the input (a store misaligned
	// or not): any report is the same failure.
	for (const char *report : {"a sanitizer reported an error"})
		if (k.rfind(report, 0) == 0)
			return report;
	std::string out;
	for (size_t i = 0; i < k.size(); i++) {
		if (k[i] == '0' && i + 1 < k.size() && k[i + 1] == 'x') { // an address: "0x00000000000d"
			i++;
			while (i + 1 < k.size() && isxdigit(static_cast<unsigned char>(k[i + 1])))
				i++;
			continue;
		}
		if (k[i] < '0' || k[i] > '9')
			out += k[i];
	}
	return out;
}

// Makes a failing argument text smaller while it fails the same way: drops pieces, then cuts
// each piece's value (halves first, then byte by byte from its end), each candidate tried in a
// grandchild of its own like any trial. At most max_tries candidates or until the deadline.
std::string shrink_input(const check_env &env, const std::string &input, bool context_core, const std::string &kind,
			 size_t *tries)
{
	constexpr size_t max_tries = 400;
	const auto deadline = std::chrono::steady_clock::now() + std::min<std::chrono::milliseconds>(env.timeout / 4, std::chrono::seconds(8));
	auto fails = [&](const std::string &candidate) {
		if (*tries >= max_tries || std::chrono::steady_clock::now() > deadline)
			return false;
		++*tries;
		check_env quiet_env = env;
		const check_result r = run_batch(quiet_env, trial_limit(env), [&](trials &t) -> std::string {
			const quiet_log quiet;
			t.begin(std::string("shrinking (") + core_mode_name(context_core) + ")", candidate);
			return instance_problem(run_instance(candidate.c_str(), env.module, init_options(context_core)));
		});
		return r.v == verdict::fail && failure_kind(r.reason) == kind;
	};
	std::vector<std::string> p = pieces(input);
	if (joined(p) != input && !fails(joined(p)))
		p = {input}; // the blanks mattered: shrink the text as one piece
	// Drop pieces, the largest chunks first.
	for (size_t chunk = p.size() / 2; chunk >= 1; chunk /= 2) {
		for (size_t i = 0; i + chunk <= p.size() && p.size() > 1;) {
			std::vector<std::string> c = p;
			c.erase(c.begin() + static_cast<std::ptrdiff_t>(i), c.begin() + static_cast<std::ptrdiff_t>(i + chunk));
			if (fails(joined(c)))
				p = c;
			else
				i += chunk;
		}
		if (chunk == 1)
			break;
	}
	// Shorten each piece's value (after its '=', or the piece itself without one).
	for (size_t i = 0; i < p.size(); i++) {
		const size_t eq = p[i].find('=');
		const size_t keep = eq == std::string::npos ? 0 : eq + 1;
		auto with = [&](size_t len) {
			std::vector<std::string> c = p;
			c[i] = p[i].substr(0, keep + len);
			return c;
		};
		size_t len = p[i].size() - keep;
		while (len > 0) {
			if (auto c = with(len / 2); fails(joined(c))) {
				p = c;
				len = len / 2;
				continue;
			}
			break;
		}
		while (len > 0) {
			if (auto c = with(len - 1); fails(joined(c))) {
				p = c;
				len--;
				continue;
			}
			break;
		}
	}
	return joined(p);
}

check_result init_arguments_trials(const check_env &env)
{
	check_result r = run_batch(env, trial_limit(env), [&](trials &t) -> std::string {
		const quiet_log quiet;
		// The keys the module says it takes, from a load with ARGS.
		t.begin(env.has_args ? "init with ARGS, to read module.usage (own core)"
				     : "init without argument text, to read module.usage (own core)",
			env.args);
		const instance_outcome first = run_instance(args_of(env), env.module, init_options(false));
		if (std::string why = instance_problem(first); !why.empty())
			return why;
		std::vector<std::string> keys;
		if (first.module != nullptr)
			for (const auto &[k, v] : first.module->properties())
				if (k == "module.usage" && v)
					add_keys(*v, &keys);
		if (env.has_args)
			add_keys(env.args, &keys);
		std::string key_list;
		for (const std::string &k : keys)
			key_list += (key_list.empty() ? "" : " ") + k;
		t.figure("keys", key_list.empty() ? "(none)" : key_list);

		const std::vector<std::string> inputs = argument_inputs(keys, env);
		uint64_t accepted = 0, refused = 0;
		for (const bool cc : core_modes) {
			const std::string mode = core_mode_name(cc);
			t.begin("no argument text (" + mode + ")", "");
			if (std::string why = instance_problem(run_instance(nullptr, env.module, init_options(cc)));
			    !why.empty())
				return why;
			for (size_t i = 0; i < inputs.size(); i++) {
				t.begin("input " + std::to_string(i + 1) + " of " + std::to_string(inputs.size()) + " (" +
						mode + ")",
					inputs[i]);
				const instance_outcome o = run_instance(inputs[i].c_str(), env.module, init_options(cc));
				if (std::string why = instance_problem(o); !why.empty())
					return why;
				(o.status == host::load_status::ok ? accepted : refused)++;
			}
		}
		t.figure("heap warm-up", heap_warmup_text());
		t.figure("inputs", std::to_string(inputs.size()));
		t.figure("accepted", std::to_string(accepted));
		t.figure("refused", std::to_string(refused));
		return {};
	});
	add_outcome_bars(r, "trials by outcome", {{"accepted", "init accepted"}, {"refused", "refused with an errno"}});
	return r;
}

// The battery's trials, then the first failing input made minimal.
check_result init_arguments(const check_env &env)
{
	check_result r = init_arguments_trials(env);
	if (r.v != verdict::fail || env.in_process)
		return r;
	std::string label;
	for (const auto &[name, value] : r.figures)
		if (name == "trial")
			label = value;
	// Only a trial of one input can be shrunk (not the batch's own failures).
	if (label.rfind("input ", 0) != 0 && label.rfind("no argument text", 0) != 0 && label.rfind("init with ARGS", 0) != 0)
		return r;
	if (r.input.empty())
		return r;
	const bool context_core = label.find("(context core)") != std::string::npos;
	size_t tries = 0;
	const std::string small = shrink_input(env, r.input, context_core, failure_kind(r.reason), &tries);
	r.figures.emplace_back("shrink tries", std::to_string(tries));
	if (small != r.input) {
		r.figures.emplace_back("shrunk from", plural(r.input.size(), "byte", "bytes"));
		r.input = small;
	}
	r.figures.emplace_back("minimal input", r.input);
	return r;
}

// ---- init.faults ----

// The errno a failing call of op reports: what the real call fails with when the system is out
// of what it needs.
int injected_errno(host::fault_op op)
{
	switch (op) {
	case host::fault_op::context_connect:
		return ECONNREFUSED;
	default:
		return ENOMEM;
	}
}

const char *errno_name(int err)
{
	const char *n = strerrorname_np(err);
	return n != nullptr ? n : "?";
}

struct entry_outcome {
	host::load_status status = host::load_status::not_found;
	int init_result = 0;
	std::string load_error;
	bool destroyed = false;
	host::leak_counts leaks;
	std::array<uint64_t, host::fault_op_count> calls{}; // made by the entry
	uint64_t hits = 0;				     // of the armed fault
	// What a successful entry made, for the comparison with the clean run.
	std::vector<std::string> remotes; // of the cores it connected
	std::vector<std::string> refused_remotes;
	size_t streams = 0;
	bool stream_connected = false;
	std::vector<std::pair<std::string, std::string>> stream_props;
	std::vector<std::pair<std::string, std::optional<std::string>>> module_props;
};

// The remote ARGS name, so that the context has it: the clean run then connects there, and a
// fault that makes the module connect elsewhere shows.
std::vector<std::string> named_remotes(const check_env &env)
{
	std::vector<std::string> out;
	if (!env.has_args)
		return out;
	struct qv_properties *p = qv_properties_new_string(env.args.c_str());
	if (p == nullptr)
		return out;
	if (const char *r = qv_properties_get(p, "remote.name"); r != nullptr && strcmp(r, "default") != 0)
		out.emplace_back(r);
	qv_properties_free(p);
	return out;
}

// One instance, counting (and with fault set, failing) only the calls its entry makes: the
// driver's dequeue calls and whatever teardown does stay out of the count, so that the count is
// the same on every run and the sweep fails exactly the calls the entry made. What the module
// holds is counted right after a refusal and right after its destroy, while the context lives.
entry_outcome run_entry(const check_env &env, bool context_core, std::optional<std::pair<host::fault_op, uint64_t>> fault)
{
	entry_outcome out;
	warm_up_module_heap(args_of(env), env.module, context_core);
	host::reset_hook_errors();
	const host::leak_counts before = host::live_objects();
	host::leak_counts at_end = before;
	{
		host::options ho;
		ho.context_core = context_core;
		ho.remote_names = named_remotes(env);
		ho.driver.freewheel = true;
		ho.driver.try_fifo = false;
		host::context ctx(ho);
		host::disarm_all_faults();
		host::reset_fault_calls();
		if (fault)
			host::arm_fault(fault->first, fault->second, injected_errno(fault->first));
		host::load_result lr = ctx.load_module(env.module, args_of(env));
		if (fault)
			out.hits = host::fault_hits(fault->first);
		host::disarm_all_faults();
		for (size_t i = 0; i < host::fault_op_count; i++)
			out.calls[i] = host::fault_calls(static_cast<host::fault_op>(i));
		out.status = lr.status;
		out.init_result = lr.init_result;
		out.load_error = lr.error;
		out.remotes = ctx.connected_remotes();
		out.refused_remotes = ctx.refused_remotes();
		if (lr.status != host::load_status::ok)
			at_end = host::live_objects();
		if (lr.status == host::load_status::ok) {
			const auto &streams = lr.module->streams();
			out.streams = streams.size();
			if (!streams.empty()) {
				out.stream_connected = streams.front()->connected();
				out.stream_props = streams.front()->properties();
			}
			out.module_props = lr.module->properties();
			ctx.unload(lr.module, "validator");
			ctx.run_until([&] { return lr.module->state() == host::module_state::destroyed; },
				      std::chrono::seconds(5));
			out.destroyed = lr.module->state() == host::module_state::destroyed;
			at_end = host::live_objects();
		}
	}
	out.leaks = leak_max(leak_delta(at_end, before), leak_delta(host::live_objects(), before));
	return out;
}

std::string entry_problem(const entry_outcome &o)
{
	instance_outcome io;
	io.status = o.status;
	io.init_result = o.init_result;
	io.load_error = o.load_error;
	io.destroyed = o.destroyed;
	io.leaks = o.leaks;
	return instance_problem(io);
}

std::string quoted_list(const std::vector<std::string> &v)
{
	if (v.empty())
		return "none";
	std::string s;
	for (const std::string &x : v)
		s += (s.empty() ? "'" : ", '") + x + "'";
	return s;
}

// A failed call that edits a property set or publishes properties: the module may go on without
// that edit (its result need not be examined), so the properties may differ from the clean run's.
bool edits_properties(host::fault_op op)
{
	switch (op) {
	case host::fault_op::properties_set:
	case host::fault_op::properties_setf:
	case host::fault_op::properties_update_string:
	case host::fault_op::module_update_properties:
		return true;
	default:
		return false;
	}
}

// The oracle: a faulted init refuses with a negative errno or succeeds as the clean one did, and
// leaves nothing behind either way; it never succeeds where the clean one refused, and never
// connects elsewhere.
std::string fault_problem(const entry_outcome &o, const entry_outcome &clean, host::fault_op op)
{
	if (std::string why = entry_problem(o); !why.empty())
		return why;
	if (o.status != host::load_status::ok)
		return {};
	if (clean.status != host::load_status::ok)
		return "the init succeeded where the clean init refused with " + refusal_text(clean.init_result) +
		       (o.remotes != clean.remotes ? " (it connected to " + quoted_list(o.remotes) + ")" : "");
	if (o.remotes != clean.remotes)
		return "the init succeeded connected to remote " + quoted_list(o.remotes) +
		       " where the clean init connected to " + quoted_list(clean.remotes);
	if (o.streams != clean.streams || o.stream_connected != clean.stream_connected)
		return "the init succeeded with " + plural(o.streams, "stream", "streams") +
		       (o.stream_connected ? " (connected)" : " (not connected)") + " where the clean init made " +
		       std::to_string(clean.streams) + (clean.stream_connected ? " (connected)" : " (not connected)");
	if (!edits_properties(op)) {
		if (o.stream_props != clean.stream_props)
			return "the init succeeded, but its stream's properties differ from the clean init's";
		if (o.module_props != clean.module_props)
			return "the init succeeded, but the module properties it published differ from the clean init's";
	}
	return {};
}

// Calls swept per operation and core mode at most, so that a module making very many of them
// still ends within the check's time.
constexpr uint64_t max_sweep = 2000;

check_result init_faults(const check_env &env)
{
	check_result r = run_batch(env, trial_limit(env), [&](trials &t) -> std::string {
		const quiet_log quiet;
		uint64_t runs = 0, faulted_ok = 0, faulted_refused = 0;
		for (const bool cc : core_modes) {
			const std::string mode = core_mode_name(cc);
			t.begin(std::string(env.has_args ? "clean init with ARGS (" : "clean init without argument text (") +
					mode + ")",
				env.args);
			const entry_outcome clean = run_entry(env, cc, std::nullopt);
			if (std::string why = entry_problem(clean); !why.empty())
				return why;
			if (clean.status != host::load_status::ok)
				t.figure(std::string("clean (") + mode + ")", "refused with " + refusal_text(clean.init_result));
			std::string counts;
			for (size_t i = 0; i < host::fault_op_count; i++) {
				const auto op = static_cast<host::fault_op>(i);
				if (host::is_allocation_fault(op) && !host::calloc_fault_supported()) {
					if (!cc)
						t.figure(host::fault_op_name(op), "not injectable in this build");
					continue;
				}
				const uint64_t total = clean.calls[i];
				counts += (counts.empty() ? "" : ", ") + std::string(host::fault_op_name(op)) + " " +
					  std::to_string(total);
				if (total > max_sweep)
					t.figure("capped", std::string(host::fault_op_name(op)) + " " + std::to_string(total));
				for (uint64_t n = 1; n <= std::min(total, max_sweep); n++) {
					const int err = injected_errno(op);
					t.begin(std::string(host::fault_op_name(op)) + " call " + std::to_string(n) + " of " +
							std::to_string(total) + " failing with " + errno_name(err) + " (" +
							mode + ")",
						std::string(host::fault_op_name(op)) + " n=" + std::to_string(n) + " " +
							errno_name(err) + " " + mode +
							(env.has_args ? " args: " + env.args : std::string()));
					const entry_outcome o = run_entry(env, cc, std::make_pair(op, n));
					runs++;
					if (std::string why = fault_problem(o, clean, op); !why.empty())
						return why;
					(o.status == host::load_status::ok ? faulted_ok : faulted_refused)++;
				}
			}
			t.figure(std::string("calls (") + mode + ")", counts.empty() ? "none" : counts);
		}
		t.figure("faulted runs", std::to_string(runs));
		t.figure("faulted_succeeded", std::to_string(faulted_ok));
		t.figure("faulted_refused", std::to_string(faulted_refused));
		t.figure("heap warm-up", heap_warmup_text());
		return {};
	});
	add_outcome_bars(r, "faulted inits by outcome",
			 {{"faulted_succeeded", "succeeded all the same"}, {"faulted_refused", "refused with an errno"}});
	const bool capped = std::any_of(r.figures.begin(), r.figures.end(), [](const auto &f) { return f.first == "capped"; });
	if (r.v == verdict::pass && capped) {
		r.v = verdict::warn;
		r.reason = "the entry makes more than " + std::to_string(max_sweep) +
			   " calls of one operation: only the first " + std::to_string(max_sweep) + " were failed";
	}
	return r;
}

} // namespace

const check_def init_arguments_check = {
	"init.arguments",
	"hundreds of argument texts from module.usage and ARGS: no crash or hang, errno refusals, nothing left",
	init_arguments};
const check_def init_faults_check = {
	"init.faults",
	"each fallible host call of a clean init failed in turn: errno refusal or success, nothing left",
	init_faults};

} // namespace qv::validate
