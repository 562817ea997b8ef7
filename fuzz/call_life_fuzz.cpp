// Fuzzes calls of a user agent through their whole life: a hostile or
// broken peer, the application and time drive incoming and outgoing calls,
// holds, DTMF, transfers (blind, attended, REFER from the peer with its
// NOTIFYs) and INVITEs that replace a live call. Each input runs on a fresh
// user-agent group on loopback; what the stack sends goes to a discard
// port and is read back through the trace handler, so that the peer's
// messages match the live dialogs (Call-ID, tags, CSeq, branch, RSeq,
// REFER id) most of the time.
//
// Input: a configuration byte, then steps, each an opcode byte and its
// argument bytes (missing bytes read as 0):
//   0..3  peer request: slot, method, flags (< 0xa0 matches the dialog,
//         otherwise one field goes wrong), extras
//   4..5  peer response to one of our recent requests: index back, status,
//         flags
//   6..7  application action: call index, action, argument
//   8     time passes: table index
// Time is the stack's own clock, moved forward by the steps alone. At the
// end the group stops; no call, timer or stack reference may stay.
//
// Checks: a call's closed event comes at most once; no call event names a
// call outside its agent's call list; a closed call leaves the list.
#include "fake_clock.h"
#include "fuzz_check.h"
#include "sip_harness.h"

#include <base/dbg.h>
#include <base/fmt.h>
#include <base/list.h>
#include <base/main.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/sip/msg.h>
#include <base/sip/sip.h>
#include <base/sip/transp.h>
#include <base/tmr.h>
#include <uacore/bevent.h>
#include <uacore/call.h>
#include <uacore/conf.h>
#include <uacore/log.h>
#include <uacore/module.h>
#include <uacore/ua.h>
#include <uacore/ua_call.h>
#include <uacore/uacore.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char *what)
{
	std::fprintf(stderr, "call_life_fuzz: %s\n", what);
	std::abort();
}

using fuzz::pl_str;
using fuzz::Reader;
using fuzz::Sent;

// One dialog as the peer knows it.
struct Slot {
	bool active = false;
	bool incoming = false; // the peer sent the INVITE
	std::string callid, our_tag, peer_tag;
	uint32_t peer_cseq = 0;
	uint32_t inv_cseq = 0;
	std::string inv_branch;
	uint32_t our_rseq = 0, our_rseq_cs = 0;
	uint32_t peer_rseq = 0;
	uint32_t refer_cseq = 0; // our last REFER (its subscription id)
	uint32_t sdp_version = 1;
};

constexpr int kSlots = 3;

struct Run : fuzz::SipPeer {
	Slot slots[kSlots];
	std::vector<Sent> sent;
	uint32_t serial = 0;
	std::set<const struct call *> closed; // closed in this step
};

Run *run;
bool stopped; // the application stopped the agents
struct sa discard_addr;

Slot *slot_of(const struct pl &callid)
{
	for (Slot &s : run->slots)
		if (s.active && s.callid.size() == callid.l && !memcmp(s.callid.data(), callid.p, callid.l))
			return &s;
	return nullptr;
}

Slot *free_slot()
{
	for (Slot &s : run->slots)
		if (!s.active)
			return &s;
	return nullptr;
}

void reset_slot(Slot &s, bool incoming, const std::string &callid)
{
	s = Slot();
	s.active = true;
	s.incoming = incoming;
	s.callid = callid;
	char buf[32];
	(void)base_snprintf(buf, sizeof(buf), "peer%u", ++run->serial);
	s.peer_tag = buf;
	s.peer_cseq = 100;
}

bool in_any_list(const struct call *call)
{
	for (struct le *le = list_head(uag_list()); le; le = le->next)
		for (struct le *c = list_head(ua_calls(static_cast<struct ua *>(le->data))); c; c = c->next)
			if (c->data == call)
				return true;
	return false;
}

