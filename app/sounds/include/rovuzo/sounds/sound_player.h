// What the application state asks of the call sounds: the sound manager's
// one-shots, loops, local playback and reset, and the key-tone player.
// Output devices are device ids; absent means the system default output.
#pragma once

#include <rovuzo/common/theme_sound.h>
#include <rovuzo/core/audio/tone_delivery.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace rovuzo {

class CallSoundPlayer {
public:
	virtual ~CallSoundPlayer() = default;
	// The master switch of all playback.
	virtual void setSoundsEnabled(bool enabled) = 0;
	// The sound's file in the user's folder or the bundle (no generated tone).
	virtual std::optional<std::filesystem::path> soundURL(ThemeSound sound) = 0;
	// Once on the tone bus (forced: even when it does not report ready), else
	// on the device's own output.
	virtual void playOneShot(
		ThemeSound sound, std::optional<std::uint32_t> outputDevice, bool force, float volume = 1.0f) = 0;
	// Once on the device's own output; false when sounds are off or the sound has no file.
	virtual bool playLocally(ThemeSound sound, std::optional<std::uint32_t> outputDevice, float volume) = 0;
	// Loops under the key on the tone bus, else on the device's output; the
	// same sound, device and volume again change nothing.
	virtual void startBridgeLoop(ThemeSound sound, const std::string &key,
		std::optional<std::uint32_t> outputDevice, bool force, float volume) = 0;
	virtual void startLoop(
		ThemeSound sound, const std::string &key, std::optional<std::uint32_t> outputDevice, float volume) = 0;
	virtual void stopLoop(const std::string &key) = 0;
	virtual void stopAllLoops() = 0;
	virtual void stopOneShotTones() = 0;
	virtual void handleToneDelivery(const AudioToneDeliveryEvent &event) = 0;
	virtual void resetOutputs(const std::string &reason) = 0;
	// Called on the main queue with the loop key when a device loop stopped by
	// itself; the loop's destination is already forgotten, so starting the
	// loop again opens its output anew.
	virtual void setLoopFailureHandler(std::function<void(const std::string &key)> handler) = 0;
};

class KeyTonePlayer {
public:
	virtual ~KeyTonePlayer() = default;
	// The key's dual tone on the tone bus (forced: even when it does not
	// report ready), else on the device's own output. Unknown keys play nothing.
	virtual void play(const std::string &digit, std::optional<std::uint32_t> outputDevice, bool force) = 0;
	virtual void playLocally(const std::string &digit, std::optional<std::uint32_t> outputDevice) = 0;
	virtual void resetOutputs(const std::string &reason) = 0;
};

} // namespace rovuzo
