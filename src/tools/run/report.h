// What quorvel-run shows: the names of formats and positions, what the module published, the
// report after the run, and the same as one JSON object.
#pragma once

#include "compare.h"
#include "host/host.h"
#include "options.h"
#include "record.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::run {

// The first name of an id in the tables ("S16LE" for 259, "FL" for 3), or its number.
std::string audio_format_name(uint32_t id);
std::string audio_channel_name(uint32_t id);
// "S16LE 48000 Hz 2 ch [ FL FR ]"
std::string describe_format(const qv::host::audio_format &f);
// "autoconnect map-buffers rt-process" for 0x15; "none" for 0.
std::string describe_stream_flags(uint32_t flags);
std::string hex_bytes(const std::vector<uint8_t> &bytes);

struct injection {
	after_event event;
	bool done = false;
	uint64_t at_cycle = 0; // cycles counted when it was injected
};

struct record_summary {
	std::string path;
	record_plan plan;
	bool opened = false;
	uint64_t frames = 0;
	uint64_t bytes_dropped = 0; // partial frames, bytes the host's ring had no room for and bytes past the limit
	uint64_t frame_limit = 0;   // the most frames the file can hold (0: no limit)
	bool channel_map = false;
	std::string error;
};

// Everything a report is made of, gathered once after teardown.
struct run_summary {
	std::string module;
	std::optional<std::string> args;
	std::string path;
	std::string load_status;     // load_status_name, or "not-run" when the arguments were refused
	std::optional<std::string> load_error;
	std::optional<qv::host::property_text_error> args_error; // why and where the arguments do not parse
	std::optional<int> init_result;
	std::optional<std::string> init_error;
	std::optional<uint32_t> global_id;
	std::vector<std::string> remotes;	  // the host's, after the module's entry
	std::vector<std::string> refused_remotes; // asked for by the module, not there
	std::optional<std::vector<std::pair<std::string, std::optional<std::string>>>> module_properties;

	// The module's first stream, as seen after the entry (properties, parameters) and at the
	// end of the run (state).
	std::shared_ptr<qv::host::stream_record> stream;
	size_t streams_created = 0;
	std::vector<std::pair<std::string, std::string>> node_properties;
	std::optional<uint32_t> buffer_count, block_bytes; // the stream's pool
	std::optional<std::string> stream_state; // at the end of the run, before teardown
	std::optional<std::string> stream_error;
	std::optional<qv::host::driver_stats> stats;
	// "stream 'NAME': parameter N: REASON" for the first stream whose parameter the host
	// refused as malformed at connect.
	std::optional<std::string> param_refused;

	bool ran = false;
	double elapsed_s = 0;
	std::string ended_by;
	std::optional<uint64_t> cycles_asked;
	std::optional<double> time_limit;
	std::vector<injection> injections;

	std::optional<qv::host::unload_info> unload;
	bool destroyed_by_runner = false;
	std::string module_state;
	qv::host::leak_counts leaks;
	uint64_t thread_violations = 0;
	uint64_t rt_allocations = 0;

	std::optional<record_summary> record;
	// Why the host could not set the stream up (its pool, the recorder ring, the driver).
	std::optional<std::string> setup_error;
	std::optional<compare_result> compare; // --compare
	std::optional<std::string> reference_written; // --update-reference

	int exit_status = exit_ok;
	std::string exit_reason;
};

// Before the run: the module, what it published, the stream and its format.
void print_published(FILE *out, const run_summary &s);
// After teardown.
void print_report(FILE *out, const run_summary &s);
nlohmann::ordered_json to_json(const run_summary &s);

} // namespace qv::run
