// STUN: the message codec (header, attributes, MESSAGE-INTEGRITY with
// HMAC-SHA1, FINGERPRINT with CRC-32, transaction ids) and the transaction
// layer (client transactions with retransmission, replies, indications and
// dispatch of received messages) over UDP, TCP and DTLS.
//
// Everything runs on the thread that owns the buffers, sockets and timers.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <base/list.h>
#include <base/mbuf.h>
#include <base/sa.h>

struct base_print_target;

enum : uint32_t {
	STUN_PORT = 3478,
	STUNS_PORT = 5349,
	STUN_HEADER_SIZE = 20,
	STUN_ATTR_HEADER_SIZE = 4,
	STUN_TID_SIZE = 12,
	STUN_MAGIC_COOKIE = 0x2112A442,
	STUN_MI_SIZE = 20,
	STUN_UNKNOWN_MAX = 8,
};

// Message classes.
enum stun_msg_class : uint16_t {
	STUN_CLASS_REQUEST = 0,
	STUN_CLASS_INDICATION = 1,
	STUN_CLASS_SUCCESS_RESP = 2,
	STUN_CLASS_ERROR_RESP = 3,
};

// Methods.
enum stun_method : uint16_t {
	STUN_METHOD_BINDING = 0x001,
	STUN_METHOD_ALLOCATE = 0x003,
	STUN_METHOD_REFRESH = 0x004,
	STUN_METHOD_SEND = 0x006,
	STUN_METHOD_DATA = 0x007,
	STUN_METHOD_CREATEPERM = 0x008,
	STUN_METHOD_CHANBIND = 0x009,
};

// Attribute types and the value each takes, in memory and as the value
// pointer of the encoders:
enum stun_attrib : uint16_t {
	STUN_ATTR_MAPPED_ADDR = 0x0001,     // struct sa
	STUN_ATTR_CHANGE_REQ = 0x0003,      // struct stun_change_req
	STUN_ATTR_USERNAME = 0x0006,        // char * (text)
	STUN_ATTR_MSG_INTEGRITY = 0x0008,   // uint8_t[20]
	STUN_ATTR_ERR_CODE = 0x0009,        // struct stun_errcode
	STUN_ATTR_UNKNOWN_ATTR = 0x000a,    // struct stun_unknown_attr
	STUN_ATTR_CHANNEL_NUMBER = 0x000c,  // uint16_t
	STUN_ATTR_LIFETIME = 0x000d,        // uint32_t, seconds
	STUN_ATTR_XOR_PEER_ADDR = 0x0012,   // struct sa
	STUN_ATTR_DATA = 0x0013,            // struct mbuf (from pos to end)
	STUN_ATTR_REALM = 0x0014,           // char *
	STUN_ATTR_NONCE = 0x0015,           // char *
	STUN_ATTR_XOR_RELAY_ADDR = 0x0016,  // struct sa
	STUN_ATTR_REQ_ADDR_FAMILY = 0x0017, // uint8_t
	STUN_ATTR_EVEN_PORT = 0x0018,       // struct stun_even_port
	STUN_ATTR_REQ_TRANSPORT = 0x0019,   // uint8_t
	STUN_ATTR_DONT_FRAGMENT = 0x001a,   // presence (any non-null pointer)
	STUN_ATTR_XOR_MAPPED_ADDR = 0x0020, // struct sa
	STUN_ATTR_RSV_TOKEN = 0x0022,       // uint64_t
	STUN_ATTR_PRIORITY = 0x0024,        // uint32_t
	STUN_ATTR_USE_CAND = 0x0025,        // presence
	STUN_ATTR_RESP_PORT = 0x0027,       // uint16_t
	STUN_ATTR_SOFTWARE = 0x8022,        // char *
	STUN_ATTR_ALT_SERVER = 0x8023,      // struct sa
	STUN_ATTR_FINGERPRINT = 0x8028,     // uint32_t
	STUN_ATTR_CONTROLLED = 0x8029,      // uint64_t tie-breaker
	STUN_ATTR_CONTROLLING = 0x802a,     // uint64_t tie-breaker
	STUN_ATTR_RESP_ORIGIN = 0x802b,     // struct sa
	STUN_ATTR_OTHER_ADDR = 0x802c,      // struct sa
};

// Message header as on the wire (host byte order in memory).
struct stun_hdr {
	uint16_t type; // method and class packed
	uint16_t len;  // attribute bytes after the header, padding included
	uint32_t cookie;
	uint8_t tid[STUN_TID_SIZE];
};

struct stun_change_req {
	bool ip;
	bool port;
};

struct stun_errcode {
	uint16_t code; // class * 100 + number
	char *reason;  // owned by a decoded attribute
};

