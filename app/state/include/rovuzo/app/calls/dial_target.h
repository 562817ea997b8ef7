// What is dialled: a typed or linked text cleaned into a dial target, and the
// SIP request URI a target becomes on a line. Pure functions, any thread.
#pragma once

#include <rovuzo/core/engine/sip_account.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rovuzo {

// Trims, drops tel:/callto: link parameters, keeps SIP addresses without
// white space, reduces phone numbers to digits, "*", "#" and a leading "+";
// anything else (a user name, a host, an IPv4 address) stays as typed. Empty
// when nothing is left.
std::string sanitizeDialTarget(std::string_view target);

// The request URI of the INVITE: SIP addresses as they are (without white
// space), everything else at the line's domain with its transport parameter.
std::string resolveDialURI(std::string_view target, const SipAccount &account);

// Why a command-line call target or call link is refused: it begins with "-"
// or holds a control character (white space around it aside). Absent when it
// is fine.
std::optional<std::string> unsafeCallTargetMessage(std::string_view target);

// Why a typed target cannot become a valid request URI: a SIP address with
// blanks inside, more than one "@", no user before or no host after the "@", a
// host name with characters no host has, a port outside 1 to 65535, "<" or
// ">"; a "tel:" number with letters; a user name with blanks or "<", ">", '"'.
// Absent when it may be dialled (or is blank).
std::optional<std::string> invalidCallTargetMessage(std::string_view target);

// The text after "tel:" or "callto:" cleaned: white space removed,
// percent-decoded (left as it was when it holds an invalid escape), cut at
// the first ";", "?" or "#", and a leading "//" dropped.
std::string cleanLinkBody(std::string_view body);
// Removes every white-space character; everything else stays.
std::string normalizeSipTarget(std::string_view text);
// Keeps ASCII digits, "*", "#", and a "+" only in front.
std::string normalizePhoneNumber(std::string_view text);
// At least one digit, no letter, and not an IPv4 address literal.
bool looksLikePhoneNumber(std::string_view text);
// Four dot-separated decimal numbers 0 to 255 of 1 to 3 digits.
bool isIPv4AddressLiteral(std::string_view text);
// Splits at ";", "?" and "#"; `maxSplits` absent means no limit.
std::vector<std::string> splitAtLinkParameterSeparators(
	std::string_view text, std::optional<std::size_t> maxSplits, bool keepEmpty);

} // namespace rovuzo
