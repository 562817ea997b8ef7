// The real program driven through its main window, as a person would (typing,
// keys and clicks through its test control socket), against linphone's
// client through Kamailio: calls placed from the dial field with Return and
// with the Call button, with sound both ways; digits sent from the pad during
// a call; the question how to place a second call, its saved answer and its
// conference choice; an attended transfer, a conference and a blind transfer
// from their sheets; answering a waiting call and resuming a held one, after
// which only that call hears the program; how calls end, in the journal's
// records and its window's words; Quit during a call, and right after a
// hang-up.
#ifdef ROVUZO_PROGRAM_HAS_ENGINE

#include "../../../../base/tests/nat_peers.h"
#include "audio_tap.h"
#include "engine_harness.h"
#include "journal/journal_window_support.h"
#include "linphone_peer.h"
#include "program_control.h"
#include "program_home.h"
#include "sip_proxy_peer.h"
#include "ui_support.h"

#include <rovuzo/app/journal/call_journal_call.h>
#include <rovuzo/app/journal/journal_window_rules.h>
#include <rovuzo/core/journal/call_journal.h>
#include <rovuzo/ui/journal/journal_window.h>
#include <rovuzo/ui/shell/test_control.h>

#include <QDir>
#include <QLabel>
#include <QListView>
#include <QProcess>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <initializer_list>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

namespace rovuzo::ui {
namespace {

using engine_test::free_udp_port;
using engine_test::TempDir;
using test::spinUntil;

// The tone each side plays into its microphone.
constexpr double kProgramTone = 1200, kFirstTone = 1700, kSecondTone = 2300;
// The users the two linphone clients run as: each needs its own (one
// daemon per user), and neither waits for other tests' clients.
constexpr uid_t kFirstUid = 47061, kSecondUid = 47062;

// Asks `holds` every quarter second until it is true or `ms` pass.
template <typename Holds>
bool poll(Holds holds, int ms)
{
	const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
	for (;;) {
		if (holds())
			return true;
		if (std::chrono::steady_clock::now() >= until)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(250));
	}
}

std::string tail(const std::string &text, std::size_t n = 6000)
{
	return text.size() > n ? text.substr(text.size() - n) : text;
}

// A linphone client registered under a number, answering by itself, playing
// its tone into its microphone and recording what it hears.
struct User {
	std::string number;
	uid_t uid = 0;
	double tone = 0;
	std::unique_ptr<linphone::Peer> peer;
	std::unique_ptr<ToneSource> speaks;
	std::unique_ptr<SourceTap> hears;

