/*
 * Carries video over one RTP stream in both directions: source frames are filtered, encoded,
 * queued, paced and sent, and received packets are decoded, filtered and shown. video_alloc sets
 * up the stream and its SDP, and video_update then starts or stops each direction to match the
 * negotiated media. The encoder state, the transmit queue and the receive side each have their own
 * mutex; packets enter the queue from the encoder's output handler, so the queue mutex nests
 * inside the encoder mutex. RTCP feedback reaches the transmit side through a key frame flag and
 * the list of packets already sent.
 */
#include <uacore/account.h>
#include <uacore/conf.h>
#include <uacore/mediareg.h>
#include <uacore/stream.h>
#include <uacore/uacore.h>
#include <uacore/video.h>
#include <uacore/vidutil.h>

#include <base/dbg.h>
#include <base/errnum.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/pl.h>
#include <base/rand.h>
#include <base/rtp.h>
#include <base/sdp.h>
#include <base/thread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {
// The RTP clock for video, announced in SDP and used by src_frame to scale source time.
constexpr uint32_t VIDEO_SRATE = 90000;
constexpr uint32_t PKT_SIZE = 1200; // largest payload handed to the encoder
constexpr size_t RTP_RESERVE = 16;  // headroom for the RTP header
constexpr double FPS_MAX = 240.0;

// One encoded payload without its RTP header, which is built at send time from marker and ts. seq
// has no meaning until tx_thread has sent the packet and recorded the number it went out with.
struct TxPacket {
	bool marker = false;
	uint32_t ts = 0;
	uint16_t seq = 0;
	std::vector<uint8_t> data;
};

using Clock = std::chrono::steady_clock;
} // namespace

// Lives in mem_zalloc memory and is constructed in place, so it is released with mem_deref and
// never with delete. No method here takes the receive mutex together with one of the other two.
struct video {
	struct stream *strm = nullptr;
	struct config_video cfg = {};
	std::string src_mod, src_dev, disp_mod, disp_dev, peer;
	// Shared by the encode and decode filters, since both append loops pass its address, so it
	// must outlive both lists.
	void *filt_ctx = nullptr;

	// transmit side; encoder mutex
	std::mutex enc_lock;
	const struct vidcodec *vc_enc = nullptr;
	struct videnc_state *enc = nullptr;
	std::string enc_params;
	int pt_tx = -1;
	struct list enc_filtl = LIST_INIT;
	const struct vidsrc *vs = nullptr;
	struct vidsrc_st *vsrc = nullptr;
	double fps = 0;
	uint64_t ts_base = 0;
	// Atomic because RTCP feedback sets it without the encoder mutex. Several requests before the
	// next frame merge into one key frame.
	std::atomic<bool> kf_req{false};

	// transmit queue, packet list and "Video TX"; queue mutex
	std::mutex tx_lock;
	// Signalled for a new packet and for stop. The pacing delay waits on it too, so a stop cuts
	// that delay short.
	std::condition_variable tx_cond;
	std::deque<TxPacket> sendq;
	std::deque<TxPacket> sent; // the last VIDEO_TX_HISTORY, oldest first
	bool tx_stop = false;
	thrd_t thr{};
	bool thr_valid = false;

	// receive side; receive mutex
	std::mutex rx_lock;
	const struct vidcodec *vc_dec = nullptr;
	struct viddec_state *dec = nullptr;
	int pt_rx = -1;
	struct list dec_filtl = LIST_INIT;
	const struct vidisp *vd = nullptr;
	struct vidisp_st *vidisp = nullptr;
	bool rx_ts_set = false;
	// The low 32 bits of rx_ts_ext equal rx_ts_last once rx_ts_set is true; both move forward by
	// the same delta.
	uint32_t rx_ts_last = 0;
	uint64_t rx_ts_ext = 0;

	// Counters are bumped from different threads under different locks or none, hence the atomics.
	struct {
		std::atomic<uint64_t> frames_encoded{0}, keyframes_encoded{0}, packets_sent{0}, packets_dropped{0},
			keyframe_requests{0}, nack_resent{0}, nack_missing{0}, frames_decoded{0}, keyframes_decoded{0},
			decode_errors{0}, ts_discarded{0}, pli_sent{0}, feedback_errors{0};
	} st;

	video_err_h *errh = nullptr;
	void *arg = nullptr;
};

