// Streams: creation, listeners, connection with parameter validation, the state sequence run
// from the main loop, buffer hand-out on the thread running process, and destruction.
#include "host/context_impl.h"
#include "host/driver.h"
#include "host/pod_reader.h"

#include <oru/param/audio/raw.h>
#include <oru/utils/result.h>
#include <oru/utils/type.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace qv::host::detail {
namespace {

// The pointer the module holds, if it is a stream of the live context that is not destroyed.
stream_impl *live_stream(struct qv_stream *stream)
{
	// The module's pointer is only compared with the addresses of known streams and not followed,
	// so a stale one gives null. A destroyed stream stays in the list, hence the check of
	// destroyed_ after a match.
	if (stream == nullptr || the_context == nullptr)
		return nullptr;
	for (const auto &s : the_context->streams)
		if (&s->c == stream)
			return s->destroyed_ ? nullptr : s.get();
	return nullptr;
}

// The most frames one cycle may have, 1048576: about 21.8 s at 48000 Hz. It bounds both
// node.latency and the quantum option.
constexpr uint32_t max_quantum = 1u << 20;

// The decimal digits at text as a number that stops at 2^64 - 1; false when text does not begin
// with a digit (a sign is not taken). *end is set past the digits.
bool parse_count(const char *text, const char **end, uint64_t *value)
{
	if (*text < '0' || *text > '9')
		return false;
	uint64_t v = 0;
	const char *p = text;
	for (; *p >= '0' && *p <= '9'; p++) {
		const uint64_t digit = static_cast<uint64_t>(*p - '0');
		// The test is made before multiplying, so v never wraps. Once at UINT64_MAX it stays
		// there, as any further digit fails the test again, while p still moves past the whole
		// number.
		v = v > (UINT64_MAX - digit) / 10 ? UINT64_MAX : v * 10 + digit;
	}
	*end = p;
	*value = v;
	return true;
}

// "FRAMES/RATE" of node.latency as frames at rate, rounded, within 1..max_quantum; FRAMES alone,
// or over a RATE that is 0 or not a number, is frames at rate already. 0 when absent or when
// FRAMES is 0 or not a number.
uint32_t latency_frames(const char *text, uint32_t rate)
{
	// FRAMES x rate needs up to 96 bits
	__extension__ typedef unsigned __int128 u128;
	const char *end = nullptr;
	uint64_t num = 0, den = 0;
	// On failure parse_count leaves its outputs alone, so a bad RATE below keeps den at 0 and
	// FRAMES stands unscaled.
	if (text == nullptr || !parse_count(text, &end, &num) || num == 0)
		return 0;
	u128 frames = num;
	// Adding den / 2 rounds to nearest: "256/48000" at 44100 gives (11289600 + 24000) / 48000 =
	// 235. The clamp then lifts a result of 0 to 1, so that 0 keeps its meaning of no latency
	// given.
	if (*end == '/' && parse_count(end + 1, &end, &den) && den != 0)
		frames = (frames * rate + den / 2) / den;
	return static_cast<uint32_t>(std::clamp<u128>(frames, 1, max_quantum));
}

// What makes a format parameter unusable although it is well formed: a rate or channel count
// that is not positive (left out, they are unset and pass). Empty when there is nothing.
std::string format_value_error(const struct oru_pod *pod)
{
	uint32_t type = 0;
	// A parameter that is no format object is not judged here and passes.
	if (!qv::object_header(pod, &type, nullptr) || type != ORU_TYPE_OBJECT_Format)
		return {};
	const std::pair<uint32_t, const char *> keys[] = {
		{ORU_FORMAT_AUDIO_rate, "rate"},
		{ORU_FORMAT_AUDIO_channels, "channels"},
	};
	for (const auto &[key, name] : keys) {
		const std::optional<int32_t> v = qv::get_int(qv::find_prop(pod, key));
		if (v && *v <= 0)
			return std::string(name) + " " + std::to_string(*v) + " is not positive";
	}
	return {};
}

// Gives the event name under which set_state emits a change. The switch has no default, so the
// final return serves values outside the enumeration.
const char *state_event(enum qv_stream_state state)
{
	switch (state) {
	case QV_STREAM_STATE_ERROR:
		return "stream-error";
	case QV_STREAM_STATE_UNCONNECTED:
		return "stream-unconnected";
	case QV_STREAM_STATE_CONNECTING:
		return "stream-state:connecting";
	case QV_STREAM_STATE_PAUSED:
		return "stream-state:paused";
	case QV_STREAM_STATE_STREAMING:
		return "stream-state:streaming";
	}
	return "stream-state";
}

// Last step of the sequence. Each step is posted, so the stream may have been destroyed or have
// changed state before it runs; each therefore checks the state it expects and otherwise does
// nothing.
void step_streaming(const std::shared_ptr<stream_impl> &s)
{
	if (s->destroyed_ || s->state_ != QV_STREAM_STATE_PAUSED)
		return;
	s->set_state(QV_STREAM_STATE_STREAMING, "", nullptr);
	// The listeners called by set_state may have destroyed the stream or moved it to another
	// state; the driver must not start then.
	if (s->destroyed_ || s->state_ != QV_STREAM_STATE_STREAMING)
		return;
	s->sync_rt_listeners();
	const int res = s->drv->start();
	// STREAMING was already announced, so on a failed start the listeners see a second change,
	// from STREAMING to ERROR.
	if (res < 0) {
		s->setup_error_ = std::string("can't start the driver: ") + oru_strerror(res);
		s->set_state(QV_STREAM_STATE_ERROR, s->setup_error_, nullptr);
	} else {
		qvh_info("stream '%s': driver %s, quantum %u at %u Hz", s->name_.c_str(),
			 s->shared->snapshot().policy.c_str(), s->shared->quantum.load(), s->shared->rate.load());
	}
}

// Does the set-up between CONNECTING and PAUSED: timing, buffer pool, recorder ring, driver, then
// the hand-out of the buffers to the listeners. A failure ends in ERROR, and no further step is
// posted.
void step_paused(const std::shared_ptr<stream_impl> &s)
{
	if (s->destroyed_ || s->state_ != QV_STREAM_STATE_CONNECTING)
		return;
	context::impl *ctx = s->ctx;
	const driver_options &opt = ctx->opt.driver;
	const stream_timing t = resolve_timing(opt, *s);
	const uint32_t n = std::clamp<uint32_t>(opt.buffers, 1, max_buffers);
	const uint64_t pool_bytes = uint64_t{n} * t.block_bytes;
	const int res = s->pool.init(n, t.block_bytes, s->format_.format, opt.cancel_setup);
	// An interrupted set-up goes to ERROR too, but unlike the real failures below it leaves
	// setup_error_ unset.
	if (res == -ECANCELED) {
		s->set_state(QV_STREAM_STATE_ERROR, "buffer set-up interrupted", nullptr);
		return;
	}
	if (res < 0) {
		std::string why = "can't allocate buffers: " + std::to_string(n) + " x " + std::to_string(t.block_bytes) +
				  " bytes (" + std::to_string(pool_bytes) + ") ";
		static_assert(max_pool_bytes == uint64_t{1} << 30, "the text names the cap");
		if (res == -E2BIG)
			why += "exceed the pool cap of " + std::to_string(max_pool_bytes) + " bytes (1 GiB)";
		else
			why += std::string("failed: ") + oru_strerror(res);
		s->setup_error_ = why;
		s->set_state(QV_STREAM_STATE_ERROR, why, nullptr);
		return;
	}
	// A chunk is recorded whole or not at all, so the ring holds the largest one; in freewheel
	// the driver waits for room for a whole cycle, so there it holds that.
	const uint64_t ring = opt.freewheel ? record_cycle_bytes(s->pool) : s->pool.block_bytes();
	if (!s->shared->reserve_ring(static_cast<size_t>(ring))) {
		s->setup_error_ = "can't allocate the recorder ring of " + std::to_string(ring) + " bytes";
		s->set_state(QV_STREAM_STATE_ERROR, s->setup_error_, nullptr);
		return;
	}
	s->shared->quantum = t.quantum;
	s->shared->requested = t.requested;
	s->shared->rate = t.rate;
	s->shared->output.layout = sample_layout_of(s->format_.format);
	// The time one cycle lasts, in nanoseconds: 1024 frames at 48000 Hz give 21333333. The product
	// is taken in 64 bits, and the rate is not 0 because resolve_timing replaces 0 by 48000.
	s->shared->output.budget_ns = static_cast<uint64_t>(t.quantum) * 1000000000u / t.rate;
	// The driver gets a bare pointer to the stream, which owns it, and a share of the statistics,
	// which can thus outlive it. It is started only in step_streaming.
	s->drv = std::make_unique<driver>(s.get(), s->shared, opt, s->format_.frame_size, ctx->efd);
	if (!(s->flags_ & QV_STREAM_FLAG_RT_PROCESS))
		qvh_info("stream '%s': process runs on the driver thread although RT_PROCESS is not set",
			 s->name_.c_str());
	// destroyed_ is read again in each round: an add_buffer listener may destroy the stream, which
	// resets the pool that the loop walks. The shared pointer s keeps the stream object itself in
	// being meanwhile.
	for (uint32_t i = 0; i < s->pool.count() && !s->destroyed_; i++) {
		struct qv_buffer *b = s->pool.buffer(i);
		hook_emit<qv_stream_events>(s->hooks, "stream-add-buffer", [b](const qv_stream_events *ev, void *data) {
			if (ev->add_buffer != nullptr)
				ev->add_buffer(data, b);
		});
	}
	if (s->destroyed_)
		return;
	s->set_state(QV_STREAM_STATE_PAUSED, "", nullptr);
	// An inactive stream rests in PAUSED. If a listener destroyed the stream during the change
	// above, the posted step finds destroyed_ set and returns.
	if (!(s->flags_ & QV_STREAM_FLAG_INACTIVE))
		ctx->post([s] { step_streaming(s); });
}

void step_connecting(const std::shared_ptr<stream_impl> &s)
{
	if (s->destroyed_ || s->state_ != QV_STREAM_STATE_UNCONNECTED || !s->connected_)
		return;
	s->set_state(QV_STREAM_STATE_CONNECTING, "", nullptr);
	s->ctx->post([s] { step_paused(s); });
}

} // namespace

