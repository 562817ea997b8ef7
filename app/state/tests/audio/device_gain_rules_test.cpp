/*
 * Checks the rules that turn a stored device selection into a target, a volume scalar into a
 * percent and slider texts, and successive readings into log lines. The rules get their input as
 * arguments, with device lookups passed in as callbacks, so no sound server or fixture is needed.
 * A volume passes through gainPercent first and is rounded to a whole number for display, and one
 * test runs that path for the whole range from 0 to 100. The other tests are mostly tables whose
 * rows each pin down one decision.
 */
#include <rovuzo/app/audio/device_gain_rules.h>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

namespace rovuzo {
namespace {

TEST(GainTarget, SelectionResolvesToADeviceWithAName)
{
	std::map<std::uint32_t, std::string> names{{7, "USB Mic"}, {9, "Server Name"}, {11, ""}};
	// Builds the two callbacks for one case: the default device and the name of an id. The default
	// is captured by value because the callbacks outlive this call's parameter; the name map lives
	// as long as the test.
	auto lookup = [&](std::optional<std::uint32_t> def) {
		return GainDeviceLookup{[def] { return def; },
			[&names](std::uint32_t id) -> std::optional<std::string> {
				auto it = names.find(id);
				// An empty name counts as no name, so device 11 behaves like one the server does
				// not know.
				if (it == names.end() || it->second.empty())
					return std::nullopt;
				return it->second;
			}};
	};
	// Device 7 has a different name here than in the server's map, so the result shows which
	// source was used.
	const std::vector<SoundDevice> listed{{7, "Listed Mic", true, false, std::nullopt}};
	struct Case {
		const char *name;
		std::int64_t selection;
		std::optional<std::uint32_t> defaultDevice;
		std::optional<GainTarget> want;
	} cases[] = {
		{"default with a name", -1, 9, GainTarget{9, "Server Name"}},
		{"default without a name", -1, 12, GainTarget{12, "System Default"}},
		{"no default device", -1, std::nullopt, std::nullopt},
		{"listed device keeps its listed name", 7, std::nullopt, GainTarget{7, "Listed Mic"}},
		{"unlisted device answers with its name", 9, std::nullopt, GainTarget{9, "Server Name"}},
		{"unlisted device without a name", 11, std::nullopt, std::nullopt},
		{"the other side's default sentinel", -2, 9, std::nullopt},
		{"any other negative", -9999, 9, std::nullopt},
	};
	// The -1 passed here is this side's default sentinel. A selection of -2 or -9999 resolves to
	// nothing even though default device 9 exists and has a name.
	for (const auto &c : cases)
		EXPECT_EQ(resolveGainTarget(c.selection, -1, listed, lookup(c.defaultDevice)), c.want) << c.name;
}

TEST(GainTarget, PercentsAndSliderTexts)
{
	EXPECT_EQ(gainPercent(std::nullopt), 0);
	EXPECT_EQ(gainPercent(1.0f), 100);
	// Scalars outside 0 to 1 are clamped, and a missing volume counts as 0.
	EXPECT_EQ(gainPercent(1.02f), 100);
	EXPECT_EQ(gainPercent(-0.1f), 0);
	EXPECT_NEAR(gainPercent(0.42f), 42, 1e-4);

	// An empty device name leaves the bare title, without parentheses or a trailing comma.
	auto none = gainSliderLook(GainSide::mic, "", 0, false);
	EXPECT_EQ(none, (GainSliderLook{"Mic Gain", "Mic Gain", "0 percent", "0%", false, true}));
	auto out = gainSliderLook(GainSide::output, "Speakers", 64.7, true);
	EXPECT_EQ(out, (GainSliderLook{"Output Volume (Speakers)", "Output Volume, Speakers", "65 percent", "65%", true,
			       false}));
	EXPECT_EQ(gainSliderLook(GainSide::output, "", 64.4, true).percentText, "64%");
}

// A value set reads back as set: the sound server keeps a volume in steps of
// 1/65536, so what it gives back lies up to one step below or above the
// scalar written (90 % comes back as 89.9994 %).
TEST(GainTarget, EveryPercentSetReadsBackAsSet)
{
	constexpr double step = 65536;
	for (int p = 0; p <= 100; ++p) {
		const float written = float(p / 100.0);
		// For 1 % the scaled value is 655.36, so the server may keep 655 or 656. These read back
		// as about 0.9995 % and 1.001 %, and both must round to 1.
		for (const double stored : {std::floor(written * step), std::ceil(written * step)}) {
			const double percent = gainPercent(float(stored / step));
			EXPECT_EQ(wholePercent(percent), p) << "stored " << stored;
			EXPECT_EQ(gainSliderLook(GainSide::mic, "Mic", percent, true).percentText,
				std::to_string(p) + "%")
				<< "stored " << stored;
		}
	}
}

TEST(GainTarget, ReadingsLogTargetChangesAndMovesOfThreePoints)
{
	const GainTarget mic{5, "Mic"};
	struct Case {
		const char *name;
		std::optional<std::uint32_t> previous;
		double previousPercent;
		std::optional<GainTarget> target;
		double percent;
		std::optional<std::string> want;
	} cases[] = {
		{"two points: quiet", 5, 50, mic, 52, std::nullopt},
		{"three points", 5, 50, mic, 53, std::string("Device gain observed (mic) id=5 name=Mic 50% -> 53%")},
		{"target gone", 5, 50, std::nullopt, 0, std::string("Device gain target (mic) cleared")},
		{"first target", std::nullopt, 0, mic, 40, std::string("Device gain target (mic) id=5 name=Mic")},
		{"other device", 4, 40, mic, 40, std::string("Device gain target (mic) id=5 name=Mic")},
		{"still none", std::nullopt, 0, std::nullopt, 0, std::nullopt},
	};
	// A changed target is logged as such whatever the percents say, as with device 4 giving way to
	// 5 at an unchanged 40%. Only with the same id on both sides does the three-point rule decide.
	for (const auto &c : cases)
		EXPECT_EQ(gainReadingLogLine(GainSide::mic, c.previous, c.previousPercent, c.target, c.percent), c.want)
			<< c.name;
	EXPECT_EQ(gainSetRequestedLine(GainSide::output, 3, "Out", 70.9),
		"Device gain set requested (output) deviceID=3 name=Out percent=71");
	EXPECT_EQ(gainSetFailedLine(GainSide::mic), "Mic gain set failed route=selected-input");
}

} // namespace
} // namespace rovuzo
