/*
 * Turns 16-bit mono or stereo capture buffers of varying length into 48 kHz mono by linear
 * interpolation. The capacity function gives the output room that a process call demands for the
 * same frames, rate and channels. Initialize picks a path: no resampler for 48 kHz mono, which is
 * copied, and an allocated one otherwise. Process derives its output count from running totals of
 * input and output frames, so rounding never builds up between buffers, and it keeps the last
 * input frames for interpolation across the buffer edge.
 */
#include <shim/audio_capture_converter.h>

#include <base/errnum.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t kOutRate = 48000;
// At this limit one output step spans 1536000 / 48000 = 32 input frames, well inside the 64 kept.
constexpr uint32_t kMaxRate = 1536000;
// Input history kept across buffers: an output sample may interpolate
// between input samples up to rate / 48000 + 1 frames back.
constexpr uint32_t kHistory = 64;

int32_t mono_at(const int16_t *samples, uint32_t channels, uint32_t frame)
{
	if (channels == 1)
		return samples[frame];
	// Summed in 32 bits, as two int16 values can overflow 16; the halved result fits int16 again.
	int32_t sum = int32_t(samples[2 * frame]) + int32_t(samples[2 * frame + 1]);
	return sum / 2;
}

} // namespace

struct rovuzo_audio_capture_resampler {
	int16_t history[kHistory]; // mono input, indexed by global frame % kHistory
	bool primed;               // history holds the stream's first frame
};

