// The native audio bridge's tone bus and capture converter behind the call
// sounds' interfaces.
#pragma once

#include <rovuzo/core/audio/tone_bus.h>

#include <memory>

namespace rovuzo {

// The process's one tone bus.
std::shared_ptr<ToneBus> makeNativeToneBus();
// Converts with the bridge's own capture converter.
MonoResampler nativeMonoResampler();

} // namespace rovuzo
