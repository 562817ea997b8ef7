// SIP requests: creation, route choice (dialog binding, saved target list,
// fresh resolution), the NAPTR/SRV/A/AAAA walk, and the public entry points.
#include "request_priv.h"

#include <base/afam.h>
#include <base/dns.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/hash.h>
#include <base/mem.h>
#include <base/sip/addr.h>
#include <base/sip/auth.h>
#include <base/sip/dialog.h>
#include <base/sip/route.h>
#include <base/tmr.h>
#include <base/uri.h>

#include <strings.h>
#include <sys/socket.h>

#include <cstring>

uint64_t sip_route_policy_id(const struct pl *auri)
{
	// The same URI text gives the same id, and a null URI gives 0, the value a request also keeps
	// when its From can't be read.
	return auri ? hash_joaat(reinterpret_cast<const uint8_t *>(auri->p), auri->l) : 0;
}

namespace {

void request_destructor(void *data)
{
	auto *req = static_cast<struct sip_request *>(data);

	// The owner let go of a pending stateful request: it finishes quietly.
	if (!req->ended && req->reqp && req->stateful) {
		// Clearing reqp matters twice: the caller's pointer is no longer touched, and the next run
		// of this destructor falls through to the real teardown. The handlers are cleared before
		// the cancel so that nothing calls into the former owner.
		req->reqp = nullptr;
		req->sendh = nullptr;
		req->resph = nullptr;
		req->arg = nullptr;
		// The reference taken here brings the request back to life and now belongs to the request
		// itself.
		req->selfref = true;
		mem_ref(req);
		(void)sip_request_cancel(req);
		return;
	}

	tmr_cancel(&req->tmr);
	list_unlink(&req->le);
	// A request that never ended may still hold a claim on a route health entry, so it is given
	// back here.
	if (!req->ended && req->sip)
		sip_route_health_release(req->sip, req->id);
	req->dnsq = static_cast<struct dns_query *>(mem_deref(req->dnsq));
	req->dnsq2 = static_cast<struct dns_query *>(mem_deref(req->dnsq2));
	if (req->ct) {
		mem_deref(req->ct);
		req->ct = nullptr;
	}
	list_flush(&req->deferl);
	list_flush(&req->addl);
	list_flush(&req->addrl);
	list_flush(&req->srvl);
	mem_deref(req->binding);
	mem_deref(req->dlg);
	mem_deref(req->snapshot);
	mem_deref(req->mb);
	mem_deref(req->met);
	mem_deref(req->uri);
	mem_deref(req->host);
	mem_deref(req->branch);
}

struct sip_request *find(struct sip *sip, uint64_t reqid)
{
	// An id of 0 stands for no request and matches nothing.
	if (!sip || !reqid)
		return nullptr;
	for (struct le *le = list_head(&sip->reql); le; le = le->next) {
		auto *req = static_cast<struct sip_request *>(le->data);
		if (req->id == reqid)
			return req;
	}
	return nullptr;
}

void hook_note_refused_certificate(struct sip *sip, uint64_t reqid, const uint8_t *sha256)
{
	struct sip_request *req = find(sip, reqid);
	if (!req)
		return;
	// Copies as many bytes as the field holds, so the caller must pass a full digest and not null.
	std::memcpy(req->cert_sha256, sha256, sizeof(req->cert_sha256));
	req->cert_refused = true;
}

void hook_note_transmitted(struct sip *sip, uint64_t reqid)
{
	sip_request_note_transmitted(sip, reqid);
}

void hook_route_context(struct sip *sip, struct sip_route_event *ev)
{
	(void)sip_request_route_context(sip, ev->request_id, ev);
}

void hook_terminate(struct sip *sip, int err)
{
	(void)err;
	// The reason passed in is ignored: every request ends with ECONNABORTED.
	sip_request_close(sip);
}

// The first From header of the prepared headers. EBADMSG when there is
// none or it does not decode.
int from_of(struct sip_addr *addr, const struct mbuf *mb)
{
	const char *p = reinterpret_cast<const char *>(mbuf_buf(mb));
	const size_t n = mbuf_get_left(mb);

	size_t i = 0;
	// Walks the headers line by line. A line may end in CRLF or a bare LF, and the first empty one
	// ends the search, so text in the body can't be taken for a header.
	while (i < n) {
		size_t e = i;
		while (e < n && p[e] != '\n')
			++e;
		size_t end = e;
		if (end > i && p[end - 1] == '\r')
			--end;
		if (end == i)
			break; // end of the headers

		const char *colon = static_cast<const char *>(std::memchr(p + i, ':', end - i));
		if (colon) {
			const size_t nlen = (size_t)(colon - (p + i));
			// Accepts the full name and the compact form "f", both in either case.
			const bool from = (nlen == 4 && !strncasecmp(p + i, "From", 4)) ||
					  (nlen == 1 && (p[i] == 'f' || p[i] == 'F'));
			if (from) {
				const char *v = colon + 2;
				const char *ve = p + end;
				while (v < ve && (*v == ' ' || *v == '\t'))
					++v;
				if (v >= ve)
					return RV_EBADMSG;
				// The value points into the message buffer and is not copied, so the buffer must
				// outlive the use of the decoded address.
				struct pl val = {v, (size_t)(ve - v)};
				return sip_addr_decode(addr, &val) ? RV_EBADMSG : 0;
			}
		}
		i = e + 1;
	}
	return RV_EBADMSG;
}

enum sip_transp default_transport(struct sip *sip)
{
	// The configured default wins if it is supported. Otherwise the first supported transport in
	// enum order from UDP to WSS is taken, which relies on those values being contiguous.
	const enum sip_transp def = sip_transp_default(sip);
	if (def != SIP_TRANSP_NONE && sip_transp_supported(sip, def, 0))
		return def;
	for (int t = SIP_TRANSP_UDP; t <= SIP_TRANSP_WSS; ++t)
		if (sip_transp_supported(sip, (enum sip_transp)t, 0))
			return (enum sip_transp)t;
	return SIP_TRANSP_NONE;
}

int choose_transport(struct sip_request *req, enum sip_transp tp, const struct uri *route)
{
	struct sip *sip = req->sip;

	// Precedence is the caller's explicit transport, then the URI's transport parameter, then TLS
	// for a secure request, then the default. The first three fix the transport, so later route
	// choice can't change it. A secure request accepts nothing but TLS here.
	if (tp != SIP_TRANSP_NONE) {
		if (req->secure && tp != SIP_TRANSP_TLS)
			return RV_EPROTONOSUPPORT;
		req->tp = tp;
		req->tp_fixed = true;
		req->tp_known = true;
		return 0;
	}

	struct pl name, val;
	pl_set_str(&name, "transport");
	if (!uri_param_get(&route->params, &name, &val)) {
		const enum sip_transp t = sip_transp_decode(&val);
		// An unknown, unsupported or insufficiently secure parameter is an error. It does not fall
		// back to another transport.
		if (t == SIP_TRANSP_NONE || !sip_transp_supported(sip, t, 0) || (req->secure && t != SIP_TRANSP_TLS))
			return RV_EPROTONOSUPPORT;
		req->tp = t;
		req->tp_fixed = true;
		req->tp_known = true;
		return 0;
	}

	if (req->secure) {
		if (!sip_transp_supported(sip, SIP_TRANSP_TLS, 0))
			return RV_EPROTONOSUPPORT;
		req->tp = SIP_TRANSP_TLS;
		req->tp_fixed = true;
		req->tp_known = true;
		return 0;
	}

	// This is only a provisional choice: tp_known stays false, so a NAPTR or SRV answer may still
	// replace it.
	req->tp = default_transport(sip);
	return req->tp == SIP_TRANSP_NONE ? RV_EPROTONOSUPPORT : 0;
}

int request_alloc(struct sip_request **reqp, struct sip *sip, bool stateful, const char *met, const char *uri,
	const struct uri *route, enum sip_transp tp, struct mbuf *mb, uint32_t sortkey, sip_send_h *sendh,
	sip_resp_h *resph, void *arg, const char *callid, struct sip_dialog *dlg)
{
	if (!uri || !route || !mb)
		return RV_EINVAL;

	bool secure;
	// The scheme alone decides whether the request is secure. Anything other than sip or sips,
	// compared without case, is refused before a request exists.
	if (!pl_strcasecmp(&route->scheme, "sip"))
		secure = false;
	else if (!pl_strcasecmp(&route->scheme, "sips"))
		secure = true;
	else
		return RV_ENOSYS;

	// The memory is zeroed and the destructor is attached at once, so every later failure can
	// release the half-built request with a single mem_deref.
	auto *req = static_cast<struct sip_request *>(mem_zalloc(sizeof(struct sip_request), request_destructor));
	if (!req)
		return RV_ENOMEM;

	tmr_init(&req->tmr);
	req->sip = sip;
	req->stateful = stateful;
	req->secure = secure;
	req->tp = SIP_TRANSP_NONE;
	req->tp_req = tp;
	req->srv_ttl = -1;
	req->sortkey = sortkey;

	// A non-empty maddr parameter replaces the route's host as the name to resolve. A missing or
	// empty one falls back to the host itself.
	struct pl maddr_name, host;
	pl_set_str(&maddr_name, "maddr");
	if (uri_param_get(&route->params, &maddr_name, &host) || !host.l)
		host = route->host;

	int err = str_dup(&req->met, met);
	err |= str_dup(&req->uri, uri);
	err |= pl_strdup(&req->host, &host);
	// The codes were combined with bitwise or and may no longer be a valid error, so a fixed one
	// is returned.
	if (err) {
		mem_deref(req);
		return RV_ENOMEM;
	}
	req->route_port = route->port;
	req->port = route->port;

	list_append(&sip->reql, &req->le, req);
	// The urgent mark applies to one request only and is used up here, even if choosing the
	// transport fails further down.
	req->urgent = sip->urgent_next;
	sip->urgent_next = false;
	// Forgets the hold time left by an earlier request, so that sip_route_hold_refusal_ms reports
	// on this one.
	sip->refusal_hold = 0;
	req->id = sip_route_request_id(sip);
	req->mb = static_cast<struct mbuf *>(mem_ref(mb));
	// Route policy and TLS identity follow the From URI; the message that
	// carries it is written only once the transport has chosen the way.
	struct sip_addr from;
	// A From that is missing or unreadable is not an error here: the policy id stays 0 and no
	// sender identity is derived.
	if (!from_of(&from, mb)) {
		req->policy_id = sip_route_policy_id(&from.auri);
		(void)sip_sender_identity(&req->sender, &from.uri);
	}
	req->created = tmr_jiffies();
	req->dlg = static_cast<struct sip_dialog *>(mem_ref(dlg));
	req->snapshot = static_cast<struct sip_route_snapshot *>(mem_ref(sip_dialog_route_snapshot(dlg)));
	req->dlg_source = dlg ? sip_dialog_route_source(dlg) : 0;
	req->source = req->dlg_source;
	copy_cut(req->callid, callid, sizeof(req->callid));

	// Until this succeeds neither the handlers nor the caller's pointer are set, so a refusal is
	// reported by the return value alone.
	err = choose_transport(req, tp, route);
	if (err) {
		mem_deref(req);
		return err;
	}

	// The hooks are set again with the same functions for each request, so repeating this changes
	// nothing.
	sip->hooks.request_note_transmitted = hook_note_transmitted;
	sip->hooks.request_note_refused_certificate = hook_note_refused_certificate;
	sip->hooks.request_route_context = hook_route_context;
	sip->hooks.requests_terminate = hook_terminate;

	req->sendh = sendh;
	req->resph = resph;
	req->arg = arg;

	sip_request_emit(req, SIP_ROUTE_REQUEST_CREATED, 0, 0, 0);
	*reqp = req;
	return 0;
}

} // namespace

