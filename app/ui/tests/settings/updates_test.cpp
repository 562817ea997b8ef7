// Update checks in the program: the Updates pane, the main window's menu
// items for updates and import, and the checker against a local HTTPS server
// with a certificate made for the test.
#include "fake_app_services.h"
#include "https_feed_server.h"
#include "ui_support.h"

#include <rovuzo/ui/design/icons.h>
#include <rovuzo/ui/main/main_window.h>
#include <rovuzo/ui/settings/settings_window.h>
#include <rovuzo/ui/settings/update_checks.h>
#include <rovuzo/ui/settings/updates_pane.h>
#include <rovuzo/ui/shell/program_actions.h>
#include <rovuzo/ui/shell/windows.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace rovuzo::ui {
namespace {

using test::spinUntil;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::HttpsFeedServer;
using testing_support::StateHarness;
using namespace std::chrono_literals;

// Stands in for the real checker by writing its calls to `calls` as text, in the order they
// arrive. The argument follows the name, so setChannel with the dev channel leaves "setChannel
// dev", and one ElementsAre can check both order and arguments.
class RecordingUpdateManager final : public UpdateManager {
public:
	std::vector<std::string> calls;
	void setChannel(UpdateChannel channel) override
	{
		calls.push_back("setChannel " + std::string(rawValue(channel)));
	}
	void setAutomaticallyChecks(bool enabled) override
	{
		calls.push_back(std::string("setAutomaticallyChecks ") + (enabled ? "1" : "0"));
	}
	void checkForUpdates() override { calls.push_back("checkForUpdates"); }
	std::string feedURL(UpdateChannel channel) const override
	{
		return "https://updates.test/" + std::string(rawValue(channel)) + ".xml";
	}
};

// Sets the program's actions for a test and clears them after.
struct ProgramActionsScope {
	// programActions() gives out one shared object, and this replaces it whole: an action the test
	// does not name is left empty.
	explicit ProgramActionsScope(ProgramActions actions) { programActions() = std::move(actions); }
	// Clears the actions instead of restoring earlier ones, so two scopes must not be nested.
	// Declared after the objects its lambdas capture, a scope is destroyed before them and leaves
	// no dangling references behind.
	~ProgramActionsScope() { programActions() = {}; }
};

class UpdatesPaneTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		installIconTheme();
		QCoreApplication::setApplicationVersion(QStringLiteral("0.1.0"));
		// The build is a dynamic property of the application object, which outlives a single test.
		// TearDown therefore sets an invalid QVariant, which removes the property again.
		qApp->setProperty(UpdatesSettingsPane::buildProperty, QStringLiteral("abc1234"));
	}
	void TearDown() override
	{
		// The window goes first, while the state and the build property it was opened with are
		// still there.
		window.reset();
		qApp->setProperty(UpdatesSettingsPane::buildProperty, QVariant());
	}
	void open()
	{
		// The pane is chosen in the state before the window is made, so that the window opens on
		// it.
		h.state->settingsPane.set(SettingsPane::updates);
		window = std::make_unique<SettingsWindow>(h.state);
		window->resize(1000, 720);
		window->show();
		// Lets the events from showing the window be handled, so that later checks of sizes and
		// pixmaps see a laid out window.
		QApplication::processEvents();
	}
	template <typename W>
	W *find(const char *name) const
	{
		// Looks up by object name at any depth and gives null when there is no such child. The
		// tests rely on that to show that a note is absent.
		return window->findChild<W *>(QString::fromLatin1(name));
	}
	StatusChip *chip(const char *name) const { return find<StatusChip>(name); }

	StateHarness h;
	std::unique_ptr<SettingsWindow> window;
};