	// linphone's list of its calls.
	std::string calls() const
	{
		std::string out;
		peer->generic("calls", &out);
		return out;
	}
	// In a call whose media runs, with `other` in the list when given.
	bool talking(const std::string &other = {}) const
	{
		const std::string c = calls();
		return c.find("StreamsRunning") != std::string::npos &&
		       (other.empty() || c.find(other) != std::string::npos);
	}
	bool idle() const { return calls().find("No active call") != std::string::npos; }
	bool paused() const { return calls().find("Paused") != std::string::npos; }
	bool ended() const { return peer->daemonPid() == 0; }
	// Whether its log shows a BYE received and answered 200 after it.
	bool answeredBye() const
	{
		const std::string log = peer->log();
		const auto bye = log.rfind("\nBYE sip:");
		return bye != std::string::npos && log.find("SIP/2.0 200 Ok", bye) != std::string::npos;
	}
	// For failure messages: the call list, whether the daemon still runs and
	// the end of its log.
	std::string state() const
	{
		return "linphone " + number + " (daemon " + std::to_string(peer->daemonPid()) + "): " + calls() +
		       "its log ends:\n" + tail(peer->log(), 4000) + "\n";
	}
};

// A callee on a loopback TCP port that takes one connection, reads the
// INVITE and resets the connection.
class ResettingCallee {
public:
	ResettingCallee()
	{
		fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof a;
		if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0 ||
			::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
			return;
		port_ = ntohs(a.sin_port);
		thread_ = std::thread([this] {
			pollfd p{fd_, POLLIN, 0};
			if (::poll(&p, 1, 30000) != 1)
				return;
			const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
			if (c < 0)
				return;
			std::string got;
			char buf[4096];
			pollfd q{c, POLLIN, 0};
			while (got.find("\r\n\r\n") == std::string::npos && ::poll(&q, 1, 10000) == 1) {
				const ssize_t n = ::read(c, buf, sizeof buf);
				if (n <= 0)
					break;
				got.append(buf, static_cast<std::size_t>(n));
			}
			const linger hard{1, 0};
			::setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
			::close(c);
			reset_ = got.rfind("INVITE ", 0) == 0;
		});
	}
	~ResettingCallee()
	{
		if (thread_.joinable())
			thread_.join();
		if (fd_ >= 0)
			::close(fd_);
	}
	std::uint16_t port() const { return port_; }
	// Waits for the connection to be reset; whether an INVITE came first.
	bool reset()
	{
		if (thread_.joinable())
			thread_.join();
		return reset_;
	}

private:
	int fd_ = -1;
	std::uint16_t port_ = 0;
	bool reset_ = false;
	std::thread thread_;
};

class ProgramWindow : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (!e2e::SipProxy::installed() || !linphone::installed() || !natpeer::Coturn::installed())
			GTEST_SKIP() << "peer missing: kamailio, linphonec or turnserver";
		registrar_ = std::make_unique<e2e::SipProxy>(kamailioDir_, free_udp_port());
		ASSERT_TRUE(registrar_->ready()) << registrar_->log();
		// The line's STUN server, as in the program's call test: the media
		// addresses offered are the mapped loopback ones. coturn moves to
		// another port when its port is taken.
		stun_ = std::make_unique<natpeer::Coturn>(
			"127.0.0.1", 0, std::vector<std::string>{}, nullptr, natpeer::Coturn::stun_only_conf());
		ASSERT_TRUE(stun_->ready()) << stun_->error();
	}

	void TearDown() override
	{
		if (program_.state() != QProcess::NotRunning) {
			program_.terminate();
			if (!program_.waitForFinished(15000))
				program_.kill();
			program_.waitForFinished(5000);
		}
		if (HasFailure() && home_)
			std::cout << "program log:\n" << tail(home_->log(), 20000) << "\n";
	}

	// A linphone client for `number` on the registrar.
	void addUser(User &u, const std::string &number, uid_t uid, double tone)
	{
		u.number = number;
		u.uid = uid;
		u.tone = tone;
		u.peer = std::make_unique<linphone::Peer>(0, 0, "", linphone::Peer::lockWait, kLinphoneMicrophone,
			linphone::Peer::Options{.uid = uid, .log = true});
		ASSERT_TRUE(u.peer->started()) << "linphonec did not start: " << u.peer->error();
		ASSERT_TRUE(e2e::registerLinphone(*u.peer, registrar_->domain(), number)) << registrar_->log();
		const std::string dir = tapDir_.path() + "/" + number;
		std::filesystem::create_directories(dir);
		u.speaks = std::make_unique<ToneSource>(dir, "feed", tone, 600, u.peer->environment());
		u.hears = std::make_unique<SourceTap>(dir, "test_out.monitor", u.peer->environment());
	}

	// Both linphone users, then the program with `moreIni`.
	void twoUsersAndProgram(const std::string &moreIni)
	{
		ASSERT_NO_FATAL_FAILURE(addUser(first_, "2001", kFirstUid, kFirstTone));
		if (IsSkipped())
			return;
		ASSERT_NO_FATAL_FAILURE(addUser(second_, "2002", kSecondUid, kSecondTone));
		if (IsSkipped())
			return;
		ASSERT_NO_FATAL_FAILURE(startProgram(moreIni));
	}

	// The program with its control socket, registered on the registrar.
	void startProgram(const std::string &moreIni)
	{
		home_ = std::make_unique<ProgramHome>(
			registrar_->domain(), "127.0.0.1:" + std::to_string(stun_->port()), moreIni + kProfileIni);
		REQUIRE_PROGRAM_PULSE(*home_);
		const std::string h = home_->path();
		const std::string socket = h + "/run/control";
		home_->setVariable(
			QString::fromLatin1(TestControl::environmentVariable), QString::fromStdString(socket));
		speaks_ = std::make_unique<ToneSource>(h, "program_feed", kProgramTone, 600, home_->environment());
		hears_ = std::make_unique<SourceTap>(h, "program_out.monitor", home_->environment());
		home_->start(program_, {});
		ASSERT_TRUE(program_.waitForStarted(5000));
		ASSERT_TRUE(control_.connect(socket)) << home_->log();
		ASSERT_TRUE(poll([&] { return home_->log().find("(a): 200 OK") != std::string::npos; }, 20000))
			<< home_->log() << registrar_->log();
	}

	std::string ask(const std::string &request) { return control_.ask(request); }

	// Empties a field with Backspace, as a person would.
	void clearField(const std::string &path)
	{
		for (int i = 0; i < 128; ++i) {
			const auto text = control_.value("text\t" + path);
			ASSERT_TRUE(text) << path;
			if (text->empty())
				return;
			ASSERT_EQ(ask("key\t" + path + "\tBackspace"), "ok");
		}
		FAIL() << path << " did not empty";
	}

	enum class Submit { returnKey, callButton };
	// Types the number into the dial field and places the call.
	void dial(const std::string &number, Submit submit)
	{
		ASSERT_NO_FATAL_FAILURE(clearField("dialField"));
		ASSERT_EQ(ask("type\tdialField\t" + number), "ok");
		ASSERT_EQ(control_.value("text\tdialField"), number);
		ASSERT_EQ(ask(submit == Submit::returnKey ? "key\tdialField\tReturn" : "click\tcallButton"), "ok");
	}

	// The names of the live call cards.
	std::vector<std::string> cards()
	{
		std::vector<std::string> out;
		std::istringstream in(control_.value("names\tcallCard:").value_or(""));
		for (std::string name; in >> name;)
			out.push_back(name);
		return out;
	}
	// The card that shows `number`, "" when none does.
	std::string cardOf(const std::string &number)
	{
		for (const auto &card : cards())
			if (control_.value("texts\t" + card).value_or("").find(number) != std::string::npos)
				return card;
		return {};
	}
	std::string allCards()
	{
		std::string out;
		for (const auto &card : cards())
			out += card + ": " + control_.value("texts\t" + card).value_or("?") + "\n";
		return out;
	}
	// Clicks a control of a card's row; only the focused call's card shows
	// its controls (another card keeps its row hidden), so the card is
	// clicked first if need be.
	void onCard(const std::string &number, const std::string &control)
	{
		std::string path;
		ASSERT_NO_FATAL_FAILURE(offeredOnCard(number, control, path));
		ASSERT_EQ(ask("click\t" + path), "ok") << allCards();
	}
	// Waits until the card's control is shown and can be clicked; its path
	// in `path`.
	void offeredOnCard(const std::string &number, const std::string &control, std::string &path)
	{
		std::string card;
		ASSERT_TRUE(poll([&] { return !(card = cardOf(number)).empty(); }, 10000)) << number << "\n"
											   << allCards();
		path = card + "/action:" + control;
		auto offered = [&] {
			return control_.value("state\t" + path).value_or("").rfind("visible=1 enabled=1", 0) == 0;
		};
		if (!offered()) {
			ASSERT_EQ(ask("click\t" + card), "ok");
		}
		ASSERT_TRUE(poll(offered, 10000)) << path << "\n" << allCards();
	}
	// The journal file's calls, and its records but audio-quality ones as text.
	std::pair<CallJournalCallMap, std::string> journal()
	{
		CallJournalCallMap calls;
		std::string records;
		std::ifstream file(home_->path() + "/data/Rovuzo/call_journal.jsonl");
		for (std::string line; std::getline(file, line);) {
			if (line.empty())
				continue;
			const CallJournalEvent e = call_journal::decodeLine(line);
			foldJournalEvent(e, calls, {});
			if (e.kind() != CallJournalEventKind::audioQuality)
				records += line + "\n";
		}
		return {calls, records};
	}
	// Waits, as a person would, for the window to show the call connected
	// (its card says so and the field has given up its focus to the pad).
	void shownConnected(const std::string &number)
	{
		EXPECT_TRUE(poll(
			[&] {
				const std::string card = cardOf(number);
				return !card.empty() &&
				       control_.value("texts\t" + card).value_or("").find("Connected") !=
					       std::string::npos &&
				       control_.value("text\tpadHeading") == "DTMF key";
			},
			10000))
			<< allCards() << ask("text\tpadHeading");
	}
	// Calls the first user from the dial field and waits until the call is up
	// and the window shows it connected.
	void callFirstUser()
	{
		ASSERT_NO_FATAL_FAILURE(dial("2001", Submit::returnKey));
		ASSERT_TRUE(poll([&] { return first_.talking(); }, 30000)) << first_.state();
		shownConnected("2001");
	}
	bool sheetShown(const std::string &kind)
	{
		return control_.value("state\tsheet:" + kind).value_or("").rfind("visible=1", 0) == 0;
	}

	// Waits for each side to hear the other's tone in at least five 100 ms
	// windows after the marks.
	struct Marks {
		std::size_t program, user;
	};
	Marks marks(const User &u) const { return {hears_->position(), u.hears->position()}; }
	void expectSoundBothWays(const User &u, Marks since, const std::string &what)
	{
		int atUser = 0, atProgram = 0;
		const bool heard = poll(
			[&] {
				atUser = u.hears->toneWindows(kProgramTone, since.user);
				atProgram = hears_->toneWindows(u.tone, since.program);
				return atUser >= 5 && atProgram >= 5;
			},
			45000);
		std::cout << what << ": the program's tone at " << u.number << " in " << atUser
			  << " windows, theirs at the program in " << atProgram << "\n";
		EXPECT_TRUE(heard) << what << "\n" << soundLines(u);
	}
	// linphone's log lines about its sound devices.
	static std::string soundLines(const User &u)
	{
		std::istringstream in(u.peer->log());
		std::string out;
		for (std::string line; std::getline(in, line) && out.size() < 6000;)
			if (line.find("ulse") != std::string::npos || line.find("soundcard") != std::string::npos ||
				line.find("capture") != std::string::npos)
				out += line + "\n";
		return out;
	}

	enum class Remember { no, yes };
	// With a call connected, dials 2002, waits for the question how to place
	// it (grabbed when `grab` is given), answers `policy` and places it.
	void callSecondThroughSheet(const std::string &policy, Remember remember, const std::string &grab = {})
	{
		ASSERT_NO_FATAL_FAILURE(dial("2002", Submit::returnKey));
		ASSERT_TRUE(poll([&] { return sheetShown("outgoingCallPolicy"); }, 10000));
		if (!grab.empty()) {
			EXPECT_EQ(ask("grab\tsheet:outgoingCallPolicy\t" + grabPath(grab)), "ok");
		}
		EXPECT_FALSE(second_.talking()) << "the call went out before the answer";
		ASSERT_EQ(ask("click\tsheet:outgoingCallPolicy/policy:" + policy), "ok");
		if (remember == Remember::yes) {
			ASSERT_EQ(ask("click\tsheet:outgoingCallPolicy/rememberPolicy"), "ok");
		}
		ASSERT_EQ(ask("click\tsheet:outgoingCallPolicy/placeCall"), "ok");
		ASSERT_TRUE(poll([&] { return second_.talking(); }, 30000)) << second_.state();
	}

	// Waits until each user has no call once the program hung up. linphone's
	// daemon has ended in CI while tearing down its side of a call, after it
	// had answered the program's BYE. That is the peer's failure, not the
	// program's: the user is started again for the rest of the test.
	void awaitHungUp(std::initializer_list<User *> users)
	{
		const auto done = [&] {
			return std::all_of(
				users.begin(), users.end(), [](const User *u) { return u->ended() || u->idle(); });
		};
		ASSERT_TRUE(poll(done, 20000)) << [&] {
			std::string out;
			for (const User *u : users)
				out += u->state();
			return out;
		}();
		for (User *u : users) {
			if (!u->ended())
				continue;
			ASSERT_TRUE(u->answeredBye()) << "ended before the BYE was answered: " << u->state();
			std::cout << "linphone " << u->number
				  << "'s daemon ended after answering the BYE; started again\n";
			const std::string number = u->number;
			const uid_t uid = u->uid;
			const double tone = u->tone;
			u->hears.reset();
			u->speaks.reset();
			u->peer.reset();
			ASSERT_NO_FATAL_FAILURE(addUser(*u, number, uid, tone));
		}
	}

	// Calls 1 (to 2001) and 2 (to 2002) are joined: the program logs
	// `request` and each user hears the other through it. Then both are hung
	// up.
	void expectConferenceThenHangUp(const std::string &what, const std::string &request)
	{
		EXPECT_TRUE(poll([&] { return home_->log().find(request) != std::string::npos; }, 10000)) << what;
		const auto fromFirst = first_.hears->position(), fromSecond = second_.hears->position();
		int firstHearsSecond = 0, secondHearsFirst = 0;
		const bool heard = poll(
			[&] {
				firstHearsSecond = first_.hears->toneWindows(kSecondTone, fromFirst);
				secondHearsFirst = second_.hears->toneWindows(kFirstTone, fromSecond);
				return firstHearsSecond >= 5 && secondHearsFirst >= 5;
			},
			45000);
		std::cout << what << ": 2002's tone at 2001 in " << firstHearsSecond << " windows, 2001's at 2002 in "
			  << secondHearsFirst << "\n";
		EXPECT_TRUE(heard) << what << "\n" << allCards();
		ASSERT_NO_FATAL_FAILURE(onCard("2002", "Hang Up"));
		ASSERT_NO_FATAL_FAILURE(onCard("2001", "Hang Up"));
		ASSERT_NO_FATAL_FAILURE(awaitHungUp({&first_, &second_}));
		ASSERT_TRUE(poll([&] { return cards().empty(); }, 10000)) << allCards();
	}

	// The user calls the program and its popup's Answer is clicked.
	void callInAndAnswer(User &u)
	{
		const std::string before = control_.value("names\tincomingCallPanel:").value_or("");
		std::string said;
		ASSERT_EQ(u.peer->generic("call sip:alice@" + registrar_->domain(), &said), 0) << said;
		std::string panel;
		ASSERT_TRUE(poll(
			[&] {
				std::istringstream in(control_.value("names\tincomingCallPanel:").value_or(""));
				for (std::string name; in >> name;)
					if (name.rfind("incomingCallPanel:", 0) == 0 &&
						before.find(name) == std::string::npos) {
						panel = name;
						return true;
					}
				return false;
			},
			20000))
			<< u.state() << registrar_->log();
		ASSERT_EQ(ask("click\t" + panel + "/answer"), "ok") << panel;
		ASSERT_TRUE(poll([&] { return u.talking(); }, 30000)) << u.state();
	}

	// With `live` talking and `held` paused by the program, the program's
	// tone reaches `live` and not `held`, and `live`'s tone reaches the
	// program.
	void expectOnlyTheLiveCallHearsTheProgram(const User &live, const User &held, const std::string &what)
	{
		ASSERT_TRUE(poll([&] { return held.paused(); }, 10000)) << what << "\n" << held.state();
		// Half a second past the hold, so that no sound still on its way
		// when it took effect is counted.
		const std::size_t heldFrom = held.hears->position() + kTapRate / 2;
		ASSERT_TRUE(poll([&] { return held.hears->position() >= heldFrom; }, 10000)) << what;
		const Marks since = marks(live);
		expectSoundBothWays(live, since, what);
		// Two seconds at the held side at least, however soon the live
		// side heard the program.
		EXPECT_TRUE(poll([&] { return held.hears->position() >= heldFrom + 2 * kTapRate; }, 10000)) << what;
		const int atHeld = held.hears->toneWindows(kProgramTone, heldFrom);
		const std::size_t heard = held.hears->position() - heldFrom;
		std::cout << what << ": the program's tone at the held " << held.number << " in " << atHeld
			  << " windows of " << heard * 10 / kTapRate << "\n";
		EXPECT_EQ(atHeld, 0) << what << ": the held " << held.number << " hears the program\n" << held.state();
	}

	static std::string grabPath(const std::string &name)
	{
		QDir().mkpath(QStringLiteral(ROVUZO_GRAB_DIR));
		return QDir(QStringLiteral(ROVUZO_GRAB_DIR))
			.filePath(QString::fromStdString(name + ".png"))
			.toStdString();
	}

	TempDir kamailioDir_, tapDir_;
	std::unique_ptr<natpeer::Coturn> stun_;
	std::unique_ptr<e2e::SipProxy> registrar_;
	User first_, second_;
	std::unique_ptr<ProgramHome> home_;
	std::unique_ptr<ToneSource> speaks_;
	std::unique_ptr<SourceTap> hears_;
	QProcess program_;
	ProgramControl control_;
};

