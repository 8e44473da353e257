// The cost of loading and unloading the velloc module, beside that of an empty shared object in
// the same run:
//   dlopen_dlclose/velloc       dlopen (RTLD_NOW | RTLD_LOCAL) and dlclose of the module, the
//                               host library it links already loaded, as in a host
//   dlopen_dlclose/limit_empty  the same with a shared object that holds one function
// Whatever a module runs at load (its constructors and those of what it links in statically)
// shows as the difference. Every iteration maps the object afresh: dlclose unmaps it, which
// the row checks once before it is timed.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#ifndef QV_BENCH_VELLOC
#error "QV_BENCH_VELLOC must name the velloc module's file"
#endif
#ifndef QV_BENCH_EMPTY
#error "QV_BENCH_EMPTY must name the empty shared object's file"
#endif
#ifndef QV_BENCH_HOST_LIBRARY
#error "QV_BENCH_HOST_LIBRARY must name the host library's file"
#endif

namespace {

void *open_or_die(const char *path, int flags)
{
	void *dl = dlopen(path, flags);
	if (dl == nullptr) {
		std::fprintf(stderr, "load_bench: %s\n", dlerror());
		std::abort();
	}
	return dl;
}

void bench_load(benchmark::State &state, const char *path)
{
	// the host library stays loaded for the whole run, as it is in a host
	static void *const host = open_or_die(QV_BENCH_HOST_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
	benchmark::DoNotOptimize(host);
	{
		void *dl = open_or_die(path, RTLD_NOW | RTLD_LOCAL);
		dlclose(dl);
		if (dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD) != nullptr) {
			std::fprintf(stderr, "load_bench: %s stays mapped after dlclose\n", path);
			std::abort();
		}
	}
	for (auto _ : state) {
		void *dl = dlopen(path, RTLD_NOW | RTLD_LOCAL);
		benchmark::DoNotOptimize(dl);
		dlclose(dl);
	}
}

BENCHMARK_CAPTURE(bench_load, velloc, QV_BENCH_VELLOC)->Name("dlopen_dlclose/velloc")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(bench_load, limit_empty, QV_BENCH_EMPTY)->Name("dlopen_dlclose/limit_empty")->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