TEST_F(UpdatesPaneTest, SwitchesTheChecksAndTheChannelAndChecksNow)
{
	h.start();
	auto manager = std::make_shared<RecordingUpdateManager>();
	// The actions are in place before open(), so the pane is built with a checker to talk to. The
	// test without a feed sets none and gets disabled controls instead.
	ProgramActionsScope scope({.updates = std::make_shared<UpdateControl>(
					   h.state, manager, [&](std::string_view l) { h.log->append(l); })});
	open();
	auto *card = find<QWidget>("currentBuildCard");
	ASSERT_NE(card, nullptr);
	bool titled = false;
	// The title is found by its text among the labels on the card. The text joins the version and
	// the build from SetUp: "0.1.0" and "abc1234".
	for (auto *label : card->findChildren<QLabel *>())
		titled = titled || label->text() == QStringLiteral("Version 0.1.0 (abc1234)");
	EXPECT_TRUE(titled);
	auto *lockup = card->findChild<QLabel *>(QStringLiteral("brand"));
	ASSERT_NE(lockup, nullptr);
	EXPECT_GE(lockup->width(), 200);
	EXPECT_GE(lockup->height(), 40);
	EXPECT_FALSE(lockup->pixmap().isNull());
	EXPECT_EQ(find<QLabel>("noUpdateFeedNote"), nullptr);
	EXPECT_EQ(chip("automaticChecksChip")->look(), (ChipLook{"Automatic checks on", Tone::success, std::nullopt}));
	EXPECT_EQ(chip("updateChannelChip")->look(), (ChipLook{"Beta", Tone::accent, std::nullopt}));
	test::saveGrab(*window, QStringLiteral("settings-updates"));

	// The box starts checked, as the chip above shows, so one click turns the checks off.
	find<QCheckBox>("automaticUpdateChecks")->click();
	EXPECT_EQ(chip("automaticChecksChip")->look().text, "Automatic checks off");
	EXPECT_EQ(chip("automaticChecksChip")->look().tone, Tone::neutral);
	auto *channel = find<QComboBox>("updateChannel");
	channel->setCurrentIndex(1);
	// Qt emits activated only when a user picks an entry, not for setCurrentIndex, so the test
	// emits it by hand. Index 1 is the dev channel.
	Q_EMIT channel->activated(1);
	EXPECT_EQ(chip("updateChannelChip")->look(), (ChipLook{"Dev", Tone::warning, std::nullopt}));
	auto *now = find<QPushButton>("checkForUpdatesNow");
	EXPECT_TRUE(now->isEnabled());
	now->click();
	now->click();
	// The full list also shows that opening the pane called nothing on the manager and that two
	// quick clicks give two requests. It is compared before the box is clicked again, which would
	// add another entry.
	EXPECT_THAT(manager->calls,
		ElementsAre("setAutomaticallyChecks 0", "setChannel dev", "checkForUpdates", "checkForUpdates"));
	EXPECT_TRUE(h.log->has("Update check requested (settings) channel=dev"));

	find<QCheckBox>("automaticUpdateChecks")->click();
	EXPECT_EQ(chip("automaticChecksChip")->look(), (ChipLook{"Automatic checks on", Tone::success, std::nullopt}));
}

TEST_F(UpdatesPaneTest, ABuildWithoutAFeedSaysSo)
{
	// Undoes the build from SetUp, so the title has to fall back to "?" in its place.
	qApp->setProperty(UpdatesSettingsPane::buildProperty, QVariant());
	h.start();
	open();
	auto *note = find<QLabel>("noUpdateFeedNote");
	ASSERT_NE(note, nullptr);
	EXPECT_TRUE(note->text().startsWith(QStringLiteral("This build has no update feed")));
	bool titled = false;
	for (auto *label : find<QWidget>("currentBuildCard")->findChildren<QLabel *>())
		titled = titled || label->text() == QStringLiteral("Version 0.1.0 (?)");
	EXPECT_TRUE(titled);
	// Nothing claims that checks run, and nothing offers to run one.
	EXPECT_EQ(chip("automaticChecksChip")->look(), (ChipLook{"No update feed", Tone::neutral, std::nullopt}));
	// The controls stay on the pane but disabled, and their tooltips repeat the note, so the
	// reason can be read where the user tries to click.
	for (const char *name : {"checkForUpdatesNow", "automaticUpdateChecks", "updateChannel"}) {
		auto *control = find<QWidget>(name);
		ASSERT_NE(control, nullptr) << name;
		EXPECT_FALSE(control->isEnabled()) << name;
		EXPECT_EQ(control->toolTip(), note->text()) << name;
	}
	test::saveGrab(*window, QStringLiteral("settings-updates-no-feed"));

	WindowRegistry windows;
	// The main window shares the state with the pane, and its menu item must give the same reason
	// word for word.
	MainWindow main(h.state, windows);
	auto *updates = main.findChild<QAction *>(QStringLiteral("menuUpdates"));
	ASSERT_NE(updates, nullptr);
	EXPECT_FALSE(updates->isEnabled());
	EXPECT_EQ(updates->toolTip(), note->text());
}

