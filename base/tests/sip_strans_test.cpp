// SIP server transactions on loopback: retransmitted requests answered from
// the last response, timer G until the ACK, ACK absorption, CANCEL, merged
// requests, reliable transports and send failures.
#include "../src/sip/sip_priv.h"
#include "sip_testutil.h"
#include "sipp_peer.h"
#include "test_support.h"

#include <base/errnum.h>
#include <base/main.h>
#include <base/mem.h>
#include <base/sip/ctrans.h>
#include <base/sip/msg.h>
#include <base/sip/reply.h>
#include <base/sip/sip.h>
#include <base/sip/strans.h>
#include <base/tcp.h>
#include <base/udp.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using siptest::first_line;
using siptest::run_until;

namespace {

// The defaults make a complete new INVITE. Tests copy a Req and change single fields, so a copy
// sent unchanged is a retransmission and a changed one differs in a known place.
struct Req {
	std::string method = "INVITE";
	std::string branch = "z9hG4bK-st1"; // empty: no branch (an RFC 2543 peer)
	std::string callid = "st-call@test";
	std::string ruri = "sip:bob@127.0.0.1";
	std::string fromtag = "a1";
	std::string totag;
	unsigned cseq = 1;
	std::string cseq_method; // empty: the method
	std::string tp = "UDP";
};

// The UDP fixture passes the peer's own port, so answers sent to the Via address reach it. The TCP
// test passes 5060, where it does not listen, because its answers come back on the connection.
std::string text_of(const Req &r, uint16_t via_port)
{
	std::string m = r.method + " " + r.ruri + " SIP/2.0\r\n";
	// An empty branch drops the whole parameter rather than sending ";branch=" without a value.
	m += "Via: SIP/2.0/" + r.tp + " 127.0.0.1:" + std::to_string(via_port) +
	     (r.branch.empty() ? "" : ";branch=" + r.branch) + "\r\n";
	m += "Max-Forwards: 70\r\n";
	m += "To: <sip:bob@127.0.0.1>" + (r.totag.empty() ? "" : ";tag=" + r.totag) + "\r\n";
	m += "From: <sip:alice@127.0.0.1>;tag=" + r.fromtag + "\r\n";
	m += "Call-ID: " + r.callid + "\r\n";
	// An ACK or CANCEL copied from an INVITE keeps its CSeq number and gets its own method here,
	// for example "1 CANCEL", as SIP requires.
	m += "CSeq: " + std::to_string(r.cseq) + " " + (r.cseq_method.empty() ? r.method : r.cseq_method) + "\r\n";
	m += "Content-Length: 0\r\n\r\n";
	return m;
}

// Value of the tag parameter of the To line.
std::string to_tag(const std::string &msg)
{
	const size_t to = msg.find("\r\nTo: ");
	if (to == std::string::npos)
		return "";
	// The search starts at to + 2 to step over the CRLF that opens the match; starting at to would
	// find that same CRLF and give an end before the tag.
	const size_t end = msg.find("\r\n", to + 2);
	const size_t tag = msg.find(";tag=", to);
	// The From line follows and has a tag too. If the To line has none, find() lands on From's,
	// beyond end, and the result is empty instead of "a1".
	return tag == std::string::npos || tag > end ? "" : msg.substr(tag + 5, end - tag - 5);
}

// The arrival time is in tmr_jiffies() milliseconds, which lets a test measure the gaps between
// retransmitted responses.
struct Rx {
	uint64_t at;
	std::string text;
};

// The stack with UDP and TCP transports, a raw UDP peer, and a request
// listener registered before the transactions' own that keeps what it gets.
class Strans : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(0, base_init());
		ASSERT_EQ(0, sip_alloc(&sip_, nullptr, 16, 16, 16, "rovuzo-test", nullptr, nullptr));
		// This must come before sip_strans_init. The tests depend on this listener getting just
		// the requests that no transaction took, so an unchanged kept_ shows that a request was
		// absorbed.
		ASSERT_EQ(0, sip_listen(&late_lsnr_, sip_, true, late_h, this));
		ASSERT_EQ(0, sip_strans_init(sip_, 16));

