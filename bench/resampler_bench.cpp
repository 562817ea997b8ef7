// The call resampler (8 kHz <-> 48 kHz mono, 10 ms frames, the way a G.711
// call meets the 48 kHz audio route) against the same conversion done by
// filtering every sample (the repeated samples going up, every input sample
// going down) with the same 32 taps, and against speexdsp's resampler at its
// VoIP quality, in the same run.
#include <uacore/auutil.h>

#include <speex/speex_resampler.h>

#include <cmath>
#include <vector>

#include "ratio_reporter.h"

namespace {

constexpr size_t kFrames = 1000; // 10 s of 10 ms frames

std::vector<int16_t> tone(uint32_t rate)
{
	std::vector<int16_t> v(rate / 100);
	for (size_t i = 0; i < v.size(); ++i)
		v[i] = (int16_t)(9000 * std::sin(2 * M_PI * 697.0 * (double)i / rate));
	return v;
}

void ours(benchmark::State &state, uint32_t irate, uint32_t orate)
{
	const std::vector<int16_t> in = tone(irate);
	std::vector<int16_t> out(std::max(in.size(), (size_t)orate / 100));
	struct auresamp rs;
	auresamp_init(&rs);
	(void)auresamp_setup(&rs, irate, 1, orate, 1);
	for (auto _ : state)
		for (size_t f = 0; f < kFrames; ++f) {
			size_t n = out.size();
			(void)auresamp(&rs, out.data(), &n, in.data(), in.size());
			benchmark::DoNotOptimize(out.data());
		}
}

// Repeat then filter every sample, or filter every sample then keep every
// ratio-th one, with the resampler's own taps.
void every_sample(benchmark::State &state, uint32_t irate, uint32_t orate)
{
	const std::vector<int16_t> in = tone(irate);
	struct auresamp rs;
	auresamp_init(&rs);
	(void)auresamp_setup(&rs, irate, 1, orate, 1);
	const int16_t *taps = rs.tapv;
	struct fir f;
	fir_reset(&f);
	std::vector<int16_t> work(std::max(in.size(), (size_t)orate / 100)), out(orate / 100);
	for (auto _ : state)
		for (size_t k = 0; k < kFrames; ++k) {
			if (orate > irate) {
				const unsigned r = orate / irate;
				for (size_t i = 0; i < in.size(); ++i)
					for (unsigned j = 0; j < r; ++j)
						work[i * r + j] = in[i];
				fir_filter(&f, work.data(), work.data(), work.size(), 1, taps, 32);
			} else {
				const unsigned r = irate / orate;
				fir_filter(&f, work.data(), in.data(), in.size(), 1, taps, 32);
				for (size_t i = 0; i < out.size(); ++i)
					out[i] = work[i * r];
			}
			benchmark::DoNotOptimize(work.data());
			benchmark::DoNotOptimize(out.data());
		}
}

void speex(benchmark::State &state, uint32_t irate, uint32_t orate)
{
	const std::vector<int16_t> in = tone(irate);
	std::vector<int16_t> out(orate / 100);
	int err = 0;
	SpeexResamplerState *st = speex_resampler_init(1, irate, orate, SPEEX_RESAMPLER_QUALITY_VOIP, &err);
	if (!st) {
		state.SkipWithError("speex_resampler_init failed");
		return;
	}
	for (auto _ : state)
		for (size_t f = 0; f < kFrames; ++f) {
			spx_uint32_t inlen = (spx_uint32_t)in.size(), outlen = (spx_uint32_t)out.size();
			speex_resampler_process_int(st, 0, in.data(), &inlen, out.data(), &outlen);
			benchmark::DoNotOptimize(out.data());
		}
	speex_resampler_destroy(st);
}

void BM_Ours8to48(benchmark::State &s)
{
	ours(s, 8000, 48000);
}
void BM_EverySample8to48(benchmark::State &s)
{
	every_sample(s, 8000, 48000);
}
void BM_Speex8to48(benchmark::State &s)
{
	speex(s, 8000, 48000);
}
void BM_Ours48to8(benchmark::State &s)
{
	ours(s, 48000, 8000);
}
void BM_EverySample48to8(benchmark::State &s)
{
	every_sample(s, 48000, 8000);
}
void BM_Speex48to8(benchmark::State &s)
{
	speex(s, 48000, 8000);
}

BENCHMARK(BM_Ours8to48)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EverySample8to48)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Speex8to48)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ours48to8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EverySample48to8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Speex48to8)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
	return bench::runWithRatios(argc, argv,
		{
			{"8 -> 48 kHz, 10 s in 10 ms frames, vs filtering every sample", "BM_Ours8to48",
				"BM_EverySample8to48"},
			{"8 -> 48 kHz vs speexdsp (VoIP quality)", "BM_Ours8to48", "BM_Speex8to48"},
			{"48 -> 8 kHz, 10 s in 10 ms frames, vs filtering every sample", "BM_Ours48to8",
				"BM_EverySample48to8"},
			{"48 -> 8 kHz vs speexdsp (VoIP quality)", "BM_Ours48to8", "BM_Speex48to8"},
		});
}
