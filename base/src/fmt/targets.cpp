/*
 * Sends formatted text to a fixed buffer, an allocated string, a stdio stream or an mbuf. Each
 * destination has a handler that receives the pieces from base_vhprintf() or base_vhprintf_s() and
 * finds its state through arg. The names ending in _s expect a list in which sizes precede the
 * values, so the two list layouts must not be mixed. Buffer and stream functions return a
 * character count or -1, while string and mbuf functions return 0 or an error code.
 */
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/mbuf.h>
#include <base/mem.h>

#include <cstdio>
#include <cstring>

namespace {

// Fixed buffer: a piece is copied only when it fits whole.
struct FixedBuf {
	char *str;
	size_t room; // characters that may still be written
	size_t n;
};

int fixed_handler(const char *p, size_t size, void *arg)
{
	auto *fb = static_cast<FixedBuf *>(arg);
	// A refused piece ends the formatting. With size 4, "ab" leaves room 1, so "cd" is refused;
	// the buffer then holds "ab" and the caller gets -1.
	if (size > fb->room)
		return RV_ENOMEM;
	std::memcpy(fb->str + fb->n, p, size);
	fb->n += size;
	fb->room -= size;
	return 0;
}

int vsnprintf_mode(char *str, size_t size, const char *fmt, va_list ap, bool safe)
{
	if (!str || !size)
		return -1;
	// One byte is held back for the terminator, which is written even after an error.
	FixedBuf fb{str, size - 1, 0};
	const int err =
		safe ? base_vhprintf_s(fmt, ap, fixed_handler, &fb) : base_vhprintf(fmt, ap, fixed_handler, &fb);
	str[fb.n] = '\0';
	return err ? -1 : static_cast<int>(fb.n);
}

// Allocated string: a reference-counted block that grows as needed.
struct DynBuf {
	char *str;
	size_t size;
	size_t n;
};

int dyn_handler(const char *p, size_t size, void *arg)
{
	auto *db = static_cast<DynBuf *>(arg);
	if (db->n + size + 1 > db->size) {
		// n + 1 never exceeds the block size, so adding the piece's size is enough, and doubling
		// keeps reallocations few. From 16 bytes, a 40-byte piece asks for 56, and a 10-byte piece
		// that does not fit asks for 32.
		const size_t want = db->size * 2 > db->size + size ? db->size * 2 : db->size + size;
		auto *s = static_cast<char *>(mem_realloc(db->str, want));
		// db->str still names the old block here, and vsdprintf_mode() releases it.
		if (!s)
			return RV_ENOMEM;
		db->str = s;
		db->size = want;
	}
	std::memcpy(db->str + db->n, p, size);
	db->n += size;
	return 0;
}

int vsdprintf_mode(char **strp, const char *fmt, va_list ap, bool safe)
{
	if (!strp)
		return RV_EINVAL;
	DynBuf db{static_cast<char *>(mem_alloc(16, nullptr)), 16, 0};
	if (!db.str)
		return RV_ENOMEM;
	const int err = safe ? base_vhprintf_s(fmt, ap, dyn_handler, &db) : base_vhprintf(fmt, ap, dyn_handler, &db);
	if (err) {
		mem_deref(db.str);
		return err;
	}
	// dyn_handler() keeps room for this byte. *strp is set only on success, and the caller then
	// owns the reference.
	db.str[db.n] = '\0';
	*strp = db.str;
	return 0;
}

// stdio stream: one block write per piece.
struct Stream {
	FILE *f;
	size_t n;
};

int stream_handler(const char *p, size_t size, void *arg)
{
	auto *st = static_cast<Stream *>(arg);
	// A short write counts as failure, though pieces already written stay in the stream.
	if (std::fwrite(p, 1, size, st->f) != size)
		return RV_ENOMEM;
	st->n += size;
	return 0;
}

int vfprintf_mode(FILE *stream, const char *fmt, va_list ap, bool safe)
{
	if (!stream)
		return -1;
	Stream st{stream, 0};
	const int err =
		safe ? base_vhprintf_s(fmt, ap, stream_handler, &st) : base_vhprintf(fmt, ap, stream_handler, &st);
	return err ? -1 : static_cast<int>(st.n);
}

// No terminator is added to the mbuf.
int mbuf_handler(const char *p, size_t size, void *arg)
{
	return mbuf_write_mem(static_cast<struct mbuf *>(arg), p, size);
}

} // namespace

int base_vsnprintf(char *str, size_t size, const char *fmt, va_list ap)
{
	return vsnprintf_mode(str, size, fmt, ap, false);
}

int base_vsnprintf_s(char *str, size_t size, const char *fmt, va_list ap)
{
	return vsnprintf_mode(str, size, fmt, ap, true);
}

int _base_snprintf_s(char *str, size_t size, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	const int n = vsnprintf_mode(str, size, fmt, ap, true);
	va_end(ap);
	return n;
}

int base_vsdprintf(char **strp, const char *fmt, va_list ap)
{
	return vsdprintf_mode(strp, fmt, ap, false);
}

int base_vsdprintf_s(char **strp, const char *fmt, va_list ap)
{
	return vsdprintf_mode(strp, fmt, ap, true);
}

int _base_sdprintf_s(char **strp, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	const int err = vsdprintf_mode(strp, fmt, ap, true);
	va_end(ap);
	return err;
}

int base_vfprintf(FILE *stream, const char *fmt, va_list ap)
{
	return vfprintf_mode(stream, fmt, ap, false);
}

int base_vfprintf_s(FILE *stream, const char *fmt, va_list ap)
{
	return vfprintf_mode(stream, fmt, ap, true);
}

int _base_fprintf_s(FILE *stream, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	const int n = vfprintf_mode(stream, fmt, ap, true);
	va_end(ap);
	return n;
}

int _base_printf_s(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	const int n = vfprintf_mode(stdout, fmt, ap, true);
	va_end(ap);
	return n;
}

int mbuf_vprintf(struct mbuf *mb, const char *fmt, va_list ap)
{
	if (!mb)
		return RV_EINVAL;
	return base_vhprintf(fmt, ap, mbuf_handler, mb);
}

int mbuf_vprintf_s(struct mbuf *mb, const char *fmt, va_list ap)
{
	if (!mb)
		return RV_EINVAL;
	return base_vhprintf_s(fmt, ap, mbuf_handler, mb);
}

int _mbuf_printf_s(struct mbuf *mb, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	// The null check on mb is done in mbuf_vprintf_s().
	const int err = mbuf_vprintf_s(mb, fmt, ap);
	va_end(ap);
	return err;
}
