// Inside the SIP stack: the stack object, transports, connections, flows,
// bindings and route-health records, shared by the files of base/src/sip/.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <base/hash.h>
#include <base/list.h>
#include <base/mbuf.h>
#include <base/pl.h>
#include <base/sa.h>
#include <base/sip/keepalive.h>
#include <base/sip/route.h>
#include <base/sip/sip.h>
#include <base/sip/transp.h>
#include <base/tmr.h>

struct dnsc;
struct uri;
struct stun;
struct tls;
struct tls_conn;
struct tcp_conn;
struct tcp_sock;
struct tcp_helper;
struct udp_sock;
struct http_cli;
struct http_sock;
struct websock;
struct websock_conn;
struct stun_ctrans;

enum : uint32_t {
	SIP_IDLE_TIMEOUT = 900000,  // established connection without traffic
	SIP_ACCEPT_TIMEOUT = 10000, // accepted connection until its first complete message
	SIP_INBOUND_MAX = 4096,     // accepted connections, at most half the loop's descriptors
	SIP_INBOUND_PEER_MAX = 32,  // accepted connections from one peer address
	SIP_FD_RESERVE = 256,       // descriptors kept for calls: media sockets, lookups, files
	SIP_STREAM_MAX = 65536,     // unread bytes of a partial message
	SIP_UDP_RXSZ = 65535,       // largest datagram read on a UDP transport
	SIP_TCP_BACKLOG = 128,      // pending connections of a TCP or TLS listener
	SIP_TLS_PEERS_MAX = 16,
	SIP_WS_PING_INTERVAL = 15000,
	SIP_CONNECT_TIMEOUT_DEFAULT = 900000,
};

// Entry points of the layers above the transports. Each layer installs its
// own on the stack when it first runs there; a missing one means that layer
// has nothing on this stack.
struct sip_layer_hooks {
	// Request engine: mark the request transmitted; complete a route event
	// from its request; end every pending request with err.
	void (*request_note_transmitted)(struct sip *sip, uint64_t reqid);
	void (*request_route_context)(struct sip *sip, struct sip_route_event *ev);
	void (*requests_terminate)(struct sip *sip, int err);
	// Request engine: the request's TLS connection refused the server's
	// certificate, whose SHA-256 digest this is.
	void (*request_note_refused_certificate)(struct sip *sip, uint64_t reqid, const uint8_t *sha256);
	// Client transactions: mark, then retire, those riding on a flow.
	void (*ctrans_flow_mark)(struct sip *sip, enum sip_transp tp, uint64_t conn_id);
	void (*ctrans_flow_retire)(struct sip *sip, enum sip_transp tp, uint64_t conn_id, int err);
	// Keepalive: tell every keepalive of the list (once) and release it.
	void (*keepalive_signal)(struct list *kal, int err);
	// Server transactions: clear the merge table before it is freed.
	void (*strans_teardown)(struct sip *sip);
};

struct sip {
	struct list transpl;   // struct sip_transport
	struct list lsnrl;     // struct sip_listener
	struct list reql;      // pending requests
	struct list healthl;   // struct sip_route_health
	struct list flowl;     // struct sip_route_flow
	struct list tls_peerl; // struct sip_tls_peer
	struct list drainl;    // struct sip_conn
	struct list connl;     // every live struct sip_conn (not referenced)
	struct hash *ht_ctrans;
	struct hash *ht_strans;
	struct hash *ht_strans_mrg;
	struct hash *ht_conn;
	struct hash *ht_udpconn; // UDP keepalive objects
	struct hash *ht_conncfg;
	struct dnsc *dnsc;
	struct stun *stun;
	struct websock *websock;
	char *software;
	sip_exit_handler *exith;
	sip_trace_handler *traceh;
	sip_route_observer *routeh;
	void *route_arg;
	sip_tls_pin_handler *pinh;
	void *pin_arg;
	void *arg;
	uint64_t next_reqid;
	uint64_t next_connid;
	uint64_t last_connid;
	uint64_t next_ccert; // serial of the last client certificate added
	uint64_t tgen;
	uint32_t connect_timeout;
	bool urgent_next;
	uint64_t refusal_hold;
	bool resp_never_sent;
	bool resp_cert_refused;
	uint8_t resp_cert_sha256[32];
	bool closing;
	bool force_closed; // sip_close(force) ran: no new request may start
	uint8_t tos;
	uint64_t inbound_refused; // connections refused over the limits
	uint64_t refusal_logged;  // when a refusal was last logged, jiffies
	enum sip_transp tp_def;
	struct sip_layer_hooks hooks;
	struct sip_listener *ctrans_lsnr; // response listener of the client transactions
	struct sip_listener *strans_lsnr; // request listener of the server transactions
};

