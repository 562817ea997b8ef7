// Device lists and sleep on a virtual clock with the fake engine's device
// list, and once against a private PulseAudio server where a new null sink
// that looks like a USB headset appears.
#include <rovuzo/app/audio/audio_device_refresh.h>

#include <rovuzo/platform/audio_hardware.h>

#include "fake_app_services.h"
#include "fake_audio_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <utility>

namespace rovuzo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing_support::StateHarness;

// The last member, where the profile tests put a device uid, stays empty, so entries made here can
// be told apart only by id, name and direction.
SoundDevice device(std::int64_t id, std::string name, bool in, bool out)
{
	return SoundDevice{id, std::move(name), in, out, std::nullopt};
}

// Each direction gets one system default entry with a negative id and one built-in device. Later
// checks lean on this shape: two capture and two playback entries, four in total, and the
// microphone last, so that pop_back() removes it.
std::vector<SoundDevice> baseDevices()
{
	return {device(-2, "System Default (Output)", false, true), device(-1, "System Default (Input)", true, false),
		device(2, "Built-in Speakers", false, true), device(3, "Built-in Microphone", true, false)};
}

std::vector<std::string> names(const std::vector<SoundDevice> &list)
{
	std::vector<std::string> out;
	for (const auto &d : list)
		out.push_back(d.name);
	return out;
}

// A started state with the device refresh on manual queues; every hook of
// the other audio parts is recorded.
struct DeviceRig {
	// The hooks capture this, so a rig must stay where it was built and must not be copied or
	// moved. The provider is passed on to the refresh, and tests that need no change monitor leave
	// it null.
	explicit DeviceRig(std::shared_ptr<platform::AudioDeviceProvider> provider = nullptr)
	{
		h.start("[accounts]\norder=a\nselected=a\n[account.a]\ndomain=a.example\nusername=ann\n");
		h.engine->setDevices(baseDevices());
		AudioDeviceRefresh::Hooks hooks;
		// Calls are kept as plain text in the order they arrive, with the delay last, for example
		// "prep route-change:device-change:coreaudio 250". One list for several hooks lets a test
		// check the order between them too.
		hooks.scheduleAudioDevicePrep = [this](const std::string &reason, std::int64_t ms) {
			hooked.push_back("prep " + reason + " " + std::to_string(ms));
		};
		hooks.evaluateAutomaticProfile = [this](const std::string &reason) {
			hooked.push_back("evaluate " + reason);
		};
		hooks.evaluateAutomaticProfileSync = [this] { hooked.push_back("evaluate-sync"); };
		// Reads the member at each call, so a test can set applying after the rig is built and the
		// refresh will see it.
		hooks.isApplyingProfile = [this] { return applying; };
		hooks.currentDevices = [this] { return current; };
		hooks.stopAudioWarmups = [this](const std::string &reason) {
			hooked.push_back("stop-warmups " + reason);
		};
		hooks.resetSoundOutputs = [this](const std::string &reason) {
			hooked.push_back("reset-outputs " + reason);
		};
		gains = DeviceGainObserver::create({h.main, h.clock, h.log, [] { return false; }});
		refresh = AudioDeviceRefresh::create(
			{h.engine, h.main, listing, monitorQueue, h.clock, h.log, gains, hooks, std::move(provider)});
		refresh->attach(h.state);
		// Drops what start-up and attach logged, so the counts in a test begin at zero.
		h.log->lines.clear();
	}
	// Runs the listing queue and the main queue until both are idle.
	void settle()
	{
		// Work on one queue can post to the other, so the loop goes on until one pass finds both
		// empty. The results are added rather than joined with ||, which would skip the second
		// queue whenever the first had work. The clock does not move here, so a delayed job that
		// is not yet due stays waiting.
		while (listing->drain() + h.main->drain() > 0) {
		}
	}

