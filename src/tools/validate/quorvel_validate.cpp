// quorvel-validate: runs a module through a battery of conformance checks, each in a child
// process of its own (a crash, an abort, a sanitizer report or a time-out fails that check and
// the battery goes on), and reports one line per check, as JSON, or as JUnit XML.
#include "capture.h"
#include "check.h"
#include "crash_report.h"
#include "containment.h"
#include "explain.h"
#include "html_report.h"
#include "report.h"
#include "session.h"

#include "error_text.h"
#include "host/host.h"
#include <quorvel/defs.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qv::validate {
namespace {

constexpr const char *program = "quorvel-validate";

enum exit_code { exit_ok = 0, exit_failed = 1, exit_usage = 2, exit_unloadable = 3 };

const char usage_text[] =
	"usage: quorvel-validate [OPTIONS] MODULE [ARGS...]\n"
	"\n"
	"Runs MODULE (a name such as velloc, or a path with '/') through a battery of checks, each in a\n"
	"process of its own, with ARGS joined with blanks as its argument text, and prints one line per\n"
	"check and a summary.\n"
	"\n"
	"  --list            print the checks with a one-line description and exit\n"
	"  --explain ID      print what check ID proves, its figures and the usual fix, and exit\n"
	"  --only IDS        run only these checks (comma-separated ids or globs)\n"
	"  --skip IDS        leave these checks out\n"
	"  --seed S          seed for every random choice (default: chosen and printed)\n"
	"  --timeout SECS    time limit of each check (default 30)\n"
	"  --rounds N        load/init/destroy/unload rounds of lifecycle.loop (default 1000)\n"
	"  --jobs N          checks run at once (default: the number of cores, at most 8)\n"
	"  --in-process      run every check in this process, one after another (for a debugger)\n"
	"  --json            print one JSON object instead of the text report\n"
	"  --junit FILE      also write the results as JUnit XML\n"
	"  --html FILE       also write the results as one HTML page with plots\n"
	"  --help, --version\n"
	"\n"
	"Exit status: 0 no check failed; 1 a check failed; 2 usage error; 3 the module could not be\n"
	"loaded at all.\n";

struct options {
	check_env env;
	std::vector<std::string> only, skip;
	std::optional<std::string> explain;
	unsigned jobs = 0;
	bool list = false, json = false;
	std::optional<std::string> junit;
	std::optional<std::string> html;
	// Hidden: run one check in this process and write its result as JSON to this descriptor.
	std::optional<std::string> run_check;
	int result_fd = -1;
	bool preflight = false;
};

void message(const std::string &text)
{
	fprintf(stderr, "%s: %s\n", program, tools::printable(text).c_str());
}

bool parse_number(const char *s, uint64_t max, uint64_t *out)
{
	if (s == nullptr || *s < '0' || *s > '9')
		return false;
	errno = 0;
	char *end = nullptr;
	const unsigned long long v = strtoull(s, &end, 10);
	if (errno != 0 || *end != '\0' || v > max)
		return false;
	*out = v;
	return true;
}

std::vector<std::string> split_list(const std::string &s)
{
	std::vector<std::string> out;
	size_t start = 0;
	while (start <= s.size()) {
		const size_t comma = s.find(',', start);
		const std::string item = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
		if (!item.empty())
			out.push_back(item);
		if (comma == std::string::npos)
			break;
		start = comma + 1;
	}
	return out;
}

bool matches(const std::vector<std::string> &patterns, const char *id)
{
	for (const std::string &p : patterns)
		if (fnmatch(p.c_str(), id, 0) == 0)
			return true;
	return false;
}

std::string valid_ids()
{
	std::string s;
	for (const check_def &c : all_checks())
		s += std::string(s.empty() ? "" : ", ") + c.id;
	return s;
}

// Returns -1 to go on, else the exit status.
int parse_options(int argc, char **argv, options *o)
{
	int i = 1;
	auto value = [&](const char *opt) -> const char * {
		if (i + 1 >= argc) {
			message(std::string("option ") + opt + " needs a value");
			return nullptr;
		}
		return argv[++i];
	};
	for (; i < argc; i++) {
		const std::string a = argv[i];
		if (a.empty() || a[0] != '-')
			break;
		if (a == "--") {
			i++;
			break;
		}
		const size_t eq = a.find('=');
		if (eq != std::string::npos && (a.compare(0, eq, "--list") == 0 || a.compare(0, eq, "--json") == 0 ||
						a.compare(0, eq, "--in-process") == 0 || a.compare(0, eq, "--help") == 0)) {
			message("option " + a.substr(0, eq) + " takes no value");
			return exit_usage;
		}
		uint64_t n;
		const char *v;
		if (a == "--help" || a == "-h") {
			fputs(usage_text, stdout);
			return exit_ok;
		} else if (a == "--version") {
			printf("quorvel-validate 0.1.0\n");
			return exit_ok;
		} else if (a == "--list") {
			o->list = true;
		} else if (a == "--json") {
			o->json = true;
		} else if (a == "--explain") {
			if ((v = value("--explain")) == nullptr)
				return exit_usage;
			if (explain_text(v).empty()) {
				message(std::string("no check is called '") + v + "'; the checks are: " + valid_ids());
				return exit_usage;
			}
			o->explain = v;
		} else if (a == "--in-process") {
			o->env.in_process = true;
		} else if (a == "--only" || a == "--skip") {
			if ((v = value(a.c_str())) == nullptr)
				return exit_usage;
			for (const std::string &p : split_list(v)) {
				bool any = false;
				for (const check_def &c : all_checks())
					any = any || fnmatch(p.c_str(), c.id, 0) == 0;
				if (!any) {
					message("no check matches '" + p + "' in " + a + "; the checks are: " + valid_ids());
					return exit_usage;
				}
				(a == "--only" ? o->only : o->skip).push_back(p);
			}
		} else if (a == "--seed") {
			if ((v = value("--seed")) == nullptr)
				return exit_usage;
			if (!parse_number(v, UINT64_MAX, &n)) {
				message(std::string("bad value '") + v + "' for --seed: a whole number is needed");
				return exit_usage;
			}
			o->env.seed = n;
		} else if (a == "--timeout") {
			if ((v = value("--timeout")) == nullptr)
				return exit_usage;
			if (!parse_number(v, 86400, &n) || n == 0) {
				message(std::string("bad value '") + v + "' for --timeout: seconds from 1 to 86400 are needed");
				return exit_usage;
			}
			o->env.timeout = std::chrono::seconds(n);
		} else if (a == "--rounds") {
			if ((v = value("--rounds")) == nullptr)
				return exit_usage;
			if (!parse_number(v, 1000000, &n) || n == 0) {
				message(std::string("bad value '") + v + "' for --rounds: 1 to 1000000 is needed");
				return exit_usage;
			}
			o->env.rounds = static_cast<uint32_t>(n);
		} else if (a == "--jobs") {
			if ((v = value("--jobs")) == nullptr)
				return exit_usage;
			if (!parse_number(v, 64, &n) || n == 0) {
				message(std::string("bad value '") + v + "' for --jobs: 1 to 64 is needed");
				return exit_usage;
			}
			o->jobs = static_cast<unsigned>(n);
		} else if (a == "--junit") {
			if ((v = value("--junit")) == nullptr)
				return exit_usage;
			o->junit = v;
		} else if (a == "--html") {
			if ((v = value("--html")) == nullptr)
				return exit_usage;
			o->html = v;
		} else if (a == "--run-check") {
			if ((v = value("--run-check")) == nullptr)
				return exit_usage;
			o->run_check = v;
		} else if (a == "--preflight") {
			o->preflight = true;
		} else if (a == "--result-fd") {
			if ((v = value("--result-fd")) == nullptr || !parse_number(v, 1024, &n))
				return exit_usage;
			o->result_fd = static_cast<int>(n);
		} else {
			message("unknown option '" + a + "'");
			fprintf(stderr, "Try '%s --help' for more information.\n", program);
			return exit_usage;
		}
	}
	if (o->list || o->explain)
		return -1;
	if (i >= argc) {
		message("no MODULE given");
		fprintf(stderr, "Try '%s --help' for more information.\n", program);
		return exit_usage;
	}
	o->env.module = argv[i++];
	if (i < argc) {
		o->env.has_args = true;
		for (int k = i; k < argc; k++)
			o->env.args += std::string(k > i ? " " : "") + argv[k];
	}
	return -1;
}

// ---- the module must load at all ----

// Finds, opens and closes the module's library once and looks up its entry, without calling
// anything in it. Empty when it loads; else why not.
std::string preflight(const check_env &env)
{
	std::string error;
	const std::optional<std::string> path = host::find_module_file(env.module, &error);
	if (!path)
		return error;
	// dlopen would wait forever on a FIFO
	struct stat st;
	if (stat(path->c_str(), &st) != 0)
		return "can't load " + *path + ": " + strerror(errno);
	if (!S_ISREG(st.st_mode))
		return "can't load " + *path + ": not a regular file";
	dlerror();
	void *dl = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
	if (dl == nullptr) {
		const char *e = dlerror();
		return "can't load " + *path + ": " + (e != nullptr ? e : "unknown error");
	}
	const bool entry = dlsym(dl, QUORVEL_MODULE_INIT_SYMBOL) != nullptr;
	dlclose(dl);
	if (!entry)
		return *path + " has no entry point " QUORVEL_MODULE_INIT_SYMBOL;
	return {};
}

// ---- children ----

std::string self_path()
{
	char buf[4096];
	const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
	if (n <= 0)
		return program;
	buf[n] = '\0';
	return buf;
}

struct child {
	pid_t pid = -1;
	int result_fd = -1; // read end
	int log_fd = -1;    // read end of the pipe that is the child's stdout and stderr
	std::string result;
	bool result_open = true;
	bool log_open = true;
	// What the child printed, its first and last part: read as it comes, so that the child
	// never waits long on a full pipe and a flood costs no memory.
	output_capture log;
	std::chrono::steady_clock::time_point started;
	size_t index = 0; // into the battery's outcomes
	bool timed_out = false;
	int stopped_by = 0;	// the signal that stopped it (it is killed then)
	uint64_t strays = 0;	// processes it left behind that this process killed
};

// What a child printed, without the blank end, for the reason of a check it failed without
// saying.
std::string log_text(const output_capture &log)
{
	std::string text = log.text();
	while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
		text.pop_back();
	return text;
}

bool sanitizer_report(const std::string &log)
{
	return log.find("ERROR: AddressSanitizer") != std::string::npos ||
	       log.find("ERROR: LeakSanitizer") != std::string::npos ||
	       log.find("WARNING: ThreadSanitizer") != std::string::npos ||
	       log.find("runtime error:") != std::string::npos ||
	       log.find("ERROR: RealtimeSanitizer") != std::string::npos;
}

std::vector<std::string> child_argv(const options &o, const std::string &mode_opt, const std::string &id)
{
	std::vector<std::string> a = {self_path(), mode_opt};
	if (!id.empty())
		a.push_back(id);
	a.insert(a.end(), {"--result-fd", "3", "--seed", std::to_string(o.env.seed), "--rounds",
			   std::to_string(o.env.rounds), "--timeout",
			   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(o.env.timeout).count()), "--",
			   o.env.module});
	if (o.env.has_args)
		a.push_back(o.env.args);
	return a;
}

