/*
 * Works on strings held as a pointer and a length, which need not end in a zero byte. The pl_set
 * functions only point at the caller's memory, while pl_alloc_str, pl_strdup and pl_dup make
 * copies that must be released through mem_deref. Comparisons check the length first and return 0
 * for equal or RV_EINVAL otherwise, so they give no ordering. The number parsers read from the
 * last character to the first and return 0 for malformed input, which callers cannot tell from a
 * real zero.
 */
#include <base/errnum.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/pl.h>
#include <base/text.h>

#include <cstring>
#include <strings.h>

namespace {

// Compares exactly n bytes and does not stop at a zero byte, so both sides must have n readable
// bytes.
bool case_equal(const char *a, const char *b, size_t n)
{
	for (size_t i = 0; i < n; ++i) {
		if (ch_lower(a[i]) != ch_lower(b[i]))
			return false;
	}
	return true;
}

// Releases the text owned by a pl from pl_alloc_str.
void pl_destructor(void *data)
{
	auto *pl = static_cast<struct pl *>(data);
	mem_deref(const_cast<char *>(pl->p));
}

} // namespace

void pl_set_str(struct pl *pl, const char *str)
{
	if (!pl || !str)
		return;
	pl->p = str;
	pl->l = std::strlen(str);
}

// The view covers the unread part, from pos to end, and holds only as long as the mbuf keeps its
// storage.
void pl_set_mbuf(struct pl *pl, const struct mbuf *mb)
{
	if (!pl || !mb)
		return;
	pl->p = reinterpret_cast<const char *>(mb->buf ? mb->buf + mb->pos : nullptr);
	pl->l = mb->end > mb->pos ? mb->end - mb->pos : 0;
}

bool pl_isset(const struct pl *pl)
{
	return pl && pl->p && pl->l;
}

struct pl *pl_alloc_str(const char *str)
{
	if (!str)
		return nullptr;
	const size_t len = std::strlen(str);

	// Zeroed memory leaves p null, so the destructor finds no text if the copy below cannot be
	// allocated.
	auto *pl = static_cast<struct pl *>(mem_zalloc(sizeof(struct pl), pl_destructor));
	if (!pl)
		return nullptr;
	auto *copy = static_cast<char *>(mem_alloc(len, nullptr));
	if (!copy)
		return static_cast<struct pl *>(mem_deref(pl));
	std::memcpy(copy, str, len);
	pl->p = copy;
	pl->l = len;
	return pl;
}

int pl_strcpy(const struct pl *pl, char *str, size_t size)
{
	if (!pl || !pl->p || !str || !size)
		return RV_EINVAL;
	// One byte is kept for the terminator: with size 4, "hello" is cut to "hel". The cut is not
	// reported; the result is still 0.
	const size_t n = pl->l < size - 1 ? pl->l : size - 1;
	std::memcpy(str, pl->p, n);
	str[n] = '\0';
	return 0;
}

int pl_strdup(char **dst, const struct pl *src)
{
	if (!dst || !src || !src->p)
		return RV_EINVAL;
	auto *s = static_cast<char *>(mem_alloc(src->l + 1, nullptr));
	if (!s)
		return RV_ENOMEM;
	std::memcpy(s, src->p, src->l);
	s[src->l] = '\0';
	*dst = s;
	return 0;
}

// The copy has no terminator. The old dst->p is overwritten without being released, and the new
// one belongs to the caller.
int pl_dup(struct pl *dst, const struct pl *src)
{
	if (!dst || !src || !src->p)
		return RV_EINVAL;
	auto *s = static_cast<char *>(mem_alloc(src->l, nullptr));
	if (!s)
		return RV_ENOMEM;
	std::memcpy(s, src->p, src->l);
	dst->p = s;
	dst->l = src->l;
	return 0;
}

int pl_strcmp(const struct pl *pl, const char *str)
{
	if (!pl || !str)
		return RV_EINVAL;
	const size_t len = std::strlen(str);
	if (pl->l != len)
		return RV_EINVAL;
	// An empty pl equals "" even when its p is null.
	if (len == 0)
		return 0;
	if (!pl->p)
		return RV_EINVAL;
	return std::memcmp(pl->p, str, len) ? RV_EINVAL : 0;
}

int pl_strcasecmp(const struct pl *pl, const char *str)
{
	if (!pl || !str)
		return RV_EINVAL;
	const size_t len = std::strlen(str);
	if (pl->l != len)
		return RV_EINVAL;
	if (len == 0)
		return 0;
	if (!pl->p)
		return RV_EINVAL;
	return case_equal(pl->p, str, len) ? 0 : RV_EINVAL;
}

// n may not exceed the length of pl, so "ab" against "ab" with n = 3 is a mismatch.
int pl_strncmp(const struct pl *pl, const char *str, size_t n)
{
	if (!pl || !pl->p || !str || n == 0 || n > pl->l)
		return RV_EINVAL;
	// strncmp semantics over a pl that need not be terminated
	for (size_t i = 0; i < n; ++i) {
		if (pl->p[i] != str[i])
			return RV_EINVAL;
		if (str[i] == '\0')
			break;
	}
	return 0;
}

int pl_cmp(const struct pl *pl1, const struct pl *pl2)
{
	if (!pl1 || !pl2)
		return RV_EINVAL;
	if (pl1->l != pl2->l)
		return RV_EINVAL;
	// The same start and length means the same bytes, so nothing needs to be read.
	if (pl1 == pl2 || pl1->p == pl2->p || pl1->l == 0)
		return 0;
	if (!pl1->p || !pl2->p)
		return RV_EINVAL;
	return std::memcmp(pl1->p, pl2->p, pl1->l) ? RV_EINVAL : 0;
}

