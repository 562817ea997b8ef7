// SIP replies: a response built from a received request (CSeq, From,
// Call-ID, To with a tag when needed, the Via headers with the topmost fixed
// up for the return path) and sent through a server transaction (stateful,
// retransmissions handled there) or straight through the transports
// (stateless).
#pragma once

#include <base/fmt.h>

struct sa;
struct mbuf;
struct sip;
struct sip_msg;
struct sip_strans;

// Sends "SIP/2.0 <scode> <reason>" for the request. The optional format
// (size-checked arguments) supplies further headers, Content-Length, the
// blank line and any body; without it "Content-Length: 0" ends the header.
// A request "ACK" is never answered (0). EINVAL for a missing stack,
// request or reason; ENOMEM; the send error.
[[nodiscard]] int _sip_replyf_s(
	struct sip *sip, const struct sip_msg *msg, uint16_t scode, const char *reason, const char *fmt, ...);
#define sip_replyf(sip, msg, scode, reason, fmt, ...)                                                                  \
	_sip_replyf_s((sip), (msg), (scode), (reason), (fmt), BASE_ARGS(__VA_ARGS__))

[[nodiscard]] int sip_reply(struct sip *sip, const struct sip_msg *msg, uint16_t scode, const char *reason);

// Where the response to the request goes (rport: the topmost Via asked for
// rport). Nothing when an argument is missing.
void sip_reply_addr(struct sa *addr, const struct sip_msg *msg, bool rport);

// Stateful reply through the server transaction in *stp (one without
// cancel handler is made when *stp holds none; a provisional status needs
// stp). Record-Route headers are copied when rec_route is set. With mbp,
// a successful send hands out a reference to the encoded response. On
// failure the transaction is released and *stp cleared. A request "ACK"
// is never answered (0). EINVAL for a missing stack, request or reason;
// ENOMEM; the send or transaction error.
[[nodiscard]] int _sip_treplyf_s(struct sip_strans **stp, struct mbuf **mbp, struct sip *sip, const struct sip_msg *msg,
	bool rec_route, uint16_t scode, const char *reason, const char *fmt, ...);
#define sip_treplyf(stp, mbp, sip, msg, rec_route, scode, reason, fmt, ...)                                            \
	_sip_treplyf_s((stp), (mbp), (sip), (msg), (rec_route), (scode), (reason), (fmt), BASE_ARGS(__VA_ARGS__))

[[nodiscard]] int sip_treply(
	struct sip_strans **stp, struct sip *sip, const struct sip_msg *msg, uint16_t scode, const char *reason);
