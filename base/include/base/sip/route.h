// Route bindings (the remembered network path of an exchange) and route
// health (targets held back after failures, then probed one request at a
// time).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <base/sa.h>
#include <base/sip/sip.h>

struct pl;
struct sip;
struct sip_msg;
struct sip_route_binding;

enum : uint32_t {
	SIP_ROUTE_BINDING_INFO_SIZE = 704,
	SIP_ROUTE_BINDING_INFO_MIN = 140,
};

// The route binding information record (little-endian). The caller puts
// its buffer length in size; the callee writes what that length covers and
// sets size to 704.
struct sip_route_binding_info {
	uint32_t size;
	uint32_t zero0;
	uint64_t conn_id;
	uint64_t tgen;
	int32_t transport;
	struct sa peer;
	uint16_t srv_priority;
	uint16_t best_srv_priority;
	uint16_t srv_weight;
	uint8_t usable_now;
	char host[256];
	char target[256];
	uint8_t zero1[5];
	uint64_t revalidate_at;
	uint8_t ttl_derived;
	uint8_t zero2[3];
	uint32_t role;
	uint64_t policy_id;
	uint8_t srv;
	uint8_t zero3[7];
	uint32_t source;
	uint32_t zero4;
};

static_assert(sizeof(struct sa) == 112, "sa size in the binding record");
static_assert(offsetof(struct sip_route_binding_info, peer) == 28, "binding record layout");
static_assert(offsetof(struct sip_route_binding_info, host) == 147, "binding record layout");
static_assert(offsetof(struct sip_route_binding_info, revalidate_at) == 664, "binding record layout");
static_assert(offsetof(struct sip_route_binding_info, role) == 676, "binding record layout");
static_assert(offsetof(struct sip_route_binding_info, source) == 696, "binding record layout");
static_assert(sizeof(struct sip_route_binding_info) == 704, "binding record size");

// Makes a binding from a received message: its source, transport kind and,
// for connection kinds, its live connection. On success *bp is replaced
// (the old binding released). EINVAL for a missing argument or source
// above 5; ENOMEM; ENOTCONN when the path is not live.
[[nodiscard]] int sip_route_binding_from_msg(struct sip_route_binding **bp, struct sip *sip, const struct sip_msg *msg,
	const char *host, const char *target, uint16_t srv_priority, uint16_t best_srv_priority, uint16_t srv_weight,
	bool srv, uint64_t revalidate_at, bool ttl_derived, enum sip_route_role role, uint64_t policy_id,
	enum sip_route_source source);

// Whether the binding's path may carry a request to host (null: any).
bool sip_route_binding_usable(const struct sip_route_binding *b, const struct sip *sip, const char *host);
// Role 2 only: usable for its own host.
bool sip_route_binding_dialog_usable(const struct sip_route_binding *b, const struct sip *sip);
// Fills the information record. EINVAL for a missing argument or a length
// below 140 (nothing written).
[[nodiscard]] int sip_route_binding_get_info(const struct sip_route_binding *b, struct sip_route_binding_info *info);
// Every binding of the stack becomes unusable.
void sip_route_bindings_invalidate(struct sip *sip);

// Binding accessors.
enum sip_transp sip_route_binding_transp(const struct sip_route_binding *b);
const struct sa *sip_route_binding_peer(const struct sip_route_binding *b);
uint64_t sip_route_binding_conn_id(const struct sip_route_binding *b);
enum sip_route_role sip_route_binding_role(const struct sip_route_binding *b);
uint64_t sip_route_binding_policy_id(const struct sip_route_binding *b);
const char *sip_route_binding_host(const struct sip_route_binding *b);
const char *sip_route_binding_target(const struct sip_route_binding *b);
// The connection (kinds 1..4) or UDP socket of a live flow, else null.
struct sip_conn *sip_route_binding_conn(const struct sip_route_binding *b);
struct udp_sock *sip_route_binding_sock(const struct sip_route_binding *b);

