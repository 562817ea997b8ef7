/*
 * Drives a tracker that pairs tones, registered by slot and generation, with delivery reports that
 * may come before or after the registration, and checks the actions it returns. Scenario tables
 * send each step through one helper that turns any kind of input into a list of actions; separate
 * tests look into the buffer of early reports and the record of ended generations. The steps of a
 * scenario share one tracker, so their order matters, while each scenario starts with a new one.
 * The last tests cover a counter that stops at its maximum and a coordinator that tells whether a
 * one-shot request is still the latest for its slot.
 */
#include <rovuzo/core/audio/tone_delivery.h>

#include <gtest/gtest.h>

#include <unordered_set>
#include <variant>
#include <vector>

namespace rovuzo {
namespace {

using Tracker = AudioToneDeliveryTracker;
using Action = Tracker::Action;
using Intent = Tracker::Intent;
using State = AudioToneDeliveryState;
using Reason = AudioToneDeliveryReason;

AudioToneDeliveryIdentity id(std::uint32_t slot, std::uint64_t generation)
{
	return {slot, generation};
}

AudioToneDeliveryEvent report(std::uint32_t slot, std::uint64_t generation, State state, Reason reason = Reason::none)
{
	return {id(slot, generation), state, reason};
}

// One step of a scenario: a registration, a report, a cancellation or a
// cancellation of everything, with the actions expected back.
struct Register {
	AudioToneDeliveryIdentity identity;
	Intent intent;
};
struct Observe {
	AudioToneDeliveryEvent event;
};
struct Cancel {
	AudioToneDeliveryIdentity identity;
};
struct CancelAll {};
using Input = std::variant<Register, Observe, Cancel, CancelAll>;

// The expected list is compared whole, so the number and order of actions count as well as their
// content.
struct Step {
	Input input;
	std::vector<Action> expected;
};

// Brings the four calls to one result type. Registering and cancelling everything can yield
// several actions and already return a list; observe and cancel return a single action, which is
// wrapped here.
std::vector<Action> run(Tracker &tracker, const Input &input)
{
	if (const auto *r = std::get_if<Register>(&input))
		return tracker.registerTone(r->identity, r->intent);
	if (const auto *o = std::get_if<Observe>(&input))
		return {tracker.observe(o->event)};
	if (const auto *c = std::get_if<Cancel>(&input))
		return {tracker.cancel(c->identity)};
	return tracker.cancelAll();
}

// The two identity lists are checked once, after the last step, and say which tones the tracker
// must still hold and which it must not.
struct Scenario {
	const char *name;
	int capacity;
	std::vector<Step> steps;
	std::vector<AudioToneDeliveryIdentity> containedAfter;
	std::vector<AudioToneDeliveryIdentity> notContainedAfter;
};

// A list with one ignored action, which is not the same as an empty list. Registering, observing
// and cancelling answer with this when there is nothing to tell, while cancelAll on a tracker
// without tones returns an empty list.
const std::vector<Action> kIgnored{Action::ignored()};

// Within a slot the higher generation wins: registering it supersedes the lower one, and a lower
// one that comes late is ignored. A report for a tone not yet registered is buffered and answered
// with ignored, then replayed when that tone is registered. In the buffer a later completed
// replaces a started, but a later started does not replace a failed, so the outcome isn't lost.
TEST(AudioToneDeliveryTracker, Scenarios)
{
	// The first row traced: the start of 0/5 arrives early and is buffered, so the answer is
	// ignored. Registering 0/5 replays it as started. The second start report changes nothing and
	// is ignored, and the completion ends the tone, so the tracker no longer contains 0/5.
	const Scenario scenarios[] = {
		{"early start, then register, repeat start, complete", 32,
			{{Observe{report(0, 5, State::started)}, kIgnored},
				{Register{id(0, 5), Intent::oneShot}, {Action::started(id(0, 5))}},
				{Observe{report(0, 5, State::started)}, kIgnored},
				{Observe{report(0, 5, State::completed)}, {Action::completed(id(0, 5))}}},
			{}, {id(0, 5)}},
		{"newer registration supersedes; stale report not buffered", 32,
			{{Register{id(1, 3), Intent::loop}, kIgnored},
				{Register{id(1, 4), Intent::oneShot}, {Action::superseded(id(1, 3))}},
				{Observe{report(1, 3, State::cancelled, Reason::replaced)}, kIgnored},
				{Observe{report(1, 4, State::started)}, {Action::started(id(1, 4))}}},
			{id(1, 4)}, {id(1, 3)}},
		{"older registration after a newer one is ignored", 32,
			{{Register{id(1, 4), Intent::oneShot}, kIgnored},
				{Register{id(1, 3), Intent::oneShot}, kIgnored},
				{Observe{report(1, 4, State::started)}, {Action::started(id(1, 4))}}},
			{id(1, 4)}, {id(1, 3)}},
		{"loop completion is unexpected and ends the tone", 32,
			{{Register{id(2, 1), Intent::loop}, kIgnored},
				{Observe{report(2, 1, State::started)}, {Action::started(id(2, 1))}},
				{Observe{report(2, 1, State::completed)}, {Action::unexpectedLoopCompletion(id(2, 1))}},
				{Observe{report(2, 1, State::completed)}, kIgnored}},
			{}, {id(2, 1)}},
		{"failure and cancellation carry the reason", 32,
			{{Register{id(0, 1), Intent::oneShot}, kIgnored}, {Register{id(3, 1), Intent::loop}, kIgnored},
				{Observe{report(0, 1, State::failed, Reason::routeOpen)},
					{Action::failed(id(0, 1), Reason::routeOpen)}},
				{Observe{report(3, 1, State::cancelled, Reason::shutdown)},
					{Action::cancelled(id(3, 1), Reason::shutdown)}}},
			{}, {id(0, 1), id(3, 1)}},
		{"early failure is not hidden by a later early start", 32,
			{{Observe{report(4, 2, State::failed, Reason::routeRemoved)}, kIgnored},
				{Observe{report(4, 2, State::started)}, kIgnored},
				{Register{id(4, 2), Intent::oneShot}, {Action::failed(id(4, 2), Reason::routeRemoved)}},
				{Observe{report(4, 2, State::started)}, kIgnored}},
			{}, {id(4, 2)}},
		{"a later early outcome replaces an earlier one", 32,
			{{Observe{report(4, 2, State::started)}, kIgnored},
				{Observe{report(4, 2, State::completed)}, kIgnored},
				{Register{id(4, 2), Intent::oneShot}, {Action::completed(id(4, 2))}}},
			{}, {id(4, 2)}},
		{"cancelled tone stays ended; newer report is buffered", 32,
			{{Register{id(0, 5), Intent::loop}, kIgnored},
				{Cancel{id(0, 5)}, {Action::cancelled(id(0, 5), Reason::stopped)}},
				{Cancel{id(0, 5)}, kIgnored}, {Register{id(0, 5), Intent::loop}, kIgnored},
				{Observe{report(0, 5, State::started)}, kIgnored},
				{Observe{report(0, 6, State::started)}, kIgnored},
				{Register{id(0, 6), Intent::loop}, {Action::started(id(0, 6))}}},
			{id(0, 6)}, {id(0, 5)}},
		{"generation zero names nothing", 32,
			{{Register{id(0, 0), Intent::oneShot}, kIgnored},
				{Observe{report(0, 0, State::started)}, kIgnored}, {Cancel{id(0, 0)}, kIgnored}},
			{}, {id(0, 0)}},
		{"registering again resets the entry", 32,
			{{Register{id(0, 7), Intent::loop}, kIgnored},
				{Observe{report(0, 7, State::started)}, {Action::started(id(0, 7))}},
				{Register{id(0, 7), Intent::oneShot}, kIgnored},
				{Observe{report(0, 7, State::started)}, {Action::started(id(0, 7))}},
				{Observe{report(0, 7, State::completed)}, {Action::completed(id(0, 7))}}},
			{}, {id(0, 7)}},
		{"superseding with a buffered report reports both", 32,
			{{Register{id(1, 1), Intent::loop}, kIgnored},
				{Observe{report(1, 2, State::started)}, kIgnored},
				{Register{id(1, 2), Intent::oneShot},
					{Action::superseded(id(1, 1)), Action::started(id(1, 2))}}},
			{id(1, 2)}, {id(1, 1)}},
		{"report for a registered but older tone is ignored", 32,
			{{Register{id(1, 2), Intent::oneShot}, kIgnored},
				{Observe{report(1, 1, State::failed, Reason::callback)}, kIgnored},
				{Cancel{id(1, 1)}, kIgnored}},
			{id(1, 2)}, {id(1, 1)}},
		{"cancel all", 32,
			{{Register{id(2, 9), Intent::loop}, kIgnored}, {Register{id(0, 3), Intent::oneShot}, kIgnored},
				{Observe{report(1, 4, State::started)}, kIgnored},
				{CancelAll{}, {Action::cancelled(id(0, 3), Reason::stopped),
						      Action::cancelled(id(2, 9), Reason::stopped)}},
				{CancelAll{}, {}},
				// The buffered report went with everything else.
				{Register{id(1, 4), Intent::oneShot}, kIgnored},
				// Ended generations stay ended.
				{Register{id(2, 9), Intent::oneShot}, kIgnored},
				{Register{id(2, 10), Intent::oneShot}, kIgnored}},
			{id(1, 4), id(2, 10)}, {id(0, 3), id(2, 9)}},
	};
	for (const auto &s : scenarios) {
		// Names the scenario in a failure message, as the same check runs for every row; the inner
		// trace adds the index of the step.
		SCOPED_TRACE(s.name);
		Tracker tracker(s.capacity);
		for (std::size_t i = 0; i < s.steps.size(); ++i) {
			SCOPED_TRACE(i);
			// Order matters in two rows. With a buffered start, registering 1/2 must report the
			// superseded 1/1 before the started 1/2. Cancelling everything must list slot 0 before
			// slot 2, although slot 2 was registered first.
			EXPECT_EQ(run(tracker, s.steps[i].input), s.steps[i].expected);
		}
		for (const auto &identity : s.containedAfter)
			EXPECT_TRUE(tracker.contains(identity)) << identity.slot << "/" << identity.generation;
		for (const auto &identity : s.notContainedAfter)
			EXPECT_FALSE(tracker.contains(identity)) << identity.slot << "/" << identity.generation;
	}
}

TEST(AudioToneDeliveryTracker, EarlyReportBuffer)
{
	// Capacity 2: the oldest identity goes first.
	Tracker tracker(2);
	// Slot 2 takes two places here with generations 7 and 8, so the capacity counts identities and
	// not slots. The third report pushes out 2/7.
	tracker.observe(report(2, 7, State::started));
	tracker.observe(report(2, 8, State::started));
	tracker.observe(report(3, 9, State::started));
	EXPECT_EQ(tracker.earlyEventOrder(), (std::vector<AudioToneDeliveryIdentity>{id(2, 8), id(3, 9)}));
	EXPECT_FALSE(tracker.earlyEvent(id(2, 7)));

	// A replacement keeps its place in the order.
	tracker.observe(report(2, 8, State::failed, Reason::callback));
	// The new failure did not make 2/8 any younger. It is still the oldest entry and goes when 4/1
	// needs a place, although its report is more recent than that of 3/9.
	tracker.observe(report(4, 1, State::started));
	EXPECT_EQ(tracker.earlyEventOrder(), (std::vector<AudioToneDeliveryIdentity>{id(3, 9), id(4, 1)}));

	// Registering discards the slot's older buffered reports.
	Tracker other(32);
	other.observe(report(5, 1, State::started));
	other.observe(report(5, 2, State::started));
	other.observe(report(6, 1, State::started));
	other.observe(report(5, 4, State::completed));
	// Registering 5/3 drops 5/1 and 5/2 but leaves 5/4, which is newer, and 6/1, which is in
	// another slot. Nothing was buffered for 5/3 itself, so there is no outcome to replay and the
	// answer is ignored.
	EXPECT_EQ(other.registerTone(id(5, 3), Intent::oneShot), kIgnored);
	EXPECT_EQ(other.earlyEventOrder(), (std::vector<AudioToneDeliveryIdentity>{id(6, 1), id(5, 4)}));
	EXPECT_EQ(other.earlyEvent(id(5, 4)), report(5, 4, State::completed));

	// Capacity below 1 becomes 1.
	EXPECT_EQ(Tracker(0).earlyEventCapacity(), 1);
	EXPECT_EQ(Tracker(-4).earlyEventCapacity(), 1);
	// With a single place, each new identity pushes out the one before it, so 0/2 is left.
	Tracker one(0);
	one.observe(report(0, 1, State::started));
	one.observe(report(0, 2, State::started));
	EXPECT_EQ(one.earlyEventOrder(), std::vector<AudioToneDeliveryIdentity>{id(0, 2)});
}

TEST(AudioToneDeliveryTracker, TerminalGenerations)
{
	Tracker tracker(32);
	// Cancelling ends a tone that never had a report, and its generation becomes the slot's mark.
	tracker.registerTone(id(0, 5), Intent::oneShot);
	tracker.cancel(id(0, 5));
	EXPECT_EQ(tracker.terminalGeneration(0), 5u);
	// Reports at or below the ended generation are not buffered.
	tracker.observe(report(0, 4, State::started));
	tracker.observe(report(0, 5, State::started));
	EXPECT_TRUE(tracker.earlyEventOrder().empty());
	// Generation 6 is above the mark of 5, so it may still belong to a tone about to be registered
	// and is buffered.
	tracker.observe(report(0, 6, State::started));
	EXPECT_EQ(tracker.earlyEventOrder(), std::vector<AudioToneDeliveryIdentity>{id(0, 6)});

	// A superseded tone's end is not recorded; a finished one raises the mark.
	tracker.registerTone(id(1, 2), Intent::loop);
	// Generation 3 displaces 2 without any report of an end, so slot 1 still has no mark.
	tracker.registerTone(id(1, 3), Intent::loop);
	EXPECT_FALSE(tracker.terminalGeneration(1));
	tracker.observe(report(1, 3, State::failed, Reason::callback));
	EXPECT_EQ(tracker.terminalGeneration(1), 3u);
	// The mark outlives the tone: slot 1 has no current tone any more but still remembers that
	// generation 3 has ended.
	EXPECT_FALSE(tracker.currentIdentity(1));
}

TEST(AudioToneDeliveryIdentity, HashFeedsBothFields)
{
	std::unordered_set<AudioToneDeliveryIdentity> set;
	for (std::uint32_t slot = 0; slot < 5; ++slot)
		for (std::uint64_t generation = 0; generation < 50; ++generation)
			set.insert(id(slot, generation));
	// 5 slots times 50 generations give 250 different identities. This count rests on equality, as
	// a set keeps unequal keys even when their hashes collide.
	EXPECT_EQ(set.size(), 250u);
	EXPECT_TRUE(set.contains(id(4, 49)));
	// Swapped fields must hash differently. A plain sum or exclusive-or of the two would give 1/2
	// and 2/1 the same value.
	EXPECT_NE(std::hash<AudioToneDeliveryIdentity>{}(id(1, 2)), std::hash<AudioToneDeliveryIdentity>{}(id(2, 1)));
}

TEST(AudioToneDeliveryVocabulary, RawValues)
{
	std::vector<std::string_view> states, reasons;
	for (auto s : kAudioToneDeliveryStates.cases())
		states.push_back(kAudioToneDeliveryStates.raw(s));
	for (auto r : kAudioToneDeliveryReasons.cases())
		reasons.push_back(kAudioToneDeliveryReasons.raw(r));
	// Both the spelling and the listed order are fixed here.
	EXPECT_EQ(states, (std::vector<std::string_view>{"started", "completed", "failed", "cancelled"}));
	EXPECT_EQ(reasons, (std::vector<std::string_view>{"none", "routeOpen", "routeRemoved", "callback", "replaced",
				   "stopped", "shutdown", "unknown"}));
	// The lookup makes no allowance for case or for another way of joining words.
	EXPECT_EQ(kAudioToneDeliveryStates.fromRaw("Started"), std::nullopt);
	EXPECT_EQ(kAudioToneDeliveryReasons.fromRaw("route_open"), std::nullopt);
}

TEST(SaturatingRequestEpoch, StopsAtTheTop)
{
	// Starts one below the maximum, so that a single advance reaches it.
	SaturatingRequestEpoch epoch(UINT64_MAX - 1);
	EXPECT_EQ(epoch.advance(), UINT64_MAX);
	EXPECT_EQ(epoch.current(), UINT64_MAX);
	// The maximum is itself a usable value. It is the next advance, which has nowhere to go, that
	// marks the counter as exhausted. The value stays at the top instead of wrapping to 0, where
	// it could equal a number handed out before, and current() stops returning it.
	EXPECT_EQ(epoch.advance(), std::nullopt);
	EXPECT_TRUE(epoch.isExhausted);
	EXPECT_EQ(epoch.value, UINT64_MAX);
	EXPECT_EQ(epoch.current(), std::nullopt);
	EXPECT_EQ(epoch.advance(), std::nullopt);

	SaturatingRequestEpoch top(UINT64_MAX);
	// Being at the top is not yet exhaustion; the first failed advance brings that about.
	EXPECT_FALSE(top.isExhausted);
	EXPECT_EQ(top.advance(), std::nullopt);
	EXPECT_EQ(top.current(), std::nullopt);
}

TEST(AudioOneShotRequestCoordinator, RequestsGoStale)
{
	AudioOneShotRequestCoordinator coordinator(1);
	const auto first = coordinator.begin(2);
	const auto second = coordinator.begin(2);
	const auto other = coordinator.begin(3);
	// The results are dereferenced below, so the test stops here if any request was refused.
	ASSERT_TRUE(first && second && other);
	// The three numbers are slot, epoch and slot version. The version counts per slot: slot 2 has
	// reached 2 while slot 3 is at 1. The epoch is shared by all slots.
	EXPECT_EQ(*first, (AudioOneShotRequestCoordinator::Request{2, 1, 1}));
	EXPECT_EQ(*second, (AudioOneShotRequestCoordinator::Request{2, 1, 2}));
	EXPECT_EQ(*other, (AudioOneShotRequestCoordinator::Request{3, 1, 1}));
	EXPECT_FALSE(coordinator.isCurrent(*first));
	EXPECT_TRUE(coordinator.isCurrent(*second));

	// Makes the requests of slot 2 stale and leaves slot 3 alone.
	EXPECT_TRUE(coordinator.invalidate(2));
	EXPECT_FALSE(coordinator.isCurrent(*second));
	EXPECT_TRUE(coordinator.isCurrent(*other));
	// A request for a slot never begun is not current.
	EXPECT_FALSE(coordinator.isCurrent({7, 1, 1}));

	const auto third = coordinator.begin(2);
	// Invalidating uses up a version too: the two requests took 1 and 2, the invalidation took 3,
	// and this request gets 4.
	EXPECT_EQ(third->slotVersion, 4u);
	// Moves the shared epoch from 1 to 2, which makes the requests of all slots stale in one step.
	EXPECT_TRUE(coordinator.invalidateAll());
	EXPECT_FALSE(coordinator.isCurrent(*third));
	EXPECT_FALSE(coordinator.isCurrent(*other));
	EXPECT_EQ(coordinator.begin(3)->epoch, 2u);
}

TEST(AudioOneShotRequestCoordinator, Exhaustion)
{
	AudioOneShotRequestCoordinator coordinator(UINT64_MAX);
	const auto request = coordinator.begin(0);
	ASSERT_TRUE(request);
	EXPECT_EQ(request->epoch, UINT64_MAX);
	// The epoch can't move past the maximum, so the call reports false. The open request still
	// becomes stale, and no new one is given out, since it would carry the same epoch as the old.
	EXPECT_FALSE(coordinator.invalidateAll());
	EXPECT_FALSE(coordinator.isCurrent(*request));
	EXPECT_EQ(coordinator.begin(0), std::nullopt);
	EXPECT_FALSE(coordinator.invalidateAll());

	// Invalidating a slot that has no request yet still moves its version on.
	AudioOneShotRequestCoordinator slots(1);
	EXPECT_TRUE(slots.invalidate(9));
	// The invalidation moved the unused slot from 0 to 1, so its first request gets 2.
	EXPECT_EQ(slots.begin(9)->slotVersion, 2u);
}

} // namespace
} // namespace rovuzo