		struct sa local = loopback();
		ASSERT_EQ(0, sip_transp_add(sip_, SIP_TRANSP_UDP, &local));
		ASSERT_EQ(0, sip_transp_add(sip_, SIP_TRANSP_TCP, &local));
		// The addresses are read back from the bound transports, since send() and the TCP client
		// need the ports actually in use.
		ASSERT_EQ(0, sip_transp_laddr(sip_, &laddr_, SIP_TRANSP_UDP, nullptr));
		ASSERT_EQ(0, sip_transp_laddr(sip_, &laddr_tcp_, SIP_TRANSP_TCP, nullptr));

		ASSERT_EQ(0, udp_listen(&peer_, &local, peer_recv, this));
		ASSERT_EQ(0, udp_local_get(peer_, &peer_addr_));
	}
	void TearDown() override
	{
		// Gives back the references that late_h took, while the stack the messages came from still
		// exists.
		for (auto *m : kept_)
			mem_deref(m);
		mem_deref(peer_);
		mem_deref(late_lsnr_);
		mem_deref(sip_);
		base_close();
	}

	static void peer_recv(const struct sa *, struct mbuf *mb, void *arg)
	{
		// The datagram is copied out, so that rx_ does not depend on the buffer after the callback
		// returns.
		auto *t = static_cast<Strans *>(arg);
		t->rx_.push_back(
			{tmr_jiffies(), std::string(reinterpret_cast<const char *>(mbuf_buf(mb)), mbuf_get_left(mb))});
	}

	// Keeps every request but CANCEL, which it counts and leaves to the
	// stack's own answer.
	static bool late_h(const struct sip_msg *msg, void *arg)
	{
		auto *t = static_cast<Strans *>(arg);
		if (!pl_strcmp(&msg->met, "CANCEL")) {
			++t->late_cancels_;
			return false;
		}
		// The extra reference keeps the message alive after the handler returns, because tests
		// answer it later from outside the loop. The const is cast away just to count the
		// reference; TearDown drops it.
		t->kept_.push_back(static_cast<struct sip_msg *>(mem_ref(const_cast<struct sip_msg *>(msg))));
		return true;
	}

	void send(const Req &r)
	{
		// The Via carries the peer's port, so the response comes back to peer_recv. The buffer is
		// still owned here after udp_send and is released below.
		struct mbuf *mb = siptest::to_mbuf(text_of(r, sa_port(&peer_addr_)));
		ASSERT_EQ(0, udp_send(peer_, &laddr_, mb));
		mem_deref(mb);
	}

	// Sends the request and waits until the late listener has it.
	const struct sip_msg *arrive(const Req &r)
	{
		// The count is taken before sending, so the wait is for one more message than now. If a
		// transaction absorbs the request, the wait runs out after 5 s, the test fails and the
		// result is null.
		const size_t n = kept_.size();
		send(r);
		EXPECT_TRUE(run_until([&] { return kept_.size() == n + 1; }));
		return kept_.size() == n + 1 ? kept_.back() : nullptr;
	}

	size_t live() const
	{
		// The callback returns false to make hash_apply visit every entry. Transactions that have
		// sent their final response and are waiting out a timer count as well.
		size_t n = 0;
		hash_apply(
			sip_->ht_strans,
			[](struct le *, void *arg) {
				++*static_cast<size_t *>(arg);
				return false;
			},
			&n);
		return n;
	}

	// The one live transaction (or null).
	struct sip_strans *only() const
	{
		// Returning true stops at the first entry, so the result is meaningful only when the test
		// has at most one transaction in the table.
		struct le *le = hash_apply(
			sip_->ht_strans, [](struct le *, void *) { return true; }, nullptr);
		return le ? static_cast<struct sip_strans *>(le->data) : nullptr;
	}

	size_t rx_count(const std::string &status) const
	{
		size_t n = 0;
		for (const auto &r : rx_)
			n += first_line(r.text) == status;
		return n;
	}

	struct sip *sip_ = nullptr;
	struct sip_listener *late_lsnr_ = nullptr;
	struct sa laddr_, laddr_tcp_;
	struct udp_sock *peer_ = nullptr;
	struct sa peer_addr_;
	std::vector<Rx> rx_;
	std::vector<struct sip_msg *> kept_;
	int late_cancels_ = 0;
};

// Replaces waits of up to 32 s. The timer is restarted with its own handler and no delay, so it
// fires when the loop next runs, not inside this call; callers must run the loop afterwards. A
// stopped timer fails the check rather than being started by the test.
void expire_now(struct tmr *t)
{
	ASSERT_TRUE(tmr_isrunning(t));
	tmr_start(t, 0, t->th, t->arg);
}

