/*
 * Answers device queries by asking the current provider, which sits behind one lock while the main
 * queue sits behind another. Reads pass through timedRead, which counts nesting on the main
 * thread, so a lookup built from many smaller reads gives at most one slow-read report, under the
 * outer read's name. Lookups by UID or name walk the provider's device list and return the first
 * match. Volume calls try the master element first and then the channels, and the capture and
 * restore of an output volume are built on those calls.
 */
#include <rovuzo/platform/audio_hardware.h>
#include <rovuzo/platform/pulse_audio_provider.h>

#include <rovuzo/core/diagnostics/diagnostic_emitter.h>
#include <rovuzo/core/support/clock.h>
#include <rovuzo/core/support/dispatch.h>
#include <rovuzo/core/support/numfmt.h>
#include <rovuzo/core/support/text_trim.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <mutex>

namespace rovuzo::platform {
namespace {

// Guards currentProvider only. It is held to fetch or swap the pointer, not while a device is
// read, so a slow read does not block other callers of provider().
std::mutex providerLock;
// Null until the first provider() call, and again after setProvider(nullptr); in both cases the
// next provider() call creates the PulseAudio one.
std::shared_ptr<AudioDeviceProvider> currentProvider;

// Depth of timed reads running on the main thread; touched only there.
int mainThreadReadDepth = 0;

std::mutex mainQueueLock;
std::shared_ptr<const MainQueue> currentMainQueue;

// The main thread is the one serving the main queue, whichever thread of the
// process that is; without a main queue no thread is.
bool onMainThread()
{
	std::shared_ptr<const MainQueue> queue;
	{
		// The pointer is copied under the lock and used outside it: the copy keeps the queue alive
		// if setMainQueue replaces it meanwhile, and isCurrent() runs without the lock held.
		std::lock_guard lock(mainQueueLock);
		queue = currentMainQueue;
	}
	return queue && queue->isCurrent();
}

// The event carries the name of the read in terminalReason, for example "deviceList", so reports
// of different reads can be told apart.
void reportSlowRead(CoreAudioRead read, std::int64_t elapsedMilliseconds)
{
	SipDiagnosticEvent event(SipDiagnosticEvent::currentSchemaVersion, Clock::system().wallNow(),
		SipDiagnosticClock::nowNanoseconds(), SipDiagnosticSeverity::notice,
		SipDiagnosticDetailLevel::operational, "audio.device", "audio.core_audio.main_thread.wait");
	event.elapsedMilliseconds = elapsedMilliseconds;
	event.terminalReason = std::string(kCoreAudioReads.raw(read));
	SipDiagnosticEmitter::shared().emit(event);
}

// Runs `read`; on the main thread the outermost timed read is measured and
// reported when slow.
template <typename F>
auto timedRead(CoreAudioRead name, F &&read) -> decltype(read())
{
	// Off the main thread nothing is measured and the depth counter is not touched, which is why a
	// plain int is enough for it.
	if (!onMainThread())
		return read();
	// Counts through a destructor so that the depth is restored even if `read` throws; a count
	// left too high would silence all later reports.
	struct Depth {
		Depth() { ++mainThreadReadDepth; }
		~Depth() { --mainThreadReadDepth; }
	};
	const std::uint64_t start = SipDiagnosticClock::nowNanoseconds();
	// The optional lets the result outlive the inner block without needing a default constructor.
	// `read` must return a value, not void.
	std::optional<decltype(read())> result;
	{
		Depth depth;
		result.emplace(read());
	}
	const std::uint64_t end = SipDiagnosticClock::nowNanoseconds();
	// Depth has already been counted down here, so zero means that no other timed read encloses
	// this one. When allSoundDevices calls deviceName, the inner read sees 1 and stays silent, and
	// its time counts towards the outer read.
	if (mainThreadReadDepth == 0) {
		// The difference is unsigned: without the comparison, an end before the start would wrap
		// to a huge number and be reported as slow.
		if (auto ms = AudioHardware::slowReadMilliseconds(end > start ? end - start : 0))
			reportSlowRead(name, *ms);
	}
	return std::move(*result);
}

// Full Unicode lower-casing in the root locale, so accented letters fold too and the result does
// not depend on the user's language (in Turkish rules "I" would not become "i").
std::string lowercased(std::string_view text)
{
	icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), std::int32_t(text.size())));
	u.toLower(icu::Locale::getRoot());
	std::string out;
	u.toUTF8String(out);
	return out;
}

