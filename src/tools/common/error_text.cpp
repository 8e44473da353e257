// The line around an error, escaped and cut to a window, with the caret's column.
#include "error_text.h"

#include <oru/utils/json/error.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace qv::tools {
namespace {

bool is_line_end(char c)
{
	return c == '\n' || c == '\r';
}

bool is_continuation(unsigned char c)
{
	return (c & 0xc0) == 0x80;
}

// Characters that reorder, join or hide the text around them: shown as escapes.
bool is_invisible_control(uint32_t cp)
{
	return (cp >= 0x80 && cp <= 0x9f) || cp == 0x061c || (cp >= 0x200b && cp <= 0x200f) ||
	       (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2069) || cp == 0xfeff;
}

// Columns a printable character takes on a terminal: 0 for combining marks, 2 for the wide East
// Asian ranges and emoji, 1 otherwise. Close enough to keep the caret in place for common text.
size_t columns_of(uint32_t cp)
{
	struct range {
		uint32_t first, last;
	};
	static constexpr range combining[] = {
		{0x0300, 0x036f}, {0x0483, 0x0489}, {0x0591, 0x05bd}, {0x1ab0, 0x1aff},
		{0x1dc0, 0x1dff}, {0x20d0, 0x20ff}, {0xfe00, 0xfe0f}, {0xfe20, 0xfe2f},
	};
	static constexpr range wide[] = {
		{0x1100, 0x115f}, {0x2e80, 0x303e}, {0x3041, 0x33ff}, {0x3400, 0x4dbf}, {0x4e00, 0x9fff},
		{0xa000, 0xa4cf}, {0xac00, 0xd7a3}, {0xf900, 0xfaff}, {0xfe30, 0xfe4f}, {0xff00, 0xff60},
		{0xffe0, 0xffe6}, {0x1f300, 0x1f64f}, {0x1f900, 0x1f9ff}, {0x20000, 0x2fffd}, {0x30000, 0x3fffd},
	};
	auto in = [cp](const auto &table) {
		return std::any_of(std::begin(table), std::end(table),
				   [cp](const range &r) { return cp >= r.first && cp <= r.last; });
	};
	if (in(combining))
		return 0;
	return in(wide) ? 2 : 1;
}

// One shown character: the bytes [begin, begin + size) of the text, as shown, and its columns.
struct unit {
	size_t begin = 0, size = 1;
	std::string shown;
	size_t columns = 0;
};

std::string hex_escape(unsigned char c)
{
	char buf[8];
	snprintf(buf, sizeof buf, "\\x%02x", c);
	return buf;
}

// The length of the valid UTF-8 sequence at p (at most n bytes there) and its code point, or 0.
size_t utf8_sequence(const unsigned char *p, size_t n, uint32_t *cp)
{
	const unsigned char c = p[0];
	size_t len;
	unsigned char lo = 0x80, hi = 0xbf; // the range of the second byte
	if (c >= 0xc2 && c <= 0xdf) {
		len = 2;
	} else if (c >= 0xe0 && c <= 0xef) {
		len = 3;
		if (c == 0xe0)
			lo = 0xa0; // no overlong forms
		else if (c == 0xed)
			hi = 0x9f; // no surrogates
	} else if (c >= 0xf0 && c <= 0xf4) {
		len = 4;
		if (c == 0xf0)
			lo = 0x90;
		else if (c == 0xf4)
			hi = 0x8f; // nothing above U+10FFFF
	} else {
		return 0;
	}
	if (n < len || p[1] < lo || p[1] > hi)
		return 0;
	uint32_t v = c & (0x7fu >> len);
	for (size_t i = 1; i < len; i++) {
		if (!is_continuation(p[i]))
			return 0;
		v = (v << 6) | (p[i] & 0x3fu);
	}
	*cp = v;
	return len;
}

unit unit_at(std::string_view text, size_t at)
{
	const auto *p = reinterpret_cast<const unsigned char *>(text.data()) + at;
	const unsigned char c = *p;
	unit u;
	u.begin = at;
	if (c < 0x80) {
		switch (c) {
		case '\t': u.shown = "\\t"; break;
		case '\n': u.shown = "\\n"; break;
		case '\r': u.shown = "\\r"; break;
		default:
			u.shown = c < 0x20 || c == 0x7f ? hex_escape(c) : std::string(1, static_cast<char>(c));
			break;
		}
		u.columns = u.shown.size();
		return u;
	}
	uint32_t cp = 0;
	const size_t len = utf8_sequence(p, text.size() - at, &cp);
	if (len == 0) {
		u.shown = hex_escape(c);
		u.columns = u.shown.size();
		return u;
	}
	u.size = len;
	if (is_invisible_control(cp)) {
		char buf[8];
		snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
		u.shown = buf;
		u.columns = u.shown.size();
	} else {
		u.shown.assign(text.substr(at, len));
		u.columns = columns_of(cp);
	}
	return u;
}

constexpr std::string_view cut_mark = "...";

} // namespace

