// Video: the source, display and filter registries, and the per-call video
// object over a media stream named "video".
//
// Transmit: the source's thread hands each frame through the encode
// filters to the encoder, whose packets wait in a queue; the "Video TX"
// thread sends them, paced by the configured send rate, and keeps the last
// VIDEO_TX_HISTORY sent packets so that a generic NACK from the peer is
// answered by resending them with their own sequence numbers. A PLI or FIR
// makes the next encoded frame a key frame.
//
// Receive: packets go to the decoder of their payload type (a change of
// payload type switches the decoder); a packet whose timestamp wraps
// backwards is discarded; decoded pictures pass the decode filters to the
// display. The stream's jitter buffer asks for missing packets with a
// generic NACK; a packet still missing at playout, or a decode error, asks
// the sender for a key frame with a PLI.
//
// Threads: allocation, update, stop and the setters run on the SIP thread;
// receive and RTCP handling on the stream's receive path; encoding on the
// source's thread; sending on "Video TX". Lock order: encoder mutex, then
// transmit-queue mutex. Every operation accepts a null video object: int
// results are EINVAL, accessors return null or false.
#pragma once

#include <base/list.h>

#include <stddef.h>
#include <stdint.h>

struct video;
struct vidframe;
struct vidsz;
struct vidcodec;
struct account;
struct config;
struct menc;
struct menc_sess;
struct mnat;
struct mnat_sess;
struct sdp_session;
struct stream;
struct stream_param;

// ---- video sources

struct vidsrc;
struct vidsrc_st;

struct vidsrc_prm {
	double fps;
	int fmt; // enum vidfmt
};

// One frame and its capture time in microseconds.
typedef void(vidsrc_frame_h)(struct vidframe *frame, uint64_t timestamp, void *arg);
typedef void(vidsrc_error_h)(int err, void *arg);
typedef int(vidsrc_alloc_h)(struct vidsrc_st **stp, const struct vidsrc *vs, struct vidsrc_prm *prm,
	const struct vidsz *size, const char *device, vidsrc_frame_h *frameh, vidsrc_error_h *errh, void *arg);

struct vidsrc {
	struct le le;
	const char *name;
	struct list dev_list;
	vidsrc_alloc_h *alloch;
};

// ---- video displays

struct vidisp;
struct vidisp_st;

struct vidisp_prm {
	bool fullscreen;
};

typedef int(vidisp_alloc_h)(
	struct vidisp_st **stp, const struct vidisp *vd, struct vidisp_prm *prm, const char *device, void *arg);
// Shows one picture (timestamp in microseconds) under the title.
typedef int(vidisp_disp_h)(struct vidisp_st *st, const char *title, const struct vidframe *frame, uint64_t timestamp);

struct vidisp {
	struct le le;
	const char *name;
	struct list dev_list;
	vidisp_alloc_h *alloch;
	vidisp_disp_h *disph;
};

// Registrations are mem objects; mem_deref() removes one from its list.
// EINVAL without out pointer, list or name; ENOMEM.
[[nodiscard]] int vidsrc_register(struct vidsrc **vsp, struct list *vidsrcl, const char *name, vidsrc_alloc_h *alloch);
[[nodiscard]] int vidisp_register(
	struct vidisp **vdp, struct list *vidispl, const char *name, vidisp_alloc_h *alloch, vidisp_disp_h *disph);
// Null or empty name: the first registration; otherwise by name, any case.
const struct vidsrc *vidsrc_find(const struct list *vidsrcl, const char *name);
const struct vidisp *vidisp_find(const struct list *vidispl, const char *name);

// ---- video filters

struct vidfilt;

struct vidfilt_prm {
	unsigned width;
	unsigned height;
	int fmt; // enum vidfmt
	double fps;
};

// A filter's per-stream state (mem object): its first fields.
struct vidfilt_enc_st {
	const struct vidfilt *vf;
	struct le le;
};
struct vidfilt_dec_st {
	const struct vidfilt *vf;
	struct le le;
};

typedef int(vidfilt_encupd_h)(struct vidfilt_enc_st **stp, void **ctx, const struct vidfilt *vf,
	struct vidfilt_prm *prm, const struct video *vid);
// Filters the frame in place; timestamp in microseconds.
typedef int(vidfilt_encode_h)(struct vidfilt_enc_st *st, struct vidframe *frame, uint64_t *timestamp);
typedef int(vidfilt_decupd_h)(struct vidfilt_dec_st **stp, void **ctx, const struct vidfilt *vf,
	struct vidfilt_prm *prm, const struct video *vid);
