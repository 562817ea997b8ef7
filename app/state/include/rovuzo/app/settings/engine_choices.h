// The engine setting choices read from outside text.
#pragma once

#include <rovuzo/app/settings/settings_values.h>

#include <optional>
#include <string_view>

namespace rovuzo {

// The audio backend an environment value names: blanks trimmed, letter case
// ignored; no or blank text and "rovuzo_bridge" give the audio bridge,
// "coreaudio" the audio-queue backend, anything else the output-unit backend.
// (The engine reads the variable with the same rule.)
EngineAudioDriver engineAudioDriverNormalizing(std::optional<std::string_view> text);

} // namespace rovuzo