TEST(MainWindowMenu, UpdatesAndImportAreLive)
{
	StateHarness h;
	h.start();
	h.main->drain();
	QTemporaryDir dir;
	const std::string picked = dir.filePath(QStringLiteral("picked.ini")).toStdString();
	// The temporary stream is destroyed at the end of this statement, so the text is flushed and
	// the file closed before the import opens it.
	std::ofstream(picked) << "[ui]\nshow_dial_pad=1\n";

	auto manager = std::make_shared<RecordingUpdateManager>();
	int asked = 0;
	ProgramActionsScope scope({.updates = std::make_shared<UpdateControl>(
					   h.state, manager, [&](std::string_view l) { h.log->append(l); }),
		.chooseConfigurationFile = [&]() -> std::optional<std::filesystem::path> {
			// Counts how often the chooser is asked; one trigger of the menu item must ask once.
			++asked;
			return picked;
		},
		.log = [&](std::string_view l) { h.log->append(l); }});
	WindowRegistry windows;
	MainWindow main(h.state, windows);
	auto *updates = main.findChild<QAction *>(QStringLiteral("menuUpdates"));
	auto *import = main.findChild<QAction *>(QStringLiteral("menuImport"));
	ASSERT_TRUE(updates && import);
	EXPECT_TRUE(updates->isEnabled());
	EXPECT_TRUE(import->isEnabled());

	updates->trigger();
	EXPECT_THAT(manager->calls, ElementsAre("checkForUpdates"));
	EXPECT_TRUE(h.log->has("Update check requested (menu) channel=beta"));

	// The chosen file reaches the import's checks (the whole import is
	// tested with the state).
	import->trigger();
	// The outcome of the import is read after the queue is drained, not straight after the
	// trigger.
	h.main->drain();
	EXPECT_EQ(asked, 1);
	// A refusal is enough here: the message and the file name in the log show that the chosen path
	// was passed on and the file looked at.
	EXPECT_EQ(h.state->profileError.get(), "That file has no lines to import. Your configuration was not changed.");
	EXPECT_TRUE(h.log->has("Config import refused: no lines in picked.ini"));
}

// The checker against the local server; the notices and log lines it leaves.
class UpdateChecker : public ::testing::Test {
protected:
	void SetUp() override
	{
		server.emplace();
		// A problem with this prefix skips the test, and any other problem fails it at the assert
		// below. Both return from SetUp, and the test body is then not run.
		if (server->problem && server->problem->starts_with("peer missing: "))
			GTEST_SKIP() << *server->problem;
		ASSERT_EQ(server->problem, std::nullopt);
	}
	std::unique_ptr<ProgramUpdateManager> make(
		bool trusted = true, std::chrono::milliseconds timeout = 20s, std::string base = {})
	{
		ProgramUpdateManager::Options o;
		o.feedBase = base.empty() ? server->base() : base;
		o.runningVersion = "0.1.0";
		o.log = [this](std::string_view l) { lines.emplace_back(l); };
		o.present = [this](const UpdateNotice &n) { notices.push_back(n); };
		o.fetch.timeout = timeout;
		if (trusted)
			o.fetch.extraCaCertificatesPem = server->certificatePem;
		// Automatic checks are off, so the log lines a test waits for come from the checks it asks
		// for itself. The callbacks hold `this`, so a manager must not outlive the fixture; the
		// tests keep it in a local variable.
		return std::make_unique<ProgramUpdateManager>(o, UpdateChannel::beta, false);
	}
	// Runs a user check and waits for its log line.
	void check(ProgramUpdateManager &m)
	{
		// Lines from earlier checks stay in the list, so the wait is for growth, not for a first
		// line. Its 60 s is longer than the default 20 s fetch limit, which lets a slow fetch end
		// in its own log line first.
		const std::size_t before = lines.size();
		m.checkForUpdates();
		ASSERT_TRUE(spinUntil([&] { return lines.size() > before; }, 60s));
	}
	// Compares the start of a line, as the end of some messages, such as the certificate error, is
	// not fixed by the tests. It looks through all lines so far, not just the last.
	bool logged(const std::string &prefix) const
	{
		return std::any_of(
			lines.begin(), lines.end(), [&](const std::string &l) { return l.starts_with(prefix); });
	}

