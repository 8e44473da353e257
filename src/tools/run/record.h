// Recording of produced chunks into a sound file, for quorvel-run --record.
//
// The file holds the samples in the negotiated encoding: the same signedness and sample width (a
// 24-bit sample in a 32-bit word is stored as 24-bit PCM). A container with a byte order of its
// own (WAV and W64 little-endian, AIFF and AU big-endian, ...) gets the samples in that order;
// one whose header says which order it holds keeps the stream's. A format that no variant of the
// container holds is refused before anything is written.
//
// ".wav" is written as RF64 that the library turns into a plain WAV at close when it fits, so a
// recording past 4 GiB stays readable. A container whose header cannot count past some size
// takes frames up to that size; the recorder then counts what comes after instead of writing it.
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
	int sf_format = 0;	     // major | subtype | endianness, for libsndfile
	bool rf64_downgrade = false; // RF64 written as plain WAV while it fits
	std::string container;	     // e.g. "AIFF (Apple/SGI)"
	std::string encoding;	     // in the file, e.g. "signed 16-bit PCM, big-endian"
	uint32_t frame_bytes = 0;    // bytes per frame in the produced chunks
	uint64_t frame_limit = 0;    // the most frames the file can hold (0: no limit)
	std::string limit_reason;    // with frame_limit: "AIFF (Apple/SGI) holds at most ..."
};

// Works out the file format for path (container from the extension) and fmt. False with a
// one-line reason in *error when the extension is unknown or the container cannot hold fmt.
//
// Test hook: QUORVEL_RUN_RECORD_LIMIT=BYTES in the environment lowers every container's limit
// to BYTES bytes of samples in the file, so that the stop at a limit can be tried without
// writing gigabytes.
bool plan_record(const std::string &path, const record_format &fmt, record_plan *plan,
		 std::string *error);

class recorder {
public:
	recorder() = default;
	recorder(const recorder &) = delete;
	recorder &operator=(const recorder &) = delete;
	~recorder();

	// Creates the file. False with a reason in *error.
	//
	// Test hook: with QUORVEL_RUN_RECORD_SPARSE=1 in the environment, runs of zero bytes that
	// the library appends to the file are left as holes. The file reads the same; a test can
	// make a recording of several gigabytes of silence without writing them to the disk.
	bool open(const std::string &path, const record_format &fmt, std::string *error);
	// Appends bytes of the produced stream: whole frames are written, a trailing partial frame
	// waits for the rest in the next call (and is counted as dropped if the file is closed
	// first). Once the file holds plan().frame_limit frames, bytes are counted instead of
	// written (full() is then true).
	bool write(const void *data, size_t size, std::string *error);
	// Finishes the header and closes the file; also done by the destructor. False when the
	// library reports an error at close.
	bool close(std::string *error);

	bool is_open() const { return file_ != nullptr; }
	const record_plan &plan() const { return plan_; }
	uint64_t frames_written() const { return frames_; }
	bool full() const { return full_; }
	// Bytes given to write() and not in the file: after the limit, or a partial frame at close.
	uint64_t bytes_dropped() const { return past_limit_ + partial_; }
	uint64_t bytes_past_limit() const { return past_limit_; }
	uint64_t bytes_partial() const { return partial_; }
	// Whether the closed file gives the channel map back (false: the container stores none,
	// some position has no equivalent, or the file is not closed yet).
	bool channel_map_stored() const { return map_stored_; }

	struct sparse_file; // the test hook's file

private:
	bool write_frames(const uint8_t *p, size_t frames, std::string *error);
	bool convert_and_write(const uint8_t *p, size_t frames, std::string *error);

	sf_private_tag *file_ = nullptr;
	sparse_file *sparse_ = nullptr;
	std::string path_;
	record_format fmt_;
	std::vector<int> map_; // the map set on the file, empty when none
	record_plan plan_;
	std::vector<int32_t> ints_;
	std::vector<float> floats_;
	std::vector<double> doubles_;
	std::vector<uint8_t> pending_; // the start of a frame whose rest has not come yet
	uint64_t frames_ = 0;
	uint64_t past_limit_ = 0;
	uint64_t partial_ = 0;
	bool full_ = false;
	bool map_stored_ = false;
};

} // namespace qv::run