struct sip_listener {
	struct le le;
	struct sip_listener **lsnrp;
	sip_message_handler *msgh;
	void *arg;
	bool req;
};

struct sip_transport {
	struct le le;
	struct sa laddr;
	struct sip *sip;
	struct hash *ht_ccert; // struct sip_client_cert (TLS)
	struct tls *tls;
	void *sock; // struct udp_sock * or struct tcp_sock *
	enum sip_transp tp;
	uint8_t tos;
	struct http_cli *http_cli;
	struct http_sock *http_sock;
};

struct sip_route_flow;

// The pinned certificates a TLS connection is verified against (none: the
// trust store).
struct sip_tls_trust {
	uint8_t pins[4][32];
	size_t n;
};

struct sip_conn {
	struct le he;      // connection table
	struct le dle;     // draining list
	struct le cle;     // the stack's list of live connections
	struct list ql;    // struct sip_queued_send
	struct list kal;   // keepalives
	struct tmr tmr;    // connect, handshake and idle time-outs
	struct tmr tmr_ka; // keepalive pings
	struct sa laddr;
	struct sa paddr;
	struct tls_conn *sc;
	struct tcp_conn *tc;
	struct tcp_helper *th;
	struct mbuf *mb; // partial message
	struct sip *sip;
	struct sip_route_flow *flow;
	char *host;
	char *pin_host;             // secure websocket: the SIP host its pinned certificates belong to
	struct http_cli *http_cli;  // secure websocket: its own client, which asks for its pins
	struct sip_tls_trust trust; // TLS, secure websocket: what its peer was verified against
	uint64_t tls_id;
	uint64_t ccert; // serial of the client certificate it was opened with, 0 for none
	uint64_t tgen;
	uint64_t id;
	uint64_t created;
	uint64_t tcp_connected_at;
	uint32_t ka_interval;
	bool established;
	bool tcp_connected;
	bool closed;
	bool in_table;
	bool flow_retired;
	bool accepted; // came in on a listening transport
	bool heard;    // a complete message came on it
	enum sip_transp tp;
	struct websock_conn *websock_conn;
	struct tls *tls; // context of sc, kept alive while sc lives
};

struct sip_client_cert {
	struct le he;
	char *file;        // owned
	uint32_t id;       // sender identity it belongs to (its table key)
	const void *owner; // who added it (sip_transp_rm_ccert)
	uint64_t serial;   // one per sip_transp_add_ccert call, never 0
};

struct sip_tls_peer {
	struct le le;
	struct sa addr;
	char *host;
};

struct sip_conncfg_entry {
	struct le he;
	struct sa paddr;
	struct sip_conncfg cfg;
};

struct sip_queued_send {
	struct le le;
	struct mbuf *mb;
	struct sip_queued_send **qentp;
	sip_conn_h *connh;
	void *arg;
	uint64_t reqid;
	bool sent;
};

struct sip_route_flow {
	struct le le;
	struct sip_conn *conn; // not referenced
	struct udp_sock *us;   // referenced (UDP)
	struct sip *sip;       // not referenced
	uint64_t tgen;
};

struct sip_route_binding {
	struct sip_route_flow *flow;
	struct sa peer;
	char *host;
	char *target;
	uint64_t tgen;
	uint64_t conn_id;
	enum sip_transp tp;
	uint16_t srv_priority;
	uint16_t best_srv_priority;
	uint16_t srv_weight;
	bool srv;
	uint64_t revalidate_at;
	bool ttl_derived;
	uint32_t role;
	uint32_t source;
	uint64_t tls_id;
	uint64_t policy_id;
};

