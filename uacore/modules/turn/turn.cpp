// The "turn" media-NAT module: a TURN allocation per RTP and RTCP socket
// (over UDP, or over TCP with TLS for "turns") publishes the relayed
// addresses in SDP; channels are bound to the remote addresses once the
// remote SDP is applied. A network move makes every allocation again from
// the sockets' new address.
#include <uacore/contact.h>
#include <uacore/log.h>
#include <uacore/medianat.h>
#include <uacore/mediareg.h>
#include <uacore/ua.h>
#include <uacore/uacore.h>

#include <base/errnum.h>
#include <base/list.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/sdp.h>
#include <base/stun.h>
#include <base/stun_keepalive.h>
#include <base/tcp.h>
#include <base/tls.h>
#include <base/turn.h>
#include <base/udp.h>

#include <netinet/in.h>

namespace {

// Relays a call's media through a TURN server and puts the relayed addresses into SDP. A session
// looks the server up; each media then starts an allocation per socket, either at once or from
// dns_handler when the answer comes. Over UDP the TURN client works on the media socket itself,
// while over TCP a connection is opened first, outgoing datagrams are diverted into it and
// incoming frames are cut from the byte stream and fed back to the socket. The session's pending
// count tracks media still waiting, and report tells the owner when it reaches zero or something
// fails.
constexpr uint32_t kLifetime = 600;
constexpr int kLayer = 10;

// Media hold a reference to their session, but the list holds none to them: each unlinks itself
// when destroyed. pending goes up once per media and down once, guarded by the media's done flag.
struct turn_sess {
	struct stun_dns *dns;
	struct sa srv;
	bool srv_known;
	char *user;
	char *pass;
	int proto; // STUN_PROTO_UDP or STUN_PROTO_TCP
	bool secure;
	struct list medial;
	unsigned pending;
	mnat_estab_h *estabh;
	void *arg;
	// A rebuild after a network move, until it ends: its handler is told
	// once.
	bool moving;
	mnat_estab_h *moveh;
	void *move_arg;
};

struct turn_media;

// Lives inside its turn_media and is the argument of the socket, TCP and TURN callbacks, so tm is
// a plain back pointer. An unset relay means that no address has arrived yet.
struct turn_comp {
	struct turn_media *tm;
	unsigned ix; // 0 RTP, 1 RTCP
	struct udp_sock *sock;
	struct udp_helper *uh;
	struct tcp_conn *tc;
	struct tls_conn *tlsc;
	struct turnc *turnc;
	struct mbuf *mb;
	struct sa relay;
};

struct turn_media {
	struct le le;
	struct turn_sess *sess;
	struct sdp_media *sdpm;
	struct turn_comp compv[2];
	bool done;
};

// Released from the top down: the TURN client before the connection or socket it sends on, the
// helper before its socket, TLS before TCP.
void comp_release(struct turn_comp *c)
{
	c->turnc = static_cast<struct turnc *>(mem_deref(c->turnc));
	c->uh = static_cast<struct udp_helper *>(mem_deref(c->uh));
	c->tlsc = static_cast<struct tls_conn *>(mem_deref(c->tlsc));
	c->tc = static_cast<struct tcp_conn *>(mem_deref(c->tc));
	c->mb = static_cast<struct mbuf *>(mem_deref(c->mb));
	c->sock = static_cast<struct udp_sock *>(mem_deref(c->sock));
}

void media_destructor(void *arg)
{
	auto *m = static_cast<struct turn_media *>(arg);
	list_unlink(&m->le);
	comp_release(&m->compv[0]);
	comp_release(&m->compv[1]);
	mem_deref(m->sdpm);
	mem_deref(m->sess);
}

void sess_destructor(void *arg)
{
	auto *s = static_cast<struct turn_sess *>(arg);
	mem_deref(s->dns);
	mem_deref(s->user);
	mem_deref(s->pass);
}

// Unlike comp_release, this keeps the sockets and send helpers, so comp_alloc can start again on
// them. With turnc null, tcp_send_helper lets datagrams leave directly, and clearing done lets
// turnc_handler count the media once more.
void drop_allocations(struct turn_sess *s)
{
	for (struct le *le = list_head(&s->medial); le; le = le->next) {
		auto *m = static_cast<struct turn_media *>(le->data);
		for (struct turn_comp &c : m->compv) {
			c.turnc = static_cast<struct turnc *>(mem_deref(c.turnc));
			c.tlsc = static_cast<struct tls_conn *>(mem_deref(c.tlsc));
			c.tc = static_cast<struct tcp_conn *>(mem_deref(c.tc));
			c.mb = static_cast<struct mbuf *>(mem_deref(c.mb));
			sa_init(&c.relay, AF_UNSPEC);
		}
		m->done = false;
	}
}

// The end of a rebuild goes to its handler only: a failed rebuild drops
// every allocation and leaves the call on its local addresses instead of
// ending it.
void report(struct turn_sess *s, int err, uint16_t scode, const char *reason)
{
	if (s->moving) {
		s->moving = false;
		s->pending = 0;
		if (err || scode) {
			log_warning("turn: allocation after the network move failed (%m %u %s); media go direct\n", err,
				scode, reason ? reason : "");
			drop_allocations(s);
		}
		// The handler is taken out before it is called, so a new move started from inside it can
		// store its own without that being wiped afterwards.
		mnat_estab_h *h = s->moveh;
		s->moveh = nullptr;
		if (h)
			h(err, scode, reason, s->move_arg);
		return;
	}
	if (s->estabh)
		s->estabh(err, scode, reason, s->arg);
}

const char *media_name(const struct turn_media *m)
{
	return sdp_media_name(m->sdpm);
}

void turnc_handler(int err, uint16_t scode, const char *reason, const struct sa *relay, const struct sa *mapped,
	const struct stun_msg *msg, void *arg)
{
	(void)mapped;
	(void)msg;
	auto *c = static_cast<struct turn_comp *>(arg);
	struct turn_media *m = c->tm;
	struct turn_sess *s = m->sess;
	// Either value alone means failure: err is a local error, scode the code of the server's error
	// response.
	if (err || scode) {
		report(s, err, scode, reason);
		return;
	}
	if (!relay)
		return;
	c->relay = *relay;
	if (c->ix == 0)
		sdp_media_set_laddr(m->sdpm, relay);
	else
		sdp_media_set_laddr_rtcp(m->sdpm, relay);
	// ix ^ 1 turns 0 into 1 and 1 into 0. With two allocations, the RTP relay arriving first finds
	// the other still unset and returns; the RTCP relay then finishes the media. With one socket
	// the other has no TURN client and there is nothing to wait for.
	const struct turn_comp *other = &m->compv[c->ix ^ 1];
	if (other->turnc && !sa_isset(&other->relay, SA_ALL))
		return;
	if (m->done)
		return;
	// A further relay address for this media must not lower pending a second time.
	m->done = true;
	if (s->pending && --s->pending == 0)
		report(s, 0, 0, nullptr);
}

// The TURN client is made only now that the connection can carry its requests.
void tcp_estab(void *arg)
{
	auto *c = static_cast<struct turn_comp *>(arg);
	struct turn_sess *s = c->tm->sess;
	log_info("turn: [%u] %s established for '%s'\n", c->ix, s->secure ? "TLS" : "TCP", media_name(c->tm));
	const int err = turnc_alloc(
		&c->turnc, nullptr, STUN_PROTO_TCP, c->tc, 0, &s->srv, s->user, s->pass, kLifetime, turnc_handler, c);
	if (err)
		report(s, err, 0, nullptr);
}

// TCP keeps no message borders, so a segment may hold half a frame or several. Bytes gather in
// c->mb, whole frames are taken off its front, and the remainder waits for the next segment.
void tcp_recv_frames(struct turn_comp *c, struct mbuf *mb)
{
	struct turn_sess *s = c->tm->sess;
	if (!c->mb) {
		c->mb = mbuf_alloc(mbuf_get_left(mb) + 64);
		if (!c->mb) {
			report(s, RV_ENOMEM, 0, nullptr);
			return;
		}
	}
	// Writing happens at the end of the buffer and reading from its start; this works because
	// leftovers are kept with their first byte at position 0.
	c->mb->pos = c->mb->end;
	int err = mbuf_write_mem(c->mb, mbuf_buf(mb), mbuf_get_left(mb));
	c->mb->pos = 0;
	// c->mb is tested on every round because handling a frame can lead through report to
	// drop_allocations, which releases it.
	while (!err && c->mb && mbuf_get_left(c->mb)) {
		size_t size = 0, step = 0;
		err = turn_tcp_frame(mbuf_buf(c->mb), mbuf_get_left(c->mb), &size, &step);
		// An incomplete frame is no error; the rest comes with a later segment.
		if (err == RV_EAGAIN) {
			err = 0;
			break;
		}
		if (err)
			break;
		// The frame gets a buffer of its own, so it stays valid even if its handling releases
		// c->mb.
		struct mbuf *frame = mbuf_alloc(size);
		if (!frame) {
			err = RV_ENOMEM;
			break;
		}
		err = mbuf_write_mem(frame, mbuf_buf(c->mb), size);
		frame->pos = 0;
		// Must come before turnc_recv, after which c->mb may be gone. It skips the padding too,
		// which size leaves out.
		mbuf_advance(c->mb, static_cast<ssize_t>(step));
		struct sa src;
		sa_init(&src, AF_UNSPEC);
		if (!err && c->turnc) {
			// Whatever is left in the frame afterwards is a peer's payload. It enters the socket's
			// receive path with src as its sender, so the stream gets it like a UDP datagram.
			const int e = turnc_recv(c->turnc, &src, frame);
			if (e)
				log_debug("turn: [%u] frame dropped (%m)\n", c->ix, e);
			else if (mbuf_get_left(frame) && c->sock)
				udp_recv_helper(c->sock, &src, frame, nullptr);
		}
		mem_deref(frame);
	}
	if (err) {
		report(s, err, 0, nullptr);
		return;
	}
	if (!c->mb)
		return;
	if (!mbuf_get_left(c->mb)) {
		c->mb = static_cast<struct mbuf *>(mem_deref(c->mb));
		return;
	}
	// Keep only what is still to come.
	struct mbuf *rest = mbuf_alloc(mbuf_get_left(c->mb) + 64);
	if (!rest || mbuf_write_mem(rest, mbuf_buf(c->mb), mbuf_get_left(c->mb))) {
		mem_deref(rest);
		report(s, RV_ENOMEM, 0, nullptr);
		return;
	}
	rest->pos = 0;
	mem_deref(c->mb);
	c->mb = rest;
}

// Frames may end the call from their handlers: media and session stay
// until the frames of this segment are done.
void tcp_recv(struct mbuf *mb, void *arg)
{
	// c is part of m, so the reference to m keeps c valid as well.
	auto *c = static_cast<struct turn_comp *>(arg);
	struct turn_media *m = static_cast<struct turn_media *>(mem_ref(c->tm));
	struct turn_sess *s = static_cast<struct turn_sess *>(mem_ref(m->sess));
	tcp_recv_frames(c, mb);
	mem_deref(m);
	mem_deref(s);
}

// An orderly close arrives with err 0, which report would take for success, so it is turned into a
// connection reset: losing the connection loses the relay.
void tcp_close(int err, void *arg)
{
	auto *c = static_cast<struct turn_comp *>(arg);
	report(c->tm->sess, err ? err : RV_ECONNRESET, 0, nullptr);
}

// Outgoing datagrams of a socket go through the TCP allocation.
bool tcp_send_helper(int *err, struct sa *dst, struct mbuf *mb, void *arg)
{
	auto *c = static_cast<struct turn_comp *>(arg);
	// Before the connection is up, or after the allocation is dropped, the socket sends the
	// datagram itself.
	if (!c->turnc)
		return false;
	*err = turnc_send(c->turnc, dst, mb);
	return true;
}

// Does nothing for a missing socket or a component already started. Over TCP it only begins to
// connect; tcp_estab goes on from there.
int comp_alloc(struct turn_comp *c)
{
	struct turn_sess *s = c->tm->sess;
	if (!c->sock || c->turnc || c->tc)
		return 0;
	if (s->proto == STUN_PROTO_UDP)
		return turnc_alloc(&c->turnc, nullptr, STUN_PROTO_UDP, c->sock, 0, &s->srv, s->user, s->pass, kLifetime,
			turnc_handler, c);
	int err = tcp_connect(&c->tc, &s->srv, tcp_estab, tcp_recv, tcp_close, c);
	if (!err && s->secure)
		err = tls_start_tcp(&c->tlsc, uag_tls(), c->tc, 0);
	return err;
}

int media_start(struct turn_media *m)
{
	int err = comp_alloc(&m->compv[0]);
	if (!err)
		err = comp_alloc(&m->compv[1]);
	return err;
}

void dns_handler(int err, const struct sa *srv, void *arg)
{
	auto *s = static_cast<struct turn_sess *>(arg);
	if (err) {
		report(s, err, 0, nullptr);
		return;
	}
	s->srv = *srv;
	// Media added before this point are started by the loop below, later ones by media_alloc
	// itself.
	s->srv_known = true;
	for (struct le *le = list_head(&s->medial); le; le = le->next) {
		err = media_start(static_cast<struct turn_media *>(le->data));
		if (err) {
			report(s, err, 0, nullptr);
			return;
		}
	}
}

int sess_alloc(struct mnat_sess **sessp, const struct mnat *mnat, void *dnsc, int af, const struct stunuri *srv,
	const char *user, const char *pass, struct sdp_session *sdp, bool offerer, mnat_estab_h *estabh, void *arg)
{
	(void)mnat;
	(void)offerer;
	if (!sessp || !dnsc || !srv || !srv->host || !user || !pass || !sdp || !estabh)
		return RV_EINVAL;
	log_debug("turn: session: %H\n", stunuri_print, srv);
	const char *usage;
	bool secure = false;
	if (srv->scheme == STUN_SCHEME_TURN) {
		usage = "turn";
	} else if (srv->scheme == STUN_SCHEME_TURNS) {
		usage = "turns";
		secure = true;
	} else {
		return RV_ENOTSUP;
	}
	// Plain "turn" follows the URI's transport. "turns" with UDP ends up on TCP just like "turns"
	// with TCP, and other transports are refused.
	int proto;
	if (srv->proto == IPPROTO_UDP && !secure)
		proto = STUN_PROTO_UDP;
	else if (srv->proto == IPPROTO_TCP || (secure && srv->proto == IPPROTO_UDP))
		proto = STUN_PROTO_TCP; // "turns" always runs TLS over TCP
	else
		return RV_EPROTONOSUPPORT;

	auto *s = static_cast<struct turn_sess *>(mem_zalloc(sizeof(struct turn_sess), sess_destructor));
	if (!s)
		return RV_ENOMEM;
	// The list and handlers are in place before the lookup begins, since dns_handler uses them.
	list_init(&s->medial);
	s->proto = proto;
	s->secure = secure;
	s->estabh = estabh;
	s->arg = arg;
	int err = str_dup(&s->user, user);
	if (!err)
		err = str_dup(&s->pass, pass);
	if (!err)
		err = stun_server_discover(&s->dns, static_cast<struct dnsc *>(dnsc), usage,
			proto == STUN_PROTO_UDP ? "udp" : "tcp", af, srv->host, srv->port, dns_handler, s);
	if (err) {
		mem_deref(s);
		return err;
	}
	*sessp = reinterpret_cast<struct mnat_sess *>(s);
	return 0;
}

int media_alloc(struct mnat_media **mp, struct mnat_sess *msess, struct udp_sock *sock1, struct udp_sock *sock2,
	struct sdp_media *sdpm, mnat_connected_h *connh, void *arg)
{
	(void)connh;
	(void)arg;
	auto *s = reinterpret_cast<struct turn_sess *>(msess);
	if (!mp || !s || !sdpm)
		return RV_EINVAL;
	auto *m = static_cast<struct turn_media *>(mem_zalloc(sizeof(struct turn_media), media_destructor));
	if (!m)
		return RV_ENOMEM;
	m->sess = static_cast<struct turn_sess *>(mem_ref(s));
	m->sdpm = static_cast<struct sdp_media *>(mem_ref(sdpm));
	struct udp_sock *socks[2] = {sock1, sock2};
	int err = 0;
	for (unsigned i = 0; i < 2 && !err; ++i) {
		struct turn_comp *c = &m->compv[i];
		c->tm = m;
		c->ix = i;
		sa_init(&c->relay, AF_UNSPEC);
		c->sock = static_cast<struct udp_sock *>(mem_ref(socks[i]));
		// Only TCP needs this diversion; over UDP the TURN client is handed the socket directly.
		if (c->sock && s->proto == STUN_PROTO_TCP)
			err = udp_register_helper(&c->uh, c->sock, kLayer, tcp_send_helper, nullptr, c);
	}
	// Linked even after an error, so the destructor's unlink meets the same state on every path.
	list_append(&s->medial, &m->le, m);
	if (!err && s->srv_known)
		err = media_start(m);
	if (err) {
		mem_deref(m);
		return err;
	}
	// Counted only on success, so a media that failed to start does not hold back the session's
	// report.
	++s->pending;
	*mp = reinterpret_cast<struct mnat_media *>(m);
	return 0;
}

// Components without an allocation or a remote address are skipped. Errors are OR-ed together, so
// the result tells only whether something failed, not which error it was.
int update(struct mnat_sess *msess)
{
	auto *s = reinterpret_cast<struct turn_sess *>(msess);
	if (!s)
		return RV_EINVAL;
	int err = 0;
	for (struct le *le = list_head(&s->medial); le; le = le->next) {
		auto *m = static_cast<struct turn_media *>(le->data);
		const struct sa *rtp = sdp_media_raddr(m->sdpm);
		struct sa rtcp;
		sdp_media_raddr_rtcp(m->sdpm, &rtcp);
		if (m->compv[0].turnc && sa_isset(rtp, SA_ALL))
			err |= turnc_add_chan(m->compv[0].turnc, rtp, nullptr, nullptr);
		if (m->compv[1].turnc && sa_isset(&rtcp, SA_ALL))
			err |= turnc_add_chan(m->compv[1].turnc, &rtcp, nullptr, nullptr);
	}
	return err;
}

// The old allocations were made from an address that is gone: each is
// released and made again over the same (rebound) socket.
int move(struct mnat_sess *msess, mnat_estab_h *doneh, void *arg, bool *pending)
{
	auto *s = reinterpret_cast<struct turn_sess *>(msess);
	if (!s || !doneh || !pending)
		return RV_EINVAL;
	*pending = false;
	// A second move replaces an unfinished one, whose handler is then not called.
	s->moving = false;
	s->moveh = nullptr;
	if (!s->srv_known)
		return 0; // the first allocations are still to come
	drop_allocations(s);
	s->pending = list_count(&s->medial);
	if (!s->pending)
		return 0;
	log_info("turn: network moved; allocating again for %u media\n", s->pending);
	// Set before the allocations start, so that their results count as part of the rebuild and not
	// as the session's first report.
	s->moving = true;
	for (struct le *le = list_head(&s->medial); le; le = le->next) {
		const int err = media_start(static_cast<struct turn_media *>(le->data));
		if (err) {
			s->moving = false;
			s->pending = 0;
			drop_allocations(s);
			return err;
		}
	}
	// Stored only when everything has started: a caller gets either an error return or a later
	// call of doneh, not both.
	s->moveh = doneh;
	s->move_arg = arg;
	*pending = true;
	return 0;
}

struct mnat kTurn = {LE_INIT, "turn", nullptr, false, sess_alloc, media_alloc, update, nullptr, move};

} // namespace

