// INVITE sessions between two stacks on loopback (caller and callee):
// establishment with offer and answer, provisional responses reliable and
// not, final failures and redirects, CANCEL, re-INVITE, UPDATE and INFO,
// glare, termination by either side, BYE retries and socket shutdown.
#include "../src/sipsess/sipsess_priv.h"
#include "sip_testutil.h"
#include "sipp_peer.h"
#include "test_support.h"

#include <base/errnum.h>
#include <base/hash.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sip/ctrans.h>
#include <base/sip/dialog.h>
#include <base/sip/msg.h>
#include <base/sip/reply.h>
#include <base/sip/request.h>
#include <base/sip/route.h>
#include <base/sip/sip.h>
#include <base/sip/strans.h>
#include <base/sipsess.h>
#include <base/udp.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Returns a new buffer that the caller owns and has to release with mem_deref. The extra byte
// keeps the allocation above zero bytes when the text is empty.
struct mbuf *body_of(const std::string &s)
{
	struct mbuf *mb = mbuf_alloc(s.size() + 1);
	(void)mbuf_write_mem(mb, s.data(), s.size());
	// Writing leaves the position at the end of the text. Without the rewind nothing would be left
	// to read and the body would go out empty.
	mb->pos = 0;
	return mb;
}

// Copies the bytes from the message's read position to its end, so the result stays valid after
// the message is gone. A null message, a message without a buffer and an empty body all give "".
std::string body_text(const struct sip_msg *msg)
{
	if (!msg || !msg->mb)
		return "";
	return std::string(reinterpret_cast<const char *>(mbuf_buf(msg->mb)), mbuf_get_left(msg->mb));
}

// Cuts the text at its first space: "PRACK sip:x SIP/2.0" gives "PRACK". A response gives
// "SIP/2.0" and so matches no method name. Text without a space comes back whole, because find
// then returns npos.
std::string method_of(const std::string &m)
{
	return m.substr(0, m.find(' '));
}

// One side of a call: a stack with a UDP transport, its session socket and
// what the session handlers saw.
// A plain UDP socket on loopback standing in for a peer: keeps what it
// receives and where from.
struct RawUdp {
	struct udp_sock *us = nullptr;
	// The address asked for when binding. listen() replaces it with the one the socket really has,
	// so it can serve as a peer address only after listen() has returned 0.
	struct sa local = loopback();
	std::vector<std::string> rx;
	// Runs parallel to rx: recv_h adds one entry to each per datagram, so from[i] is the sender of
	// rx[i].
	std::vector<struct sa> from;

	RawUdp() = default;
	// The socket holds this object's address as its handler argument and the destructor drops the
	// socket. A copy would release it twice, and the handler would still write to the first
	// object.
	RawUdp(const RawUdp &) = delete;
	RawUdp &operator=(const RawUdp &) = delete;
	~RawUdp() { mem_deref(us); }

	int listen()
	{
		const int err = udp_listen(&us, &local, recv_h, this);
		return err ? err : udp_local_get(us, &local);
	}

	// Builds the packet from text and drops its own reference whether or not sending worked, so
	// callers have nothing to release.
	int send(const struct sa *dst, const std::string &text)
	{
		struct mbuf *mb = siptest::to_mbuf(text);
		const int err = udp_send(us, dst, mb);
		mem_deref(mb);
		return err;
	}

	static void recv_h(const struct sa *src, struct mbuf *mb, void *arg)
	{
		auto *raw = static_cast<RawUdp *>(arg);
		raw->rx.emplace_back(reinterpret_cast<const char *>(mbuf_buf(mb)), mbuf_get_left(mb));
		raw->from.push_back(*src);
	}
};

// Request number n of the call from `caller` to `callee` with tags no dialog
// has; `extra` holds further header lines.
std::string stray_request(const char *method, const struct sa *callee, const struct sa *caller,
	const std::string &callid, int n, const std::string &extra)
{
	// Branch and CSeq both come from n: n = 3 gives z9hG4bK-stray3 and CSeq 103, so requests of
	// one test are not taken for retransmissions of each other. Each line in extra has to end in
	// CRLF since it is inserted as it stands, and the whole request has to fit into this buffer.
	char m[1024];
	(void)base_snprintf(m, sizeof(m),
		"%s sip:callee@%J SIP/2.0\r\nVia: SIP/2.0/UDP %J;branch=z9hG4bK-stray%d\r\n"
		"Max-Forwards: 70\r\nTo: <sip:callee@%J>;tag=wrong\r\nFrom: <sip:caller@%J>;tag=other\r\n"
		"Call-ID: %s\r\nCSeq: %d %s\r\nContact: <sip:caller@%J>\r\n%sContent-Length: 0\r\n\r\n",
		method, callee, caller, n, callee, caller, callid.c_str(), 100 + n, method, caller, extra.c_str());
	return m;
}

// One user agent of a test, with everything its handlers saw. The stack and the session keep this
// object's address as their handler argument, so a Party may be overwritten with a fresh one only
// after stop() has released them.
struct Party {
	struct sip *sip = nullptr;
	struct sipsess_sock *sock = nullptr;
	struct sipsess *sess = nullptr;
	struct sa laddr;
	siptest::Recorder rec;

	std::string offer_reply = "answer"; // what the offer handler produces ("" none)
	// A non-zero value makes offer_h refuse the offer with this error. The offer is recorded all
	// the same.
	int offer_err = 0;
	int answer_err = 0;
	std::vector<std::string> offers;  // bodies handed to the offer handler
	std::vector<std::string> answers; // bodies handed to the answer handler
	std::vector<uint16_t> progress;
	// A count rather than a flag, so that tests can check for exactly one call. It has to be set
	// back to 0 before a second call is set up, or a wait for it would end at once.
	int estab = 0;
	bool closed = false;
	// Starts at -1 to tell "handler not called" from a close with error 0, which is what a final
	// failure response reports.
	int close_err = -1;
	// Status of the response that ended the session; 0 when a request ended it or no message came
	// with the close.
	uint16_t close_scode = 0;
	std::string close_met;
	std::vector<std::string> infos;
	std::vector<std::string> redirects;
	std::function<void(const struct sip_msg *)> on_invite;
	bool release_on_close = false;
	// False makes accept() pass no INFO handler. It takes effect with the next accept(), not on a
	// session that already exists; connect() does not look at it.
	bool with_info = true;
	bool with_auth = false;
	// Runs inside answer_h, after the answer is recorded and before the handler returns, so a test
	// can act at a moment when the 2xx has arrived but its ACK has not been sent.
	std::function<void()> on_answer;
	std::function<void()> before_listen;

	void start(const char *name)
	{
		ASSERT_EQ(0, sip_alloc(&sip, nullptr, 16, 16, 16, name, nullptr, nullptr));
		ASSERT_EQ(0, sip_ctrans_init(sip, 16));
		ASSERT_EQ(0, sip_strans_init(sip, 16));
		// Serves only until the caller of start() installs trace_router, which needs laddr and the
		// entry in g_parties. A test that starts a Party again has to install the router again
		// too.
		sip_set_trace_handler(sip, siptest::Recorder::trace_h);
		struct sa local = loopback();
		ASSERT_EQ(0, sip_transp_add(sip, SIP_TRANSP_UDP, &local));
		// Read back from the stack instead of reusing local: uri() puts this address into the SIP
		// URIs and trace_router compares packets with it, so it must be the address really bound.
		ASSERT_EQ(0, sip_transp_laddr(sip, &laddr, SIP_TRANSP_UDP, nullptr));
		// The last chance to register a listener on the stack ahead of the session socket's own,
		// which sipsess_listen adds next.
		if (before_listen)
			before_listen();
		ASSERT_EQ(0, sipsess_listen(&sock, sip, 16, conn_h, this));
	}

	// Releases the session first, then closes the stack by force, then drops the socket and the
	// stack. Storing mem_deref's result clears each pointer, so stop() can run again on a Party
	// that is already stopped, as TearDown may do.
	void stop()
	{
		sess = static_cast<struct sipsess *>(mem_deref(sess));
		if (sip)
			sip_close(sip, true);
		sock = static_cast<struct sipsess_sock *>(mem_deref(sock));
		sip = static_cast<struct sip *>(mem_deref(sip));
	}

	std::string uri(const char *user) const
	{
		char buf[128];
		(void)base_snprintf(buf, sizeof(buf), "sip:%s@%J", user, &laddr);
		return buf;
	}

	// Takes the INVITEs that open a new session. A test that sets no on_invite gets its call
	// refused with 486 instead of left hanging.
	static void conn_h(const struct sip_msg *msg, void *arg)
	{
		auto *p = static_cast<Party *>(arg);
		if (p->on_invite)
			p->on_invite(msg);
		else
			(void)sip_treply(nullptr, p->sip, msg, 486, "Busy Here");
	}

	// Supplies the body of the caller's first INVITE. The fixed text lets tests find it on the
	// wire. The buffer is handed over through descp and no reference is kept here.
	static int desc_h(struct mbuf **descp, const struct sa *src, const struct sa *dst, void *arg)
	{
		(void)src;
		(void)dst;
		(void)arg;
		*descp = body_of("offer");
		return 0;
	}

	// Called with the peer's offer to produce the answer, and also for a re-INVITE without a body,
	// where offer_reply then serves as our own offer and "" is recorded. With offer_reply empty it
	// succeeds but leaves descp alone, which is how a test gets an ACK without an answer.
	static int offer_h(struct mbuf **descp, const struct sip_msg *msg, void *arg)
	{
		auto *p = static_cast<Party *>(arg);
		p->offers.push_back(body_text(msg));
		if (p->offer_err)
			return p->offer_err;
		if (!p->offer_reply.empty())
			*descp = body_of(p->offer_reply);
		return 0;
	}

	// Records the peer's answer first and runs the hook second, so a hook already finds the new
	// entry in answers.
	static int answer_h(const struct sip_msg *msg, void *arg)
	{
		auto *p = static_cast<Party *>(arg);
		p->answers.push_back(body_text(msg));
		if (p->on_answer)
			p->on_answer();
		return p->answer_err;
	}

	static void progr_h(const struct sip_msg *msg, void *arg)
	{
		static_cast<Party *>(arg)->progress.push_back(msg->scode);
	}

	static void estab_h(const struct sip_msg *msg, void *arg)
	{
		(void)msg;
		++static_cast<Party *>(arg)->estab;
	}

	// The 200 for the INFO is sent from this handler. Its arrival is what ends the sender's wait
	// for a response status.
	static void info_h(struct sip *sip, const struct sip_msg *msg, void *arg)
	{
		static_cast<Party *>(arg)->infos.push_back(body_text(msg));
		(void)sip_reply(sip, msg, 200, "OK");
	}

	// Sorts the closing message by kind: a 404 gives close_scode 404 and an empty close_met, a
	// CANCEL gives close_scode 0 and close_met "CANCEL", and no message at all leaves both empty.
	static void close_h(int err, const struct sip_msg *msg, void *arg)
	{
		auto *p = static_cast<Party *>(arg);
		p->closed = true;
		p->close_err = err;
		p->close_scode = msg && !msg->req ? msg->scode : 0;
		p->close_met = msg && msg->req ? std::string(msg->met.p, msg->met.l) : "";
		if (p->release_on_close)
			p->sess = static_cast<struct sipsess *>(mem_deref(p->sess));
	}

