/*
 * Sizes audio frames and maps byte counts to time, converts samples to and from 16 bits, and
 * measures loudness. aufmt_sample_size is the base of the size and time arithmetic; it returns 0
 * for an unknown format, and its callers pick their own fallback. sampc counts the samples of all
 * channels together. auframe_init stores the caller's sample pointer without copying the samples,
 * and auframe_level keeps its result in the frame.
 */
#include <base/auframe.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

size_t aufmt_sample_size(enum aufmt fmt)
{
	switch (fmt) {
	case AUFMT_S16LE:
		return 2;
	case AUFMT_S32LE:
	case AUFMT_FLOAT:
		return 4;
	case AUFMT_PCMA:
	case AUFMT_PCMU:
	case AUFMT_RAW:
		return 1;
	case AUFMT_S24_3LE:
		return 3;
	}
	return 0;
}

const char *aufmt_name(enum aufmt fmt)
{
	switch (fmt) {
	case AUFMT_S16LE:
		return "S16LE";
	case AUFMT_S32LE:
		return "S32LE";
	case AUFMT_PCMA:
		return "PCMA";
	case AUFMT_PCMU:
		return "PCMU";
	case AUFMT_FLOAT:
		return "FLOAT";
	case AUFMT_S24_3LE:
		return "S24_3LE";
	case AUFMT_RAW:
		return "RAW";
	}
	return "???";
}

void auframe_init(struct auframe *af, enum aufmt fmt, void *sampv, size_t sampc, uint32_t srate, uint8_t ch)
{
	if (!af)
		return;
	if (aufmt_sample_size(fmt) == 0)
		std::fprintf(stderr, "auframe: init: unsupported sample format %d (%s)\n", (int)fmt, aufmt_name(fmt));
	std::memset(af, 0, sizeof(*af));
	af->fmt = fmt;
	af->sampv = sampv;
	af->sampc = sampc;
	af->srate = srate;
	af->ch = ch;
	// Marks the level as unmeasured, so auframe_level computes it on first use.
	af->level = AULEVEL_UNDEF;
}

size_t auframe_size(const struct auframe *af)
{
	if (!af)
		return 0;
	size_t sz = aufmt_sample_size(af->fmt);
	if (sz == 0) {
		std::fprintf(stderr, "auframe: size: illegal format %d (%s)\n", (int)af->fmt, aufmt_name(af->fmt));
		// An unknown format counts as one byte per sample, as in aubuf_write_auframe.
		sz = 1;
	}
	return af->sampc * sz;
}

void auframe_mute(struct auframe *af)
{
	if (af && af->sampv)
		std::memset(af->sampv, 0, auframe_size(af));
}

double auframe_level(struct auframe *af)
{
	if (!af)
		return AULEVEL_UNDEF;
	if (af->fmt == AUFMT_RAW)
		return AULEVEL_UNDEF;
	// A cached value stays even when the samples change later; setting level back to AULEVEL_UNDEF
	// forces a new measurement.
	if (af->level == AULEVEL_UNDEF)
		af->level = aulevel_calc_dbov(af->fmt, af->sampv, af->sampc);
	return af->level;
}

uint64_t auframe_bytes_to_timestamp(const struct auframe *af, uint64_t n)
{
	if (!af)
		return 0;
	// 960 bytes of S16LE at 16000 Hz mono give 960 * 1000000 / 32000 = 30000 µs; a zero rate or
	// channel count gives 0.
	const uint64_t div = (uint64_t)aufmt_sample_size(af->fmt) * af->srate * af->ch;
	return div ? n * 1000000u / div : 0;
}

uint32_t au_calc_nsamp(uint32_t srate, uint8_t channels, uint16_t ptime)
{
	// The product is widened first because it can exceed 32 bits; 44100 Hz stereo for 20 ms gives
	// 1764 samples over both channels.
	return (uint32_t)((uint64_t)srate * channels * ptime / 1000);
}

