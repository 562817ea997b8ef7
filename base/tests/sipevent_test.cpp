// Event subscriptions between two stacks on loopback (subscriber and
// notifier): the header decoders, subscribe/notify with refresh timing,
// Min-Expires retries, removal and expiry, terminating NOTIFYs, queued
// NOTIFYs, failed NOTIFYs, REFER's implicit subscription, and the answers
// the event socket gives to malformed or stray requests.
#include "kamailio_peer.h"
#include "sip_testutil.h"
#include "sipp_peer.h"
#include "test_support.h"

#include <base/errnum.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sip/ctrans.h>
#include <base/sip/dialog.h>
#include <base/sip/msg.h>
#include <base/sip/reply.h>
#include <base/sip/sip.h>
#include <base/sip/strans.h>
#include <base/sip/transp.h>
#include <base/sipevent.h>
#include <base/udp.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// A null pointer gives an empty string, so the tables below can write a missing parameter as "".
// Absent and empty values thus look the same to these tests.
std::string pl_str(const struct pl &pl)
{
	return pl.p ? std::string(pl.p, pl.l) : std::string();
}

TEST(SipEventHeaders, EventValuesDecode)
{
	struct Case {
		const char *in;
		int err;
		const char *event;
		const char *id;
	};
	// The third row covers several rules at once: blanks around the event name are dropped, the id
	// is found among the parameters, and the unknown parameter foo is ignored. A value without an
	// event name is an error even when an id follows.
	const Case cases[] = {
		{"presence", 0, "presence", ""},
		{"presence;id=7", 0, "presence", "7"},
		{"  dialog ;id=abc;foo", 0, "dialog", "abc"},
		{"refer;foo=1", 0, "refer", ""},
		{"", RV_EBADMSG, "", ""},
		{";id=7", RV_EBADMSG, "", ""},
	};
	for (const auto &c : cases) {
		struct pl pl;
		pl_set_str(&pl, c.in);
		struct sipevent_event evt = {};
		EXPECT_EQ(c.err, sipevent_event_decode(&evt, &pl)) << c.in;
		// After a failed decode only the error code is compared; the output fields are not looked
		// at.
		if (c.err)
			continue;
		EXPECT_EQ(c.event, pl_str(evt.event)) << c.in;
		EXPECT_EQ(c.id, pl_str(evt.id)) << c.in;
	}
}

TEST(SipEventHeaders, SubscriptionStateValuesDecode)
{
	struct Case {
		const char *in;
		int err;
		int32_t state;
		int32_t reason;
		const char *expires;
		const char *retry_after;
	};
	// States are 0 for active, 1 for pending and 2 for terminated, and names match in any letter
	// case. A well-formed but unknown state or reason is no error and gives -1, as does an absent
	// reason. Only a value that does not start with a proper token, such as "" or "7active", is
	// refused.
	const Case cases[] = {
		{"active;expires=600", 0, 0, -1, "600", ""},
		{"PENDING", 0, 1, -1, "", ""},
		{"waiting", 0, -1, -1, "", ""},
		{"terminated;reason=giveup;retry-after=20", 0, 2, 4, "", "20"},
		{"terminated;reason=NoResource", 0, 2, 5, "", ""},
		{"terminated;reason=other", 0, 2, -1, "", ""},
		{"", RV_EBADMSG, 0, 0, "", ""},
		{"7active", RV_EBADMSG, 0, 0, "", ""},
	};
	for (const auto &c : cases) {
		struct pl pl;
		pl_set_str(&pl, c.in);
		struct sipevent_substate ss = {};
		EXPECT_EQ(c.err, sipevent_substate_decode(&ss, &pl)) << c.in;
		if (c.err)
			continue;
		EXPECT_EQ(c.state, ss.state) << c.in;
		EXPECT_EQ(c.reason, ss.reason) << c.in;
		EXPECT_EQ(c.expires, pl_str(ss.expires)) << c.in;
		EXPECT_EQ(c.retry_after, pl_str(ss.retry_after)) << c.in;
	}
	// The name functions take numbers outside their tables, such as 3 or -1, and answer "unknown".
	EXPECT_STREQ("terminated", sipevent_substate_name(2));
	EXPECT_STREQ("unknown", sipevent_substate_name(3));
	EXPECT_STREQ("noresource", sipevent_reason_name(5));
	EXPECT_STREQ("unknown", sipevent_reason_name(-1));
}

struct Party;
// trace_router looks here for the side a packet belongs to. SetUp fills the entries once both
// sides have started and TearDown clears them, so an entry may be null.
Party *g_parties[2];

// The starting values are ones the handlers would not leave by accident: err -1 differs from a
// normal end with 0, and reason -2 means no Subscription-State came at all, while -1 means one
// came without a known reason.
struct Closed {
	int count = 0;
	int err = -1;
	uint16_t scode = 0;
	int32_t reason = -2;
	std::string retry_after;
};

// One side: a stack with a UDP transport and its event socket.
struct Party {
	struct sip *sip = nullptr;
	struct sipevent_sock *sock = nullptr;
	struct sa laddr;
	// Both vectors are filled by trace_router with the packets as they went over the wire, so they
	// also show traffic that never reaches a handler, such as an answer consumed by a transaction.
	std::vector<std::string> sent; // requests and responses, whole text
	std::vector<std::string> recv;

	// Subscriber side.
	struct sipsub *sub = nullptr;
	std::vector<std::string> notifies; // bodies
	std::vector<std::string> notify_states;
	// notify_h answers each NOTIFY with this code. Setting it to something other than 200 before
	// the notifier sends makes that NOTIFY fail.
	uint16_t notify_answer = 200;
	Closed sub_closed;

	// Notifier side.
	struct sipnot *notif = nullptr;
	Closed not_closed;
	// accept passes both limits on when it takes a SUBSCRIBE, so a test has to set them before the
	// request arrives.
	uint32_t expires_min = 0;
	uint32_t expires_max = 3600;
	std::function<void(const struct sip_msg *)> on_subscribe;

	// The transaction layers and the transport come before the event socket that is built on them.
	// The bound address is read back because uri puts it into addresses and trace_router compares
	// it with each packet. The stack gets no DNS client, so targets have to be numeric addresses.
	void start(const char *name)
	{
		ASSERT_EQ(0, sip_alloc(&sip, nullptr, 16, 16, 16, name, nullptr, nullptr));
		ASSERT_EQ(0, sip_ctrans_init(sip, 16));
		ASSERT_EQ(0, sip_strans_init(sip, 16));
		struct sa local = loopback();
		ASSERT_EQ(0, sip_transp_add(sip, SIP_TRANSP_UDP, &local));
		ASSERT_EQ(0, sip_transp_laddr(sip, &laddr, SIP_TRANSP_UDP, nullptr));
		ASSERT_EQ(0, sipevent_listen(&sock, sip, 16, 16, subscribe_h, this));
	}

