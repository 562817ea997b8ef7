/*
 * Keeps intrusive doubly linked lists whose nodes, struct le, are never allocated here: each holds
 * a data pointer and names the list it is on. The public insert functions check their arguments
 * and refuse a node whose list pointer is set, then leave the pointer work to the link helpers,
 * which check nothing. Taking a node off resets that pointer, so the node can be inserted again.
 * Nothing here locks, so callers must serialise access to a list.
 */
#include <base/list.h>
#include <base/mem.h>

#include <base/dbg.h>

namespace {

// Like the other link helpers, this needs a node that is on no list, since it overwrites the links
// unseen. In an empty list head and tail are both null, so the else branch has to set the other
// end as well.
void link_head(struct list *list, struct le *le)
{
	le->prev = nullptr;
	le->next = list->head;
	if (list->head)
		list->head->prev = le;
	else
		list->tail = le;
	list->head = le;
	le->list = list;
	++list->cnt;
}

void link_tail(struct list *list, struct le *le)
{
	le->next = nullptr;
	le->prev = list->tail;
	if (list->tail)
		list->tail->next = le;
	else
		list->head = le;
	list->tail = le;
	le->list = list;
	++list->cnt;
}

void link_after(struct list *list, struct le *ref, struct le *le)
{
	le->prev = ref;
	le->next = ref->next;
	if (ref->next)
		ref->next->prev = le;
	else
		list->tail = le;
	ref->next = le;
	le->list = list;
	++list->cnt;
}

void link_before(struct list *list, struct le *ref, struct le *le)
{
	le->next = ref;
	le->prev = ref->prev;
	if (ref->prev)
		ref->prev->next = le;
	else
		list->head = le;
	ref->prev = le;
	le->list = list;
	++list->cnt;
}

} // namespace

void list_init(struct list *list)
{
	if (!list)
		return;
	list->head = list->tail = nullptr;
	list->cnt = 0;
}

void list_append(struct list *list, struct le *le, void *data)
{
	if (!list || !le)
		return;
	if (le->list) {
		dbg_printf(DBG_WARNING, "list: append: le already linked to %p!\n", (void *)le->list);
		return;
	}
	le->data = data;
	link_tail(list, le);
}

void list_prepend(struct list *list, struct le *le, void *data)
{
	if (!list || !le)
		return;
	if (le->list) {
		dbg_printf(DBG_WARNING, "list: prepend: le linked to %p\n", (void *)le->list);
		return;
	}
	le->data = data;
	link_head(list, le);
}

void list_insert_before(struct list *list, struct le *le, struct le *ile, void *data)
{
	if (!list || !le || !ile)
		return;
	if (ile->list) {
		dbg_printf(DBG_WARNING, "list: insert_before: le linked to %p\n", (void *)ile->list);
		return;
	}
	// The reference node must be on this very list; otherwise the head and count of one list would
	// change for a node that joins another.
	if (le->list != list)
		return;
	ile->data = data;
	link_before(list, le, ile);
}

void list_insert_after(struct list *list, struct le *le, struct le *ile, void *data)
{
	if (!list || !le || !ile)
		return;
	if (ile->list) {
		dbg_printf(DBG_WARNING, "list: insert_after: le linked to %p\n", (void *)ile->list);
		return;
	}
	if (le->list != list)
		return;
	ile->data = data;
	link_after(list, le, ile);
}

void list_insert_sorted(struct list *list, list_sort_h *sh, void *arg, struct le *ile, void *data)
{
	if (!list || !sh || !ile)
		return;

	// The handler compares data, so it is stored first; an element that
	// is linked already gets its old data back.
	void *old = ile->data;
	ile->data = data;

	struct le *le = list->tail;
	// Walks back from the tail to the last element the handler accepts as standing before ile.
	// With a "less or equal" handler, inserting 3 into 1, 3, 5 stops at the old 3, so equal
	// elements keep their order of arrival.
	while (le) {
		if (sh(le, ile, arg))
			break;
		le = le->prev;
	}

	if (ile->list) {
		ile->data = old;
		if (le)
			dbg_printf(DBG_WARNING, "list: insert_after: le linked to %p\n", (void *)ile->list);
		else
			dbg_printf(DBG_WARNING, "list: prepend: le linked to %p\n", (void *)ile->list);
		return;
	}

	if (le)
		link_after(list, le, ile);
	else
		link_head(list, ile);
}

void list_unlink(struct le *le)
{
	if (!le || !le->list)
		return;

	struct list *list = le->list;
	if (le->prev)
		le->prev->next = le->next;
	else
		list->head = le->next;
	if (le->next)
		le->next->prev = le->prev;
	else
		list->tail = le->prev;
	if (list->cnt)
		--list->cnt;

	// The cleared list pointer marks the node as free, so a second unlink returns early.
	le->prev = le->next = nullptr;
	le->list = nullptr;
}

void list_flush(struct list *list)
{
	if (!list)
		return;

	struct le *le = list->head;
	while (le) {
		struct le *next = le->next;
		void *data = le->data;
		// The node may be embedded in its data, so it is unlinked and written to for the last time
		// before the reference is dropped.
		list_unlink(le);
		le->data = nullptr;
		mem_deref(data);
		le = next;
	}
	list_init(list);
}

// Unlike list_flush, this only forgets the data pointers; no reference is released.
void list_clear(struct list *list)
{
	if (!list)
		return;

	struct le *le = list->head;
	while (le) {
		struct le *next = le->next;
		le->prev = le->next = nullptr;
		le->list = nullptr;
		le->data = nullptr;
		le = next;
	}
	list_init(list);
}

// Bubble sort by relinking: passes repeat until one moves nothing. The handler must return true
// for equal elements, or two of them would swap places forever.
void list_sort(struct list *list, list_sort_h *sh, void *arg)
{
	if (!list || !sh)
		return;

	bool moved;
	do {
		moved = false;
		struct le *le = list->head;
		while (le && le->next) {
			struct le *next = le->next;
			if (sh(le, next, arg)) {
				le = next;
				continue;
			}
			list_unlink(le);
			link_after(list, next, le);
			moved = true;
		}
	} while (moved);
}

struct le *list_apply(const struct list *list, bool fwd, list_apply_h *ah, void *arg)
{
	if (!list || !ah)
		return nullptr;

	struct le *le = fwd ? list->head : list->tail;
	while (le) {
		// The neighbour is read before the call, so the handler may unlink or free the element it
		// is given, but not that neighbour.
		struct le *next = fwd ? le->next : le->prev;
		if (ah(le, arg))
			return le;
		le = next;
	}
	return nullptr;
}

struct le *list_head(const struct list *list)
{
	return list ? list->head : nullptr;
}

struct le *list_tail(const struct list *list)
{
	return list ? list->tail : nullptr;
}

uint32_t list_count(const struct list *list)
{
	return list ? static_cast<uint32_t>(list->cnt) : 0;
}
