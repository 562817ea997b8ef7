/*
 * Keeps the statistics of one RTCP session and turns them into reports. RTP sent and received
 * feeds the counters through rtcp_sess_tx_rtp and rtcp_sess_rx_rtp, and rtcp_handler adds what
 * peers report about us. A timer that restarts itself builds an SR or RR plus an SDES from that
 * state and sends it to the peer address. One mutex guards the counters and the member list; it is
 * not recursive, so code that holds it may call only the helpers that do not lock.
 */
#include "rtp_int.h"

#include <base/dbg.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/tmr.h>
#include <base/udp.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace {

// Exists only once RTP has arrived from the SSRC; a member known just from its reports has none.
struct source {
	struct sa addr;
	struct rtp_source seq;
	// Copied from the latest SR, with our own arrival time. While set is false, our report blocks
	// carry zero in lsr and dlsr.
	struct {
		struct ntp_time ntp;
		uint64_t arrival_ms;
		uint32_t rtp_ts;
		uint32_t psent;
		uint32_t osent;
		bool set;
	} last_sr;
	uint32_t last_rtp_ts;
	bool ts_seen;
	uint64_t rx_bytes;
};

// One SSRC heard from or added by hand. The first figures are what that peer says about our
// stream; src is what we measure on its stream.
struct member {
	uint32_t ssrc;
	int32_t cum_lost; // as the peer reports about us
	uint32_t jit;     // µs
	uint32_t rtt;     // µs
	std::optional<source> src;
};

} // namespace

struct rtcp_sess {
	struct rtp_sock *rs; // not referenced: the session lives inside it
	std::mutex lock;
	std::vector<member> members;
	struct tmr tmr;
	std::string cname;
	bool started = false;
	struct sa peer;
	uint32_t srate_tx = 0;
	uint32_t srate_rx = 0;
	struct {
		uint32_t psent;
		uint32_t osent;
		uint64_t jfs_ref; // real-time µs of the reference packet
		// RTP timestamp of the same packet as jfs_ref. The two change together, or an SR would
		// pair the wrong times.
		uint32_t ts_ref;
		bool ts_synced;
	} txstat = {};
	// Members that have a src. Every place that creates or erases a source must adjust it.
	uint32_t senderc = 0;
};

