/*
 * Maps a theme sound to its fixed English label through a switch; the views point at string
 * literals, so they stay valid for the whole run.
 */
#include <rovuzo/common/theme_sound.h>

namespace rovuzo {

std::string_view title(ThemeSound sound)
{
	switch (sound) {
	case ThemeSound::outgoingStart:
		return "Outgoing call start";
	case ThemeSound::ringback:
		return "Ringback";
	case ThemeSound::callConnected:
		return "Call connected";
	case ThemeSound::callEnded:
		return "Call ended";
	case ThemeSound::busy:
		return "Busy tone";
	case ThemeSound::congestion:
		return "Congestion tone";
	case ThemeSound::incomingRingtone:
		return "Incoming ringtone";
	case ThemeSound::callWaiting:
		return "Call waiting";
	case ThemeSound::dtmf:
		return "DTMF (mask sound)";
	}
	// A value that matches no case gets an empty view.
	return {};
}

} // namespace rovuzo