struct sip_route_health {
	struct le le;
	char *host;
	char *target;
	struct sa addr;
	uint64_t hold_until;
	uint64_t unpassable_until;
	uint64_t next_bypass_at;
	uint64_t bypass_probe;
	uint64_t owner;
	uint64_t last_used;
	uint64_t expires_at;
	uint64_t tgen;
	uint64_t policy_id;
	uint32_t failc;
	enum sip_transp tp;
	uint16_t srv_priority;
	bool security; // the running hold was set by a security failure
};

enum sip_ctrans_state : uint8_t {
	SIP_CTRANS_TRYING = 0,
	SIP_CTRANS_CALLING,
	SIP_CTRANS_PROCEEDING,
	SIP_CTRANS_COMPLETED,
};

struct sip_ctrans {
	struct le he; // client-transaction table, by branch
	struct sa dst;
	struct tmr tmr;               // time-out, then D or K, or the finish timer
	struct tmr tmre;              // retransmission (A or E)
	struct sip *sip;              // not referenced
	struct mbuf *mb;              // request (referenced)
	struct mbuf *mb_ack;          // ACK for a non-2xx final response
	struct sip_msg *req;          // request decoded for ACK and CANCEL
	struct sip_queued_send *qent; // pending send on a connecting connection
	struct sip_route_binding *binding;
	bool bound_flow;
	char *met;
	char *branch;
	char *host;
	sip_transp_h *connh;
	void (*resph)(int err, const struct sip_msg *msg, void *arg);
	void *arg;
	uint64_t reqid;
	uint64_t policy_id;
	uint64_t sender;
	uint64_t last_connid;
	uint32_t source;
	enum sip_transp tp;
	enum sip_ctrans_state state;
	uint32_t txc; // retransmissions so far
	bool invite;
	bool flow_retired;
	bool cancel_requested;
	bool cancel_unsent;
	bool cancel_pending;
	bool ended; // its own reference is gone
};

enum sip_strans_state : uint8_t {
	SIP_STRANS_TRYING = 0,
	SIP_STRANS_PROCEEDING,
	SIP_STRANS_ACCEPTED,
	SIP_STRANS_COMPLETED,
	SIP_STRANS_CONFIRMED,
};

struct sip_strans {
	struct le he;           // server-transaction table, by branch
	struct le he_mrg;       // merge table, by Call-ID
	struct tmr tmr;         // H, J, I or the wait of an accepted INVITE
	struct tmr tmrg;        // G
	struct sa dst;          // of the last response
	struct sip *sip;        // not referenced
	struct sip_msg *msg;    // the request (referenced)
	struct sip_msg *cancel; // the CANCEL that cancelled it
	struct mbuf *mb;        // last response (referenced)
	void (*cancelh)(void *arg);
	void *arg;
	enum sip_strans_state state;
	uint32_t txc;
	bool invite;
};

