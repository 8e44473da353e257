// What else a real-time thread must not do, beyond the allocations, locks, waits and I/O of
// rt_alloc.cpp: memory mappings, threads, condition signals, spin locks and unlocks, sockets,
// the stat family, ioctl, fsync and raw system calls (stdio is in rt_stdio.cpp), each
// interposed here and forwarded to the next definition (libc's, or a sanitizer's wrapper that
// ends there), counted only on a driver thread inside the module's process callback. The first
// call of each kind keeps the return addresses of its stack, taken without allocating into room
// fixed in the watch; they are named on the main loop. Also: the floating-point control state
// and the signal mask after each callback, and the driver thread's page faults after its
// warm-up.
#include "host/internal.h"
#include "host/rt_call.h"

#include <dlfcn.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace qv::host::detail {
namespace {

// Set while this thread takes a backtrace: a call the unwinder makes is not noted again.
__attribute__((tls_model("initial-exec"))) thread_local bool capturing = false;

struct unwind_room {
	void **frames;
	uint32_t n, max;
};

_Unwind_Reason_Code collect_frame(struct _Unwind_Context *ctx, void *arg)
{
	auto *room = static_cast<unwind_room *>(arg);
	if (room->n >= room->max)
		return _URC_END_OF_STACK;
	const uintptr_t ip = _Unwind_GetIP(ctx);
	if (ip == 0)
		return _URC_END_OF_STACK;
	room->frames[room->n++] = reinterpret_cast<void *>(ip);
	return _URC_NO_REASON;
}

uint32_t capture_frames(void **frames, uint32_t max)
{
	unwind_room room = {frames, 0, max};
	capturing = true;
	_Unwind_Backtrace(collect_frame, &room);
	capturing = false;
	return room.n;
}

} // namespace

void rt_warm_unwinder()
{
	void *frames[4];
	capture_frames(frames, 4);
}

const char *rt_kind_name(rt_kind k)
{
	switch (k) {
	case rt_kind::allocation: return "allocation";
	case rt_kind::lock: return "lock";
	case rt_kind::blocking: return "blocking";
	case rt_kind::condition: return "condition";
	case rt_kind::memory: return "memory";
	case rt_kind::thread: return "thread";
	case rt_kind::stdio: return "stdio";
	case rt_kind::socket: return "socket";
	case rt_kind::file: return "file";
	case rt_kind::ioctl: return "ioctl";
	case rt_kind::syscall: return "syscall";
	}
	return "?";
}

void rt_note_kind(rt_watch &w, const char *name, rt_kind kind)
{
	if (capturing)
		return;
	rt_watch::kind_record &k = w.kinds[static_cast<size_t>(kind)];
	// Only this thread writes: no read-modify-write needed.
	const uint64_t count = k.count.load(std::memory_order_relaxed);
	k.count.store(count + 1, std::memory_order_relaxed);
	if (count != 0 || k.first.load(std::memory_order_relaxed) != nullptr)
		return;
	k.first_cycle.store(w.cycles != nullptr ? w.cycles->load(std::memory_order_relaxed) : 0, std::memory_order_relaxed);
	k.module_code.store(w.module_code.load(std::memory_order_relaxed), std::memory_order_relaxed);
	void *frames[rt_max_frames];
	const uint32_t n = capture_frames(frames, rt_max_frames);
	for (uint32_t i = 0; i < n; i++)
		k.frames[i].store(frames[i], std::memory_order_relaxed);
	k.n_frames.store(n, std::memory_order_relaxed);
	k.first.store(name, std::memory_order_release);
}

// ---- the floating-point control state and the signal mask

