// SIP client transactions on loopback: retransmission schedules, time-outs,
// response matching, ACK for non-2xx, CANCEL, transport errors and flow
// retirement.
#include "../src/sip/sip_priv.h"
#include "sip_testutil.h"
#include "sipp_peer.h"
#include "test_support.h"

#include <base/errnum.h>
#include <base/main.h>
#include <base/mem.h>
#include <base/sip/ctrans.h>
#include <base/sip/msg.h>
#include <base/sip/sip.h>
#include <base/tcp.h>
#include <base/udp.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using siptest::run_until;

namespace {

// One message as the raw UDP peer got it. The arrival time is in tmr_jiffies milliseconds, so
// subtracting the start time gives the retransmission schedule.
struct Rx {
	uint64_t at;
	std::string text;
};

// Lines of a message that start with name (e.g. "Via: ").
std::vector<std::string> lines_of(const std::string &msg, const std::string &name)
{
	std::vector<std::string> out;
	size_t p = 0;
	while (p < msg.size()) {
		size_t e = msg.find("\r\n", p);
		// The empty line that ends the headers has e == p and stops the scan, so a body is never
		// searched. It also means that when a whole TCP stream is passed in, only its first
		// message is looked at. A last line without CRLF is left out.
		if (e == std::string::npos || e == p)
			break;
		std::string line = msg.substr(p, e - p);
		// rfind with position 0 can match only at the start of the line, so this is a prefix test.
		// It is case-sensitive and needs the exact spelling that request() writes.
		if (line.rfind(name, 0) == 0)
			out.push_back(line);
		p = e + 2;
	}
	return out;
}

// A response to a request, the Via, From, Call-ID and CSeq copied, To with
// the tag b1 (or totag).
std::string response_to(const std::string &req, int code, const std::string &reason, const std::string &totag = "b1")
{
	std::string m = "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\n";
	for (const auto &v : lines_of(req, "Via: "))
		m += v + "\r\n";
	// The tag goes at the end of the copied To line. An empty totag leaves the line as it was,
	// which the tests use for 100 and for the answer to a CANCEL.
	for (const auto &t : lines_of(req, "To: "))
		m += t + (totag.empty() ? "" : ";tag=" + totag) + "\r\n";
	for (const char *h : {"From: ", "Call-ID: ", "CSeq: "})
		for (const auto &l : lines_of(req, h))
			m += l + "\r\n";
	m += "Content-Length: 0\r\n\r\n";
	return m;
}

using Call = std::pair<int, uint16_t>;

// Records the handler calls of one transaction in order, so a test can check how often it was
// called as well as with what. It is passed as the handler argument and must outlive the
// transaction's last report.
struct Outcome {
	std::vector<Call> calls; // error, status (0: none)

	static void h(int err, const struct sip_msg *msg, void *arg)
	{
		static_cast<Outcome *>(arg)->calls.emplace_back(err, msg ? msg->scode : 0);
	}
	// With no call recorded the error is -1, so a missing report fails a comparison with an
	// expected outcome instead of crashing on an empty vector.
	std::pair<int, uint16_t> last() const { return calls.empty() ? Call(-1, 0) : calls.back(); }
};

// Makes a timer run its handler on the next loop turn.
void expire_now(struct tmr *t)
{
	ASSERT_TRUE(tmr_isrunning(t));
	// Restarts the timer with delay 0 and its own handler and argument. Nothing fires inside this
	// call: the test must run the loop afterwards. A 32 s time-out can so be tested without
	// waiting for it.
	tmr_start(t, 0, t->th, t->arg);
}

// The stack with a UDP and a TCP transport, a raw UDP peer and a response
// listener registered before the transactions' own.
class Ctrans : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(0, base_init());
		ASSERT_EQ(0, sip_alloc(&sip_, nullptr, 16, 16, 16, "rovuzo-test", nullptr, nullptr));
		// This listener is registered before sip_ctrans_init, yet the tests expect late_ to stay
		// empty while a transaction matches. What lands in late_ is therefore a response that no
		// transaction took, even though this listener was there first.
		ASSERT_EQ(0, sip_listen(&late_lsnr_, sip_, false, late_h, this));
		ASSERT_EQ(0, sip_ctrans_init(sip_, 16));

		struct sa local = loopback();
		ASSERT_EQ(0, sip_transp_add(sip_, SIP_TRANSP_UDP, &local));
		ASSERT_EQ(0, sip_transp_add(sip_, SIP_TRANSP_TCP, &local));
		// Reads back the address the UDP transport really has. The Via of the requests and the
		// destination of peer_send are both built from it.
		ASSERT_EQ(0, sip_transp_laddr(sip_, &laddr_, SIP_TRANSP_UDP, nullptr));

