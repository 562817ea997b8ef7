/*
 * Pins down the SipEvent value and the small records and enumerations that travel with it. Most
 * checks are driven by tables: a row builds a payload struct, lets it convert to SipEvent and
 * compares what the accessors report with the values written beside it. Parsers of raw values
 * answer nullopt for input they do not know, whereas building an event around a missing referenced
 * payload throws. The tests share nothing but context(), so they can run in any order.
 */
#include <rovuzo/core/engine/sip_event.h>

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

// Filler for payloads that need a context; the checks do not read these two values back.
SipCallOperationContext context()
{
	return {"op-1", "call-1"};
}

// The numbers stand as literals beside the enumerators, so inserting or reordering a tag fails
// here even though everything still compiles. The table leaves out 14, 15, 17 and 19; 19 is
// checked after the loop.
TEST(SipEvent, TagsFollowTheFixedOrder)
{
	const struct {
		SipEvent event;
		SipEventTag tag;
		int number;
		std::string_view name;
	} cases[] = {
		{sip_event::log{"line"}, SipEventTag::log, 0, "log"},
		{sip_event::registration{3, 200, "OK"}, SipEventTag::registration, 1, "registration"},
		{sip_event::registrationRoute{3, {}, 1}, SipEventTag::registrationRoute, 2, "registrationRoute"},
		{sip_event::transportState{1, 0, "up"}, SipEventTag::transportState, 3, "transportState"},
		{sip_event::presenceState{3, "sip:a@x", "presence", ContactPresenceState::busy},
			SipEventTag::presenceState, 4, "presenceState"},
		{sip_event::presenceFailure{3, "sip:a@x", "dialog", {SipPresenceSubscriptionFailure::forbidden, 403}},
			SipEventTag::presenceFailure, 5, "presenceFailure"},
		{sip_event::callCreated{7, 3, "Bob", context()}, SipEventTag::callCreated, 6, "callCreated"},
		{sip_event::callPlacementFailed{5, "sip:b@x", 22, context()}, SipEventTag::callPlacementFailed, 7,
			"callPlacementFailed"},
		{sip_event::incomingCall{8, 3, "sip:c@x", "", "", "abc@host"}, SipEventTag::incomingCall, 8,
			"incomingCall"},
		{sip_event::callState{8, 5, "ESTABLISHED", 200, "OK"}, SipEventTag::callState, 9, "callState"},
		{sip_event::callMedia{8, true, 1}, SipEventTag::callMedia, 10, "callMedia"},
		{sip_event::callNetwork{8, SipCallNetworkPhase::moved, 200}, SipEventTag::callNetwork, 11,
			"callNetwork"},
		{sip_event::callTransferStatus{8, 100, "Transfer", false}, SipEventTag::callTransferStatus, 12,
			"callTransferStatus"},
		{sip_event::callEndInfo{8, {.initiator = SipHangupInitiator::remote, .method = "BYE"}},
			SipEventTag::callEndInfo, 13, "callEndInfo"},
		{sip_event::audioBackendAvailability{{}}, SipEventTag::audioBackendAvailability, 16,
			"audioBackendAvailability"},
		{sip_event::signalingRoute{{.operationId = "op-1", .callUUID = "call-1"}}, SipEventTag::signalingRoute,
			18, "signalingRoute"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(c.event.tag(), c.tag) << c.name;
		EXPECT_EQ(static_cast<int>(c.event.tag()), c.number) << c.name;
		// The free function name() is called here; the table's member of the same name is reached
		// through c and does not hide it.
		EXPECT_EQ(name(c.event.tag()), c.name);
	}
	// Events with these two tags refuse a null payload, so the tags are checked directly, without
	// building an event.
	EXPECT_EQ(name(SipEventTag::audioQualitySnapshot), "audioQualitySnapshot");
	EXPECT_EQ(static_cast<int>(SipEventTag::sipTrace), 19);
}

// Every field gets a different value, so two fields swapped in the aggregate cannot pass
// unnoticed.
TEST(SipEvent, PayloadReadsBackInOrder)
{
	const SipEvent e = sip_event::incomingCall{8, 3, "sip:c@x", "Carol", "+4930", "abc@host"};
	const auto *call = e.get<sip_event::incomingCall>();
	// ASSERT ends the test here; the lines below dereference the pointer.
	ASSERT_NE(call, nullptr);
	EXPECT_EQ(call->callId, 8);
	EXPECT_EQ(call->accId, 3);
	EXPECT_EQ(call->remoteURI, "sip:c@x");
	EXPECT_EQ(call->remoteDisplayName, "Carol");
	EXPECT_EQ(call->remoteCallerNumber, "+4930");
	EXPECT_EQ(call->sipCallId, "abc@host");
	// Asking for a payload type the event does not hold gives null instead of throwing, so a
	// caller has to test the pointer.
	EXPECT_EQ(e.get<sip_event::callState>(), nullptr);

	const SipEvent copy = e; // values copy freely between threads
	EXPECT_EQ(copy.get<sip_event::incomingCall>()->sipCallId, "abc@host");
}

// An event answers at most one of the two identities in these rows. Registration and presence
// events report their first number as the current one: registrationRoute{4, {}, 9} gives 4, not 9.
// A failed placement reports its 5 as the existing one. incomingCall carries accId 3 and still
// reports neither.
TEST(SipEvent, AccountMappingIdentity)
{
	const struct {
		const char *name;
		SipEvent event;
		std::optional<int> current;
		std::optional<int> existing;
	} cases[] = {
		{"registration", sip_event::registration{3, 200, "OK"}, 3, std::nullopt},
		{"registrationRoute", sip_event::registrationRoute{4, {}, 9}, 4, std::nullopt},
		{"presenceState", sip_event::presenceState{6, "sip:a@x", "presence", ContactPresenceState::available},
			6, std::nullopt},
		{"presenceFailure",
			sip_event::presenceFailure{
				2, "sip:a@x", "presence", {SipPresenceSubscriptionFailure::timedOut, std::nullopt}},
			2, std::nullopt},
		{"callPlacementFailed", sip_event::callPlacementFailed{5, "sip:b@x", 0, context()}, std::nullopt, 5},
		{"callCreated", sip_event::callCreated{7, 3, "sip:b@x", context()}, std::nullopt, std::nullopt},
		{"incomingCall", sip_event::incomingCall{8, 3, "sip:c@x", "", "", "x"}, std::nullopt, std::nullopt},
		{"log", sip_event::log{"x"}, std::nullopt, std::nullopt},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(c.event.currentAccountMappingIdentity(), c.current) << c.name;
		EXPECT_EQ(c.event.existingAccountMappingIdentity(), c.existing) << c.name;
	}
}

// A null is refused while the event is being built, so code that receives one of these four kinds
// does not meet a null reference. The valid 4 in audioDiagnosticTrace does not make up for its
// missing trace.
TEST(SipEvent, PayloadsHeldByReferenceMustBePresent)
{
	EXPECT_THROW(SipEvent(sip_event::audioQualitySnapshot{nullptr}), std::invalid_argument);
	EXPECT_THROW(SipEvent(sip_event::audioDiagnosticTrace{4, nullptr}), std::invalid_argument);
	EXPECT_THROW(SipEvent(sip_event::audioToneDelivery{nullptr}), std::invalid_argument);
	EXPECT_THROW(SipEvent(sip_event::sipTrace{nullptr}), std::invalid_argument);
}

// 0 is not a phase, and neither are the neighbours -1 and 9; they give nullopt, not the nearest
// phase.
TEST(SipCallNetworkPhase, RawValuesOneToEight)
{
	EXPECT_EQ(sipCallNetworkPhaseFromRaw(0), std::nullopt);
	EXPECT_EQ(sipCallNetworkPhaseFromRaw(9), std::nullopt);
	EXPECT_EQ(sipCallNetworkPhaseFromRaw(-1), std::nullopt);
	EXPECT_EQ(sipCallNetworkPhaseFromRaw(1), SipCallNetworkPhase::moving);
	EXPECT_EQ(sipCallNetworkPhaseFromRaw(5), SipCallNetworkPhase::mediaReconnecting);
	EXPECT_EQ(sipCallNetworkPhaseFromRaw(8), SipCallNetworkPhase::addressLost);
	EXPECT_EQ(rawValue(SipCallNetworkPhase::addressLost), 8);
	// Going there and back catches a slip in either direction: if 3 and 4 parsed to the same
	// phase, rawValue could return just one of them and the other turn would fail.
	for (int raw = 1; raw <= 8; ++raw)
		EXPECT_EQ(rawValue(*sipCallNetworkPhaseFromRaw(raw)), raw);
}

// Texts are matched letter for letter. Another case or an empty text gives nullopt, not a default.
TEST(SipEventEnumerations, RawValuesAreExactAndCaseSensitive)
{
	EXPECT_EQ(sipHangupInitiatorFromRaw("Local"), std::nullopt);
	EXPECT_EQ(sipHangupInitiatorFromRaw("remote"), SipHangupInitiator::remote);
	EXPECT_EQ(rawValue(SipHangupInitiator::local), "local");

	EXPECT_EQ(sipPresenceSubscriptionFailureFromRaw("timedOut"), SipPresenceSubscriptionFailure::timedOut);
	EXPECT_EQ(sipPresenceSubscriptionFailureFromRaw("timedout"), std::nullopt);
	EXPECT_EQ(rawValue(SipPresenceSubscriptionFailure::forbidden), "forbidden");

	EXPECT_EQ(audioBackendAvailabilityStatusFromRaw("unavailable"), AudioBackendAvailabilityStatus::unavailable);
	EXPECT_EQ(audioBackendAvailabilityStatusFromRaw("Active"), std::nullopt);
	EXPECT_EQ(rawValue(AudioBackendAvailabilityStatus::uninitialized), "uninitialized");

	EXPECT_EQ(audioBackendIssueFromRaw("selectedRoute"), AudioBackendIssue::selectedRoute);
	EXPECT_EQ(audioBackendIssueFromRaw(""), std::nullopt);
	EXPECT_EQ(rawValue(AudioBackendIssue::initialization), "initialization");
}

// The engine's numbers are a separate mapping from the raw texts. Codes 0 and 4, on either side of
// the known 1 to 3, give nullopt, so a caller must be ready for a code without a meaning.
TEST(SipPresenceSubscriptionFailure, EngineCodes)
{
	EXPECT_EQ(sipPresenceSubscriptionFailureFromEngineCode(1), SipPresenceSubscriptionFailure::unsupported);
	EXPECT_EQ(sipPresenceSubscriptionFailureFromEngineCode(2), SipPresenceSubscriptionFailure::forbidden);
	EXPECT_EQ(sipPresenceSubscriptionFailureFromEngineCode(3), SipPresenceSubscriptionFailure::timedOut);
	EXPECT_EQ(sipPresenceSubscriptionFailureFromEngineCode(0), std::nullopt);
	EXPECT_EQ(sipPresenceSubscriptionFailureFromEngineCode(4), std::nullopt);
}

// Being registered is not enough for an outgoing request: with registered set and usable clear the
// answer is false, and setting usable turns it to true.
TEST(SipRegistrationRouteState, DerivedFlags)
{
	SipRegistrationRouteState s;
	s.registered = true;
	s.usable = false;
	s.retryScheduled = true;
	EXPECT_FALSE(s.isUsableForOutgoingRequest());
	EXPECT_TRUE(s.isNativeRouteOperationActive());

	s.usable = true;
	s.retryScheduled = false;
	EXPECT_TRUE(s.isUsableForOutgoingRequest());
	EXPECT_FALSE(s.isNativeRouteOperationActive());

	// Pointers to members let one loop set each flag by itself.
	bool SipRegistrationRouteState::*const operations[] = {&SipRegistrationRouteState::pending,
		&SipRegistrationRouteState::recoveryScheduled, &SipRegistrationRouteState::promotionPending,
		&SipRegistrationRouteState::retryScheduled, &SipRegistrationRouteState::requestPending};
	for (auto flag : operations) {
		// A fresh state for each turn; a reused one would keep the earlier flags set and hide a
		// flag that the method ignores.
		SipRegistrationRouteState t;
		t.*flag = true;
		EXPECT_TRUE(t.isNativeRouteOperationActive());
	}
	// These three describe a route and are not work in progress, so even together they do not make
	// an operation active.
	SipRegistrationRouteState other;
	other.outboundNegotiated = other.serviceRoutePresent = other.revalidationTTLDerived = true;
	EXPECT_FALSE(other.isNativeRouteOperationActive());
}

// An optional holding 0 must differ from an empty one; comparing through a default of 0 would lose
// that difference.
TEST(SipEventRecords, EqualityComparesEveryFieldAbsentEqualsAbsent)
{
	SipCallEndInfo a{SipHangupInitiator::remote, "BYE", 16, "Normal", "Q.850;cause=16", std::nullopt, std::nullopt};
	SipCallEndInfo b = a;
	EXPECT_EQ(a, b);
	b.asteriskHangupCauseCode = 0;
	EXPECT_NE(a, b); // present 0 differs from absent

	SipPresenceFailure f{SipPresenceSubscriptionFailure::forbidden, std::nullopt};
	// The extra parentheses keep the macro from splitting the braced list at its comma.
	EXPECT_EQ(f, (SipPresenceFailure{SipPresenceSubscriptionFailure::forbidden, std::nullopt}));
	EXPECT_NE(f, (SipPresenceFailure{SipPresenceSubscriptionFailure::forbidden, 403}));

	SipRegistrationRouteState r1, r2;
	// With one side set the records differ, and with both set they match again, which shows that
	// transition takes part in the comparison.
	r2.transition = "snapshot";
	EXPECT_NE(r1, r2);
	r1.transition = "snapshot";
	EXPECT_EQ(r1, r2);

	SipSignalingRouteSummary s1{.operationId = "op", .callUUID = "uuid"};
	SipSignalingRouteSummary s2 = s1;
	EXPECT_EQ(s1, s2);
	s2.tlsElapsedMilliseconds = 12;
	EXPECT_NE(s1, s2);

	AudioBackendAvailability v1, v2;
	EXPECT_EQ(v1, v2);
	v2.errorCode = 0;
	EXPECT_NE(v1, v2);
}

} // namespace
} // namespace rovuzo
