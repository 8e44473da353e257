/*
 * Checks serialized POD values in a byte buffer, prints them as text, and picks properties and
 * plain values out of them. One walker does both the checking and the printing: without an output
 * string it only checks, with one it also appends text, so both follow the same rules. Open
 * objects and structs are kept on an explicit stack, so deep nesting does not use up the call
 * stack. to_text() validates before it prints. The accessors at the end do not run the walker:
 * they trust the size in the pod's own header, so that many bytes must be readable behind it.
 */
#include "host/pod_reader.h"

#include <oru/utils/type.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace qv {

namespace {

constexpr size_t header_size = sizeof(struct oru_pod);

// Copies instead of casting the pointer, so neither alignment nor aliasing rules matter for the
// bytes read.
uint32_t read_u32(const uint8_t *p)
{
	uint32_t v;
	std::memcpy(&v, p, sizeof(v));
	return v;
}

template <class T> T read_as(const uint8_t *p)
{
	T v;
	std::memcpy(&v, p, sizeof(v));
	return v;
}

size_t padded(size_t n)
{
	// Rounds up to a multiple of 8: 12 becomes 16, and 16 stays 16.
	return (n + 7) & ~size_t{7};
}

const char *const basic_names[] = {
	"Start", "None", "Bool", "Id", "Int", "Long", "Float", "Double", "String", "Bytes", "Rectangle",
	"Fraction", "Bitmap", "Array", "Struct", "Object", "Sequence", "Pointer", "Fd", "Choice", "Pod",
};
// The type id is the index into the table, so a type added in the header stops the build here
// instead of shifting names or reading past the end.
static_assert(std::size(basic_names) == ORU_TYPE_BASIC_END, "one name per basic type");

const char *const object_names[] = {
	"PropInfo", "Props", "Format", "ParamBuffers", "ParamMeta", "ParamIO", "ParamProfile",
	"ParamPortConfig", "ParamRoute", "Profiler", "ParamLatency", "ParamProcessLatency", "ParamTag",
};
// The start and end ids are markers outside the range, hence the extra 1.
static_assert(std::size(object_names) == ORU_TYPE_OBJECT_END - ORU_TYPE_OBJECT_START - 1,
	      "one name per object type");

const char *const pointer_names[] = {"Buffer", "Meta", "Dict"};
static_assert(std::size(pointer_names) == ORU_TYPE_POINTER_END - ORU_TYPE_POINTER_START - 1,
	      "one name per pointer type");

const char *const choice_names[] = {"None", "Range", "Step", "Enum", "Flags"};
static_assert(std::size(choice_names) == ORU_CHOICE_Flags + 1, "one name per choice type");

std::string hex(uint64_t v)
{
	char buf[24];
	std::snprintf(buf, sizeof(buf), "0x%" PRIx64, v);
	return buf;
}

// A name from the table of a range of ids, or the id in hex.
template <size_t N> std::string range_name(const char *const (&names)[N], uint32_t start, uint32_t type)
{
	// The id after start gets the first name. Testing type > start first keeps the subtraction
	// from wrapping for smaller ids.
	if (type > start && type - start - 1 < N)
		return names[type - start - 1];
	return hex(type);
}

// The body size every value of a fixed-size type has; 0 for None; -1 for types without one.
int fixed_body_size(uint32_t type)
{
	switch (type) {
	case ORU_TYPE_None:
		return 0;
	case ORU_TYPE_Bool:
	case ORU_TYPE_Id:
	case ORU_TYPE_Int:
	case ORU_TYPE_Float:
		return 4;
	case ORU_TYPE_Long:
	case ORU_TYPE_Double:
	case ORU_TYPE_Rectangle:
	case ORU_TYPE_Fraction:
	case ORU_TYPE_Fd:
		return 8;
	case ORU_TYPE_Pointer:
		return static_cast<int>(sizeof(struct oru_pod_pointer_body));
	default:
		return -1;
	}
}

// Output is plain ASCII: a byte outside the printable range becomes \x and two hex digits, so a
// two-byte UTF-8 character shows as two escapes.
void append_string(std::string &out, const uint8_t *s, size_t len)
{
	out += '"';
	for (size_t i = 0; i < len; i++) {
		const unsigned char c = s[i];
		if (c == '"' || c == '\\') {
			out += '\\';
			out += static_cast<char>(c);
		} else if (c < 0x20 || c >= 0x7f) {
			char buf[8];
			std::snprintf(buf, sizeof(buf), "\\x%02x", c);
			out += buf;
		} else {
			out += static_cast<char>(c);
		}
	}
	out += '"';
}

std::string format_float(double v)
{
	char buf[40];
	// Nine significant digits are enough to tell any two floats apart; a double may be shortened.
	std::snprintf(buf, sizeof(buf), "%.9g", v);
	return buf;
}

// Checks the body of a leaf value (any type without children of its own kind) and, when out is
// set, appends its text: bare for an element of an array or choice, with the type name before
// it when the value stands alone.
bool leaf(uint32_t type, const uint8_t *body, size_t size, bool element, std::string *out, std::string *why)
{
	const int fixed = fixed_body_size(type);
	// This comes before any read of the body: the fixed-size cases below read 4, 8 or more bytes
	// without a further check.
	if (fixed >= 0 && size != static_cast<size_t>(fixed)) {
		*why = type_name(type) + " body of " + std::to_string(size) + " bytes, not " + std::to_string(fixed);
		return false;
	}
	std::string text;
	switch (type) {
	case ORU_TYPE_None:
		text = "None";
		break;
	case ORU_TYPE_Bool: {
		const int32_t v = read_as<int32_t>(body);
		if (v != 0 && v != 1) {
			*why = "Bool of value " + std::to_string(v);
			return false;
		}
		text = v ? "true" : "false";
		break;
	}
	case ORU_TYPE_Id:
		text = std::to_string(read_u32(body));
		break;
	case ORU_TYPE_Int:
		text = std::to_string(read_as<int32_t>(body));
		break;
	case ORU_TYPE_Long:
	case ORU_TYPE_Fd:
		text = std::to_string(read_as<int64_t>(body));
		break;
	case ORU_TYPE_Float:
		text = format_float(read_as<float>(body));
		break;
	case ORU_TYPE_Double:
		text = format_float(read_as<double>(body));
		break;
	case ORU_TYPE_Rectangle:
		text = std::to_string(read_u32(body)) + "x" + std::to_string(read_u32(body + 4));
		break;
	case ORU_TYPE_Fraction:
		text = std::to_string(read_u32(body)) + "/" + std::to_string(read_u32(body + 4));
		break;
	case ORU_TYPE_Pointer: {
		if (read_u32(body + 4) != 0) {
			*why = "Pointer with a non-zero padding word";
			return false;
		}
		text = "(" + range_name(pointer_names, ORU_TYPE_POINTER_START, read_u32(body)) + ", " +
		       hex(read_as<uint64_t>(body + 8)) + ")";
		break;
	}
	case ORU_TYPE_String:
		// The size includes the closing NUL, so even an empty string takes one byte. A NUL before
		// the end is accepted and printed as an escape.
		if (size == 0 || body[size - 1] != 0) {
			*why = size == 0 ? "String of size 0" : "String without a NUL at its end";
			return false;
		}
		append_string(text, body, size - 1);
		break;
	case ORU_TYPE_Bytes:
		if (element && size == 0) {
			*why = "Bytes elements of size 0";
			return false;
		}
		// A standalone value of three bytes prints as Bytes[3] 0a 0b 0c.
		text = "[" + std::to_string(size) + "]";
		for (size_t i = 0; i < size; i++) {
			char buf[4];
			std::snprintf(buf, sizeof(buf), " %02x", body[i]);
			text += buf;
		}
		break;
	// Containers end up here when they are the element type of an array or choice, so nesting
	// inside those is refused.
	default:
		*why = element ? "unsupported element type " + type_name(type) : "unsupported type " + type_name(type);
		return false;
	}
	if (out != nullptr) {
		// The text of None is already its type name. Pointer and Bytes texts open with a bracket
		// and so take no space after the name.
		if (!element && type != ORU_TYPE_None) {
			*out += type_name(type);
			*out += type == ORU_TYPE_Pointer || type == ORU_TYPE_Bytes ? "" : " ";
		}
		*out += text;
	}
	return true;
}

// An array or choice body from its child header on: whole elements of the child size.
bool elements(const uint8_t *p, size_t size, std::string *out, std::string *why)
{
	if (size < header_size) {
		*why = "no room for the child header";
		return false;
	}
	const uint32_t child_size = read_u32(p);
	const uint32_t child_type = read_u32(p + 4);
	const size_t bytes = size - header_size;
	// A child size of 0 must be settled first, as it would divide by zero in the multiple test
	// below. It is accepted only for None with no element bytes.
	if (child_size == 0) {
		if (child_type != ORU_TYPE_None) {
			*why = "child size 0 for " + type_name(child_type) + " elements";
			return false;
		}
		if (bytes != 0) {
			*why = std::to_string(bytes) + " bytes of None elements";
			return false;
		}
	} else if (child_type == ORU_TYPE_None) {
		*why = "None elements of size " + std::to_string(child_size);
		return false;
	} else if (bytes % child_size != 0) {
		*why = std::to_string(bytes) + " element bytes, not a multiple of the child size " +
		       std::to_string(child_size);
		return false;
	}
	// Completes the opening the caller has already written: Array< becomes Array<Int>[ and then
	// takes the elements.
	if (out != nullptr)
		*out += type_name(child_type) + ">[";
	// Elements are packed without padding: 12 bytes with a child size of 4 are read at 0, 4 and 8.
	// Each one goes through leaf(), so a single bad Bool fails the whole array.
	for (size_t at = 0; child_size != 0 && at < bytes; at += child_size) {
		if (out != nullptr && at != 0)
			*out += ", ";
		if (!leaf(child_type, p + header_size + at, child_size, true, out, why))
			return false;
	}
	if (out != nullptr)
		*out += "]";
	return true;
}

// One open object or struct of the walk.
struct level {
	bool object;
	size_t pos;	// the next property or child
	size_t end;	// the end of the body
	bool first;	// nothing printed inside yet
};

// Holds the state of one walk. All positions are offsets from base_, which is also how errors
// report them.
class walker {
public:
	walker(const uint8_t *base, size_t avail, std::string *out) : base_(base), avail_(avail), out_(out) {}

