// quorvel-run --record as a black box: which sample format goes into which container, what a
// reader finds in the file afterwards, chunks larger than the recorder ring, and the stop at a
// container's size limit. The files are read back with libsndfile.
#include "runner_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;
using runner_process::parse_json;
using runner_process::run_result;
using runner_process::run_runner;

// A temporary folder per test, removed with it.
class record_dir {
public:
	record_dir()
	{
		char tmpl[] = "/tmp/runner_record_test.XXXXXX";
		if (mkdtemp(tmpl) == nullptr)
			ADD_FAILURE() << "mkdtemp: " << strerror(errno);
		else
			dir_ = tmpl;
	}
	~record_dir()
	{
		if (!dir_.empty())
			std::filesystem::remove_all(dir_);
	}
	record_dir(const record_dir &) = delete;
	record_dir &operator=(const record_dir &) = delete;
	std::string path(const std::string &name) const { return dir_ + "/" + name; }

private:
	std::string dir_;
};

// Sets an environment variable for the runs made while it lives.
class scoped_env {
public:
	scoped_env(const char *name, const std::string &value) : name_(name)
	{
		if (const char *old = getenv(name))
			old_ = old;
		setenv(name, value.c_str(), 1);
	}
	~scoped_env()
	{
		if (old_)
			setenv(name_, old_->c_str(), 1);
		else
			unsetenv(name_);
	}
	scoped_env(const scoped_env &) = delete;
	scoped_env &operator=(const scoped_env &) = delete;

private:
	const char *name_;
	std::optional<std::string> old_;
};

// Runs in another folder while it lives, so that a test sees what lands in the current one.
class scoped_cwd {
public:
	explicit scoped_cwd(const std::string &dir) : old_(std::filesystem::current_path())
	{
		std::filesystem::current_path(dir);
	}
	~scoped_cwd() { std::filesystem::current_path(old_); }
	scoped_cwd(const scoped_cwd &) = delete;
	scoped_cwd &operator=(const scoped_cwd &) = delete;

private:
	std::filesystem::path old_;
};

std::set<std::string> folder_names(const std::string &dir)
{
	std::set<std::string> names;
	for (const auto &e : std::filesystem::directory_iterator(dir))
		names.insert(e.path().filename().string());
	return names;
}

// ---------------------------------------------------------------------------------------------
// The test module's pattern=1 writes 0x21 + i % 61 into byte i of every chunk. What each
// recordable format makes of those bytes, as libsndfile gives samples back.

enum class kind { pcm, f32, f64, law };

struct sample_format {
	const char *name;
	int bytes; // in the chunk
	bool big;
	kind k;
	int raw_subtype; // for reading a headerless file
};

const sample_format formats[] = {
	{"S8", 1, false, kind::pcm, SF_FORMAT_PCM_S8},
	{"U8", 1, false, kind::pcm, SF_FORMAT_PCM_U8},
	{"S16LE", 2, false, kind::pcm, SF_FORMAT_PCM_16},
	{"S16BE", 2, true, kind::pcm, SF_FORMAT_PCM_16},
	{"S24LE", 3, false, kind::pcm, SF_FORMAT_PCM_24},
	{"S24BE", 3, true, kind::pcm, SF_FORMAT_PCM_24},
	{"S24_32LE", 4, false, kind::pcm, SF_FORMAT_PCM_24},
	{"S24_32BE", 4, true, kind::pcm, SF_FORMAT_PCM_24},
	{"S32LE", 4, false, kind::pcm, SF_FORMAT_PCM_32},
	{"S32BE", 4, true, kind::pcm, SF_FORMAT_PCM_32},
	{"F32LE", 4, false, kind::f32, SF_FORMAT_FLOAT},
	{"F32BE", 4, true, kind::f32, SF_FORMAT_FLOAT},
	{"F64LE", 8, false, kind::f64, SF_FORMAT_DOUBLE},
	{"F64BE", 8, true, kind::f64, SF_FORMAT_DOUBLE},
	{"ULAW", 1, false, kind::law, SF_FORMAT_ULAW},
	{"ALAW", 1, false, kind::law, SF_FORMAT_ALAW},
};

