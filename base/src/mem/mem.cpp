/*
 * Gives out reference-counted memory by placing a small header in front of each block and handing
 * the caller the address just after it. A block starts with one reference, mem_ref adds one and
 * mem_deref drops one, and the last drop runs the destructor and frees the block. The header is
 * found by stepping back from the pointer, so these calls accept only pointers that came from
 * here.
 */
#include <base/mem.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

struct Header {
	std::atomic<uint32_t> nrefs;
	uint32_t size;
	mem_destroy_h *dh;
};

// 16 bytes keep the caller's memory as aligned as malloc's.
static_assert(sizeof(Header) == 16);

// The header stores the size in 32 bits, so larger requests are refused.
constexpr size_t kMaxSize = 0xffffffffu;

Header *header(const void *data)
{
	return reinterpret_cast<Header *>(const_cast<uint8_t *>(static_cast<const uint8_t *>(data)) - sizeof(Header));
}

void *user(Header *h)
{
	return reinterpret_cast<uint8_t *>(h) + sizeof(Header);
}

// Drops one reference; runs the destructor and frees on the last one.
void release(Header *h)
{
	// Release ordering publishes this holder's writes, and acquire lets the last holder see them
	// all before the destructor runs.
	uint32_t before = h->nrefs.fetch_sub(1, std::memory_order_acq_rel);
	if (before > 1)
		return;

	// The count is already 0 here. A mem_ref inside the destructor raises it to 1 and keeps the
	// block, and the destructor runs again at the next last drop.
	if (h->dh)
		h->dh(user(h));

	// A destructor may have taken a new reference.
	if (h->nrefs.load(std::memory_order_acquire) != 0)
		return;

	h->~Header();
	std::free(h);
}

} // namespace

void *mem_alloc(size_t size, mem_destroy_h *dh)
{
	if (size > kMaxSize)
		return nullptr;

	void *raw = std::malloc(sizeof(Header) + size);
	if (!raw)
		return nullptr;

	Header *h = new (raw) Header;
	h->nrefs.store(1, std::memory_order_relaxed);
	h->size = static_cast<uint32_t>(size);
	h->dh = dh;
	return user(h);
}

void *mem_zalloc(size_t size, mem_destroy_h *dh)
{
	void *p = mem_alloc(size, dh);
	if (p)
		std::memset(p, 0, size);
	return p;
}

// The result replaces the caller's pointer, as the block may move. On failure the old block and
// its reference stay valid. Bytes added by growing are not zeroed.
void *mem_realloc(void *data, size_t size)
{
	if (!data || size > kMaxSize)
		return nullptr;

	Header *h = header(data);

	if (h->nrefs.load(std::memory_order_acquire) < 2) {
		// Not shared: resize the allocation itself, header included.
		void *raw = std::realloc(static_cast<void *>(h), sizeof(Header) + size);
		if (!raw)
			return nullptr;
		h = static_cast<Header *>(raw);
		h->size = static_cast<uint32_t>(size);
		return user(h);
	}

	// Shared: trade our reference for a private copy.
	void *p = mem_alloc(size, h->dh);
	if (!p)
		return nullptr;
	std::memcpy(p, data, size < h->size ? size : h->size);
	// Dropped only after the copy, as another holder may let go meanwhile and leave this reference
	// as the last.
	release(h);
	return p;
}

void *mem_ref(void *data)
{
	if (!data)
		return nullptr;
	header(data)->nrefs.fetch_add(1, std::memory_order_relaxed);
	return data;
}

void *mem_deref(void *data)
{
	if (data)
		release(header(data));
	return nullptr;
}

uint32_t mem_nrefs(const void *data)
{
	if (!data)
		return 0;
	return header(data)->nrefs.load(std::memory_order_acquire);
}

// Swaps the destructor of a live block, so an object can be built first and get its cleanup once
// that can run.
void *mem_destructor(void *data, mem_destroy_h *dh)
{
	if (data)
		header(data)->dh = dh;
	return data;
}

void mem_debug(void) {}

// Returns 0 when all n bytes match. Differences are collected without an early exit, so the loop
// count does not depend on where the bytes differ; volatile keeps the compiler from shortening it.
int mem_seccmp(const uint8_t *s1, const uint8_t *s2, size_t n)
{
	if (!s1 || !s2)
		return -1;

	const volatile uint8_t *a = s1;
	const volatile uint8_t *b = s2;
	uint8_t diff = 0;
	for (size_t i = 0; i < n; i++)
		diff |= static_cast<uint8_t>(a[i] ^ b[i]);
	return diff;
}

void mem_secclean(void *data, size_t size)
{
	if (!data)
		return;
	// Volatile keeps these writes even when the memory is freed right after.
	volatile uint8_t *p = static_cast<volatile uint8_t *>(data);
	for (size_t i = 0; i < size; i++)
		p[i] = 0;
	std::atomic_signal_fence(std::memory_order_seq_cst);
}
