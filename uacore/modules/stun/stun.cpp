// The "stun" media-NAT module: STUN Binding keep-alives on a stream's RTP
// and RTCP sockets publish the server-reflexive addresses in SDP. A server
// that cannot be found, refuses, or gives no mapped address in time never
// stops a call: the media keep their local addresses and the call goes on.
#include <uacore/contact.h>
#include <uacore/log.h>
#include <uacore/medianat.h>
#include <uacore/mediareg.h>
#include <uacore/uacore.h>

#include <base/errnum.h>
#include <base/list.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/sdp.h>
#include <base/stun.h>
#include <base/stun_keepalive.h>
#include <base/tmr.h>
#include <base/udp.h>

namespace {

constexpr uint32_t kInterval = 30;

// How long a call waits for the server's mapped addresses (name lookup
// included) before it goes out with its local addresses.
constexpr uint64_t kMappingWait = 1000;

struct stun_sess {
	struct stun_dns *dns;
	struct sa srv;
	bool srv_known;
	struct list medial;
	unsigned pending;
	bool established;
	bool given_up;  // no server: the media keep their local addresses
	int lookup_err; // why the lookup failed while the session was made
	bool in_alloc;  // inside sess_alloc: nothing is reported yet
	struct tmr wait;
	uint64_t started; // jiffies at the session's start
	char host[64];
	mnat_estab_h *estabh;
	void *arg;
};

struct stun_media {
	struct le le;
	struct stun_sess *sess;
	struct sdp_media *sdpm;
	struct udp_sock *sock1, *sock2;
	struct stun_keepalive *ka1, *ka2;
	struct sa map1, map2;
	bool done;
};

void sess_destructor(void *arg)
{
	auto *s = static_cast<struct stun_sess *>(arg);
	tmr_cancel(&s->wait);
	mem_deref(s->dns);
}

void media_destructor(void *arg)
{
	auto *m = static_cast<struct stun_media *>(arg);
	list_unlink(&m->le);
	mem_deref(m->ka1);
	mem_deref(m->ka2);
	mem_deref(m->sock1);
	mem_deref(m->sock2);
	mem_deref(m->sdpm);
	mem_deref(m->sess);
}

// The server is of no use for this call: one warning, no more requests
// towards it, and the call goes on with the local addresses.
void give_up(struct stun_sess *s, int err)
{
	if (s->established)
		return;
	s->established = true;
	s->given_up = true;
	tmr_cancel(&s->wait);
	for (struct le *le = list_head(&s->medial); le; le = le->next) {
		auto *m = static_cast<struct stun_media *>(le->data);
		m->ka1 = static_cast<struct stun_keepalive *>(mem_deref(m->ka1));
		m->ka2 = static_cast<struct stun_keepalive *>(mem_deref(m->ka2));
	}
	log_warning("stun: no mapped address from STUN server %s after %llu ms (%m); the call uses its local "
		    "address\n",
		s->host, static_cast<unsigned long long>(tmr_jiffies() - s->started), err);
	if (s->estabh)
		s->estabh(0, 0, nullptr, s->arg);
}

void wait_expired(void *arg)
{
	auto *s = static_cast<struct stun_sess *>(arg);
	give_up(s, s->lookup_err ? s->lookup_err : RV_ETIMEDOUT);
}

void media_done(struct stun_media *m)
{
	if (m->done)
		return;
	m->done = true;
	struct stun_sess *s = m->sess;
	if (s->pending && --s->pending == 0 && !s->established) {
		s->established = true;
		tmr_cancel(&s->wait);
		if (s->estabh)
			s->estabh(0, 0, nullptr, s->arg);
	}
}

void mapped(struct stun_media *m, bool rtcp, int err, const struct sa *map)
{
	struct stun_sess *s = m->sess;
	if (err) {
		if (s->established) {
			log_warning(rtcp ? "stun: RTCP keepalive failed (%m); the call carries on\n"
					 : "stun: RTP keepalive failed (%m); the call carries on\n",
				err);
			return;
		}
		give_up(s, err);
		return;
	}
	if (s->given_up)
		return;
	if (rtcp) {
		m->map2 = *map;
		sdp_media_set_laddr_rtcp(m->sdpm, map);
		if (m->ka1 && !sa_isset(&m->map1, SA_ALL))
			return;
	} else {
		m->map1 = *map;
		sdp_media_set_laddr(m->sdpm, map);
		if (m->ka2 && !sa_isset(&m->map2, SA_ALL))
			return;
	}
	media_done(m);
}

void mapped_rtp(int err, const struct sa *map, void *arg)
{
	mapped(static_cast<struct stun_media *>(arg), false, err, map);
}

void mapped_rtcp(int err, const struct sa *map, void *arg)
{
	mapped(static_cast<struct stun_media *>(arg), true, err, map);
}

int keepalives(struct stun_media *m)
{
	if (m->sess->given_up)
		return 0;
	const struct sa *srv = &m->sess->srv;
	int err = 0;
	if (m->sock1 && !m->ka1) {
		err = stun_keepalive_alloc(&m->ka1, STUN_PROTO_UDP, m->sock1, 0, srv, nullptr, mapped_rtp, m);
		if (!err)
			stun_keepalive_enable(m->ka1, kInterval);
	}
	if (!err && m->sock2 && !m->ka2) {
		err = stun_keepalive_alloc(&m->ka2, STUN_PROTO_UDP, m->sock2, 0, srv, nullptr, mapped_rtcp, m);
		if (!err)
			stun_keepalive_enable(m->ka2, kInterval);
	}
	return err;
}

void dns_handler(int err, const struct sa *srv, void *arg)
{
	auto *s = static_cast<struct stun_sess *>(arg);
	if (err && s->in_alloc) {
		s->lookup_err = err;
		return;
	}
	if (err) {
		give_up(s, err);
		return;
	}
	s->srv = *srv;
	s->srv_known = true;
	for (struct le *le = list_head(&s->medial); le; le = le->next) {
		err = keepalives(static_cast<struct stun_media *>(le->data));
		if (err) {
			give_up(s, err);
			return;
		}
	}
}

int sess_alloc(struct mnat_sess **sessp, const struct mnat *mnat, void *dnsc, int af, const struct stunuri *srv,
	const char *user, const char *pass, struct sdp_session *sdp, bool offerer, mnat_estab_h *estabh, void *arg)
{
	(void)mnat;
	(void)user;
	(void)pass;
	(void)offerer;
	if (!sessp || !dnsc || !srv || !srv->host || !sdp || !estabh)
		return RV_EINVAL;
	if (srv->scheme != STUN_SCHEME_STUN)
		return RV_ENOTSUP;
	auto *s = static_cast<struct stun_sess *>(mem_zalloc(sizeof(struct stun_sess), sess_destructor));
	if (!s)
		return RV_ENOMEM;
	list_init(&s->medial);
	tmr_init(&s->wait);
	str_ncpy(s->host, srv->host, sizeof(s->host));
	s->started = tmr_jiffies();
	s->estabh = estabh;
	s->arg = arg;
	// Started first: a lookup that fails at once gives up on the next turn
	// of the loop, never inside this call.
	tmr_start(&s->wait, kMappingWait, wait_expired, s);
	s->in_alloc = true;
	const int err = stun_server_discover(
		&s->dns, static_cast<struct dnsc *>(dnsc), "stun", "udp", af, srv->host, srv->port, dns_handler, s);
	s->in_alloc = false;
	if (err) {
		s->dns = static_cast<struct stun_dns *>(mem_deref(s->dns));
		s->lookup_err = err;
	}
	if (s->lookup_err)
		tmr_start(&s->wait, 0, wait_expired, s);
	*sessp = reinterpret_cast<struct mnat_sess *>(s);
	return 0;
}

int media_alloc(struct mnat_media **mp, struct mnat_sess *msess, struct udp_sock *sock1, struct udp_sock *sock2,
	struct sdp_media *sdpm, mnat_connected_h *connh, void *arg)
{
	(void)connh;
	(void)arg;
	auto *s = reinterpret_cast<struct stun_sess *>(msess);
	if (!mp || !s || !sdpm)
		return RV_EINVAL;
	auto *m = static_cast<struct stun_media *>(mem_zalloc(sizeof(struct stun_media), media_destructor));
	if (!m)
		return RV_ENOMEM;
	m->sess = static_cast<struct stun_sess *>(mem_ref(s));
	m->sdpm = static_cast<struct sdp_media *>(mem_ref(sdpm));
	m->sock1 = static_cast<struct udp_sock *>(mem_ref(sock1));
	m->sock2 = static_cast<struct udp_sock *>(mem_ref(sock2));
	list_append(&s->medial, &m->le, m);
	const int err = s->srv_known ? keepalives(m) : 0;
	if (err) {
		mem_deref(m);
		return err;
	}
	if (!s->established)
		++s->pending;
	*mp = reinterpret_cast<struct mnat_media *>(m);
	return 0;
}

struct mnat kStun = {LE_INIT, "stun", nullptr, false, sess_alloc, media_alloc, nullptr, nullptr, nullptr};

} // namespace

int stun_module_init(void)
{
	mnat_register(uacore_mnatl(), &kStun);
	return 0;
}

int stun_module_close(void)
{
	mnat_unregister(&kStun);
	return 0;
}