TEST_F(ProgramWindow, CallsFromTheDialFieldAndTheCallButtonWithSoundBothWaysAndSendsPadDigits)
{
	ASSERT_NO_FATAL_FAILURE(addUser(first_, "2001", kFirstUid, kFirstTone));
	if (IsSkipped())
		return;
	ASSERT_NO_FATAL_FAILURE(startProgram(""));
	if (IsSkipped())
		return;

	// The number typed into the dial field, then Return.
	auto since = marks(first_);
	ASSERT_NO_FATAL_FAILURE(dial("2001", Submit::returnKey));
	ASSERT_TRUE(poll([&] { return first_.talking(); }, 30000)) << first_.state();
	expectSoundBothWays(first_, since, "called with Return");

	// With the call up the field gives up its focus and the pad sends
	// DTMF, which linphone receives as telephone events.
	ASSERT_TRUE(control_.waitFor("text\tpadHeading", [](const std::string &t) { return t == "DTMF key"; }))
		<< ask("text\tpadHeading") << " " << ask("state\tdialField");
	for (const char *key : {"1", "#", "5"}) {
		ASSERT_EQ(ask(std::string("click\tpadKey:") + key), "ok") << key;
		std::this_thread::sleep_for(std::chrono::milliseconds(400));
	}
	const auto received = [&] {
		const std::string log = first_.peer->log();
		const auto one = log.find("Receiving dtmf 1.");
		const auto hash = log.find("Receiving dtmf #.", one == std::string::npos ? 0 : one);
		const auto five = log.find("Receiving dtmf 5.", hash == std::string::npos ? 0 : hash);
		return one != std::string::npos && hash != std::string::npos && five != std::string::npos;
	};
	EXPECT_TRUE(poll(received, 10000)) << "linphone did not receive 1, # and 5 in order";

	// Hang Up on the call's card.
	ASSERT_NO_FATAL_FAILURE(onCard("2001", "Hang Up"));
	ASSERT_NO_FATAL_FAILURE(awaitHungUp({&first_}));
	ASSERT_TRUE(poll([&] { return cards().empty(); }, 10000)) << allCards();

	// The same number again, with the Call button.
	since = marks(first_);
	ASSERT_NO_FATAL_FAILURE(dial("2001", Submit::callButton));
	ASSERT_TRUE(poll([&] { return first_.talking(); }, 30000)) << first_.state();
	expectSoundBothWays(first_, since, "called with the Call button");
	// The main window during a call, for the README.
	EXPECT_TRUE(poll([&] { return !cardOf("2001").empty(); }, 10000)) << allCards();
	EXPECT_EQ(ask("resize\tMainWindow\t1000\t900"), "ok");
	// The program lays the window out again in its own time.
	std::this_thread::sleep_for(std::chrono::seconds(1));
	EXPECT_TRUE(control_.waitFor("texts\t" + cardOf("2001"), [](const std::string &t) {
		return t.find("00:00") == std::string::npos;
	})) << allCards();
	EXPECT_EQ(ask("grab\tMainWindow\t" + grabPath("program-main-window-call")), "ok");

	// linphone hangs up; the card goes.
	first_.peer->generic("terminate");
	EXPECT_TRUE(poll([&] { return cards().empty(); }, 20000)) << allCards();
}