void sip_request_set_revalidation(struct sip_request *req, int64_t ttl)
{
	// The shorter lifetime wins. With an address TTL of 300 and an SRV TTL of 60 the result is 60,
	// that is 60000 before clamping. A negative TTL means unknown, so a known SRV TTL replaces it.
	if (req->srv_ttl_known && req->srv_ttl >= 0 && (ttl < 0 || req->srv_ttl < ttl))
		ttl = req->srv_ttl;

	uint64_t interval = SIP_REQ_REVALIDATE_DEFAULT;
	req->ttl_derived = ttl >= 0;
	if (ttl >= 0) {
		// Tests before multiplying, since a huge TTL times 1000 would wrap round to a small
		// interval.
		if ((uint64_t)ttl > UINT64_MAX / 1000)
			interval = SIP_REQ_REVALIDATE_MAX;
		else
			interval = (uint64_t)ttl * 1000;
		if (interval < SIP_REQ_REVALIDATE_MIN)
			interval = SIP_REQ_REVALIDATE_MIN;
		if (interval > SIP_REQ_REVALIDATE_MAX)
			interval = SIP_REQ_REVALIDATE_MAX;
	}
	// Without any known TTL the default interval is used as it is, and ttl_derived stays false.
	req->revalidate_at = sip_time_add(tmr_jiffies(), interval);
}

