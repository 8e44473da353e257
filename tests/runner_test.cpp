// quorvel-run as a black box: its options, exit statuses, JSON output, injected events and the
// sound file it records, run on the host's test module.
#include "runner_process.h"
#include "junk_fifo.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

extern char **environ;

namespace {

using json = nlohmann::json;
using runner_process::parse_json;
using runner_process::run_result;
using runner_process::run_runner;


// A file under the test's own temporary folder, removed with it.
class runner_files : public ::testing::Test {
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/runner_test.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
	}
	void TearDown() override { std::filesystem::remove_all(dir_); }
	std::string path(const std::string &name) const { return dir_ + "/" + name; }

	std::string dir_;
};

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

bool have_soxi()
{
	return system("command -v soxi >/dev/null 2>&1") == 0;
}

// ---------------------------------------------------------------------------------------------
// Options

struct usage_case {
	std::vector<std::string> args;
	const char *message; // part of the one line on stderr
};

TEST(runner_options, usage_errors_exit_2_with_one_message)
{
	const usage_case cases[] = {
		{{}, "no MODULE given"},
		{{"--bogus", "test"}, "unknown option '--bogus'"},
		{{"-x", "test"}, "unknown option '-x'"},
		{{"--cycles"}, "option --cycles needs a value"},
		{{"--cycles", "0", "test"}, "bad value '0' for --cycles"},       // at least one cycle
		{{"--cycles", "-3", "test"}, "bad value '-3' for --cycles"},     // no sign
		{{"--cycles", "12x", "test"}, "bad value '12x' for --cycles"},   // trailing junk
		{{"--duration", "-1", "test"}, "bad value '-1' for --duration"},
		{{"--duration", "nan", "test"}, "bad value 'nan' for --duration"},
		{{"--duration", "1e7", "test"}, "bad value '1e7' for --duration"}, // above the limit
		{{"--quantum", "65537", "test"}, "bad value '65537' for --quantum"},
		{{"--quantum", "", "test"}, "bad value '' for --quantum"},
		{{"--buffer-bytes", "0", "test"}, "bad value '0' for --buffer-bytes"},
		{{"--buffers", "0", "test"}, "bad value '0' for --buffers"},
		{{"--buffers", "65", "test"}, "bad value '65' for --buffers"},
		{{"--log-level", "6", "test"}, "bad value '6' for --log-level"},
		{{"--remote-names", "a,,b", "test"}, "bad value 'a,,b' for --remote-names"},
		{{"--log-topics", "mod.*:x", "test"}, "bad value 'mod.*:x' for --log-topics"}, // the host's parser
		{{"--after", "10"}, "--after needs CYCLES and EVENT"},
		{{"--after", "x", "core-lost", "test"}, "bad value 'x' for --after"},
		{{"--after", "1", "core-gone", "test"}, "unknown event 'core-gone'"},
		{{"--after", "1", "core-error:0", "test"}, "bad event 'core-error:0': core-error needs ID:RES"},
		{{"--after", "1", "core-error:a:-32", "test"}, "bad event 'core-error:a:-32'"},
		{{"--record", "", "test"}, "bad value '' for --record"},
	};
	for (const auto &c : cases) {
		std::string joined;
		for (const auto &a : c.args)
			joined += "[" + a + "]";
		SCOPED_TRACE(joined);
		const run_result r = run_runner(c.args);
		EXPECT_EQ(r.status, 2);
		EXPECT_NE(r.err.find(std::string("quorvel-run: ") + c.message), std::string::npos) << r.err;
		EXPECT_EQ(r.out, "");
	}
}

TEST(runner_options, a_value_for_an_option_that_takes_none_exits_2)
{
	const usage_case cases[] = {
		{{"--freewheel=1", "test"}, "option --freewheel takes no value"},
		{{"--json=yes", "test"}, "option --json takes no value"},
		{{"--context-core=", "test"}, "option --context-core takes no value"},
		{{"--help=1"}, "option --help takes no value"},
		{{"--version=x"}, "option --version takes no value"},
		{{"--freew=1", "test"}, "option --freewheel takes no value"}, // an abbreviation
		// an option that takes a value takes it after '=' too; unknown ones stay unknown
		{{"--cycles=x", "test"}, "bad value 'x' for --cycles: a whole number of at least 1 is needed"},
		{{"--bogus=1", "test"}, "unknown option '--bogus=1'"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args.front());
		const run_result r = run_runner(c.args);
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.err, std::string("quorvel-run: ") + c.message + "\nTry 'quorvel-run --help' for more information.\n");
		EXPECT_EQ(r.out, "");
	}
	const run_result ok = run_runner({"--json", "--freewheel", "--cycles=2", "test"});
	EXPECT_EQ(ok.status, 0) << ok.err;
	EXPECT_EQ(parse_json(ok)["cycles"], 2);
}

TEST(runner_options, help_and_version_exit_0)
{
	const run_result help = run_runner({"--help"});
	EXPECT_EQ(help.status, 0);
	EXPECT_EQ(help.out.rfind("usage: quorvel-run [OPTIONS] MODULE [ARGS...]\n", 0), 0u) << help.out;
	// the exit statuses are documented
	for (const char *line : {"  2  usage error", "  3  load failure", "  4  init failure", "  5  unclean end"})
		EXPECT_NE(help.out.find(line), std::string::npos) << line;

	const run_result version = run_runner({"--version"});
	EXPECT_EQ(version.status, 0);
	EXPECT_EQ(version.out.rfind("quorvel-run ", 0), 0u) << version.out;

	// --help wins over a missing MODULE, and -h is the same
	EXPECT_EQ(run_runner({"-h"}).out, help.out);
}

TEST(runner_options, arguments_after_module_are_the_module_text)
{
	// Everything after MODULE is joined into the argument text, options included: "--cycles 9"
	// there is no option of the runner (the run stops after the 3 cycles asked before MODULE).
	const run_result r =
		run_runner({"--json", "--freewheel", "--cycles", "3", "test", "audio.rate=44100", "--cycles", "9"});
	ASSERT_EQ(r.status, 0) << r.err;
	const json j = parse_json(r);
	EXPECT_EQ(j["args"], "audio.rate=44100 --cycles 9");
	EXPECT_EQ(j["cycles"], 3);

	// no arguments at all: the module gets no text (null), not an empty one
	const run_result none = run_runner({"--json", "--freewheel", "--cycles", "1", "test"});
	ASSERT_EQ(none.status, 0) << none.err;
	EXPECT_TRUE(parse_json(none)["args"].is_null());
}

// ---------------------------------------------------------------------------------------------
// Load and init failures

TEST(runner_load, failures_exit_3_with_the_reason)
{
	const std::string not_a_library = std::string(QV_RUNNER_PATH); // an executable, not a .so
	const struct {
		std::string module;
		const char *load_status;
		const char *message;
	} cases[] = {
		{"no-such-module", "not-found", "cannot load 'no-such-module'"},
		{"/nonexistent/libquorvel-module-x.so", "not-found", "cannot load '/nonexistent/"},
		{not_a_library, "open-failed", "cannot load '"},
		{"noentry", "no-entry", "has no entry point quorvel__module_init"}, // a .so without it
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.module);
		const run_result text = run_runner({c.module});
		EXPECT_EQ(text.status, 3);
		EXPECT_NE(text.err.find(c.message), std::string::npos) << text.err;

		const run_result r = run_runner({"--json", c.module});
		EXPECT_EQ(r.status, 3);
		const json j = parse_json(r);
		EXPECT_EQ(j["load_status"], c.load_status);
		EXPECT_TRUE(j["load_error"].is_string());
		EXPECT_TRUE(j["init_result"].is_null());
		EXPECT_TRUE(j["cycles"].is_null());
		EXPECT_EQ(j["exit_status"], 3);
	}
}

TEST_F(runner_files, a_module_path_that_is_no_regular_file_exits_3_before_dlopen)
{
	const std::string fifo_path = path("fifo.so");
	junk_fifo fifo(fifo_path);
	ASSERT_TRUE(fifo.ok()) << strerror(errno);
	const struct {
		std::string module;
		const char *kind;
	} cases[] = {
		{fifo_path, "a FIFO"},
		{dir_ + "/", "a directory"},
		{"/dev/null", "a character device"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.module);
		const run_result text = run_runner({c.module});
		EXPECT_EQ(text.status, 3);
		EXPECT_EQ(text.err, "quorvel-run: cannot load '" + c.module + "': can't load module " + c.module +
					    ": not a regular file (" + c.kind + ")\n");
		const run_result r = run_runner({"--json", c.module});
		EXPECT_EQ(r.status, 3);
		const json j = parse_json(r);
		EXPECT_EQ(j["load_status"], "open-failed");
		EXPECT_EQ(j["load_error"], "can't load module " + c.module + ": not a regular file (" + c.kind + ")");
		EXPECT_EQ(j["exit_status"], 3);
	}
}

