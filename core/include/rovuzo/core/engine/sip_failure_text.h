// Registration failures the user can fix in the settings, and the texts that
// explain them: a server or proxy that cannot be found, and a TLS server
// certificate that was not trusted. Pure functions, safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <rovuzo/core/engine/sip_account.h>

namespace rovuzo {

// Where the status and reason of a failure came from. A server's response
// carries the server's own reason phrase, which proves nothing about what
// happened on this host.
enum class SipFailureOrigin {
	unknown,        // not known; only a status of 0 (no response) is taken as local
	localError,     // the engine's own error text (a transport or TLS failure here)
	serverResponse, // the status and reason phrase of a SIP response
};

namespace ServerNotFound {

// Status 500 whose reason holds "Destination address required" (any letter case).
bool isNotFound(int statusCode, std::string_view reason);

// "Proxy <host> not found. …" for a custom proxy with a host (taken from the
// line's proxy text), else "Server <domain> not found. …"; with customDNS
// (the stack uses its own DNS servers) the DNS sentence is appended.
std::string statusText(std::string_view domain, SipProxyMode proxyMode, std::string_view proxyText, bool customDNS);

// The bare host of a proxy text: no angle brackets, scheme, user part,
// parameters, port or IPv6 brackets.
std::string proxyHost(std::string_view proxyText);

} // namespace ServerNotFound

namespace TLSCertificateRefusal {

// Certificate checks cannot be turned off in this build; a server the user
// trusts is reached by pinning its certificate on the line, in the window
// that edits lines.
inline constexpr std::string_view statusText =
	"Server certificate not trusted. If you trust this server, pin its certificate: enter its SHA-256 "
	"fingerprint under Server certificate on the line in Settings, Accounts, then choose Save & Register.";

// A TLS line whose failure reason holds "Permission denied" (any letter case),
// with status 0 or 300 and above. The text advises loosening certificate checks,
// so a reason phrase a server sent never qualifies on its own: with
// `serverResponse` the answer is false, and with `unknown` only status 0
// (which no SIP response carries) counts.
bool isRefusal(int statusCode, std::string_view reason, SipTransport transport,
	SipFailureOrigin origin = SipFailureOrigin::unknown);

} // namespace TLSCertificateRefusal

// The text to show as a line's registration status for a failure the user can
// fix in the settings, or none: the not-found text first, then the
// certificate text. customDNS is true when the stack uses its own DNS servers.
std::optional<std::string> registrationFailureText(int statusCode, std::string_view reason, const SipAccount &line,
	bool customDNS, SipFailureOrigin origin = SipFailureOrigin::unknown);

} // namespace rovuzo
