// The SIP request engine on loopback: request building, transport choice,
// numeric targets with route health, failover, completion, cancellation and
// close; the NAPTR/SRV/A walk against dnsmasq; the target list saved across
// a challenge; retries after a lost bound flow.
#include "../src/sip/request_priv.h"
#include "dnsmasq_peer.h"
#include "http_testutil.h"
#include "sip_testutil.h"
#include "test_support.h"

#include <base/afam.h>
#include <base/dns.h>
#include <base/errnum.h>
#include <base/hash.h>
#include <base/mem.h>
#include <base/sip/auth.h>
#include <base/sip/ctrans.h>
#include <base/sip/dialog.h>
#include <base/sip/msg.h>
#include <base/sip/request.h>
#include <base/sip/route.h>
#include <base/sip/sip.h>
#include <base/tcp.h>
#include <base/tls.h>
#include <base/udp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

// The dialogs use this as their From URI and policy_id() hashes the same bytes, so both must go on
// using this one string.
const char *const kFromUri = "sip:alice@example.test";

// Lines of a message that start with name (e.g. "Via: ").
std::vector<std::string> lines_of(const std::string &msg, const std::string &name)
{
	// Looks at the start line and the headers and stops at the blank line, so text in a body is
	// not matched. The prefix is compared with case, and the lines come back in message order,
	// without their line breaks.
	std::vector<std::string> out;
	size_t p = 0;
	while (p < msg.size()) {
		const size_t e = msg.find("\r\n", p);
		if (e == std::string::npos || e == p)
			break;
		std::string line = msg.substr(p, e - p);
		if (line.rfind(name, 0) == 0)
			out.push_back(line);
		p = e + 2;
	}
	return out;
}

// A response to req: Via, From, Call-ID and CSeq copied, To tagged.
std::string response_to(
	const std::string &req, int code, const std::string &extra = "", const std::string &contact = "")
{
	// The Via lines are copied in order because the client finds its transaction by the branch of
	// the topmost one. From, Call-ID and CSeq go back unchanged.
	std::string m = "SIP/2.0 " + std::to_string(code) + " Reason\r\n";
	for (const auto &v : lines_of(req, "Via: "))
		m += v + "\r\n";
	for (const auto &t : lines_of(req, "To: "))
		m += t + ";tag=b1\r\n";
	for (const char *h : {"From: ", "Call-ID: ", "CSeq: "})
		for (const auto &l : lines_of(req, h))
			m += l + "\r\n";
	if (!contact.empty())
		m += "Contact: <" + contact + ">\r\n";
	// Goes in as it is, so it has to consist of whole header lines, each with its line break at
	// the end.
	m += extra;
	m += "Content-Length: 0\r\n\r\n";
	return m;
}

// Takes the text up to the first space. A response gives "SIP/2.0" and so does not count as a
// request of some method.
std::string method_of(const std::string &msg)
{
	return msg.substr(0, msg.find(' '));
}

// A scripted UDP peer: records what it receives, answers on request.
struct UdpPeer {
	struct udp_sock *us = nullptr;
	struct sa addr;
	std::vector<std::string> rx;
	// Runs in step with rx: entry i is the sender of message i. reply() depends on that, so the
	// two have to be cleared together.
	std::vector<struct sa> src;

	// With port 0 the system picks a free port, and addr is read back to learn it. A fixed port
	// lets several peers share one port number on different loopback addresses.
	explicit UdpPeer(const char *ip, uint16_t port = 0)
	{
		struct sa local;
		EXPECT_EQ(0, sa_set_str(&local, ip, port));
		EXPECT_EQ(0, udp_listen(&us, &local, recv_h, this));
		EXPECT_EQ(0, udp_local_get(us, &addr));
	}
	~UdpPeer() { mem_deref(us); }
	// The socket calls back with a pointer to this object and the destructor releases the socket,
	// so a copy would be called at the wrong place and release it twice.
	UdpPeer(const UdpPeer &) = delete;
	UdpPeer &operator=(const UdpPeer &) = delete;

	static void recv_h(const struct sa *from, struct mbuf *mb, void *arg)
	{
		auto *p = static_cast<UdpPeer *>(arg);
		p->rx.emplace_back(reinterpret_cast<const char *>(mbuf_buf(mb)), mbuf_get_left(mb));
		p->src.push_back(*from);
	}

	// Counts retransmissions as well, so a test that waits for a request may see more than one of
	// it.
	size_t count(const std::string &method) const
	{
		size_t n = 0;
		for (const auto &m : rx)
			n += method_of(m) == method;
		return n;
	}

	// The pointer leads into rx and is good until the next datagram arrives or rx is cleared.
	const std::string *last(const std::string &method) const
	{
		for (auto it = rx.rbegin(); it != rx.rend(); ++it)
			if (method_of(*it) == method)
				return &*it;
		return nullptr;
	}

	// Answers the newest message with this method, which lets a test reply to a CANCEL and then to
	// the INVITE before it. The answer goes to the address that message came from. If there is
	// none, the test fails instead of waiting for a response that was not sent.
	void reply(const std::string &method, int code, const std::string &extra = "")
	{
		for (size_t i = rx.size(); i-- > 0;) {
			if (method_of(rx[i]) != method)
				continue;
			struct mbuf *mb = siptest::to_mbuf(response_to(rx[i], code, extra));
			EXPECT_EQ(0, udp_send(us, &src[i], mb));
			mem_deref(mb);
			return;
		}
		ADD_FAILURE() << "no " << method << " to answer";
	}

	uint16_t port() const { return sa_port(&addr); }
};

// What a response handler saw.
struct Outcome {
	// Has to be set before a request is sent, as the handler asks the stack for details. start()
	// sets it; a test that puts a new Client in place must set it again.
	struct sip *sip = nullptr;
	// Error and status code of each call; the status is 0 if the handler got no message.
	std::vector<std::pair<int, uint16_t>> calls;
	bool never_sent = false;
	uint64_t hold = 0;
	uint64_t hold_again = 0;

	static void h(int err, const struct sip_msg *msg, void *arg)
	{
		auto *o = static_cast<Outcome *>(arg);
		o->calls.emplace_back(err, msg ? msg->scode : 0);
		// The stack's answers below concern the end of a request, so a provisional response is
		// recorded and nothing else.
		if (msg && msg->scode < 200)
			return;
		o->never_sent = sip_resp_never_sent(o->sip);
		// Read twice on purpose: the first read takes the value and resets it, so the second has
		// to be 0.
		o->hold = sip_route_hold_refusal_ms(o->sip);
		o->hold_again = sip_route_hold_refusal_ms(o->sip);
	}

	// True once the latest call brought an error or a status of 200 or more; a 180 alone leaves it
	// false.
	bool final() const { return !calls.empty() && (calls.back().first || calls.back().second >= 200); }
	// Without a call it gives -1 and 0, a pair that no test expects.
	std::pair<int, uint16_t> last() const { return calls.empty() ? std::make_pair(-1, (uint16_t)0) : calls.back(); }
};

// Adds a Contact line naming the local address, and optionally the body.
struct SendHook {
	std::string body;
	// If not 0, the hook returns this error before it writes anything.
	int fail = 0;
	uint32_t calls = 0;

	// Writes the Contact line into the message from the local address chosen for the send. With a
	// body it also makes a second buffer with Content-Type, Content-Length, the blank line and the
	// text, and leaves that buffer to the engine. With an empty body the request's own format must
	// supply the Content-Length and the blank line.
	static int h(enum sip_transp tp, struct sa *src, const struct sa *dst, struct mbuf *mb, struct mbuf **contp,
		void *arg)
	{
		(void)dst;
		auto *s = static_cast<SendHook *>(arg);
		++s->calls;
		if (s->fail)
			return s->fail;
		int err = mbuf_printf(mb, "Contact: <sip:alice@%J%s>\r\n", src, sip_transp_param(tp));
		if (!s->body.empty()) {
			struct mbuf *cont = mbuf_alloc(256);
			err |= mbuf_printf(cont, "Content-Type: text/plain\r\nContent-Length: %zu\r\n\r\n%s",
				s->body.size(), s->body.c_str());
			*contp = cont;
		}
		return err;
	}
};

// Owner of both handlers: the response outcome and the send hook.
struct Client {
	Outcome out;
	SendHook send;

	// The engine passes one argument to both handlers, so each wrapper picks its part of the
	// Client from it.
	static int send_h(enum sip_transp tp, struct sa *src, const struct sa *dst, struct mbuf *mb,
		struct mbuf **contp, void *arg)
	{
		return SendHook::h(tp, src, dst, mb, contp, &static_cast<Client *>(arg)->send);
	}
	static void resp_h(int err, const struct sip_msg *msg, void *arg)
	{
		Outcome::h(err, msg, &static_cast<Client *>(arg)->out);
	}
};

