/*
 * Feeds CallReconnectTracker scripted outages, call phases and ticks, and checks the announcement
 * and the list of calls that each input gives back. run() plays its steps on one tracker, so state
 * carries over from step to step and their order matters. Times are handed in as monotonic values,
 * so nothing here has to wait. The last test covers AddressLostCallEnds, which keeps a note per
 * call id until that id is forgotten.
 */
#include <rovuzo/core/engine/call_reconnect.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace rovuzo {
namespace {

using Announcement = CallReconnectTracker::Announcement;
using Effect = CallReconnectTracker::Effect;
using Phase = SipCallNetworkPhase;
using std::chrono::duration;
using std::chrono::duration_cast;
using std::chrono::nanoseconds;

// One scripted input at a time in seconds, with the effect it must give and
// whether the tracker still wants ticks afterwards.
struct Step {
	// Only offline, network and tick pass the time on to the tracker; in back, ended and forget
	// steps `at` just shows where the step lies.
	enum Kind { offline, back, network, ended, tick, forget } kind;
	double at = 0;
	// offline hands over the whole list, while network, ended and forget take the first id and
	// throw from at(0) when there is none.
	std::vector<int> calls{};
	// Read by network steps alone; the others fill it with moving to reach the members after it.
	Phase phase = Phase::moving;
	Effect effect{};
	bool needsTicks = false;
};

MonoTime t0()
{
	return MonoTime{} + std::chrono::hours{5};
}

MonoTime seconds(double s)
{
	// The cast cuts to whole nanoseconds; 1.5 becomes exactly 1500000000, so a tick can land right
	// on a limit.
	return t0() + duration_cast<nanoseconds>(duration<double>(s));
}

void run(CallReconnectTracker &tracker, const std::vector<Step> &script)
{
	int index = 0;
	for (const auto &s : script) {
		Effect effect;
		switch (s.kind) {
		case Step::offline:
			effect = tracker.networkWentOffline(s.calls, seconds(s.at));
			break;
		case Step::back:
			effect = tracker.networkCameBack();
			break;
		case Step::network:
			effect = tracker.callNetwork(s.calls.at(0), s.phase, seconds(s.at));
			break;
		case Step::ended:
			effect = tracker.callEnded(s.calls.at(0));
			break;
		case Step::tick:
			effect = tracker.tick(seconds(s.at));
			break;
		case Step::forget:
			tracker.forget(s.calls.at(0));
			break;
		}
		EXPECT_EQ(effect, s.effect) << "step " << index;
		EXPECT_EQ(tracker.needsTicks(), s.needsTicks) << "step " << index;
		++index;
	}
}

const Effect reconnecting{Announcement::reconnecting, {}};
const Effect reconnected{Announcement::reconnected, {}};
// The outage limit lists the calls it gives up; a mediaLost report leaves the list empty.
Effect lost(std::vector<int> calls = {})
{
	return Effect{Announcement::callLost, std::move(calls)};
}

// Both limits are inclusive: nothing at 1.4, Reconnecting at 1.5, every call lost at 60. Had the
// report at 30 restarted the outage, the loss would come at 90. The ids go in as 2, 1 and come out
// ascending.
TEST(CallReconnectTrackerTest, LongOutageAnnouncesOnceThenEndsEveryCall)
{
	CallReconnectTracker tracker;
	run(tracker, {
			     {Step::offline, 0, {2, 1}, Phase::moving, {}, true},
			     {Step::tick, 1.4, {}, Phase::moving, {}, true},
			     {Step::tick, 1.5, {}, Phase::moving, reconnecting, true},
			     {Step::tick, 2, {}, Phase::moving, {}, true},
			     // A second report of the same outage keeps the first time.
			     {Step::offline, 30, {1, 2}, Phase::moving, {}, true},
			     {Step::tick, 59.9, {}, Phase::moving, {}, true},
			     {Step::tick, 60, {}, Phase::moving, lost({1, 2}), false},
			     {Step::tick, 61, {}, Phase::moving, {}, false},
		     });
	EXPECT_FALSE(tracker.isReconnecting(1));
}

// Reconnected waits for the last call: call 1 has moved at 71 but gives nothing while call 2 is
// still open; call 2 at 72 gives the announcement and stops the ticks.
TEST(CallReconnectTrackerTest, CallsMovedAfterTheNetworkCameBack)
{
	CallReconnectTracker announcedFirst;
	run(announcedFirst, {
				    {Step::offline, 0, {1, 2}, Phase::moving, {}, true},
				    {Step::tick, 1.6, {}, Phase::moving, reconnecting, true},
				    {Step::back, 5, {}, Phase::moving, {}, true},
				    // Back online, the 60-second limit no longer applies.
				    {Step::tick, 70, {}, Phase::moving, {}, true},
				    {Step::network, 71, {1}, Phase::moved, {}, true},
				    {Step::network, 72, {2}, Phase::moved, reconnected, false},
			    });

	// Without "Reconnecting" there is no "Reconnected" either.
	CallReconnectTracker quiet;
	run(quiet, {
			   {Step::offline, 0, {1, 2}, Phase::moving, {}, true},
			   {Step::tick, 1.0, {}, Phase::moving, {}, true},
			   {Step::back, 1.2, {}, Phase::moving, {}, true},
			   {Step::network, 1.3, {1}, Phase::moved, {}, true},
			   {Step::network, 1.4, {2}, Phase::moved, {}, false},
		   });
}

// The second episode starts at 10, so 11 is one second in and 11.5 reaches the 1.5-second delay;
// counted from 0, the tick at 11 would already announce.
TEST(CallReconnectTrackerTest, EpisodeWithoutAnnouncementEndsQuietly)
{
	CallReconnectTracker tracker;
	run(tracker, {
			     {Step::network, 0, {3}, Phase::mediaReconnecting, {}, true},
			     {Step::tick, 1, {}, Phase::moving, {}, true},
			     {Step::network, 1.2, {3}, Phase::mediaReconnected, {}, false},
			     // A new episode starts its own delay.
			     {Step::network, 10, {3}, Phase::moving, {}, true},
			     {Step::tick, 11, {}, Phase::moving, {}, true},
			     {Step::tick, 11.5, {}, Phase::moving, reconnecting, true},
			     {Step::network, 12, {3}, Phase::rebuilt, reconnected, false},
		     });
}

// addressLost keeps call 6 tracked, so its loss is announced only when the call ends, with an
// empty list. Call 7 was never tracked, so its end says nothing, and forget drops call 8 without a
// word.
TEST(CallReconnectTrackerTest, LossesAndEnds)
{
	CallReconnectTracker tracker;
	run(tracker, {
			     // Media lost is announced even for a call that was never reconnecting.
			     {Step::network, 0, {5}, Phase::mediaLost, lost(), false},
			     // A failed move of a call that was never reconnecting says nothing.
			     {Step::network, 0, {5}, Phase::failed, {}, false},
			     {Step::network, 1, {5}, Phase::moving, {}, true},
			     {Step::network, 1, {6}, Phase::moving, {}, true},
			     {Step::network, 2, {5}, Phase::failed, lost({5}), true},
			     {Step::network, 2, {6}, Phase::addressLost, {}, true},
			     {Step::ended, 3, {7}, Phase::moving, {}, true},
			     {Step::ended, 3, {6}, Phase::moving, lost(), false},
			     {Step::network, 4, {8}, Phase::mediaReconnecting, {}, true},
			     {Step::forget, 5, {8}, Phase::moving, {}, false},
			     {Step::tick, 100, {}, Phase::moving, {}, false},
		     });
}

// The outage start is kept although no call asks for ticks. Call 4 joins at 50 and is lost at 60,
// ten seconds into its own episode, because the limit runs from 0.
TEST(CallReconnectTrackerTest, OfflineWithoutCallsStillCountsTheOutage)
{
	CallReconnectTracker tracker;
	run(tracker, {
			     {Step::offline, 0, {}, Phase::moving, {}, false},
			     {Step::network, 50, {4}, Phase::moving, {}, true},
			     {Step::tick, 51, {}, Phase::moving, {}, true},
			     {Step::tick, 60, {}, Phase::moving, lost({4}), false},
		     });
}

// Outages and delays are measured on the monotonic clock: stepping the wall
// clock (backwards or forwards) in the middle changes nothing.
TEST(CallReconnectTrackerTest, WallClockStepChangesNothing)
{
	ManualClock clock;
	CallReconnectTracker tracker;
	tracker.networkWentOffline({1}, clock.monotonicNow());
	clock.setWall(clock.wallNow() - std::chrono::hours{2});
	clock.advance(std::chrono::milliseconds{1400});
	EXPECT_EQ(tracker.tick(clock.monotonicNow()), Effect{});
	clock.setWall(clock.wallNow() + std::chrono::hours{24});
	EXPECT_EQ(tracker.tick(clock.monotonicNow()), Effect{});
	clock.advance(std::chrono::milliseconds{100});
	EXPECT_EQ(tracker.tick(clock.monotonicNow()), reconnecting);
	clock.setWall(clock.wallNow() + std::chrono::hours{1});
	// 1.5 s have passed on the monotonic clock, so this makes 59.5 s and the next advance exactly
	// 60.
	clock.advance(std::chrono::seconds{58});
	EXPECT_EQ(tracker.tick(clock.monotonicNow()), Effect{});
	clock.advance(std::chrono::milliseconds{500});
	EXPECT_EQ(tracker.tick(clock.monotonicNow()), lost({1}));
}

TEST(CallReconnectTrackerTest, AnnouncementRawValues)
{
	EXPECT_EQ(rawValue(Announcement::callLost), "Call lost");
	EXPECT_EQ(reconnectAnnouncementFromRaw("Reconnecting"), Announcement::reconnecting);
	EXPECT_EQ(reconnectAnnouncementFromRaw("reconnecting"), std::nullopt);
}

TEST(AddressLostCallEndsTest, NotesByDirectionAnswerAndUser)
{
	struct Case {
		CallDirection direction;
		bool answered;
		bool endedByUser;
		std::optional<std::string> announcement;
		std::optional<std::string> journal;
	};
	const Case cases[] = {
		{CallDirection::incoming, false, false, "Missed call: the network changed",
			"Missed call: the network changed"},
		{CallDirection::incoming, true, false, "Call lost: the network changed", "Call lost"},
		{CallDirection::outgoing, false, false, "Call lost: the network changed", "Call lost"},
		{CallDirection::outgoing, true, true, std::nullopt, std::nullopt},
	};
	for (const auto &c : cases) {
		AddressLostCallEnds ends;
		EXPECT_FALSE(ends.endsQuietly(4));
		// A call the user ended is noted as well: endsQuietly turns true though there is neither
		// an announcement nor a journal text.
		EXPECT_EQ(ends.note(4, c.direction, c.answered, c.endedByUser), c.announcement);
		EXPECT_TRUE(ends.endsQuietly(4));
		EXPECT_EQ(ends.journalReason(4), c.journal);
		// The first note wins.
		EXPECT_EQ(ends.note(4, CallDirection::outgoing, true, false), std::nullopt);
		// A stored second note would turn the missed and the user-ended cases into "Call lost", so
		// the unchanged reason shows it was ignored.
		EXPECT_EQ(ends.journalReason(4), c.journal);
		ends.forget(4);
		EXPECT_FALSE(ends.endsQuietly(4));
		EXPECT_EQ(ends.journalReason(4), std::nullopt);
		// Once forgotten, the same id can be noted afresh.
		EXPECT_EQ(ends.note(4, c.direction, c.answered, c.endedByUser), c.announcement);
	}
}

} // namespace
} // namespace rovuzo