// Unknown comprehension-required attributes seen by the decoder, or the
// value of an UNKNOWN-ATTRIBUTES attribute.
struct stun_unknown_attr {
	uint16_t typev[STUN_UNKNOWN_MAX];
	uint32_t typec;
};

struct stun_even_port {
	bool r; // reserve the next port
};

// One decoded attribute.
struct stun_attr {
	struct le le;
	uint16_t type;
	union {
		struct sa sa; // every address type
		struct stun_change_req change_req;
		char *str; // USERNAME, REALM, NONCE, SOFTWARE
		uint8_t msg_integrity[STUN_MI_SIZE];
		struct stun_errcode err_code;
		struct stun_unknown_attr unknown_attr;
		uint16_t channel_number;
		uint32_t lifetime;
		struct mbuf data; // shares the message buffer's bytes
		uint8_t req_addr_family;
		struct stun_even_port even_port;
		uint8_t req_transport;
		uint64_t rsv_token;
		uint32_t priority;
		uint16_t resp_port;
		uint32_t fingerprint;
		uint64_t tiebreaker; // ICE-CONTROLLED, ICE-CONTROLLING
	} v;
};

struct stun_msg;

// Text of the SOFTWARE attribute sent by the keep-alive and the TURN client.
extern const char *stun_software;

// Messages.

// Writes one message at mb's position: header, ERROR-CODE when ec is given,
// then attrc pairs of (attribute type, value pointer); a null value pointer
// is skipped. With a key MESSAGE-INTEGRITY is appended, with fp
// FINGERPRINT. Every attribute is padded with the byte padding. 0 or the OR
// of the errors; EINVAL for a missing buffer or transaction id.
[[nodiscard]] int stun_msg_encode(struct mbuf *mb, uint16_t method, uint8_t cls, const uint8_t *tid,
	const struct stun_errcode *ec, const uint8_t *key, size_t keylen, bool fp, uint8_t padding, uint32_t attrc,
	...);
[[nodiscard]] int stun_msg_vencode(struct mbuf *mb, uint16_t method, uint8_t cls, const uint8_t *tid,
	const struct stun_errcode *ec, const uint8_t *key, size_t keylen, bool fp, uint8_t padding, uint32_t attrc,
	va_list ap);

// Decodes one message at mb's position (left where it was). The message
// keeps a reference to mb. ua (optional) collects unknown
// comprehension-required attribute types. EINVAL, ENOMEM, EBADMSG,
// EAFNOSUPPORT; nothing is returned on error.
[[nodiscard]] int stun_msg_decode(struct stun_msg **msgpp, struct mbuf *mb, struct stun_unknown_attr *ua);

uint16_t stun_msg_class(const struct stun_msg *msg);
uint16_t stun_msg_method(const struct stun_msg *msg);
const uint8_t *stun_msg_tid(const struct stun_msg *msg);
const struct stun_hdr *stun_msg_hdr(const struct stun_msg *msg);
// First attribute of the type, or null.
struct stun_attr *stun_msg_attr(const struct stun_msg *msg, uint16_t type);
// Walks the attributes in wire order until the handler returns true.
typedef bool(stun_attr_h)(const struct stun_attr *attr, void *arg);
struct stun_attr *stun_msg_attr_apply(const struct stun_msg *msg, stun_attr_h *h, void *arg);

// 0 when MESSAGE-INTEGRITY matches the key (compared in constant time);
// EPROTO without the attribute; EBADMSG when it differs. The message buffer
// is written to and restored during the check.
[[nodiscard]] int stun_msg_chk_mi(const struct stun_msg *msg, const uint8_t *key, size_t keylen);

// 0 when FINGERPRINT matches; EPROTO without it; EBADMSG when it differs.
[[nodiscard]] int stun_msg_chk_fingerprint(const struct stun_msg *msg);

// Building blocks.
[[nodiscard]] int stun_hdr_encode(struct mbuf *mb, const struct stun_hdr *hdr);
[[nodiscard]] int stun_hdr_decode(struct mbuf *mb, struct stun_hdr *hdr);
// tid is needed for the XOR-coded address types.
[[nodiscard]] int stun_attr_encode(struct mbuf *mb, uint16_t type, const void *v, const uint8_t *tid, uint8_t padding);
// *attrp is null (and 0 returned) for a skipped attribute.
[[nodiscard]] int stun_attr_decode(
	struct stun_attr **attrp, struct mbuf *mb, const uint8_t *tid, struct stun_unknown_attr *ua);
// XOR-coded with a tid, plain without.
[[nodiscard]] int stun_addr_encode(struct mbuf *mb, const struct sa *addr, const uint8_t *tid);
[[nodiscard]] int stun_addr_decode(struct mbuf *mb, struct sa *addr, const uint8_t *tid);

