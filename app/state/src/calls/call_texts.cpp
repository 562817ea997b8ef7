/*
 * Derives display and announcement texts from call data: end reasons, refusal phrases, caller
 * numbers and joined call labels. Phrases and schemes are matched on ASCII-lowercased copies,
 * while the text handed back keeps its case. remoteCallerNumber picks the URI scheme and passes
 * the part before the host to sipUserPart, which has the last word on whether a SIP caller has a
 * usable name. The functions share no state and can be called in any order.
 */
#include <rovuzo/app/calls/call_texts.h>
#include <rovuzo/core/support/ascii.h>

#include <rovuzo/core/journal/call_journal_event.h>
#include <rovuzo/core/support/text_trim.h>

#include <algorithm>
#include <cctype>

namespace rovuzo {

namespace {

bool saysElsewhere(std::string_view s)
{
	// The phrase may stand anywhere in the text, so words or codes around it do not prevent a
	// match.
	const std::string l = asciiLowercased(trimWhitespaceAndNewlines(s));
	return l.find("completed elsewhere") != std::string::npos || l.find("answered elsewhere") != std::string::npos;
}

} // namespace

std::pair<std::string, std::string> endReasonDisplayText(
	std::optional<CallDirection> direction, std::string_view label, std::string_view text)
{
	// An unset direction does not equal incoming, so such a call keeps its label and text as
	// given, like an outgoing one.
	if (direction == CallDirection::incoming && (saysElsewhere(label) || saysElsewhere(text))) {
		std::string shown(trimWhitespaceAndNewlines(text));
		// With no detail text, the original label moves into the second place, so the wording that
		// matched is still shown.
		if (shown.empty())
			shown = std::string(trimWhitespaceAndNewlines(label));
		return {std::string(CallJournalText::answeredElsewhereReason), shown};
	}
	return {std::string(label), std::string(text)};
}

std::string_view refusalReasonPhrase(int statusCode)
{
	switch (statusCode) {
	case 403:
		return "Forbidden";
	case 404:
		return "Not Found";
	case 480:
		return "Temporarily Unavailable";
	case 486:
		return "Busy Here";
	case 487:
		return "Request Terminated";
	case 488:
		return "Not Acceptable Here";
	case 500:
		return "Server Internal Error";
	case 503:
		return "Service Unavailable";
	case 600:
		return "Busy Everywhere";
	case 603:
		return "Decline";
	// Codes without a phrase of their own, 0 included, share this one, so the result is never
	// empty.
	default:
		return "Hangup";
	}
}

bool isCallTransferredReason(std::string_view text)
{
	const std::string l = asciiLowercased(trimWhitespaceAndNewlines(text));
	// Both spellings occur in the comparison, with one and with two r's; dropping either would
	// miss texts that use it.
	return l.find("call transfered") != std::string::npos || l.find("call transferred") != std::string::npos;
}

std::optional<std::string> sipUserPart(std::string_view userInfo)
{
	std::string_view first = userInfo;
	// Skips leading colons, then cuts at the next one, which in a SIP URI separates the user from
	// a password: ":bob:pw" gives "bob". Text of colons alone leaves nothing and yields nullopt.
	while (!first.empty() && first.front() == ':')
		first.remove_prefix(1);
	first = first.substr(0, first.find(':'));
	if (first.empty() || asciiLowercased(first) == "anonymous")
		return std::nullopt;
	return std::string(first);
}

std::optional<std::string> remoteCallerNumber(std::string_view uri)
{
	const std::string_view s = trimWhitespaceAndNewlines(uri);
	if (s.empty())
		return std::nullopt;
	// Five characters hold the longest scheme tested, "sips:". A shorter URI simply gives a
	// shorter piece, as substr clamps the length.
	const std::string scheme = asciiLowercased(s.substr(0, 5));
	auto upTo = [](std::string_view text, std::string_view stops) {
		std::size_t end = 0;
		// Whitespace ends the part as well as the stop characters. The cast is needed because
		// isspace is undefined for negative char values.
		while (end < text.size() && stops.find(text[end]) == std::string_view::npos &&
			!std::isspace(static_cast<unsigned char>(text[end])))
			++end;
		return text.substr(0, end);
	};
	if (scheme.starts_with("sips:") || scheme.starts_with("sip:"))
		return sipUserPart(upTo(s.substr(scheme.starts_with("sips:") ? 5 : 4), "@;?"));
	if (scheme.starts_with("tel:")) {
		const std::string_view number = trimWhitespaceAndNewlines(upTo(s.substr(4), ";?"));
		if (number.empty())
			return std::nullopt;
		return std::string(number);
	}
	return std::nullopt;
}

std::string muteAnnouncementLabel(const ActiveCall &call, bool markHold)
{
	std::string name = "unknown";
	// The order is the preference: display name, then number, then URI. A candidate of blanks only
	// is passed over like a missing one, and "unknown" stays if none has text.
	for (const std::optional<std::string> &candidate :
		{call.remoteDisplayName, call.remoteCallerNumber, std::optional<std::string>(call.remoteURI)}) {
		if (!candidate)
			continue;
		const std::string_view t = trimWhitespaceAndNewlines(*candidate);
		if (!t.empty()) {
			// The view points into the loop's temporary list, so the text is copied before the
			// loop ends.
			name = std::string(t);
			break;
		}
	}
	if (markHold && call.onHold)
		name += ", on hold";
	return name;
}

std::string joinedCallLabels(const std::vector<std::string> &names)
{
	if (names.empty())
		return {};
	std::string out;
	// Joins all names but the last; "i + 1 < size" avoids the wrap that "size - 1" would have on
	// an empty list. Three names give "A; B and C", two give "A and B".
	for (std::size_t i = 0; i + 1 < names.size(); ++i)
		out += (i ? "; " : "") + names[i];
	if (names.size() == 1)
		return names.front();
	return out + " and " + names.back();
}

} // namespace rovuzo
