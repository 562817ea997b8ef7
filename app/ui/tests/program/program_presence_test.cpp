// The program's state, services and windows in this process with the linked
// engine, against Kamailio as registrar and presence server: an internal
// contact's presence follows what SIPp publishes for it, its subscription
// ends when the contact is removed and is made again after a stack restart,
// and the Status window's Reconnect and route refresh register the line
// again.
#ifdef ROVUZO_PROGRAM_HAS_ENGINE

#include "engine_harness.h"
#include "linphone_peer.h"
#include "sip_proxy_peer.h"
#include "ui_support.h"
#include "window_fixture.h"

#include <rovuzo/app/contacts/contacts_store.h>
#include <rovuzo/app/model/app_neighbours.h>
#include <rovuzo/app/model/user_defaults.h>
#include <rovuzo/core/config/app_paths.h>
#include <rovuzo/ui/calls/incoming_call_popup.h>
#include <rovuzo/ui/contacts/contacts_window.h>
#include <rovuzo/ui/design/design_kit.h>
#include <rovuzo/ui/shell/program_services.h>
#include <rovuzo/ui/status/status_window.h>

#include <QPushButton>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace rovuzo::ui {
namespace {

using engine_test::free_udp_port;
using engine_test::TempDir;
using test::occurrences;
using test::spinUntil;

// The support folder of this process, empty: the one it settled on at its
// first use (the test main's private home), since it is never looked up
// again. Emptied again at the end.
class FreshSupportFolder {
public:
	FreshSupportFolder() : path_(AppPaths::supportDir())
	{
		clear();
		std::filesystem::create_directories(path_);
		::chmod(path_.c_str(), 0700);
	}
	~FreshSupportFolder() { clear(); }
	FreshSupportFolder(const FreshSupportFolder &) = delete;
	FreshSupportFolder &operator=(const FreshSupportFolder &) = delete;
	// A file in it, owner-only, holding `text`.
	void write(const std::string &name, const std::string &text) const
	{
		const std::string file = (path_ / name).string();
		std::ofstream(file) << text;
		::chmod(file.c_str(), 0600);
	}

private:
	void clear() const
	{
		std::error_code ec;
		std::filesystem::remove_all(path_, ec);
	}

	std::filesystem::path path_;
};

// The program's state and services as the program builds them, in a home
// of private folders (the XDG variables of this test process point there),
// with one line "a" (alice) on `domain` and the internal contacts given in
// a fresh support folder.
class LiveProgram {
public:
	LiveProgram(const std::string &domain, const std::string &moreIni, const std::vector<ContactRecord> &contacts)
	    : h_(dir_.path())
	{
		for (const char *d : {"/home", "/data", "/config", "/run"}) {
			std::filesystem::create_directories(h_ + d);
			::chmod((h_ + d).c_str(), 0700);
		}
		::setenv("HOME", (h_ + "/home").c_str(), 1);
		::setenv("XDG_DATA_HOME", (h_ + "/data").c_str(), 1);
		::setenv("XDG_CONFIG_HOME", (h_ + "/config").c_str(), 1);
		// No sound server: the state goes on without audio devices. Sound
		// clients are sent to a socket that never exists, since one looking
		// for the default server makes its folder under XDG_RUNTIME_DIR,
		// and a late one would do so after this home is removed.
		::setenv("XDG_RUNTIME_DIR", (h_ + "/run").c_str(), 1);
		::setenv("PULSE_SERVER", ("unix:" + h_ + "/run/no-server").c_str(), 1);
		support_.write("config.ini",
			"[logging]\nenabled=1\n[sip]\nstun=\n[accounts]\norder=a\nselected=a\n[account.a]\ndomain=" +
				domain + "\nusername=alice\ntransport=0\nrequire_srtp=0\nproxy_mode=off\n" + moreIni);
		support_.write("contacts.json", encodeInternalContactsFile(contacts));

		engine_ = linkedEngine();
		if (!engine_)
			return;
		AppState::Dependencies deps;
		deps.main = main_;
		deps.passwordStore = std::make_shared<test::NoPasswords>();
		deps.configuration = makeAppConfigurationStorage();
		deps.log = makeSharedTextLog();
		// The process-wide log goes on from an earlier program of this
		// process; this one's lines start at its end.
		deps.log->flush();
		logStart_ = engine_test::read_file(AppPaths::logURL().string()).size();
		deps.sounds = std::make_shared<test::NoSounds>();
		deps.audioHardware = std::make_shared<test::NoAudio>();
		deps.presenter = std::make_shared<WindowCallPresenter>();
		auto log = deps.log;
		services_ = makeProgramServices(engine_, [log](std::string_view line) { log->append(line); }, "0.1.0",
			"", {.main = main_, .defaults = std::make_shared<MemoryUserDefaults>()});
		deps.engine = engine_;
		services_.installInto(deps);
		app_ = AppState::create(std::move(deps));
		services_.attach(app_, main_);
		app_->start();
	}
	// The log stays: the process-wide logger keeps its file open, and would
	// write a later program's lines into a removed one.
	~LiveProgram()
	{
		if (app_)
			app_->shutdownForTermination();
	}
	LiveProgram(const LiveProgram &) = delete;
	LiveProgram &operator=(const LiveProgram &) = delete;

