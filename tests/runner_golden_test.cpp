// quorvel-run --compare as a black box: a render checked against a reference, the first frame
// and channel named when they differ and the difference written beside the recording, the
// tolerance in LSB, the references that cannot be compared, --update-reference, and renders
// that come out byte for byte the same across runs and builds.
#include "runner_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;
using runner_process::parse_json;
using runner_process::run_result;
using runner_process::run_runner;

// Drives the runner binary from outside and judges it by exit status, stderr, the JSON on stdout
// and the files it leaves. The comparison tests first render a recording, derive a reference from
// it through libsndfile, then render again with --compare over the same recording path. The repeat
// tests need no reference: they render several times and compare whole files as byte strings. The
// temporary folder is made when the object is built and removed with all its contents when the
// test ends, so files never carry over from one test to the next.
class scratch_dir {
public:
	scratch_dir()
	{
		// mkdtemp replaces the X's in place, so the template has to be a writable array and not a
		// pointer to a literal.
		char tmpl[] = "/tmp/runner_golden_test.XXXXXX";
		if (mkdtemp(tmpl) == nullptr)
			ADD_FAILURE() << "mkdtemp: " << strerror(errno);
		else
			dir_ = tmpl;
	}
	~scratch_dir()
	{
		// dir_ stays empty when mkdtemp failed, and then there is no folder to remove.
		if (!dir_.empty())
			std::filesystem::remove_all(dir_);
	}
	scratch_dir(const scratch_dir &) = delete;
	scratch_dir &operator=(const scratch_dir &) = delete;
	std::string path(const std::string &name) const { return dir_ + "/" + name; }

private:
	std::string dir_;
};