uint8_t pattern_byte(uint64_t i)
{
	return static_cast<uint8_t>(0x21 + i % 61);
}

// The sample's bytes from the chunk as an unsigned number, in the format's byte order.
uint64_t chunk_value(const sample_format &f, uint64_t offset)
{
	uint64_t v = 0;
	for (int k = 0; k < f.bytes; k++)
		v = v << 8 | pattern_byte(offset + static_cast<uint64_t>(f.big ? k : f.bytes - 1 - k));
	return v;
}

// What sf_readf_int gives for a PCM sample: the value left-justified in 32 bits.
uint32_t expected_int(const sample_format &f, uint64_t offset)
{
	const uint64_t v = chunk_value(f, offset);
	if (std::string(f.name) == "U8")
		return static_cast<uint32_t>((v ^ 0x80) << 24);
	if (std::string(f.name).rfind("S24_32", 0) == 0)
		return static_cast<uint32_t>(v << 8); // the top byte of the word is not part of the sample
	return static_cast<uint32_t>(v << (32 - 8 * f.bytes));
}

struct file_info {
	bool opened = false;
	std::string error;
	int channels = 0, rate = 0, format = 0;
	int64_t frames = 0;
	uint64_t mismatches = 0; // samples that differ from the pattern
	uint64_t first_mismatch = 0;
};

// Opens path with libsndfile and compares every sample with the pattern, for chunks of
// chunk_frames frames of channels channels.
file_info read_back(const std::string &path, const sample_format &f, int channels, uint64_t chunk_frames, bool raw)
{
	file_info r;
	SF_INFO info{};
	if (raw) {
		info.samplerate = 48000;
		info.channels = channels;
		info.format = SF_FORMAT_RAW | f.raw_subtype |
			      (f.bytes == 1 ? SF_ENDIAN_FILE : f.big ? SF_ENDIAN_BIG : SF_ENDIAN_LITTLE);
	}
	SNDFILE *s = sf_open(path.c_str(), SFM_READ, &info);
	if (s == nullptr) {
		r.error = sf_strerror(nullptr);
		return r;
	}
	r.opened = true;
	r.channels = info.channels;
	r.rate = info.samplerate;
	r.format = info.format;
	r.frames = info.frames;
	const uint64_t samples = static_cast<uint64_t>(info.frames) * static_cast<uint64_t>(info.channels);
	const uint64_t chunk_bytes = chunk_frames * static_cast<uint64_t>(channels) * static_cast<uint64_t>(f.bytes);
	auto offset = [&](uint64_t sample) { return (sample * static_cast<uint64_t>(f.bytes)) % chunk_bytes; };
	auto mismatch = [&](uint64_t i) {
		if (r.mismatches++ == 0)
			r.first_mismatch = i;
	};
	switch (f.k) {
	case kind::law: {
		std::vector<uint8_t> got(samples);
		sf_read_raw(s, got.data(), static_cast<sf_count_t>(samples));
		for (uint64_t i = 0; i < samples; i++)
			if (got[i] != pattern_byte(offset(i)))
				mismatch(i);
		break;
	}
	case kind::pcm: {
		std::vector<int> got(samples);
		sf_readf_int(s, got.data(), info.frames);
		for (uint64_t i = 0; i < samples; i++)
			if (static_cast<uint32_t>(got[i]) != expected_int(f, offset(i)))
				mismatch(i);
		break;
	}
	case kind::f32: {
		std::vector<float> got(samples);
		sf_readf_float(s, got.data(), info.frames);
		for (uint64_t i = 0; i < samples; i++) {
			uint32_t bits;
			memcpy(&bits, &got[i], sizeof bits);
			if (bits != chunk_value(f, offset(i)))
				mismatch(i);
		}
		break;
	}
	case kind::f64: {
		std::vector<double> got(samples);
		sf_readf_double(s, got.data(), info.frames);
		for (uint64_t i = 0; i < samples; i++) {
			uint64_t bits;
			memcpy(&bits, &got[i], sizeof bits);
			if (bits != chunk_value(f, offset(i)))
				mismatch(i);
		}
		break;
	}
	}
	sf_close(s);
	return r;
}

