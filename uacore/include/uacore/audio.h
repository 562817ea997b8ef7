// Audio stream: the per-call audio object. It owns the call's media
// stream, the receive pipeline (<uacore/aurecv.h>), the transmit side
// (source, transmit buffer, encode filters, encoder, RTP sender), the
// telephone-event sender and receiver, and the "Audio TX" thread with its
// pacer. The user-agent core creates one per call with an audio line,
// drives it through SDP negotiation (audio_update) and releases it with
// the call (mem_deref()).
//
// Threads: everything runs on the SIP thread except the source read
// handler (the source's thread) and encoding and sending (the "Audio TX"
// thread). Lock order: encoder mutex, then transmit mutex, then the receive
// pipeline's locks. Counters read from other threads are atomics.
//
// RTP timestamps follow sampling time: a packet time that was not sent
// (underrun, failed send, discarded backlog) still moves the timestamp of
// the next packet, which then carries the marker.
//
// Every operation accepts a null audio object: int results are EINVAL,
// accessors return 0, false or null.
#pragma once

#include <base/list.h>
#include <base/thread.h>

#include <stddef.h>
#include <stdint.h>

struct audio;
struct account;
struct aucodec;
struct config;
struct config_audio;
struct list;
struct mbuf;
struct menc;
struct menc_sess;
struct mnat;
struct mnat_sess;
struct sdp_session;
struct stream;
struct stream_param;
struct audio_rx_trace_header;
struct audio_rx_trace_entry;
struct base_print_target;

// A telephone event (or in-band key) received: key character, end flag.
typedef void(audio_event_h)(int key, bool end, void *arg);
// An audio level: transmit flag, level in dBov.
typedef void(audio_level_h)(bool tx, double lvl, void *arg);
// A source or device error: error number and text.
typedef void(audio_err_h)(int err, const char *str, void *arg);

// ---- statistics record (200 bytes, little-endian; every field zeroed
// first)

enum : uint32_t {
	AUDIO_AUBUF_STATS_VERSION = 2,
	AUDIO_AUBUF_STATS_SIZE = 200,
};

struct audio_aubuf_stats {
	uint32_t version; // 2
	uint32_t size;    // 200
	uint64_t tx_overruns;
	uint64_t tx_underruns;
	uint64_t tx_cur_sz; // bytes, 0 without a buffer
	uint64_t rx_overruns;
	uint64_t rx_underruns;
	uint64_t rx_silence_samples; // per channel
	uint64_t rx_short_reads;
	uint64_t rx_filling_reads;
	uint64_t rx_skips;
	uint64_t rx_cur_sz;
	uint64_t rx_max_sz;
	uint64_t rx_busy_reads;
	uint64_t rx_reads_without_buffer;
	uint64_t rx_decoded;
	uint64_t rx_conceal_requests;
	uint64_t rx_codec_conceals;
	uint64_t rx_fec_attempts;
	uint64_t rx_g711_repeats;
	uint64_t rx_silence_fills;
	uint64_t rx_conceal_errors;
	uint64_t rtcp_report_blocks; // about our SSRC
	uint64_t rtcp_fraction_lost; // of the last such block, 0..255
	uint64_t rtcp_seen;          // 1 once such a block was seen
	uint64_t rx_fec_restored;
};
static_assert(sizeof(struct audio_aubuf_stats) == 200, "audio statistics record size");

// ---- transmit pacer: decides when the next packet is due. A value inside
// the audio object; every operation except init, close and the stage name
// expects the transmit mutex held.

// The clock the pacer reads, in ms; monotonic unless a test gives its own.
// Timed waits always run on CLOCK_MONOTONIC, so a stepped wall clock never
// stalls or bursts the transmit thread.
typedef uint64_t(audio_tx_clock_h)(void *arg);

enum audio_tx_wait_result : int {
	AUDIO_TX_WAIT_STOP = 0,
	AUDIO_TX_WAIT_SEND = 1,
	AUDIO_TX_WAIT_NOT_YET = 2,
	AUDIO_TX_WAIT_SEND_FALLBACK = 3,
	AUDIO_TX_WAIT_FAILED = 4,
};

