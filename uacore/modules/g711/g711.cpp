/*
 * Converts between 16-bit linear samples and the 8-bit G.711 codes, and registers the two variants
 * as 8 kHz mono codecs. The segment formulas run once per possible input to fill four tables;
 * after that each conversion is one array access. The codec handlers share one encode and one
 * decode template, which take the table lookup as a parameter. The tables are built on first use,
 * and module start asks for them early so that the work does not fall on the first audio frame.
 */
#include <uacore/g711.h>

#include <base/errnum.h>

#include <array>

namespace {

// ITU-T G.711 segment encoding, computed once into tables.
uint8_t ulaw_encode_one(int16_t sample)
{
	// The clip leaves room for the bias: 32635 + 132 = 32767 still fits in 15 bits.
	constexpr int BIAS = 0x84, CLIP = 32635;
	int s = sample;
	const int sign = s < 0 ? 0x80 : 0;
	if (s < 0)
		s = -s;
	if (s > CLIP)
		s = CLIP;
	s += BIAS;
	// Finds the segment from the highest set bit. Sample 1000 becomes 1132 with the bias, whose
	// top bit is 0x400, so exp is 3, mant is (1132 >> 6) & 15 = 1 and the code is ~0x31 = 0xCE.
	int exp = 7;
	for (int mask = 0x4000; !(s & mask) && exp > 0; mask >>= 1)
		--exp;
	const int mant = (s >> (exp + 3)) & 0x0f;
	return (uint8_t) ~(sign | (exp << 4) | mant);
}

// Undoes the inversion and the bias. 0xCE gives exp 3 and mant 1, so (8 + 132) << 3 = 1120, less
// 132 is 988, close to the 1000 that was encoded.
int16_t ulaw_decode_one(uint8_t u)
{
	u = (uint8_t)~u;
	const int sign = u & 0x80, exp = (u >> 4) & 7, mant = u & 0x0f;
	int s = ((mant << 3) + 0x84) << exp;
	s -= 0x84;
	return (int16_t)(sign ? -s : s);
}

uint8_t alaw_encode_one(int16_t sample)
{
	int s = sample;
	int sign = 0x80;
	if (s < 0) {
		sign = 0;
		// Maps -1 to 0 and -32768 to 32767, so the negative side needs no clipping.
		s = -s - 1;
	}
	if (s > 32767)
		s = 32767;
	s >>= 3; // 13-bit magnitude
	int exp = 0;
	int mant;
	// Sample 1000 is 125 here: the loop ends with exp 2, mant is (125 >> 2) & 15 = 15, and 0xAF ^
	// 0x55 gives 0xFA. Values under 32 use the linear segment 0.
	if (s >= 32) {
		exp = 1;
		for (int v = s >> 5; v > 1; v >>= 1)
			++exp;
		mant = (s >> exp) & 0x0f;
	} else {
		mant = (s >> 1) & 0x0f;
	}
	return (uint8_t)((sign | (exp << 4) | mant) ^ 0x55);
}

int16_t alaw_decode_one(uint8_t a)
{
	a ^= 0x55;
	const int exp = (a >> 4) & 7, mant = a & 0x0f;
	// The 8 puts the result in the middle of its step. 0xFA gives exp 2 and mant 15, so (240 +
	// 264) << 1 = 1008.
	int s = exp ? ((mant << 4) + 0x108) << (exp - 1) : (mant << 4) + 8;
	return (int16_t)((a & 0x80) ? s : -s);
}

// The linear tables are indexed by sample + 32768, so -32768 is entry 0; the lookups must add the
// same offset.
struct Tables {
	std::array<uint8_t, 65536> lin2u;
	std::array<uint8_t, 65536> lin2a;
	std::array<int16_t, 256> u2lin;
	std::array<int16_t, 256> a2lin;
	Tables()
	{
		for (int i = 0; i < 65536; ++i) {
			lin2u[(size_t)i] = ulaw_encode_one((int16_t)(i - 32768));
			lin2a[(size_t)i] = alaw_encode_one((int16_t)(i - 32768));
		}
		for (int i = 0; i < 256; ++i) {
			u2lin[(size_t)i] = ulaw_decode_one((uint8_t)i);
			a2lin[(size_t)i] = alaw_decode_one((uint8_t)i);
		}
	}
};

const Tables &tables()
{
	// A function-local static is built exactly once, even when several threads arrive together.
	static const Tables t;
	return t;
}

// One byte per sample. *len is the buffer's capacity on entry and the bytes written on success;
// all checks come before the first write.
template <uint8_t (*F)(int16_t)>
int encode(bool *marker, uint8_t *buf, size_t *len, int fmt, const void *sampv, size_t sampc)
{
	(void)marker;
	if (!buf || !len || !sampv)
		return RV_EINVAL;
	if (*len < sampc)
		return RV_ENOMEM;
	if (fmt != AUFMT_S16LE)
		return RV_ENOTSUP;
	*len = sampc;
	const auto *s = static_cast<const int16_t *>(sampv);
	for (size_t i = 0; i < sampc; ++i)
		buf[i] = F(s[i]);
	return 0;
}

// The reverse of encode(): *sampc is the capacity in samples on entry and becomes len, as each
// byte gives one sample.
template <int16_t (*F)(uint8_t)>
int decode(int fmt, void *sampv, size_t *sampc, const uint8_t *buf, size_t len)
{
	if (!sampv || !sampc || !buf)
		return RV_EINVAL;
	if (*sampc < len)
		return RV_ENOMEM;
	if (fmt != AUFMT_S16LE)
		return RV_ENOTSUP;
	*sampc = len;
	auto *s = static_cast<int16_t *>(sampv);
	for (size_t i = 0; i < len; ++i)
		s[i] = F(buf[i]);
	return 0;
}

// Registered by address, so both objects must live as long as the registration.
struct aucodec pcmu = {};
struct aucodec pcma = {};

} // namespace

