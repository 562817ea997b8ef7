// Chooses the sound-server backend of the audio bridge (C++ only). By
// default the bridge opens its device streams on PulseAudio; tests and
// diagnostics can hand it another backend, such as the in-memory fake.
#pragma once

#include <rovuzo/platform/audio_stream.h>

#include <memory>

// Used by the next registration; null goes back to PulseAudio. The running
// registration keeps the backend it started with.
void rovuzo_audio_bridge_use_backend(std::shared_ptr<rovuzo::platform::AudioStreamBackend> backend);
