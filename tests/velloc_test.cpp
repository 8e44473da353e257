// The velloc module through the real loader and host: the node and stream properties it builds
// from its argument text, the audio set-up and its frame sizes, how it finds or opens its core,
// and every failing step of its entry.
#include "velloc_log.h"
#include "host_fixture.h"

#include <oru/param/audio/raw-types.h>
#include <oru/param/audio/raw.h>
#include <oru/param/audio/sample.h>
#include <quorvel/quorvel.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using qv::host::fault_op;
using qv::host::leak_counts;
using qv::host::load_status;
using props = std::vector<std::pair<std::string, std::string>>;

using velloc_log::log_line;
using velloc_log::velloc_lines;

// Loads the module into a host inside the test process and compares the stream, properties, log
// lines and held objects it produces with expected tables. The usual path through the fixture is
// to set opt_, load with load_velloc, wait in streaming, then call unload_clean and
// destroy_context, so that the next row gets a new context with its own options. Failure paths arm
// host faults before the load and use their hit counts to show which steps were reached. Captured
// log text goes through velloc_lines, and errors builds the expectation of exactly one error line.
std::vector<log_line> errors(const std::string &text)
{
	return {{'E', text}};
}

// The host runs in this process, so getpid() gives the same pid the module puts in the name.
std::string default_node_name(uint32_t global_id)
{
	return "velloc-" + std::to_string(getpid()) + "-" + std::to_string(global_id);
}

// Compared byte for byte with the published module.usage, the trailing space included.
const char usage_text[] =
	"( node.latency=<latency as fraction> ) ( node.name=<name of the nodes> ) ( node.description=<description "
	"of the nodes> ) ( audio.format=<format, default:S16> ) ( audio.rate=<sample rate, default: 48000> ) ( "
	"audio.channels=<number of channels, default:2> ) ( audio.position=<channel map, default:[ FL FR ]> ) ( "
	"stream.props=<properties> ) ";

// The context is made lazily, so a test must change opt_ before its first load, or after
// destroy_context when it loops over cases. Checks for held objects run while the context is still
// alive.
class velloc : public host_test {
protected:
	// Limits the driver to 4 cycles, so a stream stops producing by itself; a test that needs
	// another limit sets it before loading.
	void SetUp() override
	{
		host_test::SetUp();
		opt_.driver.max_cycles = 4;
	}

	// The context, made on first use; what the host makes for itself (a context core and its
	// property set) is not counted as held.
	qv::host::context &start()
	{
		// The baseline is checked only when the context is made. A second load into the same
		// context skips it, since the first module may rightly still hold a core and a stream.
		if (!ctx_) {
			ctx();
			EXPECT_EQ(qv::host::live_objects(), leak_counts{});
		}
		return *ctx_;
	}

	qv::host::load_result load_velloc(const char *args)
	{
		// Makes the context and checks the empty baseline before the module can hold anything, so
		// a later count is the module's own.
		start();
		return load(args, "velloc");
	}

	// What the host holds for the module.
	leak_counts held() const { return qv::host::live_objects(); }

	// The loaded module's stream, streaming.
	std::shared_ptr<qv::host::stream_record> streaming(const qv::host::load_result &lr)
	{
		// ASSERT macros need a void function, so the failure is recorded by hand and null
		// returned; callers stop on null before they use the stream.
		if (lr.module == nullptr || lr.module->streams().size() != 1) {
			ADD_FAILURE() << "the module made no single stream";
			return nullptr;
		}
		auto s = lr.module->streams().front();
		// A stream that never reaches the streaming state is reported with its own error text, but
		// still returned for the caller's further checks.
		EXPECT_TRUE(run_until([&] { return s->state() == QV_STREAM_STATE_STREAMING; })) << s->error();
		return s;
	}

	// Unloads as the host and checks that the host holds nothing while the context still lives
	// (the context's own teardown would tidy up after a leaky module).
	void unload_clean(const std::shared_ptr<qv::host::module_record> &m, bool last = true)
	{
		// The caller's shared pointer keeps the record alive past the unload, which is why hooks
		// and the unloaded flag can be read afterwards.
		unload(m);
		// The counts cover the whole host, so they can only be zero once the last loaded module is
		// gone. Pass false while another one is still loaded.
		if (last) {
			EXPECT_EQ(held(), leak_counts{});
		}
		EXPECT_EQ(m->dangling_hooks(), 0u);
		EXPECT_TRUE(m->unloaded());
	}
};

// ---------------------------------------------------------------------------------------------
// Properties

TEST_F(velloc, null_and_empty_arguments_give_the_default_node)
{
	// The cast gives both list elements the type const char *; a bare nullptr beside a string
	// literal would leave the list's type undeducible.
	for (const char *args : {static_cast<const char *>(nullptr), ""}) {
		SCOPED_TRACE(args == nullptr ? "null" : "empty");
		auto lr = load_velloc(args);
		ASSERT_EQ(lr.status, load_status::ok) << lr.error;
		auto s = streaming(lr);
		ASSERT_NE(s, nullptr);
		const std::string name = default_node_name(lr.module->global_id());
		// exactly the four completed keys, nothing else
		EXPECT_EQ(s->properties(), (props{{"media.class", "Audio/Source"},
						  {"node.description", name},
						  {"node.name", name},
						  {"node.virtual", "true"}}));
		EXPECT_EQ(s->name(), "velloc");
		EXPECT_EQ(s->direction(), ORU_DIRECTION_OUTPUT);
		EXPECT_EQ(s->target_id(), 0xffffffffu);
		EXPECT_EQ(s->flags(), 21u);
		EXPECT_TRUE(s->connected());
		EXPECT_EQ(s->params().size(), 1u);
		const auto &f = s->format();
		EXPECT_TRUE(f.valid);
		// The defaults as ids: 259 is S16LE, and positions 3 and 4 are FL and FR. Two channels of
		// 2 bytes make the 4-byte frame.
		EXPECT_EQ(f.format, 259u);
		EXPECT_EQ(f.rate, 48000u);
		EXPECT_EQ(f.channels, 2u);
		EXPECT_EQ(f.position, (std::vector<uint32_t>{3, 4}));
		EXPECT_EQ(f.frame_size, 4u);
		unload_clean(lr.module);
		// The next argument gets a new context, so neither the global ids nor any host object
		// carries over.
		destroy_context();
	}
}

