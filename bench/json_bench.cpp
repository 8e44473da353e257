// Throughput of the JSON tokenizer over generated documents, next to a memchr limit and a SAX peer.
//
// Three kinds of document (nested configuration, string-heavy, number arrays), each in a small
// (~16 KiB) and a large (~1 MiB) size, are generated once at start-up from a fixed seed, so every
// run measures the same bytes. Every document is strict JSON with one container at the top level,
// readable both by our tokenizer and by the peer. Rows per document:
//   oru_walk         enter every container and take every token
//   oru_walk_decode  the same, and decode every string token
//   oru_skip         open the top-level container and skip it in one call
//   limit_memchr     memchr for a byte that is not in the document: a bound on one pass
//   peer_rapidjson   the peer's SAX reader with a handler that does nothing
//   peer_simdjson    the second peer's on-demand reader visiting every value, with the kernel it
//                    chooses at run time (left out, with a warning at build time, when missing)
// scripts/bench-ratios.py turns a run into a table of ratios to the peer and limit rows.

#include <benchmark/benchmark.h>

#include <rapidjson/reader.h>

#if ORU_BENCH_SIMDJSON
#include <simdjson.h>
#endif

#include <oru/utils/json-core.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

namespace {

constexpr size_t small_size = 16 * 1024;
constexpr size_t large_size = 1024 * 1024;

// The generated documents nest at most 7 levels deep (six of objects, then an array); the walk
// refuses anything deeper than this.
constexpr int walk_max_depth = 64;

// Every generated string token is far shorter than this, so a decode never fails for room.
constexpr int decode_buffer_size = 4096;

[[noreturn]] void fail(const char *doc, const char *what)
{
	std::fprintf(stderr, "json_bench: %s: %s\n", doc, what);
	std::abort();
}

// A fixed-seed generator with our own mapping to ranges, so the documents do not depend on how
// the standard library implements its distributions.
class prng {
public:
	explicit prng(uint64_t seed) : engine_(seed) {}

