// Media registries: audio codecs, audio filters, audio players and sources,
// media encryption and media NAT, each kept in a list that the user-agent
// core owns; plus the per-stream packet metric, the device-name list and
// the message object.
//
// Codecs, filters, media encryption and media NAT descriptors belong to
// their modules and are linked in as they are; player and source
// registrations are allocated here (mem_deref() removes one from its list).
// The registries change only on the SIP thread at start-up and shutdown.
#pragma once

#include <base/auframe.h>
#include <base/list.h>
#include <base/pl.h>

#include <stddef.h>
#include <stdint.h>

struct mbuf;
struct sdp_media;
struct sdp_format;
struct sdp_session;
struct base_print_target;

// ---- audio codecs

struct auenc_state;
struct audec_state;
struct aucodec;

// Encoder parameters: packet time in ms (0 = the codec's own) and the
// far end's fmtp.
struct auenc_param {
	uint32_t ptime;
	uint32_t bitrate;
};

typedef void(auenc_event_h)(int err, const char *event, void *arg);
typedef int(auenc_update_h)(struct auenc_state **aesp, const struct aucodec *ac, struct auenc_param *prm,
	const char *fmtp, auenc_event_h *eh, void *arg);
// Encodes sampc samples of fmt into buf (*len in: room, out: bytes).
typedef int(auenc_encode_h)(
	struct auenc_state *aes, bool *marker, uint8_t *buf, size_t *len, int fmt, const void *sampv, size_t sampc);
typedef int(audec_update_h)(struct audec_state **adsp, const struct aucodec *ac, const char *fmtp);
// Decodes one payload into sampv (*sampc in: room, out: samples).
typedef int(audec_decode_h)(
	struct audec_state *ads, int fmt, void *sampv, size_t *sampc, bool marker, const uint8_t *buf, size_t len);
// Conceals one lost frame.
typedef int(audec_plc_h)(struct audec_state *ads, int fmt, void *sampv, size_t *sampc, const uint8_t *buf, size_t len);
// Conceals one lost frame, with forward error correction from the packet
// that follows when possible; *kind: 1 concealed, 2 restored.
typedef int(audec_recover_h)(
	struct audec_state *ads, int fmt, void *sampv, size_t *sampc, const uint8_t *next, size_t next_len, int *kind);
typedef int(aucodec_fmtp_enc_h)(struct mbuf *mb, const struct sdp_format *fmt, bool offer, void *data);
typedef bool(aucodec_fmtp_cmp_h)(const char *lfmtp, const char *rfmtp, void *data);

struct aucodec {
	struct le le;
	const char *pt; // static payload type, null for a dynamic one
	const char *name;
	uint32_t srate; // sample rate
	uint32_t crate; // RTP clock rate
	uint8_t ch;     // channels
	uint8_t pch;    // channels in SDP
	uint32_t ptime; // 0 = none of its own
	const char *fmtp;
	auenc_update_h *encupdh;
	auenc_encode_h *ench;
	audec_update_h *decupdh;
	audec_decode_h *dech;
	audec_plc_h *plch;
	aucodec_fmtp_enc_h *fmtp_ench;
	aucodec_fmtp_cmp_h *fmtp_cmph;
	audec_recover_h *recovh;
};

void aucodec_register(struct list *aucodecl, struct aucodec *ac);
void aucodec_unregister(struct aucodec *ac);
// First codec in registration order matching the name (case-insensitive,
// when given), the rate and channel count (when non-zero); null for none.
const struct aucodec *aucodec_find(const struct list *aucodecl, const char *name, uint32_t srate, uint8_t ch);
// "%s %uHz/%dch"
[[nodiscard]] int aucodec_print(struct base_print_target *pt, const void *ac);

// ---- audio filters

struct aufilt;
struct aufilt_prm {
	uint32_t srate;
	uint8_t ch;
	int fmt;
};
struct aufilt_enc_st {
	const struct aufilt *af;
	struct le le;
};
struct aufilt_dec_st {
	const struct aufilt *af;
	struct le le;
};
typedef int(aufilt_encupd_h)(
	struct aufilt_enc_st **stp, void **ctx, const struct aufilt *af, struct aufilt_prm *prm, void *arg);
typedef int(aufilt_encode_h)(struct aufilt_enc_st *st, struct auframe *af);
typedef int(aufilt_decupd_h)(
	struct aufilt_dec_st **stp, void **ctx, const struct aufilt *af, struct aufilt_prm *prm, void *arg);
typedef int(aufilt_decode_h)(struct aufilt_dec_st *st, struct auframe *af);

struct aufilt {
	struct le le;
	const char *name;
	bool enabled;
	aufilt_encupd_h *encupdh;
	aufilt_encode_h *ench;
	aufilt_decupd_h *decupdh;
	aufilt_decode_h *dech;
};

void aufilt_register(struct list *aufiltl, struct aufilt *af);
void aufilt_unregister(struct aufilt *af);
void aufilt_enable(struct list *aufiltl, const char *name, bool enable);

// ---- audio players and sources

