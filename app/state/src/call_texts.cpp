/*
 * Turns raw call data into words for the screen, the journal and mute announcements.
 * endReasonDisplayText rewrites the end reason of an incoming call that was taken elsewhere and
 * passes other reasons through. remoteCallerNumber cuts the user part out of a SIP or tel address,
 * while muteAnnouncementLabel picks one call's name and joinedCallLabels strings several such
 * names into a phrase. The functions share no state and work on their arguments alone.
 */
#include <rovuzo/app/call_texts.h>
#include <rovuzo/core/support/ascii.h>

#include <rovuzo/core/journal/call_journal_event.h>
#include <rovuzo/core/support/text_trim.h>

#include <algorithm>
#include <cctype>

namespace rovuzo {

namespace {

bool saysElsewhere(std::string_view s)
{
	const std::string l = asciiLowercased(trimWhitespaceAndNewlines(s));
	return l.find("completed elsewhere") != std::string::npos || l.find("answered elsewhere") != std::string::npos;
}

} // namespace

// Returns the reason first and the status text second. An empty direction does not compare equal
// to incoming, so a call of unknown direction keeps both inputs. With a blank text and the label
// "Answered elsewhere", the second value falls back to the label.
std::pair<std::string, std::string> endReasonDisplayText(
	std::optional<CallDirection> direction, std::string_view label, std::string_view text)
{
	if (direction == CallDirection::incoming && (saysElsewhere(label) || saysElsewhere(text))) {
		std::string shown(trimWhitespaceAndNewlines(text));
		if (shown.empty())
			shown = std::string(trimWhitespaceAndNewlines(label));
		return {std::string(CallJournalText::answeredElsewhereReason), shown};
	}
	return {std::string(label), std::string(text)};
}

bool isCallTransferredReason(std::string_view text)
{
	return asciiLowercased(text).find("transferred") != std::string::npos;
}

// For "Ann <sip:1001;x=1@host>" the brackets, scheme, host and parameter are cut in turn, which
// leaves 1001. A sip address without "@" gives an empty result, while a tel address needs no host.
std::string remoteCallerNumber(std::string_view uri)
{
	std::string_view s = trimWhitespaceAndNewlines(uri);
	if (auto open = s.find('<'); open != std::string_view::npos) {
		auto close = s.find('>', open);
		s = s.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
	}
	const std::string l = asciiLowercased(s.substr(0, 5));
	std::string_view rest;
	bool tel = false;
	if (l.starts_with("sips:"))
		rest = s.substr(5);
	else if (l.starts_with("sip:"))
		rest = s.substr(4);
	else if (l.starts_with("tel:")) {
		rest = s.substr(4);
		tel = true;
	} else
		return {};
	if (tel) {
		rest = rest.substr(0, rest.find(';'));
		return std::string(trimWhitespaceAndNewlines(rest));
	}
	auto at = rest.find('@');
	if (at == std::string_view::npos)
		return {};
	rest = rest.substr(0, at);
	rest = rest.substr(0, rest.find(';'));
	rest = rest.substr(0, rest.find(':')); // user:password
	return std::string(rest);
}

std::string muteAnnouncementLabel(const ActiveCall &call, bool markHold)
{
	std::string name = "unknown";
	for (const std::optional<std::string> &candidate :
		{call.remoteDisplayName, call.remoteCallerNumber, std::optional<std::string>(call.remoteURI)}) {
		if (!candidate)
			continue;
		const std::string_view t = trimWhitespaceAndNewlines(*candidate);
		if (!t.empty()) {
			name = std::string(t);
			break;
		}
	}
	if (markHold && call.onHold)
		name += ", on hold";
	return name;
}

// Names A, B and C become "A; B and C", and a single name comes back unchanged.
std::string joinedCallLabels(const std::vector<std::string> &names)
{
	if (names.empty())
		return {};
	std::string out;
	for (std::size_t i = 0; i + 1 < names.size(); ++i)
		out += (i ? "; " : "") + names[i];
	if (names.size() == 1)
		return names.front();
	return out + " and " + names.back();
}

} // namespace rovuzo
