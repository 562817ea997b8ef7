// The SIP stack object: ids, connect time-out, closing, route events and
// the dispatch of received messages over UDP (listeners, header check,
// default answers, trace, STUN on the SIP port).
#include "../src/sip/sip_priv.h"
#include "sip_testutil.h"

#include <base/errnum.h>
#include <base/main.h>
#include <base/mem.h>
#include <base/sip/msg.h>
#include <base/sip/sip.h>
#include <base/stun.h>
#include <base/udp.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using siptest::Recorder;
using siptest::run_until;

namespace {

// Sets up a stack on a loopback UDP port with a plain UDP socket as its peer. Tests send text with
// send_raw or exchange and wait in run_until; what the stack sends back is collected in got_ by
// peer_recv, while trace records and route events gather in rec_.
class SipStack : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(0, base_init());
		ASSERT_EQ(0, sip_alloc(&sip_, nullptr, 16, 16, 16, "rovuzo-test", exit_h, this));
		// Port 0 lets the system choose a free port for both sockets, so the real addresses are
		// read back into laddr_ and peer_addr_.
		struct sa local;
		ASSERT_EQ(0, sa_set_str(&local, "127.0.0.1", 0));
		ASSERT_EQ(0, sip_transp_add(sip_, SIP_TRANSP_UDP, &local));
		ASSERT_EQ(0, sip_transp_laddr(sip_, &laddr_, SIP_TRANSP_UDP, nullptr));
		sip_set_trace_handler(sip_, Recorder::trace_h);
		// The trace handler and the exit handler share this argument. From here on it points to
		// the recorder, so a test that lets exit_h run must first set it back to the fixture, or
		// the cast there would be wrong.
		sip_->arg = &rec_;
		sip_set_route_observer(sip_, Recorder::route_h, &rec_);

		ASSERT_EQ(0, udp_listen(&peer_, &local, peer_recv, this));
		ASSERT_EQ(0, udp_local_get(peer_, &peer_addr_));
	}
	void TearDown() override
	{
		mem_deref(peer_);
		mem_deref(sip_);
		base_close();
	}

	static void exit_h(void *arg) { ++static_cast<SipStack *>(arg)->exits_; }

	static void peer_recv(const struct sa *src, struct mbuf *mb, void *arg)
	{
		(void)src;
		auto *t = static_cast<SipStack *>(arg);
		// Copies the bytes with an explicit length, so zero bytes survive and nothing points into
		// the buffer after the callback returns.
		t->got_.emplace_back(reinterpret_cast<const char *>(mbuf_buf(mb)), mbuf_get_left(mb));
	}

	// A failed ASSERT leaves only this helper, not the test that called it; the test then goes on
	// and fails where it waits for the effect.
	void send_raw(const std::string &text)
	{
		struct mbuf *mb = siptest::to_mbuf(text);
		ASSERT_EQ(0, udp_send(peer_, &laddr_, mb));
		mem_deref(mb);
	}

	// Drops older datagrams first, so the result belongs to this request. When no answer comes in
	// time the result is an empty string, since front() on an empty vector would be undefined.
	std::string exchange(const std::string &text)
	{
		got_.clear();
		send_raw(text);
		EXPECT_TRUE(run_until([this] { return !got_.empty(); }));
		return got_.empty() ? std::string() : got_.front();
	}

	struct sip *sip_ = nullptr;
	struct sa laddr_;
	struct udp_sock *peer_ = nullptr;
	struct sa peer_addr_;
	std::vector<std::string> got_;
	Recorder rec_;
	int exits_ = 0;
};

