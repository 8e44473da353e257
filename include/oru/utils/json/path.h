/* Which scans the tokenizer and the string decoder use, chosen once per program part (each
 * translation unit that includes the library) on first use, and forced by tests so that one
 * binary runs every path on any processor.
 *
 *   ORU_JSON_PATH_PORTABLE  the byte-at-a-time walk and decoder: the definition of the results
 *   ORU_JSON_PATH_SSE2      16-byte scans, 64-byte block skipping, the 32-byte token step
 *   ORU_JSON_PATH_AVX2      the same with 32-byte loads, where the processor has AVX2, BMI1,
 *                           BMI2 and PCLMUL
 *
 * The processor's features are read with CPUID and XGETBV on the first call that needs them,
 * not by a load-time constructor. The SIMD paths are built on x86-64 with GCC or clang;
 * ORU_JSON_NO_AVX2 leaves the AVX2 code out and ORU_JSON_NO_SIMD every wide scan. Every path gives the same tokens, positions, states and
 * decoded bytes. */
#ifndef ORU_UTILS_JSON_PATH_H
#define ORU_UTILS_JSON_PATH_H

#include <errno.h>
#include <stdbool.h>
#include <stdint.h>

#if defined(__SSE2__) && !defined(ORU_JSON_NO_SIMD) && (defined(__GNUC__) || defined(__clang__))
#define ORU_JSON_PRIV_SSE2 1
#include <emmintrin.h>
#else
#define ORU_JSON_PRIV_SSE2 0
#endif

#if ORU_JSON_PRIV_SSE2 && defined(__x86_64__) && !defined(ORU_JSON_NO_AVX2)
#define ORU_JSON_PRIV_AVX2 1
#include <immintrin.h>
#define ORU_JSON_PRIV_AVX2_FN __attribute__((target("avx2,bmi,bmi2,popcnt,pclmul")))
#else
#define ORU_JSON_PRIV_AVX2 0
#endif

#if defined(__GNUC__) || defined(__clang__)
#define ORU_JSON_PRIV_ALWAYS_INLINE __attribute__((always_inline)) inline
#define ORU_JSON_PRIV_NOINLINE __attribute__((noinline, unused))
#define ORU_JSON_PRIV_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define ORU_JSON_PRIV_LIKELY(x) __builtin_expect(!!(x), 1)
#else
#define ORU_JSON_PRIV_ALWAYS_INLINE inline
#define ORU_JSON_PRIV_NOINLINE
#define ORU_JSON_PRIV_UNLIKELY(x) (x)
#define ORU_JSON_PRIV_LIKELY(x) (x)
#endif

enum oru_json_path {
	ORU_JSON_PATH_AUTO = 0, /* the fastest that this build and processor have */
	ORU_JSON_PATH_PORTABLE = 1,
	ORU_JSON_PATH_SSE2 = 2,
	ORU_JSON_PATH_AVX2 = 3,
};

/* The path in use, 0 until the first call chooses it. Read and written with relaxed atomics:
 * threads that race on the first choice store the same value. */
static int oru_json_priv_path_choice;

/* What the processor offers, read with CPUID and XGETBV themselves: no run-time library's
 * feature table, whose constructor would run CPUID at every load of every program part that
 * includes the tokenizer (under a hypervisor each CPUID is a trap). Bit 0 is set once read. */
enum {
	ORU_JSON_PRIV_CPU_READ = 1,
	ORU_JSON_PRIV_CPU_AVX2 = 2, /* AVX2, BMI1, BMI2, POPCNT, PCLMUL, with the YMM state enabled */
};

#if ORU_JSON_PRIV_AVX2
static inline void oru_json_priv_cpuid(uint32_t leaf, uint32_t sub, uint32_t r[4])
{
	__asm__ __volatile__("cpuid" : "=a"(r[0]), "=b"(r[1]), "=c"(r[2]), "=d"(r[3]) : "a"(leaf), "c"(sub));
}

