// The nine call sounds. A sound's raw value, identifier and file stem are one
// string; its file is the stem, a full stop and one of the sound extensions.
#pragma once

#include <rovuzo/core/support/json.h>

#include <array>
#include <optional>
#include <string_view>

namespace rovuzo {

enum class ThemeSound {
	outgoingStart,
	ringback,
	callConnected,
	callEnded,
	busy,
	congestion,
	incomingRingtone,
	callWaiting,
	dtmf,
};

inline constexpr EnumCase<ThemeSound> kThemeSoundCases[] = {
	{ThemeSound::outgoingStart, "outgoing_start"},
	{ThemeSound::ringback, "ringback"},
	{ThemeSound::callConnected, "call_connected"},
	{ThemeSound::callEnded, "call_ended"},
	{ThemeSound::busy, "busy"},
	{ThemeSound::congestion, "congestion"},
	{ThemeSound::incomingRingtone, "incoming_ringtone"},
	{ThemeSound::callWaiting, "call_waiting"},
	{ThemeSound::dtmf, "dtmf"},
};
inline constexpr EnumTable<ThemeSound> kThemeSounds{kThemeSoundCases};

// Every sound in declaration order (the order the settings list them in).
inline constexpr std::array<ThemeSound, 9> kAllThemeSounds = {ThemeSound::outgoingStart, ThemeSound::ringback,
	ThemeSound::callConnected, ThemeSound::callEnded, ThemeSound::busy, ThemeSound::congestion,
	ThemeSound::incomingRingtone, ThemeSound::callWaiting, ThemeSound::dtmf};

inline std::string_view rawValue(ThemeSound sound)
{
	return kThemeSounds.raw(sound);
}
inline std::string_view filenameStem(ThemeSound sound)
{
	return kThemeSounds.raw(sound);
}
// Exact and case-sensitive.
inline std::optional<ThemeSound> themeSound(std::string_view raw)
{
	return kThemeSounds.fromRaw(raw);
}
std::string_view title(ThemeSound sound);

} // namespace rovuzo
