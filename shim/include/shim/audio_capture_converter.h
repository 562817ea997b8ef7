// Capture converter: signed 16-bit interleaved PCM at a device's rate with 1
// or 2 channels in, signed 16-bit mono at 48000 Hz out, with exact sample
// accounting. Invariant kept by every call: after a successful process the
// output total equals floor(input total * 48000 / input rate); a failed call
// leaves both totals unchanged.
//
// Stereo input is averaged into mono. Other rates go through a streaming
// interpolating resampler with one input sample of latency and no leading
// silence. Processing never allocates, locks or logs (it runs on the capture
// callback).
//
// Results are 0 or a status: -50 for a bad argument, or one of the
// four-character codes below.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
	ROVUZO_CC_PARAM_ERR = -50,
	ROVUZO_CC_OUTPUT_SIZE = 0x6f74737a,  // 'otsz'
	ROVUZO_CC_INPUT_SIZE = 0x696e737a,   // 'insz'
	ROVUZO_CC_INTERNAL = 0x77686174,     // 'what'
	ROVUZO_CC_NO_MORE_INPUT = 0x63746e69 // 'ctni'
};

struct rovuzo_audio_capture_resampler; // interpolation state, opaque

struct rovuzo_audio_capture_converter {
	struct rovuzo_audio_capture_resampler *converter; // null: 48 kHz mono
	uint32_t input_rate;
	uint32_t input_channels;
	uint64_t input_total;  // input frames accepted so far
	uint64_t output_total; // output frames produced so far
};

// Output frames to reserve for `frames` input frames: `frames` for 48000 Hz
// mono, else ceil(frames * 48000 / rate) + 1. 0 when frames or rate is 0,
// channels is not 1 or 2, frames * channels exceeds 2^31-1, or the result is
// 0 or above 2^31-2.
uint32_t rovuzo_audio_capture_converter_output_capacity(uint32_t frames, uint32_t rate, uint32_t channels);

// Zeroes the record and sets it up for the given input format (allocating
// the resampler unless the input is 48000 Hz mono). -50 for a null record,
// rate 0, a rate above 1536000, or channels other than 1 and 2; ENOMEM (12)
// when the resampler cannot be allocated. The record is zeroed on failure.
[[nodiscard]] int rovuzo_audio_capture_converter_initialize(
	struct rovuzo_audio_capture_converter *cc, uint32_t rate, uint32_t channels);

// Releases the converter and zeroes the record; null is ignored.
void rovuzo_audio_capture_converter_dispose(struct rovuzo_audio_capture_converter *cc);

// Converts `frames` interleaved input frames into `out` (room for
// `out_capacity` mono frames) and stores the produced count in *produced.
// -50 for a null produced pointer, record, samples or output, or an
// uninitialised record (*produced is 0 on every failure); 0 frames succeed at
// once. 'otsz' when the output room is smaller than the capacity for
// `frames` or the output total would overflow; 'insz' when the input total
// would overflow; 'what' when the conversion did not produce its exact share.
[[nodiscard]] int rovuzo_audio_capture_converter_process(struct rovuzo_audio_capture_converter *cc,
	const int16_t *samples, uint32_t frames, int16_t *out, uint32_t out_capacity, uint32_t *produced);

#ifdef __cplusplus
}
#endif