int pl_casecmp(const struct pl *pl1, const struct pl *pl2)
{
	if (!pl1 || !pl2)
		return RV_EINVAL;
	if (pl1->l != pl2->l)
		return RV_EINVAL;
	if (pl1 == pl2 || pl1->p == pl2->p || pl1->l == 0)
		return 0;
	if (!pl1->p || !pl2->p)
		return RV_EINVAL;
	return case_equal(pl1->p, pl2->p, pl1->l) ? 0 : RV_EINVAL;
}

const char *pl_strchr(const struct pl *pl, char c)
{
	if (!pl || !pl->p || !pl->l)
		return nullptr;
	return static_cast<const char *>(std::memchr(pl->p, c, pl->l));
}

const char *pl_strstr(const struct pl *pl, const char *str)
{
	if (!pl || !str)
		return nullptr;
	const size_t len = std::strlen(str);
	// An empty needle matches at the start, which may be null for an unset pl.
	if (len == 0)
		return pl->p;
	if (!pl->p || pl->l < len)
		return nullptr;
	// Last position where str still fits. Looking for "ab" in "xxab" gives p + 2, so memchr scans
	// three bytes and no comparison reads past the end.
	const char *end = pl->p + pl->l - len;
	for (const char *p = pl->p; p <= end; ++p) {
		p = static_cast<const char *>(std::memchr(p, str[0], static_cast<size_t>(end - p) + 1));
		if (!p)
			return nullptr;
		if (std::memcmp(p, str, len) == 0)
			return p;
	}
	return nullptr;
}

// Shrinks the view and leaves the text alone. Leading space moves p forward, so a pl that owns its
// text needs its original pointer kept for the release.
int pl_trim(struct pl *pl)
{
	if (!pl)
		return RV_EINVAL;
	if (!pl->p)
		return 0;
	while (pl->l && ch_space(pl->p[pl->l - 1]))
		--pl->l;
	while (pl->l && ch_space(pl->p[0])) {
		++pl->p;
		--pl->l;
	}
	return 0;
}

uint32_t pl_u32(const struct pl *pl)
{
	if (!pl || !pl->p)
		return 0;
	uint32_t v = 0;
	uint32_t mul = 1;
	// Going backwards, "305" adds 5 * 1, 0 * 10 and 3 * 100. Larger values wrap modulo 2^32:
	// "4294967297" gives 1.
	for (size_t i = pl->l; i-- > 0;) {
		const char c = pl->p[i];
		if (c < '0' || c > '9')
			return 0;
		v += static_cast<uint32_t>(c - '0') * mul;
		mul *= 10;
	}
	return v;
}

namespace {

// Value of each hexadecimal digit, 0xff for any other character.
constexpr struct HexTable {
	uint8_t v[256];
	constexpr HexTable() : v()
	{
		for (int i = 0; i < 256; ++i)
			v[i] = 0xff;
		for (int i = 0; i < 10; ++i)
			v['0' + i] = static_cast<uint8_t>(i);
		for (int i = 0; i < 6; ++i) {
			v['a' + i] = static_cast<uint8_t>(10 + i);
			v['A' + i] = static_cast<uint8_t>(10 + i);
		}
	}
} kHex;

} // namespace

uint64_t pl_x64(const struct pl *pl)
{
	if (!pl || !pl->p)
		return 0;
	uint64_t v = 0;
	uint64_t mul = 1;
	for (size_t i = pl->l; i-- > 0;) {
		// The cast keeps the index within 0 to 255 where char is signed.
		const uint8_t d = kHex.v[static_cast<unsigned char>(pl->p[i])];
		if (d == 0xff)
			return 0;
		v += d * mul;
		// "1f" gives 15 + 1 * 16 = 31. After 16 digits mul has become 0, so further leading digits
		// add nothing but must still be hexadecimal.
		mul <<= 4;
	}
	return v;
}

double pl_float(const struct pl *pl)
{
	if (!pl || !pl->p)
		return 0;
	double v = 0;
	double mul = 1;
	for (size_t i = pl->l; i-- > 0;) {
		const char c = pl->p[i];
		if (c >= '0' && c <= '9') {
			v += (c - '0') * mul;
			mul *= 10;
		} else if (c == '.') {
			// The digits seen so far were the fraction: for "-12.5", 5 is divided by 10 to 0.5,
			// then 2 and 10 are added, and the leading minus gives -12.5.
			v /= mul;
			mul = 1;
		} else if (c == '-' && i == 0) {
			v = -v;
		} else {
			return 0;
		}
	}
	return v;
}

int pl_bool(bool *val, const struct pl *pl)
{
	if (!val || !pl || !pl->p)
		return RV_EINVAL;

	struct Word {
		const char *t; // true word of this length, or null
		const char *f; // false word of this length, or null
	};
	// Indexed by word length, so at most two comparisons are needed: a pl of length 3 can only be
	// "yes" or "off". A new word has to go into the row of its own length.
	static constexpr Word words[] = {
		{nullptr, nullptr},
		{"1", "0"},
		{"on", "no"},
		{"yes", "off"},
		{"true", nullptr},
		{nullptr, "false"},
		{"enable", nullptr},
		{nullptr, "disable"},
	};
	if (pl->l == 0 || pl->l >= sizeof(words) / sizeof(words[0]))
		return RV_EINVAL;
	const Word &w = words[pl->l];
	if (w.t && case_equal(pl->p, w.t, pl->l)) {
		*val = true;
		return 0;
	}
	if (w.f && case_equal(pl->p, w.f, pl->l)) {
		*val = false;
		return 0;
	}
	// No word matched; val keeps its earlier value.
	return RV_EINVAL;
}
