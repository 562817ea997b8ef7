/*
 * Runs one audio or video RTP stream of a call: its sockets, SDP media line, NAT traversal,
 * encryption, bundling, timers and counters. stream_alloc builds it, stream_update applies each
 * negotiation result, and the enable functions open a direction once stream_is_ready and the SDP
 * direction allow it. Outgoing media goes through stream_send to the address in raddr_rtp, and
 * stream_accept_source decides whether a packet's sender is the negotiated peer. The lock guards
 * the remote addresses, payload type and latch state, since media threads and the stream's own
 * thread share them. In a bundle, the Base stream hands its address, connected and secure state to
 * the Mux streams.
 */
#include "stream_int.h"

#include <uacore/bundle.h>
#include <uacore/mediareg.h>
#include <uacore/rxtrace.h>

#include <base/dbg.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/net.h>
#include <base/rand.h>
#include <base/tmr.h>
#include <base/udp.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace {
constexpr int AUDIO_SOCKBUF = 65536;
constexpr int VIDEO_SOCKBUF = 524288;
constexpr size_t RTP_RXSZ = 8192;
// One hour in milliseconds; check_rtp takes a longer silence as a clock jump and not as a dead
// peer.
constexpr uint64_t CLOCK_JUMP_MS = 3600000;
// Caps the doubling of the pinhole interval at 10 << 6 = 640 ms.
constexpr int PINHOLE_MAX_STEP = 6;
} // namespace

// Lives in memory from mem_zalloc but is built with placement new, because it holds strings, a
// mutex and atomics. It is freed through mem_deref, which runs stream_destructor.
struct stream {
	struct le le;
	struct list *streaml = nullptr;
	enum media_type type = MEDIA_AUDIO;
	struct stream_rtp_conf cfg = {};
	// What the configuration asks for; rtcp_mux below turns true when the peer's SDP carries the
	// attribute as well.
	bool rtcp_mux_wanted = false;
	struct rtp_sock *rtp = nullptr;
	struct rtprecv *rx = nullptr;
	struct sdp_media *sdp = nullptr; // owned by the SDP session
	std::string cname, peer, mid;

	const struct mnat *mnat = nullptr;
	struct mnat_media *mnat_media = nullptr;
	const struct menc *menc = nullptr;
	struct menc_sess *menc_sess = nullptr;
	struct menc_media *menc_media = nullptr;

	bool rtcp_mux = false;
	bool terminated = false;
	std::atomic<bool> hold{false}; // the transmit thread reads it
	bool mnat_connected = false;
	bool secure = false;
	bool pinhole = true;
	bool rx_thread_wanted = false;

	// The direction wanted without hold. stream_hold changes the SDP direction but leaves this
	// alone, so that resuming can restore it.
	enum sdp_dir ldir = SDP_SENDRECV;
	// Payload type used when a sender passes a negative one; while this is negative too, nothing
	// is sent.
	int pt_enc = -1;
	std::atomic<bool> tx_enabled{false};
	// Held for raddr_rtp, raddr_rtcp, pt_enc, latched, rx_accepted and self_alias. It is not
	// recursive, so set_mux_raddr, has_raddr and stream_start_mediaenc must be called without it.
	mutable std::mutex lock;
	struct sa raddr_rtp;
	struct sa raddr_rtcp;
	bool latched = false;     // the one port latch of this negotiation was used
	bool rx_accepted = false; // a packet was taken since the last update
	// Another address of this machine that a peer on a loopback address
	// sends from, per RTP (0) and RTCP (1); cleared by each update.
	struct sa self_alias[2];
	// Packets refused by stream_accept_source.
	std::atomic<uint32_t> foreign{0};

	struct metric *metric_tx = nullptr;
	struct rtcp_stats rtcp_stats = {};
	// Written when RTCP arrives and read by stream_get_rtcp_peer_stats without the lock, hence
	// atomic.
	std::atomic<uint64_t> peer_blocks{0};
	std::atomic<uint8_t> peer_fraction{0};
	std::atomic<uint8_t> peer_seen{0};

	uint32_t rtp_timeout = 0;
	struct tmr tmr_rtp;
	struct tmr tmr_natph;
	int natph_step = 0;
	// Set by a stop from any thread (the receive thread's first packet); the
	// timer, on the stream's own thread, then ends without sending.
	std::atomic<bool> natph_stop{false};
	// What the transmit thread last sent, for the pinhole's timestamp; any
	// media sent stops the pinhole.
	std::atomic<bool> media_sent{false};
	std::atomic<uint32_t> last_ts{0};
	std::atomic<uint64_t> last_ts_ms{0};
	uint32_t srate_tx = 0;
	// Random start of the RTP clock and the time it was drawn; current_ts counts from this pair
	// until media has been sent.
	uint32_t ts_origin = 0;
	uint64_t ts_origin_ms = 0;
	struct tmr tmr_rxthread;

	stream_rtcp_h *rtcph = nullptr;
	void *arg = nullptr;
	stream_mnatconn_h *mnatconnh = nullptr;
	stream_rtpestab_h *rtpestabh = nullptr;
	stream_rtcp_h *sess_rtcph = nullptr;
	stream_error_h *errorh = nullptr;
	void *sess_arg = nullptr;

	struct bundle *bundle = nullptr;
	// Last RTP header extension id handed out by stream_generate_extmap_id.
	uint8_t extmap_counter = 0;
};

const char *media_name(enum media_type type)
{
	switch (type) {
	case MEDIA_AUDIO:
		return "audio";
	case MEDIA_VIDEO:
		return "video";
	}
	return "???";
}