namespace {

// The control state as one number, the sticky exception flags left out (ordinary arithmetic
// sets them). x86: the x87 control word above MXCSR; arm64: FPCR.
uint64_t fp_state()
{
#if defined(__x86_64__) || defined(__i386__)
	uint16_t cw = 0;
	__asm__ volatile("fnstcw %0" : "=m"(cw));
	return (uint64_t{cw} << 32) | (_mm_getcsr() & ~0x3fu);
#elif defined(__aarch64__)
	uint64_t fpcr = 0;
	__asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
	return fpcr;
#else
	return 0;
#endif
}

void fp_restore(uint64_t state)
{
#if defined(__x86_64__) || defined(__i386__)
	const auto cw = static_cast<uint16_t>(state >> 32);
	__asm__ volatile("fldcw %0" : : "m"(cw));
	_mm_setcsr((_mm_getcsr() & 0x3fu) | static_cast<uint32_t>(state & 0xffffffffu));
#elif defined(__aarch64__)
	__asm__ volatile("msr fpcr, %0" : : "r"(state));
#else
	(void)state;
#endif
}

// Signals 1 to 64 as bits 0 to 63: the first word of glibc's sigset_t holds them.
uint64_t signal_mask()
{
	sigset_t set;
	if (pthread_sigmask(SIG_SETMASK, nullptr, &set) != 0)
		return 0;
	uint64_t bits = 0;
	memcpy(&bits, &set, sizeof(bits));
	return bits;
}

void mask_restore(uint64_t bits)
{
	sigset_t set;
	sigemptyset(&set);
	memcpy(&set, &bits, sizeof(bits));
	pthread_sigmask(SIG_SETMASK, &set, nullptr);
}

void note_change(std::atomic<uint64_t> &changes, std::atomic<uint64_t> &first_cycle, std::atomic<uint64_t> &first_after,
		 uint64_t cycle, uint64_t after)
{
	const uint64_t n = changes.load(std::memory_order_relaxed);
	if (n == 0) {
		first_cycle.store(cycle, std::memory_order_relaxed);
		first_after.store(after, std::memory_order_relaxed);
	}
	changes.store(n + 1, std::memory_order_release);
}

uint64_t thread_page_faults()
{
	struct rusage ru;
	if (getrusage(RUSAGE_THREAD, &ru) != 0)
		return 0;
	return static_cast<uint64_t>(ru.ru_minflt) + static_cast<uint64_t>(ru.ru_majflt);
}

#if defined(__x86_64__) || defined(__i386__)
const char *rounding_name(uint32_t rc)
{
	static const char *const names[] = {"to nearest", "downward", "upward", "toward zero"};
	return names[rc & 3u];
}
#endif

std::string hex(uint64_t v)
{
	char buf[32];
	snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(v));
	return buf;
}

// What a callback changed in the control state, in words.
std::string describe_fp_change(uint64_t before, uint64_t after)
{
	std::string s;
	auto add = [&](const std::string &part) { s += (s.empty() ? "" : ", ") + part; };
#if defined(__x86_64__) || defined(__i386__)
	const auto mx0 = static_cast<uint32_t>(before), mx1 = static_cast<uint32_t>(after);
	const auto cw0 = static_cast<uint32_t>(before >> 32), cw1 = static_cast<uint32_t>(after >> 32);
	if (((mx0 ^ mx1) >> 13 & 3u) != 0)
		add(std::string("rounding ") + rounding_name(mx1 >> 13));
	if (((mx0 ^ mx1) & 0x8000u) != 0)
		add(std::string("flush-to-zero ") + ((mx1 & 0x8000u) != 0 ? "on" : "off"));
	if (((mx0 ^ mx1) & 0x40u) != 0)
		add(std::string("denormals-are-zero ") + ((mx1 & 0x40u) != 0 ? "on" : "off"));
	if (((mx0 ^ mx1) & 0x1f80u) != 0)
		add("SSE exception masks " + hex(mx0 >> 7 & 0x3fu) + " -> " + hex(mx1 >> 7 & 0x3fu));
	if (((cw0 ^ cw1) >> 10 & 3u) != 0)
		add(std::string("x87 rounding ") + rounding_name(cw1 >> 10));
	if (((cw0 ^ cw1) & 0x3fu) != 0)
		add("x87 exception masks " + hex(cw0 & 0x3fu) + " -> " + hex(cw1 & 0x3fu));
	if (((cw0 ^ cw1) & 0x300u) != 0)
		add("x87 precision " + hex(cw0 >> 8 & 3u) + " -> " + hex(cw1 >> 8 & 3u));
	if (s.empty())
		add("control bits changed");
	s += " (MXCSR " + hex(mx0) + " -> " + hex(mx1) + ", x87 control word " + hex(cw0) + " -> " + hex(cw1) + ")";
#else
	s = "FPCR " + hex(before) + " -> " + hex(after);
#endif
	return s;
}

