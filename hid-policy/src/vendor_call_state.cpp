/*
 * Reads a call state from two bits of a vendor report and classifies the step from one report to
 * the next. Classification decodes both payloads, then uses a marker in the newer one to tell a
 * button press from a call that ended otherwise. Reports too short to hold a field are tolerated.
 */
#include <rovuzo/hid/vendor_call_state.h>

namespace rovuzo {

namespace {

constexpr std::size_t kCallStateByte = 12;
constexpr std::uint8_t kCallStateMask = 0x30;
constexpr std::uint8_t kInCallBits = 0x10;
constexpr std::uint8_t kIdleBits = 0x20;
constexpr std::size_t kButtonMarkerByte = 10;
constexpr std::uint8_t kButtonMarkerBits = 0x06;

} // namespace

std::string_view rawValue(EPOSImpactCallState state)
{
	switch (state) {
	case EPOSImpactCallState::inCall:
		return "inCall";
	case EPOSImpactCallState::idle:
		return "idle";
	case EPOSImpactCallState::unknown:
		break;
	}
	return "unknown";
}

std::string_view rawValue(EPOSImpactCallStateChange change)
{
	switch (change) {
	case EPOSImpactCallStateChange::sameState:
		return "sameState";
	case EPOSImpactCallStateChange::enteredCall:
		return "enteredCall";
	case EPOSImpactCallStateChange::buttonOnHook:
		return "buttonOnHook";
	case EPOSImpactCallStateChange::leftCallWithoutButton:
		return "leftCallWithoutButton";
	case EPOSImpactCallStateChange::other:
		break;
	}
	return "other";
}

EPOSImpactCallState decodeEPOSImpactCallState(const ReportBytes &payload)
{
	if (payload.size() <= kCallStateByte)
		return EPOSImpactCallState::unknown;
	// Other bits in the byte are ignored: 0x9A masks to 0x10 and reads as in call, while 0x00 and
	// 0x30 fit neither pattern.
	switch (payload[kCallStateByte] & kCallStateMask) {
	case kInCallBits:
		return EPOSImpactCallState::inCall;
	case kIdleBits:
		return EPOSImpactCallState::idle;
	default:
		return EPOSImpactCallState::unknown;
	}
}

bool hasEPOSImpactButtonOnHookMarker(const ReportBytes &payload)
{
	// Both marker bits must be set, so 0x0E counts and 0x04 does not.
	return payload.size() > kButtonMarkerByte &&
	       (payload[kButtonMarkerByte] & kButtonMarkerBits) == kButtonMarkerBits;
}

EPOSImpactCallStateChange classifyEPOSImpactCallStateChange(const ReportBytes &previous, const ReportBytes &current)
{
	const auto p = decodeEPOSImpactCallState(previous);
	const auto c = decodeEPOSImpactCallState(current);
	// Two undecodable reports also land here, since both are unknown.
	if (p == c)
		return EPOSImpactCallStateChange::sameState;
	// Entry counts from unknown as well as from idle.
	if (c == EPOSImpactCallState::inCall)
		return EPOSImpactCallStateChange::enteredCall;
	// Going from unknown to idle is not treated as leaving a call, so it falls through to other.
	if (c == EPOSImpactCallState::idle && p == EPOSImpactCallState::inCall)
		return hasEPOSImpactButtonOnHookMarker(current) ? EPOSImpactCallStateChange::buttonOnHook
								: EPOSImpactCallStateChange::leftCallWithoutButton;
	return EPOSImpactCallStateChange::other;
}

} // namespace rovuzo
