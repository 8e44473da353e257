// The velloc module's unload paths: stream error and unconnected, core errors, loss of the core
// proxy, and the states and errors that must not unload it; every path ends in a clean destroy.
//
// This program interposes qv_impl_module_schedule_destroy (its definition comes first in symbol
// lookup for the module) to count every request the module makes, since the host folds repeated
// requests into one unload.
#include "velloc_log.h"
#include "host_fixture.h"

#include <quorvel/quorvel.h>

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Holds the requests made since start_streaming last zeroed it, so each test or table row reads
// only its own.
std::atomic<uint64_t> schedule_calls{0};
using schedule_fn = void (*)(struct qv_impl_module *);
schedule_fn real_schedule = nullptr;

} // namespace

// C linkage keeps the name unmangled; under a C++ mangled name the module's call would not resolve
// here and the count would stay at zero.
extern "C" void qv_impl_module_schedule_destroy(struct qv_impl_module *module)
{
	// Counted before forwarding, so a request the host folds into an earlier one still adds one.
	schedule_calls.fetch_add(1);
	// RTLD_NEXT searches the objects after this one. An ordinary lookup of the name could return
	// this very function, which would then call itself without end. The result is kept for later
	// calls.
	if (real_schedule == nullptr)
		real_schedule = reinterpret_cast<schedule_fn>(dlsym(RTLD_NEXT, "qv_impl_module_schedule_destroy"));
	if (real_schedule != nullptr)
		real_schedule(module);
}

namespace {

using qv::host::leak_counts;
using qv::host::load_status;
using qv::host::module_state;

using velloc_log::velloc_errors;

class velloc_unload : public host_test {
protected:
	void SetUp() override
	{
		host_test::SetUp();
		opt_.driver.max_cycles = 0; // cycling while the events come
	}

	// Leaves a loaded module with a running stream and a zeroed counter. Options such as
	// context_core must be set before the call.
	void start_streaming()
	{
		// The context has to exist before the next check, which shows that the leak baseline is
		// zero even with the host's own objects present.
		ctx();
		EXPECT_EQ(qv::host::live_objects(), leak_counts{}) << "nothing the host makes for itself counts";
		lr_ = load("", "velloc");
		// Fatal, because the lines below dereference the loaded module.
		ASSERT_EQ(lr_.status, load_status::ok) << lr_.error;
		stream_ = lr_.module->streams().at(0);
		ASSERT_TRUE(run_until([&] { return stream_->stats().cycles > 0; })) << stream_->error();
		// Zeroed last, so nothing counted during loading or by an earlier table row remains.
		schedule_calls.store(0);
	}

	// The host holds nothing for the module any more, whether or not the context core survived.
	void expect_clean()
	{
		EXPECT_EQ(qv::host::live_objects(), leak_counts{});
		EXPECT_EQ(lr_.module->dangling_hooks(), 0u);
		EXPECT_TRUE(lr_.module->unloaded());
		EXPECT_TRUE(stream_->destroyed());
	}

