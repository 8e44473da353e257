/* velloc: a virtual audio source. It publishes one capture stream offering one raw audio format
 * and hands the graph a buffer of that format on every cycle. The samples are not written: the
 * module says how many bytes and frames each buffer holds and with what stride, which makes it
 * the skeleton from which a real source is made.
 *
 * Threads: everything runs on the host's main loop except capture_stream_process, which runs on
 * the real-time thread and reads only impl->stream and impl->frame_size. Every resource is
 * acquired in the entry and released in impl_destroy. */

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <oru/param/audio/raw-json.h>
#include <oru/param/audio/raw-utils.h>
#include <oru/param/audio/raw.h>
#include <oru/param/audio/sample.h>
#include <oru/pod/builder.h>
#include <oru/utils/dict.h>
#include <oru/utils/hook.h>
#include <oru/utils/result.h>
#include <quorvel/quorvel.h>

#define NAME "velloc"

static struct oru_log_topic mod_topic = {
	.version = 0,
	.topic = "mod." NAME,
	.level = ORU_LOG_LEVEL_NONE,
	.has_custom_level = false,
};

/* The topic lives as long as the shared object. */
__attribute__((constructor)) static void velloc_register_topic(void)
{
	qv_log_topic_register(&mod_topic);
}

__attribute__((destructor)) static void velloc_unregister_topic(void)
{
	qv_log_topic_unregister(&mod_topic);
}

#define MODULE_USAGE                                                                          \
	"( node.latency=<latency as fraction> ) "                                             \
	"( node.name=<name of the nodes> ) "                                                  \
	"( node.description=<description of the nodes> ) "                                   \
	"( audio.format=<format, default:S16> ) "                                             \
	"( audio.rate=<sample rate, default: 48000> ) "                                       \
	"( audio.channels=<number of channels, default:2> ) "                                 \
	"( audio.position=<channel map, default:[ FL FR ]> ) "                                \
	"( stream.props=<properties> ) "

static const struct oru_dict_item module_props_items[] = {
	ORU_DICT_ITEM("module.author", "The velloc developers <velloc-dev@lists.velloc.invalid>"),
	ORU_DICT_ITEM("module.description", "An example audio source"),
	ORU_DICT_ITEM("module.usage", MODULE_USAGE),
	ORU_DICT_ITEM("module.version", "1.5.0"),
};

static const struct oru_dict module_props = ORU_DICT_INIT_ARRAY(module_props_items);

struct impl {
	struct qv_context *context;
	struct qv_properties *props;

	struct qv_impl_module *module;
	struct oru_hook module_listener;

	struct qv_core *core;
	struct oru_hook core_proxy_listener;
	struct oru_hook core_listener;

	struct qv_properties *stream_props;
	struct qv_stream *stream;
	struct oru_hook stream_listener;
	struct oru_audio_info_raw info;
	uint32_t frame_size;

	unsigned int do_disconnect : 1;
	unsigned int unloading : 1;
};

/* A removed hook keeps its links; clearing it makes a second removal a no-op. */
static void hook_detach(struct oru_hook *hook)
{
	if (hook->link.prev != NULL)
		oru_hook_remove(hook);
	memset(hook, 0, sizeof(*hook));
}

/* ---- capture stream ---- */

static void stream_destroy(void *d)
{
	struct impl *impl = (struct impl *)d;
	hook_detach(&impl->stream_listener);
	impl->stream = NULL;
}

static void stream_state_changed(void *d, enum qv_stream_state old, enum qv_stream_state state,
				 const char *error)
{
	struct impl *impl = (struct impl *)d;
	(void)old;
	(void)error;

	switch (state) {
	case QV_STREAM_STATE_ERROR:
	case QV_STREAM_STATE_UNCONNECTED:
		qv_impl_module_schedule_destroy(impl->module);
		break;
	case QV_STREAM_STATE_CONNECTING:
	case QV_STREAM_STATE_PAUSED:
	case QV_STREAM_STATE_STREAMING:
		break;
	}
}

