#include "record.h"

#include <oru/param/audio/raw-types.h>
#include <oru/param/audio/raw.h>
#include <oru/param/audio/sample.h>

#include <sndfile.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace qv::run {

namespace {

enum class sample_kind { pcm, float32, float64, law };

// How each recordable sample format is read from the chunks and stored.
struct sample_layout {
	uint32_t format;
	int subtype;
	bool low24;	// 24 significant bits at the bottom of a 32-bit word
	sample_kind kind;
	const char *name;

	// Bytes of one sample in the chunk, and their order there (meaningless for one byte).
	uint32_t bytes() const { return oru_audio_format_sample_size(format); }
	bool big() const
	{
		const struct oru_audio_sample_info *info = oru_audio_format_sample_info(format);
		return info != nullptr && (info->flags & ORU_AUDIO_SAMPLE_BIG_ENDIAN) != 0;
	}
};

constexpr sample_layout layouts[] = {
	{ORU_AUDIO_FORMAT_S8, SF_FORMAT_PCM_S8, false, sample_kind::pcm, "signed 8-bit PCM"},
	{ORU_AUDIO_FORMAT_U8, SF_FORMAT_PCM_U8, false, sample_kind::pcm, "unsigned 8-bit PCM"},
	{ORU_AUDIO_FORMAT_S16_LE, SF_FORMAT_PCM_16, false, sample_kind::pcm, "signed 16-bit PCM"},
	{ORU_AUDIO_FORMAT_S16_BE, SF_FORMAT_PCM_16, false, sample_kind::pcm, "signed 16-bit PCM"},
	{ORU_AUDIO_FORMAT_S24_LE, SF_FORMAT_PCM_24, false, sample_kind::pcm, "signed 24-bit PCM"},
	{ORU_AUDIO_FORMAT_S24_BE, SF_FORMAT_PCM_24, false, sample_kind::pcm, "signed 24-bit PCM"},
	{ORU_AUDIO_FORMAT_S24_32_LE, SF_FORMAT_PCM_24, true, sample_kind::pcm, "signed 24-bit PCM"},
	{ORU_AUDIO_FORMAT_S24_32_BE, SF_FORMAT_PCM_24, true, sample_kind::pcm, "signed 24-bit PCM"},
	{ORU_AUDIO_FORMAT_S32_LE, SF_FORMAT_PCM_32, false, sample_kind::pcm, "signed 32-bit PCM"},
	{ORU_AUDIO_FORMAT_S32_BE, SF_FORMAT_PCM_32, false, sample_kind::pcm, "signed 32-bit PCM"},
	{ORU_AUDIO_FORMAT_F32_LE, SF_FORMAT_FLOAT, false, sample_kind::float32, "32-bit float"},
	{ORU_AUDIO_FORMAT_F32_BE, SF_FORMAT_FLOAT, false, sample_kind::float32, "32-bit float"},
	{ORU_AUDIO_FORMAT_F64_LE, SF_FORMAT_DOUBLE, false, sample_kind::float64, "64-bit float"},
	{ORU_AUDIO_FORMAT_F64_BE, SF_FORMAT_DOUBLE, false, sample_kind::float64, "64-bit float"},
	{ORU_AUDIO_FORMAT_ULAW, SF_FORMAT_ULAW, false, sample_kind::law, "u-law"},
	{ORU_AUDIO_FORMAT_ALAW, SF_FORMAT_ALAW, false, sample_kind::law, "A-law"},
};

// Bytes of one sample of a subtype in the file.
uint32_t file_sample_bytes(int subtype)
{
	switch (subtype) {
	case SF_FORMAT_PCM_16: return 2;
	case SF_FORMAT_PCM_24: return 3;
	case SF_FORMAT_PCM_32: case SF_FORMAT_FLOAT: return 4;
	case SF_FORMAT_DOUBLE: return 8;
	default: return 1;
	}
}

const char *order_name(bool big)
{
	return big ? "big-endian" : "little-endian";
}

// The stream's encoding, for the reasons a format is refused.
std::string stream_encoding(const sample_layout &l)
{
	return l.bytes() > 1 ? std::string(l.name) + ", " + order_name(l.big()) : std::string(l.name);
}

// Where the samples' byte order comes from in a container.
enum class byte_order {
	little, // the container's own: samples are little-endian whatever the stream's
	big,	// the container's own: big-endian
	either, // the header says which: the stream's is kept
	codec,	// compressed: there is none to keep
};

// Room for a header and for the chunks the library writes after the samples, kept free below
// a limit that counts the whole file.
constexpr uint64_t header_room = 64 * 1024;

// What a container's header cannot count past, in bytes of samples or in frames (0: no bound).
struct size_limit {
	uint64_t bytes;
	uint64_t frames;
	const char *why;
};

constexpr size_limit no_limit = {0, 0, nullptr};
// Chunk sizes of 32 bits (unsigned, as the readers take them) count the header too.
constexpr size_limit chunk32 = {(uint64_t{1} << 32) - 1 - header_room, 0, "its chunk sizes are 32-bit"};
// A count in 32 bits that may be signed, of bytes, samples or frames: fewer than 2^31 bytes of
// samples keep any of them in range.
constexpr size_limit count32 = {(uint64_t{1} << 31) - 1 - header_room, 0, "its header counts the samples in 32 bits"};

// The containers the recorder writes, by file name extension.
struct container_spec {
	const char *ext;
	int major;
	byte_order order;
	size_limit limit;
	bool rf64_downgrade;
	const char *name; // when not the library's name for the major
};

constexpr container_spec containers[] = {
	// Past 4 GiB a plain WAV's sizes wrap; RF64 holds 64-bit ones and the library writes a plain
	// WAV (with the extensible header) when the file fits one.
	{"wav", SF_FORMAT_RF64, byte_order::little, no_limit, true, "WAV (Microsoft), RF64 past 4 GiB"},
	{"rf64", SF_FORMAT_RF64, byte_order::little, no_limit, false, nullptr},
	{"w64", SF_FORMAT_W64, byte_order::little, no_limit, false, nullptr},
	{"caf", SF_FORMAT_CAF, byte_order::either, no_limit, false, nullptr},
	{"aiff", SF_FORMAT_AIFF, byte_order::big, chunk32, false, nullptr},
	{"aif", SF_FORMAT_AIFF, byte_order::big, chunk32, false, nullptr},
	// The library writes an unknown size past what 32 bits hold; readers then read to the end.
	{"au", SF_FORMAT_AU, byte_order::big, no_limit, false, nullptr},
	{"flac", SF_FORMAT_FLAC, byte_order::codec, {0, (uint64_t{1} << 36) - 1, "its header counts the frames in 36 bits"}, false, nullptr},
	{"raw", SF_FORMAT_RAW, byte_order::either, no_limit, false, nullptr},
	// These headers hold no size: a reader takes the samples up to the end of the file.
	{"paf", SF_FORMAT_PAF, byte_order::either, no_limit, false, nullptr},
	{"pvf", SF_FORMAT_PVF, byte_order::big, no_limit, false, nullptr},
	{"sf", SF_FORMAT_IRCAM, byte_order::either, no_limit, false, nullptr},
	{"mat", SF_FORMAT_MAT4, byte_order::either, count32, false, nullptr},
	{"voc", SF_FORMAT_VOC, byte_order::little, {(uint64_t{1} << 24) - 1 - 12, 0, "the size of its sound block is 24-bit"}, false, nullptr},
	{"iff", SF_FORMAT_SVX, byte_order::big, chunk32, false, nullptr},
	{"htk", SF_FORMAT_HTK, byte_order::big, count32, false, nullptr},
	{"avr", SF_FORMAT_AVR, byte_order::big, count32, false, nullptr},
	{"sd2", SF_FORMAT_SD2, byte_order::big, count32, false, nullptr},
	{"sds", SF_FORMAT_SDS, byte_order::big, count32, false, nullptr},
	{"mpc", SF_FORMAT_MPC2K, byte_order::little, count32, false, nullptr},
	{"wve", SF_FORMAT_WVE, byte_order::little, count32, false, nullptr},
	{"xi", SF_FORMAT_XI, byte_order::little, count32, false, nullptr},
	{"oga", SF_FORMAT_OGG, byte_order::codec, no_limit, false, nullptr},
	{"ogg", SF_FORMAT_OGG, byte_order::codec, no_limit, false, nullptr},
	{"m1a", SF_FORMAT_MPEG, byte_order::codec, no_limit, false, nullptr},
};

// Pairs the library accepts but does not give back as recorded (0: every subtype).
struct unfaithful {
	int major;
	int subtype;
	const char *why;
};

constexpr unfaithful unfaithful_pairs[] = {
	{SF_FORMAT_PAF, SF_FORMAT_PCM_24, "the library pads 24-bit PAF to whole blocks, so a reader finds more frames than were recorded"},
	{SF_FORMAT_VOC, SF_FORMAT_ULAW, "the library reads a u-law VOC file back with a frame more than it holds"},
	{SF_FORMAT_VOC, SF_FORMAT_ALAW, "the library reads an A-law VOC file back with a frame more than it holds"},
	{SF_FORMAT_SDS, 0, "the library does not read SDS samples back as it wrote them"},
};

const char *unfaithful_reason(int major, int subtype)
{
	for (const auto &u : unfaithful_pairs)
		if (u.major == major && (u.subtype == 0 || u.subtype == subtype))
			return u.why;
	return nullptr;
}

const sample_layout *find_layout(uint32_t format)
{
	for (const auto &l : layouts)
		if (l.format == format)
			return &l;
	return nullptr;
}

std::string format_name(uint32_t format)
{
	for (const oru_type_info *t = oru_type_audio_format; t->name != nullptr; t++)
		if (t->type == format)
			return oru_type_short_name(t->name);
	return "format " + std::to_string(format);
}

// Why a negotiated format has no file encoding at all.
std::string no_encoding_reason(uint32_t format)
{
	switch (format) {
	case ORU_AUDIO_FORMAT_U16_LE: case ORU_AUDIO_FORMAT_U16_BE:
	case ORU_AUDIO_FORMAT_U24_LE: case ORU_AUDIO_FORMAT_U24_BE:
	case ORU_AUDIO_FORMAT_U24_32_LE: case ORU_AUDIO_FORMAT_U24_32_BE:
	case ORU_AUDIO_FORMAT_U32_LE: case ORU_AUDIO_FORMAT_U32_BE:
	case ORU_AUDIO_FORMAT_U20_LE: case ORU_AUDIO_FORMAT_U20_BE:
	case ORU_AUDIO_FORMAT_U18_LE: case ORU_AUDIO_FORMAT_U18_BE:
		return "sound files hold unsigned PCM only with 8 bits";
	case ORU_AUDIO_FORMAT_S20_LE: case ORU_AUDIO_FORMAT_S20_BE:
	case ORU_AUDIO_FORMAT_S18_LE: case ORU_AUDIO_FORMAT_S18_BE:
		return "sound files have no 18- or 20-bit PCM";
	default:
		if (format > ORU_AUDIO_FORMAT_START_Planar && format < ORU_AUDIO_FORMAT_START_Other)
			return "planar formats are not recorded";
		return "it is no interleaved raw sample format";
	}
}

std::string lower(std::string s)
{
	for (auto &ch : s)
		ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
	return s;
}

// The container for the file name's extension; null when there is none (*ext_out is then the
// extension, or empty when the name has none).
const container_spec *container_for(const std::string &path, std::string *ext_out)
{
	const size_t slash = path.rfind('/');
	const size_t dot = path.rfind('.');
	if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 == path.size())
		return nullptr;
	const std::string ext = lower(path.substr(dot + 1));
	*ext_out = ext;
	for (const auto &c : containers)
		if (ext == c.ext)
			return &c;
	return nullptr;
}

