/*
 * Keeps the engine's audio prewarmed around call setup. Each cause for warming is a lease in
 * reasons_, and the engine's prewarm is on while that set is not empty and the microphone is
 * authorized. A timed device prep, an outgoing call setup and a remote incoming call each take and
 * give up their own lease through updateEnginePrewarmLeases(), which ends in
 * syncEnginePrewarmEnabled(). The device prep also saves the output volume before it starts and
 * restores it when it ends. Delayed steps run on the main queue and hold only weak pointers, and
 * attach() has to come first, since the start methods do nothing without an application state.
 */
#include <rovuzo/app/audio/audio_warmup.h>

#include <rovuzo/app/audio/audio_profile.h>
#include <rovuzo/app/model/app_state.h>
#include <rovuzo/core/support/siphash.h>

#include <algorithm>
#include <array>
#include <span>
#include <vector>

namespace rovuzo {

namespace {

using Snapshot = platform::AudioHardware::OutputVolumeSnapshot;

std::string lowercased(std::string text)
{
	// Takes each character as unsigned because std::tolower is undefined for negative values,
	// which a plain char can hold for non-ASCII bytes.
	std::transform(text.begin(), text.end(), text.begin(),
		[](unsigned char c) { return static_cast<char>(std::tolower(c)); });
	return text;
}

// Cuts off the fraction instead of rounding: 0.429 gives "42".
std::string percent(float scalar)
{
	return std::to_string(static_cast<std::int64_t>(scalar * 100.0f));
}

} // namespace

// Gives a device a stable name for the logs without showing its UID. The hash covers the session
// salt, the direction and the device, so the same device gets different tokens as input and as
// output, and the order of the updates is part of the result.
std::string deviceDiagnosticToken(std::int64_t deviceId, bool isOutput, const Uuid &sessionSalt)
{
	if ((isOutput && deviceId == kSystemDefaultOutputDevice) ||
		(!isOutput && deviceId == kSystemDefaultInputDevice))
		return "system-default";
	SipHasher hasher(audio_profile_detail::runTokenKey());
	hasher.update(std::span<const std::uint8_t>(sessionSalt.bytes()));
	hasher.update(std::string_view(isOutput ? "output" : "input"));
	std::optional<std::string> uid;
	// Hardware ids have 32 bits. An id outside that range is not looked up, and its number is
	// hashed below instead.
	if (deviceId >= 0 && deviceId <= std::int64_t(UINT32_MAX))
		uid = platform::AudioHardware::deviceUID(static_cast<std::uint32_t>(deviceId));
	if (uid && !uid->empty()) {
		hasher.update(std::string_view(*uid));
	} else {
		std::array<std::uint8_t, 8> bytes{};
		// The bytes are taken lowest first by shifting, so the token does not depend on the byte
		// order of the machine: id 258 gives 2, 1 and six zeros. A negative id wraps to its
		// unsigned form, so -1 gives eight bytes of 255.
		const auto value = static_cast<std::uint64_t>(deviceId);
		for (std::size_t i = 0; i < bytes.size(); ++i)
			bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
		hasher.update(std::span<const std::uint8_t>(bytes));
	}
	return "device." + audio_profile_detail::signedHashMagnitudeHex(hasher.finish());
}

std::string enginePrewarmReasonList(const std::set<EnginePrewarmReason> &reasons)
{
	std::vector<std::string> texts;
	for (auto r : reasons)
		texts.emplace_back(kEnginePrewarmReasons.raw(r));
	// The set is ordered by enum value; sorting the texts keeps the log line the same if the enum
	// is rearranged.
	std::sort(texts.begin(), texts.end());
	std::string out;
	for (const auto &t : texts)
		out += (out.empty() ? "" : ",") + t;
	return out;
}

// Instances have to be owned by a shared_ptr. Otherwise weak_from_this() gives an empty pointer
// and the delayed steps do nothing.
std::shared_ptr<AudioWarmup> AudioWarmup::create(Dependencies deps)
{
	return std::shared_ptr<AudioWarmup>(new AudioWarmup(std::move(deps)));
}

AudioWarmup::AudioWarmup(Dependencies deps) : deps_(std::move(deps)) {}

AudioWarmup::~AudioWarmup() = default;

void AudioWarmup::attach(std::weak_ptr<AppState> app)
{
	app_ = std::move(app);
}

bool AudioWarmup::prepEnabled() const
{
	auto a = app();
	return a && a->setting<&AppSettings::audioDevicePrepEnabled>();
}

std::int64_t AudioWarmup::storedPrepDurationMs() const
{
	auto a = app();
	return a ? a->setting<&AppSettings::audioDevicePrepDurationMs>() : 0;
}

// Reads the state the application last recorded and does not ask the platform. Only
// startRemoteIncomingCallPrewarm() asks through the hook.
bool AudioWarmup::microphoneAuthorized() const
{
	auto a = app();
	return a && a->microphoneAccessState.get() == MicrophoneAccessState::authorized;
}

bool AudioWarmup::hasCalls() const
{
	auto a = app();
	return a && !a->calls().get().empty();
}

std::pair<std::int64_t, std::int64_t> AudioWarmup::currentDevices() const
{
	if (deps_.hooks.currentDevices)
		return deps_.hooks.currentDevices();
	return {kSystemDefaultInputDevice, kSystemDefaultOutputDevice};
}

std::int64_t AudioWarmup::elapsedMs(MonoTime since) const
{
	return std::chrono::duration_cast<std::chrono::milliseconds>(deps_.clock->monotonicNow() - since).count();
}

std::string AudioWarmup::deviceDiagnosticToken(std::int64_t deviceId, bool isOutput) const
{
	auto a = app();
	return rovuzo::deviceDiagnosticToken(deviceId, isOutput, a ? a->audioDiagnosticsSessionSalt : Uuid());
}

// ---- leases

void AudioWarmup::updateEnginePrewarmLeases(const Reasons &removing, const Reasons &adding, const std::string &context)
{
	// Removal and addition come before the single sync, so a handoff never shows the engine an
	// empty set. With audioDevicePrep held and the prewarm on, swapping it for outgoingCallSetup
	// logs the handoff and makes no engine call. A reason in both sets stays held, because adding
	// comes second.
	const Reasons previous = reasons_;
	for (auto r : removing)
		reasons_.erase(r);
	reasons_.insert(adding.begin(), adding.end());
	if (!previous.empty() && !reasons_.empty() && previous != reasons_)
		log("Engine prewarm lease handoff held reasons=[" + enginePrewarmReasonList(reasons_) +
			"] context=" + context);
	syncEnginePrewarmEnabled(context);
}

void AudioWarmup::syncEnginePrewarmEnabled(const std::string &context)
{
	// The leases stay recorded, so a sync after the engine has started can still act on them.
	if (!deps_.engine->isStarted())
		return;
	bool wanted = false;
	if (microphoneAuthorized()) {
		wanted = !reasons_.empty();
		if (wanted == engineEnabled_)
			return;
	} else {
		// Without authorization wanted stays false, so the only step left is to switch off a
		// prewarm that is still on. The leases are kept.
		if (!engineEnabled_)
			return;
	}
	// Remembers the last value sent, which is what limits engine calls to real changes.
	engineEnabled_ = wanted;
	deps_.engine->setPrewarmAudioEnabled(wanted);
	log(std::string("Engine prewarm ") + (wanted ? "enabled" : "disabled") + " reasons=[" +
		enginePrewarmReasonList(reasons_) + "] context=" + context);
}

// Clears the bookkeeping without calling the engine's prewarm switch. With the flag back at false,
// the next lease sends the switch again instead of taking it as already on.
void AudioWarmup::resetEnginePrewarmState(const std::string &reason)
{
	reasons_.clear();
	engineEnabled_ = false;
	outgoingArmedAt_.reset();
	outgoingCallId_.reset();
	outgoingFallbackWorkItem_.cancel();
	incomingCallId_.reset();
	incomingStartedAt_.reset();
	prepStartWorkItem_.cancel();
	prepStopWorkItem_.cancel();
	prepStartedAt_.reset();
	prepReason_.reset();
	if (auto a = app())
		a->forgetHookSwitchWarmups();
	restorePreservedOutputVolumes("engine-prewarm-reset:" + reason);
	log("Engine prewarm state reset (" + reason + ")");
}

// ---- audio device prep

void AudioWarmup::scheduleAudioDevicePrep(const std::string &reason, std::int64_t delayMs)
{
	if (!prepEnabled())
		return;
	if (deps_.hooks.isSystemSleeping && deps_.hooks.isSystemSleeping()) {
		log("Audio device prep skipped while sleeping reason=" + reason);
		return;
	}
	auto a = app();
	if (!a)
		return;
	if (a->microphoneAccessState.get() != MicrophoneAccessState::authorized) {
		log("Audio device prep skipped: mic permission " +
			std::string(rawValue(a->microphoneAccessState.get())) + " reason=" + reason);
		return;
	}
	if (hasCalls() || !deps_.engine->isStarted() || storedPrepDurationMs() < 1)
		return;
	// A new request replaces the one still waiting, so the last reason and delay count. The checks
	// above return before this point, so a refused request leaves an earlier one in place.
	prepStartWorkItem_.cancel();
	const std::int64_t delay = std::max<std::int64_t>(delayMs, 0);
	std::weak_ptr<AudioWarmup> weak = weak_from_this();
	prepStartWorkItem_ = deps_.main->postAfter(std::chrono::milliseconds(delay), [weak, reason] {
		auto self = weak.lock();
		if (!self || !self->app())
			return;
		// This item is the one now running, so the handle lets go of it before
		// startAudioDevicePrep() calls cancel() on the same handle. That method repeats the
		// checks, because sleep, permission or calls may have changed during the delay.
		self->prepStartWorkItem_.detach();
		self->startAudioDevicePrep(std::string(reason));
	});
	log("Audio device prep scheduled reason=" + reason + " delay=" + std::to_string(delay) + "ms duration=" +
		std::to_string(std::clamp<std::int64_t>(storedPrepDurationMs(), 0, maximumPrepDurationMs)) + "ms");
}

void AudioWarmup::startAudioDevicePrep(const std::string &reason)
{
	// A direct start takes the place of a scheduled one, even when a check below then refuses it.
	prepStartWorkItem_.cancel();
	if (!prepEnabled())
		return;
	if (deps_.hooks.isSystemSleeping && deps_.hooks.isSystemSleeping()) {
		log("Audio device prep start ignored while sleeping reason=" + reason);
		return;
	}
	auto a = app();
	if (!a)
		return;
	if (a->microphoneAccessState.get() != MicrophoneAccessState::authorized) {
		log("Audio device prep start skipped: mic permission " +
			std::string(rawValue(a->microphoneAccessState.get())) + " reason=" + reason);
		return;
	}
	if (hasCalls() || !deps_.engine->isStarted())
		return;
	const std::int64_t stored = storedPrepDurationMs();
	if (stored < 1)
		return;
	const std::int64_t duration = std::min(stored, maximumPrepDurationMs);
	// Starting again during a prep extends it. With a duration of 500 ms, starts at 0 and 200 ms
	// end at 700 ms, and the lease already held means no second engine call.
	prepStopWorkItem_.cancel();
	// Taken before the lease below can switch the prewarm on, so that the snapshot holds the level
	// from before it.
	if (auto device = currentPlaybackAudioDeviceID())
		preserveOutputVolume(*device);
	prepStartedAt_ = deps_.clock->monotonicNow();
	prepReason_ = reason;
	const auto [capture, playback] = currentDevices();
	log("Audio device prep start reason=" + reason + " duration=" + std::to_string(duration) +
		"ms cap:" + deviceDiagnosticToken(capture, false) + " pb:" + deviceDiagnosticToken(playback, true));
	updateEnginePrewarmLeases({}, {EnginePrewarmReason::audioDevicePrep}, "audio-device-prep:" + reason);
	std::weak_ptr<AudioWarmup> weak = weak_from_this();
	prepStopWorkItem_ = deps_.main->postAfter(std::chrono::milliseconds(duration), [weak, reason] {
		auto self = weak.lock();
		if (!self || !self->app())
			return;
		self->prepStopWorkItem_.detach();
		self->stopAudioDevicePrep(std::string(reason));
	});
}

void AudioWarmup::stopAudioDevicePrep(const std::string &reason)
{
	prepStopWorkItem_.cancel();
	std::optional<std::int64_t> elapsed;
	if (prepStartedAt_)
		elapsed = elapsedMs(*prepStartedAt_);
	prepStartedAt_.reset();
	// The reason given at the start wins over the argument, so the start and stop lines in the log
	// match.
	const std::string logged = prepReason_.value_or(reason);
	prepReason_.reset();
	if (elapsed)
		log("Audio device prep stop reason=" + logged + " elapsed=" + std::to_string(*elapsed) + "ms");
	else
		log("Audio device prep stop reason=" + logged);
	// The lease goes before the volume is restored, so the level is compared after the engine has
	// been told to let go, unless another lease keeps the prewarm on.
	updateEnginePrewarmLeases({EnginePrewarmReason::audioDevicePrep}, {}, "audio-device-prep-stop:" + logged);
	restorePreservedOutputVolumes("audio-device-prep-stop:" + logged);
	// Comes last, when the lease and the volume are settled. Canceling a prep does not take this
	// step.
	if (auto a = app())
		a->placePendingCall("post-device-prep");
}

// Drops a waiting start as well as a running prep. It is harmless with neither: removing an absent
// lease changes nothing, though the cancel is still logged.
void AudioWarmup::cancelAudioDevicePrep(const std::string &reason)
{
	prepStartWorkItem_.cancel();
	prepStopWorkItem_.cancel();
	prepStartedAt_.reset();
	prepReason_.reset();
	updateEnginePrewarmLeases({EnginePrewarmReason::audioDevicePrep}, {}, "audio-device-prep-cancel:" + reason);
	log("Audio device prep canceled reason=" + reason);
	restorePreservedOutputVolumes("audio-device-prep-cancel:" + reason);
}

void AudioWarmup::cancelAudioDevicePrepForCallStart(
	const std::string &context, std::optional<EnginePrewarmReason> handoffTo)
{
	prepStartWorkItem_.cancel();
	// Has to be read before the stop timer and the lease are cleared, since they are the evidence
	// that a prep is running.
	const bool running = prepStopWorkItem_.active() || reasons_.contains(EnginePrewarmReason::audioDevicePrep);
	if (running) {
		prepStopWorkItem_.cancel();
		prepStartedAt_.reset();
		prepReason_.reset();
	}
	Reasons adding;
	if (handoffTo)
		adding.insert(*handoffTo);
	// Runs even when no prep was active, because the lease in handoffTo still has to be taken.
	// Doing both in one update keeps the engine warm across the change.
	updateEnginePrewarmLeases({EnginePrewarmReason::audioDevicePrep}, adding, "call-start:" + context);
	if (!running)
		return;
	log("Audio device prep canceled reason=call-start:" + context);
	restorePreservedOutputVolumes("audio-device-prep-cancel:call-start:" + context);
}

void AudioWarmup::setAudioDevicePrepEnabled(bool enabled, const std::string &reason)
{
	auto a = app();
	if (!a || a->setting<&AppSettings::audioDevicePrepEnabled>() == enabled)
		return;
	// Stored before scheduling, because scheduleAudioDevicePrep() reads this same setting and
	// would return at once on the old value.
	a->updateSettings([enabled](AppSettings &s) { s.audioDevicePrepEnabled = enabled; });
	if (!enabled && (prepStartWorkItem_.active() || prepStopWorkItem_.active()))
		cancelAudioDevicePrep("disabled:" + reason);
	if (enabled)
		scheduleAudioDevicePrep("enabled:" + reason, 0);
	log("Audio device prep " + std::string(enabled ? "enabled" : "disabled") + " (" + reason + ") duration=" +
		std::to_string(std::clamp<std::int64_t>(storedPrepDurationMs(), 0, maximumPrepDurationMs)) + "ms");
}

void AudioWarmup::setAudioDevicePrepDurationMs(std::int64_t durationMs, const std::string &reason)
{
	auto a = app();
	if (!a)
		return;
	// Clamped before the comparison, so asking twice for more than the maximum changes the setting
	// only once. Zero is allowed and keeps a prep from starting, since starts need at least 1 ms.
	// A prep already running keeps its stop time.
	const std::int64_t clamped = std::clamp<std::int64_t>(durationMs, 0, maximumPrepDurationMs);
	if (a->setting<&AppSettings::audioDevicePrepDurationMs>() == clamped)
		return;
	a->updateSettings([clamped](AppSettings &s) { s.audioDevicePrepDurationMs = clamped; });
	log("Audio device prep duration set to " + std::to_string(clamped) + "ms (" + reason + ")");
}

// An id of zero or more is taken as a hardware id if it fits in 32 bits. The system default is
// resolved to the device behind it now, and other negative ids give nothing.
std::optional<std::uint32_t> AudioWarmup::currentPlaybackAudioDeviceID() const
{
	const std::int64_t playback = currentDevices().second;
	if (playback >= 0)
		return playback <= std::int64_t(UINT32_MAX)
			       ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(playback))
			       : std::nullopt;
	if (playback == kSystemDefaultOutputDevice)
		return platform::AudioHardware::defaultOutputDeviceID();
	return std::nullopt;
}

