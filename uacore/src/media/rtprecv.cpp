#include "stream_int.h"

#include <uacore/mediareg.h>
#include <uacore/rxtrace.h>

#include <base/async.h>
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/list.h>
#include <base/main.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/mqueue.h>
#include <base/thread.h>
#include <base/tmr.h>
#include <base/udp.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

namespace {
constexpr size_t MAX_EXT = 8;
constexpr uint32_t HOUSEKEEPING_MS = 10;
} // namespace

struct rtprecv;

// One of the receiver's sockets while a receive thread watches it: the
// lowest helper hands what is not RTP or RTCP to the SIP thread, the
// highest sends what the SIP thread's helpers unwrapped back to the
// receive thread.
struct rx_sock {
	struct rtprecv *rx;
	struct udp_sock *us;
	struct udp_helper *low, *top;
};

struct rtprecv {
	std::string name;
	struct stream *strm = nullptr; // not referenced: the stream owns us
	struct rtp_sock *rtp = nullptr;
	struct jbuf *jbuf = nullptr;
	struct metric *metric = nullptr;
	std::unique_ptr<struct audio_rx_trace> trace;
	std::mutex lock;
	bool is_audio = false;

	bool enabled = false;
	uint64_t ts_last = 0;
	uint32_t ssrc = 0;
	bool ssrc_set = false;
	int32_t last_seq = -1;
	bool first = false;
	bool rtp_estab = false;
	bool reset_pending = false;
	int pt_last = -1;
	int pt_telev = 0;
	uint16_t prev_seq = 0;
	uint32_t prev_ts = 0;
	bool prev_known = false;
	uint32_t srate = 0;
	struct tmr tmr_play;

	struct {
		bool pending = false;
		// Started on the receive thread, whose timer list holds the
		// report timer: a new thread must start it again.
		bool started = false;
		std::string cname;
		struct sa peer;
		bool pinhole = false;
	} rtcp_req;

	thrd_t thr{};
	std::atomic<bool> run{false};
	bool thread_started = false;
	struct tmr tmr_house;
	// Timers others restarted on the receive thread (STUN keep-alives and
	// transactions, DTLS retransmits, ICE and TURN refreshes): an ending
	// thread leaves them here and the next one takes them on.
	struct tmrl *parked = nullptr;
	struct rx_sock socks[2] = {};
	// Datagrams for the receive thread, woken by its queue (both under
	// bounce_lock; the queue is null while no thread runs).
	std::mutex bounce_lock;
	struct list bouncel = LIST_INIT;
	struct mqueue *mq = nullptr;

	stream_rtp_h *rtph = nullptr;
	stream_pt_h *pth = nullptr;
	void *arg = nullptr;
	stream_rtpestab_h *estabh = nullptr;
	void *estab_arg = nullptr;
};

