/* A small, well-behaved audio source with one fault built in, for proving that quorvel-validate
 * catches what it should. The same source is built once per fault, with one of these defined:
 *
 *   BROKEN_LEAK_PROPS      creates a property set it never frees
 *   BROKEN_LEAK_HOOK       leaves its module listener attached after its destroy event
 *   BROKEN_RT_ALLOC        allocates in its process callback
 *   BROKEN_CRASH_ARG       crashes when audio.rate holds more than 12 characters
 *   BROKEN_NO_ALLOC_CHECK  uses the result of calloc without checking it
 *   BROKEN_BIG_CHUNK       queues a chunk one frame larger than its block
 *   BROKEN_EXTRA_EXPORTS   exports helper functions besides the entry
 *   BROKEN_DOUBLE_UNLOAD   asks to be unloaded twice when its stream fails
 *   BROKEN_CTOR_CRASH      crashes when the library is loaded, before any entry
 *   BROKEN_HANG            never returns from its entry
 *   BROKEN_STDOUT          writes to standard output from its entry
 *
 * and none of them for the module without a fault. Apart from its fault each one behaves as an
 * audio source should: S16 at audio.rate (default 48000) with audio.channels (default 2), the
 * chunk of every buffer set to the requested frames, resources released in one place. */
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <oru/param/audio/raw-utils.h>
#include <oru/param/audio/raw.h>
#include <oru/pod/builder.h>
#include <oru/utils/dict.h>
#include <oru/utils/hook.h>
#include <oru/utils/string.h>
#include <quorvel/quorvel.h>

#ifdef BROKEN_EXTRA_EXPORTS
#define HELPER __attribute__((visibility("default")))
#else
#define HELPER static
#endif

static struct oru_log_topic broken_topic = {
	.version = 0, .topic = "mod.broken", .level = ORU_LOG_LEVEL_NONE, .has_custom_level = false};

__attribute__((constructor)) static void broken_register_topic(void)
{
	qv_log_topic_register(&broken_topic);
}

__attribute__((destructor)) static void broken_unregister_topic(void)
{
	qv_log_topic_unregister(&broken_topic);
}

#ifdef BROKEN_CTOR_CRASH
__attribute__((constructor)) static void broken_crash_at_load(void)
{
	abort();
}
#endif

static const struct oru_dict_item module_items[] = {
	ORU_DICT_ITEM("module.author", "The validator's tests"),
	ORU_DICT_ITEM("module.description", "An audio source with one fault built in"),
	ORU_DICT_ITEM("module.usage", "( audio.rate=<sample rate> ) ( audio.channels=<channels> ) "
				      "( node.name=<name> )"),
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
	uint32_t frame_size;
};

static void hook_detach(struct oru_hook *hook)
{
	if (hook->link.prev != NULL)
		oru_hook_remove(hook);
	memset(hook, 0, sizeof(*hook));
}

HELPER void broken_impl_destroy(struct impl *impl)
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

HELPER uint32_t broken_arg_u32(const struct impl *impl, const char *key, uint32_t def)
{
	const char *v = qv_properties_get(impl->props, key);
	uint32_t n;
	return v != NULL && oru_atou32(v, &n, 0) ? n : def;
}