struct auplay;
struct ausrc;
struct auplay_st;
struct ausrc_st;
struct auplay_prm {
	uint32_t srate;
	uint8_t ch;
	uint32_t ptime;
	int fmt;
};
struct ausrc_prm {
	uint32_t srate;
	uint8_t ch;
	uint32_t ptime;
	int fmt;
	size_t duration;
};
typedef void(auplay_write_h)(struct auframe *af, void *arg);
typedef void(ausrc_read_h)(struct auframe *af, void *arg);
typedef void(ausrc_error_h)(int err, const char *str, void *arg);
typedef int(auplay_alloc_h)(struct auplay_st **stp, const struct auplay *ap, struct auplay_prm *prm, const char *device,
	auplay_write_h *wh, void *arg);
typedef int(ausrc_alloc_h)(struct ausrc_st **stp, const struct ausrc *as, struct ausrc_prm *prm, const char *device,
	ausrc_read_h *rh, ausrc_error_h *errh, void *arg);
// Fills rate, channels, format and duration (ms) of what the device would
// give, without starting it.
typedef int(ausrc_info_h)(const struct ausrc *as, struct ausrc_prm *prm, const char *device);

struct auplay {
	struct le le;
	const char *name;
	struct list dev_list;
	auplay_alloc_h *alloch;
};
struct ausrc {
	struct le le;
	const char *name;
	struct list dev_list;
	ausrc_alloc_h *alloch;
	ausrc_info_h *infoh; // may be null
};

// EINVAL without out pointer, ENOMEM.
[[nodiscard]] int auplay_register(struct auplay **app, struct list *auplayl, const char *name, auplay_alloc_h *alloch);
[[nodiscard]] int ausrc_register(struct ausrc **asp, struct list *ausrcl, const char *name, ausrc_alloc_h *alloch);
// Null or empty name: the first registration.
const struct auplay *auplay_find(const struct list *auplayl, const char *name);
const struct ausrc *ausrc_find(const struct list *ausrcl, const char *name);
// ENOENT no such module, EINVAL rate or channels 0 (players), else the
// module's result.
[[nodiscard]] int auplay_alloc(struct auplay_st **stp, struct list *auplayl, const char *name, struct auplay_prm *prm,
	const char *device, auplay_write_h *wh, void *arg);
[[nodiscard]] int ausrc_alloc(struct ausrc_st **stp, struct list *ausrcl, const char *name, struct ausrc_prm *prm,
	const char *device, ausrc_read_h *rh, ausrc_error_h *errh, void *arg);

// ---- media encryption and media NAT (descriptors owned by their modules)

struct menc;
struct mnat;
struct menc_sess;
struct menc_media;
struct mnat_sess;
struct mnat_media;
struct stream;
struct rtp_sock;
struct udp_sock;
struct sa;

typedef void(menc_event_h)(int event, const char *prm, struct stream *strm, void *arg);
typedef void(menc_error_h)(int err, void *arg);
typedef int(menc_sess_h)(struct menc_sess **sessp, struct sdp_session *sdp, bool offerer, menc_event_h *eventh,
	menc_error_h *errorh, void *arg);
typedef int(menc_media_h)(struct menc_media **mp, struct menc_sess *sess, struct rtp_sock *rtp,
	struct udp_sock *rtpsock, struct udp_sock *rtcpsock, const struct sa *raddr_rtp, const struct sa *raddr_rtcp,
	struct sdp_media *sdpm, const struct stream *strm);
typedef int(menc_txrekey_h)(struct menc_media *m);

struct menc {
	struct le le;
	const char *id;
	const char *sdp_proto;
	bool wait_secure;
	menc_sess_h *sessh;
	menc_media_h *mediah;
	menc_txrekey_h *txrekeyh;
};

typedef void(mnat_estab_h)(int err, uint16_t scode, const char *reason, void *arg);
typedef void(mnat_connected_h)(const struct sa *raddr1, const struct sa *raddr2, void *arg);
struct stunuri;
// srv: the account's STUN or TURN server (scheme, host, port, transport);
// null when it has none.
typedef int(mnat_sess_h)(struct mnat_sess **sessp, const struct mnat *mnat, void *dnsc, int af,
	const struct stunuri *srv, const char *user, const char *pass, struct sdp_session *sdp, bool offerer,
	mnat_estab_h *estabh, void *arg);
typedef int(mnat_media_h)(struct mnat_media **mp, struct mnat_sess *sess, struct udp_sock *sock1,
	struct udp_sock *sock2, struct sdp_media *sdpm, mnat_connected_h *connh, void *arg);
typedef int(mnat_update_h)(struct mnat_sess *sess);
typedef void(mnat_attr_h)(struct mnat_media *mm, const char *name, const char *value);
// After a network move has rebound the session's media sockets: the module
// drops what it made from the old address and makes it again from the new
// one (or ends it). *pending true: the media's local addresses are set in
// SDP later and doneh is called once with the outcome (the session's
// establish handler is not called for it); a later move replaces doneh.
// false: nothing is pending and the local addresses are the caller's.
typedef int(mnat_move_h)(struct mnat_sess *sess, mnat_estab_h *doneh, void *arg, bool *pending);