	// Walks the one value at offset 0 and returns its length with padding, or 0 when anything
	// inside it fails. Bytes after that value are not looked at. Containers only push a level in
	// value(); this loop then takes their children one at a time.
	size_t run(std::string *error)
	{
		size_t total = 0;
		bool ok = value(0, avail_, &total);
		while (ok && !stack_.empty()) {
			level &l = stack_.back();
			// An exact match is enough to find the end, since value_header() refuses a child whose
			// padded end lies past its container.
			if (l.pos == l.end) {
				// If first is still set, no opening brace was written, so both are written now.
				emit(l.first ? "{}" : " }");
				stack_.pop_back();
				continue;
			}
			emit(l.first ? "{ " : ", ");
			l.first = false;
			if (l.object) {
				// Tested before the key and flags are read, which would otherwise run past the
				// object's end.
				if (l.end - l.pos < sizeof(struct oru_pod_prop)) {
					ok = fail(l.pos, "property header cut by the end of the object");
					break;
				}
				const uint32_t key = read_u32(base_ + l.pos);
				const uint32_t flags = read_u32(base_ + l.pos + 4);
				if (key == 0) {
					ok = fail(l.pos, "property key 0");
					break;
				}
				emit(std::to_string(key));
				if (flags != 0)
					emit(" (flags " + hex(flags) + ")");
				emit(": ");
				l.pos += sizeof(struct oru_pod_prop);
			}
			// value() may push a level and move the stack: advance this one first
			const size_t at = l.pos, end = l.end;
			size_t next = 0;
			// value() checks this header again. The run here is only to learn where the value ends
			// while this level is still on top of the stack.
			if (!value_header(at, end, &next)) {
				ok = false;
				break;
			}
			stack_.back().pos = next;
			ok = value(at, end, &next);
		}
		if (!ok) {
			if (error != nullptr)
				*error = error_;
			return 0;
		}
		return total;
	}

private:
	bool fail(size_t at, const std::string &why)
	{
		error_ = "offset " + std::to_string(at) + ": " + why;
		return false;
	}

