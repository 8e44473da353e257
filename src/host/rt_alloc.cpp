// Allocation, lock and blocking-call counting on the driver threads, and the allocation faults
// and the module heap's blocks as a module's calls make them (module_heap.cpp keeps the table).
//
// Normal builds interpose the malloc family in this library (it comes before libc in symbol
// lookup for the program and every module) and forward to glibc's exported __libc_* entry
// points. Sanitizer builds cannot interpose (the sanitizer's allocator comes first), so they
// count through the sanitizer's malloc hook instead, and the allocation faults are not available.
//
// Locks, waits, sleeps and I/O are interposed the same way in every build and forwarded to the
// next definition (libc's, or a sanitizer's own wrapper that ends there).
#include "host/internal.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>

#include <atomic>
#include <cerrno>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_HOST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_HOST_SANITIZED 1
#endif
#endif

namespace qv::host {
namespace {

// The counters of the driver running on this thread; null on every other thread.
// Thread-local rather than a table of slots, so that every driver is counted however many run.
// Initial-exec: a fixed offset from the thread pointer, so that reading it from inside malloc
// neither allocates nor re-enters malloc (glibc keeps static TLS room for a block this small even
// when the library is dlopened).
__attribute__((tls_model("initial-exec"))) thread_local detail::rt_watch *rt_counter = nullptr;
// Set while the module's process callback runs on this thread.
__attribute__((tls_model("initial-exec"))) thread_local bool rt_in_module = false;
std::atomic<uint64_t> total_allocs{0};

std::atomic<bool> main_known{false};
std::atomic<pthread_t> main_thread_id{};

inline uint64_t current_cycle(const detail::rt_watch *w)
{
	return w->cycles != nullptr ? w->cycles->load(std::memory_order_relaxed) : 0;
}

inline void note_allocation(const char *name)
{
	detail::rt_watch *const w = rt_counter;
	if (w != nullptr) {
		if (w->allocations.fetch_add(1, std::memory_order_relaxed) == 0) {
			w->first_allocation_cycle.store(current_cycle(w), std::memory_order_relaxed);
			detail::rt_note_kind(*w, name, detail::rt_kind::allocation);
		}
		total_allocs.fetch_add(1, std::memory_order_relaxed);
	}
}

enum class call_kind { lock, blocking };

inline void note_call(const char *name, call_kind kind)
{
	detail::rt_note_call(name, kind == call_kind::lock ? detail::rt_kind::lock : detail::rt_kind::blocking);
}

// The definition that this library's one hides, looked up once. Lookups are idempotent, so a
// race between two first calls only repeats one.
template <typename F> F next_definition(std::atomic<F> &slot, const char *name)
{
	F f = slot.load(std::memory_order_acquire);
	if (f == nullptr) {
		f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
		if (f == nullptr)
			abort(); // libc always has it: nothing sensible to forward to otherwise
		slot.store(f, std::memory_order_release);
	}
	return f;
}

} // namespace

uint64_t rt_allocations()
{
	return total_allocs.load(std::memory_order_relaxed);
}

namespace detail {

std::atomic<int> module_entry_depth{0};

// A call a real-time thread must not make: counted only on a driver thread inside the module's
// process, as a lock or else as a blocking call, and by its kind.
void rt_note_call(const char *name, rt_kind kind)
{
	rt_watch *const w = rt_counter;
	if (w == nullptr || !rt_in_module)
		return;
	(kind == rt_kind::lock ? w->locks : w->blocking_calls).fetch_add(1, std::memory_order_relaxed);
	// Only this thread writes: the cycle goes first, the name publishes it.
	if (w->first_violation.load(std::memory_order_relaxed) == nullptr) {
		w->first_violation_cycle.store(current_cycle(w), std::memory_order_relaxed);
		w->first_violation.store(name, std::memory_order_release);
	}
	rt_note_kind(*w, name, kind);
}

void rt_register_thread(rt_watch *watch)
{
	rt_warm_unwinder();
	rt_take_environment(*watch);
	rt_counter = watch;
}

void rt_unregister_thread()
{
	if (rt_counter != nullptr)
		rt_final_faults(*rt_counter);
	rt_counter = nullptr;
	rt_in_module = false;
}

bool rt_set_module_process(bool on)
{
	const bool was = rt_in_module;
	rt_in_module = on;
	set_module_code(on); // process is module code, the host calls it makes are not
	return was;
}

bool rt_on_driver_thread()
{
	return rt_counter != nullptr;
}

// The main-loop thread, for the calloc fault. Kept here, next to its only reader.
void rt_set_main_thread(bool set)
{
	if (set)
		main_thread_id.store(pthread_self(), std::memory_order_relaxed);
	main_known.store(set, std::memory_order_relaxed);
}

} // namespace detail

} // namespace qv::host

