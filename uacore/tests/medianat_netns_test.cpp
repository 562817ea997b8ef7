// Media NAT between two of our streams behind their own NATs, in network
// namespaces the test makes (natpeer::NatPair), with coturn on the public
// side: each module publishes an address the other side can reach (the
// NAT's mapped one, the relay's, or ICE's default and then its selected
// pair) and RTP flows both ways. The private addresses are out of reach
// from the other side, so no media can pass without the module.
#include "../../base/tests/nat_peers.h"
#include "media_loop.h"

#include <uacore/conf.h>
#include <uacore/contact.h>
#include <uacore/log.h>
#include <uacore/medianat.h>
#include <uacore/mediareg.h>
#include <uacore/net.h>
#include <uacore/stream.h>
#include <uacore/uacore.h>

#include <base/errnum.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/rtp.h>
#include <base/sa.h>
#include <base/sdp.h>
#include <base/tmr.h>

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <random>
#include <string>
#include <vector>

namespace {

using natpeer::NetNs;

struct Side {
	const char *priv = nullptr;
	const NetNs *ns = nullptr;
	bool offerer = false;
	struct list streams = LIST_INIT;
	struct sdp_session *sdp = nullptr;
	struct stunuri *uri = nullptr;
	struct mnat_sess *sess = nullptr;
	struct stream *strm = nullptr;
	std::vector<int> estab;
	unsigned rx = 0;
	uint32_t sent = 0;
	struct tmr tmr = {};

	~Side()
	{
		tmr_cancel(&tmr);
		mem_deref(strm);
		mem_deref(sess);
		mem_deref(uri);
		mem_deref(sdp);
	}

	static void on_estab(int err, uint16_t scode, const char *, void *arg)
	{
		static_cast<Side *>(arg)->estab.push_back(err ? err : scode);
	}
	static void on_rtp(const struct rtp_header *, struct rtpext *, size_t, struct mbuf *, unsigned, bool,
		bool *drop, void *arg)
	{
		static_cast<Side *>(arg)->rx++;
		*drop = false;
	}
	static int on_pt(uint8_t, struct mbuf *, uint32_t, void *) { return 0; }

	// Session and stream inside the side's namespace; the core's
	// interface list holds only the side's private address meanwhile.
	void open(const struct mnat *mn, const std::string &server)
	{
		struct network *net = uacore_network();
		struct sa la;
		ASSERT_EQ(0, sa_set_str(&la, priv, 0));
		ASSERT_EQ(0, net_flush_addresses(net));
		ASSERT_EQ(0, net_add_address_ifname(net, &la, "lo"));
		NetNs::Enter in(ns);
		ASSERT_TRUE(in.ok());
		ASSERT_EQ(0, sdp_session_alloc(&sdp, &la));
		struct pl pl;
		pl_set_str(&pl, server.c_str());
		ASSERT_EQ(0, stunuri_decode(&uri, &pl));
		ASSERT_EQ(0, mn->sessh(&sess, mn, net_dnsc(net), AF_INET, uri, natpeer::Coturn::user,
				     natpeer::Coturn::password, sdp, offerer, on_estab, this));
		// One socket for RTP and RTCP keeps ICE to one component: the
		// checks run one after the other, and each unreachable pair
		// takes its retransmissions.
		struct stream_param prm = {true, true, AF_INET, "nat@test", nullptr, &la};
		struct stream_rtp_conf cfg = {};
		static std::mt19937 rng{std::random_device{}()};
		cfg.port_min = static_cast<uint16_t>(20000 + 2 * (rng() % 10000));
		cfg.port_max = static_cast<uint16_t>(cfg.port_min + 2000);
		cfg.audio = {JBUF_FIXED, 20, 200, 64};
		ASSERT_EQ(0, stream_alloc(&strm, &streams, &prm, &cfg, sdp, MEDIA_AUDIO, mn, sess, nullptr, nullptr,
				     offerer, on_rtp, nullptr, on_pt, this));
		ASSERT_EQ(0, sdp_format_add(nullptr, stream_sdpmedia(strm), false, "0", "PCMU", 8000, 1, nullptr,
				     nullptr, nullptr, false, nullptr));
	}

	std::string published() const
	{
		char buf[64] = "";
		(void)base_snprintf(buf, sizeof(buf), "%j", sdp_media_laddr(stream_sdpmedia(strm)));
		return buf;
	}

