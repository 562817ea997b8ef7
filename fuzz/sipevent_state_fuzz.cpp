// Fuzzes event subscriptions through a sequence of steps in both
// directions: our subscriptions (SUBSCRIBE and REFER) against a peer that
// answers and notifies, and our notifiers against a peer that subscribes,
// refreshes, removes and refers. Each input runs on a fresh stack with a UDP
// transport and an event socket; what the stack sends goes to a discard
// port on loopback and is read back through the trace handler, so that the
// peer's answers carry the Via, tags and CSeq of what we actually sent.
//
// Input: the first byte configures the notifier limits; then steps, each an
// opcode byte and its argument bytes (missing bytes read as 0):
//   0..2  peer request: slot, kind, flags (< 0xa0 matches the dialog,
//         otherwise one field goes wrong), extras, expires, accept mode
//   3..4  peer response to one of our recent requests: index back, status,
//         flags
//   5..6  local action: slot, action, argument
//   7     time passes: table index
//   8     raw datagram: length, bytes
// Time is the stack's own clock, moved forward by the steps alone. At the
// end every object is released and the stack goes; nothing may stay.
//
// Checks: a close handler runs at most once; no handler of an object runs
// after its close, after its owner ended it or after its owner let go; an
// object that ended while its owner holds it, other than by the owner's
// own termination, has had its close call.
#include "fake_clock.h"
#include "fuzz_check.h"
#include "sip_harness.h"

#include <base/dbg.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/main.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/sip/ctrans.h>
#include <base/sip/dialog.h>
#include <base/sip/msg.h>
#include <base/sip/reply.h>
#include <base/sip/sip.h>
#include <base/sip/strans.h>
#include <base/sip/transp.h>
#include <base/sipevent.h>
#include <base/tmr.h>

#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char *what)
{
	std::fprintf(stderr, "sipevent_state_fuzz: %s\n", what);
	std::abort();
}

using fuzz::pl_str;
using fuzz::Reader;
using fuzz::Sent;
using fuzz::text_mbuf;

// What the owner of one subscription or notifier sees; lives until the
// input ends.
struct Owner {
	int closes = 0;
	bool counted = true;   // its close handler is ours
	bool ended = false;    // the owner ended it without a close call
	bool released = false; // the owner let go
	void handler_runs() const
	{
		if (closes)
			fail("handler after the close");
		if (ended)
			fail("handler after the owner ended it");
		if (released)
			fail("handler after the owner let go");
	}
	void close_runs()
	{
		handler_runs();
		++closes;
	}
};

// One dialog as the peer knows it.
struct Dlg {
	bool known = false;
	std::string callid, our_tag, peer_tag;
	void learn(const struct sip_dialog *dlg)
	{
		if (!dlg)
			return;
		known = true;
		callid = sip_dialog_callid(dlg) ? sip_dialog_callid(dlg) : "";
		our_tag = sip_dialog_ltag(dlg) ? sip_dialog_ltag(dlg) : "";
		if (sip_dialog_established(dlg) && sip_dialog_rtag(dlg))
			peer_tag = sip_dialog_rtag(dlg);
	}
};

// One of our subscriptions.
struct SubSlot {
	struct sipsub *sub = nullptr;
	Owner *owner = nullptr;
	bool refer = false;
	bool release_in_close = false;
	bool release_in_notify = false;
	std::string event;
	uint32_t refer_cseq = 0;
	Dlg d;
};

// One of our notifiers.
struct NotSlot {
	struct sipnot *notif = nullptr;
	Owner *owner = nullptr;
	bool refer = false;
	bool release_in_close = false;
	std::string event;
	Dlg d;
};

struct Run : fuzz::SipPeer {
	struct sipevent_sock *sock = nullptr;
	struct sip_listener *refer_lsnr = nullptr;
	SubSlot subs[3];
	NotSlot nots[2];
	std::vector<Sent> sent;
	std::vector<std::unique_ptr<Owner>> owners;
	uint32_t serial = 0;
	uint32_t peer_cseq = 10;
	// How the next incoming SUBSCRIBE or REFER is taken.
	int accept_slot = 0;
	uint8_t accept_mode = 0;
	uint32_t expires_min = 0, expires_dfl = 600, expires_max = 3600;
	uint16_t notify_answer = 200;
};

