/*
 * Writes interleaved raw audio to a sound file through libsndfile, with the container chosen by
 * the file name's extension and the encoding by the sample format. plan_record() settles both
 * without touching the file; recorder::open() makes the same plan, creates the file and offers it
 * the channel map. recorder::write() takes chunks cut at any byte, keeps an unfinished frame in
 * pending_ and passes whole frames to write_frames(), which turns them into native sample values.
 * recorder::close() counts leftover bytes as dropped and reads the file back to see whether the
 * map was kept, so that answer exists only after closing.
 */
#include "quorvel_run_record.h"

#include <oru/param/audio/raw-types.h>
#include <oru/param/audio/raw.h>

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace qv::run {

namespace {

// Selects the path in write_frames(): law bytes go to the file as they are, PCM goes through
// 32-bit integers, and each float width through its own type, so no precision is lost on the way.
enum class sample_kind { pcm, float32, float64, law };

// How each recordable sample format is read from the chunks and stored.
struct sample_layout {
	uint32_t format;
	int subtype;
	uint8_t bytes;	// in the chunk
	bool big;	// byte order in the chunk (meaningless for one byte)
	bool low24;	// 24 significant bits at the bottom of a 32-bit word
	sample_kind kind;
	// Shown to the user. Where a byte order applies, it stands after the last comma, and
	// plan_record() relies on that to cut it off.
	const char *encoding;
};

// The 24-in-32-bit formats are stored as packed 24-bit PCM, so their samples take four bytes in
// the chunk but three in an uncompressed file.
constexpr sample_layout layouts[] = {
	{ORU_AUDIO_FORMAT_S8, SF_FORMAT_PCM_S8, 1, false, false, sample_kind::pcm, "signed 8-bit PCM"},
	{ORU_AUDIO_FORMAT_U8, SF_FORMAT_PCM_U8, 1, false, false, sample_kind::pcm, "unsigned 8-bit PCM"},
	{ORU_AUDIO_FORMAT_S16_LE, SF_FORMAT_PCM_16, 2, false, false, sample_kind::pcm, "signed 16-bit PCM, little-endian"},
	{ORU_AUDIO_FORMAT_S16_BE, SF_FORMAT_PCM_16, 2, true, false, sample_kind::pcm, "signed 16-bit PCM, big-endian"},
	{ORU_AUDIO_FORMAT_S24_LE, SF_FORMAT_PCM_24, 3, false, false, sample_kind::pcm, "signed 24-bit PCM, little-endian"},
	{ORU_AUDIO_FORMAT_S24_BE, SF_FORMAT_PCM_24, 3, true, false, sample_kind::pcm, "signed 24-bit PCM, big-endian"},
	{ORU_AUDIO_FORMAT_S24_32_LE, SF_FORMAT_PCM_24, 4, false, true, sample_kind::pcm, "signed 24-bit PCM, little-endian"},
	{ORU_AUDIO_FORMAT_S24_32_BE, SF_FORMAT_PCM_24, 4, true, true, sample_kind::pcm, "signed 24-bit PCM, big-endian"},
	{ORU_AUDIO_FORMAT_S32_LE, SF_FORMAT_PCM_32, 4, false, false, sample_kind::pcm, "signed 32-bit PCM, little-endian"},
	{ORU_AUDIO_FORMAT_S32_BE, SF_FORMAT_PCM_32, 4, true, false, sample_kind::pcm, "signed 32-bit PCM, big-endian"},
	{ORU_AUDIO_FORMAT_F32_LE, SF_FORMAT_FLOAT, 4, false, false, sample_kind::float32, "32-bit float, little-endian"},
	{ORU_AUDIO_FORMAT_F32_BE, SF_FORMAT_FLOAT, 4, true, false, sample_kind::float32, "32-bit float, big-endian"},
	{ORU_AUDIO_FORMAT_F64_LE, SF_FORMAT_DOUBLE, 8, false, false, sample_kind::float64, "64-bit float, little-endian"},
	{ORU_AUDIO_FORMAT_F64_BE, SF_FORMAT_DOUBLE, 8, true, false, sample_kind::float64, "64-bit float, big-endian"},
	{ORU_AUDIO_FORMAT_ULAW, SF_FORMAT_ULAW, 1, false, false, sample_kind::law, "u-law"},
	{ORU_AUDIO_FORMAT_ALAW, SF_FORMAT_ALAW, 1, false, false, sample_kind::law, "A-law"},
};

// Returns a pointer into the static table, or null when the format cannot be recorded.
const sample_layout *find_layout(uint32_t format)
{
	for (const auto &l : layouts)
		if (l.format == format)
			return &l;
	return nullptr;
}

// Searches the type table up to its null name; a format not listed there is shown by its number.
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
		// Relies on the numeric order of the format ids, where the planar ones lie between these
		// two markers.
		if (format > ORU_AUDIO_FORMAT_START_Planar && format < ORU_AUDIO_FORMAT_START_Other)
			return "planar formats are not recorded";
		return "it is no interleaved raw sample format";
	}
}

