// ICE components: the UDP socket of each, default and selected candidates,
// keep-alive, TURN allocations, connectivity checks and the STUN server
// that answers the peer's checks.
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/ice.h>
#include <base/mem.h>
#include <base/pl.h>
#include <base/rand.h>
#include <base/regex.h>
#include <base/sa.h>
#include <base/stun.h>
#include <base/tmr.h>
#include <base/turn.h>
#include <base/udp.h>

#include <cstring>

#include "ice_int.h"

#if defined(__x86_64__)
// Runs the live side of an ICE session: a component ties one UDP socket to its default candidates,
// selected pair, keep-alive timer and TURN client. Received packets enter through a helper on the
// socket; binding requests go to the STUN server part, and responses go back through the STUN
// transaction to the check that sent them. While the list is running, a check result sends the
// next check and then tests whether the list is done, which ends in the session's handler.
// Components must be added before local candidates, and candidates before checks start. State,
// role and pair lists are shared through the session.
#define ICE_ARCH "x86_64"
#elif defined(__aarch64__)
#define ICE_ARCH "arm64"
#else
#define ICE_ARCH "unknown"
#endif

namespace {

// Sent as the SOFTWARE attribute in the server's answers. The adjacent literals are joined at
// compile time, so an x86_64 build ends in "(x86_64/Linux)".
const char *sw = "ice stunsrv v1.0.0 (" ICE_ARCH "/Linux)";

// Keeps the session alive while a check handler may release it (a media
// stream may close from its connected handler); the last release then
// happens on the way out.
struct SessionHold {
	explicit SessionHold(struct icem *icem) : icem(static_cast<struct icem *>(mem_ref(icem))) {}
	~SessionHold() { mem_deref(icem); }
	// Copying is disabled because a copy would take no reference of its own, yet its destructor
	// would still release one.
	SessionHold(const SessionHold &) = delete;
	SessionHold &operator=(const SessionHold &) = delete;
	struct icem *icem;
};

// Also runs for a half-built component when icem_comp_add fails, so fields may still be null here.
// The timer is cancelled first, since its callback gets this component as argument, and the helper
// is released before the socket it was registered on.
void comp_destructor(void *data)
{
	auto *comp = static_cast<struct icem_comp *>(data);
	tmr_cancel(&comp->tmr_ka);
	list_unlink(&comp->le);
	mem_deref(comp->cp_sel);
	mem_deref(comp->def_lcand);
	mem_deref(comp->def_rcand);
	mem_deref(comp->turnc);
	mem_deref(comp->uh);
	mem_deref(comp->sock);
}

// Tells whether src, address and port together, is the remote end of a pair in the valid list.
// Until a check towards a peer has succeeded, its non-STUN packets therefore do not match; neither
// do packets from the same host on a different port.
bool is_valid_source(const struct icem *icem, const struct sa *src)
{
	for (struct le *le = list_head(&icem->validl); le; le = le->next) {
		const auto *cp = static_cast<const struct ice_candpair *>(le->data);
		if (sa_cmp(&cp->rcand->addr, src, SA_ALL))
			return true;
	}
	return false;
}

// Sorts what arrives on the component's socket. A packet that does not decode as STUN is
// application data: it is passed on with false if its source is validated, otherwise dropped by
// returning true. Whatever does decode as STUN ends here, including methods other than binding.
bool comp_recv(struct sa *src, struct mbuf *mb, void *arg)
{
	auto *comp = static_cast<struct icem_comp *>(arg);
	struct icem *icem = comp->icem;
	// Taken before decoding, because the server reuses it as the number of bytes to keep free in
	// front of its answer. A request that came with a prefix is thus answered with room for one of
	// the same size.
	const size_t pos = mb->pos;
	const SessionHold hold(icem);

	struct stun_unknown_attr ua = {};
	struct stun_msg *msg = nullptr;
	if (stun_msg_decode(&msg, mb, &ua)) {
		if (is_valid_source(icem, src))
			return false;
		icecomp_printf(comp, "dropping unauth application packet from %J\n", src);
		return true;
	}

	if (stun_msg_method(msg) == STUN_METHOD_BINDING) {
		switch (stun_msg_class(msg)) {
		case STUN_CLASS_REQUEST:
			(void)icem_stund_recv(comp, src, msg, pos);
			break;
		case STUN_CLASS_SUCCESS_RESP:
		case STUN_CLASS_ERROR_RESP:
			(void)stun_ctrans_recv(icem->stun, msg, &ua);
			break;
		// Indications, such as the peer's own keep-alives, need no answer and are dropped.
		default:
			break;
		}
	}
	mem_deref(msg);
	return true;
}

// Re-arms itself before looking at the selected pair, so the timer keeps running while no pair is
// selected. The interval is 15000 to 15999 ms: a random value of 123456 gives 15456. If no random
// number is available, jitter stays 0.
void keepalive_timeout(void *arg)
{
	auto *comp = static_cast<struct icem_comp *>(arg);
	uint32_t jitter = 0;
	(void)rand_u32(&jitter);
	tmr_start(&comp->tmr_ka, 15000 + jitter % 1000, keepalive_timeout, comp);

	struct ice_candpair *cp = comp->cp_sel;
	if (!cp)
		return;
	// A relayed packet leaves through a TURN channel, whose header takes 4 bytes in front of the
	// message; other candidate types need no room.
	const size_t presz = cp->lcand->type == ICE_CAND_TYPE_RELAY ? 4 : 0;
	(void)stun_indication(
		STUN_PROTO_UDP, comp->sock, &cp->rcand->addr, presz, STUN_METHOD_BINDING, nullptr, 0, true, 0);
}

// Checks.

void run_one(struct icem *icem);

// Ends the checks and reports err. The handler may release the session, so callers must hold a
// reference, as the users of SessionHold do.
void conncheck_failed_all(struct icem *icem, int err)
{
	icem->state = ICE_CHECKLIST_FAILED;
	tmr_cancel(&icem->tmr_pace);
	ice_connchk_h *h = icem->chkh;
	// Cleared before the call, so a failure is reported once even if the handler leads back into
	// this code.
	icem->chkh = nullptr;
	if (h)
		h(err, icem->lrole == ICE_ROLE_CONTROLLING, icem->arg);
}

// The state is tested twice because run_one can itself end the list, through a failed send.
// Updating the list after that would work on a session that has already reported its result.
void after_check(struct icem *icem)
{
	if (icem->state == ICE_CHECKLIST_RUNNING)
		run_one(icem);
	if (icem->state == ICE_CHECKLIST_RUNNING)
		icem_checklist_update(icem);
}

// Sends a check on the next Waiting (else Frozen) pair.
void run_one(struct icem *icem)
{
	// Component 0 matches every component, and the list is ordered by falling priority, so this is
	// the best waiting pair of the whole session.
	struct ice_candpair *cp = icem_candpair_find_st(&icem->checkl, 0, ICE_CANDPAIR_WAITING);
	if (!cp)
		cp = icem_candpair_find_st(&icem->checkl, 0, ICE_CANDPAIR_FROZEN);
	if (!cp)
		return;

	const int err = icem_conncheck_send(cp, false, false);
	if (!err)
		return;
	// Marking the pair Failed takes it out of both searches above. The recursion through
	// after_check therefore moves on to another pair each time and stops when a send works or no
	// pair is left. Out of memory ends the whole list instead, as further sends would hardly do
	// better.
	icem_candpair_failed(cp, err, 0);
	if (err == RV_ENOMEM) {
		conncheck_failed_all(icem, err);
		return;
	}
	after_check(icem);
}

// Starts the checking with the first pair. The timer is not armed again here; later checks are
// sent when a response or a timeout of an earlier one reaches conncheck_resp, or when the peer's
// request triggers one.
void pace_timeout(void *arg)
{
	auto *icem = static_cast<struct icem *>(arg);
	if (icem->state != ICE_CHECKLIST_RUNNING)
		return;
	const SessionHold hold(icem);
	run_one(icem);
	if (icem->state == ICE_CHECKLIST_RUNNING)
		icem_checklist_update(icem);
}

// A check succeeded: the pair is valid. The controlling side selects and
// nominates as it goes. The controlled side takes a pair as nominated only
// when the peer's USE-CANDIDATE named it; other pairs are selected only
// while no nominated pair is.
void select_nominated(struct ice_candpair *cp)
{
	// Has to come first: icem_comp_set_selected warns about a pair that is not yet Succeeded.
	icem_candpair_make_valid(cp);
	if (cp->icem->lrole != ICE_ROLE_CONTROLLED) {
		// Each new success replaces the selection for now. Once the list is done,
		// icem_checklist_update selects again, taking the first succeeded pair in priority order.
		icem_comp_set_selected(cp->comp, cp);
		cp->nominated = true;
		return;
	}
	if (cp->use_cand && !cp->nominated) {
		icecomp_printf(cp->comp, "setting NOMINATED flag on candpair [%H]\n", icem_candpair_debug, cp);
		cp->nominated = true;
	}
	// Example: A succeeds and is selected without nomination, then B succeeds and replaces it. If
	// A had been nominated, B would replace it only when nominated too.
	const struct ice_candpair *sel = cp->comp->cp_sel;
	if (cp->nominated || !sel || !sel->nominated)
		icem_comp_set_selected(cp->comp, cp);
}

// The first valid pair of a component that the peer nominated.
struct ice_candpair *nominated_pair(const struct icem *icem, unsigned compid)
{
	for (struct le *le = list_head(&icem->validl); le; le = le->next) {
		auto *cp = static_cast<struct ice_candpair *>(le->data);
		// Being in the valid list is not enough: icem_candpair_failed clears valid but leaves the
		// pair in its list.
		if (cp->comp->id == compid && cp->nominated && cp->valid)
			return cp;
	}
	return nullptr;
}

// The controlling peer sent USE-CANDIDATE from rcand (controlled side). A
// valid pair is nominated and selected at once; a pair still being checked
// (np) is nominated when its check succeeds.
void peer_nominates(struct icem_comp *comp, struct ice_cand *rcand, struct ice_candpair *np)
{
	struct icem *icem = comp->icem;
	// The valid pair to the request's source, whichever local candidate
	// validated it; else the pair being checked, once it succeeds.
	struct ice_candpair *cp = icem_candpair_find(&icem->validl, nullptr, rcand);
	if (cp && !cp->valid)
		cp = nullptr;
	if (!cp) {
		// Remembered on the pair; select_nominated turns it into a nomination when the check
		// succeeds.
		np->use_cand = true;
		return;
	}
	if (!cp->nominated)
		icecomp_printf(comp, "setting NOMINATED flag on candpair [%H]\n", icem_candpair_debug, cp);
	cp->nominated = true;
	if (comp->cp_sel != cp) {
		if (comp->concluded)
			icecomp_printf(comp, "peer nominated another pair [%H]\n", icem_candpair_debug, cp);
		icem_comp_set_selected(comp, cp);
	}
	// The list may have finished its checks and be waiting only for this nomination, so it is
	// evaluated again.
	if (icem->state == ICE_CHECKLIST_RUNNING)
		icem_checklist_update(icem);
}

// Turns a successful response into a valid pair. The address the peer saw decides which local
// candidate that pair has: if it equals the one checked, the pair itself is used. Behind a NAT, a
// check from host H to R may come back with mapped address M; then M becomes a peer-reflexive
// candidate with base H, H-R becomes valid, and a pair M-R is cloned and selected.
void handle_success(struct ice_candpair *cp, const struct stun_msg *msg)
{
	struct icem *icem = cp->icem;
	struct icem_comp *comp = cp->comp;

	const struct stun_attr *xma = stun_msg_attr(msg, STUN_ATTR_XOR_MAPPED_ADDR);
	if (!xma) {
		dbg_printf(DBG_WARNING, "connchk: no XOR-MAPPED-ADDR in response\n");
		icem_candpair_failed(cp, RV_EBADMSG, 0);
		return;
	}
	const struct sa *mapped = &xma->v.sa;

	if (!icem_cand_find(&icem->lcandl, cp->lcand->compid, mapped)) {
		icecomp_printf(comp, "adding local PRFLX Candidate: %J\n", mapped);
		const int err = icem_lcand_add(icem, cp->lcand, ICE_CAND_TYPE_PRFLX, mapped);
		if (err)
			dbg_printf(DBG_WARNING, "connchk: failed to add PRFLX: %m\n", err);
	}

	// Looked up again instead of relying on the result of the add, since icem_lcand_add returns 0
	// without adding under the relay-only policy.
	struct ice_cand *lcand = icem_cand_find(&icem->lcandl, cp->lcand->compid, mapped);
	struct ice_cand *rcand = icem_cand_find(&icem->rcandl, cp->rcand->compid, &cp->rcand->addr);

	if (!lcand || !rcand) {
		if (!rcand)
			dbg_printf(DBG_WARNING, "connchk: no such remote candidate: %J\n", &cp->rcand->addr);
		if (!lcand)
			dbg_printf(DBG_WARNING, "connchk: no such local candidate: %J\n", mapped);
		dbg_printf(DBG_WARNING, "connchk: {%s} no valid candidate pair for %J\n", icem->name, mapped);
		return;
	}

	if (lcand == cp->lcand && rcand == cp->rcand) {
		select_nominated(cp);
		return;
	}

	if (lcand != cp->lcand)
		icecomp_printf(comp, "New local candidate for mapped %J\n", mapped);
	if (rcand != cp->rcand)
		icecomp_printf(comp, "New remote candidate for dest %J\n", &cp->rcand->addr);

	// Done before cloning, so that the clone inherits the Succeeded state and the valid flag.
	icem_candpair_make_valid(cp);
	struct ice_candpair *vp = icem_candpair_find(&icem->validl, lcand, rcand);
	if (!vp) {
		if (icem_candpair_clone(&vp, cp, lcand, rcand)) {
			dbg_printf(DBG_WARNING, "connchk: {%s} no valid candidate pair for %J\n", icem->name, mapped);
			return;
		}
	}
	// The peer's USE-CANDIDATE may have been noted on the checked pair only; it has to reach the
	// pair that gets selected.
	vp->use_cand = vp->use_cand || cp->use_cand;
	select_nominated(vp);
}

// Called with the outcome of a check: err for a transaction that failed, scode for an error
// answer, both zero for success. Error 487 repeats the check in the other role; other errors fail
// the pair. In all cases after_check then carries the list forward.
void conncheck_resp(int err, uint16_t scode, const char *reason, const struct stun_msg *msg, void *arg)
{
	auto *cp = static_cast<struct ice_candpair *>(arg);
	struct icem *icem = cp->icem;
	const SessionHold hold(icem);

	if (err) {
		icem_candpair_failed(cp, err, 0);
	} else if (scode == 487) {
		// Take the role opposite to the one the check carried; the role
		// may have been switched already by the peer's own check.
		const int want = cp->role_sent == ICE_ROLE_CONTROLLING ? ICE_ROLE_CONTROLLED : ICE_ROLE_CONTROLLING;
		// Example: the check was sent as Controlling, and the peer's own request has since
		// switched this side to Controlled. The wanted role is already set, and a blind switch
		// would turn it back.
		if (icem->lrole != want)
			ice_switch_local_role(icem);
		(void)icem_conncheck_send(cp, false, true);
	} else if (scode) {
		dbg_printf(DBG_WARNING, "connchk: {%s.%u} STUN Response: %u %s\n", icem->name, cp->comp->id, scode,
			reason);
		icem_candpair_failed(cp, 0, scode);
	} else {
		handle_success(cp, msg);
	}

	after_check(icem);
}

void mdns_timeout(void *arg)
{
	auto *icem = static_cast<struct icem *>(arg);
	// Must be cleared before the restart, or icem_conncheck_start would only arm this timer again.
	// Checks then start with the remote candidates known by now.
	icem->mdns_wait = false;
	icem_printf(icem, "conncheck_start: mDNS timeout for remote candidate...\n");
	(void)icem_conncheck_start(icem);
}

} // namespace

