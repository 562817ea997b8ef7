// The settings window on a state over the fake engine: opened from the menu
// and Ctrl+,, its sidebar and header follow the state's pane; the Accounts,
// Network and Calls panes edit the state and save through its operations.
#include "fake_app_services.h"
#include "ui_support.h"
#include "window_fixture.h"

#include <rovuzo/ui/icons.h>
#include <rovuzo/ui/settings_window.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include <gtest/gtest.h>

namespace rovuzo::ui {
namespace {

using test::saveGrab;
using test::spinUntil;
using testing_support::StateHarness;

// A configuration with the single line "work". It holds no password, since that comes from the
// password store under the same id.
const std::string kOneLine = "[accounts]\norder=work\nselected=work\n"
			     "[account.work]\nname=Work\ndomain=pbx.example.org\nusername=alice\ntransport=0\n";

// Each test gets its own state, started on one line, and drives the window through widget object
// names. Edits are checked in the state, saves in the fake configuration and password store, and
// effects in the commands recorded by the fake engine.
class SettingsWindowTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		installIconTheme();
		// Must be stored before the start, which loads the line it belongs to.
		h.passwords->items["work"] = "secret";
		h.start(kOneLine);
		// Answers the commands issued by the start, runs what they queued on the main queue, then
		// forgets them. The command counts in the tests therefore begin at zero.
		h.engine->resolveAll(SipEngineCommandResult::success());
		h.main->drain();
		h.engine->clearCommands();
	}
	// The window goes before the harness whose state it shows.
	void TearDown() override { window.reset(); }

	// The window opens on the pane and line already chosen in the state, so a test that wants
	// another one sets it before calling this.
	SettingsWindow &open()
	{
		window = std::make_unique<SettingsWindow>(h.state);
		window->resize(1000, 720);
		window->show();
		QApplication::processEvents();
		return *window;
	}
	// Returns null when no such widget exists at the moment. Panes are rebuilt when shown again,
	// so a pointer from here must not be kept across a change of pane.
	template <typename W>
	W *find(const char *name) const
	{
		return window->findChild<W *>(QString::fromLatin1(name));
	}
	// Types into a field as a user would and leaves it (Return ends the edit).
	void type(const char *name, const QString &text)
	{
		auto *f = find<QLineEdit>(name);
		ASSERT_NE(f, nullptr) << name;
		f->setFocus();
		f->selectAll();
		QTest::keyClicks(f, text);
		// Sent by hand, so the edit is committed whether or not the window really holds the
		// keyboard focus.
		emit f->editingFinished();
		f->clearFocus();
		QApplication::processEvents();
	}
	void choose(const char *name, int index)
	{
		auto *box = find<QComboBox>(name);
		ASSERT_NE(box, nullptr) << name;
		box->setCurrentIndex(index);
		// setCurrentIndex alone does not emit activated, the signal Qt keeps for a choice made by
		// the user.
		emit box->activated(index);
		QApplication::processEvents();
	}
	// Handling one event can queue another, so a few rounds are run before the widgets are looked
	// at.
	void settle()
	{
		for (int i = 0; i < 3; ++i)
			QApplication::processEvents();
	}
	// Returns a copy, so a test can change it and hand it back with set without touching the state
	// in between.
	const AppSettings settings() const { return h.state->settings.get(); }

	StateHarness h;
	std::unique_ptr<SettingsWindow> window;
};

