/*
 * Runs the main window and the icon set against a real AppState whose storage, passwords, log,
 * sounds and audio hardware are inert fakes, so no test depends on the machine's own setup. The
 * fixture owns the queue, the state and the window registry, and tests reach the window by its id
 * through the registry. They then change a value in the state and look at the widgets, or work a
 * widget and look at the state. Some reactions are expected at once, others only after the event
 * loop has run, and those are waited for with spinUntil. The icon tests need no window or state.
 */
#include <rovuzo/app/model/app_state.h>
#include <rovuzo/app/windows/menu_rules.h>
#include <rovuzo/ui/design/icons.h>
#include <rovuzo/ui/main/device_gains.h>
#include <rovuzo/ui/main/main_window.h>
#include <rovuzo/ui/shell/qt_main_queue.h>
#include <rovuzo/ui/shell/windows.h>

#include "ui_support.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace rovuzo::ui {
namespace {

// load() reports that nothing is stored and write() drops its data, so a test begins without saved
// settings and its changes never reach a disk.
class MemoryConfiguration final : public ConfigurationStorage {
public:
	std::filesystem::path iniPath() const override { return "/nonexistent/config.ini"; }
	std::optional<INIFile> load() override { return std::nullopt; }
	void write(const INIFile &) override {}
	std::string keepDamagedCopy() override { return {}; }
	std::vector<std::pair<std::string, std::string>> removeLinePasswordsFromBackups() override { return {}; }
};
// Storing and removing report success although nothing is kept: callers take the normal path, yet
// a password just set still reads back as absent.
class NoPasswords final : public LinePasswordStore {
public:
	std::optional<std::string> password(const std::string &) override { return std::nullopt; }
	bool setPassword(const std::string &, const std::string &) override { return true; }
	bool removePassword(const std::string &) override { return true; }
};
class NoLog final : public TextLog {
public:
	void append(std::string_view) override {}
	void setEnabled(bool) override {}
};
class NoSounds final : public SoundSwitch {
public:
	void setSoundsEnabled(bool) override {}
};
// The optional lookups answer "not known", so results do not vary with the sound devices of the
// machine that runs the tests.
class NoAudio final : public AudioHardwareView {
public:
	std::optional<std::uint32_t> defaultInputDeviceID() const override { return std::nullopt; }
	std::optional<std::uint32_t> defaultOutputDeviceID() const override { return std::nullopt; }
	std::optional<std::string> deviceUID(std::uint32_t) const override { return std::nullopt; }
	std::optional<std::uint32_t> transportType(std::uint32_t) const override { return std::nullopt; }
	std::string transportTypeLabel(std::uint32_t) const override { return "unknown"; }
};

class MainWindowTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		installIconTheme();
		AppState::Dependencies deps;
		deps.main = main_;
		deps.passwordStore = std::make_shared<NoPasswords>();
		deps.configuration = std::make_shared<MemoryConfiguration>();
		deps.log = std::make_shared<NoLog>();
		deps.sounds = std::make_shared<NoSounds>();
		deps.audioHardware = std::make_shared<NoAudio>();
		app_ = AppState::create(std::move(deps));
		// This only stores the recipe; the window is built when "main" is first opened. No other
		// id gets a factory here, yet the first test expects a window for each id in
		// windowSpecs().
		windows_.setFactory("main", [this] { return new MainWindow(app_, windows_); });
	}
	// The cast holds because the factory for "main" makes a MainWindow. Repeated calls give the
	// same object, since the registry reuses an open window.
	MainWindow &mainWindow() { return *static_cast<MainWindow *>(windows_.open("main")); }

	// Members are destroyed in reverse order, so the registry goes first, while the state and the
	// queue are still held. Keep windows_ last.
	std::shared_ptr<QtMainQueue> main_ = std::make_shared<QtMainQueue>();
	std::shared_ptr<AppState> app_;
	WindowRegistry windows_;
};

