// The "ice" media-NAT module: an ICE media session per stream gathers
// host, server-reflexive and (with a TURN server) relayed candidates,
// publishes them in SDP, runs the connectivity checks once the remote
// description is applied and reports the selected remote addresses to the
// stream. A peer without ICE leaves the stream on plain operation (through
// the TURN relay in TURN mode). A network move ends ICE the same way: the
// candidates were gathered from addresses that may be gone, so the media go
// on plain from the new address (through a relay allocated again in TURN
// mode) and the next offer carries no ICE attributes.
#include <uacore/conf.h>
#include <uacore/contact.h>
#include <uacore/log.h>
#include <uacore/medianat.h>
#include <uacore/mediareg.h>
#include <uacore/net.h>
#include <uacore/uacore.h>

#include <base/afam.h>
#include <base/conf.h>
#include <base/errnum.h>
#include <base/ice.h>
#include <base/list.h>
#include <base/mem.h>
#include <base/pl.h>
#include <base/rand.h>
#include <base/sa.h>
#include <base/sdp.h>
#include <base/stun.h>
#include <base/stun_keepalive.h>
#include <base/tmr.h>
#include <base/turn.h>
#include <base/udp.h>

#include <cstring>

namespace {

// Helper layers on the media sockets, with TURN below ICE.
constexpr int kLayer = 0;
constexpr int kTurnLayer = -10;
constexpr uint32_t kTurnLifetime = 60;
// Counts down by one per interface address. The default address of a family gets 65534 or 65535
// instead and so ranks above the others.
constexpr uint16_t kFirstLocalPref = 32767;
constexpr uint32_t kCheckRetransmissions = 4;

int g_policy = ICE_POLICY_ALL;

struct ice_media;

// What all media of one call share: the ICE credentials, the tie-breaker, the server and the
// handlers. The list does not own the media; each media holds a reference to the session and
// unlinks itself when destroyed. A null estabh means a failure has been reported.
struct ice_sess {
	struct list medial;
	struct stun_dns *dns;
	struct sa srv;
	bool has_server;
	struct sdp_session *sdp;
	char lufrag[8];
	char lpwd[32];
	uint64_t tiebrk;
	bool offerer;
	bool turn;
	char *user;
	char *pass;
	struct tmr tmr_async;
	bool started;
	bool send_update;
	mnat_estab_h *estabh;
	void *arg;
	// The relay allocated again after a network move, until it is there.
	unsigned move_pending;
	mnat_estab_h *moveh;
	void *move_arg;
};

// One transport of a media. sock stays null when the media has no such component, and comp_of()
// relies on that.
struct ice_comp {
	struct ice_media *m;
	unsigned id; // 1 RTP, 2 RTCP
	struct udp_sock *sock;
	struct stun_ctrans *ct_gath;
	struct turnc *turnc;
	bool turn_wait; // allocation still counted as pending gathering
};

// ICE state of one stream. nstun counts the requests still open while gathering, and gerr and
// gscode keep the first failure among them. icem is null once the stream has gone over to plain
// operation.
struct ice_media {
	struct le le;
	struct ice_sess *sess;
	struct sdp_media *sdpm;
	struct icem *icem;
	struct ice_comp compv[2];
	uint16_t lprio;
	unsigned nstun;
	bool hosts_added;
	bool gathered;
	bool complete;
	bool terminated;
	bool plain; // the peer has no ICE: no checks, the stream runs as is
	int gerr;
	uint16_t gscode;
	char greason[64];
	mnat_connected_h *connh;
	void *arg;
	struct sa def1, def2;
};

const char *name_of(const struct ice_media *m)
{
	return sdp_media_name(m->sdpm);
}

// The password is wiped before its memory is given back, and strlen() needs the null check. The
// timer is cancelled first, as its handler takes s.
void sess_destructor(void *arg)
{
	auto *s = static_cast<struct ice_sess *>(arg);
	tmr_cancel(&s->tmr_async);
	mem_deref(s->dns);
	mem_deref(s->sdp);
	mem_deref(s->user);
	if (s->pass)
		mem_secclean(s->pass, std::strlen(s->pass));
	mem_deref(s->pass);
	mem_secclean(s->lpwd, sizeof(s->lpwd));
}

// terminated is set first, so a callback that fires during the teardown returns at once. Requests
// and relays go before the ICE state, and the sockets go after it, since all of these work on
// them.
void media_destructor(void *arg)
{
	auto *m = static_cast<struct ice_media *>(arg);
	m->terminated = true;
	list_unlink(&m->le);
	for (struct ice_comp &c : m->compv) {
		c.ct_gath = static_cast<struct stun_ctrans *>(mem_deref(c.ct_gath));
		c.turnc = static_cast<struct turnc *>(mem_deref(c.turnc));
	}
	m->icem = static_cast<struct icem *>(mem_deref(m->icem));
	for (struct ice_comp &c : m->compv)
		c.sock = static_cast<struct udp_sock *>(mem_deref(c.sock));
	mem_deref(m->sdpm);
	mem_deref(m->sess);
}

// Reports a failure once: the handler is cleared first.
void sess_fail(struct ice_sess *s, int err, uint16_t scode, const char *reason)
{
	// With estabh cleared, later results no longer reach the owner, and async_handler() stops its
	// loop.
	mnat_estab_h *h = s->estabh;
	s->estabh = nullptr;
	if (h)
		h(err, scode, reason, s->arg);
}

// An empty list also counts as gathered, so callers ask only when there is a media.
bool all_gathered(const struct ice_sess *s)
{
	for (struct le *le = list_head(&s->medial); le; le = le->next)
		if (!static_cast<const struct ice_media *>(le->data)->gathered)
			return false;
	return true;
}

// Disabled and plain media are marked complete elsewhere, so they do not hold up the result.
bool all_complete(const struct ice_sess *s)
{
	for (struct le *le = list_head(&s->medial); le; le = le->next)
		if (!static_cast<const struct ice_media *>(le->data)->complete)
			return false;
	return true;
}

// id must be 1 or 2, as it is used as index id - 1 without a check.
struct ice_comp *comp_of(struct ice_media *m, unsigned id)
{
	struct ice_comp *c = &m->compv[id - 1];
	return c->sock ? c : nullptr;
}

// The component's first local host candidate (the base of its
// server-reflexive candidate).
struct ice_cand *first_host(const struct ice_media *m, unsigned id)
{
	for (struct le *le = list_head(icem_lcandl(m->icem)); le; le = le->next) {
		auto *cand = static_cast<struct ice_cand *>(le->data);
		if (cand->compid == id && cand->type == ICE_CAND_TYPE_HOST)
			return cand;
	}
	return nullptr;
}

// Writes the media's ICE attributes.
void write_attrs(struct ice_media *m)
{
	// There is nothing to write after fall_back() or move() has released the ICE state.
	if (!m->icem)
		return;
	// On a mismatch this attribute is set and the candidates are left as they are.
	if (icem_mismatch(m->icem)) {
		(void)sdp_media_set_lattr(m->sdpm, true, ice_attr_mismatch, nullptr);
		return;
	}
	sdp_media_del_lattr(m->sdpm, ice_attr_mismatch);
	sdp_media_del_lattr(m->sdpm, ice_attr_cand);
	// Candidates are added, not replaced, so one media can carry several lines. The deletes above
	// keep a repeated call from doubling them.
	for (struct le *le = list_head(icem_lcandl(m->icem)); le; le = le->next)
		(void)sdp_media_set_lattr(m->sdpm, false, ice_attr_cand, "%H", ice_cand_encode, le->data);
	if (ice_remotecands_avail(m->icem))
		(void)sdp_media_set_lattr(m->sdpm, true, ice_attr_remote_cand, "%H", ice_remotecands_encode, m->icem);
}

// Sets the media line's local addresses; true when one changed.
bool set_local(struct ice_media *m, const struct sa *a1, const struct sa *a2)
{
	bool changed = false;
	// A null address leaves that component unchanged. The comparison with the stored address makes
	// the result tell whether the peer needs a new offer.
	if (a1 && !sa_cmp(a1, &m->def1, SA_ALL)) {
		log_debug("comp%u setting local: %J\n", 1u, a1);
		m->def1 = *a1;
		sdp_media_set_laddr(m->sdpm, a1);
		changed = true;
	}
	if (a2 && !sa_cmp(a2, &m->def2, SA_ALL)) {
		log_debug("comp%u setting local: %J\n", 2u, a2);
		m->def2 = *a2;
		sdp_media_set_laddr_rtcp(m->sdpm, a2);
		changed = true;
	}
	return changed;
}

// Called at the end of each gathering step, with or without an error, and completes the media once
// nothing is open. With two components on STUN nstun is 2: the first answer lowers it to 1 and
// returns below, the second lowers it to 0 and goes on.
void gather_finish(struct ice_media *m, int err, uint16_t scode, const char *reason)
{
	struct ice_sess *s = m->sess;
	if (err && !m->gerr)
		m->gerr = err;
	if (scode && !m->gscode) {
		m->gscode = scode;
		str_ncpy(m->greason, reason ? reason : "", sizeof(m->greason));
	}
	// Callers must count nstun down before the call. gathered keeps a late call from finishing
	// twice.
	if (m->nstun || m->gathered)
		return;
	log_debug("ice: all components gathered.\n");
	err = m->gerr;
	if (!err) {
		(void)icem_cand_redund_elim(m->icem);
		err = icem_comps_set_default_cand(m->icem);
		if (err)
			log_warning("ice: set default cands failed (%m)\n", err);
	}
	// A server's error code alone is a failure too, even when err is 0.
	if (err || m->gscode) {
		log_warning("ice: gather error: %m (%u %s)\n", err, m->gscode, m->greason);
		sess_fail(s, err, m->gscode, m->greason);
		return;
	}
	(void)set_local(m, icem_cand_default(m->icem, 1), icem_cand_default(m->icem, 2));
	log_info("ice: %s: Default local candidates: %J / %J\n", name_of(m), &m->def1, &m->def2);
	write_attrs(m);
	m->gathered = true;
	// The last media to finish tells the owner, so the offer or answer goes out once with the
	// candidates of all media.
	if (all_gathered(s) && s->estabh)
		s->estabh(0, 0, nullptr, s->arg);
}

void stun_resp_handler(int err, uint16_t scode, const char *reason, const struct stun_msg *msg, void *arg);

// A Binding request to the server for the component's mapped address.
int send_binding(struct ice_comp *c)
{
	struct ice_media *m = c->m;
	if (c->ct_gath)
		return RV_EALREADY;
	log_debug("ice: gathering srflx for comp %u ..\n", c->id);
	const int err = stun_request(&c->ct_gath, icem_stun(m->icem), STUN_PROTO_UDP, c->sock, &m->sess->srv, 0,
		STUN_METHOD_BINDING, nullptr, 0, false, stun_resp_handler, c, 1, STUN_ATTR_SOFTWARE, stun_software);
	if (!err)
		++m->nstun;
	return err;
}

// A server-reflexive candidate needs the host candidate it was seen through. Without one it is
// left out and gathering goes on.
void add_srflx(struct ice_comp *c, const struct sa *mapped)
{
	struct ice_media *m = c->m;
	struct ice_cand *base = first_host(m, c->id);
	if (!base) {
		log_debug("ice: comp %u: no host candidate to base %J on\n", c->id, mapped);
		return;
	}
	const int err = icem_lcand_add(m->icem, icem_lcand_base(base), ICE_CAND_TYPE_SRFLX, mapped);
	if (err)
		log_warning("ice: comp %u: srflx candidate: %m\n", c->id, err);
}

void stun_resp_handler(int err, uint16_t scode, const char *reason, const struct stun_msg *msg, void *arg)
{
	auto *c = static_cast<struct ice_comp *>(arg);
	struct ice_media *m = c->m;
	if (m->terminated)
		return;
	// Comes before each gather_finish() below, which would otherwise see this request as still
	// open.
	--m->nstun;
	if (err || scode) {
		log_warning("ice: comp %u: STUN Request failed: %m\n", c->id, err);
		gather_finish(m, err, scode, reason);
		return;
	}
	log_debug("ice: srflx gathering for comp %u complete.\n", c->id);
	// The XOR form is preferred because some NATs rewrite plain addresses inside packets; older
	// servers send only the plain one.
	struct stun_attr *a = stun_msg_attr(msg, STUN_ATTR_XOR_MAPPED_ADDR);
	if (!a)
		a = stun_msg_attr(msg, STUN_ATTR_MAPPED_ADDR);
	if (!a) {
		log_warning("ice: no Mapped Address in Response\n");
		gather_finish(m, RV_EPROTO, 0, nullptr);
		return;
	}
	add_srflx(c, &a->v.sa);
	gather_finish(m, 0, 0, nullptr);
}

// The ICE state is told to forget the client before the reference to it is dropped.
void detach_turn(struct ice_comp *c)
{
	(void)icem_set_turn_client(c->m->icem, c->id, nullptr);
	c->turnc = static_cast<struct turnc *>(mem_deref(c->turnc));
}

// Serves the allocation's first answer and also everything the client reports later. turn_wait
// tells them apart: only the first answer changes nstun.
void turnc_handler(int err, uint16_t scode, const char *reason, const struct sa *relay, const struct sa *mapped,
	const struct stun_msg *msg, void *arg)
{
	(void)msg;
	auto *c = static_cast<struct ice_comp *>(arg);
	struct ice_media *m = c->m;
	if (m->terminated)
		return;
	if (!c->turn_wait) {
		// A later refresh, channel or permission failure: the checks
		// go on over the other candidates.
		if (err)
			log_warning("{%u} TURN Client error: %m\n", c->id, err);
		else if (scode)
			log_warning("{%u} TURN Client error: %u %s\n", c->id, scode, reason);
		return;
	}
	c->turn_wait = false;
	--m->nstun;
	if (err) {
		detach_turn(c);
		log_warning("{%u} TURN Client error: %m\n", c->id, err);
		gather_finish(m, err, 0, nullptr);
		return;
	}
	// The server answered but refused the allocation. A Binding request may still yield a mapped
	// address, and when it starts it has raised nstun again, so stun_resp_handler() finishes the
	// gathering.
	if (scode) {
		detach_turn(c);
		log_warning("{%u} TURN Client error: %u %s\n", c->id, scode, reason);
		err = send_binding(c);
		if (!err)
			return;
		gather_finish(m, err, scode, reason);
		return;
	}
	log_debug("ice: relay gathered for comp %u (%u %s)\n", c->id, scode, reason ? reason : "");
	err = icem_lcand_add_base(m->icem, ICE_CAND_TYPE_RELAY, c->id, 0, nullptr, 17, relay);
	if (err)
		log_warning("ice: comp %u: relay candidate: %m\n", c->id, err);
	// An allocation answer usually carries the mapped address as well, which saves a separate
	// request.
	if (mapped && sa_isset(mapped, SA_ALL)) {
		add_srflx(c, mapped);
	} else {
		// When a Binding request starts here, nstun is above 0 again, so the gather_finish() below
		// only returns and the response completes the media.
		err = send_binding(c);
		if (err && err != RV_EALREADY) {
			gather_finish(m, err, 0, nullptr);
			return;
		}
	}
	gather_finish(m, 0, 0, nullptr);
}

// Adds one interface address as host candidate for each component in use. It returns false on
// every path so that the walk over the addresses goes on.
bool laddr_handler(const char *ifname, const struct sa *sa, void *arg)
{
	auto *m = static_cast<struct ice_media *>(arg);
	const struct network *net = uacore_network();
	const int af = base_af_from_host(sa_af(sa));
	if (sa_is_loopback(sa) || sa_is_linklocal(sa) || !net_af_enabled(net, af))
		return false;
	// The count goes down even when the default address below takes a fixed value. Two ordinary
	// addresses get 32767 and 32766.
	uint16_t lprio = m->lprio--;
	const struct sa *def = net_laddr_af(net, af);
	if (def && sa_cmp(def, sa, SA_ADDR))
		lprio = af == RV_AF_INET6 ? 65535 : 65534;
	log_debug("%s: added interface: %s:%j (local pref %u)\n", name_of(m), ifname, sa, lprio);
	for (unsigned id = 1; id <= 2; ++id) {
		if (!comp_of(m, id))
			continue;
		const int err = icem_lcand_add_base(m->icem, ICE_CAND_TYPE_HOST, id, lprio, ifname, 17, sa);
		if (err)
			log_warning("ice: %s:%j: icem_cand_add: %m\n", ifname, sa, err);
	}
	return false;
}

void add_host_cands(struct ice_media *m)
{
	// Can be reached from the timer, the DNS answer and media_alloc(), so the flag keeps the
	// candidates from being added twice.
	if (m->hosts_added)
		return;
	m->hosts_added = true;
	(void)net_laddr_apply(uacore_network(), laddr_handler, m);
}

// Starts one request per component: a TURN allocation in TURN mode, otherwise a STUN Binding. It
// returns at the first error, and the results come in through the handlers.
int start_gathering(struct ice_media *m)
{
	struct ice_sess *s = m->sess;
	for (unsigned id = 1; id <= 2; ++id) {
		struct ice_comp *c = comp_of(m, id);
		if (!c)
			continue;
		int err;
		if (s->turn) {
			// sess_alloc() stores user and password only when both were given, so TURN without
			// credentials ends here.
			if (!s->user || !s->pass)
				return RV_EINVAL;
			if (c->turnc)
				continue;
			const struct stun_conf conf = *stun_conf(icem_stun(m->icem));
			err = turnc_alloc(&c->turnc, &conf, STUN_PROTO_UDP, c->sock, kTurnLayer, &s->srv, s->user,
				s->pass, kTurnLifetime, turnc_handler, c);
			if (!err)
				err = icem_set_turn_client(m->icem, id, c->turnc);
			// Counted only when the allocation was started and attached. turn_wait then marks its
			// first answer as the one that counts down.
			if (!err) {
				c->turn_wait = true;
				++m->nstun;
			}
		} else {
			err = send_binding(c);
			if (err == RV_EALREADY)
				err = 0;
		}
		if (err)
			return err;
	}
	return 0;
}

// Host candidates come first, because add_srflx() needs one as base.
int media_start(struct ice_media *m)
{
	add_host_cands(m);
	return start_gathering(m);
}

// Gathering without a server: host candidates are all there is, so each media finishes at once.
// Going through a timer keeps the establish handler from being called inside sess_alloc() or
// media_alloc().
void async_handler(void *arg)
{
	auto *s = static_cast<struct ice_sess *>(arg);
	// Gathering may end the session from the establish handler.
	mem_ref(s);
	for (struct le *le = list_head(&s->medial); le;) {
		auto *m = static_cast<struct ice_media *>(le->data);
		le = le->next;
		// The timer is started again for each media added later, and those served by an earlier
		// run are skipped.
		if (m->hosts_added)
			continue;
		add_host_cands(m);
		gather_finish(m, 0, 0, nullptr);
		if (!s->estabh)
			break;
	}
	mem_deref(s);
}

// Starts the media that were created while the lookup was running. Later ones see has_server and
// start in media_alloc().
void dns_handler(int err, const struct sa *srv, void *arg)
{
	auto *s = static_cast<struct ice_sess *>(arg);
	if (err) {
		sess_fail(s, err, 0, nullptr);
		return;
	}
	log_debug("ice: resolved %s-server to address %J\n", s->turn ? "TURN" : "STUN", srv);
	s->srv = *srv;
	s->has_server = true;
	for (struct le *le = list_head(&s->medial); le; le = le->next) {
		err = media_start(static_cast<struct ice_media *>(le->data));
		if (err) {
			sess_fail(s, err, 0, nullptr);
			return;
		}
	}
}

// Creates the session, publishes its credentials in the SDP and starts either the server lookup
// or, without a server, the timer. Both end in the establish handler, never during this call's own
// checks.
int sess_alloc(struct mnat_sess **sessp, const struct mnat *mnat, void *dnsc, int af, const struct stunuri *srv,
	const char *user, const char *pass, struct sdp_session *sdp, bool offerer, mnat_estab_h *estabh, void *arg)
{
	(void)mnat;
	if (!sessp || !dnsc || !sdp || !estabh)
		return RV_EINVAL;
	const char *usage = nullptr;
	if (srv) {
		log_info("ice: new session with %s-server at %s (username=%s)\n",
			srv->scheme == STUN_SCHEME_TURN ? "TURN" : "STUN", srv->host ? srv->host : "",
			user ? user : "");
		if (srv->scheme == STUN_SCHEME_TURN)
			usage = "turn";
		else if (srv->scheme == STUN_SCHEME_STUN)
			usage = "stun";
		else
			return RV_ENOTSUP;
		if (!srv->host)
			return RV_EINVAL;
	}
	auto *s = static_cast<struct ice_sess *>(mem_zalloc(sizeof(struct ice_sess), sess_destructor));
	if (!s)
		return RV_ENOMEM;
	list_init(&s->medial);
	tmr_init(&s->tmr_async);
	s->sdp = static_cast<struct sdp_session *>(mem_ref(sdp));
	s->offerer = offerer;
	s->estabh = estabh;
	s->arg = arg;
	int err = 0;
	// Half a pair of credentials is ignored, which makes start_gathering() refuse TURN mode.
	if (user && pass) {
		err = str_dup(&s->user, user);
		if (!err)
			err = str_dup(&s->pass, pass);
	}
	if (!err)
		err = rand_str(s->lufrag, sizeof(s->lufrag));
	if (!err)
		err = rand_str(s->lpwd, sizeof(s->lpwd));
	// Draws again while the value is zero and stops on an error.
	while (!err && !s->tiebrk)
		err = rand_u64(&s->tiebrk);
	if (!err)
		err = sdp_session_set_lattr(sdp, true, ice_attr_ufrag, "%s", s->lufrag);
	if (!err)
		err = sdp_session_set_lattr(sdp, true, ice_attr_pwd, "%s", s->lpwd);
	if (!err && srv) {
		s->turn = srv->scheme == STUN_SCHEME_TURN;
		err = stun_server_discover(&s->dns, static_cast<struct dnsc *>(dnsc), usage, "udp", af, srv->host,
			srv->port, dns_handler, s);
	} else if (!err) {
		tmr_start(&s->tmr_async, 1, async_handler, s);
	}
	if (err) {
		// The destructor also cancels the timer and the lookup, both of which take s as their
		// argument.
		mem_deref(s);
		return err;
	}
	*sessp = reinterpret_cast<struct mnat_sess *>(s);
	return 0;
}

// Runs when the checks of one media have ended. On success it publishes the selected addresses,
// tells the stream where to send and, when needed, asks for a new offer.
void conncheck_handler(int err, bool update, void *arg)
{
	auto *m = static_cast<struct ice_media *>(arg);
	if (m->terminated)
		return;
	struct ice_sess *s = m->sess;
	log_info("ice: %s: connectivity check is complete (update=%d)\n", name_of(m), update);
	log_debug("Dumping media state: %H\n", icem_debug, m->icem);
	if (err) {
		log_warning("ice: connectivity check failed: %m\n", err);
		// complete stays false here, so all_complete() does not become true through a failed
		// media.
		return;
	}
	m->complete = true;
	// A selected address other than the published default must be made known to the peer by
	// another offer.
	if (set_local(m, icem_selected_laddr(m->icem, 1), icem_selected_laddr(m->icem, 2)))
		s->send_update = true;
	write_attrs(m);
	const struct ice_cand *r1 = icem_selected_rcand(m->icem, 1);
	const struct ice_cand *r2 = icem_selected_rcand(m->icem, 2);
	// The connected handler may release the stream and with it this
	// media.
	mem_ref(m);
	mem_ref(s);
	if (m->connh)
		m->connh(r1 ? &r1->addr : nullptr, r2 ? &r2->addr : nullptr, m->arg);
	// Waits for all media, so that one offer carries all changes, and clears send_update so it
	// goes out once. terminated is tested because the connected handler may have ended this media.
	if (!m->terminated && all_complete(s) && update && s->send_update) {
		log_info("ice: %s: sending Re-INVITE with updated default candidates\n", name_of(m));
		s->send_update = false;
		if (s->estabh)
			s->estabh(0, 0, nullptr, s->arg);
	}
	mem_deref(m);
	mem_deref(s);
}

// Creates the ICE state of one stream, with either socket optional but not both missing. The media
// joins the session's list early; on an error the destructor takes it out again.
int media_alloc(struct mnat_media **mp, struct mnat_sess *msess, struct udp_sock *sock1, struct udp_sock *sock2,
	struct sdp_media *sdpm, mnat_connected_h *connh, void *arg)
{
	auto *s = reinterpret_cast<struct ice_sess *>(msess);
	if (!mp || !s || !sdpm || (!sock1 && !sock2))
		return RV_EINVAL;
	auto *m = static_cast<struct ice_media *>(mem_zalloc(sizeof(struct ice_media), media_destructor));
	if (!m)
		return RV_ENOMEM;
	m->sess = static_cast<struct ice_sess *>(mem_ref(s));
	m->sdpm = static_cast<struct sdp_media *>(mem_ref(sdpm));
	m->lprio = kFirstLocalPref;
	m->connh = connh;
	m->arg = arg;
	sa_init(&m->def1, AF_UNSPEC);
	sa_init(&m->def2, AF_UNSPEC);
	list_append(&s->medial, &m->le, m);