std::string lower(std::string s)
{
	// The cast to unsigned char matters: tolower() is undefined for negative values, which a plain
	// char can hold for bytes outside ASCII.
	for (auto &ch : s)
		ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
	return s;
}

struct container {
	int major;
	std::string name;
};

// Containers for the file name's extension, in order of preference. ".wav" prefers the
// extensible header, which also stores the channel mask, and falls back to the plain one (which
// can hold a big-endian byte order); the library's list serves every other extension.
std::vector<container> containers_for(const std::string &path, std::string *ext_out)
{
	std::vector<container> out;
	const size_t slash = path.rfind('/');
	const size_t dot = path.rfind('.');
	// The dot must belong to the file name and have something after it: "a.b/take" and "take."
	// both have no extension. *ext_out is then left as it was, which lets plan_record() choose its
	// message.
	if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 == path.size())
		return out;
	std::string ext = lower(path.substr(dot + 1));
	*ext_out = ext;
	// The library lists a single extension for each container, so the common short forms are
	// mapped to it. *ext_out keeps the form the user typed, for the error message.
	if (ext == "aif")
		ext = "aiff";
	else if (ext == "ogg")
		ext = "oga";

	std::vector<container> all;
	int count = 0;
	// The list comes from the library at run time, so what can be recorded depends on how it was
	// built.
	sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
	for (int i = 0; i < count; i++) {
		SF_FORMAT_INFO info{};
		info.format = i;
		if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) != 0 || info.extension == nullptr)
			continue;
		all.push_back({info.format, info.name != nullptr ? info.name : ""});
		// "wav" is left out here because its two containers are added below in a fixed order, not
		// in the library's.
		if (ext == info.extension && ext != "wav")
			out.push_back(all.back());
	}
	if (ext == "wav") {
		for (int major : {SF_FORMAT_WAVEX, SF_FORMAT_WAV})
			for (const auto &c : all)
				if (c.major == major)
					out.push_back(c);
	} else if (out.size() > 1) {
		// For other extensions only the library's first match is kept, so there is no second
		// container to fall back to.
		out.resize(1);
	}
	return out;
}

// Containers that compress the samples and so store no byte order.
bool stores_byte_order(int major)
{
	return major != SF_FORMAT_FLAC && major != SF_FORMAT_OGG && major != SF_FORMAT_MPEG;
}

// A position without an equivalent gives the invalid value, which makes open() leave out the whole
// map.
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
	// Applied to both sides of the comparison in close(), so that a map written with "front left"
	// and read back as "left" still counts as stored.
	switch (ch) {
	case SF_CHANNEL_MAP_LEFT: return SF_CHANNEL_MAP_FRONT_LEFT;
	case SF_CHANNEL_MAP_RIGHT: return SF_CHANNEL_MAP_FRONT_RIGHT;
	case SF_CHANNEL_MAP_CENTER: return SF_CHANNEL_MAP_FRONT_CENTER;
	default: return ch;
	}
}

// Built from single bytes, so it works at any alignment and on any host byte order. The bytes 12
// 34 (hex) give 0x1234 as big-endian and 0x3412 as little-endian.
uint32_t load_u16(const uint8_t *p, bool big)
{
	return big ? (uint32_t{p[0]} << 8 | p[1]) : (uint32_t{p[1]} << 8 | p[0]);
}

uint32_t load_u24(const uint8_t *p, bool big)
{
	return big ? (uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2])
		   : (uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
}

// Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or more
// shifted by 24 would not fit.
uint32_t load_u32(const uint8_t *p, bool big)
{
	return big ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3])
		   : (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
}

uint64_t load_u64(const uint8_t *p, bool big)
{
	// Both halves are read in the sample's byte order; which of them is the upper one depends on
	// that order too.
	const uint64_t a = load_u32(p, big), b = load_u32(p + 4, big);
	return big ? (a << 32 | b) : (b << 32 | a);
}

