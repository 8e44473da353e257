/* Streams: a node in the graph with its own ports, fed or drained buffer by buffer. */
#ifndef QUORVEL_STREAM_H
#define QUORVEL_STREAM_H

#include <stdint.h>

#include <oru/buffer/buffer.h>
#include <oru/pod/command.h>
#include <oru/pod/pod.h>
#include <oru/utils/defs.h>
#include <oru/utils/hook.h>
#include <quorvel/core.h>
#include <quorvel/defs.h>
#include <quorvel/properties.h>

QV_EXTERN_C_BEGIN

struct qv_stream;

enum qv_stream_state {
	QV_STREAM_STATE_ERROR = -1,
	QV_STREAM_STATE_UNCONNECTED = 0,
	QV_STREAM_STATE_CONNECTING = 1,
	QV_STREAM_STATE_PAUSED = 2,
	QV_STREAM_STATE_STREAMING = 3,
};

const char *qv_stream_state_as_string(enum qv_stream_state state);

/* A buffer lent to the stream's user between dequeue and queue. */
struct qv_buffer {
	struct oru_buffer *buffer;
	void *user_data;
	uint64_t size;	    /* frames the buffer holds, written by the producer */
	uint64_t requested; /* frames the graph asks for this cycle; 0 when it asks for none */
	uint64_t time;
};

enum qv_stream_flags {
	QV_STREAM_FLAG_NONE = 0,
	QV_STREAM_FLAG_AUTOCONNECT = (1 << 0),	 /* link to a target when connecting */
	QV_STREAM_FLAG_INACTIVE = (1 << 1),	 /* start paused */
	QV_STREAM_FLAG_MAP_BUFFERS = (1 << 2),	 /* map the buffers' memory for the user */
	QV_STREAM_FLAG_DRIVER = (1 << 3),	 /* the stream drives the graph */
	QV_STREAM_FLAG_RT_PROCESS = (1 << 4),	 /* call process on the real-time thread */
	QV_STREAM_FLAG_NO_CONVERT = (1 << 5),
	QV_STREAM_FLAG_EXCLUSIVE = (1 << 6),
	QV_STREAM_FLAG_DONT_RECONNECT = (1 << 7),
	QV_STREAM_FLAG_ALLOC_BUFFERS = (1 << 8),
	QV_STREAM_FLAG_TRIGGER = (1 << 9),
	QV_STREAM_FLAG_ASYNC = (1 << 10),
};

#define QV_ID_ANY 0xffffffffu

#define QV_VERSION_STREAM_EVENTS 2

/* Events of a stream. Every slot is [main loop] except process, which is [real-time thread]
 * with QV_STREAM_FLAG_RT_PROCESS and [main loop] without. Empty slots are not called. */
struct qv_stream_events {
	uint32_t version;
	/* The stream is being destroyed; no event follows. */
	void (*destroy)(void *data);
	void (*state_changed)(void *data, enum qv_stream_state old, enum qv_stream_state state,
			      const char *error);
	void (*control_info)(void *data, uint32_t id, const void *control);
	void (*io_changed)(void *data, uint32_t id, void *area, uint32_t size);
	/* A parameter was negotiated; param is valid during the call. */
	void (*param_changed)(void *data, uint32_t id, const struct oru_pod *param);
	void (*add_buffer)(void *data, struct qv_buffer *buffer);
	void (*remove_buffer)(void *data, struct qv_buffer *buffer);
	/* A cycle: dequeue, fill, queue. Must not block or allocate with RT_PROCESS. */
	void (*process)(void *data);
	void (*drained)(void *data);
	/* version 1 */
	void (*command)(void *data, const struct oru_command *command);
	/* version 2 */
	void (*trigger_done)(void *data);
};

/* A stream on core named name. props passes to the host in every case (also on failure). Null
 * with errno on failure (EINVAL, EPIPE for a core that is gone). [main loop] */
struct qv_stream *qv_stream_new(struct qv_core *core, const char *name, struct qv_properties *props);
/* [main loop] The listener stays the caller's; it is unlinked by the host when the stream goes. */
void qv_stream_add_listener(struct qv_stream *stream, struct oru_hook *listener,
			    const struct qv_stream_events *events, void *data);
/* Connects the stream; params are validated and copied during the call, so they need not outlive
 * it. 0 or a positive value on success, a negated errno (EINVAL for a malformed parameter) on
 * failure. The state changes that follow are emitted later, from the main loop. [main loop] */
int qv_stream_connect(struct qv_stream *stream, enum oru_direction direction, uint32_t target_id,
		      enum qv_stream_flags flags, const struct oru_pod **params, uint32_t n_params);
/* A buffer to fill, lent until it is queued, or null with errno (EPIPE when there is none; EPERM
 * outside process). Its requested field holds the frames asked for this cycle. [process] */
struct qv_buffer *qv_stream_dequeue_buffer(struct qv_stream *stream);
/* Hands a filled buffer back: 0, or -EINVAL for a buffer that was not dequeued. [process] */
int qv_stream_queue_buffer(struct qv_stream *stream, struct qv_buffer *buffer);
/* Destroys the stream; its destroy event is emitted during the call and no event follows. Listeners
 * still attached are unlinked with their links cleared. [main loop] */
void qv_stream_destroy(struct qv_stream *stream);
enum qv_stream_state qv_stream_get_state(struct qv_stream *stream, const char **error);
const struct qv_properties *qv_stream_get_properties(struct qv_stream *stream);

QV_EXTERN_C_END

#endif /* QUORVEL_STREAM_H */
