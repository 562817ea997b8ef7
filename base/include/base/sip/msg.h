// SIP messages: decoding of one request or response into a `sip_msg` and
// access to its headers.
//
// Every text field is a view into the message buffer, which the message
// keeps referenced; nothing is copied. A message is reference counted
// (mem_deref() releases it).
//
// Header ids: a one-letter name is a compact form (table in msg.cpp), "X-..."
// names share id -1, any other name has the case-insensitive one-at-a-time
// hash of its name AND 4095. A name whose hash equals the id of one of the
// well-known headers below but that is not that header (nor its compact
// letter) gets id -1, so an id lookup never returns a stranger.
#pragma once

#include <stdint.h>

#include <base/hash.h>
#include <base/list.h>
#include <base/mbuf.h>
#include <base/msg.h>
#include <base/pl.h>
#include <base/sa.h>
#include <base/sip/addr.h>
#include <base/uri.h>

enum sip_hdrid : int32_t {
	SIP_HDR_NONE = -1,
	SIP_HDR_ACCEPT = 3186,
	SIP_HDR_ACCEPT_CONTACT = 232,
	SIP_HDR_ACCEPT_ENCODING = 708,
	SIP_HDR_ACCEPT_LANGUAGE = 2867,
	SIP_HDR_ACCEPT_RESOURCE_PRIORITY = 1848,
	SIP_HDR_ALERT_INFO = 274,
	SIP_HDR_ALLOW = 2429,
	SIP_HDR_ALLOW_EVENTS = 66,
	SIP_HDR_ANSWER_MODE = 2905,
	SIP_HDR_AUTHENTICATION_INFO = 3144,
	SIP_HDR_AUTHORIZATION = 2503,
	SIP_HDR_CALL_ID = 3095,
	SIP_HDR_CALL_INFO = 586,
	SIP_HDR_CONTACT = 229,
	SIP_HDR_CONTENT_DISPOSITION = 1425,
	SIP_HDR_CONTENT_ENCODING = 580,
	SIP_HDR_CONTENT_LANGUAGE = 3371,
	SIP_HDR_CONTENT_LENGTH = 3861,
	SIP_HDR_CONTENT_TYPE = 809,
	SIP_HDR_CSEQ = 746,
	SIP_HDR_DATE = 1027,
	SIP_HDR_ENCRYPTION = 3125,
	SIP_HDR_ERROR_INFO = 21,
	SIP_HDR_EVENT = 3286,
	SIP_HDR_EXPIRES = 1983,
	SIP_HDR_FLOW_TIMER = 584,
	SIP_HDR_FROM = 1963,
	SIP_HDR_HISTORY_INFO = 2582,
	SIP_HDR_IDENTITY = 2362,
	SIP_HDR_IDENTITY_INFO = 980,
	SIP_HDR_IN_REPLY_TO = 1577,
	SIP_HDR_JOIN = 3479,
	SIP_HDR_MAX_BREADTH = 3701,
	SIP_HDR_MAX_FORWARDS = 3549,
	SIP_HDR_MIME_VERSION = 3659,
	SIP_HDR_MIN_EXPIRES = 1121,
	SIP_HDR_MIN_SE = 2847,
	SIP_HDR_ORGANIZATION = 3247,
	SIP_HDR_P_ACCESS_NETWORK_INFO = 1662,
	SIP_HDR_P_ANSWER_STATE = 42,
	SIP_HDR_P_ASSERTED_IDENTITY = 1233,
	SIP_HDR_P_ASSOCIATED_URI = 900,
	SIP_HDR_P_CALLED_PARTY_ID = 3347,
	SIP_HDR_P_CHARGING_FUNCTION_ADDRESSES = 2171,
	SIP_HDR_P_CHARGING_VECTOR = 25,
	SIP_HDR_P_DCS_BILLING_INFO = 2017,
	SIP_HDR_P_DCS_LAES = 693,
	SIP_HDR_P_DCS_OSPS = 1788,
	SIP_HDR_P_DCS_REDIRECT = 1872,
	SIP_HDR_P_DCS_TRACE_PARTY_ID = 3027,
	SIP_HDR_P_EARLY_MEDIA = 2622,
	SIP_HDR_P_MEDIA_AUTHORIZATION = 1035,
	SIP_HDR_P_PREFERRED_IDENTITY = 1263,
	SIP_HDR_P_PROFILE_KEY = 1904,
	SIP_HDR_P_REFUSED_URI_LIST = 1047,
	SIP_HDR_P_SERVED_USER = 1588,
	SIP_HDR_P_USER_DATABASE = 2827,
	SIP_HDR_P_VISITED_NETWORK_ID = 3867,
	SIP_HDR_PATH = 2741,
	SIP_HDR_PERMISSION_MISSING = 1409,
	SIP_HDR_PRIORITY = 3520,
	SIP_HDR_PRIV_ANSWER_MODE = 2476,
	SIP_HDR_PRIVACY = 3150,
	SIP_HDR_PROXY_AUTHENTICATE = 116,
	SIP_HDR_PROXY_AUTHORIZATION = 2363,
	SIP_HDR_PROXY_REQUIRE = 3562,
	SIP_HDR_RACK = 2523,
	SIP_HDR_REASON = 3732,
	SIP_HDR_RECORD_ROUTE = 278,
	SIP_HDR_REFER_SUB = 2458,
	SIP_HDR_REFER_TO = 1521,
	SIP_HDR_REFERRED_BY = 3456,
	SIP_HDR_REJECT_CONTACT = 285,
	SIP_HDR_REPLACES = 2534,
	SIP_HDR_REPLY_TO = 2404,
	SIP_HDR_REQUEST_DISPOSITION = 3715,
	SIP_HDR_REQUIRE = 3905,
	SIP_HDR_RESOURCE_PRIORITY = 1643,
	SIP_HDR_RESPONSE_KEY = 1548,
	SIP_HDR_RETRY_AFTER = 409,
	SIP_HDR_ROUTE = 661,
	SIP_HDR_RSEQ = 445,
	SIP_HDR_SECURITY_CLIENT = 1358,
	SIP_HDR_SECURITY_SERVER = 811,
	SIP_HDR_SECURITY_VERIFY = 519,
	SIP_HDR_SERVER = 973,
	SIP_HDR_SERVICE_ROUTE = 1655,
	SIP_HDR_SESSION_EXPIRES = 1979,
	SIP_HDR_SIP_ETAG = 1997,
	SIP_HDR_SIP_IF_MATCH = 3056,
	SIP_HDR_SUBJECT = 1043,
	SIP_HDR_SUBSCRIPTION_STATE = 2884,
	SIP_HDR_SUPPORTED = 119,
	SIP_HDR_TARGET_DIALOG = 3450,
	SIP_HDR_TIMESTAMP = 938,
	SIP_HDR_TO = 1449,
	SIP_HDR_TRIGGER_CONSENT = 3180,
	SIP_HDR_UNSUPPORTED = 982,
	SIP_HDR_USER_AGENT = 4064,
	SIP_HDR_VIA = 3961,
	SIP_HDR_WARNING = 2108,
	SIP_HDR_WWW_AUTHENTICATE = 2763,
};

