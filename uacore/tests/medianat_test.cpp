// The "stun" and "turn" media-NAT modules: argument checks, TURN-over-TCP
// framing, coturn on loopback giving mapped and relayed addresses that
// carry data both ways, and STUN servers of no use leaving a call its local
// addresses.
#include "../../base/tests/nat_peers.h"
#include "media_loop.h"

#include <uacore/contact.h>
#include <uacore/log.h>
#include <uacore/medianat.h>
#include <uacore/mediareg.h>
#include <uacore/uacore.h>

#include <base/dns.h>
#include <base/errnum.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/sdp.h>
#include <base/udp.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

TEST(TurnTcpFrame, SplitsStunAndChannelData)
{
	struct Case {
		std::vector<uint8_t> bytes;
		int err;
		size_t size, step;
	} cases[] = {
		{{0x01, 0x01, 0x00, 0x00}, RV_EAGAIN, 0, 0},               // STUN header incomplete
		{std::vector<uint8_t>(20, 0), 0, 20, 20},                  // STUN without attributes
		{{0x40, 0x00, 0x00, 0x02, 'h', 'i', 0, 0, 0x40}, 0, 6, 8}, // ChannelData, padded
		{{0x40, 0x00, 0x00, 0x02, 'h', 'i'}, RV_EAGAIN, 0, 0},     // padding still to come
		{{0x7f, 0xff, 0x00, 0x04, 1, 2, 3, 4}, 0, 8, 8},           // last channel number
		{{0x80, 0x00, 0x00, 0x00}, RV_EBADMSG, 0, 0},              // neither
		{{0x40, 0x01}, RV_EAGAIN, 0, 0},                           // too short to tell
	};
	for (const auto &c : cases) {
		size_t size = 0, step = 0;
		const int err = turn_tcp_frame(c.bytes.data(), c.bytes.size(), &size, &step);
		EXPECT_EQ(c.err, err) << testing::PrintToString(c.bytes);
		if (!c.err && !err) {
			EXPECT_EQ(c.size, size) << testing::PrintToString(c.bytes);
			EXPECT_EQ(c.step, step) << testing::PrintToString(c.bytes);
		}
	}
}

std::vector<std::string> *g_warnings;

void on_log(uint32_t level, const char *msg)
{
	if (g_warnings && level == LEVEL_WARN)
		g_warnings->push_back(msg);
}

struct Received {
	std::vector<std::string> data;
	std::vector<struct sa> from;
};

void on_recv(const struct sa *src, struct mbuf *mb, void *arg)
{
	auto *r = static_cast<Received *>(arg);
	r->data.emplace_back(reinterpret_cast<const char *>(mbuf_buf(mb)), mbuf_get_left(mb));
	r->from.push_back(*src);
}

class MediaNat : public MediaLoop {
protected:
	void SetUp() override
	{
		MediaLoop::SetUp();
		log_enable_stdout(false);
		g_warnings = &warnings_;
		log_register_handler(&lg_);
		ASSERT_EQ(0, stun_module_init());
		ASSERT_EQ(0, turn_module_init());
		struct sa ns;
		ASSERT_EQ(0, sa_set_str(&ns, "127.0.0.1", 9));
		ASSERT_EQ(0, dnsc_alloc(&dnsc_, nullptr, &ns, 1));
		struct sa lo;
		ASSERT_EQ(0, sa_set_str(&lo, "127.0.0.1", 0));
		ASSERT_EQ(0, sdp_session_alloc(&sdp_, &lo));
		ASSERT_EQ(0, udp_listen(&rtp_, &lo, on_recv, &got_));
		ASSERT_EQ(0, udp_listen(&rtcp_, &lo, on_recv, &got_));
		ASSERT_EQ(0, udp_listen(&peer_, &lo, on_recv, &peer_got_));
		ASSERT_EQ(0, udp_local_get(peer_, &peer_addr_));
		ASSERT_EQ(0, sdp_media_add(&m_, sdp_, "audio", 9, "RTP/AVP"));
		ASSERT_EQ(0, sdp_format_add(nullptr, m_, false, "0", "PCMU", 8000, 1, nullptr, nullptr, nullptr, false,
				     nullptr));
	}
	void TearDown() override
	{
		mm_ = static_cast<struct mnat_media *>(mem_deref(mm_));
		sess_ = static_cast<struct mnat_sess *>(mem_deref(sess_));
		for (void **p : {reinterpret_cast<void **>(&sdp_), reinterpret_cast<void **>(&rtp_),
			     reinterpret_cast<void **>(&rtcp_), reinterpret_cast<void **>(&peer_),
			     reinterpret_cast<void **>(&dnsc_), reinterpret_cast<void **>(&uri_)})
			*p = mem_deref(*p);
		(void)turn_module_close();
		(void)stun_module_close();
		log_unregister_handler(&lg_);
		g_warnings = nullptr;
		log_enable_stdout(true);
		MediaLoop::TearDown();
	}

