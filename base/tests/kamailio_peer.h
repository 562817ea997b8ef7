// Kamailio as a black-box peer: one process started with a configuration
// the test writes (global settings, modules and routes), in a temporary
// directory removed with the peer. Logs go to a file the test can print.
// The configuration is written for the port it runs on, which ready() may
// change when another process took the first one.
#pragma once

#include "peer_port.h"
#include "sip_testutil.h"
#include "sipp_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

extern char **environ;

#if defined(__aarch64__)
#define ROVUZO_MULTIARCH "aarch64-linux-gnu"
#else
#define ROVUZO_MULTIARCH "x86_64-linux-gnu"
#endif

namespace kamailio {

inline bool installed()
{
	return access("/usr/sbin/kamailio", X_OK) == 0;
}

inline bool has_module(const char *name)
{
	return std::filesystem::exists(std::string("/usr/lib/") + ROVUZO_MULTIARCH + "/kamailio/modules/" + name);
}

class Peer {
public:
	// The configuration after the module path (listen lines, loadmodule,
	// modparam, routes) for ports port to port + span - 1.
	using Body = std::function<std::string(uint16_t port)>;

	// Starts Kamailio on a freshly picked port, or on `only_port` alone.
	// Ready means its own UDP socket on the port; with `workers` (worker
	// processes, which TCP and TLS need; else one process) also its TCP
	// listeners on each port of the span. When another process has taken
	// a picked port, ready() starts it again on another, so port() is
	// known only after ready().
	explicit Peer(Body body, uint16_t span = 1, bool workers = false, uint16_t only_port = 0)
	    : body_(std::move(body)), span_(span), workers_(workers), only_(only_port != 0)
	{
		char tmpl[] = "/tmp/rovuzo-kamailio-XXXXXX";
		if (!mkdtemp(tmpl))
			return;
		dir_ = tmpl;
		start(only_port ? only_port : testport::pick(span_));
	}
	~Peer()
	{
		stop();
		if (!dir_.empty()) {
			std::error_code ec;
			std::filesystem::remove_all(dir_, ec);
		}
	}
	Peer(const Peer &) = delete;
	Peer &operator=(const Peer &) = delete;

	// Runs the loop until Kamailio listens, starting it again on other
	// ports while it loses its port to another process; false (with
	// error()) when it never came up.
	bool ready()
	{
		if (ready_)
			return true;
		if (dir_.empty())
			return false;
		port_ = testport::start_on_free_port(
			"Kamailio", port_, span_,
			[&](uint16_t port) {
				if (port != port_)
					start(port);
				const bool up = wait_up(port);
				if (!up) {
					testport::kill_children(pid_);
					stop();
				}
				return testport::outcome(up, log());
			},
			error_, only_ ? 1 : 5);
		if (!port_)
			std::fprintf(stderr, "%s\n", error_.c_str());
		ready_ = port_ != 0;
		return ready_;
	}

	// The port it listens on (after ready()).
	uint16_t port() const { return port_; }
	// Why ready() failed.
	const std::string &error() const { return error_; }

	// Ends the process (SIGTERM, then SIGKILL) and waits for it.
	void stop()
	{
		if (!pid_)
			return;
		kill(pid_, SIGTERM);
		int status = 0;
		for (int i = 0; i < 300 && waitpid(pid_, &status, WNOHANG) != pid_; ++i)
			usleep(10000);
		if (kill(pid_, 0) == 0) {
			kill(pid_, SIGKILL);
			waitpid(pid_, &status, 0);
		}
		pid_ = 0;
	}

	const std::string &dir() const { return dir_; }

	std::string log() const
	{
		std::ifstream f(dir_ + "/kamailio.log");
		return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
	}

private:
	// Writes the configuration for `port` and starts Kamailio with it.
	void start(uint16_t port)
	{
		stop();
		port_ = port;
		const std::string cfg = dir_ + "/kamailio.cfg";
		std::ofstream(cfg) << "#!KAMAILIO\n"
				      "debug=1\n"
				      "log_stderror=yes\n"
				      "children=1\n"
				      "auto_aliases=no\n"
				      "mpath=\"/usr/lib/"
				   << ROVUZO_MULTIARCH << "/kamailio/modules/\"\n"
				   << body_(port);
		const std::vector<std::string> args = {"/usr/sbin/kamailio", "-f", cfg, workers_ ? "-DD" : "-D", "-E",
			"-m", "32", "-M", "8", "-P", dir_ + "/kamailio.pid", "-Y", dir_};
		std::vector<char *> argv;
		for (const auto &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		posix_spawn_file_actions_addopen(
			&fa, 2, (dir_ + "/kamailio.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		posix_spawn_file_actions_adddup2(&fa, 2, 1);
		if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0)
			pid_ = 0;
		posix_spawn_file_actions_destroy(&fa);
	}

	// Runs the loop until Kamailio holds its sockets on `port` or ends.
	bool wait_up(uint16_t port)
	{
		if (!pid_)
			return false;
		auto up = [&] {
			if (!testport::bound_by(pid_, port))
				return false;
			for (uint16_t k = 0; workers_ && k < span_; ++k)
				if (!testport::bound_by(pid_, static_cast<uint16_t>(port + k), true))
					return false;
			return true;
		};
		int status = 0;
		bool seen = false;
		const auto done = [&] {
			if (pid_ && waitpid(pid_, &status, WNOHANG) == pid_)
				pid_ = 0;
			seen = pid_ && up();
			return !pid_ || seen;
		};
		// The loop may return at once (a cancel still pending): poll on.
		const uint64_t deadline = tmr_jiffies() + 8000;
		while (!siptest::run_until(done, 100) && tmr_jiffies() < deadline)
			usleep(10000);
		return seen;
	}

	Body body_;
	uint16_t span_;
	bool workers_;
	bool only_;
	bool ready_ = false;
	uint16_t port_ = 0;
	std::string dir_, error_;
	pid_t pid_ = 0;
};

} // namespace kamailio