std::string container_name(const container_spec &c)
{
	if (c.name != nullptr)
		return c.name;
	int count = 0;
	sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
	for (int i = 0; i < count; i++) {
		SF_FORMAT_INFO info{};
		info.format = i;
		if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) == 0 && info.format == c.major &&
		    info.name != nullptr)
			return info.name;
	}
	return std::string(".") + c.ext;
}

// A file in memory, for a trial of what the library writes.
struct memory_file {
	std::vector<uint8_t> bytes;
	sf_count_t pos = 0;
};

sf_count_t memory_length(void *user)
{
	return static_cast<sf_count_t>(static_cast<memory_file *>(user)->bytes.size());
}

sf_count_t memory_seek(sf_count_t offset, int whence, void *user)
{
	auto *m = static_cast<memory_file *>(user);
	const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : memory_length(m);
	if (offset < -base)
		return -1;
	m->pos = base + offset;
	return m->pos;
}

sf_count_t memory_read(void *ptr, sf_count_t count, void *user)
{
	auto *m = static_cast<memory_file *>(user);
	const sf_count_t n = std::max<sf_count_t>(0, std::min(count, memory_length(m) - m->pos));
	if (n > 0)
		memcpy(ptr, m->bytes.data() + m->pos, static_cast<size_t>(n));
	m->pos += n;
	return n;
}

