// Echo cancellation and noise suppression for the audio bridge: one
// process-wide audio processor working on 10 ms frames of 480 signed 16-bit
// mono samples at 48000 Hz.
//
// initialize and shutdown hold the wrapper's mutex. The frame functions run on
// one processing thread and take no lock; configure, set_measured_delay_ms and
// reset are atomic stores that the processing thread applies at the start of
// its next frame. Shut down only after the processing thread has stopped.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
	ROVUZO_AUDIO_PROCESSING_STATS_VERSION = 1,
	ROVUZO_AUDIO_PROCESSING_FRAME = 480,
	ROVUZO_AUDIO_PROCESSING_MAX_DELAY_MS = 500,
};

// Presence flags of the processor's statistics.
enum {
	ROVUZO_APS_HAS_DELAY = 1u << 0,
	ROVUZO_APS_HAS_ERL = 1u << 1,
	ROVUZO_APS_HAS_ERLE = 1u << 2,
	ROVUZO_APS_HAS_RESIDUAL_ECHO = 1u << 3,
};

// Processing statistics, 152 bytes.
struct rovuzo_audio_processing_stats {
	uint32_t version; // 1
	uint32_t size;    // 152
	uint64_t render_frames;
	uint64_t capture_frames;
	uint64_t render_errors;
	uint64_t capture_errors;
	uint64_t stats_refreshes; // refreshes that found at least one value
	uint64_t config_applications;
	uint64_t reinitializations;
	uint64_t init_failures;
	uint64_t delay_errors;
	int64_t delay_ms; // reported by the processor
	int64_t echo_return_loss_mdb;
	int64_t echo_return_loss_enhancement_mdb;
	int64_t residual_echo_likelihood_ppm;
	uint32_t presence; // ROVUZO_APS_HAS_*
	uint32_t initialized;
	uint32_t echo_cancellation; // as applied; 0 before initialisation
	uint32_t noise_suppression;
	uint32_t noise_suppression_level;
	uint32_t fixed_delay_ms;
	uint32_t stream_delay_applied_ms;
	uint32_t delay_agnostic;
	uint32_t measured_delay_ms;
	uint32_t measured_delay_valid;
};

// Creates and initialises the processor from the current settings.
// 0; EALREADY (37) when initialised; ENODEV (19) when the processor cannot be
// created or initialised (counted as an initialisation failure).
[[nodiscard]] int rovuzo_audio_processing_initialize(void);

// Destroys the processor and clears the applied settings, the measured delay
// and the statistics; a no-op when not initialised.
void rovuzo_audio_processing_shutdown(void);

// Stores the settings: a negative level means moderate (1), levels above 3
// are 3, the fixed delay is capped at 500 ms. Applied at the next frame.
void rovuzo_audio_processing_configure(
	int echo_cancellation, int noise_suppression, int level, uint32_t fixed_delay_ms, int delay_agnostic);

// Stores the measured echo-path delay (capped at 500 ms) as valid.
void rovuzo_audio_processing_set_measured_delay_ms(uint32_t delay_ms);

// Forgets the measured delay and asks for a re-initialisation at the next frame.
void rovuzo_audio_processing_reset(void);

// Feeds one played frame as echo reference. 0; EINVAL (22) unless samples
// are given and frames is 480; EAGAIN (35) when not initialised or pending
// changes could not be applied; 100 when the processor rejected the frame.
[[nodiscard]] int rovuzo_audio_processing_process_render(const int16_t *samples, uint32_t frames);

// Processes one captured frame in place; results as for render. With both
// echo cancellation and noise suppression off the samples pass untouched.
[[nodiscard]] int rovuzo_audio_processing_process_capture(int16_t *samples, uint32_t frames);

// Fills the record; null is ignored.
void rovuzo_audio_processing_get_stats(struct rovuzo_audio_processing_stats *st);

#ifdef __cplusplus
}
#endif