	// Must be declared before the two queues, because their initializers use h.clock. It is also
	// destroyed after them and after the refresh.
	StateHarness h;
	std::shared_ptr<ManualSerialQueue> listing =
		std::make_shared<ManualSerialQueue>("rovuzo.audio.devices.refresh", *h.clock);
	std::shared_ptr<ManualSerialQueue> monitorQueue =
		std::make_shared<ManualSerialQueue>("rovuzo.coreaudio.monitor", *h.clock);
	std::shared_ptr<DeviceGainObserver> gains;
	std::shared_ptr<AudioDeviceRefresh> refresh;
	std::vector<std::string> hooked;
	bool applying = false;
	// Capture id first, then playback id: the built-in microphone and the built-in speakers of
	// baseDevices().
	std::pair<std::int64_t, std::int64_t> current{3, 2};
};

class DeviceRefresh : public ::testing::Test, public DeviceRig {};

TEST(DeviceListingOf, SplitsByCapabilityAndSignsIdsAndNames)
{
	// The headset works in both directions, so it appears in both lists but only once in the
	// signature and in the total, which is 3 and not 4.
	const auto l = DeviceListing::of(
		{device(-2, "Out", false, true), device(5, "Headset", true, true), device(6, "Mic", true, false)});
	EXPECT_THAT(names(l.playback), ElementsAre("Out", "Headset"));
	EXPECT_THAT(names(l.capture), ElementsAre("Headset", "Mic"));
	EXPECT_EQ(l.signature, "-2:Out, 5:Headset, 6:Mic");
	EXPECT_EQ(l.total, 3u);
	EXPECT_EQ(DeviceListing::of({}).signature, "");
}

TEST_F(DeviceRefresh, SyncRefreshPublishesThenSkipsWhileUnchanged)
{
	refresh->refreshDevicesSync(false);
	EXPECT_THAT(names(h.state->playbackDevices.get()), ElementsAre("System Default (Output)", "Built-in Speakers"));
	EXPECT_THAT(names(h.state->captureDevices.get()), ElementsAre("System Default (Input)", "Built-in Microphone"));
	EXPECT_TRUE(h.log->hasPrefix("Devices refreshed (sync) in "));
	// The four base devices split into two per direction, and both default entries are counted.
	EXPECT_TRUE(h.log->lines.back().ends_with(" cap:2 pb:2 total:4"));
	h.main->drain();
	// The main queue is drained first, so an evaluation that was posted there is recorded before
	// the check.
	EXPECT_THAT(hooked, ElementsAre("evaluate-sync"));

	refresh->refreshDevicesSync(false);
	EXPECT_TRUE(h.log->hasPrefix("Devices refresh skipped (sync) in "));
	// Forcing runs the evaluation even though the list is the same. The skipped refresh before it
	// added none, so three refreshes leave two evaluations.
	refresh->refreshDevicesSync(true);
	EXPECT_TRUE(h.log->has("Audio route event: forcing profile evaluation (device list unchanged)"));
	h.main->drain();
	EXPECT_THAT(hooked, ElementsAre("evaluate-sync", "evaluate-sync"));
}

TEST_F(DeviceRefresh, BurstOfChangesGivesOneForcedRefresh)
{
	refresh->refreshDevicesSync(false);
	h.main->drain();
	hooked.clear();
	auto devices = baseDevices();
	devices.push_back(device(9, "USB Headset", true, true));
	h.engine->setDevices(devices);
	// Notices come at 0, 200 and 400 ms and the loop ends at 600 ms. A timer started by the first
	// notice and never re-armed would have fired by then.
	for (int i = 0; i < 3; ++i) {
		refresh->scheduleAudioDeviceChange("coreaudio");
		h.main->advance(200ms);
	}
	settle();
	EXPECT_EQ(h.log->count("Audio device change detected"), 0) << "re-armed by every notice";
	// Brings the clock to 750 ms, which is 350 ms after the last notice, and the single refresh
	// runs.
	h.main->advance(150ms);
	settle();
	EXPECT_EQ(h.log->count("Audio device change detected (coreaudio); refreshing device list"), 1);
	// A change notice asks the engine to look for devices again instead of answering from a list
	// it already has.
	EXPECT_EQ(h.engine->lastCommand("listDevices")->args["forceRefresh"], true);
	EXPECT_THAT(names(h.state->captureDevices.get()),
		ElementsAre("System Default (Input)", "Built-in Microphone", "USB Headset"));
	EXPECT_TRUE(h.log->hasPrefix("Devices refreshed (device-change:coreaudio) in "));
	EXPECT_THAT(hooked, ElementsAre("evaluate device-change:coreaudio"));
}