	qv::host::load_result lr_;
	// Shared ownership keeps the record readable after the module is gone, which expect_clean
	// relies on.
	std::shared_ptr<qv::host::stream_record> stream_;
};

using inject_fn = std::function<void(qv::host::context &)>;

// The closure copies the pointer, not the text, so the string must outlive the injection; the
// table passes literals.
inject_fn stream_state(enum qv_stream_state state, const char *error = "")
{
	return [=](qv::host::context &c) { c.inject_stream_state(state, error); };
}

inject_fn core_error(uint32_t id, int seq, int res, const char *message)
{
	return [=](qv::host::context &c) { c.inject_core_error(id, seq, res, message); };
}

inject_fn core_lost()
{
	return [](qv::host::context &c) { c.inject_core_lost(); };
}

struct unload_case {
	const char *name;
	// With no loop run in between, a second event arrives while the first unload request is still
	// pending.
	std::vector<inject_fn> events; // injected back to back, before the main loop runs again
	uint64_t requests;	       // calls of qv_impl_module_schedule_destroy
	// With several requests the first one's reason stands: unconnected, then error gives two
	// requests but "stream-unconnected".
	const char *reason;	       // the unload reason, or null: the module stays
	// Compared whole and in order; an empty list means that no error may be logged.
	std::vector<std::string> errors;
};

// Must stay above the table: globals in one file are initialized in order, and the rows build
// their expected text from this string.
const std::string broken_pipe = strerror(EPIPE);

// Only -EPIPE on id 0 unloads among the core errors; other ids or codes are just logged. EPIPE is
// 32 on Linux, hence "core-error:0:-32". The positive result 0x40000005 prints as 1073741829 and
// is described with the EINPROGRESS text.
const unload_case unload_cases[] = {
	{"stream error", {stream_state(QV_STREAM_STATE_ERROR, "device gone")}, 1, "stream-error", {}},
	{"stream unconnected", {stream_state(QV_STREAM_STATE_UNCONNECTED)}, 1, "stream-unconnected", {}},
	{"every error report asks again",
	 {stream_state(QV_STREAM_STATE_ERROR, "a"), stream_state(QV_STREAM_STATE_ERROR, "b")},
	 2,
	 "stream-error",
	 {}},
	{"unconnected, then error",
	 {stream_state(QV_STREAM_STATE_UNCONNECTED), stream_state(QV_STREAM_STATE_ERROR, "x")},
	 2,
	 "stream-unconnected",
	 {}},
	{"paused", {stream_state(QV_STREAM_STATE_PAUSED)}, 0, nullptr, {}},
	{"streaming", {stream_state(QV_STREAM_STATE_STREAMING)}, 0, nullptr, {}},
	{"connecting", {stream_state(QV_STREAM_STATE_CONNECTING)}, 0, nullptr, {}},
	{"paused, then error",
	 {stream_state(QV_STREAM_STATE_PAUSED), stream_state(QV_STREAM_STATE_ERROR, "x")},
	 1,
	 "stream-error",
	 {}},
	{"core error on id 0 with -EPIPE",
	 {core_error(0, 3, -EPIPE, "connection lost")},
	 1,
	 "core-error:0:-32",
	 {"error id:0 seq:3 res:-32 (" + broken_pipe + "): connection lost"}},
	{"the same core error twice",
	 {core_error(0, 3, -EPIPE, "a"), core_error(0, 4, -EPIPE, "b")},
	 2,
	 "core-error:0:-32",
	 {"error id:0 seq:3 res:-32 (" + broken_pipe + "): a", "error id:0 seq:4 res:-32 (" + broken_pipe + "): b"}},
	{"-EPIPE on another id only logs",
	 {core_error(1, 3, -EPIPE, "gone")},
	 0,
	 nullptr,
	 {"error id:1 seq:3 res:-32 (" + broken_pipe + "): gone"}},
	{"another code on id 0 only logs",
	 {core_error(0, -1, -EIO, "disk")},
	 0,
	 nullptr,
	 {"error id:0 seq:-1 res:-5 (" + std::string(strerror(EIO)) + "): disk"}},
	{"a sequence number reads as in progress",
	 {core_error(0, 9, 0x40000005, "async")},
	 0,
	 nullptr,
	 {"error id:0 seq:9 res:1073741829 (" + std::string(strerror(EINPROGRESS)) + "): async"}},
	{"the largest id, an empty message",
	 {core_error(0xffffffffu, 0, -EPIPE, "")},
	 0,
	 nullptr,
	 {"error id:4294967295 seq:0 res:-32 (" + broken_pipe + "): "}},
	{"core proxy lost", {core_lost()}, 1, "core-lost", {}},
	{"core error, then the proxy lost",
	 {core_error(0, 1, -EPIPE, "x"), core_lost()},
	 2,
	 "core-error:0:-32",
	 {"error id:0 seq:1 res:-32 (" + broken_pipe + "): x"}},
	{"core proxy lost, then a stream error", {core_lost(), stream_state(QV_STREAM_STATE_ERROR, "x")}, 2, "core-lost", {}},
};

class velloc_unload_paths : public velloc_unload, public ::testing::WithParamInterface<bool> {};

TEST_P(velloc_unload_paths, table)
{
	for (const unload_case &c : unload_cases) {
		SCOPED_TRACE(c.name);
		opt_.context_core = GetParam();
		start_streaming();
		// A fatal assertion in start_streaming returns only from that helper, so the test has to
		// stop here itself.
		if (HasFatalFailure())
			return;
		qv::host::log_capture log;
		for (const inject_fn &e : c.events)
			e(ctx());
		// Checked before the loop runs again, so it covers just the requests made during the
		// injections.
		EXPECT_EQ(schedule_calls.load(), c.requests);
		EXPECT_EQ(velloc_errors(log.text()), c.errors);
		if (c.reason != nullptr) {
			EXPECT_TRUE(run_until([&] { return lr_.module->state() == module_state::destroyed; }));
			EXPECT_EQ(lr_.module->unload().requested_by, "module");
			EXPECT_EQ(lr_.module->unload().reason, c.reason);
		} else {
			// One loop pass gives a wrongly scheduled unload the chance to show before the module
			// is checked as live.
			ctx().iterate();
			EXPECT_EQ(lr_.module->state(), module_state::live);
			EXPECT_EQ(lr_.module->unload().requested_by, "");
			EXPECT_FALSE(stream_->destroyed());
			// A surviving module is unloaded by the host, so that expect_clean holds for these
			// rows too.
			unload(lr_.module);
			EXPECT_EQ(lr_.module->unload().requested_by, "host");
		}
		expect_clean();
		destroy_context();
	}
}

INSTANTIATE_TEST_SUITE_P(core, velloc_unload_paths, ::testing::Values(false, true),
			 [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "context_core" : "own_core"; });

TEST_F(velloc_unload, stream_keeps_running_through_harmless_events)
{
	start_streaming();
	ctx().inject_core_error(1, 0, -EPIPE, "elsewhere");
	ctx().inject_core_error(0, 0, -EAGAIN, "busy");
	// Sampled after both errors, so the wait proves new progress: from 7 cycles, it ends only at
	// 108 or more.
	const uint64_t at = stream_->stats().cycles;
	EXPECT_TRUE(run_until([&] { return stream_->stats().cycles > at + 100; }));
	EXPECT_EQ(schedule_calls.load(), 0u);
	unload(lr_.module);
	expect_clean();
}

TEST_F(velloc_unload, context_core_survives_the_loss_of_the_module)
{
	// After the module's destroy the context core must hold no hook of the freed record: the
	// next core event reaches nobody instead of freed memory.
	opt_.context_core = true;
	start_streaming();
	unload(lr_.module);
	expect_clean();
	ctx().inject_core_error(0, 0, -EPIPE, "after");
	ctx().inject_core_lost();
	// Also shows that the host's own unload did not pass through the counted function.
	EXPECT_EQ(schedule_calls.load(), 0u);
}

TEST_F(velloc_unload, context_destruction_unloads_it)
{
	start_streaming();
	// Keeps a handle to the module for the checks made after the context is gone.
	auto m = lr_.module;
	destroy_context();
	EXPECT_EQ(m->state(), module_state::destroyed);
	EXPECT_EQ(m->unload().requested_by, "host");
	EXPECT_EQ(qv::host::live_objects(), leak_counts{});
	EXPECT_EQ(m->dangling_hooks(), 0u);
	EXPECT_EQ(schedule_calls.load(), 0u);
}

} // namespace
