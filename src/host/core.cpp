// Cores: connections to in-process named remotes, usable as proxies; the context can hold one.
#include "host/context_impl.h"

#include <algorithm>
#include <cerrno>

namespace qv::host::detail {
namespace {

// Implements cores as heap objects listed in the context, where the address of the embedded handle
// identifies each one. Connecting checks the remote name, builds a core and returns that handle;
// calls made with it, directly or through the method table, look it up in the list before touching
// the core. Losing a core and disconnecting it are separate one-way flags: both clear its hooks
// and release its properties, and between them they lower the object count once. The entry points
// first check for the main thread, and sync replies are posted to the context rather than sent
// inside the call.
int core_add_listener(void *object, struct oru_hook *listener, const struct qv_core_events *events, void *data)
{
	const qv::host::detail::host_code_scope host_code;
	check_main("qv_core add_listener");
	core_impl *c = the_context != nullptr ? core_from_handle(the_context, object) : nullptr;
	if (c == nullptr) {
		qvh_error("core add_listener: %p is not a core", object);
		return -EINVAL;
	}
	if (c->disconnected) {
		qvh_error("core add_listener on a disconnected core");
		return -EPIPE;
	}
	return hook_add(c->core_hooks, listener, events, data) ? 0 : -EINVAL;
}

int core_sync(void *object, uint32_t id, int seq)
{
	const qv::host::detail::host_code_scope host_code;
	check_main("qv_core sync");
	core_impl *c = the_context != nullptr ? core_from_handle(the_context, object) : nullptr;
	if (c == nullptr || c->lost || c->disconnected)
		return -EPIPE;
	context::impl *ctx = c->ctx;
	// The reply runs later, when the core may have gone or closed. The pointer is therefore first
	// compared with the list entries, and its fields are read only after a match.
	ctx->post([ctx, c, id, seq] {
		if (std::none_of(ctx->cores.begin(), ctx->cores.end(), [c](const auto &p) { return p.get() == c; }) ||
		    c->lost || c->disconnected)
			return;
		hook_emit<qv_core_events>(c->core_hooks, "core-done", [id, seq](const qv_core_events *ev, void *data) {
			if (ev->done != nullptr)
				ev->done(data, id, seq);
		});
	});
	return seq;
}

const struct qv_core_methods core_methods = {
	.version = QV_VERSION_CORE_METHODS,
	.add_listener = core_add_listener,
	.sync = core_sync,
};

} // namespace

// Compares addresses only, so an unknown or stale handle gives null without being dereferenced.
// Lost and disconnected cores still in the list are found too; callers test those flags
// themselves.
core_impl *core_from_handle(context::impl *ctx, const void *handle)
{
	if (ctx == nullptr || handle == nullptr)
		return nullptr;
	for (const auto &c : ctx->cores)
		if (static_cast<const void *>(&c->c) == handle)
			return c.get();
	return nullptr;
}

core_impl *core_create(context::impl *ctx, const std::string &remote, properties_impl *props, bool context_held)
{
	auto c = std::make_unique<core_impl>();
	c->ctx = ctx;
	c->remote = remote;
	c->props = props;
	c->context_held = context_held;
	c->c.iface.type = QV_TYPE_INTERFACE_Core;
	c->c.iface.version = QV_VERSION_CORE_METHODS;
	c->c.iface.cb.funcs = &core_methods;
	// Handed back as the object argument of the methods, so it must be the same address that
	// core_from_handle compares.
	c->c.iface.cb.data = &c->c;
	c->c.impl = c.get();
	// The core lives on the heap, so this pointer stays valid after the move and when the list
	// grows.
	core_impl *raw = c.get();
	ctx->cores.push_back(std::move(c));
	// The context's own core is the host's, not a module's: it is not counted as held.
	if (!context_held)
		count_object(object_kind::core, 1);
	return raw;
}

void core_lose(core_impl *c)
{
	if (c->lost || c->disconnected)
		return;
	// Set before the listeners run, so a sync from a destroy callback gets -EPIPE, and a
	// disconnect from there emits no second destroy.
	c->lost = true;
	hook_emit<qv_proxy_events>(c->proxy_hooks, "core-lost", [](const qv_proxy_events *ev, void *data) {
		if (ev->destroy != nullptr)
			ev->destroy(data);
	});
	// Cleared only after the emit, or the destroy callbacks would never be reached.
	hook_clear(c->proxy_hooks);
	hook_clear(c->core_hooks);
	// A lost core is the host's from now on: the module must not use it again, and nothing of
	// what it held is the module's any more.
	qv_properties_free(c->props);
	c->props = nullptr;
	if (!c->context_held)
		count_object(object_kind::core, -1);
	if (c->ctx->context_core == c)
		c->ctx->context_core = nullptr;
}

// Leaves the core in the context's list with disconnected set, so a repeated disconnect is still
// recognised. A core already lost was uncounted by core_lose and is not counted down again here.
void core_free(core_impl *c)
{
	if (c->disconnected)
		return;
	hook_clear(c->proxy_hooks);
	hook_clear(c->core_hooks);
	qv_properties_free(c->props);
	c->props = nullptr;
	c->disconnected = true;
	if (!c->context_held && !c->lost)
		count_object(object_kind::core, -1);
}

} // namespace qv::host::detail

