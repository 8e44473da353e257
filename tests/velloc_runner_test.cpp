// The velloc module as a user meets it: `quorvel-run --json velloc ARGS` in a child process,
// checked for the node's properties, its format, the exact bytes of its format parameter and a
// clean end.
#include "runner_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Runs the module in a child process and compares the JSON printed on stdout, with the exit status
// and stderr, against literal tables. The table tests append a row's words to a fixed option
// prefix, call run_runner once per row and check fields of the parsed report. Expected format
// parameters are written as 32-bit words, joined by format_head and operator+, and turned by
// hex_words into the text the runner prints. Runs whose entry succeeds finish in expect_clean_end,
// while refused entries check the leak counts themselves. Rows share only constant tables, so one
// child's failure leaves nothing behind for the next.
extern char **environ;

namespace {

using json = nlohmann::json;

// A run of the runner with its stdout parsed as JSON.
struct run_result : runner_process::run_result {
	// Filled from the captured output after the base part, which carries the exit status, the
	// stderr text and the child's pid.
	json j;
};

run_result run_runner(const std::vector<std::string> &args)
{
	run_result r;
	// Assigning through a base reference sets only the inherited part and leaves j alone. It has
	// to come first, because parse_json reads the captured output from r.
	static_cast<runner_process::run_result &>(r) = runner_process::run_runner(args);
	r.j = runner_process::parse_json(r);
	return r;
}

// Little-endian 32-bit words as the lower-case hex the runner prints.
std::string hex_words(const std::vector<uint32_t> &words)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (uint32_t w : words)
		for (int b = 0; b < 4; b++) {
			// Shifting takes the low byte first whatever the byte order of the test machine: 48000
			// is 0xbb80, so its word becomes "80bb0000".
			const unsigned byte = (w >> (8 * b)) & 0xffu;
			s += digits[byte >> 4];
			s += digits[byte & 15];
		}
	return s;
}

// Object header and the two media properties, for a body of body_size bytes.
std::vector<uint32_t> format_head(uint32_t body_size)
{
	// The body size leaves out the first two words, the size itself and the type. The default
	// format has 42 words or 168 bytes, so its body size is 160; a new row needs its word count
	// times 4, minus 8.
	return {body_size, 15, 262147, 3, 1, 0, 4, 3, 1, 0, 2, 0, 4, 3, 1, 0};
}