TEST_F(SipStack, IdsStartAtOneNeverZeroAndWrap)
{
	EXPECT_EQ(1u, sip_route_request_id(sip_));
	EXPECT_EQ(2u, sip_route_request_id(sip_));
	// Connections have their own counter: the first id is 1 although two request ids are already
	// taken.
	EXPECT_EQ(1u, sip_route_connection_id(sip_));
	// 0 is never issued as an id, so it can stand for "none".
	EXPECT_EQ(0u, sip_route_request_id(nullptr));

	// The field holds the last id given out, not the next one. From UINT64_MAX - 1 the call yields
	// UINT64_MAX, and the one after that skips 0 and yields 1.
	sip_->next_reqid = UINT64_MAX - 1;
	EXPECT_EQ(UINT64_MAX, sip_route_request_id(sip_));
	EXPECT_EQ(1u, sip_route_request_id(sip_));
	sip_->next_connid = UINT64_MAX;
	EXPECT_EQ(1u, sip_route_connection_id(sip_));
}

TEST_F(SipStack, ConnectTimeoutRejectsZeroAndKeepsOldValue)
{
	EXPECT_EQ(900000u, sip_connect_timeout(sip_));
	EXPECT_EQ(0, sip_set_connect_timeout(sip_, 5000));
	// 0 is refused and leaves the 5000 in place. A read of 0 therefore means only that there is no
	// stack, as the last check shows.
	EXPECT_EQ(RV_EINVAL, sip_set_connect_timeout(sip_, 0));
	EXPECT_EQ(RV_EINVAL, sip_set_connect_timeout(nullptr, 10));
	EXPECT_EQ(5000u, sip_connect_timeout(sip_));
	EXPECT_EQ(0u, sip_connect_timeout(nullptr));
}

TEST_F(SipStack, AllocWithoutOutPointerAndCloseReferenceRules)
{
	EXPECT_EQ(RV_EINVAL, sip_alloc(nullptr, nullptr, 4, 4, 4, nullptr, nullptr, nullptr));
	// The software text goes into User-Agent and Server lines.
	struct sip *bad = nullptr;
	// A line break in the text would let it add header lines of its own to messages, so allocation
	// fails and the out pointer stays null.
	EXPECT_EQ(RV_EINVAL, sip_alloc(&bad, nullptr, 4, 4, 4, "rovuzo\r\nX-Evil: 1", nullptr, nullptr));
	EXPECT_EQ(nullptr, bad);

	// Forced close keeps the object; closing twice drops one reference.
	sip_->arg = this; // the exit handler's argument
	// Raises the count to 2, so the test can watch a reference being dropped without losing the
	// stack.
	mem_ref(sip_);
	sip_close(sip_, true);
	EXPECT_EQ(2u, mem_nrefs(sip_));
	// The forced close kept both references; this call drops one, and the next one finds nothing
	// more to drop.
	sip_close(sip_, false);
	EXPECT_EQ(1u, mem_nrefs(sip_));
	sip_close(sip_, false);
	EXPECT_EQ(1u, mem_nrefs(sip_));
	EXPECT_EQ(0, exits_);

	// The last reference of a closing stack: the exit handler runs and the
	// stack stays until its owner drops it.
	mem_deref(sip_);
	EXPECT_EQ(1, exits_);
	EXPECT_EQ(1u, mem_nrefs(sip_));
	EXPECT_FALSE(sip_->closing);
}

struct Hooked {
	std::vector<uint64_t> transmitted;
	int terminated = 0;
};
// The hooks receive the stack but no argument of their own, and their lambdas capture nothing, so
// they reach the test's local record through this pointer.
Hooked *g_hooked = nullptr;