std::optional<std::uint32_t> defaultDeviceID(DeviceVolumeScope scope)
{
	auto id = AudioHardware::provider()->defaultDevice(scope);
	// Id 0 means "no device", so it is turned into an absent value and callers need only one
	// check.
	if (id && *id == kAudioObjectUnknown)
		return std::nullopt;
	return id;
}

// A device matching by UID, optionally only one with channels on a side.
std::optional<std::uint32_t> deviceForUID(std::string_view uid, std::optional<DeviceVolumeScope> side)
{
	if (uid.empty())
		return std::nullopt;
	return timedRead(CoreAudioRead::deviceForUID, [&]() -> std::optional<std::uint32_t> {
		auto p = AudioHardware::provider();
		for (std::uint32_t id : p->deviceIDs()) {
			auto deviceUID = AudioHardware::deviceUID(id);
			if (!deviceUID || *deviceUID != uid)
				continue;
			// A match without channels on the wanted side does not end the search, so a later
			// device with the same UID can still be found.
			if (side && !p->hasChannels(id, *side))
				continue;
			return id;
		}
		return std::nullopt;
	});
}

// One pass of a name lookup over the listed devices.
template <typename Match>
std::optional<std::uint32_t> findNamed(AudioDeviceProvider &p, std::optional<DeviceVolumeScope> side, Match &&match)
{
	for (std::uint32_t id : p.deviceIDs()) {
		if (p.isHidden(id))
			continue;
		auto name = AudioHardware::deviceName(id);
		// The matcher gets the lower-cased name, so the text it compares with must be lower-cased
		// by the caller. Devices without a name can't match.
		if (!name || !match(lowercased(*name)))
			continue;
		if (side && !p.hasChannels(id, *side))
			continue;
		return id;
	}
	return std::nullopt;
}

std::optional<std::uint32_t> deviceNamed(std::string_view name, std::optional<DeviceVolumeScope> side)
{
	const std::string lower = lowercased(name);
	// Only the request is trimmed, not the device names. A device whose own name has surrounding
	// spaces is therefore found by the fragment pass, not by the exact one.
	const std::string trimmed(trimWhitespaceAndNewlines(lower));
	if (side && trimmed.empty())
		return std::nullopt;
	return timedRead(CoreAudioRead::deviceForName, [&]() -> std::optional<std::uint32_t> {
		auto p = AudioHardware::provider();
		// The exact pass covers all devices before fragments are tried: "usb" finds a device named
		// "USB" even when "USB Headset" is listed earlier.
		if (!trimmed.empty()) {
			if (auto id = findNamed(*p, side, [&](const std::string &n) { return n == trimmed; }))
				return id;
		}
		// The plain lookup keeps surrounding spaces in its fragment.
		const std::string &fragment = side ? trimmed : lower;
		// An empty fragment is contained in every name and would pick the first named device. For
		// " mic " the plain lookup searches with both spaces and misses "USB Mic", while the input
		// and output forms search for "mic" and find it.
		if (fragment.empty())
			return std::nullopt;
		return findNamed(*p, side, [&](const std::string &n) { return n.find(fragment) != std::string::npos; });
	});
}

std::string hex32(std::uint32_t code)
{
	// The text needs 11 bytes: "0x", eight digits and the terminating zero.
	char buf[16];
	std::snprintf(buf, sizeof buf, "0x%08x", code);
	return buf;
}

std::optional<float> readVolumeElement(
	AudioDeviceProvider &p, std::uint32_t id, DeviceVolumeScope scope, std::uint32_t element)
{
	if (!p.hasVolume(id, scope, element))
		return std::nullopt;
	return p.volume(id, scope, element);
}

bool elementSettable(AudioDeviceProvider &p, std::uint32_t id, DeviceVolumeScope scope, std::uint32_t element)
{
	return p.hasVolume(id, scope, element) && p.isVolumeSettable(id, scope, element);
}

} // namespace

const char *deviceVolumeScopeText(DeviceVolumeScope scope)
{
	return scope == DeviceVolumeScope::input ? "input" : "output";
}

