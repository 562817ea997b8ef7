// Kamailio as registrar and record-routing proxy for end-to-end calls. GRUUs
// are off: in-dialog requests follow the registered contact's own address.
#pragma once

#include "engine_harness.h"
#include "kamailio_tls.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

class SipProxy {
public:
	// Where it runs: on an address of a network namespace (through `ip netns
	// exec`) instead of loopback.
	struct Inside {
		std::string netns;
		std::string address;
	};
	// Listeners besides UDP: TCP on the same port and TLS on the next one,
	// presenting this certificate (PEM). Empty: UDP only.
	struct TcpAndTls {
		std::string certPem;
		std::string keyPem;
	};
	// With a `registerPassword`, REGISTER needs digest credentials with it.
	// With `logRegisters`, each REGISTER is logged as one line: "REGISTER
	// user=<user> proto=<udp|tcp|tls> contact=<Contact> expires=<Expires>
	// callid=<Call-ID> authorization=<header>" (see registers()), and after
	// each saved REGISTER the contacts the user then has (see bindings()).
	// With `presenceServer`, it is also the presence
	// server: it takes PUBLISH and SUBSCRIBE for presence itself (state in
	// memory, every watcher allowed) and logs each PUBLISH, SUBSCRIBE and
	// NOTIFY as one line (see presenceLines()):
	//   "PUBLISH presentity=<user> expires=<Expires>"
	//   "SUBSCRIBE presentity=<To user> watcher=<From user> totag=<To tag>
	//    expires=<Expires> contact=<Contact>" (totag is <null> when initial)
	//   "NOTIFY presentity=<From user> target=<Request-URI>
	//    state=<Subscription-State>" (sent by the server).
	// It starts on `port` (0: a fresh pick; with TcpAndTls the next port too);
	// when another process has taken that port, ready() starts it again on
	// another, so port() and the domains are known only after ready().
	SipProxy(const engine_test::TempDir &dir, std::uint16_t port, const std::string &registerPassword = {},
		const Inside &inside = {}, bool logRegisters = false, bool presenceServer = false,
		const TcpAndTls &streams = {})
	    : dir_(dir.path()), inside_(inside), streams_(!streams.certPem.empty())
	{
		if (inside_.address.empty())
			inside_.address = "127.0.0.1";
		const engine_test::KamailioTls tls =
			streams_ ? engine_test::kamailio_tls(dir, streams.certPem, streams.keyPem)
				 : engine_test::KamailioTls{};
		const std::string authModule =
			(registerPassword.empty() ? "" : "loadmodule \"auth.so\"\n") +
			std::string(logRegisters || presenceServer ? "loadmodule \"xlog.so\"\n" : "");
		const std::string registerLine =
			logRegisters
				? "    xlog(\"L_ERR\", \"REGISTER user=$fU proto=$pr contact=$ct expires=$hdr(Expires) "
				  "callid=$ci authorization=$hdr(Authorization)\\n\");\n"
				: "";
		// What the location table holds for the user once a REGISTER is saved.
		const std::string bindingsLine =
			logRegisters ? "    if (reg_fetch_contacts(\"location\", \"$tu\", \"aor\")) "
				       "xlog(\"L_ERR\", \"BINDINGS user=$tU count=$ulc(aor=>count)\\n\");\n"
				       "    else xlog(\"L_ERR\", \"BINDINGS user=$tU count=0\\n\");\n"
				     : "";
		const std::string challenge =
			registerPassword.empty() ? ""
						 : "    if (!pv_www_authenticate(\"$td\", \"" + registerPassword +
							   "\", \"0\")) { www_challenge(\"$td\", \"0\"); exit; }\n";
		const std::string presenceModules =
			presenceServer ? "loadmodule \"presence.so\"\nloadmodule \"presence_xml.so\"\n"
					 "modparam(\"presence\", \"subs_db_mode\", 0)\n"
					 "modparam(\"presence\", \"publ_cache\", 2)\n"
					 "modparam(\"presence\", \"db_url\", \"\")\n"
					 "modparam(\"presence\", \"notifier_processes\", 0)\n"
					 "modparam(\"presence_xml\", \"force_active\", 1)\n"
					 "modparam(\"presence_xml\", \"db_url\", \"\")\n"
				       : "";
		const std::string presenceRoute =
			presenceServer ? "  if (is_method(\"PUBLISH\")) {\n"
					 "    xlog(\"L_ERR\", \"PUBLISH presentity=$rU expires=$hdr(Expires)\\n\");\n"
					 "    handle_publish(); exit;\n  }\n"
					 "  if (is_method(\"SUBSCRIBE\")) {\n"
					 "    xlog(\"L_ERR\", \"SUBSCRIBE presentity=$tU watcher=$fU totag=$tt "
					 "expires=$hdr(Expires) contact=$ct\\n\");\n"
					 "    handle_subscribe(); exit;\n  }\n"
				       : "";
		// The NOTIFYs the presence module sends are the transaction layer's
		// own requests.
		const std::string presenceEvents =
			presenceServer
				? "event_route[tm:local-request] {\n"
				  "  if (is_method(\"NOTIFY\")) xlog(\"L_ERR\", \"NOTIFY presentity=$fU target=$ru "
				  "state=$hdr(Subscription-State)\\n\");\n"
				  "}\n"
				: "";
		cfg_ = dir.path() + "/kamailio.cfg";
		log_ = dir.path() + "/kamailio.log";
		head_ = "#!KAMAILIO\ndebug=1\nlog_stderror=yes\nchildren=1\nauto_aliases=no\n" + tls.core;
		std::ostringstream tail;
		tail << "mpath=\"/usr/lib/" ENGINE_TEST_MULTIARCH "/kamailio/modules/\"\n"
			"loadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"rr.so\"\n"
			"loadmodule \"pv.so\"\nloadmodule \"maxfwd.so\"\nloadmodule \"usrloc.so\"\n"
			"loadmodule \"registrar.so\"\nloadmodule \"textops.so\"\nloadmodule \"siputils.so\"\n"
		     << authModule << presenceModules << tls.modules
		     << "modparam(\"registrar\", \"gruu_enabled\", 0)\n"
			"request_route {\n"
			"  if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); "
			"exit; }\n"
		     << presenceRoute
		     << "  if (has_totag()) {\n"
			"    if (loose_route()) { t_relay(); exit; }\n"
			"    if (is_method(\"ACK\")) { if (t_check_trans()) { t_relay(); } exit; }\n"
			"    t_relay(); exit;\n"
			"  }\n"
			"  if (is_method(\"CANCEL\")) { if (t_check_trans()) { t_relay(); } exit; }\n"
			"  if (is_method(\"REGISTER\")) {\n"
		     << registerLine << challenge << "    if (!save(\"location\")) { sl_reply_error(); exit; }\n"
		     << bindingsLine
		     << "    exit;\n  }\n"
			"  if (is_method(\"INVITE|SUBSCRIBE|REFER\")) record_route();\n"
			"  if (!lookup(\"location\")) { t_relay(); exit; }\n"
			"  t_relay();\n"
			"}\n"
		     << presenceEvents;
		tail_ = tail.str();
		start(port ? port : testport::pick(streams_ ? 2 : 1));
	}
	static bool installed() { return engine_test::Registrar::installed(); }
	static bool hasPresence()
	{
		return access("/usr/lib/" ENGINE_TEST_MULTIARCH "/kamailio/modules/presence_xml.so", F_OK) == 0;
	}
	// Waits until Kamailio listens, starting it again on other ports while
	// it loses its port to another process; false (with error()) when it
	// never came up.
	bool ready()
	{
		if (ready_)
			return true;
		port_ = testport::start_on_free_port(
			"Kamailio", port_, streams_ ? 2 : 1,
			[&](std::uint16_t port) {
				if (port != port_)
					start(port);
				// Its own sockets, read in its namespace.
				const auto listening = [&] {
					const pid_t pid = proc_->pid();
					return testport::bound_by(pid, port) &&
					       (!streams_ ||
						       (testport::bound_by(pid, port, true) &&
							       testport::bound_by(pid,
								       static_cast<std::uint16_t>(port + 1), true)));
				};
				const bool up = testport::await_listening(*proc_, listening);
				return testport::outcome(up, log());
			},
			error_);
		if (!port_)
			std::fprintf(stderr, "%s\n", error_.c_str());
		ready_ = port_ != 0;
		return ready_;
	}
	// Why ready() failed.
	const std::string &error() const { return error_; }
	std::string log() const { return engine_test::read_file(log_); }
	// The REGISTER lines logged so far (with `logRegisters`), each from
	// "REGISTER user=" to its end.
	std::vector<std::string> registers() const
	{
		std::vector<std::string> out;
		const std::string all = log();
		for (auto at = all.find("REGISTER user="); at != std::string::npos;
			at = all.find("REGISTER user=", at + 1))
			out.push_back(all.substr(at, all.find('\n', at) - at));
		return out;
	}
	// How many contacts the registrar held for `user` after the REGISTERs
	// it saved so far (with `logRegisters`), in order.
	std::vector<int> bindings(const std::string &user) const
	{
		std::vector<int> out;
		const std::string all = log(), head = "BINDINGS user=" + user + " count=";
		for (auto at = all.find(head); at != std::string::npos; at = all.find(head, at + 1))
			out.push_back(std::atoi(all.c_str() + at + head.size()));
		return out;
	}
	// The presence lines logged (with `presenceServer`) from byte `from` of
	// the log on, each from its method name to its end, in order.
	std::vector<std::string> presenceLines(std::size_t from = 0) const
	{
		std::vector<std::string> out;
		const std::string all = log();
		for (std::size_t at = std::min(from, all.size()); at < all.size();) {
			std::size_t end = all.find('\n', at);
			if (end == std::string::npos)
				end = all.size();
			const std::string line = all.substr(at, end - at);
			for (const char *method :
				{"PUBLISH presentity=", "SUBSCRIBE presentity=", "NOTIFY presentity="})
				if (const auto m = line.find(method); m != std::string::npos)
					out.push_back(line.substr(m));
			at = end + 1;
		}
		return out;
	}
	std::uint16_t port() const { return port_; }
	std::string domain() const { return inside_.address + ":" + std::to_string(port_); }
	// Kamailio's process (with UDP alone, the one that serves).
	pid_t pid() const { return proc_ ? proc_->pid() : 0; }
	// Where TLS is served (with TcpAndTls).
	std::string tlsDomain() const { return inside_.address + ":" + std::to_string(port_ + 1); }

private:
	// Writes the configuration for `port` and starts Kamailio with it.
	void start(std::uint16_t port)
	{
		port_ = port;
		const std::string listeners = "listen=udp:" + inside_.address + ":" + std::to_string(port) + "\n" +
					      (streams_ ? "listen=tcp:" + inside_.address + ":" + std::to_string(port) +
								      "\nlisten=tls:" + inside_.address + ":" +
								      std::to_string(port + 1) + "\n"
							: "");
		std::ofstream(cfg_) << head_ << listeners << tail_;
		// One process (-D) serves UDP alone; TCP and TLS need Kamailio's
		// own processes, kept in the foreground (-DD).
		std::vector<std::string> args{"/usr/sbin/kamailio", "-f", cfg_, streams_ ? "-DD" : "-D", "-E", "-m",
			"32", "-M", "8", "-P", dir_ + "/kamailio.pid", "-Y", dir_};
		// `ip netns exec` runs Kamailio in its own process.
		if (!inside_.netns.empty())
			args.insert(args.begin(), {"/usr/sbin/ip", "netns", "exec", inside_.netns});
		proc_ = std::make_unique<engine_test::Process>(args, log_);
	}

	std::string dir_;
	std::uint16_t port_ = 0;
	Inside inside_;
	bool streams_;
	bool ready_ = false;
	std::string cfg_, log_, head_, tail_, error_;
	std::unique_ptr<engine_test::Process> proc_;
};

// Registers the linphone peer as `username` on the proxy; false when it did
// not become registered.
inline bool registerLinphone(
	const linphone::Peer &peer, const std::string &domain, const std::string &username = "linphone")
{
	if (peer.sh("register --host " + domain + " --username " + username + " --password unused") != 0)
		return false;
	return engine_test::wait_until(
		[&] {
			std::string out;
			peer.sh("status register", &out);
			return out.find("registered") != std::string::npos &&
			       out.find("registered=0") == std::string::npos;
		},
		10000);
}

} // namespace e2e
