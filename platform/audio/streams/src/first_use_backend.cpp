/*
 * Puts off making the real backend until the first call that needs it, then forwards that call and
 * later ones to the same object. The factory must return a non-null backend, since the result is
 * dereferenced.
 */
#include <rovuzo/platform/audio_stream.h>

#include <mutex>

namespace rovuzo::platform {

namespace {

class FirstUseBackend final : public AudioStreamBackend {
public:
	explicit FirstUseBackend(std::function<std::unique_ptr<AudioStreamBackend>()> make) : make_(std::move(make)) {}

	int open(StreamDirection dir, const std::string &device, StreamFormat format, uint32_t buffer_frames,
		StreamCallbacks callbacks, std::unique_ptr<AudioStream> *out) override
	{
		return backend().open(dir, device, format, buffer_frames, std::move(callbacks), out);
	}
	int listDevices(StreamDirection dir, std::vector<DeviceInfo> *out) override
	{
		return backend().listDevices(dir, out);
	}
	int watchDevices(std::function<void(DeviceChange)> handler) override
	{
		return backend().watchDevices(std::move(handler));
	}

private:
	AudioStreamBackend &backend()
	{
		// Concurrent first callers wait here for one factory run. If the factory throws, the flag
		// stays unset and the next call tries again.
		std::call_once(made_, [this] {
			backend_ = make_();
			// Releases whatever the factory captured.
			make_ = nullptr;
		});
		return *backend_;
	}

	std::function<std::unique_ptr<AudioStreamBackend>()> make_;
	std::once_flag made_;
	std::unique_ptr<AudioStreamBackend> backend_;
};

} // namespace

std::unique_ptr<AudioStreamBackend> makeAudioStreamBackendOnFirstUse(
	std::function<std::unique_ptr<AudioStreamBackend>()> make)
{
	return std::make_unique<FirstUseBackend>(std::move(make));
}

} // namespace rovuzo::platform