std::shared_ptr<AudioDeviceProvider> AudioHardware::provider()
{
	// Creation happens under the lock, so threads racing on the first call share one provider. The
	// returned reference keeps it alive even if setProvider replaces it during a read.
	std::lock_guard lock(providerLock);
	if (!currentProvider)
		currentProvider = std::make_shared<PulseAudioDeviceProvider>();
	return currentProvider;
}

void AudioHardware::setProvider(std::shared_ptr<AudioDeviceProvider> provider)
{
	// Declared before the lock guard so that it is destroyed after the lock is released. If this
	// was the last reference, the old provider's destructor runs without blocking provider()
	// callers, and could itself call provider() without a deadlock.
	std::shared_ptr<AudioDeviceProvider> previous;
	std::lock_guard lock(providerLock);
	previous = std::exchange(currentProvider, std::move(provider));
}

void AudioHardware::setMainQueue(std::shared_ptr<const MainQueue> queue)
{
	std::lock_guard lock(mainQueueLock);
	currentMainQueue = std::move(queue);
}

std::optional<std::int64_t> AudioHardware::slowReadMilliseconds(std::uint64_t elapsedNanoseconds)
{
	// Exactly 100 ms is not slow. One nanosecond more gives 100, and 250,900,000 ns gives 250,
	// since the division drops the remainder.
	if (elapsedNanoseconds <= 100'000'000)
		return std::nullopt;
	return std::int64_t(elapsedNanoseconds / 1'000'000);
}

std::vector<SoundDevice> AudioHardware::allSoundDevices()
{
	return timedRead(CoreAudioRead::deviceList, [] {
		auto p = provider();
		std::vector<SoundDevice> devices;
		for (std::uint32_t id : p->deviceIDs()) {
			auto name = deviceName(id);
			// The prefix test is case-sensitive and leaves out matching devices whatever channels
			// they have.
			if (!name || name->starts_with("CADefaultDeviceAggregate-") || p->isHidden(id))
				continue;
			const bool canRecord = p->hasChannels(id, DeviceVolumeScope::input);
			const bool canPlayback = p->hasChannels(id, DeviceVolumeScope::output);
			if (!canRecord && !canPlayback)
				continue;
			// A device without a UID is still listed, with that field absent. The name is moved
			// from here, so it must not be used after this statement.
			devices.push_back(
				SoundDevice{std::int64_t(id), std::move(*name), canRecord, canPlayback, deviceUID(id)});
		}
		return devices;
	});
}

std::optional<std::uint32_t> AudioHardware::defaultInputDeviceID()
{
	return timedRead(CoreAudioRead::defaultInputDevice, [] { return defaultDeviceID(DeviceVolumeScope::input); });
}

std::optional<std::uint32_t> AudioHardware::defaultOutputDeviceID()
{
	return timedRead(CoreAudioRead::defaultOutputDevice, [] { return defaultDeviceID(DeviceVolumeScope::output); });
}

std::optional<std::uint32_t> AudioHardware::defaultInputVolumeDeviceID()
{
	// Timed under the same name as defaultInputDeviceID, so a slow-read report does not tell the
	// two apart.
	return timedRead(CoreAudioRead::defaultInputDevice, []() -> std::optional<std::uint32_t> {
		auto id = AudioHardware::provider()->defaultVolumeDevice(DeviceVolumeScope::input);
		if (id && *id == kAudioObjectUnknown)
			return std::nullopt;
		return id;
	});
}

std::optional<std::string> AudioHardware::defaultInputDeviceName()
{
	// Two timed reads one after the other, not nested, so on the main thread each can give its own
	// slow-read report.
	auto id = defaultInputDeviceID();
	return id ? deviceName(*id) : std::nullopt;
}

std::optional<std::string> AudioHardware::defaultOutputDeviceName()
{
	auto id = defaultOutputDeviceID();
	return id ? deviceName(*id) : std::nullopt;
}

std::optional<std::string> AudioHardware::deviceName(std::uint32_t deviceID)
{
	return timedRead(CoreAudioRead::deviceName, [&] { return provider()->name(deviceID); });
}

std::optional<std::string> AudioHardware::deviceUID(std::uint32_t deviceID)
{
	return timedRead(CoreAudioRead::deviceUID, [&] { return provider()->uid(deviceID); });
}

