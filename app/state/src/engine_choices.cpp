/*
 * Maps an optional, loosely typed driver name to an engine audio driver, ignoring case and
 * surrounding white space. Absent or blank text selects the bridge, while unrecognized text
 * selects audiounit.
 */
#include <rovuzo/app/engine_choices.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace rovuzo {

EngineAudioDriver engineAudioDriverNormalizing(std::optional<std::string_view> text)
{
	if (!text)
		return EngineAudioDriver::rovuzoBridge;
	std::string_view t = *text;
	// The cast is needed because std::isspace is undefined for negative char values.
	auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
	while (!t.empty() && blank(t.front()))
		t.remove_prefix(1);
	while (!t.empty() && blank(t.back()))
		t.remove_suffix(1);
	std::string lower(t);
	std::transform(
		lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
	if (lower.empty() || lower == "rovuzo_bridge")
		return EngineAudioDriver::rovuzoBridge;
	if (lower == "coreaudio")
		return EngineAudioDriver::coreaudio;
	return EngineAudioDriver::audiounit;
}

} // namespace rovuzo
