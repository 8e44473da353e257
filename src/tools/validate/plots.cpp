/*
 * Builds the plot data that checks attach to their results; nothing is drawn here. Realtime checks
 * get a callback histogram and a timeline of broken rules, growth checks get one line per mode
 * with a fitted slope, and trial checks get bars read back from figures already in the result.
 * case_grid and growth_plots collect measurements over several runs first, and are turned into
 * plots once at the end. Outcome bars depend on order: the figures, the verdict and the input must
 * be in the result before they are added.
 */
#include "plots.h"

#include <algorithm>
#include <cstdio>

namespace qv::validate {
namespace {

std::string us_text(double ns)
{
	char buf[64];
	snprintf(buf, sizeof(buf), "%.2f us", ns / 1e3);
	return buf;
}

const std::string *figure(const check_result &r, const std::string &name)
{
	for (const auto &[k, v] : r.figures)
		if (k == name)
			return &v;
	return nullptr;
}

// Reads a figure as a count, or gives -1 when it is missing, empty or followed by other text: "12"
// gives 12, "12 of 20" gives -1. Callers test for a negative value to leave the bar out.
double whole(const std::string *text)
{
	if (text == nullptr)
		return -1;
	char *end = nullptr;
	const unsigned long long v = strtoull(text->c_str(), &end, 10);
	return end != text->c_str() && *end == '\0' ? static_cast<double>(v) : -1;
}

// Orders verdicts from best to worst so that a grid cell can keep the worst one it was given. A
// skip outranks a pass, and an unknown value counts as a failure.
int rank(verdict v)
{
	switch (v) {
	case verdict::pass: return 0;
	case verdict::skip: return 1;
	case verdict::warn: return 2;
	case verdict::fail: return 3;
	}
	return 3;
}

struct fit_line {
	double slope = 0, intercept = 0;
};

// The least-squares line through (i + 1, y[i]): the value after round i + 1.
fit_line least_squares(const std::vector<double> &y)
{
	// For the values 10, 12, 14 the means are x = 2 and y = 12, sxy is 4 and sxx is 2, so the
	// slope is 2 and the intercept 8.
	const size_t n = y.size();
	fit_line f;
	if (n == 0)
		return f;
	const double mx = static_cast<double>(n + 1) / 2;
	double my = 0;
	for (const double v : y)
		my += v;
	my /= static_cast<double>(n);
	double sxy = 0, sxx = 0;
	for (size_t i = 0; i < n; i++) {
		const double dx = static_cast<double>(i + 1) - mx;
		sxy += dx * (y[i] - my);
		sxx += dx * dx;
	}
	// A single value has no spread in x, so the slope is 0 and the line is flat at that value.
	f.slope = sxx > 0 ? sxy / sxx : 0;
	f.intercept = my - f.slope * mx;
	return f;
}

} // namespace

void add_realtime_plots(check_result &r, const host::driver_stats &s, const std::string &mode, double budget_ns)
{
	plot_data h;
	h.type = plot_data::kind::histogram;
	h.title = "callback time, " + mode;
	h.x_label = "callback time (us)";
	h.y_label = "cycles";
	h.log_x = true;
	h.log_y = true;
	// The loop includes callback_buckets itself, because n buckets need n + 1 edges; the last
	// floor closes the last bucket. Edges are turned from nanoseconds into microseconds, as are
	// the marks.
	for (size_t b = 0; b <= host::callback_buckets; b++)
		h.edges.push_back(static_cast<double>(host::callback_bucket_floor_ns(b)) / 1e3);
	for (size_t b = 0; b < host::callback_buckets; b++)
		h.values.push_back(static_cast<double>(s.callback_histogram[b]));
	h.marks.push_back({"p50", static_cast<double>(s.callback_p50_ns) / 1e3, false});
	h.marks.push_back({"p99", static_cast<double>(s.callback_p99_ns) / 1e3, false});
	// red when the check counted overruns (on the thread's CPU time): a wall-clock max above the
	// budget alone may be the machine's preemption
	const bool over = s.overruns != 0 && budget_ns > 0 && static_cast<double>(s.callback_max_ns) > budget_ns;
	h.marks.push_back({"max", static_cast<double>(s.callback_max_ns) / 1e3, over});
	if (budget_ns > 0)
		h.marks.push_back({"budget", budget_ns / 1e3, false});
	h.note = std::to_string(s.cycles) + " cycles: p50 " + us_text(static_cast<double>(s.callback_p50_ns)) + ", p99 " +
		 us_text(static_cast<double>(s.callback_p99_ns)) + ", max " +
		 us_text(static_cast<double>(s.callback_max_ns)) +
		 (budget_ns > 0 ? ", budget " + us_text(budget_ns) + " (" + std::to_string(s.quantum) + " frames at " +
					  std::to_string(s.rate) + " Hz)"
				: std::string());
	r.plots.push_back(std::move(h));

	plot_data t;
	t.type = plot_data::kind::lines;
	t.title = "cycles where a rule broke, " + mode;
	t.x_label = "cycle";
	t.x_min = 0;
	// At least 1, so that the axis has an extent even when no cycle ran.
	t.x_max = static_cast<double>(std::max<uint64_t>(s.cycles, 1));
	// each kind of call the thread must not make, at its first call (and who made it)
	for (const auto &k : s.rt_calls)
		if (k.count != 0)
			t.marks.push_back({"first of " + std::to_string(k.count) + " " + k.kind + " calls: " + k.first +
						   (k.caller.empty() ? std::string() : " from " + k.caller),
					   static_cast<double>(k.first_cycle), true});
	// The totals are used only when there is no list of calls by kind; with one, these marks would
	// repeat what is already shown.
	if (s.rt_calls.empty()) {
		if (s.rt_allocations != 0)
			t.marks.push_back({"first of " + std::to_string(s.rt_allocations) + " allocations",
					   static_cast<double>(s.rt_first_allocation_cycle), true});
		if (!s.rt_first_violation.empty())
			t.marks.push_back({"first " + s.rt_first_violation + " (" + std::to_string(s.rt_locks) + " locks, " +
						   std::to_string(s.rt_blocking_calls) + " blocking calls)",
					   static_cast<double>(s.rt_first_violation_cycle), true});
	}
	if (s.fp_env_changes != 0)
		t.marks.push_back({"floating-point state changed: " + s.fp_env_change,
				   static_cast<double>(s.fp_env_first_cycle), true});
	if (s.signal_mask_changes != 0)
		t.marks.push_back({"signal mask changed: " + s.signal_mask_change,
				   static_cast<double>(s.signal_mask_first_cycle), true});
	// The label gives the thread's CPU time, or the wall time when no CPU time was recorded.
	if (s.first_overrun.set)
		t.marks.push_back({"first of " + std::to_string(s.overruns) + " overruns (" +
					   us_text(static_cast<double>(s.first_overrun.cpu_ns != 0 ? s.first_overrun.cpu_ns
												  : s.first_overrun.wall_ns)) +
					   ")",
				   static_cast<double>(s.first_overrun.cycle), true});
	// The names are matched to host::chunk_rule by position, so they must follow its order. The
	// loop stops at the shorter of the two, which leaves a rule without a name unmarked.
	static constexpr const char *chunk_rules[] = {"chunk outside its block", "chunk stride", "chunk offset",
						      "chunk not whole frames", "chunk frame count"};
	for (size_t i = 0; i < host::chunk_rule_count && i < std::size(chunk_rules); i++)
		if (s.first_bad_chunk[i].set)
			// a partial frame is only a warning
			t.marks.push_back({std::string("first ") + chunk_rules[i], static_cast<double>(s.first_bad_chunk[i].cycle),
					   i != static_cast<size_t>(host::chunk_rule::size_not_frames)});
	// Same pairing by position with host::sample_rule. A sample beyond 1 is the one drawn as a
	// warning.
	static constexpr const char *sample_rules[] = {"NaN sample", "infinite sample", "subnormal sample",
						       "sample beyond 1"};
	for (size_t i = 0; i < host::sample_rule_count && i < std::size(sample_rules); i++)
		if (s.first_bad_sample[i].set)
			t.marks.push_back({std::string("first ") + sample_rules[i], static_cast<double>(s.first_bad_sample[i].cycle),
					   i != static_cast<size_t>(host::sample_rule::beyond_one)});
	if (t.marks.empty())
		return; // nothing to mark: the histogram says it all
	t.note = "each mark is the first cycle a rule broke in (red), or a warning's (black)";
	r.plots.push_back(std::move(t));
}

void growth_plots::add(const std::string &mode, const std::vector<double> &heap, const std::vector<double> &maps,
		       const std::vector<double> &fds, const std::vector<double> &threads)
{
	// The order heap, maps, fds, threads must match the measures table in attach, which picks a
	// measure by index alone.
	modes_.push_back({mode, {heap, maps, fds, threads}});
}

void growth_plots::attach(check_result &r) const
{
	static constexpr struct {
		const char *title, *unit;
	} measures[] = {
		{"heap over the rounds", "bytes"},
		{"memory mappings over the rounds", "mappings"},
		{"open descriptors over the rounds", "descriptors"},
		{"threads over the rounds", "threads"},
	};
	constexpr size_t max_points = 200;
	for (size_t k = 0; k < std::size(measures); k++) {
		plot_data p;
		p.type = plot_data::kind::lines;
		p.title = measures[k].title;
		p.x_label = "round";
		p.y_label = measures[k].unit;
		for (const measure &m : modes_) {
			const std::vector<double> &y = m.values[k];
			if (y.empty())
				continue;
			plot_series s;
			s.name = m.mode;
			s.fit = true;
			// The fit uses each round, before the points are thinned, so the stated slope does not
			// depend on which points are drawn.
			const fit_line f = least_squares(y);
			s.fit_slope = f.slope;
			s.fit_intercept = f.intercept;
			// Rounding up keeps the plot near 200 points: 450 rounds give a step of 3, so 150
			// points and then the last round, 151 in all. The last round is added so that the line
			// reaches the end of the run.
			const size_t every = std::max<size_t>(1, (y.size() + max_points - 1) / max_points);
			for (size_t i = 0; i < y.size(); i++)
				if (i % every == 0 || i + 1 == y.size()) {
					s.x.push_back(static_cast<double>(i + 1));
					s.y.push_back(y[i]);
				}
			p.series.push_back(std::move(s));
		}
		if (!p.series.empty())
			r.plots.push_back(std::move(p));
	}
}

void add_outcome_bars(check_result &r, const std::string &title,
		      const std::vector<std::pair<std::string, std::string>> &outcome_figures)
{
	plot_data p;
	p.type = plot_data::kind::bars;
	p.title = title;
	p.x_label = "trials";
	for (const auto &[name, label] : outcome_figures) {
		const double n = whole(figure(r, name));
		if (n < 0)
			continue;
		p.labels.push_back(label);
		p.values.push_back(n);
		p.cells.push_back({p.labels.size() - 1, 0, "pass", {}});
	}
	if (r.v == verdict::fail) {
		// the counts are written once every trial ran: a failure stops the trials first
		const double trials = whole(figure(r, "trials"));
		// With no counts written, the number of trials stands in for them: a failure in trial 8
		// gives 7 passed and 1 failed. If the first trial failed there is no bar for passes.
		if (p.labels.empty() && trials > 1) {
			p.labels.push_back("passed before the failure");
			p.values.push_back(trials - 1);
			p.cells.push_back({0, 0, "pass", {}});
		}
		p.labels.push_back("failed");
		p.values.push_back(1);
		p.cells.push_back({p.labels.size() - 1, 0, "fail", {}});
		if (const std::string *trial = figure(r, "trial"))
			p.note = "failed: " + *trial;
		if (!r.input.empty())
			p.note += (p.note.empty() ? "" : "; ") + std::string("the failing input: ") + r.input;
	}
	if (!p.labels.empty())
		r.plots.push_back(std::move(p));
}

case_grid::case_grid(std::string title, std::vector<std::string> cols) : title_(std::move(title)), cols_(std::move(cols))
{
}

void case_grid::add_row(uint32_t quantum)
{
	// try_emplace leaves an existing row alone, so results already in it survive. A row added
	// without results still appears in the plot, with its cells shown as not run.
	rows_.try_emplace(quantum, cols_.size());
}

void case_grid::add(uint32_t quantum, size_t col, verdict v, const std::string &figures)
{
	add_row(quantum);
	if (col >= cols_.size())
		return;
	cell &c = rows_[quantum][col];
	// Several runs may land in one cell: it keeps the worst verdict, while the hover text gains a
	// line for each. A pass, a warn and another pass give a warn with three lines.
	if (!c.run || rank(v) > rank(c.v))
		c.v = v;
	c.run = true;
	c.title += (c.title.empty() ? "" : "\n") + std::string(verdict_name(v)) + ": " + figures;
}

plot_data case_grid::plot() const
{
	plot_data p;
	p.type = plot_data::kind::grid;
	p.title = title_;
	p.row_label = "quantum";
	p.col_label = "block size x buffers";
	p.cols = cols_;
	size_t i = 0;
	for (const auto &[quantum, cells] : rows_) {
		p.rows.push_back(quantum == 0 ? std::string("0 (none)") : std::to_string(quantum));
		// Cells that never ran are not handed over; the page shows its empty background there.
		for (size_t j = 0; j < cells.size(); j++)
			if (cells[j].run)
				p.cells.push_back({i, j, verdict_name(cells[j].v), cells[j].title});
		i++;
	}
	p.note = "each cell: both core modes at that quantum, block size and pool size; hover for the figures";
	return p;
}

} // namespace qv::validate