// A PCM sample as a left-justified 32-bit value: the library stores its top bits, so every
// width is kept exactly.
int32_t load_pcm(const sample_layout &l, const uint8_t *p)
{
	uint32_t v = 0;
	switch (l.bytes) {
	// Unsigned 8-bit has its middle at 0x80. Flipping the top bit makes it signed: 0x80 becomes 0,
	// and 0xff becomes 0x7f000000 after the shift.
	case 1: v = (l.format == ORU_AUDIO_FORMAT_U8 ? p[0] ^ 0x80u : p[0]) << 24; break;
	// Moving the sample to the top puts its sign bit in place without sign extension: 0x8000
	// becomes 0x80000000, the lowest value.
	case 2: v = load_u16(p, l.big) << 16; break;
	case 3: v = load_u24(p, l.big) << 8; break;
	// For 24 bits in a 32-bit word the shift pushes out the unused top byte, whatever it holds:
	// 0xff123456 becomes 0x12345600.
	default: v = l.low24 ? load_u32(p, l.big) << 8 : load_u32(p, l.big); break;
	}
	return static_cast<int32_t>(v);
}

} // namespace

// Takes the first candidate container that the library accepts for the format. It creates no file,
// so it can be used as a check alone. On failure *plan is left unchanged and *error, which must
// not be null, gives the reason.
bool plan_record(const std::string &path, const record_format &fmt, record_plan *plan, std::string *error)
{
	const std::string fname = format_name(fmt.format);
	std::string ext;
	const std::vector<container> cands = containers_for(path, &ext);
	if (cands.empty()) {
		*error = ext.empty() ? "cannot record to '" + path + "': the file name has no extension to choose the container"
				     : "cannot record to '" + path + "': no sound file container for the extension '." + ext + "'";
		return false;
	}
	const sample_layout *l = find_layout(fmt.format);
	if (l == nullptr) {
		*error = "cannot record " + fname + ": " + no_encoding_reason(fmt.format);
		return false;
	}
	// SF_INFO holds the rate and the channel count as int, so larger values would not survive the
	// casts below.
	if (fmt.channels == 0 || fmt.rate == 0 || fmt.rate > INT32_MAX || fmt.channels > INT32_MAX) {
		*error = "cannot record " + fname + " with " + std::to_string(fmt.rate) + " Hz and " +
			 std::to_string(fmt.channels) + " channels";
		return false;
	}
	for (const auto &c : cands) {
		// The library's default order is used for one-byte samples and for the compressing
		// containers; otherwise the file keeps the order of the chunk.
		int endian = SF_ENDIAN_FILE;
		if (l->bytes > 1 && stores_byte_order(c.major))
			endian = l->big ? SF_ENDIAN_BIG : SF_ENDIAN_LITTLE;
		SF_INFO info{};
		info.samplerate = static_cast<int>(fmt.rate);
		info.channels = static_cast<int>(fmt.channels);
		info.format = c.major | l->subtype | endian;
		if (sf_format_check(&info)) {
			plan->sf_format = info.format;
			plan->container = c.name;
			plan->encoding = l->encoding;
			if (!stores_byte_order(c.major) && l->bytes > 1) {
				// the byte order is the codec's business there
				const std::string e = l->encoding;
				// "signed 16-bit PCM, little-endian" becomes "signed 16-bit PCM".
				plan->encoding = e.substr(0, e.rfind(','));
			}
			// The size in the incoming chunks, not in the file: two channels of 24 bits in 32-bit
			// words make 8 bytes.
			plan->frame_bytes = l->bytes * fmt.channels;
			return true;
		}
	}
	*error = "cannot record " + fname + " (" + l->encoding + ", " + std::to_string(fmt.channels) +
		 " channels, " + std::to_string(fmt.rate) + " Hz) in " + cands.front().name +
		 ": the container cannot hold it";
	return false;
}

// An error on this path is lost, so a caller who needs to know must call close() first.
recorder::~recorder()
{
	close(nullptr);
}

// Closes a file that is still open before it starts, without reporting an error from that. After a
// failure no file is open, and the counters keep their earlier values.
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
	// An existing file at this path is replaced.
	file_ = sf_open(path.c_str(), SFM_WRITE, &info);
	if (file_ == nullptr) {
		*error = "cannot create '" + path + "': " + sf_strerror(nullptr);
		return false;
	}
	// Kept because close() opens the file again to read the map.
	path_ = path;
	pending_.clear();
	frames_ = dropped_ = 0;
	map_stored_ = false;
	map_.clear();
	// The map goes in before the first write, while the header can still take it. Positions
	// without a file equivalent leave the file without a map.
	if (fmt.position.size() == fmt.channels) {
		std::vector<int> map;
		for (uint32_t p : fmt.position)
			map.push_back(sf_channel(p));
		// One position without an equivalent is enough to leave out the map, since a partial one
		// would describe the channels wrongly.
		if (std::find(map.begin(), map.end(), SF_CHANNEL_MAP_INVALID) == map.end()) {
			// The result is not used: close() finds out from the finished file whether the map was
			// kept.
			sf_command(file_, SFC_SET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int)));
			map_ = std::move(map);
		}
	}
	return true;
}