std::string file_head(const std::string &path, size_t n)
{
	std::ifstream in(path, std::ios::binary);
	std::string head(n, '\0');
	in.read(head.data(), static_cast<std::streamsize>(n));
	head.resize(static_cast<size_t>(in.gcount()));
	return head;
}

bool have_soxi()
{
	return system("command -v soxi >/dev/null 2>&1") == 0;
}

std::string soxi(const std::string &flag, const std::string &file)
{
	const std::string cmd = "soxi " + flag + " '" + file + "' 2>/dev/null";
	FILE *p = popen(cmd.c_str(), "r");
	if (p == nullptr)
		return {};
	std::string out;
	char buf[256];
	while (fgets(buf, sizeof buf, p) != nullptr)
		out += buf;
	if (pclose(p) != 0)
		return "soxi failed";
	while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
		out.pop_back();
	return out;
}

std::vector<std::string> words(const std::string &text)
{
	std::istringstream in(text);
	std::vector<std::string> out;
	for (std::string w; in >> w;)
		out.push_back(w);
	return out;
}

// ---------------------------------------------------------------------------------------------
// Format x container: what each container the recorder offers takes, and what a reader finds.

constexpr const char *cannot_hold = "the container cannot hold it";

struct container_case {
	const char *ext;
	int channels;
	const char *accepted; // the formats taken, blank-separated
	// Refusals with another reason than cannot_hold.
	std::map<std::string, std::string> reasons;
	// The byte order of the samples in the file when the container has one of its own (empty:
	// the header says which, or there is none).
	const char *order;
	int rate = 48000;
};

std::ostream &operator<<(std::ostream &os, const container_case &c)
{
	return os << c.ext << "/" << c.channels << "ch/" << c.rate << "Hz";
}

const char *const every = "S8 U8 S16LE S16BE S24LE S24BE S24_32LE S24_32BE S32LE S32BE F32LE F32BE F64LE F64BE ULAW ALAW";
const char *const paf24 = "the library pads 24-bit PAF to whole blocks";

const char *const odd_frames = "the library does not give back the frames it writes";
const char *const voc_ulaw = "the library reads a u-law VOC file back with a frame more";
const char *const voc_alaw = "the library reads an A-law VOC file back with a frame more";
const char *const sds = "the library does not read SDS samples back as it wrote them";

