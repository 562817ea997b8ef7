// Kamailio as a black-box peer: one process started with a configuration
// the test writes (global settings, modules and routes), in a temporary
// directory removed with the peer. Logs go to a file the test can print.
#pragma once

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
	// body: everything after the module path (listen lines, loadmodule,
	// modparam, routes). udp_port: the UDP port whose binding means ready.
	// netns: run inside that network namespace (empty: the test's own).
	// workers: with worker processes (TCP and TLS need them), else one
	// process.
	Peer(const std::string &body, uint16_t udp_port, const std::string &netns = "", bool workers = false)
	    : port_(udp_port)
	{
		char tmpl[] = "/tmp/rovuzo-kamailio-XXXXXX";
		if (!mkdtemp(tmpl))
			return;
		dir_ = tmpl;
		const std::string cfg = dir_ + "/kamailio.cfg";
		std::ofstream(cfg) << "#!KAMAILIO\n"
				      "debug=1\n"
				      "log_stderror=yes\n"
				      "children=1\n"
				      "auto_aliases=no\n"
				      "mpath=\"/usr/lib/"
				   << ROVUZO_MULTIARCH << "/kamailio/modules/\"\n"
				   << body;
		const std::string pid = dir_ + "/kamailio.pid";
		std::vector<std::string> args;
		if (!netns.empty())
			args = {"/usr/bin/ip", "netns", "exec", netns};
		for (const char *a : {"/usr/sbin/kamailio", "-f"})
			args.emplace_back(a);
		args.push_back(cfg);
		args.emplace_back(workers ? "-DD" : "-D");
		for (const char *a : {"-E", "-m", "32", "-M", "8", "-P"})
			args.emplace_back(a);
		args.push_back(pid);
		args.emplace_back("-Y");
		args.push_back(dir_);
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

	// Runs the loop until Kamailio listens (checked on loopback of the
	// test's own namespace; pass a check for other namespaces).
	bool ready(const std::function<bool()> &listening = {})
	{
		if (!pid_)
			return false;
		int status = 0;
		auto up = [&] { return listening ? listening() : sipp::udp_port_taken(port_); };
		siptest::run_until(
			[&] {
				if (waitpid(pid_, &status, WNOHANG) == pid_)
					pid_ = 0;
				return !pid_ || up();
			},
			8000);
		return pid_ && up();
	}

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
	uint16_t port_;
	std::string dir_;
	pid_t pid_ = 0;
};

} // namespace kamailio