// Fixture for one stack at a time. A test calls use_dns() first if it needs names, then start(),
// dialog() and send(), and watches the peer, the route events in rec_ and the handler calls in
// cli_. stop() takes everything down again, so a test can go through these steps once per case.
class SipRequest : public PollLoop {
protected:
	// The stack goes first, while the loop its sockets and timers belong to is still there.
	void TearDown() override
	{
		stop();
		PollLoop::TearDown();
	}

	// A stack with the given transports on 127.0.0.1 (TLS outgoing only).
	void start(std::vector<enum sip_transp> tps = {SIP_TRANSP_UDP}, struct dnsc *dnsc = nullptr)
	{
		ASSERT_EQ(0, sip_alloc(&sip_, dnsc, 16, 16, 16, "rovuzo-test", nullptr, nullptr));
		ASSERT_EQ(0, sip_ctrans_init(sip_, 16));
		sip_set_route_observer(sip_, siptest::Recorder::route_h, &rec_);
		struct sa local = loopback();
		for (enum sip_transp tp : tps) {
			if (tp == SIP_TRANSP_TLS) {
				ASSERT_EQ(0, tls_alloc(&tls_, TLS_METHOD_TLS, nullptr, nullptr));
				ASSERT_EQ(0, sip_transp_add_sock(sip_, SIP_TRANSP_TLS, false, &local, tls_));
			} else {
				ASSERT_EQ(0, sip_transp_add(sip_, tp, &local));
			}
		}
		// The handler queries this stack when a request ends.
		cli_.out.sip = sip_;
	}

	// The stack is closed before its reference is dropped, and the TLS context and DNS client it
	// was given go after it. The pointers take the result of mem_deref, so TearDown may call this
	// again after a test has done so.
	void stop()
	{
		dlg_ = static_cast<struct sip_dialog *>(mem_deref(dlg_));
		if (sip_) {
			sip_close(sip_, true);
			sip_ = static_cast<struct sip *>(mem_deref(sip_));
		}
		tls_ = static_cast<struct tls *>(mem_deref(tls_));
		dnsc_ = static_cast<struct dnsc *>(mem_deref(dnsc_));
		// Cleared after the stack is gone, so that nothing it reports on its way down is left for
		// the next case.
		rec_.events.clear();
		cli_ = Client{};
	}

	void dialog(const std::string &uri, std::vector<std::string> routes = {})
	{
		dlg_ = static_cast<struct sip_dialog *>(mem_deref(dlg_));
		// Borrows the characters of the strings in routes, which live until this function returns.
		// An empty list is passed as null.
		std::vector<const char *> rv;
		for (const auto &r : routes)
			rv.push_back(r.c_str());
		ASSERT_EQ(0, sip_dialog_alloc(&dlg_, uri.c_str(), "sip:bob@example.test", "Alice", kFromUri,
				     rv.empty() ? nullptr : rv.data(), (uint32_t)rv.size()));
	}

	// A stateless request gets no handle variable. The text goes in as a format, so a percent sign
	// in it would be taken as a conversion. The result tells just whether the request was
	// accepted; what comes later arrives through cli_.
	int send(const char *met, bool stateful = true, const char *fmt = "Content-Length: 0\r\n\r\n")
	{
		return sip_drequestf(stateful ? &req_ : nullptr, sip_, stateful, met, dlg_, 0, nullptr, Client::send_h,
			Client::resp_h, &cli_, fmt);
	}

	// Must come before start(), which hands the client to the stack. stop() releases it, so a test
	// with several rounds calls this in each of them.
	void use_dns(uint16_t port)
	{
		struct sa srv = loopback(port);
		struct dnsc_conf conf = {16, 2, 10000, 30000, 0, false};
		ASSERT_EQ(0, dnsc_alloc(&dnsc_, &conf, &srv, 1));
	}

	// The kinds of the events of one request (0: every request).
	std::vector<int32_t> kinds(uint64_t reqid = 0) const
	{
		std::vector<int32_t> k;
		for (const auto &ev : rec_.events)
			if (!reqid || ev.request_id == reqid)
				k.push_back(ev.kind);
		return k;
	}

	// Names in the order their queries were started. A name shows up twice if it is asked for two
	// record types.
	std::vector<std::string> dns_names() const
	{
		std::vector<std::string> n;
		for (const auto &ev : rec_.events)
			if (ev.kind == SIP_ROUTE_DNS_STARTED)
				n.emplace_back(ev.target);
		return n;
	}

	// Repeats the engine's calculation, a hash of the From URI, so that a test can compare it with
	// an event or put a target on hold under the same key.
	static uint64_t policy_id()
	{
		return hash_joaat(reinterpret_cast<const uint8_t *>(kFromUri), std::strlen(kFromUri));
	}

	struct sip *sip_ = nullptr;
	struct tls *tls_ = nullptr;
	struct dnsc *dnsc_ = nullptr;
	struct sip_dialog *dlg_ = nullptr;
	// Set by send() for a stateful request and emptied by the engine when that request ends, so
	// read what you need from it before the final response.
	struct sip_request *req_ = nullptr;
	siptest::Recorder rec_;
	Client cli_;
};

bool contains(const std::vector<int32_t> &v, int32_t k)
{
	return std::find(v.begin(), v.end(), k) != v.end();
}

