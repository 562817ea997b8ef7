// SIP registration client.
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/pl.h>
#include <base/rand.h>
#include <base/sa.h>
#include <base/sip/auth.h>
#include <base/sip/dialog.h>
#include <base/sip/keepalive.h>
#include <base/sip/msg.h>
#include <base/sip/request.h>
#include <base/sip/sip.h>
#include <base/sip/text.h>
#include <base/sip/transp.h>
#include <base/sipreg.h>
#include <base/tmr.h>
#include <base/uri.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>

// Keeps one SIP registration alive: it sends REGISTERs in a dialog, reads the answers and sets one
// timer for the next attempt. request() is the path for each send; send_handler fills in the
// Contact once the transport is known, and response_handler turns the answer into a wait time that
// schedule() arms before telling the application. Failures raise failc, which lengthens the
// back-off until a success clears it. Releasing a client that is registered or has a request
// pending lets it outlive its owner until that last exchange ends.
struct sipreg {
	struct sip_loopstate ls;
	struct sa laddr;
	struct tmr tmr;
	struct sip *sip;
	struct sip_keepalive *ka;
	struct sip_request *req;
	struct sip_dialog *dlg;
	struct sip_auth *auth;
	struct mbuf *hdrs;
	char *cuser;
	sip_resp_h *resph;
	void *arg;
	sipreg_challenge_h *challengeh;
	void *challenge_arg;
	struct sa bound_laddr;
	enum sip_transp bound_tp;
	// Entries in the last granting 2xx that equal this client's own contact, port included.
	uint32_t contact_listings;
	bool bound;
	uint32_t expires;
	uint32_t pexpires;
	// Failures since the last success; selects the back-off step and stops at UINT32_MAX instead
	// of wrapping.
	uint32_t failc;
	// Percent of the granted lifetime to let pass before the refresh.
	uint32_t rwait;
	// Milliseconds until the next attempt, worked out before schedule() arms the timer with it.
	uint32_t wait;
	// Seconds between REGISTERs while expires is 0; 0 leaves the timer off.
	uint32_t fbregint;
	// Absolute time on the tmr_jiffies clock at which the held-back timer was due; 0 makes resume
	// send at once.
	uint64_t paused_deadline;
	uint64_t generation;
	uint64_t sent_tgen; // transport generation the pending REGISTER left a connection in, 0: none
	// Once set it stays set: later grants no longer mark the client registered or update the bound
	// address.
	bool forget;
	enum sip_transp tp;
	bool registered;
	bool terminated;
	bool paused;
	char *params;
	int32_t regid;
	uint16_t srcport;
	bool selfref; // the client holds itself until its last exchange ends
};

