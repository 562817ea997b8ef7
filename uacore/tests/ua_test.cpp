// User agents and their group without a registrar: creation from account
// lines, contact users, extensions and header printers, the route record's
// size rule, matching requests to agents, transports on loopback, stopping
// with agents still held, the credentials and origin rules, and each line's
// client certificate over TLS.
#include "ua_testutil.h"

#include "../../base/src/sip/sip_priv.h"
#include "../../base/tests/tls_testcerts.h"

#include "../src/ua_int.h"

#include <uacore/contact.h>
#include <uacore/net.h>
#include <uacore/uag_bind.h>

#include <base/afam.h>
#include <base/sip/reply.h>
#include <base/sip/sip.h>
#include <base/sip/transp.h>
#include <base/tls.h>

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <regex>
#include <thread>

using uatest::Group;
using uatest::Request;
using uatest::request_text;

namespace {

std::string print(base_print_fn *fn, const struct ua *ua)
{
	char buf[512] = "";
	(void)base_snprintf(buf, sizeof(buf), "%H", fn, ua);
	return buf;
}

class Ua : public Group {};

TEST_F(Ua, AgentsFromAccountLines)
{
	ASSERT_EQ(0, start(""));

	struct ua *a = nullptr, *b = nullptr;
	ASSERT_EQ(0, ua_alloc(&a, "<sip:alice@example.com>;regint=0"));
	ASSERT_EQ(0, ua_alloc(&b, "<sip:alice@example.org>;regint=0"));
	EXPECT_STREQ("alice", ua_cuser(a));
	// A second agent with the same user part gets a random contact user.
	EXPECT_TRUE(std::regex_match(ua_cuser(b), std::regex("alice-[A-Za-z0-9]{15}"))) << ua_cuser(b);
	EXPECT_EQ(2u, count(UA_EVENT_CREATE));
	EXPECT_EQ("sip:alice@example.com", events_of(UA_EVENT_CREATE)[0].text);
	EXPECT_EQ(2u, list_count(uag_list()));
	EXPECT_EQ("alice@example.com", print(ua_printf, a));

	// Interval 0: no registration, registering does nothing.
	EXPECT_TRUE(list_isempty(ua_regl(a)));
	EXPECT_EQ(0, ua_register(a));
	EXPECT_EQ(0u, count(UA_EVENT_REGISTERING));
	struct reg_route_info info = {};
	info.size = sizeof(info);
	EXPECT_EQ(RV_ENOENT, ua_registration_route_get_info(a, &info));

	EXPECT_EQ(RV_EINVAL, ua_alloc(nullptr, nullptr));
	EXPECT_NE(0, ua_alloc(nullptr, "no address here"));
	EXPECT_EQ(2u, list_count(uag_list()));

	EXPECT_EQ(0u, ua_destroy(b));
	EXPECT_EQ(1u, count(UA_EVENT_DESTROY));
	EXPECT_EQ(1u, list_count(uag_list()));
}

TEST_F(Ua, OutboundNeedsAnInstanceAndMakesOneRegistrationPerProxy)
{
	ASSERT_EQ(0, start(""));
	const char *line = "<sip:bob@example.com>;sipnat=outbound;outbound=\"sip:127.0.0.1:5070\";"
			   "outbound2=\"sip:127.0.0.1:5072\"";
	EXPECT_EQ(RV_ENOSYS, ua_alloc(nullptr, line));
	EXPECT_TRUE(logged("ua: outbound requires valid UUID!\n"));
	EXPECT_TRUE(list_isempty(uag_list()));

	ua_close();
	uacore_close();
	ASSERT_EQ(0, start("", "8a3f4d2e-1c5b-4e6f-9a7b-2c3d4e5f6a7b"));
	struct ua *ua = nullptr;
	ASSERT_EQ(0, ua_alloc(&ua, line));
	std::vector<int> ids;
	for (struct le *le = list_head(ua_regl(ua)); le; le = le->next)
		ids.push_back(reg_id(static_cast<const struct reg *>(le->data)));
	EXPECT_EQ((std::vector<int>{1, 2}), ids);
	EXPECT_EQ("Supported: gruu,path,outbound,replaces,norefersub\r\n", print(ua_print_supported, ua));
}

TEST_F(Ua, HeaderPrinters)
{
	ASSERT_EQ(0, start(""));
	const struct {
		const char *line;
		const char *allowed;
		const char *supported;
		const char *require;
	} cases[] = {
		{"<sip:a@example.com>;regint=0", "INVITE,ACK,BYE,CANCEL,OPTIONS,NOTIFY,INFO,UPDATE,REFER",
			"Supported: replaces,norefersub\r\n", ""},
		{"<sip:d@example.com>;regint=0;100rel=yes",
			"INVITE,ACK,BYE,CANCEL,OPTIONS,NOTIFY,INFO,UPDATE,PRACK,REFER",
			"Supported: replaces,norefersub,100rel\r\n", ""},
		{"<sip:b@example.com>;regint=0;100rel=no;call_transfer=no",
			"INVITE,ACK,BYE,CANCEL,OPTIONS,NOTIFY,INFO,UPDATE", "Supported: replaces,norefersub\r\n", ""},
		{"<sip:c@example.com>;regint=0;100rel=required",
			"INVITE,ACK,BYE,CANCEL,OPTIONS,NOTIFY,INFO,UPDATE,PRACK,REFER",
			"Supported: replaces,norefersub,100rel\r\n", "Require: 100rel\r\n"},
	};
	for (const auto &c : cases) {
		struct ua *ua = nullptr;
		ASSERT_EQ(0, ua_alloc(&ua, c.line)) << c.line;
		EXPECT_EQ(c.allowed, print(ua_print_allowed, ua)) << c.line;
		EXPECT_EQ(c.supported, print(ua_print_supported, ua)) << c.line;
		EXPECT_EQ(c.require, print(ua_print_require, ua)) << c.line;
	}
	EXPECT_EQ("", print(ua_print_allowed, nullptr));

	// Extensions stop at eight; the Supported line without any is bare.
	struct ua *ua = static_cast<struct ua *>(list_head(uag_list())->next->data);
	for (const char *ext : {"e1", "e2", "e3", "e4", "e5", "e6"})
		ua_add_extension(ua, ext);
	EXPECT_TRUE(logged("ua: maximum 8 number of SIP extensions\n"));
	EXPECT_EQ("Supported: replaces,norefersub,100rel,e1,e2,e3,e4,e5\r\n", print(ua_print_supported, ua));
	const struct pl e5 = PL("E5"), e6 = PL("e6");
	EXPECT_TRUE(ua_has_extension(ua, &e5));
	EXPECT_FALSE(ua_has_extension(ua, &e6));
	ASSERT_EQ(0, ua_update_account(ua));
	EXPECT_EQ("Supported: replaces,norefersub,100rel\r\n", print(ua_print_supported, ua));
	EXPECT_EQ("Supported:\r\n", print(ua_print_supported, nullptr));
}

TEST_F(Ua, CustomHeaders)
{
	ASSERT_EQ(0, start(""));
	struct ua *ua = nullptr;
	ASSERT_EQ(0, ua_alloc(&ua, "<sip:a@example.com>;regint=0"));
	const struct pl name = PL("X-Line"), other = PL("X-Other"), v1 = PL("one"), v2 = PL("two");
	ASSERT_EQ(0, ua_add_custom_hdr(ua, &name, &v1));
	ASSERT_EQ(0, ua_add_custom_hdr(ua, &other, &v2));
	ASSERT_EQ(0, ua_add_custom_hdr(ua, &name, &v2));
	EXPECT_EQ(RV_EINVAL, ua_add_custom_hdr(ua, nullptr, &v1));
	EXPECT_EQ(3u, list_count(ua_custom_hdrs(ua)));
	const struct pl lower = PL("x-line");
	ASSERT_EQ(0, ua_rm_custom_hdr(ua, &lower));
	EXPECT_EQ(3u, list_count(ua_custom_hdrs(ua)));
	ASSERT_EQ(0, ua_rm_custom_hdr(ua, &name));
	ASSERT_EQ(1u, list_count(ua_custom_hdrs(ua)));
	const auto *h = static_cast<const struct custom_hdr *>(list_head(ua_custom_hdrs(ua))->data);
	EXPECT_EQ(0, pl_strcmp(&h->name, "X-Other"));
}

TEST_F(Ua, RouteRecordSizeRule)
{
	ASSERT_EQ(0, start(""));
	struct ua *ua = nullptr;
	ASSERT_EQ(0, ua_alloc(&ua, "<sip:a@127.0.0.1:9>;regint=60"));

	uint8_t buf[600];
	const struct {
		uint32_t size;
		int err;
		size_t copied;
	} cases[] = {{312, RV_EINVAL, 0}, {313, 0, 313}, {408, 0, 408}, {500, 0, 408}};
	for (const auto &c : cases) {
		memset(buf, 0xee, sizeof(buf));
		memcpy(buf, &c.size, sizeof(c.size));
		EXPECT_EQ(c.err, ua_registration_route_get_info(ua, buf)) << c.size;
		if (c.err)
			continue;
		uint32_t first;
		memcpy(&first, buf, sizeof(first));
		EXPECT_EQ(408u, first) << c.size;
		EXPECT_EQ(0xee, buf[c.copied]) << c.size;
		EXPECT_NE(0xee, buf[c.copied - 1]) << c.size;
	}
	EXPECT_EQ(RV_EINVAL, ua_registration_route_get_info(nullptr, buf));

	// Never registered: not registered, not usable, no flow.
	const struct reg_route_info info = route_info(ua);
	EXPECT_EQ(0, info.registered);
	EXPECT_EQ(0, info.usable);
	EXPECT_EQ(0u, info.generation);
}

TEST_F(Ua, RequestsFindTheirAgent)
{
	ASSERT_EQ(0, start(""));
	struct ua *alice = nullptr, *alice2 = nullptr, *bob = nullptr, *tcp = nullptr, *any = nullptr, *v6 = nullptr;
	ASSERT_EQ(0, ua_alloc(&alice, "<sip:alice@127.0.0.1:9>;regint=60"));
	ASSERT_EQ(0, ua_alloc(&alice2, "<sip:alice@127.0.0.1:9>;regint=60"));
	ASSERT_EQ(0, ua_alloc(&bob, "<sip:bob@127.0.0.1:9>;regint=60"));
	ASSERT_EQ(0, ua_alloc(&tcp, "<sip:tina@127.0.0.1;transport=tcp>;regint=0"));
	ASSERT_EQ(0, ua_alloc(&v6, "<sip:vic@[fe80::1]>;regint=0"));
	ASSERT_EQ(0, ua_alloc(&any, "<sip:any@127.0.0.1>;regint=0;catchall=yes"));

	const std::string alice2_user = ua_cuser(alice2);
	const struct {
		std::string ruri;
		enum sip_transp tp;
		struct ua *want;
	} cases[] = {
		{"sip:alice@127.0.0.1", SIP_TRANSP_UDP, alice},
		{"sip:ALICE@127.0.0.1", SIP_TRANSP_UDP, alice},
		{"sip:" + alice2_user + "@127.0.0.1", SIP_TRANSP_UDP, alice2},
		{"sip:bob@10.9.9.9", SIP_TRANSP_UDP, bob},
		// A line bound to TCP does not take UDP requests.
		{"sip:tina@127.0.0.1", SIP_TRANSP_TCP, tcp},
		{"sip:tina@127.0.0.1", SIP_TRANSP_UDP, any},
		// Link-local and global IPv6 hosts do not fit.
		{"sip:vic@[fe80::2]", SIP_TRANSP_UDP, v6},
		// No line fits a global IPv6 host (the catch-all line is IPv4).
		{"sip:vic@[2001:db8::1]", SIP_TRANSP_UDP, nullptr},
		{"sip:vic@example.com", SIP_TRANSP_UDP, v6},
		{"sip:nobody@127.0.0.1", SIP_TRANSP_UDP, any},
	};
	for (const auto &c : cases) {
		Request r(request_text("OPTIONS", c.ruri), c.tp);
		ASSERT_NE(nullptr, r.msg) << c.ruri;
		EXPECT_EQ(c.want, uag_find_msg(r.msg)) << c.ruri << " over " << sip_transp_name(c.tp);
	}

	// The inbound-preferred agent with the same address of record takes
	// the contact match of the first.
	ua_set_inbound_preferred(alice2, true);
	{
		Request r(request_text("OPTIONS", "sip:alice@127.0.0.1"));
		EXPECT_EQ(alice2, uag_find_msg(r.msg));
		EXPECT_TRUE(logged("preferred"));
	}
	// An inbound-preferred AOR match when no contact matches.
	ua_set_inbound_preferred(alice2, false);
	ua_set_inbound_preferred(bob, true);
	{
		Request r(request_text("OPTIONS", "sip:bob@127.0.0.1:9"));
		EXPECT_EQ(bob, uag_find_msg(r.msg));
	}

	// Without the catch-all line nothing takes an unknown user.
	EXPECT_EQ(0u, ua_destroy(any));
	{
		Request r(request_text("OPTIONS", "sip:nobody@127.0.0.1"));
		EXPECT_EQ(nullptr, uag_find_msg(r.msg));
	}
	EXPECT_EQ(nullptr, uag_find_msg(nullptr));
}

TEST_F(Ua, TransportsOnLoopback)
{
	const uint16_t port = sipp::free_udp_port();
	ASSERT_EQ(0, start("sip_listen 127.0.0.1:" + std::to_string(port) + "\nfilter_registrar tcp\n"));
	struct sip *sip = uag_sip();
	ASSERT_NE(nullptr, sip);
	for (enum sip_transp tp : {SIP_TRANSP_UDP, SIP_TRANSP_TCP, SIP_TRANSP_TLS, SIP_TRANSP_WS, SIP_TRANSP_WSS})
		EXPECT_TRUE(sip_transp_supported(sip, tp, 0)) << sip_transp_name(tp);
	EXPECT_TRUE(sipp::udp_port_taken(port));
	struct sa dst, laddr;
	ASSERT_EQ(0, sa_set_str(&dst, "127.0.0.1", 5060));
	ASSERT_EQ(0, sip_transp_laddr(sip, &laddr, SIP_TRANSP_TLS, &dst));
	EXPECT_EQ(port + 1, sa_port(&laddr));
	EXPECT_NE(nullptr, uag_sipsess_sock());
	EXPECT_NE(nullptr, uag_sipevent_sock());
	EXPECT_NE(nullptr, uag_tls());
	EXPECT_EQ(nullptr, uag_eprm());
	EXPECT_FALSE(uag_nodial());
	EXPECT_EQ(nullptr, uag_subh());

	// TCP is listed in the registrar filter: no listening TCP socket.
	const int s = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(port);
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	EXPECT_NE(0, connect(s, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)));
	close(s);