	static void redirect_h(const struct sip_msg *msg, const char *uri, void *arg)
	{
		(void)msg;
		static_cast<Party *>(arg)->redirects.push_back(uri);
	}

	// Accepts the INVITE with the status (the offer handler's answer when
	// the INVITE carries an offer and the status is 2xx).
	int accept(const struct sip_msg *msg, uint16_t scode, int rel100 = SIPSESS_REL100_DISABLED,
		const std::string &body = "", const char *hdrs = nullptr)
	{
		// An empty body becomes a null description, not an empty buffer. The reference taken here
		// is dropped after the call whether or not the session was created.
		struct mbuf *desc = body.empty() ? nullptr : body_of(body);
		int err;
		// The last parameter is a printf format, so header text goes in through "%s" to keep any
		// percent sign in it literal, and a call without headers passes a null format.
		if (hdrs)
			err = sipsess_accept(&sess, sock, msg, scode, "Reason", rel100, "callee", "application/sdp",
				desc, nullptr, nullptr, false, offer_h, answer_h, estab_h, with_info ? info_h : nullptr,
				nullptr, close_h, this, "%s", hdrs);
		else
			err = sipsess_accept(&sess, sock, msg, scode, "Reason", rel100, "callee", "application/sdp",
				desc, nullptr, nullptr, false, offer_h, answer_h, estab_h, with_info ? info_h : nullptr,
				nullptr, close_h, this, nullptr);
		mem_deref(desc);
		return err;
	}

	// Needs the other side started, since its address goes into the target URI. With offer false
	// no description handler is passed and the INVITE leaves without a body; offer_h then answers
	// the offer that comes back.
	int connect(const Party &to, bool offer = true, const char *hdrs = nullptr)
	{
		const std::string target = to.uri("callee");
		const std::string from = uri("caller");
		if (hdrs)
			return sipsess_connect_ex(&sess, sock, target.c_str(), "Caller", from.c_str(), "caller",
				nullptr, 0, "application/sdp", with_auth ? auth_h : nullptr, nullptr, false, nullptr,
				offer ? desc_h : nullptr, offer_h, answer_h, progr_h, estab_h, info_h, nullptr, close_h,
				this, nullptr, "%s", hdrs);
		return sipsess_connect_ex(&sess, sock, target.c_str(), "Caller", from.c_str(), "caller", nullptr, 0,
			"application/sdp", with_auth ? auth_h : nullptr, nullptr, false, nullptr,
			offer ? desc_h : nullptr, offer_h, answer_h, progr_h, estab_h, info_h, nullptr, close_h, this,
			nullptr, nullptr);
	}

	// Messages this stack sent, by method or status line start.
	size_t sent(const std::string &first) const
	{
		// Matches only the start of the text, so "SIP/2.0 1" counts every provisional response.
		// Retransmissions count as well, which the time-out tests rely on; the trailing space in
		// "ACK " or "BYE " ends the method name.
		size_t n = 0;
		for (const auto &t : rec.traces)
			n += t.sent && t.text.rfind(first, 0) == 0;
		return n;
	}

	// Searches from the newest trace back. The second text tells apart messages that start alike:
	// " BYE\r\n" matches the end of the CSeq line and so picks the 200 to a BYE, not the one to
	// the INVITE. The pointer leads into the trace list, so use it before the loop runs again and
	// adds to that list.
	const std::string *find_sent(const std::string &first, const std::string &part) const
	{
		for (auto it = rec.traces.rbegin(); it != rec.traces.rend(); ++it)
			if (it->sent && it->text.rfind(first, 0) == 0 && it->text.find(part) != std::string::npos)
				return &it->text;
		return nullptr;
	}

	// Gives fixed credentials as copies that the receiver takes over. If the first copy fails, the
	// second is not tried.
	static int auth_h(char **user, char **pass, const char *realm, void *arg)
	{
		(void)realm;
		(void)arg;
		int err = str_dup(user, "alice");
		return err ? err : str_dup(pass, "secret");
	}

	// The newest match, or null if there is none. After a re-INVITE or a repeated BYE this is the
	// later message, so tests that need the first one walk the traces themselves.
	const std::string *last_sent(const std::string &first) const
	{
		for (auto it = rec.traces.rbegin(); it != rec.traces.rend(); ++it)
			if (it->sent && it->text.rfind(first, 0) == 0)
				return &it->text;
		return nullptr;
	}
};

// The trace handler has no argument of its own: the stack's argument is
// the exit handler's, so route traces by stack.
Party *g_parties[2];

// Both stacks call this one function, so a packet between them is seen twice. An INVITE from a_ is
// first reported as sent with a_'s address as source, then as received with b_'s address as
// destination; comparing our own end with laddr puts each report into the right recorder.
void trace_router(bool sent, enum sip_transp tp, const struct sa *src, const struct sa *dst, const uint8_t *pkt,
	size_t len, void *arg)
{
	(void)arg;
	for (Party *p : g_parties) {
		if (!p)
			continue;
		const struct sa *own = sent ? src : dst;
		if (sa_cmp(own, &p->laddr, SA_ALL))
			siptest::Recorder::trace_h(sent, tp, src, dst, pkt, len, &p->rec);
	}
}

// Holds two complete stacks in one process on one event loop. Messages move while run_until or
// settle runs that loop, so whatever a test does between two such calls happens before the peer
// can react.
class SipSess : public PollLoop {
protected:
	void SetUp() override
	{
		// The loop has to exist before the stacks, which attach their sockets and timers to it.
		// TearDown goes the other way round and ends the loop last.
		PollLoop::SetUp();
		a_.start("caller-ua");
		b_.start("callee-ua");
		// Set after both starts, because the router compares packets with the laddr that start()
		// fills in.
		g_parties[0] = &a_;
		g_parties[1] = &b_;
		sip_set_trace_handler(a_.sip, trace_router);
		sip_set_trace_handler(b_.sip, trace_router);
	}

	void TearDown() override
	{
		// Prints the traffic of a failed test when SIPSESS_DUMP is set: a value starting with 2
		// gives whole messages, any other value just their first lines. It comes before the
		// sessions are released, so the BYEs of the clean-up do not show up in it.
		if (HasFailure() && getenv("SIPSESS_DUMP")) {
			for (Party *p : {&a_, &b_})
				for (const auto &t : p->rec.traces)
					std::fprintf(stderr, "%s %s %s\n", p == &a_ ? "A" : "B", t.sent ? "->" : "<-",
						getenv("SIPSESS_DUMP")[0] == '2' ? t.text.c_str()
										 : siptest::first_line(t.text).c_str());
		}
		// Let the sessions' own exchanges end before the stacks go.
		a_.sess = static_cast<struct sipsess *>(mem_deref(a_.sess));
		b_.sess = static_cast<struct sipsess *>(mem_deref(b_.sess));
		(void)run_until(
			[this] {
				// Zero on both sides means that no released session is still waiting for an
				// exchange such as its BYE. The result of the wait is ignored, so after 3 s the
				// stacks are stopped anyway. A socket that a test has already dropped counts as
				// zero too.
				return sipsess_sock_terminating(a_.sock) == 0 && sipsess_sock_terminating(b_.sock) == 0;
			},
			3000);
		a_.stop();
		b_.stop();
		g_parties[0] = g_parties[1] = nullptr;
		PollLoop::TearDown();
	}

	// Callee answers 180 then 200 with its answer right away.
	void auto_answer(int rel100 = SIPSESS_REL100_DISABLED)
	{
		// Handles both kinds of INVITE. The 180 creates the session, whose negotiation state then
		// tells whether an offer came with the INVITE.
		b_.on_invite = [this, rel100](const struct sip_msg *msg) {
			ASSERT_EQ(0, b_.accept(msg, 180, rel100));
			struct mbuf *desc = body_of("answer");
			// Still no negotiation after accept means that the INVITE had no offer, so the body of
			// the 200 must itself be an offer and gets a different text for the tests to
			// recognise.
			if (sipsess_sdp_neg_state(b_.sess) == SIPSESS_NEG_NONE) {
				mem_deref(desc);
				desc = body_of("callee-offer");
			}
			EXPECT_EQ(0, sipsess_answer(b_.sess, 200, "OK", desc, nullptr));
			mem_deref(desc);
		};
	}

	// A call set up to both sides' established handlers.
	void establish()
	{
		// When this has returned without failure, the caller has recorded one answer and sent one
		// ACK, and the later counts in the tests start from there. Before a second use both estab
		// counters must be 0 and the old sessions released.
		auto_answer();
		ASSERT_EQ(0, a_.connect(b_));
		ASSERT_TRUE(run_until([this] { return a_.estab && b_.estab; }));
	}

	// The caller's side; b_ is the callee's. Where SIPp plays one of the two, the test uses just
	// the other.
	Party a_;
	Party b_;
};

TEST_F(SipSess, ArgumentsAreChecked)
{
	struct sipsess_sock *sock = nullptr;
	EXPECT_EQ(RV_EINVAL, sipsess_listen(nullptr, a_.sip, 16, nullptr, nullptr));
	EXPECT_EQ(RV_EINVAL, sipsess_listen(&sock, nullptr, 16, nullptr, nullptr));
	EXPECT_EQ(RV_EINVAL, sipsess_listen(&sock, a_.sip, 0, nullptr, nullptr));

	struct sipsess *s = nullptr;
	const std::string to = b_.uri("callee"), from = a_.uri("caller");
	struct Case {
		const char *to;
		const char *from;
		const char *cuser;
		const char *ctype;
		uint32_t size;
		uint32_t source;
	};
	// Each row breaks one thing while the rest stays valid: first the four mandatory strings one
	// by one, then a record size of 12, then route source 6 in a record of 24 bytes, large enough
	// for its source to be read.
	const Case cases[] = {
		{nullptr, from.c_str(), "c", "t", 24, 0}, {to.c_str(), nullptr, "c", "t", 24, 0},
		{to.c_str(), from.c_str(), nullptr, "t", 24, 0}, {to.c_str(), from.c_str(), "c", nullptr, 24, 0},
		{to.c_str(), from.c_str(), "c", "t", 12, 0}, // record too small
		{to.c_str(), from.c_str(), "c", "t", 24, 6}, // no such route source
	};
	for (const Case &c : cases) {
		const struct sipsess_route_req rr = {c.size, nullptr, c.source};
		EXPECT_EQ(RV_EINVAL, sipsess_connect_ex(&s, a_.sock, c.to, nullptr, c.from, c.cuser, nullptr, 0,
					     c.ctype, nullptr, nullptr, false, nullptr, nullptr, nullptr, nullptr,
					     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &rr, nullptr))
			<< c.size << "/" << c.source;
		// A refused call must not leave a half-built session in the output pointer.
		EXPECT_EQ(nullptr, s);
	}

	// A source beyond 5 in a record too short to carry it is not read.
	const struct sipsess_route_req short_rr = {16, nullptr, 9};
	// The counterpart of the last row above: source 9 would be out of range too, but a record of
	// 16 bytes does not reach that field, so the call has to succeed.
	EXPECT_EQ(0, sipsess_connect_ex(&s, a_.sock, to.c_str(), nullptr, from.c_str(), "c", nullptr, 0, "t", nullptr,
			     nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
			     nullptr, nullptr, &short_rr, nullptr));
	s = static_cast<struct sipsess *>(mem_deref(s));

	EXPECT_EQ(RV_EINVAL, sipsess_set_redirect_handler(nullptr, Party::redirect_h));
	EXPECT_EQ(RV_EINVAL, sipsess_bye_wait(nullptr, 1));
	EXPECT_EQ(RV_EINVAL, sipsess_modify(nullptr, nullptr));
	EXPECT_EQ(RV_EINVAL, sipsess_progress(nullptr, 180, "Ringing", 0, nullptr, nullptr));
	EXPECT_EQ(RV_EINVAL, sipsess_answer(nullptr, 200, "OK", nullptr, nullptr));
	EXPECT_EQ(RV_EINVAL, sipsess_reject(nullptr, 486, "Busy", nullptr));
	// Queries on a null handle give a neutral value instead of an error: no session terminating,
	// nothing awaited, no negotiation. TearDown depends on the zero here when a test has dropped
	// its socket.
	EXPECT_EQ(0u, sipsess_sock_terminating(nullptr));
	EXPECT_EQ(0, sipsess_abort(nullptr));
	EXPECT_FALSE(sipsess_awaiting_prack(nullptr));
	EXPECT_EQ(SIPSESS_NEG_NONE, sipsess_sdp_neg_state(nullptr));
}

