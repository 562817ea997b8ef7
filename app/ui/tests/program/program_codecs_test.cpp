// The real program against SIPp: the INVITE of a line with its own codec
// order offers exactly that order, another line the baseline; the SIP trace
// set to "headers" logs headers and no bodies.
#ifdef ROVUZO_PROGRAM_HAS_ENGINE

#include "engine_harness.h"
#include "linphone_peer.h"
#include "program_home.h"
#include "sip_proxy_peer.h"

#include <rovuzo/app/codecs/codec_preferences.h>

#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <sstream>

namespace rovuzo::ui {
namespace {

using engine_test::free_udp_port;
using engine_test::Process;
using engine_test::TempDir;
using engine_test::wait_until;

// A callee that turns every call down at once (so no audio is needed).
constexpr const char *kBusyCallee = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="busy callee">
  <recv request="INVITE"/>
  <send>
    <![CDATA[

      SIP/2.0 486 Busy Here
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]SIPpTag01[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Length: 0

    ]]>
  </send>
  <recv request="ACK"/>
</scenario>
)";

// SIPp running `scenario` as a server on 127.0.0.1, writing every message it
// sends and receives to a file.
class SippServer {
public:
	SippServer(const TempDir &dir, const std::string &name, const std::string &scenario, int calls = 1)
	    : messages_(dir.path() + "/" + name + "-messages.log")
	{
		const std::string file = dir.path() + "/" + name + ".xml";
		std::ofstream(file) << scenario;
		proc_ = std::make_unique<sipp::Process>(
			std::vector<std::string>{"/usr/bin/sipp", "-sf", file, "-i", "127.0.0.1", "-m",
				std::to_string(calls), "-timeout", "60s", "-nostdin", "-trace_msg", "-message_file",
				messages_},
			dir.path() + "/" + name + ".log", true);
	}
	// Listening on its port.
	bool ready() const { return proc_->up() && proc_->running(); }
	std::uint16_t port() const { return proc_->port(); }
	std::string messages() const { return engine_test::read_file(messages_); }
	// The first received request of `method` with its body, or empty.
	std::string received(const std::string &method) const
	{
		const std::string all = messages();
		const auto at = all.find("\n" + method + " sip:");
		if (at == std::string::npos)
			return {};
		const auto end = all.find("\n----", at);
		return all.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
	}

private:
	std::string messages_;
	std::unique_ptr<sipp::Process> proc_;
};

// A SippServer that listens (on another port when its first was taken);
// null when it does not.
std::unique_ptr<SippServer> startSipp(
	const TempDir &dir, const std::string &name, const std::string &scenario, int calls = 1)
{
	auto server = std::make_unique<SippServer>(dir, name, scenario, calls);
	return server->ready() ? std::move(server) : nullptr;
}

// The encoding names of the audio offer, in the order of its m= line.
std::vector<std::string> offeredCodecs(const std::string &sdp)
{
	std::map<std::string, std::string> names = {{"0", "PCMU"}, {"8", "PCMA"}, {"9", "G722"}};
	std::vector<std::string> order;
	std::istringstream in(sdp);
	std::string line;
	while (std::getline(in, line)) {
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		if (line.rfind("m=audio ", 0) == 0) {
			std::istringstream fields(line);
			std::string field;
			for (int i = 0; fields >> field; ++i)
				if (i >= 3)
					order.push_back(field);
		} else if (line.rfind("a=rtpmap:", 0) == 0) {
			const auto space = line.find(' ');
			const std::string pt = line.substr(9, space - 9);
			names[pt] = line.substr(space + 1, line.find('/', space) - space - 1);
		}
	}
	std::vector<std::string> out;
	for (const auto &pt : order)
		if (names[pt] != "telephone-event")
			out.push_back(names[pt]);
	return out;
}

std::string joined(const std::vector<std::string> &list)
{
	std::string out;
	for (const auto &s : list)
		out += (out.empty() ? "" : ",") + s;
	return out;
}

// Two lines on the registrar: "a" (alice) with its own codec list and "b"
// (bob) on the baseline; `selected` makes the calls.
std::string twoLines(const std::string &domain, const std::string &selected)
{
	auto own = CodecProfile::defaults(); // Opus, G.722, PCMU, PCMA
	own[1].priority = 250;               // G.722 first
	own[3].enabled = false;              // PCMA off
	sortCodecsByPriority(own);
	INIFile codecs;
	writeCodecPreferences(codecs, own, "codecs.a");
	std::string ini =
		"[logging]\nenabled=1\nsip_trace = headers\n[sip]\nstun=\n[accounts]\norder=a,b\nselected=" + selected +
		"\n";
	for (const auto &[id, user] : {std::pair{"a", "alice"}, std::pair{"b", "bob"}})
		ini += std::string("[account.") + id + "]\ndomain=" + domain + "\nusername=" + user +
		       "\ntransport=0\nrequire_srtp=0\nproxy_mode=off\ncodec_override=" +
		       (id == std::string("a") ? "1" : "0") + "\n";
	return ini + codecs.serialized();
}

TEST(ProgramCodecs, TheInviteOffersTheLinesOwnOrderAndAnotherLineTheBaseline)
{
	if (!e2e::SipProxy::installed() || !engine_test::sipp_installed())
		GTEST_SKIP() << "peer missing: kamailio or sipp";
	TempDir kamailioDir, sippDir;
	e2e::SipProxy registrar(kamailioDir, free_udp_port());
	ASSERT_TRUE(registrar.ready()) << registrar.log();
	const struct {
		const char *line;
		std::vector<std::string> offered;
	} cases[] = {
		{"a", {"G722", "opus", "PCMU"}},
		{"b", {"opus", "G722", "PCMU", "PCMA"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string("line ") + c.line);
		auto calleeServer = startSipp(sippDir, std::string("callee-") + c.line, kBusyCallee);
		ASSERT_TRUE(calleeServer);
		const SippServer &callee = *calleeServer;
		ProgramHome home(registrar.domain(), "", "");
		REQUIRE_PROGRAM_PULSE(home);
		home.writeConfiguration(twoLines(registrar.domain(), c.line));
		QProcess program;
		home.start(program, {QStringLiteral("--call"), QString::fromStdString("sip:callee@127.0.0.1:" +
										      std::to_string(callee.port()))});
		ASSERT_TRUE(program.waitForStarted(5000));
		const bool invited = wait_until([&] { return !callee.received("INVITE").empty(); }, 30000);
		::kill(static_cast<pid_t>(program.processId()), SIGTERM);
		if (!program.waitForFinished(15000))
			program.kill();
		const std::string log = home.log();
		ASSERT_TRUE(invited) << log << registrar.log() << callee.messages();
		const std::string invite = callee.received("INVITE");
		EXPECT_EQ(joined(offeredCodecs(invite)), joined(c.offered)) << invite;

		// The trace set to "headers" logs the INVITE's headers and never its SDP.
		EXPECT_NE(log.find("sip_trace=headers"), std::string::npos) << log;
		const auto traced = log.find("siptrace TX");
		ASSERT_NE(traced, std::string::npos) << log;
		EXPECT_NE(log.find("INVITE sip:callee@127.0.0.1:" + std::to_string(callee.port()), traced),
			std::string::npos)
			<< log;
		EXPECT_NE(log.find("Content-Type: application/sdp", traced), std::string::npos) << log;
		for (const char *body : {"v=0", "m=audio", "a=rtpmap:"})
			EXPECT_EQ(log.find(body), std::string::npos) << body << "\n" << log;
	}
}

} // namespace
} // namespace rovuzo::ui

#endif
