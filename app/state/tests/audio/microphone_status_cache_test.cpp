/*
 * Checks a cache that answers the microphone status without making callers wait for a probe. The
 * first ask probes in place, since there is no answer yet; later asks return the known value and,
 * once the minimum interval has passed, put one probe on a serial queue. The tests move a manual
 * clock and drain the queue by hand, so they can look at the moment between asking and probing.
 */
#include <rovuzo/app/audio/microphone_status_cache.h>

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

using namespace std::chrono_literals;

class MicrophoneStatusCacheTest : public ::testing::Test {
protected:
	// The callbacks count into the fixture, so the tests can see how often the probe ran and how
	// often a change was reported.
	std::shared_ptr<MicrophoneStatusCache> make()
	{
		return MicrophoneStatusCache::create({.probe =
							      [this] {
								      ++probes;
								      return answer;
							      },
			.queue = queue,
			.clock = clock,
			.changed = [this] { ++changes; },
			.minimumInterval = 1s});
	}

	std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
	std::shared_ptr<ManualSerialQueue> queue = std::make_shared<ManualSerialQueue>("probe", *clock);
	int answer = 3;
	int probes = 0;
	int changes = 0;
};

TEST_F(MicrophoneStatusCacheTest, OnlyTheFirstAskProbesInPlaceAndLaterProbesRunOnTheQueue)
{
	auto cache = make();
	EXPECT_EQ(cache->status(), 3);
	EXPECT_EQ(probes, 1) << "nothing to answer with before the first probe";

	// Within the interval: the known answer, no probe.
	clock->advance(500ms);
	EXPECT_EQ(cache->status(), 3);
	queue->drain();
	EXPECT_EQ(probes, 1);

	// Past it: the known answer at once; the probe waits for the queue, and
	// asking again meanwhile adds none.
	clock->advance(600ms);
	answer = 2;
	for (int i = 0; i < 5; ++i)
		EXPECT_EQ(cache->status(), 3) << "ask " << i;
	EXPECT_EQ(probes, 1) << "a probe ran on the caller's thread";
	queue->drain();
	EXPECT_EQ(probes, 2);
	EXPECT_EQ(changes, 1);
	EXPECT_EQ(cache->status(), 2) << "the new answer is taken up";
}

TEST_F(MicrophoneStatusCacheTest, AnUnchangedAnswerIsNotReported)
{
	auto cache = make();
	cache->status();
	for (int i = 0; i < 3; ++i) {
		clock->advance(2s);
		cache->status();
		queue->drain();
	}
	// One probe in place and three on the queue, all with the same answer.
	EXPECT_EQ(probes, 4);
	EXPECT_EQ(changes, 0);
}

TEST_F(MicrophoneStatusCacheTest, AProbeQueuedWhenTheCacheGoesDoesNothing)
{
	auto cache = make();
	cache->status();
	clock->advance(2s);
	cache->status();
	// Drops the cache while its second probe is still queued. The task must neither keep it alive
	// nor call back.
	cache.reset();
	queue->drain();
	EXPECT_EQ(probes, 1);
	EXPECT_EQ(changes, 0);
}

TEST_F(MicrophoneStatusCacheTest, RefusesMissingDependencies)
{
	EXPECT_THROW(MicrophoneStatusCache::create({.probe = nullptr, .queue = queue, .clock = clock}),
		std::invalid_argument);
	EXPECT_THROW(MicrophoneStatusCache::create({.probe = [] { return 3; }, .queue = nullptr, .clock = clock}),
		std::invalid_argument);
	EXPECT_THROW(MicrophoneStatusCache::create({.probe = [] { return 3; }, .queue = queue, .clock = nullptr}),
		std::invalid_argument);
}

} // namespace
} // namespace rovuzo
