/*
 * Opens the RTP and RTCP socket pair and carries packets between it and the application. Sending
 * writes the header into room left in front of the payload and then reports the packet to the RTCP
 * session. Receiving separates RTCP from RTP on a shared port, parses the header, removes padding,
 * updates the session and last calls the application's handler. By then the session's lock is free
 * again, so handlers may call the statistics and feedback functions.
 */
#include "rtp_int.h"

#include <base/dbg.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/rand.h>
#include <base/udp.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace {

constexpr int LISTEN_ATTEMPTS = 64;

// The report timer is stopped before anything is released, because its callback uses rs and the
// sockets. This also cleans up after a failed rtp_open or rtp_listen.
void rtp_destructor(void *arg)
{
	auto *rs = static_cast<struct rtp_sock *>(arg);
	rtcp_sess_close(rs->rtcp);
	rs->rtcp = static_cast<struct rtcp_sess *>(mem_deref(rs->rtcp));
	rs->sock_rtp = static_cast<struct udp_sock *>(mem_deref(rs->sock_rtp));
	rs->sock_rtcp = static_cast<struct udp_sock *>(mem_deref(rs->sock_rtcp));
}

void udp_recv_rtp(const struct sa *src, struct mbuf *mb, void *arg)
{
	rtp_recv_packet(static_cast<struct rtp_sock *>(arg), src, mb);
}

void udp_recv_rtcp(const struct sa *src, struct mbuf *mb, void *arg)
{
	rtcp_recv_packet(static_cast<struct rtp_sock *>(arg), src, mb);
}

// The position must be at the payload, with RTP_HEADER_SIZE bytes free in front of it.
int send_packet(struct rtp_sock *rs, const struct sa *dst, bool ext, bool marker, uint8_t pt, uint16_t seq, uint32_t ts,
	struct mbuf *mb)
{
	if (!rs || !dst || !mb)
		return RV_EINVAL;
	// The payload type has seven bits; a larger value would run into the marker bit.
	if (pt > 127)
		return RV_EINVAL;
	if (mb->pos < RTP_HEADER_SIZE) {
		dbg_printf(DBG_WARNING, "rtp: rtp_send: buffer must have space for rtp header (pos=%u, end=%u)\n",
			(unsigned)mb->pos, (unsigned)mb->end);
		return RV_EBADMSG;
	}
	struct rtp_header hdr = {};
	hdr.ver = RTP_VERSION;
	hdr.ext = ext;
	hdr.m = marker;
	hdr.pt = pt;
	hdr.seq = seq;
	hdr.ts = ts;
	hdr.ssrc = rs->ssrc;

	mb->pos -= RTP_HEADER_SIZE;
	const size_t start = mb->pos;
	int err = rtp_hdr_encode(mb, &hdr);
	if (err)
		return err;
	mb->pos = start;
	err = udp_send(rs->sock_rtp, dst, mb);
	// Back to the payload even when the send failed, so the same buffer can be passed to
	// rtp_resend.
	mb->pos = start + RTP_HEADER_SIZE;
	return err;
}

} // namespace

// RTP takes an even port and RTCP the odd one above it, so the range must start even and span at
// least 2: 10000 to 10002 passes, 10001 to 10010 does not.
int rtp_port_range_check(uint16_t min_port, uint16_t max_port)
{
	if (min_port >= max_port || max_port - min_port < 2 || (min_port & 1))
		return RV_EINVAL;
	return 0;
}

// Creates the state without sockets; rtp_listen adds those. *rsp is written only on success.
int rtp_open(struct rtp_sock **rsp, int af)
{
	if (!rsp)
		return RV_EINVAL;
	auto *rs = static_cast<struct rtp_sock *>(mem_zalloc(sizeof(struct rtp_sock), rtp_destructor));
	if (!rs)
		return RV_ENOMEM;
	sa_init(&rs->local, af);
	uint16_t seq = 0;
	int err = rand_u32(&rs->ssrc);
	if (!err)
		err = rand_u16(&seq);
	if (!err)
		err = rtcp_sess_alloc(&rs->rtcp, rs);
	if (err) {
		mem_deref(rs);
		return err;
	}
	// Starting below 0x8000 leaves at least 32768 packets before the sequence number first wraps.
	rtp_sock_set_seq(rs, seq & 0x7fff);
	*rsp = rs;
	return 0;
}

