// Hook lists of host objects: every hook added is also kept in a registry (which module added
// it, the removed callback the user set), so the host can find hooks a module left behind
// without reading their memory, and events are emitted safely against listeners that remove
// themselves or others during the call.
//
// Emission walks the registry (see hook_emit), so removing the current hook, the next one or any
// other during a call is safe. An object destroyed during its own emission is freed only when
// the outermost emission returns.
#pragma once

#include "host/internal.h"

#include <oru/utils/hook.h>
#include <oru/utils/list.h>

#include <string>
#include <vector>

namespace qv::host::detail {

struct hook_set;

// An object that owns hook sets.
struct hook_target {
	int emitting = 0;	  // emissions in progress on any of its sets
	bool free_pending = false; // destroyed during an emission: release() when it unwinds
	virtual ~hook_target() = default;
	virtual void release() = 0;
	// A hook was added or removed (also by oru_hook_remove from module code).
	virtual void hooks_changed(hook_set &) {}
	virtual std::string describe() const = 0;
};

struct hook_entry {
	struct oru_hook *hook;
	module_impl *by; // the module whose entry or callback added it, or null
	void (*user_removed)(struct oru_hook *hook);
};

struct hook_set {
	explicit hook_set(hook_target *owner_) : owner(owner_) { oru_hook_list_init(&list); }
	~hook_set();
	hook_set(const hook_set &) = delete;
	hook_set &operator=(const hook_set &) = delete;

	struct oru_hook_list list;
	std::vector<hook_entry> entries; // attached hooks, in list order
	hook_target *owner;
};

// Attaches hook (main loop); false (logged) for a null hook or one already attached somewhere.
bool hook_add(hook_set &set, struct oru_hook *hook, const void *funcs, void *data);
// Unlinks every hook still attached, clearing its links so that a later oru_hook_remove is
// harmless.
void hook_clear(hook_set &set, bool notify = true);
// Drops the hooks that module added (it is gone: their memory may be too) without touching
// them, relinks the rest, and returns how many there were.
size_t hook_purge_module(hook_set &set, module_impl *module);
module_impl *hook_added_by(const hook_set &set, const struct oru_hook *hook);
// True when hook is attached to set; *by receives the module that added it.
bool hook_attached(const hook_set &set, const struct oru_hook *hook, module_impl **by);

// Calls call(events, data) for every hook attached when the emission starts and still attached
// when its turn comes. The hooks are taken from the registry, and a hook's memory is read only
// just before its own call and never after it: a listener may remove itself, remove others, add
// more (they get the next emission), or have its record freed during the call (a module's
// destroy event frees the record of a hook it never removed), and the walk stays sound.
template <class Events, class Call>
void hook_emit(hook_set &set, const char *event, Call &&call)
{
	hook_target *target = set.owner;
	std::vector<struct oru_hook *> order;
	order.reserve(set.entries.size());
	for (const hook_entry &e : set.entries)
		order.push_back(e.hook);

	target->emitting++;
	for (struct oru_hook *hook : order) {
		module_impl *by = nullptr;
		if (!hook_attached(set, hook, &by))
			continue;
		const auto *events = static_cast<const Events *>(hook->cb.funcs);
		void *data = hook->cb.data;
		delivery_scope scope(by, event);
		if (events != nullptr)
			call(events, data);
	}
	if (--target->emitting == 0 && target->free_pending)
		target->release();
}

} // namespace qv::host::detail
