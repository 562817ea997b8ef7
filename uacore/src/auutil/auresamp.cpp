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

constexpr unsigned kMask = FIR_MAX_HISTORY - 1;

int16_t saturate(int64_t acc)
{
	return (int16_t)std::clamp<int64_t>(acc >> 15, -32768, 32767);
}

// The taps over the history, newest sample at `idx`.
int16_t full_tap(const struct fir *f, unsigned idx, unsigned ch, const int16_t *tapv, size_t tapc)
{
	int64_t acc = 0;
	for (size_t i = 0; i < tapc; ++i)
		acc += (int64_t)tapv[i] * f->history[(idx - i * ch) & kMask];
	return saturate(acc);
}

// Sums the taps over each run of repeated samples: for output phase p the
// first run is taps 0..p, then one run per ratio taps.
void make_poly(struct auresamp *rs)
{
	const unsigned r = rs->ratio;
	const unsigned groups = 1 + (unsigned)((rs->tapc + r - 2) / r);
	rs->groups = 0;
	if (r < 2 || (size_t)r * groups > AURESAMP_MAX_POLY)
		return;
	for (unsigned p = 0; p < r; ++p) {
		int32_t *c = rs->polyv + (size_t)p * groups;
		for (unsigned g = 0; g < groups; ++g)
			c[g] = 0;
		for (size_t k = 0; k < rs->tapc; ++k)
			c[k <= p ? 0 : 1 + (k - p - 1) / r] += rs->tapv[k];
	}
	rs->groups = groups;
}

// Filters the repeated samples in place, `n` output frames of och channels.
void filter_up_full(struct auresamp *rs, int16_t *v, size_t n)
{
	struct fir *f = &rs->fir;
	const unsigned ch = rs->och, r = rs->ratio, groups = rs->groups;
	unsigned p = 0;
	for (size_t i = 0; i < n; ++i) {
		for (unsigned c = 0; c < ch; ++c) {
			const unsigned idx = f->index;
			f->history[idx & kMask] = *v;
			if (rs->settle || !groups) {
				*v = full_tap(f, idx, ch, rs->tapv, rs->tapc);
			} else {
				// One sample of each run: the newest, then the one
				// just past each earlier run's end.
				const int32_t *cv = rs->polyv + (size_t)p * groups;
				int64_t acc = (int64_t)cv[0] * f->history[idx & kMask];
				unsigned back = (p + 1) * ch;
				for (unsigned g = 1; g < groups; ++g, back += r * ch)
					acc += (int64_t)cv[g] * f->history[(idx - back) & kMask];
				*v = saturate(acc);
			}
			++v;
			++f->index;
		}
		if (rs->settle)
			--rs->settle;
		if (++p == r)
			p = 0;
	}
}

// The same as filter_up_full once the history holds runs of this ratio:
// output phase p of run j is the summed taps of p times runs j, j-1, ...
// The sums fit 32 bits (the taps' magnitudes add up to less than 2^16).
// Runs are filtered from the last one back, so each run is read before
// the runs after it overwrite anything, and the history is written first.
void filter_up(struct auresamp *rs, int16_t *v, size_t n)
{
	if (rs->settle || !rs->groups) {
		filter_up_full(rs, v, n);
		return;
	}
	struct fir *f = &rs->fir;
	const unsigned ch = rs->och, r = rs->ratio, groups = rs->groups;
	const size_t runs = n / r;
	const unsigned start = f->index;
	// Runs before this call, newest first: the last sample of each.
	int16_t prev[2][AURESAMP_MAX_POLY];
	for (unsigned c = 0; c < ch; ++c)
		for (unsigned k = 1; k < groups; ++k)
			prev[c][k] = f->history[(start + c - ch * (1 + (k - 1) * r)) & kMask];
	const size_t total = n * ch;
	for (size_t s = total > FIR_MAX_HISTORY ? total - FIR_MAX_HISTORY : 0; s < total; ++s)
		f->history[(start + s) & kMask] = v[s];
	f->index = start + (unsigned)total;

	int16_t x[AURESAMP_MAX_POLY];
	for (size_t j = runs; j-- > 0;) {
		for (unsigned c = 0; c < ch; ++c) {
			for (unsigned g = 0; g < groups; ++g)
				x[g] = g <= j ? v[(j - g) * r * ch + c] : prev[c][g - j];
			int16_t *o = v + j * r * ch + c;
			const int32_t *cv = rs->polyv;
			for (unsigned p = 0; p < r; ++p, cv += groups, o += ch) {
				int32_t acc = 0;
				for (unsigned g = 0; g < groups; ++g)
					acc += cv[g] * x[g];
				*o = (int16_t)std::clamp<int32_t>(acc >> 15, -32768, 32767);
			}
		}
	}
}

