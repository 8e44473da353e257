// Logging: topics and their levels, and the line writer. The writer formats into stack buffers
// and hands the whole line to one write(2), so it may run on the real-time thread; the topic
// registry is touched only off it (registration happens at dlopen and dlclose).
#include "host/internal.h"

#include <fnmatch.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

// Decides which log lines get out and writes them to one descriptor. Registered topics and the
// glob patterns from set_log_topics are kept in lists under one mutex, and the patterns are
// applied again when a topic registers or the list is replaced, so the order of the two does not
// matter. A log call, through the C method table or the plain functions, ends in qv_log_logtv,
// which takes no registry lock: it checks the topic against the global level, formats the line and
// writes it to out_fd. A log_capture points out_fd at a memory file for its lifetime.
enum oru_log_level qv_log_level = ORU_LOG_LEVEL_WARN;

namespace qv::host {
namespace {

std::atomic<int> out_fd{STDERR_FILENO};

struct level_pattern {
	std::string glob;
	enum oru_log_level level;
};

std::mutex registry_mutex;
std::vector<struct oru_log_topic *> topics;	     // registered, in registration order
std::vector<level_pattern> patterns;		     // from set_log_topics
std::vector<struct oru_log_topic *> customized; // topics whose custom level came from patterns

// Topic fields are read by module code on any thread without a lock; store them atomically.
void store_level(struct oru_log_topic *topic, enum oru_log_level level, bool custom)
{
	__atomic_store_n(&topic->level, level, __ATOMIC_RELAXED);
	// Stored after the level and with release order, so a reader that loads the flag with acquire
	// and sees true also sees the level that belongs to it.
	__atomic_store_n(&topic->has_custom_level, custom, __ATOMIC_RELEASE);
}

// Applies the pattern list to one topic; registry_mutex held.
void apply_patterns(struct oru_log_topic *topic)
{
	if (topic == nullptr || topic->topic == nullptr)
		return;
	auto was = std::find(customized.begin(), customized.end(), topic);
	// The first match wins, so order matters: with "a.*:4,a.b:1" the topic a.b gets 4.
	for (const level_pattern &p : patterns) {
		if (fnmatch(p.glob.c_str(), topic->topic, 0) == 0) {
			store_level(topic, p.level, true);
			if (was == customized.end())
				customized.push_back(topic);
			return;
		}
	}
	// Nothing matches any more. The custom flag is cleared only if a pattern had set it; a custom
	// level the module chose itself, never touched by a pattern, stays.
	if (was != customized.end()) {
		store_level(topic, topic->level, false);
		customized.erase(was);
	}
}

char level_letter(enum oru_log_level level)
{
	switch (level) {
	case ORU_LOG_LEVEL_ERROR:
		return 'E';
	case ORU_LOG_LEVEL_WARN:
		return 'W';
	case ORU_LOG_LEVEL_INFO:
		return 'I';
	case ORU_LOG_LEVEL_DEBUG:
		return 'D';
	case ORU_LOG_LEVEL_TRACE:
		return 'T';
	// ORU_LOG_LEVEL_NONE ends up here too.
	default:
		return '?';
	}
}

// Rewrites fmt into out with every "%m" replaced by err_text, whose own '%' are doubled. False
// when the result does not fit; "%%" is kept as it is so "%%m" stays a literal "%m".
bool expand_errno(const char *fmt, const char *err_text, char *out, size_t size)
{
	size_t o = 0;
	auto put = [&](char c) {
		// Keeps one byte back for the terminator: a size of 1024 holds at most 1023 characters.
		if (o + 1 >= size)
			return false;
		out[o++] = c;
		return true;
	};
	for (const char *p = fmt; *p != '\0'; p++) {
		if (*p != '%') {
			if (!put(*p))
				return false;
			continue;
		}
		if (p[1] == 'm') {
			for (const char *e = err_text; *e != '\0'; e++) {
				// The result is used as a printf format, so an error text of "50% full" must go in
				// as "50%% full" to print unchanged.
				if (*e == '%' && !put('%'))
					return false;
				if (!put(*e))
					return false;
			}
			p++;
			continue;
		}
		// For other conversions only the '%' is copied here; the rest, such as the "d" of "%d",
		// follows as plain characters in the next rounds.
		if (!put('%'))
			return false;
		if (p[1] == '%') {
			if (!put('%'))
				return false;
			p++;
		}
	}
	out[o] = '\0';
	return true;
}

void logtv_method(void *, enum oru_log_level level, const struct oru_log_topic *topic, const char *file,
		  int line, const char *func, const char *fmt, va_list args)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
	qv_log_logtv(level, topic, file, line, func, fmt, args);
#pragma GCC diagnostic pop
}

void topic_init_method(void *, struct oru_log_topic *topic)
{
	const qv::host::detail::host_code_scope host_code;
	std::lock_guard<std::mutex> lock(registry_mutex);
	apply_patterns(topic);
}

const struct oru_log_methods log_methods = {
	.version = ORU_VERSION_LOG_METHODS,
	.logtv = logtv_method,
	.topic_init = topic_init_method,
};

struct oru_log host_logger = {
	.iface = {.type = ORU_TYPE_INTERFACE_Log, .version = 0, .cb = {.funcs = &log_methods, .data = nullptr}},
	.level = ORU_LOG_LEVEL_WARN,
};

} // namespace

