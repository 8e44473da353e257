// The hook registry behind hook_emit.h.
#include "host/hook_emit.h"

#include <algorithm>
#include <unordered_map>

namespace qv::host::detail {

namespace {

// Which set every attached hook is on. Main loop only, like the hooks themselves.
std::unordered_map<struct oru_hook *, hook_set *> &attached()
{
	// Keyed by the hook's address, so a lookup never reads the hook itself. A hook is on one set
	// at most.
	static std::unordered_map<struct oru_hook *, hook_set *> map;
	return map;
}

// Compares addresses only, so the hook's memory may already be gone.
std::vector<hook_entry>::iterator find_entry(hook_set &set, const struct oru_hook *hook)
{
	return std::find_if(set.entries.begin(), set.entries.end(),
			    [hook](const hook_entry &e) { return e.hook == hook; });
}

// Installed as every attached hook's removed callback: oru_hook_remove has just unlinked it.
void hook_removed(struct oru_hook *hook)
{
	check_main("oru_hook_remove");
	auto found = attached().find(hook);
	void (*user_removed)(struct oru_hook *) = nullptr;
	if (found != attached().end()) {
		hook_set &set = *found->second;
		attached().erase(found);
		auto e = find_entry(set, hook);
		if (e != set.entries.end()) {
			// Saved first, because erasing the entry destroys it.
			user_removed = e->user_removed;
			set.entries.erase(e);
		}
		hook->removed = user_removed;
		hook->priv = nullptr;
		set.owner->hooks_changed(set);
	} else {
		hook->removed = nullptr;
	}
	// Runs last, after the registry is consistent and the owner has been told: the callback may
	// free the hook, which isn't touched afterwards.
	if (user_removed != nullptr)
		user_removed(hook);
}

// The caller must already have unlinked the hook, since its neighbours aren't repaired here. The
// user's callback is put back but not called.
void detach(struct oru_hook *hook, void (*user_removed)(struct oru_hook *))
{
	hook->link.next = nullptr;
	hook->link.prev = nullptr;
	hook->removed = user_removed;
	hook->priv = nullptr;
}

} // namespace

hook_set::~hook_set()
{
	// Also takes the hooks out of attached(), which would otherwise keep pointers to this set. The
	// owner isn't notified.
	hook_clear(*this, false);
}

bool hook_add(hook_set &set, struct oru_hook *hook, const void *funcs, void *data)
{
	check_main("add_listener");
	if (hook == nullptr) {
		qvh_error("null listener for %s", set.owner->describe().c_str());
		return false;
	}
	// A hook has a single link, so a second append would corrupt the first list, and hook_removed
	// would be saved as the user's own callback.
	if (attached().count(hook) != 0) {
		qvh_error("listener %p is already attached; not added to %s", static_cast<void *>(hook),
			  set.owner->describe().c_str());
		return false;
	}
	// The user's callback has to be saved before hook->removed is replaced below.
	set.entries.push_back({hook, current_module, hook->removed});
	attached()[hook] = &set;
	hook->removed = hook_removed;
	hook->priv = &set;
	oru_hook_list_append(&set.list, hook, funcs, data);
	set.owner->hooks_changed(set);
	return true;
}

void hook_clear(hook_set &set, bool notify)
{
	struct oru_list *head = &set.list.list;
	struct oru_list *pos = head->next;
	while (pos != head) {
		// Read before detach() nulls the link.
		struct oru_list *next = pos->next;
		struct oru_hook *hook = oru_container_of(pos, struct oru_hook, link);
		auto e = find_entry(set, hook);
		oru_list_remove(pos);
		// This writes to the hook, so hooks whose memory may be gone must go through
		// hook_purge_module() first.
		detach(hook, e != set.entries.end() ? e->user_removed : nullptr);
		attached().erase(hook);
		pos = next;
	}
	set.entries.clear();
	if (notify)
		set.owner->hooks_changed(set);
}

size_t hook_purge_module(hook_set &set, module_impl *module)
{
	size_t n = 0;
	for (auto e = set.entries.begin(); e != set.entries.end();) {
		// A null module matches nothing, so hooks added outside module code are never purged.
		if (module != nullptr && e->by == module) {
			attached().erase(e->hook);
			e = set.entries.erase(e);
			n++;
		} else {
			++e;
		}
	}
	if (n == 0)
		return 0;
	// Relink from the registry: only the head and the surviving hooks are written.
	oru_hook_list_init(&set.list);
	// Appending in registry order keeps the emission order and overwrites links that pointed at
	// dropped hooks: A, B, C without B becomes A, C.
	for (const hook_entry &e : set.entries)
		oru_list_append(&set.list.list, &e.hook->link);
	set.owner->hooks_changed(set);
	return n;
}

bool hook_attached(const hook_set &set, const struct oru_hook *hook, module_impl **by)
{
	for (const hook_entry &e : set.entries)
		if (e.hook == hook) {
			*by = e.by;
			return true;
		}
	// *by is left unwritten here.
	return false;
}

module_impl *hook_added_by(const hook_set &set, const struct oru_hook *hook)
{
	for (const hook_entry &e : set.entries)
		if (e.hook == hook)
			return e.by;
	// Null can also mean an attached hook that no module added; hook_attached() tells the two
	// apart.
	return nullptr;
}

} // namespace qv::host::detail
