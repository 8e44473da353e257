// The context: its construction and teardown, the records it keeps, and event injection.
#include "host/context_impl.h"
#include "host/driver.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace qv::host {

namespace detail {
// Borrowed from the context's impl_: set by the constructor and cleared by the destructor, so it
// never owns the object.
context::impl *the_context = nullptr;
}

context::context(const options &opt) : impl_(std::make_unique<impl>())
{
	// the_context and the main-thread record are process-wide, so a second context would overwrite
	// those of the first.
	if (detail::the_context != nullptr) {
		fprintf(stderr, "qv::host::context: only one context may exist at a time\n");
		abort();
	}
	impl_->opt = opt;
	// Non-blocking, so that reading it with no wake-up pending returns at once instead of stalling
	// the loop.
	impl_->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
	// "default" is present whatever the options say, and empty names are skipped: {"a", ""} gives
	// "default", "a".
	impl_->remotes.push_back("default");
	for (const std::string &r : opt.remote_names)
		if (!r.empty())
			impl_->remotes.push_back(r);
	impl_->next_global_id = opt.first_global_id;
	detail::set_main_thread(true);
	detail::the_context = impl_.get();
	// Made last, once the thread is registered and the_context is set. The final true marks the
	// core as held by the context, which keeps it out of connected_remotes.
	if (opt.context_core)
		impl_->context_core = detail::core_create(impl_.get(), "default",
							  detail::properties_create(detail::set_origin::host), true);
}

// Teardown runs from users to what they use: modules first, then leftover streams, then cores, and
// finally the queue and the event descriptor.
context::~context()
{
	impl &c = *impl_;
	c.closing = true;
	for (const auto &m : c.modules) {
		if (m->state_ != module_state::live && m->state_ != module_state::destroy_scheduled)
			continue;
		// exchange returns the earlier value, so a module whose destroy was already requested
		// keeps the unload reason it has.
		if (!m->destroy_requested.exchange(true))
			m->unload_ = {"host", "context destroyed"};
	}
	// Gives the main loop a pass to run the destroys requested above while the streams and cores
	// still exist.
	c.iterate();
	for (const auto &s : c.streams)
		if (!s->destroyed_) {
			qvh_warn("stream '%s' still exists as the context goes; destroying it", s->name_.c_str());
			detail::stream_destroy_internal(s.get());
		}
	for (const auto &core : c.cores)
		detail::core_free(core.get());
	{
		// Work still queued is dropped without being run. The lock is needed because post may be
		// called from any thread.
		std::lock_guard<std::mutex> lock(c.queue_mutex);
		c.queue.clear();
	}
	if (c.efd >= 0)
		close(c.efd);
	// Cleared only now, so that the teardown steps above still find the context and still count as
	// running on the main thread.
	detail::the_context = nullptr;
	detail::set_main_thread(false);
}

// Only requests the destroy, which the main loop runs later. The module is looked up by identity,
// so a null or foreign record matches nothing and is ignored.
void context::unload(const std::shared_ptr<module_record> &module, std::string reason)
{
	detail::check_main("context::unload");
	for (const auto &m : impl_->modules) {
		if (m.get() != module.get())
			continue;
		// The state is tested first, so a destroyed module's flag stays untouched; a repeated
		// request returns here and leaves the first reason in place.
		if (m->state_ == module_state::destroyed || m->destroy_requested.exchange(true))
			return;
		m->unload_ = {"host", std::move(reason)};
		impl_->wake();
		return;
	}
}

// The copied shared pointers keep the records alive for the caller, and the list does not follow
// later changes.
std::vector<std::shared_ptr<module_record>> context::modules() const
{
	return {impl_->modules.begin(), impl_->modules.end()};
}

std::vector<std::shared_ptr<stream_record>> context::streams() const
{
	return {impl_->streams.begin(), impl_->streams.end()};
}

std::vector<std::string> context::remotes() const
{
	return impl_->remotes;
}

std::vector<std::string> context::refused_remotes() const
{
	return impl_->refused_remotes;
}

// Filters on context_held alone: lost or disconnected cores are still listed, and a remote with
// two cores appears twice.
std::vector<std::string> context::connected_remotes() const
{
	std::vector<std::string> out;
	for (const auto &c : impl_->cores)
		if (!c->context_held)
			out.push_back(c->remote);
	return out;
}

void context::inject_core_error(uint32_t id, int seq, int res, const std::string &message)
{
	detail::check_main("context::inject_core_error");
	// For id 0 and res -32 this gives "core-error:0:-32".
	const std::string event = "core-error:" + std::to_string(id) + ":" + std::to_string(res);
	// Listeners may create cores while the event is emitted, which could reallocate the vector, so
	// the loop runs over a copy. The raw pointers stay valid because core records live as long as
	// the context.
	const std::vector<detail::core_impl *> live = [&] {
		std::vector<detail::core_impl *> v;
		for (const auto &c : impl_->cores)
			if (!c->lost && !c->disconnected)
				v.push_back(c.get());
		return v;
	}();
	for (detail::core_impl *c : live) {
		// Checked again because a listener called for an earlier core may have lost or
		// disconnected this one.
		if (c->lost || c->disconnected)
			continue;
		const char *msg = message.c_str();
		detail::hook_emit<qv_core_events>(c->core_hooks, event.c_str(),
						  [id, seq, res, msg](const qv_core_events *ev, void *data) {
							  if (ev->error != nullptr)
								  ev->error(data, id, seq, res, msg);
						  });
	}
}

void context::inject_core_lost()
{
	detail::check_main("context::inject_core_lost");
	// Copied for the same reason as in inject_core_error, but unfiltered, so core_lose also
	// receives cores that are already lost.
	std::vector<detail::core_impl *> live;
	for (const auto &c : impl_->cores)
		live.push_back(c.get());
	for (detail::core_impl *c : live)
		detail::core_lose(c);
}

void context::inject_stream_state(enum qv_stream_state state, const std::string &error)
{
	detail::check_main("context::inject_stream_state");
	// The copy holds shared pointers, so a state_changed listener may add or destroy streams
	// during the loop; destroyed_ is read just before each call to catch the latter.
	const auto list = impl_->streams;
	for (const auto &s : list)
		if (!s->destroyed_)
			s->set_state(state, error, nullptr);
}

struct qv_context *context::c_context() const
{
	return &impl_->c;
}

// Null when the options did not ask for a context core.
struct qv_core *context::context_core() const
{
	return impl_->context_core != nullptr ? &impl_->context_core->c : nullptr;
}

const char *module_state_name(module_state state)
{
	switch (state) {
	case module_state::loading:
		return "loading";
	case module_state::live:
		return "live";
	case module_state::destroy_scheduled:
		return "destroy-scheduled";
	case module_state::destroyed:
		return "destroyed";
	}
	// Reached only by a value outside the enumerators; with no default case, a compiler can warn
	// when a new state is not handled.
	return "?";
}

const char *load_status_name(load_status status)
{
	switch (status) {
	case load_status::ok:
		return "ok";
	case load_status::not_found:
		return "not-found";
	case load_status::open_failed:
		return "open-failed";
	case load_status::no_entry:
		return "no-entry";
	case load_status::init_failed:
		return "init-failed";
	}
	return "?";
}

} // namespace qv::host
