// The session object: construction, the handlers' defaults, the references
// a session holds on itself while work is pending, its release, and the
// read-outs.
#include "sipsess_priv.h"

#include <base/errnum.h>
#include <base/fmt.h>
#include <base/mem.h>
#include <base/sip/dialog.h>
#include <base/sip/msg.h>
#include <base/sip/strans.h>
#include <base/sip/text.h>

namespace {

// Serves when the owner gave no offer handler, during construction and after termination; the
// error tells the caller that there is no offer to send.
int offer_default(struct mbuf **descp, const struct sip_msg *msg, void *arg)
{
	(void)descp;
	(void)msg;
	(void)arg;
	return RV_ENOSYS;
}

int answer_default(const struct sip_msg *msg, void *arg)
{
	(void)msg;
	(void)arg;
	return RV_ENOSYS;
}

void msg_noop(const struct sip_msg *msg, void *arg)
{
	(void)msg;
	(void)arg;
}

void close_noop(int err, const struct sip_msg *msg, void *arg)
{
	(void)err;
	(void)msg;
	(void)arg;
}

} // namespace

namespace {

// Runs in stages and may run more than once. An early return follows sipsess_keep, whose new
// reference keeps the object alive; dropping that reference brings control back here. An idle
// established session goes from terminated 0 to 1 to 2, sends its BYE, and is freed on the next
// run, when the BYE is over.
void destructor(void *data)
{
	auto *sess = static_cast<struct sipsess *>(data);

	// The owner let go of a live session: end it, staying alive while
	// anything is still pending.
	if (sess->terminated == 0 && sipsess_cleanup(sess))
		return;

	if (sess->terminated == 1) {
		// Set before the BYE so that the next run skips this block and does not send a second one.
		sess->terminated = 2;
		if (sess->established && !sess->peerterm && sipsess_bye_send_keep(sess))
			return;
	}

	// A session that was not yet put in the table has no list to leave.
	if (sess->he.list)
		hash_unlink(&sess->he);
	tmr_cancel(&sess->tmr);
	list_flush(&sess->replyl);
	// The request destructors read the session, so the lists go while its fields are still in
	// place. keep_requests is already clear here, or the session would still be referenced.
	list_flush(&sess->requestl);
	mem_deref(sess->req);
	mem_deref(sess->st);
	mem_deref(sess->msg);
	mem_deref(sess->dlg);
	mem_deref(sess->auth);
	mem_deref(sess->cuser);
	mem_deref(sess->ctype);
	mem_deref(sess->close_hdrs);
	mem_deref(sess->hdrs);
	mem_deref(sess->desc);
	mem_deref(sess->to_uri);
	mem_deref(sess->from_name);
	mem_deref(sess->from_uri);
	for (uint32_t i = 0; sess->routes && i < sess->routec; ++i)
		mem_deref(sess->routes[i]);
	mem_deref(sess->routes);
	mem_deref(sess->sip);
	mem_deref(sess->sock);
}

} // namespace

// Used at construction and again by sipsess_cleanup, to cut the owner off. arg then points at the
// session itself, so none of these handlers can receive the owner's old pointer.
void sipsess_set_default_handlers(struct sipsess *sess)
{
	sess->desch = nullptr;
	sess->offerh = offer_default;
	sess->answerh = answer_default;
	sess->progrh = msg_noop;
	sess->estabh = msg_noop;
	sess->infoh = nullptr;
	sess->referh = nullptr;
	sess->closeh = close_noop;
	sess->arg = sess;
}

// One flag stands for at most one reference, so repeated calls are harmless. sipsess_close_all
// adds up these flags to tell the session's own references from the owner's.
void sipsess_keep(struct sipsess *sess, bool *flag)
{
	if (*flag)
		return;
	*flag = true;
	mem_ref(sess);
}

void sipsess_unkeep(struct sipsess *sess, bool *flag)
{
	if (!*flag)
		return;
	*flag = false;
	// The flag lies inside the session, so it has to be cleared before this call, which may free
	// the session.
	mem_deref(sess);
}

bool sipsess_has_body(const struct mbuf *mb)
{
	// What counts is the bytes after the read position: a buffer read to its end has no body.
	return mb && mbuf_get_left(mb) > 0;
}

bool sipsess_msg_has_body(const struct sip_msg *msg)
{
	return msg && msg->mb && mbuf_get_left(msg->mb) > 0;
}

int sipsess_format(char **strp, const char *fmt, va_list *ap)
{
	*strp = nullptr;
	if (!fmt)
		return 0;
	va_list aq;
	// Formatting uses a copy, so the caller's argument list is not consumed. With a null format
	// the result is a null string and success.
	va_copy(aq, *ap);
	const int err = base_vsdprintf_s(strp, fmt, aq);
	va_end(aq);
	return err;
}

