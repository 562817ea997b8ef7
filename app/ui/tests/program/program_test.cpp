// The program with the native engine of this build: it starts without a line
// and says so; the real binary calls linphone through Kamailio and answers its
// call, with audio flowing both ways (each side's tone heard at the other's
// output) and its ringtone heard on the ringtone sink; signals stop it
// cleanly; without its engine module it says so and keeps its window.
#ifdef ROVUZO_PROGRAM_HAS_ENGINE

#include "../../../../base/tests/nat_peers.h"
#include "audio_tap.h"
#include "engine_harness.h"
#include "linphone_peer.h"
#include "port_holder.h"
#include "program_control.h"
#include "program_home.h"
#include "sip_proxy_peer.h"
#include "ui_support.h"
#include "window_fixture.h"

#include <rovuzo/ui/calls/incoming_call_popup.h>
#include <rovuzo/ui/design/design_kit.h>
#include <rovuzo/ui/shell/program_services.h>

#include <QHostAddress>
#include <QProcess>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>

#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace rovuzo::ui {
namespace {

using engine_test::free_sip_port;
using engine_test::free_udp_port;
using engine_test::TempDir;
using engine_test::wait_until;
using test::occurrences;
using test::spinUntil;

TEST(ProgramWithTheEngine, WithoutALineTheMainWindowSaysSoAndTheStackStaysDown)
{
	auto engine = linkedEngine();
	ASSERT_TRUE(engine);
	auto main = std::make_shared<QtMainQueue>();
	AppState::Dependencies deps;
	deps.main = main;
	deps.passwordStore = std::make_shared<test::NoPasswords>();
	deps.configuration = std::make_shared<test::MemoryConfiguration>();
	deps.log = std::make_shared<test::NoLog>();
	deps.sounds = std::make_shared<test::NoSounds>();
	deps.audioHardware = std::make_shared<test::NoAudio>();
	deps.presenter = std::make_shared<WindowCallPresenter>();
	auto services = makeProgramServices(engine, [](std::string_view) {}, "0.1.0", "", {.main = main});
	deps.engine = engine;
	services.installInto(deps);
	auto app = AppState::create(std::move(deps));
	services.attach(app, main);
	app->start();
	EXPECT_EQ(app->registrationStatus.get(), "No account configured");
	EXPECT_FALSE(engine->isStarted());

	WindowRegistry windows;
	MainWindow window(app, windows);
	window.show();
	auto *chip = window.findChild<StatusChip *>(QStringLiteral("registrationChip"));
	ASSERT_NE(chip, nullptr);
	EXPECT_TRUE(spinUntil([&] { return chip->look().text == "No account configured"; }));
	test::saveGrab(window, QStringLiteral("main-window-no-line"));
}

// The RTP packets seen on loopback for one port, by direction.
class RtpWatch {
public:
	RtpWatch(const std::string &dir, std::uint16_t port) : file_(dir + "/rtp.txt")
	{
		proc_ = std::make_unique<engine_test::Process>(
			std::vector<std::string>{"/usr/bin/tshark", "-l", "-n", "-i", "lo", "-f",
				"udp port " + std::to_string(port), "-T", "fields", "-e", "udp.srcport", "-e",
				"udp.dstport"},
			file_);
		port_ = std::to_string(port);
	}
	static bool installed() { return access("/usr/bin/tshark", X_OK) == 0; }
	// Packets sent from the port, and to it.
	std::pair<int, int> counts() const
	{
		// One line per packet: source and destination port, tab-separated.
		std::ifstream in(file_);
		std::string line;
		int from = 0, to = 0;
		while (std::getline(in, line)) {
			const auto tab = line.find('\t');
			if (tab == std::string::npos)
				continue;
			from += line.substr(0, tab) == port_;
			to += line.substr(tab + 1) == port_;
		}
		return {from, to};
	}
	bool capturing() const { return engine_test::read_file(file_).find("Capturing on") != std::string::npos; }

private:
	std::string file_, port_;
	std::unique_ptr<engine_test::Process> proc_;
};

// The tones each side plays into its microphone, and a note of the theme
// ringtone.
constexpr double kToLinphone = 1200, kToProgram = 1700, kRingtoneNote = 1046.5;

// What one run of the program calling linphone and answering its call saw.
struct CallsAndAnswers {
	bool outgoingFlowing = false;
	bool incomingFlowing = false;
	bool ended = false;
	std::string log;
	// 100 ms windows that carried the other side's tone, in each call, and
	// the ringtone while the incoming call rang.
	struct Heard {
		int byLinphone = 0;
		int byProgram = 0;
	} outgoing, incoming;
	int ringtoneWindows = 0;
};

// The real program with the line on `registrar` and the STUN server `stun`
// calls linphone, which answers by itself; linphone hangs up and calls back,
// and the program answers by its policy. Audio must flow both ways each
// time. SIGTERM then ends the program as closing its window does.
void callAndAnswer(const e2e::SipProxy &registrar, linphone::Peer &peer, std::uint16_t linphoneRtp,
	const std::string &stun, const std::string &moreIni, CallsAndAnswers &out)
{
	const std::string domain = registrar.domain();
	// Incoming calls ring for 2 s, then are answered.
	ProgramHome home(domain, stun,
		"[calls]\nincoming_policy=autoAnswer\nauto_answer_delay_seconds=2\n" + moreIni + kProfileIni);
	REQUIRE_PROGRAM_PULSE(home);
	const std::string h = home.path();
	// Each side's microphone plays its tone; each side's output and the
	// program's ringtone sink are recorded.
	ToneSource programMicrophone(h, "program_feed", kToLinphone, 300, home.environment());
	ToneSource linphoneMicrophone(h, "feed", kToProgram, 300, peer.environment());
	SourceTap programHears(h, "program_out.monitor", home.environment());
	SourceTap ringtone(h, "program_ring.monitor", home.environment());
	SourceTap linphoneHears(h, "test_out.monitor", peer.environment());
	auto heardSince = [&](std::size_t fromProgram, std::size_t fromLinphone) {
		// A moment of audio after the packets began to flow.
		std::this_thread::sleep_for(std::chrono::seconds(2));
		return CallsAndAnswers::Heard{linphoneHears.toneWindows(kToLinphone, fromLinphone),
			programHears.toneWindows(kToProgram, fromProgram)};
	};

	RtpWatch rtp(h, linphoneRtp);
	// tshark takes a while to open the capture on a loaded machine.
	ASSERT_TRUE(wait_until([&] { return rtp.capturing(); }, 30000)) << engine_test::read_file(h + "/rtp.txt");

	QProcess program;
	home.start(program, {QStringLiteral("--call"), QString::fromStdString("sip:linphone@" + domain)});
	ASSERT_TRUE(program.waitForStarted(5000));
	auto log = [&] { return home.log(); };

	// Linphone answers by itself; then audio flows both ways.
	auto flowsFrom = [&](std::pair<int, int> base) {
		return wait_until(
			[&] {
				auto [from, to] = rtp.counts();
				return from >= base.first + 50 && to >= base.second + 50;
			},
			45000);
	};
	const std::size_t outgoingProgram = programHears.position(), outgoingLinphone = linphoneHears.position();
	out.outgoingFlowing = flowsFrom({0, 0});
	if (out.outgoingFlowing)
		out.outgoing = heardSince(outgoingProgram, outgoingLinphone);
	const auto afterOutgoing = rtp.counts();
	// Linphone hangs up and calls alice: the program answers by its policy
	// and audio flows both ways again.
	std::string said;
	if (out.outgoingFlowing) {
		EXPECT_EQ(peer.generic("terminate", &said), 0) << said;
		std::this_thread::sleep_for(std::chrono::milliseconds(500));
		const std::size_t incomingProgram = programHears.position(),
				  incomingLinphone = linphoneHears.position(), ringing = ringtone.position();
		EXPECT_EQ(peer.generic("call sip:alice@" + domain, &said), 0)
			<< said << "linphone's daemon " << (peer.daemonPid() ? "runs" : "has ended")
			<< "; the end of its log:\n"
			<< [&] {
				   const std::string l = peer.log();
				   return l.substr(l.size() > 6000 ? l.size() - 6000 : 0);
			   }();
		out.incomingFlowing = flowsFrom(rtp.counts());
		if (out.incomingFlowing) {
			out.incoming = heardSince(incomingProgram, incomingLinphone);
			out.ringtoneWindows = ringtone.toneWindows(kRingtoneNote, ringing);
		}
	}
	const auto afterIncoming = rtp.counts();
	program.terminate();
	out.ended = program.waitForFinished(15000);
	if (!out.ended)
		program.kill();
	out.log = log();
	// What linphone made of the calls: its log when it keeps one.
	const auto linphoneSaw = [&] {
		const std::string l = peer.log();
		return "\nthe end of linphone's log:\n" + l.substr(l.size() > 20000 ? l.size() - 20000 : 0);
	};
	EXPECT_TRUE(out.outgoingFlowing) << "RTP from linphone " << afterOutgoing.first << ", to linphone "
					 << afterOutgoing.second << "\n"
					 << out.log << program.readAll().toStdString() << registrar.log()
					 << engine_test::read_file(h + "/rtp.txt").substr(0, 2000) << linphoneSaw();
	EXPECT_NE(out.log.find("(a): 200 OK"), std::string::npos) << out.log;
	if (out.outgoingFlowing) {
		EXPECT_TRUE(out.incomingFlowing) << "RTP from linphone " << afterIncoming.first << ", to linphone "
						 << afterIncoming.second << " (" << afterOutgoing.first << " and "
						 << afterOutgoing.second << " before the incoming call)\n"
						 << said << "\n"
						 << out.log << registrar.log() << linphoneSaw();
		EXPECT_NE(out.log.find("Engine answer call"), std::string::npos) << out.log;
	}
	// Sound, not just packets: each side's tone at the other's output (in
	// 100 ms windows), and the ringtone on its sink before the answer.
	if (out.outgoingFlowing) {
		EXPECT_GE(out.outgoing.byLinphone, 5) << "the program's tone at linphone, outgoing call";
		EXPECT_GE(out.outgoing.byProgram, 5) << "linphone's tone at the program, outgoing call\n" << out.log;
	}
	if (out.incomingFlowing) {
		EXPECT_GE(out.incoming.byLinphone, 5) << "the program's tone at linphone, incoming call";
		EXPECT_GE(out.incoming.byProgram, 5) << "linphone's tone at the program, incoming call";
		EXPECT_GE(out.ringtoneWindows, 3) << "no ringtone on program_ring before the answer";
	}
	std::cout << "tone windows: outgoing call " << out.outgoing.byLinphone << " at linphone, "
		  << out.outgoing.byProgram << " at the program; incoming call " << out.incoming.byLinphone << " and "
		  << out.incoming.byProgram << "; ringtone " << out.ringtoneWindows << "\n";
	ASSERT_TRUE(out.ended) << out.log;
	EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
	EXPECT_EQ(program.exitCode(), 0);
	EXPECT_NE(out.log.find("Engine stopped"), std::string::npos) << out.log;
}

TEST(ProgramWithTheEngine, CallsAndAnswersLinphoneThroughKamailioWithAudioBothWays)
{
	if (!e2e::SipProxy::installed() || !linphone::installed() || !RtpWatch::installed() ||
		!natpeer::Coturn::installed())
		GTEST_SKIP() << "peer missing: kamailio, linphonec, tshark or turnserver";
	// The line's STUN server: each call waits for its media's mapped
	// addresses before the INVITE goes out. coturn moves to another port
	// when its port is taken.
	auto stun = std::make_unique<natpeer::Coturn>(
		"127.0.0.1", 0, std::vector<std::string>{}, nullptr, natpeer::Coturn::stun_only_conf());
	ASSERT_TRUE(stun->ready()) << stun->error();
	TempDir kamailioDir;
	e2e::SipProxy registrar(kamailioDir, free_udp_port());
	ASSERT_TRUE(registrar.ready()) << registrar.log();
	linphone::Peer peer(0, 0, "", linphone::Peer::lockWait, kLinphoneMicrophone);
	ASSERT_TRUE(peer.started()) << "linphonec did not start: " << peer.error();
	ASSERT_TRUE(e2e::registerLinphone(peer, registrar.domain())) << registrar.log();

	CallsAndAnswers run;
	callAndAnswer(registrar, peer, peer.rtpPort(), "127.0.0.1:" + std::to_string(stun->port()), "", run);
	if (IsSkipped() || HasFatalFailure())
		return;
	EXPECT_NE(run.log.find("call: media-nat 'stun' established"), std::string::npos) << run.log;
	EXPECT_EQ(run.log.find("stun: no mapped address"), std::string::npos) << run.log;
	// The state's own audio services: the profile applied at start and the
	// devices handed to the engine before the call.
	EXPECT_NE(run.log.find("Mic gain updated ("), std::string::npos) << run.log;
	EXPECT_NE(run.log.find("Activating devices (pre-call)"), std::string::npos) << run.log;
}

// A STUN server that cannot be found or does not answer stops no call: each
// call goes out, or is answered, with the local address after at most a
// second's wait, and says so once in the log. With no STUN server at all (an
// empty "stun =") the calls use the local address without a word.
TEST(ProgramWithTheEngine, CallsAndAnswersLinphoneWhenTheStunServerIsOfNoUse)
{
	if (!e2e::SipProxy::installed() || !linphone::installed() || !RtpWatch::installed())
		GTEST_SKIP() << "peer missing: kamailio, linphonec or tshark";
	TempDir kamailioDir;
	e2e::SipProxy registrar(kamailioDir, free_udp_port());
	ASSERT_TRUE(registrar.ready()) << registrar.log();
	linphone::Peer peer(
		0, 0, "", linphone::Peer::lockWait, kLinphoneMicrophone, linphone::Peer::Options{.log = true});
	ASSERT_TRUE(peer.started()) << "linphonec did not start: " << peer.error();
	ASSERT_TRUE(e2e::registerLinphone(peer, registrar.domain())) << registrar.log();

	// A socket that takes STUN requests and never answers.
	QUdpSocket silent;
	ASSERT_TRUE(silent.bind(QHostAddress::LocalHost, 0));
	// Names are asked of a name server on loopback that does not answer,
	// never of the machine's own.
	const std::string noNameServer =
		"dns_mode=custom\ndns_servers=127.0.0.1:" + std::to_string(free_udp_port()) + "\n";
	const struct {
		const char *what;
		std::string stun;
		std::string moreIni;
		bool stunUsed; // one warning per call, else no STUN at all
	} cases[] = {
		{"a name that does not resolve", "stun.invalid:3478", "[sip]\n" + noNameServer, true},
		{"an address that does not answer", "127.0.0.1:" + std::to_string(silent.localPort()), "", true},
		{"no STUN server", "", "", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		CallsAndAnswers run;
		callAndAnswer(registrar, peer, peer.rtpPort(), c.stun, c.moreIni, run);
		if (IsSkipped() || HasFatalFailure())
			return;
		// One warning per call, each after a wait of at most 2 s.
		std::vector<long> waits;
		const std::string mark = "stun: no mapped address from STUN server ";
		for (auto at = run.log.find(mark); at != std::string::npos; at = run.log.find(mark, at + 1)) {
			const auto after = run.log.find(" after ", at);
			ASSERT_NE(after, std::string::npos) << run.log.substr(at, 200);
			waits.push_back(std::stol(run.log.substr(after + 7)));
		}
		EXPECT_EQ(waits.size(), c.stunUsed ? 2u : 0u) << run.log;
		for (long ms : waits)
			EXPECT_LE(ms, 2000) << run.log;
		if (!c.stunUsed) {
			EXPECT_EQ(run.log.find("media-nat 'stun'"), std::string::npos) << run.log;
		}
	}
}

// SIGTERM and SIGINT to the registered program: it quits through the event
// loop, stops the engine and exits with 0 (not killed by the signal). Its
// start registered the line without a failure on the way.
TEST(ProgramWithTheEngine, TermAndInterruptSignalsStopTheEngineAndExitCleanly)
{
	if (!e2e::SipProxy::installed())
		GTEST_SKIP() << "peer missing: kamailio";
	TempDir kamailioDir;
	e2e::SipProxy registrar(kamailioDir, free_udp_port());
	ASSERT_TRUE(registrar.ready()) << registrar.log();
	const struct {
		int signo;
		const char *logged;
	} cases[] = {{SIGTERM, "Quitting on SIGTERM"}, {SIGINT, "Quitting on SIGINT"}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.logged);
		// No call is made: the STUN server is never asked.
		ProgramHome home(registrar.domain(), 9);
		REQUIRE_PROGRAM_PULSE(home);
		QProcess program;
		home.start(program, {});
		ASSERT_TRUE(program.waitForStarted(5000));
		const bool registered =
			wait_until([&] { return home.log().find("(a): 200 OK") != std::string::npos; }, 20000);
		ASSERT_EQ(::kill(static_cast<pid_t>(program.processId()), c.signo), 0);
		const bool ended = program.waitForFinished(15000);
		if (!ended)
			program.kill();
		EXPECT_TRUE(registered) << home.log() << registrar.log();
		ASSERT_TRUE(ended) << home.log();
		EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << program.readAll().toStdString();
		EXPECT_EQ(program.exitCode(), 0);
		const std::string log = home.log();
		// The start-up resets no transport under the line's first REGISTER.
		EXPECT_EQ(log.find("Resource busy"), std::string::npos) << log;
		EXPECT_NE(log.find("Registration attempt (startup) accounts=1 targets=1 reset_transports=no"),
			std::string::npos)
			<< log;
		EXPECT_EQ(log.find("Engine reset transports"), std::string::npos) << log;
		const auto quitting = log.find(c.logged);
		ASSERT_NE(quitting, std::string::npos) << log;
		EXPECT_NE(log.find("Engine stopped", quitting), std::string::npos) << log;
	}
}

// The program alone in a folder, without the engine's module beside it: it
// says so in its log and in the registration chip, keeps its window and
// quits cleanly.
TEST(ProgramWithTheEngine, WithoutItsEngineModuleItSaysSoAndKeepsItsWindow)
{
	ProgramHome home("example.invalid", 9);
	REQUIRE_PROGRAM_PULSE(home);
	TempDir folder;
	const std::filesystem::path binary = std::filesystem::path(folder.path()) / "rovuzo";
	std::error_code ec;
	std::filesystem::create_hard_link(ROVUZO_BINARY, binary, ec);
	if (ec)
		std::filesystem::copy_file(ROVUZO_BINARY, binary, ec);
	ASSERT_FALSE(ec) << ec.message();
	const std::string socket = home.path() + "/run/control";
	home.setVariable(QStringLiteral("ROVUZO_TEST_CONTROL_SOCKET"), QString::fromStdString(socket));
	QProcess program;
	home.start(program, {}, QString::fromStdString(binary.string()));
	ASSERT_TRUE(program.waitForStarted(5000));
	ProgramControl control;
	ASSERT_TRUE(control.connect(socket)) << home.log();
	std::string shown;
	EXPECT_TRUE(control.waitFor("text\tregistrationChip", [&](const std::string &text) {
		shown = text;
		return text == "No SIP engine: its module could not be loaded";
	})) << shown;
	const std::string missing = (binary.parent_path() / "librovuzo_engine.so").string();
	EXPECT_NE(home.log().find("The SIP engine could not be loaded: cannot load " + missing), std::string::npos)
		<< home.log();
	EXPECT_EQ(program.state(), QProcess::Running);
	::kill(static_cast<pid_t>(program.processId()), SIGTERM);
	const bool ended = program.waitForFinished(15000);
	if (!ended)
		program.kill();
	ASSERT_TRUE(ended) << home.log();
	EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << program.readAll().toStdString();
	EXPECT_EQ(program.exitCode(), 0);
}

// Kamailio as the line's registrar and the program's SIP port held by
// another program, on both families or on IPv4 only.
class ProgramWithATakenSipPort : public ::testing::Test {
protected:
	using Family = engine_test::PortHolder::Family;

