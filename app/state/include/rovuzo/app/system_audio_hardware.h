// The application state's view of the audio hardware, served by the sound
// server layer.
#pragma once

#include <rovuzo/app/audio_hardware.h>

#include <memory>

namespace rovuzo {

std::shared_ptr<const AudioHardware> makeSystemAudioHardware();

} // namespace rovuzo
