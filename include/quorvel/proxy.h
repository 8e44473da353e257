/* Proxies: local handles of objects of a connection. Main loop only. */
#ifndef QUORVEL_PROXY_H
#define QUORVEL_PROXY_H

#include <stdint.h>

#include <oru/utils/hook.h>
#include <quorvel/defs.h>

QV_EXTERN_C_BEGIN

struct qv_proxy;

#define QV_VERSION_PROXY_EVENTS 0

/* Events of a proxy. [main loop] */
struct qv_proxy_events {
	uint32_t version;
	/* The proxy is being destroyed; the listener must not use it after returning. */
	void (*destroy)(void *data);
	/* The proxy was bound to a global with this id. */
	void (*bound)(void *data, uint32_t global_id);
	/* The object behind the proxy was removed. */
	void (*removed)(void *data);
	/* A round trip completed. */
	void (*done)(void *data, int seq);
	/* An error on the proxy's object. */
	void (*error)(void *data, int seq, int res, const char *message);
};

/* Attaches listener (owned by the caller, unlinked by the host when the proxy goes away). */
void qv_proxy_add_listener(struct qv_proxy *proxy, struct oru_hook *listener,
			   const struct qv_proxy_events *events, void *data);

QV_EXTERN_C_END

#endif /* QUORVEL_PROXY_H */