		ASSERT_EQ(0, udp_listen(&peer_, &local, peer_recv, this));
		ASSERT_EQ(0, udp_local_get(peer_, &peer_addr_));
	}
	void TearDown() override
	{
		mem_deref(peer_);
		mem_deref(late_lsnr_);
		mem_deref(sip_);
		base_close();
	}

	static void peer_recv(const struct sa *, struct mbuf *mb, void *arg)
	{
		auto *t = static_cast<Ctrans *>(arg);
		// The text is copied out of the buffer here, so the tests can compare it long after this
		// handler has returned.
		t->rx_.push_back(
			{tmr_jiffies(), std::string(reinterpret_cast<const char *>(mbuf_buf(mb)), mbuf_get_left(mb))});
	}

	static bool late_h(const struct sip_msg *msg, void *arg)
	{
		static_cast<Ctrans *>(arg)->late_.push_back(msg->scode);
		return true;
	}

	// Builds a complete request without a body. The branch is also part of the Call-ID, and the To
	// has no tag yet. The two Route lines and the Contact are there for the ACK and CANCEL checks:
	// Routes must be carried over in order, while Contact must not appear.
	std::string request(const std::string &method, const std::string &branch, const char *tp = "UDP") const
	{
		// The Via holds the address of the UDP transport also when tp is TCP; only the transport
		// name in the line changes.
		char via[80];
		(void)base_snprintf(via, sizeof(via), "%J", &laddr_);
		return method +
		       " sip:bob@127.0.0.1 SIP/2.0\r\n"
		       "Via: SIP/2.0/" +
		       tp + " " + via + ";branch=" + branch +
		       ";rport\r\n"
		       "Max-Forwards: 70\r\n"
		       "Route: <sip:p1.test;lr>\r\n"
		       "Route: <sip:p2.test;lr>\r\n"
		       "To: <sip:bob@127.0.0.1>\r\n"
		       "From: <sip:alice@127.0.0.1>;tag=a1\r\n"
		       "Call-ID: ct-" +
		       branch +
		       "@test\r\n"
		       "CSeq: 7 " +
		       method +
		       "\r\n"
		       "Contact: <sip:alice@127.0.0.1>\r\n"
		       "Content-Length: 0\r\n\r\n";
	}

	// Starts a transaction that reports to out and returns the error of sip_ctrans_request. The
	// destination is the UDP peer unless dst is given, so a TCP test has to pass its own
	// listener's address.
	int start(struct sip_ctrans **ctp, const std::string &method, const std::string &branch, Outcome *out,
		enum sip_transp tp = SIP_TRANSP_UDP, const struct sa *dst = nullptr)
	{
		char *met = nullptr, *br = nullptr;
		// EXPECT is used because an ASSERT may return only from a void function, and this one
		// returns the error.
		EXPECT_EQ(0, str_dup(&met, method.c_str()));
		EXPECT_EQ(0, str_dup(&br, branch.c_str()));
		struct mbuf *mb = siptest::to_mbuf(request(method, branch, tp == SIP_TRANSP_UDP ? "UDP" : "TCP"));
		const int err = sip_ctrans_request(ctp, sip_, tp, dst ? dst : &peer_addr_, met, br, nullptr, mb, 11, 22,
			0, SIP_ROUTE_SOURCE_REQUEST_URI, nullptr, false, nullptr, Outcome::h, out);
		// The local references go away whatever the result was. A live transaction still
		// retransmits after this, so it can't lean on the caller keeping the method, branch or
		// message.
		mem_deref(mb);
		mem_deref(met);
		mem_deref(br);
		return err;
	}

	void peer_send(const std::string &text)
	{
		struct mbuf *mb = siptest::to_mbuf(text);
		ASSERT_EQ(0, udp_send(peer_, &laddr_, mb));
		mem_deref(mb);
	}

	// Counts the transactions in the stack's hash table. A CANCEL is a transaction of its own, so
	// an INVITE being cancelled counts as two.
	size_t live() const
	{
		size_t n = 0;
		hash_apply(
			sip_->ht_ctrans,
			[](struct le *, void *arg) {
				++*static_cast<size_t *>(arg);
				// Returning false keeps hash_apply going; true would end the walk at the first
				// entry and cap the count at 1.
				return false;
			},
			&n);
		return n;
	}

	// Counts the messages whose request line starts with the method, retransmissions included. The
	// added space keeps a longer method with the same beginning from matching, and responses start
	// with SIP/2.0.
	size_t rx_count(const std::string &method) const
	{
		size_t n = 0;
		for (const auto &r : rx_)
			n += r.text.rfind(method + " ", 0) == 0;
		return n;
	}

	struct sip *sip_ = nullptr;
	struct sip_listener *late_lsnr_ = nullptr;
	struct sa laddr_;
	struct udp_sock *peer_ = nullptr;
	struct sa peer_addr_;
	std::vector<Rx> rx_;
	std::vector<uint16_t> late_;
};

TEST_F(Ctrans, ArgumentsAndSendFailureAtCreation)
{
	EXPECT_EQ(RV_EINVAL, sip_ctrans_init(nullptr, 16));
	EXPECT_EQ(RV_EINVAL, sip_ctrans_init(sip_, 0));
	// The bucket count must be a power of two: 12 is refused just as 0 is, while 16 and 64 are
	// taken.
	EXPECT_EQ(RV_EINVAL, sip_ctrans_init(sip_, 12));
	// A second call on a stack that already has its table succeeds, and the table then has the new
	// size of 64 buckets.
	EXPECT_EQ(0, sip_ctrans_init(sip_, 64));
	EXPECT_EQ(64u, hash_bsize(sip_->ht_ctrans));

	char *met = nullptr, *br = nullptr;
	ASSERT_EQ(0, str_dup(&met, "OPTIONS"));
	ASSERT_EQ(0, str_dup(&br, "z9hG4bK-args"));
	struct mbuf *mb = siptest::to_mbuf(request("OPTIONS", "z9hG4bK-args"));
	struct Case {
		struct sip *sip;
		const struct sa *dst;
		char *met;
		char *branch;
		struct mbuf *mb;
	};
	// Each row leaves out exactly one required argument and keeps the other four valid, so a
	// failing row shows which check is missing.
	const Case cases[] = {
		{nullptr, &peer_addr_, met, br, mb},
		{sip_, nullptr, met, br, mb},
		{sip_, &peer_addr_, nullptr, br, mb},
		{sip_, &peer_addr_, met, nullptr, mb},
		{sip_, &peer_addr_, met, br, nullptr},
	};
	for (const Case &c : cases) {
		struct sip_ctrans *ct = nullptr;
		EXPECT_EQ(RV_EINVAL,
			sip_ctrans_request(&ct, c.sip, SIP_TRANSP_UDP, c.dst, c.met, c.branch, nullptr, c.mb, 0, 0, 0,
				SIP_ROUTE_SOURCE_REQUEST_URI, nullptr, false, nullptr, nullptr, nullptr));
		// A refused call must leave the caller's pointer alone, so a later mem_deref by an owner
		// has nothing to release.
		EXPECT_EQ(nullptr, ct);
	}

	// No transport serves the kind: the error comes back, the handler is
	// never called and nothing stays behind.
	Outcome out;
	struct sip_ctrans *ct = nullptr;
	EXPECT_EQ(RV_EPROTONOSUPPORT,
		sip_ctrans_request(&ct, sip_, SIP_TRANSP_WS, &peer_addr_, met, br, nullptr, mb, 0, 0, 0,
			SIP_ROUTE_SOURCE_REQUEST_URI, nullptr, false, nullptr, Outcome::h, &out));
	EXPECT_EQ(nullptr, ct);
	EXPECT_EQ(0u, live());
	// A count of 1 means that only the test's own reference is left: the failed creation gave back
	// whatever it had taken.
	EXPECT_EQ(1u, mem_nrefs(met));
	EXPECT_EQ(1u, mem_nrefs(mb));
	// The loop runs for a while because a handler call might also be deferred to a later turn;
	// checking at once would miss it.
	siptest::run_for(20);
	EXPECT_TRUE(out.calls.empty());

	EXPECT_EQ(RV_EINVAL, sip_ctrans_cancel(nullptr));
	EXPECT_EQ(nullptr, sip_ctrans_cancel_unsent(nullptr));
	EXPECT_FALSE(sip_ctrans_flow_retired(nullptr));
	// These two return nothing, so the check is just that they come back with a null stack, key or
	// transaction.
	sip_ctrans_retire_mark(nullptr, nullptr);
	sip_ctrans_retire_flow(sip_, nullptr, RV_ENETRESET);

	mem_deref(mb);
	mem_deref(met);
	mem_deref(br);
}