std::string signal_name(int sig)
{
	const char *abbrev = sigabbrev_np(sig);
	return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

std::string describe_mask_change(uint64_t before, uint64_t after)
{
	std::string blocked, unblocked;
	for (int sig = 1; sig <= 64; sig++) {
		const uint64_t bit = uint64_t{1} << (sig - 1);
		if ((before & bit) == (after & bit))
			continue;
		std::string &list = (after & bit) != 0 ? blocked : unblocked;
		list += (list.empty() ? "" : " ") + signal_name(sig);
	}
	std::string s;
	if (!blocked.empty())
		s = blocked + " blocked";
	if (!unblocked.empty())
		s += (s.empty() ? "" : ", ") + unblocked + " unblocked";
	return s;
}

// ---- naming the first call's caller

// Libraries a call passes through on its way from the module: the host's own and the system's.
bool passed_through(const char *fname, const void *host_base, const void *base)
{
	if (base == host_base)
		return true;
	static const char *const system[] = {"/libc.so", "/libstdc++", "/libgcc_s", "/libasan", "/libtsan",
					     "/libubsan", "/librtsan", "/libclang_rt", "/ld-linux", "/libm.so"};
	for (const char *s : system)
		if (strstr(fname, s) != nullptr)
			return true;
	return false;
}

std::string resolve_caller(const rt_watch::kind_record &k)
{
	Dl_info host = {}, mod = {};
	dladdr(reinterpret_cast<void *>(&resolve_caller), &host);
	const void *module_base = nullptr;
	const void *code = k.module_code.load(std::memory_order_relaxed);
	if (code != nullptr && dladdr(code, &mod) != 0)
		module_base = mod.dli_fbase;
	// The innermost frame in the module's library, else the innermost one outside the host
	// and the system's libraries.
	const void *fallback = nullptr;
	const uint32_t n = k.n_frames.load(std::memory_order_relaxed);
	for (uint32_t i = 0; i < n && i < rt_max_frames; i++) {
		// a return address: the call lies just before it
		const void *pc = static_cast<const char *>(k.frames[i].load(std::memory_order_relaxed)) - 1;
		Dl_info info;
		if (dladdr(pc, &info) == 0 || info.dli_fname == nullptr)
			continue;
		if (module_base != nullptr && info.dli_fbase == module_base)
			return describe_code_address(pc);
		if (fallback == nullptr && !passed_through(info.dli_fname, host.dli_fbase, info.dli_fbase))
			fallback = pc;
	}
	return fallback != nullptr ? describe_code_address(fallback) : std::string();
}

} // namespace

void rt_take_environment(rt_watch &w)
{
	w.fp_base.store(fp_state(), std::memory_order_relaxed);
	w.mask_base.store(signal_mask(), std::memory_order_relaxed);
	w.env_known = true;
}

void rt_check_environment(rt_watch &w, uint64_t cycle)
{
	if (!w.env_known)
		return;
	const uint64_t fp = fp_state(), fp_base = w.fp_base.load(std::memory_order_relaxed);
	if (fp != fp_base) {
		note_change(w.fp_changes, w.fp_first_cycle, w.fp_first_after, cycle, fp);
		fp_restore(fp_base);
	}
	// The mask costs a system call to read: every rt_mask_check_every-th cycle only. A change
	// that lasts is found all the same; one the callback undoes itself did no harm.
	if (cycle % rt_mask_check_every != 0)
		return;
	const uint64_t mask = signal_mask(), mask_base = w.mask_base.load(std::memory_order_relaxed);
	if (mask != mask_base) {
		note_change(w.mask_changes, w.mask_first_cycle, w.mask_first_after, cycle, mask);
		mask_restore(mask_base);
	}
}

