// SIP requests: the send attempt with its request line and Via, the
// candidate walk, response handling with failover, route health and route
// bindings, the retry after a lost flow, and the end of a request.
#include "request_priv.h"

#include <base/afam.h>
#include <base/dns.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/mem.h>
#include <base/rand.h>
#include <base/sip/dialog.h>
#include <base/sip/msg.h>
#include <base/sip/route.h>
#include <base/tmr.h>

#include <cstring>

namespace {

// This also runs on a half-built snapshot: sip_route_snapshot_alloc() starts from zeroed memory,
// so lists and a host that were not reached yet are still empty here.
void snapshot_destructor(void *data)
{
	auto *s = static_cast<struct sip_route_snapshot *>(data);
	list_flush(&s->addl);
	list_flush(&s->addrl);
	list_flush(&s->srvl);
	mem_deref(s->host);
}

void deferred_destructor(void *data)
{
	list_unlink(&static_cast<struct sip_deferred *>(data)->le);
}

bool is_register(const struct sip_request *req)
{
	return !str_cmp(req->met, "REGISTER");
}

bool is_invite(const struct sip_request *req)
{
	return !str_cmp(req->met, "INVITE");
}

// Tells whether a response moves the request on to its next candidate: 503 does so for any method,
// 500, 502, 504 and 408 just for REGISTER. A 500 to an INVITE therefore goes to the owner as an
// ordinary final answer.
bool failover_status(const struct sip_request *req, uint16_t scode)
{
	if (scode == 503)
		return true;
	return is_register(req) && (scode == 500 || scode == 502 || scode == 504 || scode == 408);
}

// Seconds of a Retry-After header (its leading digits), 0 when absent.
uint64_t retry_after_ms(const struct sip_msg *msg)
{
	const struct sip_hdr *hdr = sip_msg_hdr(msg, SIP_HDR_RETRY_AFTER);
	if (!hdr)
		return 0;
	uint64_t secs = 0;
	// Stops at the first character that is not a digit, so "120;duration=60" gives 120 and a
	// result of 120000 milliseconds. A value that starts with another character gives 0, the same
	// as a missing header.
	for (size_t i = 0; i < hdr->val.l && hdr->val.p[i] >= '0' && hdr->val.p[i] <= '9'; ++i) {
		secs = secs * 10 + (uint64_t)(hdr->val.p[i] - '0');
		// Checked after each digit, so neither the next multiplication by 10 nor the last one by
		// 1000 can overflow; a larger value becomes UINT64_MAX.
		if (secs > UINT64_MAX / 10000)
			return UINT64_MAX;
	}
	return secs * 1000;
}

// Writes the message once the transport knows the local address: request line, Via, the headers
// from sendh, the prepared rest in req->mb and an optional second buffer from sendh.
// sip_request_send_attempt() hands it over for stateful and stateless sends alike.
int transport_handler(const struct sa *laddr, const struct sa *dst, struct mbuf *mb, void *arg)
{
	auto *req = static_cast<struct sip_request *>(arg);

	if (!sa_isset(laddr, SA_ADDR) || !sa_isset(laddr, SA_PORT))
		return RV_EINVAL;

	mb->pos = 0;
	mb->end = 0;

	struct mbuf *hdr = mbuf_alloc(256);
	if (!hdr)
		return RV_ENOMEM;

	struct sa src = *laddr;
	struct mbuf *cont = nullptr;
	int err = 0;
	if (req->sendh) {
		err = req->sendh(req->tp, &src, dst, hdr, &cont, req->arg);
		if (err) {
			mem_deref(hdr);
			mem_deref(cont);
			return err;
		}
	}

	err = mbuf_printf(mb, "%s %s SIP/2.0\r\n", req->met, req->uri);
	err |= mbuf_printf(mb, "Via: SIP/2.0/%s %J;branch=%s;rport\r\n", sip_transp_name(req->tp), &src, req->branch);
	err |= mbuf_write_mem(mb, hdr->buf, hdr->end);
	err |= mbuf_write_mem(mb, mbuf_buf(req->mb), mbuf_get_left(req->mb));
	if (cont)
		err |= mbuf_write_mem(mb, cont->buf, cont->end);
	// The writes are joined with |=, so err separates success from failure but may mix several
	// codes. A partial message is cut back to length zero.
	if (err)
		mb->end = 0;
	mb->pos = 0;

	mem_deref(hdr);
	mem_deref(cont);
	return err;
}

void drop_snapshot(struct sip_request *req)
{
	req->snapshot = static_cast<struct sip_route_snapshot *>(mem_deref(req->snapshot));
	if (req->dlg)
		(void)sip_dialog_set_route_snapshot(req->dlg, nullptr);
}

void drop_binding(struct sip_request *req)
{
	req->using_binding = false;
	req->bound_flow = false;
	req->binding = static_cast<struct sip_route_binding *>(mem_deref(req->binding));
}

// Takes the next address record as candidate. 0; EINVAL for another type.
int addr_candidate(struct sip_request *req, struct dns_rr *rr, struct sa *cand)
{
	if (rr->type == DNS_TYPE_AAAA)
		sa_set_in6(cand, rr->rdata.aaaa.addr, req->port);
	else if (rr->type == DNS_TYPE_A)
		sa_set_in(cand, rr->rdata.a.addr, req->port);
	else
		return RV_EINVAL;

	sip_request_set_revalidation(req, rr->ttl);
	return 0;
}

bool addl_copy_handler(struct dns_rr *rr, void *arg)
{
	if (rr->type != DNS_TYPE_A && rr->type != DNS_TYPE_AAAA)
		return false;
	struct dns_rr *copy = nullptr;
	if (dns_rr_dup(&copy, rr))
		return true;
	list_append(static_cast<struct list *>(arg), &copy->le, copy);
	return false;
}

int defer_candidate(struct sip_request *req, const struct sa *cand)
{
	auto *d = static_cast<struct sip_deferred *>(mem_zalloc(sizeof(struct sip_deferred), deferred_destructor));
	if (!d)
		return RV_ENOMEM;
	d->addr = *cand;
	// Priority and target are saved with the address because sip_request_walk() overwrites both in
	// the request when it moves to the next SRV record.
	d->srv_priority = req->srv_priority;
	copy_cut(d->target, req->target, sizeof(d->target));
	list_append(&req->deferl, &d->le, d);
	return 0;
}

// An urgent request breaks through the first held candidate that lets it.
bool take_deferred(struct sip_request *req, struct sa *cand)
{
	struct sip *sip = req->sip;
	struct le *le;
	while ((le = list_head(&req->deferl))) {
		auto *d = static_cast<struct sip_deferred *>(le->data);
		uint64_t remaining = 0;
		const int v = sip_route_health_candidate_bypass_at(sip, req->host, d->target, &d->addr, req->tp,
			req->policy_id, d->srv_priority, req->id, tmr_jiffies(), &remaining);
		// A candidate that is still refused is dropped for good, so each pass shortens deferl and
		// the loop ends.
		if (v == SIP_ROUTE_HEALTH_HELD || v == SIP_ROUTE_HEALTH_BUSY) {
			mem_deref(d);
			continue;
		}
		*cand = d->addr;
		req->srv_priority = d->srv_priority;
		std::memcpy(req->target, d->target, sizeof(req->target));
		mem_deref(d);
		sip_request_emit(req, SIP_ROUTE_HEALTH_HALF_OPEN, 0, 0, 0, 0, cand);
		return true;
	}
	return false;
}

void retry_handler(void *arg)
{
	auto *req = static_cast<struct sip_request *>(arg);
	// sip_request_end() drops the reference of the pending request; this extra one keeps req
	// readable until the handler is through with it.
	mem_ref(req);

	if (req->cancelled) {
		sip_request_end(req, RV_ENETRESET, nullptr);
	} else {
		req->ignore_binding = true;
		const int err = sip_request_route_choice(req);
		if (err && !req->ended) {
			// sip_request_walk() sets exhausted_reported when it has already sent these events for
			// its last candidate; without this test they would go out twice.
			if (!req->exhausted_reported) {
				sip_request_emit(req, SIP_ROUTE_CANDIDATE_FAILED, SIP_ROUTE_PHASE_CONNECT, err, 0);
				sip_request_emit(req, SIP_ROUTE_CANDIDATES_EXHAUSTED,
					SIP_ROUTE_PHASE_CANDIDATES_EXHAUSTED, err, 0);
			}
			sip_request_end(req, err, nullptr);
		}
	}

	mem_deref(req);
}

// Marks the outcome of a response or an error in route health.
void mark_outcome(
	struct sip_request *req, int err, const struct sip_msg *msg, bool failover, bool flow_lost, bool same_gen)
{
	struct sip *sip = req->sip;
	const uint16_t scode = msg ? msg->scode : 0;

