// Test harness for the engine interface: a recorder behind all 18
// callbacks, waits with deadlines, and outside peers (Kamailio, SIPp,
// linphone) started as processes in a temporary directory.
#pragma once

#include "../../base/tests/child_env.h"
#include "../../base/tests/free_port.h"
#include "../../base/tests/peer_port.h"
#include "../../base/tests/sipp_process.h"

#include <shim/engine_shim.h>
#include <shim/engine_start.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace engine_test {

struct Registration {
	int32_t acc;
	uint64_t gen;
	int32_t status;
	std::string reason;
	int32_t origin;
	std::string certificate;
};
struct Incoming {
	int32_t acc;
	uint64_t gen;
	int32_t call;
	std::string peer, name, number, sip_call_id;
	int32_t unverified;
};
struct CallState {
	int32_t call;
	int32_t state;
	std::string name;
	int32_t status;
	std::string text;
};
struct Media {
	int32_t call, has_audio, kind;
};
struct Transfer {
	int32_t call, status;
	std::string text;
	int32_t final;
};
struct EndInfo {
	int32_t call, local;
	std::string method;
	int32_t cause;
	std::string text;
	int32_t code;
};
struct Modification {
	int32_t acc, result;
	uint64_t gen;
};
struct Trace {
	int32_t call;
	std::string call_id;
	int32_t direction;
	std::string method;
	int32_t status;
	std::string message;
};

// Everything the engine reported, guarded by one mutex.
class Recorder {
public:
	static Recorder &get()
	{
		static Recorder r;
		return r;
	}
	std::mutex mu;
	std::condition_variable cv;
	std::vector<std::string> logs;
	std::vector<Registration> regs;
	std::vector<Incoming> incoming;
	std::vector<CallState> states;
	std::vector<Media> media;
	std::vector<Transfer> transfers;
	std::vector<EndInfo> ends;
	std::vector<Modification> mods;
	std::vector<Trace> traces;
	int diagnostics = 0;
	// Runs on the SIP thread inside on_registration, when set (the SIP
	// thread reads them under the mutex: set them under it, or through the
	// setters).
	std::function<void()> in_registration;
	std::function<void(const CallState &)> in_call_state;

	void set_in_registration(std::function<void()> f)
	{
		std::lock_guard<std::mutex> l(mu);
		in_registration = std::move(f);
	}
	void set_in_call_state(std::function<void(const CallState &)> f)
	{
		std::lock_guard<std::mutex> l(mu);
		in_call_state = std::move(f);
	}

	void clear()
	{
		std::lock_guard<std::mutex> l(mu);
		logs.clear();
		regs.clear();
		incoming.clear();
		states.clear();
		media.clear();
		transfers.clear();
		ends.clear();
		mods.clear();
		traces.clear();
		diagnostics = 0;
		in_registration = nullptr;
		in_call_state = nullptr;
	}

	// Waits up to ms for pred (called with the mutex held).
	bool wait(const std::function<bool()> &pred, int ms = 10000)
	{
		std::unique_lock<std::mutex> l(mu);
		return cv.wait_for(l, std::chrono::milliseconds(ms), pred);
	}

	template <typename F>
	void add(F &&f)
	{
		{
			std::lock_guard<std::mutex> l(mu);
			f();
		}
		cv.notify_all();
	}

	bool has_log(const std::string &needle)
	{
		std::lock_guard<std::mutex> l(mu);
		for (auto &s : logs)
			if (s.find(needle) != std::string::npos)
				return true;
		return false;
	}

	std::string all_logs()
	{
		std::lock_guard<std::mutex> l(mu);
		std::string out;
		for (auto &s : logs)
			out += s;
		return out;
	}
};

inline std::string str(const char *s)
{
	return s ? s : "";
}

