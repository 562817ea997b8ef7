// Starting an outside test peer on a port named in its configuration.
//
// A peer such as Kamailio cannot bind port 0 and tell which port it got, so
// it is given a port picked beforehand (free_port). Anything outside the
// reservation (a program under test, a peer's media ports) may still bind
// that port before the peer does. start_on_free_port() then starts the peer
// again on another freshly picked port, a few times, and reports the ports
// tried when every one was lost. Readiness is the peer's own socket on the
// port (bound_by), never just "something holds the port".
#pragma once

#include "free_port.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace testport {

// Where peers' ports come from: free_port(span), or the hook a test sets to
// hand out ports it chose (for instance one it holds itself).
using Chooser = std::function<uint16_t(uint16_t span)>;

inline Chooser &chooser_hook()
{
	static Chooser hook;
	return hook;
}

// Sets the hook for its lifetime.
class ScopedChooser {
public:
	explicit ScopedChooser(Chooser c) : previous_(std::exchange(chooser_hook(), std::move(c))) {}
	~ScopedChooser() { chooser_hook() = std::move(previous_); }
	ScopedChooser(const ScopedChooser &) = delete;
	ScopedChooser &operator=(const ScopedChooser &) = delete;

private:
	Chooser previous_;
};

// Whether a program is on the PATH.
inline bool installed(const std::string &program)
{
	return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The next port to start a peer on (`span` ports from it); 0 when none is
// left.
inline uint16_t pick(uint16_t span = 1)
{
	if (const Chooser &hook = chooser_hook())
		return hook(span);
	return free_port(span);
}

// Whether a peer's output says that a port it binds is taken.
inline bool says_port_in_use(const std::string &log)
{
	return log.find("Address already in use") != std::string::npos || log.find("EADDRINUSE") != std::string::npos;
}

// The socket inodes among the open files of process `pid`.
inline std::set<unsigned long> socket_inodes(pid_t pid)
{
	std::set<unsigned long> out;
	const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
	DIR *d = opendir(dir.c_str());
	if (!d)
		return out;
	while (const struct dirent *e = readdir(d)) {
		char target[64];
		const std::string link = dir + "/" + e->d_name;
		const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
		if (n <= 0)
			continue;
		target[n] = '\0';
		unsigned long inode = 0;
		if (std::sscanf(target, "socket:[%lu]", &inode) == 1)
			out.insert(inode);
	}
	closedir(d);
	return out;
}

// The state letter and parent of process `pid` from /proc; false when it
// is gone.
inline bool process_stat(pid_t pid, char &state, pid_t &parent)
{
	// "pid (comm) state ppid ...": comm may hold spaces. Read with plain
	// calls: the process may end meanwhile.
	char buf[512];
	ssize_t n = -1;
	const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
	if (fd >= 0) {
		n = read(fd, buf, sizeof buf - 1);
		close(fd);
	}
	if (n <= 0)
		return false;
	const std::string stat(buf, static_cast<size_t>(n));
	const auto end = stat.rfind(')');
	int ppid = 0;
	if (end == std::string::npos || std::sscanf(stat.c_str() + end + 1, " %c %d", &state, &ppid) != 2)
		return false;
	parent = static_cast<pid_t>(ppid);
	return true;
}

// The parent of process `pid`; 0 when it is gone.
inline pid_t parent_of(pid_t pid)
{
	char state = 0;
	pid_t parent = 0;
	return process_stat(pid, state, parent) ? parent : 0;
}

// Waits up to `ms` for process `pid`, which need not be a child, to end (a
// zombie has ended); false when it still runs. A daemon told to stop, such
// as PulseAudio after "pulseaudio -k", still writes to its runtime folder
// as it exits, so that folder is removed only once it is gone.
inline bool await_exit(pid_t pid, int ms)
{
	for (int waited = 0;; waited += 10) {
		char state = 0;
		pid_t parent = 0;
		if (!process_stat(pid, state, parent) || state == 'Z' || state == 'X')
			return true;
		if (waited >= ms)
			return false;
		usleep(10000);
	}
}

// The process id of the PulseAudio server whose runtime folder is
// `runtime_dir` (its XDG_RUNTIME_DIR); 0 when none is known.
inline pid_t pulse_pid(const std::string &runtime_dir)
{
	std::ifstream in(runtime_dir + "/pulse/pid");
	pid_t pid = 0;
	return in >> pid ? pid : 0;
}

// The socket inodes of process `pid` and of its children (a peer such as
// Kamailio hands its TCP listeners to a child).
inline std::set<unsigned long> family_socket_inodes(pid_t pid)
{
	std::set<unsigned long> out = socket_inodes(pid);
	DIR *d = opendir("/proc");
	if (!d)
		return out;
	while (const struct dirent *e = readdir(d)) {
		const pid_t child = static_cast<pid_t>(std::atoi(e->d_name));
		if (child <= 0)
			continue;
		if (parent_of(child) == pid) {
			const std::set<unsigned long> theirs = socket_inodes(child);
			out.insert(theirs.begin(), theirs.end());
		}
	}
	closedir(d);
	return out;
}

// Kills (SIGKILL) the children of process `pid`: a peer stopped before it
// finished starting may leave them behind.
inline void kill_children(pid_t pid)
{
	if (pid <= 0)
		return;
	DIR *d = opendir("/proc");
	if (!d)
		return;
	while (const struct dirent *e = readdir(d)) {
		const pid_t child = static_cast<pid_t>(std::atoi(e->d_name));
		if (child > 0 && parent_of(child) == pid)
			kill(child, SIGKILL);
	}
	closedir(d);
}

// One row of a socket table (/proc/PID/net/udp, tcp and their v6 twins).
struct SocketRow {
	uint16_t port = 0;
	bool listening = false; // TCP state LISTEN
	unsigned long inode = 0;
};

// The rows of process `pid`'s UDP (or, with `tcp`, TCP) socket tables, in
// its own network namespace.
inline std::vector<SocketRow> socket_rows(pid_t pid, bool tcp)
{
	std::vector<SocketRow> rows;
	static const char *const kUdp[] = {"udp", "udp6"}, *const kTcp[] = {"tcp", "tcp6"};
	for (const char *table : *(tcp ? &kTcp : &kUdp)) {
		std::ifstream f("/proc/" + std::to_string(pid) + "/net/" + table);
		std::string line;
		std::getline(f, line); // column names
		while (std::getline(f, line)) {
			// "sl local_address rem_address st tx:rx tr:tm retrnsmt uid
			// timeout inode ..."; addresses are HEX:PORT.
			std::istringstream in(line);
			std::string sl, local, remote, state, queues, timer, retr, uid, timeout;
			unsigned long inode = 0;
			if (!(in >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
				    inode))
				continue;
			const auto colon = local.rfind(':');
			if (colon == std::string::npos)
				continue;
			rows.push_back({static_cast<uint16_t>(std::strtoul(local.c_str() + colon + 1, nullptr, 16)),
				state == "0A", inode});
		}
	}
	return rows;
}

// The inodes of the sockets bound to `port` (any address, IPv4 or IPv6;
// UDP, or TCP in any state with `tcp`, only listening ones with
// `listening`) in process `pid`'s network namespace. A socket in TIME_WAIT
// (no inode) is owned by nobody.
inline std::set<unsigned long> sockets_on(pid_t pid, uint16_t port, bool tcp, bool listening = false)
{
	std::set<unsigned long> out;
	for (const SocketRow &row : socket_rows(pid, tcp))
		if (row.inode != 0 && row.port == port && (!listening || row.listening))
			out.insert(row.inode);
	return out;
}

// Whether process `pid` (or a child of it) has a socket bound to `port`
// (any address, IPv4 or IPv6): UDP, or a listening TCP socket with `tcp`.
// Read in the process's own network namespace, so it also holds for a
// peer started with `ip netns exec`.
inline bool bound_by(pid_t pid, uint16_t port, bool tcp = false)
{
	if (pid <= 0)
		return false;
	const std::set<unsigned long> mine = family_socket_inodes(pid);
	if (mine.empty())
		return false;
	for (const unsigned long inode : sockets_on(pid, port, tcp, tcp))
		if (mine.count(inode))
			return true;
	return false;
}

// How one start of a peer on a port went.
enum class Outcome {
	up,         // it listens on the port
	port_taken, // it could not bind the port: another process has it
	failed,     // anything else (its log tells)
};

// The outcome of a start that waited for the peer: `up`, else whether its
// log says it lost a port.
inline Outcome outcome(bool up, const std::string &log)
{
	if (up)
		return Outcome::up;
	return says_port_in_use(log) ? Outcome::port_taken : Outcome::failed;
}

// One start's wait for a peer run as `proc` (pid(), running(), stop()):
// until `listening()` holds or the peer ends, at most `ms`. A peer not up
// then is stopped, with the children it left. Whether it is up.
template <typename Proc, typename Listening>
bool await_listening(Proc &proc, Listening &&listening, int ms = 8000)
{
	const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
	bool done = false;
	while (!(done = !proc.running() || listening()) && std::chrono::steady_clock::now() < end)
		usleep(20000);
	const bool up = done && proc.running();
	if (!up) {
		kill_children(proc.pid());
		proc.stop();
	}
	return up;
}

// Starts a peer through `attempt(port)`, which starts it on `port` (ports
// port to port + span - 1) and waits until it is up or has given up. The
// first try is on `first` (0: a fresh pick); each try that loses its port
// to another process is followed by one on a fresh pick, `tries` in all.
// Returns the port the peer is up on. 0 when it is not: `error` then says
// why, naming every port tried.
template <typename Attempt>
uint16_t start_on_free_port(
	const std::string &what, uint16_t first, uint16_t span, Attempt &&attempt, std::string &error, int tries = 5)
{
	std::string tried;
	uint16_t port = first ? first : pick(span);
	for (int i = 0; i < tries; ++i) {
		if (port == 0) {
			error = what + ": no free port left to start on" +
				(tried.empty() ? "" : " (tried " + tried + ")");
			return 0;
		}
		tried += (tried.empty() ? "" : ", ") + std::to_string(port);
		switch (attempt(port)) {
		case Outcome::up:
			error.clear();
			return port;
		case Outcome::failed:
			error = what + " did not start on port " + std::to_string(port) + " (see its log)";
			return 0;
		case Outcome::port_taken:
			break;
		}
		port = pick(span);
	}
	error = what + " could not bind a port: each was taken by another process (tried " + tried + ")";
	return 0;
}

// A port held by this process on UDP and TCP (from `pick`, so no peer is
// handed it), as another program would hold it; tests of the retry hand it
// to a peer first.
class HeldPort {
public:
	HeldPort()
	{
		port_ = free_port();
		udp_ = bound_socket(SOCK_DGRAM);
		tcp_ = bound_socket(SOCK_STREAM);
		if (tcp_ >= 0)
			(void)listen(tcp_, 1);
	}
	~HeldPort()
	{
		if (udp_ >= 0)
			close(udp_);
		if (tcp_ >= 0)
			close(tcp_);
	}
	HeldPort(const HeldPort &) = delete;
	HeldPort &operator=(const HeldPort &) = delete;

	// Whether both sockets hold the port.
	bool held() const { return port_ && udp_ >= 0 && tcp_ >= 0; }
	uint16_t port() const { return port_; }

	// A chooser that hands out this port first, then free ports.
	Chooser first_then_free()
	{
		return [this, handed = false](uint16_t span) mutable {
			if (handed)
				return free_port(span);
			handed = true;
			return port_;
		};
	}

private:
	int bound_socket(int type) const
	{
		const int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
		if (s < 0)
			return -1;
		struct sockaddr_in in = {};
		in.sin_family = AF_INET;
		in.sin_port = htons(port_);
		in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (bind(s, reinterpret_cast<struct sockaddr *>(&in), sizeof in) != 0) {
			close(s);
			return -1;
		}
		return s;
	}

	uint16_t port_ = 0;
	int udp_ = -1, tcp_ = -1;
};

// What a SIP registrar on UDP 127.0.0.1:`port` answers, within `ms`, to a
// REGISTER that only asks for the bindings of "probe": its status line
// ("SIP/2.0 <code> ..."), empty when none came.
inline std::string sip_answer(uint16_t port, int ms = 3000)
{
	const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (s < 0)
		return "";
	struct sockaddr_in me = {};
	me.sin_family = AF_INET;
	me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof me;
	if (bind(s, reinterpret_cast<struct sockaddr *>(&me), sizeof me) != 0 ||
		getsockname(s, reinterpret_cast<struct sockaddr *>(&me), &len) != 0) {
		close(s);
		return "";
	}
	const std::string local = "127.0.0.1:" + std::to_string(ntohs(me.sin_port));
	const std::string target = "127.0.0.1:" + std::to_string(port);
	const std::string request =
		"REGISTER sip:" + target + " SIP/2.0\r\nVia: SIP/2.0/UDP " + local +
		";branch=z9hG4bK-port-probe;rport\r\nMax-Forwards: 70\r\nFrom: <sip:probe@" + local +
		">;tag=probe\r\nTo: <sip:" + target +
		">\r\nCall-ID: port-probe@127.0.0.1\r\nCSeq: 1 REGISTER\r\nContent-Length: 0\r\n\r\n";
	struct sockaddr_in to = {};
	to.sin_family = AF_INET;
	to.sin_port = htons(port);
	to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	std::string answer;
	if (sendto(s, request.data(), request.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to) > 0) {
		struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
		(void)setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
		char buf[4096];
		const ssize_t n = recv(s, buf, sizeof buf, 0);
		if (n > 0)
			answer.assign(buf, static_cast<size_t>(n));
	}
	close(s);
	const auto eol = answer.find("\r\n");
	return answer.rfind("SIP/2.0 ", 0) == 0 ? answer.substr(0, eol) : "";
}

// Whether a socket of a process other than `pid` and its children is bound
// to `port` (UDP, or TCP in any state with `tcp`), read in `pid`'s network
// namespace without binding anything: a peer that does not exit when its
// bind fails lost its port then. A socket counts only when it is there
// before and after the peer's open files are read, so one the peer makes or
// closes meanwhile is never taken for another process's.
inline bool bound_by_another(pid_t pid, uint16_t port, bool tcp = false)
{
	if (pid <= 0)
		return false;
	const std::set<unsigned long> before = sockets_on(pid, port, tcp);
	if (before.empty())
		return false;
	const std::set<unsigned long> mine = family_socket_inodes(pid);
	const std::set<unsigned long> after = sockets_on(pid, port, tcp);
	for (const unsigned long inode : before)
		if (after.count(inode) && !mine.count(inode))
			return true;
	return false;
}

// Starts a peer that binds several ports named beforehand (say a SIP port
// and an RTP port). `names[i]` names port i, which spans `spans[i]` ports
// and is first tried at `first[i]` (0: a fresh pick). `attempt(ports, why)`
// starts the peer on `ports` and waits until it is up or has given up,
// saying why in `why` when it failed otherwise than by a lost port. Each
// try that loses a port to another process is followed by one on fresh
// picks of every port, `tries` in all. Returns the ports the peer is up on;
// empty when it is not, with `error` naming every port tried.
template <typename Attempt>
std::vector<uint16_t> start_on_free_ports(const std::string &what, std::vector<uint16_t> first,
	const std::vector<uint16_t> &spans, const std::vector<std::string> &names, Attempt &&attempt,
	std::string &error, int tries = 5)
{
	std::string tried;
	std::vector<uint16_t> ports = std::move(first);
	auto describe = [&] {
		std::string out;
		for (size_t i = 0; i < ports.size(); ++i)
			out += (i ? " " : "") + names[i] + " " + std::to_string(ports[i]);
		return out;
	};
	for (int i = 0; i < tries; ++i) {
		for (size_t k = 0; k < ports.size(); ++k)
			if (i > 0 || ports[k] == 0)
				ports[k] = pick(spans[k]);
		for (size_t k = 0; k < ports.size(); ++k) {
			if (ports[k] == 0) {
				error = what + ": no free " + names[k] + " port left to start on" +
					(tried.empty() ? "" : " (tried " + tried + ")");
				return {};
			}
		}
		tried += (tried.empty() ? "" : "; ") + describe();
		std::string why;
		switch (attempt(static_cast<const std::vector<uint16_t> &>(ports), why)) {
		case Outcome::up:
			error.clear();
			return ports;
		case Outcome::failed:
			error = what + " did not start on " + describe() +
				(why.empty() ? " (see its log)" : ": " + why);
			return {};
		case Outcome::port_taken:
			break;
		}
	}
	error = what + " could not bind its ports: some were taken by another process each time (tried " + tried + ")";
	return {};
}

// The port of a listening TCP socket (IPv4 or IPv6) of process `pid` or its
// children; 0 when it has none.
inline uint16_t listening_port(pid_t pid)
{
	if (pid <= 0)
		return 0;
	const std::set<unsigned long> mine = family_socket_inodes(pid);
	for (const SocketRow &row : socket_rows(pid, true))
		if (row.listening && mine.count(row.inode))
			return row.port;
	return 0;
}

} // namespace testport