struct mnat {
	struct le le;
	const char *id;
	const char *ftag;
	bool wait_connected;
	mnat_sess_h *sessh;
	mnat_media_h *mediah;
	mnat_update_h *updateh;
	mnat_attr_h *attrh;
	mnat_move_h *moveh; // null: nothing depends on the local address
};

void menc_register(struct list *mencl, struct menc *menc);
void menc_unregister(struct menc *menc);
const struct menc *menc_find(const struct list *mencl, const char *id);
// 0 "Secure", 1 "Verify Request", 2 "Peer Verified", other "?".
const char *menc_event_name(int event);
void mnat_register(struct list *mnatl, struct mnat *mnat);
void mnat_unregister(struct mnat *mnat);
const struct mnat *mnat_find(const struct list *mnatl, const char *id);

// ---- video codecs

struct videnc_state;
struct viddec_state;
struct vidframe;
struct vidcodec;

struct videnc_param {
	uint32_t bitrate; // bit/s
	uint32_t pktsize; // largest RTP payload, bytes
	double fps;
};

// One RTP packet of an encoded frame: marker, 90 kHz timestamp, payload
// header and payload (copied before the call returns).
typedef int(videnc_packet_h)(bool marker, uint64_t rtp_ts, const uint8_t *hdr, size_t hdr_len, const uint8_t *pld,
	size_t pld_len, void *arg);
typedef int(videnc_update_h)(struct videnc_state **vesp, const struct vidcodec *vc, struct videnc_param *prm,
	const char *fmtp, videnc_packet_h *pkth, void *arg);
// Encodes one frame (timestamp in 90 kHz units); update: make it a key
// frame. The packets go out through the packet handler.
typedef int(videnc_encode_h)(struct videnc_state *ves, bool update, const struct vidframe *frame, uint64_t timestamp);
typedef int(viddec_update_h)(struct viddec_state **vdsp, const struct vidcodec *vc, const char *fmtp);
// Takes one packet's payload; when a whole picture is ready it lays it
// into frame (data[0] set) and tells whether it was a key frame.
typedef int(viddec_decode_h)(
	struct viddec_state *vds, struct vidframe *frame, bool *intra, bool marker, uint16_t seq, struct mbuf *mb);

struct vidcodec {
	struct le le;
	const char *name;
	const char *variant = nullptr;
	const char *pt = nullptr; // static payload type, null for a dynamic one
	const char *fmtp = nullptr;
	videnc_update_h *encupdh = nullptr;
	videnc_encode_h *ench = nullptr;
	viddec_update_h *decupdh = nullptr;
	viddec_decode_h *dech = nullptr;
	aucodec_fmtp_enc_h *fmtp_ench = nullptr;
	aucodec_fmtp_cmp_h *fmtp_cmph = nullptr;
};
void vidcodec_register(struct list *vidcodecl, struct vidcodec *vc);
void vidcodec_unregister(struct vidcodec *vc);
// First codec in registration order with the name (case-insensitive) and,
// when given, the variant; null name or variant matches any.
const struct vidcodec *vidcodec_find(const struct list *vidcodecl, const char *name, const char *variant);
// First codec of the name (any, when null) that can encode, or decode.
const struct vidcodec *vidcodec_find_encoder(const struct list *vidcodecl, const char *name);
const struct vidcodec *vidcodec_find_decoder(const struct list *vidcodecl, const char *name);

// ---- device names

struct mediadev {
	struct le le;
	char *name;
};
// EINVAL missing list or empty name; an existing name (any case) is kept
// once; ENOMEM.
[[nodiscard]] int mediadev_add(struct list *dev_list, const char *name);

// ---- message object

struct message {
	struct list lsnrl;
	void *sip_lsnr;
};
[[nodiscard]] int message_init(struct message **messagep);

// ---- packet metric

// Packets, bytes and errors of one direction of a stream, and its bit rate
// sampled by a timer (after 100 ms, then every 3 s) on the creating
// thread's loop. Every field is read and written under the metric's mutex.
struct metric;
struct metric *metric_alloc(void);
[[nodiscard]] int metric_init(struct metric *metric);
void metric_add_packet(struct metric *metric, size_t packetsize);
void metric_inc_err(struct metric *metric);
uint32_t metric_n_packets(struct metric *metric);
uint32_t metric_n_bytes(struct metric *metric);
uint32_t metric_n_err(struct metric *metric);
double metric_avg_bitrate(const struct metric *metric);
uint32_t metric_bitrate(struct metric *metric);

// ---- SDP helpers

// True when the line has a usable remote format and a non-zero port.
bool sdp_media_has_media(const struct sdp_media *m);
// Narrows body (position and end) to the part whose headers name
// "application/sdp" of a multipart body. EINVAL for missing arguments.
[[nodiscard]] int sdp_decode_multipart(const struct pl *ctype_prm, struct mbuf *mb);
