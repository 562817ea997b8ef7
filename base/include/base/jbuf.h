// RTP jitter buffer: whole RTP packets in sequence order, each with a
// playout time from its RTP timestamp, its arrival time and a target delay.
//
// Times are in RTP clock units (milliseconds x rate / 1000) held in 32 bits
// and compared with serial-number arithmetic, so the buffer keeps working
// across the wrap of the 32-bit clock (about 25 hours at 48 kHz). The
// arrival time of a packet (rtp_header.ts_arrive) is set by the RTP
// session's receive accounting in the same units.
//
// Fixed type: playout = timestamp + smallest transit seen + minimum delay.
// Adaptive type: the delay, between the minimum and the maximum, covers how
// much later than the fastest packet the latest packets came, and a quarter
// more; it rises with the packet that needs it and comes down over seconds
// when the path calms. Both watch the clock drift between sender and
// receiver in 10 s windows and correct it. All slots are preallocated; put
// and get allocate nothing. The buffer has its own mutex.
#pragma once

#include <base/rtp.h>

#include <stddef.h>
#include <stdint.h>

struct jbuf;
struct mbuf;
struct rtp_sock;
struct base_print_target;

enum jbuf_type : int {
	JBUF_OFF = 0,
	JBUF_FIXED = 1,
	JBUF_ADAPTIVE = 2,
};

// Outcomes of jbuf_put_ex.
enum jbuf_put_outcome : uint32_t {
	JBUF_PUT_APPENDED = 0,
	JBUF_PUT_REORDERED = 1,
	JBUF_PUT_DUPLICATE = 2,
	JBUF_PUT_REFUSED = 3, // too late, or dropped for clock drift
	JBUF_PUT_FAILED = 4,
};

struct jbuf_put_info {
	uint32_t outcome;
	uint32_t packets; // held afterwards
	uint8_t reused;   // the oldest packet's slot had to be taken
};

struct jbuf_stat {
	uint32_t n_put;
	uint32_t n_get;
	uint32_t c_empty; // gets on an empty buffer
	uint32_t c_early; // gets before the oldest packet was due
	uint32_t n_oos;   // inserted out of order
	uint32_t n_dups;
	uint32_t n_late;     // inserted after their playout time
	uint32_t n_too_old;  // older than the last one taken (refused)
	uint32_t n_lost;     // gaps in the sequence taken out
	uint32_t n_overflow; // dropped, no slot free
	uint32_t n_flush;
	uint32_t n_gnack;
	uint32_t c_delay;   // current target delay, ms
	uint32_t c_packets; // held
	uint32_t c_jitter;  // ms
	uint32_t c_skew;    // last skew, ms (signed value in two's complement)
};

// Monotonic milliseconds; the stack clock by default (tests give their own).
typedef uint64_t(jbuf_clock_h)(void *arg);

// EINVAL without out pointer, ENOMEM.
int jbuf_alloc(struct jbuf **jbp, uint32_t min_ms, uint32_t max_ms, uint32_t slots);
void jbuf_set_srate(struct jbuf *jb, uint32_t srate);
void jbuf_set_id(struct jbuf *jb, const char *id);
int jbuf_set_type(struct jbuf *jb, enum jbuf_type type);
// With a session, gaps after the newest packet ask for retransmission
// (video only).
void jbuf_set_gnack(struct jbuf *jb, struct rtp_sock *rtp);
void jbuf_set_clock(struct jbuf *jb, jbuf_clock_h *clock, void *arg);

// 0; EINVAL (no buffer, header, arrival time or rate), EALREADY duplicate,
// ETIMEDOUT older than the last packet taken, ETIME dropped for drift.
// The buffer keeps a reference to mb only on success.
int jbuf_put_ex(struct jbuf *jb, const struct rtp_header *hdr, struct mbuf *mb, struct jbuf_put_info *info);
int jbuf_put(struct jbuf *jb, const struct rtp_header *hdr, struct mbuf *mb);
// 0 a packet (*mbp holds a reference), EAGAIN a packet and the next one is
// due too, ENOENT nothing due, EINVAL.
int jbuf_get(struct jbuf *jb, struct rtp_header *hdr, struct mbuf **mbp);
// ms until the next packet is due (at least 1), 0 due now, -2 empty, -100
// the oldest packet is not the one after the last taken, -22 no buffer.
int32_t jbuf_next_play(struct jbuf *jb);
uint32_t jbuf_packets(struct jbuf *jb);
void jbuf_flush(struct jbuf *jb);
int jbuf_stats(struct jbuf *jb, struct jbuf_stat *jstat);
int jbuf_debug(struct base_print_target *pt, const void *jb);
