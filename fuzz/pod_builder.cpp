// The POD builder driven by a decoded sequence of operations over a small buffer, with or without
// a growing overflow callback, checked against a model of what each operation requests.
//
// Input: a mode byte (bit 0: growing callback; bit 1: start without a buffer; bit 2: the callback
// claims success without growing on every third call), a capacity byte
// (capacity = 2 x byte), then operations, one opcode byte each followed by its operand bytes
// (missing bytes read as 0). Lengths are bounded by source buffers owned here, except for the
// "huge" operations, which pass lengths past 4 GiB with a null source.
//
// Invariants:
//   - nothing is written outside the buffer: ASan, and canary bytes behind it checked after every
//     operation and before the callback frees an old buffer;
//   - state.offset is the saturating sum of every requested write, as the model counts them, and
//     every open frame's size is what the model counts for it;
//   - once a write has not been stored the builder stays failed and stores nothing more;
//   - every pop returns null exactly when its container does not lie in the buffer, otherwise a
//     header that matches the model; the reader accepts each well-formed one (padding zero,
//     sizes consistent), and the whole buffer when nothing failed.
#include <oru/pod/builder.h>

#include "host/pod_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"

namespace {

constexpr size_t canary_size = 16;
constexpr uint8_t canary = 0xC5;
constexpr uint32_t grow_limit = 1u << 16;	// the callback refuses to grow beyond this
constexpr size_t max_depth = 32;

struct input {
	const uint8_t *p, *end;
	bool more() const { return p < end; }
	uint8_t u8() { return p < end ? *p++ : 0; }
	uint32_t u32()
	{
		uint32_t v = 0;
		for (int i = 0; i < 4; i++)
			v |= uint32_t{u8()} << (8 * i);
		return v;
	}
};

// The buffer the builder writes into, canary bytes behind it.
struct owner {
	oru_pod_builder b;
	uint8_t *data = nullptr;
	uint32_t cap = 0;
	int calls = 0;
	bool liar = false;

	void allocate(uint32_t size)
	{
		data = static_cast<uint8_t *>(std::malloc(size + canary_size));
		std::memset(data, 0xAB, size);
		std::memset(data + size, canary, canary_size);
		cap = size;
	}
	void check_canary() const
	{
		for (size_t i = 0; data != nullptr && i < canary_size; i++)
			FUZZ_CHECK(data[cap + i] == canary);
	}
	// realloc-like: new block, copy, old block poisoned and freed
	static int overflow(void *user, uint32_t size)
	{
		auto *o = static_cast<owner *>(user);
		o->calls++;
		FUZZ_CHECK(o->b.state.offset <= (o->b.data != nullptr ? o->b.size : 0));	// not asked once failed
		FUZZ_CHECK(size > (o->b.data != nullptr ? o->b.size : 0));
		if (size > grow_limit)
			return -ENOMEM;
		if (o->liar && o->calls % 3 == 0)
			return 0;	// the builder must see that the room is not there
		o->check_canary();
		uint8_t *old = o->data;
		const uint32_t old_cap = o->cap;
		o->allocate(size);
		if (old != nullptr) {
			std::memcpy(o->data, old, old_cap);
			std::memset(old, 0xDD, old_cap);
			std::free(old);
		}
		o->b.data = o->data;
		o->b.size = size;
		return 0;
	}
	~owner() { std::free(data); }
};

const oru_pod_builder_callbacks callbacks = {.version = ORU_VERSION_POD_BUILDER_CALLBACKS, .overflow = owner::overflow};

// Saturating count, as the builder keeps it.
uint32_t sat(uint32_t a, uint64_t n)
{
	const uint64_t s = a + n;
	return s > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(s);
}

// One open container as the model sees it.
struct mframe {
	oru_pod_frame frame;	// the builder's record (heap-stable: the vector is reserved)
	uint32_t type;
	uint32_t saved_flags;
	uint32_t size;
	uint32_t offset;
	bool valid;		// holds a well-formed body so far
	bool has_first = false;	// array/choice: the first element was written
	uint32_t elem_type = 0;
	uint32_t elem_size = 0;
	bool expect_value = false;	// object: a property header waits for its value
};

struct model {
	uint32_t offset = 0;
	uint32_t flags = 0;
	std::vector<mframe> frames;
	bool top_valid = true;

