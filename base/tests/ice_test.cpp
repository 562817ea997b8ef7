// ICE: priorities, names, candidates and check lists; the STUN server's
// answers to crafted checks (credentials, role conflicts); two agents on
// loopback; the retransmission schedule of an unanswered check; SDP
// attributes and mDNS candidates.
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/ice.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/pl.h>
#include <base/sa.h>
#include <base/stun.h>
#include <base/turn.h>
#include <base/udp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "ice_agent.h"
#include "test_support.h"

namespace {

// Exercises the ICE module from plain calculations up to complete sessions. The first tests call
// functions directly and look at return codes and lists; the IceServer tests send single handmade
// STUN requests to a session and read the reply; the later ones run agents over loopback sockets,
// or through a TURN server, on the event loop of PollLoop. Tests with agents keep one order:
// candidates and credentials first, then the check start, then a wait for the handler, then data.
// Results reach the test through counters and fields which the callbacks fill while the loop runs.
TEST(IcePriority, CandidateAndPairFormulas)
{
	// The sum is type preference times 2^24, local preference times 256, and 256 minus the
	// component. For a host candidate of component 1 that is 126 * 16777216 + 65535 * 256 + 255 =
	// 2130706431, the number used in the candidate lines further down. With both preferences 0 and
	// component 2, just 256 - 2 = 254 is left.
	EXPECT_EQ(126u * (1u << 24) + 65535u * 256 + 255, ice_cand_calc_prio(ICE_CAND_TYPE_HOST, 65535, 1));
	EXPECT_EQ(254u, ice_cand_calc_prio(ICE_CAND_TYPE_RELAY, 0, 2));
	EXPECT_EQ(110u << 24 | 255, ice_cand_calc_prio(ICE_CAND_TYPE_PRFLX, 0, 1));

	const uint32_t h = ice_cand_calc_prio(ICE_CAND_TYPE_HOST, 65535, 1);
	const uint32_t s = ice_cand_calc_prio(ICE_CAND_TYPE_SRFLX, 65535, 1);
	// The smaller priority goes into the upper 32 bits and the larger one is doubled below it. The
	// first argument belongs to the controlling side and adds 1 if it is the larger, so the two
	// orders of the same pair differ by exactly 1.
	EXPECT_EQ((uint64_t{s} << 32) + 2 * uint64_t{h} + 1, ice_calc_pair_prio(h, s)) << "controlling host";
	EXPECT_EQ((uint64_t{s} << 32) + 2 * uint64_t{h}, ice_calc_pair_prio(s, h)) << "controlling srflx";
}

TEST(IceNames, Tables)
{
	struct Case {
		const char *(*fn)(int);
		int v;
		const char *want;
	};
	// Values next to the ends of the tables are included, so that a state or type out of range
	// gives a placeholder and not a read past the table. The check list state has a text of its
	// own for -1.
	const Case cases[] = {
		{ice_cand_type2name, 0, "host"},
		{ice_cand_type2name, 3, "relay"},
		{ice_cand_type2name, -1, "???"},
		{ice_role2name, 2, "Controlled"},
		{ice_role2name, 3, "???"},
		{ice_candpair_state2name, 4, "Failed"},
		{ice_candpair_state2name, 5, "???"},
		{ice_checkl_state2name, -1, "(NULL)"},
		{ice_checkl_state2name, 2, "Failed"},
		{ice_checkl_state2name, 3, "???"},
	};
	for (const auto &c : cases)
		EXPECT_STREQ(c.want, c.fn(c.v)) << c.v;
	// The lookup ignores case, and an unknown name gives -1. SdpCandidateLines meets the same -1
	// as the type of a parsed candidate.
	EXPECT_EQ(0, ice_cand_name2type("HOST"));
	EXPECT_EQ(2, ice_cand_name2type("prflx"));
	EXPECT_EQ(-1, ice_cand_name2type("foo"));
}

class IceLoop : public PollLoop {};

TEST_F(IceLoop, AllocateArguments)
{
	struct icem *icem = nullptr;
	const char *pwd = "0123456789abcdefghijkl"; // 22
	struct Case {
		const char *name;
		uint64_t tb;
		const char *ufrag;
		const char *pwd;
		int proto;
		int err;
	};
	// The refused values lie right beside the accepted ones: 3 characters of ufrag against 4, 21
	// of password against 22. An unsupported protocol has an error code of its own, apart from the
	// bad arguments.
	const Case cases[] = {
		{"ok", 1, "abcd", pwd, 17, 0},
		{"no tie-breaker", 0, "abcd", pwd, 17, RV_EINVAL},
		{"no ufrag", 1, nullptr, pwd, 17, RV_EINVAL},
		{"short ufrag", 1, "abc", pwd, 17, RV_EINVAL},
		{"21-character password", 1, "abcd", "0123456789abcdefghijk", 17, RV_EINVAL},
		{"tcp", 1, "abcd", pwd, 6, RV_EPROTONOSUPPORT},
	};
	for (const auto &c : cases) {
		// Cleared for each row, because the pointer of the previous row is released by now and
		// would hide whether a failed allocation leaves null behind.
		icem = nullptr;
		EXPECT_EQ(c.err,
			icem_alloc(&icem, ICE_ROLE_CONTROLLING, c.proto, 0, c.tb, c.ufrag, c.pwd, nullptr, nullptr))
			<< c.name;
		EXPECT_EQ(c.err == 0, icem != nullptr) << c.name;
		if (icem) {
			EXPECT_EQ(ICE_CHECKLIST_NULL, icem_checkl_state(icem));
			mem_deref(icem);
		}
	}
	EXPECT_EQ(RV_EINVAL, icem_alloc(nullptr, 1, 17, 0, 1, "abcd", pwd, nullptr, nullptr));
}

// One session with a component on a loopback socket.
struct Session {
	// The ufrag and password are repeated in the defaults of IceServer::Check and in the debug
	// output test, which also counts the password's 25 characters. Change them together.
	Session(int role = ICE_ROLE_CONTROLLING, uint64_t tb = 1)
	{
		struct sa local = loopback();
		EXPECT_EQ(0, udp_listen(us.out(), &local, nullptr, nullptr));
		EXPECT_EQ(0, udp_local_get(us, &addr));
		EXPECT_EQ(0, icem_alloc(icem.out(), role, 17, 0, tb, "lfrag", "local-password-0123456789", nullptr,
				     nullptr));
		EXPECT_EQ(0, icem_comp_add(icem, 1, us));
	}
	Ref<struct udp_sock> us;
	struct sa addr = {};
	// Released before the socket, as members go in reverse order of declaration.
	Ref<struct icem> icem;
};

// The steps build on each other: the list tests at the end need the one pair formed in the middle,
// and that pair needs the candidates added before it.
TEST_F(IceLoop, CandidatesPairsAndPruning)
{
	Session s;
	EXPECT_EQ(RV_EALREADY, icem_comp_add(s.icem, 1, s.us));
	// Component ids run from 1 to 255, so 0 and 256 are the nearest values outside. Id 1 is taken
	// by the Session constructor.
	EXPECT_EQ(RV_EINVAL, icem_comp_add(s.icem, 0, s.us));
	EXPECT_EQ(RV_EINVAL, icem_comp_add(s.icem, 256, s.us));
	EXPECT_EQ(RV_ENOENT, icem_lcand_add_base(s.icem, ICE_CAND_TYPE_HOST, 2, 1, nullptr, 17, &s.addr));
	// A server-reflexive candidate cannot be a base. It has to be derived from an existing host
	// candidate with icem_lcand_add(), which in turn refuses the host type.
	EXPECT_EQ(RV_EINVAL, icem_lcand_add_base(s.icem, ICE_CAND_TYPE_SRFLX, 1, 1, nullptr, 17, &s.addr));
	EXPECT_EQ(RV_ENOENT, icem_checklist_form(s.icem)) << "no local candidates";

	struct sa any;
	EXPECT_EQ(0, sa_set_str(&any, "127.0.0.1", 1)); // the host candidate takes the socket's port
	ASSERT_EQ(0, icem_lcand_add_base(s.icem, ICE_CAND_TYPE_HOST, 1, 65535, "lo", 17, &any));
	auto *host = static_cast<struct ice_cand *>(list_ledata(list_head(icem_lcandl(s.icem))));
	ASSERT_NE(nullptr, host);
	EXPECT_EQ(sa_port(&s.addr), sa_port(&host->addr));
	EXPECT_EQ(host, host->base);

	struct sa mapped;
	EXPECT_EQ(0, sa_set_str(&mapped, "192.0.2.7", 7000));
	ASSERT_EQ(0, icem_lcand_add(s.icem, host, ICE_CAND_TYPE_SRFLX, &mapped));
	EXPECT_EQ(RV_EINVAL, icem_lcand_add(s.icem, host, ICE_CAND_TYPE_HOST, &mapped));
	auto *srflx = static_cast<struct ice_cand *>(list_ledata(list_tail(icem_lcandl(s.icem))));
	EXPECT_EQ(host, srflx->base);
	EXPECT_TRUE(sa_cmp(&srflx->rel, &host->addr, SA_ALL));
	// The local preference 65535 of the base is not inherited: the derived candidate is rated with
	// 0.
	EXPECT_EQ(ice_cand_calc_prio(ICE_CAND_TYPE_SRFLX, 0, 1), srflx->prio);

	EXPECT_EQ(RV_ENOENT, icem_checklist_form(s.icem)) << "no remote candidates";

	struct sa r;
	EXPECT_EQ(0, sa_set_str(&r, "127.0.0.1", 9));
	struct pl fnd;
	pl_set_str(&fnd, "r1");
	ASSERT_EQ(0, icem_rcand_add(s.icem, ICE_CAND_TYPE_HOST, 1, 1000, &r, nullptr, &fnd));
	// An IPv6 remote candidate pairs with nothing.
	struct sa r6;
	EXPECT_EQ(0, sa_set_str(&r6, "::1", 9));
	ASSERT_EQ(0, icem_rcand_add(s.icem, ICE_CAND_TYPE_HOST, 1, 1000, &r6, nullptr, &fnd));

	// Host and its server-reflexive candidate towards one remote
	// candidate collapse to the host pair.
	ASSERT_EQ(0, icem_checklist_form(s.icem));
	// Two local candidates and one IPv4 remote candidate would make two pairs. Checks for a
	// server-reflexive candidate leave from its base, so both pairs would send the same packets,
	// and one is enough.
	ASSERT_EQ(1u, list_count(icem_checkl(s.icem)));
	auto *cp = static_cast<struct ice_candpair *>(list_ledata(list_head(icem_checkl(s.icem))));
	EXPECT_EQ(host, cp->lcand);
	EXPECT_EQ(ICE_CANDPAIR_FROZEN, cp->state);
	// Forming the list again must be harmless, since the candidates have not changed.
	ASSERT_EQ(0, icem_checklist_form(s.icem));
	EXPECT_EQ(1u, list_count(icem_checkl(s.icem))) << "no duplicates";

	ice_candpair_set_states(s.icem);
	EXPECT_EQ(ICE_CANDPAIR_WAITING, cp->state);
	icem_candpair_failed(cp, RV_ETIMEDOUT, 0);
	icem_candpair_set_state(cp, ICE_CANDPAIR_WAITING);
	EXPECT_EQ(ICE_CANDPAIR_FAILED, cp->state) << "Failed is final";
	// Being valid is a flag and a list membership, separate from the state: the pair moves from
	// the check list to the valid list and stays Failed.
	icem_candpair_make_valid(cp);
	EXPECT_EQ(ICE_CANDPAIR_FAILED, cp->state);
	EXPECT_TRUE(cp->valid);
	EXPECT_EQ(1u, list_count(icem_validl(s.icem)));
	EXPECT_EQ(0u, list_count(icem_checkl(s.icem)));

	// Default candidate: server-reflexive before host.
	ASSERT_EQ(0, icem_comps_set_default_cand(s.icem));
	EXPECT_TRUE(sa_cmp(icem_cand_default(s.icem, 1), &mapped, SA_ALL));
}

TEST_F(IceLoop, RelayOnlyPolicySkipsOtherCandidates)
{
	Session s;
	struct ice_conf conf = *icem_conf(s.icem);
	conf.policy = ICE_POLICY_RELAY;
	// Set before the candidates are added, because the policy takes effect when a candidate is
	// added.
	ASSERT_EQ(0, icem_set_conf(s.icem, &conf));
	// A candidate dropped by the policy is reported as success, so a caller has to look at the
	// list to know whether it was taken.
	EXPECT_EQ(0, icem_lcand_add_base(s.icem, ICE_CAND_TYPE_HOST, 1, 1, nullptr, 17, &s.addr));
	EXPECT_TRUE(list_isempty(icem_lcandl(s.icem)));
	struct sa relay;
	EXPECT_EQ(0, sa_set_str(&relay, "192.0.2.9", 9000));
	EXPECT_EQ(0, icem_lcand_add_base(s.icem, ICE_CAND_TYPE_RELAY, 1, 1, nullptr, 17, &relay));
	ASSERT_EQ(1u, list_count(icem_lcandl(s.icem)));
	auto *c = static_cast<struct ice_cand *>(list_ledata(list_head(icem_lcandl(s.icem))));
	EXPECT_TRUE(sa_cmp(&c->rel, &relay, SA_ALL)) << "a relayed candidate is its own related address";
}

// Crafted checks towards one session.
class IceServer : public PollLoop {
protected:
	void SetUp() override
	{
		PollLoop::SetUp();
		struct sa local = loopback();
		ASSERT_EQ(0, udp_listen(peer_.out(), &local, on_reply, this));
		ASSERT_EQ(0, udp_local_get(peer_, &peer_addr_));
	}
	void TearDown() override
	{
		// The socket goes before the base class tears down, the reverse of SetUp().
		peer_.reset();
		PollLoop::TearDown();
	}

