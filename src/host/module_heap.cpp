// The module's own heap: every block allocated while module code runs on the main loop (the
// entry, a callback; not the host functions it calls, nor process on a driver thread) is kept in
// a table with its size until it is freed,
// by anyone, so that what a module leaves behind after its destroy, or after its entry refused,
// is counted in blocks and bytes. And operator new, so that a module's C++ allocations can be
// failed like its malloc calls.
//
// The table is a fixed open-addressing hash in static storage (its pages are touched only as it
// fills), behind a spin lock that calls nothing but sched_yield: the allocator's side may run on
// any thread, inside malloc, and must neither allocate nor take a lock that the interposers
// count. A free
// looks the block up only while the table holds any.
//
// Normal builds see every allocation through the malloc interposition in rt_alloc.cpp. Where a
// sanitizer's allocator comes first (a sanitizer build, or its runtime preloaded into a normal
// one), this file installs the sanitizer's allocator hooks instead, which see the same calls; the
// allocation faults are not available there (faults.cpp).
#include "host/internal.h"

#include <dlfcn.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_HEAP_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_HEAP_SANITIZED 1
#endif
#endif

namespace qv::host::detail {
namespace {

__attribute__((tls_model("initial-exec"))) thread_local bool module_code = false;
__attribute__((tls_model("initial-exec"))) thread_local bool alloc_nested = false;

// 2^17 blocks at most; past three quarters full, new blocks are left out (and counted).
constexpr unsigned table_bits = 17;
constexpr size_t table_size = size_t{1} << table_bits;
constexpr size_t table_limit = table_size / 4 * 3;

struct heap_slot {
	uintptr_t key; // 0: empty
	size_t size;
};

heap_slot table[table_size];
size_t used = 0;
std::atomic<uint64_t> live_blocks{0};
std::atomic<uint64_t> live_bytes{0};
std::atomic<uint64_t> untracked{0};
std::atomic<bool> table_lock{false};

// Test and test-and-set: a waiter reads until the lock looks free, and gives its time slice away
// after a while, so that many threads allocating at once (a driver each) still get through.
class table_guard {
public:
	table_guard()
	{
		unsigned spins = 0;
		while (table_lock.exchange(true, std::memory_order_acquire)) {
			while (table_lock.load(std::memory_order_relaxed)) {
				if (++spins < 64)
					__builtin_ia32_pause();
				else
					sched_yield();
			}
		}
	}
	~table_guard() { table_lock.store(false, std::memory_order_release); }
	table_guard(const table_guard &) = delete;
	table_guard &operator=(const table_guard &) = delete;
};

inline size_t home(uintptr_t key)
{
	return static_cast<size_t>((static_cast<uint64_t>(key) * 0x9e3779b97f4a7c15ull) >> (64 - table_bits));
}

void insert(uintptr_t key, size_t size)
{
	const table_guard g;
	if (used >= table_limit) {
		untracked.fetch_add(1, std::memory_order_relaxed);
		return;
	}
	size_t i = home(key);
	while (table[i].key != 0 && table[i].key != key)
		i = (i + 1) & (table_size - 1);
	if (table[i].key == key) { // a block the allocator gave out again: keep the new size
		live_bytes.fetch_sub(table[i].size, std::memory_order_relaxed);
	} else {
		table[i].key = key;
		used++;
		live_blocks.fetch_add(1, std::memory_order_relaxed);
	}
	table[i].size = size;
	live_bytes.fetch_add(size, std::memory_order_relaxed);
}

void erase(uintptr_t key)
{
	const table_guard g;
	size_t i = home(key);
	while (table[i].key != key) {
		if (table[i].key == 0)
			return;
		i = (i + 1) & (table_size - 1);
	}
	live_blocks.fetch_sub(1, std::memory_order_relaxed);
	live_bytes.fetch_sub(table[i].size, std::memory_order_relaxed);
	used--;
	// Backward shift: move later entries of the run into the hole where their home allows it.
	size_t hole = i;
	for (size_t j = (i + 1) & (table_size - 1); table[j].key != 0; j = (j + 1) & (table_size - 1)) {
		const size_t h = home(table[j].key);
		// j's entry may move to hole when hole lies cyclically in [h, j)
		const bool movable = hole <= j ? (h <= hole || h > j) : (h <= hole && h > j);
		if (movable) {
			table[hole] = table[j];
			hole = j;
		}
	}
	table[hole].key = 0;
	table[hole].size = 0;
}

// ---- a sanitizer's allocator first ----

using install_hooks_fn = int (*)(void (*)(const volatile void *, size_t), void (*)(const volatile void *));

install_hooks_fn sanitizer_hooks()
{
	return reinterpret_cast<install_hooks_fn>(dlsym(RTLD_DEFAULT, "__sanitizer_install_malloc_and_free_hooks"));
}

void sanitizer_alloc_hook(const volatile void *p, size_t size)
{
	heap_track(const_cast<void *>(p), size);
}

void sanitizer_free_hook(const volatile void *p)
{
	heap_untrack(const_cast<void *>(p));
}

bool hooks_installed = false;

__attribute__((constructor)) void install_heap_hooks()
{
	if (install_hooks_fn f = sanitizer_hooks(); f != nullptr)
		hooks_installed = f(sanitizer_alloc_hook, sanitizer_free_hook) != 0;
}

} // namespace

bool set_module_code(bool on)
{
	const bool was = module_code;
	module_code = on;
	return was;
}

bool in_module_code()
{
	return module_code;
}

bool set_alloc_nested(bool on)
{
	const bool was = alloc_nested;
	alloc_nested = on;
	return was;
}

void *heap_track(void *p, size_t size)
{
	// Not on a driver thread: any allocation there is a fault of its own (the real-time counts
	// report it), and what the C library keeps from a call made there (stdio's buffer, a new
	// thread's records) would be taken for a leak.
	if (p != nullptr && module_code && !rt_on_driver_thread())
		insert(reinterpret_cast<uintptr_t>(p), size);
	return p;
}

void heap_untrack(void *p)
{
	if (p != nullptr && live_blocks.load(std::memory_order_relaxed) != 0)
		erase(reinterpret_cast<uintptr_t>(p));
}

bool foreign_allocator()
{
	static const bool foreign = sanitizer_hooks() != nullptr;
	return foreign;
}

void module_heap_live(uint64_t *blocks, uint64_t *bytes)
{
	const table_guard g;
	*blocks = live_blocks.load(std::memory_order_relaxed);
	*bytes = live_bytes.load(std::memory_order_relaxed);
}

bool alloc_fault_fires(fault_op op, int *err)
{
	if (!module_code || alloc_nested || module_entry_depth.load(std::memory_order_relaxed) <= 0 ||
	    !on_main_thread())
		return false;
	return allocation_fault_fires(op, err);
}

} // namespace qv::host::detail

