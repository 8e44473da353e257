// quorvel-validate's HTML page: the SVG writer's axes, the page written from results made up here
// with hostile texts everywhere a module or a user can put one (parsed back with a strict HTML
// parser, it holds exactly the elements of the same page written with plain texts), and the
// built program's page for a failing module.
#include "html_report.h"
#include "plots.h"
#include "report.h"
#include "runner_process.h"
#include "svg.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace qv::validate;
using runner_process::run_result;
using runner_process::run_runner;

// ---- the SVG writer ----

struct tick_case {
	// Shown through SCOPED_TRACE, so a failure inside the loop names the row it came from.
	const char *what;
	// Written in the tables as low end, high end, whether the scale is logarithmic, and a label,
	// which is left empty here.
	svg::axis a;
	// The expected ticks in ascending order, compared by position. An empty list means the axis
	// must get no tick.
	std::vector<double> want;
};

TEST(svg_ticks, linear_and_log_axes_tick_at_round_values)
{
	// The rows pin how the step adapts to the range. On a log axis 1 to 100 gets 1, 2 and 5 in
	// each decade, while 1e-10 to 1e10 takes every third power: it ends at 1e8, because the next
	// one, 1e11, lies above the range. A range whose ends are equal gives no ticks.
	const tick_case cases[] = {
		{"linear, step 2", {0, 10, false, ""}, {0, 2, 4, 6, 8, 10}},
		{"linear, not from zero", {95, 101, false, ""}, {96, 98, 100}},
		{"linear, step 500 (200 would make seven)", {-50, 1000, false, ""}, {0, 500, 1000}},
		{"linear, small steps", {0.0, 0.03, false, ""}, {0, 0.01, 0.02, 0.03}},
		{"log, six decades: powers of ten", {0.05, 20000, true, ""}, {0.1, 1, 10, 100, 1000, 10000}},
		{"log, two decades: 1, 2 and 5", {1, 100, true, ""}, {1, 2, 5, 10, 20, 50, 100}},
		{"log, seven decades: every power", {0.5, 3e6, true, ""}, {1, 10, 100, 1e3, 1e4, 1e5, 1e6}},
		{"log, twenty decades: every third power", {1e-10, 1e10, true, ""}, {1e-10, 1e-7, 1e-4, 1e-1, 1e2, 1e5, 1e8}},
		{"empty range", {3, 3, false, ""}, {}},
	};
	for (const tick_case &c : cases) {
		SCOPED_TRACE(c.what);
		const std::vector<double> got = svg::ticks(c.a);
		// Fatal on purpose: the loop below indexes both lists by the same i, so unequal lengths
		// must stop the test here.
		ASSERT_EQ(got.size(), c.want.size());
		// The tolerance is relative, with 1e-12 added because a billionth of an expected 0 is 0
		// and would demand an exact match at that tick.
		for (size_t i = 0; i < got.size(); i++)
			EXPECT_NEAR(got[i], c.want[i], std::abs(c.want[i]) * 1e-9 + 1e-12) << i;
	}
}

TEST(svg_ticks, tick_text_is_short)
{
	// Thousands, millions and billions are scaled and get a suffix, with the sign kept, so -2500
	// becomes -2.5k. Values below a thousand are written out as they are.
	const std::pair<double, const char *> cases[] = {
		{0, "0"}, {0.5, "0.5"}, {12, "12"}, {1500, "1.5k"}, {20e6, "20M"}, {3e9, "3G"}, {-2500, "-2.5k"}, {0.0213, "0.0213"},
	};
	for (const auto &[v, want] : cases)
		EXPECT_EQ(svg::tick_text(v), want) << v;
}

