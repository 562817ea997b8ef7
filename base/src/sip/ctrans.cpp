// Client transactions: retransmission, time-out, response matching, ACK
// and CANCEL, and the retirement of the transactions riding on a flow.
#include "sip_priv.h"

#include <base/errnum.h>
#include <base/fmt.h>
#include <base/hash.h>
#include <base/mem.h>
#include <base/sip/ctrans.h>
#include <base/sip/msg.h>
#include <base/sip/route.h>

#include <new>
#include <vector>

namespace {

void resp_noop(int err, const struct sip_msg *msg, void *arg)
{
	(void)err;
	(void)msg;
	(void)arg;
}

uint32_t branch_hash(const char *branch)
{
	return hash_joaat(reinterpret_cast<const uint8_t *>(branch), str_len(branch));
}

bool before_completed(const struct sip_ctrans *ct)
{
	return ct->state != SIP_CTRANS_COMPLETED;
}

void destructor(void *data)
{
	auto *ct = static_cast<struct sip_ctrans *>(data);

	hash_unlink(&ct->he);
	tmr_cancel(&ct->tmr);
	tmr_cancel(&ct->tmre);
	mem_deref(ct->qent);
	mem_deref(ct->mb);
	mem_deref(ct->mb_ack);
	mem_deref(ct->req);
	mem_deref(ct->binding);
	mem_deref(ct->met);
	mem_deref(ct->branch);
	mem_deref(ct->host);
}

// Ends the transaction: out of the table, timers stopped, its own
// reference dropped. Idempotent.
void finish(struct sip_ctrans *ct)
{
	if (ct->ended)
		return;
	ct->ended = true;
	hash_unlink(&ct->he);
	tmr_cancel(&ct->tmr);
	tmr_cancel(&ct->tmre);
	mem_deref(ct);
}

// Calls the response handler with a reference held. False when the owner
// dropped the transaction meanwhile: it is then inert and must not be used
// once the caller's own hold (if any) goes.
bool report(struct sip_ctrans *ct, int err, const struct sip_msg *msg)
{
	mem_ref(ct);
	const uint32_t held = mem_nrefs(ct);
	ct->resph(err, msg, ct->arg);
	const bool kept = mem_nrefs(ct) >= held;
	if (!kept) {
		ct->ended = true;
		hash_unlink(&ct->he);
		tmr_cancel(&ct->tmr);
		tmr_cancel(&ct->tmre);
	}
	mem_deref(ct);
	return kept;
}

// Reports a failure unless the transaction is past it, then ends.
void fail(struct sip_ctrans *ct, int err)
{
	if (before_completed(ct) && !report(ct, err, nullptr))
		return;
	finish(ct);
}

int conn_relay(const struct sa *laddr, const struct sa *dst, struct mbuf *mb, void *arg)
{
	auto *ct = static_cast<struct sip_ctrans *>(arg);
	return ct->connh ? ct->connh(laddr, dst, mb, ct->arg) : 0;
}

void transport_error(int err, void *arg)
{
	auto *ct = static_cast<struct sip_ctrans *>(arg);

	if (ct->invite && ct->flow_retired) {
		ct->qent = static_cast<struct sip_queued_send *>(mem_deref(ct->qent));
		return;
	}
	fail(ct, err);
}

int send_request(struct sip_ctrans *ct)
{
	const struct sip_transp_req req = {
		.tp = ct->tp,
		.dst = &ct->dst,
		.host = ct->host,
		.mb = ct->mb,
		.reqid = ct->reqid,
		.policy_id = ct->policy_id,
		.sender = ct->sender,
		.binding = ct->binding,
		.bound_flow = ct->bound_flow,
		.transph = conn_relay,
		.connh = transport_error,
		.arg = ct,
	};
	return sip_transp_send(&ct->qent, ct->sip, &req);
}

void timeout_handler(void *arg)
{
	auto *ct = static_cast<struct sip_ctrans *>(arg);
	fail(ct, ct->flow_retired ? RV_ENETRESET : RV_ETIMEDOUT);
}

void release_handler(void *arg)
{
	finish(static_cast<struct sip_ctrans *>(arg));
}

void retransmit_handler(void *arg)
{
	auto *ct = static_cast<struct sip_ctrans *>(arg);

	++ct->txc;

	uint64_t next;
	switch (ct->state) {
	case SIP_CTRANS_TRYING:
		next = ct->txc < 4 ? (uint64_t)SIP_T1 << ct->txc : (uint64_t)SIP_T2;
		break;
	case SIP_CTRANS_CALLING:
		next = ct->txc < 32 ? (uint64_t)SIP_T1 << ct->txc : UINT64_MAX / 2;
		break;
	case SIP_CTRANS_PROCEEDING:
		next = SIP_T2;
		break;
	default:
		return;
	}
	tmr_start(&ct->tmre, next, retransmit_handler, ct);

	const int err = send_request(ct);
	if (err) {
		fail(ct, err);
		return;
	}
	ct->last_connid = sip_last_connection_id(ct->sip);
}

int decoded_request(struct sip_ctrans *ct)
{
	if (ct->req)
		return 0;

	struct mbuf *mb = mbuf_alloc_ref(ct->mb);
	if (!mb)
		return RV_ENOMEM;
	mb->pos = 0;
	const int err = sip_msg_decode(&ct->req, mb);
	mem_deref(mb);
	return err;
}

// ACK (with the To of resp) or CANCEL (resp null) for the request.
int build_request(struct mbuf **mbp, struct sip_ctrans *ct, const char *met, const struct sip_msg *resp)
{
	int err = decoded_request(ct);
	if (err)
		return err;

	const struct sip_msg *req = ct->req;
	struct mbuf *mb = mbuf_alloc(1024);
	if (!mb)
		return RV_ENOMEM;

	err = mbuf_printf(mb, "%s %r SIP/2.0\r\n", met, &req->ruri);
	err |= mbuf_printf(mb, "Via: %r\r\n", &req->via.val);
	err |= mbuf_write_str(mb, "Max-Forwards: 70\r\n");

	for (struct le *le = list_head(&req->hdrl); le && !err; le = le->next) {
		const auto *hdr = static_cast<const struct sip_hdr *>(le->data);
		if (hdr->id == SIP_HDR_ROUTE)
			err = mbuf_printf(mb, "Route: %r\r\n", &hdr->val);
	}

	err |= mbuf_printf(mb, "To: %r\r\n", resp ? &resp->to.val : &req->to.val);
	err |= mbuf_printf(mb, "From: %r\r\n", &req->from.val);
	err |= mbuf_printf(mb, "Call-ID: %r\r\n", &req->callid);
	err |= mbuf_printf(mb, "CSeq: %u %s\r\n", req->cseq.num, met);
	if (ct->sip->software)
		err |= mbuf_printf(mb, "User-Agent: %s\r\n", ct->sip->software);
	err |= mbuf_write_str(mb, "Content-Length: 0\r\n\r\n");

	if (err) {
		mem_deref(mb);
		return err;
	}

	mb->pos = 0;
	*mbp = mb;
	return 0;
}

int send_cancel(struct sip_ctrans *ct)
{
	struct mbuf *mb = nullptr;
	int err = build_request(&mb, ct, "CANCEL", nullptr);
	if (err)
		return err;

	char *met = nullptr;
	err = str_dup(&met, "CANCEL");
	if (!err)
		err = sip_ctrans_request(nullptr, ct->sip, ct->tp, &ct->dst, met, ct->branch, ct->host, mb, ct->reqid,
			ct->policy_id, ct->sender, (enum sip_route_source)ct->source, ct->binding, ct->bound_flow,
			nullptr, nullptr, nullptr);
	mem_deref(met);
	mem_deref(mb);
	return err;
}

void finish_handler(void *arg)
{
	auto *ct = static_cast<struct sip_ctrans *>(arg);

	if (ct->cancel_pending) {
		ct->cancel_pending = false;
		(void)send_cancel(ct);
	}
	fail(ct, RV_ENETRESET);
}

void start_finish(struct sip_ctrans *ct)
{
	tmr_cancel(&ct->tmre);
	tmr_start(&ct->tmr, 0, finish_handler, ct);
}

void invite_response(struct sip_ctrans *ct, const struct sip_msg *msg)
{
	switch (ct->state) {
	case SIP_CTRANS_COMPLETED:
		if (msg->scode >= 300 && ct->mb_ack)
			(void)sip_send(ct->sip, msg->sock, msg->tp, &ct->dst, ct->mb_ack);
		return;

	case SIP_CTRANS_CALLING:
		tmr_cancel(&ct->tmr);
		tmr_cancel(&ct->tmre);
		[[fallthrough]];

	case SIP_CTRANS_PROCEEDING:
		if (msg->scode < 200) {
			ct->state = SIP_CTRANS_PROCEEDING;
			(void)report(ct, 0, msg);
		} else if (msg->scode < 300) {
			// The ACK for a 2xx belongs to the dialog owner.
			if (report(ct, 0, msg))
				finish(ct);
		} else {
			ct->state = SIP_CTRANS_COMPLETED;
			tmr_cancel(&ct->tmre);
			ct->mb_ack = static_cast<struct mbuf *>(mem_deref(ct->mb_ack));
			if (!build_request(&ct->mb_ack, ct, "ACK", msg))
				(void)sip_send(ct->sip, msg->sock, msg->tp, &ct->dst, ct->mb_ack);
			if (!report(ct, 0, msg))
				return;
			if (sip_transp_reliable(ct->tp))
				finish(ct);
			else
				tmr_start(&ct->tmr, SIP_TIMEOUT, release_handler, ct);
		}
		return;

	default:
		return;
	}
}

void non_invite_response(struct sip_ctrans *ct, const struct sip_msg *msg)
{
	if (ct->state != SIP_CTRANS_TRYING && ct->state != SIP_CTRANS_PROCEEDING)
		return;

	if (msg->scode < 200) {
		ct->state = SIP_CTRANS_PROCEEDING;
		(void)report(ct, 0, msg);
		return;
	}

	ct->state = SIP_CTRANS_COMPLETED;
	tmr_cancel(&ct->tmre);
	if (!report(ct, 0, msg))
		return;
	if (sip_transp_reliable(ct->tp))
		finish(ct);
	else
		tmr_start(&ct->tmr, SIP_T4, release_handler, ct);
}

struct Match {
	const struct sip_msg *msg;
};

bool response_match(struct le *le, void *arg)
{
	const auto *ct = static_cast<const struct sip_ctrans *>(le->data);
	const auto *msg = static_cast<const Match *>(arg)->msg;
	return !ct->ended && !pl_strcmp(&msg->via.branch, ct->branch) && !pl_strcmp(&msg->cseq.met, ct->met);
}

bool response_handler(const struct sip_msg *msg, void *arg)
{
	auto *sip = static_cast<struct sip *>(arg);
	if (!sip->ht_ctrans)
		return false;

	Match m{msg};
	struct le *le = hash_lookup(sip->ht_ctrans, hash_joaat_pl(&msg->via.branch), response_match, &m);
	if (!le)
		return false;

	auto *ct = static_cast<struct sip_ctrans *>(le->data);

	// The path of the response; the old binding stays when that fails.
	(void)sip_route_binding_from_msg(&ct->binding, sip, msg, ct->host, nullptr, 0, 0, 0, false, 0, false,
		SIP_ROUTE_ROLE_TRANSACTION, ct->policy_id, (enum sip_route_source)ct->source);

	if (ct->invite)
		invite_response(ct, msg);
	else
		non_invite_response(ct, msg);
	return true;
}

bool key_match(const struct sip_ctrans *ct, const struct sip_flow_key *key)
{
	return key->conn_id && !ct->ended && before_completed(ct) && ct->tp == key->tp &&
	       ct->last_connid == key->conn_id;
}

void hook_mark(struct sip *sip, enum sip_transp tp, uint64_t conn_id)
{
	const struct sip_flow_key key {
		tp, conn_id
	};
	sip_ctrans_retire_mark(sip, &key);
}

void hook_retire(struct sip *sip, enum sip_transp tp, uint64_t conn_id, int err)
{
	const struct sip_flow_key key {
		tp, conn_id
	};
	sip_ctrans_retire_flow(sip, &key, err);
}

int install(struct sip *sip)
{
	if (!sip->ctrans_lsnr) {
		const int err = sip_listen(&sip->ctrans_lsnr, sip, false, response_handler, sip);
		if (err)
			return err;
		// Responses reach the transactions before any other listener.
		struct le *le = &sip->ctrans_lsnr->le;
		list_unlink(le);
		list_prepend(&sip->lsnrl, le, sip->ctrans_lsnr);
	}
	sip->hooks.ctrans_flow_mark = hook_mark;
	sip->hooks.ctrans_flow_retire = hook_retire;
	return 0;
}

} // namespace