// The lowercased UID is the key, so a device has one entry and a newer snapshot replaces the
// older. If no snapshot can be taken, the map stays as it was.
void AudioWarmup::preserveOutputVolume(std::uint32_t deviceId)
{
	if (auto snapshot = platform::AudioHardware::captureOutputVolumeSnapshot(deviceId))
		preservedVolumes_[lowercased(snapshot->deviceUID)] = *snapshot;
}

void AudioWarmup::restorePreservedOutputVolumes(const std::string &reason)
{
	if (preservedVolumes_.empty())
		return;
	std::map<std::string, Snapshot> kept;
	for (const auto &[uid, snapshot] : preservedVolumes_) {
		using Result = platform::AudioHardware::OutputVolumeRestoreResult;
		const Result result =
			platform::AudioHardware::restoreOutputVolumeIfNeeded(snapshot, minimumVolumeIncrease);
		if (const auto *restored = std::get_if<Result::Restored>(&result.value)) {
			log("Output volume restored configured-device " + percent(restored->from) + "% -> " +
				percent(restored->to) + "% (" + reason + ")");
		} else if (std::holds_alternative<Result::Unavailable>(result.value)) {
			log("Output volume restore deferred configured-device (" + reason + ")");
			// Only an unavailable device keeps its snapshot, to be tried again at the next
			// restore. After a success or a failure the entry is dropped.
			kept.emplace(uid, snapshot);
		} else if (std::holds_alternative<Result::Failed>(result.value)) {
			log("Output volume restore failed configured-device (" + reason + ")");
		}
	}
	// Replaced after the loop, which is still walking the old map until then.
	preservedVolumes_ = std::move(kept);
}

