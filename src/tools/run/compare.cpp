/*
 * Two sound files are read in step, in blocks of 16384 frames, and compared as doubles at full
 * scale 1.0. A first pass counts the samples that lie too far apart and notes where the first one
 * is. When it finds some, both files are rewound and a second pass writes their difference to a
 * third file. Failures are returned as text in the result, with separate fields for a comparison
 * that could not start and a difference file that could not be written. Copying one file over
 * another is independent of this and uses plain system calls.
 */
#include "compare.h"

#include <sndfile.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace qv::run {
namespace {

// Frames read at a time from each file.
constexpr sf_count_t block_frames = 16384;

// Lets the early returns further down close their files without a call of their own.
struct sf_closer {
	void operator()(SNDFILE *f) const { sf_close(f); }
};
using sf_ptr = std::unique_ptr<SNDFILE, sf_closer>;

sf_ptr open_read(const std::string &path, SF_INFO *info, std::string *error)
{
	*info = {};
	// A zeroed info makes libsndfile take the format from the file's header. A failed open gives
	// no handle, so the reason is asked for with a null one.
	SNDFILE *f = sf_open(path.c_str(), SFM_READ, info);
	if (f == nullptr)
		*error = "cannot read '" + path + "': " + sf_strerror(nullptr);
	return sf_ptr(f);
}

std::string layout_text(const SF_INFO &i)
{
	// The library's own name for the encoding is used when it has one, otherwise the bare subtype
	// number.
	SF_FORMAT_INFO fi{};
	fi.format = i.format & SF_FORMAT_SUBMASK;
	const std::string sub = sf_command(nullptr, SFC_GET_FORMAT_INFO, &fi, sizeof fi) == 0 && fi.name != nullptr
					? fi.name
					: "subtype " + std::to_string(i.format & SF_FORMAT_SUBMASK);
	return sub + ", " + std::to_string(i.samplerate) + " Hz, " + std::to_string(i.channels) + " channels";
}

// Unlike ==, this tells 0.0 from -0.0 and takes two NaNs with the same bits as equal.
bool same_bits(double a, double b)
{
	uint64_t x, y;
	memcpy(&x, &a, sizeof x);
	memcpy(&y, &b, sizeof y);
	return x == y;
}

// Reads up to n frames into buf (resized to n x channels), the frames past the end of the file
// left as silence. Returns the frames read.
sf_count_t read_block(SNDFILE *f, std::vector<double> &buf, sf_count_t n, int channels)
{
	buf.resize(static_cast<size_t>(n) * static_cast<size_t>(channels));
	sf_count_t got = f != nullptr ? sf_readf_double(f, buf.data(), n) : 0;
	got = got < 0 ? 0 : got;
	// The buffer is reused, so old samples must be cleared. With 100 stereo frames read,
	// everything from index 200 on becomes 0.
	std::fill(buf.begin() + static_cast<ptrdiff_t>(got * channels), buf.end(), 0.0);
	return got;
}

} // namespace

// These steps match the -1.0 to 1.0 range that libsndfile gives doubles by default: a 16-bit step
// is 1/32768.
double lsb_of(int sf_subtype)
{
	switch (sf_subtype) {
	case SF_FORMAT_PCM_S8:
	case SF_FORMAT_PCM_U8: return std::ldexp(1.0, -7);
	case SF_FORMAT_PCM_24: return std::ldexp(1.0, -23);
	case SF_FORMAT_PCM_32: return std::ldexp(1.0, -31);
	case SF_FORMAT_FLOAT: return std::ldexp(1.0, -23);
	case SF_FORMAT_DOUBLE: return std::ldexp(1.0, -52);
	default: return std::ldexp(1.0, -15); // 16-bit PCM and what decodes to it
	}
}

std::string diff_path_for(const std::string &recording)
{
	// A dot counts as the start of an extension only inside the last path component and not as its
	// first character: "take.1/out" gives "take.1/out.diff.wav", and "a/.wav" gives
	// "a/.wav.diff.wav".
	const size_t slash = recording.rfind('/');
	const size_t dot = recording.rfind('.');
	const std::string stem =
		dot != std::string::npos && (slash == std::string::npos || dot > slash + 1) ? recording.substr(0, dot) : recording;
	return stem + ".diff.wav";
}