	// Optional so that SetUp can start the server and then decide whether to skip.
	std::optional<HttpsFeedServer> server;
	std::vector<std::string> lines;
	std::vector<UpdateNotice> notices;
};

TEST_F(UpdateChecker, ANewerVersionIsAnnouncedTheSameOrAnOlderOneIsNot)
{
	auto m = make();
	server->serve("appcast.xml", HttpsFeedServer::feed("0.2.0"));
	check(*m);
	ASSERT_EQ(notices.size(), 1u);
	EXPECT_EQ(notices[0].kind, UpdateNotice::Kind::available);
	EXPECT_EQ(notices[0].version, "0.2.0");
	EXPECT_EQ(notices[0].runningVersion, "0.1.0");
	EXPECT_EQ(notices[0].link, "https://rovuzo.test/0.2.0");
	EXPECT_EQ(plainUpdateNotes(notices[0].notes), "What changed in 0.2.0");
	EXPECT_EQ(lines.back(), "Update check (user): Rovuzo 0.2.0 is available, running 0.1.0");

	// A user check gets an answer even when there is nothing new. With 0.0.9 in the feed the
	// notice says up to date, and the log still names 0.0.9 as the newest in the feed.
	for (const char *version : {"0.1.0", "0.0.9"}) {
		notices.clear();
		server->serve("appcast.xml", HttpsFeedServer::feed(version));
		check(*m);
		ASSERT_EQ(notices.size(), 1u) << version;
		EXPECT_EQ(notices[0].kind, UpdateNotice::Kind::upToDate) << version;
		EXPECT_EQ(
			lines.back(), "Update check (user): up to date, running 0.1.0, newest " + std::string(version));
	}

	// The dev channel reads its own feed.
	notices.clear();
	// appcast.xml still holds 0.0.9 at this point, so a notice for 0.3.0-dev.1 can only have come
	// from the dev feed.
	server->serve("appcast-dev.xml", HttpsFeedServer::feed("0.3.0-dev.1"));
	m->setChannel(UpdateChannel::dev);
	check(*m);
	ASSERT_EQ(notices.size(), 1u);
	EXPECT_EQ(notices[0].version, "0.3.0-dev.1");
}

TEST_F(UpdateChecker, AutomaticChecksAnnounceANewerVersionOnlyOnce)
{
	server->serve("appcast.xml", HttpsFeedServer::feed("0.2.0"));
	ProgramUpdateManager::Options o;
	o.feedBase = server->base();
	o.runningVersion = "0.1.0";
	o.log = [this](std::string_view l) { lines.emplace_back(l); };
	o.present = [this](const UpdateNotice &n) { notices.push_back(n); };
	o.fetch.extraCaCertificatesPem = server->certificatePem;
	// One millisecond before the first check and between checks lets several run within the test.
	// make() has no parameters for these times, so the options are filled in here.
	o.firstAutomaticCheck = 1ms;
	o.automaticInterval = 1ms;
	ProgramUpdateManager m(o, UpdateChannel::beta, true);
	EXPECT_TRUE(m.automaticCheckScheduled());
	// Two log lines mean that at least two checks ended, and both found 0.2.0 in the feed. The
	// single notice further down is a real test of "only once" for that reason.
	ASSERT_TRUE(spinUntil([&] { return lines.size() >= 2; }, 60s));
	m.setAutomaticallyChecks(false);
	EXPECT_FALSE(m.automaticCheckScheduled());
	EXPECT_EQ(lines[0], "Update check (automatic): Rovuzo 0.2.0 is available, running 0.1.0");
	ASSERT_EQ(notices.size(), 1u);
	EXPECT_EQ(notices[0].kind, UpdateNotice::Kind::available);
}