int sip_ctrans_init(struct sip *sip, uint32_t size)
{
	if (!sip || !size || (size & (size - 1)))
		return RV_EINVAL;

	struct hash *ht = nullptr;
	int err = hash_alloc(&ht, size);
	if (err)
		return err;

	err = install(sip);
	if (err) {
		mem_deref(ht);
		return err;
	}

	// Live transactions move to the new table.
	if (sip->ht_ctrans) {
		std::vector<struct sip_ctrans *> live;
		hash_apply(
			sip->ht_ctrans,
			[](struct le *le, void *arg) {
				static_cast<std::vector<struct sip_ctrans *> *>(arg)->push_back(
					static_cast<struct sip_ctrans *>(le->data));
				return false;
			},
			&live);
		for (struct sip_ctrans *ct : live) {
			hash_unlink(&ct->he);
			hash_append(ht, branch_hash(ct->branch), &ct->he, ct);
		}
		mem_deref(sip->ht_ctrans);
	}
	sip->ht_ctrans = ht;
	return 0;
}

int sip_ctrans_request(struct sip_ctrans **ctp, struct sip *sip, enum sip_transp tp, const struct sa *dst, char *met,
	char *branch, char *host, struct mbuf *mb, uint64_t reqid, uint64_t policy_id, uint64_t sender,
	enum sip_route_source source, struct sip_route_binding *binding, bool bound_flow, sip_transp_h *connh,
	sip_resp_h *resph, void *arg)
{
	if (!sip || !dst || !met || !branch || !mb)
		return RV_EINVAL;

	if (!sip->ht_ctrans)
		return RV_EINVAL;
	int err = install(sip);
	if (err)
		return err;

	auto *ct = static_cast<struct sip_ctrans *>(mem_zalloc(sizeof(struct sip_ctrans), destructor));
	if (!ct)
		return RV_ENOMEM;

	hash_append(sip->ht_ctrans, branch_hash(branch), &ct->he, ct);

	ct->invite = !str_cmp(met, "INVITE");
	ct->branch = static_cast<char *>(mem_ref(branch));
	ct->host = static_cast<char *>(mem_ref(host));
	ct->met = static_cast<char *>(mem_ref(met));
	ct->mb = static_cast<struct mbuf *>(mem_ref(mb));
	ct->binding = static_cast<struct sip_route_binding *>(mem_ref(binding));
	ct->bound_flow = bound_flow;
	ct->dst = *dst;
	ct->sip = sip;
	ct->tp = tp;
	ct->state = ct->invite ? SIP_CTRANS_CALLING : SIP_CTRANS_TRYING;
	ct->reqid = reqid;
	ct->policy_id = policy_id;
	ct->sender = sender;
	ct->source = (uint32_t)source;
	ct->connh = connh;
	ct->resph = resph ? resph : resp_noop;
	ct->arg = arg;

	err = send_request(ct);
	if (err) {
		ct->ended = true;
		mem_deref(ct);
		return err;
	}

	ct->last_connid = sip_last_connection_id(sip);
	tmr_start(&ct->tmr, SIP_TIMEOUT, timeout_handler, ct);
	if (!sip_transp_reliable(tp))
		tmr_start(&ct->tmre, SIP_T1, retransmit_handler, ct);

	if (ctp)
		*ctp = ct;
	return 0;
}