namespace {

void print_addr(struct sip_request *req, const struct sa *sa)
{
	(void)base_snprintf(req->addr, sizeof(req->addr), "%J", sa);
}

// Sends to a numeric host: its only candidate, unless route health holds it.
int numeric_target(struct sip_request *req, const struct sa *addr)
{
	struct sip *sip = req->sip;

	// The candidate list is announced with the index at 0 of 1. The index moves to 1 once the
	// address is being tried.
	req->cand_index = 0;
	req->cand_count = 1;
	copy_cut(req->target, req->host, sizeof(req->target));
	print_addr(req, addr);
	req->port = sa_port(addr);
	sip_request_emit(req, SIP_ROUTE_CANDIDATES_READY, 0, 0, 0);

	// A numeric host has no DNS lifetime, so -1 asks for the default interval.
	sip_request_set_revalidation(req, -1);
	req->cand_index = 1;

	uint64_t remaining = 0;
	int v = sip_route_health_candidate_allowed(
		sip, req->host, req->target, addr, req->tp, req->policy_id, req->srv_priority, req->id, &remaining);
	// An urgent request may ask to go past a hold. If that is granted it is treated like a probe
	// from here on. A busy entry can't be bypassed.
	if (v == SIP_ROUTE_HEALTH_HELD && req->urgent) {
		v = sip_route_health_candidate_bypass_at(sip, req->host, req->target, addr, req->tp, req->policy_id,
			req->srv_priority, req->id, tmr_jiffies(), &remaining);
		if (v == SIP_ROUTE_HEALTH_BYPASS)
			v = SIP_ROUTE_HEALTH_PROBE;
	}

	if (v == SIP_ROUTE_HEALTH_HELD || v == SIP_ROUTE_HEALTH_BUSY) {
		const int err = v == SIP_ROUTE_HEALTH_HELD ? RV_EAGAIN : RV_EBUSY;
		// The hold time is kept on the request and also on the stack object, where
		// sip_route_hold_refusal_ms can read it after the request is gone. A remaining time of 0
		// is replaced by the default.
		const uint64_t hold = remaining ? remaining : SIP_REQ_REFUSAL_DEFAULT;
		req->refusal_hold = hold;
		sip->refusal_hold = hold;
		req->retry_after = hold;
		sip_request_emit(req, SIP_ROUTE_CANDIDATE_SKIPPED, SIP_ROUTE_PHASE_ROUTE_SELECTION, err, 0, 0, addr);
		return err;
	}
	if (v == SIP_ROUTE_HEALTH_PROBE)
		sip_request_emit(req, SIP_ROUTE_HEALTH_HALF_OPEN, 0, 0, 0, 0, addr);

	// Set before sending, so that a later failure counts as candidates exhausted and not as a DNS
	// failure.
	req->tried = true;
	sip_request_emit(req, SIP_ROUTE_CANDIDATE_SELECTED, 0, 0, 0, 0, addr);
	const int err = sip_request_send_attempt(req, addr);
	if (err) {
		sip_request_health_failure(req, addr, err);
		return err;
	}
	// A stateless request has nothing more to wait for. It ends at once, and the response handler
	// is removed first so that it isn't called.
	if (!req->stateful) {
		req->resph = nullptr;
		sip_request_end(req, 0, nullptr);
	}
	return 0;
}

void query_handler(
	int err, const struct dns_hdr *hdr, struct list *ansl, struct list *authl, struct list *addl, void *arg);
void query2_handler(
	int err, const struct dns_hdr *hdr, struct list *ansl, struct list *authl, struct list *addl, void *arg);

int start_query(struct sip_request *req, const char *name, uint16_t type)
{
	struct sip *sip = req->sip;

	// The id is reserved before the started event goes out, so that event and the completed event
	// carry the same id.
	req->qid = dnsc_reserve_query_id(sip->dnsc);
	req->qtype = type;
	copy_cut(req->target, name, sizeof(req->target));
	sip_request_emit(req, SIP_ROUTE_DNS_STARTED, 0, 0, 0, req->qid);
	// Drops a query still held in this slot before its pointer is overwritten.
	req->dnsq = static_cast<struct dns_query *>(mem_deref(req->dnsq));
	return dnsc_query_observed(&req->dnsq, sip->dnsc, name, type, DNS_CLASS_IN, true, req->qid, query_handler, req);
}

int start_srv(struct sip_request *req, const char *host)
{
	char name[SIP_REQ_TARGET_SIZE];
	const int n = base_snprintf(name, sizeof(name), "%s.%s", sip_transp_srvid(req->tp), host);
	// Comparing lengths catches a name that was cut: a 9-character prefix, the dot and an
	// 11-character host must give exactly 21 characters. Looking up a cut name would ask for a
	// different host.
	if (n < 0 || str_len(name) != str_len(sip_transp_srvid(req->tp)) + 1 + str_len(host))
		return RV_ENOMEM;
	return start_query(req, name, DNS_TYPE_SRV);
}

bool rr_copy_handler(struct dns_rr *rr, void *arg)
{
	auto *dst = static_cast<struct list *>(arg);
	struct dns_rr *copy = nullptr;
	// Returning true means the copy failed. On success the copy belongs to the destination list,
	// which frees it when flushed.
	if (dns_rr_dup(&copy, rr))
		return true; // stop: out of memory
	list_append(dst, &copy->le, copy);
	return false;
}

// Copies the records of the given types (0: any) from a list linked by
// le_priv (a query's answer) into dst. ENOMEM.
int take_records(struct list *dst, const struct list *src, uint16_t t1, uint16_t t2, uint16_t t3)
{
	for (struct le *le = list_head(src); le; le = le->next) {
		auto *rr = static_cast<struct dns_rr *>(le->data);
		// A record is kept when its type equals one of the three. Callers that want fewer types
		// repeat one. After a failed copy the records already taken stay in dst.
		if (rr->type != t1 && rr->type != t2 && rr->type != t3)
			continue;
		if (rr_copy_handler(rr, dst))
			return RV_ENOMEM;
	}
	return 0;
}

// Keeps the additional A/AAAA (for the families served) and CNAME records.
int keep_additional(struct sip_request *req, const struct list *addl)
{
	// A family that isn't served is replaced by CNAME, which is wanted anyway, so its addresses
	// are simply not matched.
	const uint16_t a = sip_transp_supported(req->sip, req->tp, AF_INET) ? DNS_TYPE_A : DNS_TYPE_CNAME;
	const uint16_t aaaa = sip_transp_supported(req->sip, req->tp, AF_INET6) ? DNS_TYPE_AAAA : DNS_TYPE_CNAME;
	return take_records(&req->addl, addl, a, aaaa, DNS_TYPE_CNAME);
}

void srv_list_ready(struct sip_request *req, const struct list *addl)
{
	// The sort key from the request decides between records of equal rank, so the same key orders
	// the same records alike.
	dns_rrlist_sort(&req->srvl, DNS_TYPE_SRV, req->sortkey);
	req->cand_count = list_count(&req->srvl);
	req->cand_index = 0;
	sip_request_emit(req, SIP_ROUTE_CANDIDATES_READY, 0, 0, 0);

	// The additional records must be stored before the walk starts, because the answer they come
	// from belongs to the DNS query and is not kept.
	int err = keep_additional(req, addl);
	if (!err)
		err = sip_request_walk(req);
	if (err)
		sip_request_walk_failed(req, err);
}

enum sip_transp naptr_transport(struct sip *sip, const char *service)
{
	static const struct {
		const char *service;
		enum sip_transp tp;
	} map[] = {
		{"SIP+D2U", SIP_TRANSP_UDP},
		{"SIP+D2T", SIP_TRANSP_TCP},
		{"SIPS+D2T", SIP_TRANSP_TLS},
		{"SIP+D2W", SIP_TRANSP_WS},
		{"SIPS+D2W", SIP_TRANSP_WSS},
	};
	// A service counts only if this stack supports its transport, so the caller can take the first
	// match in preference order. NAPTR is asked for only while the transport is open, which is
	// never the case for a secure request.
	for (const auto &m : map)
		if (!str_casecmp(service, m.service) && sip_transp_supported(sip, m.tp, 0))
			return m.tp;
	return SIP_TRANSP_NONE;
}

void naptr_answer(struct sip_request *req, struct list *ansl, struct list *addl)
{
	struct sip *sip = req->sip;

	struct list naptrs = LIST_INIT;
	// Works on copies, so sorting leaves the query's own answer untouched. Query errors aren't
	// examined: a failed lookup has no usable record and takes the same path as an empty answer.
	if (take_records(&naptrs, ansl, DNS_TYPE_NAPTR, DNS_TYPE_NAPTR, DNS_TYPE_NAPTR)) {
		list_flush(&naptrs);
		sip_request_walk_failed(req, RV_ENOMEM);
		return;
	}
	dns_rrlist_sort(&naptrs, DNS_TYPE_NAPTR, req->sortkey);

	struct dns_rr *pick = nullptr;
	for (struct le *le = list_head(&naptrs); le; le = le->next) {
		auto *rr = static_cast<struct dns_rr *>(le->data);
		const enum sip_transp tp = naptr_transport(sip, rr->rdata.naptr.services);
		// The records are sorted, so the first one with a supported transport is the preferred
		// one. From here the transport is settled.
		if (tp != SIP_TRANSP_NONE) {
			req->tp = tp;
			req->tp_known = true;
			pick = rr;
			break;
		}
	}

	int err = 0;
	if (pick) {
		const char *repl = pick->rdata.naptr.replace;
		list_flush(&req->srvl);
		for (struct le *le = list_head(addl); le && !err; le = le->next) {
			auto *rr = static_cast<struct dns_rr *>(le->data);
			// SRV records for the chosen name may already have come along with the answer, which
			// saves a second query.
			if (rr->type == DNS_TYPE_SRV && sip_route_name_eq(rr->name, repl))
				err = rr_copy_handler(rr, &req->srvl) ? RV_ENOMEM : 0;
		}
		if (!err) {
			if (!list_isempty(&req->srvl)) {
				// The chosen record and its replacement name are freed here and must not be used
				// afterwards.
				list_flush(&naptrs);
				srv_list_ready(req, addl);
				return;
			}
			// The replacement name still lives in the copied list, so the query has to start
			// before that list is flushed below.
			err = start_query(req, repl, DNS_TYPE_SRV);
		}
	} else {
		// With no usable NAPTR record, SRV is tried per transport, starting at the highest
		// supported enum value. tp_known stays false, which lets srv_answer step down to the next
		// one.
		req->tp = SIP_TRANSP_NONE;
		for (int t = SIP_TRANSP_WSS; t >= SIP_TRANSP_UDP; --t) {
			if (sip_transp_supported(sip, (enum sip_transp)t, 0)) {
				req->tp = (enum sip_transp)t;
				break;
			}
		}
		err = req->tp == SIP_TRANSP_NONE ? RV_EPROTONOSUPPORT : start_srv(req, req->host);
	}

	list_flush(&naptrs);
	if (err)
		sip_request_walk_failed(req, err);
}

void srv_answer(struct sip_request *req, struct list *ansl, struct list *addl)
{
	struct sip *sip = req->sip;

	list_flush(&req->srvl);
	if (take_records(&req->srvl, ansl, DNS_TYPE_SRV, DNS_TYPE_SRV, DNS_TYPE_SRV)) {
		sip_request_walk_failed(req, RV_ENOMEM);
		return;
	}
	if (!list_isempty(&req->srvl)) {
		srv_list_ready(req, addl);
		return;
	}

	int err;
	// An empty answer moves on to the next lower supported transport, one query at a time, until
	// UDP has been tried. A transport that is already settled skips this and goes straight to the
	// address lookup.
	if (!req->tp_known) {
		for (int t = (int)req->tp - 1; t >= SIP_TRANSP_UDP; --t) {
			if (sip_transp_supported(sip, (enum sip_transp)t, 0)) {
				req->tp = (enum sip_transp)t;
				err = start_srv(req, req->host);
				if (err)
					sip_request_walk_failed(req, err);
				return;
			}
		}
		// No transport had SRV records, so the normal default is restored after the downward
		// search.
		req->tp = default_transport(sip);
		if (req->tp == SIP_TRANSP_NONE) {
			sip_request_walk_failed(req, RV_EPROTONOSUPPORT);
			return;
		}
	}

	// Without SRV there is no port from DNS, so the transport's own default is used with the plain
	// host name.
	req->port = sip_transp_port(req->tp, 0);
	err = sip_request_resolve_addr(req, req->host);
	if (err)
		sip_request_walk_failed(req, err);
}

void addr_answer(struct sip_request *req, int err, struct list *ansl)
{
	// Keeps the first error only. It matters just when no address turns up: if A fails but AAAA
	// gives an address, the request goes on.
	if (err && !req->qerr)
		req->qerr = err;
	if (take_records(&req->addrl, ansl, DNS_TYPE_A, DNS_TYPE_AAAA, DNS_TYPE_AAAA) && !req->qerr)
		req->qerr = RV_ENOMEM;

	// The A and AAAA queries run side by side. Whichever answers first stops here, and the second
	// one carries on with both sets of records.
	if (req->dnsq || req->dnsq2)
		return;

	// Even with no address for this name, remaining candidates are worth a walk.
	if (!list_isempty(&req->addrl) || sip_request_candidates_left(req)) {
		dns_rrlist_sort_addr(&req->addrl, req->sortkey);
		// A count of 0 means no SRV list was used, so the addresses themselves are the candidates.
		// Otherwise the count of SRV targets stands.
		if (!req->cand_count) {
			req->cand_count = list_count(&req->addrl);
			sip_request_emit(req, SIP_ROUTE_CANDIDATES_READY, 0, 0, 0);
		}
		const int werr = sip_request_walk(req);
		if (werr)
			sip_request_walk_failed(req, werr);
		return;
	}

	sip_request_walk_failed(req, req->qerr ? req->qerr : RV_EDESTADDRREQ);
}

void query_handler(
	int err, const struct dns_hdr *hdr, struct list *ansl, struct list *authl, struct list *addl, void *arg)
{
	(void)hdr;
	(void)authl;
	auto *req = static_cast<struct sip_request *>(arg);
	// The answer may end the request and drop its last other reference, so one is held until the
	// handler is done.
	mem_ref(req);

	sip_request_emit(req, SIP_ROUTE_DNS_COMPLETED, err ? SIP_ROUTE_PHASE_DNS : 0, err, 0, req->qid);

	// qtype is the type start_query last asked for, so this one handler serves every step of the
	// walk. The error is passed on only for address queries.
	switch (req->qtype) {
	case DNS_TYPE_NAPTR:
		naptr_answer(req, ansl, addl);
		break;
	case DNS_TYPE_SRV:
		srv_answer(req, ansl, addl);
		break;
	default:
		addr_answer(req, err, ansl);
		break;
	}

	mem_deref(req);
}

void query2_handler(
	int err, const struct dns_hdr *hdr, struct list *ansl, struct list *authl, struct list *addl, void *arg)
{
	(void)hdr;
	(void)authl;
	(void)addl;
	auto *req = static_cast<struct sip_request *>(arg);
	// Holds the request for the same reason as in query_handler. This handler serves only the AAAA
	// query, whose id is kept apart from that of the A query.
	mem_ref(req);
	sip_request_emit(req, SIP_ROUTE_DNS_COMPLETED, err ? SIP_ROUTE_PHASE_DNS : 0, err, 0, req->qid2);
	addr_answer(req, err, ansl);
	mem_deref(req);
}

// Step 1 and 2 of route choice: may the dialog's binding carry this request?
bool binding_fits(
	const struct sip_request *req, const struct sip_route_binding *b, const struct sip_route_binding_info *info)
{
	struct sip *sip = req->sip;

	// Inside an established dialog the binding must lead to the host the request is routed to. For
	// any other role it is enough that both share the same policy id.
	if (info->role == SIP_ROUTE_ROLE_ESTABLISHED_DIALOG) {
		if (!str_len(req->host))
			return false;
		struct sa a;
		const uint16_t port =
			req->route_port ? req->route_port : sip_transp_port((enum sip_transp)info->transport, 0);
		// A numeric host must equal the peer in address and port, with the transport's default
		// port filled in if the route has none. A name can't be compared that way, so it must
		// equal the binding's host or target, and an explicit port must equal the peer's.
		if (!sa_set_str(&a, req->host, port)) {
			if (!sa_cmp(&a, &info->peer, SA_ALL))
				return false;
		} else {
			if (req->route_port && req->route_port != sa_port(&info->peer))
				return false;
			if (!sip_route_name_eq(req->host, info->host) && !sip_route_name_eq(req->host, info->target))
				return false;
		}
	} else if (info->policy_id != req->policy_id) {
		return false;
	}

	// A transport that was only a default does not rule out a binding on a different one.
	if (req->tp_fixed && req->tp != (enum sip_transp)info->transport)
		return false;
	if (req->secure && info->transport != SIP_TRANSP_TLS && info->transport != SIP_TRANSP_WSS)
		return false;

	if (info->role == SIP_ROUTE_ROLE_ESTABLISHED_DIALOG)
		return sip_route_binding_dialog_usable(b, sip);
	return sip_route_binding_usable(b, sip, req->host);
}

uint32_t flow_source(uint32_t source)
{
	// Marks the three listed sources as reached over an existing flow. Any other source is passed
	// through unchanged.
	switch (source) {
	case SIP_ROUTE_SOURCE_REQUEST_URI:
		return SIP_ROUTE_SOURCE_FLOW_REQUEST_URI;
	case SIP_ROUTE_SOURCE_CONFIGURED_ROUTE:
		return SIP_ROUTE_SOURCE_FLOW_CONFIGURED_ROUTE;
	case SIP_ROUTE_SOURCE_SERVICE_ROUTE:
		return SIP_ROUTE_SOURCE_FLOW_SERVICE_ROUTE;
	default:
		return source;
	}
}

// The request state that using a binding overwrites.
struct Saved {
	// These fields must match what try_binding overwrites before sending. A field added there and
	// missing here would leak into fresh resolution after a failed attempt. The binding, its flags
	// and the source are put back separately.
	enum sip_transp tp;
	uint16_t port, srv_priority, best_srv_priority;
	bool srv, ttl_derived;
	uint64_t revalidate_at;
	uint32_t cand_index, cand_count;
	char target[SIP_REQ_TARGET_SIZE];

