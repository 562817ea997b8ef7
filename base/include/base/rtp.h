// RTP and RTCP over a pair of UDP sockets (RTCP optionally multiplexed on
// the RTP socket), with reception statistics, periodic sender and receiver
// reports, one-byte header extensions, feedback messages and NTP times.
//
// An RTP session (rtp_sock) is reference counted; mem_deref() closes its
// sockets and stops its RTCP session. RTCP reports go out every 5 s from a
// timer of the thread that called rtcp_start(). The RTCP session's own
// mutex guards its members and counters, so RTP may be sent from one thread
// and received on another.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

struct mbuf;
struct sa;
struct udp_sock;
struct base_print_target;

enum : int {
	RTP_VERSION = 2,
	RTP_HEADER_SIZE = 12,
	RTCP_VERSION = 2,
	RTCP_HDR_SIZE = 4,
	RTCP_INTERVAL_MS = 5000,
	RTCP_MAX_MEMBERS = 8,
	RTPEXT_HDR_SIZE = 4,
	RTPEXT_TYPE_MAGIC = 0xbede,
	RTPEXT_ID_MIN = 1,
	RTPEXT_ID_MAX = 14,
	RTPEXT_LEN_MIN = 1,
	RTPEXT_LEN_MAX = 16,
};

struct rtp_header {
	uint8_t ver;
	bool pad;
	bool ext;
	uint8_t cc;
	bool m;
	uint8_t pt;
	uint16_t seq;
	uint32_t ts;
	uint32_t ssrc;
	uint32_t csrc[16];
	struct {
		uint16_t type;
		uint16_t len; // 32-bit words
	} x;
	uint64_t ts_arrive; // receive time in RTP clock units, 0 = unknown
};

// RTCP packet types and items.
enum rtcp_type : int {
	RTCP_FIR = 192,
	RTCP_NACK = 193,
	RTCP_SR = 200,
	RTCP_RR = 201,
	RTCP_SDES = 202,
	RTCP_BYE = 203,
	RTCP_APP = 204,
	RTCP_RTPFB = 205,
	RTCP_PSFB = 206,
	RTCP_XR = 207,
	RTCP_AVB = 208,
};

enum rtcp_sdes_type : int {
	RTCP_SDES_END = 0,
	RTCP_SDES_CNAME = 1,
	RTCP_SDES_NAME = 2,
	RTCP_SDES_EMAIL = 3,
	RTCP_SDES_PHONE = 4,
	RTCP_SDES_LOC = 5,
	RTCP_SDES_TOOL = 6,
	RTCP_SDES_NOTE = 7,
	RTCP_SDES_PRIV = 8,
};

enum rtcp_rtpfb : int {
	RTCP_RTPFB_GNACK = 1,
	RTCP_RTPFB_TWCC = 15,
};

enum rtcp_psfb : int {
	RTCP_PSFB_PLI = 1,
	RTCP_PSFB_SLI = 2,
	RTCP_PSFB_FIR = 4,
	RTCP_PSFB_AFB = 15,
};

struct rtcp_rr {
	uint32_t ssrc;
	uint32_t fraction; // 8 bits
	int32_t lost;      // signed 24 bits
	uint32_t last_seq;
	uint32_t jitter;
	uint32_t lsr;
	uint32_t dlsr;
};

struct rtcp_sdes_item {
	enum rtcp_sdes_type type;
	uint8_t length;
	char *data;
};

struct rtcp_sdes {
	uint32_t src;
	struct rtcp_sdes_item *itemv;
	uint32_t n;
};

struct gnack {
	uint16_t pid;
	uint16_t blp;
};

struct sli {
	uint16_t first;
	uint16_t number;
	uint8_t picid;
};

struct fir_entry {
	uint32_t ssrc;
	uint8_t seq_n;
};

struct twcc {
	uint16_t seq;
	uint16_t count; // 1..32768
	uint32_t reftime;
	uint8_t fbcount;
	struct mbuf *chunks;
	struct mbuf *deltas;
};

