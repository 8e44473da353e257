// What a check hands the HTML report to draw: plain numbers and labels, no drawing. A check fills
// a plot_data with its series, histogram, bars or grid; html_report.cpp draws it with svg.h, and
// the JSON report carries it as it is (how a child process hands it to the parent, too).
#pragma once

#include <string>
#include <vector>

namespace qv::validate {

// A line through points (x[i], y[i]). With fit set, the page also draws the fitted line
// y = fit_intercept + fit_slope * x and states its slope (in y per x: bytes per round ...); the
// check fits it over all it measured, which may be more points than it hands the page.
struct plot_series {
	std::string name;
	std::vector<double> x, y;
	bool fit = false;
	double fit_slope = 0, fit_intercept = 0;
};

// A value marked on the x axis with a vertical line and a label ("p99", "budget", "first
// allocation"); a mark with fault set is drawn as a broken rule.
struct plot_mark {
	std::string label;
	double at = 0;
	bool fault = false;
};

// One cell of a grid, at rows[row] and cols[col]; verdict is "pass", "warn", "skip" or "fail", or
// empty for a cell that was not run. title is shown on hover.
struct plot_cell {
	size_t row = 0, col = 0;
	std::string verdict;
	std::string title;
};

struct plot_data {
	enum class kind {
		histogram, // counts over buckets: values[i] in [edges[i], edges[i + 1])
		lines,	   // series over a shared x axis
		bars,	   // one bar per label: labels[i], values[i], coloured by cells[i].verdict if any
		grid,	   // rows x cols cells, coloured by verdict
	};
	kind type = kind::lines;
	std::string title;
	std::string x_label, y_label;
	bool log_x = false, log_y = false;
	std::vector<double> edges;
	std::vector<double> values;
	std::vector<std::string> labels;
	std::vector<plot_series> series;
	std::vector<plot_mark> marks;
	// For a lines plot with nothing but marks: the extent of its x axis.
	double x_min = 0, x_max = 0;
	std::vector<std::string> rows, cols;
	std::string row_label, col_label;
	std::vector<plot_cell> cells;
	// One line under the plot: what it shows that the figures do not.
	std::string note;
};

} // namespace qv::validate
