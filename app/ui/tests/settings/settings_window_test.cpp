// The settings window on a state over the fake engine: opened from the menu
// and Ctrl+,, its sidebar and header follow the state's pane; the Accounts,
// Network and Calls panes edit the state and save through its operations.
#include "fake_app_services.h"
#include "ui_support.h"
#include "window_fixture.h"

#include <rovuzo/app/settings/settings_rules.h>
#include <rovuzo/ui/design/icons.h>
#include <rovuzo/ui/settings/settings_window.h>

#include <QAccessible>
#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cmath>

namespace rovuzo::ui {
namespace {

using test::saveGrab;
using test::spinUntil;
using testing_support::StateHarness;

// The stored configuration that SetUp() starts the state from: one line, "work", which is also the
// selected one. It holds no password; SetUp() puts that in the fake password store under the same
// key, "work".
const std::string kOneLine = "[accounts]\norder=work\nselected=work\n"
			     "[account.work]\nname=Work\ndomain=pbx.example.org\nusername=alice\ntransport=0\n";

// Each test gets its own harness and, once open() runs, its own window on the harness's state.
// Tests that need a certain pane set settingsPane before open(), so the window starts on it.
class SettingsWindowTest : public ::testing::Test {
protected:
	// Brings the state to rest before a test acts: the password is in its store before the state
	// starts, the engine commands from the start are answered with success, and the work queued
	// for the main thread is drained.
	void SetUp() override
	{
		installIconTheme();
		h.passwords->items["work"] = "secret";
		h.start(kOneLine);
		h.engine->resolveAll(SipEngineCommandResult::success());
		h.main->drain();
		// Has to come last. Tests count engine commands from zero, such as exactly one
		// "registerAccount" after a save, and commands left from the start would be counted too.
		h.engine->clearCommands();
	}
	// The window works on h.state, so it goes while the harness is still whole.
	void TearDown() override { window.reset(); }

	// Builds the window on the pane the state names. A second call makes the new window before the
	// old one is destroyed, so pointers from find() and the reference returned earlier are dead
	// afterwards.
	SettingsWindow &open()
	{
		window = std::make_unique<SettingsWindow>(h.state);
		// Wider than the 900 by 560 minimum. The header test counts on title and brand fitting
		// side by side at this width.
		window->resize(1000, 720);
		window->show();
		QApplication::processEvents();
		return *window;
	}
	// Looks through the whole window by object name and type, and gives null if either does not
	// match. Needs open() first. Panes are rebuilt when they change, so look a control up again
	// after a pane change rather than keep its pointer.
	template <typename W>
	W *find(const char *name) const
	{
		return window->findChild<W *>(QString::fromLatin1(name));
	}
	// Types into a field as a user would and leaves it.
	void type(const char *name, const QString &text)
	{
		auto *f = find<QLineEdit>(name);
		// An ASSERT in a helper returns from the helper only. The test goes on after a missing
		// field, with the failure already recorded.
		ASSERT_NE(f, nullptr) << name;
		f->setFocus();
		// The selection makes the first typed key replace the old text instead of adding to it.
		f->selectAll();
		QTest::keyClicks(f, text);
		// Sent by hand so the edit ends even if the test window never got the keyboard focus, and
		// even where a validator would hold the signal back. clearFocus() may send it again, so a
		// handler has to bear the same text twice.
		Q_EMIT f->editingFinished();
		f->clearFocus();
		QApplication::processEvents();
	}
	void choose(const char *name, int index)
	{
		auto *box = find<QComboBox>(name);
		ASSERT_NE(box, nullptr) << name;
		box->setCurrentIndex(index);
		// setCurrentIndex() does not emit activated(), which Qt keeps for a choice by the user.
		// Without this line, code bound to that signal would not run. It is also sent when the
		// index was already the current one.
		Q_EMIT box->activated(index);
		QApplication::processEvents();
	}
	// Works off queued events in a few rounds, so that calls and layouts posted by earlier
	// handlers are done too. It does not wait for time to pass; what may take longer is waited for
	// with spinUntil().
	void settle()
	{
		for (int i = 0; i < 3; ++i)
			QApplication::processEvents();
	}
	// Returns a copy. A test that wants to change a setting edits the copy and hands it back
	// through h.state->settings.set(); a copy taken earlier does not follow later edits.
	const AppSettings settings() const { return h.state->settings.get(); }