namespace {

const struct pl kReceived = PL("received");
const struct pl kRport = PL("rport");
const struct pl kTransport = PL("transport");
const struct pl kExpires = PL("expires");

// Shared by all clients in the process, so two clients do not get the same number below the
// ceiling. The first number handed out is 1, which leaves 0 for "nothing sent yet".
std::atomic<uint64_t> g_generation{0};

uint64_t next_generation()
{
	uint64_t cur = g_generation.load(std::memory_order_relaxed);
	uint64_t next;
	do {
		// Sticks at the maximum, since wrapping would bring back 0. A failed exchange reloads cur,
		// so next is worked out afresh on each turn.
		next = cur == UINT64_MAX ? UINT64_MAX : cur + 1;
	} while (!g_generation.compare_exchange_weak(cur, next, std::memory_order_relaxed));
	return next;
}

// Randomness for the delays only; if the generator fails, 0 picks the shortest delay of the range.
uint16_t draw()
{
	uint16_t r = 0;
	if (rand_u16(&r))
		r = 0;
	return r;
}

void dummy_resp_handler(int err, const struct sip_msg *msg, void *arg)
{
	(void)err;
	(void)msg;
	(void)arg;
}

void response_handler(int err, const struct sip_msg *msg, void *arg);
int send_handler(
	enum sip_transp tp, struct sa *src, const struct sa *dst, struct mbuf *mb, struct mbuf **contp, void *arg);
void tmr_handler(void *arg);

int request(struct sipreg *reg, bool reset_ls)
{
	// A client being torn down may only remove its binding, whichever path led here.
	if (reg->terminated)
		reg->expires = 0;

	// Retries that answer a 401, 407 or 423 pass false, so the loop count carries over and a
	// registrar repeating itself is noticed.
	if (reset_ls)
		sip_loopstate_reset(&reg->ls);

	// A REGISTER still in flight is given up quietly: its handle is taken
	// over by the new one.
	reg->req = static_cast<struct sip_request *>(mem_deref(reg->req));
	// Cleared before the send, because send_handler writes the new value and a later reset would
	// lose it.
	reg->sent_tgen = 0;

	// The buffer has no terminating NUL to rely on, so the text goes out by pointer and length;
	// without extra headers that is null and 0.
	const char *hdrs = reg->hdrs ? reinterpret_cast<const char *>(reg->hdrs->buf) : nullptr;
	const size_t hlen = reg->hdrs ? reg->hdrs->end : 0;
	const int err = sip_drequestf(&reg->req, reg->sip, true, "REGISTER", reg->dlg, 0, reg->auth, send_handler,
		response_handler, reg, "%s%bContent-Length: 0\r\n\r\n",
		reg->regid > 0 ? "Supported: gruu, outbound, path\r\n" : "", hdrs, hlen);

	sip_set_urgent_next_request(reg->sip, false);

	// Moves only when the stack took the request, so an unchanged number tells a caller that no
	// new REGISTER was started.
	if (!err)
		reg->generation = next_generation();

	return err;
}

// Delay after a send that never left: the route hold when the stack reports
// one, else the back-off for one more failure.
uint64_t send_failure_delay(struct sipreg *reg)
{
	// A route hold is not counted as a failure: failc stays put and the delay follows the hold
	// time.
	const uint64_t hold = sip_route_hold_refusal_ms(reg->sip);
	if (hold)
		return sipreg_hold_delay_ms(hold, draw());
	if (reg->failc < UINT32_MAX)
		++reg->failc;
	return sipreg_backoff_ms(reg->failc, draw());
}

// Gives up a REGISTER that left over a connection before the transports
// were reset: that connection is gone, so its answer never comes.
void drop_stale_request(struct sipreg *reg)
{
	// sent_tgen is 0 for UDP and before anything was sent, so such requests are left to run their
	// course.
	if (!reg->req || !reg->sent_tgen || reg->sent_tgen == sip_transp_generation(reg->sip))
		return;
	reg->req = static_cast<struct sip_request *>(mem_deref(reg->req));
	reg->sent_tgen = 0;
}

void count_failure(struct sipreg *reg)
{
	if (reg->failc < UINT32_MAX)
		++reg->failc;
}

void tmr_handler(void *arg)
{
	auto *reg = static_cast<struct sipreg *>(arg);

	const int err = request(reg, true);
	if (!err)
		return;

	// The timer is armed before the callback, and nothing touches the client after it, so the
	// handler may change the schedule or release the client.
	tmr_start(&reg->tmr, send_failure_delay(reg), tmr_handler, reg);
	reg->resph(err, nullptr, reg->arg);
}

void keepalive_handler(int err, void *arg)
{
	auto *reg = static_cast<struct sipreg *>(arg);

	// With a REGISTER in flight, its answer decides what happens next; a second failure counted
	// here would only stretch the back-off.
	if (!err || reg->req || reg->terminated)
		return;

	// No timer may run during a pause. Zeroing the deadline makes resume send immediately, as the
	// old refresh time means nothing once the flow has failed.
	if (reg->paused) {
		reg->paused_deadline = 0;
		count_failure(reg);
		reg->resph(err, nullptr, reg->arg);
		return;
	}

	count_failure(reg);
	tmr_start(&reg->tmr, sipreg_backoff_ms(reg->failc, draw()), tmr_handler, reg);
	reg->resph(err, nullptr, reg->arg);
}

int send_handler(
	enum sip_transp tp, struct sa *src, const struct sa *dst, struct mbuf *mb, struct mbuf **contp, void *arg)
{
	(void)dst;
	(void)contp;
	auto *reg = static_cast<struct sipreg *>(arg);