	// Starts the program on the held port; the caller returns when the test
	// was skipped or failed here.
	void start(Family family)
	{
		if (!e2e::SipProxy::installed())
			GTEST_SKIP() << "peer missing: kamailio";
		registrar_ = std::make_unique<e2e::SipProxy>(kamailioDir_, free_udp_port());
		ASSERT_TRUE(registrar_->ready()) << registrar_->log();
		holder_ = std::make_unique<engine_test::PortHolder>(SOCK_DGRAM, port_, family);
		ASSERT_TRUE(holder_->held()) << port_;
		home_ = std::make_unique<ProgramHome>(
			registrar_->domain(), 9, "[sip]\nsip_port=" + std::to_string(port_) + "\n");
		REQUIRE_PROGRAM_PULSE(*home_);
		home_->setVariable("ROVUZO_TEST_CONTROL_SOCKET", QString::fromStdString(control()));
		home_->start(program_, {});
		ASSERT_TRUE(program_.waitForStarted(5000));
	}
	// SIGTERM; whether the program ended by itself.
	bool stop()
	{
		if (program_.state() == QProcess::NotRunning)
			return true;
		::kill(static_cast<pid_t>(program_.processId()), SIGTERM);
		if (program_.waitForFinished(15000))
			return true;
		program_.kill();
		program_.waitForFinished(5000);
		return false;
	}
	void TearDown() override { stop(); }
	std::string log() const { return home_->log(); }
	std::string control() const { return home_->path() + "/run/control"; }
	bool registered(long withinMs) const
	{
		return wait_until([&] { return log().find("(a): 200 OK") != std::string::npos; }, withinMs);
	}