TEST_F(SettingsWindowTest, MenuAndShortcutOpenItOnTheChosenPane)
{
	WindowRegistry windows;
	windows.setFactory("settings", [this] { return new SettingsWindow(h.state); });
	MainWindow main(h.state, windows);
	ASSERT_TRUE(test::showActive(main));
	QTest::keySequence(&main, QKeySequence(QStringLiteral("Ctrl+,")));
	ASSERT_TRUE(spinUntil([&] { return windows.window("settings") && windows.window("settings")->isVisible(); }));
	auto *settingsWindow = qobject_cast<SettingsWindow *>(windows.window("settings"));
	ASSERT_NE(settingsWindow, nullptr);
	EXPECT_EQ(settingsWindow->minimumSize(), QSize(900, 560));
	// Hidden but not destroyed, so the menu action below has to bring this same window back.
	settingsWindow->hide();

	// Starts from another pane, so that the menu entry has something to change.
	h.state->settingsPane.set(SettingsPane::network);
	main.findChild<QAction *>(QStringLiteral("menuAccounts"))->trigger();
	EXPECT_TRUE(settingsWindow->isVisible());
	EXPECT_EQ(h.state->settingsPane.get(), SettingsPane::accounts);
	EXPECT_EQ(settingsWindow->currentPane()->objectName(), QStringLiteral("pane-accounts"));
	main.findChild<QAction *>(QStringLiteral("menuAudioProfiles"))->trigger();
	EXPECT_EQ(h.state->settingsPane.get(), SettingsPane::audioProfiles);
	main.findChild<QAction *>(QStringLiteral("menuSettings"))->trigger();
	EXPECT_EQ(h.state->settingsPane.get(), SettingsPane::audioProfiles) << "Settings… keeps the last pane";
}

// Checks both directions: a row picked in the sidebar changes the state, and a pane set in the
// state moves the sidebar and the title.
TEST_F(SettingsWindowTest, SidebarAndHeaderFollowThePane)
{
	open();
	auto *sidebar = find<QListWidget>("settingsSidebar");
	ASSERT_NE(sidebar, nullptr);
	ASSERT_EQ(sidebar->count(), 10);
	// In sidebar order, so an index here is also a row: 7 is Network and 8 is Logging, as used
	// below.
	const char *titles[] = {"Accounts", "Contacts", "Audio Profiles", "Codecs", "Sounds", "Calls", "Remote",
		"Network", "Logging", "Updates"};
	for (int i = 0; i < 10; ++i) {
		EXPECT_EQ(sidebar->item(i)->text().toStdString(), titles[i]);
		EXPECT_FALSE(sidebar->item(i)->icon().isNull()) << titles[i];
	}
	EXPECT_GE(sidebar->minimumWidth(), 220);
	auto *title = find<QLabel>("settingsTitle");
	EXPECT_EQ(title->text(), QStringLiteral("Accounts"));

	sidebar->setCurrentRow(7);
	settle();
	EXPECT_EQ(h.state->settingsPane.get(), SettingsPane::network);
	EXPECT_EQ(title->text(), QStringLiteral("Network"));
	EXPECT_EQ(window->currentPane()->objectName(), QStringLiteral("pane-network"));

	// No events are processed before the next two checks, so the sidebar and title must follow the
	// state within the call to set.
	h.state->settingsPane.set(SettingsPane::logging);
	EXPECT_EQ(sidebar->currentRow(), 8);
	EXPECT_EQ(title->text(), QStringLiteral("Logging"));
	auto *note = window->currentPane()->findChild<QLabel *>(QStringLiteral("notBuiltNote"));
	ASSERT_NE(note, nullptr);
	EXPECT_TRUE(note->text().startsWith(QStringLiteral("Not built yet: ")));
	settle();
	saveGrab(*window, QStringLiteral("settings-not-built"));

	// A pane is made afresh each time it is shown.
	QPointer<QWidget> logging = window->currentPane();
	h.state->settingsPane.set(SettingsPane::calls);
	settle();
	// A QPointer turns null only when its widget is destroyed, so the old pane was deleted and not
	// just hidden.
	EXPECT_TRUE(logging.isNull());
}

TEST_F(SettingsWindowTest, NarrowHeaderPutsTheBrandUnderTheTitle)
{
	open();
	auto *title = find<QLabel>("settingsTitle");
	auto *brand = find<QWidget>("brand");
	ASSERT_NE(brand, nullptr);
	// The brand starts above the title's lower edge and right of its end, so the two share a row.
	EXPECT_LE(brand->geometry().top(), title->geometry().bottom()) << "side by side at 1000 px";
	EXPECT_GT(brand->geometry().left(), title->geometry().right());
	// The window cannot be narrower than 900 px; a large title font stands in
	// for a narrow detail column.
	QFont f = title->font();
	f.setPointSizeF(f.pointSizeF() * 8);
	title->setFont(f);
	// The new width makes the header lay itself out again with the larger font, while staying just
	// above the 900 px minimum.
	window->resize(901, 720);
	settle();
	EXPECT_GE(brand->geometry().top(), title->geometry().bottom());
	EXPECT_EQ(brand->geometry().left(), title->geometry().left());
}

