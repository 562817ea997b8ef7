// Stateless SIP replies: a response built from a received request (CSeq,
// From, Call-ID, To with a tag when needed, the Via headers with the
// topmost fixed up for the return path) and sent straight through the
// transports.
#pragma once

#include <base/fmt.h>

struct sa;
struct sip;
struct sip_msg;

// Sends "SIP/2.0 <scode> <reason>" for the request. The optional format
// (size-checked arguments) supplies further headers, Content-Length, the
// blank line and any body; without it "Content-Length: 0" ends the header.
// A request "ACK" is never answered (0). EINVAL for a missing stack,
// request or reason; ENOMEM; the send error.
int _sip_replyf_s(struct sip *sip, const struct sip_msg *msg, uint16_t scode, const char *reason, const char *fmt,
                  ...);
#define sip_replyf(sip, msg, scode, reason, fmt, ...) \
	_sip_replyf_s((sip), (msg), (scode), (reason), (fmt), BASE_ARGS(__VA_ARGS__))

int sip_reply(struct sip *sip, const struct sip_msg *msg, uint16_t scode, const char *reason);

// Where the response to the request goes (rport: the topmost Via asked for
// rport). Nothing when an argument is missing.
void sip_reply_addr(struct sa *addr, const struct sip_msg *msg, bool rport);