	reg->tp = tp;
	// Remembers which generation of connections carries the request, so drop_stale_request can
	// tell when that connection is gone. UDP has none to lose.
	reg->sent_tgen = tp == SIP_TRANSP_UDP ? 0 : sip_transp_generation(reg->sip);
	// Must come before the address is copied, so that the Contact shows the configured port.
	if (tp != SIP_TRANSP_UDP && reg->srcport)
		sa_set_port(src, reg->srcport);

	reg->laddr = *src;

	const struct sa *caddr = &reg->laddr;
	// An un-REGISTER has to name the contact that was registered. If the local address changed
	// since, the current one would leave the old binding in place.
	if (reg->expires == 0 && reg->bound && reg->bound_tp == tp)
		caddr = &reg->bound_laddr;

	int err = mbuf_printf(mb, "Contact: <sip:%s@%J%s%s%s>;expires=%u%s%s", reg->cuser, caddr, sip_transp_param(tp),
		"", "", reg->expires, reg->params ? ";" : "", reg->params ? reg->params : "");
	if (reg->regid > 0)
		err |= mbuf_printf(mb, ";reg-id=%d", reg->regid);
	err |= mbuf_write_str(mb, "\r\n");
	return err;
}

// Whether a Contact entry of a 2xx names this client.
bool contact_matches(const struct sipreg *reg, const struct sip_msg *msg, const struct sip_addr *c, bool port)
{
	if (pl_strcmp(&c->uri.user, reg->cuser))
		return false;

	struct sa addr;
	if (sa_set(&addr, &c->uri.host, c->uri.port))
		return false;

	// Without the port check the host alone is enough for a match on the local address; the
	// received address below is compared with its port in either case.
	bool same = sa_cmp(&addr, &reg->laddr, port ? SA_ALL : SA_ADDR);
	if (!same) {
		struct pl rcvd;
		if (uri_param_get(&msg->via.params, &kReceived, &rcvd) || !pl_isset(&rcvd))
			return false;

		// The port seen by the server replaces the local one only when usable: rport=40000 is
		// taken, while an empty value, 0 or 70000 keeps the local port.
		uint16_t rport = sa_port(&reg->laddr);
		struct pl rp;
		if (!uri_param_get(&msg->via.params, &kRport, &rp)) {
			const uint32_t v = pl_u32(&rp);
			if (v > 0 && v <= UINT16_MAX)
				rport = (uint16_t)v;
		}

		struct sa raddr;
		if (sa_set(&raddr, &rcvd, rport))
			return false;
		same = sa_cmp(&addr, &raddr, SA_ALL);
	}
	if (!same)
		return false;

	// A Contact without a transport parameter counts as UDP, so it cannot match a client
	// registered over TCP.
	enum sip_transp ctp = SIP_TRANSP_UDP;
	struct pl tpv;
	if (!uri_param_get(&c->uri.params, &kTransport, &tpv))
		ctp = sip_transp_decode(&tpv);
	return ctp == reg->tp;
}

struct ContactWalk {
	const struct sipreg *reg;
	bool port;
	uint32_t count;
	bool first_only;
	bool found;
	// Points into the message text, so it is good only while the message lives.
	struct pl expires;
	bool has_expires;
};

// Returning true ends the walk. Entries that fail to decode or belong to other clients are passed
// over, and a counting walk returns false throughout to see the whole list.
bool contact_visit(const struct sip_hdr *hdr, const struct sip_msg *msg, void *arg)
{
	auto *w = static_cast<ContactWalk *>(arg);
	struct sip_addr c;
	if (sip_addr_decode(&c, &hdr->val))
		return false;
	if (!contact_matches(w->reg, msg, &c, w->port))
		return false;

	++w->count;
	if (!w->first_only)
		return false;

	w->found = true;
	w->has_expires = !uri_param_get(&c.params, &kExpires, &w->expires) && pl_isset(&w->expires);
	return true;
}

// Ends a terminated client's keep-alive hold.
void end_terminated(struct sipreg *reg)
{
	// The flag is cleared first because dropping the reference can run the destructor and free the
	// client.
	if (reg->selfref) {
		reg->selfref = false;
		mem_deref(reg);
	}
}

// Decides what follows an exchange, using the wait already stored by the caller. A terminated
// client never reaches the application callback here.
void schedule(struct sipreg *reg, int o, const struct sip_msg *msg)
{
	if (reg->expires) {
		if (reg->terminated) {
			// The owner let go while a REGISTER with a lifetime was pending. If a binding exists
			// it is removed now; request() sets expires to 0, so the next answer takes the lower
			// branch and ends the client.
			if (reg->registered && !request(reg, true))
				return;
			end_terminated(reg);
			return;
		}
		tmr_start(&reg->tmr, reg->wait, tmr_handler, reg);
		reg->resph(o, msg, reg->arg);
		return;
	}

	// A 4xx switches the fallback interval off for good, until the application sets it again;
	// other failures keep it running.
	if (msg && msg->scode >= 400 && msg->scode < 500)
		reg->fbregint = 0;

	if (reg->terminated) {
		end_terminated(reg);
		return;
	}

	if (reg->fbregint)
		tmr_start(&reg->tmr, (uint64_t)reg->fbregint * 1000, tmr_handler, reg);
	else
		tmr_cancel(&reg->tmr);
	reg->resph(o, msg, reg->arg);
}

void on_success(struct sipreg *reg, const struct sip_msg *msg)
{
	// The lifetime granted, in falling order of preference: the expires parameter of the matching
	// Contact, the Expires header, then 3600. With no matching Contact, the value asked for
	// stands.
	uint32_t g = reg->expires;

	ContactWalk first = {reg, false, 0, true, false, {}, false};
	(void)sip_msg_hdr_apply(msg, true, SIP_HDR_CONTACT, contact_visit, &first);
	if (first.found) {
		if (first.has_expires)
			g = pl_u32(&first.expires);
		else if (pl_isset(&msg->expires))
			g = pl_u32(&msg->expires);
		else
			g = 3600;
	}

	if (g == 0) {
		reg->registered = false;
		reg->contact_listings = 0;
		if (reg->expires == 0)
			reg->bound = false;
		reg->pexpires = 0;
	} else {
		reg->registered = !reg->forget;
		reg->contact_listings = 0;
		if (reg->expires == 0)
			reg->bound = false;
		// Records what was really bound, for a later un-REGISTER to name. The second walk compares
		// ports too, so a leftover entry from another local port is not counted.
		if (reg->expires && !reg->forget) {
			reg->bound_laddr = reg->laddr;
			reg->bound_tp = reg->tp;
			reg->bound = true;
			ContactWalk all = {reg, true, 0, false, false, {}, false};
			(void)sip_msg_hdr_apply(msg, true, SIP_HDR_CONTACT, contact_visit, &all);
			reg->contact_listings = all.count;
		}
		reg->pexpires = g;
	}

	if (g == 0 && reg->expires && !reg->terminated) {
		// A binding was asked for and none was granted: a failure that
		// backs off, never a refresh at once (a registrar that always
		// grants 0 would otherwise get a REGISTER loop).
		count_failure(reg);
		reg->wait = (uint32_t)sipreg_backoff_ms(reg->failc, draw());
		return;
	}

	// Seconds times percent times 10 gives milliseconds: 3600 s at 90 percent is 3,240,000 ms, or
	// 54 minutes. The product is made in 64 bits and capped to fit the field.
	const uint64_t wait = (uint64_t)reg->pexpires * reg->rwait * 10;
	reg->wait = (uint32_t)std::min<uint64_t>(wait, UINT32_MAX);
	reg->failc = 0;

	// Keep-alives start once, and only if the registrar confirms outbound by requiring it. Without
	// a Flow-Timer header the interval passed is 0.
	if (reg->regid > 0 && !reg->terminated && !reg->ka && sip_msg_hdr_has_value(msg, SIP_HDR_REQUIRE, "outbound")) {
		const struct sip_hdr *ft = sip_msg_hdr(msg, SIP_HDR_FLOW_TIMER);
		const uint32_t interval = ft ? pl_u32(&ft->val) : 0;
		(void)sip_keepalive_start(&reg->ka, reg->sip, msg, interval, keepalive_handler, reg);
	}
}

void response_handler(int err, const struct sip_msg *msg, void *arg)
{
	auto *reg = static_cast<struct sipreg *>(arg);

	// No answer at all: a route hold sets the delay without counting a failure, anything else
	// backs off one step further.
	if (err && !msg) {
		const uint64_t hold = sip_route_hold_refusal_ms(reg->sip);
		if (hold) {
			reg->wait = (uint32_t)sipreg_hold_delay_ms(hold, draw());
		} else {
			count_failure(reg);
			reg->wait = (uint32_t)sipreg_backoff_ms(reg->failc, draw());
		}
		schedule(reg, err, msg);
		return;
	}
	if (!msg)
		return;

	const uint16_t scode = msg->scode;
	// Read before sip_request_loops gets the loop state, so that the challenge check below
	// compares with the previous answer.
	const uint32_t prev_scode = reg->ls.last_scode;

	// Prepared for the failure paths, which count the failure afterwards: with failc at 0 this is
	// already the delay for one failure, 30 to 60 s. A success overwrites it.
	reg->wait = (uint32_t)sipreg_backoff_ms(reg->failc < UINT32_MAX ? reg->failc + 1 : UINT32_MAX, draw());

	if (sip_request_loops(&reg->ls, scode)) {
		count_failure(reg);
		schedule(reg, 0, msg);
		return;
	}

	if (scode < 200)
		return;

	if (scode < 300) {
		on_success(reg, msg);
		schedule(reg, 0, msg);
		return;
	}

	// Nothing is bound, so there is nothing to remove and no point in answering a challenge.
	if (reg->terminated && !reg->registered) {
		schedule(reg, 0, msg);
		return;
	}

	if (scode == 401 || scode == 407) {
		// The application may take over a challenge while unregistered. The client then stops: no
		// timer, no counted failure, and RV_ECANCELED as the result.
		if (reg->challengeh && !reg->registered && reg->challengeh(msg, reg->challenge_arg)) {
			tmr_cancel(&reg->tmr);
			reg->resph(RV_ECANCELED, msg, reg->arg);
			return;
		}

		// The same challenge twice running means the credentials just sent were not accepted; back
		// off instead of sending them again.
		if (reg->ls.count >= 2 && prev_scode == scode) {
			count_failure(reg);
			schedule(reg, 0, msg);
			return;
		}

		sip_auth_reset(reg->auth);
		const int aerr = sip_auth_authenticate(reg->auth, msg);
		if (!aerr) {
			const int serr = request(reg, false);
			if (!serr)
				return;
			count_failure(reg);
			schedule(reg, serr, msg);
			return;
		}
		count_failure(reg);
		// Missing or refused credentials are reported as 0 with the message, so the application
		// sees the 401 or 407 itself instead of a local error.
		schedule(reg, aerr == RV_EAUTH ? 0 : aerr, msg);
		return;
	}

	if (scode == 403) {
		sip_auth_reset(reg->auth);
	} else if (scode == 423) {
		const struct sip_hdr *me = sip_msg_hdr(msg, SIP_HDR_MIN_EXPIRES);
		const uint32_t min = me ? pl_u32(&me->val) : 0;
		// Skipped for an un-REGISTER, whose 0 must not turn into a lifetime. The raised value
		// stays for later refreshes: asking 60 and being told 300 means 300 from then on.
		if (min > 0 && reg->expires) {
			reg->expires = min;
			const int serr = request(reg, false);
			if (!serr)
				return;
			count_failure(reg);
			schedule(reg, serr, msg);
			return;
		}
	}

	count_failure(reg);
	schedule(reg, 0, msg);
}

void destructor(void *data)
{
	auto *reg = static_cast<struct sipreg *>(data);

	tmr_cancel(&reg->tmr);

	if (!reg->terminated) {
		// The owner is gone, so its handler and argument must not be used during the final
		// exchange.
		reg->resph = dummy_resp_handler;
		reg->terminated = true;

		// A pending request is awaited first; its answer leads schedule() to the un-REGISTER if
		// one is needed. The new reference taken here keeps the memory alive, and end_terminated
		// drops it, which brings control back with terminated set and on to the releases below.
		if (reg->req || (reg->registered && !request(reg, true))) {
			mem_ref(reg);
			reg->selfref = true;
			return;
		}
	}

	reg->ka = static_cast<struct sip_keepalive *>(mem_deref(reg->ka));
	reg->req = static_cast<struct sip_request *>(mem_deref(reg->req));
	reg->dlg = static_cast<struct sip_dialog *>(mem_deref(reg->dlg));
	reg->auth = static_cast<struct sip_auth *>(mem_deref(reg->auth));
	reg->cuser = static_cast<char *>(mem_deref(reg->cuser));
	reg->sip = static_cast<struct sip *>(mem_deref(reg->sip));
	reg->hdrs = static_cast<struct mbuf *>(mem_deref(reg->hdrs));
	reg->params = static_cast<char *>(mem_deref(reg->params));
}

} // namespace