TEST_F(Strans, Arguments)
{
	// The bucket count has to be a power of two: 0 and 6 are refused, 32 is accepted. The accepted
	// call replaces the 16-bucket tables from SetUp, in both the transaction and the merge table.
	EXPECT_EQ(RV_EINVAL, sip_strans_init(nullptr, 16));
	EXPECT_EQ(RV_EINVAL, sip_strans_init(sip_, 0));
	EXPECT_EQ(RV_EINVAL, sip_strans_init(sip_, 6));
	EXPECT_EQ(0, sip_strans_init(sip_, 32));
	EXPECT_EQ(32u, hash_bsize(sip_->ht_strans));
	EXPECT_EQ(32u, hash_bsize(sip_->ht_strans_mrg));

	// A real message is used so that each call below fails because of its one missing argument.
	const struct sip_msg *msg = arrive(Req{});
	ASSERT_NE(nullptr, msg);
	struct sip_strans *st = nullptr;
	EXPECT_EQ(RV_EINVAL, sip_strans_alloc(nullptr, sip_, msg, nullptr, nullptr));
	EXPECT_EQ(RV_EINVAL, sip_strans_alloc(&st, nullptr, msg, nullptr, nullptr));
	EXPECT_EQ(RV_EINVAL, sip_strans_alloc(&st, sip_, nullptr, nullptr, nullptr));
	EXPECT_EQ(nullptr, st);

	struct mbuf *mb = siptest::to_mbuf("SIP/2.0 180 Ringing\r\n\r\n");
	struct Case {
		struct sip_strans **stp;
		struct sip *sip;
		const struct sa *dst;
		uint16_t scode;
		struct mbuf *mb;
	};
	// Every row leaves out one argument and keeps the others valid, so an error can come from that
	// argument alone.
	const Case cases[] = {
		{&st, nullptr, &peer_addr_, 180, mb}, {&st, sip_, nullptr, 180, mb},
		{&st, sip_, &peer_addr_, 180, nullptr},
		{nullptr, sip_, &peer_addr_, 180, mb}, // a provisional needs a place to keep it
	};
	for (const Case &c : cases)
		EXPECT_EQ(RV_EINVAL, sip_strans_reply(c.stp, c.sip, msg, c.dst, c.scode, c.mb));
	EXPECT_EQ(RV_EINVAL, sip_strans_reply(&st, sip_, nullptr, &peer_addr_, 486, mb));
	// None of the refused replies may leave a transaction behind.
	EXPECT_EQ(0u, live());
	EXPECT_EQ(nullptr, sip_strans_cancel_msg(nullptr));
	mem_deref(mb);
}

TEST_F(Strans, RetransmittedInviteAnsweredFromTheLastResponse)
{
	Req r;
	const struct sip_msg *msg = arrive(r);
	struct sip_strans *st = nullptr;
	ASSERT_EQ(0, sip_strans_alloc(&st, sip_, msg, nullptr, nullptr));

	// Trying: absorbed without an answer.
	send(r);
	// Silence cannot be waited for with a condition, so the loop runs for a fixed time in which an
	// answer would have arrived.
	siptest::run_for(100);
	EXPECT_TRUE(rx_.empty());
	EXPECT_EQ(1u, kept_.size());

	ASSERT_EQ(0, sip_treply(&st, sip_, msg, 180, "Ringing"));
	ASSERT_NE(nullptr, st);
	ASSERT_TRUE(run_until([&] { return rx_.size() == 1; }));
	EXPECT_EQ(SIP_STRANS_PROCEEDING, st->state);
	// The request had no To tag, so the stack made this one of 16 characters.
	EXPECT_EQ(16u, to_tag(rx_[0].text).size());

	// Proceeding: the same 180 again, byte for byte.
	send(r);
	ASSERT_TRUE(run_until([&] { return rx_.size() == 2; }));
	EXPECT_EQ(rx_[0].text, rx_[1].text);
	EXPECT_EQ(1u, kept_.size());

	// A 2xx: Accepted, retransmissions and the ACK are no longer ours
	// to answer or absorb, except the INVITE itself.
	ASSERT_EQ(0, sip_treply(&st, sip_, msg, 200, "OK"));
	// A final response ends the caller's hold and clears its pointer, while the transaction itself
	// stays in the table, as live() shows below.
	EXPECT_EQ(nullptr, st);
	ASSERT_TRUE(run_until([&] { return rx_.size() == 3; }));
	EXPECT_EQ("SIP/2.0 200 OK", first_line(rx_[2].text));
	// Both responses belong to one dialog, so the 200 has to repeat the tag of the 180.
	EXPECT_EQ(to_tag(rx_[0].text), to_tag(rx_[2].text));
	// The INVITE goes out ahead of the ACK on the same socket, so once the ACK has arrived the
	// INVITE has been handled too. Still three answers and just one more kept message mean it was
	// absorbed silently.
	send(r);
	Req ack = r;
	ack.method = "ACK";
	ack.totag = to_tag(rx_[2].text);
	ASSERT_NE(nullptr, arrive(ack));
	EXPECT_EQ(3u, rx_.size());
	EXPECT_EQ(2u, kept_.size());
	EXPECT_EQ(1u, live());

	// The 32 s wait ends it.
	struct sip_strans *held = only();
	ASSERT_NE(nullptr, held);
	EXPECT_EQ(SIP_STRANS_ACCEPTED, held->state);
	// 32 s is 64 times SIP's T1 of 500 ms. The tolerance covers the time already spent since the
	// 200.
	EXPECT_NEAR(32000.0, (double)tmr_get_expire(&held->tmr), 200.0);
	expire_now(&held->tmr);
	siptest::run_for(20);
	EXPECT_EQ(0u, live());
}

