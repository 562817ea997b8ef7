// The engine's audio side outside calls: the audio bridge's registration
// and handlers, the backend-state and tone-delivery records, the
// audio-processing settings word, the transmit-gain and audio-timing
// filters, and prewarmed devices.
#pragma once

#include "engine_env.h"

#include <shim/engine_shim.h>

#include <cstdint>

namespace rovuzo::shim {

// Start-up on the SIP thread, once the modules are loaded: registers the
// bridge (when it is the driver) or reports the active driver.
void audio_backend_start();
// Start-up: registers the transmit-gain filter, and the audio-timing filter
// when its log is on.
void audio_filters_register();
// Teardown on the SIP thread: unregisters both filters and releases
// prewarmed devices.
void audio_filters_unregister();
// Teardown: unregisters the bridge when this start registered it.
void audio_backend_stop();

// The audio-processing settings word: bit 0 echo cancellation, bit 1 noise
// suppression, bits 2-3 its level, bits 4-13 the echo delay in ms (0
// automatic), bit 14 delay-agnostic mode. The echo bit is given; the rest
// is read from the environment now.
uint32_t audio_settings_word(bool echo);
// The last published word and the number of publications.
uint32_t audio_settings_published();
uint64_t audio_settings_changes();

// The stored transmit gain, 0..1.
float audio_tx_gain();
// Applies `gain` to one frame of S16LE or FLOAT samples as the transmit
// filter does.
void audio_apply_gain(int fmt, void *samples, size_t count, float gain);

// Maps a bridge route report to the backend state record's words.
struct RouteWords {
	uint32_t lifecycle;
	uint32_t availability;
	uint32_t stage;
	uint32_t failure;
};
RouteWords audio_route_words(int32_t state, int32_t reason);

// The bridge's handlers as installed at start-up (for tests).
void audio_route_state_handler(int32_t state, int32_t reason, void *arg);
void audio_tone_delivery_handler(uint32_t slot, uint64_t handle, uint32_t state, uint32_t reason, void *arg);

// Prewarm (SIP thread): 0 or the open error; release is idempotent.
int audio_prewarm();
void audio_prewarm_release();
bool audio_prewarm_active();

} // namespace rovuzo::shim