bool spawn(const std::vector<std::string> &argv, child *c, std::string *error)
{
	int pipefd[2];
	if (pipe2(pipefd, O_CLOEXEC) != 0) {
		*error = std::string("pipe: ") + strerror(errno);
		return false;
	}
	int logfd[2];
	if (pipe2(logfd, O_CLOEXEC) != 0) {
		*error = std::string("pipe: ") + strerror(errno);
		close(pipefd[0]);
		close(pipefd[1]);
		return false;
	}
	// room for a burst while this process serves the other children (the usual limit is 1 MiB)
	fcntl(logfd[0], F_SETPIPE_SZ, 1 << 20);
	const int log = logfd[1];
	std::vector<char *> args;
	for (const std::string &s : argv)
		args.push_back(const_cast<char *>(s.c_str()));
	args.push_back(nullptr);
	const pid_t pid = fork();
	if (pid < 0) {
		*error = std::string("fork: ") + strerror(errno);
		close(pipefd[0]);
		close(pipefd[1]);
		close(logfd[0]);
		close(log);
		return false;
	}
	if (pid == 0) {
		// A group of its own, so that a time-out kills whatever the check started too.
		setpgid(0, 0);
		const int devnull = open("/dev/null", O_RDONLY);
		if (devnull >= 0)
			dup2(devnull, 0);
		dup2(log, 1);
		dup2(log, 2);
		dup2(pipefd[1], 3);
		execv(args[0], args.data());
		_exit(127);
	}
	close(pipefd[1]);
	close(log);
	// read only what is there, so that one child's silence never holds up the others' checks
	fcntl(pipefd[0], F_SETFL, fcntl(pipefd[0], F_GETFL) | O_NONBLOCK);
	fcntl(logfd[0], F_SETFL, fcntl(logfd[0], F_GETFL) | O_NONBLOCK);
	c->pid = pid;
	c->result_fd = pipefd[0];
	c->log_fd = logfd[0];
	c->started = std::chrono::steady_clock::now();
	return true;
}

