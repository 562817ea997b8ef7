// Registration of one SIP line at one registrar (`reg`), with the
// connection flows that carry it.
//
// A reg wraps registration clients (<base/sipreg.h>) in a make-before-break
// machine: the active flow stays in service while a pending flow (a route
// probe or a replacement) registers in parallel; a flow that loses its role
// is retired: un-REGISTERed in the background (back-off 2 s doubling to
// 30 s, bounded by the registrar's deadline), or parked while it shares its
// connection with the new owner. Route recovery probes better-priority
// targets, revalidates the target when its DNS lifetime runs out, and
// re-probes on request; every transition is announced as event 38 with its
// name. reg_get_route_info() gives the snapshot record below.
//
// Events (with the user agent as subject): 1/2 registration succeeded or
// failed, 4/5 the same in fallback mode (interval 0), 38 route changed.
//
// SIP thread only. Functions return 0 or an error number (<base/errnum.h>).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct list;
struct reg;
struct sa;
struct sip_route_binding;
struct ua;

// Probe reasons.
enum reg_probe_reason : uint32_t {
	REG_PROBE_NONE = 0,
	REG_PROBE_HIGHER_PRIORITY = 1,
	REG_PROBE_DNS_REVALIDATION = 2,
	REG_PROBE_MANUAL = 3,
	REG_PROBE_CONFIG_REFRESH = 4,
};

// "none", "higher-priority-recovery", "dns-revalidation", "manual",
// "configuration-refresh"; "none" for other values.
const char *reg_probe_reason_name(uint32_t reason);

enum : uint32_t {
	REG_ROUTE_INFO_SIZE = 408,
	REG_ROUTE_INFO_MIN = 313, // smallest size a caller may ask for
};

// Registration route information record (little-endian, natural
// alignment, every byte not named zero). Times are milliseconds until the
// deadline, 0 when it has passed or is not set. Binding fields come from
// the active flow's route binding and stay 0 without one.
struct reg_route_info {
	uint32_t size; // 408 as written
	uint32_t reserved;
	uint64_t generation; // bumped at each confirmation of the active flow
	uint64_t conn_id;    // binding
	uint64_t probe_in;   // probe timer
	uint32_t expires;    // accepted by the registrar, seconds
	uint32_t flow_timer; // seconds
	uint32_t service_routes_received;
	uint16_t priority;      // binding
	uint16_t best_priority; // binding
	uint16_t weight;        // binding
	uint8_t registered;     // reg_isok
	uint8_t usable;         // registered and the binding is usable
	uint8_t pending;        // a pending flow exists
	uint8_t recovery_scheduled;
	uint8_t promotion_pending;
	uint8_t outbound;       // active flow negotiated outbound
	uint8_t service_routes; // stored Service-Route entries exist
	char target[256];       // binding, NUL-terminated
	uint8_t zero0[7];
	uint64_t revalidate_in;
	uint8_t ttl_derived; // revalidation lifetime came from DNS
	uint8_t zero1[7];
	uint64_t valid_for;
	uint8_t retry_scheduled; // active client
	uint8_t request_pending; // active client
	uint8_t zero2[6];
	uint64_t retry_in; // active client's own figure
	int32_t flow_id;
	uint8_t outbound_required; // "outbound" in Require of the last 2xx
	uint8_t path;
	uint8_t path_ob;
	uint8_t service_route_rejected;
	uint64_t binding_generation; // binding
	uint32_t binding_role;       // binding
	uint32_t zero3;
	uint64_t policy_id; // binding
	uint8_t srv;        // binding target came from SRV
	uint8_t zero4[7];
	uint64_t recovery_failures;
};

static_assert(sizeof(struct reg_route_info) == 408, "route info size");
static_assert(offsetof(struct reg_route_info, target) == 57, "route info layout");
static_assert(offsetof(struct reg_route_info, revalidate_in) == 320, "route info layout");
static_assert(offsetof(struct reg_route_info, retry_in) == 352, "route info layout");
static_assert(offsetof(struct reg_route_info, binding_generation) == 368, "route info layout");
static_assert(offsetof(struct reg_route_info, recovery_failures) == 400, "route info layout");