namespace {

void stop_source(struct video *v)
{
	struct vidsrc_st *old;
	{
		std::lock_guard g(v->enc_lock);
		old = v->vsrc;
		v->vsrc = nullptr;
		v->vs = nullptr;
	}
	// Releasing the source joins its thread, which may be waiting for the
	// encoder mutex: never hold it here.
	mem_deref(old);
}

// Sets the stop flag under the queue mutex, then joins without it, because the thread needs that
// mutex to wake and leave its loop. Packets still queued are discarded, and the resend list goes
// with them, so a later start begins empty.
void stop_tx_thread(struct video *v)
{
	{
		std::lock_guard g(v->tx_lock);
		if (!v->thr_valid)
			return;
		v->tx_stop = true;
	}
	v->tx_cond.notify_all();
	(void)thrd_join(v->thr, nullptr);
	std::lock_guard g(v->tx_lock);
	v->thr_valid = false;
	v->tx_stop = false;
	v->sendq.clear();
	v->sent.clear();
}

// Taking the receive mutex waits for a recv_handler that is drawing a frame, so the display is not
// released while in use.
void stop_display(struct video *v)
{
	std::lock_guard g(v->rx_lock);
	v->vidisp = static_cast<struct vidisp_st *>(mem_deref(v->vidisp));
	v->vd = nullptr;
}

void video_destructor(void *arg)
{
	auto *v = static_cast<struct video *>(arg);
	// Must come first: it joins the transmit thread, which uses the stream, and releases the
	// source, whose thread uses the encoder and the filters freed below.
	video_stop(v);
	list_flush(&v->enc_filtl);
	list_flush(&v->dec_filtl);
	mem_deref(v->enc);
	mem_deref(v->dec);
	mem_deref(v->strm);
	// Released after both filter lists, whose entries were created with this context.
	mem_deref(v->filt_ctx);
	// mem_deref gives back only raw memory, so the C++ members are destroyed by hand, after their
	// last use.
	v->~video();
}

// Lays the packet into mb after the RTP header's room.
void fill(struct mbuf *mb, const TxPacket &p)
{
	// The transmit thread reuses one buffer, so the end must go back too, or a short packet would
	// keep the tail of a longer one.
	mbuf_rewind(mb);
	// The end moves before the position so that the position never lies beyond it. For 1000 bytes
	// of data the result is position 16 and end 1016: the payload is what is left to read, and the
	// sender can step back to write the header.
	mbuf_set_end(mb, RTP_RESERVE);
	mbuf_set_pos(mb, RTP_RESERVE);
	(void)mbuf_write_mem(mb, p.data.data(), p.data.size());
	mbuf_set_pos(mb, RTP_RESERVE);
}

// "Video TX": sends queued packets at the configured rate (a token bucket
// of burst_bits; unpaced at rate 0) and keeps each sent one for resends.
int tx_thread(void *arg)
{
	auto *v = static_cast<struct video *>(arg);
	struct mbuf *mb = mbuf_alloc(RTP_RESERVE + PKT_SIZE + 64);
	const double rate = v->cfg.send_bitrate;
	// The floor of 8 * (1200 + 16 + 64) = 10240 bits matters because the budget never grows past
	// the burst: with a smaller burst, a full 1200-byte packet (9600 bits) could never be afforded
	// and the queue would stall.
	const double burst = std::max<double>(
		v->cfg.burst_bits ? v->cfg.burst_bits : rate / 10, 8.0 * (PKT_SIZE + RTP_RESERVE + 64));
	// Starts full. At 1000000 bit/s with burst_bits 0 the burst is 100000 bits: ten 1200-byte
	// packets leave at once, using 96000, and the eleventh waits (9600 - 4000) / 1000000 = 5.6 ms,
	// less the time already gone by.
	double budget = burst;
	Clock::time_point last = Clock::now();
	std::unique_lock g(v->tx_lock);
	while (!v->tx_stop && mb) {
		if (v->sendq.empty()) {
			v->tx_cond.wait(g);
			continue;
		}
		// Only the payload is charged to the budget; the RTP header and lower layers are not
		// counted.
		const double bits = 8.0 * (double)v->sendq.front().data.size();
		if (rate > 0) {
			const Clock::time_point now = Clock::now();
			budget = std::min(burst, budget + std::chrono::duration<double>(now - last).count() * rate);
			// Updated on each pass, even when the packet must still wait, so the same time is
			// never credited twice.
			last = now;
			if (budget < bits) {
				// May end early on a new packet or a spurious wakeup; the loop then refills the
				// budget and works out the remaining wait again.
				v->tx_cond.wait_for(g, std::chrono::duration<double>((bits - budget) / rate));
				continue;
			}
			budget -= bits;
		}
		TxPacket p = std::move(v->sendq.front());
		v->sendq.pop_front();
		// The send runs without the queue mutex, so the encoder can go on queueing and resend can
		// search the list meanwhile.
		g.unlock();
		fill(mb, p);
		struct rtp_sock *rtp = stream_rtp_sock(v->strm);
		// The sequence number is read on both sides of the send because success alone does not
		// count as sent: if it has not moved, the packet is neither counted nor kept for
		// resending.
		const uint16_t before = rtp_sess_seq(rtp);
		const int err = stream_send(v->strm, false, p.marker, -1, p.ts, mb);
		const uint16_t after = rtp_sess_seq(rtp);
		if (err)
			dbg_printf(DBG_DEBUG, "video: send error (%m)\n", err);
		else if (after != before)
			v->st.packets_sent.fetch_add(1);
		g.lock();
		// Only this thread sends on the stream: a moved number is ours.
		if (after != before) {
			p.seq = after;
			v->sent.push_back(std::move(p));
			while (v->sent.size() > VIDEO_TX_HISTORY)
				v->sent.pop_front();
		}
	}
	g.unlock();
	mem_deref(mb);
	return 0;
}

// Does nothing if the thread already runs, so restarting only the source keeps the queue and the
// resend list.
int start_tx_thread(struct video *v)
{
	std::lock_guard g(v->tx_lock);
	if (v->thr_valid)
		return 0;
	v->tx_stop = false;
	const int err = thread_create_name(&v->thr, "Video TX", tx_thread, v);
	if (!err)
		v->thr_valid = true;
	return err;
}

// Encoder output: one packet into the transmit queue.
int packet_handler(
	bool marker, uint64_t rtp_ts, const uint8_t *hdr, size_t hdr_len, const uint8_t *pld, size_t pld_len, void *arg)
{
	auto *v = static_cast<struct video *>(arg);
	TxPacket p;
	p.marker = marker;
	// Keeps the low 32 bits, as RTP timestamps wrap; the 64-bit sum from src_frame can exceed
	// them.
	p.ts = (uint32_t)rtp_ts;
	try {
		p.data.reserve(hdr_len + pld_len);
		if (hdr && hdr_len)
			p.data.insert(p.data.end(), hdr, hdr + hdr_len);
		if (pld && pld_len)
			p.data.insert(p.data.end(), pld, pld + pld_len);
	} catch (const std::bad_alloc &) {
		// An exception must not pass through the codec that called this handler, so it becomes an
		// error code.
		return RV_ENOMEM;
	}
	{
		std::lock_guard g(v->tx_lock);
		// When the queue is full the newest packet is dropped and the encoder still sees success,
		// so encoding goes on and the loss shows only in packets_dropped.
		if (v->sendq.size() >= VIDEO_TX_QUEUE) {
			v->st.packets_dropped.fetch_add(1);
			return 0;
		}
		v->sendq.push_back(std::move(p));
	}
	v->tx_cond.notify_one();
	return 0;
}

// Source thread: filters, then encodes one frame.
void src_frame(struct vidframe *frame, uint64_t timestamp, void *arg)
{
	auto *v = static_cast<struct video *>(arg);
	std::lock_guard g(v->enc_lock);
	if (!frame || !v->enc || !v->vc_enc || !v->vc_enc->ench)
		return;
	// Filters run in list order and may change both the frame and its timestamp. A failing one
	// drops the frame before kf_req is read, so a pending key frame request survives.
	for (struct le *le = v->enc_filtl.head; le; le = le->next) {
		auto *fs = static_cast<struct vidfilt_enc_st *>(le->data);
		if (fs->vf && fs->vf->ench) {
			const int err = fs->vf->ench(fs, frame, &timestamp);
			if (err) {
				dbg_printf(DBG_WARNING, "video: encode filter '%s' failed (%m)\n", fs->vf->name, err);
				return;
			}
		}
	}
	// Cleared before encoding, so a request that arrives while the encoder runs stays set for the
	// next frame. If the encoder fails, the request taken here is put back.
	const bool key = v->kf_req.exchange(false);
	// Microseconds to 90 kHz units, exact.
	const uint64_t ts = v->ts_base + timestamp / 1000000 * VIDEO_SRATE + timestamp % 1000000 * 9 / 100;
	const int err = v->vc_enc->ench(v->enc, key, frame, ts);
	if (err) {
		dbg_printf(DBG_WARNING, "video: encode error (%m)\n", err);
		if (key)
			v->kf_req = true;
		return;
	}
	v->st.frames_encoded.fetch_add(1);
	if (key)
		v->st.keyframes_encoded.fetch_add(1);
}

void src_error(int err, void *arg)
{
	auto *v = static_cast<struct video *>(arg);
	dbg_printf(DBG_WARNING, "video: source error (%m)\n", err);
	if (v->errh)
		v->errh(err, "video source error", v->arg);
}

void feedback_failed(struct video *v, const char *what, int err)
{
	v->st.feedback_errors.fetch_add(1);
	dbg_printf(DBG_WARNING, "video: failed to send RTCP %s: %m\n", what, err);
}

void send_pli(struct video *v, uint32_t media_ssrc)
{
	const int err = rtcp_send_pli(stream_rtp_sock(v->strm), media_ssrc);
	if (err)
		feedback_failed(v, "PLI", err);
	else
		v->st.pli_sent.fetch_add(1);
}

// Resends the packet with that sequence number from the packet list.
void resend(struct video *v, uint16_t seq)
{
	TxPacket p;
	{
		std::lock_guard g(v->tx_lock);
		auto it =
			std::find_if(v->sent.begin(), v->sent.end(), [seq](const TxPacket &s) { return s.seq == seq; });
		if (it == v->sent.end()) {
			v->st.nack_missing.fetch_add(1);
			dbg_printf(DBG_DEBUG, "video: nack: packet %u no longer kept\n", (unsigned)seq);
			return;
		}
		// Copied under the mutex because tx_thread may drop the list entry at any moment; the
		// resend itself then runs unlocked.
		p = *it;
	}
	struct mbuf *mb = mbuf_alloc(RTP_RESERVE + p.data.size());
	if (!mb)
		return;
	fill(mb, p);
	// Repeats the original sequence number, timestamp and marker, so the receiver can put the
	// packet into its gap.
	const int err = stream_resend(v->strm, p.seq, false, p.marker, -1, p.ts, mb);
	mem_deref(mb);
	if (err)
		dbg_printf(DBG_DEBUG, "video: resend of %u failed (%m)\n", (unsigned)seq, err);
	else
		v->st.nack_resent.fetch_add(1);
}

// A NACK names one lost packet and a bitmap of the 16 after it: pid 100 with blp 0x0005 resends
// 100, 101 and 103. The cast makes numbers wrap, so bit 0 after pid 65535 means packet 0.
void resend_nack(struct video *v, uint16_t pid, uint16_t blp)
{
	resend(v, pid);
	for (unsigned i = 0; i < 16; ++i) {
		if (blp & (1u << i))
			resend(v, (uint16_t)(pid + i + 1));
	}
}

void keyframe_request(struct video *v, const char *what)
{
	dbg_printf(DBG_DEBUG, "video: key frame requested (%s)\n", what);
	v->st.keyframe_requests.fetch_add(1);
	v->kf_req = true;
}

// Feedback about a media source other than ours is ignored; 0 (some
// senders leave it unset) counts as ours.
bool about_us(const struct video *v, uint32_t ssrc)
{
	return !ssrc || ssrc == rtp_sess_ssrc(stream_rtp_sock(v->strm));
}

void rtcp_handler(struct stream *, struct rtcp_msg *msg, void *arg)
{
	auto *v = static_cast<struct video *>(arg);
	if (!msg)
		return;
	switch (msg->hdr.pt) {
	case RTCP_FIR:
		keyframe_request(v, "FIR");
		break;
	case RTCP_NACK:
		resend_nack(v, msg->r.nack.fsn, msg->r.nack.blp);
		break;
	// For feedback packets the header's count field carries the message format, which is why it is
	// compared with the PLI, FIR and generic NACK codes.
	case RTCP_PSFB:
		if (msg->hdr.count == RTCP_PSFB_PLI && about_us(v, msg->r.fb.ssrc_media)) {
			keyframe_request(v, "PLI");
		} else if (msg->hdr.count == RTCP_PSFB_FIR) {
			// A FIR names its targets in its own entries, so these are searched for our SSRC
			// instead of testing ssrc_media. One match is enough, however many entries repeat it.
			const uint32_t ours = rtp_sess_ssrc(stream_rtp_sock(v->strm));
			for (uint32_t i = 0; i < msg->r.fb.n; ++i) {
				if (msg->r.fb.fci.firv && msg->r.fb.fci.firv[i].ssrc == ours) {
					keyframe_request(v, "FIR");
					break;
				}
			}
		}
		break;
	case RTCP_RTPFB:
		if (msg->hdr.count == RTCP_RTPFB_GNACK && about_us(v, msg->r.fb.ssrc_media) && msg->r.fb.fci.gnackv) {
			for (uint32_t i = 0; i < msg->r.fb.n; ++i)
				resend_nack(v, msg->r.fb.fci.gnackv[i].pid, msg->r.fb.fci.gnackv[i].blp);
		}
		break;
	default:
		break;
	}
}

void recv_handler(const struct rtp_header *hdr, struct rtpext *, size_t, struct mbuf *mb, unsigned lostc, bool reset,
	bool *, void *arg)
{
	auto *v = static_cast<struct video *>(arg);
	if (!hdr || !mb)
		return;
	// The jitter buffer asked for missing packets when it saw the gap; one
	// still missing at playout spoils the picture until a key frame.
	if (lostc)
		send_pli(v, hdr->ssrc);
	// Held through decoding and display, so the decoder, filters and display cannot be swapped
	// under a frame. The PLI above goes out before it is taken.
	std::unique_lock g(v->rx_lock);
	if (reset)
		v->rx_ts_set = false;
	uint64_t ts_ext;
	if (!v->rx_ts_set) {
		v->rx_ts_set = true;
		v->rx_ts_last = hdr->ts;
		v->rx_ts_ext = hdr->ts;
		ts_ext = hdr->ts;
	} else {
		// The signed difference gives the shorter way round the 32-bit circle: from 0xFFFFFF00 to
		// 0x00000100 it is +512, and the extended value grows past 2^32 instead of falling back.
		const auto delta = (int32_t)(hdr->ts - v->rx_ts_last);
		// An older packet from before a wrap, such as 0xFFFFFF00 after 0x00000100 (delta -512). In
		// the first cycle the extended value would drop below zero, so the packet is discarded
		// before it reaches the decoder.
		if (delta < 0 && hdr->ts > v->rx_ts_last) {
			v->st.ts_discarded.fetch_add(1);
			dbg_printf(
				DBG_WARNING, "video: rtp timestamp wraps backwards (delta = %d) -- discard\n", delta);
			return;
		}
		if (delta > 0) {
			v->rx_ts_ext += (uint64_t)delta;
			v->rx_ts_last = hdr->ts;
			ts_ext = v->rx_ts_ext;
		} else {
			// A late timestamp without a wrap is placed behind the newest one, which stays the
			// reference: 7000 after 10000 gives the extended value less 3000. Equal timestamps, as
			// for packets of one frame, give the same value.
			ts_ext = v->rx_ts_ext - (uint64_t)(-(int64_t)delta);
		}
	}
	if (!v->dec || !v->vc_dec || !v->vc_dec->dech)
		return;
	struct vidframe frame = {};
	bool intra = false;
	// Measured before decoding, since the decoder reads from mb and may move its position.
	const size_t len = mbuf_get_left(mb);
	const int err = v->vc_dec->dech(v->dec, &frame, &intra, hdr->m, hdr->seq, mb);
	if (err) {
		v->st.decode_errors.fetch_add(1);
		dbg_printf(DBG_WARNING, "video: decode error (seq=%u, %u bytes): %m\n", (unsigned)hdr->seq,
			(unsigned)len, err);
		// The PLI is a network send, so the receive mutex is given up first.
		g.unlock();
		send_pli(v, hdr->ssrc);
		return;
	}
	// The decoder is fed packet by packet and leaves the frame empty until it has a picture to
	// show.
	if (!frame.data[0])
		return;
	v->st.frames_decoded.fetch_add(1);
	if (intra)
		v->st.keyframes_decoded.fetch_add(1);
	uint64_t ts = video_calc_timebase_timestamp(ts_ext);
	for (struct le *le = v->dec_filtl.head; le; le = le->next) {
		auto *fs = static_cast<struct vidfilt_dec_st *>(le->data);
		if (fs->vf && fs->vf->dech) {
			const int ferr = fs->vf->dech(fs, &frame, &ts);
			if (ferr) {
				dbg_printf(DBG_WARNING, "video: decode filter '%s' failed (%m)\n", fs->vf->name, ferr);
				return;
			}
		}
	}
	if (v->vidisp && v->vd && v->vd->disph)
		(void)v->vd->disph(v->vidisp, v->peer.c_str(), &frame, ts);
}

// Handles a payload type seen on a received packet. One that is not among the local formats, or
// has no codec attached, is refused; one that differs from the current type switches the decoder.
int pt_handler(uint8_t pt, struct mbuf *, uint32_t, void *arg)
{
	auto *v = static_cast<struct video *>(arg);
	const struct sdp_format *lc = sdp_media_lformat(stream_sdpmedia(v->strm), pt);
	if (!lc || !lc->data)
		return RV_ENOENT;
	int cur;
	{
		// Held only for the read, because video_decoder_set locks the same non-recursive mutex.
		std::lock_guard g(v->rx_lock);
		cur = v->pt_rx;
	}
	if (cur == pt)
		return 0;
	dbg_printf(DBG_INFO, "Video decoder changed payload %d -> %u\n", cur, (unsigned)pt);
	return video_decoder_set(v, static_cast<const struct vidcodec *>(lc->data), pt, lc->rparams);
}

struct vidfilt_prm filter_prm(const struct video *v)
{
	struct vidfilt_prm p = {};
	p.width = v->cfg.width;
	p.height = v->cfg.height;
	p.fmt = v->cfg.enc_fmt;
	p.fps = v->fps;
	return p;
}

} // namespace