	void emit(const std::string &s)
	{
		if (out_ != nullptr)
			*out_ += s;
	}

	// The checks of a standalone value's header and padding; *next is where the value ends.
	bool value_header(size_t at, size_t end, size_t *next)
	{
		// Tests the real address, not just the offset, so the same valid bytes fail when the
		// buffer itself does not start on an 8-byte boundary.
		if ((reinterpret_cast<uintptr_t>(base_) + at) % 8 != 0)
			return fail(at, "value not 8-aligned");
		// Relies on at being no larger than end, or the subtraction would wrap.
		if (end - at < header_size)
			return fail(at, "header cut by the end of its container");
		const uint32_t size = read_u32(base_ + at);
		const size_t room = end - at - header_size;
		if (size > room)
			return fail(at, "size " + std::to_string(size) + " past the end of its container (" +
					       std::to_string(room) + " bytes left)");
		const size_t total = padded(header_size + size);
		// The padding belongs to the value and must fit too. An Int has 8 header and 4 body bytes,
		// padded to 16: with 4 bytes of room it passes the size test above but fails here.
		if (total - header_size > room)
			return fail(at, "padding cut by the end of its container");
		for (size_t i = at + header_size + size; i < at + total; i++) {
			if (base_[i] != 0)
				return fail(i, "padding byte not zero");
		}
		*next = at + total;
		return true;
	}

