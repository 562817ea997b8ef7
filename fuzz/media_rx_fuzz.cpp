// Fuzzes the audio receive path with a sequence of packets from a hostile
// or broken media peer: RTP datagrams through the session's receive
// accounting into the jitter buffer, playout into the audio receiver and
// its decoders (PCMU, PCMA, G.722, Opus) and telephone-event decoding, and
// RTCP reports on the same session's statistics. Time is a fake clock the
// input advances; no sockets, threads or timers.
//
// Input: one set-up byte, then steps, each an opcode byte and its operands:
//   0 len16 bytes          a raw datagram on the RTP socket
//   1 ssrc pt dseq dts16 flags [ts32] len payload
//                          an RTP packet built from deltas against the last
//                          one (ssrc and pt pick from small tables; flags:
//                          bit 0 marker, bit 1 a 32-bit timestamp follows)
//   2 ms                   advance the clock
//   3                      playout: take what is due and read one frame
//   4 len16 bytes          a raw datagram on the RTCP socket
//   5 kind a32 b32 c32     an SR, RR, SDES or BYE about the stream
//   6 srate                a new receive clock rate
//   7                      flush the jitter buffer
#include "rtp_int.h"

#include "fuzz_check.h"

#include <uacore/aurecv.h>
#include <uacore/codecs.h>
#include <uacore/conf.h>
#include <uacore/g711.h>
#include <uacore/mediareg.h>
#include <uacore/rxtrace.h>

#include <base/auframe.h>
#include <base/errnum.h>
#include <base/jbuf.h>
#include <base/list.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/rtp.h>
#include <base/sa.h>
#include <base/telev.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct list codecs = LIST_INIT;
const struct aucodec *pcmu, *pcma, *g722, *opus;
constexpr uint8_t PT_OPUS = 96, PT_TELEV = 101;
constexpr uint32_t SSRCS[4] = {0x11111111, 0x22222222, 0xfffffffe, 0};
constexpr uint8_t PTS[8] = {0, 8, 9, PT_OPUS, PT_TELEV, 13, 127, 72};

uint64_t now_ms;

uint64_t fake_clock(void *)
{
	return now_ms;
}

const struct aucodec *codec_of(uint8_t pt)
{
	switch (pt) {
	case 0:
		return pcmu;
	case 8:
		return pcma;
	case 9:
		return g722;
	case PT_OPUS:
		return opus;
	default:
		return nullptr;
	}
}

// What the stream and its audio hold between packets.
struct rx {
	struct rtp_sock *rs = nullptr;
	struct jbuf *jb = nullptr;
	struct aurecv *ar = nullptr;
	struct telev *tel = nullptr;
	struct config_audio cfg = {};
	struct audio_rx_trace trace;
	uint32_t srate = 8000;
	uint32_t ssrc = 0;
	bool first = false;
	bool reset_pending = false;
	int pt_last = -1;
	int32_t last_seq = -1;
	uint32_t slots = 0, max_ms = 0;
	uint32_t tel_ts = 0;
	bool tel_seen = false, tel_ended = false;
	uint32_t puts = 0; // packets the buffer took
	uint32_t gets = 0;
	// The RTP reception state of the sender, fed with the fake arrival
	// times (the session's own uses the stack clock).
	struct rtp_source src = {};
	bool src_set = false;
};

void set_srate(rx &r, uint32_t srate)
{
	r.srate = srate;
	rtcp_set_srate_rx(r.rs, srate);
	jbuf_set_srate(r.jb, srate);
}

// The payload-type handler of the audio stream: telephone events are
// decoded, a new codec replaces the decoder. True: the packet goes no
// further.
bool pt_changed(rx &r, uint8_t pt, struct mbuf *mb, uint32_t ts)
{
	if (pt == PT_TELEV) {
		int event = 0;
		bool end = false;
		const size_t pos = mb->pos;
		// An event (one timestamp) ends once, and starts no more after.
		if (mbuf_get_left(mb) >= 4 && (!r.tel_seen || ts != r.tel_ts)) {
			r.tel_seen = true;
			r.tel_ts = ts;
			r.tel_ended = false;
		}
		if (!telev_recv_ts(r.tel, mb, ts, &event, &end)) {
			if (event < 0 || event > 255 || r.tel_ended)
				abort();
			r.tel_ended = end;
		}
		mb->pos = pos;
		return true;
	}
	const struct aucodec *ac = codec_of(pt);
	if (!ac)
		return true;
	if (aurecv_payload_type(r.ar) != pt) {
		const struct aucodec *old = aurecv_codec(r.ar);
		if (old != ac && (!old || old->srate != ac->srate || old->ch != ac->ch)) {
			aurecv_stop(r.ar);
			aurecv_flush(r.ar);
			jbuf_flush(r.jb);
		}
		if (!aurecv_decoder_set(r.ar, ac, pt, ac->fmtp))
			set_srate(r, ac->crate);
	}
	return false;
}