sf_count_t memory_write(const void *ptr, sf_count_t count, void *user)
{
	auto *m = static_cast<memory_file *>(user);
	if (count <= 0)
		return 0;
	const size_t end = static_cast<size_t>(m->pos + count);
	if (m->bytes.size() < end)
		m->bytes.resize(end);
	memcpy(m->bytes.data() + m->pos, ptr, static_cast<size_t>(count));
	m->pos += count;
	return count;
}

sf_count_t memory_tell(void *user)
{
	return static_cast<memory_file *>(user)->pos;
}

// Writes one frame in memory as the recording would and reads the header back: some headers
// cannot keep every rate (a divisor or a fixed rate) or give back other frames than written
// (a pad byte counted as a frame). Empty when the file reads back as written, or when the
// library cannot make or read this container in memory (there is then nothing to try).
std::string trial_reason(const SF_INFO &want)
{
	// SD2 keeps its header in a second file beside the named one: in memory the library would
	// make that file in the current folder.
	if ((want.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_SD2)
		return {};
	memory_file m;
	SF_VIRTUAL_IO io = {memory_length, memory_seek, memory_read, memory_write, memory_tell};
	SF_INFO info = want;
	SNDFILE *w = sf_open_virtual(&io, SFM_WRITE, &info, &m);
	if (w == nullptr)
		return {};
	const std::vector<double> frame(static_cast<size_t>(want.channels), 0.0);
	const bool wrote = sf_writef_double(w, frame.data(), 1) == 1;
	sf_close(w);
	if (!wrote)
		return {};
	m.pos = 0;
	SF_INFO back{};
	if ((want.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RAW)
		back = want;
	SNDFILE *r = sf_open_virtual(&io, SFM_READ, &back, &m);
	if (r == nullptr)
		return {}; // some containers are read from a file only
	sf_close(r);
	if (back.samplerate != want.samplerate)
		return "its header cannot keep " + std::to_string(want.samplerate) + " Hz (a reader finds " +
		       std::to_string(back.samplerate) + " Hz)";
	if (back.channels != want.channels)
		return "its header cannot keep " + std::to_string(want.channels) + " channels";
	if (back.frames != 1)
		return "the library does not give back the frames it writes";
	return {};
}

// The highest rate a container takes, where the library's trial in memory does not find it out
// (the file is made and then cannot be written or read). Null when rate fits.
const char *rate_limit_reason(int major, uint32_t rate)
{
	struct rate_limit {
		int major;
		uint32_t max_rate;
		const char *why;
	};
	static constexpr rate_limit limits[] = {
		{SF_FORMAT_FLAC, 655350, "its encoder takes at most 655350 Hz"},
		{SF_FORMAT_IRCAM, 2147483583,
		 "its header keeps the rate as a 32-bit float, which makes 2147483584 Hz and above 2^31 Hz, more than "
		 "a reader takes"},
	};
	for (const rate_limit &l : limits)
		if (l.major == major && rate > l.max_rate)
			return l.why;
	return nullptr;
}

// The test hook's lower limit, in bytes of samples: 0 when not set. False when it is set to
// something that is no count.
bool test_limit(uint64_t *bytes)
{
	*bytes = 0;
	const char *v = getenv("QUORVEL_RUN_RECORD_LIMIT");
	if (v == nullptr || *v == '\0')
		return true;
	char *end = nullptr;
	errno = 0;
	const unsigned long long n = strtoull(v, &end, 10);
	if (errno != 0 || *end != '\0' || n == 0 || !std::isdigit(static_cast<unsigned char>(*v)))
		return false;
	*bytes = n;
	return true;
}

int sf_channel(uint32_t pos)
{
	switch (pos) {
	case ORU_AUDIO_CHANNEL_MONO: return SF_CHANNEL_MAP_MONO;
	case ORU_AUDIO_CHANNEL_FL: return SF_CHANNEL_MAP_FRONT_LEFT;
	case ORU_AUDIO_CHANNEL_FR: return SF_CHANNEL_MAP_FRONT_RIGHT;
	case ORU_AUDIO_CHANNEL_FC: return SF_CHANNEL_MAP_FRONT_CENTER;
	case ORU_AUDIO_CHANNEL_LFE: return SF_CHANNEL_MAP_LFE;
	case ORU_AUDIO_CHANNEL_SL: return SF_CHANNEL_MAP_SIDE_LEFT;
	case ORU_AUDIO_CHANNEL_SR: return SF_CHANNEL_MAP_SIDE_RIGHT;
	case ORU_AUDIO_CHANNEL_FLC: return SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER;
	case ORU_AUDIO_CHANNEL_FRC: return SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER;
	case ORU_AUDIO_CHANNEL_RC: return SF_CHANNEL_MAP_REAR_CENTER;
	case ORU_AUDIO_CHANNEL_RL: return SF_CHANNEL_MAP_REAR_LEFT;
	case ORU_AUDIO_CHANNEL_RR: return SF_CHANNEL_MAP_REAR_RIGHT;
	case ORU_AUDIO_CHANNEL_TC: return SF_CHANNEL_MAP_TOP_CENTER;
	case ORU_AUDIO_CHANNEL_TFL: return SF_CHANNEL_MAP_TOP_FRONT_LEFT;
	case ORU_AUDIO_CHANNEL_TFC: return SF_CHANNEL_MAP_TOP_FRONT_CENTER;
	case ORU_AUDIO_CHANNEL_TFR: return SF_CHANNEL_MAP_TOP_FRONT_RIGHT;
	case ORU_AUDIO_CHANNEL_TRL: return SF_CHANNEL_MAP_TOP_REAR_LEFT;
	case ORU_AUDIO_CHANNEL_TRC: return SF_CHANNEL_MAP_TOP_REAR_CENTER;
	case ORU_AUDIO_CHANNEL_TRR: return SF_CHANNEL_MAP_TOP_REAR_RIGHT;
	default: return SF_CHANNEL_MAP_INVALID;
	}
}

// The library reads some positions back under their plain names.
int plain_channel(int ch)
{
	switch (ch) {
	case SF_CHANNEL_MAP_LEFT: return SF_CHANNEL_MAP_FRONT_LEFT;
	case SF_CHANNEL_MAP_RIGHT: return SF_CHANNEL_MAP_FRONT_RIGHT;
	case SF_CHANNEL_MAP_CENTER: return SF_CHANNEL_MAP_FRONT_CENTER;
	default: return ch;
	}
}

uint32_t load_u16(const uint8_t *p, bool big)
{
	return big ? (uint32_t{p[0]} << 8 | p[1]) : (uint32_t{p[1]} << 8 | p[0]);
}

uint32_t load_u24(const uint8_t *p, bool big)
{
	return big ? (uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2])
		   : (uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
}

uint32_t load_u32(const uint8_t *p, bool big)
{
	return big ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3])
		   : (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
}

uint64_t load_u64(const uint8_t *p, bool big)
{
	const uint64_t a = load_u32(p, big), b = load_u32(p + 4, big);
	return big ? (a << 32 | b) : (b << 32 | a);
}

// A PCM sample as a left-justified 32-bit value: the library stores its top bits, so every
// width is kept exactly.
int32_t load_pcm(const sample_layout &l, const uint8_t *p)
{
	uint32_t v = 0;
	switch (l.bytes()) {
	case 1: v = (l.format == ORU_AUDIO_FORMAT_U8 ? p[0] ^ 0x80u : p[0]) << 24; break;
	case 2: v = load_u16(p, l.big()) << 16; break;
	case 3: v = load_u24(p, l.big()) << 8; break;
	default: v = l.low24 ? load_u32(p, l.big()) << 8 : load_u32(p, l.big()); break;
	}
	return static_cast<int32_t>(v);
}

} // namespace