enum audio_tx_wait_stage : uint32_t {
	AUDIO_TX_STAGE_NONE = 0,
	AUDIO_TX_STAGE_TIMESPEC = 1,
	AUDIO_TX_STAGE_WAIT = 2,
	AUDIO_TX_STAGE_TIMEDWAIT = 3,
};

struct audio_tx_wait_failure {
	uint32_t stage;
	int32_t code;
};

struct audio_tx_pacer {
	pthread_cond_t cond;
	uint64_t deadline; // ms, 0 = not set
	uint64_t wait_failures;
	uint32_t last_stage;
	int32_t last_code;
	uint32_t ptime; // last packet time advanced by, bounds a backward clock step
	uint8_t initialised;
	uint8_t running;
	uint8_t stopping;
	uint8_t source_ready;
	uint8_t fallback;
	audio_tx_clock_h *clock;
	void *clock_arg;
};

// Zeroes the pacer and creates its condition (monotonic clock). EINVAL for
// a null pacer, ENOMEM when the condition cannot be made.
[[nodiscard]] int audio_tx_pacer_init(struct audio_tx_pacer *p);
void audio_tx_pacer_close(struct audio_tx_pacer *p);
// Null clock: the stack's monotonic clock.
void audio_tx_pacer_set_clock(struct audio_tx_pacer *p, audio_tx_clock_h *clock, void *arg);
uint64_t audio_tx_pacer_now(const struct audio_tx_pacer *p);
// 1 when started; 0 when not initialised or already running.
[[nodiscard]] int audio_tx_pacer_start_locked(struct audio_tx_pacer *p);
// 1 when the caller must join the thread; 0 unless initialised, running
// and not stopping.
[[nodiscard]] int audio_tx_pacer_stop_locked(struct audio_tx_pacer *p);
void audio_tx_pacer_joined_locked(struct audio_tx_pacer *p);
void audio_tx_pacer_source_frame_locked(struct audio_tx_pacer *p, bool ready);
void audio_tx_pacer_wake_locked(struct audio_tx_pacer *p);
bool audio_tx_pacer_running_locked(const struct audio_tx_pacer *p);
bool audio_tx_pacer_stopping_locked(const struct audio_tx_pacer *p);
// Waits for the next packet with mtx held (released only inside the
// condition wait); one of enum audio_tx_wait_result. fail may be null.
[[nodiscard]] int audio_tx_pacer_wait_locked(struct audio_tx_pacer *p, mtx_t *mtx, struct audio_tx_wait_failure *fail);
// Moves the deadline by ptime after a packet; a thread that fell behind
// does not catch up with a burst.
void audio_tx_pacer_advance_locked(struct audio_tx_pacer *p, uint32_t ptime, uint64_t now);
// "timespec", "condition-wait", "condition-timedwait", else "none".
const char *audio_tx_pacer_error_stage_name(uint32_t stage);

// ---- audio stream

// Creates the audio object and its media stream, appended to streaml.
// prm: the stream parameters; cfg: the stack configuration (its audio
// section is copied); acc may be null; ptime 1..60 ms; aucodecl: the
// codecs to offer (struct aucodec elements). 0; EINVAL for a null out
// pointer, configuration, or a codec with a clock rate below 8000 or no
// channels; ENOTSUP (45) for a packet time out of range; ENOMEM;
// the stream's error. Nothing is created on error.
[[nodiscard]] int audio_alloc(struct audio **ap, struct list *streaml, const struct stream_param *prm,
	const struct config *cfg, struct account *acc, struct sdp_session *sdp_sess, const struct mnat *mnat,
	struct mnat_sess *mnat_sess, const struct menc *menc, struct menc_sess *menc_sess, uint32_t ptime,
	const struct list *aucodecl, bool offerer, audio_event_h *eventh, audio_level_h *levelh, audio_err_h *errh,
	void *arg);

