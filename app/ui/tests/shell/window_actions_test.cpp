// The main window's call actions on a real application state over the fake
// engine: what a click, an accessibility action or a key press asks reaches
// the engine as the state's operations send it.
#include "config/private_files_test_support.h"
#include "engine/fake_sip_engine.h"
#include "fake_app_services.h"
#include "ui_support.h"
#include "window_fixture.h"

#include <rovuzo/app/audio/microphone_permission.h>
#include <rovuzo/ui/calls/call_sheets.h>
#include <rovuzo/ui/calls/incoming_call_popup.h>
#include <rovuzo/ui/design/design_kit.h>
#include <rovuzo/ui/design/icons.h>
#include <rovuzo/ui/main/call_cards.h>
#include <rovuzo/ui/shell/program_services.h>

#include <QAccessible>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include <gtest/gtest.h>

namespace rovuzo::ui {
namespace {

using test::spinUntil;

// Runs a real AppState and MainWindow over a FakeSipEngine and checks that what is done to the
// widgets comes out as engine commands, log lines and state changes. The fixture builds the
// services, the state, the actions and the window in that order, each needing the ones before it.
// A test usually sets the calls, acts on a card or button, then reads the engine's record back as
// text. Results may arrive through the Qt event loop, so tests process events or spin until they
// show. The call information sheet gets a hand-driven clock instead, so its refresh interval can
// be stepped to the millisecond.
class LinesLog final : public TextLog {
public:
	std::vector<std::string> lines;
	void append(std::string_view line) override { lines.emplace_back(line); }
	// Ignored, so lines are kept whatever the state asks of its log.
	void setEnabled(bool) override {}
	// Compares whole lines. A check that a line is absent therefore proves just that this exact
	// text was not logged.
	bool has(const std::string &line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

// Keeps journal events in memory in the order they were recorded, so a test can look at their
// action and value.
class MemoryJournal final : public JournalRecorder {
public:
	std::vector<CallJournalEvent> events;
	void record(const CallJournalEvent &event) override { events.push_back(event); }
	void reload(bool) override {}
};

// A confirmed outgoing call that starts now, with no display name, so announcements fall back on
// the address. The arguments go by position and three bools stand side by side: swapping two of
// them would still compile.
ActiveCall connected(int id, std::string uri)
{
	return ActiveCall(id, std::nullopt, CallDirection::outgoing, std::move(uri), std::nullopt, std::nullopt,
		CallState::confirmed, true, false, false, std::chrono::system_clock::now(), false);
}

// The members are destroyed in reverse order of declaration, so the window registry outlives the
// window, and the folder outlives the capture store that writes into it.
class WindowActionsOnTheState : public ::testing::Test {
protected:
	void SetUp() override
	{
		installIconTheme();
		AppState::Dependencies deps;
		deps.main = main_;
		deps.passwordStore = std::make_shared<test::NoPasswords>();
		deps.configuration = std::make_shared<test::MemoryConfiguration>();
		deps.log = log_;
		deps.sounds = std::make_shared<test::NoSounds>();
		deps.audioHardware = std::make_shared<test::NoAudio>();
		deps.presenter = presenter_;
		// The fake audio must be assigned after this call, or installInto could put the program's
		// own audio back. The logger captures the log pointer by value and not the fixture, so a
		// service that outlives a test body still has a log to write to.
		makeProgramServices(
			engine_, [log = log_](std::string_view line) { log->append(line); }, "0.1.0", "", {captures_})
			.installInto(deps);
		// Calls on the default devices; the program's audio services are tested on their own.
		deps.audio = std::make_shared<testing_support::FakeAudio>(std::make_shared<std::vector<std::string>>());
		deps.journal = journal_;
		deps.engine = engine_;
		// deps is moved from here and must not be read afterwards.
		app_ = AppState::create(std::move(deps));
		app_->start();
		// The null argument is the microphone permission. The test of the microphone banner builds
		// its own actions with a real one.
		actions_ = makeAppStateActions(
			app_, [log = log_](std::string_view line) { log->append(line); }, nullptr, engine_);
		window_ = std::make_unique<MainWindow>(app_, windows_, actions_);
		// Typed keys need an active window. If this fails, SetUp returns at once and GoogleTest
		// skips the test body.
		ASSERT_TRUE(test::showActive(*window_));
		// Drops what starting the state sent, so that each test sees just the commands it caused.
		engine_->clearCommands();
	}
	// The window goes first, while the state and the actions it was given are still there. A test
	// that has already reset it loses nothing by the second reset.
	void TearDown() override { window_.reset(); }

	// Replaces the whole list: calls left out are gone, and an empty vector leaves none. The
	// refresh and the event pass bring the cards up to date before it returns.
	void setCalls(std::vector<ActiveCall> calls)
	{
		app_->setCalls(std::move(calls));
		window_->refreshNow();
		QApplication::processEvents();
	}
	CallCard *card(int id) const { return window_->callList().card(id); }
	// Runs the card's accessibility action; the card may be rebuilt after it.
	void cardAction(int id, const QString &name)
	{
		// An earlier action may have changed the calls, so the cards are refreshed before one is
		// looked up.
		window_->refreshNow();
		// A failed ASSERT leaves just this helper. The test goes on, and its later checks fail on
		// their own.
		ASSERT_NE(card(id), nullptr) << id;
		QAccessibleInterface *a = QAccessible::queryAccessibleInterface(card(id));
		ASSERT_NE(a, nullptr);
		// Checked first so that a missing action is reported along with the names the card does
		// offer.
		ASSERT_TRUE(a->actionInterface()->actionNames().contains(name))
			<< name.toStdString() << " on " << a->actionInterface()->actionNames().join(", ").toStdString();
		a->actionInterface()->doAction(name);
		QApplication::processEvents();
	}
	// Returns the recorded commands of one name in the order sent, each as its name and JSON
	// arguments, such as hold {"callId":2}. Commands of other names are left out, so the order
	// between, say, hold and resume is not visible here.
	std::vector<std::string> commands(std::string_view name) const
	{
		std::vector<std::string> out;
		for (const auto &c : engine_->commands(name))
			out.push_back(c.text());
		return out;
	}

	// Must stay above captures_, whose initialiser builds a path from it.
	testing_support::TempDir folder_;
	std::shared_ptr<SipCaptureStore> captures_ =
		std::make_shared<SipCaptureStore>(folder_ / "SipCaptures", Clock::system());
	std::shared_ptr<QtMainQueue> main_ = std::make_shared<QtMainQueue>();
	std::shared_ptr<FakeSipEngine> engine_ = std::make_shared<FakeSipEngine>();
	std::shared_ptr<LinesLog> log_ = std::make_shared<LinesLog>();
	std::shared_ptr<MemoryJournal> journal_ = std::make_shared<MemoryJournal>();
	std::shared_ptr<WindowCallPresenter> presenter_ = std::make_shared<WindowCallPresenter>();
	std::shared_ptr<AppState> app_;
	std::shared_ptr<WindowActions> actions_;
	WindowRegistry windows_;
	std::unique_ptr<MainWindow> window_;
};

TEST_F(WindowActionsOnTheState, HoldResumeAndPerCallMute)
{
	// Two connected calls are needed: with one alone, resuming would have no other call to hold.
	setCalls({connected(2, "sip:bob@example.org"), connected(3, "sip:carol@example.org")});
	cardAction(2, QStringLiteral("Hold"));
	EXPECT_TRUE(app_->call(2)->onHold);
	// Resuming one call holds the other connected one: only one is heard.
	cardAction(2, QStringLiteral("Resume"));
	EXPECT_FALSE(app_->call(2)->onHold);
	EXPECT_TRUE(app_->call(3)->onHold);
	// The first hold comes from the Hold action on call 2, the second from resuming call 2, which
	// puts call 3 on hold.
	EXPECT_EQ(commands("hold"), (std::vector<std::string>{R"(hold {"callId":2})", R"(hold {"callId":3})"}));
	EXPECT_EQ(commands("resume"), std::vector<std::string>{R"(resume {"callId":2})"});

	// Call 3 is on hold by now; it can still be muted and unmuted, and the mute flag is kept apart
	// from the hold.
	cardAction(3, QStringLiteral("Mute this call"));
	EXPECT_TRUE(app_->call(3)->muted);
	EXPECT_EQ(app_->lastMuteAnnouncement, "sip:carol@example.org muted. Still hearing you: sip:bob@example.org.");
	cardAction(3, QStringLiteral("Unmute this call"));
	EXPECT_FALSE(app_->call(3)->muted);
	EXPECT_EQ(commands("mute"),
		(std::vector<std::string>{R"(mute {"callId":3,"mute":true})", R"(mute {"callId":3,"mute":false})"}));
	EXPECT_FALSE(log_->has("hold is not available"));
}

// What the state announces is carried, for screen readers, by the name of
// the element the alert comes from; nothing visible changes.
TEST_F(WindowActionsOnTheState, AnnouncementsCarryTheirText)
{
	// Looks the label up afresh on each call and checks each time that it shows no text and is at
	// most one pixel wide, so an announcement that became visible would fail at either reading.
	auto spoken = [&]() -> QString {
		auto *announcer = window_->findChild<QLabel *>(QStringLiteral("accessibilityAnnouncer"));
		if (!announcer)
			return QStringLiteral("(no announcer)");
		EXPECT_TRUE(announcer->text().isEmpty());
		EXPECT_LE(announcer->width(), 1);
		// Read through the accessibility interface, the way a screen reader gets it, and not from
		// a property of the label.
		return QAccessible::queryAccessibleInterface(announcer)->text(QAccessible::Name);
	};
	actions_->announce("First words");
	EXPECT_EQ(spoken(), QStringLiteral("First words"));
	actions_->announce("Second words");
	EXPECT_EQ(spoken(), QStringLiteral("Second words"));
	// The second announcement reuses the label; a new one for each would pile up in the window.
	EXPECT_EQ(window_->findChildren<QLabel *>(QStringLiteral("accessibilityAnnouncer")).size(), 1);
	EXPECT_TRUE(log_->has("Announcement: Second words"));
}

// Wired as the program wires them: the state's presenter announces through
// the window actions, which act on the state. Once the windows, the panels and
// the program let go, the state and the actions are freed.
TEST_F(WindowActionsOnTheState, TheStateGoesOnceTheWindowsAndTheProgramLetGo)
{
	auto popups = std::make_unique<IncomingCallPopupCoordinator>(app_, actions_);
	// The presenter gets a plain pointer to the popups but a shared one to the actions, so the two
	// are released in different ways below.
	presenter_->attach(popups.get(), actions_);
	presenter_->announce("Words through the presenter");
	EXPECT_TRUE(log_->has("Announcement: Words through the presenter"));

	// Weak pointers watch the objects without keeping them alive.
	const std::weak_ptr<AppState> state = app_;
	const std::weak_ptr<WindowActions> actions = actions_;
	// The test now lets go of the window, the popups, the actions and the state. The fixture still
	// holds the presenter, so the checks also prove that the presenter, or a cycle between state
	// and actions, keeps neither of them alive.
	window_.reset();
	popups.reset();
	actions_.reset();
	app_.reset();
	EXPECT_TRUE(state.expired()) << "held " << state.use_count() << " times";
	EXPECT_TRUE(actions.expired());
	// Left behind, the presenter says nothing and touches nothing.
	presenter_->announce("Words after the state");
	EXPECT_FALSE(log_->has("Announcement: Words after the state"));
}

TEST_F(WindowActionsOnTheState, TypedDigitsReachTheEngine)
{
	setCalls({connected(2, "sip:bob@example.org")});
	// The keys go to whichever widget has the focus, so the card must have taken it before any are
	// sent.
	ASSERT_TRUE(spinUntil([&] { return card(2) && card(2)->hasFocus(); }));
	QTest::keyClicks(window_->focusWidget(), QStringLiteral("5#"));
	// Each key is sent as its own command at once; the two are not gathered into a single "5#".
	EXPECT_EQ(commands("sendDTMF"), (std::vector<std::string>{R"(sendDTMF {"callId":2,"digits":"5"})",
						R"(sendDTMF {"callId":2,"digits":"#"})"}));
	// One journal entry for each key, matching the two commands.
	ASSERT_EQ(journal_->events.size(), 2u);
	EXPECT_EQ(journal_->events[0].action, "dtmf");
	EXPECT_EQ(journal_->events[0].value, std::nullopt) << "the digits themselves are not journalled";
}

TEST_F(WindowActionsOnTheState, UnmergeTakesTheCallOutOfItsConference)
{
	// Three calls, so that two are left to form a conference after one is taken out.
	setCalls({connected(1, "sip:a@example.org"), connected(2, "sip:b@example.org"),
		connected(3, "sip:c@example.org")});
	app_->bridgeCalls({1, 2, 3});
	// Forgets the commands that the merge sent.
	engine_->clearCommands();
	cardAction(1, QStringLiteral("Unmerge"));
	// The engine parts calls in pairs, so taking call 1 out needs one command for each other
	// member: from 2 and from 3.
	EXPECT_EQ(commands("unmerge"),
		(std::vector<std::string>{R"(unmerge {"callId":1,"from":2})", R"(unmerge {"callId":1,"from":3})"}));
	EXPECT_FALSE(app_->isInConference(1));
	EXPECT_TRUE(app_->isInConference(2));
}

TEST_F(WindowActionsOnTheState, OutgoingLineChoiceGoesThroughTheState)
{
	auto line = [](std::string id, std::string name, bool enabled) {
		SipAccount a = SipAccount::defaultSingleAccount();
		a.id = std::move(id);
		a.name = std::move(name);
		a.enabled = enabled;
		return a;
	};
	// The disabled line stands in the middle, so a place in the picker and a place in the account
	// list differ: c is third here, but the picker holds just two rows.
	app_->accounts.set({line("a", "Work", true), line("off", "Old", false), line("c", "Home", true)});
	app_->selectedAccountId.set("a");
	window_->refreshNow();
	auto *picker = window_->findChild<QComboBox *>(QStringLiteral("accountPicker"));
	ASSERT_NE(picker, nullptr);
	ASSERT_EQ(picker->count(), 2) << "disabled lines are not offered";
	// Found by account id, which stays right whatever row the line is shown in.
	const int home = picker->findData(QStringLiteral("c"));
	ASSERT_GE(home, 0);
	// Emitted by hand because Qt sends activated for a user's choice and not when code sets the
	// index.
	Q_EMIT picker->activated(home);
	QApplication::processEvents();
	EXPECT_EQ(app_->selectedAccountId.get(), "c");
	EXPECT_TRUE(log_->has("Selected outgoing account=c reason=user-picker"));

	// A disabled line chosen elsewhere is refused for the first enabled one.
	app_->selectedAccountId.set("off");
	// The refusal happens while events are processed, after the set itself has returned.
	QApplication::processEvents();
	// Falls back to the first enabled account, a, and not to c, which was selected before.
	EXPECT_EQ(app_->selectedAccountId.get(), "a");
	EXPECT_TRUE(log_->has("Selected outgoing account rejected (disabled) wanted=off using=a reason=user-picker"));
	EXPECT_FALSE(log_->has("outgoing account choice c is not available reason=user-picker"));
}

TEST_F(WindowActionsOnTheState, AnswerWhileAnotherCallIsConnected)
{
	ActiveCall ringing(5, std::nullopt, CallDirection::incoming, "sip:dan@example.org", std::nullopt, std::nullopt,
		CallState::ringing, false, false, false, std::nullopt, false);
	// The connected call is there to show what answering does to calls already running.
	setCalls({connected(2, "sip:bob@example.org"), ringing});
	cardAction(5, QStringLiteral("Answer"));
	EXPECT_EQ(commands("answer"), std::vector<std::string>{R"(answer {"callId":5,"code":200})"});
	// Answering moves the call to connecting, not to confirmed: the fake engine has not reported
	// it as connected.
	EXPECT_EQ(app_->call(5)->state, CallState::connecting);
	// The connected call is held so that it does not hear the answered one.
	EXPECT_TRUE(app_->call(2)->onHold);
	EXPECT_EQ(commands("hold"), std::vector<std::string>{R"(hold {"callId":2})"});
}

// The microphone banner's buttons ask the platform for access (the banner
// goes once it is granted) and open the settings, each with its log line.
TEST_F(WindowActionsOnTheState, MicrophoneBannerButtonsReachThePermission)
{
	int status = 0; // undecided
	// Keeps the platform's completion callback, so the test decides when the user's answer
	// arrives.
	std::function<void(bool)> pending;
	std::vector<std::string> opened;
	MicrophonePermission::Hooks hooks;
	// Captures status by reference, so a later change to the variable is what the permission reads
	// next.
	hooks.authorizationStatus = [&] { return status; };
	hooks.requestAccess = [&](std::function<void(bool)> completion) { pending = std::move(completion); };
	// Returns false for each address, which makes the permission try the next way of opening the
	// settings.
	hooks.openURL = [&](const std::string &url) {
		opened.push_back("url " + url);
		return false;
	};
	// Accepts, which ends the search for a way that works.
	hooks.openApplication = [&](const std::string &path) {
		opened.push_back("application " + path);
		return true;
	};
	auto microphone = MicrophonePermission::create({main_, log_, hooks});
	microphone->attach(app_);
	// The window takes its actions when it is built, so it has to be replaced along with them to
	// see the microphone.
	window_.reset();
	actions_ = makeAppStateActions(
		app_, [log = log_](std::string_view line) { log->append(line); }, microphone, engine_);
	window_ = std::make_unique<MainWindow>(app_, windows_, actions_);
	window_->show();
	// Reads status 0 through the hook and publishes it to the state; the banner's buttons depend
	// on that.
	microphone->refreshMicrophoneAccessState("test");
	ASSERT_EQ(app_->microphoneAccessState.get(), MicrophoneAccessState::notDetermined);
	window_->refreshNow();
	// Searches on each call, since a refresh may replace the banner's widgets.
	auto button = [&](const char *name) { return window_->findChild<QPushButton *>(QString::fromLatin1(name)); };
	ASSERT_NE(button("requestMicrophoneAccess"), nullptr);
	ASSERT_NE(button("openPrivacySettings"), nullptr);

	button("openPrivacySettings")->click();
	// Both addresses are tried in turn, the precise page first, and the settings application is
	// opened after the two have failed.
	EXPECT_EQ(opened, (std::vector<std::string>{"url settings:privacy?Privacy_Microphone", "url settings:privacy",
				  std::string("application ") + MicrophonePermission::settingsApplicationPath}));
	EXPECT_TRUE(log_->has("Opened System Settings fallback reason=microphone"));

	button("requestMicrophoneAccess")->click();
	ASSERT_TRUE(pending) << "the platform was asked";
	EXPECT_TRUE(log_->has("Mic permission requested (main-window) status_before=not_determined"));
	// Set before the callback runs, because the permission reads the status again: the log line
	// below takes status_after=authorized from it, not from the true passed in.
	status = 3;
	pending(true);
	ASSERT_TRUE(spinUntil([&] {
		window_->refreshNow();
		return app_->microphoneAccessState.get() == MicrophoneAccessState::authorized;
	}));
	// The banner may be deleted or just hidden. With no match the loop does nothing, so both
	// outcomes pass.
	for (auto *banner : window_->findChildren<QWidget *>(QStringLiteral("microphoneBanner")))
		EXPECT_FALSE(banner->isVisible()) << "the banner goes with the grant";
	EXPECT_TRUE(log_->has("Mic permission request completed granted=true status_after=authorized (main-window)"));
	EXPECT_FALSE(log_->has("microphone access is not available reason=main-window"));
}

TEST_F(WindowActionsOnTheState, CaptureMenuArmsACaptureAndTheCardShowsIt)
{
	setCalls({connected(2, "sip:bob@example.org"), connected(3, "sip:carol@example.org")});
	// The chip texts on a call's card, or an empty list when there is no such card, so it can be
	// polled while cards change.
	auto chips = [this](int id) {
		std::vector<std::string> out;
		if (CallCard *c = card(id))
			for (auto *chip : c->findChildren<StatusChip *>())
				out.push_back(chip->look().text);
		return out;
	};
	// Builds the menu without showing it and triggers the entry with exactly this title, so no
	// popup loop can block the test. FAIL needs a function that returns void, hence no result.
	auto pick = [this](int id, const QString &title) {
		ASSERT_NE(card(id), nullptr) << id;
		auto menu = card(id)->makeContextMenu();
		for (QAction *a : menu->actions())
			if (a->text() == title) {
				a->trigger();
				return;
			}
		FAIL() << "no " << title.toStdString() << " on card " << id;
	};
	// False also when there is no status label at all, which is the case until a status is first
	// shown.
	auto statusShown = [this](const std::string &text) {
		auto *label = window_->findChild<QLabel *>(QStringLiteral("callStatusText"));
		return label && label->text() == QString::fromStdString(text);
	};
	EXPECT_EQ(chips(2), std::vector<std::string>{"Connected"});
	// Taken before the capture starts, so the counts below measure just what the capture caused.
	const int built = window_->callList().cardsBuilt();
	const int updated = window_->callList().cardsUpdated();

	pick(2, QStringLiteral("Start SIP Capture (Full + SDP)"));
	ASSERT_TRUE(spinUntil([&] {
		return chips(2) == std::vector<std::string>{"Connected", "Full + SDP"};
	})) << ::testing::PrintToString(chips(2));
	ASSERT_TRUE(spinUntil([&] { return statusShown("SIP capture armed (Full + SDP)"); }));
	// An unchanged build count together with a single update shows that neither card was thrown
	// away and made again.
	EXPECT_EQ(window_->callList().cardsBuilt(), built) << "the chip is added to the card shown";
	EXPECT_EQ(window_->callList().cardsUpdated(), updated + 1) << "only the captured call's card is updated";
	EXPECT_EQ(chips(3), std::vector<std::string>{"Connected"});
	test::saveGrab(*window_, QStringLiteral("main-window-sip-capture"));

	// The store files captures under the call's journal UUID, not under the engine's id 2, which
	// is why the manifest is looked up by it.
	const auto callUUID = app_->journalUUID(2);
	ASSERT_TRUE(callUUID);
	const auto onDisk = captures_->manifest(*callUUID);
	ASSERT_TRUE(onDisk) << "the capture is in the store";
	EXPECT_EQ(onDisk->contentMode, SipCaptureContentMode::full);
	// Armed is all it is at this point, as the fake engine has delivered no SIP message.
	EXPECT_EQ(onDisk->state, SipCaptureState::armed);
	EXPECT_EQ(onDisk->direction, "outgoing");
	EXPECT_EQ(onDisk->remoteURI, "sip:bob@example.org");
	// Looks at the last such command alone: tracing ends up switched on, however often it was set
	// before.
	EXPECT_EQ(commands("setSipTraceCaptureEnabled").back(), R"(setSipTraceCaptureEnabled {"enabled":true})");
	EXPECT_TRUE(log_->has(
		"SIP capture armed call=2 callUUID=" + *callUUID + " mode=Full + SDP reason=live-context-Full + SDP"));

	// The default mode (headers) does not replace the running capture.
	pick(2, QStringLiteral("Start SIP Capture (Default)"));
	ASSERT_TRUE(spinUntil([&] { return statusShown("SIP capture already active (Full + SDP)"); }));
	// Read from the store again, to show that the refused request left the file's mode alone as
	// well as the card.
	EXPECT_EQ(captures_->manifest(*callUUID)->contentMode, SipCaptureContentMode::full);
	EXPECT_EQ(chips(2), (std::vector<std::string>{"Connected", "Full + SDP"}));

	// A capture armed elsewhere (no status line) reaches its card too.
	actions_->dismissTransientCallStatus("test");
	// The label itself goes away with the status. Waiting for that keeps the old text from mixing
	// with what the next capture does.
	ASSERT_TRUE(spinUntil([&] { return !window_->findChild<QLabel *>(QStringLiteral("callStatusText")); }));
	// Goes to the state directly and not through the window's menu, so the card has to learn of it
	// from the state.
	ASSERT_TRUE(app_->armSipCapture(3, SipCaptureContentMode::headers, "answer"));
	ASSERT_TRUE(spinUntil([&] {
		return chips(3) == std::vector<std::string>{"Connected", "Headers"};
	})) << ::testing::PrintToString(chips(3));
	EXPECT_FALSE(log_->has("SIP capture is not available reason=live-context-Full + SDP"));
}

} // namespace
} // namespace rovuzo::ui

namespace rovuzo::ui {
namespace {

// The call information sheet asks the engine once as it opens and, with auto
// refresh on, every 2 s of the sheet's clock; missing figures read "—".
TEST_F(WindowActionsOnTheState, CallInfoSheetAsksTheEngineOnOpenAndEveryTwoSeconds)
{
	setCalls({connected(2, "sip:bob@example.org")});
	ManualClock clock;
	// Nothing queued here runs until advance is called, so no real time passes and the counts of
	// requests are exact.
	auto timers = std::make_shared<ManualMainQueue>(clock);
	// The two values differ so that swapped rows would be noticed. They are declared before the
	// sheet that follows them, so they outlive it.
	Published<std::int64_t> capture{std::int64_t(-1)}, playback{std::int64_t(-2)};
	auto sheet =
		std::make_unique<CallInfoSheet>(2, app_, actions_, timers, CallInfoSheet::following(capture, playback));
	// Each row is a widget named by its section and title, with a label called value inside. A
	// missing row gives "(none)", so a check fails with a readable text.
	auto value = [&](const char *row) {
		auto *r = sheet->findChild<QWidget *>(QString::fromLatin1(row));
		return r ? r->findChild<QLabel *>(QStringLiteral("value"))->text().toStdString()
			 : std::string("(none)");
	};
	auto requests = [&] { return engine_->commandCount("getCallStatsAsync"); };
	sheet->show();
	EXPECT_EQ(requests(), 1u);
	EXPECT_EQ(sheet->findChild<StatusChip *>(QStringLiteral("callStateChip"))->look().text, "Connected");
	EXPECT_EQ(value("info:Remote"), "sip:bob@example.org");
	EXPECT_EQ(value("info:Audio Profile"), "Auto");
	EXPECT_EQ(value("info:Capture Device"), "-1");
	EXPECT_EQ(value("info:Playback Device"), "-2");
	// The rows follow a change of the devices in force.
	capture.set(7);
	playback.set(9);
	EXPECT_EQ(value("info:Capture Device"), "7");
	EXPECT_EQ(value("info:Playback Device"), "9");
	EXPECT_EQ(value("stat:RX Loss"), "—");
	EXPECT_EQ(value("stat:JB Prefetch / Size"), "— / — frames");

	CallStats s{};
	s.codec = "PCMU/8000/1";
	// The share is of packets expected, not received: 3 lost out of 997 + 3 = 1000 gives the 0.30%
	// below.
	s.rxPackets = 997;
	s.rxLoss = 3;
	engine_->resolveCallStats(s);
	// The answer reaches the rows through the event loop, so it is waited for.
	ASSERT_TRUE(spinUntil([&] { return value("stat:RX Loss") == "3 (0.30%)"; })) << value("stat:RX Loss");
	EXPECT_EQ(value("stat:Codec"), "PCMU/8000/1");
	test::saveGrab(*sheet, QStringLiteral("sheet-call-info"));

	// Ten seconds would hold five refreshes, had the timer been running with auto refresh off.
	timers->advance(std::chrono::seconds(10));
	EXPECT_EQ(requests(), 1u) << "no auto refresh yet";
	auto *autoRefresh = sheet->findChild<QCheckBox *>(QStringLiteral("autoRefresh"));
	autoRefresh->click();
	EXPECT_TRUE(sheet->findChild<StatusChip *>(QStringLiteral("autoRefreshChip"))->isVisible());
	EXPECT_EQ(requests(), 1u) << "turning it on asks nothing at once";
	// One millisecond short of the interval, which counts from the click; the next step completes
	// the 2000 ms and brings the second request.
	timers->advance(std::chrono::milliseconds(1999));
	EXPECT_EQ(requests(), 1u);
	timers->advance(std::chrono::milliseconds(1));
	EXPECT_EQ(requests(), 2u);
	// Four seconds hold two more intervals, so the count goes from 2 to 4 even though they pass in
	// a single step.
	timers->advance(std::chrono::seconds(4));
	EXPECT_EQ(requests(), 4u);
	sheet->findChild<QPushButton *>(QStringLiteral("refreshStats"))->click();
	EXPECT_EQ(requests(), 5u) << "Refresh asks once more";
	// Off and on again quickly: one timer.
	autoRefresh->click();
	autoRefresh->click();
	// One interval gives one request, 5 to 6. A timer left over from before the two clicks would
	// have made it 7.
	timers->advance(std::chrono::seconds(2));
	EXPECT_EQ(requests(), 6u);

	// An answer of none puts the placeholders back.
	engine_->resolveCallStats(std::nullopt);
	ASSERT_TRUE(spinUntil([&] { return value("stat:Codec") == "—"; })) << value("stat:Codec");
	autoRefresh->click();
	EXPECT_FALSE(sheet->findChild<StatusChip *>(QStringLiteral("autoRefreshChip"))->isVisible());
	// Switched on again so that hiding the sheet has a running timer to stop.
	autoRefresh->click();
	sheet->hide();
	EXPECT_FALSE(sheet->autoRefreshRunning()) << "hiding stops the timer";
	timers->advance(std::chrono::seconds(10));
	EXPECT_EQ(requests(), 6u);

	// The call ends while the sheet still exists. The sheet stays and reads Unknown where it
	// showed the call's state and address.
	setCalls({});
	EXPECT_EQ(sheet->findChild<StatusChip *>(QStringLiteral("callStateChip"))->look().text, "Unknown");
	EXPECT_EQ(value("info:Remote"), "Unknown");
}

// Long addresses wrap inside the sheet's fixed width: they used to widen
// the statistics blocks past it, behind a sideways scroll bar that cut the
// devices, the codec and the RTP addresses off.
TEST_F(WindowActionsOnTheState, CallInfoSheetKeepsLongAddressesInsideIt)
{
	setCalls({connected(2, "sip:bob@127.0.0.1:25060")});
	ManualClock clock;
	auto timers = std::make_shared<ManualMainQueue>(clock);
	Published<std::int64_t> capture{std::int64_t(-1)}, playback{std::int64_t(-2)};
	auto sheet =
		std::make_unique<CallInfoSheet>(2, app_, actions_, timers, CallInfoSheet::following(capture, playback));
	sheet->show();
	CallStats s{};
	s.codec = "opus/48000/1";
	s.localSip = "sip:alice@127.0.0.1:25060";
	s.remoteSip = "sip:bob-with-a-long-name@127.0.0.1:25060;transport=tcp";
	s.localRtp = "[2001:db8:85a3::8a2e:370:7334]:40000";
	s.remoteRtp = "[2001:db8:85a3::8a2e:370:7335]:40002";
	engine_->resolveCallStats(s);
	// Waits for the long address itself, so that the widths measured below are those of the answer
	// and not of the placeholders.
	ASSERT_TRUE(spinUntil([&] {
		auto *remote = sheet->findChild<QWidget *>(QStringLiteral("stat:Remote SIP"));
		return remote && remote->findChild<QLabel *>(QStringLiteral("value"))->text() == qstr(s.remoteSip);
	}));
	auto *scroll = sheet->findChild<QScrollArea *>();
	ASSERT_NE(scroll, nullptr);
	// Each value is whole once the rows are laid out: within the sheet's
	// width, and as high as its lines.
	const auto cut = [&] {
		// Gathers the texts of the values that do not fit; an empty list means all is shown, and
		// otherwise the failure message names them.
		std::vector<std::string> out;
		for (auto *value : scroll->widget()->findChildren<QLabel *>(QStringLiteral("value"))) {
			// Taken in the sheet's own coordinates, so a value pushed outside by the scroll area's
			// contents counts as cut.
			const int left = value->mapTo(sheet.get(), QPoint(0, 0)).x();
			// A label that wraps needs more height the narrower it gets. heightForWidth gives the
			// height its text needs at the present width, so a smaller label would hide lines.
			if (left < 0 || left + value->width() > sheet->width() ||
				value->height() < value->heightForWidth(value->width()))
				out.push_back(value->text().toStdString());
		}
		return out;
	};
	// Layout settles over several passes of the event loop, so the check is repeated until nothing
	// is cut.
	EXPECT_TRUE(spinUntil([&] { return cut().empty(); })) << ::testing::PrintToString(cut());
	// Contents no wider than the viewport leave nothing to scroll sideways.
	EXPECT_LE(scroll->widget()->width(), scroll->viewport()->width());
	test::saveGrab(*sheet, QStringLiteral("sheet-call-info-long-addresses"));
}

} // namespace
} // namespace rovuzo::ui
