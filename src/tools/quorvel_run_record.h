// Recording of produced chunks into a sound file, for quorvel-run --record.
//
// The file holds the samples in the negotiated encoding: the same signedness, sample width (a
// 24-bit sample in a 32-bit word is stored as 24-bit PCM) and, where the container stores a
// byte order, the same byte order. A format the container cannot hold that way is refused
// before anything is written; nothing is converted into another encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct sf_private_tag; // libsndfile's SNDFILE

namespace qv::run {

struct record_format {
	uint32_t format = 0; // enum oru_audio_format
	uint32_t rate = 0;
	uint32_t channels = 0;
	std::vector<uint32_t> position; // enum oru_audio_channel, one per channel (may be empty)
};

// How a record_format lands in a file of a given container.
struct record_plan {
	int sf_format = 0;	  // major | subtype | endianness, for libsndfile
	std::string container;	  // e.g. "WAV (Microsoft)"
	std::string encoding;	  // e.g. "PCM 16-bit little-endian"
	uint32_t frame_bytes = 0; // bytes per frame in the produced chunks
};

// Works out the file format for path (container from the extension) and fmt. False with a
// one-line reason in *error when the extension is unknown or the container cannot hold fmt.
bool plan_record(const std::string &path, const record_format &fmt, record_plan *plan,
		 std::string *error);

class recorder {
public:
	recorder() = default;
	recorder(const recorder &) = delete;
	recorder &operator=(const recorder &) = delete;
	~recorder();

	// Creates the file. False with a reason in *error.
	bool open(const std::string &path, const record_format &fmt, std::string *error);
	// Appends bytes of the produced stream: whole frames are written, a trailing partial frame
	// waits for the rest in the next call (and is counted as dropped if the file is closed
	// first).
	bool write(const void *data, size_t size, std::string *error);
	// Finishes the header and closes the file; also done by the destructor. False when the
	// library reports an error at close.
	bool close(std::string *error);

	bool is_open() const { return file_ != nullptr; }
	const record_plan &plan() const { return plan_; }
	uint64_t frames_written() const { return frames_; }
	uint64_t bytes_dropped() const { return dropped_; }
	// Whether the closed file gives the channel map back (false: the container stores none,
	// some position has no equivalent, or the file is not closed yet).
	bool channel_map_stored() const { return map_stored_; }

private:
	bool write_frames(const uint8_t *p, size_t frames, std::string *error);

	sf_private_tag *file_ = nullptr;
	std::string path_;
	record_format fmt_;
	std::vector<int> map_; // the map set on the file, empty when none
	record_plan plan_;
	std::vector<int32_t> ints_;
	std::vector<float> floats_;
	std::vector<double> doubles_;
	std::vector<uint8_t> pending_; // the start of a frame whose rest has not come yet
	uint64_t frames_ = 0;
	uint64_t dropped_ = 0;
	bool map_stored_ = false;
};

} // namespace qv::run
