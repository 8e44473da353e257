// hello: the smallest module that keeps every rule, in C++. It logs a line, takes the context's
// core (or connects its own when the context holds none), publishes one stream offering S16LE
// 48000 Hz stereo and, on every cycle, hands the graph one buffer of it, left as the host lent it
// (silence). It asks to be unloaded, once, when its core reports a fatal error or goes away, or
// when its stream fails or is unconnected. Everything it acquires its destructor releases,
// whether the entry failed half-way or the host unloads it.
#include <oru/param/audio/raw-utils.h>
#include <oru/pod/builder.h>
#include <quorvel/quorvel.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

struct oru_log_topic hello_topic = {0, "mod.hello", ORU_LOG_LEVEL_NONE, false};

// The topic lives as long as the shared object.
__attribute__((constructor)) void register_topic()
{
	qv_log_topic_register(&hello_topic);
}

__attribute__((destructor)) void unregister_topic()
{
	qv_log_topic_unregister(&hello_topic);
}

constexpr uint32_t frame_size = 4; // S16 x 2 channels

// A hook still linked is removed, and cleared so that a second removal does nothing.
void hook_detach(struct oru_hook &hook)
{
	if (hook.link.prev != nullptr)
		oru_hook_remove(&hook);
	hook = {};
}

const struct oru_dict_item module_items[] = {
	ORU_DICT_ITEM("module.description", "The smallest module that keeps every rule"),
	ORU_DICT_ITEM("module.version", "1.0"),
};
const struct oru_dict module_props = ORU_DICT_INIT_ARRAY(module_items);

class hello {
public:
	explicit hello(struct qv_impl_module *module) : module_(module) {}
	hello(const hello &) = delete;
	hello &operator=(const hello &) = delete;

	// Releases everything, in one place; copes with an instance built half-way.
	~hello()
	{
		if (stream_ != nullptr)
			qv_stream_destroy(stream_);
		// Nothing of the instance may stay on a core it does not own, and closing its own must
		// not call back into an object that is going away.
		hook_detach(core_listener_);
		hook_detach(core_proxy_listener_);
		if (core_ != nullptr && own_core_)
			qv_core_disconnect(core_);
	}

	int start()
	{
		if (const int res = take_core(); res < 0) {
			qv_logt_error(&hello_topic, "can't connect: %s", strerror(-res));
			return res;
		}
		if (const int res = connect_stream(); res < 0) {
			qv_logt_error(&hello_topic, "can't create the stream: %s", strerror(-res));
			return res;
		}
		qv_impl_module_add_listener(module_, &module_listener_, &module_events, this);
		qv_impl_module_update_properties(module_, &module_props);
		return 0;
	}

private:
	// The context's core when there is one, else a connection of hello's own.
	int take_core()
	{
		struct qv_context *context = qv_impl_module_get_context(module_);
		core_ = static_cast<struct qv_core *>(qv_context_get_object(context, QV_TYPE_INTERFACE_Core));
		if (core_ == nullptr) {
			core_ = qv_context_connect(context, nullptr, 0);
			if (core_ == nullptr)
				return -errno;
			own_core_ = true;
		}
		qv_proxy_add_listener(qv_core_as_proxy(core_), &core_proxy_listener_, &core_proxy_events, this);
		qv_core_add_listener(core_, &core_listener_, &core_events, this);
		return 0;
	}

	int connect_stream()
	{
		// A stream without its properties is not the stream asked for: refuse instead.
		qv_properties *props = qv_properties_new("media.class", "Audio/Source", nullptr);
		if (props == nullptr)
			return -errno;
		// The property set passes to the host whether the stream is made or not.
		stream_ = qv_stream_new(core_, "hello", props);
		if (stream_ == nullptr)
			return -errno;
		qv_stream_add_listener(stream_, &stream_listener_, &stream_events, this);

		struct oru_audio_info_raw info = {};
		info.format = ORU_AUDIO_FORMAT_S16_LE;
		info.rate = 48000;
		info.channels = 2;
		info.position[0] = ORU_AUDIO_CHANNEL_FL;
		info.position[1] = ORU_AUDIO_CHANNEL_FR;
		uint8_t buffer[512];
		struct oru_pod_builder b;
		oru_pod_builder_init(&b, buffer, sizeof(buffer));
		const struct oru_pod *params[1] = {oru_format_audio_raw_build(&b, ORU_PARAM_EnumFormat, &info)};
		const int res = qv_stream_connect(stream_, ORU_DIRECTION_OUTPUT, QV_ID_ANY,
						  static_cast<enum qv_stream_flags>(QV_STREAM_FLAG_AUTOCONNECT |
										    QV_STREAM_FLAG_MAP_BUFFERS |
										    QV_STREAM_FLAG_RT_PROCESS),
						  params, 1);
		return res < 0 ? res : 0;
	}