// Components.

int icem_comp_add(struct icem *icem, unsigned compid, struct udp_sock *sock)
{
	if (!icem || compid < 1 || compid > 255)
		return RV_EINVAL;
	if (icem_comp_find(icem, compid))
		return RV_EALREADY;

	auto *comp = static_cast<struct icem_comp *>(mem_zalloc(sizeof(struct icem_comp), comp_destructor));
	if (!comp)
		return RV_ENOMEM;
	// Initialised before anything can fail, because the destructor cancels this timer.
	tmr_init(&comp->tmr_ka);
	comp->icem = icem;
	comp->id = compid;
	comp->sock = static_cast<struct udp_sock *>(mem_ref(sock));

	struct sa local;
	int err = udp_local_get(sock, &local);
	if (!err)
		err = udp_register_helper(&comp->uh, sock, icem->layer, nullptr, comp_recv, comp);
	if (err) {
		mem_deref(comp);
		return err;
	}
	comp->lport = sa_port(&local);
	// Linked last, so a component whose setup failed never appears in the session's list.
	list_append(&icem->comps, &comp->le, comp);
	return 0;
}

struct icem_comp *icem_comp_find(const struct icem *icem, unsigned compid)
{
	if (!icem)
		return nullptr;
	for (struct le *le = list_head(&icem->comps); le; le = le->next) {
		auto *comp = static_cast<struct icem_comp *>(le->data);
		if (comp->id == compid)
			return comp;
	}
	return nullptr;
}

