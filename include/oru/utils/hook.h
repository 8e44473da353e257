/* Listeners and interfaces: the records through which host objects call back into the module and
 * through which the module calls methods of host objects. */
#ifndef ORU_UTILS_HOOK_H
#define ORU_UTILS_HOOK_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <oru/utils/defs.h>
#include <oru/utils/list.h>

/* A listener, owned and embedded by the listening record. cb.funcs is the listener's event table
 * (its first member a uint32_t version), cb.data the user data. removed, when set, is called with
 * the hook after it was unlinked; priv is for the object the hook is attached to. */
struct oru_hook {
	struct oru_list link;
	struct oru_callbacks cb;
	void (*removed)(struct oru_hook *hook);
	void *priv;
};

struct oru_hook_list {
	struct oru_list list;
};

static inline void oru_hook_list_init(struct oru_hook_list *list)
{
	oru_list_init(&list->list);
}

static inline void oru_hook_list_append(struct oru_hook_list *list, struct oru_hook *hook,
					const void *funcs, void *data)
{
	hook->cb.funcs = funcs;
	hook->cb.data = data;
	oru_list_append(&list->list, &hook->link);
}

/* Detaches a hook from the object it listens to. Its own links stay, so a hook is removed at most
 * once; an object that goes away first clears the links of the hooks still on it, which makes a
 * later removal a no-op. */
static inline void oru_hook_remove(struct oru_hook *hook)
{
	if (hook->link.prev != NULL)
		oru_list_remove(&hook->link);
	if (hook->removed != NULL)
		hook->removed(hook);
}

/* The head of a host object that has methods: a type name, a version and its method table. */
struct oru_interface {
	const char *type;
	uint32_t version;
	struct oru_callbacks cb;
};

static inline bool oru_version_at_least(uint32_t version, uint32_t min)
{
	return version >= min;
}

/* Calls a method of an interface only when the method table and the slot are present and the
 * table's version is at least vers. The method gets the interface's data first, then the
 * arguments given; oru_interface_call0 is for methods that take nothing but the data. iface is
 * evaluated once. */
#define oru_interface_call(iface, methods_type, method, vers, ...)                                 \
	oru_interface_call_(iface, methods_type, method, vers, _if->cb.data, __VA_ARGS__)
#define oru_interface_call0(iface, methods_type, method, vers)                                     \
	oru_interface_call_(iface, methods_type, method, vers, _if->cb.data)

/* The common body; its variadic part is the whole argument list, data included, so it is never
 * empty (C before C23 wants at least one argument there). */
#define oru_interface_call_(iface, methods_type, method, vers, ...)                                \
	do {                                                                                       \
		const struct oru_interface *_if = (const struct oru_interface *)(iface);           \
		const methods_type *_m = (const methods_type *)_if->cb.funcs;                      \
		if (_m != NULL && oru_version_at_least(_m->version, (vers)) && _m->method != NULL) \
			_m->method(__VA_ARGS__);                                                   \
	} while (0)

#endif /* ORU_UTILS_HOOK_H */
