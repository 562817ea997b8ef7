// DNS: the wire codec (RFC 1035 messages, SRV, NAPTR, AAAA), resource-record
// lists, the stub resolver `dnsc` with its query observer, and discovery of
// the system's name servers.
//
// All functions return 0 or an error number (<base/errnum.h>); results come
// back through out-parameters. Multi-byte wire fields are big-endian.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <base/list.h>

struct mbuf;
struct hash;
struct sa;

enum : uint16_t {
	DNS_PORT = 53,
	DNS_HEADER_SIZE = 12,
};

enum dns_opcode : uint8_t {
	DNS_OPCODE_QUERY = 0,
	DNS_OPCODE_IQUERY = 1,
	DNS_OPCODE_STATUS = 2,
	DNS_OPCODE_NOTIFY = 4,
};

enum dns_rcode : uint8_t {
	DNS_RCODE_OK = 0,
	DNS_RCODE_FMT_ERR = 1,
	DNS_RCODE_SRV_FAIL = 2,
	DNS_RCODE_NAME_ERR = 3,
	DNS_RCODE_NOT_IMPL = 4,
	DNS_RCODE_REFUSED = 5,
};

enum dns_type : uint16_t {
	DNS_TYPE_A = 1,
	DNS_TYPE_NS = 2,
	DNS_TYPE_CNAME = 5,
	DNS_TYPE_SOA = 6,
	DNS_TYPE_PTR = 12,
	DNS_TYPE_MX = 15,
	DNS_TYPE_TXT = 16,
	DNS_TYPE_AAAA = 28,
	DNS_TYPE_SRV = 33,
	DNS_TYPE_NAPTR = 35,
	DNS_QTYPE_IXFR = 251,
	DNS_QTYPE_AXFR = 252,
	DNS_QTYPE_ANY = 255,
};

enum dns_class : uint16_t {
	DNS_CLASS_IN = 1,
	DNS_QCLASS_ANY = 255,
};

// Message header (in memory; 12 bytes on the wire).
struct dns_hdr {
	uint16_t id;
	bool qr;        // response
	uint8_t opcode; // 4 bits
	bool aa;        // authoritative
	bool tc;        // truncated
	bool rd;        // recursion desired
	bool ra;        // recursion available
	uint8_t z;      // 3 bits, reserved
	uint8_t rcode;  // 4 bits
	uint16_t nq;
	uint16_t nans;
	uint16_t nauth;
	uint16_t nadd;
};

// One resource record (reference-counted; the destructor frees its texts and
// unlinks both list elements).
struct dns_rr {
	struct le le;      // free for the record's user
	struct le le_priv; // links the record into a query's answer lists
	char *name;
	uint16_t type;
	uint16_t dnsclass;
	int64_t ttl; // seconds, as decoded (never negative)
	uint16_t rdlen;
	union {
		struct {
			uint32_t addr; // host order
		} a;
		struct {
			char *nsdname;
		} ns;
		struct {
			char *cname;
		} cname;
		struct {
			char *mname;
			char *rname;
			uint32_t serial;
			uint32_t refresh;
			uint32_t retry;
			uint32_t expire;
			uint32_t ttlmin;
		} soa;
		struct {
			char *ptrdname;
		} ptr;
		struct {
			uint16_t pref;
			char *exchange;
		} mx;
		struct {
			char *data; // the character strings joined
		} txt;
		struct {
			uint8_t addr[16]; // network order
		} aaaa;
		struct {
			uint16_t pri;
			uint16_t weight;
			uint16_t port;
			char *target;
		} srv;
		struct {
			uint16_t order;
			uint16_t pref;
			char *flags;
			char *services;
			char *regexp;
			char *replace;
		} naptr;
	} rdata;
};

// Header: EINVAL for missing arguments; decoding needs 12 bytes left.
[[nodiscard]] int dns_hdr_encode(struct mbuf *mb, const struct dns_hdr *hdr);
[[nodiscard]] int dns_hdr_decode(struct mbuf *mb, struct dns_hdr *hdr);

