// The main loop: a queue of deferred work run on the thread that owns the context, woken
// through an eventfd (which a signal handler may write too).
#include "host/context_impl.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace qv::host {

void context::impl::post(std::function<void()> work)
{
	{
		std::lock_guard<std::mutex> lock(queue_mutex);
		queue.push_back(std::move(work));
	}
	wake();
}

void context::impl::wake()
{
	const uint64_t one = 1;
	ssize_t r = write(efd, &one, sizeof(one));
	(void)r;
}

void context::impl::run_pending_destroys()
{
	// Copies: a destroy may load or record more modules.
	const auto list = modules;
	for (const auto &m : list) {
		if (!m->destroy_requested.load() || m->destroy_started || m->state_ == module_state::loading ||
		    m->state_ == module_state::destroyed)
			continue;
		if (m->unload_.requested_by.empty())
			m->unload_ = {"module", "off the main loop"};
		detail::module_run_destroy(m.get());
	}
}

size_t context::impl::iterate()
{
	uint64_t v;
	ssize_t r = read(efd, &v, sizeof(v));
	(void)r;
	size_t n = 0;
	// Work queued by work runs in the same call, up to a bound, so one call cannot spin forever.
	for (int round = 0; round < 64; round++) {
		std::deque<std::function<void()>> batch;
		{
			std::lock_guard<std::mutex> lock(queue_mutex);
			batch.swap(queue);
		}
		run_pending_destroys();
		if (batch.empty())
			break;
		for (auto &work : batch) {
			work();
			n++;
		}
	}
	run_pending_destroys();
	return n;
}

void context::post(std::function<void()> work)
{
	impl_->post(std::move(work));
}

size_t context::iterate()
{
	detail::check_main("context::iterate");
	return impl_->iterate();
}

bool context::run_until(const std::function<bool()> &pred, std::chrono::nanoseconds timeout)
{
	detail::check_main("context::run_until");
	const auto deadline = std::chrono::steady_clock::now() + timeout;
	for (;;) {
		impl_->iterate();
		if (pred())
			return true;
		const auto now = std::chrono::steady_clock::now();
		if (now >= deadline)
			return false;
		const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
		struct pollfd pfd = {impl_->efd, POLLIN, 0};
		poll(&pfd, 1, static_cast<int>(std::clamp<long long>(left, 1, 5)));
	}
}

void context::wake()
{
	impl_->wake();
}

int context::wake_fd() const
{
	return impl_->efd;
}

} // namespace qv::host