	model() { frames.reserve(max_depth + 1); }

	void count(uint64_t n)
	{
		offset = sat(offset, n);
		for (mframe &f : frames)
			f.size = sat(f.size, n);
	}
	void pad_n(uint32_t n) { count((0u - n) & 7u); }
	void pad_abs() { pad_n(offset); }
	void invalidate()
	{
		if (frames.empty())
			top_valid = false;
		else
			frames.back().valid = false;
	}
	bool in_packed() const
	{
		return !frames.empty() && (frames.back().type == ORU_TYPE_Array || frames.back().type == ORU_TYPE_Choice);
	}
	bool in_object() const { return !frames.empty() && frames.back().type == ORU_TYPE_Object; }

	// A value (of type, body size; whole: not through the primitive write) takes its place in
	// the innermost container.
	void slot(bool whole, uint32_t type, uint32_t body)
	{
		if (frames.empty())
			return;
		mframe &f = frames.back();
		if (f.type == ORU_TYPE_Object) {
			if (!f.expect_value)
				f.valid = false;
			f.expect_value = false;
		} else if (f.type == ORU_TYPE_Array || f.type == ORU_TYPE_Choice) {
			if (whole) {
				f.valid = false;
			} else if (!f.has_first) {
				f.has_first = true;
				f.elem_type = type;
				f.elem_size = body;
			} else if (type != f.elem_type || body != f.elem_size) {
				f.valid = false;
			}
		}
	}
	void primitive(uint32_t type, uint32_t body)
	{
		slot(false, type, body);
		if (flags == ORU_POD_BUILDER_FLAG_BODY_ONLY) {
			count(body);
			return;
		}
		flags &= ~ORU_POD_BUILDER_FLAG_FIRST_CHILD;
		count(8 + uint64_t{body});
		if (flags != ORU_POD_BUILDER_FLAG_BODY_ONLY)
			pad_n(8 + body);
	}
	void string(uint32_t len)
	{
		slot(true, ORU_TYPE_String, 0);
		if (len == UINT32_MAX) {
			count(8 + uint64_t{len} + 1);
			return;
		}
		count(8);
		count(len);
		count(1);
		pad_abs();
	}
	void bytes(uint32_t len)
	{
		slot(true, ORU_TYPE_Bytes, 0);
		count(8);
		count(len);
		pad_n(len);
	}
	void array(uint32_t child_size, uint32_t n)
	{
		slot(true, ORU_TYPE_Array, 0);
		const uint64_t bytes = uint64_t{child_size} * n;
		if (bytes > UINT32_MAX - 8) {
			count(16 + bytes);
			return;
		}
		count(16);
		count(bytes);
		pad_n(static_cast<uint32_t>(bytes));
	}
	void prop()
	{
		if (frames.empty())
			top_valid = false;
		else if (frames.back().type != ORU_TYPE_Object || frames.back().expect_value)
			frames.back().valid = false;
		else
			frames.back().expect_value = true;
		count(8);
	}
	// fixed: the bytes written before the frame opens; size: the header size it opens with
	mframe &push(uint32_t type, uint32_t fixed, uint32_t size, bool valid)
	{
		slot(true, type, 0);
		const bool packed_parent = flags != 0;
		if (packed_parent)
			invalidate();
		const uint32_t at = offset;
		count(fixed);
		mframe f{};
		f.type = type;
		f.saved_flags = flags;
		f.size = size;
		f.offset = at;
		f.valid = valid && !packed_parent && at % 8 == 0;
		frames.push_back(f);
		if (type == ORU_TYPE_Array || type == ORU_TYPE_Choice)
			flags = ORU_POD_BUILDER_FLAG_BODY_ONLY | ORU_POD_BUILDER_FLAG_FIRST_CHILD;
		return frames.back();
	}
	mframe pop()
	{
		if (flags & ORU_POD_BUILDER_FLAG_FIRST_CHILD)
			count(8);
		mframe f = frames.back();
		frames.pop_back();
		flags = f.saved_flags;
		pad_abs();
		if (f.expect_value)
			f.valid = false;
		if (!f.valid)
			invalidate();
		return f;
	}
};

// Fixed-size value types with the body size of each.
struct prim {
	uint32_t type;
	uint32_t body;
};
const prim prims[] = {
	{ORU_TYPE_None, 0}, {ORU_TYPE_Bool, 4}, {ORU_TYPE_Id, 4}, {ORU_TYPE_Int, 4}, {ORU_TYPE_Long, 8},
	{ORU_TYPE_Float, 4}, {ORU_TYPE_Double, 8}, {ORU_TYPE_Rectangle, 8}, {ORU_TYPE_Fraction, 8},
	{ORU_TYPE_Fd, 8}, {ORU_TYPE_Pointer, 16},
};
constexpr size_t n_prims = sizeof(prims) / sizeof(prims[0]);

const oru_pod_fraction fixed_fraction = {.pod = {.size = 8, .type = ORU_TYPE_Fraction}, .value = {.num = 1, .denom = 3}};

struct run {
	input in;
	owner o;
	model m;
	uint8_t src[256];
	char text[257];
	bool failed = false;
	std::vector<uint8_t> snapshot;	// the buffer when the builder first failed
	uint32_t last_value = UINT32_MAX;	// offset of a stored standalone value, for copies