	// Only a final response from the transport generation of the send counts as success; a
	// provisional one leaves the health record as it is.
	if (msg && scode >= 200 && !failover && same_gen) {
		if (sip_route_health_mark_success(sip, req->host, req->target, &req->dst, req->tp, req->policy_id,
			    req->srv_priority, req->id))
			sip_request_emit(req, SIP_ROUTE_HEALTH_CLOSED, 0, 0, scode, 0, &req->dst);
	}

	// An error without a response counts against the target unless it came from a bound or lost
	// flow, or the transport generation has changed since the send. RV_EACCES is exempt from the
	// generation test alone.
	const bool err_case = !msg && err && !req->using_binding && !flow_lost && (err == RV_EACCES || same_gen);
	if (!(msg && failover) && !err_case)
		return;

	const bool security = !msg && err == RV_EACCES;
	uint64_t hold;
	if (security)
		hold = sip_route_health_mark_security_failure(
			sip, req->host, req->target, &req->dst, req->tp, req->policy_id, req->id);
	else
		hold = sip_route_health_mark_failure(
			sip, req->host, req->target, &req->dst, req->tp, req->policy_id, req->srv_priority, req->id);
	// This has to follow the mark above, since it copies the end of the hold just set. A 408 to a
	// REGISTER opens a hold too, but without a Retry-After urgent requests can still break through
	// it.
	if (msg && scode >= 500)
		sip_route_health_hold_unpassable(sip, req->host, req->target, &req->dst, req->tp, req->policy_id);

