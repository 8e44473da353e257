/* The POD builder: writes values in the POD layout into a caller's buffer, without allocating.
 *
 * The builder keeps the write position, the chain of open containers (frames) whose header sizes
 * it keeps current, and two flags by which the elements of an array or a choice share one child
 * header. A write that does not fit may make the builder ask its owner for a bigger buffer
 * through the overflow callback; without one, or when that fails, the write is not stored but
 * still counted, so state.offset ends at the size the whole POD needs.
 *
 * Every write is stored whole or not at all, and once one has not been stored, nothing later is:
 * state.offset then lies above the capacity and stays there. Counts never wrap: state.offset and
 * the open frames' sizes stop at UINT32_MAX, which lies above any capacity the builder can have
 * filled, and a write whose end lies past 4 GiB never fits (the callback is not asked, since it
 * could not be told the total). A callback that returns 0 but leaves the buffer too small gets
 * -ENOSPC for that write rather than a write past the end.
 *
 * Sources may lie anywhere: one that overlaps the bytes written is copied as it was, and one
 * inside the buffer when the callback moves it is read from the same place in the new buffer. A
 * popped value is located after its padding is written, so it is always in the current buffer.
 *
 * Results are 0 when every byte of the operation was stored, else the first failure: -ENOSPC or
 * the callback's own non-zero code. */
#ifndef ORU_POD_BUILDER_H
#define ORU_POD_BUILDER_H

#include <errno.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <oru/pod/iter.h>
#include <oru/pod/pod.h>
#include <oru/utils/defs.h>
#include <oru/utils/type.h>

/* A value written through the primitive write contributes only its body (inside an array or a
 * choice, after the first element). */
#define ORU_POD_BUILDER_FLAG_BODY_ONLY (1u << 0)
/* The next primitive value is the first child of the open array or choice and writes its header. */
#define ORU_POD_BUILDER_FLAG_FIRST_CHILD (1u << 1)

struct oru_pod_builder_state {
	uint32_t offset;		/* bytes requested so far, stored or not; may exceed the capacity */
	uint32_t flags;			/* ORU_POD_BUILDER_FLAG_* */
	struct oru_pod_frame *frame;	/* the innermost open frame, or null */
};

#define ORU_VERSION_POD_BUILDER_CALLBACKS 0

struct oru_pod_builder_callbacks {
	uint32_t version;
	/* Make the buffer hold at least size bytes in all (not the shortfall), by updating the
	 * builder's data and size; return 0 when done, non-zero when not. */
	int (*overflow)(void *data, uint32_t size);
};

struct oru_pod_builder {
	void *data;			/* the buffer; the overflow callback may replace it */
	uint32_t size;			/* its capacity; the overflow callback may raise it */
	struct oru_pod_builder_state state;
	struct oru_callbacks callbacks;	/* funcs: a struct oru_pod_builder_callbacks, or null */
};

static inline void oru_pod_builder_init(struct oru_pod_builder *builder, void *data, uint32_t size)
{
	builder->data = data;
	builder->size = size;
	builder->state.offset = 0;
	builder->state.flags = 0;
	builder->state.frame = NULL;
	builder->callbacks.funcs = NULL;
	builder->callbacks.data = NULL;
}

/* The hot path of every write is forced inline, so that the small records headers are made of
 * stay in registers; the path that consults the callback is kept out of line. */
#if defined(__GNUC__) || defined(__clang__)
#define ORU_POD_BUILDER_INLINE_ inline __attribute__((always_inline))
#define ORU_POD_BUILDER_COLD_ __attribute__((noinline, cold, unused))
#else
#define ORU_POD_BUILDER_INLINE_ inline
#define ORU_POD_BUILDER_COLD_ inline
#endif

/* a + n, stopping at UINT32_MAX: a count that wrapped would make later writes fit again. */
static ORU_POD_BUILDER_INLINE_ uint32_t oru_pod_builder_count_(uint32_t a, uint64_t n)
{
	uint64_t sum = (uint64_t)a + n;
	return sum > UINT32_MAX ? UINT32_MAX : (uint32_t)sum;
}

/* Without a buffer nothing fits, whatever size claims. */
static inline uint32_t oru_pod_builder_capacity_(const struct oru_pod_builder *builder)
{
	return builder->data != NULL ? builder->size : 0;
}