std::string signal_text(int sig)
{
	const char *abbrev = sigabbrev_np(sig);
	return std::string("killed by signal ") + (abbrev != nullptr ? std::string("SIG") + abbrev : std::to_string(sig)) +
	       " (" + strsignal(sig) + ")";
}

// The child's result once it has ended with status.
check_result finish_child(child *c, int status, const check_env &env)
{
	check_result r;
	// what the child wrote after it ended and what its strays wrote before they were killed
	if (c->log_open)
		c->log.pump(c->log_fd);
	// a sanitizer report is found in the kept output, which keeps the start of the first one
	// wherever it was; only the end is shown
	const std::string whole = log_text(c->log);
	const std::string log = whole.size() > 1200 ? whole.substr(whole.size() - 1200) : whole;
	const bool have = result_from_json(c->result, &r);
	std::string why;
	if (c->timed_out)
		why = "did not finish within " + std::to_string(env.timeout.count() / 1000) + " s";
	else if (c->stopped_by != 0)
		why = "stopped by signal " + signal_name(c->stopped_by) + " (" + strsignal(c->stopped_by) +
		      "): killed at once";
	else if (WIFSIGNALED(status))
		why = signal_text(WTERMSIG(status));
	else if (!have)
		why = "ended with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
		      " and no result";
	else if (sanitizer_report(whole))
		why = "a sanitizer reported an error: " + sanitizer_first_line(whole);
	if (!why.empty() && have && r.v == verdict::fail) {
		// the check had failed already and said why; what ended the process comes after
		r.figures.emplace_back("then", why);
	} else if (!why.empty()) {
		const check_result partial = r;
		r = {};
		r.v = verdict::fail;
		r.reason = why;
		r.figures = partial.figures;
		r.input = partial.input;
		r.plots = partial.plots;
		if (!log.empty())
			r.figures.emplace_back("output", log);
	}
	if (c->log.cut() != 0)
		r.figures.emplace_back("output_cut_bytes", std::to_string(c->log.cut()));
	if (c->strays != 0)
		r.figures.emplace_back("stray_processes_killed", std::to_string(c->strays));
	close(c->result_fd);
	close(c->log_fd);
	return r;
}

