/*
 * Turns a finished battery of check results into one HTML page held in a string, and writes that
 * string to a file. html_page counts the verdicts, orders the checks by severity and goes over
 * them twice: once for the table rows and once for the detail sections the rows link to. Each
 * section sends its plots through draw_plot, which picks a drawing function by kind and wraps the
 * SVG it returns with a caption, a legend and a note. Captions, reasons, names and figures pass
 * through text() before they join the markup.
 */
#include "html_report.h"

#include "explain.h"
#include "svg.h"

#include "error_text.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace qv::validate {
namespace {

// A text from the module, the user or a child's output, as page text: control bytes, bytes that
// are not UTF-8 and characters that reorder text shown as escapes, then markup escaped.
std::string text(std::string_view s)
{
	return svg::escape(tools::printable(s));
}

// Sort key for the page, lowest first, so failures lead and passes come last. A value outside the
// enum falls past the switch and sorts with the failures.
int severity(verdict v)
{
	switch (v) {
	case verdict::fail: return 0;
	case verdict::warn: return 1;
	case verdict::skip: return 2;
	case verdict::pass: return 3;
	}
	return 0;
}

// A class name from a verdict name given by a check: one of the four, else "none".
std::string verdict_class(std::string_view v)
{
	// The result becomes part of a CSS class, so it is picked from fixed words and free text from
	// a check never gets there. An empty verdict, meaning a cell that was not run, gives "none".
	for (const char *known : {"pass", "warn", "skip", "fail"})
		if (v == known)
			return known;
	return "none";
}

std::string fixed(double v, int digits)
{
	char buf[64];
	// snprintf cuts the output at 63 characters rather than run past the buffer.
	snprintf(buf, sizeof(buf), "%.*f", digits, v);
	return buf;
}

// ---- plots ----

// The range of values, widened to a span the axis can show.
void widen(double *lo, double *hi, bool log)
{
	// A log axis cannot show zero or less, so the low end is raised to 1e-9 and the high end to at
	// least ten times the low one. The range 2 to 8 first becomes 2 to 20, then about 1.33 to 30
	// with the margins.
	if (log) {
		*lo = std::max(*lo, 1e-9);
		*hi = std::max(*hi, *lo * 10);
		*lo /= 1.5;
		*hi *= 1.5;
		return;
	}
	// Written as a negation so that NaN also lands here, not only equal or reversed ends. A flat
	// range at 50 gets a pad of 5 and becomes 45 to 55; one at 3 gets the minimum pad of 1 and
	// becomes 2 to 4.
	if (!(*hi > *lo)) {
		const double pad = std::max(std::fabs(*lo) * 0.1, 1.0);
		*lo -= pad;
		*hi += pad;
		return;
	}
	// The margin is 5 percent of the span on each side, so 0 to 100 becomes -5 to 105.
	const double pad = (*hi - *lo) * 0.05;
	*lo -= pad;
	*hi += pad;
}

constexpr int plot_width = 600;

// "12.5-15" for a bucket.
std::string tick_text_range(double lo, double hi)
{
	return svg::tick_text(lo) + "-" + svg::tick_text(hi);
}

std::string draw_histogram(const plot_data &p)
{
	svg::canvas c(plot_width, 260, 56, 16, 52, 36);
	// Bucket i needs edges i and i + 1, so there is one bucket fewer than edges. The test for an
	// empty list keeps the unsigned subtraction from wrapping, and the smaller count keeps both
	// arrays in range.
	const size_t n = std::min(p.values.size(), p.edges.size() > 0 ? p.edges.size() - 1 : 0);
	// first == n means that no filled bucket was found; the axis range and the bar loop below both
	// rely on that.
	size_t first = n, last = 0;
	double most = 0;
	for (size_t i = 0; i < n; i++)
		if (p.values[i] > 0) {
			first = std::min(first, i);
			last = i;
			most = std::max(most, p.values[i]);
		}
	// The axis covers only the filled buckets, from the lower edge of the first to the upper edge
	// of the last. With none filled it starts from 1 to 10.
	double lo = first < n ? p.edges[first] : 1, hi = first < n ? p.edges[last + 1] : 10;
	// Marks outside the filled buckets stretch the axis so that they stay visible. Those at zero
	// or below are left out of this, since they have no place on a log axis.
	for (const plot_mark &m : p.marks)
		if (m.at > 0) {
			lo = std::min(lo, m.at);
			hi = std::max(hi, m.at);
		}
	widen(&lo, &hi, p.log_x);
	c.set_x({lo, hi, p.log_x, p.x_label});
	// The count axis is logarithmic and starts at 0.5, not 1, so that a bucket holding a single
	// cycle still gets a bar with some height. The top is twice the largest count, which leaves
	// room above the tallest bar.
	c.set_y({0.5, std::max(most, 1.0) * 2, true, p.y_label});
	c.axes();
	// When no bucket is filled, first equals n and the loop ends at once, although last is still
	// 0.
	for (size_t i = first; i <= last && i < n; i++)
		if (p.values[i] > 0)
			c.bar(p.edges[i], 0.5, p.edges[i + 1], p.values[i], "bucket",
			      tick_text_range(p.edges[i], p.edges[i + 1]) + ": " + svg::tick_text(p.values[i]));
	// Marks take label rows 0, 1 and 2 in turn and then start again at 0, so that labels of marks
	// close together do not overprint each other.
	int row = 0;
	for (const plot_mark &m : p.marks)
		c.vline(m.at, m.label + " " + svg::tick_text(m.at), m.fault ? "mark fault" : "mark", row++ % 3);
	return c.finish(p.title);
}

// Returns the drawing and appends one legend item per series to *fits, with the fitted slope where
// there is one. The caller owns *fits and puts the list tags around it.
std::string draw_lines(const plot_data &p, std::string *fits)
{
	// marks alone (cycles where a rule broke) need no height
	svg::canvas c(plot_width, p.series.empty() ? 130 : 240, 64, 16, p.series.empty() ? 20 + 12 * std::min<int>(static_cast<int>(p.marks.size()), 3) : 44, 36);
	// The y range starts inverted so that the first point sets both ends. The x range starts from
	// the extent given by the check, which is what a plot with marks alone depends on.
	double x0 = p.x_min, x1 = p.x_max, y0 = INFINITY, y1 = -INFINITY;
	bool any_x = x1 > x0;
	for (const plot_series &s : p.series)
		for (size_t i = 0; i < std::min(s.x.size(), s.y.size()); i++) {
			// Without a given extent the first point sets both x ends; otherwise the default 0
			// would be pulled into the range. With a given extent, points can only extend it.
			if (!any_x) {
				x0 = s.x[i];
				x1 = s.x[i];
				any_x = true;
			}
			x0 = std::min(x0, s.x[i]);
			x1 = std::max(x1, s.x[i]);
			y0 = std::min(y0, s.y[i]);
			y1 = std::max(y1, s.y[i]);
		}
	// Still inverted means that no point was seen, so the y axis falls back to 0 to 1 before widen
	// gets it.
	if (!(y1 >= y0)) {
		y0 = 0;
		y1 = 1;
	}
	// A single point or an empty extent would give an axis of no width, so it is made one unit
	// wide.
	if (!(x1 > x0))
		x1 = x0 + 1;
	// Only y gets a margin; x keeps its exact ends, which the fitted line below is drawn between.
	widen(&y0, &y1, p.log_y);
	c.set_x({x0, x1, p.log_x, p.x_label});
	c.set_y({y0, y1, p.log_y, p.y_label});
	c.axes(true, !p.series.empty());
	size_t k = 0;
	for (const plot_series &s : p.series) {
		// The style sheet has four series colours, s0 to s3, so a fifth series reuses s0. The
		// legend key must use the same remainder to match its line.
		const std::string cls = "series s" + std::to_string(k % 4);
		c.polyline(s.x, s.y, cls);
		// A fit that is not finite is treated as no fit: the series keeps its line and a plain
		// legend item. Otherwise two points are enough for the straight line: slope 2 and
		// intercept 10 over x from 1 to 5 run from 12 to 20.
		if (s.fit && std::isfinite(s.fit_slope) && std::isfinite(s.fit_intercept)) {
			c.polyline({x0, x1}, {s.fit_intercept + s.fit_slope * x0, s.fit_intercept + s.fit_slope * x1}, cls + " fit");
			*fits += "<li><span class=\"key s" + std::to_string(k % 4) + "\"></span>" + text(s.name) +
				 ": fitted growth " +
				 text((s.fit_slope >= 0 ? "+" : "") + fixed(s.fit_slope, 3) + (p.y_label.empty() ? "" : " ") +
				      p.y_label + " per " + (p.x_label.empty() ? std::string("step") : p.x_label)) +
				 "</li>";
		} else {
			*fits += "<li><span class=\"key s" + std::to_string(k % 4) + "\"></span>" + text(s.name) + "</li>";
		}
		k++;
	}
	int row = 0;
	for (const plot_mark &m : p.marks)
		c.vline(m.at, m.label, m.fault ? "mark fault" : "mark", row++ % 3);
	return c.finish(p.title);
}

std::string draw_bars(const plot_data &p)
{
	const size_t n = std::min(p.labels.size(), p.values.size());
	const int row_h = 24;
	// The height grows by one 24 pixel row per bar, so three bars give 48 + 72 = 120. An empty
	// plot still gets one row.
	svg::canvas c(plot_width, 48 + row_h * static_cast<int>(std::max<size_t>(n, 1)), 180, 60, 12, 36);
	double most = 0;
	for (size_t i = 0; i < n; i++)
		most = std::max(most, p.values[i]);
	// The axis reaches at least 1.05, so a plot whose values are all zero still has a scale to
	// divide by.
	c.set_x({0, std::max(most, 1.0) * 1.05, false, p.x_label});
	c.set_y({0, 1, false, ""});
	c.axes(true, false);
	for (size_t i = 0; i < n; i++) {
		const double y = c.top() + 6 + row_h * static_cast<double>(i);
		// Cells pair with bars by index, and only their verdict is used here. A bar without a cell
		// gets "none", which has no bar rule of its own in the style sheet and so keeps the
		// default bar colour.
		const std::string v = i < p.labels.size() && i < p.cells.size() ? verdict_class(p.cells[i].verdict) : "none";
		c.rect_px(c.left(), y, c.px(p.values[i]) - c.left(), row_h - 8, "bar " + v,
			  p.labels[i] + ": " + svg::tick_text(p.values[i]));
		c.text_px(c.left() - 6, y + row_h / 2.0, p.labels[i], "end", "bar-label");
		c.text_px(c.px(p.values[i]) + 4, y + row_h / 2.0, fixed(p.values[i], 0), "start", "bar-value");
	}
	return c.finish(p.title);
}

// Works in pixels throughout and sets no axis scale: cell (i, j) starts at left + 64 * j, top + 22
// * i. The background cells and the verdict cells must use the same formula to cover each other.
std::string draw_grid(const plot_data &p)
{
	const int cell_w = 64, cell_h = 22, left = 110, top = 64;
	// Four columns give 110 + 256 + 16 = 382 pixels. A single column would give 190, so the canvas
	// is held to at least 300.
	const int w = left + cell_w * static_cast<int>(std::max<size_t>(p.cols.size(), 1)) + 16;
	const int h = top + cell_h * static_cast<int>(std::max<size_t>(p.rows.size(), 1)) + 16;
	svg::canvas c(std::max(w, 300), h, left, 16, top, 16);
	c.text_px(left + cell_w * static_cast<double>(p.cols.size()) / 2, 14, p.col_label, "middle", "axis-label");
	c.text_px(4, top - 8, p.row_label, "start", "axis-label");
	for (size_t j = 0; j < p.cols.size(); j++) {
		const double x = left + cell_w * static_cast<double>(j) + cell_w / 2.0;
		const std::string &label = p.cols[j];
		// two lines at the first blank, so that "smaller x64" fits a cell
		const size_t cut = label.find(' ');
		// Without a blank, cut is npos and substr takes the whole label, leaving the second line
		// empty.
		c.text_px(x, top - 26, label.substr(0, cut), "middle", "tick");
		c.text_px(x, top - 12, cut != std::string::npos ? label.substr(cut + 1) : std::string(), "middle", "tick");
	}
	for (size_t i = 0; i < p.rows.size(); i++)
		c.text_px(left - 6, top + cell_h * static_cast<double>(i) + cell_h / 2.0 + 4, p.rows[i], "end", "tick");
	// Each position is first drawn as empty, then the cells that have a result are painted over
	// it. What stays visible of this layer are the positions that were not run, as the legend
	// says.
	for (size_t i = 0; i < p.rows.size(); i++)
		for (size_t j = 0; j < p.cols.size(); j++)
			c.rect_px(left + cell_w * static_cast<double>(j) + 1, top + cell_h * static_cast<double>(i) + 1,
				  cell_w - 2, cell_h - 2, "cell empty");
	// Cells arrive as a list with their own coordinates, so one pointing outside the labelled rows
	// or columns is skipped. If two share a position, the later one is drawn on top.
	for (const plot_cell &cell : p.cells) {
		if (cell.row >= p.rows.size() || cell.col >= p.cols.size())
			continue;
		c.rect_px(left + cell_w * static_cast<double>(cell.col) + 1, top + cell_h * static_cast<double>(cell.row) + 1,
			  cell_w - 2, cell_h - 2, "cell " + verdict_class(cell.verdict),
			  cell.title.empty() ? std::string_view(cell.verdict) : std::string_view(cell.title));
	}
	return c.finish(p.title);
}

std::string draw_plot(const plot_data &p)
{
	// Only line plots and grids fill the legend; for the other kinds it stays empty and the list
	// is left out below.
	std::string legend;
	std::string drawing;
	switch (p.type) {
	case plot_data::kind::histogram: drawing = draw_histogram(p); break;
	case plot_data::kind::lines: drawing = draw_lines(p, &legend); break;
	case plot_data::kind::bars: drawing = draw_bars(p); break;
	case plot_data::kind::grid:
		drawing = draw_grid(p);
		legend = "<li><span class=\"key cell-pass\"></span>pass</li><li><span class=\"key cell-warn\"></span>warn</li>"
			 "<li><span class=\"key cell-fail\"></span>fail</li><li><span class=\"key cell-none\"></span>not run</li>";
		break;
	}
	std::string out = "<figure class=\"plot\"><figcaption>" + text(p.title) + "</figcaption>" + drawing;
	if (!legend.empty())
		out += "<ul class=\"legend\">" + legend + "</ul>";
	if (!p.note.empty())
		out += "<p class=\"note\">" + text(p.note) + "</p>";
	return out + "</figure>";
}

// ---- the page ----

const char style[] = R"css(
:root { color-scheme: light; }
body { font: 14px/1.4 system-ui, sans-serif; margin: 0; color: #1d2430; background: #fff; }
header { background: #1d2430; color: #fff; padding: 14px 24px; }
header h1 { font-size: 20px; margin: 0 0 6px; font-weight: 600; }
header dl { display: grid; grid-template-columns: max-content 1fr; gap: 2px 12px; margin: 0; }
header dt { color: #9fb0c8; }
header dd { margin: 0; font-family: ui-monospace, monospace; overflow-wrap: anywhere; }
.counts { margin: 8px 0 0; display: flex; gap: 8px; }
.counts span { padding: 2px 10px; border-radius: 10px; font-weight: 600; }
.counts span.zero { opacity: 0.4; }
main { padding: 16px 24px; }
table.checks { border-collapse: collapse; width: 100%; }
table.checks th { text-align: left; border-bottom: 2px solid #c9d1dc; padding: 4px 8px; }
table.checks td { border-bottom: 1px solid #e3e8ee; padding: 6px 8px; vertical-align: top; }
td.id { font-family: ui-monospace, monospace; white-space: nowrap; }
td.ms { text-align: right; white-space: nowrap; font-variant-numeric: tabular-nums; }
td.reason { overflow-wrap: anywhere; white-space: pre-wrap; }
tr.check.fail { background: #fdecec; }
tr.check.warn { background: #fff6e0; }
.verdict { display: inline-block; min-width: 40px; text-align: center; border-radius: 4px; padding: 1px 6px;
  font-weight: 700; color: #fff; }
.verdict.pass, .counts .pass { background: #2e7d32; color: #fff; }
.verdict.warn, .counts .warn { background: #b26a00; color: #fff; }
.verdict.skip, .counts .skip { background: #607080; color: #fff; }
.verdict.fail, .counts .fail { background: #c62828; color: #fff; }
.repro, .input { font-family: ui-monospace, monospace; font-size: 12px; margin-top: 4px; white-space: pre-wrap; }
.repro code { background: #f1f3f6; padding: 1px 4px; }
details { margin-top: 4px; white-space: normal; }
details pre { white-space: pre-wrap; background: #f7f8fa; padding: 8px; margin: 4px 0; font-size: 12px; }
section.check { border-top: 1px solid #c9d1dc; margin-top: 18px; padding-top: 8px; }
section.check h2 { font-size: 16px; font-family: ui-monospace, monospace; margin: 4px 0 8px; }
.plots { display: flex; flex-wrap: wrap; gap: 12px 24px; }
figure.plot { margin: 0; max-width: 600px; }
figcaption { font-weight: 600; margin-bottom: 2px; }
svg.plot { background: #fbfcfd; display: block; }
svg .frame { fill: none; stroke: #8a96a8; }
svg .grid { stroke: #e6e9ee; }
svg .tick { font-size: 11px; fill: #4a5566; }
svg .axis-label { font-size: 12px; fill: #1d2430; }
svg .bucket { fill: #4f7fbf; }
svg .mark line { stroke: #1d2430; stroke-dasharray: 4 3; }
svg .mark text { font-size: 11px; fill: #1d2430; }
svg .mark.fault line { stroke: #c62828; stroke-dasharray: none; stroke-width: 2; }
svg .mark.fault text { fill: #c62828; font-weight: 700; }
svg .series { fill: none; stroke-width: 2; }
svg .series.fit { stroke-width: 1.5; stroke-dasharray: 6 4; }
svg .s0 { stroke: #1f5fa8; } svg .s1 { stroke: #d9730d; } svg .s2 { stroke: #2e7d32; } svg .s3 { stroke: #7b3fa0; }
svg .bar { fill: #4f7fbf; } svg .bar.pass { fill: #2e7d32; } svg .bar.warn { fill: #b26a00; }
svg .bar.fail { fill: #c62828; } svg .bar.skip { fill: #607080; }
svg .bar-label, svg .bar-value { font-size: 12px; fill: #1d2430; dominant-baseline: middle; }
svg .cell.empty { fill: #f1f3f6; } svg .cell.none { fill: #d5dae1; } svg .cell.pass { fill: #66bb6a; }
svg .cell.warn { fill: #ffb74d; } svg .cell.fail { fill: #c62828; } svg .cell.skip { fill: #90a4ae; }
ul.legend { list-style: none; padding: 0; margin: 4px 0; display: flex; flex-wrap: wrap; gap: 4px 14px; font-size: 12px; }
.key { display: inline-block; width: 14px; height: 4px; margin-right: 5px; vertical-align: middle; }
.key.s0 { background: #1f5fa8; } .key.s1 { background: #d9730d; } .key.s2 { background: #2e7d32; } .key.s3 { background: #7b3fa0; }
.key.cell-pass { background: #66bb6a; height: 12px; } .key.cell-warn { background: #ffb74d; height: 12px; }
.key.cell-fail { background: #c62828; height: 12px; } .key.cell-none { background: #f1f3f6; height: 12px; border: 1px solid #d5dae1; }
p.note { margin: 2px 0; font-size: 12px; color: #4a5566; }
table.figures { border-collapse: collapse; margin-top: 8px; font-size: 12px; }
table.figures td { border-bottom: 1px solid #eef0f3; padding: 2px 10px 2px 0; vertical-align: top; }
table.figures td:first-child { font-family: ui-monospace, monospace; white-space: nowrap; }
table.figures td:last-child { font-family: ui-monospace, monospace; white-space: pre-wrap; overflow-wrap: anywhere; }
)css";

// Both the link in a check's row and the id of its section come from here, so the two cannot drift
// apart.
std::string id_attr(const char *id)
{
	return text(std::string("check-") + id);
}

std::string check_row(const check_outcome &o)
{
	const check_result &r = o.result;
	const std::string v = verdict_name(r.v);
	std::string row = "<tr class=\"check " + v + "\" data-check=\"" + text(o.check->id) + "\">";
	row += "<td><span class=\"verdict " + v + "\">" + v + "</span></td>";
	row += "<td class=\"id\"><a href=\"#" + id_attr(o.check->id) + "\">" + text(o.check->id) + "</a></td>";
	row += "<td class=\"ms\">" + std::to_string(o.duration.count()) + " ms</td>";
	row += "<td class=\"reason\">";
	// A check that gave no reason, as a pass may, shows its description instead, so the column is
	// not blank.
	if (!r.reason.empty())
		row += text(r.reason);
	else
		row += text(o.check->description);
	if (!o.reproduce.empty())
		row += "<div class=\"repro\">run again: <code>" + text(o.reproduce) + "</code></div>";
	// The input is shown only when the verdict is not a pass, where it helps to reproduce the
	// result.
	if (r.v != verdict::pass && !r.input.empty())
		row += "<div class=\"input\">input: " + text(r.input) + "</div>";
	const std::string explain = explain_text(o.check->id);
	// The explanation is compiled in rather than taken from the module, so it is only made valid
	// UTF-8 and escaped, without text(). A check with no section in the page shows its
	// description.
	row += "<details><summary>what it proves</summary><pre>" +
	       (explain.empty() ? text(o.check->description) : svg::escape(tools::valid_utf8(explain))) + "</pre></details>";
	return row + "</td></tr>\n";
}

// The section is written even when the check has neither plots nor figures, since its row links to
// it.
std::string check_section(const check_outcome &o)
{
	const check_result &r = o.result;
	const std::string v = verdict_name(r.v);
	std::string s = "<section class=\"check\" id=\"" + id_attr(o.check->id) + "\"><h2>" + text(o.check->id) +
			" <span class=\"verdict " + v + "\">" + v + "</span></h2>\n";
	if (!r.plots.empty()) {
		s += "<div class=\"plots\">";
		for (const plot_data &p : r.plots)
			s += draw_plot(p) + "\n";
		s += "</div>";
	}
	if (!r.figures.empty()) {
		s += "<table class=\"figures\"><tbody>";
		for (const auto &[name, value] : r.figures)
			s += "<tr><td>" + text(name) + "</td><td>" + text(value) + "</td></tr>";
		s += "</tbody></table>";
	}
	return s + "</section>\n";
}

} // namespace

std::string html_page(const battery &b)
{
	// Indexed by the verdict's numeric value, here and in the header counts, so the enum's values
	// must stay within 0 to 3. A new verdict needs a larger array.
	size_t n[4] = {0, 0, 0, 0};
	for (const check_outcome &o : b.outcomes)
		n[static_cast<int>(o.result.v)]++;
	std::string page = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
			   "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
			   "<title>quorvel-validate " + text(b.module) + "</title><style>" + style + "</style></head>\n<body>\n";
	page += "<header><h1>quorvel-validate: " + text(b.module) + "</h1><dl>";
	page += "<dt>module</dt><dd>" + text(b.module) + "</dd>";
	page += "<dt>arguments</dt><dd>" + (b.has_args ? text(b.args) : std::string("(none)")) + "</dd>";
	page += "<dt>seed</dt><dd>" + std::to_string(b.seed) + "</dd>";
	page += "<dt>version</dt><dd>" + text(b.host_version) + "</dd>";
	page += "<dt>date</dt><dd>" + text(b.date) + "</dd></dl>";
	page += "<p class=\"counts\"><span class=\"total\">" + std::to_string(b.outcomes.size()) +
		(b.outcomes.size() == 1 ? " check" : " checks") + "</span>";
	for (const verdict v : {verdict::fail, verdict::warn, verdict::skip, verdict::pass})
		page += "<span class=\"" + std::string(verdict_name(v)) + (n[static_cast<int>(v)] == 0 ? " zero" : "") + "\">" +
			std::to_string(n[static_cast<int>(v)]) + " " + verdict_name(v) + "</span>";
	page += "</p></header>\n<main>\n";
	if (!b.load_error.empty())
		page += "<p class=\"load-error\"><span class=\"verdict fail\">fail</span> the module cannot be loaded: " +
			text(b.load_error) + "</p>\n";

	// Pointers into the battery are sorted instead of the outcomes, which leaves b untouched and
	// copies no plots. They stay valid because b outlives this call and is not changed in it.
	std::vector<const check_outcome *> order;
	for (const check_outcome &o : b.outcomes)
		order.push_back(&o);
	// The sort must be stable so that checks with the same verdict keep the battery's order: pass
	// A, fail B, warn C, fail D becomes B, D, C, A.
	std::stable_sort(order.begin(), order.end(), [](const check_outcome *x, const check_outcome *y) {
		return severity(x->result.v) < severity(y->result.v);
	});
	page += "<table class=\"checks\"><thead><tr><th>verdict</th><th>check</th><th>time</th><th>reason</th></tr></thead>"
		"<tbody>\n";
	for (const check_outcome *o : order)
		page += check_row(*o);
	page += "</tbody></table>\n";
	for (const check_outcome *o : order)
		page += check_section(*o);
	return page + "</main>\n</body></html>\n";
}

bool write_html(const std::string &path, const battery &b, std::string *error)
{
	const std::string page = html_page(b);
	FILE *f = fopen(path.c_str(), "w");
	if (f == nullptr) {
		*error = "cannot write " + path + ": " + strerror(errno);
		return false;
	}
	const bool ok = fwrite(page.data(), 1, page.size(), f) == page.size();
	// fclose comes first in the condition so that the file is closed even after a short write. Its
	// result counts too, because buffered data may reach the disk only here and fail then.
	if (fclose(f) != 0 || !ok) {
		*error = "cannot write " + path + ": " + strerror(errno);
		return false;
	}
	return true;
}

} // namespace qv::validate