/* [real-time thread] Describes one buffer of frame_size x requested bytes, or of the whole frames
 * the block holds when requested does not fit (none when the block is smaller than a frame); the
 * whole block when the graph asks for no particular count. */
static void capture_stream_process(void *d)
{
	struct impl *impl = (struct impl *)d;
	struct qv_buffer *buf;
	struct oru_data *bd;
	uint32_t size, fit;

	if ((buf = qv_stream_dequeue_buffer(impl->stream)) == NULL) {
		qv_logt_debug(&mod_topic, "out of buffers: %m");
		return;
	}

	bd = &buf->buffer->datas[0];
	/* requested x frame_size can exceed 32 (or even 64) bits: compare by division instead */
	fit = bd->maxsize / impl->frame_size;
	if (buf->requested == 0)
		size = bd->maxsize;
	else if (buf->requested > fit)
		size = fit * impl->frame_size;
	else
		size = (uint32_t)buf->requested * impl->frame_size;

	qv_logt_info(&mod_topic, "fill buffer data %p with up to %u bytes", bd->data, size);

	bd->chunk->size = size;
	bd->chunk->stride = (int32_t)impl->frame_size;
	bd->chunk->offset = 0;
	buf->size = size / impl->frame_size;

	qv_stream_queue_buffer(impl->stream, buf);
}

static const struct qv_stream_events capture_stream_events = {
	.version = QV_VERSION_STREAM_EVENTS,
	.destroy = stream_destroy,
	.state_changed = stream_state_changed,
	.process = capture_stream_process,
};

/* ---- audio set-up ---- */

static void parse_audio_info(const struct qv_properties *props, struct oru_audio_info_raw *info)
{
	static const struct oru_dict_item default_items[] = {
		ORU_DICT_ITEM("audio.format", "S16"),
		ORU_DICT_ITEM("audio.rate", "48000"),
		ORU_DICT_ITEM("audio.position", "[ FL FR ]"),
	};
	const struct oru_dict defaults = ORU_DICT_INIT_ARRAY(default_items);

	oru_audio_info_raw_init_dict_keys(info, &defaults, &props->dict, "audio.format", "audio.rate",
					  "audio.channels", "audio.position", NULL);
}

/* The audio description takes a rate or a channel count only as a number from 1 to 4294967295
 * and keeps its default for anything else without a word: say which value was not used. */
static void warn_unused_count(const struct qv_properties *props, const char *key, const char *what, uint32_t used)
{
	const char *str = qv_properties_get(props, key);
	uint32_t v;

	if (str != NULL && !(oru_atou32(str, &v, 0) && v != 0))
		qv_logt_warn(&mod_topic, "%s=%s is not used: not a number from 1 to 4294967295; the %s is %u", key, str,
			     what, used);
}

/* Bytes per frame of the description, 0 for a format velloc does not offer: the interleaved
 * formats with a known sample size (oru/param/audio/sample.h) less U16BE, U24BE, U24_32 and the
 * 20- and 18-bit formats. */
static uint32_t calc_frame_size(const struct oru_audio_info_raw *info)
{
	const struct oru_audio_sample_info *sample = oru_audio_format_sample_info(info->format);

	if (sample == NULL || (sample->flags & ORU_AUDIO_SAMPLE_PLANAR) != 0)
		return 0;
	switch (info->format) {
	case ORU_AUDIO_FORMAT_U16_BE:
	case ORU_AUDIO_FORMAT_U24_BE:
	case ORU_AUDIO_FORMAT_U24_32_LE:
	case ORU_AUDIO_FORMAT_U24_32_BE:
	case ORU_AUDIO_FORMAT_S20_LE:
	case ORU_AUDIO_FORMAT_S20_BE:
	case ORU_AUDIO_FORMAT_U20_LE:
	case ORU_AUDIO_FORMAT_U20_BE:
	case ORU_AUDIO_FORMAT_S18_LE:
	case ORU_AUDIO_FORMAT_S18_BE:
	case ORU_AUDIO_FORMAT_U18_LE:
	case ORU_AUDIO_FORMAT_U18_BE:
		return 0;
	default:
		return sample->bytes * info->channels;
	}
}