	uint64_t below(uint64_t n) { return engine_() % n; }
	bool percent(unsigned p) { return below(100) < p; }
	template <class T, size_t N> const T &pick(const std::array<T, N> &table) { return table[below(N)]; }

private:
	std::mt19937_64 engine_;
};

void put_uint(std::string &out, uint64_t v)
{
	char buf[24];
	int n = std::snprintf(buf, sizeof(buf), "%llu", static_cast<unsigned long long>(v));
	out.append(buf, static_cast<size_t>(n));
}

void put_indent(std::string &out, int level)
{
	out += '\n';
	out.append(static_cast<size_t>(level) * 2, ' ');
}

// Numbers in strict JSON form: no leading zeros, a fraction needs digits on both sides, exponents
// stay well inside the range of a double so that the peer converts every one.
void put_number(prng &rng, std::string &out)
{
	switch (rng.below(7)) {
	case 0: // small integer
		put_uint(out, rng.below(1000));
		break;
	case 1: // negative integer
		out += '-';
		put_uint(out, 1 + rng.below(1000000));
		break;
	case 2: // large integer
		put_uint(out, rng.below(1000000000000000000ULL));
		break;
	case 3: // plain fraction
		if (rng.percent(30))
			out += '-';
		put_uint(out, rng.below(100000));
		out += '.';
		for (uint64_t i = 0, n = 1 + rng.below(6); i < n; i++)
			out += static_cast<char>('0' + rng.below(10));
		break;
	case 4: // below one
		out += rng.percent(50) ? "-0." : "0.";
		for (uint64_t i = 0, n = 1 + rng.below(8); i < n; i++)
			out += static_cast<char>('0' + rng.below(10));
		break;
	default: // with an exponent, with or without a fraction and an exponent sign
		if (rng.percent(40))
			out += '-';
		out += static_cast<char>('1' + rng.below(9));
		if (rng.percent(80)) {
			out += '.';
			for (uint64_t i = 0, n = 1 + rng.below(15); i < n; i++)
				out += static_cast<char>('0' + rng.below(10));
		}
		out += rng.percent(50) ? 'e' : 'E';
		switch (rng.below(3)) {
		case 0: out += '-'; break;
		case 1: out += '+'; break;
		default: break;
		}
		put_uint(out, rng.below(300));
		break;
	}
}

// --- "config": nested objects with short keys and small scalar values ---

const std::array<const char *, 24> config_keys = {
	"name", "id", "port", "host", "enabled", "mode", "level", "rate", "size", "path", "user", "timeout",
	"retries", "format", "channels", "latency", "label", "group", "priority", "debug", "limit", "version",
	"ratio", "target",
};

const std::array<const char *, 16> config_strings = {
	"auto", "default", "eth0", "en_US", "/var/lib/data", "S16LE", "stereo", "high", "none", "localhost",
	"FL,FR", "v1.2.3", "primary", "on-demand", "x", "",
};

void put_config_scalar(prng &rng, std::string &out)
{
	switch (rng.below(6)) {
	case 0:
		put_uint(out, rng.below(65536));
		break;
	case 1:
		put_number(rng, out);
		break;
	case 2:
		out += rng.percent(50) ? "true" : "false";
		break;
	case 3:
		out += "null";
		break;
	default:
		out += '"';
		out += rng.pick(config_strings);
		out += '"';
		break;
	}
}

void put_config_object(prng &rng, std::string &out, int level, int max_level)
{
	// Keys are taken in a row from a random start, so they are unique within the object.
	uint64_t first_key = rng.below(config_keys.size());
	uint64_t n = 2 + rng.below(7);
	out += '{';
	for (uint64_t i = 0; i < n; i++) {
		if (i > 0)
			out += ',';
		put_indent(out, level + 1);
		out += '"';
		out += config_keys[(first_key + i) % config_keys.size()];
		out += "\": ";
		uint64_t roll = rng.below(100);
		if (level < max_level && roll < 30) {
			put_config_object(rng, out, level + 1, max_level);
		} else if (roll < 42) {
			out += '[';
			for (uint64_t j = 0, m = rng.below(5); j < m; j++) {
				if (j > 0)
					out += ", ";
				put_config_scalar(rng, out);
			}
			out += ']';
		} else {
			put_config_scalar(rng, out);
		}
	}
	put_indent(out, level);
	out += '}';
}

std::string make_config(prng &rng, size_t target)
{
	std::string out = "{";
	std::string section;
	for (unsigned n = 0; out.size() < target; n++) {
		// A deep section can run to a few KiB; one that would overshoot the target by more than
		// 1/32 is drawn again (a bounded number of times), so the small document stays near 16 KiB.
		for (int attempt = 0; attempt < 64; attempt++) {
			section.clear();
			// The top level, the section and up to four more levels of objects.
			put_config_object(rng, section, 1, 5);
			if (out.size() + section.size() <= target + target / 32)
				break;
		}
		if (n > 0)
			out += ',';
		put_indent(out, 1);
		out += "\"section_";
		put_uint(out, n);
		out += "\": ";
		out += section;
	}
	out += "\n}\n";
	return out;
}

// --- "strings": string-heavy arrays and objects ---

// Pieces of string content as they stand in the JSON text (escapes still encoded).
const std::array<const char *, 40> string_pieces = {
	// ASCII
	"alpha", "beta", "gamma delta", "The quick brown fox", "x", " ", "path/to/file", "0123456789",
	"key=value", "a, b; c",
	// accents (2-byte UTF-8)
	"caf\xC3\xA9", "na\xC3\xAFve", "\xC3\xBC" "ber", "M\xC3\xBCller", "fa\xC3\xA7" "ade", "\xC3\xA9t\xC3\xA9",
	// CJK (3-byte UTF-8)
	"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xE4\xB8\xAD\xE6\x96\x87", "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4",
	"\xE2\x82\xAC", "\xE2\x80\x94",
	// emoji (4-byte UTF-8)
	"\xF0\x9F\x98\x80", "\xF0\x9F\x8E\xB5", "\xF0\x9F\x9A\x80",
	// two-byte escapes
	"\\n", "\\t", "\\\"", "\\\\", "\\/", "line\\r\\n", "\\b\\f",
	// u-escapes, surrogate pairs included, in both letter cases
	"\\u00e9", "\\u20ac", "\\ud83d\\ude00", "\\u00FC", "\\uD83C\\uDFB5", "\\u0041", "\\u4e2d\\u6587",
	"\\u007f", "\\u07FF",
};

const std::array<const char *, 8> string_keys = {
	"title", "name", "description", "note", "label", "text", "caption", "comment",
};

void put_string(prng &rng, std::string &out)
{
	out += '"';
	for (uint64_t i = 0, n = 1 + rng.below(8); i < n; i++)
		out += rng.pick(string_pieces);
	out += '"';
}

std::string make_strings(prng &rng, size_t target)
{
	std::string out = "[";
	for (bool first = true; out.size() < target; first = false) {
		if (!first)
			out += ',';
		out += '\n';
		if (rng.percent(50)) {
			out += '[';
			for (uint64_t i = 0, n = 1 + rng.below(8); i < n; i++) {
				if (i > 0)
					out += ", ";
				put_string(rng, out);
			}
			out += ']';
		} else {
			uint64_t first_key = rng.below(string_keys.size());
			uint64_t n = 1 + rng.below(string_keys.size());
			out += '{';
			for (uint64_t i = 0; i < n; i++) {
				if (i > 0)
					out += ", ";
				out += '"';
				out += string_keys[(first_key + i) % string_keys.size()];
				out += "\": ";
				put_string(rng, out);
			}
			out += '}';
		}
	}
	out += "\n]\n";
	return out;
}

// --- "numbers": arrays of numbers ---

std::string make_numbers(prng &rng, size_t target)
{
	std::string out = "[";
	for (bool first = true; out.size() < target; first = false) {
		if (!first)
			out += ',';
		out += "\n[";
		for (uint64_t i = 0, n = 4 + rng.below(28); i < n; i++) {
			if (i > 0)
				out += rng.percent(50) ? ", " : ",";
			put_number(rng, out);
		}
		out += ']';
	}
	out += "\n]\n";
	return out;
}

struct document {
	std::string name;
	std::string text;
};

// --- the walks ---

// Walks every level of the text, handing every token to visit. Each container token is entered
// with a sub-iterator on an explicit stack; a level's 0 pops back to its parent, whose next call
// then steps over the closing bracket. Returns the last result: 0 at the end of the text, -1 on a
// tokenizer error, -2 when the text nests deeper than the stack.
template <class Visit> inline int oru_walk(std::string_view text, Visit &&visit)
{
	struct oru_json stack[walk_max_depth];
	int top = 0;
	oru_json_init(&stack[0], text.data(), text.size());
	for (;;) {
		const char *token;
		int len = oru_json_next(&stack[top], &token);
		if (len > 0) {
			visit(token, len);
			if (oru_json_is_container(token, len)) {
				if (top + 1 == walk_max_depth)
					return -2;
				oru_json_enter(&stack[top], &stack[top + 1]);
				top++;
			}
		} else if (len == 0) {
			if (top == 0)
				return 0;
			top--;
		} else {
			return len;
		}
	}
}

// FNV-1a, to compare the decoded strings of our walk with the peer's.
struct fnv1a {
	uint64_t h = 14695981039346656037ULL;
	void add(const char *p, size_t n)
	{
		for (size_t i = 0; i < n; i++)
			h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ULL;
		// a separator, so that "ab","c" and "a","bc" differ
		h = (h ^ 0x100) * 1099511628211ULL;
	}
};

// Counts the peer's value events (every key, scalar and container start: the tokens our walk
// yields) and hashes its decoded strings and keys.
struct counting_handler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, counting_handler> {
	uint64_t events = 0;
	fnv1a strings;