// Runs the selected checks in children, at most jobs at once, and fills the outcomes as each ends.
void run_children(const options &o, battery *b, bool progress)
{
	std::vector<child> running;
	size_t next = 0, done = 0;
	const size_t total = b->outcomes.size();
	const unsigned jobs = std::max(1u, o.jobs);
	auto show_progress = [&] {
		if (progress) {
			fprintf(stderr, "\r\033[K[%zu/%zu] checks done", done, total);
			fflush(stderr);
		}
	};
	show_progress();
	while (done < total) {
		while (running.size() < jobs && next < total) {
			child c;
			c.index = next;
			std::string error;
			if (!spawn(child_argv(o, "--run-check", b->outcomes[next].check->id), &c, &error)) {
				b->outcomes[next].result = {verdict::fail, "could not start the check: " + error, {}, {}};
				done++;
				next++;
				continue;
			}
			running.push_back(c);
			next++;
		}
		std::vector<pollfd> fds;
		for (const child &c : running) {
			if (c.result_open)
				fds.push_back({c.result_fd, POLLIN, 0});
			if (c.log_open)
				fds.push_back({c.log_fd, POLLIN, 0});
		}
		if (!fds.empty())
			poll(fds.data(), fds.size(), 20);
		else
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		for (auto it = running.begin(); it != running.end();) {
			child &c = *it;
			if (c.log_open)
				c.log_open = c.log.pump(c.log_fd);
			while (c.result_open) {
				char buf[4096];
				const ssize_t n = read(c.result_fd, buf, sizeof(buf));
				if (n > 0) {
					c.result.append(buf, static_cast<size_t>(n));
					continue;
				}
				if (n == 0)
					c.result_open = false;
				break;
			}
			if (!c.timed_out && std::chrono::steady_clock::now() - c.started > o.env.timeout) {
				c.timed_out = true;
				kill(-c.pid, SIGKILL);
				kill(c.pid, SIGKILL);
			}
			int status = 0;
			pid_t w = waitpid(c.pid, &status, WNOHANG | WUNTRACED);
			if (w == c.pid && WIFSTOPPED(status)) {
				// a stopped check would only end by its time limit
				c.stopped_by = WSTOPSIG(status);
				kill(-c.pid, SIGKILL);
				kill(c.pid, SIGKILL);
				w = waitpid(c.pid, &status, 0);
			}
			if (w == c.pid) {
				// drain what is left of the result
				char buf[4096];
				ssize_t n;
				while ((n = read(c.result_fd, buf, sizeof(buf))) > 0)
					c.result.append(buf, static_cast<size_t>(n));
				// anything the check left running: its group, and what came to this process
				// as its parents died (detached from the group, but not from the subreaper)
				kill(-c.pid, SIGKILL);
				std::vector<pid_t> keep;
				for (const child &other : running)
					if (other.pid != c.pid)
						keep.push_back(other.pid);
				c.strays = kill_strays(keep);
				check_outcome &out = b->outcomes[c.index];
				out.duration = std::chrono::duration_cast<std::chrono::milliseconds>(
					std::chrono::steady_clock::now() - c.started);
				out.result = finish_child(&c, status, o.env);
				done++;
				show_progress();
				it = running.erase(it);
			} else {
				++it;
			}
		}
	}
	if (progress)
		fprintf(stderr, "\r\033[K");
}