TEST_F(SipSess, CallIsEstablishedWithOfferAndAnswerAndEndedByBye)
{
	establish();

	// Offer in the INVITE, answer in the 200.
	EXPECT_EQ(std::vector<std::string>{"answer"}, a_.answers);
	EXPECT_EQ(std::vector<uint16_t>{180}, a_.progress);
	EXPECT_EQ(SIPSESS_NEG_DONE, sipsess_sdp_neg_state(a_.sess));
	EXPECT_EQ(SIPSESS_NEG_DONE, sipsess_sdp_neg_state(b_.sess));
	EXPECT_EQ(nullptr, sipsess_msg(b_.sess)); // the INVITE goes with its ACK
	EXPECT_TRUE(sip_dialog_established(sipsess_dialog(a_.sess)));

	const std::string *inv = a_.last_sent("INVITE ");
	ASSERT_NE(nullptr, inv);
	EXPECT_NE(std::string::npos, inv->find("Contact: <sip:caller@"));
	EXPECT_NE(std::string::npos, inv->find("Content-Type: application/sdp\r\n"));
	EXPECT_NE(std::string::npos, inv->find("\r\n\r\noffer"));
	const std::string *ok = b_.last_sent("SIP/2.0 200");
	ASSERT_NE(nullptr, ok);
	EXPECT_NE(std::string::npos, ok->find("Contact: <sip:callee@"));
	EXPECT_EQ(1u, a_.sent("ACK "));

	// The caller hangs up: BYE, the callee's close handler sees the reset.
	ASSERT_EQ(0, sipsess_set_close_headers(a_.sess, "Reason: Q.850;cause=16\r\n"));
	// The extra header set just above has to be there by now, as it goes into the BYE. The close
	// handler runs inside this call, which is why closed can be checked without running the loop.
	sipsess_terminate(a_.sess, 0, nullptr);
	EXPECT_TRUE(a_.closed);
	// The session counts as terminating from here on, even while the test still holds its
	// reference, and keeps doing so until the BYE has its response.
	EXPECT_EQ(1u, sipsess_sock_terminating(a_.sock));
	a_.sess = static_cast<struct sipsess *>(mem_deref(a_.sess));
	ASSERT_TRUE(run_until([this] { return b_.closed && sipsess_sock_terminating(a_.sock) == 0; }));
	EXPECT_EQ(RV_ECONNRESET, b_.close_err);
	const std::string *bye = a_.last_sent("BYE ");
	ASSERT_NE(nullptr, bye);
	EXPECT_NE(std::string::npos, bye->find("Reason: Q.850;cause=16\r\n"));
	EXPECT_NE(nullptr, b_.find_sent("SIP/2.0 200", " BYE\r\n"));
}

TEST_F(SipSess, OfferlessInviteGetsOfferIn200AndAnswerInAck)
{
	b_.on_invite = [this](const struct sip_msg *msg) {
		ASSERT_EQ(0, b_.accept(msg, 200, SIPSESS_REL100_DISABLED, "callee-offer"));
		EXPECT_EQ(SIPSESS_NEG_LOCAL_OFFER, sipsess_sdp_neg_state(b_.sess));
	};
	// The caller sent no offer, so the one in the 200 goes to its offer handler. What that handler
	// returns travels in the ACK, and the callee is not established before it arrives.
	a_.offer_reply = "caller-answer";
	ASSERT_EQ(0, a_.connect(b_, false));
	ASSERT_TRUE(run_until([this] { return a_.estab && b_.estab; }));
	EXPECT_EQ(std::vector<std::string>{"callee-offer"}, a_.offers);
	EXPECT_EQ(std::vector<std::string>{"caller-answer"}, b_.answers);
	EXPECT_EQ(SIPSESS_NEG_DONE, sipsess_sdp_neg_state(b_.sess));
	EXPECT_EQ(SIPSESS_NEG_DONE, sipsess_sdp_neg_state(a_.sess));
}

TEST_F(SipSess, OfferlessInviteAnsweredWithoutBodyEndsTheCall)
{
	// No offer either way: the caller ends the session with 0 after its ACK.
	b_.on_invite = [this](const struct sip_msg *msg) {
		(void)sip_treplyf(nullptr, nullptr, b_.sip, msg, false, 200, "OK",
			"Contact: <sip:callee@%J>\r\nContent-Length: 0\r\n\r\n", &b_.laddr);
	};
	// The 200 above is sent straight from the stack, so the callee has no session: b_.sess stays
	// null and only the caller's side is under test.
	ASSERT_EQ(0, a_.connect(b_, false));
	ASSERT_TRUE(run_until([this] { return a_.closed; }));
	EXPECT_EQ(0, a_.close_err);
	EXPECT_EQ(200, a_.close_scode);
	EXPECT_EQ(0, a_.estab);
	EXPECT_EQ(1u, a_.sent("ACK "));
	// Established through the 2xx: the BYE follows.
	ASSERT_TRUE(run_until([this] { return a_.sent("BYE ") == 1; }));
}

TEST_F(SipSess, FinalFailuresEndTheCallerSession)
{
	const uint16_t codes[] = {404, 486, 488, 500, 603};
	for (uint16_t code : codes) {
		Party &a = a_;
		// The same Party makes every call of the loop, so the flag from the previous round has to
		// be cleared or the wait below would end at once.
		a.closed = false;
		b_.on_invite = [this, code](const struct sip_msg *msg) {
			ASSERT_EQ(0, b_.accept(msg, 180));
			EXPECT_EQ(0, sipsess_reject(b_.sess, code, "Nope", nullptr));
			EXPECT_EQ(RV_EINVAL, sipsess_answer(b_.sess, 200, "OK", nullptr, nullptr)); // already answered
			// The rejection has already given the INVITE its final response, so releasing the
			// session starts no further exchange. The check for zero terminating sessions after
			// the call confirms it.
			b_.sess = static_cast<struct sipsess *>(mem_deref(b_.sess));
		};
		ASSERT_EQ(0, a.connect(b_));
		ASSERT_TRUE(run_until([&a] { return a.closed; })) << code;
		EXPECT_EQ(0, a.close_err) << code;
		EXPECT_EQ(code, a.close_scode);
		EXPECT_EQ(0, a.estab);
		a.sess = static_cast<struct sipsess *>(mem_deref(a.sess));
		EXPECT_EQ(0u, sipsess_sock_terminating(a.sock));
		EXPECT_EQ(0u, sipsess_sock_terminating(b_.sock));
	}
	// A call that got a final failure has no dialog to end, so none of the five rounds may produce
	// a BYE.
	EXPECT_EQ(0u, a_.sent("BYE "));
}

TEST_F(SipSess, RedirectGoesToHandlerOrToTheNewTarget)
{
	// With a redirect handler: the Contact's URI, and the session ends.
	const std::string moved = b_.uri("elsewhere");
	b_.on_invite = [this, moved](const struct sip_msg *msg) {
		(void)sip_treplyf(nullptr, nullptr, b_.sip, msg, false, 302, "Moved",
			"Contact: <%s>\r\nContent-Length: 0\r\n\r\n", moved.c_str());
	};
	ASSERT_EQ(0, a_.connect(b_));
	// Setting the handler after the connect is early enough, because the 302 cannot be read before
	// the loop runs.
	ASSERT_EQ(0, sipsess_set_redirect_handler(a_.sess, Party::redirect_h));
	ASSERT_TRUE(run_until([this] { return a_.closed; }));
	EXPECT_EQ(std::vector<std::string>{moved}, a_.redirects);
	EXPECT_EQ(0, a_.close_err);
	EXPECT_EQ(302, a_.close_scode);
	a_.sess = static_cast<struct sipsess *>(mem_deref(a_.sess));

	// Without one: the INVITE goes again, to the Contact.
	a_.closed = false;
	// The first INVITE is redirected to the user "second" and the next one must carry that user in
	// its request URI. A final count of 2 shows that the redirect was followed exactly once.
	int invites = 0;
	b_.on_invite = [this, &invites](const struct sip_msg *msg) {
		if (++invites == 1) {
			(void)sip_treplyf(nullptr, nullptr, b_.sip, msg, false, 302, "Moved",
				"Contact: <sip:second@%J>\r\nContent-Length: 0\r\n\r\n", &b_.laddr);
			return;
		}
		EXPECT_EQ(0, pl_strcmp(&msg->uri.user, "second"));
		ASSERT_EQ(0, b_.accept(msg, 200, SIPSESS_REL100_DISABLED, "answer"));
	};
	ASSERT_EQ(0, a_.connect(b_));
	ASSERT_TRUE(run_until([this] { return a_.estab == 1 && b_.estab == 1; }));
	EXPECT_EQ(2, invites);
}

TEST_F(SipSess, CancelOfRingingCall)
{
	b_.on_invite = [this](const struct sip_msg *msg) { ASSERT_EQ(0, b_.accept(msg, 180)); };
	ASSERT_EQ(0, a_.connect(b_));
	ASSERT_TRUE(run_until([this] { return !a_.progress.empty(); }));

	// A provisional response has arrived, so the INVITE can be cancelled on the wire. The session
	// still has to wait for the INVITE's own final response, the 487.
	sipsess_terminate(a_.sess, 0, nullptr);
	EXPECT_TRUE(a_.closed);
	a_.sess = static_cast<struct sipsess *>(mem_deref(a_.sess));
	EXPECT_EQ(1u, sipsess_sock_terminating(a_.sock)); // kept for the INVITE
	ASSERT_TRUE(run_until([this] { return b_.closed && sipsess_sock_terminating(a_.sock) == 0; }));
	EXPECT_EQ(RV_ECONNRESET, b_.close_err);
	// The callee's close reports the CANCEL itself as its message, not the INVITE it belongs to.
	EXPECT_EQ("CANCEL", b_.close_met);
	EXPECT_EQ(1u, a_.sent("CANCEL "));
	EXPECT_EQ(1u, b_.sent("SIP/2.0 487"));
	EXPECT_EQ(0u, a_.sent("BYE "));
}

