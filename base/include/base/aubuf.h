// Thread-safe audio buffer with an adaptive jitter controller.
//
// Frames are queued in timestamp order (equal timestamps keep arrival
// order); a frame without a timestamp gets one from the bytes written so
// far. Reading first collects the wish size ("filling"), then plays; a read
// that finds less than one frame while playing is an underrun and starts
// filling again. With a maximum size, an append that passes it drops the
// oldest frame (an overrun). In adaptive mode a jitter controller tracks the
// buffered time against bounds drawn from the measured jitter and, outside
// speech, asks a read to insert one silent frame (low) or to drop one frame
// (high).
//
// Every call takes the buffer's mutex, so writers and readers may be
// different threads. Objects are reference counted (mem_deref() releases).
#pragma once

#include <base/auframe.h>

#include <stddef.h>
#include <stdint.h>

struct aubuf;
struct mbuf;
struct base_print_target;

enum aubuf_mode : int {
	AUBUF_FIXED = 0,
	AUBUF_ADAPTIVE = 1,
};

struct aubuf_stats {
	uint64_t overruns;         // frames dropped past the maximum size
	uint64_t underruns;        // reads short of a frame while playing
	uint64_t silent_samples;   // per channel, answered without a full frame
	uint64_t short_reads;      // reads short of a frame, filling or not
	uint64_t filling_reads;    // reads while filling
	uint64_t low_jitter_reads; // silent frames inserted on the controller's wish
	uint64_t cur_sz;
	uint64_t max_sz;
	uint8_t started;
};

// EINVAL without out pointer, ENOMEM. max_sz 0 = unlimited.
int aubuf_alloc(struct aubuf **abp, size_t min_sz, size_t max_sz);
// Keeps a copy of the identifier for log lines (null clears it).
void aubuf_set_id(struct aubuf *ab, const char *id);
void aubuf_set_mode(struct aubuf *ab, enum aubuf_mode mode);
void aubuf_set_silence(struct aubuf *ab, double silence);
// Sets both sizes, then flushes; EINVAL without a buffer.
int aubuf_resize(struct aubuf *ab, size_t min_sz, size_t max_sz);
// Drops every frame, refills from the wish size, resets the controller.
void aubuf_flush(struct aubuf *ab);

// Queues mb (by reference, from its position to its end) described by af
// (none: S16LE without rate). EINVAL without buffer or mb, ENOMEM.
int aubuf_append_auframe(struct aubuf *ab, struct mbuf *mb, const struct auframe *af);
// Copies the frame's samples into a new buffer and queues it; updates the
// jitter controller while playing. EINVAL, ENOMEM.
int aubuf_write_auframe(struct aubuf *ab, const struct auframe *af);
// Fills af->sampv with af's size in bytes (zeroes first); the format, rate,
// channels, source id and timestamp come from the first frame read.
void aubuf_read_auframe(struct aubuf *ab, struct auframe *af);
// Re-references the jitter controller at the frame's timestamp.
void aubuf_drop_auframe(struct aubuf *ab, const struct auframe *af);

// EINVAL without buffer or record.
int aubuf_get_stats(struct aubuf *ab, struct aubuf_stats *stats);
size_t aubuf_cur_size(struct aubuf *ab);
size_t aubuf_maxsz(struct aubuf *ab);
// "wish_sz=%zu cur_sz=%zu fill_sz=%zu [overrun=%zu underrun=%zu]".
int aubuf_debug(struct base_print_target *pt, const void *ab);

// The jitter controller on its own (used by the buffer).
struct ajb;
enum ajb_state : int {
	AJB_GOOD = 0,
	AJB_LOW = 1,
	AJB_HIGH = 2,
};
// wish_sz in bytes; silence threshold in dB (negative: no adjustment while
// a frame's level is above it).
struct ajb *ajb_alloc(double silence, size_t wish_sz);
// Feeds one written frame with the bytes now buffered; now_us is the
// arrival time (monotonic µs).
void ajb_calc(struct ajb *ajb, const struct auframe *af, size_t cur_sz);
void ajb_calc_at(struct ajb *ajb, const struct auframe *af, size_t cur_sz, uint64_t now_us);
// The decision for one read; low and high reset the state to good.
enum ajb_state ajb_get(struct ajb *ajb, struct auframe *af);
// New reference at timestamp ts (0: none, the next frame becomes one).
void ajb_set_ts0(struct ajb *ajb, uint64_t ts);
void ajb_reset(struct ajb *ajb);
// Jitter estimate and averaged buffered time in µs (for tests and logs).
int32_t ajb_jitter_us(const struct ajb *ajb);
uint32_t ajb_avbuftime_us(const struct ajb *ajb);
