// A line added, edited, switched off and removed in the settings window of
// the program's own stack (the native engine, the keyring on the Secret
// Service, config.ini on disk) against Kamailio with digest authentication
// over UDP, TCP and TLS (a self-signed certificate reached by its pinned
// fingerprint). Runs under a private gnome-keyring as ctest
// ui_settings_keyring.
#ifdef ROVUZO_PROGRAM_HAS_ENGINE

#include "../../../base/tests/kamailio_peer.h"
#include "../../../base/tests/tls_testcerts.h"
#include "ui_support.h"
#include "window_fixture.h"

#include <rovuzo/app/app_neighbours.h>
#include <rovuzo/platform/libsecret_store.h>
#include <rovuzo/ui/icons.h>
#include <rovuzo/ui/incoming_call_popup.h>
#include <rovuzo/ui/program_services.h>
#include <rovuzo/ui/settings_window.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

namespace rovuzo::ui {
namespace {

using test::spinUntil;

// Binding to port 0 makes the kernel choose a free loopback UDP port, which getsockname then reads
// back. Callers use the returned port and the one after it, so both numbers must fit in 16 bits.
std::uint16_t freePortPair()
{
	for (int attempt = 0; attempt < 50; ++attempt) {
		const int s = socket(AF_INET, SOCK_DGRAM, 0);
		sockaddr_in sin{};
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof(sin);
		bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
		getsockname(s, reinterpret_cast<sockaddr *>(&sin), &len);
		close(s);
		const std::uint16_t port = ntohs(sin.sin_port);
		// Below 60000, port + 1 cannot run past 65535. A higher port is dropped and another one
		// asked for, up to 50 times; 0 means none was found.
		if (port < 60000)
			return port;
	}
	return 0;
}

// Connects and hangs up at once, sending nothing. True means that something accepts TCP on the
// port, which also serves for the TLS listener since no handshake is tried.
bool tcpOpen(std::uint16_t port)
{
	const int s = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in sin{};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(port);
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	const bool ok = ::connect(s, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0;
	close(s);
	return ok;
}

// Builds the SHA-256 digest of the certificate as upper-case hex pairs joined by colons. The 32
// bytes give 32 * 2 + 31 = 95 characters, the text later typed into the fingerprint field.
std::string fingerprintOf(const testcerts::KeyCert &kc)
{
	unsigned char md[32];
	unsigned int len = 0;
	X509_digest(kc.cert.get(), EVP_sha256(), md, &len);
	std::string s;
	// Room for the longest piece, a colon with two hex digits, and its terminating zero.
	char pair[4];
	for (unsigned i = 0; i < len; ++i) {
		// Every byte but the first brings its own colon, so none is left at the end.
		std::snprintf(pair, sizeof(pair), i ? ":%02X" : "%02X", md[i]);
		s += pair;
	}
	return s;
}

// Registrar on UDP and TCP at `port` and TLS at port + 1, digest password
// "s3cret" for every user; every REGISTER is logged with its transport,
// Expires header and Contact.
std::string registrarConfig(std::uint16_t port, const std::string &tlsConfig)
{
	const std::string p = std::to_string(port);
	// The xlog line stands before the authentication check, so a REGISTER that is about to be
	// challenged is logged as well as one that is accepted. A logged REGISTER therefore proves
	// only that the transport was used; success has to be read from the window.
	return "listen=udp:127.0.0.1:" + p + "\nlisten=tcp:127.0.0.1:" + p +
	       "\nenable_tls=yes\nlisten=tls:127.0.0.1:" + std::to_string(port + 1) +
	       "\nloadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"pv.so\"\nloadmodule \"textops.so\"\n"
	       "loadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\nloadmodule \"auth.so\"\n"
	       "loadmodule \"xlog.so\"\nloadmodule \"tls.so\"\nmodparam(\"tls\", \"config\", \"" +
	       tlsConfig +
	       "\")\nmodparam(\"usrloc\", \"db_mode\", 0)\nmodparam(\"registrar\", \"min_expires\", 1)\n"
	       "request_route {\n"
	       "  if (is_method(\"REGISTER\")) {\n"
	       "    xlog(\"L_WARN\", \"REGISTER user=$fU proto=$pr expires=[$hdr(Expires)] contact=[$ct]\\n\");\n"
	       "    if (!pv_www_authenticate(\"$td\", \"s3cret\", \"0\")) { www_challenge(\"$td\", \"0\"); exit; }\n"
	       "    if (!save(\"location\")) { sl_reply_error(); }\n"
	       "    exit;\n"
	       "  }\n"
	       "  sl_send_reply(\"404\", \"Not Here\");\n"
	       "}\n";
}

class SettingsWithTheEngine : public ::testing::Test {
protected:
	// GTEST_SKIP returns from SetUp and keeps the test body from running. The keyring check must
	// come before anything that touches the Secret Service, or a run outside ctest would work on
	// the user's own keyring.
	void SetUp() override
	{
		if (const char *reason = std::getenv("ROVUZO_SECRET_TEST_SKIP"))
			GTEST_SKIP() << reason;
		if (!std::getenv("ROVUZO_SECRET_TEST_KEYRING"))
			GTEST_SKIP() << "runs under its private keyring as ctest ui_settings_keyring";
		if (!kamailio::installed() || !kamailio::has_module("tls.so"))
			GTEST_SKIP() << "peer missing: kamailio with its TLS module";
		installIconTheme();
	}

	std::string kamailioLog() const { return kamailio_ ? kamailio_->log() : std::string(); }
	// How many REGISTERs of alice over `proto` Kamailio logged with `what`.
	int registers(const std::string &proto, const std::string &what = {}) const
	{
		const std::string log = kamailioLog();
		int n = 0;
		std::size_t at = 0;
		const std::string head = "REGISTER user=alice proto=" + proto;
		while ((at = log.find(head, at)) != std::string::npos) {
			const std::size_t end = log.find('\n', at);
			if (log.substr(at, end - at).find(what) != std::string::npos)
				++n;
			// Continues from the line end. If the last line has no newline, this is npos, the next
			// find fails and the loop ends.
			at = end;
		}
		return n;
	}

	// Held by the fixture, so the peer outlives the locals of the test body, and the application
	// is gone before its registrar is. It stays null until the test starts it, which kamailioLog
	// allows for.
	std::unique_ptr<kamailio::Peer> kamailio_;
};

// One line is taken through its whole life, and each step starts from the state the step before
// left: UDP, TCP, TLS, a wrong password, the right one again, disabled, removed. The steps cannot
// be reordered or run alone.
TEST_F(SettingsWithTheEngine, ALineIsAddedEditedSwitchedOffAndRemovedAgainstKamailio)
{
	testcerts::TempDir dir;
	const auto cert = testcerts::make({"registrar.test", "IP:127.0.0.1", -3600, 86400, false});
	const std::string certFile = dir.write("cert.pem", testcerts::pem(cert, false));
	const std::string keyFile = dir.write("key.pem", testcerts::pem(cert, true));
	const std::string tlsConfig = dir.write(
		"tls.cfg", "[server:default]\nmethod = TLSv1.2+\nverify_certificate = no\nrequire_certificate = no\n"
			   "private_key = " +
				   keyFile + "\ncertificate = " + certFile + "\n");
	const std::uint16_t port = freePortPair();
	kamailio_ = std::make_unique<kamailio::Peer>(registrarConfig(port, tlsConfig), port, "", true);
	// Waits for both stream listeners, so that the first registration does not meet a peer that is
	// still starting.
	ASSERT_TRUE(kamailio_->ready([&] { return tcpOpen(port) && tcpOpen(port + 1); })) << kamailioLog();

	// No STUN server outside the machine: the program's support folder holds
	// a config.ini that names one on loopback.
	const char *data = std::getenv("XDG_DATA_HOME");
	// Must stop the test here, as building a std::string from a null pointer is undefined.
	ASSERT_NE(data, nullptr);
	const std::string support = std::string(data) + "/Rovuzo";
	std::filesystem::create_directories(support);
	::chmod(data, 0700);
	::chmod(support.c_str(), 0700);
	{
		// The inner block closes the stream, so the text is on disk before the mode is changed and
		// the program reads it.
		std::ofstream ini(support + "/config.ini");
		ini << "[sip]\nstun=127.0.0.1:9\n";
	}
	::chmod((support + "/config.ini").c_str(), 0600);

	auto engine = linkedEngine();
	ASSERT_TRUE(engine);
	auto main = std::make_shared<QtMainQueue>();
	auto secrets = std::make_shared<platform::LibsecretSecretStore>();
	AppState::Dependencies deps;
	deps.main = main;
	// The test keeps the same secret store that the password store wraps, so it can look up
	// directly what the window saved.
	deps.passwordStore = std::make_shared<KeychainLinePasswordStore>(secrets);
	deps.configuration = makeAppConfigurationStorage();
	deps.log = std::make_shared<test::NoLog>();
	deps.sounds = std::make_shared<test::NoSounds>();
	deps.audioHardware = std::make_shared<test::NoAudio>();
	deps.presenter = std::make_shared<WindowCallPresenter>();
	// The order matters: the services fill in the dependencies before AppState takes them by move,
	// are attached once the state exists, and only then does the state start.
	auto services = makeProgramServices(engine, [](std::string_view) {}, "0.1.0", "", {.main = main});
	deps.engine = engine;
	services.installInto(deps);
	auto app = AppState::create(std::move(deps));
	services.attach(app, main);
	app->start();

	WindowRegistry windows;
	windows.setFactory("settings", [&] { return new SettingsWindow(app); });
	MainWindow window(app, windows);
	ASSERT_TRUE(test::showActive(window));
	QTest::keySequence(&window, QKeySequence(QStringLiteral("Ctrl+,")));
	ASSERT_TRUE(spinUntil([&] { return windows.window("settings") != nullptr; }));
	QWidget *settings = windows.window("settings");
	auto field = [&](const char *name) { return settings->findChild<QLineEdit *>(QString::fromLatin1(name)); };
	// Selecting everything first makes the typed keys replace the old text instead of adding to
	// it. The ASSERT inside needs a lambda that returns void.
	auto type = [&](const char *name, const std::string &text) {
		QLineEdit *f = field(name);
		ASSERT_NE(f, nullptr) << name;
		f->setFocus();
		f->selectAll();
		QTest::keyClicks(f, QString::fromStdString(text));
		QApplication::processEvents();
	};
	// Qt emits activated only when a user picks an entry, not on setCurrentIndex, so the signal is
	// sent by hand.
	auto choose = [&](const char *name, int index) {
		auto *box = settings->findChild<QComboBox *>(QString::fromLatin1(name));
		ASSERT_NE(box, nullptr) << name;
		box->setCurrentIndex(index);
		emit box->activated(index);
		QApplication::processEvents();
	};
	// Looked up as QAbstractButton, so one helper serves push buttons and the accountEnabled check
	// box alike.
	auto click = [&](const char *name) {
		auto *b = settings->findChild<QAbstractButton *>(QString::fromLatin1(name));
		ASSERT_NE(b, nullptr) << name;
		b->click();
		QApplication::processEvents();
	};
	// Finds the chip anew on each call, so no pointer is kept while the window changes. A missing
	// chip reads "(none)", which matches none of the expected states.
	auto chip = [&] {
		auto *c = settings->findChild<StatusChip *>(QStringLiteral("accountStatusChip"));
		return c ? c->look().text : std::string("(none)");
	};
	auto detail = [&] {
		auto *l = settings->findChild<QLabel *>(QStringLiteral("accountStatusDetail"));
		return l ? l->text().toStdString() : std::string();
	};
	auto registered = [&](int timeoutMs = 20000) {
		return spinUntil([&] { return chip() == "Registered"; }, std::chrono::milliseconds(timeoutMs));
	};
	auto configText = [&] {
		std::ifstream in(support + "/config.ini");
		return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	};

	// Adding a line also selects it in the editor. Its id is the key for the later lookups in the
	// keyring and in config.ini.
	click("addAccount");
	const std::string id = app->selectedAccountEditorId.get();
	ASSERT_NE(id, "default");
	const std::string host = "127.0.0.1:" + std::to_string(port);
	type("accountDomain", host);
	type("accountUsername", "alice");
	type("accountPassword", "s3cret");
	choose("accountTransport", 0);
	choose("accountProxyMode", 0);
	click("saveAndRegister");
	ASSERT_TRUE(registered()) << chip() << ": " << detail() << "\n" << kamailioLog();
	EXPECT_GE(registers("udp"), 1) << kamailioLog();
	// The password must be in the keyring under the line's id and nowhere in config.ini, while the
	// domain must be in the file.
	EXPECT_EQ(secrets->lookup(std::string(KeychainLinePasswordStore::service), id).secret, "s3cret");
	EXPECT_EQ(configText().find("s3cret"), std::string::npos);
	EXPECT_NE(configText().find("domain=" + host), std::string::npos) << configText();
	test::saveGrab(*settings, QStringLiteral("settings-accounts-registered"));

	choose("accountTransport", 1);
	click("saveAndRegister");
	// The chip may still say "Registered" from the UDP registration, so the wait also asks for a
	// REGISTER that arrived over TCP.
	ASSERT_TRUE(spinUntil([&] { return registers("tcp") > 0 && chip() == "Registered"; }))
		<< chip() << ": " << detail() << "\n"
		<< kamailioLog();

	// TLS listens one port higher, so the domain changes along with the transport.
	type("accountDomain", "127.0.0.1:" + std::to_string(port + 1));
	choose("accountTransport", 2);
	type("accountTlsFingerprint", fingerprintOf(cert));
	click("saveAndRegister");
	ASSERT_TRUE(spinUntil([&] { return registers("tls") > 0 && chip() == "Registered"; }, std::chrono::seconds(20)))
		<< chip() << ": " << detail() << "\n"
		<< kamailioLog();

	// The registrar answers bad credentials with another 401 challenge; the line must end as
	// failed and show that code instead of trying on.
	type("accountPassword", "wrong");
	click("saveAndRegister");
	ASSERT_TRUE(spinUntil([&] { return chip() == "Failed"; }, std::chrono::seconds(20)))
		<< chip() << ": " << detail() << "\n"
		<< kamailioLog();
	EXPECT_NE(detail().find("401"), std::string::npos) << detail();
	test::saveGrab(*settings, QStringLiteral("settings-accounts-failed"));
	type("accountPassword", "s3cret");
	click("saveAndRegister");
	ASSERT_TRUE(registered()) << chip() << ": " << detail() << "\n" << kamailioLog();

	// Switched off: the line unregisters at once.
	const int unregistersBefore = registers("tls", "expires=0") + registers("tls", "expires=[0]");
	click("accountEnabled");
	ASSERT_TRUE(spinUntil([&] {
		return registers("tls", "expires=0") + registers("tls", "expires=[0]") > unregistersBefore;
	})) << kamailioLog();
	EXPECT_EQ(chip(), "Disabled");

	// Removal takes effect without a save: the line leaves the state, its password leaves the
	// keyring and its id leaves config.ini.
	click("removeAccount");
	EXPECT_EQ(app->accounts.get().size(), 1u);
	EXPECT_FALSE(secrets->lookup(std::string(KeychainLinePasswordStore::service), id).secret.has_value());
	EXPECT_EQ(configText().find(id), std::string::npos);

	// Shuts down while the engine, main queue, window and registrar still exist; they are
	// destroyed after this returns.
	app->shutdownForTermination();
}

} // namespace
} // namespace rovuzo::ui

#endif
