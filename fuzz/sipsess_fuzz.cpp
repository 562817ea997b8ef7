// Fuzzes INVITE sessions through a sequence of steps in both directions.
// Each input runs on a fresh stack with a UDP transport and a session
// socket; what the stack sends goes to a discard port on loopback and is
// read back through the trace handler, so that the peer's messages can match
// the live dialogs (Call-ID, tags, CSeq, branch, RSeq) most of the time.
//
// Input: a sequence of steps, each an opcode byte and its argument bytes
// (missing bytes read as 0):
//   0..3  peer request: slot, method, flags (< 0xa0 matches the dialog,
//         otherwise one field goes wrong), extras
//   4..5  peer response to one of our recent requests: index back, status,
//         flags
//   6..7  local action: slot, action, argument
//   8     time passes: table index
//   9     raw datagram: length, bytes
// Time is the stack's own clock, moved forward by the steps alone. At the
// end every session is released and the stack goes; nothing may stay.
//
// Checks: a session's close handler runs at most once, and no handler of a
// session runs after its close or after its owner let go of it.
#include "../base/src/sipsess/sipsess_priv.h"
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
#include <base/sipsess.h>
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
	std::fprintf(stderr, "sipsess_fuzz: %s\n", what);
	std::abort();
}

using fuzz::pl_str;
using fuzz::Reader;
using fuzz::Sent;
using fuzz::text_mbuf;

// What the owner of one session sees; lives until the input ends.
struct Owner {
	int closes = 0;
	bool released = false; // the owner let go (or close_all took it)
	void handler_runs() const
	{
		if (closes)
			fail("session handler after its close");
		if (released)
			fail("session handler after its owner let go");
	}
};

// One call as both sides know it.
struct Slot {
	struct sipsess *sess = nullptr;
	Owner *owner = nullptr;
	struct sip_msg *pending = nullptr; // an incoming INVITE not yet accepted
	bool active = false;
	bool incoming = false;
	std::string callid, our_tag, peer_tag;
	uint32_t peer_cseq = 0;
	uint32_t inv_cseq = 0;
	std::string inv_branch;
	uint32_t our_rseq = 0;    // last RSeq we sent
	uint32_t our_rseq_cs = 0; // its CSeq
	uint32_t peer_rseq = 0;
};

struct Run : fuzz::SipPeer {
	struct sipsess_sock *sock = nullptr;
	Slot slots[2];
	std::vector<Sent> sent;
	std::vector<std::unique_ptr<Owner>> owners;
	uint32_t serial = 0;
};

Run *run;
struct sa discard_addr;

Slot *slot_of(const struct pl &callid)
{
	for (Slot &s : run->slots)
		if (s.active && s.callid.size() == callid.l && !memcmp(s.callid.data(), callid.p, callid.l))
			return &s;
	return nullptr;
}

void trace_h(bool sent, enum sip_transp, const struct sa *, const struct sa *, const uint8_t *pkt, size_t len, void *)
{
	static const bool show = getenv("SIPSESS_FUZZ_TRACE") != nullptr;
	if (show)
		fuzz::show_first_line(sent, pkt, len);
	if (!sent || !run)
		return;
	struct sip_msg *msg = nullptr;
	if (fuzz::decode_datagram(&msg, pkt, len))
		return;
	Slot *s = slot_of(msg->callid);
	if (msg->req) {
		fuzz::keep_sent(run->sent, fuzz::sent_request(msg));
		if (s && !s->incoming && s->our_tag.empty())
			s->our_tag = pl_str(msg->from.tag);
	} else if (s) {
		fuzz::learn_response(*s, msg);
	}
	mem_deref(msg);
}

// Hands bytes to the stack as a datagram from the peer; fewer than five go
// nowhere.
void deliver(const std::string &text)
{
	fuzz::deliver(*run, text, 5);
}

std::string body_lines(bool body, const char *text = "v=0 peer")
{
	if (!body)
		return "Content-Length: 0\r\n\r\n";
	char buf[128];
	(void)base_snprintf(
		buf, sizeof(buf), "Content-Type: application/sdp\r\nContent-Length: %zu\r\n\r\n%s", strlen(text), text);
	return buf;
}

// Owner handlers.

Owner *new_owner()
{
	run->owners.push_back(std::make_unique<Owner>());
	return run->owners.back().get();
}

int desc_h(struct mbuf **descp, const struct sa *, const struct sa *, void *arg)
{
	static_cast<Owner *>(arg)->handler_runs();
	*descp = text_mbuf("v=0 offer");
	return 0;
}

