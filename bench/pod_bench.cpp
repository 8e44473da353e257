// Cost of building the raw audio format object, next to a memcpy limit row.
//
// Rows (one object per iteration, into a 1024-byte stack buffer as the module uses):
//   build_default    the module's default description: S16LE, 48000 Hz, FL FR (168 bytes)
//   build_64ch       64 channels with positions (416 bytes)
//   limit_memcpy_*   memcpy of the same finished bytes into the same kind of buffer: a bound on
//                    writing the object at all
// The "allocs_per_object" counter counts every operator new, malloc, calloc and realloc made
// while the rows run; the builder must make none. Compare each build row's time per iteration
// with its limit row.

#include <benchmark/benchmark.h>

#include <oru/param/audio/raw-utils.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

// --- allocation counting -------------------------------------------------------------------
// The binary's own malloc family and operator new/delete count and forward to the C library's
// allocator entry points, so every allocation of the process (benchmark framework included) is
// seen; the rows read the count around their timed loops only.

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void __libc_free(void *);

namespace {
std::atomic<uint64_t> allocations{0};
}

extern "C" void *malloc(size_t size)
{
	allocations.fetch_add(1, std::memory_order_relaxed);
	return __libc_malloc(size);
}

extern "C" void *calloc(size_t n, size_t size)
{
	allocations.fetch_add(1, std::memory_order_relaxed);
	return __libc_calloc(n, size);
}

extern "C" void *realloc(void *p, size_t size)
{
	allocations.fetch_add(1, std::memory_order_relaxed);
	return __libc_realloc(p, size);
}

extern "C" void free(void *p)
{
	__libc_free(p);
}

void *operator new(size_t size)
{
	allocations.fetch_add(1, std::memory_order_relaxed);
	if (void *p = __libc_malloc(size ? size : 1))
		return p;
	throw std::bad_alloc();
}

void *operator new[](size_t size)
{
	return ::operator new(size);
}

void operator delete(void *p) noexcept
{
	__libc_free(p);
}

void operator delete[](void *p) noexcept
{
	__libc_free(p);
}

void operator delete(void *p, size_t) noexcept
{
	__libc_free(p);
}

void operator delete[](void *p, size_t) noexcept
{
	__libc_free(p);
}

namespace {

constexpr size_t buffer_size = 1024;

oru_audio_info_raw make_info(uint32_t channels)
{
	oru_audio_info_raw info;
	std::memset(&info, 0, sizeof(info));
	info.format = ORU_AUDIO_FORMAT_S16_LE;
	info.rate = 48000;
	info.channels = channels;
	for (uint32_t i = 0; i < ORU_AUDIO_MAX_CHANNELS; i++)
		info.position[i] = channels == 2 ? ORU_AUDIO_CHANNEL_FL + i : ORU_AUDIO_CHANNEL_AUX0 + i;
	return info;
}

const oru_audio_info_raw default_info = make_info(2);
const oru_audio_info_raw wide_info = make_info(64);

// A row reports 0 allocations only if counting is known to work: one probe malloc must be seen.
bool counting_works()
{
	const uint64_t before = allocations.load(std::memory_order_relaxed);
	void *volatile probe = std::malloc(16);
	std::free(probe);
	return allocations.load(std::memory_order_relaxed) == before + 1;
}

void set_allocs(benchmark::State &state, uint64_t before)
{
	const uint64_t made = allocations.load(std::memory_order_relaxed) - before;
	state.counters["allocs_per_object"] =
		benchmark::Counter(static_cast<double>(made), benchmark::Counter::kAvgIterations);
}

void build_row(benchmark::State &state, const oru_audio_info_raw &info, uint32_t expected)
{
	if (!counting_works()) {
		state.SkipWithError("allocation counting is not active");
		return;
	}
	const uint64_t before = allocations.load(std::memory_order_relaxed);
	for (auto _ : state) {
		alignas(8) uint8_t buf[buffer_size];
		oru_pod_builder b;
		oru_pod_builder_init(&b, buf, sizeof(buf));
		benchmark::DoNotOptimize(&info);
		oru_pod *pod = oru_format_audio_raw_build(&b, ORU_PARAM_EnumFormat, &info);
		benchmark::DoNotOptimize(pod);
		benchmark::ClobberMemory();
	}
	set_allocs(state, before);
	// one more outside the timing, to check the row builds what it claims
	alignas(8) uint8_t buf[buffer_size];
	oru_pod_builder b;
	oru_pod_builder_init(&b, buf, sizeof(buf));
	if (oru_format_audio_raw_build(&b, ORU_PARAM_EnumFormat, &info) == nullptr || b.state.offset != expected)
		state.SkipWithError("the object is not what the row expects");
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * expected);
}

void memcpy_row(benchmark::State &state, const oru_audio_info_raw &info, uint32_t expected)
{
	alignas(8) uint8_t finished[buffer_size];
	oru_pod_builder b;
	oru_pod_builder_init(&b, finished, sizeof(finished));
	if (oru_format_audio_raw_build(&b, ORU_PARAM_EnumFormat, &info) == nullptr || b.state.offset != expected) {
		state.SkipWithError("the object is not what the row expects");
		return;
	}
	size_t n = b.state.offset;
	const uint64_t before = allocations.load(std::memory_order_relaxed);
	for (auto _ : state) {
		alignas(8) uint8_t buf[buffer_size];
		benchmark::DoNotOptimize(n);	// a length the compiler cannot fold
		std::memcpy(buf, finished, n);
		benchmark::DoNotOptimize(buf);
		benchmark::ClobberMemory();
	}
	set_allocs(state, before);
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * expected);
}

void build_default(benchmark::State &state)
{
	build_row(state, default_info, 168);
}

void limit_memcpy_default(benchmark::State &state)
{
	memcpy_row(state, default_info, 168);
}

void build_64ch(benchmark::State &state)
{
	build_row(state, wide_info, 416);
}

void limit_memcpy_64ch(benchmark::State &state)
{
	memcpy_row(state, wide_info, 416);
}

BENCHMARK(build_default);
BENCHMARK(limit_memcpy_default);
BENCHMARK(build_64ch);
BENCHMARK(limit_memcpy_64ch);

} // namespace

BENCHMARK_MAIN();