void event_h(enum ua_event ev, struct bevent *event, void *)
{
	if (!run || event->ec != BEVENT_CLASS_CALL)
		return;
	const auto *call = static_cast<const struct call *>(event->obj);
	if (!call)
		return;
	static const bool show = getenv("CALL_LIFE_FUZZ_TRACE") != nullptr;
	if (show)
		std::fprintf(stderr, "event %d %p %s\n", static_cast<int>(ev), static_cast<const void *>(call),
			bevent_get_text(event));
	// An agent that goes leaves the group's list before its calls close.
	bool listed = false;
	if (struct ua *ua = call_get_ua(call))
		for (struct le *c = list_head(ua_calls(ua)); c && !listed; c = c->next)
			listed = c->data == call;
	if (!listed)
		fail("call event for a call outside its agent's list");
	if (ev == UA_EVENT_CALL_CLOSED && !run->closed.insert(call).second)
		fail("call closed twice");
}

void trace_h(bool sent, enum sip_transp, const struct sa *, const struct sa *, const uint8_t *pkt, size_t len, void *)
{
	static const bool show = getenv("CALL_LIFE_FUZZ_TRACE") != nullptr;
	if (show)
		fuzz::show_first_line(sent, pkt, len);
	if (!sent || !run)
		return;
	struct sip_msg *msg = nullptr;
	if (fuzz::decode_datagram(&msg, pkt, len))
		return;
	Slot *s = slot_of(msg->callid);
	if (msg->req) {
		Sent r = fuzz::sent_request(msg);
		// A new outgoing call gets a slot of its own.
		if (!s && r.method == "INVITE" && !r.has_to_tag) {
			s = free_slot();
			if (!s)
				s = &run->slots[run->serial % kSlots];
			reset_slot(*s, false, r.callid);
		}
		if (s && !s->incoming && s->our_tag.empty())
			s->our_tag = pl_str(msg->from.tag);
		if (s && r.method == "REFER")
			s->refer_cseq = msg->cseq.num;
		fuzz::keep_sent(run->sent, std::move(r));
	} else if (s) {
		fuzz::learn_response(*s, msg);
	}
	mem_deref(msg);
}

// Hands bytes to the stack as a datagram from the peer.
void deliver(const std::string &text)
{
	fuzz::deliver(*run, text);
}

// SDP bodies: what the peer offers or answers.
enum SdpKind { SDP_NONE, SDP_SENDRECV, SDP_SENDONLY, SDP_INACTIVE, SDP_MOVED, SDP_NO_CODEC, SDP_BROKEN };

std::string sdp(Slot *s, int kind)
{
	const uint32_t ver = s ? ++s->sdp_version : 1;
	const uint16_t port = kind == SDP_MOVED ? 40002 : 40000;
	const char *dir = kind == SDP_SENDONLY ? "sendonly" : kind == SDP_INACTIVE ? "inactive" : "sendrecv";
	if (kind == SDP_BROKEN)
		return "v=0\r\nm=audio x\r\n";
	char buf[512];
	(void)base_snprintf(buf, sizeof(buf),
		"v=0\r\no=- 1 %u IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 %s\r\nt=0 0\r\n"
		"m=audio %u RTP/AVP %s\r\n%sa=%s\r\n",
		ver, kind == SDP_MOVED ? "127.0.0.2" : "127.0.0.1", port, kind == SDP_NO_CODEC ? "18" : "0 101",
		kind == SDP_NO_CODEC ? "a=rtpmap:18 G729/8000\r\n"
				     : "a=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n",
		dir);
	return buf;
}

std::string body_lines(const char *type, const std::string &body)
{
	if (body.empty())
		return "Content-Length: 0\r\n\r\n";
	char buf[128];
	(void)base_snprintf(buf, sizeof(buf), "Content-Type: %s\r\nContent-Length: %zu\r\n\r\n", type, body.size());
	return buf + body;
}

