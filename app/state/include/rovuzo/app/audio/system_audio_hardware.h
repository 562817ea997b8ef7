// The application state's view of the audio hardware, served by the sound
// server layer.
#pragma once

#include <rovuzo/core/support/dispatch.h>

#include <rovuzo/app/audio/audio_hardware_view.h>

#include <memory>

namespace rovuzo {

// `main`: the application's main queue; the audio layer's slow-read reports
// take its thread as the main thread (none: no read is reported).
std::shared_ptr<const AudioHardwareView> makeSystemAudioHardware(std::shared_ptr<const MainQueue> main = nullptr);

} // namespace rovuzo
