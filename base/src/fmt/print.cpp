/*
 * Expands a printf-like format string and hands the output, piece by piece, to a caller's handler,
 * so the text is never held as a whole. run() copies the argument list and starts engine(), which
 * sends literal text straight out, parses flags and width into a Spec, and calls convert() for the
 * letter. convert() pulls its values through Args::take() and writes through Out. One Args is
 * shared by reference over the whole format, so values must be taken in exact format order. The
 * first nonzero result from a handler or from take() stops the work and is returned.
 */
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/pl.h>
#include <base/sa.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace {

struct Out {
	base_print_handler *vph;
	void *arg;

	// Skips empty pieces, such as the zero-length run between two adjacent conversions, so the
	// handler is not called for them.
	int put(const char *p, size_t l) const { return l ? vph(p, l, arg) : 0; }

	// Pads in blocks of up to 64 characters; n = 150 gives calls of 64, 64 and 22.
	int fill(char c, size_t n) const
	{
		char buf[64];
		std::memset(buf, c, sizeof(buf));
		while (n) {
			const size_t k = n < sizeof(buf) ? n : sizeof(buf);
			if (int err = vph(buf, k, arg))
				return err;
			n -= k;
		}
		return 0;
	}
};

// The argument list with its mode.
struct Args {
	va_list ap;
	// When set, each value in the list is preceded by its size as a uint64_t, and a size of 0
	// marks the end.
	bool safe;

	// Takes one argument of type T, checking its size first in the
	// size-checked mode.
	template <typename T>
	int take(T &out)
	{
		if (safe) {
			const uint64_t sz = va_arg(ap, uint64_t);
			if (sz == 0)
				return RV_ENODATA;
			// The flag bit keeps an 8-byte integer from passing as a double of the same size. On a
			// mismatch the value is not read, since va_arg with the wrong type is undefined.
			const uint64_t want = sizeof(T) | (std::is_floating_point_v<T> ? BASE_ARG_FP : 0);
			if (sz != want)
				return RV_EOVERFLOW;
		}
		out = va_arg(ap, T);
		return 0;
	}
};

struct Spec {
	bool left = false;
	char pad = ' ';
	size_t width = 0;
};

// Prints prefix and text padded to the field width. Zero padding goes
// between the prefix and the text; blank padding before both (or after both
// when left-justified).
int padded(const Out &o, const Spec &s, const char *text, size_t len, const char *prefix = "", size_t plen = 0,
	bool zero_ok = false)
{
	// Width 6, prefix "-" and text "42" leave a fill of 3: "-00042" with zeros, "   -42" with
	// blanks, "-42   " when left-justified. Text longer than the width is printed whole.
	const size_t total = plen + len;
	const size_t fill = s.width > total ? s.width - total : 0;
	int err;

	if (s.left) {
		if ((err = o.put(prefix, plen)) || (err = o.put(text, len)))
			return err;
		return o.fill(' ', fill);
	}
	if (zero_ok && s.pad == '0') {
		if ((err = o.put(prefix, plen)) || (err = o.fill('0', fill)))
			return err;
		return o.put(text, len);
	}
	if ((err = o.fill(' ', fill)) || (err = o.put(prefix, plen)))
		return err;
	return o.put(text, len);
}

// Digits of v in the given base at the end of buf; returns the first one.
char *utoa(uint64_t v, char *end, unsigned base, bool upper)
{
	const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
	char *p = end;
	// Runs at least once, so that 0 gives "0".
	do {
		*--p = digits[v % base];
		v /= base;
	} while (v);
	return p;
}

int print_uint(const Out &o, const Spec &s, uint64_t v, unsigned base, bool upper, bool neg)
{
	// A 64-bit value needs at most 20 decimal digits.
	char buf[24];
	char *end = buf + sizeof(buf);
	char *p = utoa(v, end, base, upper);
	return padded(o, s, p, static_cast<size_t>(end - p), neg ? "-" : "", neg ? 1 : 0, true);
}

int print_float(const Out &o, const Spec &s, double v, size_t decimals)
{
	// The digit steps below need a finite value. Zero padding stays off for these words, so
	// "00inf" cannot appear.
	if (std::isinf(v))
		return padded(o, s, "inf", 3);
	if (std::isnan(v))
		return padded(o, s, "nan", 3);

	const bool neg = v < 0;
	const double a = std::fabs(v);
	const double ip = std::trunc(a);

	// Integer part, then the decimals one by one (truncated, not rounded).
	char buf[400];
	char *p = buf;
	// Below 1e19 the integer part fits in a uint64_t. Larger values go through to_chars, where the
	// greatest double takes 309 digits; with the '.' and the 42 decimals convert() allows, that
	// stays within buf.
	if (ip < 1e19) {
		char tmp[24];
		char *e = tmp + sizeof(tmp);
		char *d = utoa(static_cast<uint64_t>(ip), e, 10, false);
		std::memcpy(p, d, static_cast<size_t>(e - d));
		p += e - d;
	} else {
		auto r = std::to_chars(p, buf + 340, ip, std::chars_format::fixed);
		p = r.ptr;
	}
	*p++ = '.';
	double frac = a - ip;
	// For 1.25 and two decimals, frac 0.25 becomes 2.5 and gives '2'; the remaining 0.5 becomes 5
	// and gives '5'.
	for (size_t i = 0; i < decimals; ++i) {
		frac *= 10;
		int d = static_cast<int>(frac);
		if (d > 9)
			d = 9;
		*p++ = static_cast<char>('0' + d);
		frac -= d;
	}
	return padded(o, s, buf, static_cast<size_t>(p - buf), neg ? "-" : "", neg ? 1 : 0, true);
}