	explicit Saved(const struct sip_request *r)
	    : tp(r->tp), port(r->port), srv_priority(r->srv_priority), best_srv_priority(r->best_srv_priority),
	      srv(r->srv), ttl_derived(r->ttl_derived), revalidate_at(r->revalidate_at), cand_index(r->cand_index),
	      cand_count(r->cand_count)
	{
		std::memcpy(target, r->target, sizeof(target));
	}
	void restore(struct sip_request *r) const
	{
		r->tp = tp;
		r->port = port;
		r->srv_priority = srv_priority;
		r->best_srv_priority = best_srv_priority;
		r->srv = srv;
		r->ttl_derived = ttl_derived;
		r->revalidate_at = revalidate_at;
		r->cand_index = cand_index;
		r->cand_count = cand_count;
		std::memcpy(r->target, target, sizeof(target));
	}
};

// Tries the dialog's route binding. 0 when the request went out on it;
// ENOENT when it was not used (route choice goes on).
int try_binding(struct sip_request *req)
{
	struct sip *sip = req->sip;
	struct sip_route_binding *b = sip_dialog_route_binding(req->dlg);
	if (!b)
		return RV_ENOENT;

	struct sip_route_binding_info info;
	// The size must be filled in before the call, since it tells the callee how large the
	// structure is.
	info.size = sizeof(info);
	if (sip_route_binding_get_info(b, &info) || !binding_fits(req, b, &info))
		return RV_ENOENT;

	// Only an account's preferred binding is checked against route health. An established dialog
	// keeps to its own flow without asking.
	if (info.role == SIP_ROUTE_ROLE_ACCOUNT_PREFERRED) {
		uint64_t remaining = 0;
		const int v = sip_route_health_candidate_allowed(sip, req->host, info.target, &info.peer,
			(enum sip_transp)info.transport, req->policy_id, info.srv_priority, req->id, &remaining);
		if (v == SIP_ROUTE_HEALTH_HELD || v == SIP_ROUTE_HEALTH_BUSY) {
			// A held or busy binding doesn't fail the request. ENOENT lets route choice go on to
			// other ways.
			req->retry_after = remaining;
			sip_request_emit(req, SIP_ROUTE_CANDIDATE_SKIPPED, SIP_ROUTE_PHASE_ROUTE_SELECTION,
				v == SIP_ROUTE_HEALTH_HELD ? RV_EAGAIN : RV_EBUSY, 0, 0, &info.peer);
			return RV_ENOENT;
		}
		if (v == SIP_ROUTE_HEALTH_PROBE)
			sip_request_emit(req, SIP_ROUTE_HEALTH_HALF_OPEN, 0, 0, 0, 0, &info.peer);
	}

	// Taken before the first assignment below, so that restore brings back the state from before
	// the binding.
	const Saved saved(req);
	req->tp = (enum sip_transp)info.transport;
	req->srv_priority = info.srv_priority;
	req->best_srv_priority = info.best_srv_priority;
	req->srv = info.srv != 0;
	req->revalidate_at = info.revalidate_at;
	req->ttl_derived = info.ttl_derived != 0;
	req->port = sa_port(&info.peer);
	copy_cut(req->target, info.target, sizeof(req->target));
	req->cand_index = 1;
	req->cand_count = 1;
	req->source = info.role == SIP_ROUTE_ROLE_ACCOUNT_PREFERRED ? flow_source(req->dlg_source) : info.source;

	mem_deref(req->binding);
	req->binding = static_cast<struct sip_route_binding *>(mem_ref(b));
	sip_request_emit(req, SIP_ROUTE_BINDING_SELECTED, 0, 0, 0, 0, &info.peer);
	req->using_binding = true;
	req->bound_flow = info.role == SIP_ROUTE_ROLE_ESTABLISHED_DIALOG;
	print_addr(req, &info.peer);

	const int err = sip_request_send_attempt(req, &info.peer);
	if (!err) {
		// As with a numeric target, a stateless request is finished once it is sent, without a
		// call to the response handler.
		if (!req->stateful) {
			req->resph = nullptr;
			sip_request_end(req, 0, nullptr);
		}
		return 0;
	}

	req->using_binding = false;
	req->bound_flow = false;
	// The event goes out while the binding is still attached, since sip_request_route_context
	// reads the role and connection id from it.
	sip_request_emit(req, SIP_ROUTE_BINDING_INVALIDATED, SIP_ROUTE_PHASE_CONNECT, err, 0, 0, &info.peer);
	req->binding = static_cast<struct sip_route_binding *>(mem_deref(req->binding));
	req->source = req->dlg_source;
	// After this, route choice goes on as if the binding had not been tried, except that the
	// caller sees ENOENT.
	saved.restore(req);
	return RV_ENOENT;
}

void drop_snapshot(struct sip_request *req)
{
	// Released from both the request and its dialog, so that a later request in the dialog doesn't
	// pick up the same list.
	req->snapshot = static_cast<struct sip_route_snapshot *>(mem_deref(req->snapshot));
	if (req->dlg)
		(void)sip_dialog_set_route_snapshot(req->dlg, nullptr);
}

// Resumes the target list saved before a challenge. 0 with *resumed when the
// walk took over; an error when copying failed.
int continue_snapshot(struct sip_request *req, bool *resumed)
{
	*resumed = false;
	// One attempt per request: a repeated route choice goes to fresh resolution.
	if (req->snapshot_tried || !req->snapshot)
		return 0;
	req->snapshot_tried = true;

	const struct sip_route_snapshot *s = req->snapshot;
	// The list is reused only if the transport setup, host, security and transport are all
	// unchanged. Otherwise its addresses might not suit this request, and it is dropped without an
	// error.
	const bool fresh = s->tgen == sip_transp_generation(req->sip) && sip_route_name_eq(s->host, req->host) &&
			   s->secure == req->secure && s->tp == req->tp;
	int err = 0;
	if (fresh) {
		list_flush(&req->addl);
		list_flush(&req->addrl);
		list_flush(&req->srvl);
		// The records are copied and not moved, because the snapshot is shared with the dialog.
		// The position is taken over only after all three copies have succeeded.
		err = sip_rrlist_copy(&req->addl, &s->addl);
		if (!err)
			err = sip_rrlist_copy(&req->addrl, &s->addrl);
		if (!err)
			err = sip_rrlist_copy(&req->srvl, &s->srvl);
		if (!err) {
			req->cand_index = s->cand_index;
			req->cand_count = s->cand_count;
			req->tp = s->tp;
			req->port = s->port;
			req->srv_priority = s->srv_priority;
			req->best_srv_priority = s->best_srv_priority;
			req->srv_weight = s->srv_weight;
			req->srv_seen = s->srv_seen;
			req->srv = s->srv;
			req->srv_ttl_known = s->srv_ttl_known;
			req->srv_ttl = s->srv_ttl;
			std::memcpy(req->target, s->target, sizeof(req->target));
			*resumed = !list_isempty(&req->addrl) || !list_isempty(&req->srvl);
		}
	}
	// Used or stale, the snapshot is dropped here, and the local pointer to it must not be used
	// after this.
	drop_snapshot(req);
	return err;
}

} // namespace