// Filters and keeps every ratio-th input frame, mapped to the output
// channels by the handler. Each output frame is written just before the
// next kept input frame is read, so outv may equal inv.
size_t filter_down_ring(struct auresamp *rs, int16_t *outv, const int16_t *inv, size_t inc)
{
	struct fir *f = &rs->fir;
	const unsigned ich = rs->ich, r = rs->ratio;
	const size_t keep = inc / ich / r;
	const int16_t *in = inv;
	int16_t y[2] = {};
	size_t done = 0; // kept frames filtered
	unsigned phase = 0;
	for (size_t frame = 0; frame < inc / ich; ++frame) {
		const bool kept = phase == 0 && done < keep;
		if (kept && done) {
			rs->resample(outv, y, ich, 1);
			outv += rs->och;
		}
		for (unsigned c = 0; c < ich; ++c) {
			const unsigned idx = f->index++;
			f->history[idx & kMask] = *in++;
			if (kept)
				y[c] = full_tap(f, idx, ich, rs->tapv, rs->tapc);
		}
		done += kept;
		if (++phase == r)
			phase = 0;
	}
	// A lone last sample of stereo input still enters the history.
	while (in < inv + inc)
		f->history[f->index++ & kMask] = *in++;
	if (done)
		rs->resample(outv, y, ich, 1);
	return keep * rs->och;
}

constexpr size_t kTaps = 32;
// Input samples filtered in one pass over a flat copy; longer input goes
// through the history ring.
constexpr size_t kFlatMax = 4096;

// filter_down_ring on a flat copy of the history's tail and the input, so
// each kept sample is one dot product over adjacent samples (32-bit sums,
// see filter_up).
size_t filter_down(struct auresamp *rs, int16_t *outv, const int16_t *inv, size_t inc)
{
	struct fir *f = &rs->fir;
	const unsigned ich = rs->ich, r = rs->ratio;
	if (rs->tapc != kTaps || inc > kFlatMax)
		return filter_down_ring(rs, outv, inv, inc);
	const size_t tail = (kTaps - 1) * ich;
	int16_t flat[(kTaps - 1) * 2 + kFlatMax];
	const unsigned start = f->index;
	for (size_t i = 0; i < tail; ++i)
		flat[i] = f->history[(start - tail + i) & kMask];
	std::memcpy(flat + tail, inv, inc * sizeof(int16_t));
	for (size_t s = inc > FIR_MAX_HISTORY ? inc - FIR_MAX_HISTORY : 0; s < inc; ++s)
		f->history[(start + s) & kMask] = inv[s];
	f->index = start + (unsigned)inc;

	// Taps oldest first, to run forward over the flat samples.
	int16_t rev[kTaps];
	for (size_t i = 0; i < kTaps; ++i)
		rev[i] = rs->tapv[kTaps - 1 - i];
	const size_t keep = inc / ich / r;
	int16_t y[2] = {};
	for (size_t k = 0; k < keep; ++k) {
		for (unsigned c = 0; c < ich; ++c) {
			const int16_t *w = flat + k * r * ich + c;
			int32_t acc = 0;
			if (ich == 1) {
				for (size_t i = 0; i < kTaps; ++i)
					acc += (int32_t)rev[i] * w[i];
			} else {
				for (size_t i = 0; i < kTaps; ++i)
					acc += (int32_t)rev[i] * w[2 * i];
			}
			y[c] = (int16_t)std::clamp<int32_t>(acc >> 15, -32768, 32767);
		}
		rs->resample(outv, y, ich, 1);
		outv += rs->och;
	}
	return keep * rs->och;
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
	// Kept history repeated at another ratio is filtered in full until it
	// has left the taps.
	const unsigned ratio = hi / lo;
	if (fresh)
		rs->settle = 0;
	else if (up && rs->ratio != ratio)
		rs->settle = 32;

	rs->resample = h;
	rs->up = up;
	rs->ratio = ratio;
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
	if (up && rs->tapv)
		make_poly(rs);
	else
		rs->groups = 0;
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
			filter_up(rs, outv, n * rs->ratio);
		*outc = need;
	} else {
		const size_t need = n / rs->ratio * rs->och;
		if (*outc < inc || *outc < need)
			return RV_ENOMEM;
		*outc = filter_down(rs, outv, inv, inc);
	}
	return 0;
}