	// The subscription and the notifier go before the stack is closed, and the event socket goes
	// before the last reference to the stack it was opened on. Storing the result of mem_deref
	// resets each pointer, so one that a test has already released is not released again here.
	void stop()
	{
		sub = static_cast<struct sipsub *>(mem_deref(sub));
		notif = static_cast<struct sipnot *>(mem_deref(notif));
		if (sip)
			sip_close(sip, true);
		sock = static_cast<struct sipevent_sock *>(mem_deref(sock));
		sip = static_cast<struct sip *>(mem_deref(sip));
	}

	std::string uri(const char *user) const
	{
		char buf[128];
		(void)base_snprintf(buf, sizeof(buf), "sip:%s@%J", user, &laddr);
		return buf;
	}

	int subscribe(const Party &to, uint32_t expires, const char *event = "presence")
	{
		const std::string ruri = to.uri("bob");
		const std::string from = uri("alice");
		return sipevent_subscribe(&sub, sock, ruri.c_str(), nullptr, from.c_str(), event, nullptr, expires,
			"alice", nullptr, 0, nullptr, nullptr, false, nullptr, notify_h, close_h, this, nullptr);
	}

	// An Event header that is absent or cannot be decoded is passed on as null; evt is used only
	// after it was filled. The new notifier replaces notif without releasing an older one, so a
	// caller that accepts twice must keep the first pointer.
	int accept(const struct sip_msg *msg, uint16_t scode = 202)
	{
		struct sipevent_event evt;
		const struct sip_hdr *hdr = sip_msg_hdr(msg, SIP_HDR_EVENT);
		if (hdr && sipevent_event_decode(&evt, &hdr->val))
			hdr = nullptr;
		return sipevent_accept(&notif, sock, msg, nullptr, hdr ? &evt : nullptr, scode, "Accepted", expires_min,
			600, expires_max, "bob", "application/pidf+xml", nullptr, nullptr, false, not_close_h, this,
			nullptr);
	}

	int notify(
		const std::string &body, int32_t state = SIPEVENT_ACTIVE, int32_t reason = -1, uint32_t retry_after = 0)
	{
		// An empty body is passed as no buffer at all, which does not mean an empty NOTIFY: the
		// notifier then sends the body it kept from before, if it has one.
		struct mbuf *mb = body.empty() ? nullptr : siptest::to_mbuf(body);
		const int err = sipevent_notify(notif, mb, state, reason, retry_after);
		mem_deref(mb);
		return err;
	}

	// Responses to NOTIFY this side received.
	size_t notify_answers() const
	{
		// A response starts with the SIP version, whereas a NOTIFY request starts with its method,
		// and the method at the end of the CSeq line tells which request was answered. Each match
		// adds 1 to the count.
		size_t n = 0;
		for (const auto &t : recv)
			n += t.rfind("SIP/2.0 ", 0) == 0 && t.find(" NOTIFY\r\n") != std::string::npos;
		return n;
	}

	// Requests this side sent with the method, in order.
	std::vector<std::string> sent_requests(const std::string &met) const
	{
		// The blank after the method ties the match to the start of a request line, so responses
		// that merely name the method in CSeq are left out.
		std::vector<std::string> v;
		for (const auto &t : sent)
			if (t.rfind(met + " ", 0) == 0)
				v.push_back(t);
		return v;
	}

	// A test that sets on_subscribe takes over the whole answer, since the request counts as
	// handled either way. Without it, the SUBSCRIBE is accepted with 202 and no NOTIFY is sent
	// from here.
	static bool subscribe_h(const struct sip_msg *msg, void *arg)
	{
		auto *p = static_cast<Party *>(arg);
		if (p->on_subscribe)
			p->on_subscribe(msg);
		else
			EXPECT_EQ(0, p->accept(msg));
		return true;
	}

	// The body is what is left in the buffer after the decoded header. The handler must answer the
	// NOTIFY itself, and it uses the stack passed in rather than its own, so it also works for a
	// Party that was never started.
	static void notify_h(struct sip *sip, const struct sip_msg *msg, void *arg)
	{
		auto *p = static_cast<Party *>(arg);
		p->notifies.push_back(
			std::string(reinterpret_cast<const char *>(mbuf_buf(msg->mb)), mbuf_get_left(msg->mb)));
		const struct sip_hdr *hdr = sip_msg_hdr(msg, SIP_HDR_SUBSCRIPTION_STATE);
		p->notify_states.push_back(hdr ? pl_str(hdr->val) : "");
		(void)sip_treply(nullptr, sip, msg, p->notify_answer, p->notify_answer == 200 ? "OK" : "Gone");
	}

	// The message may be the response that ended the subscription or the NOTIFY that did; only a
	// response has a status code worth keeping, so 0 is stored for a request. The texts are copied
	// because they point into the message.
	static void close_h(int err, const struct sip_msg *msg, const struct sipevent_substate *ss, void *arg)
	{
		auto *p = static_cast<Party *>(arg);
		++p->sub_closed.count;
		p->sub_closed.err = err;
		p->sub_closed.scode = msg && !msg->req ? msg->scode : 0;
		p->sub_closed.reason = ss ? ss->reason : -2;
		p->sub_closed.retry_after = ss ? pl_str(ss->retry_after) : "";
	}

	// The status code stays 0 when the notifier ended without a message, for example because its
	// time ran out.
	static void not_close_h(int err, const struct sip_msg *msg, void *arg)
	{
		auto *p = static_cast<Party *>(arg);
		++p->not_closed.count;
		p->not_closed.err = err;
		p->not_closed.scode = msg ? msg->scode : 0;
	}
};

// Both stacks report to this one handler. A packet between them is seen twice, once by the sender
// and once by the receiver, and lands in the sent list of one side and the recv list of the other.
void trace_router(bool sent, enum sip_transp tp, const struct sa *src, const struct sa *dst, const uint8_t *pkt,
	size_t len, void *arg)
{
	(void)tp;
	(void)dst;
	(void)arg;
	for (Party *p : g_parties) {
		if (!p)
			continue;
		// The sender's local address is src, the receiver's is dst.
		const struct sa *own = sent ? src : dst;
		// Both sides live on the loopback address, so the port must be part of the comparison; the
		// address alone would match either of them.
		if (!sa_cmp(own, &p->laddr, SA_ALL))
			continue;
		(sent ? p->sent : p->recv).emplace_back(reinterpret_cast<const char *>(pkt), len);
	}
}

