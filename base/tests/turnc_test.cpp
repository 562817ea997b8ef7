// TURN client: request contents, challenges, redirects, loops and framing
// against a scripted server; allocation, permissions, channels, relayed
// data, refused credentials and quota against coturn.
#include <base/errnum.h>
#include <base/mbuf.h>
#include <base/md5.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/stun.h>
#include <base/turn.h>
#include <base/udp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "nat_peers.h"
#include "test_support.h"

namespace {

// Runs the TURN client on a loopback socket and checks what it sends, what it hands to the
// application and what it reports. A Scripted server records incoming datagrams and replies
// through a test's lambda, a Client holds the application socket the TURN client is attached to,
// and an Alloc captures the allocation result. Tests create the server, the socket and then the
// TURN client, and pump the loop with run_until or settle until a captured value changes. The
// later tests replace the script with a real coturn process, and two tests at the end check
// framing and loop detection without sockets.
class TurnLoop : public PollLoop {};

const char kUser[] = "bob";
// Twelve characters long, a length the debug output test expects to see in place of the text.
const char kPass[] = "relay-secret";

// One request as the scripted server saw it.
struct Seen {
	uint16_t method;
	bool username, realm, nonce, mi, software, fingerprint;
	std::string nonce_text;
	// Stays 0 when the request has no LIFETIME, so 0 alone does not tell an absent attribute from
	// a zero one.
	uint32_t lifetime;
	bool mi_ok; // integrity matches MD5(user:realm:password) for "rovuzo.test"
	// Stays 0 when the request has no CHANNEL-NUMBER.
	uint16_t channel;
};

// A UDP TURN server whose answers come from a test-supplied function.
struct Scripted {
	using Answer = std::function<void(Scripted &, struct stun_msg *, const struct sa *src)>;

	// Registers this as the receive argument, so a Scripted must stay at its address while the
	// socket is open. The bound address is read back into addr for tests to pass to turnc_alloc.
	explicit Scripted(Answer a) : answer(std::move(a))
	{
		struct sa local = loopback();
		EXPECT_EQ(0, udp_listen(us.out(), &local, on_recv, this));
		EXPECT_EQ(0, udp_local_get(us, &addr));
		// The long-term credential key, here MD5 of "bob:rovuzo.test:relay-secret". The realm must
		// match the one challenge() sends, or mi_ok turns false.
		EXPECT_EQ(0, md5_printf(key, "%s:%s:%s", kUser, "rovuzo.test", kPass));
	}

	// Records a datagram, decodes it, notes which attributes it carries, then lets the test's
	// function reply. The message is released on return, so an answer may use msg only during its
	// call.
	static void on_recv(const struct sa *src, struct mbuf *mb, void *arg)
	{
		auto *s = static_cast<Scripted *>(arg);
		// Stored before decoding, so that ChannelData, which is not a STUN message, is recorded
		// too.
		s->raw.emplace_back(mbuf_buf(mb), mbuf_buf(mb) + mbuf_get_left(mb));
		struct stun_msg *msg = nullptr;
		if (stun_msg_decode(&msg, mb, nullptr))
			return;
		Seen seen = {};
		seen.method = stun_msg_method(msg);
		seen.username = stun_msg_attr(msg, STUN_ATTR_USERNAME);
		seen.realm = stun_msg_attr(msg, STUN_ATTR_REALM);
		if (auto *n = stun_msg_attr(msg, STUN_ATTR_NONCE)) {
			seen.nonce = true;
			// Copied as text because the decoded message is released at the end of this call.
			seen.nonce_text = n->v.str;
		}
		seen.mi = stun_msg_attr(msg, STUN_ATTR_MSG_INTEGRITY);
		seen.software = stun_msg_attr(msg, STUN_ATTR_SOFTWARE);
		seen.fingerprint = stun_msg_attr(msg, STUN_ATTR_FINGERPRINT);
		if (auto *lt = stun_msg_attr(msg, STUN_ATTR_LIFETIME))
			seen.lifetime = lt->v.lifetime;
		if (auto *ch = stun_msg_attr(msg, STUN_ATTR_CHANNEL_NUMBER))
			seen.channel = ch->v.channel_number;
		seen.mi_ok = seen.mi && stun_msg_chk_mi(msg, s->key, sizeof(s->key)) == 0;
		// Indications are left out of seen, so tests can count requests exactly, but they still
		// reach the answer function, which has to ignore them where no reply is due.
		if (stun_msg_class(msg) == STUN_CLASS_REQUEST)
			s->seen.push_back(seen);
		s->answer(*s, msg, src);
		mem_deref(msg);
	}

	// Sends an unsigned error response with realm and nonce, which the client needs for signing
	// its next request. Codes other than 401 get the reason text for a stale nonce. The 2 counts
	// the attribute pairs that follow and must match them.
	void challenge(struct stun_msg *msg, const struct sa *src, uint16_t code, const char *nonce)
	{
		const char *realm = "rovuzo.test";
		EXPECT_EQ(0,
			stun_ereply(STUN_PROTO_UDP, us, src, 0, msg, code, code == 401 ? "Unauthorized" : "Stale Nonce",
				nullptr, 0, false, 2, STUN_ATTR_REALM, realm, STUN_ATTR_NONCE, nonce));
	}

	// Grants an allocation, signed with the shared key. The mapped address is the source the
	// server saw; the relayed one is a fixed documentation address that only has to be reported.
	// The lifetime may differ from the requested one, which the refresh test uses to get an early
	// refresh.
	void allocated(struct stun_msg *msg, const struct sa *src, uint32_t lifetime)
	{
		struct sa relay;
		EXPECT_EQ(0, sa_set_str(&relay, "192.0.2.50", 50000));
		EXPECT_EQ(0, stun_reply(STUN_PROTO_UDP, us, src, 0, msg, key, sizeof(key), false, 3,
				     STUN_ATTR_XOR_MAPPED_ADDR, src, STUN_ATTR_XOR_RELAY_ADDR, &relay,
				     STUN_ATTR_LIFETIME, &lifetime));
	}