int video_alloc(struct video **vp, struct list *streaml, const struct stream_param *prm, const struct config *cfg,
	struct account *acc, struct sdp_session *sdp_sess, const struct mnat *mnat, struct mnat_sess *mnat_sess,
	const struct menc *menc, struct menc_sess *menc_sess, const char *content, const struct list *vidcodecl,
	bool offerer, video_err_h *errh, void *arg)
{
	if (!vp || !cfg)
		return RV_EINVAL;
	void *mem = mem_zalloc(sizeof(struct video), video_destructor);
	if (!mem)
		return RV_ENOMEM;
	struct video *v;
	try {
		v = new (mem) struct video;
	} catch (const std::bad_alloc &) {
		mem_deref(mem);
		return RV_ENOMEM;
	}
	v->cfg = cfg->video;
	v->fps = cfg->video.fps;
	v->errh = errh;
	v->arg = arg;

	struct stream_rtp_conf rc = {};
	rc.rtp_tos = cfg->avt.rtp_tos;
	rc.rtpv_tos = cfg->avt.rtpv_tos;
	rc.port_min = (uint16_t)cfg->avt.rtp_ports.min;
	rc.port_max = (uint16_t)cfg->avt.rtp_ports.max;
	rc.audio = {cfg->avt.audio.jbtype, cfg->avt.audio.jbuf_del.min, cfg->avt.audio.jbuf_del.max,
		cfg->avt.audio.jbuf_sz};
	rc.video = {cfg->avt.video.jbtype, cfg->avt.video.jbuf_del.min, cfg->avt.video.jbuf_del.max,
		cfg->avt.video.jbuf_sz};
	rc.rtp_stats = cfg->avt.rtp_stats;
	rc.rxmode_thread = false;
	int err = stream_alloc(&v->strm, streaml, prm, &rc, sdp_sess, MEDIA_VIDEO, mnat, mnat_sess, menc, menc_sess,
		offerer, recv_handler, rtcp_handler, pt_handler, v);
	if (err) {
		mem_deref(v);
		return err;
	}
	struct sdp_media *m = stream_sdpmedia(v->strm);
	if (vidcodecl) {
		for (struct le *le = vidcodecl->head; le && !err; le = le->next) {
			// The codec itself is stored as the format's data, which pt_handler casts back to find
			// the decoder for a payload type.
			auto *vc = static_cast<struct vidcodec *>(le->data);
			err = sdp_format_add(nullptr, m, false, vc->pt, vc->name, VIDEO_SRATE, 1, vc->fmtp_ench,
				vc->fmtp_cmph, vc, false, "%s", vc->fmtp ? vc->fmtp : "");
		}
	}
	if (!err)
		err = sdp_media_set_lattr(m, true, "framerate", "%.2f", v->fps);
	// The asterisk covers all payload types. rtcp_handler answers the NACK offered here with
	// resends and the PLI offered next with a key frame.
	if (!err)
		err = sdp_media_set_lattr(m, false, "rtcp-fb", "* nack");
	if (!err)
		err = sdp_media_set_lattr(m, false, "rtcp-fb", "* nack pli");
	if (!err && content && *content)
		err = sdp_media_set_lattr(m, true, "content", "%s", content);
	if (err) {
		mem_deref(v);
		return err;
	}

	try {
		if (acc && account_vidsrc_mod(acc) && *account_vidsrc_mod(acc)) {
			v->src_mod = account_vidsrc_mod(acc);
			// An account that names a module but no device gets an empty device, not the
			// configured one, which goes with the configured module. The display below follows the
			// same rule.
			v->src_dev = account_vidsrc_dev(acc) ? account_vidsrc_dev(acc) : "";
			dbg_printf(DBG_INFO, "video: using account specific source: (%s,%s)\n", v->src_mod.c_str(),
				v->src_dev.c_str());
		} else {
			v->src_mod = v->cfg.src_mod;
			v->src_dev = v->cfg.src_dev;
		}
		if (acc && account_vidisp_mod(acc) && *account_vidisp_mod(acc)) {
			v->disp_mod = account_vidisp_mod(acc);
			v->disp_dev = account_vidisp_dev(acc) ? account_vidisp_dev(acc) : "";
			dbg_printf(DBG_INFO, "video: using account specific display: (%s,%s)\n", v->disp_mod.c_str(),
				v->disp_dev.c_str());
		} else {
			v->disp_mod = v->cfg.disp_mod;
			v->disp_dev = v->cfg.disp_dev;
		}
	} catch (const std::bad_alloc &) {
		mem_deref(v);
		return RV_ENOMEM;
	}
	uint32_t r = 0;
	(void)rand_u32(&r);
	// RTP timestamps should start at a random offset; src_frame adds this one to each frame's
	// time.
	v->ts_base = r;
	*vp = v;
	return 0;
}

