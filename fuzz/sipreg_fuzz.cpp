// Fuzzes registration clients through a sequence of steps driven by a
// hostile registrar. Each input runs on a fresh stack with a UDP transport;
// the registrar is a discard port on loopback: what the clients send is read
// back through the trace handler, so that the registrar's responses match
// the REGISTER in flight (Via, tags, Call-ID, CSeq) most of the time.
//
// Input: two bytes that make the first client (as a new client's action
// arguments below), then a sequence of steps, each an opcode byte
// and its argument bytes (missing bytes read as 0):
//   0..3  registrar response to one of the recent REGISTERs: index back,
//         status, flags, variant (< 0xc0 in flags matches the transaction,
//         otherwise one field goes wrong)
//   4..5  local action: slot, action, argument (a new client takes one
//         more byte)
//   6     time passes: table index
//   7     raw datagram: length, bytes
// Time is the stack's own clock, moved forward by the steps alone. At the
// end every client is released, time runs out for every exchange and the
// stack goes; nothing may stay.
//
// Checks: the response handler never runs after its client was released or
// abandoned; a released client sends only un-REGISTERs (expires 0), and
// none at all when it was neither registered nor waiting for a response;
// every released client ends once its exchanges are over; a paused client
// sends nothing; one that asks for a binding always has a REGISTER in flight
// or scheduled, within 30 minutes after a failure; a forgotten binding stays
// forgotten; no timer is left.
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
#include <base/sip/msg.h>
#include <base/sip/sip.h>
#include <base/sip/transp.h>
#include <base/sipreg.h>
#include <base/tmr.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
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
	std::fprintf(stderr, "sipreg_fuzz: %s\n", what);
	std::abort();
}

using fuzz::Reader;

struct Slot;

// What the owner of one client sees; lives until the input ends.
struct Owner {
	Slot *slot = nullptr; // null once the owner let go
	bool released = false;
	bool abandoned = false;
	bool quiet = false; // neither registered nor waiting at release
	uint32_t last_cseq = 0;
	uint8_t in_handler = 0; // what the response handler does (see resp_h)
	bool veto = false;
	bool paused = false;        // maintenance paused by its owner
	bool unregistering = false; // switched to expires 0
	bool idle = true;           // nothing sent since alloc, a veto or a refused send
	bool extra_failure = false; // the owner added a failure itself
	bool forgot = false;
};

struct Slot {
	struct sipreg *reg = nullptr;
	Owner *owner = nullptr;
};

// A REGISTER a client sent, kept for the registrar's response.
struct Sent {
	std::string vias, from, to, callid, cseq, contact;
};

struct Run {
	struct sip *sip = nullptr;
	struct sa laddr;
	struct sa peer;
	Slot slots[2];
	std::vector<Sent> sent;
	std::vector<std::unique_ptr<Owner>> owners;
	uint32_t serial = 0;
	int depth = 0; // handler nesting
};

Run *run;
struct sa discard_addr;

using fuzz::collect_via;
using fuzz::hdr_text;
using fuzz::pl_str;