TEST_F(SettingsWindowTest, RowSeparatorsOnEveryRowButTheLast)
{
	QWidget table;
	std::vector<QWidget *> rows;
	for (int i = 0; i < 3; ++i)
		rows.push_back(addRowSeparator(i < 2, new QWidget(&table)));
	// With three rows, rows 0 and 1 get a separator and row 2 gets none.
	for (int i = 0; i < 3; ++i)
		EXPECT_EQ(rows[i]->findChild<QWidget *>(QStringLiteral("rowSeparator")) != nullptr, i < 2) << i;
	table.show();
	// Resized after the separator was made, so the line has to follow its row.
	rows[0]->resize(200, 30);
	QApplication::processEvents();
	auto *line = rows[0]->findChild<QWidget *>(QStringLiteral("rowSeparator"));
	// In a row 30 px high the last pixel line is y = 29, so the separator spans the full 200 px
	// there and is 1 px thick.
	EXPECT_EQ(line->geometry(), QRect(0, 29, 200, 1));
}

// Follows a second line from its creation to its removal. Up to the save the edits live in the
// state only; switching off and removing act at once.
TEST_F(SettingsWindowTest, AccountsPaneAddsEditsSavesAndRemovesALine)
{
	open();
	auto *list = find<QListWidget>("accountList");
	auto *remove = find<QPushButton>("removeAccount");
	ASSERT_NE(list, nullptr);
	EXPECT_EQ(list->count(), 1);
	EXPECT_FALSE(remove->isEnabled()) << "the last line stays";
	EXPECT_EQ(find<StatusChip>("accountStatusChip")->look().text, "Unknown");

	find<QPushButton>("addAccount")->click();
	settle();
	EXPECT_EQ(list->count(), 2);
	EXPECT_EQ(list->currentRow(), 1);
	EXPECT_TRUE(remove->isEnabled());
	const std::string added = h.state->selectedAccountEditorId.get();
	EXPECT_NE(added, "work");
	// The new line copies the domain but still lacks details of its own; once the username and
	// password are typed the chip moves on to "Unknown".
	EXPECT_EQ(find<StatusChip>("accountStatusChip")->look().text, "Needs setup");
	EXPECT_EQ(find<QLineEdit>("accountDomain")->text(), QStringLiteral("pbx.example.org")) << "copied";

	type("accountUsername", QStringLiteral("bob"));
	type("accountPassword", QStringLiteral("hunter2"));
	// The spaces around the name are there to be trimmed: the state must hold "Bob B".
	type("accountDisplayName", QStringLiteral("  Bob B  "));
	type("accountLabel", QStringLiteral("Home"));
	settle();
	// A new line is appended, so back() is the one being edited.
	SipAccount line = h.state->accounts.get().back();
	EXPECT_EQ(line.username, "bob");
	EXPECT_EQ(line.password, "hunter2");
	EXPECT_EQ(line.outgoingDisplayName, "Bob B");
	EXPECT_EQ(line.name, "Home");
	EXPECT_EQ(list->item(1)->data(Qt::UserRole).toString().toStdString(), added);
	EXPECT_EQ(find<StatusChip>("accountStatusChip")->look().text, "Unknown");
	EXPECT_NE(window->findChild<QWidget *>(QStringLiteral("metricAddress")), nullptr);

	auto *proxyHost = find<QLineEdit>("accountProxyHost");
	EXPECT_FALSE(proxyHost->isEnabled());
	// This mode needs a proxy host. The field opens for it, and while it is empty the line counts
	// as incomplete again.
	choose("accountProxyMode", 2);
	settle();
	EXPECT_TRUE(proxyHost->isEnabled());
	EXPECT_EQ(find<StatusChip>("accountStatusChip")->look().text, "Needs setup");
	choose("accountProxyMode", 0);
	choose("accountTransport", 1);
	settle();
	EXPECT_EQ(h.state->accounts.get().back().transport, SipTransport::tcp);

	auto *pinWarning = find<QLabel>("accountTlsFingerprintWarning");
	// Only two bytes, where a SHA-256 fingerprint has 32, so the warning shows. The next value has
	// 64 hex digits without colons and is accepted.
	type("accountTlsFingerprint", QStringLiteral("AB:CD"));
	settle();
	EXPECT_TRUE(pinWarning->isVisibleTo(window.get()));
	type("accountTlsFingerprint", QString(64, QLatin1Char('a')));
	settle();
	EXPECT_FALSE(pinWarning->isVisibleTo(window.get()));
	type("accountTlsFingerprint", QString());
	settle();
	saveGrab(*window, QStringLiteral("settings-accounts"));

	find<QPushButton>("saveAndRegister")->click();
	settle();
	// Only the save puts the password into the store, under the new line's id, and it must not
	// appear in the configuration text.
	EXPECT_EQ(h.passwords->items.at(added), "hunter2");
	EXPECT_EQ(h.configuration->text->find("hunter2"), std::string::npos);
	EXPECT_EQ(h.engine->commandCount("registerAccount"), 1u);

	// Publishing its registration turns the chip and the list row green.
	h.registered(added);
	settle();
	EXPECT_EQ(find<StatusChip>("accountStatusChip")->look().text, "Registered");

	auto *enabled = find<QCheckBox>("accountEnabled");
	// No save follows: the click alone must change the state and make the engine drop the account.
	enabled->click();
	settle();
	EXPECT_FALSE(h.state->accounts.get().back().enabled);
	EXPECT_EQ(h.engine->commandCount("deleteAccount"), 1u) << "unregistered at once";
	EXPECT_EQ(find<StatusChip>("accountStatusChip")->look().text, "Disabled");

	// Removing the selected line moves the editor to the one that is left, whose username "alice"
	// then fills the form.
	remove->click();
	settle();
	EXPECT_EQ(list->count(), 1);
	EXPECT_EQ(h.state->selectedAccountEditorId.get(), "work");
	EXPECT_FALSE(h.passwords->items.contains(added));
	EXPECT_EQ(find<QLineEdit>("accountUsername")->text(), QStringLiteral("alice"));
}

