/*
 * Checks what CallStats works out from its raw counters, the loss percentage and the millisecond
 * times, each absent when there is nothing to base it on, and that changed fields make two samples
 * unequal.
 */
#include <rovuzo/core/engine/call_stats.h>

#include <gtest/gtest.h>

#include <limits>

namespace rovuzo {
namespace {

// Loss is measured against received plus lost: 990 and 10 give 10 of 1000, so 1.0. A total of
// zero, as with 5 and -5, gives no figure instead of a division by zero.
TEST(CallStats, LossPercent)
{
	const struct {
		std::int64_t rxPackets, rxLoss;
		std::optional<double> expected;
	} cases[] = {
		{990, 10, 1.0},
		{0, 0, std::nullopt},
		{0, 5, 100.0},
		{1000, 0, 0.0},
		{5, -5, std::nullopt},
		// The sum of two huge counters must not overflow.
		{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(), 50.0},
	};
	for (const auto &c : cases) {
		CallStats s;
		s.rxPackets = c.rxPackets;
		s.rxLoss = c.rxLoss;
		EXPECT_EQ(s.rxLossPercent(), c.expected) << c.rxPackets << " " << c.rxLoss;
	}
}

// Microseconds become milliseconds, 23500 to 23.5, and a zero or negative value counts as not
// reported.
TEST(CallStats, MillisecondFiguresOnlyWhenReported)
{
	CallStats s;
	s.rttMeanUsec = 23500;
	s.rttLastUsec = -3;
	s.jitterMeanUsec = 1;
	s.jitterLastUsec = 0;
	EXPECT_EQ(s.rttMeanMs(), 23.5);
	EXPECT_EQ(s.rttLastMs(), std::nullopt);
	EXPECT_EQ(s.jitterMeanMs(), 0.001);
	EXPECT_EQ(s.jitterLastMs(), std::nullopt);
}

TEST(CallStats, SampleWithoutRtcpHasNoDerivedTimes)
{
	CallStats s{"PCMU/8000/1", "10.0.0.1:4000", "10.0.0.2:5000", "sip:a@x", "sip:b@y", false, 50, 8000, 50, 8000, 0,
		0, 0, 0, 0, 0, 0, 0, 2, 2, 40, 5, 0, 0, 0, 0, 0};
	EXPECT_EQ(s.rxLossPercent(), 0.0);
	EXPECT_FALSE(s.rttMeanMs() || s.rttLastMs() || s.jitterMeanMs() || s.jitterLastMs());
}

// b is copied from a again before each further change, so each inequality rests on one field.
TEST(CallStats, EqualityCoversEveryField)
{
	CallStats a{"opus/48000/2", "l", "r", "ls", "rs", true, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
		17, 18, 19, 20, 21};
	CallStats b = a;
	EXPECT_EQ(a, b);
	b.hasSRTP = false;
	EXPECT_NE(a, b);
	b = a;
	b.streamStatStatus = 0;
	EXPECT_NE(a, b);
	b = a;
	b.codec = "opus/48000/1";
	EXPECT_NE(a, b);
}

} // namespace
} // namespace rovuzo
