// SDP sessions and media lines: the local description built by the call's
// streams, the remote one parsed from offers and answers, and the
// offer/answer alignment of formats, directions and addresses.
//
// A session owns its media lines, formats and attributes: pointers handed
// out by sdp_media_add(), sdp_format_add() and the lookups stay valid until
// the session is released (mem_deref). Two media lists exist: the local
// lines in the order they were added, and the negotiated lines in SDP
// order (local lines join it when offered or matched; a remote offer may
// add remote-only lines, which stay disabled).
//
// Directions are seen from our side: a remote "sendonly" is stored as
// recvonly (we only receive).
#pragma once

#include <base/list.h>
#include <base/pl.h>
#include <base/sa.h>

#include <stddef.h>
#include <stdint.h>

struct mbuf;
struct list;
struct sdp_session;
struct sdp_media;
struct sdp_format;

enum sdp_dir : int {
	SDP_INACTIVE = 0,
	SDP_RECVONLY = 1,
	SDP_SENDONLY = 2,
	SDP_SENDRECV = 3,
};

enum sdp_bandwidth : int {
	SDP_BANDWIDTH_MIN = 0,
	SDP_BANDWIDTH_CT = 0,
	SDP_BANDWIDTH_AS = 1,
	SDP_BANDWIDTH_RS = 2,
	SDP_BANDWIDTH_RR = 3,
	SDP_BANDWIDTH_TIAS = 4,
	SDP_BANDWIDTH_MAX = 5,
};

enum : int {
	SDP_VERSION = 0,
	SDP_DYNPT_FIRST = 96,
	SDP_MAX_ALT_PROTOS = 8,
};

// Extra lines of a format (after its rtpmap/fmtp) or of a media line.
typedef int(sdp_fmtp_enc_h)(struct mbuf *mb, const struct sdp_format *fmt, bool offer, void *data);
// Whether our fmtp (params) accepts the other side's (fmtp).
typedef bool(sdp_fmtp_cmp_h)(const char *params, const char *fmtp, void *data);
typedef int(sdp_media_enc_h)(struct mbuf *mb, bool offer, void *arg);
// Attribute visitor: true stops the walk (sdp_attr_apply).
typedef bool(sdp_attr_h)(const char *name, const char *value, void *arg);

struct sdp_format {
	struct le le; // in its media line's list
	char *id;     // payload type text
	int pt;       // its number (-1 when not a number)
	char *name;   // encoding name, null when unknown
	uint32_t srate;
	uint8_t ch;    // 1 when absent
	char *params;  // fmtp
	char *rparams; // fmtp of the matched remote format
	bool sup;      // supported (local: matched the far end; remote: matched ours)
	sdp_fmtp_enc_h *ench;
	sdp_fmtp_cmp_h *cmph;
	void *data; // for audio: its codec
	bool ref;   // data is referenced (mem_ref)
};

// Session.
int sdp_session_alloc(struct sdp_session **sessp, const struct sa *laddr);
void sdp_session_set_laddr(struct sdp_session *sess, const struct sa *laddr);
const struct sa *sdp_session_laddr(const struct sdp_session *sess);
const struct sa *sdp_session_raddr(const struct sdp_session *sess);
void sdp_session_set_lbandwidth(struct sdp_session *sess, enum sdp_bandwidth type, int32_t bw);
int32_t sdp_session_rbandwidth(const struct sdp_session *sess, enum sdp_bandwidth type);
// Attribute value printf-style (null format: a flag attribute); replace
// deletes every attribute of that name first.
int sdp_session_set_lattr(struct sdp_session *sess, bool replace, const char *name, const char *fmt, ...);
void sdp_session_del_lattr(struct sdp_session *sess, const char *name);
const char *sdp_session_rattr(const struct sdp_session *sess, const char *name);
const char *sdp_session_rattr_apply(const struct sdp_session *sess, const char *name, sdp_attr_h *ah, void *arg);
// The local lines (local true) or the negotiated lines; elements' data
// are struct sdp_media *.
const struct list *sdp_session_medial(const struct sdp_session *sess, bool local);
void sdp_session_rreset(struct sdp_session *sess);
// New description in *mbp (512-byte growable buffer, position 0).
int sdp_encode(struct mbuf **mbp, struct sdp_session *sess, bool offer);
// Parses mb from its position to its end; see the header comment.
// EBADMSG malformed line, ENOSYS version other than 0, ENOTSUP / EPROTO a
// media line that does not match ours in an offer / answer.
int sdp_decode(struct sdp_session *sess, struct mbuf *mb, bool offer);