int print_hexdump(const Out &o, const Spec &s, const uint8_t *b, size_t n, bool upper)
{
	const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
	// The width counts hex characters, two per byte: 3 bytes in width 8 get 2 pad characters.
	const size_t len = 2 * n;
	const size_t fill = s.width > len ? s.width - len : 0;
	int err;

	if (!s.left && (err = o.fill(s.pad == '0' ? '0' : ' ', fill)))
		return err;

	char buf[128];
	size_t k = 0;
	for (size_t i = 0; i < n; ++i) {
		buf[k++] = digits[b[i] >> 4];
		buf[k++] = digits[b[i] & 0xf];
		// The size of buf is even, so it fills exactly after 64 bytes; what is left over goes out
		// after the loop.
		if (k == sizeof(buf)) {
			if ((err = o.put(buf, k)))
				return err;
			k = 0;
		}
	}
	if ((err = o.put(buf, k)))
		return err;

	return s.left ? o.fill(' ', fill) : 0;
}

// The width applies to the address and to the port separately, with brackets and ':' on top. A
// failed sa_ntop() prints "?" instead of ending the whole format.
int print_sa(const Out &o, const Spec &s, const struct sa *sa, bool port)
{
	char addr[64];
	if (sa_ntop(sa, addr, sizeof(addr)))
		return padded(o, s, "?", 1);

	const size_t alen = std::strlen(addr);
	if (!port)
		return padded(o, s, addr, alen);

	// IPv6 text always holds a ':'; it goes in square brackets.
	const bool v6 = std::memchr(addr, ':', alen) != nullptr;
	int err;
	if (v6 && (err = o.put("[", 1)))
		return err;
	if ((err = padded(o, s, addr, alen)))
		return err;
	if (v6 && (err = o.put("]", 1)))
		return err;
	if ((err = o.put(":", 1)))
		return err;
	char buf[8];
	char *end = buf + sizeof(buf);
	char *p = utoa(sa_port(sa), end, 10, false);
	return padded(o, s, p, static_cast<size_t>(end - p));
}

// Declared early because convert() calls back into it for 'v'.
int engine(const char *fmt, Args &a, const Out &o);