bool AudioHardware::isDeviceAlive(std::uint32_t deviceID)
{
	return timedRead(CoreAudioRead::deviceAlive, [&] { return provider()->isAlive(deviceID); });
}

std::optional<std::uint32_t> AudioHardware::transportType(std::uint32_t deviceID)
{
	return timedRead(CoreAudioRead::transportType, [&] { return provider()->transportType(deviceID); });
}

std::string AudioHardware::transportTypeLabel(std::uint32_t transportType)
{
	static constexpr struct {
		std::uint32_t code;
		const char *label;
	} labels[] = {
		{kAudioTransportFireWire, "firewire"},
		{kAudioTransportAirPlay, "airplay"},
		{kAudioTransportBluetoothLE, "ble"},
		{kAudioTransportBuiltIn, "built-in"},
		{kAudioTransportBluetooth, "bluetooth"},
		{kAudioTransportDisplayPort, "displayport"},
		{kAudioTransportAVB, "avb"},
		{kAudioTransportAggregate, "aggregate"},
		{kAudioTransportHDMI, "hdmi"},
		{kAudioTransportPCI, "pci"},
		{kAudioTransportThunderbolt, "thunderbolt"},
		{kAudioTransportUSB, "usb"},
		{kAudioTransportVirtual, "virtual"},
	};
	for (const auto &entry : labels)
		if (entry.code == transportType)
			return entry.label;
	// Codes outside the table end here, kAudioTransportUnknown among them, which gives
	// "0x00000000".
	return hex32(transportType);
}

std::optional<double> AudioHardware::sampleRate(std::uint32_t deviceID)
{
	return timedRead(CoreAudioRead::sampleRate, [&]() -> std::optional<double> {
		auto rate = provider()->nominalSampleRate(deviceID);
		// Zero, negative and not-a-number rates all fail this comparison and read as absent, which
		// lets callers divide by the result.
		if (rate && *rate > 0)
			return rate;
		return std::nullopt;
	});
}

std::uint32_t AudioHardware::defaultSampleRate()
{
	return timedRead(CoreAudioRead::sampleRate, [] {
		constexpr std::uint32_t fallback = 48000;
		auto id = defaultOutputDeviceID();
		if (!id)
			return fallback;
		auto rate = provider()->nominalSampleRate(*id);
		// A rate that is not finite or does not fit counts as unreadable.
		if (!rate || !std::isfinite(*rate) || *rate < 1 || *rate >= 4294967296.0)
			return fallback;
		// Drops the fraction, so 44100.5 gives 44100. The range check above is needed because
		// converting a double that does not fit in 32 bits is undefined behaviour.
		return std::uint32_t(*rate);
	});
}

std::optional<double> AudioHardware::sampleRateOfDeviceNameContaining(std::string_view text)
{
	// The text is not trimmed and there is no exact pass, unlike deviceIDNamed: the first visible
	// device containing it decides, and if its rate is unreadable no later device is tried.
	const std::string fragment = lowercased(text);
	if (fragment.empty())
		return std::nullopt;
	return timedRead(CoreAudioRead::sampleRate, [&]() -> std::optional<double> {
		auto p = provider();
		auto id = findNamed(
			*p, std::nullopt, [&](const std::string &n) { return n.find(fragment) != std::string::npos; });
		if (!id)
			return std::nullopt;
		return p->nominalSampleRate(*id);
	});
}

std::optional<std::uint32_t> AudioHardware::bufferFrameSize(std::uint32_t deviceID)
{
	return timedRead(CoreAudioRead::bufferFrameSize, [&] { return provider()->bufferFrameSize(deviceID); });
}

std::optional<std::uint32_t> AudioHardware::latencyFrames(std::uint32_t deviceID, DeviceVolumeScope scope)
{
	return timedRead(CoreAudioRead::latency, [&] { return provider()->latencyFrames(deviceID, scope); });
}

std::optional<std::uint32_t> AudioHardware::safetyOffsetFrames(std::uint32_t deviceID, DeviceVolumeScope scope)
{
	return timedRead(CoreAudioRead::safetyOffset, [&] { return provider()->safetyOffsetFrames(deviceID, scope); });
}