#ifndef QV_HEAP_SANITIZED

// operator new: malloc underneath (so that it is counted, on the real-time thread too, and its
// block tracked), failable as a call of its own. Every form is defined here, so that none of
// them reaches another one through symbol lookup and is counted twice.
namespace {

void *new_block(size_t size, size_t align, bool nothrow)
{
	int err = 0;
	if (qv::host::detail::alloc_fault_fires(qv::host::fault_op::operator_new, &err)) {
		if (nothrow)
			return nullptr;
		throw std::bad_alloc();
	}
	const bool was = qv::host::detail::set_alloc_nested(true);
	void *p = nullptr;
	if (size == 0)
		size = 1;
	if (align <= alignof(std::max_align_t)) {
		p = malloc(size);
	} else if (posix_memalign(&p, align, size) != 0) {
		p = nullptr;
	}
	qv::host::detail::set_alloc_nested(was);
	if (p == nullptr && !nothrow)
		throw std::bad_alloc();
	return p;
}

} // namespace

void *operator new(size_t size)
{
	return new_block(size, 0, false);
}

void *operator new[](size_t size)
{
	return new_block(size, 0, false);
}

void *operator new(size_t size, const std::nothrow_t &) noexcept
{
	return new_block(size, 0, true);
}

void *operator new[](size_t size, const std::nothrow_t &) noexcept
{
	return new_block(size, 0, true);
}

void *operator new(size_t size, std::align_val_t align)
{
	return new_block(size, static_cast<size_t>(align), false);
}

void *operator new[](size_t size, std::align_val_t align)
{
	return new_block(size, static_cast<size_t>(align), false);
}

void *operator new(size_t size, std::align_val_t align, const std::nothrow_t &) noexcept
{
	return new_block(size, static_cast<size_t>(align), true);
}

void *operator new[](size_t size, std::align_val_t align, const std::nothrow_t &) noexcept
{
	return new_block(size, static_cast<size_t>(align), true);
}

#endif
