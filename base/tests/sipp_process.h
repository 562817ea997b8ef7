// SIPp as a test peer, started on a SIP port (-p) of its own.
//
// SIPp is handed its port on the command line, picked beforehand
// (testport::pick), and anything outside the reservation may bind that port
// first. Process starts SIPp and waits until SIPp's own process holds the
// port; when SIPp gave up because a port it binds was taken ("Address
// already in use"), it starts it again on a fresh pick, five tries in all,
// and fails with a message naming every port tried. With a media port,
// each try also gets a fresh -mp (four ports: audio and video, RTP and
// RTCP).
#pragma once

#include "peer_port.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

extern char **environ;

namespace sipp {

// One SIPp run. Invariant: port() is the SIP port SIPp runs (or ran) on,
// 0 when it did not start.
class Process {
public:
	// Starts `args` (the command line that runs SIPp, possibly behind a
	// wrapper such as timeout or `ip netns exec`, without -p and -mp) with
	// "-p PORT" appended, and "-mp PORT" with `media`; output goes to
	// `log_file`. The first try is on `first` (0: a fresh pick). Returns
	// once SIPp holds its port, has ended, or could not start: up() tells.
	Process(std::vector<std::string> args, std::string log_file, bool media = false, uint16_t first = 0,
		int tries = 5)
	    : args_(std::move(args)), log_(std::move(log_file)), media_(media)
	{
		port_ = testport::start_on_free_port(
			"SIPp", first, 1,
			[&](uint16_t port) {
				if (!spawn(port))
					return testport::Outcome::failed;
				// A run may end before it is seen holding its port (a
				// short client): only a lost port is tried again.
				// Reading /proc may miss a socket once: a port seen held
				// counts.
				const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
				bool held = false;
				while (running() && !(held = holds()) && std::chrono::steady_clock::now() < end)
					usleep(10000);
				if (held || !running())
					return testport::says_port_in_use(log()) ? testport::Outcome::port_taken
										 : testport::Outcome::up;
				stop();
				return testport::Outcome::failed;
			},
			error_, tries);
		if (!port_)
			std::fprintf(stderr, "%s\n%s", error_.c_str(), log().c_str());
	}
	~Process() { stop(); }
	Process(const Process &) = delete;
	Process &operator=(const Process &) = delete;

	// Whether SIPp started on a port it holds (or held until it ended).
	bool up() const { return port_ != 0; }
	// Why it did not start.
	const std::string &error() const { return error_; }
	// The SIP port it started on; its media port (0 without one).
	uint16_t port() const { return port_; }
	uint16_t media_port() const { return media_port_; }
	std::string log() const
	{
		std::ifstream f(log_);
		return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
	}

	pid_t pid() const { return pid_; }
	// Whether it still runs (reaps it when it ended).
	bool running()
	{
		if (!pid_)
			return false;
		int st = 0;
		if (waitpid(pid_, &st, WNOHANG) == pid_) {
			pid_ = 0;
			status_ = st;
			return false;
		}
		return true;
	}
	// Waits up to `ms` for its end: its exit code, -1 on a time-out, a
	// signal or when it never started.
	int wait_exit(int ms)
	{
		const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
		while (running() && std::chrono::steady_clock::now() < end)
			usleep(10000);
		if (running() || !spawned_)
			return -1;
		return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
	}
	// Ends it: SIGTERM, then SIGKILL after 3 s; a wrapper's children go too.
	void stop()
	{
		if (!running())
			return;
		testport::kill_children(pid_);
		kill(pid_, SIGTERM);
		for (int i = 0; i < 300 && running(); ++i)
			usleep(10000);
		if (running()) {
			kill(pid_, SIGKILL);
			waitpid(pid_, &status_, 0);
			pid_ = 0;
		}
	}

private:
	// Whether its own process (or a wrapper's child) holds the SIP port,
	// on UDP or as a listening TCP socket, and has bound its media: video
	// RTP at media port + 2 comes last.
	bool holds() const
	{
		return (testport::bound_by(pid_, port_) || testport::bound_by(pid_, port_, true)) &&
		       (!media_ || testport::bound_by(pid_, static_cast<uint16_t>(media_port_ + 2)));
	}

	bool spawn(uint16_t port)
	{
		port_ = port;
		std::vector<std::string> args = args_;
		args.insert(args.end(), {"-p", std::to_string(port)});
		if (media_) {
			media_port_ = testport::pick(4);
			args.insert(args.end(), {"-mp", std::to_string(media_port_)});
		}
		std::vector<char *> argv;
		for (auto &a : args)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		posix_spawn_file_actions_adddup2(&fa, 1, 2);
		posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
		if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0)
			pid_ = 0;
		else
			spawned_ = true;
		posix_spawn_file_actions_destroy(&fa);
		return pid_ != 0;
	}

	std::vector<std::string> args_;
	std::string log_, error_;
	bool media_;
	uint16_t port_ = 0, media_port_ = 0;
	pid_t pid_ = 0;
	int status_ = 0;
	bool spawned_ = false;
};

} // namespace sipp