// Host names compared ignoring case and trailing dots (two empty or missing
// names are equal).
bool sip_route_name_eq(const char *a, const char *b);
// The route policy id of requests whose first From header carries this
// address URI (0 for an empty one).
uint64_t sip_route_policy_id(const struct pl *auri);

// Route health.

enum : uint32_t {
	SIP_ROUTE_HEALTH_MAX = 128,
	SIP_ROUTE_HEALTH_SECURITY_HOLD = 1800000,
};

// Results of the admission checks.
enum sip_route_health_verdict : int {
	SIP_ROUTE_HEALTH_NONE = 0,   // no record: allowed
	SIP_ROUTE_HEALTH_PROBE = 1,  // allowed as the probe (request owns it)
	SIP_ROUTE_HEALTH_HELD = 2,   // held (remaining ms set)
	SIP_ROUTE_HEALTH_BUSY = 3,   // another request is probing
	SIP_ROUTE_HEALTH_BYPASS = 4, // hold bypassed for this request
};

// Every operation names the target by host (the host the request was
// addressed to), target (the resolved name; null or empty stands for the
// host), address and port, transport kind and route policy id.

[[nodiscard]] int sip_route_health_candidate_allowed(struct sip *sip, const char *host, const char *target,
	const struct sa *addr, enum sip_transp tp, uint64_t policy_id, uint16_t srv_priority, uint64_t reqid,
	uint64_t *remaining);
[[nodiscard]] int sip_route_health_candidate_bypass_at(struct sip *sip, const char *host, const char *target,
	const struct sa *addr, enum sip_transp tp, uint64_t policy_id, uint16_t srv_priority, uint64_t reqid,
	uint64_t now, uint64_t *remaining);
// New hold in ms, 0 when none was set.
uint64_t sip_route_health_mark_failure(struct sip *sip, const char *host, const char *target, const struct sa *addr,
	enum sip_transp tp, uint64_t policy_id, uint16_t srv_priority, uint64_t reqid);
// EINVAL for a missing stack, host or address, an empty host or an address
// without address or port; EBUSY when the table is full of owned records;
// ENOMEM. *hold (optional): the new hold, 0 when none was set.
[[nodiscard]] int sip_route_health_mark_failure_at(struct sip *sip, const char *host, const char *target,
	const struct sa *addr, enum sip_transp tp, uint64_t policy_id, uint16_t srv_priority, uint64_t reqid,
	uint64_t now, uint64_t *hold);
// 1800000 when a hold was set, else 0.
uint64_t sip_route_health_mark_security_failure(struct sip *sip, const char *host, const char *target,
	const struct sa *addr, enum sip_transp tp, uint64_t policy_id, uint64_t reqid);
// Removes the records of the policy held by a security failure whose host
// is host (any target, address and transport), as after a change of the
// certificate the policy's requests accept there: their next request goes
// out at once. Holds set otherwise, other hosts and other policies keep
// theirs. The number of records removed (0 for a missing stack or host).
uint32_t sip_route_health_clear_security(struct sip *sip, const char *host, uint64_t policy_id);
// Retry-After: holds at least ms from now. True when a record was updated.
bool sip_route_health_defer(struct sip *sip, const char *host, const char *target, const struct sa *addr,
	enum sip_transp tp, uint64_t policy_id, uint16_t srv_priority, uint64_t ms);
void sip_route_health_hold_unpassable(struct sip *sip, const char *host, const char *target, const struct sa *addr,
	enum sip_transp tp, uint64_t policy_id);
// 1 when the record was removed, else 0.
[[nodiscard]] int sip_route_health_mark_success(struct sip *sip, const char *host, const char *target,
	const struct sa *addr, enum sip_transp tp, uint64_t policy_id, uint16_t srv_priority, uint64_t reqid);
// Every record owned by the request loses its owner.
void sip_route_health_release(struct sip *sip, uint64_t reqid);
void sip_route_health_flush(struct sip *sip);
// Number of records (for diagnostics).
uint32_t sip_route_health_count(const struct sip *sip);
