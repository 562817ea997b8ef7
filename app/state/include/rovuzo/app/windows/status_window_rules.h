// What the status window shows: each line's card (tone, chip text and route
// lines from its registration state and route snapshot) and the TLS events,
// as plain functions.
#pragma once

#include <rovuzo/app/model/app_state_types.h>
#include <rovuzo/app/windows/design_rules.h>
#include <rovuzo/core/engine/sip_account.h>
#include <rovuzo/core/engine/sip_event.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rovuzo {

Tone accountTone(
	const std::optional<RegistrationState> &registration, const std::optional<SipRegistrationRouteState> &route);
std::string accountStatusText(
	const std::optional<RegistrationState> &registration, const std::optional<SipRegistrationRouteState> &route);
// The chip of an enabled line kept from the engine by a port out of range in
// its domain or custom proxy, in place of what its last state says; none for
// any other line.
std::optional<ChipLook> accountPortChip(const SipAccount &account);
std::string srvPriorityText(const SipRegistrationRouteState &route);
std::string routeStateText(const SipRegistrationRouteState &route);
// (label, value) of the schedule line; none when it is left out.
std::optional<std::pair<std::string, std::string>> registrationScheduleRow(const SipRegistrationRouteState &route);

// "N seconds" of a millisecond count: whole seconds, at least 1.
std::string wholeSecondsText(std::uint64_t milliseconds);

// One line of an account card.
struct StatusRouteLine {
	std::string label;
	std::string value;
	bool monospaced = false;
	bool operator==(const StatusRouteLine &) const = default;
};
// The route lines of a snapshot, in order.
std::vector<StatusRouteLine> routeLines(const SipRegistrationRouteState &route);

// The remote of the newest connected TLS transport; "(none)" without one.
std::string lastTLSRemote(const std::vector<TransportEvent> &events);
// The newest 25 TLS transport events, newest first.
std::vector<TransportEvent> tlsEvents(const std::vector<TransportEvent> &events);

std::string transportPortsText(bool useStandardSipPorts);
ChipLook networkChip(bool online);

} // namespace rovuzo
