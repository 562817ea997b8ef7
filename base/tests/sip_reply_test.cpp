// SIP replies: what a response copies from its request, the topmost Via
// fixed up for the return path, where it is sent, the To tag, stateful
// replies through server transactions and their failures.
#include "../src/sip/sip_priv.h"
#include "sip_testutil.h"
#include "test_support.h"

#include <base/errnum.h>
#include <base/main.h>
#include <base/mem.h>
#include <base/sip/msg.h>
#include <base/sip/reply.h>
#include <base/sip/sip.h>
#include <base/sip/strans.h>
#include <base/udp.h>

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

using siptest::first_line;
using siptest::run_until;

namespace {

// Replaces every "%A" and "%B" of a text by the ports.
std::string ports(std::string s, uint16_t a, uint16_t b)
{
	// The search starts over at the front after a replacement and still ends, as a decimal port
	// holds no percent sign. With a = 5070 the text "h:%A;rport=%A" becomes "h:5070;rport=5070".
	for (size_t p; (p = s.find("%A")) != std::string::npos;)
		s.replace(p, 2, std::to_string(a));
	for (size_t p; (p = s.find("%B")) != std::string::npos;)
		s.replace(p, 2, std::to_string(b));
	return s;
}

// Gives the value of the first header line with this name, so for a response with two Via lines it
// is the topmost one. The line break in front of the name keeps "To" from matching the end of a
// longer header name. A header that is absent gives the same empty string as one without a value.
std::string header_value(const std::string &msg, const std::string &name)
{
	const size_t p = msg.find("\r\n" + name + ": ");
	if (p == std::string::npos)
		return "";
	// Skips the two bytes of the line break, the name and the two bytes of ": ". For "To" the
	// value starts 6 bytes after the match.
	const size_t v = p + name.size() + 4;
	return msg.substr(v, msg.find("\r\n", v) - v);
}

// A stack with a UDP transport, two raw UDP peers (A sends, B only
// receives) and a request listener that keeps what it gets.
class Reply : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(0, base_init());
		ASSERT_EQ(0, sip_alloc(&sip_, nullptr, 16, 16, 16, "rovuzo-test", nullptr, nullptr));
		ASSERT_EQ(0, sip_listen(&lsnr_, sip_, true, keep_h, this));
		ASSERT_EQ(0, sip_strans_init(sip_, 16));

