// Incoming sessions: accepting an INVITE, provisional responses (reliable
// ones with RSeq, retransmitted until their PRACK), the 2xx retransmitted
// until its ACK, rejection, and the ACKs and PRACKs that end those records.
#include "sipsess_priv.h"

#include <base/errnum.h>
#include <base/mem.h>
#include <base/rand.h>
#include <base/sip/addr.h>
#include <base/sip/dialog.h>
#include <base/sip/msg.h>
#include <base/sip/reply.h>
#include <base/sip/sip.h>
#include <base/sip/strans.h>

namespace {

// Runs when a record's last reference goes: on its ACK or PRACK, on timeout, on release of the
// whole list, or when a send failed before the record was started.
void reply_destructor(void *data)
{
	auto *rep = static_cast<struct sipsess_reply *>(data);
	struct sipsess *sess = rep->sess;

	// Must be read before list_unlink clears it. A record that never reached reply_start isn't in
	// the list and hasn't been counted, so it must not lower awaiting_prack or release the
	// session.
	const bool linked = rep->le.list != nullptr;
	list_unlink(&rep->le);
	tmr_cancel(&rep->tmr);
	tmr_cancel(&rep->tmrg);
	mem_deref(rep->msg);
	mem_deref(rep->mb);

	if (!sess || !linked)
		return;
	if (rep->rel && sess->awaiting_prack)
		--sess->awaiting_prack;
	// An ended session is kept alive until its last record is gone, and this drops that hold. It
	// comes last because the session may go with it.
	if (sess->terminated && list_isempty(&sess->replyl))
		sipsess_unkeep(sess, &sess->keep_replies);
}

void retransmit_handler(void *arg)
{
	auto *rep = static_cast<struct sipsess_reply *>(arg);
	const struct sip_msg *req = rep->msg;

	// A reliable provisional goes no more once the INVITE has its final
	// response, however that was sent.
	if (rep->rel && !rep->sess->st)
		return;
	(void)sip_send(rep->sess->sip, req->sock, req->tp, &req->src, rep->mb);
	// Capping the count at 31 keeps the shift below well inside 64 bits.
	if (rep->txc < 31)
		++rep->txc;

	// The wait doubles with each resend, and for a 2xx it is capped. With t1 = 500 and a T2/T1
	// ratio of 8, the waits after the first resends are 1000, 2000, 4000 and then 4000 each time.
	// A reliable provisional keeps doubling without the cap.
	const uint32_t t1 = sipsess_t1(rep->sess->sock);
	uint64_t next = (uint64_t)t1 << rep->txc;
	if (!rep->rel && next > (uint64_t)t1 * (uint32_t{SIP_T2} / uint32_t{SIP_T1}))
		next = (uint64_t)t1 * (uint32_t{SIP_T2} / uint32_t{SIP_T1});
	tmr_start(&rep->tmrg, next, retransmit_handler, rep);
}

void timeout_handler(void *arg)
{
	auto *rep = static_cast<struct sipsess_reply *>(arg);
	struct sipsess *sess = rep->sess;

	// The session is already closing, so only the record is released. Its destructor drops the
	// session's hold if this was the last one.
	if (sess->terminated) {
		mem_deref(rep);
		return;
	}

	mem_ref(sess);
	// A 2xx went out, or the session was already running, so the dialog exists even though the ACK
	// or PRACK never came. Marking it established makes the termination treat it as a live call.
	if (!rep->rel || sess->established) {
		sess->established = true;
		mem_deref(rep);
		sipsess_terminate(sess, RV_ETIMEDOUT, nullptr);
	} else {
		// An unanswered reliable provisional of a new call makes the INVITE itself fail with 504,
		// as long as the request is still held.
		if (sess->msg)
			(void)sip_reply(sess->sip, sess->msg, 504, "Timeout");
		mem_deref(rep);
	}
	mem_deref(sess);
}

// Prepares a record without putting it in the list. It holds a reference to the request, whose
// socket and source address are needed for resends, but rep->sess is a bare pointer, so the
// session must outlive its records.
int reply_alloc(struct sipsess_reply **repp, struct sipsess *sess, const struct sip_msg *msg, uint16_t scode)
{
	auto *rep = static_cast<struct sipsess_reply *>(mem_zalloc(sizeof(struct sipsess_reply), reply_destructor));
	if (!rep)
		return RV_ENOMEM;
	tmr_init(&rep->tmr);
	tmr_init(&rep->tmrg);
	rep->msg = static_cast<struct sip_msg *>(mem_ref(const_cast<struct sip_msg *>(msg)));
	rep->sess = sess;
	rep->scode = scode;
	rep->cseq = msg->cseq.num;
	*repp = rep;
	return 0;
}

// Starts two timers: one repeats the reply, the other gives up on it. The limit scales with the
// socket's t1, so with a ratio of 64 a t1 of 200 gives 12800.
void reply_start(struct sipsess_reply *rep)
{
	list_append(&rep->sess->replyl, &rep->le, rep);
	const uint32_t t1 = sipsess_t1(rep->sess->sock);
	tmr_start(&rep->tmr, (uint64_t)t1 * (uint32_t{SIPSESS_REPLY_TIMEOUT} / uint32_t{SIP_T1}), timeout_handler, rep);
	tmr_start(&rep->tmrg, t1, retransmit_handler, rep);
}

// The ACK of a 2xx carries the CSeq number of its INVITE, which tells several unacknowledged 2xx
// apart.
struct sipsess_reply *find_ack(const struct sipsess *sess, uint32_t cseq)
{
	for (struct le *le = list_head(&sess->replyl); le; le = le->next) {
		auto *rep = static_cast<struct sipsess_reply *>(le->data);
		if (!rep->rel && rep->scode >= 200 && rep->cseq == cseq)
			return rep;
	}
	return nullptr;
}

// A PRACK names its response by three values in RAck: the RSeq, the CSeq number and the method.
// All three have to match.
struct sipsess_reply *find_prack(const struct sipsess *sess, const struct sip_msg *msg)
{
	for (struct le *le = list_head(&sess->replyl); le; le = le->next) {
		auto *rep = static_cast<struct sipsess_reply *>(le->data);
		if (rep->rseq == msg->rack.rel_seq && rep->cseq == msg->rack.cseq &&
			!pl_cmp(&rep->msg->cseq.met, &msg->rack.met))
			return rep;
	}
	return nullptr;
}

// Supplies the body parts of a reply format. Without a description the strings stay empty and the
// length 0, so the same format then prints just "Content-Length: 0". It borrows its pointers, so
// desc and ctype have to outlive it.
struct Content {
	const char *a = "";
	const char *b = "";
	const char *c = "";
	const uint8_t *p = nullptr;
	size_t len = 0;