	int session(const char *id, const std::string &uri, const char *user = nullptr, const char *pass = nullptr)
	{
		uri_ = static_cast<struct stunuri *>(mem_deref(uri_));
		struct pl pl;
		pl_set_str(&pl, uri.c_str());
		int err = stunuri_decode(&uri_, &pl);
		if (err)
			return err;
		const struct mnat *mn = mnat_find(uacore_mnatl(), id);
		if (!mn)
			return RV_ENOENT;
		mnat_ = mn;
		return mn->sessh(&sess_, mn, dnsc_, AF_INET, uri_, user, pass, sdp_, true, estab_h, this);
	}
	int media() { return mnat_->mediah(&mm_, sess_, rtp_, rtcp_, m_, nullptr, nullptr); }

	static void estab_h(int err, uint16_t scode, const char *reason, void *arg)
	{
		auto *self = static_cast<MediaNat *>(arg);
		self->estab_.push_back(err ? err : scode);
		(void)reason;
	}

	struct dnsc *dnsc_ = nullptr;
	struct stunuri *uri_ = nullptr;
	const struct mnat *mnat_ = nullptr;
	struct mnat_sess *sess_ = nullptr;
	struct mnat_media *mm_ = nullptr;
	struct sdp_session *sdp_ = nullptr;
	struct sdp_media *m_ = nullptr;
	struct udp_sock *rtp_ = nullptr, *rtcp_ = nullptr, *peer_ = nullptr;
	struct sa peer_addr_ = {};
	Received got_, peer_got_;
	std::vector<int> estab_;
	struct log lg_ = {LE_INIT, on_log};
	std::vector<std::string> warnings_;
};

} // namespace

TEST_F(MediaNat, SessionArguments)
{
	struct Case {
		const char *id, *uri, *user, *pass;
		int err;
	} cases[] = {
		{"stun", "turn:127.0.0.1:3478", nullptr, nullptr, RV_ENOTSUP},
		{"stun", "stuns:127.0.0.1:3478", nullptr, nullptr, RV_ENOTSUP},
		{"turn", "stun:127.0.0.1:3478", "u", "p", RV_ENOTSUP},
		{"turn", "turn:127.0.0.1:3478", nullptr, "p", RV_EINVAL},
		{"turn", "turn:127.0.0.1:3478", "u", nullptr, RV_EINVAL},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(c.err, session(c.id, c.uri, c.user, c.pass)) << c.id << " " << c.uri;
		sess_ = static_cast<struct mnat_sess *>(mem_deref(sess_));
	}
	const struct mnat *stun = mnat_find(uacore_mnatl(), "stun");
	EXPECT_EQ(RV_EINVAL,
		stun->sessh(&sess_, stun, nullptr, AF_INET, nullptr, nullptr, nullptr, sdp_, true, estab_h, this));
	EXPECT_EQ(nullptr, mnat_find(uacore_mnatl(), "stun")->updateh);
	EXPECT_NE(nullptr, mnat_find(uacore_mnatl(), "turn")->updateh);
}

