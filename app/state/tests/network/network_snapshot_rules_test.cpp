// What a change of the system network configuration means: one table of
// snapshot pairs and what each gives.
#include <rovuzo/app/network/network_snapshot_rules.h>

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

// Checks how a pair of network snapshots is judged: by its signature, by its change text, and by
// whether connectivity changed or traffic moved onto a VPN. Every table case starts from the same
// wired baseline and edits a few fields, so an expected result can be traced to that edit. The
// loop puts the baseline on the old side and the edited snapshot on the new side. A second test
// pins the exact signature and summary strings and the lookup of the primary address.
SystemNetworkSnapshot wired()
{
	SystemNetworkSnapshot s;
	s.ipv4PrimaryInterface = "eth0";
	s.ipv4PrimaryService = "eth0";
	s.ipv4Router = "192.168.1.1";
	s.dnsServers = {"192.168.1.1"};
	s.dnsSearchDomains = {"home"};
	// Entries have the form "interface: address". The table overwrites them by index, so eth0 must
	// stay first and eth10 second.
	s.ipv4InterfaceAddresses = {"eth0: 192.168.1.5", "eth10: 10.0.0.2"};
	return s;
}

// Each call edits a fresh baseline, so no case sees another's changes.
template <typename F>
SystemNetworkSnapshot with(F change)
{
	SystemNetworkSnapshot s = wired();
	change(s);
	return s;
}

TEST(NetworkSnapshotRules, SnapshotPairs)
{
	struct Case {
		const char *name;
		SystemNetworkSnapshot next;
		SipDNSMode dnsMode;
		// Not the inverse of the connectivity flag: a new IPv6 router beside an IPv4 one keeps the
		// signature yet changes connectivity, while new name servers do the reverse.
		bool sameSignature;
		// Changed fields read old->new, with ? for a missing value. With no reported change, the
		// text is the summary of the next snapshot instead of an empty string.
		std::string changeText;
		bool connectivity;
		bool ontoVPN;
	};
	const SystemNetworkSnapshot tunnel = with([](auto &s) {
		s.ipv4PrimaryInterface = "wg0";
		s.ipv4Router = std::nullopt;
		s.primaryInterfaceIsVPN = true;
		s.ipv4InterfaceAddresses.push_back("wg0: 10.8.0.2");
	});
	const Case cases[] = {
		{"search domain only", with([](auto &s) { s.dnsSearchDomains = {"office"}; }), SipDNSMode::system, true,
			"if=eth0 router4=192.168.1.1 router6=? dns=192.168.1.1", false, false},
		{"service id only", with([](auto &s) { s.ipv4PrimaryService = "other"; }), SipDNSMode::system, true,
			"if=eth0 router4=192.168.1.1 router6=? dns=192.168.1.1", false, false},
		{"another interface's address", with([](auto &s) { s.ipv4InterfaceAddresses[1] = "eth10: 10.0.0.3"; }),
			SipDNSMode::system, true, "if=eth0 router4=192.168.1.1 router6=? dns=192.168.1.1", false,
			false},
		{"IPv6 router beside an IPv4 one", with([](auto &s) { s.ipv6Router = "fe80::1"; }), SipDNSMode::system,
			true, "router6 ?->fe80::1", true, false},
		{"new IPv4 router", with([](auto &s) { s.ipv4Router = "192.168.1.254"; }), SipDNSMode::system, false,
			"router4 192.168.1.1->192.168.1.254", true, false},
		{"new address", with([](auto &s) { s.ipv4InterfaceAddresses[0] = "eth0: 192.168.1.6"; }),
			SipDNSMode::system, false, "ipv4 192.168.1.5->192.168.1.6", true, false},
		{"second interface", with([](auto &s) {
			 s.ipv4PrimaryInterface = "eth1";
			 s.ipv4Router = "10.1.0.1";
			 s.ipv4InterfaceAddresses.push_back("eth1: 10.1.0.5");
		 }),
			SipDNSMode::system, false,
			"if eth0->eth1 router4 192.168.1.1->10.1.0.1 ipv4 192.168.1.5->10.1.0.5", true, false},
		{"onto a tunnel", tunnel, SipDNSMode::system, false,
			"if eth0->wg0 router4 192.168.1.1->? ipv4 192.168.1.5->10.8.0.2", true, true},
		{"route lost", with([](auto &s) {
			 s.ipv4PrimaryInterface = std::nullopt;
			 s.ipv4Router = std::nullopt;
		 }),
			SipDNSMode::system, false, "if eth0->? router4 192.168.1.1->? ipv4 192.168.1.5->?", true,
			false},
		{"name servers", with([](auto &s) {
			 s.dnsServers = {"192.0.2.53", "192.0.2.54"};
		 }),
			SipDNSMode::system, false, "dns 192.168.1.1->192.0.2.53,192.0.2.54", false, false},
		{"name servers gone", with([](auto &s) { s.dnsServers.clear(); }), SipDNSMode::system, false,
			"dns 192.168.1.1->?", false, false},
		{"name servers with custom servers configured", with([](auto &s) { s.dnsServers = {"192.0.2.53"}; }),
			SipDNSMode::custom, true, "if=eth0 router4=192.168.1.1 router6=? dns=192.0.2.53", false, false},
	};
	for (const Case &c : cases) {
		const SystemNetworkSnapshot before = wired();
		EXPECT_EQ(systemNetworkSignature(before, c.dnsMode) == systemNetworkSignature(c.next, c.dnsMode),
			c.sameSignature)
			<< c.name;
		// The next snapshot is passed again because the text falls back to its summary when the
		// changes are empty.
		EXPECT_EQ(
			systemNetworkChangeText(systemNetworkChanges(before, c.next, c.dnsMode), c.next), c.changeText)
			<< c.name;
		EXPECT_EQ(systemNetworkConnectivityChanged(before, c.next), c.connectivity) << c.name;
		EXPECT_EQ(systemNetworkMovedOntoVPN(before, c.next), c.ontoVPN) << c.name;
	}
	// Back off the tunnel, or from one tunnel to another, is no move onto one.
	EXPECT_FALSE(systemNetworkMovedOntoVPN(tunnel, wired()));
	// Starts from the wired baseline, so the VPN flag must be set here. The interface goes from
	// wg0 to tun0, but the old side was already a VPN.
	EXPECT_FALSE(systemNetworkMovedOntoVPN(tunnel, with([](auto &s) {
		s.ipv4PrimaryInterface = "tun0";
		s.primaryInterfaceIsVPN = true;
	})));
	EXPECT_TRUE(systemNetworkMovedOntoVPN(SystemNetworkSnapshot{}, tunnel)) << "from no interface at all";
}