std::optional<std::uint32_t> AudioHardware::deviceID(std::string_view forUID)
{
	return deviceForUID(forUID, std::nullopt);
}

std::optional<std::uint32_t> AudioHardware::inputDeviceID(std::string_view forUID)
{
	return deviceForUID(forUID, DeviceVolumeScope::input);
}

std::optional<std::uint32_t> AudioHardware::outputDeviceID(std::string_view forUID)
{
	return deviceForUID(forUID, DeviceVolumeScope::output);
}

std::optional<std::uint32_t> AudioHardware::deviceIDNamed(std::string_view name)
{
	return deviceNamed(name, std::nullopt);
}

std::optional<std::uint32_t> AudioHardware::inputDeviceIDNamed(std::string_view name)
{
	return deviceNamed(name, DeviceVolumeScope::input);
}

std::optional<std::uint32_t> AudioHardware::outputDeviceIDNamed(std::string_view name)
{
	return deviceNamed(name, DeviceVolumeScope::output);
}

// Nothing ties the reads together: a device that disappears midway can leave a snapshot with a
// name but isAlive false.
AudioHardware::TimingSnapshot::TimingSnapshot(std::uint32_t id, DeviceVolumeScope scope)
    : deviceID(id), name(AudioHardware::deviceName(id)), uid(AudioHardware::deviceUID(id)),
      isAlive(AudioHardware::isDeviceAlive(id)), transportType(AudioHardware::transportType(id)),
      sampleRate(AudioHardware::sampleRate(id)), bufferFrameSize(AudioHardware::bufferFrameSize(id)),
      latencyFrames(AudioHardware::latencyFrames(id, scope)),
      safetyOffsetFrames(AudioHardware::safetyOffsetFrames(id, scope))
{
}

// The scope is not stored in the snapshot, so the caller must pass the one it was constructed
// with, or the label will not fit the latency and safety values.
std::string AudioHardware::TimingSnapshot::debugDescription(DeviceVolumeScope scope) const
{
	const std::string na = "n/a";
	auto frames = [&](const std::optional<std::uint32_t> &v) { return v ? formatInt(*v) : na; };
	auto time = [&](const std::optional<std::uint32_t> &v) {
		if (!v || !sampleRate || !(*sampleRate > 0))
			return na;
		// Frames divided by frames per second, in milliseconds: 480 frames at 48000 Hz are 480 /
		// 48000 * 1000 = 10 ms. Without a rate the frame count is still printed and only the time
		// is "n/a".
		return formatDouble(double(*v) / *sampleRate * 1000.0, 2) + "ms";
	};
	// Tells only how well the device can be identified; the UID, name and id themselves stay out
	// of the line.
	const char *identity = uid ? "stable-uid" : name ? "named-device" : "numeric-device";
	std::string line = "scope=";
	line += deviceVolumeScopeText(scope);
	line += " alive=";
	line += isAlive ? "yes" : "no";
	line += " transport=" + (transportType ? AudioHardware::transportTypeLabel(*transportType) : na);
	line += " identity=";
	line += identity;
	line += " srate=" + (sampleRate ? formatDouble(*sampleRate, 0) : na);
	line += "Hz buffer=" + frames(bufferFrameSize);
	line += " latency=" + frames(latencyFrames) + " (" + time(latencyFrames) + ")";
	line += " safety=" + frames(safetyOffsetFrames) + " (" + time(safetyOffsetFrames) + ")";
	return line;
}

std::optional<float> AudioHardware::volumeScalar(std::uint32_t deviceID, DeviceVolumeScope scope)
{
	return timedRead(CoreAudioRead::volume, [&]() -> std::optional<float> {
		auto p = provider();
		// Tests for presence, not for the value: a master volume of 0.0 is returned as it is and
		// does not lead to the channels.
		if (auto main = readVolumeElement(*p, deviceID, scope, kAudioElementMain))
			return main;
		float sum = 0;
		int count = 0;
		for (std::uint32_t element = 1; element <= kAudioMaxChannelElement; ++element) {
			if (auto v = readVolumeElement(*p, deviceID, scope, element)) {
				sum += *v;
				++count;
			}
		}
		if (count == 0)
			return std::nullopt;
		// The mean of the readable channels only: 0.4 and 0.6 give 0.5, and missing elements do
		// not pull the result down.
		return sum / float(count);
	});
}

