/*
 * Puts the AudioHardwareView interface over the platform's static audio functions, so that code
 * can depend on the interface instead of the hardware. The adapter holds no state, and its methods
 * pass their arguments and results straight through.
 */
#include <rovuzo/app/audio/system_audio_hardware.h>

#include <rovuzo/platform/audio_hardware.h>

namespace rovuzo {

namespace {

class SystemAudioHardware final : public AudioHardwareView {
public:
	std::optional<std::uint32_t> defaultInputDeviceID() const override
	{
		return platform::AudioHardware::defaultInputDeviceID();
	}
	std::optional<std::uint32_t> defaultOutputDeviceID() const override
	{
		return platform::AudioHardware::defaultOutputDeviceID();
	}
	std::optional<std::string> deviceUID(std::uint32_t deviceID) const override
	{
		return platform::AudioHardware::deviceUID(deviceID);
	}
	std::optional<std::uint32_t> transportType(std::uint32_t deviceID) const override
	{
		return platform::AudioHardware::transportType(deviceID);
	}
	std::string transportTypeLabel(std::uint32_t transportType) const override
	{
		return platform::AudioHardware::transportTypeLabel(transportType);
	}
};

} // namespace

std::shared_ptr<const AudioHardwareView> makeSystemAudioHardware(std::shared_ptr<const MainQueue> main)
{
	// The queue is set on the platform class itself, not on the returned object, so it applies to
	// other users of that class too. A null queue leaves the current setting untouched.
	if (main)
		platform::AudioHardware::setMainQueue(std::move(main));
	return std::make_shared<SystemAudioHardware>();
}

} // namespace rovuzo
