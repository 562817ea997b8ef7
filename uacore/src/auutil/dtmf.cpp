/*
 * Makes and recognises the two-tone signals of telephone keypads. Making a tone looks the digit up
 * in a 4 by 4 grid and writes the sum of one row and one column sine. Recognition runs eight
 * Goertzel filters over every incoming sample; when a block is full, their powers are compared,
 * checked and reset for the next block. A digit is reported once two successive blocks agree, so
 * the decoder carries state across calls and needs its block length set by a reset before it is
 * fed.
 */
#include <uacore/auutil.h>

#include <base/errnum.h>
#include <base/mbuf.h>
#include <base/mem.h>

#include <cmath>
#include <cstring>

namespace {

constexpr double kRows[4] = {697, 770, 852, 941};
constexpr double kCols[4] = {1209, 1336, 1477, 1633};
// The grid read row by row, so a position gives both tones: '0' is at 13, hence row 13 / 4 = 3
// (941 Hz) and column 13 % 4 = 1 (1336 Hz).
constexpr const char *kDigits = "123A456B789C*0#D";
constexpr double kAmp = 1638.35; // 0.05 of full scale

// Row and column of a digit; false for characters without a tone pair.
bool tone_pair(int digit, double *row, double *col)
{
	// Zero falls outside this range too; strchr would otherwise match it with the string's
	// terminator.
	if (digit < '#' || digit > 'D')
		return false;
	const char *p = digit ? std::strchr(kDigits, digit) : nullptr;
	if (!p)
		return false;
	const size_t i = (size_t)(p - kDigits);
	*row = kRows[i / 4];
	*col = kCols[i % 4];
	return true;
}

// Power ratios of the twist and relative-peak checks.
constexpr double kRevTwist = 2.511886;  // 4 dB
constexpr double kNormTwist = 6.309573; // 8 dB
constexpr double kRelPeak = 6.309573;   // 8 dB
constexpr double kThreshold = 16439.10631;
constexpr double kEnergyFactor = 0.822243;

} // namespace

int autone_dtmf(struct mbuf *mb, uint32_t srate, int digit)
{
	if (!mb || !srate)
		return RV_EINVAL;
	double row = 0, col = 0;
	const bool tone = tone_pair(digit, &row, &col);
	// Writes srate samples, one second; an unknown digit gives a second of silence, not an error.
	for (uint32_t i = 0; i < srate; ++i) {
		int16_t s = 0;
		if (tone) {
			const double t = (double)i / srate;
			const int a = (int)(kAmp * std::sin(2 * M_PI * row * t));
			const int b = (int)(kAmp * std::sin(2 * M_PI * col * t));
			int v = a + b;
			v = v > 32767 ? 32767 : (v < -32768 ? -32768 : v);
			s = (int16_t)v;
		}
		if (int err = mbuf_write_mem(mb, &s, sizeof(s)))
			return err;
	}
	return 0;
}

void goertzel_init(struct goertzel *g, double srate, double freq)
{
	if (!g)
		return;
	g->q1 = g->q2 = 0;
	g->coef = srate > 0 ? 2.0 * std::cos(2.0 * M_PI * (freq / srate)) : 0;
}

double goertzel_result(struct goertzel *g)
{
	if (!g)
		return 0;
	// The closing zero sample advances the filter once more before the power is read; clearing q1
	// and q2 then readies it for the next block, with coef kept.
	goertzel_update(g, 0);
	const double p = 2.0 * (g->q1 * g->q1 + g->q2 * g->q2 - g->coef * g->q1 * g->q2);
	g->q1 = g->q2 = 0;
	return p;
}

struct dtmf_dec {
	struct goertzel row[4];
	struct goertzel col[4];
	size_t n;         // block length
	double threshold; // n² x constant
	double efac;      // n x constant
	double energy;
	size_t count;
	char digit;      // being reported, 0 = none
	char prev_digit; // detected in the previous block
	dtmf_dec_h *dech;
	void *arg;
};

namespace {

void dec_block(struct dtmf_dec *dec)
{
	double rp[4], cp[4];
	for (int i = 0; i < 4; ++i) {
		rp[i] = goertzel_result(&dec->row[i]);
		cp[i] = goertzel_result(&dec->col[i]);
	}
	int br = 0, bc = 0;
	for (int i = 1; i < 4; ++i) {
		if (rp[i] > rp[br])
			br = i;
		if (cp[i] > cp[bc])
			bc = i;
	}
	char hit = 0;
	const double r = rp[br], c = cp[bc];
	// The row may exceed the column by up to 4 dB, and the column the row by up to 8 dB.
	if (r >= dec->threshold && c >= dec->threshold && r <= c * kRevTwist && c <= r * kNormTwist) {
		bool ok = true;
		for (int i = 0; i < 4 && ok; ++i) {
			if (i != bc && cp[i] * kRelPeak > c)
				ok = false;
			if (i != br && rp[i] * kRelPeak > r)
				ok = false;
		}
		if (ok && r + c >= dec->efac * dec->energy)
			hit = kDigits[br * 4 + bc];
	}

	// Both a start and an end take two blocks: misses and hits 0, 5, 5 report '5' at the second 5,
	// a single miss changes nothing, and two misses clear it so that the same digit can be
	// reported again.
	if (hit != dec->digit && dec->prev_digit != dec->digit) {
		dec->digit = hit == dec->prev_digit ? hit : 0;
		if (dec->digit)
			dec->dech(dec->digit, dec->arg);
	}
	dec->prev_digit = hit;
	dec->energy = 0;
	dec->count = 0;
}

} // namespace

void dtmf_dec_reset(struct dtmf_dec *dec, uint32_t srate, uint8_t ch)
{
	if (!dec)
		return;
	// Interleaved channels feed the same filters as one stream, hence the multiplied rate.
	const double rate = (double)srate * ch;
	for (int i = 0; i < 4; ++i) {
		goertzel_init(&dec->row[i], rate, kRows[i]);
		goertzel_init(&dec->col[i], rate, kCols[i]);
	}
	// At 8000 Hz mono this is 102 samples, at 16000 Hz stereo 408.
	dec->n = (size_t)((uint64_t)srate * ch * 102 / 8000);
	dec->threshold = (double)dec->n * (double)dec->n * kThreshold;
	dec->efac = (double)dec->n * kEnergyFactor;
	dec->energy = 0;
	dec->count = 0;
	dec->digit = 0;
	dec->prev_digit = 0;
}

int dtmf_dec_alloc(struct dtmf_dec **decp, uint32_t srate, uint8_t ch, dtmf_dec_h *dech, void *arg)
{
	if (!decp || !srate || !ch || !dech)
		return RV_EINVAL;
	auto *dec = static_cast<struct dtmf_dec *>(mem_zalloc(sizeof(struct dtmf_dec), nullptr));
	if (!dec)
		return RV_ENOMEM;
	dec->dech = dech;
	dec->arg = arg;
	dtmf_dec_reset(dec, srate, ch);
	*decp = dec;
	return 0;
}

void dtmf_dec_probe(struct dtmf_dec *dec, const int16_t *sampv, size_t sampc)
{
	if (!dec || !sampv || !dec->n)
		return;
	for (size_t i = 0; i < sampc; ++i) {
		const int16_t v = sampv[i];
		for (int k = 0; k < 4; ++k) {
			goertzel_update(&dec->row[k], v);
			goertzel_update(&dec->col[k], v);
		}
		dec->energy += (double)v * v;
		if (++dec->count == dec->n)
			dec_block(dec);
	}
}
