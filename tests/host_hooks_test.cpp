// Hook lists: listeners that remove themselves or others during an emission, objects that go
// away with listeners still attached, and the removed callback.
#include "host_fixture.h"

#include <oru/param/audio/raw-utils.h>
#include <quorvel/quorvel.h>

#include <string>
#include <vector>

namespace {

// Injects core errors and stream states into the host and checks which listeners are called, and
// in what order. For core events, emit() injects one error, on_error() appends each called
// listener's index to calls_ and then carries out that listener's action, so a test shapes an
// emission by setting on_event beforehand. attach() links a slot of l_ into the core's list by
// address. A test that disconnects core_ itself must set it to null, or TearDown disconnects it a
// second time.
class hooks_test : public host_test {
protected:
	struct listener;
	// What each listener does when it gets an error event.
	struct action {
		std::vector<int> remove; // indices of listeners to remove
		// -1 adds nobody; 0 is a valid index, which is why on_error() tests for >= 0.
		int add = -1;		 // index of a listener to add
	};
	struct listener {
		hooks_test *t;
		int index;
		struct oru_hook hook;
		action on_event;
	};

	void SetUp() override
	{
		// The base must run first: it fills opt_, which ctx() reads when it makes the context on
		// the next line.
		host_test::SetUp();
		core_ = qv_context_connect(ctx().c_context(), nullptr, 0);
		ASSERT_NE(core_, nullptr);
		for (int i = 0; i < 5; i++)
			l_[i] = listener{this, i, {}, {}};
	}

	void TearDown() override
	{
		// Null after a failed connect or a test's own disconnect. The disconnect has to precede
		// the base TearDown, which expects no core to be left.
		if (core_ != nullptr) {
			EXPECT_EQ(qv_core_disconnect(core_), 0);
		}
		host_test::TearDown();
	}

	static void on_error(void *data, uint32_t, int, int, const char *)
	{
		auto *l = static_cast<listener *>(data);
		// Recorded before the action runs, so a listener that removes itself still appears in the
		// result.
		l->t->calls_.push_back(l->index);
		// The list is still being walked at this point. If listener 0 removes 1 here, the walk
		// goes on to 2 and calls_ ends as {0, 2}.
		for (int r : l->on_event.remove)
			oru_hook_remove(&l->t->l_[r].hook);
		if (l->on_event.add >= 0)
			l->t->attach(l->on_event.add);
	}

	void attach(int i)
	{
		static const struct qv_core_events events = {.version = QV_VERSION_CORE_EVENTS, .error = on_error};
		// Call attach() only for a slot that is not linked: this wipes the links, and its
		// neighbours in the list would still point at it.
		l_[i].hook = {};
		oru_interface_call(core_, struct qv_core_methods, add_listener, 0, &l_[i].hook, &events, &l_[i]);
	}

	std::vector<int> emit()
	{
		calls_.clear();
		// The listeners run inside this call, so calls_ is complete without a turn of the loop.
		ctx().inject_core_error(1, 2, -5, "test");
		return calls_;
	}

