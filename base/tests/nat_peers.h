// Outside peers of the NAT traversal tests: coturn (STUN and TURN), dnsmasq
// (SRV records) and network namespaces made by the test itself.
//
// coturn and dnsmasq cannot bind port 0 and report their port; coturn also
// keeps retrying a bind that failed instead of exiting. Each is ready only
// when its own process holds its port, and is started again on a fresh port
// when another process took it (see peer_port.h).
#pragma once

#include "dnsmasq_peer.h"
#include "free_port.h"
#include "peer_port.h"

#include <base/sa.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace natpeer {

inline std::string interop_dir()
{
	return std::string(ROVUZO_SOURCE_DIR) + "/tests/interop/nat/";
}

using testport::free_port;

// A network namespace of the test's own, deleted with the object.
class NetNs {
public:
	explicit NetNs(const std::string &tag)
	{
		char rnd[9];
		std::snprintf(rnd, sizeof(rnd), "%08x", static_cast<unsigned>(arc4random()));
		name_ = "rvz-" + tag + "-" + rnd;
		ok_ = run("ip netns add " + name_);
		if (ok_)
			ok_ = exec("ip link set lo up");
	}
	~NetNs()
	{
		if (ok_)
			run("ip netns del " + name_);
	}
	NetNs(const NetNs &) = delete;
	NetNs &operator=(const NetNs &) = delete;

	static bool usable() { return geteuid() == 0 && testport::installed("ip"); }
	bool ok() const { return ok_; }
	const std::string &name() const { return name_; }

	// Runs a command inside the namespace; true on exit status 0.
	bool exec(const std::string &cmd) const { return run("ip netns exec " + name_ + " " + cmd); }

	static bool run(const std::string &cmd)
	{
		const std::string quiet = cmd + " >/dev/null 2>&1";
		return std::system(quiet.c_str()) == 0;
	}

	// Enters the namespace on the calling thread until the scope ends;
	// sockets made meanwhile stay in it.
	class Enter {
	public:
		// A null namespace stays where the thread is.
		explicit Enter(const NetNs *ns)
		{
			if (!ns) {
				ok_ = true;
				return;
			}
			self_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
			const std::string path = "/var/run/netns/" + ns->name();
			const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
			ok_ = self_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
			if (fd >= 0)
				close(fd);
		}
		~Enter()
		{
			if (self_ >= 0) {
				if (ok_ && setns(self_, CLONE_NEWNET) != 0)
					std::abort();
				close(self_);
			}
		}
		Enter(const Enter &) = delete;
		Enter &operator=(const Enter &) = delete;
		bool ok() const { return ok_; }

	private:
		int self_ = -1;
		bool ok_ = false;
	};

private:
	std::string name_;
	bool ok_ = false;
};

// Two private sides behind their own NATs on a public bridge, in
// namespaces made for the test:
//
//   [left]  10.0.1.2 (lo) -- NAT -- 203.0.113.10 -+
//                                                 +- [pub] bridge 203.0.113.1
//   [right] 10.0.2.2 (lo) -- NAT -- 203.0.113.20 -+
//
// Each NAT masquerades what leaves its private address, so a peer gets in
// only on a mapping the side opened towards that peer. A full-cone NAT also
// forwards every UDP datagram that reaches its public address to the
// private one, so its mapped address reaches the side from anywhere. The
// private addresses lead nowhere from the public side, without a send error
// (a TURN server drops an allocation whose relay cannot send).
class NatPair {
public:
	explicit NatPair(bool full_cone = false) : pub("pub"), left("left"), right("right")
	{
		ok_ = pub.ok() && left.ok() && right.ok() && pub.exec("ip link add br0 type bridge") &&
		      pub.exec("ip addr add 203.0.113.1/24 dev br0") && pub.exec("ip link set br0 up") &&
		      pub.exec("ip link add sink0 type veth peer name sink1") && pub.exec("ip link set sink0 up") &&
		      pub.exec("ip link set sink1 up") && pub.exec("ip route add 10.0.0.0/8 dev sink0") &&
		      pub.exec("ip neigh add 10.0.1.2 lladdr 02:00:00:00:00:01 dev sink0 nud permanent") &&
		      pub.exec("ip neigh add 10.0.2.2 lladdr 02:00:00:00:00:01 dev sink0 nud permanent") &&
		      side(left, "l", "10.0.1.2", "203.0.113.10", full_cone) &&
		      side(right, "r", "10.0.2.2", "203.0.113.20", full_cone);
	}