	// The offerer takes the controlling role. Credentials and tie-breaker come from the session,
	// so all its media share them.
	int err = icem_alloc(&m->icem, s->offerer ? ICE_ROLE_CONTROLLING : ICE_ROLE_CONTROLLED, 17, kLayer, s->tiebrk,
		s->lufrag, s->lpwd, conncheck_handler, m);
	if (!err) {
		struct ice_conf conf = *icem_conf(m->icem);
		conf.debug = log_level_get() == LEVEL_DEBUG;
		conf.rc = kCheckRetransmissions;
		conf.policy = g_policy;
		err = icem_set_conf(m->icem, &conf);
		log_debug("ice: policy = %s\n", g_policy == ICE_POLICY_RELAY ? "relay" : "all");
		icem_set_name(m->icem, sdp_media_name(sdpm));
	}
	struct udp_sock *socks[2] = {sock1, sock2};
	for (unsigned i = 0; i < 2 && !err; ++i) {
		struct ice_comp *c = &m->compv[i];
		c->m = m;
		c->id = i + 1;
		if (!socks[i])
			continue;
		c->sock = static_cast<struct udp_sock *>(mem_ref(socks[i]));
		err = icem_comp_add(m->icem, c->id, c->sock);
	}
	if (!err) {
		// Three cases: a known server starts gathering now, a running lookup leaves it to
		// dns_handler(), and a session without a server uses the timer.
		if (s->has_server)
			err = media_start(m);
		else if (!s->dns)
			tmr_start(&s->tmr_async, 1, async_handler, s);
	}
	if (err) {
		mem_deref(m);
		return err;
	}
	*mp = reinterpret_cast<struct mnat_media *>(m);
	return 0;
}

// Session-level attributes apply to each media, so update() runs this once per media. Others are
// ignored, and false keeps the walk going.
bool sess_attr_handler(const char *name, const char *value, void *arg)
{
	auto *m = static_cast<struct ice_media *>(arg);
	if (!str_casecmp(name, ice_attr_lite) || !str_casecmp(name, ice_attr_ufrag) || !str_casecmp(name, ice_attr_pwd))
		(void)ice_sdp_decode(m->icem, name, value);
	return false;
}

bool media_attr_handler(const char *name, const char *value, void *arg)
{
	auto *m = static_cast<struct ice_media *>(arg);
	(void)icem_sdp_decode(m->icem, name, value);
	return false;
}

// In TURN mode the peer is reached through a channel on the relay.
void bind_channels(struct ice_media *m)
{
	const struct sa *rtp = sdp_media_raddr(m->sdpm);
	struct sa rtcp;
	sdp_media_raddr_rtcp(m->sdpm, &rtcp);
	// Needs both a relay and a remote address; a component that lacks either is left out.
	if (m->compv[0].turnc && sa_isset(rtp, SA_ALL))
		(void)turnc_add_chan(m->compv[0].turnc, rtp, nullptr, nullptr);
	if (m->compv[1].turnc && sa_isset(&rtcp, SA_ALL))
		(void)turnc_add_chan(m->compv[1].turnc, &rtcp, nullptr, nullptr);
}

// The peer has no ICE: the stream goes on with the addresses of the remote
// description, through the relay in TURN mode. The ICE components leave
// the sockets, so packets from the peer reach the stream unchecked.
void fall_back(struct ice_media *m)
{
	struct ice_sess *s = m->sess;
	const struct sa *rtp = sdp_media_raddr(m->sdpm);
	struct sa rtcp;
	sdp_media_raddr_rtcp(m->sdpm, &rtcp);
	// Must run while the ICE state still exists, because the mismatch attribute is read from it.
	write_attrs(m);
	if (s->turn)
		bind_channels(m);
	// update() sees plain and binds the relay channels again when a later description brings other
	// addresses. complete keeps the session from waiting for this media.
	m->plain = true;
	m->complete = true;
	m->icem = static_cast<struct icem *>(mem_deref(m->icem));
	for (struct ice_comp &c : m->compv)
		c.ct_gath = static_cast<struct stun_ctrans *>(mem_deref(c.ct_gath));
	// Comes last, when the media is already in its plain state. The addresses are those of the
	// remote description, not checked ones.
	if (m->connh)
		m->connh(rtp, sa_isset(&rtcp, SA_ALL) ? &rtcp : nullptr, m->arg);
}

// Runs on each remote description. It applies the attributes to all media, then checks that the
// peer speaks ICE, and from there falls back, updates running ICE or starts the first checks.
int update(struct mnat_sess *msess)
{
	auto *s = reinterpret_cast<struct ice_sess *>(msess);
	if (!s)
		return RV_EINVAL;
	// The connected handler called in fall_back() may release the owner's reference, so each
	// return below gives this one back.
	mem_ref(s);
	for (struct le *le = list_head(&s->medial); le; le = le->next) {
		auto *m = static_cast<struct ice_media *>(le->data);
		if (m->plain && s->turn)
			bind_channels(m);
		if (!m->icem)
			continue;
		(void)sdp_session_rattr_apply(s->sdp, nullptr, sess_attr_handler, m);
		(void)sdp_media_rattr_apply(m->sdpm, nullptr, media_attr_handler, m);
	}
	// A second pass, because the attributes of a media must be in place before its support can be
	// judged.
	bool mismatch = false;
	for (struct le *le = list_head(&s->medial); le; le = le->next) {
		auto *m = static_cast<struct ice_media *>(le->data);
		if (!m->icem)
			continue;
		if (!sdp_media_has_media(m->sdpm)) {
			log_info("ice: stream '%s' is disabled -- ignore\n", name_of(m));
			continue;
		}
		// A description may leave the RTP address unset; the RTCP address then serves for the
		// check.
		struct sa raddr = *sdp_media_raddr(m->sdpm);
		if (!sa_isset(&raddr, SA_ALL))
			sdp_media_raddr_rtcp(m->sdpm, &raddr);
		// ICE requires the address of the media line to appear among the peer's candidates. When
		// it does not, the peer or something on the path does not take part in ICE.
		if (!icem_verify_support(m->icem, 1, &raddr)) {
			log_warning("ice: %s.%u: no remote candidates found (address = %J)\n", name_of(m), 1u, &raddr);
			mismatch = true;
			continue;
		}
		struct sa rtcp;
		sdp_media_raddr_rtcp(m->sdpm, &rtcp);
		// The second component is verified only if its address is among the candidates, so a peer
		// that sends no RTCP candidates is no mismatch.
		if (comp_of(m, 2) && icem_cand_find(icem_rcandl(m->icem), 2, &rtcp))
			(void)icem_verify_support(m->icem, 2, &rtcp);
	}
	if (mismatch) {
		log_info(s->turn ? "ice: ICE not supported by peer, fallback to TURN\n"
				 : "ice: ICE not supported by peer\n");
		// One mismatch takes every media off ICE, including those that passed. The next element is
		// read first, because the connected handler may remove the current one.
		for (struct le *le = list_head(&s->medial); le;) {
			auto *m = static_cast<struct ice_media *>(le->data);
			le = le->next;
			if (m->icem)
				fall_back(m);
		}
		mem_deref(s);
		return 0;
	}
	// On a later description the checks are not started from scratch; the ICE state is updated and
	// the attributes are written again.
	if (s->started) {
		for (struct le *le = list_head(&s->medial); le; le = le->next) {
			auto *m = static_cast<struct ice_media *>(le->data);
			if (!m->icem)
				continue;
			log_debug("ICE Start: %H", icem_debug, m->icem);
			icem_update(m->icem);
			if (set_local(m, icem_selected_laddr(m->icem, 1), icem_selected_laddr(m->icem, 2)))
				s->send_update = true;
			write_attrs(m);
		}
		mem_deref(s);
		return 0;
	}
	int err = 0;
	bool first = true;
	for (struct le *le = list_head(&s->medial); le; le = le->next) {
		auto *m = static_cast<struct ice_media *>(le->data);
		// Counted as complete, so that all_complete() does not wait for a media that will run no
		// checks.
		if (!m->icem || !sdp_media_has_media(m->sdpm)) {
			m->complete = true;
			continue;
		}
		m->complete = false;
		if (icem_rcand_ready(m->icem)) {
			err |= icem_conncheck_start(m->icem);
			// Only the first media's pairs are set active. ICE keeps the others frozen until
			// results from the first let them go on.
			if (first)
				ice_candpair_set_states(m->icem);
			first = false;
		}
	}
	s->started = true;
	mem_deref(s);
	return err;
}

// Takes a single attribute that arrives outside a full description, such as a trickled candidate.
// The known remote attributes are applied first, so the credentials are there when the candidate
// is decoded.
void attr_handler(struct mnat_media *mm, const char *name, const char *value)
{
	auto *m = reinterpret_cast<struct ice_media *>(mm);
	if (!m || !m->icem || !name)
		return;
	(void)sdp_media_rattr_apply(m->sdpm, nullptr, media_attr_handler, m);
	const int err = icem_sdp_decode(m->icem, name, value);
	if (err) {
		log_warning("ice: sdp decode failed (%m)\n", err);
		return;
	}
	// Without local candidates there are no pairs to check yet.
	if (!list_isempty(icem_lcandl(m->icem)))
		(void)icem_conncheck_start(m->icem);
}

// Ends a move and calls the handler at most once: it is cleared before the call, so a second
// report, or a new move started from within it, finds no old handler.
void move_done(struct ice_sess *s, int err, uint16_t scode, const char *reason)
{
	s->move_pending = 0;
	mnat_estab_h *h = s->moveh;
	s->moveh = nullptr;
	if (h)
		h(err, scode, reason, s->move_arg);
}

// The relay of a component allocated again after a move; a failure drops
// every relay of the session and the media go direct.
void move_turnc_handler(int err, uint16_t scode, const char *reason, const struct sa *relay, const struct sa *mapped,
	const struct stun_msg *msg, void *arg)
{
	(void)mapped;
	(void)msg;
	auto *c = static_cast<struct ice_comp *>(arg);
	struct ice_media *m = c->m;
	struct ice_sess *s = m->sess;
	if (m->terminated)
		return;
	// A report after the allocation was settled, for example a failed refresh, is only logged.
	if (!c->turn_wait) {
		if (err)
			log_warning("{%u} TURN Client error: %m\n", c->id, err);
		else if (scode)
			log_warning("{%u} TURN Client error: %u %s\n", c->id, scode, reason);
		return;
	}
	c->turn_wait = false;
	if (err || scode || !relay) {
		log_warning("ice: relay after the network move failed (%m %u %s); media go direct\n", err, scode,
			reason ? reason : "");
		// turn_wait is cleared for all components, so anything still reported for them no longer
		// counts as an allocation result.
		for (struct le *le = list_head(&s->medial); le; le = le->next)
			for (struct ice_comp &k : static_cast<struct ice_media *>(le->data)->compv) {
				k.turn_wait = false;
				k.turnc = static_cast<struct turnc *>(mem_deref(k.turnc));
			}
		move_done(s, err, scode, reason);
		return;
	}
	(void)set_local(m, c->id == 1 ? relay : nullptr, c->id == 2 ? relay : nullptr);
	// Two components start at 2: the first relay lowers the count to 1, the second to 0 and ends
	// the move. The test for zero keeps a late answer from wrapping the counter.
	if (s->move_pending && --s->move_pending == 0) {
		log_info("ice: %s: relay after the network move: %J / %J\n", name_of(m), &m->def1, &m->def2);
		move_done(s, 0, 0, nullptr);
	}
}

// Ends ICE on all media after a change of network and, in TURN mode, allocates new relays.
// *pending tells the caller whether to wait for doneh; when it is false or an error is returned,
// doneh is not called.
int move(struct mnat_sess *msess, mnat_estab_h *doneh, void *arg, bool *pending)
{
	auto *s = reinterpret_cast<struct ice_sess *>(msess);
	if (!s || !doneh || !pending)
		return RV_EINVAL;
	*pending = false;
	// A move that is still waiting is given up without a call to its handler.
	s->moveh = nullptr;
	s->move_pending = 0;
	sdp_session_del_lattr(s->sdp, ice_attr_ufrag);
	sdp_session_del_lattr(s->sdp, ice_attr_pwd);
	const bool relay = s->turn && s->has_server && s->user && s->pass;
	for (struct le *le = list_head(&s->medial); le; le = le->next) {
		auto *m = static_cast<struct ice_media *>(le->data);
		m->plain = true;
		m->complete = true;
		m->gathered = true;
		// The open requests are dropped below and will not count down any more.
		m->nstun = 0;
		for (struct ice_comp &c : m->compv) {
			c.ct_gath = static_cast<struct stun_ctrans *>(mem_deref(c.ct_gath));
			c.turnc = static_cast<struct turnc *>(mem_deref(c.turnc));
			c.turn_wait = false;
		}
		m->icem = static_cast<struct icem *>(mem_deref(m->icem));
		sdp_media_del_lattr(m->sdpm, ice_attr_cand);
		sdp_media_del_lattr(m->sdpm, ice_attr_remote_cand);
		sdp_media_del_lattr(m->sdpm, ice_attr_mismatch);
		// With the stored addresses cleared, set_local() takes the new relay address as a change
		// and writes it to the SDP.
		sa_init(&m->def1, AF_UNSPEC);
		sa_init(&m->def2, AF_UNSPEC);
		if (!relay)
			continue;
		for (struct ice_comp &c : m->compv) {
			if (!c.sock)
				continue;
			// No STUN configuration is passed; start_gathering() takes it from the ICE state,
			// which has been released by now.
			const int err = turnc_alloc(&c.turnc, nullptr, STUN_PROTO_UDP, c.sock, kTurnLayer, &s->srv,
				s->user, s->pass, kTurnLifetime, move_turnc_handler, &c);
			if (err) {
				log_warning("ice: relay after the network move not started (%m)\n", err);
				// Relays already requested for other components are dropped as well, so the
				// session does not end up with only some of its media relayed.
				for (struct le *l2 = list_head(&s->medial); l2; l2 = l2->next)
					for (struct ice_comp &k : static_cast<struct ice_media *>(l2->data)->compv) {
						k.turn_wait = false;
						k.turnc = static_cast<struct turnc *>(mem_deref(k.turnc));
					}
				s->move_pending = 0;
				return err;
			}
			c.turn_wait = true;
			++s->move_pending;
		}
	}
	log_info("ice: network moved; ICE ended, media go on %s\n", s->move_pending ? "through a new relay" : "direct");
	if (s->move_pending) {
		// Stored only after every allocation was started, so an error return leaves no handler
		// behind.
		s->moveh = doneh;
		s->move_arg = arg;
		*pending = true;
	}
	return 0;
}

struct mnat kIce = {LE_INIT, "ice", "+sip.ice", true, sess_alloc, media_alloc, update, attr_handler, move};

} // namespace

int ice_module_init(void)
{
	mnat_register(uacore_mnatl(), &kIce);
	// Any value other than "relay", or none, means all candidates. media_alloc() reads the policy,
	// so it holds for media created after this point.
	g_policy = ICE_POLICY_ALL;
	char policy[16];
	if (!conf_get_str(conf_cur(), "ice_policy", policy, sizeof(policy))) {
		if (!std::strcmp(policy, "relay"))
			g_policy = ICE_POLICY_RELAY;
	}
	return 0;
}

int ice_module_close(void)
{
	mnat_unregister(&kIce);
	return 0;
}

int ice_module_policy(void)
{
	return g_policy;
}
