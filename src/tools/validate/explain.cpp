/*
 * Cuts one check's section out of the compiled-in Markdown page and turns it into plain text. It
 * walks the page line by line, copies from the heading that equals the id up to the next heading
 * of either level, and drops the bold marks on the way.
 */
#include "explain.h"

#include <string_view>

namespace qv::validate {

extern const char validator_doc[]; // validator_doc.cpp, generated from docs/validator.md

namespace {

constexpr std::string_view check_heading = "### ";

// The next line of text at *at (without its newline), moving *at past it.
std::string_view next_line(std::string_view text, size_t *at)
{
	const size_t nl = text.find('\n', *at);
	const size_t end = nl == std::string_view::npos ? text.size() : nl;
	const std::string_view line = text.substr(*at, end - *at);
	*at = nl == std::string_view::npos ? text.size() : nl + 1;
	return line;
}

} // namespace

std::string explain_text(const std::string &id)
{
	const std::string_view doc = validator_doc;
	std::string out;
	bool inside = false;
	for (size_t at = 0; at < doc.size();) {
		const std::string_view line = next_line(doc, &at);
		if (line.substr(0, 3) == "## " || line.substr(0, check_heading.size()) == check_heading) {
			if (inside)
				break;
			inside = line.substr(0, check_heading.size()) == check_heading &&
				 line.substr(check_heading.size()) == id;
			if (inside)
				out += id + "\n";
			continue;
		}
		if (!inside)
			continue;
		for (size_t k = 0; k < line.size(); k++) {
			// Both stars go, one skipped here and one by the loop's own step, so "a **b** c" gives
			// "a b c"; a single star is kept.
			if (line.compare(k, 2, "**") == 0) {
				k++;
				continue;
			}
			out += line[k];
		}
		out += '\n';
	}
	while (out.size() >= 2 && out[out.size() - 1] == '\n' && out[out.size() - 2] == '\n')
		out.pop_back();
	return out;
}

} // namespace qv::validate