// Character string: a length byte (the low 8 bits of the length) and that
// many bytes. Decoding: EINVAL when nothing is left, EBADMSG when fewer bytes
// than the length follow; the text is a new reference-counted string.
[[nodiscard]] int dns_cstr_encode(struct mbuf *mb, const char *str);
[[nodiscard]] int dns_cstr_decode(struct mbuf *mb, char **str);

// Domain names. ht_dname is a compression table (hash_alloc(); the caller
// releases it with hash_flush() and mem_deref()) or null; start is the offset
// of the message in the buffer. A trailing dot is allowed; "." is the root.
// Empty labels, labels over 63 bytes and names over 255 characters are EINVAL.
[[nodiscard]] int dns_dname_encode(struct mbuf *mb, const char *name, struct hash *ht_dname, size_t start, bool comp);
// Follows at most 256 compression pointers; the text is a new
// reference-counted string without a trailing dot. EINVAL for anything that
// does not fit the buffer, label length bytes 64..191 and names over 255
// characters.
[[nodiscard]] int dns_dname_decode(struct mbuf *mb, char **name, size_t start);

// Records.
struct dns_rr *dns_rr_alloc(void);
// Deep copy; ENOSYS for a type without data in the codec.
[[nodiscard]] int dns_rr_dup(struct dns_rr **rrp, const struct dns_rr *rr);
// ttl_offs is subtracted from the record's TTL (0 when not positive).
// EOVERFLOW for data over 65535 bytes, EINVAL for a type without data.
[[nodiscard]] int dns_rr_encode(
	struct mbuf *mb, const struct dns_rr *rr, int64_t ttl_offs, struct hash *ht_dname, size_t start);
[[nodiscard]] int dns_rr_decode(struct mbuf *mb, struct dns_rr **rrp, size_t start);
// True when the two records are of one type and carry the same name, class
// and data (TTLs are not compared).
bool dns_rr_cmp(const struct dns_rr *r1, const struct dns_rr *r2);

// "A", "SRV", ... ("??" for unknown numbers).
const char *dns_rr_typename(uint16_t type);
const char *dns_rr_classname(uint16_t dnsclass);

// Record lists (elements whose data is a struct dns_rr *; either list
// element of the record may link it).

// Returns true to stop the walk at rr.
typedef bool(dns_rrlist_h)(struct dns_rr *rr, void *arg);

// Orders the list for one type: records of that type first; NAPTR by order
// then preference, SRV by priority then a key-mixed weight (descending), MX
// by preference.
void dns_rrlist_sort(struct list *rrl, uint16_t type, size_t key);
// Orders A, AAAA and SRV records by a key-mixed value (descending).
void dns_rrlist_sort_addr(struct list *rrl, size_t key);
// Walks the records of the name (any when null), of type1 or type2 (255:
// any) and class (255: any); with recurse, CNAME records lead to their
// targets (at most 16 deep). Returns the record at which rrlh returned true
// (the first match without a handler), or null.
struct dns_rr *dns_rrlist_apply2(struct list *rrl, const char *name, uint16_t type1, uint16_t type2, uint16_t dnsclass,
	bool recurse, dns_rrlist_h *rrlh, void *arg);
struct dns_rr *dns_rrlist_apply(struct list *rrl, const char *name, uint16_t type, uint16_t dnsclass, bool recurse,
	dns_rrlist_h *rrlh, void *arg);
// The first record of exactly that type the walk reaches.
struct dns_rr *dns_rrlist_find(struct list *rrl, const char *name, uint16_t type, uint16_t dnsclass, bool recurse);

// The DNS client.

struct dnsc;
struct dns_query;

struct dnsc_conf {
	uint32_t query_hash_size; // buckets of the query and cache tables (16)
	uint32_t tcp_hash_size;   // buckets of the TCP connection table (2)
	uint32_t conn_timeout;    // ms, TCP connect (10000)
	uint32_t idle_timeout;    // ms, TCP connection without a query (30000)
	uint32_t cache_ttl_max;   // s, cap of a cached answer's lifetime; 0: no cache (1800)
	bool getaddrinfo;         // A and AAAA lookups through the system resolver
};

enum : uint32_t {
	DNSC_MAX_SERVERS = 32,
	DNSC_MAX_RR = 32, // records decoded per section
};