void trace_h(bool sent, enum sip_transp, const struct sa *, const struct sa *, const uint8_t *pkt, size_t len, void *)
{
	static const bool show = getenv("SIPREG_FUZZ_TRACE") != nullptr;
	if (show)
		std::fprintf(stderr, "%s %.*s\n", sent ? "->" : "<-", static_cast<int>(len),
			reinterpret_cast<const char *>(pkt));
	if (!sent || !run)
		return;
	struct mbuf *mb = mbuf_alloc(len + 1);
	if (!mb)
		return;
	(void)mbuf_write_mem(mb, pkt, len);
	mb->pos = 0;
	struct sip_msg *msg = nullptr;
	const int err = sip_msg_decode(&msg, mb);
	mem_deref(mb);
	if (err)
		return;
	if (!msg->req || pl_strcmp(&msg->met, "REGISTER")) {
		mem_deref(msg);
		return;
	}
	Sent r;
	(void)sip_msg_hdr_apply(msg, true, SIP_HDR_VIA, collect_via, &r.vias);
	r.from = hdr_text(msg, SIP_HDR_FROM);
	r.to = hdr_text(msg, SIP_HDR_TO);
	r.callid = pl_str(msg->callid);
	r.cseq = hdr_text(msg, SIP_HDR_CSEQ);
	r.contact = hdr_text(msg, SIP_HDR_CONTACT);

	// Every client names itself in an extra header.
	Owner *o = nullptr;
	const struct sip_hdr *id = sip_msg_xhdr(msg, "X-Fuzz");
	if (id) {
		const uint32_t n = pl_u32(&id->val);
		if (n < run->owners.size())
			o = run->owners[n].get();
	}
	if (o && msg->cseq.num > o->last_cseq) {
		o->last_cseq = msg->cseq.num;
		o->idle = false;
		if (o->paused && !o->released)
			fail("a paused client sent a REGISTER");
		if (o->released) {
			if (o->quiet)
				fail("a released client with nothing to end sent a REGISTER");
			const size_t at = r.contact.find(";expires=");
			if (at == std::string::npos || strtoul(r.contact.c_str() + at + 9, nullptr, 10) != 0)
				fail("a released client asked for a binding");
		}
	}
	// Retransmissions add nothing new.
	const bool again = !run->sent.empty() && run->sent.back().callid == r.callid && run->sent.back().cseq == r.cseq;
	if (!again && run->sent.size() >= 8)
		run->sent.erase(run->sent.begin());
	if (!again)
		run->sent.push_back(std::move(r));
	mem_deref(msg);
}

// Hands bytes to the stack as a datagram from the registrar.
void deliver(const std::string &text)
{
	struct mbuf *mb = mbuf_alloc(text.size() + 1);
	if (!mb)
		return;
	(void)mbuf_write_mem(mb, reinterpret_cast<const uint8_t *>(text.data()), text.size());
	mb->pos = 0;
	struct sip_msg *msg = nullptr;
	struct sip_transport *tr = sip_transp_find(run->sip, SIP_TRANSP_UDP, AF_INET, &discard_addr);
	if (tr && mbuf_get_left(mb) >= 5 && !sip_msg_decode(&msg, mb)) {
		msg->sock = mem_ref(tr->sock);
		msg->src = run->peer;
		msg->dst = tr->laddr;
		msg->tp = SIP_TRANSP_UDP;
		if (!sip_datagram_body(msg))
			sip_recv(run->sip, msg, 0);
		mem_deref(msg);
	}
	mem_deref(mb);
}

void let_go(Slot &s);

void resp_h(int err, const struct sip_msg *msg, void *arg)
{
	(void)err;
	(void)msg;
	auto *o = static_cast<Owner *>(arg);
	if (o->released)
		fail("response handler after release");
	if (o->abandoned)
		fail("response handler after abandon");
	if (err == RV_ECANCELED)
		o->idle = true; // a vetoed challenge schedules nothing
	Slot *s = o->slot;
	if (!s || run->depth > 2)
		return;
	++run->depth;
	// What an owner may do from inside its handler.
	switch (o->in_handler & 7) {
	case 1:
		if (err || (msg && msg->scode >= 300))
			let_go(*s);
		break;
	case 2:
		if (msg && msg->scode < 300)
			let_go(*s);
		break;
	case 3:
		(void)sipreg_retry_now(s->reg);
		break;
	case 4:
		if (msg && msg->scode < 300 && !o->unregistering) {
			o->unregistering = true;
			o->paused = false;
			sipreg_unregister(s->reg);
		}
		break;
	case 5:
		if ((err || (msg && msg->scode >= 300)) && !sipreg_request_pending(s->reg)) {
			o->abandoned = true;
			o->paused = false;
			if (sipreg_abandon(s->reg))
				o->abandoned = false;
		}
		break;
	case 6:
		if (!sipreg_maintenance_pause(s->reg))
			o->paused = true;
		break;
	case 7:
		let_go(*s);
		break;
	}
	--run->depth;
}