	static void on_reply(const struct sa *, struct mbuf *mb, void *arg)
	{
		auto *self = static_cast<IceServer *>(arg);
		// Counted before decoding, so a packet that is not STUN still ends the wait in
		// send_check(). The other fields then keep the values of the reply before.
		self->replies++;
		struct stun_msg *msg = nullptr;
		if (stun_msg_decode(&msg, mb, nullptr))
			return;
		// 0 stands for a reply without an error code, which is how the tables below write success.
		self->last_code = 0;
		if (auto *ec = stun_msg_attr(msg, STUN_ATTR_ERR_CODE))
			self->last_code = ec->v.err_code.code;
		self->last_mi = stun_msg_attr(msg, STUN_ATTR_MSG_INTEGRITY) != nullptr;
		self->last_mapped = {};
		if (auto *x = stun_msg_attr(msg, STUN_ATTR_XOR_MAPPED_ADDR))
			self->last_mapped = x->v.sa;
		// The code and the address were copied out above, so nothing points into the message once
		// it is released.
		mem_deref(msg);
	}

	// The defaults make a check that a default Session accepts once its remote ufrag is "rfrag".
	// The username is the receiver's ufrag, a colon and the sender's ufrag, and the key is the
	// receiver's password. A null user or key leaves that part out of the request.
	struct Check {
		const char *user = "lfrag:rfrag";
		const char *key = "local-password-0123456789";
		bool fp = true;
		bool prio = true;
		uint16_t role_attr = STUN_ATTR_CONTROLLED;
		uint64_t tb = 1;
		bool use_cand = false;
	};