TEST_F(MainWindowTest, WindowsOpenOnceByIdWithTheirTitlesAndSizes)
{
	for (const auto &spec : windowSpecs()) {
		std::string id(spec.id);
		QWidget *w = windows_.open(id);
		ASSERT_NE(w, nullptr) << id;
		EXPECT_EQ(w->windowTitle().toStdString(), spec.title) << id;
		// The window's own size, as far as the screen's available area holds it
		// with room for the window's frame.
		const QRect area = w->screen()->availableGeometry();
		// boundedTo() limits width and height separately. With 800x600 available the limit is
		// 784x552, so a 900x500 window is expected at 784x500.
		EXPECT_EQ(w->size(), QSize(spec.width, spec.height).boundedTo(area.size() - QSize(16, 48))) << id;
		EXPECT_TRUE(w->isVisible()) << id;
		// Closing must only hide the window: the next open has to return the same pointer.
		w->close();
		EXPECT_EQ(windows_.open(id), w) << id << ": opening again must reuse the window";
	}
	// An id that is not known gives null, not an empty window.
	EXPECT_EQ(windows_.open("preferences"), nullptr);
}

TEST_F(MainWindowTest, EveryShortcutIsTakenOnceAndTheCallKeysWin)
{
	std::map<QString, QString> owners;
	for (QAction *a : mainWindow().menuBar()->findChildren<QAction *>()) {
		// The portable form spells keys the same on every platform and in every language, so the
		// table below can be compared as plain text.
		QString key = a->shortcut().toString(QKeySequence::PortableText);
		if (key.isEmpty())
			continue;
		// emplace() leaves an existing entry alone. On a clash the message therefore names the
		// first owner from the map and the second from the current action.
		auto [it, fresh] = owners.emplace(key, a->text());
		EXPECT_TRUE(fresh) << key.toStdString() << " used by " << it->second.toStdString() << " and "
				   << a->text().toStdString();
	}
	const std::pair<const char *, const char *> expected[] = {
		{"Ctrl+Shift+D", "Decline Incoming Call"},
		{"Ctrl+Shift+G", "Merge All Active Calls"},
		{"Ctrl+Alt+D", "Show Dialpad"},
		{"Ctrl+Alt+G", "Show Device Gain"},
		{"Ctrl+Return", "Answer Incoming Call"},
		{"Ctrl+Esc", "Hang Up Focused Call"},
		{"Ctrl+,", "Settings…"},
		{"Ctrl+Shift+0", "Auto"},
	};
	// operator[] adds an empty title for a key nobody owns, so a missing shortcut shows up as a
	// failed comparison against "".
	for (const auto &[key, title] : expected)
		EXPECT_EQ(owners[QString::fromUtf8(key)].toStdString(), title) << key;
}

TEST_F(MainWindowTest, IdleWindowSaysNoLineIsConfiguredUntilOneIs)
{
	MainWindow &w = mainWindow();
	auto *notice = w.findChild<QLabel *>(QStringLiteral("lineNotice"));
	ASSERT_NE(notice, nullptr);
	EXPECT_TRUE(notice->isVisible());
	EXPECT_TRUE(notice->text().contains(QStringLiteral("No line is configured")));
	EXPECT_FALSE(w.callMenuState().hangUpEnabled);
	test::saveGrab(w, QStringLiteral("main-window-idle-no-line"));

	// This is a copy; the window hears of the edit only through set(). accounts[0] relies on the
	// state holding one account even when nothing was loaded. The notice must go during set()
	// itself, as no events are processed before the check.
	auto accounts = app_->accounts.get();
	accounts[0].domain = "example.org";
	accounts[0].username = "alice";
	app_->accounts.set(accounts);
	EXPECT_FALSE(notice->isVisible());
}