Run *run;
struct sa discard_addr;

void trace_h(bool sent, enum sip_transp, const struct sa *, const struct sa *, const uint8_t *pkt, size_t len, void *)
{
	static const bool show = getenv("SIPEVENT_FUZZ_TRACE") != nullptr;
	if (show)
		fuzz::show_first_line(sent, pkt, len);
	if (!sent || !run)
		return;
	struct sip_msg *msg = nullptr;
	if (fuzz::decode_datagram(&msg, pkt, len))
		return;
	if (msg->req) {
		fuzz::keep_sent(run->sent, fuzz::sent_request(msg));
		if (!pl_strcmp(&msg->met, "REFER"))
			for (SubSlot &s : run->subs)
				if (s.refer && s.d.callid == pl_str(msg->callid))
					s.refer_cseq = msg->cseq.num;
	}
	mem_deref(msg);
}

// Hands bytes to the stack as a datagram from the peer; fewer than five go
// nowhere.
void deliver(const std::string &text)
{
	fuzz::deliver(*run, text, 5);
}

Owner *new_owner()
{
	run->owners.push_back(std::make_unique<Owner>());
	return run->owners.back().get();
}

void release_sub(SubSlot &s)
{
	if (s.owner)
		s.owner->released = true;
	s.owner = nullptr;
	s.sub = static_cast<struct sipsub *>(mem_deref(s.sub));
}

void release_not(NotSlot &s)
{
	if (s.owner)
		s.owner->released = true;
	s.owner = nullptr;
	s.notif = static_cast<struct sipnot *>(mem_deref(s.notif));
}

SubSlot *sub_slot_of(const Owner *o)
{
	for (SubSlot &s : run->subs)
		if (s.owner == o)
			return &s;
	return nullptr;
}

NotSlot *not_slot_of(const Owner *o)
{
	for (NotSlot &s : run->nots)
		if (s.owner == o)
			return &s;
	return nullptr;
}

// Subscriber handlers.

void sub_notify_h(struct sip *sip, const struct sip_msg *msg, void *arg)
{
	auto *o = static_cast<Owner *>(arg);
	o->handler_runs();
	(void)sip_treply(nullptr, sip, msg, run->notify_answer, run->notify_answer == 200 ? "OK" : "Refused");
	SubSlot *s = sub_slot_of(o);
	if (s && s->release_in_notify)
		release_sub(*s);
}

void sub_close_h(int, const struct sip_msg *, const struct sipevent_substate *, void *arg)
{
	auto *o = static_cast<Owner *>(arg);
	o->close_runs();
	SubSlot *s = sub_slot_of(o);
	if (s && s->release_in_close)
		release_sub(*s);
}

int fork_refuse_h(struct sipsub **, struct sipsub *, const struct sip_msg *, void *arg)
{
	static_cast<Owner *>(arg)->handler_runs();
	return RV_EPROTO;
}

int fork_empty_h(struct sipsub **, struct sipsub *, const struct sip_msg *, void *arg)
{
	static_cast<Owner *>(arg)->handler_runs();
	return 0;
}

int auth_h(char **user, char **pass, const char *, void *)
{
	int err = str_dup(user, "alice");
	return err ? err : str_dup(pass, "secret");
}

// Notifier handlers.

void not_close_h(int, const struct sip_msg *, void *arg)
{
	auto *o = static_cast<Owner *>(arg);
	o->close_runs();
	NotSlot *s = not_slot_of(o);
	if (s && s->release_in_close)
		release_not(*s);
}

