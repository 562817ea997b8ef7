/*
 * Keeps a growable byte buffer with one cursor: writes go in at pos and push end forward, reads
 * take the bytes between pos and end, and size is the allocated length. Every write passes through
 * put or ensure, which grow the storage with mbuf_resize when it is too small, and then through
 * wrote. Reads ask can_read first and leave pos alone when too little is left. Because reading and
 * writing share pos, a caller has to move it back before reading what it has just written.
 */
#include <base/errnum.h>
#include <base/mbuf.h>
#include <base/mem.h>

#include <base/dbg.h>

#include <cstring>

namespace {

constexpr size_t kDefaultSize = 512;

void mbuf_destructor(void *data)
{
	auto *mb = static_cast<struct mbuf *>(data);
	mem_deref(mb->buf);
}

// Makes room for n bytes at pos (doubling, at least pos + n).
[[gnu::noinline]] int ensure(struct mbuf *mb, size_t n)
{
	// The sum below must not wrap, or a huge n would look like a small need.
	if (mb->pos > SIZE_MAX - n)
		return RV_ENOMEM;
	size_t need = mb->pos + n;
	// A null buf with bytes to store goes on to allocate whatever size says, while a zero need
	// passes without any storage.
	if (mb->size >= need && (mb->buf || need == 0))
		return 0;

	// With size 512 and pos 500, 20 more bytes need 520 and get 1024; 2000 more need 2500, beyond
	// the double, and get exactly 2500.
	size_t dsize = mb->size ? mb->size * 2 : kDefaultSize;
	// Doubling can wrap for a very large size, so fall back to the exact need.
	if (mb->size && dsize < mb->size)
		dsize = need;
	if (dsize < need)
		dsize = need;
	return mbuf_resize(mb, dsize);
}

// Writing inside existing data overwrites it and leaves end alone; end moves only when pos passes
// it.
void wrote(struct mbuf *mb, size_t n)
{
	mb->pos += n;
	if (mb->pos > mb->end)
		mb->end = mb->pos;
}

[[gnu::cold, gnu::noinline]] void warn_read(size_t size, size_t left)
{
	dbg_printf(DBG_WARNING, "mbuf: tried to read beyond mbuf end (%zu > %zu)\n", size, left);
}

// Checks that size bytes can be read at pos; warns otherwise.
inline bool can_read(const struct mbuf *mb, size_t size)
{
	size_t left = mbuf_get_left(mb);
	if (size <= left) [[likely]]
		return true;
	warn_read(size, left);
	return false;
}

// Copies in host byte order, so any conversion is up to the caller. A failed read returns 0, which
// looks the same as a stored zero. memcpy is used because pos may be unaligned for T.
template <typename T>
T read_int(struct mbuf *mb)
{
	T v = 0;
	if (!mb || !can_read(mb, sizeof(T)))
		return 0;
	std::memcpy(&v, mb->buf + mb->pos, sizeof(T));
	mb->pos += sizeof(T);
	return v;
}

// Writes n bytes at pos, growing first when needed.
inline int put(struct mbuf *mb, const void *p, size_t n)
{
	// The subtraction wraps to a large value when pos lies past size, which is why that case has
	// its own test.
	if (!mb->buf || mb->size - mb->pos < n || mb->pos > mb->size) [[unlikely]] {
		int err = ensure(mb, n);
		if (err)
			return err;
	}
	if (n)
		std::memcpy(mb->buf + mb->pos, p, n);
	wrote(mb, n);
	return 0;
}

template <typename T>
int write_int(struct mbuf *mb, T v)
{
	if (!mb)
		return RV_EINVAL;
	return put(mb, &v, sizeof(T));
}

} // namespace

struct mbuf *mbuf_alloc(size_t size)
{
	auto *mb = static_cast<struct mbuf *>(mem_zalloc(sizeof(struct mbuf), mbuf_destructor));
	if (!mb)
		return nullptr;
	// On failure buf is still null, so dropping mb frees just the struct.
	if (mbuf_resize(mb, size ? size : kDefaultSize))
		return static_cast<struct mbuf *>(mem_deref(mb));
	return mb;
}

// Shares the storage but keeps its own pos and end. Bytes written in place show up in both mbufs,
// until a resize of one makes mem_realloc give it a private copy.
struct mbuf *mbuf_alloc_ref(struct mbuf *mbr)
{
	if (!mbr)
		return nullptr;
	auto *mb = static_cast<struct mbuf *>(mem_zalloc(sizeof(struct mbuf), mbuf_destructor));
	if (!mb)
		return nullptr;
	mb->buf = static_cast<uint8_t *>(mem_ref(mbr->buf));
	mb->size = mbr->size;
	mb->pos = mbr->pos;
	mb->end = mbr->end;
	return mb;
}

struct mbuf *mbuf_dup(struct mbuf *mbd)
{
	if (!mbd)
		return nullptr;
	struct mbuf *mb = mbuf_alloc(mbd->size);
	if (!mb)
		return nullptr;
	// Copies the whole allocation and not just up to end, so bytes beyond end survive too.
	if (mbd->buf && mbd->size)
		std::memcpy(mb->buf, mbd->buf, mbd->size);
	mb->pos = mbd->pos;
	mb->end = mbd->end;
	return mb;
}

// Forgets buf without dropping its reference, so it suits a fresh struct; mbuf_reset is the one
// for an mbuf that holds storage.
void mbuf_init(struct mbuf *mb)
{
	if (!mb)
		return;
	mb->buf = nullptr;
	mb->size = mb->pos = mb->end = 0;
}

