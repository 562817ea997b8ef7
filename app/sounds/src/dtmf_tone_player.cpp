/*
 * Turns a dialled key into a short dual tone at 48000 Hz and plays it on the tone bus, or on a
 * device output when the bus cannot take it. Both ways compute the samples afresh from the key's
 * frequency pair. Outputs are kept by key, opened on first use and dropped on reset. A tone the
 * bus accepted comes back here only through the fallback handed to the sound manager.
 */
#include <rovuzo/sounds/dtmf_tone_player.h>

#include <rovuzo/core/audio/tone_bus.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>

namespace rovuzo {

// Only the first character counts, in either case. Its row and column pick the two frequencies:
// "5" is at row 1, column 1, so 770 and 1336 Hz.
std::optional<std::pair<int, int>> dtmfFrequencies(std::string_view digit)
{
	if (digit.empty())
		return std::nullopt;
	static constexpr int low[] = {697, 770, 852, 941};
	static constexpr int high[] = {1209, 1336, 1477, 1633};
	static constexpr const char *rows[] = {"123A", "456B", "789C", "*0#D"};
	const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(digit.front())));
	for (int r = 0; r < 4; ++r)
		for (int col = 0; col < 4; ++col)
			if (rows[r][col] == c)
				return std::pair{low[r], high[col]};
	return std::nullopt;
}

double dtmfToneValue(std::pair<int, int> pair, std::uint32_t i)
{
	const double t = i / 48000.0;
	// Ramps of 240 samples (5 ms) at both ends avoid clicks: sample 120 has half the level, sample
	// 4799 has 1/240.
	double envelope = 1.0;
	if (i <= 239)
		envelope = i / 240.0;
	else if (i >= 4561)
		envelope = (4800.0 - i) / 240.0;
	const double twoPi = 2 * std::numbers::pi;
	return (std::sin(twoPi * pair.first * t) + std::sin(twoPi * pair.second * t)) * 0.5 * 0.18 * envelope;
}

std::vector<std::int16_t> dtmfToneSamples(std::pair<int, int> pair)
{
	std::vector<std::int16_t> out(kDTMFToneSamples);
	for (std::uint32_t i = 0; i < kDTMFToneSamples; ++i) {
		const double v = std::clamp(dtmfToneValue(pair, i) * 32767.0, -32768.0, 32767.0);
		out[i] = static_cast<std::int16_t>(std::trunc(v));
	}
	return out;
}

std::shared_ptr<DTMFTonePlayer> DTMFTonePlayer::create(Dependencies deps)
{
	return std::shared_ptr<DTMFTonePlayer>(new DTMFTonePlayer(std::move(deps)));
}

void DTMFTonePlayer::play(const std::string &digit, std::optional<std::uint32_t> outputDevice, bool force)
{
	const auto pair = dtmfFrequencies(digit);
	if (!pair)
		return;
	const auto samples = dtmfToneSamples(*pair);
	auto &sounds = *deps_.sounds;
	ToneBus *bus = sounds.bus();
	const bool tryBus = bus && sounds.soundsEnabled() && (force || bus->isReady());
	if (tryBus) {
		constexpr std::uint32_t slot = 3;
		if (auto request = sounds.beginRequest(slot)) {
			std::uint64_t handle = 0;
			const int err = bus->playTracked(slot, samples.data(), kDTMFToneSamples, false, &handle, 1.0f);
			if (err == 0 && handle != 0) {
				// The binding outlives this call, so it holds the player weakly and does nothing
				// once the player is gone.
				std::weak_ptr<DTMFTonePlayer> weak = weak_from_this();
				SoundManager::DtmfBinding binding{*request, [weak, digit, outputDevice] {
									  if (auto self = weak.lock())
										  self->playLocally(
											  digit, outputDevice);
								  }};
				// The bus has already accepted the tone, so one the tracker refuses is stopped
				// again; no local tone replaces it.
				if (!sounds.registerDtmfTone({slot, handle}, std::move(binding)))
					bus->stopTracked(slot, handle);
				return;
			}
		}
	}
	playLocally(digit, outputDevice);
}

void DTMFTonePlayer::playLocally(const std::string &digit, std::optional<std::uint32_t> outputDevice)
{
	const OutputKey key = deps_.sounds->outputKey(outputDevice);
	auto it = outputs_.find(key);
	if (it == outputs_.end()) {
		auto output = deps_.makeOutput ? deps_.makeOutput(key) : nullptr;
		if (!output)
			return;
		it = outputs_.emplace(key, std::move(output)).first;
	}
	const auto pair = dtmfFrequencies(digit);
	if (!pair)
		return;
	auto samples = std::make_shared<const std::vector<std::int16_t>>(dtmfToneSamples(*pair));
	it->second->playSamples(std::move(samples), 1.0f);
}

void DTMFTonePlayer::resetOutputs(const std::string &reason)
{
	if (deps_.log)
		deps_.log("DTMFTonePlayer reset outputs (" + reason + ")");
	// Cancelled before the outputs close, so that a late bus failure does not open a new output
	// for an old key.
	deps_.sounds->invalidateBridgeTones(3, std::string("dtmf-reset"));
	for (const auto &[key, output] : outputs_)
		output->shutDown();
	outputs_.clear();
}

} // namespace rovuzo