compare_result compare_sound_files(const std::string &recording, const std::string &reference, uint32_t tolerance)
{
	compare_result r;
	r.reference = reference;
	r.tolerance = tolerance;
	SF_INFO ri{}, fi{};
	sf_ptr rec = open_read(recording, &ri, &r.error);
	if (!rec)
		return r;
	sf_ptr ref = open_read(reference, &fi, &r.error);
	if (!ref) {
		r.error += " (--update-reference writes it)";
		return r;
	}
	// Only the encoding has to match, not the container, so a 16-bit WAV can be checked against a
	// 16-bit CAF.
	if (ri.channels != fi.channels || ri.samplerate != fi.samplerate ||
	    (ri.format & SF_FORMAT_SUBMASK) != (fi.format & SF_FORMAT_SUBMASK)) {
		r.error = "the recording holds " + layout_text(ri) + ", the reference '" + reference + "' " + layout_text(fi);
		return r;
	}
	const int channels = ri.channels;
	const double lsb = lsb_of(ri.format & SF_FORMAT_SUBMASK);
	// The tolerance as a sample distance: 2 LSB at 16 bits is 2/32768, about 0.000061.
	const double limit = tolerance * lsb;
	r.frames = static_cast<uint64_t>(ri.frames);
	r.reference_frames = static_cast<uint64_t>(fi.frames);

	// One pass to compare; a second one writes the difference only when there is one.
	std::vector<double> a, b;
	// Frame number of the start of the current block; frame 10 of the second block is reported as
	// 16394.
	uint64_t at = 0;
	for (;;) {
		const sf_count_t na = read_block(rec.get(), a, block_frames, channels);
		const sf_count_t nb = read_block(ref.get(), b, block_frames, channels);
		// The longer file sets the block's length, so the loop goes on until both are at their
		// end.
		const sf_count_t n = std::max(na, nb);
		if (n == 0)
			break;
		// The usual case: the whole block the same, bit for bit.
		if (na == nb && memcmp(a.data(), b.data(), static_cast<size_t>(n) * static_cast<size_t>(channels) * sizeof(double)) == 0) {
			at += static_cast<uint64_t>(n);
			continue;
		}
		for (sf_count_t i = 0; i < n; i++)
			for (int c = 0; c < channels; c++) {
				const size_t k = static_cast<size_t>(i) * static_cast<size_t>(channels) + static_cast<size_t>(c);
				// A frame that only one file has counts as a difference even if it is silent, in
				// each of its channels: 10 extra stereo frames add 20 samples. It does not enter
				// max_lsb, which needs two real values.
				const bool both = i < na && i < nb;
				if (both && (same_bits(a[k], b[k]) || (tolerance != 0 && std::fabs(a[k] - b[k]) <= limit)))
					continue;
				r.samples_outside++;
				if (both)
					r.max_lsb = std::max(r.max_lsb, std::fabs(a[k] - b[k]) / lsb);
				if (!r.first_frame) {
					r.first_frame = at + static_cast<uint64_t>(i);
					r.first_channel = static_cast<uint32_t>(c);
					r.recording_value = i < na ? a[k] : 0;
					r.reference_value = i < nb ? b[k] : 0;
				}
			}
		at += static_cast<uint64_t>(n);
	}
	// Two files without any frames are equal too.
	r.equal = !r.first_frame;
	if (r.equal)
		return r;

	sf_seek(rec.get(), 0, SEEK_SET);
	sf_seek(ref.get(), 0, SEEK_SET);
	r.diff_path = diff_path_for(recording);
	SF_INFO di{};
	di.samplerate = ri.samplerate;
	di.channels = channels;
	// 64-bit float keeps its width; other encodings get a 32-bit float difference.
	di.format = SF_FORMAT_RF64 | ((ri.format & SF_FORMAT_SUBMASK) == SF_FORMAT_DOUBLE ? SF_FORMAT_DOUBLE : SF_FORMAT_FLOAT);
	sf_ptr diff(sf_open(r.diff_path.c_str(), SFM_WRITE, &di));
	if (!diff) {
		r.diff_error = "cannot write '" + r.diff_path + "': " + sf_strerror(nullptr);
		r.diff_path.clear();
		return r;
	}
	// Has to be set before any samples are written. The file then ends up as an ordinary WAV
	// unless it grows too large for one.
	sf_command(diff.get(), SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
	sf_command(diff.get(), SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
	for (;;) {
		const sf_count_t na = read_block(rec.get(), a, block_frames, channels);
		const sf_count_t nb = read_block(ref.get(), b, block_frames, channels);
		const sf_count_t n = std::max(na, nb);
		if (n == 0)
			break;
		// Missing frames were read as zeros, so they leave the recording's sample or the negated
		// reference sample.
		for (size_t k = 0; k < static_cast<size_t>(n) * static_cast<size_t>(channels); k++)
			a[k] -= b[k];
		if (sf_writef_double(diff.get(), a.data(), n) != n) {
			r.diff_error = "cannot write '" + r.diff_path + "': " + sf_strerror(diff.get());
			break;
		}
	}
	// Released first, so that the pointer does not close the file a second time. An earlier write
	// error is kept over one from closing.
	if (sf_close(diff.release()) != 0 && r.diff_error.empty())
		r.diff_error = "cannot finish '" + r.diff_path + "'";
	return r;
}

// The temporary file lies in the same folder as the target because rename() replaces a file in one
// step only within one file system. The process id keeps two runs from sharing a temporary name.
bool replace_file(const std::string &from, const std::string &to, std::string *error)
{
	const std::string tmp = to + ".tmp-" + std::to_string(getpid());
	const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
	if (in < 0) {
		*error = "cannot read '" + from + "': " + strerror(errno);
		return false;
	}
	const int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (out < 0) {
		*error = "cannot write '" + tmp + "': " + strerror(errno);
		close(in);
		return false;
	}
	bool ok = true;
	std::vector<char> buf(1 << 20);
	for (;;) {
		const ssize_t n = read(in, buf.data(), buf.size());
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			if (n < 0) {
				*error = "cannot read '" + from + "': " + strerror(errno);
				ok = false;
			}
			break;
		}
		// write() may take fewer bytes than offered, so the rest is offered again.
		for (ssize_t done = 0; ok && done < n;) {
			const ssize_t w = write(out, buf.data() + done, static_cast<size_t>(n - done));
			if (w < 0 && errno == EINTR)
				continue;
			if (w <= 0) {
				*error = "cannot write '" + tmp + "': " + strerror(errno);
				ok = false;
				break;
			}
			done += w;
		}
		if (!ok)
			break;
	}
	close(in);
	// Closing can report a write error that came late, so it is checked before the old file is
	// replaced.
	if (close(out) != 0 && ok) {
		*error = "cannot write '" + tmp + "': " + strerror(errno);
		ok = false;
	}
	if (ok && rename(tmp.c_str(), to.c_str()) != 0) {
		*error = "cannot replace '" + to + "': " + strerror(errno);
		ok = false;
	}
	if (!ok)
		unlink(tmp.c_str());
	return ok;
}

} // namespace qv::run
