// Accounting: what the host holds, hooks a module leaves behind, and calls on the wrong thread.
#include "host_fixture.h"

#include <quorvel/quorvel.h>

#include <string>
#include <thread>

namespace {

class accounting_test : public host_test {};

// The property sets counted as held, probed with one set of the caller's own: a count the host
// had driven below zero would read 0 with the probe alive, and show here as a wrapped value.
uint64_t counted_sets()
{
	struct qv_properties *probe = qv_properties_new(nullptr);
	const uint64_t n = qv::host::live_objects().properties;
	qv_properties_free(probe);
	return n - 1;
}

TEST_F(accounting_test, objects_are_counted_while_they_live)
{
	struct qv_properties *p = qv_properties_new("a", "1", nullptr);
	EXPECT_EQ(qv::host::live_objects().properties, 1u);
	// Given no set, the connection gets one the host makes for itself: not counted.
	struct qv_core *core = qv_context_connect(ctx().c_context(), nullptr, 0);
	ASSERT_NE(core, nullptr);
	struct qv_stream *s = qv_stream_new(core, "s", p);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(qv::host::live_objects(), (qv::host::leak_counts{1, 1, 1, 0})) << "the caller's set is held by the stream";
	qv_stream_destroy(s);
	EXPECT_EQ(qv::host::live_objects(), (qv::host::leak_counts{0, 0, 1, 0})) << "the stream took its set along";
	qv_core_disconnect(core);
	EXPECT_EQ(qv::host::live_objects(), qv::host::leak_counts{});
}

TEST_F(accounting_test, sets_the_host_makes_for_itself_are_not_counted)
{
	opt_.context_core = true;
	ctx();
	EXPECT_EQ(counted_sets(), 0u) << "the context core's own set";
	struct qv_core *core = qv_context_connect(ctx().c_context(), nullptr, 0);
	ASSERT_NE(core, nullptr);
	struct qv_stream *s = qv_stream_new(core, "s", nullptr);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(counted_sets(), 0u) << "the sets made for a connection and a stream given none";
	EXPECT_EQ(qv::host::live_objects(), (qv::host::leak_counts{0, 1, 1, 0}));
	qv_stream_destroy(s);
	EXPECT_EQ(qv_core_disconnect(core), 0);
	EXPECT_EQ(counted_sets(), 0u) << "freeing them takes nothing off the count";
	ctx().inject_core_lost(); // the context core's set goes with it
	EXPECT_EQ(counted_sets(), 0u);
	destroy_context();
	EXPECT_EQ(counted_sets(), 0u);
}

TEST_F(accounting_test, a_stream_left_behind_is_counted_until_the_context_goes)
{
	struct qv_core *core = qv_context_connect(ctx().c_context(), nullptr, 0);
	ASSERT_NE(qv_stream_new(core, "left", nullptr), nullptr);
	EXPECT_EQ(qv::host::live_objects().streams, 1u);
	qv::host::log_capture cap;
	destroy_context();
	EXPECT_NE(cap.text().find("stream 'left' still exists"), std::string::npos) << cap.text();
	EXPECT_EQ(qv::host::live_objects(), qv::host::leak_counts{});
}

TEST_F(accounting_test, hooks_left_attached_after_destroy_are_dangling)
{
	struct {
		const char *args;
		bool context_core;
		uint64_t dangling;
		const char *where;
	} cases[] = {
		{"leak-hook=1", false, 1, "attached to module 'test'"},
		{"leak-core-hook=1", true, 1, "attached to context core"},
		{"leak-core-hook=1", false, 0, nullptr}, // its own core goes at disconnect, with the hook
		{nullptr, true, 0, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.args != nullptr ? c.args : "(none)") + (c.context_core ? " context core" : ""));
		destroy_context();
		opt_.context_core = c.context_core;
		const qv::host::load_result r = load(c.args);
		ASSERT_EQ(r.status, qv::host::load_status::ok) << r.error;
		qv::host::log_capture cap;
		unload(r.module);
		EXPECT_EQ(r.module->dangling_hooks(), c.dangling);
		EXPECT_EQ(qv::host::live_objects().hooks, c.dangling);
		if (c.where != nullptr) {
			EXPECT_NE(cap.text().find(c.where), std::string::npos) << cap.text();
		}
		// The purged hook is gone from the core's list: emitting there must not reach freed memory.
		if (c.context_core)
			ctx().inject_core_error(0, 1, -EIO, "after");
		qv::host::reset_hook_errors();
	}
}

TEST_F(accounting_test, calls_off_the_main_loop_are_counted)
{
	ctx();
	std::thread t([] {
		qv::host::log_capture quiet;
		struct qv_properties *p = qv_properties_new(nullptr);
		qv_properties_free(p);
	});
	t.join();
	EXPECT_EQ(qv::host::thread_violations(), 2u); // new and free
	qv::host::reset_thread_violations();
}

TEST_F(accounting_test, a_clean_module_run_holds_nothing_after_unload)
{
	opt_.driver.max_cycles = 20;
	const qv::host::load_result r = load("stream.props={ node.latency=128/48000 }");
	ASSERT_EQ(r.status, qv::host::load_status::ok) << r.error;
	const auto s = r.module->streams().at(0);
	ASSERT_TRUE(run_cycles(s, 20));
	// The module's own set, the stream's, and the one its connection took; and the module's
	// record on its own heap.
	const qv::host::leak_counts live = qv::host::live_objects();
	EXPECT_EQ((qv::host::leak_counts{live.properties, live.streams, live.cores, live.hooks}),
		  (qv::host::leak_counts{3, 1, 1, 0}));
	EXPECT_EQ(live.module_heap_blocks, 1u);
	EXPECT_GT(live.module_heap_bytes, 0u);
	const auto props = s->properties();
	ASSERT_EQ(props.size(), 1u);
	EXPECT_EQ(props[0], (std::pair<std::string, std::string>{"node.latency", "128/48000"}));
	unload(r.module);
	EXPECT_EQ(qv::host::live_objects(), qv::host::leak_counts{});
	EXPECT_TRUE(s->destroyed());
	EXPECT_EQ(s->properties(), props) << "the record keeps the last properties";
	EXPECT_EQ(s->stats().cycles, 20u) << "and the statistics";
}

} // namespace