const container_case container_cases[] = {
	// WAV, RF64 and W64 are little-endian; 8-bit PCM in them is unsigned.
	{"wav", 2, "U8 S16LE S16BE S24LE S24BE S24_32LE S24_32BE S32LE S32BE F32LE F32BE F64LE F64BE ULAW ALAW", {}, "little-endian"},
	{"rf64", 2, "U8 S16LE S16BE S24LE S24BE S24_32LE S24_32BE S32LE S32BE F32LE F32BE F64LE F64BE ULAW ALAW", {}, "little-endian"},
	{"w64", 2, "U8 S16LE S16BE S24LE S24BE S24_32LE S24_32BE S32LE S32BE F32LE F32BE F64LE F64BE ULAW ALAW", {}, "little-endian"},
	// CAF says its byte order in the header; 8-bit PCM in it is signed.
	{"caf", 2, "S8 S16LE S16BE S24LE S24BE S24_32LE S24_32BE S32LE S32BE F32LE F32BE F64LE F64BE ULAW ALAW", {}, ""},
	// AIFF is big-endian: floats and laws in the AIFC form, unsigned 8-bit as its "raw " kind.
	// Mono 8-bit samples would count the pad byte after an odd number of them as a frame.
	{"aiff", 2, every, {}, "big-endian"},
	{"aif", 1, "S16LE S16BE S24LE S24BE S24_32LE S24_32BE S32LE S32BE F32LE F32BE F64LE F64BE",
	 {{"S8", odd_frames}, {"U8", odd_frames}, {"ULAW", odd_frames}, {"ALAW", odd_frames}}, "big-endian"},
	{"au", 2, "S8 S16LE S16BE S24LE S24BE S24_32LE S24_32BE S32LE S32BE F32LE F32BE F64LE F64BE ULAW ALAW", {}, "big-endian"},
	{"flac", 2, "S8 S16LE S16BE S24LE S24BE S24_32LE S24_32BE", {}, ""},
	{"raw", 2, every, {}, ""},
	{"paf", 2, "S8 S16LE S16BE", {{"S24LE", paf24}, {"S24BE", paf24}, {"S24_32LE", paf24}, {"S24_32BE", paf24}}, ""},
	{"pvf", 2, "S8 S16LE S16BE S32LE S32BE", {}, "big-endian"},
	{"sf", 2, "S16LE S16BE S32LE S32BE F32LE F32BE ULAW ALAW", {}, ""},
	{"mat", 2, "S16LE S16BE S32LE S32BE F32LE F32BE F64LE F64BE", {}, ""},
	// 8-bit VOC keeps the rate as a divisor of 1 MHz (mono) or 256 MHz (stereo).
	{"voc", 1, "S16LE S16BE", {{"U8", "its header cannot keep 48000 Hz"}, {"ULAW", voc_ulaw}, {"ALAW", voc_alaw}}, "little-endian"},
	{"voc", 2, "S16LE S16BE", {{"U8", "its header cannot keep 48000 Hz"}, {"ULAW", voc_ulaw}, {"ALAW", voc_alaw}}, "little-endian"},
	{"voc", 1, "U8 S16LE S16BE", {{"ULAW", voc_ulaw}, {"ALAW", voc_alaw}}, "little-endian", 8000},
	{"sd2", 2, "S8 S16LE S16BE S24LE S24BE S24_32LE S24_32BE S32LE S32BE", {}, "big-endian"},
	{"avr", 2, "S8 U8 S16LE S16BE", {}, "big-endian"},
	{"mpc", 2, "S16LE S16BE", {}, "little-endian"},
	{"iff", 1, "S8 S16LE S16BE", {}, "big-endian"},
	{"iff", 2, "", {}, ""},
	// HTK keeps the sample period in units of 100 ns; Psion's WVE is 8000 Hz only.
	{"htk", 1, "", {{"S16LE", "its header cannot keep 48000 Hz"}, {"S16BE", "its header cannot keep 48000 Hz"}}, ""},
	{"htk", 1, "S16LE S16BE", {}, "big-endian", 16000},
	{"wve", 1, "", {{"ALAW", "its header cannot keep 48000 Hz (a reader finds 8000 Hz)"}}, ""},
	{"wve", 1, "ALAW", {}, "", 8000},
	{"sds", 1, "",
	 {{"S8", sds}, {"S16LE", sds}, {"S16BE", sds}, {"S24LE", sds}, {"S24BE", sds}, {"S24_32LE", sds}, {"S24_32BE", sds}},
	 ""},
	{"xi", 1, "", {}, ""},
	{"ogg", 2, "", {}, ""},
	{"m1a", 2, "", {}, ""},
};

class record_table : public ::testing::TestWithParam<container_case> {};

