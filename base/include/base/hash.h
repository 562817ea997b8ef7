// Hash tables (arrays of intrusive lists chosen by a 32-bit key hash) and
// the hash functions every table of the stack uses.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <base/list.h>
#include <base/pl.h>

struct hash;

// EINVAL for a missing out pointer or a bucket count that is 0 or not a
// power of two; ENOMEM. Release with mem_deref() after hash_flush().
[[nodiscard]] int hash_alloc(struct hash **hp, uint32_t bsize);

// A table placed in caller memory of hash_embed_size(bsize) bytes, aligned
// for pointers, with empty buckets; it goes away with that memory (never
// mem_deref it). Null for a missing memory or a bad bucket count.
size_t hash_embed_size(uint32_t bsize);
struct hash *hash_embed(void *mem, uint32_t bsize);
void hash_append(struct hash *h, uint32_t key, struct le *le, void *data);
void hash_unlink(struct le *le);
struct le *hash_lookup(const struct hash *h, uint32_t key, list_apply_h *ah, void *arg);
struct le *hash_apply(const struct hash *h, list_apply_h *ah, void *arg);
struct list *hash_list(const struct hash *h, uint32_t key);
uint32_t hash_bsize(const struct hash *h);
void hash_flush(struct hash *h);
void hash_clear(struct hash *h);
// Smallest power of two not below size, at most 2^31; 1 for 0 and 1.
uint32_t hash_valid_size(size_t size);

// Jenkins one-at-a-time over unsigned bytes.
uint32_t hash_joaat(const uint8_t *key, size_t len);
// Over signed bytes, each lowered (ASCII); 0 for a missing pointer.
uint32_t hash_joaat_ci(const char *str, size_t len);
// Over a terminated string, signed bytes.
uint32_t hash_joaat_str(const char *str);
uint32_t hash_joaat_str_ci(const char *str);
// Over a pl, unsigned bytes; 0 for a missing one.
uint32_t hash_joaat_pl(const struct pl *pl);
// FNV-1a over signed bytes; 0 for a missing string.
uint32_t hash_fast_str(const char *str);
