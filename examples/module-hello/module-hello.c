/* hello: the smallest module that keeps every rule, in C11. It logs a line, takes the context's
 * core (or connects its own when the context holds none), publishes one stream offering S16LE
 * 48000 Hz stereo and, on every cycle, hands the graph one buffer of it, left as the host lent it
 * (silence). It asks to be unloaded, once, when its core reports a fatal error or goes away, or
 * when its stream fails or is unconnected. Everything it acquires it releases in hello_destroy,
 * whether the entry failed half-way or the host unloads it. */
#include <errno.h>
#include <stdbool.h>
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
	bool own_core; /* connected by hello, so disconnected by it */
	struct oru_hook core_proxy_listener;
	struct oru_hook core_listener;
	struct qv_stream *stream;
	struct oru_hook stream_listener;
	bool unload_asked;
};

enum { FRAME_SIZE = 4 }; /* S16 x 2 channels */

/* A hook still linked is removed, and cleared so that a second removal does nothing. */
static void hook_detach(struct oru_hook *hook)
{
	if (hook->link.prev != NULL)
		oru_hook_remove(hook);
	memset(hook, 0, sizeof(*hook));
}

/* Asks the host once to unload the module; the destroy event comes later, from the main loop. */
static void hello_ask_unload(struct hello *h)
{
	if (h->unload_asked)
		return;
	h->unload_asked = true;
	qv_impl_module_schedule_destroy(h->module);
}

/* [real-time thread] One buffer per cycle: the requested frames, or as many whole frames as the
 * block holds. No allocation, lock or blocking call here. */
static void hello_process(void *data)
{
	struct hello *h = data;
	struct qv_buffer *buf = qv_stream_dequeue_buffer(h->stream);
	struct oru_data *d;
	uint32_t frames;

	if (buf == NULL)
		return;
	d = &buf->buffer->datas[0];
	frames = d->maxsize / FRAME_SIZE;
	if (buf->requested != 0 && buf->requested < frames)
		frames = (uint32_t)buf->requested;
	d->chunk->offset = 0;
	d->chunk->size = frames * FRAME_SIZE;
	d->chunk->stride = FRAME_SIZE;
	buf->size = frames;
	qv_stream_queue_buffer(h->stream, buf);
}

static void hello_stream_state_changed(void *data, enum qv_stream_state old, enum qv_stream_state state,
				       const char *error)
{
	struct hello *h = data;
	(void)old;
	if (state == QV_STREAM_STATE_ERROR || state == QV_STREAM_STATE_UNCONNECTED) {
		qv_logt_info(&hello_topic, "stream %s%s%s: unloading", qv_stream_state_as_string(state),
			     error != NULL && error[0] != '\0' ? ": " : "", error != NULL ? error : "");
		hello_ask_unload(h);
	}
}

static void hello_stream_destroy(void *data)
{
	struct hello *h = data;
	hook_detach(&h->stream_listener);
	h->stream = NULL;
}

static const struct qv_stream_events stream_events = {
	.version = QV_VERSION_STREAM_EVENTS,
	.destroy = hello_stream_destroy,
	.state_changed = hello_stream_state_changed,
	.process = hello_process,
};

/* An error on the core itself (id 0) with -EPIPE means the connection is broken; any other error
 * concerns one object and is only logged. */
static void hello_core_error(void *data, uint32_t id, int seq, int res, const char *message)
{
	struct hello *h = data;
	qv_logt_error(&hello_topic, "core error id:%u seq:%d res:%d: %s", id, seq, res, message != NULL ? message : "");
	if (id == 0 && res == -EPIPE)
		hello_ask_unload(h);
}

static const struct qv_core_events core_events = {
	.version = QV_VERSION_CORE_EVENTS,
	.error = hello_core_error,
};

/* The core is gone (its proxy is destroyed): forget it and ask to be unloaded. */
static void hello_core_destroy(void *data)
{
	struct hello *h = data;
	hook_detach(&h->core_listener); /* the host unlinks core_proxy_listener itself */
	h->core = NULL;
	hello_ask_unload(h);
}

static const struct qv_proxy_events core_proxy_events = {
	.version = QV_VERSION_PROXY_EVENTS,
	.destroy = hello_core_destroy,
};

/* Releases everything, in one place; copes with an instance built half-way. */
static void hello_destroy(struct hello *h)
{
	if (h->stream != NULL)
		qv_stream_destroy(h->stream);
	/* Nothing of the instance may stay on a core it does not own, and closing its own must not
	 * call back into a record that is going away. */
	hook_detach(&h->core_listener);
	hook_detach(&h->core_proxy_listener);
	if (h->core != NULL && h->own_core)
		qv_core_disconnect(h->core);
	free(h);
}

static void hello_module_destroy(void *data)
{
	struct hello *h = data;
	hook_detach(&h->module_listener);
	hello_destroy(h);
}

static const struct qv_impl_module_events module_events = {
	.version = QV_VERSION_IMPL_MODULE_EVENTS,
	.destroy = hello_module_destroy,
};

static const struct oru_dict_item module_items[] = {
	ORU_DICT_ITEM("module.description", "The smallest module that keeps every rule"),
	ORU_DICT_ITEM("module.version", "1.0"),
};
static const struct oru_dict module_props = ORU_DICT_INIT_ARRAY(module_items);

/* The context's core when there is one, else a connection of hello's own. */
static int hello_core(struct hello *h)
{
	struct qv_context *context = qv_impl_module_get_context(h->module);

	h->core = qv_context_get_object(context, QV_TYPE_INTERFACE_Core);
	if (h->core == NULL) {
		h->core = qv_context_connect(context, NULL, 0);
		if (h->core == NULL)
			return -errno;
		h->own_core = true;
	}
	qv_proxy_add_listener(qv_core_as_proxy(h->core), &h->core_proxy_listener, &core_proxy_events, h);
	qv_core_add_listener(h->core, &h->core_listener, &core_events, h);
	return 0;
}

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
	struct qv_properties *props;
	int res;

	/* A stream without its properties is not the stream asked for: refuse instead. */
	props = qv_properties_new("media.class", "Audio/Source", NULL);
	if (props == NULL)
		return -errno;
	/* The property set passes to the host whether the stream is made or not. */
	h->stream = qv_stream_new(h->core, "hello", props);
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
		return -ENOMEM;
	h->module = module;
	if ((res = hello_core(h)) < 0) {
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
	qv_impl_module_update_properties(module, &module_props);
	return 0;
}