int rtp_listen(struct rtp_sock **rsp, int proto, const struct sa *ip, uint16_t min_port, uint16_t max_port,
	bool enable_rtcp, rtp_recv_h *recvh, rtcp_recv_h *rtcph, void *arg)
{
	if (!rsp || !ip || !recvh)
		return RV_EINVAL;
	if (rtp_port_range_check(min_port, max_port))
		return RV_EINVAL;
	if (proto != IPPROTO_UDP)
		return RV_EPROTONOSUPPORT;

	struct rtp_sock *rs = nullptr;
	int err = rtp_open(&rs, sa_af(ip));
	if (err)
		return err;
	// Set before the sockets open, since packets can arrive as soon as they listen.
	rs->recvh = recvh;
	rs->rtcph = rtcph;
	rs->arg = arg;

	for (int i = 0; i < LISTEN_ATTEMPTS; ++i) {
		uint16_t r = 0;
		err = rand_u16(&r);
		if (err)
			break;
		// For 10000 to 10010, r = 7 gives 10007, rounded down to 10006, with RTCP on 10007. The
		// even minimum keeps the rounding inside the range, and since max_port itself is never
		// drawn, port + 1 does not pass it.
		const auto port = (uint16_t)((min_port + r % (max_port - min_port)) & 0xfffe);
		struct sa rtp = *ip, rtcp = *ip;
		sa_set_port(&rtp, port);
		sa_set_port(&rtcp, (uint16_t)(port + 1));

		// An earlier round may have opened the RTP socket and then failed on RTCP, so both are
		// released before the next try.
		rs->sock_rtp = static_cast<struct udp_sock *>(mem_deref(rs->sock_rtp));
		rs->sock_rtcp = static_cast<struct udp_sock *>(mem_deref(rs->sock_rtcp));
		err = udp_listen(&rs->sock_rtp, &rtp, udp_recv_rtp, rs);
		// Any failure to listen moves on to another port; the last error is what the caller gets.
		if (err)
			continue;
		if (enable_rtcp) {
			err = udp_listen(&rs->sock_rtcp, &rtcp, udp_recv_rtcp, rs);
			if (err)
				continue;
		}
		rs->local = rtp;
		*rsp = rs;
		return 0;
	}
	mem_deref(rs);
	return err ? err : RV_EADDRINUSE;
}

namespace {

int rebind_pair(struct rtp_sock *rs, const struct sa *ip, uint16_t port)
{
	struct sa a = *ip;
	sa_set_port(&a, port);
	int err = udp_rebind(rs->sock_rtp, &a);
	if (!err && rs->sock_rtcp) {
		sa_set_port(&a, (uint16_t)(port + 1));
		err = udp_rebind(rs->sock_rtcp, &a);
	}
	return err;
}

} // namespace

int rtp_rebind(struct rtp_sock *rs, const struct sa *ip, uint16_t min_port, uint16_t max_port)
{
	if (!rs || !ip || !rs->sock_rtp || !sa_isset(ip, SA_ADDR))
		return RV_EINVAL;
	if (rtp_port_range_check(min_port, max_port))
		return RV_EINVAL;

	uint16_t port = sa_port(&rs->local);
	// The present port is tried first, even if it lies outside the range. Only RV_EADDRINUSE leads
	// to random ports; another error ends the search.
	int err = port ? rebind_pair(rs, ip, port) : RV_EADDRINUSE;
	for (int i = 0; i < LISTEN_ATTEMPTS && err == RV_EADDRINUSE; ++i) {
		uint16_t r = 0;
		err = rand_u16(&r);
		if (err)
			break;
		port = (uint16_t)((min_port + r % (max_port - min_port)) & 0xfffe);
		err = rebind_pair(rs, ip, port);
	}
	// Read back even after a failure, because the RTP socket may have moved before the RTCP one
	// failed.
	struct sa now;
	if (!udp_local_get(rs->sock_rtp, &now))
		rs->local = now;
	return err;
}