		struct sa local = loopback();
		ASSERT_EQ(0, sip_transp_add(sip_, SIP_TRANSP_UDP, &local));
		// Reads back the address the transport really has, since arrive() needs it as the
		// destination for peer A's requests.
		ASSERT_EQ(0, sip_transp_laddr(sip_, &laddr_, SIP_TRANSP_UDP, nullptr));
		for (int i = 0; i < 2; ++i) {
			// The socket keeps a pointer to the array element as its callback argument. The array
			// is a member of the fixture, so the element stays in place until TearDown drops the
			// socket.
			ASSERT_EQ(0, udp_listen(&peer_[i].us, &local, Peer::recv, &peer_[i]));
			ASSERT_EQ(0, udp_local_get(peer_[i].us, &peer_[i].addr));
		}
	}
	// Kept messages, peers and the listener go before the stack they were used with, and the
	// library is closed last, once nothing made with it is left.
	void TearDown() override
	{
		for (auto *m : kept_)
			mem_deref(m);
		for (auto &p : peer_)
			mem_deref(p.us);
		mem_deref(lsnr_);
		mem_deref(sip_);
		base_close();
	}

	struct Peer {
		struct udp_sock *us = nullptr;
		struct sa addr;
		std::vector<std::string> rx;
		static void recv(const struct sa *, struct mbuf *mb, void *arg)
		{
			static_cast<Peer *>(arg)->rx.emplace_back(
				reinterpret_cast<const char *>(mbuf_buf(mb)), mbuf_get_left(mb));
		}
	};

	// Takes a reference so that the message outlives this callback: the tests build their replies
	// after it has returned. TearDown drops one reference for each entry, so an entry must not be
	// released elsewhere.
	static bool keep_h(const struct sip_msg *msg, void *arg)
	{
		static_cast<Reply *>(arg)->kept_.push_back(
			static_cast<struct sip_msg *>(mem_ref(const_cast<struct sip_msg *>(msg))));
		return true;
	}

	uint16_t port(int i) const { return sa_port(&peer_[i].addr); }

	// A request from peer A whose topmost Via is via ("%A", "%B": ports).
	std::string request(const std::string &method, const std::string &via, const std::string &to_tag = "") const
	{
		// The second Via and the Max-Forwards between the two Record-Route lines make a block copy
		// visible: a right reply picks headers by name and keeps their order. Call-ID and CSeq are
		// built from the method, so an INVITE has "reply-INVITE@test" and "4 INVITE".
		return ports(method +
				     " sip:bob@127.0.0.1 SIP/2.0\r\n"
				     "Via: SIP/2.0/UDP " +
				     via +
				     "\r\n"
				     "Via: SIP/2.0/UDP 192.0.2.9:5070;branch=z9hG4bK-up;rport\r\n"
				     "Record-Route: <sip:p1.test;lr>\r\n"
				     "Max-Forwards: 70\r\n"
				     "Record-Route: <sip:p2.test;lr>\r\n"
				     "To: <sip:bob@127.0.0.1>" +
				     (to_tag.empty() ? "" : ";tag=" + to_tag) +
				     "\r\n"
				     "From: \"Alice\" <sip:alice@127.0.0.1>;tag=a1\r\n"
				     "Call-ID: reply-" +
				     method +
				     "@test\r\n"
				     "CSeq: 4 " +
				     method +
				     "\r\n"
				     "Contact: <sip:alice@127.0.0.1>\r\n"
				     "Content-Type: text/plain\r\n"
				     "Content-Length: 0\r\n\r\n",
			port(0), port(1));
	}

	// Sends the text from peer A and runs the loop until the listener has kept one more message.
	// The pointer returned is borrowed from kept_ and stays valid until TearDown. A timeout gives
	// null, which is why the callers assert on it before they reply.
	const struct sip_msg *arrive(const std::string &text)
	{
		const size_t n = kept_.size();
		struct mbuf *mb = siptest::to_mbuf(text);
		EXPECT_EQ(0, udp_send(peer_[0].us, &laddr_, mb));
		mem_deref(mb);
		EXPECT_TRUE(run_until([&] { return kept_.size() == n + 1; }));
		return kept_.size() == n + 1 ? kept_.back() : nullptr;
	}

	// Waits for one datagram at either peer; its index, or -1.
	int received()
	{
		// The counts are taken first, so only datagrams read after this call are seen. Call it
		// right after the reply, before anything else runs the loop. If both peers got something,
		// index 0 is reported.
		const size_t n0 = peer_[0].rx.size(), n1 = peer_[1].rx.size();
		if (!run_until([&] { return peer_[0].rx.size() > n0 || peer_[1].rx.size() > n1; }))
			return -1;
		return peer_[0].rx.size() > n0 ? 0 : 1;
	}

	size_t live() const
	{
		size_t n = 0;
		// Counts the server transactions by walking the stack's own table. The callback returns
		// false to keep the walk going to the end.
		hash_apply(
			sip_->ht_strans,
			[](struct le *, void *arg) {
				++*static_cast<size_t *>(arg);
				return false;
			},
			&n);
		return n;
	}

	struct sip *sip_ = nullptr;
	struct sip_listener *lsnr_ = nullptr;
	struct sa laddr_;
	// Index 0 is peer A, the source of the requests; index 1 is peer B, which gets a reply only
	// when the Via names its port.
	Peer peer_[2];
	std::vector<struct sip_msg *> kept_;
};