	void send_check(const Session &s, const Check &c)
	{
		struct mbuf *mb = mbuf_alloc(256);
		uint8_t tid[STUN_TID_SIZE];
		ASSERT_EQ(0, stun_generate_tid(tid));
		// This follows the priority formula with type preference 110, local preference 1 and
		// component 1: 110 * 2^24 + 256 + 255. The session must take it over for the candidate it
		// discovers, which AnswersChecksByTheirCredentials compares.
		const uint32_t prio = 0x6e0001ff;
		static const bool present = true;
		// The 4 is the number of type and value pairs that follow. It stays the same for each
		// variant, since a null value leaves its attribute out. For USE-CANDIDATE the presence of
		// the pointer is what counts.
		ASSERT_EQ(0, stun_msg_encode(mb, STUN_METHOD_BINDING, STUN_CLASS_REQUEST, tid, nullptr,
				     reinterpret_cast<const uint8_t *>(c.key), c.key ? std::strlen(c.key) : 0, c.fp, 0,
				     4, STUN_ATTR_USERNAME, c.user, STUN_ATTR_PRIORITY, c.prio ? &prio : nullptr,
				     c.role_attr, &c.tb, STUN_ATTR_USE_CAND, c.use_cand ? &present : nullptr));
		// Encoding leaves the position at the end, and sending starts from the position.
		mb->pos = 0;
		const int before = replies;
		ASSERT_EQ(0, udp_send(peer_, &s.addr, mb));
		mem_deref(mb);
		// The result of the wait is dropped on purpose: silence is a valid outcome, and callers
		// compare the reply count themselves. The limit of 300 ms is what a row without an answer
		// costs.
		run_until([&] { return replies > before; }, 300);
	}