TEST_F(ProgramWindow, AsksHowToPlaceASecondCallSavesTheAnswerAndJoinsTheCallsByAttendedTransfer)
{
	ASSERT_NO_FATAL_FAILURE(twoUsersAndProgram(""));
	if (IsSkipped())
		return;

	ASSERT_NO_FATAL_FAILURE(callFirstUser());

	// Calling while connected asks how; the answer holds the first call and
	// is saved as the default.
	ASSERT_NO_FATAL_FAILURE(callSecondThroughSheet("holdExisting", Remember::yes, "program-new-call-policy-sheet"));
	EXPECT_TRUE(poll([&] { return first_.paused(); }, 10000)) << first_.state();
	EXPECT_TRUE(poll(
		[&] {
			return home_->configuration().find("new_outgoing_call_policy=holdExisting") !=
			       std::string::npos;
		},
		10000))
		<< home_->configuration();
	EXPECT_FALSE(sheetShown("outgoingCallPolicy"));

	// Attended transfer from the second call's card to the first: the two
	// users talk to each other and the program's calls end.
	ASSERT_NO_FATAL_FAILURE(onCard("2002", "Attended Transfer\u2026"));
	ASSERT_TRUE(poll([&] { return sheetShown("transfer"); }, 10000));
	EXPECT_EQ(ask("choose\tsheet:transfer/callChoice\t2001").rfind("ok", 0), 0u);
	EXPECT_EQ(ask("grab\tsheet:transfer\t" + grabPath("program-attended-transfer-sheet")), "ok");
	ASSERT_EQ(ask("click\tsheet:transfer/transferCall"), "ok");
	EXPECT_TRUE(poll([&] { return first_.talking("2002") || second_.talking("2001"); }, 30000))
		<< first_.state() << second_.state();
	EXPECT_TRUE(poll([&] { return cards().empty(); }, 30000)) << allCards();
	EXPECT_TRUE(first_.talking() && second_.talking()) << first_.state() << second_.state();
}