	// After a rebuild the same transports are back.
	EXPECT_EQ(0, uag_reset_transp(false, false));
	EXPECT_TRUE(sip_transp_supported(uag_sip(), SIP_TRANSP_UDP, 0));
	EXPECT_TRUE(sipp::udp_port_taken(port));
}

TEST_F(Ua, OnlyConfiguredTransports)
{
	ASSERT_EQ(0, start("sip_transports udp\n"));
	EXPECT_TRUE(sip_transp_supported(uag_sip(), SIP_TRANSP_UDP, 0));
	for (enum sip_transp tp : {SIP_TRANSP_TCP, SIP_TRANSP_TLS, SIP_TRANSP_WS, SIP_TRANSP_WSS})
		EXPECT_FALSE(sip_transp_supported(uag_sip(), tp, 0)) << sip_transp_name(tp);
	EXPECT_EQ(nullptr, uag_tls());
}

TEST_F(Ua, InitFailures)
{
	EXPECT_EQ(RV_EINVAL, ua_init(nullptr, true, true, true));
	EXPECT_TRUE(logged("ua: no network\n"));
	// A listen address no local address has: nothing handled, no error.
	ASSERT_EQ(0, start("sip_listen 10.255.255.1:5060\n"));
	EXPECT_FALSE(sip_transp_supported(uag_sip(), SIP_TRANSP_UDP, 0));
	ua_close();
	uacore_close();
	EXPECT_NE(0, start("sip_listen not-an-address:x\n"));
	EXPECT_TRUE(logged("ua: decode failed: 'not-an-address:x'\n"));
	EXPECT_TRUE(logged("ua: init failed ("));
	EXPECT_EQ(nullptr, uag_sip());
}