	bool Default()
	{
		events++;
		return true;
	}
	bool String(const char *s, rapidjson::SizeType n, bool)
	{
		events++;
		strings.add(s, n);
		return true;
	}
	bool Key(const char *s, rapidjson::SizeType n, bool copy) { return String(s, n, copy); }
	bool EndObject(rapidjson::SizeType) { return true; }
	bool EndArray(rapidjson::SizeType) { return true; }
};

#if ORU_BENCH_SIMDJSON
// Visits every value below v, as our walk takes every token: each key and scalar is read as
// raw JSON text (no number or string conversion, which our walk does not do either), and
// containers are entered. Returns false on an error.
bool simdjson_visit(simdjson::ondemand::value v, uint64_t &sum, uint64_t &events)
{
	simdjson::ondemand::json_type type;
	events++;
	if (v.type().get(type))
		return false;
	switch (type) {
	case simdjson::ondemand::json_type::object: {
		simdjson::ondemand::object obj;
		if (v.get_object().get(obj))
			return false;
		for (auto field : obj) {
			// the key as it stands in the text, undecoded, as our walk leaves it
			simdjson::ondemand::raw_json_string key;
			if (field.key().get(key))
				return false;
			sum += static_cast<unsigned char>(*key.raw());
			events++;
			simdjson::ondemand::value child;
			if (field.value().get(child) || !simdjson_visit(child, sum, events))
				return false;
		}
		return true;
	}
	case simdjson::ondemand::json_type::array: {
		simdjson::ondemand::array arr;
		if (v.get_array().get(arr))
			return false;
		for (auto item : arr) {
			simdjson::ondemand::value child;
			if (item.get(child) || !simdjson_visit(child, sum, events))
				return false;
		}
		return true;
	}
	default:
		sum += v.raw_json_token().size();
		return true;
	}
}

// One pass of the second peer over text (which carries the padding the reader needs past its
// end); events counts the values and keys, the tokens our walk yields.
bool simdjson_walk(simdjson::ondemand::parser &parser, const simdjson::padded_string &text, uint64_t &sum,
		   uint64_t &events)
{
	simdjson::ondemand::document doc;
	if (parser.iterate(text).get(doc))
		return false;
	simdjson::ondemand::value root;
	if (doc.get_value().get(root))
		return false;
	return simdjson_visit(root, sum, events);
}
#endif

// Checks once, before anything is timed, that every row can read the document and that our walk
// sees the same tokens and decodes the same strings as the peer.
void verify(const document &doc)
{
	const char *name = doc.name.c_str();
	const std::string_view text = doc.text;

	if (std::memchr(text.data(), 0x01, text.size()) != nullptr)
		fail(name, "the memchr needle occurs in the document");

	counting_handler peer;
	{
		rapidjson::Reader reader;
		rapidjson::StringStream stream(doc.text.c_str());
		rapidjson::ParseResult res = reader.Parse(stream, peer);
		if (res.IsError())
			fail(name, "the peer reader rejects the document");
	}

	uint64_t tokens = 0, decode_failures = 0;
	size_t longest = 0;
	fnv1a strings;
	char buf[decode_buffer_size];
	int end = oru_walk(text, [&](const char *token, int len) {
		tokens++;
		if (oru_json_is_string(token, len)) {
			longest = std::max(longest, static_cast<size_t>(len));
			if (oru_json_parse_stringn(token, len, buf, sizeof(buf)) <= 0)
				decode_failures++;
			else
				strings.add(buf, std::strlen(buf));
		}
	});
	if (end != 0)
		fail(name, end == -2 ? "the walk nests deeper than its stack" : "the walk did not end with 0");
	if (decode_failures != 0 || longest >= sizeof(buf))
		fail(name, "a string token did not decode");
	if (tokens != peer.events)
		fail(name, "the walk and the peer see different numbers of tokens");
	if (strings.h != peer.strings.h)
		fail(name, "the walk and the peer decode different strings");
#if ORU_BENCH_SIMDJSON
	{
		simdjson::ondemand::parser parser;
		const simdjson::padded_string padded(doc.text);
		uint64_t sum = 0, events = 0;
		if (!simdjson_walk(parser, padded, sum, events))
			fail(name, "the second peer rejects the document");
		if (events != tokens)
			fail(name, "the walk and the second peer see different numbers of tokens");
	}
#endif

	struct oru_json iter;
	const char *token;
	oru_json_init(&iter, text.data(), text.size());
	int first = oru_json_next(&iter, &token);
	if (first != 1 || !oru_json_is_container(token, first))
		fail(name, "the first token is not the top-level bracket");
	if (oru_json_next(&iter, &token) != 0)
		fail(name, "skipping the top-level container did not end the text with 0");
}

// --- the rows ---

void set_bytes(benchmark::State &state, const document &doc)
{
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.text.size()));
}

