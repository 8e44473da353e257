// Throughput of the JSON tokenizer over generated documents, next to a memchr limit and peers.
//
// Every document is generated once at start-up from a fixed seed, so every run measures the same
// bytes:
//   cfg_64, cfg_256, cfg_1K, cfg_4K, cfg_64K   configuration fragments of that many bytes (or a
//                    few less): the texts this library reads most, strict JSON
//   cfg_1K_cold      4 096 different fragments of about 1 KiB, one per iteration in turn, so that
//                    the text is not in the cache when the walk starts
//   args_60, args_400  relaxed module-argument texts (our rows only: the peers read strict JSON)
//   config_*, strings_*, numbers_*  nested configuration, string-heavy and number-array
//                    documents of ~16 KiB and ~1 MiB
// Every strict document has one container at the top level, readable both by our tokenizer and
// by the peers. Rows per document:
//   oru_walk         enter every container and take every token
//   oru_walk_decode  the same, and decode every string token
//   oru_skip         open the top-level container and skip it in one call
//   limit_memchr     memchr for a byte that is not in the document: a bound on one pass
//   peer_rapidjson   the peer's SAX reader with a handler that does nothing
//   peer_simdjson    the second peer's on-demand reader visiting every value, with the kernel it
//                    chooses at run time (left out, with a warning at build time, when missing)
//   peer_jsmn        the third peer's token array over the whole text, every token visited
//                    (left out when its header is missing)
// The tokenizer runs on the path named by ORU_JSON_PATH (portable, sse2, avx2; unset: the best
// one), reported in the run's context as oru_json_path. scripts/bench-ratios.py turns a run
// into a table of ns per document and ratios to the peer and limit rows.

#include <benchmark/benchmark.h>

#include <rapidjson/reader.h>

#if ORU_BENCH_SIMDJSON
#include <simdjson.h>
#endif

#if ORU_BENCH_JSMN
#define JSMN_STATIC
#include <jsmn.h>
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
#include <vector>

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


// --- "cfg": configuration fragments of a given size ---

// A fragment of at most target bytes: pairs drawn as the config document's (nested objects and
// short arrays included) and kept while they fit, with a bounded number of draws. The smallest
// ones hold a handful of scalar pairs.
std::string make_fragment(prng &rng, size_t target)
{
	std::string out = "{", pair;
	uint64_t first_key = rng.below(config_keys.size());
	const int max_level = target < 512 ? 1 : target < 8192 ? 3 : 5;
	for (unsigned i = 0, misses = 0; misses < 32; i++) {
		pair.clear();
		if (i > 0)
			pair += ',';
		put_indent(pair, 1);
		pair += '"';
		pair += config_keys[(first_key + i) % config_keys.size()];
		if (i >= config_keys.size())
			put_uint(pair, i / config_keys.size());
		pair += "\": ";
		const uint64_t roll = rng.below(100);
		if (max_level > 1 && roll < 25)
			put_config_object(rng, pair, 1, max_level);
		else if (roll < 40) {
			pair += '[';
			for (uint64_t j = 0, m = 1 + rng.below(4); j < m; j++) {
				if (j > 0)
					pair += ", ";
				put_config_scalar(rng, pair);
			}
			pair += ']';
		} else
			put_config_scalar(rng, pair);
		if (out.size() + pair.size() + 2 > target) {
			misses++;
			i--;
			continue;
		}
		out += pair;
	}
	out += "\n}";
	return out;
}

// Module arguments as a host hands them over: relaxed (bare words, "=", no commas, a comment).
const char args_60[] = "{ audio.rate = 48000 audio.channels = 2 node.name = mic-1 }";

std::string make_args_400()
{
	std::string out = "{\n"
			  "  # capture from the second card, stereo\n"
			  "  node.name = \"velloc.capture.1\" node.description = \"Line in (rear)\"\n"
			  "  audio.format = S32LE audio.rate = 96000 audio.channels = 2\n"
			  "  audio.position = [ FL FR ]\n"
			  "  stream.props = { node.latency = 256/48000 node.autoconnect = true\n"
			  "    media.class = Audio/Source priority.session = 1200 }\n"
			  "  velloc.period = 1024 velloc.buffers = 4 velloc.mode = capture\n"
			  "  velloc.dither = false velloc.gain = 0.75\n"
			  "}";
	return out;
}