	StateHarness h;
	// Declared after h, so it would be destroyed before the state it uses even without TearDown().
	std::unique_ptr<SettingsWindow> window;
};

TEST_F(SettingsWindowTest, MenuAndShortcutOpenItOnTheChosenPane)
{
	WindowRegistry windows;
	// Here the registry makes the window through this factory, and the fixture's own window stays
	// null. find() and open() are therefore not used in this test; the window is reached through
	// the registry by its key, "settings".
	windows.setFactory("settings", [this] { return new SettingsWindow(h.state); });
	MainWindow main(h.state, windows);
	ASSERT_TRUE(test::showActive(main));
	QTest::keySequence(&main, QKeySequence(QStringLiteral("Ctrl+,")));
	// The shortcut may take effect only in a later turn of the event loop, so the test waits until
	// the window exists and is shown.
	ASSERT_TRUE(spinUntil([&] { return windows.window("settings") && windows.window("settings")->isVisible(); }));
	auto *settingsWindow = qobject_cast<SettingsWindow *>(windows.window("settings"));
	ASSERT_NE(settingsWindow, nullptr);
	// The smallest size is the window's own, as far as the screen has room.
	const QRect area = settingsWindow->screen()->availableGeometry();
	// boundedTo() takes the smaller value for each side. On a free area of 800 by 600 the limit is
	// 784 by 552, so the minimum becomes 784 by 552; on 1920 by 1080 it stays 900 by 560.
	EXPECT_EQ(settingsWindow->minimumSize(), QSize(900, 560).boundedTo(area.size() - QSize(16, 48)));
	EXPECT_TRUE(area.contains(settingsWindow->frameGeometry()));
	settingsWindow->hide();

	// Hiding the window and moving the state to another pane first means the menu entry has to do
	// both things checked below: show the window again and switch to Accounts.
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

// Checks both directions: a row picked in the sidebar changes the state's pane, and a pane set in
// the state moves the sidebar, the title and the shown pane.
TEST_F(SettingsWindowTest, SidebarAndHeaderFollowThePane)
{
	open();
	auto *sidebar = find<QListWidget>("settingsSidebar");
	ASSERT_NE(sidebar, nullptr);
	ASSERT_EQ(sidebar->count(), 10);
	// In sidebar order. The rows used below count from 0, so row 2 is Audio Profiles and row 7 is
	// Network; a pane added in between shifts them.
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

	// No settle() before the checks: the sidebar, title and pane have to follow within the call to
	// set() itself, not in a later event.
	h.state->settingsPane.set(SettingsPane::audioProfiles);
	EXPECT_EQ(sidebar->currentRow(), 2);
	EXPECT_EQ(title->text(), QStringLiteral("Audio Profiles"));
	EXPECT_EQ(window->currentPane()->objectName(), QStringLiteral("pane-audioProfiles"));
	EXPECT_EQ(window->currentPane()->findChild<QLabel *>(QStringLiteral("notBuiltNote")), nullptr);

	// A pane is made afresh each time it is shown.
	QPointer<QWidget> profiles = window->currentPane();
	// A QPointer turns null when its widget is deleted. This shows that the old pane is destroyed
	// and not merely hidden, so raw pointers into a pane do not outlive a switch. settle() gives a
	// delayed deletion the chance to run.
	h.state->settingsPane.set(SettingsPane::calls);
	settle();
	EXPECT_TRUE(profiles.isNull());
}

TEST_F(SettingsWindowTest, NarrowHeaderPutsTheBrandUnderTheTitle)
{
	open();
	auto *title = find<QLabel>("settingsTitle");
	auto *brand = find<QWidget>("brand");
	ASSERT_NE(brand, nullptr);
	// Side by side means two things: the brand starts no lower than the title's bottom edge, and
	// it starts to the right of the title's right edge.
	EXPECT_LE(brand->geometry().top(), title->geometry().bottom()) << "side by side at 1000 px";
	EXPECT_GT(brand->geometry().left(), title->geometry().right());
	// The window cannot be narrower than 900 px; a large title font stands in
	// for a narrow detail column.
	QFont f = title->font();
	// Eight times the font size makes the title so wide that the brand no longer fits beside it,
	// which is the same shortage of room as in a narrow column.
	f.setPointSizeF(f.pointSizeF() * 8);
	title->setFont(f);
	// One pixel above the minimum width, and a real change from 1000, so that the header gets a
	// resize to lay itself out by.
	window->resize(901, 720);
	settle();
	EXPECT_GE(brand->geometry().top(), title->geometry().bottom());
	EXPECT_EQ(brand->geometry().left(), title->geometry().left());
}

TEST_F(SettingsWindowTest, RowSeparatorsOnEveryRowButTheLast)
{
	QWidget table;
	std::vector<QWidget *> rows;
	// addRowSeparator() hands back the widget it was given, so rows can be built in one
	// expression. The flag is true for rows 0 and 1 and false for row 2, the last. The rows belong
	// to table and go with it.
	for (int i = 0; i < 3; ++i)
		rows.push_back(addRowSeparator(i < 2, new QWidget(&table)));
	for (int i = 0; i < 3; ++i)
		EXPECT_EQ(rows[i]->findChild<QWidget *>(QStringLiteral("rowSeparator")) != nullptr, i < 2) << i;
	table.show();
	// The separator has to follow its row's size: in a row 200 wide and 30 high it is one pixel
	// high at y = 29 and spans the full width.
	rows[0]->resize(200, 30);
	QApplication::processEvents();
	auto *line = rows[0]->findChild<QWidget *>(QStringLiteral("rowSeparator"));
	EXPECT_EQ(line->geometry(), QRect(0, 29, 200, 1));
}

// The selected line's chip stays about as readable as on a row not
// selected: drawn in its tone over the full accent of the selection,
// "Needs setup" and "Registered" were hardly seen.
TEST_F(SettingsWindowTest, TheSelectedLinesChipStaysReadable)
{
	open();
	// Two lines that need setup: the second one added is selected.
	find<QPushButton>("addAccount")->click();
	find<QPushButton>("addAccount")->click();
	settle();
	auto *list = find<QListWidget>("accountList");
	ASSERT_EQ(list->count(), 3);
	ASSERT_EQ(list->currentRow(), 2);
	// Relative luminance of a colour, from 0 for black to 1 for white: each channel is turned into
	// linear light and then weighted, with the weights adding up to 1 (0.2126 + 0.7152 + 0.0722).
	const auto luminance = [](QColor c) {
		const auto channel = [](double v) {
			return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
		};
		return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
	};
	// The contrast of a row's chip: its fill beside the text against the
	// text's strongest pixel.
	const auto contrast = [&](int rowIndex) {
		QWidget *row = list->itemWidget(list->item(rowIndex));
		auto *chip = row ? row->findChild<StatusChip *>(QStringLiteral("accountChip")) : nullptr;
		// A missing chip, or one with other text, counts as contrast 0. Both checks below then
		// fail, instead of comparing two chips that do not match.
		if (!chip || chip->look().text != "Needs setup")
			return 0.0;
		// The picture is taken from the list's viewport, with the chip's place mapped into it, so
		// that the selection painted behind the chip is in it. Grabbing the chip alone would leave
		// that out.
		const QRect at(chip->mapTo(list->viewport(), QPoint(0, 0)), chip->size());
		const QImage image = list->viewport()->grab(at).toImage();
		// Three pixels in from the right edge, at half height, lies beside the text, so this pixel
		// gives the chip's fill.
		const double fill = luminance(image.pixelColor(image.width() - 3, image.height() / 2));
		// 1 is the ratio of two equal colours, so no pixel can lower the result.
		double best = 1;
		for (int y = 0; y < image.height(); ++y)
			for (int x = 0; x < image.width(); ++x) {
				const double l = luminance(image.pixelColor(x, y));
				// The lighter of the two goes on top, so light text on a dark fill and dark on
				// light are measured alike. Black on white gives 1.05 / 0.05 = 21.
				best = std::max(best, (std::max(l, fill) + 0.05) / (std::min(l, fill) + 0.05));
			}
		return best;
	};
	// Rows 1 and 2 are the two added lines, both with the same chip text, so the selection is what
	// sets them apart.
	const double unselected = contrast(1), selected = contrast(2);
	// Without this floor, two chips that are both unreadable would pass the next check, since that
	// one only compares them with each other. With an unselected contrast of 5, the selected chip
	// needs at least 4.
	ASSERT_GT(unselected, 1.5);
	EXPECT_GE(selected, unselected * 0.8) << "the chip's text melts into the selection";
	EXPECT_TRUE(saveGrab(*window, QStringLiteral("settings-accounts-selected-line")));
}

// A screen reader reads each line's name and state from the list itself.
TEST_F(SettingsWindowTest, AccountRowsHaveAccessibleNamesAndDescriptions)
{
	open();
	find<QPushButton>("addAccount")->click();
	settle();
	auto *list = find<QListWidget>("accountList");
	ASSERT_EQ(list->count(), 2);
	// The list's accessible children are its rows, in list order, so child i is compared with item
	// i and with account i of the state.
	QAccessibleInterface *a11y = QAccessible::queryAccessibleInterface(list);
	ASSERT_NE(a11y, nullptr);
	ASSERT_EQ(a11y->childCount(), 2);
	const auto lines = h.state->accounts.get();
	for (int i = 0; i < 2; ++i) {
		QAccessibleInterface *row = a11y->child(i);
		ASSERT_NE(row, nullptr) << i;
		QWidget *shown = list->itemWidget(list->item(i));
		ASSERT_NE(shown, nullptr) << i;
		EXPECT_EQ(row->text(QAccessible::Name).toStdString(), lines[size_t(i)].name) << i;
		EXPECT_FALSE(row->text(QAccessible::Description).isEmpty()) << i;
		// The list has to report the same description as the widget that draws the row; otherwise
		// what is read out and what the row says of itself could drift apart.
		EXPECT_EQ(row->text(QAccessible::Description), shown->accessibleDescription()) << i;
	}
}

// One continuous walk through the life of a line. The steps build on one another: the line added
// first is the last in the accounts list, which is why back() is read throughout.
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
	// The new line's id is kept, because the password store and the registration event further
	// down are addressed by it, not by the label, which the test changes.
	const std::string added = h.state->selectedAccountEditorId.get();
	EXPECT_NE(added, "work");
	EXPECT_EQ(find<StatusChip>("accountStatusChip")->look().text, "Needs setup");
	// A new line takes over the domain of the existing one, yet still needs setup until a user
	// name and password are typed in.
	EXPECT_EQ(find<QLineEdit>("accountDomain")->text(), QStringLiteral("pbx.example.org")) << "copied";

	type("accountUsername", QStringLiteral("bob"));
	type("accountPassword", QStringLiteral("hunter2"));
	// Spaces at both ends are dropped on the way to the state: "  Bob B  " is stored as "Bob B".
	type("accountDisplayName", QStringLiteral("  Bob B  "));
	type("accountLabel", QStringLiteral("Home"));
	settle();
	SipAccount line = h.state->accounts.get().back();
	EXPECT_EQ(line.username, "bob");
	EXPECT_EQ(line.password, "hunter2");
	EXPECT_EQ(line.outgoingDisplayName, "Bob B");
	EXPECT_EQ(line.name, "Home");
	// The row still carries the account's id after the label became "Home", so rows are matched to
	// accounts by id.
	EXPECT_EQ(list->item(1)->data(Qt::UserRole).toString().toStdString(), added);
	EXPECT_EQ(find<StatusChip>("accountStatusChip")->look().text, "Unknown");
	EXPECT_NE(window->findChild<QWidget *>(QStringLiteral("metricAddress")), nullptr);

	auto *proxyHost = find<QLineEdit>("accountProxyHost");
	EXPECT_FALSE(proxyHost->isEnabled());
	// This mode opens the proxy host field. Nothing has been typed there, so the line counts as
	// incomplete again; going back to mode 0 lifts that for the steps that follow.
	choose("accountProxyMode", 2);
	settle();
	EXPECT_TRUE(proxyHost->isEnabled());
	EXPECT_EQ(find<StatusChip>("accountStatusChip")->look().text, "Needs setup");
	choose("accountProxyMode", 0);
	choose("accountTransport", 1);
	settle();
	EXPECT_EQ(h.state->accounts.get().back().transport, SipTransport::tcp);

	// A port out of range in Domain is kept as typed and asked to be put right.
	type("accountDomain", QStringLiteral("pbx.example.org:70000"));
	settle();
	EXPECT_EQ(h.state->accounts.get().back().domain, "pbx.example.org:70000");
	EXPECT_EQ(find<StatusChip>("accountStatusChip")->look().text, "Needs setup");
	EXPECT_EQ(find<QLabel>("accountStatusDetail")->text().toStdString(),
		"Correct the port in Domain (1 to 65535) before Rovuzo can register this account.");
	saveGrab(*window, QStringLiteral("settings-accounts-port-out-of-range"));
	type("accountDomain", QStringLiteral("pbx.example.org"));
	settle();

	auto *pinWarning = find<QLabel>("accountTlsFingerprintWarning");
	// A fingerprint that is too short brings up the warning, while 64 hex digits without colons
	// pass. The form with colons is covered by the certificate test below.
	type("accountTlsFingerprint", QStringLiteral("AB:CD"));
	settle();
	// isVisibleTo() asks whether the label would show if the window did, so the result does not
	// depend on the window itself being on screen.
	EXPECT_TRUE(pinWarning->isVisibleTo(window.get()));
	type("accountTlsFingerprint", QString(64, QLatin1Char('a')));
	settle();
	EXPECT_FALSE(pinWarning->isVisibleTo(window.get()));
	type("accountTlsFingerprint", QString());
	settle();
	saveGrab(*window, QStringLiteral("settings-accounts"));

	find<QPushButton>("saveAndRegister")->click();
	settle();
	// The password goes to the password store under the line's id. The configuration text must not
	// contain it anywhere, which the next check searches for.
	EXPECT_EQ(h.passwords->items.at(added), "hunter2");
	EXPECT_EQ(h.configuration->text->find("hunter2"), std::string::npos);
	// One command in the whole test so far: the edits above sent none, and only the save
	// registered the line.
	EXPECT_EQ(h.engine->commandCount("registerAccount"), 1u);

	// Publishing its registration turns the chip and the list row green.
	h.registered(added);
	settle();
	EXPECT_EQ(find<StatusChip>("accountStatusChip")->look().text, "Registered");

	auto *enabled = find<QCheckBox>("accountEnabled");
	// Unlike the text edits, switching a line off reaches the engine without a save: its account
	// is deleted there at once.
	enabled->click();
	settle();
	EXPECT_FALSE(h.state->accounts.get().back().enabled);
	EXPECT_EQ(h.engine->commandCount("deleteAccount"), 1u) << "unregistered at once";
	EXPECT_EQ(find<StatusChip>("accountStatusChip")->look().text, "Disabled");

	// Removing a line also takes its password out of the store and moves the selection back to the
	// line that is left, whose fields the editor then shows.
	remove->click();
	settle();
	EXPECT_EQ(list->count(), 1);
	EXPECT_EQ(h.state->selectedAccountEditorId.get(), "work");
	EXPECT_FALSE(h.passwords->items.contains(added));
	EXPECT_EQ(find<QLineEdit>("accountUsername")->text(), QStringLiteral("alice"));
}

// After a TLS attempt refused the server's certificate, the pane shows the
// fingerprint the server presented; the button puts it in Server certificate.
TEST_F(SettingsWindowTest, AccountsPaneOffersToPinTheCertificateTheServerPresented)
{
	std::string presented = "5A";
	// Builds 32 pairs: "5A" first, then 31 times a colon and a pair, ":0F" for odd i and ":C3" for
	// even. That makes 2 + 31 * 3 = 95 characters.
	for (int i = 1; i < 32; ++i)
		presented += i % 2 ? ":0F" : ":C3";
	open();
	choose("accountTransport", 2);
	settle();
	auto *box = find<QWidget>("accountPresentedCertificate");
	ASSERT_NE(box, nullptr);
	EXPECT_FALSE(box->isVisibleTo(window.get())) << "nothing reported yet";

	// Ties the engine's account number 7 to the line "work". It has to come before deliver(),
	// because the events below name the account only by that number.
	h.mapAccount(7, "work");
	sip_event::registration refused{7, 500, "Permission denied"};
	// The refusal is reported as an error on this side, together with the fingerprint; the
	// fingerprint is what the box shows.
	refused.origin = SipFailureOrigin::localError;
	refused.presentedCertificateFingerprint = presented;
	h.deliver(refused);
	settle();
	auto *use = find<QPushButton>("accountUsePresentedFingerprint");
	// Eight pairs with their colons are 24 characters, so the cuts are at 24, 48 and 72. The first
	// three lines end in a colon and the last has 23 characters.
	EXPECT_TRUE(box->isVisibleTo(window.get()));
	// On four lines of 8 pairs, so the pane never scrolls sideways.
	EXPECT_EQ(find<QLabel>("accountPresentedFingerprint")->text().toStdString(),
		presented.substr(0, 24) + "\n" + presented.substr(24, 24) + "\n" + presented.substr(48, 24) + "\n" +
			presented.substr(72));
	EXPECT_TRUE(use->isVisibleTo(window.get()));
	EXPECT_EQ(h.state->accounts.get().front().tlsCertificateFingerprint, "") << "shown only, not pinned";
	QScrollArea *scroll = nullptr;
	// Climbs from the box to the nearest scroll area around it, so the test needs no name for that
	// area.
	for (QWidget *w = box->parentWidget(); w && !scroll; w = w->parentWidget())
		scroll = qobject_cast<QScrollArea *>(w);
	ASSERT_NE(scroll, nullptr);
	// Brings the box into view, with 120 pixels of margin above and below, so that the saved
	// picture shows it.
	scroll->ensureWidgetVisible(box, 0, 120);
	settle();
	EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible())
		<< "content " << scroll->widget()->minimumSizeHint().width() << " px in a view of "
		<< scroll->viewport()->width() << " px";
	saveGrab(*window, QStringLiteral("settings-accounts-presented-certificate"));

