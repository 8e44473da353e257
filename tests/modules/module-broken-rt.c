/* The fault-free audio source of module-broken.c with one thing a real-time thread must not do
 * built into its process callback, for proving that quorvel-validate finds each kind of call and
 * names it. Built once per fault, with one of these defined:
 *
 *   BROKEN_RT_LOCK        locks and unlocks a mutex (a lock, no blocking call)
 *   BROKEN_RT_SLEEP       sleeps until a time long past, every 10th cycle (a blocking call, no
 *                         lock)
 *   BROKEN_RT_MMAP        maps and unmaps a page
 *   BROKEN_RT_THREAD      starts a thread and joins it (every 100th cycle)
 *   BROKEN_RT_COND_SIGNAL signals a condition variable
 *   BROKEN_RT_SPIN        takes and releases a spin lock
 *   BROKEN_RT_PRINTF      prints to standard output with printf
 *   BROKEN_RT_SOCKET      opens a socket and closes it
 *   BROKEN_RT_STAT        stats the root folder
 *   BROKEN_RT_IOCTL       makes an ioctl call (on no descriptor)
 *   BROKEN_RT_FSYNC       syncs a descriptor (none: the call is what counts)
 *   BROKEN_RT_SYSCALL     asks for its process id through syscall(2)
 *   BROKEN_RT_FP_ROUND    sets the rounding mode toward zero and leaves it so
 *   BROKEN_RT_FP_FTZ      turns flush-to-zero on and leaves it so
 *   BROKEN_RT_SIGMASK     blocks SIGUSR1 on the thread and leaves it blocked
 *   BROKEN_RT_PAGE_FAULTS touches a fresh page of a large zeroed array in each cycle
 *   BROKEN_RT_CRASH       writes to address 16 at its 50000th cycle
 *
 * The fault runs before the buffer is dequeued; everything else is module-broken.c's own. */
#define _GNU_SOURCE 1 /* syscall, pthread_sigmask */

#include <fenv.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include <quorvel/quorvel.h>

static unsigned long broken_rt_cycle;

#ifdef BROKEN_RT_THREAD
static void *broken_rt_thread_main(void *arg)
{
	return arg;
}
#endif

#ifdef BROKEN_RT_PAGE_FAULTS
/* 16384 pages: one fresh one per cycle over the first 16384 cycles */
static volatile char broken_rt_pages[(size_t)16384 * 4096];
#endif

/* [real-time thread] the fault, once per process call; kept out of line, so that every build
 * names it as the caller */
__attribute__((noinline)) static void broken_rt_fault(void)
{
	broken_rt_cycle++;
#ifdef BROKEN_RT_LOCK
	{
		static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
		pthread_mutex_lock(&m);
		pthread_mutex_unlock(&m);
	}
#endif
#ifdef BROKEN_RT_SLEEP
	if (broken_rt_cycle % 10 == 1) {
		/* until a time long past: back at once, without the timer slack of a relative sleep */
		const struct timespec past = {0, 0};
		clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &past, NULL);
	}
#endif
#ifdef BROKEN_RT_MMAP
	{
		void *p = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (p != MAP_FAILED)
			munmap(p, 4096);
	}
#endif
#ifdef BROKEN_RT_THREAD
	if (broken_rt_cycle % 100 == 1) {
		pthread_t t;
		if (pthread_create(&t, NULL, broken_rt_thread_main, NULL) == 0)
			pthread_join(t, NULL);
	}
#endif
#ifdef BROKEN_RT_COND_SIGNAL
	{
		static pthread_cond_t c = PTHREAD_COND_INITIALIZER;
		pthread_cond_signal(&c);
	}
#endif
#ifdef BROKEN_RT_SPIN
	{
		static pthread_spinlock_t s;
		static int ready;
		if (!ready) {
			pthread_spin_init(&s, PTHREAD_PROCESS_PRIVATE);
			ready = 1;
		}
		pthread_spin_lock(&s);
		pthread_spin_unlock(&s);
	}
#endif
#ifdef BROKEN_RT_PRINTF
	printf("%lu\n", broken_rt_cycle);
#endif
#ifdef BROKEN_RT_SOCKET
	{
		const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		if (fd >= 0)
			close(fd);
	}
#endif
#ifdef BROKEN_RT_STAT
	{
		struct stat st;
		(void)stat("/", &st);
	}
#endif
#ifdef BROKEN_RT_IOCTL
	{
		int n = 0;
		(void)ioctl(-1, FIONREAD, &n);
	}
#endif
#ifdef BROKEN_RT_FSYNC
	(void)fsync(-1);
#endif
#ifdef BROKEN_RT_SYSCALL
	(void)syscall(SYS_getpid);
#endif
#ifdef BROKEN_RT_FP_ROUND
	fesetround(FE_TOWARDZERO);
#endif
#ifdef BROKEN_RT_FP_FTZ
#if defined(__x86_64__) || defined(__i386__)
	_mm_setcsr(_mm_getcsr() | 0x8000u);
#elif defined(__aarch64__)
	{
		uint64_t fpcr;
		__asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
		fpcr |= (uint64_t)1 << 24;
		__asm__ volatile("msr fpcr, %0" : : "r"(fpcr));
	}
#endif
#endif
#ifdef BROKEN_RT_SIGMASK
	{
		sigset_t set;
		sigemptyset(&set);
		sigaddset(&set, SIGUSR1);
		pthread_sigmask(SIG_BLOCK, &set, NULL);
	}
#endif
#ifdef BROKEN_RT_PAGE_FAULTS
	broken_rt_pages[(broken_rt_cycle % 16384) * 4096] = 1;
#endif
#ifdef BROKEN_RT_CRASH
	if (broken_rt_cycle == 50000) {
		/* not a null pointer, which the undefined-behaviour sanitizer would catch first */
		volatile int *volatile nowhere = (volatile int *)(uintptr_t)16;
		*nowhere = 1;
	}
#endif
	/* not a tail call either: the fault's call returns here */
	__asm__ volatile("" ::: "memory");
}

/* module-broken.c's process callback dequeues once per call: the fault runs there. */
static struct qv_buffer *broken_rt_dequeue(struct qv_stream *stream)
{
	broken_rt_fault();
	return qv_stream_dequeue_buffer(stream);
}
#define qv_stream_dequeue_buffer broken_rt_dequeue

#include "module-broken.c"
