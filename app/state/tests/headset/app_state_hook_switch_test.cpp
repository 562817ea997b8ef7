// The keep-warm loop of hook-switch learning on a manual clock: passes while
// the learning sheet is shown, spaced by half the prep duration, for at most
// 8 s; a failing condition ends it; the stop cancels only its own prep.
#include <rovuzo/app/audio/audio_warmup.h>

#include "fake_app_services.h"

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

using namespace std::chrono_literals;
using testing_support::StateHarness;

constexpr const char *kLine = "[accounts]\norder=a\nselected=a\n[account.a]\ndomain=a.example\nusername=ann\n";
constexpr const char *kLearnPrep = "audio.startAudioDevicePrep remote-hook-switch-learn";

class HookSwitchKeepWarm : public ::testing::Test {
protected:
	HookSwitchKeepWarm()
	{
		h.start(kLine);
		h.calls->clear();
		h.log->lines.clear();
	}
	void present(std::int64_t prepMs = 3500)
	{
		h.state->updateSettings([prepMs](AppSettings &s) { s.audioDevicePrepDurationMs = prepMs; });
		h.state->remoteHookSwitchLearningPresented.set(true);
		h.state->keepAudioWarmForHookSwitchLearning();
	}
	int passes() const { return h.count(kLearnPrep); }
	StateHarness h;
};

TEST(HookSwitchKeepWarmDelay, HalfThePrepDurationWithinLimits)
{
	struct Case {
		std::int64_t prepMs;
		std::int64_t delayMs;
	};
	for (const Case c : {Case{1, 250}, Case{400, 250}, Case{500, 250}, Case{501, 250}, Case{502, 251},
		     Case{3500, 1750}, Case{9999, 4999}, Case{10000, 5000}, Case{20000, 5000}})
		EXPECT_EQ(AppState::hookSwitchLearningKeepWarmDelay(c.prepMs), std::chrono::milliseconds(c.delayMs))
			<< "prep " << c.prepMs << " ms";
}

TEST_F(HookSwitchKeepWarm, PassesRepeatForEightSecondsThenStop)
{
	present(3500);
	EXPECT_EQ(passes(), 1);
	ASSERT_TRUE(h.state->hookSwitchLearningWarmStartedAt());
	h.main->advance(1749ms);
	EXPECT_EQ(passes(), 1);
	h.main->advance(1ms);
	EXPECT_EQ(passes(), 2) << "the next pass comes half the prep duration later";
	// Passes at 0, 1.75, 3.5, 5.25 and 7 s start prep; the one at 8.75 s ends the loop.
	h.main->advance(10s);
	EXPECT_EQ(passes(), 5);
	EXPECT_TRUE(h.log->has("Remote USB HID hook switch learn: stopping audio warmup after 8s"));
	EXPECT_FALSE(h.state->hookSwitchLearningWarmStartedAt());
	EXPECT_FALSE(h.state->hookSwitchLearningKeepWarmScheduled());
	EXPECT_TRUE(h.state->remoteHookSwitchLearningPresented.get()) << "learning itself goes on";
}

TEST_F(HookSwitchKeepWarm, AShortPrepPassesEveryQuarterSecond)
{
	present(400);
	h.main->advance(1s);
	EXPECT_EQ(passes(), 5);
}