// Both modules are loaded into one context at the same time, so their ids are consecutive, 7 and
// 8, and their names must differ although the pid is the same.
TEST_F(velloc, default_node_name_uses_the_module_global_id)
{
	opt_.first_global_id = 7;
	auto first = load_velloc(nullptr);
	auto second = load_velloc(nullptr);
	ASSERT_EQ(first.status, load_status::ok) << first.error;
	ASSERT_EQ(second.status, load_status::ok) << second.error;
	// Reads the name back from the stream's properties; a missing node.name counts as a mismatch.
	auto has_name = [](const qv::host::load_result &lr, const std::string &name) {
		for (const auto &[k, v] : lr.module->streams().at(0)->properties())
			if (k == "node.name")
				return v == name;
		return false;
	};
	EXPECT_TRUE(has_name(first, default_node_name(7)));
	EXPECT_TRUE(has_name(second, default_node_name(8)));
	// The second module still holds its core and stream here, so the zero check waits for the last
	// unload.
	unload_clean(first.module, false);
	unload_clean(second.module);
}

TEST_F(velloc, publishes_its_module_properties)
{
	auto lr = load_velloc(nullptr);
	ASSERT_EQ(lr.status, load_status::ok) << lr.error;
	const auto p = lr.module->properties();
	// The checks below index the list, in key order, so the count has to be right first.
	ASSERT_EQ(p.size(), 4u);
	EXPECT_EQ(p[0].first, "module.author");
	ASSERT_TRUE(p[0].second.has_value());
	EXPECT_NE(p[0].second->find('@'), std::string::npos) << "a name and an address: " << *p[0].second;
	// The values are optional strings, so the expected pair is spelled out in that type for the
	// comparison.
	EXPECT_EQ(p[1], (std::pair<std::string, std::optional<std::string>>{"module.description", "An example audio source"}));
	EXPECT_EQ(p[2], (std::pair<std::string, std::optional<std::string>>{"module.usage", usage_text}));
	EXPECT_EQ(p[3], (std::pair<std::string, std::optional<std::string>>{"module.version", "1.5.0"}));
	unload_clean(lr.module);
}

// Argument text and the stream it must give. The numbers come from the format the host read from
// the stream, so a row shows both what was copied and what took effect.
struct props_case {
	const char *name;
	const char *args;
	props expected; // the stream's whole property set; {"node.name", "$"} stands for the default name
	uint32_t format, rate, channels;
};

// Expected sets are written in key order, because they are compared as lists. An argument fills a
// key only if stream.props lacks it: with 44100 as argument and 96000 in stream.props the stream
// gets 96000, in either order of the text. In the row with all copied keys, audio.format,
// remote.name, node.foo and x are dropped, so the format stays 259 although F32LE was given. A
// position list alone sets the channels, six names giving 6.
const props_case props_cases[] = {
	{"a given node name becomes the description",
	 "node.name=mic",
	 {{"media.class", "Audio/Source"}, {"node.description", "mic"}, {"node.name", "mic"}, {"node.virtual", "true"}},
	 259, 48000, 2},
	{"a given description is kept",
	 "node.name=mic node.description=\"Desk mic\"",
	 {{"media.class", "Audio/Source"}, {"node.description", "Desk mic"}, {"node.name", "mic"}, {"node.virtual", "true"}},
	 259, 48000, 2},
	{"rate as a module argument reaches the stream",
	 "audio.rate=44100",
	 {{"audio.rate", "44100"}, {"media.class", "Audio/Source"}, {"node.description", "$"}, {"node.name", "$"},
	  {"node.virtual", "true"}},
	 259, 44100, 2},
	{"stream.props wins over the module argument",
	 "audio.rate=44100 stream.props={ audio.rate=96000 }",
	 {{"audio.rate", "96000"}, {"media.class", "Audio/Source"}, {"node.description", "$"}, {"node.name", "$"},
	  {"node.virtual", "true"}},
	 259, 96000, 2},
	{"stream.props wins whatever the order of the arguments",
	 "stream.props={ audio.rate=22050 } audio.rate=44100",
	 {{"audio.rate", "22050"}, {"media.class", "Audio/Source"}, {"node.description", "$"}, {"node.name", "$"},
	  {"node.virtual", "true"}},
	 259, 22050, 2},
	{"stream.props alone",
	 "stream.props={ audio.rate=32000 node.name=inner }",
	 {{"audio.rate", "32000"}, {"media.class", "Audio/Source"}, {"node.description", "$"}, {"node.name", "inner"},
	  {"node.virtual", "true"}},
	 259, 32000, 2},
	{"audio.format as a module argument stays out of the stream",
	 "audio.format=F32LE",
	 {{"media.class", "Audio/Source"}, {"node.description", "$"}, {"node.name", "$"}, {"node.virtual", "true"}},
	 259, 48000, 2},
	{"audio.format inside stream.props takes effect",
	 "stream.props={ audio.format=F32LE }",
	 {{"audio.format", "F32LE"}, {"media.class", "Audio/Source"}, {"node.description", "$"}, {"node.name", "$"},
	  {"node.virtual", "true"}},
	 283, 48000, 2},
	{"all nine copied keys, and nothing else",
	 "audio.rate=44100 audio.channels=1 audio.position=[ MONO ] node.name=n node.description=d node.group=g "
	 "node.latency=256/48000 node.virtual=false media.class=Audio/Sink audio.format=F32LE remote.name=default "
	 "node.foo=1 x=y",
	 {{"audio.channels", "1"}, {"audio.position", "[ MONO ]"}, {"audio.rate", "44100"}, {"media.class", "Audio/Sink"},
	  {"node.description", "d"}, {"node.group", "g"}, {"node.latency", "256/48000"}, {"node.name", "n"},
	  {"node.virtual", "false"}},
	 259, 44100, 1},
	{"position list sets the channels",
	 "audio.position=[ FL FR FC LFE RL RR ]",
	 {{"audio.position", "[ FL FR FC LFE RL RR ]"}, {"media.class", "Audio/Source"}, {"node.description", "$"},
	  {"node.name", "$"}, {"node.virtual", "true"}},
	 259, 48000, 6},
	{"unknown stream.props keys pass to the stream",
	 "stream.props={ media.role=Music }",
	 {{"media.class", "Audio/Source"}, {"media.role", "Music"}, {"node.description", "$"}, {"node.name", "$"},
	  {"node.virtual", "true"}},
	 259, 48000, 2},
};