	uint64_t ra = 0;
	if (msg && failover) {
		ra = retry_after_ms(msg);
		if (ra)
			(void)sip_route_health_defer(
				sip, req->host, req->target, &req->dst, req->tp, req->policy_id, req->srv_priority, ra);
	}

	// A hold of 0 means that no new hold was opened, for example because the target was held
	// already. The Retry-After has been applied by then, but no event goes out.
	if (!hold)
		return;
	// The event reports the longer wait: a hold of 27000 with a Retry-After of 120 seconds gives
	// 120000, with one of 5 seconds it stays at 27000.
	req->retry_after = ra > hold ? ra : hold;
	if (msg) {
		req->fclass = SIP_ROUTE_CLASS_SIP_RESPONSE;
		sip_request_emit(req, SIP_ROUTE_HEALTH_OPENED, SIP_ROUTE_PHASE_SIP_RESPONSE, 0, scode, 0, &req->dst);
	} else {
		req->fclass = security ? SIP_ROUTE_CLASS_TLS_SECURITY_POLICY : SIP_ROUTE_CLASS_TRANSPORT;
		sip_request_emit(req, SIP_ROUTE_HEALTH_OPENED, SIP_ROUTE_PHASE_CONNECT, err, 0, 0, &req->dst);
	}
}

// The dialog keeps the path of a response.
void bind_dialog(struct sip_request *req, const struct sip_msg *msg)
{
	// For an INVITE, provisional responses, 401 and 407 bind the path for the transaction only,
	// while a 200 binds it for the established dialog. For that last role
	// sip_route_binding_usable() does not compare the host name of the connection.
	enum sip_route_role role;
	if (is_register(req))
		role = SIP_ROUTE_ROLE_ACCOUNT_PREFERRED;
	else if (is_invite(req))
		role = (msg->scode < 200 || msg->scode == 401 || msg->scode == 407) ? SIP_ROUTE_ROLE_TRANSACTION
										    : SIP_ROUTE_ROLE_ESTABLISHED_DIALOG;
	else
		role = SIP_ROUTE_ROLE_ESTABLISHED_DIALOG;

	struct sip_route_binding *b = nullptr;
	if (sip_route_binding_from_msg(&b, req->sip, msg, req->host, req->target[0] ? req->target : nullptr,
		    req->srv_priority, req->best_srv_priority, req->srv_weight, req->srv, req->revalidate_at,
		    req->ttl_derived, role, req->policy_id, (enum sip_route_source)req->source))
		return;
	(void)sip_dialog_set_route_binding(req->dlg, b);
	mem_deref(b);
}

// Decides what follows a finished attempt: the next candidate if one is left, otherwise the end of
// the request. A cancelled request or one with a lost flow does not move on to another candidate.
void final_outcome(struct sip_request *req, int err, const struct sip_msg *msg, bool failover, bool flow_lost)
{
	const uint16_t scode = msg ? msg->scode : 0;
	req->ct = nullptr;

	if (!req->cancelled && !flow_lost && (err || failover) && sip_request_candidates_left(req)) {
		const int32_t phase = msg ? SIP_ROUTE_PHASE_SIP_RESPONSE : SIP_ROUTE_PHASE_CONNECT;
		sip_request_emit(req, SIP_ROUTE_CANDIDATE_FAILED, phase, msg ? 0 : err, scode, 0, &req->dst);
		sip_request_emit(req, SIP_ROUTE_FALLBACK, phase, msg ? 0 : err, scode);
		// The next candidate comes from the address lists, so the binding has to go first;
		// sip_request_send_attempt() would otherwise pass the old one along.
		drop_binding(req);

		const int werr = sip_request_walk(req);
		if (!werr || req->ended)
			return;
		if (!req->exhausted_reported)
			sip_request_emit(
				req, SIP_ROUTE_CANDIDATES_EXHAUSTED, SIP_ROUTE_PHASE_CANDIDATES_EXHAUSTED, werr, scode);
		req->failure_phase = SIP_ROUTE_PHASE_CANDIDATES_EXHAUSTED;
		sip_request_end(req, werr, msg);
		return;
	}

	if (req->cancelled) {
		sip_request_end(req, err, msg);
		return;
	}

	if (err) {
		if (!req->exhausted_reported) {
			if (msg)
				sip_request_emit(req, SIP_ROUTE_CANDIDATE_FAILED, SIP_ROUTE_PHASE_SIP_RESPONSE, err,
					scode, 0, &req->dst);
			else
				sip_request_emit(req, SIP_ROUTE_CANDIDATE_FAILED, SIP_ROUTE_PHASE_CANDIDATES_EXHAUSTED,
					err, 0, 0, &req->dst);
			sip_request_emit(
				req, SIP_ROUTE_CANDIDATES_EXHAUSTED, SIP_ROUTE_PHASE_CANDIDATES_EXHAUSTED, err, scode);
		}
		req->failure_phase = SIP_ROUTE_PHASE_CANDIDATES_EXHAUSTED;
		sip_request_end(req, err, msg);
		return;
	}

	// The last candidate answered with a failover status. The events report exhausted candidates,
	// yet the request ends with error 0 and the message, so the owner sees the real response.
	if (failover) {
		sip_request_emit(req, SIP_ROUTE_CANDIDATE_FAILED, SIP_ROUTE_PHASE_SIP_RESPONSE, 0, scode, 0, &req->dst);
		sip_request_emit(req, SIP_ROUTE_CANDIDATES_EXHAUSTED, SIP_ROUTE_PHASE_CANDIDATES_EXHAUSTED, 0, scode);
		req->failure_phase = SIP_ROUTE_PHASE_CANDIDATES_EXHAUSTED;
	}
	sip_request_end(req, 0, msg);
}

// Handles a result in a fixed order: the dialog's snapshot, route health, the dialog's binding,
// and then a retry, the delivery of a provisional response or final_outcome(). The caller must
// hold a reference on req, as several of these paths end the request.
void response(struct sip_request *req, int err, const struct sip_msg *msg)
{
	struct sip *sip = req->sip;
	const uint16_t scode = msg ? msg->scode : 0;
	const bool flow_lost = err == RV_ENETRESET && !msg;
	const bool invite = is_invite(req);
	const bool failover = msg && failover_status(req, scode);

	// The rest of the target list survives a challenge.
	if (msg && req->dlg) {
		// After a 401 or 407 the dialog gets a copy of the remaining candidates, unless the
		// request ran on a binding. Other final responses clear the snapshot, and provisional ones
		// leave it untouched.
		if (scode == 401 || scode == 407) {
			if (!req->using_binding) {
				struct sip_route_snapshot *snap = nullptr;
				if (!sip_route_snapshot_alloc(&snap, req)) {
					(void)sip_dialog_set_route_snapshot(req->dlg, snap);
					mem_deref(snap);
				}
			} else {
				(void)sip_dialog_set_route_snapshot(req->dlg, nullptr);
			}
		} else if (scode >= 200) {
			(void)sip_dialog_set_route_snapshot(req->dlg, nullptr);
		}
	}

	// sip_request_send_attempt() noted the generation at the time of the send, so a result that
	// arrives after a change is not held against, or credited to, the target as it is now.
	const bool same_gen = req->tgen == sip_transp_generation(sip);
	mark_outcome(req, err, msg, failover, flow_lost, same_gen);

	if (msg && !failover && req->dlg)
		bind_dialog(req, msg);

	const bool failed = (err && !msg) || failover;

	// A bound flow failed: once more through fresh route choice.
	if (failed && req->using_binding && !req->cancelled && req->dlg && !(invite && flow_lost)) {
		// Cancelled requests, requests without a dialog and INVITEs with a lost flow do not get
		// here. The SRV state is reset so that the first record of the new route choice sets the
		// best priority again.
		req->using_binding = false;
		req->bound_flow = false;
		req->srv_seen = false;
		req->best_srv_priority = 0;
		if (flow_lost) {
			drop_snapshot(req);
			// This uses up the one retry a request has after a lost flow; a second loss ends in
			// final_outcome().
			req->flow_retry = true;
		}
		sip_request_emit(req, SIP_ROUTE_BINDING_INVALIDATED,
			msg ? SIP_ROUTE_PHASE_SIP_RESPONSE : SIP_ROUTE_PHASE_CONNECT, msg ? 0 : err, scode, 0,
			&req->dst);
		req->binding = static_cast<struct sip_route_binding *>(mem_deref(req->binding));
		req->source = req->dlg_source;
		req->ct = nullptr;

		if (flow_lost) {
			// The retry starts from a timer of zero, so the new route is chosen outside the
			// callback that reported the loss.
			tmr_start(&req->tmr, 0, retry_handler, req);
			return;
		}

		req->ignore_binding = true;
		const int rerr = sip_request_route_choice(req);
		if (!rerr || req->ended)
			return;
		final_outcome(req, rerr, nullptr, false, false);
		return;
	}

	// A connection retired under a non-INVITE: one retry through resolution.
	if (flow_lost && !invite) {
		// Any of these rules out the retry. As flow_retry is also set in the bound case above,
		// both paths together allow a single one.
		if (req->using_binding || req->cancelled || !req->dlg || req->flow_retry) {
			final_outcome(req, RV_ENETRESET, nullptr, false, true);
			return;
		}
		req->flow_retry = true;
		drop_snapshot(req);
		drop_binding(req);
		req->ct = nullptr;
		tmr_start(&req->tmr, 0, retry_handler, req);
		return;
	}

	if (msg && scode < 200) {
		// SIP allows a CANCEL only after a provisional response, so the first one to arrive sends
		// a cancel that was asked for earlier. Later ones just go to the owner.
		if (!req->provrecv) {
			req->provrecv = true;
			if (req->cancelled && req->ct)
				(void)sip_ctrans_cancel(req->ct);
		}
		if (req->resph)
			req->resph(err, msg, req->arg);
		return;
	}

	final_outcome(req, err, msg, failover, flow_lost);
}

} // namespace