void rtp_handler(const struct sa *, const struct rtp_header *hdr_in, struct mbuf *mb, void *arg)
{
	auto &r = *static_cast<rx *>(arg);
	struct rtp_header hdr = *hdr_in;
	if (hdr.ext && mbuf_get_left(mb) >= (size_t)hdr.x.len * 4)
		mb->pos += (size_t)hdr.x.len * 4;
	if (hdr.pt >= 64 && hdr.pt <= 95)
		return;
	// The arrival time in the fake clock, as the session computes it (it
	// leaves none for a source it could not add).
	if (hdr.ts_arrive)
		hdr.ts_arrive = now_ms * (r.srate / 1000);

	if (!r.src_set) {
		rtp_source_init_seq(&r.src, hdr.seq);
		r.src_set = true;
	}
	(void)rtp_source_update_seq(&r.src, hdr.seq);
	rtp_source_calc_jitter(&r.src, hdr.ts, (uint32_t)hdr.ts_arrive);

	if (!r.first) {
		r.ssrc = hdr.ssrc;
		r.first = true;
		r.last_seq = (uint16_t)(hdr.seq - 1);
	} else if (r.ssrc != hdr.ssrc) {
		jbuf_flush(r.jb);
		r.ssrc = hdr.ssrc;
		r.reset_pending = true;
		r.last_seq = (uint16_t)(hdr.seq - 1);
		r.pt_last = -1;
	}
	if (hdr.pt != r.pt_last || hdr.pt == PT_TELEV) {
		r.pt_last = hdr.pt;
		if (pt_changed(r, hdr.pt, mb, hdr.ts))
			return;
	}
	const uint32_t before = jbuf_packets(r.jb);
	struct jbuf_put_info info;
	const int err = jbuf_put_ex(r.jb, &hdr, mb, &info);
	if (!err)
		++r.puts;
	if (info.packets != jbuf_packets(r.jb))
		abort();
	// A put adds at most one packet; one that failed adds none (a put may
	// flush, for a new source or a sequence restart).
	if (info.packets > before + (err ? 0 : 1))
		abort();
}

// The stream's playout timer: every packet that is due, with the packets
// lost before it, to the audio receiver; then the player reads a frame.
void playout(rx &r)
{
	const uint32_t n = jbuf_packets(r.jb);
	for (uint32_t i = 0; i <= n; ++i) {
		struct rtp_header hdr;
		struct mbuf *mb = nullptr;
		const int gerr = jbuf_get(r.jb, &hdr, &mb);
		if (gerr != 0 && gerr != RV_EAGAIN)
			break;
		if (!mb)
			abort();
		if (++r.gets > r.puts)
			abort(); // more taken than were put
		unsigned lost = 0;
		const int32_t prev = r.last_seq;
		if (prev < 0) {
			r.last_seq = hdr.seq;
		} else if (hdr.seq != (uint16_t)prev) {
			const auto g = (uint16_t)(hdr.seq - (uint16_t)prev);
			if (g < 3000)
				lost = g - 1u;
			if (g <= 65435)
				r.last_seq = hdr.seq; // not a late one
		}
		if (r.reset_pending) {
			r.reset_pending = false;
			aurecv_reset(r.ar);
		}
		// The one-byte extensions lie just before the payload.
		struct rtpext extv[8];
		size_t extc = 0;
		const size_t ext_len = (size_t)hdr.x.len * 4;
		if (hdr.ext && hdr.x.type == RTPEXT_TYPE_MAGIC && ext_len && mb->pos >= ext_len) {
			struct mbuf ext = *mb;
			ext.pos = mb->pos - ext_len;
			ext.end = mb->pos;
			while (mbuf_get_left(&ext) && extc < 8 && !rtpext_decode(&extv[extc], &ext))
				++extc;
		}
		bool drop = gerr == RV_EAGAIN;
		aurecv_receive(r.ar, &hdr, extv, extc, mb, lost, &drop);
		mem_deref(mb);
	}
	const int32_t next = jbuf_next_play(r.jb);
	if (next < -100 || (next < 0 && next != -2 && next != -100))
		abort();

	static int16_t frame[AURECV_MAX_SAMPC * 2];
	struct auframe af;
	auframe_init(&af, AUFMT_S16LE, frame, 160 * (r.srate / 8000 ? r.srate / 8000 : 1), r.srate, 1);
	if (af.sampc > AURECV_MAX_SAMPC)
		af.sampc = AURECV_MAX_SAMPC;
	aurecv_read_frame(r.ar, &af);
}