TEST_F(Ctrans, NonInviteOverUdpRetransmitsOnTheLoopsTimers)
{
	Outcome out;
	struct sip_ctrans *ct = nullptr;
	ASSERT_EQ(0, start(&ct, "OPTIONS", "z9hG4bK-real", &out));
	// Taken before the loop runs again, so no arrival can be earlier than t0. The unsigned
	// subtraction below would wrap to a huge value otherwise.
	const uint64_t t0 = tmr_jiffies();
	EXPECT_EQ(SIP_CTRANS_TRYING, ct->state);
	EXPECT_EQ(0u, ct->last_connid);

	// 0, 0.5, 1.5 and 3.5 s, then 7.5 s: at most 4 s apart.
	ASSERT_TRUE(run_until([&] { return rx_.size() >= 5; }, 9000));
	// The gaps are 500, 1000, 2000 and 4000 ms, each double the one before. Added up they give
	// 500, 1500, 3500 and 7500.
	const uint64_t expect[] = {0, 500, 1500, 3500, 7500};
	for (size_t i = 0; i < 5; ++i) {
		SCOPED_TRACE(i);
		EXPECT_NEAR((double)expect[i], (double)(rx_[i].at - t0), 250.0);
		EXPECT_EQ(rx_[0].text, rx_[i].text);
	}
	// Doubling would make this gap 8000, so 4000 shows that the cap holds. The overall time-out is
	// not restarted by a resend: of its 32000 ms about 24500 are left after 7500.
	EXPECT_NEAR(4000.0, (double)tmr_get_expire(&ct->tmre), 250.0);
	EXPECT_NEAR(32000.0 - 7500.0, (double)tmr_get_expire(&ct->tmr), 300.0);
	EXPECT_TRUE(out.calls.empty());

	// The time-out reports ETIMEDOUT without a message, once.
	expire_now(&ct->tmr);
	ASSERT_TRUE(run_until([&] { return !out.calls.empty(); }));
	EXPECT_EQ(Call(RV_ETIMEDOUT, 0), out.last());
	EXPECT_EQ(0u, live());
	const size_t sent = rx_.size();
	// Longer than the first interval of 500 ms, so a retransmission timer that was left running or
	// started afresh would show up as another datagram.
	siptest::run_for(600);
	EXPECT_EQ(1u, out.calls.size());
	EXPECT_EQ(sent, rx_.size());
}

TEST_F(Ctrans, RetransmissionIntervalsByKindAndState)
{
	struct Case {
		const char *method;
		bool provisional; // a 1xx arrives after the first send
		// Intervals that must be armed after each forced resend, in ms. The first send's 500 is
		// checked separately.
		std::vector<uint64_t> next;
	};
	// Without a 1xx both kinds begin by doubling from 500, but OPTIONS stays at 4000 while INVITE
	// goes on to 8000 and 16000. Once a 1xx has come, OPTIONS goes straight to 4000.
	const Case cases[] = {
		{"OPTIONS", false, {1000, 2000, 4000, 4000, 4000}},
		{"INVITE", false, {1000, 2000, 4000, 8000, 16000}},
		{"OPTIONS", true, {4000, 4000, 4000}},
	};
	int n = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.method) + (c.provisional ? " after 1xx" : ""));
		rx_.clear();
		Outcome out;
		struct sip_ctrans *ct = nullptr;
		const std::string branch = "z9hG4bK-iv" + std::to_string(n++);
		// The timer was armed with `interval` at most the time since `since` ago.
		auto expect_armed = [&](uint64_t interval, uint64_t since, const std::string &what) {
			// The timer was armed at some moment after since, so its remaining time lies between
			// interval - waited and interval. With interval 1000 and 12 ms waited, 988 to 1000
			// passes. The range grows with the delay measured, so a slow machine needs no fixed
			// tolerance.
			const uint64_t left = tmr_get_expire(&ct->tmre), waited = tmr_jiffies() - since;
			EXPECT_LE(left, interval) << what;
			EXPECT_GE(left + waited, interval) << what << " (waited " << waited << " ms)";
		};
		// Must be read before the transaction starts. Read later, waited could be shorter than the
		// time the timer has already run, and the lower bound would fail.
		uint64_t since = tmr_jiffies();
		ASSERT_EQ(0, start(&ct, c.method, branch, &out));
		ASSERT_TRUE(run_until([&] { return rx_.size() == 1; }));
		expect_armed(500, since, "first send");

		if (c.provisional) {
			peer_send(response_to(rx_[0].text, 100, "Trying", ""));
			ASSERT_TRUE(run_until([&] { return out.calls.size() == 1; }));
			EXPECT_EQ(SIP_CTRANS_PROCEEDING, ct->state);
			EXPECT_TRUE(tmr_isrunning(&ct->tmre));
		}

		for (size_t i = 0; i < c.next.size(); ++i) {
			since = tmr_jiffies();
			expire_now(&ct->tmre);
			// One datagram from the first send plus i + 1 forced resends. Waiting for the exact
			// count makes sure that the timer has been armed again before it is read.
			ASSERT_TRUE(run_until([&] { return rx_.size() == i + 2; }));
			expect_armed(c.next[i], since, "after resend " + std::to_string(i + 1));
		}
		EXPECT_EQ(rx_.front().text, rx_.back().text);
		mem_deref(ct); // the owner aborts: no handler call follows
		siptest::run_for(20);
		// The single call in the provisional case is the 100 reported earlier; the abort itself
		// must add none.
		EXPECT_EQ(c.provisional ? 1u : 0u, out.calls.size());
		EXPECT_EQ(0u, live());
	}
}