// Builds a route event from the present state of the request. retry_after and fclass are used
// once: callers set them right before the call and they are cleared here, so another emit placed
// in between would use them up.
void sip_request_emit(struct sip_request *req, int32_t kind, int32_t phase, int err, uint16_t scode, uint64_t query_id,
	const struct sa *cand)
{
	struct sip_route_event ev;
	sip_route_event_init(&ev, kind);

	ev.phase = phase;
	ev.request_id = req->id;
	ev.query_id = query_id;
	ev.transport = req->tp;
	ev.err = err;
	ev.scode = scode;
	ev.cand_index = req->cand_index;
	ev.cand_count = req->cand_count;
	const uint64_t elapsed = ev.time - req->created;
	ev.elapsed_ms = elapsed > UINT32_MAX ? UINT32_MAX : (uint32_t)elapsed;

	// The address family can fall back to the current destination, but address and port are filled
	// in just when the caller names a candidate.
	const struct sa *sa = cand ? cand : (sa_isset(&req->dst, SA_ADDR) ? &req->dst : nullptr);
	if (sa) {
		ev.af = base_af_from_host(sa_af(sa));
		if (cand) {
			ev.port = sa_port(cand);
			(void)base_snprintf(ev.addr, sizeof(ev.addr), "%J", cand);
		}
	}

	size_t n = 0;
	while (req->met && req->met[n] && n < sizeof(ev.method) - 1) {
		ev.method[n] = req->met[n];
		++n;
	}
	copy_cut(ev.callid, req->callid, sizeof(ev.callid));
	ev.retry_after_ms = req->retry_after;
	ev.failure_class = req->fclass;
	ev.transmitted = req->transmitted ? 1 : 0;
	req->retry_after = 0;
	req->fclass = 0;

	sip_route_emit(req->sip, &ev);
}

