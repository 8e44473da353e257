/* Type ids of the typed-value format, the type-info record that names ids, and the lookup of an id
 * by the short name of its type-info entry. */
#ifndef ORU_UTILS_TYPE_H
#define ORU_UTILS_TYPE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <oru/utils/string.h>

enum {
	/* basic ids: the type field of a value's header */
	ORU_TYPE_START = 0x00000,
	ORU_TYPE_None,
	ORU_TYPE_Bool,
	ORU_TYPE_Id,
	ORU_TYPE_Int,
	ORU_TYPE_Long,
	ORU_TYPE_Float,
	ORU_TYPE_Double,
	ORU_TYPE_String,
	ORU_TYPE_Bytes,
	ORU_TYPE_Rectangle,
	ORU_TYPE_Fraction,
	ORU_TYPE_Bitmap,
	ORU_TYPE_Array,
	ORU_TYPE_Struct,
	ORU_TYPE_Object,
	ORU_TYPE_Sequence,
	ORU_TYPE_Pointer,
	ORU_TYPE_Fd,
	ORU_TYPE_Choice,
	ORU_TYPE_Pod,
	ORU_TYPE_BASIC_END,	/* one past the last basic id, as are the *_END below in their blocks */

	/* the type of a pointer's target */
	ORU_TYPE_POINTER_START = 0x10000,
	ORU_TYPE_POINTER_Buffer,
	ORU_TYPE_POINTER_Meta,
	ORU_TYPE_POINTER_Dict,
	ORU_TYPE_POINTER_END,

	ORU_TYPE_EVENT_START = 0x20000,
	ORU_TYPE_EVENT_Device,
	ORU_TYPE_EVENT_Node,
	ORU_TYPE_EVENT_END,

	ORU_TYPE_COMMAND_START = 0x30000,
	ORU_TYPE_COMMAND_Device,
	ORU_TYPE_COMMAND_Node,
	ORU_TYPE_COMMAND_END,

	/* object types */
	ORU_TYPE_OBJECT_START = 0x40000,
	ORU_TYPE_OBJECT_PropInfo,
	ORU_TYPE_OBJECT_Props,
	ORU_TYPE_OBJECT_Format,
	ORU_TYPE_OBJECT_ParamBuffers,
	ORU_TYPE_OBJECT_ParamMeta,
	ORU_TYPE_OBJECT_ParamIO,
	ORU_TYPE_OBJECT_ParamProfile,
	ORU_TYPE_OBJECT_ParamPortConfig,
	ORU_TYPE_OBJECT_ParamRoute,
	ORU_TYPE_OBJECT_Profiler,
	ORU_TYPE_OBJECT_ParamLatency,
	ORU_TYPE_OBJECT_ParamProcessLatency,
	ORU_TYPE_OBJECT_ParamTag,
	ORU_TYPE_OBJECT_END,

	/* vendor blocks */
	ORU_TYPE_VENDOR_Quorvel = 0x02000000,
	ORU_TYPE_VENDOR_Other = 0x7f000000,

#ifndef ORU_TYPE_NO_CLASSIC_NAMES
	/* The names the block ends have always had. They begin with an underscore and a capital
	 * letter, which C and C++ reserve, so a program that must stay clear of reserved names
	 * defines ORU_TYPE_NO_CLASSIC_NAMES and uses the *_END names. They stay in this enum so
	 * that C++ sees one type on both sides when old and new names are mixed. */
	_ORU_TYPE_LAST = ORU_TYPE_BASIC_END,
	_ORU_TYPE_POINTER_LAST = ORU_TYPE_POINTER_END,
	_ORU_TYPE_EVENT_LAST = ORU_TYPE_EVENT_END,
	_ORU_TYPE_COMMAND_LAST = ORU_TYPE_COMMAND_END,
	_ORU_TYPE_OBJECT_LAST = ORU_TYPE_OBJECT_END,
#endif
};

/* One entry of a type table. A table is an array of these ended by an entry whose name is null;
 * it stores no count. */
struct oru_type_info {
	uint32_t type;				/* the id this entry names */
	uint32_t parent;			/* the id of the parent type */
	const char *name;			/* full name, a ':'-separated path */
	const struct oru_type_info *values;	/* a further table belonging to the entry, or null */
};

/* The last segment of a full type name: the text after the last ':', or all of name when it holds
 * none. Points into name; null for a null name. */
static inline const char *oru_type_short_name(const char *name)
{
	const char *h;
	if (name == NULL)
		return NULL;
	h = strrchr(name, ':');
	return h != NULL ? h + 1 : name;
}

/* The id of the first entry of info whose short name equals name exactly (case-sensitive), or
 * unknown. The given name is not shortened itself, so a full name matches nothing; a null name or
 * a null table matches nothing either. */
static inline uint32_t oru_type_from_short_name(const char *name, const struct oru_type_info *info, uint32_t unknown)
{
	if (name == NULL || info == NULL)
		return unknown;
	for (; info->name != NULL; info++) {
		if (oru_streq(name, oru_type_short_name(info->name)))
			return info->type;
	}
	return unknown;
}

#endif /* ORU_UTILS_TYPE_H */
