// One audio device as the rest of the system sees it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace rovuzo {

struct SoundDevice {
	std::int64_t id = 0;              // the audio system's device id
	std::string name{};               // the device's name
	bool canRecord = false;           // has at least one input channel
	bool canPlayback = false;         // has at least one output channel
	std::optional<std::string> uid{}; // stable UID, absent when none is given

	bool operator==(const SoundDevice &) const = default;
};

} // namespace rovuzo