// Measures the frame at the front of a TCP stream. size is its true length, step the distance to
// the next frame after padding to four bytes; both are written only on success. RV_EAGAIN asks for
// more bytes.
int turn_tcp_frame(const uint8_t *p, size_t len, size_t *size, size_t *step)
{
	if (!p || !size || !step)
		return RV_EINVAL;
	if (len < 4)
		return RV_EAGAIN;
	const uint16_t word = static_cast<uint16_t>(p[0] << 8 | p[1]);
	const size_t body = static_cast<size_t>(p[2] << 8 | p[3]);
	size_t n;
	// Top bits 00 mark a STUN message with a 20-byte header, 01 channel data with a 4-byte header.
	// The bytes 40 01 00 05 give n = 4 + 5 = 9 and a step of 12, so the frame waits until 12 bytes
	// are there.
	if (word < 0x4000)
		n = 20 + body;
	else if (word < 0x8000)
		n = 4 + body;
	else
		return RV_EBADMSG;
	if (len < n)
		return RV_EAGAIN;
	const size_t padded = (n + 3) & ~size_t{3};
	if (len < padded)
		return RV_EAGAIN;
	*size = n;
	*step = padded;
	return 0;
}

int turn_module_init(void)
{
	mnat_register(uacore_mnatl(), &kTurn);
	return 0;
}

int turn_module_close(void)
{
	mnat_unregister(&kTurn);
	return 0;
}