// Result of a query: answers, authority and additional records are lists of
// struct dns_rr linked by le_priv; they live only during the call (take a
// reference on a record to keep it).
typedef void(dns_query_h)(
	int err, const struct dns_hdr *hdr, struct list *ansl, struct list *authl, struct list *addl, void *arg);

// Phases of a query reported to the observer.
enum dnsc_query_phase : uint32_t {
	DNSC_QUERY_CREATED = 0,
	DNSC_QUERY_CACHE_HIT = 1,
	DNSC_QUERY_SENT = 2,
	DNSC_QUERY_COMPLETED = 3,
};

// The record handed to the observer (328 bytes, fixed layout).
struct dnsc_query_event {
	uint32_t size;    // 328
	uint32_t version; // 1
	uint32_t phase;
	uint32_t reserved;
	uint64_t time; // tmr_jiffies at the event
	uint64_t query_id;
	uint64_t cache_gen;
	uint32_t elapsed; // ms since the query started (low 32 bits)
	int32_t err;
	uint32_t rcode;
	uint32_t nans;
	uint32_t nauth;
	uint32_t nadd;
	uint32_t min_ttl;
	uint16_t qtype;
	uint16_t qclass;
	char qname[256];
};

static_assert(sizeof(struct dnsc_query_event) == 328, "dnsc_query_event layout");

enum : uint32_t {
	DNSC_QUERY_EVENT_SIZE = 328,
	DNSC_QUERY_EVENT_VERSION = 1,
};

// Called synchronously on the client's thread; the record lives only during
// the call. Must not start or release queries of the same client.
typedef void(dnsc_query_observer_h)(const struct dnsc_query_event *ev, void *arg);

// Creates the client with its UDP sockets (one working socket is enough).
// conf null: defaults. EINVAL, ENOMEM or the socket error.
[[nodiscard]] int dnsc_alloc(struct dnsc **dcpp, const struct dnsc_conf *conf, const struct sa *srvv, uint32_t srvc);
// Replaces the server list (the first at most 32 entries; 0 empties it).
[[nodiscard]] int dnsc_srv_set(struct dnsc *dnsc, const struct sa *srvv, uint32_t srvc);

// Starts a query with a new query id. *qp (when given) holds the query until
// it completes and is cleared then; releasing it with mem_deref() before
// completion cancels the query (no handler call). The handler never runs
// from within this call.
[[nodiscard]] int dnsc_query(struct dns_query **qp, struct dnsc *dnsc, const char *name, uint16_t type,
	uint16_t dnsclass, bool rd, dns_query_h *qh, void *arg);
// The same under a query id reserved with dnsc_reserve_query_id().
[[nodiscard]] int dnsc_query_observed(struct dns_query **qp, struct dnsc *dnsc, const char *name, uint16_t type,
	uint16_t dnsclass, bool rd, uint64_t query_id, dns_query_h *qh, void *arg);
// The next query id (1 after the largest value; never 0); 0 without client.
uint64_t dnsc_reserve_query_id(struct dnsc *dnsc);
void dnsc_set_query_observer(struct dnsc *dnsc, dnsc_query_observer_h *oh, void *arg);
// Empties the cache and advances the cache generation.
void dnsc_cache_flush(struct dnsc *dnsc);
void dnsc_getaddrinfo(struct dnsc *dnsc, bool on);
bool dnsc_getaddrinfo_only(const struct dnsc *dnsc);

// The 64-bit id of a query (0 for null).
uint64_t dns_query_id(const struct dns_query *q);

// System name servers.

// Fills at most *n servers (port 53) from the system's resolver
// configuration and sets *n to the number written. The domain arguments are
// accepted and left untouched.
[[nodiscard]] int dns_srv_get(char *domain, size_t dsize, struct sa *srvv, uint32_t *n);
// Source 1: the C library's resolver state (read-only).
[[nodiscard]] int get_resolv_dns(struct sa *srvv, uint32_t *n);
// Source 2: the platform's dynamic configuration store; none on this
// platform (ENOENT).
[[nodiscard]] int get_darwin_dns(struct sa *srvv, uint32_t *n);
// Source 3: a resolv.conf file (path null: "/etc/resolv.conf").
[[nodiscard]] int get_resolv_conf_dns(const char *path, struct sa *srvv, uint32_t *n);
