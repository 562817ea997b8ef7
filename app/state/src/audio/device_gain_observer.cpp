/*
 * Samples the input and output volume of the sound devices as percentages, compares each sample
 * with the one before and logs the differences that reach a threshold. captureTrackedDeviceGains
 * builds a sample keyed by device UID, and observeDeviceGains compares it with lastKnown_ and then
 * stores it there. Sleep and wake get extra handling: a snapshot before sleep goes to sleep_, and
 * waking opens a time window in which one sample is taken at once and four more follow. wakeToken_
 * ties those delayed samples to one wake, so a newer sleep, wake or reset makes the older ones do
 * nothing.
 */
#include <rovuzo/app/audio/device_gain_observer.h>

#include <rovuzo/platform/audio_hardware.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace rovuzo {

namespace {

using platform::DeviceVolumeScope;

// Empty when the volume cannot be set in this direction or cannot be read, so the caller treats
// such a side as having no gain. A scalar of 0.5 gives 50, and values outside the range are
// clamped to 0 and 100.
std::optional<double> percentOf(std::uint32_t id, DeviceVolumeScope scope)
{
	if (!platform::AudioHardware::isVolumeSettable(id, scope))
		return std::nullopt;
	const auto scalar = platform::AudioHardware::volumeScalar(id, scope);
	if (!scalar)
		return std::nullopt;
	const float percent = *scalar * 100.0f;
	return std::clamp(static_cast<double>(percent), 0.0, 100.0);
}

std::string rounded(double v)
{
	return std::to_string(static_cast<long long>(std::round(v)));
}

} // namespace

std::shared_ptr<DeviceGainObserver> DeviceGainObserver::create(Dependencies deps)
{
	if (!deps.main || !deps.clock || !deps.log)
		throw std::invalid_argument("DeviceGainObserver needs a main queue, a clock and a log");
	// A caller may supply its own capture function; without one the real hardware is read.
	if (!deps.capture)
		deps.capture = &DeviceGainObserver::captureTrackedDeviceGains;
	return std::shared_ptr<DeviceGainObserver>(new DeviceGainObserver(std::move(deps)));
}

DeviceGainObserver::DeviceGainObserver(Dependencies deps) : deps_(std::move(deps)) {}

DeviceGains DeviceGainObserver::captureTrackedDeviceGains()
{
	DeviceGains out;
	for (const SoundDevice &device : platform::AudioHardware::allSoundDevices()) {
		// The listed id is a signed 64-bit number, while the hardware calls take 32 bits. Ids that
		// do not fit are dropped before the cast, which would otherwise wrap them onto another
		// device's id.
		if (device.id < 0 || device.id > std::int64_t(UINT32_MAX))
			continue;
		const auto id = static_cast<std::uint32_t>(device.id);
		const auto uid = platform::AudioHardware::deviceUID(id);
		if (!uid || uid->empty())
			continue;
		TrackedDeviceGainSnapshot entry;
		// Devices that share a UID are merged into one entry. A recording-only device and a
		// playback-only device with the same UID end up as one snapshot with both percentages;
		// where both offer the same side, the first reading found is kept.
		if (auto it = out.find(*uid); it != out.end())
			entry = it->second;
		else
			entry.deviceUID = *uid;
		if (entry.name.empty())
			entry.name = device.name;
		if (!entry.inputPercent && device.canRecord)
			entry.inputPercent = percentOf(id, DeviceVolumeScope::input);
		if (!entry.outputPercent && device.canPlayback)
			entry.outputPercent = percentOf(id, DeviceVolumeScope::output);
		// A device with no readable gain on either side is left out, so it can neither serve as a
		// baseline nor be logged.
		if (entry.inputPercent || entry.outputPercent)
			out[*uid] = std::move(entry);
	}
	return out;
}

bool DeviceGainObserver::isWakeWindowOpen() const
{
	return wakeDeadline_ && *wakeDeadline_ > deps_.clock->monotonicNow();
}

double DeviceGainObserver::refreshThresholdPercent() const
{
	return isWakeWindowOpen() ? wakeLogThresholdPercent : logThresholdPercent;
}

