// G.711 audio codecs "PCMU" (µ-law, payload type 0) and "PCMA" (A-law,
// payload type 8): one byte per sample at 8000 Hz, by table lookup both
// ways. The handlers take S16LE samples only.
#pragma once

#include <uacore/mediareg.h>

#include <stddef.h>
#include <stdint.h>

uint8_t g711_lin2ulaw(int16_t l);
int16_t g711_ulaw2lin(uint8_t u);
uint8_t g711_lin2alaw(int16_t l);
int16_t g711_alaw2lin(uint8_t a);

// Codec handlers. Checks in this order: EINVAL missing pointers, ENOMEM
// room below the input count, ENOTSUP a format other than S16LE.
[[nodiscard]] int pcmu_encode(
	struct auenc_state *aes, bool *marker, uint8_t *buf, size_t *len, int fmt, const void *sampv, size_t sampc);
[[nodiscard]] int pcmu_decode(
	struct audec_state *ads, int fmt, void *sampv, size_t *sampc, bool marker, const uint8_t *buf, size_t len);
[[nodiscard]] int pcma_encode(
	struct auenc_state *aes, bool *marker, uint8_t *buf, size_t *len, int fmt, const void *sampv, size_t sampc);
[[nodiscard]] int pcma_decode(
	struct audec_state *ads, int fmt, void *sampv, size_t *sampc, bool marker, const uint8_t *buf, size_t len);

// Module init and close: registers "PCMU" then "PCMA"; close unregisters
// them in the other order.
[[nodiscard]] int g711_module_init(struct list *aucodecl);
[[nodiscard]] int g711_module_close(void);