// Route choice: the dialog's binding, then a saved target list, then fresh
// resolution.
int sip_request_route_choice(struct sip_request *req)
{
	struct sip *sip = req->sip;

	// A result of 0 means the request is already sent. Any other result only says that the binding
	// wasn't used.
	if (!req->ignore_binding && !try_binding(req))
		return 0;

	bool resumed = false;
	int err = continue_snapshot(req, &resumed);
	if (err)
		return err;
	if (resumed) {
		sip_request_emit(req, SIP_ROUTE_AUTH_CONTINUATION_RESTORED, 0, 0, 0);
		sip_request_emit(req, SIP_ROUTE_FALLBACK, SIP_ROUTE_PHASE_CONNECT, 0, 0);
		return sip_request_walk(req);
	}

	// Fresh resolution.
	list_flush(&req->addl);
	list_flush(&req->addrl);
	list_flush(&req->srvl);
	// Clears what an earlier round left behind, above all the SRV lifetime, which would otherwise
	// shorten the new revalidation time.
	req->srv_seen = false;
	req->srv = false;
	req->srv_ttl_known = false;
	req->srv_ttl = -1;
	req->srv_priority = 0;
	req->best_srv_priority = 0;
	req->srv_weight = 0;
	req->cand_index = 0;
	req->cand_count = 0;
	req->qerr = 0;

	struct sa addr;
	const uint16_t port = req->route_port ? req->route_port : sip_transp_port(req->tp, 0);
	// sa_set_str succeeds only for a numeric host, which needs no DNS at all.
	if (!sa_set_str(&addr, req->host, port))
		return numeric_target(req, &addr);

	// An explicit port rules out NAPTR and SRV, since SRV would bring its own port. The same short
	// way is taken for a known transport when the resolver can only look up addresses.
	if (req->route_port || (req->tp_known && dnsc_getaddrinfo_only(sip->dnsc))) {
		req->port = port;
		return sip_request_resolve_addr(req, req->host);
	}
	// With the transport known, NAPTR has nothing left to decide. Only an open transport starts
	// with it.
	if (req->tp_known)
		return start_srv(req, req->host);
	return start_query(req, req->host, DNS_TYPE_NAPTR);
}