bool plan_record(const std::string &path, const record_format &fmt, record_plan *plan, std::string *error)
{
	const std::string fname = format_name(fmt.format);
	std::string ext;
	const container_spec *c = container_for(path, &ext);
	if (c == nullptr) {
		*error = ext.empty() ? "cannot record to '" + path + "': the file name has no extension to choose the container"
				     : "cannot record to '" + path + "': no sound file container for the extension '." + ext + "'";
		return false;
	}
	const sample_layout *l = find_layout(fmt.format);
	if (l == nullptr) {
		*error = "cannot record " + fname + ": " + no_encoding_reason(fmt.format);
		return false;
	}
	if (fmt.channels == 0 || fmt.rate == 0 || fmt.rate > INT32_MAX || fmt.channels > INT32_MAX) {
		*error = "cannot record " + fname + " with " + std::to_string(fmt.rate) + " Hz and " +
			 std::to_string(fmt.channels) + " channels";
		return false;
	}
	uint64_t hook_bytes = 0;
	if (!test_limit(&hook_bytes)) {
		*error = "cannot record: QUORVEL_RUN_RECORD_LIMIT is no count of bytes";
		return false;
	}
	const std::string cname = container_name(*c);
	// The library converts the samples it is given into the file's byte order, so the one in
	// the file is the container's own when it has one.
	int endian = SF_ENDIAN_FILE;
	bool file_big = l->big();
	if (l->bytes() > 1) {
		switch (c->order) {
		case byte_order::little: file_big = false; break;
		case byte_order::big: file_big = true; break;
		case byte_order::either: endian = l->big() ? SF_ENDIAN_BIG : SF_ENDIAN_LITTLE; break;
		case byte_order::codec: break;
		}
	}
	SF_INFO info{};
	info.samplerate = static_cast<int>(fmt.rate);
	info.channels = static_cast<int>(fmt.channels);
	info.format = c->major | l->subtype | endian;
	std::string why;
	if (!sf_format_check(&info))
		why = "the container cannot hold it";
	else if (const char *r = rate_limit_reason(c->major, fmt.rate))
		why = r;
	else if (const char *u = unfaithful_reason(c->major, l->subtype))
		why = u;
	else
		why = trial_reason(info);
	if (!why.empty()) {
		*error = "cannot record " + fname + " (" + stream_encoding(*l) + ", " + std::to_string(fmt.channels) +
			 " channels, " + std::to_string(fmt.rate) + " Hz) in " + cname + ": " + why;
		return false;
	}

	record_plan p;
	p.sf_format = info.format;
	p.rf64_downgrade = c->rf64_downgrade;
	p.container = cname;
	p.encoding = l->name;
	if (l->bytes() > 1 && c->order != byte_order::codec) {
		p.encoding += std::string(", ") + order_name(file_big);
		if (file_big != l->big())
			p.encoding += std::string(" (converted from ") + order_name(l->big()) + ")";
	}
	p.frame_bytes = l->bytes() * fmt.channels;

	// The most frames the header can count, and the test hook's lower limit.
	const uint64_t file_frame = uint64_t{file_sample_bytes(l->subtype)} * fmt.channels;
	std::optional<uint64_t> frames;
	why.clear();
	auto bound = [&](uint64_t n, std::string reason) {
		if (!frames || n < *frames) {
			frames = n;
			why = std::move(reason);
		}
	};
	if (c->limit.frames != 0)
		bound(c->limit.frames, c->limit.why);
	if (c->limit.bytes != 0)
		bound(c->limit.bytes / file_frame, c->limit.why);
	if (hook_bytes != 0)
		bound(hook_bytes / file_frame, "the limit QUORVEL_RUN_RECORD_LIMIT sets");
	if (frames && *frames == 0) {
		*error = "cannot record " + fname + " in " + cname + ": " + why + ", which leaves no room for one frame";
		return false;
	}
	if (frames) {
		p.frame_limit = *frames;
		p.limit_reason = cname + " holds at most " + std::to_string(*frames) + " frames (" +
				 std::to_string(*frames * file_frame) + " bytes of samples): " + why;
	}
	*plan = std::move(p);
	return true;
}