namespace {

// The timer goes first, so that it cannot fire on a dead session. The explicit destructor call
// matches the placement new in rtcp_sess_alloc; the memory itself belongs to the allocator.
void sess_destructor(void *arg)
{
	auto *s = static_cast<struct rtcp_sess *>(arg);
	tmr_cancel(&s->tmr);
	s->~rtcp_sess();
}

// Call with the lock held, and do not use the pointer after the lock is released: a BYE may erase
// or shift members.
member *find_member(struct rtcp_sess *s, uint32_t ssrc)
{
	for (auto &m : s->members) {
		if (m.ssrc == ssrc)
			return &m;
	}
	return nullptr;
}

member *get_member(struct rtcp_sess *s, uint32_t ssrc)
{
	if (member *m = find_member(s, ssrc))
		return m;
	// The limit equals the capacity reserved in rtcp_sess_alloc, so push_back never reallocates
	// and pointers to other members stay valid.
	if (s->members.size() >= RTCP_MAX_MEMBERS)
		return nullptr;
	s->members.push_back(member{ssrc, 0, 0, 0, std::nullopt});
	return &s->members.back();
}

// Microseconds in the 32 bits the records hold: a figure beyond them
// (over 71 minutes, from a bogus report or timestamps) stays at the
// largest value rather than wrapping to a small one.
uint32_t us_clamped(uint64_t us)
{
	return (uint32_t)std::min<uint64_t>(us, UINT32_MAX);
}

uint64_t now_ms()
{
	return tmr_jiffies();
}

struct report_ctx {
	struct rtcp_sess *s;
	struct ntp_time now;
	uint64_t now_ms;
};

// Runs inside rtcp_encode while build_report holds the lock, so it must not lock again.
int encode_blocks(struct mbuf *mb, void *arg)
{
	auto *c = static_cast<report_ctx *>(arg);
	for (auto &m : c->s->members) {
		if (!m.src)
			continue;
		source &src = *m.src;
		struct rtcp_rr rr = {};
		rr.ssrc = m.ssrc;
		rr.fraction = rtp_source_calc_fraction_lost(&src.seq);
		rr.lost = rtp_source_calc_lost(&src.seq);
		rr.last_seq = src.seq.cycles + src.seq.max_seq;
		// Jitter is held times 16, so a stored 320 goes out as 20 timestamp units.
		rr.jitter = src.seq.jitter >> 4;
		if (src.last_sr.set) {
			rr.lsr = ntp_compact(&src.last_sr.ntp);
			// The delay since the SR in units of 1/65536 s: 500 ms gives 500 * 65536 / 1000 =
			// 32768. Multiplying first, in 64 bits, keeps the fraction.
			rr.dlsr = (uint32_t)((c->now_ms - src.last_sr.arrival_ms) * 65536 / 1000);
		}
		const int err = rtcp_rr_encode(mb, &rr);
		if (err)
			return err;
	}
	return 0;
}

// Also runs under build_report's lock, so rtcp_start cannot replace the cname while it is read.
int encode_cname(struct mbuf *mb, void *arg)
{
	auto *s = static_cast<struct rtcp_sess *>(arg);
	return rtcp_sdes_encode(mb, s->rs->ssrc, 1, (int)RTCP_SDES_CNAME, s->cname.c_str());
}

// Sends from the buffer's current position, so callers rewind it first. With mux on, RTCP leaves
// through the RTP socket.
int send_mb(struct rtcp_sess *s, struct mbuf *mb)
{
	struct rtp_sock *rs = s->rs;
	struct udp_sock *us = rtp_sock_mux(rs) ? rs->sock_rtp : rs->sock_rtcp;
	// An unset peer is how rtcp_enable switches sending off; the timer keeps running and its
	// reports fail here.
	if (!sa_isset(&s->peer, SA_ALL) || !us)
		return RV_EINVAL;
	return udp_send(us, &s->peer, mb);
}

int build_report(struct rtcp_sess *s, struct mbuf *mb)
{
	std::lock_guard g(s->lock);
	report_ctx c{s, {}, now_ms()};
	uint64_t jfs_rt = 0;
	int err = ntp_time_get(&c.now, &jfs_rt);
	if (err)
		return err;
	uint32_t blocks = 0;
	for (auto &m : s->members)
		blocks += m.src ? 1 : 0;
	// The count field of an RTCP header has five bits, so 31 is the largest number it can
	// announce.
	blocks = std::min<uint32_t>(blocks, 31);

	// psent is never reset, so once RTP has been sent the reports stay SRs, even through a pause.
	if (s->txstat.psent) {
		uint32_t rtp_ts = s->txstat.ts_ref;
		// An SR must give the RTP timestamp for the same instant as its NTP time, so the reference
		// is moved forward by the time elapsed: 250000 µs at 8000 Hz adds 2000. With no rate set,
		// or a clock that went backwards, the reference is used as it is.
		if (s->srate_tx && jfs_rt >= s->txstat.jfs_ref)
			rtp_ts += (uint32_t)((jfs_rt - s->txstat.jfs_ref) * s->srate_tx / 1000000);
		err = rtcp_encode(mb, RTCP_SR, blocks, s->rs->ssrc, c.now.hi, c.now.lo, rtp_ts, s->txstat.psent,
			s->txstat.osent, encode_blocks, &c);
	} else {
		err = rtcp_encode(mb, RTCP_RR, blocks, s->rs->ssrc, encode_blocks, &c);
	}
	// The next packet sent becomes the reference.
	s->txstat.ts_synced = false;
	// Appended to the same buffer, so report and SDES leave as one compound packet with the report
	// first.
	if (!err)
		err = rtcp_encode(mb, RTCP_SDES, 1, encode_cname, s);
	return err;
}

void timeout(void *arg)
{
	auto *s = static_cast<struct rtcp_sess *>(arg);
	// Restarted before sending, so a failed report does not end the series.
	tmr_start(&s->tmr, RTCP_INTERVAL_MS, timeout, s);
	const int err = rtcp_send_report(s->rs);
	if (err)
		dbg_printf(DBG_WARNING, "rtcp_sess: Send RTCP report failed: %m\n", err);
}

// Here m is the member that sent the report, not the one the blocks describe. The caller holds the
// lock.
void handle_blocks(struct rtcp_sess *s, member *m, const struct rtcp_rr *rrv, uint32_t n)
{
	for (uint32_t i = 0; i < n; ++i) {
		const struct rtcp_rr &rr = rrv[i];
		// Blocks about other sources tell nothing about our stream.
		if (rr.ssrc != s->rs->ssrc)
			continue;
		m->cum_lost = rr.lost;
		// Timestamp units become microseconds: 160 at 8000 Hz is 20000 µs. Without a rate the old
		// figure stays.
		if (s->srate_tx)
			m->jit = us_clamped((uint64_t)rr.jitter * 1000000 / s->srate_tx);
		// A peer that has not yet had an SR from us sends zeros here, and no round trip can be
		// worked out.
		if (rr.lsr && rr.dlsr) {
			struct ntp_time now;
			if (ntp_time_get(&now, nullptr))
				continue;
			// Compact NTP arithmetic modulo 2^32, so a wrap of the
			// 16-bit seconds does not matter.
			const auto rtt_c = (int32_t)(ntp_compact(&now) - rr.lsr - rr.dlsr);
			// The difference is in 1/65536 s, so 0x8000 is half a second, or 500000 µs. Rounding
			// or a clock step can make it negative, which is stored as zero.
			m->rtt = rtt_c > 0 ? us_clamped(ntp_compact2us((uint32_t)rtt_c)) : 0;
		}
	}
}

} // namespace