// Takes a SUBSCRIBE or REFER as a notifier in the slot the step chose.
bool take(const struct sip_msg *msg, const struct sipevent_event *evt, struct sip_dialog *dlg)
{
	NotSlot &s = run->nots[run->accept_slot];
	const uint8_t mode = run->accept_mode;
	if (s.notif || s.owner || (mode & 3) == 3) {
		(void)sip_treply(nullptr, run->sip, msg, 486, "Busy Here");
		return true;
	}
	if ((mode & 3) == 2) {
		(void)sip_treply(nullptr, run->sip, msg, 489, "Bad Event");
		return true;
	}
	Owner *o = new_owner();
	const bool refer = !pl_strcmp(&msg->met, "REFER");
	const int err = sipevent_accept(&s.notif, run->sock, msg, dlg, evt, (mode & 1) ? 202 : 200,
		(mode & 1) ? "Accepted" : "OK", run->expires_min, run->expires_dfl, run->expires_max, "fuzz",
		refer ? "message/sipfrag" : "application/pidf+xml", (mode & 4) ? auth_h : nullptr, nullptr, false,
		(mode & 8) ? nullptr : not_close_h, o, (mode & 0x10) ? "Allow: NOTIFY\r\n" : nullptr);
	if (err) {
		o->released = true;
		s.notif = nullptr;
		return true;
	}
	s.owner = o;
	o->counted = !(mode & 8);
	s.refer = refer;
	s.release_in_close = (mode & 0x20) != 0;
	s.event = refer ? "refer" : pl_str(evt->event);
	s.d.learn(sipnot_dialog(s.notif));
	return true;
}

bool subscribe_h(const struct sip_msg *msg, void *)
{
	if (run->accept_mode & 0x40)
		return false; // not taken: the stack answers
	struct sipevent_event evt;
	const struct sip_hdr *hdr = sip_msg_hdr(msg, SIP_HDR_EVENT);
	if (!hdr || sipevent_event_decode(&evt, &hdr->val)) {
		(void)sip_treply(nullptr, run->sip, msg, 400, "Bad Event Header");
		return true;
	}
	return take(msg, &evt, nullptr);
}

// The dialog of one of our objects that an in-dialog REFER matches.
struct sip_dialog *dialog_of(const struct sip_msg *msg)
{
	for (NotSlot &s : run->nots)
		if (s.notif && sip_dialog_cmp(sipnot_dialog(s.notif), msg))
			return sipnot_dialog(s.notif);
	for (SubSlot &s : run->subs)
		if (s.sub && sip_dialog_established(sipsub_dialog(s.sub)) && sip_dialog_cmp(sipsub_dialog(s.sub), msg))
			return sipsub_dialog(s.sub);
	return nullptr;
}

bool refer_h(const struct sip_msg *msg, void *)
{
	if (pl_strcmp(&msg->met, "REFER"))
		return false;
	struct sip_dialog *dlg = nullptr;
	if (pl_isset(&msg->to.tag)) {
		dlg = dialog_of(msg);
		if (!dlg) {
			(void)sip_treply(nullptr, run->sip, msg, 481, "Call Does Not Exist");
			return true;
		}
		if (!sip_dialog_rseq_valid(dlg, msg)) {
			(void)sip_treply(nullptr, run->sip, msg, 500, "Bad Sequence");
			return true;
		}
	}
	return take(msg, nullptr, dlg);
}

// Peer requests.

const uint32_t expires_choices[] = {0, 1, 30, 60, 600, 3600, 4000000000u};

enum Kind {
	K_SUBSCRIBE_NEW,
	K_SUBSCRIBE_REFRESH,
	K_SUBSCRIBE_REMOVE,
	K_REFER_NEW,
	K_REFER_IN_DIALOG,
	K_NOTIFY,
	K_NOTIFY_FORK,
	K_OTHER,
	K_COUNT,
};

const char *const substates[] = {
	"active;expires=%u",
	"pending;expires=%u",
	"active",
	"terminated;reason=noresource",
	"terminated;reason=timeout;retry-after=%u",
	"terminated;reason=rejected",
	"terminated;reason=giveup;retry-after=%u",
	"terminated",
	"waiting;expires=%u",
	"7",
};

