// Fault injection: each fallible operation made to fail on its Nth call with a chosen errno, the
// module's entry seeing it, and nothing left behind.
#include "host_fixture.h"

#include <quorvel/quorvel.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

using qv::host::fault_op;

class faults_test : public host_test {};

TEST_F(faults_test, names_round_trip_and_bad_arming_is_refused)
{
	// The cast relies on the operations being numbered from 0 without gaps up to fault_op_count.
	for (size_t i = 0; i < qv::host::fault_op_count; i++) {
		const auto op = static_cast<fault_op>(i);
		EXPECT_EQ(qv::host::fault_op_from_name(qv::host::fault_op_name(op)), op);
	}
	EXPECT_EQ(qv::host::fault_op_from_name("qv_nothing"), std::nullopt);
	// Calls are numbered from 1, so there is no call 0 to fail; on the next line errno 0 is
	// refused, as it would report a failure without an error.
	EXPECT_EQ(qv::host::arm_fault(fault_op::stream_new, 0, EIO), -EINVAL);
	EXPECT_EQ(qv::host::arm_fault(fault_op::stream_new, 1, 0), -EINVAL);
	EXPECT_EQ(qv::host::arm_fault(fault_op::calloc, 1, ENOMEM),
		  qv::host::calloc_fault_supported() ? 0 : -ENOTSUP);
}

TEST_F(faults_test, only_the_nth_call_fails_unless_forever)
{
	ASSERT_EQ(qv::host::arm_fault(fault_op::properties_new, 2, EMFILE), 0);
	struct qv_properties *a = qv_properties_new(nullptr);
	// Cleared so that EMFILE can come only from the failing call, and saved below before the third
	// call, which might change it.
	errno = 0;
	struct qv_properties *b = qv_properties_new(nullptr);
	const int err = errno;
	struct qv_properties *c = qv_properties_new(nullptr);
	EXPECT_NE(a, nullptr);
	EXPECT_EQ(b, nullptr);
	EXPECT_EQ(err, EMFILE);
	EXPECT_NE(c, nullptr);
	// Hits count the calls made to fail, not the calls made: three calls, one hit.
	EXPECT_EQ(qv::host::fault_hits(fault_op::properties_new), 1u);
	qv_properties_free(a);
	qv_properties_free(c);

	// With the last argument true the fault stays on from the second call: the first succeeds, the
	// next three fail and make three hits, and calls succeed again only after the disarm.
	ASSERT_EQ(qv::host::arm_fault(fault_op::properties_new_string, 2, EIO, true), 0);
	struct qv_properties *d = qv_properties_new_string("a=1");
	EXPECT_NE(d, nullptr);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(qv_properties_new_string("a=1"), nullptr);
	EXPECT_EQ(qv::host::fault_hits(fault_op::properties_new_string), 3u);
	qv::host::disarm_fault(fault_op::properties_new_string);
	struct qv_properties *e = qv_properties_new_string("a=1");
	EXPECT_NE(e, nullptr);
	qv_properties_free(d);
	qv_properties_free(e);
}

TEST_F(faults_test, calls_are_counted_armed_or_not_until_reset)
{
	qv::host::reset_fault_calls();
	for (size_t i = 0; i < qv::host::fault_op_count; i++)
		EXPECT_EQ(qv::host::fault_calls(static_cast<fault_op>(i)), 0u);
	struct qv_properties *a = qv_properties_new(nullptr);
	struct qv_properties *b = qv_properties_new(nullptr);
	EXPECT_EQ(qv::host::fault_calls(fault_op::properties_new), 2u);
	ASSERT_EQ(qv::host::arm_fault(fault_op::properties_new, 1, ENOMEM), 0);
	EXPECT_EQ(qv_properties_new(nullptr), nullptr);
	// A call that is made to fail is counted as well: two good ones and the failed one make 3.
	// Each operation has its own counter, so the string variant stays at 0.
	EXPECT_EQ(qv::host::fault_calls(fault_op::properties_new), 3u);
	EXPECT_EQ(qv::host::fault_calls(fault_op::properties_new_string), 0u);
	qv::host::reset_fault_calls();
	EXPECT_EQ(qv::host::fault_calls(fault_op::properties_new), 0u);
	qv_properties_free(a);
	qv_properties_free(b);

	// The entry's calls, each of which a sweep can then fail in turn.
	qv::host::disarm_all_faults();
	const qv::host::load_result r = load(nullptr);
	ASSERT_EQ(r.status, qv::host::load_status::ok) << r.error;
	EXPECT_EQ(qv::host::fault_calls(fault_op::stream_new), 1u);
	EXPECT_EQ(qv::host::fault_calls(fault_op::stream_connect), 1u);
	// Only whether calloc was counted at all is compared, so the module may change how many
	// allocations its entry makes.
	EXPECT_EQ(qv::host::fault_calls(fault_op::calloc) != 0, qv::host::calloc_fault_supported());
	unload(r.module);
}

