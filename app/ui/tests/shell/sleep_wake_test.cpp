// Sleep and wake reach the state's audio services through logind's
// PrepareForSleep signal: a fake logind on a private session bus of the
// test's own sends it, and the state runs its sleep and wake steps.
#ifdef ROVUZO_PROGRAM_HAS_ENGINE

#include "fake_logind.h"
#include "ui_support.h"
#include "window_fixture.h"

#include <rovuzo/app/audio/audio_services.h>
#include <rovuzo/app/audio/system_audio_hardware.h>
#include <rovuzo/platform/sleep_watch.h>
#include <rovuzo/ui/calls/incoming_call_popup.h>
#include <rovuzo/ui/shell/program_services.h>
#include <rovuzo/ui/shell/qt_main_queue.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>

namespace rovuzo::ui {
namespace {

using testing_support::FakeLogind;
const QString &kService = testing_support::kLogindService;
const QString &kPath = testing_support::kLogindPath;
const QString &kManager = testing_support::kLogindManager;

// Lines from any thread.
class LinesLog final : public TextLog {
public:
	void append(std::string_view line) override
	{
		std::lock_guard lock(mutex_);
		lines_.emplace_back(line);
	}
	void setEnabled(bool) override {}
	// Matches a whole line exactly, so an expected text must equal what was passed to append, with
	// no prefix or trailing newline.
	bool has(const std::string &line) const
	{
		std::lock_guard lock(mutex_);
		return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
	}
	// Joins the lines under the lock into a copy, which the expectations below print when they
	// fail.
	std::string all() const
	{
		std::lock_guard lock(mutex_);
		std::string out;
		for (const auto &l : lines_)
			out += l + "\n";
		return out;
	}

private:
	mutable std::mutex mutex_;
	std::vector<std::string> lines_;
};

TEST(SleepWakeFromLogind, TheStateRunsItsSleepAndWakeSteps)
{
	// The shell's exit status is nonzero when dbus-daemon is not on the PATH, and the test is then
	// skipped instead of failed.
	if (std::system("command -v dbus-daemon >/dev/null") != 0)
		GTEST_SKIP() << "peer missing: dbus-daemon";
	QProcess bus;
	// Without forking, the daemon stays the direct child of QProcess, so terminate() at the end
	// reaches it. Descriptor 1 is stdout, which is where the address is read from.
	bus.start(QStringLiteral("dbus-daemon"),
		{QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
	ASSERT_TRUE(bus.waitForStarted(5000));
	ASSERT_TRUE(test::spinUntil([&] { return bus.canReadLine(); }));
	const std::string address = bus.readLine().trimmed().toStdString();
	ASSERT_FALSE(address.empty());

	// Declared outside the block so that it outlives its registration on the connection, which
	// holds only a plain pointer to it.
	FakeLogind fake;
	{
		QDBusConnection logind = QDBusConnection::connectToBus(QString::fromStdString(address), "logind");
		ASSERT_TRUE(logind.isConnected());
		ASSERT_TRUE(logind.registerService(kService));
		ASSERT_TRUE(logind.registerVirtualObject(kPath, &fake));

		auto engine = linkedEngine();
		ASSERT_TRUE(engine);
		auto main = std::make_shared<QtMainQueue>();
		auto log = std::make_shared<LinesLog>();
		AppState::Dependencies deps;
		deps.main = main;
		deps.passwordStore = std::make_shared<test::NoPasswords>();
		deps.configuration = std::make_shared<test::MemoryConfiguration>();
		deps.log = log;
		deps.sounds = std::make_shared<test::NoSounds>();
		deps.audioHardware = std::make_shared<test::NoAudio>();
		deps.presenter = std::make_shared<WindowCallPresenter>();
		deps.engine = engine;
		auto services = makeProgramServices(
			engine, [log](std::string_view line) { log->append(line); }, "0.1.0", "");
		services.installInto(deps);
		AudioServices::Dependencies a;
		a.engine = engine;
		a.main = main;
		// The aliasing constructor with an empty owner gives a pointer that owns nothing, so the
		// system clock is never deleted through it.
		a.clock = std::shared_ptr<Clock>(std::shared_ptr<Clock>{}, &Clock::system());
		a.log = log;
		a.journal = services.journal;
		a.sounds = services.callSounds;
		a.hardware = makeSystemAudioHardware(main);
		// Passing the private bus's address makes the watch listen where the fake sends. The
		// shared_ptr<void> hides the watch's type while still keeping it alive.
		a.platform.sleepWake = [address](std::function<void()> willSleep, std::function<void()> didWake) {
			return std::shared_ptr<void>(
				platform::SleepWatch::create({std::move(willSleep), std::move(didWake)}, address));
		};
		// The audio services and the state refer to each other: audio is built first because the
		// state takes it as a dependency, and attach() then gives it the state.
		auto audio = AudioServices::create(std::move(a));
		deps.audio = audio;
		auto app = AppState::create(std::move(deps));
		audio->attach(app);
		services.attach(app, main);
		app->start();
		ASSERT_TRUE(audio->devices().observesSleep());

		// The signal's single boolean is true just before sleep and false after wake.
		auto prepareForSleep = [&](bool start) {
			QDBusMessage signal =
				QDBusMessage::createSignal(kPath, kManager, QStringLiteral("PrepareForSleep"));
			signal << start;
			ASSERT_TRUE(logind.send(signal));
		};
		prepareForSleep(true);
		// The signal crosses the bus asynchronously, so the test spins until the state changes.
		// The two log lines are then checked without waiting, so they must be written by the time
		// the flag is seen.
		EXPECT_TRUE(test::spinUntil([&] { return audio->devices().isSystemSleeping(); })) << log->all();
		EXPECT_TRUE(log->has("System sleep detected; stopping sound outputs")) << log->all();
		EXPECT_TRUE(log->has("Audio device prep canceled reason=sleep")) << log->all();
		prepareForSleep(false);
		EXPECT_TRUE(test::spinUntil([&] { return !audio->devices().isSystemSleeping(); })) << log->all();
		EXPECT_TRUE(log->has("System wake detected; refreshing audio devices and DNS")) << log->all();
		// Waited for separately, as the reconnect request may come later than the cleared sleeping
		// flag.
		EXPECT_TRUE(test::spinUntil([&] { return log->has("Reconnect requested (wake)"); })) << log->all();

		// The wake's reconnect may have started the engine.
		app.reset();
		audio.reset();
		engine->stop();
		logind.unregisterObject(kPath);
		logind.unregisterService(kService);
	}
	// Qt closes a named connection only once its last QDBusConnection copy is gone, hence the
	// block that ends before this call.
	QDBusConnection::disconnectFromBus("logind");
	bus.terminate();
	bus.waitForFinished(5000);
}

} // namespace
} // namespace rovuzo::ui

#endif
