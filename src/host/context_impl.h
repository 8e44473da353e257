// The host's objects behind the C handles the module holds, and the context's state. Records
// (modules, streams, cores) live until the context goes away, so a handle that is used after its
// object was destroyed is recognised instead of read as freed memory.
#pragma once

#include "host/buffer_pool.h"
#include "host/hook_emit.h"
#include "host/internal.h"
#include "host/properties_impl.h"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv::host::detail {
struct core_impl;
struct stream_impl;
struct module_impl;
} // namespace qv::host::detail

struct qv_context {
	qv::host::context::impl *impl;
};

// Begins with its interface: the module calls add_listener through it.
struct qv_core {
	struct oru_interface iface;
	qv::host::detail::core_impl *impl;
};

struct qv_stream {
	qv::host::detail::stream_impl *impl;
};

struct qv_impl_module {
	qv::host::detail::module_impl *impl;
};

struct qv_global {
	qv::host::detail::module_impl *impl;
};

namespace qv::host::detail {

class driver;

struct module_impl final : module_record, hook_target {
	context::impl *ctx = nullptr;
	std::string name_, path_;
	std::optional<std::string> args_;
	uint32_t global_id_ = 0;
	module_state state_ = module_state::loading;
	int init_result_ = 0;
	std::vector<std::pair<std::string, std::optional<std::string>>> props_;
	std::vector<std::shared_ptr<stream_record>> streams_;
	unload_info unload_;
	uint64_t dangling_ = 0;
	bool unloaded_ = false;
	void *dl = nullptr;
	bool c_alive = false;
	struct qv_impl_module c = {this};
	struct qv_global global = {this};
	hook_set hooks{this};
	// Set by schedule_destroy from any thread; the main loop runs the destroy.
	std::atomic<bool> destroy_requested{false};
	std::atomic<uint64_t> destroy_requests_{0}; // every call, the repeated ones included
	bool destroy_started = false;

	const std::string &name() const override { return name_; }
	const std::string &path() const override { return path_; }
	const std::optional<std::string> &args() const override { return args_; }
	uint32_t global_id() const override { return global_id_; }
	module_state state() const override { return state_; }
	int init_result() const override { return init_result_; }
	std::vector<std::pair<std::string, std::optional<std::string>>> properties() const override { return props_; }
	const std::vector<std::shared_ptr<stream_record>> &streams() const override { return streams_; }
	unload_info unload() const override { return unload_; }
	uint64_t dangling_hooks() const override { return dangling_; }
	uint64_t destroy_requests() const override { return destroy_requests_.load(std::memory_order_relaxed); }
	bool unloaded() const override { return unloaded_; }
	struct qv_impl_module *c_module() const override
	{
		return c_alive ? const_cast<struct qv_impl_module *>(&c) : nullptr;
	}

	void release() override {}
	std::string describe() const override { return "module '" + name_ + "'"; }
};

struct core_impl final : hook_target {
	context::impl *ctx = nullptr;
	struct qv_core c = {};
	hook_set proxy_hooks{this};
	hook_set core_hooks{this};
	properties_impl *props = nullptr;
	std::string remote;
	bool context_held = false;
	bool lost = false;
	bool disconnected = false;

	void release() override {}
	std::string describe() const override
	{
		return std::string(context_held ? "context core" : "core") + " on remote '" + remote + "'";
	}
};

// A listener's process slot as the driver sees it: copied from the hook list whenever that
// changes, while the driver is held between cycles.
struct rt_listener {
	const struct qv_stream_events *events;
	void *data;
};
inline constexpr uint32_t max_rt_listeners = 16;

struct stream_impl final : stream_record, hook_target {
	context::impl *ctx = nullptr;
	struct qv_stream c = {this};
	module_impl *module = nullptr; // the module that created it
	std::string name_;
	properties_impl *props = nullptr;
	std::vector<std::pair<std::string, std::string>> final_props; // kept at destroy
	bool destroyed_ = false;
	bool connected_ = false;
	int connect_result_ = 0;
	std::string param_error_;
	enum oru_direction direction_ = ORU_DIRECTION_OUTPUT;
	uint32_t target_ = QV_ID_ANY;
	uint32_t flags_ = 0;
	enum qv_stream_state state_ = QV_STREAM_STATE_UNCONNECTED;
	std::string error_;
	std::string setup_error_;
	std::vector<std::vector<uint8_t>> params_;
	audio_format format_;
	hook_set hooks{this};

