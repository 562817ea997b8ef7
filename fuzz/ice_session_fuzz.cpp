// Fuzzes a whole ICE session through a sequence of steps: the remote
// agent's candidates and credentials (also changing, as in a restart), the
// answers to our checks (success with a mapped address, 487, other errors,
// none at all), the remote's own checks (with or without USE-CANDIDATE and
// either role's tie-breaker), time passing, and local actions.
//
// Input: one set-up byte, then steps, each an opcode byte and its
// arguments (see the step functions below; scripts/ice-session-corpus
// writes readable seeds).
//
// Set-up byte: bit 0 controlled role, bit 1 a second component, bit 2 a
// server-reflexive local candidate, bit 3 a relayed local candidate, bit 4
// the check handler releases the session (as a media stream closed from
// its connected handler does), bits 5-6 the number of transmissions of a
// check (rc 1, 2, 4 or 7).
//
// What the agent sends never reaches the network: a helper above the
// agent's on each socket records Binding requests (their transaction ids
// and destinations, so that responses can match them) and swallows every
// datagram. Received datagrams go in at the socket's helper chain. Time is
// the stack's own clock, moved by the steps alone.
//
// Checked: the check handler reports once per start of the checks, never
// after a failure report (the handler is dropped then) and never after the
// session was released; a success report leaves every component with a
// selected pair; pairs and candidates stay consistent; at the end no timer
// runs and nothing is held (LeakSanitizer).
#include "fake_clock.h"
#include "fuzz_check.h"
#include <base/dbg.h>
#include <base/ice.h>
#include <base/main.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/pl.h>
#include <base/sa.h>
#include <base/stun.h>
#include <base/tmr.h>
#include <base/udp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

const char kLufrag[] = "lfrag";
const char kLpwd[] = "fuzz-local-password-0123";
const char *const kRufrags[] = {"rfrag", "rfrag2", "x"};
const char *const kRpwds[] = {"fuzz-remote-password-012", "fuzz-remote-password-two", "short"};
const uint64_t kTiebrk = 0x8000000000000000ull;
const uint64_t kTiebreakers[] = {0, 1, kTiebrk - 1, kTiebrk, kTiebrk + 1, ~0ull};
const char *const kTypes[] = {"host", "srflx", "prflx", "relay", "HOST", "bogus"};
const uint32_t kSteps[] = {0, 1, 20, 100, 200, 400, 800, 1600, 2300, 7900, 15000, 16000, 40000};
// Remote addresses: the agents' candidates and peer-reflexive sources.
const char *const kRemoteIps[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "192.0.2.7"};
const uint16_t kRemotePorts[] = {5000, 5001, 6000};
// Addresses a success response may report as ours (besides the socket's).
const char *const kMappedIps[] = {"198.51.100.1", "198.51.100.2"};

[[noreturn]] void fail(const char *what)
{
	std::fprintf(stderr, "ice session: %s\n", what);
	std::abort();
}

using fuzz::Reader;

// One Binding request the agent sent.
struct Sent {
	uint8_t tid[STUN_TID_SIZE];
	struct sa dst;
	unsigned compid;
};

struct Comp {
	unsigned id = 0;
	struct udp_sock *us = nullptr;
	struct udp_helper *cap = nullptr;
	struct sa local;
};

struct Run {
	struct icem *icem = nullptr;
	Comp comps[2];
	unsigned ncomps = 0;
	bool release_in_handler = false;
	bool released = false;
	bool failed_reported = false;
	bool reported_since_start = false;
	unsigned rufrag = 0;
	unsigned rpwd = 0;
	std::vector<Sent> sent;
};

Run *run;

bool capture_send(int *err, struct sa *dst, struct mbuf *mb, void *arg)
{
	auto *c = static_cast<Comp *>(arg);
	*err = 0;
	if (!run)
		return true;
	// Relayed checks leave room in front for a ChannelData header.
	for (size_t skip : {size_t{0}, size_t{4}}) {
		if (mb->end < mb->pos + skip)
			break;
		struct mbuf *view = mbuf_alloc(mb->end - mb->pos + 1);
		fuzz_check(!view);
		fuzz_check(mbuf_write_mem(view, mb->buf + mb->pos + skip, mb->end - mb->pos - skip));
		view->pos = 0;
		struct stun_msg *msg = nullptr;
		const int derr = stun_msg_decode(&msg, view, nullptr);
		mem_deref(view);
		if (derr)
			continue;
		if (stun_msg_class(msg) == STUN_CLASS_REQUEST && run->sent.size() < 256) {
			Sent s;
			std::memcpy(s.tid, stun_msg_tid(msg), STUN_TID_SIZE);
			s.dst = *dst;
			s.compid = c->id;
			run->sent.push_back(s);
		}
		mem_deref(msg);
		break;
	}
	return true;
}