// Requests of an older peer carry no branch: the transaction is the one of
// the same Request-URI, From and To tags, Call-ID, CSeq and top Via.
TEST_F(Strans, WithoutBranchMatchedOnTheWholeRequest)
{
	Req r;
	r.branch.clear();
	const struct sip_msg *msg = arrive(r);
	ASSERT_NE(nullptr, msg);
	struct sip_strans *st = nullptr;
	ASSERT_EQ(0, sip_strans_alloc(&st, sip_, msg, nullptr, nullptr));
	ASSERT_EQ(0, sip_treply(&st, sip_, msg, 180, "Ringing"));
	ASSERT_TRUE(run_until([&] { return rx_.size() == 1; }));

	send(r); // a retransmission gets the last answer again
	ASSERT_TRUE(run_until([&] { return rx_.size() == 2; }));
	EXPECT_EQ(rx_[0].text, rx_[1].text);
	EXPECT_EQ(1u, kept_.size());

	// Each differs in one part: each is a request of its own.
	Req cseq = r, from = r, ruri = r, callid = r;
	// All four go out while the first transaction is live. They raise kept_ from 1 to 5, and rx_
	// stays at 2 because none of them draws the stored 180.
	cseq.cseq = 2;
	from.fromtag = "other";
	ruri.ruri = "sip:carol@127.0.0.1";
	callid.callid = "other@test";
	for (const Req *o : {&cseq, &from, &ruri, &callid})
		ASSERT_NE(nullptr, arrive(*o));
	EXPECT_EQ(5u, kept_.size());
	EXPECT_EQ(2u, rx_.size());

	// The ACK of a failure answer is absorbed by the transaction.
	ASSERT_EQ(0, sip_treply(&st, sip_, msg, 486, "Busy Here"));
	ASSERT_TRUE(run_until([&] { return rx_.size() == 3; }));
	Req ack = r;
	ack.method = "ACK";
	// The ACK carries the tag of the 486 while the INVITE had none, so matching without a branch
	// must allow for the tag the response added.
	ack.totag = to_tag(rx_[2].text);
	send(ack);
	siptest::run_for(100);
	EXPECT_EQ(5u, kept_.size());
	// The four other requests were kept without making transactions, so this can only be the first
	// one.
	const struct sip_strans *held = only();
	ASSERT_NE(nullptr, held);
	EXPECT_EQ(SIP_STRANS_CONFIRMED, held->state);
}

