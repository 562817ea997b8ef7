// The audio driver named by a text (the ROVUZO_ENGINE_AUDIO_DRIVER value), as
// the native engine reads it: white space at both ends is ignored and letter
// case does not matter; no text or a blank one names the audio bridge, and a
// name the engine does not know names the audio unit driver.
#pragma once

#include <optional>
#include <string_view>

namespace rovuzo {

// The native engine's driver codes.
enum class NativeAudioDriver : int {
	audiounit = 0,
	coreaudio = 1,
	rovuzoBridge = 2,
};

NativeAudioDriver normalizeAudioDriverName(std::optional<std::string_view> name);

} // namespace rovuzo
