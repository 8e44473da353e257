/* Logging through the host. Every function here is safe on any thread, the real-time processing
 * thread included: it neither allocates nor blocks there. */
#ifndef QUORVEL_LOG_H
#define QUORVEL_LOG_H

#include <stdarg.h>

#include <oru/support/log.h>
#include <quorvel/defs.h>

QV_EXTERN_C_BEGIN

/* The host's global level, used for topics without a custom level. */
extern enum oru_log_level qv_log_level;

/* The host's logger object, or null. Its methods (oru_log_methods) include topic_init from
 * version 1 on. Owned by the host; valid while the library is loaded. */
struct oru_log *qv_log_get(void);

/* Registers a topic so that later level changes reach it; the record stays owned by the caller
 * and must outlive its registration. */
void qv_log_topic_register(struct oru_log_topic *topic);
void qv_log_topic_unregister(struct oru_log_topic *topic);

/* Emits one line when level is enabled for topic. "%m" in fmt stands for strerror(errno). */
void qv_log_logt(enum oru_log_level level, const struct oru_log_topic *topic, const char *file,
		 int line, const char *func, const char *fmt, ...) QV_PRINTF_FUNC(6, 7);
void qv_log_logtv(enum oru_log_level level, const struct oru_log_topic *topic, const char *file,
		  int line, const char *func, const char *fmt, va_list args) QV_PRINTF_FUNC(6, 0);

QV_EXTERN_C_END

static inline bool qv_log_topic_enabled(const struct oru_log_topic *topic, enum oru_log_level level)
{
	return oru_log_topic_enabled(topic, level, qv_log_level);
}

/* Logs with the calling place, testing the level first so that disabled lines cost one compare. */
#define qv_logt(lev, topic, ...)                                                              \
	do {                                                                                  \
		if (qv_log_topic_enabled((topic), (lev)))                                     \
			qv_log_logt((lev), (topic), __FILE__, __LINE__, __func__, __VA_ARGS__); \
	} while (0)

#define qv_logt_error(topic, ...) qv_logt(ORU_LOG_LEVEL_ERROR, topic, __VA_ARGS__)
#define qv_logt_warn(topic, ...) qv_logt(ORU_LOG_LEVEL_WARN, topic, __VA_ARGS__)
#define qv_logt_info(topic, ...) qv_logt(ORU_LOG_LEVEL_INFO, topic, __VA_ARGS__)
#define qv_logt_debug(topic, ...) qv_logt(ORU_LOG_LEVEL_DEBUG, topic, __VA_ARGS__)
#define qv_logt_trace(topic, ...) qv_logt(ORU_LOG_LEVEL_TRACE, topic, __VA_ARGS__)

#endif /* QUORVEL_LOG_H */
