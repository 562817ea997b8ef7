// Call links (tel:, sip:, sips:, callto:) handed over by the desktop: their
// scheme, the SIP capture they ask for and the dial target they leave once
// cleaned. Pure functions, any thread.
#pragma once

#include <rovuzo/core/diagnostics/sip_trace_frame.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace rovuzo {

// The call-link schemes, in the order every list of them uses.
inline constexpr std::array<std::string_view, 4> callLinkSchemes{"tel", "sip", "sips", "callto"};

// The lower-cased scheme of a link: letters first, then letters, digits,
// "+", "-" or "."; none when the text has no such scheme before a ":".
std::optional<std::string> linkScheme(std::string_view link);
bool isCallLinkScheme(std::string_view lowerCasedScheme);

// The capture a link asks for: the first query item named "sipCapture" or
// "sip_capture" (any letter case) arms one; a value starting with "headers"
// or "full" picks that content mode, any other value (or none) the default.
// None without such an item.
std::optional<SipCaptureContentMode> sipCaptureMode(std::string_view link, SipCaptureContentMode defaultMode);

// What is left of a link for the dial field. A link is outside input: its
// query (URI headers) and fragment go, a sip/sips/callto address loses its
// "maddr" parameter, and a host other than the line's domain (compared
// without port and letter case) is dropped together with its parameters,
// leaving the user part for the line's own domain.
struct CleanedCallLink {
	std::string target; // empty when nothing is left
	bool droppedHost = false;
	bool droppedMaddr = false;
	bool droppedHeaders = false; // query items other than the capture option
};
CleanedCallLink cleanCallLink(std::string_view link, std::string_view lineDomain);

} // namespace rovuzo
