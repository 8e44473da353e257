/* The core: the connection to the server. A core object begins with its oru_interface (methods
 * qv_core_methods) and can be used as a qv_proxy. Main loop only. */
#ifndef QUORVEL_CORE_H
#define QUORVEL_CORE_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#include <oru/utils/dict.h>
#include <oru/utils/hook.h>
#include <quorvel/defs.h>
#include <quorvel/proxy.h>

QV_EXTERN_C_BEGIN

struct qv_core;

#define QV_TYPE_INTERFACE_Core "Quorvel:Interface:Core"

#define QV_VERSION_CORE_EVENTS 1

/* Events of the core. [main loop] */
struct qv_core_events {
	uint32_t version;
	void (*info)(void *data, const struct oru_dict *info);
	void (*done)(void *data, uint32_t id, int seq);
	void (*ping)(void *data, uint32_t id, int seq);
	/* An error on object id (0 is the core itself); res is a negated errno or a sequence. */
	void (*error)(void *data, uint32_t id, int seq, int res, const char *message);
	void (*remove_id)(void *data, uint32_t id);
	void (*bound_id)(void *data, uint32_t id, uint32_t global_id);
	/* version 1 */
	void (*bound_props)(void *data, uint32_t id, uint32_t global_id, const struct oru_dict *props);
};

#define QV_VERSION_CORE_METHODS 0

/* Methods of the core, called through its interface with the interface's data first.
 * [main loop] */
struct qv_core_methods {
	uint32_t version;
	int (*add_listener)(void *object, struct oru_hook *listener, const struct qv_core_events *events,
			    void *data);
	int (*sync)(void *object, uint32_t id, int seq);
};

/* Closes a connection the caller opened with qv_context_connect; the core is gone afterwards.
 * The proxy's destroy event is emitted first (not for a core that was already lost) and every
 * listener still attached is unlinked with its links cleared. The context's own core is not the
 * caller's to close (-EPERM). [main loop] */
int qv_core_disconnect(struct qv_core *core);

QV_EXTERN_C_END

/* The core as the proxy it also is, for qv_proxy_add_listener (its destroy event says the core is
 * gone). [main loop] */
static inline struct qv_proxy *qv_core_as_proxy(struct qv_core *core)
{
	return (struct qv_proxy *)(void *)core;
}

/* Listens to the core's events (errors among them) through the core's own add_listener method.
 * The listener stays the caller's: remove it (oru_hook_remove) before it goes away, also from a
 * core the caller did not open. The method's result, or -ENOTSUP when the core has none.
 * [main loop] */
static inline int qv_core_add_listener(struct qv_core *core, struct oru_hook *listener,
				       const struct qv_core_events *events, void *data)
{
	const struct oru_interface *iface = (const struct oru_interface *)(const void *)core;
	const struct qv_core_methods *m = (const struct qv_core_methods *)iface->cb.funcs;

	if (m == NULL || m->add_listener == NULL)
		return -ENOTSUP;
	return m->add_listener(iface->cb.data, listener, events, data);
}

#endif /* QUORVEL_CORE_H */
