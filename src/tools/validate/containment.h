// Keeping what a module does inside the check that ran it: the processes it starts, and the
// descriptors, signal dispositions and signal mask of the process it runs in.
//
// The validator and each check's process are child subreapers: a process the module starts and
// detaches (fork, setsid, fork again) is handed to the nearest of them when its parent ends,
// never to init, so that kill_strays() finds every one of them and the check can count them.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qv::validate {

// Makes this process the reaper of its orphaned descendants. False where the kernel refuses.
bool become_subreaper();

// The processes whose parent is this one (running, stopped or not yet reaped).
std::vector<pid_t> child_processes();

// Kills (SIGKILL) and reaps every child of this process but those in keep, and the children
// they hand over as they die, until none is left or a few seconds have passed. Returns how
// many processes it killed.
uint64_t kill_strays(const std::vector<pid_t> &keep);

// What a module may not change in the host's process.
struct process_state {
	struct fd_info {
		int fd;
		dev_t dev;
		ino_t ino;
		int status_flags; // O_APPEND, O_NONBLOCK ... (F_GETFL)
		int fd_flags;	  // FD_CLOEXEC (F_GETFD)
	};
	std::vector<fd_info> fds; // every open descriptor, in order
	struct disposition {
		int sig;
		struct sigaction act;
	};
	std::vector<disposition> signals; // every signal that has a disposition
	sigset_t mask;			  // of the calling thread
};

process_state capture_process_state();

// What changed from before to after, e.g. "closed descriptors 0, 1, 2; set SIGINT, SIGTERM to be
// ignored; blocked SIGUSR1 in the signal mask"; empty when nothing did. Descriptors opened
// since before are not counted here (they are leaks, counted elsewhere).
std::string state_changes(const process_state &before, const process_state &after);

// Puts the signal dispositions and mask of before back (descriptors are the caller's).
void restore_signals(const process_state &before);

// "SIGINT"
std::string signal_name(int sig);

} // namespace qv::validate