	// Empty when the machine can build the namespaces, else what is missing.
	static std::string missing()
	{
		if (!NetNs::usable())
			return "root and the ip command";
		if (!testport::installed("nft"))
			return "nft (package nftables)";
		return "";
	}
	bool ok() const { return ok_; }

	NetNs pub, left, right;

private:
	bool side(const NetNs &ns, const std::string &tag, const std::string &priv, const std::string &pubaddr,
		bool full_cone)
	{
		const std::string outer = "p" + tag, inner = "v" + tag;
		if (!NetNs::run("ip link add " + inner + " netns " + ns.name() + " type veth peer name " + outer +
				" netns " + pub.name()))
			return false;
		const std::string nft = "/tmp/rvz-nft-" + ns.name();
		{
			std::ofstream f(nft);
			f << "table ip nat {\n chain post {\n  type nat hook postrouting priority 100; policy accept;\n"
			  << "  oifname \"" << inner << "\" ip saddr 10.0.0.0/8 masquerade\n }\n";
			if (full_cone)
				f << " chain pre {\n  type nat hook prerouting priority -100; policy accept;\n"
				  << "  iifname \"" << inner << "\" ip daddr " << pubaddr
				  << " meta l4proto udp dnat to " << priv << "\n }\n";
			f << "}\n";
		}
		const bool ok =
			pub.exec("ip link set " + outer + " master br0") && pub.exec("ip link set " + outer + " up") &&
			ns.exec("ip addr add " + pubaddr + "/24 dev " + inner) &&
			ns.exec("ip link set " + inner + " up") && ns.exec("ip addr add " + priv + "/32 dev lo") &&
			ns.exec("ip route add default via 203.0.113.1") && ns.exec("nft -f " + nft);
		std::remove(nft.c_str());
		return ok;
	}

	bool ok_ = false;
};

// A daemon started by the test, stopped with the object. Its error output
// goes to `errors` (a file) when named.
class Daemon {
public:
	Daemon(const std::vector<std::string> &args, const std::string &errors = "")
	{
		std::vector<char *> argv;
		for (const auto &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO,
			getenv("RVZ_PEER_LOG") ? getenv("RVZ_PEER_LOG") : "/dev/null", O_WRONLY | O_CREAT | O_APPEND,
			0644);
		if (errors.empty())
			posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
		else
			posix_spawn_file_actions_addopen(
				&fa, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ))
			pid_ = -1;
		posix_spawn_file_actions_destroy(&fa);
	}
	~Daemon()
	{
		if (pid_ > 0 && !reaped_) {
			kill(pid_, SIGTERM);
			waitpid(pid_, nullptr, 0);
		}
	}
	Daemon(const Daemon &) = delete;
	Daemon &operator=(const Daemon &) = delete;
	bool started() const { return pid_ > 0; }
	bool exited() const
	{
		if (pid_ > 0 && !reaped_ && waitpid(pid_, nullptr, WNOHANG) == pid_)
			reaped_ = true;
		return pid_ <= 0 || reaped_;
	}
	pid_t pid() const { return pid_; }

private:
	pid_t pid_ = -1;
	mutable bool reaped_ = false;
};

// Waits (at most `ms`) until `up()` holds, or the daemon ended or (with
// `taken`) lost `port` to another process (UDP, or TCP too with `tcp`).
template <typename Up>
testport::Outcome wait_for_port(const Daemon &d, uint16_t port, bool taken, bool tcp, Up &&up, int ms = 10000)
{
	for (int waited = 0; waited < ms; waited += 20) {
		if (d.exited())
			return testport::Outcome::failed;
		if (taken && (testport::bound_by_another(d.pid(), port) ||
				     (tcp && testport::bound_by_another(d.pid(), port, true))))
			return testport::Outcome::port_taken;
		if (up())
			return testport::Outcome::up;
		usleep(20000);
	}
	return testport::Outcome::failed;
}

// coturn with tests/interop/nat/turnserver.conf (long-term credentials
// alice / wonderland-relay, realm rovuzo.test) on ip:port, optionally inside
// a namespace.
class Coturn {
public:
	static constexpr const char *user = "alice";
	static constexpr const char *password = "wonderland-relay";
	static constexpr const char *realm = "rovuzo.test";

