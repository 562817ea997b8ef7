// What of the program's own diagnostics may be written to disk: free-text
// redaction, event redaction and per-run fingerprints. Pure functions, safe to
// call from any thread; none of them fails or writes anywhere.
#pragma once

#include <rovuzo/core/diagnostics/diagnostic_event.h>

#include <string>
#include <string_view>

namespace rovuzo::SipDiagnosticPrivacy {

inline constexpr std::string_view redactionMarker = "[REDACTED]";
inline constexpr std::string_view sipBodyRedactionMarker = "[SIP BODY REDACTED]";
inline constexpr std::string_view truncationMarker = "[TRUNCATED]";
inline constexpr std::string_view unrecognizedValue = "unrecognized";
inline constexpr std::size_t maximumCharacters = 4096;

// Removes private-key blocks, replaces SIP message bodies, hides passwords,
// keys, tokens and authentication header values, and cuts the result to 4096
// characters followed by "[TRUNCATED]".
std::string redact(std::string_view text);

// Operational events keep only allow-listed vocabulary, fingerprints in place
// of identifiers and no message; debug events have their free text redacted.
SipDiagnosticEvent redact(const SipDiagnosticEvent &event);

// kind + "." + a keyed 64-bit hash in lower-case hex of the redacted value.
// Equal values give equal fingerprints within one run and different ones in
// the next.
std::string fingerprint(std::string_view kind, std::string_view value);
std::string endpointFingerprint(std::string_view value);
std::string profileFingerprint(std::string_view value);
std::string deviceFingerprint(std::string_view value);

} // namespace rovuzo::SipDiagnosticPrivacy