TEST(runner_load, failing_entry_exits_4_and_reports_its_result)
{
	const struct {
		const char *arg;
		int res;
		int errnum; // for strerror: the text the report gives
	} cases[] = {
		{"fail=-22", -22, EINVAL},
		{"fail=-2147483648", INT_MIN, INT_MIN}, // no errno value, and no positive counterpart
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.arg);
		const std::string text = strerror(c.errnum);
		const run_result r = run_runner({"--json", "test", c.arg});
		EXPECT_EQ(r.status, 4) << r.err;
		EXPECT_NE(r.err.find("the module's entry failed"), std::string::npos) << r.err;
		const json j = parse_json(r);
		EXPECT_EQ(j["load_status"], "init-failed");
		EXPECT_EQ(j["init_result"], c.res);
		ASSERT_TRUE(j["init_error"].is_string());
		EXPECT_NE(j["init_error"].get<std::string>().find(text), std::string::npos) << j["init_error"];
		// nothing ran, and nothing is left behind
		EXPECT_TRUE(j["cycles"].is_null());
		EXPECT_TRUE(j["last_chunk"].is_null());
		EXPECT_TRUE(j["param_refused"].is_null());
		EXPECT_EQ(j["leaks"], json({{"properties", 0}, {"streams", 0}, {"cores", 0}, {"hooks", 0}}));

		const run_result plain = run_runner({"test", c.arg});
		EXPECT_EQ(plain.status, 4) << plain.err;
		EXPECT_NE(plain.out.find("entry:       failed: " + std::to_string(c.res) + " (" + text + ")\n"),
			  std::string::npos)
			<< plain.out;
	}
}

TEST(runner_load, argument_text_that_does_not_parse_exits_6_before_loading)
{
	const run_result r = run_runner({"--json", "test", "a={", "b=1"});
	EXPECT_EQ(r.status, 6);
	EXPECT_NE(r.err.find("do not parse"), std::string::npos) << r.err;
	const json j = parse_json(r);
	EXPECT_EQ(j["load_status"], "not-run");
	EXPECT_TRUE(j["init_result"].is_null());
}

// ---------------------------------------------------------------------------------------------
// Argument text that does not parse: what, where, and the line it is on

// No byte a terminal would act on: nothing below 0x20 but the line ends, no DEL, no C1 control.
bool terminal_safe(const std::string &s)
{
	for (size_t i = 0; i < s.size(); i++) {
		const auto c = static_cast<unsigned char>(s[i]);
		if ((c < 0x20 && c != '\n') || c == 0x7f)
			return false;
		if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
		    static_cast<unsigned char>(s[i + 1]) <= 0x9f)
			return false;
	}
	return true;
}

