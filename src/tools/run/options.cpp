/*
 * The command line is turned into an options object in one pass of getopt_long, followed by checks
 * that need the whole picture. Small parsers check single values; they return false on bad text,
 * and the option loop adds a message naming the option and the value. The first error ends
 * parsing, with the options read so far left in the object. After the loop come the rules between
 * options, then MODULE, then the remaining words joined into its argument text.
 */
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <limits>

namespace qv::run {

namespace {

// The ranges and defaults quoted here are plain text, as are those in the messages of
// parse_options(), while the checks mostly use named constants. A changed limit has to be changed
// in all of these places.
const char usage[] =
	"usage: quorvel-run [OPTIONS] MODULE [ARGS...]\n"
	"\n"
	"Loads MODULE into the stand-in host, shows what it published (module properties, the\n"
	"stream's properties, name, direction, target, flags and format), drives its stream's\n"
	"cycles, then reports what happened and what the host still holds.\n"
	"\n"
	"MODULE is a name (\"test\" loads libquorvel-module-test.so from $QUORVEL_MODULE_DIR, the\n"
	"build's module folder or the installed one) or a path containing '/'. ARGS are joined with\n"
	"blanks into the module's argument text, e.g. 'audio.rate=44100 stream.props={ a=1 }';\n"
	"without ARGS the module gets no argument text (null).\n"
	"\n"
	"options:\n"
	"  -c, --cycles N           stop after N cycles (N >= 1); without --duration there is\n"
	"                           then no time limit\n"
	"  -d, --duration SECONDS   stop after SECONDS (default 2 unless --cycles is given;\n"
	"                           fractions allowed; Ctrl-C or SIGTERM stops earlier)\n"
	"  -q, --quantum FRAMES     frames asked for per cycle (0 allowed, at most 65536);\n"
	"                           default: the stream's node.latency, else 1024\n"
	"      --buffer-bytes N     size of each buffer's data block (default quantum x frame)\n"
	"      --buffers N          buffers in the stream's pool (1 to 64, default 8)\n"
	"      --freewheel          run cycles back to back instead of at the stream's rate\n"
	"      --context-core       the context holds a core, so the module need not connect\n"
	"      --remote-names LIST  comma-separated names of remotes besides \"default\"\n"
	"      --log-level N        host log level 0 to 5 (error 1, warn 2, info 3, debug 4,\n"
	"                           trace 5; default 2)\n"
	"      --log-topics PATTERN per-topic levels, e.g. 'mod.*:4,host:2'\n"
	"      --after CYCLES EVENT inject EVENT after exactly CYCLES cycles, before the next\n"
	"                           one runs (repeatable); EVENT: core-error:ID:RES (e.g.\n"
	"                           core-error:0:-32), core-lost, stream-error,\n"
	"                           stream-unconnected\n"
	"  -r, --record FILE        write the produced chunks to FILE in the negotiated format;\n"
	"                           the container comes from the extension (.wav, .w64, .rf64,\n"
	"                           .flac, .caf, .aiff, .au, ...); refused before running when\n"
	"                           the container cannot hold the format\n"
	"      --compare REF        after the run, check the recording against the sound file\n"
	"                           REF sample by sample (needs --record, --freewheel and\n"
	"                           --cycles, so that the render repeats); when they differ,\n"
	"                           exit 1 naming the first frame and channel apart and write\n"
	"                           recording - reference as FILE.diff.wav beside the recording\n"
	"      --tolerance N        with --compare: samples at most N LSB of the format apart\n"
	"                           pass (default 0: bit for bit)\n"
	"      --update-reference   with --compare: write the recording to REF instead of\n"
	"                           comparing (only after a clean run)\n"
	"  -j, --json               print one JSON object (pretty-printed) instead of the text\n"
	"                           report; keys without a value in this run are null; each\n"
	"                           byte that is not UTF-8 becomes U+FFFD\n"
	"  -h, --help               show this text\n"
	"  -V, --version            show the version\n"
	"\n"
	"Options come before MODULE; everything after MODULE is the module's argument text.\n"
	"On a terminal a one-line status (cycles, frames, empty cycles, deadline misses) is\n"
	"updated on stderr while the stream runs.\n"
	"\n"
	"exit status:\n"
	"  0  clean run\n"
	"  1  the runner failed: the record file could not be written, or the recording\n"
	"     lost bytes (said with how many and why) or reached its container's size limit;\n"
	"     or the host could not set the stream up (its buffer pool above the 1 GiB cap or\n"
	"     not allocated, said with the reason), so that it never ran; or the recording\n"
	"     differs from the --compare reference (or one of them cannot be read)\n"
	"  2  usage error: unknown option, bad option value, no MODULE\n"
	"  3  load failure: module not found, not a regular file (refused before loading), not\n"
	"     loadable, or without quorvel__module_init\n"
	"  4  init failure: the module's entry returned an error\n"
	"  5  unclean end: after teardown the host still holds property sets, streams or cores,\n"
	"     or found hooks the module left attached\n"
	"  6  the module argument text does not parse\n"
	"  7  the module passed a malformed parameter (refused by the host at connect)\n"
	"  8  the stream cycled but the module never queued a buffer\n"
	"  9  --record refused: the container cannot hold the negotiated format\n"
	"  10 the module broke a real-time rule: it queued a chunk outside its block or with a\n"
	"     stride other than the frame size, or allocated on the real-time thread (a chunk\n"
	"     of partial frames is only a warning)\n"
	"When several apply, the first of 5, 7, 4, 9, 10, 8, 1 in that order is returned.\n";

// Codes for options without a short form. They start at 256, above any character code, so they
// cannot clash with 'c', ':' or '?' in the switch.
enum long_only : int {
	opt_buffer_bytes = 256,
	opt_buffers,
	opt_freewheel,
	opt_context_core,
	opt_remote_names,
	opt_log_level,
	opt_log_topics,
	opt_after,
	opt_compare,
	opt_tolerance,
	opt_update_reference,
};

// getopt_long() finds the end of the table by the all-zero last entry. The loops over the table in
// takes_no_value() and option_name() skip that entry by its null name.
const struct option long_options[] = {
	{"cycles", required_argument, nullptr, 'c'},
	{"duration", required_argument, nullptr, 'd'},
	{"quantum", required_argument, nullptr, 'q'},
	{"buffer-bytes", required_argument, nullptr, opt_buffer_bytes},
	{"buffers", required_argument, nullptr, opt_buffers},
	{"freewheel", no_argument, nullptr, opt_freewheel},
	{"context-core", no_argument, nullptr, opt_context_core},
	{"remote-names", required_argument, nullptr, opt_remote_names},
	{"log-level", required_argument, nullptr, opt_log_level},
	{"log-topics", required_argument, nullptr, opt_log_topics},
	{"after", required_argument, nullptr, opt_after},
	{"record", required_argument, nullptr, 'r'},
	{"compare", required_argument, nullptr, opt_compare},
	{"tolerance", required_argument, nullptr, opt_tolerance},
	{"update-reference", no_argument, nullptr, opt_update_reference},
	{"json", no_argument, nullptr, 'j'},
	{"help", no_argument, nullptr, 'h'},
	{"version", no_argument, nullptr, 'V'},
	{nullptr, 0, nullptr, 0},
};

// Unsigned decimal, the whole text, within [lo, hi]. Signs and blanks are refused (strtoull
// would take "-1" as a huge number).
bool parse_u64(const char *text, uint64_t lo, uint64_t hi, uint64_t *out)
{
	// The first character must be a digit, which also refuses empty text.
	if (text == nullptr || *text < '0' || *text > '9')
		return false;
	char *end = nullptr;
	// strtoull() reports overflow only through errno and leaves it alone on success, so an old
	// value has to be cleared first. Trailing text is caught by *end: "12x" stops at the 'x'.
	errno = 0;
	unsigned long long v = strtoull(text, &end, 10);
	if (errno != 0 || *end != '\0' || v < lo || v > hi)
		return false;
	*out = v;
	return true;
}

// Signed counterpart of parse_u64(), needed for result codes such as -32. The number is read as a
// long long and then checked against the range of int, so 3000000000 is refused and not cut down.
bool parse_i32(const char *text, int *out)
{
	if (text == nullptr || *text == '\0' || *text == ' ')
		return false;
	char *end = nullptr;
	errno = 0;
	long long v = strtoll(text, &end, 10);
	if (errno != 0 || *end != '\0' || v < std::numeric_limits<int>::min() ||
	    v > std::numeric_limits<int>::max())
		return false;
	*out = static_cast<int>(v);
	return true;
}

// The first character must be a digit or a dot, so ".5" and "1e3" pass, while "-1", "inf" and
// "nan" are refused before strtod() could accept them. The result must lie between 0 and
// max_duration.
bool parse_seconds(const char *text, double *out)
{
	if (text == nullptr || ((*text < '0' || *text > '9') && *text != '.'))
		return false;
	char *end = nullptr;
	errno = 0;
	double v = strtod(text, &end);
	if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < 0 || v > max_duration)
		return false;
	*out = v;
	return true;
}

// Appends to *out, so a repeated option adds to the list. A name already present is skipped:
// "a,b,a" gives a and b. An empty name fails the whole list, as in "a,,b", "a," or an empty text;
// names before it have been added by then.
bool split_names(const char *text, std::vector<std::string> *out)
{
	std::string s(text);
	size_t start = 0;
	for (;;) {
		size_t comma = s.find(',', start);
		std::string name = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
		if (name.empty())
			return false;
		if (std::find(out->begin(), out->end(), name) == out->end())
			out->push_back(name);
		if (comma == std::string::npos)
			return true;
		// With a comma at the very end, start equals the length of the text. substr() allows that
		// and gives an empty name, which is refused above.
		start = comma + 1;
	}
}

// Whether c is the code of a long option without a value.
bool takes_no_value(int c)
{
	for (const auto &o : long_options)
		if (o.name != nullptr && o.val == c)
			return o.has_arg == no_argument;
	// Codes that are not in the table, such as 0 or an unknown letter, end here.
	return false;
}

// The option as the user wrote it, for messages.
std::string option_name(int c, int long_index)
{
	// getopt_long() sets the index when it matched a long option. An abbreviation such as --quant
	// is therefore named in full as --quantum.
	if (long_index >= 0)
		return std::string("--") + long_options[long_index].name;
	// Without an index the code is looked up, so a bad value for -q is reported under --quantum. A
	// letter that no option has keeps its single dash.
	for (const auto &o : long_options)
		if (o.name != nullptr && o.val == c)
			return std::string("--") + o.name;
	return std::string("-") + static_cast<char>(c);
}

} // namespace

