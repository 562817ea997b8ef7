/*
 * Finds a STUN failure in a line of log text, words it for the user and carries it in the list of
 * transport events. The warning is an ordinary event whose info starts with a shared prefix, and
 * that prefix is how it is found, replaced or stripped later. The functions that change the list
 * work on a copy and return nothing when there is no change to make.
 */
#include <rovuzo/app/network/stun_warning.h>

#include <algorithm>

namespace rovuzo {

namespace {

bool isStunWarning(const TransportEvent &e)
{
	return e.info.starts_with(stunWarningPrefix);
}

} // namespace

std::optional<std::string> stunWarningText(std::string_view line)
{
	static constexpr std::string_view mark = "stun: no mapped address from STUN server ";
	const auto at = line.find(mark);
	if (at == std::string_view::npos)
		return std::nullopt;
	std::string_view rest = line.substr(at + mark.size());
	const auto after = rest.find(" after ");
	// For "h1 after 2 tries (Connection refused)" the host is "h1" and the reason "Connection
	// refused". Without " after " the whole rest is taken as the host and the reason stays empty.
	const std::string_view host = rest.substr(0, after);
	std::string_view reason;
	if (after != std::string_view::npos) {
		const auto open = rest.find('(', after);
		const auto close = rest.find(')', open == std::string_view::npos ? rest.size() : open);
		if (open != std::string_view::npos && close != std::string_view::npos)
			reason = rest.substr(open + 1, close - open - 1);
	}
	const auto has = [&](std::string_view word) { return reason.find(word) != std::string_view::npos; };
	std::string what;
	if (has("timed out"))
		what = "did not answer";
	else if (has("refused") || has("unreachable"))
		what = "refused the request";
	else if (has("No such file") || has("not found") || has("Destination address required") || has("No address"))
		what = "could not be found";
	else
		what = "could not be used";
	std::string text = "The STUN server ";
	// A host that is empty or holds white space is left out, and the sentence still reads
	// correctly without it.
	if (!host.empty() && host.find_first_of(" \t\r\n") == std::string_view::npos)
		text.append(host).append(" ");
	return text + what +
	       ". Calls use this computer's local address, so people outside your network may not hear you.";
}

std::optional<std::vector<TransportEvent>> withStunWarning(
	const std::vector<TransportEvent> &events, std::string_view line, WallTime at)
{
	const auto text = stunWarningText(line);
	// A repeat of the newest warning changes nothing, so the event keeps its first time.
	if (!text || stunWarning(events) == text)
		return std::nullopt;
	// An empty result here means there was no old warning to strip, so the list is used as it is.
	std::vector<TransportEvent> out = withoutStunWarning(events).value_or(events);
	out.emplace_back(at, 0, 0, std::string(stunWarningPrefix) + *text);
	return out;
}

std::optional<std::vector<TransportEvent>> withoutStunWarning(const std::vector<TransportEvent> &events)
{
	if (std::none_of(events.begin(), events.end(), isStunWarning))
		return std::nullopt;
	std::vector<TransportEvent> out = events;
	std::erase_if(out, isStunWarning);
	return out;
}

std::optional<std::string> stunWarning(const std::vector<TransportEvent> &events)
{
	for (auto it = events.rbegin(); it != events.rend(); ++it)
		if (isStunWarning(*it))
			return it->info.substr(stunWarningPrefix.size());
	return std::nullopt;
}

} // namespace rovuzo
