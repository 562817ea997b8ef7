// Inside the request engine: the request object, the target list saved in a
// dialog before an authentication challenge, and the functions the two
// halves of the engine (route choice and resolution; sending, failover and
// completion) call in each other.
#pragma once

#include "sip_priv.h"

#include <base/dns.h>
#include <base/list.h>
#include <base/sa.h>
#include <base/sip/ctrans.h>
#include <base/sip/request.h>
#include <base/tmr.h>

struct sip_dialog;
struct dns_query;

enum : size_t {
	SIP_REQ_TARGET_SIZE = 256, // 255 bytes and the terminator
	SIP_REQ_ADDR_SIZE = 80,
	SIP_REQ_CALLID_SIZE = 128,
};

constexpr uint64_t SIP_REQ_REVALIDATE_DEFAULT = 60000;
constexpr uint64_t SIP_REQ_REVALIDATE_MIN = 5000;
constexpr uint64_t SIP_REQ_REVALIDATE_MAX = 3600000;
constexpr uint64_t SIP_REQ_REFUSAL_DEFAULT = 5000;

// A held candidate an urgent request may still break through to.
struct sip_deferred {
	struct le le;
	struct sa addr;
	uint16_t srv_priority;
	char target[SIP_REQ_TARGET_SIZE];
};

// What is left of a target walk, kept by a dialog across a challenge.
struct sip_route_snapshot {
	struct list addl; // struct dns_rr copies
	struct list addrl;
	struct list srvl;
	char *host;
	uint64_t tgen;
	uint32_t cand_index;
	uint32_t cand_count;
	enum sip_transp tp;
	uint16_t port;
	uint16_t srv_priority;
	uint16_t best_srv_priority;
	uint16_t srv_weight;
	bool srv_seen;
	bool srv;
	bool srv_ttl_known;
	bool secure;
	int64_t srv_ttl;
	char target[SIP_REQ_TARGET_SIZE];
};

struct sip_request {
	struct le le;       // the stack's pending requests
	struct list deferl; // struct sip_deferred (urgent only)
	struct list addl;   // additional A, AAAA, CNAME (copies)
	struct list addrl;  // A and AAAA still to try
	struct list srvl;   // SRV still to try
	struct sip_request **reqp;
	struct sip_ctrans *ct; // not referenced (see ctrans.h)
	struct sip_dialog *dlg;
	struct sip_route_binding *binding;
	struct dns_query *dnsq;
	struct dns_query *dnsq2; // AAAA
	struct sip *sip;         // not referenced
	char *met;
	char *uri;
	char *host;
	char *branch;
	struct mbuf *mb;
	sip_send_h *sendh;
	sip_resp_h *resph;
	void *arg;
	uint64_t id;
	uint64_t policy_id;
	uint64_t sender; // TLS identity: the sender identity of the From URI
	uint64_t qid;
	uint64_t qid2;
	uint64_t created;
	uint32_t cand_index;
	uint32_t cand_count;
	uint32_t sortkey;
	enum sip_transp tp;
	enum sip_transp tp_req;
	uint32_t dlg_source;
	uint32_t source;
	bool tp_known;
	bool tp_fixed;
	bool stateful;
	bool urgent;
	uint64_t skip_hold;
	uint32_t skipc;
	bool tried;
	bool transmitted;
	bool ws;
	uint64_t refusal_hold;
	bool cert_refused;       // a connection refused the server's certificate
	uint8_t cert_sha256[32]; // that certificate's SHA-256 digest
	bool cancelled;
	bool provrecv;
	uint16_t port;
	uint16_t srcport;
	uint16_t srv_priority;
	uint16_t best_srv_priority;
	uint16_t srv_weight;
	struct sa dst;
	int32_t failure_phase;
	char target[SIP_REQ_TARGET_SIZE];
	char addr[SIP_REQ_ADDR_SIZE];
	char callid[SIP_REQ_CALLID_SIZE];
	bool reported;
	bool using_binding;
	bool bound_flow;
	bool srv_seen;
	bool srv;
	bool srv_ttl_known;
	bool ttl_derived;
	bool secure;
	bool ignore_binding;
	bool flow_retry;
	struct tmr tmr;
	bool snapshot_tried;
	struct sip_route_snapshot *snapshot;
	uint64_t retry_after;
	int32_t fclass;
	int64_t srv_ttl;
	uint64_t revalidate_at;
	uint64_t tgen;

	// Bookkeeping of this implementation.
	uint16_t route_port;     // port of the next hop, 0 when none
	uint16_t qtype;          // type of the first query
	int qerr;                // first error of an A/AAAA pair
	bool exhausted_reported; // kind 14 already sent for this walk
	bool ended;
	bool selfref; // the request holds its own reference
};

// Route choice and resolution (request.cpp).
[[nodiscard]] int sip_request_route_choice(struct sip_request *req);
[[nodiscard]] int sip_request_resolve_addr(struct sip_request *req, const char *name);
// Revalidation time from a record TTL (negative: none) and the SRV TTL.
void sip_request_set_revalidation(struct sip_request *req, int64_t ttl);
// Ends a walk that could not go on (resolution or candidates failed).
void sip_request_walk_failed(struct sip_request *req, int err);

// Sending, failover and completion (request_send.cpp).
[[nodiscard]] int sip_request_send_attempt(struct sip_request *req, const struct sa *dst);
[[nodiscard]] int sip_request_walk(struct sip_request *req);
bool sip_request_candidates_left(const struct sip_request *req);
void sip_request_end(struct sip_request *req, int err, const struct sip_msg *msg);
void sip_request_emit(struct sip_request *req, int32_t kind, int32_t phase, int err, uint16_t scode,
	uint64_t query_id = 0, const struct sa *cand = nullptr);
void sip_request_response_handler(int err, const struct sip_msg *msg, void *arg);
void sip_request_health_failure(struct sip_request *req, const struct sa *dst, int err);
[[nodiscard]] int sip_route_snapshot_alloc(struct sip_route_snapshot **snapp, const struct sip_request *req);
[[nodiscard]] int sip_rrlist_copy(struct list *dst, const struct list *src);
