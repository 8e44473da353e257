// --explain and docs/validator.md are one text: every check of the battery has its section
// (what it proves, its figures, the usual fix), the page has no section for a check that does
// not exist, and an unknown id is a usage error.
#include "runner_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using runner_process::run_result;
using runner_process::run_runner;

std::vector<std::string> listed_ids()
{
	const run_result r = run_runner({"--list"});
	EXPECT_EQ(r.status, 0) << r.err;
	std::vector<std::string> ids;
	std::istringstream in(r.out);
	for (std::string line; std::getline(in, line);)
		if (!line.empty())
			ids.push_back(line.substr(0, line.find(' ')));
	return ids;
}

TEST(validate_explain, every_check_has_what_it_proves_its_figures_and_the_usual_fix)
{
	const std::vector<std::string> ids = listed_ids();
	ASSERT_GE(ids.size(), 10u);
	for (const std::string &id : ids) {
		SCOPED_TRACE(id);
		const run_result r = run_runner({"--explain", id});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out.rfind(id + "\n", 0), 0u) << r.out;
		for (const char *part : {"\nProves. ", "\nFigures. ", "\nUsual fix. "})
			EXPECT_NE(r.out.find(part), std::string::npos) << part << " in\n" << r.out;
		EXPECT_EQ(r.out.find("**"), std::string::npos) << r.out;
		EXPECT_EQ(r.out.find("### "), std::string::npos) << "runs into the next section:\n" << r.out;
	}
}

TEST(validate_explain, the_page_holds_a_section_for_exactly_the_checks_there_are)
{
	std::ifstream f(QV_SOURCE_DIR "/docs/validator.md");
	ASSERT_TRUE(f) << "docs/validator.md";
	std::set<std::string> sections;
	for (std::string line; std::getline(f, line);)
		if (line.rfind("### ", 0) == 0)
			sections.insert(line.substr(4));
	const std::vector<std::string> ids = listed_ids();
	EXPECT_EQ(sections, std::set<std::string>(ids.begin(), ids.end()));
}

TEST(validate_explain, an_unknown_id_is_a_usage_error_listing_the_checks)
{
	const run_result r = run_runner({"--explain", "process.nothing"});
	EXPECT_EQ(r.status, 2);
	EXPECT_NE(r.err.find("no check is called 'process.nothing'; the checks are: library.exports"), std::string::npos)
		<< r.err;
	EXPECT_TRUE(r.out.empty()) << r.out;
}

} // namespace
