/*
 * Builds an SVG drawing as text. The drawing calls append finished elements to one string, body_,
 * and finish wraps it in the outer element, so later calls paint over earlier ones. Data values
 * reach pixels through frac, which turns a value into a share of its axis, and then px or py,
 * which stretch that share over the plot area. The axes are read at the moment of each call, so
 * set_x and set_y have to come before anything drawn in data coordinates. Text from callers is
 * escaped as it is appended, which is why body_ can go into the result as it stands.
 */
#include "svg.h"

#include "error_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qv::validate::svg {
namespace {

// Pixel coordinates are kept to a tenth: 12.345 becomes "12.3".
std::string px_text(double v)
{
	char buf[32];
	snprintf(buf, sizeof(buf), "%.1f", v);
	return buf;
}

// A text handed in, as element text or attribute value: control bytes, bytes that are not UTF-8
// and characters that reorder text shown as escapes, then markup escaped.
std::string safe(std::string_view text)
{
	// The order matters: escaping last also covers whatever printable puts into the text.
	return escape(tools::printable(text));
}

// A hover text; its lines stay lines.
std::string title_element(std::string_view title)
{
	// No title gives no element at all, so vline can append the result without a test.
	if (title.empty())
		return {};
	std::string out = "<title>";
	// Each line goes through safe on its own, so the line breaks between them are not turned into
	// escapes. The <= lets a trailing newline keep its empty last line: for "a\n" the second round
	// starts at 2, equal to the size, and adds just the break.
	for (size_t at = 0; at <= title.size();) {
		const size_t nl = std::min(title.find('\n', at), title.size());
		out += (at != 0 ? "\n" : "") + safe(title.substr(at, nl - at));
		at = nl + 1;
	}
	return out + "</title>";
}

} // namespace

std::string escape(std::string_view text)
{
	std::string out;
	out.reserve(text.size());
	// One pass over the input, so the & of a reference just written is never escaped again: "a<b"
	// becomes "a&lt;b".
	for (const char c : text) {
		switch (c) {
		case '&': out += "&amp;"; break;
		case '<': out += "&lt;"; break;
		case '>': out += "&gt;"; break;
		case '"': out += "&quot;"; break;
		case '\'': out += "&#39;"; break;
		default: out += c; break;
		}
	}
	return out;
}

std::string tick_text(double v)
{
	if (!std::isfinite(v))
		return "?";
	static constexpr struct {
		double scale;
		const char *suffix;
	} units[] = {{1e9, "G"}, {1e6, "M"}, {1e3, "k"}};
	const char *suffix = "";
	double shown = v;
	// Largest unit first, and the first that fits wins; the absolute value lets negative numbers
	// scale too, so -1500 gives "-1.5k".
	for (const auto &u : units)
		if (std::fabs(v) >= u.scale) {
			shown = v / u.scale;
			suffix = u.suffix;
			break;
		}
	char buf[48];
	snprintf(buf, sizeof(buf), "%.3g%s", shown, suffix);
	return buf;
}