void bm_oru_walk(benchmark::State &state, const document *doc)
{
	const std::string_view text = doc->text;
	for (auto _ : state) {
		uint64_t sum = 0;
		int end = oru_walk(text, [&](const char *, int len) { sum += static_cast<uint64_t>(len); });
		benchmark::DoNotOptimize(sum);
		benchmark::DoNotOptimize(end);
	}
	set_bytes(state, *doc);
}

void bm_oru_walk_decode(benchmark::State &state, const document *doc)
{
	const std::string_view text = doc->text;
	char buf[decode_buffer_size];
	for (auto _ : state) {
		uint64_t sum = 0;
		int end = oru_walk(text, [&](const char *token, int len) {
			sum += static_cast<uint64_t>(len);
			if (oru_json_is_string(token, len))
				sum += static_cast<uint64_t>(oru_json_parse_stringn(token, len, buf, sizeof(buf)));
		});
		benchmark::DoNotOptimize(sum);
		benchmark::DoNotOptimize(end);
		benchmark::ClobberMemory();
	}
	set_bytes(state, *doc);
}

void bm_oru_skip(benchmark::State &state, const document *doc)
{
	const std::string_view text = doc->text;
	for (auto _ : state) {
		struct oru_json iter;
		const char *token;
		oru_json_init(&iter, text.data(), text.size());
		int bracket = oru_json_next(&iter, &token);
		int rest = oru_json_next(&iter, &token);
		benchmark::DoNotOptimize(bracket);
		benchmark::DoNotOptimize(rest);
	}
	set_bytes(state, *doc);
}