// Prefers a relay candidate, then server-reflexive, then host, taking the first of a type in list
// order; peer-reflexive ones are passed over. With host, srflx and relay in the list, host is
// picked, replaced by srflx, and relay ends the search. If none fits, the old default stays and
// RV_ENOENT is returned.
int icem_comp_set_default_cand(struct icem_comp *comp)
{
	if (!comp)
		return RV_EINVAL;
	struct ice_cand *pick = nullptr;
	for (struct le *le = list_head(&comp->icem->lcandl); le; le = le->next) {
		auto *cand = static_cast<struct ice_cand *>(le->data);
		if (cand->compid != comp->id)
			continue;
		if (cand->type == ICE_CAND_TYPE_RELAY) {
			pick = cand;
			break;
		}
		if (cand->type == ICE_CAND_TYPE_SRFLX && (!pick || pick->type == ICE_CAND_TYPE_HOST))
			pick = cand;
		else if (cand->type == ICE_CAND_TYPE_HOST && !pick)
			pick = cand;
	}
	if (!pick)
		return RV_ENOENT;
	mem_deref(comp->def_lcand);
	comp->def_lcand = static_cast<struct ice_cand *>(mem_ref(pick));
	return 0;
}

// Tries each component even after a failure. The codes are OR-ed, so a non-zero result tells that
// some component failed but not reliably why.
int icem_comps_set_default_cand(struct icem *icem)
{
	if (!icem)
		return RV_EINVAL;
	int err = 0;
	for (struct le *le = list_head(&icem->comps); le; le = le->next)
		err |= icem_comp_set_default_cand(static_cast<struct icem_comp *>(le->data));
	return err;
}