// Applies the negotiated format and direction. The two directions are handled independently, so
// transmit is still started when receive fails; if both fail, the receive error is returned.
int video_update(struct video *v, const char *peer)
{
	if (!v)
		return RV_EINVAL;
	struct sdp_media *m = stream_sdpmedia(v->strm);
	const struct sdp_format *sc = sdp_media_rformat(m, nullptr);
	// No usable remote format counts as video being off, not as an error.
	if (sdp_media_disabled(m) || !sc || !sc->data) {
		dbg_printf(DBG_INFO, "video: video stream is disabled..\n");
		video_stop(v);
		return 0;
	}
	auto *vc = static_cast<const struct vidcodec *>(sc->data);
	const enum sdp_dir dir = sdp_media_dir(m);
	int err = 0;
	if (dir & SDP_RECVONLY) {
		err = video_decoder_set(v, vc, sc->pt, sc->params);
		if (!err)
			err = video_start_display(v, peer);
		// Packets are let in only once both decoder and display are ready.
		if (!err)
			(void)stream_enable_rx(v->strm, true);
	} else {
		(void)stream_enable_rx(v->strm, false);
		stop_display(v);
	}
	int txerr = 0;
	if (dir & SDP_SENDONLY) {
		txerr = video_encoder_set(v, vc, sc->pt, sc->params);
		if (!txerr)
			txerr = video_start_source(v);
	} else {
		stop_source(v);
		stop_tx_thread(v);
		(void)stream_enable_tx(v->strm, false);
	}
	if (err || txerr)
		dbg_printf(DBG_WARNING, "video: start error (%m)\n", err ? err : txerr);
	return err ? err : txerr;
}