int sip_request_resolve_addr(struct sip_request *req, const char *name)
{
	struct sip *sip = req->sip;
	// Asks only for the families the transport can serve. Each has its own query slot, and
	// addr_answer waits until both are empty.
	const bool v4 = sip_transp_supported(sip, req->tp, AF_INET);
	const bool v6 = sip_transp_supported(sip, req->tp, AF_INET6);
	if (!v4 && !v6)
		return RV_EPROTONOSUPPORT;

	req->qerr = 0;
	if (v4) {
		const int err = start_query(req, name, DNS_TYPE_A);
		if (err)
			return err;
	}
	if (v6) {
		req->qid2 = dnsc_reserve_query_id(sip->dnsc);
		copy_cut(req->target, name, sizeof(req->target));
		// start_query records the type for A. With IPv6 alone it isn't called, so the type is set
		// here in place of the one from the step before.
		if (!v4)
			req->qtype = DNS_TYPE_AAAA;
		sip_request_emit(req, SIP_ROUTE_DNS_STARTED, 0, 0, 0, req->qid2);
		req->dnsq2 = static_cast<struct dns_query *>(mem_deref(req->dnsq2));
		const int err = dnsc_query_observed(&req->dnsq2, sip->dnsc, name, DNS_TYPE_AAAA, DNS_CLASS_IN, true,
			req->qid2, query2_handler, req);
		if (err)
			return err;
	}
	return 0;
}

