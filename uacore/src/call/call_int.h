// The call object shared by the call sources. SIP thread only.
#pragma once

#include <base/list.h>
#include <base/sa.h>
#include <base/sdp.h>
#include <base/tmr.h>
#include <uacore/bundle.h>
#include <uacore/call.h>
#include <uacore/conf.h>

#include <stdint.h>

#include <string>

struct sipsess;
struct sipsub;
struct sipnot;
struct mnat;
struct mnat_sess;
struct menc;
struct menc_sess;

// The call a REFER notifier reports to. Calls placed for the REFER share
// the notifier and this link; the referring call clears it as it goes, so
// a notifier that outlives it reports to nobody.
struct call_not_link {
	struct call *call;
};

struct call {
	struct le le; // in the user agent's call list
	const struct config *cfg;
	struct ua *ua;
	struct account *acc;
	struct sipsess *sess;
	struct sdp_session *sdp;
	struct sipsub *sub;             // outgoing REFER
	bool xfer_final;                // the REFER's final status is known
	struct sipnot *not_;            // incoming REFER
	struct call_not_link *not_link; // whom not_ reports to
	struct call *xcall;             // related call (not owned)
	struct list streaml;
	struct audio *audio;
	struct video *video;
	enum call_state state;
	char *local_uri;
	char *local_name;
	char *peer_uri;
	char *peer_name;
	char *id;
	char *replaces;
	char *refer_to; // checked target of the peer's last REFER
	uint16_t supported;
	struct tmr tmr_inv; // local time-out
	struct tmr tmr_dtmf;
	struct tmr tmr_sync;   // direction re-sync
	struct tmr tmr_modify; // a pending modification, sent once allowed
	bool remote_hold;
	uint64_t time_conn;  // established, seconds since 1970
	uint64_t time_start; // INVITE sent
	uint64_t time_stop;
	bool outgoing;
	bool answered;
	bool got_offer; // peer made the offer
	bool on_hold;
	bool early_confirmed; // progress awaiting PRACK
	struct mnat_sess *mnats;
	const struct mnat *mnat; // the account's, unless it needs a server the account lacks
	bool mnat_wait;
	struct menc_sess *mencs;
	const struct menc *menc; // the account's, or what a plain hop allows
	bool sig_tls;            // the signalling hop is TLS (keys in SDP allowed)
	struct sa src;           // incoming: where its INVITE came from
	bool stray;              // incoming: not through the line's registrar or proxy
	int af;
	uint16_t scode;
	call_event_h *eh;
	call_dtmf_h *dtmfh;
	void *arg;
	struct config_avt cfg_avt;
	struct config_call cfg_call;
	uint32_t rtp_timeout_ms;
	uint32_t linenum;
	struct list custom_hdrs;
	enum sdp_dir adir;
	enum sdp_dir vdir;
	bool use_video;
	bool use_rtp;
	// SDP memory
	struct mbuf *last_local_sdp;
	bool last_local_offer;
	struct mbuf *cached_answer;
	bool modify_pending;
	struct mbuf *last_remote_sdp;
	bool refresh_unchanged;
	struct dnsc *dnsc;
};

// call.cpp
void call_event_raise(struct call *call, enum call_event ev, const char *fmt, ...);
#define call_event(call, ev, fmt, ...) call_event_raise((call), (ev), (fmt), BASE_ARGS(__VA_ARGS__))
void call_stop_media(struct call *call);
int call_stream_update(struct call *call);
int call_media_update(struct call *call);
uint64_t call_now(void);
struct stream *call_audio_strm(const struct call *call);
// Whether call is still in its user agent's call list.
bool call_alive(const struct call *call);
int call_dtmf_key(struct call *call, char key);

// call_sdp.cpp
void call_sdp_remember_local(struct call *call, struct mbuf *mb, bool offer);
void call_sdp_remember_remote(struct call *call, struct mbuf *mb);
int call_sdp_offer_handler(struct mbuf **descp, const struct sip_msg *msg, void *arg);
int call_sdp_answer_handler(const struct sip_msg *msg, void *arg);
int call_send_modify(struct call *call, struct mbuf *desc, bool remember);
// SDP comparison (blind: ports and transport lines ignored).
bool call_sdp_equal(const struct mbuf *a, const struct mbuf *b, bool blind);
// Pinned answer; null when pinning does not apply.
struct mbuf *call_sdp_pin(const struct mbuf *n, const struct mbuf *o);
uint16_t call_sdp_first_port(const struct mbuf *mb);

// call_sig.cpp
void call_estab_handler(const struct sip_msg *msg, void *arg);
void call_info_handler(struct sip *sip, const struct sip_msg *msg, void *arg);
int call_send_invite(struct call *call);
void call_prack_handler(const struct sip_msg *msg, void *arg);

// call_xfer.cpp
void call_refer_handler(struct sip *sip, const struct sip_msg *msg, void *arg);
// Lets go of the call's REFER notifier link; a link the call still reports
// through reports to nobody from then on.
void call_not_link_drop(struct call *call);
// Whether a Refer-To value names a target we may dial.
bool call_refer_target_ok(const struct pl *val);

// call_util.cpp
// Print handlers for %H: a struct uri; a header value (struct pl) unescaped.
int call_uri_print(struct base_print_target *pt, const void *arg);
int call_hvalue_unescape_print(struct base_print_target *pt, const void *arg);
// The custom headers (a list of struct custom_hdr).
int call_custom_hdrs_print(struct base_print_target *pt, const void *arg);
// Percent-encodes what a URI header value may not carry as it is.
std::string call_hvalue_escape(const char *s);

// call_end.cpp
void call_close_handler(int err, const struct sip_msg *msg, void *arg);
void call_set_rtpstat_hdr(struct call *call);