// Chooses rate, quantum and block size. A positive quantum option wins over node.latency, which
// wins over 1024 frames.
stream_timing resolve_timing(const driver_options &opt, const stream_impl &stream)
{
	stream_timing t;
	t.rate = stream.format_.rate != 0 ? stream.format_.rate : 48000;
	const uint32_t latency = latency_frames(qv_properties_get(stream.props, "node.latency"), t.rate);
	t.quantum = opt.quantum.has_value() && *opt.quantum > 0 ? *opt.quantum : (latency != 0 ? latency : 1024);
	t.quantum = std::clamp<uint32_t>(t.quantum, 1, max_quantum);
	// Keeps the option as given, even where the quantum differs: an option of 2000000 gives
	// quantum 1048576 but requested 2000000, and an option of 0 stays 0 while the quantum comes
	// from the latency or the default.
	t.requested = opt.quantum.has_value() ? *opt.quantum : t.quantum;
	const uint64_t fs = std::max<uint32_t>(stream.format_.frame_size, 1);
	// With fs in 64 bits the product cannot wrap. 1024 frames of 8 bytes make 8192; a frame size
	// of 0 counts as 1, and the result is held within 1 byte and 256 MiB.
	const uint64_t block = opt.buffer_bytes.has_value() ? *opt.buffer_bytes : t.quantum * fs;
	t.block_bytes = static_cast<uint32_t>(std::clamp<uint64_t>(block, 1, 1u << 28));
	return t;
}

