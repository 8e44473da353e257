/* A method table with methods of no, one and three arguments, and what a call of each leaves
 * behind, for calling interfaces through oru_interface_call from C and from C++. */
#ifndef ORU_TESTS_HOOK_PROBE_H
#define ORU_TESTS_HOOK_PROBE_H

#include <stdint.h>

#include <oru/utils/hook.h>

#ifdef __cplusplus
extern "C" {
#endif

struct probe_methods {
	uint32_t version;
	void (*none)(void *object);
	void (*one)(void *object, int a);
	void (*three)(void *object, int a, const char *b, double c);
};

/* The object behind the interface: each method records the object it got and its arguments. */
struct probe_record {
	void *none_object;
	void *one_object;
	void *three_object;
	int calls;
	int one_a;
	int three_a;
	const char *three_b;
	double three_c;
};

extern const struct probe_methods probe_methods_full;

/* Calls none(), one(7) and three(9, "nine", 2.5) of iface with the given version, counting in
 * *evaluations how often the interface expression was evaluated. */
void probe_call_from_c(const struct oru_interface *iface, uint32_t vers, int *evaluations);

#ifdef __cplusplus
}
#endif

#endif /* ORU_TESTS_HOOK_PROBE_H */
