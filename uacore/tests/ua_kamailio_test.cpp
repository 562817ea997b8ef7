// User agents registering on Kamailio: several lines at once over UDP, TCP
// and TLS with digest authentication, refreshes, the route record, the
// un-REGISTER when a line goes, and who may reach a registered line.
#include "ua_testutil.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "../../base/tests/tls_testcerts.h"

#include <base/sip/sip.h>
#include <base/sip/transp.h>

#include <uacore/account.h>

using uatest::Group;
using uatest::RawPeer;

namespace {

// Registrar with digest for every user (one password), location lookup for
// OPTIONS, and its log. With `by_contact` it drops "+sip.instance" before it
// saves, so it binds by Contact alone.
std::string registrar_cfg(
	uint16_t port, const std::string &tls_cfg, const std::string &reply_hdrs = "", bool by_contact = false)
{
	// UDP and TCP share `port`, and TLS listens on the next one: with 5060 it is 5061. The tests
	// with TLS therefore need two adjacent ports, and their TLS lines are written with port + 1.
	std::string s = "listen=udp:127.0.0.1:" + std::to_string(port) +
			"\nlisten=tcp:127.0.0.1:" + std::to_string(port) + "\n";
	if (!tls_cfg.empty())
		s += "enable_tls=yes\nlisten=tls:127.0.0.1:" + std::to_string(port + 1) + "\n";
	s += "loadmodule \"tm.so\"\n"
	     "loadmodule \"sl.so\"\n"
	     "loadmodule \"pv.so\"\n"
	     "loadmodule \"textops.so\"\n"
	     "loadmodule \"usrloc.so\"\n"
	     "loadmodule \"registrar.so\"\n"
	     "loadmodule \"auth.so\"\n";
	if (!tls_cfg.empty())
		s += "loadmodule \"tls.so\"\nmodparam(\"tls\", \"config\", \"" + tls_cfg + "\")\n";
	// textopsx supplies msg_apply_changes(), which only the binding by Contact calls.
	if (by_contact)
		s += "loadmodule \"textopsx.so\"\n";
	// The order inside the REGISTER block matters. A request without a valid digest is challenged
	// and leaves before save(). Extra reply headers are added first because save() sends the 200
	// itself. The edited Contact must be applied before save(), which would otherwise still read
	// the header as received. The pattern passes through two string parsers, so four backslashes
	// here reach the regular expression as one. An OPTIONS whose user has no binding falls through
	// to "404 Not Here", the answer the tests take as proof that a binding is gone.
	s += std::string("modparam(\"usrloc\", \"db_mode\", 0)\n"
			 "modparam(\"registrar\", \"min_expires\", 1)\n"
			 "request_route {\n"
			 "  if (is_method(\"REGISTER\")) {\n"
			 "    if (!pv_www_authenticate(\"$td\", \"s3cret\", \"0\")) {\n"
			 "      www_challenge(\"$td\", \"0\");\n"
			 "      exit;\n"
			 "    }\n"
			 "    ") +
	     (reply_hdrs.empty() ? std::string() : "append_to_reply(\"" + reply_hdrs + "\");\n") +
	     (by_contact ? "    subst_hf(\"Contact\", \"/;\\\\+sip\\\\.instance=\\\"[^\\\"]*\\\"//\", \"a\");\n"
			   "    msg_apply_changes();\n"
			 : "") +
	     "    if (!save(\"location\")) { sl_reply_error(); }\n"
	     "    exit;\n"
	     "  }\n"
	     "  if (is_method(\"OPTIONS\") && lookup(\"location\")) {\n"
	     "    t_relay();\n"
	     "    exit;\n"
	     "  }\n"
	     "  sl_send_reply(\"404\", \"Not Here\");\n"
	     "}\n";
	return s;
}

// Fixture for the tests against a live Kamailio; it adds a way to read the local UDP port, which
// tells one set of transports from the next.
class UaKamailio : public Group {
protected:
	uint16_t local_udp_port() const
	{
		struct sa dst, laddr;
		(void)sa_set_str(&dst, "127.0.0.1", 5060);
		// The loopback destination selects the transport whose local address is wanted. Without
		// one the result is 0, which is not a port a socket can be bound to.
		if (sip_transp_laddr(uag_sip(), &laddr, SIP_TRANSP_UDP, &dst))
			return 0;
		return sa_port(&laddr);
	}
};

TEST_F(UaKamailio, LinesRegisterOverUdpTcpAndTls)
{
	if (!kamailio::installed() || !kamailio::has_module("tls.so"))
		GTEST_SKIP() << "peer missing: kamailio with its TLS module";

	// Declared ahead of the peer and so destroyed after it: the files named in tls.cfg must
	// outlast the server that reads them.
	testcerts::TempDir dir;
	const auto ca = testcerts::make({"Test CA", "", -3600, 86400, true});
	const auto leaf = testcerts::make({"registrar.test", "IP:127.0.0.1", -3600, 86400, false}, &ca);
	const std::string ca_file = dir.write("ca.pem", testcerts::pem(ca, false));
	const std::string cert_file = dir.write("cert.pem", testcerts::pem(leaf, false));
	const std::string key_file = dir.write("key.pem", testcerts::pem(leaf, true));
	const std::string tls_cfg = dir.write(
		"tls.cfg", "[server:default]\nmethod = TLSv1.2+\nverify_certificate = no\nrequire_certificate = no\n"
			   "private_key = " +
				   key_file + "\ncertificate = " + cert_file +
				   "\n[client:default]\nverify_certificate = no\nrequire_certificate = no\n");

	kamailio::Peer kam([&](uint16_t p) { return registrar_cfg(p, tls_cfg); }, 2, true);
	ASSERT_TRUE(kam.ready()) << kam.error() << kam.log();
	const uint16_t port = kam.port();

	// Trusting the test CA is what lets the TLS line verify the registrar here; no line in this
	// test has a pin.
	ASSERT_EQ(0, start("sip_cafile " + ca_file + "\n"));

	const std::string host = "127.0.0.1:" + std::to_string(port);
	const std::string tls_host = "127.0.0.1:" + std::to_string(port + 1);
	// The checks below go by index: 0 is the UDP line, left out of the connection id check, and 2
	// is the TLS line, whose registrar port is one higher.
	const struct {
		std::string line;
		const char *transport;
	} lines[] = {
		{"<sip:alice@" + host + ">;auth_pass=s3cret;regint=30;rwait=5", "UDP"},
		{"<sip:bob@" + host + ";transport=tcp>;auth_pass=s3cret;regint=30;rwait=5", "TCP"},
		{"<sip:carol@" + tls_host + ";transport=tls>;auth_pass=s3cret;regint=30;rwait=5", "TLS"},
	};
	std::vector<struct ua *> uas;
	for (const auto &l : lines) {
		struct ua *ua = nullptr;
		ASSERT_EQ(0, ua_alloc(&ua, l.line.c_str())) << l.line;
		uas.push_back(ua);
	}
	for (struct ua *ua : uas)
		ASSERT_EQ(0, ua_register(ua));
	// The event loop has not run since the ua_register() calls, so each must have raised its event
	// before it returned.
	EXPECT_EQ(3u, count(UA_EVENT_REGISTERING));

	ASSERT_TRUE(siptest::run_until([&] { return count(UA_EVENT_REGISTER_OK) >= 3; }, 10000))
		<< kam.log() << "\nfailures: " << count(UA_EVENT_REGISTER_FAIL);
	// Three successes in total may include a refresh of a line that was quicker than the others,
	// so each agent is asked as well.
	ASSERT_TRUE(siptest::run_until(
		[&] {
			for (struct ua *ua : uas)
				if (!ua_isregistered(ua))
					return false;
			return true;
		},
		10000))
		<< [&] {
			   // This is the fixture's captured log, lines_, and not the local table `lines`. The
			   // lambda runs only when the assertion fails.
			   std::string s;
			   for (const auto &l : lines_)
				   s += l;
			   return s;
		   }();
	for (size_t i = 0; i < uas.size(); ++i) {
		SCOPED_TRACE(lines[i].transport);
		EXPECT_TRUE(ua_isregistered(uas[i]));
		// Refreshes may already have added more successes, so only the first one is looked at.
		EXPECT_EQ("200 OK", events_of(UA_EVENT_REGISTER_OK, uas[i]).at(0).text);
		const struct reg_route_info info = uatest::Group::route_info(uas[i]);
		EXPECT_EQ(408u, info.size);
		EXPECT_EQ(1, info.registered);
		EXPECT_EQ(1, info.usable);
		// Only a lower bound, since a refresh may already have raised the generation.
		EXPECT_GE(info.generation, 1u);
		EXPECT_GT(info.expires, 0u);
		// The registrar may grant less than the 30 s asked for by regint, but not more.
		EXPECT_LE(info.expires, 30u);
		EXPECT_GT(info.valid_for, 0u);
		EXPECT_EQ(0, info.flow_id);
		EXPECT_EQ(0, info.pending);
		if (i > 0) {
			EXPECT_NE(0u, info.conn_id);
		}
		// With no outbound proxy named, the agent gives its own route; with one the line does not
		// use, it must give none, so that a request is not sent over a flow meant for another
		// proxy.
		EXPECT_NE(nullptr, ua_originating_route_binding(uas[i], nullptr));
		EXPECT_EQ(nullptr, ua_originating_route_binding(uas[i], "sip:other.example.com"));
		const struct reg *reg = static_cast<const struct reg *>(list_head(ua_regl(uas[i]))->data);
		EXPECT_EQ(200, reg_scode(reg));
		// For the TLS line at index 2 the peer is at port + 1, for the other two at port itself.
		EXPECT_EQ(port + (i == 2 ? 1 : 0), sa_port(reg_paddr(reg)));
	}

	// The registrar's realm is now the lines' own for other requests.
	char *user = nullptr, *pass = nullptr;
	EXPECT_EQ(0, ua_auth(&user, &pass, "127.0.0.1", uas[0]));
	mem_deref(user);
	mem_deref(pass);

	// Refreshes at 5 % of the granted 30 s keep confirming the flows.
	ASSERT_TRUE(siptest::run_until(
		[&] {
			// 5 % of 30 s is a refresh every 1.5 s, so 12 s leave room for about eight. Every line
			// must get to generation 3, not just the quickest.
			for (struct ua *ua : uas)
				if (uatest::Group::route_info(ua).generation < 3)
					return false;
			return true;
		},
		12000))
		<< kam.log();
	for (struct ua *ua : uas)
		EXPECT_TRUE(ua_isregistered(ua));

	// A line that goes un-REGISTERs its binding.
	EXPECT_EQ(0u, ua_destroy(uas[0]));
	// The pointer is dead after ua_destroy(). Erasing it also moves the other lines down, so
	// uas[0] is now bob.
	uas.erase(uas.begin());
	RawPeer peer;
	struct sa kam_addr;
	ASSERT_EQ(0, sa_set_str(&kam_addr, "127.0.0.1", port));
	// Until the binding is gone, Kamailio relays OPTIONS for alice to us,
	// and nobody here answers for her any more.
	ASSERT_TRUE(siptest::run_until(
		[&] {
			// Each round drops the earlier answers and sends a probe with a fresh branch and
			// Call-ID. With the old ones Kamailio could take the probe for a retransmission and
			// repeat its earlier answer instead of looking the user up again.
			peer.received.clear();
			(void)peer.send(&kam_addr,
				"OPTIONS sip:alice@" + host +
					" SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port()) +
					";branch=z9hG4bK" + std::to_string(tmr_jiffies()) +
					"\nFrom: <sip:probe@127.0.0.1>;tag=p\nTo: <sip:alice@" + host +
					">\nCall-ID: probe" + std::to_string(tmr_jiffies()) +
					"\nCSeq: 1 OPTIONS\nMax-Forwards: 70\nContent-Length: 0\n\n");
			// The event loop has to run here both for the answer to arrive and for alice's
			// un-REGISTER to finish.
			siptest::run_for(100);
			return !peer.received.empty() && peer.received.back().rfind("SIP/2.0 404 Not Here", 0) == 0;
		},
		5000))
		<< (peer.received.empty() ? "" : peer.received.back());
}

// A registrar with a self-signed certificate is reached only by a line that
// pins that certificate, on the registrar or on the outbound proxy.
TEST_F(UaKamailio, PinnedSelfSignedRegistrar)
{
	if (!kamailio::installed() || !kamailio::has_module("tls.so"))
		GTEST_SKIP() << "peer missing: kamailio with its TLS module";

	testcerts::TempDir dir;
	const auto self = testcerts::make({"registrar.test", "IP:127.0.0.1", -3600, 86400, false});
	// Same name and same address as the registrar's certificate, but made separately, so only the
	// fingerprint can tell the two apart.
	const auto other = testcerts::make({"registrar.test", "IP:127.0.0.1", -3600, 86400, false});
	const std::string cert_file = dir.write("cert.pem", testcerts::pem(self, false));
	const std::string key_file = dir.write("key.pem", testcerts::pem(self, true));
	const std::string tls_cfg = dir.write(
		"tls.cfg", "[server:default]\nmethod = TLSv1.2+\nverify_certificate = no\nrequire_certificate = no\n"
			   "private_key = " +
				   key_file + "\ncertificate = " + cert_file + "\n");
	kamailio::Peer kam([&](uint16_t p) { return registrar_cfg(p, tls_cfg); }, 2, true);
	ASSERT_TRUE(kam.ready()) << kam.error() << kam.log();
	const uint16_t port = kam.port();

	const std::string tls_host = "127.0.0.1:" + std::to_string(port + 1);
	// The second case feeds the pin in another spelling: "AB:CD" becomes "ABCD" here, then "
	// abcd\n" in the table. It must count as the same pin despite the case, the missing colons and
	// the surrounding white space.
	std::string bare = testcerts::sha256_fingerprint(self);
	bare.erase(std::remove(bare.begin(), bare.end(), ':'), bare.end());
	// One server serves all the cases; only the line, the pin and the outbound proxy change. In
	// the last case the line's domain is a name under .test, which is reserved and not in public
	// DNS, so the connection goes to the proxy's address and the pin has to hold for that one.
	const struct {
		const char *what;
		std::string line;
		std::string pin;
		std::string outbound;
		bool registers;
	} cases[] = {
		{"pinned", "<sip:carol@" + tls_host + ";transport=tls>", testcerts::sha256_fingerprint(self), "", true},
		{"pinned, bare lower-case digits", "<sip:carol@" + tls_host + ";transport=tls>",
			" " +
				[&] {
					std::string l = bare;
					// tolower() is undefined for negative values other than EOF, hence the step
					// through unsigned char.
					for (char &c : l)
						c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
					return l;
				}() +
				"\n",
			"", true},
		{"not pinned", "<sip:carol@" + tls_host + ";transport=tls>", "", "", false},
		{"another certificate pinned", "<sip:carol@" + tls_host + ";transport=tls>",
			testcerts::sha256_fingerprint(other), "", false},
		{"pinned on the outbound proxy", "<sip:carol@registrar.test;transport=tls>",
			testcerts::sha256_fingerprint(self), "sip:" + tls_host + ";transport=tls", true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Events and log lines pile up in the fixture, so what the previous case left would
		// satisfy the checks of this one.
		events_.clear();
		lines_.clear();
		ASSERT_EQ(0, start(""));
		struct ua *ua = nullptr;
		ASSERT_EQ(0, ua_alloc(&ua, (c.line + ";auth_pass=s3cret;regint=30").c_str()));
		// The pin is set before ua_register(), so the first handshake already has to meet it. The
		// unpinned case passes an empty string, which sets none.
		ASSERT_EQ(0, account_set_tls_fingerprint(ua_account(ua), c.pin.c_str()));
		if (!c.outbound.empty()) {
			ASSERT_EQ(0, account_set_outbound(ua_account(ua), c.outbound.c_str(), 0));
		}
		ASSERT_EQ(0, ua_register(ua));
		// Either outcome ends the wait, so a case that should be refused does not run into the
		// timeout.
		ASSERT_TRUE(siptest::run_until(
			[&] { return count(UA_EVENT_REGISTER_OK, ua) + count(UA_EVENT_REGISTER_FAIL, ua) > 0; }, 10000))
			<< kam.log();
		EXPECT_EQ(c.registers, ua_isregistered(ua));
		if (!c.registers) {
			ASSERT_EQ(1u, count(UA_EVENT_REGISTER_FAIL, ua));
			// "Permission denied" is the system's text for EACCES: the connection was turned down
			// on our side, and this is not a status the registrar sent.
			EXPECT_NE(std::string::npos,
				events_of(UA_EVENT_REGISTER_FAIL, ua).at(0).text.find("Permission denied"))
				<< events_of(UA_EVENT_REGISTER_FAIL, ua).at(0).text;
		}
		// The log line is expected whenever a pin is set, also in the case where the pin belongs
		// to another certificate and the connection is refused.
		EXPECT_EQ(!c.pin.empty(), logged("uag: TLS connection to 127.0.0.1 takes only its pinned certificate"));
		// The whole stack is taken down, agents first and the core last, because the next case
		// calls start() again. Connections left open would otherwise carry over.
		ua_stop_all(true);
		ua_close();
		uacore_close();
	}
}

// A line's TLS connection carries only requests whose pin it was checked
// against: after the pin is cleared, or for another line that pins
// nothing, a new handshake (refused: the certificate is self-signed); an
// unchanged pin keeps the connection.
TEST_F(UaKamailio, PinnedConnectionCarriesOnlyItsPin)
{
	if (!kamailio::installed() || !kamailio::has_module("tls.so"))
		GTEST_SKIP() << "peer missing: kamailio with its TLS module";

	testcerts::TempDir dir;
	const auto self = testcerts::make({"registrar.test", "IP:127.0.0.1", -3600, 86400, false});
	const std::string cert_file = dir.write("cert.pem", testcerts::pem(self, false));
	const std::string key_file = dir.write("key.pem", testcerts::pem(self, true));
	const std::string tls_cfg = dir.write(
		"tls.cfg", "[server:default]\nmethod = TLSv1.2+\nverify_certificate = no\nrequire_certificate = no\n"
			   "private_key = " +
				   key_file + "\ncertificate = " + cert_file + "\n");
	kamailio::Peer kam([&](uint16_t p) { return registrar_cfg(p, tls_cfg); }, 2, true);
	ASSERT_TRUE(kam.ready()) << kam.error() << kam.log();
	const std::string tls_host = "127.0.0.1:" + std::to_string(kam.port() + 1);
	const std::string pin = testcerts::sha256_fingerprint(self);

	// No server uses this certificate; only its fingerprint is kept, as a pin that cannot match.
	const std::string wrong =
		testcerts::sha256_fingerprint(testcerts::make({"registrar.test", "IP:127.0.0.1", -3600, 86400, false}));

	// `second` is compared by address further down, so an entry has to point at `pin` or `wrong`
	// themselves; a copy with the same text would be taken for neither.
	const struct {
		const char *what;
		const char *second_user;   // a second line, or none
		const std::string *second; // its pin, or none
		bool supersede;            // it replaces the first, as a line change does
		bool clear_pin;            // the first line's pin is cleared
	} cases[] = {
		{"unchanged pin", nullptr, nullptr, false, false},
		{"pin cleared", nullptr, nullptr, false, true},
		{"unpinned line, same user", "erin", nullptr, false, false},
		{"unpinned line, another user", "frank", nullptr, false, false},
		{"changed to another certificate's pin", "erin", &wrong, true, false},
		{"changed, same pin", "erin", &pin, true, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		events_.clear();
		lines_.clear();
		ASSERT_EQ(0, start(""));
		struct ua *first = nullptr;
		ASSERT_EQ(0, ua_alloc(&first,
				     ("<sip:erin@" + tls_host + ";transport=tls>;auth_pass=s3cret;regint=30").c_str()));
		ASSERT_EQ(0, account_set_tls_fingerprint(ua_account(first), pin.c_str()));
		ASSERT_EQ(0, ua_register(first));
		ASSERT_TRUE(siptest::run_until([&] { return ua_isregistered(first); }, 10000)) << kam.log();

		// From here on `ua` is the agent whose REGISTER is judged: the second line if the case has
		// one, otherwise the first again.
		struct ua *ua = first;
		if (c.second_user) {
			ASSERT_EQ(0, ua_alloc(&ua, ("<sip:" + std::string(c.second_user) + "@" + tls_host +
							   ";transport=tls>;auth_pass=s3cret;regint=30")
							   .c_str()));
			if (c.second) {
				ASSERT_EQ(0, account_set_tls_fingerprint(ua_account(ua), c.second->c_str()));
			}
			ua_set_superseded(first, c.supersede);
		}
		if (c.clear_pin) {
			ASSERT_EQ(0, account_set_tls_fingerprint(ua_account(first), ""));
		}
		// The first registration has left a success and the log line about the pin. Both must go,
		// or the counts below would include them.
		events_.clear();
		lines_.clear();
		ASSERT_EQ(0, ua_register(ua));
		// A registered line probes its new route first and keeps the old
		// one when the probe fails.
		const char *refused = "error=Permission denied";
		ASSERT_TRUE(siptest::run_until(
			[&] {
				return count(UA_EVENT_REGISTER_OK, ua) + count(UA_EVENT_REGISTER_FAIL, ua) > 0 ||
				       logged(refused);
			},
			10000))
			<< kam.log();

		// True for two of the six cases. "unchanged pin" has neither a second line nor a cleared
		// pin, and "changed, same pin" points at `pin`. The other four need a new handshake, which
		// must be refused.
		const bool unchanged = c.second == &pin || (!c.second_user && !c.clear_pin);
		// The count must be exactly 0 in the refused cases: a 200 there would mean the request had
		// travelled over the connection checked for another pin.
		EXPECT_EQ(unchanged ? 1u : 0u, count(UA_EVENT_REGISTER_OK, ua)) << [&] {
			std::string s;
			for (const auto &l : lines_)
				s += l;
			return s;
		}() << kam.log();
		// A pinned line re-registering rides its connection: no new
		// handshake; another pin takes one.
		EXPECT_EQ(c.second == &wrong,
			logged("uag: TLS connection to 127.0.0.1 takes only its pinned certificate"));
		// A refusal shows in one of two ways. The first line is already registered and keeps its
		// route, so it may only log the failed probe; a new line has nothing to fall back on and
		// reports one failure event.
		if (!unchanged) {
			const auto fails = events_of(UA_EVENT_REGISTER_FAIL, ua);
			EXPECT_TRUE(logged(refused) || (fails.size() == 1 && fails[0].text.find("Permission denied") !=
										     std::string::npos));
		}
		ua_stop_all(true);
		ua_close();
		uacore_close();
	}
}

TEST_F(UaKamailio, OnlyTheRegistrarFlowReachesARegisteredLine)
{
	if (!kamailio::installed())
		GTEST_SKIP() << "peer missing: kamailio is not installed";
	kamailio::Peer kam([](uint16_t p) { return registrar_cfg(p, ""); });
	ASSERT_TRUE(kam.ready()) << kam.error() << kam.log();
	const uint16_t port = kam.port();

	// With a random contact user, a request to alice and one to the line's Contact can be told
	// apart.
	ASSERT_EQ(0, start("sip_cuser_random yes\nsip_transports udp\n"));
	const std::string host = "127.0.0.1:" + std::to_string(port);
	struct ua *ua = nullptr;
	ASSERT_EQ(0, ua_alloc(&ua, ("<sip:alice@" + host + ">;auth_pass=s3cret;regint=60").c_str()));
	ua_set_inbound_preferred(ua, true);
	ASSERT_EQ(0, ua_register(ua));
	ASSERT_TRUE(siptest::run_until([&] { return ua_isregistered(ua); }, 8000)) << kam.log();
	// The probes below mean something only if the contact user differs from the account's; if it
	// were "alice" too, the first two would ask for the same user.
	ASSERT_NE(std::string("alice"), ua_cuser(ua));

	struct sa ours;
	ASSERT_EQ(0, sa_set_str(&ours, "127.0.0.1", local_udp_port()));
	struct sa kam_addr;
	ASSERT_EQ(0, sa_set_str(&kam_addr, "127.0.0.1", port));

	// Sends one OPTIONS and returns the first 12 characters of the answer, which is just the
	// length of "SIP/2.0 403 ". `n` goes into the branch and the Call-ID and must differ for each
	// call, or the request would look like a retransmission. Without an answer it records a
	// failure and returns an empty string. It uses EXPECT because ASSERT cannot be used in a
	// function that returns a value.
	auto options = [&](RawPeer &peer, const struct sa *dst, const std::string &ruri, int n) {
		peer.received.clear();
		EXPECT_EQ(0, peer.send(dst, "OPTIONS " + ruri + " SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1:" +
						    std::to_string(peer.port()) + ";branch=z9hG4bKo" +
						    std::to_string(n) + "\nFrom: <sip:probe@127.0.0.1>;tag=p\nTo: <" +
						    ruri + ">\nCall-ID: o" + std::to_string(n) +
						    "\nCSeq: 1 OPTIONS\nMax-Forwards: 70\nContent-Length: 0\n\n"));
		EXPECT_TRUE(siptest::run_until([&] { return !peer.received.empty(); }, 4000));
		return peer.received.empty() ? std::string() : peer.received.front().substr(0, 12);
	};

	RawPeer stranger;
	// Straight from a stranger to the line's address of record: refused.
	EXPECT_EQ("SIP/2.0 403 ", options(stranger, &ours, "sip:alice@" + host, 1));
	// A stranger who knows the contact user gets through.
	EXPECT_NE("SIP/2.0 403 ", options(stranger, &ours, std::string("sip:") + ua_cuser(ua) + "@127.0.0.1", 2));
	// Through the registrar, the request reaches the line.
	EXPECT_NE("SIP/2.0 403 ", options(stranger, &kam_addr, "sip:alice@" + host, 3));
	// Not being 403 is not enough, as Kamailio itself answers 404 when it finds no binding. This
	// second request rules that out.
	EXPECT_NE("SIP/2.0 404 ", options(stranger, &kam_addr, "sip:alice@" + host, 4));
	// A SUBSCRIBE from a stranger is refused the same way.
	stranger.received.clear();
	ASSERT_EQ(0,
		stranger.send(&ours,
			"SUBSCRIBE sip:alice@" + host +
				" SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(stranger.port()) +
				";branch=z9hG4bKs1\nFrom: <sip:probe@127.0.0.1>;tag=p\nTo: <sip:alice@" + host +
				">\nCall-ID: s1\nCSeq: 1 SUBSCRIBE\nEvent: presence\nContact: <sip:probe@127.0.0.1:" +
				std::to_string(stranger.port()) + ">\nMax-Forwards: 70\nContent-Length: 0\n\n"));
	// The options lambda is not used here because a SUBSCRIBE needs Event and Contact headers.
	ASSERT_TRUE(siptest::run_until([&] { return !stranger.received.empty(); }, 4000));
	EXPECT_EQ(0u, stranger.received.front().rfind("SIP/2.0 403 ", 0)) << stranger.received.front();
}

TEST_F(UaKamailio, RegisteringAgainReplacesTheFlowBeforeTheOldOneGoes)
{
	if (!kamailio::installed())
		GTEST_SKIP() << "peer missing: kamailio is not installed";
	kamailio::Peer kam([](uint16_t p) { return registrar_cfg(p, ""); });
	ASSERT_TRUE(kam.ready()) << kam.error() << kam.log();
	const uint16_t port = kam.port();

	ASSERT_EQ(0, start("sip_transports udp\n"));
	const std::string host = "127.0.0.1:" + std::to_string(port);
	struct ua *ua = nullptr;
	ASSERT_EQ(0, ua_alloc(&ua, ("<sip:alice@" + host + ">;auth_pass=s3cret;regint=60").c_str()));
	ASSERT_EQ(0, ua_register(ua));
	ASSERT_TRUE(siptest::run_until([&] { return ua_isregistered(ua); }, 8000)) << kam.log();
	// Both values are taken before the second start, so that the new flow's success can be told
	// from the first one's.
	const uint64_t gen = route_info(ua).generation;
	const size_t ok = count(UA_EVENT_REGISTER_OK, ua);

	// A second start with the same settings runs as a pending flow; the
	// same request again is accepted, a different one is refused.
	ASSERT_EQ(0, ua_register(ua));
	// Read before the event loop runs again, while the second REGISTER cannot have been answered
	// yet.
	EXPECT_EQ(1, route_info(ua).pending);
	EXPECT_TRUE(logged("reg: registration.replacement.started id=0 active_flow_id=0 pending_flow_id=0 "
			   "identity=serialized"));
	EXPECT_EQ(0, ua_register(ua));
	struct reg *reg = static_cast<struct reg *>(list_head(ua_regl(ua))->data);
	// It asks for 30 s where the line has regint=60. A pending flow cannot take on other settings,
	// so the call is refused as busy and the active flow goes on serving the line.
	EXPECT_EQ(RV_EBUSY, reg_register(reg, ("sip:" + host).c_str(), "", 30, nullptr));
	EXPECT_TRUE(ua_isregistered(ua));

	// The new flow takes over; the old one shares its Contact and
	// connection, so it is parked rather than un-REGISTERed.
	ASSERT_TRUE(siptest::run_until([&] { return count(UA_EVENT_REGISTER_OK, ua) > ok; }, 8000)) << kam.log();
	const struct reg_route_info info = route_info(ua);
	EXPECT_EQ(0, info.pending);
	EXPECT_EQ(1, info.registered);
	EXPECT_GT(info.generation, gen);
	// The old flow may be parked a little after the success event, hence a wait of its own.
	EXPECT_TRUE(siptest::run_until([&] { return logged("reg: registration.flow.parked id=0 flow_id=0"); }, 3000));
	// A parked flow still counts as a withdrawal to come, although nothing is being sent for it.
	EXPECT_TRUE(ua_registration_withdrawal_pending(ua));

	// Removal withdraws every flow: the parked one is released too.
	ua_withdraw_for_removal(ua);
	// The line counts as unregistered at once, before the registrar has answered; the wait further
	// down is for that answer.
	EXPECT_FALSE(ua_isregistered(ua));
	// One event for the line, though two flows are being withdrawn.
	EXPECT_EQ(1u, count(UA_EVENT_UNREGISTERING, ua));
	// The line break in the pattern makes sure that nothing follows the reason in the log line.
	EXPECT_TRUE(logged("reg: registration.flow.released id=0 flow_id=0 reason=removal\n"));
	EXPECT_TRUE(siptest::run_until([&] { return !ua_registration_withdrawal_pending(ua); }, 8000));
	EXPECT_TRUE(logged("unregister=confirmed"));
}

// After new transports the line registers from a new Contact with the same
// instance. A registrar that binds by instance (Kamailio's default) has
// replaced the old binding then, and an un-REGISTER of the old Contact would
// remove the new one; one that binds by Contact still lists the old binding,
// which is un-REGISTERed. Either way the line stays reachable.
class UaKamailioNewTransport : public UaKamailio {
protected:
	// `retired` is the end of the log line for the old flow and so states how its binding went:
	// "unregister=replaced" when no un-REGISTER was needed, "unregister=confirmed" when one was
	// sent and answered.
	void moveAndReach(bool by_contact, const char *retired)
	{
		kamailio::Peer kam([&](uint16_t p) { return registrar_cfg(p, "", "", by_contact); });
		ASSERT_TRUE(kam.ready()) << kam.error() << kam.log();
		const uint16_t port = kam.port();

		ASSERT_EQ(0, start("sip_transports udp\n", "9d3b1c0e-5f2a-4c7b-8e1d-2a6f4b9c0d17"));
		const std::string host = "127.0.0.1:" + std::to_string(port);
		struct ua *ua = nullptr;
		ASSERT_EQ(0, ua_alloc(&ua, ("<sip:alice@" + host + ">;auth_pass=s3cret;regint=60").c_str()));
		ASSERT_EQ(0, ua_register(ua));
		ASSERT_TRUE(siptest::run_until([&] { return ua_isregistered(ua); }, 8000)) << kam.log();
		const uint16_t first_port = local_udp_port();
		// Counted before the reset, so that the wait below ends on a new success and not on the
		// first one.
		const size_t ok = count(UA_EVENT_REGISTER_OK, ua);

		// New transports (as after a network change) and a new registration.
		ASSERT_EQ(0, uag_reset_transp(true, false));
		// Nothing here calls ua_register() again: the new registration has to come out of the
		// reset itself.
		ASSERT_TRUE(siptest::run_until([&] { return count(UA_EVENT_REGISTER_OK, ua) > ok; }, 8000))
			<< kam.log();
		// With the same port the Contact would not have changed, and the rest of the test would
		// prove nothing.
		ASSERT_NE(first_port, local_udp_port());
		// The log line is looked for only once the old flow is settled, since an un-REGISTER takes
		// a round trip.
		ASSERT_TRUE(siptest::run_until([&] { return !ua_registration_withdrawal_pending(ua); }, 8000));
		EXPECT_TRUE(logged(std::string("reg: registration.flow.retired id=0 flow_id=0 ") + retired));

		// Through the registrar, a request still reaches the line.
		struct sa kam_addr;
		ASSERT_EQ(0, sa_set_str(&kam_addr, "127.0.0.1", port));
		RawPeer caller;
		ASSERT_EQ(0,
			caller.send(&kam_addr,
				"OPTIONS sip:alice@" + host +
					" SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(caller.port()) +
					";branch=z9hG4bKr1\nFrom: <sip:probe@127.0.0.1>;tag=p\nTo: <sip:alice@" + host +
					">\nCall-ID: r1\nCSeq: 1 OPTIONS\nMax-Forwards: 70\nContent-Length: 0\n\n"));
		ASSERT_TRUE(siptest::run_until([&] { return !caller.received.empty(); }, 4000));
		// Only a 200 will do. Kamailio would answer 404 if the binding had been removed, and a
		// binding to the old port would lead to a socket no longer in use.
		EXPECT_EQ(0u, caller.received.front().rfind("SIP/2.0 200 ", 0)) << caller.received.front() << kam.log();
	}

	// A second agent of the line, as a changed line's replacement: the
	// registrar's answer to it tells whether the first one's binding is
	// still held (by Contact) or was replaced (by instance).
	void replacementTells(bool by_contact)
	{
		kamailio::Peer kam([&](uint16_t p) { return registrar_cfg(p, "", "", by_contact); });
		ASSERT_TRUE(kam.ready()) << kam.error() << kam.log();
		ASSERT_EQ(0, start("sip_transports udp\n", "9d3b1c0e-5f2a-4c7b-8e1d-2a6f4b9c0d17"));
		const std::string line =
			"<sip:alice@127.0.0.1:" + std::to_string(kam.port()) + ">;auth_pass=s3cret;regint=60";
		struct ua *was = nullptr, *now = nullptr;
		ASSERT_EQ(0, ua_alloc(&was, line.c_str()));
		ASSERT_EQ(0, ua_register(was));
		ASSERT_TRUE(siptest::run_until([&] { return ua_isregistered(was); }, 8000)) << kam.log();
		// The first agent stays registered while the second one is set up, so both hold the same
		// address of record at the registrar.
		ASSERT_EQ(0, ua_alloc(&now, line.c_str()));
		// Three results are possible: 1 when the answer still lists the other agent's binding, 0
		// when it does not, and -1 when nothing can be said, as here before any answer or below
		// for a null agent.
		EXPECT_EQ(-1, ua_lists_binding_of(now, was)) << "no answer yet";
		ASSERT_EQ(0, ua_register(now));
		ASSERT_TRUE(siptest::run_until([&] { return ua_isregistered(now); }, 8000)) << kam.log();
		// Bound by Contact, the two agents have a binding each, so the first is still listed.
		// Bound by instance, which they share, the second has taken the first one's place.
		EXPECT_EQ(by_contact ? 1 : 0, ua_lists_binding_of(now, was)) << kam.log();
		EXPECT_EQ(-1, ua_lists_binding_of(now, nullptr));
	}
};

TEST_F(UaKamailioNewTransport, RegistrarBindingByInstanceKeepsTheNewBinding)
{
	if (!kamailio::installed())
		GTEST_SKIP() << "peer missing: kamailio is not installed";
	moveAndReach(false, "unregister=replaced");
}

TEST_F(UaKamailioNewTransport, RegistrarBindingByContactHasTheOldBindingUnregistered)
{
	if (!kamailio::installed())
		GTEST_SKIP() << "peer missing: kamailio is not installed";
	moveAndReach(true, "unregister=confirmed");
}

TEST_F(UaKamailioNewTransport, AReplacementsAnswerShowsTheOldBindingReplacedByInstance)
{
	if (!kamailio::installed())
		GTEST_SKIP() << "peer missing: kamailio is not installed";
	replacementTells(false);
}

TEST_F(UaKamailioNewTransport, AReplacementsAnswerShowsTheOldBindingHeldByContact)
{
	if (!kamailio::installed())
		GTEST_SKIP() << "peer missing: kamailio is not installed";
	replacementTells(true);
}

TEST_F(UaKamailio, ServiceRoutesFromTheRegistrar)
{
	if (!kamailio::installed())
		GTEST_SKIP() << "peer missing: kamailio is not installed";

	// Builds "<sip:p1.test;lr>, <sip:p2.test;lr>" and so on up to p9. The set must be refused as a
	// whole, with "stored=0", and not cut down to its first entries.
	std::string nine;
	for (int i = 1; i <= 9; ++i)
		nine += (i > 1 ? ", " : "") + std::string("<sip:p") + std::to_string(i) + ".test;lr>";
	const struct {
		std::string hdrs;
		std::vector<std::string> stored;
		bool rejected;
		const char *warning;
	} cases[] = {
		{"Service-Route: <sip:orig@p1.test:5070;lr;x=1>\\r\\nService-Route: <sips:p2.test;lr>\\r\\n",
			{"sip:orig@p1.test:5070;x=1", "sips:p2.test"}, false, nullptr},
		{"Service-Route: " + nine + "\\r\\n", {}, true, "reason=limit received=9 stored=0"},
		{"Service-Route: <tel:+15551234>\\r\\n", {}, true, "reason=unsupported-semantics"},
		{"Service-Route: <sip:p1.test;lr?Subject=x>\\r\\n", {}, true, "reason=unsupported-semantics"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.hdrs);
		// The reply headers are part of the configuration, so each case needs a server of its own.
		kamailio::Peer kam([&](uint16_t p) { return registrar_cfg(p, "", c.hdrs); });
		ASSERT_TRUE(kam.ready()) << kam.error() << kam.log();
		const uint16_t port = kam.port();
		lines_.clear();
		ASSERT_EQ(0, start("sip_transports udp\n"));
		const std::string host = "127.0.0.1:" + std::to_string(port);
		struct ua *ua = nullptr;
		ASSERT_EQ(0, ua_alloc(&ua, ("<sip:alice@" + host + ">;auth_pass=s3cret;regint=60").c_str()));
		ASSERT_EQ(0, ua_register(ua));
		ASSERT_TRUE(siptest::run_until([&] { return ua_isregistered(ua); }, 8000)) << kam.log();

		const char *routes[8] = {};
		const uint32_t n = ua_originating_service_routes(ua, nullptr, routes, 8);
		// `n` must not exceed the 8 slots offered, as it is used as the end of the range. The
		// entries are copied into strings so that they compare by text and not by pointer.
		std::vector<std::string> got(routes, routes + n);
		EXPECT_EQ(c.stored, got);
		const struct reg_route_info info = route_info(ua);
		EXPECT_EQ(c.rejected ? 1 : 0, info.service_route_rejected);
		// This is a flag and not a count: the first case stores two routes and still expects 1.
		EXPECT_EQ(c.stored.empty() ? 0 : 1, info.service_routes);
		if (c.warning) {
			EXPECT_TRUE(logged(c.warning));
		}
		// Another outbound proxy than the line's: no routes.
		EXPECT_EQ(0u, ua_originating_service_routes(ua, "sip:proxy.test", routes, 8));
		// With room for no entries the result is 0 even in the first case, where two routes are
		// stored, so it gives the number written and not the number held.
		EXPECT_EQ(0u, ua_originating_service_routes(ua, nullptr, routes, 0));

		ua_stop_all(true);
		ua_close();
		uacore_close();
	}
}

} // namespace