// Sends a 180 and then a 486 for one INVITE. Both must carry the same To tag, the message's own
// 64-bit tag in hex, as the two replies belong to one dialog.
TEST_F(Reply, StatefulReplyCopiesTheDialogHeadersAndOptionallyRecordRoute)
{
	const struct sip_msg *msg = arrive(request("INVITE", "127.0.0.1:%A;branch=z9hG4bK-r1;rport"));
	ASSERT_NE(nullptr, msg);
	// Sixteen hex digits and the terminating zero.
	char tag[17];
	(void)base_snprintf(tag, sizeof(tag), "%016llx", (unsigned long long)msg->tag);

	// Starts out null: the first reply creates the transaction and stores it here, and the second
	// reply continues with it.
	struct sip_strans *st = nullptr;
	struct mbuf *out = nullptr;
	ASSERT_EQ(0, sip_treplyf(&st, &out, sip_, msg, true, 180, "Ringing", nullptr));
	ASSERT_EQ(0, received());
	// With a null format the reply ends in "Content-Length: 0" and the blank line by itself. The
	// rport without a value has become the source port, and the request's Max-Forwards, Contact
	// and Content-Type are gone.
	const std::string expect =
		ports("SIP/2.0 180 Ringing\r\n"
		      "Via: SIP/2.0/UDP 127.0.0.1:%A;branch=z9hG4bK-r1;rport=%A;received=127.0.0.1\r\n"
		      "Via: SIP/2.0/UDP 192.0.2.9:5070;branch=z9hG4bK-up;rport\r\n"
		      "Record-Route: <sip:p1.test;lr>\r\n"
		      "Record-Route: <sip:p2.test;lr>\r\n"
		      "To: <sip:bob@127.0.0.1>;tag=" +
				std::string(tag) +
				"\r\n"
				"From: \"Alice\" <sip:alice@127.0.0.1>;tag=a1\r\n"
				"Call-ID: reply-INVITE@test\r\n"
				"CSeq: 4 INVITE\r\n"
				"Server: rovuzo-test\r\n"
				"Content-Length: 0\r\n\r\n",
			port(0), port(1));
	EXPECT_EQ(expect, peer_[0].rx.back());

	// The caller's copy of the response is what went out.
	ASSERT_NE(nullptr, out);
	// Compares from the start of the buffer up to its end, whatever read position the send has
	// left behind.
	EXPECT_EQ(expect, std::string(reinterpret_cast<const char *>(out->buf), out->end));
	ASSERT_NE(nullptr, st);
	// The transaction holds the same buffer, not a copy. The caller may drop its own reference but
	// must not change the content.
	EXPECT_EQ(out, st->mb);
	mem_deref(out);

	// Without the flag no Record-Route; the final leaves the variable empty.
	ASSERT_EQ(0, sip_treplyf(&st, nullptr, sip_, msg, false, 486, "Busy Here", nullptr));
	// A final status takes the transaction out of the caller's hands, so the variable must not be
	// used for another reply.
	EXPECT_EQ(nullptr, st);
	ASSERT_EQ(0, received());
	const std::string final = peer_[0].rx.back();
	EXPECT_EQ("SIP/2.0 486 Busy Here", first_line(final));
	EXPECT_EQ(std::string::npos, final.find("Record-Route"));
	EXPECT_EQ("<sip:bob@127.0.0.1>;tag=" + std::string(tag), header_value(final, "To"));
	// The caller's variable is empty, yet the transaction lives on in the table after the final
	// response.
	EXPECT_EQ(1u, live());
}