TEST(runner_args, a_parse_error_shows_where_with_a_caret)
{
	const struct {
		const char *name;
		std::vector<std::string> args; // after the module
		const char *stderr_text;
	} cases[] = {
		{"end inside an array",
		 {"audio.position=[ FL FR"},
		 "quorvel-run: the module arguments do not parse: 1:23: unterminated array\n"
		 "  audio.position=[ FL FR\n"
		 "                        ^\n"},
		{"the arguments are joined with blanks first",
		 {"audio.rate=48000", "audio.position=[", "FL", "FR", "}"},
		 "quorvel-run: the module arguments do not parse: 1:41: '}' inside an array\n"
		 "  audio.rate=48000 audio.position=[ FL FR }\n"
		 "                                          ^\n"},
		{"a raw ESC is the error: the caret is under its escape",
		 {"node.name=mic\x1b[31m", "audio.rate=48000"},
		 "quorvel-run: the module arguments do not parse: 1:14: character not allowed here\n"
		 "  node.name=mic\\x1b[31m audio.rate=48000\n"
		 "               ^\n"},
		{"control bytes before the error take their escapes' width",
		 {"a=[ 1 # \x1b[2J\t\x7f note"},
		 "quorvel-run: the module arguments do not parse: 1:20: unterminated array\n"
		 "  a=[ 1 # \\x1b[2J\\t\\x7f note\n"
		 "                            ^\n"},
		{"bytes that are not UTF-8 are escaped, UTF-8 is kept",
		 {"b=[ \"\xc3\xa9\" # \xff\xc3"},
		 "quorvel-run: the module arguments do not parse: 1:14: unterminated array\n"
		 "  b=[ \"\xc3\xa9\" # \\xff\\xc3\n"
		 "                    ^\n"},
		{"only the line that holds the error, CR LF lines",
		 {"a=1\r\nb=\"x\" c=]\r\nd=2"},
		 "quorvel-run: the module arguments do not parse: 2:9: ']' outside an array\n"
		 "  b=\"x\" c=]\n"
		 "          ^\n"},
		{"only the line that holds the error, LF lines",
		 {"audio.rate=44100\nstream.props={\n  audio.format=F32LE\n  audio.position=[ FL FR }\n}"},
		 "quorvel-run: the module arguments do not parse: 4:26: '}' inside an array\n"
		 "    audio.position=[ FL FR }\n"
		 "                           ^\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<std::string> args{"test"};
		args.insert(args.end(), c.args.begin(), c.args.end());
		const run_result r = run_runner(args);
		EXPECT_EQ(r.status, 6);
		EXPECT_EQ(r.err, c.stderr_text);
		EXPECT_TRUE(terminal_safe(r.err)) << r.err;
		EXPECT_EQ(r.out, "");
	}
}

// The caret line's column of the caret, and the excerpt line above it, from stderr.
struct shown_error {
	std::string line;
	size_t caret = std::string::npos;
};

shown_error shown(const std::string &err)
{
	shown_error s;
	const size_t first = err.find('\n');
	const size_t second = first == std::string::npos ? first : err.find('\n', first + 1);
	if (second == std::string::npos)
		return s;
	s.line = err.substr(first + 1, second - first - 1);
	const std::string caret_line = err.substr(second + 1);
	if (caret_line.size() >= 2 && caret_line.back() == '\n' &&
	    caret_line.find_first_not_of(' ') == caret_line.size() - 2 && caret_line[caret_line.size() - 2] == '^')
		s.caret = caret_line.size() - 2;
	return s;
}

TEST(runner_args, a_long_text_shows_a_window_around_the_error)
{
	// 1 MiB in an unterminated quote: one argument cannot be that long, but the runner joins
	// its arguments with blanks.
	std::vector<std::string> quote{"test", "a=\""};
	for (int i = 0; i < 16; i++)
		quote.push_back(std::string(65535, 'x'));
	const run_result end = run_runner(quote);
	EXPECT_EQ(end.status, 6);
	EXPECT_EQ(end.err.rfind("quorvel-run: the module arguments do not parse: 1:1048580: unterminated string\n", 0), 0u)
		<< end.err.substr(0, 200);
	EXPECT_LT(end.err.size(), 300u);
	const shown_error e = shown(end.err);
	EXPECT_EQ(e.line.rfind("  ...xxx", 0), 0u) << e.line;
	EXPECT_LE(e.line.size(), 80u);
	EXPECT_EQ(e.caret, e.line.size()) << "the caret stands after the end of the text";

	// An error in the middle of a long line: cut on both sides, the caret under the culprit.
	std::string list;
	for (int i = 0; i < 5000; i++)
		list += "x" + std::to_string(i) + " ";
	const run_result mid = run_runner({"test", "a=[ " + list + "} " + list + "]"});
	EXPECT_EQ(mid.status, 6);
	EXPECT_LT(mid.err.size(), 300u);
	const shown_error m = shown(mid.err);
	ASSERT_NE(m.caret, std::string::npos) << mid.err.substr(0, 400);
	EXPECT_EQ(m.line.rfind("  ...", 0), 0u) << m.line;
	EXPECT_TRUE(m.line.ends_with("...")) << m.line;
	EXPECT_LE(m.line.size(), 80u);
	ASSERT_LT(m.caret, m.line.size());
	EXPECT_EQ(m.line[m.caret], '}') << m.line;
	EXPECT_NE(m.line.find("x4999 } x0 x1"), std::string::npos) << "context on both sides: " << m.line;
}

TEST(runner_args, json_carries_where_the_arguments_do_not_parse)
{
	const run_result r = run_runner({"--json", "test", "a=1\nb=[ 1", "2"});
	EXPECT_EQ(r.status, 6);
	EXPECT_NE(r.err.find("do not parse: 2:8: unterminated array"), std::string::npos) << r.err;
	const json j = parse_json(r);
	EXPECT_EQ(j["args_error"], json({{"message", "unterminated array"}, {"line", 2}, {"column", 8}, {"offset", 11}}));
	EXPECT_EQ(j["load_error"], "the module arguments do not parse: 2:8: unterminated array");
	EXPECT_EQ(j["args"], "a=1\nb=[ 1 2");
	EXPECT_EQ(j["load_status"], "not-run");
	EXPECT_EQ(j["exit_status"], 6);
	EXPECT_EQ(j["exit_reason"], "module arguments do not parse");

	// arguments that are not UTF-8 still give a JSON object (the bad bytes replaced)
	const run_result bytes = run_runner({"--json", "test", "a=\xff"});
	EXPECT_EQ(bytes.status, 6);
	const json k = parse_json(bytes);
	EXPECT_EQ(k["args"], "a=\xef\xbf\xbd");
	EXPECT_EQ(k["args_error"]["message"], "character not allowed here");
	EXPECT_EQ(k["args_error"]["column"], 3);

	// a run whose arguments parse has no such record
	const run_result ok = run_runner({"--json", "--freewheel", "--cycles", "1", "test", "audio.rate=44100"});
	ASSERT_EQ(ok.status, 0) << ok.err;
	const json o = parse_json(ok);
	ASSERT_TRUE(o.contains("args_error"));
	EXPECT_TRUE(o["args_error"].is_null());
}

// ---------------------------------------------------------------------------------------------
// Control bytes in the text report and on stderr

// Valid UTF-8 without a character a terminal would act on or that reorders or hides text: no C0
// control but the line end, no DEL, no C1 control, no bidirectional or zero-width control.
bool terminal_clean(const std::string &s, std::string *why)
{
	const auto *p = reinterpret_cast<const unsigned char *>(s.data());
	const size_t n = s.size();
	for (size_t i = 0; i < n;) {
		const unsigned char c = p[i];
		uint32_t cp;
		size_t len;
		if (c < 0x80) {
			cp = c;
			len = 1;
		} else if (c >= 0xc2 && c <= 0xdf) {
			cp = c & 0x1fu;
			len = 2;
		} else if (c >= 0xe0 && c <= 0xef) {
			cp = c & 0x0fu;
			len = 3;
		} else if (c >= 0xf0 && c <= 0xf4) {
			cp = c & 0x07u;
			len = 4;
		} else {
			*why = "byte " + std::to_string(c) + " at " + std::to_string(i) + " starts no UTF-8 character";
			return false;
		}
		if (i + len > n) {
			*why = "a UTF-8 character cut by the end at " + std::to_string(i);
			return false;
		}
		for (size_t k = 1; k < len; k++) {
			if ((p[i + k] & 0xc0) != 0x80) {
				*why = "a UTF-8 character cut short at " + std::to_string(i);
				return false;
			}
			cp = (cp << 6) | (p[i + k] & 0x3fu);
		}
		const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
		if (cp < least[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
			*why = "an overlong or invalid UTF-8 form at " + std::to_string(i);
			return false;
		}
		const bool control = (cp < 0x20 && cp != '\n') || (cp >= 0x7f && cp <= 0x9f);
		const bool invisible = cp == 0x061c || (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) ||
				       (cp >= 0x2060 && cp <= 0x2069) || cp == 0xfeff;
		if (control || invisible) {
			char buf[48];
			snprintf(buf, sizeof buf, "U+%04X at %zu", static_cast<unsigned>(cp), i);
			*why = buf;
			return false;
		}
		i += len;
	}
	return true;
}

#define EXPECT_TERMINAL_CLEAN(text)                                                                               \
	do {                                                                                                      \
		std::string why_;                                                                                 \
		EXPECT_TRUE(terminal_clean(text, &why_)) << why_ << " in:\n" << (text);                          \
	} while (0)

// What a module or a user put into a text (a description with ESC, CR, a bidi control and bytes
// that are not UTF-8; a module path; an option's value; a remote's name) reaches the terminal
// escaped, in the report, in the runner's messages and in the host's log lines it relays.
TEST_F(runner_files, control_bytes_reach_the_terminal_escaped)
{
	// decoded from the property text: ESC, CR and U+202E; bytes that are not UTF-8 as they are
	const std::string description = "node.description=\"\\u001b[31mred\\rX\\u202eY\xc0\xaf\"";
	const std::string shown = "\\x1b[31mred\\rX\\u202eY\\xc0\\xaf";
	const run_result r = run_runner({"--log-topics", "mod.*:4", "--freewheel", "--cycles", "2", "velloc", description});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TERMINAL_CLEAN(r.out);
	EXPECT_TERMINAL_CLEAN(r.err);
	EXPECT_NE(r.out.find("  node.description = \"" + shown + "\"\n"), std::string::npos) << r.out;
	// velloc's debug line quotes its argument text, not UTF-8 bytes and all
	EXPECT_NE(r.err.find("[D][mod.velloc] "), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("Y\\xc0\\xaf\"\n"), std::string::npos) << r.err;

	// the name of a remote, in the host's log line and in the runner's message
	const run_result remote =
		run_runner({"--freewheel", "--cycles", "2", "velloc", "remote.name=\"\\u001b]0;title\\u0007\\u2066x\""});
	EXPECT_EQ(remote.status, 4) << remote.err;
	EXPECT_TERMINAL_CLEAN(remote.err);
	EXPECT_NE(remote.err.find("no remote named '\\x1b]0;title\\x07\\u2066x'; the remotes are 'default'\n"),
		  std::string::npos)
		<< remote.err;
	EXPECT_NE(remote.err.find("the module asked for the remote '\\x1b]0;title\\x07\\u2066x', which does not exist"),
		  std::string::npos)
		<< remote.err;

	// a module path, loaded and not found
	const std::string odd_dir = path("m\x1b[7m\xff\r");
	ASSERT_TRUE(std::filesystem::create_directory(odd_dir));
	const std::string module = odd_dir + "/" + "libquorvel-module-test.so";
	std::filesystem::copy_file(std::string(QV_TEST_MODULE_DIR) + "/libquorvel-module-test.so", module);
	const std::string module_shown = dir_ + "/m\\x1b[7m\\xff\\r/libquorvel-module-test.so";
	const run_result loaded = run_runner({"--freewheel", "--cycles", "2", module});
	EXPECT_EQ(loaded.status, 0) << loaded.err;
	EXPECT_TERMINAL_CLEAN(loaded.out);
	EXPECT_NE(loaded.out.find("module:      " + module_shown + " (" + module_shown + "), global id"),
		  std::string::npos)
		<< loaded.out;
	const run_result missing = run_runner({odd_dir + "/none.so"});
	EXPECT_EQ(missing.status, 3);
	EXPECT_TERMINAL_CLEAN(missing.err);
	EXPECT_NE(missing.err.find("cannot load '" + dir_ + "/m\\x1b[7m\\xff\\r/none.so'"), std::string::npos)
		<< missing.err;

	// an option's value, and a record file's name
	const run_result usage = run_runner({"--cycles", "\x1b[2J\xe2\x80\xae", "test"});
	EXPECT_EQ(usage.status, 2);
	EXPECT_TERMINAL_CLEAN(usage.err);
	EXPECT_NE(usage.err.find("bad value '\\x1b[2J\\u202e' for --cycles"), std::string::npos) << usage.err;
	const run_result record = run_runner({"--freewheel", "--cycles", "2", "--record", path("\x1b[1mx.unknown"), "test"});
	EXPECT_EQ(record.status, 9);
	EXPECT_TERMINAL_CLEAN(record.err);
	EXPECT_TERMINAL_CLEAN(record.out);
	EXPECT_NE(record.err.find(dir_ + "/\\x1b[1mx.unknown"), std::string::npos) << record.err;
}

// ---------------------------------------------------------------------------------------------
// JSON output

// text with every byte that is not part of a valid UTF-8 character replaced by U+FFFD, one for
// each byte, worked out here on its own: what the JSON output must hold for the text.
std::string utf8_replaced(const std::string &text)
{
	std::string out;
	const auto *p = reinterpret_cast<const unsigned char *>(text.data());
	for (size_t i = 0; i < text.size();) {
		size_t len = 0;
		uint32_t cp = 0;
		const unsigned char c = p[i];
		if (c < 0x80)
			len = 1, cp = c;
		else if (c >= 0xc2 && c <= 0xdf)
			len = 2, cp = c & 0x1fu;
		else if (c >= 0xe0 && c <= 0xef)
			len = 3, cp = c & 0x0fu;
		else if (c >= 0xf0 && c <= 0xf4)
			len = 4, cp = c & 0x07u;
		bool ok = len != 0 && i + len <= text.size();
		for (size_t k = 1; ok && k < len; k++) {
			ok = (p[i + k] & 0xc0) == 0x80;
			cp = (cp << 6) | (p[i + k] & 0x3fu);
		}
		const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
		ok = ok && cp >= least[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
		if (ok) {
			out.append(text, i, len);
			i += len;
		} else {
			out += "\xef\xbf\xbd";
			i++;
		}
	}
	return out;
}

// Parses as a strict parser does (nlohmann's refuses bytes that are not UTF-8), and also refuses
// an object that holds a key twice.
bool strict_json(const std::string &text, json *out, std::string *why)
{
	std::vector<std::vector<std::string>> keys; // per open object
	bool twice = false;
	const json::parser_callback_t check = [&](int, json::parse_event_t event, json &parsed) {
		if (event == json::parse_event_t::object_start) {
			keys.emplace_back();
		} else if (event == json::parse_event_t::object_end) {
			keys.pop_back();
		} else if (event == json::parse_event_t::key) {
			const std::string k = parsed.get<std::string>();
			auto &seen = keys.back();
			if (std::find(seen.begin(), seen.end(), k) != seen.end()) {
				*why = "the key '" + k + "' twice";
				twice = true;
			}
			seen.push_back(k);
		}
		return true;
	};
	try {
		*out = json::parse(text, check);
	} catch (const json::parse_error &e) {
		*why = e.what();
		return false;
	}
	return !twice;
}

// Argument texts of every kind (random bytes, bad UTF-8, control bytes, quotes, braces, escapes,
// keys that differ only in bytes that are not UTF-8), from a fixed seed, through --json: the
// output always parses strictly, the exit status is a documented one, and the arguments come back
// with each byte that is not UTF-8 replaced by U+FFFD.
TEST(runner_json, generated_argument_texts_always_give_strict_json)
{
	std::mt19937 rng(0x15e7);
	auto below = [&](size_t n) { return static_cast<size_t>(rng() % n); };
	const std::vector<std::string> pieces = {
		"\xff", "\xfe", "\xc0", "\xaf", "\x80", "\xc0\xaf", "\xe2\x82", "\xed\xa0\x80", "\xf4\x90\x80\x80",
		"\xf0\x9f\x98\x80", "\xc3\xa9", "\xe2\x80\xae", "\xc2\x9b", "\x1b", "\r", "\n", "\t", "\x7f", "\x01",
		"\"", "\\", "\\u0000", "\\ud800", "\\u001b", "\\u202e", "\\\"", "{", "}", "[", "]", "=", ":", ",", " ",
		"#", "a", "null", "node.name=", "node.description=", "stream.props={", "audio.rate=", "media.name=",
	};
	// sequences the tokenizer takes inside a quoted string though they are no UTF-8: overlong
	// forms, surrogates, code points above U+10FFFF
	const std::vector<std::string> bad_in_strings = {"\xc0\xaf", "\xc1\xbf", "\xc0\x80", "\xe0\x80\x80",
							 "\xed\xa0\x80", "\xed\xbf\xbf", "\xf0\x80\x80\x80",
							 "\xf4\x90\x80\x80"};
	int parsed_runs = 0, refused_runs = 0, collisions = 0;
	for (int round = 0; round < 320; round++) {
		std::string text;
		size_t distinct_keys = 0; // for the rounds of colliding keys
		const int kind = round % 4;
		if (kind == 0) {
			for (size_t n = 1 + below(48); n > 0; n--)
				text += static_cast<char>(1 + below(255));
		} else if (kind == 1) {
			for (size_t n = 1 + below(14); n > 0; n--)
				text += pieces[below(pieces.size())];
		} else if (kind == 2) {
			text = "node.name=\"";
			for (size_t n = below(10); n > 0; n--)
				text += below(2) ? bad_in_strings[below(bad_in_strings.size())] : pieces[below(pieces.size())];
			text += "\"";
			if (below(2))
				text += " node.description=\"d" + bad_in_strings[below(bad_in_strings.size())] + "\\u001b[1m\"";
		} else {
			// keys that are one once the bytes that are not UTF-8 are replaced
			std::vector<std::string> raw;
			text = "stream.props={";
			for (size_t n = 2 + below(3); n > 0; n--) {
				const std::string key = "k" + bad_in_strings[below(bad_in_strings.size())];
				text += " \"" + key + "\"=" + std::to_string(n);
				if (std::find(raw.begin(), raw.end(), key) == raw.end())
					raw.push_back(key);
			}
			text += " }";
			distinct_keys = raw.size();
		}
		SCOPED_TRACE("round " + std::to_string(round) + ": " + testing::PrintToString(text));
		const run_result r = run_runner({"--json", "--freewheel", "--cycles", "1", "velloc", text});
		json j;
		std::string why;
		ASSERT_TRUE(strict_json(r.out, &j, &why)) << why << "\nstdout:\n" << r.out << "\nstderr:\n" << r.err;
		EXPECT_TRUE(r.status == 0 || r.status == 3 || r.status == 4 || r.status == 6 || r.status == 7 ||
			    (r.status >= 8 && r.status <= 10) || r.status == 1 || r.status == 5)
			<< r.status;
		EXPECT_EQ(j["exit_status"], r.status);
		EXPECT_EQ(j["args"], utf8_replaced(text));
		(r.status == 6 ? refused_runs : parsed_runs)++;
		if (kind == 3 && r.status == 0) {
			size_t shown = 0;
			for (const auto &[k, v] : j["node_properties"].items())
				shown += k[0] == 'k' ? 1 : 0;
			EXPECT_EQ(shown, distinct_keys) << j["node_properties"].dump();
			collisions += distinct_keys > 1 ? 1 : 0;
		}
	}
	// every kind was seen: texts that parse and texts that do not, and keys that collide
	EXPECT_GT(parsed_runs, 100);
	EXPECT_GT(refused_runs, 50);
	EXPECT_GT(collisions, 30);
}

// The replacement, exactly: one U+FFFD for each byte that is not part of a UTF-8 character, in
// values and keys alike, and keys that become one told apart.
TEST(runner_json, bytes_that_are_not_utf8_are_replaced_one_by_one)
{
	const std::string fffd = "\xef\xbf\xbd";
	const run_result r = run_runner({"--json", "--freewheel", "--cycles", "1", "velloc",
					 "node.name=\"a\xc0\xaf" "b\xed\xa0\x80" "c\xc3\xa9\"",
					 "stream.props={ \"k\xc0\xaf\"=1 \"k\xc1\xbf\"=2 \"k" + fffd + fffd + "\"=3 }"});
	ASSERT_EQ(r.status, 0) << r.err;
	json j;
	std::string why;
	ASSERT_TRUE(strict_json(r.out, &j, &why)) << why;
	// an overlong form is two bytes that are no character, a surrogate three
	EXPECT_EQ(j["node_properties"]["node.name"], "a" + fffd + fffd + "b" + fffd + fffd + fffd + "c\xc3\xa9");
	EXPECT_EQ(j["node_properties"]["node.description"], j["node_properties"]["node.name"]);
	EXPECT_EQ(j["args"].get<std::string>().substr(0, 11), "node.name=\"");
	// in the set's order, by their bytes: "k\xc0\xaf", "k\xc1\xbf", then the real U+FFFD twice
	EXPECT_EQ(j["node_properties"]["k" + fffd + fffd], "1");
	EXPECT_EQ(j["node_properties"]["k" + fffd + fffd + " (2)"], "2");
	EXPECT_EQ(j["node_properties"]["k" + fffd + fffd + " (3)"], "3");

	// the README's example: text that does not parse, with a byte that is not UTF-8
	const run_result bad = run_runner({"--json", "velloc", "a=\xff{"});
	EXPECT_EQ(bad.status, 6);
	ASSERT_TRUE(strict_json(bad.out, &j, &why)) << why;
	EXPECT_EQ(j["args"], "a=\xef\xbf\xbd{");
	EXPECT_EQ(j["args_error"]["offset"], 2) << "offsets count the bytes as given";
}

TEST(runner_json, carries_every_key_of_a_run)
{
	const run_result r = run_runner({"--json", "--freewheel", "--cycles", "5", "test", "audio.rate=48000"});
	ASSERT_EQ(r.status, 0) << r.err;
	const json j = parse_json(r);

	for (const char *key : {"init_result", "init_error", "module_properties", "node_properties", "stream", "format",
				"format_pod_hex", "cycles", "empty_cycles", "last_chunk", "last_frames", "rt_allocations",
				"unload", "leaks", "frames", "bytes", "scheduling_policy", "callback_ns", "deadline_misses",
				"quantum", "rate"})
		EXPECT_TRUE(j.contains(key)) << key;

	EXPECT_EQ(j["init_result"], 0);
	EXPECT_TRUE(j["init_error"].is_null());
	EXPECT_TRUE(j["module_properties"].is_object());
	EXPECT_EQ(j["module_properties"]["module.version"], "0.0.1");
	// the stream's set as the host holds it: the test module copies the audio keys into it
	EXPECT_EQ(j["node_properties"], json({{"audio.rate", "48000"}}));

	const json &st = j["stream"];
	ASSERT_TRUE(st.is_object());
	EXPECT_TRUE(st["name"].is_string());
	EXPECT_TRUE(st["direction"] == "output" || st["direction"] == "input") << st["direction"];
	EXPECT_TRUE(st["target"].is_number_unsigned());
	EXPECT_TRUE(st["flags"].is_number_unsigned());
	EXPECT_TRUE(st["state"].is_string());

	const json &f = j["format"];
	ASSERT_TRUE(f.is_object());
	EXPECT_TRUE(f["format"].is_string());
	EXPECT_TRUE(f["format_id"].is_number_unsigned());
	EXPECT_GT(f["rate"].get<uint32_t>(), 0u);
	ASSERT_TRUE(f["position"].is_array());
	ASSERT_TRUE(f["position_ids"].is_array());
	EXPECT_EQ(f["position"].size(), f["channels"].get<size_t>());
	EXPECT_EQ(f["position_ids"].size(), f["channels"].get<size_t>());

	// the parameter's exact bytes: lowercase hex of a whole number of 8-byte words
	ASSERT_TRUE(j["format_pod_hex"].is_string());
	const std::string hex = j["format_pod_hex"];
	EXPECT_EQ(hex.size() % 16, 0u);
	EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;

	EXPECT_EQ(j["cycles"], 5);
	EXPECT_EQ(j["empty_cycles"], 0);
	ASSERT_TRUE(j["last_chunk"].is_object());
	const uint32_t stride = j["last_chunk"]["stride"];
	EXPECT_EQ(j["last_chunk"]["offset"], 0);
	EXPECT_EQ(stride, f["frame_size"].get<uint32_t>());
	EXPECT_EQ(j["last_frames"].get<uint64_t>(), j["last_chunk"]["size"].get<uint64_t>() / stride);
	EXPECT_EQ(j["rt_allocations"], 0);
	ASSERT_TRUE(j["unload"].is_object());
	EXPECT_EQ(j["unload"]["requested_by"], "host");
	EXPECT_EQ(j["destroyed_by_runner"], true);
	EXPECT_EQ(j["leaks"], json({{"properties", 0}, {"streams", 0}, {"cores", 0}, {"hooks", 0}}));
}

TEST(runner_json, format_follows_the_module_arguments)
{
	const run_result r =
		run_runner({"--json", "--freewheel", "--cycles", "2", "test", "audio.format=F32LE", "audio.rate=44100",
			    "audio.position=[ FL FR FC LFE ]"});
	ASSERT_EQ(r.status, 0) << r.err;
	const json j = parse_json(r);
	EXPECT_EQ(j["format"]["format"], "F32LE");
	EXPECT_EQ(j["format"]["format_id"], 283);
	EXPECT_EQ(j["format"]["rate"], 44100);
	EXPECT_EQ(j["format"]["channels"], 4);
	EXPECT_EQ(j["format"]["position"], json({"FL", "FR", "FC", "LFE"}));
	EXPECT_EQ(j["format"]["position_ids"], json({3, 4, 5, 6}));
	EXPECT_EQ(j["format"]["frame_size"], 16);
}

TEST(runner_json, text_report_shows_the_decoded_format)
{
	const run_result r = run_runner({"--freewheel", "--cycles", "2", "test"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("format:      S16LE 48000 Hz 2 ch [ FL FR ]"), std::string::npos) << r.out;
	for (const char *line : {"cycles:      2\n", "unload:      still loaded at exit, destroyed by the runner\n",
				 "host holds:  0 property sets, 0 streams, 0 cores, 0 dangling hooks\n", "exit:        0"})
		EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

// ---------------------------------------------------------------------------------------------
// Driving

TEST(runner_run, freewheel_runs_exactly_the_cycles_asked)
{
	for (uint64_t n : {1u, 7u, 300u}) {
		SCOPED_TRACE(n);
		const run_result r = run_runner({"--json", "--freewheel", "--cycles", std::to_string(n), "test"});
		ASSERT_EQ(r.status, 0) << r.err;
		const json j = parse_json(r);
		EXPECT_EQ(j["cycles"], n);
		EXPECT_EQ(j["ended_by"], std::to_string(n) + " cycles");
		EXPECT_EQ(j["frames"].get<uint64_t>(), n * j["last_frames"].get<uint64_t>());
	}
}

TEST(runner_run, quantum_0_asks_for_no_frames)
{
	const run_result r = run_runner({"--json", "--freewheel", "--cycles", "4", "--quantum", "0", "test"});
	ASSERT_EQ(r.status, 0) << r.err;
	const json j = parse_json(r);
	EXPECT_EQ(j["requested"], 0);
	EXPECT_EQ(j["cycles"], 4);
	// whatever the module makes of it, the chunk stays inside the block
	ASSERT_TRUE(j["buffers"].is_object());
	EXPECT_LE(j["last_chunk"]["size"].get<uint32_t>(), j["buffers"]["block_bytes"].get<uint32_t>());
	EXPECT_EQ(j["chunk_checks"]["out_of_bounds"], 0);
}

TEST(runner_run, quantum_and_buffer_options_reach_the_host)
{
	const run_result r = run_runner(
		{"--json", "--freewheel", "--cycles", "3", "--quantum", "256", "--buffers", "3", "--buffer-bytes", "4096", "test"});
	ASSERT_EQ(r.status, 0) << r.err;
	const json j = parse_json(r);
	EXPECT_EQ(j["requested"], 256);
	EXPECT_EQ(j["buffers"], json({{"count", 3}, {"block_bytes", 4096}}));
	EXPECT_EQ(j["last_chunk"]["size"], 256 * 4);
	EXPECT_EQ(j["last_frames"], 256);
}

TEST(runner_run, duration_bounds_a_timed_run)
{
	const run_result r = run_runner({"--json", "--duration", "0.2", "test"});
	ASSERT_EQ(r.status, 0) << r.err;
	const json j = parse_json(r);
	EXPECT_EQ(j["ended_by"], "the time limit");
	EXPECT_GT(j["cycles"].get<uint64_t>(), 0u);
}

TEST(runner_run, sigint_and_sigterm_stop_the_run_cleanly)
{
	for (const auto &[sig, name] : {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"}}) {
		SCOPED_TRACE(name);
		bool sent = false;
		const run_result r = run_runner({"--duration", "60", "test"}, [&](pid_t pid, const std::string &out) {
			if (!sent && out.find("running:") != std::string::npos) {
				kill(pid, sig);
				sent = true;
			}
		});
		ASSERT_TRUE(sent) << r.out << r.err;
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_NE(r.out.find(std::string("ended by signal ") + name), std::string::npos) << r.out;
		EXPECT_NE(r.out.find("host holds:  0 property sets, 0 streams, 0 cores, 0 dangling hooks"),
			  std::string::npos);
	}
}

// Runs quorvel-run with sig already pending from its first instruction on: the child blocks
// SIGINT and SIGTERM, sends itself sig and only then executes the runner, which sees the signal
// the moment it unblocks it.
run_result run_with_signal_pending(const std::vector<std::string> &args, int sig)
{
	run_result r;
	int out_pipe[2], err_pipe[2];
	if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
		ADD_FAILURE() << "pipe: " << strerror(errno);
		return r;
	}
	std::vector<std::string> argv_s{QV_RUNNER_PATH};
	argv_s.insert(argv_s.end(), args.begin(), args.end());
	std::vector<char *> argv;
	for (auto &a : argv_s)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	sigset_t blocked;
	sigemptyset(&blocked);
	sigaddset(&blocked, SIGINT);
	sigaddset(&blocked, SIGTERM);
	r.pid = fork();
	if (r.pid == 0) {
		// Only async-signal-safe calls between fork and exec.
		sigprocmask(SIG_BLOCK, &blocked, nullptr);
		kill(getpid(), sig);
		const int null_fd = open("/dev/null", O_RDONLY);
		if (null_fd < 0 || dup2(null_fd, STDIN_FILENO) < 0 || dup2(out_pipe[1], STDOUT_FILENO) < 0 ||
		    dup2(err_pipe[1], STDERR_FILENO) < 0)
			_exit(127);
		execv(argv[0], argv.data());
		_exit(127);
	}
	close(out_pipe[1]);
	close(err_pipe[1]);
	if (r.pid < 0) {
		ADD_FAILURE() << "fork: " << strerror(errno);
		close(out_pipe[0]);
		close(err_pipe[0]);
		return r;
	}
	struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
	for (int open_fds = 2; open_fds > 0;) {
		if (poll(fds, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			break;
		}
		for (int i = 0; i < 2; i++) {
			if (fds[i].fd < 0 || fds[i].revents == 0)
				continue;
			char buf[4096];
			const ssize_t n = read(fds[i].fd, buf, sizeof buf);
			if (n <= 0) {
				close(fds[i].fd);
				fds[i].fd = -1;
				open_fds--;
				continue;
			}
			(i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
		}
	}
	int ws = 0;
	waitpid(r.pid, &ws, 0);
	r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
	return r;
}

// A signal before the run loop (here: before main) still ends the run with its report and the
// usual status; the run then makes no cycle at all.
TEST(runner_run, a_signal_in_the_first_moments_still_ends_with_a_report)
{
	for (const auto &[sig, name] : {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"}}) {
		SCOPED_TRACE(name);
		const run_result text = run_with_signal_pending({"--duration", "5", "test"}, sig);
		EXPECT_EQ(text.status, 0) << text.err;
		EXPECT_NE(text.out.find("module:      test ("), std::string::npos) << text.out;
		EXPECT_NE(text.out.find(std::string("ended by signal ") + name + "\n"), std::string::npos) << text.out;
		EXPECT_NE(text.out.find("cycles:      0\n"), std::string::npos) << text.out;
		EXPECT_NE(text.out.find("host holds:  0 property sets, 0 streams, 0 cores, 0 dangling hooks"),
			  std::string::npos)
			<< text.out;
		EXPECT_NE(text.out.find("exit:        0 (clean run)\n"), std::string::npos) << text.out;

		const run_result r = run_with_signal_pending({"--json", "--freewheel", "--duration", "5", "test"}, sig);
		EXPECT_EQ(r.status, 0) << r.err;
		const json j = parse_json(r);
		EXPECT_EQ(j["ended_by"], std::string("signal ") + name);
		EXPECT_EQ(j["cycles"], 0);
		EXPECT_EQ(j["exit_status"], 0);
		EXPECT_EQ(j["leaks"], json({{"properties", 0}, {"streams", 0}, {"cores", 0}, {"hooks", 0}}));

		// arguments that do not parse are still reported as such
		const run_result bad = run_with_signal_pending({"--json", "test", "a=["}, sig);
		EXPECT_EQ(bad.status, 6) << bad.err;
		EXPECT_EQ(parse_json(bad)["exit_status"], 6);
	}
}

struct event_case {
	const char *event;
	const char *requested_by;
	const char *reason;
};

TEST(runner_run, after_events_unload_the_module_with_their_reason)
{
	const event_case cases[] = {
		{"core-error:0:-32", "module", "core-error:0:-32"},
		{"core-lost", "module", "core-lost"},
		{"stream-error", "module", "stream-error"},
		{"stream-unconnected", "module", "stream-unconnected"},
		// only an EPIPE on the core itself asks for the unload
		{"core-error:1:-32", "host", "end of run"},
		{"core-error:0:-5", "host", "end of run"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.event);
		const run_result r =
			run_runner({"--json", "--freewheel", "--cycles", "50", "--after", "3", c.event, "test"});
		ASSERT_EQ(r.status, 0) << r.err;
		const json j = parse_json(r);
		ASSERT_TRUE(j["unload"].is_object()) << j.dump(2);
		EXPECT_EQ(j["unload"]["requested_by"], c.requested_by);
		EXPECT_EQ(j["unload"]["reason"], c.reason);
		EXPECT_EQ(j["destroyed_by_runner"], std::string(c.requested_by) == "host");
		ASSERT_EQ(j["injected"].size(), 1u);
		EXPECT_EQ(j["injected"][0]["injected"], true);
		EXPECT_GE(j["injected"][0]["at_cycle"].get<uint64_t>(), 3u);
		EXPECT_EQ(j["leaks"], json({{"properties", 0}, {"streams", 0}, {"cores", 0}, {"hooks", 0}}));
	}
}

// An event set for cycle N comes after exactly N cycles and before the next one, back to back
// and at the stream's rate alike: the report says "at cycle N". An event that ends the run leaves
// the count at N; one that does not lets the stream go on to the cycles asked.
TEST(runner_run, after_event_comes_at_exactly_its_cycle)
{
	const struct {
		const char *event;
		bool ends_the_run;
	} events[] = {
		{"core-error:0:-32", true},
		{"core-lost", true},
		{"stream-error", true},
		{"stream-unconnected", true},
		{"core-error:1:-5", false},
	};
	for (const bool freewheel : {true, false}) {
		for (const uint64_t n : {0u, 1u, 7u, 1000u}) {
			for (const auto &ev : events) {
				const std::string what = std::string(freewheel ? "freewheel" : "timed") + ", " + ev.event +
							 " after " + std::to_string(n);
				SCOPED_TRACE(what);
				const uint64_t asked = n + 10;
				// 16 frames at 48 kHz: a third of a millisecond per cycle when timed.
				std::vector<std::string> args{"--json", "--cycles", std::to_string(asked), "--quantum", "16",
							      "--after", std::to_string(n), ev.event};
				if (freewheel)
					args.insert(args.begin(), "--freewheel");
				args.push_back("test");
				const run_result r = run_runner(args);
				ASSERT_EQ(r.status, 0) << r.err;
				const json j = parse_json(r);
				ASSERT_EQ(j["injected"].size(), 1u);
				EXPECT_EQ(j["injected"][0]["injected"], true);
				EXPECT_EQ(j["injected"][0]["at_cycle"], n);
				EXPECT_EQ(j["cycles"], ev.ends_the_run ? n : asked);
				EXPECT_EQ(j["leaks"], json({{"properties", 0}, {"streams", 0}, {"cores", 0}, {"hooks", 0}}));

				// the text report says the same
				args.erase(std::find(args.begin(), args.end(), "--json"));
				const run_result text = run_runner(args);
				ASSERT_EQ(text.status, 0) << text.err;
				EXPECT_NE(text.out.find(std::string("injected:    ") + ev.event + " after " + std::to_string(n) +
							" cycles (at cycle " + std::to_string(n) + ")\n"),
					  std::string::npos)
					<< text.out;
			}
		}
	}
}

// Several events, some at the same cycle: each at its own cycle, in the order given.
TEST(runner_run, after_events_in_a_row_each_at_its_cycle)
{
	for (const bool freewheel : {true, false}) {
		SCOPED_TRACE(freewheel ? "freewheel" : "timed");
		std::vector<std::string> args{"--json", "--cycles", "60", "--quantum", "16",
					      "--after", "30", "core-lost", "--after", "5", "core-error:1:-5",
					      "--after", "5", "core-error:2:-5", "--after", "12", "core-error:3:-5"};
		if (freewheel)
			args.insert(args.begin(), "--freewheel");
		args.push_back("test");
		const run_result r = run_runner(args);
		ASSERT_EQ(r.status, 0) << r.err;
		const json j = parse_json(r);
		ASSERT_EQ(j["injected"].size(), 4u);
		const std::pair<const char *, uint64_t> expected[] = {
			{"core-error:1:-5", 5}, {"core-error:2:-5", 5}, {"core-error:3:-5", 12}, {"core-lost", 30}};
		for (size_t i = 0; i < 4; i++) {
			EXPECT_EQ(j["injected"][i]["event"], expected[i].first) << i;
			EXPECT_EQ(j["injected"][i]["at_cycle"], expected[i].second) << i;
		}
		EXPECT_EQ(j["cycles"], 30);
		EXPECT_EQ(j["unload"]["reason"], "core-lost");
	}
}

TEST(runner_run, context_core_and_remotes)
{
	// with the context's core, a lost core is still the module's reason to go
	const run_result held = run_runner(
		{"--json", "--context-core", "--freewheel", "--cycles", "20", "--after", "2", "core-lost", "test"});
	ASSERT_EQ(held.status, 0) << held.err;
	EXPECT_EQ(parse_json(held)["unload"]["reason"], "core-lost");

	// a remote named in the arguments must exist
	const run_result known = run_runner(
		{"--json", "--remote-names", "studio,spare", "--freewheel", "--cycles", "2", "test", "remote.name=studio"});
	EXPECT_EQ(known.status, 0) << known.err;
	const run_result unknown = run_runner({"--json", "--freewheel", "--cycles", "2", "test", "remote.name=studio"});
	EXPECT_EQ(unknown.status, 4) << unknown.err;
}

// "can't connect: No route to host" alone does not say what to do: the host and the runner name
// the remotes that exist.
TEST(runner_run, an_unknown_remote_names_the_remotes_that_exist)
{
	for (const char *module : {"test", "velloc"}) {
		SCOPED_TRACE(module);
		const run_result r = run_runner(
			{"--remote-names", "studio,hall", "--freewheel", "--cycles", "2", module, "remote.name=stage"});
		EXPECT_EQ(r.status, 4) << r.err;
		EXPECT_NE(r.err.find("no remote named 'stage'; the remotes are 'default', 'studio', 'hall'\n"), std::string::npos)
			<< r.err;
		EXPECT_NE(r.err.find("quorvel-run: the module asked for the remote 'stage', which does not exist; the "
				     "remotes are default, studio, hall (--remote-names LIST adds more)\n"),
			  std::string::npos)
			<< r.err;

		const run_result j = run_runner({"--json", "--freewheel", "--cycles", "2", module, "remote.name=stage"});
		EXPECT_EQ(j.status, 4) << j.err;
		const json o = parse_json(j);
		EXPECT_EQ(o["remotes"], json({"default"}));
		EXPECT_EQ(o["remotes_refused"], json({"stage"}));
		EXPECT_NE(j.err.find("the remotes are default (--remote-names LIST adds more)"), std::string::npos) << j.err;

		// a remote that exists: nothing refused, nothing said
		const run_result ok =
			run_runner({"--json", "--remote-names", "stage", "--freewheel", "--cycles", "2", module, "remote.name=stage"});
		EXPECT_EQ(ok.status, 0) << ok.err;
		const json k = parse_json(ok);
		EXPECT_EQ(k["remotes"], json({"default", "stage"}));
		EXPECT_EQ(k["remotes_refused"], json::array());
		EXPECT_EQ(ok.err.find("remote"), std::string::npos) << ok.err;
	}
}

// ---------------------------------------------------------------------------------------------
// Misbehaving modules

TEST(runner_faults, each_misbehaviour_has_its_exit_status)
{
	const struct {
		const char *arg;
		int status;
		const char *message;
	} cases[] = {
		{"no-queue=1", 8, "never queued a buffer"},
		{"bad-param=1", 7, "refused the module's stream parameter"},
		{"leak-hook=1", 5, "dangling hooks"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.arg);
		const run_result r = run_runner({"--freewheel", "--cycles", "5", "test", c.arg});
		EXPECT_EQ(r.status, c.status) << r.out << r.err;
		EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
	}
}

// One of a kind is counted in the singular: "1 dangling hook", not "1 dangling hooks".
TEST(runner_faults, one_leaked_object_is_counted_in_the_singular)
{
	const run_result r = run_runner({"--freewheel", "--cycles", "5", "test", "leak-hook=1"});
	EXPECT_EQ(r.status, 5) << r.err;
	EXPECT_NE(r.out.find("host holds:  0 property sets, 0 streams, 0 cores, 1 dangling hook\n"), std::string::npos)
		<< r.out;
}

// Writing outside the block, a stride other than the frame size and an allocation in process
// break the rules of the real-time thread: the run is not clean. A chunk of partial frames (velloc
// queues one when the graph asks for no count and the block is not whole frames) is a warning.
TEST(runner_faults, a_broken_real_time_rule_exits_10)
{
	const struct {
		const char *name;
		std::vector<std::string> args; // options, MODULE and its arguments
		int status;
		const char *message; // on stderr, or null for none
	} cases[] = {
		{"an allocation in process", {"test", "alloc=1"}, 10,
		 "the module broke a real-time rule: 5 allocations on the real-time thread"},
		{"a chunk larger than its block", {"test", "chunk-size=5000"}, 10,
		 "the module broke a real-time rule: 5 chunks outside their block"},
		{"a chunk that starts inside and ends outside", {"test", "chunk-offset=4000"}, 10,
		 "the module broke a real-time rule: 5 chunks outside their block"},
		{"a stride other than the frame size", {"test", "chunk-stride=3"}, 10,
		 "the module broke a real-time rule: 5 chunks with a stride other than the frame size"},
		{"a stride of 0", {"test", "chunk-stride=0"}, 10, "5 chunks with a stride other than the frame size"},
		{"every rule at once", {"test", "chunk-size=5000", "chunk-stride=2", "alloc=1"}, 10,
		 "the module broke a real-time rule: 5 chunks outside their block, 5 chunks with a stride other than "
		 "the frame size, 5 allocations on the real-time thread"},
		{"it comes before a module that never queued", {"test", "no-queue=1", "alloc=1"}, 10,
		 "5 allocations on the real-time thread"},
		{"an unclean end comes first", {"test", "leak-hook=1", "alloc=1"}, 5, "dangling hooks"},
		// warnings only
		{"a chunk of partial frames", {"test", "chunk-size=4001"}, 0, nullptr},
		{"a chunk inside its block, not at its start", {"test", "chunk-offset=8", "chunk-size=400"}, 0, nullptr},
		{"velloc's chunk of partial frames", {"--quantum", "0", "--buffer-bytes", "1001", "velloc"}, 0, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<std::string> args{"--freewheel", "--cycles", "5"};
		args.insert(args.end(), c.args.begin(), c.args.end());
		const run_result text = run_runner(args);
		EXPECT_EQ(text.status, c.status) << text.out << text.err;
		if (c.message != nullptr) {
			EXPECT_NE(text.err.find(c.message), std::string::npos) << text.err;
		} else {
			EXPECT_EQ(text.err.find("real-time rule"), std::string::npos) << text.err;
		}
		if (c.status == 10) {
			EXPECT_NE(text.out.find("exit:        10 (the module broke a real-time rule)\n"), std::string::npos)
				<< text.out;
		}

		args.insert(args.begin(), "--json");
		const run_result r = run_runner(args);
		EXPECT_EQ(r.status, c.status) << r.err;
		const json j = parse_json(r);
		EXPECT_EQ(j["exit_status"], c.status);
		if (c.status == 10) {
			EXPECT_EQ(j["exit_reason"], "the module broke a real-time rule");
		}
		if (c.status == 0) {
			EXPECT_EQ(j["chunk_checks"]["out_of_bounds"], 0);
			EXPECT_EQ(j["chunk_checks"]["bad_stride"], 0);
			EXPECT_EQ(j["rt_allocations"], 0);
			EXPECT_EQ(j["queued"], 5);
		}
	}
	// velloc's partial frames are counted, and only counted
	const run_result v =
		run_runner({"--json", "--freewheel", "--cycles", "5", "--quantum", "0", "--buffer-bytes", "1001", "velloc"});
	ASSERT_EQ(v.status, 0) << v.err;
	EXPECT_EQ(parse_json(v)["chunk_checks"]["size_not_frames"], 5);

	const run_result help = run_runner({"--help"});
	EXPECT_NE(help.out.find("  10 the module broke a real-time rule"), std::string::npos) << help.out;
	EXPECT_NE(help.out.find("the first of 5, 7, 4, 9, 10, 8, 1 in that order"), std::string::npos) << help.out;
}

TEST(runner_faults, a_refused_parameter_is_reported_with_the_hosts_reason)
{
	const run_result r = run_runner({"--json", "--freewheel", "--cycles", "5", "test", "bad-param=1"});
	EXPECT_EQ(r.status, 7) << r.err;
	const json j = parse_json(r);
	ASSERT_TRUE(j["stream"].is_object());
	EXPECT_EQ(j["stream"]["connected"], false);
	EXPECT_EQ(j["stream"]["connect_result"], -EINVAL);
	ASSERT_TRUE(j["stream"]["param_error"].is_string()) << j["stream"];
	const std::string why = j["stream"]["param_error"];
	// the POD reader's reason: where in the value and what is wrong there
	EXPECT_EQ(why.rfind("parameter 0: offset ", 0), 0u) << why;
	EXPECT_EQ(j["param_refused"], "stream 'test': " + why);
	EXPECT_NE(r.err.find("refused the module's stream parameter as malformed: stream 'test': " + why),
		  std::string::npos)
		<< r.err;

	const run_result text = run_runner({"--freewheel", "--cycles", "5", "test", "bad-param=1"});
	EXPECT_EQ(text.status, 7);
	EXPECT_NE(text.out.find("connect:     failed: -22 (" + std::string(strerror(EINVAL)) + "), malformed " + why + "\n"),
		  std::string::npos)
		<< text.out;

	// a connected stream: the call's result, no reason
	const run_result ok = run_runner({"--json", "--freewheel", "--cycles", "1", "test"});
	ASSERT_EQ(ok.status, 0) << ok.err;
	const json k = parse_json(ok);
	EXPECT_EQ(k["stream"]["connect_result"], 0);
	EXPECT_TRUE(k["stream"]["param_error"].is_null());
	EXPECT_TRUE(k["param_refused"].is_null());
	EXPECT_EQ(parse_json(run_runner({"--json", "test", "fail=-22"}))["param_refused"], nullptr)
		<< "an entry that fails on its own after connecting is no refused parameter";
}

// ---------------------------------------------------------------------------------------------
// Recording

TEST_F(runner_files, record_wav_is_accepted_by_soxi)
{
	if (!have_soxi())
		GTEST_SKIP() << "soxi is not installed (scripts/setup.sh installs sox)";
	const struct {
		std::vector<std::string> args; // module arguments
		const char *file;
		const char *rate, *channels, *encoding;
	} cases[] = {
		{{}, "default.wav", "48000", "2", "Signed Integer PCM"},
		{{"audio.rate=44100", "audio.position=[ MONO ]"}, "mono.wav", "44100", "1", "Signed Integer PCM"},
		{{"audio.format=F32LE", "audio.position=[ FL FR FC LFE SL SR ]"}, "float.wav", "48000", "6",
		 "Floating Point PCM"},
		{{"audio.format=U8"}, "u8.wav", "48000", "2", "Unsigned Integer PCM"},
		{{"audio.format=S24LE"}, "s24.w64", "48000", "2", "Signed Integer PCM"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.file);
		const std::string file = path(c.file);
		std::vector<std::string> args{"--json", "--freewheel", "--cycles", "10", "--record", file, "test"};
		args.insert(args.end(), c.args.begin(), c.args.end());
		const run_result r = run_runner(args);
		ASSERT_EQ(r.status, 0) << r.err;
		const json j = parse_json(r);
		EXPECT_EQ(soxi("-r", file), c.rate);
		EXPECT_EQ(soxi("-c", file), c.channels);
		EXPECT_EQ(soxi("-e", file), c.encoding);
		// every produced frame is in the file
		EXPECT_EQ(j["record"]["frames"], j["frames"]);
		EXPECT_EQ(soxi("-s", file), std::to_string(j["frames"].get<uint64_t>()));
		EXPECT_EQ(j["record"]["bytes_dropped"], 0);
		if (std::string(c.file) == "default.wav") { // the extensible header keeps a stereo map
			EXPECT_EQ(j["record"]["channel_map"], true);
		}
	}
}

// Chunks of 1000 bytes in 6-byte frames: the file gets the 166 whole frames of each, and the
// partial frame at the end of each chunk counts as dropped rather than shifting what follows.
// A dropped byte fails the run, with how many and why.
TEST_F(runner_files, record_partial_frames_are_dropped_and_exit_1)
{
	const std::string file = path("odd.wav");
	const run_result r = run_runner({"--json", "--freewheel", "--cycles", "4", "--quantum", "0", "--buffer-bytes",
					 "1000", "--record", file, "test", "audio.format=S24LE"});
	EXPECT_EQ(r.status, 1) << r.err;
	const json j = parse_json(r);
	EXPECT_EQ(j["frames"], 4 * 166);
	EXPECT_EQ(j["record"]["frames"], j["frames"]);
	EXPECT_EQ(j["record"]["bytes_dropped"], 4 * 4);
	const std::string why = "the recording left out 16 bytes of partial frames: chunks that do not end on a "
				"whole frame of 6 bytes";
	EXPECT_NE(r.err.find("quorvel-run: " + why), std::string::npos) << r.err;
	EXPECT_EQ(j["record"]["error"], why);
	EXPECT_EQ(j["exit_status"], 1);
	EXPECT_EQ(j["exit_reason"], "the recording lost bytes of the stream");
	if (have_soxi()) {
		EXPECT_EQ(soxi("-s", file), std::to_string(4 * 166));
	}
}

// Freewheel produces far faster than the file is written: the host waits for the runner rather
// than drop. 128 cycles of 256 KiB are twice the host's recorder ring.
TEST_F(runner_files, freewheel_record_loses_nothing)
{
	const std::string file = path("fast.wav");
	const run_result r = run_runner(
		{"--json", "--freewheel", "--cycles", "128", "--quantum", "65536", "--record", file, "test"});
	ASSERT_EQ(r.status, 0) << r.err;
	const json j = parse_json(r);
	EXPECT_EQ(j["frames"], 128 * 65536);
	EXPECT_EQ(j["record"]["frames"], j["frames"]);
	EXPECT_EQ(j["record"]["bytes_dropped"], 0);
	EXPECT_EQ(r.err.find("lost"), std::string::npos) << r.err;
}

TEST_F(runner_files, record_refuses_what_the_container_cannot_hold)
{
	const struct {
		std::vector<std::string> args;
		const char *file;
		const char *message;
	} cases[] = {
		{{"audio.format=F64LE"}, "x.flac", "the container cannot hold it"},
		{{"audio.format=S8"}, "x.w64", "the container cannot hold it"}, // 8-bit PCM in it is unsigned
		{{"audio.format=U16LE"}, "x.wav", "unsigned PCM only with 8 bits"},
		{{}, "x.unknown", "no sound file container for the extension '.unknown'"},
		{{}, "noextension", "has no extension"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.file);
		const std::string file = path(c.file);
		std::vector<std::string> args{"--json", "--freewheel", "--cycles", "10", "--record", file, "test"};
		args.insert(args.end(), c.args.begin(), c.args.end());
		const run_result r = run_runner(args);
		EXPECT_EQ(r.status, 9) << r.err;
		EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
		const json j = parse_json(r);
		EXPECT_TRUE(j["cycles"].is_null()); // refused before running
		EXPECT_FALSE(std::filesystem::exists(file));
		EXPECT_EQ(j["leaks"], json({{"properties", 0}, {"streams", 0}, {"cores", 0}, {"hooks", 0}}));
	}
}

TEST_F(runner_files, record_file_that_cannot_be_made_exits_1)
{
	const std::string file = path("missing-folder/out.wav");
	const run_result r = run_runner({"--json", "--freewheel", "--cycles", "2", "--record", file, "test"});
	EXPECT_EQ(r.status, 1) << r.err;
	EXPECT_NE(r.err.find("cannot create '" + file + "'"), std::string::npos) << r.err;
	const json j = parse_json(r);
	EXPECT_TRUE(j["cycles"].is_null());
	EXPECT_FALSE(std::filesystem::exists(file));
}

} // namespace