TEST_F(MainWindowTest, NetworkBannerWhileOfflineAndWhileACallWaitsForTheNetwork)
{
	MainWindow &w = mainWindow();
	// Looks the banner up afresh on each call. An empty result means no visible banner, while "?"
	// means a visible banner without its title label, so the two failures can be told apart.
	auto title = [&]() -> QString {
		auto *banner = w.findChild<QWidget *>(QStringLiteral("networkBanner"));
		if (!banner || !banner->isVisible())
			return {};
		auto *label = banner->findChild<QLabel *>(QStringLiteral("networkBannerTitle"));
		return label ? label->text() : QStringLiteral("?");
	};
	auto cancel = [&] { return w.findChild<QPushButton *>(QStringLiteral("cancelCallWaitingForNetwork")); };
	EXPECT_EQ(title(), QString()) << "online: no banner";

	app_->networkIsOnline.set(false);
	ASSERT_TRUE(test::spinUntil([&] { return title() == QStringLiteral("Offline"); })) << title().toStdString();
	EXPECT_EQ(cancel(), nullptr);

	app_->callWaitingForNetwork.set(std::string("sip:bob@example.org"));
	// The network is still offline here, so the waiting call must take precedence over the plain
	// "Offline" title.
	ASSERT_TRUE(test::spinUntil([&] { return title() == QStringLiteral("Waiting for network"); }));
	ASSERT_NE(cancel(), nullptr);
	EXPECT_TRUE(cancel()->isVisible());
	auto *text = w.findChild<QLabel *>(QStringLiteral("networkBannerText"));
	ASSERT_NE(text, nullptr);
	EXPECT_TRUE(text->text().contains(QStringLiteral("sip:bob@example.org"))) << text->text().toStdString();
	test::saveGrab(w, QStringLiteral("main-window-waiting-for-network"));

	// Both values are restored before the wait, because being offline is enough by itself to keep
	// the banner up.
	app_->callWaitingForNetwork.set(std::nullopt);
	app_->networkIsOnline.set(true);
	ASSERT_TRUE(test::spinUntil([&] { return title().isEmpty(); }));
}

TEST_F(MainWindowTest, ViewTogglesFollowAndChangeTheSettings)
{
	MainWindow &w = mainWindow();
	auto *gainToggle = w.findChild<QAction *>(QStringLiteral("menuShowGain"));
	auto *gains = w.findChild<QWidget *>(QStringLiteral("deviceGains"));
	ASSERT_TRUE(gainToggle && gains);
	EXPECT_FALSE(gainToggle->isChecked());
	EXPECT_FALSE(gains->isVisible());
	auto *panel = w.findChild<DeviceGainPanel *>();
	ASSERT_NE(panel, nullptr);
	// Only growth from this count matters, so refreshes begun while the window was being built
	// cannot satisfy the check.
	const int refreshes = panel->refreshesStarted();
	gainToggle->trigger();
	EXPECT_TRUE(app_->settings.get().showDeviceGain);
	EXPECT_TRUE(gains->isVisible());
	EXPECT_TRUE(test::spinUntil([&] { return panel->refreshesStarted() > refreshes; }))
		<< "shown from the menu, the panel reads the devices";
	// Hidden with its own button and shown from the menu again: read again.
	panel->findChild<QPushButton *>(QStringLiteral("hideDeviceGains"))->click();
	// The panel's own button must go through the same setting as the menu, or the check mark would
	// stay behind.
	EXPECT_FALSE(gainToggle->isChecked());
	const int again = panel->refreshesStarted();
	gainToggle->trigger();
	EXPECT_TRUE(test::spinUntil([&] { return panel->refreshesStarted() > again; }));

	auto s = app_->settings.get();
	s.showDialPad = false;
	app_->settings.set(s);
	EXPECT_FALSE(w.findChild<QAction *>(QStringLiteral("menuShowDialPad"))->isChecked());
	EXPECT_FALSE(w.findChild<QWidget *>(QStringLiteral("padPanel"))->isVisible()) << "the pad goes";
	EXPECT_TRUE(w.findChild<QWidget *>(QStringLiteral("dialField"))->isVisible()) << "the field stays";

	// A handed-over call target brings the dial field back.
	w.presentCallTarget(QStringLiteral("sip:dave@example.org"));
	EXPECT_TRUE(app_->settings.get().showDialPad);
	EXPECT_EQ(
		w.findChild<QLineEdit *>(QStringLiteral("dialField"))->text(), QStringLiteral("sip:dave@example.org"));
}

