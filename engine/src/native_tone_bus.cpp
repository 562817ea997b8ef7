/*
 * Connects two engine abstractions to the C audio shim. Tone playback goes through a stateless
 * forwarding object, so slots and handles are tracked on the C side. Resampling is a captureless
 * callable that takes one buffer through size query, initialize, process and dispose, and reports
 * failure as nullopt.
 */
#include <rovuzo/engine/native_tone_bus.h>

#include <shim/audio_capture_converter.h>
#include <shim/audio_tone_bus.h>

namespace rovuzo {

namespace {

class NativeToneBus final : public ToneBus {
public:
	bool isReady() override { return rovuzo_audio_tone_bus_is_ready() != 0; }
	int playTracked(std::uint32_t slot, const std::int16_t *samples, std::uint32_t count, bool loop,
		std::uint64_t *handle, float gain) override
	{
		return rovuzo_audio_tone_bus_play_tracked(slot, samples, count, loop ? 1 : 0, handle, gain);
	}
	void stopTracked(std::uint32_t slot, std::uint64_t handle) override
	{
		(void)rovuzo_audio_tone_bus_stop_tracked(static_cast<std::int32_t>(slot), handle);
	}
	void stopAll() override { (void)rovuzo_audio_tone_bus_stop_all(); }
};

} // namespace

std::shared_ptr<ToneBus> makeNativeToneBus()
{
	return std::make_shared<NativeToneBus>();
}

MonoResampler nativeMonoResampler()
{
	return [](const std::int16_t *frames, std::uint32_t count, std::uint32_t rate,
		       std::uint32_t channels) -> std::optional<std::vector<std::int16_t>> {
		const std::uint32_t capacity = rovuzo_audio_capture_converter_output_capacity(count, rate, channels);
		if (!frames || capacity == 0)
			return std::nullopt;
		// The converter is local to one call, so the callable itself carries no conversion state
		// from one buffer to the next.
		rovuzo_audio_capture_converter cc{};
		if (rovuzo_audio_capture_converter_initialize(&cc, rate, channels) != 0)
			return std::nullopt;
		std::vector<std::int16_t> out(capacity);
		std::uint32_t produced = 0;
		const int err =
			rovuzo_audio_capture_converter_process(&cc, frames, count, out.data(), capacity, &produced);
		// Dispose comes before the error check so that a failed conversion releases the converter
		// too.
		rovuzo_audio_capture_converter_dispose(&cc);
		if (err != 0)
			return std::nullopt;
		// The vector was zero-filled to full capacity; trimming it to produced drops the tail that
		// holds no converted samples.
		out.resize(produced);
		return out;
	};
}

} // namespace rovuzo