	uint32_t capacity() const { return o.b.data != nullptr ? o.b.size : 0; }

	void write_prim(const prim &p)
	{
		const uint32_t v = in.u32();
		const uint32_t at = o.b.state.offset;
		const bool standalone = o.b.state.flags == 0;
		switch (p.type) {
		case ORU_TYPE_None: oru_pod_builder_none(&o.b); break;
		case ORU_TYPE_Bool: oru_pod_builder_bool(&o.b, v & 1); break;
		case ORU_TYPE_Id: oru_pod_builder_id(&o.b, v); break;
		case ORU_TYPE_Int: oru_pod_builder_int(&o.b, static_cast<int32_t>(v)); break;
		case ORU_TYPE_Long: oru_pod_builder_long(&o.b, static_cast<int64_t>(uint64_t{v} << 31) - v); break;
		case ORU_TYPE_Float: oru_pod_builder_float(&o.b, static_cast<float>(v) / 7.0f); break;
		case ORU_TYPE_Double: oru_pod_builder_double(&o.b, v / 3.0); break;
		case ORU_TYPE_Rectangle: oru_pod_builder_rectangle(&o.b, v, ~v); break;
		case ORU_TYPE_Fraction: oru_pod_builder_fraction(&o.b, v, v >> 3); break;
		case ORU_TYPE_Fd: oru_pod_builder_fd(&o.b, static_cast<int32_t>(v)); break;
		case ORU_TYPE_Pointer:
			oru_pod_builder_pointer(&o.b, ORU_TYPE_POINTER_START + (v & 3), reinterpret_cast<const void *>(uintptr_t{v}));
			break;
		}
		m.primitive(p.type, p.body);
		if (standalone && at % 8 == 0 && o.b.state.offset <= capacity())
			last_value = at;
	}

	// The element type of the innermost array or choice, else any.
	const prim &value_type()
	{
		const uint8_t pick = in.u8();
		if (m.in_packed() && m.frames.back().has_first) {
			for (const prim &p : prims)
				if (p.type == m.frames.back().elem_type)
					return p;
		}
		return prims[pick % n_prims];
	}

	void maybe_prop()
	{
		if (m.in_object()) {
			oru_pod_builder_prop(&o.b, 1 + in.u8(), 0);
			m.prop();
		}
	}