// Destruction frees props, so from then on the copy taken at that moment answers.
std::vector<std::pair<std::string, std::string>> stream_impl::properties() const
{
	return destroyed_ ? final_props : properties_copy(props);
}

// Reads only the shared block, which exists from qv_stream_new on and is kept after destruction,
// so this needs no driver. The two readers below rest on the same.
driver_stats stream_impl::stats() const
{
	return shared->snapshot();
}

callback_times stream_impl::callback_percentiles() const
{
	return shared->percentiles(true);
}

size_t stream_impl::drain_recording(std::vector<uint8_t> &out, size_t max_bytes)
{
	return shared->drain(out, max_bytes);
}

// No value means UINT64_MAX, a cycle count that is not reached in practice. Before the driver
// exists the wish is stored in the shared block that the driver is later given.
void stream_impl::pause_at(std::optional<uint64_t> cycles)
{
	const uint64_t at = cycles.value_or(UINT64_MAX);
	if (drv)
		drv->set_pause(at);
	else
		shared->pause_at.store(at, std::memory_order_release);
}

bool stream_impl::paused() const
{
	return shared->paused.load(std::memory_order_acquire);
}

void stream_impl::hooks_changed(hook_set &)
{
	sync_rt_listeners();
}

// Rebuilds the fixed array rt from the hook list, so that the driver thread has its own flat copy
// of the listeners. All slots are copied, the zeroed ones too, so no pointer of a removed listener
// stays behind.
void stream_impl::sync_rt_listeners()
{
	rt_listener fresh[max_rt_listeners] = {};
	uint32_t n = 0;
	for (const hook_entry &e : hooks.entries) {
		// Listeners beyond the limit miss process only; the other events go through the hook list
		// itself.
		if (n == max_rt_listeners) {
			qvh_warn("stream '%s': only %u listeners get process", name_.c_str(), max_rt_listeners);
			break;
		}
		fresh[n++] = {static_cast<const struct qv_stream_events *>(e.hook->cb.funcs), e.hook->cb.data};
	}
	if (drv && drv->on_driver_thread()) {
		// Removed from inside process: this thread is the only reader.
		std::copy(fresh, fresh + max_rt_listeners, rt);
		rt_count = n;
		return;
	}
	// On any other thread the driver is held while the array and its count change, so that it does
	// not see one without the other. Every hold needs its release.
	if (drv)
		drv->hold();
	std::copy(fresh, fresh + max_rt_listeners, rt);
	rt_count = n;
	if (drv)
		drv->release();
}