int auth_h(char **user, char **pass, const char *, void *)
{
	int err = str_dup(user, "alice");
	return err ? err : str_dup(pass, "secret");
}

bool challenge_h(const struct sip_msg *, void *arg)
{
	auto *o = static_cast<Owner *>(arg);
	if (o->released)
		fail("challenge handler after release");
	return o->veto;
}

void let_go(Slot &s)
{
	Owner *o = s.owner;
	if (!o)
		return;
	o->quiet = !sipreg_registered(s.reg) && !sipreg_request_pending(s.reg);
	o->released = true;
	o->slot = nullptr;
	s.owner = nullptr;
	struct sipreg *reg = s.reg;
	s.reg = nullptr;
	mem_deref(reg);
}

void open_client(Slot &s, uint8_t arg, uint8_t more)
{
	static const uint32_t expires[] = {3600, 60, 1, 0, 600, 4294967295u, 30, 86400};
	run->owners.push_back(std::make_unique<Owner>());
	Owner *o = run->owners.back().get();
	o->in_handler = more & 7;
	o->veto = (more & 8) != 0;
	char uri[96];
	(void)base_snprintf(uri, sizeof(uri), "sip:%J", &run->peer);
	const int err = sipreg_alloc(&s.reg, run->sip, uri, "sip:alice@reg.fuzz", "Alice", "sip:alice@reg.fuzz",
		expires[arg & 7], "alice", nullptr, 0, (arg & 8) ? 1 : 0, (arg & 0x10) ? nullptr : auth_h, nullptr,
		false, resp_h, o, (arg & 0x20) ? "+sip.instance=\"<urn:uuid:1>\"" : nullptr,
		(arg & 0x40) ? "X-Fuzz: %zu\r\nX-Extra: 1\r\n" : "X-Fuzz: %zu\r\n", run->owners.size() - 1);
	if (err) {
		o->released = true;
		s.reg = nullptr;
		return;
	}
	s.owner = o;
	o->slot = &s;
	o->unregistering = expires[arg & 7] == 0;
	if (more & 0x80)
		(void)sipreg_set_challenge_handler(s.reg, challenge_h, o);
	if (more & 0x10)
		(void)sipreg_set_fbregint(s.reg, (more & 0x20) ? 1 : 120);
	if (more & 0x40)
		(void)sipreg_set_rwait(s.reg, (more & 8) ? 5 : 95);
	if (arg & 0x80)
		(void)sipreg_send(s.reg);
}

// Read-outs on every step: none of them may trip over any state.
void read_outs(const Slot &s)
{
	if (!s.reg)
		return;
	(void)sipreg_request_pending(s.reg);
	(void)sipreg_request_generation(s.reg);
	(void)sipreg_retry_scheduled(s.reg);
	(void)sipreg_retry_in_ms(s.reg);
	(void)sipreg_registered(s.reg);
	(void)sipreg_failed(s.reg);
	(void)sipreg_proxy_expires(s.reg);
	char buf[128];
	(void)base_snprintf(buf, sizeof(buf), "%J", sipreg_laddr(s.reg));
	const struct sa *b = sipreg_bound_laddr(s.reg);
	if (b)
		(void)base_snprintf(buf, sizeof(buf), "%J", b);
	(void)sipreg_contact_listings(s.reg);
	(void)sipreg_route_binding(s.reg);

	// While it asks for a binding, a client always has its next attempt
	// in flight or scheduled, and failures are retried within 30 minutes.
	const Owner *o = s.owner;
	if (o->forgot && sipreg_registered(s.reg))
		fail("a client that forgot its binding says it is registered");
	if (o->abandoned || o->paused || o->unregistering || o->idle)
		return;
	const bool pending = sipreg_request_pending(s.reg);
	const bool scheduled = sipreg_retry_scheduled(s.reg);
	if (!pending && !scheduled)
		fail("a client asking for a binding has nothing in flight and nothing scheduled");
	if (!pending && sipreg_failed(s.reg) && !o->extra_failure && sipreg_retry_in_ms(s.reg) > 1801200)
		fail("a failed client waits more than 30 minutes");
}