// ---- reports ----

struct report_target {
	const options *o = nullptr;
	battery *b = nullptr;
};

void fill_reproducers(battery *b)
{
	for (check_outcome &out : b->outcomes)
		out.reproduce = out.result.v == verdict::fail ? reproduce_command(*b, *out.check) : std::string();
}

// The report on standard output (text or JSON), the JUnit file and the HTML page; the exit status.
int write_reports(const options &o, battery *b)
{
	fill_reproducers(b);
	size_t failed = 0;
	for (const check_outcome &out : b->outcomes) {
		failed += out.result.v == verdict::fail;
		if (!o.json)
			print_outcome(stdout, out);
	}
	if (o.json)
		printf("%s\n", json_text(to_json(*b)).c_str());
	else
		print_summary(stdout, *b);
	fflush(stdout);
	if (o.junit) {
		std::string error;
		if (!write_junit(*o.junit, *b, &error))
			message(error);
	}
	if (o.html) {
		std::string error;
		if (!write_html(*o.html, *b, &error))
			message(error);
	}
	return failed != 0 ? exit_failed : exit_ok;
}

// ---- --in-process: the module runs in this process ----
//
// Whatever the module does to the process, the reports must still come out whole. Before the
// first check this process keeps private copies of its standard input, output and error; the
// module's standard output goes to standard error meanwhile, so that standard output carries
// the report alone. After each check, every process the module left is killed, descriptors 0-2
// are put back and so are the signal dispositions and mask. A module that ends the process
// with exit() or quick_exit() runs the handler below: it fails the check that was running,
// marks the ones after it as not run, writes every report and ends with status 1. What no
// handler can see (_exit(), a fatal signal, SIGSTOP) ends the process as it would any other
// program: --in-process is for a debugger, and without it every such end is one check's failure.
struct in_process_guard {
	report_target target;
	int saved[3] = {-1, -1, -1};
	size_t running = SIZE_MAX; // index of the check that runs, SIZE_MAX between checks
	std::chrono::steady_clock::time_point started; // of that check
	bool armed = false;
};
in_process_guard guard;

void restore_standard_fds(bool report_side)
{
	fflush(stdout);
	fflush(stderr);
	if (guard.saved[0] >= 0)
		dup2(guard.saved[0], 0);
	// during the checks, the module's standard output goes to standard error
	if (guard.saved[report_side ? 1 : 2] >= 0)
		dup2(guard.saved[report_side ? 1 : 2], 1);
	if (guard.saved[2] >= 0)
		dup2(guard.saved[2], 2);
	clearerr(stdout);
	clearerr(stderr);
}