// dnsmasq answering for *.test with the given records.
class Dns : public testport::Dnsmasq {
public:
	// The function in the initializer runs before the base class is built, which needs the
	// finished list. The settings put in front keep dnsmasq from using the host's resolvers and
	// hosts file and make it answer for "test" itself, so a name without a record fails locally.
	explicit Dns(std::vector<std::string> records)
	    : Dnsmasq([&] {
		      records.insert(records.begin(), {"no-resolv", "no-hosts", "bind-interfaces", "local=/test/"});
		      return lines(records);
	      }())
	{
	}
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, and that
// has to be the test.
#define NEED_DNSMASQ()                                                                                                 \
	do {                                                                                                           \
		if (!testport::Dnsmasq::installed())                                                                   \
			GTEST_SKIP() << "peer missing: dnsmasq is not installed";                                      \
	} while (0)

TEST(SipRequestLoops, StopsOnRepeatsAndLongRuns)
{
	struct Step {
		uint32_t scode;
		bool loops;
	};
	// A repeat is judged against the last failure only, so 403, 404, 403 passes while 403, 403
	// stops. The sixteen 401s pass fifteen times, and the sixteenth ends it. A 200 in between
	// makes the next 403 count as the first.
	const struct {
		const char *name;
		std::vector<Step> steps;
	} cases[] = {
		{"provisional changes nothing", {{100, false}, {180, false}, {183, false}}},
		{"second 403 in a row", {{403, false}, {403, true}}},
		{"different failures", {{403, false}, {404, false}, {403, false}}},
		{"2xx resets", {{403, false}, {200, false}, {403, false}}},
		{"challenges until the 16th",
			{{401, false}, {401, false}, {401, false}, {401, false}, {401, false}, {401, false},
				{401, false}, {401, false}, {401, false}, {401, false}, {401, false}, {401, false},
				{401, false}, {401, false}, {401, false}, {401, true}}},
		{"491 and 3xx repeat freely", {{491, false}, {491, false}, {302, false}, {302, false}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// One state for all steps of a case and a fresh one for the next, since the answer to a
		// step depends on those before it.
		struct sip_loopstate ls = {};
		for (size_t i = 0; i < c.steps.size(); ++i)
			EXPECT_EQ(c.steps[i].loops, sip_request_loops(&ls, c.steps[i].scode)) << "step " << i;
	}

	struct sip_loopstate ls = {7, 403};
	sip_loopstate_reset(&ls);
	EXPECT_EQ(0u, ls.count);
	EXPECT_EQ(0u, ls.last_scode);
	// Without a state there is nothing to compare with, so even a 500 is no loop.
	EXPECT_FALSE(sip_request_loops(nullptr, 500));
}

// These requests fail inside the call itself: the error is returned, no handle is set, nothing
// enters the stack's request list and the observer hears nothing.
TEST_F(SipRequest, RefusedBeforeCreationWithoutRouteEvents)
{
	start({SIP_TRANSP_UDP});

	// A "sips" URI needs TLS, so asking for UDP contradicts it, and without a TLS transport it
	// fails too. TCP fails because the stack was started with UDP alone, and "im" is a scheme the
	// engine does not handle.
	const struct {
		const char *uri;
		int err;
	} cases[] = {
		{"sips:bob@127.0.0.1;transport=udp", RV_EPROTONOSUPPORT},
		{"sips:bob@127.0.0.1", RV_EPROTONOSUPPORT}, // no TLS transport
		{"sip:bob@127.0.0.1;transport=tcp", RV_EPROTONOSUPPORT},
		{"sip:bob@127.0.0.1;transport=sctp", RV_EPROTONOSUPPORT},
		{"im:bob@127.0.0.1", RV_ENOSYS},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.uri);
		dialog(c.uri);
		// Emptied so that the null check below speaks for this call.
		req_ = nullptr;
		EXPECT_EQ(c.err, send("OPTIONS"));
		EXPECT_EQ(nullptr, req_);
		EXPECT_TRUE(rec_.events.empty());
		EXPECT_TRUE(list_isempty(&sip_->reql));
	}

	dialog("sip:bob@127.0.0.1");
	// The four calls leave out the stack, the method, the dialog and the format in turn.
	EXPECT_EQ(RV_EINVAL,
		sip_drequestf(&req_, nullptr, true, "OPTIONS", dlg_, 0, nullptr, nullptr, nullptr, nullptr, ""));
	EXPECT_EQ(
		RV_EINVAL, sip_drequestf(&req_, sip_, true, nullptr, dlg_, 0, nullptr, nullptr, nullptr, nullptr, ""));
	EXPECT_EQ(RV_EINVAL,
		sip_drequestf(&req_, sip_, true, "OPTIONS", nullptr, 0, nullptr, nullptr, nullptr, nullptr, ""));
	EXPECT_EQ(RV_EINVAL,
		sip_drequestf(&req_, sip_, true, "OPTIONS", dlg_, 0, nullptr, nullptr, nullptr, nullptr, nullptr));
	EXPECT_TRUE(rec_.events.empty());
}

TEST_F(SipRequest, BuildsRequestLineViaHeadersAndBody)
{
	start({SIP_TRANSP_UDP});
	UdpPeer peer("127.0.0.1");
	dialog("sip:bob@127.0.0.1:" + std::to_string(peer.port()));
	cli_.send.body = "hi";

	// The format gives just one header, without the blank line: the hook has a body set, and its
	// second buffer brings the Content-Length and ends the headers.
	ASSERT_EQ(0, send("OPTIONS", true, "X-Extra: 1\r\n"));
	ASSERT_NE(nullptr, req_);
	// Read now, as the final response empties req_ and the id is needed to pick out this request's
	// events.
	const uint64_t id = req_->id;
	ASSERT_TRUE(run_until([&] { return !peer.rx.empty(); }));

	const std::string &m = peer.rx[0];
	EXPECT_EQ("OPTIONS sip:bob@127.0.0.1:" + std::to_string(peer.port()) + " SIP/2.0", siptest::first_line(m));
	struct sa laddr;
	// Asks for the local address used towards this peer; the Via and the Contact must both show
	// it.
	ASSERT_EQ(0, sip_transp_laddr(sip_, &laddr, SIP_TRANSP_UDP, &peer.addr));
	char lstr[64];
	(void)base_snprintf(lstr, sizeof(lstr), "%J", &laddr);
	const auto via = lines_of(m, "Via: ");
	ASSERT_EQ(1u, via.size());
	const std::string prefix = std::string("Via: SIP/2.0/UDP ") + lstr + ";branch=z9hG4bK";
	ASSERT_EQ(0u, via[0].rfind(prefix, 0)) << via[0];
	// After the fixed start of the branch come 16 more characters and ";rport", 22 in all.
	EXPECT_EQ(16u + std::strlen(";rport"), via[0].size() - prefix.size());
	EXPECT_EQ(1u, lines_of(m, "Max-Forwards: 70").size());
	EXPECT_EQ(1u, lines_of(m, "User-Agent: rovuzo-test").size());
	EXPECT_EQ(1u, lines_of(m, std::string("Contact: <sip:alice@") + lstr + ">").size());
	EXPECT_EQ(1u, lines_of(m, "X-Extra: 1").size());
	ASSERT_NE(std::string::npos, m.find("\r\n\r\n"));
	// The 4 bytes are the two line breaks that end the headers.
	EXPECT_EQ("hi", m.substr(m.find("\r\n\r\n") + 4));
	// Header order: the send hook's line, the prepared headers, the body.
	EXPECT_LT(m.find("Contact:"), m.find("Max-Forwards:"));
	EXPECT_LT(m.find("X-Extra:"), m.find("Content-Type:"));

	peer.reply("OPTIONS", 200);
	ASSERT_TRUE(run_until([&] { return cli_.out.final(); }));
	EXPECT_EQ(std::make_pair(0, (uint16_t)200), cli_.out.last());
	EXPECT_EQ(1u, cli_.out.calls.size());
	EXPECT_EQ(nullptr, req_);
	EXPECT_FALSE(cli_.out.never_sent);

	// The whole list is compared, so an extra event or a changed order fails as well.
	EXPECT_EQ((std::vector<int32_t>{SIP_ROUTE_REQUEST_CREATED, SIP_ROUTE_CANDIDATES_READY,
			  SIP_ROUTE_CANDIDATE_SELECTED, SIP_ROUTE_REQUEST_TRANSMITTED, SIP_ROUTE_REQUEST_COMPLETED}),
		kinds(id));
	const auto *done = rec_.last(SIP_ROUTE_REQUEST_COMPLETED);
	ASSERT_NE(nullptr, done);
	EXPECT_EQ(0, done->phase);
	EXPECT_EQ(200, done->scode);
	EXPECT_EQ(1, done->transmitted);
	EXPECT_EQ(policy_id(), done->policy_id);
	EXPECT_STREQ("OPTIONS", done->method);
	EXPECT_STREQ(sip_dialog_callid(dlg_), done->callid);
	EXPECT_STREQ("127.0.0.1", done->target);
	const auto *sel = rec_.last(SIP_ROUTE_CANDIDATE_SELECTED);
	ASSERT_NE(nullptr, sel);
	// Candidates are numbered from 1: this is the first of one.
	EXPECT_EQ(1u, sel->cand_index);
	EXPECT_EQ(1u, sel->cand_count);
	EXPECT_EQ(peer.port(), sel->port);
	EXPECT_EQ(RV_AF_INET, sel->af);
	EXPECT_EQ(SIP_TRANSP_UDP, sel->transport);

	// A failing send hook stops the send; the numeric target is then held.
	cli_ = Client{};
	cli_.out.sip = sip_;
	cli_.send.fail = RV_EPERM;
	// The error comes back from the call itself, so the handler is not called on top of it. A
	// caller sees a failure in one of the two ways, not in both.
	EXPECT_EQ(RV_EPERM, send("OPTIONS"));
	EXPECT_EQ(nullptr, req_);
	EXPECT_TRUE(cli_.out.calls.empty());
	EXPECT_EQ(1u, sip_route_health_count(sip_));
}

// A request without a transaction is complete when the call returns: it is off the list and its
// completed event is there before the loop has run.
TEST_F(SipRequest, StatelessRequestEndsOnceSent)
{
	start({SIP_TRANSP_UDP});
	UdpPeer peer("127.0.0.1");
	dialog("sip:bob@127.0.0.1:" + std::to_string(peer.port()));

	ASSERT_EQ(0, send("ACK", false));
	EXPECT_TRUE(list_isempty(&sip_->reql));
	const auto *done = rec_.last(SIP_ROUTE_REQUEST_COMPLETED);
	ASSERT_NE(nullptr, done);
	EXPECT_EQ(0, done->err);
	ASSERT_TRUE(run_until([&] { return peer.count("ACK") == 1; }));
	peer.reply("ACK", 200); // nobody listens
	settle(50);
	EXPECT_TRUE(cli_.out.calls.empty());
}

TEST_F(SipRequest, FailoverResponsesHoldTheTarget)
{
	// With "Retry-After: 120" the hold is 120000 ms, and the lower bound leaves a second for the
	// time that passes. Without the header it lies between 20000 and 30000 ms. The 504 and 408
	// rows use REGISTER; a 500 or 404 to OPTIONS holds nothing.
	const struct {
		const char *met;
		int code;
		const char *extra;
		bool held;
		uint64_t min_hold;
		uint64_t max_hold;
	} cases[] = {
		{"OPTIONS", 503, "Retry-After: 120\r\n", true, 119000, 120000},
		{"OPTIONS", 503, "", true, 20000, 30000},
		{"OPTIONS", 500, "", false, 0, 0},
		{"OPTIONS", 404, "", false, 0, 0},
		{"REGISTER", 504, "", true, 20000, 30000},
		{"REGISTER", 408, "", true, 20000, 30000},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.met) + " " + std::to_string(c.code) + " " + c.extra);
		start({SIP_TRANSP_UDP});
		UdpPeer peer("127.0.0.1");
		dialog("sip:bob@127.0.0.1:" + std::to_string(peer.port()));

		ASSERT_EQ(0, send(c.met));
		// A slow round may bring a retransmission, hence at least one and not exactly one.
		ASSERT_TRUE(run_until([&] { return peer.count(c.met) >= 1; }));
		peer.reply(c.met, c.code, c.extra);
		ASSERT_TRUE(run_until([&] { return cli_.out.final(); }));
		EXPECT_EQ(std::make_pair(0, (uint16_t)c.code), cli_.out.last());
		EXPECT_EQ(0u, cli_.out.hold); // a response is no refusal

		const auto *opened = rec_.last(SIP_ROUTE_HEALTH_OPENED);
		const auto *done = rec_.last(SIP_ROUTE_REQUEST_COMPLETED);
		ASSERT_NE(nullptr, done);
		EXPECT_EQ(SIP_ROUTE_PHASE_SIP_RESPONSE, done->phase);
		if (!c.held) {
			EXPECT_EQ(nullptr, opened);
			EXPECT_EQ(0u, sip_route_health_count(sip_));
			// Without a hold the next request is accepted; stop() ends it unanswered.
			EXPECT_EQ(0, send(c.met));
			stop();
			continue;
		}
		ASSERT_NE(nullptr, opened);
		EXPECT_EQ(SIP_ROUTE_PHASE_SIP_RESPONSE, opened->phase);
		EXPECT_EQ(SIP_ROUTE_CLASS_SIP_RESPONSE, opened->failure_class);
		EXPECT_GE(opened->retry_after_ms, c.min_hold);
		EXPECT_LE(opened->retry_after_ms, c.max_hold);
		EXPECT_TRUE(contains(kinds(), SIP_ROUTE_CANDIDATES_EXHAUSTED));

		// The next request is refused at once.
		rec_.events.clear();
		// The target is a plain address, so the hold is known at once and the call can return the
		// error directly, with no handle and no handler call.
		EXPECT_EQ(RV_EAGAIN, send(c.met));
		EXPECT_EQ(nullptr, req_);
		const auto *skipped = rec_.last(SIP_ROUTE_CANDIDATE_SKIPPED);
		ASSERT_NE(nullptr, skipped);
		EXPECT_EQ(SIP_ROUTE_PHASE_ROUTE_SELECTION, skipped->phase);
		EXPECT_EQ(RV_EAGAIN, skipped->err);
		const uint64_t hold = sip_route_hold_refusal_ms(sip_);
		// The hold has been running since it was opened, so up to a second may be gone: for 119000
		// the test accepts 118000.
		EXPECT_GE(hold, c.min_hold - 1000);
		EXPECT_LE(hold, c.max_hold);
		EXPECT_EQ(skipped->retry_after_ms, hold);
		// The read before has taken the value, so the stack does not report an old refusal for a
		// later request.
		EXPECT_EQ(0u, sip_route_hold_refusal_ms(sip_));
		EXPECT_EQ(1u, peer.count(c.met));
		stop();
	}
}

