/*
 * Converts event enums to and from their raw forms and answers questions about an event from the
 * payload it holds. String conversions use one table per enum for both directions, so the
 * spellings cannot drift apart. Compile-time checks tie each tag's number to the position of its
 * type in the payload variant, and the same number indexes the array of tag names. The SipEvent
 * methods probe the payload type by type with get<>().
 */
#include "rovuzo/core/engine/sip_event.h"

#include <stdexcept>

namespace rovuzo {

std::string_view rawValue(SipHangupInitiator initiator)
{
	return kSipHangupInitiators.raw(initiator);
}

std::optional<SipHangupInitiator> sipHangupInitiatorFromRaw(std::string_view raw)
{
	return kSipHangupInitiators.fromRaw(raw);
}

std::optional<SipCallNetworkPhase> sipCallNetworkPhaseFromRaw(int raw)
{
	// The range is checked before the cast, since casting an unknown number would yield a phase
	// with no name. This relies on moving being the lowest value, addressLost the highest, and no
	// gaps between them; a phase added outside those ends must move the bounds.
	if (raw < rawValue(SipCallNetworkPhase::moving) || raw > rawValue(SipCallNetworkPhase::addressLost))
		return std::nullopt;
	return static_cast<SipCallNetworkPhase>(raw);
}

std::string_view rawValue(SipPresenceSubscriptionFailure failure)
{
	return kSipPresenceSubscriptionFailures.raw(failure);
}

std::optional<SipPresenceSubscriptionFailure> sipPresenceSubscriptionFailureFromRaw(std::string_view raw)
{
	return kSipPresenceSubscriptionFailures.fromRaw(raw);
}

std::optional<SipPresenceSubscriptionFailure> sipPresenceSubscriptionFailureFromEngineCode(int code)
{
	// These are the engine's numeric codes, separate from the string forms above. Any other
	// number, 0 included, gives no failure.
	switch (code) {
	case 1:
		return SipPresenceSubscriptionFailure::unsupported;
	case 2:
		return SipPresenceSubscriptionFailure::forbidden;
	case 3:
		return SipPresenceSubscriptionFailure::timedOut;
	default:
		return std::nullopt;
	}
}

std::string_view rawValue(AudioBackendAvailabilityStatus status)
{
	return kAudioBackendAvailabilityStatuses.raw(status);
}

std::optional<AudioBackendAvailabilityStatus> audioBackendAvailabilityStatusFromRaw(std::string_view raw)
{
	return kAudioBackendAvailabilityStatuses.fromRaw(raw);
}

std::string_view rawValue(AudioBackendIssue issue)
{
	return kAudioBackendIssues.raw(issue);
}

std::optional<AudioBackendIssue> audioBackendIssueFromRaw(std::string_view raw)
{
	return kAudioBackendIssues.fromRaw(raw);
}

namespace {

// The variant's alternatives are in tag order.
template <typename Case, SipEventTag tag>
constexpr bool hasTag =
	std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(tag), SipEvent::Payload>, Case>;

// A new alternative stops the build here until the checks and names below are extended.
static_assert(std::variant_size_v<SipEvent::Payload> == 20);
// Each line requires the alternative at the tag's number to be the type of the same name, so
// swapping two alternatives or renumbering a tag fails to compile.
static_assert(hasTag<sip_event::log, SipEventTag::log>);
static_assert(hasTag<sip_event::registration, SipEventTag::registration>);
static_assert(hasTag<sip_event::registrationRoute, SipEventTag::registrationRoute>);
static_assert(hasTag<sip_event::transportState, SipEventTag::transportState>);
static_assert(hasTag<sip_event::presenceState, SipEventTag::presenceState>);
static_assert(hasTag<sip_event::presenceFailure, SipEventTag::presenceFailure>);
static_assert(hasTag<sip_event::callCreated, SipEventTag::callCreated>);
static_assert(hasTag<sip_event::callPlacementFailed, SipEventTag::callPlacementFailed>);
static_assert(hasTag<sip_event::incomingCall, SipEventTag::incomingCall>);
static_assert(hasTag<sip_event::callState, SipEventTag::callState>);
static_assert(hasTag<sip_event::callMedia, SipEventTag::callMedia>);
static_assert(hasTag<sip_event::callNetwork, SipEventTag::callNetwork>);
static_assert(hasTag<sip_event::callTransferStatus, SipEventTag::callTransferStatus>);
static_assert(hasTag<sip_event::callEndInfo, SipEventTag::callEndInfo>);
static_assert(hasTag<sip_event::audioQualitySnapshot, SipEventTag::audioQualitySnapshot>);
static_assert(hasTag<sip_event::audioDiagnosticTrace, SipEventTag::audioDiagnosticTrace>);
static_assert(hasTag<sip_event::audioBackendAvailability, SipEventTag::audioBackendAvailability>);
static_assert(hasTag<sip_event::audioToneDelivery, SipEventTag::audioToneDelivery>);
static_assert(hasTag<sip_event::signalingRoute, SipEventTag::signalingRoute>);
static_assert(hasTag<sip_event::sipTrace, SipEventTag::sipTrace>);

// Names stand in tag order, because name() uses the tag's number as the index: index 1 gives
// "registration". The assertion after the array compares the count only, so a new name must be
// placed by hand at its tag's position.
constexpr std::string_view kTagNames[] = {"log", "registration", "registrationRoute", "transportState", "presenceState",
	"presenceFailure", "callCreated", "callPlacementFailed", "incomingCall", "callState", "callMedia",
	"callNetwork", "callTransferStatus", "callEndInfo", "audioQualitySnapshot", "audioDiagnosticTrace",
	"audioBackendAvailability", "audioToneDelivery", "signalingRoute", "sipTrace"};
static_assert(std::size(kTagNames) == 20);

} // namespace

std::string_view name(SipEventTag tag)
{
	// A negative value would become a very large index, so the single upper bound below covers
	// both ends. Index 20 gives an empty view; the names themselves are literals, so a returned
	// view stays valid.
	const auto i = static_cast<std::size_t>(tag);
	return i < std::size(kTagNames) ? kTagNames[i] : std::string_view{};
}

// Answers for four payload types only. A failed call placement also carries an account id but is
// left to existingAccountMappingIdentity(), so no event gets an identity from both methods.
std::optional<int> SipEvent::currentAccountMappingIdentity() const
{
	if (auto e = get<sip_event::registration>())
		return e->accId;
	if (auto e = get<sip_event::registrationRoute>())
		return e->accId;
	if (auto e = get<sip_event::presenceState>())
		return e->accId;
	if (auto e = get<sip_event::presenceFailure>())
		return e->accId;
	return std::nullopt;
}

std::optional<int> SipEvent::existingAccountMappingIdentity() const
{
	if (auto e = get<sip_event::callPlacementFailed>())
		return e->accId;
	return std::nullopt;
}

void SipEvent::checkReferences() const
{
	// Four payload types carry a reference that may be null; the rest pass unchecked. At most one
	// branch applies, as the variant holds one alternative at a time.
	bool null = false;
	if (auto e = get<sip_event::audioQualitySnapshot>())
		null = !e->snapshot;
	else if (auto e = get<sip_event::audioDiagnosticTrace>())
		null = !e->batch;
	else if (auto e = get<sip_event::audioToneDelivery>())
		null = !e->event;
	else if (auto e = get<sip_event::sipTrace>())
		null = !e->frame;
	// One exception serves all four, and its message does not say which payload was empty.
	if (null)
		throw std::invalid_argument("engine event payload is missing");
}

} // namespace rovuzo