namespace {

void trace_event(struct rtprecv *rx, uint32_t kind, uint32_t stage, uint32_t code, uint32_t flags, uint16_t seq,
	uint16_t seq2, uint8_t pt, uint64_t tsdiff, uint32_t lost, uint32_t packets)
{
	if (!rx->is_audio)
		return;
	struct audio_rx_trace_entry e = {};
	e.kind = kind;
	e.stage = stage;
	e.code = code;
	e.flags = flags;
	e.rtp_seq = seq;
	e.rtp_seq2 = seq2;
	e.pt = pt;
	e.ts_diff = tsdiff;
	e.lost = lost;
	e.packets = packets;
	(void)audio_rx_trace_record(rx->trace.get(), &e);
}

// The receiver whose receive thread this is, and the one whose socket
// traffic the SIP thread is passing through the helpers.
thread_local const struct rtprecv *tl_rx = nullptr;
thread_local const struct rtprecv *tl_handing = nullptr;

// Posted work for the SIP thread (receive thread mode).
enum work_type { WORK_RTCP = 0, WORK_ESTAB = 1, WORK_PT = 2, WORK_MNAT = 3, WORK_RECV = 4 };
struct work {
	enum work_type type;
	struct rtprecv *rx;
	struct rtcp_msg *msg;
	uint8_t pt;
	uint32_t ts;
	struct mbuf *mb;
	struct sa a1, a2;
	size_t sock; // WORK_RECV: index in socks
};

// A datagram the SIP thread's helpers unwrapped, for the receive thread.
struct bounced {
	struct le le;
	size_t sock;
	struct sa src;
	struct mbuf *mb;
};

void bounced_destructor(void *arg)
{
	auto *b = static_cast<bounced *>(arg);
	list_unlink(&b->le);
	mem_deref(b->mb);
}

struct mbuf *copy_left(const struct mbuf *mb)
{
	const size_t n = mbuf_get_left(mb);
	struct mbuf *c = mbuf_alloc(n ? n : 1);
	if (c && mbuf_write_mem(c, mbuf_buf(mb), n))
		c = static_cast<struct mbuf *>(mem_deref(c));
	if (c)
		c->pos = 0;
	return c;
}

void work_destructor(void *arg)
{
	auto *w = static_cast<work *>(arg);
	mem_deref(w->msg);
	mem_deref(w->mb);
}

void work_run(int err, void *arg)
{
	auto *w = static_cast<work *>(arg);
	if (!err) {
		struct rtprecv *rx = w->rx;
		switch (w->type) {
		case WORK_RTCP:
			stream_process_rtcp(rx->strm, w->msg);
			break;
		case WORK_ESTAB:
			if (rx->estabh)
				rx->estabh(rx->strm, rx->estab_arg);
			break;
		case WORK_PT:
			if (rx->pth)
				(void)rx->pth(w->pt, w->mb, w->ts, rx->arg);
			break;
		case WORK_MNAT:
			stream_mnat_connected(rx->strm, &w->a1, &w->a2);
			break;
		case WORK_RECV: {
			const struct rx_sock &k = rx->socks[w->sock];
			if (!k.low)
				break;
			const struct rtprecv *prev = tl_handing;
			tl_handing = rx;
			udp_recv_helper(k.us, &w->a1, w->mb, k.low);
			tl_handing = prev;
			break;
		}
		}
	}
	mem_deref(w);
}

void post(struct rtprecv *rx, work *w)
{
	w->rx = rx;
	if (base_thread_async_main_id(rx, nullptr, work_run, w))
		mem_deref(w);
}

work *work_new(enum work_type type)
{
	auto *w = static_cast<work *>(mem_zalloc(sizeof(work), work_destructor));
	if (w)
		w->type = type;
	return w;
}

// Lowest helper: on the receive thread, RTP and RTCP (version 2 in the
// first byte) stay; STUN, TURN and DTLS go to the SIP thread, which owns
// the NAT and keying state, and run through the helpers there.
bool low_recv(struct sa *src, struct mbuf *mb, void *arg)
{
	auto *k = static_cast<struct rx_sock *>(arg);
	struct rtprecv *rx = k->rx;
	if (tl_rx != rx)
		return false;
	if (mbuf_get_left(mb) && (mbuf_buf(mb)[0] & 0xc0) == 0x80)
		return false;
	work *w = work_new(WORK_RECV);
	if (w) {
		w->sock = (size_t)(k - rx->socks);
		w->a1 = *src;
		w->mb = copy_left(mb);
		if (w->mb)
			post(rx, w);
		else
			mem_deref(w);
	}
	return true;
}

// Highest helper: what the SIP thread's helpers passed on (relayed media
// they unwrapped) is the receive thread's.
bool top_recv(struct sa *src, struct mbuf *mb, void *arg)
{
	auto *k = static_cast<struct rx_sock *>(arg);
	struct rtprecv *rx = k->rx;
	if (tl_handing != rx || !rx->thread_started)
		return false;
	auto *b = static_cast<bounced *>(mem_zalloc(sizeof(bounced), bounced_destructor));
	if (!b)
		return true;
	b->sock = (size_t)(k - rx->socks);
	b->src = *src;
	b->mb = copy_left(mb);
	if (!b->mb) {
		mem_deref(b);
		return true;
	}
	std::lock_guard g(rx->bounce_lock);
	list_append(&rx->bouncel, &b->le, b);
	if (rx->mq)
		(void)mqueue_push(rx->mq, 0, nullptr);
	return true;
}

// On the receive thread: the bounced datagrams go to the sockets' handlers.
void bounce_run(int, void *, void *arg)
{
	auto *rx = static_cast<struct rtprecv *>(arg);
	for (;;) {
		bounced *b;
		{
			std::lock_guard g(rx->bounce_lock);
			b = static_cast<bounced *>(list_ledata(list_head(&rx->bouncel)));
			if (b)
				list_unlink(&b->le);
		}
		if (!b)
			return;
		const struct rx_sock &k = rx->socks[b->sock];
		udp_recv_helper(k.us, &b->src, b->mb, k.top);
		mem_deref(b);
	}
}

int add_sock(struct rtprecv *rx, size_t i, struct udp_sock *us)
{
	struct rx_sock &k = rx->socks[i];
	if (k.low || !us)
		return 0;
	k.rx = rx;
	k.us = us;
	int err = udp_register_helper(&k.low, us, INT_MIN, nullptr, low_recv, &k);
	if (!err)
		err = udp_register_helper(&k.top, us, INT_MAX, nullptr, top_recv, &k);
	if (err) {
		k.low = static_cast<struct udp_helper *>(mem_deref(k.low));
		k.top = static_cast<struct udp_helper *>(mem_deref(k.top));
	}
	return err;
}

int hand_on(struct rtprecv *rx, const struct rtp_header *hdr, struct mbuf *mb, unsigned lostc, bool drop)
{
	struct rtpext extv[MAX_EXT];
	size_t extc = 0;
	if (hdr->ext && hdr->x.len && mbuf_get_left(mb)) {
		const size_t ext_len = (size_t)hdr->x.len * 4;
		if (hdr->x.type == RTPEXT_TYPE_MAGIC) {
			if (mb->pos < ext_len) {
				dbg_printf(DBG_WARNING,
					"rtp_receiver: corrupt rtp packet, not enough space for rtpext of %zu bytes\n",
					ext_len);
				return RV_EBADMSG;
			}
			// The extension block lies just before the payload.
			struct mbuf ext = *mb;
			ext.pos = mb->pos - ext_len;
			ext.end = mb->pos;
			while (mbuf_get_left(&ext) && extc < MAX_EXT) {
				const int err = rtpext_decode(&extv[extc], &ext);
				if (err) {
					dbg_printf(DBG_WARNING, "rtp_receiver: rtpext_decode failed (%m)\n", err);
					return err;
				}
				++extc;
			}
		} else {
			dbg_printf(DBG_DEBUG, "rtprecv: unknown ext type ignored (0x%04x)\n", (unsigned)hdr->x.type);
		}
	}
	stream_stop_natpinhole(rx->strm);
	bool reset;
	{
		std::lock_guard g(rx->lock);
		reset = rx->reset_pending;
		rx->reset_pending = false;
	}
	bool flag = drop;
	if (rx->rtph)
		rx->rtph(hdr, extv, extc, mb, lostc, reset, &flag, rx->arg);
	return flag ? RV_EAGAIN : 0;
}

void play_tmr(void *arg)
{
	auto *rx = static_cast<struct rtprecv *>(arg);
	if (!rx->jbuf)
		return;
	const uint32_t n = jbuf_packets(rx->jbuf);
	for (uint32_t i = 0; i <= n; ++i) {
		struct rtp_header hdr;
		struct mbuf *mb = nullptr;
		const int gerr = jbuf_get(rx->jbuf, &hdr, &mb);
		if (gerr != 0 && gerr != RV_EAGAIN)
			break;
		const uint32_t held = jbuf_packets(rx->jbuf);
		unsigned lost = 0;
		int32_t prev = rx->last_seq;
		enum { IN_SEQ, DUP, LATE, GAP } kind = IN_SEQ;
		if (prev < 0) {
			rx->last_seq = hdr.seq;
		} else if (hdr.seq == (uint16_t)prev) {
			kind = DUP;
		} else {
			const auto g = (uint16_t)(hdr.seq - (uint16_t)prev);
			if (g < 3000) {
				lost = g - 1u;
				if (lost)
					kind = GAP;
				rx->last_seq = hdr.seq;
			} else if (g > 65435) {
				kind = LATE;
			} else {
				rx->last_seq = hdr.seq;
			}
		}
		const uint32_t seq2f = prev >= 0 ? (uint32_t)AUDIO_RX_F_SEQ2 : 0u;
		const auto exp = (uint16_t)(prev + 1);
		switch (kind) {
		case GAP:
			trace_event(rx, AUDIO_RX_TRACE_EVENT, AUDIO_RX_STAGE_PLAYOUT, AUDIO_RX_CODE_GAP,
				0x09 | seq2f | AUDIO_RX_F_LOST | AUDIO_RX_F_PACKETS, hdr.seq, exp, hdr.pt, 0, lost,
				held);
			break;
		case DUP:
			trace_event(rx, AUDIO_RX_TRACE_EVENT, AUDIO_RX_STAGE_PLAYOUT, AUDIO_RX_CODE_DUPLICATE,
				0x09 | seq2f | AUDIO_RX_F_PACKETS, hdr.seq, exp, hdr.pt, 0, 0, held);
			break;
		case LATE:
			trace_event(rx, AUDIO_RX_TRACE_EVENT, AUDIO_RX_STAGE_PLAYOUT, AUDIO_RX_CODE_LATE,
				0x09 | seq2f | AUDIO_RX_F_PACKETS, hdr.seq, exp, hdr.pt, 0, 0, held);
			break;
		case IN_SEQ:
			break;
		}
		const bool sampled = rx->is_audio && audio_rx_trace_should_sample(rx->trace.get());
		if (sampled) {
			if (kind == IN_SEQ)
				trace_event(rx, AUDIO_RX_TRACE_SAMPLE, AUDIO_RX_STAGE_PLAYOUT,
					AUDIO_RX_CODE_IN_SEQUENCE, 0x09 | seq2f | AUDIO_RX_F_PACKETS, hdr.seq, exp,
					hdr.pt, 0, 0, held);
			trace_event(rx, AUDIO_RX_TRACE_SAMPLE, AUDIO_RX_STAGE_JBUF, AUDIO_RX_CODE_TAKEN, 0x29, hdr.seq,
				0, hdr.pt, 0, 0, held);
		}
		const int herr = hand_on(rx, &hdr, mb, kind == GAP ? lost : 0, gerr == RV_EAGAIN);
		mem_deref(mb);
		if (herr != 0 && herr != RV_EAGAIN)
			break;
	}
	// An empty buffer, or one waiting for the expected packet, is asked
	// again every 10 ms (its empty and early counts show the polls).
	const int32_t next = jbuf_next_play(rx->jbuf);
	tmr_start(&rx->tmr_play, next < 0 ? 10 : (uint64_t)next, play_tmr, rx);
}

void rtprecv_destructor(void *arg)
{
	auto *rx = static_cast<struct rtprecv *>(arg);
	rtprecv_close_thread(rx);
	for (struct rx_sock &k : rx->socks) {
		mem_deref(k.low);
		mem_deref(k.top);
	}
	{
		std::lock_guard g(rx->bounce_lock);
		list_flush(&rx->bouncel);
	}
	tmr_cancel(&rx->tmr_play);
	// Timers of objects that outlive the receiver go on on this loop.
	(void)tmrl_move(base_tmrl_get(), rx->parked);
	mem_deref(rx->parked);
	mem_deref(rx->metric);
	mem_deref(rx->jbuf);
	rx->~rtprecv();
}

} // namespace