void stream_impl::stop_driver()
{
	if (drv)
		drv->stop();
}

// Every state change in this file goes through here. There is no test for an unchanged state:
// setting the same one again is announced again.
void stream_impl::set_state(enum qv_stream_state state, const std::string &error, const char *event)
{
	const enum qv_stream_state old = state_;
	// The driver is stopped before the listeners hear of the end. It is not freed here;
	// stream_destroy_internal does that.
	if (state == QV_STREAM_STATE_ERROR || state == QV_STREAM_STATE_UNCONNECTED)
		stop_driver();
	state_ = state;
	error_ = error;
	// Listeners get null, not an empty string, when there is no error.
	const char *err = error_.empty() ? nullptr : error_.c_str();
	hook_emit<qv_stream_events>(hooks, event != nullptr ? event : state_event(state),
				    [old, state, err](const qv_stream_events *ev, void *data) {
					    if (ev->state_changed != nullptr)
						    ev->state_changed(data, old, state, err);
				    });
}

// Tears the stream down but leaves the object in the context's list, so its statistics and final
// properties can still be read. The order matters: the driver stops before buffers are withdrawn,
// and listeners hear of each buffer and then of the end while the hooks are still in place.
void stream_destroy_internal(stream_impl *s)
{
	// A second call does nothing, so nothing is freed or counted twice.
	if (s->destroyed_)
		return;
	s->stop_driver();
	// A stream that never got as far as its buffers has none to withdraw.
	if (s->pool.ready())
		for (uint32_t i = 0; i < s->pool.count(); i++) {
			struct qv_buffer *b = s->pool.buffer(i);
			hook_emit<qv_stream_events>(s->hooks, "stream-remove-buffer",
						    [b](const qv_stream_events *ev, void *data) {
							    if (ev->remove_buffer != nullptr)
								    ev->remove_buffer(data, b);
						    });
		}
	hook_emit<qv_stream_events>(s->hooks, "stream-destroy", [](const qv_stream_events *ev, void *data) {
		if (ev->destroy != nullptr)
			ev->destroy(data);
	});
	s->destroyed_ = true;
	hook_clear(s->hooks);
	// The copy must come before props is freed below; properties() returns it from now on.
	s->final_props = properties_copy(s->props);
	// The driver goes first, as it works with the shared block and the pool. The snapshot is taken
	// after finish(), so the breach note sees the closing figures.
	s->drv.reset();
	s->shared->finish();
	note_output_breach(s->name_, s->format_, s->shared->snapshot());
	s->pool.reset();
	qv_properties_free(s->props);
	s->props = nullptr;
	count_object(object_kind::stream, -1);
}

} // namespace qv::host::detail

