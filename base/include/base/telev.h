// Telephone events (RFC 4733): DTMF key presses as RTP payloads and back.
//
// The sender queues key presses and releases and polls once per packet
// time: an event lasts at least nine packets, and as long as the key is
// held, then three end packets follow; the marker is set on an event's
// first packet only. The receiver reports each event's start and end once.
// Events are told apart by their RTP timestamp (all packets of one event
// carry the timestamp of its start), so the same key pressed again is a
// new event even when every end packet of the first one was lost.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct mbuf;
struct telev;

enum : int {
	TELEV_VOLUME = 10,     // -10 dBm0
	TELEV_MIN_PACKETS = 9, // packets of an event before it may end
	TELEV_END_PACKETS = 3,
	TELEV_QUEUE_MAX = 8192, // bytes queued since the queue was last empty
	TELEV_RELEASE = 255,
};

// EINVAL for packet time 0, ENOMEM.
int telev_alloc(struct telev **tp, uint32_t ptime);
// Samples per packet = rate x packet time / 1000; EINVAL for rate 0.
int telev_set_srate(struct telev *tel, uint32_t srate);
// Queues the code, or a release when end is set. EOVERFLOW past the limit.
int telev_send(struct telev *tel, int event, bool end);
// One payload for the next packet. ENOENT nothing to send; a write error
// leaves mb's position unchanged.
int telev_poll(struct telev *tel, bool *marker, struct mbuf *mb);
// Decodes one payload of the event whose packets carry RTP timestamp ts.
// ENOENT shorter than 4 bytes, EALREADY nothing new.
int telev_recv_ts(struct telev *tel, struct mbuf *mb, uint32_t ts, int *event, bool *end);
// As telev_recv_ts for a sender whose timestamps are not known: events are
// told apart by code only.
int telev_recv(struct telev *tel, struct mbuf *mb, int *event, bool *end);
// '0'-'9' 0-9, '*' 10, '#' 11, A-D (any case) 12-15; -1 otherwise.
int telev_digit2code(int digit);
// 0-15 to "0123456789*#ABCD"; -1 otherwise.
int telev_code2digit(int code);