TEST_F(Ctrans, NonInviteFinalResponseOverUdpThenRetransmissionsAbsorbed)
{
	Outcome out;
	struct sip_ctrans *ct = nullptr;
	ASSERT_EQ(0, start(&ct, "OPTIONS", "z9hG4bK-fin", &out));
	ASSERT_TRUE(run_until([&] { return rx_.size() == 1; }));

	peer_send(response_to(rx_[0].text, 200, "OK"));
	ASSERT_TRUE(run_until([&] { return out.calls.size() == 1; }));
	EXPECT_EQ(Call(0, 200), out.last());
	EXPECT_EQ(SIP_CTRANS_COMPLETED, ct->state);
	EXPECT_FALSE(tmr_isrunning(&ct->tmre));
	// UDP may deliver the final response again, so the transaction stays for this time to absorb
	// the copies after its resend timer has stopped.
	EXPECT_NEAR(5000.0, (double)tmr_get_expire(&ct->tmr), 100.0); // timer K

	// The same response again, and a late 1xx: consumed silently.
	peer_send(response_to(rx_[0].text, 200, "OK"));
	peer_send(response_to(rx_[0].text, 180, "Ringing"));
	siptest::run_for(100);
	EXPECT_EQ(1u, out.calls.size());
	EXPECT_TRUE(late_.empty());
	EXPECT_EQ(1u, rx_.size());

	// Timer K ends it; later copies go on to the other listeners.
	expire_now(&ct->tmr);
	siptest::run_for(20);
	EXPECT_EQ(0u, live());
	peer_send(response_to(rx_[0].text, 200, "OK"));
	ASSERT_TRUE(run_until([&] { return late_.size() == 1; }));
	EXPECT_EQ(1u, out.calls.size());
}

TEST_F(Ctrans, ResponsesMatchByBranchAndCseqMethod)
{
	Outcome out;
	struct sip_ctrans *ct = nullptr;
	ASSERT_EQ(0, start(&ct, "OPTIONS", "z9hG4bK-match", &out));
	ASSERT_TRUE(run_until([&] { return rx_.size() == 1; }));
	const std::string req = rx_[0].text;

	std::string other_method = response_to(req, 200, "OK");
	// The string "CSeq: 7 OPTIONS" is 15 characters long, so just the method changes and the
	// branch still fits the transaction.
	other_method.replace(other_method.find("CSeq: 7 OPTIONS"), 15, "CSeq: 7 INFO");
	std::string other_branch = response_to(req, 200, "OK");
	// Only the first occurrence is replaced, and that is the one in the Via. The Call-ID keeps the
	// old text, so this response also shows that an equal Call-ID is not enough for a match.
	other_branch.replace(other_branch.find("z9hG4bK-match"), 13, "z9hG4bK-other");

	for (const std::string &resp : {other_method, other_branch}) {
		late_.clear();
		peer_send(resp);
		ASSERT_TRUE(run_until([&] { return late_.size() == 1; }));
		EXPECT_TRUE(out.calls.empty());
		EXPECT_EQ(SIP_CTRANS_TRYING, ct->state);
	}

	late_.clear();
	// The same transaction must still take its proper response, which shows that the two strays
	// did not disturb it.
	peer_send(response_to(req, 404, "Not Found"));
	ASSERT_TRUE(run_until([&] { return out.calls.size() == 1; }));
	EXPECT_EQ(Call(0, 404), out.last());
	EXPECT_TRUE(late_.empty());
}

TEST_F(Ctrans, InviteOverUdpAcksNonSuccessFinalAndResendsTheSameAck)
{
	Outcome out;
	struct sip_ctrans *ct = nullptr;
	ASSERT_EQ(0, start(&ct, "INVITE", "z9hG4bK-inv486", &out));
	const uint64_t t0 = tmr_jiffies();
	EXPECT_EQ(SIP_CTRANS_CALLING, ct->state);

	// 0, 0.5, 1.5 s on the loop's timers.
	ASSERT_TRUE(run_until([&] { return rx_.size() >= 3; }, 3000));
	EXPECT_NEAR(500.0, (double)(rx_[1].at - t0), 250.0);
	EXPECT_NEAR(1500.0, (double)(rx_[2].at - t0), 250.0);
	const std::string req = rx_[0].text;

	// A provisional response stops retransmissions and the time-out.
	peer_send(response_to(req, 180, "Ringing"));
	ASSERT_TRUE(run_until([&] { return out.calls.size() == 1; }));
	EXPECT_EQ(SIP_CTRANS_PROCEEDING, ct->state);
	EXPECT_FALSE(tmr_isrunning(&ct->tmre));
	EXPECT_FALSE(tmr_isrunning(&ct->tmr));
	const size_t sent = rx_.size();
	// After the third send the next one would be due 2000 ms later. Waiting 2100 ms therefore
	// covers the resend that the provisional response has to prevent.
	siptest::run_for(2100);
	EXPECT_EQ(sent, rx_.size());

	peer_send(response_to(req, 486, "Busy Here"));
	// The handler call and the ACK's arrival at the peer need not fall in the same loop turn, so
	// both are awaited.
	ASSERT_TRUE(run_until([&] { return out.calls.size() == 2 && rx_count("ACK") == 1; }));
	EXPECT_EQ(Call(0, 486), out.last());
	EXPECT_EQ(SIP_CTRANS_COMPLETED, ct->state);
	EXPECT_NEAR(32000.0, (double)tmr_get_expire(&ct->tmr), 200.0); // timer D

	char via[80];
	(void)base_snprintf(via, sizeof(via), "%J", &laddr_);
	const std::string ack = rx_.back().text;
	// The ACK keeps the request's URI, branch, Routes, From, Call-ID and CSeq number 7. The To
	// comes from the response, hence the tag b1, and the CSeq method becomes ACK. Comparing the
	// whole text also catches a header that should not be there, such as Contact.
	EXPECT_EQ(std::string("ACK sip:bob@127.0.0.1 SIP/2.0\r\n"
			      "Via: SIP/2.0/UDP ") +
			  via +
			  ";branch=z9hG4bK-inv486;rport\r\n"
			  "Max-Forwards: 70\r\n"
			  "Route: <sip:p1.test;lr>\r\n"
			  "Route: <sip:p2.test;lr>\r\n"
			  "To: <sip:bob@127.0.0.1>;tag=b1\r\n"
			  "From: <sip:alice@127.0.0.1>;tag=a1\r\n"
			  "Call-ID: ct-z9hG4bK-inv486@test\r\n"
			  "CSeq: 7 ACK\r\n"
			  "User-Agent: rovuzo-test\r\n"
			  "Content-Length: 0\r\n\r\n",
		ack);

	// A retransmitted 486 gets the same ACK again; a stray 200 nothing.
	peer_send(response_to(req, 486, "Busy Here"));
	ASSERT_TRUE(run_until([&] { return rx_count("ACK") == 2; }));
	EXPECT_EQ(ack, rx_.back().text);
	// The transaction is already completed, so a contradictory 200 is swallowed: no ACK, no report
	// and nothing for the other listener.
	peer_send(response_to(req, 200, "OK"));
	siptest::run_for(100);
	EXPECT_EQ(2u, rx_count("ACK"));
	EXPECT_EQ(2u, out.calls.size());
	EXPECT_TRUE(late_.empty());

	expire_now(&ct->tmr);
	siptest::run_for(20);
	EXPECT_EQ(0u, live());
}

