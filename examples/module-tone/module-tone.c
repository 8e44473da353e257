/* tone: a continuous sine, in C11. One stream offering one raw format (S16, S32, F32 or F64 in
 * the native byte order, any rate and channel count); every cycle fills whole frames of the
 * block with the next samples of the sine, the same in every channel, the phase carried from one
 * cycle to the next so that the blocks join without a seam.
 *
 * Arguments: tone.freq (Hz, default 440, above 0 and below half the rate), tone.volume (0 to 1,
 * default 0.5), audio.format (S16, S32, F32 or F64, default S16), audio.rate (default 48000),
 * audio.channels (default 2, at most 64) or audio.position (default [ FL FR ]). Anything else is
 * refused with -EINVAL.
 *
 * Threads: everything runs on the main loop but tone_process, which runs on the real-time
 * thread, touches only the stream, the frame layout and the phase, and neither allocates, locks
 * nor blocks. Every resource is acquired in the entry and released in tone_destroy. */
#include <errno.h>
#include <float.h>
#include <math.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <oru/param/audio/raw-json.h>
#include <oru/param/audio/raw-utils.h>
#include <oru/param/audio/sample.h>
#include <oru/pod/builder.h>
#include <quorvel/quorvel.h>

#define TONE_TWO_PI 6.28318530717958647692528676655900577

#define TONE_USAGE                                                   \
	"( tone.freq=<frequency in Hz, default: 440> ) "             \
	"( tone.volume=<amplitude from 0 to 1, default: 0.5> ) "     \
	"( audio.format=<S16, S32, F32 or F64, default: S16> ) "     \
	"( audio.rate=<sample rate, default: 48000> ) "              \
	"( audio.channels=<number of channels, default: 2> ) "       \
	"( audio.position=<channel map, default: [ FL FR ]> ) "

static const struct oru_dict_item module_items[] = {
	ORU_DICT_ITEM("module.description", "A continuous sine tone"),
	ORU_DICT_ITEM("module.usage", TONE_USAGE),
	ORU_DICT_ITEM("module.version", "1.0"),
};
static const struct oru_dict module_props = ORU_DICT_INIT_ARRAY(module_items);

static struct oru_log_topic tone_topic = {
	.version = 0,
	.topic = "mod.tone",
	.level = ORU_LOG_LEVEL_NONE,
	.has_custom_level = false,
};

/* The topic lives as long as the shared object. */
__attribute__((constructor)) static void tone_register_topic(void)
{
	qv_log_topic_register(&tone_topic);
}

__attribute__((destructor)) static void tone_unregister_topic(void)
{
	qv_log_topic_unregister(&tone_topic);
}

struct tone {
	struct qv_impl_module *module;
	struct oru_hook module_listener;
	struct qv_core *core;
	bool own_core; /* connected by tone, so disconnected by it */
	struct oru_hook core_proxy_listener;
	struct oru_hook core_listener;
	struct qv_stream *stream;
	struct oru_hook stream_listener;
	bool unload_asked;

	struct oru_audio_info_raw info;
	uint32_t sample_size, frame_size;
	double step;   /* cycles of the sine per frame: freq / rate */
	double volume; /* peak amplitude, full scale 1 */
	double phase;  /* in cycles, [0, 1): where the next frame starts */
};

/* A hook still linked is removed, and cleared so that a second removal does nothing. */
static void hook_detach(struct oru_hook *hook)
{
	if (hook->link.prev != NULL)
		oru_hook_remove(hook);
	memset(hook, 0, sizeof(*hook));
}

/* Asks the host once to unload the module; the destroy event comes later, from the main loop. */
static void tone_ask_unload(struct tone *t)
{
	if (t->unload_asked)
		return;
	t->unload_asked = true;
	qv_impl_module_schedule_destroy(t->module);
}

/* One sample of value v (-1 to 1) at p in the stream's format. */
static void put_sample(const struct tone *t, uint8_t *p, double v)
{
	switch (t->info.format) {
	case ORU_AUDIO_FORMAT_S16: {
		const int16_t s = (int16_t)lrint(v * INT16_MAX);
		memcpy(p, &s, sizeof(s));
		break;
	}
	case ORU_AUDIO_FORMAT_S32: {
		const int32_t s = (int32_t)lrint(v * INT32_MAX);
		memcpy(p, &s, sizeof(s));
		break;
	}
	case ORU_AUDIO_FORMAT_F32: {
		float s = (float)v;
		if (fabsf(s) < FLT_MIN)
			s = 0.0f; /* no subnormal samples */
		memcpy(p, &s, sizeof(s));
		break;
	}
	default: { /* F64 */
		double s = v;
		if (fabs(s) < DBL_MIN)
			s = 0.0;
		memcpy(p, &s, sizeof(s));
		break;
	}
	}
}