void peer_request(Reader &in)
{
	const uint8_t slot = in.u8();
	const int kind = in.u8() % K_COUNT;
	const uint8_t flags = in.u8();
	const uint8_t extra = in.u8();
	const uint32_t expires = expires_choices[in.u8() % 7];
	const uint8_t mode = in.u8();
	const bool match = flags < 0xa0;
	const int wrong = match ? -1 : flags % 8;
	char buf[160];

	char addr[80];
	(void)base_snprintf(addr, sizeof(addr), "%J", &run->peer);

	std::string met, callid, from_tag, to_tag, event, more;
	bool with_to_tag = true;
	uint32_t cseq = ++run->peer_cseq;

	switch (kind) {
	case K_SUBSCRIBE_NEW:
	case K_REFER_NEW: {
		run->accept_slot = slot & 1;
		run->accept_mode = mode;
		NotSlot &s = run->nots[slot & 1];
		if (s.notif || s.owner)
			break; // the slot answers busy
		++run->serial;
		(void)base_snprintf(buf, sizeof(buf), "sub%u@peer", run->serial);
		s.d = Dlg{};
		s.d.callid = buf;
		(void)base_snprintf(buf, sizeof(buf), "ps%u", run->serial);
		s.d.peer_tag = buf;
		break;
	}
	default:
		break;
	}

	Dlg d;
	std::string evt;
	switch (kind) {
	case K_SUBSCRIBE_NEW:
	case K_SUBSCRIBE_REFRESH:
	case K_SUBSCRIBE_REMOVE:
	case K_REFER_NEW:
	case K_REFER_IN_DIALOG: {
		NotSlot &s = run->nots[slot & 1];
		d = s.d;
		evt = s.event.empty() ? std::string((flags & 1) ? "dialog" : "presence") : s.event;
		if (kind == K_SUBSCRIBE_NEW || kind == K_REFER_NEW)
			with_to_tag = false;
		if (kind == K_REFER_IN_DIALOG) {
			run->accept_slot = (slot >> 1) & 1;
			run->accept_mode = mode;
		}
		met = (kind == K_REFER_NEW || kind == K_REFER_IN_DIALOG) ? "REFER" : "SUBSCRIBE";
		break;
	}
	case K_NOTIFY:
	case K_NOTIFY_FORK:
	case K_OTHER: {
		SubSlot &s = run->subs[slot % 3];
		d = s.d;
		if (d.peer_tag.empty() || kind == K_NOTIFY_FORK) {
			(void)base_snprintf(buf, sizeof(buf), "n%u%s", static_cast<unsigned>(slot % 3),
				kind == K_NOTIFY_FORK ? "f" : "");
			d.peer_tag = buf;
		}
		evt = s.event;
		if (s.refer && !(extra & 1)) {
			(void)base_snprintf(buf, sizeof(buf), "refer;id=%u", s.refer_cseq);
			evt = buf;
		}
		met = kind == K_OTHER ? "OPTIONS" : "NOTIFY";
		break;
	}
	}
	if (!d.known && d.callid.empty())
		return;

	callid = wrong == 0 ? "other@peer" : d.callid;
	from_tag = wrong == 1 ? "stranger" : d.peer_tag;
	to_tag = wrong == 2 ? "nottag" : d.our_tag;
	if (wrong == 3)
		cseq = 1;
	if (wrong == 4)
		evt = "unknown";
	if (wrong == 5)
		evt = evt + ";id=9";
	if (wrong == 6)
		with_to_tag = !with_to_tag;

	(void)base_snprintf(buf, sizeof(buf), "z9hG4bKp%u", ++run->serial);
	std::string m = fuzz::request_head(*run, met.c_str(), buf, from_tag, with_to_tag, to_tag, callid, cseq);
	if (wrong != 7)
		m += std::string("Contact: <sip:peer@") + addr + ">\r\n";
	if (met == "SUBSCRIBE") {
		if (wrong != 7)
			m += "Event: " + evt + "\r\n";
		if (kind == K_SUBSCRIBE_REMOVE)
			m += "Expires: 0\r\n";
		else if (!(extra & 0x40)) {
			(void)base_snprintf(buf, sizeof(buf), "Expires: %u\r\n", expires);
			m += buf;
		}
	} else if (met == "REFER") {
		m += std::string("Refer-To: <sip:carol@") + addr + ">\r\n";
	} else if (met == "NOTIFY") {
		if (wrong != 7)
			m += "Event: " + evt + "\r\n";
		char st[80];
		(void)base_snprintf(st, sizeof(st), substates[((extra >> 1) & 0xf) % 10], expires);
		m += std::string("Subscription-State: ") + st + "\r\n";
	}
	if (met == "NOTIFY" && (extra & 0x80))
		m += "Content-Type: application/pidf+xml\r\nContent-Length: 4\r\n\r\nopen";
	else
		m += "Content-Length: 0\r\n\r\n";
	deliver(m);
}

