// ICE (full implementation on the local side) for one media stream: the
// media session `icem` with its role, credentials, candidates, candidate
// pairs, check list and valid list; components that wrap one UDP socket
// each, answer the peer's connectivity checks as a STUN server, send the
// local checks, learn peer-reflexive candidates, nominate and select a pair
// and keep it alive; TURN allocations for relayed candidates; and the ICE
// SDP attributes.
//
// Role conflicts are resolved as the ICE standard says: with both sides
// controlling, the side whose tie-breaker is larger or equal answers 487 and
// the other switches to controlled; with both controlled, the larger or
// equal switches to controlling and the other answers 487.
//
// Everything runs on the SIP thread; mDNS names of remote candidates are
// resolved on an async worker. The local and remote passwords never appear
// in debug output (their length does).
#pragma once

#include <stdint.h>

#include <base/list.h>
#include <base/sa.h>

struct base_print_target;
struct pl;
struct stun;
struct stun_ctrans;
struct stun_msg;
struct tmr;
struct turnc;
struct udp_helper;
struct udp_sock;

enum ice_role : int {
	ICE_ROLE_UNKNOWN = 0,
	ICE_ROLE_CONTROLLING = 1,
	ICE_ROLE_CONTROLLED = 2,
};

enum ice_cand_type : int {
	ICE_CAND_TYPE_HOST = 0,
	ICE_CAND_TYPE_SRFLX = 1,
	ICE_CAND_TYPE_PRFLX = 2,
	ICE_CAND_TYPE_RELAY = 3,
};

enum ice_candpair_state : int {
	ICE_CANDPAIR_FROZEN = 0,
	ICE_CANDPAIR_WAITING = 1,
	ICE_CANDPAIR_INPROGRESS = 2,
	ICE_CANDPAIR_SUCCEEDED = 3,
	ICE_CANDPAIR_FAILED = 4,
};

enum ice_checkl_state : int {
	ICE_CHECKLIST_NULL = -1,
	ICE_CHECKLIST_RUNNING = 0,
	ICE_CHECKLIST_COMPLETED = 1,
	ICE_CHECKLIST_FAILED = 2,
};

enum ice_policy : int {
	ICE_POLICY_ALL = 0,
	ICE_POLICY_RELAY = 1,
};

// Session configuration (defaults rto 100, rc 7, policy all, debug off).
struct ice_conf {
	uint32_t rto; // initial retransmission time of a check, ms
	uint32_t rc;  // transmissions of a check
	int policy;   // enum ice_policy
	bool debug;   // print the session's trace lines
};

// Candidate (local or remote).
struct ice_cand {
	struct le le;
	int type;
	uint32_t prio;
	char *foundation;
	unsigned compid;
	struct sa rel;         // related address
	struct sa addr;        // transport address
	int transp;            // local candidates: 17
	struct ice_cand *base; // local: itself for host and relayed
	char *ifname;
};

struct icem;
struct icem_comp;

// Candidate pair.
struct ice_candpair {
	struct le le; // check list or valid list
	struct icem *icem;
	struct icem_comp *comp;
	struct ice_cand *lcand;
	struct ice_cand *rcand;
	bool def;
	bool valid;
	bool nominated;
	int state;
	uint64_t pprio;
	struct stun_ctrans *ct_conn;
	int err;
	uint16_t scode;
	int role_sent; // local role the last check carried
	bool use_cand; // controlled side: nominated by the peer before its check succeeded
};

// Check handler: the check list completed (0) or failed (ENOENT, ENOMEM).
typedef void(ice_connchk_h)(int err, bool update, void *arg);

// Comparison of ice_list_unique(): returns the element to drop (either) or
// null to keep both.
typedef void *(list_unique_h)(struct le *le1, struct le *le2);

// Names ("???" outside the range; "(NULL)" for check list state -1).
const char *ice_cand_type2name(int type);
int ice_cand_name2type(const char *name);
const char *ice_role2name(int role);
const char *ice_candpair_state2name(int st);
const char *ice_checkl_state2name(int cst);

// Formulas and helpers.
uint32_t ice_cand_calc_prio(int type, uint16_t local, unsigned compid);
uint64_t ice_calc_pair_prio(uint32_t g, uint32_t d);
void ice_switch_local_role(struct icem *icem);
uint32_t ice_list_unique(struct list *list, list_unique_h *uh);

// Session.

// EINVAL without icemp, tie-breaker (0), ufrag or password, or when the
// ufrag has fewer than 4 or the password fewer than 22 characters;
// EPROTONOSUPPORT for a protocol other than 17; ENOMEM.
int icem_alloc(struct icem **icemp, int role, int proto, int layer, uint64_t tiebrk, const char *lufrag,
	const char *lpwd, ice_connchk_h *chkh, void *arg);
struct ice_conf *icem_conf(struct icem *icem);
int icem_set_conf(struct icem *icem, const struct ice_conf *conf);
void icem_set_name(struct icem *icem, const char *name);
struct stun *icem_stun(struct icem *icem);
struct list *icem_lcandl(const struct icem *icem);
struct list *icem_rcandl(const struct icem *icem);
struct list *icem_checkl(const struct icem *icem);
struct list *icem_validl(const struct icem *icem);
int icem_lrole(const struct icem *icem);
void icem_set_lrole(struct icem *icem, int role);
int icem_checkl_state(const struct icem *icem);
bool icem_mismatch(const struct icem *icem);
bool icem_rcand_ready(const struct icem *icem);
const struct sa *icem_cand_default(struct icem *icem, unsigned compid);

// Candidates.
int icem_lcand_add_base(struct icem *icem, int type, unsigned compid, uint16_t lprio, const char *ifname, int transp,
	const struct sa *addr);