	void push(uint8_t which)
	{
		if (m.frames.size() >= max_depth)
			return;
		maybe_prop();
		const uint32_t x = in.u32();
		switch (which) {
		case 0: {
			const uint32_t type = ORU_TYPE_OBJECT_START + 1 + x % 13;
			mframe &f = m.push(ORU_TYPE_Object, 16, 8, true);
			oru_pod_builder_push_object(&o.b, &f.frame, type, x >> 8);
			break;
		}
		case 1: {
			const uint32_t ctype = x % 6;	// 5 is no choice type: the reader refuses it
			mframe &f = m.push(ORU_TYPE_Choice, 16, 8, ctype <= ORU_CHOICE_Flags);
			oru_pod_builder_push_choice(&o.b, &f.frame, ctype, x >> 8);
			break;
		}
		default: {
			// a struct or an array frame through the generic push
			const oru_pod hdr = {.size = 0, .type = which == 2 ? uint32_t{ORU_TYPE_Struct} : uint32_t{ORU_TYPE_Array}};
			mframe &f = m.push(hdr.type, 8, 0, true);
			const uint32_t at = o.b.state.offset;
			oru_pod_builder_raw(&o.b, &hdr, sizeof(hdr));
			oru_pod_builder_push(&o.b, &f.frame, &hdr, at);
			break;
		}
		}
	}

	void pop()
	{
		if (m.frames.empty())
			return;
		oru_pod_frame *frame = &m.frames.back().frame;
		FUZZ_CHECK(o.b.state.frame == frame);
		oru_pod *pod = oru_pod_builder_pop(&o.b, frame);
		const mframe f = m.pop();
		const uint64_t end = uint64_t{f.offset} + 8 + f.size;
		FUZZ_CHECK((pod != nullptr) == (o.b.data != nullptr && end <= o.b.size));
		FUZZ_CHECK(o.b.state.frame == (m.frames.empty() ? nullptr : &m.frames.back().frame));
		if (pod == nullptr)
			return;
		FUZZ_CHECK(reinterpret_cast<uint8_t *>(pod) == o.data + f.offset);
		FUZZ_CHECK(pod->size == f.size);
		FUZZ_CHECK(pod->type == f.type);
		if (f.valid && o.b.state.offset <= capacity()) {
			std::string error;
			const size_t used = qv::validate(pod, o.b.size - f.offset, &error);
			if (used != ((8 + size_t{f.size} + 7) & ~size_t{7})) {
				std::fprintf(stderr, "pod_builder: popped %s refused: %s\n", qv::type_name(f.type).c_str(),
					     error.c_str());
				FUZZ_CHECK(false);
			}
			if (f.saved_flags == 0 && f.offset % 8 == 0)
				last_value = f.offset;
		}
	}

	void add_call(uint8_t variant)
	{
		const uint32_t a = in.u32(), c = in.u32();
		const int len = in.u8();
		if (m.in_object()) {
			const uint32_t k1 = 1 + (a & 0xff), k2 = 1 + (c & 0xff);
			if (variant & 1) {
				oru_pod_builder_add(&o.b, k1, "i", static_cast<int>(a), k2, "S", text, len, 3u, "?rl", 3,
						    int64_t{a}, int64_t{c}, int64_t{-1}, 4u, "P",
						    (c & 1) ? &fixed_fraction.pod : nullptr, 0u, "i", 99);
				m.prop(), m.primitive(ORU_TYPE_Int, 4);
				m.prop(), m.string(static_cast<uint32_t>(len));
				m.prop();
				m.push(ORU_TYPE_Choice, 16, 8, true);
				for (int i = 0; i < 3; i++)
					m.primitive(ORU_TYPE_Long, 8);
				m.pop();
				m.prop();
				if (c & 1)
					m.primitive(ORU_TYPE_Fraction, 8);
				else
					m.primitive(ORU_TYPE_None, 0);
			} else {
				// a property header left without a value by a null format
				oru_pod_builder_add(&o.b, k1, "y", src, len, k2, static_cast<const char *>(nullptr), "i", 1);
				m.prop(), m.bytes(static_cast<uint32_t>(len));
				m.prop();
			}
		} else if (variant & 1) {
			// the list must hold exactly count values: one call per count
			const int count = static_cast<int>(c % 5) - 1;	// -1 to 3
			const int b = static_cast<int>(a);
			switch (count) {
			case -1: oru_pod_builder_add(&o.b, "b", b, "?ef", -1, nullptr, "d", 1.0); break;
			case 0: oru_pod_builder_add(&o.b, "b", b, "?ef", 0, nullptr, "d", 1.0); break;
			case 1: oru_pod_builder_add(&o.b, "b", b, "?ef", 1, 0.5, nullptr, "d", 1.0); break;
			case 2: oru_pod_builder_add(&o.b, "b", b, "?ef", 2, 0.5, 1.5, nullptr, "d", 1.0); break;
			default: oru_pod_builder_add(&o.b, "b", b, "?ef", 3, 0.5, 1.5, 2.5, nullptr, "d", 1.0); break;
			}
			m.primitive(ORU_TYPE_Bool, 4);
			m.push(ORU_TYPE_Choice, 16, 8, true);
			for (int i = 0; i < count; i++)
				m.primitive(ORU_TYPE_Float, 4);
			m.pop();
		} else {
			const uint32_t n = static_cast<uint32_t>(len) / 4;
			oru_pod_builder_add(&o.b, "a", 4, static_cast<int>(ORU_TYPE_Int), static_cast<int>(n), src, "s",
					    (a & 1) ? text + 200 : nullptr, nullptr);
			m.array(4, n);
			if (a & 1)
				m.string(static_cast<uint32_t>(std::strlen(text + 200)));
			else
				m.primitive(ORU_TYPE_None, 0);
		}
	}

