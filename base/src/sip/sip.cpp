// The SIP stack object: creation and teardown, listeners and dispatch of
// received messages, the trace handler, route events and the per-peer
// connection configuration.
#include "sip_priv.h"

#include <base/dbg.h>
#include <base/dns.h>
#include <base/errnum.h>
#include <base/mem.h>
#include <base/sip/msg.h>
#include <base/sip/reply.h>
#include <base/sip/text.h>
#include <base/stun.h>
#include <base/tmr.h>

#include <cstring>

namespace {

// sip_route_event_name indexes this table directly by event kind, so the entries must stand in the
// numeric order of the kinds, from 0 without gaps. A new kind needs its name at the matching
// position.
const char *const kEventNames[] = {
	"request.created",
	"dns.started",
	"dns.completed",
	"candidates.ready",
	"candidate.selected",
	"candidate.failed",
	"fallback",
	"connection.created",
	"connection.reused",
	"connection.pending_joined",
	"connection.established",
	"connection.failed",
	"request.transmitted",
	"request.completed",
	"candidates.exhausted",
	"candidate.skipped",
	"health.opened",
	"health.half_open",
	"health.closed",
	"binding.selected",
	"binding.invalidated",
	"auth.continuation_restored",
};

// Zero is never handed out, because callers use it for "no id": a fresh counter of 0 gives 1, and
// a counter at UINT64_MAX wraps to 1 instead of 0.
uint64_t next_id(uint64_t *counter)
{
	*counter = (*counter == UINT64_MAX) ? 1 : *counter + 1;
	return *counter;
}

void terminate_requests(struct sip *sip, int err)
{
	// A response handler of the first pass may create a request; the
	// second pass ends that one too.
	for (int i = 0; i < 2; ++i) {
		// The list test makes the second pass a no-op when the first one left nothing behind.
		if (sip->hooks.requests_terminate && !list_isempty(&sip->reql))
			sip->hooks.requests_terminate(sip, err);
	}
}

// Can run twice for one stack: before the websocket shutdown and again in teardown. Storing null
// in ht_conn makes the second call harmless, and conn_lookup treats a null table as having no
// match.
void release_conns(struct sip *sip)
{
	if (!sip->ht_conn)
		return;
	sip_transp_conn_release_all(sip);
	sip->ht_conn = static_cast<struct hash *>(mem_deref(sip->ht_conn));
}

void teardown(struct sip *sip)
{
	// Requests end first, while the transaction and connection tables still exist, since their
	// response handlers run here and may call back into the stack.
	terminate_requests(sip, RV_ECONNABORTED);
	sip_route_bindings_invalidate(sip);
	sip_route_health_flush(sip);
	sip_tls_peers_flush(sip);

	hash_flush(sip->ht_ctrans);
	sip->ht_ctrans = static_cast<struct hash *>(mem_deref(sip->ht_ctrans));

	hash_flush(sip->ht_strans);
	if (sip->hooks.strans_teardown)
		sip->hooks.strans_teardown(sip);
	hash_clear(sip->ht_strans_mrg);
	sip->ht_strans = static_cast<struct hash *>(mem_deref(sip->ht_strans));
	sip->ht_strans_mrg = static_cast<struct hash *>(mem_deref(sip->ht_strans_mrg));

	release_conns(sip);

	// Connections still held elsewhere (a kept message, a caller's queue
	// entry) are closed and forget the stack, so that none of their
	// handlers or timers can reach it afterwards.
	struct le *le;
	// The head is read afresh each round, so a close that removes further entries leaves no stale
	// iterator. The extra reference keeps conn valid through sip_conn_close and the store after
	// it; the stack pointer is cleared only once the close is done.
	while ((le = list_head(&sip->connl))) {
		auto *conn = static_cast<struct sip_conn *>(mem_ref(le->data));
		list_unlink(le);
		sip_conn_close(conn, RV_ECONNABORTED);
		conn->sip = nullptr;
		mem_deref(conn);
	}

	hash_flush(sip->ht_conncfg);
	sip->ht_conncfg = static_cast<struct hash *>(mem_deref(sip->ht_conncfg));
	hash_flush(sip->ht_udpconn);
	sip->ht_udpconn = static_cast<struct hash *>(mem_deref(sip->ht_udpconn));

	list_flush(&sip->transpl);
	list_flush(&sip->lsnrl);

	sip->software = static_cast<char *>(mem_deref(sip->software));
	sip->dnsc = static_cast<struct dnsc *>(mem_deref(sip->dnsc));
	sip->stun = static_cast<struct stun *>(mem_deref(sip->stun));
	sip->websock = static_cast<struct websock *>(mem_deref(sip->websock));
}

// Runs twice in a normal shutdown. The first run, with closing set, revives the object and reports
// the exit; the second, after the owner's last release, finds closing false and tears everything
// down. A stack that failed in sip_alloc goes straight to teardown.
void sip_destructor(void *data)
{
	auto *sip = static_cast<struct sip *>(data);

	if (sip->closing) {
		// Closed by its owner: stay alive until the owner, told through
		// the exit handler, drops the stack for good.
		sip->closing = false;
		// Taking a reference inside the destructor lifts the count from zero again, which keeps
		// the memory from being freed when this function returns.
		mem_ref(sip);

		// Nothing may touch sip after the exit handler, because the handler may drop the last
		// reference and so run the teardown within this call.
		if (!sip_ws_busy(sip)) {
			if (sip->exith)
				sip->exith(sip->arg);
			return;
		}

		// The websocket shutdown's completion calls the exit handler.
		release_conns(sip);
		sip_ws_shutdown(sip);
		return;
	}

	teardown(sip);
}

// Clears the owner's variable as well, so it does not dangle when the stack flushes its listener
// list before the owner lets go.
void listener_destructor(void *data)
{
	auto *lsnr = static_cast<struct sip_listener *>(data);
	list_unlink(&lsnr->le);
	if (lsnr->lsnrp)
		*lsnr->lsnrp = nullptr;
}

void conncfg_destructor(void *data)
{
	auto *cc = static_cast<struct sip_conncfg_entry *>(data);
	hash_unlink(&cc->he);
}

// Headers a request may carry once; a second with another value makes the
// request ambiguous.
bool single_instances_agree(const struct sip_msg *msg)
{
	for (enum sip_hdrid id : {SIP_HDR_CSEQ, SIP_HDR_CALL_ID, SIP_HDR_FROM, SIP_HDR_TO}) {
		const struct sip_hdr *first = sip_msg_hdr(msg, id);
		if (!first)
			continue;
		// The search also visits the first header, which equals itself and is passed over. Two
		// Call-ID headers with the same value are accepted; two with different values stop the
		// search and fail the request. A missing header passes here, as request_ok tests for
		// presence itself.
		const struct sip_hdr *other = sip_msg_hdr_apply(
			msg, true, id,
			[](const struct sip_hdr *h, const struct sip_msg *, void *arg) {
				return pl_cmp(&h->val, &static_cast<const struct sip_hdr *>(arg)->val) != 0;
			},
			const_cast<struct sip_hdr *>(first));
		if (other)
			return false;
	}
	return true;
}

bool request_ok(const struct sip_msg *msg)
{
	// A top Via without branch (an older peer) is fine; one is needed.
	return pl_isset(&msg->to.addr.auri) && pl_isset(&msg->from.addr.auri) && pl_isset(&msg->cseq.met) &&
	       pl_isset(&msg->callid) && pl_isset(&msg->via.val) && !pl_casecmp(&msg->cseq.met, &msg->met) &&
	       single_instances_agree(msg);
}

// Option tags an INVITE may require of this stack and its sessions.
constexpr const char *kExtensions[] = {"100rel", "timer", "replaces", "norefersub"};

bool extension_known(const struct pl *tag)
{
	for (const char *e : kExtensions) {
		if (!pl_strcasecmp(tag, e))
			return true;
	}
	return false;
}

// The first option tag of the request's Require headers that is not ours,
// or null.
const struct sip_hdr *unsupported_requirement(const struct sip_msg *msg)
{
	return sip_msg_hdr_apply(
		msg, true, SIP_HDR_REQUIRE,
		[](const struct sip_hdr *h, const struct sip_msg *, void *) {
			// An empty value is skipped, as it names no extension that could be reported back.
			return h->val.l > 0 && !extension_known(&h->val);
		},
		nullptr);
}

void trace_recv(struct sip *sip, const struct sip_msg *msg, size_t start)
{
	// start is the offset of this message in the buffer. The end test keeps the unsigned
	// subtraction from wrapping: start 100 and end 460 trace 360 bytes, while an end below start
	// traces nothing.
	if (sip->traceh && msg->mb && msg->mb->end >= start)
		sip->traceh(false, msg->tp, &msg->src, &msg->dst, msg->mb->buf + start, msg->mb->end - start, sip->arg);
}

} // namespace