static inline uint32_t oru_json_priv_cpu_read(void)
{
	uint32_t r[4], f = ORU_JSON_PRIV_CPU_READ;
	oru_json_priv_cpuid(0, 0, r);
	const uint32_t max_leaf = r[0];
	if (max_leaf < 7)
		return f;
	oru_json_priv_cpuid(1, 0, r);
	const uint32_t ecx1 = r[2];
	/* PCLMUL 1, POPCNT 23, OSXSAVE 27, AVX 28 */
	const uint32_t need1 = (1u << 1) | (1u << 23) | (1u << 27) | (1u << 28);
	if ((ecx1 & need1) != need1)
		return f;
	uint32_t xcr0_lo, xcr0_hi;
	__asm__ __volatile__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
	(void)xcr0_hi;
	if ((xcr0_lo & 0x6) != 0x6) /* the XMM and YMM state */
		return f;
	oru_json_priv_cpuid(7, 0, r);
	const uint32_t ebx7 = r[1];
	/* BMI1 3, AVX2 5, BMI2 8 */
	const uint32_t need7 = (1u << 3) | (1u << 5) | (1u << 8);
	if ((ebx7 & need7) != need7)
		return f;
	return f | ORU_JSON_PRIV_CPU_AVX2;
}
#endif

/* The features, read on the first call that needs them. */
static uint32_t oru_json_priv_cpu_flags;

static inline uint32_t oru_json_priv_cpu(void)
{
#if ORU_JSON_PRIV_AVX2
#if defined(__GNUC__) || defined(__clang__)
	uint32_t f = __atomic_load_n(&oru_json_priv_cpu_flags, __ATOMIC_RELAXED);
	if (ORU_JSON_PRIV_UNLIKELY(f == 0)) {
		f = oru_json_priv_cpu_read();
		__atomic_store_n(&oru_json_priv_cpu_flags, f, __ATOMIC_RELAXED);
	}
#else
	uint32_t f = oru_json_priv_cpu_flags;
	if (f == 0)
		oru_json_priv_cpu_flags = f = oru_json_priv_cpu_read();
#endif
	return f;
#else
	(void)oru_json_priv_cpu_flags;
	return ORU_JSON_PRIV_CPU_READ;
#endif
}

/* Whether this build and this processor have path. */
static inline bool oru_json_path_available(enum oru_json_path path)
{
	switch (path) {
	case ORU_JSON_PATH_PORTABLE:
		return true;
	case ORU_JSON_PATH_SSE2:
		return ORU_JSON_PRIV_SSE2;
	case ORU_JSON_PATH_AVX2:
		return ORU_JSON_PRIV_AVX2 && (oru_json_priv_cpu() & ORU_JSON_PRIV_CPU_AVX2);
	default:
		return false;
	}
}

static inline enum oru_json_path oru_json_priv_best_path(void)
{
	if (oru_json_path_available(ORU_JSON_PATH_AVX2))
		return ORU_JSON_PATH_AVX2;
	if (oru_json_path_available(ORU_JSON_PATH_SSE2))
		return ORU_JSON_PATH_SSE2;
	return ORU_JSON_PATH_PORTABLE;
}

#if defined(__GNUC__) || defined(__clang__)
#define ORU_JSON_PRIV_LOAD_PATH() __atomic_load_n(&oru_json_priv_path_choice, __ATOMIC_RELAXED)
#define ORU_JSON_PRIV_STORE_PATH(p) __atomic_store_n(&oru_json_priv_path_choice, (p), __ATOMIC_RELAXED)
#else
#define ORU_JSON_PRIV_LOAD_PATH() (oru_json_priv_path_choice)
#define ORU_JSON_PRIV_STORE_PATH(p) (oru_json_priv_path_choice = (p))
#endif

/* The first choice, out of line so that every caller keeps only a load and a test. */
ORU_JSON_PRIV_NOINLINE static int oru_json_priv_choose_path(void)
{
	const int p = (int)oru_json_priv_best_path();
	ORU_JSON_PRIV_STORE_PATH(p);
	return p;
}

/* The path in use, choosing the best one on first use. */
static inline enum oru_json_path oru_json_get_path(void)
{
	int p = ORU_JSON_PRIV_LOAD_PATH();
	if (ORU_JSON_PRIV_UNLIKELY(p == 0))
		p = oru_json_priv_choose_path();
	return (enum oru_json_path)p;
}

/* Forces a path (ORU_JSON_PATH_AUTO chooses the best again) for the calls made from this
 * translation unit. Returns 0, or -ENOTSUP when this build or processor lacks it (nothing
 * changes then). Meant for tests and benchmarks: set it before any walk starts. */
static inline int oru_json_set_path(enum oru_json_path path)
{
	if (path == ORU_JSON_PATH_AUTO)
		path = oru_json_priv_best_path();
	if (!oru_json_path_available(path))
		return -ENOTSUP;
	ORU_JSON_PRIV_STORE_PATH((int)path);
	return 0;
}

#endif /* ORU_UTILS_JSON_PATH_H */
