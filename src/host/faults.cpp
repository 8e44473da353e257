// Fault injection: the Nth call of a fallible operation fails with a chosen errno. Every check is
// a few relaxed atomics, so the real-time thread (qv_stream_dequeue_buffer) can make it too.
#include "host/internal.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace qv::host {
namespace {

struct fault_slot {
	std::atomic<bool> armed{false};
	std::atomic<uint64_t> nth{0};
	std::atomic<uint64_t> calls{0};
	std::atomic<int> err{0};
	std::atomic<bool> forever{false};
	std::atomic<uint64_t> hits{0};
	// Every call, armed or not, so that a sweep knows how many calls there are to fail.
	std::atomic<uint64_t> total{0};
};

std::array<fault_slot, fault_op_count> slots;

constexpr const char *op_names[fault_op_count] = {
	"qv_properties_new", "qv_properties_new_string", "qv_context_connect", "qv_stream_new",
	"qv_stream_connect", "qv_stream_dequeue_buffer", "calloc", "qv_properties_update_string",
	"qv_properties_set", "qv_properties_setf", "qv_impl_module_update_properties", "malloc", "realloc",
	"posix_memalign", "operator new",
};

// The sanitizers' allocators come first in symbol lookup, so the host cannot see the allocation
// calls there: in a sanitizer build, and where a sanitizer's runtime was preloaded into a normal
// one (its interface is then found in the process).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool built_interposed = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool built_interposed = false;
#else
constexpr bool built_interposed = true;
#endif
#else
constexpr bool built_interposed = true;
#endif

bool interposed()
{
	static const bool yes = built_interposed && !detail::foreign_allocator();
	return yes;
}

bool fires(fault_slot &s, int *err)
{
	s.total.fetch_add(1, std::memory_order_relaxed);
	if (!s.armed.load(std::memory_order_acquire))
		return false;
	const uint64_t n = s.calls.fetch_add(1, std::memory_order_relaxed) + 1;
	const uint64_t nth = s.nth.load(std::memory_order_relaxed);
	if (n == nth || (n > nth && s.forever.load(std::memory_order_relaxed))) {
		s.hits.fetch_add(1, std::memory_order_relaxed);
		*err = s.err.load(std::memory_order_relaxed);
		return true;
	}
	return false;
}

} // namespace

const char *fault_op_name(fault_op op)
{
	const auto i = static_cast<size_t>(op);
	return i < fault_op_count ? op_names[i] : "?";
}

std::optional<fault_op> fault_op_from_name(std::string_view name)
{
	for (size_t i = 0; i < fault_op_count; i++)
		if (name == op_names[i])
			return static_cast<fault_op>(i);
	return std::nullopt;
}

bool calloc_fault_supported()
{
	return interposed();
}

bool is_allocation_fault(fault_op op)
{
	switch (op) {
	case fault_op::calloc:
	case fault_op::malloc:
	case fault_op::realloc:
	case fault_op::posix_memalign:
	case fault_op::operator_new:
		return true;
	default:
		return false;
	}
}

int arm_fault(fault_op op, uint64_t nth, int err, bool forever)
{
	const auto i = static_cast<size_t>(op);
	if (i >= fault_op_count || nth == 0 || err <= 0)
		return -EINVAL;
	if (is_allocation_fault(op) && !interposed())
		return -ENOTSUP;
	fault_slot &s = slots[i];
	s.armed.store(false, std::memory_order_release);
	s.nth.store(nth, std::memory_order_relaxed);
	s.calls.store(0, std::memory_order_relaxed);
	s.err.store(err, std::memory_order_relaxed);
	s.forever.store(forever, std::memory_order_relaxed);
	s.hits.store(0, std::memory_order_relaxed);
	s.armed.store(true, std::memory_order_release);
	return 0;
}

void disarm_fault(fault_op op)
{
	const auto i = static_cast<size_t>(op);
	if (i < fault_op_count)
		slots[i].armed.store(false, std::memory_order_release);
}

void disarm_all_faults()
{
	for (auto &s : slots)
		s.armed.store(false, std::memory_order_release);
}

uint64_t fault_hits(fault_op op)
{
	const auto i = static_cast<size_t>(op);
	return i < fault_op_count ? slots[i].hits.load(std::memory_order_relaxed) : 0;
}

uint64_t fault_calls(fault_op op)
{
	const auto i = static_cast<size_t>(op);
	return i < fault_op_count ? slots[i].total.load(std::memory_order_relaxed) : 0;
}

void reset_fault_calls()
{
	for (auto &s : slots)
		s.total.store(0, std::memory_order_relaxed);
}

namespace detail {

bool fault_fires(fault_op op)
{
	int err = 0;
	if (!fires(slots[static_cast<size_t>(op)], &err))
		return false;
	errno = err;
	return true;
}

bool allocation_fault_fires(fault_op op, int *err)
{
	return fires(slots[static_cast<size_t>(op)], err);
}

} // namespace detail
} // namespace qv::host
