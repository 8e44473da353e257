/* The context a module runs in. Main loop only. */
#ifndef QUORVEL_CONTEXT_H
#define QUORVEL_CONTEXT_H

#include <stddef.h>

#include <quorvel/core.h>
#include <quorvel/defs.h>
#include <quorvel/properties.h>

QV_EXTERN_C_BEGIN

struct qv_context;

/* An object the context holds under a type name (QV_TYPE_INTERFACE_Core), or null. Not owned:
 * a core found here is never disconnected by the caller; listeners it added must be removed
 * before the caller goes away. */
void *qv_context_get_object(struct qv_context *context, const char *type);

/* Opens a connection to the remote named by "remote.name" in props (the default remote when it
 * is absent or null). props passes to the host in every case, null included. Null with errno on
 * failure (EHOSTUNREACH for an unknown remote). */
struct qv_core *qv_context_connect(struct qv_context *context, struct qv_properties *props,
				   size_t user_data_size);

QV_EXTERN_C_END

#endif /* QUORVEL_CONTEXT_H */
