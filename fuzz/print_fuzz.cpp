// Fuzzes the print engine's format strings against one fixed, well-formed
// size-checked argument list. A size mismatch must stop printing with an
// error instead of reading a wrong value. Sizes cannot tell a pointer from a
// 64-bit integer, so every 8-byte integer and pointer argument is zero (safe
// for %s, %r, %b, %w, %H, %v, %j and %p alike); floating-point arguments are
// marked apart and may hold any value.
#include "fuzz_check.h"
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/mbuf.h>
#include <base/mem.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Limited {
	size_t n = 0;
};

// Accepts up to 1 MiB, then fails like a full target.
int limited_handler(const char *p, size_t size, void *arg)
{
	auto *l = static_cast<Limited *>(arg);
	if (!p && size)
		std::abort();
	if (size > (1u << 20) - l->n)
		return RV_ENOMEM;
	// touch the bytes so that a bad pointer is caught
	volatile char sink = 0;
	for (size_t i = 0; i < size; ++i)
		sink = sink ^ p[i];
	l->n += size;
	return 0;
}

// Huge field widths make the growing targets allocate without bound. The
// engine joins every digit of a conversion into its width, across '-' flags
// and '.', so count them per conversion.
bool small_widths(const char *fmt)
{
	bool in_conv = false;
	size_t digits = 0;
	for (const char *p = fmt; *p; ++p) {
		const char c = *p;
		if (!in_conv) {
			if (c == '%') {
				in_conv = true;
				digits = 0;
			}
			continue;
		}
		if (c >= '0' && c <= '9') {
			if (++digits > 4)
				return false;
		} else if (c != '-' && c != '.' && c != 'l' && c != 'L' && c != 'z') {
			in_conv = false;
		}
	}
	return true;
}

void run_all(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);

	va_list aq;
	va_copy(aq, ap);
	Limited lim;
	const int err = base_vhprintf_s(fmt, aq, limited_handler, &lim);
	va_end(aq);
	if (err != 0 && err != RV_EOVERFLOW && err != RV_ENODATA && err != RV_ENOMEM)
		std::abort();

	char buf[256];
	va_copy(aq, ap);
	const int n = base_vsnprintf_s(buf, sizeof(buf), fmt, aq);
	va_end(aq);
	if (n >= static_cast<int>(sizeof(buf)) || std::strlen(buf) >= sizeof(buf))
		std::abort();

	if (small_widths(fmt)) {
		char *s = nullptr;
		va_copy(aq, ap);
		if (base_vsdprintf_s(&s, fmt, aq) == 0 && !s)
			std::abort();
		va_end(aq);
		mem_deref(s);

		struct mbuf *mb = mbuf_alloc(0);
		va_copy(aq, ap);
		if (mb)
			(void)mbuf_vprintf_s(mb, fmt, aq); // bad formats are expected
		va_end(aq);
		mem_deref(mb);
	}
	va_end(ap);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string fmt(reinterpret_cast<const char *>(data), size); // cut at a NUL

	const void *null = nullptr;
	run_all(fmt.c_str(),
		BASE_ARGS(42, 0ULL, -7, null, 'x', 1.5, RV_ECONNREFUSED, static_cast<size_t>(0), INT_MIN, null, 0LL, 5u,
			-2.75e300, null, null, 1, null, 0ULL, 2, null, NAN, 3, null, 1e-7f));
	return 0;
}