	struct qv_core *core_ = nullptr;
	listener l_[5];
	std::vector<int> calls_;
};

TEST_F(hooks_test, removal_during_emission)
{
	// Listener who performs act during the first emission; second is what an emission without
	// actions then reaches. In "the one before", listener 1 removes 0 after 0 was called, so first
	// still holds all three and second is {1, 2}.
	struct {
		const char *name;
		int who;
		action act;
		std::vector<int> first, second;
	} cases[] = {
		{"self", 0, {{0}}, {0, 1, 2}, {1, 2}},
		{"the next one", 0, {{1}}, {0, 2}, {0, 2}},
		{"the one before", 1, {{0}}, {0, 1, 2}, {1, 2}},
		{"the last one from the middle", 1, {{2}}, {0, 1}, {0, 1}},
		{"itself and the next", 1, {{1, 2}}, {0, 1}, {0}},
		{"everyone", 0, {{0, 1, 2}}, {0}, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		for (int i = 0; i < 3; i++)
			attach(i);
		l_[c.who].on_event = c.act;
		EXPECT_EQ(emit(), c.first);
		// Without the action the second emission shows just who is still linked, and no hook is
		// removed twice.
		l_[c.who].on_event = {};
		EXPECT_EQ(emit(), c.second);
		for (int i = 0; i < 3; i++) {
			// Whatever is still linked must go before the next case, whose attach() zeroes the
			// same hooks.
			const bool removed = std::find(c.act.remove.begin(), c.act.remove.end(), i) != c.act.remove.end();
			if (!removed)
				oru_hook_remove(&l_[i].hook);
		}
		EXPECT_EQ(emit(), std::vector<int>{});
	}
}

TEST_F(hooks_test, listener_added_during_emission_is_called_later)
{
	attach(0);
	attach(1);
	l_[0].on_event.add = 3;
	const std::vector<int> first = emit();
	// Whether the new listener already runs in this emission is left open: 0 and 1 must come
	// first, and at most one more call may follow.
	EXPECT_EQ(std::vector<int>(first.begin(), first.begin() + 2), (std::vector<int>{0, 1}));
	EXPECT_LE(first.size(), 3u);
	// Otherwise the next emission would attach slot 3 again while it is linked.
	l_[0].on_event = {};
	EXPECT_EQ(emit(), (std::vector<int>{0, 1, 3}));
	for (int i : {0, 1, 3})
		oru_hook_remove(&l_[i].hook);
}

// A global, because the removed callback receives the hook but no data pointer. Each test that
// uses it resets it first.
int removed_calls;
void count_removed(struct oru_hook *)
{
	removed_calls++;
}

TEST_F(hooks_test, disconnect_clears_the_links_of_attached_hooks)
{
	attach(0);
	attach(1);
	removed_calls = 0;
	l_[1].hook.removed = nullptr;
	ASSERT_EQ(qv_core_disconnect(core_), 0);
	core_ = nullptr;
	// The disconnect has to null both links, so that a listener's owner can still call
	// oru_hook_remove() after the core is gone.
	for (int i = 0; i < 2; i++) {
		EXPECT_EQ(l_[i].hook.link.prev, nullptr);
		EXPECT_EQ(l_[i].hook.link.next, nullptr);
		oru_hook_remove(&l_[i].hook); // harmless now
	}
	EXPECT_EQ(removed_calls, 0);
}

TEST_F(hooks_test, a_removed_callback_set_before_adding_is_kept_and_called)
{
	static const struct qv_core_events events = {.version = QV_VERSION_CORE_EVENTS, .error = on_error};
	removed_calls = 0;
	// Done by hand because attach() zeroes the hook and would wipe the callback set on the next
	// line.
	l_[0].hook = {};
	l_[0].hook.removed = count_removed;
	oru_interface_call(core_, struct qv_core_methods, add_listener, 0, &l_[0].hook, &events, &l_[0]);
	EXPECT_EQ(emit(), std::vector<int>{0});
	oru_hook_remove(&l_[0].hook);
	EXPECT_EQ(removed_calls, 1);
	EXPECT_EQ(emit(), std::vector<int>{});
}

TEST_F(hooks_test, adding_a_hook_that_is_already_attached_is_refused)
{
	attach(0);
	static const struct qv_core_events events = {.version = QV_VERSION_CORE_EVENTS, .error = on_error};
	qv::host::log_capture cap;
	// attach() would zero the hook first and hide that it is linked. The emission below must give
	// {0}; a second link would show as a further call.
	oru_interface_call(core_, struct qv_core_methods, add_listener, 0, &l_[0].hook, &events, &l_[0]);
	EXPECT_NE(cap.text().find("already attached"), std::string::npos);
	EXPECT_EQ(emit(), std::vector<int>{0});
	oru_hook_remove(&l_[0].hook);
}

// A stream's listeners: one destroys the stream during a state change; the other then gets the
// destroy event and no further state change.
struct stream_listener {
	// Shared by the listeners of a test, so that the order of calls across them can be compared.
	std::vector<std::string> *log;
	std::string name;
	struct qv_stream *stream;
	bool destroy_on_state;
	struct oru_hook hook;
};

void sl_state(void *data, enum qv_stream_state, enum qv_stream_state state, const char *)
{
	auto *l = static_cast<stream_listener *>(data);
	// Logged before the destroy, since the destroy callbacks write to the same log from inside
	// qv_stream_destroy().
	l->log->push_back(l->name + ":state:" + qv_stream_state_as_string(state));
	if (l->destroy_on_state)
		qv_stream_destroy(l->stream);
}

void sl_destroy(void *data)
{
	auto *l = static_cast<stream_listener *>(data);
	l->log->push_back(l->name + ":destroy");
	oru_hook_remove(&l->hook);
}

TEST_F(hooks_test, stream_destroyed_by_its_own_listener_during_an_emission)
{
	static const struct qv_stream_events events = {
		.version = QV_VERSION_STREAM_EVENTS, .destroy = sl_destroy, .state_changed = sl_state};
	std::vector<std::string> log;
	struct qv_stream *s = qv_stream_new(core_, "s", nullptr);
	ASSERT_NE(s, nullptr);
	stream_listener a{&log, "a", s, true, {}}, b{&log, "b", s, false, {}};
	qv_stream_add_listener(s, &a.hook, &events, &a);
	qv_stream_add_listener(s, &b.hook, &events, &b);
	ctx().inject_stream_state(QV_STREAM_STATE_ERROR, "boom");
	// a's state callback destroys the stream, which sends destroy to a and then b while the state
	// emission is still under way. Both unhook themselves there, so "b:state:error" never appears.
	EXPECT_EQ(log, (std::vector<std::string>{"a:state:error", "a:destroy", "b:destroy"}));
	EXPECT_EQ(qv::host::live_objects().streams, 0u);
}

TEST_F(hooks_test, stream_destroy_unlinks_listeners_that_stay)
{
	// With no destroy callback nothing removes h, so it is still linked when the stream goes.
	static const struct qv_stream_events events = {.version = QV_VERSION_STREAM_EVENTS};
	struct qv_stream *s = qv_stream_new(core_, "s", nullptr);
	ASSERT_NE(s, nullptr);
	struct oru_hook h = {};
	qv_stream_add_listener(s, &h, &events, nullptr);
	// Shows that the hook was linked, so the null links below are the work of the destroy.
	EXPECT_NE(h.link.prev, nullptr);
	qv_stream_destroy(s);
	EXPECT_EQ(h.link.prev, nullptr);
	EXPECT_EQ(h.link.next, nullptr);
	oru_hook_remove(&h);
	// A destroyed stream's handle is recognised, not used.
	qv::host::log_capture cap;
	qv_stream_destroy(s);
	EXPECT_NE(cap.text().find("not a live stream"), std::string::npos);
}

} // namespace

namespace {

// The typed helpers of quorvel/core.h reach what the untyped calls reached: the core's events
// through its own add_listener method, its loss through the proxy it is; a core whose interface
// has no method table is refused, not called.
TEST_F(host_test, core_helpers_reach_the_core_events_and_its_loss)
{
	struct seen {
		int errors = 0, last_res = 0, destroyed = 0;
	} s;
	// Lambdas without captures convert to the plain function pointers of the table; their state
	// travels through data.
	static const struct qv_core_events core_events = {
		.version = QV_VERSION_CORE_EVENTS,
		.error = [](void *data, uint32_t, int, int res, const char *) {
			static_cast<seen *>(data)->errors++;
			static_cast<seen *>(data)->last_res = res;
		},
	};
	static const struct qv_proxy_events proxy_events = {
		.version = QV_VERSION_PROXY_EVENTS,
		.destroy = [](void *data) { static_cast<seen *>(data)->destroyed++; },
	};
	struct qv_core *core = qv_context_connect(ctx().c_context(), nullptr, 0);
	ASSERT_NE(core, nullptr);
	struct oru_hook core_hook = {}, proxy_hook = {};
	EXPECT_EQ(qv_core_add_listener(core, &core_hook, &core_events, &s), 0);
	qv_proxy_add_listener(qv_core_as_proxy(core), &proxy_hook, &proxy_events, &s);
	ctx().inject_core_error(0, 1, -EPIPE, "test");
	EXPECT_EQ(s.errors, 1);
	EXPECT_EQ(s.last_res, -EPIPE);
	ctx().inject_core_lost();
	EXPECT_EQ(s.destroyed, 1);
	oru_hook_remove(&core_hook);
	// A lost core still has to be disconnected by whoever connected it, and that succeeds.
	EXPECT_EQ(qv_core_disconnect(core), 0);

	// The right type but a null method table: the helper has to look at the table before calling
	// through it, and answers -ENOTSUP.
	struct oru_interface bare = {QV_TYPE_INTERFACE_Core, 0, {nullptr, nullptr}};
	struct oru_hook hook = {};
	EXPECT_EQ(qv_core_add_listener(reinterpret_cast<struct qv_core *>(&bare), &hook, &core_events, &s), -ENOTSUP);
	EXPECT_EQ(s.errors, 1);
}

} // namespace