int offer_h(struct mbuf **descp, const struct sip_msg *, void *arg)
{
	static_cast<Owner *>(arg)->handler_runs();
	*descp = text_mbuf("v=0 answer");
	return 0;
}

int answer_h(const struct sip_msg *, void *arg)
{
	static_cast<Owner *>(arg)->handler_runs();
	return 0;
}

void msg_h(const struct sip_msg *, void *arg)
{
	static_cast<Owner *>(arg)->handler_runs();
}

void info_h(struct sip *sip, const struct sip_msg *msg, void *arg)
{
	static_cast<Owner *>(arg)->handler_runs();
	(void)sip_reply(sip, msg, 200, "OK");
}

void close_h(int, const struct sip_msg *, void *arg)
{
	auto *o = static_cast<Owner *>(arg);
	if (o->released)
		fail("close handler after its owner let go");
	if (++o->closes > 1)
		fail("close handler ran twice");
}

void redirect_h(const struct sip_msg *, const char *, void *arg)
{
	static_cast<Owner *>(arg)->handler_runs();
}

int auth_h(char **user, char **pass, const char *, void *)
{
	int err = str_dup(user, "alice");
	return err ? err : str_dup(pass, "secret");
}

void conn_h(const struct sip_msg *msg, void *)
{
	Slot *s = slot_of(msg->callid);
	if (!s || s->sess) {
		(void)sip_treply(nullptr, run->sip, msg, 486, "Busy Here");
		return;
	}
	mem_deref(s->pending);
	s->pending = static_cast<struct sip_msg *>(mem_ref(const_cast<struct sip_msg *>(msg)));
}

void reset_slot(Slot &s, bool incoming, int idx)
{
	s.pending = static_cast<struct sip_msg *>(mem_deref(s.pending));
	char buf[64];
	++run->serial;
	(void)base_snprintf(buf, sizeof(buf), "call%u-%d@fuzz", run->serial, idx);
	s.callid = buf;
	(void)base_snprintf(buf, sizeof(buf), "peer%u", run->serial);
	s.peer_tag = buf;
	s.our_tag.clear();
	s.active = true;
	s.incoming = incoming;
	s.peer_cseq = 100;
	s.inv_cseq = 0;
	s.inv_branch.clear();
	s.our_rseq = s.our_rseq_cs = 0;
	s.peer_rseq = 0;
}

void release(Slot &s)
{
	if (s.owner)
		s.owner->released = true;
	s.owner = nullptr;
	s.sess = static_cast<struct sipsess *>(mem_deref(s.sess));
}

const char *const methods[] = {"INVITE", "ACK", "PRACK", "UPDATE", "INFO", "CANCEL", "BYE", "OPTIONS"};

void peer_request(Reader &in)
{
	const int idx = in.u8() & 1;
	Slot &s = run->slots[idx];
	const char *met = methods[in.u8() % 8];
	const uint8_t flags = in.u8();
	const uint8_t extra = in.u8();
	const bool match = flags < 0xa0;
	const int wrong = match ? -1 : flags % 8;
	const bool invite = !strcmp(met, "INVITE");

	if (invite && (!s.active || (!s.sess && !s.pending && (extra & 0x80))))
		reset_slot(s, true, idx);
	if (!s.active)
		return;

	// An initial INVITE has no To tag; later requests carry ours.
	bool to_tag = !s.our_tag.empty();
	if (invite && s.incoming && !s.sess && !s.pending)
		to_tag = false;
	if (!strcmp(met, "CANCEL"))
		to_tag = false;
	if (wrong == 2)
		to_tag = !to_tag;

	uint32_t cseq;
	std::string branch;
	char buf[64];
	(void)base_snprintf(buf, sizeof(buf), "z9hG4bKp%u", ++run->serial);
	branch = buf;
	if (!strcmp(met, "ACK") || !strcmp(met, "CANCEL")) {
		cseq = s.inv_cseq ? s.inv_cseq : s.peer_cseq;
		// The ACK of a failure and every CANCEL share the INVITE's branch.
		if ((!strcmp(met, "CANCEL") || (extra & 1)) && !s.inv_branch.empty())
			branch = s.inv_branch;
	} else if (invite && (extra & 2) && s.inv_cseq) {
		cseq = s.inv_cseq; // a retransmission
		if (!s.inv_branch.empty())
			branch = s.inv_branch;
	} else {
		cseq = ++s.peer_cseq;
	}
	if (wrong == 3)
		cseq = cseq > 2 ? cseq - 2 : cseq + 7;
	if (wrong == 4)
		branch = "z9hG4bKother";
	if (invite && wrong != 3) {
		s.inv_cseq = cseq;
		s.inv_branch = branch;
	}

	std::string callid = wrong == 0 ? "other@fuzz" : s.callid;
	std::string from_tag = wrong == 1 ? "stranger" : s.peer_tag;
	std::string to_tagv = wrong == 5 ? "nottag" : s.our_tag;

	char addr[80];
	(void)base_snprintf(addr, sizeof(addr), "%J", &run->peer);

	std::string m = fuzz::request_head(*run, met, branch, from_tag, to_tag, to_tagv, callid, cseq);
	if (strcmp(met, "CANCEL") && strcmp(met, "BYE"))
		m += std::string("Contact: <sip:peer@") + addr + ">\r\n";
	if (invite || !strcmp(met, "UPDATE")) {
		if (extra & 4)
			m += "Supported: 100rel, timer\r\n";
		if (extra & 8)
			m += "Require: 100rel\r\n";
		if (extra & 0x10)
			m += (extra & 0x20) ? "Session-Expires: 90;refresher=uac\r\n" : "Session-Expires: 1800\r\n";
	}
	if (!strcmp(met, "PRACK")) {
		uint32_t rseq = s.our_rseq;
		if (wrong == 6)
			rseq += 1 + (extra & 3);
		(void)base_snprintf(buf, sizeof(buf), "RAck: %u %u INVITE\r\n", rseq, s.our_rseq_cs);
		m += buf;
	}
	if (!strcmp(met, "INFO"))
		m += (extra & 0x40) ? "Content-Type: application/dtmf-relay\r\nContent-Length: 10\r\n\r\nSignal=5\r\n"
				    : body_lines(false);
	else
		m += body_lines(wrong == 7 ? !(extra & 0x40) : (extra & 0x40) != 0);
	deliver(m);
}