// The mapped addresses of both sockets become the media's local addresses.
TEST_F(MediaNat, StunPublishesMappedAddresses)
{
	if (!natpeer::Coturn::installed())
		GTEST_SKIP() << "peer missing: coturn";
	natpeer::Coturn coturn("127.0.0.1", 0, {}, nullptr, natpeer::Coturn::stun_only_conf());
	ASSERT_TRUE(coturn.ready()) << coturn.error();
	const uint16_t port = coturn.port();
	ASSERT_EQ(0, session("stun", "stun:127.0.0.1:" + std::to_string(port)));
	ASSERT_EQ(0, media());
	ASSERT_TRUE(run_until([&] { return !estab_.empty(); }));
	EXPECT_EQ((std::vector<int>{0}), estab_);
	struct sa rtp, rtcp;
	ASSERT_EQ(0, udp_local_get(rtp_, &rtp));
	ASSERT_EQ(0, udp_local_get(rtcp_, &rtcp));
	EXPECT_TRUE(sa_cmp(&rtp, sdp_media_laddr(m_), SA_ALL));
	settle(50);
	EXPECT_EQ(1u, estab_.size()); // reported once
}

// A server that cannot be found or does not answer: the session is
// established within a second or so with the media's local addresses, one
// warning is logged, and no more requests go to the server.
TEST_F(MediaNat, StunServerOfNoUseLeavesTheLocalAddresses)
{
	const std::string silent = "stun:127.0.0.1:" + std::to_string(sa_port(&peer_addr_));
	const struct {
		const char *what;
		std::string uri;
	} cases[] = {
		{"an address that does not answer", silent},
		{"a name that does not resolve", "stun:stun.invalid:3478"},
		{"a name looked up by SRV", "stun:stun.invalid"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.what) + ": " + c.uri);
		estab_.clear();
		warnings_.clear();
		peer_got_ = {};
		const struct sa local = *sdp_media_laddr(m_);
		ASSERT_EQ(0, session("stun", c.uri));
		ASSERT_EQ(0, media());
		ASSERT_TRUE(run_until([&] { return !estab_.empty(); }, 4000));
		EXPECT_EQ((std::vector<int>{0}), estab_);
		EXPECT_TRUE(sa_cmp(&local, sdp_media_laddr(m_), SA_ALL));
		ASSERT_EQ(1u, warnings_.size());
		EXPECT_NE(std::string::npos, warnings_[0].find("the call uses its local address")) << warnings_[0];
		const size_t asked = peer_got_.data.size();
		settle(1200); // past the first retransmission
		EXPECT_EQ(1u, estab_.size());
		EXPECT_EQ(1u, warnings_.size());
		EXPECT_EQ(asked, peer_got_.data.size());
		mm_ = static_cast<struct mnat_media *>(mem_deref(mm_));
		sess_ = static_cast<struct mnat_sess *>(mem_deref(sess_));
	}
}