	Content(const struct mbuf *desc, const char *ctype)
	{
		if (!sipsess_has_body(desc))
			return;
		a = "Content-Type: ";
		b = ctype ? ctype : "";
		c = "\r\n";
		p = mbuf_buf(desc);
		len = mbuf_get_left(desc);
	}
};

} // namespace

// Only the resends stop. The records stay in the list with their timeout running, so a late PRACK
// still finds its match.
void sipsess_replies_stop_prov(struct sipsess *sess)
{
	for (struct le *le = list_head(&sess->replyl); le; le = le->next) {
		auto *rep = static_cast<struct sipsess_reply *>(le->data);
		if (rep->rel)
			tmr_cancel(&rep->tmrg);
	}
}

void sipsess_replies_release(struct sipsess *sess)
{
	struct le *le;
	// The head is read anew each time because the destructor unlinks the record. This relies on
	// the list holding the last reference, otherwise the same head would come back forever.
	while ((le = list_head(&sess->replyl)) != nullptr)
		mem_deref(le->data);
}

int sipsess_reply_1xx(struct sipsess *sess, const struct sip_msg *msg, uint16_t scode, const char *reason, int rel100,
	struct mbuf *desc, const char *fmt, va_list *ap)
{
	if (!sess || !msg || !reason)
		return RV_EINVAL;

	struct sip *sip = sess->sip;
	bool rel;

