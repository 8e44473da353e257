/* An audio source that writes a triangle wave in the sample format it is given, with one fault of
 * its output built in, for proving that quorvel-validate checks every cycle's output. The same
 * source is built once per fault, with one of these defined:
 *
 *   BROKEN_RARE_BIG_CHUNK  every 1000th cycle queues a chunk one frame larger than its block
 *   BROKEN_STRIDE_ONCE     gives its chunk a stride one byte over the frame size at cycle 1500
 *   BROKEN_OFFSET_ONCE     starts its chunk one frame into the block at cycle 1300
 *   BROKEN_FRAMES_ONCE     says its buffer holds one frame more than its chunk at cycle 1200
 *   BROKEN_UNSCALED_FLOAT  writes its float samples in the 16-bit range (+-16383), not in +-1
 *   BROKEN_FLOAT_NAN       writes a NaN into a float format every 100th cycle
 *   BROKEN_FLOAT_INF       writes an infinity into a float format every 100th cycle
 *   BROKEN_FLOAT_SUBNORMAL writes a subnormal value into a float format every 100th cycle
 *   BROKEN_OVERRUN         spends 50 ms of CPU time in its callback every 1000th cycle
 *   BROKEN_IGNORED_FORMAT  lists the formats in module.usage but always streams S16
 *
 * and none of them for the module without a fault (broken-output-none). Its default format is
 * S16, so that a float fault shows only when the validator tries the formats module.usage lists. */
/* clock_gettime and the thread's CPU clock */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <oru/param/audio/raw-types.h>
#include <oru/param/audio/raw-utils.h>
#include <oru/param/audio/raw.h>
#include <oru/pod/builder.h>
#include <oru/utils/dict.h>
#include <oru/utils/hook.h>
#include <oru/utils/string.h>
#include <oru/utils/type.h>
#include <quorvel/quorvel.h>

static const struct oru_dict_item module_items[] = {
	ORU_DICT_ITEM("module.author", "The validator's tests"),
	ORU_DICT_ITEM("module.description", "An audio source whose output has one fault built in"),
	ORU_DICT_ITEM("module.usage", "( audio.format=<S16|S32|F32|F64, default: S16> ) "
				      "( audio.rate=<sample rate, default: 48000> ) "
				      "( audio.channels=<channels, default: 2> ) "),
	ORU_DICT_ITEM("module.version", "0.0.1"),
};
static const struct oru_dict module_props = ORU_DICT_INIT_ARRAY(module_items);

struct impl {
	struct qv_impl_module *module;
	struct qv_properties *props;
	struct qv_core *core;
	int do_disconnect;
	struct oru_hook module_listener, core_proxy_listener, core_listener, stream_listener;
	struct qv_stream *stream;
	struct oru_audio_info_raw info;
	uint32_t sample_size, frame_size;
	uint64_t cycle; /* [real-time thread] */
	uint32_t phase; /* [real-time thread] of the triangle, 0..255 */
};

static void hook_detach(struct oru_hook *hook)
{
	if (hook->link.prev != NULL)
		oru_hook_remove(hook);
	memset(hook, 0, sizeof(*hook));
}

static void impl_destroy(struct impl *impl)
{
	if (impl->stream != NULL)
		qv_stream_destroy(impl->stream);
	hook_detach(&impl->core_listener);
	hook_detach(&impl->core_proxy_listener);
	if (impl->core != NULL && impl->do_disconnect)
		qv_core_disconnect(impl->core);
	qv_properties_free(impl->props);
	free(impl);
}

static uint32_t arg_u32(const struct impl *impl, const char *key, uint32_t def)
{
	const char *v = qv_properties_get(impl->props, key);
	uint32_t n;
	return v != NULL && oru_atou32(v, &n, 0) ? n : def;
}

#ifdef BROKEN_OVERRUN
static uint64_t thread_cpu_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}
#endif

/* [real-time thread] One sample of the triangle, in -0.5..0.5. */
static double next_value(struct impl *impl)
{
	const uint32_t p = impl->phase;
	impl->phase = (p + 1) & 255u;
	return (p < 128 ? (double)p : (double)(256 - p)) / 128.0 - 0.5;
}