	// The program's SIP port, and the next one for its TLS listener.
	const std::uint16_t port_ = free_sip_port();
	TempDir kamailioDir_;
	std::unique_ptr<e2e::SipProxy> registrar_;
	std::unique_ptr<engine_test::PortHolder> holder_;
	std::unique_ptr<ProgramHome> home_;
	QProcess program_;
};

// A SIP port held by another program when the program starts: the program
// says which port and transport is taken, keeps trying with the registration
// back-off (30 to 60 s for the first retry), and once the port is free the
// line registers.
TEST_F(ProgramWithATakenSipPort, ASipPortTakenAtStartIsNamedAndTheLineRegistersOnceItIsFree)
{
	start(Family::both);
	if (IsSkipped() || HasFatalFailure())
		return;
	const std::string words =
		"SIP port " + std::to_string(port_) + " (UDP) is in use by another program; Rovuzo keeps trying";
	const bool named =
		wait_until([&] { return log().find("SIP port unavailable: " + words) != std::string::npos; }, 20000);
	EXPECT_TRUE(named) << log();
	EXPECT_EQ(log().find("(a): 200 OK"), std::string::npos) << log();

	holder_->release();
	const auto freed = std::chrono::steady_clock::now();
	const bool lineRegistered = named && registered(90000);
	std::cout << "registered "
		  << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - freed).count()
		  << " s after the port was freed\n";
	const bool ended = stop();
	EXPECT_TRUE(lineRegistered) << log() << registrar_->log();
	EXPECT_NE(log().find("SIP port free again: starting the SIP stack"), std::string::npos) << log();
	ASSERT_TRUE(ended) << log();
	EXPECT_EQ(program_.exitCode(), 0);
}