const char *const methods[] = {
	"INVITE", "ACK", "PRACK", "UPDATE", "INFO", "BYE", "CANCEL", "REFER", "NOTIFY", "OPTIONS"};
constexpr int kMethods = sizeof(methods) / sizeof(methods[0]);

const char *const refer_targets[] = {
	"<sip:carol@127.0.0.1>",
	"sip:dave@127.0.0.1",
	"<sip:carol@127.0.0.1?Replaces=%s%%3Bto-tag%%3D%s%%3Bfrom-tag%%3D%s>",
	"<sip:x@127.0.0.1?Subject=hi>",
	"garbage <<",
	"<http://example.invalid/>",
	"<tel:+15551234>",
};

const char *const sipfrags[] = {
	"SIP/2.0 100 Trying\r\n",
	"SIP/2.0 180 Ringing\r\n",
	"SIP/2.0 200 OK\r\n",
	"SIP/2.0 486 Busy Here\r\n",
	"SIP/2.0 503 Service Unavailable\r\n",
	"not a status line\r\n",
};

void peer_request(Reader &in)
{
	const uint8_t sel = in.u8();
	const char *met = methods[in.u8() % kMethods];
	const uint8_t flags = in.u8();
	const uint8_t extra = in.u8();
	const bool match = flags < 0xa0;
	const int wrong = match ? -1 : flags % 6;
	const bool invite = !strcmp(met, "INVITE");
	if (stopped)
		return;

	Slot *s = &run->slots[sel % kSlots];
	bool initial = false;
	// An INVITE on an idle slot (or, when asked, a fresh one) opens a call.
	if (invite && (!s->active || (sel & 0x80))) {
		char cid[48];
		(void)base_snprintf(cid, sizeof(cid), "in%u@fuzz", ++run->serial);
		reset_slot(*s, true, cid);
		initial = true;
	}
	if (!s->active)
		return;

	bool to_tag = !initial && !s->our_tag.empty();
	if (!strcmp(met, "CANCEL") || (!strcmp(met, "ACK") && s->incoming && !s->our_tag.empty() && (extra & 1)))
		to_tag = !strcmp(met, "ACK");
	if (wrong == 2)
		to_tag = !to_tag;

	char buf[512];
	(void)base_snprintf(buf, sizeof(buf), "z9hG4bKp%u", ++run->serial);
	std::string branch = buf;
	uint32_t cseq;
	if (!strcmp(met, "ACK") || !strcmp(met, "CANCEL")) {
		cseq = s->inv_cseq ? s->inv_cseq : s->peer_cseq;
		if ((!strcmp(met, "CANCEL") || (extra & 1)) && !s->inv_branch.empty())
			branch = s->inv_branch;
	} else {
		cseq = ++s->peer_cseq;
	}
	if (wrong == 3)
		cseq = cseq > 2 ? cseq - 2 : cseq + 7;
	if (invite && wrong != 3) {
		s->inv_cseq = cseq;
		s->inv_branch = branch;
	}

	const std::string callid = wrong == 0 ? "other@fuzz" : s->callid;
	const std::string from_tag = wrong == 1 ? "stranger" : s->peer_tag;
	const std::string to_tagv = wrong == 4 ? "nottag" : s->our_tag;
	char addr[64];
	(void)base_snprintf(addr, sizeof(addr), "%J", &run->peer);

	std::string m = fuzz::request_head(*run, met, branch, from_tag, to_tag, to_tagv, callid, cseq);
	if (strcmp(met, "CANCEL") && strcmp(met, "BYE") && strcmp(met, "ACK"))
		m += std::string("Contact: <sip:peer@") + addr + ">\r\n";

	std::string type = "application/sdp";
	std::string body;
	if (invite || !strcmp(met, "UPDATE") || !strcmp(met, "ACK") || !strcmp(met, "PRACK")) {
		if (invite) {
			if (extra & 0x08)
				m += "Supported: 100rel, replaces, timer\r\n";
			if (extra & 0x10)
				m += "Session-Expires: 90;refresher=uac\r\n";
			// An INVITE that replaces another live dialog.
			if ((extra & 0x20) && initial) {
				const Slot &o = run->slots[(sel + 1 + (extra >> 6)) % kSlots];
				if (o.active) {
					const bool flip = extra & 0x40;
					(void)base_snprintf(buf, sizeof(buf), "Replaces: %s;to-tag=%s;from-tag=%s\r\n",
						o.callid.c_str(), flip ? o.peer_tag.c_str() : o.our_tag.c_str(),
						flip ? o.our_tag.c_str() : o.peer_tag.c_str());
					m += buf;
				}
			}
		}
		if (!strcmp(met, "PRACK")) {
			(void)base_snprintf(buf, sizeof(buf), "RAck: %u %u INVITE\r\n",
				s->our_rseq + (wrong == 5 ? 1 : 0), s->our_rseq_cs);
			m += buf;
		}
		body = sdp(s, (extra >> 1) % 7);
		if (!(extra & 0x0e))
			body.clear();
	} else if (!strcmp(met, "INFO")) {
		static const char *const keys = "15*#A";
		(void)base_snprintf(buf, sizeof(buf), "Signal=%c\r\nDuration=160\r\n", keys[extra % 5]);
		type = (extra & 0x80) ? "application/dtmf" : "application/dtmf-relay";
		body = buf;
	} else if (!strcmp(met, "REFER")) {
		const char *t = refer_targets[(extra & 0x0f) % (sizeof(refer_targets) / sizeof(refer_targets[0]))];
		const Slot &o = run->slots[(sel + 1) % kSlots];
		// A header value in a URI carries '@' escaped.
		std::string cid = o.callid;
		const size_t at = cid.find('@');
		if (at != std::string::npos)
			cid.replace(at, 1, "%40");
		(void)base_snprintf(buf, sizeof(buf), t, cid.c_str(), o.our_tag.c_str(), o.peer_tag.c_str());
		m += std::string("Refer-To: ") + buf + "\r\n";
		if (extra & 0x10)
			m += "Referred-By: <sip:peer@127.0.0.1>\r\n";
		if (extra & 0x20)
			m += "Refer-Sub: false\r\n";
	} else if (!strcmp(met, "NOTIFY")) {
		(void)base_snprintf(buf, sizeof(buf), "Event: refer;id=%u\r\n", s->refer_cseq + (wrong == 5 ? 9 : 0));
		m += buf;
		const bool term = (extra & 0x10) != 0;
		m += term ? "Subscription-State: terminated;reason=noresource\r\n"
			  : "Subscription-State: active;expires=60\r\n";
		type = "message/sipfrag";
		body = sipfrags[(extra & 0x0f) % (sizeof(sipfrags) / sizeof(sipfrags[0]))];
	}
	m += body_lines(type.c_str(), body);
	deliver(m);
}