namespace {

const char *name_of(const struct stream *s)
{
	return media_name(s->type);
}

void print_stats(struct stream *s)
{
	// The numbers come from metric_tx and the receiver, so the destructor has to call this before
	// it releases either of them.
	if (!s->cfg.rtp_stats)
		return;
	struct metric *mrx = rtprecv_metric(s->rx);
	const uint32_t txp = metric_n_packets(s->metric_tx), rxp = metric_n_packets(mrx);
	if (!txp && !rxp)
		return;
	dbg_printf(DBG_INFO,
		"\n%-9s       Transmit:     Receive:\npackets:        %7u      %7u\navg. bitrate:   %7.1f      %7.1f  "
		"(kbit/s)\nerrors:         %7d      %7d\n",
		name_of(s), txp, rxp, metric_avg_bitrate(s->metric_tx) / 1000.0, metric_avg_bitrate(mrx) / 1000.0,
		(int)metric_n_err(s->metric_tx), (int)metric_n_err(mrx));
	const struct rtcp_stats &r = s->rtcp_stats;
	if (r.tx.sent || r.rx.sent)
		dbg_printf(DBG_INFO,
			"pkt.report:     %7u      %7u\nlost:           %7d      %7d\njitter:         %7.1f      %7.1f  "
			"(ms)\n",
			r.tx.sent, r.rx.sent, r.tx.lost, r.rx.lost, r.tx.jit / 1000.0, r.rx.jit / 1000.0);
}

// The timers carry the stream as their argument and are cancelled before it goes away. The
// receiver, encryption, NAT and bundle objects were given the RTP socket, so it is released after
// them. The SDP media belongs to the session and is only disabled here.
void stream_destructor(void *arg)
{
	auto *s = static_cast<struct stream *>(arg);
	print_stats(s);
	mem_deref(s->metric_tx);
	tmr_cancel(&s->tmr_rtp);
	tmr_cancel(&s->tmr_natph);
	tmr_cancel(&s->tmr_rxthread);
	mem_deref(s->rx);
	list_unlink(&s->le);
	if (s->sdp)
		sdp_media_set_disabled(s->sdp, true);
	mem_deref(s->menc_media);
	mem_deref(s->menc_sess);
	mem_deref(s->mnat_media);
	mem_deref(s->bundle);
	mem_deref(s->rtp);
	// mem_deref frees raw memory, so the C++ members must be destroyed by hand.
	s->~stream();
}

void set_voice_class(struct stream *s, struct udp_sock *us, const char *what)
{
	// The platform's voice service class: socket priority 6 (the IP_TOS
	// byte is set from the configuration).
	const int fd = udp_sock_fd(us);
	if (fd < 0)
		return;
	// On Linux, priorities 0 to 6 need no extra privilege. Setting IP_TOS there also resets the
	// socket priority, so this has to come after udp_settos in open_sockets. A failure is logged
	// and the call goes on.
	const int prio = 6;
	if (setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &prio, sizeof(prio)) == 0)
		dbg_printf(DBG_DEBUG, "stream: audio %s socket: voice service type\n", what);
	else
		dbg_printf(DBG_DEBUG, "stream: audio %s socket: voice service type failed (%m)\n", what, base_errno());
	(void)s;
}

// Needs s->rx to exist already, because rtp_listen stores it as the argument of the receive
// handlers. Without a given local address it listens on the any-address of the wanted family, IPv4
// by default.
int open_sockets(struct stream *s, const struct stream_param *prm)
{
	struct sa laddr;
	if (prm->laddr)
		laddr = *prm->laddr;
	else
		sa_init(&laddr, prm->af ? prm->af : AF_INET);
	// The port comes from the configured range, so one carried in laddr is dropped.
	sa_set_port(&laddr, 0);
	int err = rtp_listen(&s->rtp, IPPROTO_UDP, &laddr, s->cfg.port_min, s->cfg.port_max, true, rtprecv_decode,
		rtprecv_handle_rtcp, s->rx);
	if (err) {
		dbg_printf(DBG_WARNING, "stream: rtp_listen failed: af=%s ports=%u-%u (%m)\n",
			sa_af(&laddr) == AF_INET6 ? "IPv6" : "IPv4", (unsigned)s->cfg.port_min,
			(unsigned)s->cfg.port_max, err);
		return err;
	}
	const int tos = s->type == MEDIA_AUDIO ? s->cfg.rtp_tos : s->cfg.rtpv_tos;
	(void)udp_settos(rtp_sock(s->rtp), tos);
	(void)udp_settos(rtcp_sock(s->rtp), tos);
	if (s->type == MEDIA_AUDIO) {
		set_voice_class(s, rtp_sock(s->rtp), "RTP");
		set_voice_class(s, rtcp_sock(s->rtp), "RTCP");
	}
	udp_rxsz_set(rtp_sock(s->rtp), RTP_RXSZ);
	(void)udp_sockbuf_set(rtp_sock(s->rtp), s->type == MEDIA_AUDIO ? AUDIO_SOCKBUF : VIDEO_SOCKBUF);
	rtprecv_set_socket(s->rx, s->rtp);
	return 0;
}

bool remote_offered(const struct stream *s, const char *attr)
{
	return sdp_media_rattr(s->sdp, attr) != nullptr;
}

void rx_thread_tmr(void *arg)
{
	auto *s = static_cast<struct stream *>(arg);
	(void)rtprecv_start_thread(s->rx);
}

bool has_raddr(const struct stream *s)
{
	std::lock_guard g(s->lock);
	return sa_isset(&s->raddr_rtp, SA_ALL);
}

void check_rtp(void *arg)
{
	auto *s = static_cast<struct stream *>(arg);
	// Re-armed before the checks, so each early return below still leads to another check a second
	// later.
	tmr_start(&s->tmr_rtp, 1000, check_rtp, s);
	if (!s->rx)
		return;
	// Zero means there is no time to measure from, either at the start or after a clock jump was
	// discarded.
	const uint64_t last = rtprecv_ts_last(s->rx);
	if (!last)
		return;
	const enum sdp_dir dir = sdp_media_dir(s->sdp);
	// With one direction closed, or both, silence from the peer proves nothing, so only sendrecv
	// is checked.
	if (dir != SDP_SENDRECV) {
		dbg_printf(DBG_DEBUG, "check_rtp: not checking \"%s\" RTP (dir=%s)\n", name_of(s), sdp_dir_name(dir));
		return;
	}
	const uint64_t d = tmr_jiffies() - last;
	if (d > 100)
		dbg_printf(DBG_DEBUG, "stream: last \"%s\" RTP packet: %d milliseconds\n", name_of(s), (int)d);
	// Tested before the timeout, or a jumped clock would end the call. The subtraction is
	// unsigned, so a last time later than now gives a huge value and lands here too.
	if (d > CLOCK_JUMP_MS) {
		rtprecv_set_ts_last(s->rx, 0);
		return;
	}
	if (d > s->rtp_timeout) {
		dbg_printf(DBG_INFO, "stream: no %s RTP packets received for %d milliseconds\n", name_of(s), (int)d);
		s->terminated = true;
		(void)stream_enable_rx(s, false);
		(void)stream_enable_tx(s, false);
		// The handler is cleared first so that the timeout is reported once. It is called last
		// because it may release the stream, and s must not be touched after it.
		stream_error_h *errorh = s->errorh;
		s->errorh = nullptr;
		s->rx = static_cast<struct rtprecv *>(mem_deref(s->rx));
		if (errorh)
			errorh(s, RV_ETIMEDOUT, s->sess_arg);
	}
}

// The transmit clock now: the last timestamp sent (else the stream's
// random origin) moved on by the time since, at the transmit rate.
uint32_t current_ts(const struct stream *s)
{
	const uint64_t now = tmr_jiffies();
	uint32_t ts = s->ts_origin;
	uint64_t at = s->ts_origin_ms;
	if (s->media_sent.load()) {
		ts = s->last_ts.load();
		at = s->last_ts_ms.load();
	}
	const uint32_t rate = s->srate_tx ? s->srate_tx : 8000;
	// With 8000 Hz and 20 ms since the last packet this adds 20 * 8000 / 1000 = 160 ticks. The
	// product is 64-bit; the cast then wraps as RTP timestamps do.
	return ts + (uint32_t)((now - at) * rate / 1000);
}

