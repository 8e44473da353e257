// A module for the process benchmark's limit rows: one S16 stereo capture stream, connected like
// velloc's, whose process callback does as little as a row allows.
//
//   mode=empty   process returns at once: the host's cycle alone
//   mode=pass    process dequeues a buffer and queues it back untouched: the host's cycle with
//                its buffer hand-out and check, without any work of the module's own
//   mode=lock    as pass, with a mutex locked and unlocked first: two calls the host's
//                interposers count on the real-time thread
//   mode=lock_libc  the same two calls made straight to libc's definitions (looked up in libc
//                itself), past the interposers: nothing counted
#include <oru/param/audio/raw-utils.h>
#include <oru/pod/builder.h>
#include <quorvel/quorvel.h>

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

struct impl {
	struct qv_impl_module *module;
	struct qv_properties *props;
	struct qv_core *core;
	bool do_disconnect;
	struct qv_stream *stream;
	struct oru_hook module_listener;
	struct oru_hook stream_listener;
	bool pass;
	int (*lock)(pthread_mutex_t *);
	int (*unlock)(pthread_mutex_t *);
	pthread_mutex_t mutex;
};

void process_empty(void *) {}

void process_pass(void *d)
{
	auto *impl = static_cast<struct impl *>(d);
	struct qv_buffer *b = qv_stream_dequeue_buffer(impl->stream);
	if (b != nullptr)
		qv_stream_queue_buffer(impl->stream, b);
}

void process_lock(void *d)
{
	auto *impl = static_cast<struct impl *>(d);
	impl->lock(&impl->mutex);
	impl->unlock(&impl->mutex);
	process_pass(d);
}

void stream_destroy(void *d)
{
	auto *impl = static_cast<struct impl *>(d);
	if (impl->stream_listener.link.prev != nullptr)
		oru_hook_remove(&impl->stream_listener);
	memset(&impl->stream_listener, 0, sizeof(impl->stream_listener));
	impl->stream = nullptr;
}

const struct qv_stream_events empty_events = {
	.version = QV_VERSION_STREAM_EVENTS,
	.destroy = stream_destroy,
	.process = process_empty,
};

const struct qv_stream_events pass_events = {
	.version = QV_VERSION_STREAM_EVENTS,
	.destroy = stream_destroy,
	.process = process_pass,
};

const struct qv_stream_events lock_events = {
	.version = QV_VERSION_STREAM_EVENTS,
	.destroy = stream_destroy,
	.process = process_lock,
};

void impl_destroy(struct impl *impl)
{
	if (impl->stream != nullptr)
		qv_stream_destroy(impl->stream);
	if (impl->core != nullptr && impl->do_disconnect)
		qv_core_disconnect(impl->core);
	qv_properties_free(impl->props);
	free(impl);
}

void module_destroy(void *d)
{
	auto *impl = static_cast<struct impl *>(d);
	if (impl->module_listener.link.prev != nullptr)
		oru_hook_remove(&impl->module_listener);
	impl_destroy(impl);
}

const struct qv_impl_module_events module_events = {
	.version = QV_VERSION_IMPL_MODULE_EVENTS,
	.destroy = module_destroy,
};

} // namespace

extern "C" QV_EXPORT int quorvel__module_init(struct qv_impl_module *module, const char *args)
{
	struct qv_context *context = qv_impl_module_get_context(module);
	auto *impl = static_cast<struct impl *>(calloc(1, sizeof(struct impl)));
	if (impl == nullptr)
		return -errno;
	impl->module = module;
	impl->props = qv_properties_new_string(args != nullptr ? args : "");
	if (impl->props == nullptr) {
		const int res = -errno;
		free(impl);
		return res;
	}
	const char *mode = qv_properties_get(impl->props, "mode");
	impl->pass = mode != nullptr && strcmp(mode, "pass") == 0;
	const bool lock = mode != nullptr && strncmp(mode, "lock", 4) == 0;
	pthread_mutex_init(&impl->mutex, nullptr);
	impl->lock = pthread_mutex_lock;
	impl->unlock = pthread_mutex_unlock;
	if (lock && strcmp(mode, "lock_libc") == 0) {
		void *libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
		if (libc != nullptr) {
			impl->lock = reinterpret_cast<int (*)(pthread_mutex_t *)>(dlsym(libc, "pthread_mutex_lock"));
			impl->unlock = reinterpret_cast<int (*)(pthread_mutex_t *)>(dlsym(libc, "pthread_mutex_unlock"));
			dlclose(libc);
		}
		if (libc == nullptr || impl->lock == nullptr || impl->unlock == nullptr) {
			qv_properties_free(impl->props);
			free(impl);
			return -ENOENT;
		}
	}

	impl->core = static_cast<struct qv_core *>(qv_context_get_object(context, QV_TYPE_INTERFACE_Core));
	if (impl->core == nullptr) {
		impl->core = qv_context_connect(context, nullptr, 0);
		impl->do_disconnect = true;
	}
	int res = 0;
	if (impl->core == nullptr) {
		res = -errno;
		impl_destroy(impl);
		return res;
	}
	impl->stream = qv_stream_new(impl->core, "bench", qv_properties_new("media.class", "Audio/Source", nullptr));
	if (impl->stream == nullptr) {
		res = -errno;
		impl_destroy(impl);
		return res;
	}
	qv_stream_add_listener(impl->stream, &impl->stream_listener, lock ? &lock_events : impl->pass ? &pass_events : &empty_events, impl);

	struct oru_audio_info_raw info = {};
	info.format = ORU_AUDIO_FORMAT_S16;
	info.rate = 48000;
	info.channels = 2;
	info.position[0] = ORU_AUDIO_CHANNEL_FL;
	info.position[1] = ORU_AUDIO_CHANNEL_FR;
	uint8_t buffer[1024];
	struct oru_pod_builder b;
	oru_pod_builder_init(&b, buffer, sizeof(buffer));
	const struct oru_pod *params[1] = {oru_format_audio_raw_build(&b, ORU_PARAM_EnumFormat, &info)};
	res = qv_stream_connect(impl->stream, ORU_DIRECTION_OUTPUT, QV_ID_ANY,
				static_cast<enum qv_stream_flags>(QV_STREAM_FLAG_AUTOCONNECT | QV_STREAM_FLAG_MAP_BUFFERS |
								  QV_STREAM_FLAG_RT_PROCESS),
				params, 1);
	if (res < 0) {
		impl_destroy(impl);
		return res;
	}
	qv_impl_module_add_listener(module, &impl->module_listener, &module_events, impl);
	return 0;
}