class SipEvent : public PollLoop {
protected:
	void SetUp() override
	{
		// The loop has to exist before the stacks open sockets on it. The trace handlers come last
		// because they need the stacks, and by then both addresses are known.
		PollLoop::SetUp();
		a_.start("subscriber");
		b_.start("notifier");
		g_parties[0] = &a_;
		g_parties[1] = &b_;
		sip_set_trace_handler(a_.sip, trace_router);
		sip_set_trace_handler(b_.sip, trace_router);
	}

	void TearDown() override
	{
		// The sides stop while the loop and the table are still there, so packets sent during the
		// close can still be traced.
		a_.stop();
		b_.stop();
		g_parties[0] = g_parties[1] = nullptr;
		PollLoop::TearDown();
	}

	// A subscription accepted and made active by a first NOTIFY.
	void establish(uint32_t expires = 600)
	{
		// The tests count from the state left here: one SUBSCRIBE sent, one NOTIFY with body
		// "open" delivered and answered. Waiting for the answer matters, because a NOTIFY sent
		// earlier would be queued behind the first one and blur what a test observes.
		ASSERT_EQ(0, a_.subscribe(b_, expires));
		ASSERT_TRUE(run_until([this] { return b_.notif && sipsub_subscribed(a_.sub); }));
		ASSERT_EQ(0, b_.notify("open"));
		// Until the notifier has the answer to its NOTIFY.
		ASSERT_TRUE(run_until([this] { return a_.notifies.size() == 1 && b_.notify_answers() == 1; }));
	}

	Party a_;
	Party b_;
};

TEST_F(SipEvent, ArgumentsAreChecked)
{
	struct sipsub *sub = nullptr;
	EXPECT_EQ(RV_EINVAL, sipevent_listen(nullptr, a_.sip, 16, 16, nullptr, nullptr));
	struct sipevent_sock *sock = nullptr;
	EXPECT_EQ(RV_EINVAL, sipevent_listen(&sock, a_.sip, 0, 16, nullptr, nullptr));
	EXPECT_EQ(RV_EINVAL,
		sipevent_subscribe(&sub, a_.sock, "sip:b@127.0.0.1", nullptr, "sip:a@127.0.0.1", nullptr, nullptr, 600,
			"a", nullptr, 0, nullptr, nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr));
	EXPECT_EQ(RV_EINVAL,
		sipevent_subscribe(&sub, a_.sock, nullptr, nullptr, "sip:a@127.0.0.1", "presence", nullptr, 600, "a",
			nullptr, 0, nullptr, nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr));
	EXPECT_EQ(RV_EINVAL, sipevent_drefer(&sub, a_.sock, nullptr, "a", nullptr, nullptr, false, nullptr, nullptr,
				     nullptr, "Refer-To: <sip:c@127.0.0.1>\r\n"));
	// The refused calls must leave the output pointer as it was, so that a caller can release it
	// without checking which call failed.
	EXPECT_EQ(nullptr, sub);
	EXPECT_EQ(RV_EINVAL, sipevent_notify(nullptr, nullptr, SIPEVENT_ACTIVE, -1, 0));
}

TEST_F(SipEvent, GrantedTimeSetsRefreshAtNinetyPercent)
{
	// The limit has to be in place before establish sends the request: 600 s are asked for and the
	// smaller maximum of 300 s is granted.
	b_.expires_max = 300;
	establish(600);

	const auto subs = a_.sent_requests("SUBSCRIBE");
	ASSERT_EQ(1u, subs.size());
	EXPECT_NE(std::string::npos, subs[0].find("Event: presence\r\n"));
	EXPECT_NE(std::string::npos, subs[0].find("Expires: 600\r\n"));
	EXPECT_NE(std::string::npos, subs[0].find("Contact: <sip:alice@"));
	EXPECT_EQ(300u, sipnot_expires(b_.notif));
	EXPECT_EQ(SIPEVENT_ACTIVE, sipnot_state(b_.notif));
	EXPECT_EQ("open", a_.notifies[0]);
	EXPECT_EQ(0u, a_.notify_states[0].rfind("active;expires=", 0)) << a_.notify_states[0];

	// The NOTIFY's expires (about 300 s) moves the refresh to 90 % of it.
	const uint64_t left = sipsub_timer_left(a_.sub);
	// 90 % of 300 s is 270000 ms. The lower bound leaves 5 s for the time already gone and for the
	// whole seconds in which the NOTIFY states what remains.
	EXPECT_LE(left, 270000u);
	EXPECT_GT(left, 265000u);
}

TEST_F(SipEvent, RefreshBelowMinimumIsRetriedWithMinExpires)
{
	b_.expires_min = 60;
	// The first SUBSCRIBE is granted its 30 s although the minimum is 60; in this setup the
	// minimum takes effect on the refresh.
	establish(30);
	ASSERT_EQ(30u, sipnot_expires(b_.notif));

	// A wait of 0 makes the refresh due at once, instead of after most of the 30 s.
	sipsub_reschedule(a_.sub, 0);
	ASSERT_TRUE(run_until([this] { return a_.notifies.size() == 2; }));

	const auto subs = a_.sent_requests("SUBSCRIBE");
	// The three are the first request with 30, the refresh with 30 that draws the 423, and the
	// retry with the 60 taken from Min-Expires. The retry happens inside the library, so the owner
	// sees no close.
	ASSERT_EQ(3u, subs.size());
	EXPECT_NE(std::string::npos, subs[1].find("Expires: 30\r\n"));
	EXPECT_NE(std::string::npos, subs[2].find("Expires: 60\r\n"));
	bool got423 = false;
	for (const auto &t : b_.sent)
		got423 |= t.rfind("SIP/2.0 423 Interval Too Brief", 0) == 0 &&
			  t.find("Min-Expires: 60\r\n") != std::string::npos;
	EXPECT_TRUE(got423);
	EXPECT_EQ(60u, sipsub_expires(a_.sub));
	EXPECT_EQ(60u, sipnot_expires(b_.notif));
	EXPECT_EQ(0, a_.sub_closed.count);
}