TEST_F(ProgramWindow, MergesTwoCallsIntoAConferenceAndBlindTransfersACall)
{
	// The saved answer: keep both calls active, no question.
	ASSERT_NO_FATAL_FAILURE(twoUsersAndProgram("[calls]\nnew_outgoing_call_policy=parallel\n"));
	if (IsSkipped())
		return;

	ASSERT_NO_FATAL_FAILURE(callFirstUser());
	ASSERT_NO_FATAL_FAILURE(dial("2002", Submit::returnKey));
	ASSERT_TRUE(poll([&] { return second_.talking(); }, 30000)) << second_.state();
	EXPECT_FALSE(sheetShown("outgoingCallPolicy"));
	EXPECT_FALSE(first_.paused()) << first_.state();

	// Merge from the first call's card with the second: each user hears the
	// other through the program.
	ASSERT_NO_FATAL_FAILURE(onCard("2001", "Merge\u2026"));
	ASSERT_TRUE(poll([&] { return sheetShown("merge"); }, 10000));
	EXPECT_EQ(ask("choose\tsheet:merge/callChoice\t2002").rfind("ok", 0), 0u);
	EXPECT_EQ(ask("grab\tsheet:merge\t" + grabPath("program-merge-sheet")), "ok");
	ASSERT_EQ(ask("click\tsheet:merge/mergeCalls"), "ok");
	ASSERT_NO_FATAL_FAILURE(expectConferenceThenHangUp("merged from the sheet", "Merge request ids=[1, 2]"));

	// Blind transfer of a call to the second user, typed into the sheet.
	ASSERT_NO_FATAL_FAILURE(dial("2001", Submit::returnKey));
	ASSERT_TRUE(poll([&] { return first_.talking(); }, 30000)) << first_.state();
	ASSERT_NO_FATAL_FAILURE(onCard("2001", "Blind Transfer\u2026"));
	ASSERT_TRUE(poll([&] { return sheetShown("transfer"); }, 10000));
	ASSERT_NO_FATAL_FAILURE(clearField("sheet:transfer/transferTarget"));
	ASSERT_EQ(ask("type\tsheet:transfer/transferTarget\t2002"), "ok");
	EXPECT_EQ(ask("grab\tsheet:transfer\t" + grabPath("program-blind-transfer-sheet")), "ok");
	ASSERT_EQ(ask("click\tsheet:transfer/transferCall"), "ok");
	EXPECT_TRUE(poll([&] { return first_.talking("2002") && second_.talking(); }, 30000))
		<< first_.state() << second_.state();
	EXPECT_TRUE(poll([&] { return cards().empty(); }, 30000)) << allCards();
}

TEST_F(ProgramWindow, ConferencesTheCallsWhenTheQuestionHowToPlaceASecondCallSaysSo)
{
	ASSERT_NO_FATAL_FAILURE(twoUsersAndProgram(""));
	if (IsSkipped())
		return;

	ASSERT_NO_FATAL_FAILURE(callFirstUser());

	// "Conference calls", not saved: once the second call connects the
	// program bridges the two (the waiting conference, not a merge request).
	ASSERT_NO_FATAL_FAILURE(callSecondThroughSheet("conference", Remember::no));
	EXPECT_FALSE(sheetShown("outgoingCallPolicy"));
	ASSERT_NO_FATAL_FAILURE(
		expectConferenceThenHangUp("conferenced from the question", "Conference bridging calls ids=[1, 2]"));
	EXPECT_EQ(home_->configuration().find("new_outgoing_call_policy=conference"), std::string::npos)
		<< home_->configuration();
}