TEST_F(Reply, StatelessReplyNeverCopiesOtherHeadersAndTakesAFormat)
{
	const struct sip_msg *msg = arrive(request("MESSAGE", "127.0.0.1:%A;branch=z9hG4bK-r2;rport"));
	ASSERT_NE(nullptr, msg);

	// A format replaces the default ending, so it has to bring its own Content-Length, blank line
	// and body. Here the length of 2 matches "hi".
	ASSERT_EQ(0, sip_replyf(sip_, msg, 200, "OK", "Contact: <sip:%s@127.0.0.1>\r\nContent-Length: %u\r\n\r\n%s",
			     "me", 2u, "hi"));
	ASSERT_EQ(0, received());
	const std::string r = peer_[0].rx.back();
	// The last entry names alice because the reply has a Contact of its own, for "me"; just the
	// request's Contact must be missing.
	for (const char *absent : {"Record-Route", "Max-Forwards", "Content-Type", "Contact: <sip:alice"})
		EXPECT_EQ(std::string::npos, r.find(absent)) << absent;
	const std::string tail = "Server: rovuzo-test\r\nContact: <sip:me@127.0.0.1>\r\nContent-Length: 2\r\n\r\nhi";
	// Must hold before the subtraction below, which would wrap around for a reply shorter than the
	// tail.
	ASSERT_GE(r.size(), tail.size());
	EXPECT_EQ(tail, r.substr(r.size() - tail.size()));
	EXPECT_EQ(0u, live()); // no transaction
}

// A tag is generated when the request's To has none and the status is above 100. A 100 goes out
// untagged, and a request that already has "x1" gets it back unchanged.
TEST_F(Reply, ToTagOnlyWhenNeeded)
{
	struct Case {
		uint16_t scode;
		const char *request_tag;
		bool generated;
	};
	const Case cases[] = {
		{100, "", false},
		{180, "", true},
		{200, "", true},
		{404, "", true},
		{200, "x1", false},
	};
	// The rounds reuse one branch. That works because these replies are stateless: no server
	// transaction is left that would take the next request for a retransmission.
	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.scode) + " " + c.request_tag);
		const struct sip_msg *msg =
			arrive(request("OPTIONS", "127.0.0.1:%A;branch=z9hG4bK-tag;rport", c.request_tag));
		ASSERT_NE(nullptr, msg);
		ASSERT_EQ(0, sip_reply(sip_, msg, c.scode, "Whatever"));
		ASSERT_EQ(0, received());
		const std::string to = header_value(peer_[0].rx.back(), "To");
		if (c.generated) {
			const std::string prefix = "<sip:bob@127.0.0.1>;tag=";
			ASSERT_EQ(prefix, to.substr(0, prefix.size()));
			const std::string tag = to.substr(prefix.size());
			EXPECT_EQ(16u, tag.size());
			// The generated tag is a 64-bit value in lower-case hex, padded to 16 digits.
			for (char ch : tag)
				EXPECT_TRUE(std::isxdigit((unsigned char)ch) && !std::isupper((unsigned char)ch))
					<< tag;
		} else {
			// Here To has to equal the request's header exactly, with ";tag=" present only if the
			// case has a tag.
			EXPECT_EQ(std::string("<sip:bob@127.0.0.1>") + (*c.request_tag ? ";tag=" : "") + c.request_tag,
				to);
		}
	}
}