int sip_alloc(struct sip **sipp, struct dnsc *dnsc, uint32_t ctsz, uint32_t stsz, uint32_t tcsz, const char *software,
	sip_exit_handler *exith, void *arg)
{
	if (!sipp || (software && !sip_text_safe(software)))
		return RV_EINVAL;

	auto *sip = static_cast<struct sip *>(mem_zalloc(sizeof(struct sip), sip_destructor));
	if (!sip)
		return RV_ENOMEM;

	sip->tp_def = SIP_TRANSP_NONE;
	// Connections match only while their generation equals this one. Starting at 1 leaves 0 free
	// for sip_transp_generation to report a null stack.
	sip->tgen = 1;
	sip->connect_timeout = SIP_CONNECT_TIMEOUT_DEFAULT;

	// Each step runs only if all before it succeeded, so err keeps the first failure.
	int err = hash_alloc(&sip->ht_conn, hash_valid_size(tcsz));
	err = err ? err : hash_alloc(&sip->ht_conncfg, hash_valid_size(tcsz));
	err = err ? err : hash_alloc(&sip->ht_ctrans, hash_valid_size(ctsz));
	err = err ? err : hash_alloc(&sip->ht_strans, hash_valid_size(stsz));
	err = err ? err : hash_alloc(&sip->ht_strans_mrg, hash_valid_size(stsz));
	err = err ? err : hash_alloc(&sip->ht_udpconn, hash_valid_size(tcsz));
	err = err ? err : stun_alloc(&sip->stun, nullptr, nullptr, nullptr);
	err = err ? err : sip_ws_alloc(sip);
	if (!err && software)
		err = str_dup(&sip->software, software);
	// closing is still false, so the release goes through teardown, which therefore has to cope
	// with tables that were not created. RV_EINVAL is mapped to RV_ENOMEM so that callers see it
	// only for bad arguments of their own.
	if (err) {
		mem_deref(sip);
		return err == RV_EINVAL ? RV_ENOMEM : err;
	}

	sip->dnsc = static_cast<struct dnsc *>(mem_ref(dnsc));
	sip->exith = exith;
	sip->arg = arg;

	*sipp = sip;
	return 0;
}

