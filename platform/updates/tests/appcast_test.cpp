// Reading appcasts, and fetching them from a local HTTPS server whose
// certificate is made for the test and trusted only by the fetcher under test.
#include <rovuzo/platform/appcast.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "https_feed_server.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

namespace rovuzo::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Wraps the items in a minimal RSS document that declares the sparkle prefix; channelExtra goes
// before the items.
std::string feed(const std::string &items, const std::string &channelExtra = {})
{
	return R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
<channel><title>Rovuzo</title>)" +
	       channelExtra + items + "</channel></rss>";
}

TEST(Appcast, Reading)
{
	// Five items, each a different case: version and link in elements of their own, version in
	// enclosure attributes with a notes link, a build version alone, no version at all, and a link
	// that is no web address.
	const std::string full = feed(R"(
<item><title>Rovuzo 0.3.0</title><link>https://rovuzo.test/0.3.0</link>
  <sparkle:version>412</sparkle:version><sparkle:shortVersionString>0.3.0</sparkle:shortVersionString>
  <description><![CDATA[<p>Fixes &amp; more</p>]]></description>
  <enclosure url="https://rovuzo.test/rovuzo-0.3.0.tar.gz" length="1" type="application/octet-stream"/></item>
<item><title>Rovuzo 0.2.0</title>
  <sparkle:releaseNotesLink>https://rovuzo.test/notes/0.2.0</sparkle:releaseNotesLink>
  <enclosure url="https://rovuzo.test/x" sparkle:version="300" sparkle:shortVersionString="0.2.0"/></item>
<item><title>build only</title><enclosure url="https://rovuzo.test/y" sparkle:version="299"/></item>
<item><title>no version</title><link>https://rovuzo.test/none</link></item>
<item><title>unsafe link</title><link>javascript:alert(1)</link><sparkle:version>1.0</sparkle:version></item>)",
		"<link>https://rovuzo.test/</link>");
	const AppcastReading r = readAppcast(full);
	ASSERT_EQ(r.error, std::nullopt);
	// The item without a version is dropped, so the one after it moves up: index 3 is the fifth
	// item.
	ASSERT_EQ(r.items.size(), 4u);
	EXPECT_EQ(r.items[0],
		(AppcastItem{"0.3.0", "Rovuzo 0.3.0", "<p>Fixes &amp; more</p>", "https://rovuzo.test/0.3.0"}));
	EXPECT_EQ(r.items[1].version, "0.2.0");
	EXPECT_EQ(r.items[1].link, "https://rovuzo.test/notes/0.2.0");
	EXPECT_EQ(r.items[2].version, "299");
	EXPECT_EQ(r.items[2].link, "https://rovuzo.test/") << "the channel's link stands in";
	EXPECT_EQ(r.items[3].link, "https://rovuzo.test/") << "a script address is never a link";

	// In the case cut short, the text up to the end of the channel's closing title tag is 157
	// characters, so the cut at 150 falls inside that tag, before any item. The unclosed item
	// fails because the channel's end tag arrives while the item is still open.
	const struct {
		const char *name;
		std::string xml;
		const char *error;
	} broken[] = {
		{"empty", "", "not well-formed XML"},
		{"cut short", feed("<item><sparkle:version>1</sparkle:version>").substr(0, 150), "not well-formed XML"},
		{"unclosed item", feed("<item><sparkle:version>1</sparkle:version>"), "not well-formed XML"},
		{"undeclared prefix", "<rss><channel><item><sparkle:version>1</sparkle:version></item></channel></rss>",
			"not well-formed XML"},
		{"HTML page", "<html><body>Not found</body></html>", "not an RSS feed"},
		{"no versions", feed("<item><title>x</title></item>"), "the feed names no version"},
	};
	for (const auto &c : broken) {
		const AppcastReading b = readAppcast(c.xml);
		ASSERT_TRUE(b.error) << c.name;
		// Only the start is compared, as the parser's line number and wording may follow it.
		EXPECT_THAT(*b.error, StartsWith(c.error)) << c.name;
		EXPECT_TRUE(b.items.empty()) << c.name;
	}
}