TEST_F(Strans, NonSuccessFinalToInviteRetransmittedUntilTheAck)
{
	Req r;
	r.branch = "z9hG4bK-st486";
	const struct sip_msg *msg = arrive(r);
	struct sip_strans *st = nullptr;
	ASSERT_EQ(0, sip_strans_alloc(&st, sip_, msg, nullptr, nullptr));
	// A second pointer is needed because the final response clears st. The transaction stays valid
	// in the table until its timer ends it.
	struct sip_strans *self = st;

	ASSERT_EQ(0, sip_treply(&st, sip_, msg, 486, "Busy Here"));
	// Taken right after the first 486 was sent, so the arrival times below are offsets from that
	// response.
	const uint64_t t0 = tmr_jiffies();
	EXPECT_EQ(nullptr, st);
	EXPECT_EQ(SIP_STRANS_COMPLETED, self->state);
	EXPECT_NEAR(32000.0, (double)tmr_get_expire(&self->tmr), 100.0); // timer H

	// Timer G on the loop: 0.5, 1.5, 3.5 s.
	ASSERT_TRUE(run_until([&] { return rx_.size() >= 4; }, 4500));
	// The interval starts at 500 ms and doubles: 0 + 500 = 500, + 1000 = 1500, + 2000 = 3500. The
	// next one, 4000, is the upper limit.
	const uint64_t expect[] = {0, 500, 1500, 3500};
	for (size_t i = 0; i < 4; ++i) {
		SCOPED_TRACE(i);
		EXPECT_NEAR((double)expect[i], (double)(rx_[i].at - t0), 250.0);
		EXPECT_EQ(rx_[0].text, rx_[i].text);
	}
	// Then every 4 s: 7.5, 11.5, ...
	EXPECT_NEAR(4000.0, (double)tmr_get_expire(&self->tmrg), 250.0);
	for (size_t i = 0; i < 2; ++i) {
		expire_now(&self->tmrg);
		ASSERT_TRUE(run_until([&] { return rx_.size() == 5 + i; }));
		// Rounds to the nearest 100 ms, so a remaining 3998 gives 4048 / 100 * 100 = 4000. Without
		// the limit the interval would have grown to 8000.
		EXPECT_EQ(4000u, (tmr_get_expire(&self->tmrg) + 50) / 100 * 100);
	}

	// A retransmitted INVITE gets the 486 at once.
	send(r);
	// Six copies came from the first sending and timer G; the seventh is the reply to the repeated
	// INVITE.
	ASSERT_TRUE(run_until([&] { return rx_.size() == 7; }));
	EXPECT_EQ(rx_[0].text, rx_.back().text);

	// The ACK (same branch) is absorbed: Confirmed, G stopped, I started.
	Req ack = r;
	ack.method = "ACK";
	ack.totag = to_tag(rx_[0].text);
	send(ack);
	ASSERT_TRUE(run_until([&] { return self->state == SIP_STRANS_CONFIRMED; }));
	EXPECT_FALSE(tmr_isrunning(&self->tmrg));
	// tmr ran as timer H until now and is started again as timer I, with SIP's T4 of 5 s.
	EXPECT_NEAR(5000.0, (double)tmr_get_expire(&self->tmr), 100.0);
	EXPECT_EQ(1u, kept_.size());

	// Confirmed: retransmissions are absorbed without an answer.
	send(r);
	send(ack);
	siptest::run_for(100);
	EXPECT_EQ(7u, rx_.size());
	EXPECT_EQ(1u, kept_.size());

	// Timer I ends it; a late ACK then goes on.
	expire_now(&self->tmr);
	siptest::run_for(20);
	EXPECT_EQ(0u, live());
	// With the transaction gone nothing matches the ACK, so it reaches the late listener like any
	// new request.
	ASSERT_NE(nullptr, arrive(ack));
}

TEST_F(Strans, TimerHEndsAnUnacknowledgedFinal)
{
	Req r;
	r.branch = "z9hG4bK-stH";
	const struct sip_msg *msg = arrive(r);
	// A final response may be given without a place for the transaction: the stack makes one and
	// keeps it in its table to await the ACK. A provisional is refused in that case.
	ASSERT_EQ(0, sip_treply(nullptr, sip_, msg, 603, "Decline"));
	ASSERT_EQ(1u, live());
	struct sip_strans *st = only();
	ASSERT_NE(nullptr, st);
	ASSERT_TRUE(run_until([&] { return rx_.size() == 1; }));

	expire_now(&st->tmr);
	// 700 ms is longer than timer G's first interval of 500 ms, so a timer still running would
	// have sent a second 603.
	siptest::run_for(700);
	EXPECT_EQ(0u, live());
	EXPECT_EQ(1u, rx_.size()); // G stopped with it
}

