// An outside program started by a test on a port named on its command line
// (a Python server, dnsmasq, openssl s_server). A program that can listen
// on port 0 is given 0, and its port is read from its own listening socket.
// Otherwise ready means the program's own process holds the port; when
// another process took it first (the program exits saying so, or never
// gets it), the program is started again on a freshly picked port, a few
// times, and the ports tried are reported when every one was lost.
#pragma once

#include "peer_port.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

extern char **environ;

namespace testport {

class SpawnedPeer {
public:
	// The command line for a port.
	using Args = std::function<std::vector<std::string>(uint16_t port)>;

	// Which sockets on the port make it ready: a listening TCP socket,
	// a UDP socket, or both. `any_port`: a listening TCP socket on the port
	// it chose when given port 0.
	enum Sockets { tcp = 1, udp = 2, both = 3, any_port = 4 };

	// Starts `args(port)` in `dir` (when given) on a fresh pick, waits
	// (at most 10 s a start) until it holds its port, starting it again
	// while another process takes the port; `tries` starts in all.
	explicit SpawnedPeer(
		std::string what, Args args, Sockets sockets = tcp, const std::string &dir = "", int tries = 5)
	    : what_(std::move(what)), args_(std::move(args)), sockets_(sockets), dir_(dir)
	{
		char tmpl[] = "/tmp/rovuzo-peer-log-XXXXXX";
		const int fd = mkstemp(tmpl);
		if (fd < 0) {
			error_ = what_ + ": no log file";
			return;
		}
		close(fd);
		log_path_ = tmpl;
		if (sockets_ == any_port) {
			if (attempt(0) == Outcome::up)
				port_ = chosen_;
			else
				error_ = what_ + " did not listen on a port of its choice (see its log)";
		} else {
			port_ = start_on_free_port(
				what_, 0, 1, [&](uint16_t port) { return attempt(port); }, error_, tries);
		}
		if (!port_)
			std::fprintf(stderr, "%s\n%s\n", error_.c_str(), log().c_str());
	}
	~SpawnedPeer()
	{
		stop();
		if (!log_path_.empty())
			std::remove(log_path_.c_str());
	}
	SpawnedPeer(const SpawnedPeer &) = delete;
	SpawnedPeer &operator=(const SpawnedPeer &) = delete;

	// Whether it runs and holds its port.
	bool ready() const { return port_ != 0; }
	// The port it holds (after ready()).
	uint16_t port() const { return port_; }
	// Why it is not ready.
	const std::string &error() const { return error_; }
	// Its output (standard output and error) so far.
	std::string log() const
	{
		std::ifstream f(log_path_);
		return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
	}

	// Ends it (SIGTERM) and waits for it.
	void stop()
	{
		if (pid_ > 0) {
			kill(pid_, SIGTERM);
			waitpid(pid_, nullptr, 0);
			pid_ = -1;
		}
	}

private:
	Outcome attempt(uint16_t port)
	{
		stop();
		const std::vector<std::string> args = args_(port);
		std::vector<char *> av;
		for (const auto &a : args)
			av.push_back(const_cast<char *>(a.c_str()));
		av.push_back(nullptr);
		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
		posix_spawn_file_actions_addopen(
			&fa, STDOUT_FILENO, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
		if (!dir_.empty())
			posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
		if (posix_spawnp(&pid_, av[0], &fa, nullptr, av.data(), environ))
			pid_ = -1;
		posix_spawn_file_actions_destroy(&fa);
		if (pid_ <= 0)
			return Outcome::failed;
		const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while (std::chrono::steady_clock::now() < until) {
			if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
				pid_ = -1;
				return outcome(false, log());
			}
			if (sockets_ == any_port) {
				if ((chosen_ = listening_port(pid_)) != 0)
					return Outcome::up;
			} else if (((sockets_ & tcp) && bound_by_another(pid_, port, true)) ||
				   ((sockets_ & udp) && bound_by_another(pid_, port))) {
				stop();
				return Outcome::port_taken;
			} else if ((!(sockets_ & tcp) || bound_by(pid_, port, true)) &&
				   (!(sockets_ & udp) || bound_by(pid_, port))) {
				return Outcome::up;
			}
			usleep(20000);
		}
		stop();
		return Outcome::failed;
	}

	std::string what_;
	Args args_;
	Sockets sockets_;
	std::string dir_, log_path_, error_;
	uint16_t port_ = 0, chosen_ = 0;
	pid_t pid_ = -1;
};

} // namespace testport
