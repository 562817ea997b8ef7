/*
 * Checks a provider that answers questions about devices from a snapshot instead of asking the
 * wrapped provider each time. A change travels in steps: the fake's notify() posts to the snapshot
 * queue, the work there takes a new snapshot and then posts the caller's listeners to their own
 * queue. The tests drain the two queues by hand in that order, so they can look at the state
 * between steps. Volume calls and volume listeners pass straight through. One test uses real
 * threads, since it has to see one call block on another.
 */
#include "fake_audio_provider.h"

#include <rovuzo/platform/caching_audio_device_provider.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

namespace rovuzo::platform {
namespace {

using testing::FakeAudioProvider;

// The fake delivers only where the whole address matches, so these must equal the addresses the
// cache registers under.
const AudioPropertyAddress devicesAddress{kAudioSelectorDevices};
const AudioPropertyAddress defaultInAddress{kAudioSelectorDefaultInputDevice};
const AudioPropertyAddress defaultOutAddress{kAudioSelectorDefaultOutputDevice};

class CachingProviderTest : public ::testing::Test {
protected:
	CachingProviderTest()
	    : snapshotQueue(std::make_shared<ManualSerialQueue>("device snapshot", clock)),
	      listenerQueue("listeners", clock)
	{
		addDevices(*fake);
	}

	// Static and given its target, so that a test which makes a new provider per case can fill it
	// the same way as the fixture does.
	static void addDevices(FakeAudioProvider &f)
	{
		f.devices = {
			{.id = 2,
				.name = "Speakers",
				.uid = "spk",
				.transport = kAudioTransportBuiltIn,
				.rate = 48000,
				.buffer = 480,
				.latency = 960,
				.safety = 12,
				.outputVolume = {{0, {0.5f}}}},
			{.id = 3, .name = "Mic", .uid = "mic", .inputChannels = true, .outputChannels = false},
		};
		f.defaultOutput = 2;
		f.defaultInput = 3;
	}

	// Reads everything the cache answers for one device, as text.
	std::string facts(AudioDeviceProvider &p, std::uint32_t id)
	{
		// A missing value becomes a dash, so that it cannot be mistaken for zero in the compared
		// text.
		auto text = [](const auto &v) { return v ? std::to_string(*v) : std::string("-"); };
		return p.name(id).value_or("-") + "/" + p.uid(id).value_or("-") +
		       " alive=" + std::to_string(p.isAlive(id)) + " hidden=" + std::to_string(p.isHidden(id)) +
		       " transport=" + text(p.transportType(id)) + " rate=" + text(p.nominalSampleRate(id)) +
		       " buffer=" + text(p.bufferFrameSize(id)) +
		       " latency=" + text(p.latencyFrames(id, DeviceVolumeScope::output)) +
		       " safety=" + text(p.safetyOffsetFrames(id, DeviceVolumeScope::output)) +
		       " in=" + std::to_string(p.hasChannels(id, DeviceVolumeScope::input)) +
		       " out=" + std::to_string(p.hasChannels(id, DeviceVolumeScope::output));
	}