// Delay before retry n, drawn from the upper half of a doubling step so that clients spread out.
// n=1 has a base of 60 s and gives 30 to 60 s, n=5 gives 480 to 960 s, and from n=6 on it is 900
// to 1800 s.
uint64_t sipreg_backoff_ms(uint32_t n, uint16_t r)
{
	if (n == 0)
		n = 1;
	const uint64_t base = n <= 5 ? 30ull << n : 1800;
	return base * (500 + r % 501);
}

uint64_t sipreg_hold_delay_ms(uint64_t hold_ms, uint16_t r)
{
	// The hold is capped at 30 minutes and 200 to 1200 ms are added, so the retry falls after a
	// shorter hold has ended: 5000 ms becomes 5200 to 6200. The sum always fits 32 bits.
	return std::min<uint64_t>(hold_ms, 1800000) + (r % 1001) + 200;
}

int _sipreg_alloc_s(struct sipreg **regp, struct sip *sip, const char *reg_uri, const char *to_uri,
	const char *from_name, const char *from_uri, uint32_t expires, const char *cuser, const char *const *routes,
	uint32_t routec, int regid, sip_auth_h *authh, void *aarg, bool aref, sip_resp_h *resph, void *arg,
	const char *params, const char *fmt, ...)
{
	if (!regp || !sip || !reg_uri || !to_uri || !from_uri || !cuser)
		return RV_EINVAL;
	// The contact user (inside the brackets) and the parameters (after them)
	// go into the Contact line as they are.
	if (!sip_uri_text_safe(cuser) || (params && !sip_text_safe(params)))
		return RV_EINVAL;

	auto *reg = static_cast<struct sipreg *>(mem_zalloc(sizeof(struct sipreg), destructor));
	if (!reg)
		return RV_ENOMEM;

	// Until it is complete the client is released without an un-REGISTER.
	reg->terminated = true;
	reg->resph = resph ? resph : dummy_resp_handler;
	reg->arg = arg;
	reg->tp = SIP_TRANSP_NONE;
	reg->bound_tp = SIP_TRANSP_NONE;
	sa_init(&reg->laddr, AF_UNSPEC);
	sa_init(&reg->bound_laddr, AF_UNSPEC);
	tmr_init(&reg->tmr);

	int err = sip_dialog_alloc(&reg->dlg, reg_uri, to_uri, from_name, from_uri, routes, routec);
	if (err)
		goto out;

	err = sip_auth_alloc(&reg->auth, authh, aarg, aref);
	if (err)
		goto out;

	err = str_dup(&reg->cuser, cuser);
	if (params)
		err |= str_dup(&reg->params, params);
	if (err)
		goto out;

	if (fmt) {
		reg->hdrs = mbuf_alloc(256);
		if (!reg->hdrs) {
			err = RV_ENOMEM;
			goto out;
		}
		va_list ap;
		va_start(ap, fmt);
		err = mbuf_vprintf_s(reg->hdrs, fmt, ap);
		va_end(ap);
		if (err)
			goto out;
	}

	reg->sip = static_cast<struct sip *>(mem_ref(sip));
	reg->expires = expires;
	reg->rwait = 90;
	reg->regid = regid;
	// Set last: from here on, releasing the client may send an un-REGISTER, which needs the
	// dialog, credentials and stack in place.
	reg->terminated = false;

out:
	if (err)
		mem_deref(reg);
	else
		*regp = reg;
	return err;
}