using namespace qv::host::detail;

const char *qv_stream_state_as_string(enum qv_stream_state state)
{
	switch (state) {
	case QV_STREAM_STATE_ERROR:
		return "error";
	case QV_STREAM_STATE_UNCONNECTED:
		return "unconnected";
	case QV_STREAM_STATE_CONNECTING:
		return "connecting";
	case QV_STREAM_STATE_PAUSED:
		return "paused";
	case QV_STREAM_STATE_STREAMING:
		return "streaming";
	}
	return "invalid-state";
}

// Takes over props whatever the outcome: each failure path frees them, so the caller must not use
// them after the call.
struct qv_stream *qv_stream_new(struct qv_core *core, const char *name, struct qv_properties *props)
{
	const qv::host::detail::host_code_scope host_code;
	check_main("qv_stream_new");
	auto *p = static_cast<properties_impl *>(props);
	if (fault_fires(qv::host::fault_op::stream_new)) {
		// Freeing may change errno, so the injected error is put back afterwards.
		const int err = errno;
		qv_properties_free(p);
		errno = err;
		return nullptr;
	}
	core_impl *ci = the_context != nullptr ? core_from_handle(the_context, core) : nullptr;
	int err = 0;
	// An unknown core or a missing name is EINVAL; a known core that is lost or disconnected is
	// EPIPE.
	if (ci == nullptr || name == nullptr)
		err = EINVAL;
	else if (ci->lost || ci->disconnected)
		err = EPIPE;
	if (err == 0 && p == nullptr && (p = properties_create(set_origin::host)) == nullptr)
		err = errno;
	if (err != 0) {
		qv_properties_free(p);
		errno = err;
		return nullptr;
	}
	// The caller uses a C interface, so running out of memory becomes ENOMEM and null instead of
	// an exception.
	try {
		auto s = std::make_shared<stream_impl>();
		s->ctx = ci->ctx;
		s->name_ = name;
		s->props = p;
		s->module = current_module;
		// Made now, so that statistics can be read from any thread at any time.
		const qv::host::driver_options &opt = ci->ctx->opt.driver;
		s->shared = std::make_shared<driver_shared>(opt.time_samples, opt.record_bytes,
							    uint64_t{opt.percentile_refresh_ms} * 1000000u);
		ci->ctx->streams.push_back(s);
		if (current_module != nullptr)
			current_module->streams_.push_back(s);
		count_object(object_kind::stream, 1);
		// The handle is the address of a member of stream_impl, the same address that live_stream
		// looks for.
		return &s->c;
	} catch (const std::bad_alloc &) {
		qv_properties_free(p);
		errno = ENOMEM;
		return nullptr;
	}
}