int rtprecv_alloc(struct rtprecv **rxp, struct stream *strm, const char *name, const struct stream_rtp_conf *cfg,
	stream_rtp_h *rtph, stream_pt_h *pth, void *arg)
{
	if (!rxp || !name || !*name || !cfg)
		return RV_EINVAL;
	void *mem = mem_zalloc(sizeof(struct rtprecv), rtprecv_destructor);
	if (!mem)
		return RV_ENOMEM;
	auto *rx = new (mem) struct rtprecv;
	rx->strm = strm;
	rx->name = name;
	rx->rtph = rtph;
	rx->pth = pth;
	rx->arg = arg;
	rx->is_audio = stream_type(strm) == MEDIA_AUDIO;
	tmr_init(&rx->tmr_play);
	tmr_init(&rx->tmr_house);
	sa_init(&rx->rtcp_req.peer, AF_UNSPEC);
	rx->trace = std::make_unique<struct audio_rx_trace>();
	audio_rx_trace_init(rx->trace.get());

	const struct stream_jbuf_conf &jc = rx->is_audio ? cfg->audio : cfg->video;
	int err = tmrl_alloc(&rx->parked);
	if (!err && jc.type != JBUF_OFF && jc.max_ms) {
		err = jbuf_alloc(&rx->jbuf, jc.min_ms, jc.max_ms, jc.size);
		if (!err)
			err = jbuf_set_type(rx->jbuf, jc.type);
		if (!err)
			jbuf_set_id(rx->jbuf, name);
	}
	if (!err) {
		rx->metric = metric_alloc();
		err = rx->metric ? metric_init(rx->metric) : RV_ENOMEM;
	}
	if (err) {
		mem_deref(rx);
		return err;
	}
	*rxp = rx;
	return 0;
}