// Accepts any number of bytes. With 4-byte frames, a call with 6 bytes writes one frame and keeps
// 2; a second call with 6 completes that frame with its first 2 bytes and writes one more from the
// other 4.
bool recorder::write(const void *data, size_t size, std::string *error)
{
	if (file_ == nullptr) {
		if (error != nullptr)
			*error = "no record file is open";
		return false;
	}
	const size_t fb = plan_.frame_bytes;
	const auto *in = static_cast<const uint8_t *>(data);
	// Complete a frame begun in the last call, then take the whole frames of this one.
	if (!pending_.empty()) {
		// The chunk may be too short to finish the frame; then all of it is added to pending_ and
		// the call ends there.
		const size_t need = std::min(fb - pending_.size(), size);
		pending_.insert(pending_.end(), in, in + need);
		in += need;
		size -= need;
		if (pending_.size() < fb)
			return true;
		std::vector<uint8_t> frame;
		// Leaves pending_ empty, ready for the tail of this chunk.
		frame.swap(pending_);
		if (!write_frames(frame.data(), 1, error))
			return false;
	}
	const size_t frames = size / fb;
	pending_.assign(in + frames * fb, in + size);
	// A chunk without a whole frame is a success: its bytes wait in pending_ for the next call.
	return frames == 0 || write_frames(in, frames, error);
}

// p must hold exactly the given number of whole frames, and the file must be open. The layout is
// found without a check, because open() succeeds only for a format in the table.
bool recorder::write_frames(const uint8_t *p, size_t frames, std::string *error)
{
	const sample_layout *l = find_layout(fmt_.format);
	const size_t fb = plan_.frame_bytes;
	const size_t samples = frames * fmt_.channels;
	sf_count_t done = 0;
	switch (l->kind) {
	case sample_kind::law:
		// The raw call counts in bytes, so its result is divided to get frames like the others.
		done = sf_write_raw(file_, p, static_cast<sf_count_t>(frames * fb)) / static_cast<sf_count_t>(fb);
		break;
	case sample_kind::pcm:
		// The conversion buffers are members, so their memory serves the next call too.
		ints_.resize(samples);
		for (size_t i = 0; i < samples; i++)
			ints_[i] = load_pcm(*l, p + i * l->bytes);
		done = sf_writef_int(file_, ints_.data(), static_cast<sf_count_t>(frames));
		break;
	case sample_kind::float32:
		floats_.resize(samples);
		for (size_t i = 0; i < samples; i++) {
			const uint32_t bits = load_u32(p + i * 4, l->big);
			// Copies the bit pattern; a cast would convert the integer's value to a float instead.
			std::memcpy(&floats_[i], &bits, sizeof bits);
		}
		done = sf_writef_float(file_, floats_.data(), static_cast<sf_count_t>(frames));
		break;
	case sample_kind::float64:
		doubles_.resize(samples);
		for (size_t i = 0; i < samples; i++) {
			const uint64_t bits = load_u64(p + i * 8, l->big);
			std::memcpy(&doubles_[i], &bits, sizeof bits);
		}
		done = sf_writef_double(file_, doubles_.data(), static_cast<sf_count_t>(frames));
		break;
	}
	// A short write still put some frames in the file, so they are counted before the failure is
	// reported.
	if (done > 0)
		frames_ += static_cast<uint64_t>(done);
	if (done != static_cast<sf_count_t>(frames)) {
		if (error != nullptr)
			*error = std::string("writing the record file failed: ") + sf_strerror(file_);
		return false;
	}
	return true;
}

// Without an open file it does nothing and succeeds, so repeated calls are harmless. The frame and
// dropped counts stay readable until the next successful open().
bool recorder::close(std::string *error)
{
	if (file_ == nullptr)
		return true;
	const int err = sf_close(file_);
	// Cleared before the result is looked at, since the handle is gone even when closing failed.
	file_ = nullptr;
	dropped_ += pending_.size();
	pending_.clear();
	if (err != 0) {
		// There is no handle left to ask, so the text comes from the error number.
		if (error != nullptr)
			*error = std::string("closing the record file failed: ") + sf_error_number(err);
		return false;
	}
	// Whether the map survived is only known from the file: several containers, or some
	// layouts in them, keep none.
	if (!map_.empty()) {
		SF_INFO info{};
		if (SNDFILE *f = sf_open(path_.c_str(), SFM_READ, &info)) {
			// Filled with the invalid value, which no stored map contains, so an entry the library
			// leaves alone cannot match.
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
