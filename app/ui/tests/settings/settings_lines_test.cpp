// The Settings window over the real stack: the linked engine, Kamailio as the
// registrar (with digest credentials, logging each REGISTER), the line
// passwords in gnome-keyring and config.ini on disk. A line added in the
// Accounts pane registers (over UDP, TCP and TLS with a pinned self-signed
// certificate), a wrong password is refused (the line keeps its earlier
// binding and shows "Changes refused") and the right one registers it
// again, a route refresh keeps one binding per line, a TLS line refused for
// its pin registers once the fingerprint the server presented is used,
// disabling unregisters, the Calls pane's automatic answer takes a call SIPp
// makes, and removing unregisters the line and deletes its keyring item.
// Runs through run_with_keyring.sh as ctest ui_settings_lines_keyring.
#ifdef ROVUZO_PROGRAM_HAS_ENGINE

#include "../../../../base/tests/tls_testcerts.h"
#include "engine_harness.h"
#include "linphone_peer.h"
#include "sip_proxy_peer.h"
#include "ui_support.h"

#include <rovuzo/app/audio/system_audio_hardware.h>
#include <rovuzo/app/codecs/codec_preferences.h>
#include <rovuzo/app/model/app_neighbours.h>
#include <rovuzo/app/model/app_state.h>
#include <rovuzo/core/config/line_password_store.h>
#include <rovuzo/core/diagnostics/logger.h>
#include <rovuzo/platform/bounded_secret_store.h>
#include <rovuzo/platform/libsecret_store.h>
#include <rovuzo/ui/calls/incoming_call_popup.h>
#include <rovuzo/ui/design/design_kit.h>
#include <rovuzo/ui/design/icons.h>
#include <rovuzo/ui/main/main_window.h>
#include <rovuzo/ui/settings/settings_window.h>
#include <rovuzo/ui/shell/program_services.h>
#include <rovuzo/ui/shell/qt_main_queue.h>

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QStandardPaths>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

namespace rovuzo::ui {
namespace {

using engine_test::free_sip_port;
using engine_test::TempDir;
using test::spinUntil;

constexpr const char *kPassword = "Kw-73a1f0";

// The shared text log, where the state and the engine write: what reached
// the file so far.
class SharedLogFile {
public:
	std::string text() const
	{
		Logger::shared().flush();
		return engine_test::read_file(Logger::shared().path());
	}
};

class NoSoundSwitch final : public SoundSwitch {
public:
	void setSoundsEnabled(bool) override {}
};

class SettingsLines : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (qEnvironmentVariableIsSet("ROVUZO_SECRET_TEST_SKIP"))
			GTEST_SKIP() << qgetenv("ROVUZO_SECRET_TEST_SKIP").toStdString();
		if (!qEnvironmentVariableIsSet("ROVUZO_SECRET_TEST_KEYRING"))
			GTEST_SKIP() << "runs elsewhere: needs gnome-keyring on a private bus: runs as ctest "
					"ui_settings_lines_keyring";
		if (!e2e::SipProxy::installed() || !engine_test::sipp_installed())
			GTEST_SKIP() << "peer missing: kamailio or sipp";
		// Over TCP on its SIP port and TLS on the next, with a self-signed
		// certificate, where Kamailio has its TLS module.
		e2e::SipProxy::TcpAndTls streams;
		tlsServed = engine_test::kamailio_has_tls();
		if (tlsServed)
			streams = {testcerts::pem(certificate, false), testcerts::pem(certificate, true)};
		registrar = std::make_unique<e2e::SipProxy>(
			kamailioDir, testport::free_port(2), kPassword, e2e::SipProxy::Inside{}, true, false, streams);
		ASSERT_TRUE(registrar->ready()) << registrar->log();
		installIconTheme();
		// A sound server with null devices: calls are answered once their
		// audio opens.
		if (QStandardPaths::findExecutable(QStringLiteral("pulseaudio")).isEmpty())
			GTEST_SKIP() << "peer missing: pulseaudio";
		pulseUp = run("pulseaudio",
				  {"--daemonize=yes", "--exit-idle-time=-1", "-n", "--load=module-native-protocol-unix",
					  "--load=module-null-sink sink_name=lines_out",
					  "--load=module-null-source source_name=lines_in"}) &&
			  run("pactl", {"set-default-sink", "lines_out"}) &&
			  run("pactl", {"set-default-source", "lines_in"});
		ASSERT_TRUE(pulseUp) << "pulseaudio did not start";