void check_stats(rx &r)
{
	struct jbuf_stat js;
	if (jbuf_stats(r.jb, &js))
		abort();
	if (js.c_packets != jbuf_packets(r.jb) || js.c_packets > r.slots || js.c_delay > r.max_ms)
		abort();
	struct rtcp_stats st;
	const int err = rtcp_stats(r.rs, r.ssrc, &st);
	if (!err && (st.rx.lost > 0x7fffff || st.rx.lost < -0x800000))
		abort();
	(void)rtp_source_calc_lost(&r.src);
	(void)rtp_source_calc_fraction_lost(&r.src);
	struct aurecv_stats as;
	if (aurecv_stats(r.ar, &as))
		abort();
}

int encode_block(struct mbuf *mb, void *arg)
{
	return rtcp_rr_encode(mb, static_cast<const struct rtcp_rr *>(arg));
}

int encode_sdes(struct mbuf *mb, void *arg)
{
	return rtcp_sdes_encode(mb, *static_cast<const uint32_t *>(arg), 1, (int)RTCP_SDES_CNAME, "peer@host");
}

// An SR, RR, SDES or BYE from the peer; report blocks are about our SSRC.
void rtcp_step(rx &r, uint8_t kind, uint32_t a, uint32_t b, uint32_t c)
{
	struct mbuf *mb = mbuf_alloc(256);
	fuzz_check(!mb);
	struct rtcp_rr rr = {};
	rr.ssrc = rtp_sess_ssrc(r.rs);
	rr.fraction = (uint8_t)(a >> 24);
	rr.lost = (int32_t)(a << 8) >> 8;
	rr.last_seq = b;
	rr.jitter = c;
	rr.lsr = b ^ c;
	rr.dlsr = a;
	const uint32_t ssrc = SSRCS[kind >> 4 & 3];
	switch (kind & 3) {
	case 0:
		(void)rtcp_encode(mb, RTCP_SR, kind >> 6 & 1, ssrc, a, b, c, a ^ b, b ^ c, encode_block, &rr);
		break;
	case 1:
		(void)rtcp_encode(mb, RTCP_RR, kind >> 6 & 1, ssrc, encode_block, &rr);
		break;
	case 2:
		(void)rtcp_encode(mb, RTCP_SDES, 1, encode_sdes, (void *)&ssrc);
		break;
	default:
		(void)rtcp_encode(mb, RTCP_BYE, 1, &ssrc, (kind & 4) ? "gone" : nullptr);
		break;
	}
	mb->pos = 0;
	rtcp_recv_packet(r.rs, nullptr, mb);
	mem_deref(mb);
}

struct reader {
	const uint8_t *p;
	size_t left;
	bool get(void *out, size_t n)
	{
		if (left < n)
			return false;
		std::memcpy(out, p, n);
		p += n;
		left -= n;
		return true;
	}
	uint8_t u8() // 0 past the end
	{
		uint8_t v = 0;
		(void)get(&v, 1);
		return v;
	}
	uint16_t u16() { return (uint16_t)(u8() << 8 | u8()); }
	uint32_t u32() { return (uint32_t)u16() << 16 | u16(); }
};