// Takes one sample and makes it the new baseline. With logChanges false it does that silently;
// with logChanges true it first logs every side that moved by at least thresholdPercent since its
// baseline.
void DeviceGainObserver::observeDeviceGains(const std::string &reason, bool logChanges, double thresholdPercent)
{
	if (!loggingOn()) {
		// A silent call while logging is off drops the baseline, so that after logging is turned
		// on again the first sample is not compared with a stale one.
		if (!logChanges)
			lastKnown_.clear();
		return;
	}
	// Once the wake window has run out, the sleep snapshot goes with it, and later lines carry
	// neither the wake wording nor a sleep value.
	if (wakeDeadline_ && *wakeDeadline_ <= deps_.clock->monotonicNow()) {
		wakeDeadline_.reset();
		sleep_.clear();
	}
	DeviceGains current = deps_.capture();
	const bool wake = isWakeWindowOpen();
	if (!logChanges) {
		lastKnown_ = std::move(current);
		return;
	}
	// These pointers refer to entries inside current, so current must not be moved into lastKnown_
	// until the loop below has finished.
	std::vector<const TrackedDeviceGainSnapshot *> ordered;
	for (const auto &[_, entry] : current)
		ordered.push_back(&entry);
	// Lines come out in order of device name; devices with equal names keep the order of the map.
	std::stable_sort(ordered.begin(), ordered.end(), [](auto *a, auto *b) { return a->name < b->name; });

	using Side = std::optional<double> TrackedDeviceGainSnapshot::*;
	const std::pair<Side, const char *> sides[] = {{&TrackedDeviceGainSnapshot::inputPercent, "mic"},
		{&TrackedDeviceGainSnapshot::outputPercent, "output"}};
	for (const TrackedDeviceGainSnapshot *entry : ordered) {
		const auto known = lastKnown_.find(entry->deviceUID);
		const auto slept = sleep_.find(entry->deviceUID);
		for (const auto &[side, label] : sides) {
			// The last sample takes precedence, and the sleep snapshot stands in during a wake
			// window for a device the last sample lacks. For example, a device at 60 before sleep
			// that was absent from the first wake sample and returns at 40 is logged as 60% -> 40%
			// sleep=60%. A known device whose side had no reading gets no baseline from the sleep
			// snapshot.
			std::optional<double> baseline;
			if (known != lastKnown_.end())
				baseline = (known->second).*side;
			else if (wake && slept != sleep_.end())
				baseline = (slept->second).*side;
			const std::optional<double> now = (*entry).*side;
			// A side without a baseline or a current reading is skipped, so a device seen for the
			// first time adds no line. A change exactly equal to the threshold is logged.
			if (!baseline || !now || std::abs(*now - *baseline) < thresholdPercent)
				continue;
			std::string line = std::string(wake ? "Wake device gain observed" : "Device gain observed") +
					   " (" + label + ", configured-device) " + rounded(*baseline) + "% -> " +
					   rounded(*now) + "%";
			if (wake && slept != sleep_.end())
				if (auto before = (slept->second).*side)
					line += " sleep=" + rounded(*before) + "%";
			deps_.log->append(line + " (" + reason + ")");
		}
	}
	// The whole map is replaced, so a device that has disappeared loses its baseline as well.
	lastKnown_ = std::move(current);
}

void DeviceGainObserver::resetDeviceGainTracking()
{
	lastKnown_.clear();
	sleep_.clear();
	wakeDeadline_.reset();
	// A fresh token turns follow-ups that are already scheduled into no-ops, even if one of them
	// still gets to run.
	wakeToken_ = Uuid::random();
	wakeFollowUps_.clear();
}

void DeviceGainObserver::snapshotDeviceGainsForSleep()
{
	if (!loggingOn()) {
		resetDeviceGainTracking();
		return;
	}
	// The snapshot fills both maps: lastKnown_ is overwritten by the next sample, while sleep_
	// stays for the whole wake window to supply the sleep value in the log lines.
	sleep_ = deps_.capture();
	lastKnown_ = sleep_;
	wakeDeadline_.reset();
	wakeToken_ = Uuid::random();
	wakeFollowUps_.clear();
}

void DeviceGainObserver::beginWakeDeviceGainObservation()
{
	if (!loggingOn()) {
		resetDeviceGainTracking();
		return;
	}
	wakeToken_ = Uuid::random();
	const Uuid token = wakeToken_;
	// The deadline has to be set before the first sample, because observeDeviceGains checks it to
	// choose the wake wording and to use sleep_ as a baseline.
	wakeDeadline_ = deps_.clock->monotonicNow() + wakeObservationDuration;
	observeDeviceGains("wake", true, wakeLogThresholdPercent);
	wakeFollowUps_.clear();
	// The delayed tasks hold a weak pointer, so they do not keep the observer alive. They are
	// numbered from 1: wake+1 is due after 500 ms and wake+4 after 6000 ms, both counted from this
	// call.
	std::weak_ptr<DeviceGainObserver> weak = weak_from_this();
	const std::chrono::milliseconds delays[] = {std::chrono::milliseconds(500), std::chrono::milliseconds(1500),
		std::chrono::milliseconds(3000), std::chrono::milliseconds(6000)};
	for (int n = 0; n < 4; ++n)
		wakeFollowUps_.push_back(deps_.main->postAfter(delays[n], [weak, token, n] {
			auto self = weak.lock();
			if (!self || !(self->wakeToken_ == token))
				return;
			self->observeDeviceGains("wake+" + std::to_string(n + 1), true, wakeLogThresholdPercent);
		}));
}

} // namespace rovuzo