	Ref<struct udp_sock> peer_;
	struct sa peer_addr_ = {};
	int replies = 0;
	uint16_t last_code = 0;
	bool last_mi = false;
	struct sa last_mapped = {};
};

TEST_F(IceServer, AnswersChecksByTheirCredentials)
{
	struct Case {
		const char *name;
		Check check;
		bool answered;
		uint16_t code;
	};
	// Starts from the good check and changes one field, so a different outcome can be put down to
	// that field.
	const auto make = [](auto f) {
		Check c;
		f(c);
		return c;
	};
	// A required attribute that is missing gives 400, one that is present but does not match gives
	// 401. Without a fingerprint the packet is not taken for a check and gets no answer.
	const Case cases[] = {
		{"good", Check{}, true, 0},
		{"no fingerprint", make([](Check &c) { c.fp = false; }), false, 0},
		{"wrong password", make([](Check &c) { c.key = "wrong-password-0123456789"; }), true, 401},
		{"no integrity", make([](Check &c) { c.key = nullptr; }), true, 400},
		{"no priority", make([](Check &c) { c.prio = false; }), true, 400},
		{"other local ufrag", make([](Check &c) { c.user = "other:rfrag"; }), true, 401},
		{"other remote ufrag", make([](Check &c) { c.user = "lfrag:other"; }), true, 401},
		{"no colon", make([](Check &c) { c.user = "lfragrfrag"; }), true, 401},
		{"no username", make([](Check &c) { c.user = nullptr; }), true, 400},
	};
	for (const auto &c : cases) {
		// Each row has a new session, because an accepted check leaves a remote candidate behind.
		Session s;
		// Sets the name that the second half of the username has to match.
		ASSERT_EQ(0, ice_sdp_decode(s.icem, "ice-ufrag", "rfrag"));
		const int before = replies;
		send_check(s, c.check);
		EXPECT_EQ(c.answered, replies > before) << c.name;
		// With no reply the last_ fields still describe an earlier row, so they must not be
		// compared.
		if (!c.answered || replies == before)
			continue;
		EXPECT_EQ(c.code, last_code) << c.name;
		EXPECT_TRUE(last_mi) << c.name << ": replies carry MESSAGE-INTEGRITY";
		if (!c.code) {
			EXPECT_TRUE(sa_cmp(&last_mapped, &peer_addr_, SA_ALL)) << c.name;
			// The unknown source became a peer-reflexive candidate.
			struct ice_cand *rc = icem_cand_find(icem_rcandl(s.icem), 1, &peer_addr_);
			ASSERT_NE(nullptr, rc) << c.name;
			EXPECT_EQ(ICE_CAND_TYPE_PRFLX, rc->type);
			EXPECT_EQ(0x6e0001ffu, rc->prio);
		}
	}
}

TEST_F(IceServer, RoleConflictsFollowTheTieBreakers)
{
	struct Case {
		const char *name;
		int local_role;
		uint64_t local_tb;
		uint16_t peer_attr;
		uint64_t peer_tb;
		uint16_t code;
		int role_after;
	};
	const uint16_t ING = STUN_ATTR_CONTROLLING, ED = STUN_ATTR_CONTROLLED;
	const int CTRL = ICE_ROLE_CONTROLLING, CTLD = ICE_ROLE_CONTROLLED;
	// There is a conflict when the request claims the role the session has itself. The larger
	// tie-breaker ends up controlling, and a tie goes to a controlling session. If the session's
	// present role is already the right one, it keeps it and answers 487 so that the peer
	// switches. Otherwise it switches and answers normally: controlling with 5 against 10 becomes
	// controlled, with code 0.
	const Case cases[] = {
		{"both controlling, local larger", CTRL, 10, ING, 5, 487, CTRL},
		{"both controlling, local equal", CTRL, 7, ING, 7, 487, CTRL},
		{"both controlling, local smaller", CTRL, 5, ING, 10, 0, CTLD},
		{"both controlled, local larger", CTLD, 10, ED, 5, 0, CTRL},
		{"both controlled, local smaller", CTLD, 5, ED, 10, 487, CTLD},
		{"no conflict", CTRL, 5, ED, 10, 0, CTRL},
	};
	for (const auto &c : cases) {
		Session s(c.local_role, c.local_tb);
		Check check;
		check.role_attr = c.peer_attr;
		check.tb = c.peer_tb;
		send_check(s, check);
		ASSERT_EQ(1, replies) << c.name;
		EXPECT_EQ(c.code, last_code) << c.name;
		EXPECT_EQ(c.role_after, icem_lrole(s.icem)) << c.name;
		// Reset so that the next row can again demand exactly one reply.
		replies = 0;
	}
}

TEST_F(IceLoop, TwoAgentsOnLoopbackNominateAndCarryData)
{
	IceAgent a("left", ICE_ROLE_CONTROLLING, 0x1111);
	IceAgent b("right", ICE_ROLE_CONTROLLED, 0x2222);
	ASSERT_TRUE(a.ok && b.ok);
	a.add_host();
	b.add_host();
	a.learn(b);
	b.learn(a);
	// One side traces its work.
	DbgCapture log;
	struct ice_conf conf = *icem_conf(a.icem);
	conf.debug = true;
	// The capture exists before tracing is turned on, so the first lines are not lost.
	ASSERT_EQ(0, icem_set_conf(a.icem, &conf));
	ASSERT_EQ(0, icem_conncheck_start(a.icem));
	ASSERT_EQ(0, icem_conncheck_start(b.icem));
	EXPECT_EQ(ICE_CHECKLIST_RUNNING, icem_checkl_state(a.icem));
	ASSERT_TRUE(run_until([&] { return a.chk_calls && b.chk_calls; }, 8000));
	// The wait above ends with the first call of the handlers. This extra time lets a second call
	// show up before the count is compared with 1.
	settle(200);
	EXPECT_EQ(1, a.chk_calls);
	EXPECT_EQ(0, a.chk_err);
	EXPECT_EQ(0, b.chk_err);
	EXPECT_TRUE(a.chk_controlling);
	EXPECT_FALSE(b.chk_controlling);
	// Remote candidates are offered by the controlling side alone, even though both sides have
	// finished.
	EXPECT_TRUE(ice_remotecands_avail(a.icem));
	EXPECT_FALSE(ice_remotecands_avail(b.icem));

	struct ice_candpair *sa_ = icem_comp_selected(icem_comp_find(a.icem, 1));
	struct ice_candpair *sb = icem_comp_selected(icem_comp_find(b.icem, 1));
	ASSERT_TRUE(sa_ && sb);
	EXPECT_TRUE(sa_->nominated);
	EXPECT_TRUE(sb->nominated) << "the controlling side's USE-CANDIDATE reached the other";
	EXPECT_TRUE(sa_cmp(&sa_->rcand->addr, &b.addr, SA_ALL));
	const std::string trace = log.text();
	EXPECT_NE(std::string::npos, trace.find("{       left. } starting connectivity checks with 1 candidate pairs"))
		<< trace;
	EXPECT_NE(std::string::npos, trace.find("host <--->  host  FSM:      Frozen ===> InProgress")) << trace;
	// The trace may name candidates and states, but the session password must not appear in it.
	EXPECT_EQ(std::string::npos, trace.find(a.pwd)) << trace;

	ASSERT_EQ(0, a.send_selected("ping"));
	ASSERT_TRUE(run_until([&] { return !b.rx.empty(); }));
	EXPECT_EQ("ping", b.rx[0]);
	ASSERT_EQ(0, b.send_selected("pong"));
	ASSERT_TRUE(run_until([&] { return !a.rx.empty(); }));
	EXPECT_EQ("pong", a.rx[0]);

	// Non-STUN data from an unvalidated source is dropped.
	Ref<struct udp_sock> stranger;
	struct sa local = loopback();
	ASSERT_EQ(0, udp_listen(stranger.out(), &local, nullptr, nullptr));
	struct mbuf *mb = mbuf_alloc(16);
	EXPECT_EQ(0, mbuf_write_str(mb, "intruder"));
	mb->pos = 0;
	ASSERT_EQ(0, udp_send(stranger, &a.addr, mb));
	mem_deref(mb);
	// That nothing arrives cannot be waited for, so the loop runs for a fixed time. The count then
	// has to be still 1, from "pong".
	settle(100);
	EXPECT_EQ(1u, a.rx.size());
}

TEST_F(IceLoop, RoleConflictBetweenAgentsEndsWithOneControllingSide)
{
	struct Case {
		const char *name;
		int role;
	};
	const Case cases[] = {{"both controlling", ICE_ROLE_CONTROLLING}, {"both controlled", ICE_ROLE_CONTROLLED}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Both agents start in the same role, so one of them has to change. With two controlling
		// agents it is small, with two controlled ones it is large, and both rows end alike.
		IceAgent small("small", c.role, 0x1000);
		IceAgent large("large", c.role, 0x9000);
		small.add_host();
		large.add_host();
		small.learn(large);
		large.learn(small);
		ASSERT_EQ(0, icem_conncheck_start(small.icem));
		ASSERT_EQ(0, icem_conncheck_start(large.icem));
		ASSERT_TRUE(run_until([&] { return small.chk_calls && large.chk_calls; }, 8000));
		EXPECT_EQ(0, small.chk_err);
		EXPECT_EQ(0, large.chk_err);
		EXPECT_EQ(ICE_ROLE_CONTROLLING, icem_lrole(large.icem)) << "the larger tie-breaker controls";
		EXPECT_EQ(ICE_ROLE_CONTROLLED, icem_lrole(small.icem));
	}
}

TEST_F(IceLoop, UnansweredChecksFailTheCheckList)
{
	IceAgent a("lonely", ICE_ROLE_CONTROLLING, 0x77);
	a.add_host();
	struct ice_conf conf = *icem_conf(a.icem);
	// The gaps between transmissions double from rto: 100, 200 and 400 ms. After the fourth the
	// session waits another 1600 ms, 16 times rto, which gives 700 + 1600 = 2300 ms until failure.
	conf.rto = 100;
	conf.rc = 4;
	ASSERT_EQ(0, icem_set_conf(a.icem, &conf));

	// A silent peer that records when each check arrives.
	std::vector<uint64_t> at;
	// Declared after the vector its callback writes to, so the socket is closed before the vector
	// is destroyed.
	Ref<struct udp_sock> silent;
	struct sa local = loopback();
	ASSERT_EQ(0, udp_listen(
			     silent.out(), &local,
			     [](const struct sa *, struct mbuf *, void *arg) {
				     static_cast<std::vector<uint64_t> *>(arg)->push_back(tmr_jiffies());
			     },
			     &at));
	struct sa saddr;
	ASSERT_EQ(0, udp_local_get(silent, &saddr));
	char line[128];
	EXPECT_GE(base_snprintf(line, sizeof(line), "1 1 UDP 2130706431 127.0.0.1 %u typ host", sa_port(&saddr)), 0);
	ASSERT_EQ(0, icem_sdp_decode(a.icem, "candidate", line));
	ASSERT_EQ(0, icem_sdp_decode(a.icem, "ice-ufrag", "peer"));
	ASSERT_EQ(0, icem_sdp_decode(a.icem, "ice-pwd", "peer-password-0123456789"));

	const uint64_t t0 = tmr_jiffies();
	ASSERT_EQ(0, icem_conncheck_start(a.icem));
	ASSERT_TRUE(run_until([&] { return a.chk_calls > 0; }, 6000));
	const uint64_t took = tmr_jiffies() - t0;
	// The handler reports that no pair was found, while the reason of the single failure, the
	// timeout, is kept in the pair, which stays on the check list.
	EXPECT_EQ(RV_ENOENT, a.chk_err);
	EXPECT_EQ(ICE_CHECKLIST_FAILED, icem_checkl_state(a.icem));
	ASSERT_EQ(4u, at.size()) << "rc 4 transmissions";
	// Sent at 0, 100, 300 and 700 ms; failed at 2300 ms.
	EXPECT_GE(at[1] - at[0], 90u);
	EXPECT_GE(at[2] - at[1], 190u);
	EXPECT_GE(at[3] - at[2], 390u);
	// The time limits are lower bounds with some slack: a busy machine can make a timer late, and
	// an upper bound would then fail without cause.
	EXPECT_GE(took, 2250u);
	auto *cp = static_cast<struct ice_candpair *>(list_ledata(list_head(icem_checkl(a.icem))));
	ASSERT_NE(nullptr, cp);
	EXPECT_EQ(ICE_CANDPAIR_FAILED, cp->state);
	EXPECT_EQ(RV_ETIMEDOUT, cp->err);
}

// A media stream may close from its connected handler, and the session
// with it: the agent must not touch the session after its handler.
TEST_F(IceLoop, CheckHandlerMayReleaseTheSession)
{
	struct Releaser {
		Ref<struct udp_sock> us;
		struct sa addr = {};
		struct icem *icem = nullptr;
		int calls = 0;
		int err = -1;
		static void on_chk(int err, bool, void *arg)
		{
			auto *r = static_cast<Releaser *>(arg);
			r->calls++;
			r->err = err;
			// Drops the reference from inside the session's own callback. The pointer becomes null
			// through the return value of mem_deref(), which the test checks at the end.
			r->icem = static_cast<struct icem *>(mem_deref(r->icem));
		}
	};
	struct Case {
		const char *name;
		bool with_ufrag; // without one no check can start
		bool peer;       // an agent that answers, else a closed port
		bool ok;         // the handler reports success
	};
	// The rows reach the handler in three different situations: with no check sent, after a check
	// ran out of time, and after an answer came in. The session has to survive being released in
	// each.
	const Case cases[] = {
		{"no check can start", false, false, false},
		{"the only check times out", true, false, false},
		{"the peer answers", true, true, true},
	};
	for (const auto &c : cases) {
		Releaser r;
		struct sa local = loopback();
		ASSERT_EQ(0, udp_listen(r.us.out(), &local, nullptr, nullptr)) << c.name;
		ASSERT_EQ(0, udp_local_get(r.us, &r.addr)) << c.name;
		ASSERT_EQ(0, icem_alloc(&r.icem, ICE_ROLE_CONTROLLING, 17, IceAgent::ICE_LAYER, 0x55, "ufrel",
				     "password-of-releaser-0123", Releaser::on_chk, &r))
			<< c.name;
		struct ice_conf conf = *icem_conf(r.icem);
		// One transmission and a short timeout keep the row without an answer well inside the 4000
		// ms limit.
		conf.rto = 20;
		conf.rc = 1;
		ASSERT_EQ(0, icem_set_conf(r.icem, &conf)) << c.name;
		ASSERT_EQ(0, icem_comp_add(r.icem, 1, r.us)) << c.name;
		ASSERT_EQ(0, icem_lcand_add_base(r.icem, ICE_CAND_TYPE_HOST, 1, 65535, nullptr, 17, &r.addr)) << c.name;

		// Made in every row, even where nobody shall answer, because its socket supplies a real
		// port for the candidate line.
		IceAgent peer("peer", ICE_ROLE_CONTROLLED, 0x66);
		ASSERT_TRUE(peer.ok) << c.name;
		peer.add_host();
		if (c.peer) {
			ASSERT_EQ(0, icem_sdp_decode(peer.icem, "ice-ufrag", "ufrel")) << c.name;
			ASSERT_EQ(0, icem_sdp_decode(peer.icem, "ice-pwd", "password-of-releaser-0123")) << c.name;
			char line[256];
			// The session has a single local candidate, so looking it up by component without an
			// address is enough.
			ASSERT_GT(base_snprintf(line, sizeof(line), "%H", ice_cand_encode,
					  icem_cand_find(icem_lcandl(r.icem), 1, nullptr)),
				0)
				<< c.name;
			ASSERT_EQ(0, icem_sdp_decode(peer.icem, "candidate", line)) << c.name;
		}
		if (c.with_ufrag) {
			ASSERT_EQ(0, icem_sdp_decode(r.icem, "ice-ufrag", peer.ufrag.c_str())) << c.name;
			ASSERT_EQ(0, icem_sdp_decode(r.icem, "ice-pwd", peer.pwd.c_str())) << c.name;
		}
		char line[256];
		// Written before the peer is closed, since host() reads the peer's session.
		ASSERT_GT(base_snprintf(line, sizeof(line), "%H", ice_cand_encode, peer.host()), 0) << c.name;
		ASSERT_EQ(0, icem_sdp_decode(r.icem, "candidate", line)) << c.name;
		if (!c.peer) {
			// Nothing answers at that port.
			peer.icem.reset();
			// Closed after the session that has a component on it. From here on the port in the
			// candidate line has no listener.
			peer.us.reset();
		}
		ASSERT_EQ(0, icem_conncheck_start(r.icem)) << c.name;
		if (c.peer) {
			ASSERT_EQ(0, icem_conncheck_start(peer.icem)) << c.name;
		}

		ASSERT_TRUE(run_until([&] { return r.calls > 0; }, 4000)) << c.name;
		// Leaves time for a second call of the handler, or for a leftover timer of the released
		// session, to show itself.
		settle(100);
		EXPECT_EQ(1, r.calls) << c.name;
		EXPECT_EQ(c.ok, r.err == 0) << c.name << ": err " << r.err;
		EXPECT_EQ(nullptr, r.icem) << c.name;
	}
}

// A controlling peer written out by hand: two host candidates on their own
// sockets, each answering the checks it gets (or holding them back), and
// checks of its own with or without USE-CANDIDATE.
struct ScriptedPeer {
	// One candidate of the peer. It is also the callback argument of its socket, so a received
	// packet is booked on the port it came to, and the back pointer leads to the credentials
	// needed for the answer.
	struct Port {
		ScriptedPeer *peer = nullptr;
		Ref<struct udp_sock> us;
		struct sa addr = {};
		bool hold = false;
		std::vector<std::pair<struct sa, std::string>> held; // requests not answered yet
		int checks = 0;                                      // requests that arrived
		int answers = 0;                                     // successes to our own checks
		std::vector<std::string> data;                       // what was not STUN
	};

