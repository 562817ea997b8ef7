// A test host of the test's own: a network namespace whose one link is a
// veth pair to a second namespace, with addresses of its own. The calling
// thread enters it for the object's life, so the engine started afterwards
// (its threads and sockets) and every peer process the thread starts live
// there: the engine's transports sit on `address`, and no load goes to the
// machine's own interface addresses. Needs root; without it ok() is false.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace engine_test {

class TestHost {
public:
	static constexpr const char *address = "198.18.0.1";
	static constexpr const char *peer_address = "198.18.0.2";

	TestHost()
	{
		if (geteuid() != 0) {
			error_ = "network namespaces need root";
			return;
		}
		std::random_device rd;
		const std::string tag = std::to_string(getpid()) + "-" + std::to_string(rd() % 100000);
		name_ = "rvz-th-" + tag;
		peer_ = name_ + "-p";
		if (!run("ip netns add " + name_)) {
			error_ = "ip netns add failed";
			return;
		}
		made_ = true;
		if (!run("ip netns add " + peer_)) {
			error_ = "ip netns add failed";
			return;
		}
		made_peer_ = true;
		const std::string h = "ip -n " + name_ + " ", p = "ip -n " + peer_ + " ";
		if (!run(h + "link set lo up") || !run(p + "link set lo up") ||
			!run(h + "link add rvzh0 type veth peer name rvzp0 netns " + peer_) ||
			!run(h + "addr add " + address + "/24 dev rvzh0") ||
			!run(p + "addr add " + peer_address + "/24 dev rvzp0") || !run(h + "link set rvzh0 up") ||
			!run(p + "link set rvzp0 up")) {
			error_ = "the veth link could not be set up";
			return;
		}
		self_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
		const int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
		entered_ = self_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
		if (fd >= 0)
			close(fd);
		if (!entered_)
			error_ = "setns failed";
	}
	~TestHost()
	{
		if (self_ >= 0) {
			if (entered_ && setns(self_, CLONE_NEWNET) != 0)
				std::abort();
			close(self_);
		}
		if (made_peer_)
			run("ip netns del " + peer_);
		if (made_)
			run("ip netns del " + name_);
	}
	TestHost(const TestHost &) = delete;
	TestHost &operator=(const TestHost &) = delete;

	bool ok() const { return entered_; }
	// Made by root and still not entered: a failure, not a skip.
	bool failed() const { return geteuid() == 0 && !entered_; }
	// Why the host could not be made.
	const std::string &error() const { return error_; }
	// The engine's interface address on the host; empty without one.
	std::string host() const { return entered_ ? address : ""; }

private:
	static bool run(const std::string &cmd)
	{
		const std::string quiet = cmd + " >/dev/null 2>&1";
		return std::system(quiet.c_str()) == 0;
	}

	std::string name_, peer_, error_;
	bool made_ = false, made_peer_ = false, entered_ = false;
	int self_ = -1;
};

} // namespace engine_test