// Force ends the running requests but keeps the caller's reference, so an unforced close is still
// needed. The unforced close drops that reference once, and the exit handler waits until other
// holders have released theirs. After the exit handler the owner must use a plain mem_deref:
// another sip_close would set closing again and repeat the cycle instead of freeing the stack.
void sip_close(struct sip *sip, bool force)
{
	if (!sip)
		return;

	if (force) {
		// A stack closed by force takes no new request: one started now
		// (a session's BYE as its owner lets go of it) would hold the
		// session, and through it the stack, past the owner's end.
		sip->force_closed = true;
		terminate_requests(sip, RV_ECONNABORTED);
		return;
	}

	if (sip->closing)
		return;
	sip->closing = true;
	mem_deref(sip);
}

int sip_send(struct sip *sip, void *sock, enum sip_transp tp, const struct sa *dst, struct mbuf *mb)
{
	// With no binding, host or handlers given, choose_path takes the socket and destination as
	// passed, and a TLS peer is verified by its address. The null queue pointer means the caller
	// gets no handle on a queued message.
	const struct sip_transp_req req = {.sock = sock, .tp = tp, .dst = dst, .mb = mb};
	return sip_transp_send(nullptr, sip, &req);
}

int sip_listen(struct sip_listener **lsnrp, struct sip *sip, bool req, sip_message_handler *msgh, void *arg)
{
	if (!sip || !msgh)
		return RV_EINVAL;

	auto *lsnr = static_cast<struct sip_listener *>(mem_zalloc(sizeof(struct sip_listener), listener_destructor));
	if (!lsnr)
		return RV_ENOMEM;

	lsnr->msgh = msgh;
	lsnr->arg = arg;
	lsnr->req = req;
	// Appending makes sip_recv ask listeners in the order they were registered.
	list_append(&sip->lsnrl, &lsnr->le, lsnr);

	if (lsnrp) {
		// The destructor writes null through this pointer, so the caller's variable must outlive
		// the listener.
		lsnr->lsnrp = lsnrp;
		*lsnrp = lsnr;
	}
	return 0;
}