/* [real-time thread] */
static void stream_process(void *d)
{
	struct impl *impl = (struct impl *)d;
	struct qv_buffer *buf = qv_stream_dequeue_buffer(impl->stream);
	struct oru_data *bd;
	uint32_t fit, size;

	if (buf == NULL)
		return;
#ifdef BROKEN_RT_ALLOC
	{
		void *volatile scratch = malloc(256);
		free(scratch);
	}
#endif
	bd = &buf->buffer->datas[0];
	fit = bd->maxsize / impl->frame_size;
	if (buf->requested == 0 || buf->requested > fit)
		size = fit * impl->frame_size;
	else
		size = (uint32_t)buf->requested * impl->frame_size;
#ifdef BROKEN_BIG_CHUNK
	size = bd->maxsize + impl->frame_size;
#endif
	bd->chunk->offset = 0;
	bd->chunk->size = size;
	bd->chunk->stride = (int32_t)impl->frame_size;
	buf->size = size / impl->frame_size;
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
	if (state == QV_STREAM_STATE_ERROR || state == QV_STREAM_STATE_UNCONNECTED) {
		qv_impl_module_schedule_destroy(impl->module);
#ifdef BROKEN_DOUBLE_UNLOAD
		qv_impl_module_schedule_destroy(impl->module);
#endif
	}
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
#ifndef BROKEN_LEAK_HOOK
	hook_detach(&impl->module_listener);
#endif
	broken_impl_destroy(impl);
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
	struct impl *impl;
	int res;

#ifdef BROKEN_HANG
	for (;;)
		pause();
#endif
#ifdef BROKEN_STDOUT
	fputs("hello from the entry\n", stdout);
	fflush(stdout);
#endif
	impl = (struct impl *)calloc(1, sizeof(*impl));
#ifndef BROKEN_NO_ALLOC_CHECK
	if (impl == NULL)
		return -errno;
#endif
	impl->module = module;
	impl->props = qv_properties_new_string(args != NULL ? args : "");
	if (impl->props == NULL) {
		res = -errno;
		broken_impl_destroy(impl);
		return res;
	}
#ifdef BROKEN_LEAK_PROPS
	if (qv_properties_new("leaked", "by design", NULL) == NULL) {
		res = -errno;
		broken_impl_destroy(impl);
		return res;
	}
#endif
#ifdef BROKEN_CRASH_ARG
	{
		const char *rate = qv_properties_get(impl->props, "audio.rate");
		if (rate != NULL && strlen(rate) > 12)
			*(volatile int *)(uintptr_t)strlen(rate) = 1; /* a write to an address below one page */
	}
#endif
	impl->info.format = ORU_AUDIO_FORMAT_S16;
	impl->info.rate = broken_arg_u32(impl, "audio.rate", 48000);
	impl->info.channels = broken_arg_u32(impl, "audio.channels", 2);
	impl->info.flags = ORU_AUDIO_FLAG_NO_POSITIONS;
	if (impl->info.rate == 0 || impl->info.rate > INT32_MAX || impl->info.channels == 0 || impl->info.channels > 64) {
		qv_logt_error(&broken_topic, "can't parse audio format");
		broken_impl_destroy(impl);
		return -EINVAL;
	}
	impl->frame_size = 2 * impl->info.channels;

	impl->core = (struct qv_core *)qv_context_get_object(context, QV_TYPE_INTERFACE_Core);
	if (impl->core == NULL) {
		impl->core = qv_context_connect(context, qv_properties_new(NULL, NULL), 0);
		if (impl->core == NULL) {
			res = -errno;
			broken_impl_destroy(impl);
			return res;
		}
		impl->do_disconnect = 1;
	}
	qv_proxy_add_listener((struct qv_proxy *)impl->core, &impl->core_proxy_listener, &core_proxy_events, impl);
	oru_interface_call(impl->core, struct qv_core_methods, add_listener, 0, &impl->core_listener, &core_events, impl);

	stream_props = qv_properties_new("media.class", "Audio/Source", NULL);
	if (stream_props == NULL) {
		res = -errno;
		broken_impl_destroy(impl);
		return res;
	}
	if (qv_properties_get(impl->props, "node.name") != NULL)
		qv_properties_set(stream_props, "node.name", qv_properties_get(impl->props, "node.name"));
	impl->stream = qv_stream_new(impl->core, "broken", stream_props);
	if (impl->stream == NULL) {
		res = -errno;
		broken_impl_destroy(impl);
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
		broken_impl_destroy(impl);
		return res;
	}
	qv_impl_module_add_listener(module, &impl->module_listener, &module_events, impl);
	qv_impl_module_update_properties(module, &module_props);
	return 0;
}