// Replaces the default remote candidate; null clears it. With a TURN client, a channel to the new
// peer is requested as well, and a failure of that request is ignored.
void icem_comp_set_default_rcand(struct icem_comp *comp, struct ice_cand *rcand)
{
	if (!comp)
		return;
	icecomp_printf(comp, "Set default remote candidate: %s:%J\n", rcand ? ice_cand_type2name(rcand->type) : "",
		rcand ? &rcand->addr : nullptr);
	mem_deref(comp->def_rcand);
	comp->def_rcand = static_cast<struct ice_cand *>(mem_ref(rcand));
	if (rcand && comp->turnc) {
		icecomp_printf(comp, "Add TURN Channel to peer %J\n", &rcand->addr);
		(void)turnc_add_chan(comp->turnc, &rcand->addr, nullptr, nullptr);
	}
}

void icem_comp_set_selected(struct icem_comp *comp, struct ice_candpair *cp)
{
	if (!comp || !cp)
		return;
	// Only warns: the pair is selected all the same.
	if (cp->state != ICE_CANDPAIR_SUCCEEDED) {
		dbg_printf(DBG_WARNING, "icecomp: {%s.%u} set_selected: invalid state '%s' [%H]\n", comp->icem->name,
			comp->id, ice_candpair_state2name(cp->state), icem_candpair_debug, cp);
	}
	struct ice_candpair *old = comp->cp_sel;
	// The new reference is taken before the old one is released, so selecting the current pair
	// again cannot free it in between.
	comp->cp_sel = static_cast<struct ice_candpair *>(mem_ref(cp));
	mem_deref(old);
}

