/*
 * Builds the audio warm-up, profile, device refresh, microphone permission, statistics and gain
 * parts, and lets callers reach them through one object. The parts call one another through hooks
 * that mostly look up their target at call time in a shared table of weak pointers, so these
 * lookups add no ownership cycle. The constructor fills that table as its last step, and attach()
 * then hands over the application state. A hook that fires before then finds nothing and does
 * nothing or gives a default answer. Many of the remaining methods forward a single call; the
 * others first look something up in the application state or choose between paths.
 */
#include <rovuzo/app/audio/audio_services.h>

#include <rovuzo/app/audio/audio_profile.h>
#include <rovuzo/app/audio/microphone_status_cache.h>
#include <rovuzo/app/model/app_state.h>
#include <rovuzo/platform/microphone_access.h>

#include <algorithm>
#include <stdexcept>

namespace rovuzo {

// The services as the hooks see them: weakly, so that a hook running late
// does nothing once the services are gone.
struct AudioServices::Links {
	// The constructor sets the first four once the parts exist; app stays empty until attach(), so
	// hooks that need a setting or the selected profile answer false until then.
	std::weak_ptr<AudioWarmup> warmup;
	std::weak_ptr<AudioProfileControl> profiles;
	std::weak_ptr<AudioDeviceRefresh> devices;
	std::weak_ptr<MicrophonePermission> permission;
	std::weak_ptr<AppState> app;
};

namespace {

// Holds a strong reference while fn runs, so the target cannot be destroyed in the middle of the
// call. An unset or expired pointer skips fn. Hooks that return a value lock by hand instead,
// because they need an answer for the missing case.
template <typename T, typename F>
void with(const std::weak_ptr<T> &weak, F fn)
{
	if (auto s = weak.lock())
		fn(*s);
}

// A queue passed in is used as it is; the name matters only for a queue made here.
std::shared_ptr<SerialQueue> queueNamed(std::shared_ptr<SerialQueue> given, const char *name)
{
	if (given)
		return given;
	return std::make_shared<DispatchQueue>(name);
}

// The name of the listed device with that id, else the empty text.
std::string deviceName(const std::vector<SoundDevice> &devices, std::int64_t id)
{
	auto it = std::find_if(devices.begin(), devices.end(), [id](const SoundDevice &d) { return d.id == id; });
	return it == devices.end() ? std::string() : it->name;
}

} // namespace

// Throws std::invalid_argument, by way of the constructor, when a required dependency is null.
std::shared_ptr<AudioServices> AudioServices::create(Dependencies deps)
{
	return std::shared_ptr<AudioServices>(new AudioServices(std::move(deps)));
}

// The order of construction matters. The warm-up and the statistics come before the profile
// control, which receives the first directly and asks the second through a hook. The gain observer
// comes before the device refresh, which receives it.
AudioServices::AudioServices(Dependencies deps) : deps_(std::move(deps)), links_(std::make_shared<Links>())
{
	// The three queues are left out of this check because the lines below supply any that are
	// missing.
	if (!deps_.engine || !deps_.main || !deps_.clock || !deps_.log || !deps_.journal || !deps_.hardware)
		throw std::invalid_argument(
			"AudioServices needs the engine, main queue, clock, log, journal and hardware");
	deps_.refreshQueue = queueNamed(deps_.refreshQueue, "rovuzo.audio.devices.refresh");
	deps_.monitorQueue = queueNamed(deps_.monitorQueue, "rovuzo.coreaudio.monitor");
	deps_.statsTimerQueue = queueNamed(deps_.statsTimerQueue, "rovuzo.callstats.timer");
	// Hooks capture this shared table rather than the object itself, so one that is called after
	// the object is destroyed still has a valid table to look in.
	const std::shared_ptr<Links> links = links_;
	// A status function given by the platform is used directly, with no cache and no probe. Only
	// when there is none does the cache take its place.
	if (!deps_.platform.authorizationStatus) {
		// Each answer and each activation asks; the sound server is probed
		// on a queue of its own and a changed answer is taken up later.
		auto cache =
			MicrophoneStatusCache::create({.probe = [] { return platform::probeMicrophoneAuthorization(); },
				.queue = std::make_shared<DispatchQueue>("rovuzo.microphone.probe"),
				.clock = deps_.clock,
				.changed =
					[links] {
						// The permission part does not exist yet when this lambda is made. Going
						// through the table finds it at call time.
						with(links->permission, [](MicrophonePermission &m) {
							m.refreshMicrophoneAccessState("microphone-probe");
						});
					}});
		// The function owns the cache, and the warm-up and permission hooks below take it from
		// here, so the cache lives as long as one of them does. It has to be set before those
		// hooks are filled in.
		deps_.platform.authorizationStatus = [cache] { return cache->status(); };
	}
	const Platform &p = deps_.platform;

	AudioWarmup::Hooks warmupHooks;
	// With no profile control to ask, the pair of system defaults stands in, so callers need not
	// handle a missing answer.
	warmupHooks.currentDevices = [links] {
		auto profiles = links->profiles.lock();
		return profiles ? profiles->currentDevices()
				: std::pair<std::int64_t, std::int64_t>{
					  kSystemDefaultInputDevice, kSystemDefaultOutputDevice};
	};
	// A missing device refresh counts as awake, so it does not hold back a warm-up.
	warmupHooks.isSystemSleeping = [links] {
		auto devices = links->devices.lock();
		return devices && devices->isSystemSleeping();
	};
	warmupHooks.microphoneAuthorizationStatus = p.authorizationStatus;
	warmup_ = AudioWarmup::create({deps_.engine, deps_.main, deps_.clock, deps_.log, warmupHooks});

	AudioProfileControl::Hooks profileHooks;
	profileHooks.refreshDevices = [links](bool force, const std::string &reason) {
		with(links->devices, [&](AudioDeviceRefresh &d) { d.refreshDevices(force, reason); });
	};
	profileHooks.refreshDevicesSync = [links](bool force) {
		with(links->devices, [&](AudioDeviceRefresh &d) { d.refreshDevicesSync(force); });
	};
	profileHooks.restartSipStack = p.restartSipStack;
	statistics_ = CallStatistics::create({deps_.engine, deps_.main, deps_.statsTimerQueue, deps_.clock,
		deps_.journal, deps_.log, deps_.environment});
	// The driver in force is the statistics' answer: the environment first,
	// then the configured driver.
	std::weak_ptr<CallStatistics> weakStatistics = statistics_;
	// The statistics already exist here, so a weak pointer to them is captured directly instead of
	// going through the table. Once they are gone the bridge driver is the answer.
	profileHooks.effectiveAudioDriver = [weakStatistics] {
		auto s = weakStatistics.lock();
		return s ? s->effectiveAudioDriver() : EngineAudioDriver::rovuzoBridge;
	};
	// The profile control gets the warm-up itself, while the warm-up reaches the profiles only
	// through the weak table. Strong pointers in both directions would keep the two alive for
	// good.
	profiles_ = AudioProfileControl::create({deps_.engine, deps_.main, deps_.refreshQueue, deps_.log,
		deps_.hardware, warmup_, deps_.sounds, profileHooks});

	// The setting is read each time the hook is called, so switching logging on or off needs no
	// rebuild of the observer.
	gains_ = DeviceGainObserver::create({deps_.main, deps_.clock, deps_.log, [links] {
						     auto app = links->app.lock();
						     return app && app->setting<&AppSettings::loggingEnabled>();
					     }});

	AudioDeviceRefresh::Hooks deviceHooks;
	deviceHooks.scheduleAudioDevicePrep = [links](const std::string &reason, std::int64_t delayMs) {
		with(links->warmup, [&](AudioWarmup &w) { w.scheduleAudioDevicePrep(reason, delayMs); });
	};
	deviceHooks.evaluateAutomaticProfile = [links](const std::string &reason) {
		with(links->profiles, [&](AudioProfileControl &c) { c.evaluateAutomaticProfile(reason); });
	};
	deviceHooks.evaluateAutomaticProfileSync = [links] {
		with(links->profiles, [](AudioProfileControl &c) { c.evaluateAutomaticProfileSync(); });
	};
	deviceHooks.isApplyingProfile = [links] {
		auto profiles = links->profiles.lock();
		return profiles && profiles->isApplyingProfile();
	};
	// Both parts use the same hook and so agree on the current devices. It is still intact here
	// because warmupHooks was copied, not moved, into the warm-up.
	deviceHooks.currentDevices = warmupHooks.currentDevices;
	// Gives up the device prep, outgoing and incoming prewarms in turn. The nullopt stops an
	// outgoing prewarm whichever call it is bound to.
	deviceHooks.stopAudioWarmups = [links](const std::string &reason) {
		with(links->warmup, [&](AudioWarmup &w) {
			w.cancelAudioDevicePrep(reason);
			w.stopOutgoingCallPrewarm(std::nullopt, reason);
			w.stopRemoteIncomingCallPrewarm(reason);
		});
	};
	// Copies the two functions into the hook instead of capturing p, which refers to a member of
	// this object and would dangle if the hook outlived it. Either function may be absent without
	// affecting the other.
	deviceHooks.resetSoundOutputs = [reset = p.resetSoundOutputs, resetDTMF = p.resetDTMFOutputs](
						const std::string &reason) {
		if (reset)
			reset(reason);
		if (resetDTMF)
			resetDTMF(reason);
	};
	devices_ = AudioDeviceRefresh::create({deps_.engine, deps_.main, deps_.refreshQueue, deps_.monitorQueue,
		deps_.clock, deps_.log, gains_, deviceHooks, p.provider, p.sleepWake});

	MicrophonePermission::Hooks permissionHooks;
	permissionHooks.authorizationStatus = p.authorizationStatus;
	permissionHooks.requestAccess = p.requestAccess;
	permissionHooks.openURL = p.openURL;
	permissionHooks.openApplication = p.openApplication;
	permissionHooks.refreshDevicesSync = [links] {
		with(links->devices, [](AudioDeviceRefresh &d) { d.refreshDevicesSync(false); });
	};
	permissionHooks.applyProfile = [links](std::optional<std::string> id, const std::string &reason) {
		with(links->profiles, [&](AudioProfileControl &c) { c.applyProfile({std::move(id), reason}); });
	};
	// Judges the profile that is selected at the moment of the call. Without an application state
	// or a profile control the answer is false.
	permissionHooks.selectedProfileAvailable = [links] {
		auto app = links->app.lock();
		auto profiles = links->profiles.lock();
		return app && profiles &&
		       profiles->isProfileAvailable(
			       audioProfile(app->audioProfiles.get(), app->selectedProfileId.get()));
	};
	permissionHooks.cancelAudioDevicePrep = [links](const std::string &reason) {
		with(links->warmup, [&](AudioWarmup &w) { w.cancelAudioDevicePrep(reason); });
	};
	permissionHooks.stopOutgoingCallPrewarm = [links](const std::string &reason) {
		with(links->warmup, [&](AudioWarmup &w) { w.stopOutgoingCallPrewarm(std::nullopt, reason); });
	};
	permissionHooks.stopRemoteIncomingCallPrewarm = [links](const std::string &reason) {
		with(links->warmup, [&](AudioWarmup &w) { w.stopRemoteIncomingCallPrewarm(reason); });
	};
	permission_ = MicrophonePermission::create({deps_.main, deps_.log, permissionHooks});

	// Until these lines run, a hook that goes through the table finds empty pointers. A part added
	// to the table must be set here too, or its hooks silently do nothing.
	links_->warmup = warmup_;
	links_->profiles = profiles_;
	links_->devices = devices_;
	links_->permission = permission_;
}

AudioServices::~AudioServices()
{
	activationWatch_.reset();
	// Stopped explicitly, because releasing devices_ ends nothing while another holder, such as a
	// hook in the middle of a call, keeps the object alive.
	if (devices_)
		devices_->stopAudioDeviceMonitor();
}

void AudioServices::attach(const std::shared_ptr<AppState> &app)
{
	// Set first, so that a hook fired from one of the attach() calls below already finds the
	// application state. The gain observer has no attach() call here, since it asks for its one
	// setting through its hook.
	links_->app = app;
	app_ = app;
	warmup_->attach(app);
	profiles_->attach(app);
	devices_->attach(app);
	permission_->attach(app);
	statistics_->attach(app);
}

// ---- AudioController

int AudioServices::microphoneAuthorizationStatus()
{
	// Needs no check for an empty function, because the constructor fills one in when the platform
	// gives none.
	return deps_.platform.authorizationStatus();
}

// Only a startup request asks for the device lists to be refreshed along with the profile.
void AudioServices::applyProfile(const std::string &id, const std::string &reason, bool startup)
{
	AudioProfileControl::ApplyRequest request{id, reason};
	request.refreshDeviceLists = startup;
	profiles_->applyProfile(request);
}

// The reason is not passed on, and false asks for a refresh that is not forced.
void AudioServices::refreshDevicesSync(const std::string &)
{
	devices_->refreshDevicesSync(false);
}

void AudioServices::startAudioDeviceMonitor()
{
	devices_->startAudioDeviceMonitor();
}

void AudioServices::installWorkspaceObservers()
{
	devices_->installWorkspaceObservers();
	// The activation watch is installed once; a repeated call still reaches the workspace
	// observers above. A platform without activation events simply has no watch.
	if (activationWatch_ || !deps_.platform.activation)
		return;
	// Held weakly, so the watch does not keep the permission part alive and an activation that
	// arrives late does nothing.
	std::weak_ptr<MicrophonePermission> weak = permission_;
	activationWatch_ = deps_.platform.activation(
		[weak] { with(weak, [](MicrophonePermission &m) { m.refreshPermissionsOnActivation(); }); });
}

void AudioServices::scheduleAudioDevicePrep(const std::string &reason, std::int64_t delayMs)
{
	warmup_->scheduleAudioDevicePrep(reason, delayMs);
}

// The reason picks the path. "call-media" with call 7 logs the timing and returns, while
// "call-media" with call -1, or another reason with whatever call id, activates the current
// devices.
void AudioServices::activateSoundDevices(const std::string &reason, int callId)
{
	// The first audio of a call only logs the timing; the devices go to the
	// engine through applySoundDevicesToEngine.
	if (reason == "call-media" && callId >= 0) {
		// When the application state is gone the timing is still logged, only without the call's
		// journal id.
		auto app = app_.lock();
		profiles_->logCoreAudioTiming(reason, callId, app ? app->journalUUID(callId) : std::nullopt);
		return;
	}
	profiles_->activateCurrentSoundDevices(reason);
}

void AudioServices::applySoundDevicesToEngine()
{
	profiles_->applySoundDevicesToEngine();
}

EngineAudioDriver AudioServices::effectiveAudioDriver()
{
	return statistics_->effectiveAudioDriver();
}

std::optional<int> AudioServices::remoteIncomingCallPrewarmCallId()
{
	return warmup_->remoteIncomingCallPrewarmCallId();
}

std::optional<MonoTime> AudioServices::remoteIncomingCallPrewarmStartedAt()
{
	return warmup_->remoteIncomingCallPrewarmStartedAt();
}

void AudioServices::startRemoteIncomingCallPrewarm(int callId)
{
	warmup_->startRemoteIncomingCallPrewarm(callId);
}

void AudioServices::stopRemoteIncomingCallPrewarm(const std::string &reason)
{
	warmup_->stopRemoteIncomingCallPrewarm(reason);
}

void AudioServices::bindOutgoingCallPrewarm(int callId)
{
	warmup_->bindOutgoingCallPrewarm(callId);
}

void AudioServices::stopOutgoingCallPrewarm(std::optional<int> callId, const std::string &reason)
{
	warmup_->stopOutgoingCallPrewarm(callId, reason);
}

void AudioServices::startCallStatsSampling(int callId, const std::string &reason)
{
	statistics_->startCallStatsSampling(callId, reason);
}

void AudioServices::stopCallStatsSampling(int callId, const std::string &reason)
{
	statistics_->stopCallStatsSampling(callId, reason);
}

void AudioServices::snapshotFinalCallStats(int callId, const std::string &reason)
{
	statistics_->snapshotFinalCallStats(callId, reason);
}

bool AudioServices::isFinalStatsInFlight(int callId)
{
	return statistics_->isFinalStatsInFlight(callId);
}

void AudioServices::scheduleAudioDebugSnapshots(int callId, const std::string &reason)
{
	statistics_->scheduleAudioDebugSnapshots(callId, reason);
}

void AudioServices::cancelAudioDebugSnapshots(int callId, const std::string &reason)
{
	statistics_->cancelAudioDebugSnapshots(callId, reason);
}

void AudioServices::recordMediaStatsSnapshot(int callId, const std::optional<CallStats> &stats)
{
	statistics_->recordMediaStatsSnapshot(callId, stats);
}

void AudioServices::callStatsSamplingSettingsChanged()
{
	statistics_->callStatsSamplingSettingsChanged();
}

void AudioServices::callStatsJournalModeChanged()
{
	statistics_->callStatsJournalModeChanged();
}

void AudioServices::forgetCallStatistics(int callId)
{
	statistics_->forgetCallStatistics(callId);
}

void AudioServices::handleAudioQualitySnapshot(const AudioQualitySourceSnapshot &snapshot)
{
	statistics_->handleAudioQualitySnapshot(snapshot);
}

void AudioServices::handleAudioDiagnosticTrace(int callId, const AudioDiagnosticTraceBatch &batch)
{
	statistics_->handleAudioDiagnosticTrace(callId, batch);
}

// The device names belong to the devices in use, which need not be the ones the selected profile
// asks for. An id missing from the published lists gives an empty name, and without an application
// state the whole context is left at its defaults.
AudioContext AudioServices::currentAudioContext()
{
	auto app = app_.lock();
	if (!app)
		return {};
	const auto [capture, playback] = profiles_->currentDevices();
	return {audioProfile(app->audioProfiles.get(), app->selectedProfileId.get()).name,
		deviceName(app->captureDevices.get(), capture), deviceName(app->playbackDevices.get(), playback)};
}

// Gives a pair only when the profile resolves and both its devices are available now. A profile
// whose microphone is present but whose speaker is unplugged gives nullopt, not half a pair.
std::optional<std::pair<std::int64_t, std::int64_t>> AudioServices::availableProfileDevices(
	const std::string &profileId)
{
	auto app = app_.lock();
	if (!app)
		return std::nullopt;
	// The first of the pair is the capture device and the second the playback device, and each is
	// checked against its own kind.
	const auto devices = profiles_->resolvedProfileDevices(audioProfile(app->audioProfiles.get(), profileId));
	if (!devices || !profiles_->isCaptureDeviceAvailable(devices->first) ||
		!profiles_->isPlaybackDeviceAvailable(devices->second))
		return std::nullopt;
	return devices;
}

void AudioServices::applyDeferredProfilePromotionIfIdle(const std::string &reason)
{
	profiles_->applyDeferredProfilePromotionIfIdle(reason);
}

void AudioServices::resetEnginePrewarmState(const std::string &reason)
{
	warmup_->resetEnginePrewarmState(reason);
}

// Resets the outputs only when keypad tones can have been played: sounds must be on and the
// feedback mode must be tone.
void AudioServices::resetDTMFOutputsAfterCall(const std::string &reason)
{
	auto app = app_.lock();
	if (!app || !deps_.platform.resetDTMFOutputs)
		return;
	const AppSettings &s = app->settings.get();
	if (s.soundsEnabled && s.dtmfFeedbackMode == DTMFFeedbackMode::tone)
		deps_.platform.resetDTMFOutputs(reason);
}

bool AudioServices::ensureMicrophoneAccess(const std::string &action)
{
	return permission_->ensureMicrophoneAccess(action);
}

bool AudioServices::shouldDeferPendingProfileRequest()
{
	return profiles_->pendingProfileRequestHoldsDevices();
}

AudioController::PendingRecovery AudioServices::deferAutomaticProfileRecoveryIfBusy(const std::string &reason)
{
	return profiles_->deferAutomaticProfileRecoveryIfBusy(reason);
}

std::pair<std::int64_t, std::int64_t> AudioServices::currentDevices()
{
	return profiles_->currentDevices();
}

void AudioServices::applyEchoCancellation(const AudioProfile &profile, const std::string &reason)
{
	profiles_->applyEchoCancellation(profile, reason);
}

void AudioServices::applyMicGain(const AudioProfile &profile, const std::string &reason)
{
	profiles_->applyMicGain(profile, reason);
}

void AudioServices::applyResolvedProfile(
	const AudioProfile &profile, std::int64_t capture, std::int64_t playback, const std::string &reason)
{
	profiles_->applyResolvedProfile(profile, capture, playback, reason, true);
}

void AudioServices::startOutgoingCallPrewarm(const std::string &reason)
{
	warmup_->startOutgoingCallPrewarm(reason);
}

// The handoff reason is left to its default here. An outgoing prewarm does not come this way; it
// names its own reason when it calls the warm-up's version.
void AudioServices::cancelAudioDevicePrepForCallStart(const std::string &context)
{
	warmup_->cancelAudioDevicePrepForCallStart(context);
}

bool AudioServices::audioDevicePrepStartScheduled()
{
	return warmup_->audioDevicePrepStartScheduled();
}

void AudioServices::startAudioDevicePrep(const std::string &reason)
{
	warmup_->startAudioDevicePrep(reason);
}

void AudioServices::cancelAudioDevicePrep(const std::string &reason)
{
	warmup_->cancelAudioDevicePrep(reason);
}

std::optional<std::string> AudioServices::audioDevicePrepReason()
{
	return warmup_->audioDevicePrepReason();
}

void AudioServices::setAudioDevicePrepEnabled(bool enabled, const std::string &reason)
{
	warmup_->setAudioDevicePrepEnabled(enabled, reason);
}

void AudioServices::setAudioDevicePrepDurationMs(std::int64_t durationMs, const std::string &reason)
{
	warmup_->setAudioDevicePrepDurationMs(durationMs, reason);
}

// The threshold is read from the observer on each call rather than kept here, so there is no
// second copy to fall out of step.
void AudioServices::observeDeviceGains(const std::string &reason)
{
	gains_->observeDeviceGains(reason, true, gains_->refreshThresholdPercent());
}

void AudioServices::resetDeviceGainTracking()
{
	gains_->resetDeviceGainTracking();
}

} // namespace rovuzo
