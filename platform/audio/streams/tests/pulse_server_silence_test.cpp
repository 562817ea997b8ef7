#include <rovuzo/platform/pulse_server_silence.h>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using rovuzo::platform::kPulseSilentProbe;
using rovuzo::platform::markPulseServerSilent;
using rovuzo::platform::pulseServerSilent;
using rovuzo::platform::pulseServerWait;

// A stopped server costs the process one full wait: afterwards one caller
// probes briefly and the rest do not wait, until a wait succeeds again.
TEST(PulseServerSilence, OneFullWaitThenAProbeAndNoWaitUntilTheServerAnswers)
{
	markPulseServerSilent(false);
	EXPECT_EQ(pulseServerWait(1000ms), 1000ms);
	EXPECT_EQ(pulseServerWait(1000ms), 1000ms);

	markPulseServerSilent(true);
	EXPECT_TRUE(pulseServerSilent());
	EXPECT_EQ(pulseServerWait(1000ms), kPulseSilentProbe);
	for (int i = 0; i < 20; ++i)
		EXPECT_EQ(pulseServerWait(1000ms), 0ms) << "call " << i;

	markPulseServerSilent(false);
	EXPECT_FALSE(pulseServerSilent());
	EXPECT_EQ(pulseServerWait(1000ms), 1000ms);
}