	ManualClock clock;
	// The cache takes this queue as a shared pointer, while listener queues go in by reference and
	// must outlive their registrations.
	std::shared_ptr<ManualSerialQueue> snapshotQueue;
	ManualSerialQueue listenerQueue;
	std::shared_ptr<FakeAudioProvider> fake = std::make_shared<FakeAudioProvider>();
};

TEST_F(CachingProviderTest, ReadsAnswerFromTheSnapshotWithoutAskingTheProviderAgain)
{
	CachingAudioDeviceProvider cache(fake, snapshotQueue);
	snapshotQueue->drain();
	ASSERT_EQ(cache.snapshots(), 1u);
	// Only deviceIDs() raises this counter, so the direct reads of the fake in the loop below do
	// not disturb the comparison at the end.
	const int listReads = fake->deviceListReads();

	for (std::uint32_t id : {2u, 3u})
		EXPECT_EQ(facts(cache, id), facts(*fake, id)) << "device " << id;
	EXPECT_EQ(cache.deviceIDs(), (std::vector<std::uint32_t>{2, 3}));
	EXPECT_EQ(cache.defaultDevice(DeviceVolumeScope::output), 2u);
	EXPECT_EQ(cache.defaultDevice(DeviceVolumeScope::input), 3u);
	EXPECT_EQ(cache.defaultVolumeDevice(DeviceVolumeScope::input), 3u);
	EXPECT_EQ(facts(cache, 9), "-/- alive=0 hidden=0 transport=- rate=- buffer=- latency=- safety=- in=0 out=0")
		<< "an unknown device reads as gone";

	// A change the provider has not reported stays unseen.
	fake->find(2)->name = "Renamed";
	fake->devices.push_back({.id = 4, .name = "Headset", .uid = "hs"});
	EXPECT_EQ(cache.name(2), "Speakers");
	EXPECT_EQ(cache.deviceIDs().size(), 2u);
	EXPECT_EQ(fake->deviceListReads(), listReads) << "a read went to the sound server";
}

TEST_F(CachingProviderTest, AReadBeforeTheFirstSnapshotTakesItInPlace)
{
	CachingAudioDeviceProvider cache(fake, snapshotQueue);
	EXPECT_EQ(cache.name(2), "Speakers") << "the snapshot queue has not run yet";
	EXPECT_EQ(cache.snapshots(), 1u);
	snapshotQueue->drain();
	// The work queued by the constructor still runs after the early read and takes a snapshot of
	// its own, hence two.
	EXPECT_EQ(cache.snapshots(), 2u);
}

TEST_F(CachingProviderTest, AChangeEventRefreshesTheSnapshotBeforeTheListenersRun)
{
	// The change edits the provider, and read turns what the cache answers into text. For an added
	// device that is the device count and the name of device 4: "2-" before, "3Headset" after. For
	// a removed one it is the alive flag and the UID of device 3: "1mic", then "0-".
	struct Case {
		const char *what;
		AudioPropertyAddress reported;
		std::function<void(FakeAudioProvider &)> change;
		std::function<std::string(AudioDeviceProvider &)> read;
		std::string before, after;
	};
	const std::vector<Case> cases = {
		{"device added", devicesAddress,
			[](FakeAudioProvider &f) { f.devices.push_back({.id = 4, .name = "Headset", .uid = "hs"}); },
			[](AudioDeviceProvider &p) {
				return std::to_string(p.deviceIDs().size()) + p.name(4).value_or("-");
			},
			"2-", "3Headset"},
		{"device removed", devicesAddress, [](FakeAudioProvider &f) { f.devices.pop_back(); },
			[](AudioDeviceProvider &p) { return std::to_string(p.isAlive(3)) + p.uid(3).value_or("-"); },
			"1mic", "0-"},
		{"default output", defaultOutAddress, [](FakeAudioProvider &f) { f.defaultOutput = std::nullopt; },
			[](AudioDeviceProvider &p) {
				auto d = p.defaultDevice(DeviceVolumeScope::output);
				return d ? std::to_string(*d) : std::string("none");
			},
			"2", "none"},
		{"default input", defaultInAddress, [](FakeAudioProvider &f) { f.defaultInput = 2; },
			[](AudioDeviceProvider &p) {
				return std::to_string(*p.defaultDevice(DeviceVolumeScope::input));
			},
			"3", "2"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		fake = std::make_shared<FakeAudioProvider>();
		addDevices(*fake);
		CachingAudioDeviceProvider cache(fake, snapshotQueue);
		snapshotQueue->drain();

		std::vector<std::string> seen;
		// Each listener notes what the cache answers at the moment it runs, so a stale snapshot
		// would show up as the old text.
		auto onDevices = std::make_shared<const AudioDeviceProvider::Listener>(
			[&] { seen.push_back("devices:" + c.read(cache)); });
		auto onOut = std::make_shared<const AudioDeviceProvider::Listener>(
			[&] { seen.push_back("out:" + c.read(cache)); });
		auto onIn = std::make_shared<const AudioDeviceProvider::Listener>(
			[&] { seen.push_back("in:" + c.read(cache)); });
		cache.addListener(kAudioObjectSystemObject, devicesAddress, listenerQueue, onDevices);
		cache.addListener(kAudioObjectSystemObject, defaultOutAddress, listenerQueue, onOut);
		cache.addListener(kAudioObjectSystemObject, defaultInAddress, listenerQueue, onIn);
		// The cache has three listeners of its own; passing on the three added above would make
		// six.
		EXPECT_EQ(fake->listenerCount(), 3u) << "only the cache's own listeners are on the provider";

		c.change(*fake);
		// The provider has changed but has not said so, and the cache must still give the old
		// answer.
		EXPECT_EQ(c.read(cache), c.before);
		fake->notify(kAudioObjectSystemObject, c.reported);
		// Refreshes the snapshot and posts the listeners, but their queue has not run yet, so the
		// new answer is visible while nobody has been told.
		snapshotQueue->drain();
		EXPECT_EQ(c.read(cache), c.after);
		EXPECT_TRUE(seen.empty()) << "a listener ran before its queue did";
		listenerQueue.drain();
		const std::string who = c.reported == devicesAddress      ? "devices:"
					: c.reported == defaultOutAddress ? "out:"
									  : "in:";
		// Exactly one entry: a refresh rereads everything, yet only the listener for the reported
		// address is called.
		EXPECT_EQ(seen, std::vector<std::string>{who + c.after});

		// The same queue and shared pointer identify the registration. The listeners refer to
		// locals of this pass through the loop, so they must not stay registered after it.
		cache.removeListener(kAudioObjectSystemObject, devicesAddress, listenerQueue, onDevices);
		cache.removeListener(kAudioObjectSystemObject, defaultOutAddress, listenerQueue, onOut);
		cache.removeListener(kAudioObjectSystemObject, defaultInAddress, listenerQueue, onIn);
	}
}

TEST_F(CachingProviderTest, ABurstOfChangesGivesOneSnapshotAndRemovedListenersStayQuiet)
{
	CachingAudioDeviceProvider cache(fake, snapshotQueue);
	snapshotQueue->drain();
	int told = 0;
	auto listener = std::make_shared<const AudioDeviceProvider::Listener>([&] { ++told; });
	cache.addListener(kAudioObjectSystemObject, devicesAddress, listenerQueue, listener);

	// Four notifications arrive before the queue runs and share one refresh, making two snapshots
	// with the first. The default output change does not concern this listener, which is told once
	// for its three.
	for (int i = 0; i < 3; ++i)
		fake->notify(kAudioObjectSystemObject, devicesAddress);
	fake->notify(kAudioObjectSystemObject, defaultOutAddress);
	snapshotQueue->drain();
	EXPECT_EQ(cache.snapshots(), 2u);
	listenerQueue.drain();
	EXPECT_EQ(told, 1);

	// Removed after the change was seen but before its queue ran: not told.
	fake->notify(kAudioObjectSystemObject, devicesAddress);
	snapshotQueue->drain();
	cache.removeListener(kAudioObjectSystemObject, devicesAddress, listenerQueue, listener);
	listenerQueue.drain();
	EXPECT_EQ(told, 1);
}

// A listener queue whose async() holds the poster until released.
class HeldQueue final : public SerialQueue {
public:
	const std::string &name() const override { return name_; }
	// Marks that a post has begun, wakes waitEntered() and blocks until release(). Waiting gives
	// up the mutex, which lets the other two methods take it meanwhile. The work is only stored
	// and never run.
	void async(Work fn) override
	{
		std::unique_lock l(mu_);
		entered_ = true;
		cv_.notify_all();
		cv_.wait(l, [&] { return released_; });
		work_.push_back(std::move(fn));
	}
	Cancellable after(std::chrono::nanoseconds, Work) override { return {}; }
	Cancellable every(std::chrono::nanoseconds, std::chrono::nanoseconds, Work) override { return {}; }
	bool isCurrent() const override { return false; }

	// Tests a flag rather than relying on the wakeup, so it also returns if async() was entered
	// first.
	void waitEntered()
	{
		std::unique_lock l(mu_);
		cv_.wait(l, [&] { return entered_; });
	}
	void release()
	{
		std::lock_guard l(mu_);
		released_ = true;
		cv_.notify_all();
	}

protected:
	void runSync(Work fn) override { fn(); }

private:
	std::string name_ = "held";
	std::mutex mu_;
	std::condition_variable cv_;
	// Both are guarded by the mutex and are never cleared, so after release() further posts go
	// through at once.
	bool entered_ = false, released_ = false;
	std::vector<Work> work_;
};

TEST_F(CachingProviderTest, RemovingAListenerWaitsForAPostToItsQueueUnderWay)
{
	CachingAudioDeviceProvider cache(fake, snapshotQueue);
	snapshotQueue->drain();
	auto held = std::make_unique<HeldQueue>();
	auto listener = std::make_shared<const AudioDeviceProvider::Listener>([] {});
	cache.addListener(kAudioObjectSystemObject, devicesAddress, *held, listener);

	fake->notify(kAudioObjectSystemObject, devicesAddress);
	// Needs its own thread, because the drain stops inside the held queue's async() until
	// release().
	std::thread snapshot([&] { snapshotQueue->drain(); });
	// Without this wait the removal could come before the post had begun, and returning early
	// would then be correct.
	held->waitEntered();
	// Once removeListener returns, the caller may free the queue: it must
	// not return while the snapshot thread is still posting to it.
	std::atomic<bool> removed{false};
	std::thread remover([&] {
		cache.removeListener(kAudioObjectSystemObject, devicesAddress, *held, listener);
		removed = true;
	});
	// Gives a removal that does not wait the time to finish and be noticed. On a slow machine the
	// check may miss such an error, but it cannot fail a removal that does wait.
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	// An EXPECT and not an ASSERT: leaving here would destroy two threads that are not joined,
	// which ends the program.
	EXPECT_FALSE(removed.load()) << "removeListener returned while a post to the queue was under way";
	// Must come before the joins, since the snapshot thread waits for it and the remover waits for
	// the snapshot thread.
	held->release();
	remover.join();
	snapshot.join();
	EXPECT_TRUE(removed.load());
}

TEST_F(CachingProviderTest, VolumesAndOtherListenersGoToTheProvider)
{
	// Held by pointer so that the test can destroy the cache while the fake and the queues live
	// on.
	auto cache = std::make_unique<CachingAudioDeviceProvider>(fake, snapshotQueue);
	snapshotQueue->drain();
	EXPECT_TRUE(cache->setVolume(2, DeviceVolumeScope::output, 0, 0.25f));
	// The snapshot was taken while this element stood at 0.5, and no change was reported, so 0.25
	// can only come from the provider.
	EXPECT_EQ(cache->volume(2, DeviceVolumeScope::output, 0), 0.25f) << "volumes are never cached";
	EXPECT_TRUE(cache->hasVolume(2, DeviceVolumeScope::output, 0));
	EXPECT_TRUE(cache->isVolumeSettable(2, DeviceVolumeScope::output, 0));
	EXPECT_EQ(fake->writes().size(), 1u);

	const AudioPropertyAddress volumeAddress{kAudioSelectorVolumeScalar, kAudioScopeOutput, 0};
	auto listener = std::make_shared<const AudioDeviceProvider::Listener>([] {});
	cache->addListener(2, volumeAddress, listenerQueue, listener);
	// Three listeners of the cache and this one, which was handed on because volume is not part of
	// the snapshot.
	EXPECT_EQ(fake->listenerCount(), 4u);
	cache->removeListener(2, volumeAddress, listenerQueue, listener);
	EXPECT_EQ(fake->listenerCount(), 3u);

	cache.reset();
	EXPECT_EQ(fake->listenerCount(), 0u) << "the cache left its listeners on the provider";
	fake->notify(kAudioObjectSystemObject, devicesAddress);
	// Runs whatever might still be queued, which must not touch the destroyed cache.
	snapshotQueue->drain();
}

TEST_F(CachingProviderTest, MadeAndDestroyedBeforeItsQueueRanItNeverListens)
{
	auto cache = std::make_unique<CachingAudioDeviceProvider>(fake, snapshotQueue);
	EXPECT_EQ(fake->listenerCount(), 0u) << "the sound server was asked on the caller's thread";
	// The constructor's work is still queued here. When the drain runs it, it must see that the
	// cache is gone and neither register nor read.
	cache.reset();
	snapshotQueue->drain();
	EXPECT_EQ(fake->listenerCount(), 0u);
	EXPECT_EQ(fake->deviceListReads(), 0);
}

TEST_F(CachingProviderTest, StartedLaterItAsksTheProviderNothingUntilStartedAndThenOnce)
{
	CachingAudioDeviceProvider cache(fake, snapshotQueue, CachingAudioDeviceProvider::Start::onStart);
	// Would run anything the constructor had queued; with onStart there must be nothing that
	// reaches the provider.
	snapshotQueue->drain();
	EXPECT_EQ(fake->listenerCount(), 0u);
	EXPECT_EQ(fake->deviceListReads(), 0);
	EXPECT_EQ(cache.snapshots(), 0u);

	cache.start();
	// Both starts come before the queue runs, so the second must be ignored even though the first
	// has not taken effect yet.
	cache.start();
	snapshotQueue->drain();
	EXPECT_EQ(cache.snapshots(), 1u) << "a second start took another snapshot";
	EXPECT_EQ(fake->listenerCount(), 3u) << "the device list and both defaults";
	EXPECT_EQ(cache.name(2), "Speakers");
}

// Each argument is left out in turn while the other is valid, so both checks in the constructor
// are exercised.
TEST(CachingProvider, RefusesAMissingProviderOrQueue)
{
	ManualClock clock;
	auto queue = std::make_shared<ManualSerialQueue>("q", clock);
	EXPECT_THROW(CachingAudioDeviceProvider(nullptr, queue), std::invalid_argument);
	EXPECT_THROW(CachingAudioDeviceProvider(std::make_shared<FakeAudioProvider>(), nullptr), std::invalid_argument);
}

} // namespace
} // namespace rovuzo::platform