// Works from the source downwards, so no new frames are encoded while the transmit thread is being
// ended. The encoder and decoder are kept, so video_update can start again with them; only the
// destructor frees them.
void video_stop(struct video *v)
{
	if (!v)
		return;
	stop_source(v);
	stop_tx_thread(v);
	(void)stream_enable_tx(v->strm, false);
	(void)stream_enable_rx(v->strm, false);
	stop_display(v);
}

int video_encoder_set(struct video *v, const struct vidcodec *vc, int pt_tx, const char *params)
{
	if (!v || !vc)
		return RV_EINVAL;
	if (!vc->encupdh) {
		dbg_printf(DBG_INFO, "video: vidcodec '%s' has no encoder\n", vc->name);
		// Kept because vc becomes null when the search fails and the warning still needs the name.
		const char *name = vc->name;
		vc = vidcodec_find_encoder(uacore_vidcodecl(), name);
		if (!vc) {
			dbg_printf(DBG_WARNING, "video: could not find encoder (%s)\n", name);
			return RV_ENOENT;
		}
	}
	std::lock_guard g(v->enc_lock);
	// State belongs to the codec that made it, so a change of codec frees it first. With the same
	// codec, encupdh receives the existing state to update.
	if (vc != v->vc_enc) {
		v->enc = static_cast<struct videnc_state *>(mem_deref(v->enc));
		v->vc_enc = vc;
	}
	struct videnc_param prm = {};
	prm.bitrate = v->cfg.bitrate;
	prm.pktsize = PKT_SIZE;
	prm.fps = v->fps;
	dbg_printf(DBG_INFO, "Set video encoder: %s %s (%u bit/s, %.2f fps)\n", vc->name,
		vc->variant ? vc->variant : "", prm.bitrate, prm.fps);
	const int err = vc->encupdh(&v->enc, vc, &prm, params, packet_handler, v);
	if (err) {
		dbg_printf(DBG_WARNING, "video: encoder alloc: %m\n", err);
		return err;
	}
	try {
		// Remembered so that video_sdp_attr_decode can set up the encoder again with a new frame
		// rate.
		v->enc_params = params ? params : "";
	} catch (const std::bad_alloc &) {
		return RV_ENOMEM;
	}
	v->pt_tx = pt_tx;
	// The peer cannot be assumed to decode from the middle of a stream with new settings, so the
	// next frame is asked to be a key frame.
	v->kf_req = true;
	stream_set_srate(v->strm, VIDEO_SRATE, 0);
	stream_update_encoder(v->strm, pt_tx);
	return 0;
}