struct ice_candpair *icem_comp_selected(const struct icem_comp *comp)
{
	return comp ? comp->cp_sel : nullptr;
}

// Enabling again restarts the wait. The first interval is exactly 15000 ms; the jitter comes in
// with keepalive_timeout.
void icem_comp_keepalive(struct icem_comp *comp, bool enable)
{
	if (!comp)
		return;
	if (enable)
		tmr_start(&comp->tmr_ka, 15000, keepalive_timeout, comp);
	else
		tmr_cancel(&comp->tmr_ka);
}

int icem_set_turn_client(struct icem *icem, unsigned compid, struct turnc *turnc)
{
	struct icem_comp *comp = icem_comp_find(icem, compid);
	if (!comp)
		return RV_ENOENT;
	mem_deref(comp->turnc);
	comp->turnc = static_cast<struct turnc *>(mem_ref(turnc));
	return 0;
}

// Having no TURN client counts as success, since there is then no channel to open.
int icem_add_chan(struct icem *icem, unsigned compid, const struct sa *raddr)
{
	struct icem_comp *comp = icem_comp_find(icem, compid);
	if (!comp)
		return RV_ENOENT;
	if (!comp->turnc)
		return 0;
	dbg_printf(DBG_NOTICE, "icem: {%s.%u} Add TURN Channel to peer %J\n", icem->name, compid, raddr);
	return turnc_add_chan(comp->turnc, raddr, nullptr, nullptr);
}

// Checks that the address the peer signalled is among its candidates. If not, mismatch is set on
// the session and stays set, as a later match does not reset it. On a match that candidate becomes
// the component's default.
bool icem_verify_support(struct icem *icem, unsigned compid, const struct sa *raddr)
{
	if (!icem)
		return false;
	struct ice_cand *rcand = icem_cand_find(&icem->rcandl, compid, raddr);
	if (!rcand) {
		icem->mismatch = true;
		return false;
	}
	icem_comp_set_default_rcand(icem_comp_find(icem, compid), rcand);
	return true;
}

// Releases TURN where it is no longer needed. A component whose selected pair has a relay local
// candidate, or which has no selection yet, keeps its client. Otherwise its relay pairs leave both
// lists; the candidates themselves remain in lcandl.
void icem_update(struct icem *icem)
{
	if (!icem)
		return;
	for (struct le *le = list_head(&icem->comps); le; le = le->next) {
		auto *comp = static_cast<struct icem_comp *>(le->data);
		if (!comp->cp_sel || comp->cp_sel->lcand->type == ICE_CAND_TYPE_RELAY)
			continue;
		if (comp->turnc)
			dbg_printf(DBG_NOTICE, "icem: {%s.%u} purge local RELAY candidates\n", icem->name, comp->id);
		icem_candpairs_flush(&icem->checkl, ICE_CAND_TYPE_RELAY, comp->id);
		icem_candpairs_flush(&icem->validl, ICE_CAND_TYPE_RELAY, comp->id);
		comp->turnc = static_cast<struct turnc *>(mem_deref(comp->turnc));
	}
}

// Checks.

int icem_conncheck_start(struct icem *icem)
{
	if (!icem)
		return RV_EINVAL;
	if (icem->mdns_wait) {
		icem_printf(icem, "conncheck_start: waiting mDNS for remote candidate...\n");
		tmr_start(&icem->tmr_mdns, 100, mdns_timeout, icem);
		return 0;
	}
	const int err = icem_checklist_form(icem);
	if (err)
		return err;
	icem->state = ICE_CHECKLIST_RUNNING;
	icem_printf(icem, "starting connectivity checks with %u candidate pairs\n", list_count(&icem->checkl));
	// The zero delay sends the first check from the timer callback, not from inside the caller's
	// stack.
	tmr_start(&icem->tmr_pace, 0, pace_timeout, icem);
	return 0;
}