	use->click();
	settle();
	// One click has to reach both the state and the editor's own field. The pinned text keeps its
	// colons, and the field's warning stays hidden for it.
	EXPECT_EQ(h.state->accounts.get().front().tlsCertificateFingerprint, presented);
	EXPECT_EQ(find<QLineEdit>("accountTlsFingerprint")->text().toStdString(), presented);
	EXPECT_FALSE(find<QLabel>("accountTlsFingerprintWarning")->isVisibleTo(window.get()));
	// Pinned and still refused: the note says so and offers nothing more.
	EXPECT_TRUE(box->isVisibleTo(window.get()));
	EXPECT_FALSE(use->isVisibleTo(window.get()));
	EXPECT_NE(find<QLabel>("accountPresentedCertificateNote")->text().indexOf(QStringLiteral("pinned")), -1);

	// A successful registration of the same account takes the whole box away, even though the
	// fingerprint remains pinned.
	h.deliver(sip_event::registration{7, 200, "OK"});
	settle();
	EXPECT_FALSE(box->isVisibleTo(window.get()));
}

// With an id that matches no line, the pane builds no editor fields at all and selects no row.
// Setting a known id has to bring the fields up in the open window, without a pane change.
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
	// The log line of the save's reconnect stands as proof that Return reached the save button; no
	// field was changed here.
	EXPECT_TRUE(h.log->has("Reconnect requested (settings-save)"));
}

// Return in a number field the user is still in saves what the field shows:
// the field's edit ends before the pane saves, as when the button is clicked.
TEST_F(SettingsWindowTest, ReturnInANumberFieldSavesTheTypedNumber)
{
	h.state->settingsPane.set(SettingsPane::network);
	open();
	ASSERT_TRUE(test::showActive(*window));
	// What is typed and what the file must hold afterwards: 5077 is kept as it is, 30 seconds is
	// raised to the least allowed 60, and the odd port 7001 is lowered to the even 7000.
	const struct {
		const char *field;
		QString typed;
		std::string stored;
	} cases[] = {
		{"sipListenPort", QStringLiteral("5077"), "sip_port=5077"},
		{"registrationExpiry", QStringLiteral("30"), "registration_refresh=60"},
		{"rtpStartPort", QStringLiteral("7001"), "rtp_port=7000"},
	};
	for (const auto &c : cases) {
		auto *f = find<QLineEdit>(c.field);
		ASSERT_NE(f, nullptr) << c.field;
		f->setFocus();
		// The keys must go to a field that really has the focus, since this test is about an edit
		// still in progress. That is why the window was made active, and why type(), which ends
		// the edit itself, is not used.
		ASSERT_TRUE(spinUntil([&] { return f->hasFocus(); })) << c.field;
		f->selectAll();
		QTest::keyClicks(f, c.typed);
		QTest::keyClick(f, Qt::Key_Return);
		settle();
		// Looks in the written text, not just the state: had the pane saved before the field's
		// edit ended, the old number would be in the file.
		EXPECT_NE(h.configuration->text->find(c.stored), std::string::npos)
			<< c.field << " " << c.typed.toStdString() << "\n"
			<< *h.configuration->text;
	}
	EXPECT_EQ(settings().sipSettings.sipListenPort, 5077u);
}

