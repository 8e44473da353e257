// Parsing property text into a set, next to limit rows over the same bytes.
//
// The text is 1 MiB of short distinct keys ("k1x9z=1 ", about 130 000 of them) in a scrambled
// order, generated once from a fixed seed. Rows:
//   parse_short_keys   qv_properties_new_string over the whole text, then the free
//   limit_sort_keys    the same keys as strings, copied and sorted: a bound on ordering them at all
//   limit_memchr       memchr for a byte that is not in the text: a bound on one pass
// Compare parse_short_keys with the limit rows of the same run; a parse should stay well under
// 0.2 s.

#include <benchmark/benchmark.h>

#include "host/host.h"

#include <quorvel/properties.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t text_size = 1024 * 1024;

struct short_keys {
	std::string text;
	std::vector<std::string> keys;
};

// "k" and the index in base 36, so that every key is distinct and short.
std::string key_name(uint32_t i)
{
	static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
	std::string s = "k";
	do {
		s += digits[i % 36];
		i /= 36;
	} while (i != 0);
	return s;
}

const short_keys &document()
{
	static const short_keys doc = [] {
		short_keys d;
		std::vector<uint32_t> ids;
		for (uint32_t i = 0; ids.size() * 8 < text_size; i++)
			ids.push_back(i);
		std::mt19937_64 rng(0x5eed);
		for (size_t i = ids.size() - 1; i > 0; i--)
			std::swap(ids[i], ids[rng() % (i + 1)]);
		for (uint32_t id : ids) {
			std::string k = key_name(id);
			const std::string pair = k + "=1 ";
			if (d.text.size() + pair.size() > text_size)
				break;
			d.text += pair;
			d.keys.push_back(std::move(k));
		}
		d.text.resize(text_size, ' ');
		if (std::memchr(d.text.data(), 0x01, d.text.size()) != nullptr) {
			std::fprintf(stderr, "properties_bench: the memchr needle occurs in the text\n");
			std::abort();
		}
		return d;
	}();
	return doc;
}

void bm_parse_short_keys(benchmark::State &state)
{
	const short_keys &doc = document();
	// The host's property calls belong to the thread that made the context.
	qv::host::context ctx;
	for (auto _ : state) {
		struct qv_properties *p = qv_properties_new_string(doc.text.c_str());
		if (p == nullptr || p->dict.n_items != doc.keys.size()) {
			state.SkipWithError("the text did not give every key");
			break;
		}
		benchmark::DoNotOptimize(p->dict.items);
		qv_properties_free(p);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.text.size()));
	state.counters["keys"] = static_cast<double>(doc.keys.size());
}

void bm_limit_sort_keys(benchmark::State &state)
{
	const short_keys &doc = document();
	for (auto _ : state) {
		std::vector<std::string> keys = doc.keys;
		std::sort(keys.begin(), keys.end());
		benchmark::DoNotOptimize(keys.data());
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.text.size()));
}

void bm_limit_memchr(benchmark::State &state)
{
	const short_keys &doc = document();
	for (auto _ : state) {
		const void *hit = std::memchr(doc.text.data(), 0x01, doc.text.size());
		benchmark::DoNotOptimize(hit);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.text.size()));
}

} // namespace

BENCHMARK(bm_parse_short_keys)->Name("short_keys_1MiB/parse_short_keys")->Unit(benchmark::kMillisecond);
BENCHMARK(bm_limit_sort_keys)->Name("short_keys_1MiB/limit_sort_keys")->Unit(benchmark::kMillisecond);
BENCHMARK(bm_limit_memchr)->Name("short_keys_1MiB/limit_memchr")->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
