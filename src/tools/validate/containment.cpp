/*
 * Kills the stray child processes of the calling process, and takes, compares and puts back a
 * snapshot of its descriptors and signal settings. child_processes() sees only direct children, so
 * become_subreaper() has to have succeeded before deeper descendants start to be orphaned, or
 * kill_strays() cannot reach them. For the state, capture_process_state() is called before and
 * after, state_changes() pairs the two snapshots by descriptor or signal number and words the
 * differences, and restore_signals() needs the earlier snapshot alone.
 */
#include "containment.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace qv::validate {

bool become_subreaper()
{
	return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
}

std::vector<pid_t> child_processes()
{
	std::vector<pid_t> out;
	const pid_t self = getpid();
	DIR *d = opendir("/proc");
	if (d == nullptr)
		return out;
	while (const struct dirent *e = readdir(d)) {
		if (e->d_name[0] < '1' || e->d_name[0] > '9')
			continue;
		char path[300], buf[512];
		snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
		// A process can end between readdir() and this open() or the read() below; its entry is
		// then passed over.
		const int fd = open(path, O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			continue;
		// A cut-off line does no harm: the two fields needed come right after the name, near the
		// start.
		const ssize_t n = read(fd, buf, sizeof buf - 1);
		close(fd);
		if (n <= 0)
			continue;
		buf[n] = '\0';
		// "pid (comm) state ppid ...": comm may hold blanks and parentheses, the last ')' ends it
		const char *close_paren = strrchr(buf, ')');
		if (close_paren == nullptr)
			continue;
		char state = 0;
		int ppid = 0;
		// For "42 (a) b) S 7 ..." the text after the last ')' is " S 7 ...", giving state S and
		// parent 7.
		if (sscanf(close_paren + 1, " %c %d", &state, &ppid) == 2 && ppid == self)
			out.push_back(static_cast<pid_t>(atoi(e->d_name)));
	}
	closedir(d);
	return out;
}

uint64_t kill_strays(const std::vector<pid_t> &keep)
{
	// A set, so that a pid met in more than one round counts once.
	std::set<pid_t> killed;
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
	// If A is a child and B is A's child, round one kills and reaps A, round two finds B handed
	// over, and round three finds nothing and ends with 2. The time limit is tested only between
	// rounds.
	for (;;) {
		std::vector<pid_t> strays;
		for (pid_t p : child_processes())
			if (std::find(keep.begin(), keep.end(), p) == keep.end())
				strays.push_back(p);
		if (strays.empty() || std::chrono::steady_clock::now() > deadline)
			break;
		for (pid_t p : strays) {
			killed.insert(p);
			kill(p, SIGKILL);
		}
		// each one's children come to this process as it dies: the next round finds them
		for (pid_t p : strays)
			while (waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
			}
	}
	return killed.size();
}

std::string signal_name(int sig)
{
	// SIGINT gives "INT"; a signal without an abbreviation, such as a real-time one, gives null
	// and is named by number, as in "signal 40".
	const char *abbrev = sigabbrev_np(sig);
	return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

process_state capture_process_state()
{
	process_state s;
	DIR *d = opendir("/proc/self/fd");
	// The listing shows the descriptor it is read through, which is no part of the state to
	// record.
	const int own = d != nullptr ? dirfd(d) : -1;
	std::vector<int> fds;
	if (d != nullptr) {
		while (const struct dirent *e = readdir(d))
			if (e->d_name[0] >= '0' && e->d_name[0] <= '9' && atoi(e->d_name) != own)
				fds.push_back(atoi(e->d_name));
		closedir(d);
	}
	std::sort(fds.begin(), fds.end());
	for (int fd : fds) {
		struct stat st;
		if (fstat(fd, &st) != 0)
			continue;
		s.fds.push_back({fd, st.st_dev, st.st_ino, fcntl(fd, F_GETFL), fcntl(fd, F_GETFD)});
	}
	for (int sig = 1; sig < NSIG; sig++) {
		struct sigaction act;
		// The dispositions of SIGKILL and SIGSTOP cannot be changed, and sigaction() refuses the
		// numbers libc keeps for itself.
		if (sig == SIGKILL || sig == SIGSTOP || sigaction(sig, nullptr, &act) != 0)
			continue;
		s.signals.push_back({sig, act});
	}
	pthread_sigmask(SIG_SETMASK, nullptr, &s.mask);
	return s;
}

namespace {

std::string join(const std::vector<std::string> &items)
{
	std::string t;
	for (const std::string &i : items)
		t += (t.empty() ? "" : ", ") + i;
	return t;
}

bool is_ignored(const struct sigaction &a)
{
	// sa_handler and sa_sigaction may share storage, so sa_handler means something only while
	// SA_SIGINFO is clear.
	return (a.sa_flags & SA_SIGINFO) == 0 && a.sa_handler == SIG_IGN;
}

bool is_default(const struct sigaction &a)
{
	return (a.sa_flags & SA_SIGINFO) == 0 && a.sa_handler == SIG_DFL;
}

bool same_action(const struct sigaction &a, const struct sigaction &b)
{
	// Flags outside this set are not compared, such as SA_RESTORER, which libc may add by itself.
	constexpr int flags = SA_SIGINFO | SA_RESTART | SA_NODEFER | SA_RESETHAND | SA_ONSTACK | SA_NOCLDSTOP;
	if ((a.sa_flags & flags) != (b.sa_flags & flags))
		return false;
	return (a.sa_flags & SA_SIGINFO) != 0 ? a.sa_sigaction == b.sa_sigaction : a.sa_handler == b.sa_handler;
}

} // namespace

std::string state_changes(const process_state &before, const process_state &after)
{
	std::vector<std::string> closed, replaced, reflagged;
	for (const process_state::fd_info &b : before.fds) {
		// The search starts from the earlier descriptors, so one found only in after is never
		// looked at.
		const auto it = std::find_if(after.fds.begin(), after.fds.end(),
					     [&](const process_state::fd_info &a) { return a.fd == b.fd; });
		if (it == after.fds.end())
			closed.push_back(std::to_string(b.fd));
		else if (it->dev != b.dev || it->ino != b.ino)
			replaced.push_back(std::to_string(b.fd));
		else if (it->status_flags != b.status_flags || it->fd_flags != b.fd_flags)
			reflagged.push_back(std::to_string(b.fd));
	}
	std::vector<std::string> ignored, defaulted, handled;
	for (const process_state::disposition &b : before.signals) {
		const auto it = std::find_if(after.signals.begin(), after.signals.end(),
					     [&](const process_state::disposition &a) { return a.sig == b.sig; });
		if (it == after.signals.end() || same_action(b.act, it->act))
			continue;
		// The new action alone picks the group: a handler replaced by SIG_DFL is listed as
		// defaulted.
		const std::string name = signal_name(b.sig);
		(is_ignored(it->act) ? ignored : is_default(it->act) ? defaulted : handled).push_back(name);
	}
	std::vector<std::string> blocked, unblocked;
	for (int sig = 1; sig < NSIG; sig++) {
		// sigismember() can also return -1, hence the exact tests for 1 and 0.
		const int was = sigismember(&before.mask, sig), is = sigismember(&after.mask, sig);
		if (was == 1 && is == 0)
			unblocked.push_back(signal_name(sig));
		else if (was == 0 && is == 1)
			blocked.push_back(signal_name(sig));
	}
	std::vector<std::string> parts;
	// Items "0" and "1" with the closed wording give "closed descriptors 0, 1"; an empty group
	// adds nothing, so no changes leave an empty string.
	auto add = [&](const std::vector<std::string> &items, const char *one, const char *many, const char *rest) {
		if (!items.empty())
			parts.push_back((items.size() == 1 ? one : many) + join(items) + rest);
	};
	add(closed, "closed descriptor ", "closed descriptors ", "");
	add(replaced, "replaced descriptor ", "replaced descriptors ", " with another file");
	add(reflagged, "changed the flags of descriptor ", "changed the flags of descriptors ", "");
	add(ignored, "set ", "set ", " to be ignored");
	add(defaulted, "set ", "set ", " back to the default action");
	add(handled, "installed a handler for ", "installed handlers for ", "");
	add(blocked, "blocked ", "blocked ", " in the signal mask");
	add(unblocked, "unblocked ", "unblocked ", " in the signal mask");
	std::string t;
	for (const std::string &p : parts)
		t += (t.empty() ? "" : "; ") + p;
	return t;
}

void restore_signals(const process_state &before)
{
	// Dispositions go back before the mask: a pending signal that the old mask lets through then
	// meets its old action. The mask is set for the calling thread only, so this belongs on the
	// thread that took the snapshot.
	for (const process_state::disposition &d : before.signals)
		sigaction(d.sig, &d.act, nullptr);
	pthread_sigmask(SIG_SETMASK, &before.mask, nullptr);
}

} // namespace qv::validate