// Sends one attempt to dst, through a client transaction or straight to the transport.
// Destination, generation and branch are stored before the send, because transport_handler() and
// response() read them back from req.
int sip_request_send_attempt(struct sip_request *req, const struct sa *dst)
{
	struct sip *sip = req->sip;

	req->provrecv = false;
	req->dst = *dst;
	req->tgen = sip_transp_generation(sip);

	uint64_t r = 0;
	int err = rand_u64(&r);
	if (err)
		return err;
	char *branch = nullptr;
	err = base_sdprintf(&branch, "z9hG4bK%016llx", (unsigned long long)r);
	if (err)
		return err;
	// The old branch is released only when the new one is ready, so a failure above leaves req
	// with a valid string.
	mem_deref(req->branch);
	req->branch = branch;

	struct mbuf *mb = mbuf_alloc(1024);
	if (!mb)
		return RV_ENOMEM;

	if (req->srcport) {
		const struct sip_conncfg cfg = {req->srcport};
		err = sip_conncfg_set(sip, dst, &cfg);
		if (err) {
			mem_deref(mb);
			return err;
		}
	}

	struct sip_route_binding *b = req->using_binding ? req->binding : nullptr;
	if (req->stateful) {
		req->ct = nullptr;
		err = sip_ctrans_request(&req->ct, sip, req->tp, dst, req->met, req->branch, req->host, mb, req->id,
			req->policy_id, req->sender, (enum sip_route_source)req->source, b, req->bound_flow,
			transport_handler, sip_request_response_handler, req);
	} else {
		const struct sip_transp_req treq = {
			.tp = req->tp,
			.dst = dst,
			.host = req->host,
			.mb = mb,
			.reqid = req->id,
			.policy_id = req->policy_id,
			.sender = req->sender,
			.binding = b,
			.bound_flow = req->bound_flow,
			.transph = transport_handler,
			.arg = req,
		};
		err = sip_transp_send(nullptr, sip, &treq);
	}
	mem_deref(mb);

	// Once a WebSocket send has succeeded the flag stays set, and sip_request_end() no longer
	// reports the request as never sent.
	if (!err && (req->tp == SIP_TRANSP_WS || req->tp == SIP_TRANSP_WSS))
		req->ws = true;
	return err;
}