// The test hook's file: reads and writes at a position of its own, and leaves zero bytes
// appended at the end as a hole.
struct recorder::sparse_file {
	int fd = -1;
	sf_count_t pos = 0;
	sf_count_t len = 0;
};

namespace {

using sparse = recorder::sparse_file;

sf_count_t sparse_length(void *user)
{
	return static_cast<sparse *>(user)->len;
}

sf_count_t sparse_seek(sf_count_t offset, int whence, void *user)
{
	auto *f = static_cast<sparse *>(user);
	const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->pos : f->len;
	if (offset < -base)
		return -1;
	f->pos = base + offset;
	return f->pos;
}

sf_count_t sparse_read(void *ptr, sf_count_t count, void *user)
{
	auto *f = static_cast<sparse *>(user);
	auto *out = static_cast<uint8_t *>(ptr);
	const sf_count_t want = std::max<sf_count_t>(0, std::min(count, f->len - f->pos));
	sf_count_t got = 0;
	while (got < want) {
		const ssize_t r = pread(f->fd, out + got, static_cast<size_t>(want - got), f->pos + got);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			break;
		got += r;
	}
	// A hole at the end has not reached the disk yet: it reads as zeros.
	if (got < want) {
		memset(out + got, 0, static_cast<size_t>(want - got));
		got = want;
	}
	f->pos += got;
	return got;
}

sf_count_t sparse_write(const void *ptr, sf_count_t count, void *user)
{
	auto *f = static_cast<sparse *>(user);
	const auto *in = static_cast<const uint8_t *>(ptr);
	if (count > 0 && f->pos >= f->len && in[0] == 0 &&
	    memcmp(in, in + 1, static_cast<size_t>(count - 1)) == 0) {
		f->pos += count;
		f->len = f->pos;
		return count;
	}
	sf_count_t done = 0;
	while (done < count) {
		const ssize_t r = pwrite(f->fd, in + done, static_cast<size_t>(count - done), f->pos + done);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			break;
		done += r;
	}
	f->pos += done;
	f->len = std::max(f->len, f->pos);
	return done;
}

sf_count_t sparse_tell(void *user)
{
	return static_cast<sparse *>(user)->pos;
}

bool sparse_hook()
{
	const char *v = getenv("QUORVEL_RUN_RECORD_SPARSE");
	return v != nullptr && strcmp(v, "1") == 0;
}

// A float WAV the library wrote with the extensible fmt chunk (a downgraded RF64 file: "RIFF",
// "WAVE", a JUNK chunk kept for the ds64 one, then "fmt ") gets two zero bytes at the end of that
// chunk: readers that take the sub-format for the format look for the size of its extension
// (cbSize) there and warn when it is missing. The JUNK chunk gives up the two bytes, so nothing
// after the fmt chunk moves. Files of any other layout are left as they are.
void complete_float_fmt(const std::string &path)
{
	const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
	if (fd < 0)
		return;
	uint8_t h[96];
	const auto get32 = [](const uint8_t *p) {
		return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
	};
	const auto put32 = [](uint8_t *p, uint32_t v) {
		for (int i = 0; i < 4; i++)
			p[i] = static_cast<uint8_t>(v >> (8 * i));
	};
	const bool riff = pread(fd, h, sizeof h, 0) == static_cast<ssize_t>(sizeof h) && memcmp(h, "RIFF", 4) == 0 &&
			  memcmp(h + 8, "WAVEJUNK", 8) == 0;
	const size_t junk = riff ? get32(h + 16) : 0; // the JUNK chunk's body
	const size_t fmt = 20 + junk;		      // where the fmt chunk starts
	if (riff && junk >= 2 && fmt + 48 <= sizeof h && memcmp(h + fmt, "fmt ", 4) == 0 && get32(h + fmt + 4) == 40 &&
	    h[fmt + 8] == 0xfe && h[fmt + 9] == 0xff) {
		// JUNK with 2 bytes less, then the fmt chunk with its 40 bytes and 2 zero bytes: the
		// same span, ending where the next chunk starts.
		uint8_t out[96] = {};
		memcpy(out, h, 16);
		put32(out + 16, static_cast<uint32_t>(junk - 2));
		uint8_t *f = out + 20 + (junk - 2);
		memcpy(f, "fmt ", 4);
		put32(f + 4, 42);
		memcpy(f + 8, h + fmt + 8, 40);
		const size_t n = fmt + 48;
		if (pwrite(fd, out, n, 0) != static_cast<ssize_t>(n))
			(void)!pwrite(fd, h, n, 0); // a partial rewrite: the original back, as far as it goes
	}
	::close(fd);
}

// Samples converted at a time, so that the scratch buffers stay small whatever a write holds.
constexpr size_t slice_samples = 1u << 16;

} // namespace

