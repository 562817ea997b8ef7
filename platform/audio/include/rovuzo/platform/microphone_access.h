// Whether the sound server lets this process record: the stand-in for the
// operating system's microphone authorisation. Recording is allowed unless
// the server refuses it, either the connection (access denied) or a record
// stream on its default source.
#pragma once

#include <chrono>
#include <string>

namespace rovuzo::platform {

// The authorisation numbers of the application state: 2 denied, 3 authorised.
inline constexpr int kMicrophoneAccessDenied = 2;
inline constexpr int kMicrophoneAccessAuthorized = 3;

struct MicrophoneProbeOptions {
	// The server; empty for the default (PULSE_SERVER, the runtime folder, ...).
	std::string server{};
	// How long the probe waits for the server before it gives up (and
	// counts recording as allowed).
	std::chrono::milliseconds timeout{1000};
};

// Connects, opens a record stream on the default source and closes it again.
// Denied only when the server answered "access denied"; a missing server or
// source, or a slow one, is not a refusal. Blocks for at most the timeout,
// and no more than briefly once a wait for the server ran out anywhere in the
// process (a server that does not answer the probe counts as such a wait;
// see pulse_server_silence.h); callable from any thread.
int probeMicrophoneAuthorization(const MicrophoneProbeOptions &options = {});

} // namespace rovuzo::platform
