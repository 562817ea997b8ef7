#include <base/base64.h>
#include <base/errnum.h>
#include <base/fmt.h>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int kPad = 64;     // '='
constexpr int kInvalid = -1; // outside the alphabet

// Value of one character: 0..63, kPad or kInvalid.
int value(char c)
{
	if (c >= 'A' && c <= 'Z')
		return c - 'A';
	if (c >= 'a' && c <= 'z')
		return c - 'a' + 26;
	if (c >= '0' && c <= '9')
		return c - '0' + 52;
	switch (c) {
	case '+':
	case '-':
		return 62;
	case '/':
	case '_':
		return 63;
	case '=':
		return kPad;
	default:
		return kInvalid;
	}
}

// Encodes whole and partial groups; out must hold 4 * ceil(ilen / 3).
size_t encode(const uint8_t *in, size_t ilen, char *out)
{
	char *o = out;
	size_t i = 0;
	for (; i + 3 <= ilen; i += 3) {
		const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
		*o++ = kAlphabet[(v >> 18) & 63];
		*o++ = kAlphabet[(v >> 12) & 63];
		*o++ = kAlphabet[(v >> 6) & 63];
		*o++ = kAlphabet[v & 63];
	}
	if (ilen - i == 1) {
		const uint32_t v = uint32_t{in[i]} << 16;
		*o++ = kAlphabet[(v >> 18) & 63];
		*o++ = kAlphabet[(v >> 12) & 63];
		*o++ = '=';
		*o++ = '=';
	} else if (ilen - i == 2) {
		const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
		*o++ = kAlphabet[(v >> 18) & 63];
		*o++ = kAlphabet[(v >> 12) & 63];
		*o++ = kAlphabet[(v >> 6) & 63];
		*o++ = '=';
	}
	return static_cast<size_t>(o - out);
}

} // namespace

int base64_encode(const uint8_t *in, size_t ilen, char *out, size_t *olen)
{
	if (!in || !out || !olen)
		return RV_EINVAL;
	if (*olen < 4 * ((ilen + 2) / 3))
		return RV_EOVERFLOW;
	*olen = encode(in, ilen, out);
	return 0;
}

int base64_print(struct base_print_target *pt, const uint8_t *in, size_t ilen)
{
	if (!pt || !in)
		return RV_EINVAL;

	char buf[256];
	while (ilen) {
		const size_t n = ilen < 192 ? ilen : 192;
		const size_t len = encode(in, n, buf);
		if (int err = pt->vph(buf, len, pt->arg))
			return err;
		in += n;
		ilen -= n;
	}
	return 0;
}

int base64_decode(const char *in, size_t ilen, uint8_t *out, size_t *olen)
{
	if (!in || !out || !olen)
		return RV_EINVAL;
	if (*olen < 3 * ilen / 4)
		return RV_EOVERFLOW;

	// Refuse a character outside the alphabet before writing anything.
	for (size_t i = 0; i < ilen; ++i) {
		if (value(in[i]) == kInvalid)
			return RV_EINVAL;
	}

	const size_t room = *olen;
	size_t n = 0;
	for (size_t i = 0; i + 2 <= ilen; i += 4) {
		const size_t k = ilen - i < 4 ? ilen - i : 4;
		int v[4] = {0, 0, kPad, kPad};
		for (size_t j = 0; j < k; ++j)
			v[j] = value(in[i + j]);
		// '=' marks padding; where it stands for a value, that value is 0
		uint32_t x[4];
		for (size_t j = 0; j < 4; ++j)
			x[j] = v[j] == kPad ? 0 : static_cast<uint32_t>(v[j]);

		if (n >= room)
			return RV_EOVERFLOW;
		out[n++] = static_cast<uint8_t>((x[0] << 2) | (x[1] >> 4));
		if (v[2] != kPad) {
			if (n >= room)
				return RV_EOVERFLOW;
			out[n++] = static_cast<uint8_t>(((x[1] & 0xf) << 4) | (x[2] >> 2));
		}
		if (v[3] != kPad) {
			if (n >= room)
				return RV_EOVERFLOW;
			out[n++] = static_cast<uint8_t>(((x[2] & 0x3) << 6) | x[3]);
		}
	}
	*olen = n;
	return 0;
}
