// SIPp as a black-box peer of the transaction tests: one bounded run of a
// scenario of tests/interop/sipp over UDP on loopback, started in the
// background while the test drives the event loop.
#pragma once

#include "free_port.h"
#include "sip_testutil.h"
#include "sipp_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// One SIPp process: one call of the scenario over UDP from a local port of
// its own, towards 127.0.0.1:rport (ignored by a UAS scenario). The first
// try is on lport (0: a fresh pick); when that port was taken it runs on
// another, so port() is the one it uses. Each key {name, value} fills
// [name] in the scenario. Its output is copied to stderr at the end.
class Peer {
public:
	Peer(const std::string &scenario, uint16_t lport, uint16_t rport,
		const std::vector<std::pair<std::string, std::string>> &keys = {})
	{
		char tmpl[] = "/tmp/rovuzo-sipp-XXXXXX";
		if (mkdtemp(tmpl))
			dir_ = tmpl;
		std::vector<std::string> args = {"/usr/bin/timeout", "30", "/usr/bin/sipp",
			"127.0.0.1:" + std::to_string(rport), "-sf", (kDir / scenario).string(), "-t", "u1", "-i",
			"127.0.0.1", "-m", "1", "-timeout", "20s", "-timeout_error", "-nostdin", "-trace_err",
			"-error_file", dir_ + "/errors.log"};
		for (const auto &[name, value] : keys)
			args.insert(args.end(), {"-key", name, value});
		if (!dir_.empty())
			proc_ = std::make_unique<Process>(args, dir_ + "/sipp.log", false, lport);
	}
	~Peer()
	{
		if (proc_) {
			proc_->stop();
			std::fprintf(stderr, "%s", (proc_->log() + read(dir_ + "/errors.log")).c_str());
		}
		std::error_code ec;
		if (!dir_.empty())
			std::filesystem::remove_all(dir_, ec);
	}
	Peer(const Peer &) = delete;
	Peer &operator=(const Peer &) = delete;

	bool started() const { return proc_ && proc_->up(); }
	// The local port it runs on.
	uint16_t port() const { return proc_ ? proc_->port() : 0; }

	// Whether SIPp listens on its port.
	bool wait_listening() { return started() && proc_->running(); }

	// Runs the loop until SIPp exits; its exit status, -1 when killed or
	// still running after limit_ms.
	int wait_exit(uint64_t limit_ms = 25000)
	{
		if (!started())
			return -1;
		siptest::run_until([this] { return !proc_->running(); }, limit_ms);
		return proc_->wait_exit(0);
	}

private:
	static std::string read(const std::string &path)
	{
		std::ifstream f(path);
		return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
	}

	std::string dir_;
	std::unique_ptr<Process> proc_;
};

} // namespace sipp