recorder::~recorder()
{
	close(nullptr);
}

bool recorder::open(const std::string &path, const record_format &fmt, std::string *error)
{
	close(nullptr);
	if (!plan_record(path, fmt, &plan_, error))
		return false;
	fmt_ = fmt;
	SF_INFO info{};
	info.samplerate = static_cast<int>(fmt.rate);
	info.channels = static_cast<int>(fmt.channels);
	info.format = plan_.sf_format;
	if (sparse_hook()) {
		const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
		if (fd < 0) {
			*error = "cannot create '" + path + "': " + strerror(errno);
			return false;
		}
		sparse_ = new sparse_file{fd, 0, 0};
		SF_VIRTUAL_IO io = {sparse_length, sparse_seek, sparse_read, sparse_write, sparse_tell};
		file_ = sf_open_virtual(&io, SFM_WRITE, &info, sparse_);
		if (file_ == nullptr) {
			::close(fd);
			delete sparse_;
			sparse_ = nullptr;
		}
	} else {
		file_ = sf_open(path.c_str(), SFM_WRITE, &info);
	}
	if (file_ == nullptr) {
		*error = "cannot create '" + path + "': " + sf_strerror(nullptr);
		return false;
	}
	if (plan_.rf64_downgrade)
		sf_command(file_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
	path_ = path;
	pending_.clear();
	frames_ = past_limit_ = partial_ = 0;
	full_ = false;
	map_stored_ = false;
	map_.clear();
	// The map goes in before the first write, while the header can still take it. Positions
	// without a file equivalent leave the file without a map.
	if (fmt.position.size() == fmt.channels) {
		std::vector<int> map;
		for (uint32_t p : fmt.position)
			map.push_back(sf_channel(p));
		if (std::find(map.begin(), map.end(), SF_CHANNEL_MAP_INVALID) == map.end()) {
			sf_command(file_, SFC_SET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int)));
			map_ = std::move(map);
		}
	}
	return true;
}

