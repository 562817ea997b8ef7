// SIPp as a black-box peer of the transaction tests: one bounded run of a
// scenario of tests/interop/sipp over UDP on loopback, started in the
// background while the test drives the event loop.
#pragma once

#include "free_port.h"
#include "sip_testutil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace sipp {

inline const std::filesystem::path kDir = std::filesystem::path(ROVUZO_SOURCE_DIR) / "tests/interop/sipp";

inline bool installed()
{
	return access("/usr/bin/sipp", X_OK) == 0;
}

// Whether a UDP port of 127.0.0.1 is taken.
inline bool udp_port_taken(uint16_t port)
{
	const int u = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	sin.sin_port = htons(port);
	const bool taken = bind(u, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) != 0;
	close(u);
	return taken;
}

// A UDP port of 127.0.0.1 free right now.
inline uint16_t free_udp_port()
{
	return testport::free_port();
}

// One SIPp process: one call of the scenario over UDP from local port
// lport, towards 127.0.0.1:rport (ignored by a UAS scenario). Each key
// {name, value} fills [name] in the scenario.
class Peer {
public:
	Peer(const std::string &scenario, uint16_t lport, uint16_t rport,
		const std::vector<std::pair<std::string, std::string>> &keys = {})
	    : lport_(lport)
	{
		std::vector<std::string> args = {"/usr/bin/timeout", "30", "/usr/bin/sipp",
			"127.0.0.1:" + std::to_string(rport), "-sf", (kDir / scenario).string(), "-t", "u1", "-i",
			"127.0.0.1", "-p", std::to_string(lport), "-m", "1", "-timeout", "20s", "-timeout_error",
			"-nostdin", "-trace_err", "-error_file", "/dev/stderr"};
		for (const auto &[name, value] : keys)
			args.insert(args.end(), {"-key", name, value});
		std::vector<char *> argv;
		for (const auto &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
			pid_ = 0;
	}
	~Peer()
	{
		if (pid_ && !done_) {
			kill(pid_, SIGKILL);
			waitpid(pid_, &status_, 0);
		}
	}
	Peer(const Peer &) = delete;
	Peer &operator=(const Peer &) = delete;

	bool started() const { return pid_ != 0; }

	// Runs the loop until SIPp listens on its port.
	bool wait_listening()
	{
		return siptest::run_until([this] { return udp_port_taken(lport_) || exited(); }, 10000) && !done_;
	}

	// Runs the loop until SIPp exits; its exit status, -1 when killed or
	// still running after limit_ms.
	int wait_exit(uint64_t limit_ms = 25000)
	{
		siptest::run_until([this] { return exited(); }, limit_ms);
		if (!done_)
			return -1;
		return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
	}

private:
	bool exited()
	{
		if (!done_ && pid_ && waitpid(pid_, &status_, WNOHANG) == pid_)
			done_ = true;
		return done_;
	}

	pid_t pid_ = 0;
	uint16_t lport_;
	int status_ = 0;
	bool done_ = false;
};

} // namespace sipp