	// The peer's Require forces reliability on every provisional but 100, and is refused with 420
	// if it is disabled here. Without it, reliability needs the peer's Supported, and a local
	// demand the peer can't meet is refused with 421.
	if (sip_msg_hdr_has_value(msg, SIP_HDR_REQUIRE, "100rel")) {
		if (rel100 == SIPSESS_REL100_DISABLED) {
			(void)sip_treplyf(&sess->st, nullptr, sip, msg, false, 420, "Bad Extension",
				"Unsupported: 100rel\r\nContent-Length: 0\r\n\r\n");
			return RV_EPROTO;
		}
		rel = scode != 100;
	} else {
		const bool supported = sip_msg_hdr_has_value(msg, SIP_HDR_SUPPORTED, "100rel");
		if (rel100 == SIPSESS_REL100_REQUIRED && !supported) {
			(void)sip_treplyf(&sess->st, nullptr, sip, msg, false, 421, "Extension required",
				"Require: 100rel\r\nContent-Length: 0\r\n\r\n");
			return RV_EPROTO;
		}
		rel = scode != 100 && rel100 != SIPSESS_REL100_DISABLED && supported;
	}

	// One reliable provisional at a time: the next has to wait for the PRACK, and RV_EAGAIN tells
	// the caller to try again later.
	if (rel && sess->awaiting_prack)
		return RV_EAGAIN;

	// With our offer out or the exchange finished, another body would start a second one, so it is
	// dropped. With no offer yet, a reliable reply has to carry ours, while an unreliable one may
	// not because it could get lost.
	if (sess->neg == SIPSESS_NEG_LOCAL_OFFER || sess->neg == SIPSESS_NEG_DONE) {
		desc = nullptr;
	} else if (sess->neg == SIPSESS_NEG_NONE) {
		if (rel && !sipsess_has_body(desc))
			return RV_EINVAL;
		if (!rel)
			desc = nullptr;
	}

	uint32_t rseq = 0;
	char rseq_line[32] = "";
	if (rel) {
		// Later numbers follow the last one by 1. The first is a random value from 1 to 65535,
		// with 0 replaced by 1 because 0 in sess->rseq means that none has been used.
		if (sess->rseq) {
			rseq = sess->rseq + 1;
		} else {
			uint16_t r = 0;
			(void)rand_u16(&r);
			rseq = r ? r : 1;
		}
		(void)base_snprintf(rseq_line, sizeof(rseq_line), "RSeq: %u\r\n", rseq);
	}

	char *hdrs = nullptr;
	struct sipsess_reply *rep = nullptr;
	int err = sipsess_format(&hdrs, fmt, ap);
	// The record is allocated before sending, so that once the reply is out nothing can fail that
	// would leave it without resends.
	if (!err && rel)
		err = reply_alloc(&rep, sess, msg, scode);
	if (err) {
		mem_deref(hdrs);
		sess->st = static_cast<struct sip_strans *>(mem_deref(sess->st));
		return err;
	}

	const Content ct(desc, sess->ctype);
	struct sip_contact contact;
	struct mbuf *mb = nullptr;
	err = sip_treplyf(&sess->st, &mb, sip, msg, true, scode, reason, "%H%s%s%s%s%s%sContent-Length: %zu\r\n\r\n%b",
		sip_contact_print, sip_contact_set(&contact, sess->cuser, &msg->dst, msg->tp), hdrs,
		rel && rel100 == SIPSESS_REL100_ENABLED ? "Require: 100rel\r\n" : "", rseq_line, ct.a, ct.b, ct.c,
		ct.len, ct.p, ct.len);
	mem_deref(hdrs);
	// The record was never started, so releasing it leaves awaiting_prack untouched.
	if (err) {
		mem_deref(rep);
		return err;
	}

	if (!rel) {
		mem_deref(mb);
		// An unreliable answer may be lost, so it counts only as a preview. The state is neither
		// DONE nor LOCAL_OFFER, and a later reply may still carry the binding answer.
		if (sipsess_has_body(desc) && sess->neg == SIPSESS_NEG_REMOTE_OFFER)
			sess->neg = SIPSESS_NEG_PREVIEW_ANSWER;
		return 0;
	}

	// Stored only after the reply was sent, so a failed attempt uses up no number and leaves no
	// gap the peer would reject.
	sess->rseq = rseq;
	rep->mb = mb;
	rep->rel = true;
	rep->rseq = rseq;
	reply_start(rep);
	++sess->awaiting_prack;
	// If the INVITE had a body, ours answers it and the exchange is complete. Otherwise ours is
	// the offer, and sipsess_prack_recv looks for the answer in the PRACK.
	if (sipsess_has_body(desc))
		sess->neg = sipsess_msg_has_body(msg) ? SIPSESS_NEG_DONE : SIPSESS_NEG_LOCAL_OFFER;
	return 0;
}