// A failed send is only returned: unlike sipreg_retry_now, no retry timer is set and the response
// handler is not called.
int sipreg_send(struct sipreg *reg)
{
	if (!reg)
		return RV_EINVAL;
	if (reg->paused)
		return RV_EBUSY;
	return request(reg, true);
}

void sipreg_unregister(struct sipreg *reg)
{
	if (!reg)
		return;

	// Lasting: no later path raises expires from 0 again, so further REGISTERs from this client
	// are removals too.
	reg->expires = 0;
	reg->paused = false;
	tmr_cancel(&reg->tmr);
	(void)request(reg, true);
}

int sipreg_set_rwait(struct sipreg *reg, uint32_t percent)
{
	// The upper limit leaves part of the lifetime for the refresh to complete. A new value counts
	// from the next successful answer; a timer already running keeps its time.
	if (!reg || percent < 5 || percent > 95)
		return RV_EINVAL;
	reg->rwait = percent;
	return 0;
}

int sipreg_set_fbregint(struct sipreg *reg, uint32_t seconds)
{
	if (!reg)
		return RV_EINVAL;
	reg->fbregint = seconds;
	return 0;
}

int sipreg_set_challenge_handler(struct sipreg *reg, sipreg_challenge_h *ch, void *arg)
{
	if (!reg)
		return RV_EINVAL;
	reg->challengeh = ch;
	reg->challenge_arg = arg;
	return 0;
}