void rtprecv_decode(const struct sa *src, const struct rtp_header *hdr_in, struct mbuf *mb, void *arg)
{
	auto *rx = static_cast<struct rtprecv *>(arg);
	if (!rx || !hdr_in || !mb)
		return;
	struct rtp_header hdr = *hdr_in;
	// The extension block is not payload.
	if (hdr.ext && mbuf_get_left(mb) >= (size_t)hdr.x.len * 4)
		mb->pos += (size_t)hdr.x.len * 4;
	const size_t bytes = mbuf_get_left(mb);

	std::unique_lock lk(rx->lock);
	if (!rx->enabled)
		return;
	if (hdr.pt >= 64 && hdr.pt <= 95) {
		dbg_printf(DBG_DEBUG, "rtprecv: drop incoming RTCP packet on RTP port (pt=%u)\n", (unsigned)hdr.pt);
		return;
	}
	lk.unlock();
	if (!stream_accept_source(rx->strm, src, false))
		return;
	lk.lock();

	rx->ts_last = tmr_jiffies();
	const int obs = rx->is_audio ? audio_rx_trace_observe_source(rx->trace.get(), src, hdr.ssrc) : 1;
	metric_add_packet(rx->metric, bytes);

	if (!rx->rtp_estab) {
		if (rx->estabh) {
			dbg_printf(DBG_DEBUG, "rtprecv: incoming rtp for '%s' established\n", rx->name.c_str());
			rx->rtp_estab = true;
			if (rx->thread_started) {
				if (work *w = work_new(WORK_ESTAB))
					post(rx, w);
			} else {
				lk.unlock();
				rx->estabh(rx->strm, rx->estab_arg);
				lk.lock();
			}
		}
	}
	if (!tmr_isrunning(&rx->tmr_play))
		tmr_start(&rx->tmr_play, 0, play_tmr, rx);

	bool changed = false;
	uint32_t seq2f = 0, tsf = 0;
	uint16_t exp_seq = 0;
	uint64_t tsdiff = 0;
	if (!rx->first) {
		rx->ssrc = hdr.ssrc;
		rx->ssrc_set = true;
		rx->last_seq = (uint16_t)(hdr.seq - 1);
		rx->first = true;
		rx->prev_known = false;
	} else if (rx->ssrc == hdr.ssrc && obs != 2 && obs != 3) {
		if (rx->prev_known) {
			exp_seq = (uint16_t)(rx->prev_seq + 1);
			tsdiff = (uint32_t)(hdr.ts - rx->prev_ts);
			seq2f = AUDIO_RX_F_SEQ2;
			tsf = AUDIO_RX_F_TSDIFF;
		}
	} else {
		dbg_printf(DBG_DEBUG, "rtprecv: %s: source epoch changed (%zu bytes)\n", rx->name.c_str(), bytes);
		changed = true;
		rx->prev_known = false;
	}
	rx->prev_seq = hdr.seq;
	rx->prev_ts = hdr.ts;
	rx->prev_known = true;
	lk.unlock();
	if (changed) {
		jbuf_flush(rx->jbuf);
		std::lock_guard g(rx->lock);
		rx->ssrc = hdr.ssrc;
		rx->reset_pending = true;
		rx->last_seq = (uint16_t)(hdr.seq - 1);
		rx->first = true;
		rx->pt_last = -1;
		rx->pt_telev = 0;
	}

	const bool sampled = rx->is_audio && audio_rx_trace_should_sample(rx->trace.get());
	if (obs == 2)
		trace_event(rx, AUDIO_RX_TRACE_EVENT, AUDIO_RX_STAGE_NETWORK, AUDIO_RX_CODE_SOURCE_CHANGED, 0x09,
			hdr.seq, 0, hdr.pt, 0, 0, 0);
	if (sampled)
		trace_event(rx, AUDIO_RX_TRACE_SAMPLE, AUDIO_RX_STAGE_NETWORK, AUDIO_RX_CODE_ARRIVED,
			0x09 | seq2f | tsf, hdr.seq, exp_seq, hdr.pt, tsdiff, 0, 0);

	// Payload type.
	const bool telev_known = rx->pt_telev != 0;
	if ((!telev_known && hdr.pt != rx->pt_last) ||
		(telev_known && (hdr.pt != rx->pt_last || hdr.pt == rx->pt_telev))) {
		const struct sdp_format *f = sdp_media_lformat(stream_sdpmedia(rx->strm), hdr.pt);
		if (f && f->name && !str_casecmp(f->name, "telephone-event"))
			rx->pt_telev = hdr.pt;
		rx->pt_last = hdr.pt;
		if (rx->pth) {
			if (rx->thread_started) {
				if (work *w = work_new(WORK_PT)) {
					w->pt = hdr.pt;
					w->ts = hdr.ts;
					w->mb = mbuf_dup(mb);
					post(rx, w);
				}
			} else if (rx->pth(hdr.pt, mb, hdr.ts, rx->arg)) {
				return;
			}
		}
	}

	if (!rx->jbuf) {
		if (sampled)
			trace_event(rx, AUDIO_RX_TRACE_SAMPLE, AUDIO_RX_STAGE_JBUF, AUDIO_RX_CODE_NO_JBUF,
				0x09 | seq2f | tsf, hdr.seq, exp_seq, hdr.pt, tsdiff, 0, 0);
		(void)hand_on(rx, &hdr, mb, 0, false);
		return;
	}
	struct jbuf_put_info info;
	const int err = jbuf_put_ex(rx->jbuf, &hdr, mb, &info);
	const uint32_t f = 0x09 | seq2f | tsf | AUDIO_RX_F_PACKETS;
	if (info.reused)
		trace_event(rx, AUDIO_RX_TRACE_EVENT, AUDIO_RX_STAGE_JBUF, AUDIO_RX_CODE_OVERFLOW, f, hdr.seq, exp_seq,
			hdr.pt, tsdiff, 0, info.packets);
	switch (info.outcome) {
	case JBUF_PUT_APPENDED:
		if (sampled)
			trace_event(rx, AUDIO_RX_TRACE_SAMPLE, AUDIO_RX_STAGE_JBUF, AUDIO_RX_CODE_APPENDED, f, hdr.seq,
				exp_seq, hdr.pt, tsdiff, 0, info.packets);
		break;
	case JBUF_PUT_REORDERED:
		trace_event(rx, AUDIO_RX_TRACE_EVENT, AUDIO_RX_STAGE_JBUF, AUDIO_RX_CODE_LATE, f, hdr.seq, exp_seq,
			hdr.pt, tsdiff, 0, info.packets);
		break;
	case JBUF_PUT_DUPLICATE:
		trace_event(rx, AUDIO_RX_TRACE_EVENT, AUDIO_RX_STAGE_JBUF, AUDIO_RX_CODE_DUPLICATE, f, hdr.seq, exp_seq,
			hdr.pt, tsdiff, 0, info.packets);
		break;
	case JBUF_PUT_REFUSED:
		trace_event(rx, AUDIO_RX_TRACE_EVENT, AUDIO_RX_STAGE_JBUF, AUDIO_RX_CODE_TOO_LATE, f, hdr.seq, exp_seq,
			hdr.pt, tsdiff, 0, info.packets);
		break;
	default:
		trace_event(rx, AUDIO_RX_TRACE_EVENT, AUDIO_RX_STAGE_JBUF, AUDIO_RX_CODE_FAILED, f, hdr.seq, exp_seq,
			hdr.pt, tsdiff, 0, info.packets);
		break;
	}
	if (err) {
		dbg_printf(DBG_INFO, "rtprecv: %s: dropping %zu bytes [seq=%u, ts=%u] (%m)\n", rx->name.c_str(),
			mb->end, (unsigned)hdr.seq, hdr.ts, err);
		metric_inc_err(rx->metric);
	}
}