// A selected id that matches no line gives no form and no current row. Choosing a real id
// afterwards must build the form in the open window.
TEST_F(SettingsWindowTest, AccountsPaneShowsTheEmptyStateForAnUnknownSelection)
{
	h.state->selectedAccountEditorId.set("gone");
	open();
	EXPECT_EQ(find<QLineEdit>("accountDomain"), nullptr);
	EXPECT_EQ(find<QListWidget>("accountList")->currentRow(), -1);
	h.state->selectedAccountEditorId.set("work");
	settle();
	EXPECT_NE(find<QLineEdit>("accountDomain"), nullptr);
}

TEST_F(SettingsWindowTest, ReturnPressesThePanesSaveButton)
{
	open();
	auto *label = find<QLineEdit>("accountLabel");
	label->setFocus();
	QTest::keyClick(label, Qt::Key_Return);
	settle();
	// The log entry is written by the save, so it shows that Return in a text field reached the
	// button.
	EXPECT_TRUE(h.log->has("Reconnect requested (settings-save)"));
}

TEST_F(SettingsWindowTest, NetworkPaneWritesByItsRulesAndAppliesOnSave)
{
	h.state->settingsPane.set(SettingsPane::network);
	open();
	// The start may have written already, so later checks compare against this count and not
	// against zero.
	const int writes = h.configuration->writes;
	// 30 is below the smallest expiry, so 60 is stored and the field is corrected to show what was
	// stored.
	type("registrationExpiry", QStringLiteral("30"));
	EXPECT_EQ(settings().sipSettings.registrationRefreshSeconds, 60u);
	EXPECT_EQ(find<QLineEdit>("registrationExpiry")->text(), QStringLiteral("60"));
	type("registrationExpiry", QStringLiteral("soon"));
	EXPECT_EQ(settings().sipSettings.registrationRefreshSeconds, 60u) << "text that is no number changes nothing";
	EXPECT_EQ(find<QLineEdit>("registrationExpiry")->text(), QStringLiteral("60"));

	find<QCheckBox>("standardPorts")->click();
	// Typing a port of one's own also clears the standard ports box.
	type("sipListenPort", QStringLiteral("5070"));
	EXPECT_EQ(settings().sipSettings.sipListenPort, 5070u);
	EXPECT_FALSE(find<QCheckBox>("standardPorts")->isChecked());

	EXPECT_FALSE(find<QLineEdit>("rtpPortRange")->isEnabled());
	// RTP takes an even port, so 5001 is rounded down to 5000. The range field opens only once a
	// start port is given.
	type("rtpStartPort", QStringLiteral("5001"));
	EXPECT_TRUE(find<QLineEdit>("rtpPortRange")->isEnabled());
	type("rtpPortRange", QStringLiteral("100"));
	EXPECT_EQ(settings().sipSettings.rtpPort, 5000u);
	EXPECT_EQ(settings().sipSettings.rtpPortRange, 100u);

	auto *warning = find<QWidget>("dnsWarning");
	EXPECT_FALSE(warning->isVisibleTo(window.get()));
	// Custom DNS with no server listed shows the warning; the first address typed clears it.
	choose("dnsMode", 1);
	EXPECT_TRUE(warning->isVisibleTo(window.get()));
	EXPECT_TRUE(find<QLineEdit>("dnsServers")->isEnabled());
	type("dnsServers", QStringLiteral("127.0.0.53"));
	EXPECT_FALSE(warning->isVisibleTo(window.get()));
	type("stunServer", QStringLiteral("stun.example.net:3478"));
	choose("roamingStrategy", 1);
	EXPECT_EQ(settings().sipSettings.roamingStrategy, SipNetworkRoamingStrategy::netroam);
	// Counts the check boxes of the whole window, so one added anywhere on this pane fails here.
	// The one allowed is standardPorts.
	EXPECT_EQ(window->findChildren<QCheckBox *>().size(), 1) << "no switch turns certificate checks off";
	EXPECT_EQ(h.configuration->writes, writes) << "edits stay in memory";
	EXPECT_EQ(h.engine->commandCount("setStunServer"), 0u);
	saveGrab(*window, QStringLiteral("settings-network"));

	find<QPushButton>("saveAndApply")->click();
	// All the edits above reach the configuration in a single write, and the engine hears of them
	// only now.
	EXPECT_EQ(h.configuration->writes, writes + 1);
	EXPECT_NE(h.configuration->text->find("stun.example.net:3478"), std::string::npos);
	ASSERT_EQ(h.engine->commandCount("setStunServer"), 1u);
	// The exact text pins both the names and the values handed to the engine, including the
	// rounded RTP port.
	EXPECT_EQ(h.engine->commands("setCustomNameservers")[0].text(),
		R"(setCustomNameservers {"mode":"custom","servers":"127.0.0.53"})");
	EXPECT_EQ(h.engine->commands("setRtpPortRange")[0].text(), R"(setRtpPortRange {"port":5000,"range":100})");
	// The existing line is modified in place to take up the new settings.
	EXPECT_EQ(h.engine->commandCount("modifyAccount"), 1u);
}