int rtcp_sess_alloc(struct rtcp_sess **sessp, struct rtp_sock *rs)
{
	void *mem = mem_zalloc(sizeof(struct rtcp_sess), sess_destructor);
	if (!mem)
		return RV_ENOMEM;
	// The mutex, vector and string need their constructors run before any field is touched; zeroed
	// memory is not enough.
	auto *s = new (mem) struct rtcp_sess;
	s->rs = rs;
	tmr_init(&s->tmr);
	sa_init(&s->peer, AF_UNSPEC);
	s->members.reserve(RTCP_MAX_MEMBERS);
	*sessp = s;
	return 0;
}

// Stops the reports but frees nothing; the session goes when its reference is dropped.
void rtcp_sess_close(struct rtcp_sess *sess)
{
	if (sess)
		tmr_cancel(&sess->tmr);
}

void rtcp_sess_tx_rtp(struct rtcp_sess *s, uint32_t ts, uint64_t jfs_rt, size_t payload_size)
{
	if (!s)
		return;
	std::lock_guard g(s->lock);
	++s->txstat.psent;
	// Payload only, since the octet count of an SR leaves out headers and padding.
	s->txstat.osent += (uint32_t)payload_size;
	// Only the first packet after a report is taken as reference; later ones just count.
	if (!s->txstat.ts_synced) {
		s->txstat.jfs_ref = jfs_rt;
		s->txstat.ts_ref = ts;
		s->txstat.ts_synced = true;
	}
}

void rtcp_sess_rx_rtp(struct rtcp_sess *s, struct rtp_header *hdr, size_t payload_size, const struct sa *peer)
{
	if (!s || !hdr)
		return;
	std::lock_guard g(s->lock);
	member *m = get_member(s, hdr->ssrc);
	if (!m) {
		dbg_printf(DBG_DEBUG, "rtcp_sess: could not add member: 0x%08x\n", hdr->ssrc);
		return;
	}
	// The member may already exist without a source, from an earlier report or from
	// rtp_member_add.
	if (!m->src) {
		// Value-initialises the source, so its flags and counters start at zero.
		m->src.emplace();
		source &src = *m->src;
		if (peer)
			src.addr = *peer;
		rtp_source_init_seq(&src.seq, hdr->seq);
		++s->senderc;
	}
	source &src = *m->src;
	// A zero result is only logged; the packet still counts below and still reaches the
	// application.
	if (!rtp_source_update_seq(&src.seq, hdr->seq))
		dbg_printf(DBG_DEBUG, "rtcp_sess: rtp_source_update_seq() returned 0\n");

	if (s->srate_rx) {
		// Arrival time in ticks of the RTP clock, so that it can be compared with hdr->ts: at
		// 48000 Hz, 20 ms is 960 ticks. The caller sees the value too, as the header is its own.
		hdr->ts_arrive = now_ms() * (s->srate_rx / 1000);
		// Packets of one video frame share a timestamp but arrive one after another, which would
		// look like jitter, so only the first of a run is measured. ts_seen lets a first timestamp
		// of 0 through.
		if (!src.ts_seen || hdr->ts != src.last_rtp_ts)
			rtp_source_calc_jitter(&src.seq, hdr->ts, (uint32_t)hdr->ts_arrive);
	}
	src.last_rtp_ts = hdr->ts;
	src.ts_seen = true;
	src.rx_bytes += payload_size;
}

