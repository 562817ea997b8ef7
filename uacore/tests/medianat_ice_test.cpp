// The "ice" media-NAT module on its own: session checks, the policy key,
// host candidates from the core's interface list, server-reflexive and
// relayed candidates from coturn on loopback, and a peer without ICE.
#include "../../base/tests/nat_peers.h"
#include "media_loop.h"

#include <uacore/conf.h>
#include <uacore/contact.h>
#include <uacore/log.h>
#include <uacore/medianat.h>
#include <uacore/mediareg.h>
#include <uacore/net.h>
#include <uacore/uacore.h>

#include <base/errnum.h>
#include <base/ice.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/sdp.h>
#include <base/udp.h>

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One parsed candidate line. Fields that the line does not supply keep their zero or empty values,
// so raddr is empty for a candidate without a related address.
struct Cand {
	unsigned comp = 0;
	uint32_t prio = 0;
	std::string addr, type, raddr;
	uint16_t port = 0;
};

// The candidate lines of an SDP text.
std::vector<Cand> candidates(const std::string &sdp)
{
	std::vector<Cand> v;
	std::istringstream in(sdp);
	std::string line;
	while (std::getline(in, line)) {
		// With position 0, rfind matches only at the start of the line. The prefix has 12
		// characters, so substr(12) below starts at the foundation. getline leaves the '\r' on the
		// line, but operator>> takes it as white space and it does not end up in the last field.
		if (line.rfind("a=candidate:", 0) != 0)
			continue;
		std::istringstream f(line.substr(12));
		Cand c;
		std::string fnd, transp, typ, key;
		f >> fnd >> c.comp >> transp >> c.prio >> c.addr >> c.port >> typ >> c.type;
		// What follows the type is read as pairs of key and value, so an unknown pair is skipped
		// whole and the order of the pairs does not matter.
		while (f >> key) {
			std::string val;
			f >> val;
			if (key == "raddr")
				c.raddr = val;
		}
		v.push_back(c);
	}
	return v;
}

// The value of the first attribute of that name, or empty when there is none, which a caller can't
// tell from an empty value. For "a=ice-ufrag:abc\r" the key has 12 characters and the '\r' is at
// 15, so 15 - 0 - 12 = 3 characters are returned.
std::string attr_value(const std::string &sdp, const std::string &name)
{
	const std::string key = "a=" + name + ":";
	const size_t at = sdp.find(key);
	if (at == std::string::npos)
		return "";
	const size_t end = sdp.find('\r', at);
	return sdp.substr(at + key.size(), end - at - key.size());
}

// What a socket received: data[i] came from the address from[i]. on_recv appends to both vectors
// together, which keeps the indexes in step.
struct Received {
	std::vector<std::string> data;
	std::vector<struct sa> from;
};

// Copies the bytes between the buffer's position and its end, so that the record does not depend
// on the buffer after the handler returns. `arg` must be a Received that outlives the socket.
void on_recv(const struct sa *src, struct mbuf *mb, void *arg)
{
	auto *r = static_cast<Received *>(arg);
	r->data.emplace_back(reinterpret_cast<const char *>(mbuf_buf(mb)), mbuf_get_left(mb));
	r->from.push_back(*src);
}

// Runs the module against real loopback sockets. A test calls session(), then media(), then runs
// the loop until estab_ has an entry; after that offer() and answer() exchange descriptions and
// the module's updateh acts on them. What the handlers report is collected in vectors, which the
// tests read afterwards.
class IceMnat : public MediaLoop {
protected:
	void SetUp() override
	{
		MediaLoop::SetUp();
		log_enable_stdout(false);
		// Registered before start(), so that what the core and the module log while they start is
		// collected too.
		log_register_handler(&lg_);
		start("");
	}
	void TearDown() override
	{
		// The core, the module and the sockets go before the base class closes the event loop they
		// run on. The log handler stays until then, so lines logged while stopping are still
		// taken.
		stop();
		log_unregister_handler(&lg_);
		log_enable_stdout(true);
		MediaLoop::TearDown();
	}