/* Whether size more bytes fit at the write position. */
static ORU_POD_BUILDER_INLINE_ bool oru_pod_builder_fits_(const struct oru_pod_builder *builder, uint64_t size)
{
	return builder->data != NULL && (uint64_t)builder->state.offset + size <= builder->size;
}

/* memcpy, or memmove when the ranges overlap: the fixed sizes of headers become inline stores. */
static ORU_POD_BUILDER_INLINE_ void oru_pod_builder_copy_(void *dst, const void *src, size_t n)
{
	const uintptr_t d = (uintptr_t)dst, s = (uintptr_t)src;
	if (d - s < n || s - d < n)
		memmove(dst, src, n);
	else
		memcpy(dst, src, n);
}

/* Counts size bytes, stored or not, in the position and in every open frame. */
static ORU_POD_BUILDER_INLINE_ void oru_pod_builder_advance_(struct oru_pod_builder *builder, uint64_t size)
{
	builder->state.offset = oru_pod_builder_count_(builder->state.offset, size);
	for (struct oru_pod_frame *f = builder->state.frame; f != NULL; f = f->parent)
		f->pod.size = oru_pod_builder_count_(f->pod.size, size);
}

/* A write that does not fit as things stand: the callback is asked, when it may be. */
static ORU_POD_BUILDER_COLD_ int oru_pod_builder_overflow_(struct oru_pod_builder *builder, const void *data, uint64_t size)
{
	const uint32_t offset = builder->state.offset;
	const uint64_t needed = (uint64_t)offset + size;
	uint32_t capacity = oru_pod_builder_capacity_(builder);
	const struct oru_pod_builder_callbacks *cb =
		(const struct oru_pod_builder_callbacks *)builder->callbacks.funcs;
	/* A source inside the buffer moves with it when the callback replaces the buffer. */
	const bool inside = data != NULL && capacity > 0 &&
		oru_ptrinside(builder->data, capacity, data, (size_t)size, NULL);
	const size_t distance = inside ? (size_t)((uintptr_t)data - (uintptr_t)builder->data) : 0;
	int res;

	if (offset > capacity || needed > UINT32_MAX || cb == NULL || cb->overflow == NULL) {
		res = -ENOSPC;
	} else if ((res = cb->overflow(builder->callbacks.data, (uint32_t)needed)) == 0) {
		/* a callback that claims success without the room still gets no write past the end */
		capacity = oru_pod_builder_capacity_(builder);
		if (needed > capacity) {
			res = -ENOSPC;
		} else if (data != NULL && size > 0) {
			const void *src = inside ? (const uint8_t *)builder->data + distance : data;
			oru_pod_builder_copy_((uint8_t *)builder->data + offset, src, (size_t)size);
		}
	}
	oru_pod_builder_advance_(builder, size);
	return res;
}

/* The raw write for any 64-bit byte count; the operations that compute a count from 32-bit
 * fields (array products, string lengths) pass it here unwrapped. */
static ORU_POD_BUILDER_INLINE_ int oru_pod_builder_raw_n_(struct oru_pod_builder *builder, const void *data, uint64_t size)
{
	if (oru_pod_builder_fits_(builder, size)) {
		if (data != NULL && size > 0)
			oru_pod_builder_copy_((uint8_t *)builder->data + builder->state.offset, data, (size_t)size);
		oru_pod_builder_advance_(builder, size);
		return 0;
	}
	if (data != NULL && size <= 32) {
		/* Small sources are copied before the callback can move or free anything, and the
		 * caller's own record then never has its address taken. */
		uint8_t copy[32] = { 0 };
		memcpy(copy, data, (size_t)size);
		return oru_pod_builder_overflow_(builder, copy, size);
	}
	return oru_pod_builder_overflow_(builder, data, size);
}

/* The raw write of a record local to the caller (a header or the fixed part of a value, at most
 * 32 bytes): it cannot overlap the buffer and its size is a constant, so the copy is a few
 * stores straight from registers. */
static ORU_POD_BUILDER_INLINE_ int oru_pod_builder_record_(struct oru_pod_builder *builder, const void *record, uint32_t size)
{
	if (oru_pod_builder_fits_(builder, size)) {
		memcpy((uint8_t *)builder->data + builder->state.offset, record, size);
		oru_pod_builder_advance_(builder, size);
		return 0;
	}
	if (size <= 32) {
		uint8_t copy[32] = { 0 };
		memcpy(copy, record, size);
		return oru_pod_builder_overflow_(builder, copy, size);
	}
	return oru_pod_builder_overflow_(builder, record, size);
}