// Sends empty RTP packets to the peer until real media goes out, a stop is requested or the remote
// format is gone. The first comes 10 ms after opening, then the gaps are 20, 40, 80, 160, 320 and
// 640 ms, and 640 from there on.
void natph_tmr(void *arg)
{
	auto *s = static_cast<struct stream *>(arg);
	const struct sdp_format *f = sdp_media_rformat(s->sdp, nullptr);
	if (!f || s->media_sent.load() || s->natph_stop.load())
		return;
	if (s->natph_step < PINHOLE_MAX_STEP)
		++s->natph_step;
	// Armed before the allocation, so running out of memory skips one packet and does not end the
	// series.
	tmr_start(&s->tmr_natph, 10ull << s->natph_step, natph_tmr, s);

	struct mbuf *mb = mbuf_alloc(RTP_HEADER_SIZE);
	if (!mb)
		return;
	// Position and end both lie behind the header space, which makes the payload empty.
	mb->pos = mb->end = RTP_HEADER_SIZE;
	int err;
	{
		// stream_send holds the same lock. If it got in after the check of media_sent above,
		// current_ts now sees its timestamp and continues from there.
		std::lock_guard g(s->lock);
		err = rtp_send(
			s->rtp, &s->raddr_rtp, false, false, (uint8_t)f->pt, current_ts(s), tmr_jiffies_rt_usec(), mb);
	}
	if (err)
		dbg_printf(DBG_WARNING, "stream: rtp_send to open natpinholefailed (%m)\n", err);
	mem_deref(mb);
}

} // namespace

// On failure everything built so far is released through stream_destructor and *sp is left alone.
// rtcph may be null, but rtph and pth may not. With use_rtp off there are no sockets, and the NAT
// and encryption steps are skipped.
int stream_alloc(struct stream **sp, struct list *streaml, const struct stream_param *prm,
	const struct stream_rtp_conf *cfg, struct sdp_session *sdp_sess, enum media_type type, const struct mnat *mnat,
	struct mnat_sess *mnat_sess, const struct menc *menc, struct menc_sess *menc_sess, bool offerer,
	stream_rtp_h *rtph, stream_rtcp_h *rtcph, stream_pt_h *pth, void *arg)
{
	if (!sp || !prm || !cfg || !rtph || !pth || !sdp_sess)
		return RV_EINVAL;
	if (prm->use_rtp && rtp_port_range_check(cfg->port_min, cfg->port_max))
		return RV_EINVAL;
	// Zeroed memory alone is not a valid stream; the error paths rely on the constructor below
	// having run, since the destructor destroys the members.
	void *mem = mem_zalloc(sizeof(struct stream), stream_destructor);
	if (!mem)
		return RV_ENOMEM;
	auto *s = new (mem) struct stream;
	s->type = type;
	s->cfg = *cfg;
	s->rtcp_mux_wanted = prm->rtcp_mux;
	s->streaml = streaml;
	s->rtcph = rtcph;
	s->arg = arg;
	tmr_init(&s->tmr_rtp);
	tmr_init(&s->tmr_natph);
	tmr_init(&s->tmr_rxthread);
	sa_init(&s->raddr_rtp, AF_UNSPEC);
	sa_init(&s->raddr_rtcp, AF_UNSPEC);
	sa_init(&s->self_alias[0], AF_UNSPEC);
	sa_init(&s->self_alias[1], AF_UNSPEC);
	s->ts_origin_ms = tmr_jiffies();
	(void)rand_u32(&s->ts_origin);
	s->metric_tx = metric_alloc();
	int err = s->metric_tx ? metric_init(s->metric_tx) : RV_ENOMEM;
	if (err)
		goto out;

	if (prm->use_rtp) {
		// The receiver comes before the sockets, which deliver their packets to it.
		err = rtprecv_alloc(&s->rx, s, name_of(s), cfg, rtph, pth, arg);
		if (err) {
			dbg_printf(DBG_WARNING, "stream: failed to create receiver for media '%s' (%m)\n", name_of(s),
				err);
			goto out;
		}
		err = open_sockets(s, prm);
		if (err) {
			dbg_printf(
				DBG_WARNING, "stream: failed to create socket for media '%s' (%m)\n", name_of(s), err);
			goto out;
		}
	}
	s->cname = prm->cname ? prm->cname : "";
	s->peer = prm->peer ? prm->peer : "";
	// Without a socket the media line carries port 9, the discard port, as SDP's usual
	// placeholder.
	err = sdp_media_add(&s->sdp, sdp_sess, name_of(s), s->rtp ? sa_port(rtp_local(s->rtp)) : 9,
		(menc && menc->sdp_proto) ? menc->sdp_proto : "RTP/AVP");
	if (err)
		goto out;

	// An answer may only repeat attributes the peer offered, while an offerer proposes them
	// freely. The results are OR-ed together, so err tells failure from success but is not one
	// exact code.
	if (offerer || remote_offered(s, "rtcp-rsize"))
		err |= sdp_media_set_lattr(s->sdp, true, "rtcp-rsize", nullptr);
	if (s->rtp)
		err |= sdp_media_set_lattr(
			s->sdp, true, "ssrc", "%u cname:%s", rtp_sess_ssrc(s->rtp), s->cname.c_str());
	if (prm->rtcp_mux && (offerer || remote_offered(s, "rtcp-mux")))
		err |= sdp_media_set_lattr(s->sdp, true, "rtcp-mux", nullptr);
	if (offerer) {
		// Counted before this stream joins the list, so the first stream gets mid "0" and the
		// second "1".
		const uint32_t n = list_count(streaml);
		err |= sdp_media_set_lattr(s->sdp, true, "mid", "%u", n);
		s->mid = std::to_string(n);
	}
	if (err)
		goto out;

	if (mnat && s->rtp && mnat->mediah) {
		s->mnat = mnat;
		err = mnat->mediah(&s->mnat_media, mnat_sess, rtp_sock(s->rtp),
			s->rtcp_mux ? nullptr : rtcp_sock(s->rtp), s->sdp, rtprecv_mnat_connected_handler, s->rx);
		if (err)
			goto out;
	}
	if (menc && s->rtp) {
		s->menc = menc;
		// The stream takes its own reference, dropped in the destructor or when it becomes a Mux
		// stream.
		s->menc_sess = static_cast<struct menc_sess *>(mem_ref(menc_sess));
		err = stream_start_mediaenc(s);
		if (err)
			goto out;
	}
	// Appended once nothing can fail any more, so other code walking the list does not meet a
	// half-built stream.
	if (streaml)
		list_append(streaml, &s->le, s);
	*sp = s;
	return 0;
out:
	mem_deref(s);
	return err;
}