using namespace qv::host::detail;

void *qv_context_get_object(struct qv_context *context, const char *type)
{
	const qv::host::detail::host_code_scope host_code;
	check_main("qv_context_get_object");
	if (context == nullptr || type == nullptr || context->impl != the_context)
		return nullptr;
	if (strcmp(type, QV_TYPE_INTERFACE_Core) == 0) {
		core_impl *c = context->impl->context_core;
		return c != nullptr && !c->lost && !c->disconnected ? &c->c : nullptr;
	}
	if (strcmp(type, ORU_TYPE_INTERFACE_Log) == 0)
		return qv_log_get();
	return nullptr;
}

// Takes over props whatever the outcome: each failure path frees them, and success hands them to
// the core.
struct qv_core *qv_context_connect(struct qv_context *context, struct qv_properties *props, size_t user_data_size)
{
	const qv::host::detail::host_code_scope host_code;
	check_main("qv_context_connect");
	auto *p = static_cast<properties_impl *>(props);
	(void)user_data_size;
	if (fault_fires(qv::host::fault_op::context_connect)) {
		// Saved because freeing the properties may change errno.
		const int err = errno;
		qv_properties_free(p);
		errno = err;
		return nullptr;
	}
	// The last test matters when both pointers are null, since they would then compare equal.
	if (context == nullptr || context->impl != the_context || the_context == nullptr) {
		qv_properties_free(p);
		errno = EINVAL;
		return nullptr;
	}
	qv::host::context::impl *ctx = context->impl;
	const char *name = qv_properties_get(p, "remote.name");
	const std::string remote = name != nullptr ? name : "default";
	if (std::find(ctx->remotes.begin(), ctx->remotes.end(), remote) == ctx->remotes.end()) {
		// Running out of memory here loses only the message or the note of the name; the caller
		// still gets EHOSTUNREACH.
		try {
			// Said at warn level, with the names there are: the caller's own message can only
			// give the errno text.
			std::string known;
			// Remotes a and b give 'a', 'b': the separator is added once the text is no longer
			// empty.
			for (const std::string &r : ctx->remotes)
				known += (known.empty() ? "'" : ", '") + r + "'";
			qvh_warn("no remote named '%s'; the remotes are %s", remote.c_str(), known.c_str());
			// Each refused name is kept once, however often it is tried.
			if (std::find(ctx->refused_remotes.begin(), ctx->refused_remotes.end(), remote) ==
			    ctx->refused_remotes.end())
				ctx->refused_remotes.push_back(remote);
		} catch (const std::bad_alloc &) {
		}
		qv_properties_free(p);
		errno = EHOSTUNREACH;
		return nullptr;
	}
	try {
		if (p == nullptr && (p = properties_create(set_origin::host)) == nullptr)
			return nullptr;
		return &core_create(ctx, remote, p, false)->c;
	} catch (const std::bad_alloc &) {
		qv_properties_free(p);
		errno = ENOMEM;
		return nullptr;
	}
}

int qv_core_disconnect(struct qv_core *core)
{
	const qv::host::detail::host_code_scope host_code;
	check_main("qv_core_disconnect");
	core_impl *c = the_context != nullptr ? core_from_handle(the_context, core) : nullptr;
	if (c == nullptr) {
		qvh_error("qv_core_disconnect: %p is not a core", static_cast<void *>(core));
		return -EINVAL;
	}
	if (c->context_held) {
		qvh_error("qv_core_disconnect: the context's core is not the caller's to close");
		return -EPERM;
	}
	if (c->disconnected) {
		qvh_error("qv_core_disconnect: core already disconnected");
		return -EINVAL;
	}
	// The destroy event already went out when the core was lost, so only the closing remains and
	// the call still succeeds.
	if (c->lost)
		qvh_warn("qv_core_disconnect: the core was lost; its proxy is gone");
	else
		hook_emit<qv_proxy_events>(c->proxy_hooks, "core-disconnect", [](const qv_proxy_events *ev, void *data) {
			if (ev->destroy != nullptr)
				ev->destroy(data);
		});
	core_free(c);
	return 0;
}

void qv_proxy_add_listener(struct qv_proxy *proxy, struct oru_hook *listener, const struct qv_proxy_events *events,
			   void *data)
{
	const qv::host::detail::host_code_scope host_code;
	check_main("qv_proxy_add_listener");
	// Every proxy of this host is a core.
	core_impl *c = the_context != nullptr ? core_from_handle(the_context, proxy) : nullptr;
	if (c == nullptr || c->disconnected) {
		qvh_error("qv_proxy_add_listener: %p is not a live proxy", static_cast<void *>(proxy));
		return;
	}
	hook_add(c->proxy_hooks, listener, events, data);
}