// ---- call-setup prewarms

void AudioWarmup::startOutgoingCallPrewarm(const std::string &reason)
{
	auto a = app();
	if (!a || !prepEnabled() || storedPrepDurationMs() < 1 || hasCalls() || !deps_.engine->isStarted())
		return;
	if (a->microphoneAccessState.get() != MicrophoneAccessState::authorized) {
		log("Outgoing call prewarm skipped: mic permission " +
			std::string(rawValue(a->microphoneAccessState.get())) + " reason=" + reason);
		return;
	}
	// A repeated start keeps the first start time and the bound call, so the elapsed time in the
	// stop line covers the whole prewarm.
	if (!outgoingArmedAt_) {
		outgoingArmedAt_ = deps_.clock->monotonicNow();
		outgoingCallId_.reset();
		const auto [capture, playback] = currentDevices();
		log("Outgoing call prewarm start reason=" + reason + " cap:" + deviceDiagnosticToken(capture, false) +
			" pb:" + deviceDiagnosticToken(playback, true));
	}
	// Swaps a prep lease for the outgoing one in a single update, or just takes the outgoing one
	// when no prep is held.
	cancelAudioDevicePrepForCallStart(reason, EnginePrewarmReason::outgoingCallSetup);
	// Each start gives the fallback its full delay again.
	outgoingFallbackWorkItem_.cancel();
	std::weak_ptr<AudioWarmup> weak = weak_from_this();
	outgoingFallbackWorkItem_ = deps_.main->postAfter(outgoingFallbackDelay, [weak] {
		auto self = weak.lock();
		if (self && self->app())
			self->outgoingFallbackFired();
	});
}