using fuzz::Status;
const Status statuses[] = {
	{100, "Trying"},
	{180, "Ringing"},
	{181, "Forwarded"},
	{183, "Session Progress"},
	{200, "OK"},
	{202, "Accepted"},
	{302, "Moved"},
	{401, "Unauthorized"},
	{407, "Proxy Authentication Required"},
	{403, "Forbidden"},
	{408, "Timeout"},
	{422, "Session Interval Too Small"},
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
	if (run->sent.empty())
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
	char buf[160];
	if (st.code > 100 && st.code < 200 && (flags & 2) && sl) {
		uint32_t rseq = (flags & 4) ? sl->peer_rseq : ++sl->peer_rseq;
		(void)base_snprintf(buf, sizeof(buf), "Require: 100rel\r\nRSeq: %u\r\n", rseq);
		m += buf;
	}
	fuzz::add_challenge(m, st.code);
	if ((st.code == 491 || st.code == 500 || st.code == 503) && (flags & 8))
		m += "Retry-After: 1\r\n";
	if (st.code == 422)
		m += "Min-SE: 120\r\n";
	if (st.code >= 200 && st.code < 300 && (flags & 0x10))
		m += "Session-Expires: 90;refresher=uas\r\nRequire: timer\r\n";
	m += body_lines((flags & 0x20) != 0);
	deliver(m);
}

int open_session_connect(Slot &s, int idx, uint8_t arg)
{
	reset_slot(s, false, idx);
	s.owner = new_owner();
	char to[96];
	(void)base_snprintf(to, sizeof(to), "sip:peer@%J", &run->peer);
	char from[96];
	(void)base_snprintf(from, sizeof(from), "sip:fuzz@%J", &run->laddr);
	const int err = sipsess_connect_ex(&s.sess, run->sock, to, "Fuzz", from, "fuzz", nullptr, 0, "application/sdp",
		(arg & 1) ? auth_h : nullptr, nullptr, false, s.callid.c_str(), (arg & 2) ? nullptr : desc_h, offer_h,
		answer_h, msg_h, msg_h, info_h, nullptr, close_h, s.owner, nullptr,
		(arg & 4) ? "Supported: 100rel\r\n" : nullptr);
	if (err) {
		s.owner->released = true;
		s.owner = nullptr;
		s.sess = nullptr;
		return err;
	}
	if (arg & 8)
		(void)sipsess_set_redirect_handler(s.sess, redirect_h);
	if (arg & 0x10)
		(void)sipsess_set_prack_handler(s.sess, msg_h);
	return 0;
}

const uint16_t progress_codes[] = {180, 183};
const uint16_t reject_codes[] = {486, 603, 488, 480};
const int rel100s[] = {SIPSESS_REL100_DISABLED, SIPSESS_REL100_ENABLED, SIPSESS_REL100_REQUIRED};