void qv_stream_add_listener(struct qv_stream *stream, struct oru_hook *listener,
			    const struct qv_stream_events *events, void *data)
{
	const qv::host::detail::host_code_scope host_code;
	check_main("qv_stream_add_listener");
	stream_impl *s = live_stream(stream);
	if (s == nullptr) {
		qvh_error("qv_stream_add_listener: %p is not a live stream", static_cast<void *>(stream));
		return;
	}
	hook_add(s->hooks, listener, events, data);
}

namespace {

// The checks of qv_stream_connect; the caller keeps the result.
int stream_connect(stream_impl *s, enum oru_direction direction, const struct oru_pod **params, uint32_t n_params,
		   std::vector<std::vector<uint8_t>> *copies)
{
	if (fault_fires(qv::host::fault_op::stream_connect))
		return -errno;
	if (s->connected_) {
		qvh_error("stream '%s': already connected", s->name_.c_str());
		return -EBUSY;
	}
	if (direction != ORU_DIRECTION_INPUT && direction != ORU_DIRECTION_OUTPUT)
		return -EINVAL;
	// A null array is accepted only with a count of 0.
	if (n_params > 64 || (n_params > 0 && params == nullptr))
		return -EINVAL;
	constexpr uint64_t max_param_bytes = 1u << 20;
	for (uint32_t i = 0; i < n_params; i++) {
		const struct oru_pod *pod = params[i];
		std::string why;
		uint64_t size = 0;
		if (pod == nullptr) {
			why = "null pointer";
		} else {
			// The size field leaves out the 8-byte header, so it is added here, in 64 bits so that
			// a huge claim cannot wrap.
			size = 8 + static_cast<uint64_t>(pod->size);
			// The order counts: the cap comes before validate is let loose on that many bytes, and
			// values are looked at only in a well-formed parameter. validate may refuse without a
			// text, so one is filled in, since an empty why means accepted.
			if (size > max_param_bytes)
				why = "claims " + std::to_string(size) + " bytes, more than " + std::to_string(max_param_bytes);
			else if (qv::validate(pod, static_cast<size_t>(size), &why) == 0 && why.empty())
				why = "refused by the reader";
			else if (why.empty())
				why = format_value_error(pod);
		}
		if (!why.empty()) {
			s->param_error_ = "parameter " + std::to_string(i) + ": " + why;
			qvh_error("stream '%s': refused %s", s->name_.c_str(), s->param_error_.c_str());
			return -EINVAL;
		}
		const auto *bytes = reinterpret_cast<const uint8_t *>(pod);
		// The stream keeps its own bytes, so the caller may reuse its parameters once connect
		// returns.
		copies->emplace_back(bytes, bytes + size);
	}
	return 0;
}

} // namespace

// Checks and records the request, then posts the first step; the state is still UNCONNECTED on
// return. Each attempt on a live stream replaces param_error_ and connect_result_, while the rest
// changes only on success.
int qv_stream_connect(struct qv_stream *stream, enum oru_direction direction, uint32_t target_id,
		      enum qv_stream_flags flags, const struct oru_pod **params, uint32_t n_params)
{
	const qv::host::detail::host_code_scope host_code;
	check_main("qv_stream_connect");
	stream_impl *s = live_stream(stream);
	if (s == nullptr)
		return -EINVAL;
	s->param_error_.clear();
	std::vector<std::vector<uint8_t>> copies;
	const int res = stream_connect(s, direction, params, n_params, &copies);
	s->connect_result_ = res;
	if (res < 0)
		return res;
	s->params_ = std::move(copies);
	// Only the first parameter decides the format; without parameters the default one is used.
	s->format_ = s->params_.empty()
			     ? qv::host::audio_format{}
			     : decode_format(reinterpret_cast<const struct oru_pod *>(s->params_[0].data()));
	s->direction_ = direction;
	s->target_ = target_id;
	s->flags_ = static_cast<uint32_t>(flags);
	s->connected_ = true;
	// The posted step needs a share in the stream, not the bare pointer, so that the object is
	// still there when the step runs and reads destroyed_.
	std::shared_ptr<stream_impl> keep;
	for (const auto &r : s->ctx->streams)
		if (r.get() == s)
			keep = r;
	s->ctx->post([keep] { step_connecting(keep); });
	return 0;
}