// A SIP port another socket holds on IPv4 only: the transports start on
// IPv6, the port stays known, and a line whose registrar is an IPv4 address
// fails with the port's error instead of a missing transport. Once freed, a
// rebuild opens it and nothing is left to report.
TEST_F(Ua, APortTakenOnIpv4OnlyNamesItselfToAnIpv4Line)
{
	const uint16_t port = sipp::free_udp_port();
	// A UDP socket of another program on the port of `addr`; -1 when none.
	const auto hold = [port](int af, const char *addr) {
		struct sockaddr_storage ss = {};
		socklen_t len = sizeof(struct sockaddr_in);
		if (af == AF_INET) {
			auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
			sin->sin_family = AF_INET;
			sin->sin_port = htons(port);
			inet_pton(AF_INET, addr, &sin->sin_addr);
		} else {
			auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
			sin6->sin6_family = AF_INET6;
			sin6->sin6_port = htons(port);
			inet_pton(AF_INET6, addr, &sin6->sin6_addr);
			len = sizeof(struct sockaddr_in6);
		}
		const int fd = socket(af, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&ss), len) != 0) {
			close(fd);
			return -1;
		}
		return fd;
	};
	const int v6 = hold(AF_INET6, "::1");
	if (v6 < 0)
		GTEST_SKIP() << "peer missing: no IPv6 loopback";
	close(v6);
	const int held = hold(AF_INET, "127.0.0.1");
	ASSERT_GE(held, 0);

	const std::string text = "net_interface 127.0.0.1\nnet_af ipv4\ndns_server 127.0.0.1:9\nsip_transports udp\n"
				 "sip_listen 0.0.0.0:" +
				 std::to_string(port) + "\n";
	ASSERT_EQ(0, conf_configure_buf(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
	ASSERT_EQ(0, uacore_init(conf_config()));
	struct sa loop6;
	ASSERT_EQ(0, sa_set_str(&loop6, "::1", 0));
	ASSERT_EQ(0, net_add_address_ifname(uacore_network(), &loop6, "lo"));
	ASSERT_EQ(0, ua_init(nullptr, true, true, true));
	EXPECT_TRUE(sip_transp_supported(uag_sip(), SIP_TRANSP_UDP, RV_AF_INET6));
	EXPECT_FALSE(sip_transp_supported(uag_sip(), SIP_TRANSP_UDP, RV_AF_INET));
	struct uag_bind_failure b = uag_last_bind_failure();
	EXPECT_EQ(RV_EADDRINUSE, b.err);
	EXPECT_EQ(SIP_TRANSP_UDP, b.tp);
	EXPECT_EQ(port, sa_port(&b.laddr));
	EXPECT_EQ(RV_AF_INET, sa_af(&b.laddr));

	struct ua *ua = nullptr;
	ASSERT_EQ(0, ua_alloc(&ua, "<sip:alice@127.0.0.1:9>;regint=60"));
	EXPECT_EQ(RV_EADDRINUSE, ua_register(ua));
	ASSERT_EQ(1u, count(UA_EVENT_REGISTER_FAIL, ua));
	EXPECT_EQ("Address already in use [48]", events_of(UA_EVENT_REGISTER_FAIL, ua)[0].text);
	EXPECT_TRUE(logged("ua: UDP port 127.0.0.1:" + std::to_string(port) + " cannot be opened"));
	EXPECT_EQ(0u, ua_destroy(ua));

	close(held);
	EXPECT_EQ(0, uag_reset_transp(false, false));
	EXPECT_TRUE(sip_transp_supported(uag_sip(), SIP_TRANSP_UDP, RV_AF_INET));
	b = uag_last_bind_failure();
	EXPECT_EQ(0, b.err);
}

// A transport reset that re-registers a line whose REGISTER is still
// waiting for its answer: the registration is under way, not failed, and
// the reset succeeds.
TEST_F(Ua, AResetWhileARegisterIsUnderWayIsNoFailure)
{
	ASSERT_EQ(0, start("sip_transports udp\n"));
	// A registrar that never answers.
	const int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(sin);
	ASSERT_EQ(0, bind(silent, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)));
	ASSERT_EQ(0, getsockname(silent, reinterpret_cast<struct sockaddr *>(&sin), &len));
	struct ua *ua = nullptr;
	ASSERT_EQ(0,
		ua_alloc(&ua, ("<sip:alice@127.0.0.1:" + std::to_string(ntohs(sin.sin_port)) + ">;regint=60").c_str()));
	ASSERT_EQ(0, ua_register(ua));
	EXPECT_EQ(0, uag_reset_transp(true, false));
	EXPECT_EQ(0, ua_register(ua));
	EXPECT_EQ(0u, count(UA_EVENT_REGISTER_FAIL, ua));
	EXPECT_TRUE(logged(": registration 0 already under way\n"));
	close(silent);
}