TEST_F(HookSwitchKeepWarm, NoPassWhileAConditionFails)
{
	struct Case {
		const char *name;
		std::function<void(StateHarness &)> arrange;
	};
	const std::vector<Case> cases = {
		{"sheet hidden", [](StateHarness &h) { h.state->remoteHookSwitchLearningPresented.set(false); }},
		{"prep off",
			[](StateHarness &h) {
				h.state->updateSettings([](AppSettings &s) { s.audioDevicePrepEnabled = false; });
			}},
		{"prep duration 0",
			[](StateHarness &h) {
				h.state->updateSettings([](AppSettings &s) { s.audioDevicePrepDurationMs = 0; });
			}},
		{"a call exists",
			[](StateHarness &h) {
				h.state->setCalls({ActiveCall(3, std::nullopt, CallDirection::incoming, "sip:b@b",
					std::nullopt, std::nullopt, CallState::ringing, false, false, false,
					std::nullopt, false)});
			}},
		{"engine stopped", [](StateHarness &h) { h.engine->stop(); }},
	};
	for (const auto &c : cases) {
		StateHarness h;
		h.start(kLine);
		h.state->remoteHookSwitchLearningPresented.set(true);
		c.arrange(h);
		h.calls->clear();
		h.state->keepAudioWarmForHookSwitchLearning();
		h.main->advance(3s);
		EXPECT_EQ(h.count(kLearnPrep), 0) << c.name;
		EXPECT_FALSE(h.state->hookSwitchLearningKeepWarmScheduled()) << c.name;
	}
}

TEST_F(HookSwitchKeepWarm, AFailedPassEndsTheLoopButKeepsItsStart)
{
	present(3500);
	const auto started = h.state->hookSwitchLearningWarmStartedAt();
	h.state->setCalls({ActiveCall(3, std::nullopt, CallDirection::incoming, "sip:b@b", std::nullopt, std::nullopt,
		CallState::ringing, false, false, false, std::nullopt, false)});
	h.main->advance(1750ms);
	EXPECT_EQ(passes(), 1);
	EXPECT_FALSE(h.state->hookSwitchLearningKeepWarmScheduled());
	EXPECT_EQ(h.state->hookSwitchLearningWarmStartedAt(), started);

	// The 8 s count from the first pass: a pass after them stops at once.
	h.state->setCalls({});
	h.main->advance(7s);
	h.state->keepAudioWarmForHookSwitchLearning();
	EXPECT_EQ(passes(), 1);
	EXPECT_TRUE(h.log->has("Remote USB HID hook switch learn: stopping audio warmup after 8s"));
}

TEST_F(HookSwitchKeepWarm, StopCancelsOnlyItsOwnPrep)
{
	present(3500);
	h.state->stopHookSwitchLearningWarmup("sheet-dismissed");
	EXPECT_TRUE(h.called("audio.cancelAudioDevicePrep remote-hook-switch-learn:sheet-dismissed"));
	EXPECT_FALSE(h.state->hookSwitchLearningKeepWarmScheduled());
	EXPECT_FALSE(h.state->hookSwitchLearningWarmStartedAt());
	h.main->advance(5s);
	EXPECT_EQ(passes(), 1) << "no pass after the stop";

	// A prep started for something else is left alone.
	h.calls->clear();
	h.audio->prepReason = "startup";
	present(3500);
	h.audio->prepReason = "profile-applied:user-picker";
	h.state->stopHookSwitchLearningWarmup("learned");
	EXPECT_EQ(h.callsStartingWith("audio.cancelAudioDevicePrep"), std::vector<std::string>{});
}

TEST_F(HookSwitchKeepWarm, TheEnginePrewarmResetForgetsTheLoopAndTheReportWarmups)
{
	auto warmup = AudioWarmup::create({h.engine, h.main, h.clock, h.log, {}});
	warmup->attach(h.state);
	present(3500);
	h.state->setRemoteReportHookSwitchWarmup(5, 800, "test");
	ASSERT_TRUE(h.state->callBook().reportWarmupUntil.contains(5));
	warmup->resetEnginePrewarmState("stack-restart");
	EXPECT_FALSE(h.state->hookSwitchLearningKeepWarmScheduled());
	EXPECT_FALSE(h.state->hookSwitchLearningWarmStartedAt());
	EXPECT_TRUE(h.state->callBook().reportWarmupUntil.empty());
	EXPECT_TRUE(h.state->callBook().reportWarmupReason.empty());
}

} // namespace
} // namespace rovuzo