TEST_F(SettingsWindowTest, NetworkPaneWritesByItsRulesAndAppliesOnSave)
{
	h.state->settingsPane.set(SettingsPane::network);
	open();
	// The write count is taken after the window is open, so the two checks against it measure the
	// edits and the save alone.
	const int writes = h.configuration->writes;
	// Below the least allowed value: 30 becomes 60 in the state, and the field is rewritten to
	// show what was stored.
	type("registrationExpiry", QStringLiteral("30"));
	EXPECT_EQ(settings().sipSettings.registrationRefreshSeconds, 60u);
	EXPECT_EQ(find<QLineEdit>("registrationExpiry")->text(), QStringLiteral("60"));
	type("registrationExpiry", QStringLiteral("soon"));
	EXPECT_EQ(settings().sipSettings.registrationRefreshSeconds, 60u) << "text that is no number changes nothing";
	EXPECT_EQ(find<QLineEdit>("registrationExpiry")->text(), QStringLiteral("60"));

	find<QCheckBox>("standardPorts")->click();
	type("sipListenPort", QStringLiteral("5070"));
	EXPECT_EQ(settings().sipSettings.sipListenPort, 5070u);
	EXPECT_FALSE(find<QCheckBox>("standardPorts")->isChecked());

	EXPECT_FALSE(find<QLineEdit>("rtpPortRange")->isEnabled());
	// Giving a start port opens the range field beside it. The port is made even by going down,
	// 5001 to 5000, while the range is kept as typed.
	type("rtpStartPort", QStringLiteral("5001"));
	EXPECT_TRUE(find<QLineEdit>("rtpPortRange")->isEnabled());
	type("rtpPortRange", QStringLiteral("100"));
	EXPECT_EQ(settings().sipSettings.rtpPort, 5000u);
	EXPECT_EQ(settings().sipSettings.rtpPortRange, 100u);

	auto *warning = find<QWidget>("dnsWarning");
	EXPECT_FALSE(warning->isVisibleTo(window.get()));
	// Choosing own name servers while none are entered brings up the warning; the first address
	// typed in takes it away.
	choose("dnsMode", 1);
	EXPECT_TRUE(warning->isVisibleTo(window.get()));
	EXPECT_TRUE(find<QLineEdit>("dnsServers")->isEnabled());
	type("dnsServers", QStringLiteral("127.0.0.53"));
	EXPECT_FALSE(warning->isVisibleTo(window.get()));
	type("stunServer", QStringLiteral("stun.example.net:3478"));
	choose("roamingStrategy", 1);
	EXPECT_EQ(settings().sipSettings.roamingStrategy, SipNetworkRoamingStrategy::netroam);
	// Counts the check boxes of the whole window, and the one allowed here is "standardPorts". Any
	// box added to this pane fails the check, so its purpose has to be weighed before the number
	// is raised.
	EXPECT_EQ(window->findChildren<QCheckBox *>().size(), 1) << "no switch turns certificate checks off";
	EXPECT_EQ(h.configuration->writes, writes) << "edits stay in memory";
	EXPECT_EQ(h.engine->commandCount("setStunServer"), 0u);
	saveGrab(*window, QStringLiteral("settings-network"));

	find<QPushButton>("saveAndApply")->click();
	// The save writes the file once and sends the network settings to the engine along with it.
	// modifyAccount is expected once because one line is set up.
	EXPECT_EQ(h.configuration->writes, writes + 1);
	EXPECT_NE(h.configuration->text->find("stun.example.net:3478"), std::string::npos);
	ASSERT_EQ(h.engine->commandCount("setStunServer"), 1u);
	EXPECT_EQ(h.engine->commands("setCustomNameservers")[0].text(),
		R"(setCustomNameservers {"mode":"custom","servers":"127.0.0.53"})");
	EXPECT_EQ(h.engine->commands("setRtpPortRange")[0].text(), R"(setRtpPortRange {"port":5000,"range":100})");
	EXPECT_EQ(h.engine->commandCount("modifyAccount"), 1u);
}

// A pasted line break never reaches config.ini: the fields take one line.
// A save that fails anyway says so in the window, in words.
TEST_F(SettingsWindowTest, PastedLineBreaksStayOutAndAFailedSaveIsShown)
{
	struct Case {
		SettingsPane pane;
		const char *field;
		QString pasted, kept;
	};
	// What is pasted and what stays. In the server list a break between addresses becomes ", " and
	// one at the end is dropped; in the other fields a break becomes a space. A lone carriage
	// return and the Unicode line separator count as breaks too.
	const Case cases[] = {
		{SettingsPane::network, "dnsServers", QStringLiteral("192.0.2.1\n192.0.2.2\r\n"),
			QStringLiteral("192.0.2.1, 192.0.2.2")},
		{SettingsPane::network, "stunServer", QStringLiteral("stun.example.net\n:3478"),
			QStringLiteral("stun.example.net :3478")},
		{SettingsPane::accounts, "accountUsername", QStringLiteral("ann\u2028bob"), QStringLiteral("ann bob")},
		{SettingsPane::audioProfiles, "profileName", QStringLiteral("Desk\rHeadset"),
			QStringLiteral("Desk Headset")},
	};
	for (const auto &c : cases) {
		h.state->settingsPane.set(c.pane);
		open();
		auto *f = find<QLineEdit>(c.field);
		ASSERT_NE(f, nullptr) << c.field;
		f->setFocus();
		f->selectAll();
		// The break has to come by way of the clipboard, since typed keys would act as Return.
		// This replaces what the clipboard held before.
		QApplication::clipboard()->setText(c.pasted);
		f->paste();
		QApplication::processEvents();
		EXPECT_EQ(f->text(), c.kept) << c.field;
	}
	h.state->settingsPane.set(SettingsPane::network);
	open();
	find<QLineEdit>("dnsServers")->setFocus();
	find<QLineEdit>("dnsServers")->selectAll();
	QApplication::clipboard()->setText(QStringLiteral("192.0.2.1\n192.0.2.2"));
	find<QLineEdit>("dnsServers")->paste();
	// The field is still being edited here: no editingFinished is sent by hand, and click() does
	// not move the focus. The pasted text must nevertheless reach both the state and the file.
	find<QPushButton>("saveAndApply")->click();
	EXPECT_EQ(settings().sipSettings.dnsServers, "192.0.2.1, 192.0.2.2");
	EXPECT_NE(h.configuration->text->find("192.0.2.1, 192.0.2.2"), std::string::npos) << *h.configuration->text;
	auto *failure = find<QLabel>("settingsSaveFailure");
	EXPECT_FALSE(failure->isVisible());

	// A value that cannot be written, from anywhere: the window says which
	// pane's change was lost and why, until a save succeeds again.
	h.state->updateSettings([](AppSettings &s) { s.sipSettings.stunServer = "stun\nbad"; });
	// The bad value must not get into the file, although the state holds it in memory; the message
	// checked below tells the user about that difference.
	EXPECT_EQ(h.configuration->text->find("stun\nbad"), std::string::npos);
	settle();
	ASSERT_TRUE(failure->isVisible());
	EXPECT_TRUE(failure->text().startsWith(QStringLiteral("Your change in Network was not saved. Rovuzo could "
							      "not save config.ini: ")))
		<< failure->text().toStdString();
	EXPECT_TRUE(failure->text().contains(QStringLiteral("the value holds a line break")))
		<< failure->text().toStdString();
	EXPECT_TRUE(failure->text().contains(QStringLiteral("lost when Rovuzo quits")))
		<< failure->text().toStdString();
	saveGrab(*window, QStringLiteral("settings-save-failed"));
	// The next value that can be written is saved, and that takes the message and the state's
	// error down with it.
	h.state->updateSettings([](AppSettings &s) { s.sipSettings.stunServer = "stun.example.net"; });
	settle();
	EXPECT_NE(h.configuration->text->find("stun.example.net"), std::string::npos);
	EXPECT_FALSE(failure->isVisible());
	EXPECT_EQ(h.state->profileError.get(), std::nullopt) << "the error line is cleared too";
}