void sip_request_walk_failed(struct sip_request *req, int err)
{
	// If an address was tried, the candidates ran out. If none was, name resolution is to blame.
	req->failure_phase = req->tried ? SIP_ROUTE_PHASE_CANDIDATES_EXHAUSTED : SIP_ROUTE_PHASE_DNS;
	// The exhausted event is sent only if it wasn't reported before, but the request ends either
	// way.
	if (!req->exhausted_reported)
		sip_request_emit(req, SIP_ROUTE_CANDIDATES_EXHAUSTED, req->failure_phase, err, 0);
	sip_request_end(req, err, nullptr);
}

int _sip_drequestf_s(struct sip_request **reqp, struct sip *sip, bool stateful, const char *met, struct sip_dialog *dlg,
	uint32_t cseq, struct sip_auth *auth, sip_send_h *sendh, sip_resp_h *resph, void *arg, const char *fmt, ...)
{
	// The dialog is required, as it supplies the URI, route, transport, sort key and most headers.
	if (!sip || !met || !dlg || !fmt)
		return RV_EINVAL;
	if (sip->force_closed)
		return RV_ECONNABORTED;

	struct mbuf *mb = mbuf_alloc(2048);
	if (!mb)
		return RV_ENOMEM;

	int err = mbuf_write_str(mb, "Max-Forwards: 70\r\n");
	if (auth)
		err |= sip_auth_encode(mb, auth, met, sip_dialog_uri(dlg));
	err |= sip_dialog_encode(mb, dlg, cseq, met);
	if (sip->software)
		err |= mbuf_printf(mb, "User-Agent: %s\r\n", sip->software);
	va_list ap;
	va_start(ap, fmt);
	// The caller's format comes last and has to finish the message: any further headers, the blank
	// line and the body.
	err |= mbuf_vprintf_s(mb, fmt, ap);
	va_end(ap);
	if (err) {
		mem_deref(mb);
		return err;
	}
	// Rewinds the buffer, because from_of reads from the current position onwards.
	mb->pos = 0;

	struct sip_request *req = nullptr;
	err = request_alloc(&req, sip, stateful, met, sip_dialog_uri(dlg), sip_dialog_route(dlg), sip_dialog_tp(dlg),
		mb, sip_dialog_hash(dlg), sendh, resph, arg, sip_dialog_callid(dlg), dlg);
	// The request holds its own reference to the message, so the local one can go whether or not
	// the allocation worked.
	mem_deref(mb);
	if (err)
		return err;

	// Decides who owns the first reference. A caller that passes reqp for a stateful request owns
	// it. In all other cases the request owns itself and selfref says so.
	if (stateful) {
		if (reqp) {
			req->reqp = reqp;
			*reqp = req;
		} else {
			req->selfref = true;
		}
	} else {
		req->selfref = true;
	}
	req->srcport = sip_dialog_srcport(dlg);

	// Route choice can finish the request before it returns. The extra reference keeps it valid
	// for the checks below.
	mem_ref(req);
	err = sip_request_route_choice(req);
	if (err && !req->ended) {
		if (req->reqp) {
			*req->reqp = nullptr;
			req->reqp = nullptr;
		}
		// Quietly gone: an error returned here has no handler call.
		sip_route_health_release(sip, req->id);
		req->resph = nullptr;
		req->sendh = nullptr;
		// Marked as ended before the release, so the destructor neither turns this into a
		// background cancel nor gives back the health claim a second time.
		req->ended = true;
		list_unlink(&req->le);
		// Drops the first reference, whoever owned it. The temporary one goes just after.
		mem_deref(req);
	}
	mem_deref(req);
	return err;
}