TEST_F(SipSess, TerminatedBeforeAnyResponseAcknowledgesLate200AndSendsBye)
{
	// The callee answers only after a delay, by which time the caller gave up.
	std::string invite_msg;
	struct sip_msg *held = nullptr;
	b_.on_invite = [&held](const struct sip_msg *msg) {
		// Takes a reference so that the request outlives this handler and can be answered later.
		// It is dropped once accept() has used it.
		held = static_cast<struct sip_msg *>(mem_ref(const_cast<struct sip_msg *>(msg)));
	};
	ASSERT_EQ(0, a_.connect(b_));
	ASSERT_TRUE(run_until([&held] { return held != nullptr; }));
	// No response has come yet, and SIP allows a CANCEL only after a provisional one. The caller
	// therefore has to stay around for whatever arrives: a late 200 sets up a dialog, which must
	// be acknowledged and then ended with a BYE.
	sipsess_terminate(a_.sess, 0, nullptr);
	a_.sess = static_cast<struct sipsess *>(mem_deref(a_.sess));

	ASSERT_EQ(0, b_.accept(held, 200, SIPSESS_REL100_DISABLED, "answer"));
	mem_deref(held);
	ASSERT_TRUE(run_until([this] { return b_.closed; }));
	EXPECT_EQ(1u, a_.sent("ACK "));
	EXPECT_EQ(1u, a_.sent("BYE "));
	EXPECT_EQ(RV_ECONNRESET, b_.close_err);
	ASSERT_TRUE(run_until([this] { return sipsess_sock_terminating(a_.sock) == 0; }));
}

TEST_F(SipSess, ReliableProvisionalWithPrack)
{
	// Offerless INVITE, offer in a reliable 183, answer in the PRACK.
	b_.on_invite = [this](const struct sip_msg *msg) {
		ASSERT_EQ(0, b_.accept(msg, 183, SIPSESS_REL100_ENABLED, "early-offer"));
		EXPECT_TRUE(sipsess_awaiting_prack(b_.sess));
		struct mbuf *d = body_of("x");
		// While the 183 waits for its PRACK, neither a 200 with a body nor another reliable
		// provisional may go out. Both calls report that they should be tried again later and send
		// nothing.
		EXPECT_EQ(RV_EAGAIN, sipsess_answer(b_.sess, 200, "OK", d, nullptr));
		EXPECT_EQ(RV_EAGAIN, sipsess_progress(b_.sess, 183, "More", SIPSESS_REL100_ENABLED, d, nullptr));
		mem_deref(d);
	};
	a_.offer_reply = "early-answer";
	ASSERT_EQ(0, a_.connect(b_, false, "Supported: 100rel\r\n"));
	// The test for the session has to come first: awaiting_prack gives false for null, so without
	// it the wait would end before the INVITE has even arrived.
	ASSERT_TRUE(run_until([this] { return b_.sess && !sipsess_awaiting_prack(b_.sess); }));

	const std::string *p183 = b_.last_sent("SIP/2.0 183");
	ASSERT_NE(nullptr, p183);
	EXPECT_NE(std::string::npos, p183->find("Require: 100rel\r\n"));
	EXPECT_NE(std::string::npos, p183->find("RSeq: "));
	const std::string *prack = a_.last_sent("PRACK ");
	ASSERT_NE(nullptr, prack);
	EXPECT_NE(std::string::npos, prack->find("RAck: "));
	EXPECT_NE(std::string::npos, prack->find("\r\n\r\nearly-answer"));
	EXPECT_EQ(std::vector<std::string>{"early-offer"}, a_.offers);
	EXPECT_EQ(std::vector<std::string>{"early-answer"}, b_.answers);
	EXPECT_EQ(SIPSESS_NEG_DONE, sipsess_sdp_neg_state(a_.sess));
	EXPECT_EQ(SIPSESS_NEG_DONE, sipsess_sdp_neg_state(b_.sess));

	// The 200 now goes; it carries no second body.
	ASSERT_EQ(0, sipsess_answer(b_.sess, 200, "OK", nullptr, nullptr));
	ASSERT_TRUE(run_until([this] { return a_.estab && b_.estab; }));
	const std::string *ok = b_.find_sent("SIP/2.0 200", " INVITE\r\n");
	ASSERT_NE(nullptr, ok);
	// Offer and answer were completed by the 183 and its PRACK, so a body here would start another
	// negotiation.
	EXPECT_NE(std::string::npos, ok->find("Content-Length: 0\r\n"));
}