#ifdef QV_HOST_SANITIZED

#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
							 void (*free_hook)(const volatile void *));
#endif

namespace {

void sanitizer_malloc_hook(const volatile void *, size_t)
{
	qv::host::note_allocation("malloc");
}

void sanitizer_free_hook(const volatile void *) {}

__attribute__((constructor)) void install_sanitizer_hooks()
{
	__sanitizer_install_malloc_and_free_hooks(sanitizer_malloc_hook, sanitizer_free_hook);
}

} // namespace

#else

extern "C" {

void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void __libc_free(void *ptr);
void *__libc_memalign(size_t alignment, size_t size);
void *__libc_valloc(size_t size);
void *__libc_pvalloc(size_t size);

void *malloc(size_t size) noexcept
{
	int err = 0;
	qv::host::note_allocation("malloc");
	if (qv::host::detail::alloc_fault_fires(qv::host::fault_op::malloc, &err)) {
		errno = err;
		return nullptr;
	}
	return qv::host::detail::heap_track(__libc_malloc(size), size);
}

void *calloc(size_t n, size_t size) noexcept
{
	int err = 0;
	qv::host::note_allocation("calloc");
	if (qv::host::detail::alloc_fault_fires(qv::host::fault_op::calloc, &err)) {
		errno = err;
		return nullptr;
	}
	return qv::host::detail::heap_track(__libc_calloc(n, size), n * size);
}

void *realloc(void *ptr, size_t size) noexcept
{
	int err = 0;
	qv::host::note_allocation("realloc");
	if (qv::host::detail::alloc_fault_fires(qv::host::fault_op::realloc, &err)) {
		errno = err;
		return nullptr;
	}
	void *p = __libc_realloc(ptr, size);
	if (p != nullptr || size == 0)
		qv::host::detail::heap_untrack(ptr);
	return qv::host::detail::heap_track(p, size);
}

void free(void *ptr) noexcept
{
	qv::host::detail::heap_untrack(ptr);
	__libc_free(ptr);
}

void *memalign(size_t alignment, size_t size) noexcept
{
	qv::host::note_allocation("memalign");
	return qv::host::detail::heap_track(__libc_memalign(alignment, size), size);
}

void *aligned_alloc(size_t alignment, size_t size) noexcept
{
	qv::host::note_allocation("aligned_alloc");
	return qv::host::detail::heap_track(__libc_memalign(alignment, size), size);
}

int posix_memalign(void **out, size_t alignment, size_t size) noexcept
{
	int err = 0;
	qv::host::note_allocation("posix_memalign");
	if (alignment == 0 || alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0)
		return EINVAL;
	if (qv::host::detail::alloc_fault_fires(qv::host::fault_op::posix_memalign, &err))
		return err;
	void *p = __libc_memalign(alignment, size);
	if (p == nullptr)
		return ENOMEM;
	*out = qv::host::detail::heap_track(p, size);
	return 0;
}

void *valloc(size_t size) noexcept
{
	qv::host::note_allocation("valloc");
	return qv::host::detail::heap_track(__libc_valloc(size), size);
}

void *pvalloc(size_t size) noexcept
{
	qv::host::note_allocation("pvalloc");
	return qv::host::detail::heap_track(__libc_pvalloc(size), size);
}

} // extern "C"

#endif