TEST_F(Ctrans, InviteSuccessReleasesAtOnceWithoutAck)
{
	Outcome out;
	struct sip_ctrans *ct = nullptr;
	ASSERT_EQ(0, start(&ct, "INVITE", "z9hG4bK-inv200", &out));
	ASSERT_TRUE(run_until([&] { return rx_.size() == 1; }));

	peer_send(response_to(rx_[0].text, 200, "OK"));
	ASSERT_TRUE(run_until([&] { return out.calls.size() == 1; }));
	EXPECT_EQ(Call(0, 200), out.last());
	// No timer is waited for: the entry is gone by the time the handler's call is seen. This is
	// why the next copy of the 200 finds no transaction.
	EXPECT_EQ(0u, live());

	// The retransmitted 2xx goes on to the dialog owner's listener.
	peer_send(response_to(rx_[0].text, 200, "OK"));
	ASSERT_TRUE(run_until([&] { return late_.size() == 1; }));
	// Runs past the first interval of 500 ms, so an INVITE whose resend timer had survived the
	// release would be counted twice below.
	siptest::run_for(600);
	EXPECT_EQ(0u, rx_count("ACK"));
	EXPECT_EQ(1u, rx_count("INVITE"));
}

TEST_F(Ctrans, CancelOnlyInProceedingAndAsItsOwnTransaction)
{
	// Not an INVITE: no effect.
	Outcome opt;
	struct sip_ctrans *optct = nullptr;
	ASSERT_EQ(0, start(&optct, "OPTIONS", "z9hG4bK-cnopt", &opt));
	EXPECT_EQ(0, sip_ctrans_cancel(optct));
	// The return value is the transaction the caller still holds. For an OPTIONS it comes back
	// unchanged and the flag stays clear.
	EXPECT_EQ(optct, sip_ctrans_cancel_unsent(optct));
	EXPECT_FALSE(optct->cancel_unsent);
	mem_deref(optct);

	Outcome out;
	struct sip_ctrans *ct = nullptr;
	ASSERT_EQ(0, start(&ct, "INVITE", "z9hG4bK-cancel", &out));
	ASSERT_TRUE(run_until([&] { return rx_count("INVITE") == 1; }));
	const std::string req = rx_.back().text;

	// Before any provisional response: EPROTO and nothing leaves.
	EXPECT_EQ(RV_EPROTO, sip_ctrans_cancel(ct));
	siptest::run_for(50);
	EXPECT_EQ(0u, rx_count("CANCEL"));

	peer_send(response_to(req, 180, "Ringing"));
	ASSERT_TRUE(run_until([&] { return out.calls.size() == 1; }));
	EXPECT_FALSE(tmr_isrunning(&ct->tmr));

	ASSERT_EQ(0, sip_ctrans_cancel(ct));
	EXPECT_TRUE(ct->cancel_requested);
	// The provisional response had stopped the time-out. Cancelling arms it again, so a peer that
	// never sends a final response can't keep the INVITE alive forever.
	EXPECT_NEAR(32000.0, (double)tmr_get_expire(&ct->tmr), 100.0);
	ASSERT_TRUE(run_until([&] { return rx_count("CANCEL") == 1; }));

	char via[80];
	(void)base_snprintf(via, sizeof(via), "%J", &laddr_);
	const std::string cancel = rx_.back().text;
	// The CANCEL has the INVITE's branch and CSeq number, and its To has no tag because it is
	// taken from the request, unlike the ACK's. Only the method in the CSeq tells the two
	// transactions apart when a response comes in.
	EXPECT_EQ(std::string("CANCEL sip:bob@127.0.0.1 SIP/2.0\r\n"
			      "Via: SIP/2.0/UDP ") +
			  via +
			  ";branch=z9hG4bK-cancel;rport\r\n"
			  "Max-Forwards: 70\r\n"
			  "Route: <sip:p1.test;lr>\r\n"
			  "Route: <sip:p2.test;lr>\r\n"
			  "To: <sip:bob@127.0.0.1>\r\n"
			  "From: <sip:alice@127.0.0.1>;tag=a1\r\n"
			  "Call-ID: ct-z9hG4bK-cancel@test\r\n"
			  "CSeq: 7 CANCEL\r\n"
			  "User-Agent: rovuzo-test\r\n"
			  "Content-Length: 0\r\n\r\n",
		cancel);
	EXPECT_EQ(2u, live());

	// The CANCEL retransmits by itself until its own 200 arrives, which
	// the INVITE never sees.
	ASSERT_TRUE(run_until([&] { return rx_count("CANCEL") == 2; }, 1500));
	peer_send(response_to(cancel, 200, "OK", ""));
	// The CANCEL's next interval would be 1000 ms, so 1200 ms without a third copy shows that its
	// 200 stopped the resends.
	siptest::run_for(1200);
	EXPECT_EQ(2u, rx_count("CANCEL"));
	EXPECT_EQ(1u, out.calls.size());
	EXPECT_TRUE(late_.empty());

	// The CANCEL's 200 did not finish the INVITE. It ends with its own final response, which is
	// acknowledged like other non-2xx ones.
	peer_send(response_to(req, 487, "Request Terminated"));
	ASSERT_TRUE(run_until([&] { return out.calls.size() == 2 && rx_count("ACK") == 1; }));
	EXPECT_EQ(Call(0, 487), out.last());
	EXPECT_EQ(RV_EPROTO, sip_ctrans_cancel(ct)); // completed
}

