// The real program and the bindings Kamailio keeps for its line: a quit
// un-REGISTERs the line before the stack closes, a change of the line's
// transport leaves only the new binding, and a registrar that does not
// answer keeps the quit within its bound.
#ifdef ROVUZO_PROGRAM_HAS_ENGINE

#include "../../../../base/tests/tls_testcerts.h"
#include "engine_harness.h"
#include "kamailio_tls.h"
#include "program_control.h"
#include "program_home.h"
#include "sip_proxy_peer.h"

#include <rovuzo/ui/shell/test_control.h>

#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <string>

namespace rovuzo::ui {
namespace {

using engine_test::TempDir;
using engine_test::wait_until;

class ProgramAtTheRegistrar : public ::testing::Test {
protected:
	void TearDown() override
	{
		if (stopped > 0)
			::kill(stopped, SIGCONT);
		if (program.state() != QProcess::NotRunning) {
			program.kill();
			program.waitForFinished(5000);
		}
		if (HasFailure() && home)
			std::cout << "program log:\n" << home->log() << "\n";
	}

	// Kamailio logging each REGISTER and the bindings after it (with TCP and
	// TLS when `streams`), then the program with its line on it, registered.
	void start(bool streams)
	{
		if (!e2e::SipProxy::installed())
			GTEST_SKIP() << "peer missing: kamailio";
		e2e::SipProxy::TcpAndTls tcp;
		if (streams) {
			if (!engine_test::kamailio_has_tls())
				GTEST_SKIP() << "peer missing: kamailio's TLS module";
			tcp = {testcerts::pem(certificate, false), testcerts::pem(certificate, true)};
		}
		registrar =
			std::make_unique<e2e::SipProxy>(kamailioDir, 0, "", e2e::SipProxy::Inside{}, true, false, tcp);
		ASSERT_TRUE(registrar->ready()) << registrar->log();
		home = std::make_unique<ProgramHome>(registrar->domain(), std::string(), std::string());
		if (!home->pulseUp())
			GTEST_SKIP() << "peer missing: pulseaudio did not start for the program";
		const std::string socket = home->path() + "/run/control";
		home->setVariable(
			QString::fromLatin1(TestControl::environmentVariable), QString::fromStdString(socket));
		home->start(program, {});
		ASSERT_TRUE(program.waitForStarted(5000));
		ASSERT_TRUE(control.connect(socket)) << home->log();
		ASSERT_TRUE(wait_until([&] { return boundNow() == 1; }, 20000)) << diag();
		ASSERT_TRUE(wait_until([&] { return has("(a): 200 OK"); }, 20000)) << diag();
	}

	// Quits from the menu and waits for the program to end.
	bool quit()
	{
		// The program may be gone before it answers the click.
		if (!control.sendTogether({"click\tmenuQuit"}))
			return false;
		return program.waitForFinished(15000) && program.exitCode() == 0;
	}

	// How many contacts Kamailio held for alice after the last REGISTER it saved.
	int boundNow() const
	{
		const auto counts = registrar->bindings("alice");
		return counts.empty() ? -1 : counts.back();
	}
	// The REGISTERs of alice Kamailio logged that end a binding, over `proto`.
	int unregisters(const std::string &proto) const
	{
		int n = 0;
		for (const auto &line : registrar->registers())
			n += line.find("user=alice proto=" + proto + " ") != std::string::npos &&
			     (line.find(";expires=0") != std::string::npos ||
				     line.find(" expires=0 ") != std::string::npos);
		return n;
	}
	// Whether Kamailio logged a REGISTER of alice over `proto` that binds.
	bool registered(const std::string &proto) const
	{
		for (const auto &line : registrar->registers())
			if (line.find("user=alice proto=" + proto + " ") != std::string::npos &&
				line.find(";expires=0") == std::string::npos)
				return true;
		return false;
	}
	bool has(const std::string &text) const { return home->log().find(text) != std::string::npos; }
	// The program's line that holds `text`, or "".
	std::string line(const std::string &text) const
	{
		const std::string log = home->log();
		const auto at = log.find(text);
		if (at == std::string::npos)
			return {};
		const auto begin = log.rfind('\n', at);
		return log.substr(begin == std::string::npos ? 0 : begin + 1, log.find('\n', at) - begin - 1);
	}
	std::string diag() const { return (home ? home->log() : std::string()) + "\n" + registrar->log(); }