int sip_ctrans_cancel(struct sip_ctrans *ct)
{
	if (!ct)
		return RV_EINVAL;
	if (!ct->invite)
		return 0;
	if (ct->state != SIP_CTRANS_PROCEEDING)
		return RV_EPROTO;

	tmr_start(&ct->tmr, SIP_TIMEOUT, timeout_handler, ct);

	if (ct->flow_retired) {
		ct->cancel_requested = true;
		ct->cancel_pending = true;
		start_finish(ct);
		return 0;
	}

	const int err = send_cancel(ct);
	if (!err)
		ct->cancel_requested = true;
	return err;
}

struct sip_ctrans *sip_ctrans_cancel_unsent(struct sip_ctrans *ct)
{
	if (!ct || !ct->invite)
		return ct;

	ct->cancel_unsent = true;
	if (ct->flow_retired && !ct->ended)
		start_finish(ct);
	return ct;
}

bool sip_ctrans_flow_retired(const struct sip_ctrans *ct)
{
	return ct && ct->flow_retired;
}

void sip_ctrans_retire_mark(struct sip *sip, const struct sip_flow_key *key)
{
	if (!sip || !key || !key->conn_id || !sip->ht_ctrans)
		return;

	hash_apply(
		sip->ht_ctrans,
		[](struct le *le, void *arg) {
			auto *ct = static_cast<struct sip_ctrans *>(le->data);
			if (ct->invite && key_match(ct, static_cast<const struct sip_flow_key *>(arg)))
				ct->flow_retired = true;
			return false;
		},
		const_cast<struct sip_flow_key *>(key));
}