void rt_after_cycle(rt_watch &w, uint64_t cycles_done)
{
	// Read once per window of rt_warmup_cycles cycles: a system call, kept off most cycles.
	if (cycles_done < rt_warmup_cycles || cycles_done % rt_warmup_cycles != 0)
		return;
	const uint64_t now = thread_page_faults();
	if (cycles_done == rt_warmup_cycles) {
		w.faults_at_warmup = now;
		w.faults_measured.store(true, std::memory_order_release);
	} else {
		w.faults_after_warmup.store(now - w.faults_at_warmup, std::memory_order_relaxed);
	}
}

void rt_final_faults(rt_watch &w)
{
	if (w.faults_measured.load(std::memory_order_relaxed))
		w.faults_after_warmup.store(thread_page_faults() - w.faults_at_warmup, std::memory_order_relaxed);
}

void rt_describe(const rt_watch &w, driver_stats &s, bool keep)
{
	// Most streams make no call of any kind: nothing to name, no lock taken.
	bool any = false;
	for (const rt_watch::kind_record &k : w.kinds)
		any = any || k.first.load(std::memory_order_acquire) != nullptr;
	if (any) {
		std::lock_guard<std::mutex> lock(w.callers_mutex);
		for (size_t i = 0; i < rt_kind_count; i++) {
			const rt_watch::kind_record &k = w.kinds[i];
			const char *first = k.first.load(std::memory_order_acquire);
			if (first == nullptr)
				continue;
			driver_stats::rt_call_kind c;
			c.kind = rt_kind_name(static_cast<rt_kind>(i));
			c.count = i == static_cast<size_t>(rt_kind::allocation) ? w.allocations.load(std::memory_order_relaxed)
										 : k.count.load(std::memory_order_relaxed);
			c.first = first;
			c.first_cycle = k.first_cycle.load(std::memory_order_relaxed);
			// named once, while the module's code is there (the stream's end names them all
			// before the module can go)
			if (!w.callers_kept && !w.callers_named[i]) {
				w.callers[i] = resolve_caller(k);
				w.callers_named[i] = true;
			}
			c.caller = w.callers[i];
			s.rt_calls.push_back(std::move(c));
		}
		if (keep)
			w.callers_kept = true;
	}

	s.rt_warmup_cycles = rt_warmup_cycles;
	s.rt_page_faults_measured = w.faults_measured.load(std::memory_order_acquire);
	if (s.rt_page_faults_measured)
		s.rt_page_faults = w.faults_after_warmup.load(std::memory_order_relaxed);
	if ((s.fp_env_changes = w.fp_changes.load(std::memory_order_acquire)) != 0) {
		s.fp_env_first_cycle = w.fp_first_cycle.load(std::memory_order_relaxed);
		s.fp_env_change = describe_fp_change(w.fp_base.load(std::memory_order_relaxed), w.fp_first_after.load(std::memory_order_relaxed));
	}
	s.signal_mask_checked_every = rt_mask_check_every;
	if ((s.signal_mask_changes = w.mask_changes.load(std::memory_order_acquire)) != 0) {
		s.signal_mask_first_cycle = w.mask_first_cycle.load(std::memory_order_relaxed);
		s.signal_mask_change = describe_mask_change(w.mask_base.load(std::memory_order_relaxed), w.mask_first_after.load(std::memory_order_relaxed));
	}
}

} // namespace qv::host::detail

// ---- the interposers

namespace {

using qv::host::detail::rt_next;
using qv::host::detail::rt_kind;
using qv::host::detail::rt_note_call;

} // namespace


