// SIP transports (UDP, TCP, TLS, WS, WSS), connections and sending.
//
// Listening transports belong to the stack; connections of the
// connection-oriented kinds live in the stack's connection table, keyed by
// peer address and port, each with a 64-bit connection id. Sending picks
// the path (route binding, UDP socket, existing or new connection) and
// queues on connections that are not ready yet.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <base/sip/addr.h>

struct sa;
struct mbuf;
struct tls;
struct uri;
struct tcp_conn;
struct sip;
struct sip_msg;
struct sip_conn;
struct sip_queued_send;
struct sip_route_binding;

// "UDP", "TCP", "TLS", "WS", "WSS"; "???" otherwise.
const char *sip_transp_name(enum sip_transp tp);
// "_sip._udp", "_sip._tcp", "_sips._tcp", "_sip._ws", "_sips._ws"; "???".
const char *sip_transp_srvid(enum sip_transp tp);
// "", ";transport=tcp", ";transport=tls", ";transport=ws", ";transport=wss";
// "" otherwise.
const char *sip_transp_param(enum sip_transp tp);
// port when non-zero, else the default port of the kind (5060, 5060, 5061,
// 80, 443; 0 for others).
uint16_t sip_transp_port(enum sip_transp tp, uint16_t port);
// "udp", "tcp", "tls", "ws", "wss" without case; SIP_TRANSP_NONE otherwise.
enum sip_transp sip_transp_decode(const struct pl *pl);
// True for TCP, TLS, WS and WSS.
bool sip_transp_reliable(enum sip_transp tp);

// Adds a listening transport. For SIP_TRANSP_TLS one more argument follows:
// the struct tls * context (EINVAL when missing). EINVAL for null sip or an
// unset address; EPROTONOSUPPORT for other kinds; ENOMEM; the socket error.
[[nodiscard]] int sip_transp_add(struct sip *sip, enum sip_transp tp, const struct sa *laddr, ...);
// As sip_transp_add; TCP and TLS without listen only record the address
// (port 0) for outgoing connections.
[[nodiscard]] int sip_transp_add_sock(struct sip *sip, enum sip_transp tp, bool listen, const struct sa *laddr, ...);
// WS or WSS transport; with server an HTTP (WS) or HTTPS (WSS, cert is its
// PEM file) listener accepts websocket connections; without, the address
// is kept with port 9. tls (optional) verifies outgoing WSS connections.
[[nodiscard]] int sip_transp_add_websock(
	struct sip *sip, enum sip_transp tp, const struct sa *laddr, bool server, const char *cert, struct tls *tls);
// Client certificate (PEM file, the path is copied) for TLS messages whose
// From URI gives the same sender identity as uri; of several, the first
// added is taken. owner (may be null) tags the entries for removal. A TLS
// connection is reused only while the certificate it was opened with (or
// none) is still the one in force for its identity.
[[nodiscard]] int sip_transp_add_ccert(
	struct sip *sip, const struct uri *uri, const char *ccertfile, const void *owner);
// Removes the client certificates owner added for uri; those of other owners
// for the same identity stay.
void sip_transp_rm_ccert(struct sip *sip, const struct uri *uri, const void *owner);

// Local address of the transport that serves tp towards dst; for
// connection kinds the port becomes the peer's configured source port when
// one is set. EINVAL; EPROTONOSUPPORT.
[[nodiscard]] int sip_transp_laddr(struct sip *sip, struct sa *laddr, enum sip_transp tp, const struct sa *dst);
// Whether a transport of the kind (and host address family af, when
// non-zero) exists.
bool sip_transp_supported(struct sip *sip, enum sip_transp tp, int af);
[[nodiscard]] int sip_transp_set_default(struct sip *sip, enum sip_transp tp);
enum sip_transp sip_transp_default(const struct sip *sip);
// Type of service for every transport and new connection; the first error.
[[nodiscard]] int sip_settos(struct sip *sip, uint8_t tos);

// TCP connection under a received message (websocket's for WS/WSS), or null.
struct tcp_conn *sip_msg_tcpconn(const struct sip_msg *msg);
// True when the message came on a connection whose flow has been retired.
bool sip_msg_flow_retired(const struct sip_msg *msg);

// New transport generation; bindings, health records and connections go
// stale; connections still held elsewhere drain; the transports are freed.
void sip_transp_flush(struct sip *sip);
// Every connection leaves the table; the draining list is emptied.
void sip_transp_conn_release_all(struct sip *sip);
void sip_tls_peers_flush(struct sip *sip);
// Closes (ENETRESET) every connection bound to the local address (port
// ignored) and retires its flow; returns the number closed.
uint32_t sip_transp_retire_laddr(struct sip *sip, const struct sa *laddr);

// Connection accessors.
uint64_t sip_conn_id(const struct sip_conn *conn);
enum sip_transp sip_conn_transp(const struct sip_conn *conn);
const struct sa *sip_conn_peer(const struct sip_conn *conn);
const struct sa *sip_conn_laddr(const struct sip_conn *conn);
bool sip_conn_established(const struct sip_conn *conn);
bool sip_conn_closed(const struct sip_conn *conn);
struct tcp_conn *sip_conn_tcp(const struct sip_conn *conn);

// Called with the local address the message leaves from, just before it is
// written or queued; its error ends the send.
typedef int(sip_transp_h)(const struct sa *laddr, const struct sa *dst, struct mbuf *mb, void *arg);
// A queued message failed, or its connection closed while the entry is
// held.
typedef void(sip_conn_h)(int err, void *arg);

// One finished message to put on the wire.
struct sip_transp_req {
	void *sock = nullptr;                        // the struct udp_sock * or struct sip_conn * to use, or null
	enum sip_transp tp = SIP_TRANSP_NONE;        // transport
	const struct sa *dst = nullptr;              // destination, already resolved
	const char *host = nullptr;                  // selects, verifies and names TLS connections; may be null
	struct mbuf *mb = nullptr;                   // the encoded message
	uint64_t reqid = 0;                          // request id the route events carry
	uint64_t policy_id = 0;                      // policy a binding must belong to (unless bound_flow)
	uint64_t sender = 0;                         // TLS identity of a message transph writes; 0: read from mb
	struct sip_route_binding *binding = nullptr; // binding whose path is taken when usable, or null
	bool bound_flow = false;                     // binding is an established dialog's flow
	sip_transp_h *transph = nullptr;             // told the local address before sending, or null
	sip_conn_h *connh = nullptr;                 // told when a queued message fails, or null
	void *arg = nullptr;                         // handler argument
};

// Puts req's message on the wire. The queue entry of a message queued on a
// connecting connection is handed out in *qentp when given (release it to
// forget the message). EINVAL for a missing stack, request, destination or
// buffer; EPROTONOSUPPORT when no transport serves dst; the socket, connect
// or TLS error.
[[nodiscard]] int sip_transp_send(struct sip_queued_send **qentp, struct sip *sip, const struct sip_transp_req *req);

// Whether a queue entry has left (its connection became ready).
bool sip_queued_send_sent(const struct sip_queued_send *qent);