typedef int(vidfilt_decode_h)(struct vidfilt_dec_st *st, struct vidframe *frame, uint64_t *timestamp);

struct vidfilt {
	struct le le;
	const char *name;
	vidfilt_encupd_h *encupdh;
	vidfilt_encode_h *ench;
	vidfilt_decupd_h *decupdh;
	vidfilt_decode_h *dech;
};

void vidfilt_register(struct list *vidfiltl, struct vidfilt *vf);
void vidfilt_unregister(struct vidfilt *vf);
// Creates the filter's encode (decode) state and appends it to filtl. ctx
// is shared by one video object's filters; what a filter leaves there must
// be a mem object (the video object releases it). 0
// and nothing appended for a filter without that side or one whose
// update handler made no state. EINVAL without list or filter; the
// update handler's error.
[[nodiscard]] int vidfilt_enc_append(
	struct list *filtl, void **ctx, const struct vidfilt *vf, struct vidfilt_prm *prm, const struct video *vid);
[[nodiscard]] int vidfilt_dec_append(
	struct list *filtl, void **ctx, const struct vidfilt *vf, struct vidfilt_prm *prm, const struct video *vid);

// ---- video object

enum : uint32_t {
	VIDEO_TX_HISTORY = 256, // sent packets kept for resends
	VIDEO_TX_QUEUE = 1024,  // packets waiting to be sent
};

// Counters of one video object (each read atomically, the set not at
// once).
struct video_stats {
	uint64_t frames_encoded;
	uint64_t keyframes_encoded;
	uint64_t packets_sent;
	uint64_t packets_dropped;   // transmit queue full
	uint64_t keyframe_requests; // PLI and FIR received
	uint64_t nack_resent;       // packets resent for a NACK
	uint64_t nack_missing;      // NACKed packets no longer kept
	uint64_t frames_decoded;
	uint64_t keyframes_decoded;
	uint64_t decode_errors;
	uint64_t ts_discarded; // timestamp wrapped backwards
	uint64_t pli_sent;
	uint64_t feedback_errors; // RTCP feedback that could not be sent
};

// A source or display error: error number and text.
typedef void(video_err_h)(int err, const char *str, void *arg);

// Creates the video object and its media stream, appended to streaml.
// content: the "content" label (null for none); vidcodecl: the codecs to
// offer (struct vidcodec elements). Adds the local "framerate" and the
// "rtcp-fb" attributes "* nack" and "* nack pli". The account's source and
// display, when it names them, replace the configuration's. 0; EINVAL for
// a null out pointer or configuration; ENOMEM; the stream's error.
[[nodiscard]] int video_alloc(struct video **vp, struct list *streaml, const struct stream_param *prm,
	const struct config *cfg, struct account *acc, struct sdp_session *sdp_sess, const struct mnat *mnat,
	struct mnat_sess *mnat_sess, const struct menc *menc, struct menc_sess *menc_sess, const char *content,
	const struct list *vidcodecl, bool offerer, video_err_h *errh, void *arg);
// Applies the negotiated SDP: encoder and source when sending, decoder and
// display when receiving (peer names the display). 0 also when the line
// is disabled (everything stops); ENOENT when no codec side is found; the
// start error.
[[nodiscard]] int video_update(struct video *v, const char *peer);
// Stops source, "Video TX" and display; receive is disabled.
void video_stop(struct video *v);
// A codec without the needed side is replaced by a registered codec of the
// same name that has it; ENOENT when none has.
[[nodiscard]] int video_encoder_set(struct video *v, const struct vidcodec *vc, int pt_tx, const char *params);
[[nodiscard]] int video_decoder_set(struct video *v, const struct vidcodec *vc, int pt_rx, const char *params);
// ENOENT without a source (display) module of the configured name; the
// module's error.
[[nodiscard]] int video_start_source(struct video *v);
[[nodiscard]] int video_start_display(struct video *v, const char *peer);
struct stream *video_strm(const struct video *v);
// Applies the remote "framerate" (a positive number) to the encoder.
[[nodiscard]] int video_sdp_attr_decode(struct video *v);
// The frame rate the encoder is given.
double video_fps(const struct video *v);
const struct vidcodec *video_codec(const struct video *v, bool tx);
[[nodiscard]] int video_get_stats(const struct video *v, struct video_stats *st);
