// linphone's command-line client as a black-box peer: a daemon started with
// an RC file in a private HOME (auto-answer on), driven through
// linphonecsh, stopped with the peer.
//
// The daemon does not exit when it cannot bind its SIP port, and binds its
// RTP port only when a call starts (on any free port when that one is
// taken). So a start is good only when its own process holds the SIP port
// and no other process holds the RTP pair; otherwise it is started again
// on freshly picked ports (see peer_port.h).
#pragma once

#include "../../base/tests/peer_port.h"
#include "tone_check.h"

#include <algorithm>
#include <cerrno>

#include <sys/file.h>

#include <fcntl.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace linphone {

inline bool installed()
{
	return access("/usr/bin/linphonecsh", X_OK) == 0 && access("/usr/bin/linphonec", X_OK) == 0;
}

// How the daemon runs besides its RC file.
struct PeerOptions {
	// The user it runs as: linphonecsh reaches its daemon through one
	// pipe per user, so a second peer at the same time needs a user of
	// its own (any unused number; 0 is this user).
	uid_t uid = 0;
	// Its log at full detail in log() (received DTMF shows there).
	bool log = false;
	// When set, its microphone plays a sine of this frequency (Hz): played
	// into a sink "feed" whose monitor is the microphone (from a sine
	// source module linphone sends only silence), with a name of its own so
	// that linphone never plays into it. Its echo canceller is off then: with
	// no echo to learn it mixes some of what it hears into what it sends.
	double tone = 0;
	// Starts in all, each on fresh ports after one whose port another
	// process took.
	int tries = 5;
};

class Peer {
public:
	static constexpr const char *lockPath = "/tmp/rovuzo-linphonecsh.lock";
	// How long a peer waits for other tests' peers by default: with many
	// tests at once, several may be queued before it.
	static constexpr std::chrono::seconds lockWait{180};

	using Options = PeerOptions;