struct document {
	std::string name;
	std::string text;
	bool relaxed = false;           // only our rows read it
	std::vector<std::string> cold;  // when not empty: one of these per iteration, in turn
	size_t cold_bytes = 0;          // their total size
	double tokens = 0;              // the tokens our walk takes per text (on average when cold)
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

#if ORU_BENCH_JSMN
// One pass of the third peer: the whole token array, then every token visited. Returns the number
// of tokens (keys, values and containers: the tokens our walk yields), or a negative error.
int jsmn_walk(std::string_view text, std::vector<jsmntok_t> &tokens, uint64_t &sum)
{
	jsmn_parser parser;
	jsmn_init(&parser);
	const int n = jsmn_parse(&parser, text.data(), text.size(), tokens.data(),
				 static_cast<unsigned>(tokens.size()));
	for (int i = 0; i < n; i++)
		sum += static_cast<uint64_t>(tokens[static_cast<size_t>(i)].end - tokens[static_cast<size_t>(i)].start);
	return n;
}
#endif

// The tokens in the largest text of doc: the size of the third peer's token array.
size_t token_room(const document &doc);

// Checks once, before anything is timed, that every row can read the document and that our walk
// sees the same tokens and decodes the same strings as the peers.
void verify_text(const document &doc, const std::string &whole)
{
	const char *name = doc.name.c_str();
	const std::string_view text = whole;

	if (std::memchr(text.data(), 0x01, text.size()) != nullptr)
		fail(name, "the memchr needle occurs in the document");

	counting_handler peer;
	if (!doc.relaxed) {
		rapidjson::Reader reader;
		rapidjson::StringStream stream(whole.c_str());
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
	if (!doc.relaxed && tokens != peer.events)
		fail(name, "the walk and the peer see different numbers of tokens");
	if (!doc.relaxed && strings.h != peer.strings.h)
		fail(name, "the walk and the peer decode different strings");
#if ORU_BENCH_JSMN
	if (!doc.relaxed) {
		std::vector<jsmntok_t> toks(tokens + 1);
		uint64_t sum = 0;
		if (jsmn_walk(text, toks, sum) != static_cast<int>(tokens))
			fail(name, "the walk and the third peer see different numbers of tokens");
	}
#endif
#if ORU_BENCH_SIMDJSON
	if (!doc.relaxed) {
		simdjson::ondemand::parser parser;
		const simdjson::padded_string padded(whole);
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

void verify(const document &doc)
{
	if (doc.cold.empty())
		verify_text(doc, doc.text);
	for (const std::string &t : doc.cold)
		verify_text(doc, t);
}

size_t token_room(const document &doc)
{
	size_t most = 0;
	auto count = [&](const std::string &t) {
		size_t n = 0;
		oru_walk(t, [&](const char *, int) { n++; });
		most = std::max(most, n);
	};
	if (doc.cold.empty())
		count(doc.text);
	for (const std::string &t : doc.cold)
		count(t);
	return most + 1;
}

// --- the rows ---

// Runs f over the document's text, or over its cold texts one per iteration in turn (f gets the
// text's index too), and sets the bytes processed and the tokens per text (counter "tokens", for
// the cost per token).
template <class F> void each_text(benchmark::State &state, const document &doc, F &&f)
{
	state.counters["tokens"] = doc.tokens;
	if (doc.cold.empty()) {
		for (auto _ : state)
			f(size_t{0}, std::string_view(doc.text));
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.text.size()));
		return;
	}
	const size_t n = doc.cold.size();
	size_t i = 0;
	for (auto _ : state) {
		f(i, std::string_view(doc.cold[i]));
		if (++i == n)
			i = 0;
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.cold_bytes / n));
}

void bm_oru_walk(benchmark::State &state, const document *doc)
{
	each_text(state, *doc, [](size_t, std::string_view text) {
		uint64_t sum = 0;
		int end = oru_walk(text, [&](const char *, int len) { sum += static_cast<uint64_t>(len); });
		benchmark::DoNotOptimize(sum);
		benchmark::DoNotOptimize(end);
	});
}

void bm_oru_walk_decode(benchmark::State &state, const document *doc)
{
	char buf[decode_buffer_size];
	each_text(state, *doc, [&](size_t, std::string_view text) {
		uint64_t sum = 0;
		int end = oru_walk(text, [&](const char *token, int len) {
			sum += static_cast<uint64_t>(len);
			if (oru_json_is_string(token, len))
				sum += static_cast<uint64_t>(oru_json_parse_stringn(token, len, buf, sizeof(buf)));
		});
		benchmark::DoNotOptimize(sum);
		benchmark::DoNotOptimize(end);
		benchmark::ClobberMemory();
	});
}

void bm_oru_skip(benchmark::State &state, const document *doc)
{
	each_text(state, *doc, [](size_t, std::string_view text) {
		struct oru_json iter;
		const char *token;
		oru_json_init(&iter, text.data(), text.size());
		int bracket = oru_json_next(&iter, &token);
		int rest = oru_json_next(&iter, &token);
		benchmark::DoNotOptimize(bracket);
		benchmark::DoNotOptimize(rest);
	});
}

void bm_limit_memchr(benchmark::State &state, const document *doc)
{
	each_text(state, *doc, [](size_t, std::string_view text) {
		const void *hit = std::memchr(text.data(), 0x01, text.size());
		benchmark::DoNotOptimize(hit);
	});
}

void bm_peer_rapidjson(benchmark::State &state, const document *doc)
{
	// One reader for the whole row: its scratch stack is kept between parses, so the loop
	// measures parsing and not the reader's first allocation.
	rapidjson::Reader reader;
	rapidjson::BaseReaderHandler<> handler;
	each_text(state, *doc, [&](size_t, std::string_view text) {
		// every text is a std::string: NUL-terminated
		rapidjson::StringStream stream(text.data());
		rapidjson::ParseResult res = reader.Parse(stream, handler);
		benchmark::DoNotOptimize(res);
	});
}

#if ORU_BENCH_SIMDJSON
void bm_peer_simdjson(benchmark::State &state, const document *doc)
{
	// One parser for the whole row: its buffers are allocated by the first parse and kept. The
	// texts are padded before the loop.
	simdjson::ondemand::parser parser;
	std::vector<simdjson::padded_string> texts;
	if (doc->cold.empty())
		texts.emplace_back(doc->text);
	for (const std::string &t : doc->cold)
		texts.emplace_back(t);
	each_text(state, *doc, [&](size_t i, std::string_view) {
		uint64_t sum = 0, events = 0;
		bool ok = simdjson_walk(parser, texts[i], sum, events);
		benchmark::DoNotOptimize(sum);
		benchmark::DoNotOptimize(events);
		benchmark::DoNotOptimize(ok);
	});
}
#endif

#if ORU_BENCH_JSMN
void bm_peer_jsmn(benchmark::State &state, const document *doc)
{
	// One token array for the whole row, large enough for every text.
	std::vector<jsmntok_t> tokens(token_room(*doc));
	each_text(state, *doc, [&](size_t, std::string_view text) {
		uint64_t sum = 0;
		int n = jsmn_walk(text, tokens, sum);
		benchmark::DoNotOptimize(sum);
		benchmark::DoNotOptimize(n);
		benchmark::ClobberMemory();
	});
}
#endif

// The path named by ORU_JSON_PATH, forced before any row runs; its name goes into the context.
const char *choose_path()
{
	static const struct {
		const char *name;
		enum oru_json_path path;
	} paths[] = {
		{"portable", ORU_JSON_PATH_PORTABLE},
		{"sse2", ORU_JSON_PATH_SSE2},
		{"avx2", ORU_JSON_PATH_AVX2},
	};
	const char *want = std::getenv("ORU_JSON_PATH");
	if (want != nullptr && *want != '\0') {
		bool known = false;
		for (const auto &p : paths) {
			if (std::strcmp(want, p.name) != 0)
				continue;
			known = true;
			if (oru_json_set_path(p.path) != 0) {
				std::fprintf(stderr, "json_bench: ORU_JSON_PATH=%s: not in this build or on this processor\n", want);
				std::exit(2);
			}
		}
		if (!known) {
			std::fprintf(stderr, "json_bench: ORU_JSON_PATH=%s: portable, sse2 or avx2\n", want);
			std::exit(2);
		}
	}
	const enum oru_json_path now = oru_json_get_path();
	for (const auto &p : paths)
		if (p.path == now)
			return p.name;
	return "?";
}

std::vector<document> &documents()
{
	static std::vector<document> docs;
	return docs;
}

// Builds and checks the documents and registers every row, in document order, before
// BENCHMARK_MAIN runs. Each kind has its own seed, so one generator's changes leave the others'
// documents as they were.
int register_rows()
{
	benchmark::AddCustomContext("oru_json_path", choose_path());
#if ORU_BENCH_SIMDJSON
	// the structural indexing runs on the kernel the library chose for this processor
	benchmark::AddCustomContext("simdjson_kernel", simdjson::get_active_implementation()->name());
#endif
	std::vector<document> &docs = documents();
	docs.reserve(16);
	{
		prng rng(0x6f72755f66726167ULL);
		for (const auto &[name, size] : {std::pair<const char *, size_t>{"cfg_64", 64}, {"cfg_256", 256},
						 {"cfg_1K", 1024}, {"cfg_4K", 4096}, {"cfg_64K", 65536}})
			docs.push_back({name, make_fragment(rng, size)});
		document cold{"cfg_1K_cold", {}};
		for (int i = 0; i < 4096; i++) {
			cold.cold.push_back(make_fragment(rng, 1024));
			cold.cold_bytes += cold.cold.back().size();
		}
		docs.push_back(std::move(cold));
	}
	docs.push_back({"args_60", args_60, true});
	docs.push_back({"args_400", make_args_400(), true});
	{
		prng rng(0x6f72755f636f6e66ULL);
		docs.push_back({"config_16K", make_config(rng, small_size)});
		docs.push_back({"config_1M", make_config(rng, large_size)});
	}
	{
		prng rng(0x6f72755f73747273ULL);
		docs.push_back({"strings_16K", make_strings(rng, small_size)});
		docs.push_back({"strings_1M", make_strings(rng, large_size)});
	}
	{
		prng rng(0x6f72755f6e756d73ULL);
		docs.push_back({"numbers_16K", make_numbers(rng, small_size)});
		docs.push_back({"numbers_1M", make_numbers(rng, large_size)});
	}

	struct row {
		const char *name;
		void (*fn)(benchmark::State &, const document *);
		bool strict_only;
	};
	static const row rows[] = {
		{"oru_walk", bm_oru_walk, false},
		{"oru_walk_decode", bm_oru_walk_decode, false},
		{"oru_skip", bm_oru_skip, false},
		{"limit_memchr", bm_limit_memchr, false},
		{"peer_rapidjson", bm_peer_rapidjson, true},
#if ORU_BENCH_SIMDJSON
		{"peer_simdjson", bm_peer_simdjson, true},
#endif
#if ORU_BENCH_JSMN
		{"peer_jsmn", bm_peer_jsmn, true},
#endif
	};
	for (document &doc : docs) {
		verify(doc);
		size_t n = 0;
		auto count = [&](const std::string &t) { oru_walk(t, [&](const char *, int) { n++; }); };
		if (doc.cold.empty())
			count(doc.text);
		for (const std::string &t : doc.cold)
			count(t);
		doc.tokens = static_cast<double>(n) / static_cast<double>(doc.cold.empty() ? 1 : doc.cold.size());
		for (const row &r : rows)
			if (!(r.strict_only && doc.relaxed))
				benchmark::RegisterBenchmark((doc.name + "/" + r.name).c_str(), r.fn, &doc);
	}
	return 0;
}

[[maybe_unused]] const int rows_registered = register_rows();

} // namespace

BENCHMARK_MAIN();