	// Asks the host once to unload the module; the destroy event comes later, from the main loop.
	void ask_unload()
	{
		if (unload_asked_)
			return;
		unload_asked_ = true;
		qv_impl_module_schedule_destroy(module_);
	}

	// [real-time thread] One buffer per cycle: the requested frames, or as many whole frames as
	// the block holds. No allocation, lock or blocking call here.
	static void process(void *data)
	{
		auto *h = static_cast<hello *>(data);
		struct qv_buffer *buf = qv_stream_dequeue_buffer(h->stream_);
		if (buf == nullptr)
			return;
		struct oru_data &d = buf->buffer->datas[0];
		uint32_t frames = d.maxsize / frame_size;
		if (buf->requested != 0 && buf->requested < frames)
			frames = static_cast<uint32_t>(buf->requested);
		d.chunk->offset = 0;
		d.chunk->size = frames * frame_size;
		d.chunk->stride = static_cast<int32_t>(frame_size);
		buf->size = frames;
		qv_stream_queue_buffer(h->stream_, buf);
	}

	static void stream_state_changed(void *data, enum qv_stream_state, enum qv_stream_state state, const char *)
	{
		if (state == QV_STREAM_STATE_ERROR || state == QV_STREAM_STATE_UNCONNECTED)
			static_cast<hello *>(data)->ask_unload();
	}

	static void stream_destroy(void *data)
	{
		auto *h = static_cast<hello *>(data);
		hook_detach(h->stream_listener_);
		h->stream_ = nullptr;
	}

	// An error on the core itself (id 0) with -EPIPE means the connection is broken; any other
	// error concerns one object and is only logged.
	static void core_error(void *data, uint32_t id, int seq, int res, const char *message)
	{
		qv_logt_error(&hello_topic, "core error id:%u seq:%d res:%d: %s", id, seq, res,
			      message != nullptr ? message : "");
		if (id == 0 && res == -EPIPE)
			static_cast<hello *>(data)->ask_unload();
	}

	// The core is gone (its proxy is destroyed): forget it and ask to be unloaded.
	static void core_destroy(void *data)
	{
		auto *h = static_cast<hello *>(data);
		hook_detach(h->core_listener_); // the host unlinks core_proxy_listener_ itself
		h->core_ = nullptr;
		h->ask_unload();
	}

	static void module_destroy(void *data)
	{
		auto *h = static_cast<hello *>(data);
		hook_detach(h->module_listener_);
		delete h;
	}

	static constexpr struct qv_stream_events stream_events = {
		.version = QV_VERSION_STREAM_EVENTS,
		.destroy = stream_destroy,
		.state_changed = stream_state_changed,
		.process = process,
	};
	static constexpr struct qv_core_events core_events = {
		.version = QV_VERSION_CORE_EVENTS,
		.error = core_error,
	};
	static constexpr struct qv_proxy_events core_proxy_events = {
		.version = QV_VERSION_PROXY_EVENTS,
		.destroy = core_destroy,
	};
	static constexpr struct qv_impl_module_events module_events = {
		.version = QV_VERSION_IMPL_MODULE_EVENTS,
		.destroy = module_destroy,
	};

	struct qv_impl_module *module_;
	struct oru_hook module_listener_ = {};
	struct qv_core *core_ = nullptr;
	bool own_core_ = false; // connected by hello, so disconnected by it
	struct oru_hook core_proxy_listener_ = {};
	struct oru_hook core_listener_ = {};
	struct qv_stream *stream_ = nullptr;
	struct oru_hook stream_listener_ = {};
	bool unload_asked_ = false;
};

} // namespace

extern "C" QV_EXPORT int quorvel__module_init(struct qv_impl_module *module, const char *args)
{
	qv_logt_info(&hello_topic, "hello from C++, arguments: %s", args != nullptr ? args : "(none)");

	auto *h = new (std::nothrow) hello(module);
	if (h == nullptr)
		return -ENOMEM;
	if (const int res = h->start(); res < 0) {
		delete h;
		return res;
	}
	return 0;
}