void rtprecv_handle_rtcp(const struct sa *src, struct rtcp_msg *msg, void *arg)
{
	auto *rx = static_cast<struct rtprecv *>(arg);
	if (!rx || !msg)
		return;
	// RTCP is handled whether or not RTP is received: a send-only stream
	// still gets receiver reports and feedback (PLI, FIR, NACK) about what
	// it sends. Only a receiving stream counts it as a sign of life.
	if (!stream_accept_source(rx->strm, src, true))
		return;
	{
		std::lock_guard g(rx->lock);
		if (rx->enabled)
			rx->ts_last = tmr_jiffies();
	}
	if (rx->thread_started) {
		if (work *w = work_new(WORK_RTCP)) {
			w->msg = static_cast<struct rtcp_msg *>(mem_ref(msg));
			post(rx, w);
		}
		return;
	}
	stream_process_rtcp(rx->strm, msg);
}

void rtprecv_mnat_connected_handler(const struct sa *raddr1, const struct sa *raddr2, void *arg)
{
	auto *rx = static_cast<struct rtprecv *>(arg);
	if (!rx)
		return;
	if (rx->thread_started) {
		if (work *w = work_new(WORK_MNAT)) {
			if (raddr1)
				w->a1 = *raddr1;
			if (raddr2)
				w->a2 = *raddr2;
			post(rx, w);
		}
		return;
	}
	stream_mnat_connected(rx->strm, raddr1, raddr2);
}

