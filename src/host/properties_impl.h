// The host's side of a property set, for the host's own source files.
#pragma once

#include "host/host.h"

#include <quorvel/properties.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::host::detail {

// Sorted by key; dict.items points into entries and is rebuilt after every change.
struct properties_impl : qv_properties {
	std::vector<std::pair<std::string, std::string>> entries;
	std::vector<struct oru_dict_item> items;
	bool counted = false; // in live_objects() until freed

	// 1 when something changed, 0 when not; a null value removes the key. May throw bad_alloc.
	int set(const char *key, const char *value);
	void rebuild();
};

struct parsed_pair {
	std::string key;
	std::optional<std::string> value; // absent for a bare null
};

// Parses up to size bytes of property text (less when a NUL comes first) into pairs, in text
// order. 0, -EINVAL (with *error, when not null, saying why and where) or -ENOMEM.
int parse_property_text(const char *str, size_t size, std::vector<parsed_pair> *out,
			property_text_error *error = nullptr);
// Who a set is made for. Sets made through the C interface (by modules, or by users of
// qv_properties_new*) are the caller's and count as held until freed, also after they pass to the
// host; the sets the host makes for its own records (the context's core, a stream or a connection
// given no set) are not counted.
enum class set_origin { caller, host };
// A new empty set, or null with errno.
properties_impl *properties_create(set_origin origin);
// Applies pairs as set() one after the other would (later ones win), in O(n log n); the number of
// changes set() would count. May throw bad_alloc, and leaves the set as it was then.
int properties_apply(properties_impl *props, const std::vector<parsed_pair> &pairs);
std::vector<std::pair<std::string, std::string>> properties_copy(const struct qv_properties *props);

} // namespace qv::host::detail