void rtcp_handler(struct rtcp_sess *s, struct rtcp_msg *msg)
{
	if (!s || !msg)
		return;
	std::lock_guard g(s->lock);
	switch (msg->hdr.pt) {
	case RTCP_SR: {
		member *m = get_member(s, msg->r.sr.ssrc);
		if (!m) {
			dbg_printf(DBG_DEBUG, "rtcp_sess: 0x%08x: could not add member\n", msg->r.sr.ssrc);
			return;
		}
		// An SR from a peer whose RTP has not arrived yet leaves no trace in last_sr, but its
		// report blocks are still used.
		if (m->src) {
			auto &sr = m->src->last_sr;
			sr.arrival_ms = now_ms();
			sr.ntp.hi = msg->r.sr.ntp_sec;
			sr.ntp.lo = msg->r.sr.ntp_frac;
			sr.rtp_ts = msg->r.sr.rtp_ts;
			sr.psent = msg->r.sr.psent;
			sr.osent = msg->r.sr.osent;
			sr.set = true;
		}
		handle_blocks(s, m, msg->r.sr.rrv, msg->hdr.count);
		break;
	}
	case RTCP_RR: {
		member *m = get_member(s, msg->r.rr.ssrc);
		if (m)
			handle_blocks(s, m, msg->r.rr.rrv, msg->hdr.count);
		break;
	}
	case RTCP_BYE:
		for (uint32_t i = 0; i < msg->hdr.count; ++i) {
			const uint32_t ssrc = msg->r.bye.srcv[i];
			auto it = std::find_if(s->members.begin(), s->members.end(),
				[ssrc](const member &m) { return m.ssrc == ssrc; });
			if (it == s->members.end())
				continue;
			if (it->src && s->senderc)
				--s->senderc;
			// Later members move down, so member pointers and iterators are stale after this; each
			// SSRC is therefore searched for afresh.
			s->members.erase(it);
		}
		break;
	// Other types change no statistics; rtcp_recv_packet still hands them to the application.
	default:
		break;
	}
}

// A null peer keeps the address set earlier. The first report goes out one full interval later,
// and calling again restarts that wait.
int rtcp_start(struct rtp_sock *rs, const char *cname, const struct sa *peer)
{
	if (!rs || !rs->rtcp)
		return RV_EINVAL;
	struct rtcp_sess *s = rs->rtcp;
	{
		std::lock_guard g(s->lock);
		s->cname = cname ? cname : "";
		if (peer)
			s->peer = *peer;
		s->started = true;
	}
	tmr_start(&s->tmr, RTCP_INTERVAL_MS, timeout, s);
	return 0;
}

// Enabling without a peer changes nothing. Disabling clears the address, which also stops feedback
// and packets given to rtcp_send.
void rtcp_enable(struct rtp_sock *rs, bool enabled, const struct sa *peer)
{
	if (!rs || !rs->rtcp)
		return;
	std::lock_guard g(rs->rtcp->lock);
	if (enabled && peer)
		rs->rtcp->peer = *peer;
	else if (!enabled)
		sa_init(&rs->rtcp->peer, AF_UNSPEC);
}

void rtcp_enable_mux(struct rtp_sock *rs, bool enabled)
{
	if (rs)
		rtp_sock_set_mux(rs, enabled);
}

// The caller positions the buffer at the packet's start and keeps its own reference.
int rtcp_send(struct rtp_sock *rs, struct mbuf *mb)
{
	if (!rs || !rs->rtcp || !mb)
		return RV_EINVAL;
	return send_mb(rs->rtcp, mb);
}