/* Writes size bytes from data at the write position; a null data reserves them unwritten. */
static inline int oru_pod_builder_raw(struct oru_pod_builder *builder, const void *data, uint32_t size)
{
	return oru_pod_builder_raw_n_(builder, data, size);
}

/* The first failure of an operation made of several writes. */
static inline int oru_pod_builder_first_(int res, int next)
{
	return res != 0 ? res : next;
}

/* Zero bytes from size up to the next multiple of 8. */
static ORU_POD_BUILDER_INLINE_ int oru_pod_builder_pad(struct oru_pod_builder *builder, uint32_t size)
{
	static const uint64_t zeroes = 0;
	const uint32_t pad = (0u - size) & 7u;

	if (pad == 0)
		return 0;
	if (oru_pod_builder_fits_(builder, pad)) {
		/* at most 7 bytes: up to three fixed stores rather than a call */
		uint8_t *dst = (uint8_t *)builder->data + builder->state.offset;
		if (pad & 4) {
			memcpy(dst, &zeroes, 4);
			dst += 4;
		}
		if (pad & 2) {
			memcpy(dst, &zeroes, 2);
			dst += 2;
		}
		if (pad & 1)
			*dst = 0;
		oru_pod_builder_advance_(builder, pad);
		return 0;
	}
	return oru_pod_builder_overflow_(builder, &zeroes, pad);
}

static inline int oru_pod_builder_raw_padded(struct oru_pod_builder *builder, const void *data, uint32_t size)
{
	int res = oru_pod_builder_raw(builder, data, size);
	return oru_pod_builder_first_(res, oru_pod_builder_pad(builder, size));
}

/* Opens a frame whose header, already written at offset, is pod. Writes nothing itself. */
static inline void oru_pod_builder_push(struct oru_pod_builder *builder, struct oru_pod_frame *frame,
					const struct oru_pod *pod, uint32_t offset)
{
	frame->pod = *pod;
	frame->offset = offset;
	frame->parent = builder->state.frame;
	frame->flags = builder->state.flags;
	builder->state.frame = frame;
	if (pod->type == ORU_TYPE_Array || pod->type == ORU_TYPE_Choice)
		builder->state.flags = ORU_POD_BUILDER_FLAG_BODY_ONLY | ORU_POD_BUILDER_FLAG_FIRST_CHILD;
}

/* Where the frame's container stands in the buffer, or null when it does not lie wholly inside. */
static inline struct oru_pod *oru_pod_builder_frame(struct oru_pod_builder *builder, struct oru_pod_frame *frame)
{
	const uint64_t end = (uint64_t)frame->offset + sizeof(struct oru_pod) + frame->pod.size;
	if (builder->data == NULL || end > builder->size)
		return NULL;
	return (struct oru_pod *)((uint8_t *)builder->data + frame->offset);
}

/* Closes the innermost frame: completes its header and pads behind it. Returns the finished
 * value, or null when it does not lie wholly inside the buffer (the frame is closed anyway). */
static inline struct oru_pod *oru_pod_builder_pop(struct oru_pod_builder *builder, struct oru_pod_frame *frame)
{
	struct oru_pod *pod;

	if (builder->state.flags & ORU_POD_BUILDER_FLAG_FIRST_CHILD) {
		/* an array or choice without elements still names a child type */
		const struct oru_pod none = { .size = 0, .type = ORU_TYPE_None };
		oru_pod_builder_record_(builder, &none, sizeof(none));
	}
	pod = oru_pod_builder_frame(builder, frame);
	if (pod != NULL)
		memcpy(pod, &frame->pod, sizeof(struct oru_pod));
	builder->state.frame = frame->parent;
	builder->state.flags = frame->flags;
	oru_pod_builder_pad(builder, builder->state.offset);
	/* The padding may have made the callback move the buffer: locate the value afresh. */
	return pod != NULL ? oru_pod_builder_frame(builder, frame) : NULL;
}

/* The primitive write of one of the builder's own value records. Each branch makes its own
 * write, so that both sizes stay constants. */
