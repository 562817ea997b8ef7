// Playback and record streams of signed 16-bit interleaved PCM on a sound
// server, for the audio bridge's device thread.
//
// A backend opens streams on a named device (empty: the server's default).
// An open stream calls its render or capture function on the backend's own
// real-time thread with whole buffers; when the device goes away or the
// server stops, the stream calls its failure function once with an error
// number (RV_* values) and delivers nothing more. Results are 0 or an RV_*
// error number.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rovuzo::platform {

enum class StreamDirection { playback, record };

struct StreamFormat {
	uint32_t rate = 0;     // 0: the device's own
	uint32_t channels = 0; // 0: the device's own, at most 2
	bool operator==(const StreamFormat &) const = default;
};

struct StreamCallbacks {
	// Playback: fill `frames` frames at `out` (interleaved).
	std::function<void(int16_t *out, uint32_t frames)> render;
	// Record: `frames` frames were captured at `in` (interleaved).
	std::function<void(const int16_t *in, uint32_t frames)> capture;
	// The stream died (device removed: RV_ENODEV; server lost: RV_EPIPE;
	// other stream failure: RV_EIO). Called at most once.
	std::function<void(int error)> failed;
};

class AudioStream {
public:
	virtual ~AudioStream() = default; // stops the stream; no callback runs after
	virtual StreamDirection direction() const = 0;
	// The format the device runs at (its own rate and channel count when the
	// open asked for rate 0 / channels 0).
	virtual StreamFormat format() const = 0;
	// The device the stream is on, as the server names it.
	virtual std::string device() const = 0;
};

// A device of one direction as the server lists it.
struct DeviceInfo {
	std::string name;        // the server's identifier
	std::string description; // the name shown to users
	bool is_default = false;
	StreamFormat format;    // the device's own rate and channel count
	uint32_t transport = 0; // 0 other, 1 built-in, 2 USB, 3 Bluetooth, 4 virtual
};

enum class DeviceChange { default_input, default_output, device_list };

// The description of an error number that open or a failure function gives
// ("Broken pipe" for RV_EPIPE, ...); "error N" for one it never gives.
std::string streamErrorText(int error);

class AudioStreamBackend {
public:
	virtual ~AudioStreamBackend() = default;
	// Opens and starts a stream. `format` fields that are 0 take the device's
	// own rate or channel count (channels capped at 2). `buffer_frames` is the
	// wanted callback size. RV_EINVAL for a missing render/capture function
	// or more than 2 channels; RV_ENODEV when the named device does not exist;
	// RV_EPIPE when the server cannot be reached; RV_ETIMEDOUT when it does
	// not answer within a second; RV_EIO when the server refused the stream.
	virtual int open(StreamDirection dir, const std::string &device, StreamFormat format, uint32_t buffer_frames,
		StreamCallbacks callbacks, std::unique_ptr<AudioStream> *out) = 0;
	// Devices of a direction. 0; RV_EPIPE when the server cannot be reached;
	// RV_ETIMEDOUT when it does not answer within a second.
	virtual int listDevices(StreamDirection dir, std::vector<DeviceInfo> *out) = 0;
	// Calls `handler` on the backend's own thread for every change of a
	// default device, every device added or removed, and once with
	// device_list when the server comes back after it was lost. An empty
	// function stops the watch; on return the old handler is not running.
	// 0; RV_EPIPE or RV_ETIMEDOUT when the server cannot be reached or does
	// not answer now (the watch stays and starts when the server comes).
	virtual int watchDevices(std::function<void(DeviceChange)> handler) = 0;
};

// PulseAudio (also PipeWire's PulseAudio server). Connects lazily at the
// first open and reconnects after the server was lost.
std::unique_ptr<AudioStreamBackend> makePulseAudioStreamBackend(std::string client_name);

// A backend that `make` gives on the first open, device list or watch (from
// whichever thread comes first), so that one set up early starts no thread
// and loads no library until it is used.
std::unique_ptr<AudioStreamBackend> makeAudioStreamBackendOnFirstUse(
	std::function<std::unique_ptr<AudioStreamBackend>()> make);

} // namespace rovuzo::platform
