/* Reading values with the relaxed JSON tokenizer: entering containers, beginning the walk of a
 * text that should hold an array (or, relaxed, a plain list of words), and taking string tokens
 * as decoded text. */
#ifndef ORU_UTILS_JSON_H
#define ORU_UTILS_JSON_H

#include <errno.h>
#include <stdbool.h>
#include <stddef.h>

#include <oru/utils/json-core.h>

/* Takes the next token of iter and, when it is a container opened by type ('[' or '{'), sets sub
 * up to walk it (sub may be iter). Returns 1 once entered; the 0 or -1 of oru_json_next() when
 * there is no token; -EPROTO when the token is not a container (it is consumed); -EINVAL when it
 * is a container of the other type (it stays open in iter, whose next call skips it). */
static inline int oru_json_enter_container(struct oru_json *iter, struct oru_json *sub, char type)
{
	const char *value;
	int len = oru_json_next(iter, &value);
	if (len <= 0)
		return len;
	if (!oru_json_is_container(value, len))
		return -EPROTO;
	if (*value != type)
		return -EINVAL;
	oru_json_enter(iter, sub);
	return 1;
}

/* Starts the walk of the text data/size, which should be a container of type. The iterator
 * enters it in place and is its own parent: the walk ends with 0 at the closing bracket and
 * nothing after it is read. With relax, a text that does not begin with a container is walked
 * whole from its first byte by the top-level rules instead. Returns 1 when the walk may start,
 * else the failure of oru_json_enter_container(). */
static inline int oru_json_begin_container(struct oru_json *iter, const char *data, size_t size,
					   char type, bool relax)
{
	int res;
	oru_json_init(iter, data, size);
	res = oru_json_enter_container(iter, iter, type);
	if (res == -EPROTO && relax) {
		oru_json_init(iter, data, size);
		return 1;
	}
	if (res <= 0)
		return res;
	return 1;
}

/* A list of items with or without brackets: "[ FL FR ]" and "FL FR" walk alike. */
static inline int oru_json_begin_array_relax(struct oru_json *iter, const char *data, size_t size)
{
	return oru_json_begin_container(iter, data, size, '[', true);
}

/* Takes the next token of iter as text into res (maxlen bytes). Returns the 0 or -1 of
 * oru_json_next() when there is no token, else the result of oru_json_parse_stringn(): positive
 * on success, -1 when the token does not fit (it is consumed all the same). */
static inline int oru_json_get_string(struct oru_json *iter, char *res, int maxlen)
{
	const char *value;
	int len = oru_json_next(iter, &value);
	if (len <= 0)
		return len;
	return oru_json_parse_stringn(value, len, res, maxlen);
}

#endif /* ORU_UTILS_JSON_H */
