/*
 * Decides from the call list and the settings which alert should sound, and starts or stops it
 * through the player. The update methods work out the wanted state anew on each run, so call
 * changes, timers, setting changes and loop failures can all lead to the same methods. An object
 * comes from create, is tied to the app state by attach, and reaches that state through app(),
 * doing nothing or using a default when it is gone. Delayed work holds weak references, so a
 * pending timer does not keep the object alive.
 */
#include <rovuzo/app/sounds/call_alert_sounds.h>

#include <rovuzo/app/model/app_state.h>
#include <rovuzo/core/audio/audio_policies.h>

#include <algorithm>

namespace rovuzo {

namespace {

std::optional<std::uint32_t> asDevice(std::int64_t id)
{
	if (id < 0 || id > static_cast<std::int64_t>(UINT32_MAX))
		return std::nullopt;
	return static_cast<std::uint32_t>(id);
}

struct CallSummary {
	bool alerting = false;
	bool busy = false;
};

// One pass over the calls gives both facts the alert choice needs: whether an incoming call should
// alert, and whether another call is confirmed. A call that is still ringing does not count as
// busy.
CallSummary summarize(const AppState &app)
{
	CallSummary s;
	for (const auto &c : app.callList()) {
		s.alerting = s.alerting || app.isAlertingIncomingCall(c);
		s.busy = s.busy || c.state == CallState::confirmed;
	}
	return s;
}

} // namespace

std::shared_ptr<CallAlertSounds> CallAlertSounds::create(Dependencies deps)
{
	auto self = std::shared_ptr<CallAlertSounds>(new CallAlertSounds(std::move(deps)));
	// The handler is given to the player, which this object itself refers to. A weak reference
	// avoids a cycle in which each would keep the other alive.
	std::weak_ptr<CallAlertSounds> weak = self;
	self->deps_.player->setLoopFailureHandler([weak](const std::string &key) {
		if (auto s = weak.lock())
			s->loopFailed(key);
	});
	return self;
}

// The object must be owned by a shared_ptr, as create provides, for weak_from_this to work. A null
// queue leaves the one from the dependencies in place. The present setting is handed to the player
// here; later changes arrive through the observer.
void CallAlertSounds::attach(const std::shared_ptr<AppState> &app, std::shared_ptr<MainQueue> main)
{
	app_ = app;
	if (main)
		deps_.main = std::move(main);
	deps_.player->setSoundsEnabled(app->setting<&AppSettings::soundsEnabled>());
	std::weak_ptr<CallAlertSounds> weak = weak_from_this();
	soundsObserver_ = app->observeSetting<&AppSettings::soundsEnabled>([weak](bool) {
		if (auto s = weak.lock())
			s->soundsEnabledDidChange();
	});
}

bool CallAlertSounds::bridgeSelected() const
{
	auto a = app();
	return a && a->effectiveAudioDriver() == EngineAudioDriver::rovuzoBridge;
}

void CallAlertSounds::setSoundsEnabled(bool enabled)
{
	deps_.player->setSoundsEnabled(enabled);
}

void CallAlertSounds::playOneShot(ThemeSound sound, std::int64_t outputDevice, bool voiceMixer)
{
	deps_.player->playOneShot(sound, asDevice(outputDevice), voiceMixer);
}

void CallAlertSounds::handleToneDelivery(const AudioToneDeliveryEvent &event)
{
	deps_.player->handleToneDelivery(event);
}

// The interface wants a plain number, so a missing app or device becomes the system default value.
std::int64_t CallAlertSounds::toneOutputDevice()
{
	auto a = app();
	const auto device = a ? a->toneOutputDevice() : std::nullopt;
	return device ? static_cast<std::int64_t>(*device) : kSystemDefaultOutputDevice;
}

std::optional<std::filesystem::path> CallAlertSounds::soundFile(ThemeSound sound)
{
	return deps_.player->soundURL(sound);
}

void CallAlertSounds::playLocally(ThemeSound sound, std::optional<std::uint32_t> outputDevice, float volume)
{
	deps_.player->playLocally(sound, outputDevice, volume);
}

void CallAlertSounds::playKeyToneLocally(const std::string &digit, std::optional<std::uint32_t> outputDevice)
{
	if (deps_.keys)
		deps_.keys->playLocally(digit, outputDevice);
}

void CallAlertSounds::stopOneShotTones()
{
	deps_.player->stopOneShotTones();
}

void CallAlertSounds::playDTMFFeedback(const std::string &digit, bool force)
{
	auto a = app();
	if (!a)
		return;
	const AppSettings s = a->settings.get();
	// The setting is checked before the mode, so force does not override sounds that are switched
	// off.
	if (!s.soundsEnabled)
		return;
	const auto device = a->toneOutputDevice();
	switch (s.dtmfFeedbackMode) {
	case DTMFFeedbackMode::off:
		return;
	case DTMFFeedbackMode::mask:
		// The forced flag goes where other calls state whether to use the voice mixer; it does not
		// affect the volume.
		deps_.player->playOneShot(ThemeSound::dtmf, device, force, 1.0f);
		return;
	case DTMFFeedbackMode::tone:
		if (deps_.keys)
			deps_.keys->play(digit, device, force);
		return;
	}
}

// Compares the device of the alert with the device of the call audio and lets the policy decide
// whether both should share the mixer. An unset device means the system default, so it is replaced
// by the real default first; otherwise "default" and the same device chosen by name would look
// different.
bool CallAlertSounds::shouldUseVoiceMixer(std::optional<std::uint32_t> alertDevice) const
{
	auto a = app();
	if (!a)
		return false;
	auto uidOf = [this](std::optional<std::uint32_t> id) -> std::optional<std::string> {
		if (!id || !deps_.hardware)
			return std::nullopt;
		return deps_.hardware->deviceUID(*id);
	};
	auto defaultOutput = [this]() -> std::optional<std::uint32_t> {
		return deps_.hardware ? deps_.hardware->defaultOutputDeviceID() : std::nullopt;
	};
	const auto alert = alertDevice ? alertDevice : defaultOutput();
	auto voice = a->toneOutputDevice();
	if (!voice)
		voice = defaultOutput();
	auto wide = [](std::optional<std::uint32_t> id) {
		return id ? std::optional<std::int64_t>(*id) : std::nullopt;
	};
	return AudioOutputCoalescingPolicy::shouldUseVoiceMixer(
		bridgeSelected(), wide(alert), uidOf(alert), wide(voice), uidOf(voice));
}

// Brings the incoming alert in line with the present calls: silence, a looping ringtone, or call
// waiting tones on a timer. Each branch stops what belongs to the others, so loop and tones do not
// run together.
void CallAlertSounds::updateIncomingAlertSound()
{
	auto a = app();
	if (!a)
		return;
	const AppSettings s = a->settings.get();
	const CallSummary calls = summarize(*a);
	if (!s.soundsEnabled || s.doNotDisturb || !calls.alerting) {
		// Forgetting the failures lets the next call start again with the shortest retry delay.
		loopFailures_.erase("incoming");
		deps_.player->stopLoop("incoming");
		stopCallWaitingTimer();
		return;
	}
	if (!calls.busy || s.incomingWhileBusyAlert == IncomingWhileBusyAlert::ringtone) {
		float volume = 1.0f;
		// The percentage is held between 0 and 100 before it is scaled: 45 gives 0.45 and 150
		// gives 1.0. Without a profile the volume is full.
		if (const auto profile = a->selectedAudioProfile())
			volume = static_cast<float>(std::clamp(profile->ringtoneVolumePercent, 0, 100)) / 100.0f;
		const auto device = a->ringtoneOutputDevice();
		if (shouldUseVoiceMixer(device))
			deps_.player->startBridgeLoop(ThemeSound::incomingRingtone, "incoming", device, true, volume);
		else
			deps_.player->startLoop(ThemeSound::incomingRingtone, "incoming", device, volume);
		stopCallWaitingTimer();
		return;
	}
	deps_.player->stopLoop("incoming");
	// An active timer means the tones are already running. Without this test each further call
	// change would add an extra tone and restart the interval.
	if (callWaitingTimer_.active())
		return;
	// The first tone sounds at once, because the timer waits a full interval before its first run.
	playCallWaitingOnce(*a);
	if (!deps_.main)
		return;
	std::weak_ptr<CallAlertSounds> weak = weak_from_this();
	callWaitingTimer_ = deps_.main->every(callWaitingInterval, callWaitingInterval, [weak] {
		if (auto s = weak.lock())
			s->callWaitingTimerFired();
	});
}

void CallAlertSounds::playCallWaitingOnce(AppState &app)
{
	const auto device = app.callWaitingOutputDevice();
	if (shouldUseVoiceMixer(device))
		deps_.player->playOneShot(ThemeSound::callWaiting, device, true, 1.0f);
	else
		deps_.player->playLocally(ThemeSound::callWaiting, device, 1.0f);
}

// Checks all conditions again, since settings and calls may have changed since the last tone. If
// one no longer holds, the timer stops itself and no tone is played.
void CallAlertSounds::callWaitingTimerFired()
{
	auto a = app();
	if (!a)
		return;
	const AppSettings s = a->settings.get();
	const CallSummary calls = summarize(*a);
	if (!s.soundsEnabled || s.doNotDisturb || s.incomingWhileBusyAlert != IncomingWhileBusyAlert::callWaiting ||
		!calls.busy || !calls.alerting) {
		stopCallWaitingTimer();
		return;
	}
	playCallWaitingOnce(*a);
}

// Replaces the engine's ringback with the theme's while an outgoing call rings without audio of
// its own. It goes through three stages: switch the engine's tone off and wait, start the loop
// after the delay, and hand back to the engine when the condition ends.
void CallAlertSounds::updateRingback()
{
	auto a = app();
	if (!a)
		return;
	bool ringing = false;
	for (const auto &c : a->callList())
		ringing = ringing ||
			  (c.direction == CallDirection::outgoing && c.state == CallState::ringing && !c.hasAudio);
	// A ringback file must exist too; without one the theme does not take over, and the engine
	// keeps its own tone.
	const bool applies =
		a->setting<&AppSettings::soundsEnabled>() && ringing && deps_.player->soundURL(ThemeSound::ringback);
	if (applies && isUsingThemeRingback_) {
		// While the start delay runs, further updates must not start the loop early.
		if (ringbackStartTimer_.active())
			return;
		deps_.player->startBridgeLoop(
			ThemeSound::ringback, "ringback", a->toneOutputDevice(), bridgeSelected(), 1.0f);
		return;
	}
	if (applies) {
		// The flag records that the engine's ringback is off because of this object, and the
		// branch at the end relies on it to switch it back on once.
		isUsingThemeRingback_ = true;
		a->setEngineLocalRingbackEnabled(false);
		if (!deps_.main)
			return;
		std::weak_ptr<CallAlertSounds> weak = weak_from_this();
		ringbackStartTimer_ = deps_.main->postAfter(ringbackStartDelay, [weak] {
			if (auto s = weak.lock())
				s->ringbackStartTimerFired();
		});
		return;
	}
	// Cancelling comes first, so a call answered during the delay does not start a ringback
	// afterwards. The engine's tone is given back just if it had been taken away.
	ringbackStartTimer_.cancel();
	loopFailures_.erase("ringback");
	deps_.player->stopLoop("ringback");
	if (isUsingThemeRingback_) {
		isUsingThemeRingback_ = false;
		a->setEngineLocalRingbackEnabled(true);
	}
}

void CallAlertSounds::ringbackStartTimerFired()
{
	// The timer has run: forget it without cancelling.
	ringbackStartTimer_ = Cancellable();
	// With the timer forgotten and the flag still set, this run reaches the loop start, provided a
	// call is still ringing. If not, it cleans up instead.
	updateRingback();
}

void CallAlertSounds::soundsEnabledDidChange()
{
	auto a = app();
	if (!a)
		return;
	const bool enabled = a->setting<&AppSettings::soundsEnabled>();
	// The player learns the setting before the updates below, so a loop they start meets a player
	// that is already enabled. When sounds go off, the same updates stop the call waiting timer
	// and return the ringback to the engine.
	deps_.player->setSoundsEnabled(enabled);
	if (!enabled) {
		deps_.player->stopAllLoops();
		deps_.player->stopOneShotTones();
	}
	updateIncomingAlertSound();
	updateRingback();
}

// Doubles the delay with each failure in a row: the first waits the base delay, the second twice
// that, the third four times, up to the longest delay. The loop stops once the limit is reached,
// so a large count cannot make the number overflow.
std::chrono::milliseconds CallAlertSounds::loopRetryDelayAfter(int failures)
{
	auto delay = loopRetryDelay;
	for (int i = 1; i < failures && delay < loopRetryLongestDelay; ++i)
		delay *= 2;
	return std::min(delay, loopRetryLongestDelay);
}

void CallAlertSounds::loopFailed(const std::string &key)
{
	// The device's loop ended by itself: evaluate again a little later, so a
	// ringing call is never left silent (and a dead device is not hammered).
	if (!deps_.main)
		return;
	std::weak_ptr<CallAlertSounds> weak = weak_from_this();
	// Failures are counted per loop key, and operator[] starts a new key at 0, so the first
	// failure passes 1. The key is copied into the task because the reference may be gone when it
	// runs.
	loopRetry_ = deps_.main->postAfter(loopRetryDelayAfter(++loopFailures_[key]), [weak, key] {
		auto s = weak.lock();
		if (!s)
			return;
		// The retry does not restart the loop directly but runs the normal update, so an alert
		// that is no longer wanted stays off.
		if (key == "incoming")
			s->updateIncomingAlertSound();
		else if (key == "ringback")
			s->updateRingback();
	});
}

} // namespace rovuzo
