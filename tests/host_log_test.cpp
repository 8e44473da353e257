// Logging: the line format, %m, filtering by global and per-topic level, the pattern list and the
// logger's topic_init.
#include "host_fixture.h"

#include <quorvel/log.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace {

// Writes lines through the log functions and compares what log_capture collects, and checks how
// levels decide which lines appear. A topic with has_custom_level set is judged by its own level,
// the others by the global one, on a scale from 1 for error to 5 for trace. set_log_topics()
// writes levels directly into registered topics, so the host refers to the fixture's members by
// address and TearDown unregisters them before they go away, including those a test never
// registered.
class log_test : public host_test {
protected:
	void TearDown() override
	{
		qv_log_topic_unregister(&velloc_);
		qv_log_topic_unregister(&other_);
		qv_log_topic_unregister(&hostx_);
		host_test::TearDown();
	}

	struct oru_log_topic velloc_ = {0, "mod.velloc", ORU_LOG_LEVEL_NONE, false};
	struct oru_log_topic other_ = {0, "mod.other", ORU_LOG_LEVEL_NONE, false};
	struct oru_log_topic hostx_ = {0, "hostx", ORU_LOG_LEVEL_NONE, false};
};

TEST_F(log_test, line_shows_level_topic_place_and_the_message_with_errno_text)
{
	qv::host::log_capture cap;
	// %m takes its text from errno, so it is set directly before the call.
	errno = ECONNREFUSED;
	qv_log_logt(ORU_LOG_LEVEL_ERROR, &velloc_, "/src/modules/module-velloc.cpp", 123, "impl_new", "can't connect: %m");
	EXPECT_EQ(errno, ECONNREFUSED) << "logging must leave errno alone";
	// The path is cut to its last part, and the newline is added by the logger.
	EXPECT_EQ(cap.text(), "[E][mod.velloc] module-velloc.cpp:123 impl_new(): can't connect: Connection refused\n");
}

TEST_F(log_test, percent_m_table)
{
	// %m takes no argument: in "a %d %m %s" the 7 goes to %d and "x" to %s. In "%%m" the first two
	// characters are an escaped percent sign, so the m stays plain text.
	struct {
		const char *fmt;
		int err;
		const char *expected;
	} cases[] = {
		{"%m", EPIPE, "Broken pipe"},
		{"a %d %m %s", EINVAL, "a 7 Invalid argument x"},
		{"%%m stays", EINVAL, "%m stays"},
		{"100%% %m", ENOENT, "100% No such file or directory"},
		{"%m%m", EIO, "Input/output errorInput/output error"},
	};
	// SetUp leaves the level at warn, which would drop the info lines below.
	qv::host::set_log_level(ORU_LOG_LEVEL_TRACE);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.fmt);
		qv::host::log_capture cap;
		// Set last, since making the trace and the capture may change errno.
		errno = c.err;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
		// Formats that use fewer arguments ignore the extra ones.
		qv_log_logt(ORU_LOG_LEVEL_INFO, &velloc_, "f.c", 1, "fn", c.fmt, 7, "x");
#pragma GCC diagnostic pop
		EXPECT_EQ(cap.text(), std::string("[I][mod.velloc] f.c:1 fn(): ") + c.expected + "\n");
	}
}

TEST_F(log_test, global_level_and_custom_topic_level_filter)
{
	// With custom set, the global level has no say: global 2 with a debug topic shows debug, and
	// global 4 with an error topic hides warn. A custom level of none silences even errors.
	struct {
		int global;
		bool custom;
		enum oru_log_level topic_level;
		enum oru_log_level line;
		bool shown;
	} cases[] = {
		{2, false, ORU_LOG_LEVEL_NONE, ORU_LOG_LEVEL_WARN, true},
		{2, false, ORU_LOG_LEVEL_NONE, ORU_LOG_LEVEL_INFO, false},
		{5, false, ORU_LOG_LEVEL_NONE, ORU_LOG_LEVEL_TRACE, true},
		{0, false, ORU_LOG_LEVEL_NONE, ORU_LOG_LEVEL_ERROR, false},
		{2, true, ORU_LOG_LEVEL_DEBUG, ORU_LOG_LEVEL_DEBUG, true},
		{4, true, ORU_LOG_LEVEL_ERROR, ORU_LOG_LEVEL_WARN, false},
		{2, true, ORU_LOG_LEVEL_NONE, ORU_LOG_LEVEL_ERROR, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "global " << c.global << " custom " << c.custom << " topic "
						<< c.topic_level << " line " << c.line);
		qv::host::set_log_level(c.global);
		struct oru_log_topic t = {0, "t", c.topic_level, c.custom};
		qv::host::log_capture cap;
		qv_logt(c.line, &t, "only if shown");
		EXPECT_EQ(cap.text().find("only if shown") != std::string::npos, c.shown);
		// The macro's test and the function's own agree.
		cap.clear();
		// Calls the function directly, past the test in the macro.
		qv_log_logt(c.line, &t, "f", 1, "g", "direct");
		EXPECT_EQ(!cap.text().empty(), c.shown);
	}
}