namespace {
// A Base stream's remote RTP address becomes every Mux stream's RTP and
// RTCP address.
void set_mux_raddr(struct stream *base)
{
	struct sa raddr;
	{
		// Copied out first and the lock released before a Mux stream is locked, so two stream
		// locks are never held together here.
		std::lock_guard g(base->lock);
		raddr = base->raddr_rtp;
	}
	for (struct le *le = list_head(base->streaml); le; le = le->next) {
		auto *m = static_cast<struct stream *>(le->data);
		if (m == base || bundle_state(m->bundle) != BUNDLE_MUX)
			continue;
		dbg_printf(DBG_DEBUG, "stream: set remote addr for '%s': %J\n", name_of(m), &raddr);
		std::lock_guard g(m->lock);
		m->raddr_rtp = raddr;
		m->raddr_rtcp = raddr;
	}
}
} // namespace

namespace {
// True when the address belongs to this machine: a loopback address, or
// one the system would use as its own source towards itself.
bool is_own_address(const struct sa *a)
{
	if (sa_is_loopback(a))
		return true;
	// For a destination on this machine the system picks that same address as the source; for a
	// remote one it picks a local address, which differs.
	struct sa src;
	return !net_dst_source_addr_get(a, &src) && sa_cmp(&src, a, SA_ADDR);
}

// A peer on this machine that gave a loopback address sends from whichever
// of the machine's addresses the system picks for its socket on the
// any-address: the machine is one host, so its own addresses count as the
// negotiated one, on the negotiated port. Called with the stream locked.
bool self_alias_of(struct stream *s, const struct sa *src, bool rtcp)
{
	const struct sa *want = rtcp ? &s->raddr_rtcp : &s->raddr_rtp;
	struct sa &alias = s->self_alias[rtcp ? 1 : 0];
	if (!sa_isset(want, SA_ALL) || !sa_is_loopback(want) || sa_port(src) != sa_port(want))
		return false;
	// The remembered alias spares later packets the route lookup and the log line.
	if (sa_isset(&alias, SA_ALL) && sa_cmp(src, &alias, SA_ALL))
		return true;
	if (sa_af(src) != sa_af(want) || !is_own_address(src))
		return false;
	dbg_printf(DBG_INFO, "stream: %s: %s from %J taken as from this machine's %J\n", name_of(s),
		rtcp ? "RTCP" : "RTP", src, want);
	alias = *src;
	// RTP from an alias counts as the peer's first packet, so the port latch is closed for this
	// negotiation.
	if (!rtcp)
		s->rx_accepted = true;
	return true;
}
} // namespace

// Tries the exact address first, then RTCP sharing the RTP address, ICE, the port latch and this
// machine's own addresses; what is left counts as foreign. It can change where we send, because
// the latch rewrites raddr_rtp.
bool stream_accept_source(struct stream *s, const struct sa *src, bool rtcp)
{
	if (!s || !src)
		return false;
	std::lock_guard g(s->lock);
	const struct sa *want = rtcp ? &s->raddr_rtcp : &s->raddr_rtp;
	if (sa_isset(want, SA_ALL) && sa_cmp(src, want, SA_ALL)) {
		s->rx_accepted = true;
		return true;
	}
	if (rtcp && s->rtcp_mux && sa_cmp(src, &s->raddr_rtp, SA_ALL))
		return true;
	// A media NAT that checks its peers (ICE) passes up only packets from
	// sources it validated, and the two sides may have selected different
	// valid pairs: each one is the peer.
	if (s->mnat && s->mnat->wait_connected && s->mnat_media && s->mnat_connected)
		return true;
	// The one port latch: same address, first packet of the negotiation.
	if (!rtcp && !s->latched && !s->rx_accepted && sa_isset(&s->raddr_rtp, SA_ADDR) &&
		sa_cmp(src, &s->raddr_rtp, SA_ADDR)) {
		dbg_printf(DBG_INFO, "stream: %s: remote RTP port latched from %u to %u\n", name_of(s),
			(unsigned)sa_port(&s->raddr_rtp), (unsigned)sa_port(src));
		sa_set_port(&s->raddr_rtp, sa_port(src));
		if (s->rtcp_mux)
			s->raddr_rtcp = s->raddr_rtp;
		s->latched = true;
		s->rx_accepted = true;
		return true;
	}
	if (self_alias_of(s, src, rtcp))
		return true;
	++s->foreign;
	return false;
}

// Call after each offer/answer round. Both directions are closed while addresses and formats
// change and reopened at the end. If encryption fails to start, they stay closed and the error is
// returned.
int stream_update(struct stream *s)
{
	if (!s)
		return RV_EINVAL;
	dbg_printf(DBG_INFO, "stream: update '%s'\n", name_of(s));
	(void)stream_enable_rx(s, false);
	(void)stream_enable_tx(s, false);
	const struct sdp_format *fmt = sdp_media_rformat(s->sdp, nullptr);
	{
		std::lock_guard g(s->lock);
		// No common format gives -1, and stream_send then drops packets that name no payload type.
		s->pt_enc = fmt ? fmt->pt : -1;
	}
	if (sdp_media_has_media(s->sdp)) {
		const enum bundle_state bst = bundle_state(s->bundle);
		// A Mux stream travels over the Base stream's socket, so it needs no NAT traversal of its
		// own.
		if (bst == BUNDLE_MUX && s->mnat_media) {
			dbg_printf(DBG_INFO, "stream: disable MNAT (%s)\n", name_of(s));
			s->mnat_media = static_cast<struct mnat_media *>(mem_deref(s->mnat_media));
		}
		if (const char *ssrc = sdp_media_rattr(s->sdp, "ssrc")) {
			// Its first number ("<ssrc> cname:...").
			const struct pl pl = {ssrc, strspn(ssrc, "0123456789")};
			rtprecv_set_ssrc(s->rx, pl_u32(&pl));
		}
		if (s->rtcp_mux_wanted && sdp_media_rattr(s->sdp, "rtcp-mux")) {
			if (!s->rtcp_mux)
				dbg_printf(DBG_INFO, "%s: RTP/RTCP multiplexing enabled\n", name_of(s));
			s->rtcp_mux = true;
			(void)sdp_media_set_lattr(s->sdp, true, "rtcp-mux", nullptr);
		}
		if (const char *mid = sdp_media_rattr(s->sdp, "mid")) {
			s->mid = mid;
			(void)sdp_media_set_lattr(s->sdp, true, "mid", "%s", mid);
		}
		rtprecv_enable_mux(s->rx, s->rtcp_mux);
		{
			std::lock_guard g(s->lock);
			// A Mux stream keeps the address its Base gave it through set_mux_raddr; its own SDP
			// address must not overwrite that.
			if (bst != BUNDLE_MUX) {
				s->raddr_rtp = *sdp_media_raddr(s->sdp);
				if (s->rtcp_mux)
					s->raddr_rtcp = s->raddr_rtp;
				else
					sdp_media_raddr_rtcp(s->sdp, &s->raddr_rtcp);
			}
			// A new negotiation allows one new latch.
			s->latched = false;
			s->rx_accepted = false;
			sa_init(&s->self_alias[0], AF_UNSPEC);
			sa_init(&s->self_alias[1], AF_UNSPEC);
		}
		// After the block above, because set_mux_raddr takes this stream's lock again.
		if (bst == BUNDLE_BASE)
			set_mux_raddr(s);
		if (s->bundle)
			bundle_handle_extmap(s->bundle, s->sdp);
	}
	// While ICE is still pending the remote address is not settled, so encryption is not started
	// yet.
	if (s->menc_sess && (!s->mnat || !s->mnat->wait_connected || s->mnat_connected)) {
		const int err = stream_start_mediaenc(s);
		if (err) {
			dbg_printf(DBG_WARNING, "stream: mediaenc update: %m\n", err);
			return err;
		}
	}
	(void)stream_enable_rx(s, true);
	(void)stream_enable_tx(s, true);
	return 0;
}