void local_action(Reader &in)
{
	Slot &s = run->slots[in.u8() & 1];
	const uint8_t act = in.u8();
	const uint8_t arg = in.u8();
	static const bool show = getenv("SIPREG_FUZZ_TRACE") != nullptr;
	if (show)
		std::fprintf(stderr, "** slot %d action %d arg %u\n", static_cast<int>(&s - run->slots), act % 13, arg);
	if (act % 13 == 0) {
		if (!s.reg)
			open_client(s, arg, in.u8());
		return;
	}
	if (act % 13 == 12) {
		// A network change: the transports go and come back on a new port.
		struct sa local;
		fuzz_check(sa_set_str(&local, "127.0.0.1", 0));
		sip_transp_flush(run->sip);
		fuzz_check(sip_transp_add(run->sip, SIP_TRANSP_UDP, &local));
		return;
	}
	if (!s.reg)
		return;
	switch (act % 13) {
	case 1:
		if (sipreg_send(s.reg) && !sipreg_request_pending(s.reg) && !sipreg_retry_scheduled(s.reg))
			s.owner->idle = true;
		break;
	case 2:
		s.owner->unregistering = true;
		s.owner->paused = false;
		sipreg_unregister(s.reg);
		break;
	case 3:
		++run->depth;
		(void)sipreg_retry_now(s.reg);
		--run->depth;
		break;
	case 4:
		if (!sipreg_maintenance_pause(s.reg))
			s.owner->paused = true;
		break;
	case 5: {
		Owner *o = s.owner;
		const bool was = o->paused;
		o->paused = false;
		++run->depth;
		const int err = sipreg_maintenance_resume(s.reg);
		--run->depth;
		if (err == RV_EINVAL || err == RV_ECANCELED || err == RV_EALREADY)
			o->paused = was;
		break;
	}
	case 6:
		sipreg_forget_binding(s.reg);
		s.owner->forgot = true;
		break;
	case 7:
		if (!sipreg_abandon(s.reg)) {
			s.owner->abandoned = true;
			s.owner->paused = false;
		}
		break;
	case 8:
		let_go(s);
		break;
	case 9:
		(void)sipreg_set_rwait(s.reg, arg);
		break;
	case 10:
		(void)sipreg_set_fbregint(s.reg, arg);
		break;
	case 11:
		sipreg_incfailc(s.reg);
		s.owner->extra_failure = true;
		break;
	}
}

struct Status {
	uint16_t code;
	const char *reason;
};
const Status statuses[] = {
	{100, "Trying"},
	{180, "Ringing"},
	{200, "OK"},
	{202, "Accepted"},
	{200, "OK"},
	{302, "Moved Temporarily"},
	{401, "Unauthorized"},
	{407, "Proxy Authentication Required"},
	{401, "Unauthorized"},
	{403, "Forbidden"},
	{404, "Not Found"},
	{408, "Request Timeout"},
	{423, "Interval Too Brief"},
	{423, "Interval Too Brief"},
	{480, "Temporarily Unavailable"},
	{500, "Server Internal Error"},
	{503, "Service Unavailable"},
	{504, "Server Time-out"},
	{600, "Busy Everywhere"},
	{603, "Decline"},
};

const char *const expires_values[] = {
	"0", "1", "30", "60", "3600", "4294967295", "4294967296", "99999999999999999999", "-1", "abc", "7200", "2"};

const char *const challenges[] = {
	"Digest realm=\"fuzz\", nonce=\"n%u\", qop=\"auth\"",
	"Digest realm=\"fuzz\", nonce=\"n%u\", stale=true, qop=\"auth\"",
	"Digest realm=\"fuzz\", nonce=\"n%u\"",
	"Digest realm=\"fuzz\", nonce=\"n%u\", algorithm=SHA-256, qop=\"auth,auth-int\"",
	"Digest realm=\"fuzz\", nonce=\"n%u\", algorithm=MD5-sess, qop=\"auth-int\"",
	"Digest realm=\"fuzz\", algorithm=XYZ, nonce=\"n%u\"",
	"Basic realm=\"fuzz%u\"",
	"Digest nonce=\"n%u\", opaque=\"\", qop=\"\"",
};