void sip_request_health_failure(struct sip_request *req, const struct sa *dst, int err)
{
	struct sip *sip = req->sip;
	uint64_t hold;
	if (err == RV_EACCES)
		hold = sip_route_health_mark_security_failure(
			sip, req->host, req->target, dst, req->tp, req->policy_id, req->id);
	else
		hold = sip_route_health_mark_failure(
			sip, req->host, req->target, dst, req->tp, req->policy_id, req->srv_priority, req->id);
	if (!hold)
		return;
	req->retry_after = hold;
	req->fclass = err == RV_EACCES ? SIP_ROUTE_CLASS_TLS_SECURITY_POLICY : SIP_ROUTE_CLASS_TRANSPORT;
	sip_request_emit(req, SIP_ROUTE_HEALTH_OPENED, SIP_ROUTE_PHASE_CONNECT, err, 0, 0, dst);
}

bool sip_request_candidates_left(const struct sip_request *req)
{
	return !list_isempty(&req->addrl) || !list_isempty(&req->srvl) || (req->urgent && !list_isempty(&req->deferl));
}

// Goes through candidates until one can be sent: addresses at hand first, then the next SRV
// record, and last, for an urgent request, the ones put aside while held. Returns 0 after a send,
// the result of sip_request_resolve_addr() when a name needs resolving, or the error that ended
// the walk.
int sip_request_walk(struct sip_request *req)
{
	struct sip *sip = req->sip;
	req->exhausted_reported = false;

	for (;;) {
		if (req->cancelled)
			return RV_ECANCELED;

		struct sa cand;
		bool have = false;

		if (!list_isempty(&req->addrl)) {
			auto *rr = static_cast<struct dns_rr *>(list_head(&req->addrl)->data);
			int err = addr_candidate(req, rr, &cand);
			if (err)
				return err;
			++req->cand_index;

			uint64_t remaining = 0;
			const int v = sip_route_health_candidate_allowed(sip, req->host, req->target, &cand, req->tp,
				req->policy_id, req->srv_priority, req->id, &remaining);
			// The address is already copied into cand. Releasing the record also takes it off
			// addrl, which the loop relies on to reach the next one.
			mem_deref(rr);
			if (v == SIP_ROUTE_HEALTH_HELD || v == SIP_ROUTE_HEALTH_BUSY) {
				++req->skipc;
				// Keeps the shortest wait among the skipped candidates: 20000 followed by 12000
				// leaves 12000. A busy candidate has no time remaining and does not change it.
				if (remaining && (!req->skip_hold || remaining < req->skip_hold))
					req->skip_hold = remaining;
				if (v == SIP_ROUTE_HEALTH_HELD && req->urgent) {
					err = defer_candidate(req, &cand);
					if (err)
						return err;
				}
				req->retry_after = remaining;
				sip_request_emit(req, SIP_ROUTE_CANDIDATE_SKIPPED, SIP_ROUTE_PHASE_ROUTE_SELECTION,
					v == SIP_ROUTE_HEALTH_HELD ? RV_EAGAIN : RV_EBUSY, 0, 0, &cand);
				continue;
			}
			if (v == SIP_ROUTE_HEALTH_PROBE)
				sip_request_emit(req, SIP_ROUTE_HEALTH_HALF_OPEN, 0, 0, 0, 0, &cand);
			have = true;
		} else if (!list_isempty(&req->srvl)) {
			auto *rr = static_cast<struct dns_rr *>(list_head(&req->srvl)->data);
			req->port = rr->rdata.srv.port;
			req->srv_priority = rr->rdata.srv.pri;
			if (!req->srv_seen) {
				req->best_srv_priority = rr->rdata.srv.pri;
				req->srv_seen = true;
			}
			req->srv_weight = rr->rdata.srv.weight;
			req->srv = true;
			req->srv_ttl = rr->ttl;
			req->srv_ttl_known = rr->ttl >= 0;
			copy_cut(req->target, rr->rdata.srv.target, sizeof(req->target));
			mem_deref(rr);

			// Addresses that came along with the SRV answer save a lookup: they are sorted and the
			// loop returns to the address branch. Without them the walk stops here and leaves the
			// target to the resolver.
			if (dns_rrlist_apply2(&req->addl, req->target, DNS_TYPE_A, DNS_TYPE_AAAA, DNS_CLASS_IN, true,
				    addl_copy_handler, &req->addrl))
				return RV_ENOMEM;
			if (!list_isempty(&req->addrl)) {
				dns_rrlist_sort_addr(&req->addrl, req->sortkey);
				continue;
			}
			char target[SIP_REQ_TARGET_SIZE];
			std::memcpy(target, req->target, sizeof(target));
			return sip_request_resolve_addr(req, target);
		} else if (req->urgent && take_deferred(req, &cand)) {
			have = true;
		}

		if (!have) {
			// Candidates were skipped and none was tried, so the shortest wait, or a default, is
			// kept for sip_request_end() to show to the owner.
			if (req->skipc && !req->tried) {
				const uint64_t hold = req->skip_hold ? req->skip_hold : SIP_REQ_REFUSAL_DEFAULT;
				req->refusal_hold = hold;
				sip->refusal_hold = hold;
			}
			return RV_ENOENT;
		}

		req->tried = true;
		req->dst = cand;
		(void)base_snprintf(req->addr, sizeof(req->addr), "%J", &cand);
		sip_request_emit(req, SIP_ROUTE_CANDIDATE_SELECTED, 0, 0, 0, 0, &cand);

		const int err = sip_request_send_attempt(req, &cand);
		if (err) {
			sip_request_health_failure(req, &cand, err);
			sip_request_emit(req, SIP_ROUTE_CANDIDATE_FAILED, SIP_ROUTE_PHASE_CONNECT, err, 0, 0, &cand);
			if (sip_request_candidates_left(req)) {
				sip_request_emit(req, SIP_ROUTE_FALLBACK, SIP_ROUTE_PHASE_CONNECT, err, 0);
				continue;
			}
			sip_request_emit(
				req, SIP_ROUTE_CANDIDATES_EXHAUSTED, SIP_ROUTE_PHASE_CANDIDATES_EXHAUSTED, err, 0);
			req->exhausted_reported = true;
			req->failure_phase = SIP_ROUTE_PHASE_CANDIDATES_EXHAUSTED;
			return err;
		}

		// A stateless request is done once it is sent. The handler is cleared first, so the owner
		// gets no callback. The end call may free req, so callers must check for the result 0
		// before they touch it.
		if (!req->stateful) {
			req->resph = nullptr;
			sip_request_end(req, 0, nullptr);
		}
		return 0;
	}
}

