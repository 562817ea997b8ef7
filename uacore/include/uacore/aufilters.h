// Audio filter modules of the media registries:
//
// - "mixminus": local conference; each stream in conference sends its own
//   captured audio plus what every other stream in conference received.
// - "in_band_dtmf": plays DTMF tones into a call's outgoing audio and
//   reports tones detected in its received audio as telephone events.
// - "auresamp": converts frames to the rate, channels and format the next
//   stage expects.
// - "webrtc_aec": echo cancellation and noise suppression.
//
// Init and close, updates and commands run on the SIP thread; encoders on
// the audio transmit thread of their stream, decoders on its receive
// thread. The module-wide lists of filter states are guarded by a module
// mutex, so streams may come and go while other streams' media threads
// walk them.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct audio;
struct base_print_target;
struct call;
struct conf;

int mixminus_module_init(void);
int mixminus_module_close(void);

int in_band_dtmf_module_init(void);
int in_band_dtmf_module_close(void);
// Queues the digits of seq (0-9, *, #, A-D, any case; others are skipped
// with a warning) on the outgoing audio of the stream au: each 100 ms of
// tone and 100 ms of silence, after what is already pending. EINVAL
// without a sequence or when au has no in-band DTMF state.
int in_band_dtmf_send(const struct audio *au, const char *seq);
// The "in_band_dtmf_send <sequence>" command (arg: struct cmd_arg): to the
// call its data names, else to the one established call not on hold; with
// no such call, or several, it refuses (EINVAL) rather than guess.
int in_band_dtmf_cmd_send(struct base_print_target *pt, void *arg);
// Samples still pending on au's outgoing audio (for tests and logs).
size_t in_band_dtmf_pending(const struct audio *au);

int auresamp_module_init(void);
int auresamp_module_close(void);

// Reads the "webrtc_aec_*" settings from conf (null: defaults).
int webrtc_aec_module_init(const struct conf *conf);
int webrtc_aec_module_close(void);
// The configured stream delay in ms (0 = automatic).
uint32_t webrtc_aec_get_delay_ms(void);
bool webrtc_aec_is_delay_agnostic(void);
// The settings as read: noise-suppression level 0 low .. 3 very high, the
// metrics interval in ms.
int webrtc_aec_ns_level(void);
uint32_t webrtc_aec_log_interval_ms(void);
// The level of a "webrtc_aec_noise_suppression_level" text: 0 low,
// 1 moderate, 2 high, 3 very high.
int webrtc_aec_parse_ns_level(const char *text);
