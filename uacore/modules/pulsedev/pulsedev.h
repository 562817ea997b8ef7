// The stream backend of the "coreaudio" and "audiounit" device modules.
#pragma once

#include <memory>

namespace rovuzo::platform {
class AudioStreamBackend;
}

// Devices are listed and opened on `backend` from now on (tests give a fake
// one); null goes back to the sound server. Call it while no device of the
// modules is open.
void pulsedev_use_backend(std::unique_ptr<rovuzo::platform::AudioStreamBackend> backend);