	// The sockets keep pointers to the ports, and the ports point back here, so the object must
	// stay where it was built.
	ScriptedPeer()
	{
		for (Port &p : ports) {
			p.peer = this;
			struct sa local = loopback();
			EXPECT_EQ(0, udp_listen(p.us.out(), &local, on_recv, &p));
			EXPECT_EQ(0, udp_local_get(p.us, &p.addr));
		}
	}

	// Candidate lines: the first port preferred.
	std::string candidate(int i) const
	{
		char line[128];
		// The second priority is 256 lower than the first: the same host formula with local
		// preference 65534 in place of 65535. This makes the agent check the first port first.
		EXPECT_GT(base_snprintf(line, sizeof(line), "%d 1 UDP %u 127.0.0.1 %u typ host", i + 1,
				  i == 0 ? 2130706431u : 2130706175u, sa_port(&ports[i].addr)),
			0);
		return line;
	}

	void answer(Port &p, const struct sa &src, const std::string &raw)
	{
		// The request is decoded again from its bytes, because a held one outlives the buffer it
		// arrived in.
		struct mbuf *mb = mbuf_alloc(raw.size());
		EXPECT_EQ(0, mbuf_write_mem(mb, reinterpret_cast<const uint8_t *>(raw.data()), raw.size()));
		mb->pos = 0;
		struct stun_msg *msg = nullptr;
		if (!stun_msg_decode(&msg, mb, nullptr)) {
			// Signed with the peer's own password, which the agent also used for its check, and
			// returning the source address as the mapped one.
			EXPECT_EQ(0, stun_reply(STUN_PROTO_UDP, p.us, &src, 0, msg,
					     reinterpret_cast<const uint8_t *>(pwd.data()), pwd.size(), true, 1,
					     STUN_ATTR_XOR_MAPPED_ADDR, &src));
			mem_deref(msg);
		}
		mem_deref(mb);
	}