void auconv_from_s16(enum aufmt dst_fmt, void *dst_sampv, const int16_t *src_sampv, size_t sampc)
{
	if (!dst_sampv || !src_sampv || !sampc)
		return;
	switch (dst_fmt) {
	case AUFMT_FLOAT: {
		auto *f = static_cast<float *>(dst_sampv);
		for (size_t i = 0; i < sampc; ++i)
			f[i] = (float)src_sampv[i] * (1.0f / 32768.0f);
		break;
	}
	case AUFMT_S24_3LE: {
		auto *b = static_cast<uint8_t *>(dst_sampv);
		for (size_t i = 0; i < sampc; ++i) {
			const auto s = (uint16_t)src_sampv[i];
			// The 16 bits go into the top two of three little-endian bytes: 0x1234 becomes 00 34
			// 12.
			b[3 * i] = 0;
			b[3 * i + 1] = (uint8_t)(s & 0xff);
			b[3 * i + 2] = (uint8_t)(s >> 8);
		}
		break;
	}
	default:
		std::fprintf(
			stderr, "auconv: sample format %d (%s) not supported\n", (int)dst_fmt, aufmt_name(dst_fmt));
		break;
	}
}

void auconv_to_s16(int16_t *dst_sampv, enum aufmt src_fmt, const void *src_sampv, size_t sampc)
{
	if (!dst_sampv || !src_sampv || !sampc)
		return;
	switch (src_fmt) {
	case AUFMT_FLOAT: {
		const auto *f = static_cast<const float *>(src_sampv);
		for (size_t i = 0; i < sampc; ++i) {
			double v = (double)f[i] * 2147483648.0;
			// Full scale 1.0 would be 2147483648, one beyond int32_t; clamped and shifted it gives
			// 32767, while 0.5 gives 16384.
			v = std::clamp(v, -2147483648.0, 2147483647.0);
			const auto s = (int32_t)std::lrint(v);
			dst_sampv[i] = (int16_t)(s >> 16);
		}
		break;
	}
	case AUFMT_S24_3LE: {
		const auto *b = static_cast<const uint8_t *>(src_sampv);
		for (size_t i = 0; i < sampc; ++i)
			dst_sampv[i] = (int16_t)(uint16_t)(b[3 * i + 1] | (b[3 * i + 2] << 8));
		break;
	}
	default:
		std::fprintf(
			stderr, "auconv: sample format %d (%s) not supported\n", (int)src_fmt, aufmt_name(src_fmt));
		break;
	}
}

double aulevel_calc_dbov(enum aufmt fmt, const void *sampv, size_t sampc)
{
	if (!sampv || !sampc)
		return AULEVEL_UNDEF;
	double rms = 0;
	switch (fmt) {
	case AUFMT_S16LE: {
		const auto *s = static_cast<const int16_t *>(sampv);
		double acc = 0;
		for (size_t i = 0; i < sampc; ++i)
			acc += (double)s[i] * s[i];
		// Dividing by full scale makes a square wave at 32767 come out as 1, which is 0 dB.
		rms = std::sqrt(acc / (double)sampc) / 32767.0;
		break;
	}
	case AUFMT_S32LE: {
		const auto *s = static_cast<const int32_t *>(sampv);
		double acc = 0;
		for (size_t i = 0; i < sampc; ++i)
			acc += (double)s[i] * s[i];
		rms = std::sqrt(acc / (double)sampc) / 2147483647.0;
		break;
	}
	case AUFMT_FLOAT: {
		const auto *f = static_cast<const float *>(sampv);
		double acc = 0;
		for (size_t i = 0; i < sampc; ++i)
			acc += (double)f[i] * f[i];
		rms = std::sqrt(acc / (double)sampc);
		break;
	}
	default:
		std::fprintf(stderr, "aulevel: sample format not supported (%s)\n", aufmt_name(fmt));
		return AULEVEL_UNDEF;
	}
	// log10 of 0 is minus infinity, so all-zero samples are answered here. An rms of 0.1 gives -20
	// dB before clamping.
	if (rms <= 0)
		return AULEVEL_MIN;
	return std::clamp(20.0 * std::log10(rms), AULEVEL_MIN, AULEVEL_MAX);
}
