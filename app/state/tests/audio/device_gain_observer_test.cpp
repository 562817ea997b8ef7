// Device gain observation over an in-memory sound server on a virtual clock:
// which devices are tracked, which moves are logged, and the wake window.
#include <rovuzo/app/audio/device_gain_observer.h>

#include <rovuzo/platform/audio_hardware.h>

#include "fake_app_services.h"
#include "fake_audio_provider.h"

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

using namespace std::chrono_literals;
using platform::testing::FakeAudioProvider;
using platform::testing::FakeDevice;
using testing_support::LineLog;

// The member initialisers run before the constructor body, so the observer is created before the
// fake server is installed and has to look the provider up when it reads, not when it is made. The
// observer is declared after the queue, clock and log because its initialiser uses them.
class DeviceGains : public ::testing::Test {
protected:
	DeviceGains()
	{
		// The provider is process-wide, so the previous one is kept here and put back by the
		// destructor. Without that the fake would stay in place for later tests.
		previous_ = platform::AudioHardware::provider();
		platform::AudioHardware::setProvider(server);
		FakeDevice headset{.id = 2,
			.name = std::string("Headset"),
			.uid = std::string("usb-headset"),
			.inputChannels = true,
			.outputChannels = true};
		headset.inputVolume[0] = {0.40f};
		headset.outputVolume[0] = {0.50f};
		FakeDevice speaker{.id = 3, .name = std::string("Speaker"), .uid = std::string("speaker")};
		speaker.outputVolume[0] = {0.30f};
		speaker.inputVolume[0] = {0.90f}; // no input channels: never read
		FakeDevice noUID{.id = 4, .name = std::string("Loose"), .inputChannels = true};
		noUID.inputVolume[0] = {0.10f};
		FakeDevice fixed{.id = 5, .name = std::string("Fixed"), .uid = std::string("fixed")};
		// The false marks the volume as not settable. That alone keeps this device out of the
		// tracked set, since it has a UID just like the speaker.
		fixed.outputVolume[0] = {0.10f, false};
		server->devices = {headset, speaker, noUID, fixed};
	}
	~DeviceGains() override { platform::AudioHardware::setProvider(previous_); }

	// Changes the stored volume without any notification, so a test must call the observer or run
	// the queue before the move can be seen. The id must belong to a device still in the list.
	void set(std::uint32_t id, bool input, float value)
	{
		auto *d = server->find(id);
		(input ? d->inputVolume : d->outputVolume)[0].value = value;
	}
	// Both "Device gain observed" and "Wake device gain observed" contain the searched text, so
	// one filter collects normal and wake lines in log order.
	std::vector<std::string> gainLines() const
	{
		std::vector<std::string> out;
		for (const auto &l : log->lines)
			if (l.find("gain observed") != std::string::npos)
				out.push_back(l);
		return out;
	}

	std::shared_ptr<FakeAudioProvider> server = std::make_shared<FakeAudioProvider>();
	std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
	std::shared_ptr<ManualMainQueue> main = std::make_shared<ManualMainQueue>(*clock);
	std::shared_ptr<LineLog> log = std::make_shared<LineLog>();
	// Read through the observer's callback, so flipping it during a test takes effect without
	// creating a new observer.
	bool logging = true;
	std::shared_ptr<DeviceGainObserver> observer =
		DeviceGainObserver::create({main, clock, log, [this] { return logging; }});

private:
	std::shared_ptr<platform::AudioDeviceProvider> previous_;
};

TEST_F(DeviceGains, TracksDevicesWithAUIDAndASettableVolume)
{
	const auto gains = DeviceGainObserver::captureTrackedDeviceGains();
	ASSERT_EQ(gains.size(), 2u) << "no UID, or no settable volume: not tracked";
	const auto &headset = gains.at("usb-headset");
	EXPECT_EQ(headset.name, "Headset");
	EXPECT_NEAR(*headset.inputPercent, 40.0, 1e-4);
	EXPECT_NEAR(*headset.outputPercent, 50.0, 1e-4);
	EXPECT_FALSE(gains.at("speaker").inputPercent) << "a device without input channels has no microphone side";
}