uint8_t g711_lin2ulaw(int16_t l)
{
	return tables().lin2u[(size_t)(l + 32768)];
}

int16_t g711_ulaw2lin(uint8_t u)
{
	return tables().u2lin[u];
}

uint8_t g711_lin2alaw(int16_t l)
{
	return tables().lin2a[(size_t)(l + 32768)];
}

int16_t g711_alaw2lin(uint8_t a)
{
	return tables().a2lin[a];
}

int pcmu_encode(struct auenc_state *, bool *marker, uint8_t *buf, size_t *len, int fmt, const void *sampv, size_t sampc)
{
	return encode<g711_lin2ulaw>(marker, buf, len, fmt, sampv, sampc);
}

int pcmu_decode(struct audec_state *, int fmt, void *sampv, size_t *sampc, bool, const uint8_t *buf, size_t len)
{
	return decode<g711_ulaw2lin>(fmt, sampv, sampc, buf, len);
}

int pcma_encode(struct auenc_state *, bool *marker, uint8_t *buf, size_t *len, int fmt, const void *sampv, size_t sampc)
{
	return encode<g711_lin2alaw>(marker, buf, len, fmt, sampv, sampc);
}

int pcma_decode(struct audec_state *, int fmt, void *sampv, size_t *sampc, bool, const uint8_t *buf, size_t len)
{
	return decode<g711_alaw2lin>(fmt, sampv, sampc, buf, len);
}

int g711_module_init(struct list *aucodecl)
{
	(void)tables();
	pcmu = {};
	pcmu.pt = "0";
	pcmu.name = "PCMU";
	pcmu.srate = 8000;
	pcmu.crate = 8000;
	pcmu.ch = 1;
	pcmu.pch = 1;
	pcmu.ench = pcmu_encode;
	pcmu.dech = pcmu_decode;
	// Copies the shared fields; whatever differs between the two codecs must be set again below.
	pcma = pcmu;
	pcma.pt = "8";
	pcma.name = "PCMA";
	pcma.ench = pcma_encode;
	pcma.dech = pcma_decode;
	aucodec_register(aucodecl, &pcmu);
	aucodec_register(aucodecl, &pcma);
	return 0;
}

int g711_module_close(void)
{
	aucodec_unregister(&pcma);
	aucodec_unregister(&pcmu);
	return 0;
}
