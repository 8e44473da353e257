/* An audio source that leaks one kind of thing, for proving that quorvel-validate counts what a
 * module leaves behind. The same source is built once per fault, with one of these defined:
 *
 *   BROKEN_HEAP_ROUND     allocates 64 bytes each time the library is loaded and never frees them
 *   BROKEN_CORE_DESTROY   its destroy never disconnects the core it connected
 *   BROKEN_CORE_REFUSAL   the path on which qv_stream_new failed leaves the core it connected
 *   BROKEN_HEAP_REFUSAL   its refusal of an audio format it cannot make leaves its record allocated
 *   BROKEN_FD             opens a descriptor in its entry and never closes it
 *   BROKEN_THREAD         starts a thread each time the library is loaded that never ends
 *   BROKEN_MAPPING        maps a page in its entry and never unmaps it
 *   BROKEN_FAULT_SUCCESS  takes a failed qv_stream_new for a success without a stream
 *   BROKEN_STREAM_HOOK    its destroy leaves its stream, with its listener on it, to the host
 *   BROKEN_REMOTE_DEFAULT connects to the default remote when the set naming remote.name fails
 *   BROKEN_ASAN_OVERFLOW  writes one byte past a block when audio.rate holds more than 8 bytes (built
 *                         with AddressSanitizer, which reports it)
 *
 * Apart from its fault each one behaves as module-broken.c's broken-none does. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <oru/param/audio/raw-utils.h>
#include <oru/param/audio/raw.h>
#include <oru/pod/builder.h>
#include <oru/utils/dict.h>
#include <oru/utils/hook.h>
#include <oru/utils/string.h>
#include <quorvel/quorvel.h>

#ifdef BROKEN_HEAP_ROUND
static void *volatile leaked_at_load;

/* Not the module's code as the host counts it (it runs inside dlopen): only the process's heap
 * shows it, round after round. */
__attribute__((constructor)) static void leak_at_load(void)
{
	leaked_at_load = malloc(64);
}
#endif

static const struct oru_dict_item module_items[] = {
	ORU_DICT_ITEM("module.author", "The validator's tests"),
	ORU_DICT_ITEM("module.description", "An audio source that leaks"),
	ORU_DICT_ITEM("module.usage", "( audio.rate=<sample rate> ) ( audio.channels=<channels> ) "
				      "( remote.name=<remote> )"),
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

static void impl_destroy(struct impl *impl)
{
#ifndef BROKEN_STREAM_HOOK
	if (impl->stream != NULL)
		qv_stream_destroy(impl->stream);
#endif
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

/* [real-time thread] */
static void stream_process(void *d)
{
	struct impl *impl = (struct impl *)d;
	struct qv_buffer *buf = qv_stream_dequeue_buffer(impl->stream);
	struct oru_data *bd;
	uint32_t fit, size;

	if (buf == NULL)
		return;
	bd = &buf->buffer->datas[0];
	fit = bd->maxsize / impl->frame_size;
	if (buf->requested == 0 || buf->requested > fit)
		size = fit * impl->frame_size;
	else
		size = (uint32_t)buf->requested * impl->frame_size;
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
#ifdef BROKEN_CORE_DESTROY
	impl->do_disconnect = 0;
#endif
	impl_destroy(impl);
}

static const struct qv_impl_module_events module_events = {
	.version = QV_VERSION_IMPL_MODULE_EVENTS,
	.destroy = module_destroy,
};

#ifdef BROKEN_THREAD
/* Started as the library is loaded (not in the module's code as the host counts it, so that
 * only the process's thread count shows it), sleeping in the C library, so that it outlives the
 * library's unloading harmlessly. */
__attribute__((constructor)) static void leak_thread_at_load(void)
{
	pthread_attr_t attr;
	pthread_t t;
	pthread_attr_init(&attr);
	pthread_attr_setstacksize(&attr, 64 * 1024);
	pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
	(void)pthread_create(&t, &attr, (void *(*)(void *))(void (*)(void))pause, NULL);
	pthread_attr_destroy(&attr);
}
#endif

static void leak_resource(void)
{
#ifdef BROKEN_FD
	(void)open("/dev/null", O_RDONLY | O_CLOEXEC);
#endif
#ifdef BROKEN_MAPPING
	{
		/* A mapping of a file of its own each time, so that it is a line of its own in
		 * /proc/self/maps (anonymous ones next to each other would merge). */
		const int fd = memfd_create("broken-mapping", MFD_CLOEXEC);
		if (fd >= 0) {
			if (ftruncate(fd, 4096) == 0)
				(void)mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 0);
			close(fd);
		}
	}
#endif
}

QV_EXPORT int quorvel__module_init(struct qv_impl_module *module, const char *args)
{
	struct qv_context *context = qv_impl_module_get_context(module);
	struct qv_properties *stream_props;
	uint8_t buffer[1024];
	struct oru_pod_builder b;
	const struct oru_pod *params[1];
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
	impl->info.format = ORU_AUDIO_FORMAT_S16;
	impl->info.rate = arg_u32(impl, "audio.rate", 48000);
	impl->info.channels = arg_u32(impl, "audio.channels", 2);
#ifdef BROKEN_ASAN_OVERFLOW
	if (qv_properties_get(impl->props, "audio.rate") != NULL && strlen(qv_properties_get(impl->props, "audio.rate")) > 8) {
		char *volatile block = (char *)malloc(8);
		if (block != NULL)
			block[8] = 1;
		free(block);
	}
#endif
	impl->info.flags = ORU_AUDIO_FLAG_NO_POSITIONS;
	if (impl->info.rate == 0 || impl->info.rate > INT32_MAX || impl->info.channels == 0 || impl->info.channels > 64) {
#ifdef BROKEN_HEAP_REFUSAL
		qv_properties_free(impl->props);
#else
		impl_destroy(impl);
#endif
		return -EINVAL;
	}
	impl->frame_size = 2 * impl->info.channels;

	impl->core = (struct qv_core *)qv_context_get_object(context, QV_TYPE_INTERFACE_Core);
	if (impl->core == NULL) {
		struct qv_properties *connect_props =
			qv_properties_new("remote.name", qv_properties_get(impl->props, "remote.name"), NULL);
#ifndef BROKEN_REMOTE_DEFAULT
		if (connect_props == NULL) {
			res = -errno;
			impl_destroy(impl);
			return res;
		}
#endif
		impl->core = qv_context_connect(context, connect_props, 0);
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
	impl->stream = qv_stream_new(impl->core, "broken-leak", stream_props);
	if (impl->stream == NULL) {
		res = -errno;
#if defined(BROKEN_CORE_REFUSAL)
		impl->do_disconnect = 0;
#elif defined(BROKEN_FAULT_SUCCESS)
		qv_impl_module_add_listener(module, &impl->module_listener, &module_events, impl);
		qv_impl_module_update_properties(module, &module_props);
		return 0;
#endif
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
	leak_resource();
	qv_impl_module_add_listener(module, &impl->module_listener, &module_events, impl);
	qv_impl_module_update_properties(module, &module_props);
	return 0;
}
