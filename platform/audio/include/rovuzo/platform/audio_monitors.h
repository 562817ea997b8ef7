// Change notifications of the audio devices, turned into a plain callback on
// a serial queue the owner supplies.
//
// The owner calls start, stop, updateTargets and destroys a monitor on one
// thread; `onChange` always runs on the monitor's queue, never concurrently
// with itself. The queue must outlive the monitor. Neither monitor reads any
// device fact: the owner reads what it needs when called back.
#pragma once

#include <rovuzo/core/support/dispatch.h>
#include <rovuzo/platform/audio_device_provider.h>
#include <rovuzo/platform/audio_hardware.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace rovuzo::platform {

// Reports a device appearing or going away and changes of the default input
// or output device, once per notification and without coalescing.
class AudioDeviceMonitor {
public:
	AudioDeviceMonitor(SerialQueue &queue, std::function<void()> onChange,
		std::shared_ptr<AudioDeviceProvider> provider = AudioHardware::provider());
	~AudioDeviceMonitor();
	AudioDeviceMonitor(const AudioDeviceMonitor &) = delete;
	AudioDeviceMonitor &operator=(const AudioDeviceMonitor &) = delete;

	// Registers the three listeners; nothing when already started.
	void start();
	// Removes them; nothing when not started.
	void stop();

	bool isStarted() const { return isStarted_; }
	const std::vector<AudioPropertyAddress> &addresses() const { return addresses_; }

private:
	struct State {
		std::function<void()> onChange;
	};

	SerialQueue &queue_;
	std::shared_ptr<AudioDeviceProvider> provider_;
	std::shared_ptr<State> state_;
	bool isStarted_ = false;
	std::shared_ptr<const AudioDeviceProvider::Listener> listener_;
	std::vector<AudioPropertyAddress> addresses_;
};

// Reports volume changes of one input and one output device, a burst of
// changes less than 50 ms apart as one call 50 ms after its last change.
class AudioVolumeMonitor {
public:
	// One watched volume element: the master volume (0) or a channel (1-8).
	struct Registration {
		std::uint32_t objectID = 0;
		std::uint32_t scope = 0; // 'inpt' or 'outp'
		std::uint32_t element = 0;

		friend bool operator==(const Registration &, const Registration &) = default;
	};
	struct RegistrationHash {
		std::size_t operator()(const Registration &r) const;
	};

	static constexpr std::chrono::milliseconds coalescingDelay{50};

	AudioVolumeMonitor(SerialQueue &queue, std::function<void()> onChange,
		std::shared_ptr<AudioDeviceProvider> provider = AudioHardware::provider());
	~AudioVolumeMonitor();
	AudioVolumeMonitor(const AudioVolumeMonitor &) = delete;
	AudioVolumeMonitor &operator=(const AudioVolumeMonitor &) = delete;

	// Sets the targets (either may be absent) and starts watching.
	void start(std::optional<std::uint32_t> inputDeviceID, std::optional<std::uint32_t> outputDeviceID);
	// Moves the watch to other devices; while stopped only records them.
	void updateTargets(std::optional<std::uint32_t> inputDeviceID, std::optional<std::uint32_t> outputDeviceID);
	// Stops watching and drops a pending callback. The targets stay recorded.
	void stop();

	bool isStarted() const;
	const std::vector<Registration> &registrations() const { return registrations_; }
	std::optional<std::uint32_t> inputDeviceID() const { return inputDeviceID_; }
	std::optional<std::uint32_t> outputDeviceID() const { return outputDeviceID_; }

private:
	// Shared with the listener and the pending callback, which hold it weakly.
	struct State {
		SerialQueue &queue;
		std::function<void()> onChange;
		mutable std::mutex lock;
		bool isStarted = false;
		Cancellable notifyWorkItem;

		State(SerialQueue &q, std::function<void()> fn) : queue(q), onChange(std::move(fn)) {}
		void scheduleNotify(const std::weak_ptr<State> &self);
	};

	void installListeners();
	void removeListeners();

	std::shared_ptr<AudioDeviceProvider> provider_;
	std::shared_ptr<State> state_;
	std::shared_ptr<const AudioDeviceProvider::Listener> listener_;
	std::vector<Registration> registrations_;
	std::optional<std::uint32_t> inputDeviceID_;
	std::optional<std::uint32_t> outputDeviceID_;
};

} // namespace rovuzo::platform