static ORU_POD_BUILDER_INLINE_ int oru_pod_builder_primitive_record_(struct oru_pod_builder *builder,
								    const struct oru_pod *p)
{
	const uint32_t body = p->size;
	int res;

	if (builder->state.flags == ORU_POD_BUILDER_FLAG_BODY_ONLY)
		return oru_pod_builder_record_(builder, (const uint8_t *)p + sizeof(struct oru_pod), body);

	builder->state.flags &= ~ORU_POD_BUILDER_FLAG_FIRST_CHILD;
	res = oru_pod_builder_record_(builder, p, (uint32_t)sizeof(struct oru_pod) + body);
	if (builder->state.flags != ORU_POD_BUILDER_FLAG_BODY_ONLY)
		res = oru_pod_builder_first_(res, oru_pod_builder_pad(builder, (uint32_t)sizeof(struct oru_pod) + body));
	return res;
}

/* Writes a complete value: whole and padded, or its body alone inside an array or a choice after
 * the first element. A null p writes a None value. */
static inline int oru_pod_builder_primitive(struct oru_pod_builder *builder, const struct oru_pod *p)
{
	static const struct oru_pod none = { .size = 0, .type = ORU_TYPE_None };
	uint64_t size;
	int res;

	if (p == NULL)
		p = &none;
	if (builder->state.flags == ORU_POD_BUILDER_FLAG_BODY_ONLY)
		return oru_pod_builder_raw_n_(builder, (const uint8_t *)p + sizeof(struct oru_pod), p->size);

	size = sizeof(struct oru_pod) + (uint64_t)p->size;
	builder->state.flags &= ~ORU_POD_BUILDER_FLAG_FIRST_CHILD;
	res = oru_pod_builder_raw_n_(builder, p, size);
	/* only the padding's distance to 8 matters, which the low 32 bits keep */
	if (builder->state.flags != ORU_POD_BUILDER_FLAG_BODY_ONLY)
		res = oru_pod_builder_first_(res, oru_pod_builder_pad(builder, (uint32_t)size));
	return res;
}

static inline int oru_pod_builder_none(struct oru_pod_builder *builder)
{
	const struct oru_pod p = { .size = 0, .type = ORU_TYPE_None };
	return oru_pod_builder_primitive_record_(builder, &p);
}

static inline int oru_pod_builder_bool(struct oru_pod_builder *builder, bool val)
{
	const struct oru_pod_bool p = {
		.pod = { .size = sizeof(int32_t), .type = ORU_TYPE_Bool },
		.value = val ? 1 : 0,
		._padding = 0,
	};
	return oru_pod_builder_primitive_record_(builder, &p.pod);
}

static inline int oru_pod_builder_id(struct oru_pod_builder *builder, uint32_t val)
{
	const struct oru_pod_id p = {
		.pod = { .size = sizeof(uint32_t), .type = ORU_TYPE_Id },
		.value = val,
		._padding = 0,
	};
	return oru_pod_builder_primitive_record_(builder, &p.pod);
}

static inline int oru_pod_builder_int(struct oru_pod_builder *builder, int32_t val)
{
	const struct oru_pod_int p = {
		.pod = { .size = sizeof(int32_t), .type = ORU_TYPE_Int },
		.value = val,
		._padding = 0,
	};
	return oru_pod_builder_primitive_record_(builder, &p.pod);
}

static inline int oru_pod_builder_long(struct oru_pod_builder *builder, int64_t val)
{
	const struct oru_pod_long p = {
		.pod = { .size = sizeof(int64_t), .type = ORU_TYPE_Long },
		.value = val,
	};
	return oru_pod_builder_primitive_record_(builder, &p.pod);
}

static inline int oru_pod_builder_float(struct oru_pod_builder *builder, float val)
{
	const struct oru_pod_float p = {
		.pod = { .size = sizeof(float), .type = ORU_TYPE_Float },
		.value = val,
		._padding = 0,
	};
	return oru_pod_builder_primitive_record_(builder, &p.pod);
}

static inline int oru_pod_builder_double(struct oru_pod_builder *builder, double val)
{
	const struct oru_pod_double p = {
		.pod = { .size = sizeof(double), .type = ORU_TYPE_Double },
		.value = val,
	};
	return oru_pod_builder_primitive_record_(builder, &p.pod);
}

static inline int oru_pod_builder_pointer(struct oru_pod_builder *builder, uint32_t type, const void *val)
{
	const struct oru_pod_pointer p = {
		.pod = { .size = sizeof(struct oru_pod_pointer_body), .type = ORU_TYPE_Pointer },
		.body = { .type = type, ._padding = 0, .value = val },
	};
	return oru_pod_builder_primitive_record_(builder, &p.pod);
}

