// Intrusive doubly linked lists: the element (le) lives inside the object it
// links, so linking never allocates. The list does not own its elements;
// list_flush() is the one operation that releases their data.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct list;

struct le {
	struct le *prev;
	struct le *next;
	struct list *list; // the list it is linked into, null when unlinked
	void *data;        // the object the element stands for
};

struct list {
	struct le *head;
	struct le *tail;
	size_t cnt;
};

#define LE_INIT                                                                                                        \
	{                                                                                                              \
		nullptr, nullptr, nullptr, nullptr                                                                     \
	}
#define LIST_INIT                                                                                                      \
	{                                                                                                              \
		nullptr, nullptr, 0                                                                                    \
	}

// Returns true when le1 and le2 are in the wanted order.
typedef bool(list_sort_h)(struct le *le1, struct le *le2, void *arg);
// Returns true to stop the walk at le.
typedef bool(list_apply_h)(struct le *le, void *arg);

void list_init(struct list *list);
void list_append(struct list *list, struct le *le, void *data);
void list_prepend(struct list *list, struct le *le, void *data);
void list_insert_before(struct list *list, struct le *le, struct le *ile, void *data);
void list_insert_after(struct list *list, struct le *le, struct le *ile, void *data);
// Links le behind the last element it may follow (walking from the tail),
// or at the head.
void list_insert_sorted(struct list *list, list_sort_h *sh, void *arg, struct le *le, void *data);
void list_unlink(struct le *le);
// Unlinks every element, clears its data field and releases the data.
void list_flush(struct list *list);
// Zeroes every element without releasing anything.
void list_clear(struct list *list);
void list_sort(struct list *list, list_sort_h *sh, void *arg);
struct le *list_apply(const struct list *list, bool fwd, list_apply_h *ah, void *arg);
struct le *list_head(const struct list *list);
struct le *list_tail(const struct list *list);
uint32_t list_count(const struct list *list);

static inline void *list_ledata(const struct le *le)
{
	return le ? le->data : nullptr;
}

static inline bool list_contains(const struct list *list, const struct le *le)
{
	return list && le && le->list == list;
}

static inline bool list_isempty(const struct list *list)
{
	return !list || !list->head;
}
