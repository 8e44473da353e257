// A small module that exercises the host on its own: it parses its arguments, creates and
// connects a stream with a raw audio format, produces buffers, and can be asked to fail or to
// misbehave so that the host's checks can be tested.
//
// Arguments (property text):
//   audio.format, audio.rate, audio.channels, audio.position   the format (default S16 48000 [ FL FR ])
//   raw-format=HEX        connect with these exact POD bytes instead
//   stream.props={ ... }  merged into the stream properties; node.latency is copied too
//   remote.name=NAME      connect to this remote when the context holds no core
//   fail=N                tear down and return N (a negated errno) at the end of the entry
//   bad-param=1           connect with a malformed format object
//   no-queue=1            dequeue but never queue
//   alloc=1               allocate (and free) inside process
//   write=BYTE            write BYTE into the chunk's bytes
//   pattern=1             write 0x21 + i % 61 into byte i of the chunk (no two neighbours
//                         alike, so that a byte-order mistake shows; a finite float in every
//                         sample)
//   chunk-offset=N chunk-stride=N chunk-size=N    write these into the chunk instead
//   leak-hook=1           leave the module listener attached after destroy
//   leak-core-hook=1      add a second core listener and never remove it
//   destroy-in-entry=1    ask for unloading during the entry
//   rt-log=1              log an info line from process
//   slow-us=N             spin N microseconds (0..10000000) in process before producing
//   rt-lock=1             lock (and unlock) a mutex inside process
//   rt-sleep=1            sleep for no time inside process
//   entry-allocs=1        in the entry, one malloc, realloc, posix_memalign and operator new each
//                         (freed again), refusing with -ENOMEM when one fails
//   keep-block=N          allocate N bytes in the entry and free them at destroy
//   succeed-on-connect-failure=1   return 0 when the stream is not made or not connected, fail=
//                         or not
// ORU_JSON_PATH in the environment forces the header library's path of scans (portable, sse2,
// avx2), as in the tokenizer's tests.
#include <oru/param/audio/raw-json.h>
#include <oru/param/audio/raw-utils.h>
#include <oru/param/audio/sample.h>
#include <oru/pod/builder.h>
#include <oru/utils/dict.h>
#include <oru/utils/json-core.h>
#include <quorvel/quorvel.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