bool recorder::write(const void *data, size_t size, std::string *error)
{
	if (file_ == nullptr) {
		if (error != nullptr)
			*error = "no record file is open";
		return false;
	}
	if (full_) {
		past_limit_ += size;
		return true;
	}
	const size_t fb = plan_.frame_bytes;
	const auto *in = static_cast<const uint8_t *>(data);
	// Complete a frame begun in the last call, then take the whole frames of this one.
	if (!pending_.empty()) {
		const size_t need = std::min(fb - pending_.size(), size);
		pending_.insert(pending_.end(), in, in + need);
		in += need;
		size -= need;
		if (pending_.size() < fb)
			return true;
		std::vector<uint8_t> frame;
		frame.swap(pending_);
		if (!write_frames(frame.data(), 1, error))
			return false;
		if (full_) {
			past_limit_ += size;
			return true;
		}
	}
	const size_t frames = size / fb;
	if (frames != 0 && !write_frames(in, frames, error))
		return false;
	const size_t rest = size - frames * fb;
	if (full_)
		past_limit_ += rest;
	else
		pending_.assign(in + frames * fb, in + size);
	return true;
}

bool recorder::write_frames(const uint8_t *p, size_t frames, std::string *error)
{
	size_t n = frames;
	if (plan_.frame_limit != 0 && frames_ + n >= plan_.frame_limit) {
		n = static_cast<size_t>(plan_.frame_limit - frames_);
		past_limit_ += (frames - n) * plan_.frame_bytes;
		full_ = true;
	}
	return n == 0 || convert_and_write(p, n, error);
}