using fuzz::Status;
const Status statuses[] = {
	{100, "Trying"},
	{180, "Ringing"},
	{183, "Session Progress"},
	{200, "OK"},
	{202, "Accepted"},
	{302, "Moved"},
	{401, "Unauthorized"},
	{407, "Proxy Authentication Required"},
	{403, "Forbidden"},
	{408, "Timeout"},
	{481, "No Such Call"},
	{486, "Busy"},
	{487, "Terminated"},
	{488, "Not Acceptable"},
	{491, "Request Pending"},
	{500, "Server Error"},
	{503, "Unavailable"},
	{603, "Decline"},
};

void peer_response(Reader &in)
{
	const uint8_t back = in.u8();
	const Status &st = statuses[in.u8() % (sizeof(statuses) / sizeof(statuses[0]))];
	const uint8_t flags = in.u8();
	if (stopped || run->sent.empty())
		return;
	const Sent r = run->sent[run->sent.size() - 1 - back % run->sent.size()];
	Slot *sl = nullptr;
	for (Slot &s : run->slots)
		if (s.active && s.callid == r.callid)
			sl = &s;

	std::string tag = sl ? sl->peer_tag : std::string("peerx");
	if (flags & 0x80)
		tag += "f"; // another fork
	std::string m = fuzz::response_head(*run, r, st, tag, !(flags & 1));
	char buf[200];
	if (st.code > 100 && st.code < 200 && (flags & 2) && sl) {
		const uint32_t rseq = (flags & 4) ? sl->peer_rseq : ++sl->peer_rseq;
		(void)base_snprintf(buf, sizeof(buf), "Require: 100rel\r\nRSeq: %u\r\n", rseq);
		m += buf;
	}
	if (st.code == 302)
		m += "Contact: <sip:moved@127.0.0.1>\r\n";
	fuzz::add_challenge(m, st.code);
	if (st.code == 491 && (flags & 8))
		m += "Retry-After: 1\r\n";
	if (st.code >= 200 && st.code < 300 && (flags & 0x10))
		m += "Session-Expires: 90;refresher=uas\r\nRequire: timer\r\n";
	std::string body;
	if ((flags & 0x60) && r.method != "REFER")
		body = sdp(sl, (flags >> 5) == 1 ? SDP_SENDRECV : (flags >> 5) == 2 ? SDP_SENDONLY : SDP_NO_CODEC);
	m += body_lines("application/sdp", body);
	deliver(m);
}