	bool up() const { return app_ && services_.contactsStore; }
	AppState &app() const { return *app_; }
	const std::shared_ptr<AppState> &appPointer() const { return app_; }
	ContactsStore &contacts() const { return *services_.contactsStore; }
	const std::shared_ptr<ContactsStore> &contactsPointer() const { return services_.contactsStore; }
	// This program's part of the text log (a test binary writes it to a
	// folder of the run's own).
	std::string log() const
	{
		const std::string all = engine_test::read_file(AppPaths::logURL().string());
		return all.substr(std::min(logStart_, all.size()));
	}
	// Times the line has been registered so far.
	std::size_t registrations() const { return occurrences(log(), "(a): 200 OK"); }

private:
	// First, so that it is emptied once everything else has gone.
	FreshSupportFolder support_;
	TempDir dir_;
	std::string h_;
	std::size_t logStart_ = 0;
	std::shared_ptr<QtMainQueue> main_ = std::make_shared<QtMainQueue>();
	std::shared_ptr<SipEngine> engine_;
	ProgramServices services_;
	std::shared_ptr<AppState> app_;
};

class QuietContactsDesktop final : public ContactsDesktop {
public:
	UnsavedEditsAnswer askUnsavedEdits(QWidget *, const QString &) override { return UnsavedEditsAnswer::cancel; }
	bool confirmRemove(QWidget *, const QString &) override { return true; }
	void openFolder(const QString &) override {}
};

// One PUBLISH of `user`'s state through SIPp; returns the publication's
// tag, empty when it was not answered 200.
std::string publish(const TempDir &dir, std::uint16_t proxyPort, const std::string &user, const std::string &basic,
	const std::string &activity, const std::string &etag)
{
	static int run = 0;
	const std::string logFile = dir.path() + "/publish-" + std::to_string(++run) + ".log";
	const std::vector<std::string> args = {"/usr/bin/sipp", "127.0.0.1:" + std::to_string(proxyPort), "-sf",
		std::string(ROVUZO_SOURCE_DIR) + "/tests/interop/sipp/publish.xml", "-i", "127.0.0.1", "-m", "1",
		"-timeout", "15s", "-timeout_error", "-nostdin", "-key", "user", user, "-key", "basic", basic, "-key",
		"activity", activity, "-key", "if_match", etag.empty() ? "X-Publication: new" : "SIP-If-Match: " + etag,
		"-trace_logs", "-log_file", logFile};
	sipp::Process sipp(args, dir.path() + "/sipp-" + std::to_string(run) + ".out");
	if (sipp.wait_exit(20000) != 0)
		return {};
	const std::string logged = engine_test::read_file(logFile);
	const auto at = logged.find("etag=");
	if (at == std::string::npos)
		return {};
	std::string tag = logged.substr(at + 5, logged.find('\n', at) - at - 5);
	tag.erase(0, tag.find_first_not_of(" \t"));
	tag.erase(tag.find_last_not_of(" \t\r") + 1);
	return tag;
}

// An internal contact watching `user` (a bare user name, so the line's
// domain completes it).
ContactRecord watching(const std::string &id, const std::string &name, const std::string &user, bool presence)
{
	ContactRecord r;
	r.id = id;
	r.displayName = name;
	r.sipURIs = {"sip:" + user + "@example.invalid"};
	r.presence = ContactPresenceConfig{.enabled = presence, .target = user};
	return r;
}

ContactRecord bob(bool presence)
{
	return watching("bob-1", "Bob Presence", "bob", presence);
}

std::optional<ContactPresenceState> presenceOf(ContactsStore &store, const std::string &contactId)
{
	const auto states = store.presenceStateByContactId.get();
	const auto it = states.find(contactId);
	return it == states.end() ? std::nullopt : std::optional(it->second);
}

// The line is registered (the start-up resets no transport, so nothing is
// left to settle).
bool registeredAndSettled(const LiveProgram &program)
{
	return spinUntil([&] { return program.registrations() >= 1; }, std::chrono::seconds(20));
}

// Kamailio as registrar and presence server on a port of its own, and the
// program with line "a" against it; skipped when a peer is missing.
template <class Param>
class AtKamailioPresence : public ::testing::TestWithParam<Param> {
protected:
	void SetUp() override
	{
		if (!e2e::SipProxy::installed() || !e2e::SipProxy::hasPresence() || !engine_test::sipp_installed())
			GTEST_SKIP() << "peer missing: kamailio with its presence modules, or sipp";
		proxy_.emplace(dir_, 0, std::string(), e2e::SipProxy::Inside{}, false, true);
		ASSERT_TRUE(proxy_->ready()) << proxy_->log();
	}
	// Starts the program with these settings and internal contacts; false
	// (a failure of the test) when it did not come up.
	bool startProgram(const std::string &moreIni, const std::vector<ContactRecord> &contacts)
	{
		program_.emplace(proxy_->domain(), moreIni, contacts);
		EXPECT_TRUE(program_->up());
		return program_->up();
	}
	const TempDir &dir() const { return dir_; }
	std::uint16_t port() const { return proxy_->port(); }
	e2e::SipProxy &proxy() { return *proxy_; }
	LiveProgram &program() { return *program_; }

private:
	TempDir dir_;
	std::optional<e2e::SipProxy> proxy_;
	std::optional<LiveProgram> program_;
};

// Bob's states as SIPp publishes them through Kamailio reach the contacts
// store and the contacts window; switching presence off ends the
// subscription and clears the state. Presence is either on from the start
// (the start-up resets no transport, so Kamailio holds one subscription for
// Bob, none left on a dropped transport) or switched on once the line is
// registered.
class ProgramPresenceStates : public AtKamailioPresence<bool> {};

TEST_P(ProgramPresenceStates, AContactsPublishedStatesReachTheContactsWindow)
{
	const bool onAtStart = GetParam();
	ASSERT_TRUE(startProgram(
		std::string("[contacts]\ninternal_presence_enabled=") + (onAtStart ? "1" : "0") + "\n", {bob(true)}));
	const TempDir &dir = this->dir();
	const std::uint16_t port = this->port();
	e2e::SipProxy &proxy = this->proxy();
	LiveProgram &program = this->program();
	ContactsStore &contacts = program.contacts();
	// Every state the store is told of, in order.
	std::vector<ContactPresenceState> seen;
	Cancellable watch = contacts.presenceStateByContactId.subscribe([&](const auto &states) {
		if (const auto it = states.find("bob-1");
			it != states.end() && (seen.empty() || seen.back() != it->second))
			seen.push_back(it->second);
	});
	const auto state = [&] { return presenceOf(contacts, "bob-1"); };
	const std::string subscribed = "Engine presence subscribe accId=1 event=presence target=sip:bob@";
	ASSERT_TRUE(registeredAndSettled(program)) << program.log() << proxy.log();
	if (!onAtStart)
		program.app().setInternalContactsPresenceEnabled(true, "test");
	// Nothing is published yet: Kamailio's first NOTIFY says nothing. The
	// log is written behind the state, so both are waited for.
	ASSERT_TRUE(spinUntil([&] { return state().has_value() && occurrences(program.log(), subscribed) >= 1; },
		std::chrono::seconds(20)))
		<< program.log() << proxy.log();

	ContactsWindow window({.store = program.contactsPointer(),
		.app = program.appPointer(),
		.desktop = std::make_shared<QuietContactsDesktop>()});
	window.resize(900, 640);
	window.show();
	window.loadDraft("bob-1");
	QCoreApplication::processEvents();

	const struct Step {
		const char *name;
		const char *basic;
		const char *activity;
		ContactPresenceState want;
		const char *chip;
	} steps[] = {
		{"online", "open", "", ContactPresenceState::available, "Available"},
		{"busy", "open", "<rpid:on-the-phone/>", ContactPresenceState::busy, "Busy"},
		{"away", "open", "<rpid:away/>", ContactPresenceState::unavailable, "Unavailable"},
		{"online again", "open", "", ContactPresenceState::available, "Available"},
		{"offline", "closed", "", ContactPresenceState::unavailable, "Unavailable"},
	};
	std::string etag;
	for (const auto &s : steps) {
		SCOPED_TRACE(s.name);
		const auto published = std::chrono::steady_clock::now();
		etag = publish(dir, port, "bob", s.basic, s.activity, etag);
		ASSERT_FALSE(etag.empty()) << proxy.log();
		EXPECT_TRUE(spinUntil([&] { return state() == s.want; }, std::chrono::seconds(10)))
			<< program.log() << proxy.log();
		std::cout << s.name << ": state after "
			  << std::chrono::duration_cast<std::chrono::milliseconds>(
				     std::chrono::steady_clock::now() - published)
				     .count()
			  << " ms from the PUBLISH's start\n";
		auto *chip = window.findChild<StatusChip *>(QStringLiteral("contactPresenceChip"));
		EXPECT_TRUE(spinUntil([&] {
			chip = window.findChild<StatusChip *>(QStringLiteral("contactPresenceChip"));
			return chip && chip->look().text == s.chip;
		})) << (chip ? chip->look().text : "no chip");
		if (s.want == ContactPresenceState::busy && !onAtStart)
			test::saveGrab(window, QStringLiteral("contacts-presence-busy"));
	}
	// One subscription for the line, and each change arrived once. Kamailio
	// holds just that one: one initial SUBSCRIBE for Bob, and each PUBLISH
	// notified one target (Kamailio serves in one process, so every NOTIFY
	// of a PUBLISH is logged before it takes the next).
	EXPECT_EQ(occurrences(program.log(), subscribed), 1u) << program.log();
	std::size_t initial = 0;
	std::set<std::string> targets;
	for (const auto &line : proxy.presenceLines()) {
		if (line.starts_with("SUBSCRIBE presentity=bob ") && line.find(" totag=<null> ") != std::string::npos)
			++initial;
		if (line.starts_with("NOTIFY presentity=bob ") && line.find(" state=active") != std::string::npos)
			targets.insert(line.substr(
				line.find(" target=") + 8, line.find(" state=") - line.find(" target=") - 8));
	}
	EXPECT_EQ(initial, 1u) << proxy.log();
	EXPECT_EQ(targets.size(), 1u) << proxy.log();
	const std::vector<ContactPresenceState> expected = {ContactPresenceState::unknown,
		ContactPresenceState::available, ContactPresenceState::busy, ContactPresenceState::unavailable,
		ContactPresenceState::available, ContactPresenceState::unavailable};
	EXPECT_EQ(seen, expected);

	// Presence off: the subscription ends and the state is gone; a later
	// PUBLISH changes nothing.
	program.app().setInternalContactsPresenceEnabled(false, "test");
	EXPECT_TRUE(spinUntil([&] { return !state().has_value(); })) << program.log();
	ASSERT_FALSE(publish(dir, port, "bob", "open", "", etag).empty()) << proxy.log();
	QTest::qWait(1000);
	EXPECT_FALSE(state().has_value());
	EXPECT_EQ(window.findChild<StatusChip *>(QStringLiteral("contactPresenceChip")), nullptr);
}

INSTANTIATE_TEST_SUITE_P(ProgramPresence, ProgramPresenceStates, ::testing::Values(false, true),
	[](const ::testing::TestParamInfo<bool> &i) {
		return i.param ? std::string("PresenceOnAtStart") : std::string("PresenceSwitchedOnLater");
	});

// What becomes of Bob's subscription at Kamailio when he is removed in the
// contacts window (it ends: Kamailio takes an un-SUBSCRIBE and no longer
// notifies him) and when the SIP stack restarts for a codec change (it is
// made again: his next PUBLISH reaches the store and the window). Carol is
// watched throughout and left alone, so her NOTIFYs show that the program
// still hears Kamailio.
struct SubscriptionFate {
	const char *name;
	void (*act)(LiveProgram &, ContactsWindow &);
	bool ended; // else made again
};

void PrintTo(const SubscriptionFate &fate, std::ostream *os)
{
	*os << fate.name;
}

void removeBobInTheWindow(LiveProgram &, ContactsWindow &window)
{
	ASSERT_EQ(window.selectedContactId(), std::optional<std::string>("bob-1"));
	auto *remove = window.findChild<QPushButton *>(QStringLiteral("contactsRemove"));
	ASSERT_TRUE(remove && remove->isEnabled());
	remove->click();
}

void restartTheStack(LiveProgram &program, ContactsWindow &)
{
	// The engine reads the codec settings only when it starts.
	auto codecs = CodecProfile::defaults();
	codecs[0].maxBitrate = 64000;
	program.app().saveGlobalCodecPrefs(codecs);
	ASSERT_NE(program.log().find("Restarting SIP stack (codec-settings)"), std::string::npos) << program.log();
}

class ProgramPresenceFates : public AtKamailioPresence<SubscriptionFate> {};

TEST_P(ProgramPresenceFates, EndsOrIsMadeAgainAtKamailio)
{
	const SubscriptionFate &fate = GetParam();
	ASSERT_TRUE(startProgram("[contacts]\ninternal_presence_enabled=0\n",
		{bob(true), watching("carol-1", "Carol Presence", "carol", true)}));
	const TempDir &dir = this->dir();
	const std::uint16_t port = this->port();
	e2e::SipProxy &proxy = this->proxy();
	LiveProgram &program = this->program();
	ContactsStore &contacts = program.contacts();
	const auto state = [&](const char *id) { return presenceOf(contacts, id); };
	// Kamailio's presence lines since byte `from` of its log that begin with
	// `method` and `user`'s presentity and hold `what`.
	const auto kamailioSaw = [&](std::size_t from, const std::string &method, const std::string &user,
					 const std::string &what) {
		std::vector<std::string> out;
		for (const auto &line : proxy.presenceLines(from))
			if (line.starts_with(method + " presentity=" + user + " ") &&
				line.find(what) != std::string::npos)
				out.push_back(line);
		return out;
	};
	const auto everything = [&] { return program.log() + "\n--- kamailio ---\n" + proxy.log(); };
	// Since byte `from` of the program's log, each of the two subscribed
	// once, and once more after each accepted transport reset.
	const auto madeAsOften = [&](std::size_t from) {
		const std::string log = program.log().substr(from);
		const std::size_t remade =
			occurrences(log, "Presence resubscribe after transport reset subscriptions=");
		return occurrences(log, "event=presence target=sip:bob@") == 1 + remade &&
		       occurrences(log, "event=presence target=sip:carol@") == 1 + remade;
	};

	// Presence goes on once the line is registered.
	ASSERT_TRUE(registeredAndSettled(program)) << everything();
	program.app().setInternalContactsPresenceEnabled(true, "test");
	ASSERT_TRUE(spinUntil(
		[&] { return madeAsOften(0) && state("bob-1") && state("carol-1"); }, std::chrono::seconds(20)))
		<< everything();
	std::map<std::string, std::string> etags;
	for (const char *user : {"bob", "carol"}) {
		etags[user] = publish(dir, port, user, "open", "", "");
		ASSERT_FALSE(etags[user].empty()) << proxy.log();
	}
	ASSERT_TRUE(spinUntil(
		[&] {
			return state("bob-1") == ContactPresenceState::available &&
			       state("carol-1") == ContactPresenceState::available;
		},
		std::chrono::seconds(20)))
		<< everything();

	ContactsWindow window({.store = program.contactsPointer(),
		.app = program.appPointer(),
		.desktop = std::make_shared<QuietContactsDesktop>()});
	window.resize(900, 640);
	window.show();
	ASSERT_TRUE(window.select(std::string("bob-1")));
	QCoreApplication::processEvents();

	const std::size_t kamailioMark = proxy.log().size();
	const std::size_t programMark = program.log().size();
	fate.act(program, window);
	if (HasFatalFailure())
		return;

	if (fate.ended) {
		// Kamailio takes Bob's un-SUBSCRIBE from the program's address and
		// ends his subscription there with a last NOTIFY.
		std::string contact;
		EXPECT_TRUE(spinUntil(
			[&] {
				const auto ended = kamailioSaw(kamailioMark, "SUBSCRIBE", "bob", " expires=0 ");
				if (ended.empty())
					return false;
				const auto at = ended.front().find("contact=<");
				contact = ended.front().substr(at + 9, ended.front().find('>', at) - at - 9);
				return !kamailioSaw(
					kamailioMark, "NOTIFY", "bob", "target=" + contact + " state=terminated")
						.empty();
			},
			std::chrono::seconds(10)))
			<< everything();
		ASSERT_FALSE(contact.empty());
		// The engine logs the un-SUBSCRIBE after sending it.
		EXPECT_TRUE(spinUntil([&] {
			return program.log().find("Engine presence unsubscribe", programMark) != std::string::npos;
		})) << program.log().substr(programMark);
		const std::string log = program.log().substr(programMark);
		EXPECT_EQ(occurrences(log, "Engine presence unsubscribe accId=1 event=presence target=sip:bob@"), 1u)
			<< log;
		EXPECT_EQ(occurrences(log, "Engine presence unsubscribe"), 1u) << log;

		// Bob's next state goes nowhere; Carol's, published after his, arrives.
		const std::size_t published = proxy.log().size();
		ASSERT_FALSE(publish(dir, port, "bob", "open", "<rpid:on-the-phone/>", etags["bob"]).empty());
		ASSERT_FALSE(publish(dir, port, "carol", "open", "<rpid:on-the-phone/>", etags["carol"]).empty());
		EXPECT_TRUE(spinUntil([&] { return state("carol-1") == ContactPresenceState::busy; })) << everything();
		EXPECT_TRUE(kamailioSaw(published, "NOTIFY", "bob", "target=" + contact + " ").empty()) << everything();
		EXPECT_FALSE(kamailioSaw(published, "NOTIFY", "carol", "target=" + contact + " state=active").empty())
			<< everything();
		// A removed contact's last state stays until the states are cleared.
		EXPECT_EQ(state("bob-1"), ContactPresenceState::available);
		EXPECT_EQ(window.selectedContactId(), std::optional<std::string>("carol-1"));
		return;
	}

	// The stack comes back, registers the line and subscribes both anew,
	// once each for the line.
	EXPECT_TRUE(spinUntil(
		[&] {
			const std::string log = program.log().substr(programMark);
			return occurrences(log, "(a): 200 OK") >= 1 &&
			       !kamailioSaw(kamailioMark, "SUBSCRIBE", "bob", "totag=<null>").empty() &&
			       !kamailioSaw(kamailioMark, "SUBSCRIBE", "carol", "totag=<null>").empty() &&
			       madeAsOften(programMark) && state("bob-1") == ContactPresenceState::available &&
			       state("carol-1") == ContactPresenceState::available;
		},
		std::chrono::seconds(30)))
		<< everything();
	const std::size_t published = proxy.log().size();
	ASSERT_FALSE(publish(dir, port, "bob", "open", "<rpid:on-the-phone/>", etags["bob"]).empty());
	EXPECT_TRUE(spinUntil([&] { return state("bob-1") == ContactPresenceState::busy; })) << everything();
	EXPECT_FALSE(kamailioSaw(published, "NOTIFY", "bob", "state=active").empty()) << proxy.log();
	StatusChip *chip = nullptr;
	EXPECT_TRUE(spinUntil([&] {
		chip = window.findChild<StatusChip *>(QStringLiteral("contactPresenceChip"));
		return chip && chip->look().text == "Busy";
	})) << (chip ? chip->look().text : "no chip");
	EXPECT_TRUE(madeAsOften(programMark)) << program.log().substr(programMark);
}

INSTANTIATE_TEST_SUITE_P(ProgramPresence, ProgramPresenceFates,
	::testing::Values(SubscriptionFate{"ContactRemoved", removeBobInTheWindow, true},
		SubscriptionFate{"StackRestarted", restartTheStack, false}),
	[](const ::testing::TestParamInfo<SubscriptionFate> &i) { return std::string(i.param.name); });

// Reconnect in the Status window registers the line again; the route
// refresh probes its one route with a REGISTER and keeps it.
TEST(ProgramStatus, ReconnectAndRouteRefreshRegisterTheLineAgain)
{
	if (!e2e::SipProxy::installed())
		GTEST_SKIP() << "peer missing: kamailio";
	TempDir dir;
	e2e::SipProxy proxy(dir, free_udp_port());
	ASSERT_TRUE(proxy.ready()) << proxy.log();
	LiveProgram program(proxy.domain(), "", {});
	ASSERT_TRUE(program.up());
	ASSERT_TRUE(spinUntil([&] { return program.registrations() >= 1; }, std::chrono::seconds(20)))
		<< program.log() << proxy.log();

	StatusWindow window({.app = program.appPointer(),
		.localAddresses = [] { return std::vector<std::string>{"lo: 127.0.0.1"}; }});
	window.resize(720, 900);
	window.show();
	QCoreApplication::processEvents();
	test::saveGrab(window, QStringLiteral("status-window-registered"));

	// Reconnect keeps the transports: the line's route is refreshed in place
	// and the line stays registered.
	auto *reconnect = window.findChild<QPushButton *>(QStringLiteral("statusReconnect"));
	ASSERT_TRUE(reconnect);
	reconnect->click();
	EXPECT_TRUE(spinUntil(
		[&] {
			return program.log().find("Registration attempt (reconnect:status-window) accounts=1 targets=1 "
						  "reset_transports=no") != std::string::npos;
		},
		std::chrono::seconds(20)))
		<< program.log();
	EXPECT_NE(program.log().find("Reconnect requested (status-window)"), std::string::npos);
	EXPECT_TRUE(spinUntil(
		[&] { return program.app().registrationStatus.get() == "Registered"; }, std::chrono::seconds(20)))
		<< program.log() << proxy.log();

	auto *refresh = window.findChild<QPushButton *>(QStringLiteral("statusRefreshRoutes"));
	ASSERT_TRUE(refresh);
	ASSERT_TRUE(refresh->isEnabled());
	const std::size_t logged = program.log().size();
	refresh->click();
	// The one route is the best there is: a probe REGISTER is answered on it
	// and the route stays the line's.
	const auto refreshed = [&] {
		const std::string log = program.log().substr(logged);
		const auto probe = log.find("reg: route.probe.started id=0 reason=manual");
		const auto answered = log.find("RX 200 OK", probe == std::string::npos ? log.size() : probe);
		return answered != std::string::npos &&
		       log.find("transition=manual-route-validated-owner-committed", answered) != std::string::npos;
	};
	EXPECT_TRUE(spinUntil(refreshed, std::chrono::seconds(20))) << program.log() << proxy.log();
	const std::string log = program.log();
	EXPECT_NE(log.find("Safe registration route refresh dispatched accounts=1 (status-window)"), std::string::npos)
		<< log;
	EXPECT_EQ(log.find("Safe registration route refresh rejected"), std::string::npos) << log;
	EXPECT_EQ(program.app().registrationStatus.get(), "Registered");
	test::saveGrab(window, QStringLiteral("status-window-after-refresh"));
}

} // namespace
} // namespace rovuzo::ui

#endif