TEST_F(velloc, stream_properties_table)
{
	for (const props_case &c : props_cases) {
		SCOPED_TRACE(c.name);
		auto lr = load_velloc(c.args);
		ASSERT_EQ(lr.status, load_status::ok) << lr.error;
		auto s = streaming(lr);
		ASSERT_NE(s, nullptr);
		// Works on a copy, since the default name depends on the pid and on the global id of the
		// module just loaded.
		props expected = c.expected;
		for (auto &[k, v] : expected)
			if (v == "$")
				v = default_node_name(lr.module->global_id());
		EXPECT_EQ(s->properties(), expected);
		EXPECT_EQ(s->format().format, c.format);
		EXPECT_EQ(s->format().rate, c.rate);
		EXPECT_EQ(s->format().channels, c.channels);
		unload_clean(lr.module);
		destroy_context();
	}
}

// ---------------------------------------------------------------------------------------------
// Audio set-up: bytes per sample of every name in the format table, aliases included.

struct format_case {
	const char *name;
	uint32_t bytes; // 0: refused
};

// Drives the accepting and refusing tests alike: a size above 0 must load with that size, and 0
// must refuse. A name added to the shared type table needs a row here, or the coverage test fails.
// Aliases have rows of their own because they are looked up by name.
const format_case format_cases[] = {
	{"ENCODED", 0},
	{"S8", 1}, {"U8", 1}, {"ULAW", 1}, {"ALAW", 1},
	{"S16LE", 2}, {"S16BE", 2}, {"U16LE", 2}, {"U16BE", 0},
	{"S24_32LE", 4}, {"S24_32BE", 4}, {"U24_32LE", 0}, {"U24_32BE", 0},
	{"S32LE", 4}, {"S32BE", 4}, {"U32LE", 4}, {"U32BE", 4},
	{"S24LE", 3}, {"S24BE", 3}, {"U24LE", 3}, {"U24BE", 0},
	{"S20LE", 0}, {"S20BE", 0}, {"U20LE", 0}, {"U20BE", 0},
	{"S18LE", 0}, {"S18BE", 0}, {"U18LE", 0}, {"U18BE", 0},
	{"F32LE", 4}, {"F32BE", 4}, {"F64LE", 8}, {"F64BE", 8},
	{"U8P", 0}, {"S16P", 0}, {"S24_32P", 0}, {"S32P", 0}, {"S24P", 0}, {"F32P", 0}, {"F64P", 0}, {"S8P", 0},
	// byte-order aliases: native (little-endian) under the bare name, big-endian under OE
	{"S16", 2}, {"S16OE", 2}, {"U16", 2}, {"U16OE", 0},
	{"S24_32", 4}, {"S24_32OE", 4}, {"U24_32", 0}, {"U24_32OE", 0},
	{"S32", 4}, {"S32OE", 4}, {"U32", 4}, {"U32OE", 4},
	{"S24", 3}, {"S24OE", 3}, {"U24", 3}, {"U24OE", 0},
	{"S20", 0}, {"S20OE", 0}, {"U20", 0}, {"U20OE", 0},
	{"S18", 0}, {"S18OE", 0}, {"U18", 0}, {"U18OE", 0},
	{"F32", 4}, {"F32OE", 4}, {"F64", 8}, {"F64OE", 8},
	// UNKNOWN is id 0, which reads as "not set": the S16 default fills it (see below)
	{"UNKNOWN", 2},
};

// Compares whole names, case included, and gives null for a name without a row, which callers
// check before reading it.
const format_case *find_format_case(const char *name)
{
	for (const format_case &c : format_cases)
		if (strcmp(c.name, name) == 0)
			return &c;
	return nullptr;
}

TEST(velloc_formats, the_case_table_covers_every_format_name)
{
	// The type table ends at an entry with a null name. EXPECT rather than ASSERT lets one run
	// list all the names that lack a row.
	for (const struct oru_type_info *t = oru_type_audio_format; t->name != nullptr; t++) {
		const char *shortname = oru_type_short_name(t->name);
		EXPECT_NE(find_format_case(shortname), nullptr) << "no case for " << shortname;
	}
}