// A SIP port held by another program on IPv4 only: the stack starts on the
// IPv6 addresses, and the line, whose registrar is an IPv4 address, says in
// the main window which port is taken and where.
class ProgramWithASipPortTakenOnIpv4Only : public ProgramWithATakenSipPort {
protected:
	// Starts the program and waits for the line to name the port; the
	// caller returns when the test was skipped or failed here.
	void startUntilTheLineNamesThePort()
	{
		start(Family::ipv4Only);
		if (IsSkipped() || HasFatalFailure())
			return;
		const bool reported =
			wait_until([&] { return log().find("SIP port unavailable: ") != std::string::npos; }, 20000);
		ASSERT_TRUE(reported) << log();
		if (log().find("SIP port unavailable: " + which() + " is in use") != std::string::npos)
			GTEST_SKIP()
				<< "environment missing: an IPv6 address besides loopback for the stack to start on";
		ASSERT_TRUE(window_.connect(control())) << log();
		EXPECT_TRUE(window_.waitFor("text\tregistrationChip",
			[&](const std::string &t) {
				chip_ = t;
				return t.starts_with(which() + " on ") &&
				       t.ends_with(" is in use by another program; Rovuzo keeps trying");
			}))
			<< chip_ << "\n"
			<< log();
		EXPECT_EQ(log().find("(a): 200 OK"), std::string::npos) << log();
	}
	// The chip no longer names the port.
	bool chipCleared()
	{
		return window_.waitFor("text\tregistrationChip", [&](const std::string &t) {
			chip_ = t;
			return !t.starts_with(which() + " on ");
		});
	}
	std::string which() const { return "SIP port " + std::to_string(port_) + " (UDP)"; }