	// Lengths past 4 GiB (or close to it) with a null source: the wrap mend.
	void huge(uint8_t which)
	{
		const uint32_t big = UINT32_MAX - (in.u8() & 0x0f);
		if (which % 6 < 4)
			maybe_prop();	// the add calls below write their own
		switch (which % 6) {
		case 0:
			oru_pod_builder_string_len(&o.b, nullptr, big);
			m.string(big);
			break;
		case 1:
			oru_pod_builder_bytes(&o.b, nullptr, big);
			m.bytes(big);
			break;
		case 2: {
			const uint32_t cs = 1 + in.u8();
			oru_pod_builder_array(&o.b, cs, ORU_TYPE_Bytes, big, nullptr);
			m.array(cs, big);
			break;
		}
		case 3:
			oru_pod_builder_raw(&o.b, nullptr, big);
			m.slot(true, ORU_TYPE_Bytes, 0);
			m.count(big);
			m.invalidate();
			break;
		case 4:
			if (m.in_object()) {
				oru_pod_builder_add(&o.b, 9u, "S", static_cast<const char *>(nullptr), -1, 0u);
				m.prop();
			} else {
				oru_pod_builder_add(&o.b, "S", static_cast<const char *>(nullptr), -1, nullptr);
			}
			m.string(UINT32_MAX);
			break;
		default:
			if (m.in_object()) {
				oru_pod_builder_add(&o.b, 9u, "a", 4, static_cast<int>(ORU_TYPE_Id), -1,
						    static_cast<const void *>(nullptr), 0u);
				m.prop();
			} else {
				oru_pod_builder_add(&o.b, "a", 4, static_cast<int>(ORU_TYPE_Id), -1,
						    static_cast<const void *>(nullptr), nullptr);
			}
			m.array(4, UINT32_MAX);
			break;
		}
	}

