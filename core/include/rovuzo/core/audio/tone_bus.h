// The audio bridge's tone bus as the call sounds use it, and the converter
// that brings decoded sound files into its sample format (48000 Hz mono
// signed 16-bit). The native engine supplies both; tests use fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace rovuzo {

class ToneBus {
public:
	virtual ~ToneBus() = default;
	// True while the bus can take tones.
	virtual bool isReady() = 0;
	// Plays the samples (copied) in the slot, replacing the slot's tone. 0
	// with a non-zero *handle, or an error number: 22 bad argument, 40 too
	// long, 35 not running, 5 shutting down, 84 handles exhausted. Its
	// outcomes come back later as tone-delivery events.
	virtual int playTracked(std::uint32_t slot, const std::int16_t *samples, std::uint32_t count, bool loop,
		std::uint64_t *handle, float gain) = 0;
	// Stops the tone when it is still the slot's current one.
	virtual void stopTracked(std::uint32_t slot, std::uint64_t handle) = 0;
	virtual void stopAll() = 0;
};

// Interleaved signed 16-bit frames of 1 or 2 channels at `rate` in, 48000 Hz
// mono out; none when the input cannot be converted.
using MonoResampler = std::function<std::optional<std::vector<std::int16_t>>(
	const std::int16_t *frames, std::uint32_t count, std::uint32_t rate, std::uint32_t channels)>;

} // namespace rovuzo
