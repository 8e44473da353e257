// The form of one interposed call that a real-time thread must not make: noted for the driver
// whose thread makes it, then forwarded unchanged to the next definition (errno left as the call
// set it). Included by the files that define the interposers; each call is noexcept exactly where
// libc declares it so: the calls that are no cancellation points.
#pragma once

#include "host/internal.h"

#include <atomic>

#define QV_RT_CALL(spec, ret, name, kind, params, args)                                            \
	extern "C" ret name params spec                                                              \
	{                                                                                            \
		static std::atomic<ret(*) params> next{nullptr};                                     \
		qv::host::detail::rt_note_call(#name, qv::host::detail::rt_kind::kind);              \
		return qv::host::detail::rt_next(next, #name) args;                                  \
	}
#define QV_NOEXCEPT noexcept
#define QV_MAY_THROW
