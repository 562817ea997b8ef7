/*
 * Maps an optional driver name to an engine audio driver after trimming it and lowering its ASCII
 * letters, so " CoreAudio " selects coreaudio. A missing or blank name gives the bridge.
 */
#include <rovuzo/app/settings/engine_choices.h>

#include <rovuzo/core/support/ascii.h>

#include <string>

namespace rovuzo {

EngineAudioDriver engineAudioDriverNormalizing(std::optional<std::string_view> text)
{
	if (!text)
		return EngineAudioDriver::rovuzoBridge;
	const std::string lower = asciiLowercased(trimAsciiSpace(*text));
	if (lower.empty() || lower == "rovuzo_bridge")
		return EngineAudioDriver::rovuzoBridge;
	if (lower == "coreaudio")
		return EngineAudioDriver::coreaudio;
	// Every other non-empty name ends here, unknown ones included, so a misspelt name does not
	// give the bridge.
	return EngineAudioDriver::audiounit;
}

} // namespace rovuzo