// A registrar on its own stack over TCP on loopback: keeps the first
// REGISTER unanswered and grants every later one.
class TcpRegistrar {
public:
	TcpRegistrar()
	{
		struct sa local;
		EXPECT_EQ(0, sa_set_str(&local, "127.0.0.1", 0));
		EXPECT_EQ(0, sip_alloc(&sip_, nullptr, 16, 16, 16, "registrar", nullptr, nullptr));
		EXPECT_EQ(0, sip_transp_add(sip_, SIP_TRANSP_TCP, &local));
		EXPECT_EQ(0, sip_transp_laddr(sip_, &addr_, SIP_TRANSP_TCP, nullptr));
		EXPECT_EQ(0, sip_listen(&lsnr_, sip_, true, on_request, this));
	}
	~TcpRegistrar()
	{
		mem_deref(held_);
		mem_deref(lsnr_);
		sip_close(sip_, true);
		mem_deref(sip_);
	}
	TcpRegistrar(const TcpRegistrar &) = delete;
	TcpRegistrar &operator=(const TcpRegistrar &) = delete;

	uint16_t port() const { return sa_port(&addr_); }
	size_t registers = 0;

private:
	static bool on_request(const struct sip_msg *msg, void *arg)
	{
		auto *r = static_cast<TcpRegistrar *>(arg);
		if (pl_strcmp(&msg->met, "REGISTER"))
			return false;
		if (++r->registers == 1)
			r->held_ = static_cast<struct sip_msg *>(mem_ref(const_cast<struct sip_msg *>(msg)));
		else
			EXPECT_EQ(0, sip_replyf(r->sip_, msg, 200, "OK", "Expires: 60\r\nContent-Length: 0\r\n\r\n"));
		return true;
	}

