// Allocation counting on the driver threads, and the calloc fault as a module sees it.
//
// Normal builds interpose the malloc family in this library (it comes before libc in symbol
// lookup for the program and every module) and forward to glibc's exported __libc_* entry
// points. Sanitizer builds cannot interpose (the sanitizer's allocator comes first), so they
// count through the sanitizer's malloc hook instead, and the calloc fault is not available.
#include "host/internal.h"

#include <pthread.h>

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

// The allocation counter of the driver running on this thread; null on every other thread.
// Thread-local rather than a table of slots, so that every driver is counted however many run.
// Initial-exec: a fixed offset from the thread pointer, so that reading it from inside malloc
// neither allocates nor re-enters malloc (glibc keeps static TLS room for a block this small even
// when the library is dlopened).
__attribute__((tls_model("initial-exec"))) thread_local std::atomic<uint64_t> *rt_counter = nullptr;
std::atomic<uint64_t> total_allocs{0};

std::atomic<bool> main_known{false};
std::atomic<pthread_t> main_thread_id{};

inline void note_allocation()
{
	std::atomic<uint64_t> *const counter = rt_counter;
	if (counter != nullptr) {
		counter->fetch_add(1, std::memory_order_relaxed);
		total_allocs.fetch_add(1, std::memory_order_relaxed);
	}
}

#ifndef QV_HOST_SANITIZED
// The calloc fault: only calls made on the main-loop thread while a module entry runs.
inline bool calloc_should_fail(int *err)
{
	if (detail::module_entry_depth.load(std::memory_order_relaxed) <= 0 ||
	    !main_known.load(std::memory_order_relaxed) ||
	    !pthread_equal(main_thread_id.load(std::memory_order_relaxed), pthread_self()))
		return false;
	return detail::calloc_fault_fires(err);
}
#endif

} // namespace

uint64_t rt_allocations()
{
	return total_allocs.load(std::memory_order_relaxed);
}

namespace detail {

std::atomic<int> module_entry_depth{0};

void rt_register_thread(std::atomic<uint64_t> *counter)
{
	rt_counter = counter;
}

void rt_unregister_thread()
{
	rt_counter = nullptr;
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
	qv::host::note_allocation();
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
	qv::host::note_allocation();
	return __libc_malloc(size);
}

void *calloc(size_t n, size_t size) noexcept
{
	int err = 0;
	qv::host::note_allocation();
	if (qv::host::calloc_should_fail(&err)) {
		errno = err;
		return nullptr;
	}
	return __libc_calloc(n, size);
}

void *realloc(void *ptr, size_t size) noexcept
{
	qv::host::note_allocation();
	return __libc_realloc(ptr, size);
}

void free(void *ptr) noexcept
{
	__libc_free(ptr);
}

void *memalign(size_t alignment, size_t size) noexcept
{
	qv::host::note_allocation();
	return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) noexcept
{
	qv::host::note_allocation();
	return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size) noexcept
{
	qv::host::note_allocation();
	if (alignment == 0 || alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0)
		return EINVAL;
	void *p = __libc_memalign(alignment, size);
	if (p == nullptr)
		return ENOMEM;
	*out = p;
	return 0;
}

void *valloc(size_t size) noexcept
{
	qv::host::note_allocation();
	return __libc_valloc(size);
}

void *pvalloc(size_t size) noexcept
{
	qv::host::note_allocation();
	return __libc_pvalloc(size);
}

} // extern "C"

#endif
