// ICE between two agents behind their own NATs, in network namespaces the
// test makes: each agent has a private host address masqueraded onto a
// shared public link where coturn runs; host candidates cannot reach each
// other, server-reflexive ones (learnt from the TURN allocation) and
// relayed ones can.
//
//   [ns left]  10.0.1.2 (lo)    -- NAT -- 203.0.113.10 ─┐
//                                                       ├─ [ns pub] bridge 203.0.113.1, coturn
//   [ns right] 10.0.2.2 (lo)    -- NAT -- 203.0.113.20 ─┘
//
// The check list of each side holds host, server-reflexive and relayed
// pairs; the unreachable ones time out while the others succeed.
#include <base/errnum.h>
#include <base/ice.h>
#include <base/sa.h>
#include <base/stun.h>
#include <base/turn.h>
#include <base/udp.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ice_agent.h"
#include "nat_peers.h"
#include "test_support.h"

namespace {

using natpeer::NetNs;

class IceNetNs : public PollLoop {};

// Waits for the allocation and adds host, server-reflexive and relayed
// candidates.
struct Relay {
	static void on_alloc(int err, uint16_t scode, const char *, const struct sa *relay, const struct sa *mapped,
		const struct stun_msg *, void *arg)
	{
		auto *r = static_cast<Relay *>(arg);
		r->calls++;
		r->err = err ? err : scode;
		if (relay)
			r->relay = *relay;
		if (mapped)
			r->mapped = *mapped;
	}
	Ref<struct turnc> turnc;
	int calls = 0;
	int err = -1;
	struct sa relay = {};
	struct sa mapped = {};
};

TEST_F(IceNetNs, AgentsBehindNatsConnectThroughReflexiveOrRelayedCandidates)
{
	if (const std::string why = natpeer::NatPair::missing(); !why.empty())
		GTEST_SKIP() << "peer missing: " << why;
	if (!natpeer::Coturn::installed())
		GTEST_SKIP() << "peer missing: turnserver (package coturn) is not installed";

	natpeer::NatPair nat;
	ASSERT_TRUE(nat.ok()) << "the namespaces could not be built";
	const NetNs &pub = nat.pub, &left = nat.left, &right = nat.right;

	natpeer::Coturn coturn("203.0.113.1", 3478, {}, &pub);
	ASSERT_TRUE(coturn.ready()) << "coturn did not answer in the namespace";
	const struct sa srv = coturn.addr();

	IceAgent a("left", ICE_ROLE_CONTROLLING, 0xa1a1, "10.0.1.2", &left);
	IceAgent b("right", ICE_ROLE_CONTROLLED, 0xb2b2, "10.0.2.2", &right);
	ASSERT_TRUE(a.ok && b.ok);

	Relay ra, rb;
	for (auto [agent, relay] : {std::pair{&a, &ra}, std::pair{&b, &rb}}) {
		ASSERT_EQ(0, turnc_alloc(relay->turnc.out(), nullptr, STUN_PROTO_UDP, agent->us, 0, &srv,
				     natpeer::Coturn::user, natpeer::Coturn::password, 600, Relay::on_alloc, relay));
	}
	ASSERT_TRUE(run_until([&] { return ra.calls && rb.calls; }));
	ASSERT_EQ(0, ra.err);
	ASSERT_EQ(0, rb.err);

	char buf[64];
	EXPECT_GE(base_snprintf(buf, sizeof(buf), "%j", &ra.mapped), 0);
	EXPECT_STREQ("203.0.113.10", buf) << "the NAT's address";

	for (auto [agent, relay] : {std::pair{&a, &ra}, std::pair{&b, &rb}}) {
		agent->add_host();
		ASSERT_EQ(
			0, icem_lcand_add_base(agent->icem, ICE_CAND_TYPE_RELAY, 1, 65535, nullptr, 17, &relay->relay));
		ASSERT_EQ(0, icem_lcand_add(agent->icem, agent->host(), ICE_CAND_TYPE_SRFLX, &relay->mapped));
		ASSERT_EQ(0, icem_set_turn_client(agent->icem, 1, relay->turnc));
		ASSERT_EQ(0, icem_comps_set_default_cand(agent->icem));
	}
	EXPECT_TRUE(sa_cmp(icem_cand_default(a.icem, 1), &ra.relay, SA_ALL)) << "relayed is the default";

	a.learn(b);
	b.learn(a);
	ASSERT_EQ(3u, list_count(icem_rcandl(a.icem)));
	ASSERT_EQ(0, icem_conncheck_start(a.icem));
	ASSERT_EQ(0, icem_conncheck_start(b.icem));
	ASSERT_TRUE(run_until([&] { return a.chk_calls && b.chk_calls; }, 20000));
	EXPECT_EQ(0, a.chk_err);
	EXPECT_EQ(0, b.chk_err);
	if (a.chk_err || b.chk_err) {
		std::string out(16384, '\0');
		EXPECT_GE(
			base_snprintf(out.data(), out.size(), "%H\n%H", icem_debug, a.icem.p, icem_debug, b.icem.p), 0);
		ADD_FAILURE() << out.c_str();
	}

	struct ice_candpair *pa = icem_comp_selected(icem_comp_find(a.icem, 1));
	struct ice_candpair *pb = icem_comp_selected(icem_comp_find(b.icem, 1));
	ASSERT_TRUE(pa && pb);
	EXPECT_TRUE(pa->nominated);
	EXPECT_NE(ICE_CAND_TYPE_HOST, pa->rcand->type) << "private addresses are out of reach";

	// Data both ways over the selected pairs.
	ASSERT_EQ(0, a.send_selected("over the nat"));
	ASSERT_TRUE(run_until([&] { return !b.rx.empty(); }));
	EXPECT_EQ("over the nat", b.rx[0]);
	ASSERT_EQ(0, b.send_selected("and back"));
	ASSERT_TRUE(run_until([&] { return !a.rx.empty(); }));
	EXPECT_EQ("and back", a.rx[0]);

	// The relayed path on its own: the valid list holds a pair with the
	// relayed local candidate, and data sent on it arrives.
	struct ice_candpair *relayed = nullptr;
	for (struct le *le = list_head(icem_validl(a.icem)); le && !relayed; le = le->next) {
		auto *cp = static_cast<struct ice_candpair *>(le->data);
		if (cp->lcand->type == ICE_CAND_TYPE_RELAY)
			relayed = cp;
	}
	ASSERT_NE(nullptr, relayed) << "a relayed pair was validated";
	struct mbuf *mb = mbuf_alloc(64);
	mb->pos = 4;
	mb->end = 4;
	EXPECT_EQ(0, mbuf_write_str(mb, "via the relay"));
	mb->pos = 4;
	ASSERT_EQ(0, udp_send(a.us, &relayed->rcand->addr, mb));
	mem_deref(mb);
	ASSERT_TRUE(run_until([&] { return b.rx.size() == 2; }));
	EXPECT_EQ("via the relay", b.rx[1]);

	// Release the sessions before the allocations and namespaces go.
	a.icem.reset();
	b.icem.reset();
}

} // namespace