	struct sip *sip_ = nullptr;
	struct sip_listener *lsnr_ = nullptr;
	struct sip_msg *held_ = nullptr;
	struct sa addr_ = {};
};

// A transport reset while a line's REGISTER over TCP waits for its answer
// takes the connection it left on: the REGISTER goes again at once over
// the new transport instead of failing into the back-off.
TEST_F(Ua, AResetUnderARegisterOverTcpSendsItAgainAtOnce)
{
	ASSERT_EQ(0, start("sip_transports udp,tcp\n"));
	TcpRegistrar srv;
	struct ua *ua = nullptr;
	ASSERT_EQ(0,
		ua_alloc(&ua,
			("<sip:alice@127.0.0.1:" + std::to_string(srv.port()) + ";transport=tcp>;regint=60").c_str()));
	ASSERT_EQ(0, ua_register(ua));
	ASSERT_TRUE(siptest::run_until([&] { return srv.registers >= 1; }));

	EXPECT_EQ(0, uag_reset_transp(true, false));
	EXPECT_TRUE(siptest::run_until([&] { return count(UA_EVENT_REGISTER_OK, ua) > 0; }, 10000));
	EXPECT_EQ(2u, srv.registers);
	EXPECT_EQ(0u, count(UA_EVENT_REGISTER_FAIL, ua));
	EXPECT_TRUE(ua_isregistered(ua));
}

// A registrar on its own stack over TLS on loopback that asks for client
// certificates and grants every REGISTER, noting per From user the common
// name of the certificate it got ("" for none) and the client's port.
class TlsRegistrar {
public:
	explicit TlsRegistrar(const std::string &certfile)
	{
		struct sa local;
		EXPECT_EQ(0, sa_set_str(&local, "127.0.0.1", 0));
		EXPECT_EQ(0, tls_alloc(&tls_, TLS_METHOD_TLS, certfile.c_str(), nullptr));
		tls_set_verify_client_trust_all(tls_);
		EXPECT_EQ(0, sip_alloc(&sip_, nullptr, 16, 16, 16, "registrar", nullptr, nullptr));
		EXPECT_EQ(0, sip_transp_add(sip_, SIP_TRANSP_TLS, &local, tls_));
		EXPECT_EQ(0, sip_transp_laddr(sip_, &addr_, SIP_TRANSP_TLS, nullptr));
		EXPECT_EQ(0, sip_listen(&lsnr_, sip_, true, on_request, this));
	}
	~TlsRegistrar()
	{
		mem_deref(lsnr_);
		sip_close(sip_, true);
		mem_deref(sip_);
		mem_deref(tls_);
	}
	TlsRegistrar(const TlsRegistrar &) = delete;
	TlsRegistrar &operator=(const TlsRegistrar &) = delete;

	uint16_t port() const { return sa_port(&addr_); }

	struct Seen {
		std::string cert;
		uint16_t port;
	};
	std::map<std::string, Seen> seen; // by From user

private:
	static bool on_request(const struct sip_msg *msg, void *arg)
	{
		auto *r = static_cast<TlsRegistrar *>(arg);
		if (pl_strcmp(&msg->met, "REGISTER"))
			return false;
		// Un-REGISTERs of agents that go are granted but not noted.
		const struct sip_hdr *contact = sip_msg_hdr(msg, SIP_HDR_CONTACT);
		const bool removal = contact && std::regex_search(std::string(contact->val.p, contact->val.l),
							std::regex("expires=0\\b"));
		Seen s{"", sa_port(&msg->src)};
		const auto *conn = static_cast<const struct sip_conn *>(msg->sock);
		if (X509 *x = conn && conn->sc ? SSL_get1_peer_certificate(tls_conn_data(conn->sc)->ssl) : nullptr) {
			char cn[64] = "";
			(void)X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof(cn));
			s.cert = cn;
			X509_free(x);
		}
		if (!removal)
			r->seen[std::string(msg->from.addr.uri.user.p, msg->from.addr.uri.user.l)] = s;
		EXPECT_EQ(0, sip_replyf(r->sip_, msg, 200, "OK", "Expires: 60\r\nContent-Length: 0\r\n\r\n"));
		return true;
	}

	struct tls *tls_ = nullptr;
	struct sip *sip_ = nullptr;
	struct sip_listener *lsnr_ = nullptr;
	struct sa addr_ = {};
};

