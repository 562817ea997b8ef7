// Media stream: the transport half of one SDP media line. It owns the RTP
// session with its sockets, the local media line, the RTP receiver and the
// transmit metric; it decides when sending and receiving may be switched
// on, sends every outgoing RTP packet, watches for the end of incoming RTP,
// opens NAT pinholes, starts RTCP and keeps what the peer's reports say.
//
// Packets are taken only from the negotiated remote address. One bounded
// latching rule exists for peers behind port-rewriting NATs: until the
// first packet of a negotiation is accepted, a packet from the negotiated
// IP address on another port moves the remote port there, once. The one
// other address taken is this machine's own: when the negotiated address
// is a loopback one, a packet on the negotiated port from any address of
// this machine (a peer here whose socket is on the any-address) is the
// peer's; the remote address used for sending stays the negotiated one.
//
// All operations run on the SIP thread except stream_send (the transmit
// thread) and the receive path. Streams are reference counted; mem_deref()
// unlinks a stream from its call's list and releases everything it owns.
#pragma once

#include <base/jbuf.h>
#include <base/list.h>
#include <base/rtp.h>
#include <base/sa.h>
#include <base/sdp.h>

#include <stddef.h>
#include <stdint.h>

struct stream;
struct rtprecv;
struct metric;
struct mbuf;
struct mnat;
struct mnat_sess;
struct menc;
struct menc_sess;
struct audio_rx_trace;
struct audio_rx_trace_header;
struct audio_rx_trace_entry;
struct base_print_target;

enum media_type : int {
	MEDIA_AUDIO = 0,
	MEDIA_VIDEO = 1,
};

struct stream_param {
	bool use_rtp;
	bool rtcp_mux;
	int af; // AF_INET or AF_INET6
	const char *cname;
	const char *peer;
	const struct sa *laddr; // local address to bind (port ignored)
};

struct stream_jbuf_conf {
	enum jbuf_type type;
	uint32_t min_ms;
	uint32_t max_ms;
	uint32_t size; // slots
};

// The RTP section of the stack configuration, as a stream keeps a copy.
struct stream_rtp_conf {
	uint8_t rtp_tos;  // audio
	uint8_t rtpv_tos; // video
	uint16_t port_min;
	uint16_t port_max;
	struct stream_jbuf_conf audio;
	struct stream_jbuf_conf video;
	bool rtp_stats;
	bool rxmode_thread;
};

struct stream_rtcp_peer_stats {
	uint64_t report_blocks; // about our SSRC
	uint8_t fraction_lost;  // of the last such block
	uint8_t seen;
};

// Receive handler: one packet with its header extensions and the packets
// lost before it. reset: first packet of a new source. *drop in: decode
// without playing; a handler that does not take the packet sets it.
typedef void(stream_rtp_h)(const struct rtp_header *hdr, struct rtpext *extv, size_t extc, struct mbuf *mb,
	unsigned lostc, bool reset, bool *drop, void *arg);
// Payload-type change (and every telephone-event packet) with the packet's
// RTP timestamp; non-zero ends the handling of the packet.
typedef int(stream_pt_h)(uint8_t pt, struct mbuf *mb, uint32_t ts, void *arg);
typedef void(stream_rtcp_h)(struct stream *strm, struct rtcp_msg *msg, void *arg);
typedef void(stream_mnatconn_h)(struct stream *strm, void *arg);
typedef void(stream_rtpestab_h)(struct stream *strm, void *arg);
typedef void(stream_error_h)(struct stream *strm, int err, void *arg);

// 0; EINVAL (out pointer, parameters, settings, receive or payload-type
// handler missing, or a port range that rtp_port_range_check refuses);
// ENOMEM; or the error of a step (logged).
[[nodiscard]] int stream_alloc(struct stream **sp, struct list *streaml, const struct stream_param *prm,
	const struct stream_rtp_conf *cfg, struct sdp_session *sdp_sess, enum media_type type, const struct mnat *mnat,
	struct mnat_sess *mnat_sess, const struct menc *menc, struct menc_sess *menc_sess, bool offerer,
	stream_rtp_h *rtph, stream_rtcp_h *rtcph, stream_pt_h *pth, void *arg);
[[nodiscard]] int stream_update(struct stream *strm);
[[nodiscard]] int stream_enable(struct stream *strm, bool enable);
// 0; EAGAIN not ready; ENOTSUP the direction forbids it.
[[nodiscard]] int stream_enable_rx(struct stream *strm, bool enable);
[[nodiscard]] int stream_enable_tx(struct stream *strm, bool enable);
bool stream_is_ready(const struct stream *strm);
// pt < 0: the encoder payload type. 0 without sending while transmit is
// off, on hold or without a payload type; else the send error.
[[nodiscard]] int stream_send(struct stream *strm, bool ext, bool marker, int pt, uint32_t ts, struct mbuf *mb);
[[nodiscard]] int stream_resend(
	struct stream *strm, uint16_t seq, bool ext, bool marker, int pt, uint32_t ts, struct mbuf *mb);