TEST_F(log_test, patterns_reach_registered_topics_first_match_wins)
{
	qv_log_topic_register(&velloc_);
	qv_log_topic_register(&other_);
	qv_log_topic_register(&hostx_);
	auto names = qv::host::registered_log_topics();
	for (const char *n : {"mod.velloc", "mod.other", "hostx"})
		EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;

	// mod.velloc fits the first two patterns and takes level 1 from the first; mod.other falls
	// through to mod.* and gets 4. The ? stands for one character, and a space after a comma is
	// accepted.
	ASSERT_EQ(qv::host::set_log_topics("mod.velloc:1, mod.*:4,host?:5"), 0);
	EXPECT_TRUE(velloc_.has_custom_level);
	EXPECT_EQ(velloc_.level, ORU_LOG_LEVEL_ERROR);
	EXPECT_TRUE(other_.has_custom_level);
	EXPECT_EQ(other_.level, ORU_LOG_LEVEL_DEBUG);
	EXPECT_EQ(hostx_.level, ORU_LOG_LEVEL_TRACE);

	// A topic no pattern matches any more loses the level the patterns gave it.
	ASSERT_EQ(qv::host::set_log_topics("mod.other:3"), 0);
	EXPECT_FALSE(velloc_.has_custom_level);
	EXPECT_FALSE(hostx_.has_custom_level);
	EXPECT_EQ(other_.level, ORU_LOG_LEVEL_INFO);

	qv::host::log_capture cap;
	qv_logt_info(&other_, "other info");
	// velloc_ is back under the global level, warn, so this info line must not appear.
	qv_logt_info(&velloc_, "velloc info");
	EXPECT_NE(cap.text().find("other info"), std::string::npos);
	EXPECT_EQ(cap.text().find("velloc info"), std::string::npos);

	qv_log_topic_unregister(&other_);
	names = qv::host::registered_log_topics();
	EXPECT_EQ(std::find(names.begin(), names.end(), "mod.other"), names.end());
	// Unregistered topics are not touched by later changes.
	ASSERT_EQ(qv::host::set_log_topics(""), 0);
	// An empty list clears the custom level of registered topics; this one left the list before
	// and keeps its own.
	EXPECT_TRUE(other_.has_custom_level);
}

TEST_F(log_test, malformed_pattern_lists_change_nothing)
{
	qv_log_topic_register(&velloc_);
	// A valid list comes first, so that a refused one has something to spoil.
	ASSERT_EQ(qv::host::set_log_topics("mod.*:4"), 0);
	// In "a:1,b" the first entry is valid. Applying it before refusing the second would take the
	// level from mod.velloc, which no longer matches.
	for (const char *bad : {"mod.*", "mod.*:9", ":3", "mod.*:x", "mod.*:44", "a:1,b"}) {
		SCOPED_TRACE(bad);
		EXPECT_EQ(qv::host::set_log_topics(bad), -EINVAL);
		EXPECT_TRUE(velloc_.has_custom_level);
		EXPECT_EQ(velloc_.level, ORU_LOG_LEVEL_DEBUG);
	}
}

TEST_F(log_test, topic_init_through_the_logger_interface)
{
	ASSERT_EQ(qv::host::set_log_topics("mod.*:5"), 0);
	struct oru_log *log = qv_log_get();
	ASSERT_NE(log, nullptr);
	EXPECT_STREQ(log->iface.type, ORU_TYPE_INTERFACE_Log);
	const auto *m = static_cast<const struct oru_log_methods *>(log->iface.cb.funcs);
	ASSERT_NE(m, nullptr);
	EXPECT_GE(m->version, 1u);
	struct oru_log_topic t = {0, "mod.fresh", ORU_LOG_LEVEL_NONE, false};
	// The topic did not exist when the patterns were set; topic_init has to apply the current list
	// to it.
	oru_interface_call(&log->iface, struct oru_log_methods, topic_init, 1, &t);
	EXPECT_TRUE(t.has_custom_level);
	EXPECT_EQ(t.level, ORU_LOG_LEVEL_TRACE);
	ASSERT_EQ(qv::host::set_log_topics(""), 0);
}

TEST_F(log_test, an_overlong_message_is_cut_but_stays_one_line)
{
	// Longer than the 4096 bytes a whole line may take, so the cut falls inside the x's, before
	// %m.
	const std::string big(10000, 'x');
	qv::host::log_capture cap;
	qv_log_logt(ORU_LOG_LEVEL_ERROR, &velloc_, "f.c", 9, "fn", "%s|%m", big.c_str());
	const std::string text = cap.text();
	// The cut has to leave room for the newline, or the next line would run on from this one.
	EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
	EXPECT_EQ(text.back(), '\n');
	EXPECT_LE(text.size(), 4096u);
	// rfind() from position 0 matches only at the start, so this checks that the prefix survives
	// the cut.
	EXPECT_EQ(text.rfind("[E][mod.velloc] f.c:9 fn(): xxx", 0), 0u);
}

} // namespace