int stream_enable(struct stream *s, bool enable)
{
	if (!s)
		return RV_EINVAL;
	(void)stream_enable_rx(s, enable);
	(void)stream_enable_tx(s, enable);
	return 0;
}

// Gate for sending. A NAT or encryption method that asks to be waited for must have finished, the
// remote address needs both address and port, and a stream ended by the RTP timeout never becomes
// ready again.
bool stream_is_ready(const struct stream *s)
{
	if (!s)
		return false;
	if (s->mnat && s->mnat->wait_connected && !s->mnat_connected)
		return false;
	if (s->menc && s->menc->wait_secure && !s->secure)
		return false;
	if (!has_raddr(s))
		return false;
	if (sdp_media_dir(s->sdp) == SDP_INACTIVE)
		return false;
	return !s->terminated;
}

int stream_enable_tx(struct stream *s, bool enable)
{
	if (!s)
		return RV_EINVAL;
	if (!enable) {
		dbg_printf(DBG_DEBUG, "stream: disable %s RTP sender\n", name_of(s));
		s->tx_enabled.store(false, std::memory_order_seq_cst);
		return 0;
	}
	// RV_EAGAIN means not yet: stream_set_secure and stream_mnat_connected try again when their
	// condition is met. RV_ENOTSUP means the negotiated direction does not include sending.
	if (!stream_is_ready(s))
		return RV_EAGAIN;
	if (!(sdp_media_rdir(s->sdp) & SDP_SENDONLY))
		return RV_ENOTSUP;
	if (!(sdp_media_ldir(s->sdp) & SDP_SENDONLY))
		return RV_ENOTSUP;
	dbg_printf(DBG_DEBUG, "stream: enable %s RTP sender\n", name_of(s));
	s->tx_enabled.store(true, std::memory_order_seq_cst);
	return 0;
}

int stream_enable_rx(struct stream *s, bool enable)
{
	if (!s)
		return RV_EINVAL;
	if (!enable) {
		dbg_printf(DBG_DEBUG, "stream: disable %s RTP receiver\n", name_of(s));
		rtprecv_enable(s->rx, false);
		return 0;
	}
	if (!(sdp_media_dir(s->sdp) & SDP_RECVONLY))
		return RV_ENOTSUP;
	dbg_printf(DBG_DEBUG, "stream: enable %s RTP receiver\n", name_of(s));
	rtprecv_enable(s->rx, true);
	if (s->type == MEDIA_AUDIO && s->rx && s->cfg.rxmode_thread && !rtprecv_running(s->rx)) {
		// The bundle case returns success because reception is already enabled and simply goes on
		// without its own thread.
		if (s->bundle) {
			dbg_printf(DBG_WARNING, "stream: rtp_rxmode thread was disabled because it is not supported in "
						"combination with avt_bundle\n");
			return 0;
		}
		// Also tells stream_start_rtcp to start RTCP through the receiver. The thread itself
		// begins from the timer 1 ms later, after the current call has returned.
		s->rx_thread_wanted = true;
		tmr_start(&s->tmr_rxthread, 1, rx_thread_tmr, s);
	}
	return 0;
}

int stream_rebind(struct stream *s, const struct sa *laddr)
{
	if (!s || !laddr || !sa_isset(laddr, SA_ADDR) || !s->rtp)
		return RV_EINVAL;
	struct sa cur;
	// If the current address can't be read, cur stays unset, matches nothing, and the sockets are
	// moved.
	if (udp_local_get(rtp_sock(s->rtp), &cur))
		sa_init(&cur, AF_UNSPEC);
	// A wildcard socket takes any address of its family (IPv6: both).
	const int af = sa_af(&cur);
	const bool wildcard = (af == AF_INET || af == AF_INET6) && !sa_isset(&cur, SA_ADDR);
	if ((wildcard && (af == sa_af(laddr) || af == AF_INET6)) || sa_cmp(&cur, laddr, SA_ADDR))
		return 0;
	// The receiver holds the socket too, so when there is one the move has to go through it.
	const int err = s->rx ? rtprecv_rebind(s->rx, laddr, s->cfg.port_min, s->cfg.port_max)
			      : rtp_rebind(s->rtp, laddr, s->cfg.port_min, s->cfg.port_max);
	dbg_printf(err ? DBG_WARNING : DBG_INFO, "stream: %s sockets moved from %J to %J (%m)\n", name_of(s), &cur,
		rtp_local(s->rtp), err);
	return err;
}

// Returns 0 when nothing was sent because sending is off, the call is on hold or no payload type
// is known, so 0 does not prove that a packet left.
int stream_send(struct stream *s, bool ext, bool marker, int pt, uint32_t ts, struct mbuf *mb)
{
	if (!s || !mb)
		return RV_EINVAL;
	if (!s->tx_enabled.load(std::memory_order_acquire) || s->hold.load(std::memory_order_relaxed))
		return 0;
	// Measured before rtp_send works on the buffer, so that the byte counter holds payload without
	// the RTP header.
	const size_t payload = mbuf_get_left(mb);
	// Held across the send, so a negotiation or a port latch can't change the address or payload
	// type halfway.
	std::lock_guard g(s->lock);
	if (pt < 0)
		pt = s->pt_enc;
	if (pt < 0)
		return 0;
	const int err = rtp_send(s->rtp, &s->raddr_rtp, ext, marker, (uint8_t)pt, ts, tmr_jiffies_rt_usec(), mb);
	// Packets count when they went out; a failed send is an error.
	if (err)
		metric_inc_err(s->metric_tx);
	else
		metric_add_packet(s->metric_tx, payload);
	s->last_ts.store(ts);
	s->last_ts_ms.store(tmr_jiffies());
	// Set after both values, so current_ts finds them filled in once it sees the flag. It also
	// ends the pinhole timer.
	s->media_sent.store(true);
	return err;
}

