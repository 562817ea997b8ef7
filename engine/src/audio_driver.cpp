/*
 * Maps an optional driver name to an enum value, ignoring ASCII case and outer spaces. A missing
 * or blank name gives rovuzoBridge and an unknown one audiounit, so callers have no failure to
 * handle.
 */
#include <rovuzo/engine/audio_driver.h>

#include <rovuzo/core/support/ascii.h>

#include <string>

namespace rovuzo {

NativeAudioDriver normalizeAudioDriverName(std::optional<std::string_view> name)
{
	if (!name)
		return NativeAudioDriver::rovuzoBridge;
	const std::string l = asciiLowercased(trimAsciiSpace(*name));
	if (l.empty())
		return NativeAudioDriver::rovuzoBridge;
	if (l == "rovuzo_bridge")
		return NativeAudioDriver::rovuzoBridge;
	if (l == "coreaudio")
		return NativeAudioDriver::coreaudio;
	return NativeAudioDriver::audiounit;
}

} // namespace rovuzo