// Closed and opened again, the window shows the saved settings, not the
// edits left unsaved in it.
TEST_F(SettingsWindowTest, ReopeningBuildsThePaneAfreshFromTheSavedSettings)
{
	h.state->settingsPane.set(SettingsPane::codecs);
	open();
	QPointer<QWidget> before = window->currentPane();
	// Looks the spin box up anew on each call. The pane is rebuilt when the window is shown again,
	// so a pointer kept from before would be dead.
	auto priority = [&] {
		return find<QWidget>("codecBaselineCard")
			->findChild<QWidget *>(QStringLiteral("codecRow-G722/16000/1"))
			->findChild<QSpinBox *>(QStringLiteral("codecPriority"));
	};
	// Changed on the pane but not saved; 200 is the stored priority for this codec.
	priority()->setValue(250);
	// Closing only hides the window here; the fixture still owns it and shows the same object
	// again.
	window->close();
	settle();
	window->show();
	settle();
	EXPECT_TRUE(before.isNull()) << "the pane was built again";
	EXPECT_EQ(window->currentPane()->objectName(), QStringLiteral("pane-codecs"));
	EXPECT_EQ(priority()->value(), 200) << "the unsaved edit is gone";
	// Saving straight after reopening proves that no copy of the 250 was kept anywhere: what is
	// stored is still the default list.
	find<QPushButton>("saveBaseline")->click();
	EXPECT_EQ(settings().globalCodecPrefs, CodecProfile::defaults()) << "nothing left to save later";
}

// Ports and seconds show as typed in a locale that groups digits, and a
// grouped number typed in still reads.
TEST_F(SettingsWindowTest, NumberFieldsShowNoDigitGrouping)
{
	// The default locale is shared by the whole program and is put back on the last line. Between
	// the two, use EXPECT and not ASSERT: an early return would leave the other locale to the
	// tests after this one.
	const QLocale before;
	// Set before open(), so that the fields are built under a locale that would write 41100 as
	// "41,100".
	QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
	auto s = settings();
	s.sipSettings.sipListenPort = 41100;
	s.sipSettings.registrationRefreshSeconds = 3600;
	h.state->settings.set(s);
	h.state->settingsPane.set(SettingsPane::network);
	open();
	EXPECT_EQ(find<QLineEdit>("sipListenPort")->text(), QStringLiteral("41100"));
	EXPECT_EQ(find<QLineEdit>("registrationExpiry")->text(), QStringLiteral("3600"));
	// The comma is read as grouping, so "41,200" is stored as 41200, and the field is then
	// rewritten without it.
	type("sipListenPort", QStringLiteral("41,200"));
	EXPECT_EQ(settings().sipSettings.sipListenPort, 41200u);
	EXPECT_EQ(find<QLineEdit>("sipListenPort")->text(), QStringLiteral("41200"));
	QLocale::setDefault(before);
}

TEST_F(SettingsWindowTest, CallsPaneBindsTheStateAndSavesOnSave)
{
	h.state->settingsPane.set(SettingsPane::calls);
	open();
	// Its five cards in order, the call-link section third.
	QStringList titles;
	for (auto *card : window->currentPane()->findChildren<SettingsCard *>())
		if (auto *t = card->findChild<QLabel *>(QStringLiteral("title")))
			titles << t->text();
	EXPECT_EQ(titles, (QStringList{QStringLiteral("Outgoing calls"), QStringLiteral("Device warm-up"),
				  QStringLiteral("Link handlers"), QStringLiteral("Auto hangup"),
				  QStringLiteral("Incoming calls")}));
	EXPECT_EQ(window->currentPane()->findChild<QLabel *>(QStringLiteral("notBuiltNote")), nullptr);
	const int writes = h.configuration->writes;
	// Which controls are open for each incoming policy. Policy 1, automatic answer, opens its
	// delay and the busy switch, and that switch in turn opens the busy policy. Policy 2 opens
	// only the reject delay. Under policy 0 all stay shut, even with the busy switch on.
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
		// Set through the state and not by a click, because the box is disabled under policies 0
		// and 2 and a disabled box ignores clicks.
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
		EXPECT_EQ(find<QSpinBox>("autoAnswerDelayStepper")->isEnabled(), r.delay) << what;
		EXPECT_EQ(find<QSpinBox>("autoRejectDelayStepper")->isEnabled(), r.reject) << what;
	}
	choose("incomingPolicy", 1);
	EXPECT_EQ(settings().incomingCallPolicy, IncomingCallPolicy::autoAnswer);
	type("autoAnswerDelay", QStringLiteral("-3"));
	EXPECT_EQ(settings().autoAnswerDelaySeconds, 0);
	// The steppers beside the fields change the same values within their
	// ranges: delays from 0 by 1, the hang-up from 1 by 5.
	auto *answerStepper = find<QSpinBox>("autoAnswerDelayStepper");
	answerStepper->setFocus();
	QTest::keyClick(answerStepper, Qt::Key_Down);
	EXPECT_EQ(settings().autoAnswerDelaySeconds, 0);
	QTest::keyClick(answerStepper, Qt::Key_Up);
	EXPECT_EQ(settings().autoAnswerDelaySeconds, 1);
	EXPECT_EQ(find<QLineEdit>("autoAnswerDelay")->text(), QStringLiteral("1"));
	type("autoAnswerDelay", QStringLiteral("7"));
	EXPECT_EQ(answerStepper->value(), 7) << "a typed value shows on the stepper";

	// A stored time of 0 is set up first, to show that switching the automatic hang-up on then
	// fills in 35 seconds.
	auto s = settings();
	s.autoHangSeconds = 0;
	h.state->settings.set(s);
	find<QCheckBox>("autoHang")->click();
	EXPECT_TRUE(settings().autoHangEnabled);
	EXPECT_EQ(settings().autoHangSeconds, 35);
	EXPECT_EQ(find<QLineEdit>("autoHangSeconds")->text(), QStringLiteral("35"));
	type("autoHangSeconds", QStringLiteral("0"));
	EXPECT_EQ(settings().autoHangSeconds, 0) << "0 is stored as typed";
	EXPECT_EQ(find<QLineEdit>("autoHangSeconds")->text(), QStringLiteral("0"));
	auto *hangStepper = find<QSpinBox>("autoHangStepper");
	EXPECT_TRUE(hangStepper->isEnabled());
	hangStepper->setFocus();
	// The field may hold 0, but the stepper's range begins at 1. It therefore steps from 1 to 6;
	// one step down gives 1, and the next, which would be -4, stays at 1.
	QTest::keyClick(hangStepper, Qt::Key_Up);
	EXPECT_EQ(settings().autoHangSeconds, 6);
	EXPECT_EQ(find<QLineEdit>("autoHangSeconds")->text(), QStringLiteral("6"));
	QTest::keyClick(hangStepper, Qt::Key_Down);
	QTest::keyClick(hangStepper, Qt::Key_Down);
	EXPECT_EQ(settings().autoHangSeconds, 1) << "the stepper stops at 1";

	choose("busyAlert", 1);
	EXPECT_EQ(settings().incomingWhileBusyAlert, IncomingWhileBusyAlert::ringtone);
	// choose() changes the index and also sends activated(); a count of 1 shows that the pane acts
	// on only one of the two.
	EXPECT_EQ(h.count("sounds.updateIncomingAlertSound"), 1);
	choose("newCallPolicy", 2);
	EXPECT_EQ(settings().newOutgoingCallPolicy, NewOutgoingCallPolicy::holdExisting);
	EXPECT_EQ(find<QComboBox>("autoAnswerWhileBusyPolicy")->count(), 3) << "no \"ask\" when answering by itself";

	// These two controls reach the audio side at once, with "settings" given as the source, while
	// the file is left alone until Save.
	find<QCheckBox>("prepEnabled")->click();
	EXPECT_TRUE(h.called("audio.setAudioDevicePrepEnabled 0 settings"));
	type("prepDuration", QStringLiteral("2500"));
	EXPECT_TRUE(h.called("audio.setAudioDevicePrepDurationMs 2500 settings"));
	EXPECT_EQ(h.configuration->writes, writes) << "bound controls change memory only";
	saveGrab(*window, QStringLiteral("settings-calls"));

	find<QPushButton>("saveCalls")->click();
	EXPECT_EQ(h.configuration->writes, writes + 1);
	// The policy is stored by name and not by its index in the box, so reordering the entries
	// would not change the meaning of a saved file.
	EXPECT_EQ(INIFile::parse(*h.configuration->text).string("calls", "incoming_policy"), "autoAnswer");
}

