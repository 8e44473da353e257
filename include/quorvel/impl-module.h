/* The module object the host hands to a module's entry point. Main loop only. */
#ifndef QUORVEL_IMPL_MODULE_H
#define QUORVEL_IMPL_MODULE_H

#include <stdint.h>

#include <oru/utils/dict.h>
#include <oru/utils/hook.h>
#include <quorvel/context.h>
#include <quorvel/defs.h>

QV_EXTERN_C_BEGIN

struct qv_impl_module;
struct qv_global;

#define QUORVEL_MODULE_INIT_SYMBOL "quorvel__module_init"

/* The one symbol a module exports. Called once per load on the main loop with the module object
 * and the argument text (may be null). 0 on success, else a negated errno; on failure the module
 * must hold nothing of the host's. */
typedef int (*qv_module_init_func)(struct qv_impl_module *module, const char *args);

#define QV_VERSION_IMPL_MODULE_EVENTS 0

/* Events of the module object. [main loop] */
struct qv_impl_module_events {
	uint32_t version;
	/* The module is being destroyed: release everything; the module object goes away after. */
	void (*destroy)(void *data);
	void (*free)(void *data);
	void (*initialized)(void *data);
	void (*registered)(void *data);
};

struct qv_context *qv_impl_module_get_context(struct qv_impl_module *module);
struct qv_global *qv_impl_module_get_global(struct qv_impl_module *module);
uint32_t qv_global_get_id(struct qv_global *global);

void qv_impl_module_add_listener(struct qv_impl_module *module, struct oru_hook *listener,
				 const struct qv_impl_module_events *events, void *data);
/* Publishes module properties (copied; the dictionary need not outlive the call). Returns the
 * number of keys changed, or a negated errno (-ENOMEM; nothing is published then). */
int qv_impl_module_update_properties(struct qv_impl_module *module, const struct oru_dict *dict);
/* Asks the host to unload the module: the destroy event follows later, from the main loop (never
 * inside this call, nor inside the entry). Safe to call any number of times, from any callback
 * and from any thread, the real-time one included. */
void qv_impl_module_schedule_destroy(struct qv_impl_module *module);

QV_EXTERN_C_END

#endif /* QUORVEL_IMPL_MODULE_H */