struct ua *first_ua()
{
	struct le *le = list_head(uag_list());
	return le ? static_cast<struct ua *>(le->data) : nullptr;
}

// The idx-th call of all agents (modulo their count), or null.
struct call *pick_call(uint8_t idx, struct ua **uap)
{
	std::vector<std::pair<struct ua *, struct call *>> all;
	for (struct le *le = list_head(uag_list()); le; le = le->next) {
		auto *ua = static_cast<struct ua *>(le->data);
		for (struct le *c = list_head(ua_calls(ua)); c; c = c->next)
			all.emplace_back(ua, static_cast<struct call *>(c->data));
	}
	if (all.empty())
		return nullptr;
	const auto &p = all[idx % all.size()];
	*uap = p.first;
	return p.second;
}

void app_action(Reader &in)
{
	const uint8_t idx = in.u8();
	const uint8_t act = in.u8();
	const uint8_t arg = in.u8();
	if (stopped)
		return;
	struct ua *ua = nullptr;
	struct call *call = pick_call(idx, &ua);
	char target[96];
	(void)base_snprintf(target, sizeof(target), "sip:peer%u@%J", arg % 4, &run->peer);

	switch (act % 14) {
	case 0: { // place a call
		struct ua *u = first_ua();
		struct call *c = nullptr;
		if (u)
			(void)ua_connect(u, &c, nullptr, target, (arg & 0x80) ? VIDMODE_ON : VIDMODE_OFF);
		break;
	}
	case 1:
		if (call)
			(void)call_answer(call, 200, VIDMODE_OFF);
		break;
	case 2:
		if (call)
			ua_hangup(ua, call, 0, nullptr);
		break;
	case 3: { // reject
		static const uint16_t codes[] = {486, 603, 480, 0};
		if (call)
			ua_hangup(ua, call, codes[arg % 4], "Rejected");
		break;
	}
	case 4:
		if (call)
			(void)call_hold(call, true);
		break;
	case 5:
		if (call)
			(void)call_hold(call, false);
		break;
	case 6:
		if (call)
			(void)call_send_digit(call, "123#*A"[arg % 6]);
		break;
	case 7:
		if (call)
			(void)call_transfer(call, (arg & 1) ? target : "carol");
		break;
	case 8: { // attended transfer to another call
		struct ua *ua2 = nullptr;
		struct call *other = pick_call(arg, &ua2);
		if (call && other)
			(void)call_replace_transfer(call, other);
		break;
	}
	case 9: // follow the peer's REFER
		if (call) {
			const int err = ua_connect_transfer(ua, nullptr, call);
			if (err && getenv("CALL_LIFE_FUZZ_TRACE"))
				std::fprintf(stderr, "follow: %d\n", err);
		}
		break;
	case 10:
		if (call)
			(void)call_refer_decline(call);
		break;
	case 11:
		if (call)
			(void)call_progress(call);
		break;
	case 12:
		if (call)
			(void)call_modify(call);
		break;
	case 13: // the engine stops the agents
		ua_stop_all(arg & 1);
		stopped = true;
		break;
	}
}