namespace {

struct oru_log_topic test_topic = {0, "mod.test", ORU_LOG_LEVEL_NONE, false};

__attribute__((constructor)) void topic_register()
{
	qv_log_topic_register(&test_topic);
}

__attribute__((destructor)) void topic_unregister()
{
	qv_log_topic_unregister(&test_topic);
}

#define test_log(lev, ...) qv_logt((lev), &test_topic, __VA_ARGS__)

struct impl {
	void *kept; // keep-block
	struct qv_context *context;
	struct qv_impl_module *module;
	struct qv_properties *props;
	struct qv_core *core;
	bool do_disconnect;
	struct oru_hook module_listener;
	struct oru_hook core_proxy_listener;
	struct oru_hook core_listener;
	struct oru_hook extra_core_listener;
	struct qv_stream *stream;
	struct oru_hook stream_listener;
	struct oru_audio_info_raw info;
	uint32_t frame_size;
	int fail;
	bool bad_param, no_queue, alloc, leak_hook, leak_core_hook, destroy_in_entry, rt_log, pattern, rt_lock, rt_sleep;
	int write_byte; // -1: none
	int64_t chunk_offset, chunk_stride, chunk_size; // -1: computed
	uint64_t slow_ns;
	uint8_t raw[1024];
	uint32_t raw_size;
};

// Bytes per sample of the interleaved formats with a known size; 0 for the others.
uint32_t bytes_per_sample(uint32_t format)
{
	const struct oru_audio_sample_info *info = oru_audio_format_sample_info(format);
	return info != nullptr && (info->flags & ORU_AUDIO_SAMPLE_PLANAR) == 0 ? info->bytes : 0;
}

int64_t int_arg(const struct qv_properties *props, const char *key, int64_t def)
{
	const char *v = qv_properties_get(props, key);
	if (v == nullptr)
		return def;
	char *end = nullptr;
	const long long n = strtoll(v, &end, 0);
	return end != v ? n : def;
}

bool flag_arg(const struct qv_properties *props, const char *key)
{
	return int_arg(props, key, 0) != 0;
}

// Hex text into bytes; false for odd or non-hex text or more than max bytes.
bool parse_hex(const char *hex, uint8_t *out, uint32_t max, uint32_t *size)
{
	const size_t len = strlen(hex);
	if (len % 2 != 0 || len / 2 > max)
		return false;
	for (size_t i = 0; i < len / 2; i++) {
		uint32_t v;
		if (oru_json_parse_hex(hex + 2 * i, 2, &v) < 0)
			return false;
		out[i] = static_cast<uint8_t>(v);
	}
	*size = static_cast<uint32_t>(len / 2);
	return true;
}

void impl_destroy(impl *d)
{
	free(d->kept);
	if (d->stream != nullptr)
		qv_stream_destroy(d->stream);
	if (d->core != nullptr && d->do_disconnect)
		qv_core_disconnect(d->core);
	else if (d->core != nullptr) {
		oru_hook_remove(&d->core_listener);
		oru_hook_remove(&d->core_proxy_listener);
	}
	qv_properties_free(d->props);
	free(d);
}

uint64_t monotonic_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// A spin, not a sleep: a slow callback still works through its time, and sleeping would be a
// blocking call on the real-time thread.
void spin_for(uint64_t ns)
{
	const uint64_t start = monotonic_ns();
	while (monotonic_ns() - start < ns) {
	}
}

void process(void *data)
{
	auto *d = static_cast<impl *>(data);
	if (d->slow_ns != 0)
		spin_for(d->slow_ns);
	if (d->alloc) {
		void *p = malloc(64);
		__asm__ volatile("" : : "r"(p) : "memory"); // keep the pair from being folded away
		free(p);
	}
	if (d->rt_lock) {
		static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
		pthread_mutex_lock(&lock);
		pthread_mutex_unlock(&lock);
	}
	if (d->rt_sleep) {
		const struct timespec none = {0, 0};
		nanosleep(&none, nullptr);
	}
	struct qv_buffer *b = qv_stream_dequeue_buffer(d->stream);
	if (b == nullptr) {
		test_log(ORU_LOG_LEVEL_DEBUG, "out of buffers: %m");
		return;
	}
	struct oru_data *block = &b->buffer->datas[0];
	uint64_t size = b->requested != 0 ? b->requested * d->frame_size : block->maxsize;
	if (size > block->maxsize)
		size = block->maxsize - block->maxsize % d->frame_size;
	if (d->rt_log)
		test_log(ORU_LOG_LEVEL_INFO, "fill buffer data %p with up to %u bytes", block->data,
			 static_cast<unsigned>(size));
	if (d->write_byte >= 0)
		memset(block->data, d->write_byte, size);
	if (d->pattern)
		for (uint64_t i = 0; i < size; i++)
			static_cast<uint8_t *>(block->data)[i] = static_cast<uint8_t>(0x21 + i % 61);
	block->chunk->offset = d->chunk_offset >= 0 ? static_cast<uint32_t>(d->chunk_offset) : 0;
	block->chunk->size = d->chunk_size >= 0 ? static_cast<uint32_t>(d->chunk_size) : static_cast<uint32_t>(size);
	block->chunk->stride = d->chunk_stride >= 0 ? static_cast<int32_t>(d->chunk_stride)
						    : static_cast<int32_t>(d->frame_size);
	b->size = size / d->frame_size;
	if (!d->no_queue)
		qv_stream_queue_buffer(d->stream, b);
}

void stream_state_changed(void *data, enum qv_stream_state, enum qv_stream_state state, const char *)
{
	auto *d = static_cast<impl *>(data);
	if (state == QV_STREAM_STATE_ERROR || state == QV_STREAM_STATE_UNCONNECTED)
		qv_impl_module_schedule_destroy(d->module);
}

void stream_destroy(void *data)
{
	auto *d = static_cast<impl *>(data);
	oru_hook_remove(&d->stream_listener);
	d->stream = nullptr;
}

const struct qv_stream_events stream_events = {
	.version = QV_VERSION_STREAM_EVENTS,
	.destroy = stream_destroy,
	.state_changed = stream_state_changed,
	.process = process,
};

void core_destroy(void *data)
{
	auto *d = static_cast<impl *>(data);
	oru_hook_remove(&d->core_listener);
	d->core = nullptr;
	qv_impl_module_schedule_destroy(d->module);
}

const struct qv_proxy_events core_proxy_events = {
	.version = QV_VERSION_PROXY_EVENTS,
	.destroy = core_destroy,
};

void core_error(void *data, uint32_t id, int seq, int res, const char *message)
{
	auto *d = static_cast<impl *>(data);
	test_log(ORU_LOG_LEVEL_ERROR, "error id:%u seq:%d res:%d: %s", id, seq, res, message);
	if (id == 0 && res == -EPIPE)
		qv_impl_module_schedule_destroy(d->module);
}

const struct qv_core_events core_events = {
	.version = QV_VERSION_CORE_EVENTS,
	.error = core_error,
};

const struct qv_core_events extra_core_events = {
	.version = QV_VERSION_CORE_EVENTS,
};

void module_destroy(void *data)
{
	auto *d = static_cast<impl *>(data);
	if (!d->leak_hook)
		oru_hook_remove(&d->module_listener);
	// Asking again while being destroyed must be harmless.
	qv_impl_module_schedule_destroy(d->module);
	impl_destroy(d);
}

const struct qv_impl_module_events module_events = {
	.version = QV_VERSION_IMPL_MODULE_EVENTS,
	.destroy = module_destroy,
};

const struct oru_dict_item module_items[] = {
	{"module.author", "The host's tests"},
	{"module.description", "Exercises the host"},
	{"module.version", "0.0.1"},
};
const struct oru_dict module_props = ORU_DICT_INIT_ARRAY(module_items);

int connect_stream(impl *d, struct qv_properties *stream_props)
{
	d->stream = qv_stream_new(d->core, "test", stream_props);
	if (d->stream == nullptr)
		return -errno;
	qv_stream_add_listener(d->stream, &d->stream_listener, &stream_events, d);

	uint8_t buffer[1024];
	struct oru_pod_builder b;
	const struct oru_pod *param;
	if (d->raw_size > 0) {
		param = reinterpret_cast<const struct oru_pod *>(d->raw);
	} else {
		oru_pod_builder_init(&b, buffer, sizeof(buffer));
		struct oru_pod *pod = oru_format_audio_raw_build(&b, ORU_PARAM_EnumFormat, &d->info);
		if (pod != nullptr && d->bad_param)
			pod->size -= 4; // the object's body no longer ends on a whole property
		param = pod;
	}
	const int res = qv_stream_connect(d->stream, ORU_DIRECTION_OUTPUT, QV_ID_ANY,
					  static_cast<enum qv_stream_flags>(QV_STREAM_FLAG_AUTOCONNECT |
									    QV_STREAM_FLAG_MAP_BUFFERS |
									    QV_STREAM_FLAG_RT_PROCESS),
					  &param, 1);
	return res < 0 ? res : 0;
}

} // namespace