	buffer_pool pool;
	std::unique_ptr<driver> drv;
	std::shared_ptr<struct driver_shared> shared; // statistics and the recorder; made with the stream

	rt_listener rt[max_rt_listeners] = {};
	uint32_t rt_count = 0;

	const std::string &name() const override { return name_; }
	bool destroyed() const override { return destroyed_; }
	bool connected() const override { return connected_; }
	int connect_result() const override { return connect_result_; }
	std::string param_error() const override { return param_error_; }
	enum oru_direction direction() const override { return direction_; }
	uint32_t target_id() const override { return target_; }
	uint32_t flags() const override { return flags_; }
	enum qv_stream_state state() const override { return state_; }
	std::string error() const override { return error_; }
	std::string setup_error() const override { return setup_error_; }
	std::vector<std::pair<std::string, std::string>> properties() const override;
	const std::vector<std::vector<uint8_t>> &params() const override { return params_; }
	const audio_format &format() const override { return format_; }
	uint32_t buffer_count() const override { return pool.count(); }
	uint32_t block_bytes() const override { return pool.block_bytes(); }
	driver_stats stats() const override;
	callback_times callback_percentiles() const override;
	size_t drain_recording(std::vector<uint8_t> &out, size_t max_bytes = SIZE_MAX) override;
	void pause_at(std::optional<uint64_t> cycles) override;
	bool paused() const override;
	struct qv_stream *c_stream() const override
	{
		return destroyed_ ? nullptr : const_cast<struct qv_stream *>(&c);
	}

	void release() override {}
	void hooks_changed(hook_set &) override;
	std::string describe() const override { return "stream '" + name_ + "'"; }

	// Sets the state and emits state_changed; event names the cause for the unload reason.
	void set_state(enum qv_stream_state state, const std::string &error, const char *event);
	void stop_driver();
	// Rebuilds the driver's copy of the process listeners (holding the driver meanwhile).
	void sync_rt_listeners();
};

// Streams' quantum and block size decisions, made when the pool is set up.
struct stream_timing {
	uint32_t quantum;   // period in frames
	uint32_t requested; // qv_buffer::requested
	uint32_t rate;
	uint32_t block_bytes;
};
stream_timing resolve_timing(const driver_options &opt, const stream_impl &stream);

// Stream life cycle steps run from the main loop (stream.cpp).
void stream_destroy_internal(stream_impl *stream);

// Module destroy from the main loop (module_loader.cpp).
void module_run_destroy(module_impl *module);
// After a module is gone: finds the hooks it left on every host object.
void module_check_dangling(module_impl *module);

// Core life cycle (core.cpp).
core_impl *core_create(context::impl *ctx, const std::string &remote, properties_impl *props,
		       bool context_held);
void core_lose(core_impl *core);
void core_free(core_impl *core);
core_impl *core_from_handle(context::impl *ctx, const void *handle);

} // namespace qv::host::detail

struct qv::host::context::impl {
	options opt;
	struct qv_context c = {this};

	// main loop
	int efd = -1;
	std::mutex queue_mutex;
	std::deque<std::function<void()>> queue;

	std::vector<std::shared_ptr<detail::module_impl>> modules;
	uint32_t next_global_id = 0;
	std::vector<std::unique_ptr<detail::core_impl>> cores;
	detail::core_impl *context_core = nullptr;
	std::vector<std::string> remotes;
	std::vector<std::string> refused_remotes;
	std::vector<std::shared_ptr<detail::stream_impl>> streams;
	bool closing = false;

	// [any thread]
	void post(std::function<void()> work);
	void wake();
	size_t iterate();
	void run_pending_destroys();
};

namespace qv::host::detail {
// The live context, or null. One at a time.
extern context::impl *the_context;
} // namespace qv::host::detail