// The urgent flag lets the next request try a target on hold, but only if the failure that opened
// the hold allows it.
TEST_F(SipRequest, UrgentRequestBreaksThroughPassableHold)
{
	const struct {
		const char *met;
		int code;
		bool passes;
	} cases[] = {
		{"REGISTER", 408, true},  // a time-out leaves the hold passable
		{"REGISTER", 503, false}, // a server failure does not
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.code);
		start({SIP_TRANSP_UDP});
		UdpPeer peer("127.0.0.1");
		dialog("sip:bob@127.0.0.1:" + std::to_string(peer.port()));
		ASSERT_EQ(0, send(c.met));
		ASSERT_TRUE(run_until([&] { return peer.count(c.met) == 1; }));
		peer.reply(c.met, c.code);
		ASSERT_TRUE(run_until([&] { return cli_.out.final(); }));

		// Shows that both holds refuse a normal request, so a success further down is due to the
		// flag.
		EXPECT_EQ(RV_EAGAIN, send(c.met));
		sip_set_urgent_next_request(sip_, true);
		rec_.events.clear();
		if (c.passes) {
			ASSERT_EQ(0, send(c.met));
			// The target is now on trial: the hold has been passed but not yet lifted by a
			// response.
			EXPECT_TRUE(contains(kinds(), SIP_ROUTE_HEALTH_HALF_OPEN));
			ASSERT_TRUE(run_until([&] { return peer.count(c.met) == 2; }));
		} else {
			EXPECT_EQ(RV_EAGAIN, send(c.met));
		}
		// The flag served one request only.
		EXPECT_FALSE(sip_->urgent_next);
		stop();
	}
}

TEST_F(SipRequest, ErrorsBeforeAndAfterTransmission)
{
	// A refused TCP connection: nothing ever left.
	start({SIP_TRANSP_UDP, SIP_TRANSP_TCP});
	// A port on which nobody listens, so that connecting is refused.
	const uint16_t closed = httptest::free_port();
	dialog("sip:bob@127.0.0.1:" + std::to_string(closed) + ";transport=tcp");
	// Gives 0 because the connection attempt ends later; the refusal arrives through the handler.
	ASSERT_EQ(0, send("OPTIONS"));
	ASSERT_TRUE(run_until([&] { return cli_.out.final(); }));
	EXPECT_EQ(RV_ECONNREFUSED, cli_.out.last().first);
	EXPECT_TRUE(cli_.out.never_sent);
	const auto *opened = rec_.last(SIP_ROUTE_HEALTH_OPENED);
	ASSERT_NE(nullptr, opened);
	EXPECT_EQ(SIP_ROUTE_PHASE_CONNECT, opened->phase);
	EXPECT_EQ(SIP_ROUTE_CLASS_TRANSPORT, opened->failure_class);
	const auto *done = rec_.last(SIP_ROUTE_REQUEST_COMPLETED);
	ASSERT_NE(nullptr, done);
	EXPECT_EQ(RV_ECONNREFUSED, done->err);
	EXPECT_EQ(0, done->transmitted);
	EXPECT_FALSE(sip_resp_never_sent(sip_)); // only during the handler
	stop();

	// A UDP request that went out and timed out.
	start({SIP_TRANSP_UDP});
	UdpPeer peer("127.0.0.1");
	dialog("sip:bob@127.0.0.1:" + std::to_string(peer.port()));
	ASSERT_EQ(0, send("OPTIONS"));
	ASSERT_TRUE(run_until([&] { return peer.count("OPTIONS") == 1; }));
	ASSERT_NE(nullptr, req_->ct);
	EXPECT_TRUE(sip_request_transmitted(req_));
	// Starts the transaction's timer again with its own handler and argument but no delay, so the
	// timeout comes in the next loop round and the test need not wait for the real one.
	tmr_start(&req_->ct->tmr, 0, req_->ct->tmr.th, req_->ct->tmr.arg);
	ASSERT_TRUE(run_until([&] { return cli_.out.final(); }));
	EXPECT_EQ(RV_ETIMEDOUT, cli_.out.last().first);
	// The peer did get this request, so it must not be reported as unsent: a caller may repeat an
	// unsent request without doing something twice, but not this one.
	EXPECT_FALSE(cli_.out.never_sent);
	EXPECT_EQ(nullptr, req_);
}

