#include <base/base64.h>
#include <base/errnum.h>
#include <base/fmt.h>

#include <array>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int kPad = 64;     // '='
constexpr int kInvalid = -1; // outside the alphabet

// Value of one character: 0..63, kPad or kInvalid.
constexpr int value(char c)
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

// value() by table: 0..63, 64 for '=', 0x80 outside the alphabet.
constexpr uint8_t kBad = 0x80;
constexpr std::array<uint8_t, 256> kValue = [] {
	std::array<uint8_t, 256> t{};
	for (int c = 0; c < 256; ++c) {
		const int v = value(static_cast<char>(c));
		t[static_cast<size_t>(c)] = v == kInvalid ? kBad : static_cast<uint8_t>(v);
	}
	return t;
}();

// The value of a character at each place of a group, shifted into place;
// '=' and characters outside the alphabet set a flag bit instead.
constexpr uint32_t kFlag = uint32_t{1} << 31;
constexpr std::array<std::array<uint32_t, 256>, 4> kPlaced = [] {
	std::array<std::array<uint32_t, 256>, 4> t{};
	for (int place = 0; place < 4; ++place) {
		for (int c = 0; c < 256; ++c) {
			const int v = value(static_cast<char>(c));
			t[static_cast<size_t>(place)][static_cast<size_t>(c)] =
				(v < 0 || v == kPad) ? kFlag : static_cast<uint32_t>(v) << (18 - 6 * place);
		}
	}
	return t;
}();

// Decodes into out (room for 3 * ilen / 4 bytes). Returns the byte count,
// or SIZE_MAX for a character outside the alphabet anywhere in the text.
size_t decode_checked(const unsigned char *u, size_t ilen, uint8_t *out)
{
	size_t n = 0;
	size_t i = 0;

	// Whole groups without '=': three bytes each.
	for (; i + 4 <= ilen; i += 4) {
		const uint32_t v =
			kPlaced[0][u[i]] | kPlaced[1][u[i + 1]] | kPlaced[2][u[i + 2]] | kPlaced[3][u[i + 3]];
		if (v & kFlag)
			break;
		out[n] = static_cast<uint8_t>(v >> 16);
		out[n + 1] = static_cast<uint8_t>(v >> 8);
		out[n + 2] = static_cast<uint8_t>(v);
		n += 3;
	}

	// The rest: groups holding '=', and a short last group.
	uint8_t bad = 0;
	for (size_t j = i; j < ilen; ++j)
		bad |= kValue[u[j]];
	if (bad & kBad)
		return SIZE_MAX;
	for (; i + 2 <= ilen; i += 4) {
		const size_t k = ilen - i < 4 ? ilen - i : 4;
		int v[4] = {0, 0, kPad, kPad};
		for (size_t j = 0; j < k; ++j)
			v[j] = kValue[u[i + j]];
		// '=' marks padding; where it stands for a value, that value is 0
		uint32_t x[4];
		for (size_t j = 0; j < 4; ++j)
			x[j] = v[j] == kPad ? 0 : static_cast<uint32_t>(v[j]);

		out[n++] = static_cast<uint8_t>((x[0] << 2) | (x[1] >> 4));
		if (v[2] != kPad)
			out[n++] = static_cast<uint8_t>(((x[1] & 0xf) << 4) | (x[2] >> 2));
		if (v[3] != kPad)
			out[n++] = static_cast<uint8_t>(((x[2] & 0x3) << 6) | x[3]);
	}
	return n;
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

	const auto *u = reinterpret_cast<const unsigned char *>(in);

	// Nothing is written unless the whole text is good: a text of a few
	// kilobytes is decoded into scratch space first, any other checked first.
	constexpr size_t kScratch = 3072;
	size_t n;
	if (ilen > 64 && 3 * ilen / 4 <= kScratch) {
		uint8_t tmp[kScratch];
		n = decode_checked(u, ilen, tmp);
		if (n == SIZE_MAX)
			return RV_EINVAL;
		std::memcpy(out, tmp, n);
	} else {
		uint8_t bad = 0;
		for (size_t i = 0; i < ilen; ++i)
			bad |= kValue[u[i]];
		if (bad & kBad)
			return RV_EINVAL;
		n = decode_checked(u, ilen, out);
	}
	*olen = n;
	return 0;
}
