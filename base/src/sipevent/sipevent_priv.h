// Internals shared by the event socket, subscriptions and notifiers.
#pragma once

#include <base/hash.h>
#include <base/list.h>
#include <base/sip/request.h>
#include <base/sipevent.h>
#include <base/tmr.h>

// Lays out the state behind the three handles. Subscriptions and notifiers hold references to the
// socket and its SIP stack, while the tables only link them, so the socket outlives its entries
// and each entry must unlink itself when released.
struct sipevent_sock {
	struct sip_listener *lsnr;
	struct hash *ht_not;
	struct hash *ht_sub;
	struct sip *sip;
	sipevent_subscribe_h *subh;
	void *arg;
};

struct sipsub {
	struct le he;
	struct sip_loopstate ls;
	struct tmr tmr;
	struct sipevent_sock *sock;
	struct sip *sip;
	struct sip_request *req;
	struct sip_dialog *dlg;
	struct sip_auth *auth;
	char *event;
	char *id;
	char *cuser;
	char *hdrs;
	char *refer_hdrs;
	sipsub_fork_h *forkh;
	sipsub_notify_h *notifyh;
	sipsub_close_h *closeh;
	void *arg;
	// -1 until a REFER is sent, then its CSeq number, which the peer may use as event id.
	int32_t refer_cseq;
	uint32_t expires;
	// Failures in a row; an accepted 2xx sets it back to 0.
	uint32_t failc;
	bool subscribed;
	bool terminated;
	bool termconf; // a NOTIFY said terminated
	bool awaiting; // waiting for the final NOTIFY
	bool refer_pending;
	bool keep; // holds a reference to itself
};

struct sipnot {
	struct le he;
	struct sip_loopstate ls;
	struct tmr tmr;
	struct sipevent_sock *sock;
	struct sip *sip;
	struct sip_request *req;
	struct sip_dialog *dlg;
	struct sip_auth *auth;
	struct mbuf *mb;
	char *event;
	char *id;
	char *cuser;
	char *hdrs;
	char *ctype;
	sipnot_close_h *closeh;
	void *arg;
	uint32_t expires;
	uint32_t expires_min;
	uint32_t expires_dfl;
	uint32_t expires_max;
	uint32_t retry_after;
	int32_t substate;
	int32_t reason;
	// Asked for while a request was in progress; several such calls end in one NOTIFY.
	bool notify_pending;
	bool subscribed;
	bool terminated;
	// The final NOTIFY was started, so its last answer releases the notifier.
	bool termsent;
	bool keep;
};

uint32_t sipevent_callid_hash(const char *callid);
void sipsub_notify_recv(struct sipevent_sock *sock, const struct sip_msg *msg);
void sipnot_subscribe_recv(struct sipevent_sock *sock, const struct sip_msg *msg);
