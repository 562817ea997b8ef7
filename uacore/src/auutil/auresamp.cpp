#include <uacore/auutil.h>

#include <base/errnum.h>

#include <algorithm>
#include <cstring>

namespace {

// Symmetric 32-tap low-pass tables (Q15); the second half mirrors the first.
constexpr int16_t mirror_tap(const int16_t (&half)[16], size_t i)
{
	return i < 16 ? half[i] : half[31 - i];
}

struct Taps {
	int16_t v[32];
};

constexpr Taps make_taps(const int16_t (&half)[16])
{
	Taps t{};
	for (size_t i = 0; i < 32; ++i)
		t.v[i] = mirror_tap(half, i);
	return t;
}

// 48 kHz, -3 dB near 7.4 kHz.
constexpr int16_t kHalfA[16] = {
	238, 198, -123, -738, -1268, -1204, -380, 714, 1164, 376, -1220, -2206, -1105, 2395, 6909, 10069};
// 16 kHz, -3 dB near 3.3 kHz.
constexpr int16_t kHalfB[16] = {
	22, 60, -41, -157, -9, 322, 195, -490, -613, 539, 1362, -229, -2657, -1101, 6031, 13167};
// 48 kHz, -3 dB near 3.4 kHz.
constexpr int16_t kHalfC[16] = {
	62, -176, -329, -556, -802, -1005, -1090, -985, -636, -23, 826, 1837, 2894, 3859, 4595, 4994};

constexpr Taps kTapsA = make_taps(kHalfA);
constexpr Taps kTapsB = make_taps(kHalfB);
constexpr Taps kTapsC = make_taps(kHalfC);

inline int16_t avg(int16_t l, int16_t r)
{
	return (int16_t)(l / 2 + r / 2);
}

// Up (or equal rates): each input frame is repeated ratio times.
void up_mono_mono(int16_t *o, const int16_t *in, size_t inc, unsigned ratio)
{
	for (size_t i = 0; i < inc; ++i)
		for (unsigned r = 0; r < ratio; ++r)
			*o++ = in[i];
}

void up_mono_stereo(int16_t *o, const int16_t *in, size_t inc, unsigned ratio)
{
	for (size_t i = 0; i < inc; ++i)
		for (unsigned r = 0; r < ratio; ++r) {
			*o++ = in[i];
			*o++ = in[i];
		}
}

void up_stereo_mono(int16_t *o, const int16_t *in, size_t inc, unsigned ratio)
{
	for (size_t i = 0; i + 1 < inc; i += 2) {
		const int16_t s = avg(in[i], in[i + 1]);
		for (unsigned r = 0; r < ratio; ++r)
			*o++ = s;
	}
}

void up_stereo_stereo(int16_t *o, const int16_t *in, size_t inc, unsigned ratio)
{
	for (size_t i = 0; i + 1 < inc; i += 2)
		for (unsigned r = 0; r < ratio; ++r) {
			*o++ = in[i];
			*o++ = in[i + 1];
		}
}

// Down: every ratio-th input frame is kept. Runs in place (o == in): each
// write lands at or before the frame it was read from.
void down_mono_mono(int16_t *o, const int16_t *in, size_t inc, unsigned ratio)
{
	for (size_t i = 0; i < inc / ratio; ++i)
		o[i] = in[i * ratio];
}

void down_mono_stereo(int16_t *o, const int16_t *in, size_t inc, unsigned ratio)
{
	for (size_t i = 0; i < inc / ratio; ++i) {
		const int16_t s = in[i * ratio];
		o[2 * i] = s;
		o[2 * i + 1] = s;
	}
}

void down_stereo_mono(int16_t *o, const int16_t *in, size_t inc, unsigned ratio)
{
	const size_t n = inc / 2 / ratio;
	for (size_t i = 0; i < n; ++i)
		o[i] = avg(in[2 * i * ratio], in[2 * i * ratio + 1]);
}

void down_stereo_stereo(int16_t *o, const int16_t *in, size_t inc, unsigned ratio)
{
	const size_t n = inc / 2 / ratio;
	for (size_t i = 0; i < n; ++i) {
		o[2 * i] = in[2 * i * ratio];
		o[2 * i + 1] = in[2 * i * ratio + 1];
	}
}

const Taps *pick_taps(uint32_t a, uint32_t b)
{
	const uint32_t lo = std::min(a, b), hi = std::max(a, b);
	if (lo == 16000 && hi == 48000)
		return &kTapsA;
	if ((lo == 8000 && hi == 16000) || (lo == 16000 && hi == 32000))
		return &kTapsB;
	return &kTapsC;
}

} // namespace

