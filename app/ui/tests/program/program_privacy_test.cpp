// The real program registering at Kamailio with digest credentials, with
// logging, the SIP trace and the engine's debug log on: the password, the
// server's nonce and the digest response that Kamailio saw never reach a
// file the program wrote.
#ifdef ROVUZO_PROGRAM_HAS_ENGINE

#include "engine_harness.h"
#include "linphone_peer.h"
#include "program_home.h"
#include "sip_proxy_peer.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <filesystem>
#include <optional>

namespace rovuzo::ui {
namespace {

using engine_test::free_udp_port;
using engine_test::TempDir;
using engine_test::wait_until;

// The quoted value of `name="…"` in a digest header, if any.
std::optional<std::string> digestParameter(const std::string &header, const std::string &name)
{
	const std::string key = name + "=\"";
	for (auto at = header.find(key); at != std::string::npos; at = header.find(key, at + 1)) {
		// Not the tail of a longer name (cnonce for nonce).
		if (at > 0 && std::isalnum(static_cast<unsigned char>(header[at - 1])))
			continue;
		const auto begin = at + key.size();
		const auto end = header.find('"', begin);
		if (end == std::string::npos)
			return std::nullopt;
		return header.substr(begin, end - begin);
	}
	return std::nullopt;
}

TEST(ProgramPrivacy, DigestCredentialsNeverReachTheLogFiles)
{
	if (!e2e::SipProxy::installed())
		GTEST_SKIP() << "peer missing: kamailio";
	const std::string password = "Pw-4f9c2e71";
	TempDir kamailioDir;
	e2e::SipProxy registrar(kamailioDir, free_udp_port(), password, {}, true);
	ASSERT_TRUE(registrar.ready()) << registrar.log();
	// No session bus, so the password stays in config.ini (the one file
	// allowed to hold it).
	ProgramHome home(registrar.domain(), "",
		"password=" + password + "\n[engine]\nlog_level=debug\n[logging]\nsip_trace=1\nsip_summary=1\n");
	REQUIRE_PROGRAM_PULSE(home);
	QProcess program;
	home.start(program, {});
	ASSERT_TRUE(program.waitForStarted(5000));
	const bool registered = wait_until([&] { return home.log().find("(a): 200 OK") != std::string::npos; }, 30000);
	::kill(static_cast<pid_t>(program.processId()), SIGTERM);
	if (!program.waitForFinished(15000))
		program.kill();
	const std::string log = home.log();
	ASSERT_TRUE(registered) << log << registrar.log();

	// What the registrar saw in the REGISTER that it accepted.
	std::vector<std::string> secrets = {password};
	for (const auto &line : registrar.registers()) {
		if (line.find("Digest") == std::string::npos)
			continue;
		for (const char *name : {"nonce", "response", "cnonce"})
			if (auto value = digestParameter(line, name); value && value->size() >= 6)
				secrets.push_back(*value);
	}
	ASSERT_GE(secrets.size(), 3u) << "no nonce and response seen at the registrar\n" << registrar.log();

	// The trace did log the REGISTER with its credential header, in words
	// that hide it.
	EXPECT_NE(log.find("siptrace"), std::string::npos) << log;
	EXPECT_NE(log.find("REGISTER sip:"), std::string::npos) << log;
	EXPECT_NE(log.find("Authorization: [REDACTED]"), std::string::npos) << log;

	int files = 0;
	for (const auto &entry : std::filesystem::recursive_directory_iterator(home.path() + "/data")) {
		if (!entry.is_regular_file() || entry.path().filename() == "config.ini")
			continue;
		++files;
		const std::string text = engine_test::read_file(entry.path().string());
		for (const auto &secret : secrets)
			EXPECT_EQ(text.find(secret), std::string::npos)
				<< secret << " found in " << entry.path() << "\n"
				<< text.substr(text.find(secret) > 400 ? text.find(secret) - 400 : 0, 800);
	}
	EXPECT_GE(files, 2) << "the log and the diagnostic log";
}

} // namespace
} // namespace rovuzo::ui

#endif
