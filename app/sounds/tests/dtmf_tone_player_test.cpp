/*
 * Checks the DTMF tones themselves and the choice of where they play. The tone tests compare
 * frequencies, envelope and samples with values worked out here. The player tests use a fake tone
 * bus, fake outputs and hand-driven queues, so a tone shows up either in the bus calls or in the
 * list of outputs, and work for the main queue waits until a test drains it.
 */
#include "sound_fakes.h"

#include <rovuzo/core/support/clock.h>
#include <rovuzo/sounds/dtmf_tone_player.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

namespace rovuzo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Besides the sixteen keys, this fixes that letters match in either case, that only the first
// character of a longer text counts ("12" gives the pair of "1"), and that unknown or empty text
// has no pair.
TEST(DTMFTone, KeysMapToTheirFrequencyPairs)
{
	struct Case {
		const char *digit;
		std::optional<std::pair<int, int>> pair;
	};
	const Case cases[] = {
		{"1", std::pair{697, 1209}},
		{"2", std::pair{697, 1336}},
		{"3", std::pair{697, 1477}},
		{"A", std::pair{697, 1633}},
		{"4", std::pair{770, 1209}},
		{"5", std::pair{770, 1336}},
		{"6", std::pair{770, 1477}},
		{"B", std::pair{770, 1633}},
		{"7", std::pair{852, 1209}},
		{"8", std::pair{852, 1336}},
		{"9", std::pair{852, 1477}},
		{"c", std::pair{852, 1633}},
		{"*", std::pair{941, 1209}},
		{"0", std::pair{941, 1336}},
		{"#", std::pair{941, 1477}},
		{"d", std::pair{941, 1633}},
		{"D", std::pair{941, 1633}},
		{"12", std::pair{697, 1209}},
		{"E", std::nullopt},
		{"", std::nullopt},
		{"+", std::nullopt},
	};
	for (const auto &c : cases)
		EXPECT_EQ(dtmfFrequencies(c.digit), c.pair) << '"' << c.digit << '"';
}

TEST(DTMFTone, ShapeHasRampsAndStaysWithinItsPeak)
{
	const std::pair pair{770, 1336};
	auto sum = [&](std::uint32_t i) {
		const double t = i / 48000.0;
		// Each sine is scaled by 0.09, so the two together never pass 0.18 of full scale.
		return (std::sin(2 * std::numbers::pi * 770 * t) + std::sin(2 * std::numbers::pi * 1336 * t)) * 0.09;
	};
	struct Case {
		std::uint32_t index;
		double envelope;
	};
	// The ramps are 240 samples long at each end of 4800. Sample 120 is halfway up, 120 / 240 =
	// 0.5; sample 4560 is the last at full level; sample 4799 has (4800 - 4799) / 240 = 1/240
	// left.
	for (const auto &c : {Case{0, 0.0}, Case{120, 0.5}, Case{240, 1}, Case{2400, 1}, Case{4560, 1},
		     Case{4561, 239.0 / 240}, Case{4799, 1.0 / 240}})
		EXPECT_NEAR(dtmfToneValue(pair, c.index), sum(c.index) * c.envelope, 1e-12) << "sample " << c.index;
	const auto samples = dtmfToneSamples(pair);
	ASSERT_EQ(samples.size(), kDTMFToneSamples);
	EXPECT_EQ(samples[0], 0);
	for (std::uint32_t i = 0; i < kDTMFToneSamples; ++i) {
		// The bound is 0.18 * 32767 = 5898.06, cut to a whole number.
		ASSERT_LE(std::abs(samples[i]), 5898) << "sample " << i;
		// Conversion cuts towards zero; rounding to nearest would give other values for many
		// samples.
		ASSERT_EQ(samples[i], static_cast<std::int16_t>(std::trunc(dtmfToneValue(pair, i) * 32767))) << i;
	}
	// Key "5": energy at 770 and 1336 Hz, not at the other rows and columns.
	const double p770 = test::goertzel(samples.data(), samples.size(), 770);
	const double p1336 = test::goertzel(samples.data(), samples.size(), 1336);
	for (double other : {697.0, 852.0, 941.0, 1209.0, 1477.0, 1633.0}) {
		const double p = test::goertzel(samples.data(), samples.size(), other);
		EXPECT_GT(p770, 20 * p) << other;
		EXPECT_GT(p1336, 20 * p) << other;
	}
}

