// Route recovery against two Kamailio registrars behind SRV records of
// priorities 10 and 20 served by dnsmasq: the line registers on the best,
// fails over when it dies, and moves back make-before-break when it
// returns, with the route record read at each step. Then probes answered
// by an in-process registrar that grants the probe's binding no time.
#include "../../base/tests/dnsmasq_peer.h"
#include "ua_testutil.h"

#include <base/sip/reply.h>
#include <base/sip/route.h>
#include <base/sip/sip.h>
#include <base/sip/transp.h>

#include <memory>
#include <string>

using uatest::Group;
using uatest::RawPeer;

namespace {

// dnsmasq answering only for example.test with the records given.
std::string dns_records(const std::string &records)
{
	return "no-resolv\nno-hosts\nno-poll\nbind-interfaces\nlocal=/example.test/\ndomain-needed\nlocal-ttl=600\n" +
	       records;
}

std::string registrar(uint16_t port)
{
	return "listen=udp:127.0.0.1:" + std::to_string(port) + "\nlisten=tcp:127.0.0.1:" + std::to_string(port) +
	       "\nalias=example.test\n"
	       "loadmodule \"tm.so\"\n"
	       "loadmodule \"sl.so\"\n"
	       "loadmodule \"pv.so\"\n"
	       "loadmodule \"textops.so\"\n"
	       "loadmodule \"usrloc.so\"\n"
	       "loadmodule \"registrar.so\"\n"
	       "loadmodule \"auth.so\"\n"
	       "modparam(\"usrloc\", \"db_mode\", 0)\n"
	       "modparam(\"registrar\", \"min_expires\", 1)\n"
	       "request_route {\n"
	       "  if (is_method(\"REGISTER\")) {\n"
	       "    if (!pv_www_authenticate(\"$td\", \"s3cret\", \"0\")) {\n"
	       "      www_challenge(\"$td\", \"0\");\n"
	       "      exit;\n"
	       "    }\n"
	       "    if (!save(\"location\")) { sl_reply_error(); }\n"
	       "    exit;\n"
	       "  }\n"
	       "  if (is_method(\"OPTIONS\") && lookup(\"location\")) {\n"
	       "    sl_send_reply(\"200\", \"Bound\");\n"
	       "    exit;\n"
	       "  }\n"
	       "  sl_send_reply(\"404\", \"Not Here\");\n"
	       "}\n";
}

class UaRecovery : public Group {
protected:
	// Asks a registrar whether it still holds a binding for alice.
	bool bound_at(uint16_t port)
	{
		RawPeer peer;
		struct sa dst;
		(void)sa_set_str(&dst, "127.0.0.1", port);
		const std::string n = std::to_string(++seq_);
		(void)peer.send(
			&dst, "OPTIONS sip:alice@example.test SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1:" +
				      std::to_string(peer.port()) + ";branch=z9hG4bKq" + n +
				      "\nFrom: <sip:q@127.0.0.1>;tag=q\nTo: <sip:alice@example.test>\nCall-ID: q" + n +
				      "\nCSeq: 1 OPTIONS\nMax-Forwards: 70\nContent-Length: 0\n\n");
		siptest::run_until([&] { return !peer.received.empty(); }, 3000);
		return !peer.received.empty() && peer.received.front().rfind("SIP/2.0 200 Bound", 0) == 0;
	}
	uint16_t registrar_port(const struct ua *ua) const
	{
		return sa_port(reg_paddr(static_cast<const struct reg *>(list_head(ua_regl(ua))->data)));
	}
	int seq_ = 0;
};

TEST_F(UaRecovery, FailoverAndMakeBeforeBreakReturn)
{
	if (!kamailio::installed())
		GTEST_SKIP() << "peer missing: kamailio is not installed";
	if (!testport::Dnsmasq::installed())
		GTEST_SKIP() << "peer missing: dnsmasq is not installed";

	auto a = std::make_unique<kamailio::Peer>(registrar, 1, true);
	kamailio::Peer b(registrar, 1, true);
	ASSERT_TRUE(a->ready()) << a->error() << a->log();
	ASSERT_TRUE(b.ready()) << b.error() << b.log();
	const uint16_t pa = a->port(), pb = b.port();
	testport::Dnsmasq dns(dns_records("srv-host=_sip._tcp.example.test,reg-a.example.test," + std::to_string(pa) +
					  ",10,10\n"
					  "srv-host=_sip._tcp.example.test,reg-b.example.test," +
					  std::to_string(pb) +
					  ",20,10\n"
					  "host-record=reg-a.example.test,127.0.0.1\n"
					  "host-record=reg-b.example.test,127.0.0.1\n"));
	ASSERT_TRUE(dns.ready()) << dns.error();

	ASSERT_EQ(0, start("dns_server 127.0.0.1:" + std::to_string(dns.port()) + "\nsip_transports udp,tcp\n"));
	struct ua *ua = nullptr;
	ASSERT_EQ(0, ua_alloc(&ua, "<sip:alice@example.test;transport=tcp>;auth_pass=s3cret;regint=20;rwait=10"));
	ASSERT_EQ(0, ua_register(ua));

	// Registered on the best target.
	ASSERT_TRUE(siptest::run_until([&] { return ua_isregistered(ua); }, 8000)) << a->log();
	struct reg_route_info info = route_info(ua);
	EXPECT_EQ(1, info.registered);
	EXPECT_EQ(1, info.usable);
	EXPECT_EQ(1, info.srv);
	EXPECT_EQ(10, info.priority);
	EXPECT_EQ(10, info.best_priority);
	EXPECT_STREQ("reg-a.example.test", info.target);
	EXPECT_EQ(0u, info.recovery_failures);
	EXPECT_EQ(pa, registrar_port(ua));
	// On the best target, the next probe revalidates the DNS answer (600 s
	// lifetime) 10 to 10.5 minutes ahead.
	EXPECT_EQ(1, info.recovery_scheduled);
	EXPECT_EQ(1, info.ttl_derived);
	EXPECT_GE(info.probe_in, 590000u);
	EXPECT_LE(info.probe_in, 630000u);
	EXPECT_TRUE(logged("reg: route.probe.scheduled id=0 reason=dns-revalidation"));
	const uint64_t gen_a = info.generation;
	const size_t ok_on_a = count(UA_EVENT_REGISTER_OK, ua);

	// The best registrar dies: the next refresh fails over to the other and
	// reports the line registered again.
	a.reset();
	ASSERT_TRUE(siptest::run_until([&] { return ua_isregistered(ua) && registrar_port(ua) == pb; }, 10000))
		<< route_events(ua) << b.log();
	info = route_info(ua);
	EXPECT_EQ(20, info.priority);
	EXPECT_EQ(10, info.best_priority);
	EXPECT_STREQ("reg-b.example.test", info.target);
	EXPECT_GT(info.generation, gen_a);
	EXPECT_EQ(1, info.usable);
	EXPECT_GT(count(UA_EVENT_REGISTER_OK, ua), ok_on_a);
	EXPECT_EQ("200 OK", events_of(UA_EVENT_REGISTER_OK, ua).back().text);
	// The probe scheduled earlier stays.
	EXPECT_EQ(1, info.recovery_scheduled);

	// It comes back (its earlier failure forgotten), and recovery moves the
	// line back: the new flow registers first, then the old one goes.
	// On its old port alone: the DNS answer names it.
	a = std::make_unique<kamailio::Peer>(registrar, 1, true, pa);
	ASSERT_TRUE(a->ready()) << a->error() << a->log();
	sip_route_health_flush(uag_sip());
	const size_t ok_before = count(UA_EVENT_REGISTER_OK, ua);
	ASSERT_EQ(0, ua_refresh_registration_routes(ua));
	ASSERT_TRUE(siptest::run_until([&] { return has_route_event(ua, "probe-started"); }, 3000)) << route_events(ua);
	info = route_info(ua);
	// Make before break: while the probe is pending the line stays
	// registered on the old flow. On loopback the promotion may already be
	// done by the time this looks.
	EXPECT_EQ(1, info.registered);
	if (info.pending) {
		EXPECT_EQ(pb, registrar_port(ua));
	} else {
		EXPECT_TRUE(logged("reg: route.promotion.completed id=0 previous_priority=20 priority=10"))
			<< route_events(ua);
	}

	ASSERT_TRUE(siptest::run_until([&] { return registrar_port(ua) == pa; }, 8000)) << route_events(ua);
	EXPECT_GT(count(UA_EVENT_REGISTER_OK, ua), ok_before);
	EXPECT_TRUE(logged("reg: route.promotion.completed id=0 previous_priority=20 priority=10"));
	info = route_info(ua);
	EXPECT_EQ(1, info.registered);
	EXPECT_EQ(10, info.priority);
	EXPECT_STREQ("reg-a.example.test", info.target);
	EXPECT_EQ(0, info.pending);
	EXPECT_EQ(0u, info.recovery_failures);
	EXPECT_GE(info.probe_in, 590000u);

	// The old binding is withdrawn in the background.
	EXPECT_TRUE(bound_at(pa));
	EXPECT_TRUE(siptest::run_until([&] { return !bound_at(pb); }, 8000));
	EXPECT_TRUE(logged("reg: registration.flow.retired id=0 flow_id=0 unregister=confirmed"));
	EXPECT_TRUE(siptest::run_until([&] { return !ua_registration_withdrawal_pending(ua); }, 4000));

	// Manual recovery on the best target keeps the line where it is.
	events_.clear();
	ASSERT_EQ(0, ua_refresh_registration_routes(ua));
	ASSERT_TRUE(siptest::run_until(
		[&] {
			return has_route_event(ua, "manual-route-validated") ||
			       has_route_event(ua, "manual-route-validated-owner-committed");
		},
		8000))
		<< route_events(ua);
	EXPECT_TRUE(has_route_event(ua, "manual-recovery-scheduled")) << route_events(ua);
	EXPECT_EQ(pa, registrar_port(ua));
	EXPECT_TRUE(siptest::run_until([&] { return route_info(ua).pending == 0 && ua_isregistered(ua); }, 4000));
}

// A registrar on its own stack over UDP on loopback: answers each REGISTER
// with a 200 listing the Contact it carries, with expires=60 for the first
// and expires=grant for the later ones, and counts the un-REGISTERs.
class ZeroGrantRegistrar {
public:
	ZeroGrantRegistrar()
	{
		struct sa local;
		EXPECT_EQ(0, sa_set_str(&local, "127.0.0.1", 0));
		EXPECT_EQ(0, sip_alloc(&sip_, nullptr, 16, 16, 16, "registrar", nullptr, nullptr));
		EXPECT_EQ(0, sip_transp_add(sip_, SIP_TRANSP_UDP, &local));
		EXPECT_EQ(0, sip_transp_laddr(sip_, &addr_, SIP_TRANSP_UDP, nullptr));
		EXPECT_EQ(0, sip_listen(&lsnr_, sip_, true, on_request, this));
	}
	~ZeroGrantRegistrar()
	{
		mem_deref(lsnr_);
		sip_close(sip_, true);
		mem_deref(sip_);
	}
	ZeroGrantRegistrar(const ZeroGrantRegistrar &) = delete;
	ZeroGrantRegistrar &operator=(const ZeroGrantRegistrar &) = delete;

