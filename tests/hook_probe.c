/* The C side of the hook test: built as C11 with -Wpedantic, so the interface-call macros are
 * expanded by a C compiler too. */
#include "hook_probe.h"

#include <stddef.h>

static void probe_none(void *object)
{
	struct probe_record *r = object;
	r->none_object = object;
	r->calls++;
}

static void probe_one(void *object, int a)
{
	struct probe_record *r = object;
	r->one_object = object;
	r->one_a = a;
	r->calls++;
}

static void probe_three(void *object, int a, const char *b, double c)
{
	struct probe_record *r = object;
	r->three_object = object;
	r->three_a = a;
	r->three_b = b;
	r->three_c = c;
	r->calls++;
}

const struct probe_methods probe_methods_full = {
	.version = 0,
	.none = probe_none,
	.one = probe_one,
	.three = probe_three,
};

static const struct oru_interface *probe_counted(const struct oru_interface *iface, int *evaluations)
{
	(*evaluations)++;
	return iface;
}

void probe_call_from_c(const struct oru_interface *iface, uint32_t vers, int *evaluations)
{
	oru_interface_call0(probe_counted(iface, evaluations), struct probe_methods, none, vers);
	oru_interface_call(probe_counted(iface, evaluations), struct probe_methods, one, vers, 7);
	oru_interface_call(probe_counted(iface, evaluations), struct probe_methods, three, vers, 9, "nine", 2.5);
}
