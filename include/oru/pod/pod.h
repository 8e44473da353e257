/* The POD layout: self-describing typed values in one contiguous run of bytes.
 *
 * Every value is an 8-byte header (body size, type id) followed by its body. A value that stands
 * by itself starts 8-aligned and is followed by zero bytes up to the next multiple of 8, which
 * its size does not count. Inside an array or a choice one child header is followed by the
 * element bodies packed back to back, and the padding comes once after the last.
 *
 * The records below are the fixed parts of the values, field for field as they lie in memory;
 * the builder fills one and copies it in a single write. Fields are in the host's byte order. */
#ifndef ORU_POD_POD_H
#define ORU_POD_POD_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include <oru/utils/defs.h>
#include <oru/utils/type.h>

/* The header of every value. size counts the body only: neither the header nor the padding. */
struct oru_pod {
	uint32_t size;
	uint32_t type;		/* an ORU_TYPE_* basic id */
};

/* Bool, Id, Int and Float carry a trailing zero word so that the record is the whole padded
 * value; it lies outside size and is never copied by the builder. */
struct oru_pod_bool {
	struct oru_pod pod;
	int32_t value;		/* 0 or 1 */
	int32_t _padding;
};

struct oru_pod_id {
	struct oru_pod pod;
	uint32_t value;
	int32_t _padding;
};

struct oru_pod_int {
	struct oru_pod pod;
	int32_t value;
	int32_t _padding;
};

struct oru_pod_float {
	struct oru_pod pod;
	float value;
	int32_t _padding;
};

struct oru_pod_long {
	struct oru_pod pod;
	int64_t value;
};

struct oru_pod_double {
	struct oru_pod pod;
	double value;
};

struct oru_pod_fd {
	struct oru_pod pod;
	int64_t value;		/* the descriptor number */
};

/* String and Bytes: the header alone; the text (with its NUL) or the bytes follow it. */
struct oru_pod_string {
	struct oru_pod pod;
};

struct oru_pod_bytes {
	struct oru_pod pod;
};

struct oru_pod_rectangle {
	struct oru_pod pod;
	struct oru_rectangle value;
};

struct oru_pod_fraction {
	struct oru_pod pod;
	struct oru_fraction value;
};

/* child: size is the body size of one element, type the elements' type. */
struct oru_pod_array_body {
	struct oru_pod child;
};

struct oru_pod_array {
	struct oru_pod pod;
	struct oru_pod_array_body body;
};

enum oru_choice_type {
	ORU_CHOICE_None = 0,	/* one value */
	ORU_CHOICE_Range = 1,
	ORU_CHOICE_Step = 2,
	ORU_CHOICE_Enum = 3,
	ORU_CHOICE_Flags = 4,
};

struct oru_pod_choice_body {
	uint32_t type;		/* an enum oru_choice_type */
	uint32_t flags;
	struct oru_pod child;	/* as in an array */
};

struct oru_pod_choice {
	struct oru_pod pod;
	struct oru_pod_choice_body body;
};

/* The properties follow the body: each a key and flags word, then one complete padded value. */
struct oru_pod_object_body {
	uint32_t type;		/* an ORU_TYPE_OBJECT_* id */
	uint32_t id;		/* which parameter the object is */
};

struct oru_pod_object {
	struct oru_pod pod;
	struct oru_pod_object_body body;
};

/* The property header inside an object body. */
struct oru_pod_prop {
	uint32_t key;		/* never 0 */
	uint32_t flags;
};

/* The entry header inside a sequence body. */
struct oru_pod_control {
	uint32_t offset;
	uint32_t type;		/* never 0 */
};

struct oru_pod_pointer_body {
	uint32_t type;		/* an ORU_TYPE_POINTER_* id */
	uint32_t _padding;	/* zero */
	const void *value;
};

struct oru_pod_pointer {
	struct oru_pod pod;
	struct oru_pod_pointer_body body;
};

/* The records are the wire layout, so their shape is checked here rather than trusted. */
static_assert(sizeof(struct oru_pod) == 8, "pod header");
static_assert(offsetof(struct oru_pod, size) == 0 && offsetof(struct oru_pod, type) == 4, "pod header");
static_assert(sizeof(struct oru_pod_bool) == 16 && offsetof(struct oru_pod_bool, value) == 8 &&
	      offsetof(struct oru_pod_bool, _padding) == 12, "bool");
static_assert(sizeof(struct oru_pod_id) == 16 && offsetof(struct oru_pod_id, value) == 8 &&
	      offsetof(struct oru_pod_id, _padding) == 12, "id");
static_assert(sizeof(struct oru_pod_int) == 16 && offsetof(struct oru_pod_int, value) == 8 &&
	      offsetof(struct oru_pod_int, _padding) == 12, "int");
static_assert(sizeof(struct oru_pod_float) == 16 && offsetof(struct oru_pod_float, value) == 8 &&
	      offsetof(struct oru_pod_float, _padding) == 12 && sizeof(float) == 4, "float");
static_assert(sizeof(struct oru_pod_long) == 16 && offsetof(struct oru_pod_long, value) == 8, "long");
static_assert(sizeof(struct oru_pod_double) == 16 && offsetof(struct oru_pod_double, value) == 8 &&
	      sizeof(double) == 8, "double");
static_assert(sizeof(struct oru_pod_fd) == 16 && offsetof(struct oru_pod_fd, value) == 8, "fd");
static_assert(sizeof(struct oru_pod_string) == 8 && sizeof(struct oru_pod_bytes) == 8, "string, bytes");
static_assert(sizeof(struct oru_pod_rectangle) == 16 && offsetof(struct oru_pod_rectangle, value) == 8 &&
	      offsetof(struct oru_pod_rectangle, value.height) == 12, "rectangle");
static_assert(sizeof(struct oru_pod_fraction) == 16 && offsetof(struct oru_pod_fraction, value) == 8 &&
	      offsetof(struct oru_pod_fraction, value.denom) == 12, "fraction");
static_assert(sizeof(struct oru_pod_array) == 16 && offsetof(struct oru_pod_array, body.child) == 8, "array");
static_assert(sizeof(struct oru_pod_choice) == 24 && offsetof(struct oru_pod_choice, body.type) == 8 &&
	      offsetof(struct oru_pod_choice, body.flags) == 12 &&
	      offsetof(struct oru_pod_choice, body.child) == 16, "choice");
static_assert(sizeof(struct oru_pod_object) == 16 && offsetof(struct oru_pod_object, body.type) == 8 &&
	      offsetof(struct oru_pod_object, body.id) == 12, "object");
static_assert(sizeof(struct oru_pod_prop) == 8 && sizeof(struct oru_pod_control) == 8, "entry headers");
/* The pointer body holds a 64-bit address: this layout needs a 64-bit target. */
static_assert(sizeof(struct oru_pod_pointer_body) == 16 && sizeof(struct oru_pod_pointer) == 24 &&
	      offsetof(struct oru_pod_pointer, body.type) == 8 &&
	      offsetof(struct oru_pod_pointer, body._padding) == 12 &&
	      offsetof(struct oru_pod_pointer, body.value) == 16, "pointer");

#endif /* ORU_POD_POD_H */
