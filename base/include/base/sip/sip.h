// The SIP stack object: transports and connections, transaction tables,
// pending requests, route bindings and route health, the listeners that
// receive decoded messages, and the observation hooks (SIP trace, route
// events, connect time-out).
//
// Everything runs on the event loop of the thread that created the stack.
// Functions return 0 or an error number (<base/errnum.h>).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <base/sip/transp.h>

struct sa;
struct uri;
struct mbuf;
struct dnsc;
struct sip;
struct sip_msg;
struct sip_listener;

// The stack has closed (after sip_close without force and the last
// reference). Must not release the stack itself; the owner drops its
// pointer afterwards.
typedef void(sip_exit_handler)(void *arg);

// Every SIP message sent (sent true; src local, dst peer) or received (sent
// false; src peer, dst local). The bytes are the whole message.
typedef void(sip_trace_handler)(bool sent, enum sip_transp tp, const struct sa *src, const struct sa *dst,
	const uint8_t *pkt, size_t len, void *arg);

// A received message; true when handled.
typedef bool(sip_message_handler)(const struct sip_msg *msg, void *arg);

// Route event kinds.
enum sip_route_event_kind : int32_t {
	SIP_ROUTE_REQUEST_CREATED = 0,
	SIP_ROUTE_DNS_STARTED = 1,
	SIP_ROUTE_DNS_COMPLETED = 2,
	SIP_ROUTE_CANDIDATES_READY = 3,
	SIP_ROUTE_CANDIDATE_SELECTED = 4,
	SIP_ROUTE_CANDIDATE_FAILED = 5,
	SIP_ROUTE_FALLBACK = 6,
	SIP_ROUTE_CONN_CREATED = 7,
	SIP_ROUTE_CONN_REUSED = 8,
	SIP_ROUTE_CONN_PENDING_JOINED = 9,
	SIP_ROUTE_CONN_ESTABLISHED = 10,
	SIP_ROUTE_CONN_FAILED = 11,
	SIP_ROUTE_REQUEST_TRANSMITTED = 12,
	SIP_ROUTE_REQUEST_COMPLETED = 13,
	SIP_ROUTE_CANDIDATES_EXHAUSTED = 14,
	SIP_ROUTE_CANDIDATE_SKIPPED = 15,
	SIP_ROUTE_HEALTH_OPENED = 16,
	SIP_ROUTE_HEALTH_HALF_OPEN = 17,
	SIP_ROUTE_HEALTH_CLOSED = 18,
	SIP_ROUTE_BINDING_SELECTED = 19,
	SIP_ROUTE_BINDING_INVALIDATED = 20,
	SIP_ROUTE_AUTH_CONTINUATION_RESTORED = 21,
};

// Failure phases.
enum sip_route_phase : int32_t {
	SIP_ROUTE_PHASE_NONE = 0,
	SIP_ROUTE_PHASE_DNS = 1,
	SIP_ROUTE_PHASE_ROUTE_SELECTION = 2,
	SIP_ROUTE_PHASE_CONNECT = 3,
	SIP_ROUTE_PHASE_TLS = 4,
	SIP_ROUTE_PHASE_SIP_RESPONSE = 5,
	SIP_ROUTE_PHASE_CANCELLED = 6,
	SIP_ROUTE_PHASE_CANDIDATES_EXHAUSTED = 7,
};

// Route failure classes.
enum sip_route_class : int32_t {
	SIP_ROUTE_CLASS_NONE = 0,
	SIP_ROUTE_CLASS_TRANSPORT = 1,
	SIP_ROUTE_CLASS_TLS_IO = 2,
	SIP_ROUTE_CLASS_TLS_SECURITY_POLICY = 3,
	SIP_ROUTE_CLASS_SIP_RESPONSE = 4,
};

// Route binding roles.
enum sip_route_role : uint32_t {
	SIP_ROUTE_ROLE_ACCOUNT_PREFERRED = 0,
	SIP_ROUTE_ROLE_TRANSACTION = 1,
	SIP_ROUTE_ROLE_ESTABLISHED_DIALOG = 2,
};

// Route sources.
enum sip_route_source : uint32_t {
	SIP_ROUTE_SOURCE_REQUEST_URI = 0,
	SIP_ROUTE_SOURCE_CONFIGURED_ROUTE = 1,
	SIP_ROUTE_SOURCE_SERVICE_ROUTE = 2,
	SIP_ROUTE_SOURCE_FLOW_REQUEST_URI = 3,
	SIP_ROUTE_SOURCE_FLOW_CONFIGURED_ROUTE = 4,
	SIP_ROUTE_SOURCE_FLOW_SERVICE_ROUTE = 5,
};

enum : uint32_t {
	SIP_ROUTE_EVENT_SIZE = 616,
	SIP_ROUTE_EVENT_VERSION = 1,
};

