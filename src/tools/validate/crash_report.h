// Where a check's process crashed: a handler for the fatal signals, installed in each check's
// child, that names the faulting frame and its callers (function + offset and library, from the
// libraries' symbol tables) and gives that as the check's result before the process dies.
#pragma once

namespace qv::validate {

// Installs the handler for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT in this process (not for
// an ignored one). On a crash the handler writes the check's result to result_fd, as the JSON the
// parent reads: verdict fail, reason "killed by signal SIGSEGV (Segmentation fault) in f+0x1c
// (libm.so), called from g+0x40 (libm.so)"; prints the same reason on stderr; then hands the
// signal to the handler there was before (a sanitizer's, which reports and ends the process) or
// lets it kill the process as it would have. A process forked from this one only prints. Everything it does is async-signal-safe: no allocation, no lock, only system
// calls (it reads /proc/self/maps and the libraries' files) and the unwinder, set up here.
void install_crash_report(int result_fd);

} // namespace qv::validate