// Locks, waits, sleeps and I/O. Each forwards unchanged; errno is left as the call set it.
#define QV_FORWARD_SPEC(ret, name, kind, params, args, spec)                                        \
	extern "C" ret name params spec                                                              \
	{                                                                                            \
		static std::atomic<ret(*) params> next{nullptr};                                     \
		qv::host::note_call(#name, qv::host::call_kind::kind);                               \
		return qv::host::next_definition(next, #name) args;                                  \
	}

// libc declares the lock calls that are no cancellation points noexcept; the others may throw
// the unwinding of a cancellation.
#define QV_FORWARD(ret, name, kind, params, args) QV_FORWARD_SPEC(ret, name, kind, params, args, )
#define QV_FORWARD_NOEXCEPT(ret, name, kind, params, args) QV_FORWARD_SPEC(ret, name, kind, params, args, noexcept)

QV_FORWARD_NOEXCEPT(int, pthread_mutex_lock, lock, (pthread_mutex_t * m), (m))
QV_FORWARD_NOEXCEPT(int, pthread_mutex_trylock, lock, (pthread_mutex_t * m), (m))
QV_FORWARD_NOEXCEPT(int, pthread_mutex_timedlock, lock, (pthread_mutex_t * m, const struct timespec *t), (m, t))
QV_FORWARD_NOEXCEPT(int, pthread_rwlock_rdlock, lock, (pthread_rwlock_t * l), (l))
QV_FORWARD_NOEXCEPT(int, pthread_rwlock_wrlock, lock, (pthread_rwlock_t * l), (l))
QV_FORWARD_NOEXCEPT(int, pthread_rwlock_tryrdlock, lock, (pthread_rwlock_t * l), (l))
QV_FORWARD_NOEXCEPT(int, pthread_rwlock_trywrlock, lock, (pthread_rwlock_t * l), (l))
QV_FORWARD_NOEXCEPT(int, pthread_rwlock_timedrdlock, lock, (pthread_rwlock_t * l, const struct timespec *t), (l, t))
QV_FORWARD_NOEXCEPT(int, pthread_rwlock_timedwrlock, lock, (pthread_rwlock_t * l, const struct timespec *t), (l, t))
QV_FORWARD(int, pthread_cond_wait, blocking, (pthread_cond_t * c, pthread_mutex_t *m), (c, m))
QV_FORWARD(int, pthread_cond_timedwait, blocking,
	   (pthread_cond_t * c, pthread_mutex_t *m, const struct timespec *t), (c, m, t))
QV_FORWARD(int, sem_wait, blocking, (sem_t * s), (s))
QV_FORWARD(int, sem_timedwait, blocking, (sem_t * s, const struct timespec *t), (s, t))
QV_FORWARD(int, nanosleep, blocking, (const struct timespec *t, struct timespec *rem), (t, rem))
QV_FORWARD(int, clock_nanosleep, blocking,
	   (clockid_t c, int flags, const struct timespec *t, struct timespec *rem), (c, flags, t, rem))
QV_FORWARD(int, usleep, blocking, (useconds_t us), (us))
QV_FORWARD(unsigned, sleep, blocking, (unsigned s), (s))
QV_FORWARD(ssize_t, read, blocking, (int fd, void *buf, size_t n), (fd, buf, n))
QV_FORWARD(ssize_t, write, blocking, (int fd, const void *buf, size_t n), (fd, buf, n))
QV_FORWARD(int, poll, blocking, (struct pollfd * fds, nfds_t n, int timeout), (fds, n, timeout))
QV_FORWARD(int, select, blocking, (int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *t), (n, r, w, e, t))
QV_FORWARD(int, epoll_wait, blocking, (int fd, struct epoll_event *ev, int n, int timeout), (fd, ev, n, timeout))
QV_FORWARD(int, close, blocking, (int fd), (fd))

#undef QV_FORWARD
#undef QV_FORWARD_NOEXCEPT
#undef QV_FORWARD_SPEC

namespace {

// open's mode is read only when the flags ask for one.
bool open_takes_mode(int flags)
{
	return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

} // namespace

extern "C" int open(const char *path, int flags, ...)
{
	static std::atomic<int (*)(const char *, int, ...)> next{nullptr};
	qv::host::note_call("open", qv::host::call_kind::blocking);
	mode_t mode = 0;
	if (open_takes_mode(flags)) {
		va_list ap;
		va_start(ap, flags);
		mode = static_cast<mode_t>(va_arg(ap, unsigned));
		va_end(ap);
	}
	return qv::host::next_definition(next, "open")(path, flags, mode);
}

extern "C" int open64(const char *path, int flags, ...)
{
	static std::atomic<int (*)(const char *, int, ...)> next{nullptr};
	qv::host::note_call("open64", qv::host::call_kind::blocking);
	mode_t mode = 0;
	if (open_takes_mode(flags)) {
		va_list ap;
		va_start(ap, flags);
		mode = static_cast<mode_t>(va_arg(ap, unsigned));
		va_end(ap);
	}
	return qv::host::next_definition(next, "open64")(path, flags, mode);
}
