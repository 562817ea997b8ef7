/*
 * Checks when the device and volume monitors register listeners, and when and on which queue they
 * call back. The fixture's fake provider plays the sound system, and a manual queue on a manual
 * clock replaces real waiting. A fixture test starts a monitor, fires notify() on the fake, which
 * posts the matching listeners, and then drains or advances the queue; the shared counter moves
 * only when that work runs. The fake logs listener calls in order, so comparing the log also
 * checks the order of registration. The last test needs no fixture and covers the registration
 * value alone.
 */
#include "fake_audio_provider.h"

#include <rovuzo/platform/audio_monitors.h>

#include <gtest/gtest.h>

namespace rovuzo::platform {
namespace {

using namespace std::chrono_literals;
using testing::FakeAudioProvider;
using Call = FakeAudioProvider::ListenerCall;
using Registration = AudioVolumeMonitor::Registration;

const AudioPropertyAddress devicesAddress{kAudioSelectorDevices, kAudioScopeGlobal, 0};
const AudioPropertyAddress defaultInAddress{kAudioSelectorDefaultInputDevice, kAudioScopeGlobal, 0};
const AudioPropertyAddress defaultOutAddress{kAudioSelectorDefaultOutputDevice, kAudioScopeGlobal, 0};

AudioPropertyAddress volumeAt(std::uint32_t scope, std::uint32_t element)
{
	return {kAudioSelectorVolumeScalar, scope, element};
}

class MonitorTest : public ::testing::Test {
protected:
	MonitorTest() : queue("audio monitor", clock)
	{
		// Ids 2 to 5 cover the shapes a monitor can meet: a master element on both sides, channels
		// 1 and 2 without a master, no volume element, and an input-only device.
		fake->devices = {
			{.id = 2,
				.name = "Master",
				.uid = "m",
				.inputChannels = true,
				.inputVolume = {{0, {0.5f}}},
				.outputVolume = {{0, {0.5f}}}},
			{.id = 3, .name = "Stereo", .uid = "s", .outputVolume = {{1, {0.5f}}, {2, {0.5f}}}},
			{.id = 4, .name = "Fixed", .uid = "f"},
			{.id = 5,
				.name = "Mic",
				.uid = "mic",
				.inputChannels = true,
				.outputChannels = false,
				.inputVolume = {{0, {0.5f}}}},
		};
	}