TEST_F(Strans, NonInviteFinalOverUdpKeptForRetransmissions)
{
	Req r;
	r.method = "OPTIONS";
	r.branch = "z9hG4bK-stopt";
	const struct sip_msg *msg = arrive(r);

	// Final without a transaction: one is made and keeps the answer.
	struct sip_strans *st = nullptr;
	ASSERT_EQ(0, sip_treply(&st, sip_, msg, 200, "OK"));
	EXPECT_EQ(nullptr, st);
	ASSERT_EQ(1u, live());
	struct sip_strans *self = only();
	ASSERT_NE(nullptr, self);
	EXPECT_EQ(SIP_STRANS_COMPLETED, self->state);
	EXPECT_NEAR(32000.0, (double)tmr_get_expire(&self->tmr), 100.0); // timer J
	// The final response to a non-INVITE is repeated only when the request comes again, never on a
	// timer. The 700 ms run below would show a timer G firing at 500 ms.
	EXPECT_FALSE(tmr_isrunning(&self->tmrg));

	ASSERT_TRUE(run_until([&] { return rx_.size() == 1; }));
	send(r);
	ASSERT_TRUE(run_until([&] { return rx_.size() == 2; }));
	EXPECT_EQ(rx_[0].text, rx_[1].text);
	siptest::run_for(700);
	EXPECT_EQ(2u, rx_.size());
	EXPECT_EQ(1u, kept_.size());

	expire_now(&self->tmr);
	siptest::run_for(20);
	EXPECT_EQ(0u, live());
	ASSERT_NE(nullptr, arrive(r)); // now a new request
}

TEST_F(Strans, MergedRequestsRejectedWithLoopDetected)
{
	Req first;
	first.branch = "z9hG4bK-mrg";
	const struct sip_msg *msg = arrive(first);
	struct sip_strans *st = nullptr;
	// No response has been sent yet; a pending transaction is enough for a second copy to count as
	// merged.
	ASSERT_EQ(0, sip_strans_alloc(&st, sip_, msg, nullptr, nullptr));

	struct Case {
		const char *name;
		void (*change)(Req &);
		bool merged;
	};
	// The first row changes nothing but the branch. The others each change one more part of what
	// identifies a request, which makes it a separate request. The method row changes the CSeq
	// method along with it.
	const Case cases[] = {
		{"same request, other branch", [](Req &) {}, true},
		{"with a To tag", [](Req &r) { r.totag = "x9"; }, false},
		{"other CSeq number", [](Req &r) { r.cseq = 2; }, false},
		{"other method", [](Req &r) { r.method = "OPTIONS"; }, false},
		{"other Call-ID", [](Req &r) { r.callid = "other@test"; }, false},
		{"other From tag", [](Req &r) { r.fromtag = "a2"; }, false},
		{"other Request-URI", [](Req &r) { r.ruri = "sip:carol@127.0.0.1"; }, false},
	};
	int n = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		rx_.clear();
		Req r = first;
		// A fresh branch for each row, -other0 to -other6, keeps it from matching the first
		// transaction as a retransmission.
		r.branch = "z9hG4bK-mrg-other" + std::to_string(n++);
		c.change(r);
		const size_t kept = kept_.size();
		send(r);
		if (c.merged) {
			ASSERT_TRUE(run_until([&] { return rx_.size() == 1; }));
			EXPECT_EQ("SIP/2.0 482 Loop Detected", first_line(rx_[0].text));
			EXPECT_EQ(kept, kept_.size());
		} else {
			ASSERT_TRUE(run_until([&] { return kept_.size() == kept + 1; }));
			EXPECT_TRUE(rx_.empty());
		}
	}
	// No final response was sent, so the test still holds the transaction and has to release it.
	mem_deref(st);
}

