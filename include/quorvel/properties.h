/* Property sets: text keys and text values, with a dictionary view. Property sets are used on the
 * main loop only. */
#ifndef QUORVEL_PROPERTIES_H
#define QUORVEL_PROPERTIES_H

#include <stddef.h>

#include <oru/utils/dict.h>
#include <quorvel/defs.h>

QV_EXTERN_C_BEGIN

/* The dictionary view comes first, so a set can be passed wherever an oru_dict is read. Its items
 * stay valid until the set is next changed or freed. */
struct qv_properties {
	struct oru_dict dict;
	uint32_t flags;
};

/* A set of key/value pairs, ended by a null key. Null with errno on failure. */
struct qv_properties *qv_properties_new(const char *key, ...);
/* A set parsed from property text, e.g. `a=1 b="x y" c={ d=2 }` or `{ "a": 1 }`: a relaxed-JSON
 * object whose braces are optional at the top level. Quoted strings are unescaped; a container
 * value is kept as its exact text from its opening to its closing bracket (so it can be parsed
 * again); a later key replaces an earlier one; a bare `null` value leaves the key absent (it
 * removes an earlier one), while the quoted "null" is a value. A null text is an empty set. Null
 * with errno (EINVAL for text that does not parse; nothing is kept then). */
struct qv_properties *qv_properties_new_string(const char *str);
/* Merges the pairs of size bytes of property text by the rules of qv_properties_new_string (a
 * bare null removes the key); returns the number of keys changed, or a negated errno (the set is
 * unchanged then, even by the pairs before the fault). */
int qv_properties_update_string(struct qv_properties *props, const char *str, size_t size);
/* The value of key, or null. Valid until the set is next changed or freed. */
const char *qv_properties_get(const struct qv_properties *props, const char *key);
/* Sets (copies) or, with a null value, removes a key; returns 1 when something changed, 0 when
 * not, or a negated errno. */
int qv_properties_set(struct qv_properties *props, const char *key, const char *value);
int qv_properties_setf(struct qv_properties *props, const char *key, const char *format, ...)
	QV_PRINTF_FUNC(3, 4);
/* Frees a set; null is accepted. */
void qv_properties_free(struct qv_properties *props);

QV_EXTERN_C_END

#endif /* QUORVEL_PROPERTIES_H */