TEST_F(SipStack, TransmittedEventMarksRequestEvenWithoutObserverAndIsCompleted)
{
	Hooked h;
	g_hooked = &h;
	sip_->hooks.request_note_transmitted = [](struct sip *, uint64_t id) { g_hooked->transmitted.push_back(id); };
	// Stands in for the request layer: it fills fields that the emitter of the event left open.
	sip_->hooks.request_route_context = [](struct sip *, struct sip_route_event *ev) {
		ev->policy_id = 99;
		std::strcpy(ev->target, "filled.example");
	};

	struct sip_route_event ev;
	sip_route_event_init(&ev, SIP_ROUTE_REQUEST_TRANSMITTED);
	ev.request_id = 42;

	// Without an observer the event is delivered to nobody, yet the request must still be marked
	// as transmitted.
	sip_set_route_observer(sip_, nullptr, nullptr);
	sip_route_emit(sip_, &ev);
	ASSERT_EQ(1u, h.transmitted.size());
	EXPECT_EQ(42u, h.transmitted[0]);

	sip_set_route_observer(sip_, Recorder::route_h, &rec_);
	sip_route_emit(sip_, &ev);
	// Another kind of event reaches the observer but not the transmitted hook. Of the three emits
	// the hook therefore sees the first two and the observer the last two.
	ev.kind = SIP_ROUTE_FALLBACK;
	sip_route_emit(sip_, &ev);
	EXPECT_EQ(2u, h.transmitted.size());
	ASSERT_EQ(2u, rec_.events.size());
	// Pins the size and version fields of the record, so a change to either is noticed here.
	EXPECT_EQ(616u, rec_.events[0].size);
	EXPECT_EQ(1u, rec_.events[0].version);
	EXPECT_EQ(99u, rec_.events[0].policy_id);
	EXPECT_STREQ("filled.example", rec_.events[0].target);
	EXPECT_EQ(0u, ev.policy_id); // the emitter's record is left alone

	sip_route_emit(nullptr, &ev);
	sip_route_emit(sip_, nullptr);
	// Pins the numbers of the event kinds together with their names; 22 has no name and gives the
	// fallback text.
	EXPECT_STREQ("request.transmitted", sip_route_event_name(12));
	EXPECT_STREQ("auth.continuation_restored", sip_route_event_name(21));
	EXPECT_STREQ("???", sip_route_event_name(22));
	// Both are reset while h still exists, because TearDown uses the stack after this local is
	// gone.
	sip_->hooks = {};
	g_hooked = nullptr;
}