// trace_recv passes the handler the argument given to sip_alloc; the route observer and pin
// handler carry their own.
void sip_set_trace_handler(struct sip *sip, sip_trace_handler *traceh)
{
	if (sip)
		sip->traceh = traceh;
}

void sip_set_route_observer(struct sip *sip, sip_route_observer *obsh, void *arg)
{
	if (!sip)
		return;
	sip->routeh = obsh;
	sip->route_arg = arg;
}

// A new handler also affects reuse: an open TLS connection whose recorded pins differ from what
// the handler now returns no longer matches, and the next send opens another.
void sip_set_tls_pin_handler(struct sip *sip, sip_tls_pin_handler *pinh, void *arg)
{
	if (!sip)
		return;
	sip->pinh = pinh;
	sip->pin_arg = arg;
}

// Zero is refused because the connect timer would expire at once. open_conn reads the value when
// it starts that timer, so a change leaves connections already being opened alone.
int sip_set_connect_timeout(struct sip *sip, uint32_t ms)
{
	if (!sip || !ms)
		return RV_EINVAL;
	sip->connect_timeout = ms;
	return 0;
}

uint32_t sip_connect_timeout(const struct sip *sip)
{
	return sip ? sip->connect_timeout : 0;
}

uint64_t sip_route_request_id(struct sip *sip)
{
	return sip ? next_id(&sip->next_reqid) : 0;
}

uint64_t sip_route_connection_id(struct sip *sip)
{
	return sip ? next_id(&sip->next_connid) : 0;
}

// sip_transp_send resets the value to 0 and a UDP send leaves it there, so read it right after the
// send it belongs to.
uint64_t sip_last_connection_id(const struct sip *sip)
{
	return sip ? sip->last_connid : 0;
}

uint64_t sip_transp_generation(const struct sip *sip)
{
	return sip ? sip->tgen : 0;
}

void sip_route_event_init(struct sip_route_event *ev, int32_t kind)
{
	std::memset(ev, 0, sizeof(*ev));
	ev->size = SIP_ROUTE_EVENT_SIZE;
	ev->version = SIP_ROUTE_EVENT_VERSION;
	ev->kind = kind;
	ev->time = tmr_jiffies();
}

void sip_route_emit(struct sip *sip, const struct sip_route_event *ev)
{
	if (!sip || !ev)
		return;

	// Noted before the observer test, so request bookkeeping works without an observer.
	if (ev->kind == SIP_ROUTE_REQUEST_TRANSMITTED && sip->hooks.request_note_transmitted)
		sip->hooks.request_note_transmitted(sip, ev->request_id);

	if (!sip->routeh)
		return;

	// The context hook fills in a copy because the caller's event is const. The copy lives on the
	// stack, so an observer must not keep the pointer.
	struct sip_route_event copy;
	std::memcpy(&copy, ev, sizeof(copy));
	if (sip->hooks.request_route_context)
		sip->hooks.request_route_context(sip, &copy);

	sip->routeh(&copy, sip->route_arg);
}

const char *sip_route_event_name(int32_t kind)
{
	// The table has 22 names, so kinds 0 to 21 are valid and 22 or a negative value gives the
	// placeholder.
	if (kind < 0 || kind >= (int32_t)(sizeof(kEventNames) / sizeof(kEventNames[0])))
		return "???";
	return kEventNames[kind];
}