int icem_lcand_add(struct icem *icem, struct ice_cand *base, int type, const struct sa *addr);
int icem_rcand_add(struct icem *icem, int type, unsigned compid, uint32_t prio, const struct sa *addr,
	const struct sa *rel_addr, const struct pl *foundation);
int icem_rcand_add_prflx(
	struct ice_cand **rcp, struct icem *icem, unsigned compid, uint32_t prio, const struct sa *addr);
struct ice_cand *icem_cand_find(const struct list *lst, unsigned compid, const struct sa *addr);
struct ice_cand *icem_lcand_base(struct ice_cand *lcand);
const struct sa *icem_lcand_addr(const struct ice_cand *cand);
struct ice_cand *icem_lcand_find_checklist(const struct icem *icem, unsigned compid);
int icem_cand_redund_elim(struct icem *icem);

// Candidate pairs.
int icem_candpair_alloc(struct ice_candpair **cpp, struct icem *icem, struct ice_cand *lcand, struct ice_cand *rcand);
int icem_candpair_clone(
	struct ice_candpair **cpp, struct ice_candpair *cp0, struct ice_cand *lcand, struct ice_cand *rcand);
void icem_candpair_set_state(struct ice_candpair *cp, int state);
void icem_candpair_make_valid(struct ice_candpair *cp);
void icem_candpair_failed(struct ice_candpair *cp, int err, uint16_t scode);
bool icem_candpair_iscompleted(const struct ice_candpair *cp);
void icem_candpairs_flush(struct list *lst, int type, unsigned compid);
struct ice_candpair *icem_candpair_find(
	const struct list *lst, const struct ice_cand *lcand, const struct ice_cand *rcand);
struct ice_candpair *icem_candpair_find_st(const struct list *lst, unsigned compid, int state);
struct ice_candpair *icem_candpair_find_compid(const struct list *lst, unsigned compid);
struct ice_candpair *icem_candpair_find_rcand(struct icem *icem, const struct ice_cand *rcand);
bool icem_candpair_cmp_fnd(const struct ice_candpair *cp1, const struct ice_candpair *cp2);
void icem_candpair_prio_order(struct list *lst);

// Check list.
int icem_checklist_form(struct icem *icem);
void icem_checklist_update(struct icem *icem);
void ice_candpair_set_states(struct icem *icem);
const struct sa *icem_selected_laddr(const struct icem *icem, unsigned compid);
const struct ice_cand *icem_selected_rcand(const struct icem *icem, unsigned compid);

// Components.
int icem_comp_add(struct icem *icem, unsigned compid, struct udp_sock *sock);
struct icem_comp *icem_comp_find(const struct icem *icem, unsigned compid);
int icem_comp_set_default_cand(struct icem_comp *comp);
int icem_comps_set_default_cand(struct icem *icem);
void icem_comp_set_default_rcand(struct icem_comp *comp, struct ice_cand *rcand);
void icem_comp_set_selected(struct icem_comp *comp, struct ice_candpair *cp);
struct ice_candpair *icem_comp_selected(const struct icem_comp *comp);
void icem_comp_keepalive(struct icem_comp *comp, bool enable);
int icem_set_turn_client(struct icem *icem, unsigned compid, struct turnc *turnc);
int icem_add_chan(struct icem *icem, unsigned compid, const struct sa *raddr);
bool icem_verify_support(struct icem *icem, unsigned compid, const struct sa *raddr);
void icem_update(struct icem *icem);

// Connectivity checks.
int icem_conncheck_start(struct icem *icem);
int icem_conncheck_send(struct ice_candpair *cp, bool use_cand, bool trigged);
void icem_conncheck_schedule_check(struct icem *icem);
// Handles one Binding request received on the component (presz: bytes in
// front of the message, kept for the reply).
int icem_stund_recv(struct icem_comp *comp, const struct sa *src, struct stun_msg *req, size_t presz);
bool ice_remotecands_avail(const struct icem *icem);

// SDP attributes.
extern const char *ice_attr_cand;        // "candidate"
extern const char *ice_attr_remote_cand; // "remote-candidates"
extern const char *ice_attr_lite;        // "ice-lite"
extern const char *ice_attr_ufrag;       // "ice-ufrag"
extern const char *ice_attr_pwd;         // "ice-pwd"
extern const char *ice_attr_mismatch;    // "ice-mismatch"

// %H print functions: arg a const struct ice_cand * / const struct icem *.
int ice_cand_encode(struct base_print_target *pt, const void *cand);
int ice_remotecands_encode(struct base_print_target *pt, const void *icem);
int ice_sdp_decode(struct icem *icem, const char *name, const char *value);
int icem_sdp_decode(struct icem *icem, const char *name, const char *value);

// Resolver of ".local" candidate names (af RV_AF_INET or RV_AF_INET6),
// called on an async worker: 0 with the address, or an error. Null restores
// the system resolver (EADDRNOTAVAIL when it fails). For tests.
typedef int(ice_mdns_resolve_h)(const char *name, int af, struct sa *addr);
void ice_mdns_set_resolver(ice_mdns_resolve_h *h);

// Debug output (%H; arg as named).
int icem_debug(struct base_print_target *pt, const void *icem);
int icem_cands_debug(struct base_print_target *pt, const void *list);
int icem_cand_print(struct base_print_target *pt, const void *cand);
int icem_candpair_debug(struct base_print_target *pt, const void *cp);
int icem_candpairs_debug(struct base_print_target *pt, const void *list);
int icecomp_debug(struct base_print_target *pt, const void *comp);
void icem_printf(struct icem *icem, const char *fmt, ...);