// locks
QV_RT_CALL(QV_NOEXCEPT, int, pthread_mutex_unlock, lock, (pthread_mutex_t * m), (m))
QV_RT_CALL(QV_NOEXCEPT, int, pthread_rwlock_unlock, lock, (pthread_rwlock_t * l), (l))
QV_RT_CALL(QV_NOEXCEPT, int, pthread_spin_lock, lock, (pthread_spinlock_t * l), (l))
QV_RT_CALL(QV_NOEXCEPT, int, pthread_spin_trylock, lock, (pthread_spinlock_t * l), (l))
QV_RT_CALL(QV_NOEXCEPT, int, pthread_spin_unlock, lock, (pthread_spinlock_t * l), (l))
// condition signals
QV_RT_CALL(QV_NOEXCEPT, int, pthread_cond_signal, condition, (pthread_cond_t * c), (c))
QV_RT_CALL(QV_NOEXCEPT, int, pthread_cond_broadcast, condition, (pthread_cond_t * c), (c))
// memory mappings
QV_RT_CALL(QV_NOEXCEPT, void *, mmap, memory, (void *a, size_t n, int prot, int flags, int fd, off_t off),
	   (a, n, prot, flags, fd, off))
QV_RT_CALL(QV_NOEXCEPT, void *, mmap64, memory, (void *a, size_t n, int prot, int flags, int fd, off64_t off),
	   (a, n, prot, flags, fd, off))
QV_RT_CALL(QV_NOEXCEPT, int, munmap, memory, (void *a, size_t n), (a, n))
QV_RT_CALL(QV_NOEXCEPT, int, mprotect, memory, (void *a, size_t n, int prot), (a, n, prot))
QV_RT_CALL(QV_NOEXCEPT, int, madvise, memory, (void *a, size_t n, int advice), (a, n, advice))
QV_RT_CALL(QV_NOEXCEPT, int, mlock, memory, (const void *a, size_t n), (a, n))
QV_RT_CALL(QV_NOEXCEPT, int, munlock, memory, (const void *a, size_t n), (a, n))
QV_RT_CALL(QV_NOEXCEPT, int, mlockall, memory, (int flags), (flags))
// threads
QV_RT_CALL(QV_NOEXCEPT, int, pthread_create, thread,
	   (pthread_t * t, const pthread_attr_t *attr, void *(*start)(void *), void *arg), (t, attr, start, arg))
QV_RT_CALL(QV_MAY_THROW, int, pthread_join, thread, (pthread_t t, void **ret), (t, ret))
QV_RT_CALL(QV_NOEXCEPT, int, pthread_detach, thread, (pthread_t t), (t))
// sockets
QV_RT_CALL(QV_NOEXCEPT, int, socket, socket, (int domain, int type, int protocol), (domain, type, protocol))
QV_RT_CALL(QV_NOEXCEPT, int, socketpair, socket, (int domain, int type, int protocol, int sv[2]), (domain, type, protocol, sv))
QV_RT_CALL(QV_MAY_THROW, int, connect, socket, (int fd, const struct sockaddr *a, socklen_t n), (fd, a, n))
QV_RT_CALL(QV_NOEXCEPT, int, bind, socket, (int fd, const struct sockaddr *a, socklen_t n), (fd, a, n))
QV_RT_CALL(QV_NOEXCEPT, int, listen, socket, (int fd, int backlog), (fd, backlog))
QV_RT_CALL(QV_MAY_THROW, int, accept, socket, (int fd, struct sockaddr *a, socklen_t *n), (fd, a, n))
QV_RT_CALL(QV_MAY_THROW, int, accept4, socket, (int fd, struct sockaddr *a, socklen_t *n, int flags), (fd, a, n, flags))
QV_RT_CALL(QV_MAY_THROW, ssize_t, send, socket, (int fd, const void *p, size_t n, int flags), (fd, p, n, flags))
QV_RT_CALL(QV_MAY_THROW, ssize_t, sendto, socket,
	   (int fd, const void *p, size_t n, int flags, const struct sockaddr *a, socklen_t an),
	   (fd, p, n, flags, a, an))