void icem_conncheck_schedule_check(struct icem *icem)
{
	if (!icem)
		return;
	const SessionHold hold(icem);
	run_one(icem);
}

// Sends one binding request for the pair; the answer arrives in conncheck_resp. USE-CANDIDATE is
// allowed only in the controlling role. On an error no request is pending, and the caller decides
// what becomes of the pair; run_one fails it.
int icem_conncheck_send(struct ice_candpair *cp, bool use_cand, bool trigged)
{
	if (!cp)
		return RV_EINVAL;
	struct icem *icem = cp->icem;
	struct icem_comp *comp = cp->comp;
	struct ice_cand *lcand = cp->lcand;

	// Without the peer's ufrag no USERNAME can be built. Tested before the state change, so the
	// pair keeps its state.
	if (!icem->rufrag || !icem->rufrag[0]) {
		dbg_printf(DBG_WARNING, "connchk: send: name='%s' no remote ufrag [use=%d, trig=%d]\n", icem->name,
			use_cand, trigged);
		return RV_EPROTO;
	}

	icem_candpair_set_state(cp, ICE_CANDPAIR_INPROGRESS);

	uint16_t ctrl_attr;
	switch (icem->lrole) {
	case ICE_ROLE_CONTROLLING:
		ctrl_attr = STUN_ATTR_CONTROLLING;
		break;
	case ICE_ROLE_CONTROLLED:
		if (use_cand) {
			dbg_printf(DBG_WARNING,
				"connchk: send: use_cand=true, but role is controlled (trigged=%d) [%H]\n", trigged,
				icem_candpair_debug, cp);
			return RV_EINVAL;
		}
		ctrl_attr = STUN_ATTR_CONTROLLED;
		break;
	default:
		return RV_EINVAL;
	}

	if (!icem->rpwd)
		dbg_printf(DBG_WARNING, "connchk: send: no remote password!\n");

	if (cp->ct_conn) {
		dbg_printf(DBG_WARNING, "connchk: send_req: CONNCHECK already Pending!\n");
		return RV_EBUSY;
	}

	size_t presz = 0;
	switch (lcand->type) {
	case ICE_CAND_TYPE_RELAY: {
		// The channel must be requested before the check, since the check itself travels through
		// the relay.
		const int err = icem_add_chan(icem, comp->id, &cp->rcand->addr);
		if (err) {
			dbg_printf(DBG_WARNING, "connchk: add channel: %m\n", err);
			return err;
		}
		presz = 4;
		break;
	}
	case ICE_CAND_TYPE_HOST:
	case ICE_CAND_TYPE_SRFLX:
	case ICE_CAND_TYPE_PRFLX:
		break;
	default:
		dbg_printf(DBG_WARNING, "connchk: unknown candidate type %d\n", lcand->type);
		return RV_EINVAL;
	}

	char username[64];
	// The peer's fragment comes first: with remote "abcd" and local "wxyz" the name is
	// "abcd:wxyz". The receiver compares the part before the colon with its own fragment, as
	// icem_stund_recv does.
	if (base_snprintf(username, sizeof(username), "%s:%s", icem->rufrag, icem->lufrag) < 0)
		return RV_EINVAL;
	// The priority the peer should give this address if it learns it from the check, hence the
	// peer-reflexive type. For component 1 it is 110 << 24 | 255 = 1845494015.
	const uint32_t prio = ice_cand_calc_prio(ICE_CAND_TYPE_PRFLX, 0, lcand->compid);
	const uint8_t *key = reinterpret_cast<const uint8_t *>(icem->rpwd);
	const size_t keylen = icem->rpwd ? std::strlen(icem->rpwd) : 0;
	static const bool present = true;

	// Kept per check, because the session's role may change before a 487 answer comes back.
	cp->role_sent = icem->lrole;
	return stun_request(&cp->ct_conn, icem->stun, STUN_PROTO_UDP, comp->sock, &cp->rcand->addr, presz,
		STUN_METHOD_BINDING, key, keylen, true, conncheck_resp, cp, 4, STUN_ATTR_USERNAME, username,
		STUN_ATTR_PRIORITY, &prio, ctrl_attr, &icem->tiebrk, STUN_ATTR_USE_CAND, use_cand ? &present : nullptr);
}

