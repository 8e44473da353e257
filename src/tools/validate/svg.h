// A small SVG writer for the HTML report's plots: a plot area with linear or logarithmic axes,
// their ticks and labels, and lines, bars, rectangles and text in data coordinates. It draws
// plain numbers; what they mean is the caller's. Every text handed to it is made printable (as
// the text report shows it) and escaped, so that whatever a module named its things the drawing
// stays well formed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::validate::svg {

// text with &, <, >, " and ' written as character references: safe in element text and in
// attribute values alike. Only markup is escaped: the canvas makes its texts printable first.
std::string escape(std::string_view text);

// A number as a tick label: at most 3 significant digits, with k, M or G for thousands,
// millions and billions ("0.5", "12", "1.5k", "20M").
std::string tick_text(double v);

struct axis {
	double lo = 0, hi = 1;
	bool log = false; // lo must then be above 0
	std::string label;
};

// Where the ticks of a go: about max_ticks of them at 1, 2 and 5 times a power of ten (a linear
// axis), or at the powers of ten, with 2 and 5 times them when there are few (a log axis).
std::vector<double> ticks(const axis &a, int max_ticks = 6);

class canvas {
public:
	// width x height pixels, the plot area inset by the margins (room for ticks and labels).
	canvas(int width, int height, int left, int right, int top, int bottom);

	void set_x(const axis &a) { x_ = a; }
	void set_y(const axis &a) { y_ = a; }
	// The pixel of a data value (clamped to the plot area).
	double px(double x) const;
	double py(double y) const;
	double left() const { return left_; }
	double right() const { return width_ - right_; }
	double top() const { return top_; }
	double bottom() const { return height_ - bottom_; }

	// The plot area's frame, grid lines at the ticks, tick labels and the axis labels.
	void axes(bool x_ticks = true, bool y_ticks = true);
	// A line through the points (data coordinates); dashed for a fitted line.
	void polyline(const std::vector<double> &x, const std::vector<double> &y, const std::string &cls);
	// A rectangle between two corners in data coordinates, with a hover text when title is set.
	void bar(double x0, double y0, double x1, double y1, const std::string &cls, std::string_view title = {});
	// A rectangle in pixels.
	void rect_px(double x, double y, double w, double h, const std::string &cls, std::string_view title = {});
	// A vertical line at data x across the plot area, its label at the top, lowered by row lines
	// so that labels of close marks do not overlap.
	void vline(double x, std::string_view label, const std::string &cls, int row = 0);
	// Text at a pixel; anchor is "start", "middle" or "end".
	void text_px(double x, double y, std::string_view text, const char *anchor, const std::string &cls);

	// The finished <svg> element; label is its accessible name (role="img").
	std::string finish(std::string_view label) const;

private:
	double frac(const axis &a, double v) const;

	int width_, height_, left_, right_, top_, bottom_;
	axis x_, y_;
	std::string body_;
};

} // namespace qv::validate::svg