int rtp_send(struct rtp_sock *rs, const struct sa *dst, bool ext, bool marker, uint8_t pt, uint32_t ts, uint64_t jfs_rt,
	struct mbuf *mb)
{
	if (!rs || !mb)
		return RV_EINVAL;
	// Taken now, while the buffer still starts at the payload.
	const size_t payload = mbuf_get_left(mb);
	const auto seq = (uint16_t)(rtp_sock_seq(rs) + 1);
	const int err = send_packet(rs, dst, ext, marker, pt, seq, ts, mb);
	// send_packet gives these for bad arguments or missing header room, so the sequence number is
	// kept for the next try.
	if (err == RV_EINVAL || err == RV_EBADMSG)
		return err;
	// The number is used even when the send failed, so the receiver sees
	// the loss as a gap.
	rtp_sock_set_seq(rs, seq);
	if (!err)
		rtcp_sess_tx_rtp(rs->rtcp, ts, jfs_rt, payload);
	return err;
}

// The caller gives the original sequence number; neither the session's own number nor its RTCP
// counters change.
int rtp_resend(struct rtp_sock *rs, uint16_t seq, const struct sa *dst, bool ext, bool marker, uint8_t pt, uint32_t ts,
	struct mbuf *mb)
{
	return send_packet(rs, dst, ext, marker, pt, seq, ts, mb);
}

int rtp_hdr_encode(struct mbuf *mb, const struct rtp_header *hdr)
{
	if (!mb || !hdr)
		return RV_EINVAL;
	// Version 2 with no flags gives 0x80; below, the marker with payload type 96 gives 0xe0.
	const uint8_t b0 =
		(uint8_t)((hdr->ver & 3) << 6 | (hdr->pad ? 1 << 5 : 0) | (hdr->ext ? 1 << 4 : 0) | (hdr->cc & 0xf));
	const uint8_t b1 = (uint8_t)((hdr->m ? 0x80 : 0) | (hdr->pt & 0x7f));
	int err = mbuf_write_u8(mb, b0);
	err |= mbuf_write_u8(mb, b1);
	err |= mbuf_write_u16(mb, htons(hdr->seq));
	err |= mbuf_write_u32(mb, htonl(hdr->ts));
	err |= mbuf_write_u32(mb, htonl(hdr->ssrc));
	// send_packet leaves cc at zero, which keeps the header within the room it reserved.
	for (unsigned i = 0; i < (hdr->cc & 0xfu); ++i)
		err |= mbuf_write_u32(mb, htonl(hdr->csrc[i]));
	return err ? RV_ENOMEM : 0;
}

// Leaves the position after the fixed header, the CSRC list and the extension header. The version
// is not checked here, and after an error the position may be partway through, so the caller
// rewinds.
int rtp_hdr_decode(struct rtp_header *hdr, struct mbuf *mb)
{
	if (!hdr || !mb)
		return RV_EINVAL;
	if (mbuf_get_left(mb) < RTP_HEADER_SIZE)
		return RV_EBADMSG;
	std::memset(hdr, 0, sizeof(*hdr));
	const uint8_t b0 = mbuf_read_u8(mb);
	const uint8_t b1 = mbuf_read_u8(mb);
	hdr->ver = b0 >> 6;
	hdr->pad = (b0 >> 5) & 1;
	hdr->ext = (b0 >> 4) & 1;
	hdr->cc = b0 & 0xf;
	hdr->m = b1 >> 7;
	hdr->pt = b1 & 0x7f;
	hdr->seq = ntohs(mbuf_read_u16(mb));
	hdr->ts = ntohl(mbuf_read_u32(mb));
	hdr->ssrc = ntohl(mbuf_read_u32(mb));

	if (mbuf_get_left(mb) < (size_t)hdr->cc * 4)
		return RV_EBADMSG;
	for (unsigned i = 0; i < hdr->cc; ++i)
		hdr->csrc[i] = ntohl(mbuf_read_u32(mb));

	if (hdr->ext) {
		if (mbuf_get_left(mb) < RTPEXT_HDR_SIZE)
			return RV_EBADMSG;
		hdr->x.type = ntohs(mbuf_read_u16(mb));
		hdr->x.len = ntohs(mbuf_read_u16(mb));
		// The length counts 32-bit words, so 2 means 8 bytes. rtp_recv_packet relies on this check
		// when it subtracts the extension size.
		if (mbuf_get_left(mb) < (size_t)hdr->x.len * 4)
			return RV_EBADMSG;
		// The extension data stays in front of the payload for the caller.
	}
	return 0;
}

