// The application state's device lists and system sleep: follows the sound
// server's device changes (coalesced), lists the devices off the main thread,
// publishes captureDevices and playbackDevices only when their signature
// changed, and triggers what depends on a change (gain observation, device
// prep, the automatic profile evaluation). Sleep suspends all refreshes and
// remembers them; wake resets the sound outputs, watches the gains, refreshes
// once and reconnects.
//
// Main thread only, except the listing of the asynchronous refresh (device
// refresh queue) and the monitor callback (monitor queue), which only hop.
// Queued steps hold the object weakly and do nothing once it or the
// application state is gone.
#pragma once

#include <rovuzo/app/audio/device_gain_observer.h>
#include <rovuzo/app/model/app_neighbours.h>
#include <rovuzo/core/audio/sound_device.h>
#include <rovuzo/core/engine/sip_engine.h>
#include <rovuzo/core/support/clock.h>
#include <rovuzo/core/support/dispatch.h>
#include <rovuzo/core/support/uuid.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace rovuzo {

class AppState;

namespace platform {
class AudioDeviceMonitor;
class AudioDeviceProvider;
} // namespace platform

// What one listing gives.
struct DeviceListing {
	std::vector<SoundDevice> playback;
	std::vector<SoundDevice> capture;
	// "<id>:<name>" of every listed device, joined with ", ".
	std::string signature;
	std::size_t total = 0;

	static DeviceListing of(const std::vector<SoundDevice> &devices);
	// The names of both lists.
	std::set<std::string> nameSet() const;
};

// Where the system's sleep and wake come from (logind in the application):
// starts watching and calls the handlers on the main thread until the
// returned token is released.
using SleepWakeSource =
	std::function<std::shared_ptr<void>(std::function<void()> willSleep, std::function<void()> didWake)>;

class AudioDeviceRefresh : public std::enable_shared_from_this<AudioDeviceRefresh> {
public:
	static constexpr std::chrono::milliseconds coalescingDelay{350};
	static constexpr std::chrono::milliseconds wakeReconnectDelay{500};
	static constexpr std::int64_t prepTriggerDelayMs = 250;

	// The other parts of the audio state this one calls.
	struct Hooks {
		std::function<void(const std::string &reason, std::int64_t delayMs)> scheduleAudioDevicePrep;
		std::function<void(const std::string &reason)> evaluateAutomaticProfile;
		std::function<void()> evaluateAutomaticProfileSync;
		std::function<bool()> isApplyingProfile;
		// The capture and playback devices in force.
		std::function<std::pair<std::int64_t, std::int64_t>()> currentDevices;
		// Sleep: cancels device prep and both call prewarms.
		std::function<void(const std::string &reason)> stopAudioWarmups;
		// Sleep and wake: the sound manager's and the DTMF player's outputs.
		std::function<void(const std::string &reason)> resetSoundOutputs;
	};

	struct Dependencies {
		std::shared_ptr<SipEngine> engine;
		std::shared_ptr<MainQueue> main;
		// "rovuzo.audio.devices.refresh": lists devices for asynchronous refreshes.
		std::shared_ptr<SerialQueue> refreshQueue;
		// "rovuzo.coreaudio.monitor": receives the sound server's change notices.
		std::shared_ptr<SerialQueue> monitorQueue;
		std::shared_ptr<Clock> clock;
		std::shared_ptr<TextLog> log;
		std::shared_ptr<DeviceGainObserver> gains;
		Hooks hooks;
		// Where device changes come from; none: the sound server.
		std::shared_ptr<platform::AudioDeviceProvider> provider = nullptr;
		// None: sleep and wake are never reported.
		SleepWakeSource sleepWake = nullptr;
	};

	static std::shared_ptr<AudioDeviceRefresh> create(Dependencies deps);
	~AudioDeviceRefresh();
	AudioDeviceRefresh(const AudioDeviceRefresh &) = delete;
	AudioDeviceRefresh &operator=(const AudioDeviceRefresh &) = delete;

	void attach(std::weak_ptr<AppState> app);

	// Creates and starts the monitor once.
	void startAudioDeviceMonitor();
	void stopAudioDeviceMonitor();
	// Coalesces a burst of changes into one forced refresh 0.35 s after the last.
	void scheduleAudioDeviceChange(const std::string &reason);
	void audioDevicesChanged(const std::string &reason);
	void refreshDevices(bool force, const std::string &reason);
	void refreshDevicesSync(bool force);
	void deferAudioDeviceRefresh(const std::string &reason);

	// Starts the sleep and wake watch once; the handlers hold this object weakly.
	void installWorkspaceObservers();
	bool observesSleep() const { return sleepWatch_ != nullptr; }
	void handleSystemWillSleep();
	void handleSystemDidWake();

	bool isSystemSleeping() const { return sleeping_; }
	const std::set<std::string> &deferredReasons() const { return deferred_; }
	bool isMonitoring() const { return monitor_ != nullptr; }

private:
	explicit AudioDeviceRefresh(Dependencies deps);
	void completeRefresh(const Uuid &token, const std::string &reason, const DeviceListing &listing, bool force,
		std::int64_t elapsedMs);
	// Says once each time the sound server stops answering.
	void noteServerSilence();
	bool publishedListsNonEmpty() const;
	void publish(const DeviceListing &listing);
	bool hasCalls() const;
	bool prepEnabled() const;
	void log(const std::string &line) const { deps_.log->append(line); }
	std::shared_ptr<AppState> app() const { return app_.lock(); }

	Dependencies deps_;
	std::weak_ptr<AppState> app_;
	std::unique_ptr<platform::AudioDeviceMonitor> monitor_;
	Cancellable changeWorkItem_;
	Uuid refreshToken_ = Uuid::random();
	std::shared_ptr<void> sleepWatch_;
	bool sleeping_ = false;
	std::set<std::string> deferred_;
	std::string lastSignature_;
	bool saidServerSilent_ = false;
	std::set<std::string> lastNameSet_;
};

} // namespace rovuzo
