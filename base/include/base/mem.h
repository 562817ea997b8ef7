// Reference-counted memory blocks, fixed-size object pools and helpers for
// secret material.
//
// A block is one heap allocation: a small header followed by the caller's
// memory. The last mem_deref() runs the destructor and frees the block.
// Release functions return null so an owner can drop and clear in one step:
//     obj = mem_deref(obj);
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef void(mem_destroy_h)(void *data);

// Allocates size bytes (uninitialised) with reference count 1. Null when the
// size does not fit 32 bits or memory is exhausted.
void *mem_alloc(size_t size, mem_destroy_h *dh);

// As mem_alloc(), memory filled with zeros.
void *mem_zalloc(size_t size, mem_destroy_h *dh);

// Resizes a block. A shared block (count 2 or more) is copied into a new
// private block and one reference of the old block is dropped (copy on
// write). Null when data is null, the size does not fit 32 bits or memory is
// exhausted (the old block is then unchanged). Growth is not zeroed.
void *mem_realloc(void *data, size_t size);

// Adds one reference; returns data (null stays null).
void *mem_ref(void *data);

// Drops one reference; the last one runs the destructor and frees the block
// unless the destructor took a new reference. Always returns null.
void *mem_deref(void *data);

// Current reference count; 0 for null.
uint32_t mem_nrefs(const void *data);

// Sets or replaces the destructor; returns data.
void *mem_destructor(void *data, mem_destroy_h *dh);

// Memory statistics hook; does nothing.
void mem_debug(void);

// Constant-time comparison: 0 when equal (also for n == 0), -1 when either
// pointer is missing, otherwise non-zero.
[[nodiscard]] int mem_seccmp(const uint8_t *s1, const uint8_t *s2, size_t n);

// Overwrites the range with zeros (not optimised away).
void mem_secclean(void *data, size_t size);

// Fixed-size object pools.
struct mem_pool;
struct mem_pool_entry;

// Creates a pool with nmemb zero-filled members of membsize bytes, all free.
// dh (optional) runs on a member when it is returned to the pool.
// EINVAL for a missing out pointer or a zero count or size; ENOMEM.
[[nodiscard]] int mem_pool_alloc(struct mem_pool **poolp, size_t nmemb, size_t membsize, mem_destroy_h *dh);

// Adds num free members. EINVAL for a missing pool or num 0; ENOMEM.
[[nodiscard]] int mem_pool_extend(struct mem_pool *pool, size_t num);

// Takes a free entry; when none is free the pool first grows to three times
// its size. Null when still none can be had or the pool is missing.
struct mem_pool_entry *mem_pool_borrow_extend(struct mem_pool *pool);

// Returns a borrowed entry to the pool (runs the member destructor and zeroes
// the member). Entries that are not borrowed from this pool are ignored.
// Always returns null.
void *mem_pool_release(struct mem_pool *pool, struct mem_pool_entry *e);

// Resets every free member (member destructor, zero fill) and rebuilds the
// free list. Members still borrowed are left to their borrowers and come back
// through mem_pool_release().
void mem_pool_flush(struct mem_pool *pool);

// The member memory of an entry; null for null.
void *mem_pool_member(const struct mem_pool_entry *entry);

// Number of members of a pool (0 for null).
size_t mem_pool_count(struct mem_pool *pool);
