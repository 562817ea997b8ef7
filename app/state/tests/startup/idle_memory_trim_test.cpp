// Returning free pages once the calls are over, on the worker queue.
#include <rovuzo/app/startup/idle_memory_trim.h>

#include <gtest/gtest.h>

#include <vector>

namespace rovuzo {
namespace {

using std::chrono::seconds;

// The callbacks below capture `this` and use the queues and counters, so `trim_` is declared last:
// it is built after them and destroyed before them. Both queues share one hand-driven clock, so no
// test waits in real time.
class IdleMemoryTrimTest : public ::testing::Test {
protected:
	// Runs the main queue for `d`, then the worker; the trims done so far.
	int after(std::chrono::nanoseconds d)
	{
		main_->advance(d);
		// The worker is drained second so that work handed over by a timer firing in this advance
		// runs in the same call. Tests that need to see the state in between call `main_->advance`
		// directly.
		worker_->drain();
		return trims_;
	}

	ManualClock clock_;
	std::shared_ptr<ManualMainQueue> main_ = std::make_shared<ManualMainQueue>(clock_);
	std::shared_ptr<ManualSerialQueue> worker_ = std::make_shared<ManualSerialQueue>("trim", clock_);
	int trims_ = 0;
	int releases_ = 0;
	IdleMemoryTrim trim_{{.main = main_,
		.worker = worker_,
		.trim =
			[this] {
				EXPECT_TRUE(worker_->isCurrent()) << "never on the main thread";
				// The release on the main queue has already counted itself, so it leads by exactly
				// one here: 1 against 0 at the first trim, 2 against 1 at the second.
				EXPECT_EQ(releases_, trims_ + 1) << "released before each trim";
				++trims_;
			},
		.release =
			[this] {
				EXPECT_TRUE(main_->isCurrent());
				// An empty worker queue at this point proves the release runs ahead of the
				// handover, not merely ahead of the trim itself.
				EXPECT_EQ(worker_->pendingWork(), 0u) << "before the trim is handed over";
				++releases_;
			}}};
};

TEST_F(IdleMemoryTrimTest, TrimsOnTheWorkerAfterTheLastCallEndsAndAQuietThenOnceSettled)
{
	trim_.callsChanged(0);
	EXPECT_EQ(after(IdleMemoryTrim::settled * 2), 0) << "no call yet: nothing to give back";

	trim_.callsChanged(1);
	trim_.callsChanged(2);
	trim_.callsChanged(0);
	// Stops one second short; the `after(seconds(0))` that follows drains the worker without
	// moving the clock.
	main_->advance(IdleMemoryTrim::quiet - seconds(1));
	EXPECT_EQ(after(seconds(0)), 0) << "before the quiet has passed";
	// Only the main queue runs here, which leaves the trim visible as one pending item: released,
	// but not yet trimmed.
	main_->advance(seconds(1));
	EXPECT_EQ(worker_->pendingWork(), 1u) << "handed to the worker";
	EXPECT_EQ(releases_, 1);
	EXPECT_EQ(trims_, 0);
	EXPECT_EQ(after(seconds(0)), 1);

	// Repeating zero after the first trim must not restart the settled wait. It still counts from
	// the calls' end, so `settled - quiet` remains, checked a second before and then on time.
	trim_.callsChanged(0);
	EXPECT_EQ(after(IdleMemoryTrim::settled - IdleMemoryTrim::quiet - seconds(1)), 1) << "not yet settled";
	EXPECT_EQ(after(seconds(1)), 2) << "what the calls' last traces freed goes back too";
	EXPECT_EQ(releases_, 2);
	EXPECT_EQ(main_->pendingTimers(), 0u);

	trim_.callsChanged(0);
	EXPECT_EQ(after(IdleMemoryTrim::settled * 2), 2) << "no call since the trims";
	EXPECT_EQ(releases_, 2);
}

TEST_F(IdleMemoryTrimTest, ACallBeforeTheSettledTrimPutsItOffUntilTheNextQuiet)
{
	trim_.callsChanged(1);
	trim_.callsChanged(0);
	EXPECT_EQ(after(IdleMemoryTrim::quiet), 1);
	trim_.callsChanged(1);
	EXPECT_EQ(after(IdleMemoryTrim::settled * 2), 1) << "a call is up";
	trim_.callsChanged(0);
	EXPECT_EQ(after(IdleMemoryTrim::quiet), 2);
	EXPECT_EQ(after(IdleMemoryTrim::settled - IdleMemoryTrim::quiet), 3);
	EXPECT_EQ(after(IdleMemoryTrim::settled * 2), 3);
}

TEST_F(IdleMemoryTrimTest, ACallWithinTheQuietPutsTheTrimOff)
{
	trim_.callsChanged(1);
	trim_.callsChanged(0);
	main_->advance(IdleMemoryTrim::quiet - seconds(1));
	trim_.callsChanged(1);
	EXPECT_EQ(after(IdleMemoryTrim::quiet * 2), 0) << "a call is up";
	trim_.callsChanged(0);
	main_->advance(IdleMemoryTrim::quiet - seconds(1));
	trim_.callsChanged(0); // another end: the quiet starts again
	// Had the second zero not restarted the wait, the trim would have come one second into this
	// advance.
	EXPECT_EQ(after(IdleMemoryTrim::quiet - seconds(1)), 0);
	EXPECT_EQ(after(seconds(1)), 1) << "one trim for the whole burst";
	EXPECT_EQ(after(IdleMemoryTrim::settled), 2) << "and one once settled";
}

TEST_F(IdleMemoryTrimTest, GoingAwayCancelsAPendingTrim)
{
	{
		// No `.release` is given, and the trim still runs without one, as the second block shows.
		// The lambda counts in the fixture's `trims_`, which outlives `gone`, so a late trim would
		// be noticed.
		IdleMemoryTrim gone({.main = main_, .worker = worker_, .trim = [this] { ++trims_; }});
		gone.callsChanged(1);
		gone.callsChanged(0);
	}
	EXPECT_EQ(main_->pendingTimers(), 0u);
	EXPECT_EQ(after(IdleMemoryTrim::quiet * 2), 0);

	{
		// This time the quiet passes before destruction, so only the settled trim is left to
		// cancel and the count must stay at 1.
		IdleMemoryTrim gone({.main = main_, .worker = worker_, .trim = [this] { ++trims_; }});
		gone.callsChanged(1);
		gone.callsChanged(0);
		EXPECT_EQ(after(IdleMemoryTrim::quiet), 1);
	}
	EXPECT_EQ(main_->pendingTimers(), 0u) << "nor the settled trim";
	EXPECT_EQ(after(IdleMemoryTrim::settled * 2), 1);
}

} // namespace
} // namespace rovuzo