// Applies the negotiated SDP: decoder and encoder of the first remote
// format we support, receive and send as the direction allows. 0 also
// when the line is disabled (everything stops); the start error.
[[nodiscard]] int audio_update(struct audio *a);
// Stops transmit, disables receive, stops the receive pipeline.
void audio_stop(struct audio *a);
struct stream *audio_strm(const struct audio *a);
bool audio_started(const struct audio *a);
[[nodiscard]] int audio_encoder_set(struct audio *a, const struct aucodec *ac, int pt_tx, const char *params);
[[nodiscard]] int audio_decoder_set(struct audio *a, const struct aucodec *ac, int pt_rx, const char *params);
// Key 4 ends the digit being sent; any other key starts one. EINVAL for an
// unknown key; the sender's error.
[[nodiscard]] int audio_send_digit(struct audio *a, char key);
void audio_mute(struct audio *a, bool muted);
bool audio_ismuted(const struct audio *a);
[[nodiscard]] int audio_set_conference(struct audio *a, bool conference);
bool audio_is_conference(const struct audio *a);
// The encoder (tx) or decoder codec.
const struct aucodec *audio_codec(const struct audio *a, bool tx);
// Applies the remote "ptime" and "extmap".
[[nodiscard]] int audio_sdp_attr_decode(struct audio *a);
// Offers the audio-level header extension.
[[nodiscard]] int audio_enable_level(struct audio *a);
[[nodiscard]] int audio_set_source(struct audio *a, const char *mod, const char *device);
[[nodiscard]] int audio_set_player(struct audio *a, const char *mod, const char *device);
// Keeps module and device names for the next source or player start.
void audio_set_devicename(struct audio *a, const char *src, const char *play);
// Sets both filter chains up anew from the filter registry, for a running
// stream after a filter was enabled or disabled (nothing is built before
// the stream has its encoder and decoder). EINVAL without audio.
[[nodiscard]] int audio_filters_rebuild(struct audio *a);
// 0; ENODEV (19) when a device did not come back; the source error.
[[nodiscard]] int audio_restart_devices(struct audio *a);
// EINVAL without pacer; ENOENT not started or no transmit buffer; EBUSY
// while stopping; the thread creation error.
[[nodiscard]] int audio_restart_tx(struct audio *a);
bool audio_source_is_active(const struct audio *a);
uint64_t audio_source_frames(const struct audio *a);
uint64_t audio_tx_silence_packets(const struct audio *a);
uint64_t audio_tx_wait_errors(struct audio *a);
// Standing-backlog drop events and dropped milliseconds.
uint64_t audio_tx_backlog_drops(const struct audio *a);
uint64_t audio_tx_backlog_dropped_ms(const struct audio *a);
// EINVAL for a null audio or record; the receive pipeline's error.
[[nodiscard]] int audio_get_aubuf_stats(struct audio *a, struct audio_aubuf_stats *st);
[[nodiscard]] int audio_diagnostic_trace_set_detailed(struct audio *a, bool on);
[[nodiscard]] int audio_diagnostic_trace_drain(
	struct audio *a, struct audio_rx_trace_header *hdr, struct audio_rx_trace_entry *entries, size_t capacity);
const struct config_audio *audio_config(const struct audio *a);
struct aurecv *audio_aurecv(const struct audio *a);
[[nodiscard]] int audio_debug(struct base_print_target *pt, const void *a);
void audio_level_put(const struct audio *a, bool tx, double lvl);
void audio_call_telev_handler(const struct audio *a, int key, bool end);

// For tests: the clock of the transmit pacer (before the source starts).
void audio_set_tx_clock(struct audio *a, audio_tx_clock_h *clock, void *arg);
// For tests: what sends each audio packet in place of stream_send (null
// restores it). Called with the transmit mutex held.
typedef int(audio_send_h)(struct stream *strm, bool ext, bool marker, int pt, uint32_t ts, struct mbuf *mb);
void audio_set_send_handler(struct audio *a, audio_send_h *sendh);
