// The stdio calls a real-time thread must not make, interposed as rt_calls.cpp does the others.
//
// Built without inlining: with optimisation, libc's header defines some of these (putchar,
// vprintf) as inline functions of its own, which a definition here would clash with.
#include "host/internal.h"
#include "host/rt_call.h"

#include <stdio.h>

#include <atomic>
#include <cstdarg>

namespace {

using qv::host::detail::rt_kind;
using qv::host::detail::rt_next;
using qv::host::detail::rt_note_call;

} // namespace


// Each wrapper notes the call before forwarding it, so a call that then fails is counted too. The
// atomic in each expansion is its own static, so each name keeps its own next definition. fdopen
// is the one call here marked noexcept; the rest must stay able to throw, because thread
// cancellation unwinds through them. The variadic forms further down cannot pass on their
// arguments as they are, so they build a va_list and call the next definition of the v form. That
// lookup skips the vprintf and vfprintf defined here, so one printf is noted once, as printf, and
// not again as vprintf.
QV_RT_CALL(QV_MAY_THROW, int, puts, stdio, (const char *s), (s))
QV_RT_CALL(QV_MAY_THROW, int, fputs, stdio, (const char *s, FILE *f), (s, f))
QV_RT_CALL(QV_MAY_THROW, int, fputc, stdio, (int c, FILE *f), (c, f))
QV_RT_CALL(QV_MAY_THROW, int, putc, stdio, (int c, FILE *f), (c, f))
QV_RT_CALL(QV_MAY_THROW, int, putchar, stdio, (int c), (c))
QV_RT_CALL(QV_MAY_THROW, size_t, fwrite, stdio, (const void *p, size_t size, size_t n, FILE *f), (p, size, n, f))
QV_RT_CALL(QV_MAY_THROW, size_t, fread, stdio, (void *p, size_t size, size_t n, FILE *f), (p, size, n, f))
QV_RT_CALL(QV_MAY_THROW, char *, fgets, stdio, (char *s, int n, FILE *f), (s, n, f))
QV_RT_CALL(QV_MAY_THROW, int, fgetc, stdio, (FILE * f), (f))
QV_RT_CALL(QV_MAY_THROW, FILE *, fopen, stdio, (const char *path, const char *mode), (path, mode))
QV_RT_CALL(QV_MAY_THROW, FILE *, fopen64, stdio, (const char *path, const char *mode), (path, mode))
QV_RT_CALL(QV_NOEXCEPT, FILE *, fdopen, stdio, (int fd, const char *mode), (fd, mode))
QV_RT_CALL(QV_MAY_THROW, int, fclose, stdio, (FILE * f), (f))
QV_RT_CALL(QV_MAY_THROW, int, fflush, stdio, (FILE * f), (f))
QV_RT_CALL(QV_MAY_THROW, int, vprintf, stdio, (const char *fmt, va_list ap), (fmt, ap))
QV_RT_CALL(QV_MAY_THROW, int, vfprintf, stdio, (FILE * f, const char *fmt, va_list ap), (f, fmt, ap))
QV_RT_CALL(QV_MAY_THROW, int, vdprintf, stdio, (int fd, const char *fmt, va_list ap), (fd, fmt, ap))

#undef QV_RT_CALL
#undef QV_NOEXCEPT
#undef QV_MAY_THROW

// The formatting calls forward to the next definition of their va_list form.
#define QV_RT_PRINTF(name, vname, params, pre_args, last)                                            \
	extern "C" int name params                                                                   \
	{                                                                                            \
		static std::atomic<int (*)(QV_VPARAMS_##vname)> next{nullptr};                       \
		rt_note_call(#name, rt_kind::stdio);                                                 \
		va_list ap;                                                                          \
		va_start(ap, last);                                                                  \
		const int r = rt_next(next, #vname) pre_args;                                        \
		va_end(ap);                                                                          \
		return r;                                                                            \
	}
#define QV_VPARAMS_vprintf const char *, va_list
#define QV_VPARAMS_vfprintf FILE *, const char *, va_list
#define QV_VPARAMS_vdprintf int, const char *, va_list
#define QV_VPARAMS___vfprintf_chk FILE *, int, const char *, va_list
#define QV_VPARAMS___vprintf_chk int, const char *, va_list

QV_RT_PRINTF(printf, vprintf, (const char *fmt, ...), (fmt, ap), fmt)
QV_RT_PRINTF(fprintf, vfprintf, (FILE * f, const char *fmt, ...), (f, fmt, ap), fmt)
QV_RT_PRINTF(dprintf, vdprintf, (int fd, const char *fmt, ...), (fd, fmt, ap), fmt)
QV_RT_PRINTF(__printf_chk, __vprintf_chk, (int flag, const char *fmt, ...), (flag, fmt, ap), fmt)
QV_RT_PRINTF(__fprintf_chk, __vfprintf_chk, (FILE * f, int flag, const char *fmt, ...), (f, flag, fmt, ap), fmt)

#undef QV_RT_PRINTF
