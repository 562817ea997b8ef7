// Audio receiver: the receive half of an audio stream. The stream's RTP
// receiver hands it every packet taken from the jitter buffer with the
// number of packets lost just before it. The receiver checks the payload
// type, reads the audio-level extension, extends the RTP timestamp,
// conceals the lost packets (codec concealment, Opus forward error
// correction from the packet that follows, attenuated repetition for
// G.711, or silence), decodes, runs the decode filters and writes the
// frames into the receive audio buffer, from which the player reads on its
// own thread.
//
// Packets and commands are serialised by the receiver's main mutex; a
// second mutex guards the receive buffer's existence and is only tried by
// the player, which therefore never waits for the network path (a busy
// mutex costs one frame of silence and one count). No allocation per
// packet: decoding uses two fixed 5760-sample buffers.
//
// Reference counted: mem_deref() closes the player and frees everything.
#pragma once

#include <base/auframe.h>
#include <base/list.h>
#include <base/rtp.h>

#include <stddef.h>
#include <stdint.h>

struct aurecv;
struct aucodec;
struct aufilt_dec_st;
struct audio_rx_trace;
struct audio_aubuf_stats;
struct config_audio;
struct mbuf;
struct base_print_target;

enum : size_t { AURECV_MAX_SAMPC = 5760 };

// The receiver's counters, as the statistics record carries them.
struct aurecv_stats {
	uint64_t rx_overruns, rx_underruns, rx_silence_samples, rx_short_reads, rx_filling_reads, rx_skips;
	uint64_t rx_cur_sz, rx_max_sz;
	uint64_t busy_reads, reads_without_buffer;
	uint64_t decoded, conceal_requests, codec_conceals, fec_attempts, g711_repeats, silence_fills, conceal_errors,
		fec_restored;
	uint64_t ts_backwards;
};

// cfg is kept by reference and must outlive the receiver. sampc: samples
// per frame (at most 5760); ptime in ms. EINVAL without out pointer or
// configuration, or sampc 0; ENOMEM.
[[nodiscard]] int aurecv_alloc(struct aurecv **arp, const struct config_audio *cfg, size_t sampc, uint32_t ptime);

// Handles one packet. *drop in: decode without playing; out: set when the
// payload type is not the decoder's (the packet is not for us), cleared
// otherwise. Nothing for a null receiver, header or payload.
void aurecv_receive(struct aurecv *ar, const struct rtp_header *hdr, struct rtpext *extv, size_t extc, struct mbuf *mb,
	unsigned lostc, bool *drop);
// Forgets timestamps and concealment state and flushes the buffer.
void aurecv_reset(struct aurecv *ar);
// Flushes the buffer and the decode filter list; forgets concealment state.
void aurecv_flush(struct aurecv *ar);

// Sets the decoder (releases the old state when the codec changes) and the
// accepted payload type. EINVAL without receiver or codec; the codec's
// decoder-update error.
[[nodiscard]] int aurecv_decoder_set(struct aurecv *ar, const struct aucodec *ac, int pt, const char *fmtp);
// -1, null, false, false for a null receiver.
int aurecv_payload_type(const struct aurecv *ar);
const struct aucodec *aurecv_codec(const struct aurecv *ar);
bool aurecv_filt_empty(const struct aurecv *ar);
bool aurecv_player_started(const struct aurecv *ar);
// Releases the decode filters (a rebuild sets them up anew).
void aurecv_filt_flush(struct aurecv *ar);
// Appends a decode filter state (the receiver owns it from now on).
void aurecv_filt_append(struct aurecv *ar, struct aufilt_dec_st *ds);

// Audio-level extension id (0 = none).
void aurecv_set_extmap(struct aurecv *ar, uint8_t id);
// Player module and device names; ENOMEM.
[[nodiscard]] int aurecv_set_module(struct aurecv *ar, const char *module);
[[nodiscard]] int aurecv_set_device(struct aurecv *ar, const char *device);
// Stage-4 entries go to this trace (null: none).
void aurecv_set_audio_trace(struct aurecv *ar, struct audio_rx_trace *trace);

// Opens the player from the list when none is open, a decoder is set and
// a module is registered. Always 0 (a failure is logged):
// aurecv_player_started() tells.
[[nodiscard]] int aurecv_start_player(struct aurecv *ar, struct list *auplayl);
// Closes the player and clears the decoder codec.
void aurecv_stop(struct aurecv *ar);
// Closes the player only.
void aurecv_stop_auplay(struct aurecv *ar);

// The player's write handler, for players driven by hand (tests).
void aurecv_read_frame(struct aurecv *ar, struct auframe *af);

// Fills the receive part of the record. EINVAL without receiver or record;
// the buffer's statistics error.
[[nodiscard]] int aurecv_get_audio_stats(struct aurecv *ar, struct audio_aubuf_stats *st);
// All counters (for tests and the debug dump).
[[nodiscard]] int aurecv_stats(struct aurecv *ar, struct aurecv_stats *st);
// The last audio level in dBov and whether one was received.
bool aurecv_level(const struct aurecv *ar, double *level);
// Receive buffer fill in bytes (0 without one).
size_t aurecv_buffered(struct aurecv *ar);

[[nodiscard]] int aurecv_debug(struct base_print_target *pt, const void *ar);
// "audio rx pipeline:  %10s <--- aubuf <--- filters... <--- decoder"
[[nodiscard]] int aurecv_print_pipeline(struct base_print_target *pt, const void *ar);