TEST_F(SipSess, ReliableProvisionalRules)
{
	struct Case {
		const char *name;
		const char *caller_hdrs; // INVITE extra headers
		int mode;
		// What accept() returns. For the two refusals it has already sent the 420 or 421 itself,
		// so the handler sends no response of its own.
		int accept_err;
		const char *status; // response the caller saw first
	};
	const Case cases[] = {
		{"required by caller, disabled here", "Require: 100rel\r\nSupported: 100rel\r\n",
			SIPSESS_REL100_DISABLED, RV_EPROTO, "SIP/2.0 420"},
		{"required here, unsupported by caller", "", SIPSESS_REL100_REQUIRED, RV_EPROTO, "SIP/2.0 421"},
		{"enabled here, unsupported by caller", "", SIPSESS_REL100_ENABLED, 0, "SIP/2.0 180"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		a_.closed = false;
		// The callee's traces are emptied for each round so that the count of the expected status
		// starts from zero.
		b_.rec.traces.clear();
		int err = -1;
		b_.on_invite = [this, &c, &err](const struct sip_msg *msg) {
			err = b_.accept(msg, 180, c.mode, "");
			// In the accepted case the callee lets go right after its 180. That ends the call, so
			// the caller closes in all three rounds and one wait fits them all.
			if (!err)
				b_.sess = static_cast<struct sipsess *>(mem_deref(b_.sess));
		};
		ASSERT_EQ(0, a_.connect(b_, true, c.caller_hdrs));
		ASSERT_TRUE(run_until([this] { return a_.closed; }));
		EXPECT_EQ(c.accept_err, err);
		const std::string *first = b_.last_sent("SIP/2.0 1");
		if (!c.accept_err) {
			ASSERT_NE(nullptr, first);
			// With the extension merely enabled and a caller that does not support it, the 180 has
			// to go out as a plain one, without the headers that would ask for a PRACK.
			EXPECT_EQ(std::string::npos, first->find("RSeq"));
			EXPECT_EQ(std::string::npos, first->find("Require"));
		}
		EXPECT_EQ(1u, b_.sent(c.status));
		a_.sess = static_cast<struct sipsess *>(mem_deref(a_.sess));
	}
}

TEST_F(SipSess, ReliableProvisionalOutOfOrderIsIgnored)
{
	// A scripted callee sends reliable 183s with RSeq 7, 9, 8.
	RawUdp raw;
	ASSERT_EQ(0, raw.listen());
	const struct sa &peer = raw.local;
	const std::vector<std::string> &rx = raw.rx;

	char target[64];
	(void)base_snprintf(target, sizeof(target), "sip:callee@%J", &peer);
	const std::string from_uri = a_.uri("caller");
	ASSERT_EQ(0, sipsess_connect_ex(&a_.sess, a_.sock, target, nullptr, from_uri.c_str(), "caller", nullptr, 0,
			     "application/sdp", nullptr, nullptr, false, nullptr, Party::desc_h, Party::offer_h,
			     Party::answer_h, Party::progr_h, Party::estab_h, nullptr, nullptr, Party::close_h, &a_,
			     nullptr, "Supported: 100rel\r\n"));
	ASSERT_TRUE(run_until([&rx] { return !rx.empty(); }));
	const std::string inv = rx[0];

	// Returns the whole header line without its CRLF. The search includes the preceding CRLF, so a
	// name is found only at the start of a line; p + 2 then skips that CRLF. The header must be
	// present in the INVITE, which holds for those copied here.
	auto header = [&inv](const char *name) {
		const size_t p = inv.find(std::string("\r\n") + name);
		return inv.substr(p + 2, inv.find("\r\n", p + 2) - p - 2);
	};
	// Builds the response by hand from the INVITE's own headers plus a To tag, which stays the
	// same each time so that all of them belong to one early dialog. The substr(11) drops
	// "sip:callee@" (4 + 6 + 1 characters) and leaves address and port.
	auto send183 = [&](uint32_t rseq) {
		std::string m = "SIP/2.0 183 Progress\r\n" + header("Via: ") + "\r\n" + header("From: ") + "\r\n" +
				header("To: ") + ";tag=peer\r\n" + header("Call-ID: ") + "\r\n" + header("CSeq: ") +
				"\r\nContact: <sip:callee@" + std::string(target).substr(11) +
				">\r\nRequire: 100rel\r\nRSeq: " + std::to_string(rseq) +
				"\r\nContent-Length: 0\r\n\r\n";
		EXPECT_EQ(0, raw.send(&raw.from[0], m));
	};
	auto pracks = [&rx] {
		size_t n = 0;
		for (const auto &m : rx)
			n += method_of(m) == "PRACK";
		return n;
	};

	// The first reliable response fixes where the numbering starts, so 7 is accepted and only 8
	// may follow it.
	send183(7);
	ASSERT_TRUE(run_until([&] { return pracks() == 1; }));
	send183(9);
	// Leaves time for a PRACK to arrive in case the 183 with number 9 were accepted. It must cause
	// neither a PRACK nor a call of the progress handler.
	settle(200);
	EXPECT_EQ(1u, pracks());
	EXPECT_EQ(1u, a_.progress.size());
	send183(8);
	ASSERT_TRUE(run_until([&] { return pracks() == 2; }));
	EXPECT_EQ(2u, a_.progress.size());
	// The newest packet is the second PRACK, and it names 8. The skipped 9 was not kept for later,
	// or a PRACK for it would follow.
	EXPECT_NE(std::string::npos, rx.back().find("RAck: 8 "));

	a_.sess = static_cast<struct sipsess *>(mem_deref(a_.sess));
}

TEST_F(SipSess, ReinviteChangesTheSessionAndCarriesTheHeaderHandlerOutput)
{
	establish();
	// The handler belongs to the session socket, not to one session. It is installed after the
	// first INVITE has gone, and the check on the first two INVITEs shows that just the second
	// carries its line.
	sipsess_set_reinvite_hdr_handler(
		a_.sock,
		[](struct base_print_target *pt, const struct sip_dialog *dlg, void *arg) {
			(void)dlg;
			(void)arg;
			return base_hprintf(pt, "X-Hold: yes\r\n");
		},
		nullptr);

	struct mbuf *desc = body_of("offer-2");
	b_.offer_reply = "answer-2";
	ASSERT_EQ(0, sipsess_modify(a_.sess, desc));
	mem_deref(desc);
	// The state changes as soon as the offer is sent. It returns to done with the answer, or with
	// a refusal as in the last part of this test.
	EXPECT_EQ(SIPSESS_NEG_LOCAL_OFFER, sipsess_sdp_neg_state(a_.sess));
	// Two, because establish() already left one answer in the list.
	ASSERT_TRUE(run_until([this] { return a_.answers.size() == 2; }));
	EXPECT_EQ("offer-2", b_.offers.back());
	EXPECT_EQ("answer-2", a_.answers.back());
	EXPECT_EQ(SIPSESS_NEG_DONE, sipsess_sdp_neg_state(a_.sess));
	EXPECT_EQ(SIPSESS_NEG_DONE, sipsess_sdp_neg_state(b_.sess));
	// Each 2xx to an INVITE needs an ACK of its own: one for the call setup and one for the
	// re-INVITE.
	EXPECT_EQ(2u, a_.sent("ACK "));
	ASSERT_EQ(2u, a_.sent("INVITE "));

	// The header only in the re-INVITE, not in the initial INVITE or INFO.
	std::vector<std::string> invites;
	for (const auto &t : a_.rec.traces)
		if (t.sent && method_of(t.text) == "INVITE")
			invites.push_back(t.text);
	EXPECT_EQ(std::string::npos, invites[0].find("X-Hold"));
	EXPECT_NE(std::string::npos, invites[1].find("X-Hold: yes\r\n"));

	// An offerless re-INVITE from the callee: the caller offers in the 200,
	// the callee answers in the ACK.
	a_.offer_reply = "caller-offer";
	b_.offer_reply = "callee-answer";
	// A null description asks for a re-INVITE without an offer, so the roles turn round: the
	// caller's offer handler supplies the offer and the callee's answer returns to the caller in
	// the ACK.
	ASSERT_EQ(0, sipsess_modify(b_.sess, nullptr));
	ASSERT_TRUE(run_until([this] { return a_.answers.size() == 3; }));
	EXPECT_EQ("caller-offer", b_.offers.back());
	EXPECT_EQ("callee-answer", a_.answers.back());
	EXPECT_EQ(SIPSESS_NEG_DONE, sipsess_sdp_neg_state(a_.sess));
	EXPECT_EQ(SIPSESS_NEG_DONE, sipsess_sdp_neg_state(b_.sess));

	// A refused offer: 488 with the error's text, the session stays.
	b_.offer_err = RV_EPROTO;
	desc = body_of("offer-3");
	ASSERT_EQ(0, sipsess_modify(a_.sess, desc));
	mem_deref(desc);
	ASSERT_TRUE(run_until([this] { return b_.sent("SIP/2.0 488") == 1; }));
	// The wait above ends when the 488 is sent. This gives it time to reach the caller, whose
	// state and closed flag are checked next.
	settle(100);
	EXPECT_EQ(SIPSESS_NEG_DONE, sipsess_sdp_neg_state(a_.sess));
	EXPECT_FALSE(a_.closed);
	EXPECT_FALSE(b_.closed);
}

TEST_F(SipSess, ModifyWhileTheTwoHundredAwaitsItsAckIsDeferred)
{
	establish();
	// The caller's re-INVITE is answered; while the callee's 200 waits for
	// its ACK, the callee asks for a change of its own.
	size_t invites_at_modify = 0;
	a_.on_answer = [this, &invites_at_modify] {
		a_.on_answer = nullptr;
		struct mbuf *d = body_of("callee-offer-2");
		EXPECT_EQ(0, sipsess_modify(b_.sess, d));
		mem_deref(d);
		invites_at_modify = b_.sent("INVITE ");
	};
	a_.offer_reply = "caller-answer-2";
	struct mbuf *d = body_of("offer-2");
	ASSERT_EQ(0, sipsess_modify(a_.sess, d));
	mem_deref(d);
	ASSERT_TRUE(run_until([this] { return b_.answers.size() == 1; }));
	// The callee's change was accepted with 0, yet no INVITE had left when the call returned. The
	// single one counted below went out after the ACK, so the request was kept and not lost.
	EXPECT_EQ(0u, invites_at_modify);
	EXPECT_EQ(1u, b_.sent("INVITE "));
	EXPECT_EQ("callee-offer-2", a_.offers.back());
	EXPECT_EQ("caller-answer-2", b_.answers.back());
}

TEST_F(SipSess, GlareIsResolvedByRetriesOfDifferentLength)
{
	establish();
	b_.offer_reply = "b-answer";
	a_.offer_reply = "a-answer";
	struct mbuf *da = body_of("a-offer"), *db = body_of("b-offer");
	// Both changes start before the loop runs, so each side already has an offer of its own open
	// when the other's re-INVITE arrives. That is why both answer 491.
	ASSERT_EQ(0, sipsess_modify(a_.sess, da));
	ASSERT_EQ(0, sipsess_modify(b_.sess, db));
	mem_deref(da);
	mem_deref(db);
	const uint64_t t0 = tmr_jiffies();

	ASSERT_TRUE(run_until([this] { return a_.sent("SIP/2.0 491") == 1 && b_.sent("SIP/2.0 491") == 1; }));
	// Both offers are dropped, yet both modifications wait for their retry.
	ASSERT_TRUE(run_until([this] {
		return sipsess_sdp_neg_state(a_.sess) == SIPSESS_NEG_DONE &&
		       sipsess_sdp_neg_state(b_.sess) == SIPSESS_NEG_DONE;
	}));
	EXPECT_TRUE(sipsess_modify_outstanding(a_.sess));
	EXPECT_TRUE(sipsess_modify_outstanding(b_.sess));

	// The callee (not the INVITE's sender) goes again after 1 s; the
	// caller's retry, due at 3 s, is superseded by that exchange.
	ASSERT_TRUE(run_until([this] { return b_.answers.size() == 1; }, 3000));
	// The lower bound leaves 100 ms of slack under the 1 s timer. The upper bound stays well below
	// 3 s, so the exchange cannot have been the caller's retry.
	EXPECT_GE(tmr_jiffies() - t0, 900u);
	EXPECT_LT(tmr_jiffies() - t0, 2500u);
	EXPECT_EQ("b-offer", a_.offers.back());
	// Waits past the time at which the caller's own retry was due. Its INVITE count must remain 2,
	// the first INVITE and the one refused with 491, because the callee's exchange has taken the
	// place of the retry.
	settle(3000);
	EXPECT_EQ(2u, a_.sent("INVITE "));
	EXPECT_EQ(SIPSESS_NEG_DONE, sipsess_sdp_neg_state(a_.sess));
	EXPECT_EQ(SIPSESS_NEG_DONE, sipsess_sdp_neg_state(b_.sess));
	EXPECT_FALSE(sipsess_modify_outstanding(a_.sess));
	EXPECT_FALSE(sipsess_modify_outstanding(b_.sess));
	EXPECT_FALSE(sipsess_modify_outstanding(nullptr));
}

TEST_F(SipSess, UpdateInEarlyDialogAndInfo)
{
	// Early offer/answer through a reliable 183, then an UPDATE.
	b_.on_invite = [this](const struct sip_msg *msg) {
		ASSERT_EQ(0, b_.accept(msg, 183, SIPSESS_REL100_ENABLED, "early-offer"));
	};
	a_.offer_reply = "early-answer";
	ASSERT_EQ(0, a_.connect(b_, false, "Supported: 100rel\r\n"));
	ASSERT_TRUE(run_until([this] { return b_.sess && !sipsess_awaiting_prack(b_.sess); }));

	// INFO needs an established dialog: the caller's is, through the 183.
	int info_err = -1;
	uint16_t info_scode = 0;
	// The response handler is a plain function pointer, so its lambda cannot capture anything.
	// This struct carries the addresses of the two results through the handler's argument instead.
	struct InfoOut {
		int *err;
		uint16_t *scode;
	} io{&info_err, &info_scode};
	sip_resp_h *info_resp = [](int err, const struct sip_msg *msg, void *arg) {
		auto *o = static_cast<InfoOut *>(arg);
		*o->err = err;
		*o->scode = msg ? msg->scode : 0;
	};

	b_.offer_reply = "update-answer";
	struct mbuf *d = body_of("update-offer");
	// The INVITE has no final response yet, so a re-INVITE is not possible and the change has to
	// go as an UPDATE. The PRACK has completed the first offer and answer, which leaves room for a
	// new offer.
	ASSERT_EQ(0, sipsess_modify(a_.sess, d));
	mem_deref(d);
	// One and not two: the caller answered the early offer through its offer handler, so the
	// answer to the UPDATE is the first one recorded.
	ASSERT_TRUE(run_until([this] { return a_.answers.size() == 1; }));
	EXPECT_EQ("update-answer", a_.answers.back());
	EXPECT_EQ("update-offer", b_.offers.back());
	EXPECT_EQ(1u, a_.sent("UPDATE "));
	EXPECT_EQ(SIPSESS_NEG_DONE, sipsess_sdp_neg_state(a_.sess));
	EXPECT_EQ(SIPSESS_NEG_DONE, sipsess_sdp_neg_state(b_.sess));

	ASSERT_EQ(0, sipsess_answer(b_.sess, 200, "OK", nullptr, nullptr));
	ASSERT_TRUE(run_until([this] { return a_.estab && b_.estab; }));

	struct mbuf *info = body_of("Signal=5");
	EXPECT_EQ(RV_EINVAL, sipsess_info(a_.sess, nullptr, info, info_resp, &io));
	ASSERT_EQ(0, sipsess_info(a_.sess, "application/dtmf-relay", info, info_resp, &io));
	ASSERT_TRUE(run_until([&info_scode] { return info_scode != 0; }));
	EXPECT_EQ(0, info_err);
	EXPECT_EQ(200, info_scode);
	EXPECT_EQ(std::vector<std::string>{"Signal=5"}, b_.infos);

	// Without an INFO handler the peer answers 501.
	info_scode = 0;
	// Releasing the callee's session sends a BYE. Waiting for it to reach the caller keeps the old
	// call from overlapping with the next.
	b_.sess = static_cast<struct sipsess *>(mem_deref(b_.sess));
	ASSERT_TRUE(run_until([this] { return a_.closed; }));
	a_.sess = static_cast<struct sipsess *>(mem_deref(a_.sess));
	a_.estab = b_.estab = 0;
	// Read by the accept() inside the establish() that follows, so the second call has no INFO
	// handler while the first one had.
	b_.with_info = false;
	establish();
	ASSERT_EQ(0, sipsess_info(a_.sess, "application/dtmf-relay", info, info_resp, &io));
	ASSERT_TRUE(run_until([&info_scode] { return info_scode != 0; }));
	EXPECT_EQ(501, info_scode);
	mem_deref(info);
}

// A session that has ended sends no re-INVITE, whether it is gone for good
// or still kept by a request of its own: a re-INVITE on the ended dialog
// would keep the session, and through it the stack, forever.
TEST_F(SipSess, EndedSessionRefusesReinvite)
{
	enum class End { peer_bye, terminated_with_info_pending };
	const struct {
		const char *what;
		End end;
	} cases[] = {
		{"the peer hung up", End::peer_bye},
		{"ended here while its INFO is in flight", End::terminated_with_info_pending},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		a_.closed = false;
		a_.estab = b_.estab = 0;
		establish();
		switch (c.end) {
		case End::peer_bye:
			b_.sess = static_cast<struct sipsess *>(mem_deref(b_.sess));
			ASSERT_TRUE(run_until([this] { return a_.closed; }));
			break;
		case End::terminated_with_info_pending: {
			struct mbuf *info = body_of("Signal=5");
			ASSERT_EQ(0, sipsess_info(a_.sess, "application/dtmf-relay", info, nullptr, nullptr));
			mem_deref(info);
			// The INFO has had no response, since the loop has not run since it was sent. The
			// session is therefore ended while a request of its own still keeps it.
			sipsess_terminate(a_.sess, 0, nullptr);
			break;
		}
		}
		// Compared before and after the call, because the count also contains the INVITEs of
		// earlier rounds. An error return alone would not show that nothing was sent.
		const size_t invites = a_.sent("INVITE ");
		EXPECT_EQ(RV_EINVAL, sipsess_reinvite(a_.sess, true));
		EXPECT_EQ(invites, a_.sent("INVITE "));

		a_.sess = static_cast<struct sipsess *>(mem_deref(a_.sess));
		b_.sess = static_cast<struct sipsess *>(mem_deref(b_.sess));
		// Both sides must come to rest. A session kept alive by a stray re-INVITE would show here
		// as one that goes on terminating.
		EXPECT_TRUE(run_until([this] {
			return sipsess_sock_terminating(a_.sock) == 0 && sipsess_sock_terminating(b_.sock) == 0;
		}));
	}
}

TEST_F(SipSess, InfoBeforeTheDialogIsEstablishedIsRefused)
{
	// Takes the INVITE without answering, so the caller's dialog cannot become established
	// whatever the timing.
	b_.on_invite = [](const struct sip_msg *msg) { (void)msg; };
	ASSERT_EQ(0, a_.connect(b_));
	struct mbuf *info = body_of("x");
	EXPECT_EQ(RV_ENOTCONN, sipsess_info(a_.sess, "text/plain", info, nullptr, nullptr));
	mem_deref(info);
}

TEST_F(SipSess, PeerByeDuringUnansweredInvite)
{
	// A raw BYE for the early dialog: 200, the INVITE gets 487, reset.
	b_.on_invite = [this](const struct sip_msg *msg) { ASSERT_EQ(0, b_.accept(msg, 180)); };
	ASSERT_EQ(0, a_.connect(b_));
	ASSERT_TRUE(run_until([this] { return !a_.progress.empty(); }));

	// The caller's early dialog sends the BYE.
	struct sip_request *req = nullptr;
	// Sent through the stack on the session's own dialog, because ending the session would send a
	// CANCEL here. The caller's session knows nothing of this BYE and ends by the 487 to its
	// INVITE.
	ASSERT_EQ(0, sip_drequestf(&req, a_.sip, true, "BYE", sipsess_dialog(a_.sess), 0, nullptr, nullptr, nullptr,
			     nullptr, "Content-Length: 0\r\n\r\n"));
	ASSERT_TRUE(run_until([this] { return b_.closed; }));
	EXPECT_EQ(RV_ECONNRESET, b_.close_err);
	EXPECT_EQ(1u, b_.sent("SIP/2.0 487"));
	ASSERT_TRUE(run_until([this] { return a_.closed; }));
	EXPECT_EQ(487, a_.close_scode);
	b_.sess = static_cast<struct sipsess *>(mem_deref(b_.sess));
	// The peer's BYE has already ended the dialog, so releasing the callee's session must not send
	// another one.
	EXPECT_EQ(0u, b_.sent("BYE "));
}

TEST_F(SipSess, UnmatchedInDialogRequestsAreRefused)
{
	establish();
	// Requests of the same call with a wrong tag, from a raw socket.
	RawUdp raw;
	ASSERT_EQ(0, raw.listen());
	const std::vector<std::string> &rx = raw.rx;
	// Call-ID is taken from the live call on purpose: the requests then differ from a genuine one
	// in their tags, which is what the 481 must depend on.
	const std::string callid = sip_dialog_callid(sipsess_dialog(a_.sess));
	const char *methods[] = {"BYE", "INFO", "INVITE", "UPDATE", "PRACK", "REFER"};
	int n = 0;
	for (const char *met : methods) {
		++n;
		ASSERT_EQ(0, raw.send(&b_.laddr,
				     stray_request(met, &b_.laddr, &raw.local, callid, n, "RAck: 1 1 INVITE\r\n")));
		// Waits for exactly one answer per request before the next is sent, so rx.back() belongs
		// to the method being checked.
		ASSERT_TRUE(run_until([&rx, n] { return rx.size() == (size_t)n; })) << met;
		EXPECT_EQ(0u, rx.back().rfind("SIP/2.0 481", 0)) << met << ": " << siptest::first_line(rx.back());
	}
	EXPECT_FALSE(b_.closed);
	EXPECT_FALSE(a_.closed);
}

TEST_F(SipSess, SessionIntervalBelowTheMinimumIsAnswered422)
{
	establish();
	RawUdp raw;
	ASSERT_EQ(0, raw.listen());
	const std::vector<std::string> &rx = raw.rx;
	const std::string callid = sip_dialog_callid(sipsess_dialog(a_.sess));
	// Requests that do not match the dialog: past the interval check they
	// are refused 481, so any other answer came from the check.
	const struct {
		// With 0 the check is off: the last row offers 30 s and still gets as far as the 481.
		uint32_t min_se;
		// INVITE and UPDATE are checked. The BYE row carries the same short interval and passes
		// through to the 481.
		const char *method;
		// Just the number counts, not the refresher parameter after it. With a minimum of 90, the
		// values 1, 30 and 89 are refused while 90 and 1800 pass; 0 and a missing header also
		// pass.
		const char *expires; // null: no header
		const char *answer;
	} cases[] = {
		{90, "INVITE", "30;refresher=uac", "SIP/2.0 422 Session Interval Too Small"},
		{90, "UPDATE", "1", "SIP/2.0 422 Session Interval Too Small"},
		{90, "INVITE", "89", "SIP/2.0 422 Session Interval Too Small"},
		{90, "INVITE", "90", "SIP/2.0 481"},
		{90, "INVITE", "1800;refresher=uas", "SIP/2.0 481"},
		{90, "INVITE", "0", "SIP/2.0 481"},
		{90, "INVITE", nullptr, "SIP/2.0 481"},
		{90, "BYE", "30", "SIP/2.0 481"},
		{0, "INVITE", "30", "SIP/2.0 481"},
	};
	int n = 0;
	for (const auto &c : cases) {
		++n;
		sipsess_set_min_se(b_.sock, c.min_se);
		std::string se = c.expires ? std::string("Session-Expires: ") + c.expires + "\r\n" : "";
		ASSERT_EQ(0, raw.send(&b_.laddr, stray_request(c.method, &b_.laddr, &raw.local, callid, n, se)));
		ASSERT_TRUE(run_until([&rx, n] { return rx.size() == (size_t)n; })) << c.method << " " << n;
		EXPECT_EQ(0u, rx.back().rfind(c.answer, 0)) << c.method << " " << (c.expires ? c.expires : "none")
							    << ": " << siptest::first_line(rx.back());
		// The header that tells the peer the minimum has to be in each 422 and in no other answer.
		// Comparing the two booleans checks both directions at once.
		bool min_se = rx.back().find("Min-SE: 90\r\n") != std::string::npos;
		EXPECT_EQ(min_se, std::string(c.answer).find("422") != std::string::npos) << rx.back();
	}
	EXPECT_FALSE(b_.closed);
}

TEST_F(SipSess, AbandonedReinviteLeavesTheSessionDoneAndItsLate200Acknowledged)
{
	establish();
	EXPECT_EQ(1u, a_.sent("ACK "));
	struct mbuf *d = body_of("offer-2");
	ASSERT_EQ(0, sipsess_modify(a_.sess, d));
	mem_deref(d);
	EXPECT_EQ(SIPSESS_NEG_LOCAL_OFFER, sipsess_sdp_neg_state(a_.sess));

	// The loop has not run since the offer went out, so the re-INVITE has no response when it is
	// given up.
	sipsess_abandon_reinvites(a_.sock);
	EXPECT_EQ(SIPSESS_NEG_DONE, sipsess_sdp_neg_state(a_.sess));
	// The second ACK is recorded at once, before any 200 to the re-INVITE exists. One ACK was
	// already there from the call setup.
	EXPECT_EQ(2u, a_.sent("ACK "));

	// The callee answers the re-INVITE; the recorded ACK acknowledges its
	// 200 (sent again for every retransmission), so it is not resent and
	// the callee's session lives on.
	ASSERT_TRUE(run_until([this] { return b_.offers.size() == 1; }));
	ASSERT_TRUE(run_until([this] { return b_.sent("SIP/2.0 200") == 2; }));
	// Long enough for an unacknowledged 200 to be repeated at SIP's usual first interval of 500
	// ms. The count has to stay at 2, one for the call and one for the re-INVITE.
	settle(1200);
	EXPECT_EQ(2u, b_.sent("SIP/2.0 200"));
	// The late 200 has a body, but it is not handed to the answer handler, since the offer it
	// answers was dropped.
	EXPECT_TRUE(a_.answers.size() == 1);
	EXPECT_FALSE(a_.closed);
	EXPECT_FALSE(b_.closed);
}

TEST_F(SipSess, ByeRetriesWhileTheRouteIsHeldUntilTheWindowPasses)
{
	establish();
	ASSERT_EQ(0, sipsess_bye_wait(a_.sock, 2500));

	// Every path to the callee is held.
	const std::string from = a_.uri("caller");
	// Failures are recorded under a key made from the caller's URI. It has to be the same text
	// that connect() used as the From address, or they would not apply to this session's BYE.
	const uint64_t policy = hash_joaat(reinterpret_cast<const uint8_t *>(from.c_str()), from.size());
	for (int i = 0; i < 5; ++i)
		(void)sip_route_health_mark_failure(
			a_.sip, "127.0.0.1", nullptr, &b_.laddr, SIP_TRANSP_UDP, policy, 0, 0);
	sip_route_bindings_invalidate(a_.sip);

	const size_t byes = a_.sent("BYE ");
	a_.sess = static_cast<struct sipsess *>(mem_deref(a_.sess));
	EXPECT_EQ(1u, sipsess_sock_terminating(a_.sock));
	// Ends well inside the window of 2500 ms, so the session must still be waiting. The wait after
	// it has to see the session go without any success.
	settle(1300);
	EXPECT_EQ(1u, sipsess_sock_terminating(a_.sock)); // retried, still held
	ASSERT_TRUE(run_until([this] { return sipsess_sock_terminating(a_.sock) == 0; }, 4000));
	// No BYE reached the wire, so the callee was told nothing and its session stays open.
	EXPECT_EQ(byes, a_.sent("BYE "));
	EXPECT_FALSE(b_.closed);
}

TEST_F(SipSess, ByeRetryNowAndWaitZero)
{
	establish();
	// Far longer than the test, so the window cannot run out here. What ends the waiting is the
	// explicit retry in the first half and the closing of the window in the second.
	ASSERT_EQ(0, sipsess_bye_wait(a_.sock, 60000));
	const std::string from = a_.uri("caller");
	const uint64_t policy = hash_joaat(reinterpret_cast<const uint8_t *>(from.c_str()), from.size());
	for (int i = 0; i < 5; ++i)
		(void)sip_route_health_mark_failure(
			a_.sip, "127.0.0.1", nullptr, &b_.laddr, SIP_TRANSP_UDP, policy, 0, 0);
	sip_route_bindings_invalidate(a_.sip);
	a_.sess = static_cast<struct sipsess *>(mem_deref(a_.sess));
	settle(100);
	EXPECT_EQ(1u, sipsess_sock_terminating(a_.sock));
	EXPECT_EQ(0u, a_.sent("BYE "));

	// The route comes back (a registration succeeded): the BYE leaves now.
	sip_route_health_flush(a_.sip);
	sipsess_bye_retry(a_.sock);
	ASSERT_TRUE(run_until([this] { return b_.closed && sipsess_sock_terminating(a_.sock) == 0; }, 1000));
	EXPECT_EQ(1u, a_.sent("BYE "));

	// Another held call ends at once when the window is closed.
	b_.sess = static_cast<struct sipsess *>(mem_deref(b_.sess));
	a_.estab = b_.estab = 0;
	b_.closed = false;
	establish();
	// The failures have to be recorded anew, because the flush in the first half removed the
	// earlier ones.
	for (int i = 0; i < 5; ++i)
		(void)sip_route_health_mark_failure(
			a_.sip, "127.0.0.1", nullptr, &b_.laddr, SIP_TRANSP_UDP, policy, 0, 0);
	sip_route_bindings_invalidate(a_.sip);
	a_.sess = static_cast<struct sipsess *>(mem_deref(a_.sess));
	EXPECT_EQ(1u, sipsess_sock_terminating(a_.sock));
	// Checked without running the loop: setting the window to 0 has to end the held session inside
	// the call.
	ASSERT_EQ(0, sipsess_bye_wait(a_.sock, 0));
	EXPECT_EQ(0u, sipsess_sock_terminating(a_.sock));
}

// A listener that asks for authentication on behalf of the callee. Its address is the listener's
// argument, so it cannot be copied, and its destructor removes the listener, which in the test
// happens before TearDown stops the stack.
struct Challenger {
	struct sip *sip = nullptr;
	struct sip_listener *lsnr = nullptr;
	int challenged = 0;

	Challenger() = default;
	Challenger(const Challenger &) = delete;
	Challenger &operator=(const Challenger &) = delete;
	~Challenger() { mem_deref(lsnr); }

	static bool h(const struct sip_msg *msg, void *arg)
	{
		auto *c = static_cast<Challenger *>(arg);
		// Returning false passes the message on to the next listener. That goes for every other
		// method and for a BYE that already has credentials, so the second BYE reaches the session
		// socket and ends the call.
		if (pl_strcmp(&msg->met, "BYE") || sip_msg_hdr(msg, SIP_HDR_AUTHORIZATION))
			return false;
		++c->challenged;
		(void)sip_replyf(c->sip, msg, 401, "Unauthorized",
			"WWW-Authenticate: Digest realm=\"r\", nonce=\"%s\"\r\nContent-Length: 0\r\n\r\n",
			"0123456789abcdef0123456789abcdef0123456789abcdef");
		return true;
	}
};

TEST_F(SipSess, ByeChallengeIsAnsweredOnce)
{
	// The callee's stack challenges BYEs ahead of its session socket.
	Challenger ch;
	// SetUp has already registered the session socket, and the challenger has to come before it.
	// So the callee is taken down and started again with the hook in place.
	b_.stop();
	b_.before_listen = [this, &ch] {
		ch.sip = b_.sip;
		ASSERT_EQ(0, sip_listen(&ch.lsnr, b_.sip, true, Challenger::h, &ch));
	};
	b_.start("callee-ua");
	sip_set_trace_handler(b_.sip, trace_router);
	a_.with_auth = true;
	establish();

	a_.sess = static_cast<struct sipsess *>(mem_deref(a_.sess));
	ASSERT_TRUE(run_until([this] { return b_.closed && sipsess_sock_terminating(a_.sock) == 0; }));
	EXPECT_EQ(1, ch.challenged);
	// The first BYE was challenged and the second carried the credentials. A third would mean that
	// the challenge was answered more than once.
	EXPECT_EQ(2u, a_.sent("BYE "));
	const std::string *bye = a_.last_sent("BYE ");
	ASSERT_NE(nullptr, bye);
	EXPECT_NE(std::string::npos, bye->find("Authorization: Digest"));
}

// Time-outs of the callee's responses, on a timer base of 20 ms (responses
// then live 1.28 s). The caller is a bare INVITE that never acknowledges a
// 2xx and never sends PRACK.
class SipSessTimeouts : public SipSess {
protected:
	void SetUp() override
	{
		SipSess::SetUp();
		// A response is given up after 64 times this base: 64 * 20 ms = 1.28 s.
		sipsess_sock_set_t1(b_.sock, 20);
	}
	void TearDown() override
	{
		// Request and dialog belong to a_'s stack, so they are released before the base class
		// stops it.
		req_ = static_cast<struct sip_request *>(mem_deref(req_));
		dlg_ = static_cast<struct sip_dialog *>(mem_deref(dlg_));
		SipSess::TearDown();
	}

	// Sends the INVITE straight from the stack without a session, so there is nothing on the
	// caller's side to send an ACK for a 2xx or a PRACK. Lines in extra have to end in CRLF. The
	// members must be empty beforehand, since both are overwritten.
	void bare_invite(const char *extra)
	{
		const std::string target = b_.uri("callee");
		const std::string from = a_.uri("caller");
		ASSERT_EQ(
			0, sip_dialog_alloc(&dlg_, target.c_str(), target.c_str(), nullptr, from.c_str(), nullptr, 0));
		ASSERT_EQ(0, sip_drequestf(&req_, a_.sip, true, "INVITE", dlg_, 0, nullptr, nullptr, resp_h, this,
				     "Contact: <%s>\r\n%sContent-Length: 0\r\n\r\n", from.c_str(), extra));
	}

	static void resp_h(int err, const struct sip_msg *msg, void *arg)
	{
		auto *t = static_cast<SipSessTimeouts *>(arg);
		// Records 0 when the request failed without a response, so the list has an entry for each
		// call of the handler.
		t->codes_.push_back(msg ? msg->scode : static_cast<uint16_t>(0));
		(void)err;
	}

	struct sip_dialog *dlg_ = nullptr;
	struct sip_request *req_ = nullptr;
	std::vector<uint16_t> codes_;
};

TEST_F(SipSessTimeouts, TwoHundredNeverAcknowledgedEndsWithTimeoutAndBye)
{
	b_.on_invite = [this](const struct sip_msg *msg) {
		ASSERT_EQ(0, b_.accept(msg, 200, SIPSESS_REL100_DISABLED, "callee-offer"));
	};
	bare_invite("");
	ASSERT_TRUE(run_until([this] { return b_.closed; }, 10000));
	EXPECT_EQ(RV_ETIMEDOUT, b_.close_err);
	// More than two means the first sending and at least two repeats.
	EXPECT_GT(b_.sent("SIP/2.0 200"), 2u); // retransmitted meanwhile
	// The 2xx has established the dialog on the callee's side although no ACK came, so the session
	// has to be ended with a BYE.
	EXPECT_TRUE(run_until([this] { return b_.sent("BYE ") >= 1; }));
}

// The engine stops (the forced stop's steps, without running the loop
// again) while a response still awaits its ACK or PRACK: nothing may keep
// the session, and through it the stack, past the stop.
TEST_F(SipSessTimeouts, ForcedStopWithAResponseAwaitingItsAckFreesTheStack)
{
	const struct {
		const char *what;
		uint16_t scode;
		int rel100;
		const char *extra;
		bool owner_first; // the owner lets go before the stop
	} cases[] = {
		{"2xx awaiting its ACK, owner gone", 200, SIPSESS_REL100_DISABLED, "", true},
		{"2xx awaiting its ACK, owner still there", 200, SIPSESS_REL100_DISABLED, "", false},
		{"reliable 183 awaiting its PRACK, owner gone", 183, SIPSESS_REL100_ENABLED, "Supported: 100rel\r\n",
			true},
		{"reliable 183 awaiting its PRACK, owner still there", 183, SIPSESS_REL100_ENABLED,
			"Supported: 100rel\r\n", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Responses live 32 s: none ends by itself here.
		sipsess_sock_set_t1(b_.sock, 0);
		b_.on_invite = [this, &c](const struct sip_msg *msg) {
			ASSERT_EQ(0, b_.accept(msg, c.scode, c.rel100, "callee-offer"));
		};
		codes_.clear();
		bare_invite(c.extra);
		// Looks through the whole list instead of just its last entry, so the wait does not depend
		// on what else the handler has recorded.
		ASSERT_TRUE(run_until([&] {
			for (uint16_t code : codes_)
				if (code == c.scode)
					return true;
			return false;
		}));
		ASSERT_NE(nullptr, b_.sess);
		if (c.owner_first)
			b_.sess = static_cast<struct sipsess *>(mem_deref(b_.sess));
		// Terminating sessions are those whose owner has let go. With the owner still there the
		// count is 0, although the same response is pending.
		EXPECT_EQ(c.owner_first ? 1u : 0u, sipsess_sock_terminating(b_.sock)); // kept by its response

		sipsess_close_all(b_.sock);
		b_.sess = nullptr; // released by the socket
		sip_close(b_.sip, true);
		(void)sipsess_bye_wait(b_.sock, 0);
		b_.sock = static_cast<struct sipsess_sock *>(mem_deref(b_.sock));
		// The remaining reference is the one b_.sip holds. The loop has not run since the stop
		// began, so the release cannot have relied on a timer or a packet.
		EXPECT_EQ(1u, mem_nrefs(b_.sip));

		// A fresh callee and caller request for the next round.
		b_.stop();
		// This caller request belongs to a_'s stack, which lives through all rounds. Both pointers
		// have to be free before bare_invite() fills them again.
		req_ = static_cast<struct sip_request *>(mem_deref(req_));
		dlg_ = static_cast<struct sip_dialog *>(mem_deref(dlg_));
		b_ = Party{};
		b_.start("callee-ua");
		g_parties[1] = &b_;
		sip_set_trace_handler(b_.sip, trace_router);
	}
}

// A reliable provisional awaiting its PRACK stops with the INVITE's final
// failure, whichever way the call ends.
TEST_F(SipSessTimeouts, NoReliableProvisionalAfterTheFinalFailure)
{
	enum class End { reject, owner_lets_go, cancel };
	const struct {
		const char *what;
		End end;
		uint16_t scode;
	} cases[] = {
		{"the callee rejects", End::reject, 486},
		{"the callee lets go of the session", End::owner_lets_go, 486},
		{"the caller cancels", End::cancel, 487},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		b_.on_invite = [this](const struct sip_msg *msg) {
			ASSERT_EQ(0, b_.accept(msg, 183, SIPSESS_REL100_ENABLED, "early"));
		};
		codes_.clear();
		// The traces are not emptied between the rounds, so each one counts from here.
		const size_t before = b_.sent("SIP/2.0 183");
		bare_invite("Supported: 100rel\r\n");
		// Two more than before are the first sending and one repeat. That proves the
		// retransmission timer is running when the call ends, without which the check for silence
		// would show nothing.
		ASSERT_TRUE(run_until([&] { return b_.sent("SIP/2.0 183") >= before + 2; })); // retransmitted
		switch (c.end) {
		case End::reject:
			ASSERT_EQ(0, sipsess_reject(b_.sess, 486, "Busy Here", nullptr));
			break;
		case End::owner_lets_go:
			b_.sess = static_cast<struct sipsess *>(mem_deref(b_.sess));
			break;
		case End::cancel:
			// The caller's side has no session, so the CANCEL is sent through the request itself.
			// A provisional response has arrived by now, as a CANCEL needs.
			ASSERT_EQ(0, sip_request_cancel(req_));
			break;
		}
		ASSERT_TRUE(run_until([&] { return !codes_.empty() && codes_.back() == c.scode; }));
		// Counted only after the final failure has reached the caller, so a 183 sent before it is
		// not held against the callee.
		const size_t provisionals = b_.sent("SIP/2.0 183");
		(void)run_until([] { return false; }, 300); // 15 of the test's T1
		EXPECT_EQ(provisionals, b_.sent("SIP/2.0 183"));

		b_.sess = static_cast<struct sipsess *>(mem_deref(b_.sess));
		req_ = static_cast<struct sip_request *>(mem_deref(req_));
		dlg_ = static_cast<struct sip_dialog *>(mem_deref(dlg_));
	}
}

TEST_F(SipSessTimeouts, ReliableProvisionalNeverAcknowledgedEndsWith504)
{
	b_.on_invite = [this](const struct sip_msg *msg) {
		ASSERT_EQ(0, b_.accept(msg, 183, SIPSESS_REL100_ENABLED, "early"));
	};
	bare_invite("Supported: 100rel\r\n");
	// With the base of 20 ms the 183 is given up after about 1.28 s. The session then fails the
	// INVITE itself, without any call from the test.
	ASSERT_TRUE(run_until([this] { return b_.sent("SIP/2.0 504") == 1; }, 10000));
	EXPECT_GT(b_.sent("SIP/2.0 183"), 2u); // retransmitted meanwhile
	ASSERT_TRUE(run_until([this] { return !codes_.empty() && codes_.back() == 504; }));
	EXPECT_EQ(0u, b_.sent("SIP/2.0 200"));
}

TEST_F(SipSess, AckWithoutTheExpectedAnswerEndsWithProtocolError)
{
	// The 200 carries the callee's offer; the caller's ACK has no answer.
	b_.on_invite = [this](const struct sip_msg *msg) {
		ASSERT_EQ(0, b_.accept(msg, 200, SIPSESS_REL100_DISABLED, "callee-offer"));
	};
	// Makes the offer handler succeed without an answer, so the caller acknowledges the 200 with
	// an empty ACK.
	a_.offer_reply = "";
	ASSERT_EQ(0, a_.connect(b_, false));
	ASSERT_TRUE(run_until([this] { return b_.closed; }));
	EXPECT_EQ(RV_EPROTO, b_.close_err);
	EXPECT_EQ("ACK", b_.close_met);
	EXPECT_EQ(0, b_.estab);
	// The ACK confirmed the caller's dialog: a BYE ends it there too.
	EXPECT_TRUE(run_until([this] { return a_.closed; }));
}

TEST_F(SipSess, CloseAllEndsLiveSessionsWithBye)
{
	establish();
	sipsess_close_all(a_.sock);
	a_.sess = nullptr; // released by the socket
	// The owner's reference went with the call, yet the session remains until its BYE is answered.
	EXPECT_EQ(1u, sipsess_sock_terminating(a_.sock));
	ASSERT_TRUE(run_until([this] { return b_.closed && sipsess_sock_terminating(a_.sock) == 0; }));
	EXPECT_EQ(1u, a_.sent("BYE "));
	EXPECT_FALSE(a_.closed); // released, not terminated: no handler
}

TEST_F(SipSess, StackCloseWithLiveSessions)
{
	establish();
	a_.sess = static_cast<struct sipsess *>(mem_deref(a_.sess));
	EXPECT_EQ(1u, sipsess_sock_terminating(a_.sock));
	// The BYE in flight ends with the stack.
	sip_close(a_.sip, true);
	// The loop has not run, so closing the stack must finish the pending BYE inside the call and
	// with it release the session.
	EXPECT_EQ(0u, sipsess_sock_terminating(a_.sock));
}

// An application that quits mid-call releases its session, its session
// socket and its stack in some order without waiting for anything: then
// nothing but its own reference may keep the stack (no reference cycle).
TEST_F(SipSess, QuittingMidCallLeavesNothingHoldingTheStack)
{
	// The three things an application owns. The rows below put their release into four different
	// orders, and each must end with the same reference count.
	enum Step { session, socket, close };
	const struct {
		const char *what;
		std::vector<Step> order;
	} cases[] = {
		{"session, close, socket", {session, close, socket}},
		{"close, session, socket", {close, session, socket}},
		{"socket, session, close", {socket, session, close}},
		{"close, socket, session", {close, socket, session}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		establish();
		for (Step step : c.order) {
			switch (step) {
			case session:
				a_.sess = static_cast<struct sipsess *>(mem_deref(a_.sess));
				break;
			case socket:
				a_.sock = static_cast<struct sipsess_sock *>(mem_deref(a_.sock));
				break;
			case close:
				sip_close(a_.sip, true);
				break;
			}
		}
		// One is the reference in a_.sip itself. The second check after 50 ms shows that no timer
		// or late packet takes or needs another.
		EXPECT_EQ(1u, mem_nrefs(a_.sip));
		settle(50);
		EXPECT_EQ(1u, mem_nrefs(a_.sip));

		// A fresh caller for the next round; the callee's side ends too.
		a_.stop();
		b_.sess = static_cast<struct sipsess *>(mem_deref(b_.sess));
		(void)run_until([this] { return sipsess_sock_terminating(b_.sock) == 0; }, 3000);
		// Allowed only because stop() has released everything that held the old object's address.
		// The fresh Party has empty traces and counters, so the round starts as after SetUp.
		a_ = Party{};
		a_.start("caller-ua");
		g_parties[0] = &a_;
		sip_set_trace_handler(a_.sip, trace_router);
		b_.closed = false;
		b_.estab = 0;
		a_.estab = 0;
	}
}

// SIPp as the peer, over UDP.

#define NEED_SIPP()                                                                                                    \
	do {                                                                                                           \
		if (!sipp::installed())                                                                                \
			GTEST_SKIP() << "peer missing: sipp is not installed";                                         \
	} while (0)

TEST_F(SipSess, SippCallerReachesUsAndHangsUp)
{
	// GTEST_SKIP returns from the function it stands in, so the macro has to be used directly in
	// the test body and before a peer is started.
	NEED_SIPP();
	std::string offer;
	b_.on_invite = [this, &offer](const struct sip_msg *msg) {
		// Kept outside the handler so that the SDP sent by the scenario can be checked after the
		// call is over.
		offer = body_text(msg);
		ASSERT_EQ(0, b_.accept(msg, 180));
		struct mbuf *d = body_of("v=0\r\na=rovuzo-answer\r\n");
		EXPECT_EQ(0, sipsess_answer(b_.sess, 200, "OK", d, nullptr));
		mem_deref(d);
	};
	sipp::Peer caller("sess_uac.xml", 0, sa_port(&b_.laddr));
	ASSERT_TRUE(caller.started());
	// The whole call runs during this wait, including the hang-up by the peer. That is why the
	// checks on b_ can follow without a wait of their own.
	EXPECT_EQ(0, caller.wait_exit());
	EXPECT_NE(std::string::npos, offer.find("m=audio 6000"));
	EXPECT_EQ(1, b_.estab);
	EXPECT_TRUE(b_.closed);
	EXPECT_EQ(RV_ECONNRESET, b_.close_err);
}

// Offers real SDP for a SIPp peer instead of the plain word the other tests use. The connection
// line takes the local address without a port, since the media port stands in its own line.
int sdp_offer_h(struct mbuf **descp, const struct sa *src, const struct sa *dst, void *arg)
{
	(void)dst;
	(void)arg;
	struct mbuf *mb = mbuf_alloc(256);
	const int err = mbuf_printf(mb, "v=0\r\nc=IN IP4 %j\r\nm=audio 7000 RTP/AVP 0\r\n", src);
	mb->pos = 0;
	*descp = mb;
	return err;
}

TEST_F(SipSess, SippCalleeRetransmitted200GetsTheSameAck)
{
	NEED_SIPP();
	sipp::Peer callee("sess_uas.xml", 0, 9);
	ASSERT_TRUE(callee.started());
	// The INVITE must not leave before the peer has its port open.
	ASSERT_TRUE(callee.wait_listening());

	char target[64];
	struct sa peer = loopback(callee.port());
	(void)base_snprintf(target, sizeof(target), "sip:sipp@%J", &peer);
	const std::string from = a_.uri("caller");
	ASSERT_EQ(0, sipsess_connect_ex(&a_.sess, a_.sock, target, nullptr, from.c_str(), "caller", nullptr, 0,
			     "application/sdp", nullptr, nullptr, false, nullptr, sdp_offer_h, Party::offer_h,
			     Party::answer_h, Party::progr_h, Party::estab_h, nullptr, nullptr, Party::close_h, &a_,
			     nullptr, nullptr));
	EXPECT_EQ(0, callee.wait_exit());
	EXPECT_EQ(1, a_.estab);
	// The 200 arrives twice, but its answer must be handed to the session's owner just once.
	ASSERT_EQ(1u, a_.answers.size());
	EXPECT_NE(std::string::npos, a_.answers[0].find("m=audio 6002"));
	std::vector<std::string> acks;
	for (const auto &t : a_.rec.traces)
		if (t.sent && method_of(t.text) == "ACK")
			acks.push_back(t.text);
	ASSERT_EQ(2u, acks.size());
	// Equal texts show that the ACK was sent again as it was, not built anew with another branch
	// or body.
	EXPECT_EQ(acks[0], acks[1]);
	EXPECT_TRUE(a_.closed);
	EXPECT_EQ(RV_ECONNRESET, a_.close_err);
}

TEST_F(SipSess, SippCallerCancelsWhileRinging)
{
	NEED_SIPP();
	b_.on_invite = [this](const struct sip_msg *msg) { ASSERT_EQ(0, b_.accept(msg, 180)); };
	sipp::Peer caller("uac_cancel.xml", 0, sa_port(&b_.laddr));
	ASSERT_TRUE(caller.started());
	EXPECT_EQ(0, caller.wait_exit());
	EXPECT_TRUE(b_.closed);
	EXPECT_EQ(RV_ECONNRESET, b_.close_err);
	EXPECT_EQ("CANCEL", b_.close_met);
	// The cancelled call was only ringing, so the established handler must not have run.
	EXPECT_EQ(0, b_.estab);
}

} // namespace