static void write_sample(struct impl *impl, uint8_t *at, double v)
{
	switch (impl->info.format) {
	case ORU_AUDIO_FORMAT_S16: {
		const int16_t s = (int16_t)(v * 32767.0);
		memcpy(at, &s, sizeof(s));
		break;
	}
	case ORU_AUDIO_FORMAT_S32: {
		const int32_t s = (int32_t)(v * 2147483647.0);
		memcpy(at, &s, sizeof(s));
		break;
	}
	case ORU_AUDIO_FORMAT_F32: {
		const float s = (float)v;
		memcpy(at, &s, sizeof(s));
		break;
	}
	default: { /* F64 */
		const double s = v;
		memcpy(at, &s, sizeof(s));
		break;
	}
	}
}

/* [real-time thread] */
static void stream_process(void *d)
{
	struct impl *impl = (struct impl *)d;
	struct qv_buffer *buf = qv_stream_dequeue_buffer(impl->stream);
	const uint64_t cycle = impl->cycle++;
	const int is_float = impl->info.format == ORU_AUDIO_FORMAT_F32 || impl->info.format == ORU_AUDIO_FORMAT_F64;
	struct oru_data *bd;
	uint32_t fit, size, offset = 0, i, n;
	int32_t stride;
	uint64_t frames;
	uint8_t *p;

	(void)is_float;
	(void)cycle;
	if (buf == NULL)
		return;
#ifdef BROKEN_OVERRUN
	if (cycle % 1000 == 999) {
		const uint64_t until = thread_cpu_ns() + 50000000u;
		while (thread_cpu_ns() < until) {
		}
	}
#endif
	bd = &buf->buffer->datas[0];
	fit = bd->maxsize / impl->frame_size;
	if (buf->requested == 0 || buf->requested > fit)
		size = fit * impl->frame_size;
	else
		size = (uint32_t)buf->requested * impl->frame_size;
	stride = (int32_t)impl->frame_size;
#ifdef BROKEN_OFFSET_ONCE
	if (cycle == 1300 && size >= impl->frame_size) {
		offset = impl->frame_size;
		size -= impl->frame_size;
	}
#endif
	p = (uint8_t *)bd->data + offset;
	n = size / impl->sample_size;
	for (i = 0; i < n; i++) {
		double v = next_value(impl);
#ifdef BROKEN_UNSCALED_FLOAT
		if (is_float)
			v *= 32766.0;
#endif
#if defined(BROKEN_FLOAT_NAN) || defined(BROKEN_FLOAT_INF) || defined(BROKEN_FLOAT_SUBNORMAL)
		if (is_float && cycle % 100 == 50 && i == 7) {
#if defined(BROKEN_FLOAT_NAN)
			v = NAN;
#elif defined(BROKEN_FLOAT_INF)
			v = INFINITY;
#else
			v = impl->info.format == ORU_AUDIO_FORMAT_F32 ? 1e-40 : 1e-310;
#endif
		}
#endif
		write_sample(impl, p + (size_t)i * impl->sample_size, v);
	}
	frames = size / impl->frame_size;
#ifdef BROKEN_RARE_BIG_CHUNK
	if (cycle % 1000 == 999)
		size = bd->maxsize + impl->frame_size;
#endif
#ifdef BROKEN_STRIDE_ONCE
	if (cycle == 1500)
		stride += 1;
#endif
#ifdef BROKEN_FRAMES_ONCE
	if (cycle == 1200)
		frames += 1;
#endif
	bd->chunk->offset = offset;
	bd->chunk->size = size;
	bd->chunk->stride = stride;
	buf->size = frames;
	qv_stream_queue_buffer(impl->stream, buf);
}

static void stream_destroy(void *d)
{
	struct impl *impl = (struct impl *)d;
	hook_detach(&impl->stream_listener);
	impl->stream = NULL;
}

static void stream_state_changed(void *d, enum qv_stream_state old, enum qv_stream_state state, const char *error)
{
	struct impl *impl = (struct impl *)d;
	(void)old;
	(void)error;
	if (state == QV_STREAM_STATE_ERROR || state == QV_STREAM_STATE_UNCONNECTED)
		qv_impl_module_schedule_destroy(impl->module);
}

static const struct qv_stream_events stream_events = {
	.version = QV_VERSION_STREAM_EVENTS,
	.destroy = stream_destroy,
	.state_changed = stream_state_changed,
	.process = stream_process,
};

static void core_error(void *d, uint32_t id, int seq, int res, const char *message)
{
	struct impl *impl = (struct impl *)d;
	(void)seq;
	(void)message;
	if (id == 0 && res == -EPIPE)
		qv_impl_module_schedule_destroy(impl->module);
}

static const struct qv_core_events core_events = {
	.version = QV_VERSION_CORE_EVENTS,
	.error = core_error,
};