void AudioWarmup::outgoingFallbackFired()
{
	outgoingFallbackWorkItem_.detach();
	// Ends the prewarm only when no call came of it. If a call exists, bound or not, the lease
	// stays until an explicit stop.
	if (!outgoingCallId_ && !hasCalls())
		stopOutgoingCallPrewarm(std::nullopt, "fallback-no-call-created");
}

void AudioWarmup::bindOutgoingCallPrewarm(int callId)
{
	// Binds only an armed prewarm, and only once; a later call cannot take it over. After that the
	// fallback has nothing left to guard.
	if (!outgoingArmedAt_ || outgoingCallId_)
		return;
	outgoingCallId_ = callId;
	outgoingFallbackWorkItem_.cancel();
	log("Outgoing call prewarm bound call=" + std::to_string(callId));
}

void AudioWarmup::stopOutgoingCallPrewarm(std::optional<int> callId, const std::string &reason)
{
	if (!outgoingArmedAt_ && !outgoingCallId_)
		return;
	// Bound to call 7, a stop for call 8 is ignored, while a stop for 7 or for nullopt ends it.
	// Before binding, a stop with whatever id ends it.
	if (callId && outgoingCallId_ && *outgoingCallId_ != *callId)
		return;
	outgoingFallbackWorkItem_.cancel();
	std::optional<std::int64_t> elapsed;
	if (outgoingArmedAt_)
		elapsed = elapsedMs(*outgoingArmedAt_);
	const std::optional<int> bound = outgoingCallId_;
	outgoingArmedAt_.reset();
	outgoingCallId_.reset();
	updateEnginePrewarmLeases({EnginePrewarmReason::outgoingCallSetup}, {}, "outgoing-call-prewarm-stop:" + reason);
	log("Outgoing call prewarm stop reason=" + reason + " call=" + (bound ? std::to_string(*bound) : "n/a") +
		(elapsed ? " elapsed=" + std::to_string(*elapsed) + "ms" : ""));
}