// Creates a reg for the agent with the registration id (below 1: no
// outbound reg-id) and appends it to the list. EINVAL; ENOMEM.
[[nodiscard]] int reg_add(struct list *lst, struct ua *ua, int regid);
// Starts or replaces the registration. params: the Contact parameters
// beginning with ';'; outbound may be null or empty. A registered line with
// regint above 0 is replaced make-before-break. With a replacement pending:
// 0 for the same arguments, EBUSY for others. EINVAL; the client's error.
[[nodiscard]] int reg_register(
	struct reg *reg, const char *reg_uri, const char *params, uint32_t regint, const char *outbound);
// Stops probes and un-REGISTERs the active flow (parked flows too).
void reg_unregister(struct reg *reg);
// Stops without un-REGISTER.
void reg_stop(struct reg *reg);
// Replaces the custom headers with copies (struct custom_hdr elements);
// stops at the first failure keeping what was copied.
[[nodiscard]] int reg_set_custom_hdrs(struct reg *reg, const struct list *hdrs);

// Not stopped, active flow registered, before valid-until, client
// registered.
bool reg_isok(const struct reg *reg);
// The active client's local address, or null.
const struct sa *reg_laddr(const struct reg *reg);
// The registrar's address (source of the last 2xx).
const struct sa *reg_paddr(const struct reg *reg);
// Last status code (0 before the first answer), registration id, address
// family of the active transport (0 unknown).
uint16_t reg_scode(const struct reg *reg);
// True when the last registration attempt failed because a TLS connection
// refused the server's certificate; then copies that certificate's SHA-256
// digest (32 bytes) to sha256 unless it is null.
bool reg_refused_certificate(const struct reg *reg, uint8_t *sha256);
int reg_id(const struct reg *reg);
int reg_af(const struct reg *reg);
// True when the address (with port) is the registrar address or the
// remote end of the route binding of one of the reg's flows.
bool reg_from_flow(const struct reg *reg, const struct sa *src);

// Manual route recovery: a probe when registered, else a retry of the
// active client. EINVAL when stopped, without active flow or with interval
// 0; the client's error when nothing could be scheduled.
[[nodiscard]] int reg_request_route_recovery(struct reg *reg);

// Removal of the line: the active flow is withdrawn (un-REGISTER, a bounded
// number of attempts) with every retired flow that still wants one.
void reg_withdraw_for_removal(struct reg *reg);
// Whether the last 2xx of the registration's active binding listed the
// binding whose Contact URI is `contact` (same user and address): 1 listed,
// 0 not, -1 unknown (not registered, no Contact listed, more than it keeps,
// or an undecodable URI).
int reg_lists_binding(const struct reg *reg, const char *contact);
// The Contact URI the registrar listed for the active binding, or null.
const char *reg_contact(const struct reg *reg);
// True while any retired flow remains.
bool reg_withdrawal_pending(const struct reg *reg);
// True while a retired flow still wants or sends its un-REGISTER.
bool reg_unregister_pending(const struct reg *reg);
// Gives up every retired flow at once.
void reg_abandon_withdrawal(struct reg *reg);

// The route binding requests of the line may leave on, or null (not
// registered, outbound proxies differ, no usable binding).
struct sip_route_binding *reg_route_binding(const struct reg *reg, const char *outbound);
// Copies up to max pointers to the active flow's Service-Route entries
// (owned by the flow); the number copied.
uint32_t reg_service_routes(const struct reg *reg, const char *outbound, const char **dst, uint32_t max);
// Fills the record: info's first 32-bit word holds the caller's size;
// min(size, 408) bytes are written, the first word reading 408. EINVAL for
// null or a size of 312 or less.
[[nodiscard]] int reg_get_route_info(const struct reg *reg, void *info);