static inline int oru_pod_builder_fd(struct oru_pod_builder *builder, int64_t fd)
{
	const struct oru_pod_fd p = {
		.pod = { .size = sizeof(int64_t), .type = ORU_TYPE_Fd },
		.value = fd,
	};
	return oru_pod_builder_primitive_record_(builder, &p.pod);
}

static inline int oru_pod_builder_rectangle(struct oru_pod_builder *builder, uint32_t width, uint32_t height)
{
	const struct oru_pod_rectangle p = {
		.pod = { .size = sizeof(struct oru_rectangle), .type = ORU_TYPE_Rectangle },
		.value = { .width = width, .height = height },
	};
	return oru_pod_builder_primitive_record_(builder, &p.pod);
}

static inline int oru_pod_builder_fraction(struct oru_pod_builder *builder, uint32_t num, uint32_t denom)
{
	const struct oru_pod_fraction p = {
		.pod = { .size = sizeof(struct oru_fraction), .type = ORU_TYPE_Fraction },
		.value = { .num = num, .denom = denom },
	};
	return oru_pod_builder_primitive_record_(builder, &p.pod);
}

/* The text bytes (a null str reserves them unwritten), one NUL, then padding to an absolute
 * multiple of 8. */
static inline int oru_pod_builder_write_string(struct oru_pod_builder *builder, const char *str, uint32_t len)
{
	int res = oru_pod_builder_raw(builder, str, len);
	res = oru_pod_builder_first_(res, oru_pod_builder_raw(builder, "", 1));
	return oru_pod_builder_first_(res, oru_pod_builder_pad(builder, builder->state.offset));
}

/* A whole String value of len bytes of text, whatever the flags. */
static inline int oru_pod_builder_string_len(struct oru_pod_builder *builder, const char *str, uint32_t len)
{
	struct oru_pod_string p;
	int res;

	if (len == UINT32_MAX) {
		/* The size field len + 1 would wrap to 0. Such a value needs more than 4 GiB, so it
		 * is counted as one write that never fits; no header claiming a size is stored. */
		return oru_pod_builder_overflow_(builder, NULL, sizeof(p) + (uint64_t)len + 1);
	}
	p.pod.size = len + 1;
	p.pod.type = ORU_TYPE_String;
	res = oru_pod_builder_record_(builder, &p, sizeof(p));
	return oru_pod_builder_first_(res, oru_pod_builder_write_string(builder, str, len));
}

/* A whole Bytes value, whatever the flags. */
static inline int oru_pod_builder_bytes(struct oru_pod_builder *builder, const void *bytes, uint32_t len)
{
	const struct oru_pod_bytes p = { .pod = { .size = len, .type = ORU_TYPE_Bytes } };
	int res = oru_pod_builder_record_(builder, &p, sizeof(p));
	return oru_pod_builder_first_(res, oru_pod_builder_raw_padded(builder, bytes, len));
}

/* A whole Array value from n_elems packed bodies of child_size bytes each, whatever the flags. */
static inline int oru_pod_builder_array(struct oru_pod_builder *builder, uint32_t child_size, uint32_t child_type,
					uint32_t n_elems, const void *elems)
{
	const uint64_t bytes = (uint64_t)child_size * n_elems;
	if (bytes > UINT32_MAX - sizeof(struct oru_pod_array_body)) {
		/* The size field would wrap: the value needs more than 4 GiB and never fits. */
		return oru_pod_builder_overflow_(builder, NULL, sizeof(struct oru_pod_array) + bytes);
	}
	const struct oru_pod_array p = {
		.pod = { .size = (uint32_t)(bytes + sizeof(struct oru_pod_array_body)), .type = ORU_TYPE_Array },
		.body = { .child = { .size = child_size, .type = child_type } },
	};
	int res = oru_pod_builder_record_(builder, &p, sizeof(p));
	return oru_pod_builder_first_(res, oru_pod_builder_raw_padded(builder, elems, (uint32_t)bytes));
}

static inline int oru_pod_builder_push_object(struct oru_pod_builder *builder, struct oru_pod_frame *frame,
					      uint32_t type, uint32_t id)
{
	const struct oru_pod_object p = {
		.pod = { .size = sizeof(struct oru_pod_object_body), .type = ORU_TYPE_Object },
		.body = { .type = type, .id = id },
	};
	const uint32_t offset = builder->state.offset;
	int res = oru_pod_builder_record_(builder, &p, sizeof(p));
	oru_pod_builder_push(builder, frame, &p.pod, offset);
	return res;
}