	// sip_port, rtp_port: the ports to try first; 0 picks one (for RTP two,
	// RTP and RTCP). When another process holds one of them, the daemon is
	// started again on fresh picks: port() and rtpPort() are the ports it
	// runs on. sip_extra: more lines for the RC file's [sip] section.
	// lock_wait: how long to wait for another test's peer to end.
	// pulse_extra: more arguments for its sound server (modules to load).
	Peer(uint16_t sip_port, uint16_t rtp_port, const std::string &sip_extra = "",
		std::chrono::seconds lock_wait = lockWait, const std::string &pulse_extra = "", Options options = {})
	    : options_(options)
	{
		// One peer per user at a time on this machine, across test
		// processes.
		const std::string lock_path =
			options_.uid == 0 ? std::string(lockPath)
					  : "/tmp/rovuzo-linphonecsh-" + std::to_string(options_.uid) + ".lock";
		lock_ = open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
		if (lock_ < 0) {
			error_ = "cannot open " + lock_path;
			return;
		}
		const auto until = std::chrono::steady_clock::now() + lock_wait;
		while (flock(lock_, LOCK_EX | LOCK_NB) != 0) {
			if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= until) {
				error_ = "another linphone peer still holds " + lock_path + " after " +
					 std::to_string(lock_wait.count()) + " s";
				close(lock_);
				lock_ = -1;
				return;
			}
			usleep(50000);
		}
		char tmpl[] = "/tmp/rovuzo-linphone-XXXXXX";
		if (!mkdtemp(tmpl))
			return;
		home_ = tmpl;
		std::filesystem::create_directories(home_ + "/.local/share/linphone");
		// A sound server of its own with a null sink, so that linphone has
		// devices and sends audio.
		std::filesystem::create_directories(home_ + "/run");
		std::filesystem::permissions(home_ + "/run", std::filesystem::perms::owner_all);
		if (options_.uid != 0) {
			for (const auto &entry : std::filesystem::recursive_directory_iterator(home_))
				(void)!lchown(entry.path().c_str(), options_.uid, options_.uid);
			(void)!lchown(home_.c_str(), options_.uid, options_.uid);
			std::filesystem::create_directories(home_ + "/client-run");
			std::filesystem::permissions(home_ + "/client-run", std::filesystem::perms::owner_all);
		}
		const std::string microphone =
			options_.tone > 0
				? " --load=\"module-null-sink sink_name=feed sink_properties=device.description=Feed\" "
				  "--load=\"module-remap-source source_name=mic master=feed.monitor\" "
				  "--load=\"module-sine sink=feed frequency=" +
					  std::to_string(static_cast<int>(options_.tone)) + "\""
				: "";
		pulse_ = run("pulseaudio --daemonize=yes --exit-idle-time=-1 -n --load=module-native-protocol-unix "
			     "--load=\"module-null-sink sink_name=test_out\" " +
				 pulse_extra + microphone) == 0;
		const std::vector<uint16_t> ports = testport::start_on_free_ports(
			"linphone's client", {sip_port, rtp_port}, {1, 2}, {"SIP", "RTP"},
			[&](const std::vector<uint16_t> &p, std::string &why) {
				return start_daemon(p[0], p[1], sip_extra, why);
			},
			error_, options_.tries);
		if (ports.empty())
			return;
		port_ = ports[0];
		rtp_port_ = ports[1];
		ok_ = true;
	}
	~Peer()
	{
		if (recorder_ > 0)
			kill(recorder_, SIGTERM);
		if (!home_.empty()) {
			(void)sh("exit");
			stop_daemon();
			if (pulse_) {
				const pid_t pid = testport::pulse_pid(home_ + "/run");
				(void)run("pulseaudio -k");
				if (pid > 0)
					testport::await_exit(pid, 5000);
			}
			std::error_code ec;
			std::filesystem::remove_all(home_, ec);
		}
		if (lock_ >= 0)
			close(lock_); // releases the lock
	}
	Peer(const Peer &) = delete;
	Peer &operator=(const Peer &) = delete;

	bool started() const { return ok_; }
	// Why the peer did not start.
	const std::string &error() const { return error_; }
	uint16_t port() const { return port_; }
	// Its RTP port (RTCP on the next one).
	uint16_t rtpPort() const { return rtp_port_; }
	// Its daemon's process; 0 when none runs.
	pid_t daemonPid() const
	{
		pid_t found = 0;
		for_each_daemon([&](pid_t pid, const std::string &cmd) {
			// The daemon itself, not a linphonecsh still starting it.
			const std::string argv0 = cmd.substr(0, cmd.find('\0'));
			const auto slash = argv0.rfind('/');
			if (argv0.substr(slash == std::string::npos ? 0 : slash + 1) == "linphonec")
				found = pid;
		});
		return found;
	}
	// The variables that put a program of this user on the peer's sound
	// server, named by its socket (a PULSE_SERVER of this process would win
	// otherwise). As another user, the program gets a runtime folder of its
	// own: a client refuses to use another user's.
	std::vector<std::string> environment() const
	{
		// Settings where the peer's sound server put its cookie.
		const std::string config = "XDG_CONFIG_HOME=" + home_ + "/.config";
		const std::string runtime = "XDG_RUNTIME_DIR=" + home_ + (options_.uid == 0 ? "/run" : "/client-run");
		return {"HOME=" + home_, config, runtime, "PULSE_SERVER=unix:" + home_ + "/run/pulse/native"};
	}

	// One linphonecsh command; its exit status. The daemon has been seen
	// not to answer for over 10 s on a loaded machine.
	int sh(const std::string &args, std::string *out = nullptr) const
	{
		return run("timeout 30 linphonecsh " + args, out);
	}
	// The daemon's log so far (with Options::log).
	std::string log() const
	{
		std::ifstream in(log_path());
		return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
	}
	int run(const std::string &command, std::string *out = nullptr) const
	{
		const std::string as_user = options_.uid == 0 ? std::string()
							      : "setpriv --reuid=" + std::to_string(options_.uid) +
									" --regid=" + std::to_string(options_.uid) +
									" --clear-groups ";
		// Its settings, data, cache and sound server lie in its own home,
		// whatever this process uses.
		const std::string cmd =
			as_user +
			"env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME -u PULSE_SERVER HOME=" + home_ +
			" XDG_RUNTIME_DIR=" + home_ + "/run " + command + " 2>&1";
		FILE *p = popen(cmd.c_str(), "r");
		if (!p)
			return -1;
		char buf[512];
		std::string text;
		while (fgets(buf, sizeof(buf), p))
			text += buf;
		const int st = pclose(p);
		if (out)
			*out = text;
		return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	}
	int generic(const std::string &command, std::string *out = nullptr) const
	{
		return sh("generic '" + command + "'", out);
	}

	// Records what linphone plays (the monitor of its sink) as 16-bit mono
	// at recordRate, from now until the peer ends; false when the recorder
	// did not start.
	static constexpr int recordRate = 16000;
	bool record()
	{
		if (home_.empty() || recorder_ > 0)
			return false;
		std::string pid;
		if (run("pacat --record --raw --format=s16le --rate=" + std::to_string(recordRate) +
				    " --channels=1 --latency-msec=20 --device=test_out.monitor " + record_path() +
				    " </dev/null >/dev/null 2>&1 & echo $!",
			    &pid) != 0)
			return false;
		recorder_ = static_cast<pid_t>(std::atol(pid.c_str()));
		return recorder_ > 0;
	}
	// The last second recorded; shorter while less was recorded.
	std::vector<int16_t> lastSecond() const
	{
		std::ifstream in(record_path(), std::ios::binary | std::ios::ate);
		if (!in)
			return {};
		const std::streamoff size = in.tellg() / 2 * 2;
		const std::streamoff want = std::min<std::streamoff>(size, recordRate * 2);
		std::vector<int16_t> s(static_cast<std::size_t>(want / 2));
		in.seekg(size - want);
		in.read(reinterpret_cast<char *>(s.data()), want);
		return s;
	}
	// Whether linphone's last second carried the far side's tone only (see
	// tonecheck::hearsOnly).
	bool hears(double expected, double other) const
	{
		return tonecheck::hearsOnly(lastSecond(), recordRate, expected, other);
	}
	// What hears() saw, for failure messages.
	std::string describe(double expected, double other) const
	{
		return "linphone: " + tonecheck::describe(lastSecond(), recordRate, expected, other);
	}