	ProgramControl window_;
	std::string chip_;
};

// Once the port is free, one Reconnect registers the line.
TEST_F(ProgramWithASipPortTakenOnIpv4Only, OneReconnectRegistersTheLineOnceThePortIsFree)
{
	startUntilTheLineNamesThePort();
	if (IsSkipped() || HasFatalFailure())
		return;
	holder_->release();
	ASSERT_EQ(window_.ask("click\tmenuReconnect"), "ok");
	EXPECT_TRUE(registered(30000)) << log();
	EXPECT_EQ(occurrences(log(), "Reconnect requested ("), 1u) << log();
	EXPECT_TRUE(chipCleared()) << chip_;
}

// Once the port is free the line registers by itself: the engine's next try
// of the port, 30 to 60 s after the line was last refused, finds it free.
TEST_F(ProgramWithASipPortTakenOnIpv4Only, TheLineRegistersByItselfOnceThePortIsFree)
{
	startUntilTheLineNamesThePort();
	if (IsSkipped() || HasFatalFailure())
		return;
	holder_->release();
	// The first try finds it free unless the window took over 30 s to say
	// so; the second comes 60 to 120 s after the first.
	EXPECT_TRUE(registered(190000)) << log();
	EXPECT_NE(log().find("SIP port free again: resetting the SIP transports"), std::string::npos) << log();
	EXPECT_EQ(occurrences(log(), "Reconnect requested ("), 0u) << log();
	EXPECT_TRUE(chipCleared()) << chip_;
}

