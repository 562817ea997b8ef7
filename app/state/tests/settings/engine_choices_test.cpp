/*
 * Checks how stored or typed texts become engine choices. The driver reader is lenient, while the
 * tables of stored texts match exactly.
 */
#include <rovuzo/app/settings/engine_choices.h>

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

TEST(EngineChoices, DriverFromAnEnvironmentValue)
{
	// Missing and blank values give the bridge, but an unknown word such as "pulse" gives
	// audiounit. Known words match in any case, after trimming.
	struct Case {
		std::optional<std::string_view> text;
		EngineAudioDriver want;
	} cases[] = {
		{std::nullopt, EngineAudioDriver::rovuzoBridge},
		{"", EngineAudioDriver::rovuzoBridge},
		{" \t ", EngineAudioDriver::rovuzoBridge},
		{"ROVUZO_BRIDGE", EngineAudioDriver::rovuzoBridge},
		{"  CoreAudio\n", EngineAudioDriver::coreaudio},
		{"audiounit", EngineAudioDriver::audiounit},
		{"pulse", EngineAudioDriver::audiounit},
	};
	for (const auto &c : cases)
		EXPECT_EQ(engineAudioDriverNormalizing(c.text), c.want) << (c.text ? std::string(*c.text) : "(none)");

	// The stored texts are exact: no case folding, no trimming.
	EXPECT_FALSE(kEngineAudioDrivers.fromRaw("COREAUDIO"));
	EXPECT_EQ(kEngineAudioLatencyProfiles.fromRaw("low_highmax"), EngineAudioLatencyProfile::lowHighMax);
	EXPECT_FALSE(kEngineAudioLatencyProfiles.fromRaw("low-highmax"));
	// The order of the cases is part of the check, since the vectors are compared element by
	// element.
	EXPECT_EQ(kCallStatsJournalModes.cases(),
		(std::vector{CallStatsJournalMode::summary, CallStatsJournalMode::full}));
	EXPECT_EQ(kSipTraceModes.cases(), (std::vector{SipTraceMode::off, SipTraceMode::headers}));
}

} // namespace
} // namespace rovuzo