void sip_recv(struct sip *sip, const struct sip_msg *msg, size_t start)
{
	if (!sip || !msg)
		return;

	// Traced ahead of the checks, so refused messages show up too.
	trace_recv(sip, msg, start);

	if (msg->req && pl_strcmp(&msg->ver, "SIP/2.0")) {
		(void)sip_reply(sip, msg, 505, "Version Not Supported");
		return;
	}

	if (msg->req && msg->bad) {
		dbg_printf(DBG_INFO, "sip: bad request from %J: %r %r\n", &msg->src, &msg->met, &msg->ruri);
		// pl_strcmp gives 0 on a match, so everything but ACK is answered; SIP has no response to
		// an ACK.
		if (pl_strcmp(&msg->met, "ACK"))
			(void)sip_reply(sip, msg, 400, "Bad Request");
		return;
	}

	if (msg->req && !request_ok(msg)) {
		(void)sip_reply(sip, msg, 400, "Bad Request");
		return;
	}

	if (msg->req && !pl_strcmp(&msg->met, "INVITE")) {
		// The 420 reply names the offending tag: a required "foo" comes back as "Unsupported:
		// foo". The format string supplies the remaining headers and the blank line that ends
		// them.
		if (const struct sip_hdr *req = unsupported_requirement(msg)) {
			dbg_printf(DBG_INFO, "sip: INVITE from %J requires '%r'\n", &msg->src, &req->val);
			(void)sip_replyf(sip, msg, 420, "Bad Extension", "Unsupported: %r\r\nContent-Length: 0\r\n\r\n",
				&req->val);
			return;
		}
	}

	struct le *le = list_head(&sip->lsnrl);
	while (le) {
		auto *lsnr = static_cast<struct sip_listener *>(le->data);
		// The next entry is read first because a handler may release its own listener. A handler
		// that returns false must leave the following listener in place.
		le = le->next;

		if (lsnr->req != msg->req)
			continue;
		// The first handler to return true claims the message, and later listeners do not see it.
		if (lsnr->msgh(msg, lsnr->arg))
			return;
	}

	if (msg->req) {
		dbg_printf(DBG_INFO, "unhandled request from %J: %r %r\n", &msg->src, &msg->met, &msg->ruri);
		// A CANCEL that no listener claimed matches no transaction, hence 481 and not 501.
		if (!pl_strcmp(&msg->met, "CANCEL"))
			(void)sip_reply(sip, msg, 481, "Transaction Does Not Exist");
		else
			(void)sip_reply(sip, msg, 501, "Not Implemented");
	} else {
		dbg_printf(DBG_INFO, "unhandled response from %J: %u %r (%r)\n", &msg->src, (unsigned)msg->scode,
			&msg->reason, &msg->cseq.met);
	}
}

// The message is traced but reaches no listener; a response is dropped without an answer.
void sip_recv_reject(struct sip *sip, const struct sip_msg *msg, size_t start, uint16_t scode, const char *reason)
{
	if (!sip || !msg)
		return;
	trace_recv(sip, msg, start);
	if (msg->req)
		(void)sip_reply(sip, msg, scode, reason);
}

// Address and port both count, so the same host on ports 5060 and 5061 has separate entries. The
// result points into the stored entry, which the stack owns.
struct sip_conncfg *sip_conncfg_find(struct sip *sip, const struct sa *peer)
{
	if (!sip || !peer)
		return nullptr;

	struct le *le = hash_lookup(
		sip->ht_conncfg, sa_hash(peer, SA_ALL),
		[](struct le *le, void *arg) {
			const auto *cc = static_cast<const struct sip_conncfg_entry *>(le->data);
			return sa_cmp(&cc->paddr, static_cast<const struct sa *>(arg), SA_ALL);
		},
		const_cast<struct sa *>(peer));

	return le ? &static_cast<struct sip_conncfg_entry *>(le->data)->cfg : nullptr;
}

int sip_conncfg_set(struct sip *sip, const struct sa *peer, const struct sip_conncfg *cfg)
{
	if (!sip || !peer || !cfg || !sa_isset(peer, SA_ADDR) || !sa_isset(peer, SA_PORT))
		return RV_EINVAL;

	struct sip_conncfg *cur = sip_conncfg_find(sip, peer);
	if (cur) {
		// Updating in place keeps pointers from sip_conncfg_find valid. A source port of 0 makes
		// open_conn connect without binding; connections already open keep their port.
		cur->srcport = cfg->srcport;
		return 0;
	}

	auto *cc = static_cast<struct sip_conncfg_entry *>(
		mem_zalloc(sizeof(struct sip_conncfg_entry), conncfg_destructor));
	if (!cc)
		return RV_ENOMEM;

	sa_cpy(&cc->paddr, peer);
	cc->cfg = *cfg;
	hash_append(sip->ht_conncfg, sa_hash(peer, SA_ALL), &cc->he, cc);
	return 0;
}