// Concludes the session once each pair in the check list is Succeeded or Failed. A component with
// no pair in the valid list fails the whole session. The others get their final pair, and the
// handler is told when none of them is still waiting for a nomination.
void icem_checklist_update(struct icem *icem)
{
	if (!icem)
		return;
	const SessionHold hold(icem);
	for (struct le *le = list_head(&icem->checkl); le; le = le->next) {
		if (!icem_candpair_iscompleted(static_cast<struct ice_candpair *>(le->data)))
			return;
	}

	const bool controlled = icem->lrole == ICE_ROLE_CONTROLLED;
	bool waiting = false;
	for (struct le *le = list_head(&icem->comps); le; le = le->next) {
		auto *comp = static_cast<struct icem_comp *>(le->data);
		if (!icem_candpair_find_compid(&icem->validl, comp->id)) {
			dbg_printf(DBG_WARNING,
				"ice: {%s.%u} checklist update: no valid candidate pair (validlist=%u)\n", icem->name,
				comp->id, list_count(&icem->validl));
			conncheck_failed_all(icem, RV_ENOENT);
			return;
		}
		if (!comp->concluded) {
			// The controlled side concludes on the pair the peer
			// nominated, and waits for one.
			struct ice_candpair *cp =
				controlled ? nominated_pair(icem, comp->id)
					   : icem_candpair_find_st(&icem->validl, comp->id, ICE_CANDPAIR_SUCCEEDED);
			if (!cp && controlled) {
				icecomp_printf(comp, "checks done, waiting for the peer's nomination\n");
				waiting = true;
				continue;
			}
			if (cp) {
				icem_comp_set_selected(comp, cp);
				// Set before the sends below, which can lead back into this function; the
				// component is then not concluded a second time.
				comp->concluded = true;
				(void)icem_conncheck_send(cp, icem->lrole == ICE_ROLE_CONTROLLING, true);
				icem_conncheck_schedule_check(icem);
			} else {
				dbg_printf(DBG_WARNING,
					"ice: {%s.%u} conclude: no valid candpair found (validlist=%u)\n", icem->name,
					comp->id, list_count(&icem->validl));
			}
		}
		if (comp->cp_sel)
			icem_comp_keepalive(comp, true);
	}

	// When waiting, the list stays Running, and peer_nominates calls in again later. The state can
	// also have changed during the loop through a nested call that already reported a result.
	if (waiting || icem->state != ICE_CHECKLIST_RUNNING)
		return;
	icem->state = ICE_CHECKLIST_COMPLETED;
	ice_connchk_h *h = icem->chkh;
	if (h)
		h(0, icem->lrole == ICE_ROLE_CONTROLLING, icem->arg);
}

bool ice_remotecands_avail(const struct icem *icem)
{
	return icem && icem->lrole == ICE_ROLE_CONTROLLING && icem->state == ICE_CHECKLIST_COMPLETED;
}

// STUN server.

namespace {

// Sends an error answer keyed with the local password, leaving the same prefix room as the request
// had.
int stund_ereply(struct icem_comp *comp, const struct sa *src, size_t presz, const struct stun_msg *req, uint16_t scode,
	const char *reason)
{
	const struct icem *icem = comp->icem;
	return stun_ereply(STUN_PROTO_UDP, comp->sock, src, presz, req, scode, reason,
		reinterpret_cast<const uint8_t *>(icem->lpwd), std::strlen(icem->lpwd), true, 1, STUN_ATTR_SOFTWARE,
		sw);
}

// Role conflict handling; true when the request has been answered 487.
bool role_conflict(struct icem_comp *comp, const struct sa *src, size_t presz, const struct stun_msg *req)
{
	struct icem *icem = comp->icem;
	int rrole = ICE_ROLE_UNKNOWN;
	uint64_t rtb = 0;
	if (const struct stun_attr *a = stun_msg_attr(req, STUN_ATTR_CONTROLLED)) {
		rrole = ICE_ROLE_CONTROLLED;
		rtb = a->v.tiebreaker;
	}
	// Read second, so if a request carries both role attributes, CONTROLLING counts.
	if (const struct stun_attr *a = stun_msg_attr(req, STUN_ATTR_CONTROLLING)) {
		rrole = ICE_ROLE_CONTROLLING;
		rtb = a->v.tiebreaker;
	}
	if (rrole == ICE_ROLE_UNKNOWN || rrole != icem->lrole)
		return false;

	// Both controlling: the larger (or equal) tie-breaker keeps the role
	// and answers 487. Both controlled: the larger (or equal) switches.
	const bool local_wins = icem->tiebrk >= rtb;
	const bool answer_487 = icem->lrole == ICE_ROLE_CONTROLLING ? local_wins : !local_wins;
	if (answer_487) {
		(void)stund_ereply(comp, src, presz, req, 487, "Role Conflict");
		return true;
	}
	ice_switch_local_role(icem);
	return false;
}

} // namespace