// Lines of different users to one server: each REGISTER presents the
// certificate of its line, over a connection of its own.
TEST_F(Ua, EachLineRegistersOverTlsWithItsOwnClientCertificate)
{
	const testcerts::TempDir dir;
	const auto files = testcerts::write_server(dir, "SIP Test CA", "sip.test", "IP:127.0.0.1");
	TlsRegistrar srv(files.server);
	ASSERT_EQ(0, start("sip_transports udp,tls\nsip_cafile " + files.ca + "\n"));

	struct Case {
		const char *user;
		const char *cert; // the certificate of the line, or null
	};
	const Case cases[] = {{"alice", "alice"}, {"carol", "carol"}, {"dave", nullptr}};
	std::vector<struct ua *> uas;
	for (const Case &c : cases) {
		std::string line = std::string("<sip:") + c.user + "@127.0.0.1:" + std::to_string(srv.port()) +
				   ";transport=tls>;regint=60";
		if (c.cert)
			line += ";cert=" + testcerts::write_self_signed(dir, c.cert);
		struct ua *ua = nullptr;
		ASSERT_EQ(0, ua_alloc(&ua, line.c_str())) << line;
		uas.push_back(ua);
	}
	for (struct ua *ua : uas)
		ASSERT_EQ(0, ua_register(ua));
	ASSERT_TRUE(siptest::run_until([&] { return srv.seen.size() == std::size(cases); }, 10000));

	std::map<uint16_t, std::string> user_of_port;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.user);
		const TlsRegistrar::Seen &s = srv.seen[c.user];
		EXPECT_EQ(c.cert ? c.cert : "", s.cert);
		EXPECT_TRUE(user_of_port.emplace(s.port, c.user).second) << "shared with " << user_of_port[s.port];
	}
	for (struct ua *ua : uas)
		EXPECT_TRUE(siptest::run_until([&] { return ua_isregistered(ua); }));
}

// Replaces a line's agent with one made from `config`: a line change makes
// the new agent before the old one goes, a removal and adding again after.
void replace_agent(struct ua *old_ua, struct ua **new_ua, const std::string &config, bool changed)
{
	if (changed) {
		ASSERT_EQ(0, ua_alloc(new_ua, config.c_str()));
		EXPECT_EQ(0u, ua_destroy(old_ua));
	} else {
		EXPECT_EQ(0u, ua_destroy(old_ua));
		ASSERT_EQ(0, ua_alloc(new_ua, config.c_str()));
	}
}

// A line removed and added again, or changed (the new agent is made before
// the old one goes): the line's next REGISTER presents its certificate as it
// is now, also while the old agent's connection is still open, and the old
// agent's going leaves the new one's in place.
TEST_F(Ua, ALineAddedAgainPresentsItsCurrentClientCertificate)
{
	const testcerts::TempDir dir;
	const auto files = testcerts::write_server(dir, "SIP Test CA", "sip.test", "IP:127.0.0.1");
	TlsRegistrar srv(files.server);
	ASSERT_EQ(0, start("sip_transports udp,tls\nsip_cafile " + files.ca + "\n"));

	auto line = [&](const std::string &user, const char *cert) {
		std::string l =
			"<sip:" + user + "@127.0.0.1:" + std::to_string(srv.port()) + ";transport=tls>;regint=60";
		if (cert)
			l += ";cert=" + testcerts::write_self_signed(dir, cert);
		return l;
	};
	// The certificate (common name, "" for none) the server sees when
	// the agent registers, over a new connection unless keep.
	auto registers_with = [&](struct ua *ua, const std::string &user, bool keep = false) -> std::string {
		if (!keep)
			sip_transp_conn_release_all(uag_sip());
		srv.seen.erase(user);
		EXPECT_EQ(0, ua_register(ua));
		if (!siptest::run_until([&] { return srv.seen.count(user) > 0; }, 10000))
			return "(no REGISTER)";
		EXPECT_TRUE(siptest::run_until([&] { return ua_isregistered(ua); }));
		return srv.seen[user].cert;
	};

	struct Case {
		const char *user;
		const char *before, *after; // certificates of the line, or null
		bool changed;               // new agent made while the old one lives
		bool registered = true;     // the old agent registered
		bool keep = false;          // its connection stays open for the new agent
	};
	const Case cases[] = {
		{"alice", "alice", "alice-2", false},        // removed, added with another certificate
		{"carol", "carol", nullptr, false},          // added again without one
		{"dave", nullptr, "dave", false},            // added again with one
		{"erin", "erin", "erin", false},             // added again as it was
		{"frank", "frank", "frank-2", true},         // changed to another certificate
		{"gina", "gina", "gina", true},              // changed, same certificate
		{"hana", "hana", "hana-2", false, false},    // removed before it registered
		{"ivy", "ivy", "ivy-2", true, true, true},   // changed, the old connection still open
		{"jack", nullptr, "jack", true, true, true}, // given one, the old connection still open
		{"kim", "kim", "kim-2", false, true, true},  // removed and added, the old connection still open
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.user) + (c.changed ? " changed" : " removed and added"));
		struct ua *old_ua = nullptr, *new_ua = nullptr;
		ASSERT_EQ(0, ua_alloc(&old_ua, line(c.user, c.before).c_str()));
		if (c.registered) {
			EXPECT_EQ(c.before ? c.before : "", registers_with(old_ua, c.user));
		}
		ASSERT_NO_FATAL_FAILURE(replace_agent(old_ua, &new_ua, line(c.user, c.after), c.changed));
		EXPECT_EQ(c.after ? c.after : "", registers_with(new_ua, c.user, c.keep));
		EXPECT_EQ(0u, ua_destroy(new_ua));
	}
}