// ---- Codecs

TEST_F(SettingsWindowTest, CodecsPaneStagesTheBaselineAndStoresItByPriorityOnSave)
{
	h.state->settingsPane.set(SettingsPane::codecs);
	open();
	auto *baseline = find<QWidget>("codecBaselineCard");
	ASSERT_NE(baseline, nullptr);
	// Searches inside the baseline card only. The override table uses the same row names, so a
	// search of the whole window could find the wrong row.
	auto row = [&](const char *id) { return baseline->findChild<QWidget *>(QStringLiteral("codecRow-") + id); };
	// The default list as it should appear. The priorities fall from 240 to 175, and that is also
	// the order in which the rows stand.
	struct Shown {
		const char *id, *caption;
		int priority;
	} rows[] = {{"opus/48000/1", "Best quality", 240}, {"G722/16000/1", "Wideband compatibility", 200},
		{"PCMU/8000/1", "PSTN fallback", 180}, {"PCMA/8000/1", "PSTN fallback", 175}};
	for (const auto &r : rows) {
		auto *w = row(r.id);
		ASSERT_NE(w, nullptr) << r.id;
		EXPECT_EQ(w->findChild<QLabel *>(QStringLiteral("codecCaption"))->text().toStdString(), r.caption);
		EXPECT_EQ(w->findChild<QSpinBox *>(QStringLiteral("codecPriority"))->value(), r.priority) << r.id;
		EXPECT_TRUE(w->findChild<QCheckBox *>(QStringLiteral("codecEnabled"))->isChecked()) << r.id;
		EXPECT_EQ(w->findChild<QLabel *>(QStringLiteral("opusBitrateText")) != nullptr,
			std::string(r.id) == "opus/48000/1")
			<< r.id;
	}
	EXPECT_EQ(row("opus/48000/1")->findChild<QLabel *>(QStringLiteral("opusBitrateText"))->text(),
		QStringLiteral("Max bitrate 32 kbps"));
	EXPECT_EQ(row("opus/48000/1")->findChild<QLabel *>(QStringLiteral("opusChannels"))->toolTip(),
		QStringLiteral("Opus stereo is disabled in Rovuzo for now."));
	EXPECT_EQ(row("PCMA/8000/1")->findChild<QWidget *>(QStringLiteral("rowSeparator")), nullptr);
	EXPECT_NE(row("PCMU/8000/1")->findChild<QWidget *>(QStringLiteral("rowSeparator")), nullptr);

	// G.722 before Opus before PCMU, PCMA off.
	row("G722/16000/1")->findChild<QSpinBox *>(QStringLiteral("codecPriority"))->setValue(250);
	row("PCMA/8000/1")->findChild<QCheckBox *>(QStringLiteral("codecEnabled"))->click();
	// Two steps take the bitrate from 32 to 48 kbps, 8 kbps each. The state keeps it in bits per
	// second, hence the 48000 checked after the save.
	row("opus/48000/1")->findChild<QSpinBox *>(QStringLiteral("opusBitrate"))->stepBy(2);
	EXPECT_EQ(row("opus/48000/1")->findChild<QLabel *>(QStringLiteral("opusBitrateText"))->text(),
		QStringLiteral("Max bitrate 48 kbps"));
	EXPECT_EQ(settings().globalCodecPrefs, CodecProfile::defaults()) << "staged until Save";
	saveGrab(*window, QStringLiteral("settings-codecs"));

	const int writes = h.configuration->writes;
	find<QPushButton>("saveBaseline")->click();
	// Stored from highest to lowest priority: G722 250, Opus 240, PCMU 180, PCMA 175. A codec
	// switched off stays in the list with its flag cleared, so there are still four entries.
	const auto stored = settings().globalCodecPrefs;
	ASSERT_EQ(stored.size(), 4u);
	EXPECT_EQ(stored[0].id(), "G722/16000/1");
	EXPECT_EQ(stored[1].id(), "opus/48000/1");
	EXPECT_EQ(stored[1].maxBitrate, 48000);
	EXPECT_FALSE(stored[3].enabled);
	EXPECT_EQ(h.configuration->writes, writes + 1);
	EXPECT_EQ(h.engine->commandCount("applyCodecPreferences"), 1u);
	EXPECT_NE(row("opus/48000/1"), nullptr) << "the staged rows keep their order until the next load";

	// Reverting loads the rows again from the stored list, and only then do they take the new
	// order. The row widgets are replaced, so they are looked up again below.
	find<QPushButton>("revertBaseline")->click();
	settle();
	auto rowsNow = baseline->findChildren<QWidget *>(QRegularExpression(QStringLiteral("^codecRow-")));
	ASSERT_EQ(rowsNow.size(), 4);
	EXPECT_EQ(rowsNow[0]->objectName(), QStringLiteral("codecRow-G722/16000/1")) << "reloaded by priority";
}

TEST_F(SettingsWindowTest, CodecsPaneOverrideSwitchesAtOnceAndSavesTheLineList)
{
	h.state->settingsPane.set(SettingsPane::codecs);
	// Empties the line's own codec list, so that the switch has to fill it from the global one.
	auto lines = h.state->accounts.get();
	lines[0].codecPrefs.clear();
	h.state->accounts.set(lines);
	h.state->selectedAccountEditorId.set("work");
	open();
	auto *table = find<QWidget>("overrideTable");
	auto *toggle = find<QCheckBox>("codecOverride");
	EXPECT_FALSE(toggle->isChecked());
	EXPECT_FALSE(table->isVisible());
	EXPECT_EQ(find<QComboBox>("codecAccount")->currentText(), QStringLiteral("Work"));

	// The switch changes the line in memory at once, and the list is copied in the same step; the
	// edited priorities wait for their own Save button.
	toggle->click();
	EXPECT_TRUE(h.state->accounts.get()[0].codecOverrideEnabled) << "in memory at once";
	EXPECT_EQ(h.state->accounts.get()[0].codecPrefs, CodecProfile::defaults()) << "filled from the global list";
	EXPECT_TRUE(table->isVisible());
	auto *opus = table->findChild<QWidget *>(QStringLiteral("codecRow-opus/48000/1"));
	ASSERT_NE(opus, nullptr);
	// In the table for a single line, Opus has no bitrate box but a note instead, because the
	// bitrate is set in the global list.
	EXPECT_EQ(opus->findChild<QSpinBox *>(QStringLiteral("opusBitrate")), nullptr);
	EXPECT_EQ(opus->findChild<QLabel *>(QStringLiteral("opusBitrateNote"))->text(),
		QStringLiteral("Opus bitrate is set in Settings, Codecs."));
	// 255 lies above the 240 of Opus, so PCMU has to come first in the line's list once it is
	// saved.
	table->findChild<QWidget *>(QStringLiteral("codecRow-PCMU/8000/1"))
		->findChild<QSpinBox *>(QStringLiteral("codecPriority"))
		->setValue(255);
	saveGrab(*window, QStringLiteral("settings-codecs-override"));

	const int writes = h.configuration->writes;
	find<QPushButton>("saveOverride")->click();
	const auto line = h.state->accounts.get()[0];
	EXPECT_TRUE(line.codecOverrideEnabled);
	EXPECT_EQ(line.codecPrefs.front().id(), "PCMU/8000/1");
	EXPECT_EQ(h.configuration->writes, writes + 1);

	// Selecting an id with no line behind it must leave nothing to edit: the switch falls back to
	// off when clicked, and Save does not write the file.
	h.state->selectedAccountEditorId.set("gone");
	settle();
	EXPECT_FALSE(toggle->isChecked());
	EXPECT_FALSE(table->isVisible());
	toggle->click();
	EXPECT_FALSE(toggle->isChecked()) << "no line: the switch stays off";
	find<QPushButton>("saveOverride")->click();
	EXPECT_EQ(h.configuration->writes, writes + 1) << "no line: Save changes nothing";
}