// Ends an INVITE in two ways, by cancelling it or by dropping the handle. On the wire both look
// the same: no CANCEL until the 180 is in, then exactly one, then the 487. They differ in the
// handler, which stays silent after a release.
TEST_F(SipRequest, CancelAndRelease)
{
	start({SIP_TRANSP_UDP});
	UdpPeer peer("127.0.0.1");
	dialog("sip:bob@127.0.0.1:" + std::to_string(peer.port()));

	struct Case {
		const char *name;
		bool release; // the owner drops its handle instead of cancelling
	};
	for (const Case c : {Case{"cancel", false}, Case{"release", true}}) {
		SCOPED_TRACE(c.name);
		peer.rx.clear();
		peer.src.clear();
		rec_.events.clear();
		// The stack stays the same in both rounds, so the outcome, the peer's messages and the
		// events have to be cleared by hand.
		cli_ = Client{};
		cli_.out.sip = sip_;

		ASSERT_EQ(0, send("INVITE"));
		const uint64_t id = req_->id;
		ASSERT_TRUE(run_until([&] { return peer.count("INVITE") >= 1; }));
		if (c.release) {
			struct sip_request *r = req_;
			req_ = nullptr;
			// Dropping the handle does not free the request: the engine keeps it on its list until
			// the INVITE is finished.
			mem_deref(r);
			EXPECT_FALSE(list_isempty(&sip_->reql)); // still finishing
		} else {
			EXPECT_EQ(0, sip_request_cancel(req_));
			// A second cancel is accepted and changes nothing; the peer still gets a single
			// CANCEL.
			EXPECT_EQ(0, sip_request_cancel(req_));
		}
		settle(20);
		EXPECT_EQ(0u, peer.count("CANCEL")); // nothing to cancel before a provisional response

		// The provisional response is what sets the waiting CANCEL free.
		peer.reply("INVITE", 180);
		ASSERT_TRUE(run_until([&] { return peer.count("CANCEL") == 1; }));
		peer.reply("CANCEL", 200);
		peer.reply("INVITE", 487);
		// Waits for the event and not for the handler, as a released request calls no handler.
		ASSERT_TRUE(run_until([&] { return rec_.last(SIP_ROUTE_REQUEST_COMPLETED) != nullptr; }));
		EXPECT_TRUE(list_isempty(&sip_->reql));
		EXPECT_EQ(SIP_ROUTE_PHASE_CANCELLED, rec_.last(SIP_ROUTE_REQUEST_COMPLETED)->phase);
		EXPECT_EQ(id, rec_.last(SIP_ROUTE_REQUEST_COMPLETED)->request_id);
		if (c.release) {
			EXPECT_TRUE(cli_.out.calls.empty());
		} else {
			// The owner who cancels still hears everything: the 180 and then the 487 that ends the
			// request.
			ASSERT_EQ(2u, cli_.out.calls.size());
			EXPECT_EQ(std::make_pair(0, (uint16_t)180), cli_.out.calls[0]);
			EXPECT_EQ(std::make_pair(0, (uint16_t)487), cli_.out.calls[1]);
			EXPECT_EQ(nullptr, req_);
		}
		// Lets what is still on its way, such as the ACK for the 487, arrive before the next round
		// clears the peer.
		settle(20);
	}
	EXPECT_EQ(0, sip_request_cancel(nullptr));
	EXPECT_FALSE(sip_request_transmitted(nullptr));
	EXPECT_FALSE(sip_request_flow_retired(nullptr));
}

TEST_F(SipRequest, CloseEndsEveryPendingRequest)
{
	start({SIP_TRANSP_UDP});
	UdpPeer peer("127.0.0.1");
	dialog("sip:bob@127.0.0.1:" + std::to_string(peer.port()));

	// One Client per request, so that a mixed-up or doubled handler call shows.
	Client a, b;
	a.out.sip = b.out.sip = sip_;
	struct sip_request *ra = nullptr, *rb = nullptr;
	ASSERT_EQ(0, sip_drequestf(&ra, sip_, true, "OPTIONS", dlg_, 0, nullptr, nullptr, Client::resp_h, &a,
			     "Content-Length: 0\r\n\r\n"));
	ASSERT_EQ(0, sip_drequestf(&rb, sip_, true, "SUBSCRIBE", dlg_, 0, nullptr, nullptr, Client::resp_h, &b,
			     "Content-Length: 0\r\n\r\n"));
	ASSERT_TRUE(run_until([&] { return peer.rx.size() >= 2; }));

	// The handlers run inside this call. The checks follow without a loop round in between, and
	// both handles are already empty.
	sip_request_close(sip_);
	EXPECT_EQ(std::make_pair((int)RV_ECONNABORTED, (uint16_t)0), a.out.last());
	EXPECT_EQ(std::make_pair((int)RV_ECONNABORTED, (uint16_t)0), b.out.last());
	EXPECT_EQ(nullptr, ra);
	EXPECT_EQ(nullptr, rb);
	EXPECT_TRUE(list_isempty(&sip_->reql));
	EXPECT_EQ(2u, rec_.count(SIP_ROUTE_REQUEST_COMPLETED));

	// Late responses meet no transaction.
	peer.reply("OPTIONS", 200);
	settle(30);
	// Still the one call made by the close; the 200 adds none.
	EXPECT_EQ(1u, a.out.calls.size());
}

// Follows a name through its three steps: NAPTR names the service, SRV the host and port, and the
// address query the destination.
TEST_F(SipRequest, NaptrSrvAddressWalk)
{
	NEED_DNSMASQ();
	UdpPeer peer("127.0.0.1");
	// NAPTR order 10 prefers TCP, which this stack lacks, so the UDP entry with order 20 is used.
	// Its SRV record leads to t1.svc.test at the peer's port, and that name has the address
	// 127.0.0.1.
	Dns dns({"naptr-record=svc.test,10,50,S,SIP+D2T,,_sip._tcp.svc.test",
		"naptr-record=svc.test,20,50,S,SIP+D2U,,_sip._udp.svc.test",
		"srv-host=_sip._udp.svc.test,t1.svc.test," + std::to_string(peer.port()) + ",10,10",
		"host-record=t1.svc.test,127.0.0.1"});
	ASSERT_TRUE(dns.ready());
	use_dns(dns.port());
	start({SIP_TRANSP_UDP}, dnsc_); // no TCP: the UDP service is taken
	dialog("sip:bob@svc.test");

	ASSERT_EQ(0, send("OPTIONS"));
	ASSERT_TRUE(run_until([&] { return peer.count("OPTIONS") == 1; }, 10000));
	const auto names = dns_names();
	ASSERT_GE(names.size(), 1u);
	EXPECT_EQ("svc.test", names[0]);
	const auto *sel = rec_.last(SIP_ROUTE_CANDIDATE_SELECTED);
	ASSERT_NE(nullptr, sel);
	EXPECT_STREQ("t1.svc.test", sel->target);
	EXPECT_EQ(peer.port(), sel->port);
	EXPECT_EQ(1, sel->srv);
	EXPECT_EQ(10, sel->srv_priority);
	for (const auto &ev : rec_.events) {
		if (ev.kind == SIP_ROUTE_DNS_STARTED || ev.kind == SIP_ROUTE_DNS_COMPLETED) {
			EXPECT_NE(0u, ev.query_id);
		}
	}
	// Each query that was started must also be reported as completed, or an observer pairing them
	// would wait for good.
	EXPECT_EQ(rec_.count(SIP_ROUTE_DNS_STARTED), rec_.count(SIP_ROUTE_DNS_COMPLETED));
	EXPECT_TRUE(contains(kinds(), SIP_ROUTE_CANDIDATES_READY));
	// The request line keeps the domain from the URI; the resolved host and port decide just where
	// the packet goes.
	EXPECT_EQ("OPTIONS sip:bob@svc.test SIP/2.0", siptest::first_line(peer.rx[0]));

	peer.reply("OPTIONS", 200);
	ASSERT_TRUE(run_until([&] { return cli_.out.final(); }));
	EXPECT_EQ(std::make_pair(0, (uint16_t)200), cli_.out.last());
}