void feed(struct rtp_sock *rs, reader &in, bool rtcp)
{
	const size_t len = std::min<size_t>(in.u16(), in.left);
	struct mbuf *mb = mbuf_alloc(len + 1);
	fuzz_check(!mb);
	(void)mbuf_write_mem(mb, in.p, len);
	in.p += len;
	in.left -= len;
	mb->pos = 0;
	if (rtcp)
		rtcp_recv_packet(rs, nullptr, mb);
	else
		rtp_recv_packet(rs, nullptr, mb);
	mem_deref(mb);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz_check(g711_module_init(&codecs));
	fuzz_check(g722_module_init(&codecs));
	fuzz_check(opus_module_init(&codecs, nullptr));
	pcmu = aucodec_find(&codecs, "PCMU", 8000, 1);
	pcma = aucodec_find(&codecs, "PCMA", 8000, 1);
	g722 = aucodec_find(&codecs, "G722", 0, 0);
	opus = aucodec_find(&codecs, "opus", 0, 0);
	fuzz_check(!pcmu || !pcma || !g722 || !opus);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	reader in{data, size};
	const uint8_t setup = in.u8();
	now_ms = 1000000;

	rx r;
	fuzz_check(rtp_open(&r.rs, AF_INET));
	r.rs->recvh = rtp_handler;
	r.rs->arg = &r;
	const uint32_t min_ms = 20u * (setup & 3), max_ms = min_ms + 40u * (setup >> 2 & 7);
	r.slots = 4u + (setup >> 5) * 4u;
	r.max_ms = max_ms;
	fuzz_check(jbuf_alloc(&r.jb, min_ms, max_ms, r.slots));
	fuzz_check(jbuf_set_type(r.jb, (setup & 0x80) ? JBUF_ADAPTIVE : JBUF_FIXED));
	jbuf_set_clock(r.jb, fake_clock, nullptr);
	r.cfg.buffer = {20, 160};
	r.cfg.silence = -35.0;
	r.cfg.adaptive = setup & 0x10;
	audio_rx_trace_init(&r.trace);
	fuzz_check(aurecv_alloc(&r.ar, &r.cfg, 960, 20));
	aurecv_set_audio_trace(r.ar, &r.trace);
	aurecv_set_extmap(r.ar, 1);
	fuzz_check(telev_alloc(&r.tel, 20));
	fuzz_check(telev_set_srate(r.tel, 8000));
	set_srate(r, 8000);

	uint16_t seq = 0;
	uint32_t ts = 0;
	unsigned steps = 0;
	while (in.left && ++steps < 4096) {
		switch (in.u8() & 7) {
		case 0:
			feed(r.rs, in, false);
			break;
		case 1: {
			uint8_t pkt[12 + 255] = {};
			const uint32_t ssrc = SSRCS[in.u8() & 3];
			const uint8_t pt = PTS[in.u8() & 7];
			seq = (uint16_t)(seq + (int8_t)in.u8());
			ts += (uint32_t)(int32_t)(int16_t)in.u16() * 8u;
			const uint8_t flags = in.u8(), m = flags & 1;
			if (flags & 2)
				ts = in.u32();
			const size_t len = std::min<size_t>(in.u8(), in.left);
			pkt[0] = 0x80;
			pkt[1] = (uint8_t)(m << 7 | pt);
			pkt[2] = (uint8_t)(seq >> 8);
			pkt[3] = (uint8_t)seq;
			for (int i = 0; i < 4; ++i) {
				pkt[4 + i] = (uint8_t)(ts >> (24 - 8 * i));
				pkt[8 + i] = (uint8_t)(ssrc >> (24 - 8 * i));
			}
			(void)in.get(pkt + 12, len);
			struct mbuf *mb = mbuf_alloc(sizeof(pkt));
			fuzz_check(!mb);
			(void)mbuf_write_mem(mb, pkt, 12 + len);
			mb->pos = 0;
			rtp_recv_packet(r.rs, nullptr, mb);
			mem_deref(mb);
			break;
		}
		case 2:
			now_ms += in.u8();
			break;
		case 3:
			playout(r);
			break;
		case 4:
			feed(r.rs, in, true);
			break;
		case 5: {
			const uint8_t kind = in.u8();
			const uint32_t a = in.u32(), b = in.u32(), c = in.u32();
			rtcp_step(r, kind, a, b, c);
			break;
		}
		case 6: {
			static constexpr uint32_t RATES[4] = {8000, 16000, 48000, 1000};
			set_srate(r, RATES[in.u8() & 3]);
			break;
		}
		default:
			jbuf_flush(r.jb);
			break;
		}
		check_stats(r);
	}

	mem_deref(r.tel);
	mem_deref(r.ar);
	mem_deref(r.jb);
	mem_deref(r.rs);
	return 0;
}