TEST(NetworkSnapshotRules, SignatureAndSummaryTexts)
{
	// The parts are interface, IPv4 router, primary IPv4 address and name servers. Custom mode
	// puts a fixed word in the last part, so system name servers cannot alter the signature.
	EXPECT_EQ(systemNetworkSignature(wired(), SipDNSMode::system), "eth0|192.168.1.1|192.168.1.5|192.168.1.1");
	EXPECT_EQ(systemNetworkSignature(wired(), SipDNSMode::custom), "eth0|192.168.1.1|192.168.1.5|custom");
	// An empty server list leaves the last part blank here, while the summary prints ? for it.
	EXPECT_EQ(systemNetworkSignature(SystemNetworkSnapshot{}, SipDNSMode::system), "?|?|?|");
	EXPECT_EQ(SystemNetworkSnapshot{}.summary(), "if=? router4=? router6=? dns=?");

	// The address match includes the colon: eth1 never matches eth10.
	SystemNetworkSnapshot s;
	s.ipv6PrimaryInterface = "eth1";
	s.ipv4InterfaceAddresses = {"eth10: 10.0.0.2", "eth1: 10.0.0.9"};
	EXPECT_EQ(s.primaryIPv4Address(), "10.0.0.9") << "the IPv6 primary interface stands in";
	s.ipv4InterfaceAddresses = {"eth10: 10.0.0.2"};
	EXPECT_EQ(s.primaryIPv4Address(), std::nullopt);
}

} // namespace
} // namespace rovuzo