void bm_limit_memchr(benchmark::State &state, const document *doc)
{
	const std::string_view text = doc->text;
	for (auto _ : state) {
		const void *hit = std::memchr(text.data(), 0x01, text.size());
		benchmark::DoNotOptimize(hit);
	}
	set_bytes(state, *doc);
}

void bm_peer_rapidjson(benchmark::State &state, const document *doc)
{
	// One reader for the whole row: its scratch stack is kept between parses, so the loop
	// measures parsing and not the reader's first allocation.
	rapidjson::Reader reader;
	rapidjson::BaseReaderHandler<> handler;
	for (auto _ : state) {
		rapidjson::StringStream stream(doc->text.c_str());
		rapidjson::ParseResult res = reader.Parse(stream, handler);
		benchmark::DoNotOptimize(res);
	}
	set_bytes(state, *doc);
}

#if ORU_BENCH_SIMDJSON
void bm_peer_simdjson(benchmark::State &state, const document *doc)
{
	// One parser for the whole row: its buffers are allocated by the first parse and kept.
	simdjson::ondemand::parser parser;
	const simdjson::padded_string text(doc->text);
	for (auto _ : state) {
		uint64_t sum = 0, events = 0;
		bool ok = simdjson_walk(parser, text, sum, events);
		benchmark::DoNotOptimize(sum);
		benchmark::DoNotOptimize(events);
		benchmark::DoNotOptimize(ok);
	}
	set_bytes(state, *doc);
}
#endif

std::array<document, 6> &documents()
{
	static std::array<document, 6> docs;
	return docs;
}

// Builds and checks the documents and registers every row, in document order, before
// BENCHMARK_MAIN runs. Each kind has its own seed, so one generator's changes leave the others'
// documents as they were.
int register_rows()
{
#if ORU_BENCH_SIMDJSON
	// the structural indexing runs on the kernel the library chose for this processor
	benchmark::AddCustomContext("simdjson_kernel", simdjson::get_active_implementation()->name());
#endif
	std::array<document, 6> &docs = documents();
	{
		prng rng(0x6f72755f636f6e66ULL);
		docs[0] = {"config_16K", make_config(rng, small_size)};
		docs[1] = {"config_1M", make_config(rng, large_size)};
	}
	{
		prng rng(0x6f72755f73747273ULL);
		docs[2] = {"strings_16K", make_strings(rng, small_size)};
		docs[3] = {"strings_1M", make_strings(rng, large_size)};
	}
	{
		prng rng(0x6f72755f6e756d73ULL);
		docs[4] = {"numbers_16K", make_numbers(rng, small_size)};
		docs[5] = {"numbers_1M", make_numbers(rng, large_size)};
	}

	struct row {
		const char *name;
		void (*fn)(benchmark::State &, const document *);
	};
	static const row rows[] = {
		{"oru_walk", bm_oru_walk},
		{"oru_walk_decode", bm_oru_walk_decode},
		{"oru_skip", bm_oru_skip},
		{"limit_memchr", bm_limit_memchr},
		{"peer_rapidjson", bm_peer_rapidjson},
#if ORU_BENCH_SIMDJSON
		{"peer_simdjson", bm_peer_simdjson},
#endif
	};
	for (const document &doc : docs) {
		verify(doc);
		for (const row &r : rows)
			benchmark::RegisterBenchmark((doc.name + "/" + r.name).c_str(), r.fn, &doc);
	}
	return 0;
}

[[maybe_unused]] const int rows_registered = register_rows();

} // namespace

BENCHMARK_MAIN();
