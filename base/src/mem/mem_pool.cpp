/*
 * Hands out preallocated, zero-filled members and takes them back for reuse. objs lists every
 * entry for cleanup, while free chains the ones not borrowed; one lock guards both, along with the
 * counts and flags. Borrowing pops an entry and grows the pool when none is free, and releasing
 * clears the member and pushes it back. The member destructor also runs on members that were never
 * used, so it has to accept all-zero memory.
 */
#include <base/errnum.h>
#include <base/mem.h>
#include <base/thread.h>

#include <cstring>

struct mem_pool_entry {
	struct mem_pool_entry *next; // next free entry
	void *member;                // zero-filled member memory
	struct mem_pool *pool;       // the pool it belongs to (not a reference)
	bool borrowed;
};

struct mem_pool {
	size_t nmemb;
	size_t membsize;
	struct mem_pool_entry *free;
	mem_destroy_h *dh;
	struct mem_pool_entry **objs; // every entry, one per member
	mtx_t *lock;
};

namespace {

void pool_destructor(void *data)
{
	auto *pool = static_cast<struct mem_pool *>(data);

	// objs may hold null slots when mem_pool_alloc gave up halfway.
	if (pool->objs) {
		for (size_t i = 0; i < pool->nmemb; i++) {
			struct mem_pool_entry *e = pool->objs[i];
			if (!e)
				continue;
			mem_deref(e->member);
			mem_deref(e);
		}
	}
	mem_deref(pool->objs);
	mem_deref(pool->lock);
}

// Builds the entry and its member together or returns nullptr with nothing left behind. The entry
// is not yet on any list.
struct mem_pool_entry *entry_alloc(struct mem_pool *pool)
{
	auto *e = static_cast<struct mem_pool_entry *>(mem_zalloc(sizeof(struct mem_pool_entry), nullptr));
	if (!e)
		return nullptr;
	e->member = mem_zalloc(pool->membsize, pool->dh);
	if (!e->member)
		return static_cast<struct mem_pool_entry *>(mem_deref(e));
	e->pool = pool;
	return e;
}

// The caller holds the lock, or is still building the pool. The list is last in, first out: a new
// pool of 3 lends objs[2] first.
void push_free(struct mem_pool *pool, struct mem_pool_entry *e)
{
	e->next = pool->free;
	e->borrowed = false;
	pool->free = e;
}

struct mem_pool_entry *pop_free(struct mem_pool *pool)
{
	mtx_lock(pool->lock);
	struct mem_pool_entry *e = pool->free;
	if (e) {
		pool->free = e->next;
		e->next = nullptr;
		e->borrowed = true;
	}
	mtx_unlock(pool->lock);
	return e;
}

// Returns a member to its empty state.
void reset_member(struct mem_pool *pool, struct mem_pool_entry *e)
{
	// Called directly and not by mem_deref, so the member's memory and address stay in place for
	// the next borrower. The clearing must follow, or a later run would release the same things
	// twice.
	if (pool->dh)
		pool->dh(e->member);
	std::memset(e->member, 0, pool->membsize);
}

} // namespace

int mem_pool_alloc(struct mem_pool **poolp, size_t nmemb, size_t membsize, mem_destroy_h *dh)
{
	if (!poolp || !nmemb || !membsize)
		return RV_EINVAL;
	if (nmemb > SIZE_MAX / sizeof(struct mem_pool_entry *))
		return RV_ENOMEM;

	// Created without a destructor, so the failure path just below frees only the struct.
	auto *pool = static_cast<struct mem_pool *>(mem_zalloc(sizeof(struct mem_pool), nullptr));
	if (!pool)
		return RV_ENOMEM;

	pool->nmemb = nmemb;
	pool->membsize = membsize;
	pool->dh = dh;

	pool->objs =
		static_cast<struct mem_pool_entry **>(mem_zalloc(nmemb * sizeof(struct mem_pool_entry *), nullptr));
	if (!pool->objs) {
		pool->nmemb = 0;
		mem_deref(pool);
		return RV_ENOMEM;
	}

	// From here on one mem_deref of the pool undoes everything built so far.
	mem_destructor(pool, pool_destructor);

	int err = mutex_alloc(&pool->lock);
	if (err) {
		mem_deref(pool);
		return err;
	}

	for (size_t i = 0; i < nmemb; i++) {
		struct mem_pool_entry *e = entry_alloc(pool);
		if (!e) {
			mem_deref(pool);
			return RV_ENOMEM;
		}
		pool->objs[i] = e;
		push_free(pool, e);
	}

	*poolp = pool;
	return 0;
}