		// Line "b" (bob) is there from the start, its password still in
		// config.ini: the start moves it into the keyring.
		iniPath = std::filesystem::path(qEnvironmentVariable("XDG_DATA_HOME").toStdString()) / "Rovuzo" /
			  "config.ini";
		std::filesystem::create_directories(iniPath.parent_path());
		std::ofstream(iniPath) << "[logging]\nenabled=1\n[sip]\nstun=\nsip_port=" << free_sip_port()
				       << "\n[accounts]\norder=b\nselected=b\n[account.b]\nname=Bob\ndomain="
				       << registrar->domain() << "\nusername=bob\npassword=" << kPassword
				       << "\ntransport=0\nrequire_srtp=0\nproxy_mode=off\n";
		std::filesystem::permissions(
			iniPath, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

		auto engine = linkedEngine();
		ASSERT_TRUE(engine);
		main = std::make_shared<QtMainQueue>();
		secrets = std::make_shared<KeychainLinePasswordStore>(std::make_shared<platform::BoundedSecretStore>(
			std::make_shared<platform::LibsecretSecretStore>()));
		AppState::Dependencies deps;
		deps.main = main;
		deps.passwordStore = secrets;
		deps.configuration = makeAppConfigurationStorage();
		deps.log = makeSharedTextLog();
		deps.sounds = std::make_shared<NoSoundSwitch>();
		deps.audioHardware = makeSystemAudioHardware(main);
		deps.presenter = std::make_shared<WindowCallPresenter>();
		auto services = makeProgramServices(engine,
			[](std::string_view line) { Logger::shared().append(line); }, "0.1.0", "", {.main = main});
		deps.engine = engine;
		services.installInto(deps);
		app = AppState::create(std::move(deps));
		services.attach(app, main);
		app->start();
		ASSERT_TRUE(registeredAs("b")) << log->text() << registrar->log();
	}
	void TearDown() override
	{
		window.reset();
		if (app)
			app->shutdownForTermination();
		app.reset();
		if (pulseUp)
			run("pulseaudio", {"-k"});
	}