std::vector<double> ticks(const axis &a, int max_ticks)
{
	std::vector<double> out;
	// Written as a negated comparison so that a NaN bound also ends here, with no ticks.
	if (!(a.hi > a.lo) || !std::isfinite(a.lo) || !std::isfinite(a.hi))
		return out;
	if (a.log && a.lo > 0) {
		const int e0 = static_cast<int>(std::floor(std::log10(a.lo)));
		const int e1 = static_cast<int>(std::ceil(std::log10(a.hi)));
		const int decades = e1 - e0;
		// a tick at every power of ten up to a couple more than max_ticks: they are short labels
		const int stride = std::max(1, (decades + max_ticks + 1) / (std::max(max_ticks, 1) + 2));
		static constexpr double few[] = {1, 2, 5};
		// The stride is decades / (max_ticks + 2) rounded up. With max_ticks 6, 8 decades give 15
		// / 8 = 1, a tick at each power, while 9 give 16 / 8 = 2, every second one.
		for (int e = e0; e <= e1; e += stride)
			for (const double m : few) {
				// The 2 and 5 multiples appear over at most two decades: 10 to 1000 gives 10, 20,
				// 50, 100, 200, 500, 1000.
				if (m != 1 && decades > 2)
					continue;
				const double v = m * std::pow(10.0, e);
				// e0 and e1 were rounded outwards, so candidates can lie outside the axis and are
				// dropped here; the small tolerance keeps an end that pow or log10 rounded
				// slightly off.
				if (v >= a.lo * (1 - 1e-9) && v <= a.hi * (1 + 1e-9))
					out.push_back(v);
			}
		return out;
	}
	// max_ticks ticks have one gap fewer between them. For 0 to 100 with 6 ticks, raw is 20 and
	// mag 10; the factor 1 is too small, 2 fits, so step is 20.
	const double raw = (a.hi - a.lo) / std::max(max_ticks - 1, 1);
	const double mag = std::pow(10.0, std::floor(std::log10(raw)));
	double step = mag;
	for (const double m : {1.0, 2.0, 5.0, 10.0})
		if (m * mag >= raw) {
			step = m * mag;
			break;
		}
	// Starts at the first multiple of step not below lo. The tolerances keep ticks that fall on
	// either end, and a sum that should be zero but carries a rounding rest is stored as 0, so its
	// label reads "0".
	for (double v = std::ceil(a.lo / step - 1e-9) * step; v <= a.hi + step * 1e-9; v += step)
		out.push_back(std::fabs(v) < step * 1e-9 ? 0 : v);
	return out;
}

canvas::canvas(int width, int height, int left, int right, int top, int bottom)
	: width_(width), height_(height), left_(left), right_(right), top_(top), bottom_(bottom)
{
}

// The share of the axis, 0 at lo and 1 at hi, that v stands at. An axis without extent puts every
// value at 0.
double canvas::frac(const axis &a, double v) const
{
	double f;
	if (a.log) {
		// The floor of 1e-300 keeps zero and negative values away from log10; they end up at the
		// low end of the axis.
		const double lo = std::log10(std::max(a.lo, 1e-300)), hi = std::log10(std::max(a.hi, 1e-300));
		f = hi > lo ? (std::log10(std::max(v, 1e-300)) - lo) / (hi - lo) : 0;
	} else {
		f = a.hi > a.lo ? (v - a.lo) / (a.hi - a.lo) : 0;
	}
	// Infinite and NaN results go to 0 before the clamp, so even a positive infinity is drawn at
	// the low end.
	return std::isfinite(f) ? std::clamp(f, 0.0, 1.0) : 0;
}

double canvas::px(double x) const
{
	return left() + frac(x_, x) * (right() - left());
}

double canvas::py(double y) const
{
	// Pixel rows count downwards, so larger values are subtracted from the bottom edge.
	return bottom() - frac(y_, y) * (bottom() - top());
}

void canvas::axes(bool x_ticks, bool y_ticks)
{
	if (x_ticks)
		for (const double t : ticks(x_)) {
			const double x = px(t);
			body_ += "<line class=\"grid\" x1=\"" + px_text(x) + "\" y1=\"" + px_text(top()) + "\" x2=\"" +
				 px_text(x) + "\" y2=\"" + px_text(bottom()) + "\"/>";
			text_px(x, bottom() + 14, tick_text(t), "middle", "tick");
		}
	if (y_ticks)
		for (const double t : ticks(y_, 5)) {
			const double y = py(t);
			body_ += "<line class=\"grid\" x1=\"" + px_text(left()) + "\" y1=\"" + px_text(y) + "\" x2=\"" +
				 px_text(right()) + "\" y2=\"" + px_text(y) + "\"/>";
			text_px(left() - 4, y + 4, tick_text(t), "end", "tick");
		}
	// Drawn after the grid lines so that the frame lies over their ends.
	rect_px(left(), top(), right() - left(), bottom() - top(), "frame");
	if (!x_.label.empty())
		text_px((left() + right()) / 2, height_ - 4, x_.label, "middle", "axis-label");
	if (!y_.label.empty())
		body_ += "<text class=\"axis-label\" text-anchor=\"middle\" transform=\"translate(12 " +
			 px_text((top() + bottom()) / 2) + ") rotate(-90)\">" + safe(y_.label) + "</text>";
}

