// Every kind of call a real-time thread must not make is counted when the module's process makes
// it, by kind, with the first call's name, cycle and caller in the module (named after the module
// is gone); a callback that changes the floating-point state or the signal mask is counted, and
// page faults after the warm-up are measured.
#include "host_fixture.h"

#include <string>

namespace {

class rt_kinds_test : public host_test {
protected:
	// Runs the module for cycles cycles and unloads it; the stats as read after the unload.
	qv::host::driver_stats run(const char *module, uint64_t cycles)
	{
		opt_.driver.max_cycles = cycles;
		const qv::host::load_result r = load(nullptr, module);
		EXPECT_EQ(r.status, qv::host::load_status::ok) << r.error;
		if (!r.module)
			return {};
		const auto s = r.module->streams().at(0);
		EXPECT_TRUE(run_cycles(s, cycles));
		EXPECT_TRUE(run_until([&] { return !s->stats().running; }));
		unload(r.module);
		return s->stats();
	}
};

struct kind_case {
	const char *module, *kind, *first;
	uint64_t per_cycle; // calls of the kind in every cycle (0: once in the first cycle only)
	bool allocates = false; // the call allocates too (a thread's stack and its records)
};

const kind_case kind_cases[] = {
	{"broken-rt-lock", "lock", "pthread_mutex_lock", 2},
	{"broken-rt-spin", "lock", "pthread_spin_lock", 2},
	{"broken-rt-mmap", "memory", "mmap", 2},
	{"broken-rt-thread", "thread", "pthread_create", 0, true},
	{"broken-rt-cond-signal", "condition", "pthread_cond_signal", 1},
	{"broken-rt-socket", "socket", "socket", 1},
	{"broken-rt-ioctl", "ioctl", "ioctl", 1},
	{"broken-rt-fsync", "file", "fsync", 1},
	{"broken-rt-syscall", "syscall", "syscall", 1},
};

TEST_F(rt_kinds_test, each_kind_is_counted_with_its_first_call_and_the_module_function_that_made_it)
{
	constexpr uint64_t cycles = 30;
	for (const kind_case &c : kind_cases) {
		SCOPED_TRACE(c.module);
		const qv::host::driver_stats st = run(c.module, cycles);
		const qv::host::driver_stats::rt_call_kind *k = nullptr;
		for (const auto &r : st.rt_calls)
			if (r.kind == c.kind)
				k = &r;
		ASSERT_NE(k, nullptr);
		EXPECT_EQ(k->first, c.first);
		EXPECT_EQ(k->first_cycle, 0u);
		if (c.per_cycle != 0) {
			EXPECT_EQ(k->count, c.per_cycle * cycles);
		} else {
			EXPECT_GE(k->count, 1u);
		}
		// read after the module was unloaded: named while its code was there
		EXPECT_NE(k->caller.find("broken_rt_fault+0x"), std::string::npos) << k->caller;
		EXPECT_NE(k->caller.find("(libquorvel-module-" + std::string(c.module) + ".so)"), std::string::npos)
			<< k->caller;
		if (!c.allocates) {
			EXPECT_EQ(st.rt_allocations, 0u);
		}
		EXPECT_EQ(st.fp_env_changes, 0u);
		EXPECT_EQ(st.signal_mask_changes, 0u);
	}
}

TEST_F(rt_kinds_test, a_module_that_only_dequeues_and_queues_makes_no_call_of_any_kind)
{
	const qv::host::driver_stats st = run("broken-none", 2000);
	EXPECT_EQ(st.cycles, 2000u);
	EXPECT_TRUE(st.rt_calls.empty()) << st.rt_calls.front().kind << " " << st.rt_calls.front().first;
	EXPECT_EQ(st.fp_env_changes, 0u);
	EXPECT_EQ(st.signal_mask_changes, 0u);
	EXPECT_TRUE(st.rt_page_faults_measured);
	EXPECT_EQ(st.rt_warmup_cycles, 1024u);
}

TEST_F(rt_kinds_test, a_changed_floating_point_state_is_counted_and_named)
{
	const struct {
		const char *module, *change;
	} table[] = {
		{"broken-rt-fp-round", "rounding toward zero"},
		{"broken-rt-fp-ftz", "flush-to-zero on"},
	};
	for (const auto &t : table) {
		SCOPED_TRACE(t.module);
		const qv::host::driver_stats st = run(t.module, 20);
		// the module changes it in every callback: the host put it back after each
		EXPECT_EQ(st.fp_env_changes, 20u);
		EXPECT_EQ(st.fp_env_first_cycle, 0u);
		EXPECT_NE(st.fp_env_change.find(t.change), std::string::npos) << st.fp_env_change;
		EXPECT_EQ(st.signal_mask_changes, 0u);
	}
}

TEST_F(rt_kinds_test, a_signal_blocked_in_process_is_counted_and_named)
{
	// checked every 16th cycle: cycles 0, 16 and 32 of 40
	const qv::host::driver_stats st = run("broken-rt-sigmask", 40);
	EXPECT_EQ(st.signal_mask_checked_every, 16u);
	EXPECT_EQ(st.signal_mask_changes, 3u);
	EXPECT_EQ(st.signal_mask_first_cycle, 0u);
	EXPECT_EQ(st.signal_mask_change, "SIGUSR1 blocked");
	EXPECT_EQ(st.fp_env_changes, 0u);
}

TEST_F(rt_kinds_test, page_faults_after_the_warm_up_are_counted)
{
	// one fresh page per cycle: every cycle after the warm-up faults once
	const qv::host::driver_stats st = run("broken-rt-page-faults", 3072);
	ASSERT_TRUE(st.rt_page_faults_measured);
	EXPECT_GE(st.rt_page_faults, 3072u - 1024u - 64u);
	EXPECT_TRUE(st.rt_calls.empty());
}

TEST_F(rt_kinds_test, too_few_cycles_measure_no_page_faults)
{
	const qv::host::driver_stats st = run("broken-rt-page-faults", 1000);
	EXPECT_FALSE(st.rt_page_faults_measured);
	EXPECT_EQ(st.rt_page_faults, 0u);
}

__attribute__((noinline)) int local_function(int x)
{
	return x * 3 + 1;
}

// Static functions are only in the file's full symbol table.
TEST(describe_code_address, names_a_static_function_with_its_offset_and_file)
{
	const auto *at = reinterpret_cast<const char *>(reinterpret_cast<uintptr_t>(&local_function));
	EXPECT_EQ(qv::host::describe_code_address(at + 2).rfind("(anonymous namespace)::local_function+0x2 (host_rt_kinds_test)", 0), 0u)
		<< qv::host::describe_code_address(at + 2);
	EXPECT_EQ(qv::host::describe_code_address(nullptr), "(nil)");
}

} // namespace
