/*
 * Checks the call model: how engine state numbers become call states, the raw strings and labels
 * of the enumerations, the two ways to construct a call, and which call DTMF digits go to. The
 * tests need no engine; calls are plain values built in place. The resolver tests use a small
 * helper that varies only the id and state, the two things their cases turn on.
 */
#include <rovuzo/core/engine/call_model.h>

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

TEST(CallState, MapsEngineStatesByTable)
{
	// Several engine states share one call state: 2 and 3 both ring, 1 and 4 both connect. Numbers
	// outside 0 to 6 give disconnected, so an unknown engine state is never taken for a live call.
	// The int limits check that the mapping holds over the whole range.
	const struct {
		int engineState;
		CallState expected;
	} cases[] = {
		{0, CallState::idle},
		{1, CallState::connecting},
		{2, CallState::ringing},
		{3, CallState::ringing},
		{4, CallState::connecting},
		{5, CallState::confirmed},
		{6, CallState::disconnected},
		{7, CallState::disconnected},
		{-1, CallState::disconnected},
		{std::numeric_limits<int>::min(), CallState::disconnected},
		{std::numeric_limits<int>::max(), CallState::disconnected},
	};
	for (const auto &c : cases)
		EXPECT_EQ(callStateFromEngineState(c.engineState), c.expected) << c.engineState;
}

TEST(CallModelEnumerations, RawValuesAreExact)
{
	EXPECT_EQ(rawValue(CallState::confirmed), "confirmed");
	EXPECT_EQ(callStateFromRaw("disconnected"), CallState::disconnected);
	// Lookup is exact: a capital letter, a shortened word such as "out" or a mere prefix such as
	// "hold" gives nothing.
	EXPECT_EQ(callStateFromRaw("Confirmed"), std::nullopt);
	EXPECT_EQ(rawValue(CallDirection::incoming), "incoming");
	EXPECT_EQ(callDirectionFromRaw("outgoing"), CallDirection::outgoing);
	EXPECT_EQ(callDirectionFromRaw("out"), std::nullopt);
	EXPECT_EQ(newOutgoingCallPolicyFromRaw("hold"), std::nullopt);
	EXPECT_EQ(newOutgoingCallPolicyFromRaw("holdExisting"), NewOutgoingCallPolicy::holdExisting);
}

TEST(NewOutgoingCallPolicy, CasesInOrderWithLabels)
{
	// The order is checked along with the values, so reordering the cases fails here.
	const std::vector<NewOutgoingCallPolicy> expected = {NewOutgoingCallPolicy::ask,
		NewOutgoingCallPolicy::parallel, NewOutgoingCallPolicy::holdExisting,
		NewOutgoingCallPolicy::conference};
	EXPECT_EQ(kNewOutgoingCallPolicies.cases(), expected);
	EXPECT_EQ(label(NewOutgoingCallPolicy::ask), "Ask each time");
	EXPECT_EQ(label(NewOutgoingCallPolicy::parallel), "Keep both calls active");
	EXPECT_EQ(label(NewOutgoingCallPolicy::holdExisting), "Hold existing call(s)");
	EXPECT_EQ(label(NewOutgoingCallPolicy::conference), "Conference calls");
	EXPECT_EQ(rawValue(NewOutgoingCallPolicy::conference), "conference");
}