namespace {

// Host code called from the module's process: what it does is not the module's doing.
class host_call_scope {
public:
	// Saves the old mark and puts it back at the end, so scopes may nest and the module's own
	// calls count again after the return. A copy would restore twice, hence the deleted ones.
	host_call_scope() : was_(rt_set_module_process(false)) {}
	~host_call_scope() { rt_set_module_process(was_); }
	host_call_scope(const host_call_scope &) = delete;
	host_call_scope &operator=(const host_call_scope &) = delete;

private:
	bool was_;
};

} // namespace

// Hands out a buffer only inside process on this stream's own driver thread; elsewhere it reports
// the misuse and fails with EPERM. The handle is followed directly, so it must be that of an
// existing stream.
struct qv_buffer *qv_stream_dequeue_buffer(struct qv_stream *stream)
{
	const host_call_scope host_code;
	// No lookup in the context here: this runs on the real-time thread.
	stream_impl *s = stream != nullptr ? stream->impl : nullptr;
	driver *d = s != nullptr ? s->drv.get() : nullptr;
	if (d == nullptr || !d->on_driver_thread() || !d->in_process()) {
		thread_violation("qv_stream_dequeue_buffer", "thread running process");
		errno = EPERM;
		return nullptr;
	}
	// An injected failure counts as a failed dequeue, like an empty pool below, but errno is not
	// set to EPIPE for it.
	if (fault_fires(qv::host::fault_op::stream_dequeue_buffer)) {
		d->count_dequeue_failure();
		return nullptr;
	}
	struct qv_buffer *b = s->pool.dequeue(d->requested(), d->cycle_time());
	if (b == nullptr) {
		d->count_dequeue_failure();
		errno = EPIPE;
	}
	return b;
}

// Bound to the same thread and callback as the dequeue, but the error is the return value, -EPERM,
// and errno is not set here.
int qv_stream_queue_buffer(struct qv_stream *stream, struct qv_buffer *buffer)
{
	const host_call_scope host_code;
	stream_impl *s = stream != nullptr ? stream->impl : nullptr;
	driver *d = s != nullptr ? s->drv.get() : nullptr;
	if (d == nullptr || !d->on_driver_thread() || !d->in_process()) {
		thread_violation("qv_stream_queue_buffer", "thread running process");
		return -EPERM;
	}
	return s->pool.queue(buffer);
}

// Null is ignored in silence; a stream already destroyed is no longer live, so a second call only
// logs an error.
void qv_stream_destroy(struct qv_stream *stream)
{
	const qv::host::detail::host_code_scope host_code;
	if (stream == nullptr)
		return;
	if (rt_on_driver_thread()) {
		// Joining the driver from its own thread cannot work; refuse.
		thread_violation("qv_stream_destroy", "main-loop thread");
		return;
	}
	check_main("qv_stream_destroy");
	stream_impl *s = live_stream(stream);
	if (s == nullptr) {
		qvh_error("qv_stream_destroy: %p is not a live stream", static_cast<void *>(stream));
		return;
	}
	stream_destroy_internal(s);
}

// For a stream that is not live this gives ERROR with a null text. The text returned belongs to
// the stream and holds only until its next state change.
enum qv_stream_state qv_stream_get_state(struct qv_stream *stream, const char **error)
{
	check_main("qv_stream_get_state");
	stream_impl *s = live_stream(stream);
	if (error != nullptr)
		*error = s != nullptr && !s->error_.empty() ? s->error_.c_str() : nullptr;
	return s != nullptr ? s->state_ : QV_STREAM_STATE_ERROR;
}

// The properties stay owned by the stream: the caller must not free them, and the pointer is dead
// once the stream is destroyed.
const struct qv_properties *qv_stream_get_properties(struct qv_stream *stream)
{
	const qv::host::detail::host_code_scope host_code;
	check_main("qv_stream_get_properties");
	stream_impl *s = live_stream(stream);
	return s != nullptr ? s->props : nullptr;
}