void report_on_exit()
{
	if (!guard.armed || guard.running == SIZE_MAX)
		return;
	guard.armed = false;
	battery *b = guard.target.b;
	const std::string id = b->outcomes[guard.running].check->id;
	check_outcome &cut = b->outcomes[guard.running];
	cut.result = {};
	cut.result.v = verdict::fail;
	cut.result.reason = "the module ended the process (exit or quick_exit) during the check; the checks after it "
			    "did not run";
	cut.duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
									     guard.started);
	for (size_t i = guard.running + 1; i < b->outcomes.size(); i++)
		b->outcomes[i].result = {verdict::skip, "not run: the process ended during " + id, {}, {}};
	kill_strays({});
	restore_standard_fds(true);
	write_reports(*guard.target.o, b);
	fflush(nullptr);
	_exit(exit_failed);
}

void run_in_process(const options &o, battery *b, bool progress)
{
	fflush(nullptr);
	for (int fd = 0; fd < 3; fd++)
		guard.saved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 10);
	guard.target = {&o, b};
	guard.armed = true;
	atexit(report_on_exit);
	at_quick_exit(report_on_exit);
	restore_standard_fds(false);
	size_t done = 0;
	for (size_t i = 0; i < b->outcomes.size(); i++) {
		check_outcome &out = b->outcomes[i];
		if (progress) {
			fprintf(stderr, "\r\033[K[%zu/%zu] %s", done, b->outcomes.size(), out.check->id);
			fflush(stderr);
		}
		const process_state before = capture_process_state();
		const auto t0 = std::chrono::steady_clock::now();
		guard.started = t0;
		guard.running = i;
		out.result = run_check(*out.check, o.env);
		guard.running = SIZE_MAX;
		out.duration =
			std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
		if (const uint64_t strays = kill_strays({}); strays != 0)
			out.result.figures.emplace_back("stray_processes_killed", std::to_string(strays));
		restore_signals(before);
		restore_standard_fds(false);
		done++;
	}
	if (progress)
		fprintf(stderr, "\r\033[K");
	guard.armed = false;
	restore_standard_fds(true);
}

// The child's side: one check (or the load check), its result as JSON on result_fd.
int child_main(const options &o)
{
	install_crash_report(o.result_fd >= 0 ? o.result_fd : 1);
	// what the module starts and detaches comes back here, to be counted and killed
	become_subreaper();
	check_result r;
	if (o.preflight) {
		const std::string why = preflight(o.env);
		r.v = why.empty() ? verdict::pass : verdict::fail;
		r.reason = why;
	} else {
		const check_def *def = nullptr;
		for (const check_def &c : all_checks())
			if (*o.run_check == c.id)
				def = &c;
		if (def == nullptr) {
			message("no check '" + *o.run_check + "'");
			return exit_usage;
		}
		r = run_check(*def, o.env);
	}
	if (const uint64_t strays = kill_strays({}); strays != 0)
		r.figures.emplace_back("stray_processes_killed", std::to_string(strays));
	const std::string text = json_text(result_to_json(r), -1);
	const int fd = o.result_fd >= 0 ? o.result_fd : 1;
	size_t off = 0;
	while (off < text.size()) {
		const ssize_t n = write(fd, text.data() + off, text.size() - off);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return exit_failed;
		off += static_cast<size_t>(n);
	}
	// The load check asks only whether the module loads: what a leak checker would say of the
	// process at its exit (a library that leaks as it is loaded) is for the checks to find.
	if (o.preflight)
		_exit(exit_ok);
	return exit_ok;
}