const char *const min_expires[] = {"0", "1", "60", "3600", "4294967295", "99999999999", "x", ""};

void peer_response(Reader &in)
{
	const uint8_t back = in.u8();
	const Status &st = statuses[in.u8() % (sizeof(statuses) / sizeof(statuses[0]))];
	const uint8_t flags = in.u8();
	const uint8_t var = in.u8();
	if (run->sent.empty())
		return;
	const Sent r = run->sent[run->sent.size() - 1 - back % run->sent.size()];
	const int wrong = flags >= 0xc0 ? flags % 4 : -1;
	char buf[256];
	char addr[80];
	(void)base_snprintf(addr, sizeof(addr), "%J", &run->peer);

	(void)base_snprintf(buf, sizeof(buf), "SIP/2.0 %u %s\r\n", st.code, st.reason);
	std::string m = buf;
	std::string vias = r.vias;
	if (wrong == 0) {
		const size_t b = vias.find("branch=");
		if (b != std::string::npos)
			vias.insert(b + 7, "x");
	}
	if (flags & 0x20) {
		// The registrar saw another source address.
		// The registrar fills in the rport the client left empty.
		size_t eol = vias.find("\r\n");
		const size_t rp = vias.find(";rport");
		if (rp != std::string::npos && rp < eol && (vias[rp + 6] == ';' || vias[rp + 6] == '\r')) {
			vias.erase(rp, 6);
			eol -= 6;
		}
		if (eol != std::string::npos)
			vias.insert(eol, (flags & 0x10) ? ";received=192.0.2.7;rport=5099" : ";received=127.0.0.1");
	}
	m += vias;
	m += "From: " + r.from + "\r\n";
	m += "To: " + r.to + (st.code > 100 && r.to.find("tag=") == std::string::npos ? ";tag=reg" : "") + "\r\n";
	m += "Call-ID: " + (wrong == 1 ? std::string("other@fuzz") : r.callid) + "\r\n";
	std::string cseq = r.cseq;
	if (wrong == 2)
		cseq = "1 REGISTER";
	if (wrong == 3)
		cseq = "7 OPTIONS";
	m += "CSeq: " + cseq + "\r\n";

	const char *ev = expires_values[var % 12];
	if (st.code >= 200 && st.code < 300) {
		// Our Contact as it was sent, without its own expires.
		std::string ours = r.contact;
		const size_t gt = ours.find('>');
		if (gt != std::string::npos)
			ours.erase(gt + 1);
		switch ((flags >> 2) & 3) {
		case 0:
			m += "Contact: " + ours + ";expires=" + ev + "\r\n";
			break;
		case 1: // ours without a parameter and another binding
			m += "Contact: <sip:bob@192.0.2.1>;expires=60, " + ours + "\r\n";
			break;
		case 2: // as the registrar saw us, plus an old binding of ours
			m += "Contact: <sip:alice@192.0.2.7:5099>;expires=" + std::string(ev) + "\r\n";
			m += "Contact: " + ours + ";expires=3600\r\n";
			if (var & 0x10) {
				std::string other = ours;
				const size_t colon = other.rfind(':');
				if (colon != std::string::npos)
					other.insert(colon + 1, "1");
				m += "Contact: " + other + ";expires=20\r\n";
			}
			break;
		case 3: // nothing of ours
			if (var & 0x10)
				m += "Contact: <sip:alice@[::1]:5060;transport=tcp>;expires=99\r\n";
			break;
		}
		if (flags & 2) {
			m += std::string("Expires: ") + expires_values[(var >> 4) % 12] + "\r\n";
		}
		if (var & 0x20)
			m += "Require: outbound\r\n" + std::string((var & 0x40) ? "Flow-Timer: " : "Flow-Timer: 0") +
			     ((var & 0x40) ? expires_values[var % 12] : "") + "\r\n";
		if (var & 0x80)
			m += std::string("Service-Route: <sip:sr@") + addr + ";lr>\r\nPath: <sip:path@" + addr +
			     ";lr;ob>\r\n";
	} else if (st.code == 401 || st.code == 407) {
		const char *h = st.code == 401 ? "WWW-Authenticate: " : "Proxy-Authenticate: ";
		if (!(flags & 2)) {
			(void)base_snprintf(buf, sizeof(buf), challenges[var % 8], (flags & 1) ? 0 : ++run->serial);
			m += h + std::string(buf) + "\r\n";
		}
		if (var & 0x40) {
			(void)base_snprintf(buf, sizeof(buf), challenges[(var >> 3) % 8], ++run->serial);
			m += h + std::string(buf) + "\r\n";
		}
	} else if (st.code == 423) {
		if (!(flags & 2))
			m += std::string("Min-Expires: ") + min_expires[var % 8] + "\r\n";
	} else if (st.code >= 300 && st.code < 400) {
		m += std::string("Contact: <sip:alice@") + addr + ">\r\n";
	} else if (st.code >= 500 && (flags & 2)) {
		m += std::string("Retry-After: ") + expires_values[var % 12] + "\r\n";
	}
	m += "Content-Length: 0\r\n\r\n";
	deliver(m);
}

