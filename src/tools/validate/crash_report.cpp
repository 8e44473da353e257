// The crash handler of crash_report.h.
#include "crash_report.h"

#include "host/elf_symbols.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace qv::validate {
namespace {

int result_channel = -1;
// The process that installed the handler: a child it forks (a check's trial) inherits the
// handler but not the result channel's use, which is its parent's.
pid_t installer = -1;
// What each signal had before: a sanitizer's handler is called after this one.
constexpr int max_signal = 65;
struct sigaction previous[max_signal];

// ---- text into a fixed buffer

struct text {
	char buf[4096];
	size_t n = 0;
	void add(const char *s)
	{
		while (s != nullptr && *s != '\0' && n < sizeof(buf) - 1)
			buf[n++] = *s++;
		buf[n] = '\0';
	}
	void add_hex(uint64_t v)
	{
		char digits[19] = "0x";
		char rev[16];
		int k = 0;
		do {
			rev[k++] = "0123456789abcdef"[v & 0xf];
			v >>= 4;
		} while (v != 0);
		int i = 2;
		while (k > 0)
			digits[i++] = rev[--k];
		digits[i] = '\0';
		add(digits);
	}
};

void write_all(int fd, const char *p, size_t n)
{
	while (n > 0) {
		const ssize_t w = write(fd, p, n);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return;
		p += w;
		n -= static_cast<size_t>(w);
	}
}

// ---- which library holds an address: /proc/self/maps, read line by line

uint64_t parse_hex(const char *&p)
{
	uint64_t v = 0;
	for (;; p++) {
		const char c = *p;
		if (c >= '0' && c <= '9')
			v = v * 16 + static_cast<uint64_t>(c - '0');
		else if (c >= 'a' && c <= 'f')
			v = v * 16 + static_cast<uint64_t>(c - 'a' + 10);
		else
			return v;
	}
}

struct mapping {
	char path[1024];
	uint64_t base = 0; // start of the file's lowest mapping
	bool found = false;
};

struct maps_scan {
	uint64_t addr;
	mapping *out;
	// the last mapping of a file at offset 0, the base of its later mappings
	char last_path[1024] = {};
	uint64_t last_base = 0;

