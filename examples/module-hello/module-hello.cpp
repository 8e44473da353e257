// hello: the smallest useful module, in C++. It logs a line, opens a core, publishes one stream
// offering S16LE 48000 Hz stereo and, on every cycle, hands the graph one buffer of it, left as
// the host lent it (silence). Everything it acquires in the entry it releases in its destructor.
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

class hello {
public:
	explicit hello(struct qv_impl_module *module) : module_(module) {}
	hello(const hello &) = delete;
	hello &operator=(const hello &) = delete;

	~hello()
	{
		if (stream_ != nullptr)
			qv_stream_destroy(stream_);
		if (core_ != nullptr)
			qv_core_disconnect(core_);
	}

	int start()
	{
		core_ = qv_context_connect(qv_impl_module_get_context(module_), nullptr, 0);
		if (core_ == nullptr) {
			const int res = -errno;
			qv_logt_error(&hello_topic, "can't connect: %s", strerror(-res));
			return res;
		}
		stream_ = qv_stream_new(core_, "hello", qv_properties_new("media.class", "Audio/Source", nullptr));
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
		if (res < 0)
			return res;
		qv_impl_module_add_listener(module_, &module_listener_, &module_events, this);
		return 0;
	}

private:
	// [real-time thread] One buffer per cycle: requested frames, or the whole block.
	static void process(void *data)
	{
		auto *h = static_cast<hello *>(data);
		struct qv_buffer *buf = qv_stream_dequeue_buffer(h->stream_);
		if (buf == nullptr)
			return;
		struct oru_data &d = buf->buffer->datas[0];
		uint32_t size = d.maxsize - d.maxsize % frame_size;
		if (buf->requested != 0 && buf->requested < size / frame_size)
			size = static_cast<uint32_t>(buf->requested) * frame_size;
		d.chunk->offset = 0;
		d.chunk->size = size;
		d.chunk->stride = static_cast<int32_t>(frame_size);
		buf->size = size / frame_size;
		qv_stream_queue_buffer(h->stream_, buf);
	}

	static void stream_state_changed(void *data, enum qv_stream_state, enum qv_stream_state state, const char *)
	{
		auto *h = static_cast<hello *>(data);
		if (state == QV_STREAM_STATE_ERROR || state == QV_STREAM_STATE_UNCONNECTED)
			qv_impl_module_schedule_destroy(h->module_);
	}

	static void stream_destroy(void *data)
	{
		auto *h = static_cast<hello *>(data);
		oru_hook_remove(&h->stream_listener_);
		h->stream_ = nullptr;
	}

	static void module_destroy(void *data)
	{
		auto *h = static_cast<hello *>(data);
		oru_hook_remove(&h->module_listener_);
		delete h;
	}

	static constexpr struct qv_stream_events stream_events = {
		.version = QV_VERSION_STREAM_EVENTS,
		.destroy = stream_destroy,
		.state_changed = stream_state_changed,
		.process = process,
	};
	static constexpr struct qv_impl_module_events module_events = {
		.version = QV_VERSION_IMPL_MODULE_EVENTS,
		.destroy = module_destroy,
	};

	struct qv_impl_module *module_;
	struct oru_hook module_listener_ = {};
	struct qv_core *core_ = nullptr;
	struct qv_stream *stream_ = nullptr;
	struct oru_hook stream_listener_ = {};
};

} // namespace

extern "C" QV_EXPORT int quorvel__module_init(struct qv_impl_module *module, const char *args)
{
	qv_logt_info(&hello_topic, "hello from C++, arguments: %s", args != nullptr ? args : "(none)");

	auto *h = new (std::nothrow) hello(module);
	if (h == nullptr)
		return -ENOMEM;
	if (const int res = h->start(); res < 0) {
		qv_logt_error(&hello_topic, "can't start: %s", strerror(-res));
		delete h;
		return res;
	}
	return 0;
}