TEST_F(Ctrans, RetireKeyWithConnectionIdZeroOrOtherKindMatchesNothing)
{
	Outcome out;
	struct sip_ctrans *ct = nullptr;
	ASSERT_EQ(0, start(&ct, "OPTIONS", "z9hG4bK-key0", &out));
	ASSERT_EQ(0u, ct->last_connid);

	// A transaction over UDP has connection id 0, so the first key equals both its kind and its
	// id. It must still match nothing, or retiring such a key would end every UDP transaction.
	const struct sip_flow_key keys[] = {{SIP_TRANSP_UDP, 0}, {SIP_TRANSP_TCP, 0}};
	for (const auto &k : keys) {
		sip_ctrans_retire_mark(sip_, &k);
		sip_ctrans_retire_flow(sip_, &k, RV_ENETRESET);
	}
	siptest::run_for(20);
	EXPECT_TRUE(out.calls.empty());
	EXPECT_FALSE(sip_ctrans_flow_retired(ct));
	EXPECT_EQ(1u, live());
	mem_deref(ct);
}

TEST_F(Ctrans, OwnerMayDropTheTransactionFromItsHandler)
{
	// An owner that gives up its reference from inside the handler, while the transaction is still
	// in the middle of reporting. The transaction has to survive until that call returns.
	struct Owner {
		struct sip_ctrans *ct = nullptr;
		int calls = 0;
		static void h(int, const struct sip_msg *, void *arg)
		{
			auto *o = static_cast<Owner *>(arg);
			++o->calls;
			// mem_deref returns null, which clears the owner's pointer in the same step and leaves
			// no dangling one behind.
			o->ct = static_cast<struct sip_ctrans *>(mem_deref(o->ct));
		}
	} owner;

	char *met = nullptr, *br = nullptr;
	ASSERT_EQ(0, str_dup(&met, "INVITE"));
	ASSERT_EQ(0, str_dup(&br, "z9hG4bK-drop"));
	struct mbuf *mb = siptest::to_mbuf(request("INVITE", "z9hG4bK-drop"));
	// start() always installs Outcome::h, so this test makes the request itself to get its own
	// handler in.
	ASSERT_EQ(0, sip_ctrans_request(&owner.ct, sip_, SIP_TRANSP_UDP, &peer_addr_, met, br, nullptr, mb, 0, 0, 0,
			     SIP_ROUTE_SOURCE_REQUEST_URI, nullptr, false, nullptr, Owner::h, &owner));
	mem_deref(mb);
	mem_deref(met);
	mem_deref(br);
	ASSERT_TRUE(run_until([&] { return rx_.size() == 1; }));

	// Dropped while a provisional response is reported: gone, no timer left.
	peer_send(response_to(rx_[0].text, 183, "Session Progress"));
	ASSERT_TRUE(run_until([&] { return owner.calls == 1; }));
	EXPECT_EQ(0u, live());
	// With the transaction gone nobody acknowledges the 486. It passes to the other listener and
	// the owner hears nothing more.
	peer_send(response_to(rx_[0].text, 486, "Busy Here"));
	ASSERT_TRUE(run_until([&] { return late_.size() == 1; }));
	EXPECT_EQ(1, owner.calls);
	EXPECT_EQ(0u, rx_count("ACK"));
}

TEST_F(Ctrans, SippCalleeBusyGetsItsAck)
{
	if (!sipp::installed())
		GTEST_SKIP() << "peer missing: sipp is not installed";
	sipp::Peer callee("uas_busy.xml", 0, 9);
	ASSERT_TRUE(callee.started());
	ASSERT_TRUE(callee.wait_listening());

	Outcome out;
	struct sip_ctrans *ct = nullptr;
	const struct sa dst = loopback(callee.port());
	ASSERT_EQ(0, start(&ct, "INVITE", "z9hG4bK-sipp-busy", &out, SIP_TRANSP_UDP, &dst));
	EXPECT_EQ(0, callee.wait_exit());
	// The comparison is exact, so a repeated 180 or 486 from the callee must not show up as a
	// further report.
	EXPECT_EQ((std::vector<Call>{Call(0, 180), Call(0, 486)}), out.calls);
	EXPECT_EQ(1u, live()); // timer D absorbs the 486 retransmissions
}

// A raw TCP peer: a listening socket that accepts connections and records
// what arrives on each.
struct TcpPeer {
	struct tcp_sock *ts = nullptr;
	// Accepted connections in order. Closed ones stay in the list, so its size is the number
	// accepted so far, which the CANCEL test uses to prove that a new connection was opened.
	std::vector<struct tcp_conn *> conns;
	// Bytes of all connections, appended in order of arrival. Tests that run several rounds clear
	// it between them.
	std::string rx;
	struct sa addr;

	~TcpPeer()
	{
		for (auto *c : conns)
			mem_deref(c);
		mem_deref(ts);
	}

