// Kamailio as registrar and record-routing proxy for end-to-end calls. GRUUs
// are off: in-dialog requests follow the registered contact's own address.
#pragma once

#include "engine_harness.h"
#include "kamailio_tls.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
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
	// authorization=<header>" (see registers()). With `presenceServer`, it is also the presence
	// server: it takes PUBLISH and SUBSCRIBE for presence itself (state in
	// memory, every watcher allowed) and logs each PUBLISH, SUBSCRIBE and
	// NOTIFY as one line (see presenceLines()):
	//   "PUBLISH presentity=<user> expires=<Expires>"
	//   "SUBSCRIBE presentity=<To user> watcher=<From user> totag=<To tag>
	//    expires=<Expires> contact=<Contact>" (totag is <null> when initial)
	//   "NOTIFY presentity=<From user> target=<Request-URI>
	//    state=<Subscription-State>" (sent by the server).
	SipProxy(const engine_test::TempDir &dir, std::uint16_t port, const std::string &registerPassword = {},
		const Inside &inside = {}, bool logRegisters = false, bool presenceServer = false,
		const TcpAndTls &streams = {})
	    : port_(port), inside_(inside), streams_(!streams.certPem.empty())
	{
		if (inside_.address.empty())
			inside_.address = "127.0.0.1";
		const engine_test::KamailioTls tls =
			streams_ ? engine_test::kamailio_tls(dir, streams.certPem, streams.keyPem)
				 : engine_test::KamailioTls{};
		const std::string streamListeners =
			streams_ ? "listen=tcp:" + inside_.address + ":" + std::to_string(port) +
					   "\nlisten=tls:" + inside_.address + ":" + std::to_string(port + 1) + "\n"
				 : "";
		const std::string authModule =
			(registerPassword.empty() ? "" : "loadmodule \"auth.so\"\n") +
			std::string(logRegisters || presenceServer ? "loadmodule \"xlog.so\"\n" : "");
		const std::string registerLine =
			logRegisters
				? "    xlog(\"L_ERR\", \"REGISTER user=$fU proto=$pr contact=$ct expires=$hdr(Expires) "
				  "authorization=$hdr(Authorization)\\n\");\n"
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
		const std::string cfg = dir.path() + "/kamailio.cfg";
		log_ = dir.path() + "/kamailio.log";
		std::ofstream(cfg)
			<< "#!KAMAILIO\n"
			   "debug=1\nlog_stderror=yes\nchildren=1\nauto_aliases=no\n"
			<< tls.core << "listen=udp:" << inside_.address << ":" << port << "\n"
			<< streamListeners
			<< "mpath=\"/usr/lib/" ENGINE_TEST_MULTIARCH "/kamailio/modules/\"\n"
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
			<< registerLine << challenge
			<< "    if (!save(\"location\")) sl_reply_error();\n    exit;\n  }\n"
			   "  if (is_method(\"INVITE|SUBSCRIBE|REFER\")) record_route();\n"
			   "  if (!lookup(\"location\")) { t_relay(); exit; }\n"
			   "  t_relay();\n"
			   "}\n"
			<< presenceEvents;
		// One process (-D) serves UDP alone; TCP and TLS need Kamailio's
		// own processes, kept in the foreground (-DD).
		std::vector<std::string> args{"/usr/sbin/kamailio", "-f", cfg, streams_ ? "-DD" : "-D", "-E", "-m",
			"32", "-M", "8", "-P", dir.path() + "/kamailio.pid", "-Y", dir.path()};
		if (!inside_.netns.empty())
			args.insert(args.begin(), {"/usr/sbin/ip", "netns", "exec", inside_.netns});
		proc_ = std::make_unique<engine_test::Process>(args, log_);
	}
	static bool installed() { return engine_test::Registrar::installed(); }
	static bool hasPresence()
	{
		return access("/usr/lib/" ENGINE_TEST_MULTIARCH "/kamailio/modules/presence_xml.so", F_OK) == 0;
	}
	bool ready()
	{
		const auto listening = [&] {
			if (inside_.netns.empty())
				return engine_test::udp_port_taken(port_) &&
				       (!streams_ ||
					       (engine_test::tcp_open(port_) && engine_test::tcp_open(port_ + 1)));
			const std::string ss = "ip netns exec " + inside_.netns +
					       " ss -Hlun 'sport = :" + std::to_string(port_) + "' | grep -q .";
			return std::system(ss.c_str()) == 0;
		};
		return engine_test::wait_until([&] { return !proc_->running() || listening(); }, 8000) &&
		       proc_->running();
	}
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
	// Where TLS is served (with TcpAndTls).
	std::string tlsDomain() const { return inside_.address + ":" + std::to_string(port_ + 1); }

private:
	std::uint16_t port_;
	Inside inside_;
	bool streams_;
	std::string log_;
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