// A file that cannot be opened gives an empty string, not a failure, so callers need their own
// check that something was written.
std::string file_bytes(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// 4 cycles of 64 frames in freewheel: 256 frames.
std::vector<std::string> render(const std::string &record, std::vector<std::string> tail)
{
	std::vector<std::string> a{"--json", "--freewheel", "--cycles", "4", "--quantum", "64", "--record", record};
	a.insert(a.end(), tail.begin(), tail.end());
	return a;
}

struct sound {
	// Zeroed because libsndfile wants the format field to be 0 when it opens a file with a header
	// for reading.
	SF_INFO info{};
	std::vector<short> samples;
};

sound read_shorts(const std::string &path)
{
	sound s;
	SNDFILE *f = sf_open(path.c_str(), SFM_READ, &s.info);
	if (f == nullptr) {
		ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
		return s;
	}
	// frames counts one sample per channel, so the buffer needs frames times channels: 256 stereo
	// frames are 512 shorts.
	s.samples.resize(static_cast<size_t>(s.info.frames * s.info.channels));
	EXPECT_EQ(sf_readf_short(f, s.samples.data(), s.info.frames), s.info.frames);
	sf_close(f);
	return s;
}

// Writes the samples under the rate and channel count in s.info, but in the given format, so a
// test can change the encoding alone. It returns void because ASSERT_NE needs that.
void write_shorts(const std::string &path, const sound &s, int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16)
{
	SF_INFO info = s.info;
	info.format = format;
	SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
	ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
	// sf_write_short counts single samples, not frames, hence the full vector size on both sides.
	EXPECT_EQ(sf_write_short(f, s.samples.data(), static_cast<sf_count_t>(s.samples.size())),
		  static_cast<sf_count_t>(s.samples.size()));
	sf_close(f);
}

// Reads samples as floats; libsndfile scales integer PCM to the range -1 to 1 by default, while
// float files come back as stored.
std::vector<float> read_floats(const std::string &path, SF_INFO *info)
{
	*info = {};
	SNDFILE *f = sf_open(path.c_str(), SFM_READ, info);
	if (f == nullptr) {
		ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
		return {};
	}
	std::vector<float> v(static_cast<size_t>(info->frames * info->channels));
	sf_readf_float(f, v.data(), info->frames);
	sf_close(f);
	return v;
}

// The test module's pattern: every sample another value, so that an index mistake shows.
const std::vector<std::string> pattern_module{"test", "pattern=1"};

class golden : public ::testing::Test {
protected:
	// Must stay declared before rec and ref: members are initialised in declaration order, and
	// both paths are built from it.
	scratch_dir dir;
	std::string rec = dir.path("render.wav");
	std::string ref = dir.path("reference.wav");

	// The reference: the render with one sample moved by delta LSB at frame, channel.
	void make_reference(uint64_t frame, int channel, int delta)
	{
		const run_result r = run_runner(render(rec, pattern_module));
		ASSERT_EQ(r.status, 0) << r.err;
		sound s = read_shorts(rec);
		// Stops before the indexing below when the file could not be read or has another length.
		ASSERT_EQ(s.info.frames, 256);
		// Samples are interleaved, so frame 100, channel 1 of a stereo file is index 100 * 2 + 1 =
		// 201.
		s.samples[frame * static_cast<uint64_t>(s.info.channels) + static_cast<uint64_t>(channel)] += static_cast<short>(delta);
		write_shorts(ref, s);
	}
	// Renders again with the same cycles, quantum and pattern as make_reference, overwriting rec,
	// so the moved sample is the one expected difference. The extra options go in before the
	// module name.
	run_result compare(std::vector<std::string> extra = {})
	{
		std::vector<std::string> tail{"--compare", ref};
		tail.insert(tail.end(), extra.begin(), extra.end());
		tail.insert(tail.end(), pattern_module.begin(), pattern_module.end());
		return run_runner(render(rec, tail));
	}
};

TEST_F(golden, difference_names_the_first_frame_and_channel_and_is_written_beside_the_recording)
{
	make_reference(100, 1, 3);
	const run_result r = compare();
	EXPECT_EQ(r.status, 1) << r.err;
	EXPECT_NE(r.err.find("first at frame 100, channel 1"), std::string::npos) << r.err;
	const json j = parse_json(r);
	EXPECT_EQ(j["compare"]["equal"], false);
	EXPECT_EQ(j["compare"]["first_frame"], 100);
	EXPECT_EQ(j["compare"]["first_channel"], 1);
	EXPECT_EQ(j["compare"]["samples_outside"], 1);
	EXPECT_EQ(j["compare"]["max_lsb"], 3.0);
	EXPECT_EQ(j["exit_reason"], "the recording differs from the reference");
	const std::string diff = dir.path("render.diff.wav");
	ASSERT_EQ(j["compare"]["diff_path"], diff);
	SF_INFO di{};
	const std::vector<float> d = read_floats(diff, &di);
	ASSERT_EQ(di.frames, 256);
	ASSERT_EQ(di.channels, 2);
	// Index 201 is frame 100, channel 1. The difference is recording minus reference: the
	// reference was raised by 3 LSB, so the value is -3 / 32768, which a float holds exactly.
	for (size_t i = 0; i < d.size(); i++)
		EXPECT_EQ(d[i], i == 201 ? -3.0f / 32768 : 0.0f) << "sample " << i;
}

TEST_F(golden, tolerance_in_lsb_passes_what_is_at_most_that_far_apart)
{
	// A negative shift, where the test above uses a positive one, so that the distance has to be
	// taken without its sign.
	make_reference(7, 0, -3);
	struct row {
		const char *tolerance;
		int status;
	} rows[] = {{"0", 1}, {"2", 1}, {"3", 0}, {"100", 0}};
	for (const row &w : rows) {
		const run_result r = compare({"--tolerance", w.tolerance});
		EXPECT_EQ(r.status, w.status) << "tolerance " << w.tolerance << "\n" << r.err;
		const json j = parse_json(r);
		EXPECT_EQ(j["compare"]["tolerance_lsb"], std::stoi(w.tolerance));
		EXPECT_EQ(j["compare"]["equal"], w.status == 0);
		EXPECT_EQ(std::filesystem::exists(dir.path("render.diff.wav")), w.status != 0);
		// Removed after each row, or the file a failing row leaves would still be there when a
		// passing row checks that none was written.
		std::filesystem::remove(dir.path("render.diff.wav"));
	}
}

TEST_F(golden, render_of_another_length_differs_at_the_first_frame_only_one_file_has)
{
	ASSERT_EQ(run_runner(render(ref, pattern_module)).status, 0);
	// Spelled out because render() is fixed at 4 cycles: 5 cycles of 64 frames make 320 against
	// the reference's 256. Frames 0 to 255 agree, so the first difference is frame 256, which the
	// recording alone has.
	std::vector<std::string> a{"--json", "--freewheel", "--cycles", "5", "--quantum", "64", "--record", rec, "--compare", ref};
	a.insert(a.end(), pattern_module.begin(), pattern_module.end());
	const run_result r = run_runner(a);
	EXPECT_EQ(r.status, 1);
	const json j = parse_json(r);
	EXPECT_EQ(j["compare"]["first_frame"], 256);
	EXPECT_EQ(j["compare"]["frames"], 320);
	EXPECT_EQ(j["compare"]["reference_frames"], 256);
	EXPECT_NE(r.err.find("the recording has 320 frames, the reference 256"), std::string::npos) << r.err;
}

TEST_F(golden, reference_that_cannot_be_compared_fails_with_the_reason_and_no_difference_file)
{
	const run_result first = run_runner(render(rec, pattern_module));
	ASSERT_EQ(first.status, 0);
	// Kept in memory because each compare() below renders over rec; the rows build their
	// references from this copy.
	sound s = read_shorts(rec);
	struct row {
		const char *what;
		std::function<void()> make;
		const char *reason;
	} rows[] = {
		{"missing", [&] { std::filesystem::remove(ref); }, "--update-reference writes it"},
		{"other encoding", [&] { write_shorts(ref, s, SF_FORMAT_WAV | SF_FORMAT_PCM_24); }, "the reference"},
		{"other rate",
		 [&] {
			 // Only the rate in the header changes; the samples stay equal, so the refusal must
			 // come from the rate.
			 sound t = s;
			 t.info.samplerate = 44100;
			 write_shorts(ref, t);
		 },
		 "44100 Hz"},
		{"not a sound file", [&] { std::ofstream(ref) << "not a sound file"; }, "cannot read"},
	};
	for (const row &w : rows) {
		// Each row removes or overwrites ref, so no row depends on what the one before it left
		// there.
		w.make();
		const run_result r = compare();
		EXPECT_EQ(r.status, 1) << w.what;
		const json j = parse_json(r);
		// Exit status 1 also stands for a recording that differs, so the reason is what tells the
		// two cases apart.
		EXPECT_EQ(j["exit_reason"], "the recording cannot be compared with the reference") << w.what;
		EXPECT_NE(j["compare"]["error"].get<std::string>().find(w.reason), std::string::npos)
			<< w.what << ": " << j["compare"]["error"];
		EXPECT_FALSE(std::filesystem::exists(dir.path("render.diff.wav"))) << w.what;
	}
}

TEST_F(golden, update_reference_writes_it_after_a_clean_run_only)
{
	std::vector<std::string> a = render(rec, {"--compare", ref, "--update-reference"});
	a.insert(a.end(), pattern_module.begin(), pattern_module.end());
	const run_result r = run_runner(a);
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(parse_json(r)["reference_written"], ref);
	EXPECT_EQ(file_bytes(ref), file_bytes(rec));
	// The file just written has to pass as a reference in an ordinary comparison, without
	// --update-reference.
	EXPECT_EQ(compare().status, 0);

	// A run that breaks a real-time rule is no reference.
	const std::string before = file_bytes(ref);
	// Other module arguments take the place of the pattern. The reference from the first run
	// already exists, so the byte comparison below shows whether this run touched it.
	const run_result bad = run_runner(render(rec, {"--compare", ref, "--update-reference", "test", "write=1", "alloc=1"}));
	EXPECT_EQ(bad.status, 10);
	EXPECT_TRUE(parse_json(bad)["reference_written"].is_null());
	EXPECT_EQ(file_bytes(ref), before);
}

TEST(golden_options, compare_needs_a_repeatable_recorded_render)
{
	// Each row breaks one condition: no --record, no --freewheel, no --cycles, the recording as
	// its own reference, --tolerance or --update-reference without --compare, and a negative
	// tolerance.
	const std::vector<std::vector<std::string>> refused = {
		{"--freewheel", "--cycles", "4", "--compare", "r.wav", "velloc"},
		{"--record", "a.wav", "--cycles", "4", "--compare", "r.wav", "velloc"},
		{"--record", "a.wav", "--freewheel", "--compare", "r.wav", "velloc"},
		{"--record", "a.wav", "--freewheel", "--cycles", "4", "--compare", "a.wav", "velloc"},
		{"--record", "a.wav", "--freewheel", "--cycles", "4", "--tolerance", "1", "velloc"},
		{"--record", "a.wav", "--freewheel", "--cycles", "4", "--update-reference", "velloc"},
		{"--record", "a.wav", "--freewheel", "--cycles", "4", "--compare", "r.wav", "--tolerance", "-1", "velloc"},
	};
	for (const auto &args : refused) {
		const run_result r = run_runner(args);
		// The label is the argument just before the module name, for example -1 in the last row.
		EXPECT_EQ(r.status, 2) << args[args.size() - 2] << "\n" << r.err;
		// The relative name lands in the current folder; its absence shows the refusal came before
		// a recording was created.
		EXPECT_FALSE(std::filesystem::exists("a.wav"));
	}
}

// The same module and arguments give the same file, byte for byte: run after run, and with velloc
// built without the header library's SIMD scans. The arguments are long enough for the wide
// scans to take part in reading them.
TEST(golden_repeat, renders_are_byte_identical_across_runs_and_simd_builds)
{
	scratch_dir dir;
	const std::vector<std::string> args{"audio.position=[ FL FR FC LFE RL RR ]",
					    "stream.props={ audio.format=F32LE node.description=\"a description long "
					    "enough for the 32-byte steps of the scans\" }"};
	struct row {
		const char *module;
		std::vector<std::string> args;
	} rows[] = {{"velloc", args}, {"velloc-nosimd", args}, {"test", {"pattern=1", "audio.format=S24LE"}}};
	// Holds the first velloc row's bytes across rows, so that row has to come before
	// velloc-nosimd, which is compared with it.
	std::string first_velloc;
	for (const row &w : rows) {
		std::string first;
		for (int i = 0; i < 3; i++) {
			const std::string out = dir.path(std::string(w.module) + std::to_string(i) + ".wav");
			std::vector<std::string> tail{w.module};
			tail.insert(tail.end(), w.args.begin(), w.args.end());
			const run_result r = run_runner(render(out, tail));
			ASSERT_EQ(r.status, 0) << w.module << "\n" << r.err;
			const std::string bytes = file_bytes(out);
			// At least 4 bytes for each of the 256 frames. This also rules out the empty string of
			// an unreadable file, which would equal another empty one.
			ASSERT_GT(bytes.size(), 256u * 4);
			if (i == 0)
				first = bytes;
			else
				EXPECT_EQ(bytes, first) << w.module << " run " << i;
		}
		// A prefix test: it matches velloc and velloc-nosimd but not test, whose output is another
		// signal.
		if (std::string(w.module).rfind("velloc", 0) == 0) {
			if (first_velloc.empty())
				first_velloc = first;
			else
				EXPECT_EQ(first, first_velloc) << "velloc with and without the SIMD scans";
		}
	}
}

// The test module on each of the header library's paths of scans, forced by ORU_JSON_PATH in
// the module (a path this build or processor lacks leaves the best one): the same file each time.
TEST(golden_repeat, renders_are_byte_identical_on_every_json_path)
{
	scratch_dir dir;
	const std::vector<std::string> tail{"test", "pattern=1", "audio.format=F32LE", "audio.position=[ FL FR FC LFE RL RR ]",
					    "stream.props={ node.description=\"a description long enough for the 32-byte "
					    "steps of the scans\" }"};
	std::string first;
	for (const char *path : {"portable", "sse2", "avx2", ""}) {
		// The child gets this process's environment, so setting the variable here is enough to
		// reach the module.
		setenv("ORU_JSON_PATH", path, 1);
		const std::string out = dir.path(std::string("path-") + path + ".wav");
		const run_result r = run_runner(render(out, tail));
		// Cleared before the assertions, since a failing ASSERT_EQ leaves the test at once and the
		// setting would stay for later tests.
		unsetenv("ORU_JSON_PATH");
		ASSERT_EQ(r.status, 0) << path << "\n" << r.err;
		// Six channels show that the position list was really read; equal files alone would not
		// reveal a list that every path misread alike.
		EXPECT_EQ(parse_json(r)["format"]["channels"], 6) << path;
		const std::string bytes = file_bytes(out);
		if (first.empty())
			first = bytes;
		else
			EXPECT_EQ(bytes, first) << "ORU_JSON_PATH=" << path;
	}
}

} // namespace