void sip_ctrans_retire_flow(struct sip *sip, const struct sip_flow_key *key, int err)
{
	if (!sip || !key || !key->conn_id || !sip->ht_ctrans)
		return;

	struct Collect {
		const struct sip_flow_key *key;
		std::vector<struct sip_ctrans *> v;
	} c{key, {}};

	hash_apply(
		sip->ht_ctrans,
		[](struct le *le, void *arg) {
			auto *c = static_cast<Collect *>(arg);
			auto *ct = static_cast<struct sip_ctrans *>(le->data);
			if (!key_match(ct, c->key))
				return false;
			try {
				c->v.push_back(ct);
			} catch (const std::bad_alloc &) {
				return true;
			}
			mem_ref(ct);
			return false;
		},
		&c);

	for (struct sip_ctrans *ct : c.v) {
		if (ct->ended || mem_nrefs(ct) < 2 || !before_completed(ct))
			continue;

		if (!ct->invite) {
			fail(ct, err);
			continue;
		}

		ct->flow_retired = true;
		if (ct->cancel_requested) {
			ct->cancel_pending = true;
			start_finish(ct);
		} else if (ct->cancel_unsent) {
			start_finish(ct);
		}
	}

	for (struct sip_ctrans *ct : c.v)
		mem_deref(ct);
}
