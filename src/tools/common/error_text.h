// Showing where in a text an error lies: the line that holds it, made safe for a terminal, and a
// caret under the offending character. Shared by the tools that report on property text.
//
//   audio.position=[ FL FR
//                         ^
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::tools {

// The 1-based line and column (in bytes) of the byte at offset, counted as the tokenizer counts
// them: LF, CR and CR LF each end a line, and so does a CR just before offset.
struct text_position {
	size_t line = 1, column = 1;
};
text_position position_of(std::string_view text, size_t offset);

// One line of a text as it is shown: every control byte (C0, DEL, C1) and every byte that is not
// part of valid UTF-8 written as an escape (\t, \n, \r, \x1b, \xff, \u009b, ...), as are the
// characters that reorder or hide text (bidirectional and zero-width controls); other UTF-8
// characters are kept as they are. A line wider than the window shows the part around the
// error, with "..." where it is cut.
struct text_excerpt {
	std::string line;
	size_t caret = 0; // terminal column (0-based) in line of the character at the error
};

// The whole of text with the escapes of an excerpt, uncut.
std::string printable(std::string_view text);

// text as valid UTF-8: every byte that is not part of a valid UTF-8 character (the bytes
// printable() shows as \xNN) replaced by U+FFFD, one for each; the rest kept as it is.
std::string valid_utf8(std::string_view text);

// The excerpt of the line of text that holds the byte at offset (offset == text.size() is the end
// of the text), at most width columns wide (at least 20 are used). Lines end at LF, CR and CR LF;
// when the byte at offset is itself a line end, it is shown, escaped, at the end of the line.
text_excerpt excerpt_at(std::string_view text, size_t offset, size_t width = 78);

// Two lines: indent and the excerpt, then indent and a caret under the error, each ended by a
// newline; the excerpt takes at most width columns minus the indent.
std::string caret_snippet(std::string_view text, size_t offset, std::string_view indent = "  ", size_t width = 80);

} // namespace qv::tools
