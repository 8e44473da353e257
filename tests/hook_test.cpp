/* Interface calls: the method runs only when the table and the slot are there and the table is
 * new enough; it gets the interface's data first, then the arguments in order; the interface
 * expression is evaluated once. The same calls are made from C (hook_probe.c) and from C++. */
#include "hook_probe.h"

#include <oru/utils/hook.h>

#include <gtest/gtest.h>

#include <cstdint>

namespace {

const struct oru_interface *counted(const struct oru_interface *iface, int *evaluations)
{
	(*evaluations)++;
	return iface;
}

void probe_call_from_cpp(const struct oru_interface *iface, uint32_t vers, int *evaluations)
{
	oru_interface_call0(counted(iface, evaluations), struct probe_methods, none, vers);
	oru_interface_call(counted(iface, evaluations), struct probe_methods, one, vers, 7);
	oru_interface_call(counted(iface, evaluations), struct probe_methods, three, vers, 9, "nine", 2.5);
}

TEST(hook_test, interface_call_gates_on_table_version_and_slot)
{
	const struct {
		const char *name;
		bool table;
		uint32_t table_version, vers;
		bool none, one, three; /* which slots the table fills */
	} cases[] = {
		{"no method table", false, 0, 0, true, true, true},
		{"version 0 asked of version 0", true, 0, 0, true, true, true},
		{"table older than asked", true, 1, 2, true, true, true},
		{"table as new as asked", true, 2, 2, true, true, true},
		{"table newer than asked", true, 3, 1, true, true, true},
		{"an empty slot is skipped, the others run", true, 0, 0, true, false, true},
		{"only the no-argument slot", true, 0, 0, true, false, false},
		{"every slot empty", true, 5, 0, false, false, false},
	};
	const struct {
		const char *name;
		void (*call)(const struct oru_interface *, uint32_t, int *);
	} languages[] = {{"C", probe_call_from_c}, {"C++", probe_call_from_cpp}};

	for (const auto &lang : languages) {
		for (const auto &c : cases) {
			SCOPED_TRACE(::testing::Message() << lang.name << ": " << c.name);
			struct probe_methods m = probe_methods_full;
			m.version = c.table_version;
			if (!c.none)
				m.none = nullptr;
			if (!c.one)
				m.one = nullptr;
			if (!c.three)
				m.three = nullptr;
			struct probe_record rec = {};
			struct oru_interface iface = {"Test:Probe", 0, {c.table ? &m : nullptr, &rec}};
			int evaluations = 0;

			lang.call(&iface, c.vers, &evaluations);

			const bool runs = c.table && c.table_version >= c.vers;
			const bool none = runs && c.none, one = runs && c.one, three = runs && c.three;
			EXPECT_EQ(evaluations, 3);
			EXPECT_EQ(rec.calls, int(none) + int(one) + int(three));
			EXPECT_EQ(rec.none_object, none ? &rec : nullptr);
			EXPECT_EQ(rec.one_object, one ? &rec : nullptr);
			EXPECT_EQ(rec.one_a, one ? 7 : 0);
			EXPECT_EQ(rec.three_object, three ? &rec : nullptr);
			EXPECT_EQ(rec.three_a, three ? 9 : 0);
			EXPECT_STREQ(rec.three_b, three ? "nine" : nullptr);
			EXPECT_EQ(rec.three_c, three ? 2.5 : 0.0);
		}
	}
}

} // namespace