int rtcp_send_report(struct rtp_sock *rs)
{
	if (!rs || !rs->rtcp)
		return RV_EINVAL;
	struct mbuf *mb = mbuf_alloc(512);
	if (!mb)
		return RV_ENOMEM;
	mb->pos = mb->end = 4; // headroom for lower layers
	int err = build_report(rs->rtcp, mb);
	if (!err) {
		// Encoding left the position at the end; go back to the first byte after the headroom.
		mb->pos = 4;
		err = send_mb(rs->rtcp, mb);
	}
	mem_deref(mb);
	return err;
}

namespace {

// Sends a single packet at once, outside the timer's schedule. rs is checked before encode runs,
// so the lambdas below may use it freely.
template <typename F>
int send_one(struct rtp_sock *rs, F &&encode)
{
	if (!rs || !rs->rtcp)
		return RV_EINVAL;
	struct mbuf *mb = mbuf_alloc(64);
	if (!mb)
		return RV_ENOMEM;
	int err = encode(mb);
	if (!err) {
		mb->pos = 0;
		err = send_mb(rs->rtcp, mb);
	}
	mem_deref(mb);
	return err;
}

} // namespace

int rtcp_send_app(struct rtp_sock *rs, const char name[4], const uint8_t *data, size_t len)
{
	return send_one(rs, [&](struct mbuf *mb) { return rtcp_encode(mb, RTCP_APP, 0, rs->ssrc, name, data, len); });
}

int rtcp_send_fir(struct rtp_sock *rs, uint32_t ssrc)
{
	return send_one(rs, [&](struct mbuf *mb) { return rtcp_encode(mb, RTCP_FIR, 0, ssrc); });
}

int rtcp_send_pli(struct rtp_sock *rs, uint32_t fb_ssrc)
{
	// A PLI has no data beyond the two SSRCs, so there is no callback to write any.
	return send_one(rs, [&](struct mbuf *mb) {
		return rtcp_encode(
			mb, RTCP_PSFB, RTCP_PSFB_PLI, rs->ssrc, fb_ssrc, (rtcp_encode_h *)nullptr, (void *)nullptr);
	});
}

namespace {
struct gnack_arg {
	uint16_t pid, blp;
};
int gnack_h(struct mbuf *mb, void *arg)
{
	auto *g = static_cast<gnack_arg *>(arg);
	return rtcp_rtpfb_gnack_encode(mb, g->pid, g->blp);
}
} // namespace

// fsn is the first missing packet, and bit i of blp stands for fsn + i + 1: fsn 100 with blp
// 0x0005 asks for 100, 101 and 103.
int rtcp_send_gnack(struct rtp_sock *rs, uint32_t ssrc, uint16_t fsn, uint16_t blp)
{
	gnack_arg g{fsn, blp};
	return send_one(rs, [&](struct mbuf *mb) {
		return rtcp_encode(mb, RTCP_RTPFB, RTCP_RTPFB_GNACK, rs->ssrc, ssrc, gnack_h, (void *)&g);
	});
}

// Only announces the departure; the report timer keeps running.
int rtcp_send_bye(struct rtp_sock *rs, const char *reason)
{
	return send_one(rs, [&](struct mbuf *mb) {
		const uint32_t src = rs->ssrc;
		return rtcp_encode(mb, RTCP_BYE, 1, &src, reason);
	});
}

void rtcp_set_srate(struct rtp_sock *rs, uint32_t srate_tx, uint32_t srate_rx)
{
	rtcp_set_srate_tx(rs, srate_tx);
	rtcp_set_srate_rx(rs, srate_rx);
}

void rtcp_set_srate_tx(struct rtp_sock *rs, uint32_t srate_tx)
{
	if (!rs || !rs->rtcp)
		return;
	std::lock_guard g(rs->rtcp->lock);
	rs->rtcp->srate_tx = srate_tx;
}

void rtcp_set_srate_rx(struct rtp_sock *rs, uint32_t srate_rx)
{
	if (!rs || !rs->rtcp)
		return;
	std::lock_guard g(rs->rtcp->lock);
	rs->rtcp->srate_rx = srate_rx;
	// transit was measured in ticks of the old rate and cannot be compared with values at the new
	// one.
	for (auto &m : rs->rtcp->members) {
		if (m.src)
			m.src->seq.transit = 0;
	}
}