TEST_F(UpdateChecker, FailuresLeaveALogLineAndTellTheUserWhoAsked)
{
	// The elements are never closed, so the XML parser has to refuse the feed.
	server->serve("appcast.xml", "<rss><channel><item>");
	auto broken = make();
	check(*broken);
	EXPECT_TRUE(logged("Update check failed (user) feed=" + server->url("appcast.xml") + ": not well-formed XML"))
		<< lines.back();
	ASSERT_EQ(notices.size(), 1u);
	EXPECT_EQ(notices[0].kind, UpdateNotice::Kind::failed);

	server->serve("appcast.xml", HttpsFeedServer::feed("0.2.0"));
	// The server's certificate is not handed over as an extra authority, so the fetch fails at the
	// certificate although the feed itself is good.
	auto untrusting = make(false);
	check(*untrusting);
	EXPECT_TRUE(logged("Update check failed (user) feed=" + server->url("appcast.xml") + ": certificate: "))
		<< lines.back();

	// Listens but never answers. The system completes the TCP connection, then the TLS handshake
	// gets no reply, so the time limit is what ends the check.
	QTcpServer silent;
	ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
	auto waiting = make(true, 300ms, "https://127.0.0.1:" + std::to_string(silent.serverPort()));
	check(*waiting);
	// The limit of 300 ms is reported as 1 s, not as 0 s.
	EXPECT_THAT(lines.back(), HasSubstr(": timed out after 1 s"));
	// The notices are not cleared between the three managers: one for the broken feed, one for the
	// certificate and one for the timeout.
	EXPECT_EQ(notices.size(), 3u);
	EXPECT_EQ(notices.back().error, "timed out after 1 s");
}

TEST(UpdateNotes, AreShownAsPlainText)
{
	// The cases cover block tags becoming line breaks, entities being decoded, images leaving
	// nothing behind, script text being dropped along with its tags, and text without markup
	// staying as it is.
	const struct {
		std::string notes, shown;
	} cases[] = {
		{"<h2>New</h2><ul><li>Faster &amp; better</li></ul>", "New\nFaster & better"},
		{"<p>Fixes</p><img src=\"https://tracker.test/x.png\">", "Fixes"},
		{"<img src=\"a.png\"> Notes <img src=\"b.png\">", "Notes"},
		{"<script>alert(1)</script>Only this", "Only this"},
		{"plain text", "plain text"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(plainUpdateNotes(c.notes), c.shown) << c.notes;
	// Of 3000 characters the first 2000 are kept and an ellipsis is added, so a cut can be seen by
	// the reader.
	const std::string longNotes(3000, 'x');
	EXPECT_EQ(plainUpdateNotes(longNotes), std::string(2000, 'x') + "\u2026");
}

TEST(UpdateCheckerMaking, OnlyAnHttpsFeedMakesAChecker)
{
	std::vector<std::string> lines;
	auto log = [&](std::string_view l) { lines.emplace_back(l); };
	// A refused address gives a null manager plus a log line with the reason, so callers must be
	// ready for null.
	EXPECT_EQ(makeProgramUpdateManager({.feedBase = "", .log = log}, UpdateChannel::beta, true), nullptr);
	EXPECT_EQ(lines.back(), "Update checks off: this build has no update feed");
	EXPECT_EQ(makeProgramUpdateManager({.feedBase = "http://rovuzo.test", .log = log}, UpdateChannel::beta, true),
		nullptr);
	EXPECT_EQ(lines.back(), "Update checks off: the update feed address is not an https address");
	auto m = makeProgramUpdateManager({.feedBase = "https://rovuzo.test/", .log = log}, UpdateChannel::dev, false);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->feedURL(UpdateChannel::dev), "https://rovuzo.test/updates/linux/appcast-dev.xml");
}

} // namespace
} // namespace rovuzo::ui