struct rtcp_msg {
	struct rtcp_hdr {
		uint8_t version;
		bool p;
		uint8_t count;
		uint8_t pt;
		uint16_t length; // 32-bit words minus one
	} hdr;
	union {
		struct {
			uint32_t ssrc;
			uint32_t ntp_sec;
			uint32_t ntp_frac;
			uint32_t rtp_ts;
			uint32_t psent;
			uint32_t osent;
			struct rtcp_rr *rrv;
		} sr;
		struct {
			uint32_t ssrc;
			struct rtcp_rr *rrv;
		} rr;
		struct {
			struct rtcp_sdes *sdesv;
		} sdesv;
		struct {
			uint32_t *srcv;
			char *reason;
		} bye;
		struct {
			uint32_t src;
			char name[4];
			uint8_t *data;
			size_t data_len;
		} app;
		struct {
			uint32_t ssrc;
		} fir;
		struct {
			uint32_t ssrc;
			uint16_t fsn;
			uint16_t blp;
		} nack;
		struct {
			uint32_t ssrc_packet;
			uint32_t ssrc_media;
			uint32_t n;
			union {
				struct gnack *gnackv;
				struct sli *sliv;
				struct fir_entry *firv;
				struct twcc *twccv;
				struct mbuf *afb;
				void *p;
			} fci;
		} fb;
	} r;
};

// Statistics of one peer SSRC (rtcp_stats).
struct rtcp_stats {
	struct {
		uint32_t sent; // RTP packets of this session
		int32_t lost;  // cumulative lost, as the peer reports
		uint32_t jit;  // µs, as the peer reports
	} tx;
	struct {
		uint32_t sent; // packets received from the peer
		int32_t lost;  // expected - received, signed 24-bit range
		uint32_t jit;  // µs
	} rx;
	uint32_t rtt; // µs
};

struct rtp_sock;

typedef void(rtp_recv_h)(const struct sa *src, const struct rtp_header *hdr, struct mbuf *mb, void *arg);
typedef void(rtcp_recv_h)(const struct sa *src, struct rtcp_msg *msg, void *arg);
typedef int(rtcp_encode_h)(struct mbuf *mb, void *arg);

// Port range check used before any stream opens: the range must hold at
// least one even RTP port with its RTCP port (max - min >= 2) and start on
// an even port. 0 or EINVAL.
int rtp_port_range_check(uint16_t min_port, uint16_t max_port);

// Opens RTP (and with enable_rtcp the RTCP) socket on an even port of
// [min_port, max_port) and the next odd port; up to 64 random attempts.
// EINVAL without address or handler or for a bad range
// (rtp_port_range_check), EPROTONOSUPPORT for a protocol other than UDP
// (IPPROTO_UDP), or the last bind error.
int rtp_listen(struct rtp_sock **rsp, int proto, const struct sa *ip, uint16_t min_port, uint16_t max_port,
	bool enable_rtcp, rtp_recv_h *recvh, rtcp_recv_h *rtcph, void *arg);
// Binds the session's sockets anew to the address ip (udp_rebind: the
// sockets, their helpers and the session's state stay), first on the ports
// they have, else on a random even port of [min_port, max_port) and the next
// odd one (up to 64 attempts). Call on the thread that watches the sockets,
// or while they are detached. EINVAL without session or address or for a
// bad range, or the last bind error; after an error the RTP socket may sit
// on the new address while the RTCP socket kept the old one (rtp_local
// tells where RTP is).
int rtp_rebind(struct rtp_sock *rs, const struct sa *ip, uint16_t min_port, uint16_t max_port);
// A session over given sockets (no binding); for tests and BUNDLE.
int rtp_open(struct rtp_sock **rsp, int af);
// Sends one packet: mb's position must have 12 bytes of headroom for the
// header (EBADMSG). EINVAL for pt > 127. The sequence number advances
// before each packet; only a packet that was sent is counted by RTCP.
int rtp_send(struct rtp_sock *rs, const struct sa *dst, bool ext, bool marker, uint8_t pt, uint32_t ts, uint64_t jfs_rt,
	struct mbuf *mb);
// As rtp_send with a given sequence number, not counted.
int rtp_resend(struct rtp_sock *rs, uint16_t seq, const struct sa *dst, bool ext, bool marker, uint8_t pt, uint32_t ts,
	struct mbuf *mb);
