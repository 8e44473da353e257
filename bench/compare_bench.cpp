// quorvel-run --compare on a 60 s render (48000 Hz, S16 stereo, 2880000 frames): the check of two
// equal files beside the limit row that only reads both files through the library, which the
// check cannot do without.
#include "tools/run/compare.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int rate = 48000, channels = 2, seconds = 60;

struct files {
	std::string a, b;
	files()
	{
		const std::string base = "/tmp/compare_bench." + std::to_string(getpid());
		a = base + ".a.wav";
		b = base + ".b.wav";
		std::vector<short> s(static_cast<size_t>(rate) * channels);
		for (const std::string &path : {a, b}) {
			SF_INFO info{};
			info.samplerate = rate;
			info.channels = channels;
			info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
			SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
			uint32_t x = 1;
			for (int sec = 0; sec < seconds; sec++) {
				for (short &v : s) {
					x = x * 1664525u + 1013904223u;
					v = static_cast<short>(x >> 16);
				}
				sf_write_short(f, s.data(), static_cast<sf_count_t>(s.size()));
			}
			sf_close(f);
		}
	}
	~files()
	{
		std::remove(a.c_str());
		std::remove(b.c_str());
	}
};

const files &the_files()
{
	static const files f;
	return f;
}

void compare_60s(benchmark::State &state)
{
	const files &f = the_files();
	for (auto _ : state) {
		const qv::run::compare_result r = qv::run::compare_sound_files(f.a, f.b, 0);
		if (!r.equal)
			state.SkipWithError("the files differ");
		benchmark::DoNotOptimize(r.frames);
	}
	state.SetItemsProcessed(state.iterations() * int64_t{rate} * seconds);
}
BENCHMARK(compare_60s)->Unit(benchmark::kMillisecond);

// Limit: reading both files as doubles in the blocks the check uses, and nothing else.
void limit_read_both_60s(benchmark::State &state)
{
	const files &f = the_files();
	std::vector<double> buf(16384 * channels);
	for (auto _ : state) {
		for (const std::string &path : {f.a, f.b}) {
			SF_INFO info{};
			SNDFILE *s = sf_open(path.c_str(), SFM_READ, &info);
			while (sf_readf_double(s, buf.data(), 16384) > 0)
				benchmark::DoNotOptimize(buf.data());
			sf_close(s);
		}
	}
	state.SetItemsProcessed(state.iterations() * int64_t{rate} * seconds);
}
BENCHMARK(limit_read_both_60s)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
