// TURN client: a relayed transport address from a TURN server over UDP, TCP
// or DTLS with long-term credentials, kept alive with Refresh requests, with
// channels and permissions for peers, and the wrapping of media through the
// relay (ChannelData for peers with a channel, Send and Data indications for
// the others).
//
// On a UDP socket the allocation sits in the socket's helper stack: every
// datagram sent with enough free space in front of it (4 bytes to a channel
// peer, 36 or 48 bytes for a Send indication) goes through the relay, and
// every relayed datagram arrives with the peer as its source. A datagram
// without that room goes directly to its destination.
//
// A Send indication reaches a peer only while the server holds a permission
// for its address: the first one to a new peer is preceded by a
// CreatePermission request, and permissions are refreshed every 240 s.
//
// Requests, timers and responses run on the thread that allocated (the SIP
// thread). The channel and permission tables are guarded by a mutex, so the
// UDP send helper may run on any thread that sends on the socket; the first
// datagram to a new permission peer from another thread is handed over to
// the allocating thread and sent from there after the CreatePermission.
#pragma once

#include <stdint.h>

#include <base/stun.h>

struct hash;
struct mbuf;
struct sa;

enum : uint32_t {
	TURN_DEFAULT_LIFETIME = 600, // s
	TURN_CHAN_REFRESH = 250000,  // ms
	TURN_PERM_REFRESH = 240000,  // ms
	TURN_CHAN_FIRST = 0x4000,    // first channel number
	TURN_CHAN_LAST = 0x7ffe,     // last channel number handed out
	TURN_CHAN_HDR_SIZE = 4,      // ChannelData header
	TURN_SEND_ROOM_IN = 36,      // Send indication header, IPv4 peer
	TURN_SEND_ROOM_IN6 = 48,     // Send indication header, IPv6 peer
	TURN_LOOP_MAX = 15,          // consecutive error responses
	TURN_STATUS_TRY_ALTERNATE = 300,
	TURN_STATUS_UNAUTHORIZED = 401,
	TURN_STATUS_ALLOC_QUOTA = 486,
	TURN_STATUS_STALE_NONCE = 438,
};

struct turnc;
struct turnc_chan;

// Allocation handler: allocation results, failed refreshes and failed
// channel or permission requests. (err, 0, ...) for a transaction failure;
// (0, status, reason, ..., msg) for an error response that is not retried;
// (0, 0, reason, relayed, mapped, msg) when the allocation succeeded.
typedef void(turnc_h)(int err, uint16_t scode, const char *reason, const struct sa *relay_addr,
	const struct sa *mapped_addr, const struct stun_msg *msg, void *arg);

// Called once when a channel (or permission) is in place on the server.
typedef void(turnc_chan_h)(void *arg);
typedef void(turnc_perm_h)(void *arg);

// Error-response loop detection of one request stream.
struct turnc_loop {
	uint32_t failc;
	uint16_t last_scode;
};

// ChannelData header.
struct chan_hdr {
	uint16_t nr;
	uint16_t len; // data bytes, without padding
};

// New allocation over sock (struct udp_sock *, struct tcp_conn * or struct
// dtls_conn * by proto) to srv: registers the UDP helper at layer (UDP only)
// and sends the first Allocate for lifetime seconds. A null conf takes the
// STUN defaults. EINVAL unless turncp, sock, srv, username, password and th
// are given; ENOMEM; any failure releases everything. Releasing an
// allocated turnc sends a Refresh with lifetime 0.
int turnc_alloc(struct turnc **turncp, const struct stun_conf *conf, int proto, void *sock, int layer,
	const struct sa *srv, const char *username, const char *password, uint32_t lifetime, turnc_h *th, void *arg);

// Binds the next channel number to peer; chh runs once when the server has
// confirmed. 0 at once when the peer has a channel; ERANGE when the numbers
// are used up; EINVAL; the send error.
int turnc_add_chan(struct turnc *turnc, const struct sa *peer, turnc_chan_h *chh, void *arg);

// Installs (and keeps refreshing) a permission for peer's address; ph runs
// once when the server has confirmed. 0 at once when one exists. EINVAL;
// ENOMEM; the send error.
int turnc_add_perm(struct turnc *turnc, const struct sa *peer, turnc_perm_h *ph, void *arg);

// Wraps the data of mb (position to end) for dst and sends it to the
// server. mb needs free space before its position: 4 bytes for a channel
// peer, 36 for an IPv4 and 48 for an IPv6 peer (EINVAL otherwise).
// EPROTONOSUPPORT for another protocol; the send error.
int turnc_send(struct turnc *turnc, const struct sa *dst, struct mbuf *mb);

// Unwraps one frame received from the server (on transports without the
// UDP helper): 0 with *src the peer and mb's window the data; for a
// consumed response mb's position moves to its end. EPROTO for a Data
// indication without XOR-PEER-ADDRESS or DATA, ENOSYS for other STUN
// messages, EBADMSG for bad or unknown ChannelData.
int turnc_recv(struct turnc *turnc, struct sa *src, struct mbuf *mb);

// Whether the allocation is in place; its relayed address (unset before).
bool turnc_allocated(const struct turnc *turnc);

// Channels (the lookups hold the allocation's mutex).
struct turnc_chan *turnc_chan_find_peer(const struct turnc *turnc, const struct sa *peer);
struct turnc_chan *turnc_chan_find_numb(const struct turnc *turnc, uint16_t numb);
uint16_t turnc_chan_numb(const struct turnc_chan *chan);
const struct sa *turnc_chan_peer(const struct turnc_chan *chan);
// Whether a permission for the peer's address is requested or in place.
bool turnc_perm_exists(const struct turnc *turnc, const struct sa *peer);

// Building blocks.
int turnc_chan_hash_alloc(struct hash **ht);
int turnc_perm_hash_alloc(struct hash **ht);
// EINVAL for nulls.
int turnc_chan_hdr_encode(const struct chan_hdr *hdr, struct mbuf *mb);
// EINVAL for nulls; ENOENT when fewer than 4 bytes remain.
int turnc_chan_hdr_decode(struct chan_hdr *hdr, struct mbuf *mb);
// Takes REALM and NONCE of a challenge (EPROTO without both) and derives
// the key MD5(username ":" realm ":" password).
int turnc_keygen(struct turnc *turnc, const struct stun_msg *msg);
// Counts an error response; true when the stream loops (stop retrying).
bool turnc_request_loops(struct turnc_loop *ls, uint16_t scode);
void turnc_loopstate_reset(struct turnc_loop *ls);

// %H print function, arg a const struct turnc *: state, server, lifetime,
// channels and permissions; the credentials print as lengths only.
int turnc_debug(struct base_print_target *pt, const void *turnc);