static int create_stream(struct impl *impl)
{
	uint8_t buffer[1024];
	struct oru_pod_builder b;
	const struct oru_pod *params[1];
	int res;

	impl->stream = qv_stream_new(impl->core, NAME, impl->stream_props);
	impl->stream_props = NULL;
	if (impl->stream == NULL)
		return -errno;

	qv_stream_add_listener(impl->stream, &impl->stream_listener, &capture_stream_events, impl);

	oru_pod_builder_init(&b, buffer, sizeof(buffer));
	params[0] = oru_format_audio_raw_build(&b, ORU_PARAM_EnumFormat, &impl->info);

	res = qv_stream_connect(impl->stream, ORU_DIRECTION_OUTPUT, QV_ID_ANY,
				(enum qv_stream_flags)(QV_STREAM_FLAG_AUTOCONNECT | QV_STREAM_FLAG_MAP_BUFFERS |
						       QV_STREAM_FLAG_RT_PROCESS),
				params, 1);
	return res < 0 ? res : 0;
}

/* ---- core ---- */

static void core_error(void *d, uint32_t id, int seq, int res, const char *message)
{
	struct impl *impl = (struct impl *)d;

	qv_logt_error(&mod_topic, "error id:%u seq:%d res:%d (%s): %s", id, seq, res, oru_strerror(res),
		      message != NULL ? message : "");

	if (id == 0 && res == -EPIPE)
		qv_impl_module_schedule_destroy(impl->module);
}

static const struct qv_core_events core_events = {
	.version = QV_VERSION_CORE_EVENTS,
	.error = core_error,
};

/* The core proxy goes away: forget the core and ask to be unloaded. The host unlinks
 * core_proxy_listener itself when the proxy is gone. */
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

/* ---- teardown ---- */

/* Releases everything the instance holds; copes with a partly built one. */
static void impl_destroy(struct impl *impl)
{
	if (impl->stream != NULL)
		qv_stream_destroy(impl->stream);

	/* A core taken from the context outlives the instance, so nothing of the instance may stay
	 * on it; a core the module opened is detached too, so that closing it does not call back
	 * into a record that is going away. */
	hook_detach(&impl->core_listener);
	hook_detach(&impl->core_proxy_listener);
	if (impl->core != NULL && impl->do_disconnect)
		qv_core_disconnect(impl->core);
	impl->core = NULL;

	qv_properties_free(impl->stream_props);
	qv_properties_free(impl->props);
	free(impl);
}

static void module_destroy(void *d)
{
	struct impl *impl = (struct impl *)d;
	impl->unloading = true;
	hook_detach(&impl->module_listener);
	impl_destroy(impl);
}

static const struct qv_impl_module_events module_events = {
	.version = QV_VERSION_IMPL_MODULE_EVENTS,
	.destroy = module_destroy,
};

/* ---- entry ---- */

static void copy_props(struct impl *impl, struct qv_properties *props, const char *key)
{
	const char *str;

	if ((str = qv_properties_get(props, key)) != NULL) {
		if (qv_properties_get(impl->stream_props, key) == NULL)
			qv_properties_set(impl->stream_props, key, str);
	}
}