// The route event record (little-endian; every field not set is zero).
struct sip_route_event {
	uint32_t size;    // 616
	uint32_t version; // 1
	int32_t kind;     // enum sip_route_event_kind
	int32_t phase;    // enum sip_route_phase
	uint64_t time;    // tmr_jiffies
	uint64_t request_id;
	uint64_t query_id;
	uint64_t conn_id;
	int32_t transport; // sip_transp, -1 without connection
	int32_t af;        // RV_AF_INET, RV_AF_INET6, 0
	int32_t err;
	int32_t scode;
	uint32_t cand_index;
	uint32_t cand_count;
	uint32_t queue_depth;
	uint32_t elapsed_ms;
	uint32_t connect_ms;
	uint32_t tls_ms;
	uint16_t srv_priority;
	uint16_t srv_weight;
	uint16_t port;
	uint16_t zero0;
	char method[16];
	char target[256];
	char addr[80];
	char callid[128];
	uint64_t retry_after_ms;
	int32_t failure_class; // enum sip_route_class
	int32_t binding_role;  // enum sip_route_role
	uint64_t policy_id;
	int32_t source; // enum sip_route_source
	uint32_t zero1;
	uint8_t srv;
	uint8_t transmitted;
	uint8_t zero2[6];
};

static_assert(sizeof(struct sip_route_event) == 616, "route event size");
static_assert(offsetof(struct sip_route_event, method) == 96, "route event layout");
static_assert(offsetof(struct sip_route_event, retry_after_ms) == 576, "route event layout");
static_assert(offsetof(struct sip_route_event, srv) == 608, "route event layout");

// Receives each route event; the record lives only during the call.
typedef void(sip_route_observer)(const struct sip_route_event *ev, void *arg);

// A new stack. EINVAL without out pointer; ENOMEM (everything made so far
// is released). The connection table size also sizes the
// connection-configuration and UDP keepalive tables. The stack references
// the DNS client.
[[nodiscard]] int sip_alloc(struct sip **sipp, struct dnsc *dnsc, uint32_t ctsz, uint32_t stsz, uint32_t tcsz,
	const char *software, sip_exit_handler *exith, void *arg);

// force: ends every pending request (twice) and keeps the caller's
// reference; from then on no new request starts (ECONNABORTED), so nothing
// released later (a session sending its BYE) holds the stack. Otherwise marks the stack closing and drops the caller's
// reference (once); the exit handler runs when the stack has closed.
void sip_close(struct sip *sip, bool force);

// Sends a finished message without request context (replies, ACKs,
// retransmissions). sock: a struct udp_sock * for UDP, a struct sip_conn *
// for the other kinds, or null.
[[nodiscard]] int sip_send(struct sip *sip, void *sock, enum sip_transp tp, const struct sa *dst, struct mbuf *mb);

// Adds a listener at the end of the chain (requests or responses).
// EINVAL without sip or handler; ENOMEM. Releasing the listener removes it;
// the stack releases the remaining ones when it ends and then clears *lsnrp.
[[nodiscard]] int sip_listen(
	struct sip_listener **lsnrp, struct sip *sip, bool req, sip_message_handler *msgh, void *arg);

void sip_set_trace_handler(struct sip *sip, sip_trace_handler *traceh);
void sip_set_route_observer(struct sip *sip, sip_route_observer *obsh, void *arg);

// Certificate pins of a TLS message: called on the stack's thread for each
// message that goes over TLS, with the host it targets (a name or an
// address), the peer address, the message's sender identity (the hash of
// its From URI, see sip_sender_identity(); 0 for a message that does not
// decode), its route policy id (0: none) and whether a new connection is
// being opened; writes up to max 32-byte SHA-256 digests to pins and
// returns their number (0: no pinning, the usual verification). A new
// connection is verified against them (see tls_set_pinned_sha256()) and an
// open one carries only messages that have the same pins.
typedef size_t(sip_tls_pin_handler)(const char *host, const struct sa *dst, uint64_t sender, uint64_t policy,
	bool opening, uint8_t (*pins)[32], size_t max, void *arg);

// Hash of the sender identity text of a URI ("%r" <%r:%r@%r:%d>): the
// identity a TLS connection belongs to. EINVAL without id or uri.
[[nodiscard]] int sip_sender_identity(uint64_t *id, const struct uri *uri);
void sip_set_tls_pin_handler(struct sip *sip, sip_tls_pin_handler *pinh, void *arg);

// Time-out for opening TCP, TLS and websocket connections. EINVAL for
// null sip or 0.
[[nodiscard]] int sip_set_connect_timeout(struct sip *sip, uint32_t ms);
uint32_t sip_connect_timeout(const struct sip *sip);

// Next request / connection id: 1 first, never 0, wrapping to 1.
uint64_t sip_route_request_id(struct sip *sip);
uint64_t sip_route_connection_id(struct sip *sip);

// Id of the connection that took the last message of sip_transp_send (0
// after UDP or a failure).
uint64_t sip_last_connection_id(const struct sip *sip);

// Current transport generation (bumped by sip_transp_flush).
uint64_t sip_transp_generation(const struct sip *sip);

// Reports a route event: kind 12 first marks its request transmitted; with
// an observer the record is copied, completed from its request and handed
// over.
void sip_route_emit(struct sip *sip, const struct sip_route_event *ev);

// Name of a route event kind ("request.created", ...; "???" otherwise).
const char *sip_route_event_name(int32_t kind);

// Per-peer connection configuration: the local port to connect from.
struct sip_conncfg {
	uint16_t srcport;
};

// The configuration stored for the peer (address and port), or null.
struct sip_conncfg *sip_conncfg_find(struct sip *sip, const struct sa *peer);

// Stores (or updates the source port of) the peer's configuration.
// EINVAL for null sip or a peer without address or port; ENOMEM.
[[nodiscard]] int sip_conncfg_set(struct sip *sip, const struct sa *peer, const struct sip_conncfg *cfg);