void set_log_fd(int fd)
{
	out_fd.store(fd < 0 ? STDERR_FILENO : fd);
}

void set_log_level(int level)
{
	// Out-of-range values are clamped, 9 to 5 and -3 to 0. The level is kept twice: the writer
	// filters by qv_log_level, while host_logger is what qv_log_get hands out.
	const auto l = static_cast<enum oru_log_level>(std::clamp(level, 0, 5));
	__atomic_store_n(&qv_log_level, l, __ATOMIC_RELAXED);
	host_logger.level = l;
}

int log_level()
{
	return __atomic_load_n(&qv_log_level, __ATOMIC_RELAXED);
}

int set_log_topics(std::string_view text)
{
	std::vector<level_pattern> parsed;
	size_t pos = 0;
	// pos ends at size + 1, past the last item. Empty text gives one empty item, which is skipped,
	// so it clears the pattern list.
	while (pos <= text.size()) {
		size_t comma = text.find(',', pos);
		if (comma == std::string_view::npos)
			comma = text.size();
		std::string_view item = text.substr(pos, comma - pos);
		while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
			item.remove_prefix(1);
		while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
			item.remove_suffix(1);
		pos = comma + 1;
		if (item.empty())
			continue;
		// The last colon splits the item, so the glob may contain colons: "a:b:3" is glob "a:b" at
		// level 3. Exactly one digit must follow; "x:12" is refused. An error returns before the
		// lock is taken, leaving the old patterns in force.
		const size_t colon = item.rfind(':');
		if (colon == std::string_view::npos || colon == 0 || colon + 2 != item.size() ||
		    item[colon + 1] < '0' || item[colon + 1] > '5')
			return -EINVAL;
		parsed.push_back({std::string(item.substr(0, colon)),
				  static_cast<enum oru_log_level>(item[colon + 1] - '0')});
	}
	std::lock_guard<std::mutex> lock(registry_mutex);
	patterns = std::move(parsed);
	for (struct oru_log_topic *t : topics)
		apply_patterns(t);
	return 0;
}

std::vector<std::string> registered_log_topics()
{
	std::lock_guard<std::mutex> lock(registry_mutex);
	std::vector<std::string> names;
	for (const struct oru_log_topic *t : topics)
		names.emplace_back(t->topic != nullptr ? t->topic : "");
	return names;
}

log_capture::log_capture()
{
	fd_ = memfd_create("qv-log-capture", MFD_CLOEXEC);
	// Saved so that nested captures unwind correctly, provided they are destroyed in reverse
	// order.
	saved_fd_ = out_fd.load();
	if (fd_ >= 0)
		set_log_fd(fd_);
}

log_capture::~log_capture()
{
	// Switched back before the close, so that lines started afterwards do not go to a closed or
	// reused descriptor number.
	set_log_fd(saved_fd_);
	if (fd_ >= 0)
		close(fd_);
}

std::string log_capture::text() const
{
	struct stat st;
	if (fd_ < 0 || fstat(fd_, &st) != 0 || st.st_size <= 0)
		return {};
	std::string s(static_cast<size_t>(st.st_size), '\0');
	// pread leaves the file offset alone; the writer appends at that offset, so moving it would
	// make the next line overwrite earlier ones.
	const ssize_t n = pread(fd_, s.data(), s.size(), 0);
	s.resize(n > 0 ? static_cast<size_t>(n) : 0);
	return s;
}