// One header entry: one element of a comma-separated header, or the whole
// value of any other header line.
struct sip_hdr {
	struct le le;      // in the message's header list
	struct le he;      // in the message's header table
	struct pl name;    // as written (compact forms included)
	struct pl val;     // trailing white space trimmed; folds stay inside
	enum sip_hdrid id; // a listed id or another hash id
};

// The topmost Via.
struct sip_via {
	struct pl sentby;   // host and port text
	struct sa addr;     // numeric sent-by host (empty IPv4 for a name), port 0 when absent
	struct pl params;   // from the first ';'
	struct pl branch;   // value of the branch parameter
	struct pl val;      // the whole element
	enum sip_transp tp; // -1 for an unknown transport name
};

// To or From.
struct sip_taddr {
	struct sip_addr addr;
	struct pl tag; // empty when absent
	struct pl val; // raw header value
};

struct sip_msg {
	struct sa src; // set by the receiving transport
	struct sa dst; // local address, set by the receiving transport
	struct pl ver;
	struct pl met;      // requests
	struct pl ruri;     // requests
	struct uri uri;     // requests: decoded request URI
	uint16_t scode;     // responses
	struct pl reason;   // responses
	struct list hdrl;   // sip_hdr in message order (Via and Route: one per element)
	struct sip_via via; // topmost Via
	struct sip_taddr to;
	struct sip_taddr from;
	struct sip_cseq cseq;
	struct sip_rack rack;
	uint32_t rel_seq; // RSeq
	struct msg_ctype ctyp;
	struct pl callid;
	struct pl maxfwd;
	struct pl expires;
	struct pl clen;
	struct hash *hdrht; // 32 buckets keyed by id, one entry per element
	struct mbuf *mb;    // referenced; pos at the body after decoding
	void *sock;         // connection or socket it came on (referenced, set by the transport)
	uint64_t tag;       // random, drawn at decode time
	enum sip_transp tp; // set by the transport (-1 until then)
	bool req;
	bool bad; // a request whose start line or a header value did not parse: answered 400
};

// Returns true to stop the walk at hdr.
typedef bool(sip_hdr_h)(const struct sip_hdr *hdr, const struct sip_msg *msg, void *arg);

// Decodes from mb's position. 0 with a new message and mb's position at the
// first body byte; EINVAL for a missing argument; ENODATA when more bytes
// are needed; EBADMSG when malformed; ENOMEM; a part decoder's error
// (ENOENT for a Via without branch or a bad CSeq/RAck). On failure nothing
// is returned and mb's position is unchanged.
[[nodiscard]] int sip_msg_decode(struct sip_msg **msgp, struct mbuf *mb);

// First entry with the id, or null.
const struct sip_hdr *sip_msg_hdr(const struct sip_msg *msg, enum sip_hdrid id);

// Walks the entries with the id (first to last when fwd) and returns the
// first for which the handler returns true; without a handler the first
// entry with the id. Null otherwise.
const struct sip_hdr *sip_msg_hdr_apply(
	const struct sip_msg *msg, bool fwd, enum sip_hdrid id, sip_hdr_h *h, void *arg);

// First entry whose name equals name ignoring case; null when either is
// missing.
const struct sip_hdr *sip_msg_xhdr(const struct sip_msg *msg, const char *name);

// Number of entries (elements) with the id; 0 without a message.
uint32_t sip_msg_hdr_count(const struct sip_msg *msg, enum sip_hdrid id);

// True when an entry with the id has exactly the value, ignoring case.
bool sip_msg_hdr_has_value(const struct sip_msg *msg, enum sip_hdrid id, const char *value);

// Body length for framing a stream: the Content-Length value as a plain
// decimal number. 0; EINVAL; ENOENT without Content-Length; EBADMSG for an
// empty value, any byte that is not a digit, a value beyond 32 bits, or
// several Content-Length headers that disagree.
[[nodiscard]] int sip_msg_clen(const struct sip_msg *msg, size_t *len);

// Id of a header name by the rule above (SIP_HDR_NONE for a missing or
// empty name).
enum sip_hdrid sip_hdr_id(const struct pl *name);

// Decodes one Via element. 0; EINVAL; ENOENT when malformed or when the
// branch parameter is missing.
[[nodiscard]] int sip_via_decode(struct sip_via *via, const struct pl *pl);