/* The child header is left to the first element (or to the pop, for an empty choice). */
static inline int oru_pod_builder_push_choice(struct oru_pod_builder *builder, struct oru_pod_frame *frame,
					      uint32_t type, uint32_t flags)
{
	const struct oru_pod_choice p = {
		.pod = { .size = sizeof(struct oru_pod_choice_body) - sizeof(struct oru_pod), .type = ORU_TYPE_Choice },
		.body = { .type = type, .flags = flags, .child = { .size = 0, .type = 0 } },
	};
	const uint32_t offset = builder->state.offset;
	int res = oru_pod_builder_record_(builder, &p, sizeof(p) - sizeof(struct oru_pod));
	oru_pod_builder_push(builder, frame, &p.pod, offset);
	return res;
}

/* A property header; the next value written is the property's value. */
static inline int oru_pod_builder_prop(struct oru_pod_builder *builder, uint32_t key, uint32_t flags)
{
	const struct oru_pod_prop p = { .key = key, .flags = flags };
	return oru_pod_builder_record_(builder, &p, sizeof(p));
}

/* A sequence entry's control header; the next value written follows it. */
static inline int oru_pod_builder_control(struct oru_pod_builder *builder, uint32_t offset, uint32_t type)
{
	const struct oru_pod_control p = { .offset = offset, .type = type };
	return oru_pod_builder_record_(builder, &p, sizeof(p));
}

/* The choice type a choice letter of the format language selects, indexed by letter - 'e'. */
static inline enum oru_choice_type oru_choice_from_id(char id)
{
	static const enum oru_choice_type table[15] = {
		ORU_CHOICE_Enum,	/* e */
		ORU_CHOICE_Flags,	/* f */
		ORU_CHOICE_None,	/* g */
		ORU_CHOICE_None,	/* h */
		ORU_CHOICE_None,	/* i */
		ORU_CHOICE_None,	/* j */
		ORU_CHOICE_None,	/* k */
		ORU_CHOICE_None,	/* l */
		ORU_CHOICE_None,	/* m */
		ORU_CHOICE_None,	/* n */
		ORU_CHOICE_None,	/* o */
		ORU_CHOICE_None,	/* p */
		ORU_CHOICE_None,	/* q */
		ORU_CHOICE_Range,	/* r */
		ORU_CHOICE_Step,	/* s */
	};
	static_assert(sizeof(table) / sizeof(table[0]) == 's' - 'e' + 1, "one entry per letter e to s");
	const unsigned index = (unsigned)(unsigned char)id - (unsigned)'e';
	return index < sizeof(table) / sizeof(table[0]) ? table[index] : ORU_CHOICE_None;
}

