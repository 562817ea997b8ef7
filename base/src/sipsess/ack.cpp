// ACKs for 2xx responses, kept for 32 s so that a retransmitted 2xx gets
// the same ACK again, and the PRACK for a reliable provisional response.
#include "sipsess_priv.h"

#include <base/errnum.h>
#include <base/mem.h>
#include <base/sip/dialog.h>
#include <base/sip/msg.h>
#include <base/sip/sip.h>

namespace {

void ack_destructor(void *data)
{
	auto *ack = static_cast<struct sipsess_ack *>(data);
	if (ack->he.list)
		hash_unlink(&ack->he);
	tmr_cancel(&ack->tmr);
	mem_deref(ack->mb);
	mem_deref(ack->dlg);
}

// Leaves the table; the table's reference goes.
void ack_release(struct sipsess_ack *ack)
{
	if (!ack->he.list)
		return;
	hash_unlink(&ack->he);
	mem_deref(ack);
}

void ack_timeout(void *arg)
{
	ack_release(static_cast<struct sipsess_ack *>(arg));
}

// The pending request whose send handler runs with this record.
int ack_send_handler(
	enum sip_transp tp, struct sa *src, const struct sa *dst, struct mbuf *mb, struct mbuf **contp, void *arg)
{
	auto *ack = static_cast<struct sipsess_ack *>(arg);
	(void)mb;
	(void)contp;

	// The whole message as it leaves, for the retransmissions of the 2xx.
	struct mbuf *copy = nullptr;
	const int err =
		ack->sock ? sip_request_sent_copy(ack->sock->sip, ack_send_handler, ack, tp, src, &copy) : RV_ENOENT;
	if (err && err != RV_ENOENT)
		return err;
	if (copy) {
		mem_deref(ack->mb);
		ack->mb = copy;
	}
	ack->dst = *dst;
	ack->tp = tp;
	tmr_start(&ack->tmr, SIPSESS_ACK_KEEP, ack_timeout, ack);

	if (!ack->sent) {
		// The request's reference: from here on the timer decides.
		ack->sent = true;
		mem_deref(ack);
	}
	return 0;
}

void ack_resp_handler(int err, const struct sip_msg *msg, void *arg)
{
	auto *ack = static_cast<struct sipsess_ack *>(arg);
	(void)msg;
	if (!err)
		return;

	mem_ref(ack);
	ack_release(ack);
	if (!ack->sent) {
		ack->sent = true;
		mem_deref(ack);
	}
	mem_deref(ack);
}

struct AckMatch {
	const struct sip_msg *msg;
};

bool ack_match(struct le *le, void *arg)
{
	auto *ack = static_cast<const struct sipsess_ack *>(le->data);
	const auto *msg = static_cast<const struct sip_msg *>(arg);
	return ack->mb && ack->cseq == msg->cseq.num && sip_dialog_cmp(ack->dlg, msg);
}

} // namespace

int sipsess_ack(struct sipsess_sock *sock, struct sip_dialog *dlg, uint32_t cseq, struct sip_auth *auth,
	const char *ctype, struct mbuf *desc)
{
	if (!sock || !dlg)
		return RV_EINVAL;

	auto *ack = static_cast<struct sipsess_ack *>(mem_zalloc(sizeof(struct sipsess_ack), ack_destructor));
	if (!ack)
		return RV_ENOMEM;

	tmr_init(&ack->tmr);
	ack->dlg = static_cast<struct sip_dialog *>(mem_ref(dlg));
	ack->sock = sock;
	ack->cseq = cseq;
	ack->tp = SIP_TRANSP_NONE;
	hash_append(sock->ht_ack, hash_joaat_str(sip_dialog_callid(dlg)), &ack->he, ack);

	// One reference for the table, one for the request until it leaves.
	mem_ref(ack);

	const bool body = sipsess_has_body(desc);
	const size_t len = body ? mbuf_get_left(desc) : 0;
	const int err = sip_drequestf(nullptr, sock->sip, false, "ACK", dlg, cseq, auth, ack_send_handler,
		ack_resp_handler, ack, "%s%s%sContent-Length: %zu\r\n\r\n%b", body ? "Content-Type: " : "",
		body && ctype ? ctype : "", body ? "\r\n" : "", len, body ? mbuf_buf(desc) : nullptr, len);
	if (err) {
		mem_ref(ack);
		ack_release(ack);
		if (!ack->sent) {
			ack->sent = true;
			mem_deref(ack);
		}
		mem_deref(ack);
	}
	return err;
}

int sipsess_ack_again(struct sipsess_sock *sock, const struct sip_msg *msg)
{
	if (!sock || !msg)
		return RV_EINVAL;

	struct le *le =
		hash_lookup(sock->ht_ack, hash_joaat_pl(&msg->callid), ack_match, const_cast<struct sip_msg *>(msg));
	if (!le)
		return RV_ENOENT;

	auto *ack = static_cast<struct sipsess_ack *>(le->data);
	return sip_send(sock->sip, nullptr, ack->tp, &ack->dst, ack->mb);
}