TEST(ActiveCall, ShortFormLeavesOptionalFieldsAbsent)
{
	// The short form has no parameters for account, display name, caller number or start time;
	// they must be absent, not empty strings.
	ActiveCall call(
		7, CallDirection::incoming, "sip:bob@example.com", CallState::ringing, false, false, false, false);
	EXPECT_EQ(call.id(), 7);
	EXPECT_EQ(call.accountId, std::nullopt);
	EXPECT_EQ(call.remoteDisplayName, std::nullopt);
	EXPECT_EQ(call.remoteCallerNumber, std::nullopt);
	EXPECT_EQ(call.startedAt, std::nullopt);

	const WallTime t = WallTime{} + std::chrono::seconds(100);
	ActiveCall full(8, "line-1", CallDirection::outgoing, "sip:42@pbx", "Desk", "42", CallState::confirmed, true,
		true, true, t, true);
	EXPECT_EQ(full.id(), 8);
	EXPECT_EQ(full.accountId, "line-1");
	EXPECT_EQ(full.direction, CallDirection::outgoing);
	EXPECT_EQ(full.remoteURI, "sip:42@pbx");
	EXPECT_EQ(full.remoteDisplayName, "Desk");
	EXPECT_EQ(full.remoteCallerNumber, "42");
	EXPECT_EQ(full.state, CallState::confirmed);
	EXPECT_TRUE(full.hasAudio);
	EXPECT_TRUE(full.onHold);
	EXPECT_TRUE(full.muted);
	EXPECT_EQ(full.startedAt, t);
	EXPECT_TRUE(full.reconnecting);
}

// Puts the id into the URI too, so calls with different ids also have different addresses.
ActiveCall call(int id, CallState state)
{
	return ActiveCall(
		id, CallDirection::outgoing, "sip:" + std::to_string(id) + "@pbx", state, true, false, false, false);
}

TEST(DTMFTargetResolver, PicksFocusedOrOnlyConfirmedCall)
{
	// A focused call wins if it is confirmed. Otherwise the only confirmed call is taken, even
	// with the focus elsewhere: with 1 ringing and focused and 2 confirmed, the result is 2. With
	// two confirmed calls and no usable focus nothing is chosen, because a guess could send digits
	// to the wrong party.
	const struct {
		const char *name;
		std::vector<ActiveCall> calls;
		std::optional<int> focused;
		std::optional<int> expected;
	} cases[] = {
		{"no calls", {}, std::nullopt, std::nullopt},
		{"only ringing", {call(1, CallState::ringing)}, 1, std::nullopt},
		{"one confirmed, no focus", {call(1, CallState::confirmed)}, std::nullopt, 1},
		{"one confirmed, focus elsewhere", {call(1, CallState::ringing), call(2, CallState::confirmed)}, 1, 2},
		{"two confirmed, focus on ringing",
			{call(1, CallState::confirmed), call(2, CallState::confirmed), call(3, CallState::ringing)}, 3,
			std::nullopt},
		{"two confirmed, no focus", {call(1, CallState::confirmed), call(2, CallState::confirmed)},
			std::nullopt, std::nullopt},
		{"two confirmed, focus on second", {call(1, CallState::confirmed), call(2, CallState::confirmed)}, 2,
			2},
		{"focus on unknown id", {call(1, CallState::confirmed), call(2, CallState::confirmed)}, 9,
			std::nullopt},
	};
	for (const auto &c : cases) {
		auto target = DTMFTargetResolver::resolve(c.calls, c.focused);
		// Must come before the ids are compared: once both sides agree on having a value, a
		// present target means that the expected id can be dereferenced.
		ASSERT_EQ(target.has_value(), c.expected.has_value()) << c.name;
		if (target) {
			EXPECT_EQ(target->id(), *c.expected) << c.name;
		}
	}
}

TEST(DTMFTargetResolver, DuplicateFocusedIdGivesFirstConfirmedMatch)
{
	// Both calls have id 5 and are confirmed, so only the URI tells them apart. The focus must
	// settle on the earlier one in list order and not treat the duplicate as ambiguous.
	std::vector<ActiveCall> calls = {call(5, CallState::confirmed), call(5, CallState::confirmed)};
	calls[0].remoteURI = "first";
	calls[1].remoteURI = "second";
	auto target = DTMFTargetResolver::resolve(calls, 5);
	ASSERT_TRUE(target);
	EXPECT_EQ(target->remoteURI, "first");
}

} // namespace
} // namespace rovuzo