TEST_F(Strans, CancelAnsweredAndReportedWhilePending)
{
	struct Cancels {
		int n = 0;
		static void h(void *arg) { ++static_cast<Cancels *>(arg)->n; }
	} cancels;

	Req r;
	r.branch = "z9hG4bK-stcancel";
	const struct sip_msg *msg = arrive(r);
	struct sip_strans *st = nullptr;
	ASSERT_EQ(0, sip_strans_alloc(&st, sip_, msg, Cancels::h, &cancels));
	ASSERT_EQ(0, sip_treply(&st, sip_, msg, 180, "Ringing"));
	ASSERT_TRUE(run_until([&] { return rx_.size() == 1; }));
	const std::string tag = to_tag(rx_[0].text);

	// The copy keeps the INVITE's branch and CSeq number, which is how a CANCEL names the
	// transaction it is for.
	Req cancel = r;
	cancel.method = "CANCEL";
	for (int i = 1; i <= 2; ++i) { // a retransmitted CANCEL is answered again
		SCOPED_TRACE(i);
		send(cancel);
		ASSERT_TRUE(run_until([&] { return rx_count("SIP/2.0 200 OK") == (size_t)i; }));
		// The 200 to the CANCEL carries the same To tag as the INVITE's own 180.
		EXPECT_EQ(tag, to_tag(rx_.back().text));
		EXPECT_NE(std::string::npos, rx_.back().text.find("CSeq: 1 CANCEL\r\n"));
		// While the INVITE is pending, the handler runs again for a retransmitted CANCEL, so a
		// cancel handler must cope with repeated calls.
		EXPECT_EQ(i, cancels.n);
	}
	const struct sip_msg *kept = sip_strans_cancel_msg(st);
	ASSERT_NE(nullptr, kept);
	EXPECT_EQ(0, pl_strcmp(&kept->met, "CANCEL"));
	EXPECT_EQ(0, late_cancels_); // the CANCELs never went further

	// After the final response: answered, no longer reported.
	ASSERT_EQ(0, sip_treply(&st, sip_, msg, 487, "Request Terminated"));
	send(cancel);
	// Counting by status line is needed because the 487 and its retransmissions land in rx_ too.
	ASSERT_TRUE(run_until([&] { return rx_count("SIP/2.0 200 OK") == 3; }));
	siptest::run_for(20);
	EXPECT_EQ(2, cancels.n);

	// A CANCEL for no transaction gets the stack's 481.
	Req stray = cancel;
	// The Call-ID changes along with the branch, so nothing links this CANCEL to the INVITE's
	// transaction. It passes through late_h, which declines it, before the 481 is sent.
	stray.branch = "z9hG4bK-nothing";
	stray.callid = "stray@test";
	send(stray);
	ASSERT_TRUE(run_until([&] { return rx_count("SIP/2.0 481 Transaction Does Not Exist") == 1; }));
	EXPECT_EQ(1, late_cancels_);
}

TEST_F(Strans, SendFailureReleasesTheTransaction)
{
	const struct sip_msg *msg = arrive(Req{});
	struct sip_strans *st = nullptr;
	ASSERT_EQ(0, sip_strans_alloc(&st, sip_, msg, nullptr, nullptr));

	// No IPv6 transport: the response cannot leave.
	struct sa v6;
	// The fixture has only IPv4 loopback transports, so the arguments are valid and the failure
	// comes from the sending itself.
	ASSERT_EQ(0, sa_set_str(&v6, "::1", 5060));
	struct mbuf *mb = siptest::to_mbuf("SIP/2.0 180 Ringing\r\nContent-Length: 0\r\n\r\n");
	EXPECT_EQ(RV_EPROTONOSUPPORT, sip_strans_reply(&st, sip_, msg, &v6, 180, mb));
	// After a failed send the transaction is gone and the pointer cleared, so the caller must not
	// release or use it again.
	EXPECT_EQ(nullptr, st);
	EXPECT_EQ(0u, live());
	// One reference left means the released transaction did not hold on to the response buffer.
	EXPECT_EQ(1u, mem_nrefs(mb));

	// With no transaction passed in, the one needed for the final response must not outlive the
	// failed send either.
	EXPECT_EQ(RV_EPROTONOSUPPORT, sip_strans_reply(nullptr, sip_, msg, &v6, 500, mb));
	EXPECT_EQ(0u, live());
	mem_deref(mb);
}