void sipreg_set_srcport(struct sipreg *reg, uint16_t port)
{
	if (!reg || !reg->dlg)
		return;
	reg->srcport = port;
	sip_dialog_set_srcport(reg->dlg, port);
}

int sipreg_retry_now(struct sipreg *reg)
{
	if (!reg)
		return RV_EINVAL;
	if (reg->terminated)
		return RV_ECANCELED;
	if (reg->paused)
		return RV_EBUSY;
	// Done before the pending check, or a request stuck on a lost connection would block the retry
	// with RV_EALREADY.
	drop_stale_request(reg);
	if (reg->req)
		return RV_EALREADY;

	tmr_cancel(&reg->tmr);
	const int err = request(reg, true);
	if (err) {
		tmr_start(&reg->tmr, send_failure_delay(reg), tmr_handler, reg);
		reg->resph(err, nullptr, reg->arg);
	}
	return err;
}

int sipreg_maintenance_pause(struct sipreg *reg)
{
	if (!reg)
		return RV_EINVAL;
	if (reg->terminated)
		return RV_ECANCELED;
	drop_stale_request(reg);
	if (reg->req)
		return RV_EALREADY;
	if (reg->paused)
		return 0;

	const uint64_t left = tmr_isrunning(&reg->tmr) ? tmr_get_expire(&reg->tmr) : 0;
	// The remaining time becomes an absolute deadline, so the pause itself uses it up. With 20,000
	// ms left at 100,000 the deadline is 120,000: resuming at 105,000 waits 15,000 more, resuming
	// at 130,000 sends at once.
	if (left) {
		const uint64_t now = tmr_jiffies();
		reg->paused_deadline = left > UINT64_MAX - now ? UINT64_MAX : now + left;
	} else {
		reg->paused_deadline = 0;
	}

	tmr_cancel(&reg->tmr);
	reg->paused = true;
	return 0;
}