int mem_pool_extend(struct mem_pool *pool, size_t num)
{
	if (!pool || !num)
		return RV_EINVAL;

	mtx_lock(pool->lock);

	// Declared ahead of the first goto, since C++ does not allow a jump past an initialisation.
	size_t nmemb = pool->nmemb;
	int err = 0;
	struct mem_pool_entry **objs = nullptr;
	size_t made = 0;

	// nmemb already fits in the array limit, so the subtraction cannot wrap.
	if (num > SIZE_MAX / sizeof(objs[0]) - nmemb) {
		err = RV_ENOMEM;
		goto out;
	}

	objs = static_cast<struct mem_pool_entry **>(mem_zalloc((nmemb + num) * sizeof(objs[0]), nullptr));
	if (!objs) {
		err = RV_ENOMEM;
		goto out;
	}
	if (nmemb)
		std::memcpy(objs, pool->objs, nmemb * sizeof(objs[0]));

	// Create every new entry before touching the free list, so a failure
	// leaves the pool exactly as it was.
	for (; made < num; made++) {
		objs[nmemb + made] = entry_alloc(pool);
		if (!objs[nmemb + made]) {
			err = RV_ENOMEM;
			break;
		}
	}

	if (err) {
		for (size_t i = 0; i < made; i++) {
			mem_deref(objs[nmemb + i]->member);
			mem_deref(objs[nmemb + i]);
		}
		mem_deref(objs);
		goto out;
	}

	for (size_t i = 0; i < num; i++)
		push_free(pool, objs[nmemb + i]);

	// Only the pointer array is replaced. The entries stay where they are, so borrowed ones remain
	// valid.
	mem_deref(pool->objs);
	pool->objs = objs;
	pool->nmemb = nmemb + num;

out:
	mtx_unlock(pool->lock);
	return err;
}

struct mem_pool_entry *mem_pool_borrow_extend(struct mem_pool *pool)
{
	if (!pool)
		return nullptr;

	struct mem_pool_entry *e = pop_free(pool);
	if (e)
		return e;

	// mem_pool_extend takes the lock itself, so it is given up again before that call.
	mtx_lock(pool->lock);
	size_t nmemb = pool->nmemb;
	mtx_unlock(pool->lock);

	// Adds twice the current count, which triples the pool: 4 members become 12.
	if (nmemb > SIZE_MAX / 2 || mem_pool_extend(pool, nmemb * 2))
		return nullptr;

	// Other threads can empty the list between the two steps, so this may still return nullptr.
	return pop_free(pool);
}

void *mem_pool_release(struct mem_pool *pool, struct mem_pool_entry *e)
{
	if (!pool || !e || e->pool != pool)
		return nullptr;

	mtx_lock(pool->lock);
	// The flag makes a second release of the same entry do nothing; otherwise it would be in the
	// free list twice.
	if (e->borrowed) {
		reset_member(pool, e);
		push_free(pool, e);
	}
	mtx_unlock(pool->lock);
	return nullptr;
}

void mem_pool_flush(struct mem_pool *pool)
{
	if (!pool)
		return;

	mtx_lock(pool->lock);
	// The list is rebuilt from objs, so entries already on it are not linked a second time.
	// Borrowed entries are left untouched.
	pool->free = nullptr;
	for (size_t i = 0; i < pool->nmemb; i++) {
		struct mem_pool_entry *e = pool->objs[i];
		if (e->borrowed)
			continue;
		reset_member(pool, e);
		push_free(pool, e);
	}
	mtx_unlock(pool->lock);
}

void *mem_pool_member(const struct mem_pool_entry *entry)
{
	return entry ? entry->member : nullptr;
}

// Counts all members, borrowed or free.
size_t mem_pool_count(struct mem_pool *pool)
{
	if (!pool)
		return 0;
	mtx_lock(pool->lock);
	size_t n = pool->nmemb;
	mtx_unlock(pool->lock);
	return n;
}