// The name has an address but no NAPTR or SRV record, so each step comes back empty and the engine
// goes on to the next.
TEST_F(SipRequest, SrvQueriesStepDownThroughTransports)
{
	NEED_DNSMASQ();
	Dns dns({"host-record=plain.test,127.0.0.9"});
	ASSERT_TRUE(dns.ready());

	// The name stands first for NAPTR and last for its address. In between come the SRV names of
	// the transports the stack has, from TLS through TCP to UDP. The first case has no TCP, so
	// "_sip._tcp" is left out.
	const struct {
		std::vector<enum sip_transp> tps;
		std::vector<std::string> names;
	} cases[] = {
		{{SIP_TRANSP_UDP, SIP_TRANSP_TLS},
			{"plain.test", "_sips._tcp.plain.test", "_sip._udp.plain.test", "plain.test"}},
		{{SIP_TRANSP_UDP, SIP_TRANSP_TCP, SIP_TRANSP_TLS},
			{"plain.test", "_sips._tcp.plain.test", "_sip._tcp.plain.test", "_sip._udp.plain.test",
				"plain.test"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.tps.size());
		// Needed in each round, because stop() has released the client.
		use_dns(dns.port());
		start(c.tps, dnsc_);
		dialog("sip:bob@plain.test");
		ASSERT_EQ(0, send("OPTIONS"));
		ASSERT_TRUE(run_until([&] { return rec_.count(SIP_ROUTE_CANDIDATE_SELECTED) == 1; }, 10000));
		EXPECT_EQ(c.names, dns_names());
		const auto *sel = rec_.last(SIP_ROUTE_CANDIDATE_SELECTED);
		// Without an SRV record there is no port either, so the default 5060 is taken, over UDP.
		EXPECT_STREQ("127.0.0.9:5060", sel->addr);
		EXPECT_EQ(SIP_TRANSP_UDP, sel->transport);
		stop();
	}
}

// A port in the URI settles service and port, so NAPTR and SRV are left out. The NAPTR record for
// this name is there to lead elsewhere if it were asked for.
TEST_F(SipRequest, ExplicitPortResolvesAddressesOnly)
{
	NEED_DNSMASQ();
	UdpPeer peer("127.0.0.1");
	Dns dns({"host-record=direct.test,127.0.0.1", "naptr-record=direct.test,10,50,S,SIP+D2U,,_sip._udp.x.test"});
	ASSERT_TRUE(dns.ready());
	use_dns(dns.port());
	start({SIP_TRANSP_UDP}, dnsc_);
	dialog("sip:bob@direct.test:" + std::to_string(peer.port()));

	ASSERT_EQ(0, send("OPTIONS"));
	ASSERT_TRUE(run_until([&] { return peer.count("OPTIONS") == 1; }, 10000));
	// A single query means the address alone was looked up.
	EXPECT_EQ((std::vector<std::string>{"direct.test"}), dns_names());

	// A name without addresses ends the request through its handler.
	rec_.events.clear();
	dialog("sip:bob@nothing.test:5060");
	// The first request is still unanswered and reports to cli_, so this one gets its own Client.
	Client c;
	c.out.sip = sip_;
	struct sip_request *r = nullptr;
	// The call succeeds although the name has no address, as that is known only after the query.
	// The error comes through the handler.
	ASSERT_EQ(0, sip_drequestf(&r, sip_, true, "OPTIONS", dlg_, 0, nullptr, nullptr, Client::resp_h, &c,
			     "Content-Length: 0\r\n\r\n"));
	ASSERT_TRUE(run_until([&] { return c.out.final(); }, 10000));
	EXPECT_NE(0, c.out.last().first);
	EXPECT_TRUE(c.out.never_sent);
	const auto *ex = rec_.last(SIP_ROUTE_CANDIDATES_EXHAUSTED);
	ASSERT_NE(nullptr, ex);
	EXPECT_EQ(SIP_ROUTE_PHASE_DNS, ex->phase);
	EXPECT_EQ(SIP_ROUTE_PHASE_DNS, rec_.last(SIP_ROUTE_REQUEST_COMPLETED)->phase);
}

// Two hosts at priorities 10 and 20; the lower number is tried first. Whether the request moves on
// to the second depends on method and status.
TEST_F(SipRequest, FailoverAcrossSrvTargets)
{
	NEED_DNSMASQ();
	// A 504 sends a REGISTER to the next target but ends an INVITE, while a 503 moves an INVITE on
	// as well. A 404 is an answer about the request and not about the server, so it is passed to
	// the caller.
	const struct {
		const char *met;
		int code;
		bool moves_on;
	} cases[] = {
		{"REGISTER", 504, true},
		{"INVITE", 504, false},
		{"INVITE", 503, true},
		{"OPTIONS", 404, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.met) + " " + std::to_string(c.code));
		// New peers for each case, so the ports in the DNS records and the counts start afresh.
		UdpPeer first("127.0.0.1"), second("127.0.0.1");
		Dns dns({"srv-host=_sip._udp.two.test,a.two.test," + std::to_string(first.port()) + ",10,10",
			"srv-host=_sip._udp.two.test,b.two.test," + std::to_string(second.port()) + ",20,10",
			"host-record=a.two.test,127.0.0.1", "host-record=b.two.test,127.0.0.1"});
		ASSERT_TRUE(dns.ready());
		use_dns(dns.port());
		start({SIP_TRANSP_UDP}, dnsc_);
		dialog("sip:bob@two.test");

		ASSERT_EQ(0, send(c.met));
		ASSERT_TRUE(run_until([&] { return first.count(c.met) == 1; }, 10000));
		first.reply(c.met, c.code);
		if (c.moves_on) {
			ASSERT_TRUE(run_until([&] { return second.count(c.met) == 1; }));
			const auto *failed = rec_.last(SIP_ROUTE_CANDIDATE_FAILED);
			ASSERT_NE(nullptr, failed);
			EXPECT_EQ(SIP_ROUTE_PHASE_SIP_RESPONSE, failed->phase);
			EXPECT_EQ(c.code, failed->scode);
			EXPECT_TRUE(contains(kinds(), SIP_ROUTE_FALLBACK));
			// The failure at the first target is dealt with inside the engine; the caller hears of
			// the request only when it has ended.
			EXPECT_TRUE(cli_.out.calls.empty());
			second.reply(c.met, 200);
			ASSERT_TRUE(run_until([&] { return cli_.out.final(); }));
			EXPECT_EQ(std::make_pair(0, (uint16_t)200), cli_.out.last());
			EXPECT_EQ(20, rec_.last(SIP_ROUTE_CANDIDATE_SELECTED)->srv_priority);
		} else {
			ASSERT_TRUE(run_until([&] { return cli_.out.final(); }));
			EXPECT_EQ(std::make_pair(0, (uint16_t)c.code), cli_.out.last());
			EXPECT_FALSE(contains(kinds(), SIP_ROUTE_FALLBACK));
			// Allows time for a wrong second attempt to arrive before the count is checked.
			settle(30);
			EXPECT_EQ(0u, second.count(c.met));
		}
		// One final call in both branches, whether or not the request has moved.
		EXPECT_EQ(1u, cli_.out.calls.size());
		stop();
	}
}

TEST_F(SipRequest, AllCandidatesHeldEndWithENOENT)
{
	NEED_DNSMASQ();
	UdpPeer first("127.0.0.1"), second("127.0.0.1");
	Dns dns({"srv-host=_sip._udp.two.test,a.two.test," + std::to_string(first.port()) + ",10,10",
		"srv-host=_sip._udp.two.test,b.two.test," + std::to_string(second.port()) + ",20,10",
		"host-record=a.two.test,127.0.0.1", "host-record=b.two.test,127.0.0.1"});
	ASSERT_TRUE(dns.ready());
	use_dns(dns.port());
	start({SIP_TRANSP_UDP}, dnsc_);
	dialog("sip:bob@two.test");

	// Both targets answer 503: both held, the request ends with the last 503.
	ASSERT_EQ(0, send("OPTIONS"));
	ASSERT_TRUE(run_until([&] { return first.count("OPTIONS") == 1; }, 10000));
	// The two Retry-After values differ, so the refusal below can show which of them is reported.
	first.reply("OPTIONS", 503, "Retry-After: 40\r\n");
	ASSERT_TRUE(run_until([&] { return second.count("OPTIONS") == 1; }));
	second.reply("OPTIONS", 503, "Retry-After: 50\r\n");
	ASSERT_TRUE(run_until([&] { return cli_.out.final(); }));
	// With no target left the caller gets the last response itself, not an error code.
	EXPECT_EQ(std::make_pair(0, (uint16_t)503), cli_.out.last());
	EXPECT_EQ(2u, sip_route_health_count(sip_));

	// The next request skips both and reports the smallest hold.
	cli_ = Client{};
	cli_.out.sip = sip_;
	rec_.events.clear();
	// Accepted, unlike a request to a held plain address: with a name the targets are known only
	// after the queries, so the refusal comes through the handler.
	ASSERT_EQ(0, send("OPTIONS"));
	ASSERT_TRUE(run_until([&] { return cli_.out.final(); }, 10000));
	EXPECT_EQ(RV_ENOENT, cli_.out.last().first);
	// The smaller of the two holds counts: 40 s from the first target, with 5 s allowed for the
	// run so far. The 50 s of the second would exceed the upper bound.
	EXPECT_GT(cli_.out.hold, 35000u);
	EXPECT_LE(cli_.out.hold, 40000u);
	EXPECT_EQ(0u, cli_.out.hold_again);
	EXPECT_TRUE(cli_.out.never_sent);
	EXPECT_EQ(2u, rec_.count(SIP_ROUTE_CANDIDATE_SKIPPED));
	// Both targets were skipped and none chosen, which is why the counts at the peers stay at one.
	EXPECT_EQ(0u, rec_.count(SIP_ROUTE_CANDIDATE_SELECTED));
	EXPECT_EQ(1u, first.count("OPTIONS"));
	EXPECT_EQ(1u, second.count("OPTIONS"));

	// An urgent request may break through; held targets are kept aside and
	// the first whose hold can be passed is tried.
	cli_ = Client{};
	cli_.out.sip = sip_;
	rec_.events.clear();
	sip_set_urgent_next_request(sip_, true);
	ASSERT_EQ(0, send("OPTIONS"));
	ASSERT_TRUE(run_until([&] { return cli_.out.final(); }, 10000));
	// 503 marks the holds unpassable: the deferred candidates stay refused.
	EXPECT_EQ(RV_ENOENT, cli_.out.last().first);
	EXPECT_EQ(1u, first.count("OPTIONS"));
}

