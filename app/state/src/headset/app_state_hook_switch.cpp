/*
 * Keeps the audio device warm while a hook switch is being learned. Each pass starts a prep and
 * posts the next pass, until a condition fails or the time limit is exceeded; stopping cancels the
 * timer and clears the start time.
 */
#include <rovuzo/app/model/app_state.h>

#include <algorithm>

namespace rovuzo {

namespace {

constexpr const char *kLearnPrepReason = "remote-hook-switch-learn";

} // namespace

// Waits half the prep duration, so the next pass comes before the prep runs out: 2000 gives 1000
// ms, and 100 is raised to 500 and gives 250 ms.
std::chrono::milliseconds AppState::hookSwitchLearningKeepWarmDelay(std::int64_t prepDurationMs)
{
	if (prepDurationMs > 9999)
		return std::chrono::milliseconds(5000);
	return std::chrono::milliseconds(std::max<std::int64_t>(prepDurationMs, 500) / 2);
}

void AppState::keepAudioWarmForHookSwitchLearning()
{
	assertMain();
	hookSwitchLearningKeepWarmWorkItem_.cancel();
	const AppSettings &s = settings.get();
	// A pass whose conditions fail ends the loop but keeps the start time.
	if (!remoteHookSwitchLearningPresented.get() || !s.audioDevicePrepEnabled || !calls_.get().empty() ||
		!deps_.engine || !deps_.engine->isStarted() || s.audioDevicePrepDurationMs < 1 || !deps_.audio)
		return;
	const MonoTime now = monoNow();
	// The start time is set once and survives later passes, so the limit covers the whole loop.
	if (!hookSwitchLearningWarmStartedAt_) {
		hookSwitchLearningWarmStartedAt_ = now;
	} else if (now - *hookSwitchLearningWarmStartedAt_ > hookSwitchLearningWarmLimit) {
		hookSwitchLearningWarmStartedAt_.reset();
		log("Remote USB HID hook switch learn: stopping audio warmup after 8s");
		return;
	}
	deps_.audio->startAudioDevicePrep(kLearnPrepReason);
	// A weak pointer keeps the pending timer from prolonging the object's life.
	std::weak_ptr<AppState> weak = weak_from_this();
	hookSwitchLearningKeepWarmWorkItem_ =
		deps_.main->postAfter(hookSwitchLearningKeepWarmDelay(s.audioDevicePrepDurationMs), [weak] {
			if (auto self = weak.lock()) {
				self->hookSwitchLearningKeepWarmWorkItem_.detach();
				self->keepAudioWarmForHookSwitchLearning();
			}
		});
}

void AppState::stopHookSwitchLearningWarmup(const std::string &reason)
{
	assertMain();
	hookSwitchLearningKeepWarmWorkItem_.cancel();
	hookSwitchLearningWarmStartedAt_.reset();
	// A prep started for another reason is left running.
	if (deps_.audio && deps_.audio->audioDevicePrepReason() == kLearnPrepReason)
		deps_.audio->cancelAudioDevicePrep(std::string(kLearnPrepReason) + ":" + reason);
}

void AppState::forgetHookSwitchWarmups()
{
	hookSwitchLearningKeepWarmWorkItem_.cancel();
	hookSwitchLearningWarmStartedAt_.reset();
	book_.reportWarmupUntil.clear();
	book_.reportWarmupReason.clear();
}

} // namespace rovuzo