TEST(svg_canvas, values_map_into_the_plot_area_and_clamp_outside_it)
{
	// The last four numbers are margins around a canvas of 200 by 100: 200 - 10 = 190 is the right
	// edge of the plot area and 100 - 20 = 80 its bottom.
	svg::canvas c(200, 100, 20, 10, 10, 20); // plot area x 20..190, y 10..80
	c.set_x({1, 1000, true, ""});
	c.set_y({0, 10, false, ""});
	EXPECT_DOUBLE_EQ(c.px(1), 20);
	EXPECT_DOUBLE_EQ(c.px(1000), 190);
	// 31.6227766 is the square root of 1000, so it lies 1.5 decades into an axis of 3, and 20 +
	// 170 / 2 = 105. The constant is rounded, hence the tolerance.
	EXPECT_NEAR(c.px(31.6227766), 105, 1e-6) << "the middle of a log axis is the geometric mean";
	// A value past the end of the axis is drawn on the edge, so an outlier stays inside the plot
	// area.
	EXPECT_DOUBLE_EQ(c.px(1e9), 190);
	EXPECT_DOUBLE_EQ(c.px(0), 20) << "0 on a log axis is at its low end";
	// SVG's y grows downwards, so the low end of the axis has the larger coordinate: 0 is at 80,
	// 10 is at 10, and 5 is halfway at 45.
	EXPECT_DOUBLE_EQ(c.py(0), 80);
	EXPECT_DOUBLE_EQ(c.py(10), 10);
	EXPECT_DOUBLE_EQ(c.py(5), 45);
}