// velloc takes its sample sizes from the shared table (oru/param/audio/sample.h) but offers
// fewer formats than it sizes: the case table above, which the loading tests below hold velloc
// to, differs from the shared table in exactly these ids, and agrees with it on every size.
TEST(velloc_formats, refuses_exactly_these_formats_the_sample_table_sizes)
{
	// A set, so an alias that shares its id with another name counts once.
	const std::set<uint32_t> refused = {
		ORU_AUDIO_FORMAT_U16_BE, ORU_AUDIO_FORMAT_U24_BE, ORU_AUDIO_FORMAT_U24_32_LE, ORU_AUDIO_FORMAT_U24_32_BE,
		ORU_AUDIO_FORMAT_S20_LE, ORU_AUDIO_FORMAT_S20_BE, ORU_AUDIO_FORMAT_U20_LE, ORU_AUDIO_FORMAT_U20_BE,
		ORU_AUDIO_FORMAT_S18_LE, ORU_AUDIO_FORMAT_S18_BE, ORU_AUDIO_FORMAT_U18_LE, ORU_AUDIO_FORMAT_U18_BE,
		ORU_AUDIO_FORMAT_U8P, ORU_AUDIO_FORMAT_S16P, ORU_AUDIO_FORMAT_S24_32P, ORU_AUDIO_FORMAT_S32P,
		ORU_AUDIO_FORMAT_S24P, ORU_AUDIO_FORMAT_F32P, ORU_AUDIO_FORMAT_F64P, ORU_AUDIO_FORMAT_S8P,
	};
	std::set<uint32_t> seen_refused;
	for (const struct oru_type_info *t = oru_type_audio_format; t->name != nullptr; t++) {
		const char *name = oru_type_short_name(t->name);
		SCOPED_TRACE(name);
		const format_case *c = find_format_case(name);
		// Has to stop the test here, since c is read below.
		ASSERT_NE(c, nullptr);
		if (t->type == ORU_AUDIO_FORMAT_UNKNOWN)
			continue; // read as unset, filled with the default
		const uint32_t shared = oru_audio_format_sample_size(t->type);
		// A row of 0 with a shared size above 0 is a format velloc turns down on purpose.
		// Everything else must agree: S24LE is 3 in both tables, and a row of 0 that lands here
		// needs a shared size of 0 as well.
		if (c->bytes == 0 && shared != 0)
			seen_refused.insert(t->type);
		else
			EXPECT_EQ(c->bytes, shared);
	}
	// Equality catches a change either way: a format newly refused adds an id, and one newly
	// accepted leaves one out.
	EXPECT_EQ(seen_refused, refused);
}

TEST_F(velloc, accepted_formats_give_their_frame_stride)
{
	// Two cycles are enough, as run_cycles below waits for just two, and the loop loads the module
	// twice for each accepted name.
	opt_.driver.max_cycles = 2;
	for (const format_case &c : format_cases) {
		if (c.bytes == 0)
			continue;
		// With one channel the stride equals the sample size; with three, a stride that forgot the
		// channel count would show. S24LE gives 3 and 9 bytes, and the 9-byte frame a chunk of
		// 1024 x 9 = 9216 bytes.
		for (uint32_t channels : {1u, 3u}) {
			SCOPED_TRACE(std::string(c.name) + " x " + std::to_string(channels));
			const std::string args = std::string("stream.props = { audio.format = ") + c.name +
						 " audio.channels = " + std::to_string(channels) + " }";
			auto lr = load_velloc(args.c_str());
			ASSERT_EQ(lr.status, load_status::ok) << lr.error;
			auto s = streaming(lr);
			ASSERT_NE(s, nullptr);
			const uint32_t frame = c.bytes * channels;
			const uint32_t id = oru_type_audio_format_from_short_name(c.name);
			// UNKNOWN is the accepted name with id 0, and its stream ends up with the S16LE
			// default, 259.
			EXPECT_EQ(s->format().format, id != 0 ? id : 259u);
			EXPECT_EQ(s->format().channels, channels);
			EXPECT_EQ(s->format().frame_size, frame);
			// The chunk statistics exist only after a cycle has queued a buffer, so this wait
			// comes before they are read.
			ASSERT_TRUE(run_cycles(s, 2));
			const auto st = s->stats();
			ASSERT_TRUE(st.have_last);
			// 1024 frames asked for in blocks of 1024 frames
			EXPECT_EQ(st.last_chunk, (qv::host::chunk_info{0, 1024 * frame, static_cast<int32_t>(frame)}));
			EXPECT_EQ(st.last_frames, 1024u);
			EXPECT_EQ(st.chunk_bad_stride, 0u);
			unload_clean(lr.module);
			destroy_context();
		}
	}
}

TEST_F(velloc, frame_size_examples)
{
	struct example {
		const char *args;
		uint32_t frame;
	};
	// The last row asks for 300 channels and gets 64, so the frame is 8 x 64 = 512 bytes instead
	// of 2400.
	const example examples[] = {
		{"", 4},										// S16 x 2
		{"stream.props={ audio.format=S24LE }", 6},						// S24 x 2
		{"stream.props={ audio.format=F64LE audio.position=[ FL FR FC LFE RL RR ] }", 48}, // F64 x 6
		{"stream.props={ audio.format=U8 audio.channels=1 }", 1},
		{"audio.channels=300 stream.props={ audio.format=F64LE }", 8 * 64}, // at most 64 channels
	};
	for (const example &e : examples) {
		SCOPED_TRACE(e.args);
		auto lr = load_velloc(e.args);
		ASSERT_EQ(lr.status, load_status::ok) << lr.error;
		auto s = streaming(lr);
		ASSERT_NE(s, nullptr);
		EXPECT_EQ(s->format().frame_size, e.frame);
		// The format is known before the first buffer, but the stride must also be right in a
		// chunk the module has written.
		ASSERT_TRUE(run_cycles(s, 1));
		EXPECT_EQ(s->stats().last_chunk.stride, static_cast<int32_t>(e.frame));
		unload_clean(lr.module);
		destroy_context();
	}
}

