/*
 * Helpers for zero-terminated strings that check for null pointers before passing them to the C
 * library. The duplicating functions return memory from mem_alloc, which the caller releases, and
 * write dst only on success.
 */
#include <base/errnum.h>
#include <base/mem.h>
#include <base/pl.h>
#include <base/text.h>

#include <cstdio>
#include <cstring>
#include <strings.h>

// Unlike strncpy, terminates whenever size is not 0 and does not pad: "eth0" with size 4 becomes
// "eth".
void str_ncpy(char *dst, const char *src, size_t size)
{
	if (!dst || !src || !size)
		return;
	size_t n = 0;
	while (n < size - 1 && src[n]) {
		dst[n] = src[n];
		++n;
	}
	dst[n] = '\0';
}

int str_dup(char **dst, const char *src)
{
	if (!dst || !src)
		return RV_EINVAL;
	const size_t len = std::strlen(src);
	auto *s = static_cast<char *>(mem_alloc(len + 1, nullptr));
	if (!s)
		return RV_ENOMEM;
	std::memcpy(s, src, len + 1);
	*dst = s;
	return 0;
}

int str_x64dup(char **dst, uint64_t val)
{
	if (!dst)
		return RV_EINVAL;
	auto *s = static_cast<char *>(mem_alloc(17, nullptr));
	if (!s)
		return RV_ENOMEM;
	static constexpr char digits[] = "0123456789abcdef";
	// Filled from the last digit back, always 16 wide, so 0x1f gives "000000000000001f".
	for (int i = 15; i >= 0; --i) {
		s[i] = digits[val & 0xf];
		val >>= 4;
	}
	s[16] = '\0';
	*dst = s;
	return 0;
}

// A null is unequal to everything, even to another null; str_casecmp differs there and calls two
// nulls equal.
int str_cmp(const char *s1, const char *s2)
{
	if (!s1 || !s2)
		return 1;
	return std::strcmp(s1, s2);
}

int str_ncmp(const char *s1, const char *s2, size_t n)
{
	if (!s1 || !s2)
		return 1;
	return std::strncmp(s1, s2, n);
}

int str_casecmp(const char *s1, const char *s2)
{
	if (s1 == s2)
		return 0;
	if (!s1 || !s2)
		return 1;
	return strcasecmp(s1, s2);
}

const char *str_str(const char *s1, const char *s2)
{
	if (!s1 || !s2)
		return nullptr;
	return std::strstr(s1, s2);
}

size_t str_len(const char *s)
{
	return s ? std::strlen(s) : 0;
}

const char *str_error(int err, char *buf, size_t size)
{
	if (!buf || !size)
		return nullptr;
	char text[128];
	str_ncpy(text, base_strerror(err), sizeof(text));
	std::snprintf(buf, size, "%s [%d]", text, err);
	return buf;
}

// A character that is not a hexadecimal digit gives 0, the same as '0'.
uint8_t ch_hex(char ch)
{
	const int v = ch_hexval(ch);
	return static_cast<uint8_t>(v < 0 ? 0 : v);
}
