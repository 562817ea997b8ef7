// Audio bridge: the engine's default audio backend. One process-wide object
// that registers with the user-agent core as both an audio source and an
// audio player named "rovuzo_bridge" and moves all call audio between the
// core and one device route (a capture stream and a playback stream on the
// sound server). Everything runs at 48000 Hz mono signed 16-bit in 10 ms
// frames of 480 samples; up to 8 sources and 8 players share the route.
//
// Invariant: while registered, a device thread owns the route (opens,
// reconfigures, retries, keeps the output 1.5 s after the last user, closes)
// and a media pump thread feeds players' playout rings, aligns capture with
// what was played, runs echo cancellation and noise suppression and hands
// each processed frame to every source. Once the failure latch is set it is
// never cleared: nothing is opened again for the life of the process.
//
// Results are 0 or an RV_* error number (<base/errnum.h>).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct list;

// Module name the bridge registers its source and player under.
#define ROVUZO_AUDIO_BRIDGE_NAME "rovuzo_bridge"

enum {
	ROVUZO_AUDIO_BRIDGE_MAX_SOURCES = 8,
	ROVUZO_AUDIO_BRIDGE_MAX_PLAYERS = 8,
	ROVUZO_AUDIO_BRIDGE_DEVICE_NAME_MAX = 512, // names of 512 bytes or more are refused
	ROVUZO_AUDIO_BRIDGE_STATS_VERSION = 4,
	ROVUZO_AUDIO_BRIDGE_STATS_SIZE = 752,
};

// Route states passed to the route-state handler.
enum {
	ROVUZO_BRIDGE_ROUTE_IDLE = 0,
	ROVUZO_BRIDGE_ROUTE_OPENING = 1,
	ROVUZO_BRIDGE_ROUTE_RUNNING = 2,
	ROVUZO_BRIDGE_ROUTE_RETRYING = 3,   // reasons 1, 4, 6
	ROVUZO_BRIDGE_ROUTE_FAILED = 4,     // reasons 5, 6
	ROVUZO_BRIDGE_ROUTE_NO_CAPTURE = 5, // reason 2
	ROVUZO_BRIDGE_ROUTE_NO_RENDER = 6,  // reason 3
	ROVUZO_BRIDGE_ROUTE_RECONFIGURE = 8,
	ROVUZO_BRIDGE_ROUTE_STANDBY = 9,
};

// Reasons passed with a route state.
enum {
	ROVUZO_BRIDGE_REASON_NONE = 0,
	ROVUZO_BRIDGE_REASON_OPEN_FAILED = 1,
	ROVUZO_BRIDGE_REASON_CAPTURE_MISSING = 2,
	ROVUZO_BRIDGE_REASON_RENDER_MISSING = 3,
	ROVUZO_BRIDGE_REASON_EXCLUSIVE = 4,
	ROVUZO_BRIDGE_REASON_EXHAUSTED = 5,
	ROVUZO_BRIDGE_REASON_BRIDGE_FAILED = 6,
};

// {sum ns, count, maximum ns}
struct rovuzo_audio_bridge_timing {
	uint64_t sum_ns;
	uint64_t count;
	uint64_t max_ns;
};