// Sets up a sound manager and a tone player on the same fake bus. Both write to the same logs and
// outputs lists, but created counts only the outputs made for the player.
class DTMFTonePlayerTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		SoundManager::Dependencies deps;
		deps.bus = bus;
		deps.bridgeQueue = bridge;
		deps.main = main;
		deps.log = [this](std::string_view line) { logs.emplace_back(line); };
		deps.makeOutput = [this](const OutputKey &key) {
			return std::make_shared<test::FakeOutput>(key, outputs);
		};
		sounds = SoundManager::create(deps);
		DTMFTonePlayer::Dependencies p;
		p.sounds = sounds;
		p.log = deps.log;
		p.makeOutput = [this](const OutputKey &key) {
			++created;
			return std::make_shared<test::FakeOutput>(key, outputs);
		};
		player = DTMFTonePlayer::create(p);
	}

	// Declared before the two queues because they are constructed with it.
	ManualClock clock;
	std::shared_ptr<test::FakeToneBus> bus = std::make_shared<test::FakeToneBus>();
	std::shared_ptr<ManualSerialQueue> bridge = std::make_shared<ManualSerialQueue>("bridge", clock);
	std::shared_ptr<ManualMainQueue> main = std::make_shared<ManualMainQueue>(clock);
	std::vector<std::string> logs;
	std::vector<std::string> outputs;
	int created = 0;
	std::shared_ptr<SoundManager> sounds;
	std::shared_ptr<DTMFTonePlayer> player;
};

// The sounds switch outranks force: with sounds off the tone plays locally even though the bus is
// ready and force is set. A bus that refuses the tone also leads to local play.
TEST_F(DTMFTonePlayerTest, BusOrLocalByReadinessForceAndSoundsSwitch)
{
	struct Case {
		const char *name;
		bool ready;
		bool force;
		bool soundsOn;
		int refuse;
		bool onBus;
	};
	const Case cases[] = {
		{"ready bus", true, false, true, 0, true},
		{"bus not ready", false, false, true, 0, false},
		{"forced onto a bus not ready", false, true, true, 0, true},
		{"bus refuses", true, false, true, 35, false},
		{"sounds off", true, true, false, 0, false},
	};
	for (const auto &c : cases) {
		bus->calls.clear();
		outputs.clear();
		bus->ready = c.ready;
		bus->refuseWith = c.refuse;
		sounds->setSoundsEnabled(c.soundsOn);
		player->play("5", std::nullopt, c.force);
		if (c.onBus) {
			EXPECT_THAT(bus->calls, ElementsAre("play 3 4800 gain=1.000000")) << c.name;
			EXPECT_THAT(outputs, IsEmpty()) << c.name;
		} else {
			EXPECT_THAT(outputs, ElementsAre("system samples 4800")) << c.name;
		}
	}
	// A key with no tone pair makes no output. The count of 1 also shows that the three local
	// cases before it shared a single output.
	player->play("E", std::nullopt, true);
	EXPECT_EQ(created, 1);
}

TEST_F(DTMFTonePlayerTest, OnlyAFailedCurrentToneFallsBackLocally)
{
	player->play("1", 4, false);
	ASSERT_THAT(bus->calls, ElementsAre("play 3 4800 gain=1.000000"));
	// The pair names slot 3 and its first tone; each later play on the bus raises the second
	// number.
	sounds->handleToneDelivery({{3, 1}, AudioToneDeliveryState::failed, AudioToneDeliveryReason::routeRemoved});
	EXPECT_THAT(outputs, IsEmpty()); // waits for the main queue, outside the lock
	main->drain();
	EXPECT_THAT(outputs, ElementsAre("configured-device:4 samples 4800"));

	// A tone replaced by the next key is cancelled, not failed: no fallback.
	outputs.clear();
	player->play("2", 4, false);
	player->play("3", 4, false);
	main->drain();
	EXPECT_THAT(outputs, IsEmpty());
	// A failure of a tone whose request is no longer the newest stays silent.
	sounds->handleToneDelivery({{3, 3}, AudioToneDeliveryState::failed, AudioToneDeliveryReason::routeRemoved});
	// The failure of tone 3 is already queued for main, but this newer request comes before the
	// drain, so the fallback finds its tone outdated and plays nothing.
	player->play("4", 4, false);
	main->drain();
	EXPECT_THAT(outputs, IsEmpty());
}

// One tone is played locally and one on the bus, so the reset has both kinds to drop.
TEST_F(DTMFTonePlayerTest, ResetDropsTheLocalOutputsAndTheSlotsTone)
{
	player->playLocally("1", 4);
	player->play("2", std::nullopt, true);
	player->resetOutputs("wake");
	EXPECT_NE(std::find(logs.begin(), logs.end(), "DTMFTonePlayer reset outputs (wake)"), logs.end());
	EXPECT_NE(std::find(logs.begin(), logs.end(),
			  "In-call tone request invalidated slot=3 scope=slot reason=dtmf-reset active_delivery=yes"),
		logs.end());
	// Slot 3, tone 1: the local tone before it took no number on the bus.
	EXPECT_EQ(bus->calls.back(), "stop 3 1");
	EXPECT_EQ(player->outputCount(), 0u);
	player->playLocally("1", 4);
	// The same device needs a second output, which shows that the first was really let go and not
	// reused.
	EXPECT_EQ(created, 2);
}

} // namespace
} // namespace rovuzo