extern "C" {

uint32_t rovuzo_audio_capture_converter_output_capacity(uint32_t frames, uint32_t rate, uint32_t channels)
{
	if (frames == 0 || rate == 0 || (channels != 1 && channels != 2))
		return 0;
	if (uint64_t(frames) * channels > 0x7fffffffu)
		return 0;
	if (rate == kOutRate && channels == 1)
		return frames;
	// Rounds up and adds one: 441 frames at 44100 Hz need 480, so the capacity is 481.
	uint64_t need = (uint64_t(frames) * kOutRate + rate - 1) / rate + 1;
	if (need == 0 || need > 0x7ffffffeu)
		return 0;
	return uint32_t(need);
}

int rovuzo_audio_capture_converter_initialize(
	struct rovuzo_audio_capture_converter *cc, uint32_t rate, uint32_t channels)
{
	if (!cc)
		return ROVUZO_CC_PARAM_ERR;
	// Clears without freeing, so dispose a converter already in use first. After a failure the
	// rate stays 0, which process rejects.
	std::memset(cc, 0, sizeof(*cc));
	if (rate == 0 || rate > kMaxRate || (channels != 1 && channels != 2))
		return ROVUZO_CC_PARAM_ERR;
	cc->input_rate = rate;
	cc->input_channels = channels;
	if (rate == kOutRate && channels == 1)
		return 0;
	auto *rs =
		static_cast<rovuzo_audio_capture_resampler *>(std::calloc(1, sizeof(rovuzo_audio_capture_resampler)));
	if (!rs) {
		std::memset(cc, 0, sizeof(*cc));
		return RV_ENOMEM;
	}
	cc->converter = rs;
	return 0;
}

void rovuzo_audio_capture_converter_dispose(struct rovuzo_audio_capture_converter *cc)
{
	if (!cc)
		return;
	std::free(cc->converter);
	std::memset(cc, 0, sizeof(*cc));
}

int rovuzo_audio_capture_converter_process(struct rovuzo_audio_capture_converter *cc, const int16_t *samples,
	uint32_t frames, int16_t *out, uint32_t out_capacity, uint32_t *produced)
{
	if (!produced)
		return ROVUZO_CC_PARAM_ERR;
	*produced = 0;
	if (!cc || cc->input_rate == 0 || cc->input_channels == 0 || !samples || !out)
		return ROVUZO_CC_PARAM_ERR;
	if (frames == 0)
		return 0;

	const uint32_t rate = cc->input_rate;
	const uint32_t channels = cc->input_channels;
	uint32_t cap = rovuzo_audio_capture_converter_output_capacity(frames, rate, channels);
	if (cap == 0 || cap > out_capacity)
		return ROVUZO_CC_OUTPUT_SIZE;

	const uint64_t in_before = cc->input_total;
	if (in_before > UINT64_MAX - frames)
		return ROVUZO_CC_INPUT_SIZE;
	const uint64_t in_after = in_before + frames;
	// At 44100 Hz, 100 frames give floor(108.8) = 108 outputs in total and 200 give floor(217.7) =
	// 217, so the second buffer yields 109.
	unsigned __int128 expected = (unsigned __int128)in_after * kOutRate / rate;
	if (expected > UINT64_MAX)
		return ROVUZO_CC_OUTPUT_SIZE;
	const uint64_t out_after = uint64_t(expected);
	if (out_after < cc->output_total || out_after - cc->output_total > UINT32_MAX)
		return ROVUZO_CC_OUTPUT_SIZE;
	const uint64_t d = out_after - cc->output_total;
	if (d > out_capacity)
		return ROVUZO_CC_INTERNAL;

	rovuzo_audio_capture_resampler *rs = cc->converter;
	if (!rs) {
		if (d != frames)
			return ROVUZO_CC_INTERNAL;
		std::memcpy(out, samples, size_t(frames) * sizeof(int16_t));
	} else if (rate == kOutRate) {
		if (d != frames)
			return ROVUZO_CC_INTERNAL;
		for (uint32_t n = 0; n < frames; n++)
			out[n] = int16_t(mono_at(samples, channels, n));
	} else {
		if (!rs->primed) {
			int16_t first = int16_t(mono_at(samples, channels, 0));
			for (auto &h : rs->history)
				h = first;
			rs->primed = true;
		}
		// Global input frame j: from this buffer when j >= in_before,
		// else from the history.
		auto input = [&](uint64_t j) -> int32_t {
			if (j >= in_before)
				return mono_at(samples, channels, uint32_t(j - in_before));
			return rs->history[j % kHistory];
		};
		// Output k sits at input position k * rate / 48000 - 1: one frame
		// of latency so that both neighbours are always available. The
		// position (whole frame i, fraction f / 48000) is divided out once
		// and then stepped by rate / 48000 per output.
		const unsigned __int128 pos = (unsigned __int128)cc->output_total * rate;
		// At 44100 Hz output 2 has pos 88200, so i = 1 and f = 40200: it mixes frames 0 and 1 with
		// weights 7800 and 40200.
		uint64_t i = uint64_t(pos / kOutRate);
		int64_t f = int64_t(pos % kOutRate);
		const uint64_t step_i = rate / kOutRate;
		const int64_t step_f = int64_t(rate % kOutRate);
		for (uint64_t n = 0; n < d; n++) {
			// Frame i must have arrived already, and frame i - 1 must not be overwritten in the
			// ring.
			if (i >= in_after || (i > 0 && in_before > i - 1 + kHistory))
				return ROVUZO_CC_INTERNAL;
			int32_t a = i == 0 ? input(0) : input(i - 1);
			int32_t b = input(i);
			// The weights add up to 48000, so the result lies between a and b and fits int16.
			int64_t v = (int64_t(a) * (int64_t(kOutRate) - f) + int64_t(b) * f) / int64_t(kOutRate);
			out[n] = int16_t(v);
			i += step_i;
			f += step_f;
			if (f >= int64_t(kOutRate)) {
				f -= int64_t(kOutRate);
				i++;
			}
		}
		// Saved only after the loop, which still reads the older frames these writes replace.
		uint32_t keep = frames < kHistory ? frames : kHistory;
		for (uint64_t j = in_after - keep; j < in_after; j++)
			rs->history[j % kHistory] = int16_t(mono_at(samples, channels, uint32_t(j - in_before)));
	}

	*produced = uint32_t(d);
	// The totals move only on success, so a rejected buffer does not shift the stream position.
	cc->input_total = in_after;
	cc->output_total = out_after;
	return 0;
}

} // extern "C"