void rtprecv_enable(struct rtprecv *rx, bool enable)
{
	if (!rx)
		return;
	std::lock_guard g(rx->lock);
	rx->enabled = enable;
}

void rtprecv_set_ssrc(struct rtprecv *rx, uint32_t ssrc)
{
	if (!rx)
		return;
	std::lock_guard g(rx->lock);
	if (!rx->ssrc_set)
		dbg_printf(DBG_DEBUG, "rtprecv: receive source set\n");
	else if (rx->ssrc != ssrc)
		dbg_printf(DBG_DEBUG, "rtprecv: receive source changed\n");
	rx->ssrc = ssrc;
	rx->ssrc_set = true;
}

int rtprecv_get_ssrc(struct rtprecv *rx, uint32_t *ssrc)
{
	if (!rx || !ssrc)
		return RV_EINVAL;
	std::lock_guard g(rx->lock);
	if (!rx->ssrc_set)
		return RV_ENOENT;
	*ssrc = rx->ssrc;
	return 0;
}

uint64_t rtprecv_ts_last(struct rtprecv *rx)
{
	if (!rx)
		return 0;
	std::lock_guard g(rx->lock);
	return rx->ts_last;
}

void rtprecv_set_ts_last(struct rtprecv *rx, uint64_t ts_last)
{
	if (!rx)
		return;
	std::lock_guard g(rx->lock);
	rx->ts_last = ts_last;
}