private:
	int lock_ = -1;

	// Starts the daemon on `sip_port` and `rtp_port` and waits until it
	// answers on its command pipe and holds its SIP port; ends it again when
	// that failed.
	testport::Outcome start_daemon(
		uint16_t sip_port, uint16_t rtp_port, const std::string &sip_extra, std::string &why)
	{
		std::ofstream(home_ + "/rc") << "[sip]\nsip_port=" << sip_port
					     << "\nsip_tcp_port=-1\nsip_tls_port=-1\ndefault_proxy=-1\nuse_ipv6=0\n"
					     << sip_extra << "[rtp]\naudio_rtp_port=" << rtp_port << "\n"
					     << (options_.tone > 0 ? "[sound]\nechocancellation=0\n" : "");
		if (options_.uid != 0)
			(void)!lchown((home_ + "/rc").c_str(), options_.uid, options_.uid);
		const std::string logging = options_.log ? " -d 6 -l " + log_path() : "";
		auto give_up = [&](testport::Outcome outcome, const std::string &reason) {
			why = reason;
			(void)sh("exit");
			stop_daemon();
			return outcome;
		};
		if (sh("init -c " + home_ + "/rc -a" + logging) != 0)
			return give_up(testport::Outcome::failed, "linphonecsh init failed");
		// The command pipe appears a moment after the daemon starts.
		bool answers = false;
		for (int i = 0; i < 100 && !answers; ++i) {
			answers = generic("ipv6 disable") == 0;
			if (!answers)
				usleep(100000);
		}
		if (!answers)
			return give_up(testport::Outcome::failed, "linphone's command pipe did not answer");
		// On a busy machine the process list may not show it at once.
		pid_t pid = daemonPid();
		for (int i = 0; i < 40 && !pid; ++i) {
			usleep(50000);
			pid = daemonPid();
		}
		if (!pid)
			return give_up(testport::Outcome::failed, "its daemon's process was not found");
		const auto rtcp = static_cast<uint16_t>(rtp_port + 1);
		const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		for (;;) {
			if (testport::bound_by_another(pid, sip_port) || testport::bound_by_another(pid, rtp_port) ||
				testport::bound_by_another(pid, rtcp))
				return give_up(testport::Outcome::port_taken, "");
			if (testport::bound_by(pid, sip_port))
				return testport::Outcome::up;
			if (kill(pid, 0) != 0)
				return give_up(testport::Outcome::failed, "its daemon ended");
			if (std::chrono::steady_clock::now() >= until)
				return give_up(testport::Outcome::failed,
					"its daemon holds no socket on SIP port " + std::to_string(sip_port));
			usleep(50000);
		}
	}

	// Calls `f(pid, command line)` for each process started with this
	// peer's RC file (found by its command line).
	template <typename F>
	void for_each_daemon(F &&f) const
	{
		const std::string rc = home_ + "/rc";
		std::error_code ec;
		std::filesystem::directory_iterator it("/proc", ec), end;
		for (; !ec && it != end; it.increment(ec)) {
			const std::string name = it->path().filename().string();
			if (name.find_first_not_of("0123456789") != std::string::npos)
				continue;
			// A process may end while it is read: no text, no match.
			std::string cmd;
			const int fd = ::open((it->path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
			if (fd < 0)
				continue;
			char buf[4096];
			for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
				cmd.append(buf, size_t(n));
			::close(fd);
			if (cmd.find("linphonec") == std::string::npos || cmd.find(rc) == std::string::npos)
				continue;
			f(static_cast<pid_t>(std::stol(name)), cmd);
		}
	}

	// The daemon started with this peer's RC file, if it is still there,
	// is ended.
	void stop_daemon() const
	{
		for_each_daemon([](pid_t pid, const std::string &) {
			kill(pid, SIGTERM);
			for (int i = 0; i < 50 && kill(pid, 0) == 0; ++i)
				usleep(20000);
			kill(pid, SIGKILL);
		});
	}

	std::string log_path() const { return home_ + "/linphonec.log"; }
	std::string record_path() const { return home_ + "/heard.raw"; }

	uint16_t port_ = 0, rtp_port_ = 0;
	Options options_;
	std::string home_;
	bool ok_ = false;
	bool pulse_ = false;
	pid_t recorder_ = -1;
	std::string error_;
};

} // namespace linphone