// The certificate an incoming TLS connection to port asking for name is
// served (null when the handshake fails). The client runs on a thread of
// its own while this thread serves.
std::shared_ptr<X509> served_over_tls(uint16_t port, const std::string &name)
{
	std::atomic<bool> done{false};
	X509 *got = nullptr;
	std::thread client([&] {
		const int fd = socket(AF_INET, SOCK_STREAM, 0);
		struct timeval tv = {30, 0}; // a server that never answers ends the test
		(void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_port = htons(port);
		sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
		SSL *ssl = ctx ? SSL_new(ctx) : nullptr;
		if (ssl && connect(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) == 0 &&
			SSL_set_fd(ssl, fd) == 1 && SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 &&
			SSL_connect(ssl) == 1)
			got = SSL_get1_peer_certificate(ssl);
		SSL_free(ssl);
		SSL_CTX_free(ctx);
		close(fd);
		ERR_clear_error();
		done = true;
	});
	EXPECT_TRUE(siptest::run_until([&] { return done.load(); }, 60000));
	client.join();
	return std::shared_ptr<X509>(got, X509_free);
}

// A line's certificate is also a server certificate for incoming TLS. After
// the line is changed or removed, a connection asking for its name is served
// what the lines hold now: the old agent's going takes its certificate along
// and leaves the new one's.
TEST_F(Ua, IncomingTlsIsServedALinesCurrentCertificate)
{
	const testcerts::TempDir dir;
	ASSERT_EQ(0, start("sip_transports udp,tls\n"));
	struct sa dst, laddr;
	ASSERT_EQ(0, sa_set_str(&dst, "127.0.0.1", 5061));
	ASSERT_EQ(0, sip_transp_laddr(uag_sip(), &laddr, SIP_TRANSP_TLS, &dst));
	uint16_t port = sa_port(&laddr);
	ASSERT_NE(0, port);

	// Each certificate names the line's server name; "-2" is another one
	// for the same name.
	std::map<std::string, testcerts::KeyCert> certs;
	auto line = [&](const std::string &user, const char *cert) {
		std::string l = "<sip:" + user + "@127.0.0.1;transport=tls>;regint=0";
		if (cert) {
			if (!certs.count(cert))
				certs[cert] = testcerts::make({user + ".test", "DNS:" + user + ".test"});
			l += ";cert=" + dir.write(std::string(cert) + ".pem", testcerts::pem(certs[cert], true));
		}
		return l;
	};

	struct Case {
		const char *user;
		const char *before, *after; // certificates of the line, or null
		bool changed;               // new agent made while the old one lives
		bool reset = false;         // transports rebuilt while the old one lives
	};
	const Case cases[] = {
		{"amy", "amy", "amy-2", true},       // changed to another certificate
		{"ben", "ben", "ben", true},         // changed, same certificate
		{"cat", "cat", nullptr, false},      // removed, added again without one
		{"dan", "dan", "dan-2", false},      // removed, added with another one
		{"eve", "eve", "eve-2", true, true}, // changed after a transport reset
		{"fay", nullptr, "fay", true},       // changed to have one
	};
	for (const Case &c : cases) {
		const std::string name = std::string(c.user) + ".test";
		SCOPED_TRACE(name + (c.changed ? " changed" : " removed and added"));
		struct ua *old_ua = nullptr, *new_ua = nullptr;
		ASSERT_EQ(0, ua_alloc(&old_ua, line(c.user, c.before).c_str()));
		if (c.reset) {
			ASSERT_EQ(0, uag_reset_transp(false, false));
			ASSERT_EQ(0, uag_reset_transp(false, false));
			ASSERT_EQ(0, sip_transp_laddr(uag_sip(), &laddr, SIP_TRANSP_TLS, &dst));
			port = sa_port(&laddr);
			// Built again twice, the agent's certificate is still loaded once.
			size_t loaded = 0;
			for (struct le *le = list_head(tls_certs(uag_tls())); c.before && le; le = le->next)
				loaded += X509_cmp(certs[c.before].cert.get(),
						  tls_cert_x509(static_cast<struct tls_cert *>(le->data))) == 0;
			EXPECT_EQ(c.before ? 1u : 0u, loaded);
		}
		ASSERT_NO_FATAL_FAILURE(replace_agent(old_ua, &new_ua, line(c.user, c.after), c.changed));

		X509 *want = c.after ? certs[c.after].cert.get() : nullptr;
		const struct tls_cert *entry = tls_cert_for_sni(uag_tls(), name.c_str());
		if (want) {
			ASSERT_NE(nullptr, entry);
			EXPECT_EQ(0, X509_cmp(want, tls_cert_x509(const_cast<struct tls_cert *>(entry))));
		} else {
			EXPECT_EQ(nullptr, entry);
		}
		const std::shared_ptr<X509> served = served_over_tls(port, name);
		if (want) {
			ASSERT_NE(nullptr, served);
			EXPECT_EQ(0, X509_cmp(want, served.get()));
		} else {
			EXPECT_EQ(nullptr, served);
		}
		EXPECT_EQ(0u, ua_destroy(new_ua));
	}
}

TEST_F(Ua, StopAllWithAnAgentStillHeld)
{
	ASSERT_EQ(0, start(""));
	struct ua *held = nullptr;
	ASSERT_EQ(0, ua_alloc(&held, "<sip:held@example.com>;regint=0"));
	ASSERT_EQ(0, ua_alloc(nullptr, "<sip:gone@example.com>;regint=0"));
	mem_ref(held);

	ua_stop_all(false);
	EXPECT_TRUE(logged("ua: in use (1) by app module\n"));
	EXPECT_TRUE(uag_delayed_close());
	EXPECT_NE(nullptr, uag_sip());
	EXPECT_TRUE(list_isempty(uag_list()));

	// The last agent closes the stack.
	mem_deref(held);
	EXPECT_EQ(nullptr, uag_sip());
	EXPECT_FALSE(uag_delayed_close());
	siptest::run_until([this] { return count(UA_EVENT_EXIT) > 0; }, 2000);
	EXPECT_EQ(1u, count(UA_EVENT_EXIT));
}

TEST_F(Ua, CredentialsOnlyForTheLinesRealms)
{
	ASSERT_EQ(0, start(""));
	struct ua *ua = nullptr;
	ASSERT_EQ(0, ua_alloc(&ua, "<sip:alice@example.com>;auth_pass=s3cret;regint=0"));

	const struct {
		const char *realm;
		int err;
	} cases[] = {{"example.com", 0}, {"EXAMPLE.COM", 0}, {"evil.example.net", RV_EAUTH}, {"", RV_EAUTH}};
	for (const auto &c : cases) {
		char *user = nullptr, *pass = nullptr;
		EXPECT_EQ(c.err, ua_auth(&user, &pass, c.realm, ua)) << c.realm;
		if (!c.err) {
			EXPECT_STREQ("alice", user) << c.realm;
			EXPECT_STREQ("s3cret", pass) << c.realm;
		} else {
			EXPECT_EQ(nullptr, pass) << c.realm;
		}
		mem_deref(user);
		mem_deref(pass);
	}
	EXPECT_EQ(RV_EINVAL, ua_auth(nullptr, nullptr, "example.com", nullptr));

	// A realm the registrar challenged with is the line's too.
	char *user = nullptr, *pass = nullptr;
	ASSERT_EQ(0, ua_reg_auth(&user, &pass, "voip.example.net", ua->auth));
	mem_deref(user);
	mem_deref(pass);
	user = pass = nullptr;
	EXPECT_EQ(0, ua_auth(&user, &pass, "voip.example.net", ua));
	mem_deref(user);
	mem_deref(pass);
}

TEST_F(Ua, OriginOfOutOfDialogRequests)
{
	ASSERT_EQ(0, start(""));
	struct ua *reg = nullptr, *open = nullptr;
	ASSERT_EQ(0, ua_alloc(&reg, "<sip:alice@127.0.0.1:9>;regint=60"));
	ASSERT_EQ(0, ua_alloc(&open, "<sip:bob@127.0.0.1>;regint=0"));

	Request to_aor(request_text("OPTIONS", "sip:alice@127.0.0.1"));
	Request to_other(request_text("OPTIONS", "sip:someone@127.0.0.1"));
	// A line that does not register takes requests from anywhere.
	EXPECT_TRUE(ua_req_trusted(open, to_other.msg));
	// Before any registrar answered, only the contact user lets a request
	// through.
	EXPECT_TRUE(ua_req_trusted(reg, to_aor.msg));
	EXPECT_FALSE(ua_req_trusted(reg, to_other.msg));
	EXPECT_FALSE(ua_req_trusted(nullptr, to_aor.msg));
}

} // namespace