int sipreg_maintenance_resume(struct sipreg *reg)
{
	if (!reg)
		return RV_EINVAL;
	if (reg->terminated)
		return RV_ECANCELED;
	drop_stale_request(reg);
	if (reg->req)
		return RV_EALREADY;
	if (!reg->paused)
		return 0;

	const uint64_t deadline = reg->paused_deadline;
	reg->paused = false;
	reg->paused_deadline = 0;

	const uint64_t now = tmr_jiffies();
	// A deadline of 0 or one already past falls through to an immediate REGISTER, also when no
	// timer was running at the pause.
	if (deadline > now) {
		tmr_start(&reg->tmr, deadline - now, tmr_handler, reg);
		return 0;
	}

	const int err = request(reg, true);
	if (err) {
		tmr_start(&reg->tmr, send_failure_delay(reg), tmr_handler, reg);
		reg->resph(err, nullptr, reg->arg);
	}
	return err;
}

void sipreg_forget_binding(struct sipreg *reg)
{
	if (!reg)
		return;
	// With registered off, releasing the client sends no un-REGISTER unless one is already under
	// way. The recorded bound address is kept.
	reg->registered = false;
	reg->forget = true;
}

int sipreg_abandon(struct sipreg *reg)
{
	if (!reg)
		return RV_EINVAL;
	if (reg->req)
		return RV_EBUSY;

	tmr_cancel(&reg->tmr);
	reg->resph = dummy_resp_handler;
	reg->paused = false;
	reg->registered = false;
	// Makes the destructor skip the farewell exchange, so the next release frees everything at
	// once and the binding is left to expire.
	reg->terminated = true;
	reg->ka = static_cast<struct sip_keepalive *>(mem_deref(reg->ka));
	return 0;
}