	bool value(size_t at, size_t end, size_t *next)
	{
		if (!value_header(at, end, next))
			return false;
		const uint32_t size = read_u32(base_ + at);
		const uint32_t type = read_u32(base_ + at + 4);
		const uint8_t *body = base_ + at + header_size;
		std::string why;
		switch (type) {
		case ORU_TYPE_Object: {
			if (size < sizeof(struct oru_pod_object_body))
				return fail(at, "Object body of " + std::to_string(size) + " bytes");
			const uint32_t otype = read_u32(body), id = read_u32(body + 4);
			// The name is added only for ids inside the object range. For others range_name()
			// would return hex, and the id would be printed twice.
			emit("Object(" + (otype > ORU_TYPE_OBJECT_START && otype < ORU_TYPE_OBJECT_END
						  ? range_name(object_names, ORU_TYPE_OBJECT_START, otype) + " "
						  : std::string()) +
			     hex(otype) + ", id " + std::to_string(id) + ") ");
			const size_t start = at + sizeof(struct oru_pod_object);
			// The end comes from the unpadded size, so the object's own trailing padding is never
			// taken for a property.
			stack_.push_back({true, start, at + header_size + size, true});
			return true;
		}
		case ORU_TYPE_Struct:
			emit("Struct ");
			stack_.push_back({false, at + header_size, at + header_size + size, true});
			return true;
		case ORU_TYPE_Array:
			emit("Array<");
			if (!elements(body, size, out_, &why))
				return fail(at, "Array: " + why);
			return true;
		case ORU_TYPE_Choice: {
			if (size < sizeof(struct oru_pod_choice_body))
				return fail(at, "Choice body of " + std::to_string(size) + " bytes");
			const uint32_t ctype = read_u32(body), flags = read_u32(body + 4);
			// Must come before the name is looked up, as ctype is the index into choice_names.
			if (ctype >= std::size(choice_names))
				return fail(at, "unknown choice type " + std::to_string(ctype));
			emit(std::string("Choice<") + choice_names[ctype] + ", ");
			if (flags != 0)
				emit("flags " + hex(flags) + ", ");
			// The choice type and flags take the first 8 bytes, and what follows has the same
			// shape as an array body. The size check above keeps the subtraction from wrapping.
			if (!elements(body + 8, size - 8, out_, &why))
				return fail(at, "Choice: " + why);
			return true;
		}
		default:
			if (!leaf(type, body, size, false, out_, &why))
				return fail(at, why);
			return true;
		}
	}

	const uint8_t *base_;
	size_t avail_;
	std::string *out_;
	std::vector<level> stack_;
	std::string error_;
};

const uint8_t *bytes_of(const struct oru_pod *pod)
{
	return reinterpret_cast<const uint8_t *>(pod);
}

} // namespace