TEST_F(DeviceRefresh, PrepTriggers)
{
	struct Case {
		const char *name;
		bool addHeadset;
		bool profileNamesIt;
		bool withCall;
		std::vector<std::string> prep;
	};
	// Prep follows when a device named by a profile appears, or when a notice comes without a
	// change in the list. A new device that no profile names starts none, and neither does a
	// configured one that appears during a call.
	const Case cases[] = {
		{"configured device appears", true, true, false, {"prep devices-added:device-change:coreaudio 250"}},
		{"unconfigured device appears", true, false, false, {}},
		{"configured device appears during a call", true, true, true, {}},
		{"route event without list change", false, false, false,
			{"prep route-change:device-change:coreaudio 250"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Each case gets its own rig, so the device list, calls and log of one case cannot reach
		// the next. The fixture's own rig is not touched here.
		DeviceRig r;
		r.current = {-1, -2};
		AudioProfile p;
		p.id = "usb";
		p.name = "USB";
		if (c.profileNamesIt)
			p.captureDeviceName = "USB Headset";
		r.h.state->audioProfiles.set({p});
		// Publishes the base list first, so the headset added below counts as new and the case
		// without it counts as unchanged.
		r.refresh->refreshDevicesSync(false);
		if (c.withCall)
			r.h.state->setCalls(
				{ActiveCall(4, std::nullopt, CallDirection::incoming, "sip:x@y", std::nullopt,
					std::nullopt, CallState::confirmed, true, false, false, std::nullopt, false)});
		if (c.addHeadset) {
			auto devices = baseDevices();
			devices.push_back(device(9, "USB Headset", true, true));
			r.h.engine->setDevices(devices);
		}
		r.hooked.clear();
		// Calls the handler directly and not through scheduleAudioDeviceChange(), so there is no
		// delay to wait for and settle() is enough.
		r.refresh->audioDevicesChanged("coreaudio");
		r.settle();
		// Evaluations land in the same list, so only the prep entries are picked out for the
		// comparison.
		std::vector<std::string> prep;
		for (const auto &e : r.hooked)
			if (e.starts_with("prep "))
				prep.push_back(e);
		EXPECT_EQ(prep, c.prep);
		// The route event case also preps, but by another path, so this line is expected only
		// where a named headset appeared with no call.
		EXPECT_EQ(r.h.log->has("Audio device prep trigger: configured device(s) appeared count=1"),
			c.addHeadset && c.profileNamesIt && !c.withCall);
	}
}

TEST_F(DeviceRefresh, NewerRefreshWinsAndApplyingProfileSkipsEvaluation)
{
	// Both requests are made before any listing runs, so the first result is already out of date
	// when it arrives.
	refresh->refreshDevices(false, "first");
	refresh->refreshDevices(false, "second");
	settle();
	EXPECT_FALSE(h.log->hasPrefix("Devices refreshed (first)")) << "the older result is dropped silently";
	EXPECT_TRUE(h.log->hasPrefix("Devices refreshed (second)"));
	EXPECT_THAT(hooked, ElementsAre("evaluate second"));

	applying = true;
	auto devices = baseDevices();
	// Removing the microphone changes the list, so the refresh has something to publish. The list
	// is published while a profile is being applied, but no evaluation is added.
	devices.pop_back();
	h.engine->setDevices(devices);
	refresh->refreshDevices(false, "third");
	settle();
	EXPECT_TRUE(h.log->hasPrefix("Devices refreshed (third)"));
	EXPECT_THAT(hooked, ElementsAre("evaluate second"));
}

TEST_F(DeviceRefresh, SleepDefersAndWakeRefreshesOnceThenReconnects)
{
	refresh->refreshDevicesSync(false);
	h.main->drain();
	hooked.clear();
	h.log->lines.clear();
	refresh->refreshDevices(true, "in-flight"); // listing when the machine sleeps
	// Sleep starts before the queues run, so the listing asked for above finishes while the
	// machine sleeps and its result is dropped.
	refresh->handleSystemWillSleep();
	settle();
	EXPECT_FALSE(h.log->hasPrefix("Devices refreshed (in-flight)"));
	EXPECT_TRUE(h.log->has("System sleep detected; stopping sound outputs"));

	auto devices = baseDevices();
	devices.push_back(device(9, "USB Headset", true, true));
	h.engine->setDevices(devices);
	refresh->scheduleAudioDeviceChange("coreaudio");
	// The same reason a second time is neither logged nor stored again, as the count of one and
	// the list printed at wake show.
	refresh->scheduleAudioDeviceChange("coreaudio");
	refresh->refreshDevicesSync(true);
	EXPECT_EQ(h.log->count("Audio device refresh deferred while sleeping (coreaudio)"), 1);
	EXPECT_TRUE(h.log->has("Audio device refresh deferred while sleeping (sync-force)"));
	// Far longer than the delay for a change, so a refresh that had been scheduled despite the
	// sleep would show up here.
	h.main->advance(1s);
	settle();
	EXPECT_EQ(h.state->captureDevices.get().size(), 2u) << "nothing published while sleeping";

	refresh->handleSystemDidWake();
	EXPECT_TRUE(h.log->has("System wake detected; refreshing audio devices and DNS"));
	EXPECT_TRUE(h.log->has("Audio device refresh resume after sleep deferred=[coreaudio,sync-force]"));
	EXPECT_TRUE(refresh->deferredReasons().empty());
	// The deferred reasons are replaced by one refresh with the reason "wake", which waits for the
	// same delay as a device change.
	h.main->advance(350ms);
	settle();
	EXPECT_EQ(h.log->count("Devices refreshed ("), 1);
	EXPECT_TRUE(h.log->hasPrefix("Devices refreshed (device-change:wake) in "));
	EXPECT_EQ(h.state->captureDevices.get().size(), 3u);
	EXPECT_FALSE(h.log->has("Reconnect requested (wake)"));
	// Now 500 ms after the wake. The reconnect was still missing at 350 ms, so it comes after the
	// device refresh.
	h.main->advance(150ms);
	EXPECT_TRUE(h.log->has("Reconnect requested (wake)"));
	// Outputs are reset both at sleep and at wake, while the warm-ups are stopped only at sleep.
	EXPECT_THAT(hooked, ElementsAre("stop-warmups sleep", "reset-outputs sleep", "reset-outputs wake",
				    "evaluate device-change:wake"));
}

TEST(DeviceRefreshSleepWatch, InstalledOnceAndDrivesTheHandlers)
{
	DeviceRig r;
	int installs = 0;
	std::function<void()> willSleep, didWake;
	auto token = std::make_shared<int>(0);
	// Watches the token without owning it, so the test can see when the last owner lets go.
	std::weak_ptr<int> alive = token;
	auto deps = AudioDeviceRefresh::Dependencies{r.h.engine, r.h.main, r.listing, r.monitorQueue, r.h.clock,
		r.h.log, r.gains, {}, nullptr,
		[&](std::function<void()> s, std::function<void()> w) -> std::shared_ptr<void> {
			++installs;
			willSleep = std::move(s);
			didWake = std::move(w);
			// Hands over the only strong reference and leaves token empty, so from here on the
			// watch lives just as long as the refresh keeps it.
			return std::exchange(token, nullptr);
		}};
	auto refresh = AudioDeviceRefresh::create(std::move(deps));
	refresh->attach(r.h.state);
	refresh->installWorkspaceObservers();
	refresh->installWorkspaceObservers();
	EXPECT_EQ(installs, 1);
	EXPECT_TRUE(refresh->observesSleep());
	willSleep();
	EXPECT_TRUE(refresh->isSystemSleeping());
	didWake();
	EXPECT_FALSE(refresh->isSystemSleeping());
	// The test still holds both callbacks. If they owned the refresh, this reset would not destroy
	// it and the token would not expire.
	refresh.reset();
	EXPECT_TRUE(alive.expired()) << "the watch ends with its owner";
	willSleep(); // a late notice after the owner is gone does nothing
}

TEST_F(DeviceRefresh, MonitorNoticesBecomeOneRefresh)
{
	// A rig with a provider is built beside the fixture's own, which was made without one.
	auto server = std::make_shared<platform::testing::FakeAudioProvider>();
	DeviceRig r(server);
	r.refresh->startAudioDeviceMonitor();
	r.refresh->startAudioDeviceMonitor();
	EXPECT_TRUE(r.refresh->isMonitoring());
	server->notify(platform::kAudioObjectSystemObject,
		{platform::kAudioSelectorDevices, platform::kAudioScopeGlobal, platform::kAudioElementMain});
	server->notify(
		platform::kAudioObjectSystemObject, {platform::kAudioSelectorDefaultOutputDevice,
							    platform::kAudioScopeGlobal, platform::kAudioElementMain});
	// The order matters: the notices must first leave the monitor queue to arm the delay, then the
	// clock passes it, and then settle() runs the listing.
	r.monitorQueue->drain();
	r.h.main->advance(350ms);
	r.settle();
	// Two notices with different selectors fall into one delay and share the reason "coreaudio",
	// so they give one refresh.
	EXPECT_EQ(r.h.log->count("Audio device change detected (coreaudio); refreshing device list"), 1);
	r.refresh->stopAudioDeviceMonitor();
	EXPECT_FALSE(r.refresh->isMonitoring());
}

// Runs against the private server of run_with_pulseaudio.sh: a null sink
// described as a USB headset is added and made the default output.
TEST(DeviceRefreshPulseAudio, NewHeadsetSinkIsPublished)
{
	if (const char *reason = std::getenv("ROVUZO_AUDIO_TEST_SKIP"))
		GTEST_SKIP() << reason;
	if (!std::getenv("ROVUZO_AUDIO_TEST_SERVER"))
		GTEST_SKIP() << "runs elsewhere: under its private PulseAudio server as ctest "
				"appstate_devices_pulseaudio";
	DeviceRig r;
	// The engine lists what the sound server has.
	r.h.engine->setCommandHandler([&](const FakeSipEngine::Command &c) {
		// Copies the sound server's devices into the fake engine each time they are asked for, so
		// each refresh sees the current list and not the one set by the rig.
		if (c.name == "listDevices")
			r.h.engine->setDevices(platform::AudioHardware::allSoundDevices());
	});
	r.refresh->refreshDevicesSync(false);
	ASSERT_FALSE(r.h.state->playbackDevices.get().empty());
	r.refresh->startAudioDeviceMonitor();

	// The sink's description becomes the device name searched for below. The name
	// rovuzo_usb_headset only serves to address the sink in the next command.
	ASSERT_EQ(std::system("pactl load-module module-null-sink sink_name=rovuzo_usb_headset "
			      "sink_properties=device.description=USB-Headset >/dev/null"),
		0);
	ASSERT_EQ(std::system("pactl set-default-sink rovuzo_usb_headset"), 0);
	const auto hasHeadset = [&] {
		for (const auto &d : r.h.state->playbackDevices.get())
			if (d.name == "USB-Headset")
				return true;
		return false;
	};
	// Change notices arrive on the sound server's thread; let the virtual
	// clock pass the coalescing delay until the new list is published.
	for (int i = 0; i < 200 && !hasHeadset(); ++i) {
		// Real time is needed for the server's thread, at most 200 rounds of 25 ms or about 5
		// seconds, while the virtual clock moves 350 ms in each round.
		std::this_thread::sleep_for(25ms);
		r.monitorQueue->drain();
		r.h.main->advance(350ms);
		r.settle();
	}
	EXPECT_TRUE(hasHeadset());
	EXPECT_TRUE(r.h.log->has("Audio device change detected (coreaudio); refreshing device list"));
}

} // namespace
} // namespace rovuzo