int video_decoder_set(struct video *v, const struct vidcodec *vc, int pt_rx, const char *params)
{
	if (!v || !vc)
		return RV_EINVAL;
	if (!vc->decupdh) {
		dbg_printf(DBG_INFO, "video: vidcodec '%s' has no decoder\n", vc->name);
		const char *name = vc->name;
		vc = vidcodec_find_decoder(uacore_vidcodecl(), name);
		if (!vc) {
			dbg_printf(DBG_WARNING, "video: could not find decoder (%s)\n", name);
			return RV_ENOENT;
		}
	}
	std::lock_guard g(v->rx_lock);
	if (vc != v->vc_dec) {
		v->dec = static_cast<struct viddec_state *>(mem_deref(v->dec));
		v->vc_dec = vc;
	}
	dbg_printf(DBG_INFO, "Set video decoder: %s %s\n", vc->name, vc->variant ? vc->variant : "");
	const int err = vc->decupdh(&v->dec, vc, params);
	if (err) {
		dbg_printf(DBG_WARNING, "video: decoder alloc: %m\n", err);
		return err;
	}
	// Recorded only after success: after a failure pt_handler still sees a different type and
	// tries again.
	v->pt_rx = pt_rx;
	stream_set_srate(v->strm, 0, VIDEO_SRATE);
	return 0;
}