std::string type_name(uint32_t type)
{
	return type < std::size(basic_names) ? basic_names[type] : std::to_string(type);
}

// Returns how many bytes the value takes, padding included. A valid value has at least its 8-byte
// header, so 0 can only mean failure; error may be null.
size_t validate(const void *data, size_t size, std::string *error)
{
	if (data == nullptr) {
		if (error != nullptr)
			*error = "no data";
		return 0;
	}
	return walker(static_cast<const uint8_t *>(data), size, nullptr).run(error);
}

std::string to_text(const void *data, size_t size)
{
	std::string error;
	// The whole value is checked first, so an invalid one gives only the error and never half a
	// text. The second walk can then do without an error string.
	if (validate(data, size, &error) == 0)
		return "invalid POD: " + error;
	std::string out;
	walker(static_cast<const uint8_t *>(data), size, &out).run(nullptr);
	return out;
}

// Either output may be null, and find_prop() passes both so to use this as a plain type and size
// check. The type and id follow the 8-byte header, at offsets 8 and 12.
bool object_header(const struct oru_pod *pod, uint32_t *type, uint32_t *id)
{
	if (pod == nullptr || pod->type != ORU_TYPE_Object || pod->size < sizeof(struct oru_pod_object_body))
		return false;
	if (type != nullptr)
		*type = read_u32(bytes_of(pod) + 8);
	if (id != nullptr)
		*id = read_u32(bytes_of(pod) + 12);
	return true;
}

// Returns a pointer into the object itself, valid only as long as its memory is. If a key occurs
// twice the first one is returned.
const struct oru_pod *find_prop(const struct oru_pod *object, uint32_t key, uint32_t *flags)
{
	if (!object_header(object, nullptr, nullptr))
		return nullptr;
	const uint8_t *p = bytes_of(object);
	const size_t end = header_size + object->size;
	size_t at = sizeof(struct oru_pod_object);
	while (at <= end && end - at >= sizeof(struct oru_pod_prop) + header_size) {
		const uint32_t k = read_u32(p + at);
		const size_t value_at = at + sizeof(struct oru_pod_prop);
		const size_t value_total = padded(header_size + read_u32(p + value_at));
		// A value that claims more bytes than the object has left ends the search, since the
		// position of the next property can't be known.
		if (value_total > end - value_at)
			return nullptr;
		if (k == key) {
			if (flags != nullptr)
				*flags = read_u32(p + at + 4);
			return reinterpret_cast<const struct oru_pod *>(p + value_at);
		}
		at = value_at + value_total;
	}
	return nullptr;
}

std::optional<uint32_t> get_id(const struct oru_pod *pod)
{
	// Only a plain Id is accepted: a Choice of Ids gives no value, not its default.
	if (pod == nullptr || pod->type != ORU_TYPE_Id || pod->size != sizeof(uint32_t))
		return std::nullopt;
	return read_u32(bytes_of(pod) + header_size);
}

std::optional<int32_t> get_int(const struct oru_pod *pod)
{
	if (pod == nullptr || pod->type != ORU_TYPE_Int || pod->size != sizeof(int32_t))
		return std::nullopt;
	return read_as<int32_t>(bytes_of(pod) + header_size);
}

// An empty array of Ids gives an empty vector, while a wrong type, element type or element size
// gives no value.
std::optional<std::vector<uint32_t>> get_id_array(const struct oru_pod *pod)
{
	if (pod == nullptr || pod->type != ORU_TYPE_Array || pod->size < sizeof(struct oru_pod_array_body))
		return std::nullopt;
	const uint8_t *p = bytes_of(pod);
	const size_t bytes = pod->size - sizeof(struct oru_pod_array_body);
	if (read_u32(p + 8) != sizeof(uint32_t) || read_u32(p + 12) != ORU_TYPE_Id || bytes % sizeof(uint32_t) != 0)
		return std::nullopt;
	std::vector<uint32_t> ids(bytes / sizeof(uint32_t));
	// An empty vector may have a null data pointer, which memcpy must not be given even for 0
	// bytes.
	if (!ids.empty())
		std::memcpy(ids.data(), p + sizeof(struct oru_pod_array), bytes);
	return ids;
}

} // namespace qv