void check_handler(int err, bool update, void *arg)
{
	(void)update;
	if (arg != run)
		fail("check handler with a foreign argument");
	if (run->released)
		fail("check handler called after the session was released");
	if (run->failed_reported)
		fail("check handler called after a failure report");
	if (run->reported_since_start)
		fail("check handler called twice for one start of the checks");
	run->reported_since_start = true;
	if (err) {
		run->failed_reported = true;
	} else {
		if (icem_checkl_state(run->icem) != ICE_CHECKLIST_COMPLETED)
			fail("success reported while the check list is not completed");
		for (unsigned i = 0; i < run->ncomps; ++i) {
			if (!icem_comp_selected(icem_comp_find(run->icem, run->comps[i].id)))
				fail("success reported with a component without a selected pair");
		}
	}
	if (run->release_in_handler) {
		run->released = true;
		run->icem = static_cast<struct icem *>(mem_deref(run->icem));
	}
}

void remote_addr(struct sa *sa, uint8_t b)
{
	fuzz_check(sa_set_str(sa, kRemoteIps[b % 4], kRemotePorts[(b >> 2) % 3]));
}

// Runs the timers due within ms, one expiry at a time.
void advance(uint64_t ms)
{
	fuzz::advance_clock(ms, [] { tmr_poll(base_tmrl_get()); });
}

void deliver(Comp &c, const struct sa *src, struct mbuf *mb)
{
	mb->pos = 0;
	// The session may go while the datagram is handled; the socket stays.
	udp_recv_helper(c.us, src, mb, nullptr);
}

// Remote candidate from SDP attribute text: arg bytes pick the fields; a
// few raw bytes may follow as the tail of the line.
void step_candidate(Reader &in)
{
	const uint8_t a = in.u8(), b = in.u8(), c = in.u8();
	struct sa addr;
	remote_addr(&addr, a);
	char line[256];
	const uint32_t prio = (c & 0x80) ? (static_cast<uint32_t>(c) << 24 | 0xffff00u | (256 - (b & 3))) : c;
	std::snprintf(line, sizeof(line), "%u %u %s %u %s %u typ %s", a & 7u, 1u + (b & 1u) + ((b & 0x40) ? 2u : 0u),
		(b & 0x20) ? "TCP" : "UDP", prio, kRemoteIps[a % 4], kRemotePorts[(a >> 2) % 3], kTypes[(b >> 1) % 6]);
	std::string text = line;
	if (b & 0x80)
		text += " raddr 10.9.9.9 rport 9";
	if (b & 0x10) {
		const size_t n = in.u8() % 24;
		for (size_t i = 0; i < n && in.more(); ++i) {
			const char ch = static_cast<char>(in.u8());
			text.push_back(ch ? ch : ' ');
		}
	}
	// mDNS names would resolve on a worker thread: not here.
	if (text.find(".local") != std::string::npos)
		return;
	(void)icem_sdp_decode(run->icem, ice_attr_cand, text.c_str());
}

// A remote connectivity check on a component.
void step_remote_check(Reader &in)
{
	const uint8_t f = in.u8(), a = in.u8(), t = in.u8();
	Comp &c = run->comps[(f & 1) % run->ncomps];
	struct sa src;
	remote_addr(&src, a);

	char user[64];
	const char *ruf = (f & 0x40) ? kRufrags[(t >> 4) % 3] : kRufrags[run->rufrag];
	std::snprintf(user, sizeof(user), "%s:%s", (f & 0x80) ? "other" : kLufrag, ruf);
	const uint32_t prio = 0x6e00ff00u | (256 - c.id);
	const uint64_t tb = kTiebreakers[t % 6];
	static const bool present = true;
	const bool controlling = f & 2, controlled = f & 4;
	uint8_t tid[STUN_TID_SIZE];
	for (size_t i = 0; i < sizeof(tid); ++i)
		tid[i] = static_cast<uint8_t>(in.u8() ^ i);
	const bool wrong_key = (f & 0x30) == 0x30;
	const char *key = wrong_key ? "not-the-local-password" : kLpwd;

	struct mbuf *mb = mbuf_alloc(512);
	fuzz_check(!mb);
	fuzz_check(stun_msg_encode(mb, STUN_METHOD_BINDING, STUN_CLASS_REQUEST, tid, nullptr,
		reinterpret_cast<const uint8_t *>(key), std::strlen(key), !(f & 0x20) || wrong_key, 0x00, 5,
		STUN_ATTR_USERNAME, user, STUN_ATTR_PRIORITY, (f & 0x10) && !wrong_key ? nullptr : &prio,
		STUN_ATTR_CONTROLLED, controlled ? &tb : nullptr, STUN_ATTR_CONTROLLING, controlling ? &tb : nullptr,
		STUN_ATTR_USE_CAND, (f & 8) ? &present : nullptr));
	deliver(c, &src, mb);
	mem_deref(mb);
}