	static void recv(struct mbuf *mb, void *arg)
	{
		static_cast<TcpPeer *>(arg)->rx.append(reinterpret_cast<const char *>(mbuf_buf(mb)), mbuf_get_left(mb));
	}
	static void closed(int, void *) {}
	static void conn_h(const struct sa *, void *arg)
	{
		auto *p = static_cast<TcpPeer *>(arg);
		struct tcp_conn *tc = nullptr;
		// A connection that can't be accepted is turned away at once and not recorded, so send()
		// never picks it.
		if (tcp_accept(&tc, p->ts, nullptr, recv, closed, p))
			tcp_reject(p->ts);
		else
			p->conns.push_back(tc);
	}

	int listen()
	{
		struct sa local = loopback();
		const int err = tcp_listen(&ts, &local, conn_h, this);
		return err ? err : tcp_sock_local_get(ts, &addr);
	}

	// Writes on the newest connection, so at least one must have been accepted; the tests wait for
	// the request first.
	int send(const std::string &s)
	{
		struct mbuf *mb = siptest::to_mbuf(s);
		const int err = tcp_send(conns.back(), mb);
		mem_deref(mb);
		return err;
	}

	size_t count(const std::string &method) const
	{
		// TCP has no message borders, so a request is counted where "METHOD sip:" opens the stream
		// or directly follows an empty line. That works because these messages have no body. The
		// method in a CSeq line doesn't count, as no URI follows it.
		size_t n = 0;
		for (size_t p = 0; (p = rx.find(method + " sip:", p)) != std::string::npos; ++p)
			n += p == 0 || rx.compare(p - 4, 4, "\r\n\r\n") == 0;
		return n;
	}
};

TEST_F(Ctrans, InviteOverTcpNeverRetransmitsAndTimesOut)
{
	TcpPeer peer;
	ASSERT_EQ(0, peer.listen());

	Outcome out;
	struct sip_ctrans *ct = nullptr;
	ASSERT_EQ(0, start(&ct, "INVITE", "z9hG4bK-tcpinv", &out, SIP_TRANSP_TCP, &peer.addr));
	EXPECT_NE(0u, ct->last_connid);
	// The id is known as soon as the request call returns, before the loop has run and while the
	// connection may still be opening.
	EXPECT_EQ(sip_last_connection_id(sip_), ct->last_connid);
	EXPECT_FALSE(tmr_isrunning(&ct->tmre));
	EXPECT_NEAR(32000.0, (double)tmr_get_expire(&ct->tmr), 100.0);

	ASSERT_TRUE(run_until([&] { return peer.count("INVITE") == 1; }));
	// Over UDP, resends would have come at 500 and 1500 ms. Both fall within these 1600 ms.
	siptest::run_for(1600);
	EXPECT_EQ(1u, peer.count("INVITE"));

	expire_now(&ct->tmr);
	ASSERT_TRUE(run_until([&] { return !out.calls.empty(); }));
	EXPECT_EQ(Call(RV_ETIMEDOUT, 0), out.last());
	EXPECT_EQ(0u, live());
}

TEST_F(Ctrans, FinalResponsesOverTcpReleaseAtOnce)
{
	TcpPeer peer;
	ASSERT_EQ(0, peer.listen());

	struct Case {
		const char *method;
		int code;
		size_t acks;
	};
	const Case cases[] = {{"OPTIONS", 200, 0}, {"INVITE", 603, 1}};
	int n = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.method);
		// response_to() answers the first message in the stream, so the previous round's request
		// has to go. The counts below start from zero for the same reason.
		peer.rx.clear();
		Outcome out;
		struct sip_ctrans *ct = nullptr;
		ASSERT_EQ(0,
			start(&ct, c.method, "z9hG4bK-tcpfin" + std::to_string(n++), &out, SIP_TRANSP_TCP, &peer.addr));
		ASSERT_TRUE(run_until([&] { return peer.count(c.method) == 1; }));
		ASSERT_EQ(0, peer.send(response_to(peer.rx, c.code, "Final")));
		ASSERT_TRUE(run_until([&] { return out.calls.size() == 1; }));
		EXPECT_EQ(Call(0, c.code), out.last());
		// Over TCP no copies of the response are expected, so neither the 5 s nor the 32 s wait
		// seen over UDP takes place.
		EXPECT_EQ(0u, live());
		ASSERT_TRUE(run_until([&] { return peer.count("ACK") == c.acks; }));
	}
}

TEST_F(Ctrans, TransportErrorOfAQueuedSendEndsTheTransaction)
{
	// A port nobody listens on: the connection is refused after the send
	// was queued.
	TcpPeer gone;
	// Listening first yields a port number that is free; closing the socket then makes a
	// connection to it fail with a refusal.
	ASSERT_EQ(0, gone.listen());
	const struct sa dst = gone.addr;
	gone.ts = static_cast<struct tcp_sock *>(mem_deref(gone.ts));

	for (const char *method : {"OPTIONS", "INVITE"}) {
		SCOPED_TRACE(method);
		Outcome out;
		struct sip_ctrans *ct = nullptr;
		// The start itself succeeds because the message is only queued. The failure arrives later
		// through the handler, so a caller must be ready for both ways.
		ASSERT_EQ(0, start(&ct, method, std::string("z9hG4bK-refused-") + method, &out, SIP_TRANSP_TCP, &dst));
		ASSERT_TRUE(run_until([&] { return !out.calls.empty(); }));
		EXPECT_EQ(Call(RV_ECONNREFUSED, 0), out.last());
		EXPECT_EQ(0u, live());
		siptest::run_for(20);
		EXPECT_EQ(1u, out.calls.size());
	}
}

// Flow retirement driven through the transport: the connection's local
// address goes away.
class CtransRetire : public Ctrans {
protected:
	void SetUp() override
	{
		Ctrans::SetUp();
		ASSERT_EQ(0, peer_tcp_.listen());
	}

	// Starts a transaction over TCP and waits until the peer has it.
	void start_tcp(struct sip_ctrans **ctp, const char *method, const std::string &branch, Outcome *out)
	{
		ASSERT_EQ(0, start(ctp, method, branch, out, SIP_TRANSP_TCP, &peer_tcp_.addr));
		ASSERT_TRUE(run_until([&] { return peer_tcp_.count(method) >= 1; }));
	}

