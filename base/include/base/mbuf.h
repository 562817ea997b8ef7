// Growable byte buffer with one read/write position and an end marking the
// valid data. Invariant kept by every function: pos <= end <= size.
//
// Writers grow the storage on demand (doubling, 512 bytes first). Readers
// refuse to read past the end: mbuf_read_mem() and mbuf_strdup() return
// EOVERFLOW, the integer readers return 0 and leave pos unchanged; both warn.
// Multi-byte integers are written and read in host byte order.
//
// Formatted printing into a buffer (mbuf_printf, mbuf_vprintf,
// _mbuf_printf_s) is declared in <base/fmt.h>.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <base/pl.h>

struct mbuf {
	uint8_t *buf; // reference-counted storage, may be null
	size_t size;  // capacity of buf
	size_t pos;   // read/write position
	size_t end;   // end of valid data
};

// New buffer with the given capacity (512 when 0); null on exhaustion.
struct mbuf *mbuf_alloc(size_t size);

// New buffer object sharing the storage of mbr (same size, pos and end).
struct mbuf *mbuf_alloc_ref(struct mbuf *mbr);

// New buffer with a private copy of the whole storage, same size, pos, end.
struct mbuf *mbuf_dup(struct mbuf *mbd);

// Zeroes all fields of an embedded buffer (no storage).
void mbuf_init(struct mbuf *mb);

// Releases the storage and zeroes all fields.
void mbuf_reset(struct mbuf *mb);

// Resizes (or allocates) the storage; pos and end are left alone.
// EINVAL for a missing buffer, ENOMEM.
[[nodiscard]] int mbuf_resize(struct mbuf *mb, size_t size);

// Shrinks the storage to end (nothing when end is 0 or equals size).
void mbuf_trim(struct mbuf *mb);

// Writers: 0 or an error number; on success pos advances by the bytes
// written and end becomes max(end, pos).
[[nodiscard]] int mbuf_write_mem(struct mbuf *mb, const void *buf, size_t size);
[[nodiscard]] int mbuf_write_u8(struct mbuf *mb, uint8_t v);
[[nodiscard]] int mbuf_write_u16(struct mbuf *mb, uint16_t v);
[[nodiscard]] int mbuf_write_u32(struct mbuf *mb, uint32_t v);
[[nodiscard]] int mbuf_write_u64(struct mbuf *mb, uint64_t v);
[[nodiscard]] int mbuf_write_str(struct mbuf *mb, const char *str);
[[nodiscard]] int mbuf_write_pl(struct mbuf *mb, const struct pl *pl);
// Writes pl without the part skip (ERANGE unless skip lies inside pl).
[[nodiscard]] int mbuf_write_pl_skip(struct mbuf *mb, const struct pl *pl, const struct pl *skip);
// Writes n copies of c (EINVAL for n == 0).
[[nodiscard]] int mbuf_fill(struct mbuf *mb, uint8_t c, size_t n);

// Copies size bytes from pos; EINVAL, EOVERFLOW when fewer bytes are left.
[[nodiscard]] int mbuf_read_mem(struct mbuf *mb, void *buf, size_t size);
uint8_t mbuf_read_u8(struct mbuf *mb);
uint16_t mbuf_read_u16(struct mbuf *mb);
uint32_t mbuf_read_u32(struct mbuf *mb);
uint64_t mbuf_read_u64(struct mbuf *mb);

// Reads len bytes into a new reference-counted terminated string.
// EINVAL, ENOMEM, EOVERFLOW (pos unchanged, nothing returned).
[[nodiscard]] int mbuf_strdup(struct mbuf *mb, char **strp, size_t len);

// Sets pos and end when pos <= end <= size; otherwise changes nothing,
// warns and returns ERANGE (EINVAL for a missing buffer).
[[nodiscard]] int mbuf_set_posend(struct mbuf *mb, size_t pos, size_t end);

// Position helpers.

// Bytes left to read (0 when pos has passed end).
static inline size_t mbuf_get_left(const struct mbuf *mb)
{
	if (!mb)
		return 0;
	size_t end = mb->end < mb->size ? mb->end : mb->size;
	return end > mb->pos ? end - mb->pos : 0;
}

// Space left to write without growth.
static inline size_t mbuf_get_space(const struct mbuf *mb)
{
	return (mb && mb->size > mb->pos) ? mb->size - mb->pos : 0;
}

// Pointer to the byte at pos (null without storage).
static inline uint8_t *mbuf_buf(const struct mbuf *mb)
{
	return (mb && mb->buf) ? mb->buf + mb->pos : nullptr;
}

static inline void mbuf_advance(struct mbuf *mb, ptrdiff_t n)
{
	mb->pos = (size_t)((ptrdiff_t)mb->pos + n);
}

static inline void mbuf_set_pos(struct mbuf *mb, size_t pos)
{
	mb->pos = pos;
}

static inline void mbuf_set_end(struct mbuf *mb, size_t end)
{
	mb->end = end;
}

// pos and end to 0, storage kept.
static inline void mbuf_rewind(struct mbuf *mb)
{
	mb->pos = mb->end = 0;
}

// pos set to end.
static inline void mbuf_skip_to_end(struct mbuf *mb)
{
	mb->pos = mb->end;
}
