/* A read-only dictionary of text keys and text values, searched by halving when it says its items
 * are sorted by key in strcmp order, else scanned in order. */
#ifndef ORU_UTILS_DICT_H
#define ORU_UTILS_DICT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

struct oru_dict_item {
	const char *key;	/* never null in a well-formed dictionary */
	const char *value;	/* may be null */
};

/* items are sorted by key in strcmp order */
#define ORU_DICT_FLAG_SORTED (1u << 0)

struct oru_dict {
	uint32_t flags;
	uint32_t n_items;
	const struct oru_dict_item *items;
};

#define ORU_DICT_ITEM(k, v) { (k), (v) }
#define ORU_DICT_INIT(items, n) { 0, (n), (items) }
#define ORU_DICT_INIT_ARRAY(items) { 0, (uint32_t)(sizeof(items) / sizeof((items)[0])), (items) }
#define ORU_DICT_INIT_SORTED_ARRAY(items) \
	{ ORU_DICT_FLAG_SORTED, (uint32_t)(sizeof(items) / sizeof((items)[0])), (items) }

/* strcmp of the two items' keys; the order the binary search assumes. Takes const void * so that
 * it can be handed to qsort and bsearch as it stands. */
static inline int oru_dict_item_compare(const void *i1, const void *i2)
{
	const struct oru_dict_item *a = (const struct oru_dict_item *)i1;
	const struct oru_dict_item *b = (const struct oru_dict_item *)i2;
	return strcmp(a->key, b->key);
}

/* The item whose key equals key, or null. A sorted dictionary is searched by halving; an unsorted
 * one is scanned from the first item and the first match wins. A null dictionary or key finds
 * nothing, and an item with a null key never matches (a sorted search steps past it as if it
 * came first). */
static inline const struct oru_dict_item *oru_dict_lookup_item(const struct oru_dict *dict, const char *key)
{
	uint32_t i;

	if (dict == NULL || key == NULL || dict->items == NULL)
		return NULL;

	if ((dict->flags & ORU_DICT_FLAG_SORTED) && dict->n_items > 0) {
		uint32_t low = 0, high = dict->n_items;
		while (low < high) {
			uint32_t middle = low + (high - low) / 2;
			const char *k = dict->items[middle].key;
			int res = k != NULL ? strcmp(key, k) : 1;
			if (res < 0)
				high = middle;
			else if (res > 0)
				low = middle + 1;
			else
				return &dict->items[middle];
		}
		return NULL;
	}

	for (i = 0; i < dict->n_items; i++) {
		const char *k = dict->items[i].key;
		if (k != NULL && strcmp(key, k) == 0)
			return &dict->items[i];
	}
	return NULL;
}

/* The value of the item whose key equals key; null when there is none or its value is null. */
static inline const char *oru_dict_lookup(const struct oru_dict *dict, const char *key)
{
	const struct oru_dict_item *item = oru_dict_lookup_item(dict, key);
	return item != NULL ? item->value : NULL;
}

#endif /* ORU_UTILS_DICT_H */
