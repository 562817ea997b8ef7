// An in-memory stream backend for failure paths a sound server cannot be
// made to give: opens fail with a chosen error, streams are driven by hand
// and can be failed at any time. Thread-safe.
#pragma once

#include <rovuzo/platform/audio_stream.h>

#include <map>
#include <mutex>
#include <vector>

namespace rovuzo::platform {

class FakeAudioStreamBackend final : public AudioStreamBackend {
public:
	// Devices that exist, with their own format; "" is the default device.
	// Adding or removing one reports a device-list change to the watcher.
	void addDevice(const std::string &name, StreamFormat format, uint32_t transport = 0);
	void removeDevice(const std::string &name); // fails its open streams with RV_ENODEV
	// Reports a change to the watcher, as a server would.
	void notify(DeviceChange change);
	// The next `count` opens in `dir` fail with `error` (after argument checks).
	void failNextOpens(StreamDirection dir, int error, int count = 1);
	// Fails every open stream (a lost server: RV_EPIPE).
	void failAll(int error);

	// Runs one callback of `frames` frames on every open stream of `dir`:
	// playback streams render into `played` (appended), record streams are
	// given `captured` (repeated to `frames` frames when shorter).
	void drive(StreamDirection dir, uint32_t frames, std::vector<int16_t> *played = nullptr,
		const std::vector<int16_t> &captured = {});

	int openCount(StreamDirection dir) const;
	// Wanted callback size of the last open of `dir`.
	uint32_t lastBufferFrames(StreamDirection dir) const;
	int opensAttempted() const;

	int open(StreamDirection dir, const std::string &device, StreamFormat format, uint32_t buffer_frames,
		StreamCallbacks callbacks, std::unique_ptr<AudioStream> *out) override;
	int listDevices(StreamDirection dir, std::vector<DeviceInfo> *out) override;
	int watchDevices(std::function<void(DeviceChange)> handler) override;

	struct Stream;

private:
	friend struct Stream;
	void forget(Stream *s);

	mutable std::recursive_mutex mutex_;
	std::map<std::string, std::pair<StreamFormat, uint32_t>> devices_; // format, transport
	std::mutex watch_mutex_;                                           // held while the watcher runs
	std::function<void(DeviceChange)> watcher_;
	std::map<StreamDirection, uint32_t> buffer_frames_;
	std::map<StreamDirection, std::pair<int, int>> fail_next_; // error, count
	std::vector<Stream *> streams_;
	int attempts_ = 0;
};

} // namespace rovuzo::platform