void advance(uint64_t ms)
{
	fuzz::advance_clock(ms, [] { tmr_poll(base_tmrl_get()); });
}

const uint32_t steps_ms[] = {1, 20, 100, 500, 1000, 4000, 16000, 33000, 65000, 900000};

const char *const accounts[] = {
	"<sip:fuzz@127.0.0.1>;regint=0;call_transfer=yes;dtmfmode=info",
	"<sip:fuzz@127.0.0.1>;regint=0;call_transfer=yes;100rel=yes",
	"<sip:fuzz@127.0.0.1>;regint=0;answermode=early;call_transfer=yes",
	"<sip:fuzz@127.0.0.1>;regint=0;call_transfer=no;100rel=required",
};

void setup_once()
{
	if (base_init())
		std::abort();
	dbg_init(DBG_EMERG, 0);
	const bool trace = getenv("CALL_LIFE_FUZZ_TRACE") != nullptr;
	log_enable_stdout(trace);
	log_level_set(trace ? LEVEL_INFO : LEVEL_ERROR);
	fuzz::open_discard(&discard_addr, fail);
	fuzz_check(bevent_register(event_h, nullptr));
}

void start(Run &r, uint8_t conf)
{
	static const char text[] = "net_interface 127.0.0.1\nnet_af ipv4\ndns_server 127.0.0.1:9\n"
				   "call_accept yes\ncall_max_calls 4\nsip_transports udp\n";
	fuzz_check(conf_configure_buf(reinterpret_cast<const uint8_t *>(text), sizeof(text) - 1));
	fuzz_check(uacore_init(conf_config()));
	fuzz_check(ua_init(nullptr, true, false, false));
	(void)module_load(nullptr, "g711");
	fuzz_check(ua_alloc(nullptr, accounts[conf % 4]));
	r.sip = uag_sip();
	sip_set_trace_handler(r.sip, trace_h);
	fuzz::find_transport(r, discard_addr, fail);
}

void end_step(Run &r)
{
	for (const struct call *c : r.closed)
		if (in_any_list(c))
			fail("a closed call stays in its agent's list");
	r.closed.clear();
}

void stop(Run &)
{
	if (!stopped)
		ua_stop_all(true);
	ua_stop_all(true);
	module_unload("g711");
	ua_close();
	uacore_close();
	if (tmrl_count(base_tmrl_get()))
		fail("a timer runs after the group stopped");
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
	stopped = false;
	start(r, in.u8());
	for (int steps = 0; in.more() && steps < 200; ++steps) {
		const uint8_t op = in.u8() % 9;
		if (getenv("CALL_LIFE_FUZZ_TRACE"))
			std::fprintf(stderr, "step %d: op %u, next %02x %02x %02x %02x\n", steps, op,
				in.n > 0 ? in.p[0] : 0, in.n > 1 ? in.p[1] : 0, in.n > 2 ? in.p[2] : 0,
				in.n > 3 ? in.p[3] : 0);
		if (op <= 3)
			peer_request(in);
		else if (op <= 5)
			peer_response(in);
		else if (op <= 7)
			app_action(in);
		else
			advance(steps_ms[in.u8() % (sizeof(steps_ms) / sizeof(steps_ms[0]))]);
		end_step(r);
	}
	stop(r);
	run = nullptr;
	return 0;
}