	void step()
	{
		const uint8_t op = in.u8();
		switch (op % 12) {
		case 0: push(static_cast<uint8_t>((op >> 4) & 3)); break;
		case 1:
		case 2: pop(); break;
		case 3:
		case 4:
			maybe_prop();
			write_prim(value_type());
			break;
		case 5: {
			maybe_prop();
			const uint32_t len = in.u8();
			oru_pod_builder_string_len(&o.b, text, len);
			m.string(len);
			break;
		}
		case 6: {
			maybe_prop();
			const uint32_t len = in.u8();
			oru_pod_builder_bytes(&o.b, src, len);
			m.bytes(len);
			break;
		}
		case 7: {
			maybe_prop();
			const prim &p = prims[in.u8() % n_prims];
			const uint32_t n = p.body != 0 ? in.u8() % (sizeof(src) / p.body + 1) : in.u8();
			const bool ok_bodies = p.type != ORU_TYPE_Bool && p.type != ORU_TYPE_Pointer;
			// arbitrary bodies make Bools and Pointers ill-formed; the child size of None is 0
			oru_pod_builder_array(&o.b, p.body, p.type, n, src);
			m.array(p.body, n);
			if (!ok_bodies && n != 0)
				m.invalidate();
			break;
		}
		case 8:
			// a stray property header: well-formed only in an object awaiting a key
			oru_pod_builder_prop(&o.b, 1 + in.u8(), 0);
			m.prop();
			break;
		case 9: add_call(op >> 4); break;
		case 10:
			if ((op >> 4) == 0xF)
				huge(in.u8());
			else
				write_prim(prims[in.u8() % n_prims]);	// any type, in any context
			break;
		default:
			// copy an earlier stored value of the same buffer (moves with it when it grows)
			if (last_value != UINT32_MAX) {
				maybe_prop();	// may move the buffer: take the pointer after it
				const auto *p = reinterpret_cast<const oru_pod *>(o.data + last_value);
				oru_pod hdr;
				std::memcpy(&hdr, p, sizeof(hdr));
				const uint32_t type = hdr.type, size = hdr.size;
				oru_pod_builder_primitive(&o.b, p);
				bool fixed = false;
				for (const prim &q : prims)
					fixed |= q.type == type && q.body == size;
				m.primitive(type, size);
				if (!fixed && m.in_packed())
					m.invalidate();
			}
			break;
		}
	}

	void check_after_step()
	{
		o.check_canary();
		FUZZ_CHECK(o.b.state.offset == m.offset);
		FUZZ_CHECK(o.b.state.flags == m.flags);
		const oru_pod_frame *bf = o.b.state.frame;
		for (size_t i = m.frames.size(); i-- > 0; bf = bf->parent) {
			FUZZ_CHECK(bf == &m.frames[i].frame);
			FUZZ_CHECK(bf->pod.size == m.frames[i].size);
		}
		FUZZ_CHECK(bf == nullptr);
		const bool now_failed = o.b.state.offset > capacity();
		if (failed) {
			// given up: no store, no growth
			FUZZ_CHECK(now_failed);
			FUZZ_CHECK(o.b.size == snapshot.size());
			FUZZ_CHECK(snapshot.empty() || std::memcmp(o.data, snapshot.data(), snapshot.size()) == 0);
		} else if (now_failed) {
			failed = true;
			snapshot.assign(o.data, o.data + (o.data != nullptr ? o.cap : 0));
		}
	}

	void go()
	{
		const uint8_t mode = in.u8();
		const uint32_t cap = 2u * in.u8();
		for (size_t i = 0; i < sizeof(src); i++)
			src[i] = static_cast<uint8_t>(i * 37 + 11);
		for (size_t i = 0; i < sizeof(text) - 1; i++)
			text[i] = static_cast<char>('a' + i % 26);
		text[sizeof(text) - 1] = '\0';
		if (mode & 2) {
			oru_pod_builder_init(&o.b, nullptr, 0);
		} else {
			o.allocate(cap);
			oru_pod_builder_init(&o.b, o.data, cap);
		}
		o.liar = mode & 4;
		if (mode & 1) {
			o.b.callbacks.funcs = &callbacks;
			o.b.callbacks.data = &o;
		}
		while (in.more()) {
			step();
			check_after_step();
		}
		while (!m.frames.empty()) {
			pop();
			check_after_step();
		}
		FUZZ_CHECK(o.b.state.flags == 0);
		if (!failed && m.top_valid) {
			// the whole buffer is a run of well-formed values
			size_t at = 0;
			while (at < o.b.state.offset) {
				std::string error;
				const size_t used = qv::validate(o.data + at, o.b.state.offset - at, &error);
				if (used == 0) {
					std::fprintf(stderr, "pod_builder: value at %zu refused: %s\n", at, error.c_str());
					FUZZ_CHECK(false);
				}
				at += used;
			}
			FUZZ_CHECK(at == o.b.state.offset);
		}
	}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	run r{};
	r.in = {data, data + size};
	r.go();
	return 0;
}