// Statistics record, version 4, 752 bytes. Counters only grow between two
// registrations (registration resets them). Route facts (route generation,
// transport classes, nominal rates, converted flags, duplex, route id) are
// 0 unless the route runs; route generation then falls back to the current
// device generation. Transport classes: 0 other, 1 built-in, 2 USB,
// 3 Bluetooth, 4 virtual, 5 aggregate.
struct rovuzo_audio_bridge_stats {
	uint64_t route_generation;                                // 0
	uint64_t render_calls;                                    // 8
	uint64_t capture_calls;                                   // 16
	uint64_t rendered_frames;                                 // 24
	uint64_t converted_frames;                                // 32
	uint64_t underrun_frames;                                 // 40
	uint64_t underrun_calls;                                  // 48
	uint64_t short_player_reads;                              // 56
	uint64_t player_overflows;                                // 64
	uint64_t render_reference_write_failures;                 // 72
	uint64_t reserved80;                                      // 80
	uint64_t limited_calls;                                   // 88
	uint64_t attenuated_frames;                               // 96
	uint64_t clipped_samples;                                 // 104
	uint64_t peak_mix;                                        // 112
	uint64_t capture_ring_failures;                           // 120
	uint64_t empty_conversions;                               // 128
	uint64_t render_gaps;                                     // 136
	uint64_t capture_gaps;                                    // 144
	uint64_t hal_operation_failures;                          // 152
	uint64_t render_side_failures;                            // 160
	uint64_t capture_side_failures;                           // 168
	uint64_t route_failures;                                  // 176
	uint64_t min_render_frames;                               // 184
	uint64_t max_render_frames;                               // 192
	uint64_t min_capture_frames;                              // 200
	uint64_t max_capture_frames;                              // 208
	uint64_t render_interval_sum_ns;                          // 216
	uint64_t render_interval_max_ns;                          // 224
	uint64_t capture_interval_sum_ns;                         // 232
	uint64_t capture_interval_max_ns;                         // 240
	uint64_t compensated_frames;                              // 248
	uint64_t compensated_input_samples;                       // 256
	uint64_t compensated_output_samples;                      // 264
	uint64_t reserved272;                                     // 272
	uint64_t extra_samples;                                   // 280
	uint32_t players;                                         // 288
	uint32_t sources;                                         // 292
	uint32_t capture_transport;                               // 296
	uint32_t render_transport;                                // 300
	uint32_t capture_nominal_rate;                            // 304
	uint32_t render_nominal_rate;                             // 308
	uint32_t capture_converted;                               // 312
	uint32_t render_converted;                                // 316
	uint32_t route_running;                                   // 320
	uint32_t duplex_same_device;                              // 324
	uint32_t version;                                         // 328: 4
	uint32_t size;                                            // 332: 752
	uint64_t route_id;                                        // 336
	uint64_t compensated_frames2;                             // 344
	uint64_t stretched_frames;                                // 352
	uint64_t squeezed_frames;                                 // 360
	int64_t drift_estimate_ns;                                // 368
	uint64_t delay_updates;                                   // 376
	uint64_t timestamp_delay_updates;                         // 384
	uint64_t over_limit_delays;                               // 392
	uint64_t resyncs;                                         // 400
	uint64_t capture_samples_dropped;                         // 408
	uint64_t render_reference_samples_dropped;                // 416
	uint64_t head_mismatches;                                 // 424
	uint64_t capture_timestamp_faults;                        // 432
	uint64_t render_timestamp_faults;                         // 440
	uint64_t tones_failed_waiting;                            // 448
	uint64_t pump_signals;                                    // 456
	uint64_t pump_signal_failures;                            // 464
	uint64_t late_wakeups;                                    // 472
	uint64_t render_intervals;                                // 480
	uint64_t capture_intervals;                               // 488
	uint32_t measured_delay_ms;                               // 496
	uint32_t padding500;                                      // 500
	uint64_t open_attempts;                                   // 504
	uint64_t exhausted_routes;                                // 512
	uint64_t capture_missing;                                 // 520
	uint64_t render_missing;                                  // 528
	uint64_t capture_notifications;                           // 536
	uint64_t notification_queue_failures;                     // 544
	uint64_t reserved552[3];                                  // 552
	uint64_t last_route_report;                               // 576: state low 32 bits, reason high 32 bits
	struct rovuzo_audio_bridge_timing render_callback;        // 584
	struct rovuzo_audio_bridge_timing capture_callback;       // 608
	struct rovuzo_audio_bridge_timing open_duration;          // 632
	struct rovuzo_audio_bridge_timing start_duration;         // 656
	struct rovuzo_audio_bridge_timing capture_first_callback; // 680
	struct rovuzo_audio_bridge_timing render_first_callback;  // 704
	struct rovuzo_audio_bridge_timing route_outage;           // 728
};