	// Retires the flows on the loopback address and returns how many connections that were.
	uint32_t retire()
	{
		struct sa local = loopback();
		return sip_transp_retire_laddr(sip_, &local);
	}

	TcpPeer peer_tcp_;
};

TEST_F(CtransRetire, NonInviteEndsAtOnceInviteRunsOnAndTimesOutWithReset)
{
	// The INVITE opens the connection (its send was queued), the OPTIONS
	// rides on it.
	Outcome opt, inv;
	struct sip_ctrans *optct = nullptr, *invct = nullptr;
	start_tcp(&invct, "INVITE", "z9hG4bK-r-inv", &inv);
	start_tcp(&optct, "OPTIONS", "z9hG4bK-r-opt", &opt);
	ASSERT_NE(nullptr, invct->qent);
	EXPECT_NE(0u, invct->last_connid);
	EXPECT_EQ(optct->last_connid, invct->last_connid);

	// Two transactions share one connection, so the count is 1. The OPTIONS is reported before
	// this call returns, as the checks below run no loop turn in between.
	EXPECT_EQ(1u, retire());
	EXPECT_EQ(Call(RV_ENETRESET, 0), opt.last());
	EXPECT_EQ(1u, opt.calls.size());

	// The INVITE ignored the close of its connection.
	EXPECT_TRUE(inv.calls.empty());
	EXPECT_TRUE(sip_ctrans_flow_retired(invct));
	// The queued send is let go, so the closing connection has no way left to report an error to
	// the INVITE.
	EXPECT_EQ(nullptr, invct->qent);
	EXPECT_EQ(1u, live());
	siptest::run_for(50);
	EXPECT_TRUE(inv.calls.empty());

	// The time-out still runs on the retired transaction, but its report is ENETRESET instead of
	// ETIMEDOUT, so the owner learns the real cause.
	expire_now(&invct->tmr);
	ASSERT_TRUE(run_until([&] { return !inv.calls.empty(); }));
	EXPECT_EQ(Call(RV_ENETRESET, 0), inv.last());
	EXPECT_EQ(0u, live());
}

TEST_F(CtransRetire, CancelAfterRetirementIsSentByTheFinishTimer)
{
	Outcome out;
	struct sip_ctrans *ct = nullptr;
	start_tcp(&ct, "INVITE", "z9hG4bK-r-cancel", &out);
	ASSERT_EQ(0, peer_tcp_.send(response_to(peer_tcp_.rx, 180, "Ringing")));
	ASSERT_TRUE(run_until([&] { return out.calls.size() == 1; }));

	EXPECT_EQ(1u, retire());
	EXPECT_TRUE(sip_ctrans_flow_retired(ct));
	EXPECT_EQ(1u, out.calls.size());

	// Nothing leaves at once; the finish timer sends the CANCEL on a new
	// connection and reports ENETRESET.
	EXPECT_EQ(0, sip_ctrans_cancel(ct));
	EXPECT_TRUE(ct->cancel_pending);
	// Still only the INVITE: a pending CANCEL is a flag on it and becomes a transaction when it is
	// sent.
	EXPECT_EQ(1u, live());
	ASSERT_TRUE(run_until([&] { return out.calls.size() == 2; }));
	EXPECT_EQ(Call(RV_ENETRESET, 0), out.last());
	ASSERT_TRUE(run_until([&] { return peer_tcp_.count("CANCEL") == 1; }));
	EXPECT_EQ(2u, peer_tcp_.conns.size());
}

TEST_F(CtransRetire, CancelRequestedOrUnsentEndsEarlyOnRetirement)
{
	struct Case {
		const char *name;
		bool provisional;   // a 180 arrives, then sip_ctrans_cancel
		bool unsent_before; // sip_ctrans_cancel_unsent before the retirement
		bool unsent_after;  // ... after it
		size_t cancels;
	};
	// The last row must stay last. Its CANCEL is still alive at the end and would be counted by
	// live() in a following round.
	const Case cases[] = {
		{"unsent before", false, true, false, 0},
		{"unsent after", false, false, true, 0},
		{"cancel requested", true, false, false, 1},
	};
	int n = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		peer_tcp_.rx.clear();
		Outcome out;
		struct sip_ctrans *ct = nullptr;
		start_tcp(&ct, "INVITE", "z9hG4bK-r-early" + std::to_string(n++), &out);
		// Handler calls made before the retirement: 1 for the 180 and 0 otherwise. The ENETRESET
		// report must be exactly the next one.
		size_t reports = 0;
		if (c.provisional) {
			ASSERT_EQ(0, peer_tcp_.send(response_to(peer_tcp_.rx, 180, "Ringing")));
			ASSERT_TRUE(run_until([&] { return out.calls.size() == 1; }));
			ASSERT_EQ(0, sip_ctrans_cancel(ct));
			ASSERT_TRUE(run_until([&] { return peer_tcp_.count("CANCEL") == 1; }));
			reports = 1;
		}
		if (c.unsent_before) {
			EXPECT_EQ(ct, sip_ctrans_cancel_unsent(ct));
		}

		EXPECT_EQ(1u, retire());
		// Unlike the OPTIONS above, the INVITE is not reported inside retire(). The report comes
		// from a later loop turn, so its owner isn't called back in the middle of the retirement.
		EXPECT_EQ(reports, out.calls.size());
		if (c.unsent_after) {
			EXPECT_EQ(ct, sip_ctrans_cancel_unsent(ct));
		}

		ASSERT_TRUE(run_until([&] { return out.calls.size() == reports + 1; }));
		EXPECT_EQ(Call(RV_ENETRESET, 0), out.last());
		siptest::run_for(100);
		// The first CANCEL ended with the flow; the finish timer's one
		// waits for its answer.
		EXPECT_EQ(c.cancels, live());
		// In the last row the peer has seen two CANCELs, one on the old connection and one after
		// the retirement. The unsent rows must show none, since an INVITE without a provisional
		// response is not cancelled on the wire.
		EXPECT_EQ(c.cancels + (c.provisional ? 1 : 0), peer_tcp_.count("CANCEL"));
	}
}

} // namespace