int sipsess_alloc(struct sipsess **sessp, struct sipsess_sock *sock, const char *cuser, const char *ctype,
	struct mbuf *desc, sip_auth_h *authh, void *aarg, bool aref, sipsess_desc_h *desch, sipsess_offer_h *offerh,
	sipsess_answer_h *answerh, sipsess_progr_h *progrh, sipsess_estab_h *estabh, sipsess_info_h *infoh,
	sipsess_refer_h *referh, sipsess_close_h *closeh, void *arg)
{
	if (!sessp || !sock)
		return RV_EINVAL;
	// The contact user and content type go into header lines as they are.
	if ((cuser && !sip_uri_text_safe(cuser)) || (ctype && !sip_text_safe(ctype)))
		return RV_EINVAL;

	auto *sess = static_cast<struct sipsess *>(mem_zalloc(sizeof(struct sipsess), destructor));
	if (!sess)
		return RV_ENOMEM;

	tmr_init(&sess->tmr);
	// Nothing of the owner's runs until construction is over.
	sipsess_set_default_handlers(sess);
	// While this is 2, a failure below makes the destructor go straight to releasing fields,
	// without clean-up or BYE on a half-built session.
	sess->terminated = 2;

	sess->sock = static_cast<struct sipsess_sock *>(mem_ref(sock));
	sess->sip = static_cast<struct sip *>(mem_ref(sock->sip));
	sess->desc = static_cast<struct mbuf *>(mem_ref(desc));

	int err = sip_auth_alloc(&sess->auth, authh, aarg, aref);
	if (!err)
		err = str_dup(&sess->cuser, cuser);
	if (!err)
		err = str_dup(&sess->ctype, ctype);
	if (err) {
		mem_deref(sess);
		return err;
	}

	// The owner's handlers go in after the last step that can fail. Those without a default,
	// desch, infoh and referh, may stay null and need a test before use.
	sess->desch = desch;
	sess->offerh = offerh ? offerh : offer_default;
	sess->answerh = answerh ? answerh : answer_default;
	sess->progrh = progrh ? progrh : msg_noop;
	sess->estabh = estabh ? estabh : msg_noop;
	sess->infoh = infoh;
	sess->referh = referh;
	sess->closeh = closeh ? closeh : close_noop;
	sess->arg = arg;
	// The session is live from here: dropping its last reference now goes through clean-up and,
	// once established, a BYE.
	sess->terminated = 0;

	*sessp = sess;
	return 0;
}

// The Call-ID hash picks the bucket, then sip_dialog_cmp decides. The pointer is lent: no
// reference is taken for the caller.
struct sipsess *sipsess_find(struct sipsess_sock *sock, const struct sip_msg *msg)
{
	if (!sock || !msg)
		return nullptr;
	struct le *le = hash_lookup(
		sock->ht_sess, hash_joaat_pl(&msg->callid),
		[](struct le *le, void *arg) {
			auto *sess = static_cast<struct sipsess *>(le->data);
			return sip_dialog_cmp(sess->dlg, static_cast<const struct sip_msg *>(arg));
		},
		const_cast<struct sip_msg *>(msg));
	return le ? static_cast<struct sipsess *>(le->data) : nullptr;
}

int sipsess_set_redirect_handler(struct sipsess *sess, sipsess_redirect_h *redirecth)
{
	// A null handler is refused, so one that is set can be replaced but not removed.
	if (!sess || !redirecth)
		return RV_EINVAL;
	sess->redirecth = redirecth;
	return 0;
}

int sipsess_set_prack_handler(struct sipsess *sess, sipsess_prack_h *prackh)
{
	if (!sess || !prackh)
		return RV_EINVAL;
	sess->prackh = prackh;
	return 0;
}

struct sip_dialog *sipsess_dialog(const struct sipsess *sess)
{
	return sess ? sess->dlg : nullptr;
}

const struct sip_msg *sipsess_msg(const struct sipsess *sess)
{
	return sess ? sess->msg : nullptr;
}

int sipsess_sdp_neg_state(const struct sipsess *sess)
{
	return sess ? sess->neg : SIPSESS_NEG_NONE;
}

bool sipsess_awaiting_prack(const struct sipsess *sess)
{
	return sess && sess->awaiting_prack > 0;
}

bool sipsess_modify_outstanding(const struct sipsess *sess)
{
	// The terminated test matters because the same timer also paces BYE retries, which are no
	// modification of the session.
	return sess && sess->terminated == 0 && (sess->modify_pending || tmr_isrunning(&sess->tmr));
}

bool sipsess_refresh_allowed(const struct sipsess *sess)
{
	// A refresh has to wait while an offer is open or before the first negotiation is done.
	return sess && sess->terminated == 0 && sess->neg == SIPSESS_NEG_DONE;
}

bool sipsess_flow_retired(const struct sipsess *sess)
{
	if (!sess)
		return false;
	// Our own request decides first. Without one, the unanswered incoming transaction does, by way
	// of its message; with neither there is no flow to judge.
	if (sess->req)
		return sip_request_flow_retired(sess->req);
	if (sess->st && sess->msg)
		return sip_msg_flow_retired(sess->msg);
	return false;
}