// A QCoreApplication for the network classes, made once for the binary.
void ensureApplication()
{
	if (QCoreApplication::instance())
		return;
	// Static because QCoreApplication keeps referring to argc and argv for as long as it lives.
	static int argc = 1;
	static char name[] = "platform_updates_tests";
	static char *argv[] = {name, nullptr};
	new QCoreApplication(argc, argv);
}

// Starts a new HTTPS server for each test and offers fetch(), which makes the callback interface
// synchronous by running an event loop.
class AppcastFetch : public ::testing::Test {
protected:
	void SetUp() override
	{
		ensureApplication();
		server.emplace();
		// A problem with this prefix skips the test; any other problem fails it below.
		if (server->problem && server->problem->starts_with("peer missing: "))
			GTEST_SKIP() << *server->problem;
		ASSERT_EQ(server->problem, std::nullopt);
		certificatePem = server->certificatePem;
		server->serve("appcast.xml", testing_support::HttpsFeedServer::feed("0.2.0"));
		// Delivered whole but badly formed: the channel is closed while the version element is
		// still open, so the failure comes from reading and not from the transfer.
		server->serve("broken.xml", feed("<item><sparkle:shortVersionString>0.2.0"));
	}
	std::string url(const std::string &name) const { return server->url(name); }
	// Fetches `address` and waits for the answer (at most 60 s).
	AppcastFetcher::Result fetch(AppcastFetcher &fetcher, const std::string &address)
	{
		std::optional<AppcastFetcher::Result> result;
		// quit() has no effect on a loop that is not yet running, so this relies on fetch() not
		// calling back before it returns.
		QEventLoop loop;
		fetcher.fetch(address, [&](const AppcastFetcher::Result &r) {
			result = r;
			loop.quit();
		});
		QTimer::singleShot(60000, &loop, &QEventLoop::quit);
		loop.exec();
		if (!result)
			ADD_FAILURE() << "no answer for " << address;
		return result.value_or(AppcastFetcher::Result{{}, std::string("no answer")});
	}

	std::optional<testing_support::HttpsFeedServer> server;
	std::string certificatePem;
	int port() const { return server->port; }
};

TEST_F(AppcastFetch, AnswersAndFailures)
{
	AppcastFetcher trusting({.timeout = 20s, .extraCaCertificatesPem = certificatePem});
	const auto ok = fetch(trusting, url("appcast.xml"));
	ASSERT_EQ(ok.error, std::nullopt);
	ASSERT_EQ(ok.reading.items.size(), 1u);
	EXPECT_EQ(ok.reading.items[0].version, "0.2.0");

	const auto broken = fetch(trusting, url("broken.xml"));
	ASSERT_TRUE(broken.error);
	EXPECT_THAT(*broken.error, StartsWith("not well-formed XML"));

	const auto missing = fetch(trusting, url("appcast-dev.xml"));
	EXPECT_EQ(missing.error, "HTTP 404");

	// Refused by the scheme check before any connection is made, although the server listens on
	// this very port.
	const auto plain = fetch(trusting, "http://127.0.0.1:" + std::to_string(port()) + "/updates/linux/appcast.xml");
	EXPECT_EQ(plain.error, "not an https address");

	// The system's store alone does not know the test's certificate.
	AppcastFetcher strict({.timeout = 20s});
	const auto untrusted = fetch(strict, url("appcast.xml"));
	ASSERT_TRUE(untrusted.error);
	EXPECT_THAT(*untrusted.error, StartsWith("certificate: "));
	EXPECT_TRUE(untrusted.reading.items.empty());

	// A certificate trusted but made for another name.
	const auto wrongName =
		fetch(trusting, "https://localhost:" + std::to_string(port()) + "/updates/linux/appcast.xml");
	// The extra certificate is accepted here too, but verifying the peer also compares the host
	// name, so trust in the issuer alone does not let the fetch through.
	ASSERT_TRUE(wrongName.error);
	EXPECT_THAT(*wrongName.error, StartsWith("certificate: "));
}