	void release(Port &p)
	{
		// Cleared first, so that requests arriving from now on are answered at once. The held ones
		// follow in order of arrival, repeated transmissions included.
		p.hold = false;
		for (auto &[src, raw] : p.held)
			answer(p, src, raw);
		p.held.clear();
	}

	static void on_recv(const struct sa *src, struct mbuf *mb, void *arg)
	{
		auto *p = static_cast<Port *>(arg);
		// Copied before decoding, so that the copy covers the whole packet whatever decoding does
		// to the position.
		const std::string raw(reinterpret_cast<const char *>(mbuf_buf(mb)), mbuf_get_left(mb));
		struct stun_msg *msg = nullptr;
		if (stun_msg_decode(&msg, mb, nullptr)) {
			p->data.push_back(raw);
			return;
		}
		// Requests are the agent's checks, successes are answers to check(). An error reply is
		// counted nowhere, so a wait on answers would run out.
		if (stun_msg_class(msg) == STUN_CLASS_REQUEST) {
			++p->checks;
			if (p->hold)
				p->held.emplace_back(*src, raw);
			else
				p->peer->answer(*p, *src, raw);
		} else if (stun_msg_class(msg) == STUN_CLASS_SUCCESS_RESP) {
			++p->answers;
		}
		mem_deref(msg);
	}

	// A check from port i to the agent, as the controlling side.
	void check(int i, const IceAgent &to, bool nominate)
	{
		struct mbuf *mb = mbuf_alloc(256);
		uint8_t tid[STUN_TID_SIZE];
		ASSERT_EQ(0, stun_generate_tid(tid));
		// The receiver's ufrag comes first and the receiver's password signs the request, as in
		// IceServer::Check.
		const std::string user = to.ufrag + ":" + ufrag;
		const uint32_t prio = 0x6e0001ff;
		// Has no influence as long as the agent is controlled: this request claims the other role,
		// so there is no conflict to settle.
		const uint64_t tb = 0xffffffff;
		static const bool present = true;
		ASSERT_EQ(0, stun_msg_encode(mb, STUN_METHOD_BINDING, STUN_CLASS_REQUEST, tid, nullptr,
				     reinterpret_cast<const uint8_t *>(to.pwd.data()), to.pwd.size(), true, 0, 4,
				     STUN_ATTR_USERNAME, user.c_str(), STUN_ATTR_PRIORITY, &prio, STUN_ATTR_CONTROLLING,
				     &tb, STUN_ATTR_USE_CAND, nominate ? &present : nullptr));
		mb->pos = 0;
		ASSERT_EQ(0, udp_send(ports[i].us, &to.addr, mb));
		mem_deref(mb);
	}