void sipreg_incfailc(struct sipreg *reg)
{
	if (reg)
		count_failure(reg);
}

bool sipreg_request_pending(const struct sipreg *reg)
{
	return reg && reg->req;
}

uint64_t sipreg_request_generation(const struct sipreg *reg)
{
	return reg ? reg->generation : 0;
}

// Also true while an ordinary refresh is waiting, since refreshes and retries share the timer.
bool sipreg_retry_scheduled(const struct sipreg *reg)
{
	return reg && tmr_isrunning(&reg->tmr);
}

uint64_t sipreg_retry_in_ms(const struct sipreg *reg)
{
	return reg ? tmr_get_expire(&reg->tmr) : 0;
}

bool sipreg_registered(const struct sipreg *reg)
{
	return reg && reg->registered;
}

bool sipreg_failed(const struct sipreg *reg)
{
	return reg && reg->failc != 0;
}

uint32_t sipreg_proxy_expires(const struct sipreg *reg)
{
	return reg ? reg->pexpires : 0;
}

// Points into the client, so it is valid only as long as the client, and each send rewrites it.
const struct sa *sipreg_laddr(const struct sipreg *reg)
{
	return reg ? &reg->laddr : nullptr;
}

// Null until a REGISTER with a lifetime is granted, and again after a successful un-REGISTER.
const struct sa *sipreg_bound_laddr(const struct sipreg *reg)
{
	return reg && reg->bound ? &reg->bound_laddr : nullptr;
}

uint32_t sipreg_contact_listings(const struct sipreg *reg)
{
	return reg && reg->bound ? reg->contact_listings : 0;
}

struct sip_route_binding *sipreg_route_binding(const struct sipreg *reg)
{
	return reg ? sip_dialog_route_binding(reg->dlg) : nullptr;
}