void fir_reset(struct fir *fir)
{
	if (fir)
		std::memset(fir, 0, sizeof(*fir));
}

void fir_filter(
	struct fir *fir, int16_t *outv, const int16_t *inv, size_t inc, unsigned ch, const int16_t *tapv, size_t tapc)
{
	if (!fir || !outv || !inv || !tapv || !ch || !tapc)
		return;
	const size_t hist = (size_t)ch * tapc;
	if (hist > FIR_MAX_HISTORY || (hist & (hist - 1)))
		return;
	const unsigned mask = FIR_MAX_HISTORY - 1;
	for (size_t n = 0; n < inc; ++n) {
		fir->history[fir->index & mask] = inv[n];
		int64_t acc = 0;
		for (size_t i = 0; i < tapc; ++i)
			acc += (int64_t)tapv[i] * fir->history[(fir->index - i * ch) & mask];
		acc >>= 15;
		outv[n] = (int16_t)std::clamp<int64_t>(acc, -32768, 32767);
		++fir->index;
	}
}

void auresamp_init(struct auresamp *rs)
{
	if (rs)
		std::memset(rs, 0, sizeof(*rs));
}

int auresamp_setup(struct auresamp *rs, uint32_t irate, unsigned ich, uint32_t orate, unsigned och)
{
	if (!rs || !irate || !ich || !orate || !och)
		return RV_EINVAL;
	if (irate == orate && ich == och) {
		auresamp_init(rs);
		return 0;
	}
	const uint32_t hi = std::max(irate, orate), lo = std::min(irate, orate);
	if (hi % lo)
		return RV_ENOTSUP;
	if ((ich != 1 && ich != 2) || (och != 1 && och != 2))
		return RV_ENOTSUP;

	const bool up = orate >= irate;
	auresamp_h *h;
	if (up)
		h = ich == 1 ? (och == 1 ? up_mono_mono : up_mono_stereo)
			     : (och == 1 ? up_stereo_mono : up_stereo_stereo);
	else
		h = ich == 1 ? (och == 1 ? down_mono_mono : down_mono_stereo)
			     : (och == 1 ? down_stereo_mono : down_stereo_stereo);

	// The filter runs on the output when going up and on the input when
	// going down: its history belongs to that side.
	const bool fresh = !rs->resample || rs->up != up ||
			   (up ? (rs->orate != orate || rs->och != och) : (rs->irate != irate || rs->ich != ich));
	if (fresh)
		fir_reset(&rs->fir);

	rs->resample = h;
	rs->up = up;
	rs->ratio = hi / lo;
	rs->irate = irate;
	rs->orate = orate;
	rs->ich = ich;
	rs->och = och;
	if (irate == orate) {
		rs->tapv = nullptr;
		rs->tapc = 0;
	} else {
		rs->tapv = pick_taps(irate, orate)->v;
		rs->tapc = 32;
	}
	return 0;
}

int auresamp(struct auresamp *rs, int16_t *outv, size_t *outc, const int16_t *inv, size_t inc)
{
	if (!rs || !rs->resample || !outv || !outc || !inv)
		return RV_EINVAL;
	const size_t n = inc / rs->ich;
	if (rs->up) {
		const size_t need = n * rs->ratio * rs->och;
		if (*outc < need)
			return RV_ENOMEM;
		rs->resample(outv, inv, inc, rs->ratio);
		if (rs->tapv)
			fir_filter(&rs->fir, outv, outv, need, rs->och, rs->tapv, rs->tapc);
		*outc = need;
	} else {
		const size_t need = n / rs->ratio * rs->och;
		if (*outc < inc || *outc < need)
			return RV_ENOMEM;
		fir_filter(&rs->fir, outv, inv, inc, rs->ich, rs->tapv, rs->tapc);
		rs->resample(outv, outv, inc, rs->ratio);
		*outc = need;
	}
	return 0;
}