// One conversion letter with its arguments.
int convert(char c, const Spec &s, int lvl, bool dot, size_t before, size_t digits, Args &a, const Out &o)
{
	int err;
	// Any length modifier selects the long long types, so a single 'l' is enough.
	const bool wide = lvl > 0;

	switch (c) {
	case '%':
		return o.put("%", 1);

	case 'c': {
		int v;
		if ((err = a.take(v)))
			return err;
		const char ch = static_cast<char>(v);
		return padded(o, s, &ch, 1);
	}

	case 'd':
	case 'i': {
		int64_t v;
		if (wide) {
			long long t;
			if ((err = a.take(t)))
				return err;
			v = t;
		} else {
			int t;
			if ((err = a.take(t)))
				return err;
			v = t;
		}
		const bool neg = v < 0;
		// Negating in unsigned arithmetic keeps INT64_MIN defined: its magnitude 2^63 does not fit
		// in int64_t.
		const uint64_t mag = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
		return print_uint(o, s, mag, 10, false, neg);
	}

	case 'u':
	case 'x':
	case 'X': {
		uint64_t v;
		if (wide) {
			unsigned long long t;
			if ((err = a.take(t)))
				return err;
			v = t;
		} else {
			unsigned t;
			if ((err = a.take(t)))
				return err;
			v = t;
		}
		return print_uint(o, s, v, c == 'u' ? 10 : 16, c == 'X', false);
	}

	case 'p': {
		const void *v;
		if ((err = a.take(v)))
			return err;
		if (!v)
			return padded(o, s, "(nil)", 5);
		char buf[24];
		char *end = buf + sizeof(buf);
		char *p = utoa(reinterpret_cast<uintptr_t>(v), end, 16, false);
		return padded(o, s, p, static_cast<size_t>(end - p), "0x", 2, true);
	}

	case 'f':
	case 'F': {
		double v;
		if ((err = a.take(v)))
			return err;
		Spec fs = s;
		size_t dp = 6;
		if (dot) {
			// engine() leaves the digits after the '.' in s.width, so the real width comes from
			// before: "%8.3f" arrives with width 3, before 8 and digits 3.
			fs.width = before;
			dp = digits;
		}
		// An explicit 0 also means six decimals, and 42 is the upper limit.
		if (dp == 0)
			dp = 6;
		else if (dp > 41)
			dp = 42;
		return print_float(o, fs, v, dp);
	}

	case 's': {
		const char *v;
		if ((err = a.take(v)))
			return err;
		// A null string prints nothing at all, not even the padding.
		return v ? padded(o, s, v, std::strlen(v)) : 0;
	}

	case 'r': {
		const struct pl *v;
		if ((err = a.take(v)))
			return err;
		return (v && v->p) ? padded(o, s, v->p, v->l) : 0;
	}

	case 'b': {
		const char *v;
		size_t n;
		// Both arguments are consumed before the null test, so later conversions still read the
		// right ones.
		if ((err = a.take(v)) || (err = a.take(n)))
			return err;
		return v ? padded(o, s, v, n) : 0;
	}

	case 'w':
	case 'W': {
		const uint8_t *v;
		size_t n;
		if ((err = a.take(v)) || (err = a.take(n)))
			return err;
		return v ? print_hexdump(o, s, v, n, c == 'W') : 0;
	}

	case 'm': {
		int v;
		if ((err = a.take(v)))
			return err;
		char buf[256];
		str_error(v, buf, sizeof(buf));
		return padded(o, s, buf, std::strlen(buf));
	}

	case 'H': {
		base_print_fn *fn;
		const void *arg;
		if ((err = a.take(fn)) || (err = a.take(arg)))
			return err;
		if (!fn)
			return 0;
		// The callback writes to the same handler as the surrounding text; width and padding are
		// not applied to its output.
		struct base_print_target pt {
			o.vph, o.arg
		};
		return fn(&pt, arg);
	}

	case 'v': {
		const char *nfmt;
		va_list *vp;
		if ((err = a.take(nfmt)) || (err = a.take(vp)))
			return err;
		if (!nfmt || !vp)
			return 0;
		// The nested list is read without sizes even when the outer one carries them, and through
		// a copy so that the caller's list does not move.
		Args na;
		na.safe = false;
		va_copy(na.ap, *vp);
		err = engine(nfmt, na, o);
		va_end(na.ap);
		return err;
	}

	case 'j':
	case 'J': {
		const void *v;
		if ((err = a.take(v)))
			return err;
		if (!v)
			return 0;
		return print_sa(o, s, static_cast<const struct sa *>(v), c == 'J');
	}

	default:
		// An unknown letter takes no argument from the list.
		return o.put("?", 1);
	}
}

int engine(const char *fmt, Args &a, const Out &o)
{
	const char *p = fmt;

	while (*p) {
		const char *pct = std::strchr(p, '%');
		const size_t run = pct ? static_cast<size_t>(pct - p) : std::strlen(p);
		if (int err = o.put(p, run))
			return err;
		if (!pct)
			return 0;
		p = pct + 1;

		Spec s;
		int lvl = 0;
		bool dot = false;
		size_t num = 0;    // digits read since the start or the '.'
		size_t ndig = 0;   // how many digits that was
		size_t before = 0; // digits read before the '.'

		for (;; ++p) {
			const char c = *p;
			if (c == '\0')
				return 0; // ends inside a conversion
			if (c == '-') {
				s.left = true;
			} else if (c == '0' && ndig == 0) {
				// Only a leading 0 is the pad flag; in "%10d" the 0 follows a digit and makes the
				// width 10.
				s.pad = '0';
				++ndig;
			} else if (c >= '0' && c <= '9') {
				num = num * 10 + static_cast<size_t>(c - '0');
				++ndig;
			} else if (c == '.') {
				dot = true;
				before = num;
				num = 0;
				ndig = 0;
			} else if (c == 'l') {
				++lvl;
			} else if (c == 'L') {
				lvl = 3;
			} else if (c == 'z') {
				lvl = lvl ? lvl : 1;
			} else {
				s.width = num;
				if (s.left)
					s.pad = ' ';
				// Steps past the letter first, so the outer loop resumes with the text after it.
				++p;
				if (int err = convert(c, s, lvl, dot, before, num, a, o))
					return err;
				break;
			}
		}
	}
	return 0;
}

int run(const char *fmt, va_list ap, base_print_handler *vph, void *arg, bool safe)
{
	if (!fmt || !vph)
		return RV_EINVAL;
	Args a;
	a.safe = safe;
	// Working on a copy leaves the caller's ap where it was; the caller still ends its own list.
	va_copy(a.ap, ap);
	const int err = engine(fmt, a, Out{vph, arg});
	va_end(a.ap);
	return err;
}

} // namespace

int base_vhprintf(const char *fmt, va_list ap, base_print_handler *vph, void *arg)
{
	return run(fmt, ap, vph, arg, false);
}

int base_vhprintf_s(const char *fmt, va_list ap, base_print_handler *vph, void *arg)
{
	return run(fmt, ap, vph, arg, true);
}

int _base_hprintf_s(struct base_print_target *pt, const char *fmt, ...)
{
	if (!pt)
		return RV_EINVAL;
	va_list ap;
	va_start(ap, fmt);
	const int err = run(fmt, ap, pt->vph, pt->arg, true);
	va_end(ap);
	return err;
}