	static bool run(const QString &program, const QStringList &args)
	{
		QProcess p;
		p.start(program, args);
		return p.waitForFinished(15000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
	}

	std::optional<std::int64_t> statusOf(const std::string &id) const
	{
		const auto all = app->registrationByAccountId.get();
		const auto it = all.find(id);
		return it == all.end() ? std::nullopt : std::optional(it->second.statusCode);
	}
	bool registeredAs(const std::string &id, int ms = 20000)
	{
		return spinUntil([&] { return statusOf(id).value_or(0) / 100 == 2; }, std::chrono::milliseconds(ms));
	}
	// The REGISTERs Kamailio logged for `user` that end its binding.
	int unregisters(const std::string &user) const
	{
		int n = 0;
		for (const auto &line : registrar->registers())
			if (line.find("user=" + user + " ") != std::string::npos &&
				(line.find("expires=0") != std::string::npos ||
					line.find(";expires=0") != std::string::npos))
				++n;
		return n;
	}
	// The REGISTERs with credentials Kamailio logged for `user`.
	int digestRegisters(const std::string &user) const
	{
		int n = 0;
		for (const auto &line : registrar->registers())
			n += line.find("user=" + user + " ") != std::string::npos &&
			     line.find("Digest") != std::string::npos;
		return n;
	}
	std::string ini() const { return engine_test::read_file(iniPath.string()); }
	// The lines of config.ini's section of line `id`.
	std::string iniSection(const std::string &id) const
	{
		const std::string all = ini(), head = "[account." + id + "]";
		const auto at = all.find(head);
		if (at == std::string::npos)
			return {};
		const auto end = all.find("\n[", at);
		return all.substr(at, end == std::string::npos ? std::string::npos : end - at);
	}

	SettingsWindow &open(SettingsPane pane)
	{
		app->settingsPane.set(pane);
		if (!window) {
			window = std::make_unique<SettingsWindow>(app);
			window->resize(1000, 720);
			window->show();
		}
		QApplication::processEvents();
		return *window;
	}
	template <typename W>
	W *find(const char *name) const
	{
		return window->findChild<W *>(QString::fromLatin1(name));
	}
	void type(const char *name, const QString &text)
	{
		auto *f = find<QLineEdit>(name);
		ASSERT_NE(f, nullptr) << name;
		f->setFocus();
		f->selectAll();
		QTest::keyClicks(f, text);
		Q_EMIT f->editingFinished();
		f->clearFocus();
		QApplication::processEvents();
	}
	// Puts `text` in the field as a paste does: from the clipboard, over
	// what the field held.
	void paste(const char *name, const QString &text)
	{
		auto *f = find<QLineEdit>(name);
		ASSERT_NE(f, nullptr) << name;
		QGuiApplication::clipboard()->setText(text);
		f->setFocus();
		f->selectAll();
		QTest::keyClick(f, Qt::Key_V, Qt::ControlModifier);
		ASSERT_EQ(f->text(), text) << name << ": the paste did not arrive";
		f->clearFocus();
		QApplication::processEvents();
	}
	// The value of a metric row of the editor, or "(no row)".
	std::string metricValue(const char *name) const
	{
		auto *row = find<QWidget>(name);
		auto *v = row ? row->findChild<QLabel *>(QStringLiteral("value")) : nullptr;
		return v ? v->text().toStdString() : std::string("(no row)");
	}
	// Line `id`'s row in the list as shown now, its chip and its caption.
	QWidget *listRow(const std::string &id) const
	{
		auto *list = find<QListWidget>("accountList");
		for (int i = 0; list && i < list->count(); ++i)
			if (list->item(i)->data(Qt::UserRole).toString().toStdString() == id)
				return list->itemWidget(list->item(i));
		return nullptr;
	}
	std::string rowChip(const std::string &id) const
	{
		auto *row = listRow(id);
		auto *c = row ? row->findChild<StatusChip *>(QStringLiteral("accountChip")) : nullptr;
		return c ? c->look().text : std::string("(no chip)");
	}
	std::string rowCaption(const std::string &id) const
	{
		auto *row = listRow(id);
		auto *c = row ? row->findChild<QLabel *>(QStringLiteral("accountCaption")) : nullptr;
		return c ? c->text().toStdString() : std::string("(no caption)");
	}
	void click(const char *name)
	{
		auto *b = find<QAbstractButton>(name);
		ASSERT_NE(b, nullptr) << name;
		b->click();
		QApplication::processEvents();
	}
	// Saves the window once its layouts have caught up with the last change.
	void grab(const QString &name)
	{
		spinUntil([] { return false; }, std::chrono::milliseconds(300));
		test::saveGrab(*window, name);
	}
	std::string chip() const
	{
		auto *c = find<StatusChip>("accountStatusChip");
		return c ? c->look().text : std::string("(no chip)");
	}
	std::string detail() const
	{
		auto *l = find<QLabel>("accountStatusDetail");
		return l ? l->text().toStdString() : std::string("(no detail)");
	}

	bool pulseUp = false;
	bool tlsServed = false;
	const testcerts::KeyCert certificate = testcerts::make({"registrar.test", "IP:127.0.0.1", -3600, 86400, false});
	TempDir kamailioDir;
	std::unique_ptr<e2e::SipProxy> registrar;
	std::filesystem::path iniPath;
	std::unique_ptr<SharedLogFile> log = std::make_unique<SharedLogFile>();
	std::shared_ptr<QtMainQueue> main;
	std::shared_ptr<KeychainLinePasswordStore> secrets;
	std::shared_ptr<AppState> app;
	std::unique_ptr<SettingsWindow> window;
};

TEST_F(SettingsLines, AddEditDisableAnswerAndRemoveALineAtKamailio)
{
	// The start moved bob's password into the keyring.
	EXPECT_EQ(secrets->password("b").value_or(""), kPassword);
	EXPECT_EQ(ini().find("password"), std::string::npos) << ini();

	// Add: the new line takes the edited line's domain and transport; with
	// a username and the password it registers.
	open(SettingsPane::accounts);
	click("addAccount");
	const std::string id = app->selectedAccountEditorId.get();
	ASSERT_NE(id, "b");
	type("accountLabel", QStringLiteral("Alice"));
	type("accountUsername", QStringLiteral("alice"));
	type("accountPassword", QString::fromLatin1(kPassword));
	click("saveAndRegister");
	ASSERT_TRUE(registeredAs(id)) << log->text() << registrar->log();
	EXPECT_TRUE(spinUntil([&] { return chip() == "Registered"; })) << chip();
	grab(QStringLiteral("settings-lines-registered"));
	EXPECT_EQ(secrets->password(id).value_or(""), kPassword);
	EXPECT_EQ(ini().find("password"), std::string::npos) << ini();
	EXPECT_NE(ini().find("[account." + id + "]"), std::string::npos) << ini();

	// A wrong password: the engine tries the changed line, the registrar
	// refuses it three times, and the line shows that its changes were
	// refused while its earlier binding stays; the keyring keeps the
	// earlier password until the registrar accepts a new one.
	type("accountPassword", QStringLiteral("wrong"));
	click("saveAndRegister");
	EXPECT_TRUE(spinUntil(
		[&] {
			const auto all = app->registrationByAccountId.get();
			const auto it = all.find(id);
			// the pane follows the state on its next turn
			return it != all.end() && it->second.reason == "Account update failed" &&
			       chip() == "Changes refused";
		},
		std::chrono::seconds(20)))
		<< chip() << " " << detail() << "\n"
		<< log->text();
	EXPECT_EQ(chip(), "Changes refused") << detail();
	EXPECT_NE(log->text().find("Account modification rejected accountId=" + id + " accId="), std::string::npos);
	EXPECT_NE(log->text().find("attempt=3 result=failed(statusCode: 401)"), std::string::npos) << log->text();
	grab(QStringLiteral("settings-lines-wrong-password"));
	EXPECT_EQ(secrets->password(id).value_or(""), kPassword);
	int sent = digestRegisters("alice");
	type("accountPassword", QString::fromLatin1(kPassword));
	click("saveAndRegister");
	EXPECT_TRUE(spinUntil(
		[&] { return digestRegisters("alice") > sent && chip() == "Registered"; }, std::chrono::seconds(20)))
		<< chip() << "\n"
		<< log->text();

	// Disabling unregisters the line at Kamailio at once.
	ASSERT_EQ(unregisters("alice"), 0);
	click("accountEnabled");
	EXPECT_TRUE(spinUntil([&] { return unregisters("alice") >= 1; }, std::chrono::seconds(15))) << registrar->log();
	EXPECT_EQ(chip(), "Disabled");
	EXPECT_NE(ini().find("enabled=0"), std::string::npos) << ini();
	sent = digestRegisters("alice");
	click("accountEnabled");
	ASSERT_TRUE(spinUntil(
		[&] { return digestRegisters("alice") > sent && chip() == "Registered"; }, std::chrono::seconds(20)))
		<< chip() << "\n"
		<< log->text();

	// The Calls pane: automatic answer at once, saved; SIPp calls alice
	// through Kamailio and the call is answered, held a moment and ended by
	// SIPp's BYE.
	open(SettingsPane::calls);
	auto *policy = find<QComboBox>("incomingPolicy");
	ASSERT_NE(policy, nullptr);
	const int autoAnswer = policy->findText(QStringLiteral("Auto-answer"));
	ASSERT_GE(autoAnswer, 0);
	policy->setCurrentIndex(autoAnswer);
	Q_EMIT policy->activated(autoAnswer);
	type("autoAnswerDelay", QStringLiteral("0"));
	click("saveCalls");
	EXPECT_EQ(app->settings.get().incomingCallPolicy, IncomingCallPolicy::autoAnswer);
	EXPECT_NE(ini().find("incoming_policy=autoAnswer"), std::string::npos) << ini();
	grab(QStringLiteral("settings-lines-calls-auto-answer"));
	TempDir sippDir;
	sipp::Process caller({"/usr/bin/sipp", "-sf", engine_test::scenario("uac_identity.xml"), registrar->domain(),
				     "-s", "alice", "-i", "127.0.0.1", "-m", "1", "-d", "1000", "-timeout", "30s",
				     "-nostdin", "-trace_msg", "-message_file", sippDir.path() + "/messages.log"},
		sippDir.path() + "/sipp.log", true);
	const bool answered = spinUntil([&] { return !caller.running(); }, std::chrono::seconds(40));
	const std::string messages = engine_test::read_file(sippDir.path() + "/messages.log");
	EXPECT_TRUE(answered) << messages;
	EXPECT_EQ(caller.wait_exit(1000), 0) << messages << engine_test::read_file(sippDir.path() + "/sipp.log");
	EXPECT_NE(messages.find("SIP/2.0 200 "), std::string::npos) << messages;
	EXPECT_NE(log->text().find("Engine answer call"), std::string::npos) << log->text();

	// Remove, once the call is over: the line unregisters, leaves config.ini
	// and its keyring item goes; bob stays.
	ASSERT_TRUE(spinUntil([&] { return app->callList().empty(); }, std::chrono::seconds(10)));
	open(SettingsPane::accounts);
	const int before = unregisters("alice");
	ASSERT_EQ(app->selectedAccountEditorId.get(), id);
	click("removeAccount");
	EXPECT_TRUE(spinUntil([&] { return unregisters("alice") > before; }, std::chrono::seconds(15)))
		<< registrar->log();
	EXPECT_EQ(app->accounts.get().size(), 1u);
	EXPECT_EQ(ini().find("[account." + id + "]"), std::string::npos) << ini();
	EXPECT_TRUE(spinUntil([&] { return !secrets->password(id).has_value(); }, std::chrono::seconds(5)));
	EXPECT_EQ(secrets->password("b").value_or(""), kPassword);
	EXPECT_EQ(statusOf("b").value_or(0) / 100, 2);
}

// A domain and a user name pasted with blanks around them are stored
// without them, so the line registers as the Address preview shows it and
// the fields show what was stored. A domain that cannot make an address
// shows "Needs setup" and its line leaves the registrar, and the engine is
// not handed it again.
TEST_F(SettingsLines, PastedAddressFieldsAreTrimmedAndAnUnusableDomainNeedsSetup)
{
	open(SettingsPane::accounts);
	click("addAccount");
	const std::string id = app->selectedAccountEditorId.get();
	ASSERT_NE(id, "b");
	type("accountLabel", QStringLiteral("Alice"));
	const std::string domain = registrar->domain();
	const QString paddedDomain = QStringLiteral(" ") + QString::fromStdString(domain) + QStringLiteral(" ");
	paste("accountDomain", paddedDomain);
	paste("accountUsername", QStringLiteral("alice "));
	type("accountPassword", QString::fromLatin1(kPassword));
	auto stored = [&] {
		for (const auto &a : app->accounts.get())
			if (a.id == id)
				return a;
		return SipAccount{};
	};
	ASSERT_EQ(stored().domain, paddedDomain.toStdString()) << "the pane keeps the field as typed";
	ASSERT_EQ(stored().username, "alice ");
	const std::string address = "sip:alice@" + domain;
	EXPECT_EQ(metricValue("metricAddress"), address);

	click("saveAndRegister");
	EXPECT_EQ(stored().domain, domain);
	EXPECT_EQ(stored().username, "alice");
	EXPECT_EQ(find<QLineEdit>("accountDomain")->text().toStdString(), domain);
	EXPECT_EQ(find<QLineEdit>("accountUsername")->text().toStdString(), "alice");
	ASSERT_TRUE(registeredAs(id)) << chip() << " " << detail() << "\n" << log->text() << registrar->log();
	EXPECT_TRUE(spinUntil([&] { return chip() == "Registered" && rowChip(id) == "Registered"; }))
		<< chip() << " / " << rowChip(id);
	EXPECT_GE(digestRegisters("alice"), 1) << registrar->log();
	for (const auto &line : registrar->registers())
		EXPECT_EQ(line.find("user=alice%20"), std::string::npos) << line;
	EXPECT_EQ(metricValue("metricAddress"), address);
	const std::string section = iniSection(id);
	EXPECT_NE(section.find("\ndomain=" + domain + "\n"), std::string::npos) << section;
	EXPECT_NE(section.find("\nusername=alice\n"), std::string::npos) << section;
	grab(QStringLiteral("settings-lines-pasted-fields-registered"));

	// A domain with parameters in it: the line needs setup, is taken from
	// the registrar, and stays away from the engine on the next save.
	paste("accountDomain", QString::fromStdString(domain) + QStringLiteral(";transport=tcp"));
	const std::string needsSetup = "Correct the Domain (a host name or address, without blanks or < > \" ; ?) "
				       "before Rovuzo can register this account.";
	EXPECT_TRUE(spinUntil([&] { return chip() == "Needs setup" && rowCaption(id) == "Domain not usable"; }))
		<< chip() << " / " << rowCaption(id);
	EXPECT_EQ(detail(), needsSetup);
	const int before = unregisters("alice");
	click("saveAndRegister");
	EXPECT_TRUE(spinUntil([&] { return unregisters("alice") > before; }, std::chrono::seconds(15)))
		<< registrar->log();
	EXPECT_TRUE(spinUntil([&] { return rowChip(id) == "Needs setup"; })) << rowChip(id);
	EXPECT_EQ(chip(), "Needs setup");
	EXPECT_EQ(detail(), needsSetup);
	EXPECT_NE(iniSection(id).find("\ndomain=" + domain + ";transport=tcp\n"), std::string::npos) << iniSection(id);
	grab(QStringLiteral("settings-lines-unusable-domain"));
	const std::size_t sent = registrar->registers().size();
	click("saveAndRegister");
	spinUntil([] { return false; }, std::chrono::seconds(2));
	EXPECT_FALSE(app->engineAccIdByAccountId.contains(id));
	int alices = 0;
	const auto registers = registrar->registers();
	for (std::size_t i = sent; i < registers.size(); ++i)
		alices += registers[i].find("user=alice ") != std::string::npos;
	EXPECT_EQ(alices, 0) << registrar->log();
	EXPECT_EQ(statusOf("b").value_or(0) / 100, 2);
}

// Save & Register asks every registered line for a fresh route: the line
// registers a second dialogue (another Call-ID) beside its own and keeps
// whichever the registrar confirms. At a registrar that challenges, the
// second one stops at the challenge and the line refreshes its own; at one
// that does not, the second one takes over. Either way the registrar holds
// one contact for the line, and none once the line is removed.
TEST_F(SettingsLines, ARouteRefreshKeepsOneBindingAtTheRegistrar)
{
	TempDir openDir;
	e2e::SipProxy openRegistrar(openDir, 0, "", e2e::SipProxy::Inside{}, true);
	ASSERT_TRUE(openRegistrar.ready()) << openRegistrar.log();
	struct Case {
		const char *user;
		e2e::SipProxy *at;
		const char *refreshed; // the route report that ends the refresh
	} cases[] = {
		{"carol", registrar.get(), "manual-route-validated"},
		{"dave", &openRegistrar, "manual-route-validated-owner-committed"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.user);
		open(SettingsPane::accounts);
		click("addAccount");
		const std::string id = app->selectedAccountEditorId.get();
		ASSERT_NE(id, "b");
		type("accountDomain", QString::fromStdString(c.at->domain()));
		type("accountUsername", QString::fromLatin1(c.user));
		type("accountPassword", QString::fromLatin1(kPassword));
		click("saveAndRegister");
		ASSERT_TRUE(registeredAs(id)) << log->text() << c.at->log();

		// Once registered, Save & Register again: a refresh of the line's
		// route on a registered line.
		ASSERT_TRUE(spinUntil([&] { return chip() == "Registered"; })) << chip();
		click("saveAndRegister");
		const auto refreshed = [&] {
			const std::string text = log->text(), report = "Registration route accountId=" + id + " ";
			for (auto at = text.find(report); at != std::string::npos; at = text.find(report, at + 1)) {
				const std::string line = text.substr(at, text.find('\n', at) - at);
				if (line.ends_with(std::string(" transition=") + c.refreshed))
					return true;
			}
			return false;
		};
		ASSERT_TRUE(spinUntil(refreshed, std::chrono::seconds(20))) << log->text() << c.at->log();
		std::set<std::string> callIds;
		for (const auto &line : c.at->registers())
			if (line.find(std::string("user=") + c.user + " ") != std::string::npos)
				callIds.insert(line.substr(line.find(" callid=") + 8,
					line.find(' ', line.find(" callid=") + 8) - line.find(" callid=") - 8));
		// The line's own dialogue and at least one for the refresh (the
		// first save's refresh may also find the line registered).
		EXPECT_GE(callIds.size(), 2u) << c.at->log();

		// Removing the line leaves nothing bound.
		click("removeAccount");
		ASSERT_TRUE(spinUntil(
			[&] {
				const auto counts = c.at->bindings(c.user);
				return !counts.empty() && counts.back() == 0;
			},
			std::chrono::seconds(15)))
			<< c.at->log();
		const auto counts = c.at->bindings(c.user);
		EXPECT_LE(*std::max_element(counts.begin(), counts.end()), 1) << c.at->log();
		ASSERT_TRUE(spinUntil([&] { return app->accounts.get().size() == 1u; }));
	}
}

// A line added in the Accounts pane registers over each transport, with its
// password in the keyring: UDP and TCP at Kamailio's SIP port, TLS at its
// TLS port, whose self-signed certificate only a pinned fingerprint lets
// through, typed in the pane's field.
TEST_F(SettingsLines, AddedLinesRegisterOverEachTransport)
{
	if (!tlsServed)
		GTEST_SKIP() << "peer missing: kamailio's TLS module";
	const std::string pin = testcerts::sha256_fingerprint(certificate);
	const struct {
		const char *user;
		SipTransport transport;
		const char *proto; // as Kamailio names it
	} rows[] = {
		{"uline", SipTransport::udp, "udp"},
		{"tline", SipTransport::tcp, "tcp"},
		{"sline", SipTransport::tls, "tls"},
	};
	open(SettingsPane::accounts);
	for (const auto &row : rows) {
		SCOPED_TRACE(row.proto);
		const bool tls = row.transport == SipTransport::tls;
		const QString user = QString::fromLatin1(row.user);
		click("addAccount");
		const std::string id = app->selectedAccountEditorId.get();
		type("accountLabel", user);
		type("accountDomain", QString::fromStdString(tls ? registrar->tlsDomain() : registrar->domain()));
		auto *transport = find<QComboBox>("accountTransport");
		ASSERT_NE(transport, nullptr);
		transport->setCurrentIndex(rawValue(row.transport));
		Q_EMIT transport->activated(rawValue(row.transport));
		QApplication::processEvents();
		type("accountUsername", user);
		type("accountPassword", QString::fromLatin1(kPassword));

		if (tls)
			type("accountTlsFingerprint", QString::fromStdString(pin));
		click("saveAndRegister");
		ASSERT_TRUE(registeredAs(id)) << chip() << " " << detail() << "\n" << log->text() << registrar->log();
		EXPECT_TRUE(spinUntil([&] { return chip() == "Registered"; })) << chip();
		// Kamailio took the credentials over this transport.
		bool seen = false;
		for (const auto &line : registrar->registers())
			seen = seen || (line.find("user=" + std::string(row.user) + " proto=" + row.proto + " ") !=
						       std::string::npos &&
					       line.find("Digest") != std::string::npos);
		EXPECT_TRUE(seen) << registrar->log();
		grab(QStringLiteral("settings-lines-registered-") + QString::fromLatin1(row.proto));
		EXPECT_EQ(secrets->password(id).value_or(""), kPassword);
		const std::string section = iniSection(id);
		EXPECT_EQ(ini().find("password"), std::string::npos) << ini();
		EXPECT_NE(section.find("transport=" + std::to_string(rawValue(row.transport))), std::string::npos)
			<< section;
		if (tls) {
			EXPECT_NE(section.find("tls_fingerprint=" + pin), std::string::npos) << section;
		}
	}
	// Each line stays registered beside the others.
	for (const auto &[id, reg] : app->registrationByAccountId.get())
		EXPECT_EQ(reg.statusCode / 100, 2) << id << ": " << reg.statusCode << " " << reg.reason;
}

// A TLS line pinned to another certificate is refused; the pane shows the
// fingerprint Kamailio presented, "Use this fingerprint" puts it in the
// field, and Save & Register registers the line over TLS at once: the
// changed pin lifts the 30-minute hold the refused certificate put on the
// line's route.
TEST_F(SettingsLines, ATlsLineRegistersWithTheFingerprintTheServerPresented)
{
	if (!tlsServed)
		GTEST_SKIP() << "peer missing: kamailio's TLS module";
	const std::string presented = testcerts::sha256_fingerprint(certificate);
	const std::string wrong =
		testcerts::sha256_fingerprint(testcerts::make({"registrar.test", "IP:127.0.0.1", -3600, 86400, false}));
	open(SettingsPane::accounts);
	click("addAccount");
	const std::string id = app->selectedAccountEditorId.get();
	type("accountLabel", QStringLiteral("Pinned"));
	type("accountDomain", QString::fromStdString(registrar->tlsDomain()));
	auto *transport = find<QComboBox>("accountTransport");
	ASSERT_NE(transport, nullptr);
	transport->setCurrentIndex(rawValue(SipTransport::tls));
	Q_EMIT transport->activated(rawValue(SipTransport::tls));
	QApplication::processEvents();
	type("accountUsername", QStringLiteral("pline"));
	type("accountPassword", QString::fromLatin1(kPassword));
	type("accountTlsFingerprint", QString::fromStdString(wrong));
	click("saveAndRegister");

	// Refused: the pane offers the certificate Kamailio presented.
	auto shown = [&](const char *name) {
		auto *w = find<QWidget>(name);
		return w && w->isVisibleTo(window.get());
	};
	auto offered = [&] {
		auto *value = find<QLabel>("accountPresentedFingerprint");
		return shown("accountPresentedCertificate") && shown("accountUsePresentedFingerprint") && value &&
		       value->property("fingerprint").toString().toStdString() == presented;
	};
	ASSERT_TRUE(spinUntil(offered, std::chrono::seconds(20))) << chip() << " " << detail() << "\n" << log->text();
	EXPECT_NE(statusOf(id).value_or(0) / 100, 2);
	EXPECT_EQ(digestRegisters("pline"), 0) << registrar->log();
	// The grab shows the offer: the pane scrolled down to it once settled.
	auto scrolledTo = [&](const char *name, int margin) {
		spinUntil([] { return false; }, std::chrono::milliseconds(300));
		auto *w = find<QWidget>(name);
		QScrollArea *scroll = nullptr;
		for (QWidget *p = w ? w->parentWidget() : nullptr; p && !scroll; p = p->parentWidget())
			scroll = qobject_cast<QScrollArea *>(p);
		if (scroll)
			scroll->ensureWidgetVisible(w, 0, margin);
		QApplication::processEvents();
		return scroll != nullptr;
	};
	ASSERT_TRUE(scrolledTo("accountPresentedCertificate", 120));
	test::saveGrab(*window, QStringLiteral("settings-lines-tls-refused-certificate"));

	click("accountUsePresentedFingerprint");
	EXPECT_EQ(find<QLineEdit>("accountTlsFingerprint")->text().toStdString(), presented);
	click("saveAndRegister");
	// The changed line's route is registered (the stored status reads
	// "Applying account changes" until the next registration report), the
	// chip says so and Kamailio took the credentials over TLS.
	auto overTls = [&] {
		for (const auto &line : registrar->registers())
			if (line.find("user=pline proto=tls ") != std::string::npos &&
				line.find("Digest") != std::string::npos)
				return true;
		return false;
	};
	auto routeRegistered = [&] {
		const auto routes = app->registrationRouteByAccountId.get();
		const auto it = routes.find(id);
		return it != routes.end() && it->second.registered && it->second.usable;
	};
	ASSERT_TRUE(spinUntil(
		[&] { return overTls() && routeRegistered() && chip() == "Registered"; }, std::chrono::seconds(20)))
		<< chip() << " " << detail() << "\n"
		<< log->text() << registrar->log();
	EXPECT_FALSE(shown("accountPresentedCertificate"));
	EXPECT_NE(log->text().find("certificate pin changed"), std::string::npos) << log->text();
	EXPECT_NE(iniSection(id).find("tls_fingerprint=" + presented), std::string::npos) << iniSection(id);
	ASSERT_TRUE(scrolledTo("accountStatusChip", 50));
	test::saveGrab(*window, QStringLiteral("settings-lines-tls-pinned-registered"));
}

// The codec environment (here the Opus bitrate and constant bitrate of the
// baseline) reaches the engine only through a new stack: while idle the
// stack restarts and bob registers again; during a call the restart waits,
// the call goes on to its end, and the restart follows it.
TEST_F(SettingsLines, ACodecEnvironmentChangeRestartsTheStackWhenIdleAndWaitsForACall)
{
	auto count = [&](const std::string &what) {
		const std::string text = log->text();
		int n = 0;
		for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
			++n;
		return n;
	};
	auto bobRegisters = [&] { return digestRegisters("bob"); };

	// Idle: the stack restarts at once and the line registers again.
	const int startsBefore = count("Engine start status: 0");
	const int registersBefore = bobRegisters();
	auto faster = CodecProfile::defaults();
	faster[0].maxBitrate = 64000;
	app->saveGlobalCodecPrefs(faster);
	EXPECT_NE(log->text().find("Restarting SIP stack (codec-settings)"), std::string::npos) << log->text();
	EXPECT_TRUE(spinUntil([&] { return count("Engine start status: 0") > startsBefore; }, std::chrono::seconds(15)))
		<< log->text();
	EXPECT_TRUE(spinUntil([&] { return bobRegisters() > registersBefore && statusOf("b").value_or(0) == 200; },
		std::chrono::seconds(20)))
		<< log->text() << registrar->log();

	// During a call: SIPp calls bob, who answers by the policy; the change
	// waits while the call is up and the call is not cut by it.
	auto s = app->settings.get();
	s.incomingCallPolicy = IncomingCallPolicy::autoAnswer;
	s.autoAnswerDelaySeconds = 0;
	app->settings.set(s);
	TempDir sippDir;
	sipp::Process caller({"/usr/bin/sipp", "-sf", engine_test::scenario("uac_identity.xml"), registrar->domain(),
				     "-s", "bob", "-i", "127.0.0.1", "-m", "1", "-d", "3000", "-timeout", "30s",
				     "-nostdin", "-trace_msg", "-message_file", sippDir.path() + "/messages.log"},
		sippDir.path() + "/sipp.log", true);
	ASSERT_TRUE(spinUntil(
		[&] {
			const auto calls = app->callList();
			return !calls.empty() && calls.front().state == CallState::confirmed;
		},
		std::chrono::seconds(20)))
		<< log->text() << engine_test::read_file(sippDir.path() + "/messages.log");
	const int startsDuringCall = count("Engine start status: 0");
	auto constant = faster;
	constant[0].cbr = true;
	app->saveGlobalCodecPrefs(constant);
	EXPECT_NE(log->text().find("SIP stack restart deferred (codec-settings); active calls present"),
		std::string::npos)
		<< log->text();
	const bool ended = spinUntil([&] { return !caller.running(); }, std::chrono::seconds(30));
	const std::string messages = engine_test::read_file(sippDir.path() + "/messages.log");
	EXPECT_TRUE(ended) << messages;
	EXPECT_EQ(caller.wait_exit(1000), 0) << "the call was cut\n" << messages << log->text();
	// Then the owed restart runs and bob registers once more.
	EXPECT_TRUE(spinUntil(
		[&] {
			return count("Deferred SIP restart applied (audio-driver) trigger=call-ended "
				     "reason=codec-settings") == 1;
		},
		std::chrono::seconds(15)))
		<< log->text();
	// The restart's start line can follow the "applied" line.
	EXPECT_TRUE(spinUntil(
		[&] { return count("Engine start status: 0") >= startsDuringCall + 1; }, std::chrono::seconds(10)))
		<< log->text();
	EXPECT_EQ(count("Engine start status: 0"), startsDuringCall + 1) << log->text();
	const int registersAfterCall = bobRegisters();
	EXPECT_TRUE(spinUntil([&] { return statusOf("b").value_or(0) == 200 && bobRegisters() >= registersAfterCall; },
		std::chrono::seconds(20)))
		<< log->text();
}

} // namespace
} // namespace rovuzo::ui

#endif