int sipsess_reply_2xx(struct sipsess *sess, const struct sip_msg *msg, uint16_t scode, const char *reason,
	struct mbuf *desc, const char *fmt, va_list *ap)
{
	if (!sess || !msg || !reason)
		return RV_EINVAL;

	struct sip *sip = sess->sip;
	struct sip_contact contact;
	(void)sip_contact_set(&contact, sess->cuser, &msg->dst, msg->tp);

	if (pl_strcmp(&msg->met, "INVITE")) {
		// PRACK and UPDATE: a transaction of their own, no record.
		const bool body = sess->neg == SIPSESS_NEG_REMOTE_OFFER && sipsess_has_body(desc);
		char *hdrs = nullptr;
		int err = sipsess_format(&hdrs, fmt, ap);
		if (err)
			return err;
		const Content ct(body ? desc : nullptr, sess->ctype);
		err = sip_treplyf(nullptr, nullptr, sip, msg, false, scode, reason,
			"%H%s%s%s%sContent-Length: %zu\r\n\r\n%b", sip_contact_print, &contact, hdrs, ct.a, ct.b, ct.c,
			ct.len, ct.p, ct.len);
		mem_deref(hdrs);
		// The exchange closes here only if this same request brought the offer and our reply
		// carried the answer.
		if (!err && body && sipsess_msg_has_body(msg))
			sess->neg = SIPSESS_NEG_DONE;
		return err;
	}

	// The INVITE brought no offer and none was sent since, so this 2xx is the last chance to make
	// one and can't go without a body.
	if (sess->neg == SIPSESS_NEG_NONE && !sipsess_has_body(desc))
		return RV_EINVAL;
	// The answer already went out in a reliable provisional, so it isn't repeated here.
	if (sess->neg == SIPSESS_NEG_DONE)
		desc = nullptr;
	// The final response waits until the peer has confirmed the last reliable provisional. The
	// caller has to call again after the PRACK.
	if (sess->awaiting_prack)
		return RV_EAGAIN;

	char *hdrs = nullptr;
	struct sipsess_reply *rep = nullptr;
	int err = sipsess_format(&hdrs, fmt, ap);
	if (!err)
		err = reply_alloc(&rep, sess, msg, scode);
	if (err) {
		mem_deref(hdrs);
		sess->st = static_cast<struct sip_strans *>(mem_deref(sess->st));
		return err;
	}

	const Content ct(desc, sess->ctype);
	err = sip_treplyf(&sess->st, &rep->mb, sip, msg, true, scode, reason, "%H%s%s%s%sContent-Length: %zu\r\n\r\n%b",
		sip_contact_print, &contact, hdrs, ct.a, ct.b, ct.c, ct.len, ct.p, ct.len);
	mem_deref(hdrs);
	if (err) {
		sess->st = static_cast<struct sip_strans *>(mem_deref(sess->st));
		mem_deref(rep);
		return err;
	}

	// Done only after the 2xx was sent, so a failed attempt doesn't silence earlier provisionals.
	sipsess_replies_stop_prov(sess);
	if (sipsess_has_body(desc))
		sess->neg = sipsess_msg_has_body(msg) ? SIPSESS_NEG_DONE : SIPSESS_NEG_LOCAL_OFFER;
	reply_start(rep);
	return 0;
}

int sipsess_reply_ack(struct sipsess *sess, const struct sip_msg *msg)
{
	if (!sess || !msg)
		return RV_EINVAL;
	struct sipsess_reply *rep = find_ack(sess, msg->cseq.num);
	if (!rep)
		return RV_ENOENT;
	mem_deref(rep);
	return 0;
}

int sipsess_reply_prack(struct sipsess *sess, const struct sip_msg *msg, bool *reliable)
{
	if (!sess || !msg)
		return RV_EINVAL;
	struct sipsess_reply *rep = find_prack(sess, msg);
	if (!rep)
		return RV_ENOENT;
	// Read before the release below, which may free the record.
	if (reliable)
		*reliable = rep->rel;
	mem_deref(rep);
	return 0;
}