int video_start_source(struct video *v)
{
	if (!v)
		return RV_EINVAL;
	const struct vidsrc *vs = vidsrc_find(uacore_vidsrcl(), v->src_mod.c_str());
	if (!vs || !vs->alloch) {
		dbg_printf(DBG_WARNING, "video: no video source '%s'\n", v->src_mod.c_str());
		return RV_ENOENT;
	}
	// The old source is gone before the filter list is rebuilt, so no frame passes through
	// half-built filters.
	stop_source(v);
	{
		std::lock_guard g(v->enc_lock);
		list_flush(&v->enc_filtl);
		struct vidfilt_prm fp = filter_prm(v);
		for (struct le *le = list_head(uacore_vidfiltl()); le; le = le->next)
			(void)vidfilt_enc_append(
				&v->enc_filtl, &v->filt_ctx, static_cast<struct vidfilt *>(le->data), &fp, v);
	}
	// Running before the source is opened, so the first encoded packets already have a sender.
	int err = start_tx_thread(v);
	if (err)
		return err;
	struct vidsrc_prm sp = {};
	sp.fps = v->fps;
	sp.fmt = v->cfg.enc_fmt;
	const struct vidsz size = {v->cfg.width, v->cfg.height};
	struct vidsrc_st *st = nullptr;
	// Called without the encoder mutex, because the source may deliver frames to src_frame before
	// this returns, and src_frame takes that mutex.
	err = vs->alloch(&st, vs, &sp, &size, v->src_dev.c_str(), src_frame, src_error, v);
	if (err) {
		dbg_printf(DBG_WARNING, "video: could not set source to [%u x %u] %m\n", size.w, size.h, err);
		return err;
	}
	{
		std::lock_guard g(v->enc_lock);
		v->vsrc = st;
		v->vs = vs;
		v->kf_req = true;
	}
	(void)stream_enable_tx(v->strm, true);
	return 0;
}

