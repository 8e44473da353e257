// The module's own heap and the allocation faults: blocks allocated in module code are counted
// until freed, what the host allocates inside the calls a module makes is not, and each
// allocation call the module's entry makes can be failed on its own.
#include "host_fixture.h"

#include <quorvel/quorvel.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

using qv::host::fault_op;

class module_heap_test : public host_test {};

TEST_F(module_heap_test, only_the_modules_own_blocks_count_until_freed)
{
	const qv::host::leak_counts before = qv::host::live_objects();
	// The host made the module's property sets, stream and core inside calls the module made:
	// none of that is the module's heap, only its record and the kept block are.
	const qv::host::load_result r = load("keep-block=1000 node.name=a-name-that-the-host-copies");
	ASSERT_EQ(r.status, qv::host::load_status::ok) << r.error;
	const qv::host::leak_counts live = qv::host::live_objects();
	EXPECT_EQ(live.module_heap_blocks - before.module_heap_blocks, 2u);
	EXPECT_GE(live.module_heap_bytes - before.module_heap_bytes, 1000u);
	EXPECT_LT(live.module_heap_bytes - before.module_heap_bytes, 1000u + 4096u);
	unload(r.module);
	const qv::host::leak_counts after = qv::host::live_objects();
	EXPECT_EQ(after.module_heap_blocks, before.module_heap_blocks);
	EXPECT_EQ(after.module_heap_bytes, before.module_heap_bytes);
}

TEST_F(module_heap_test, dangling_hooks_are_counted_by_what_they_hung_on)
{
	opt_.context_core = true; // the core outlives the module, with what the module left on it
	const qv::host::load_result r = load("leak-hook=1 leak-core-hook=1");
	ASSERT_EQ(r.status, qv::host::load_status::ok) << r.error;
	unload(r.module);
	const qv::host::leak_counts l = qv::host::live_objects();
	EXPECT_EQ(l.hooks, 2u);
	EXPECT_EQ(l.hooks_module, 1u);
	EXPECT_EQ(l.hooks_core_events, 1u);
	EXPECT_EQ(l.hooks_core_proxy + l.hooks_stream, 0u);
	qv::host::reset_hook_errors();
	EXPECT_EQ(qv::host::live_objects().hooks_module, 0u);
}

TEST_F(module_heap_test, each_allocation_call_of_the_entry_fails_on_its_own)
{
	if (!qv::host::calloc_fault_supported()) {
		for (const fault_op op : {fault_op::malloc, fault_op::realloc, fault_op::posix_memalign, fault_op::operator_new})
			EXPECT_EQ(qv::host::arm_fault(op, 1, ENOMEM), -ENOTSUP);
		GTEST_SKIP() << "the sanitizer's allocator comes first: allocations cannot be failed";
	}
	const fault_op ops[] = {fault_op::malloc, fault_op::realloc, fault_op::posix_memalign, fault_op::operator_new};
	// Counted from a clean run: one call of each, the host's own allocations left out.
	qv::host::reset_fault_calls();
	const qv::host::load_result clean = load("entry-allocs=1");
	ASSERT_EQ(clean.status, qv::host::load_status::ok) << clean.error;
	for (const fault_op op : ops)
		EXPECT_EQ(qv::host::fault_calls(op), 1u) << qv::host::fault_op_name(op);
	unload(clean.module);
	for (const fault_op op : ops) {
		SCOPED_TRACE(qv::host::fault_op_name(op));
		ASSERT_EQ(qv::host::arm_fault(op, 1, ENOMEM), 0);
		const qv::host::load_result r = load("entry-allocs=1");
		EXPECT_EQ(qv::host::fault_hits(op), 1u);
		qv::host::disarm_all_faults();
		EXPECT_EQ(r.status, qv::host::load_status::init_failed);
		EXPECT_EQ(r.init_result, -ENOMEM);
	}
	// Outside an entry nothing is failed, even armed.
	ASSERT_EQ(qv::host::arm_fault(fault_op::malloc, 1, ENOMEM), 0);
	void *p = malloc(8);
	EXPECT_NE(p, nullptr);
	free(p);
	EXPECT_EQ(qv::host::fault_hits(fault_op::malloc), 0u);
}

TEST_F(module_heap_test, failed_property_edits_return_the_error_and_change_nothing)
{
	struct qv_properties *p = qv_properties_new("a", "1", nullptr);
	ASSERT_NE(p, nullptr);
	ASSERT_EQ(qv::host::arm_fault(fault_op::properties_set, 1, ENOMEM), 0);
	EXPECT_EQ(qv_properties_set(p, "a", "2"), -ENOMEM);
	ASSERT_EQ(qv::host::arm_fault(fault_op::properties_setf, 1, EIO), 0);
	EXPECT_EQ(qv_properties_setf(p, "a", "%d", 3), -EIO);
	ASSERT_EQ(qv::host::arm_fault(fault_op::properties_update_string, 1, ENOSPC), 0);
	EXPECT_EQ(qv_properties_update_string(p, "a=4", 3), -ENOSPC);
	EXPECT_STREQ(qv_properties_get(p, "a"), "1");
	qv::host::disarm_all_faults();
	EXPECT_EQ(qv_properties_setf(p, "a", "%d", 5), 1);
	EXPECT_STREQ(qv_properties_get(p, "a"), "5");
	qv_properties_free(p);

	ASSERT_EQ(qv::host::arm_fault(fault_op::module_update_properties, 1, ENOMEM), 0);
	const qv::host::load_result r = load(nullptr);
	qv::host::disarm_all_faults();
	ASSERT_EQ(r.status, qv::host::load_status::ok) << r.error;
	EXPECT_TRUE(r.module->properties().empty());
	unload(r.module);
}

} // namespace
