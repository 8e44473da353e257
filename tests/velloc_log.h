// The velloc module's own lines out of captured host log text, for the module's tests:
//   [E][mod.velloc] module-velloc.cpp:123 function(): text
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace velloc_log {

struct log_line {
	char level; // 'E', 'W', 'I', 'D', 'T'
	std::string text;
	bool operator==(const log_line &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const log_line &l)
{
	return os << '[' << l.level << "] " << l.text;
}

inline std::vector<log_line> velloc_lines(const std::string &log)
{
	std::vector<log_line> out;
	size_t pos = 0;
	while (pos < log.size()) {
		size_t end = log.find('\n', pos);
		if (end == std::string::npos)
			end = log.size();
		const std::string_view line(log.data() + pos, end - pos);
		pos = end + 1;
		if (line.size() < 2 || line[0] != '[' || line.substr(2).rfind("][mod.velloc] ", 0) != 0)
			continue;
		const size_t text = line.find("(): ");
		if (text != std::string_view::npos)
			out.push_back({line[1], std::string(line.substr(text + 4))});
	}
	return out;
}

// The text of the module's error lines.
inline std::vector<std::string> velloc_errors(const std::string &log)
{
	std::vector<std::string> out;
	for (const log_line &l : velloc_lines(log))
		if (l.level == 'E')
			out.push_back(l.text);
	return out;
}

} // namespace velloc_log