TEST_F(SipEvent, ReleasedSubscriptionIsRemovedQuietly)
{
	establish();

	// Dropping the owner's reference does not end the subscription at once: it stays alive on its
	// own to send the removal and answer the final NOTIFY, but calls the owner no more.
	a_.sub = static_cast<struct sipsub *>(mem_deref(a_.sub));
	ASSERT_TRUE(run_until([this] { return b_.not_closed.count == 1 && b_.sent_requests("NOTIFY").size() == 2; }));
	// The extra run gives a wrongly repeated request or a late callback the time to show up before
	// the counts are checked.
	settle(50);

	const auto subs = a_.sent_requests("SUBSCRIBE");
	ASSERT_EQ(2u, subs.size());
	EXPECT_NE(std::string::npos, subs[1].find("Expires: 0\r\n"));
	EXPECT_NE(std::string::npos,
		b_.sent_requests("NOTIFY")[1].find("Subscription-State: terminated;reason=timeout\r\n"));
	// The final NOTIFY is answered but no longer reported.
	EXPECT_EQ(1u, a_.notifies.size());
	EXPECT_EQ(0, a_.sub_closed.count);
	// On the notifier's side a removal asked for by the subscriber is reported in the same way as
	// an expiry.
	EXPECT_EQ(RV_ETIMEDOUT, b_.not_closed.err);
	EXPECT_TRUE(sipnot_terminated(b_.notif));
}

TEST_F(SipEvent, OwnerTerminationGoesOutWithReasonAndRetryAfter)
{
	establish();

	// The empty body keeps the earlier "open", and the last two arguments become the reason and
	// retry-after parameters of the Subscription-State header.
	ASSERT_EQ(0, b_.notify("", SIPEVENT_TERMINATED, SIPEVENT_NORESOURCE, 30));
	ASSERT_TRUE(run_until([this] { return a_.sub_closed.count == 1; }));
	EXPECT_EQ(0, a_.sub_closed.err);
	EXPECT_EQ(SIPEVENT_NORESOURCE, a_.sub_closed.reason);
	EXPECT_EQ("30", a_.sub_closed.retry_after);
	EXPECT_EQ("terminated;reason=noresource;retry-after=30", a_.notify_states.back());
	// The kept body goes out with the final NOTIFY.
	EXPECT_EQ("open", a_.notifies.back());
	EXPECT_TRUE(sipsub_terminated(a_.sub));
	// Once terminated, the notifier takes no further state, so its owner has to stop sending after
	// the final call.
	EXPECT_EQ(RV_EINVAL, b_.notify("again"));
	settle(50);
	// The notifier's owner ended it and so gets no close callback for it; only ends that come from
	// elsewhere are reported.
	EXPECT_EQ(0, b_.not_closed.count);
	// No removal follows a terminating NOTIFY.
	EXPECT_EQ(1u, a_.sent_requests("SUBSCRIBE").size());
}

TEST_F(SipEvent, SecondNotifyWaitsForTheFirstResponse)
{
	establish();

	// The loop does not run between the two calls, so the second is made while the first still has
	// no answer. Both bodies must arrive, in order and not merged into one.
	ASSERT_EQ(0, b_.notify("one"));
	ASSERT_EQ(0, b_.notify("two"));
	ASSERT_TRUE(run_until([this] { return a_.notifies.size() == 3; }));
	settle(50);
	// The count is checked again after settling, since a repeated NOTIFY would come only after the
	// wait above has ended. The three are the one from establish and the two sent here.
	ASSERT_EQ(3u, a_.notifies.size());
	EXPECT_EQ("one", a_.notifies[1]);
	EXPECT_EQ("two", a_.notifies[2]);
}

TEST_F(SipEvent, FailedNotifyEndsTheNotifier)
{
	establish();

	// The code is changed only after establish, whose own NOTIFY has to be answered with 200.
	a_.notify_answer = 481;
	ASSERT_EQ(0, b_.notify("closed"));
	ASSERT_TRUE(run_until([this] { return b_.not_closed.count == 1; }));
	// An err of 0 with a status code means the peer answered and refused; err is for ends without
	// such an answer, such as a time-out.
	EXPECT_EQ(0, b_.not_closed.err);
	EXPECT_EQ(481, b_.not_closed.scode);
	EXPECT_TRUE(sipnot_terminated(b_.notif));
}

TEST_F(SipEvent, RejectedSubscribeEndsTheSubscription)
{
	// The handler answers by itself and accepts nothing, so no notifier comes into being on this
	// side.
	b_.on_subscribe = [this](const struct sip_msg *msg) {
		(void)sip_treply(nullptr, b_.sip, msg, 489, "Bad Event");
	};
	ASSERT_EQ(0, a_.subscribe(b_, 600, "dialog"));
	ASSERT_TRUE(run_until([this] { return a_.sub_closed.count == 1; }));
	EXPECT_EQ(0, a_.sub_closed.err);
	EXPECT_EQ(489, a_.sub_closed.scode);
	EXPECT_TRUE(sipsub_terminated(a_.sub));
}

// A scripted peer on a UDP socket of its own: what arrives is decoded, and
// the test sends texts back.
struct RawPeer {
	struct udp_sock *us = nullptr;
	struct sa addr;
	// Each decoded message is owned by this list. texts also keeps packets that could not be
	// decoded, so the two lists may differ in length and an index into one does not fit the other.
	std::vector<struct sip_msg *> msgs;
	std::vector<std::string> texts;

	void start()
	{
		struct sa local = loopback();
		ASSERT_EQ(0, udp_listen(&us, &local, recv_h, this));
		ASSERT_EQ(0, udp_local_get(us, &addr));
	}
	// The messages are released here, so pointers a test took from msgs are valid only as long as
	// the peer itself.
	~RawPeer()
	{
		for (auto *m : msgs)
			mem_deref(m);
		mem_deref(us);
	}

	// This is the bare address and port, as needed in a Via header and as the host part of the
	// peer's own URIs.
	std::string via() const
	{
		char buf[64];
		(void)base_snprintf(buf, sizeof(buf), "%J", &addr);
		return buf;
	}

	std::string uri(const char *user) const { return std::string("sip:") + user + "@" + via(); }

	void send(const struct sa *to, const std::string &text)
	{
		struct mbuf *mb = siptest::to_mbuf(text);
		EXPECT_EQ(0, udp_send(us, to, mb));
		mem_deref(mb);
	}

	static void recv_h(const struct sa *src, struct mbuf *mb, void *arg)
	{
		(void)src;
		auto *p = static_cast<RawPeer *>(arg);
		// The text is copied before decoding, because the decoder moves the buffer's read position
		// past the header and only the body would be left.
		p->texts.emplace_back(reinterpret_cast<const char *>(mbuf_buf(mb)), mbuf_get_left(mb));
		struct sip_msg *msg = nullptr;
		if (!sip_msg_decode(&msg, mb))
			p->msgs.push_back(msg);
	}
};

std::string hdr_text(const struct sip_msg *msg, enum sip_hdrid id)
{
	const struct sip_hdr *hdr = sip_msg_hdr(msg, id);
	return hdr ? pl_str(hdr->val) : "";
}