	// 20 ms of silence every 20 ms, whether or not the stream may send.
	static void tick(void *arg)
	{
		auto *s = static_cast<Side *>(arg);
		struct mbuf *mb = mbuf_alloc(256);
		mb->pos = mb->end = 64;
		(void)mbuf_fill(mb, 0xff, 160);
		mb->pos = 64;
		(void)stream_send(s->strm, false, false, -1, 160 * s->sent++, mb);
		mem_deref(mb);
		tmr_start(&s->tmr, 20, tick, s);
	}
};

std::string text(struct mbuf *mb)
{
	return std::string(reinterpret_cast<char *>(mb->buf), mb->end);
}

// Offer from a to b, answer back, each side's stream and module updated.
void exchange(const struct mnat *mn, Side &a, Side &b)
{
	struct mbuf *offer = nullptr, *answer = nullptr;
	ASSERT_EQ(0, sdp_encode(&offer, a.sdp, true));
	ASSERT_EQ(0, sdp_decode(b.sdp, offer, true)) << text(offer);
	ASSERT_EQ(0, stream_update(b.strm));
	if (mn->updateh) {
		ASSERT_EQ(0, mn->updateh(b.sess));
	}
	ASSERT_EQ(0, sdp_encode(&answer, b.sdp, false));
	ASSERT_EQ(0, sdp_decode(a.sdp, answer, false)) << text(answer);
	ASSERT_EQ(0, stream_update(a.strm));
	if (mn->updateh) {
		ASSERT_EQ(0, mn->updateh(a.sess));
	}
	mem_deref(offer);
	mem_deref(answer);
	stream_set_srate(a.strm, 8000, 8000);
	stream_set_srate(b.strm, 8000, 8000);
}

class MediaNatNetNs : public MediaLoop {
protected:
	void SetUp() override
	{
		MediaLoop::SetUp();
		log_enable_stdout(false);
		configure("");
		ASSERT_EQ(0, uacore_init(conf_config()));
		ASSERT_EQ(0, stun_module_init());
		ASSERT_EQ(0, turn_module_init());
		ASSERT_EQ(0, ice_module_init());
	}
	static void configure(const std::string &extra)
	{
		const std::string text = "net_af ipv4\ndns_server 127.0.0.1:9\n" + extra;
		ASSERT_EQ(0, conf_configure_buf(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
	}
	void TearDown() override
	{
		(void)ice_module_close();
		(void)turn_module_close();
		(void)stun_module_close();
		uacore_close();
		conf_close();
		log_enable_stdout(true);
		MediaLoop::TearDown();
	}
};

} // namespace

TEST_F(MediaNatNetNs, StreamsBehindNatsExchangeRtp)
{
	if (const std::string why = natpeer::NatPair::missing(); !why.empty())
		GTEST_SKIP() << "peer missing: " << why;
	if (!natpeer::Coturn::installed())
		GTEST_SKIP() << "peer missing: turnserver (package coturn) is not installed";

	struct Case {
		const char *name;
		const char *module;
		const char *scheme;
		bool full_cone;       // a mapped address reaches the side from anywhere
		const char *left_pub; // the address the offer publishes
		const char *conf;     // configuration read by the modules
	} cases[] = {
		{"stun behind full-cone NATs", "stun", "stun", true, "203.0.113.10", ""},
		{"turn", "turn", "turn", false, "203.0.113.1", ""},
		// Host pairs fail, server-reflexive ones pass the NATs.
		{"ice with stun behind full-cone NATs", "ice", "stun", true, "203.0.113.10", ""},
		// Relayed candidates only: every check runs through coturn.
		{"ice with turn, relay policy", "ice", "turn", false, "203.0.113.1", "ice_policy relay\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		(void)ice_module_close();
		configure(c.conf);
		ASSERT_EQ(0, ice_module_init());
		natpeer::NatPair nat(c.full_cone);
		ASSERT_TRUE(nat.ok()) << "the namespaces could not be built";
		natpeer::Coturn coturn("203.0.113.1", 3478, {}, &nat.pub);
		ASSERT_TRUE(coturn.ready()) << "coturn did not answer in the namespace";
		const struct mnat *mn = mnat_find(uacore_mnatl(), c.module);
		ASSERT_NE(nullptr, mn);

		const std::string server = std::string(c.scheme) + ":203.0.113.1:3478";
		Side left, right;
		left.priv = "10.0.1.2";
		left.ns = &nat.left;
		left.offerer = true;
		right.priv = "10.0.2.2";
		right.ns = &nat.right;
		left.open(mn, server);
		right.open(mn, server);
		if (HasFatalFailure())
			return;
		ASSERT_TRUE(run_until([&] { return !left.estab.empty() && !right.estab.empty(); }, 10000));
		ASSERT_EQ((std::vector<int>{0}), left.estab);
		ASSERT_EQ((std::vector<int>{0}), right.estab);
		EXPECT_EQ(c.left_pub, left.published().substr(0, left.published().find(':')));

		exchange(mn, left, right);
		if (HasFatalFailure())
			return;
		Side::tick(&left);
		Side::tick(&right);
		EXPECT_TRUE(run_until([&] { return left.rx >= 10 && right.rx >= 10; }, 30000))
			<< "left got " << left.rx << ", right got " << right.rx;
		tmr_cancel(&left.tmr);
		tmr_cancel(&right.tmr);
	}
}