	// Declared before the queue, whose constructor takes it; members are built in declaration
	// order.
	ManualClock clock;
	ManualSerialQueue queue;
	std::shared_ptr<FakeAudioProvider> fake = std::make_shared<FakeAudioProvider>();
	int calls = 0;
	// Captures the fixture, so a monitor holding it must not outlive the test. The expectation
	// makes each callback also a check of the thread of control it arrives on.
	std::function<void()> count = [this] {
		EXPECT_TRUE(queue.isCurrent()) << "called back off the monitor's queue";
		++calls;
	};
};

TEST_F(MonitorTest, DeviceMonitorRegistersTheThreeSystemListenersOnce)
{
	AudioDeviceMonitor monitor(queue, count, fake);
	monitor.stop(); // not started: nothing happens
	EXPECT_TRUE(fake->listenerCalls().empty());

	monitor.start();
	// A second start must add nothing; otherwise the log compared below would hold more than three
	// entries.
	monitor.start();
	const std::vector<Call> registered = {
		{true, kAudioObjectSystemObject, devicesAddress},
		{true, kAudioObjectSystemObject, defaultInAddress},
		{true, kAudioObjectSystemObject, defaultOutAddress},
	};
	EXPECT_EQ(fake->listenerCalls(), registered);
	EXPECT_TRUE(monitor.isStarted());

	monitor.stop();
	// The count shows what is registered now, whereas listenerCalls() is a history that also keeps
	// removals.
	EXPECT_EQ(fake->listenerCount(), 0u);
	EXPECT_FALSE(monitor.isStarted());
	EXPECT_TRUE(monitor.addresses().empty());
}

TEST_F(MonitorTest, DeviceMonitorCallsOncePerNotificationWithoutCoalescing)
{
	AudioDeviceMonitor monitor(queue, count, fake);
	monitor.start();
	// A new device that also becomes the default output: two notifications.
	fake->notify(kAudioObjectSystemObject, devicesAddress);
	fake->notify(kAudioObjectSystemObject, defaultOutAddress);
	queue.drain();
	EXPECT_EQ(calls, 2);

	fake->notify(kAudioObjectSystemObject, defaultInAddress);
	queue.drain();
	EXPECT_EQ(calls, 3);

	monitor.stop();
	// With the monitor's entries gone the fake finds nobody to post to, and the drain proves that
	// the count stays at 3.
	fake->notify(kAudioObjectSystemObject, devicesAddress);
	queue.drain();
	EXPECT_EQ(calls, 3) << "changes after stop() are not reported";

	monitor.start();
	fake->notify(kAudioObjectSystemObject, devicesAddress);
	queue.drain();
	EXPECT_EQ(calls, 4) << "a stopped monitor starts again";
}

TEST_F(MonitorTest, DeviceMonitorDestructionRemovesListenersAndSilencesQueuedCalls)
{
	auto monitor = std::make_unique<AudioDeviceMonitor>(queue, count, fake);
	monitor->start();
	fake->notify(kAudioObjectSystemObject, devicesAddress); // queued, not yet run
	// The queued work holds its own reference to the listener, so it still runs in the drain
	// below. It must then find that its monitor is gone and not call back.
	monitor.reset();
	EXPECT_EQ(fake->listenerCount(), 0u);
	queue.drain();
	EXPECT_EQ(calls, 0);
}

TEST_F(MonitorTest, VolumeMonitorRegistrationsFollowTheVolumeElements)
{
	const auto inpt = kAudioScopeInput;
	const auto outp = kAudioScopeOutput;
	// Expected registrations list the input side before the output side. Device 2 has element 0
	// and gives one entry per side, while device 3 lacks it and gives one entry for each of
	// channels 1 and 2.
	struct Case {
		const char *what;
		std::optional<std::uint32_t> input, output;
		std::vector<Registration> expected;
	} cases[] = {
		{"master volume", std::nullopt, 2, {{2, outp, 0}}},
		{"left and right only", std::nullopt, 3, {{3, outp, 1}, {3, outp, 2}}},
		{"no volume", std::nullopt, 4, {}},
		{"same device both ways", 2, 2, {{2, inpt, 0}, {2, outp, 0}}},
		{"input and output", 5, 3, {{5, inpt, 0}, {3, outp, 1}, {3, outp, 2}}},
		{"no targets", std::nullopt, std::nullopt, {}},
		{"device gone", 77, 78, {}},
	};
	for (const auto &c : cases) {
		// Each case gets a new provider so that its call log starts empty; the devices belong to
		// the old one and are carried over.
		auto devices = fake->devices;
		fake = std::make_shared<FakeAudioProvider>();
		fake->devices = devices;
		AudioVolumeMonitor monitor(queue, count, fake);
		monitor.start(c.input, c.output);
		// Started is a state of its own: it holds even where the targets give nothing to register.
		EXPECT_TRUE(monitor.isStarted()) << c.what;
		EXPECT_EQ(monitor.registrations(), c.expected) << c.what;
		// Rebuilds the provider calls from the expected registrations, so what the monitor reports
		// and what it really asked for are both checked.
		std::vector<Call> added;
		for (const auto &r : c.expected)
			added.push_back({true, r.objectID, volumeAt(r.scope, r.element)});
		EXPECT_EQ(fake->listenerCalls(), added) << c.what;
		monitor.stop();
		EXPECT_EQ(fake->listenerCount(), 0u) << c.what;
	}
}

TEST_F(MonitorTest, VolumeBurstIsCoalescedUntilFiftyMillisecondsAfterItsLastChange)
{
	AudioVolumeMonitor monitor(queue, count, fake);
	monitor.start(std::nullopt, 2);
	// Changes fall at 0, 10, and so on up to 90 ms, and the loop ends at 100 ms. Each one restarts
	// the 50 ms wait, so the call is due at 140 ms: nothing at 139, one call at 140.
	for (int i = 0; i < 10; ++i) {
		fake->notify(2, volumeAt(kAudioScopeOutput, 0));
		queue.advance(10ms);
	}
	// The tenth change came 10 ms ago.
	queue.advance(39ms);
	EXPECT_EQ(calls, 0);
	queue.advance(1ms);
	EXPECT_EQ(calls, 1);
	// A long further wait shows that the nine earlier changes left no timers behind.
	queue.advance(500ms);
	EXPECT_EQ(calls, 1);

	// Changes further apart than the delay are reported one by one.
	fake->notify(2, volumeAt(kAudioScopeOutput, 0));
	queue.advance(100ms);
	fake->notify(2, volumeAt(kAudioScopeOutput, 0));
	queue.advance(100ms);
	EXPECT_EQ(calls, 3);
}

TEST_F(MonitorTest, VolumeMonitorStopDropsThePendingCall)
{
	AudioVolumeMonitor monitor(queue, count, fake);
	monitor.start(std::nullopt, 2);
	fake->notify(2, volumeAt(kAudioScopeOutput, 0));
	// Runs the listener and leaves 30 ms of its 50 ms delay, so stop() has a pending timer to
	// cancel.
	queue.advance(20ms);
	monitor.stop();
	queue.advance(200ms);
	EXPECT_EQ(calls, 0);

	// A change queued before stop() but run after it is dropped too.
	monitor.start(std::nullopt, 2);
	fake->notify(2, volumeAt(kAudioScopeOutput, 0));
	monitor.stop();
	queue.advance(200ms);
	EXPECT_EQ(calls, 0);
}

TEST_F(MonitorTest, VolumeMonitorDestructionSilencesPendingWork)
{
	auto monitor = std::make_unique<AudioVolumeMonitor>(queue, count, fake);
	monitor->start(std::nullopt, 2);
	fake->notify(2, volumeAt(kAudioScopeOutput, 0));
	// The listener has run and its delay has 40 ms left when the monitor is destroyed; the 200 ms
	// after that go well past the due time.
	queue.advance(10ms);
	monitor.reset();
	queue.advance(200ms);
	EXPECT_EQ(calls, 0);
	EXPECT_EQ(fake->listenerCount(), 0u);
}

TEST_F(MonitorTest, UpdateTargetsMovesRegistrationsOnlyWhenStartedAndChanged)
{
	AudioVolumeMonitor monitor(queue, count, fake);
	monitor.updateTargets(5, 2);
	EXPECT_TRUE(fake->listenerCalls().empty()) << "while stopped the ids are only recorded";
	EXPECT_EQ(monitor.inputDeviceID(), 5u);
	EXPECT_EQ(monitor.outputDeviceID(), 2u);
	EXPECT_FALSE(monitor.isStarted());

	monitor.start(5, 2);
	// Marks the end of the log so far, so that the calls made by a later change of targets can be
	// cut out and compared alone.
	const auto afterStart = fake->listenerCalls().size();
	EXPECT_EQ(afterStart, 2u);

	monitor.updateTargets(5, 2);
	EXPECT_EQ(fake->listenerCalls().size(), afterStart) << "same ids: registrations untouched";

	monitor.updateTargets(5, 3);
	const auto calls_ = fake->listenerCalls();
	const std::vector<Call> moved(calls_.begin() + long(afterStart), calls_.end());
	// Both removals come before the first addition. Device 5 is removed and added again although
	// its id did not change, and device 3 takes two entries because it has no master element.
	const std::vector<Call> expected = {
		{false, 5, volumeAt(kAudioScopeInput, 0)},
		{false, 2, volumeAt(kAudioScopeOutput, 0)},
		{true, 5, volumeAt(kAudioScopeInput, 0)},
		{true, 3, volumeAt(kAudioScopeOutput, 1)},
		{true, 3, volumeAt(kAudioScopeOutput, 2)},
	};
	EXPECT_EQ(moved, expected) << "a new output id re-registers both devices";

	monitor.updateTargets(5, std::nullopt);
	EXPECT_EQ(monitor.registrations(), (std::vector<Registration>{{5, kAudioScopeInput, 0}}));

	// Stopped, then started with the targets recorded: the next start installs them.
	monitor.stop();
	monitor.updateTargets(std::nullopt, 2);
	EXPECT_TRUE(monitor.registrations().empty());
	monitor.start(std::nullopt, 2);
	EXPECT_EQ(monitor.registrations(), (std::vector<Registration>{{2, kAudioScopeOutput, 0}}));

	// Device 3 was an output target earlier; a leftover registration on it would raise the count
	// here.
	fake->notify(3, volumeAt(kAudioScopeOutput, 1));
	queue.advance(100ms);
	EXPECT_EQ(calls, 0) << "the old device is no longer watched";
	fake->notify(2, volumeAt(kAudioScopeOutput, 0));
	queue.advance(100ms);
	EXPECT_EQ(calls, 1);
}

TEST(VolumeRegistration, EqualityAndHashCoverAllFields)
{
	const Registration a{2, kAudioScopeOutput, 1};
	// Each variant differs from the first value in exactly one field: object, scope or element. A
	// comparison or hash that skipped a field would treat one of them as equal.
	const Registration variants[] = {
		{3, kAudioScopeOutput, 1}, {2, kAudioScopeInput, 1}, {2, kAudioScopeOutput, 2}};
	AudioVolumeMonitor::RegistrationHash hash;
	EXPECT_EQ(a, (Registration{2, kAudioScopeOutput, 1}));
	EXPECT_EQ(hash(a), hash(Registration{2, kAudioScopeOutput, 1}));
	for (const auto &v : variants) {
		EXPECT_NE(a, v);
		EXPECT_NE(hash(a), hash(v));
	}
}

} // namespace
} // namespace rovuzo::platform