// The left operand is taken by value, so the head is extended and handed back without touching the
// caller's vector.
std::vector<uint32_t> operator+(std::vector<uint32_t> a, const std::vector<uint32_t> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// The default description: S16LE, 48000 Hz, FL FR. 42 words, 168 bytes.
const std::vector<uint32_t> default_format_words = {
	160,   15, 262147, 3,			// object header: body size, Object; Format, EnumFormat
	1,     0,  4,      3, 1,     0,		// mediaType: Id audio
	2,     0,  4,      3, 1,     0,		// mediaSubtype: Id raw
	65537, 0,  4,      3, 259,   0,		// format: Id S16LE
	65539, 0,  4,      4, 48000, 0,		// rate: Int 48000
	65540, 0,  4,      4, 2,     0,		// channels: Int 2
	65541, 0,  16,     13, 4,    3, 3, 4, // position: Array of Id, FL FR
};

// One successful run: the words after the fixed options and what the report must then say.
struct run_case {
	const char *name;
	std::vector<std::string> args; // after "--json --cycles 4 --freewheel"
	json node_properties;	       // "$" stands for the default node name
	json format;		       // format, format_id, rate, channels, position, frame_size
	std::vector<uint32_t> pod_words;
	json last_chunk;
};

// Chunk sizes are 1024 frames times the stride, so three S16 channels give 1024 x 6 = 6144. The
// position array's size is 8 bytes plus 4 per channel: 20 for three, followed by one zero word
// that pads the property to a multiple of 8 bytes. The row with a channel count but no positions
// has no position property at all, hence the shorter body of 128.
const run_case run_cases[] = {
	{"no argument text",
	 {"velloc"},
	 {{"media.class", "Audio/Source"}, {"node.description", "$"}, {"node.name", "$"}, {"node.virtual", "true"}},
	 {{"format", "S16LE"}, {"format_id", 259}, {"rate", 48000}, {"channels", 2}, {"position", {"FL", "FR"}},
	  {"frame_size", 4}},
	 default_format_words,
	 {{"offset", 0}, {"size", 4096}, {"stride", 4}}},
	{"three positions at 44100 Hz",
	 {"velloc", "audio.rate=44100", "audio.position=[ FL FR FC ]"},
	 {{"audio.position", "[ FL FR FC ]"}, {"audio.rate", "44100"}, {"media.class", "Audio/Source"},
	  {"node.description", "$"}, {"node.name", "$"}, {"node.virtual", "true"}},
	 {{"format", "S16LE"}, {"format_id", 259}, {"rate", 44100}, {"channels", 3}, {"position", {"FL", "FR", "FC"}},
	  {"frame_size", 6}},
	 format_head(168) + std::vector<uint32_t>{65537, 0, 4, 3, 259, 0, 65539, 0, 4, 4, 44100, 0, 65540, 0, 4, 4, 3, 0,
						  65541, 0, 20, 13, 4, 3, 3, 4, 5, 0},
	 {{"offset", 0}, {"size", 6144}, {"stride", 6}}},
	{"a format and a channel count without positions",
	 {"velloc", "stream.props={ audio.format=F32LE audio.channels=6 }"},
	 {{"audio.channels", "6"}, {"audio.format", "F32LE"}, {"media.class", "Audio/Source"}, {"node.description", "$"},
	  {"node.name", "$"}, {"node.virtual", "true"}},
	 {{"format", "F32LE"}, {"format_id", 283}, {"rate", 48000}, {"channels", 6}, {"position", json::array()},
	  {"frame_size", 24}},
	 format_head(128) +
		 std::vector<uint32_t>{65537, 0, 4, 3, 283, 0, 65539, 0, 4, 4, 48000, 0, 65540, 0, 4, 4, 6, 0},
	 {{"offset", 0}, {"size", 24576}, {"stride", 24}}},
	{"one channel, a given name",
	 {"velloc", "node.name=mic", "audio.position=[ MONO ]"},
	 {{"audio.position", "[ MONO ]"}, {"media.class", "Audio/Source"}, {"node.description", "mic"},
	  {"node.name", "mic"}, {"node.virtual", "true"}},
	 {{"format", "S16LE"}, {"format_id", 259}, {"rate", 48000}, {"channels", 1}, {"position", {"MONO"}},
	  {"frame_size", 2}},
	 format_head(160) + std::vector<uint32_t>{65537, 0, 4, 3, 259, 0, 65539, 0, 4, 4, 48000, 0, 65540, 0, 4, 4, 1, 0,
						  65541, 0, 12, 13, 4, 3, 2, 0},
	 {{"offset", 0}, {"size", 2048}, {"stride", 2}}},
};

void expect_clean_end(const run_result &r)
{
	// The extra parentheses keep the commas inside the braces from splitting the macro's
	// arguments.
	EXPECT_EQ(r.j["leaks"], (json{{"properties", 0}, {"streams", 0}, {"cores", 0}, {"hooks", 0}}));
	EXPECT_EQ(r.j["thread_violations"], 0);
	EXPECT_EQ(r.j["module_state"], "destroyed");
}

TEST(velloc_runner, reports_the_node_and_its_format)
{
	for (const run_case &c : run_cases) {
		SCOPED_TRACE(c.name);
		std::vector<std::string> args{"--json", "--cycles", "4", "--freewheel"};
		args.insert(args.end(), c.args.begin(), c.args.end());
		const run_result r = run_runner(args);
		ASSERT_EQ(r.status, 0) << r.err;
		// The default name contains the child's pid, so it can only be built once the run is over.
		// The last number is the module's global id, which is 42 in these runs.
		const std::string name = "velloc-" + std::to_string(r.pid) + "-42";
		json props = c.node_properties;
		// props is a copy because the loop writes through v, and the table is constant.
		for (auto &[k, v] : props.items())
			if (v == "$")
				v = name;
		EXPECT_EQ(r.j["node_properties"], props);
		ASSERT_TRUE(r.j["format"].is_object());
		// Only the keys a row lists are compared, so the report may hold more; the node properties
		// above must match as a whole.
		for (const auto &[k, v] : c.format.items())
			EXPECT_EQ(r.j["format"][k], v) << k;
		EXPECT_EQ(r.j["format_pod_hex"], hex_words(c.pod_words));
		EXPECT_EQ(r.j["n_params"], 1);
		EXPECT_EQ(r.j["stream"]["name"], "velloc");
		EXPECT_EQ(r.j["stream"]["direction"], "output");
		EXPECT_EQ(r.j["stream"]["target"], 4294967295u);
		EXPECT_EQ(r.j["stream"]["flags"], 21);
		EXPECT_EQ(r.j["cycles"], 4);
		EXPECT_EQ(r.j["queued"], 4);
		EXPECT_EQ(r.j["last_chunk"], c.last_chunk);
		EXPECT_EQ(r.j["rt_allocations"], 0);
		EXPECT_EQ(r.j["module_properties"]["module.version"], "1.5.0");
		EXPECT_EQ(r.j["module_properties"]["module.description"], "An example audio source");
		expect_clean_end(r);
	}
}

// Guards the hand-written table itself: 42 words of 4 bytes are 168 bytes, and at two hex digits a
// byte the text has 336 characters.
TEST(velloc_runner, default_format_object_is_168_bytes)
{
	ASSERT_EQ(default_format_words.size(), 42u);
	EXPECT_EQ(hex_words(default_format_words).size(), 2u * 168);
}

// A run whose entry must refuse. init_result is a negative errno value, and stderr_line is only
// searched for, so the system's error text after "can't connect: " may vary.
struct fail_case {
	const char *name;
	std::vector<std::string> args;
	int init_result;
	const char *stderr_line;
};

const fail_case fail_cases[] = {
	{"a format without a sample size",
	 {"velloc", "stream.props={ audio.format=U16BE }"},
	 -22,
	 "can't parse audio format"},
	{"a planar format", {"velloc", "stream.props={ audio.format=F32P }"}, -22, "can't parse audio format"},
	{"a rate past the format's 32-bit Int", {"velloc", "audio.rate=4294967295"}, -22, "can't parse audio format"},
	{"a remote that does not exist", {"velloc", "remote.name=elsewhere"}, -EHOSTUNREACH, "can't connect: "},
};

// A refused entry ends the runner with status 4 instead of 0, and the report is still printed, so
// the reason can be read from both the JSON and stderr.
TEST(velloc_runner, refused_entries_exit_4_with_nothing_held)
{
	for (const fail_case &c : fail_cases) {
		SCOPED_TRACE(c.name);
		std::vector<std::string> args{"--json", "--cycles", "4", "--freewheel"};
		args.insert(args.end(), c.args.begin(), c.args.end());
		const run_result r = run_runner(args);
		EXPECT_EQ(r.status, 4) << r.err;
		EXPECT_EQ(r.j["load_status"], "init-failed");
		EXPECT_EQ(r.j["init_result"], c.init_result);
		// The refusal comes before a format is settled, so the report has null here and not an
		// object with default values.
		EXPECT_TRUE(r.j["format"].is_null());
		EXPECT_NE(r.err.find(c.stderr_line), std::string::npos) << r.err;
		EXPECT_EQ(r.j["leaks"], (json{{"properties", 0}, {"streams", 0}, {"cores", 0}, {"hooks", 0}}));
	}
}

// An event injected into a running module and the reason the report must give for the unload that
// follows.
struct event_case {
	const char *name;
	std::vector<std::string> options;
	const char *reason;
};

const event_case event_cases[] = {
	{"core error on id 0", {"--after", "2", "core-error:0:-32"}, "core-error:0:-32"},
	{"stream error", {"--after", "2", "stream-error"}, "stream-error"},
	{"stream unconnected", {"--after", "2", "stream-unconnected"}, "stream-unconnected"},
	{"core lost", {"--after", "2", "core-lost"}, "core-lost"},
	{"core lost, context core", {"--context-core", "--after", "2", "core-lost"}, "core-lost"},
};

// The module must ask for its own unload when the event arrives. The runner still exits with 0,
// since the entry had succeeded.
TEST(velloc_runner, injected_events_unload_it_cleanly)
{
	for (const event_case &c : event_cases) {
		SCOPED_TRACE(c.name);
		std::vector<std::string> args{"--json", "--cycles", "50", "--freewheel"};
		args.insert(args.end(), c.options.begin(), c.options.end());
		// The module name goes last, because the runner's options stand before it in all these
		// runs; words after the name are module arguments.
		args.push_back("velloc");
		const run_result r = run_runner(args);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.j["unload"], (json{{"requested_by", "module"}, {"reason", c.reason}}));
		expect_clean_end(r);
	}
}

// The same remote name is refused in fail_cases with -EHOSTUNREACH; here --remote-names makes it
// exist, so the entry succeeds. The second run has the module work on a core that belongs to the
// context.
TEST(velloc_runner, remote_and_context_core_options)
{
	for (const std::vector<std::string> &opts :
	     {std::vector<std::string>{"--remote-names", "elsewhere", "velloc", "remote.name=elsewhere"},
	      std::vector<std::string>{"--context-core", "velloc"}}) {
		SCOPED_TRACE(opts.front());
		std::vector<std::string> args{"--json", "--cycles", "4", "--freewheel"};
		args.insert(args.end(), opts.begin(), opts.end());
		const run_result r = run_runner(args);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.j["init_result"], 0);
		EXPECT_EQ(r.j["queued"], 4);
		expect_clean_end(r);
	}
}

} // namespace