// A sound server that has stopped answering (SIGSTOP) holds neither the
// start nor the quit: the program's window is up and its line registers
// within 5 s of the start, it says it goes on without audio devices, and it
// quits on SIGTERM within 5 s. A sanitizer build starts about twice as
// slowly, and is given twice the time.
TEST(ProgramWithTheEngine, ASoundServerThatStopsAnsweringHoldsNeitherStartNorQuit)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
	constexpr long bound = 10000;
#else
	constexpr long bound = 5000;
#endif
	if (!e2e::SipProxy::installed())
		GTEST_SKIP() << "peer missing: kamailio";
	TempDir kamailioDir;
	e2e::SipProxy registrar(kamailioDir, free_udp_port());
	ASSERT_TRUE(registrar.ready()) << registrar.log();
	ProgramHome home(registrar.domain(), 9);
	REQUIRE_PROGRAM_PULSE(home);
	const pid_t pulse = home.pulsePid();
	ASSERT_GT(pulse, 0);
	ASSERT_EQ(::kill(pulse, SIGSTOP), 0);
	// The server answers again before it is stopped for good.
	struct Resume {
		pid_t pid;
		~Resume() { ::kill(pid, SIGCONT); }
	} resume{pulse};

	using Clock = std::chrono::steady_clock;
	const auto began = Clock::now();
	QProcess program;
	home.start(program, {});
	ASSERT_TRUE(program.waitForStarted(5000));
	const bool up =
		wait_until([&] { return home.log().find("Start-up finished after ") != std::string::npos; }, 2 * bound);
	const auto upAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
	const bool registered =
		wait_until([&] { return home.log().find("(a): 200 OK") != std::string::npos; }, 2 * bound);
	const auto registeredAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);

	const auto quitAt = Clock::now();
	::kill(static_cast<pid_t>(program.processId()), SIGTERM);
	const bool ended = program.waitForFinished(15000);
	const auto quitTook = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - quitAt);
	if (!ended)
		program.kill();
	const std::string log = home.log();
	std::cout << "window up after " << upAfter.count() << " ms, registered after " << registeredAfter.count()
		  << " ms, quit took " << quitTook.count() << " ms\n";
	EXPECT_TRUE(up) << log;
	EXPECT_LE(upAfter.count(), bound) << log;
	EXPECT_TRUE(registered) << log;
	EXPECT_LE(registeredAfter.count(), bound) << log;
	EXPECT_NE(log.find("Sound server not answering: going on without audio devices"), std::string::npos) << log;
	ASSERT_TRUE(ended) << log;
	EXPECT_LE(quitTook.count(), bound) << log;
	// A crash at quit (a sanitizer's report ends in an abort) shows what
	// the program wrote last.
	const std::string out = program.readAll().toStdString();
	const std::string outEnd = out.size() > 6000 ? out.substr(out.size() - 6000) : out;
	EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << "signal " << program.exitCode() << "\n" << outEnd;
	EXPECT_EQ(program.exitCode(), 0) << outEnd;
	EXPECT_NE(log.find("Engine stopped"), std::string::npos) << log;
}