using fuzz::Status;
const Status statuses[] = {
	{100, "Trying"},
	{180, "Ringing"},
	{200, "OK"},
	{202, "Accepted"},
	{302, "Moved"},
	{401, "Unauthorized"},
	{407, "Proxy Authentication Required"},
	{403, "Forbidden"},
	{408, "Timeout"},
	{423, "Interval Too Brief"},
	{481, "Subscription Does Not Exist"},
	{489, "Bad Event"},
	{500, "Server Error"},
	{503, "Unavailable"},
};

void peer_response(Reader &in)
{
	const uint8_t back = in.u8();
	const Status &st = statuses[in.u8() % (sizeof(statuses) / sizeof(statuses[0]))];
	const uint8_t flags = in.u8();
	if (run->sent.empty())
		return;
	const Sent r = run->sent[run->sent.size() - 1 - back % run->sent.size()];

	std::string tag = "n0";
	for (size_t i = 0; i < 3; ++i)
		if (run->subs[i].d.callid == r.callid) {
			tag = run->subs[i].d.peer_tag;
			if (tag.empty())
				tag = "n" + std::to_string(i);
		}
	if (flags & 0x80)
		tag += "f"; // another fork

	std::string m = fuzz::response_head(*run, r, st, tag, !(flags & 1));
	char buf[160];
	if (flags & 2) {
		(void)base_snprintf(buf, sizeof(buf), "Expires: %u\r\n", expires_choices[(flags >> 2) % 7]);
		m += buf;
	}
	fuzz::add_challenge(m, st.code);
	if (st.code == 423 && !(flags & 0x20)) {
		(void)base_snprintf(buf, sizeof(buf), "Min-Expires: %u\r\n", expires_choices[(flags >> 2) % 7]);
		m += buf;
	}
	if (st.code >= 500 && (flags & 0x40))
		m += "Retry-After: 5\r\n";
	m += "Content-Length: 0\r\n\r\n";
	deliver(m);
}

// Local actions.

const char *const events[] = {"presence", "dialog", "message-summary"};
const uint32_t retry_choices[] = {0, 30};
const int32_t reasons[] = {SIPEVENT_DEACTIVATED, SIPEVENT_PROBATION, SIPEVENT_REJECTED, SIPEVENT_TIMEOUT,
	SIPEVENT_GIVEUP, SIPEVENT_NORESOURCE, SIPEVENT_REASON_NONE};
const int32_t states[] = {SIPEVENT_ACTIVE, SIPEVENT_PENDING, SIPEVENT_TERMINATED, 7};