void log_capture::clear()
{
	if (fd_ < 0)
		return;
	// Truncating does not move the offset. Without the seek, a line written after 80 captured
	// bytes would land at offset 80, behind 80 zero bytes.
	if (ftruncate(fd_, 0) == 0)
		lseek(fd_, 0, SEEK_SET);
}

namespace detail {
std::vector<struct oru_log_topic *> registered_topic_pointers()
{
	// Returns a copy, so the caller can unregister topics while walking it; the mutex is not
	// recursive and the list would change underneath.
	std::lock_guard<std::mutex> lock(registry_mutex);
	return topics;
}

struct oru_log_topic host_topic = {0, "host", ORU_LOG_LEVEL_NONE, false};
}

} // namespace qv::host

using namespace qv::host;

struct oru_log *qv_log_get(void)
{
	return &host_logger;
}

void qv_log_topic_register(struct oru_log_topic *topic)
{
	const qv::host::detail::host_code_scope host_code;
	if (topic == nullptr)
		return;
	std::lock_guard<std::mutex> lock(registry_mutex);
	if (std::find(topics.begin(), topics.end(), topic) == topics.end())
		topics.push_back(topic);
	apply_patterns(topic);
}

void qv_log_topic_unregister(struct oru_log_topic *topic)
{
	const qv::host::detail::host_code_scope host_code;
	std::lock_guard<std::mutex> lock(registry_mutex);
	topics.erase(std::remove(topics.begin(), topics.end(), topic), topics.end());
	// Forgotten here as well, or a later topic at the same address would pass for one customized
	// by a pattern and could lose its own custom flag.
	customized.erase(std::remove(customized.begin(), customized.end(), topic), customized.end());
}

void qv_log_logtv(enum oru_log_level level, const struct oru_log_topic *topic, const char *file, int line,
		  const char *func, const char *fmt, va_list args)
{
	const qv::host::detail::host_code_scope host_code;
	const int saved_errno = errno;
	if (!oru_log_topic_enabled(topic, level, __atomic_load_n(&qv_log_level, __ATOMIC_RELAXED)))
		return;

	char err_buf[256];
	// The GNU strerror_r may return a static string and leave err_buf unused, so only the returned
	// pointer counts.
	const char *err_text = strerror_r(saved_errno, err_buf, sizeof(err_buf));
	char fmt_buf[1024];
	if (fmt == nullptr)
		fmt = "";
	// When the rewrite does not fit, the plain format still works: glibc's printf knows %m.
	const char *use_fmt = expand_errno(fmt, err_text, fmt_buf, sizeof(fmt_buf)) ? fmt_buf : fmt;

	const char *base = file != nullptr ? strrchr(file, '/') : nullptr;
	base = base != nullptr ? base + 1 : (file != nullptr ? file : "?");

	char out[4096];
	const size_t cap = sizeof(out) - 1; // room for the newline
	int n = snprintf(out, cap, "[%c][%s] %s:%d %s(): ", level_letter(level),
			 topic != nullptr && topic->topic != nullptr ? topic->topic : "", base, line,
			 func != nullptr ? func : "?");
	// snprintf returns the length it wanted, not what it wrote, hence the cap at 4094. A prefix
	// that long leaves room for just the terminator, and the message adds nothing.
	size_t len = n < 0 ? 0 : std::min(static_cast<size_t>(n), cap - 1);
	// The calls above may have changed errno, and a "%m" still in the fallback format reads it
	// during vsnprintf.
	errno = saved_errno;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
	n = vsnprintf(out + len, cap - len, use_fmt, args);
#pragma GCC diagnostic pop
	if (n > 0)
		len += std::min(static_cast<size_t>(n), cap - len - 1);
	// Overwrites the terminator. With a 30-byte prefix and a 5000-byte message, len stops at 4094
	// and the line is 4095 bytes with its newline.
	out[len++] = '\n';
	const int fd = out_fd.load(std::memory_order_relaxed);
	// A short write continues where it stopped; an error or zero drops the rest of the line
	// instead of retrying.
	for (size_t done = 0; done < len;) {
		const ssize_t w = write(fd, out + done, len - done);
		if (w <= 0)
			break;
		done += static_cast<size_t>(w);
	}
	errno = saved_errno;
}

void qv_log_logt(enum oru_log_level level, const struct oru_log_topic *topic, const char *file, int line,
		 const char *func, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	qv_log_logtv(level, topic, file, line, func, fmt, args);
	va_end(args);
}