	// The relay configuration with long-term credentials unless conf names
	// another (stun_only_conf() for a plain STUN server). Listens on `port`
	// first (0: a fresh pick); ready() may move it to another port, so
	// port() and addr() are known after ready().
	Coturn(const std::string &ip, uint16_t port, const std::vector<std::string> &extra = {},
		const NetNs *ns = nullptr, const std::string &conf = interop_dir() + "turnserver.conf", int tries = 5)
	    : ip_(ip), ns_(ns), extra_(extra), conf_(conf), tries_(ns ? 1 : tries)
	{
		char tmpl[] = "/tmp/rvz-turn-XXXXXX";
		if (mkdtemp(tmpl))
			dir_ = tmpl;
		start(port ? port : testport::pick());
	}
	~Coturn()
	{
		delete d_;
		if (!dir_.empty())
			NetNs::run("rm -rf '" + dir_ + "'");
	}
	Coturn(const Coturn &) = delete;
	Coturn &operator=(const Coturn &) = delete;

	static bool installed() { return testport::installed("turnserver"); }
	static std::string stun_only_conf()
	{
		return std::string(ROVUZO_SOURCE_DIR) + "/tests/interop/stun/turnserver.conf";
	}
	bool started() const { return d_->started(); }
	uint16_t port() const { return port_; }
	struct sa addr() const
	{
		struct sa a;
		EXPECT_EQ(0, sa_set_str(&a, ip_.c_str(), port_));
		return a;
	}

	// Waits (at most 10 s a start) until its own process holds its UDP port
	// and a Binding request gets an answer, starting it again on a fresh
	// port while another process takes its UDP or TCP port (not in a
	// namespace of the test's own, where nothing else runs); false (with
	// error()) when it never answered.
	bool ready()
	{
		if (ready_)
			return true;
		if (!d_->started())
			return false;
		port_ = testport::start_on_free_port(
			"coturn", port_, 1,
			[&](uint16_t port) {
				if (port != port_)
					start(port);
				return wait_for_port(*d_, port, !ns_, true,
					[&] { return testport::bound_by(d_->pid(), port) && answers(); });
			},
			error_, tries_);
		if (!port_)
			std::fprintf(stderr, "%s\n", error_.c_str());
		ready_ = port_ != 0;
		return ready_;
	}
	// Why ready() failed.
	const std::string &error() const { return error_; }

private:
	void start(uint16_t port)
	{
		delete d_;
		port_ = port;
		std::vector<std::string> args;
		if (ns_)
			args = {"ip", "netns", "exec", ns_->name()};
		const std::vector<std::string> base = {"turnserver", "-c", conf_, "--listening-ip", ip_, "--relay-ip",
			ip_, "--listening-port", std::to_string(port), "--pidfile", dir_ + "/turnserver.pid",
			"--userdb", dir_ + "/turndb"};
		args.insert(args.end(), base.begin(), base.end());
		args.insert(args.end(), extra_.begin(), extra_.end());
		d_ = new Daemon(args);
	}

	// Whether a Binding request gets an answer within 200 ms.
	bool answers() const
	{
		int fd;
		{
			NetNs::Enter in(ns_);
			fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		}
		struct timeval tv = {0, 100000};
		setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
		const struct sa dst = addr();
		const uint8_t req[20] = {
			0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
		bool ok = false;
		for (int i = 0; i < 2 && !ok; i++) {
			sendto(fd, req, sizeof(req), 0, &dst.u.sa, dst.len);
			uint8_t buf[512];
			ok = recv(fd, buf, sizeof(buf), 0) > 0;
		}
		close(fd);
		return ok;
	}

	std::string ip_;
	uint16_t port_ = 0;
	const NetNs *ns_;
	std::vector<std::string> extra_;
	std::string conf_;
	int tries_;
	bool ready_ = false;
	std::string dir_, error_;
	Daemon *d_ = nullptr;
};

// dnsmasq on 127.0.0.1 with a configuration file (by default
// tests/interop/nat/dnsmasq.conf) on a port it holds (see dnsmasq_peer.h).
class Dnsmasq : public testport::Dnsmasq {
public:
	explicit Dnsmasq(const std::string &conf = interop_dir() + "dnsmasq.conf", int tries = 5)
	    : testport::Dnsmasq("conf-file=" + conf + "\n", tries)
	{
	}

	struct sa addr() const
	{
		struct sa a;
		EXPECT_EQ(0, sa_set_str(&a, "127.0.0.1", port()));
		return a;
	}
};

} // namespace natpeer