// A response to one of our checks, picked by index among those sent.
void step_response(Reader &in)
{
	const uint8_t k = in.u8(), kind = in.u8(), m = in.u8();
	if (run->sent.empty())
		return;
	const Sent s = run->sent[run->sent.size() - 1 - k % run->sent.size()];
	Comp *c = nullptr;
	for (unsigned i = 0; i < run->ncomps; ++i) {
		if (run->comps[i].id == s.compid)
			c = &run->comps[i];
	}
	if (!c)
		return;

	uint8_t tid[STUN_TID_SIZE];
	std::memcpy(tid, s.tid, sizeof(tid));
	if ((m & 0xc0) == 0xc0)
		tid[0] ^= 0x5a;
	struct sa mapped = c->local;
	if (m & 3) {
		fuzz_check(sa_set_str(&mapped, kMappedIps[(m >> 2) & 1], static_cast<uint16_t>(40000 + (m & 3))));
	}
	const char *pwd = kRpwds[(m & 0x30) == 0x30 ? (run->rpwd + 1) % 3 : run->rpwd];
	struct stun_errcode ec = {};
	const struct stun_errcode *ecp = nullptr;
	uint8_t cls = STUN_CLASS_SUCCESS_RESP;
	switch (kind % 6) {
	case 0:
	case 1:
		break;
	case 2:
		ec = {487, const_cast<char *>("Role Conflict")};
		ecp = &ec;
		cls = STUN_CLASS_ERROR_RESP;
		break;
	case 3:
		ec = {400, const_cast<char *>("Bad Request")};
		ecp = &ec;
		cls = STUN_CLASS_ERROR_RESP;
		break;
	case 4:
		// An error response without ERROR-CODE.
		cls = STUN_CLASS_ERROR_RESP;
		break;
	case 5:
		ec = {static_cast<uint16_t>(300 + m), const_cast<char *>("Other")};
		ecp = &ec;
		cls = STUN_CLASS_ERROR_RESP;
		break;
	}
	const bool with_xma = cls == STUN_CLASS_SUCCESS_RESP && kind % 6 == 0;
	struct mbuf *mb = mbuf_alloc(512);
	fuzz_check(!mb);
	fuzz_check(stun_msg_encode(mb, STUN_METHOD_BINDING, cls, tid, ecp, reinterpret_cast<const uint8_t *>(pwd),
		std::strlen(pwd), true, 0x00, 1, STUN_ATTR_XOR_MAPPED_ADDR, with_xma ? &mapped : nullptr));
	struct sa src = s.dst;
	if ((m & 0xc0) == 0x40)
		remote_addr(&src, m);
	deliver(*c, &src, mb);
	mem_deref(mb);
}

void step_local(Reader &in)
{
	const uint8_t op = in.u8(), arg = in.u8();
	struct icem *icem = run->icem;
	switch (op % 14) {
	case 0:
		run->reported_since_start = false;
		(void)icem_conncheck_start(icem);
		break;
	case 1:
		ice_candpair_set_states(icem);
		break;
	case 2:
		icem_conncheck_schedule_check(icem);
		break;
	case 3:
		run->rufrag = arg % 3;
		(void)icem_sdp_decode(icem, ice_attr_ufrag, kRufrags[run->rufrag]);
		break;
	case 4:
		run->rpwd = arg % 3;
		(void)icem_sdp_decode(icem, ice_attr_pwd, kRpwds[run->rpwd]);
		break;
	case 5:
		// Restart: new credentials and candidates, checks again.
		run->rufrag = (run->rufrag + 1) % 3;
		run->rpwd = (run->rpwd + 1) % 3;
		(void)icem_sdp_decode(icem, ice_attr_ufrag, kRufrags[run->rufrag]);
		(void)icem_sdp_decode(icem, ice_attr_pwd, kRpwds[run->rpwd]);
		step_candidate(in);
		run->reported_since_start = false;
		(void)icem_conncheck_start(icem);
		break;
	case 6:
		ice_switch_local_role(icem);
		break;
	case 7:
		icem_set_lrole(icem, arg & 1 ? ICE_ROLE_CONTROLLED : ICE_ROLE_CONTROLLING);
		break;
	case 8:
		(void)ice_sdp_decode(icem, arg & 1 ? ice_attr_lite : ice_attr_mismatch, nullptr);
		break;
	case 9:
		icem_update(icem);
		break;
	case 10: {
		struct sa a;
		remote_addr(&a, arg);
		(void)icem_verify_support(icem, 1 + (arg >> 7), &a);
		break;
	}
	case 11:
		(void)icem_comps_set_default_cand(icem);
		(void)icem_cand_redund_elim(icem);
		break;
	case 12:
		icem_comp_keepalive(icem_comp_find(icem, 1 + (arg & 1)), arg & 2);
		break;
	case 13:
		run->released = true;
		run->icem = static_cast<struct icem *>(mem_deref(run->icem));
		break;
	}
}