// The answer to a received request, with a To tag.
std::string answer(
	const struct sip_msg *req, const std::string &status, const std::string &totag, const std::string &extra)
{
	// Via, From, Call-ID and CSeq are copied from the request, since the stack matches an answer
	// to its transaction and dialog by them. The tag chooses which fork appears to answer. Text in
	// extra must consist of whole lines with their line ends.
	return "SIP/2.0 " + status + "\r\nVia: " + hdr_text(req, SIP_HDR_VIA) + "\r\nTo: " + pl_str(req->to.val) +
	       ";tag=" + totag + "\r\nFrom: " + pl_str(req->from.val) + "\r\nCall-ID: " + pl_str(req->callid) +
	       "\r\nCSeq: " + hdr_text(req, SIP_HDR_CSEQ) + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

TEST_F(SipEvent, NotifyBeforeTheResponseCreatesTheDialog)
{
	RawPeer peer;
	ASSERT_NO_FATAL_FAILURE(peer.start());

	const std::string ruri = peer.uri("bob");
	const std::string from = a_.uri("alice");
	ASSERT_EQ(0, sipevent_subscribe(&a_.sub, a_.sock, ruri.c_str(), nullptr, from.c_str(), "presence", nullptr, 600,
			     "alice", nullptr, 0, nullptr, nullptr, false, nullptr, Party::notify_h, Party::close_h,
			     &a_, nullptr));
	ASSERT_TRUE(run_until([&] { return !peer.msgs.empty(); }));
	const struct sip_msg *sub = peer.msgs[0];

	// To and From are swapped against the SUBSCRIBE: its From, tag included, becomes the To here.
	// Together with the same Call-ID this ties the NOTIFY to the waiting subscription, and the new
	// tag n1 becomes the remote tag of the dialog. The length of 5 is that of the body "early".
	const std::string notify = "NOTIFY " + from + " SIP/2.0\r\nVia: SIP/2.0/UDP " + peer.via() +
				   ";branch=z9hG4bK-early\r\nMax-Forwards: 70\r\nTo: " + pl_str(sub->from.val) +
				   "\r\nFrom: <" + ruri + ">;tag=n1\r\nCall-ID: " + pl_str(sub->callid) +
				   "\r\nCSeq: 1 NOTIFY\r\nContact: <" + ruri +
				   ">\r\nEvent: presence\r\nSubscription-State: active;expires=120\r\nContent-Length: "
				   "5\r\n\r\nearly";
	peer.send(&a_.laddr, notify);
	ASSERT_TRUE(run_until([&] { return a_.notifies.size() == 1; }));
	EXPECT_EQ("early", a_.notifies[0]);
	EXPECT_TRUE(sipsub_subscribed(a_.sub));
	EXPECT_STREQ("n1", sip_dialog_rtag(sipsub_dialog(a_.sub)));
	// The NOTIFY's expires sets the refresh to 108 s.
	EXPECT_LE(sipsub_timer_left(a_.sub), 108000u);
	EXPECT_GT(sipsub_timer_left(a_.sub), 105000u);

	// The late response carries the same tag and so belongs to the dialog the NOTIFY has made. Its
	// 300 s replace the earlier time, which moves the refresh from 108 s to 270 s.
	peer.send(&a_.laddr, answer(sub, "202 Accepted", "n1", "Contact: <" + ruri + ">\r\nExpires: 300\r\n"));
	settle(100);
	EXPECT_LE(sipsub_timer_left(a_.sub), 270000u);
	EXPECT_GT(sipsub_timer_left(a_.sub), 265000u);
	EXPECT_EQ(0, a_.sub_closed.count);
}

// What a hostile or broken notifier, or an owner, does to our subscription,
// step by step. Whatever it does, an ended subscription waits at most 10 s
// for a final NOTIFY, a released one lets go of everything it held once the
// stack stops lingering, and its owner hears of its end at most once.
struct PeerStep {
	// The first two kinds are packets from the peer; the other three are calls by the owner and
	// leave the tag and the texts empty.
	enum Kind { Notify, Answer, Release, Terminate, Reschedule } kind;
	const char *tag;   // the peer's tag
	const char *text;  // Subscription-State value, or the status line
	const char *extra; // more header lines
	size_t req = 0;    // Answer: which of our requests (in arrival order);
			   // Reschedule: the wait in ms
};

TEST_F(SipEvent, OddSequencesNeverStrandTheSubscription)
{
	struct Case {
		const char *name;
		uint32_t expires;
		std::vector<PeerStep> steps;
	};
	const Case cases[] = {
		{"a fetch ended by a forked terminating NOTIFY, then the 2xx of another fork", 0,
			{{PeerStep::Notify, "n1", "terminated;reason=noresource", ""},
				{PeerStep::Answer, "n2", "200 OK", "Expires: 0\r\n"}}},
		{"a subscription ended by a terminating NOTIFY, then the 2xx of another fork", 600,
			{{PeerStep::Notify, "n1", "terminated;reason=rejected", ""},
				{PeerStep::Answer, "n2", "202 Accepted", "Expires: 600\r\n"}}},
		{"a subscription released before any answer, then the 2xx of one fork after the NOTIFY of another", 600,
			{{PeerStep::Release, "", "", ""}, {PeerStep::Notify, "n1", "active;expires=600", ""},
				{PeerStep::Answer, "n2", "200 OK", "Expires: 600\r\n"},
				{PeerStep::Answer, "n1", "200 OK", "Expires: 0\r\n", 1}}},
		{"a fetch waiting for its final NOTIFY, refreshed later and then ended by its owner", 0,
			{{PeerStep::Answer, "n1", "200 OK", "Expires: 0\r\n"},
				{PeerStep::Reschedule, "", "", "", 158000}, {PeerStep::Terminate, "", "", ""}}},
		{"a subscription ended by its owner, its removal granted, then refreshed by the owner", 600,
			{{PeerStep::Answer, "n1", "200 OK", "Expires: 600\r\n"}, {PeerStep::Terminate, "", "", ""},
				{PeerStep::Answer, "n1", "200 OK", "Expires: 0\r\n", 1},
				{PeerStep::Reschedule, "", "", "", 158000}}},
		{"a fetch answered, then its final NOTIFY", 0,
			{{PeerStep::Answer, "n1", "200 OK", "Expires: 0\r\n"},
				{PeerStep::Notify, "n1", "terminated;reason=timeout", ""}}},
	};

	// The handler never yields credentials. It is there so that the subscription has a reason to
	// hold owner, which is passed as its argument.
	sip_auth_h *creds = [](char **, char **, const char *, void *) -> int { return RV_EAUTH; };
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		RawPeer peer;
		ASSERT_NO_FATAL_FAILURE(peer.start());
		// The reference count of this object shows from outside whether the subscription still
		// exists: the subscription holds one reference while it lives, the test holds the other.
		void *owner = mem_zalloc(8, nullptr);
		ASSERT_NE(nullptr, owner);
		// The fixture is shared by the cases, so the counters of the previous one are reset before
		// the next subscription can report.
		a_.sub_closed = Closed{};

		const std::string ruri = peer.uri("bob");
		const std::string from = a_.uri("alice");
		ASSERT_EQ(0, sipevent_subscribe(&a_.sub, a_.sock, ruri.c_str(), nullptr, from.c_str(), "presence",
				     nullptr, c.expires, "alice", nullptr, 0, creds, owner, true, nullptr,
				     Party::notify_h, Party::close_h, &a_, nullptr))
			<< c.name;
		ASSERT_TRUE(run_until([&] { return !peer.msgs.empty(); })) << c.name;
		const struct sip_msg *sub = peer.msgs[0];

		// The peer numbers its NOTIFYs upwards, as later requests in a dialog need a higher CSeq.
		// The number also goes into the branch, so each NOTIFY is a transaction of its own and not
		// taken for a repeat.
		uint32_t cseq = 0;
		for (const PeerStep &st : c.steps) {
			const size_t seen = peer.texts.size();
			if (st.kind == PeerStep::Release) {
				a_.sub = static_cast<struct sipsub *>(mem_deref(a_.sub));
			} else if (st.kind == PeerStep::Terminate) {
				sipsub_terminate(a_.sub, 0, nullptr, nullptr);
			} else if (st.kind == PeerStep::Reschedule) {
				sipsub_reschedule(a_.sub, st.req);
			} else if (st.kind == PeerStep::Answer) {
				// Responses to our NOTIFYs arrive at the peer too and are filtered out, so that
				// st.req counts requests only. In the released case, index 0 is the SUBSCRIBE and
				// index 1 the removal, even though a response to the NOTIFY may lie between them.
				std::vector<const struct sip_msg *> reqs;
				for (const struct sip_msg *m : peer.msgs)
					if (m->req)
						reqs.push_back(m);
				// A missing request is recorded as a failure without leaving the test, so the
				// later steps and the release of owner still run.
				EXPECT_LT(st.req, reqs.size()) << c.name << ": request " << st.req << " never came";
				if (st.req >= reqs.size())
					continue;
				peer.send(&a_.laddr, answer(reqs[st.req], st.text, st.tag,
							     "Contact: <" + ruri + ">\r\n" + st.extra));
			} else {
				++cseq;
				peer.send(&a_.laddr,
					"NOTIFY " + from + " SIP/2.0\r\nVia: SIP/2.0/UDP " + peer.via() +
						";branch=z9hG4bK-n" + std::to_string(cseq) + st.tag +
						"\r\nMax-Forwards: 70\r\nTo: " + pl_str(sub->from.val) + "\r\nFrom: <" +
						ruri + ">;tag=" + st.tag + "\r\nCall-ID: " + pl_str(sub->callid) +
						"\r\nCSeq: " + std::to_string(cseq) + " NOTIFY\r\nContact: <" + ruri +
						">\r\nEvent: presence\r\nSubscription-State: " + st.text + "\r\n" +
						st.extra + "Content-Length: 0\r\n\r\n");
				// Until our answer (and whatever follows it) is out.
				ASSERT_TRUE(run_until([&] { return peer.texts.size() > seen; })) << c.name;
			}
			// This lets the stack take in the step and lets any request it causes reach the peer,
			// which a later step may want to answer by its index.
			settle(20);
		}

		if (sipsub_terminated(a_.sub)) {
			// In two of the cases a refresh is put off by 158000 ms around the end; that long wait
			// must not remain once the subscription has ended.
			EXPECT_LE(sipsub_timer_left(a_.sub), 10000u) << c.name << ": an ended subscription waits on";
		}
		a_.sub = static_cast<struct sipsub *>(mem_deref(a_.sub));
		settle(50);
		// A released subscription may still be waiting for its final NOTIFY here. This call ends
		// that wait, so a reference to owner that remains afterwards would mean a subscription
		// nobody can reach any more.
		sipevent_close_lingering(a_.sock);
		EXPECT_EQ(1u, mem_nrefs(owner)) << c.name << ": the subscription still lives";
		EXPECT_LE(a_.sub_closed.count, 1) << c.name;
		mem_deref(owner);
	}
}