// Repeats a packet under its old sequence number. The counters and last_ts stay untouched, so an
// old timestamp can't move the transmit clock back.
int stream_resend(struct stream *s, uint16_t seq, bool ext, bool marker, int pt, uint32_t ts, struct mbuf *mb)
{
	if (!s || !mb)
		return RV_EINVAL;
	std::lock_guard g(s->lock);
	if (pt < 0)
		pt = s->pt_enc;
	if (pt < 0)
		return 0;
	return rtp_resend(s->rtp, seq, &s->raddr_rtp, ext, marker, (uint8_t)pt, ts, mb);
}

void stream_flush(struct stream *s)
{
	if (!s)
		return;
	rtprecv_flush(s->rx);
	if (s->type == MEDIA_AUDIO)
		rtp_clear(s->rtp);
}

void stream_hold(struct stream *s, bool hold)
{
	if (!s)
		return;
	// stream_send checks this flag and goes quiet, even where the SDP direction below still says
	// sendonly.
	s->hold.store(hold, std::memory_order_relaxed);
	enum sdp_dir dir = s->ldir;
	// Hold takes away receiving: sendrecv becomes sendonly and recvonly becomes inactive, while
	// the other two stay. Without hold, dir is ldir again.
	if (hold) {
		if (s->ldir == SDP_SENDRECV)
			dir = SDP_SENDONLY;
		else if (s->ldir == SDP_RECVONLY)
			dir = SDP_INACTIVE;
	}
	sdp_media_set_ldir(s->sdp, dir);
	stream_flush(s);
}

void stream_set_ldir(struct stream *s, enum sdp_dir dir)
{
	if (!s)
		return;
	// Remembered for stream_hold. Inactive also disables the media line, and any other direction
	// enables it again.
	s->ldir = dir;
	sdp_media_set_disabled(s->sdp, dir == SDP_INACTIVE);
	sdp_media_set_ldir(s->sdp, dir);
	stream_flush(s);
}

enum sdp_dir stream_ldir(const struct stream *s)
{
	return s ? s->ldir : SDP_INACTIVE;
}

void stream_set_srate(struct stream *s, uint32_t srate_tx, uint32_t srate_rx)
{
	if (!s)
		return;
	// Zero leaves that side's rate as it was. The transmit rate also drives current_ts, which
	// assumes 8000 until one is set.
	if (srate_tx) {
		rtcp_set_srate_tx(s->rtp, srate_tx);
		s->srate_tx = srate_tx;
	}
	if (srate_rx) {
		rtcp_set_srate_rx(s->rtp, srate_rx);
		rtprecv_set_srate(s->rx, srate_rx);
	}
}

void stream_update_encoder(struct stream *s, int pt_enc)
{
	if (!s || pt_enc < 0)
		return;
	std::lock_guard g(s->lock);
	s->pt_enc = pt_enc;
}

int stream_pt_enc(const struct stream *s)
{
	if (!s)
		return -1;
	std::lock_guard g(s->lock);
	return s->pt_enc;
}

// Starts, changes or, with 0, stops the watch for a silent peer. Streams without media or a usable
// remote format are left as they are.
void stream_enable_rtp_timeout(struct stream *s, uint32_t timeout_ms)
{
	if (!s || !sdp_media_has_media(s->sdp) || sdp_media_disabled(s->sdp))
		return;
	const struct sdp_format *f = sdp_media_rformat(s->sdp, nullptr);
	if (!f || !f->data)
		return;
	s->rtp_timeout = timeout_ms;
	tmr_cancel(&s->tmr_rtp);
	if (!timeout_ms)
		return;
	dbg_printf(DBG_INFO, "stream: Enable RTP timeout (%u milliseconds)\n", timeout_ms);
	// Seeded with the present time, so a peer that never sends is caught too. Checks run at 10 ms
	// and then each second: with a 5000 ms limit and no packet at all, the one at about 5010 ms
	// fires.
	rtprecv_set_ts_last(s->rx, tmr_jiffies());
	tmr_start(&s->tmr_rtp, 10, check_rtp, s);
}

void stream_open_natpinhole(struct stream *s)
{
	if (!s || !s->pinhole)
		return;
	// Starts the intervals from the shortest again and clears an earlier stop, so it can be called
	// once more after a new negotiation.
	s->natph_step = 0;
	s->natph_stop.store(false);
	tmr_start(&s->tmr_natph, 10, natph_tmr, s);
}

void stream_stop_natpinhole(struct stream *s)
{
	// The timer belongs to the stream's thread: it sees the flag there.
	if (s)
		s->natph_stop.store(true);
}

void stream_enable_natpinhole(struct stream *s, bool enable)
{
	if (!s)
		return;
	s->pinhole = enable;
	if (!enable)
		stream_stop_natpinhole(s);
}

int stream_start_rtcp(struct stream *s)
{
	if (!s)
		return RV_EINVAL;
	struct sa peer;
	{
		// Copied so that the lock is not held while RTCP starts and sends.
		std::lock_guard g(s->lock);
		peer = s->raddr_rtcp;
	}
	dbg_printf(DBG_DEBUG, "stream: %s: starting RTCP with remote %J\n", name_of(s), &peer);
	if (s->rx_thread_wanted)
		return rtprecv_start_rtcp(s->rx, s->cname.c_str(), &peer, !s->mnat);
	int err = rtcp_start(s->rtp, s->cname.c_str(), &peer);
	// Without a media NAT one APP packet goes out at once and does not wait for the first report.
	// With a receive thread, the last argument above leaves that step to the receiver.
	if (!err && !s->mnat) {
		const uint8_t pong[4] = {'P', 'O', 'N', 'G'};
		err = rtcp_send_app(s->rtp, "PING", pong, sizeof(pong));
		if (err)
			dbg_printf(DBG_WARNING, "stream: rtcp_send_app failed (%m)\n", err);
	}
	return err;
}

// Called from stream_alloc, when no remote address is known, and again from stream_update with the
// negotiated one. The module gets the same menc_media pointer each time. With no encryption
// configured it succeeds and does nothing.
int stream_start_mediaenc(struct stream *s)
{
	if (!s || !s->menc || !s->menc->mediah)
		return 0;
	dbg_printf(DBG_INFO, "stream: %s: starting mediaenc '%s' (wait_secure=%d)\n", name_of(s), s->menc->id,
		(int)s->menc->wait_secure);
	struct sa rtp, rtcp;
	{
		std::lock_guard g(s->lock);
		rtp = s->raddr_rtp;
		rtcp = s->raddr_rtcp;
	}
	const int err = s->menc->mediah(&s->menc_media, s->menc_sess, s->rtp, rtp_sock(s->rtp),
		s->rtcp_mux ? nullptr : rtcp_sock(s->rtp), &rtp, s->rtcp_mux ? nullptr : &rtcp, s->sdp, s);
	if (err)
		dbg_printf(DBG_WARNING, "stream: start mediaenc error: %m\n", err);
	return err;
}

