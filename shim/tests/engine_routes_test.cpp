// Registration route records and name servers: the record built from the
// stack's route information (older, shorter records too), the name-server
// list parser, and the route and name-server commands against Kamailio
// with dnsmasq serving the registrar's domain.
#include "../../base/tests/dnsmasq_peer.h"
#include "engine_harness.h"
#include "routes.h"
#include "shim_state.h"

#include <base/errnum.h>
#include <base/fmt.h>
#include <base/sa.h>
#include <uacore/net.h>
#include <uacore/reg.h>
#include <uacore/uacore.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace engine_test;
using rovuzo::shim::build_route_state;
using rovuzo::shim::parse_nameservers;

namespace {

std::string addr_text(const struct sa &sa)
{
	char buf[80] = "";
	(void)base_snprintf(buf, sizeof buf, "%J", &sa);
	return buf;
}

TEST(NameServerList, TokensAreSplitDecodedAndLimitedToFour)
{
	const struct {
		const char *text;
		std::vector<std::string> servers;
		std::vector<std::string> warned;
	} cases[] = {
		{"127.0.0.1 10.0.0.2:5353,10.0.0.3;nonsense\t10.0.0.5\n10.0.0.6",
			{"127.0.0.1:53", "10.0.0.2:5353", "10.0.0.3:53", "10.0.0.5:53"}, {"nonsense"}},
		{"[::1]:5300 ::2 10.0.0.1:0", {"[::1]:5300", "[::2]:53", "10.0.0.1:53"}, {}},
		{" ,;\r\n\t", {}, {}},
		{"host.example:53 unix:/tmp/x 999.1.1.1", {}, {"host.example:53", "unix:/tmp/x", "999.1.1.1"}},
	};
	for (const auto &c : cases) {
		std::vector<std::string> warned;
		auto list = parse_nameservers(c.text, [&](const std::string &tok, int err) {
			EXPECT_NE(err, 0) << c.text;
			warned.push_back(tok);
		});
		std::vector<std::string> got;
		for (const auto &sa : list)
			got.push_back(addr_text(sa));
		EXPECT_EQ(got, c.servers) << c.text;
		EXPECT_EQ(warned, c.warned) << c.text;
	}
}

// A stack route record of the given reported size, every field set.
std::vector<uint8_t> route_info(uint32_t size, int32_t role, const char *target)
{
	// The buffer has its full length whatever size says; only the first field carries the reported
	// size. Fields beyond it therefore hold real values, and a reader that ignored the size would
	// return them where the tests expect defaults.
	std::vector<uint8_t> b(REG_ROUTE_INFO_SIZE, 0);
	// The value's type decides how many bytes are written, which is why the constants name their
	// type: a plain 7 would write an int's four bytes into an eight-byte field. memcpy also makes
	// the alignment of the offset irrelevant.
	auto put = [&](size_t off, auto v) { memcpy(b.data() + off, &v, sizeof v); };
	put(0, size);
	put(8, uint64_t{7});     // generation
	put(16, uint64_t{42});   // connection
	put(24, uint64_t{1500}); // recovery in
	put(32, uint32_t{300});  // expiry
	put(36, uint32_t{120});  // flow timer
	put(40, uint32_t{2});    // service routes
	put(44, uint16_t{20});   // priority
	put(46, uint16_t{10});   // best priority
	put(48, uint16_t{60});   // weight
	for (size_t i = 50; i <= 56; ++i)
		b[i] = 1;
	// The text may take bytes 57 to 319, so at most 262 characters and the terminator; the next
	// field begins at 320 and would overwrite the tail of a longer one.
	strcpy(reinterpret_cast<char *>(b.data() + 57), target);
	put(320, uint64_t{9000}); // revalidate in
	b[328] = 1;
	put(336, uint64_t{20000}); // valid for
	b[344] = 1;
	b[345] = 1;
	put(352, uint64_t{3000}); // retry in
	put(360, int32_t{1});     // reg-id
	for (size_t i = 364; i <= 367; ++i)
		b[i] = 1;
	put(368, uint64_t{5}); // binding generation
	put(376, role);
	put(384, uint64_t{77}); // policy
	b[392] = 1;
	put(400, uint64_t{3}); // recovery failures
	return b;
}

TEST(RouteStateRecord, FieldsFollowTheSizeTheStackReports)
{
	// 408 is where the failure count ends (400 + 8), and 393 is just past the SRV flag at byte
	// 392. At 392 that flag is missing, so the role, the binding generation and the policy are
	// withheld with it, though their own bytes lie inside the size. Roles outside 0 to 2 become -1
	// without affecting the other fields.
	const struct {
		uint32_t size;
		int32_t role;
		int32_t want_role;
		bool binding;
		bool failures;
	} cases[] = {
		{408, 1, 1, true, true},
		{400, 2, 2, true, false},
		{393, 0, 0, true, false},
		{392, 1, -1, false, false},
		{313, 2, -1, false, false},
		{408, 3, -1, true, true},
		{408, -1, -1, true, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE("size " + std::to_string(c.size) + " role " + std::to_string(c.role));
		auto info = route_info(c.size, c.role, "udp:127.0.0.1:5060");
		engine_registration_route_state rec;
		ASSERT_TRUE(build_route_state(info.data(), 4, 99, "snapshot", rec));
		EXPECT_EQ(rec.size, 208u);
		EXPECT_EQ(rec.version, 1u);
		EXPECT_EQ(rec.acc_id, 4);
		EXPECT_EQ(rec.registration_generation, 7u);
		EXPECT_EQ(rec.connection_id, 42u);
		EXPECT_EQ(rec.recovery_in_ms, 1500u);
		EXPECT_EQ(rec.accepted_expiry_s, 300u);
		EXPECT_EQ(rec.flow_timer_s, 120u);
		EXPECT_EQ(rec.service_route_count, 2u);
		EXPECT_EQ(rec.srv_priority, 20);
		EXPECT_EQ(rec.best_priority, 10);
		EXPECT_EQ(rec.srv_weight, 60);
		EXPECT_EQ(rec.registered + rec.usable + rec.pending + rec.recovery_scheduled + rec.promotion_pending +
				  rec.outbound_negotiated + rec.service_route_present,
			7u);
		EXPECT_STREQ(rec.selected_target, "udp:127.0.0.1:5060");
		EXPECT_STREQ(rec.transition, "snapshot");
		EXPECT_EQ(rec.revalidate_in_ms, 9000u);
		EXPECT_EQ(rec.valid_for_ms, 20000u);
		EXPECT_EQ(rec.next_retry_in_ms, 3000u);
		EXPECT_EQ(rec.revalidation_ttl_derived + rec.retry_scheduled + rec.request_pending, 3u);
		EXPECT_EQ(rec.registration_id, 1);
		EXPECT_EQ(rec.outbound_require_present + rec.outbound_path_present + rec.outbound_path_ob_present +
				  rec.service_route_rejected,
			4u);
		EXPECT_EQ(rec.binding_role, c.want_role);
		// Fields of a group the stack did not report read 0. The role uses -1 instead, because 0
		// is a valid role.
		EXPECT_EQ(rec.binding_generation, c.binding ? 5u : 0u);
		EXPECT_EQ(rec.route_policy_id, c.binding ? 77u : 0u);
		EXPECT_EQ(rec.srv_data_valid, c.binding ? 1u : 0u);
		EXPECT_EQ(rec.account_mapping_generation, 99u);
		EXPECT_EQ(rec.recovery_failure_count, c.failures ? 3u : 0u);
	}
}

// An empty text and a null one both come out as null, so a consumer has one case to test for. The
// smallest size accepted in the test above is 313; 312 is one byte short and must be refused.
TEST(RouteStateRecord, EmptyTextsAreNullAndTooShortRecordsAreRefused)
{
	auto info = route_info(408, 0, "");
	engine_registration_route_state rec;
	ASSERT_TRUE(build_route_state(info.data(), 1, 1, "", rec));
	EXPECT_EQ(rec.selected_target, nullptr);
	EXPECT_EQ(rec.transition, nullptr);
	ASSERT_TRUE(build_route_state(info.data(), 1, 1, nullptr, rec));
	EXPECT_EQ(rec.transition, nullptr);
	info = route_info(312, 0, "x");
	EXPECT_FALSE(build_route_state(info.data(), 1, 1, "snapshot", rec));
}

// What slot 11 reported, with the texts copied.
struct RouteSeen {
	// Its text pointers are not used after the callback returns; the tests read the two strings
	// instead.
	engine_registration_route_state rec;
	std::string target, transition;
};

// The callback takes only the record, with no argument for a test object, so what it sees is kept
// in globals. g_mu guards g_routes, which the callback fills and the tests read.
std::mutex g_mu;
std::vector<RouteSeen> g_routes;

void on_route(const engine_registration_route_state *r)
{
	RouteSeen s;
	EXPECT_EQ(engine_normalize_registration_route_state(&s.rec, sizeof s.rec, r), 0);
	s.target = str(r->selected_target);
	s.transition = str(r->transition);
	std::lock_guard<std::mutex> l(g_mu);
	g_routes.push_back(s);
}

// Returns copies, so the caller can inspect them without the lock while new reports arrive. It
// must not be called with g_mu held: a std::mutex cannot be locked twice by one thread.
std::vector<RouteSeen> routes_with(int32_t acc, const std::string &transition)
{
	std::lock_guard<std::mutex> l(g_mu);
	std::vector<RouteSeen> out;
	for (auto &s : g_routes)
		if (s.rec.acc_id == acc && s.transition == transition)
			out.push_back(s);
	return out;
}

class EngineRoutes : public ::testing::Test {
protected:
	void SetUp() override
	{
		Recorder::get().clear();
		{
			std::lock_guard<std::mutex> l(g_mu);
			g_routes.clear();
		}
		// Every variable is answered as unset, so settings in the machine's environment cannot
		// change the outcome.
		engine_set_environment_reader([](const char *, char *, size_t, void *) { return 0; }, nullptr);
		// A name server nobody answers on: the machine's own are never asked.
		dead_dns = "127.0.0.1:" + std::to_string(free_udp_port());
		engine_start_config c = start_config(dir.path());
		c.sip_port = free_sip_port();
		c.dns_servers = dead_dns.c_str();
		c.use_dns_servers = 1;
		c.on_registration_route_state = on_route;
		ASSERT_EQ(start_engine(c), 0);
	}
	void TearDown() override
	{
		// The engine stops before its reader is taken away.
		// CustomNameServersAreInstalledAndCleared has already stopped it by then, so a second stop
		// has to be harmless.
		engine_stop();
		engine_set_environment_reader(nullptr, nullptr);
	}

	int32_t add_account(const std::string &line)
	{
		engine_account_config acc{};
		acc.address = line.c_str();
		int32_t id = -1;
		EXPECT_EQ(engine_register_account(&acc, &id), 0) << line << Recorder::get().all_logs();
		return id;
	}

	bool wait_route(int32_t acc, const std::string &transition, int ms = 10000)
	{
		return wait_until([&] { return !routes_with(acc, transition).empty(); }, ms);
	}

	// The name servers the network layer uses now, read on the SIP thread.
	std::vector<std::string> servers_in_use()
	{
		std::vector<std::string> out;
		// A lambda without captures converts to a plain function pointer, so the result travels
		// through arg. It points at the local out, which requires run_on_sip_thread to return only
		// after the function has run.
		rovuzo::shim::run_on_sip_thread(
			[](void *arg) {
				// Eight places, twice the limit of four, so a list that was not cut would show.
				struct sa srv[8];
				uint32_t n = net_dns_srv_get(uacore_network(), srv, 8);
				for (uint32_t i = 0; i < n; ++i)
					static_cast<std::vector<std::string> *>(arg)->push_back(addr_text(srv[i]));
				return 0;
			},
			&out);
		return out;
	}

	TempDir dir;
	std::string dead_dns;
};

TEST_F(EngineRoutes, UnknownAccountsGiveTwoAndReportNothing)
{
	EXPECT_EQ(engine_query_account_route_state(9), RV_ENOENT);
	EXPECT_EQ(engine_refresh_account_route(9), RV_ENOENT);
	EXPECT_EQ(engine_refresh_account_route_for_call(9), RV_ENOENT);
	std::lock_guard<std::mutex> l(g_mu);
	EXPECT_TRUE(g_routes.empty());
}

TEST_F(EngineRoutes, AnAccountWithoutRegistrationIsRefusedARefresh)
{
	int32_t acc = add_account("<sip:alice@127.0.0.1:9>;regint=0");
	EXPECT_EQ(engine_refresh_account_route(acc), RV_ENOENT);
	EXPECT_EQ(engine_refresh_account_route_for_call(acc), RV_ENOENT);
	// Both reports are counted without waiting, so the commands must have reported before they
	// returned. Unlike an unknown account, this one does produce a report with the refusal.
	EXPECT_EQ(routes_with(acc, "manual-refresh-rejected").size(), 2u);
	EXPECT_EQ(engine_query_account_route_state(acc), 0);
	auto snap = routes_with(acc, "snapshot");
	ASSERT_EQ(snap.size(), 1u);
	EXPECT_EQ(snap[0].rec.registered, 0u);
	EXPECT_EQ(snap[0].rec.account_mapping_generation, engine_account_mapping_generation(acc));
}

TEST_F(EngineRoutes, CustomNameServersAreInstalledAndCleared)
{
	EXPECT_EQ(servers_in_use(), std::vector<std::string>{dead_dns});
	EXPECT_EQ(engine_set_custom_nameservers("10.0.0.1 10.0.0.2:5353;10.0.0.3,bad 10.0.0.5 10.0.0.6", 1), 0);
	EXPECT_EQ(servers_in_use(),
		(std::vector<std::string>{"10.0.0.1:53", "10.0.0.2:5353", "10.0.0.3:53", "10.0.0.5:53"}));
	EXPECT_EQ(Recorder::get().all_logs().find("dns: could not parse nameserver 'bad'") != std::string::npos, true);
	// Reloading must keep the custom list instead of replacing it with the system's.
	EXPECT_EQ(engine_reload_nameservers(), 0);
	EXPECT_EQ(servers_in_use().size(), 4u);
	// Custom with nothing in it, or custom off: back to the system's.
	for (auto [text, custom] : {std::pair<const char *, int>{"", 1}, {nullptr, 1}, {"10.0.0.9", 0}}) {
		ASSERT_EQ(engine_set_custom_nameservers("10.0.0.1", 1), 0);
		EXPECT_EQ(engine_set_custom_nameservers(text, custom), 0);
		auto now = servers_in_use();
		EXPECT_TRUE(std::find(now.begin(), now.end(), "10.0.0.1:53") == now.end()) << custom;
		EXPECT_TRUE(std::find(now.begin(), now.end(), "10.0.0.9:53") == now.end()) << custom;
	}
	engine_stop();
	EXPECT_EQ(engine_set_custom_nameservers("10.0.0.1", 1), RV_EAGAIN);
	EXPECT_EQ(engine_reload_nameservers(), RV_EAGAIN);
}

// A registrar in example.test, found through SRV records that only dnsmasq
// knows: it registers once the custom name servers point there, and the
// route snapshot shows the registered, usable SRV target.
TEST_F(EngineRoutes, RegistrarFoundThroughCustomNameServers)
{
	if (!Registrar::installed() || !testport::Dnsmasq::installed())
		GTEST_SKIP() << "peer missing: kamailio or dnsmasq";
	TempDir kdir;
	Registrar k(kdir, free_udp_port());
	ASSERT_TRUE(k.ready()) << k.log();
	// Started again on another port while another process takes its port.
	testport::Dnsmasq dns("no-resolv\nno-hosts\nno-poll\nbind-interfaces\nlocal=/example.test/\ndomain-needed\n"
			      "srv-host=_sip._udp.example.test,reg.example.test," +
			      std::to_string(k.port()) + ",10,60\nhost-record=reg.example.test,127.0.0.1\n");
	ASSERT_TRUE(dns.ready()) << dns.error();

	// The first token cannot be parsed and must not keep the second from being used. The list is
	// installed before the account is added; otherwise the lookup would go to the dead server from
	// SetUp.
	std::string servers = "not-an-address 127.0.0.1:" + std::to_string(dns.port());
	ASSERT_EQ(engine_set_custom_nameservers(servers.c_str(), 1), 0);
	int32_t acc = add_account("<sip:alice@example.test>;regint=60");
	ASSERT_TRUE(wait_route(acc, "register-ok")) << Recorder::get().all_logs() << k.log();
	EXPECT_FALSE(routes_with(acc, "registering").empty());

	ASSERT_EQ(engine_query_account_route_state(acc), 0);
	auto snap = routes_with(acc, "snapshot");
	ASSERT_EQ(snap.size(), 1u);
	const auto &rec = snap[0].rec;
	EXPECT_EQ(rec.registered, 1u);
	EXPECT_EQ(rec.usable, 1u);
	EXPECT_GT(rec.registration_generation, 0u);
	EXPECT_GT(rec.accepted_expiry_s, 0u);
	EXPECT_LE(rec.accepted_expiry_s, 60u);
	// The target is the host name from the SRV record, not the address it resolves to.
	EXPECT_EQ(snap[0].target, "reg.example.test");
	// The SRV figures, 10 and 60 as given to dnsmasq, are compared only when the record says they
	// are valid.
	if (rec.srv_data_valid) {
		EXPECT_EQ(rec.srv_priority, 10);
		EXPECT_EQ(rec.srv_weight, 60);
	}
	EXPECT_EQ(rec.account_mapping_generation, engine_account_mapping_generation(acc));

	// A refresh (plain and for a call) is accepted and reported as such.
	EXPECT_EQ(engine_refresh_account_route(acc), 0);
	EXPECT_EQ(engine_refresh_account_route_for_call(acc), 0);
	EXPECT_EQ(routes_with(acc, "manual-refresh-requested").size(), 2u);
	EXPECT_TRUE(routes_with(acc, "manual-refresh-rejected").empty());
}

} // namespace
