// Device gain observation: while logging is on, the input and output volumes
// of every device with a UID and a settable volume are read after device
// refreshes and around sleep and wake, and each move of at least a threshold
// since the last observation is logged. It only reads; it never changes a
// device. Main thread only.
#pragma once

#include <rovuzo/app/model/app_neighbours.h>
#include <rovuzo/core/support/clock.h>
#include <rovuzo/core/support/dispatch.h>
#include <rovuzo/core/support/uuid.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rovuzo {

// The volumes of one device, in percent (0 to 100).
struct TrackedDeviceGainSnapshot {
	std::string deviceUID;
	std::string name;
	std::optional<double> inputPercent;
	std::optional<double> outputPercent;
	bool operator==(const TrackedDeviceGainSnapshot &) const = default;
};

using DeviceGains = std::map<std::string, TrackedDeviceGainSnapshot>;

class DeviceGainObserver : public std::enable_shared_from_this<DeviceGainObserver> {
public:
	static constexpr std::chrono::seconds wakeObservationDuration{8};
	static constexpr double wakeLogThresholdPercent = 1.0;
	static constexpr double logThresholdPercent = 3.0;

	struct Dependencies {
		std::shared_ptr<MainQueue> main;
		std::shared_ptr<Clock> clock;
		std::shared_ptr<TextLog> log;
		// Whether text logging is on.
		std::function<bool()> loggingEnabled;
		// Reads the volumes of all devices; none: the sound server's devices.
		std::function<DeviceGains()> capture = nullptr;
	};

	static std::shared_ptr<DeviceGainObserver> create(Dependencies deps);

	// Every device of the sound server with a UID and a readable, settable
	// volume on a side it has; devices sharing a UID: the first readable
	// value of each side wins.
	static DeviceGains captureTrackedDeviceGains();

	void observeDeviceGains(const std::string &reason, bool logChanges, double thresholdPercent);
	void resetDeviceGainTracking();
	void snapshotDeviceGainsForSleep();
	// Opens the 8 s wake window, observes at once and 0.5, 1.5, 3 and 6 s later.
	void beginWakeDeviceGainObservation();

	// The threshold device refreshes use: 1.0 while the wake window is open, else 3.0.
	double refreshThresholdPercent() const;
	bool isWakeWindowOpen() const;

	const DeviceGains &lastKnownDeviceGains() const { return lastKnown_; }
	const DeviceGains &sleepDeviceGains() const { return sleep_; }

private:
	explicit DeviceGainObserver(Dependencies deps);
	bool loggingOn() const { return deps_.loggingEnabled && deps_.loggingEnabled(); }

	Dependencies deps_;
	DeviceGains lastKnown_;
	DeviceGains sleep_;
	std::optional<MonoTime> wakeDeadline_;
	Uuid wakeToken_ = Uuid::random();
	std::vector<Cancellable> wakeFollowUps_;
};

} // namespace rovuzo