// Moves the next report to ms from now, after which timeout returns to the normal interval. It
// starts the series even if rtcp_start has not run.
void rtcp_schedule_report(struct rtp_sock *rs, uint64_t ms)
{
	if (rs && rs->rtcp)
		tmr_start(&rs->rtcp->tmr, ms, timeout, rs->rtcp);
}

// The tx figures are the peer's view of our stream, except sent, which is our total for the whole
// session; the rx figures are measured here.
int rtcp_stats(struct rtp_sock *rs, uint32_t ssrc, struct rtcp_stats *stats)
{
	if (!rs || !rs->rtcp || !stats)
		return RV_EINVAL;
	struct rtcp_sess *s = rs->rtcp;
	std::lock_guard g(s->lock);
	member *m = find_member(s, ssrc);
	if (!m)
		return RV_ENOENT;
	*stats = {};
	stats->tx.sent = s->txstat.psent;
	stats->tx.lost = m->cum_lost;
	stats->tx.jit = m->jit;
	stats->rtt = m->rtt;
	if (m->src) {
		stats->rx.sent = m->src->seq.received;
		stats->rx.lost = rtp_source_calc_lost(&m->src->seq);
		stats->rx.jit =
			s->srate_rx ? us_clamped((uint64_t)(m->src->seq.jitter >> 4) * 1000000 / s->srate_rx) : 0;
	}
	return 0;
}

uint32_t rtcp_members(const struct rtp_sock *rs)
{
	if (!rs || !rs->rtcp)
		return 0;
	std::lock_guard g(rs->rtcp->lock);
	return (uint32_t)rs->rtcp->members.size();
}

// Counts remote SSRCs whose RTP has arrived; our own sending is not included.
uint32_t rtcp_senders(const struct rtp_sock *rs)
{
	if (!rs || !rs->rtcp)
		return 0;
	std::lock_guard g(rs->rtcp->lock);
	return rs->rtcp->senderc;
}

int rtcp_debug(struct base_print_target *pt, const void *arg)
{
	const auto *rs = static_cast<const struct rtp_sock *>(arg);
	if (!rs || !rs->rtcp)
		return 0;
	struct rtcp_sess *s = rs->rtcp;
	std::lock_guard g(s->lock);
	int err = base_hprintf(pt, "----- RTCP Session: -----\n");
	err |= base_hprintf(
		pt, "  cname=%s SSRC=0x%08x/%u rx=%uHz\n", s->cname.c_str(), rs->ssrc, rs->ssrc, s->srate_rx);
	for (const auto &m : s->members) {
		err |= base_hprintf(pt, "  member 0x%08x: lost=%d Jitter=%.1fms RTT=%.1fms\n", m.ssrc, m.cum_lost,
			(double)m.jit / 1000, (double)m.rtt / 1000);
		if (m.src)
			err |= base_hprintf(pt, "                 IP=%J psent=%u rcvd=%u\n", &m.src->addr,
				m.src->last_sr.psent, m.src->seq.received);
	}
	err |= base_hprintf(pt, "  TX: packets=%u, octets=%u\n", s->txstat.psent, s->txstat.osent);
	return err;
}

// Adding a known SSRC succeeds and changes nothing; a full list gives RV_ENOMEM.
int rtp_member_add(struct rtp_sock *rs, uint32_t ssrc)
{
	if (!rs || !rs->rtcp)
		return RV_EINVAL;
	std::lock_guard g(rs->rtcp->lock);
	return get_member(rs->rtcp, ssrc) ? 0 : RV_ENOMEM;
}

int rtp_member_find(struct rtp_sock *rs, uint32_t ssrc, struct rtp_member_info *info)
{
	if (!rs || !rs->rtcp)
		return RV_EINVAL;
	std::lock_guard g(rs->rtcp->lock);
	const member *m = find_member(rs->rtcp, ssrc);
	if (!m)
		return RV_ENOENT;
	// info may be null to test only for presence. The values are copied under the lock, so no
	// pointer into the list gets out.
	if (info) {
		*info = {};
		info->ssrc = m->ssrc;
		info->cum_lost = m->cum_lost;
		info->jit = m->jit;
		info->rtt = m->rtt;
		info->sender = m->src.has_value();
		if (m->src)
			info->received = m->src->seq.received;
	}
	return 0;
}