void rtprecv_flush(struct rtprecv *rx)
{
	if (rx)
		jbuf_flush(rx->jbuf);
}

void rtprecv_set_srate(struct rtprecv *rx, uint32_t srate)
{
	if (!rx)
		return;
	{
		std::lock_guard g(rx->lock);
		rx->srate = srate;
	}
	jbuf_set_srate(rx->jbuf, srate);
}

void rtprecv_set_socket(struct rtprecv *rx, struct rtp_sock *rtp)
{
	if (!rx)
		return;
	rx->rtp = rtp;
	if (!rx->is_audio)
		jbuf_set_gnack(rx->jbuf, rtp);
}

void rtprecv_enable_mux(struct rtprecv *rx, bool enable)
{
	if (rx)
		rtcp_enable_mux(rx->rtp, enable);
}

int rtprecv_start_rtcp(struct rtprecv *rx, const char *cname, const struct sa *peer, bool pinhole)
{
	if (!rx)
		return RV_EINVAL;
	std::lock_guard g(rx->lock);
	rx->rtcp_req.cname = cname ? cname : "";
	if (peer)
		rx->rtcp_req.peer = *peer;
	rx->rtcp_req.pinhole = pinhole;
	rx->rtcp_req.pending = true;
	return 0;
}

namespace {

void housekeeping(void *arg)
{
	auto *rx = static_cast<struct rtprecv *>(arg);
	if (!rx->run) {
		tmr_cancel(&rx->tmr_play);
		udp_thread_detach(rtp_sock(rx->rtp));
		udp_thread_detach(rtcp_sock(rx->rtp));
		base_cancel();
		return;
	}
	tmr_start(&rx->tmr_house, HOUSEKEEPING_MS, housekeeping, rx);
	std::unique_lock lk(rx->lock);
	if (!rx->rtcp_req.pending)
		return;
	rx->rtcp_req.pending = false;
	rx->rtcp_req.started = true;
	const std::string cname = rx->rtcp_req.cname;
	const struct sa peer = rx->rtcp_req.peer;
	const bool ping = rx->rtcp_req.pinhole;
	(void)rtcp_start(rx->rtp, cname.c_str(), &peer);
	lk.unlock();
	if (ping) {
		const uint8_t pong[4] = {'P', 'O', 'N', 'G'};
		const int err = rtcp_send_app(rx->rtp, "PING", pong, sizeof(pong));
		if (err)
			dbg_printf(DBG_WARNING, "rtprecv: rtcp_send_app failed (%m)\n", err);
	}
}

int rx_thread(void *arg)
{
	auto *rx = static_cast<struct rtprecv *>(arg);
	int err = base_thread_init();
	if (err)
		return err;
	dbg_printf(DBG_INFO, "rtp_receiver: RTP RX thread started\n");
	tl_rx = rx;
	{
		struct mqueue *mq = nullptr;
		if (mqueue_alloc(&mq, bounce_run, rx))
			dbg_printf(DBG_WARNING, "rtp_receiver: no queue for the RX thread\n");
		std::lock_guard g(rx->bounce_lock);
		rx->mq = mq;
		// Datagrams bounced before the queue existed.
		if (mq && !list_isempty(&rx->bouncel))
			(void)mqueue_push(mq, 0, nullptr);
	}
	if (tmrl_move(base_tmrl_get(), rx->parked))
		dbg_printf(DBG_WARNING, "rtp_receiver: could not take on the timers of the last RX thread\n");
	tmr_start(&rx->tmr_house, HOUSEKEEPING_MS, housekeeping, rx);
	err = udp_thread_attach(rtp_sock(rx->rtp));
	if (err) {
		dbg_printf(DBG_WARNING, "rtp_receiver: could not attach to RTP socket (%m)\n", err);
	} else if (rtcp_sock(rx->rtp)) {
		err = udp_thread_attach(rtcp_sock(rx->rtp));
		if (err)
			dbg_printf(DBG_WARNING, "rtp_receiver: could not attach to RTCP socket (%m)\n", err);
	}
	if (!err)
		(void)base_main(nullptr);
	tmr_cancel(&rx->tmr_house);
	tmr_cancel(&rx->tmr_play);
	udp_thread_detach(rtp_sock(rx->rtp));
	udp_thread_detach(rtcp_sock(rx->rtp));
	tl_rx = nullptr;
	struct mqueue *mq;
	{
		std::lock_guard g(rx->bounce_lock);
		mq = rx->mq;
		rx->mq = nullptr;
		list_flush(&rx->bouncel);
	}
	mem_deref(mq);
	// The others' timers outlive this thread's list.
	if (tmrl_move(rx->parked, base_tmrl_get()))
		dbg_printf(DBG_WARNING, "rtp_receiver: timers of the RX thread lost\n");
	base_thread_close();
	return err;
}

} // namespace

