// The sleep watch against a fake logind on a private session bus: the
// handlers follow PrepareForSleep, the delay inhibitor is held while awake
// and released once the will-sleep handler ran, and only logind's signals count.
#include "fake_logind.h"

#include <rovuzo/platform/sleep_watch.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace rovuzo::platform {
namespace {

using testing_support::FakeLogind;
const QString &kService = testing_support::kLogindService;
const QString &kPath = testing_support::kLogindPath;
const QString &kManager = testing_support::kLogindManager;

QCoreApplication *instance = nullptr;

QCoreApplication &app()
{
	static int argc = 1;
	static char name[] = "platform_sleep_tests";
	static char *argv[] = {name, nullptr};
	if (!instance)
		instance = new QCoreApplication(argc, argv);
	return *instance;
}

// The application goes before the process exits: left to the exit, Qt's
// D-Bus thread could outlive it and its thread data be reported leaked.
class AppLifetime : public ::testing::Environment {
public:
	void TearDown() override
	{
		delete instance;
		instance = nullptr;
	}
};
const auto *const kAppLifetime = ::testing::AddGlobalTestEnvironment(new AppLifetime);

// Runs the event loop until `done` holds or 5 s passed (a hung bus must not
// hang the test).
bool spinUntil(const std::function<bool()> &done)
{
	QElapsedTimer timer;
	timer.start();
	while (!done()) {
		if (timer.elapsed() > 5000)
			return false;
		app().processEvents(QEventLoop::AllEvents, 20);
	}
	return true;
}

class SleepWatchTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (const char *skip = std::getenv("ROVUZO_SLEEP_TEST_SKIP"))
			GTEST_SKIP() << skip;
		const char *address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
		if (!address)
			GTEST_SKIP() << "runs elsewhere: on a private session bus (run_with_session_bus.sh)";
		address_ = address;
		app();
		logind_ =
			QDBusConnection::connectToBus(QString::fromStdString(address_), QStringLiteral("fake-logind"));
		ASSERT_TRUE(logind_.isConnected());
		ASSERT_TRUE(logind_.registerService(kService));
		ASSERT_TRUE(logind_.registerVirtualObject(kPath, &fake_));
	}
	void TearDown() override
	{
		watch_.reset();
		if (logind_.isConnected()) {
			logind_.unregisterObject(kPath);
			logind_.unregisterService(kService);
		}
		QDBusConnection::disconnectFromBus(QStringLiteral("fake-logind"));
	}

	void startWatch()
	{
		watch_ = SleepWatch::create({[this] {
						     events_.push_back("will-sleep");
						     heldDuringSleepHandler_ = watch_->holdsInhibitor();
					     },
						    [this] { events_.push_back("did-wake"); }},
			address_);
		ASSERT_TRUE(watch_->isConnected()) << watch_->errorText();
		ASSERT_TRUE(spinUntil([this] { return watch_->holdsInhibitor(); }));
	}
	void prepareForSleep(QDBusConnection &from, bool start)
	{
		QDBusMessage signal = QDBusMessage::createSignal(kPath, kManager, QStringLiteral("PrepareForSleep"));
		signal << start;
		ASSERT_TRUE(from.send(signal));
	}

	std::string address_;
	FakeLogind fake_;
	QDBusConnection logind_{QString()};
	std::unique_ptr<SleepWatch> watch_;
	std::vector<std::string> events_;
	bool heldDuringSleepHandler_ = false;
};

TEST_F(SleepWatchTest, FollowsPrepareForSleepAndHoldsADelayInhibitor)
{
	startWatch();
	ASSERT_EQ(fake_.inhibits.size(), 1u);
	EXPECT_EQ(fake_.inhibits[0].args,
		(QStringList{"sleep", "Rovuzo", "Stop audio and calls' devices before the system sleeps", "delay"}));
	EXPECT_FALSE(fake_.released(0));

	prepareForSleep(logind_, true);
	ASSERT_TRUE(spinUntil([this] { return events_.size() == 1; }));
	EXPECT_EQ(events_[0], "will-sleep");
	EXPECT_TRUE(heldDuringSleepHandler_) << "the machine waits for the handler";
	EXPECT_FALSE(watch_->holdsInhibitor());
	EXPECT_TRUE(spinUntil([this] { return fake_.released(0); })) << "released right after the handler";

	prepareForSleep(logind_, false);
	ASSERT_TRUE(spinUntil([this] { return events_.size() == 2 && watch_->holdsInhibitor(); }));
	EXPECT_EQ(events_[1], "did-wake");
	EXPECT_EQ(fake_.inhibits.size(), 2u) << "taken again at wake";
}

TEST_F(SleepWatchTest, IgnoresTheSignalFromAnyoneButLogind)
{
	startWatch();
	QDBusConnection other =
		QDBusConnection::connectToBus(QString::fromStdString(address_), QStringLiteral("impostor"));
	ASSERT_TRUE(other.isConnected());
	prepareForSleep(other, true);
	// A call on the same connection returns only after the bus routed the
	// signal; logind's later signal then proves the impostor's went unheeded.
	other.interface()->isServiceRegistered(kService);
	prepareForSleep(logind_, false);
	ASSERT_TRUE(spinUntil([this] { return !events_.empty(); }));
	EXPECT_EQ(events_, std::vector<std::string>{"did-wake"});
	QDBusConnection::disconnectFromBus(QStringLiteral("impostor"));
}

TEST(SleepWatchUnreachable, ReportsWhyAndNeverCalls)
{
	app();
	bool called = false;
	auto watch = SleepWatch::create(
		{[&] { called = true; }, [&] { called = true; }}, "unix:path=/nonexistent/rovuzo-bus");
	EXPECT_FALSE(watch->isConnected());
	EXPECT_FALSE(watch->errorText().empty());
	EXPECT_FALSE(watch->holdsInhibitor());
	EXPECT_FALSE(called);
}

} // namespace
} // namespace rovuzo::platform