bool AudioHardware::isVolumeSettable(std::uint32_t deviceID, DeviceVolumeScope scope)
{
	return timedRead(CoreAudioRead::volume, [&] {
		auto p = provider();
		// One settable element is enough, master or channel, in line with setVolumeScalar, which
		// can write through either.
		for (std::uint32_t element = kAudioElementMain; element <= kAudioMaxChannelElement; ++element)
			if (elementSettable(*p, deviceID, scope, element))
				return true;
		return false;
	});
}

bool AudioHardware::setVolumeScalar(std::uint32_t deviceID, DeviceVolumeScope scope, float volume)
{
	// Not a number is no volume at all: nothing is written.
	if (std::isnan(volume))
		return false;
	// The NaN test has to come first, because clamp would pass NaN through unchanged.
	volume = std::clamp(volume, 0.0f, 1.0f);
	auto p = provider();
	// A successful master write ends the call. If the master is missing, read-only or refuses the
	// value, the channels are tried instead.
	if (elementSettable(*p, deviceID, scope, kAudioElementMain) &&
		p->setVolume(deviceID, scope, kAudioElementMain, volume))
		return true;
	bool written = false;
	for (std::uint32_t element = 1; element <= kAudioMaxChannelElement; ++element) {
		// Each settable channel gets the same value, so differences between channels are lost on
		// this path. A failed channel does not stop the rest, and true may mean that only some
		// were written.
		if (elementSettable(*p, deviceID, scope, element) && p->setVolume(deviceID, scope, element, volume))
			written = true;
	}
	return written;
}

std::optional<AudioHardware::OutputVolumeSnapshot> AudioHardware::captureOutputVolumeSnapshot(std::uint32_t deviceID)
{
	return timedRead(CoreAudioRead::volume, [&]() -> std::optional<OutputVolumeSnapshot> {
		auto uid = deviceUID(deviceID);
		if (!uid || uid->empty())
			return std::nullopt;
		// A volume that can't be set could not be restored later, so no snapshot is made of it.
		if (!isVolumeSettable(deviceID, DeviceVolumeScope::output))
			return std::nullopt;
		auto volume = volumeScalar(deviceID, DeviceVolumeScope::output);
		if (!volume)
			return std::nullopt;
		auto name = deviceName(deviceID);
		return OutputVolumeSnapshot{*uid, name ? std::move(*name) : *uid, *volume};
	});
}

AudioHardware::OutputVolumeRestoreResult AudioHardware::restoreOutputVolumeIfNeeded(
	const OutputVolumeSnapshot &snapshot, float minimumIncrease)
{
	using Result = OutputVolumeRestoreResult;
	return timedRead(CoreAudioRead::volumeRestore, [&]() -> Result {
		// The device is found again by UID, not by id, since a device that went away and came back
		// may have a new id.
		auto id = outputDeviceID(snapshot.deviceUID);
		if (!id)
			return Result{Result::Unavailable{snapshot}};
		auto present = deviceName(*id);
		std::string name = present ? std::move(*present) : snapshot.name;
		// Checked before the volumes are compared, so a device that can't be set reports Failed
		// even when its volume has not risen.
		if (!isVolumeSettable(*id, DeviceVolumeScope::output))
			return Result{Result::Failed{*id, snapshot}};
		auto current = volumeScalar(*id, DeviceVolumeScope::output);
		if (!current)
			return Result{Result::Failed{*id, snapshot}};
		const float baseline = snapshot.volume;
		const float rise = *current - baseline;
		// With a baseline of 0.3 and a minimum of 0.2, a current 0.8 is set back and a current 0.4
		// is left alone. A lowered volume gives a negative rise and stays too for any minimum of
		// zero or more. The negated form also sends NaN to Unchanged, so nothing is written.
		if (!(rise >= minimumIncrease))
			return Result{Result::Unchanged{*id, std::move(name), *current, baseline}};
		if (!setVolumeScalar(*id, DeviceVolumeScope::output, baseline))
			return Result{Result::Failed{*id, snapshot}};
		// The last value is the requested baseline; the volume is not read back after the write.
		return Result{Result::Restored{*id, std::move(name), *current, baseline}};
	});
}

} // namespace rovuzo::platform