// Answering a waiting call holds the connected one; resuming the held call
// holds the other. The tone played into the program's microphone reaches
// only the call that is not held.
TEST_F(ProgramWindow, AnsweringAWaitingCallOrResumingAHeldOneLeavesOnlyThatCallHearingTheProgram)
{
	ASSERT_NO_FATAL_FAILURE(twoUsersAndProgram("[calls]\nincoming_policy=manual\n"));
	if (IsSkipped())
		return;

	const auto since = marks(first_);
	ASSERT_NO_FATAL_FAILURE(callInAndAnswer(first_));
	expectSoundBothWays(first_, since, "the first call answered");

	// The second call waits; Answer on its popup holds the first.
	ASSERT_NO_FATAL_FAILURE(callInAndAnswer(second_));
	ASSERT_NO_FATAL_FAILURE(expectOnlyTheLiveCallHearsTheProgram(second_, first_, "the waiting call answered"));

	// Resume on the held call's card holds the answered one.
	ASSERT_NO_FATAL_FAILURE(onCard("2001", "Resume"));
	ASSERT_TRUE(poll([&] { return first_.talking(); }, 20000)) << first_.state();
	ASSERT_NO_FATAL_FAILURE(expectOnlyTheLiveCallHearsTheProgram(first_, second_, "the held call resumed"));

	ASSERT_NO_FATAL_FAILURE(onCard("2001", "Hang Up"));
	ASSERT_NO_FATAL_FAILURE(onCard("2002", "Hang Up"));
	ASSERT_NO_FATAL_FAILURE(awaitHungUp({&first_, &second_}));
}