static void core_destroy(void *d)
{
	struct impl *impl = (struct impl *)d;
	hook_detach(&impl->core_listener);
	impl->core = NULL;
	qv_impl_module_schedule_destroy(impl->module);
}

static const struct qv_proxy_events core_proxy_events = {
	.version = QV_VERSION_PROXY_EVENTS,
	.destroy = core_destroy,
};

static void module_destroy(void *d)
{
	struct impl *impl = (struct impl *)d;
	hook_detach(&impl->module_listener);
	impl_destroy(impl);
}

static const struct qv_impl_module_events module_events = {
	.version = QV_VERSION_IMPL_MODULE_EVENTS,
	.destroy = module_destroy,
};

QV_EXPORT int quorvel__module_init(struct qv_impl_module *module, const char *args)
{
	struct qv_context *context = qv_impl_module_get_context(module);
	struct qv_properties *stream_props;
	uint8_t buffer[1024];
	struct oru_pod_builder b;
	const struct oru_pod *params[1];
	const char *format;
	struct impl *impl;
	int res;

	impl = (struct impl *)calloc(1, sizeof(*impl));
	if (impl == NULL)
		return -errno;
	impl->module = module;
	impl->props = qv_properties_new_string(args != NULL ? args : "");
	if (impl->props == NULL) {
		res = -errno;
		impl_destroy(impl);
		return res;
	}
	format = qv_properties_get(impl->props, "audio.format");
	impl->info.format = format != NULL ? oru_type_audio_format_from_short_name(format) : ORU_AUDIO_FORMAT_S16;
	switch (impl->info.format) {
	case ORU_AUDIO_FORMAT_S16:
		impl->sample_size = 2;
		break;
	case ORU_AUDIO_FORMAT_S32:
	case ORU_AUDIO_FORMAT_F32:
		impl->sample_size = 4;
		break;
	case ORU_AUDIO_FORMAT_F64:
		impl->sample_size = 8;
		break;
	default:
		impl_destroy(impl);
		return -EINVAL;
	}
#ifdef BROKEN_IGNORED_FORMAT
	impl->info.format = ORU_AUDIO_FORMAT_S16;
	impl->sample_size = 2;
#endif
	impl->info.rate = arg_u32(impl, "audio.rate", 48000);
	impl->info.channels = arg_u32(impl, "audio.channels", 2);
	impl->info.flags = ORU_AUDIO_FLAG_NO_POSITIONS;
	if (impl->info.rate == 0 || impl->info.rate > INT32_MAX || impl->info.channels == 0 || impl->info.channels > 64) {
		impl_destroy(impl);
		return -EINVAL;
	}
	impl->frame_size = impl->sample_size * impl->info.channels;

	impl->core = (struct qv_core *)qv_context_get_object(context, QV_TYPE_INTERFACE_Core);
	if (impl->core == NULL) {
		impl->core = qv_context_connect(context, qv_properties_new(NULL, NULL), 0);
		if (impl->core == NULL) {
			res = -errno;
			impl_destroy(impl);
			return res;
		}
		impl->do_disconnect = 1;
	}
	qv_proxy_add_listener((struct qv_proxy *)impl->core, &impl->core_proxy_listener, &core_proxy_events, impl);
	oru_interface_call(impl->core, struct qv_core_methods, add_listener, 0, &impl->core_listener, &core_events, impl);

	stream_props = qv_properties_new("media.class", "Audio/Source", NULL);
	if (stream_props == NULL) {
		res = -errno;
		impl_destroy(impl);
		return res;
	}
	impl->stream = qv_stream_new(impl->core, "broken-output", stream_props);
	if (impl->stream == NULL) {
		res = -errno;
		impl_destroy(impl);
		return res;
	}
	qv_stream_add_listener(impl->stream, &impl->stream_listener, &stream_events, impl);
	oru_pod_builder_init(&b, buffer, sizeof(buffer));
	params[0] = oru_format_audio_raw_build(&b, ORU_PARAM_EnumFormat, &impl->info);
	res = qv_stream_connect(impl->stream, ORU_DIRECTION_OUTPUT, QV_ID_ANY,
				(enum qv_stream_flags)(QV_STREAM_FLAG_AUTOCONNECT | QV_STREAM_FLAG_MAP_BUFFERS |
						       QV_STREAM_FLAG_RT_PROCESS),
				params, 1);
	if (res < 0) {
		impl_destroy(impl);
		return res;
	}
	qv_impl_module_add_listener(module, &impl->module_listener, &module_events, impl);
	qv_impl_module_update_properties(module, &module_props);
	return 0;
}