/* Writes a run of values described by format strings (see oru_pod_builder_add). Always 0. */
static inline int oru_pod_builder_addv(struct oru_pod_builder *builder, va_list args)
{
	/* decided once: choices opened below do not change what the list carries */
	const uint32_t frame_type = builder->state.frame != NULL ? builder->state.frame->pod.type : (uint32_t)ORU_TYPE_None;

	for (;;) {
		struct oru_pod_frame choice;
		const char *format;
		char letter;
		int count = 1;
		bool in_choice = false;

		if (frame_type == ORU_TYPE_Object) {
			const uint32_t key = va_arg(args, uint32_t);
			if (key == 0)
				break;
			oru_pod_builder_prop(builder, key, 0);
		} else if (frame_type == ORU_TYPE_Sequence) {
			const uint32_t offset = va_arg(args, uint32_t);
			const uint32_t type = va_arg(args, uint32_t);
			if (type == 0)
				break;
			oru_pod_builder_control(builder, offset, type);
		}

		format = va_arg(args, const char *);
		if (format == NULL)
			break;

		letter = format[0];
		if (letter == '?') {
			/* "?" then the choice letter then the value letter; a bare "?" has NUL for both */
			letter = format[1] != '\0' ? format[2] : '\0';
			oru_pod_builder_push_choice(builder, &choice, oru_choice_from_id(format[1]), 0);
			in_choice = true;
			count = va_arg(args, int);
		}

		for (int i = 0; i < count; i++) {
			switch (letter) {
			case 'b':
				oru_pod_builder_bool(builder, va_arg(args, int) != 0);
				break;
			case 'I':
				oru_pod_builder_id(builder, va_arg(args, uint32_t));
				break;
			case 'i':
				oru_pod_builder_int(builder, va_arg(args, int));
				break;
			case 'l':
				oru_pod_builder_long(builder, va_arg(args, int64_t));
				break;
			case 'f':
				oru_pod_builder_float(builder, (float)va_arg(args, double));
				break;
			case 'd':
				oru_pod_builder_double(builder, va_arg(args, double));
				break;
			case 's': {
				const char *str = va_arg(args, const char *);
				if (str == NULL) {
					oru_pod_builder_none(builder);
				} else {
					/* a text too long for the size field is passed on as one that never fits */
					const size_t len = strlen(str);
					oru_pod_builder_string_len(builder, str, len < UINT32_MAX ? (uint32_t)len : UINT32_MAX);
				}
				break;
			}
			case 'S': {
				const char *str = va_arg(args, const char *);
				const int len = va_arg(args, int);
				oru_pod_builder_string_len(builder, str, (uint32_t)len);
				break;
			}
			case 'y': {
				const void *bytes = va_arg(args, const void *);
				const int len = va_arg(args, int);
				oru_pod_builder_bytes(builder, bytes, (uint32_t)len);
				break;
			}
			case 'R': {
				/* a null record writes a None value rather than being read */
				const struct oru_rectangle *r = va_arg(args, const struct oru_rectangle *);
				if (r == NULL)
					oru_pod_builder_none(builder);
				else
					oru_pod_builder_rectangle(builder, r->width, r->height);
				break;
			}
			case 'F': {
				const struct oru_fraction *f = va_arg(args, const struct oru_fraction *);
				if (f == NULL)
					oru_pod_builder_none(builder);
				else
					oru_pod_builder_fraction(builder, f->num, f->denom);
				break;
			}
			case 'a': {
				const int child_size = va_arg(args, int);
				const int child_type = va_arg(args, int);
				const int n_elems = va_arg(args, int);
				const void *elems = va_arg(args, const void *);
				oru_pod_builder_array(builder, (uint32_t)child_size, (uint32_t)child_type,
						      (uint32_t)n_elems, elems);
				break;
			}
			case 'p': {
				const uint32_t type = va_arg(args, uint32_t);
				const void *ptr = va_arg(args, const void *);
				oru_pod_builder_pointer(builder, type, ptr);
				break;
			}
			case 'h':
				oru_pod_builder_fd(builder, (int64_t)va_arg(args, int));
				break;
			case 'P':
			case 'O':
			case 'T':
			case 'V':
				/* primitive() writes a None value for a null pointer */
				oru_pod_builder_primitive(builder, va_arg(args, const struct oru_pod *));
				break;
			default:
				/* takes no argument and writes nothing */
				break;
			}
		}

		if (in_choice)
			oru_pod_builder_pop(builder, &choice);
	}
	return 0;
}

/* Writes a run of values from the variable arguments. What one group of arguments holds depends
 * on the innermost open frame when the call starts:
 *   object     key (uint32_t), format, value arguments      ended by a key 0 or a null format
 *   sequence   offset, type (uint32_t), format, arguments   ended by a type 0 or a null format
 *   otherwise  format, value arguments                      ended by a null format
 * A format's first letter names the value and its arguments:
 *   b int -> Bool        I uint32_t -> Id       i int -> Int          l int64_t -> Long
 *   f double -> Float    d double -> Double     s text -> String (null: None)
 *   S text, int len -> String      y bytes, int len -> Bytes
 *   R struct oru_rectangle * -> Rectangle      F struct oru_fraction * -> Fraction
 *   a int size, int type, int count, elements -> Array
 *   p uint32_t type, pointer -> Pointer        h int -> Fd
 *   P O T V struct oru_pod * -> the value copied (null: None)
 * any other letter takes nothing and writes nothing. "?" + choice letter (r s e f n) + value
 * letter, then an int count and count values, writes a choice of those values. Always 0: a
 * buffer that was too small shows in the builder's state and in the enclosing pop. */
static inline int oru_pod_builder_add(struct oru_pod_builder *builder, ...)
{
	va_list args;
	int res;
	va_start(args, builder);
	res = oru_pod_builder_addv(builder, args);
	va_end(args);
	return res;
}

#undef ORU_POD_BUILDER_INLINE_
#undef ORU_POD_BUILDER_COLD_

#endif /* ORU_POD_BUILDER_H */