// The format has to be checked before the entry opens a core or makes a stream, so a refusal
// leaves nothing to tear down.
TEST_F(velloc, refused_formats_end_the_entry_before_any_core)
{
	for (const format_case &c : format_cases) {
		if (c.bytes != 0)
			continue;
		SCOPED_TRACE(c.name);
		const std::string args = std::string("stream.props = { audio.format = ") + c.name + " audio.channels = 2 }";
		// A connect or stream creation would fail with these and show in the hit counts.
		ASSERT_EQ(qv::host::arm_fault(fault_op::context_connect, 1, ECONNREFUSED, true), 0);
		ASSERT_EQ(qv::host::arm_fault(fault_op::stream_new, 1, ENOSPC, true), 0);
		// Starts before the load, because the error line is written during the entry.
		qv::host::log_capture log;
		auto lr = load_velloc(args.c_str());
		EXPECT_EQ(lr.status, load_status::init_failed);
		EXPECT_EQ(lr.init_result, -22);
		EXPECT_EQ(velloc_lines(log.text()), errors("can't parse audio format"));
		// Both faults are armed to repeat, so a call at any point of the entry would count; zero
		// shows that the step was never reached.
		EXPECT_EQ(qv::host::fault_hits(fault_op::context_connect), 0u);
		EXPECT_EQ(qv::host::fault_hits(fault_op::stream_new), 0u);
		EXPECT_TRUE(ctx().streams().empty());
		EXPECT_EQ(held(), leak_counts{});
		// Faults are armed through free functions and not on the context, so destroying the
		// context is not relied on to clear them.
		qv::host::disarm_all_faults();
		destroy_context();
	}
}

TEST_F(velloc, unknown_format_names_fall_back_to_s16)
{
	// An unknown name stores format 0, "unset", which the S16 default then fills; no name can
	// make the format 0 itself.
	for (const char *name : {"UNKNOWN", "S16le", "PCM", "\"Oru:Enum:AudioFormat:F32LE\"", "\"\""}) {
		// The names show that the match is exact: lower-case letters, the full type name and an
		// empty name all count as unknown. The inner quotes belong to the property text and keep
		// the colons and the empty name a single value.
		SCOPED_TRACE(name);
		const std::string args = std::string("stream.props = { audio.format = ") + name + " }";
		auto lr = load_velloc(args.c_str());
		ASSERT_EQ(lr.status, load_status::ok) << lr.error;
		auto s = streaming(lr);
		ASSERT_NE(s, nullptr);
		EXPECT_EQ(s->format().format, 259u);
		EXPECT_EQ(s->format().frame_size, 4u);
		unload_clean(lr.module);
		destroy_context();
	}
}

// U16BE is refused inside stream.props, so a successful load shows that the argument was not
// looked at for the format.
TEST_F(velloc, a_module_argument_format_never_refuses)
{
	// audio.format outside stream.props does not reach the audio set-up at all
	auto lr = load_velloc("audio.format=U16BE");
	ASSERT_EQ(lr.status, load_status::ok) << lr.error;
	EXPECT_EQ(lr.module->streams().at(0)->format().format, 259u);
	unload_clean(lr.module);
}

// The format parameter carries the rate as a signed 32-bit Int: a larger rate used to be published
// as a negative one and driven at the host's default rate.
struct rate_case {
	const char *args;
	uint32_t rate; // 0: refused
};

// The limit is 2147483647, the largest signed 32-bit value; one more is refused, in decimal or as
// 0x80000000. Only the rate left after merging counts, so 4294967295 as an argument passes when
// stream.props says 44100, while a good argument does not rescue a bad stream.props.
const rate_case rate_cases[] = {
	{"audio.rate=2147483647", 2147483647},
	{"audio.rate=2147483648", 0},
	{"audio.rate=3000000000", 0},
	{"audio.rate=4294967295", 0},
	{"audio.rate=0x80000000", 0},
	{"stream.props={ audio.rate=4294967295 }", 0},
	{"audio.rate=44100 stream.props={ audio.rate=2147483648 }", 0},
	{"audio.rate=4294967295 stream.props={ audio.rate=44100 }", 44100}, // stream.props wins
	{"stream.props={ audio.rate=2147483647 audio.format=F64LE }", 2147483647},
};

TEST_F(velloc, rate_past_int32_is_refused_like_an_unknown_sample_size)
{
	for (const rate_case &c : rate_cases) {
		SCOPED_TRACE(c.args);
		// A connect or stream creation would fail with these and show in the hit counts.
		ASSERT_EQ(qv::host::arm_fault(fault_op::context_connect, 1, ECONNREFUSED, true), 0);
		ASSERT_EQ(qv::host::arm_fault(fault_op::stream_new, 1, ENOSPC, true), 0);
		// An accepted rate has to connect and make a stream, so the faults armed above are taken
		// away again for these rows.
		if (c.rate != 0)
			qv::host::disarm_all_faults();
		qv::host::log_capture log;
		auto lr = load_velloc(c.args);
		if (c.rate == 0) {
			EXPECT_EQ(lr.status, load_status::init_failed);
			EXPECT_EQ(lr.init_result, -22);
			EXPECT_EQ(velloc_lines(log.text()), errors("can't parse audio format"));
			EXPECT_EQ(qv::host::fault_hits(fault_op::context_connect), 0u);
			EXPECT_EQ(qv::host::fault_hits(fault_op::stream_new), 0u);
			EXPECT_TRUE(ctx().streams().empty());
			EXPECT_EQ(held(), leak_counts{});
		} else {
			ASSERT_EQ(lr.status, load_status::ok) << lr.error;
			// A rate at the limit must load without any line from the module, not merely succeed.
			EXPECT_TRUE(velloc_lines(log.text()).empty()) << log.text();
			auto s = lr.module->streams().at(0);
			// The connect result and the empty parameter error show that the host could read the
			// format parameter, so the rate below comes from the module and not from a fallback.
			EXPECT_EQ(s->connect_result(), 0);
			EXPECT_EQ(s->param_error(), "");
			EXPECT_EQ(s->format().rate, c.rate);
			unload_clean(lr.module);
		}
		qv::host::disarm_all_faults();
		destroy_context();
	}
}