TEST_F(Reply, TopmostViaFixedUpAndReturnPath)
{
	struct Case {
		const char *via;      // request's topmost Via after the protocol
		const char *expected; // response's topmost Via after the protocol
		int receiver;         // peer that gets the response
	};
	// In the second case rport stands before the branch in the request but after it in the reply:
	// the bare parameter is taken out, and rport with its value and received are put at the end.
	const Case cases[] = {
		// rport: the source port is filled in, received added, sent back
		// to the source port whatever the sent-by says.
		{"127.0.0.1:%A;branch=z9hG4bK-v1;rport", "127.0.0.1:%A;branch=z9hG4bK-v1;rport=%A;received=127.0.0.1",
			0},
		{"127.0.0.1:%B;rport;branch=z9hG4bK-v2", "127.0.0.1:%B;branch=z9hG4bK-v2;rport=%A;received=127.0.0.1",
			0},
		// No rport: unchanged when the sent-by is the source address; the
		// response goes to the sent-by port.
		{"127.0.0.1:%B;branch=z9hG4bK-v3", "127.0.0.1:%B;branch=z9hG4bK-v3", 1},
		// Another sent-by address: received added, still to the source
		// address at the sent-by port.
		{"192.0.2.1:%B;branch=z9hG4bK-v4", "192.0.2.1:%B;branch=z9hG4bK-v4;received=127.0.0.1", 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.via);
		const struct sip_msg *msg = arrive(request("OPTIONS", c.via));
		ASSERT_NE(nullptr, msg);
		ASSERT_EQ(0, sip_reply(sip_, msg, 200, "OK"));
		const int who = received();
		// Has to stop the test on a mismatch: after a timeout the index is -1 and must not reach
		// peer_ below.
		ASSERT_EQ(c.receiver, who);
		const std::string r = peer_[who].rx.back();
		EXPECT_EQ("SIP/2.0/UDP " + ports(c.expected, port(0), port(1)), header_value(r, "Via"));
		// Only the topmost one changes.
		EXPECT_NE(std::string::npos, r.find("\r\nVia: SIP/2.0/UDP 192.0.2.9:5070;branch=z9hG4bK-up;rport\r\n"));
	}
}

// The three calls report success and still send nothing and create no transaction, so a caller
// need not treat ACK as a special case.
TEST_F(Reply, AckIsNeverAnswered)
{
	const struct sip_msg *msg = arrive(request("ACK", "127.0.0.1:%A;branch=z9hG4bK-ack;rport", "x1"));
	ASSERT_NE(nullptr, msg);

	struct sip_strans *st = nullptr;
	EXPECT_EQ(0, sip_reply(sip_, msg, 200, "OK"));
	EXPECT_EQ(0, sip_treply(&st, sip_, msg, 200, "OK"));
	// A provisional reply without a variable is an error for an INVITE, as the next test shows.
	// For an ACK it gives 0, so the method is looked at first.
	EXPECT_EQ(0, sip_treply(nullptr, sip_, msg, 100, "Trying"));
	EXPECT_EQ(nullptr, st);
	// Gives a reply sent by mistake the time to arrive; without this the peers would be empty in
	// any case.
	siptest::run_for(100);
	EXPECT_TRUE(peer_[0].rx.empty());
	EXPECT_TRUE(peer_[1].rx.empty());
	EXPECT_EQ(0u, live());
}

// A failed stateful reply must clear the caller's variable and remove the transaction from the
// table, and it must not hand out a buffer.
TEST_F(Reply, FailuresReleaseTheTransaction)
{
	const struct sip_msg *msg = arrive(request("INVITE", "127.0.0.1:%A;branch=z9hG4bK-fail;rport"));
	ASSERT_NE(nullptr, msg);

	EXPECT_EQ(RV_EINVAL, sip_reply(nullptr, msg, 200, "OK"));
	EXPECT_EQ(RV_EINVAL, sip_reply(sip_, nullptr, 200, "OK"));
	EXPECT_EQ(RV_EINVAL, sip_reply(sip_, msg, 200, nullptr));
	EXPECT_EQ(RV_EINVAL, sip_treply(nullptr, sip_, msg, 180, "Ringing")); // provisional needs a variable
	EXPECT_EQ(0u, live());

	struct Case {
		const char *name;
		const struct sip_msg *msg;
		const char *reason;
		int err;
	};
	// A maddr of a family no transport serves: the send fails.
	const struct sip_msg *v6 = arrive(request("INVITE", "127.0.0.1:%A;maddr=::1;branch=z9hG4bK-v6"));
	ASSERT_NE(nullptr, v6);
	// Both reasons with a line break would end the status line early and turn their rest into
	// header lines, so they are refused before anything is sent. The last case has a sound reason
	// and fails later, in the send.
	const Case cases[] = {
		{"no reason", msg, nullptr, RV_EINVAL},
		{"reason ending the status line", msg, "Ringing\r\nContact: <sip:evil@example.com>", RV_EINVAL},
		{"reason with a bare LF", msg, "Ringing\nX: 1", RV_EINVAL},
		{"send failure", v6, "Ringing", RV_EPROTONOSUPPORT},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		struct sip_strans *st = nullptr;
		// The transaction exists before the reply is tried, so the failing call has an older one
		// to release and not just one it made itself.
		ASSERT_EQ(0, sip_strans_alloc(&st, sip_, c.msg, nullptr, nullptr));
		struct mbuf *out = nullptr;
		EXPECT_EQ(c.err, sip_treplyf(&st, &out, sip_, c.msg, false, 180, c.reason, nullptr));
		EXPECT_EQ(nullptr, st);
		EXPECT_EQ(nullptr, out);
		EXPECT_EQ(0u, live());
	}
	siptest::run_for(50);
	EXPECT_TRUE(peer_[0].rx.empty());
}