bool rtp_is_rtcp_packet(const struct mbuf *mb)
{
	if (mbuf_get_left(mb) < 2)
		return false;
	const uint8_t pt = mbuf_buf(mb)[1];
	// RTCP types 192 to 223 have the value 2 in these bits: 200, an SR, matches. So do RTP payload
	// types 64 to 95, which therefore cannot be used on a shared port.
	return ((pt >> 5) & 3) == 2;
}

void rtp_recv_packet(struct rtp_sock *rs, const struct sa *src, struct mbuf *mb)
{
	if (!rs || !mb)
		return;
	if (rtp_sock_mux(rs) && rtp_is_rtcp_packet(mb)) {
		rtcp_recv_packet(rs, src, mb);
		return;
	}
	struct rtp_header hdr;
	const size_t start = mb->pos;
	if (rtp_hdr_decode(&hdr, mb)) {
		mb->pos = start;
		return;
	}
	if (hdr.ver != RTP_VERSION)
		return;
	// The extension data is part of what the handler reads.
	const size_t ext_sz = hdr.ext ? (size_t)hdr.x.len * 4 : 0;
	if (hdr.pad) {
		// The last byte counts the padding, itself included; it never
		// reaches into the header or the extension.
		const size_t left = mbuf_get_left(mb) - ext_sz;
		// With 100 bytes left and a last byte of 4, the end moves back by 4. A count of zero or
		// one larger than left drops the packet.
		const uint8_t padc = left ? mb->buf[mb->end - 1] : 0;
		if (!padc || padc > left)
			return;
		mb->end -= padc;
	}
	// Done before the handler, which then sees statistics that include this packet. Extension
	// bytes do not count as payload.
	rtcp_sess_rx_rtp(rs->rtcp, &hdr, mbuf_get_left(mb) - ext_sz, src);
	if (rs->recvh)
		rs->recvh(src, &hdr, mb, rs->arg);
}

void rtcp_recv_packet(struct rtp_sock *rs, const struct sa *src, struct mbuf *mb)
{
	if (!rs || !mb)
		return;
	// A datagram can hold several RTCP packets, each decoded where the last one ended. A decoding
	// error drops the rest but not what was already handled.
	while (mbuf_get_left(mb) >= RTCP_HDR_SIZE) {
		struct rtcp_msg *msg = nullptr;
		if (rtcp_decode(&msg, mb))
			break;
		rtcp_handler(rs->rtcp, msg);
		if (rs->rtcph)
			rs->rtcph(src, msg, rs->arg);
		// The message goes away here unless the handler took its own reference.
		mem_deref(msg);
	}
}

struct udp_sock *rtp_sock(const struct rtp_sock *rs)
{
	return rs ? rs->sock_rtp : nullptr;
}

struct udp_sock *rtcp_sock(const struct rtp_sock *rs)
{
	return rs ? rs->sock_rtcp : nullptr;
}

// Points into rs: it lives as long as rs does, and its content changes with rtp_rebind.
const struct sa *rtp_local(const struct rtp_sock *rs)
{
	return rs ? &rs->local : nullptr;
}

uint32_t rtp_sess_ssrc(const struct rtp_sock *rs)
{
	return rs ? rs->ssrc : 0;
}

// The number last used, not the next one; before the first send it is the random start value.
uint16_t rtp_sess_seq(const struct rtp_sock *rs)
{
	return rs ? rtp_sock_seq(rs) : 0;
}

struct rtcp_sess *rtp_rtcp_sess(const struct rtp_sock *rs)
{
	return rs ? rs->rtcp : nullptr;
}

// Flushes only the RTP socket; waiting RTCP packets stay.
void rtp_clear(struct rtp_sock *rs)
{
	if (rs)
		udp_flush(rs->sock_rtp);
}

int rtp_debug(struct base_print_target *pt, const void *arg)
{
	const auto *rs = static_cast<const struct rtp_sock *>(arg);
	if (!rs)
		return 0;
	int err = base_hprintf(pt, "RTP debug:\n");
	err |= base_hprintf(pt, " Encode: seq=%u ssrc=0x%x\n", (unsigned)rtp_sock_seq(rs), rs->ssrc);
	err |= rtcp_debug(pt, rs);
	return err;
}