// How calls end, each through the program's engine with SIPp or linphone as
// the far end: the end fields the journal records and the words its window
// shows for them.
TEST_F(ProgramWindow, EachCallEndIsRecordedAndShownInItsOwnWords)
{
	if (!engine_test::sipp_installed())
		GTEST_SKIP() << "peer missing: sipp";
	ASSERT_NO_FATAL_FAILURE(addUser(first_, "2001", kFirstUid, kFirstTone));
	if (IsSkipped())
		return;
	ASSERT_NO_FATAL_FAILURE(startProgram("[calls]\nincoming_policy=manual\n"));
	if (IsSkipped())
		return;
	const std::string domain = registrar_->domain();
	const std::string dir = tapDir_.path();
	// The far end's BYE with a Reason header: the answering callee's
	// scenario with one more line.
	{
		std::string text = engine_test::read_file(engine_test::scenario("uas_answer_hangup.xml"));
		const std::string bye = "CSeq: 2 BYE\n";
		const auto at = text.find(bye);
		ASSERT_NE(at, std::string::npos);
		text.insert(at + bye.size(), "      Reason: Q.850;cause=16;text=\"Normal call clearing\"\n");
		std::ofstream(dir + "/uas_answer_hangup_reason.xml") << text;
	}
	// No answer: the callee rings, then gives up with 408.
	{
		std::string text = engine_test::read_file(ROVUZO_SOURCE_DIR "/tests/interop/sipp/uas_busy.xml");
		const auto at = text.find("486 Busy Here");
		ASSERT_NE(at, std::string::npos);
		text.replace(at, 13, "408 Request Timeout");
		const auto ringing = text.find("</send>");
		text.insert(ringing + 7, "\n  <pause milliseconds=\"1500\"/>");
		std::ofstream(dir + "/uas_ring_408.xml") << text;
	}

	enum class Peer { sippCallee, sippCaller, linphoneCaller, tcpReset };
	enum class Then { nothing, ourHangUp, answerThenTheyHangUp, theyGiveUp };
	struct Row {
		const char *what;
		Peer peer;
		std::string scenario;
		Then then;
		const char *words;
		// The recorded end's initiator and method, taken from a BYE; "" for
		// none.
		const char *initiator;
		const char *method;
		std::int64_t statusCode;
		std::int64_t q850Cause = 0; // the Reason header's cause, 0 for none
	};
	const Row rows[] = {
		{"the far end's BYE", Peer::sippCallee, engine_test::scenario("uas_answer_hangup.xml"), Then::nothing,
			"The other side hung up", "remote", "BYE", 0},
		{"the far end's BYE with a Reason header", Peer::sippCallee, dir + "/uas_answer_hangup_reason.xml",
			Then::nothing, "The other side hung up", "remote", "BYE", 0, 16},
		{"our hang-up", Peer::sippCallee, engine_test::scenario("uas_answer.xml"), Then::ourHangUp,
			"You hung up", "local", "BYE", 0},
		{"486 from the callee", Peer::sippCallee, ROVUZO_SOURCE_DIR "/tests/interop/sipp/uas_busy.xml",
			Then::nothing, "Busy (486)", "", "", 486},
		{"no answer: 408 after ringing", Peer::sippCallee, dir + "/uas_ring_408.xml", Then::nothing,
			"No answer in time", "", "", 408},
		{"the caller's CANCEL", Peer::sippCaller, engine_test::scenario("uac_odd_cancel.xml"), Then::nothing,
			"The caller cancelled", "", "", 0},
		{"a TCP reset of the INVITE's connection", Peer::tcpReset, "", Then::nothing,
			"Transport failure: Connection reset by peer [54]", "", "", 0},
		{"linphone's BYE", Peer::linphoneCaller, "", Then::answerThenTheyHangUp, "The other side hung up",
			"remote", "BYE", 0},
		{"linphone gives up ringing", Peer::linphoneCaller, "", Then::theyGiveUp, "The caller cancelled", "",
			"", 0},
	};

	std::set<std::string> known;
	std::vector<std::pair<const Row *, std::string>> ended; // row and call id
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		const std::string name = "row" + std::to_string(ended.size());
		std::unique_ptr<engine_test::Process> sipp;
		const std::uint16_t port = free_udp_port();
		const auto sippLog = [&] {
			return engine_test::read_file(dir + "/" + name + ".log") +
			       engine_test::read_file(dir + "/" + name + "_err.log");
		};
		if (row.peer == Peer::sippCallee || row.peer == Peer::sippCaller) {
			std::vector<std::string> args{"/usr/bin/sipp", "-sf", row.scenario, "-i", "127.0.0.1", "-p",
				std::to_string(port), "-mp", std::to_string(free_udp_port()), "-m", "1", "-timeout",
				"30s", "-nostdin", "-trace_err", "-error_file", dir + "/" + name + "_err.log"};
			if (row.peer == Peer::sippCaller) {
				for (const char *a : {"-s", "alice", "-key", "rel", "X-No: 1"})
					args.emplace_back(a);
				args.push_back(domain);
			}
			sipp = std::make_unique<engine_test::Process>(args, dir + "/" + name + ".log");
		}
		std::unique_ptr<ResettingCallee> resetting;
		switch (row.peer) {
		case Peer::tcpReset:
			resetting = std::make_unique<ResettingCallee>();
			ASSERT_TRUE(resetting->port()) << "no TCP port for the callee";
			ASSERT_NO_FATAL_FAILURE(
				dial("sip:callee@127.0.0.1:" + std::to_string(resetting->port()) + ";transport=tcp",
					Submit::returnKey));
			break;
		case Peer::sippCallee:
			ASSERT_TRUE(poll(
				[&] {
					return QProcess::execute(QStringLiteral("sh"),
						       {QStringLiteral("-c"),
							       QStringLiteral("ss -Hlun 'sport = :%1' | grep -q .")
								       .arg(port)}) == 0;
				},
				10000))
				<< sippLog();
			ASSERT_NO_FATAL_FAILURE(
				dial("sip:callee@127.0.0.1:" + std::to_string(port), Submit::returnKey));
			break;
		case Peer::sippCaller:
			break;
		case Peer::linphoneCaller: {
			std::string said;
			ASSERT_EQ(first_.peer->generic("call sip:alice@" + domain, &said), 0) << said;
			ASSERT_TRUE(
				poll([&] { return !control_.value("names\tincomingCallPanel:").value_or("").empty(); },
					20000))
				<< first_.state();
			if (row.then == Then::answerThenTheyHangUp) {
				const std::string panel = control_.value("names\tincomingCallPanel:").value_or("");
				ASSERT_EQ(ask("click\t" + panel.substr(0, panel.find(' ')) + "/answer"), "ok") << panel;
				ASSERT_TRUE(poll([&] { return first_.talking(); }, 30000)) << first_.state();
			}
			// linphone's "terminate" takes its current call, which can still
			// be the one before while a late retransmission of its 200 is
			// around: ask again.
			bool gone = false;
			for (int attempt = 0; attempt < 3 && !gone; ++attempt) {
				EXPECT_EQ(first_.peer->generic("terminate", &said), 0) << said;
				gone = poll([&] { return cards().empty(); }, 7000);
			}
			ASSERT_TRUE(gone) << allCards() << first_.state();
			break;
		}
		}
		if (row.then == Then::ourHangUp) {
			ASSERT_TRUE(poll([&] { return !cardOf("callee").empty(); }, 20000)) << allCards() << sippLog();
			ASSERT_TRUE(control_.waitFor("texts\t" + cardOf("callee"),
				[](const std::string &t) { return t.find("Connected") != std::string::npos; }))
				<< allCards() << sippLog();
			ASSERT_NO_FATAL_FAILURE(onCard("callee", "Hang Up"));
		}
		// The call's end is journalled.
		std::string id, records;
		ASSERT_TRUE(poll(
			[&] {
				auto [calls, text] = journal();
				records = text;
				for (const auto &[callId, call] : calls)
					if (!known.count(callId) && call.endedAt) {
						id = callId;
						return true;
					}
				return false;
			},
			30000))
			<< records << sippLog() << tail(home_->log());
		known.insert(id);
		ended.emplace_back(&row, id);
		if (sipp) {
			EXPECT_EQ(sipp->wait_exit(20000), 0) << sippLog();
		}
		if (resetting) {
			EXPECT_TRUE(resetting->reset()) << "no INVITE came over TCP";
		}
		ASSERT_TRUE(poll([&] { return cards().empty(); }, 10000)) << allCards();
		ASSERT_TRUE(poll([&] { return first_.idle() || first_.ended(); }, 10000)) << first_.state();
	}

	// The recorded end fields and the words, and the words in the journal
	// window over the program's file.
	const auto [calls, records] = journal();
	const std::filesystem::path file = home_->path() + "/data/Rovuzo/call_journal.jsonl";
	test::JournalOfFile ofFile(file);
	auto &store = ofFile.store;
	ASSERT_TRUE(spinUntil([&] { return store->calls().size() >= ended.size(); })) << records;
	JournalWindow window(ofFile.windowServices());
	window.resize(980, 720);
	window.show();
	auto *list = window.list();
	ASSERT_TRUE(spinUntil([&] { return list->model()->rowCount() == static_cast<int>(ended.size()); }));
	for (const auto &[row, id] : ended) {
		SCOPED_TRACE(row->what);
		const CallJournalCall &call = calls.at(id);
		std::string callRecords;
		for (const auto &e : call.events)
			if (e.kind() != CallJournalEventKind::audioQuality)
				callRecords += call_journal::encodeLine(e);
		EXPECT_EQ(journal_window::callEndText(call).value_or("(none)"), row->words) << callRecords;
		EXPECT_EQ(call.endInitiator.value_or(""), row->initiator) << callRecords;
		EXPECT_EQ(call.endMethod.value_or(""), row->method) << callRecords;
		if (row->statusCode) {
			EXPECT_EQ(call.endStatusCode.value_or(0), row->statusCode) << callRecords;
		}
		const auto end = std::find_if(call.events.begin(), call.events.end(), [](const CallJournalEvent &e) {
			return e.kind() == CallJournalEventKind::callState && e.state == "disconnected";
		});
		ASSERT_NE(end, call.events.end()) << callRecords;
		EXPECT_EQ(end->endQ850Cause.value_or(0), row->q850Cause) << callRecords;
		// Selected in the window, its detail says the words.
		int at = -1;
		for (int i = 0; i < list->model()->rowCount(); ++i)
			if (list->model()->index(i, 0).data(JournalCallModel::CallIdRole).toString().toStdString() ==
				id)
				at = i;
		ASSERT_GE(at, 0) << id;
		list->setCurrentIndex(list->model()->index(at, 0));
		const QString words = QString::fromUtf8(row->words);
		EXPECT_TRUE(spinUntil([&] {
			for (auto *label : window.findChildren<QLabel *>(QString(), Qt::FindChildrenRecursively))
				if (label->isVisibleTo(&window) && label->text() == words)
					return true;
			return false;
		})) << callRecords;
	}
	test::saveGrab(window, QStringLiteral("journal-window-call-ends"));
}