// ---- Logging and Sounds

// Points the panes' files into a private folder and records what they ask
// the desktop to show; the program's places come back afterwards.
class PlacesInFolder {
public:
	// Copies the program's places before replacing them. The new functions use this object, so it
	// must live as long as they are in place; the destructor puts the old ones back before its
	// members go.
	PlacesInFolder() : saved_(settingsPlaces())
	{
		auto &p = settingsPlaces();
		p.logFile = [this] { return path("rovuzo.log"); };
		p.diagnosticLog = [this] { return path("sip-diagnostics.jsonl"); };
		p.stackManifest = [this] { return manifest; };
		p.soundsFolder = [this] { return path("Sounds"); };
		// Notes the request at once and answers later from the event loop, as a real file manager
		// would. The answer is copied when the request is made, so changing fileManagerAnswers
		// affects later requests only. If context is gone by then, done is not called.
		p.reveal = [this](const QString &where, bool folder, QObject *context, std::function<void(bool)> done) {
			revealed.push_back(where + (folder ? QStringLiteral(" folder") : QString()));
			QTimer::singleShot(0, context, [done, answers = fileManagerAnswers] { done(answers); });
		};
	}
	~PlacesInFolder() { settingsPlaces() = saved_; }
	QString path(const char *name) const { return dir_.filePath(QString::fromLatin1(name)); }
	// Makes an empty file, since the panes are only meant to find that it exists.
	void create(const char *name) const
	{
		QFile f(path(name));
		ASSERT_TRUE(f.open(QIODevice::WriteOnly));
	}
	// Read whenever a pane asks for it, so a test may set it after the window is open; a pane
	// already built has to be rebuilt to notice.
	QString manifest;
	std::vector<QString> revealed;
	bool fileManagerAnswers = true;

private:
	// Removes the folder and its files when the object goes.
	QTemporaryDir dir_;
	SettingsPlaces saved_;
};

TEST_F(SettingsWindowTest, LoggingPaneAppliesEachChangeAndShowsTheFiles)
{
	// Has to be in place before open(), because the pane looks for its files while it is being
	// built.
	PlacesInFolder places;
	h.state->settingsPane.set(SettingsPane::logging);
	open();
	auto *warning = find<QWidget>("sipTraceWarningCard");
	EXPECT_FALSE(warning->isVisible()) << "no trace, no warning";
	EXPECT_EQ(find<QComboBox>("engineLogLevel")->toolTip(),
		QStringLiteral("Recommended default. Requires SIP restart to apply."));
	EXPECT_FALSE(find<QPushButton>("revealDiagnostics")->isEnabled()) << "no diagnostics file yet";
	EXPECT_FALSE(find<QPushButton>("revealManifest")->isEnabled()) << "no manifest in this build";
	EXPECT_EQ(find<StatusChip>("logFileChip")->look().text, "Disabled");
	EXPECT_FALSE(find<QPushButton>("revealLog")->isEnabled());
	EXPECT_EQ(find<QLabel>("logFilePath")->text(), places.path("rovuzo.log"));

	// This pane writes each change as it is made; it does not wait for a save button as Network
	// and Calls do.
	const int writes = h.configuration->writes;
	find<QCheckBox>("loggingEnabled")->click();
	EXPECT_TRUE(settings().loggingEnabled);
	EXPECT_TRUE(h.called("audio.observeDeviceGains logging-enabled")) << "the logging switch is applied at once";
	EXPECT_EQ(h.configuration->writes, writes + 1);
	// Logging is on, but the private folder holds no log file, so the chip warns instead of
	// reporting it writable.
	EXPECT_EQ(find<StatusChip>("logFileChip")->look(), (ChipLook{"No log file yet", Tone::warning, std::nullopt}));

	find<QCheckBox>("sipTrace")->click();
	settle();
	EXPECT_EQ(settings().sipTraceMode, SipTraceMode::headers);
	EXPECT_TRUE(warning->isVisible());
	// The engine takes the trace and log level from the environment when it starts, so the running
	// one does not change; the tool tips say that a restart is needed.
	EXPECT_EQ(h.environment->get("ROVUZO_ENGINE_SIP_TRACE"), "1") << "exported for the next start";
	choose("engineLogLevel", 0);
	EXPECT_EQ(settings().engineLogLevel, EngineLogLevel::debug);
	EXPECT_EQ(h.environment->get("ROVUZO_ENGINE_LOG_LEVEL"), "debug");
	EXPECT_EQ(find<QComboBox>("engineLogLevel")->toolTip(),
		QStringLiteral("Most verbose (use while troubleshooting). Requires SIP restart to apply."));
	choose("captureContent", 1);
	EXPECT_EQ(settings().sipCaptureDefaultContentMode, SipCaptureContentMode::full);

	find<QCheckBox>("statsSampling")->click();
	EXPECT_FALSE(settings().callStatsSamplingEnabled);
	EXPECT_TRUE(h.called("audio.callStatsSamplingSettingsChanged"));
	EXPECT_FALSE(find<QComboBox>("statsDetail")->isEnabled());
	EXPECT_FALSE(find<QComboBox>("statsInterval")->isEnabled());
	EXPECT_EQ(find<QComboBox>("statsInterval")->currentText(), QStringLiteral("Every 5 seconds"))
		<< "disabled, still showing the stored value";
	find<QCheckBox>("statsSampling")->click();
	choose("statsDetail", 1);
	EXPECT_TRUE(h.called("audio.callStatsJournalModeChanged"));
	EXPECT_EQ(find<QComboBox>("statsDetail")->toolTip(),
		QStringLiteral("Writes periodic call stats entries plus the final summary."));
	saveGrab(*window, QStringLiteral("settings-logging"));

	// The files are looked at each time the pane is built.
	places.create("rovuzo.log");
	places.create("sip-diagnostics.jsonl");
	places.manifest = places.path("engine-stack-manifest.json");
	// Going to another pane and back builds this one again, and that is when the new files are
	// noticed. Pointers taken from the old pane, such as warning, must not be used after this.
	h.state->settingsPane.set(SettingsPane::sounds);
	h.state->settingsPane.set(SettingsPane::logging);
	settle();
	EXPECT_EQ(find<StatusChip>("logFileChip")->look().text, "Writable");
	find<QPushButton>("revealLog")->click();
	find<QPushButton>("revealDiagnostics")->click();
	find<QPushButton>("revealManifest")->click();
	EXPECT_EQ(places.revealed, (std::vector<QString>{places.path("rovuzo.log"),
					   places.path("sip-diagnostics.jsonl"), places.manifest}));
	settle();
	EXPECT_FALSE(find<QLabel>("logRevealNotice")->isVisible()) << "the file manager answered";

	// Without a file manager the card says so once the answer is in.
	places.fileManagerAnswers = false;
	find<QPushButton>("revealLog")->click();
	// Checked before the event loop runs again: the click may not block while waiting for the file
	// manager, so nothing can be known yet.
	EXPECT_FALSE(find<QLabel>("logRevealNotice")->isVisible()) << "no answer waited for in the click";
	ASSERT_TRUE(test::spinUntil([&] { return find<QLabel>("logRevealNotice")->isVisible(); }));
	EXPECT_EQ(find<QLabel>("logRevealNotice")->text(),
		QStringLiteral("No file manager answered. The file is ") + places.path("rovuzo.log"));
	// The notice belongs to the card whose button was pressed; the other card must stay silent.
	EXPECT_FALSE(find<QLabel>("routeRevealNotice")->isVisible());
	find<QScrollArea>("paneScroll")->ensureWidgetVisible(find<QLabel>("logRevealNotice"));
	settle();
	saveGrab(*window, QStringLiteral("settings-logging-no-file-manager"));
	// A later request that is answered takes the notice away again.
	places.fileManagerAnswers = true;
	find<QPushButton>("revealLog")->click();
	ASSERT_TRUE(test::spinUntil([&] { return !find<QLabel>("logRevealNotice")->isVisible(); }));
}