int rtp_hdr_encode(struct mbuf *mb, const struct rtp_header *hdr);
// EBADMSG when shorter than the header, its CSRC list or its extension
// header; EINVAL for missing arguments.
int rtp_hdr_decode(struct rtp_header *hdr, struct mbuf *mb);
// True when the second byte marks RTCP (types 192..223 or 64..95).
bool rtp_is_rtcp_packet(const struct mbuf *mb);

// Feeds one datagram as if it arrived on the RTP socket (used by the
// receive thread and by transports layered on the socket).
void rtp_recv_packet(struct rtp_sock *rs, const struct sa *src, struct mbuf *mb);
void rtcp_recv_packet(struct rtp_sock *rs, const struct sa *src, struct mbuf *mb);

struct udp_sock *rtp_sock(const struct rtp_sock *rs);
struct udp_sock *rtcp_sock(const struct rtp_sock *rs);
const struct sa *rtp_local(const struct rtp_sock *rs);
uint32_t rtp_sess_ssrc(const struct rtp_sock *rs);
uint16_t rtp_sess_seq(const struct rtp_sock *rs);
struct rtcp_sess *rtp_rtcp_sess(const struct rtp_sock *rs);
void rtp_clear(struct rtp_sock *rs);
int rtp_debug(struct base_print_target *pt, const void *rs);

// RTCP session of an RTP session.
int rtcp_start(struct rtp_sock *rs, const char *cname, const struct sa *peer);
void rtcp_enable(struct rtp_sock *rs, bool enabled, const struct sa *peer);
void rtcp_enable_mux(struct rtp_sock *rs, bool enabled);
// Builds and sends a report now (the timer does this every 5 s). EINVAL
// without a known peer address.
int rtcp_send(struct rtp_sock *rs, struct mbuf *mb);
int rtcp_send_report(struct rtp_sock *rs);
int rtcp_send_app(struct rtp_sock *rs, const char name[4], const uint8_t *data, size_t len);
int rtcp_send_fir(struct rtp_sock *rs, uint32_t ssrc);
int rtcp_send_pli(struct rtp_sock *rs, uint32_t fb_ssrc);
int rtcp_send_gnack(struct rtp_sock *rs, uint32_t ssrc, uint16_t fsn, uint16_t blp);
int rtcp_send_bye(struct rtp_sock *rs, const char *reason);
void rtcp_set_srate(struct rtp_sock *rs, uint32_t srate_tx, uint32_t srate_rx);
void rtcp_set_srate_tx(struct rtp_sock *rs, uint32_t srate_tx);
void rtcp_set_srate_rx(struct rtp_sock *rs, uint32_t srate_rx);
void rtcp_schedule_report(struct rtp_sock *rs, uint64_t ms);
// EINVAL without session or record, ENOENT for an unknown SSRC.
int rtcp_stats(struct rtp_sock *rs, uint32_t ssrc, struct rtcp_stats *stats);
// What the session knows of one member.
struct rtp_member_info {
	uint32_t ssrc;
	int32_t cum_lost;  // cumulative lost, as the member reports about us
	uint32_t jit;      // µs, as the member reports about us
	uint32_t rtt;      // µs
	bool sender;       // has sent RTP to us
	uint32_t received; // RTP packets received from it (senders only)
};
// Adds a member for ssrc unless it is known (0 either way). ENOMEM when
// the table already holds RTCP_MAX_MEMBERS others, EINVAL without session.
int rtp_member_add(struct rtp_sock *rs, uint32_t ssrc);
// Copies the member's figures into info (may be null): 0, ENOENT for an
// unknown SSRC, EINVAL without session.
int rtp_member_find(struct rtp_sock *rs, uint32_t ssrc, struct rtp_member_info *info);
// Number of members and of senders known to the session.
uint32_t rtcp_members(const struct rtp_sock *rs);
uint32_t rtcp_senders(const struct rtp_sock *rs);
int rtcp_debug(struct base_print_target *pt, const void *rs);

