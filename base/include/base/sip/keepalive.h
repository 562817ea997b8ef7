// Keepalives of a registered flow: double-CRLF pings on TCP and TLS
// connections, STUN Binding requests towards the peer on UDP. When a flow
// fails (no pong, connection closed, STUN failure, mapped address changed)
// every keepalive on it is told once, with the error.
#pragma once

#include <stdint.h>

struct list;
struct sa;
struct sip;
struct sip_conn;
struct sip_msg;
struct udp_sock;
struct sip_keepalive;

// Called at most once per keepalive, after it has been released (so the
// handler may start a new one with the same handle).
typedef void(sip_keepalive_h)(int err, void *arg);

// Starts a keepalive on the flow a received message came on; interval in
// seconds (0: the transport's default). The keepalive is stored in *kap and
// clears *kap when it is freed; releasing it stops it. EINVAL without kap,
// sip, msg or handler; ENOMEM; EPROTONOSUPPORT for transports other than
// UDP, TCP and TLS; the error of the transport's start.
[[nodiscard]] int sip_keepalive_start(struct sip_keepalive **kap, struct sip *sip, const struct sip_msg *msg,
	uint32_t interval, sip_keepalive_h *kah, void *arg);

// Puts the keepalive on a TCP or TLS connection. EINVAL for a missing
// argument; ENOTCONN when the connection has no TCP connection or is not
// established.
[[nodiscard]] int sip_keepalive_tcp(struct sip_keepalive *ka, struct sip_conn *conn, uint32_t interval);

// Puts the keepalive on the UDP flow (socket, peer). EINVAL; ENOMEM.
[[nodiscard]] int sip_keepalive_udp(
	struct sip_keepalive *ka, struct sip *sip, struct udp_sock *us, const struct sa *peer, uint32_t interval);

// Tells every keepalive of the list, in order: each is unlinked and
// released, then its handler runs with err.
void sip_keepalive_signal(struct list *kal, int err);

// Milliseconds to wait before the next probe: 80 % to 100 % of interval
// seconds, drawn afresh on each call.
uint64_t sip_keepalive_wait(uint32_t interval);
