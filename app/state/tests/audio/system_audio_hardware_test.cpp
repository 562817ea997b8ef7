// The application state's hardware view reads the sound-server layer.
#include <rovuzo/app/audio/audio_profile.h>
#include <rovuzo/app/audio/system_audio_hardware.h>
#include <rovuzo/platform/audio_hardware.h>

#include "fake_audio_provider.h"

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

TEST(SystemAudioHardware, ReadsTheSoundServerLayer)
{
	// The provider is process-wide, so it is kept here and put back at the end for later tests.
	auto previous = platform::AudioHardware::provider();
	auto fake = std::make_shared<platform::testing::FakeAudioProvider>();
	fake->devices = {{.id = 7,
		.name = std::string("Headset"),
		.uid = std::string("usb-headset"),
		.inputChannels = true,
		.outputChannels = true,
		.transport = platform::kAudioTransportUSB}};
	// Only the default input is set, so the default output below must come back empty instead of
	// falling back to device 7.
	fake->defaultInput = 7;
	platform::AudioHardware::setProvider(fake);

	auto hw = makeSystemAudioHardware();
	EXPECT_EQ(hw->defaultInputDeviceID(), 7u);
	EXPECT_FALSE(hw->defaultOutputDeviceID());
	EXPECT_EQ(hw->deviceUID(7), "usb-headset");
	// Device 8 is not on the server: its UID is empty and its class is unknown rather than an
	// error.
	EXPECT_FALSE(hw->deviceUID(8));
	EXPECT_EQ(deviceClass(7, *hw), AudioDeviceClass::usb);
	EXPECT_EQ(deviceClass(8, *hw), AudioDeviceClass::unknown);

	platform::AudioHardware::setProvider(previous);
}

} // namespace
} // namespace rovuzo