	uint16_t port() const { return sa_port(&addr_); }
	uint32_t grant = 60;
	size_t registers = 0;
	size_t unregisters = 0;

private:
	static bool on_request(const struct sip_msg *msg, void *arg)
	{
		auto *r = static_cast<ZeroGrantRegistrar *>(arg);
		if (pl_strcmp(&msg->met, "REGISTER"))
			return false;
		const struct sip_hdr *c = sip_msg_hdr(msg, SIP_HDR_CONTACT);
		const std::string contact = c ? std::string(c->val.p, c->val.l) : "";
		if (contact.find(";expires=0") != std::string::npos) {
			++r->unregisters;
			EXPECT_EQ(0, sip_replyf(r->sip_, msg, 200, "OK", "Content-Length: 0\r\n\r\n"));
			return true;
		}
		const uint32_t g = r->registers++ ? r->grant : 60;
		const std::string uri = contact.substr(0, contact.find('>') + 1);
		EXPECT_EQ(0, sip_replyf(r->sip_, msg, 200, "OK", "Contact: %s;expires=%u\r\nContent-Length: 0\r\n\r\n",
				     uri.c_str(), g));
		return true;
	}

	struct sip *sip_ = nullptr;
	struct sip_listener *lsnr_ = nullptr;
	struct sa addr_ = {};
};

// A probe next to a registered line (a manual recovery, or a replacement
// on a second ua_register) whose 2xx grants its binding no time registers
// nothing: it fails, the active flow stays registered and is neither
// replaced nor un-REGISTERed. A probe granted time is promoted.
TEST_F(UaRecovery, AProbeGrantedNoTimeIsNotPromoted)
{
	ASSERT_EQ(0, start("sip_transports udp\n"));
	struct Case {
		const char *name;
		bool manual; // manual recovery, else a replacement
		uint32_t grant;
		bool promoted;
		uint32_t failures; // recovery failures counted (none for a manual probe)
	} cases[] = {
		{"manual recovery granted 0 s", true, 0, false, 0},
		{"replacement granted 0 s", false, 0, false, 1},
		{"replacement granted 60 s", false, 60, true, 0},
	};
	int n = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ZeroGrantRegistrar srv;
		struct ua *ua = nullptr;
		const std::string line =
			"<sip:alice" + std::to_string(++n) + "@127.0.0.1:" + std::to_string(srv.port()) + ">;regint=60";
		ASSERT_EQ(0, ua_alloc(&ua, line.c_str())) << c.name;
		ASSERT_EQ(0, ua_register(ua)) << c.name;
		ASSERT_TRUE(siptest::run_until([&] { return ua_isregistered(ua); }, 5000)) << c.name;
		const uint64_t gen = route_info(ua).generation;
		lines_.clear();
		events_.clear();

		srv.grant = c.grant;
		if (c.manual) {
			ASSERT_EQ(0, ua_refresh_registration_routes(ua)) << c.name;
		} else {
			ASSERT_EQ(0, ua_register(ua)) << c.name;
		}
		ASSERT_TRUE(siptest::run_until(
			[&] {
				return route_info(ua).pending == 0 &&
				       (has_route_event(ua, "probe-failed") ||
					       logged("reg: route.promotion.completed id=0"));
			},
			5000))
			<< c.name << ": " << route_events(ua);
		// A failed probe's flow holds nothing and goes at once (the loser
		// of a promotion stays parked on the shared socket until its
		// binding runs out).
		if (!c.promoted) {
			EXPECT_TRUE(siptest::run_until([&] { return !ua_registration_withdrawal_pending(ua); }, 4000))
				<< c.name;
		}

		const struct reg_route_info info = route_info(ua);
		EXPECT_TRUE(ua_isregistered(ua)) << c.name << ": " << route_events(ua);
		EXPECT_EQ(1, info.registered) << c.name;
		EXPECT_EQ(60u, info.expires) << c.name;
		EXPECT_GT(info.valid_for, 0u) << c.name;
		EXPECT_EQ(c.promoted, logged("reg: route.promotion.completed id=0"))
			<< c.name << ": " << route_events(ua);
		EXPECT_EQ(c.promoted ? gen + 1 : gen, info.generation) << c.name;
		EXPECT_EQ(c.failures, info.recovery_failures) << c.name;
		EXPECT_EQ(!c.promoted, has_route_event(ua, "probe-failed")) << c.name << ": " << route_events(ua);
		EXPECT_EQ(!c.promoted, logged("reg: route.probe.completed id=0 outcome=error error=Protocol error"))
			<< c.name;
		EXPECT_EQ(0u, count(UA_EVENT_REGISTER_FAIL, ua)) << c.name;
		EXPECT_EQ(c.promoted ? 1u : 0u, count(UA_EVENT_REGISTER_OK, ua)) << c.name;
		// The working binding was never withdrawn.
		EXPECT_EQ(0u, srv.unregisters) << c.name;
		EXPECT_EQ(2u, srv.registers) << c.name;
		ua_stop_register(ua);
	}
}

} // namespace
