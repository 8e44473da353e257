/* The tokenizer's iterator record and the values its state takes: kinds, flags and error codes. */
#ifndef ORU_UTILS_JSON_TYPES_H
#define ORU_UTILS_JSON_TYPES_H

#include <stdint.h>

struct oru_json {
	const char *cur;          /* next byte to examine */
	const char *end;          /* one past the last byte of the text */
	struct oru_json *parent;  /* iterator this level was entered from, or NULL */
	uint32_t state;           /* kind | flags, or an error code (>= 256) */
	uint32_t depth;           /* containers opened at this level and not yet closed */
};

enum oru_json_state_bits {
	/* kinds, bits 0 to 3 */
	ORU_JSON_KIND_NONE = 0,    /* not started */
	ORU_JSON_KIND_STRUCT = 1,  /* between tokens */
	ORU_JSON_KIND_BARE = 2,    /* inside a bare word */
	ORU_JSON_KIND_STRING = 3,  /* inside a quoted string */
	ORU_JSON_KIND_UTF8 = 4,    /* inside a multi-byte UTF-8 sequence of a string */
	ORU_JSON_KIND_ESC = 5,     /* just after a backslash in a string */
	ORU_JSON_KIND_COMMENT = 6, /* inside a comment */

	/* flags, bits 4 to 11 */
	ORU_JSON_FLAG_ARRAY = 0x10,      /* the current level is an array */
	ORU_JSON_FLAG_PREV_ARRAY = 0x20, /* the level enclosing the container opened from depth 0 is an array */
	ORU_JSON_FLAG_KEY = 0x40,        /* a key was read and its value is still to come */
	ORU_JSON_FLAG_SUB = 0x80,        /* inside a container, or the top level is a pair sequence */
	ORU_JSON_FLAGS = 0xff0,

#ifndef ORU_JSON_NO_CLASSIC_NAMES
	/* The names these values have always had. They begin with two underscores, which C and
	 * C++ reserve, so a program that must stay clear of reserved names defines
	 * ORU_JSON_NO_CLASSIC_NAMES and uses the names above. They share the enumeration, so that
	 * C++ sees one type when old and new names are mixed. */
	__NONE = ORU_JSON_KIND_NONE,
	__STRUCT = ORU_JSON_KIND_STRUCT,
	__BARE = ORU_JSON_KIND_BARE,
	__STRING = ORU_JSON_KIND_STRING,
	__UTF8 = ORU_JSON_KIND_UTF8,
	__ESC = ORU_JSON_KIND_ESC,
	__COMMENT = ORU_JSON_KIND_COMMENT,
	__ARRAY_FLAG = ORU_JSON_FLAG_ARRAY,
	__PREV_ARRAY_FLAG = ORU_JSON_FLAG_PREV_ARRAY,
	__KEY_FLAG = ORU_JSON_FLAG_KEY,
	__SUB_FLAG = ORU_JSON_FLAG_SUB,
	__FLAGS = ORU_JSON_FLAGS,
#endif
};

/* Error codes: every state with bit 8 set. */
enum oru_json_error {
	ORU_JSON_ERROR_SYSTEM = 256,                 /* the lowest error value; never raised */
	ORU_JSON_ERROR_INVALID_ARRAY_SEPARATOR = 257, /* ":" or "=" at an array level */
	ORU_JSON_ERROR_EXPECTED_OBJECT_KEY = 258,    /* a separator without a key; a container as a key */
	ORU_JSON_ERROR_EXPECTED_OBJECT_VALUE = 259,  /* a key without its value */
	ORU_JSON_ERROR_TOO_DEEP_NESTING = 260,       /* more than 512 levels open while skipping */
	ORU_JSON_ERROR_EXPECTED_ARRAY_CLOSE = 261,   /* "}" at an array level */
	ORU_JSON_ERROR_EXPECTED_OBJECT_CLOSE = 262,  /* "]" at an object level or the top level */
	ORU_JSON_ERROR_MISMATCHED_BRACKET = 263,     /* a closing bracket with nothing open; end of text inside a container */
	ORU_JSON_ERROR_ESCAPE_NOT_ALLOWED = 264,     /* a backslash outside a string */
	ORU_JSON_ERROR_CHARACTERS_NOT_ALLOWED = 265, /* a byte that may not stand where it stands */
	ORU_JSON_ERROR_INVALID_ESCAPE = 266,         /* a backslash followed by a byte that cannot be escaped */
	ORU_JSON_ERROR_INVALID_STATE = 267,          /* the record holds a kind that does not exist */
	ORU_JSON_ERROR_UNFINISHED_STRING = 268,      /* end of text inside a string */

#ifndef ORU_JSON_NO_CLASSIC_NAMES
	__ERROR_SYSTEM = ORU_JSON_ERROR_SYSTEM,
	__ERROR_INVALID_ARRAY_SEPARATOR = ORU_JSON_ERROR_INVALID_ARRAY_SEPARATOR,
	__ERROR_EXPECTED_OBJECT_KEY = ORU_JSON_ERROR_EXPECTED_OBJECT_KEY,
	__ERROR_EXPECTED_OBJECT_VALUE = ORU_JSON_ERROR_EXPECTED_OBJECT_VALUE,
	__ERROR_TOO_DEEP_NESTING = ORU_JSON_ERROR_TOO_DEEP_NESTING,
	__ERROR_EXPECTED_ARRAY_CLOSE = ORU_JSON_ERROR_EXPECTED_ARRAY_CLOSE,
	__ERROR_EXPECTED_OBJECT_CLOSE = ORU_JSON_ERROR_EXPECTED_OBJECT_CLOSE,
	__ERROR_MISMATCHED_BRACKET = ORU_JSON_ERROR_MISMATCHED_BRACKET,
	__ERROR_ESCAPE_NOT_ALLOWED = ORU_JSON_ERROR_ESCAPE_NOT_ALLOWED,
	__ERROR_CHARACTERS_NOT_ALLOWED = ORU_JSON_ERROR_CHARACTERS_NOT_ALLOWED,
	__ERROR_INVALID_ESCAPE = ORU_JSON_ERROR_INVALID_ESCAPE,
	__ERROR_INVALID_STATE = ORU_JSON_ERROR_INVALID_STATE,
	__ERROR_UNFINISHED_STRING = ORU_JSON_ERROR_UNFINISHED_STRING,
#endif
};

#endif /* ORU_UTILS_JSON_TYPES_H */