void sip_request_response_handler(int err, const struct sip_msg *msg, void *arg)
{
	auto *req = static_cast<struct sip_request *>(arg);
	if (req->ended)
		return;
	mem_ref(req);
	response(req, err, msg);
	mem_deref(req);
}

// Ends the request once; further calls return at the first test. The owner's handle, the list
// entry and sendh are cleared before the callback, so code run from there no longer finds this
// request.
void sip_request_end(struct sip_request *req, int err, const struct sip_msg *msg)
{
	if (req->ended)
		return;
	req->ended = true;

	struct sip *sip = req->sip;
	// Gives back the probes this request still owns; otherwise their targets would go on looking
	// busy to other requests.
	sip_route_health_release(sip, req->id);
	tmr_cancel(&req->tmr);

	if (!req->reported) {
		int32_t phase = req->failure_phase;
		if (!phase && err)
			phase = SIP_ROUTE_PHASE_CONNECT;
		// Cancellation wins, then a response from 300 up, and only then the recorded failure
		// phase. A 503 from the last candidate is thus reported as a response, not as exhausted
		// candidates.
		if (msg) {
			if (req->cancelled)
				phase = SIP_ROUTE_PHASE_CANCELLED;
			else if (msg->scode >= 300)
				phase = SIP_ROUTE_PHASE_SIP_RESPONSE;
		} else if (req->cancelled) {
			phase = SIP_ROUTE_PHASE_CANCELLED;
		}
		sip_request_emit(req, SIP_ROUTE_REQUEST_COMPLETED, phase, err, msg ? msg->scode : 0);
		req->reported = true;
	}

	if (req->reqp) {
		*req->reqp = nullptr;
		req->reqp = nullptr;
	}
	list_unlink(&req->le);
	req->sendh = nullptr;

	sip_resp_h *resph = req->resph;
	req->resph = nullptr;
	if (resph) {
		// These fields of sip describe an error without a response to the owner. They hold just
		// while the callback runs and are reset right after it.
		const bool bare = err && !msg;
		sip->refusal_hold = bare ? req->refusal_hold : 0;
		sip->resp_never_sent = bare && !req->transmitted && !req->ws;
		sip->resp_cert_refused = bare && req->cert_refused;
		if (sip->resp_cert_refused)
			std::memcpy(sip->resp_cert_sha256, req->cert_sha256, sizeof(sip->resp_cert_sha256));
		resph(err, msg, req->arg);
		sip->refusal_hold = 0;
		sip->resp_never_sent = false;
		sip->resp_cert_refused = false;
	}

	// The reference of the pending request (the owner's handle or its own).
	mem_deref(req);
}

