/*
 * Produces the tones, texts and rows of the Status window from registration and route state, and
 * picks the TLS events out of the transport log. Where a route state exists it generally outranks
 * the registration result, except that a failure text is shown while the route is not healthy.
 * routeLines assembles the rows and takes its wording from the smaller functions before it.
 * Optional values that are absent either drop their row or get a fixed text.
 */
#include <rovuzo/app/windows/status_window_rules.h>

#include <rovuzo/app/settings/settings_rules.h>

#include <algorithm>

namespace rovuzo {

Tone accountTone(
	const std::optional<RegistrationState> &registration, const std::optional<SipRegistrationRouteState> &route)
{
	if (route) {
		if (route->registered && route->usable)
			return Tone::success;
		if (route->isNativeRouteOperationActive())
			return Tone::warning;
		return Tone::danger;
	}
	if (!registration)
		return Tone::neutral;
	if (registration->statusCode >= 200 && registration->statusCode <= 299)
		return Tone::success;
	// Code 0 is kept apart from the failure codes below, so it warns instead of showing danger.
	if (registration->statusCode == 0)
		return Tone::warning;
	return Tone::danger;
}

std::string accountStatusText(
	const std::optional<RegistrationState> &registration, const std::optional<SipRegistrationRouteState> &route)
{
	// A failure with its own words says why, as the main window does.
	const bool healthy = route && route->registered && route->usable;
	if (!healthy && registration && registration->plainFailureText)
		return *registration->plainFailureText;
	if (route) {
		if (route->registered && route->usable)
			return "Registered";
		if (route->pending || route->requestPending)
			return "Registering";
		if (route->recoveryScheduled || route->retryScheduled)
			return "Recovering";
		return "Unavailable";
	}
	if (!registration)
		return "Unknown";
	return std::to_string(registration->statusCode) + " " + registration->reason;
}

std::optional<ChipLook> accountPortChip(const SipAccount &account)
{
	// The chip is for enabled lines whose port is the only thing wrong; a switched-off line gets
	// none.
	if (!account.enabled || !onlyPortIsWrong(account))
		return std::nullopt;
	return ChipLook{"Port out of range", Tone::warning, std::nullopt};
}

std::string wholeSecondsText(std::uint64_t milliseconds)
{
	// Rounds down but never shows zero: 2500 ms gives 2 seconds, and anything from 0 to 999 ms
	// counts as 1.
	const std::uint64_t seconds = milliseconds >= 1000 ? milliseconds / 1000 : 1;
	return std::to_string(seconds) + " seconds";
}

std::string srvPriorityText(const SipRegistrationRouteState &route)
{
	if (!route.srvPriority)
		return "(unknown)";
	const std::string p = std::to_string(*route.srvPriority);
	if (!route.bestPriority)
		return p;
	// A priority of 10 with a best of 10 reads "10 (highest available)"; 20 with a best of 10
	// reads "20 (preferred 10)".
	if (*route.srvPriority == *route.bestPriority)
		return p + " (highest available)";
	return p + " (preferred " + std::to_string(*route.bestPriority) + ")";
}

std::string routeStateText(const SipRegistrationRouteState &r)
{
	// The first match wins, so the narrower states have to stay above the wider ones. A usable
	// route with a pending registration would otherwise read as merely pending.
	if (r.promotionPending)
		return "Current route active; checking preferred route";
	if (r.pending && r.usable)
		return "Current route active; recovery pending";
	if (r.pending || r.requestPending)
		return "Registration pending";
	// A scheduled retry on a registered, usable route is its next refresh, hence "Active"; on
	// another route it is a real retry.
	if (r.retryScheduled && r.registered && r.usable)
		return r.nextRetryInMilliseconds
			       ? "Active, next refresh in " + wholeSecondsText(*r.nextRetryInMilliseconds)
			       : "Active";
	if (r.retryScheduled)
		return r.nextRetryInMilliseconds ? "Retry in " + wholeSecondsText(*r.nextRetryInMilliseconds)
						 : "Retry scheduled";
	if (r.recoveryScheduled)
		return r.recoveryInMilliseconds ? "Recovery in " + wholeSecondsText(*r.recoveryInMilliseconds)
						: "Recovery scheduled";
	if (r.registered && r.usable)
		return "Active";
	return "Unavailable";
}

std::optional<std::pair<std::string, std::string>> registrationScheduleRow(const SipRegistrationRouteState &r)
{
	// A request in flight hides the schedule, so the two never appear as separate rows.
	if (r.requestPending)
		return std::pair<std::string, std::string>{"Registration request", "In flight"};
	if (!r.retryScheduled)
		return std::nullopt;
	return std::pair<std::string, std::string>{r.registered && r.usable ? "Next refresh" : "Registration retry",
		r.nextRetryInMilliseconds ? wholeSecondsText(*r.nextRetryInMilliseconds) : "Scheduled"};
}

std::vector<StatusRouteLine> routeLines(const SipRegistrationRouteState &r)
{
	std::vector<StatusRouteLine> out;
	out.push_back({"Active route", r.selectedTarget.value_or("(resolving)"), true});
	out.push_back({"SRV priority", srvPriorityText(r)});
	out.push_back({"Route state", routeStateText(r)});
	if (r.acceptedExpirySeconds)
		out.push_back({"Accepted expiry", std::to_string(*r.acceptedExpirySeconds) + " seconds"});
	// The rows from here on appear only when their value is known, apart from SIP Outbound, which
	// is always listed.
	if (r.validForMilliseconds)
		out.push_back({"Registration valid for", wholeSecondsText(*r.validForMilliseconds)});
	if (r.revalidateInMilliseconds)
		out.push_back(
			{"Route revalidation", wholeSecondsText(*r.revalidateInMilliseconds) + " (" +
						       (r.revalidationTTLDerived ? "DNS TTL" : "safe fallback") + ")"});
	if (const auto row = registrationScheduleRow(r))
		out.push_back({row->first, row->second});
	if (r.flowTimerSeconds)
		out.push_back({"Flow timer", std::to_string(*r.flowTimerSeconds) + " seconds"});
	if (r.registrationId)
		out.push_back({"Registration ID", std::to_string(*r.registrationId)});
	std::string outbound;
	// The most specific finding is tested first: a path with ob wins over a path that is merely
	// present.
	if (r.outboundNegotiated)
		outbound = r.outboundPathObPresent ? "Negotiated, Path with ob"
			   : r.outboundPathPresent ? "Negotiated, Path present"
						   : "Negotiated";
	else
		outbound = r.outboundRequirePresent ? "Required but not usable" : "Not negotiated";
	out.push_back({"SIP Outbound", outbound});
	// Rejection wins over presence, so a rejected Service-Route is not reported as applied.
	if (r.serviceRouteRejected || r.serviceRoutePresent)
		out.push_back({"Service-Route", r.serviceRouteRejected
							? "Rejected atomically"
							: "Applied (" + std::to_string(r.serviceRouteCount) + ")"});
	if (r.connectionId)
		out.push_back({"Flow ID", std::to_string(*r.connectionId), true});
	return out;
}

std::string lastTLSRemote(const std::vector<TransportEvent> &events)
{
	// Reads from the back, so the result is the latest connection as long as the events are stored
	// oldest first.
	for (auto it = events.rbegin(); it != events.rend(); ++it) {
		const std::string &info = it->info;
		if (info.find("Transport TLS CONNECTED") == std::string::npos)
			continue;
		const std::size_t at = info.find("remote=");
		if (at == std::string::npos)
			continue;
		// Skips the seven characters of "remote=". The value runs to the next space or the end of
		// the text, so "remote=host:5061 x" gives "host:5061".
		const std::size_t start = at + 7;
		const std::size_t space = info.find(' ', start);
		std::string candidate =
			info.substr(start, space == std::string::npos ? std::string::npos : space - start);
		// A connection logged without a remote is passed over in favour of an earlier one that
		// names it.
		if (candidate == "(none)")
			continue;
		return candidate;
	}
	return "(none)";
}

std::vector<TransportEvent> tlsEvents(const std::vector<TransportEvent> &events)
{
	std::vector<TransportEvent> kept;
	for (const auto &e : events)
		if (e.info.find("Transport TLS") != std::string::npos)
			kept.push_back(e);
	// Keeps the last 25: with 30 matches the first five go. The trim must come before the
	// reversal, or the newest events would be dropped.
	if (kept.size() > 25)
		kept.erase(kept.begin(), kept.end() - 25);
	std::reverse(kept.begin(), kept.end());
	return kept;
}

std::string transportPortsText(bool useStandardSipPorts)
{
	return useStandardSipPorts ? "Standard (5060/5061)" : "Ephemeral";
}

ChipLook networkChip(bool online)
{
	return online ? ChipLook{"Online", Tone::success, std::string("wifi")}
		      : ChipLook{"Offline", Tone::danger, std::string("wifi.slash")};
}

} // namespace rovuzo
