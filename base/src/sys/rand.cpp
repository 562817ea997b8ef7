/*
 * Supplies random bytes, integers and alphanumeric strings from OpenSSL's generator. Each public
 * function checks its pointer and ends in draw(), which logs a failure and returns an error, so
 * results must not be used unless the return value is 0.
 */
#include <base/errnum.h>
#include <base/rand.h>

#include <base/dbg.h>

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kAlphabetLen = sizeof(kAlphabet) - 1;

// Fills p from the generator; EIO when it fails.
int draw(uint8_t *p, size_t size)
{
	while (size) {
		// RAND_bytes() takes an int count, so larger requests go in pieces.
		int n = size > INT_MAX ? INT_MAX : static_cast<int>(size);
		if (RAND_bytes(p, n) != 1) {
			dbg_printf(DBG_WARNING, "rand: RAND_bytes() error: %i\n",
				static_cast<int>(ERR_GET_REASON(ERR_peek_last_error())));
			ERR_clear_error();
			return RV_EIO;
		}
		p += n;
		size -= static_cast<size_t>(n);
	}
	return 0;
}

int draw_u32(uint32_t *v)
{
	uint8_t b[4];
	int err = draw(b, sizeof(b));
	if (err)
		return err;
	*v = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
	     static_cast<uint32_t>(b[3]) << 24;
	return 0;
}

} // namespace

int rand_bytes(uint8_t *p, size_t size)
{
	if (!p)
		return RV_EINVAL;
	return draw(p, size);
}

int rand_u16(uint16_t *v)
{
	if (!v)
		return RV_EINVAL;
	// One 32-bit draw is made and its upper half kept.
	uint32_t r;
	int err = draw_u32(&r);
	if (err)
		return err;
	*v = static_cast<uint16_t>(r >> 16);
	return 0;
}

int rand_u32(uint32_t *v)
{
	if (!v)
		return RV_EINVAL;
	return draw_u32(v);
}

int rand_u64(uint64_t *v)
{
	if (!v)
		return RV_EINVAL;
	uint32_t hi, lo;
	int err = draw_u32(&hi);
	if (!err)
		err = draw_u32(&lo);
	if (err)
		return err;
	*v = static_cast<uint64_t>(hi) << 32 | lo;
	return 0;
}

// size includes the terminator: 9 gives 8 characters. A failed draw leaves an empty string.
int rand_str(char *str, size_t size)
{
	if (!str)
		return RV_EINVAL;
	if (!size)
		return 0;

	uint8_t *p = reinterpret_cast<uint8_t *>(str);
	int err = draw(p, size - 1);
	if (err) {
		str[0] = '\0';
		return err;
	}
	// Each random byte is replaced in place by a letter or digit: 65 % 62 = 3 gives 'D'.
	for (size_t i = 0; i < size - 1; i++)
		str[i] = kAlphabet[p[i] % kAlphabetLen];
	str[size - 1] = '\0';
	return 0;
}