	// Signed success without attributes, enough for permission, channel and refresh requests in
	// TurnAllocated.
	void ok(struct stun_msg *msg, const struct sa *src)
	{
		EXPECT_EQ(0, stun_reply(STUN_PROTO_UDP, us, src, 0, msg, key, sizeof(key), false, 0));
	}

	Answer answer;
	Ref<struct udp_sock> us;
	struct sa addr = {};
	uint8_t key[MD5_SIZE];
	// Requests in arrival order.
	std::vector<Seen> seen;
	// Every datagram in arrival order, STUN or not, so its indexes differ from those of seen once
	// indications or channel frames arrive.
	std::vector<std::vector<uint8_t>> raw;
};

// What the allocation handler saw.
struct Alloc {
	// Overwrites the previous result and counts the call. Either address may be null, in which
	// case the earlier value stays; the addresses are copied because the pointers belong to the
	// caller.
	static void on_alloc(int err, uint16_t scode, const char *, const struct sa *relay, const struct sa *mapped,
		const struct stun_msg *, void *arg)
	{
		auto *a = static_cast<Alloc *>(arg);
		a->calls++;
		a->err = err;
		a->scode = scode;
		if (relay)
			a->relay = *relay;
		if (mapped)
			a->mapped = *mapped;
	}
	// Tests wait for this to leave 0, and later compare it with 1 to show that no further result
	// was reported.
	int calls = 0;
	// Starts at a value no test expects, so a check for 0 cannot pass before the handler has run.
	int err = -1;
	uint16_t scode = 0;
	struct sa relay = {};
	struct sa mapped = {};
};

// The two vectors grow together: from[i] is the source of data[i].
struct Received {
	std::vector<std::string> data;
	std::vector<struct sa> from;
};

// Sees datagrams after the TURN client has processed them, so for relayed data src is the peer,
// not the server.
void on_app(const struct sa *src, struct mbuf *mb, void *arg)
{
	auto *r = static_cast<Received *>(arg);
	r->data.emplace_back(reinterpret_cast<const char *>(mbuf_buf(mb)), mbuf_get_left(mb));
	r->from.push_back(*src);
}

// The application's socket. Its receive argument points into the object, so it must not move.
// Tests declare the turnc after it, so that the turnc is released while the socket still exists.
struct Client {
	Client()
	{
		struct sa local = loopback();
		EXPECT_EQ(0, udp_listen(us.out(), &local, on_app, &rx));
		EXPECT_EQ(0, udp_local_get(us, &addr));
	}
	Ref<struct udp_sock> us;
	struct sa addr = {};
	Received rx;
};

// Sends text from us to dst with room for the relay headers in front.
int send_text(struct udp_sock *us, const struct sa *dst, const std::string &text)
{
	struct mbuf *mb = mbuf_alloc(64 + text.size());
	// Leaves 48 bytes before the text. A channel header takes 4; a Send indication to an IPv4 peer
	// takes 20 for the STUN header, 12 for the peer address and 4 for the data header, 36 in all.
	// The 16 bytes left over at the end allow for padding.
	mb->pos = 48;
	mb->end = 48;
	EXPECT_EQ(0, mbuf_write_mem(mb, text.data(), text.size()));
	// Writing moved pos to the end; sending starts at pos, so it goes back to the first text byte.
	mb->pos = 48;
	const int err = udp_send(us, dst, mb);
	mem_deref(mb);
	return err;
}

// The server refuses everything with 401. The client first asks without credentials, then signs
// with the realm and nonce it was given, and must give up on the second 401 instead of trying a
// third time.
TEST_F(TurnLoop, ChallengeIsAnsweredOnceAndASecond401IsALoop)
{
	Scripted srv([](Scripted &s, struct stun_msg *msg, const struct sa *src) { s.challenge(msg, src, 401, "n1"); });
	Client c;
	Alloc a;
	Ref<struct turnc> t;
	ASSERT_EQ(0, turnc_alloc(t.out(), nullptr, STUN_PROTO_UDP, c.us, 0, &srv.addr, kUser, kPass, 600,
			     Alloc::on_alloc, &a));
	ASSERT_TRUE(run_until([&] { return a.calls > 0; }));
	// err stays 0 because the exchange itself worked; the server's refusal is carried by scode.
	EXPECT_EQ(0, a.err);
	EXPECT_EQ(401, a.scode);
	ASSERT_EQ(2u, srv.seen.size());

	const Seen &first = srv.seen[0];
	EXPECT_EQ(STUN_METHOD_ALLOCATE, first.method);
	EXPECT_FALSE(first.username || first.realm || first.nonce || first.mi);
	EXPECT_TRUE(first.software);
	EXPECT_EQ(600u, first.lifetime);

	const Seen &second = srv.seen[1];
	EXPECT_TRUE(second.username && second.realm && second.nonce && second.mi);
	EXPECT_TRUE(second.mi_ok) << "key is MD5(user:realm:password)";
	EXPECT_FALSE(second.fingerprint);
	EXPECT_EQ("n1", second.nonce_text);
	EXPECT_FALSE(turnc_allocated(t));
}

TEST_F(TurnLoop, ErrorResponsesAreReportedOrFollowed)
{
	// One response script with the expected handler result and the number of requests the server
	// should have seen.
	struct Case {
		const char *name;
		std::function<void(Scripted &, struct stun_msg *, const struct sa *)> answer;
		int err;
		uint16_t scode;
		size_t requests;
	};
	const Case cases[] = {
		{"quota",
			[](Scripted &s, struct stun_msg *m, const struct sa *src) {
				// A quota error is final: no retry, and the code is passed on with err 0.
				EXPECT_EQ(0, stun_ereply(STUN_PROTO_UDP, s.us, src, 0, m, 486,
						     "Allocation Quota Reached", nullptr, 0, false, 0));
			},
			0, 486, 1},
		{"challenge without nonce",
			[](Scripted &s, struct stun_msg *m, const struct sa *src) {
				// Without a nonce no signed retry can be built, so this is a protocol error; the
				// 401 is still passed on.
				const char *realm = "rovuzo.test";
				EXPECT_EQ(0, stun_ereply(STUN_PROTO_UDP, s.us, src, 0, m, 401, "Unauthorized", nullptr,
						     0, false, 1, STUN_ATTR_REALM, realm));
			},
			RV_EPROTO, 401, 1},
		{"success without relayed address",
			[](Scripted &s, struct stun_msg *m, const struct sa *src) {
				// A success that lacks the relayed address is useless to the caller, so it is
				// reported as a protocol error with no status code.
				EXPECT_EQ(0, stun_reply(STUN_PROTO_UDP, s.us, src, 0, m, nullptr, 0, false, 1,
						     STUN_ATTR_XOR_MAPPED_ADDR, src));
			},
			RV_EPROTO, 0, 1},
		{"300 without alternate",
			[](Scripted &s, struct stun_msg *m, const struct sa *src) {
				// With no address to move to, the 300 is reported like other refusals.
				EXPECT_EQ(0, stun_ereply(STUN_PROTO_UDP, s.us, src, 0, m, 300, "Try Alternate", nullptr,
						     0, false, 0));
			},
			0, 300, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// New server, socket and result for each row, so the counts start from zero.
		Scripted srv(c.answer);
		Client cl;
		Alloc a;
		Ref<struct turnc> t;
		ASSERT_EQ(0, turnc_alloc(t.out(), nullptr, STUN_PROTO_UDP, cl.us, 0, &srv.addr, kUser, kPass, 600,
				     Alloc::on_alloc, &a));
		ASSERT_TRUE(run_until([&] { return a.calls > 0; }));
		// Gives a second report or an unwanted retry time to show up before the counts are
		// checked.
		settle(20);
		EXPECT_EQ(1, a.calls);
		EXPECT_EQ(c.err, a.err);
		EXPECT_EQ(c.scode, a.scode);
		EXPECT_EQ(c.requests, srv.seen.size());
	}
}

// The first server answers with 300 and the address of the second, which then challenges and
// allocates. The second is built first because the first one's script captures its address.
TEST_F(TurnLoop, RedirectOverUdpMovesToTheAlternateServer)
{
	Scripted second([](Scripted &s, struct stun_msg *msg, const struct sa *src) {
		if (!stun_msg_attr(msg, STUN_ATTR_NONCE))
			s.challenge(msg, src, 401, "n2");
		else
			s.allocated(msg, src, 600);
	});
	const struct sa alt = second.addr;
	Scripted first([alt](Scripted &s, struct stun_msg *msg, const struct sa *src) {
		EXPECT_EQ(0, stun_ereply(STUN_PROTO_UDP, s.us, src, 0, msg, 300, "Try Alternate", nullptr, 0, false, 1,
				     STUN_ATTR_ALT_SERVER, &alt));
	});
	Client c;
	Alloc a;
	Ref<struct turnc> t;
	ASSERT_EQ(0, turnc_alloc(t.out(), nullptr, STUN_PROTO_UDP, c.us, 0, &first.addr, kUser, kPass, 600,
			     Alloc::on_alloc, &a));
	ASSERT_TRUE(run_until([&] { return a.calls > 0; }));
	EXPECT_EQ(0, a.err);
	EXPECT_EQ(0, a.scode);
	EXPECT_EQ(1u, first.seen.size());
	// One request without credentials and one signed: the client goes through the challenge again
	// at the new server.
	EXPECT_EQ(2u, second.seen.size());
	EXPECT_TRUE(turnc_allocated(t));

	// Data from the previous server is still taken as the server's.
	std::string text = "from-old-server";
	struct mbuf *mb = mbuf_alloc(64);
	EXPECT_EQ(0, mbuf_write_str(mb, text.c_str()));
	mb->pos = 0;
	// Sent from the first server's socket so that its source is the address the client has left.
	// Read as ChannelData, the text would begin with channel number 0x6672, which is not bound.
	ASSERT_EQ(0, udp_send(first.us, &c.addr, mb));
	mem_deref(mb);
	settle(50);
	EXPECT_TRUE(c.rx.data.empty()) << "garbage from a server address is dropped";
}

// Follows one allocation through its refresh. The expected requests are a bare Allocate, a signed
// Allocate, a Refresh with nonce n1 that gets 438, and a Refresh with n2 that succeeds.
TEST_F(TurnLoop, RefreshAtThreeQuartersOfTheLifetimeTakesAStaleNonce)
{
	int refreshes = 0;
	Scripted srv([&](Scripted &s, struct stun_msg *msg, const struct sa *src) {
		if (!stun_msg_attr(msg, STUN_ATTR_NONCE)) {
			s.challenge(msg, src, 401, "n1");
		} else if (stun_msg_method(msg) == STUN_METHOD_ALLOCATE) {
			// Grants 2 s although 600 were requested, so the refresh falls due after 1.5 s.
			s.allocated(msg, src, 2);
		} else if (stun_msg_method(msg) == STUN_METHOD_REFRESH) {
			if (++refreshes == 1) {
				s.challenge(msg, src, 438, "n2");
			} else {
				// A long lifetime this time, so that no further refresh disturbs the request
				// count.
				uint32_t lt = 600;
				EXPECT_EQ(0, stun_reply(STUN_PROTO_UDP, s.us, src, 0, msg, s.key, sizeof(s.key), false,
						     1, STUN_ATTR_LIFETIME, &lt));
			}
		}
	});
	Client c;
	Alloc a;
	Ref<struct turnc> t;
	ASSERT_EQ(0, turnc_alloc(t.out(), nullptr, STUN_PROTO_UDP, c.us, 0, &srv.addr, kUser, kPass, 600,
			     Alloc::on_alloc, &a));
	ASSERT_TRUE(run_until([&] { return a.calls > 0; }));
	ASSERT_EQ(0, a.err);
	const uint64_t t0 = tmr_jiffies();
	ASSERT_TRUE(run_until([&] { return refreshes == 2; }, 5000));
	const uint64_t took = tmr_jiffies() - t0;
	// The exact point is 1500 ms; the limit leaves 100 ms for timer and clock differences.
	EXPECT_GE(took, 1400u) << "three quarters of 2 s";
	// Lets the client process the last response, so that a wrongly reported refresh would show in
	// a.calls.
	settle(50);

	ASSERT_EQ(4u, srv.seen.size());
	EXPECT_EQ(STUN_METHOD_REFRESH, srv.seen[3].method);
	EXPECT_EQ("n2", srv.seen[3].nonce_text) << "the stale nonce was replaced";
	EXPECT_TRUE(srv.seen[3].mi_ok);
	EXPECT_EQ(1, a.calls) << "successful refreshes are not reported";

	// Releasing deallocates: a Refresh with lifetime 0.
	t.reset();
	ASSERT_TRUE(run_until([&] { return srv.seen.size() == 5; }));
	EXPECT_EQ(STUN_METHOD_REFRESH, srv.seen[4].method);
	EXPECT_EQ(0u, srv.seen[4].lifetime);
}

// An allocated client against a server that grants every request.
class TurnAllocated : public TurnLoop {
protected:
	// Takes the client through the challenge to a granted allocation, then clears both records, so
	// that index 0 is the first thing a test body causes.
	void SetUp() override
	{
		TurnLoop::SetUp();
		srv_ = std::make_unique<Scripted>([](Scripted &s, struct stun_msg *msg, const struct sa *src) {
			// Send indications arrive here too and must not be answered.
			if (stun_msg_class(msg) != STUN_CLASS_REQUEST)
				return;
			if (!stun_msg_attr(msg, STUN_ATTR_NONCE))
				s.challenge(msg, src, 401, "n1");
			else if (stun_msg_method(msg) == STUN_METHOD_ALLOCATE)
				s.allocated(msg, src, 600);
			else
				s.ok(msg, src);
		});
		c_ = std::make_unique<Client>();
		ASSERT_EQ(0, turnc_alloc(t_.out(), nullptr, STUN_PROTO_UDP, c_->us, 0, &srv_->addr, kUser, kPass, 600,
				     Alloc::on_alloc, &a_));
		ASSERT_TRUE(run_until([&] { return a_.calls > 0; }));
		ASSERT_EQ(0, a_.err);
		srv_->seen.clear();
		srv_->raw.clear();
	}
	// Order matters: the TURN client goes first, while its socket and the server still exist, and
	// the loop is shut down last.
	void TearDown() override
	{
		t_.reset();
		c_.reset();
		srv_.reset();
		TurnLoop::TearDown();
	}

	std::unique_ptr<Scripted> srv_;
	std::unique_ptr<Client> c_;
	Alloc a_;
	Ref<struct turnc> t_;
};

// Binds a channel, checks the frame bytes in both directions, then binds new peers until the
// numbers are used up.
TEST_F(TurnAllocated, ChannelFramesAndNumbers)
{
	struct sa peer;
	EXPECT_EQ(0, sa_set_str(&peer, "192.0.2.60", 6000));
	bool ready = false;
	ASSERT_EQ(0, turnc_add_chan(
			     t_, &peer, [](void *arg) { *static_cast<bool *>(arg) = true; }, &ready));
	// A second bind for the same peer succeeds without another request; the count of one below
	// confirms it.
	EXPECT_EQ(0, turnc_add_chan(t_, &peer, nullptr, nullptr)) << "bound already";
	ASSERT_TRUE(run_until([&] { return ready; }));
	ASSERT_EQ(1u, srv_->seen.size());
	EXPECT_EQ(STUN_METHOD_CHANBIND, srv_->seen[0].method);
	EXPECT_EQ(TURN_CHAN_FIRST, srv_->seen[0].channel);
	EXPECT_EQ(TURN_CHAN_FIRST, turnc_chan_numb(turnc_chan_find_peer(t_, &peer)));

	// 5 bytes to the channel peer: a 9-byte datagram over UDP.
	srv_->raw.clear();
	ASSERT_EQ(0, send_text(c_->us, &peer, "hello"));
	ASSERT_TRUE(run_until([&] { return !srv_->raw.empty(); }));
	// Channel number 0x4000, length 0x0005, then the text: 4 + 5 = 9 bytes, with no padding over
	// UDP.
	const std::vector<uint8_t> want = {0x40, 0x00, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'};
	EXPECT_EQ(want, srv_->raw[0]);

	// ChannelData from the server arrives with the peer as the source.
	const uint8_t frame[] = {0x40, 0x00, 0x00, 0x03, 'a', 'b', 'c', 0x00};
	struct mbuf *mb = mbuf_alloc(16);
	EXPECT_EQ(0, mbuf_write_mem(mb, frame, sizeof(frame)));
	mb->pos = 0;
	ASSERT_EQ(0, udp_send(srv_->us, &c_->addr, mb));
	mem_deref(mb);
	ASSERT_TRUE(run_until([&] { return !c_->rx.data.empty(); }));
	EXPECT_EQ("abc", c_->rx.data[0]);
	EXPECT_TRUE(sa_cmp(&peer, &c_->rx.from[0], SA_ALL));

	// Numbers run out after 0x7ffe.
	int err = 0;
	// Each port is a new peer. Numbers 0x4000 to 0x7ffe are 16383 in all and one is taken, so
	// ports 7000 to 23381 succeed and 23382 fails; the port never wraps round to a peer used
	// before.
	for (uint32_t port = 7000; !err; port++) {
		struct sa p;
		EXPECT_EQ(0, sa_set_str(&p, "192.0.2.61", static_cast<uint16_t>(port & 0xffff)));
		err = turnc_add_chan(t_, &p, nullptr, nullptr);
		if (!err) {
			EXPECT_LE(turnc_chan_numb(turnc_chan_find_peer(t_, &p)), TURN_CHAN_LAST);
		}
	}
	EXPECT_EQ(RV_ERANGE, err);
	EXPECT_EQ(TURN_CHAN_LAST, turnc_chan_numb(turnc_chan_find_numb(t_, TURN_CHAN_LAST)));
}

TEST_F(TurnAllocated, ReleasedWhileAnotherThreadSendsThroughItsChannel)
{
	// A media thread keeps sending to a channel peer while this thread
	// releases the client: no send may read its tables while they are
	// cleared or after they are freed (the sanitizer builds check).
	struct sa peer;
	EXPECT_EQ(0, sa_set_str(&peer, "192.0.2.65", 6500));
	bool ready = false;
	ASSERT_EQ(0, turnc_add_chan(
			     t_, &peer, [](void *arg) { *static_cast<bool *>(arg) = true; }, &ready));
	ASSERT_TRUE(run_until([&] { return ready; }));

	std::atomic<bool> stop{false};
	std::atomic<int> sent{0};
	std::thread tx([&] {
		// The result of each send is ignored: once the client is gone, the text goes to the peer
		// address directly and may fail.
		while (!stop) {
			(void)send_text(c_->us, &peer, "media");
			sent++;
		}
	});
	// Makes sure the other thread is already sending through the channel when the release begins.
	while (sent < 100)
		std::this_thread::yield();
	t_.reset();
	const int after = sent.load();
	// Another hundred sends after the release, to exercise the path once the client's memory is
	// gone.
	while (sent < after + 100)
		std::this_thread::yield();
	stop = true;
	// Joined before TearDown, which closes the socket the thread uses.
	tx.join();
}

// Sends to a peer without a channel, then to a second port of that peer, then from a buffer with
// no headroom.
TEST_F(TurnAllocated, SendIndicationIsPrecededByAPermission)
{
	struct sa peer;
	EXPECT_EQ(0, sa_set_str(&peer, "192.0.2.70", 7000));
	ASSERT_EQ(0, send_text(c_->us, &peer, "data"));
	// Two datagrams are expected: the permission request and the indication. Only the first
	// appears in seen.
	ASSERT_TRUE(run_until([&] { return srv_->raw.size() >= 2; }));
	ASSERT_FALSE(srv_->seen.empty());
	EXPECT_EQ(STUN_METHOD_CREATEPERM, srv_->seen[0].method);
	EXPECT_TRUE(srv_->seen[0].mi_ok);
	EXPECT_TRUE(turnc_perm_exists(t_, &peer));

	// The second datagram is the Send indication with the peer and data.
	struct mbuf *mb = mbuf_alloc(srv_->raw[1].size());
	EXPECT_EQ(0, mbuf_write_mem(mb, srv_->raw[1].data(), srv_->raw[1].size()));
	mb->pos = 0;
	struct stun_msg *msg = nullptr;
	ASSERT_EQ(0, stun_msg_decode(&msg, mb, nullptr));
	EXPECT_EQ(STUN_METHOD_SEND, stun_msg_method(msg));
	EXPECT_EQ(STUN_CLASS_INDICATION, stun_msg_class(msg));
	struct stun_attr *xpa = stun_msg_attr(msg, STUN_ATTR_XOR_PEER_ADDR);
	struct stun_attr *data = stun_msg_attr(msg, STUN_ATTR_DATA);
	ASSERT_TRUE(xpa && data);
	EXPECT_TRUE(sa_cmp(&peer, &xpa->v.sa, SA_ALL));
	EXPECT_EQ("data", std::string(reinterpret_cast<const char *>(data->v.data.buf + data->v.data.pos),
				  data->v.data.end - data->v.data.pos));
	mem_deref(msg);
	mem_deref(mb);

	// Another port of the same address needs no new permission.
	srv_->seen.clear();
	// Permissions are kept by address without port, so 7001 is covered by the one created for
	// 7000.
	struct sa peer2 = peer;
	sa_set_port(&peer2, 7001);
	ASSERT_EQ(0, send_text(c_->us, &peer2, "more"));
	settle(50);
	EXPECT_TRUE(srv_->seen.empty());

	// Without room for the indication the datagram goes straight out.
	Ref<struct udp_sock> direct;
	Received drx;
	struct sa local = loopback();
	ASSERT_EQ(0, udp_listen(direct.out(), &local, on_app, &drx));
	struct sa daddr;
	ASSERT_EQ(0, udp_local_get(direct, &daddr));
	// The text starts at offset 0, unlike in send_text, so there is nowhere to put a header. The
	// target is a real loopback socket so that direct delivery can be observed.
	mb = mbuf_alloc(16);
	EXPECT_EQ(0, mbuf_write_str(mb, "raw"));
	mb->pos = 0;
	ASSERT_EQ(0, udp_send(c_->us, &daddr, mb));
	mem_deref(mb);
	ASSERT_TRUE(run_until([&] { return !drx.data.empty(); }));
	EXPECT_EQ("raw", drx.data[0]);
}

// Calls turnc_recv directly to see its error code, which a datagram sent through the socket would
// not show. The last part goes through the socket, from an address that is not the server's.
TEST_F(TurnAllocated, ReceivedFramesAreUnwrappedOrRefused)
{
	struct sa peer;
	EXPECT_EQ(0, sa_set_str(&peer, "192.0.2.80", 8000));
	bool ready = false;
	ASSERT_EQ(0, turnc_add_chan(
			     t_, &peer, [](void *arg) { *static_cast<bool *>(arg) = true; }, &ready));
	ASSERT_TRUE(run_until([&] { return ready; }));

	const uint8_t tid[STUN_TID_SIZE] = {9};
	// build writes one frame at the start of an empty buffer; data is compared only when err is 0.
	struct Case {
		const char *name;
		std::function<void(struct mbuf *)> build;
		int err;
		std::string data;
	};
	struct mbuf payload;
	// A stack buffer header pointing at static text: it is not from mbuf_alloc and must not be
	// released with mem_deref. The size of 3 leaves out the terminating zero.
	mbuf_init(&payload);
	static const char abc[] = "xyz";
	payload.buf = (uint8_t *)abc;
	payload.size = 3;
	payload.end = 3;
	const Case cases[] = {
		{"data indication",
			[&](struct mbuf *mb) {
				EXPECT_EQ(0, stun_msg_encode(mb, STUN_METHOD_DATA, STUN_CLASS_INDICATION, tid, nullptr,
						     nullptr, 0, false, 0, 2, STUN_ATTR_XOR_PEER_ADDR, &peer,
						     STUN_ATTR_DATA, &payload));
			},
			0, "xyz"},
		{"data indication without data",
			[&](struct mbuf *mb) {
				EXPECT_EQ(0, stun_msg_encode(mb, STUN_METHOD_DATA, STUN_CLASS_INDICATION, tid, nullptr,
						     nullptr, 0, false, 0, 1, STUN_ATTR_XOR_PEER_ADDR, &peer));
			},
			RV_EPROTO, ""},
		{"data indication without peer",
			[&](struct mbuf *mb) {
				EXPECT_EQ(0, stun_msg_encode(mb, STUN_METHOD_DATA, STUN_CLASS_INDICATION, tid, nullptr,
						     nullptr, 0, false, 0, 1, STUN_ATTR_DATA, &payload));
			},
			RV_EPROTO, ""},
		{"binding request",
			[&](struct mbuf *mb) {
				// A valid STUN message, but not one a client expects from its server, so it gets a
				// different error from malformed input.
				EXPECT_EQ(0, stun_msg_encode(mb, STUN_METHOD_BINDING, STUN_CLASS_REQUEST, tid, nullptr,
						     nullptr, 0, false, 0, 0));
			},
			RV_ENOSYS, ""},
		{"channel data",
			[](struct mbuf *mb) {
				// Four header bytes and two of data. The escape \x02 ends there because 'o' is not
				// a hex digit; text starting with a to f would be swallowed into it.
				EXPECT_EQ(0, mbuf_write_mem(mb, (const uint8_t *)"\x40\x00\x00\x02ok", 6));
			},
			0, "ok"},
		{"channel data padded",
			[](struct mbuf *mb) {
				EXPECT_EQ(0, mbuf_write_mem(mb, (const uint8_t *)"\x40\x00\x00\x02ok\0\0", 8));
			},
			0, "ok"},
		{"unknown channel",
			[](struct mbuf *mb) {
				// Channel 0x4001 was never bound; the peer above has 0x4000.
				EXPECT_EQ(0, mbuf_write_mem(mb, (const uint8_t *)"\x40\x01\x00\x02ok", 6));
			},
			RV_EBADMSG, ""},
		{"length beyond the frame",
			[](struct mbuf *mb) {
				// The header claims 9 bytes but only 2 follow.
				EXPECT_EQ(0, mbuf_write_mem(mb, (const uint8_t *)"\x40\x00\x00\x09ok", 6));
			},
			RV_EBADMSG, ""},
		{"short", [](struct mbuf *mb) { EXPECT_EQ(0, mbuf_write_mem(mb, (const uint8_t *)"\x40\x00", 2)); },
			RV_EBADMSG, ""},
	};
	for (const auto &c : cases) {
		struct mbuf *mb = mbuf_alloc(128);
		c.build(mb);
		mb->pos = 0;
		// A new copy for each row, because a successful call replaces the source with the peer's
		// address.
		struct sa src = srv_->addr;
		EXPECT_EQ(c.err, turnc_recv(t_, &src, mb)) << c.name;
		if (!c.err) {
			EXPECT_EQ(c.data, std::string(reinterpret_cast<const char *>(mbuf_buf(mb)), mbuf_get_left(mb)))
				<< c.name;
			EXPECT_TRUE(sa_cmp(&src, &peer, SA_ALL)) << c.name;
		}
		mem_deref(mb);
	}

	// A Data indication from another address passes up untouched.
	Ref<struct udp_sock> other;
	struct sa local = loopback();
	ASSERT_EQ(0, udp_listen(other.out(), &local, nullptr, nullptr));
	struct sa oaddr;
	ASSERT_EQ(0, udp_local_get(other, &oaddr));
	struct mbuf *mb = mbuf_alloc(128);
	cases[0].build(mb);
	const size_t len = mb->end;
	mb->pos = 0;
	ASSERT_EQ(0, udp_send(other, &c_->addr, mb));
	mem_deref(mb);
	ASSERT_TRUE(run_until([&] { return !c_->rx.data.empty(); }));
	// The whole STUN message arrives, headers included, with the sender as its source: only frames
	// from a server address are unwrapped.
	EXPECT_EQ(len, c_->rx.data[0].size());
	EXPECT_TRUE(sa_cmp(&oaddr, &c_->rx.from[0], SA_ALL));
}

// Encodes a header and reads it back. Decoding moves past the four bytes, so a second decode finds
// an empty buffer and returns RV_ENOENT.
TEST(TurnFraming, ChannelHeader)
{
	struct mbuf *mb = mbuf_alloc(8);
	const struct chan_hdr hdr = {0x4001, 5};
	EXPECT_EQ(RV_EINVAL, turnc_chan_hdr_encode(nullptr, mb));
	EXPECT_EQ(RV_EINVAL, turnc_chan_hdr_encode(&hdr, nullptr));
	ASSERT_EQ(0, turnc_chan_hdr_encode(&hdr, mb));
	mb->pos = 0;
	struct chan_hdr back = {};
	EXPECT_EQ(RV_EINVAL, turnc_chan_hdr_decode(nullptr, mb));
	ASSERT_EQ(0, turnc_chan_hdr_decode(&back, mb));
	EXPECT_EQ(0x4001, back.nr);
	EXPECT_EQ(5, back.len);
	EXPECT_EQ(RV_ENOENT, turnc_chan_hdr_decode(&back, mb)) << "nothing left";
	mem_deref(mb);
}

// A status counts as a loop when it directly repeats the one before. 401, 438, 401 is therefore
// allowed, as a stale nonce may come between two challenges.
TEST(TurnLoopState, RepeatsAndLimits)
{
	struct turnc_loop ls = {};
	EXPECT_FALSE(turnc_request_loops(&ls, 401));
	EXPECT_TRUE(turnc_request_loops(&ls, 401)) << "the same status twice";
	EXPECT_FALSE(turnc_request_loops(&ls, 0)) << "success resets";
	EXPECT_FALSE(turnc_request_loops(&ls, 401));
	EXPECT_FALSE(turnc_request_loops(&ls, 438));
	EXPECT_FALSE(turnc_request_loops(&ls, 401));
	turnc_loopstate_reset(&ls);
	// Redirects may repeat, so they are bounded by a count instead: fifteen pass and the next is
	// refused.
	for (int i = 0; i < 15; i++)
		EXPECT_FALSE(turnc_request_loops(&ls, 300)) << "redirect " << i;
	EXPECT_TRUE(turnc_request_loops(&ls, 300)) << "the sixteenth redirect";
}

TEST_F(TurnLoop, AllocateArguments)
{
	Client c;
	struct sa srv = loopback(3478);
	Alloc a;
	// Shared by the failing calls below; it must still be null after them, which also means there
	// is nothing to release.
	struct turnc *t = nullptr;
	EXPECT_EQ(RV_EINVAL,
		turnc_alloc(nullptr, nullptr, STUN_PROTO_UDP, c.us, 0, &srv, kUser, kPass, 600, Alloc::on_alloc, &a));
	EXPECT_EQ(RV_EINVAL,
		turnc_alloc(&t, nullptr, STUN_PROTO_UDP, nullptr, 0, &srv, kUser, kPass, 600, Alloc::on_alloc, &a));
	EXPECT_EQ(RV_EINVAL,
		turnc_alloc(&t, nullptr, STUN_PROTO_UDP, c.us, 0, nullptr, kUser, kPass, 600, Alloc::on_alloc, &a));
	EXPECT_EQ(RV_EINVAL,
		turnc_alloc(&t, nullptr, STUN_PROTO_UDP, c.us, 0, &srv, nullptr, kPass, 600, Alloc::on_alloc, &a));
	EXPECT_EQ(RV_EINVAL,
		turnc_alloc(&t, nullptr, STUN_PROTO_UDP, c.us, 0, &srv, kUser, nullptr, 600, Alloc::on_alloc, &a));
	EXPECT_EQ(RV_EINVAL, turnc_alloc(&t, nullptr, STUN_PROTO_UDP, c.us, 0, &srv, kUser, kPass, 600, nullptr, &a));
	EXPECT_EQ(RV_EPROTONOSUPPORT,
		turnc_alloc(&t, nullptr, 132, c.us, 0, &srv, kUser, kPass, 600, Alloc::on_alloc, &a));
	EXPECT_EQ(nullptr, t);
	EXPECT_EQ(RV_EINVAL, turnc_add_chan(nullptr, &srv, nullptr, nullptr));
	EXPECT_EQ(RV_EINVAL, turnc_send(nullptr, &srv, nullptr));
}

// The server never answers, so the client is printed while its first request is pending.
TEST_F(TurnLoop, DebugOutputHidesTheCredentials)
{
	Scripted srv([](Scripted &, struct stun_msg *, const struct sa *) {});
	Client c;
	Alloc a;
	Ref<struct turnc> t;
	ASSERT_EQ(0, turnc_alloc(t.out(), nullptr, STUN_PROTO_UDP, c.us, 0, &srv.addr, kUser, kPass, 600,
			     Alloc::on_alloc, &a));
	char buf[512];
	// %H takes two arguments, a print function and the object handed to it.
	ASSERT_GT(base_snprintf(buf, sizeof(buf), "%H", turnc_debug, t.p), 0);
	const std::string out = buf;
	EXPECT_EQ(std::string::npos, out.find(kPass)) << out;
	EXPECT_NE(std::string::npos, out.find("password=(12 chars)")) << out;
}

// Against coturn.

class CoturnRelay : public TurnLoop {
protected:
	void start(const std::vector<std::string> &extra = {})
	{
		if (!natpeer::Coturn::installed())
			GTEST_SKIP() << "peer missing: turnserver (package coturn) is not installed";
		// coturn moves to another port when its UDP or TCP port is taken.
		coturn_ = std::make_unique<natpeer::Coturn>("127.0.0.1", 0, extra);
		ASSERT_TRUE(coturn_->ready()) << coturn_->error();
		// The port is only known once the server runs, since 0 was passed to it.
		srv_ = coturn_->addr();
	}
	void TearDown() override
	{
		coturn_.reset();
		TurnLoop::TearDown();
	}
	std::unique_ptr<natpeer::Coturn> coturn_;
	struct sa srv_ = {};
};

// Exchanges text with three plain sockets that know nothing of TURN: one through indications, one
// through a channel and one first addressed from another thread.
TEST_F(CoturnRelay, RelaysThroughPermissionsAndChannels)
{
	start();
	Client c;
	Alloc a;
	Ref<struct turnc> t;
	ASSERT_EQ(0, turnc_alloc(t.out(), nullptr, STUN_PROTO_UDP, c.us, 0, &srv_, natpeer::Coturn::user,
			     natpeer::Coturn::password, 600, Alloc::on_alloc, &a));
	ASSERT_TRUE(run_until([&] { return a.calls > 0; }));
	ASSERT_EQ(0, a.err);
	ASSERT_EQ(0, a.scode);
	// There is no address translation on loopback, so the server sees the client's own address.
	EXPECT_TRUE(sa_cmp(&a.mapped, &c.addr, SA_ALL));
	const struct sa relay = a.relay;

	// A peer reached through Send and Data indications.
	Client p1;
	ASSERT_EQ(0, send_text(c.us, &p1.addr, "to-p1"));
	ASSERT_TRUE(run_until([&] { return !p1.rx.data.empty(); })) << "the permission lets the data through";
	EXPECT_EQ("to-p1", p1.rx.data[0]);
	EXPECT_TRUE(sa_cmp(&relay, &p1.rx.from[0], SA_ALL));
	// The peer answers to the relayed address. This gets through because sending to the peer has
	// already created its permission.
	ASSERT_EQ(0, send_text(p1.us, &relay, "from-p1"));
	ASSERT_TRUE(run_until([&] { return !c.rx.data.empty(); }));
	EXPECT_EQ("from-p1", c.rx.data[0]);
	EXPECT_TRUE(sa_cmp(&p1.addr, &c.rx.from[0], SA_ALL));

	// A peer with a channel.
	Client p2;
	bool ready = false;
	ASSERT_EQ(0, turnc_add_chan(
			     t, &p2.addr, [](void *arg) { *static_cast<bool *>(arg) = true; }, &ready));
	ASSERT_TRUE(run_until([&] { return ready; }));
	ASSERT_EQ(0, send_text(c.us, &p2.addr, "to-p2"));
	ASSERT_TRUE(run_until([&] { return !p2.rx.data.empty(); }));
	EXPECT_EQ("to-p2", p2.rx.data[0]);
	ASSERT_EQ(0, send_text(p2.us, &relay, "from-p2"));
	// Index 0 still holds the text from the first peer.
	ASSERT_TRUE(run_until([&] { return c.rx.data.size() == 2; }));
	EXPECT_EQ("from-p2", c.rx.data[1]);
	EXPECT_TRUE(sa_cmp(&p2.addr, &c.rx.from[1], SA_ALL));

	// A third peer, first reached from another thread: held until the
	// permission has been asked for on this one.
	Client p3;
	struct sa p3addr = p3.addr;
	std::thread th([&] { EXPECT_EQ(0, send_text(c.us, &p3addr, "to-p3")); });
	// The thread ends before the loop runs again, so delivery depends on the work left for this
	// thread's loop.
	th.join();
	ASSERT_TRUE(run_until([&] { return !p3.rx.data.empty(); }));
	EXPECT_EQ("to-p3", p3.rx.data[0]);
	EXPECT_EQ(1, a.calls) << "nothing failed";
}

// The real server's version of the loop test: the signed request is refused with another 401,
// which is reported with err 0.
TEST_F(CoturnRelay, RefusedCredentialsAreReportedAs401)
{
	start();
	Client c;
	Alloc a;
	Ref<struct turnc> t;
	ASSERT_EQ(0, turnc_alloc(t.out(), nullptr, STUN_PROTO_UDP, c.us, 0, &srv_, natpeer::Coturn::user,
			     "not-the-password", 600, Alloc::on_alloc, &a));
	ASSERT_TRUE(run_until([&] { return a.calls > 0; }));
	EXPECT_EQ(0, a.err);
	EXPECT_EQ(401, a.scode);
	EXPECT_FALSE(turnc_allocated(t));
}

TEST_F(CoturnRelay, QuotaIsReportedAndReleasingFreesTheAllocation)
{
	// Allows one allocation per user, so the second client, with the same user name, must be
	// refused.
	start({"--user-quota=1"});
	Client c1, c2, c3;
	Alloc a1, a2;
	Ref<struct turnc> t1, t2;
	ASSERT_EQ(0, turnc_alloc(t1.out(), nullptr, STUN_PROTO_UDP, c1.us, 0, &srv_, natpeer::Coturn::user,
			     natpeer::Coturn::password, 600, Alloc::on_alloc, &a1));
	ASSERT_TRUE(run_until([&] { return a1.calls > 0; }));
	ASSERT_EQ(0, a1.scode);

	ASSERT_EQ(0, turnc_alloc(t2.out(), nullptr, STUN_PROTO_UDP, c2.us, 0, &srv_, natpeer::Coturn::user,
			     natpeer::Coturn::password, 600, Alloc::on_alloc, &a2));
	ASSERT_TRUE(run_until([&] { return a2.calls > 0; }));
	EXPECT_EQ(0, a2.err);
	EXPECT_EQ(TURN_STATUS_ALLOC_QUOTA, a2.scode);

	// The released allocation sends its Refresh with lifetime 0; coturn
	// frees the quota a moment later (without it, only after 600 s).
	t1.reset();
	bool freed = false;
	// At least 30 x 300 ms = 9 s of waiting, far less than the 600 s lifetime, so a freed quota
	// must come from the release and not from expiry.
	for (int i = 0; i < 30 && !freed; i++) {
		settle(300);
		Alloc a3;
		// Declared after its result object and released at the end of each round, so that the next
		// round can use the same socket.
		Ref<struct turnc> t3;
		ASSERT_EQ(0, turnc_alloc(t3.out(), nullptr, STUN_PROTO_UDP, c3.us, 0, &srv_, natpeer::Coturn::user,
				     natpeer::Coturn::password, 600, Alloc::on_alloc, &a3));
		ASSERT_TRUE(run_until([&] { return a3.calls > 0; }));
		EXPECT_EQ(0, a3.err);
		freed = a3.scode == 0;
		if (!freed) {
			// While the old allocation lasts, the quota error is the only refusal accepted.
			EXPECT_EQ(TURN_STATUS_ALLOC_QUOTA, a3.scode);
		}
	}
	EXPECT_TRUE(freed);
}

} // namespace
