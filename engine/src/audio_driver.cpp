#include <rovuzo/engine/audio_driver.h>

#include <cctype>
#include <string>

namespace rovuzo {

NativeAudioDriver normalizeAudioDriverName(std::optional<std::string_view> name)
{
	if (!name)
		return NativeAudioDriver::rovuzoBridge;
	std::string_view s = *name;
	auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
	while (!s.empty() && space(s.front()))
		s.remove_prefix(1);
	while (!s.empty() && space(s.back()))
		s.remove_suffix(1);
	if (s.empty())
		return NativeAudioDriver::rovuzoBridge;
	std::string l;
	for (char c : s)
		l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	if (l == "rovuzo_bridge")
		return NativeAudioDriver::rovuzoBridge;
	if (l == "coreaudio")
		return NativeAudioDriver::coreaudio;
	return NativeAudioDriver::audiounit;
}

} // namespace rovuzo