// ---------------------------------------------------------------------------------------------
// Warnings: the entry goes on, but says what it did not use.

const char stream_props_ignored[] =
	"stream.props is ignored: it does not parse as property text (the host's warning says where)";
// Both warning texts are matched in full, so a change of wording in the module must be made here
// too.
const char format_argument_ignored[] =
	"audio.format has no effect as a module argument: the sample format is only taken from stream.props";

// A load that must succeed with warnings. The module's lines and the host's are kept apart, since
// they appear under different log topics.
struct warning_case {
	const char *name;
	const char *args;
	std::vector<log_line> lines;  // every line of the module's
	const char *host_warning;     // the host's position and reason, or null for none
	uint32_t format;
	const char *absent_key; // a key the refused stream.props would have set, or null
};

// The host's position counts from 1 within the stream.props text: in "{ audio.rate=96000 } x" the
// x is character 22, and the row expects column 23, just past it. With both warnings, the one
// about stream.props comes first. Rows without lines make sure that valid or empty input stays
// quiet.
const warning_case warning_cases[] = {
	{"stream.props: a key without a value", "stream.props=\"a\"", {{'W', stream_props_ignored}},
	 "1:1: a key without a value", ORU_AUDIO_FORMAT_S16_LE, nullptr},
	{"stream.props: an array", "stream.props=[ FL FR ]", {{'W', stream_props_ignored}},
	 "1:1: an array at the top level", ORU_AUDIO_FORMAT_S16_LE, nullptr},
	{"stream.props: a key after the object", "stream.props=\"{ audio.rate=96000 } x\"",
	 {{'W', stream_props_ignored}}, "1:23: a key without a value", ORU_AUDIO_FORMAT_S16_LE, "audio.rate"},
	{"stream.props: the whole text is refused", "stream.props=\"audio.format=F32LE node.group\"",
	 {{'W', stream_props_ignored}}, "1:30: a key without a value", ORU_AUDIO_FORMAT_S16_LE, "audio.format"},
	{"audio.format as a module argument", "audio.format=F32LE", {{'W', format_argument_ignored}}, nullptr,
	 ORU_AUDIO_FORMAT_S16_LE, nullptr},
	{"audio.format as a module argument and in stream.props",
	 "audio.format=F32LE stream.props={ audio.format=S24LE }", {{'W', format_argument_ignored}}, nullptr,
	 ORU_AUDIO_FORMAT_S24_LE, nullptr},
	{"both, in the order of the entry", "audio.format=U8 stream.props=[ 1 ]",
	 {{'W', stream_props_ignored}, {'W', format_argument_ignored}}, "1:1: an array at the top level",
	 ORU_AUDIO_FORMAT_S16_LE, nullptr},
	{"audio.format in stream.props only", "stream.props={ audio.format=F32LE }", {}, nullptr,
	 ORU_AUDIO_FORMAT_F32_LE, nullptr},
	{"an empty stream.props", "stream.props={ }", {}, nullptr, ORU_AUDIO_FORMAT_S16_LE, nullptr},
	{"no arguments", "", {}, nullptr, ORU_AUDIO_FORMAT_S16_LE, nullptr},
};

// A stream.props that does not parse must not stop the load; the entry carries on as if it had not
// been given.
TEST_F(velloc, unusable_stream_props_and_a_format_argument_are_warned_about)
{
	for (const warning_case &c : warning_cases) {
		SCOPED_TRACE(c.name);
		qv::host::log_capture log;
		auto lr = load_velloc(c.args);
		ASSERT_EQ(lr.status, load_status::ok) << lr.error;
		EXPECT_EQ(lr.init_result, 0);
		const std::string text = log.text();
		// The whole list is compared, so an extra warning or another order fails as well.
		EXPECT_EQ(velloc_lines(text), c.lines) << text;
		// where the text fails is the host's to say, on its own topic
		if (c.host_warning != nullptr) {
			// The line break at the end of the search text makes the reason match up to the end of
			// its line, not just its beginning.
			const size_t at = text.find(std::string(" qv_properties_update_string(): the property text does "
								"not parse: ") +
						    c.host_warning + "\n");
			ASSERT_NE(at, std::string::npos) << text;
			// Goes back to the start of the line that was found, or to 0 when it is the first line
			// of the log, and checks the 10 characters of level and topic there.
			const size_t line = text.rfind('\n', at);
			EXPECT_EQ(text.compare(line == std::string::npos ? 0 : line + 1, 10, "[W][host] "), 0) << text;
		} else {
			// Looks for the topic without a level, so a host line of any level would fail the row.
			EXPECT_EQ(text.find("][host] "), std::string::npos) << text;
		}
		auto s = streaming(lr);
		ASSERT_NE(s, nullptr);
		EXPECT_EQ(s->format().format, c.format);
		// In the refused text "{ audio.rate=96000 } x" the rate comes before the error and would
		// be valid alone, so finding it here would mean a half-applied update.
		if (c.absent_key != nullptr) {
			for (const auto &[k, v] : s->properties()) {
				EXPECT_NE(k, c.absent_key) << "nothing of a refused stream.props is kept";
			}
		}
		unload_clean(lr.module);
		destroy_context();
	}
}

// ---------------------------------------------------------------------------------------------
// Core

TEST_F(velloc, connects_its_own_core_and_disconnects_it)
{
	// No context core is offered here, so the module has to open a connection and owns it; the
	// count of one core must return to zero with the unload.
	auto lr = load_velloc(nullptr);
	ASSERT_EQ(lr.status, load_status::ok) << lr.error;
	ASSERT_NE(streaming(lr), nullptr);
	EXPECT_EQ(held().cores, 1u);
	unload_clean(lr.module); // cores back to 0: it was disconnected
}