// Runs the timers due within ms, one expiry at a time.
void advance(uint64_t ms)
{
	fuzz::advance_clock(ms, [] { tmr_poll(base_tmrl_get()); });
}

const uint32_t steps_ms[] = {1, 100, 500, 1000, 4000, 16000, 33000, 65000, 300000, 900000, 3600000, 86400000};

void setup_once()
{
	if (base_init())
		std::abort();
	dbg_init(DBG_EMERG, 0);
	fuzz::open_discard(&discard_addr, fail);
}

void start(Run &r)
{
	fuzz_check(sip_alloc(&r.sip, nullptr, 16, 16, 16, "fuzz", nullptr, nullptr));
	fuzz_check(sip_ctrans_init(r.sip, 16));
	sip_set_trace_handler(r.sip, trace_h);
	struct sa local;
	fuzz_check(sa_set_str(&local, "127.0.0.1", 0));
	fuzz_check(sip_transp_add(r.sip, SIP_TRANSP_UDP, &local));
	fuzz_check(sip_transp_laddr(r.sip, &r.laddr, SIP_TRANSP_UDP, nullptr));
	r.peer = discard_addr;
}

void stop(Run &r, uint32_t base_refs)
{
	for (Slot &s : r.slots)
		let_go(s);
	// Every exchange runs out (the transaction time-out is 32 s).
	for (int i = 0; i < 8; ++i)
		advance(65000);
	if (mem_nrefs(r.sip) != base_refs)
		fail("a released client is still alive after its exchanges ended");
	sip_close(r.sip, true);
	if (mem_nrefs(r.sip) != 1)
		fail("the stack is still held after the clients went");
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
	start(r);
	const uint32_t base_refs = mem_nrefs(r.sip);
	const uint8_t conf = in.u8();
	open_client(r.slots[0], conf, in.u8());
	for (int steps = 0; in.more() && steps < 200; ++steps) {
		const uint8_t op = in.u8() % 8;
		if (op <= 3) {
			peer_response(in);
		} else if (op <= 5) {
			local_action(in);
		} else if (op == 6) {
			advance(steps_ms[in.u8() % (sizeof(steps_ms) / sizeof(steps_ms[0]))]);
		} else {
			const size_t n = in.u8();
			std::string raw;
			for (size_t i = 0; i < n && in.more(); ++i)
				raw.push_back(static_cast<char>(in.u8()));
			deliver(raw);
		}
		for (const Slot &s : r.slots)
			read_outs(s);
	}
	stop(r, base_refs);
	run = nullptr;
	return 0;
}
