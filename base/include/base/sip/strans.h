// SIP server transactions: the last response to a received request,
// answered again to retransmissions; final non-2xx responses to an INVITE
// retransmitted over UDP until the ACK (timer G, H, I); CANCEL answered for
// a pending request; merged requests rejected with 482.
//
// The caller of sip_strans_alloc holds the transaction until it sends a
// final response (dropping it earlier releases the transaction); from then
// on the transaction lives by itself.
#pragma once

#include <stdint.h>

struct sa;
struct mbuf;
struct sip;
struct sip_msg;
struct sip_strans;

// A CANCEL arrived for the transaction while no final response was sent.
typedef void(sip_cancel_h)(void *arg);

// Registers the request listener (ahead of every other request listener)
// and makes the Call-ID and branch tables with size buckets. EINVAL for a
// missing stack or a size that is 0 or not a power of two; ENOMEM.
[[nodiscard]] int sip_strans_init(struct sip *sip, uint32_t size);

// A transaction in Trying for the request (kept referenced). cancelh may be
// null. EINVAL when stp, sip or msg is missing; ENOMEM.
[[nodiscard]] int sip_strans_alloc(
	struct sip_strans **stp, struct sip *sip, const struct sip_msg *msg, sip_cancel_h *cancelh, void *arg);

// Sends the response mb to dst through the transaction *stp, creating one
// without cancel handler when stp is null or holds none. Afterwards *stp
// holds the transaction after a provisional response and is cleared after
// a final one. EINVAL for a missing stack, destination or buffer, a missing
// stp with a provisional status, or no transaction and no request; ENOMEM;
// the send error (the transaction is then released and *stp cleared).
[[nodiscard]] int sip_strans_reply(struct sip_strans **stp, struct sip *sip, const struct sip_msg *msg,
	const struct sa *dst, uint16_t scode, struct mbuf *mb);

// The CANCEL kept by the transaction, or null.
const struct sip_msg *sip_strans_cancel_msg(const struct sip_strans *st);