namespace {

// One call of each allocation the host can fail, each result checked.
bool entry_allocs()
{
	void *a = malloc(16);
	if (a == nullptr)
		return false;
	void *b = realloc(a, 64);
	if (b == nullptr) {
		free(a);
		return false;
	}
	void *c = nullptr;
	if (posix_memalign(&c, 64, 64) != 0) {
		free(b);
		return false;
	}
	bool ok = true;
	try {
		int *volatile q = new int(7); // volatile: a new/delete pair may be elided otherwise
		delete q;
	} catch (const std::bad_alloc &) {
		ok = false;
	}
	free(c);
	free(b);
	return ok;
}

} // namespace

// ORU_JSON_PATH=portable, sse2 or avx2 in the environment forces the header library's scans in
// this module (where the build and the processor have them), so that a test can render the same
// arguments on each path.
static void force_json_path()
{
	const char *name = getenv("ORU_JSON_PATH");
	if (name == nullptr)
		return;
	if (strcmp(name, "portable") == 0)
		oru_json_set_path(ORU_JSON_PATH_PORTABLE);
	else if (strcmp(name, "sse2") == 0)
		oru_json_set_path(ORU_JSON_PATH_SSE2);
	else if (strcmp(name, "avx2") == 0)
		oru_json_set_path(ORU_JSON_PATH_AVX2);
}