// Three addresses for one name. The first to be tried sends a challenge, and the dialog must then
// remember both the server that asked and the two addresses not yet used.
TEST_F(SipRequest, ChallengeKeepsTheRemainingTargets)
{
	NEED_DNSMASQ();
	// The URI can name just one port, so the three peers share it and differ in their addresses.
	const uint16_t port = httptest::free_port();
	std::vector<std::unique_ptr<UdpPeer>> peers;
	for (const char *ip : {"127.0.0.1", "127.0.0.2", "127.0.0.3"})
		peers.push_back(std::make_unique<UdpPeer>(ip, port));
	Dns dns({"host-record=reg.test,127.0.0.1", "host-record=reg.test,127.0.0.2", "host-record=reg.test,127.0.0.3"});
	ASSERT_TRUE(dns.ready());
	use_dns(dns.port());
	start({SIP_TRANSP_UDP}, dnsc_);
	dialog("sip:reg.test:" + std::to_string(port));

	// The order in which the addresses are tried is not fixed here, so the test counts over all
	// peers and looks up afterwards which one was first.
	auto total = [&] {
		size_t n = 0;
		for (const auto &p : peers)
			n += p->count("REGISTER");
		return n;
	};

	ASSERT_EQ(0, send("REGISTER"));
	ASSERT_TRUE(run_until([&] { return total() == 1; }, 10000));
	UdpPeer *first = nullptr;
	for (const auto &p : peers)
		if (p->count("REGISTER"))
			first = p.get();
	ASSERT_NE(nullptr, first);
	first->reply("REGISTER", 401);
	ASSERT_TRUE(run_until([&] { return cli_.out.final(); }));
	EXPECT_EQ(std::make_pair(0, (uint16_t)401), cli_.out.last());

	// The two untried addresses are kept, and the dialog is bound to the
	// challenger.
	struct sip_route_snapshot *snap = sip_dialog_route_snapshot(dlg_);
	ASSERT_NE(nullptr, snap);
	// Three addresses less the one that sent the 401.
	EXPECT_EQ(2u, list_count(&snap->addrl));
	ASSERT_NE(nullptr, sip_dialog_route_binding(dlg_));
	EXPECT_EQ(SIP_ROUTE_ROLE_ACCOUNT_PREFERRED, sip_route_binding_role(sip_dialog_route_binding(dlg_)));

	// The answer to the challenge goes out on the binding.
	cli_ = Client{};
	cli_.out.sip = sip_;
	rec_.events.clear();
	// Sent without credentials, as this test is about where the request goes; AuthClient covers
	// the content.
	ASSERT_EQ(0, send("REGISTER"));
	ASSERT_TRUE(run_until([&] { return first->count("REGISTER") == 2; }));
	EXPECT_TRUE(contains(kinds(), SIP_ROUTE_BINDING_SELECTED));
	EXPECT_EQ(0u, rec_.count(SIP_ROUTE_DNS_STARTED));
	// Together with the first peer's count of 2 this shows that no other address was contacted.
	EXPECT_EQ(2u, total());
	EXPECT_EQ(SIP_ROUTE_SOURCE_FLOW_REQUEST_URI, rec_.last(SIP_ROUTE_BINDING_SELECTED)->source);
	EXPECT_EQ(SIP_ROUTE_ROLE_ACCOUNT_PREFERRED, rec_.last(SIP_ROUTE_BINDING_SELECTED)->binding_role);

	// It fails: the saved addresses are resumed, without a new query.
	first->reply("REGISTER", 503);
	// The third request went to one of the saved addresses, since the first peer's count is still
	// 2 below.
	ASSERT_TRUE(run_until([&] { return total() == 3; }));
	const auto k = kinds();
	EXPECT_TRUE(contains(k, SIP_ROUTE_BINDING_INVALIDATED));
	EXPECT_TRUE(contains(k, SIP_ROUTE_AUTH_CONTINUATION_RESTORED));
	EXPECT_EQ(0u, rec_.count(SIP_ROUTE_DNS_STARTED));
	EXPECT_EQ(2u, first->count("REGISTER"));
	// The saved list is used up: the running request has taken it over from the dialog.
	EXPECT_EQ(nullptr, sip_dialog_route_snapshot(dlg_));
	// The 503 stays hidden because another target could be tried.
	EXPECT_TRUE(cli_.out.calls.empty());
}

TEST_F(SipRequest, HeldAccountBindingFallsBackToResolution)
{
	NEED_DNSMASQ();
	const uint16_t port = httptest::free_port();
	std::vector<std::unique_ptr<UdpPeer>> peers;
	for (const char *ip : {"127.0.0.1", "127.0.0.2"})
		peers.push_back(std::make_unique<UdpPeer>(ip, port));
	Dns dns({"host-record=reg.test,127.0.0.1", "host-record=reg.test,127.0.0.2"});
	ASSERT_TRUE(dns.ready());
	use_dns(dns.port());
	start({SIP_TRANSP_UDP}, dnsc_);
	dialog("sip:reg.test:" + std::to_string(port));

	ASSERT_EQ(0, send("REGISTER"));
	ASSERT_TRUE(run_until([&] { return peers[0]->count("REGISTER") + peers[1]->count("REGISTER") == 1; }, 10000));
	UdpPeer *first = peers[0]->count("REGISTER") ? peers[0].get() : peers[1].get();
	UdpPeer *other = first == peers[0].get() ? peers[1].get() : peers[0].get();
	first->reply("REGISTER", 200);
	ASSERT_TRUE(run_until([&] { return cli_.out.final(); }));
	// The 200 has bound the dialog to the address that answered. The rest of the test needs this
	// binding, as it is what gets skipped.
	ASSERT_NE(nullptr, sip_dialog_route_binding(dlg_));

	// The bound target is put on hold: the binding is skipped, the host
	// resolved again and the other address taken.
	ASSERT_NE(0u, sip_route_health_mark_failure(
			      sip_, "reg.test", "reg.test", &first->addr, SIP_TRANSP_UDP, policy_id(), 0, 0));
	cli_ = Client{};
	cli_.out.sip = sip_;
	rec_.events.clear();
	ASSERT_EQ(0, send("REGISTER"));
	ASSERT_TRUE(run_until([&] { return other->count("REGISTER") == 1; }, 10000));
	// The event right after the first one must be the skipped binding, before any query is
	// reported. The size is checked so that a short list gives a test failure and not a bad
	// access.
	const auto *skipped = rec_.events.size() > 1 ? &rec_.events[1] : nullptr;
	ASSERT_NE(nullptr, skipped);
	EXPECT_EQ(SIP_ROUTE_CANDIDATE_SKIPPED, skipped->kind);
	EXPECT_EQ(SIP_ROUTE_PHASE_ROUTE_SELECTION, skipped->phase);
	EXPECT_EQ(RV_EAGAIN, skipped->err);
	EXPECT_GT(skipped->retry_after_ms, 20000u);
	EXPECT_FALSE(contains(kinds(), SIP_ROUTE_BINDING_SELECTED));
	// One query, for the address: the URI has a port, so no service lookup comes first.
	EXPECT_EQ((std::vector<std::string>{"reg.test"}), dns_names());
	EXPECT_EQ(1u, first->count("REGISTER"));
}

// Answers every challenge with fixed credentials and sends again from the
// response handler, as a registration client does.
struct AuthClient {
	struct sip *sip = nullptr;
	struct sip_dialog *dlg = nullptr;
	struct sip_auth *auth = nullptr;
	struct sip_request *req = nullptr;
	// Kept from one attempt to the next, so that a server which goes on refusing ends the
	// exchange.
	struct sip_loopstate ls = {};
	std::vector<std::pair<int, uint16_t>> calls;

	// The credentials are owned here; the stack and the dialog belong to the fixture.
	~AuthClient() { mem_deref(auth); }

	// Returns allocated copies, which the authentication code takes over. The same pair is given
	// for any realm.
	static int cred_h(char **user, char **pass, const char *realm, void *arg)
	{
		(void)realm;
		(void)arg;
		int err = str_dup(user, "alice");
		err |= str_dup(pass, "secret");
		return err;
	}

	int send()
	{
		return sip_drequestf(
			&req, sip, true, "REGISTER", dlg, 0, auth, nullptr, resp_h, this, "Content-Length: 0\r\n\r\n");
	}

	// A provisional response is left out before the loop check is asked, so that check sees final
	// ones alone. A 401 whose challenge can be used leads to the next attempt from inside the
	// handler; at that point the ended request has already left req free for the new one. Any
	// other final status ends the exchange.
	static void resp_h(int err, const struct sip_msg *msg, void *arg)
	{
		auto *c = static_cast<AuthClient *>(arg);
		c->calls.emplace_back(err, msg ? msg->scode : 0);
		if (!msg || msg->scode < 200 || sip_request_loops(&c->ls, msg->scode))
			return;
		if (msg->scode == 401 && !sip_auth_authenticate(c->auth, msg)) {
			EXPECT_EQ(0, c->send());
		}
	}
};