void subscribe(SubSlot &s, uint8_t arg)
{
	char to[96];
	(void)base_snprintf(to, sizeof(to), "sip:peer@%J", &run->peer);
	char from[96];
	(void)base_snprintf(from, sizeof(from), "sip:fuzz@%J", &run->laddr);
	Owner *o = new_owner();
	sipsub_fork_h *forkh = (arg & 0x30) == 0x10 ? fork_refuse_h : (arg & 0x30) == 0x20 ? fork_empty_h : nullptr;
	s.event = events[arg % 3];
	const int err =
		sipevent_subscribe(&s.sub, run->sock, to, "Fuzz", from, s.event.c_str(), (arg & 0x40) ? "7" : nullptr,
			expires_choices[(arg >> 2) % 4 + ((arg >> 2) % 4 == 3 ? 1 : 0)], "fuzz", nullptr, 0,
			(arg & 0x80) ? auth_h : nullptr, nullptr, false, forkh, sub_notify_h, sub_close_h, o, nullptr);
	if (err) {
		o->released = true;
		s.sub = nullptr;
		return;
	}
	if (arg & 0x40)
		s.event += ";id=7";
	s.owner = o;
	s.refer = false;
	s.d = Dlg{};
	s.d.learn(sipsub_dialog(s.sub));
}

void refer(SubSlot &s, uint8_t arg)
{
	struct sip_dialog *dlg = nullptr;
	const int from = arg & 3;
	if (from < 2) {
		if (run->nots[from].notif)
			dlg = sipnot_dialog(run->nots[from].notif);
	} else {
		for (SubSlot &o : run->subs)
			if (&o != &s && o.sub && sip_dialog_established(sipsub_dialog(o.sub)))
				dlg = sipsub_dialog(o.sub);
	}
	if (!dlg)
		return;
	Owner *o = new_owner();
	char to[96];
	(void)base_snprintf(to, sizeof(to), "sip:carol@%J", &run->peer);
	s.refer = true;
	s.d = Dlg{};
	s.d.learn(dlg);
	const int err = sipevent_drefer(&s.sub, run->sock, dlg, "fuzz", (arg & 0x80) ? auth_h : nullptr, nullptr, false,
		sub_notify_h, sub_close_h, o, "Refer-To: <%s>\r\n", to);
	if (err) {
		o->released = true;
		s.sub = nullptr;
		s.refer = false;
		return;
	}
	s.owner = o;
	s.event = "refer";
}

void local_action(Reader &in)
{
	const uint8_t slot = in.u8();
	const uint8_t act = in.u8();
	const uint8_t arg = in.u8();
	SubSlot &s = run->subs[slot % 3];
	NotSlot &n = run->nots[slot & 1];

	switch (act % 11) {
	case 0:
		if (!s.sub && !s.owner) {
			s.release_in_close = (slot & 0x10) != 0;
			s.release_in_notify = (slot & 0x20) != 0;
			subscribe(s, arg);
		}
		break;
	case 1:
		if (!s.sub && !s.owner) {
			s.release_in_close = (slot & 0x10) != 0;
			s.release_in_notify = (slot & 0x20) != 0;
			refer(s, arg);
		}
		break;
	case 2:
		if (s.sub)
			sipsub_terminate(s.sub, (arg & 1) ? RV_ECANCELED : 0, nullptr, nullptr);
		break;
	case 3:
		release_sub(s);
		break;
	case 4:
		if (s.sub)
			sipsub_reschedule(s.sub, (arg & 1) ? 0 : 1000u * arg);
		break;
	case 5:
		if (n.notif) {
			struct mbuf *mb = (arg & 0x80) ? text_mbuf("state") : nullptr;
			const int32_t state = states[arg & 3];
			const bool live = !sipnot_terminated(n.notif);
			const int err = sipevent_notify(
				n.notif, mb, state, reasons[(arg >> 2) % 7], retry_choices[(arg >> 5) & 1]);
			if (live && state == SIPEVENT_TERMINATED && !err && n.owner)
				n.owner->ended = true;
			mem_deref(mb);
		}
		break;
	case 6:
		if (n.notif)
			(void)sipnot_notify(n.notif);
		break;
	case 7:
		if (n.notif)
			sipnot_refresh(n.notif, expires_choices[arg % 7]);
		break;
	case 8:
		release_not(n);
		break;
	case 9:
		for (SubSlot &o : run->subs)
			release_sub(o);
		for (NotSlot &o : run->nots)
			release_not(o);
		if (arg & 1)
			sipevent_close_lingering(run->sock);
		break;
	case 10:
		run->notify_answer = (arg & 3) == 0 ? 481 : (arg & 3) == 1 ? 500 : 200;
		break;
	}
	// An owner that let go of its object frees its slot.
	for (SubSlot &o : run->subs)
		if (!o.sub)
			o.owner = nullptr;
	for (NotSlot &o : run->nots)
		if (!o.notif)
			o.owner = nullptr;
}