bool recorder::convert_and_write(const uint8_t *p, size_t frames, std::string *error)
{
	const sample_layout *l = find_layout(fmt_.format);
	const size_t fb = plan_.frame_bytes;
	const size_t per_slice = std::max<size_t>(1, slice_samples / fmt_.channels);
	for (size_t at = 0; at < frames;) {
		const size_t n = std::min(per_slice, frames - at);
		const uint8_t *q = p + at * fb;
		const size_t samples = n * fmt_.channels;
		sf_count_t done = 0;
		switch (l->kind) {
		case sample_kind::law:
			done = sf_write_raw(file_, q, static_cast<sf_count_t>(n * fb)) / static_cast<sf_count_t>(fb);
			break;
		case sample_kind::pcm:
			ints_.resize(samples);
			for (size_t i = 0; i < samples; i++)
				ints_[i] = load_pcm(*l, q + i * l->bytes());
			done = sf_writef_int(file_, ints_.data(), static_cast<sf_count_t>(n));
			break;
		case sample_kind::float32:
			floats_.resize(samples);
			for (size_t i = 0; i < samples; i++) {
				const uint32_t bits = load_u32(q + i * 4, l->big());
				std::memcpy(&floats_[i], &bits, sizeof bits);
			}
			done = sf_writef_float(file_, floats_.data(), static_cast<sf_count_t>(n));
			break;
		case sample_kind::float64:
			doubles_.resize(samples);
			for (size_t i = 0; i < samples; i++) {
				const uint64_t bits = load_u64(q + i * 8, l->big());
				std::memcpy(&doubles_[i], &bits, sizeof bits);
			}
			done = sf_writef_double(file_, doubles_.data(), static_cast<sf_count_t>(n));
			break;
		}
		if (done > 0)
			frames_ += static_cast<uint64_t>(done);
		if (done != static_cast<sf_count_t>(n)) {
			if (error != nullptr)
				*error = std::string("writing the record file failed: ") + sf_strerror(file_);
			return false;
		}
		at += n;
	}
	return true;
}

bool recorder::close(std::string *error)
{
	if (file_ == nullptr)
		return true;
	int err = sf_close(file_);
	file_ = nullptr;
	std::string sparse_error;
	if (sparse_ != nullptr) {
		// A hole at the end makes the file as long as the library wrote it.
		if (ftruncate(sparse_->fd, sparse_->len) != 0 || ::close(sparse_->fd) != 0)
			sparse_error = strerror(errno);
		delete sparse_;
		sparse_ = nullptr;
	}
	partial_ += pending_.size();
	pending_.clear();
	if (err != 0 || !sparse_error.empty()) {
		if (error != nullptr)
			*error = std::string("closing the record file failed: ") +
				 (err != 0 ? sf_error_number(err) : sparse_error.c_str());
		return false;
	}
	if (const sample_layout *l = find_layout(fmt_.format);
	    plan_.rf64_downgrade && l != nullptr && (l->kind == sample_kind::float32 || l->kind == sample_kind::float64))
		complete_float_fmt(path_);
	// Whether the map survived is only known from the file: several containers, or some
	// layouts in them, keep none.
	if (!map_.empty()) {
		SF_INFO info{};
		if (SNDFILE *f = sf_open(path_.c_str(), SFM_READ, &info)) {
			std::vector<int> back(map_.size(), SF_CHANNEL_MAP_INVALID);
			if (info.channels == static_cast<int>(map_.size()) &&
			    sf_command(f, SFC_GET_CHANNEL_MAP_INFO, back.data(),
				       static_cast<int>(back.size() * sizeof(int))) == SF_TRUE)
				map_stored_ = std::equal(map_.begin(), map_.end(), back.begin(),
							 [](int a, int b) { return plain_channel(a) == plain_channel(b); });
			sf_close(f);
		}
	}
	return true;
}

} // namespace qv::run