// Answers the peer's check. Fingerprint, integrity, user name and role are tested in this order
// before anything is learned from the request, so a refused one adds no candidate. An accepted one
// may trigger a check in the other direction, is answered with the source address it came from,
// and last may nominate a pair.
int icem_stund_recv(struct icem_comp *comp, const struct sa *src, struct stun_msg *req, size_t presz)
{
	if (!comp || !src || !req)
		return RV_EINVAL;
	struct icem *icem = comp->icem;

	// No answer is sent here, unlike for the failures further down.
	if (stun_msg_chk_fingerprint(req))
		return RV_EBADMSG;

	const int mierr = stun_msg_chk_mi(req, reinterpret_cast<const uint8_t *>(icem->lpwd), std::strlen(icem->lpwd));
	// A wrong integrity value gives 401; other errors of this test, or an absent user name, give
	// 400.
	if (mierr == RV_EBADMSG)
		return stund_ereply(comp, src, presz, req, 401, "Unauthorized");
	const struct stun_attr *user = stun_msg_attr(req, STUN_ATTR_USERNAME);
	if (mierr || !user)
		return stund_ereply(comp, src, presz, req, 400, "Bad Request");

	struct pl lu, ru;
	if (base_regex(user->v.str, std::strlen(user->v.str), "[^:]+:[^]+", &lu, &ru)) {
		dbg_printf(DBG_WARNING, "stunsrv: could not parse USERNAME attribute (%s)\n", user->v.str);
		return stund_ereply(comp, src, presz, req, 401, "Unauthorized");
	}
	// The peer's checks can arrive before its credentials are known. Until rufrag is set, only the
	// local half of the name is compared.
	if (pl_strcmp(&lu, icem->lufrag) || (icem->rufrag && pl_strcmp(&ru, icem->rufrag)))
		return stund_ereply(comp, src, presz, req, 401, "Unauthorized");

	if (role_conflict(comp, src, presz, req))
		return 0;

	const struct stun_attr *prio = stun_msg_attr(req, STUN_ATTR_PRIORITY);
	if (!prio)
		return stund_ereply(comp, src, presz, req, 400, "Bad Request");
	const bool use_cand = stun_msg_attr(req, STUN_ATTR_USE_CAND) != nullptr;
	if (use_cand && stun_msg_attr(req, STUN_ATTR_CONTROLLED) && !stun_msg_attr(req, STUN_ATTR_CONTROLLING))
		dbg_printf(DBG_NOTICE, "stunsrv: remote peer is Controlled and should not send USE-CANDIDATE\n");

	// Learn the peer and trigger a check towards it.
	struct ice_cand *rcand = icem_cand_find(&icem->rcandl, comp->id, src);
	// A source not among the signalled candidates becomes a peer-reflexive one, with the priority
	// the request carried.
	if (!rcand && icem_rcand_add_prflx(&rcand, icem, comp->id, prio->v.priority, src))
		return stund_ereply(comp, src, presz, req, 400, "Bad Request");

	struct ice_candpair *cp = icem_candpair_find_rcand(icem, rcand);
	struct ice_cand *lcand = cp ? cp->lcand : icem_lcand_find_checklist(icem, comp->id);
	if (!lcand) {
		dbg_printf(DBG_NOTICE, "stunsrv: {%s.%u} local candidate not found (checklist=%u) (src=%J)\n",
			icem->name, comp->id, list_count(&icem->checkl), src);
	} else {
		struct ice_candpair *tp = icem_candpair_find(&icem->checkl, lcand, rcand);
		// A Failed pair is checked again but stays Failed; a success
		// still makes it valid.
		if (tp && (tp->state == ICE_CANDPAIR_FROZEN || tp->state == ICE_CANDPAIR_WAITING ||
				  tp->state == ICE_CANDPAIR_FAILED)) {
			if (icem_conncheck_send(tp, false, true))
				dbg_printf(DBG_WARNING, "stunsrv: triggered check failed\n");
		}
	}

	struct ice_candpair *np = icem_candpair_find_rcand(icem, rcand);
	// Only logged: the request is still answered, but without a pair a nomination has nothing to
	// act on.
	if (!np) {
		dbg_printf(DBG_WARNING, "stunsrv: {%s.%u} candidate pair not found: source=%J\n", icem->name, comp->id,
			src);
	}

	const int err =
		stun_reply(STUN_PROTO_UDP, comp->sock, src, presz, req, reinterpret_cast<const uint8_t *>(icem->lpwd),
			std::strlen(icem->lpwd), true, 2, STUN_ATTR_XOR_MAPPED_ADDR, src, STUN_ATTR_SOFTWARE, sw);
	// Concluding may send the next checks: after the answer.
	if (np && use_cand && icem->lrole == ICE_ROLE_CONTROLLED)
		peer_nominates(comp, rcand, np);
	return err;
}

int icecomp_debug(struct base_print_target *pt, const void *arg)
{
	const auto *comp = static_cast<const struct icem_comp *>(arg);
	if (!comp)
		return 0;
	// Printed in place of default candidates that are not set.
	struct sa none;
	sa_init(&none, AF_INET);
	return base_hprintf(pt, "id=%u ldef=%J rdef=%J concluded=%d", comp->id,
		comp->def_lcand ? &comp->def_lcand->addr : &none, comp->def_rcand ? &comp->def_rcand->addr : &none,
		comp->concluded);
}