// Media.
int sdp_media_add(struct sdp_media **mp, struct sdp_session *sess, const char *name, uint16_t port, const char *proto);
int sdp_media_set_alt_protos(struct sdp_media *m, unsigned protoc, ...);
// True when proto is our protocol or an alternative; with update a
// matching alternative becomes ours.
bool sdp_media_proto_cmp(struct sdp_media *m, const struct pl *proto, bool update);
struct sdp_media *sdp_media_find(
	const struct sdp_session *sess, const struct pl *name, const struct pl *proto, bool update_proto);
void sdp_media_align_formats(struct sdp_media *m, bool offer);
void sdp_media_set_disabled(struct sdp_media *m, bool disabled);
bool sdp_media_disabled(const struct sdp_media *m);
void sdp_media_set_laddr(struct sdp_media *m, const struct sa *laddr);
void sdp_media_set_lport(struct sdp_media *m, uint16_t port);
void sdp_media_set_laddr_rtcp(struct sdp_media *m, const struct sa *laddr);
void sdp_media_set_lbandwidth(struct sdp_media *m, enum sdp_bandwidth type, int32_t bw);
int32_t sdp_media_rbandwidth(const struct sdp_media *m, enum sdp_bandwidth type);
void sdp_media_set_ldir(struct sdp_media *m, enum sdp_dir dir);
enum sdp_dir sdp_media_ldir(const struct sdp_media *m);
enum sdp_dir sdp_media_rdir(const struct sdp_media *m);
// Local AND remote direction.
enum sdp_dir sdp_media_dir(const struct sdp_media *m);
int sdp_media_set_lattr(struct sdp_media *m, bool replace, const char *name, const char *fmt, ...);
void sdp_media_del_lattr(struct sdp_media *m, const char *name);
const char *sdp_media_rattr(const struct sdp_media *m, const char *name);
// Media attribute, else session attribute.
const char *sdp_media_session_rattr(const struct sdp_media *m, const struct sdp_session *sess, const char *name);
const char *sdp_media_lattr_apply(const struct sdp_media *m, const char *name, sdp_attr_h *ah, void *arg);
const char *sdp_media_rattr_apply(const struct sdp_media *m, const char *name, sdp_attr_h *ah, void *arg);
const struct sdp_format *sdp_media_lformat(const struct sdp_media *m, int pt);
// First supported remote format (with that name when given); null when
// the remote port is 0.
const struct sdp_format *sdp_media_rformat(const struct sdp_media *m, const char *name);
// Elements' data are struct sdp_format *.
const struct list *sdp_media_format_lst(const struct sdp_media *m, bool local);
void sdp_media_set_encode_handler(struct sdp_media *m, sdp_media_enc_h *ench, void *arg);
const char *sdp_media_name(const struct sdp_media *m);
const char *sdp_media_proto(const struct sdp_media *m);
const struct sa *sdp_media_laddr(const struct sdp_media *m);
const struct sa *sdp_media_raddr(const struct sdp_media *m);
uint16_t sdp_media_rport(const struct sdp_media *m);
// a=rtcp address when complete; with only a port the RTP address with that
// port; without a=rtcp the RTP address with port + 1 (0 for port 0).
void sdp_media_raddr_rtcp(const struct sdp_media *m, struct sa *raddr);
// Media line rejected: the remote protocol matched none of ours.
bool sdp_media_rejected(const struct sdp_media *m);

// Formats. id null: the next dynamic payload type (ERANGE once 128 is
// reached). params is printf-style (null: none).
int sdp_format_add(struct sdp_format **fmtp, struct sdp_media *m, bool prepend, const char *id, const char *name,
	uint32_t srate, uint8_t ch, sdp_fmtp_enc_h *ench, sdp_fmtp_cmp_h *cmph, void *data, bool ref,
	const char *params, ...);
int sdp_format_radd(struct sdp_media *m, const struct pl *id);
struct sdp_format *sdp_format_find(const struct list *lst, const struct pl *id);
bool sdp_format_cmp(const struct sdp_format *fmt1, const struct sdp_format *fmt2);

// Names.
const char *sdp_dir_name(enum sdp_dir dir);
const char *sdp_bandwidth_name(enum sdp_bandwidth type);

struct sdp_extmap {
	struct pl name;
	struct pl attrs;
	enum sdp_dir dir;
	bool dir_set;
	uint32_t id;
};
// "<id>[/<direction>] <uri> [<attributes>]"; EBADMSG when malformed.
int sdp_extmap_decode(struct sdp_extmap *ext, const char *val);

// "<hash> <hex pairs>": the hash name, and without a buffer only that; a
// buffer shorter than the pairs gives EOVERFLOW.
int sdp_fingerprint_decode(const char *attr, struct pl *hash, uint8_t *md, size_t *sz);