TEST(svg_escape, markup_characters_become_references)
{
	EXPECT_EQ(svg::escape("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&#39;");
	// Only markup characters are replaced; valid UTF-8 beyond ASCII passes through byte for byte.
	EXPECT_EQ(svg::escape("\xc3\xa9 plain"), "\xc3\xa9 plain");
}

// ---- the plot data the checks attach ----

TEST(plot_data, growth_is_fitted_over_every_round_and_drawn_thinned)
{
	std::vector<double> heap, flat;
	for (int i = 0; i < 1000; i++) {
		// The jitter alternates between -300 and +300 and nearly cancels over 1000 rounds, so a
		// fit over all of them stays within 0.1 of 64. The first two values are 49700 and 50364,
		// which taken alone would suggest a growth of 664.
		heap.push_back(50000 + 64.0 * i + (i % 2 ? 300 : -300)); // a leak of 64 bytes a round, jittery
		flat.push_back(8);
	}
	growth_plots g;
	// Each call adds one named series to each of the four plots, one plot per measure in argument
	// order: heap is plot 0 and threads is plot 3. Both cores therefore share a plot, as series 0
	// and 1.
	g.add("own core", heap, flat, flat, flat);
	g.add("context core", flat, flat, flat, flat);
	check_result r;
	g.attach(r);
	ASSERT_EQ(r.plots.size(), 4u);
	const plot_series &s = r.plots[0].series.at(0);
	EXPECT_EQ(s.name, "own core");
	EXPECT_NEAR(s.fit_slope, 64, 0.1);
	// Thinning limits the points drawn, not the points fitted: 1000 rounds leave at most 201.
	// Rounds are numbered from 1 on the x axis, and both the first and the last must survive.
	EXPECT_LE(s.x.size(), 201u);
	EXPECT_EQ(s.x.front(), 1);
	EXPECT_EQ(s.x.back(), 1000) << "the last round is always drawn";
	EXPECT_EQ(r.plots[0].series.at(1).fit_slope, 0);
	EXPECT_EQ(r.plots[3].y_label, "threads");
}

TEST(plot_data, realtime_marks_the_percentiles_the_budget_and_the_broken_rules)
{
	// These figures describe one run of 1000 cycles. Its budget, passed below as 21333333 ns, is
	// one quantum: 1024 frames / 48000 Hz = 21.333 ms.
	qv::host::driver_stats s;
	s.cycles = 1000;
	s.quantum = 1024;
	s.rate = 48000;
	s.callback_p50_ns = 700;
	s.callback_p99_ns = 900;
	s.callback_max_ns = 30000000; // over the 21.3 ms budget
	// The two buckets add up to the 1000 cycles. callback_bucket picks the index, so the test does
	// not depend on where the bucket borders lie.
	s.callback_histogram[qv::host::callback_bucket(700)] = 990;
	s.callback_histogram[qv::host::callback_bucket(30000000)] = 10;
	check_result clean;
	add_realtime_plots(clean, s, "own core", 21333333);
	ASSERT_EQ(clean.plots.size(), 1u) << "no rule broke: no cycle strip";
	const plot_data &h = clean.plots[0];
	EXPECT_EQ(h.type, plot_data::kind::histogram);
	// Edges bound the bars on both sides, so n bars need n + 1 edges.
	EXPECT_EQ(h.edges.size(), h.values.size() + 1);
	// Marks are checked by position, so their order matters: index 2 is the maximum and index 3
	// the budget.
	ASSERT_EQ(h.marks.size(), 4u);
	EXPECT_EQ(h.marks[2].label, "max");
	EXPECT_FALSE(h.marks[2].fault) << "over the budget on the wall clock, but no overrun counted";
	EXPECT_FALSE(h.marks[1].fault);
	// Times come in as nanoseconds and are drawn in microseconds: 21333333 / 1000 = 21333.333.
	EXPECT_DOUBLE_EQ(h.marks[3].at, 21333.333);

	// From here the same statistics also carry broken rules, each with the cycle it was first seen
	// in. The histogram's input is unchanged, so a difference in its marks comes from the counts
	// set below.
	s.rt_allocations = 5;
	s.rt_first_allocation_cycle = 417;
	s.rt_first_violation = "pthread_mutex_lock";
	s.rt_first_violation_cycle = 12;
	s.rt_locks = 3;
	s.overruns = 2;
	// The third number is the one the label shows: 25000000 ns is written as 25000.00 us.
	s.first_overrun = {true, 77, 25000000, 26000000};
	s.first_bad_chunk[static_cast<size_t>(qv::host::chunk_rule::size_not_frames)].set = true;
	s.first_bad_chunk[static_cast<size_t>(qv::host::chunk_rule::size_not_frames)].cycle = 5;
	s.first_bad_sample[static_cast<size_t>(qv::host::sample_rule::nan)].set = true;
	s.first_bad_sample[static_cast<size_t>(qv::host::sample_rule::nan)].cycle = 900;
	check_result broken;
	add_realtime_plots(broken, s, "own core", 21333333);
	ASSERT_EQ(broken.plots.size(), 2u);
	EXPECT_TRUE(broken.plots[0].marks[2].fault) << "the max of a run with overruns";
	const plot_data &t = broken.plots[1];
	// The marks follow the kind of rule, not the cycle: allocation at 417, lock at 12, overrun at
	// 77, chunk at 5, sample at 900. The checks below rely on that order.
	ASSERT_EQ(t.marks.size(), 5u);
	EXPECT_EQ(t.marks[0].at, 417);
	EXPECT_NE(t.marks[1].label.find("pthread_mutex_lock"), std::string::npos);
	EXPECT_EQ(t.marks[2].label, "first of 2 overruns (25000.00 us)");
	EXPECT_EQ(t.marks[2].at, 77);
	EXPECT_EQ(t.marks[3].label, "first chunk not whole frames");
	EXPECT_FALSE(t.marks[3].fault) << "a partial frame only warns";
	EXPECT_EQ(t.marks[4].label, "first NaN sample");
	EXPECT_TRUE(t.marks[4].fault);
	// The strip spans the whole run, all 1000 cycles, not just the part up to the last mark.
	EXPECT_EQ(t.x_max, 1000);

	// the driver's record of each kind of call, with its caller, in place of the two counts
	s.rt_calls = {{"stdio", 2, "printf", 33, "stream_process+0x1c (libm.so)"}, {"lock", 0, "", 0, ""}};
	s.fp_env_changes = 1;
	s.fp_env_first_cycle = 8;
	s.fp_env_change = "flush-to-zero on";
	check_result kinds;
	add_realtime_plots(kinds, s, "own core", 21333333);
	const plot_data &k = kinds.plots.at(1);
	// The allocation and lock counts set earlier are still there but give no mark once rt_calls is
	// filled. Its "lock" entry has a count of 0 and draws nothing either, so stdio is the only
	// kind of call marked.
	ASSERT_EQ(k.marks.size(), 5u) << "printf, the floating-point state, the overrun, two chunk and sample rules";
	EXPECT_EQ(k.marks[0].label, "first of 2 stdio calls: printf from stream_process+0x1c (libm.so)");
	EXPECT_EQ(k.marks[0].at, 33);
	EXPECT_EQ(k.marks[1].label, "floating-point state changed: flush-to-zero on");
}

TEST(plot_data, a_grid_cell_keeps_its_worst_verdict_and_every_run_s_figures)
{
	case_grid g("grid", {"a", "b"});
	// Rows are added out of order, and 16 gets its row only through add() below. The plot must
	// still list them by number, with 0 shown as "0 (none)".
	g.add_row(4096);
	g.add_row(0);
	// All three land in the same cell, with the worst in the middle: the later warn must not lower
	// the fail. The title keeps every run in the order added.
	g.add(16, 1, verdict::pass, "first");
	g.add(16, 1, verdict::fail, "second");
	g.add(16, 1, verdict::warn, "third");
	const plot_data p = g.plot();
	EXPECT_EQ(p.rows, (std::vector<std::string>{"0 (none)", "16", "4096"}));
	ASSERT_EQ(p.cells.size(), 1u) << "cases not run have no cell";
	// Cells refer to the sorted rows, so row 1 is 16 although 4096 was added first. Column 1 is
	// "b".
	EXPECT_EQ(p.cells[0].row, 1u);
	EXPECT_EQ(p.cells[0].col, 1u);
	EXPECT_EQ(p.cells[0].verdict, "fail");
	EXPECT_EQ(p.cells[0].title, "pass: first\nfail: second\nwarn: third");
}

TEST(plot_data, outcome_bars_of_a_failed_batch_show_the_failure_and_its_input)
{
	check_result done;
	// Figures are text, and the bars take their numbers from the ones named in the call. "trials"
	// is not named there, so it gets no bar.
	done.figures = {{"accepted", "362"}, {"refused", "822"}, {"trials", "1187"}};
	add_outcome_bars(done, "t", {{"accepted", "accepted"}, {"refused", "refused"}});
	ASSERT_EQ(done.plots.size(), 1u);
	EXPECT_EQ(done.plots[0].values, (std::vector<double>{362, 822}));

	check_result failed;
	failed.v = verdict::fail;
	failed.input = "node.name=\xff";
	// A failed batch has no accepted or refused figures, so the bars fall back to what happened
	// before the failure: of 40 trials, 39 passed and one failed.
	failed.figures = {{"trials", "40"}, {"trial", "input 39 of 592 (own core)"}};
	add_outcome_bars(failed, "t", {{"accepted", "accepted"}, {"refused", "refused"}});
	ASSERT_EQ(failed.plots.size(), 1u);
	const plot_data &p = failed.plots[0];
	EXPECT_EQ(p.labels, (std::vector<std::string>{"passed before the failure", "failed"}));
	EXPECT_EQ(p.values, (std::vector<double>{39, 1}));
	EXPECT_EQ(p.cells.at(1).verdict, "fail");
	// The 0xff byte reaches the note unchanged. Plot data holds raw text, and making it fit for
	// HTML is left to the page writer.
	EXPECT_EQ(p.note, "failed: input 39 of 592 (own core); the failing input: node.name=\xff");
}

// ---- the page from made-up results ----

// Texts a module or a user hands over: terminal escapes, bytes that are not UTF-8, characters
// that reorder text (the ones the text and JSON reports' tests use), and markup of every kind a
// page could take for its own.
const std::vector<std::string> &hostile_texts()
{
	// The text with a NUL in it is built with an explicit length of 8, since a plain literal would
	// end at the NUL and lose "byte".
	static const std::vector<std::string> texts = {
		"mic\x1b[31m",
		"a=[ 1 # \x1b[2J\t\x7f note",
		"b=[ \"\xc3\xa9\" # \xff\xc3",
		"\x1b[31mred\rX\xe2\x80\xaeY\xc0\xaf",
		"\x1b]0;title\x07\xe2\x81\xa6x",
		"m\x1b[7m\xff\r",
		std::string("nul\0byte", 8),
		"</td></tr></tbody></table><script>alert(1)</script>",
		"\"><img src=x onerror=alert(1)>",
		"' onmouseover='alert(1)",
		"</title></svg></style><b>bold</b>",
		"<!-- comment --><![CDATA[ x ]]>",
		"&amp; &lt;x&gt; &#0; &bogus;",
		"<svg><foreignObject><iframe src=\"http://example.invalid/\"></iframe></foreignObject></svg>",
		"</pre></details></section></main></body></html><p>after",
	};
	return texts;
}

// Every text of the battery from next(): the hostile ones in turn, or plain ones.
battery made_up_battery(const std::function<std::string()> &next)
{
	// Static because the battery holds only pointers: each outcome points to its check_def, and
	// that points to the characters of its id. Both must outlive this call.
	static check_def defs[3];
	static std::string ids[3];
	battery b;
	b.module = next();
	b.args = next();
	b.has_args = true;
	b.seed = 42;
	b.date = next();
	b.host_version = next();
	// The failure is neither first nor last here, so a page that lists it first must have sorted
	// the outcomes.
	const verdict verdicts[] = {verdict::pass, verdict::fail, verdict::warn};
	for (int i = 0; i < 3; i++) {
		// the real ids are the validator's own; these only check that an id would be escaped too
		ids[i] = "check" + std::to_string(i) + next();
		defs[i] = {ids[i].c_str(), "a check", nullptr};
		check_result r;
		r.v = verdicts[i];
		r.reason = next();
		r.input = next();
		// Braced lists are evaluated left to right, so next() fills the places in a fixed order
		// and two batteries made here differ only in their texts.
		r.figures = {{next(), next()}, {"output", next()}};
		plot_data h;
		h.type = plot_data::kind::histogram;
		h.title = next();
		h.x_label = next();
		h.y_label = next();
		// Both axes are logarithmic while one bar below has the value 0, which has no logarithm,
		// so the page must cope with an empty bucket.
		h.log_x = h.log_y = true;
		h.edges = {1, 2, 4, 8, 16};
		h.values = {3, 0, 100, 1};
		h.marks = {{next(), 3, false}, {next(), 12, true}};
		h.note = next();
		plot_data l;
		l.type = plot_data::kind::lines;
		l.title = next();
		l.x_label = "round";
		l.y_label = "bytes";
		// The fit belongs to its points: 10, 12, 13, 15 over 0 to 3 have the least-squares slope 8
		// / 5 = 1.6 and the intercept 12.5 - 1.6 * 1.5 = 10.1. The second series has no fit.
		l.series = {{next(), {0, 1, 2, 3}, {10, 12, 13, 15}, true, 1.6, 10.1}, {next(), {0, 1, 2, 3}, {5, 5, 5, 5}, false}};
		l.marks = {{next(), 2, true}};
		plot_data bars;
		bars.type = plot_data::kind::bars;
		bars.title = next();
		bars.labels = {next(), next()};
		bars.values = {7, 1};
		// The second verdict is a made-up text too, so the page also meets a verdict that is none
		// of the known words.
		bars.cells = {{0, 0, "pass", {}}, {1, 0, next(), {}}};
		plot_data g;
		g.type = plot_data::kind::grid;
		g.title = next();
		g.rows = {next(), next()};
		g.cols = {next(), next(), next()};
		g.row_label = next();
		g.col_label = next();
		// The last cell, at row 9 and column 9, lies outside this grid of 2 rows and 3 columns.
		// The page has to be written all the same.
		g.cells = {{0, 0, "fail", next()}, {1, 2, next(), next()}, {9, 9, "pass", next()}};
		r.plots = {h, l, bars, g};
		b.outcomes.push_back({&defs[i], r, std::chrono::milliseconds(10 * i)});
		// Only the failure gets a command to run it again, made from the battery's own arguments,
		// so module and args must be set before this point.
		if (r.v == verdict::fail)
			b.outcomes.back().reproduce = reproduce_command(b, defs[i]);
	}
	return b;
}

std::string temp_path(const char *name)
{
	// The process id keeps test processes running side by side from writing over each other's
	// pages.
	return (testing::TempDir() + "/" + std::to_string(getpid()) + "-" + name);
}

std::string write_page(const battery &b, const char *name)
{
	const std::string path = temp_path(name);
	std::string error;
	// Not an ASSERT: gtest's fatal checks work only in functions returning void, and this one
	// returns the path.
	EXPECT_TRUE(write_html(path, b, &error)) << error;
	return path;
}

// The elements of the page at path as Debian's html5lib parses it in strict mode, one a line;
// fails the test on a parse error.
std::string elements(const std::string &path)
{
	// Debian's python3, where python3-html5lib installs; its complaint goes to the test's stderr
	const std::string cmd = "/usr/bin/python3 " QV_SOURCE_DIR "/tests/html_elements.py '" + path + "'";
	FILE *p = popen(cmd.c_str(), "r");
	if (p == nullptr) {
		ADD_FAILURE() << "popen: " << cmd;
		return {};
	}
	std::string out;
	char buf[4096];
	size_t n;
	// Reads to the end before pclose, so the parser cannot block on a full pipe. Appending by
	// count keeps the output whole whatever bytes it holds.
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		out.append(buf, n);
	// pclose returns a wait status, not an exit code, so WIFEXITED has to hold before WEXITSTATUS
	// means anything.
	const int status = pclose(p);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
		<< "strict parse of " << path << " failed (python3-html5lib: scripts/setup.sh installs it)";
	return out;
}

std::string read_file(const std::string &path)
{
	// Binary mode keeps every byte as written, NULs included, which the search for raw control
	// bytes needs. A file that cannot be opened reads as an empty string.
	std::ifstream f(path, std::ios::binary);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

TEST(html_page, hostile_texts_make_no_element_of_their_own)
{
	size_t k = 0;
	// The texts are dealt out in turn, starting over at the end of the list. A battery asks for
	// 100, 4 of its own and 32 for each of 3 checks, so each of the 15 texts turns up at least six
	// times.
	const battery hostile = made_up_battery([&] { return hostile_texts()[k++ % hostile_texts().size()]; });
	size_t n = 0;
	const battery plain = made_up_battery([&] { return "text" + std::to_string(n++); });
	ASSERT_EQ(k, n) << "the same places filled";
	ASSERT_GT(k, 2 * hostile_texts().size()) << "each hostile text in more than one place";

	const std::string hostile_path = write_page(hostile, "hostile.html");
	const std::string plain_path = write_page(plain, "plain.html");
	const std::string want = elements(plain_path);
	const std::string got = elements(hostile_path);
	// Two empty lists would compare equal, so a parser that printed nothing must not count as a
	// match.
	ASSERT_FALSE(want.empty());
	EXPECT_EQ(got, want);
	// the plain page has what the page writes: rows, plots, a reproducer for the failure
	EXPECT_NE(want.find("tr class data-check class=check pass"), std::string::npos) << want;
	EXPECT_NE(want.find("tr class data-check class=check fail"), std::string::npos) << want;
	EXPECT_NE(want.find("svg}svg aria-label class height role viewBox width"), std::string::npos) << want;
	EXPECT_NE(want.find("svg}polyline class points class=series s0 fit"), std::string::npos) << want;
	EXPECT_NE(want.find("svg}rect class height width x y class=cell fail"), std::string::npos) << want;
	EXPECT_NE(want.find("details"), std::string::npos);
	const std::string page = read_file(hostile_path);
	for (const char *raw : {"<script", "<img", "<iframe", "<b>", "<!--", "\x1b", "\xff", "\x07"})
		EXPECT_EQ(page.find(raw), std::string::npos) << raw;
	// Searched as a char, because a C string holding only a NUL is empty and would be found in any
	// page.
	EXPECT_EQ(page.find('\0'), std::string::npos);
	std::remove(hostile_path.c_str());
	std::remove(plain_path.c_str());
}

TEST(html_page, failures_come_first_with_their_reproducer_and_explanation)
{
	size_t n = 0;
	// Short numbered texts make the ids start with "check0t", "check1t" and "check2t", which the
	// searches below use to tell the checks apart.
	const battery b = made_up_battery([&] { return "t" + std::to_string(n++); });
	const std::string page = html_page(b);
	const size_t fail_row = page.find("<tr class=\"check fail\""), warn_row = page.find("<tr class=\"check warn\""),
		     pass_row = page.find("<tr class=\"check pass\"");
	ASSERT_NE(fail_row, std::string::npos);
	EXPECT_LT(fail_row, warn_row);
	EXPECT_LT(warn_row, pass_row);
	EXPECT_NE(page.find("run again: <code>quorvel-validate --only check1t"), std::string::npos);
	EXPECT_EQ(page.find("--only check0t"), std::string::npos) << "no reproducer for a pass";
	EXPECT_NE(page.find("<details><summary>what it proves</summary><pre>a check</pre>"), std::string::npos)
		<< "a check the doc does not know falls back to its one-line description";
	// Comes from the made-up lines plot: the slope 1.6, with its labels "bytes" and "round" as the
	// unit.
	EXPECT_NE(page.find("fitted growth +1.600 bytes per round"), std::string::npos);
	EXPECT_NE(page.find("<title>"), std::string::npos);
	// self-contained: nothing to run, nothing to fetch, every link inside the page
	for (const char *outside : {"<script", "<link", "<img", "<iframe", " src=", "url("})
		EXPECT_EQ(page.find(outside), std::string::npos) << outside;
	size_t links = 0;
	// Looks at each href in turn and requires its value to begin with #. The 7 characters compared
	// are href=" and the #.
	for (size_t at = page.find("href=\""); at != std::string::npos; at = page.find("href=\"", at + 1), links++)
		EXPECT_EQ(page.compare(at, 7, "href=\"#"), 0) << page.substr(at, 40);
	EXPECT_EQ(links, b.outcomes.size()) << "a link from each row to its section";
}

// A child hands its result over as JSON: the plots come through whole.
TEST(html_page, plots_survive_the_json_a_child_hands_over)
{
	size_t n = 0;
	const battery b = made_up_battery([&] { return "t" + std::to_string(n++); });
	// Outcome 1 is the failing one. Its four plots are a histogram, lines, bars and a grid, so
	// each kind makes the round trip.
	const check_result &want = b.outcomes[1].result;
	check_result got;
	ASSERT_TRUE(result_from_json(json_text(result_to_json(want), -1), &got));
	ASSERT_EQ(got.plots.size(), want.plots.size());
	for (size_t i = 0; i < want.plots.size(); i++) {
		const plot_data &w = want.plots[i], &g = got.plots[i];
		EXPECT_EQ(g.type, w.type);
		EXPECT_EQ(g.title, w.title);
		EXPECT_EQ(g.edges, w.edges);
		EXPECT_EQ(g.values, w.values);
		EXPECT_EQ(g.labels, w.labels);
		EXPECT_EQ(g.rows, w.rows);
		EXPECT_EQ(g.cols, w.cols);
		ASSERT_EQ(g.series.size(), w.series.size());
		for (size_t s = 0; s < w.series.size(); s++) {
			EXPECT_EQ(g.series[s].y, w.series[s].y);
			EXPECT_EQ(g.series[s].fit, w.series[s].fit);
			EXPECT_EQ(g.series[s].fit_slope, w.series[s].fit_slope);
		}
		ASSERT_EQ(g.marks.size(), w.marks.size());
		for (size_t m = 0; m < w.marks.size(); m++)
			EXPECT_EQ(g.marks[m].fault, w.marks[m].fault);
		ASSERT_EQ(g.cells.size(), w.cells.size());
		for (size_t c = 0; c < w.cells.size(); c++) {
			EXPECT_EQ(g.cells[c].row, w.cells[c].row);
			EXPECT_EQ(g.cells[c].title, w.cells[c].title);
		}
		EXPECT_EQ(g.note, w.note);
	}
	// Covers what the loop above does not compare field by field: the page is written again with
	// the restored result in place of the original, and must come out identical.
	EXPECT_EQ(html_page(b), [&] {
		battery c = b;
		c.outcomes[1].result = got;
		return html_page(c);
	}());
}

// ---- the built program ----

TEST(html_program, a_failing_module_s_page_parses_and_shows_the_broken_rule)
{
	const std::string path = temp_path("rt-alloc.html");
	const run_result r =
		run_runner({"--jobs", "2", "--seed", "3", "--only", "process.realtime", "--html", path, "broken-rt-alloc"});
	// Exit status 1 means that a check failed; the page is written nevertheless.
	EXPECT_EQ(r.status, 1) << r.out << r.err;
	const std::string parsed = elements(path);
	EXPECT_NE(parsed.find("tr class data-check class=check fail"), std::string::npos) << parsed;
	const std::string page = read_file(path);
	EXPECT_NE(page.find("data-check=\"process.realtime\""), std::string::npos);
	// Each core mode has its own histogram, named in the title.
	EXPECT_NE(page.find("callback time, own core"), std::string::npos);
	EXPECT_NE(page.find("callback time, context core"), std::string::npos);
	EXPECT_NE(page.find("<g class=\"mark fault\">"), std::string::npos) << "the first allocation's cycle";
	// The command keeps what decides the result, the check and the seed, and leaves out --jobs and
	// --html.
	EXPECT_NE(page.find("run again: <code>quorvel-validate --only process.realtime --seed 3 broken-rt-alloc"),
		  std::string::npos);
	std::remove(path.c_str());
}

struct page_case {
	const char *module;
	// Placed between the options common to all cases and the module's name.
	std::vector<std::string> options;
	const char *failing; // the check whose row comes first, failed
	const char *drawn;   // what its plot draws, in the page's markup
};

// Pages of modules that fail in other ways: a crash in init (its output among the figures, the
// failing input under the bars), a chunk outside its block (a failed cell of the grid), a leak,
// an exit() in init under --in-process.
TEST(html_program, failing_modules_pages_parse_with_their_failure_first_and_drawn)
{
	const page_case cases[] = {
		{"broken-crash-arg", {"--only", "init.arguments"}, "init.arguments", "the failing input: "},
		{"broken-big-chunk", {"--only", "process.quanta"}, "process.quanta", "class=\"cell fail\""},
		{"broken-leak-props", {"--only", "lifecycle.*", "--rounds", "20"}, "lifecycle.loop", "<section class=\"check\""},
		// the module calls exit() in the validator's own process: the page is written all the same
		{"broken-exit-init", {"--in-process", "--only", "init.*"}, "init.arguments", "--in-process broken-exit-init</code>"},
	};
	for (const page_case &c : cases) {
		SCOPED_TRACE(c.module);
		const std::string path = temp_path((std::string(c.module) + ".html").c_str());
		// The module's name has to come last, since what follows it on the command line is taken
		// as the module's own arguments.
		std::vector<std::string> args = {"--jobs", "2", "--seed", "11", "--html", path};
		args.insert(args.end(), c.options.begin(), c.options.end());
		args.push_back(c.module);
		const run_result r = run_runner(args);
		EXPECT_EQ(r.status, 1) << r.out << r.err;
		const std::string parsed = elements(path);
		const std::string page = read_file(path);
		const size_t first_row = page.find("<tr class=\"check ");
		// Compares the start of the page's first check row with a failed row for the expected
		// check. Without such a row first_row is npos, and compare throws std::out_of_range, which
		// gtest reports as a failure.
		EXPECT_EQ(page.compare(first_row, std::string("<tr class=\"check fail\" data-check=\"").size() + strlen(c.failing),
				       std::string("<tr class=\"check fail\" data-check=\"") + c.failing),
			  0)
			<< page.substr(first_row, 200);
		EXPECT_NE(page.find(c.drawn), std::string::npos);
		std::remove(path.c_str());
	}
}

TEST(html_program, an_unloadable_module_still_gets_its_page_and_a_bad_path_is_said)
{
	const std::string path = temp_path("unloadable.html");
	const run_result r = run_runner({"--html", path, "/nonexistent/module.so"});
	// A module that cannot be loaded has a status of its own, 3, apart from the 1 of a failed
	// check.
	EXPECT_EQ(r.status, 3) << r.err;
	EXPECT_NE(elements(path).find("p class class=load-error"), std::string::npos);
	std::remove(path.c_str());

	const run_result bad = run_runner({"--only", "library.exports", "--html", "/nonexistent/dir/page.html", "velloc"});
	// The page is an extra: failing to write it is reported on stderr, while the exit status still
	// tells only how the checks went.
	EXPECT_EQ(bad.status, 0);
	EXPECT_NE(bad.err.find("cannot write /nonexistent/dir/page.html"), std::string::npos) << bad.err;
}

} // namespace