void local_action(Reader &in)
{
	const int idx = in.u8() & 1;
	Slot &s = run->slots[idx];
	const uint8_t act = in.u8();
	const uint8_t arg = in.u8();
	struct mbuf *desc = (arg & 0x40) ? text_mbuf("v=0 local") : nullptr;

	switch (act % 13) {
	case 0: // call out
		if (!s.sess && !s.pending)
			(void)open_session_connect(s, idx, arg);
		break;
	case 1: { // accept the pending INVITE
		if (!s.pending || s.sess)
			break;
		const uint16_t scode = (arg & 0x80) ? 200 : progress_codes[arg & 1];
		Owner *o = new_owner();
		const int err = sipsess_accept(&s.sess, run->sock, s.pending, scode, "Reason", rel100s[(arg >> 1) % 3],
			"fuzz", "application/sdp", desc, nullptr, nullptr, false, offer_h, answer_h, msg_h,
			(arg & 8) ? info_h : nullptr, nullptr, close_h, o, nullptr);
		if (err) {
			o->released = true;
			s.sess = nullptr;
		} else {
			s.owner = o;
			if (arg & 0x10)
				(void)sipsess_set_prack_handler(s.sess, msg_h);
		}
		s.pending = static_cast<struct sip_msg *>(mem_deref(s.pending));
		break;
	}
	case 2:
		if (s.sess)
			(void)sipsess_progress(
				s.sess, progress_codes[arg & 1], "Progress", rel100s[(arg >> 1) % 3], desc, nullptr);
		break;
	case 3:
		if (s.sess)
			(void)sipsess_answer(s.sess, 200, "OK", desc, nullptr);
		break;
	case 4:
		if (s.sess)
			(void)sipsess_reject(s.sess, reject_codes[arg & 3], "Rejected", nullptr);
		break;
	case 5:
		if (s.sess) {
			if (!desc)
				desc = text_mbuf("v=0 modified");
			(void)sipsess_modify(s.sess, desc);
		}
		break;
	case 6:
		if (s.sess)
			(void)sipsess_reinvite(s.sess, arg & 1);
		break;
	case 7:
		if (s.sess)
			(void)sipsess_update(s.sess);
		break;
	case 8:
		if (s.sess) {
			struct mbuf *body = text_mbuf("Signal=1\r\n");
			(void)sipsess_info(s.sess, "application/dtmf-relay", body, nullptr, nullptr);
			mem_deref(body);
		}
		break;
	case 9: // hang up
		release(s);
		break;
	case 10:
		for (Slot &o : run->slots) {
			if (o.owner)
				o.owner->released = true;
			o.owner = nullptr;
			o.sess = nullptr; // the socket releases them
		}
		sipsess_close_all(run->sock);
		break;
	case 11: // refuse the pending INVITE without a session
		if (s.pending) {
			(void)sip_treply(nullptr, run->sip, s.pending, 480, "Unavailable");
			s.pending = static_cast<struct sip_msg *>(mem_deref(s.pending));
		}
		break;
	case 12:
		if (arg & 1)
			sipsess_bye_retry(run->sock);
		else
			sipsess_abandon_reinvites(run->sock);
		break;
	}
	mem_deref(desc);
}

// Runs the timers due within ms, one expiry at a time.
void advance(uint64_t ms)
{
	fuzz::advance_clock(ms, [] { tmr_poll(base_tmrl_get()); });
}

const uint32_t steps_ms[] = {1, 20, 100, 500, 1000, 2000, 4000, 8000, 16000, 33000, 65000, 900000};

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
	fuzz_check(sipsess_listen(&r.sock, r.sip, 16, conn_h, nullptr));
	if (conf & 1)
		sipsess_set_min_se(r.sock, 90);
	if (conf & 2)
		fuzz_check(sipsess_bye_wait(r.sock, 0));
}

void stop(Run &r)
{
	for (Slot &s : r.slots) {
		release(s);
		s.pending = static_cast<struct sip_msg *>(mem_deref(s.pending));
	}
	sipsess_close_all(r.sock);
	sip_close(r.sip, true);
	(void)sipsess_bye_wait(r.sock, 0);
	r.sock = static_cast<struct sipsess_sock *>(mem_deref(r.sock));
	if (mem_nrefs(r.sip) != 1)
		fail("the stack is still held after the sessions went");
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
		const uint8_t op = in.u8() % 10;
		if (op <= 3) {
			peer_request(in);
		} else if (op <= 5) {
			peer_response(in);
		} else if (op <= 7) {
			local_action(in);
		} else if (op == 8) {
			advance(steps_ms[in.u8() % (sizeof(steps_ms) / sizeof(steps_ms[0]))]);
		} else {
			deliver(in.bytes(in.u8()));
		}
	}
	stop(r);
	run = nullptr;
	return 0;
}
