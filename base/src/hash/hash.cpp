/*
 * Implements a chained hash table over lists, plus string hashes that can supply its keys. Callers
 * compute the 32-bit key themselves; the table stores no key and only uses its low bits to pick a
 * bucket. A table is either allocated with its own bucket array or laid out in a block the caller
 * provides, and the same functions then work on both forms. Entries are linked through a struct le
 * that the caller supplies.
 */
#include <base/errnum.h>
#include <base/hash.h>
#include <base/mem.h>
#include <base/text.h>

struct hash {
	struct list *bucket; // reference-counted array of bsize lists
	uint32_t bsize;      // a power of two
};

namespace {

void hash_destructor(void *data)
{
	auto *h = static_cast<struct hash *>(data);
	mem_deref(h->bucket);
}

inline uint32_t joaat_step(uint32_t h, uint32_t b)
{
	h += b;
	h += h << 10;
	h ^= h >> 6;
	return h;
}

inline uint32_t joaat_final(uint32_t h)
{
	h += h << 3;
	h ^= h >> 11;
	h += h << 15;
	return h;
}

// A byte taken as signed, sign-extended to 32 bits.
inline uint32_t sbyte(char c)
{
	// 0xE9 becomes 0xFFFFFFE9, so text with bytes above 0x7F is mixed differently here than in
	// hash_joaat(). Insert and look up with the same function.
	return static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
}

} // namespace

int hash_alloc(struct hash **hp, uint32_t bsize)
{
	// The mask in hash_list() needs a power of two: 8 & 7 is 0, while 12 & 11 is 8 and is refused.
	if (!hp || !bsize || (bsize & (bsize - 1)))
		return RV_EINVAL;

	auto *h = static_cast<struct hash *>(mem_zalloc(sizeof(struct hash), hash_destructor));
	if (!h)
		return RV_ENOMEM;

	h->bucket = static_cast<struct list *>(mem_zalloc(sizeof(struct list) * bsize, nullptr));
	if (!h->bucket) {
		mem_deref(h);
		return RV_ENOMEM;
	}
	h->bsize = bsize;
	*hp = h;
	return 0;
}

size_t hash_embed_size(uint32_t bsize)
{
	return sizeof(struct hash) + sizeof(struct list) * bsize;
}

// mem must hold hash_embed_size(bsize) bytes and be aligned for struct hash. The buckets follow
// the header in the same block, so the block must not be moved, and its owner frees it whole.
struct hash *hash_embed(void *mem, uint32_t bsize)
{
	if (!mem || !bsize || (bsize & (bsize - 1)))
		return nullptr;
	auto *h = static_cast<struct hash *>(mem);
	h->bucket = reinterpret_cast<struct list *>(h + 1);
	for (uint32_t i = 0; i < bsize; ++i)
		list_init(&h->bucket[i]);
	h->bsize = bsize;
	return h;
}

struct list *hash_list(const struct hash *h, uint32_t key)
{
	if (!h)
		return nullptr;
	// With 16 buckets, key 21 gives 21 & 15 = 5.
	return &h->bucket[key & (h->bsize - 1)];
}

void hash_append(struct hash *h, uint32_t key, struct le *le, void *data)
{
	if (!h || !le)
		return;
	list_append(hash_list(h, key), le, data);
}

void hash_unlink(struct le *le)
{
	list_unlink(le);
}

// Entries with different keys can share a bucket, so ah must compare the real key itself.
struct le *hash_lookup(const struct hash *h, uint32_t key, list_apply_h *ah, void *arg)
{
	if (!h || !ah)
		return nullptr;
	return list_apply(hash_list(h, key), true, ah, arg);
}

struct le *hash_apply(const struct hash *h, list_apply_h *ah, void *arg)
{
	if (!h || !ah)
		return nullptr;
	for (uint32_t i = 0; i < h->bsize; i++) {
		struct le *le = list_apply(&h->bucket[i], true, ah, arg);
		if (le)
			return le;
	}
	return nullptr;
}

uint32_t hash_bsize(const struct hash *h)
{
	return h ? h->bsize : 0;
}

void hash_flush(struct hash *h)
{
	if (!h)
		return;
	for (uint32_t i = 0; i < h->bsize; i++)
		list_flush(&h->bucket[i]);
}

void hash_clear(struct hash *h)
{
	if (!h)
		return;
	for (uint32_t i = 0; i < h->bsize; i++)
		list_clear(&h->bucket[i]);
}

uint32_t hash_valid_size(size_t size)
{
	constexpr uint32_t kMax = 1u << 31;
	// Also makes sure the loop ends: doubling past 2^31 would wrap n to 0. Sizes 0, 5 and 8 give
	// 1, 8 and 8.
	if (size >= kMax)
		return kMax;
	uint32_t n = 1;
	while (n < size)
		n <<= 1;
	return n;
}

uint32_t hash_joaat(const uint8_t *key, size_t len)
{
	if (!key)
		return 0;
	uint32_t h = 0;
	for (size_t i = 0; i < len; i++)
		h = joaat_step(h, key[i]);
	return joaat_final(h);
}

uint32_t hash_joaat_ci(const char *str, size_t len)
{
	if (!str)
		return 0;
	uint32_t h = 0;
	for (size_t i = 0; i < len; i++)
		h = joaat_step(h, sbyte(ch_lower(str[i])));
	return joaat_final(h);
}

uint32_t hash_joaat_str(const char *str)
{
	if (!str)
		return 0;
	uint32_t h = 0;
	for (; *str; str++)
		h = joaat_step(h, sbyte(*str));
	return joaat_final(h);
}

uint32_t hash_joaat_str_ci(const char *str)
{
	if (!str)
		return 0;
	uint32_t h = 0;
	for (; *str; str++)
		h = joaat_step(h, sbyte(ch_lower(*str)));
	return joaat_final(h);
}

uint32_t hash_joaat_pl(const struct pl *pl)
{
	if (!pl || !pl->p)
		return 0;
	return hash_joaat(reinterpret_cast<const uint8_t *>(pl->p), pl->l);
}

uint32_t hash_fast_str(const char *str)
{
	if (!str)
		return 0;
	uint32_t h = 2166136261u;
	for (; *str; str++) {
		// FNV-1a order: XOR first, then multiply.
		h ^= sbyte(*str);
		h *= 16777619u;
	}
	return h;
}