TEST_F(Strans, SippCancelsARingingInvite)
{
	if (!sipp::installed())
		GTEST_SKIP() << "peer missing: sipp is not installed";

	// cancel_h answers the INVITE from inside the cancel callback, so a transaction has to survive
	// its own handler sending the final response and clearing st.
	struct Callee {
		struct sip *sip;
		const struct sip_msg *msg = nullptr;
		struct sip_strans *st = nullptr;
		int cancels = 0;
		static void cancel_h(void *arg)
		{
			auto *c = static_cast<Callee *>(arg);
			++c->cancels;
			EXPECT_EQ(0, sip_treply(&c->st, c->sip, c->msg, 487, "Request Terminated"));
		}
	} callee{sip_};

	sipp::Peer caller("uac_cancel.xml", 0, sa_port(&laddr_));
	ASSERT_TRUE(caller.started());
	// The limit is 10 s because an external process has to start before its INVITE can arrive.
	ASSERT_TRUE(run_until([&] { return !kept_.empty(); }, 10000));
	callee.msg = kept_[0];
	ASSERT_EQ(0, sip_strans_alloc(&callee.st, sip_, callee.msg, Callee::cancel_h, &callee));
	ASSERT_EQ(0, sip_treply(&callee.st, sip_, callee.msg, 180, "Ringing"));

	// Exit status 0 means sipp saw its whole scenario through, including the responses it
	// expected.
	EXPECT_EQ(0, caller.wait_exit());
	EXPECT_EQ(1, callee.cancels);
	EXPECT_EQ(nullptr, callee.st);
	EXPECT_EQ(0, late_cancels_);
	EXPECT_EQ(1u, kept_.size()); // the ACK was absorbed
	struct sip_strans *st = only();
	ASSERT_NE(nullptr, st);
	// Confirmed is reached only through the ACK, so this shows that sipp acknowledged the 487.
	EXPECT_EQ(SIP_STRANS_CONFIRMED, st->state);
}

// Over TCP: a final to a non-INVITE ends at once, as does the ACK of a
// non-2xx final to an INVITE.
TEST_F(Strans, ReliableTransportEndsWithoutWaiting)
{
	// TCP may split or join messages, so received bytes are appended to one string and searched.
	// The client is local to the test and closes its connection before TearDown releases the
	// stack.
	struct Client {
		struct tcp_conn *tc = nullptr;
		std::string rx;
		bool up = false;
		~Client() { mem_deref(tc); }
		static void estab(void *arg) { static_cast<Client *>(arg)->up = true; }
		static void recv(struct mbuf *mb, void *arg)
		{
			static_cast<Client *>(arg)->rx.append(
				reinterpret_cast<const char *>(mbuf_buf(mb)), mbuf_get_left(mb));
		}
		static void closed(int, void *) {}
		void send(const std::string &s)
		{
			struct mbuf *mb = siptest::to_mbuf(s);
			ASSERT_EQ(0, tcp_send(tc, mb));
			mem_deref(mb);
		}
	} client;
	ASSERT_EQ(0, tcp_connect(&client.tc, &laddr_tcp_, Client::estab, Client::recv, Client::closed, &client));
	ASSERT_TRUE(run_until([&] { return client.up; }));

	Req opt;
	opt.method = "OPTIONS";
	opt.tp = "TCP";
	opt.branch = "z9hG4bK-tcpopt";
	client.send(text_of(opt, 5060));
	ASSERT_TRUE(run_until([&] { return kept_.size() == 1; }));
	ASSERT_EQ(0, sip_treply(nullptr, sip_, kept_.back(), 200, "OK"));
	// Checked before the loop runs again: over a reliable transport there are no request
	// retransmissions to answer, so no transaction is kept.
	EXPECT_EQ(0u, live());
	ASSERT_TRUE(run_until([&] { return client.rx.find("SIP/2.0 200 OK") != std::string::npos; }));

	Req inv;
	inv.tp = "TCP";
	inv.branch = "z9hG4bK-tcpinv";
	client.send(text_of(inv, 5060));
	ASSERT_TRUE(run_until([&] { return kept_.size() == 2; }));
	ASSERT_EQ(0, sip_treply(nullptr, sip_, kept_.back(), 486, "Busy Here"));
	ASSERT_EQ(1u, live());
	struct sip_strans *st = only();
	ASSERT_NE(nullptr, st);
	// The transaction stays to absorb the ACK, but TCP delivers the 486 without help from timer G.
	EXPECT_FALSE(tmr_isrunning(&st->tmrg));
	ASSERT_TRUE(run_until([&] { return client.rx.find("SIP/2.0 486 Busy Here") != std::string::npos; }));

	Req ack = inv;
	ack.method = "ACK";
	client.send(text_of(ack, 5060));
	// No wait in Confirmed follows over TCP, so the ACK removes the transaction directly. This ACK
	// has no To tag; its branch is enough for the match.
	ASSERT_TRUE(run_until([&] { return live() == 0; }));
	EXPECT_EQ(2u, kept_.size());
}

} // namespace
