/* Common definitions of the host interface. */
#ifndef QUORVEL_DEFS_H
#define QUORVEL_DEFS_H

#ifdef __cplusplus
#define QV_EXTERN_C_BEGIN extern "C" {
#define QV_EXTERN_C_END }
#else
#define QV_EXTERN_C_BEGIN
#define QV_EXTERN_C_END
#endif

/* What a module exports: its entry point and nothing else. */
#define QV_EXPORT __attribute__((visibility("default")))

#define QV_PRINTF_FUNC(fmt, first) __attribute__((format(printf, fmt, first)))

/* Version of the host library this interface describes. */
#define QV_API_VERSION "0.3"

#endif /* QUORVEL_DEFS_H */