int sip_request_route_context(struct sip *sip, uint64_t reqid, struct sip_route_event *ev)
{
	struct sip_request *req = find(sip, reqid);
	if (!req || !ev)
		return 0;

	// Source, policy and SRV values are always overwritten. Target, port, address and connection
	// id are filled in only if the event doesn't have them yet, so details set by the sender of
	// the event win.
	ev->source = (int32_t)req->source;
	ev->policy_id = req->policy_id;
	ev->srv = req->srv ? 1 : 0;
	ev->srv_priority = req->srv_priority;
	ev->srv_weight = req->srv_weight;
	if (!ev->target[0])
		copy_cut(ev->target, req->target[0] ? req->target : req->host, sizeof(ev->target));
	if (!ev->port)
		ev->port = req->port ? req->port : sa_port(&req->dst);
	if (!ev->addr[0])
		copy_cut(ev->addr, req->addr, sizeof(ev->addr));
	if (req->binding) {
		if (!ev->conn_id)
			ev->conn_id = sip_route_binding_conn_id(req->binding);
		ev->binding_role = (int32_t)sip_route_binding_role(req->binding);
	}
	// 1 says that the event was completed. An unknown id or a null event gives 0 and changes
	// nothing.
	return 1;
}

void sip_request_note_transmitted(struct sip *sip, uint64_t reqid)
{
	struct sip_request *req = find(sip, reqid);
	if (req)
		req->transmitted = true;
}

bool sip_request_transmitted(const struct sip_request *req)
{
	return req && (req->transmitted || req->ws);
}

int sip_request_cancel(struct sip_request *req)
{
	if (!req || req->cancelled)
		return 0;
	// Set before anything else, so a repeated cancel does nothing. If no transaction exists yet,
	// this mark is all that is left behind.
	req->cancelled = true;
	if (!req->ct)
		return 0;
	// A real cancel is attempted only once provrecv is set. Before that only an unsent request is
	// stopped, and the result of that is not reported.
	if (req->provrecv)
		return sip_ctrans_cancel(req->ct);
	(void)sip_ctrans_cancel_unsent(req->ct);
	return 0;
}

bool sip_request_flow_retired(const struct sip_request *req)
{
	return req && sip_ctrans_flow_retired(req->ct);
}

void sip_request_close(struct sip *sip)
{
	if (!sip)
		return;

	struct le *le = list_head(&sip->reql);
	while (le) {
		auto *req = static_cast<struct sip_request *>(le->data);
		// Ending the request may release its last other reference, so one is held across the
		// teardown.
		mem_ref(req);
		// Queries and the transaction go first, so that neither can report to a request that has
		// ended.
		req->dnsq = static_cast<struct dns_query *>(mem_deref(req->dnsq));
		req->dnsq2 = static_cast<struct dns_query *>(mem_deref(req->dnsq2));
		if (req->ct) {
			struct sip_ctrans *ct = req->ct;
			// The field is cleared before the release, so code run by the release doesn't find a
			// pointer to an object being freed.
			req->ct = nullptr;
			mem_deref(ct);
		}
		// This must take the request off the list, or the loop would meet the same head again and
		// never finish.
		sip_request_end(req, RV_ECONNABORTED, nullptr);
		mem_deref(req);
		// A handler may have changed the list: start over from its head.
		le = list_head(&sip->reql);
	}
}

uint64_t sip_request_id(const struct sip_request *req)
{
	return req ? req->id : 0;
}

bool sip_request_loops(struct sip_loopstate *ls, uint32_t scode)
{
	if (!ls || scode < 200)
		return false;

	// A success clears the count, so only failures and redirects in a row add up.
	if (scode < 300) {
		ls->count = 0;
		ls->last_scode = scode;
		return false;
	}

	// Stops at the maximum, since wrapping to 0 would hide a loop.
	if (ls->count < UINT32_MAX)
		++ls->count;

	bool loop;
	// Redirects, 401, 407 and 491 may rightly repeat, so they count as a loop only from the 16th
	// response on. Any other code is a loop as soon as it repeats: a first 404 gives false, a
	// second one right after it gives true.
	if (scode < 400 || scode == 401 || scode == 407 || scode == 491)
		loop = ls->count > 15;
	else
		loop = ls->count > 15 || scode == ls->last_scode;
	ls->last_scode = scode;
	return loop;
}

void sip_loopstate_reset(struct sip_loopstate *ls)
{
	if (!ls)
		return;
	// A last code of 0 equals no real response, so the next failure is judged as the first.
	ls->count = 0;
	ls->last_scode = 0;
}

void sip_set_urgent_next_request(struct sip *sip, bool urgent)
{
	// Holds until the next request is created, which takes the mark and clears it.
	if (sip)
		sip->urgent_next = urgent;
}

bool sip_resp_never_sent(const struct sip *sip)
{
	return sip && sip->resp_never_sent;
}

bool sip_resp_refused_certificate(const struct sip *sip, uint8_t *sha256)
{
	if (!sip || !sip->resp_cert_refused)
		return false;
	// The digest is optional and is written only when true is returned. The buffer must have room
	// for the whole stored digest.
	if (sha256)
		std::memcpy(sha256, sip->resp_cert_sha256, sizeof(sip->resp_cert_sha256));
	return true;
}

uint64_t sip_route_hold_refusal_ms(struct sip *sip)
{
	if (!sip)
		return 0;
	// Reading clears the value, so a second call gives 0 until another request is held back.
	// Creating a new request clears it too.
	const uint64_t hold = sip->refusal_hold;
	sip->refusal_hold = 0;
	return hold;
}