// 12 random bytes; 0 or the random source's error.
[[nodiscard]] int stun_generate_tid(uint8_t tid[STUN_TID_SIZE]);

// "Binding", "Allocate", ...; "???" for unknown methods.
const char *stun_method_name(uint16_t method);

// Type value of a method and class, and back.
uint16_t stun_type(uint16_t method, uint16_t cls);
uint16_t stun_type_method(uint16_t type);
uint16_t stun_type_class(uint16_t type);

// Transactions.

// Transport protocols of the transaction layer.
enum : int {
	STUN_PROTO_TCP = 6,
	STUN_PROTO_DTLS = 7,
	STUN_PROTO_UDP = 17,
};

struct stun_conf {
	uint32_t rto; // initial retransmission time-out, ms
	uint32_t rc;  // transmissions over UDP and DTLS
	uint32_t rm;  // multiplier of rto for the wait after the last one
	uint32_t ti;  // transaction time-out over TCP, ms
	uint32_t tos; // type of service kept for users of the instance
};

struct stun;
struct stun_ctrans;

// Response handler, called once: success (0, 0, "OK", msg), error response
// (0, code, reason, msg), failure (err, 0, null, null).
typedef void(stun_resp_h)(int err, uint16_t scode, const char *reason, const struct stun_msg *msg, void *arg);

// Received indication.
typedef void(stun_ind_h)(struct stun_msg *msg, void *arg);

// New instance (release with mem_deref; outstanding transactions complete
// with ECONNABORTED). A null conf takes the defaults.
[[nodiscard]] int stun_alloc(struct stun **stunp, const struct stun_conf *conf, stun_ind_h *indh, void *arg);
struct stun_conf *stun_conf(struct stun *stun);

// Sends a request with a fresh transaction id and starts a client
// transaction. sock is a struct udp_sock *, tcp_conn * or dtls_conn * by
// proto; a UDP request without a socket opens a private one, a TCP request
// without a connection connects to dst. The message starts presz bytes into
// a new buffer. The transaction is handed out in *ctp when given (release it
// to cancel; it is set to null when the transaction ends).
[[nodiscard]] int stun_request(struct stun_ctrans **ctp, struct stun *stun, int proto, void *sock, const struct sa *dst,
	size_t presz, uint16_t method, const uint8_t *key, size_t keylen, bool fp, stun_resp_h *resph, void *arg,
	uint32_t attrc, ...);

// Success response to req, sent at once.
[[nodiscard]] int stun_reply(int proto, void *sock, const struct sa *dst, size_t presz, const struct stun_msg *req,
	const uint8_t *key, size_t keylen, bool fp, uint32_t attrc, ...);

// Error response to req with ERROR-CODE first, sent at once.
[[nodiscard]] int stun_ereply(int proto, void *sock, const struct sa *dst, size_t presz, const struct stun_msg *req,
	uint16_t scode, const char *reason, const uint8_t *key, size_t keylen, bool fp, uint32_t attrc, ...);

// Indication with a fresh transaction id, sent at once.
[[nodiscard]] int stun_indication(int proto, void *sock, const struct sa *dst, size_t presz, uint16_t method,
	const uint8_t *key, size_t keylen, bool fp, uint32_t attrc, ...);

// Sends mb (from its position) over the transport. EINVAL; EPROTONOSUPPORT.
[[nodiscard]] int stun_send(int proto, void *sock, const struct sa *dst, struct mbuf *mb);

// Decodes one message and dispatches it: responses to the transactions,
// indications to the indication handler.
[[nodiscard]] int stun_recv(struct stun *stun, struct mbuf *mb);

// The transaction layer beneath.
[[nodiscard]] int stun_ctrans_request(struct stun_ctrans **ctp, struct stun *stun, int proto, void *sock,
	const struct sa *dst, struct mbuf *mb, const uint8_t tid[STUN_TID_SIZE], uint16_t met, const uint8_t *key,
	size_t keylen, stun_resp_h *resph, void *arg);
// Matches a response to its transaction and completes it. ENOENT without a
// match; the integrity check's error (the transaction keeps waiting).
[[nodiscard]] int stun_ctrans_recv(struct stun *stun, const struct stun_msg *msg, const struct stun_unknown_attr *ua);
// Completes every transaction of the instance with ECONNABORTED.
void stun_ctrans_close(struct stun *stun);

// %H print functions, arg a const struct stun *.
[[nodiscard]] int stun_debug(struct base_print_target *pt, const void *stun);
[[nodiscard]] int stun_ctrans_debug(struct base_print_target *pt, const void *stun);