int rtprecv_start_thread(struct rtprecv *rx)
{
	if (!rx || !rx->rtp)
		return RV_EINVAL;
	if (rx->thread_started)
		return 0;
	// The sockets keep these helpers from the first thread on, across
	// rebinds.
	int herr = add_sock(rx, 0, rtp_sock(rx->rtp));
	if (!herr && rtcp_sock(rx->rtp) != rtp_sock(rx->rtp))
		herr = add_sock(rx, 1, rtcp_sock(rx->rtp));
	if (herr)
		return herr;
	udp_thread_detach(rtp_sock(rx->rtp));
	udp_thread_detach(rtcp_sock(rx->rtp));
	// The playout timer moves to the receive thread with the sockets.
	tmr_cancel(&rx->tmr_play);
	rx->run = true;
	rx->thread_started = true;
	const int err = thread_create_name(&rx->thr, "RX thread", rx_thread, rx);
	if (err) {
		rx->run = false;
		rx->thread_started = false;
		(void)udp_thread_attach(rtp_sock(rx->rtp));
		(void)udp_thread_attach(rtcp_sock(rx->rtp));
		(void)tmrl_move(base_tmrl_get(), rx->parked);
		return err;
	}
	return 0;
}

bool rtprecv_running(const struct rtprecv *rx)
{
	return rx && rx->run;
}

void rtprecv_close_thread(struct rtprecv *rx)
{
	if (!rx)
		return;
	if (rx->thread_started) {
		{
			std::lock_guard g(rx->lock);
			rx->enabled = false;
		}
		rx->run = false;
		(void)thrd_join(rx->thr, nullptr);
		rx->thread_started = false;
		base_thread_async_main_cancel(rx);
	}
}

int rtprecv_rebind(struct rtprecv *rx, const struct sa *ip, uint16_t min_port, uint16_t max_port)
{
	if (!rx || !rx->rtp)
		return RV_EINVAL;
	// The receive thread owns the sockets' watch: it stops for the rebind
	// and starts again on the new binding.
	const bool threaded = rx->thread_started;
	bool enabled = false;
	if (threaded) {
		{
			std::lock_guard g(rx->lock);
			enabled = rx->enabled;
		}
		rtprecv_close_thread(rx);
	}
	const int err = rtp_rebind(rx->rtp, ip, min_port, max_port);
	if (threaded) {
		{
			std::lock_guard g(rx->lock);
			rx->enabled = enabled;
			// The old thread's timers went with it, RTCP's reports too.
			if (rx->rtcp_req.started)
				rx->rtcp_req.pending = true;
		}
		const int terr = rtprecv_start_thread(rx);
		if (terr) {
			// Back on the calling thread's loop, the parked timers too.
			(void)udp_thread_attach(rtp_sock(rx->rtp));
			(void)udp_thread_attach(rtcp_sock(rx->rtp));
		}
	}
	return err;
}

void rtprecv_set_handlers(struct rtprecv *rx, stream_rtpestab_h *rtpestabh, void *arg)
{
	if (!rx)
		return;
	std::lock_guard g(rx->lock);
	rx->estabh = rtpestabh;
	rx->estab_arg = arg;
}

struct metric *rtprecv_metric(struct rtprecv *rx)
{
	return rx ? rx->metric : nullptr;
}

struct jbuf *rtprecv_jbuf(struct rtprecv *rx)
{
	return rx ? rx->jbuf : nullptr;
}

struct audio_rx_trace *rtprecv_audio_trace(struct rtprecv *rx)
{
	return rx ? rx->trace.get() : nullptr;
}

int rtprecv_debug(struct base_print_target *pt, const void *arg)
{
	auto *rx = const_cast<struct rtprecv *>(static_cast<const struct rtprecv *>(arg));
	if (!rx)
		return 0;
	bool enabled;
	{
		std::lock_guard g(rx->lock);
		enabled = rx->enabled;
	}
	int err = base_hprintf(pt, " rx.enabled: %s\n", enabled ? "yes" : "no");
	if (rx->jbuf)
		err |= jbuf_debug(pt, rx->jbuf);
	return err;
}