TEST_F(DeviceGains, LogsMovesOfAtLeastTheThreshold)
{
	struct Case {
		float to;
		bool logged;
	};
	// Against a baseline of 40%, 2.9 points stay quiet, 3 points in either direction are logged,
	// and no move at all is quiet.
	const Case cases[] = {{0.429f, false}, {0.43f, true}, {0.40f, false}, {0.37f, true}};
	for (const auto &c : cases) {
		set(2, true, 0.40f);
		const auto before = gainLines().size();
		// With false as second argument the reading becomes the new baseline without a log line,
		// which undoes the move left by the previous round.
		observer->observeDeviceGains("logging-enabled", false, 3.0);
		EXPECT_EQ(gainLines().size(), before) << "the baseline is taken silently";
		set(2, true, c.to);
		observer->observeDeviceGains("device-change:coreaudio", true, observer->refreshThresholdPercent());
		EXPECT_EQ(gainLines().size() - before, c.logged ? 1u : 0u) << "to " << c.to;
	}
	EXPECT_EQ(gainLines().front(),
		"Device gain observed (mic, configured-device) 40% -> 43% (device-change:coreaudio)");
}

TEST_F(DeviceGains, LoggingOffReadsNothingAndForgetsTheBaseline)
{
	observer->observeDeviceGains("logging-enabled", false, 3.0);
	logging = false;
	observer->observeDeviceGains("logging-enabled", false, 3.0);
	EXPECT_TRUE(observer->lastKnownDeviceGains().empty());
	set(2, true, 0.9f);
	// A move from 40% to 90% is far over the threshold, yet nothing may be logged while logging is
	// off.
	observer->observeDeviceGains("sync", true, 3.0);
	EXPECT_TRUE(gainLines().empty());
}

TEST_F(DeviceGains, WakeComparesWithTheVolumesBeforeSleep)
{
	observer->observeDeviceGains("logging-enabled", false, 3.0);
	observer->snapshotDeviceGainsForSleep();
	set(2, true, 0.45f);
	// The headset moved 5 points during sleep, so the first wake reading logs at once. From here 1
	// point is enough until the window closes.
	observer->beginWakeDeviceGainObservation();
	ASSERT_EQ(gainLines().size(), 1u);
	EXPECT_EQ(gainLines()[0], "Wake device gain observed (mic, configured-device) 40% -> 45% sleep=40% (wake)");
	EXPECT_EQ(observer->refreshThresholdPercent(), 1.0);

	set(3, false, 0.315f); // 1.5 points: enough inside the window
	// Runs the first follow-up, labelled wake+1. The speaker went from 30% to 31.5%, which the
	// line shows rounded as 32%.
	main->advance(500ms);
	ASSERT_EQ(gainLines().size(), 2u);
	EXPECT_EQ(
		gainLines()[1], "Wake device gain observed (output, configured-device) 30% -> 32% sleep=30% (wake+1)");
	main->advance(6s);
	EXPECT_EQ(gainLines().size(), 2u) << "follow-ups without moves log nothing";

	// 0.5 s, 6 s and 2 s make 8.5 s since the wake, so 45% to 47% is measured against 3 points
	// again.
	clock->advance(2s); // past the 8 s window
	set(2, true, 0.47f);
	observer->observeDeviceGains("sync", true, observer->refreshThresholdPercent());
	EXPECT_EQ(gainLines().size(), 2u) << "2 points outside the window";
	EXPECT_TRUE(observer->sleepDeviceGains().empty());
}

TEST_F(DeviceGains, DeviceUnreadableAtWakeIsComparedWithItsSleepValue)
{
	observer->observeDeviceGains("logging-enabled", false, 3.0);
	observer->snapshotDeviceGainsForSleep();
	// Copied before the erase, because find points at the entry inside the device list.
	auto speaker = *server->find(3);
	server->devices.erase(server->devices.begin() + 1); // gone at wake
	// Nothing is logged here: the speaker cannot be read and the headset has not moved.
	observer->beginWakeDeviceGainObservation();
	speaker.outputVolume[0].value = 0.35f;
	server->devices.push_back(speaker);
	// The follow-up finds the speaker again and has no wake reading for it, so the 30% from before
	// sleep is the value to compare with.
	main->advance(500ms);
	ASSERT_EQ(gainLines().size(), 1u);
	EXPECT_EQ(
		gainLines()[0], "Wake device gain observed (output, configured-device) 30% -> 35% sleep=30% (wake+1)");
}

TEST_F(DeviceGains, SleepAfterWakeSilencesTheRemainingFollowUps)
{
	observer->observeDeviceGains("logging-enabled", false, 3.0);
	observer->snapshotDeviceGainsForSleep();
	observer->beginWakeDeviceGainObservation();
	main->advance(1s);
	observer->snapshotDeviceGainsForSleep();
	set(2, true, 0.9f);
	// The second snapshot ended the wake window. The headset's 50-point move is in place when the
	// leftover follow-ups would come due, and they must not report it.
	main->advance(10s);
	EXPECT_TRUE(gainLines().empty());
}

} // namespace
} // namespace rovuzo