// Run twice by ctest: on a private bus with gnome-keyring (the password moves
// into the keyring) and on one without any Secret Service (the password stays
// in config.ini). Either way the line registers with it at every start.
TEST(ProgramKeyring, ThePasswordSurvivesRestartsAndTheLineRegisters)
{
	const bool keyring = qEnvironmentVariableIsSet("ROVUZO_SECRET_TEST_KEYRING");
	const bool bareBus = qEnvironmentVariableIsSet("ROVUZO_SECRET_TEST_BARE_BUS");
	if (qEnvironmentVariableIsSet("ROVUZO_SECRET_TEST_SKIP"))
		GTEST_SKIP() << qgetenv("ROVUZO_SECRET_TEST_SKIP").toStdString();
	if (!keyring && !bareBus)
		GTEST_SKIP() << "runs elsewhere: needs a private session bus: run through run_with_keyring.sh or "
				"run_with_bare_bus.sh";
	if (!e2e::SipProxy::installed())
		GTEST_SKIP() << "peer missing: kamailio";
	TempDir kamailioDir;
	e2e::SipProxy registrar(kamailioDir, free_udp_port(), "s3cret");
	ASSERT_TRUE(registrar.ready()) << registrar.log();
	ProgramHome home(registrar.domain(), 9, "password=s3cret\n");
	REQUIRE_PROGRAM_PULSE(home);
	home.useSessionBus(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"));
	for (int start = 1; start <= 3; ++start) {
		SCOPED_TRACE("start " + std::to_string(start));
		QProcess program;
		const std::size_t before = occurrences(home.log(), "(a): 200 OK");
		const auto began = std::chrono::steady_clock::now();
		home.start(program, {});
		ASSERT_TRUE(program.waitForStarted(5000));
		const bool registered =
			wait_until([&] { return occurrences(home.log(), "(a): 200 OK") > before; }, 20000);
		const auto took =
			std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
		std::cout << "start " << start << ": registered after " << took.count() << " ms\n";
		::kill(static_cast<pid_t>(program.processId()), SIGTERM);
		if (!program.waitForFinished(15000))
			program.kill();
		ASSERT_TRUE(registered) << home.log() << registrar.log();
		const std::string ini = home.configuration();
		if (keyring) {
			EXPECT_EQ(ini.find("password"), std::string::npos) << ini;
		} else {
			EXPECT_NE(ini.find("password=s3cret"), std::string::npos) << ini;
			EXPECT_EQ(home.configurationMode(), 0600u);
			EXPECT_NE(home.log().find("the password stays in config.ini"), std::string::npos) << home.log();
		}
	}
}

// A config.ini cut part-way through, at a start with gnome-keyring, for the
// line whose id a first start gives ("default"): the damaged start deletes
// no password from the keyring, and once the good file is back the line
// registers with the password it kept.
TEST(ProgramKeyring, ADamagedConfigurationLeavesThePasswordInTheKeyring)
{
	if (qEnvironmentVariableIsSet("ROVUZO_SECRET_TEST_SKIP"))
		GTEST_SKIP() << qgetenv("ROVUZO_SECRET_TEST_SKIP").toStdString();
	if (!qEnvironmentVariableIsSet("ROVUZO_SECRET_TEST_KEYRING"))
		GTEST_SKIP() << "runs elsewhere: needs gnome-keyring on a private session bus: run through "
				"run_with_keyring.sh";
	if (!e2e::SipProxy::installed())
		GTEST_SKIP() << "peer missing: kamailio";
	TempDir kamailioDir;
	e2e::SipProxy registrar(kamailioDir, free_udp_port(), "s3cret");
	ASSERT_TRUE(registrar.ready()) << registrar.log();
	ProgramHome home(registrar.domain(), 9, "password=s3cret\n");
	REQUIRE_PROGRAM_PULSE(home);
	home.useSessionBus(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"));
	{
		std::string ini = home.configuration();
		for (const auto &[from, to] : {std::pair<std::string, std::string>{"order=a\n", "order=default\n"},
			     {"selected=a\n", "selected=default\n"}, {"[account.a]", "[account.default]"}}) {
			const auto at = ini.find(from);
			ASSERT_NE(at, std::string::npos) << from << " in " << ini;
			ini.replace(at, from.size(), to);
		}
		home.writeConfiguration(ini);
	}
	const auto run = [&](const char *what, bool mustRegister) {
		SCOPED_TRACE(what);
		QProcess program;
		const std::size_t before = occurrences(home.log(), "(default): 200 OK");
		const std::size_t started = occurrences(home.log(), "Start-up finished after ");
		home.start(program, {});
		ASSERT_TRUE(program.waitForStarted(5000));
		const bool up = wait_until(
			[&] { return occurrences(home.log(), "Start-up finished after ") > started; }, 20000);
		const bool registered =
			mustRegister &&
			wait_until([&] { return occurrences(home.log(), "(default): 200 OK") > before; }, 20000);
		::kill(static_cast<pid_t>(program.processId()), SIGTERM);
		if (!program.waitForFinished(15000))
			program.kill();
		ASSERT_TRUE(up) << home.log();
		if (mustRegister) {
			ASSERT_TRUE(registered) << home.log() << registrar.log();
		}
	};
	ASSERT_NO_FATAL_FAILURE(run("first start", true));
	const std::string good = home.configuration();
	ASSERT_EQ(good.find("password"), std::string::npos) << "the password is in the keyring: " << good;
	ASSERT_NE(good.find("[account.default]"), std::string::npos) << good;

	// Cut in the middle of a line, half-way through the file, and junk after.
	home.writeConfiguration(good.substr(0, good.size() / 2) + "\n\x01\xfe\xff[\n");
	ASSERT_NO_FATAL_FAILURE(run("damaged start", false));
	EXPECT_NE(home.log().find("Config damaged lines="), std::string::npos) << home.log();

	home.writeConfiguration(good);
	ASSERT_NO_FATAL_FAILURE(run("good file back", true));
}

// On a bus without any Secret Service, with no password in config.ini: the
// program logs that the line's password could not be read, and the server
// refuses the line. (The words the window shows for the refusal last until
// the next registration report, which may follow within milliseconds; the
// application state's tests check them.)
TEST(ProgramKeyring, ALineWhosePasswordCouldNotBeReadSaysSoAndIsRefused)
{
	if (qEnvironmentVariableIsSet("ROVUZO_SECRET_TEST_SKIP"))
		GTEST_SKIP() << qgetenv("ROVUZO_SECRET_TEST_SKIP").toStdString();
	if (!qEnvironmentVariableIsSet("ROVUZO_SECRET_TEST_BARE_BUS"))
		GTEST_SKIP() << "runs elsewhere: needs a private session bus without a Secret Service: run through "
				"run_with_bare_bus.sh";
	if (!e2e::SipProxy::installed())
		GTEST_SKIP() << "peer missing: kamailio";
	TempDir kamailioDir;
	e2e::SipProxy registrar(kamailioDir, free_udp_port(), "s3cret");
	ASSERT_TRUE(registrar.ready()) << registrar.log();
	ProgramHome home(registrar.domain(), 9);
	REQUIRE_PROGRAM_PULSE(home);
	home.useSessionBus(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"));
	QProcess program;
	home.start(program, {});
	ASSERT_TRUE(program.waitForStarted(5000));
	const bool refused =
		wait_until([&] { return home.log().find("(a): 401 Unauthorized") != std::string::npos; }, 20000);
	::kill(static_cast<pid_t>(program.processId()), SIGTERM);
	if (!program.waitForFinished(15000))
		program.kill();
	const std::string log = home.log();
	EXPECT_TRUE(refused) << log << registrar.log();
	EXPECT_NE(log.find("Could not read the password of line \"a\" from the keyring: Secret Service unavailable"),
		std::string::npos)
		<< log;
}

} // namespace
} // namespace rovuzo::ui

#endif