void stream_set_secure(struct stream *s, bool secure)
{
	if (!s)
		return;
	// Set before the sender is tried, because stream_is_ready checks it.
	s->secure = secure;
	// Mux streams have no encryption session of their own and learn from their Base that the
	// shared transport is secured.
	if (bundle_state(s->bundle) == BUNDLE_BASE) {
		for (struct le *le = list_head(s->streaml); le; le = le->next) {
			auto *m = static_cast<struct stream *>(le->data);
			if (bundle_state(m->bundle) != BUNDLE_MUX)
				continue;
			dbg_printf(DBG_DEBUG, "stream: update muxed: secure=%d\n", secure);
			m->secure = secure;
			(void)stream_enable_tx(m, true);
		}
	}
	(void)stream_enable_tx(s, true);
}

bool stream_is_secure(const struct stream *s)
{
	return s && s->secure;
}

void stream_mnat_connected(struct stream *s, const struct sa *raddr1, const struct sa *raddr2)
{
	if (!s || !raddr1)
		return;
	dbg_printf(DBG_INFO, "stream: '%s' mnat '%s' connected: raddr %J %J\n", name_of(s), s->mnat ? s->mnat->id : "",
		raddr1, raddr2);
	if (bundle_state(s->bundle) == BUNDLE_MUX) {
		dbg_printf(DBG_WARNING, "stream: unexpected mnat connected in bundle state Mux\n");
		return;
	}
	{
		std::lock_guard g(s->lock);
		// The address found by the NAT module replaces the one from the SDP. Without multiplexing
		// and without a second address, the RTCP address stays as negotiated.
		s->raddr_rtp = *raddr1;
		if (s->rtcp_mux)
			s->raddr_rtcp = *raddr1;
		else if (raddr2 && sa_isset(raddr2, SA_ALL))
			s->raddr_rtcp = *raddr2;
	}
	s->mnat_connected = true;
	const bool base = bundle_state(s->bundle) == BUNDLE_BASE;
	// The Mux streams get their address before a handler runs, so handlers already see where media
	// will go.
	if (base)
		set_mux_raddr(s);
	if (s->mnatconnh)
		s->mnatconnh(s, s->sess_arg);
	if (base) {
		for (struct le *le = list_head(s->streaml); le; le = le->next) {
			auto *m = static_cast<struct stream *>(le->data);
			if (bundle_state(m->bundle) != BUNDLE_MUX)
				continue;
			m->mnat_connected = true;
			if (m->mnatconnh)
				m->mnatconnh(m, m->sess_arg);
		}
	}
	(void)stream_enable_tx(s, true);
}

void stream_set_session_handlers(struct stream *s, stream_mnatconn_h *mnatconnh, stream_rtpestab_h *rtpestabh,
	stream_rtcp_h *rtcph, stream_error_h *errorh, void *arg)
{
	if (!s)
		return;
	s->mnatconnh = mnatconnh;
	s->rtpestabh = rtpestabh;
	s->sess_rtcph = rtcph;
	s->errorh = errorh;
	// Shared by all four session handlers; arg from stream_alloc goes with the stream's own RTCP
	// handler.
	s->sess_arg = arg;
	rtprecv_set_handlers(s->rx, rtpestabh ? reinterpret_cast<stream_rtpestab_h *>(rtpestabh) : nullptr, arg);
}

void stream_process_rtcp(struct stream *s, struct rtcp_msg *msg)
{
	if (!s || !msg)
		return;
	const bool sr = msg->hdr.pt == RTCP_SR, rr = msg->hdr.pt == RTCP_RR;
	if ((sr || rr) && msg->hdr.count) {
		const struct rtcp_rr *rrv = sr ? msg->r.sr.rrv : msg->r.rr.rrv;
		const uint32_t ours = rtp_sess_ssrc(s->rtp);
		// A report can hold blocks about several senders. The first about our own SSRC is used, so
		// a message adds at most one to peer_blocks.
		for (uint32_t i = 0; i < msg->hdr.count; ++i) {
			if (rrv[i].ssrc == ours) {
				s->peer_blocks.fetch_add(1);
				// RTCP gives the loss as a fraction of 256, so 64 means a quarter of the packets
				// were lost.
				s->peer_fraction = (uint8_t)rrv[i].fraction;
				s->peer_seen = 1;
				break;
			}
		}
	}
	if (rr || (sr && msg->hdr.count))
		(void)rtcp_stats(s->rtp, sr ? msg->r.sr.ssrc : msg->r.rr.ssrc, &s->rtcp_stats);
	if (s->rtcph)
		s->rtcph(s, msg, s->arg);
	// The stream's user is called before the session, and both after the counters are updated, so
	// they can read the new values.
	if (s->sess_rtcph)
		s->sess_rtcph(s, msg, s->sess_arg);
}

const struct rtcp_stats *stream_rtcp_stats(const struct stream *s)
{
	return s ? &s->rtcp_stats : nullptr;
}

int stream_get_rtcp_peer_stats(const struct stream *s, struct stream_rtcp_peer_stats *out)
{
	if (!s || !out)
		return RV_EINVAL;
	// Three separate reads, so a report arriving in between can mix old and new values. seen tells
	// a reported loss of 0 from no report at all.
	out->report_blocks = s->peer_blocks.load();
	out->fraction_lost = s->peer_fraction.load();
	out->seen = s->peer_seen.load();
	return 0;
}

int stream_jbuf_stats(const struct stream *s, struct jbuf_stat *stat)
{
	if (!s)
		return RV_EINVAL;
	return jbuf_stats(rtprecv_jbuf(s->rx), stat);
}

uint32_t stream_metric_get_tx_n_packets(const struct stream *s)
{
	return s ? metric_n_packets(s->metric_tx) : 0;
}

uint32_t stream_metric_get_tx_n_bytes(const struct stream *s)
{
	return s ? metric_n_bytes(s->metric_tx) : 0;
}

uint32_t stream_metric_get_tx_n_err(const struct stream *s)
{
	return s ? metric_n_err(s->metric_tx) : 0;
}

uint32_t stream_metric_get_rx_n_packets(const struct stream *s)
{
	return s ? metric_n_packets(rtprecv_metric(s->rx)) : 0;
}

uint32_t stream_metric_get_rx_n_bytes(const struct stream *s)
{
	return s ? metric_n_bytes(rtprecv_metric(s->rx)) : 0;
}

uint32_t stream_metric_get_rx_n_err(const struct stream *s)
{
	return s ? metric_n_err(rtprecv_metric(s->rx)) : 0;
}

uint32_t stream_foreign_packets(const struct stream *s)
{
	return s ? s->foreign.load() : 0;
}

struct sdp_media *stream_sdpmedia(const struct stream *s)
{
	return s ? s->sdp : nullptr;
}

struct rtp_sock *stream_rtp_sock(const struct stream *s)
{
	return s ? s->rtp : nullptr;
}