TEST(ReplyAddr, DestinationByTransportViaAndRport)
{
	struct Case {
		const char *name;
		enum sip_transp tp;
		const char *via;
		bool rport;
		const char *expected;
	};
	const Case cases[] = {
		{"udp maddr with port", SIP_TRANSP_UDP, "SIP/2.0/UDP h.test:5070;maddr=10.0.0.9;branch=z9hG4bK-a",
			false, "10.0.0.9:5070"},
		{"udp maddr default port", SIP_TRANSP_UDP, "SIP/2.0/UDP h.test;maddr=10.0.0.9;branch=z9hG4bK-a", true,
			"10.0.0.9:5060"},
		{"udp rport", SIP_TRANSP_UDP, "SIP/2.0/UDP h.test:5070;branch=z9hG4bK-a;rport", true,
			"192.0.2.5:40000"},
		{"udp sent-by port", SIP_TRANSP_UDP, "SIP/2.0/UDP h.test:5070;branch=z9hG4bK-a", false,
			"192.0.2.5:5070"},
		{"udp default port", SIP_TRANSP_UDP, "SIP/2.0/UDP h.test;branch=z9hG4bK-a", false, "192.0.2.5:5060"},
		{"tcp sent-by port", SIP_TRANSP_TCP, "SIP/2.0/TCP h.test:5071;branch=z9hG4bK-a;rport", true,
			"192.0.2.5:5071"},
		{"tls default port", SIP_TRANSP_TLS, "SIP/2.0/TLS h.test;branch=z9hG4bK-a", false, "192.0.2.5:5061"},
		{"ws unchanged", SIP_TRANSP_WS, "SIP/2.0/WS h.test:5072;branch=z9hG4bK-a", false, "192.0.2.5:40000"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const std::string text = std::string("OPTIONS sip:bob@h.test SIP/2.0\r\nVia: ") + c.via +
					 "\r\nTo: <sip:bob@h.test>\r\nFrom: <sip:a@h.test>;tag=1\r\n"
					 "Call-ID: ra@test\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
		struct mbuf *mb = siptest::to_mbuf(text);
		struct sip_msg *msg = nullptr;
		ASSERT_EQ(0, sip_msg_decode(&msg, mb));
		mem_deref(mb);
		// A message decoded from a buffer has come over no transport, so the source address and
		// transport that the choice depends on are set by hand.
		ASSERT_EQ(0, sa_set_str(&msg->src, "192.0.2.5", 40000));
		msg->tp = c.tp;

		struct sa dst;
		sip_reply_addr(&dst, msg, c.rport);
		char got[64];
		(void)base_snprintf(got, sizeof(got), "%J", &dst);
		EXPECT_STREQ(c.expected, got);

		// Missing arguments leave the address alone.
		struct sa keep = dst;
		sip_reply_addr(&dst, nullptr, true);
		sip_reply_addr(nullptr, msg, true);
		EXPECT_TRUE(sa_cmp(&keep, &dst, SA_ALL));
		mem_deref(msg);
	}
}

} // namespace
