/* Log topics and the logger interface. */
#ifndef ORU_SUPPORT_LOG_H
#define ORU_SUPPORT_LOG_H

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>

#include <oru/utils/hook.h>

enum oru_log_level {
	ORU_LOG_LEVEL_NONE = 0,
	ORU_LOG_LEVEL_ERROR = 1,
	ORU_LOG_LEVEL_WARN = 2,
	ORU_LOG_LEVEL_INFO = 3,
	ORU_LOG_LEVEL_DEBUG = 4,
	ORU_LOG_LEVEL_TRACE = 5,
};

/* A named log topic. When has_custom_level is set, level overrides the logger's global level. */
struct oru_log_topic {
	uint32_t version;
	const char *topic;
	enum oru_log_level level;
	bool has_custom_level;
};

#define ORU_TYPE_INTERFACE_Log "Oru:Pointer:Interface:Log"

/* Version 0: logtv. Version 1 adds topic_init, which applies the logger's per-topic levels. */
struct oru_log_methods {
	uint32_t version;
	void (*logtv)(void *object, enum oru_log_level level, const struct oru_log_topic *topic,
		      const char *file, int line, const char *func, const char *fmt, va_list args);
	void (*topic_init)(void *object, struct oru_log_topic *topic);
};

#define ORU_VERSION_LOG_METHODS 1

/* The logger object begins with its interface. */
struct oru_log {
	struct oru_interface iface;
	enum oru_log_level level;
};

static inline bool oru_log_topic_enabled(const struct oru_log_topic *topic, enum oru_log_level level,
					 enum oru_log_level global_level)
{
	return level <= (topic != NULL && topic->has_custom_level ? topic->level : global_level);
}

#endif /* ORU_SUPPORT_LOG_H */