void mbuf_reset(struct mbuf *mb)
{
	if (!mb)
		return;
	mb->buf = static_cast<uint8_t *>(mem_deref(mb->buf));
	mbuf_init(mb);
}

int mbuf_resize(struct mbuf *mb, size_t size)
{
	if (!mb)
		return RV_EINVAL;

	// On failure the old block stays in mb unchanged, so callers can go on using it. pos and end
	// are not adjusted here.
	void *buf = mb->buf ? mem_realloc(mb->buf, size) : mem_alloc(size, nullptr);
	if (!buf)
		return RV_ENOMEM;

	mb->buf = static_cast<uint8_t *>(buf);
	mb->size = size;
	return 0;
}

void mbuf_trim(struct mbuf *mb)
{
	// An end of 0 is skipped, so an empty mbuf keeps its allocation.
	if (!mb || !mb->end || mb->end == mb->size)
		return;
	int err = mbuf_resize(mb, mb->end);
	if (err)
		dbg_printf(DBG_WARNING, "mbuf: trim: resize failed (%m)\n", err);
}

int mbuf_write_mem(struct mbuf *mb, const void *buf, size_t size)
{
	if (!mb || !buf)
		return RV_EINVAL;
	return put(mb, buf, size);
}

int mbuf_write_u8(struct mbuf *mb, uint8_t v)
{
	return write_int(mb, v);
}

int mbuf_write_u16(struct mbuf *mb, uint16_t v)
{
	return write_int(mb, v);
}

int mbuf_write_u32(struct mbuf *mb, uint32_t v)
{
	return write_int(mb, v);
}

int mbuf_write_u64(struct mbuf *mb, uint64_t v)
{
	return write_int(mb, v);
}

int mbuf_write_str(struct mbuf *mb, const char *str)
{
	if (!mb || !str)
		return RV_EINVAL;
	return mbuf_write_mem(mb, str, std::strlen(str));
}

int mbuf_write_pl(struct mbuf *mb, const struct pl *pl)
{
	if (!mb || !pl || !pl->p)
		return RV_EINVAL;
	return mbuf_write_mem(mb, pl->p, pl->l);
}

// With pl "abcdef" and skip "cd" inside it, this writes "ab" and then "ef". skip must point into
// the same memory as pl, since the pieces come from pointer differences.
int mbuf_write_pl_skip(struct mbuf *mb, const struct pl *pl, const struct pl *skip)
{
	if (!mb || !pl || !pl->p || !skip || !skip->p)
		return RV_EINVAL;

	const char *start = pl->p;
	const char *end = pl->p + pl->l;
	if (skip->p < start || skip->l > static_cast<size_t>(end - skip->p))
		return RV_ERANGE;

	int err = mbuf_write_mem(mb, start, static_cast<size_t>(skip->p - start));
	if (err)
		return err;
	const char *rest = skip->p + skip->l;
	return mbuf_write_mem(mb, rest, static_cast<size_t>(end - rest));
}

int mbuf_fill(struct mbuf *mb, uint8_t c, size_t n)
{
	if (!mb || !n)
		return RV_EINVAL;
	int err = ensure(mb, n);
	if (err)
		return err;
	std::memset(mb->buf + mb->pos, c, n);
	wrote(mb, n);
	return 0;
}

int mbuf_read_mem(struct mbuf *mb, void *buf, size_t size)
{
	if (!mb || !buf)
		return RV_EINVAL;
	if (!can_read(mb, size))
		return RV_EOVERFLOW;
	if (size)
		std::memcpy(buf, mb->buf + mb->pos, size);
	mb->pos += size;
	return 0;
}

uint8_t mbuf_read_u8(struct mbuf *mb)
{
	return read_int<uint8_t>(mb);
}

uint16_t mbuf_read_u16(struct mbuf *mb)
{
	return read_int<uint16_t>(mb);
}

uint32_t mbuf_read_u32(struct mbuf *mb)
{
	return read_int<uint32_t>(mb);
}

uint64_t mbuf_read_u64(struct mbuf *mb)
{
	return read_int<uint64_t>(mb);
}

int mbuf_strdup(struct mbuf *mb, char **strp, size_t len)
{
	if (!mb || !strp)
		return RV_EINVAL;
	if (!can_read(mb, len))
		return RV_EOVERFLOW;
	// len + 1 below would wrap to 0.
	if (len == SIZE_MAX)
		return RV_ENOMEM;

	auto *str = static_cast<char *>(mem_alloc(len + 1, nullptr));
	if (!str)
		return RV_ENOMEM;
	if (len)
		std::memcpy(str, mb->buf + mb->pos, len);
	// The caller gets a new block of its own to release with mem_deref; zero bytes within the data
	// are copied as they are.
	str[len] = '\0';
	mb->pos += len;
	*strp = str;
	return 0;
}

// Keeps pos <= end <= size; a refused call changes neither value.
int mbuf_set_posend(struct mbuf *mb, size_t pos, size_t end)
{
	if (!mb)
		return RV_EINVAL;
	if (pos > end) {
		dbg_printf(DBG_WARNING, "mbuf: set_posend: pos %zu > end %zu\n", pos, end);
		return RV_ERANGE;
	}
	if (end > mb->size) {
		dbg_printf(DBG_WARNING, "mbuf: set_posend: end %zu > size %zu\n", end, mb->size);
		return RV_ERANGE;
	}
	mb->pos = pos;
	mb->end = end;
	return 0;
}