namespace {

TEST_F(Ua, ManualRecoveryOfALineThatIsNotRegistered)
{
	ASSERT_EQ(0, start("sip_transports tcp\n"));
	// Nothing listens there: the REGISTER fails at once and a retry waits.
	const uint16_t dead = uatest::free_port();
	struct ua *ua = nullptr;
	ASSERT_EQ(0,
		ua_alloc(&ua, ("<sip:alice@127.0.0.1:" + std::to_string(dead) + ";transport=tcp>;regint=60").c_str()));
	struct ua *quiet = nullptr;
	ASSERT_EQ(0, ua_alloc(&quiet, "<sip:bob@127.0.0.1>;regint=0"));

	EXPECT_EQ(RV_EINVAL, ua_refresh_registration_routes(ua)); // not started
	EXPECT_EQ(RV_ENOENT, ua_refresh_registration_routes(quiet));
	EXPECT_EQ(RV_EINVAL, ua_refresh_registration_routes(nullptr));

	ASSERT_EQ(0, ua_register(ua));
	ASSERT_TRUE(siptest::run_until([&] { return count(UA_EVENT_REGISTER_FAIL, ua) > 0; }, 5000));
	EXPECT_TRUE(siptest::run_until([&] { return has_route_event(ua, "active-refresh-failed"); }, 1000));
	EXPECT_TRUE(logged("reg: registration.refresh.failed id=0 authoritative_valid=no route_usable=no"));
	struct reg_route_info info = route_info(ua);
	EXPECT_EQ(0, info.registered);
	EXPECT_EQ(1, info.retry_scheduled);

	// Asking for recovery retries the registration now and still succeeds.
	events_.clear();
	EXPECT_EQ(0, ua_refresh_registration_routes(ua));
	ASSERT_TRUE(siptest::run_until([&] { return count(UA_EVENT_REG_ROUTE, ua) > 0; }, 2000));
	const std::string first = events_of(UA_EVENT_REG_ROUTE, ua).front().text;
	EXPECT_TRUE(first == "active-registration-retry-requested" || first == "active-refresh-failed" ||
		    first == "active-registration-retry-rescheduled")
		<< route_events(ua);

	// Stopped: recovery is refused, the record keeps its counters.
	ua_stop_register(ua);
	EXPECT_EQ(RV_EINVAL, ua_refresh_registration_routes(ua));
	info = route_info(ua);
	EXPECT_EQ(0, info.registered);
	EXPECT_EQ(0, info.usable);
	EXPECT_EQ(0, info.recovery_scheduled);
}

} // namespace
