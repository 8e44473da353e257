// quorvel-validate's reports written from one battery shaped like velloc's (10 checks; two
// callback-time histograms of 128 buckets, four growth plots of 2 x 200 points, a 14 x 6 grid of
// cases, two outcome bar plots, the figures): the HTML page beside the JSON report of the same
// results as the limit row. The page's size is the counter "bytes".
#include "html_report.h"
#include "report.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace qv::validate;

// The ids decide in velloc_like which plots a check gets, so changing one here without its
// comparison there drops those plots from both reports. Outcomes keep pointers to these entries,
// so the array has to outlive every battery.
const check_def defs[] = {
	{"library.exports", "exports", nullptr},	  {"library.scan-time", "scan time", nullptr},
	{"init.arguments", "arguments", nullptr},	  {"init.faults", "faults", nullptr},
	{"lifecycle.loop", "loop", nullptr},		  {"lifecycle.instances", "instances", nullptr},
	{"unload.events", "events", nullptr},		  {"process.realtime", "realtime", nullptr},
	{"process.output", "output", nullptr},		  {"process.quanta", "quanta", nullptr},
};

// Every value is fixed or computed from a loop index, with no clock or random source, so both rows
// format equal batteries and "bytes" changes only when a report's output does.
battery velloc_like()
{
	battery b;
	b.module = "velloc";
	b.seed = 5;
	b.date = "2026-12-21 14:14:45 UTC";
	b.host_version = "quorvel-validate 0.1.0, host library 0.3";
	for (const check_def &d : defs) {
		check_result r;
		for (int i = 0; i < 10; i++)
			r.figures.emplace_back("own.figure_" + std::to_string(i), std::to_string(1000 + i * 37));
		const std::string id = d.id;
		if (id == "process.realtime")
			for (const char *mode : {"own core", "context core"}) {
				plot_data h;
				h.type = plot_data::kind::histogram;
				h.title = std::string("callback time, ") + mode;
				h.log_x = h.log_y = true;
				// 129 edges bound 128 buckets. They grow as squares from 0.001 to 0.001 * 129 *
				// 129 = 16.641; starting above zero matters because the x axis is logarithmic.
				for (int k = 0; k <= 128; k++)
					h.edges.push_back(0.001 * (k + 1) * (k + 1));
				// Only buckets 21 to 59 hold counts, for example 21 * 7919 % 5000 = 1299. The rest
				// are zero, which the logarithmic y axis has to cope with.
				for (int k = 0; k < 128; k++)
					h.values.push_back(k > 20 && k < 60 ? (k * 7919) % 5000 : 0);
				h.marks = {{"p50", 0.07, false}, {"p99", 0.08, false}, {"max", 68.8, false}, {"budget", 21333, false}};
				h.note = "100000 cycles";
				r.plots.push_back(h);
			}
		if (id == "lifecycle.loop")
			for (int m = 0; m < 4; m++) {
				plot_data l;
				l.type = plot_data::kind::lines;
				l.title = "measure " + std::to_string(m);
				l.x_label = "round";
				for (int s = 0; s < 2; s++) {
					plot_series ps;
					ps.name = s ? "own core" : "context core";
					ps.fit = true;
					for (int k = 0; k < 200; k++) {
						ps.x.push_back(k * 5);
						// A rise of 70 per point, or 14 per unit of x, under a sawtooth below 400,
						// so the fit has a slope to find and scatter around it. The last point is
						// 90000 + 13930 + 169 = 104099.
						ps.y.push_back(90000 + k * 70 + (k * 31) % 400);
					}
					l.series.push_back(ps);
				}
				r.plots.push_back(l);
			}
		if (id == "process.quanta") {
			plot_data g;
			g.type = plot_data::kind::grid;
			g.cols = {"smaller x1", "smaller x64", "equal x1", "equal x64", "larger x1", "larger x64"};
			for (size_t k = 0; k < 14; k++) {
				g.rows.push_back(std::to_string(k * 512));
				// One cell per row, its column cycling through the six, so 14 of the 84 positions
				// are filled: k = 7 lands in row 7, column 1, with quantum 3584.
				g.cells.push_back({k, k % 6, "pass",
						   "pass: quantum " + std::to_string(k * 512) +
							   ", block 4096 bytes (equal than quantum x frame), 64 buffers, own core; "
							   "8 cycles, 8 chunks queued, 0 not whole frames"});
			}
			r.plots.push_back(g);
		}
		if (id == "init.arguments" || id == "init.faults") {
			plot_data p;
			p.type = plot_data::kind::bars;
			p.labels = {"init accepted", "refused with an errno"};
			p.values = {362, 822};
			p.cells = {{0, 0, "pass", {}}, {1, 0, "pass", {}}};
			r.plots.push_back(p);
		}
		// The address is that of the static table entry, since d is a reference into defs.
		b.outcomes.push_back({&d, r, std::chrono::milliseconds(12)});
	}
	return b;
}

void html_page_row(benchmark::State &state)
{
	// Built before the loop, so the time covers formatting the page and freeing its string, not
	// making the data.
	const battery b = velloc_like();
	size_t bytes = 0;
	for (auto _ : state) {
		const std::string page = html_page(b);
		bytes = page.size();
		benchmark::DoNotOptimize(page.data());
	}
	state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(html_page_row)->Name("html_page")->Unit(benchmark::kMicrosecond);

// The limit row: the JSON report of the same results (plots included), as --json prints it.
void json_report_row(benchmark::State &state)
{
	const battery b = velloc_like();
	size_t bytes = 0;
	for (auto _ : state) {
		// Both steps are timed: converting the battery to JSON and printing it as text.
		const std::string text = json_text(to_json(b));
		bytes = text.size();
		benchmark::DoNotOptimize(text.data());
	}
	state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(json_report_row)->Name("limit_json_report")->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