int video_start_display(struct video *v, const char *peer)
{
	if (!v)
		return RV_EINVAL;
	const struct vidisp *vd = vidisp_find(uacore_vidispl(), v->disp_mod.c_str());
	if (!vd || !vd->alloch) {
		dbg_printf(DBG_WARNING, "video: no video display '%s'\n", v->disp_mod.c_str());
		return RV_ENOENT;
	}
	struct vidisp_prm dp = {};
	dp.fullscreen = v->cfg.fullscreen;
	struct vidisp_st *st = nullptr;
	// The new display is opened before the old one is released and outside the receive mutex, so a
	// failure leaves the old one in place and opening does not hold up decoding.
	const int err = vd->alloch(&st, vd, &dp, v->disp_dev.c_str(), v);
	if (err) {
		dbg_printf(DBG_WARNING, "video: could not start display (%m)\n", err);
		return err;
	}
	std::lock_guard g(v->rx_lock);
	mem_deref(v->vidisp);
	// vidisp and vd change together under the mutex, since recv_handler calls the handler of one
	// with the state of the other.
	v->vidisp = st;
	v->vd = vd;
	try {
		v->peer = peer ? peer : "";
	} catch (const std::bad_alloc &) {
		return RV_ENOMEM;
	}
	list_flush(&v->dec_filtl);
	struct vidfilt_prm fp = filter_prm(v);
	for (struct le *le = list_head(uacore_vidfiltl()); le; le = le->next)
		(void)vidfilt_dec_append(&v->dec_filtl, &v->filt_ctx, static_cast<struct vidfilt *>(le->data), &fp, v);
	return 0;
}

struct stream *video_strm(const struct video *v)
{
	return v ? v->strm : nullptr;
}

// Takes over the frame rate the peer announced. A running encoder is updated at once, but the
// source and the filters see the new rate only when they are next started.
int video_sdp_attr_decode(struct video *v)
{
	if (!v)
		return RV_EINVAL;
	const char *fr = sdp_media_rattr(stream_sdpmedia(v->strm), "framerate");
	if (!fr)
		return 0;
	char *end = nullptr;
	const double fps = std::strtod(fr, &end);
	// Rejects text without a leading number, NaN, infinity, zero, negatives and anything above
	// 240, keeping the previous rate. Text after the number is not looked at, so "25 fps" counts
	// as 25.
	if (end == fr || !std::isfinite(fps) || fps <= 0 || fps > FPS_MAX) {
		dbg_printf(DBG_INFO, "video: ignoring remote framerate '%s'\n", fr);
		return 0;
	}
	const struct vidcodec *vc;
	std::string params;
	int pt;
	{
		// Copies are taken because video_encoder_set locks this mutex itself and must be called
		// after it is released.
		std::lock_guard g(v->enc_lock);
		v->fps = fps;
		vc = v->vc_enc;
		params = v->enc_params;
		pt = v->pt_tx;
	}
	return vc ? video_encoder_set(v, vc, pt, params.c_str()) : 0;
}

double video_fps(const struct video *v)
{
	return v ? v->fps : 0;
}

// May differ from the negotiated entry, as the set functions replace a codec lacking an encoder or
// decoder with another of the same name. Null until one is set.
const struct vidcodec *video_codec(const struct video *v, bool tx)
{
	return v ? (tx ? v->vc_enc : v->vc_dec) : nullptr;
}

int video_get_stats(const struct video *v, struct video_stats *out)
{
	if (!v || !out)
		return RV_EINVAL;
	*out = {};
	// Each counter is read on its own without a lock, so under load the values may belong to
	// slightly different moments.
	out->frames_encoded = v->st.frames_encoded;
	out->keyframes_encoded = v->st.keyframes_encoded;
	out->packets_sent = v->st.packets_sent;
	out->packets_dropped = v->st.packets_dropped;
	out->keyframe_requests = v->st.keyframe_requests;
	out->nack_resent = v->st.nack_resent;
	out->nack_missing = v->st.nack_missing;
	out->frames_decoded = v->st.frames_decoded;
	out->keyframes_decoded = v->st.keyframes_decoded;
	out->decode_errors = v->st.decode_errors;
	out->ts_discarded = v->st.ts_discarded;
	out->pli_sent = v->st.pli_sent;
	out->feedback_errors = v->st.feedback_errors;
	return 0;
}