// A subscription asked with expires 0 (a fetch) whose final NOTIFY never
// comes ends as asked, not as a time-out.
TEST_F(SipEvent, FetchWithoutFinalNotifyTimesOut)
{
	RawPeer peer;
	ASSERT_NO_FATAL_FAILURE(peer.start());

	const std::string ruri = peer.uri("bob");
	const std::string from = a_.uri("alice");
	ASSERT_EQ(0, sipevent_subscribe(&a_.sub, a_.sock, ruri.c_str(), nullptr, from.c_str(), "presence", nullptr, 0,
			     "alice", nullptr, 0, nullptr, nullptr, false, nullptr, Party::notify_h, Party::close_h,
			     &a_, nullptr));
	ASSERT_TRUE(run_until([&] { return !peer.msgs.empty(); }));
	peer.send(&a_.laddr, answer(peer.msgs[0], "200 OK", "n1", "Contact: <" + ruri + ">\r\nExpires: 0\r\n"));
	// The 200 alone makes the subscription count as subscribed, although nothing was granted
	// beyond the fetch. It stays open for the final NOTIFY, so no close has been reported yet.
	ASSERT_TRUE(run_until([this] { return sipsub_subscribed(a_.sub); }));
	EXPECT_EQ(0, a_.sub_closed.count);

	// The limit of 12 s lies above the 10 s an ended subscription waits at most for its final
	// NOTIFY.
	ASSERT_TRUE(run_until([this] { return a_.sub_closed.count == 1; }, 12000));
	EXPECT_EQ(RV_ETIMEDOUT, a_.sub_closed.err);
	// The peer saw just the one SUBSCRIBE: a fetch is neither refreshed nor followed by a removal.
	EXPECT_EQ(1u, peer.msgs.size());
}