text_position position_of(std::string_view text, size_t offset)
{
	offset = std::min(offset, text.size());
	text_position pos;
	oru_json_locate(text.data(), offset, &pos.line, &pos.column);
	return pos;
}

std::string printable(std::string_view text)
{
	std::string out;
	for (size_t at = 0; at < text.size();) {
		const unit u = unit_at(text, at);
		out += u.shown;
		at += u.size;
	}
	return out;
}

std::string valid_utf8(std::string_view text)
{
	static constexpr std::string_view replacement = "\xef\xbf\xbd"; // U+FFFD
	std::string out;
	out.reserve(text.size());
	const auto *p = reinterpret_cast<const unsigned char *>(text.data());
	for (size_t at = 0; at < text.size();) {
		if (p[at] < 0x80) {
			out += static_cast<char>(p[at++]);
			continue;
		}
		uint32_t cp = 0;
		const size_t len = utf8_sequence(p + at, text.size() - at, &cp);
		if (len == 0) {
			out += replacement;
			at++;
		} else {
			out.append(text.substr(at, len));
			at += len;
		}
	}
	return out;
}

text_excerpt excerpt_at(std::string_view text, size_t offset, size_t width)
{
	width = std::max<size_t>(width, 20);
	offset = std::min(offset, text.size());
	// A shown character takes at least a column for at most 4 bytes, so this many bytes on each
	// side of the error are enough to fill the window (zero-width marks aside).
	const size_t reach = 4 * width;

	// The part of the error's line within reach of it; a cut where the line goes on.
	size_t lo = offset;
	while (lo > 0 && offset - lo < reach && !is_line_end(text[lo - 1]))
		lo--;
	const bool cut_left = lo > 0 && !is_line_end(text[lo - 1]);
	size_t hi = offset;
	while (hi < text.size() && hi - offset < reach && !is_line_end(text[hi]))
		hi++;
	const bool cut_right = hi < text.size() && !is_line_end(text[hi]);
	if (hi == offset && hi < text.size())
		hi++; // the error is on the line end itself: show it
	// Start on a character, not inside one the cut went through.
	for (int i = 0; i < 3 && cut_left && lo < offset &&
			is_continuation(static_cast<unsigned char>(text[lo]));
	     i++)
		lo++;

	std::vector<unit> units;
	size_t error_unit = 0;
	bool error_found = false;
	for (size_t at = lo; at < hi;) {
		unit u = unit_at(text, at);
		if (!error_found && offset < at + u.size) {
			error_unit = units.size();
			error_found = true;
		}
		at += u.size;
		units.push_back(std::move(u));
	}
	if (!error_found)
		error_unit = units.size(); // the end of the line: the caret stands after it
	const size_t n = units.size();

	// The window [a, b) of units: the error's own, about a third of the room after it, as much
	// as fits before it, then whatever room is left after it. The caret after the last unit
	// needs a column of its own.
	size_t a = error_unit, b = error_unit < n ? error_unit + 1 : n;
	size_t used = error_unit < n ? units[error_unit].columns : 1;
	auto left_cut = [&] { return a > 0 || cut_left; };
	auto right_cut = [&] { return b < n || cut_right; };
	auto room = [&] {
		return width - (left_cut() ? cut_mark.size() : 0) - (right_cut() ? cut_mark.size() : 0);
	};
	const size_t after_goal = (width - 2 * cut_mark.size()) / 3;
	size_t after = 0;
	while (b < n && after + units[b].columns <= after_goal && used + units[b].columns <= room()) {
		after += units[b].columns;
		used += units[b++].columns;
	}
	for (bool grew = true; grew;) {
		grew = false;
		while (a > 0 && used + units[a - 1].columns <= room()) {
			used += units[--a].columns;
			grew = true;
		}
		while (b < n && used + units[b].columns <= room()) {
			used += units[b++].columns;
			grew = true;
		}
	}

	text_excerpt ex;
	if (left_cut())
		ex.line = cut_mark;
	ex.caret = ex.line.size();
	for (size_t i = a; i < b; i++) {
		if (i < error_unit)
			ex.caret += units[i].columns;
		ex.line += units[i].shown;
	}
	if (right_cut())
		ex.line += cut_mark;
	return ex;
}

std::string caret_snippet(std::string_view text, size_t offset, std::string_view indent, size_t width)
{
	const text_excerpt ex = excerpt_at(text, offset, width > indent.size() ? width - indent.size() : 0);
	std::string out;
	out.append(indent).append(ex.line).append("\n");
	out.append(indent).append(ex.caret, ' ').append("^\n");
	return out;
}

} // namespace qv::tools