// The load check in a child of its own too: a library can crash or hang as it is opened.
check_result run_preflight(const options &o)
{
	if (o.env.in_process) {
		const std::string why = preflight(o.env);
		return {why.empty() ? verdict::pass : verdict::fail, why, {}, {}};
	}
	child c;
	std::string error;
	if (!spawn(child_argv(o, "--preflight", ""), &c, &error))
		return {verdict::fail, "could not start the load check: " + error, {}, {}};
	int status = 0;
	for (;;) {
		char buf[4096];
		pollfd p = {c.result_fd, POLLIN, 0};
		poll(&p, 1, 20);
		ssize_t n;
		while ((n = read(c.result_fd, buf, sizeof(buf))) > 0)
			c.result.append(buf, static_cast<size_t>(n));
		if (c.log_open)
			c.log_open = c.log.pump(c.log_fd);
		const pid_t w = waitpid(c.pid, &status, WNOHANG | WUNTRACED);
		if (w == c.pid && WIFSTOPPED(status)) {
			c.stopped_by = WSTOPSIG(status);
			kill(-c.pid, SIGKILL);
			kill(c.pid, SIGKILL);
			waitpid(c.pid, &status, 0);
			break;
		}
		if (w == c.pid)
			break;
		if (!c.timed_out && std::chrono::steady_clock::now() - c.started > o.env.timeout) {
			c.timed_out = true;
			kill(-c.pid, SIGKILL);
			kill(c.pid, SIGKILL);
		}
	}
	char buf[4096];
	ssize_t n;
	while ((n = read(c.result_fd, buf, sizeof(buf))) > 0)
		c.result.append(buf, static_cast<size_t>(n));
	kill(-c.pid, SIGKILL);
	c.strays = kill_strays({});
	return finish_child(&c, status, o.env);
}

int validate_main(int argc, char **argv)
{
	options o;
	const int parsed = parse_options(argc, argv, &o);
	if (parsed >= 0)
		return parsed;
	if (o.run_check || o.preflight)
		return child_main(o);
	if (o.explain) {
		fputs(explain_text(*o.explain).c_str(), stdout);
		return exit_ok;
	}
	if (o.list) {
		for (const check_def &c : all_checks())
			printf("%-22s %s\n", c.id, c.description);
		return exit_ok;
	}
	if (o.env.seed == 0) {
		std::random_device rd;
		o.env.seed = (static_cast<uint64_t>(rd()) << 32 | rd()) | 1;
	}
	if (o.jobs == 0)
		o.jobs = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
	// the module may change the directory before the file is written
	for (std::optional<std::string> *file : {&o.junit, &o.html})
		if (*file && !(*file)->empty() && (**file)[0] != '/') {
			char cwd[4096];
			if (getcwd(cwd, sizeof cwd) != nullptr)
				*file = std::string(cwd) + "/" + **file;
		}
	// what a check leaves behind when its process dies comes here, to be killed
	become_subreaper();

	battery b;
	{
		const time_t now = time(nullptr);
		struct tm utc;
		char when[64];
		gmtime_r(&now, &utc);
		strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S UTC", &utc);
		b.date = when;
	}
	b.host_version = "quorvel-validate 0.1.0, host library " QV_API_VERSION;
	b.module = o.env.module;
	b.args = o.env.args;
	b.has_args = o.env.has_args;
	b.seed = o.env.seed;
	b.rounds = o.env.rounds;
	b.timeout_s = std::chrono::duration_cast<std::chrono::seconds>(o.env.timeout).count();
	b.in_process = o.env.in_process;
	for (const check_def &c : all_checks())
		if ((o.only.empty() || matches(o.only, c.id)) && !matches(o.skip, c.id))
			b.outcomes.push_back({&c, {}, {}, {}});

	const check_result load = run_preflight(o);
	if (load.v != verdict::pass) {
		message("the module cannot be loaded: " + load.reason);
		for (const auto &[name, value] : load.figures)
			fprintf(stderr, "  %s: %s\n", name.c_str(), tools::printable(value).c_str());
		if (o.json) {
			nlohmann::ordered_json j = to_json(b);
			j["load_error"] = load.reason;
			printf("%s\n", json_text(j).c_str());
		}
		if (o.html) {
			b.load_error = load.reason;
			std::string error;
			if (!write_html(*o.html, b, &error))
				message(error);
		}
		return exit_unloadable;
	}

	const bool progress = !o.json && isatty(2);
	if (!o.json)
		printf("quorvel-validate %s%s%s (seed %llu)\n", tools::printable(o.env.module).c_str(),
		       o.env.has_args ? " " : "", tools::printable(o.env.args).c_str(),
		       static_cast<unsigned long long>(o.env.seed));
	if (o.env.in_process)
		run_in_process(o, &b, progress);
	else
		run_children(o, &b, progress);

	return write_reports(o, &b);
}

} // namespace
} // namespace qv::validate

int main(int argc, char **argv)
{
	return qv::validate::validate_main(argc, argv);
}