// A subscription released by its owner waits for the final NOTIFY of its
// removal, holding what its credentials handler needs (a user agent); a
// stopping stack ends that wait at once.
TEST_F(SipEvent, StopEndsTheWaitForTheFinalNotify)
{
	RawPeer peer;
	ASSERT_NO_FATAL_FAILURE(peer.start());
	void *owner = mem_zalloc(8, nullptr);
	ASSERT_NE(nullptr, owner);
	sip_auth_h *creds = [](char **, char **, const char *, void *) -> int { return RV_EAUTH; };

	const std::string ruri = peer.uri("bob");
	const std::string from = a_.uri("alice");
	ASSERT_EQ(0, sipevent_subscribe(&a_.sub, a_.sock, ruri.c_str(), nullptr, from.c_str(), "presence", nullptr, 600,
			     "alice", nullptr, 0, creds, owner, true, nullptr, Party::notify_h, Party::close_h, &a_,
			     nullptr));
	ASSERT_TRUE(run_until([&] { return !peer.msgs.empty(); }));
	peer.send(&a_.laddr, answer(peer.msgs[0], "200 OK", "n1", "Contact: <" + ruri + ">\r\nExpires: 600\r\n"));
	ASSERT_TRUE(run_until([this] { return sipsub_subscribed(a_.sub); }));

	// Released: the removal goes out and is granted, no final NOTIFY comes.
	a_.sub = static_cast<struct sipsub *>(mem_deref(a_.sub));
	// The second request is the removal that the release has set off; the peer has to grant it
	// before the wait for the final NOTIFY begins.
	ASSERT_TRUE(run_until([&] { return peer.msgs.size() == 2; }));
	EXPECT_EQ("0", hdr_text(peer.msgs[1], SIP_HDR_EXPIRES));
	peer.send(&a_.laddr, answer(peer.msgs[1], "200 OK", "n1", "Contact: <" + ruri + ">\r\nExpires: 0\r\n"));
	settle(100);
	// One reference is the test's and the other belongs to the subscription, which shows that it
	// lives on after its owner let go.
	EXPECT_EQ(2u, mem_nrefs(owner));

	sipevent_close_lingering(a_.sock);
	EXPECT_EQ(1u, mem_nrefs(owner));
	// A null socket has to be accepted, so that a stack can stop without having opened one.
	sipevent_close_lingering(nullptr);
	mem_deref(owner);
}

// A fetch against our notifier: the removal grant ends in a final NOTIFY
// with reason timeout, reported to the subscriber as a normal end.
TEST_F(SipEvent, FetchGetsFinalNotify)
{
	// The notifier side only accepts the request and calls no notify, so the final NOTIFY that
	// closes the subscription comes from the library itself.
	ASSERT_EQ(0, a_.subscribe(b_, 0));
	ASSERT_TRUE(run_until([this] { return a_.sub_closed.count == 1; }));
	EXPECT_EQ(0, a_.sub_closed.err);
	EXPECT_EQ(SIPEVENT_TIMEOUT, a_.sub_closed.reason);
	// The two sides see the same end differently: the subscriber gets err 0 with the reason from
	// the NOTIFY, the notifier's owner gets a time-out.
	EXPECT_EQ(RV_ETIMEDOUT, b_.not_closed.err);
}

// REFER's implicit subscription inside an existing dialog: the notifier's
// Event carries the REFER's CSeq as id, sipfrag bodies reach the subscriber.
TEST_F(SipEvent, ReferSubscriptionFollowsSipfragNotifies)
{
	establish();

	struct sip_listener *lsnr = nullptr;
	// The handler stores what the test needs later. first keeps the notifier from establish,
	// because accepting the REFER overwrites b_.notif, and without it that notifier could no
	// longer be released.
	struct Refer {
		Party *b;
		uint32_t cseq = 0;
		struct sipnot *first = nullptr;
	} refer{&b_};
	ASSERT_EQ(0, sip_listen(
			     &lsnr, b_.sip, true,
			     [](const struct sip_msg *msg, void *arg) {
				     auto *r = static_cast<Refer *>(arg);
				     // Returning false leaves other requests to the remaining listeners, so the
				     // event socket still gets its SUBSCRIBEs.
				     if (pl_strcmp(&msg->met, "REFER"))
					     return false;
				     r->cseq = msg->cseq.num;
				     r->first = r->b->notif;
				     // The dialog of the first notifier is handed over, so the new subscription
				     // shares it instead of opening another. No event is given, and the notifier
				     // then makes one from the REFER and its CSeq number.
				     EXPECT_EQ(0,
					     sipevent_accept(&r->b->notif, r->b->sock, msg, sipnot_dialog(r->first),
						     nullptr, 202, "Accepted", 0, 600, 3600, "bob", "message/sipfrag",
						     nullptr, nullptr, false, Party::not_close_h, r->b, nullptr));
				     return true;
			     },
			     &refer));

	struct sipsub *rsub = nullptr;
	// This Party is never started and serves only as a recorder, which keeps the REFER's NOTIFYs
	// apart from those of the first subscription in a_.
	Party r;
	ASSERT_EQ(0, sipevent_drefer(&rsub, a_.sock, sipsub_dialog(a_.sub), "alice", nullptr, nullptr, false,
			     Party::notify_h, Party::close_h, &r, "Refer-To: <sip:carol@127.0.0.1>\r\n"));
	// b_.notif is already set by establish, so the CSeq is what shows that the REFER has arrived.
	// From here on b_.notify speaks for the new notifier.
	ASSERT_TRUE(run_until([&] { return refer.cseq && b_.notif; }));

	ASSERT_EQ(0, b_.notify("SIP/2.0 100 Trying\r\n", SIPEVENT_ACTIVE));
	ASSERT_TRUE(run_until([&] { return r.notifies.size() == 1; }));
	ASSERT_EQ(0, b_.notify("SIP/2.0 200 OK\r\n", SIPEVENT_TERMINATED, SIPEVENT_NORESOURCE));
	ASSERT_TRUE(run_until([&] { return r.sub_closed.count == 1; }));

	EXPECT_EQ("SIP/2.0 100 Trying\r\n", r.notifies[0]);
	EXPECT_EQ("SIP/2.0 200 OK\r\n", r.notifies[1]);
	EXPECT_EQ(0, r.sub_closed.err);
	const auto refers = a_.sent_requests("REFER");
	ASSERT_EQ(1u, refers.size());
	EXPECT_NE(std::string::npos, refers[0].find("Refer-To: <sip:carol@127.0.0.1>\r\n"));
	std::string notify_event;
	// The body type sets these NOTIFYs apart from the presence one sent by establish. The Event
	// line is cut out up to its line end, and a CSeq of 2 would have to give "Event: refer;id=2".
	for (const auto &t : b_.sent)
		if (t.rfind("NOTIFY ", 0) == 0 && t.find("message/sipfrag") != std::string::npos)
			notify_event =
				t.substr(t.find("Event: "), t.find("\r\n", t.find("Event: ")) - t.find("Event: "));
	EXPECT_EQ("Event: refer;id=" + std::to_string(refer.cseq), notify_event);
	// The first subscription goes on undisturbed.
	EXPECT_EQ(0, a_.sub_closed.count);

	mem_deref(rsub);
	mem_deref(lsnr);
	// The first notifier is released by hand, as TearDown reaches only the newer one through
	// b_.notif.
	mem_deref(refer.first);
}

} // namespace