// Allocations over UDP and over TCP: the relayed addresses are published,
// the peer is bound to a channel once the remote SDP names it, and data
// crosses the relay both ways.
TEST_F(MediaNat, TurnRelaysBothWays)
{
	if (!natpeer::Coturn::installed())
		GTEST_SKIP() << "peer missing: coturn";
	for (const char *transport : {"udp", "tcp"}) {
		SCOPED_TRACE(transport);
		TearDown();
		got_ = {};
		peer_got_ = {};
		estab_.clear();
		SetUp();
		natpeer::Coturn coturn("127.0.0.1", 0);
		ASSERT_TRUE(coturn.ready()) << coturn.error();
		const uint16_t port = coturn.port();
		ASSERT_EQ(0, session("turn", "turn:127.0.0.1:" + std::to_string(port) + "?transport=" + transport,
				     natpeer::Coturn::user, natpeer::Coturn::password));
		ASSERT_EQ(0, media());
		ASSERT_TRUE(run_until([&] { return !estab_.empty(); }, 8000));
		ASSERT_EQ((std::vector<int>{0}), estab_);
		const struct sa relay = *sdp_media_laddr(m_);
		EXPECT_EQ(std::string("127.0.0.1"), std::string(inet_ntoa(relay.u.in.sin_addr)));
		EXPECT_NE(port, sa_port(&relay));

		// The remote SDP names the peer.
		struct mbuf *offer = nullptr;
		ASSERT_EQ(0, sdp_encode(&offer, sdp_, true));
		mem_deref(offer);
		const std::string answer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
					   "m=audio " +
					   std::to_string(sa_port(&peer_addr_)) + " RTP/AVP 0\r\n";
		struct mbuf *mb = mbuf_alloc(answer.size());
		ASSERT_EQ(0, mbuf_write_str(mb, answer.c_str()));
		mb->pos = 0;
		ASSERT_EQ(0, sdp_decode(sdp_, mb, false));
		mem_deref(mb);
		ASSERT_EQ(0, mnat_->updateh(sess_));

		// Out through the relay: the peer sees the relayed address.
		mb = mbuf_alloc(256);
		mb->pos = mb->end = 64;
		ASSERT_EQ(0, mbuf_write_str(mb, "to peer"));
		mb->pos = 64;
		int err = 0;
		ASSERT_TRUE(run_until(
			[&] {
				if (!peer_got_.data.empty())
					return true;
				mb->pos = 64;
				err = udp_send(rtp_, &peer_addr_, mb);
				return false;
			},
			5000))
			<< err;
		mem_deref(mb);
		EXPECT_EQ("to peer", peer_got_.data[0]);
		EXPECT_TRUE(sa_cmp(&relay, &peer_got_.from[0], SA_ALL));

		// Back from the peer to the relayed address: we see the peer.
		mb = mbuf_alloc(64);
		ASSERT_EQ(0, mbuf_write_str(mb, "to us"));
		mb->pos = 0;
		ASSERT_EQ(0, udp_send(peer_, &relay, mb));
		mem_deref(mb);
		ASSERT_TRUE(run_until([&] { return !got_.data.empty(); }, 5000));
		EXPECT_EQ("to us", got_.data[0]);
		EXPECT_TRUE(sa_cmp(&peer_addr_, &got_.from[0], SA_ALL));
	}
}

namespace {

void move_done_h(int err, uint16_t scode, const char *, void *arg)
{
	static_cast<std::vector<int> *>(arg)->push_back(err ? err : scode);
}

} // namespace

