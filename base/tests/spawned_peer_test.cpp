// Outside peers started on ports picked beforehand (coturn, dnsmasq, Python
// servers) or on port 0 (openssl s_server): each is handed a port another
// process holds first, and must answer on another one.
#include "nat_peers.h"
#include "peer_port.h"
#include "spawned_peer.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Whether a DNS server on UDP 127.0.0.1:`port` answers a query for the A
// record of `name` within 3 s (any answer code).
bool dns_answers(uint16_t port, const std::string &name)
{
	std::vector<uint8_t> q = {0x4a, 0x17, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
	for (size_t at = 0; at <= name.size();) {
		const size_t dot = std::min(name.find('.', at), name.size());
		q.push_back(static_cast<uint8_t>(dot - at));
		q.insert(q.end(), name.begin() + static_cast<long>(at), name.begin() + static_cast<long>(dot));
		at = dot + 1;
	}
	q.insert(q.end(), {0, 0, 1, 0, 1});
	const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (s < 0)
		return false;
	struct sockaddr_in to = {};
	to.sin_family = AF_INET;
	to.sin_port = htons(port);
	to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	struct timeval tv = {3, 0};
	(void)setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
	uint8_t buf[512];
	const bool ok = sendto(s, q.data(), q.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to) > 0 &&
			recv(s, buf, sizeof buf, 0) >= 12 && buf[0] == 0x4a && buf[1] == 0x17 && (buf[2] & 0x80);
	close(s);
	return ok;
}

// The status line a TCP server on 127.0.0.1:`port` sends for "GET /"; empty
// when none came within 3 s.
std::string http_status(uint16_t port)
{
	const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (s < 0)
		return "";
	struct sockaddr_in to = {};
	to.sin_family = AF_INET;
	to.sin_port = htons(port);
	to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	struct timeval tv = {3, 0};
	(void)setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
	std::string got;
	const std::string get = "GET / HTTP/1.0\r\n\r\n";
	if (connect(s, reinterpret_cast<struct sockaddr *>(&to), sizeof to) == 0 &&
		send(s, get.data(), get.size(), MSG_NOSIGNAL) > 0) {
		char buf[256];
		const ssize_t n = recv(s, buf, sizeof buf, 0);
		if (n > 0)
			got.assign(buf, static_cast<size_t>(n));
	}
	close(s);
	return got.substr(0, got.find("\r\n"));
}

std::vector<std::string> dnsmasq_args(uint16_t port)
{
	return {"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--listen-address=127.0.0.1",
		"--port=" + std::to_string(port), "--bind-interfaces", "--pid-file=", "--user=root", "--group=root",
		"--host-record=port.test,127.0.0.1"};
}

std::vector<std::string> http_server_args(uint16_t port)
{
	return {"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", "/", std::to_string(port)};
}

// A program given the held port first: it loses it, and with retries
// answers on another; with one try it fails naming the port.
TEST(SpawnedPeerPort, APeerWhosePortIsTakenStartsOnAnotherAndAnswers)
{
	const struct {
		const char *name;
		const char *program;
		testport::SpawnedPeer::Args args;
		testport::SpawnedPeer::Sockets sockets;
		bool dns; // else HTTP
	} peers[] = {
		{"dnsmasq", "dnsmasq", dnsmasq_args, testport::SpawnedPeer::both, true},
		{"python3's http.server", "python3", http_server_args, testport::SpawnedPeer::tcp, false},
	};
	for (const auto &p : peers) {
		if (!testport::installed(p.program)) {
			std::printf("peer missing: %s (case skipped)\n", p.program);
			continue;
		}
		for (const int tries : {5, 1}) {
			SCOPED_TRACE(std::string(p.name) + ", tries " + std::to_string(tries));
			testport::HeldPort held;
			ASSERT_TRUE(held.held());
			testport::ScopedChooser chooser(held.first_then_free());
			testport::SpawnedPeer peer(p.name, p.args, p.sockets, "", tries);
			if (tries == 1) {
				EXPECT_FALSE(peer.ready());
				EXPECT_NE(peer.error().find("(tried " + std::to_string(held.port()) + ")"),
					std::string::npos)
					<< peer.error();
				continue;
			}
			ASSERT_TRUE(peer.ready()) << peer.error() << "\n" << peer.log();
			EXPECT_NE(peer.port(), held.port());
			if (p.dns)
				EXPECT_TRUE(dns_answers(peer.port(), "port.test")) << peer.log();
			else
				EXPECT_EQ(http_status(peer.port()).rfind("HTTP/1.0 200", 0), 0u) << peer.log();
		}
	}
}

// A program that listens on port 0 reports the port its own socket has.
TEST(SpawnedPeerPort, AProgramOnPortZeroIsFoundOnItsOwnSocket)
{
	if (!testport::installed("python3"))
		GTEST_SKIP() << "peer missing: python3";
	testport::SpawnedPeer peer("python3's http.server", http_server_args, testport::SpawnedPeer::any_port);
	ASSERT_TRUE(peer.ready()) << peer.error() << "\n" << peer.log();
	EXPECT_NE(peer.port(), 0);
	EXPECT_EQ(http_status(peer.port()).rfind("HTTP/1.0 200", 0), 0u) << peer.log();
}

// coturn keeps retrying a bind that failed, and dnsmasq exits: each is
// started again on another port and answers there.
TEST(NatPeerPort, CoturnWhosePortIsTakenStartsOnAnotherAndAnswers)
{
	if (!natpeer::Coturn::installed())
		GTEST_SKIP() << "peer missing: turnserver";
	for (const int tries : {5, 1}) {
		SCOPED_TRACE("tries " + std::to_string(tries));
		testport::HeldPort held;
		ASSERT_TRUE(held.held());
		testport::ScopedChooser chooser(held.first_then_free());
		natpeer::Coturn coturn("127.0.0.1", 0, {}, nullptr, natpeer::Coturn::stun_only_conf(), tries);
		if (tries == 1) {
			EXPECT_FALSE(coturn.ready());
			EXPECT_NE(coturn.error().find("(tried " + std::to_string(held.port()) + ")"), std::string::npos)
				<< coturn.error();
			continue;
		}
		// ready() sees its Binding answer on its own socket.
		ASSERT_TRUE(coturn.ready()) << coturn.error();
		EXPECT_NE(coturn.port(), held.port());
	}
}

TEST(NatPeerPort, DnsmasqWhosePortIsTakenStartsOnAnotherAndAnswers)
{
	if (!natpeer::Dnsmasq::installed())
		GTEST_SKIP() << "peer missing: dnsmasq";
	for (const int tries : {5, 1}) {
		SCOPED_TRACE("tries " + std::to_string(tries));
		testport::HeldPort held;
		ASSERT_TRUE(held.held());
		testport::ScopedChooser chooser(held.first_then_free());
		natpeer::Dnsmasq dns(natpeer::interop_dir() + "dnsmasq.conf", tries);
		if (tries == 1) {
			EXPECT_FALSE(dns.ready());
			EXPECT_NE(dns.error().find("(tried " + std::to_string(held.port()) + ")"), std::string::npos)
				<< dns.error();
			continue;
		}
		ASSERT_TRUE(dns.ready()) << dns.error() << "\n" << dns.log();
		EXPECT_NE(dns.port(), held.port());
		EXPECT_TRUE(dns_answers(dns.port(), "stun1.nat.test")) << dns.log();
	}
}

} // namespace
