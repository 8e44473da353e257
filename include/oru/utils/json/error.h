/* What a failed walk tells a person: the error code as a short text, and where in the text the
 * walk stopped, as a byte offset and as a line and column. */
#ifndef ORU_UTILS_JSON_ERROR_H
#define ORU_UTILS_JSON_ERROR_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <oru/utils/json/types.h>

struct oru_json_error_info {
	int code;            /* the error code (256 to 268), or 0 when the walk has not failed */
	size_t position;     /* offset of the iterator's cur from the start of the text, in bytes */
	size_t line;         /* 1-based; LF, CR and CR LF each end a line; 0 when unknown */
	size_t column;       /* 1-based, in bytes from the start of the line; 0 when unknown */
	const char *message; /* short English text, never NULL */
};

/* A short English text for an error code; "no error" for 0, "unknown error" for a value that is
 * no code. The texts are constant. */
static inline const char *oru_json_strerror(int code)
{
	switch (code) {
	case 0:
		return "no error";
	case ORU_JSON_ERROR_SYSTEM:
		return "internal error";
	case ORU_JSON_ERROR_INVALID_ARRAY_SEPARATOR:
		return "':' or '=' inside an array";
	case ORU_JSON_ERROR_EXPECTED_OBJECT_KEY:
		return "expected a key";
	case ORU_JSON_ERROR_EXPECTED_OBJECT_VALUE:
		return "a key without a value";
	case ORU_JSON_ERROR_TOO_DEEP_NESTING:
		return "brackets nested too deeply";
	case ORU_JSON_ERROR_EXPECTED_ARRAY_CLOSE:
		return "'}' inside an array";
	case ORU_JSON_ERROR_EXPECTED_OBJECT_CLOSE:
		return "']' outside an array";
	case ORU_JSON_ERROR_MISMATCHED_BRACKET:
		return "mismatched bracket";
	case ORU_JSON_ERROR_ESCAPE_NOT_ALLOWED:
		return "backslash outside a string";
	case ORU_JSON_ERROR_CHARACTERS_NOT_ALLOWED:
		return "character not allowed here";
	case ORU_JSON_ERROR_INVALID_ESCAPE:
		return "invalid escape";
	case ORU_JSON_ERROR_INVALID_STATE:
		return "invalid tokenizer state";
	case ORU_JSON_ERROR_UNFINISHED_STRING:
		return "unterminated string";
	default:
		return "unknown error";
	}
}

/* The text for a walk that met the end of [text, end) with a container still open: which
 * container, found again by a quick scan that follows strings, comments and bare words (in which
 * "[" and "{" open nothing). Only the innermost 1024 levels are told apart. */
static inline const char *oru_json_priv_unclosed(const char *text, const char *end)
{
	enum { ORU_JSON_PRIV_U_STRUCT, ORU_JSON_PRIV_U_WORD, ORU_JSON_PRIV_U_STRING, ORU_JSON_PRIV_U_ESC, ORU_JSON_PRIV_U_COMMENT } s = ORU_JSON_PRIV_U_STRUCT;
	uint64_t kinds[16] = {0}; /* bit d: the container at depth d + 1 is an array */
	size_t depth = 0;
	for (const char *p = text; p < end; p++) {
		const uint8_t c = (uint8_t)*p;
		if (s == ORU_JSON_PRIV_U_WORD) {
			if (c > 0x20 && c < 0x7f && c != '"' && c != '#' && c != ',' && c != ':' && c != '=' &&
			    c != ']' && c != '}')
				continue;
			s = ORU_JSON_PRIV_U_STRUCT; /* the byte that ends a word is looked at between tokens */
		}
		switch (s) {
		case ORU_JSON_PRIV_U_WORD:
		case ORU_JSON_PRIV_U_STRUCT:
			if (c == '"')
				s = ORU_JSON_PRIV_U_STRING;
			else if (c == '#')
				s = ORU_JSON_PRIV_U_COMMENT;
			else if (c == '[' || c == '{') {
				if (depth < 1024) {
					const uint64_t bit = (uint64_t)1 << (depth & 63);
					kinds[depth >> 6] = c == '[' ? kinds[depth >> 6] | bit : kinds[depth >> 6] & ~bit;
				}
				depth++;
			} else if (c == ']' || c == '}') {
				if (depth > 0)
					depth--;
			} else if (c > 0x20 && c < 0x7f && c != ',' && c != ':' && c != '=' && c != '\\')
				s = ORU_JSON_PRIV_U_WORD;
			break;
		case ORU_JSON_PRIV_U_STRING:
			if (c == '"')
				s = ORU_JSON_PRIV_U_STRUCT;
			else if (c == '\\')
				s = ORU_JSON_PRIV_U_ESC;
			break;
		case ORU_JSON_PRIV_U_ESC:
			s = ORU_JSON_PRIV_U_STRING;
			break;
		case ORU_JSON_PRIV_U_COMMENT:
			if (c == '\n' || c == '\r')
				s = ORU_JSON_PRIV_U_STRUCT;
			break;
		}
	}
	if (s == ORU_JSON_PRIV_U_STRING || s == ORU_JSON_PRIV_U_ESC)
		return "unterminated string";
	if (depth == 0 || depth > 1024)
		return "unterminated container";
	depth--;
	return (kinds[depth >> 6] >> (depth & 63)) & 1 ? "unterminated array" : "unterminated object";
}

/* The line and column of the byte at offset in text (the first offset bytes are read), both
 * 1-based: LF, CR and CR LF each end a line, and so does a CR just before offset; the column
 * counts bytes from the start of the line. */
static inline void oru_json_locate(const char *text, size_t offset, size_t *line, size_t *column)
{
	size_t n = 1, line_start = 0;
	for (size_t i = 0; i < offset; i++) {
		if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == offset || text[i + 1] != '\n'))) {
			n++;
			line_start = i + 1;
		}
	}
	*line = n;
	*column = offset - line_start + 1;
}

/* Fills *info for the walk of iter over the text that begins at text (the data given to
 * oru_json_init() or oru_json_begin_container(), so that a sub-iterator reports positions in the
 * whole text). Returns true when the walk has failed. A text that does not hold the iterator's
 * position (NULL, or starting after it) gives the position 0 with line and column 0. */
static inline bool oru_json_get_error(const struct oru_json *iter, const char *text,
				      struct oru_json_error_info *info)
{
	const bool failed = (iter->state & ORU_JSON_ERROR_SYSTEM) != 0;
	const char *const cur = iter->cur;
	info->code = failed ? (int)iter->state : 0;
	info->message = oru_json_strerror(info->code);
	info->position = 0;
	info->line = 0;
	info->column = 0;
	if (text == NULL || cur == NULL || text > cur)
		return failed;
	info->position = (size_t)(cur - text);
	oru_json_locate(text, info->position, &info->line, &info->column);
	if (info->code == ORU_JSON_ERROR_MISMATCHED_BRACKET && cur == iter->end)
		info->message = oru_json_priv_unclosed(text, cur);
	return failed;
}

#endif /* ORU_UTILS_JSON_ERROR_H */