const char *usage_text()
{
	return usage;
}

// A given duration wins, even when it is 0 or comes with a cycle count. A cycle count alone means
// no time limit, and the default applies only when neither was given.
std::optional<double> options::time_limit() const
{
	if (duration)
		return duration;
	if (cycles)
		return std::nullopt;
	return default_duration;
}

// Fills in the kind, the text and, for core-error, id and res. The cycle count is left to the
// caller. The names without values must match exactly, so "core-lost:1" is an unknown event.
bool parse_event(const std::string &text, after_event *ev, std::string *error)
{
	ev->text = text;
	if (text == "core-lost") {
		ev->kind = event_kind::core_lost;
		return true;
	}
	if (text == "stream-error") {
		ev->kind = event_kind::stream_error;
		return true;
	}
	if (text == "stream-unconnected") {
		ev->kind = event_kind::stream_unconnected;
		return true;
	}
	const std::string prefix = "core-error:";
	if (text.compare(0, prefix.size(), prefix) == 0) {
		const std::string rest = text.substr(prefix.size());
		// The first colon splits the rest: "0:-32" gives id 0 and res -32. A further colon, as in
		// "0:1:2", leaves "1:2" for parse_i32(), which refuses it.
		const size_t colon = rest.find(':');
		uint64_t id = 0;
		int res = 0;
		if (colon == std::string::npos ||
		    !parse_u64(rest.substr(0, colon).c_str(), 0, UINT32_MAX, &id) ||
		    !parse_i32(rest.substr(colon + 1).c_str(), &res)) {
			*error = "bad event '" + text + "': core-error needs ID:RES, e.g. core-error:0:-32";
			return false;
		}
		ev->kind = event_kind::core_error;
		// Nothing is lost in the cast, as parse_u64() was given UINT32_MAX as the upper bound.
		ev->id = static_cast<uint32_t>(id);
		ev->res = res;
		return true;
	}
	*error = "unknown event '" + text +
		 "' (core-error:ID:RES, core-lost, stream-error or stream-unconnected)";
	return false;
}