typedef void (*rovuzo_audio_bridge_route_state_fn)(int32_t state, int32_t reason, void *arg);
typedef void (*rovuzo_audio_bridge_tone_delivery_fn)(
	uint32_t slot, uint64_t handle, uint32_t state, uint32_t reason, void *arg);

// Registers the bridge's player and source with the core's lists, starts
// the device thread and the media pump. EINVAL for a null list (before any
// other check); EIO when the once-only set-up failed or the failure latch is
// set; EALREADY when registered; EBUSY while a source or player of an
// earlier registration is still attached; ENOMEM; the audio processor's
// result; EIO when the pump semaphore cannot be made; the core's
// registration result; a thread-creation error. A failed registration
// releases everything it made. Resets every statistic.
[[nodiscard]] int rovuzo_audio_bridge_register(struct list *ausrcl, struct list *auplayl);

// Stops both threads (the route is closed), detaches every source and
// player (waiting until no bridge thread holds one), removes the
// registrations and shuts the audio processor down. Clears both handlers
// first. A no-op when not registered.
void rovuzo_audio_bridge_unregister(void);

// Selects the capture and playback devices: "default" (any case) or empty
// for the server's default device, "uid:" + the server's device name, or a
// device description compared without regard to case. NULL or "" keeps the
// stored name. 0; ENAMETOOLONG for a name of 512 bytes or more (nothing
// changed); EAGAIN when not registered; EIO when the failure latch is set;
// EOVERFLOW when the device generation is exhausted (latches failure).
[[nodiscard]] int rovuzo_audio_bridge_set_devices(const char *capture, const char *playback);

// Replace the handler (NULL removes it). On return the previous handler is
// not running and will not be called again. Handlers must not call these
// setters. The route-state handler runs on the device thread, or on the
// thread that latched the failure.
void rovuzo_audio_bridge_set_route_state_handler(rovuzo_audio_bridge_route_state_fn handler, void *arg);
void rovuzo_audio_bridge_set_tone_delivery_handler(rovuzo_audio_bridge_tone_delivery_fn handler, void *arg);

// Text of the stage of the latest failed open step ("capture-resolve" ..
// "render-start"), NULL when none; *status (when given) gets its status,
// 0 when none. Never cleared. Statuses: the stream backend's RV_* error
// ("capture-start"/"render-start": the stream could not be opened),
// '!dev' 0x21646576 (no such device), '!siz' 0x2173697a (no devices, empty
// "uid:"), -108 (no unit handle or registry entry left), -10868 (the device
// format cannot be used), or the capture converter's result
// ("capture-storage").
const char *rovuzo_audio_bridge_last_open_failure(int32_t *status);

// Fills the record (version 4, size 752); NULL is ignored. Any thread, also
// while unregistered (then the values of the last registration).
void rovuzo_audio_bridge_get_stats(struct rovuzo_audio_bridge_stats *st);

#ifdef __cplusplus
}

static_assert(sizeof(rovuzo_audio_bridge_stats) == ROVUZO_AUDIO_BRIDGE_STATS_SIZE);
static_assert(offsetof(rovuzo_audio_bridge_stats, players) == 288);
static_assert(offsetof(rovuzo_audio_bridge_stats, version) == 328);
static_assert(offsetof(rovuzo_audio_bridge_stats, route_id) == 336);
static_assert(offsetof(rovuzo_audio_bridge_stats, measured_delay_ms) == 496);
static_assert(offsetof(rovuzo_audio_bridge_stats, last_route_report) == 576);
static_assert(offsetof(rovuzo_audio_bridge_stats, route_outage) == 728);
#endif