// An object its owner still holds that has ended, without the owner ending
// it, has told its owner so exactly once.
void check_ends()
{
	for (const SubSlot &s : run->subs)
		if (s.sub && s.owner && sipsub_terminated(s.sub) && s.owner->closes != 1)
			fail("a subscription ended without one close call");
	// An ended subscription waits at most 10 s for a final NOTIFY.
	for (const SubSlot &s : run->subs)
		if (s.sub && s.owner && sipsub_terminated(s.sub) && sipsub_timer_left(s.sub) > 10000)
			fail("a timer runs on an ended subscription");
	for (const NotSlot &s : run->nots)
		if (s.notif && s.owner && s.owner->counted && !s.owner->ended && sipnot_terminated(s.notif) &&
			s.owner->closes != 1)
			fail("a notifier ended without one close call");
}

// Runs the timers due within ms, one expiry at a time.
void advance(uint64_t ms)
{
	fuzz::advance_clock(ms, [] { tmr_poll(base_tmrl_get()); });
}

const uint32_t steps_ms[] = {1, 100, 500, 1000, 4000, 10000, 33000, 60000, 65000, 270000, 900000, 3600000};

void setup_once()
{
	if (base_init())
		std::abort();
	dbg_init(DBG_EMERG, 0);
	fuzz::open_discard(&discard_addr, fail);
}

void start(Run &r, uint8_t conf)
{
	fuzz::alloc_stack(r, trace_h);
	fuzz::find_transport(r, discard_addr, fail);
	fuzz_check(sipevent_listen(&r.sock, r.sip, 16, 16, subscribe_h, nullptr));
	fuzz_check(sip_listen(&r.refer_lsnr, r.sip, true, refer_h, nullptr));
	const uint32_t mins[] = {0, 1, 60, 600};
	r.expires_min = mins[conf & 3];
	r.expires_dfl = r.expires_min > 600 ? r.expires_min : 600;
	r.expires_max = (conf & 4) ? 60 : 3600;
	if (r.expires_dfl > r.expires_max)
		r.expires_max = r.expires_dfl;
}

void stop(Run &r)
{
	for (SubSlot &s : r.subs)
		release_sub(s);
	for (NotSlot &s : r.nots)
		release_not(s);
	sipevent_close_lingering(r.sock);
	sip_close(r.sip, true);
	r.refer_lsnr = static_cast<struct sip_listener *>(mem_deref(r.refer_lsnr));
	r.sock = static_cast<struct sipevent_sock *>(mem_deref(r.sock));
	if (mem_nrefs(r.sip) != 1)
		fail("the stack is still held after every object went");
	r.sip = static_cast<struct sip *>(mem_deref(r.sip));
	if (tmrl_count(base_tmrl_get()))
		fail("a timer runs after the stack went");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool ready = (setup_once(), true);
	(void)ready;
	if (size < 1 || size > 4096)
		return 0;
	Reader in{data, size};
	Run r;
	run = &r;
	start(r, in.u8());
	for (int steps = 0; in.more() && steps < 200; ++steps) {
		const uint8_t op = in.u8() % 9;
		if (op <= 2) {
			peer_request(in);
		} else if (op <= 4) {
			peer_response(in);
		} else if (op <= 6) {
			local_action(in);
		} else if (op == 7) {
			advance(steps_ms[in.u8() % (sizeof(steps_ms) / sizeof(steps_ms[0]))]);
		} else {
			deliver(in.bytes(in.u8()));
		}
		check_ends();
		// What the peer knows of live dialogs follows the stack.
		for (SubSlot &s : r.subs)
			if (s.sub)
				s.d.learn(sipsub_dialog(s.sub));
	}
	stop(r);
	run = nullptr;
	return 0;
}