TEST_P(record_table, each_format_is_taken_or_refused_with_its_reason)
{
	const container_case &c = GetParam();
	const std::vector<std::string> taken = words(c.accepted);
	record_dir dir;
	// The runner runs in the folder of the file: nothing but the file (and the second file SD2
	// keeps beside it) may appear there.
	const scoped_cwd cwd(dir.path(""));
	const std::string name = std::string("x.") + c.ext;
	const std::set<std::string> made =
		std::string(c.ext) == "sd2" ? std::set<std::string>{name, "._" + name} : std::set<std::string>{name};
	constexpr uint64_t quantum = 64, cycles = 3;
	for (const sample_format &f : formats) {
		SCOPED_TRACE(f.name);
		const std::string file = dir.path(name);
		const run_result r = run_runner({"--json", "--freewheel", "--cycles", std::to_string(cycles), "--quantum",
						 std::to_string(quantum), "--record", file, "test",
						 std::string("audio.format=") + f.name,
						 "audio.channels=" + std::to_string(c.channels),
						 "audio.rate=" + std::to_string(c.rate), "pattern=1"});
		const json j = parse_json(r);
		if (std::find(taken.begin(), taken.end(), f.name) == taken.end()) {
			const auto why = c.reasons.find(f.name);
			const std::string reason = why != c.reasons.end() ? why->second : cannot_hold;
			EXPECT_EQ(r.status, 9) << r.err;
			EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
			EXPECT_TRUE(j["cycles"].is_null()) << "refused before running";
			EXPECT_EQ(folder_names(dir.path("")), std::set<std::string>{});
			continue;
		}
		EXPECT_EQ(folder_names(dir.path("")), made);
		ASSERT_EQ(r.status, 0) << r.err;
		const json &rec = j["record"];
		EXPECT_EQ(rec["frames"], quantum * cycles);
		EXPECT_EQ(rec["frames"], j["frames"]);
		EXPECT_EQ(rec["bytes_dropped"], 0);
		if (*c.order != '\0' && f.bytes > 1) {
			const std::string enc = rec["encoding"].get<std::string>();
			EXPECT_NE(enc.find(std::string(", ") + c.order), std::string::npos) << enc;
		}
		const file_info back = read_back(file, f, c.channels, quantum, std::string(c.ext) == "raw");
		ASSERT_TRUE(back.opened) << back.error;
		EXPECT_EQ(back.channels, c.channels);
		EXPECT_EQ(back.rate, c.rate);
		EXPECT_EQ(back.frames, static_cast<int64_t>(quantum * cycles)) << "the frames the runner reported";
		EXPECT_EQ(back.mismatches, 0u) << "first at sample " << back.first_mismatch;
		for (const auto &n : made)
			std::filesystem::remove(dir.path(n));
	}
}

INSTANTIATE_TEST_SUITE_P(containers, record_table, ::testing::ValuesIn(container_cases),
			 [](const ::testing::TestParamInfo<container_case> &p) {
				 return std::string(p.param.ext) + "_" + std::to_string(p.param.channels) + "ch_" +
					std::to_string(p.param.rate);
			 });

// Formats no container holds are refused whatever the extension (the modules make no 18-
// or 20-bit or planar streams to try the others).
TEST(record_formats, refused_where_no_file_encoding_exists)
{
	record_dir dir;
	const struct {
		const char *format, *reason;
	} cases[] = {
		{"U16LE", "sound files hold unsigned PCM only with 8 bits"},
		{"U24_32BE", "sound files hold unsigned PCM only with 8 bits"},
		{"U32BE", "sound files hold unsigned PCM only with 8 bits"},
	};
	for (const auto &c : cases) {
		for (const char *ext : {"wav", "aiff", "caf"}) {
			SCOPED_TRACE(std::string(c.format) + " in ." + ext);
			const std::string file = dir.path(std::string("x.") + ext);
			const run_result r = run_runner({"--json", "--freewheel", "--cycles", "2", "--record", file, "test",
							 std::string("audio.format=") + c.format});
			EXPECT_EQ(r.status, 9) << r.err;
			EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
			EXPECT_FALSE(std::filesystem::exists(file));
		}
	}
}

// AIFF from a little-endian stream is plain big-endian AIFF (floats in the AIFC form), which
// other readers open too; a little-endian AIFC variant was what they refused.
TEST(record_aiff, little_endian_streams_give_files_other_readers_open)
{
	record_dir dir;
	const struct {
		const char *format;
		const char *form; // the FORM type
		const char *encoding, *bits;
	} cases[] = {
		{"S16LE", "AIFF", "Signed Integer PCM", "16"},
		{"S24LE", "AIFF", "Signed Integer PCM", "24"},
		{"S24_32LE", "AIFF", "Signed Integer PCM", "24"},
		{"S32LE", "AIFF", "Signed Integer PCM", "32"},
		{"F32LE", "AIFC", "Floating Point PCM", "32"},
		{"F64LE", "AIFC", "Floating Point PCM", "64"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.format);
		const std::string file = dir.path("x.aiff");
		const run_result r = run_runner({"--freewheel", "--cycles", "2", "--quantum", "64", "--record", file, "test",
						 std::string("audio.format=") + c.format, "pattern=1"});
		ASSERT_EQ(r.status, 0) << r.err;
		const std::string head = file_head(file, 12);
		ASSERT_EQ(head.size(), 12u);
		EXPECT_EQ(head.substr(0, 4), "FORM");
		EXPECT_EQ(head.substr(8, 4), c.form);
		if (have_soxi()) {
			EXPECT_EQ(soxi("-e", file), c.encoding);
			EXPECT_EQ(soxi("-b", file), c.bits);
			EXPECT_EQ(soxi("-s", file), "128");
		}
	}
}