TEST_F(SettingsWindowTest, SoundsPaneSwitchesSoundsAndTestsEachSoundThatHasAFile)
{
	PlacesInFolder places;
	// Two sounds get files and the rest have none, so both kinds of row appear: one with a file
	// name and a Test button, one naming the file that is missing.
	h.sounds->files[ThemeSound::ringback] = "/u/Sounds/ringback.mp3";
	h.sounds->files[ThemeSound::callEnded] = "/program/Sounds/call_ended.wav";
	h.state->settingsPane.set(SettingsPane::sounds);
	open();
	auto *events = find<QWidget>("soundEventsCard");
	auto row = [&](const char *raw) { return events->findChild<QWidget *>(QStringLiteral("soundRow-") + raw); };
	ASSERT_NE(row("ringback"), nullptr);
	EXPECT_EQ(row("ringback")->findChild<StatusChip *>()->look().text, "ringback.mp3");
	EXPECT_EQ(row("busy")->findChild<QPushButton *>(), nullptr) << "no file, no Test";
	EXPECT_EQ(row("busy")->findChild<QLabel *>(QStringLiteral("soundFileMissing"))->text(),
		QStringLiteral("busy.(wav/aiff/aif/caf/m4a/mp3)"));
	EXPECT_EQ(row("dtmf")->findChild<QWidget *>(QStringLiteral("rowSeparator")), nullptr);
	EXPECT_NE(row("call_waiting")->findChild<QWidget *>(QStringLiteral("rowSeparator")), nullptr);
	EXPECT_EQ(find<QLabel>("dtmfExplanation")->text(),
		QStringLiteral("Play a single generic sound for any DTMF key (privacy-friendly)."));
	EXPECT_EQ(find<QLabel>("soundsFolderPath")->text(), places.path("Sounds"));
	saveGrab(*window, QStringLiteral("settings-sounds"));

	row("ringback")->findChild<QPushButton *>()->click();
	EXPECT_EQ(h.sounds->playedLocally, std::vector<std::string>{"ringback default 1.00"});
	choose("dtmfFeedback", 2);
	EXPECT_EQ(settings().dtmfFeedbackMode, DTMFFeedbackMode::tone);
	EXPECT_EQ(find<QLabel>("dtmfExplanation")->text(),
		QStringLiteral("Play the actual DTMF tone for the key you send."));
	places.fileManagerAnswers = false;
	// The folder is requested as a folder, which the recorder marks with " folder"; the log files
	// above were requested as files.
	find<QPushButton>("revealSoundsFolder")->click();
	EXPECT_EQ(places.revealed, std::vector<QString>{places.path("Sounds") + QStringLiteral(" folder")});
	ASSERT_TRUE(test::spinUntil([&] { return find<QLabel>("soundsRevealNotice")->isVisible(); }));
	EXPECT_EQ(find<QLabel>("soundsRevealNotice")->text(),
		QStringLiteral("No file manager answered. The folder is ") + places.path("Sounds"));

	const int writes = h.configuration->writes;
	// Switching all sounds off is saved at once and disables the key tone choice and the Test
	// buttons.
	find<QCheckBox>("soundsEnabled")->click();
	EXPECT_FALSE(settings().soundsEnabled);
	EXPECT_EQ(h.configuration->writes, writes + 1);
	EXPECT_FALSE(find<QComboBox>("dtmfFeedback")->isEnabled());
	EXPECT_FALSE(row("ringback")->findChild<QPushButton *>()->isEnabled());
	EXPECT_TRUE(find<QLabel>("dtmfExplanation")->isVisible()) << "the explanation still shows";
}

// The steppers beside the prep duration and the codec priorities and bitrate
// show only their arrows: no digit is drawn clipped into their narrow box (at
// any scale; ctest runs this at the desktop scales too), and the arrow keys
// still step them.
TEST_F(SettingsWindowTest, SteppersShowOnlyTheirArrows)
{
	// Goes into the picture's name, so that runs at different scales do not overwrite one
	// another's pictures.
	const QString scale = qEnvironmentVariableIsSet("QT_SCALE_FACTOR")
				      ? QStringLiteral("-scale") + qEnvironmentVariable("QT_SCALE_FACTOR")
				      : QString();
	// Asks the style where an ordinary spin box of this size would draw its number, then counts
	// the pixels there that stand out from the background. None may, since these boxes are meant
	// to show arrows only.
	auto textPixelsIn = [](QSpinBox *box) {
		QStyleOptionSpinBox opt;
		opt.initFrom(box);
		opt.rect = box->rect();
		opt.frame = true;
		opt.buttonSymbols = QAbstractSpinBox::UpDownArrows;
		opt.subControls = QStyle::SC_All;
		const QRect edit =
			box->style()->subControlRect(QStyle::CC_SpinBox, &opt, QStyle::SC_SpinBoxEditField, box);
		const QImage image = box->grab().toImage();
		// The style answers in logical pixels while the picture is in device pixels. At a ratio of
		// 1.5, x = 10 is column 15 of the picture.
		const qreal ratio = image.devicePixelRatio();
		const QColor base = box->palette().color(QPalette::Base);
		int count = 0;
		for (int y = int(edit.top() * ratio); y <= int(edit.bottom() * ratio) && y < image.height(); ++y)
			for (int x = int(edit.left() * ratio); x <= int(edit.right() * ratio) && x < image.width();
				++x) {
				const QColor c = image.pixelColor(x, y);
				// The differences of the three channels are added up, so black on white gives 765.
				// The limit of 150 lets faint shading and soft edges pass but catches drawn
				// digits.
				if (std::abs(c.red() - base.red()) + std::abs(c.green() - base.green()) +
						std::abs(c.blue() - base.blue()) >
					150)
					++count;
			}
		return count;
	};
	struct Stepper {
		SettingsPane pane;
		const char *name;
	} steppers[] = {{SettingsPane::calls, "prepStepper"}, {SettingsPane::codecs, "codecPriority"},
		{SettingsPane::codecs, "opusBitrate"}};
	for (const auto &s : steppers) {
		h.state->settingsPane.set(s.pane);
		// The window is built in the first round only; after that the same window is moved to the
		// next pane.
		if (!window)
			open();
		settle();
		auto *box = find<QSpinBox>(s.name);
		ASSERT_NE(box, nullptr) << s.name;
		EXPECT_EQ(textPixelsIn(box), 0) << s.name << ": a digit shows in the stepper";
		saveGrab(*box, QStringLiteral("settings-stepper-") + QString::fromLatin1(s.name) + scale);
		const int before = box->value();
		box->setFocus();
		QTest::keyClick(box, Qt::Key_Down);
		// A step down may be cut short at the minimum. The step back up returns to the old value
		// only if the box began at least one full step above it, so the starting values have to
		// leave that room.
		EXPECT_EQ(box->value(), std::max(box->minimum(), before - box->singleStep())) << s.name;
		QTest::keyClick(box, Qt::Key_Up);
		EXPECT_EQ(box->value(), before) << s.name;
	}
}

// The window opens at its smallest size: no pane may need to scroll sideways
// there (the sidebar list's own 256-pixel size hint and the RTP row's labels
// beside their fields once did).
TEST_F(SettingsWindowTest, NoPaneScrollsSidewaysAtTheSmallestSize)
{
	// Built here and not with open(), which would resize the window to 1000 by 720.
	window = std::make_unique<SettingsWindow>(h.state);
	window->resize(window->minimumSize());
	window->show();
	settle();
	for (SettingsPane pane : allSettingsPanes()) {
		h.state->settingsPane.set(pane);
		settle();
		QWidget *p = window->currentPane();
		SCOPED_TRACE(p->objectName().toStdString());
		// Checks the pane as a whole first: the width it needs may not exceed the width it gets.
		// The scroll areas inside it are then measured one by one, as their content could be too
		// wide without the pane itself showing it.
		EXPECT_LE(p->minimumSizeHint().width(), p->width());
		for (auto *scroll : p->findChildren<QScrollArea *>()) {
			// Hidden areas may not have been laid out yet, so their widths say nothing; an area
			// without content has nothing to measure.
			if (!scroll->isVisible() || !scroll->widget())
				continue;
			EXPECT_LE(scroll->widget()->minimumSizeHint().width(), scroll->viewport()->width());
			EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
		}
		if (pane == SettingsPane::accounts || pane == SettingsPane::network)
			saveGrab(*window, QStringLiteral("settings-smallest-") + p->objectName());
	}
}

} // namespace
} // namespace rovuzo::ui
