// Command line of quorvel-run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::run {

// Exit statuses, also listed in the usage text.
enum exit_status : int {
	exit_ok = 0,
	exit_failure = 1,	 // the runner itself failed (e.g. the record file could not be written)
	exit_usage = 2,		 // unknown option, bad option value, no MODULE
	exit_load = 3,		 // module not found, not loadable, or without its entry point
	exit_init = 4,		 // the module's entry returned an error
	exit_unclean = 5,	 // after teardown the host still holds objects or found dangling hooks
	exit_bad_args = 6,	 // the module argument text does not parse as property text
	exit_bad_param = 7,	 // the module passed a parameter the host refused as malformed
	exit_no_buffers = 8,	 // the stream cycled but the module never queued a buffer
	exit_record_refused = 9, // the record file's container cannot hold the negotiated format
	exit_rt_rule = 10,	 // a chunk outside its block or with the wrong stride, or an allocation in process
};

enum class event_kind { core_error, core_lost, stream_error, stream_unconnected };

// --after CYCLES EVENT
struct after_event {
	uint64_t cycles = 0;
	event_kind kind = event_kind::core_lost;
	uint32_t id = 0; // core-error only
	int res = 0;	 // core-error only
	std::string text; // the EVENT argument as given
};

struct options {
	std::optional<uint64_t> cycles;
	std::optional<double> duration; // seconds
	std::optional<uint32_t> quantum;
	std::optional<uint32_t> buffer_bytes;
	std::optional<uint32_t> buffers;
	bool freewheel = false;
	bool context_core = false;
	std::vector<std::string> remote_names;
	std::optional<int> log_level;
	std::optional<std::string> log_topics;
	std::vector<after_event> after; // sorted by cycles, stable
	std::optional<std::string> record;
	std::optional<std::string> compare; // the reference file
	uint32_t tolerance = 0;		     // LSB of the format
	bool update_reference = false;
	bool json = false;
	bool help = false;
	bool version = false;

	std::string module;
	std::optional<std::string> args; // the remaining arguments joined with blanks

	// The run's time limit: --duration, else none when --cycles is given, else 2 s.
	std::optional<double> time_limit() const;
};

inline constexpr double default_duration = 2.0;
// Limits of the numeric options, so that a typing error cannot ask for gigabytes of buffers.
inline constexpr uint32_t max_quantum = 65536;
inline constexpr uint32_t max_buffer_bytes = 64u << 20;
inline constexpr uint32_t max_buffers = 64;
inline constexpr double max_duration = 1e6;
inline constexpr uint32_t max_tolerance = 1u << 30;

// Parses argv. On a usage error returns false with a one-line message in *error.
bool parse_options(int argc, char **argv, options *opt, std::string *error);

// The --help text.
const char *usage_text();

// Parses an --after EVENT text; false with a reason when it names no event.
bool parse_event(const std::string &text, after_event *ev, std::string *error);

} // namespace qv::run