TEST_F(MainWindowTest, ProfileMenuListsAutoThenEachProfile)
{
	MainWindow &w = mainWindow();
	auto profiles = app_->audioProfiles.get();
	AudioProfile extra;
	extra.id = "desk";
	extra.name = "Desk";
	profiles.push_back(extra);
	app_->audioProfiles.set(profiles);
	auto *menu = w.findChild<QMenu *>(QStringLiteral("menuProfiles"));
	ASSERT_NE(menu, nullptr);
	auto actions = menu->actions();
	// One more than the profiles, for "Auto" at the front. Asserted, because front() and back()
	// need a list that is not empty.
	ASSERT_EQ(actions.size(), qsizetype(profiles.size() + 1));
	EXPECT_EQ(actions.front()->text(), QStringLiteral("Auto"));
	EXPECT_EQ(actions.back()->text(), QStringLiteral("Desk"));
	EXPECT_EQ(actions.back()->objectName(), QStringLiteral("profile:desk"));

	// A name with "&" is shown as typed, not as a shortcut mark.
	AudioProfile amp;
	amp.id = "both";
	amp.name = "Desk & Door";
	profiles.push_back(amp);
	app_->audioProfiles.set(profiles);
	// Read again, since the earlier list describes the menu as it was before the profiles changed.
	actions = menu->actions();
	ASSERT_EQ(actions.size(), qsizetype(profiles.size() + 1));
	// Without an icon text of its own, an action derives it from its text with the shortcut marks
	// removed. "Desk && Door" gives "Desk & Door", while an unescaped "&" would be lost.
	EXPECT_EQ(actions.back()->iconText().toStdString(), "Desk & Door");
	EXPECT_EQ(actions.back()->objectName(), QStringLiteral("profile:both"));
}

TEST(Icons, EverySymbolResolvesToAThemeIcon)
{
	installIconTheme();
	for (const auto &[symbol, themeName] : symbolTable()) {
		QIcon icon = symbolIcon(symbol);
		EXPECT_FALSE(icon.isNull()) << symbol << " -> " << themeName;
		// An icon can be non-null and still have no picture to give, so one is actually rendered.
		EXPECT_FALSE(icon.pixmap(16, 16).isNull()) << symbol << " -> " << themeName;
	}
	EXPECT_TRUE(symbolIcon("no.such.symbol").isNull());
}

// A ring around a question mark, in the colour asked for: ink on the ring
// and on the mark's dot, none between them.
TEST(Icons, QuestionMarkCircleIsDrawnAsASymbol)
{
	for (const auto &[symbol, themeName] : symbolTable())
		EXPECT_NE(symbol, "questionmark.circle") << "drawn, not taken from the theme (" << themeName << ")";
	const QColor ink(200, 40, 30);
	for (qreal scale : {1.0, 2.0}) {
		const QImage image = symbolIcon("questionmark.circle", ink).pixmap(QSize(32, 32), scale).toImage();
		ASSERT_EQ(image.width(), int(32 * scale));
		// Points are given in the 32x32 logical grid and scaled to pixels: (16, 23.2) reads pixel
		// (16, 23) at scale 1 and (32, 46) at scale 2.
		auto at = [&](qreal x, qreal y) { return image.pixelColor(int(x * scale), int(y * scale)); };
		const struct {
			qreal x, y;
			bool inked;
		} points[] = {
			{3, 16, true},    // the ring, left
			{29, 16, true},   // the ring, right
			{16, 3, true},    // the ring, top
			{16, 23.2, true}, // the dot
			{6, 16, false},   // between the ring and the mark
			{16, 26, false},  // under the dot
			{16, 12, false},  // inside the hook
		};
		for (const auto &p : points) {
			const QColor c = at(p.x, p.y);
			// Half opacity is the dividing line, which leaves room for softened edges. Colour is
			// compared only where ink is expected, as a clear pixel has no meaningful colour.
			EXPECT_EQ(c.alpha() > 128, p.inked) << p.x << "," << p.y << " at scale " << scale;
			if (p.inked) {
				EXPECT_EQ(c.rgb(), ink.rgb()) << p.x << "," << p.y;
			}
		}
	}
	EXPECT_EQ(symbolIcon("questionmark.circle").pixmap(16, 16).size(), QSize(16, 16));
}

} // namespace
} // namespace rovuzo::ui