/* [real-time thread] Fills the requested frames, or as many whole frames as the block holds,
 * and queues them. */
static void tone_process(void *data)
{
	struct tone *t = data;
	struct qv_buffer *buf = qv_stream_dequeue_buffer(t->stream);
	struct oru_data *d;
	uint32_t frames, i, c;
	uint8_t *p;

	if (buf == NULL)
		return;
	d = &buf->buffer->datas[0];
	frames = d->maxsize / t->frame_size;
	if (buf->requested != 0 && buf->requested < frames)
		frames = (uint32_t)buf->requested;
	p = d->data;
	for (i = 0; i < frames; i++) {
		const double v = t->volume * sin(TONE_TWO_PI * t->phase);
		for (c = 0; c < t->info.channels; c++, p += t->sample_size)
			put_sample(t, p, v);
		t->phase += t->step;
		if (t->phase >= 1.0)
			t->phase -= 1.0;
	}
	d->chunk->offset = 0;
	d->chunk->size = frames * t->frame_size;
	d->chunk->stride = (int32_t)t->frame_size;
	buf->size = frames;
	qv_stream_queue_buffer(t->stream, buf);
}

static void tone_stream_state_changed(void *data, enum qv_stream_state old, enum qv_stream_state state,
				      const char *error)
{
	struct tone *t = data;
	(void)old;
	(void)error;
	if (state == QV_STREAM_STATE_ERROR || state == QV_STREAM_STATE_UNCONNECTED)
		tone_ask_unload(t);
}

static void tone_stream_destroy(void *data)
{
	struct tone *t = data;
	hook_detach(&t->stream_listener);
	t->stream = NULL;
}

static const struct qv_stream_events stream_events = {
	.version = QV_VERSION_STREAM_EVENTS,
	.destroy = tone_stream_destroy,
	.state_changed = tone_stream_state_changed,
	.process = tone_process,
};

/* An error on the core itself (id 0) with -EPIPE means the connection is broken; any other error
 * concerns one object and is only logged. */
static void tone_core_error(void *data, uint32_t id, int seq, int res, const char *message)
{
	struct tone *t = data;
	qv_logt_error(&tone_topic, "core error id:%u seq:%d res:%d: %s", id, seq, res, message != NULL ? message : "");
	if (id == 0 && res == -EPIPE)
		tone_ask_unload(t);
}

static const struct qv_core_events core_events = {
	.version = QV_VERSION_CORE_EVENTS,
	.error = tone_core_error,
};

/* The core is gone (its proxy is destroyed): forget it and ask to be unloaded. */
static void tone_core_destroy(void *data)
{
	struct tone *t = data;
	hook_detach(&t->core_listener); /* the host unlinks core_proxy_listener itself */
	t->core = NULL;
	tone_ask_unload(t);
}

static const struct qv_proxy_events core_proxy_events = {
	.version = QV_VERSION_PROXY_EVENTS,
	.destroy = tone_core_destroy,
};

/* Releases everything, in one place; copes with an instance built half-way. */
static void tone_destroy(struct tone *t)
{
	if (t->stream != NULL)
		qv_stream_destroy(t->stream);
	hook_detach(&t->core_listener);
	hook_detach(&t->core_proxy_listener);
	if (t->core != NULL && t->own_core)
		qv_core_disconnect(t->core);
	free(t);
}

static void tone_module_destroy(void *data)
{
	struct tone *t = data;
	hook_detach(&t->module_listener);
	tone_destroy(t);
}

static const struct qv_impl_module_events module_events = {
	.version = QV_VERSION_IMPL_MODULE_EVENTS,
	.destroy = tone_module_destroy,
};

/* A number in [min, max) from the value of key, or def when the key is absent; false when the
 * value is not such a number. */
static bool number_arg(const struct qv_properties *props, const char *key, double def, double min, double max,
		       double *out)
{
	const char *v = qv_properties_get(props, key);
	char *end;

	*out = def;
	if (v == NULL)
		return true;
	errno = 0;
	*out = strtod(v, &end);
	return end != v && *end == '\0' && errno == 0 && *out >= min && *out < max;
}