// a + b, saturating at 2^64-1.
static inline uint64_t sip_time_add(uint64_t a, uint64_t b)
{
	return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Stack (sip.cpp).
void sip_recv(struct sip *sip, const struct sip_msg *msg, size_t start);
// Traces a received message and answers a request with the status; a
// response is dropped.
// A message that arrived whole (datagram, websocket message): the body is
// cut to Content-Length. EBADMSG for a body shorter than it or a
// Content-Length that is not a number.
int sip_datagram_body(struct sip_msg *msg);
void sip_recv_reject(struct sip *sip, const struct sip_msg *msg, size_t start, uint16_t scode, const char *reason);
void sip_route_event_init(struct sip_route_event *ev, int32_t kind);

// Transports and connections (transp.cpp).
void sip_transport_destructor(void *data);
struct sip_transport *sip_transp_find(struct sip *sip, enum sip_transp tp, int af, const struct sa *dst);
void sip_conn_close(struct sip_conn *conn, int err);
void sip_conn_leave_table(struct sip_conn *conn);
[[nodiscard]] int sip_conn_alloc(struct sip_conn **connp, struct sip *sip, const struct sa *paddr, enum sip_transp tp);
[[nodiscard]] int sip_conn_write(struct sip_conn *conn, struct mbuf *mb);
void sip_conn_emit(struct sip_conn *conn, int32_t kind, uint64_t reqid, int err, uint32_t depth, const struct mbuf *mb);
void sip_conn_trace(struct sip_conn *conn, struct mbuf *mb);
void sip_trace_send(
	struct sip *sip, enum sip_transp tp, const struct sa *src, const struct sa *dst, const struct mbuf *mb);
void sip_conn_tcp_estab(void *arg);
void sip_conn_stream_recv(struct mbuf *mb, void *arg);
void sip_conn_tcp_close(int err, void *arg);
void sip_conn_drain_queue(struct sip_conn *conn);
void sip_tls_peer_remember(struct sip *sip, const struct sa *peer, const char *host);
const char *sip_tls_peer_host(struct sip *sip, const struct sa *peer);
// The client certificate a new TLS connection of sender identity id takes
// on the transport: the first added for it, or null.
const struct sip_client_cert *sip_ccert_find(const struct sip_transport *tr, uint64_t id);

// Sending (send.cpp).
// The pins the stack's handler gives for a message to host at dst from
// sender under route policy (none without a handler); opening: for a new
// connection.
void sip_tls_trust_get(struct sip_tls_trust *trust, struct sip *sip, const char *host, const struct sa *dst,
	uint64_t sender, uint64_t policy, bool opening);
// Same pins, in any order.
bool sip_tls_trust_eq(const struct sip_tls_trust *a, const struct sip_tls_trust *b);
// Queues the message on a connection that is not ready.
[[nodiscard]] int sip_conn_enqueue(struct sip_queued_send **qentp, struct sip_conn *conn, struct mbuf *mb,
	uint64_t reqid, sip_conn_h *connh, void *arg);

// Websocket transports (ws.cpp).
[[nodiscard]] int sip_conn_ws_write(struct sip_conn *conn, struct mbuf *mb);
// host: the name a secure websocket's pinned certificates are looked up by
// (may be null), with the message's sender identity and route policy: a
// connection carries only messages with the pins it was verified against.
[[nodiscard]] int sip_ws_send(struct sip *sip, struct sip_transport *tr, const struct sa *dst, const char *host,
	uint64_t sender, uint64_t policy, struct mbuf *mb, uint64_t reqid, struct sip_queued_send **qentp,
	sip_conn_h *connh, void *arg);
bool sip_ws_busy(const struct sip *sip);
void sip_ws_shutdown(struct sip *sip);
[[nodiscard]] int sip_ws_alloc(struct sip *sip);

// Route flows (route_binding.cpp).
[[nodiscard]] int sip_route_flow_alloc(
	struct sip_route_flow **flowp, struct sip *sip, struct sip_conn *conn, struct udp_sock *us);
void sip_route_flow_detach(struct sip_route_flow *flow);
[[nodiscard]] int sip_conn_flow(struct sip_conn *conn);

// Keepalives (keepalive.cpp).
enum : uint32_t {
	SIP_KA_TCP_DEFAULT = 120,    // seconds, when 0 is asked
	SIP_KA_TCP_MIN = 20,         // seconds, the shortest TCP interval
	SIP_KA_UDP_DEFAULT = 29,     // seconds, when 0 is asked
	SIP_KA_PONG_TIMEOUT = 10000, // ms after a ping without an answer
};

struct sip_keepalive {
	struct le le;               // connection's or UDP flow's list
	struct sip_keepalive **kap; // caller's handle
	sip_keepalive_h *kah;
	void *arg;
	void (*rmh)(void *arg); // run when the keepalive is freed
	void *rmarg;
};

// One UDP flow (peer and socket) probed with STUN Binding requests; in the
// stack's UDP keepalive table, which holds its reference.
struct sip_udpconn {
	struct le he;
	struct list kal; // struct sip_keepalive
	struct tmr tmr;
	struct sa paddr;
	struct sa maddr;     // unset until the first answer
	struct udp_sock *us; // referenced
	struct stun_ctrans *ct;
	struct stun *stun;    // referenced
	uint32_t ka_interval; // seconds
};

// Copies src into a fixed buffer of size bytes, cut to fit and terminated
// (a null src gives an empty text).
inline void copy_cut(char *dst, const char *src, size_t size)
{
	const size_t len = str_len(src);
	const size_t n = len < size - 1 ? len : size - 1;
	if (n)
		memcpy(dst, src, n);
	dst[n] = '\0';
}