// Appends copies in the order of src. On failure dst keeps the copies made so far, and flushing
// them is up to the caller; sip_route_snapshot_alloc() does it through its destructor.
int sip_rrlist_copy(struct list *dst, const struct list *src)
{
	for (struct le *le = list_head(src); le; le = le->next) {
		struct dns_rr *copy = nullptr;
		if (dns_rr_dup(&copy, static_cast<struct dns_rr *>(le->data)))
			return RV_ENOMEM;
		list_append(dst, &copy->le, copy);
	}
	return 0;
}

int sip_route_snapshot_alloc(struct sip_route_snapshot **snapp, const struct sip_request *req)
{
	auto *s = static_cast<struct sip_route_snapshot *>(
		mem_zalloc(sizeof(struct sip_route_snapshot), snapshot_destructor));
	if (!s)
		return RV_ENOMEM;

	int err = sip_rrlist_copy(&s->addl, &req->addl);
	if (!err)
		err = sip_rrlist_copy(&s->addrl, &req->addrl);
	if (!err)
		err = sip_rrlist_copy(&s->srvl, &req->srvl);
	if (!err)
		err = str_dup(&s->host, req->host);
	if (err) {
		mem_deref(s);
		return RV_ENOMEM;
	}

	s->tgen = sip_transp_generation(req->sip);
	s->cand_index = req->cand_index;
	s->cand_count = req->cand_count;
	s->tp = req->tp;
	s->port = req->port;
	s->srv_priority = req->srv_priority;
	s->best_srv_priority = req->best_srv_priority;
	s->srv_weight = req->srv_weight;
	s->srv_seen = req->srv_seen;
	s->srv = req->srv;
	s->srv_ttl_known = req->srv_ttl_known;
	s->secure = req->secure;
	s->srv_ttl = req->srv_ttl;
	std::memcpy(s->target, req->target, sizeof(s->target));

	*snapp = s;
	return 0;
}

// Rebuilds a pending request, found by its send handler and argument, with the caller's transport
// and address in the Via and the branch of the latest attempt. What sendh would add is not
// included. The caller owns the new buffer.
int sip_request_sent_copy(const struct sip *sip, sip_send_h *sendh, const void *arg, enum sip_transp tp,
	const struct sa *src, struct mbuf **mbp)
{
	if (!sip || !sendh || !src || !mbp)
		return RV_EINVAL;
	const struct sip_request *req = nullptr;
	for (struct le *le = list_head(&sip->reql); le && !req; le = le->next) {
		auto *r = static_cast<const struct sip_request *>(le->data);
		if (r->arg == arg && r->sendh == sendh)
			req = r;
	}
	if (!req)
		return RV_ENOENT;
	struct mbuf *copy = mbuf_alloc(512 + mbuf_get_left(req->mb));
	if (!copy)
		return RV_ENOMEM;
	int err = mbuf_printf(copy, "%s %s SIP/2.0\r\n", req->met, req->uri);
	err |= mbuf_printf(copy, "Via: SIP/2.0/%s %J;branch=%s;rport\r\n", sip_transp_name(tp), src, req->branch);
	err |= mbuf_write_mem(copy, mbuf_buf(req->mb), mbuf_get_left(req->mb));
	if (err) {
		mem_deref(copy);
		return err;
	}
	copy->pos = 0;
	*mbp = copy;
	return 0;
}
