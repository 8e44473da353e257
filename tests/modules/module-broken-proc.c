/* The audio source of module-broken.c with one fault against the process that hosts it, for
 * proving that quorvel-validate keeps a module inside its checks. Built once per fault, with one
 * of these defined:
 *
 *   BROKEN_FLOOD           writes 512 KiB to standard output and as much to standard error in
 *                          each init ($QV_TEST_FLOOD_MIB MiB in all when set, e.g. 10), so that a
 *                          battery over it stays quick; with "flood.report=end" (or "=middle")
 *                          in its arguments, a line that reads as a sanitizer's report at the end
 *                          (or in the middle)
 *   BROKEN_FORK_DETACH     forks, calls setsid and forks again in each init, leaving the second
 *                          child running (it adds its pid to the file $QV_TEST_STRAY_PIDS names,
 *                          and ends by itself after 60 s)
 *   BROKEN_CLOSE_STDIO     closes descriptors 0, 1 and 2 in its init
 *   BROKEN_IGNORE_SIGNALS  sets SIGINT and SIGTERM to be ignored in its init
 *   BROKEN_BLOCK_SIGNALS   blocks SIGINT, SIGTERM and SIGUSR1 in the calling thread's mask
 *   BROKEN_EXIT_INIT       calls exit(3) in its init
 *   BROKEN_SIGSTOP         stops its own process (SIGSTOP) in its init
 *
 * Apart from its fault each one is the module without a fault. */
#define _GNU_SOURCE

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <quorvel/quorvel.h>

/* The fault-free module, its entry renamed and kept local: this file's entry runs the fault
 * first. */
#undef QV_EXPORT
#define QV_EXPORT static
#define quorvel__module_init broken_base_init
#include "module-broken.c"
#undef quorvel__module_init
#undef QV_EXPORT
#define QV_EXPORT __attribute__((visibility("default")))

#ifdef BROKEN_FLOOD
static void broken_write_all(int fd, const char *p, size_t n)
{
	while (n > 0) {
		const ssize_t w = write(fd, p, n);
		if (w <= 0)
			return;
		p += w;
		n -= (size_t)w;
	}
}

static void broken_flood(const char *args)
{
	static char block[64 * 1024];
	static const char report[] = "\nruntime error: planted by broken-flood\n";
	const char *where = args != NULL ? strstr(args, "flood.report=") : NULL;
	const int at_end = where != NULL && strncmp(where + 13, "end", 3) == 0;
	const int in_middle = where != NULL && strncmp(where + 13, "middle", 6) == 0;
	const char *mib = getenv("QV_TEST_FLOOD_MIB");
	const int blocks = mib != NULL && atoi(mib) > 0 ? atoi(mib) * 8 : 8; /* per stream */
	int fd, i;
	memset(block, 'x', sizeof(block));
	for (i = 0; i < (int)sizeof(block); i += 64)
		block[i + 63] = '\n';
	for (fd = 1; fd <= 2; fd++)
		for (i = 0; i < blocks; i++) {
			if (fd == 2 && i == blocks / 2 && in_middle)
				broken_write_all(fd, report, sizeof(report) - 1);
			broken_write_all(fd, block, sizeof(block));
		}
	if (at_end)
		broken_write_all(2, report, sizeof(report) - 1);
}
#endif

#ifdef BROKEN_FORK_DETACH
static void broken_detach(void)
{
	const char *pids = getenv("QV_TEST_STRAY_PIDS");
	pid_t first = fork();
	if (first < 0)
		return;
	if (first == 0) {
		setsid();
		if (fork() == 0) {
			if (pids != NULL) {
				char line[32];
				const int fd = open(pids, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
				const int n = snprintf(line, sizeof(line), "%d\n", (int)getpid());
				if (fd >= 0) {
					if (n > 0 && write(fd, line, (size_t)n) != n)
						_exit(1);
					close(fd);
				}
			}
			alarm(60);
			for (;;)
				pause();
		}
		_exit(0);
	}
	while (waitpid(first, NULL, 0) < 0 && errno == EINTR) {
	}
}
#endif

QV_EXPORT int quorvel__module_init(struct qv_impl_module *module, const char *args)
{
#ifdef BROKEN_FLOOD
	broken_flood(args);
#endif
#ifdef BROKEN_FORK_DETACH
	broken_detach();
#endif
#ifdef BROKEN_CLOSE_STDIO
	close(0);
	close(1);
	close(2);
#endif
#ifdef BROKEN_IGNORE_SIGNALS
	signal(SIGINT, SIG_IGN);
	signal(SIGTERM, SIG_IGN);
#endif
#ifdef BROKEN_BLOCK_SIGNALS
	{
		sigset_t set;
		sigemptyset(&set);
		sigaddset(&set, SIGINT);
		sigaddset(&set, SIGTERM);
		sigaddset(&set, SIGUSR1);
		pthread_sigmask(SIG_BLOCK, &set, NULL);
	}
#endif
#ifdef BROKEN_EXIT_INIT
	exit(3);
#endif
#ifdef BROKEN_SIGSTOP
	raise(SIGSTOP);
#endif
	return broken_base_init(module, args);
}