	std::string ufrag = "peerfrag";
	std::string pwd = "peer-password-0123456789";
	Port ports[2];
};

// The controlling peer nominates its second candidate although the first
// (preferred, checked first) succeeded as well: the controlled side must
// conclude on, select and send to the nominated pair, whenever the
// nomination comes.
TEST_F(IceLoop, ControlledSideSelectsThePairThePeerNominated)
{
	enum When { after_checks, while_checked, before_checked };
	struct Case {
		const char *name;
		When when;
	};
	const Case cases[] = {
		{"nomination after the controlled side's checks ended", after_checks},
		{"nomination while its own check of the pair is running", while_checked},
		{"nomination before it checked the pair", before_checked},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		IceAgent b("ctld", ICE_ROLE_CONTROLLED, 0x2222);
		ASSERT_TRUE(b.ok);
		b.add_host();
		struct ice_conf conf = *icem_conf(b.icem);
		conf.rto = 500; // held checks stay in flight on a loaded machine
		ASSERT_EQ(0, icem_set_conf(b.icem, &conf));
		ScriptedPeer peer;
		ScriptedPeer::Port &first = peer.ports[0], &second = peer.ports[1];
		ASSERT_EQ(0, icem_sdp_decode(b.icem, "ice-ufrag", peer.ufrag.c_str()));
		ASSERT_EQ(0, icem_sdp_decode(b.icem, "ice-pwd", peer.pwd.c_str()));
		for (int i : {0, 1})
			ASSERT_EQ(0, icem_sdp_decode(b.icem, "candidate", peer.candidate(i).c_str()));

		// Finds the valid pair by its remote address and gives null until there is one. The list
		// is walked anew on each call because it grows while the loop runs.
		auto valid_to = [&](const ScriptedPeer::Port &p) -> struct ice_candpair *
		{
			for (struct le *le = list_head(icem_validl(b.icem)); le; le = le->next) {
				auto *cp = static_cast<struct ice_candpair *>(le->data);
				if (sa_cmp(&cp->rcand->addr, &p.addr, SA_ALL))
					return cp;
			}
			return nullptr;
		};
		// Returns after the agent has answered the nominating check, so the nomination has been
		// received before the test goes on. The count is taken first, since earlier successes may
		// be in it.
		auto nominate = [&] {
			const int before = second.answers;
			peer.check(1, b, true);
			ASSERT_TRUE(run_until([&] { return second.answers > before; }));
		};

		// Withholding answers fixes the moment of the nomination: with the second port held, the
		// agent's own check of that pair stays open; with the first held, the preferred pair is
		// still open when the second is nominated.
		if (c.when == while_checked)
			second.hold = true;
		if (c.when == before_checked)
			first.hold = true;
		ASSERT_EQ(0, icem_conncheck_start(b.icem));
		switch (c.when) {
		case after_checks:
			ASSERT_TRUE(run_until([&] { return valid_to(first) && valid_to(second); }));
			// A controlled side must not finish on valid pairs alone, so it gets time to do so
			// wrongly before the handler count is read.
			settle(50);
			EXPECT_EQ(0, b.chk_calls) << "concluded before any nomination";
			nominate();
			break;
		case while_checked:
			ASSERT_TRUE(run_until([&] { return second.checks > 0; }));
			// The first pair is checked and answered before the check of the second leaves, so it
			// is valid by now.
			ASSERT_NE(nullptr, valid_to(first));
			nominate();
			// The answer to the agent's own check is what makes the nominated pair valid, and it
			// comes after the nomination here.
			peer.release(second);
			break;
		case before_checked:
			ASSERT_TRUE(run_until([&] { return first.checks > 0; }));
			EXPECT_EQ(0, second.checks);
			nominate();
			// The nomination makes the agent check the second pair while the first is still
			// unanswered. The first is released after that, so that it succeeds as well and the
			// selection has a real choice.
			ASSERT_TRUE(run_until([&] { return valid_to(second) != nullptr; }));
			peer.release(first);
			break;
		}
		ASSERT_TRUE(run_until([&] { return b.chk_calls > 0; }));
		settle(50);
		EXPECT_EQ(1, b.chk_calls);
		EXPECT_EQ(0, b.chk_err);
		EXPECT_EQ(ICE_CHECKLIST_COMPLETED, icem_checkl_state(b.icem));
		ASSERT_NE(nullptr, valid_to(first)) << "the preferred pair succeeded too";
		// The better priority must not win: the first pair is valid but was not nominated, so it
		// may neither be selected nor receive the data sent below.
		EXPECT_FALSE(valid_to(first)->nominated);
		struct ice_candpair *sel = icem_comp_selected(icem_comp_find(b.icem, 1));
		ASSERT_NE(nullptr, sel);
		EXPECT_TRUE(sa_cmp(&sel->rcand->addr, &second.addr, SA_ALL));
		EXPECT_TRUE(sel->nominated);
		EXPECT_TRUE(sa_cmp(&icem_selected_rcand(b.icem, 1)->addr, &second.addr, SA_ALL));

		ASSERT_EQ(0, b.send_selected("media"));
		ASSERT_TRUE(run_until([&] { return !second.data.empty(); }));
		EXPECT_EQ("media", second.data[0]);
		EXPECT_TRUE(first.data.empty());
	}
}

TEST_F(IceLoop, SdpCandidateLines)
{
	Session s;
	struct Case {
		const char *line;
		int err;
		size_t count; // remote candidates afterwards
	};
	// The rows share one session, so the counts add up: 1, 1, 1, 2, 3, 3, 3. A repeated candidate
	// and a TCP one are accepted without being added. An unknown type is still added, while an
	// unusable address or a line that does not parse is an error and changes nothing.
	const Case cases[] = {
		{"1 1 UDP 126 192.0.2.1 5000 typ host", 0, 1},
		{"1 1 UDP 126 192.0.2.1 5000 typ host", 0, 1}, // the same again
		{"2 1 TCP 1 192.0.2.1 9 typ host tcptype active", 0, 1},
		{"3 1 udp 100 198.51.100.7 40000 typ srflx raddr 10.0.0.2 rport 5000", 0, 2},
		{"4 1 UDP 5 198.51.100.8 40001 typ foo", 0, 3},
		{"5 2 UDP 5 not-an-address 40001 typ host", RV_EINVAL, 3},
		{"garbage", RV_ENOENT, 3},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(c.err, icem_sdp_decode(s.icem, "candidate", c.line)) << c.line;
		EXPECT_EQ(c.count, list_count(icem_rcandl(s.icem))) << c.line;
	}
	struct sa a;
	EXPECT_EQ(0, sa_set_str(&a, "198.51.100.7", 40000));
	struct ice_cand *srflx = icem_cand_find(icem_rcandl(s.icem), 1, &a);
	ASSERT_NE(nullptr, srflx);
	char rel[64];
	EXPECT_GE(base_snprintf(rel, sizeof(rel), "%J", &srflx->rel), 0);
	EXPECT_STREQ("10.0.0.2:5000", rel);
	EXPECT_STREQ("3", srflx->foundation);
	EXPECT_EQ(0, sa_set_str(&a, "198.51.100.8", 40001));
	struct ice_cand *foo = icem_cand_find(icem_rcandl(s.icem), 1, &a);
	ASSERT_NE(nullptr, foo);
	// The candidate is kept with the type -1 that ice_cand_name2type() gives for unknown names, so
	// code using the type as an index has to allow for it.
	EXPECT_EQ(-1, foo->type);
	EXPECT_STREQ("???", ice_cand_type2name(foo->type));

	char out[256];
	ASSERT_GT(base_snprintf(out, sizeof(out), "%H", ice_remotecands_encode, s.icem.p), 0);
	// Component, address and port of each remote candidate, in the order they were added.
	EXPECT_STREQ("1 192.0.2.1 5000 1 198.51.100.7 40000 1 198.51.100.8 40001", out);

	// Session and media attributes.
	EXPECT_FALSE(icem_mismatch(s.icem));
	// Attribute names are matched without regard to case.
	EXPECT_EQ(0, icem_sdp_decode(s.icem, "ICE-MISMATCH", nullptr));
	EXPECT_TRUE(icem_mismatch(s.icem));
	Session lite(ICE_ROLE_CONTROLLED);
	EXPECT_EQ(0, ice_sdp_decode(lite.icem, "ice-lite", nullptr));
	// The session started as controlled: a peer that announces ice-lite leaves the controlling
	// role to this side.
	EXPECT_EQ(ICE_ROLE_CONTROLLING, icem_lrole(lite.icem));
	EXPECT_EQ(0, ice_sdp_decode(lite.icem, "x-unknown", "v"));

	// A local host candidate prints without related address.
	struct sa h;
	EXPECT_EQ(0, sa_set_str(&h, "192.0.2.44", 0));
	ASSERT_EQ(0, icem_lcand_add_base(s.icem, ICE_CAND_TYPE_HOST, 1, 65535, nullptr, 17, &h));
	auto *host = static_cast<struct ice_cand *>(list_ledata(list_head(icem_lcandl(s.icem))));
	ASSERT_GT(base_snprintf(out, sizeof(out), "%H", ice_cand_encode, host), 0);
	char want[256];
	// The candidate was added with port 0, and the line is expected to carry the port of the
	// component's socket.
	EXPECT_GE(base_snprintf(want, sizeof(want), "%s 1 UDP %u 192.0.2.44 %u typ host", host->foundation, host->prio,
			  sa_port(&s.addr)),
		0);
	EXPECT_STREQ(want, out);
}

// Atomic because the test sets it while the resolver reads it in the background.
std::atomic<int> mdns_delay_ms{0};

int fake_mdns(const char *name, int af, struct sa *addr)
{
	if (std::strcmp(name, "peer.local") || af != 2)
		return RV_EADDRNOTAVAIL;
	// usleep() counts microseconds: 400 ms become 400000.
	if (mdns_delay_ms)
		usleep(mdns_delay_ms * 1000);
	// The resolver supplies the address alone. The port 6000 expected by the test comes from the
	// candidate line.
	return sa_set_str(addr, "127.0.0.1", 0);
}

TEST_F(IceLoop, MdnsCandidatesResolveInTheBackground)
{
	ice_mdns_set_resolver(fake_mdns);
	struct Case {
		const char *name;
		int delay_ms;
		bool added;
	};
	const Case cases[] = {{"in time", 0, true}, {"late", 400, false}};
	for (const auto &c : cases) {
		mdns_delay_ms = c.delay_ms;
		Session s;
		DbgCapture log;
		ASSERT_EQ(0, icem_sdp_decode(s.icem, "candidate", "7 1 UDP 100 peer.local 6000 typ host"));
		EXPECT_TRUE(icem_rcand_ready(s.icem)) << c.name << ": waiting counts as ready";
		if (c.delay_ms) {
			// The check start waits 100 ms for the name, then goes on.
			struct sa h = loopback();
			ASSERT_EQ(0, icem_lcand_add_base(s.icem, ICE_CAND_TYPE_HOST, 1, 1, nullptr, 17, &h));
			(void)icem_conncheck_start(s.icem);
		}
		// For the late row this is 700 ms, enough for the 100 ms wait of the check start and for
		// the resolver to return after 400 ms. The log line about the late name can then be looked
		// for.
		settle(c.delay_ms + 300);
		struct sa want;
		EXPECT_EQ(0, sa_set_str(&want, "127.0.0.1", 6000));
		EXPECT_EQ(c.added, icem_cand_find(icem_rcandl(s.icem), 1, &want) != nullptr) << c.name;
		if (!c.added) {
			EXPECT_NE(std::string::npos, log.text().find("icesdp: late mDNS candidate: peer.local"))
				<< log.text();
		}
	}
	// The resolver is set for the module and not for one session, so it must be taken back before
	// other tests run.
	ice_mdns_set_resolver(nullptr);
	mdns_delay_ms = 0;
}

TEST_F(IceLoop, DebugOutputHidesThePasswords)
{
	Session s;
	ASSERT_EQ(0, ice_sdp_decode(s.icem, "ice-pwd", "remote-password-0123456789"));
	std::string out(8192, '\0');
	ASSERT_GT(base_snprintf(out.data(), out.size(), "%H", icem_debug, s.icem.p), 0);
	// Cuts the string at the end of the printed text. It was created with 8192 zero bytes, which
	// would otherwise follow in the failure messages.
	out.resize(std::strlen(out.c_str()));
	EXPECT_EQ(std::string::npos, out.find("local-password")) << out;
	EXPECT_EQ(std::string::npos, out.find("remote-password")) << out;
	// The length is shown in place of the text: "local-password-" has 15 characters and the digits
	// add 10.
	EXPECT_NE(std::string::npos, out.find("local_pwd=(25 chars)")) << out;
	EXPECT_NE(std::string::npos, out.find("local_ufrag=\"lfrag\"")) << out;
}

} // namespace

