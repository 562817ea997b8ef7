// Tone bus: short prepared sounds (ringback, call waiting, progress tones,
// keypad tones, ringtone) mixed into the audio bridge's output next to call
// audio, with sample-exact start and end reports.
//
// Invariant: each of the five slots plays at most one tone. A new tone is
// written into the slot's idle buffer while the render callback keeps
// mixing the other one, so starting a tone never blocks the callback and
// never mixes two tones of one slot. Every accepted tone ends in exactly one
// final report (completed, failed or stopped) through the bridge's
// tone-delivery handler, which is never called with a bridge lock held;
// the started report, when the tone got that far, comes before it.
// Handles grow for the life of the process, across registrations.
//
// Results are 0 or an RV_* error number (<base/errnum.h>).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
	ROVUZO_TONE_SLOTS = 5,            // 0 ringback, 1 call waiting, 2 progress, 3 keypad, 4 ringtone
	ROVUZO_TONE_MAX_SAMPLES = 720000, // 15 s at 48000 Hz
};

// Delivery states.
enum {
	ROVUZO_TONE_STARTED = 1,   // the mixer took the first samples
	ROVUZO_TONE_COMPLETED = 2, // a non-looping tone played to its end
	ROVUZO_TONE_FAILED = 3,
	ROVUZO_TONE_STOPPED = 4,
};

// Delivery reasons.
enum {
	ROVUZO_TONE_REASON_NONE = 0,
	ROVUZO_TONE_REASON_NO_ROUTE = 1,
	ROVUZO_TONE_REASON_DEVICE_MISSING = 2,
	ROVUZO_TONE_REASON_BRIDGE_FAILED = 3,
	ROVUZO_TONE_REASON_REPLACED = 4,
	ROVUZO_TONE_REASON_STOPPED = 5,
	ROVUZO_TONE_REASON_SHUTDOWN = 6,
};

// 1 when the bridge is registered and has published a route with an output
// side; else 0.
int rovuzo_audio_tone_bus_is_ready(void);

// Plays `count` mono 16-bit 48 kHz samples (copied) in `slot`, replacing the
// slot's tone (reported stopped, reason 4). Each sample is scaled by
// min(gain, 4). *handle is set to 0 first, then to the new tone's handle.
// EINVAL: null handle or samples, slot above 4, count 0, negative or NaN
// gain; EMSGSIZE: count above 720000; EAGAIN: bridge not registered; EIO:
// bridge failed; EOVERFLOW: handles exhausted.
[[nodiscard]] int rovuzo_audio_tone_bus_play_tracked(
	uint32_t slot, const int16_t *samples, uint32_t count, int loop, uint64_t *handle, float gain);

// Stops the tone `handle` in `slot` (reported stopped, reason 5). 1 when it
// was playing there, else 0 (also for handle 0, a slot outside 0..4 or an
// unregistered bridge).
int rovuzo_audio_tone_bus_stop_tracked(int32_t slot, uint64_t handle);

// Stops every tone (reported stopped, reason 5). 0.
int rovuzo_audio_tone_bus_stop_all(void);

#ifdef __cplusplus
}
#endif
