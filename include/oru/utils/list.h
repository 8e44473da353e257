/* Intrusive doubly linked lists: a list head is a link whose next/prev point at itself when empty. */
#ifndef ORU_UTILS_LIST_H
#define ORU_UTILS_LIST_H

#include <stdbool.h>
#include <stddef.h>

struct oru_list {
	struct oru_list *next;
	struct oru_list *prev;
};

static inline void oru_list_init(struct oru_list *list)
{
	list->next = list;
	list->prev = list;
}

static inline bool oru_list_is_empty(const struct oru_list *list)
{
	return list->next == list;
}

/* Links elem right after list. */
static inline void oru_list_insert(struct oru_list *list, struct oru_list *elem)
{
	elem->prev = list;
	elem->next = list->next;
	list->next = elem;
	elem->next->prev = elem;
}

static inline void oru_list_append(struct oru_list *list, struct oru_list *elem)
{
	oru_list_insert(list->prev, elem);
}

/* Unlinks elem from its neighbours; its own links are left as they were. */
static inline void oru_list_remove(struct oru_list *elem)
{
	elem->prev->next = elem->next;
	elem->next->prev = elem->prev;
}

#define oru_container_of(ptr, type, member) ((type *)((char *)(ptr) - offsetof(type, member)))

#endif /* ORU_UTILS_LIST_H */