inline engine_start_config start_config(const std::string &config_dir)
{
	engine_start_config c{};
	c.log_level = 1;
	c.log_timestamps = 1;
	c.max_calls = 4;
	c.connect_timeout_ms = 5000;
	static std::string dir;
	dir = config_dir;
	c.config_dir = dir.c_str();
	c.on_log = [](uint32_t, const char *line) {
		Recorder::get().add([&] { Recorder::get().logs.push_back(str(line)); });
	};
	c.on_registration = [](int32_t acc, uint64_t gen, int32_t status, const char *reason, int32_t origin,
				    const char *certificate) {
		auto &r = Recorder::get();
		r.add([&] { r.regs.push_back({acc, gen, status, str(reason), origin, str(certificate)}); });
		std::function<void()> f;
		{
			std::lock_guard<std::mutex> l(r.mu);
			f = r.in_registration;
		}
		if (f)
			f();
	};
	c.on_incoming_call = [](int32_t acc, uint64_t gen, int32_t call, const char *peer, const char *name,
				     const char *number, const char *cid, int32_t unverified) {
		auto &r = Recorder::get();
		r.add([&] {
			r.incoming.push_back({acc, gen, call, str(peer), str(name), str(number), str(cid), unverified});
		});
	};
	c.on_call_state = [](int32_t call, int32_t state, const char *name, int32_t status, const char *text) {
		auto &r = Recorder::get();
		CallState cs{call, state, str(name), status, str(text)};
		r.add([&] { r.states.push_back(cs); });
		std::function<void(const CallState &)> f;
		{
			std::lock_guard<std::mutex> l(r.mu);
			f = r.in_call_state;
		}
		if (f)
			f(cs);
	};
	c.on_call_media = [](int32_t call, int32_t has_audio, int32_t kind) {
		auto &r = Recorder::get();
		r.add([&] { r.media.push_back({call, has_audio, kind}); });
	};
	c.on_call_transfer_status = [](int32_t call, int32_t status, const char *text, int32_t final) {
		auto &r = Recorder::get();
		r.add([&] { r.transfers.push_back({call, status, str(text), final}); });
	};
	c.on_call_end_info = [](int32_t call, int32_t local, const char *method, int32_t cause, const char *text,
				     const char *, const char *, int32_t code) {
		auto &r = Recorder::get();
		r.add([&] { r.ends.push_back({call, local, str(method), cause, str(text), code}); });
	};
	c.on_sip_trace = [](int32_t call, const char *cid, int32_t dir, int32_t, const char *, const char *,
				 const char *method, int32_t status, const char *, const char *, const uint8_t *msg,
				 uint32_t len, uint32_t) {
		auto &r = Recorder::get();
		r.add([&] {
			r.traces.push_back({call, str(cid), dir, str(method), status,
				std::string(reinterpret_cast<const char *>(msg), len)});
		});
	};
	c.on_diagnostic_event = [](const engine_diagnostic_event *) {
		auto &r = Recorder::get();
		r.add([&] { ++r.diagnostics; });
	};
	c.on_account_modification = [](int32_t acc, int32_t result, uint64_t gen) {
		auto &r = Recorder::get();
		r.add([&] { r.mods.push_back({acc, result, gen}); });
	};
	return c;
}

// Starts the engine and waits until its SIP thread is ready. A command
// issued before then waits only 5 s for readiness, which a start on a
// loaded machine under a sanitizer can exceed.
inline int start_engine(const engine_start_config &c)
{
	if (int err = engine_start(&c))
		return err;
	return engine_wait_started(60000, nullptr);
}

// A temporary directory removed at the end of the scope.
class TempDir {
public:
	TempDir()
	{
		char tmpl[] = "/tmp/rovuzo-engine-XXXXXX";
		if (mkdtemp(tmpl))
			path_ = tmpl;
	}
	~TempDir()
	{
		std::error_code ec;
		if (!path_.empty())
			std::filesystem::remove_all(path_, ec);
	}
	const std::string &path() const { return path_; }

private:
	std::string path_;
};

inline uint16_t free_udp_port()
{
	return testport::free_port();
}

// A port for the engine's own transports: UDP and TCP listen on it and TLS
// on the next one, so both are reserved (another test's engine or peer on
// the next port would take the TLS listener's).
inline uint16_t free_sip_port()
{
	return testport::free_port(2);
}

// Whether something is bound to the UDP port, on IPv4 loopback or on the
// IPv6 wildcard (which peers bind as dual-stack).
inline bool udp_port_taken(uint16_t port)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	a.sin_port = htons(port);
	bool taken = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0;
	close(fd);
	if (taken)
		return true;
	fd = socket(AF_INET6, SOCK_DGRAM, 0);
	if (fd < 0)
		return false;
	sockaddr_in6 a6{};
	a6.sin6_family = AF_INET6;
	a6.sin6_addr = in6addr_any;
	a6.sin6_port = htons(port);
	taken = bind(fd, reinterpret_cast<sockaddr *>(&a6), sizeof a6) != 0;
	close(fd);
	return taken;
}

inline bool wait_until(const std::function<bool()> &pred, int ms)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
	while (std::chrono::steady_clock::now() < end) {
		if (pred())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return pred();
}

// An outside program, stopped with SIGTERM (then SIGKILL) at the end.
class Process {
public:
	Process() = default;
	Process(const std::vector<std::string> &args, const std::string &log_file,
		const std::vector<std::string> &env_extra = {})
	{
		std::vector<char *> argv;
		for (const auto &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		// The extra variables replace those of the same name.
		const testport::ChildEnvironment env(env_extra);
		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		posix_spawn_file_actions_addopen(&fa, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		posix_spawn_file_actions_adddup2(&fa, 1, 2);
		posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
		if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), env.envp()) != 0)
			pid_ = 0;
		posix_spawn_file_actions_destroy(&fa);
	}
	~Process() { stop(); }
	Process(const Process &) = delete;
	Process &operator=(const Process &) = delete;
	pid_t pid() const { return pid_; }
	bool running()
	{
		if (!pid_)
			return false;
		int st;
		if (waitpid(pid_, &st, WNOHANG) == pid_) {
			pid_ = 0;
			status_ = st;
			return false;
		}
		return true;
	}
	// Waits for the exit; the exit code, or -1 on a time-out or signal.
	int wait_exit(int ms)
	{
		if (!wait_until([&] { return !running(); }, ms))
			return -1;
		return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
	}
	void stop()
	{
		if (!running())
			return;
		kill(pid_, SIGTERM);
		if (!wait_until([&] { return !running(); }, 3000)) {
			// Its children (Kamailio's workers) would outlive it.
			testport::kill_children(pid_);
			kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
			pid_ = 0;
		}
	}