// Expects *opt to hold its defaults, as only options that were given are written. For most options
// with a value a repeat replaces the earlier one; --remote-names and --after collect. getopt keeps
// its state in globals, so two threads must not parse at the same time.
bool parse_options(int argc, char **argv, options *opt, std::string *error)
{
	// '+': options end at MODULE, so the module's own arguments are never taken for options;
	// ':': a missing argument is reported as ':' and not printed by getopt.
	static const char short_options[] = "+:c:d:q:r:jhV";
	// Keeps getopt from printing messages of its own; they go into *error instead.
	opterr = 0;
	// Starts from the first argument, whatever an earlier scan left behind.
	optind = 1;
	int c, long_index;
	uint64_t n = 0;
	// --tolerance 0 equals the default, so the value alone cannot tell whether the option was
	// given without --compare.
	bool tolerance_given = false;
	// The index is reset before each call because getopt_long() does not touch it for a short
	// option. Otherwise "--json -q x" would blame --json for the bad value.
	while (long_index = -1, (c = getopt_long(argc, argv, short_options, long_options, &long_index)) != -1) {
		// For ':' and '?' the return value says only what went wrong; the option's own code is in
		// optopt.
		const std::string name = option_name(c == ':' || c == '?' ? optopt : c, long_index);
		// Returns false so that a case can report and leave in one statement. It reads optarg, so
		// it may be used only for options that take a value.
		auto bad_value = [&](const char *what) {
			*error = "bad value '" + std::string(optarg) + "' for " + name + ": " + what;
			return false;
		};
		switch (c) {
		case 'c':
			if (!parse_u64(optarg, 1, UINT64_MAX, &n))
				return bad_value("a whole number of at least 1 is needed");
			opt->cycles = n;
			break;
		case 'd': {
			double s = 0;
			if (!parse_seconds(optarg, &s))
				return bad_value("seconds from 0 to 1000000 are needed");
			opt->duration = s;
			break;
		}
		case 'q':
			if (!parse_u64(optarg, 0, max_quantum, &n))
				return bad_value("frames from 0 to 65536 are needed");
			// The bound checked above makes the cast to 32 bits lossless; the same holds for the
			// buffer options and the tolerance.
			opt->quantum = static_cast<uint32_t>(n);
			break;
		case opt_buffer_bytes:
			if (!parse_u64(optarg, 1, max_buffer_bytes, &n))
				return bad_value("bytes from 1 to 67108864 are needed");
			opt->buffer_bytes = static_cast<uint32_t>(n);
			break;
		case opt_buffers:
			if (!parse_u64(optarg, 1, max_buffers, &n))
				return bad_value("a count from 1 to 64 is needed");
			opt->buffers = static_cast<uint32_t>(n);
			break;
		case opt_freewheel: opt->freewheel = true; break;
		case opt_context_core: opt->context_core = true; break;
		case opt_remote_names:
			if (!split_names(optarg, &opt->remote_names))
				return bad_value("comma-separated non-empty names are needed");
			break;
		case opt_log_level:
			if (!parse_u64(optarg, 0, 5, &n))
				return bad_value("a level from 0 to 5 is needed");
			opt->log_level = static_cast<int>(n);
			break;
		case opt_log_topics:
			if (*optarg == '\0')
				return bad_value("a pattern such as 'mod.*:4' is needed");
			opt->log_topics = optarg;
			break;
		// This option takes two words, but getopt knows only of the first. For "--after 10
		// core-lost" optarg is "10", and optind already points at "core-lost".
		case opt_after: {
			after_event ev;
			if (!parse_u64(optarg, 0, UINT64_MAX, &n))
				return bad_value("a cycle count is needed, then the event");
			if (optind >= argc) {
				*error = name + " needs CYCLES and EVENT, e.g. --after 10 core-lost";
				return false;
			}
			ev.cycles = n;
			// parse_event() has set its own message, so none is added here.
			if (!parse_event(argv[optind], &ev, error))
				return false;
			// Steps over EVENT. Otherwise the scan would stop there, as at any word that is not an
			// option, and EVENT would be taken for MODULE.
			optind++;
			opt->after.push_back(ev);
			break;
		}
		case 'r':
			if (*optarg == '\0')
				return bad_value("a file name is needed");
			opt->record = optarg;
			break;
		case opt_compare:
			if (*optarg == '\0')
				return bad_value("a file name is needed");
			opt->compare = optarg;
			break;
		case opt_tolerance:
			if (!parse_u64(optarg, 0, max_tolerance, &n))
				return bad_value("a count of LSB from 0 to 1073741824 is needed");
			opt->tolerance = static_cast<uint32_t>(n);
			tolerance_given = true;
			break;
		case opt_update_reference: opt->update_reference = true; break;
		case 'j': opt->json = true; break;
		case 'h': opt->help = true; break;
		case 'V': opt->version = true; break;
		case ':': *error = "option " + name + " needs a value"; return false;
		// For an unknown long option optopt is 0, so the message quotes the argument getopt has
		// just passed, argv[optind - 1]. An unknown short option has its letter in optopt and is
		// named from that.
		default:
			// getopt gives '?' with the option's own code for "--freewheel=1": a value for an
			// option that takes none.
			if (takes_no_value(optopt) && strncmp(argv[optind - 1], "--", 2) == 0 &&
			    strchr(argv[optind - 1], '=') != nullptr)
				*error = "option " + name + " takes no value";
			else if (optopt != 0)
				*error = "unknown option '" + name + "'";
			else
				*error = "unknown option '" + std::string(argv[optind - 1]) + "'";
			return false;
		}
	}
	// Events are put in the order of their cycles. The stable sort keeps events for the same cycle
	// in the order of the command line.
	std::stable_sort(opt->after.begin(), opt->after.end(),
			 [](const after_event &a, const after_event &b) { return a.cycles < b.cycles; });
	// Help and version need no MODULE and skip the rules between options. A bad option before or
	// after them has already been refused in the loop.
	if (opt->help || opt->version)
		return true;
	// If both options were given without --compare, the message names --update-reference.
	if ((tolerance_given || opt->update_reference) && !opt->compare) {
		*error = std::string(opt->update_reference ? "--update-reference" : "--tolerance") +
			 " needs --compare REF";
		return false;
	}
	if (opt->compare) {
		// A render is only repeatable when it is as long each time and nothing of it is dropped.
		if (!opt->record || !opt->freewheel || !opt->cycles) {
			*error = "--compare needs --record FILE, --freewheel and --cycles N, so that the render repeats";
			return false;
		}
		// A recording checked against itself would tell nothing. The names are compared as they
		// were written.
		if (*opt->compare == *opt->record) {
			*error = "--compare names the record file itself";
			return false;
		}
	}
	// The scan stopped at the first word that is not an option or just after "--", so optind is
	// the place of MODULE.
	if (optind >= argc) {
		*error = "no MODULE given";
		return false;
	}
	opt->module = argv[optind++];
	// An empty word on the command line, such as a quoted empty shell variable, still counts as an
	// argument and gets past the check above.
	if (opt->module.empty()) {
		*error = "the MODULE name is empty";
		return false;
	}
	// Without further words args stays unset, which differs from an empty text: a single empty
	// word after MODULE sets args to "".
	if (optind < argc) {
		std::string args;
		// One blank goes between words, none before the first or after the last: "a=1" and "b=2"
		// become "a=1 b=2". Blanks inside a word are kept, but where one word ended and the next
		// began can no longer be told.
		for (int i = optind; i < argc; i++) {
			if (i > optind)
				args += ' ';
			args += argv[i];
		}
		opt->args = std::move(args);
	}
	return true;
}

} // namespace qv::run