void sipsess_ack_recv(struct sipsess_sock *sock, const struct sip_msg *msg)
{
	struct sipsess *sess = sipsess_find(sock, msg);
	if (!sess)
		return;
	struct sipsess_reply *rep = find_ack(sess, msg->cseq.num);
	// The record goes with the first matching ACK, so repeated ACKs end here without running any
	// handler again.
	if (!rep)
		return;

	// The session ended while its 2xx was unacknowledged. For the last record, established must be
	// set before the release, because the destructor then drops the session's hold and the ending
	// has to see a confirmed dialog.
	if (sess->terminated) {
		if (list_count(&sess->replyl) == 1)
			sess->established = true;
		mem_deref(rep);
		return;
	}

	mem_ref(sess);
	mem_deref(rep);

	int aerr = 0;
	// Our 2xx carried the offer, so the answer has to be in this ACK.
	if (sess->neg == SIPSESS_NEG_LOCAL_OFFER) {
		if (!sipsess_msg_has_body(msg)) {
			// The ACK confirmed the dialog: the caller hears a BYE, as
			// after an unusable answer.
			sess->msg = static_cast<struct sip_msg *>(mem_deref(sess->msg));
			sess->established = true;
			sipsess_terminate(sess, RV_EPROTO, msg);
			goto out;
		}
		sess->neg = SIPSESS_NEG_DONE;
		aerr = sess->answerh(msg, sess->arg);
		if (sess->terminated)
			goto out;
	}

	// A change asked for while the 2xx was unacknowledged was held back by awaiting_ack. It can go
	// now, provided no other record is open.
	if (sess->modify_pending && list_isempty(&sess->replyl))
		(void)sipsess_reinvite(sess, true);

	// This was the ACK of a re-INVITE. The steps below belong to the first ACK of a call, so
	// estabh is called once.
	if (sess->established)
		goto out;

	// The INVITE is finished. Without sess->msg, later calls to progress, answer or reject return
	// RV_EINVAL.
	sess->msg = static_cast<struct sip_msg *>(mem_deref(sess->msg));
	sess->established = true;
	if (aerr)
		sipsess_terminate(sess, aerr, msg);
	else
		sess->estabh(msg, sess->arg);

out:
	mem_deref(sess);
}

void sipsess_prack_recv(struct sipsess_sock *sock, const struct sip_msg *msg)
{
	struct sipsess *sess = sipsess_find(sock, msg);
	struct sipsess_reply *rep = sess ? find_prack(sess, msg) : nullptr;
	if (!rep) {
		(void)sip_reply(sock->sip, msg, 481, "Transaction Does Not Exist");
		return;
	}

	mem_ref(sess);

	if (sess->terminated) {
		// The PRACK still gets its answer; no BYE follows for it.
		(void)sip_reply(sock->sip, msg, 200, "OK");
		mem_deref(rep);
		goto out;
	}

	{
		// Released before the handlers run, so that awaiting_prack is already lowered and a
		// handler can send the next reliable provisional or the 2xx without getting RV_EAGAIN.
		mem_deref(rep);

		struct mbuf *desc = nullptr;
		const bool body = sipsess_msg_has_body(msg);
		// Our offer went out in the reliable provisional, so the PRACK has to bring the answer. If
		// it doesn't, the session ends.
		if (sess->neg == SIPSESS_NEG_LOCAL_OFFER) {
			if (!body) {
				sipsess_terminate(sess, RV_EPROTO, msg);
				goto out;
			}
			sess->neg = SIPSESS_NEG_DONE;
			(void)sess->answerh(msg, sess->arg);
		} else if (sess->neg == SIPSESS_NEG_DONE && body) {
			// The first exchange is complete, so a body here is a new offer. Its answer travels in
			// the 200 to this PRACK.
			sess->neg = SIPSESS_NEG_REMOTE_OFFER;
			(void)sess->offerh(&desc, msg, sess->arg);
		}

		if (sess->prackh && !sess->terminated)
			sess->prackh(msg, sess->arg);

		(void)sipsess_reply_2xx(sess, msg, 200, "OK", desc, nullptr, nullptr);
		mem_deref(desc);
	}

out:
	mem_deref(sess);
}