	// Core with its interface list replaced by test addresses (the
	// sockets themselves stay on loopback), and the module.
	void start(const std::string &extra)
	{
		// The extra text is appended as whole lines, each with its own newline. The server URIs in
		// these tests hold numeric addresses, so no test needs an answer from the DNS server named
		// here.
		const std::string text = "net_af ipv4\ndns_server 127.0.0.1:9\n" + extra;
		ASSERT_EQ(0, conf_configure_buf(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
		ASSERT_EQ(0, uacore_init(conf_config()));
		struct network *net = uacore_network();
		// The machine's own addresses are dropped, so that the candidates depend on the list below
		// and not on where the test runs. This has to follow uacore_init(), which sets up the
		// network object.
		ASSERT_EQ(0, net_flush_addresses(net));
		for (auto [ip, ifname] : {std::pair{"169.254.7.7", "eth0"}, std::pair{"192.0.2.10", "eth0"},
			     std::pair{"127.0.0.1", "lo"}, std::pair{"192.0.2.11", "eth1"},
			     std::pair{"fe80::7", "eth0"}, std::pair{"2001:db8::7", "eth0"}}) {
			struct sa a;
			ASSERT_EQ(0, sa_set_str(&a, ip, 0));
			ASSERT_EQ(0, net_add_address_ifname(net, &a, ifname));
		}
		ASSERT_EQ(0, ice_module_init());
		ice_ = mnat_find(uacore_mnatl(), "ice");
		ASSERT_NE(nullptr, ice_);
		struct sa lo;
		ASSERT_EQ(0, sa_set_str(&lo, "127.0.0.1", 0));
		ASSERT_EQ(0, sdp_session_alloc(&sdp_, &lo));
		// Port 0 in `lo` lets the system choose a port for each socket, so RTP and RTCP need not
		// be neighbours. Both record into got_, while the far end has its own record.
		ASSERT_EQ(0, udp_listen(&rtp_, &lo, on_recv, &got_));
		ASSERT_EQ(0, udp_listen(&rtcp_, &lo, on_recv, &got_));
		ASSERT_EQ(0, udp_listen(&peer_, &lo, on_recv, &peer_got_));
		ASSERT_EQ(0, udp_local_get(peer_, &peer_addr_));
		// Port 9 is a starting value: HostCandidates expects the module to put the RTP socket's
		// port in its place.
		ASSERT_EQ(0, sdp_media_add(&m_, sdp_, "audio", 9, "RTP/AVP"));
		ASSERT_EQ(0, sdp_format_add(nullptr, m_, false, "0", "PCMU", 8000, 1, nullptr, nullptr, nullptr, false,
				     nullptr));
	}
	// Undoes start(), and also what session() and media() made, if anything. Tests that need
	// another configuration call stop() and start() themselves, and TearDown() calls stop() once
	// more at the end.
	void stop()
	{
		// The media goes before its session, and both go before the SDP session and the sockets
		// that were handed to them. Storing the result of mem_deref() sets each pointer to null,
		// so a later stop() does not release it twice.
		mm_ = static_cast<struct mnat_media *>(mem_deref(mm_));
		sess_ = static_cast<struct mnat_sess *>(mem_deref(sess_));
		for (void **p : {reinterpret_cast<void **>(&sdp_), reinterpret_cast<void **>(&rtp_),
			     reinterpret_cast<void **>(&rtcp_), reinterpret_cast<void **>(&peer_),
			     reinterpret_cast<void **>(&uri_)})
			*p = mem_deref(*p);
		(void)ice_module_close();
		uacore_close();
		conf_close();
		// Without this, a test that starts again would find old entries, and a wait such as
		// !estab_.empty() would hold at once.
		got_ = {};
		peer_got_ = {};
		estab_.clear();
		conn_.clear();
		lines_.clear();
	}

	// Allocates the module's session and returns its error code, or that of the URI decoder. An
	// empty `uri` means no server: uri_ stays null and host candidates are all there is to gather.
	// The outcome of gathering comes later, through estab_h.
	int session(const std::string &uri, const char *user = nullptr, const char *pass = nullptr)
	{
		uri_ = static_cast<struct stunuri *>(mem_deref(uri_));
		if (!uri.empty()) {
			struct pl pl;
			pl_set_str(&pl, uri.c_str());
			if (int err = stunuri_decode(&uri_, &pl))
				return err;
		}
		return ice_->sessh(
			&sess_, ice_, net_dnsc(uacore_network()), AF_INET, uri_, user, pass, sdp_, true, estab_h, this);
	}
	// Hands both sockets and the SDP media to the module. It needs the session from a successful
	// session() call.
	int media() { return ice_->mediah(&mm_, sess_, rtp_, rtcp_, m_, conn_h, this); }

	// Encodes our description afresh at each call, so it shows the module's latest attributes. The
	// function returns a value, which rules out ASSERT here; a failed encode is reported and gives
	// an empty text if no buffer was made.
	std::string offer()
	{
		struct mbuf *mb = nullptr;
		EXPECT_EQ(0, sdp_encode(&mb, sdp_, true));
		const std::string s = mb ? std::string(reinterpret_cast<char *>(mb->buf), mb->end) : "";
		mem_deref(mb);
		return s;
	}
	void answer(const std::string &text)
	{
		struct mbuf *mb = mbuf_alloc(text.size());
		ASSERT_EQ(0, mbuf_write_str(mb, text.c_str()));
		// Writing left the position at the end of the text, and the decoder reads from the
		// position on.
		mb->pos = 0;
		ASSERT_EQ(0, sdp_decode(sdp_, mb, false));
		mem_deref(mb);
	}
	bool logged(const std::string &part) const
	{
		for (const auto &l : lines_)
			if (l.find(part) != std::string::npos)
				return true;
		return false;
	}
	std::string log_text() const
	{
		std::string s;
		for (const auto &l : lines_)
			s += l;
		return s;
	}

	// Keeps one number per call: the error if there is one, else the status code. Success is
	// therefore 0, and a test that compares with {0} also checks that the handler ran exactly
	// once.
	static void estab_h(int err, uint16_t scode, const char *, void *arg)
	{
		static_cast<IceMnat *>(arg)->estab_.push_back(err ? err : scode);
	}
	static void conn_h(const struct sa *a1, const struct sa *a2, void *arg)
	{
		auto *self = static_cast<IceMnat *>(arg);
		// A null address is stored as a zeroed one, so that the call is still counted.
		self->conn_.push_back({a1 ? *a1 : sa{}, a2 ? *a2 : sa{}});
	}
	static void log_h(uint32_t, const char *msg)
	{
		if (self_)
			self_->lines_.emplace_back(msg);
	}

	// The log handler gets no user argument, so it finds the fixture through this pointer. One is
	// enough because the tests of a program run one after another, each with its own object.
	static inline IceMnat *self_ = nullptr;
	struct log lg_ = {LE_INIT, log_h};
	const struct mnat *ice_ = nullptr;
	struct stunuri *uri_ = nullptr;
	struct mnat_sess *sess_ = nullptr;
	struct mnat_media *mm_ = nullptr;
	struct sdp_session *sdp_ = nullptr;
	struct sdp_media *m_ = nullptr;
	struct udp_sock *rtp_ = nullptr, *rtcp_ = nullptr, *peer_ = nullptr;
	struct sa peer_addr_ = {};
	Received got_, peer_got_;
	std::vector<int> estab_;
	std::vector<std::pair<struct sa, struct sa>> conn_;
	std::vector<std::string> lines_;

public:
	IceMnat() { self_ = this; }
	~IceMnat() override { self_ = nullptr; }
};

} // namespace

TEST_F(IceMnat, RegistrationAndSessionArguments)
{
	EXPECT_STREQ("+sip.ice", ice_->ftag);
	EXPECT_TRUE(ice_->wait_connected);
	EXPECT_NE(nullptr, ice_->updateh);
	EXPECT_NE(nullptr, ice_->attrh);

	struct Case {
		const char *uri;
		int err;
	} cases[] = {
		{"turns:127.0.0.1:3478", RV_ENOTSUP},
		{"stuns:127.0.0.1:3478", RV_ENOTSUP},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(c.err, session(c.uri, "u", "p")) << c.uri;
		// A refused URI must leave no session behind, or the next call would overwrite a pointer
		// that still needs its release.
		EXPECT_EQ(nullptr, sess_) << c.uri;
	}
	EXPECT_EQ(RV_EINVAL,
		ice_->sessh(&sess_, ice_, nullptr, AF_INET, nullptr, nullptr, nullptr, sdp_, true, estab_h, this));
	EXPECT_EQ(RV_EINVAL, ice_->sessh(&sess_, ice_, net_dnsc(uacore_network()), AF_INET, nullptr, nullptr, nullptr,
				     sdp_, true, nullptr, this));

	// The session's credentials: 7 and 31 characters of [A-Za-z0-9].
	ASSERT_EQ(0, session(""));
	// No media was added and the loop did not run: the credentials are in the description as soon
	// as the session exists.
	const std::string sdp = offer();
	const std::string ufrag = attr_value(sdp, "ice-ufrag"), pwd = attr_value(sdp, "ice-pwd");
	EXPECT_EQ(7u, ufrag.size()) << sdp;
	EXPECT_EQ(31u, pwd.size()) << sdp;
	EXPECT_EQ(std::string::npos,
		(ufrag + pwd).find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"))
		<< sdp;
	EXPECT_EQ(std::string::npos, log_text().find(pwd)) << "the password is never logged";
}

TEST_F(IceMnat, PolicyKey)
{
	struct Case {
		const char *line;
		int policy;
	} cases[] = {
		{"", ICE_POLICY_ALL},
		{"ice_policy relay\n", ICE_POLICY_RELAY},
		{"ice_policy Relay\n", ICE_POLICY_ALL},
		{"ice_policy all\n", ICE_POLICY_ALL},
		{"ice_policy relay-only-please\n", ICE_POLICY_ALL},
		{"ice_policy relayrelayrelayrelay\n", ICE_POLICY_ALL},
	};
	// The value must match exactly, in case and in length: "Relay" and longer words that begin
	// with "relay" all give the default. Each round starts the module again, since the policy is
	// taken from the configuration that start() loads before ice_module_init().
	for (const auto &c : cases) {
		stop();
		start(c.line);
		EXPECT_EQ(c.policy, ice_module_policy()) << c.line;
	}
}

// Without a server: host candidates for every usable interface address and
// both components; never loopback, link-local or a disabled family; the
// default IPv4 address has local preference 65534 and becomes the media's
// address.
TEST_F(IceMnat, HostCandidates)
{
	ASSERT_EQ(0, session(""));
	ASSERT_EQ(0, media());
	ASSERT_TRUE(run_until([&] { return !estab_.empty(); }));
	EXPECT_EQ((std::vector<int>{0}), estab_);
	const std::string sdp = offer();
	const auto cands = candidates(sdp);
	struct sa rtp, rtcp;
	ASSERT_EQ(0, udp_local_get(rtp_, &rtp));
	ASSERT_EQ(0, udp_local_get(rtcp_, &rtcp));
	std::map<std::string, unsigned> per_addr;
	for (const auto &c : cands) {
		EXPECT_EQ("host", c.type) << sdp;
		// Component 1 is RTP and component 2 is RTCP, each on the port of its own socket, although
		// the address comes from the interface list.
		EXPECT_EQ(c.comp == 1 ? sa_port(&rtp) : sa_port(&rtcp), c.port) << sdp;
		per_addr[c.addr]++;
		const uint32_t lpref = (c.prio >> 8) & 0xffff;
		EXPECT_EQ(c.addr == "192.0.2.10" ? 65534u : 32766u, lpref) << sdp;
		EXPECT_EQ(126u, c.prio >> 24) << sdp;
		EXPECT_EQ(256u - c.comp, c.prio & 0xff) << sdp;
	}
	// Comparing the whole map also proves that no other address was published and that neither
	// component is doubled.
	EXPECT_EQ((std::map<std::string, unsigned>{{"192.0.2.10", 2}, {"192.0.2.11", 2}}), per_addr) << sdp;
	EXPECT_NE(std::string::npos, sdp.find("c=IN IP4 192.0.2.10")) << sdp;
	EXPECT_NE(std::string::npos, sdp.find("m=audio " + std::to_string(sa_port(&rtp)))) << sdp;
}

// A peer whose default address is not among its candidates (or that has
// none): the stream runs on the remote description's addresses, reported
// as connected at once, and our next description says ice-mismatch.
TEST_F(IceMnat, PeerWithoutIceRunsPlain)
{
	ASSERT_EQ(0, session(""));
	ASSERT_EQ(0, media());
	ASSERT_TRUE(run_until([&] { return !estab_.empty(); }));
	(void)offer();
	const std::string port = std::to_string(sa_port(&peer_addr_));
	answer("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
	       "a=ice-ufrag:peerufrag\r\na=ice-pwd:peerpasswordpeerpassword\r\n"
	       "m=audio " +
		port + " RTP/AVP 0\r\na=candidate:1 1 UDP 2130706431 127.0.0.2 " + port + " typ host\r\n");
	ASSERT_EQ(0, ice_->updateh(sess_));
	// The loop has not run since updateh, so the connected handler was called from within it.
	ASSERT_EQ(1u, conn_.size());
	EXPECT_TRUE(sa_cmp(&peer_addr_, &conn_[0].first, SA_ALL));
	EXPECT_TRUE(logged("ice: ICE not supported by peer\n")) << log_text();
	EXPECT_NE(std::string::npos, offer().find("a=ice-mismatch")) << offer();

	// Packets from the peer reach the socket's owner unchecked.
	struct sa rtp;
	ASSERT_EQ(0, udp_local_get(rtp_, &rtp));
	struct mbuf *mb = mbuf_alloc(16);
	ASSERT_EQ(0, mbuf_write_str(mb, "to us"));
	mb->pos = 0;
	ASSERT_EQ(0, udp_send(peer_, &rtp, mb));
	mem_deref(mb);
	ASSERT_TRUE(run_until([&] { return !got_.data.empty(); }));
	EXPECT_EQ("to us", got_.data[0]);
}

// Remote candidates arriving one at a time.
TEST_F(IceMnat, AttributeHandler)
{
	ASSERT_EQ(0, session(""));
	ASSERT_EQ(0, media());
	ASSERT_TRUE(run_until([&] { return !estab_.empty(); }));
	ice_->attrh(mm_, "candidate", "1 1 UDP 2130706431 127.0.0.1 40000 typ host");
	EXPECT_FALSE(logged("ice: sdp decode failed")) << log_text();
	// This line ends after the transport. The test sees the refusal in the log, which must still
	// have been free of that message after the complete line above.
	ice_->attrh(mm_, "candidate", "1 1 UDP");
	EXPECT_TRUE(logged("ice: sdp decode failed")) << log_text();
}

// With coturn on loopback: a STUN server adds a server-reflexive candidate
// per component, based on the first host candidate; a TURN server adds the
// relayed candidate (the default) as well.
TEST_F(IceMnat, ServerCandidates)
{
	if (!natpeer::Coturn::installed())
		GTEST_SKIP() << "peer missing: coturn";
	struct Case {
		const char *scheme;
		std::vector<std::string> types; // per component, in order
	} cases[] = {
		{"stun", {"host", "host", "srflx"}},
		{"turn", {"host", "host", "relay", "srflx"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.scheme);
		// SetUp() has already started a core, so it is stopped before this round's own start.
		stop();
		start("");
		natpeer::Coturn coturn("127.0.0.1", 0);
		ASSERT_TRUE(coturn.ready()) << coturn.error();
		const uint16_t port = coturn.port();
		ASSERT_EQ(0, session(std::string(c.scheme) + ":127.0.0.1:" + std::to_string(port),
				     natpeer::Coturn::user, natpeer::Coturn::password));
		ASSERT_EQ(0, media());
		ASSERT_TRUE(run_until([&] { return !estab_.empty(); }, 8000));
		ASSERT_EQ((std::vector<int>{0}), estab_) << log_text();
		const std::string sdp = offer();
		std::map<unsigned, std::vector<std::string>> types;
		for (const auto &cand : candidates(sdp)) {
			types[cand.comp].push_back(cand.type);
			// The related address is the one from the interface list, not the loopback address the
			// socket is really bound to.
			if (cand.type == "srflx") {
				EXPECT_EQ("192.0.2.10", cand.raddr) << sdp;
			}
		}
		EXPECT_EQ(c.types, types[1]) << sdp;
		EXPECT_EQ(c.types, types[2]) << sdp;
		if (std::string(c.scheme) == "turn") {
			EXPECT_EQ(std::string::npos, sdp.find("c=IN IP4 192.0.2.10")) << "the relayed address" << sdp;
		}
		// The session is released while coturn still runs, as coturn ends with this round's scope.
		// The new start leaves a running core for the next round's stop() or for TearDown().
		stop();
		start("");
	}
}

// In TURN mode a peer without ICE is reached through a channel on the
// relay.
TEST_F(IceMnat, PeerWithoutIceThroughTurn)
{
	if (!natpeer::Coturn::installed())
		GTEST_SKIP() << "peer missing: coturn";
	natpeer::Coturn coturn("127.0.0.1", 0);
	ASSERT_TRUE(coturn.ready()) << coturn.error();
	const uint16_t port = coturn.port();
	ASSERT_EQ(
		0, session("turn:127.0.0.1:" + std::to_string(port), natpeer::Coturn::user, natpeer::Coturn::password));
	ASSERT_EQ(0, media());
	ASSERT_TRUE(run_until([&] { return !estab_.empty(); }, 8000));
	ASSERT_EQ((std::vector<int>{0}), estab_) << log_text();
	// After gathering in TURN mode the media's local address is the relayed one. It is copied
	// here, to be compared with the source of the packet the peer gets.
	const struct sa relay = *sdp_media_laddr(m_);
	(void)offer();
	answer("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
		std::to_string(sa_port(&peer_addr_)) + " RTP/AVP 0\r\n");
	ASSERT_EQ(0, ice_->updateh(sess_));
	EXPECT_TRUE(logged("ice: ICE not supported by peer, fallback to TURN\n")) << log_text();
	ASSERT_EQ(1u, conn_.size());

	struct mbuf *mb = mbuf_alloc(64);
	int err = 0;
	ASSERT_TRUE(run_until(
		[&] {
			// The condition also does the sending: run_until() calls it again every few
			// milliseconds, so a datagram lost before the channel is ready does no harm. `err`
			// keeps the last send result for the failure message.
			if (!peer_got_.data.empty())
				return true;
			// The payload starts at 8, which leaves room in front for the channel header of 4
			// bytes. The buffer is used again for each try, so position and end are both set back;
			// writing 9 characters moves them to 17, and the position then returns to 8.
			mb->pos = mb->end = 8;
			(void)mbuf_write_str(mb, "via relay");
			mb->pos = 8;
			err = udp_send(rtp_, &peer_addr_, mb);
			return false;
		},
		5000))
		<< err;
	mem_deref(mb);
	EXPECT_EQ("via relay", peer_got_.data[0]);
	// The packet must come from the relay's address; a source equal to our own socket would mean
	// that it went direct.
	EXPECT_TRUE(sa_cmp(&relay, &peer_got_.from[0], SA_ALL));
}

namespace {

// Records like estab_h, but into the vector passed as `arg`, so a test can tell the end of a move
// from the end of gathering.
void move_done_h(int err, uint16_t scode, const char *, void *arg)
{
	static_cast<std::vector<int> *>(arg)->push_back(err ? err : scode);
}

} // namespace

// A network move ends ICE while its checks run: the next offer carries no
// ICE attributes, nothing is pending (the caller sets the new local
// address), a later answer with candidates starts no checks, and packets
// from the peer reach the socket's owner unchecked.
TEST_F(IceMnat, AMoveEndsIce)
{
	ASSERT_EQ(0, session(""));
	ASSERT_EQ(0, media());
	ASSERT_TRUE(run_until([&] { return !estab_.empty(); }));
	// Shows that candidates were published before the move, so that their absence afterwards is
	// the move's doing.
	ASSERT_NE(std::string::npos, offer().find("a=candidate:"));
	const std::string port = std::to_string(sa_port(&peer_addr_));
	// Here the candidate equals the default address, so the module accepts the peer as an ICE peer
	// and starts its checks. The peer socket just records what it gets and answers none of them,
	// so they are still running when the move comes.
	const std::string ice_answer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
				       "a=ice-ufrag:peerufrag\r\na=ice-pwd:peerpasswordpeerpassword\r\n"
				       "m=audio " +
				       port + " RTP/AVP 0\r\na=candidate:1 1 UDP 2130706431 127.0.0.1 " + port +
				       " typ host\r\n";
	answer(ice_answer);
	ASSERT_EQ(0, ice_->updateh(sess_));
	EXPECT_FALSE(logged("ICE not supported")) << log_text();

	std::vector<int> done;
	// Starts as true, so that the false expected below must have been written by moveh.
	bool pending = true;
	ASSERT_EQ(0, ice_->moveh(sess_, move_done_h, &done, &pending));
	EXPECT_FALSE(pending);
	EXPECT_TRUE(logged("ice: network moved; ICE ended, media go on direct")) << log_text();
	const std::string sdp = offer();
	for (const char *attr : {"a=candidate", "a=ice-ufrag", "a=ice-pwd", "a=remote-candidates", "a=ice-mismatch"})
		EXPECT_EQ(std::string::npos, sdp.find(attr)) << attr << "\n" << sdp;

	// Clears the messages of the first checks, so that a later match can only come from the second
	// answer.
	lines_.clear();
	answer(ice_answer);
	ASSERT_EQ(0, ice_->updateh(sess_));
	// Runs the loop for 300 ms, to give checks that were wrongly started time to show in the log.
	settle(300);
	EXPECT_FALSE(logged("connectivity check")) << log_text();
	EXPECT_TRUE(done.empty());

	struct sa rtp;
	ASSERT_EQ(0, udp_local_get(rtp_, &rtp));
	struct mbuf *mb = mbuf_alloc(16);
	ASSERT_EQ(0, mbuf_write_str(mb, "to us"));
	mb->pos = 0;
	ASSERT_EQ(0, udp_send(peer_, &rtp, mb));
	mem_deref(mb);
	ASSERT_TRUE(run_until([&] { return !got_.data.empty(); }));
	EXPECT_EQ("to us", got_.data[0]);
}

// In TURN mode the move ends ICE and allocates a relay again from the
// sockets' new address: the new relay is published once it is there, and
// the peer is reached through it after the next answer.
TEST_F(IceMnat, AMoveInTurnModeRelaysFromTheNewAddress)
{
	if (!natpeer::Coturn::installed())
		GTEST_SKIP() << "peer missing: coturn";
	natpeer::Coturn coturn("127.0.0.1", 0);
	ASSERT_TRUE(coturn.ready()) << coturn.error();
	const uint16_t port = coturn.port();
	ASSERT_EQ(
		0, session("turn:127.0.0.1:" + std::to_string(port), natpeer::Coturn::user, natpeer::Coturn::password));
	ASSERT_EQ(0, media());
	ASSERT_TRUE(run_until([&] { return !estab_.empty(); }, 8000));
	ASSERT_EQ((std::vector<int>{0}), estab_) << log_text();
	const struct sa old_relay = *sdp_media_laddr(m_);
	// The same answer is applied before and after the move: the peer itself stays where it is.
	const std::string plain = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
				  std::to_string(sa_port(&peer_addr_)) + " RTP/AVP 0\r\n";
	(void)offer();
	answer(plain);
	ASSERT_EQ(0, ice_->updateh(sess_));

	struct sa moved;
	ASSERT_EQ(0, sa_set_str(&moved, "127.0.0.2", 0));
	// Both sockets move before moveh is called, because the new allocation is to be made from
	// their new address. The socket objects stay the same, so the pointers given to media() remain
	// in use.
	ASSERT_EQ(0, udp_rebind(rtp_, &moved));
	ASSERT_EQ(0, udp_rebind(rtcp_, &moved));
	std::vector<int> done;
	// Starts as false, so that true must come from moveh; the new relay is then reported through
	// move_done_h, once the loop runs.
	bool pending = false;
	ASSERT_EQ(0, ice_->moveh(sess_, move_done_h, &done, &pending));
	ASSERT_TRUE(pending);
	ASSERT_TRUE(run_until([&] { return !done.empty(); }, 8000)) << log_text();
	EXPECT_EQ((std::vector<int>{0}), done) << log_text();
	// The session's own handler is not called a second time: a move reports through the handler
	// given to moveh.
	EXPECT_EQ(1u, estab_.size());
	const struct sa relay = *sdp_media_laddr(m_);
	EXPECT_FALSE(sa_cmp(&old_relay, &relay, SA_ALL)) << "a new allocation";
	const std::string sdp = offer();
	EXPECT_EQ(std::string::npos, sdp.find("a=candidate")) << sdp;

	answer(plain);
	ASSERT_EQ(0, ice_->updateh(sess_));
	// Drops what came before, so that data[0] and from[0] below belong to a packet sent after the
	// move.
	peer_got_ = {};
	struct mbuf *mb = mbuf_alloc(64);
	ASSERT_TRUE(run_until(
		[&] {
			if (!peer_got_.data.empty())
				return true;
			// As in the test before the moves, 8 bytes stay free in front of the payload and both
			// marks are set back for each try.
			mb->pos = mb->end = 8;
			(void)mbuf_write_str(mb, "via new relay");
			mb->pos = 8;
			(void)udp_send(rtp_, &peer_addr_, mb);
			return false;
		},
		5000));
	mem_deref(mb);
	EXPECT_EQ("via new relay", peer_got_.data[0]);
	EXPECT_TRUE(sa_cmp(&relay, &peer_got_.from[0], SA_ALL));
}