QV_RT_CALL(QV_MAY_THROW, ssize_t, sendmsg, socket, (int fd, const struct msghdr *m, int flags), (fd, m, flags))
QV_RT_CALL(QV_MAY_THROW, ssize_t, recv, socket, (int fd, void *p, size_t n, int flags), (fd, p, n, flags))
QV_RT_CALL(QV_MAY_THROW, ssize_t, recvfrom, socket, (int fd, void *p, size_t n, int flags, struct sockaddr *a, socklen_t *an),
	   (fd, p, n, flags, a, an))
QV_RT_CALL(QV_MAY_THROW, ssize_t, recvmsg, socket, (int fd, struct msghdr *m, int flags), (fd, m, flags))
QV_RT_CALL(QV_NOEXCEPT, int, shutdown, socket, (int fd, int how), (fd, how))
QV_RT_CALL(QV_MAY_THROW, int, getaddrinfo, socket,
	   (const char *node, const char *service, const struct addrinfo *hints, struct addrinfo **res),
	   (node, service, hints, res))
// the stat family and syncs
QV_RT_CALL(QV_NOEXCEPT, int, stat, file, (const char *path, struct stat *st), (path, st))
QV_RT_CALL(QV_NOEXCEPT, int, lstat, file, (const char *path, struct stat *st), (path, st))
QV_RT_CALL(QV_NOEXCEPT, int, fstat, file, (int fd, struct stat *st), (fd, st))
QV_RT_CALL(QV_NOEXCEPT, int, fstatat, file, (int dirfd, const char *path, struct stat *st, int flags), (dirfd, path, st, flags))
QV_RT_CALL(QV_NOEXCEPT, int, stat64, file, (const char *path, struct stat64 *st), (path, st))
QV_RT_CALL(QV_NOEXCEPT, int, lstat64, file, (const char *path, struct stat64 *st), (path, st))
QV_RT_CALL(QV_NOEXCEPT, int, fstat64, file, (int fd, struct stat64 *st), (fd, st))
QV_RT_CALL(QV_NOEXCEPT, int, fstatat64, file, (int dirfd, const char *path, struct stat64 *st, int flags),
	   (dirfd, path, st, flags))
QV_RT_CALL(QV_NOEXCEPT, int, statx, file, (int dirfd, const char *path, int flags, unsigned mask, struct statx *st),
	   (dirfd, path, flags, mask, st))
QV_RT_CALL(QV_MAY_THROW, int, fsync, file, (int fd), (fd))
QV_RT_CALL(QV_MAY_THROW, int, fdatasync, file, (int fd), (fd))
QV_RT_CALL(QV_NOEXCEPT, void, sync, file, (), ())

#undef QV_RT_CALL
#undef QV_NOEXCEPT
#undef QV_MAY_THROW


extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
	static std::atomic<int (*)(int, unsigned long, ...)> next{nullptr};
	rt_note_call("ioctl", rt_kind::ioctl);
	va_list ap;
	va_start(ap, request);
	void *arg = va_arg(ap, void *);
	va_end(ap);
	return rt_next(next, "ioctl")(fd, request, arg);
}

// Six arguments at most, as the kernel takes; reading more than were passed only reads the
// registers and stack slots the call convention has there anyway.
extern "C" long syscall(long number, ...) noexcept
{
	static std::atomic<long (*)(long, ...)> next{nullptr};
	rt_note_call("syscall", rt_kind::syscall);
	va_list ap;
	va_start(ap, number);
	long a[6];
	for (long &v : a)
		v = va_arg(ap, long);
	va_end(ap);
	return rt_next(next, "syscall")(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

extern "C" void *mremap(void *old, size_t old_size, size_t new_size, int flags, ...) noexcept
{
	static std::atomic<void *(*)(void *, size_t, size_t, int, ...)> next{nullptr};
	rt_note_call("mremap", rt_kind::memory);
	va_list ap;
	va_start(ap, flags);
	void *at = (flags & MREMAP_FIXED) != 0 ? va_arg(ap, void *) : nullptr;
	va_end(ap);
	return rt_next(next, "mremap")(old, old_size, new_size, flags, at);
}