namespace {

// Our notifier answering SIPp as a presence subscriber: pending, active
// with a body, a refresh below the minimum, and the unsubscribe.
TEST_F(SipEvent, NotifierAnswersSippSubscriber)
{
	// The scripted peer is an external program, so the test is skipped and not failed where it is
	// not installed.
	if (!sipp::installed())
		GTEST_SKIP() << "peer missing: sipp is not installed";

	b_.expires_min = 60;
	b_.on_subscribe = [this](const struct sip_msg *msg) {
		// The pending NOTIFY can only follow the accept, which creates the notifier it is sent
		// through. It has no body, and none was kept before it.
		ASSERT_EQ(0, b_.accept(msg));
		EXPECT_EQ(0, b_.notify("", SIPEVENT_PENDING));
	};

	sipp::Peer peer("subscriber.xml", 0, sa_port(&b_.laddr));
	ASSERT_TRUE(peer.started());
	// The limit is raised to 10 s because the peer is a separate process that has to start first.
	ASSERT_TRUE(run_until([this] { return b_.notif && b_.sent_requests("NOTIFY").size() == 1; }, 10000));
	EXPECT_EQ(300u, sipnot_expires(b_.notif));

	ASSERT_EQ(0, b_.notify("<presence><tuple id=\"t\"><status><basic>open</basic></status></tuple></presence>"));
	// The scenario goes through the refresh and the unsubscribe by itself, and its exit code of 0
	// says that each answer was the expected one. The checks on the notifier below need that run
	// to be over.
	EXPECT_EQ(0, peer.wait_exit());
	EXPECT_EQ(1, b_.not_closed.count);
	EXPECT_EQ(RV_ETIMEDOUT, b_.not_closed.err);
	EXPECT_TRUE(sipnot_terminated(b_.notif));
}

} // namespace

namespace {

// Kamailio's presence server as the notifier: the first NOTIFY, a refresh
// raised to its minimum by 423, and the unsubscribe with its final NOTIFY.
TEST_F(SipEvent, KamailioPresenceServer)
{
	if (!kamailio::installed() || !kamailio::has_module("presence.so"))
		GTEST_SKIP() << "peer missing: kamailio with its presence modules is not installed";
	// The peer picks the port and passes it to this function, which returns the configuration to
	// run with. The min_expires of 120 is what the test builds on, since the request below asks
	// for only 60 s.
	kamailio::Peer kam([](uint16_t port) {
		return "listen=udp:127.0.0.1:" + std::to_string(port) +
		       "\n"
		       "loadmodule \"tm.so\"\n"
		       "loadmodule \"sl.so\"\n"
		       "loadmodule \"pv.so\"\n"
		       "loadmodule \"textops.so\"\n"
		       "loadmodule \"presence.so\"\n"
		       "loadmodule \"presence_xml.so\"\n"
		       "modparam(\"presence\", \"subs_db_mode\", 0)\n"
		       "modparam(\"presence\", \"publ_cache\", 2)\n"
		       "modparam(\"presence\", \"db_url\", \"\")\n"
		       "modparam(\"presence\", \"min_expires\", 120)\n"
		       "modparam(\"presence_xml\", \"force_active\", 1)\n"
		       "modparam(\"presence_xml\", \"db_url\", \"\")\n"
		       "request_route {\n"
		       "  if (is_method(\"SUBSCRIBE\")) { handle_subscribe(); exit; }\n"
		       "  sl_send_reply(\"405\", \"Method Not Allowed\");\n"
		       "}\n";
	});
	if (!kam.ready())
		FAIL() << "kamailio did not start: " << kam.error() << kam.log();
	const uint16_t port = kam.port();

	const std::string ruri = "sip:bob@127.0.0.1:" + std::to_string(port);
	const std::string from = a_.uri("alice");
	ASSERT_EQ(0, sipevent_subscribe(&a_.sub, a_.sock, ruri.c_str(), nullptr, from.c_str(), "presence", nullptr, 60,
			     "alice", nullptr, 0, nullptr, nullptr, false, nullptr, Party::notify_h, Party::close_h,
			     &a_, nullptr));
	ASSERT_TRUE(run_until([this] { return sipsub_subscribed(a_.sub) && !a_.notifies.empty(); })) << kam.log();

	// 423 with Min-Expires 120, retried with 120 and granted.
	EXPECT_EQ(120u, sipsub_expires(a_.sub));
	const auto subs = a_.sent_requests("SUBSCRIBE");
	// The first of the two requests asked for 60 s and was refused, the second is the retry. The
	// owner was told of neither step.
	ASSERT_EQ(2u, subs.size());
	EXPECT_NE(std::string::npos, subs[1].find("Expires: 120\r\n"));
	EXPECT_EQ(0u, a_.notify_states[0].rfind("active", 0)) << a_.notify_states[0];
	// 90 % of 120 s is 108 s. The lower bound is wider than in the loopback tests, as the answers
	// come from another process.
	EXPECT_LE(sipsub_timer_left(a_.sub), 108000u);
	EXPECT_GT(sipsub_timer_left(a_.sub), 100000u);

	// A refresh inside the dialog brings another NOTIFY.
	sipsub_reschedule(a_.sub, 0);
	ASSERT_TRUE(run_until([this] { return a_.notifies.size() == 2; })) << kam.log();
	EXPECT_EQ(0, a_.sub_closed.count);

	// The unsubscribe: Expires 0, then Kamailio's terminated NOTIFY.
	a_.sub = static_cast<struct sipsub *>(mem_deref(a_.sub));
	// The final NOTIFY is looked for in the traced packets, because a released subscription no
	// longer passes it to notify_h and a_.notifies would not grow.
	ASSERT_TRUE(run_until([this] {
		for (const auto &t : a_.recv)
			if (t.rfind("NOTIFY ", 0) == 0 && t.find("Subscription-State: terminated") != std::string::npos)
				return true;
		return false;
	})) << kam.log();
	// The last SUBSCRIBE is the removal; those before it are the two opening requests and the
	// refresh.
	EXPECT_NE(std::string::npos, a_.sent_requests("SUBSCRIBE").back().find("Expires: 0\r\n"));
	EXPECT_EQ(0, a_.sub_closed.count);
}

} // namespace
