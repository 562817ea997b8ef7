#include <rovuzo/platform/pulse_wait.h>

#include <gtest/gtest.h>

#include <vector>

using namespace std::chrono_literals;
using rovuzo::platform::PulseDeadline;
using Clock = PulseDeadline::Clock;

// A late tick was a starved loop, not a slow server: its lateness is given
// back to the deadline, up to 3 s for one deadline.
TEST(PulseDeadline, LateTicksGiveTheirLatenessBackUpToACap)
{
	const Clock::time_point t0{};
	struct Case {
		const char *what;
		std::vector<Clock::duration> lateness;
		Clock::duration given_back;
	};
	const Case cases[] = {
		{"on time", {0ms, 0ms}, 0ms},
		{"early", {-5ms}, 0ms},
		{"a little late", {20ms, 15ms}, 0ms},
		{"late", {21ms}, 21ms},
		{"late twice", {500ms, 20ms, 700ms}, 1200ms},
		{"late past the cap", {2000ms, 1500ms, 900ms}, 3000ms},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		PulseDeadline d(t0 + 1s);
		Clock::time_point due = t0 + 100ms;
		for (Clock::duration late : c.lateness) {
			d.tick(due, due + late);
			due += 100ms;
		}
		EXPECT_EQ(d.given_back, c.given_back);
		EXPECT_EQ(d.at, t0 + 1s + c.given_back);
		EXPECT_FALSE(d.passed(t0 + 1s + c.given_back - 1us));
		EXPECT_TRUE(d.passed(t0 + 1s + c.given_back));
	}
}
