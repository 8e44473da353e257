/* hello: the smallest useful module, in C11. It logs a line, opens a core, publishes one
 * stream offering S16LE 48000 Hz stereo and, on every cycle, hands the graph one buffer of it,
 * left as the host lent it (silence). Everything it acquires in the entry it releases in
 * hello_destroy. */
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <oru/param/audio/raw-utils.h>
#include <oru/pod/builder.h>
#include <quorvel/quorvel.h>

static struct oru_log_topic hello_topic = {
	.version = 0,
	.topic = "mod.hello",
	.level = ORU_LOG_LEVEL_NONE,
	.has_custom_level = false,
};

/* The topic lives as long as the shared object. */
__attribute__((constructor)) static void hello_register_topic(void)
{
	qv_log_topic_register(&hello_topic);
}

__attribute__((destructor)) static void hello_unregister_topic(void)
{
	qv_log_topic_unregister(&hello_topic);
}

struct hello {
	struct qv_impl_module *module;
	struct oru_hook module_listener;
	struct qv_core *core;
	struct qv_stream *stream;
	struct oru_hook stream_listener;
};

enum { FRAME_SIZE = 4 }; /* S16 x 2 channels */

/* [real-time thread] One buffer per cycle: requested frames, or the whole block. */
static void hello_process(void *data)
{
	struct hello *h = data;
	struct qv_buffer *buf = qv_stream_dequeue_buffer(h->stream);
	struct oru_data *d;
	uint32_t size;

	if (buf == NULL)
		return;
	d = &buf->buffer->datas[0];
	size = d->maxsize - d->maxsize % FRAME_SIZE;
	if (buf->requested != 0 && buf->requested < size / FRAME_SIZE)
		size = (uint32_t)buf->requested * FRAME_SIZE;
	d->chunk->offset = 0;
	d->chunk->size = size;
	d->chunk->stride = FRAME_SIZE;
	buf->size = size / FRAME_SIZE;
	qv_stream_queue_buffer(h->stream, buf);
}

static void hello_stream_state_changed(void *data, enum qv_stream_state old, enum qv_stream_state state,
				       const char *error)
{
	struct hello *h = data;
	(void)old;
	(void)error;
	if (state == QV_STREAM_STATE_ERROR || state == QV_STREAM_STATE_UNCONNECTED)
		qv_impl_module_schedule_destroy(h->module);
}

static void hello_stream_destroy(void *data)
{
	struct hello *h = data;
	oru_hook_remove(&h->stream_listener);
	h->stream = NULL;
}

static const struct qv_stream_events stream_events = {
	.version = QV_VERSION_STREAM_EVENTS,
	.destroy = hello_stream_destroy,
	.state_changed = hello_stream_state_changed,
	.process = hello_process,
};

static void hello_destroy(struct hello *h)
{
	if (h->stream != NULL)
		qv_stream_destroy(h->stream);
	if (h->core != NULL)
		qv_core_disconnect(h->core);
	free(h);
}

static void hello_module_destroy(void *data)
{
	struct hello *h = data;
	oru_hook_remove(&h->module_listener);
	hello_destroy(h);
}

static const struct qv_impl_module_events module_events = {
	.version = QV_VERSION_IMPL_MODULE_EVENTS,
	.destroy = hello_module_destroy,
};

static int hello_connect(struct hello *h)
{
	struct oru_audio_info_raw info = {
		.format = ORU_AUDIO_FORMAT_S16_LE,
		.rate = 48000,
		.channels = 2,
		.position = {ORU_AUDIO_CHANNEL_FL, ORU_AUDIO_CHANNEL_FR},
	};
	uint8_t buffer[512];
	struct oru_pod_builder b;
	const struct oru_pod *params[1];
	int res;

	h->stream = qv_stream_new(h->core, "hello", qv_properties_new("media.class", "Audio/Source", NULL));
	if (h->stream == NULL)
		return -errno;
	qv_stream_add_listener(h->stream, &h->stream_listener, &stream_events, h);

	oru_pod_builder_init(&b, buffer, sizeof(buffer));
	params[0] = oru_format_audio_raw_build(&b, ORU_PARAM_EnumFormat, &info);
	res = qv_stream_connect(h->stream, ORU_DIRECTION_OUTPUT, QV_ID_ANY,
				(enum qv_stream_flags)(QV_STREAM_FLAG_AUTOCONNECT | QV_STREAM_FLAG_MAP_BUFFERS |
						       QV_STREAM_FLAG_RT_PROCESS),
				params, 1);
	return res < 0 ? res : 0;
}

QV_EXPORT int quorvel__module_init(struct qv_impl_module *module, const char *args)
{
	struct hello *h;
	int res;

	qv_logt_info(&hello_topic, "hello from C, arguments: %s", args != NULL ? args : "(none)");

	h = calloc(1, sizeof(*h));
	if (h == NULL)
		return -errno;
	h->module = module;
	h->core = qv_context_connect(qv_impl_module_get_context(module), NULL, 0);
	if (h->core == NULL) {
		res = -errno;
		qv_logt_error(&hello_topic, "can't connect: %s", strerror(-res));
		hello_destroy(h);
		return res;
	}
	if ((res = hello_connect(h)) < 0) {
		qv_logt_error(&hello_topic, "can't create the stream: %s", strerror(-res));
		hello_destroy(h);
		return res;
	}
	qv_impl_module_add_listener(module, &h->module_listener, &module_events, h);
	return 0;
}