// The remotes the host knows, the argument text, and the entry's result as 0 or a negative errno
// value.
struct remote_case {
	const char *name;
	std::vector<std::string> remotes;
	const char *args;
	int result;
};

// The default remote needs no entry in the list. Names must match whole: with only studio2
// present, a request for studio is refused.
const remote_case remote_cases[] = {
	{"no remote.name: the default remote", {}, nullptr, 0},
	{"the default remote by name", {}, "remote.name=default", 0},
	{"a named remote that exists", {"studio"}, "remote.name=studio", 0},
	{"a named remote among others", {"a", "studio", "b"}, "remote.name=studio", 0},
	{"a remote that does not exist", {}, "remote.name=studio", -EHOSTUNREACH},
	{"the name is not mistaken for another", {"studio2"}, "remote.name=studio", -EHOSTUNREACH},
};

TEST_F(velloc, connect_with_and_without_remote_name)
{
	for (const remote_case &c : remote_cases) {
		SCOPED_TRACE(c.name);
		// Set before the load makes the context; the destroy_context at the end of the loop lets
		// the next row's list take effect.
		opt_.remote_names = c.remotes;
		qv::host::log_capture log;
		auto lr = load_velloc(c.args);
		EXPECT_EQ(lr.init_result, c.result);
		if (c.result == 0) {
			ASSERT_EQ(lr.status, load_status::ok) << lr.error;
			EXPECT_EQ(held().cores, 1u);
			EXPECT_TRUE(velloc_lines(log.text()).empty());
			unload_clean(lr.module);
		} else {
			EXPECT_EQ(lr.status, load_status::init_failed);
			// The result is a negated errno value, so it is turned back before strerror gets it.
			EXPECT_EQ(velloc_lines(log.text()), errors(std::string("can't connect: ") + strerror(-c.result)));
			EXPECT_EQ(held(), leak_counts{});
		}
		destroy_context();
	}
}

TEST_F(velloc, uses_the_context_core_without_connecting_or_disconnecting)
{
	opt_.context_core = true;
	// A connect attempt would fail the load, so the successful entry and the hit count of zero
	// together show that the context's core was used.
	ASSERT_EQ(qv::host::arm_fault(fault_op::context_connect, 1, ECONNREFUSED, true), 0);
	qv::host::set_log_level(ORU_LOG_LEVEL_INFO); // a refused disconnect would log
	qv::host::log_capture log;
	auto lr = load_velloc(nullptr);
	ASSERT_EQ(lr.status, load_status::ok) << lr.error;
	ASSERT_NE(streaming(lr), nullptr);
	EXPECT_EQ(qv::host::fault_hits(fault_op::context_connect), 0u);
	EXPECT_EQ(held().cores, 0u); // the context's core is not counted as held
	unload_clean(lr.module);                       // hooks 0: nothing left on the context core
	EXPECT_EQ(log.text().find("qv_core_disconnect"), std::string::npos) << log.text();

	// The context core is still there and usable: a second instance runs on it.
	struct qv_core *core =
		static_cast<struct qv_core *>(qv_context_get_object(ctx().c_context(), QV_TYPE_INTERFACE_Core));
	// The unloaded module must have left the context's core registered, and it must be the same
	// object as before.
	EXPECT_EQ(core, ctx().context_core());
	EXPECT_NE(core, nullptr);
	auto again = load_velloc(nullptr);
	ASSERT_EQ(again.status, load_status::ok) << again.error;
	auto s = streaming(again);
	ASSERT_NE(s, nullptr);
	EXPECT_TRUE(run_cycles(s, 4));
	unload_clean(again.module);
}

// ---------------------------------------------------------------------------------------------
// Entry failures: every fallible step

struct fault_case {
	const char *name;
	fault_op op;
	uint64_t nth;
	int err;
	bool context_core;
	const char *args;
	int result;
	const char *error_line; // the one error line, or null for none
};

// Rows follow the order of the entry's steps. The second properties_new is the one made for the
// connect, so its failure is reported as "can't connect: ". A failed allocation of the instance,
// or a failed stream creation or connection, adds no line of the module's own. The context core
// variants repeat steps where teardown must leave a core alone that the module does not own.
const fault_case fault_cases[] = {
	{"instance not allocated", fault_op::calloc, 1, ENOMEM, false, nullptr, -ENOMEM, nullptr},
	{"arguments not parsed into a set", fault_op::properties_new_string, 1, ENOMEM, false, "node.name=x", -ENOMEM,
	 "can't create properties: "},
	{"stream set not created", fault_op::properties_new, 1, EMFILE, false, nullptr, -EMFILE,
	 "can't create properties: "},
	{"stream set not created, context core", fault_op::properties_new, 1, EMFILE, true, nullptr, -EMFILE,
	 "can't create properties: "},
	{"connect refused", fault_op::context_connect, 1, ECONNREFUSED, false, "remote.name=default", -ECONNREFUSED,
	 "can't connect: "},
	{"connect set not created", fault_op::properties_new, 2, ENOMEM, false, nullptr, -ENOMEM, "can't connect: "},
	{"stream not created", fault_op::stream_new, 1, ENOSPC, false, nullptr, -ENOSPC, nullptr},
	{"stream not created, context core", fault_op::stream_new, 1, ENOSPC, true, nullptr, -ENOSPC, nullptr},
	{"stream not connected", fault_op::stream_connect, 1, EIO, false, nullptr, -EIO, nullptr},
	{"stream not connected, context core", fault_op::stream_connect, 1, EIO, true, nullptr, -EIO, nullptr},
};

