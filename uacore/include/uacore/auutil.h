// Audio utilities on signed 16-bit samples: a FIR low-pass, an
// integer-ratio resampler, WAV file reading and writing, DTMF tones and a
// Goertzel DTMF detector.
//
// None of these objects locks: each belongs to one thread at a time.
#pragma once

#include <base/auframe.h>

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

struct mbuf;

// ---- FIR filter

enum : size_t { FIR_MAX_HISTORY = 256 };

struct fir {
	int16_t history[FIR_MAX_HISTORY];
	unsigned index;
};

void fir_reset(struct fir *fir);
// Filters inc interleaved samples of ch channels (each channel on its own,
// as taps step by the channel count); outv may equal inv. Does nothing
// unless ch x tapc is a power of two of at most 256. Output = sum of taps x
// past samples, shifted right by 15, saturated to 16 bits.
void fir_filter(
	struct fir *fir, int16_t *outv, const int16_t *inv, size_t inc, unsigned ch, const int16_t *tapv, size_t tapc);

// ---- resampler

// Converts by an integer rate ratio and between mono and stereo: up by
// repeating samples, down by keeping every ratio-th sample (stereo to mono
// averages the pair), low-pass filtered with one of three 32-tap tables.
// Only the samples kept are filtered: going down, the filter runs at the
// kept positions alone; going up, each output sample takes one product per
// run of repeated samples under the taps (the taps of a run summed), which
// gives the same integers as filtering every repeated sample.
typedef void(auresamp_h)(int16_t *outv, const int16_t *inv, size_t inc, unsigned ratio);

enum : size_t { AURESAMP_MAX_POLY = 128 };

struct auresamp {
	struct fir fir;
	auresamp_h *resample; // null: no conversion set up
	const int16_t *tapv;  // null: no filter
	size_t tapc;
	uint32_t orate, irate;
	unsigned och, ich;
	unsigned ratio;
	bool up;
	// Going up: the summed taps, `groups` per output phase (0: every
	// sample is filtered in full), and the output frames still filtered in
	// full because the history holds samples repeated at another ratio.
	int32_t polyv[AURESAMP_MAX_POLY];
	unsigned groups;
	unsigned settle;
};

// Clears the resampler (no conversion).
void auresamp_init(struct auresamp *rs);
// EINVAL for a missing resampler or any zero; ENOTSUP when the larger rate
// is not a multiple of the smaller or a channel count is not 1 or 2. Equal
// rates and channels clear the resampler. The filter history is cleared
// when the direction or the filtered side's rate or channels change.
int auresamp_setup(struct auresamp *rs, uint32_t irate, unsigned ich, uint32_t orate, unsigned och);
// *outc: room in samples, then samples written. EINVAL without a set-up
// conversion or buffers; ENOMEM when the room is too small (downsampling
// needs room for the whole input, as it filters before it decimates).
int auresamp(struct auresamp *rs, int16_t *outv, size_t *outc, const int16_t *inv, size_t inc);

// ---- WAV files

enum wav_tag : uint16_t {
	WAV_TAG_PCM = 1,
	WAV_TAG_ALAW = 6,
	WAV_TAG_ULAW = 7,
	WAV_TAG_OTHER = 0xffff,
};

struct wav_fmt {
	uint16_t tag;
	uint16_t channels;
	uint32_t srate;
	uint32_t byterate;
	uint16_t block_align;
	uint16_t bps;
};

struct aufile_prm {
	uint32_t srate;
	uint8_t channels;
	enum aufmt fmt;
};

enum aufile_mode : int {
	AUFILE_READ = 0,
	AUFILE_WRITE = 1,
};

struct aufile;

// Writes the 44-byte header at the file's position. The error state of the
// file on failure (EIO).
int wav_header_encode(FILE *f, uint16_t tag, uint16_t channels, uint32_t srate, uint16_t bps, size_t datasize);
// Reads the header up to the start of the sample data: "RIFF", "WAVE", a
// "fmt " chunk of at least 16 bytes, then chunks up to "data" (others are
// skipped, odd sizes with their pad byte). EBADMSG for a malformed header
// or a chunk larger than the RIFF size; EIO for a read failure.
int wav_header_decode(struct wav_fmt *fmt, size_t *datasize, FILE *f);

// Read (prm out) or write (prm in) a WAV file; released with mem_deref()
// (a written file then gets its final header). Read: EBADMSG for a bad
// header, ENOSYS for samples other than 16-bit PCM, A-law or µ-law.
// Write: EINVAL without parameters. ENOSYS for another mode; the open
// error.
int aufile_open(struct aufile **afp, struct aufile_prm *prm, const char *filename, enum aufile_mode mode);
// Writing into a descriptor the caller opened (it is closed on release).
int aufile_open_fd(struct aufile **afp, const struct aufile_prm *prm, int fd);
// Reading from a descriptor the caller opened (closed on release).
int aufile_open_read_fd(struct aufile **afp, struct aufile_prm *prm, int fd);
// Reads at most *sz bytes of sample data; *sz = 0 at the end. EINVAL, EIO.
int aufile_read(struct aufile *af, uint8_t *p, size_t *sz);
// EINVAL (also for a file opened for reading), EIO.
int aufile_write(struct aufile *af, const uint8_t *p, size_t sz);
// Bytes of sample data (read: from the header; write: written so far).
size_t aufile_get_size(const struct aufile *af);
// Duration in ms of the sample data; 0 for missing arguments.
uint32_t aufile_get_length(const struct aufile *af, const struct aufile_prm *prm);

// ---- DTMF tones

// Appends one second (srate samples) of the digit's dual tone to mb: 16-bit
// host-order samples, each tone at 0.05 of full scale. Digits "0"-"9",
// "*", "#", "A"-"D"; any other character gives silence. EINVAL, ENOMEM.
int autone_dtmf(struct mbuf *mb, uint32_t srate, int digit);

// ---- Goertzel filter and DTMF detector

struct goertzel {
	double q1, q2;
	double coef;
};

void goertzel_init(struct goertzel *g, double srate, double freq);
static inline void goertzel_update(struct goertzel *g, int16_t v)
{
	const double q0 = g->coef * g->q1 - g->q2 + (double)v;
	g->q2 = g->q1;
	g->q1 = q0;
}
// Power of the tone; clears the state.
double goertzel_result(struct goertzel *g);

// A detected digit (a character of "0123456789*#ABCD"), reported once.
typedef void(dtmf_dec_h)(char digit, void *arg);
struct dtmf_dec;

// EINVAL for a zero rate or channel count or a missing handler; ENOMEM.
// Released with mem_deref().
int dtmf_dec_alloc(struct dtmf_dec **decp, uint32_t srate, uint8_t ch, dtmf_dec_h *dech, void *arg);
// New rate and channels; forgets every state.
void dtmf_dec_reset(struct dtmf_dec *dec, uint32_t srate, uint8_t ch);
// Feeds samples (interleaved channels are taken as consecutive samples).
void dtmf_dec_probe(struct dtmf_dec *dec, const int16_t *sampv, size_t sampc);