TEST_F(faults_test, entry_sees_each_failure_and_leaves_nothing)
{
	// err is the errno to inject and log the text expected in the captured log; a null log skips
	// that check.
	struct {
		fault_op op;
		int err;
		const char *log;
	} cases[] = {
		{fault_op::properties_new_string, ENOMEM, "can't create properties: Cannot allocate memory"},
		{fault_op::properties_new, EMFILE, "can't create properties: Too many open files"},
		{fault_op::context_connect, ECONNREFUSED, "can't connect: Connection refused"},
		{fault_op::stream_new, EAGAIN, nullptr},
		{fault_op::stream_connect, EPROTO, nullptr},
		{fault_op::calloc, ENOMEM, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(qv::host::fault_op_name(c.op));
		if (c.op == fault_op::calloc && !qv::host::calloc_fault_supported()) {
			EXPECT_EQ(qv::host::arm_fault(c.op, 1, c.err), -ENOTSUP);
			continue;
		}
		ASSERT_EQ(qv::host::arm_fault(c.op, 1, c.err), 0);
		// The capture has to be in place before the load, since the messages looked for are
		// written while the entry runs.
		qv::host::log_capture cap;
		const qv::host::load_result r = load(nullptr);
		// Disarmed before the checks, so that a failed one leaves no fault armed; the hit count
		// read below must outlast this.
		qv::host::disarm_all_faults();
		EXPECT_EQ(r.status, qv::host::load_status::init_failed);
		// The injected errno comes back negated as the entry's result, so EMFILE is expected as
		// -EMFILE.
		EXPECT_EQ(r.init_result, -c.err);
		EXPECT_NE(r.error.find(strerror(c.err)), std::string::npos) << r.error;
		EXPECT_EQ(qv::host::fault_hits(c.op), 1u);
		if (c.log != nullptr) {
			EXPECT_NE(cap.text().find(c.log), std::string::npos) << cap.text();
		}
		// Nothing is unloaded here: a failed entry has to release what it made before the failing
		// call, such as the stream when stream_connect fails.
		EXPECT_EQ(qv::host::live_objects(), qv::host::leak_counts{});
	}
}

TEST_F(faults_test, calloc_outside_a_module_entry_is_not_failed)
{
	if (!qv::host::calloc_fault_supported())
		GTEST_SKIP() << "calloc cannot be interposed in sanitizer builds";
	ASSERT_EQ(qv::host::arm_fault(fault_op::calloc, 1, ENOMEM), 0);
	void *p = calloc(1, 16);
	EXPECT_NE(p, nullptr);
	free(p);
	EXPECT_EQ(qv::host::fault_hits(fault_op::calloc), 0u);
	// The module's calloc is the first one its entry makes.
	const qv::host::load_result r = load(nullptr);
	// The test's own calloc must not use up the count. Had it been taken as call 1, the entry's
	// first calloc would have been call 2 and the load would not fail with ENOMEM.
	EXPECT_EQ(r.init_result, -ENOMEM);
}

TEST_F(faults_test, dequeue_fault_on_the_real_time_thread)
{
	// empty is the number of failed cycles out of 10, at one dequeue a cycle. Failing call 3 once
	// gives 1, with 9 buffers queued; failing from call 2 on spares the first cycle and gives 9,
	// with 1 queued.
	struct {
		uint64_t nth;
		bool forever;
		uint64_t empty;
	} cases[] = {{3, false, 1}, {2, true, 9}};
	// The limit stops the driver at ten cycles, so the statistics compared below are exact
	// numbers.
	opt_.driver.max_cycles = 10;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.nth);
		destroy_context();
		// Armed before the load because the cycles run on another thread once the stream is
		// connected, and a later arming could miss the call it is meant for.
		ASSERT_EQ(qv::host::arm_fault(fault_op::stream_dequeue_buffer, c.nth, EPIPE, c.forever), 0);
		const qv::host::load_result r = load(nullptr);
		ASSERT_EQ(r.status, qv::host::load_status::ok) << r.error;
		const auto s = r.module->streams().at(0);
		ASSERT_TRUE(run_cycles(s, 10));
		qv::host::disarm_all_faults();
		// Each failed dequeue must show up the same way in three places: as an empty cycle, as a
		// dequeue failure and as a hit of the fault.
		EXPECT_EQ(s->stats().empty_cycles, c.empty);
		EXPECT_EQ(s->stats().dequeue_failures, c.empty);
		EXPECT_EQ(s->stats().queued, 10 - c.empty);
		EXPECT_EQ(qv::host::fault_hits(fault_op::stream_dequeue_buffer), c.empty);
		unload(r.module);
	}
}

} // namespace
