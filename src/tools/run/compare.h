// Golden renders for quorvel-run --compare: a recording checked sample by sample against a
// reference file, and the difference written as a sound file of its own when they differ.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qv::run {

struct compare_result {
	std::string reference;
	uint32_t tolerance = 0; // LSB of the format
	// Why no comparison could be made: a file that cannot be read, or two files of another
	// rate, channel count or encoding. Empty when the samples were compared.
	std::string error;
	bool equal = false; // every sample within the tolerance, and as many frames in both
	uint64_t frames = 0, reference_frames = 0;
	// The first sample outside the tolerance (or the first frame only one file has).
	std::optional<uint64_t> first_frame;
	uint32_t first_channel = 0;
	double recording_value = 0, reference_value = 0; // at the first difference, full scale 1.0
	double max_lsb = 0;	      // the largest difference, in LSB
	uint64_t samples_outside = 0; // samples further apart than the tolerance
	std::string diff_path;	      // written when the files differ; empty otherwise
	std::string diff_error;	      // why it could not be written
};

// The LSB of a libsndfile subtype at full scale 1.0: one step of the sample width for PCM
// (8 to 32 bits, 16 for the mu-law and A-law codes as they decode), 2^-23 for 32-bit float,
// 2^-52 for 64-bit float.
double lsb_of(int sf_subtype);

// "out.wav" -> "out.diff.wav", beside the recording.
std::string diff_path_for(const std::string &recording);

// Compares the sound files recording and reference sample by sample: equal when every sample
// is bit for bit the same (tolerance 0) or at most tolerance LSB apart, and both hold as many
// frames. When they differ, writes recording - reference (a missing frame counted as silence)
// as a float WAV at diff_path_for(recording).
compare_result compare_sound_files(const std::string &recording, const std::string &reference, uint32_t tolerance);

// Copies from to to through a temporary file beside to, so that to is either the old file or a
// whole copy. False with a reason.
bool replace_file(const std::string &from, const std::string &to, std::string *error);

} // namespace qv::run