extern "C" QV_EXPORT int quorvel__module_init(struct qv_impl_module *module, const char *args)
{
	struct qv_context *context = qv_impl_module_get_context(module);
	uint32_t id = qv_global_get_id(qv_impl_module_get_global(module));
	uint32_t pid = (uint32_t)getpid();
	struct qv_properties *props;
	struct oru_log *log;
	struct impl *impl;
	const char *str;
	int res;

	if ((log = qv_log_get()) != NULL)
		oru_interface_call(&log->iface, struct oru_log_methods, topic_init, 1, &mod_topic);

	impl = (struct impl *)calloc(1, sizeof(struct impl));
	if (impl == NULL)
		return -errno;

	qv_logt_debug(&mod_topic, "module %p: new %s", (void *)impl, args != NULL ? args : "(null)");

	props = qv_properties_new_string(args != NULL ? args : "");
	if (props == NULL) {
		res = -errno;
		qv_logt_error(&mod_topic, "can't create properties: %m");
		goto error;
	}
	impl->props = props;

	impl->stream_props = qv_properties_new(NULL, NULL);
	if (impl->stream_props == NULL) {
		res = -errno;
		qv_logt_error(&mod_topic, "can't create properties: %m");
		goto error;
	}

	impl->module = module;
	impl->context = context;

	if (qv_properties_get(props, "node.virtual") == NULL)
		qv_properties_set(props, "node.virtual", "true");
	if (qv_properties_get(props, "media.class") == NULL)
		qv_properties_set(props, "media.class", "Audio/Source");
	if (qv_properties_get(props, "node.name") == NULL)
		qv_properties_setf(props, "node.name", "velloc-%u-%u", pid, id);
	if (qv_properties_get(props, "node.description") == NULL)
		qv_properties_set(props, "node.description", qv_properties_get(props, "node.name"));

	if ((str = qv_properties_get(props, "stream.props")) != NULL) {
		/* The host refuses the whole text and warns with the line and column itself; the
		 * result carries no position, so the module only says that it goes on without it. */
		res = qv_properties_update_string(impl->stream_props, str, strlen(str));
		if (res == -EINVAL)
			qv_logt_warn(&mod_topic, "stream.props is ignored: it does not parse as property text "
				     "(the host's warning says where)");
		else if (res < 0)
			qv_logt_warn(&mod_topic, "stream.props is ignored: %s", oru_strerror(res));
	}
	if (qv_properties_get(props, "audio.format") != NULL)
		qv_logt_warn(&mod_topic, "audio.format has no effect as a module argument: the sample format "
			     "is only taken from stream.props");

	copy_props(impl, props, "audio.rate");
	copy_props(impl, props, "audio.channels");
	copy_props(impl, props, "audio.position");
	copy_props(impl, props, "node.name");
	copy_props(impl, props, "node.description");
	copy_props(impl, props, "node.group");
	copy_props(impl, props, "node.latency");
	copy_props(impl, props, "node.virtual");
	copy_props(impl, props, "media.class");

	parse_audio_info(impl->stream_props, &impl->info);
	warn_unused_count(impl->stream_props, "audio.rate", "rate", impl->info.rate);
	warn_unused_count(impl->stream_props, "audio.channels", "channel count", impl->info.channels);
	impl->frame_size = calc_frame_size(&impl->info);
	/* The format parameter carries the rate as a signed 32-bit Int. */
	if (impl->frame_size == 0 || impl->info.rate > INT32_MAX) {
		qv_logt_error(&mod_topic, "can't parse audio format");
		res = -EINVAL;
		goto error;
	}

	impl->core = (struct qv_core *)qv_context_get_object(context, QV_TYPE_INTERFACE_Core);
	if (impl->core == NULL) {
		struct qv_properties *connect_props;

		/* Without the set that names the remote the host would connect to the default one:
		 * a failure to make it is a failure to connect, not a licence to go elsewhere. */
		str = qv_properties_get(props, "remote.name");
		connect_props = qv_properties_new("remote.name", str, NULL);
		impl->do_disconnect = true;
		if (connect_props == NULL) {
			res = -errno;
			qv_logt_error(&mod_topic, "can't connect: %m");
			goto error;
		}
		impl->core = qv_context_connect(context, connect_props, 0);
	}
	if (impl->core == NULL) {
		res = -errno;
		qv_logt_error(&mod_topic, "can't connect: %m");
		goto error;
	}

	qv_proxy_add_listener(qv_core_as_proxy(impl->core), &impl->core_proxy_listener, &core_proxy_events, impl);
	qv_core_add_listener(impl->core, &impl->core_listener, &core_events, impl);

	if ((res = create_stream(impl)) < 0)
		goto error;

	qv_impl_module_add_listener(module, &impl->module_listener, &module_events, impl);
	qv_impl_module_update_properties(module, &module_props);

	return 0;

error:
	impl_destroy(impl);
	return res;
}
