// Building blocks of the privacy redaction, exposed for tests and benchmarks.
// Callers use privacy.h.
#pragma once

#include <rovuzo/core/support/siphash.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace rovuzo::privacy_detail {

// The per-line replacement rules, in the order the redaction applies them.
// Each matches case-insensitively within one line and replaces every match:
//   uriPassword      "sip:user:PASSWORD@"          -> "sip:user:[REDACTED]@"
//   inlineKey        "inline:KEY"                  -> "inline:[REDACTED]"
//   namedSecret      "password=VALUE" (and pwd, ice-pwd, private-key, access/refresh token)
//   bearer           "Bearer TOKEN"
//   authorizationHeader, authenticationChallengeHeader, icePasswordAttribute,
//   keyManagementAttribute: the whole value of the line after "name:"
//   credentialParameter: any key ending in password, passwd, passphrase, pwd,
//                    secret, token, credential(s) or private key, or a "pass" key
//                    (pass, auth_pass, uas_pass, stunpass): ";auth_pass=VALUE",
//                    "turn_password: VALUE", "\"secret\":\"VALUE\"", and an INI
//                    line "password = VALUE WITH SPACES" up to its end.
enum class LinePattern {
	authorizationHeader,
	authenticationChallengeHeader,
	icePasswordAttribute,
	keyManagementAttribute,
	uriPassword,
	inlineKey,
	namedSecret,
	bearer,
	credentialParameter,
};

inline constexpr LinePattern kLinePatternOrder[] = {
	LinePattern::authorizationHeader,
	LinePattern::authenticationChallengeHeader,
	LinePattern::icePasswordAttribute,
	LinePattern::keyManagementAttribute,
	LinePattern::uriPassword,
	LinePattern::inlineKey,
	LinePattern::namedSecret,
	LinePattern::bearer,
	LinePattern::credentialParameter,
};

// True when the pattern matches anywhere in `line`.
bool lineMatches(LinePattern pattern, std::string_view line);

// Replaces every match of the pattern in `line`. Returns false, leaving `out`
// untouched, when nothing matches; otherwise `out` holds the new line.
bool replaceInLine(LinePattern pattern, std::string_view line, std::string &out);

// Number of user-perceived characters (extended grapheme clusters) in UTF-8
// text, and the byte length of the first `count` of them. Invalid bytes count
// as one character each.
std::size_t characterCount(std::string_view text);
std::size_t prefixBytesForCharacters(std::string_view text, std::size_t count);

using rovuzo::sipHash;
using rovuzo::SipHasher;

} // namespace rovuzo::privacy_detail