void AudioWarmup::startRemoteIncomingCallPrewarm(int callId)
{
	auto a = app();
	if (!a || !a->setting<&AppSettings::remoteUSBHIDEnabled>() || !a->hasReportBasedHookSwitchBinding())
		return;
	const auto calls = a->callList();
	// Only a confirmed call stands in the way. Calls in other states, such as the incoming one
	// itself, do not.
	if (std::any_of(
		    calls.begin(), calls.end(), [](const ActiveCall &c) { return c.state == CallState::confirmed; }))
		return;
	// One incoming prewarm at a time: the first call keeps it until it is stopped.
	if (incomingCallId_)
		return;
	// Asks through the hook instead of using the recorded state, so a change the application has
	// not taken up yet already counts.
	const int status = deps_.hooks.microphoneAuthorizationStatus ? deps_.hooks.microphoneAuthorizationStatus() : 3;
	if (microphoneAccessState(status) != MicrophoneAccessState::authorized) {
		log("Remote incoming-call prewarm skipped: mic permission not granted call=" + std::to_string(callId));
		return;
	}
	incomingCallId_ = callId;
	incomingStartedAt_ = deps_.clock->monotonicNow();
	const auto [capture, playback] = currentDevices();
	log("Remote incoming-call prewarm start call=" + std::to_string(callId) +
		" cap:" + deviceDiagnosticToken(capture, false) + " pb:" + deviceDiagnosticToken(playback, true));
	// The devices go to the engine before the lease, so a prewarm switched on by it starts with
	// this pair.
	deps_.engine->setSoundDevices(capture, playback, true);
	updateEnginePrewarmLeases({}, {EnginePrewarmReason::remoteIncomingCallPrewarm},
		"remote-incoming-prewarm:" + std::to_string(callId));
}

void AudioWarmup::stopRemoteIncomingCallPrewarm(const std::string &reason)
{
	// Makes a repeated stop harmless and keeps it out of the log.
	if (!incomingCallId_)
		return;
	const int callId = *incomingCallId_;
	incomingCallId_.reset();
	incomingStartedAt_.reset();
	// Gives up only this lease. If a prep or an outgoing setup still holds one, the engine stays
	// warm.
	updateEnginePrewarmLeases({EnginePrewarmReason::remoteIncomingCallPrewarm}, {},
		"remote-incoming-prewarm-stop:" + reason + ":" + std::to_string(callId));
	log("Remote incoming-call prewarm stop call=" + std::to_string(callId) + " reason=" + reason);
}

} // namespace rovuzo