namespace {

TEST_F(IceLoop, RelayedCandidateThroughCoturn)
{
	if (!natpeer::Coturn::installed())
		GTEST_SKIP() << "peer missing: turnserver (package coturn) is not installed";
	natpeer::Coturn coturn("127.0.0.1", 0);
	ASSERT_TRUE(coturn.ready()) << coturn.error();
	// The server was asked for port 0, so the address to use is read back once it is ready.
	const struct sa srv = coturn.addr();

	IceAgent a("relayed", ICE_ROLE_CONTROLLING, 0x5151);
	IceAgent b("direct", ICE_ROLE_CONTROLLED, 0x6262);
	struct ice_conf conf = *icem_conf(a.icem);
	conf.policy = ICE_POLICY_RELAY;
	// The policy has to be in place before add_host() below, which then adds nothing, so that the
	// relay is the one way out of this agent.
	ASSERT_EQ(0, icem_set_conf(a.icem, &conf));

	struct Alloc {
		int calls = 0;
		int err = -1;
		struct sa relay = {};
	} al;
	Ref<struct turnc> turnc;
	ASSERT_EQ(0, turnc_alloc(
			     turnc.out(), nullptr, STUN_PROTO_UDP, a.us, 0, &srv, natpeer::Coturn::user,
			     natpeer::Coturn::password, 600,
			     [](int err, uint16_t scode, const char *, const struct sa *relay, const struct sa *,
				     const struct stun_msg *, void *arg) {
				     auto *x = static_cast<Alloc *>(arg);
				     x->calls++;
				     // Joins both kinds of failure: a local error if there is one, else the code
				     // of the server's reply. 0 therefore means neither occurred.
				     x->err = err ? err : scode;
				     if (relay)
					     x->relay = *relay;
			     },
			     &al));
	ASSERT_TRUE(run_until([&] { return al.calls > 0; }));
	ASSERT_EQ(0, al.err);

	a.add_host(); // skipped by the policy
	ASSERT_EQ(0, icem_lcand_add_base(a.icem, ICE_CAND_TYPE_RELAY, 1, 65535, nullptr, 17, &al.relay));
	ASSERT_EQ(1u, list_count(icem_lcandl(a.icem)));
	// Gives the session the TURN client for component 1 before the checks start, since they must
	// already leave through the relay.
	ASSERT_EQ(0, icem_set_turn_client(a.icem, 1, turnc));
	b.add_host();
	a.learn(b);
	b.learn(a);
	ASSERT_EQ(0, icem_conncheck_start(a.icem));
	ASSERT_EQ(0, icem_conncheck_start(b.icem));
	ASSERT_TRUE(run_until([&] { return a.chk_calls && b.chk_calls; }, 8000));
	EXPECT_EQ(0, a.chk_err);
	EXPECT_EQ(0, b.chk_err);
	if (a.chk_err || b.chk_err) {
		std::string out(16384, '\0');
		EXPECT_GE(
			base_snprintf(out.data(), out.size(), "%H\n%H", icem_debug, a.icem.p, icem_debug, b.icem.p), 0);
		ADD_FAILURE() << out.c_str();
	}
	EXPECT_NE(nullptr, turnc_chan_find_peer(turnc, &b.addr)) << "a channel to the peer before the check";

	ASSERT_EQ(0, a.send_selected("relayed"));
	ASSERT_TRUE(run_until([&] { return !b.rx.empty(); }));
	EXPECT_EQ("relayed", b.rx[0]);
	ASSERT_EQ(0, b.send_selected("back"));
	ASSERT_TRUE(run_until([&] { return !a.rx.empty(); }));
	EXPECT_EQ("back", a.rx[0]);
	// The TURN client was declared after the agent and would be destroyed before it. Releasing the
	// session here keeps the client alive until the session is gone.
	a.icem.reset();
}

} // namespace
