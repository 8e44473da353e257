// Reading PODs: a strict check of the layout the builder writes, a readable text form, and the
// few lookups the host needs on a format object.
//
// The check walks the value without recursion (containers on an explicit stack) and reads every
// field by copying it out, so any byte range can be given to it. The lookups expect a value the
// check has accepted, but never read outside the value's own size.
#pragma once

#include <oru/pod/pod.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv {

// Checks that the size bytes at data begin with one well-formed, 8-aligned POD:
//   - every header and body lies inside its container (the range, for the outer value) and the
//     padding behind every standalone value is there and zero;
//   - fixed-size values have their exact body size; a Bool is 0 or 1; a String ends with NUL;
//     a Pointer's padding word is zero;
//   - an object holds its type and id, then properties (key not 0, flags, one complete padded
//     value each) that fill its body exactly; a struct holds complete values that fill it;
//   - an array or choice holds a child header then whole bodies of the child size: the size 0
//     only for None children (and then no bodies), fixed-size children at their own size, String
//     elements ending with NUL; a choice type is one of enum oru_choice_type;
//   - types that are never written (Bitmap, Sequence, Pod, ids outside the basic range) are
//     refused.
// Returns the bytes the value takes, 8 + size rounded up to 8, or 0 with the reason (and the
// offset where it was found) in *error when error is not null.
size_t validate(const void *data, size_t size, std::string *error = nullptr);

// The POD at data as one line of text, e.g.
//   Object(Format 0x40003, id 3) { 1: Id 1, 65541: Array<Id>[3, 4] }
// or "invalid POD: <reason>" when validate() refuses it.
std::string to_text(const void *data, size_t size);

// The name of a basic type id ("Int"), or its number in decimal.
std::string type_name(uint32_t type);

// The type and id of an object, or false when pod is not an object.
bool object_header(const struct oru_pod *pod, uint32_t *type, uint32_t *id);

// The value of the first property of object with the given key, or null when the object has
// none or pod is not an object. *flags receives the property flags when flags is not null.
const struct oru_pod *find_prop(const struct oru_pod *object, uint32_t key, uint32_t *flags = nullptr);

// The value of an Id, an Int, or an Array of Ids; empty when pod is null or of another type.
std::optional<uint32_t> get_id(const struct oru_pod *pod);
std::optional<int32_t> get_int(const struct oru_pod *pod);
std::optional<std::vector<uint32_t>> get_id_array(const struct oru_pod *pod);

} // namespace qv