void canvas::polyline(const std::vector<double> &x, const std::vector<double> &y, const std::string &cls)
{
	// The shorter vector decides; surplus values of the other are ignored.
	const size_t n = std::min(x.size(), y.size());
	if (n == 0)
		return;
	std::string points;
	for (size_t i = 0; i < n; i++)
		points += (i != 0 ? " " : "") + px_text(px(x[i])) + "," + px_text(py(y[i]));
	body_ += "<polyline class=\"" + escape(cls) + "\" points=\"" + points + "\"/>";
}

void canvas::bar(double x0, double y0, double x1, double y1, const std::string &cls, std::string_view title)
{
	const double a = px(x0), b = px(x1), c = py(y0), d = py(y1);
	// The corners may come in any order. Even y0 < y1 gives c > d, as pixels grow downwards, hence
	// the minimum and the absolute difference.
	rect_px(std::min(a, b), std::min(c, d), std::fabs(b - a), std::fabs(d - c), cls, title);
}

void canvas::rect_px(double x, double y, double w, double h, const std::string &cls, std::string_view title)
{
	const std::string attrs = "class=\"" + escape(cls) + "\" x=\"" + px_text(x) + "\" y=\"" + px_text(y) +
				  "\" width=\"" + px_text(std::max(w, 0.0)) + "\" height=\"" + px_text(std::max(h, 0.0)) +
				  "\"";
	if (title.empty())
		body_ += "<rect " + attrs + "/>";
	else
		body_ += "<rect " + attrs + ">" + title_element(title) + "</rect>";
}

void canvas::vline(double x, std::string_view label, const std::string &cls, int row)
{
	const double at = px(x);
	// The group holds line, text and title together, so the hover text belongs to the line as well
	// as to the label.
	body_ += "<g class=\"" + escape(cls) + "\"><line x1=\"" + px_text(at) + "\" y1=\"" + px_text(top()) + "\" x2=\"" +
		 px_text(at) + "\" y2=\"" + px_text(bottom()) + "\"/>";
	// labels right of the line, or left of it in the right third of the plot
	const bool flip = at > left() + (right() - left()) * 2 / 3;
	const double y = top() + 11 + 12.0 * row;
	// a label longer than the room beside the line is cut (at a character); the hover has it whole
	const double room = flip ? at - left() : right() - at;
	// Reckons 6.5 pixels for each byte and allows at least 8 bytes: 130 pixels of room hold 20.
	const size_t fits = static_cast<size_t>(std::max(room / 6.5, 8.0));
	std::string shown(label);
	if (shown.size() > fits) {
		// fits is at least 8, so making room for the three dots cannot wrap below zero.
		size_t cut = fits - 3;
		// Bytes of the form 10xxxxxx continue a UTF-8 character; stepping back over them puts the
		// cut before that character's first byte.
		while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80)
			cut--;
		shown = shown.substr(0, cut) + "...";
	}
	// The label is escaped after it was cut, so the cut cannot split a character reference.
	body_ += "<text x=\"" + px_text(flip ? at - 3 : at + 3) + "\" y=\"" + px_text(y) + "\" text-anchor=\"" +
		 (flip ? "end" : "start") + "\">" + safe(shown) + "</text>" + title_element(label) + "</g>";
}

void canvas::text_px(double x, double y, std::string_view text, const char *anchor, const std::string &cls)
{
	body_ += "<text class=\"" + escape(cls) + "\" x=\"" + px_text(x) + "\" y=\"" + px_text(y) + "\" text-anchor=\"" +
		 anchor + "\">" + safe(text) + "</text>";
}

std::string canvas::finish(std::string_view label) const
{
	return "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"plot\" role=\"img\" width=\"" + std::to_string(width_) +
	       "\" height=\"" + std::to_string(height_) + "\" viewBox=\"0 0 " + std::to_string(width_) + " " +
	       std::to_string(height_) + "\" aria-label=\"" + safe(label) + "\">" + body_ + "</svg>";
}

} // namespace qv::validate::svg