// Float WAVs carry the extensible fmt chunk with room for the extension size that readers look
// for after it (soxi warned "wave header missing extended part of fmt chunk" without), and stay
// readable by the library with their channel map; the samples start where they did.
TEST(record_wav, float_files_carry_the_whole_extensible_fmt_chunk)
{
	record_dir dir;
	for (const char *format : {"F32LE", "F64BE", "S16LE"}) {
		SCOPED_TRACE(format);
		const std::string file = dir.path("x.wav");
		const run_result r = run_runner({"--freewheel", "--cycles", "2", "--quantum", "64", "--record", file, "test",
						 std::string("audio.format=") + format, "pattern=1"});
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_NE(r.out.find("channel map stored"), std::string::npos) << r.out;
		const std::string head = file_head(file, 96);
		ASSERT_EQ(head.size(), 96u);
		const auto le32 = [&](size_t at) {
			return uint32_t{uint8_t(head[at])} | uint32_t{uint8_t(head[at + 1])} << 8 |
			       uint32_t{uint8_t(head[at + 2])} << 16 | uint32_t{uint8_t(head[at + 3])} << 24;
		};
		ASSERT_EQ(head.substr(0, 16), std::string("RIFF", 4) + head.substr(4, 4) + "WAVEJUNK");
		const size_t fmt = 20 + le32(16);
		ASSERT_EQ(head.substr(fmt, 4), "fmt ");
		EXPECT_EQ(uint8_t(head[fmt + 8]) | uint8_t(head[fmt + 9]) << 8, 0xfffe); // extensible
		EXPECT_EQ(uint8_t(head[fmt + 24]) | uint8_t(head[fmt + 25]) << 8, 22);	 // cbSize
		const bool is_float = format[0] == 'F';
		EXPECT_EQ(le32(fmt + 4), is_float ? 42u : 40u);
		EXPECT_EQ(fmt + 8 + le32(fmt + 4), 92u); // what follows has not moved
		if (have_soxi()) {
			const std::string cmd = "soxi '" + file + "' 2>&1 >/dev/null";
			FILE *p = popen(cmd.c_str(), "r");
			ASSERT_NE(p, nullptr);
			std::string warnings;
			char buf[256];
			while (fgets(buf, sizeof buf, p) != nullptr)
				warnings += buf;
			EXPECT_EQ(pclose(p), 0);
			EXPECT_EQ(warnings, "");
			EXPECT_EQ(soxi("-s", file), "128");
		}
	}
}

// ---------------------------------------------------------------------------------------------
// Chunks larger than the recorder ring