TEST_F(SipRequest, ChallengeAnsweredWithCredentials)
{
	start({SIP_TRANSP_UDP});
	UdpPeer peer("127.0.0.1");
	dialog("sip:127.0.0.1:" + std::to_string(peer.port()));

	AuthClient c;
	c.sip = sip_;
	c.dlg = dlg_;
	ASSERT_EQ(0, sip_auth_alloc(&c.auth, AuthClient::cred_h, nullptr, false));
	ASSERT_EQ(0, c.send());
	ASSERT_TRUE(run_until([&] { return peer.count("REGISTER") == 1; }));
	// The first attempt has no challenge to answer, so it must go out without credentials.
	EXPECT_TRUE(lines_of(peer.rx[0], "Authorization: ").empty());
	peer.reply("REGISTER", 401, "WWW-Authenticate: Digest realm=\"test\", nonce=\"n0nce\", algorithm=MD5\r\n");

	ASSERT_TRUE(run_until([&] { return peer.count("REGISTER") == 2; }));
	const std::string &again = *peer.last("REGISTER");
	const auto authz = lines_of(again, "Authorization: Digest ");
	ASSERT_EQ(1u, authz.size());
	EXPECT_NE(std::string::npos, authz[0].find("username=\"alice\""));
	EXPECT_NE(std::string::npos, authz[0].find("realm=\"test\""));
	// Skips the 6 characters of "CSeq: "; the conversion stops at the space, so "CSeq: 7 REGISTER"
	// gives 7.
	const auto cseq = [](const std::string &m) { return std::stoul(lines_of(m, "CSeq: ").at(0).substr(6)); };
	// The repeated request is a new one in the same dialog, so its number goes up by one.
	EXPECT_EQ(cseq(peer.rx[0]) + 1, cseq(again));
	EXPECT_TRUE(contains(kinds(), SIP_ROUTE_BINDING_SELECTED));

	peer.reply("REGISTER", 200);
	ASSERT_TRUE(run_until([&] { return c.calls.size() == 2; }));
	EXPECT_EQ(std::make_pair(0, (uint16_t)401), c.calls[0]);
	EXPECT_EQ(std::make_pair(0, (uint16_t)200), c.calls[1]);
	EXPECT_EQ(nullptr, c.req);
}

// A TCP peer that accepts connections and keeps what it receives.
struct TcpPeer {
	struct tcp_sock *ts = nullptr;
	struct sa addr;
	// One accepted connection. Its address is the argument of the TCP callbacks, so it is held
	// through a unique_ptr and stays in place when the list grows.
	struct Conn {
		TcpPeer *peer = nullptr;
		struct tcp_conn *tc = nullptr;
		std::string data;
		bool closed = false;
	};
	std::vector<std::unique_ptr<Conn>> conns;

	TcpPeer()
	{
		struct sa local = loopback();
		EXPECT_EQ(0, tcp_listen(&ts, &local, conn_h, this));
		EXPECT_EQ(0, tcp_sock_local_get(ts, &addr));
	}
	// Lets go of the connections first, then of the listening socket.
	~TcpPeer()
	{
		for (auto &c : conns)
			mem_deref(c->tc);
		mem_deref(ts);
	}
	TcpPeer(const TcpPeer &) = delete;
	TcpPeer &operator=(const TcpPeer &) = delete;

	static void conn_h(const struct sa *, void *arg)
	{
		auto *p = static_cast<TcpPeer *>(arg);
		auto c = std::make_unique<Conn>();
		c->peer = p;
		EXPECT_EQ(0, tcp_accept(&c->tc, p->ts, nullptr, recv_h, close_h, c.get()));
		p->conns.push_back(std::move(c));
	}
	// TCP has no message limits, so the pieces are joined into one stream, and count() and reply()
	// search in that.
	static void recv_h(struct mbuf *mb, void *arg)
	{
		static_cast<Conn *>(arg)->data.append(reinterpret_cast<const char *>(mbuf_buf(mb)), mbuf_get_left(mb));
	}
	static void close_h(int, void *arg) { static_cast<Conn *>(arg)->closed = true; }

	size_t count(const std::string &method) const
	{
		size_t n = 0;
		for (const auto &c : conns) {
			// Counts a method only at the start of the stream or right after a line break, so the
			// same words inside a header do not count. The test for position 0 comes first, as
			// there is nothing before it to compare.
			for (size_t p = 0; (p = c->data.find(method + " sip:", p)) != std::string::npos; ++p)
				n += p == 0 || c->data.compare(p - 2, 2, "\r\n") == 0;
		}
		return n;
	}

	// Answers the last request of the method on its connection.
	void reply(const std::string &method, int code, const std::string &contact)
	{
		// Starts with the newest connection and takes the last request in its stream. The text is
		// cut from there on, so headers of earlier requests do not get into the answer.
		for (auto it = conns.rbegin(); it != conns.rend(); ++it) {
			const size_t p = (*it)->data.rfind(method + " sip:");
			if (p == std::string::npos)
				continue;
			struct mbuf *mb = siptest::to_mbuf(response_to((*it)->data.substr(p), code, "", contact));
			EXPECT_EQ(0, tcp_send((*it)->tc, mb));
			mem_deref(mb);
			return;
		}
		ADD_FAILURE() << "no " << method;
	}
};

// The connection a dialog is bound to disappears while a request waits for its answer. A BYE is
// sent again on a new connection; an INVITE is not, and its caller gets an error.
TEST_F(SipRequest, LostBoundFlowIsRetriedOnceExceptForInvite)
{
	for (const char *met : {"BYE", "INVITE"}) {
		SCOPED_TRACE(met);
		TcpPeer peer;
		start({SIP_TRANSP_TCP});
		const std::string target =
			"sip:bob@127.0.0.1:" + std::to_string(sa_port(&peer.addr)) + ";transport=tcp";
		dialog(target);

		// The INVITE's 200 binds the dialog to its connection.
		ASSERT_EQ(0, send("INVITE"));
		ASSERT_TRUE(run_until([&] { return peer.count("INVITE") == 1; }));
		// The Contact repeats the target, so later requests in the dialog go to the same address.
		peer.reply("INVITE", 200, target);
		ASSERT_TRUE(run_until([&] { return cli_.out.final(); }));
		ASSERT_NE(nullptr, sip_dialog_route_binding(dlg_));
		EXPECT_EQ(SIP_ROUTE_ROLE_ESTABLISHED_DIALOG, sip_route_binding_role(sip_dialog_route_binding(dlg_)));

		cli_ = Client{};
		cli_.out.sip = sip_;
		rec_.events.clear();
		ASSERT_EQ(0, send(met));
		// The peer already has the INVITE that set up the dialog, so a second one makes 2, while a
		// BYE is the first of its kind.
		ASSERT_TRUE(run_until([&] { return peer.count(met) == (std::string(met) == "INVITE" ? 2u : 1u); }));
		EXPECT_TRUE(contains(kinds(), SIP_ROUTE_BINDING_SELECTED));
		// Still one connection, so the request has used the bound one.
		ASSERT_EQ(1u, peer.conns.size());

		// The local address goes away under the connection.
		struct sa laddr = loopback();
		// The result is the number of connections taken out of use, here the bound one.
		EXPECT_EQ(1u, sip_transp_retire_laddr(sip_, &laddr));

		if (std::string(met) == "BYE") {
			ASSERT_TRUE(run_until([&] { return peer.count("BYE") == 2; }));
			EXPECT_EQ(2u, peer.conns.size()); // on a new connection
			EXPECT_TRUE(contains(kinds(), SIP_ROUTE_BINDING_INVALIDATED));
			// The repeat is the engine's own doing; the caller has heard nothing so far.
			EXPECT_TRUE(cli_.out.calls.empty());
			peer.reply("BYE", 200, "");
			ASSERT_TRUE(run_until([&] { return cli_.out.final(); }));
			EXPECT_EQ(std::make_pair(0, (uint16_t)200), cli_.out.last());
		} else {
			ASSERT_NE(nullptr, req_);
			ASSERT_NE(nullptr, req_->ct);
			// The request is still waiting and has just been marked, because an answer could still
			// come in.
			EXPECT_TRUE(sip_request_flow_retired(req_));
			// Lets the transaction time out in the next loop round.
			tmr_start(&req_->ct->tmr, 0, req_->ct->tmr.th, req_->ct->tmr.arg);
			ASSERT_TRUE(run_until([&] { return cli_.out.final(); }));
			// The timeout is reported as a lost connection because the flow was marked; in the UDP
			// case above the same timer gives RV_ETIMEDOUT.
			EXPECT_EQ(RV_ENETRESET, cli_.out.last().first);
			// Neither a third INVITE nor a second connection: nothing was repeated.
			EXPECT_EQ(2u, peer.count("INVITE"));
			EXPECT_EQ(1u, peer.conns.size());
		}
		stop();
	}
}

} // namespace