void stream_hold(struct stream *strm, bool hold);
void stream_set_ldir(struct stream *strm, enum sdp_dir dir);
enum sdp_dir stream_ldir(const struct stream *strm);
void stream_flush(struct stream *strm);
void stream_set_srate(struct stream *strm, uint32_t srate_tx, uint32_t srate_rx);
void stream_update_encoder(struct stream *strm, int pt_enc);
int stream_pt_enc(const struct stream *strm);
void stream_enable_rtp_timeout(struct stream *strm, uint32_t timeout_ms);
void stream_open_natpinhole(struct stream *strm);
void stream_stop_natpinhole(struct stream *strm);
void stream_enable_natpinhole(struct stream *strm, bool enable);
[[nodiscard]] int stream_start_rtcp(struct stream *strm);
[[nodiscard]] int stream_start_mediaenc(struct stream *strm);
void stream_set_secure(struct stream *strm, bool secure);
bool stream_is_secure(const struct stream *strm);
void stream_mnat_connected(struct stream *strm, const struct sa *raddr1, const struct sa *raddr2);
void stream_set_session_handlers(struct stream *strm, stream_mnatconn_h *mnatconnh, stream_rtpestab_h *rtpestabh,
	stream_rtcp_h *rtcph, stream_error_h *errorh, void *arg);
void stream_process_rtcp(struct stream *strm, struct rtcp_msg *msg);
const struct rtcp_stats *stream_rtcp_stats(const struct stream *strm);
[[nodiscard]] int stream_get_rtcp_peer_stats(const struct stream *strm, struct stream_rtcp_peer_stats *out);
[[nodiscard]] int stream_jbuf_stats(const struct stream *strm, struct jbuf_stat *stat);
uint32_t stream_metric_get_tx_n_packets(const struct stream *strm);
uint32_t stream_metric_get_tx_n_bytes(const struct stream *strm);
uint32_t stream_metric_get_tx_n_err(const struct stream *strm);
uint32_t stream_metric_get_rx_n_packets(const struct stream *strm);
uint32_t stream_metric_get_rx_n_bytes(const struct stream *strm);
uint32_t stream_metric_get_rx_n_err(const struct stream *strm);
// Packets refused because they came from another address than the
// negotiated one.
uint32_t stream_foreign_packets(const struct stream *strm);
// Moves the stream's RTP and RTCP sockets to the address laddr (keeping
// their ports when free there), for a call whose local address changed.
// Nothing happens when they are bound to the wildcard address or already to
// laddr's address. Call on the SIP thread. EINVAL, or the bind error.
[[nodiscard]] int stream_rebind(struct stream *strm, const struct sa *laddr);
struct sdp_media *stream_sdpmedia(const struct stream *strm);
struct rtp_sock *stream_rtp_sock(const struct stream *strm);
int stream_type(const struct stream *strm);
const char *stream_name(const struct stream *strm);
const char *stream_mid(const struct stream *strm);
[[nodiscard]] int stream_ssrc_rx(const struct stream *strm, uint32_t *ssrc);
const struct sa *stream_raddr(const struct stream *strm);
bool stream_is_terminated(const struct stream *strm);
struct audio_rx_trace *stream_audio_rx_trace(const struct stream *strm);
[[nodiscard]] int stream_audio_trace_drain(
	struct stream *strm, struct audio_rx_trace_header *hdr, struct audio_rx_trace_entry *entries, size_t capacity);
void stream_audio_trace_set_detailed(struct stream *strm, bool on);
[[nodiscard]] int stream_debug(struct base_print_target *pt, const void *strm);
const char *media_name(enum media_type type);

// The stream's RTP receiver (used by the stream and the audio stream).
[[nodiscard]] int rtprecv_alloc(struct rtprecv **rxp, struct stream *strm, const char *name,
	const struct stream_rtp_conf *cfg, stream_rtp_h *rtph, stream_pt_h *pth, void *arg);
void rtprecv_decode(const struct sa *src, const struct rtp_header *hdr, struct mbuf *mb, void *arg);
void rtprecv_handle_rtcp(const struct sa *src, struct rtcp_msg *msg, void *arg);
void rtprecv_mnat_connected_handler(const struct sa *raddr1, const struct sa *raddr2, void *arg);
void rtprecv_enable(struct rtprecv *rx, bool enable);
void rtprecv_set_ssrc(struct rtprecv *rx, uint32_t ssrc);
[[nodiscard]] int rtprecv_get_ssrc(struct rtprecv *rx, uint32_t *ssrc);
uint64_t rtprecv_ts_last(struct rtprecv *rx);
void rtprecv_set_ts_last(struct rtprecv *rx, uint64_t ts_last);
void rtprecv_flush(struct rtprecv *rx);
void rtprecv_set_srate(struct rtprecv *rx, uint32_t srate);
void rtprecv_set_socket(struct rtprecv *rx, struct rtp_sock *rtp);
void rtprecv_enable_mux(struct rtprecv *rx, bool enable);
[[nodiscard]] int rtprecv_start_rtcp(struct rtprecv *rx, const char *cname, const struct sa *peer, bool pinhole);
[[nodiscard]] int rtprecv_start_thread(struct rtprecv *rx);
bool rtprecv_running(const struct rtprecv *rx);
void rtprecv_set_handlers(struct rtprecv *rx, stream_rtpestab_h *rtpestabh, void *arg);
struct metric *rtprecv_metric(struct rtprecv *rx);
struct jbuf *rtprecv_jbuf(struct rtprecv *rx);
struct audio_rx_trace *rtprecv_audio_trace(struct rtprecv *rx);
[[nodiscard]] int rtprecv_debug(struct base_print_target *pt, const void *rx);