// 64 channels of F64 in quanta of 65536 frames make chunks of 32 MiB, twice the runner's ring:
// each is recorded whole, in freewheel and at the stream's rate.
TEST(record_ring, chunk_larger_than_the_ring_is_recorded_whole)
{
	record_dir dir;
	const struct {
		const char *name;
		std::vector<std::string> run;
		uint64_t cycles;
	} cases[] = {
		{"freewheel", {"--freewheel", "--cycles", "3", "--buffers", "2"}, 3},
		{"at the stream's rate", {"--cycles", "1"}, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const std::string file = dir.path("big.wav");
		std::vector<std::string> args{"--json", "--quantum", "65536", "--record", file};
		args.insert(args.end(), c.run.begin(), c.run.end());
		args.insert(args.end(), {"test", "audio.format=F64LE", "audio.channels=64", "audio.rate=384000", "write=0"});
		const run_result r = run_runner(args);
		ASSERT_EQ(r.status, 0) << r.err;
		const json j = parse_json(r);
		EXPECT_EQ(j["frames"], c.cycles * 65536);
		EXPECT_EQ(j["record"]["frames"], j["frames"]);
		EXPECT_EQ(j["record"]["bytes_dropped"], 0);
		EXPECT_EQ(r.err.find("lost"), std::string::npos) << r.err;
		SF_INFO info{};
		SNDFILE *s = sf_open(file.c_str(), SFM_READ, &info);
		ASSERT_NE(s, nullptr) << sf_strerror(nullptr);
		EXPECT_EQ(info.frames, static_cast<sf_count_t>(c.cycles * 65536));
		EXPECT_EQ(info.channels, 64);
		sf_close(s);
		std::filesystem::remove(file);
	}
}

// ---------------------------------------------------------------------------------------------
// Size limits

// Past 4 GiB a .wav is RF64, and a reader finds every frame the runner reported. The test hook
// QUORVEL_RUN_RECORD_SPARSE leaves the zero samples as holes, so the disk holds a few blocks;
// 1030 cycles of 64 channels of u-law in quanta of 65536 frames are 4 320 133 120 bytes.
TEST(record_limits, wav_past_4_gib_is_rf64_with_every_frame)
{
	record_dir dir;
	const scoped_env sparse("QUORVEL_RUN_RECORD_SPARSE", "1");
	const struct {
		uint64_t cycles;
		const char *riff; // the first four bytes
		int major;
	} cases[] = {
		{2, "RIFF", SF_FORMAT_WAVEX}, // a plain WAV while it fits
		{1030, "RF64", SF_FORMAT_RF64},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.cycles);
		const std::string file = dir.path("fw.wav");
		const run_result r = run_runner({"--json", "--freewheel", "--cycles", std::to_string(c.cycles), "--quantum",
						 "65536", "--record", file, "test", "audio.format=ULAW", "audio.channels=64",
						 "write=0"});
		ASSERT_EQ(r.status, 0) << r.err;
		const json j = parse_json(r);
		EXPECT_EQ(j["frames"], c.cycles * 65536);
		EXPECT_EQ(j["record"]["frames"], j["frames"]);
		EXPECT_EQ(j.at("record").at("frame_limit"), nullptr);
		EXPECT_EQ(file_head(file, 4), c.riff);
		SF_INFO info{};
		SNDFILE *s = sf_open(file.c_str(), SFM_READ, &info);
		ASSERT_NE(s, nullptr) << sf_strerror(nullptr);
		EXPECT_EQ(static_cast<uint64_t>(info.frames), j["record"]["frames"].get<uint64_t>());
		EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, c.major);
		EXPECT_EQ(info.channels, 64);
		sf_close(s);
		std::filesystem::remove(file);
	}
}

// The limit each container's header sets, in frames of 16-bit stereo (S16, 4 bytes a frame in
// the file), or none where the file grows past any size.
TEST(record_limits, each_container_has_its_limit)
{
	record_dir dir;
	constexpr uint64_t room = 64 * 1024; // for the header and the chunks after the samples
	const struct {
		const char *ext;
		std::optional<uint64_t> frames;
	} cases[] = {
		{"wav", std::nullopt},
		{"rf64", std::nullopt},
		{"w64", std::nullopt},
		{"caf", std::nullopt},
		{"au", std::nullopt},
		{"raw", std::nullopt},
		{"paf", std::nullopt},
		{"sf", std::nullopt},
		{"aiff", ((uint64_t{1} << 32) - 1 - room) / 4}, // 32-bit chunk sizes
		{"flac", (uint64_t{1} << 36) - 1},		 // 36-bit frame count
		{"voc", ((uint64_t{1} << 24) - 1 - 12) / 4},	 // a 24-bit sound block
		{"mat", ((uint64_t{1} << 31) - 1 - room) / 4},	 // 32-bit counts
		{"sd2", ((uint64_t{1} << 31) - 1 - room) / 4},
		{"mpc", ((uint64_t{1} << 31) - 1 - room) / 4},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.ext);
		const std::string file = dir.path(std::string("x.") + c.ext);
		const run_result r =
			run_runner({"--json", "--freewheel", "--cycles", "2", "--record", file, "test", "audio.format=S16LE"});
		ASSERT_EQ(r.status, 0) << r.err;
		const json j = parse_json(r);
		if (c.frames)
			EXPECT_EQ(j.at("record").at("frame_limit"), *c.frames);
		else
			EXPECT_EQ(j.at("record").at("frame_limit"), nullptr);
	}
}

