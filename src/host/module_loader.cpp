// Loading modules: finding the file, dlopen, the entry call, and everything up to dlclose;
// the module object's C operations.
#include "host/context_impl.h"

#include <oru/utils/result.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifndef QV_BUILD_MODULE_DIR
#define QV_BUILD_MODULE_DIR ""
#endif
#ifndef QV_BUILD_LIBRARY_DIR
#define QV_BUILD_LIBRARY_DIR ""
#endif
#ifndef QV_INSTALL_MODULE_DIR
#define QV_INSTALL_MODULE_DIR "/usr/local/lib/quorvel-0.3"
#endif
// The installed module folder, relative to the folder of the installed host library.
#ifndef QV_INSTALL_MODULE_SUBDIR
#define QV_INSTALL_MODULE_SUBDIR "quorvel-0.3"
#endif

namespace qv::host {

namespace detail {

module_impl *current_module = nullptr;
const char *current_event = nullptr;

namespace {

// Why the file at path cannot be a module although it exists, or empty when it is a regular file
// (a link to one included). dlopen would block forever on a FIFO and fail late on the others.
std::string not_a_module_file(const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0)
		return std::string("cannot stat it: ") + strerror(errno);
	if (S_ISREG(st.st_mode))
		return {};
	const char *kind = S_ISDIR(st.st_mode)	  ? "a directory"
			   : S_ISFIFO(st.st_mode) ? "a FIFO"
			   : S_ISCHR(st.st_mode)  ? "a character device"
			   : S_ISBLK(st.st_mode)  ? "a block device"
			   : S_ISSOCK(st.st_mode) ? "a socket"
						  : "not a file";
	return std::string("not a regular file (") + kind + ")";
}

// dlclose, then forgets log topics the library left registered if it is really gone (their
// records went with it). Only pointers are compared; the records are not read.
void close_library(module_impl *m)
{
	if (m->dl == nullptr)
		return;
	std::vector<struct oru_log_topic *> mine;
	Dl_info info;
	void *init = dlsym(m->dl, QUORVEL_MODULE_INIT_SYMBOL);
	if (init != nullptr && dladdr(init, &info) != 0) {
		for (struct oru_log_topic *t : registered_topic_pointers()) {
			Dl_info ti;
			if (dladdr(t, &ti) != 0 && ti.dli_fbase == info.dli_fbase)
				mine.push_back(t);
		}
	}
	dlclose(m->dl);
	m->dl = nullptr;
	m->unloaded_ = true;
	void *still = dlopen(m->path_.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
	if (still != nullptr) {
		dlclose(still);
		return;
	}
	const auto now = registered_topic_pointers();
	for (struct oru_log_topic *t : mine)
		if (std::find(now.begin(), now.end(), t) != now.end()) {
			qvh_error("module '%s' left a log topic registered after unloading", m->name_.c_str());
			qv_log_topic_unregister(t);
		}
}

// The end of every module: after its destroy event, or after a failed entry.
void finish_module(module_impl *m)
{
	module_check_dangling(m);
	hook_clear(m->hooks);
	m->c_alive = false;
	close_library(m);
	m->state_ = module_state::destroyed;
}

} // namespace

void module_check_dangling(module_impl *m)
{
	context::impl *ctx = m->ctx;
	uint64_t total = 0;
	auto purge = [&](hook_set &set, const std::string &what, hook_place place) {
		const size_t n = hook_purge_module(set, m);
		if (n > 0)
			qvh_error("module '%s' left %zu listener(s) attached to %s", m->name_.c_str(), n, what.c_str());
		total += n;
		count_dangling_hooks_at(place, n);
	};
	for (const auto &s : ctx->streams)
		if (!s->destroyed_)
			purge(s->hooks, s->describe(), hook_place::stream);
	for (const auto &c : ctx->cores)
		if (!c->disconnected) {
			purge(c->proxy_hooks, c->describe() + " (proxy)", hook_place::core_proxy);
			purge(c->core_hooks, c->describe(), hook_place::core_events);
		}
	for (const auto &other : ctx->modules)
		if (other->c_alive)
			purge(other->hooks, other->describe(), hook_place::module);
	m->dangling_ += total;
	count_dangling_hooks(total);
}

void module_run_destroy(module_impl *m)
{
	if (m->destroy_started || m->state_ == module_state::destroyed || m->state_ == module_state::loading)
		return;
	m->destroy_started = true;
	m->state_ = module_state::destroy_scheduled;
	hook_emit<qv_impl_module_events>(m->hooks, "module-destroy", [](const qv_impl_module_events *ev, void *data) {
		if (ev->destroy != nullptr)
			ev->destroy(data);
	});
	finish_module(m);
}

} // namespace detail

std::string module_file_name(std::string_view name)
{
	return "libquorvel-module-" + std::string(name) + ".so";
}

namespace {

// path with its symbolic links resolved, or as given when it cannot be resolved.
std::string resolved(const std::string &path)
{
	char *real = realpath(path.c_str(), nullptr);
	if (real == nullptr)
		return path;
	std::string r(real);
	free(real);
	return r;
}

// The folder of the host library this code runs in, resolved; empty when it cannot be told.
std::string host_library_dir()
{
	static const char anchor = 0;
	Dl_info info;
	if (dladdr(&anchor, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0')
		return {};
	const std::string file = resolved(info.dli_fname);
	const size_t slash = file.rfind('/');
	if (slash == std::string::npos)
		return {};
	return slash == 0 ? std::string("/") : file.substr(0, slash);
}

} // namespace

std::vector<std::string> module_search_path()
{
	std::vector<std::string> dirs;
	if (const char *env = getenv("QUORVEL_MODULE_DIR")) {
		std::string_view list(env);
		while (!list.empty()) {
			const size_t colon = list.find(':');
			const std::string_view d = list.substr(0, colon);
			if (!d.empty())
				dirs.emplace_back(d);
			if (colon == std::string_view::npos)
				break;
			list.remove_prefix(colon + 1);
		}
	}
	// The library in its build tree looks in the build's module folder, then where an install
	// to the configured prefix puts modules. An installed library looks in the module folder
	// beside it, wherever the install was put (--prefix, DESTDIR), and never in a build tree,
	// which may hold other builds of the same modules.
	const std::string lib_dir = host_library_dir();
	const bool installed = !lib_dir.empty() && QV_BUILD_LIBRARY_DIR[0] != '\0' &&
			       lib_dir != resolved(QV_BUILD_LIBRARY_DIR);
	if (installed) {
		dirs.emplace_back((lib_dir == "/" ? lib_dir : lib_dir + "/") + QV_INSTALL_MODULE_SUBDIR);
		return dirs;
	}
	if (QV_BUILD_MODULE_DIR[0] != '\0')
		dirs.emplace_back(QV_BUILD_MODULE_DIR);
	dirs.emplace_back(QV_INSTALL_MODULE_DIR);
	return dirs;
}

std::optional<std::string> find_module_file(const std::string &name_or_path, std::string *error)
{
	if (name_or_path.find('/') != std::string::npos) {
		if (access(name_or_path.c_str(), F_OK) != 0) {
			*error = "module file " + name_or_path + " not found: " + strerror(errno);
			return std::nullopt;
		}
		return name_or_path;
	}
	const std::string file = module_file_name(name_or_path);
	const auto dirs = module_search_path();
	for (const std::string &d : dirs) {
		const std::string candidate = d + "/" + file;
		if (access(candidate.c_str(), F_OK) == 0)
			return candidate;
	}
	*error = "module '" + name_or_path + "' not found: no " + file + " in ";
	for (size_t i = 0; i < dirs.size(); i++)
		*error += (i > 0 ? ", " : "") + dirs[i];
	return std::nullopt;
}

load_result context::load_module(const std::string &name_or_path, const char *args)
{
	detail::check_main("context::load_module");
	load_result r;
	const std::optional<std::string> found = find_module_file(name_or_path, &r.error);
	if (!found) {
		r.status = load_status::not_found;
		return r;
	}
	const std::string path = *found;

	if (const std::string why = detail::not_a_module_file(path); !why.empty()) {
		r.status = load_status::open_failed;
		r.error = "can't load module " + path + ": " + why;
		return r;
	}
	dlerror();
	void *dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (dl == nullptr) {
		const char *e = dlerror();
		r.status = load_status::open_failed;
		r.error = "can't load module " + path + ": " + (e != nullptr ? e : "unknown error");
		return r;
	}
	auto init = reinterpret_cast<qv_module_init_func>(dlsym(dl, QUORVEL_MODULE_INIT_SYMBOL));
	if (init == nullptr) {
		dlclose(dl);
		r.status = load_status::no_entry;
		r.error = "module " + path + " has no entry point " QUORVEL_MODULE_INIT_SYMBOL;
		return r;
	}

	auto m = std::make_shared<detail::module_impl>();
	m->ctx = impl_.get();
	m->name_ = name_or_path;
	m->path_ = path;
	if (args != nullptr)
		m->args_ = args;
	m->global_id_ = impl_->next_global_id++;
	m->dl = dl;
	m->c_alive = true;
	impl_->modules.push_back(m);

	int res;
	{
		detail::delivery_scope scope(m.get(), "entry");
		detail::module_entry_depth.fetch_add(1);
		res = init(&m->c, args);
		detail::module_entry_depth.fetch_sub(1);
	}
	m->init_result_ = res;
	r.init_result = res;
	r.module = m;
	if (res < 0) {
		r.status = load_status::init_failed;
		r.error = "module '" + name_or_path + "' failed to initialise: " + oru_strerror(res) + " (" +
			  std::to_string(res) + ")";
		m->unload_ = {"host", "init failed"};
		m->destroy_started = true;
		detail::finish_module(m.get());
		return r;
	}
	r.status = load_status::ok;
	m->state_ = m->destroy_requested.load() ? module_state::destroy_scheduled : module_state::live;
	return r;
}

} // namespace qv::host

using namespace qv::host::detail;

struct qv_context *qv_impl_module_get_context(struct qv_impl_module *module)
{
	check_main("qv_impl_module_get_context");
	return module != nullptr ? &module->impl->ctx->c : nullptr;
}

struct qv_global *qv_impl_module_get_global(struct qv_impl_module *module)
{
	check_main("qv_impl_module_get_global");
	return module != nullptr ? &module->impl->global : nullptr;
}

uint32_t qv_global_get_id(struct qv_global *global)
{
	return global != nullptr ? global->impl->global_id_ : QV_ID_ANY;
}

void qv_impl_module_add_listener(struct qv_impl_module *module, struct oru_hook *listener,
				 const struct qv_impl_module_events *events, void *data)
{
	const qv::host::detail::host_code_scope host_code;
	check_main("qv_impl_module_add_listener");
	if (module == nullptr || !module->impl->c_alive) {
		qvh_error("qv_impl_module_add_listener: not a live module");
		return;
	}
	hook_add(module->impl->hooks, listener, events, data);
}

int qv_impl_module_update_properties(struct qv_impl_module *module, const struct oru_dict *dict)
{
	const qv::host::detail::host_code_scope host_code;
	check_main("qv_impl_module_update_properties");
	if (module == nullptr || !module->impl->c_alive)
		return -EINVAL;
	if (fault_fires(qv::host::fault_op::module_update_properties))
		return -errno;
	if (dict == nullptr || (dict->n_items > 0 && dict->items == nullptr))
		return 0;
	auto &props = module->impl->props_;
	int changed = 0;
	for (uint32_t i = 0; i < dict->n_items; i++) {
		const struct oru_dict_item &it = dict->items[i];
		if (it.key == nullptr)
			continue;
		std::optional<std::string> value;
		if (it.value != nullptr)
			value = it.value;
		auto found = std::find_if(props.begin(), props.end(), [&](const auto &p) { return p.first == it.key; });
		if (found == props.end()) {
			props.emplace_back(it.key, std::move(value));
			changed++;
		} else if (found->second != value) {
			found->second = std::move(value);
			changed++;
		}
	}
	return changed;
}

void qv_impl_module_schedule_destroy(struct qv_impl_module *module)
{
	const qv::host::detail::host_code_scope host_code;
	if (module == nullptr)
		return;
	module_impl *m = module->impl;
	const bool main = on_main_thread() && !rt_on_driver_thread();
	m->destroy_requests_.fetch_add(1, std::memory_order_relaxed);
	if (m->destroy_requested.exchange(true))
		return;
	// Off the main loop nothing may allocate: the reason is filled in when the loop runs it.
	if (main)
		m->unload_ = {"module", current_event != nullptr ? current_event : "callback"};
	if (m->ctx != nullptr)
		m->ctx->wake();
}