// A network move: the sockets are bound to a new address and every
// allocation is made again from there (the old one's 5-tuple is gone), the
// new relayed address is published, the session's establish handler is not
// called again, and data crosses the new relay both ways once the remote
// SDP is applied again. With the server gone the move fails (once), the
// allocations are dropped and data goes direct from the new address.
TEST_F(MediaNat, TurnAllocatesAgainFromTheNewAddressAfterAMove)
{
	if (!natpeer::Coturn::installed())
		GTEST_SKIP() << "peer missing: coturn";
	for (const char *transport : {"udp", "tcp"}) {
		SCOPED_TRACE(transport);
		TearDown();
		got_ = {};
		peer_got_ = {};
		estab_.clear();
		SetUp();
		auto coturn = std::make_unique<natpeer::Coturn>("127.0.0.1", 0);
		ASSERT_TRUE(coturn->ready()) << coturn->error();
		const uint16_t port = coturn->port();
		ASSERT_EQ(0, session("turn", "turn:127.0.0.1:" + std::to_string(port) + "?transport=" + transport,
				     natpeer::Coturn::user, natpeer::Coturn::password));
		ASSERT_EQ(0, media());
		ASSERT_TRUE(run_until([&] { return !estab_.empty(); }, 8000));
		ASSERT_EQ((std::vector<int>{0}), estab_);
		const struct sa old_relay = *sdp_media_laddr(m_);

		struct sa moved;
		ASSERT_EQ(0, sa_set_str(&moved, "127.0.0.2", 0));
		ASSERT_EQ(0, udp_rebind(rtp_, &moved));
		ASSERT_EQ(0, udp_rebind(rtcp_, &moved));
		std::vector<int> done;
		bool pending = false;
		ASSERT_EQ(0, mnat_->moveh(sess_, move_done_h, &done, &pending));
		ASSERT_TRUE(pending);
		ASSERT_TRUE(run_until([&] { return !done.empty(); }, 8000));
		EXPECT_EQ((std::vector<int>{0}), done);
		EXPECT_EQ(1u, estab_.size()) << "the call is not told again";
		const struct sa relay = *sdp_media_laddr(m_);
		EXPECT_FALSE(sa_cmp(&old_relay, &relay, SA_ALL)) << "a new allocation";

		const std::string answer = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
					   "m=audio " +
					   std::to_string(sa_port(&peer_addr_)) + " RTP/AVP 0\r\n";
		struct mbuf *offer = nullptr;
		ASSERT_EQ(0, sdp_encode(&offer, sdp_, true));
		mem_deref(offer);
		struct mbuf *mb = mbuf_alloc(answer.size());
		ASSERT_EQ(0, mbuf_write_str(mb, answer.c_str()));
		mb->pos = 0;
		ASSERT_EQ(0, sdp_decode(sdp_, mb, false));
		mem_deref(mb);
		ASSERT_EQ(0, mnat_->updateh(sess_));

		mb = mbuf_alloc(256);
		ASSERT_TRUE(run_until(
			[&] {
				if (!peer_got_.data.empty())
					return true;
				mb->pos = mb->end = 64;
				(void)mbuf_write_str(mb, "to peer");
				mb->pos = 64;
				(void)udp_send(rtp_, &peer_addr_, mb);
				return false;
			},
			5000));
		EXPECT_TRUE(sa_cmp(&relay, &peer_got_.from.back(), SA_ALL));
		mem_deref(mb);
		mb = mbuf_alloc(64);
		ASSERT_EQ(0, mbuf_write_str(mb, "to us"));
		mb->pos = 0;
		ASSERT_EQ(0, udp_send(peer_, &relay, mb));
		mem_deref(mb);
		ASSERT_TRUE(run_until([&] { return !got_.data.empty(); }, 5000));
		EXPECT_EQ("to us", got_.data.back());

		// Over TCP a server that is gone refuses the connection at once.
		if (std::string(transport) != "tcp")
			continue;
		coturn.reset();
		done.clear();
		// The refusal comes from the connect itself or from its handler.
		if (mnat_->moveh(sess_, move_done_h, &done, &pending) == 0) {
			ASSERT_TRUE(pending);
			ASSERT_TRUE(run_until([&] { return !done.empty(); }, 8000));
			EXPECT_NE(0, done[0]);
		} else {
			EXPECT_FALSE(pending);
		}
		settle(100);
		EXPECT_LE(done.size(), 1u);
		EXPECT_EQ(1u, estab_.size()) << "a failed move leaves the call up";
		peer_got_ = {};
		mb = mbuf_alloc(64);
		ASSERT_EQ(0, mbuf_write_str(mb, "direct"));
		mb->pos = 0;
		ASSERT_EQ(0, udp_send(rtp_, &peer_addr_, mb));
		mem_deref(mb);
		ASSERT_TRUE(run_until([&] { return !peer_got_.data.empty(); }, 5000));
		EXPECT_EQ("direct", peer_got_.data[0]);
		struct sa own;
		ASSERT_EQ(0, udp_local_get(rtp_, &own));
		EXPECT_TRUE(sa_cmp(&own, &peer_got_.from[0], SA_ALL));
	}
}
