// The key-tone player: a DTMF key's dual tone (0.1 s, 5 ms ramps, peak 0.18)
// on the tone bus's keypad slot, or on a sound output of its own per device
// when the bus is not used or loses the tone. Main thread only.
#pragma once

#include <rovuzo/sounds/sound_manager.h>
#include <rovuzo/sounds/sound_player.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rovuzo {

// The low and high frequency (Hz) of a key: its first character, letters in
// any case; none for other keys and empty text.
std::optional<std::pair<int, int>> dtmfFrequencies(std::string_view digit);

inline constexpr std::uint32_t kDTMFToneSamples = 4800;
// The tone's value at sample i (0 to 4799), full scale 1.
double dtmfToneValue(std::pair<int, int> pair, std::uint32_t i);
// The bus form: scaled by 32767 and truncated toward zero.
std::vector<std::int16_t> dtmfToneSamples(std::pair<int, int> pair);

class DTMFTonePlayer final : public KeyTonePlayer, public std::enable_shared_from_this<DTMFTonePlayer> {
public:
	struct Dependencies {
		std::shared_ptr<SoundManager> sounds;
		std::function<void(std::string_view)> log;
		// Creates the local output of a key (none: nothing plays locally).
		std::function<std::shared_ptr<SoundOutput>(const OutputKey &)> makeOutput;
	};
	static std::shared_ptr<DTMFTonePlayer> create(Dependencies deps);

	void play(const std::string &digit, std::optional<std::uint32_t> outputDevice, bool force) override;
	void playLocally(const std::string &digit, std::optional<std::uint32_t> outputDevice) override;
	void resetOutputs(const std::string &reason) override;

	std::size_t outputCount() const { return outputs_.size(); }

private:
	explicit DTMFTonePlayer(Dependencies deps) : deps_(std::move(deps)) {}

	Dependencies deps_;
	std::map<OutputKey, std::shared_ptr<SoundOutput>> outputs_;
};

} // namespace rovuzo