TEST_F(velloc, every_failing_step_tears_down_cleanly)
{
	for (const fault_case &c : fault_cases) {
		SCOPED_TRACE(c.name);
		// Where calloc cannot be made to fail, arming must say so with -ENOTSUP, and the row is
		// skipped instead of passing without a test.
		if (c.op == fault_op::calloc && !qv::host::calloc_fault_supported()) {
			EXPECT_EQ(qv::host::arm_fault(c.op, c.nth, c.err), -ENOTSUP);
			continue; // sanitizer build: the host cannot fail calloc
		}
		opt_.context_core = c.context_core;
		// The context comes first, so that calls the host makes for itself are not counted towards
		// nth and do not hit the fault.
		start();
		ASSERT_EQ(qv::host::arm_fault(c.op, c.nth, c.err), 0);
		qv::host::log_capture log;
		auto lr = load_velloc(c.args);
		qv::host::disarm_all_faults();
		// The count stays readable after disarming. Exactly one hit shows that the intended step
		// was reached and that teardown did not run into the fault again.
		EXPECT_EQ(qv::host::fault_hits(c.op), 1u);
		EXPECT_EQ(lr.status, load_status::init_failed);
		EXPECT_EQ(lr.init_result, c.result);
		const auto lines = velloc_lines(log.text());
		if (c.error_line == nullptr) {
			EXPECT_TRUE(lines.empty()) << log.text();
		} else {
			EXPECT_EQ(lines, errors(c.error_line + std::string(strerror(c.err))));
		}
		// nothing held, nothing left attached, the stream (if made) destroyed
		EXPECT_EQ(held(), leak_counts{});
		// A failed entry still returns a module record, which is needed to look for hooks left
		// behind.
		ASSERT_NE(lr.module, nullptr);
		EXPECT_EQ(lr.module->dangling_hooks(), 0u);
		EXPECT_TRUE(lr.module->unloaded());
		// The context also lists streams that are already destroyed. If stream creation itself
		// failed, the list may be empty and the loop checks nothing.
		for (const auto &s : ctx().streams())
			EXPECT_TRUE(s->destroyed());
		destroy_context();
	}
}

// An unclosed brace in the argument text fails the first set the entry builds, so it returns
// -EINVAL before there is a stream or a core.
TEST_F(velloc, argument_text_that_does_not_parse)
{
	qv::host::log_capture log;
	auto lr = load_velloc("node.name={ unclosed");
	EXPECT_EQ(lr.status, load_status::init_failed);
	EXPECT_EQ(lr.init_result, -EINVAL);
	EXPECT_EQ(velloc_lines(log.text()), errors(std::string("can't create properties: ") + strerror(EINVAL)));
	EXPECT_EQ(held(), leak_counts{});
}

// The second qv_properties_new is the connect's {remote.name}: without it the host would connect
// to the default remote, so its failure is the connect's and the entry refuses.
TEST_F(velloc, a_failed_remote_set_refuses_instead_of_connecting_to_the_default_remote)
{
	opt_.remote_names = {"studio"};
	// The fault must count the module's own calls, so the context is made before arming.
	start();
	ASSERT_EQ(qv::host::arm_fault(fault_op::properties_new, 2, ENOMEM), 0);
	qv::host::log_capture log;
	auto lr = load_velloc("remote.name=studio");
	qv::host::disarm_all_faults();
	EXPECT_EQ(qv::host::fault_hits(fault_op::properties_new), 1u);
	EXPECT_EQ(lr.status, load_status::init_failed);
	EXPECT_EQ(lr.init_result, -ENOMEM);
	// An empty list shows that no connection was made to any remote, the default one included.
	EXPECT_EQ(ctx().connected_remotes(), std::vector<std::string>{});
	EXPECT_EQ(velloc_lines(log.text()), errors(std::string("can't connect: ") + strerror(ENOMEM)));
	EXPECT_EQ(held(), leak_counts{});
	// and without the fault it is the named remote the module connects to
	auto ok = load_velloc("remote.name=studio");
	// The same context is used again on purpose: the refused entry must not have left anything
	// that stops a later load.
	ASSERT_EQ(ok.status, load_status::ok) << ok.error;
	EXPECT_EQ(ctx().connected_remotes(), std::vector<std::string>{"studio"});
	unload_clean(ok.module);
}

// The argument pointer may be null, and the line must then print "(null)" in its place.
TEST_F(velloc, entry_debug_line_shows_a_null_argument_text)
{
	ASSERT_EQ(qv::host::set_log_topics("mod.velloc:4"), 0);
	for (const char *args : {static_cast<const char *>(nullptr), "node.name=x"}) {
		SCOPED_TRACE(args == nullptr ? "null" : args);
		qv::host::log_capture log;
		auto lr = load_velloc(args);
		ASSERT_EQ(lr.status, load_status::ok) << lr.error;
		const auto lines = velloc_lines(log.text());
		ASSERT_FALSE(lines.empty());
		EXPECT_EQ(lines[0].level, 'D');
		const std::string &t = lines[0].text;
		// The address differs from run to run, so only the beginning and the end of the line are
		// compared.
		EXPECT_EQ(t.rfind("module 0x", 0), 0u) << t;
		const std::string tail = std::string(": new ") + (args != nullptr ? args : "(null)");
		// Without this check a line shorter than the tail would make the unsigned subtraction
		// below wrap around.
		ASSERT_GE(t.size(), tail.size());
		EXPECT_EQ(t.substr(t.size() - tail.size()), tail);
		unload_clean(lr.module);
		destroy_context();
	}
}

// The topic must be registered by the load and gone after the unload. The first check needs a
// process in which no earlier test has left the module loaded.
TEST_F(velloc, log_topic_lives_with_the_shared_object)
{
	auto has_topic = [] {
		for (const std::string &t : qv::host::registered_log_topics())
			if (t == "mod.velloc")
				return true;
		return false;
	};
	EXPECT_FALSE(has_topic());
	auto lr = load_velloc(nullptr);
	ASSERT_EQ(lr.status, load_status::ok) << lr.error;
	EXPECT_TRUE(has_topic());
	unload_clean(lr.module);
	EXPECT_FALSE(has_topic());
}

} // namespace
