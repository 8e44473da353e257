// What each check proves, its figures and the usual fix: the sections of docs/validator.md,
// compiled in, so that --explain and the page an author reads are one text.
#pragma once

#include <string>

namespace qv::validate {

// The section of the check with this id, as plain text (its heading line first, the emphasis
// marks of the page left out), or empty when the page has none.
std::string explain_text(const std::string &id);

} // namespace qv::validate
