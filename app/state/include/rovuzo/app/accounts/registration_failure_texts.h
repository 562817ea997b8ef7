// The words a line's failed registration is shown in, wherever a line's
// state is shown (the main window's header, the account settings): what
// went wrong and with which server, not the bare status and reason.
#pragma once

#include <rovuzo/core/engine/sip_account.h>
#include <rovuzo/core/engine/sip_failure_text.h>

#include <optional>
#include <string>
#include <string_view>

namespace rovuzo {

// The line as the user named it: its trimmed name, else its domain, else
// "this line".
std::string registrationLineName(const SipAccount &line);

// The server a line registers with: its custom proxy (host and port, no
// scheme, user or parameters) when it has one, else its trimmed domain.
std::string registrationServerText(const SipAccount &line);

// The words for a failed registration of `line`, first match:
// - server not found (name lookup failed): the not-found text;
// - a refused TLS server certificate: the certificate text;
// - 401 or 407 from the server: "Wrong user name or password for <line>";
// - 403 from the server: "<server> refused <line>. Check the user name and password.";
// - 408, or the engine's own time-out: "No answer from <server> over <transport>";
// - the engine's own refused connection: "<server> refused the connection over <transport>".
// None for anything else (the status and reason are shown then). customDNS
// is true when the stack uses its own DNS servers.
std::optional<std::string> registrationFailureWords(
	const SipAccount &line, int statusCode, std::string_view reason, SipFailureOrigin origin, bool customDNS);

// The words for a line the server refused (401 or 407) while it had no
// password because its stored one could not be read from the keyring:
// "Rovuzo could not read the password of <line> from the keyring (<why>)".
std::string keyringReadFailureWords(const SipAccount &line, std::string_view why);

} // namespace rovuzo
