// Internal shapes shared by the RTP and RTCP sources.
#pragma once

#include <base/rtp.h>
#include <base/sa.h>

#include <atomic>

struct rtcp_sess;

struct rtp_sock {
	struct sa local;
	struct udp_sock *sock_rtp;
	struct udp_sock *sock_rtcp;
	uint32_t ssrc;
	uint16_t seq; // through rtp_sock_seq(): the sender writes it, any thread reads it
	struct rtcp_sess *rtcp;
	rtp_recv_h *recvh;
	rtcp_recv_h *rtcph;
	void *arg;
	bool rtcp_mux; // through rtp_sock_mux(): the receive thread reads it
};

// The fields above that change while other threads read them.
inline uint16_t rtp_sock_seq(const struct rtp_sock *rs)
{
	return std::atomic_ref(const_cast<uint16_t &>(rs->seq)).load(std::memory_order_relaxed);
}
inline void rtp_sock_set_seq(struct rtp_sock *rs, uint16_t seq)
{
	std::atomic_ref(rs->seq).store(seq, std::memory_order_relaxed);
}
inline bool rtp_sock_mux(const struct rtp_sock *rs)
{
	return std::atomic_ref(const_cast<bool &>(rs->rtcp_mux)).load(std::memory_order_relaxed);
}
inline void rtp_sock_set_mux(struct rtp_sock *rs, bool on)
{
	std::atomic_ref(rs->rtcp_mux).store(on, std::memory_order_relaxed);
}

int rtcp_sess_alloc(struct rtcp_sess **sessp, struct rtp_sock *rs);
void rtcp_sess_close(struct rtcp_sess *sess);
// Counts a packet that was sent (payload bytes) and takes it as the report
// reference when none was taken since the last report.
void rtcp_sess_tx_rtp(struct rtcp_sess *sess, uint32_t ts, uint64_t jfs_rt, size_t payload_size);
// Reception statistics of one RTP packet; fills hdr->ts_arrive.
void rtcp_sess_rx_rtp(struct rtcp_sess *sess, struct rtp_header *hdr, size_t payload_size, const struct sa *peer);
void rtcp_handler(struct rtcp_sess *sess, struct rtcp_msg *msg);