	void line(const char *l)
	{
		if (out->found)
			return;
		const char *p = l;
		const uint64_t start = parse_hex(p);
		if (*p++ != '-')
			return;
		const uint64_t end = parse_hex(p);
		while (*p == ' ')
			p++;
		while (*p != ' ' && *p != '\0') // permissions
			p++;
		while (*p == ' ')
			p++;
		const uint64_t offset = parse_hex(p);
		for (int field = 0; field < 2; field++) { // device, inode
			while (*p == ' ')
				p++;
			while (*p != ' ' && *p != '\0')
				p++;
		}
		while (*p == ' ')
			p++;
		const char *path = p;
		if (*path != '/')
			return;
		if (offset == 0) {
			strncpy(last_path, path, sizeof(last_path) - 1);
			last_base = start;
		}
		if (addr < start || addr >= end)
			return;
		strncpy(out->path, path, sizeof(out->path) - 1);
		out->path[sizeof(out->path) - 1] = '\0';
		out->base = strcmp(last_path, path) == 0 ? last_base : start - offset;
		out->found = true;
	}
};

bool find_mapping(uint64_t addr, mapping *out)
{
	const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	maps_scan scan{addr, out};
	static char line[2048];
	size_t have = 0;
	char chunk[4096];
	for (;;) {
		const ssize_t n = read(fd, chunk, sizeof(chunk));
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		for (ssize_t i = 0; i < n && !out->found; i++) {
			if (chunk[i] == '\n') {
				line[have] = '\0';
				scan.line(line);
				have = 0;
			} else if (have < sizeof(line) - 1) {
				line[have++] = chunk[i];
			}
		}
		if (out->found)
			break;
	}
	close(fd);
	return out->found;
}

// "f+0x1c (libm.so)", "0x7f12 (libm.so)" or "0x7f12". true when the address is in libc.
bool describe(text &t, uint64_t addr)
{
	static mapping m;
	m = mapping{};
	if (!find_mapping(addr, &m)) {
		t.add_hex(addr);
		return false;
	}
	const char *slash = strrchr(m.path, '/');
	const char *file = slash != nullptr ? slash + 1 : m.path;
	static char name[256];
	uint64_t off = 0;
	if (qv::host::elf_function_at(m.path, addr - m.base, name, sizeof(name), &off)) {
		t.add(name);
		t.add("+");
		t.add_hex(off);
	} else {
		t.add_hex(addr);
	}
	t.add(" (");
	t.add(file);
	t.add(")");
	return strncmp(file, "libc.so", 7) == 0;
}

// ---- the stack

constexpr int max_frames = 32;

struct frames {
	uint64_t pc[max_frames];
	int n = 0;
};

_Unwind_Reason_Code collect(struct _Unwind_Context *ctx, void *arg)
{
	auto *f = static_cast<frames *>(arg);
	if (f->n >= max_frames)
		return _URC_END_OF_STACK;
	const uintptr_t ip = _Unwind_GetIP(ctx);
	if (ip == 0)
		return _URC_END_OF_STACK;
	f->pc[f->n++] = ip;
	return _URC_NO_REASON;
}

uint64_t faulting_pc(const void *uc)
{
	const auto *u = static_cast<const ucontext_t *>(uc);
#if defined(__x86_64__)
	return static_cast<uint64_t>(u->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
	return u->uc_mcontext.pc;
#else
	(void)u;
	return 0;
#endif
}

// JSON string contents: quotes, backslashes and control bytes escaped.
void add_json_escaped(text &t, const char *s)
{
	for (; *s != '\0'; s++) {
		const auto c = static_cast<unsigned char>(*s);
		if (c == '"' || c == '\\') {
			const char e[3] = {'\\', static_cast<char>(c), '\0'};
			t.add(e);
		} else if (c < 0x20) {
			t.add("\\u00");
			const char h[3] = {"0123456789abcdef"[c >> 4], "0123456789abcdef"[c & 0xf], '\0'};
			t.add(h);
		} else {
			const char one[2] = {static_cast<char>(c), '\0'};
			t.add(one);
		}
	}
}

// Whether a crash was reported already: a sanitizer's handler that aborts after its report comes
// back here with SIGABRT, and the first report is the one that says where.
volatile sig_atomic_t reported = 0;

// The handler there was before, for sig: true when it took the signal.
bool pass_on(int sig, siginfo_t *info, void *uc)
{
	const struct sigaction &before = previous[sig < max_signal ? sig : 0];
	if ((before.sa_flags & SA_SIGINFO) != 0 && before.sa_sigaction != nullptr) {
		before.sa_sigaction(sig, info, uc);
		return true;
	}
	if ((before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
		before.sa_handler(sig);
		return true;
	}
	return false;
}

// Dies of the signal as without the handler: a fault repeats once the handler returns, a signal
// sent (abort's, a kill) is sent again and comes once the handler is left.
void die_of(int sig, const siginfo_t *info)
{
	struct sigaction dfl = {};
	dfl.sa_handler = SIG_DFL;
	sigemptyset(&dfl.sa_mask);
	sigaction(sig, &dfl, nullptr);
	if (info->si_code <= 0)
		raise(sig);
}

void on_crash(int sig, siginfo_t *info, void *uc)
{
	const int saved_errno = errno;
	if (reported) {
		if (!pass_on(sig, info, uc))
			die_of(sig, info);
		errno = saved_errno;
		return;
	}
	reported = 1;
	static text reason;
	reason.n = 0;
	reason.buf[0] = '\0';
	const char *abbrev = sigabbrev_np(sig);
	const char *descr = sigdescr_np(sig);
	reason.add("killed by signal SIG");
	reason.add(abbrev != nullptr ? abbrev : "?");
	reason.add(" (");
	reason.add(descr != nullptr ? descr : "unknown");
	reason.add(")");
	if (sig == SIGSEGV || sig == SIGBUS) {
		reason.add(" at address ");
		reason.add_hex(reinterpret_cast<uintptr_t>(info->si_addr));
	}

	// The faulting frame from the signal's context (abort's from the stack: it is raised
	// inside libc), then its callers as the unwinder finds them past the signal frame.
	static frames f;
	f.n = 0;
	_Unwind_Backtrace(collect, &f);
	const uint64_t pc = faulting_pc(uc);
	int at = -1;
	for (int i = 0; i < f.n && at < 0; i++)
		if (f.pc[i] == pc || f.pc[i] == pc + 1)
			at = i;
	if (pc != 0) {
		reason.add(" in ");
		describe(reason, pc);
	}
	// Its callers: through libc (abort, raise) and then two more, the module's code among them.
	for (int i = at + 1, outside = 0, shown = 0; at >= 0 && i < f.n && outside < 2 && shown < 6; i++, shown++) {
		reason.add(shown == 0 ? ", called from " : ", from ");
		// a return address: the call is just before it
		if (!describe(reason, f.pc[i] - 1))
			outside++;
	}

	static text json;
	json.n = 0;
	json.buf[0] = '\0';
	json.add("{\"verdict\":\"fail\",\"reason\":\"");
	add_json_escaped(json, reason.buf);
	json.add("\",\"figures\":{},\"input\":null}");
	if (result_channel >= 0 && getpid() == installer)
		write_all(result_channel, json.buf, json.n);
	write_all(2, "quorvel-validate: the check crashed: ", 37);
	write_all(2, reason.buf, reason.n);
	write_all(2, "\n", 1);

	// A sanitizer's handler reports next, and ends the process its own way.
	errno = saved_errno;
	if (!pass_on(sig, info, uc))
		die_of(sig, info);
}

} // namespace

void install_crash_report(int result_fd)
{
	result_channel = result_fd;
	installer = getpid();
	// the unwinder's first use may set things up: not in the handler
	static frames warm;
	_Unwind_Backtrace(collect, &warm);
	for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
		struct sigaction old = {};
		if (sigaction(sig, nullptr, &old) != 0)
			continue;
		if ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_IGN)
			continue;
		previous[sig] = old;
		struct sigaction sa = {};
		sa.sa_sigaction = on_crash;
		sa.sa_flags = SA_SIGINFO;
		sigemptyset(&sa.sa_mask);
		sigaction(sig, &sa, nullptr);
	}
}

} // namespace qv::validate