/* The tone and its format from the arguments; -EINVAL for any value tone cannot play. */
static int tone_parse(struct tone *t, const struct qv_properties *props)
{
	static const struct oru_dict_item default_items[] = {
		ORU_DICT_ITEM("audio.format", "S16"),
		ORU_DICT_ITEM("audio.rate", "48000"),
		ORU_DICT_ITEM("audio.position", "[ FL FR ]"),
	};
	const struct oru_dict defaults = ORU_DICT_INIT_ARRAY(default_items);
	double freq;

	oru_audio_info_raw_init_dict_keys(&t->info, &defaults, &props->dict, "audio.format", "audio.rate",
					  "audio.channels", "audio.position", NULL);
	switch (t->info.format) {
	case ORU_AUDIO_FORMAT_S16:
	case ORU_AUDIO_FORMAT_S32:
	case ORU_AUDIO_FORMAT_F32:
	case ORU_AUDIO_FORMAT_F64:
		break;
	default:
		qv_logt_error(&tone_topic, "audio.format must be S16, S32, F32 or F64");
		return -EINVAL;
	}
	/* the format parameter carries the rate as a signed 32-bit number */
	if (t->info.channels == 0 || t->info.rate == 0 || t->info.rate > INT32_MAX) {
		qv_logt_error(&tone_topic, "no channels, or a rate out of range");
		return -EINVAL;
	}
	if (!number_arg(props, "tone.freq", 440.0, DBL_MIN, t->info.rate / 2.0, &freq) ||
	    !number_arg(props, "tone.volume", 0.5, 0.0, nextafter(1.0, 2.0), &t->volume)) {
		qv_logt_error(&tone_topic, "tone.freq must lie above 0 and below half the rate, tone.volume in 0 to 1");
		return -EINVAL;
	}
	t->sample_size = oru_audio_format_sample_size(t->info.format);
	t->frame_size = t->sample_size * t->info.channels;
	t->step = freq / t->info.rate;
	t->phase = 0.0;
	return 0;
}

/* The context's core when there is one, else a connection of tone's own. */
static int tone_core(struct tone *t)
{
	struct qv_context *context = qv_impl_module_get_context(t->module);

	t->core = qv_context_get_object(context, QV_TYPE_INTERFACE_Core);
	if (t->core == NULL) {
		t->core = qv_context_connect(context, NULL, 0);
		if (t->core == NULL)
			return -errno;
		t->own_core = true;
	}
	qv_proxy_add_listener(qv_core_as_proxy(t->core), &t->core_proxy_listener, &core_proxy_events, t);
	qv_core_add_listener(t->core, &t->core_listener, &core_events, t);
	return 0;
}

static int tone_connect(struct tone *t)
{
	uint8_t buffer[1024];
	struct oru_pod_builder b;
	const struct oru_pod *params[1];
	struct qv_properties *props;
	int res;

	/* A stream without its properties is not the stream asked for: refuse instead. */
	props = qv_properties_new("media.class", "Audio/Source", "node.name", "tone", NULL);
	if (props == NULL)
		return -errno;
	/* The property set passes to the host whether the stream is made or not. */
	t->stream = qv_stream_new(t->core, "tone", props);
	if (t->stream == NULL)
		return -errno;
	qv_stream_add_listener(t->stream, &t->stream_listener, &stream_events, t);

	oru_pod_builder_init(&b, buffer, sizeof(buffer));
	params[0] = oru_format_audio_raw_build(&b, ORU_PARAM_EnumFormat, &t->info);
	res = qv_stream_connect(t->stream, ORU_DIRECTION_OUTPUT, QV_ID_ANY,
				(enum qv_stream_flags)(QV_STREAM_FLAG_AUTOCONNECT | QV_STREAM_FLAG_MAP_BUFFERS |
						       QV_STREAM_FLAG_RT_PROCESS),
				params, 1);
	return res < 0 ? res : 0;
}

QV_EXPORT int quorvel__module_init(struct qv_impl_module *module, const char *args)
{
	struct qv_properties *props;
	struct tone *t;
	int res;

	t = calloc(1, sizeof(*t));
	if (t == NULL)
		return -ENOMEM;
	t->module = module;

	props = qv_properties_new_string(args);
	if (props == NULL) {
		res = -errno;
		qv_logt_error(&tone_topic, "can't parse the arguments: %s", strerror(-res));
		tone_destroy(t);
		return res;
	}
	res = tone_parse(t, props);
	qv_properties_free(props);
	if (res < 0) {
		tone_destroy(t);
		return res;
	}
	if ((res = tone_core(t)) < 0) {
		qv_logt_error(&tone_topic, "can't connect: %s", strerror(-res));
		tone_destroy(t);
		return res;
	}
	if ((res = tone_connect(t)) < 0) {
		qv_logt_error(&tone_topic, "can't create the stream: %s", strerror(-res));
		tone_destroy(t);
		return res;
	}
	qv_impl_module_add_listener(module, &t->module_listener, &module_events, t);
	qv_impl_module_update_properties(module, &module_props);
	return 0;
}