extern "C" QV_EXPORT int quorvel__module_init(struct qv_impl_module *module, const char *args)
{
	force_json_path();
	struct qv_context *context = qv_impl_module_get_context(module);
	struct oru_log *log = qv_log_get();
	if (log != nullptr)
		oru_interface_call(&log->iface, struct oru_log_methods, topic_init, 1, &test_topic);

	auto *d = static_cast<impl *>(calloc(1, sizeof(impl)));
	if (d == nullptr)
		return -errno;
	d->context = context;
	d->module = module;
	d->props = qv_properties_new_string(args != nullptr ? args : "");
	if (d->props == nullptr) {
		const int res = -errno;
		test_log(ORU_LOG_LEVEL_ERROR, "can't create properties: %m");
		impl_destroy(d);
		return res;
	}
	d->fail = static_cast<int>(int_arg(d->props, "fail", 0));
	d->bad_param = flag_arg(d->props, "bad-param");
	d->no_queue = flag_arg(d->props, "no-queue");
	d->alloc = flag_arg(d->props, "alloc");
	d->leak_hook = flag_arg(d->props, "leak-hook");
	d->leak_core_hook = flag_arg(d->props, "leak-core-hook");
	d->destroy_in_entry = flag_arg(d->props, "destroy-in-entry");
	d->rt_log = flag_arg(d->props, "rt-log");
	d->pattern = flag_arg(d->props, "pattern");
	d->rt_lock = flag_arg(d->props, "rt-lock");
	d->rt_sleep = flag_arg(d->props, "rt-sleep");
	d->write_byte = static_cast<int>(int_arg(d->props, "write", -1));
	d->chunk_offset = int_arg(d->props, "chunk-offset", -1);
	d->chunk_stride = int_arg(d->props, "chunk-stride", -1);
	d->chunk_size = int_arg(d->props, "chunk-size", -1);
	const int64_t slow_us = int_arg(d->props, "slow-us", 0);
	if (slow_us < 0 || slow_us > 10000000) {
		test_log(ORU_LOG_LEVEL_ERROR, "slow-us must be 0..10000000");
		impl_destroy(d);
		return -EINVAL;
	}
	d->slow_ns = static_cast<uint64_t>(slow_us) * 1000u;
	if (flag_arg(d->props, "entry-allocs") && !entry_allocs()) {
		impl_destroy(d);
		return -ENOMEM;
	}
	if (const int64_t keep = int_arg(d->props, "keep-block", 0); keep > 0 && keep < (1 << 20)) {
		d->kept = malloc(static_cast<size_t>(keep));
		if (d->kept == nullptr) {
			impl_destroy(d);
			return -ENOMEM;
		}
	}
	if (const char *hex = qv_properties_get(d->props, "raw-format")) {
		if (!parse_hex(hex, d->raw, sizeof(d->raw), &d->raw_size)) {
			test_log(ORU_LOG_LEVEL_ERROR, "raw-format is not hex");
			impl_destroy(d);
			return -EINVAL;
		}
	}

	struct qv_properties *stream_props = qv_properties_new(nullptr, nullptr);
	if (stream_props == nullptr) {
		const int res = -errno;
		test_log(ORU_LOG_LEVEL_ERROR, "can't create properties: %m");
		impl_destroy(d);
		return res;
	}
	if (const char *sp = qv_properties_get(d->props, "stream.props"))
		qv_properties_update_string(stream_props, sp, strlen(sp));
	for (const char *key : {"node.latency", "audio.rate", "audio.channels", "audio.position"})
		if (const char *v = qv_properties_get(d->props, key); v != nullptr && !qv_properties_get(stream_props, key))
			qv_properties_set(stream_props, key, v);

	const struct oru_dict_item default_items[] = {
		{"audio.format", "S16"}, {"audio.rate", "48000"}, {"audio.position", "[ FL FR ]"}};
	const struct oru_dict defaults = ORU_DICT_INIT_ARRAY(default_items);
	// audio.format from the arguments too: this module is not bound to the stream's rules.
	if (const char *f = qv_properties_get(d->props, "audio.format"); f != nullptr && !qv_properties_get(stream_props, "audio.format"))
		qv_properties_set(stream_props, "audio.format", f);
	oru_audio_info_raw_init_dict_keys(&d->info, &defaults, &stream_props->dict, "audio.format", "audio.rate",
					  "audio.channels", "audio.position", nullptr);
	d->frame_size = bytes_per_sample(d->info.format) * d->info.channels;
	if (d->frame_size == 0 && d->raw_size == 0) {
		test_log(ORU_LOG_LEVEL_ERROR, "can't parse audio format");
		qv_properties_free(stream_props);
		impl_destroy(d);
		return -EINVAL;
	}
	if (d->frame_size == 0)
		d->frame_size = 1;

	d->core = static_cast<struct qv_core *>(qv_context_get_object(context, QV_TYPE_INTERFACE_Core));
	if (d->core == nullptr) {
		d->core = qv_context_connect(context,
					     qv_properties_new("remote.name", qv_properties_get(d->props, "remote.name"),
							       nullptr),
					     0);
		d->do_disconnect = true;
		if (d->core == nullptr) {
			const int res = -errno;
			test_log(ORU_LOG_LEVEL_ERROR, "can't connect: %m");
			qv_properties_free(stream_props);
			impl_destroy(d);
			return res;
		}
	}
	qv_proxy_add_listener(reinterpret_cast<struct qv_proxy *>(d->core), &d->core_proxy_listener,
			      &core_proxy_events, d);
	oru_interface_call(d->core, struct qv_core_methods, add_listener, 0, &d->core_listener, &core_events, d);
	if (d->leak_core_hook)
		oru_interface_call(d->core, struct qv_core_methods, add_listener, 0, &d->extra_core_listener,
				   &extra_core_events, d);

	int res = connect_stream(d, stream_props);
	const bool take_failure_for_success = res < 0 && flag_arg(d->props, "succeed-on-connect-failure");
	if (res < 0 && !take_failure_for_success) {
		impl_destroy(d);
		return res;
	}
	if (d->fail < 0 && !take_failure_for_success) {
		res = d->fail;
		impl_destroy(d);
		return res;
	}
	qv_impl_module_add_listener(module, &d->module_listener, &module_events, d);
	qv_impl_module_update_properties(module, &module_props);
	if (d->destroy_in_entry) {
		qv_impl_module_schedule_destroy(module);
		qv_impl_module_schedule_destroy(module);
	}
	test_log(ORU_LOG_LEVEL_DEBUG, "module %p: loaded, pid %d", static_cast<void *>(d), static_cast<int>(getpid()));
	return 0;
}
