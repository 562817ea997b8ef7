// Audio sample formats, audio frames, sample conversion and level
// measurement.
//
// A frame describes one block of interleaved samples that someone else
// owns: format, rate, channel count, sample count (all channels together),
// a capture or playout timestamp in microseconds (0 = none) and a cached
// level in dBov (AULEVEL_UNDEF until computed).
#pragma once

#include <stddef.h>
#include <stdint.h>

enum aufmt : int {
	AUFMT_S16LE = 0,
	AUFMT_S32LE = 1,
	AUFMT_PCMA = 2,
	AUFMT_PCMU = 3,
	AUFMT_FLOAT = 4,
	AUFMT_S24_3LE = 5,
	AUFMT_RAW = 6,
};

constexpr double AULEVEL_UNDEF = -128.0;
constexpr double AULEVEL_MIN = -96.0;
constexpr double AULEVEL_MAX = 0.0;

struct auframe {
	enum aufmt fmt;
	uint32_t srate;
	void *sampv;
	size_t sampc;
	uint64_t timestamp; // µs, 0 = none
	double level;       // dBov, AULEVEL_UNDEF = not computed
	uint16_t id;        // source identifier
	uint8_t ch;
};

// Bytes per sample of a format; 0 for an unknown format.
size_t aufmt_sample_size(enum aufmt fmt);
// "S16LE", "S32LE", "PCMA", "PCMU", "FLOAT", "S24_3LE", "RAW"; "???" else.
const char *aufmt_name(enum aufmt fmt);

// Clears the frame and sets the given fields; level AULEVEL_UNDEF. An
// unknown format is reported on standard error (the frame is still set).
void auframe_init(struct auframe *af, enum aufmt fmt, void *sampv, size_t sampc, uint32_t srate, uint8_t ch);
// sampc x bytes per sample (1 byte per sample for an unknown format, with
// a message on standard error); 0 for null.
size_t auframe_size(const struct auframe *af);
// Zeroes the frame's samples.
void auframe_mute(struct auframe *af);
// AULEVEL_UNDEF for RAW; otherwise the cached level, computed on first use.
double auframe_level(struct auframe *af);
// bytes x 1000000 / (bytes per sample x rate x channels); 0 when that
// product is 0.
uint64_t auframe_bytes_to_timestamp(const struct auframe *af, uint64_t n);
// rate x channels x ms / 1000.
uint32_t au_calc_nsamp(uint32_t srate, uint8_t channels, uint16_t ptime);

// S16LE to FLOAT or S24_3LE, and back. Other formats are reported on
// standard error and convert nothing; missing buffers or count 0 do nothing.
void auconv_from_s16(enum aufmt dst_fmt, void *dst_sampv, const int16_t *src_sampv, size_t sampc);
void auconv_to_s16(int16_t *dst_sampv, enum aufmt src_fmt, const void *src_sampv, size_t sampc);

// RMS level in dBov of S16LE, S32LE or FLOAT samples, limited to -96..0;
// AULEVEL_UNDEF for other formats, no samples or count 0.
double aulevel_calc_dbov(enum aufmt fmt, const void *sampv, size_t sampc);