private:
	pid_t pid_ = 0;
	int status_ = 0;
};

inline std::string read_file(const std::string &path)
{
	std::ifstream f(path);
	return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

#if defined(__aarch64__)
#define ENGINE_TEST_MULTIARCH "aarch64-linux-gnu"
#else
#define ENGINE_TEST_MULTIARCH "x86_64-linux-gnu"
#endif

// Kamailio as a plain registrar and proxy on a loopback UDP port: REGISTER
// is saved, other requests go to the registered contact (or the R-URI).
// It starts on `port` (0: a fresh pick); when another process has taken
// that port, ready() starts it again on another, so port() is known only
// after ready().
class Registrar {
public:
	Registrar(const TempDir &dir, uint16_t port = 0, const std::string &extra_register = "")
	    : dir_(dir.path()), extra_register_(extra_register), port_(port ? port : testport::pick())
	{
		cfg_ = dir_ + "/kamailio.cfg";
		log_ = dir_ + "/kamailio.log";
		start(port_);
	}
	// A held Kamailio is resumed first, so that it can end on SIGTERM.
	~Registrar() { hold(false); }
	Registrar(const Registrar &) = delete;
	Registrar &operator=(const Registrar &) = delete;
	static bool installed() { return access("/usr/sbin/kamailio", X_OK) == 0; }
	// Waits until Kamailio listens, starting it again on other ports while
	// it loses its port to another process; false (with error()) when it
	// never came up.
	bool ready()
	{
		if (ready_)
			return true;
		const uint16_t first = port_;
		port_ = testport::start_on_free_port(
			"Kamailio", first, 1,
			[&](uint16_t port) {
				if (port != port_)
					start(port);
				const bool up = testport::await_listening(
					*proc_, [&] { return testport::bound_by(proc_->pid(), port); });
				return testport::outcome(up, log());
			},
			error_);
		if (!port_)
			std::fprintf(stderr, "%s\n", error_.c_str());
		ready_ = port_ != 0;
		return ready_;
	}
	std::string log() const { return read_file(log_); }
	// Why ready() failed.
	const std::string &error() const { return error_; }
	uint16_t port() const { return port_; }
	// Stops (SIGSTOP) or resumes (SIGCONT) Kamailio and its worker
	// processes: while stopped, requests wait in its socket unanswered.
	void hold(bool stopped)
	{
		const int sig = stopped ? SIGSTOP : SIGCONT;
		const pid_t main = proc_->pid();
		if (DIR *d = opendir("/proc")) {
			while (const struct dirent *e = readdir(d)) {
				const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
				if (pid > 0 && testport::parent_of(pid) == main)
					kill(pid, sig);
			}
			closedir(d);
		}
		kill(main, sig);
	}

private:
	void start(uint16_t port)
	{
		port_ = port;
		std::ofstream(cfg_)
			<< "#!KAMAILIO\n"
			   "debug=1\nlog_stderror=yes\nchildren=1\nauto_aliases=no\n"
			   "listen=udp:127.0.0.1:"
			<< port
			<< "\n"
			   "mpath=\"/usr/lib/" ENGINE_TEST_MULTIARCH "/kamailio/modules/\"\n"
			   "loadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"rr.so\"\n"
			   "loadmodule \"pv.so\"\nloadmodule \"maxfwd.so\"\nloadmodule \"usrloc.so\"\n"
			   "loadmodule \"registrar.so\"\nloadmodule \"textops.so\"\nloadmodule \"siputils.so\"\n"
			   "request_route {\n"
			   "  if (is_method(\"REGISTER\")) {\n"
			<< extra_register_
			<< "    if (!save(\"location\")) sl_reply_error();\n"
			   "    exit;\n"
			   "  }\n"
			   "  if (has_totag()) { if (loose_route()) { t_relay(); exit; } t_relay(); exit; }\n"
			   "  if (is_method(\"INVITE|REFER|OPTIONS|MESSAGE\")) record_route();\n"
			   "  if (!lookup(\"location\")) { t_relay(); exit; }\n"
			   "  t_relay();\n"
			   "}\n";
		proc_ = std::make_unique<Process>(
			std::vector<std::string>{"/usr/sbin/kamailio", "-f", cfg_, "-D", "-E", "-m", "32", "-M", "8",
				"-P", dir_ + "/kamailio.pid", "-Y", dir_},
			log_);
	}

	std::string dir_, extra_register_;
	uint16_t port_;
	bool ready_ = false;
	std::string cfg_, log_, error_;
	std::unique_ptr<Process> proc_;
};

inline bool sipp_installed()
{
	return access("/usr/bin/sipp", X_OK) == 0;
}

inline std::string scenario(const char *name)
{
	return std::string(ROVUZO_SOURCE_DIR) + "/shim/tests/sipp/" + name;
}

} // namespace engine_test