TEST_F(SettingsWindowTest, CallsPaneBindsTheStateAndSavesOnSave)
{
	h.state->settingsPane.set(SettingsPane::calls);
	open();
	const int writes = h.configuration->writes;
	// Each row gives a policy and the while-busy switch, then which controls must be enabled. Row
	// {1, true} opens the delay, the switch and the busy policy; row {0, true} opens none, so the
	// switch counts only under automatic answering.
	struct Enabled {
		int policy;
		bool whileBusy;
		bool delay, busyToggle, busyPolicy, reject;
	} rows[] = {
		{0, true, false, false, false, false},
		{1, false, true, true, false, false},
		{1, true, true, true, true, false},
		{2, false, false, false, false, true},
	};
	for (const auto &r : rows) {
		choose("incomingPolicy", r.policy);
		// The box is disabled under policies 0 and 2, and a click on a disabled box does nothing,
		// so the value is set through the state.
		if (find<QCheckBox>("autoAnswerWhileBusy")->isChecked() != r.whileBusy) {
			auto s = settings();
			s.autoAnswerWhileBusy = r.whileBusy;
			h.state->settings.set(s);
		}
		const std::string what =
			"policy " + std::to_string(r.policy) + " whileBusy " + std::to_string(r.whileBusy);
		EXPECT_EQ(find<QLineEdit>("autoAnswerDelay")->isEnabled(), r.delay) << what;
		EXPECT_EQ(find<QCheckBox>("autoAnswerWhileBusy")->isEnabled(), r.busyToggle) << what;
		EXPECT_EQ(find<QComboBox>("autoAnswerWhileBusyPolicy")->isEnabled(), r.busyPolicy) << what;
		EXPECT_EQ(find<QLineEdit>("autoRejectDelay")->isEnabled(), r.reject) << what;
	}
	choose("incomingPolicy", 1);
	EXPECT_EQ(settings().incomingCallPolicy, IncomingCallPolicy::autoAnswer);
	// A negative delay is raised to 0, which is still a valid delay here.
	type("autoAnswerDelay", QStringLiteral("-3"));
	EXPECT_EQ(settings().autoAnswerDelaySeconds, 0);

	auto s = settings();
	// With no usable time stored, switching automatic hang-up on fills in 35 seconds. A 0 typed
	// later becomes 1 instead, the smallest time allowed.
	s.autoHangSeconds = 0;
	h.state->settings.set(s);
	find<QCheckBox>("autoHang")->click();
	EXPECT_TRUE(settings().autoHangEnabled);
	EXPECT_EQ(settings().autoHangSeconds, 35);
	EXPECT_EQ(find<QLineEdit>("autoHangSeconds")->text(), QStringLiteral("35"));
	type("autoHangSeconds", QStringLiteral("0"));
	EXPECT_EQ(settings().autoHangSeconds, 1);

	choose("busyAlert", 1);
	EXPECT_EQ(settings().incomingWhileBusyAlert, IncomingWhileBusyAlert::ringtone);
	// Exactly one call: of all the changes so far, only the choice of alert refreshes the incoming
	// sound.
	EXPECT_EQ(h.count("sounds.updateIncomingAlertSound"), 1);
	choose("newCallPolicy", 2);
	EXPECT_EQ(settings().newOutgoingCallPolicy, NewOutgoingCallPolicy::holdExisting);
	EXPECT_EQ(find<QComboBox>("autoAnswerWhileBusyPolicy")->count(), 3) << "no \"ask\" when answering by itself";

	// The audio side is told of the switch and the duration at once, while the configuration file
	// waits for the save.
	find<QCheckBox>("prepEnabled")->click();
	EXPECT_TRUE(h.called("audio.setAudioDevicePrepEnabled 0 settings"));
	type("prepDuration", QStringLiteral("2500"));
	EXPECT_TRUE(h.called("audio.setAudioDevicePrepDurationMs 2500 settings"));
	EXPECT_EQ(h.configuration->writes, writes) << "bound controls change memory only";
	saveGrab(*window, QStringLiteral("settings-calls"));

	find<QPushButton>("saveCalls")->click();
	EXPECT_EQ(h.configuration->writes, writes + 1);
	// The policy is saved by name, so the file does not depend on the order of the entries in the
	// box.
	EXPECT_EQ(INIFile::parse(*h.configuration->text).string("calls", "incoming_policy"), "autoAnswer");
}

} // namespace
} // namespace rovuzo::ui