int _sipsess_accept_s(struct sipsess **sessp, struct sipsess_sock *sock, const struct sip_msg *msg, uint16_t scode,
	const char *reason, int rel100, const char *cuser, const char *ctype, struct mbuf *desc, sip_auth_h *authh,
	void *aarg, bool aref, sipsess_offer_h *offerh, sipsess_answer_h *answerh, sipsess_estab_h *estabh,
	sipsess_info_h *infoh, sipsess_refer_h *referh, sipsess_close_h *closeh, void *arg, const char *fmt, ...)
{
	// Only 101 to 299 is accepted: a session can start with a provisional or a 2xx. Later failures
	// go through _sipsess_reject_s.
	if (!sessp || !sock || !msg || scode < 101 || scode > 299 || !cuser || !ctype)
		return RV_EINVAL;

	struct sipsess *sess = nullptr;
	int err = sipsess_alloc(&sess, sock, cuser, ctype, desc, authh, aarg, aref, nullptr, offerh, answerh, nullptr,
		estabh, infoh, referh, closeh, arg);
	if (err)
		return err;

	err = sip_dialog_accept(&sess->dlg, msg);
	if (!err)
		err = sip_dialog_set_route_binding_from_msg(sess->dlg, sock->sip, msg);
	if (!err) {
		// Entered into the table before replying, so that an ACK, PRACK or other request coming
		// back can find the session.
		hash_append(sock->ht_sess, hash_joaat_str(sip_dialog_callid(sess->dlg)), &sess->he, sess);
		sess->msg = static_cast<struct sip_msg *>(mem_ref(const_cast<struct sip_msg *>(msg)));
		err = sip_strans_alloc(&sess->st, sock->sip, msg, sipsess_cancel_h, sess);
	}
	if (!err) {
		// Must be set before the reply below, which decides from it whether the description is an
		// answer, an offer or not allowed.
		if (sipsess_msg_has_body(msg))
			sess->neg = SIPSESS_NEG_REMOTE_OFFER;

		va_list ap;
		va_start(ap, fmt);
		if (scode < 200)
			err = sipsess_reply_1xx(sess, msg, scode, reason, rel100, desc, fmt, &ap);
		else
			err = sipsess_reply_2xx(sess, msg, scode, reason, desc, fmt, &ap);
		va_end(ap);
	}

	// Whatever failed, the session is released here and *sessp stays unset, so the caller has
	// nothing to free.
	if (err) {
		mem_deref(sess);
		return err;
	}

	*sessp = sess;
	return 0;
}

int _sipsess_progress_s(
	struct sipsess *sess, uint16_t scode, const char *reason, int rel100, struct mbuf *desc, const char *fmt, ...)
{
	// Both the server transaction and the stored INVITE are needed, so this works only until the
	// final response has been sent.
	if (!sess || !sess->st || !sess->msg || scode < 101 || scode > 199)
		return RV_EINVAL;

	va_list ap;
	va_start(ap, fmt);
	const int err = sipsess_reply_1xx(sess, sess->msg, scode, reason, rel100, desc, fmt, &ap);
	va_end(ap);
	return err;
}

int _sipsess_answer_s(struct sipsess *sess, uint16_t scode, const char *reason, struct mbuf *desc, const char *fmt, ...)
{
	// The same precondition as for progress. A refusal with RV_EAGAIN leaves the transaction in
	// place, so the call can be repeated once the PRACK has arrived.
	if (!sess || !sess->st || !sess->msg || scode < 200 || scode > 299)
		return RV_EINVAL;

	va_list ap;
	va_start(ap, fmt);
	const int err = sipsess_reply_2xx(sess, sess->msg, scode, reason, desc, fmt, &ap);
	va_end(ap);
	return err;
}

int _sipsess_reject_s(struct sipsess *sess, uint16_t scode, const char *reason, const char *fmt, ...)
{
	if (!sess || !sess->st || !sess->msg || scode < 300)
		return RV_EINVAL;

	// Without a format the plain reply is enough. With one, the caller's text forms everything
	// after the standard headers, so it has to bring its own Content-Length and blank line.
	if (!fmt)
		return sip_treply(&sess->st, sess->sip, sess->msg, scode, reason);

	char *text = nullptr;
	va_list ap;
	va_start(ap, fmt);
	int err = base_vsdprintf_s(&text, fmt, ap);
	va_end(ap);
	if (err)
		return err;
	// The finished text goes through "%s", so percent signs in it aren't expanded a second time.
	err = sip_treplyf(&sess->st, nullptr, sess->sip, sess->msg, false, scode, reason, "%s", text);
	mem_deref(text);
	return err;
}