	const testcerts::KeyCert certificate = testcerts::make({"registrar.test", "IP:127.0.0.1", -3600, 86400, false});
	TempDir kamailioDir;
	std::unique_ptr<e2e::SipProxy> registrar;
	std::unique_ptr<ProgramHome> home;
	QProcess program;
	ProgramControl control;
	pid_t stopped = 0;
};

// From UDP to TCP in the Accounts pane: the TCP binding comes while the UDP
// one still holds. Kamailio binds by the line's instance id, so the TCP
// binding takes the UDP one's place and the UDP contact is not
// un-REGISTERed (that would end the TCP binding). Quitting then leaves
// Kamailio with none, so a caller is told the line is not there instead of
// getting an error from a dead contact.
TEST_F(ProgramAtTheRegistrar, ATransportChangeAndAQuitLeaveNoStaleBinding)
{
	ASSERT_NO_FATAL_FAILURE(start(true));
	if (IsSkipped())
		return;

	ASSERT_EQ(control.ask("click\tmenuSettings"), "ok");
	ASSERT_TRUE(control.waitFor(
		"text\taccountTransport", [](const std::string &) { return true; }, 10000))
		<< control.ask("names\taccount");
	ASSERT_EQ(control.ask("choose\taccountTransport\tTCP").rfind("ok", 0), 0u)
		<< control.ask("text\taccountTransport");
	ASSERT_EQ(control.ask("click\tsaveAndRegister"), "ok");
	ASSERT_TRUE(wait_until([&] { return has("Account modification committed"); }, 20000)) << diag();
	ASSERT_TRUE(wait_until([&] { return boundNow() == 1 && registered("tcp"); }, 15000)) << diag();

	ASSERT_TRUE(quit()) << diag();
	// Every REGISTER after the first over TCP is over TCP, and the line was
	// bound until the quit's un-REGISTER.
	const auto all = registrar->registers();
	const auto first = std::find_if(all.begin(), all.end(),
		[](const std::string &r) { return r.find("user=alice proto=tcp ") != std::string::npos; });
	ASSERT_NE(first, all.end()) << registrar->log();
	for (auto r = first; r != all.end(); ++r)
		EXPECT_NE(r->find("user=alice proto=tcp "), std::string::npos) << *r << "\n" << registrar->log();
	const auto counts = registrar->bindings("alice");
	ASSERT_FALSE(counts.empty()) << registrar->log();
	EXPECT_EQ(std::count(counts.begin(), counts.end() - 1, 0), 0) << "make-before-break\n" << registrar->log();
	EXPECT_EQ(unregisters("udp"), 0) << registrar->log();
	EXPECT_EQ(boundNow(), 0) << registrar->log();
	EXPECT_EQ(unregisters("tcp"), 1) << registrar->log();
	EXPECT_TRUE(has("Quit waited ")) << diag();
	EXPECT_NE(line("being unregistered: ").find("none left"), std::string::npos) << line("being unregistered: ");
}

// Kamailio stopped (SIGSTOP) after the registration: the un-REGISTER gets
// no answer, and the quit gives up at its 2 s cap.
TEST_F(ProgramAtTheRegistrar, AQuitWithARegistrarThatDoesNotAnswerKeepsItsBound)
{
	ASSERT_NO_FATAL_FAILURE(start(false));
	if (IsSkipped())
		return;
	const pid_t kamailio = registrar->pid();
	ASSERT_GT(kamailio, 0);
	ASSERT_EQ(::kill(kamailio, SIGSTOP), 0);
	stopped = kamailio;

	ASSERT_TRUE(quit()) << diag();
	const std::string waited = line("being unregistered: ");
	std::cout << waited << "\n";
	EXPECT_NE(waited.find("1 line being unregistered: 1 still being unregistered at the cap"), std::string::npos)
		<< diag();
	EXPECT_TRUE(has("Engine stopped")) << diag();
	::kill(kamailio, SIGCONT);
	stopped = 0;
}

} // namespace
} // namespace rovuzo::ui

#endif
