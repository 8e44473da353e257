// The battery as one self-contained HTML page (--html FILE): a header with the module, its
// arguments, the seed, the versions, the date and the verdict counts; one row per check, failures
// first, with its reason, its reproducer and what it proves folded under it; then each check's
// plots (drawn by svg.h from its result's plot data) and its figures. Inline CSS and SVG only:
// nothing to run, nothing fetched. Every text that came from the module or the user is escaped.
#pragma once

#include "report.h"

#include <string>

namespace qv::validate {

std::string html_page(const battery &b);
// False with *error set when the file cannot be written.
bool write_html(const std::string &path, const battery &b, std::string *error);

} // namespace qv::validate
