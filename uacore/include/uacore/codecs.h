// The G.722 and Opus audio codec modules. G.711 is in <uacore/g711.h>.
#pragma once

#include <uacore/mediareg.h>

#include <stddef.h>
#include <stdint.h>

struct conf;

// ---- G.722 at 64 kbit/s ("G722", payload type 9, 16 kHz audio on an 8 kHz
// RTP clock). Encoder and decoder states are created on the first update.
[[nodiscard]] int g722_encode_update(struct auenc_state **aesp, const struct aucodec *ac, struct auenc_param *prm,
	const char *fmtp, auenc_event_h *eh, void *arg);
[[nodiscard]] int g722_encode_frm(
	struct auenc_state *aes, bool *marker, uint8_t *buf, size_t *len, int fmt, const void *sampv, size_t sampc);
[[nodiscard]] int g722_decode_update(struct audec_state **adsp, const struct aucodec *ac, const char *fmtp);
[[nodiscard]] int g722_decode_frm(
	struct audec_state *ads, int fmt, void *sampv, size_t *sampc, bool marker, const uint8_t *buf, size_t len);
[[nodiscard]] int g722_module_init(struct list *aucodecl);
[[nodiscard]] int g722_module_close(void);

// ---- Opus. The module's settings come from the stack configuration at
// init; what the far end asks for (its fmtp, mirrored back in mirror mode)
// is kept with each call's encoder state, never in the module.
struct opus_param {
	uint32_t srate;  // maxplaybackrate
	int32_t bitrate; // maxaveragebitrate, or OPUS_AUTO
	int stereo;
	int cbr;
	int inband_fec;
	int dtx;
};
void opus_decode_fmtp(struct opus_param *prm, const char *fmtp);

// Reads "opus_stereo", "opus_sprop_stereo", "opus_bitrate",
// "opus_samplerate", "opus_cbr", "opus_inbandfec", "opus_dtx",
// "opus_mirror", "opus_complexity", "opus_application" and
// "opus_packet_loss" from conf (null: defaults) and registers the codec.
// EINVAL for a bad sample rate or application; ENOMEM.
[[nodiscard]] int opus_module_init(struct list *aucodecl, const struct conf *conf);
[[nodiscard]] int opus_module_close(void);
const struct aucodec *opus_codec(void);
const char *opus_fmtp(void);
uint32_t opus_complexity(void);
uint32_t opus_packet_loss(void);

[[nodiscard]] int opus_encode_update(struct auenc_state **aesp, const struct aucodec *ac, struct auenc_param *prm,
	const char *fmtp, auenc_event_h *eh, void *arg);
[[nodiscard]] int opus_encode_frm(
	struct auenc_state *aes, bool *marker, uint8_t *buf, size_t *len, int fmt, const void *sampv, size_t sampc);
[[nodiscard]] int opus_decode_update(struct audec_state **adsp, const struct aucodec *ac, const char *fmtp);
[[nodiscard]] int opus_decode_frm(
	struct audec_state *ads, int fmt, void *sampv, size_t *sampc, bool marker, const uint8_t *buf, size_t len);
[[nodiscard]] int opus_decode_pkloss(
	struct audec_state *ads, int fmt, void *sampv, size_t *sampc, const uint8_t *buf, size_t len);
// Conceals one lost frame; decodes the forward error correction that the
// next packet carries whenever it carries some (kind 2), else conceals
// (kind 1).
[[nodiscard]] int opus_decode_recovery(
	struct audec_state *ads, int fmt, void *sampv, size_t *sampc, const uint8_t *next, size_t next_len, int *kind);
// The far end's fmtp an encoder state mirrors back (empty when none).
const char *opus_encoder_mirror(const struct auenc_state *aes);
// The encoder's current bitrate, bandwidth and forced channels, for tests.
[[nodiscard]] int opus_encoder_get(const struct auenc_state *aes, int32_t *bitrate, int32_t *bandwidth,
	int32_t *channels, int32_t *fec, int32_t *loss);
