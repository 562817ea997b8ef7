// Whether the process's sound server stopped answering, shared by every
// PulseAudio client of the process (device providers and stream backends), so
// that a stopped server costs one full wait, not one per caller.
//
// After a wait for the server ran out, `markPulseServerSilent(true)`; from then
// on `pulseServerWait(full)` gives one caller a second `kPulseSilentProbe` (to
// find out whether the server answers again) and every other caller no wait at
// all, until a wait succeeds and `markPulseServerSilent(false)`. Thread-safe.
#pragma once

#include <chrono>

namespace rovuzo::platform {

inline constexpr std::chrono::milliseconds kPulseSilentProbe{50};
inline constexpr std::chrono::milliseconds kPulseSilentProbeEvery{1000};

// How long a caller may wait for the server now: `full` while it answers.
std::chrono::milliseconds pulseServerWait(std::chrono::milliseconds full);
void markPulseServerSilent(bool silent);
bool pulseServerSilent();

} // namespace rovuzo::platform