void check_consistent()
{
	struct icem *icem = run->icem;
	for (const struct list *l : {icem_checkl(icem), icem_validl(icem)}) {
		for (struct le *le = list_head(l); le; le = le->next) {
			const auto *cp = static_cast<const struct ice_candpair *>(le->data);
			if (!cp || !cp->lcand || !cp->rcand || !cp->comp || cp->icem != icem)
				fail("a pair without candidates, component or session");
			if (cp->lcand->compid != cp->rcand->compid)
				fail("a pair across components");
		}
	}
	const int role = icem_lrole(icem);
	if (role != ICE_ROLE_CONTROLLING && role != ICE_ROLE_CONTROLLED)
		fail("the local role left both roles");
}

void setup_once()
{
	if (base_init())
		std::abort();
	dbg_init(DBG_EMERG, 0);
}

void start(Run &r, uint8_t conf)
{
	r.release_in_handler = conf & 0x10;
	r.ncomps = (conf & 2) ? 2 : 1;
	static const uint32_t rcs[] = {1, 2, 4, 7};
	fuzz_check(icem_alloc(&r.icem, (conf & 1) ? ICE_ROLE_CONTROLLED : ICE_ROLE_CONTROLLING, 17, 0, kTiebrk, kLufrag,
		kLpwd, check_handler, &r));
	struct ice_conf ic = *icem_conf(r.icem);
	ic.rc = rcs[(conf >> 5) & 3];
	fuzz_check(icem_set_conf(r.icem, &ic));
	icem_set_name(r.icem, "fuzz");
	for (unsigned i = 0; i < r.ncomps; ++i) {
		Comp &c = r.comps[i];
		c.id = i + 1;
		struct sa any;
		fuzz_check(sa_set_str(&any, "127.0.0.1", 0));
		fuzz_check(udp_listen(&c.us, &any, nullptr, nullptr));
		fuzz_check(udp_local_get(c.us, &c.local));
		fuzz_check(udp_register_helper(&c.cap, c.us, 100, capture_send, nullptr, &c));
		fuzz_check(icem_comp_add(r.icem, c.id, c.us));
		fuzz_check(icem_lcand_add_base(r.icem, ICE_CAND_TYPE_HOST, c.id, 65535, "lo", 17, &c.local));
		struct ice_cand *host = icem_cand_find(icem_lcandl(r.icem), c.id, nullptr);
		if (conf & 4) {
			struct sa srflx;
			fuzz_check(sa_set_str(&srflx, "203.0.113.5", static_cast<uint16_t>(7000 + i)));
			fuzz_check(icem_lcand_add(r.icem, host, ICE_CAND_TYPE_SRFLX, &srflx));
		}
		if (conf & 8) {
			struct sa relay;
			fuzz_check(sa_set_str(&relay, "203.0.113.9", static_cast<uint16_t>(9000 + i)));
			fuzz_check(icem_lcand_add_base(r.icem, ICE_CAND_TYPE_RELAY, c.id, 1, nullptr, 17, &relay));
		}
	}
	fuzz_check(icem_comps_set_default_cand(r.icem));
	fuzz_check(icem_sdp_decode(r.icem, ice_attr_ufrag, kRufrags[0]));
	fuzz_check(icem_sdp_decode(r.icem, ice_attr_pwd, kRpwds[0]));
}

void stop(Run &r)
{
	if (!r.released) {
		r.released = true;
		r.icem = static_cast<struct icem *>(mem_deref(r.icem));
	}
	for (unsigned i = 0; i < r.ncomps; ++i) {
		Comp &c = r.comps[i];
		if (mem_nrefs(c.us) != 1)
			fail("a socket is still held after the session went");
		c.cap = static_cast<struct udp_helper *>(mem_deref(c.cap));
		c.us = static_cast<struct udp_sock *>(mem_deref(c.us));
	}
	if (tmrl_count(base_tmrl_get()))
		fail("a timer runs after the session went");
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
	for (int steps = 0; in.more() && steps < 300 && !r.released; ++steps) {
		const uint8_t op = in.u8() % 8;
		switch (op) {
		case 0:
			step_candidate(in);
			break;
		case 1:
		case 2:
			step_remote_check(in);
			break;
		case 3:
		case 4:
			step_response(in);
			break;
		case 5:
			step_local(in);
			break;
		default:
			advance(kSteps[in.u8() % (sizeof(kSteps) / sizeof(kSteps[0]))]);
			break;
		}
		if (!r.released)
			check_consistent();
	}
	stop(r);
	run = nullptr;
	return 0;
}