int stream_type(const struct stream *s)
{
	return s ? (int)s->type : -1;
}

const char *stream_name(const struct stream *s)
{
	return s ? name_of(s) : nullptr;
}

const char *stream_mid(const struct stream *s)
{
	return s && !s->mid.empty() ? s->mid.c_str() : nullptr;
}

int stream_ssrc_rx(const struct stream *s, uint32_t *ssrc)
{
	if (!s)
		return RV_EINVAL;
	return rtprecv_get_ssrc(s->rx, ssrc);
}

// Points at the live field, which a negotiation, the NAT module or the port latch rewrites in
// place, so a held pointer shows later changes.
const struct sa *stream_raddr(const struct stream *s)
{
	return s ? &s->raddr_rtp : nullptr;
}

bool stream_is_terminated(const struct stream *s)
{
	return s && s->terminated;
}

struct audio_rx_trace *stream_audio_rx_trace(const struct stream *s)
{
	return s && s->type == MEDIA_AUDIO ? rtprecv_audio_trace(s->rx) : nullptr;
}

int stream_audio_trace_drain(
	struct stream *s, struct audio_rx_trace_header *hdr, struct audio_rx_trace_entry *entries, size_t capacity)
{
	if (!s)
		return RV_EINVAL;
	struct audio_rx_trace *t = stream_audio_rx_trace(s);
	// Video streams and streams without a trace give a valid header with zero entries, so a caller
	// can poll each stream in the same way.
	if (!t) {
		if (!hdr)
			return RV_EINVAL;
		*hdr = {};
		hdr->version = AUDIO_RX_TRACE_VERSION;
		hdr->size = AUDIO_RX_TRACE_HEADER_SIZE;
		return 0;
	}
	return audio_rx_trace_drain(t, hdr, entries, capacity);
}

void stream_audio_trace_set_detailed(struct stream *s, bool on)
{
	audio_rx_trace_set_detailed(stream_audio_rx_trace(s), on);
}

int stream_debug(struct base_print_target *pt, const void *arg)
{
	auto *s = static_cast<const struct stream *>(arg);
	if (!s)
		return 0;
	struct sa rtp, rtcp;
	int pt_enc;
	{
		// Taken in one go, so the printed addresses and payload type belong together, and the lock
		// is free again before printing.
		std::lock_guard g(s->lock);
		rtp = s->raddr_rtp;
		rtcp = s->raddr_rtcp;
		pt_enc = s->pt_enc;
	}
	int err = base_hprintf(pt, "--- Stream debug ---\n");
	err |= base_hprintf(pt, " %s dir=%s pt_enc=%d\n", name_of(s), sdp_dir_name(sdp_media_dir(s->sdp)), pt_enc);
	err |= base_hprintf(pt, " local: %J, remote: %J/%J\n", sdp_media_laddr(s->sdp), &rtp, &rtcp);
	err |= base_hprintf(
		pt, " mnat: %s (connected=%s)\n", s->mnat ? s->mnat->id : "(none)", s->mnat_connected ? "yes" : "no");
	err |= base_hprintf(pt, " menc: %s (secure=%s)\n", s->menc ? s->menc->id : "(none)", s->secure ? "yes" : "no");
	err |= base_hprintf(pt, " tx.enabled: %s\n", s->tx_enabled.load() ? "yes" : "no");
	err |= rtprecv_debug(pt, s->rx);
	err |= rtp_debug(pt, s->rtp);
	err |= bundle_debug(pt, s->bundle);
	return err;
}

int stream_bundle_init(struct stream *s, bool offerer)
{
	if (!s)
		return RV_EINVAL;
	// A second call keeps the existing bundle and its extension id.
	if (s->bundle)
		return 0;
	int err = bundle_alloc(&s->bundle);
	if (err)
		return err;
	if (offerer) {
		const uint8_t id = stream_generate_extmap_id(s);
		dbg_printf(DBG_INFO, "stream: bundle init offerer: generate id=%u\n", (unsigned)id);
		err = bundle_set_extmap(s->bundle, s->sdp, id);
	}
	return err;
}

uint8_t stream_generate_extmap_id(struct stream *s)
{
	if (!s)
		return 0;
	const uint8_t id = (uint8_t)(s->extmap_counter + 1);
	++s->extmap_counter;
	// One-byte RTP header extensions allow ids 1 to 14. A new stream gives 1 first; the fifteenth
	// call gives 0, meaning none is left.
	return id <= 14 ? id : 0;
}

int stream_enable_bundle(struct stream *s, enum bundle_state st)
{
	if (!s)
		return RV_EINVAL;
	dbg_printf(DBG_INFO, "stream: '%s' enable bundle (%s)\n", name_of(s), bundle_state_name(st));
	bundle_set_state(s->bundle, st);
	// A Mux stream drops its own NAT and encryption objects. The method pointers mnat and menc
	// stay set, so stream_is_ready still waits until the Base stream passes down its connected and
	// secure state.
	if (st == BUNDLE_MUX) {
		if (s->mnat_media) {
			dbg_printf(DBG_INFO, "stream: disable MNAT (%s)\n", name_of(s));
			s->mnat_media = static_cast<struct mnat_media *>(mem_deref(s->mnat_media));
		}
		if (s->menc_media || s->menc_sess) {
			dbg_printf(DBG_INFO, "stream: disable MENC (%s)\n", name_of(s));
			s->menc_media = static_cast<struct menc_media *>(mem_deref(s->menc_media));
			s->menc_sess = static_cast<struct menc_sess *>(mem_deref(s->menc_sess));
		}
	}
	return bundle_start_socket(s->bundle, s->rtp ? rtp_sock(s->rtp) : nullptr, s->streaml);
}

void stream_parse_mid(struct stream *s)
{
	if (!s)
		return;
	const char *mid = sdp_media_rattr(s->sdp, "mid");
	if (!mid)
		return;
	if (!s->mid.empty() && s->mid != mid)
		dbg_printf(DBG_INFO, "stream: parse mid: '%s' -> '%s'\n", s->mid.c_str(), mid);
	// The peer's mid wins over the one stream_alloc made up, and the local SDP repeats it so that
	// both sides name the stream alike.
	s->mid = mid;
	(void)sdp_media_set_lattr(s->sdp, true, "mid", "%s", mid);
}

struct stream *stream_lookup_mid(const struct list *streaml, const char *mid, size_t len)
{
	if (!mid)
		return nullptr;
	for (struct le *le = list_head(streaml); le; le = le->next) {
		auto *s = static_cast<struct stream *>(le->data);
		// mid need not end in a zero byte, so the length decides. Comparing sizes first keeps "1"
		// from matching a stream called "10".
		if (s->mid.size() == len && !s->mid.compare(0, len, mid, len))
			return s;
	}
	return nullptr;
}

struct bundle *stream_bundle(const struct stream *s)
{
	return s ? s->bundle : nullptr;
}