// Packets. rtcp_encode's arguments after count, by type:
//   RTCP_SR:    uint32_t ssrc, ntp_sec, ntp_frac, rtp_ts, psent, osent,
//               rtcp_encode_h *rr_encoder, void *arg   (count report blocks)
//   RTCP_RR:    uint32_t ssrc, rtcp_encode_h *, void * (count report blocks)
//   RTCP_SDES:  rtcp_encode_h *, void *                 (count chunks)
//   RTCP_BYE:   const uint32_t *srcv, const char *reason (count sources)
//   RTCP_APP:   uint32_t src, const char *name, const uint8_t *data, size_t len
//   RTCP_FIR:   uint32_t ssrc
//   RTCP_NACK:  uint32_t ssrc, unsigned fsn, unsigned blp
//   RTCP_RTPFB, RTCP_PSFB (count = format): uint32_t ssrc_packet,
//               ssrc_media, rtcp_encode_h *, void *
int rtcp_encode(struct mbuf *mb, enum rtcp_type type, uint32_t count, ...);
// rtcp_encode with its arguments in a va_list. On any error mb's position
// and end are back where the packet began.
int rtcp_vencode(struct mbuf *mb, enum rtcp_type type, uint32_t count, va_list ap);
// Decodes one packet from mb's position (EBADMSG when malformed, ENOMEM).
int rtcp_decode(struct rtcp_msg **msgp, struct mbuf *mb);
int rtcp_rr_encode(struct mbuf *mb, const struct rtcp_rr *rr);
int rtcp_rr_decode(struct mbuf *mb, struct rtcp_rr *rr);
int rtcp_sdes_encode(struct mbuf *mb, uint32_t src, uint32_t itemc, ...); // type, const char * pairs
// Decodes one source description chunk (source, items, end marker and
// padding to 32 bits) from mb's position up to its end. On success the
// items belong to the caller (rtcp_sdes_free); on error (EBADMSG for a
// truncated chunk, ENOMEM) nothing is held and mb's position is unchanged.
int rtcp_sdes_decode(struct mbuf *mb, struct rtcp_sdes *sdes);
void rtcp_sdes_free(struct rtcp_sdes *sdes);
int rtcp_rtpfb_gnack_encode(struct mbuf *mb, uint16_t pid, uint16_t blp);
const char *rtcp_type_name(enum rtcp_type type);
const char *rtcp_sdes_name(enum rtcp_sdes_type sdes);

// Reception state of one source (RFC 3550 appendix A).
struct rtp_source {
	uint16_t max_seq;
	uint32_t cycles;
	uint32_t base_seq;
	uint32_t bad_seq;
	uint32_t probation;
	uint32_t received;
	uint32_t expected_prior;
	uint32_t received_prior;
	int transit;
	uint32_t jitter; // x16, RTP units
};
void rtp_source_init_seq(struct rtp_source *s, uint16_t seq);
// 1 when the packet counts, 0 when it does not.
int rtp_source_update_seq(struct rtp_source *s, uint16_t seq);
void rtp_source_calc_jitter(struct rtp_source *s, uint32_t rtp_ts, uint32_t arrival);
int32_t rtp_source_calc_lost(const struct rtp_source *s);
uint8_t rtp_source_calc_fraction_lost(struct rtp_source *s);

// One-byte header extensions.
struct rtpext {
	uint8_t id;
	uint8_t len;
	uint8_t data[RTPEXT_LEN_MAX];
};
int rtpext_hdr_encode(struct mbuf *mb, size_t num_bytes);
int rtpext_encode(struct mbuf *mb, uint8_t id, size_t len, const uint8_t *data);
// EBADMSG for id 0 or 15, ENODATA for short data; skips padding after it.
int rtpext_decode(struct rtpext *ext, struct mbuf *mb);
const struct rtpext *rtpext_find(const struct rtpext *extv, size_t extc, uint8_t id);

// NTP time.
struct ntp_time {
	uint32_t hi; // seconds since 1900
	uint32_t lo; // fraction
};
int ntp_time_get(struct ntp_time *ntp, uint64_t *jfs_rt);
void ntp_time_from_unix_us(struct ntp_time *ntp, uint64_t unix_us);
uint32_t ntp_compact(const struct ntp_time *ntp);
uint64_t ntp_compact2us(uint32_t ntpc);