TEST_F(SipStack, UnhandledRequestsGetDefaultAnswers)
{
	struct Case {
		std::string text;
		std::string status;
	};
	// CANCEL gets 481 because no transaction matches it. The third row is an INVITE whose CSeq
	// names BYE, and that contradiction makes it a bad request.
	const Case cases[] = {
		{siptest::request("OPTIONS", "127.0.0.1", sa_port(&peer_addr_)), "SIP/2.0 501 Not Implemented"},
		{siptest::request("CANCEL", "127.0.0.1", sa_port(&peer_addr_)),
			"SIP/2.0 481 Transaction Does Not Exist"},
		{siptest::request("INVITE", "127.0.0.1", sa_port(&peer_addr_), "UDP", "BYE"),
			"SIP/2.0 400 Bad Request"},
		{siptest::request("INVITE", "127.0.0.1", sa_port(&peer_addr_), "UDP", "", "", false),
			"SIP/2.0 400 Bad Request"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(siptest::first_line(c.text));
		const std::string reply = exchange(c.text);
		EXPECT_EQ(c.status, siptest::first_line(reply));
		// The Server line carries the software text given to sip_alloc, and rport tells the sender
		// the source port its datagram came from.
		EXPECT_NE(std::string::npos, reply.find("Server: rovuzo-test\r\n"));
		EXPECT_NE(std::string::npos, reply.find(";rport=" + std::to_string(sa_port(&peer_addr_))));
	}
}

// What the stack answers itself before any listener sees a request.
TEST_F(SipStack, RequestChecksAnswerBeforeTheListeners)
{
	const uint16_t port = sa_port(&peer_addr_);
	const std::string opts = siptest::request("OPTIONS", "127.0.0.1", port);
	const std::string invite = siptest::request("INVITE", "127.0.0.1", port);
	// Puts the line in front of Content-Length, so it lands among the headers and ahead of the
	// blank line that ends them.
	const auto with = [](std::string m, const std::string &line) {
		return m.insert(m.find("Content-Length:"), line + "\r\n");
	};
	auto version = opts;
	// Searching with the line break finds the end of the request line and not the SIP/2.0 inside a
	// Via. Only the 7 characters of the version are replaced; the line break stays.
	version.replace(version.find("SIP/2.0\r\n"), 7, "SIP/3.0");
	auto nobranch = opts;
	// Cuts from ";branch=" up to ";rport", which relies on the generated Via having them in that
	// order.
	nobranch.erase(nobranch.find(";branch="), nobranch.find(";rport") - nobranch.find(";branch="));

	struct Case {
		const char *name;
		std::string text;
		const char *status;
		const char *header; // that the answer must carry, or ""
	};
	// 501 is the good outcome here: the request passed every check and found no listener. Short
	// header forms such as i and t count together with the long ones, and a repeated Call-ID is
	// refused only when its value differs. Require is enforced for INVITE but not for OPTIONS;
	// option names ignore case, and Unsupported lists only foo, not 100rel.
	const Case cases[] = {
		{"SIP/3.0 request", version, "SIP/2.0 505 Version Not Supported", ""},
		{"two CSeq values", with(opts, "CSeq: 2 OPTIONS"), "SIP/2.0 400 Bad Request", ""},
		{"two Call-ID values", with(opts, "i: other@test"), "SIP/2.0 400 Bad Request", ""},
		{"two From values", with(opts, "From: <sip:mallory@127.0.0.1>;tag=m1"), "SIP/2.0 400 Bad Request", ""},
		{"two To values", with(opts, "t: <sip:carol@127.0.0.1>"), "SIP/2.0 400 Bad Request", ""},
		{"the same Call-ID twice", with(opts, "Call-ID: call-OPTIONS@test"), "SIP/2.0 501 Not Implemented", ""},
		{"INVITE requiring an unknown option", with(invite, "Require: 100rel, foo"),
			"SIP/2.0 420 Bad Extension", "\r\nUnsupported: foo\r\n"},
		{"INVITE requiring known options", with(invite, "Require: 100rel\r\nRequire: Timer"),
			"SIP/2.0 501 Not Implemented", ""},
		{"other requests may require", with(opts, "Require: foo"), "SIP/2.0 501 Not Implemented", ""},
		{"RFC 2543 Via without branch", nobranch, "SIP/2.0 501 Not Implemented", ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const std::string reply = exchange(c.text);
		EXPECT_EQ(c.status, siptest::first_line(reply));
		EXPECT_NE(std::string::npos, reply.find(c.header)) << reply;
	}
}

// On a datagram the body ends at Content-Length; a body shorter than it or a
// Content-Length that is no number is a bad request, and a response so
// framed is dropped.
TEST_F(SipStack, DatagramBodyEndsAtContentLength)
{
	std::vector<std::string> bodies;
	struct sip_listener *lsnr = nullptr;
	// Returning true marks the message as handled, so the stack sends no default answer. Any
	// datagram that reaches the peer in this test is then the stack's own refusal.
	const auto keep = [](const struct sip_msg *msg, void *arg) {
		static_cast<std::vector<std::string> *>(arg)->emplace_back(
			reinterpret_cast<const char *>(mbuf_buf(msg->mb)), mbuf_get_left(msg->mb));
		return true;
	};
	// The flag selects requests when true and responses when false. Both listeners store into the
	// same vector.
	ASSERT_EQ(0, sip_listen(&lsnr, sip_, true, keep, &bodies));
	struct sip_listener *rlsnr = nullptr;
	ASSERT_EQ(0, sip_listen(&rlsnr, sip_, false, keep, &bodies));

	const uint16_t port = sa_port(&peer_addr_);
	const auto framed = [](std::string m, const std::string &clen, const std::string &body) {
		// "Content-Length: 0" is 17 characters long. Replacing just these keeps the line break and
		// the blank line after it, so the body can simply be appended. Without a length, an
		// unrelated header takes the place.
		m.replace(m.find("Content-Length: 0"), 17, clen.empty() ? "X-No: length" : "Content-Length: " + clen);
		return m + body;
	};
	struct Case {
		const char *name;
		std::string text;
		const char *body;   // as dispatched, or null
		const char *status; // the stack's own answer, or ""
	};
	const std::string req = siptest::request("MESSAGE", "127.0.0.1", port);
	const std::string resp = siptest::response(200, "OK");
	// "hello" has 5 bytes: a length of 5 also cuts "hello, and a tail" to it, 2 leaves "he", and
	// 50 or 9 promises more than arrived. With no length given, the whole rest of the datagram is
	// the body.
	const Case cases[] = {
		{"exact", framed(req, "5", "hello"), "hello", ""},
		{"bytes beyond are dropped", framed(req, "5", "hello, and a tail"), "hello", ""},
		{"without Content-Length the datagram ends it", framed(req, "", "hello"), "hello", ""},
		{"shorter than Content-Length", framed(req, "50", "hello"), nullptr, "SIP/2.0 400 Bad Request"},
		{"negative", framed(req, "-1", "hello"), nullptr, "SIP/2.0 400 Bad Request"},
		{"not a number", framed(req, "five", "hello"), nullptr, "SIP/2.0 400 Bad Request"},
		{"response cut to Content-Length", framed(resp, "2", "hello"), "he", ""},
		{"response shorter than Content-Length", framed(resp, "9", "hello"), nullptr, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		bodies.clear();
		got_.clear();
		send_raw(c.text);
		if (c.body) {
			ASSERT_TRUE(run_until([&] { return !bodies.empty(); }));
			EXPECT_EQ(c.body, bodies.front());
		} else if (*c.status) {
			ASSERT_TRUE(run_until([&] { return !got_.empty(); }));
			EXPECT_EQ(c.status, siptest::first_line(got_.front()));
		} else {
			// SIP has no answer to a bad response, so there is nothing to wait for. The pause
			// gives a wrongly dispatched body time to show up before the count is checked.
			siptest::run_for(100);
		}
		EXPECT_EQ(c.body ? 1u : 0u, bodies.size());
	}
	// The listeners go before bodies leaves scope, since keep writes to it through the pointer.
	mem_deref(lsnr);
	mem_deref(rlsnr);
}

TEST_F(SipStack, ListenersInOrderByKindUntilOneHandles)
{
	// Shared by the three listeners: calls records the order in which they run, and self is the
	// handle that the first request listener drops from within its own call.
	struct Seen {
		std::vector<std::string> calls;
		struct sip_listener *self = nullptr;
	} seen;

	struct sip_listener *a = nullptr, *b = nullptr, *c = nullptr;
	ASSERT_EQ(0, sip_listen(
			     &a, sip_, false,
			     [](const struct sip_msg *, void *arg) {
				     static_cast<Seen *>(arg)->calls.push_back("resp");
				     return true;
			     },
			     &seen));
	ASSERT_EQ(0, sip_listen(
			     &b, sip_, true,
			     [](const struct sip_msg *, void *arg) {
				     auto *s = static_cast<Seen *>(arg);
				     s->calls.push_back("first");
				     // Removing itself during the walk is allowed.
				     s->self = static_cast<struct sip_listener *>(mem_deref(s->self));
				     // False hands the message on to the next request listener; true, as in the
				     // one after it, ends the walk.
				     return false;
			     },
			     &seen));
	// The handle exists only after sip_listen has returned. No message has been sent yet, so the
	// listener cannot run before this is set.
	seen.self = b;
	ASSERT_EQ(0, sip_listen(
			     &c, sip_, true,
			     [](const struct sip_msg *msg, void *arg) {
				     auto *s = static_cast<Seen *>(arg);
				     // The method is a pointer with a length and need not end in a zero byte, so
				     // the string is built from both.
				     s->calls.push_back("second " + std::string(msg->met.p, msg->met.l));
				     return true;
			     },
			     &seen));

	// CSeq method compared without case passes the header check.
	send_raw(siptest::request("INVITE", "127.0.0.1", sa_port(&peer_addr_), "UDP", "invite"));
	ASSERT_TRUE(run_until([&] { return seen.calls.size() >= 2; }));
	// The response listener was registered first but does not appear, since listeners of the other
	// kind are skipped.
	EXPECT_EQ((std::vector<std::string>{"first", "second INVITE"}), seen.calls);
	EXPECT_EQ(nullptr, b); // the stack cleared the caller's handle

	seen.calls.clear();
	send_raw(siptest::response(200, "OK"));
	ASSERT_TRUE(run_until([&] { return !seen.calls.empty(); }));
	EXPECT_EQ((std::vector<std::string>{"resp"}), seen.calls);
	// The condition is never true, so this simply runs for 50 ms to give an unwanted answer time
	// to arrive.
	run_until([] { return false; }, 50);
	EXPECT_TRUE(got_.empty()); // handled: no default answer

	EXPECT_EQ(RV_EINVAL,
		sip_listen(
			nullptr, nullptr, true, [](const struct sip_msg *, void *) { return true; }, nullptr));
	// A stack without a handler is refused too.
	EXPECT_EQ(RV_EINVAL, sip_listen(nullptr, sip_, true, nullptr, nullptr));

	mem_deref(a);
	mem_deref(c);
}

TEST_F(SipStack, TraceSeesReceivedAndSentMessagesWithTheirAddresses)
{
	const std::string req = siptest::request("OPTIONS", "127.0.0.1", sa_port(&peer_addr_));
	const std::string reply = exchange(req);
	ASSERT_FALSE(reply.empty());

	char peer[80], local[80];
	(void)base_snprintf(peer, sizeof(peer), "%J", &peer_addr_);
	(void)base_snprintf(local, sizeof(local), "%J", &laddr_);

	// One exchange leaves two records in order: the request received from the peer, then the reply
	// sent to it, with source and destination swapped.
	ASSERT_EQ(2u, rec_.traces.size());
	EXPECT_FALSE(rec_.traces[0].sent);
	EXPECT_EQ(SIP_TRANSP_UDP, rec_.traces[0].tp);
	EXPECT_EQ(peer, rec_.traces[0].src);
	EXPECT_EQ(local, rec_.traces[0].dst);
	EXPECT_EQ(req, rec_.traces[0].text);
	EXPECT_TRUE(rec_.traces[1].sent);
	EXPECT_EQ(local, rec_.traces[1].src);
	EXPECT_EQ(peer, rec_.traces[1].dst);
	// The traced text equals byte for byte what the peer received.
	EXPECT_EQ(reply, rec_.traces[1].text);

	// The reply left by sip_send: transmitted, no request, no connection.
	const struct sip_route_event *ev = rec_.last(SIP_ROUTE_REQUEST_TRANSMITTED);
	ASSERT_NE(nullptr, ev);
	// A reply belongs to no outgoing request and UDP has no connection, so both ids are 0.
	EXPECT_EQ(0u, ev->request_id);
	EXPECT_EQ(0u, ev->conn_id);
	EXPECT_EQ(SIP_TRANSP_UDP, ev->transport);
	EXPECT_EQ(2, ev->af);
	EXPECT_EQ(sa_port(&peer_addr_), ev->port);
	EXPECT_STREQ(peer, ev->addr);
	// The method field takes the first word of the start line, which in a response is the protocol
	// version.
	EXPECT_STREQ("SIP/2.0", ev->method);
}

TEST_F(SipStack, ShortDatagramIgnoredAndStunBindingAnswered)
{
	// Four bytes are too short to be a message: the stack drops them with neither an answer nor a
	// trace record.
	send_raw("OPTI");
	run_until([] { return false; }, 50);
	EXPECT_TRUE(got_.empty());
	EXPECT_TRUE(rec_.traces.empty());

	uint8_t tid[STUN_TID_SIZE];
	ASSERT_EQ(0, stun_generate_tid(tid));
	struct mbuf *mb = mbuf_alloc(64);
	ASSERT_EQ(
		0, stun_msg_encode(mb, STUN_METHOD_BINDING, STUN_CLASS_REQUEST, tid, nullptr, nullptr, 0, false, 0, 0));
	// Encoding leaves the position at the end of the data. Sending starts at the position, so it
	// must go back to the beginning.
	mb->pos = 0;
	ASSERT_EQ(0, udp_send(peer_, &laddr_, mb));
	mem_deref(mb);

	ASSERT_TRUE(run_until([this] { return !got_.empty(); }));
	struct mbuf *rb = siptest::to_mbuf(got_.front());
	struct stun_msg *msg = nullptr;
	ASSERT_EQ(0, stun_msg_decode(&msg, rb, nullptr));
	EXPECT_EQ(STUN_CLASS_SUCCESS_RESP, stun_msg_class(msg));
	// The answer must repeat the transaction id, by which a STUN client matches it to its request.
	EXPECT_EQ(0, std::memcmp(tid, stun_msg_tid(msg), STUN_TID_SIZE));
	struct stun_attr *xma = stun_msg_attr(msg, STUN_ATTR_XOR_MAPPED_ADDR);
	ASSERT_NE(nullptr, xma);
	// The mapped address is the source the stack saw. On loopback nothing translates it, so it
	// equals the peer's own address.
	EXPECT_TRUE(sa_cmp(&xma->v.sa, &peer_addr_, SA_ALL));
	struct stun_attr *sw = stun_msg_attr(msg, STUN_ATTR_SOFTWARE);
	ASSERT_NE(nullptr, sw);
	EXPECT_STREQ("rovuzo-test", sw->v.str);
	mem_deref(msg);
	mem_deref(rb);
	EXPECT_TRUE(rec_.traces.empty()); // STUN is not SIP
}

TEST_F(SipStack, ConncfgKeyedByAddressAndPort)
{
	struct sa peer, other;
	ASSERT_EQ(0, sa_set_str(&peer, "192.0.2.1", 5060));
	ASSERT_EQ(0, sa_set_str(&other, "192.0.2.1", 5061));

	struct sip_conncfg cfg = {40000};
	EXPECT_EQ(nullptr, sip_conncfg_find(sip_, &peer));
	EXPECT_EQ(0, sip_conncfg_set(sip_, &peer, &cfg));
	cfg.srcport = 40001;
	// Setting the same peer again replaces its configuration: the lookup then gives 40001 and no
	// longer 40000.
	EXPECT_EQ(0, sip_conncfg_set(sip_, &peer, &cfg));
	ASSERT_NE(nullptr, sip_conncfg_find(sip_, &peer));
	EXPECT_EQ(40001, sip_conncfg_find(sip_, &peer)->srcport);
	// The same IP address with another port is a different peer.
	EXPECT_EQ(nullptr, sip_conncfg_find(sip_, &other));

	struct sa noport;
	ASSERT_EQ(0, sa_set_str(&noport, "192.0.2.1", 0));
	EXPECT_EQ(RV_EINVAL, sip_conncfg_set(sip_, &noport, &cfg));
	EXPECT_EQ(RV_EINVAL, sip_conncfg_set(nullptr, &peer, &cfg));

	// Non-UDP local addresses take the configured source port.
	struct sa tcp_local;
	ASSERT_EQ(0, sa_set_str(&tcp_local, "127.0.0.1", 0));
	// Bound to port 0, so the 40001 below can come only from the configuration of the peer and not
	// from this socket's request for a port.
	ASSERT_EQ(0, sip_transp_add_sock(sip_, SIP_TRANSP_TCP, false, &tcp_local));
	struct sa la;
	ASSERT_EQ(0, sip_transp_laddr(sip_, &la, SIP_TRANSP_TCP, &peer));
	EXPECT_EQ(40001, sa_port(&la));
	// No TLS transport was added, so there is no local address to report.
	EXPECT_EQ(RV_EPROTONOSUPPORT, sip_transp_laddr(sip_, &la, SIP_TRANSP_TLS, &peer));
}

TEST_F(SipStack, TransportNamesAndSupport)
{
	struct Case {
		enum sip_transp tp;
		const char *name, *srvid, *param;
		uint16_t port;
	};
	const Case cases[] = {
		{SIP_TRANSP_UDP, "UDP", "_sip._udp", "", 5060},
		{SIP_TRANSP_TCP, "TCP", "_sip._tcp", ";transport=tcp", 5060},
		{SIP_TRANSP_TLS, "TLS", "_sips._tcp", ";transport=tls", 5061},
		{SIP_TRANSP_WS, "WS", "_sip._ws", ";transport=ws", 80},
		{SIP_TRANSP_WSS, "WSS", "_sips._ws", ";transport=wss", 443},
		{(enum sip_transp)7, "???", "???", "", 0},
		{SIP_TRANSP_NONE, "???", "???", "", 0},
	};
	for (const Case &c : cases) {
		EXPECT_STREQ(c.name, sip_transp_name(c.tp));
		EXPECT_STREQ(c.srvid, sip_transp_srvid(c.tp));
		EXPECT_STREQ(c.param, sip_transp_param(c.tp));
		// Port 0 asks for the transport's default; a port that is given wins, as the check with
		// 5070 after the loop shows.
		EXPECT_EQ(c.port, sip_transp_port(c.tp, 0));
		// The bounds rely on the order of the enum: the connection-based transports must keep the
		// values 1 to 4, with UDP outside them.
		EXPECT_EQ(c.tp >= 1 && c.tp <= 4, sip_transp_reliable(c.tp));
	}
	EXPECT_EQ(5070, sip_transp_port(SIP_TRANSP_TLS, 5070));
	struct pl p = PL("WsS");
	EXPECT_EQ(SIP_TRANSP_WSS, sip_transp_decode(&p));
	p = PL("sctp");
	EXPECT_EQ(SIP_TRANSP_NONE, sip_transp_decode(&p));

	// The fixture added only UDP on an IPv4 address. Family 0 matches whichever family is there,
	// while another family or a transport not added is refused.
	EXPECT_TRUE(sip_transp_supported(sip_, SIP_TRANSP_UDP, 0));
	EXPECT_TRUE(sip_transp_supported(sip_, SIP_TRANSP_UDP, AF_INET));
	EXPECT_FALSE(sip_transp_supported(sip_, SIP_TRANSP_UDP, 30));
	EXPECT_FALSE(sip_transp_supported(sip_, SIP_TRANSP_TCP, 0));
	EXPECT_FALSE(sip_transp_supported(nullptr, SIP_TRANSP_UDP, 0));

	struct sa local;
	ASSERT_EQ(0, sa_set_str(&local, "127.0.0.1", 0));
	// Three refusals: WS cannot be added by this call, TLS needs a context, and an address with
	// only its family set has nothing to bind to.
	EXPECT_EQ(RV_EPROTONOSUPPORT, sip_transp_add(sip_, SIP_TRANSP_WS, &local));
	EXPECT_EQ(RV_EINVAL, sip_transp_add(sip_, SIP_TRANSP_TLS, &local, (struct tls *)nullptr));
	struct sa unset;
	sa_init(&unset, AF_INET);
	EXPECT_EQ(RV_EINVAL, sip_transp_add(sip_, SIP_TRANSP_UDP, &unset));

	EXPECT_EQ(SIP_TRANSP_NONE, sip_transp_default(sip_));
	// This only stores a preference: TCP is accepted although the stack has no TCP transport.
	EXPECT_EQ(0, sip_transp_set_default(sip_, SIP_TRANSP_TCP));
	EXPECT_EQ(SIP_TRANSP_TCP, sip_transp_default(sip_));
	EXPECT_EQ(0, sip_settos(sip_, 184));
}

} // namespace
