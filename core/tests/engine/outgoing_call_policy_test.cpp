/*
 * Checks the rules applied when a new outgoing call is placed while others exist. Readiness
 * decides whether an account can carry the call, the mutation gate hands out one change to the
 * existing calls, and the intent store remembers which calls were put on hold for which operation.
 * A hold claim starts with an operation id, moves to the created call, and is released when the
 * operation fails or that call ends. A held call is handed back for resuming once its last claim
 * is gone.
 */
#include <rovuzo/core/engine/outgoing_call_policy.h>

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

using CallIds = SipOutgoingCallOperationIntentStore::CallIds;
using Intent = SipOutgoingCallOperationIntentStore::Intent;
using ConferenceIntent = SipOutgoingCallOperationIntentStore::ConferenceIntent;
using Mutation = SipOutgoingCallMutationGate::Mutation;

// Mapping and synchronisation are both required. A status of 200 to 299 is then enough by itself,
// and 100 to 199 counts only with an earlier success. So 180 flips with hadSuccess, while 99, 300,
// 0 and no status fail even with it.
TEST(SipOutgoingAccountReadinessTest, UsableOnlyWhenMappedSynchronisedAndRegistered)
{
	struct Case {
		bool mapped;
		bool synchronised;
		std::optional<int> status;
		bool hadSuccess;
		bool expected;
	};
	const Case cases[] = {
		{true, true, 200, false, true},
		{true, true, 299, false, true},
		{true, true, 180, false, false},
		{true, true, 180, true, true},
		{true, true, 100, true, true},
		{true, true, 99, true, false},
		{true, true, 300, true, false},
		{true, true, 0, true, false},
		{true, true, std::nullopt, true, false},
		{true, false, 200, true, false},
		{false, true, 200, true, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(SipOutgoingAccountReadiness::isUsable(c.mapped, c.synchronised, c.status, c.hadSuccess),
			c.expected)
			<< c.mapped << c.synchronised << c.status.value_or(-1) << c.hadSuccess;
}

// Mutation::none is a real grant, unlike nullopt: ask and parallel change no call but still use up
// the gate, so the later holdExisting request is turned down.
TEST(SipOutgoingCallMutationGateTest, GrantsOnePolicyMutation)
{
	struct Case {
		NewOutgoingCallPolicy policy;
		Mutation mutation;
	};
	const Case cases[] = {
		{NewOutgoingCallPolicy::ask, Mutation::none},
		{NewOutgoingCallPolicy::parallel, Mutation::none},
		{NewOutgoingCallPolicy::holdExisting, Mutation::holdExisting},
		{NewOutgoingCallPolicy::conference, Mutation::captureConference},
	};
	for (const auto &c : cases) {
		SipOutgoingCallMutationGate gate;
		EXPECT_EQ(gate.authorize(true, true, c.policy), c.mutation);
		EXPECT_TRUE(gate.isConsumed());
		EXPECT_EQ(gate.authorize(true, true, NewOutgoingCallPolicy::holdExisting), std::nullopt);
	}
}

// A refusal for route or mapping must not spend the grant, otherwise a retry once both are ready
// could no longer hold the existing calls.
TEST(SipOutgoingCallMutationGateTest, UnusableRouteOrMappingLeavesTheGateOpen)
{
	SipOutgoingCallMutationGate gate;
	EXPECT_EQ(gate.authorize(false, true, NewOutgoingCallPolicy::holdExisting), std::nullopt);
	EXPECT_EQ(gate.authorize(true, false, NewOutgoingCallPolicy::holdExisting), std::nullopt);
	EXPECT_FALSE(gate.isConsumed());
	EXPECT_EQ(gate.authorize(true, true, NewOutgoingCallPolicy::holdExisting), Mutation::holdExisting);
}

TEST(SipOutgoingCallOperationIntentStoreTest, TwoOperationsShareAHeldCall)
{
	SipOutgoingCallOperationIntentStore store;
	EXPECT_EQ(store.recordHold("A", {1}, {}), (CallIds{1}));
	// B puts nothing new on hold, but names call 1 as the third argument and so gains a claim
	// beside A's.
	EXPECT_EQ(store.recordHold("B", {}, {1}), (CallIds{1}));
	EXPECT_EQ(store.pendingOperationIds(), (std::set<std::string>{"A", "B"}));
	// A's failure gives nothing back because B still needs call 1 on hold; B's failure then drops
	// the last claim and returns it.
	EXPECT_EQ(store.consumeFailure("A", {1}), CallIds{});
	EXPECT_TRUE(store.hasAutoHoldClaim(1));
	EXPECT_EQ(store.consumeFailure("B", {1}), (CallIds{1}));
	EXPECT_FALSE(store.hasAutoHoldClaim(1));
	EXPECT_TRUE(store.pendingOperationIds().empty());
	// A second failure report for the same operation changes nothing.
	EXPECT_EQ(store.consumeFailure("B", {1}), CallIds{});
}

TEST(SipOutgoingCallOperationIntentStoreTest, HeldCallsFollowTheCreatedCallUntilItEnds)
{
	SipOutgoingCallOperationIntentStore store;
	EXPECT_EQ(store.recordHold("A", {1, 2}, {}), (CallIds{1, 2}));
	// Consuming the intent moves the claims on calls 1 and 2 from operation A to call 7, so they
	// outlive the pending entry.
	EXPECT_EQ(store.consumeCreated("A", 7), (Intent{"A", std::nullopt, {1, 2}}));
	EXPECT_TRUE(store.hasAutoHoldClaim(1));
	EXPECT_TRUE(store.hasAutoHoldClaim(2));
	// Call 2 is no longer on hold, so only call 1 is handed back to resume.
	EXPECT_EQ(store.releaseCallLifecycle(7, {1}), (CallIds{1}));
	EXPECT_FALSE(store.hasAutoHoldClaim(1));
	EXPECT_FALSE(store.hasAutoHoldClaim(2));
}

TEST(SipOutgoingCallOperationIntentStoreTest, ReleaseNeverReturnsTheEndedCall)
{
	SipOutgoingCallOperationIntentStore store;
	// The created call is itself among the calls held for its operation.
	store.recordHold("A", {3, 7}, {});
	store.consumeCreated("A", 3);
	// Call 3 holds a claim on itself here. It is left out of the result even though it is passed
	// as still on hold, since an ended call cannot be resumed.
	EXPECT_EQ(store.releaseCallLifecycle(3, {3, 7}), (CallIds{7}));
	EXPECT_FALSE(store.hasAutoHoldClaim(3));
	EXPECT_FALSE(store.hasAutoHoldClaim(7));
}

TEST(SipOutgoingCallOperationIntentStoreTest, ConferenceIntentKeepsItsPlaceAgainstAHold)
{
	SipOutgoingCallOperationIntentStore store;
	const ConferenceIntent conference{{1, 2}, 2};
	store.record("A", conference);
	// The earlier conference intent wins: the hold returns no calls and creates no claim.
	// Recording nullopt afterwards does not erase it either.
	EXPECT_EQ(store.recordHold("A", {1}, {}), CallIds{});
	EXPECT_FALSE(store.hasAutoHoldClaim(1));
	store.record("A", std::nullopt);
	EXPECT_EQ(store.consumeCreated("A", 9), (Intent{"A", conference, {}}));
	// An intent can be consumed once, so a repeated created report finds nothing.
	EXPECT_EQ(store.consumeCreated("A", 9), std::nullopt);
}

TEST(SipOutgoingCallOperationIntentStoreTest, EmptyOperationIdStoresNothing)
{
	SipOutgoingCallOperationIntentStore store;
	store.record("", std::nullopt);
	EXPECT_EQ(store.recordHold("", {1}, {}), CallIds{});
	EXPECT_TRUE(store.pendingOperationIds().empty());
	EXPECT_FALSE(store.hasAutoHoldClaim(1));
	EXPECT_EQ(store.consumeCreated("missing", 4), std::nullopt);
}

TEST(SipOutgoingCallOperationIntentStoreTest, UserTakingOverAHeldCallDropsEveryClaim)
{
	SipOutgoingCallOperationIntentStore store;
	store.recordHold("A", {1, 2}, {});
	store.consumeCreated("A", 7);
	store.recordHold("B", {}, {1, 2});
	// Call 1 is claimed by call 7 and by pending operation B at this point, and both claims must
	// go, or a later release would resume a call the user now controls.
	store.relinquishAutoHoldOwnership(1);
	EXPECT_FALSE(store.hasAutoHoldClaim(1));
	// B's intent no longer lists call 1, so its failure resumes only call 2
	// once call 7 lets go of it as well.
	EXPECT_EQ(store.consumeFailure("B", {1, 2}), CallIds{});
	// Call 1 is passed as on hold but has no claim left, so just call 2 comes back.
	EXPECT_EQ(store.releaseCallLifecycle(7, {1, 2}), (CallIds{2}));
}

TEST(SipOutgoingCallOperationIntentStoreTest, ResetForgetsEverything)
{
	SipOutgoingCallOperationIntentStore store;
	store.recordHold("A", {1}, {});
	store.recordHold("B", {2}, {});
	// Moves B's claim onto call 8, so that reset() has to clear both a pending operation and a
	// created call.
	store.consumeCreated("B", 8);
	store.reset();
	EXPECT_TRUE(store.pendingOperationIds().empty());
	EXPECT_FALSE(store.hasAutoHoldClaim(1));
	EXPECT_FALSE(store.hasAutoHoldClaim(2));
	EXPECT_EQ(store.releaseCallLifecycle(8, {2}), CallIds{});
}

} // namespace
} // namespace rovuzo