TEST_F(AppcastFetch, AServerThatNeverAnswersTimesOut)
{
	// The TCP connection can be made but nothing answers the TLS handshake, so the fetcher's own
	// deadline has to end the fetch.
	QTcpServer silent;
	ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
	AppcastFetcher fetcher({.timeout = 500ms, .extraCaCertificatesPem = certificatePem});
	const auto r = fetch(fetcher, "https://127.0.0.1:" + std::to_string(silent.serverPort()) + "/appcast.xml");
	// 500 ms is rounded up to whole seconds: (500 + 999) / 1000 = 1.
	EXPECT_EQ(r.error, "timed out after 1 s");
}

TEST_F(AppcastFetch, ANewFetchAbandonsTheOneRunning)
{
	QTcpServer silent;
	ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
	AppcastFetcher fetcher({.timeout = 20s, .extraCaCertificatesPem = certificatePem});
	int firstAnswers = 0;
	fetcher.fetch("https://127.0.0.1:" + std::to_string(silent.serverPort()) + "/appcast.xml",
		[&](const AppcastFetcher::Result &) { ++firstAnswers; });
	// Abandons the first fetch and then runs the event loop, in which a stray first callback would
	// be counted.
	const auto second = fetch(fetcher, url("appcast.xml"));
	EXPECT_EQ(second.error, std::nullopt);
	EXPECT_EQ(firstAnswers, 0);
}

// Without the transfer module beside the program a fetch fails, saying which
// file could not be loaded, and the fetcher stays usable.
TEST(AppcastFetchModule, AMissingModuleIsAFailureThatNamesIt)
{
	ensureApplication();
	const QString program = QCoreApplication::applicationFilePath();
	// True where the module lies beside the program and false for the copy, which is what stops
	// the test from starting itself without end.
	if (QFile::exists(QFileInfo(program).absolutePath() + QStringLiteral("/rovuzo_update_fetch.so"))) {
		// This test again, from a copy of the binary in a folder without it.
		QTemporaryDir dir;
		ASSERT_TRUE(dir.isValid());
		const QString copy = dir.filePath(QStringLiteral("platform_updates_tests"));
		ASSERT_TRUE(QFile::copy(program, copy));
		ASSERT_TRUE(QFile::setPermissions(copy, QFile::permissions(program)));
		QProcess run;
		run.setProcessChannelMode(QProcess::MergedChannels);
		run.start(copy, {QStringLiteral("--gtest_filter=AppcastFetchModule.*")});
		ASSERT_TRUE(run.waitForFinished(120000));
		const std::string out = run.readAll().toStdString();
		EXPECT_EQ(run.exitStatus(), QProcess::NormalExit) << out;
		EXPECT_EQ(run.exitCode(), 0) << out;
		// A filter that matches no test can exit with 0 as well, so the count shows that the copy
		// really ran this one and did not skip it.
		EXPECT_THAT(out, HasSubstr("[  PASSED  ] 1 test")) << out;
		return;
	}
	AppcastFetcher fetcher({.timeout = 5s});
	// Two rounds on one fetcher, since a failed load must not spoil the next fetch.
	for (int i = 0; i < 2; ++i) {
		std::optional<AppcastFetcher::Result> result;
		// The port is not contacted: the address passes the https check, and the search for the
		// module then fails before a transfer exists.
		fetcher.fetch("https://127.0.0.1:9/updates/linux/appcast.xml",
			[&](const AppcastFetcher::Result &r) { result = r; });
		EXPECT_FALSE(result) << "answered from inside fetch()";
		// Up to 100 turns of at most 50 ms each, about 5 s, give the posted failure time to
		// arrive.
		for (int turns = 0; turns < 100 && !result; ++turns)
			QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
		ASSERT_TRUE(result);
		ASSERT_TRUE(result->error);
		EXPECT_THAT(*result->error, HasSubstr("cannot load"));
		EXPECT_THAT(*result->error, HasSubstr("rovuzo_update_fetch.so"));
		EXPECT_TRUE(result->reading.items.empty());
		EXPECT_FALSE(fetcher.busy());
	}
}

} // namespace
} // namespace rovuzo::platform
