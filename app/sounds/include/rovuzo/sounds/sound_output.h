// Sound outputs: sound files played on one output device, outside the call's
// audio path. An output plays one sound at a time on its one-shot player and
// any number of looping sounds, each under a loop key. It opens its playback
// stream lazily, binds it to its device, sets back a device volume that rose
// while the stream started, and closes the stream 2 s after it fell silent.
//
// Every operation only queues work on the output's own serial queue (holding
// the output weakly) and returns at once.
#pragma once

#include <rovuzo/core/support/dispatch.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rovuzo::platform {
class AudioStreamBackend;
} // namespace rovuzo::platform

namespace rovuzo {

// An output device: by UID (wherever it is enumerated now), by id (a device
// without a usable UID), or the system default output (followed as it changes).
struct OutputKey {
	struct DeviceUID {
		std::string uid;
		bool operator==(const DeviceUID &) const = default;
		auto operator<=>(const DeviceUID &) const = default;
	};
	struct DeviceID {
		std::uint32_t id = 0;
		bool operator==(const DeviceID &) const = default;
		auto operator<=>(const DeviceID &) const = default;
	};
	struct SystemDefault {
		bool operator==(const SystemDefault &) const = default;
		auto operator<=>(const SystemDefault &) const = default;
	};
	std::variant<DeviceUID, DeviceID, SystemDefault> value = SystemDefault{};

	static OutputKey deviceUID(std::string uid) { return {DeviceUID{std::move(uid)}}; }
	static OutputKey deviceID(std::uint32_t id) { return {DeviceID{id}}; }
	static OutputKey systemDefault() { return {}; }

	bool isSystemDefault() const { return std::holds_alternative<SystemDefault>(value); }
	// "configured-device" or "system", as log lines name the destination.
	std::string_view destinationName() const { return isSystemDefault() ? "system" : "configured-device"; }

	bool operator==(const OutputKey &) const = default;
	auto operator<=>(const OutputKey &) const = default;

	// Absent: the system default; a device with a non-empty UID: by UID; else by id.
	static OutputKey forDevice(std::optional<std::uint32_t> deviceID,
		const std::function<std::optional<std::string>(std::uint32_t)> &deviceUID);
};

// Samples at 48000 Hz mono, shared between an output and its player.
using SoundSamples = std::shared_ptr<const std::vector<std::int16_t>>;

class SoundOutput {
public:
	virtual ~SoundOutput() = default;
	virtual const OutputKey &key() const = 0;
	// Plays the file once, replacing what the one-shot player plays.
	virtual void playOneShot(const std::filesystem::path &file, float volume) = 0;
	// Plays samples once on the one-shot player (key tones).
	virtual void playSamples(SoundSamples samples, float volume) = 0;
	// Loops the whole file under the key, replacing that key's loop.
	virtual void startLoop(const std::filesystem::path &file, const std::string &key, float volume) = 0;
	virtual void setLoopVolume(const std::string &key, float volume) = 0;
	// Stops the key's loop, then calls the completion in every case.
	virtual void stopLoop(const std::string &key, std::function<void()> completion) = 0;
	virtual void stopOneShot() = 0;
	// Stops everything and closes the stream.
	virtual void shutDown() = 0;
};

// Whose output it is, which decides the texts of its start in the log: the
// sound manager's ("SoundOutput engine start failed: ...", volume context
// "sound-output-start") or the DTMF tone player's ("DTMF tone engine start
// failed: ..." and "DTMF tone engine did not start (dest=...)", volume
// context "dtmf-output-start").
enum class SoundOutputOwner { soundManager, dtmfTonePlayer };

// What a stream-backed output needs from its surroundings.
struct SoundOutputEnvironment {
	SoundOutputOwner owner = SoundOutputOwner::soundManager;
	std::shared_ptr<platform::AudioStreamBackend> backend;
	// Decodes a whole file into 48000 Hz mono; none with the error text.
	std::function<SoundSamples(const std::filesystem::path &, std::string *error)> load;
	std::function<void(std::string_view)> log;
	// The present output device with this UID; its UID; its volume snapshot
	// and the restore (defaults: the sound server's, through AudioHardware).
	std::function<std::optional<std::uint32_t>(const std::string &uid)> outputDeviceID;
	std::function<std::optional<std::string>(std::uint32_t id)> deviceUID;
	// Sets back a volume that rose by 0.005 or more since the snapshot and
	// returns the log line to write, if any.
	std::function<std::function<std::optional<std::string>(const std::string &context)>(std::uint32_t deviceID)>
		guardVolume;
	// A loop of the output stopped without being asked (its stream could not
	// start or died); called on the output's queue with the loop key.
	std::function<void(const OutputKey &, const std::string &loopKey)> loopFailed;
	std::chrono::milliseconds idleStop{2000};
	std::chrono::milliseconds delayedVolumeRestore{750};
};

// An output on a playback stream of the sound server (48000 Hz mono).
std::shared_ptr<SoundOutput> makeStreamSoundOutput(OutputKey key, SoundOutputEnvironment environment);

} // namespace rovuzo