// At a container's limit the recording stops cleanly: the run ends, exits 1 and says why, and
// a reader finds exactly the frames the runner reported. QUORVEL_RUN_RECORD_LIMIT lowers the
// limit to 10000 bytes of samples: 2500 frames of 16-bit stereo, 5000 of mono.
TEST(record_limits, recording_stops_at_the_limit_with_exit_1)
{
	record_dir dir;
	const scoped_env limit("QUORVEL_RUN_RECORD_LIMIT", "10000");
	const struct {
		const char *ext;
		int channels;
		const char *why;
	} cases[] = {
		{"aiff", 2, "the limit QUORVEL_RUN_RECORD_LIMIT sets"},
		{"wav", 2, "the limit QUORVEL_RUN_RECORD_LIMIT sets"},
		{"rf64", 2, "the limit QUORVEL_RUN_RECORD_LIMIT sets"},
		{"w64", 2, "the limit QUORVEL_RUN_RECORD_LIMIT sets"},
		{"caf", 2, "the limit QUORVEL_RUN_RECORD_LIMIT sets"},
		{"au", 2, "the limit QUORVEL_RUN_RECORD_LIMIT sets"},
		{"flac", 2, "the limit QUORVEL_RUN_RECORD_LIMIT sets"},
		{"voc", 1, "the limit QUORVEL_RUN_RECORD_LIMIT sets"},
		{"mat", 2, "the limit QUORVEL_RUN_RECORD_LIMIT sets"},
		{"iff", 1, "the limit QUORVEL_RUN_RECORD_LIMIT sets"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.ext);
		const std::string file = dir.path(std::string("x.") + c.ext);
		// 100 cycles of 1024 frames are far more than the limit holds.
		const run_result r = run_runner({"--json", "--freewheel", "--cycles", "100", "--record", file, "test",
						 "audio.format=S16LE", "audio.channels=" + std::to_string(c.channels),
						 "pattern=1"});
		EXPECT_EQ(r.status, 1) << r.err;
		const json j = parse_json(r);
		const uint64_t frames = 10000 / (2 * static_cast<uint64_t>(c.channels));
		EXPECT_EQ(j["record"]["frames"], frames);
		EXPECT_EQ(j.at("record").at("frame_limit"), frames);
		EXPECT_EQ(j["exit_reason"], "the recording stopped at the record file's size limit");
		const uint64_t produced = j["bytes"].get<uint64_t>();
		EXPECT_EQ(j["record"]["bytes_dropped"], produced - frames * 2 * static_cast<uint64_t>(c.channels))
			<< "every produced byte past the limit";
		const std::string said = "the recording stopped after " + std::to_string(frames) + " frames";
		EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
		EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
		EXPECT_NE(j["record"]["error"].get<std::string>().find(said), std::string::npos);
		const file_info back = read_back(file, formats[2], c.channels, 1024, false);
		ASSERT_TRUE(back.opened) << back.error;
		EXPECT_EQ(back.frames, static_cast<int64_t>(frames)) << "the frames the runner reported";
		EXPECT_EQ(back.mismatches, 0u) << "first at sample " << back.first_mismatch;
		std::filesystem::remove(file);
	}
}

// A limit that holds no whole frame refuses the recording before the run; the hook's value
// must be a count.
TEST(record_limits, a_limit_without_room_for_a_frame_is_refused)
{
	record_dir dir;
	const struct {
		const char *value, *message;
		int status;
	} cases[] = {
		{"3", "QUORVEL_RUN_RECORD_LIMIT sets, which leaves no room for one frame", 9},
		{"12x", "QUORVEL_RUN_RECORD_LIMIT is no count of bytes", 9},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value);
		const scoped_env limit("QUORVEL_RUN_RECORD_LIMIT", c.value);
		const std::string file = dir.path("x.wav");
		const run_result r =
			run_runner({"--json", "--freewheel", "--cycles", "2", "--record", file, "test", "audio.format=S16LE"});
		EXPECT_EQ(r.status, c.status) << r.err;
		EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
		EXPECT_FALSE(std::filesystem::exists(file));
	}
}

} // namespace