// Rovuzo > Quit during a call asks first; Cancel keeps the call, "End Calls
// and Quit" hangs it up, waits for linphone's answer to the BYE and the
// program exits cleanly.
TEST_F(ProgramWindow, QuitDuringACallAsksThenEndsTheCallAndExits)
{
	ASSERT_NO_FATAL_FAILURE(addUser(first_, "2001", kFirstUid, kFirstTone));
	if (IsSkipped())
		return;
	ASSERT_NO_FATAL_FAILURE(startProgram(""));
	if (IsSkipped())
		return;
	ASSERT_NO_FATAL_FAILURE(callFirstUser());

	// The menu command waits in the question's own loop, so it goes out on
	// a second connection of its own.
	const std::string socket = home_->path() + "/run/control";
	auto quit = [socket] {
		ProgramControl other;
		return other.connect(socket) ? other.ask("click\tmenuQuit") : std::string("no connection");
	};
	const auto asked = [&] {
		return control_.value("texts\tquitQuestion").value_or("").find("End 1 call and quit?") !=
		       std::string::npos;
	};
	auto first = std::async(std::launch::async, quit);
	ASSERT_TRUE(poll(asked, 10000)) << ask("texts\tquitQuestion");
	ASSERT_EQ(ask("key\tquitQuestion\tEscape"), "ok");
	EXPECT_EQ(first.get(), "ok");
	EXPECT_EQ(program_.state(), QProcess::Running);
	EXPECT_TRUE(first_.talking()) << first_.state();

	// Two seconds talking at least, for the journal's duration.
	std::this_thread::sleep_for(std::chrono::seconds(2));
	const std::size_t mark = home_->log().size();
	auto second = std::async(std::launch::async, quit);
	ASSERT_TRUE(poll(asked, 10000)) << ask("texts\tquitQuestion");
	// The program may be gone before it answers the click.
	ask("click\tquitEndCalls");
	second.wait();
	ASSERT_TRUE(program_.waitForFinished(15000)) << home_->log().substr(mark);
	EXPECT_EQ(program_.exitStatus(), QProcess::NormalExit);
	EXPECT_EQ(program_.exitCode(), 0);
	const std::string log = home_->log().substr(mark);
	const auto hungUp = log.find("Engine hangup call ");
	EXPECT_NE(hungUp, std::string::npos) << log;
	// linphone answers the BYE at once. When the answer comes after the
	// program first counts its ending sessions, it waits for it and says so,
	// ending with none left well before the cap; when it comes before, there
	// is nothing to wait for. Either way the engine stops after the answer.
	const auto answered = log.find("BYE from=", hungUp);
	EXPECT_NE(answered, std::string::npos) << log;
	// (The quit's wait for the line's un-REGISTER has a line of its own.)
	if (const auto waited = log.find(" being ended: ", hungUp); waited != std::string::npos) {
		const auto begin = log.rfind('\n', waited);
		const std::string line = log.substr(begin == std::string::npos ? 0 : begin + 1,
			log.find('\n', waited) - (begin == std::string::npos ? 0 : begin + 1));
		EXPECT_NE(line.find("Quit waited "), std::string::npos) << line;
		EXPECT_NE(line.find("1 session being ended: none left"), std::string::npos) << line;
	}
	EXPECT_NE(log.find("Engine stopped", answered), std::string::npos) << log;

	// The journal has the call's end, as the quit ended it, and its time
	// talking: the engine's own report of the end came too late to be handled.
	const auto [journaled, records] = journal();
	ASSERT_EQ(journaled.size(), 1u) << records;
	const CallJournalCall &call = journaled.begin()->second;
	ASSERT_TRUE(call.connectedAt && call.endedAt) << records;
	EXPECT_GE(journal_window::connectedSeconds(call), 2) << records;
	EXPECT_EQ(call.endReason, "Ended at quit") << records;
}

// Hang Up on the call's card and Rovuzo > Quit taken in one turn of the
// program's event loop, as a hang-up followed at once by Ctrl+Q: the engine's
// report of the end is not handled before the quit. The journal has the
// call's end once, at the hang-up, with its time talking.
TEST_F(ProgramWindow, HangUpAndQuitAtOnceJournalTheCallsEndOnce)
{
	ASSERT_NO_FATAL_FAILURE(addUser(first_, "2001", kFirstUid, kFirstTone));
	if (IsSkipped())
		return;
	ASSERT_NO_FATAL_FAILURE(startProgram(""));
	if (IsSkipped())
		return;
	ASSERT_NO_FATAL_FAILURE(callFirstUser());
	std::string hangUp;
	ASSERT_NO_FATAL_FAILURE(offeredOnCard("2001", "Hang Up", hangUp));

	// Two seconds talking at least, for the journal's duration.
	std::this_thread::sleep_for(std::chrono::seconds(2));
	const std::size_t mark = home_->log().size();
	ASSERT_TRUE(control_.sendTogether({"click\t" + hangUp, "click\tmenuQuit"}));
	ASSERT_TRUE(program_.waitForFinished(15000)) << home_->log().substr(mark);
	EXPECT_EQ(program_.exitStatus(), QProcess::NormalExit);
	EXPECT_EQ(program_.exitCode(), 0);
	const std::string log = home_->log().substr(mark);
	EXPECT_NE(log.find("Hangup requested call="), std::string::npos) << log;

	const auto [journaled, records] = journal();
	ASSERT_EQ(journaled.size(), 1u) << records;
	const CallJournalCall &call = journaled.begin()->second;
	ASSERT_TRUE(call.connectedAt && call.endedAt) << records;
	EXPECT_GE(journal_window::connectedSeconds(call), 2) << records;
	EXPECT_EQ(std::count_if(call.events.begin(), call.events.end(),
			  [](const CallJournalEvent &e) {
				  return e.kind() == CallJournalEventKind::callState && e.state == "disconnected";
			  }),
		1)
		<< records;
	EXPECT_NO_FATAL_FAILURE(awaitHungUp({&first_}));
}

} // namespace
} // namespace rovuzo::ui

#endif
