// Inside the session layer: the socket, the session, response, ACK and
// request records, and the functions the files of base/src/sipsess/ share.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <base/hash.h>
#include <base/list.h>
#include <base/mbuf.h>
#include <base/sa.h>
#include <base/sip/request.h>
#include <base/sipsess.h>
#include <base/tmr.h>

struct sip_strans;
struct sip_listener;

enum : uint32_t {
	SIPSESS_BYE_INTERVAL_DEFAULT = 1000,
	SIPSESS_ACK_KEEP = 32000,
	SIPSESS_REPLY_TIMEOUT = 32000,
	SIPSESS_GLARE_OWNER = 3000,
	SIPSESS_GLARE_OTHER = 1000,
};

struct sipsess_sock {
	struct sip_listener *lsnr_resp;
	struct sip_listener *lsnr_req;
	struct hash *ht_sess;
	struct hash *ht_ack;
	struct sip *sip;
	sipsess_conn_h *connh;
	void *arg;
	sipsess_reinvite_hdr_h *reinvite_hdrh;
	void *reinvite_hdr_arg;
	uint32_t bye_window;
	uint32_t bye_interval;
	uint32_t min_se; // seconds, 0 none
	// Timer base of the response records (T1, ms): retransmission starts at
	// T1 and is capped at 8 * T1 for unreliable responses; a response and an
	// ACK record live 64 * T1. 0 means SIP_T1.
	uint32_t t1;
};

struct sipsess {
	struct le he;
	struct tmr tmr;
	struct list replyl;
	struct list requestl;
	struct sip_loopstate ls;
	struct sipsess_sock *sock;
	struct sip_msg *msg;
	struct sip_request *req;
	struct sip_dialog *dlg;
	struct sip_strans *st;
	struct sip_auth *auth;
	struct sip *sip;
	char *cuser;
	char *ctype;
	char *close_hdrs;
	char *hdrs;
	struct mbuf *desc;
	sipsess_desc_h *desch;
	sipsess_offer_h *offerh;
	sipsess_answer_h *answerh;
	sipsess_progr_h *progrh;
	sipsess_estab_h *estabh;
	sipsess_info_h *infoh;
	sipsess_refer_h *referh;
	sipsess_close_h *closeh;
	sipsess_redirect_h *redirecth;
	sipsess_prack_h *prackh;
	void *arg;
	uint32_t rseq;
	bool owner;
	bool modify_pending;
	bool established;
	bool peerterm;
	bool rel100;
	uint32_t awaiting_prack;
	int terminated;
	int neg;
	uint64_t bye_start;
	bool bye_retry;

	// References the session holds on itself while work is pending.
	bool keep_req;
	bool keep_replies;
	bool keep_requests;
	bool keep_bye;
	bool in_table;

	// What an outgoing dialog is made of, to start over at a redirect.
	char *to_uri;
	char *from_name;
	char *from_uri;
	char **routes;
	uint32_t routec;
};

// One sent response retransmitted until its ACK or PRACK.
struct sipsess_reply {
	struct le le;
	struct tmr tmr;
	struct tmr tmrg;
	struct sip_msg *msg;
	struct mbuf *mb;
	struct sipsess *sess;
	bool rel;
	uint16_t scode;
	uint32_t cseq;
	uint32_t rseq;
	uint32_t txc;
};

// One ACK sent for a 2xx.
struct sipsess_ack {
	struct le he;
	struct tmr tmr;
	struct mbuf *mb;
	struct sa dst;
	struct sip_dialog *dlg;
	struct sipsess_sock *sock;
	enum sip_transp tp;
	uint32_t cseq;
	bool sent;
};

struct sipsess_request {
	struct le le;
	struct sip_loopstate ls;
	struct sipsess *sess;
	struct sip_request *req;
	char *ctype;
	struct mbuf *body;
	sip_resp_h *resph;
	struct tmr tmr;
	void *arg;
	char *rack; // PRACK only
};

// Session (sess.cpp, terminate.cpp).
// The socket's timer base (SIP_T1 unless set) and the lifetimes derived
// from it. Setting 0 restores SIP_T1; tests shorten it.
uint32_t sipsess_t1(const struct sipsess_sock *sock);
void sipsess_sock_set_t1(struct sipsess_sock *sock, uint32_t t1);

void sipsess_set_default_handlers(struct sipsess *sess);
bool sipsess_cleanup(struct sipsess *sess);
bool sipsess_bye_send_keep(struct sipsess *sess);
void sipsess_keep(struct sipsess *sess, bool *flag);
void sipsess_unkeep(struct sipsess *sess, bool *flag);
// Body helpers: whether a buffer or a message carries bytes.
bool sipsess_has_body(const struct mbuf *mb);
bool sipsess_msg_has_body(const struct sip_msg *msg);
// Formats the extra header text of fmt/ap (null for no format).
[[nodiscard]] int sipsess_format(char **strp, const char *fmt, va_list *ap);

// Outgoing establishment (connect.cpp).
[[nodiscard]] int sipsess_invite(struct sipsess *sess);

// Incoming requests (listen.cpp, accept.cpp, modify.cpp, terminate.cpp).
void sipsess_ack_recv(struct sipsess_sock *sock, const struct sip_msg *msg);
void sipsess_prack_recv(struct sipsess_sock *sock, const struct sip_msg *msg);
void sipsess_reinvite_recv(struct sipsess_sock *sock, const struct sip_msg *msg);
void sipsess_info_recv(struct sipsess_sock *sock, const struct sip_msg *msg, bool refer);
void sipsess_bye_recv(struct sipsess_sock *sock, const struct sip_msg *msg);
void sipsess_cancel_h(void *arg);

// Response records (reply.cpp).
void sipsess_replies_stop_prov(struct sipsess *sess);
void sipsess_replies_release(struct sipsess *sess);

// Requests (modify.cpp).
void sipsess_reinvite_retry(void *arg);

// Seconds of a response's Retry-After header, in ms; 0 when absent.
uint64_t sipsess_retry_after_ms(const struct sip_msg *msg);
