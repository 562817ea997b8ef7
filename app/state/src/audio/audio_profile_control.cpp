/*
 * Decides which audio profile is in force and carries it to the engine. A request goes through
 * applyProfile, which picks the automatic or the named path, resolves the profile's devices
 * against the current lists and ends in applyResolvedProfile. Device changes enter through
 * evaluate, which honours a pending request first, then the user's pin, then the best available
 * profile. During calls a working route is left alone: the wanted id waits in deferredPromotionId_
 * until applyDeferredProfilePromotionIfIdle runs. Requests that cannot be met yet wait in the app
 * state instead. attach() must run first, since profiles count as unavailable without it.
 */
#include <rovuzo/app/audio/audio_profile_control.h>

#include <rovuzo/app/model/app_state.h>
#include <rovuzo/core/audio/audio_policies.h>
#include <rovuzo/platform/audio_hardware.h>

#include <algorithm>
#include <cmath>

namespace rovuzo {

namespace {

const char *flag(bool b)
{
	return b ? "true" : "false";
}

const char *onOff(bool b)
{
	return b ? "on" : "off";
}

std::string delayText(const std::optional<std::int64_t> &ms)
{
	return ms ? std::to_string(*ms) + "ms" : std::string("auto");
}

// Returns a pointer into the caller's vector, valid only while that vector lives unchanged. Null
// means the id is not listed.
const SoundDevice *listedDevice(const std::vector<SoundDevice> &list, std::int64_t id)
{
	auto it = std::find_if(list.begin(), list.end(), [id](const SoundDevice &d) { return d.id == id; });
	return it == list.end() ? nullptr : &*it;
}

std::optional<std::uint32_t> realDevice(std::int64_t id)
{
	if (id < 0 || id > std::int64_t(UINT32_MAX))
		return std::nullopt;
	return static_cast<std::uint32_t>(id);
}

// The UID lookup handed to the route resolution: a listed device with that
// UID, else the sound server's answer while some real listed device has no
// recorded UID, else none.
AudioDeviceRouteResolutionPolicy::DeviceIDForUID uidLookup(const std::vector<SoundDevice> &list, bool input)
{
	// Holds the list by reference, so the lookup must not outlive it. resolvedProfileDevices keeps
	// its list in a local for that reason.
	return [&list, input](const std::string &uid) -> std::optional<std::int64_t> {
		for (const auto &d : list)
			if (d.uid && *d.uid == uid)
				return d.id;
		// If each real device has a recorded UID and none matched, the device is not in the list
		// and asking the server is pointless. Entries with negative ids do not count as real.
		const bool someUnrecorded =
			std::any_of(list.begin(), list.end(), [](const SoundDevice &d) { return d.id >= 0 && !d.uid; });
		if (!someUnrecorded)
			return std::nullopt;
		const auto id = input ? platform::AudioHardware::inputDeviceID(uid)
				      : platform::AudioHardware::outputDeviceID(uid);
		return id ? std::optional<std::int64_t>(*id) : std::nullopt;
	};
}

// Without a call id the result is empty, even when a call UUID was passed.
std::string callSuffix(std::optional<int> callId, const std::optional<std::string> &callUUID)
{
	if (!callId)
		return {};
	std::string out = " call=" + std::to_string(*callId);
	if (callUUID)
		out += " callUUID=" + *callUUID;
	return out;
}

// One timing line; reads the sound server (never on the main thread).
std::string timingLine(const std::string &prefix, std::int64_t configured, bool output, const Uuid &salt)
{
	const std::string side = output ? " playback: " : " capture: ";
	std::optional<std::uint32_t> device = realDevice(configured);
	// A negative id is treated as the system default and replaced by the default device of that
	// side. If there is none, the line reports n/a with a token for the configured id.
	if (configured < 0)
		device = output ? platform::AudioHardware::defaultOutputDeviceID()
				: platform::AudioHardware::defaultInputDeviceID();
	if (!device)
		return prefix + side + "n/a (selected=" + deviceDiagnosticToken(configured, output, salt) + ")";
	const auto scope = output ? platform::DeviceVolumeScope::output : platform::DeviceVolumeScope::input;
	return prefix + side + platform::AudioHardware::TimingSnapshot(*device, scope).debugDescription(scope);
}

} // namespace

// Clamps to the same 0 to 400 range used for storage, so a raw 900 is shown as "400%".
std::string micGainDescription(const AudioProfile &profile)
{
	if (!profile.micGainEnabled)
		return "off";
	return std::to_string(std::clamp(profile.micGainPercent, 0, 400)) + "%";
}

// The object has to be owned by a shared_ptr, because attach() relies on weak_from_this().
std::shared_ptr<AudioProfileControl> AudioProfileControl::create(Dependencies deps)
{
	return std::shared_ptr<AudioProfileControl>(new AudioProfileControl(std::move(deps)));
}

AudioProfileControl::AudioProfileControl(Dependencies deps) : deps_(std::move(deps)) {}

// Builds the editor that answers the availability questions. app is copied into app_ before it is
// moved into the editor, so these two steps cannot be swapped.
void AudioProfileControl::attach(std::weak_ptr<AppState> app)
{
	app_ = app;
	// The editor belongs to this object and keeps these callbacks. A strong pointer in them would
	// form a cycle and neither would be freed.
	std::weak_ptr<AudioProfileControl> weak = weak_from_this();
	availability_ = std::make_unique<AudioProfileEditor>(std::move(app),
		AudioProfileEditor::Dependencies{deps_.hardware,
			[weak] {
				auto self = weak.lock();
				return self ? self->currentDevices()
					    : std::pair<std::int64_t, std::int64_t>{
						      kSystemDefaultInputDevice, kSystemDefaultOutputDevice};
			},
			[weak](const AudioProfile &p, const std::string &reason) {
				if (auto self = weak.lock())
					self->applyMicGain(p, reason);
			}});
}

// Counts whatever is in the call list, including a call already disconnected but not yet removed.
bool AudioProfileControl::hasCalls() const
{
	auto a = app();
	return a && !a->calls().get().empty();
}

// Without an app there is no session salt, so a default Uuid takes its place and the token will
// not match those logged earlier.
std::string AudioProfileControl::token(const AudioProfile &profile) const
{
	auto a = app();
	return profileDiagnosticToken(profile, a ? a->audioDiagnosticsSessionSalt : Uuid());
}

std::string AudioProfileControl::token(const std::optional<AudioProfile> &profile) const
{
	return profile ? token(*profile) : std::string("none");
}

// Before attach() has run there is no editor and the answer is false.
bool AudioProfileControl::isCaptureDeviceAvailable(std::int64_t id) const
{
	return availability_ && availability_->isCaptureDeviceAvailable(id);
}

bool AudioProfileControl::isPlaybackDeviceAvailable(std::int64_t id) const
{
	return availability_ && availability_->isPlaybackDeviceAvailable(id);
}

// Both sides must resolve and both resolved devices must be available; one missing device makes
// the whole profile unavailable.
bool AudioProfileControl::isProfileAvailable(const AudioProfile &profile) const
{
	const auto devices = resolvedProfileDevices(profile);
	return devices && isCaptureDeviceAvailable(devices->first) && isPlaybackDeviceAvailable(devices->second);
}

// Turns the default-output choice into the device behind it now. Empty when there is no default or
// the id is not a hardware id.
std::optional<std::uint32_t> AudioProfileControl::resolvedPlayback(std::int64_t id) const
{
	if (id == kSystemDefaultOutputDevice)
		return deps_.hardware->defaultOutputDeviceID();
	return realDevice(id);
}

// ---- selection

void AudioProfileControl::applyProfile(const ApplyRequest &request)
{
	// A request that arrives while another is being applied is dropped, not queued. This stops a
	// device refresh or a state change below from starting a second apply inside the first.
	if (applying_)
		return;
	auto a = app();
	if (!a)
		return;
	applying_ = true;
	// Clears the flag on each way out, including an exception; otherwise later requests would all
	// be ignored.
	struct Done {
		bool &flag;
		~Done() { flag = false; }
	} done{applying_};

	// An empty list forces a refresh even if the caller did not ask for one, because no real
	// device could be matched against it.
	if (request.refreshDeviceLists || a->captureDevices.get().empty() || a->playbackDevices.get().empty()) {
		// The main thread and other threads use different hooks. Either may be unset, and then the
		// lists stay as they are.
		if (deps_.main->isCurrent()) {
			if (deps_.hooks.refreshDevices)
				deps_.hooks.refreshDevices(false, "profile-apply:" + request.reason);
		} else if (deps_.hooks.refreshDevicesSync) {
			deps_.hooks.refreshDevicesSync(false);
		}
	}
	// Without an id the current selection is applied again.
	const std::string target = request.id.value_or(a->selectedProfileId.get());
	log("Profile apply request reason=" + request.reason + " target=" + target +
		" capCount:" + std::to_string(a->captureDevices.get().size()) +
		" pbCount:" + std::to_string(a->playbackDevices.get().size()));
	// A choice by the user replaces whatever was waiting. Otherwise an older request or a
	// postponed promotion could later override it.
	if (request.explicitUser) {
		a->pendingAudioProfileRequest.reset();
		deferredPromotionId_.reset();
	}
	const auto intent = request.explicitUser ? AudioProfileSelectionIntent::explicitUser
						 : AudioProfileSelectionIntent::automatic;
	if (target == kAutomaticProfileSelection)
		applyAutomatic(*a, request, intent);
	else
		applyNamed(*a, target, request, intent);
}

// Drops the pin, since choosing automatic gives up any fixed choice, then selects the best
// available profile. If there is none, or its devices no longer resolve, the request is queued for
// a later retry.
void AudioProfileControl::applyAutomatic(AppState &a, const ApplyRequest &request, AudioProfileSelectionIntent intent)
{
	a.setUserPinnedProfileId(std::nullopt);
	// This loop only logs why each profile is or is not available; the choice is made below by
	// bestAvailableProfile.
	for (const auto &p : a.audioProfiles.get()) {
		const auto resolved = resolvedProfileDevices(p);
		std::optional<std::int64_t> output;
		if (resolved) {
			if (auto device = resolvedPlayback(resolved->second))
				output = *device;
		}
		log(std::string("Auto profile check configured=") + flag(p.captureDeviceName && p.playbackDeviceName) +
			" stableIDs=" + flag(p.captureDeviceUID && p.playbackDeviceUID) +
			" resolved=" + flag(resolved.has_value()) + " echoCancellation=" + flag(p.echoCancellation) +
			" output=" + std::string(kAudioDeviceClasses.raw(deviceClass(output, *deps_.hardware))) +
			" -> " + (isProfileAvailable(p) ? "available" : "unavailable"));
	}
	const auto best = bestAvailableProfile();
	if (!best) {
		a.queueAudioProfileRequest(std::string(kAutomaticProfileSelection), intent);
		log("Profile auto selection pending: no devices enumerated yet");
	} else {
		// The selection now holds the id of the chosen profile rather than the automatic one.
		a.selectedProfileId.set(best->id);
		if (const auto devices = resolvedProfileDevices(*best)) {
			applyResolvedProfile(*best, devices->first, devices->second, request.reason + ":auto", true);
		} else {
			a.queueAudioProfileRequest(std::string(kAutomaticProfileSelection), intent);
			log("Profile auto selection pending: unable to resolve devices for " + token(*best));
		}
	}
	// Saved on each path, even when the request was only queued, because the pin has been cleared
	// either way.
	a.saveConfiguration();
}

// Does nothing unless the request carries an earlier selection, as those made by evaluate do.
void AudioProfileControl::restoreSelection(AppState &a, const ApplyRequest &request)
{
	if (request.restoreSelection)
		a.selectedProfileId.set(*request.restoreSelection);
}

// Ends in one of three ways: the profile is applied, the request is queued because no hardware is
// listed yet, or an error is shown and the earlier selection is restored.
void AudioProfileControl::applyNamed(
	AppState &a, const std::string &id, const ApplyRequest &request, AudioProfileSelectionIntent intent)
{
	const auto profiles = a.audioProfiles.get();
	auto it = std::find_if(profiles.begin(), profiles.end(), [&](const AudioProfile &p) { return p.id == id; });
	if (it == profiles.end()) {
		a.profileError.set(std::string("Profile not found"));
		restoreSelection(a, request);
		return;
	}
	const AudioProfile p = *it;
	const std::string t = token(p);
	// Automatic switches leave the pin alone, so a fallback does not erase the user's choice. With
	// auto switching off a pin has no use and any old one is removed.
	if (request.explicitUser) {
		if (a.autoProfileSwitchingEnabled()) {
			a.setUserPinnedProfileId(p.id);
			log("Auto profile pin set: " + t + " (" + request.reason + ")");
		} else {
			a.setUserPinnedProfileId(std::nullopt);
		}
	}
	if (isProfileAvailable(p)) {
		a.selectedProfileId.set(p.id);
		const auto devices = resolvedProfileDevices(p);
		// Resolved a second time after the availability check. The UID lookup may ask the sound
		// server again, so this answer can differ and must be checked.
		if (!devices) {
			a.profileError.set(std::string("Selected devices are not available; cannot switch"));
			log("Profile " + t + " device resolution failed");
			restoreSelection(a, request);
			return;
		}
		applyResolvedProfile(p, devices->first, devices->second, request.reason, true);
		a.saveConfiguration();
		return;
	}
	// True when the list is empty or holds nothing but entries with negative ids, such as a system
	// default.
	const auto noReal = [](const std::vector<SoundDevice> &list) {
		return std::none_of(list.begin(), list.end(), [](const SoundDevice &d) { return d.id >= 0; });
	};
	// One side without real hardware is enough to wait instead of failing. The error is cleared
	// because the request is still alive.
	if (noReal(a.captureDevices.get()) || noReal(a.playbackDevices.get())) {
		a.queueAudioProfileRequest(p.id, intent);
		a.profileError.set(std::nullopt);
		log("Profile " + t + " pending: configured devices unavailable");
		return;
	}
	a.profileError.set(std::string("Selected devices are not available; cannot switch"));
	log("Profile " + t + " unavailable: configured devices unavailable");
	restoreSelection(a, request);
}

// The profile order is the priority order. The first available profile that cancels echo or plays
// to a USB or Bluetooth device wins.
std::optional<AudioProfile> AudioProfileControl::bestAvailableProfile() const
{
	auto a = app();
	if (!a)
		return std::nullopt;
	std::vector<AudioProfile> available;
	for (const auto &p : a->audioProfiles.get())
		if (isProfileAvailable(p))
			available.push_back(p);
	if (available.empty())
		return std::nullopt;
	for (const auto &p : available) {
		// With a headset profile on built-in output followed by a speaker profile with echo
		// cancellation, the speaker wins. Move the headset profile to USB and it wins, being
		// first.
		if (p.echoCancellation)
			return p;
		const auto devices = resolvedProfileDevices(p);
		const auto output = devices ? resolvedPlayback(devices->second) : std::nullopt;
		const auto transport = output ? deps_.hardware->transportType(*output) : std::nullopt;
		if (!transport)
			continue;
		const std::string label = deps_.hardware->transportTypeLabel(*transport);
		if (label == "usb" || label == "bluetooth" || label == "ble")
			return p;
	}
	// No profile met the preference, so the first available one is taken.
	return available.front();
}

void AudioProfileControl::evaluateAutomaticProfile(const std::string &reason)
{
	if (!app())
		return;
	evaluate(reason, false);
}

void AudioProfileControl::evaluateAutomaticProfileSync()
{
	evaluate({}, true);
}

// The reason appears only in log text; sync does not change which profile is chosen.
void AudioProfileControl::evaluate(const std::string &reason, bool sync)
{
	// A pending request outranks the automatic choice. Whether it was just retried or postponed,
	// this evaluation has nothing more to do.
	if (deferAutomaticProfileRecoveryIfBusy(sync ? "devices-changed-sync" : "devices-changed") !=
		AudioController::PendingRecovery::nonePending)
		return;
	auto a = app();
	if (!a || !a->autoProfileSwitchingEnabled())
		return;
	const std::string selected = a->selectedProfileId.get();
	const auto profiles = a->audioProfiles.get();
	// If the selected id is not in the list, this is the first profile, so the checks below then
	// judge that one.
	const AudioProfile current = audioProfile(profiles, selected);
	const bool calls = hasCalls();
	const std::string ending = sync ? std::string(" (sync)") : " (" + reason + ")";

	if (const auto pin = a->userPinnedProfileId()) {
		auto it = std::find_if(
			profiles.begin(), profiles.end(), [&](const AudioProfile &p) { return p.id == *pin; });
		if (it == profiles.end()) {
			// The pinned profile no longer exists. The pin is removed and the search goes on with
			// the best available profile.
			a->setUserPinnedProfileId(std::nullopt);
		} else if (isProfileAvailable(*it)) {
			if (selected == *pin)
				return;
			// Switching now would disturb a call whose devices still work. If the current profile
			// has lost its devices, waiting gains nothing and the switch happens at once.
			if (calls && isProfileAvailable(current)) {
				deferredPromotionId_ = *pin;
				log(sync ? std::string("Auto profile pin restore deferred until idle (sync)")
					 : "Auto profile pin restore deferred until idle: " + token(current) + " -> " +
							token(*it) + ending);
				return;
			}
			log("Auto profile pin restore: " + token(current) + " -> " + token(*it) + ending);
			// The old selection goes along so that a failed switch can put it back. The request is
			// not marked as the user's, so the pin stays as it is.
			applyProfile(
				{*pin, calls ? "devices-changed-pinned-in-call" : "devices-changed-pinned", selected});
			return;
		} else {
			// The pin is kept here, so a later evaluation returns to it once its devices are back.
			log(sync ? std::string("Auto profile pin unavailable; evaluating priority fallback (sync)")
				 : "Auto profile pin unavailable: " + token(*it) + "; evaluating priority fallback" +
						ending);
		}
	}
	const auto best = bestAvailableProfile();
	if (!best || best->id == selected)
		return;
	// Same rule as for the pin: a better profile waits while a call runs on devices that still
	// work.
	if (calls && isProfileAvailable(current)) {
		deferredPromotionId_ = best->id;
		log(sync ? std::string("Auto profile promotion deferred until idle (sync)")
			 : "Auto profile promotion deferred until idle: " + token(current) + " -> " + token(*best) +
					ending);
		return;
	}
	log("Auto profile switch: " + token(current) + " -> " + token(*best) + ending);
	applyProfile({best->id, calls ? "devices-changed-auto-best-in-call" : "devices-changed-auto-best", selected});
}

AudioController::PendingRecovery AudioProfileControl::deferAutomaticProfileRecoveryIfBusy(const std::string &reason)
{
	auto a = app();
	if (!a || !a->pendingAudioProfileRequest)
		return AudioController::PendingRecovery::nonePending;
	// Copied because applyProfile may clear or replace the pending request while its values are
	// still in use.
	const auto pending = *a->pendingAudioProfileRequest;
	if (AudioProfileRecoveryPolicy::decision(pending.intent, hasCalls(), activeRouteIsHealthy()) ==
		AudioProfileRecoveryDecision::deferUntilIdle) {
		log("Automatic pending audio route recovery deferred until idle (" + reason + ")");
		return AudioController::PendingRecovery::deferred;
	}
	applyProfile({pending.profileId, "pending-recovery:" + reason, std::nullopt,
		pending.intent == AudioProfileSelectionIntent::explicitUser});
	// Means that a retry was made, not that it succeeded; applyProfile may have queued the request
	// again.
	return AudioController::PendingRecovery::applied;
}

// False without calls, since no route is in use. Otherwise the selected profile's devices must be
// available and the backend must not report the selected route as its problem.
bool AudioProfileControl::activeRouteIsHealthy() const
{
	auto a = app();
	if (!a || a->calls().get().empty())
		return false;
	if (!isProfileAvailable(audioProfile(a->audioProfiles.get(), a->selectedProfileId.get())))
		return false;
	const auto backend = a->audioBackendAvailability.get();
	return !(backend && backend->status == AudioBackendAvailabilityStatus::unavailable &&
		 backend->issue == AudioBackendIssue::selectedRoute);
}

void AudioProfileControl::applyDeferredProfilePromotionIfIdle(const std::string &reason)
{
	auto a = app();
	if (!a || hasCalls())
		return;
	// A pending request goes first. The postponed promotion stays stored unless that request came
	// from the user, in which case applyProfile drops it.
	if (a->pendingAudioProfileRequest) {
		deferAutomaticProfileRecoveryIfBusy("idle:" + reason);
		return;
	}
	// Taken out before the checks, so a target that fails them is discarded rather than tried
	// again each time the app becomes idle.
	const auto target = std::exchange(deferredPromotionId_, std::nullopt);
	if (!target)
		return;
	const auto profiles = a->audioProfiles.get();
	auto it =
		std::find_if(profiles.begin(), profiles.end(), [&](const AudioProfile &p) { return p.id == *target; });
	if (!a->autoProfileSwitchingEnabled() || it == profiles.end() || !isProfileAvailable(*it)) {
		log("Deferred audio profile promotion discarded (" + reason +
			"): target unavailable or auto switching disabled");
		return;
	}
	const std::string selected = a->selectedProfileId.get();
	if (selected == *target)
		return;
	log("Applying deferred audio profile promotion while idle: " + token(audioProfile(profiles, selected)) +
		" -> " + token(*it) + " (" + reason + ")");
	applyProfile({*target, "deferred-idle-promotion:" + reason, selected});
}

// ---- apply

std::optional<std::pair<std::int64_t, std::int64_t>> AudioProfileControl::resolvedProfileDevices(
	const AudioProfile &profile) const
{
	auto a = app();
	if (!a)
		return std::nullopt;
	// Negative ids, such as the system default, pass through unresolved. A real id is matched with
	// the help of its UID and name, and if either side fails the whole result is empty.
	std::int64_t capture = profile.captureDevice;
	if (capture >= 0) {
		const auto list = a->captureDevices.get();
		auto id = AudioDeviceRouteResolutionPolicy::resolvedDeviceID(profile.captureDevice,
			profile.captureDeviceUID, profile.captureDeviceName, list, uidLookup(list, true));
		if (!id)
			return std::nullopt;
		capture = *id;
	}
	std::int64_t playback = profile.playbackDevice;
	if (playback >= 0) {
		const auto list = a->playbackDevices.get();
		auto id = AudioDeviceRouteResolutionPolicy::resolvedDeviceID(profile.playbackDevice,
			profile.playbackDeviceUID, profile.playbackDeviceName, list, uidLookup(list, false));
		if (!id)
			return std::nullopt;
		playback = *id;
	}
	return std::pair{capture, playback};
}

// Expects ids that are already resolved. The engine gets the effective settings, while the stored
// profile only has its device fields updated, so switched-off processing is not saved as the
// user's choice.
void AudioProfileControl::applyResolvedProfile(const AudioProfile &profile, std::int64_t capture, std::int64_t playback,
	const std::string &reason, bool clearPendingRequest)
{
	auto a = app();
	if (!a)
		return;
	a->profileError.set(std::nullopt);
	if (clearPendingRequest)
		a->pendingAudioProfileRequest.reset();
	// Local copies, because the pointers from listedDevice refer into them.
	const std::vector<SoundDevice> captureList = a->captureDevices.get();
	const std::vector<SoundDevice> playbackList = a->playbackDevices.get();
	const SoundDevice *captureListed = listedDevice(captureList, capture);
	const SoundDevice *playbackListed = listedDevice(playbackList, playback);
	const std::optional<std::string> captureName =
		captureListed ? std::optional<std::string>(captureListed->name) : std::nullopt;
	const std::optional<std::string> playbackName =
		playbackListed ? std::optional<std::string>(playbackListed->name) : std::nullopt;

	const AudioProfile effective = profile.effective(capture, playback, *deps_.hardware);
	currentCaptureDevice.set(capture);
	currentPlaybackDevice.set(playback);
	applyEchoCancellation(effective, reason);
	deps_.engine->setEchoCancellation(effective.echoCancellation, static_cast<int>(effective.echoTailMs));
	applyMicGain(effective, reason);
	const auto calls = a->callList();
	for (const auto &c : calls)
		if (c.state != CallState::disconnected)
			a->extendRemoteReportHookSwitchWarmup(
				c.id(), profileSwitchWarmupMs, "profile-switch:" + reason);
	// Limited to the idle state with device preparation among the prewarm reasons.
	if (calls.empty() && deps_.warmup &&
		deps_.warmup->enginePrewarmReasons().contains(EnginePrewarmReason::audioDevicePrep)) {
		if (auto device = deps_.warmup->currentPlaybackAudioDeviceID())
			deps_.warmup->preserveOutputVolume(*device);
	}
	// With calls present the devices are set on the engine directly; while idle they are only
	// remembered.
	if (!calls.empty())
		deps_.engine->setSoundDevices(capture, playback, true);
	else
		deps_.engine->rememberSoundDevices(capture, playback);

	auto profiles = a->audioProfiles.get();
	if (auto it = std::find_if(
		    profiles.begin(), profiles.end(), [&](const AudioProfile &p) { return p.id == profile.id; });
		it != profiles.end()) {
		// Writes the resolved ids back, so a device that was found under a new id is stored with
		// it.
		it->captureDevice = capture;
		it->playbackDevice = playback;
		const auto uidOf = [this](std::int64_t id) -> std::optional<std::string> {
			const auto device = realDevice(id);
			return device ? deps_.hardware->deviceUID(*device) : std::nullopt;
		};
		// Name and UID are replaced only for a listed device. Otherwise the old identity is kept,
		// so the device can still be recognised later.
		if (captureName) {
			it->captureDeviceName = captureName;
			it->captureDeviceUID = uidOf(capture);
		}
		if (playbackName) {
			it->playbackDeviceName = playbackName;
			it->playbackDeviceUID = uidOf(playback);
		}
		a->audioProfiles.set(std::move(profiles));
	}

	const double multiplier =
		AudioRuntimeGainPolicy::microphoneMultiplier(effective.micGainEnabled, effective.micGainPercent);
	log("Audio " + token(profile) + " applied (" + reason + ") ec:" + flag(effective.echoCancellation) +
		" adaptive:" + flag(effective.echoAdaptive) + " ns:" + flag(effective.noiseSuppression) +
		" micGainRequested:" + micGainDescription(effective) +
		" micGainRuntime:" + std::to_string(std::lround(multiplier * 100)) +
		"% tail:" + std::to_string(effective.echoTailMs) + " delay:" + delayText(effective.echoDelayMs));
	if (deps_.warmup)
		deps_.warmup->scheduleAudioDevicePrep("profile-applied:" + reason, prepAfterApplyDelayMs);
	if (deps_.sounds) {
		deps_.sounds->updateIncomingAlertSound();
		deps_.sounds->updateRingback();
	}
}

std::optional<std::string> AudioProfileControl::pendingEngineAecRestartReason() const
{
	auto a = app();
	return a ? a->pendingEngineAecRestart.reason : std::nullopt;
}

std::string AudioProfileControl::aecSettingsSummary() const
{
	auto a = app();
	return a ? a->aecSettingsSummary() : std::string();
}

// Derives the engine's echo and noise settings, compares them with the previous ones and stops if
// nothing differs. Otherwise it exports them, and the audio driver in use decides whether the SIP
// stack has to restart.
void AudioProfileControl::applyEchoCancellation(const AudioProfile &effective, const std::string &reason)
{
	auto a = app();
	if (!a || !a->isNativeEngine())
		return;
	auto &e = a->engineEnv;
	std::optional<std::int64_t> delay;
	bool adaptive = false;
	bool extended = false;
	if (effective.echoCancellation) {
		// A stored delay of 5 becomes 10 and 900 becomes 500; zero, negative or missing leaves the
		// delay automatic.
		if (effective.echoDelayMs && *effective.echoDelayMs >= 1)
			delay = std::clamp<std::int64_t>(*effective.echoDelayMs, 10, 500);
		// A fixed delay and adaptive mode exclude each other, so a usable stored delay turns
		// adaptive off.
		adaptive = effective.echoAdaptive && !delay;
		extended = effective.echoTailMs >= 100;
	}
	// An explicit level wins. Without one the tail decides: 200 ms or more gives "veryhigh", 150
	// to 199 "high", and anything shorter "moderate".
	std::string level;
	if (auto normalized = normalizedNoiseSuppressionLevel(effective.noiseSuppressionLevel))
		level = *normalized;
	else
		level = effective.echoTailMs >= 200 ? "veryhigh" : effective.echoTailMs >= 150 ? "high" : "moderate";

	// Must be computed before the assignments below overwrite the old values.
	const bool changed = e.aecEcho != effective.echoCancellation || e.aecAdaptive != adaptive ||
			     e.aecExtended != extended || e.aecForceMono != effective.echoCancellation ||
			     e.aecNoiseSuppression != effective.noiseSuppression ||
			     e.aecNoiseSuppressionLevel != level || e.aecDelayMs != delay;
	e.aecEcho = effective.echoCancellation;
	e.aecAdaptive = adaptive;
	e.aecExtended = extended;
	e.aecForceMono = effective.echoCancellation;
	e.aecNoiseSuppression = effective.noiseSuppression;
	e.aecNoiseSuppressionLevel = level;
	e.aecDelayMs = delay;

	// An unset last value means nothing has been recorded yet, which does not count as a
	// difference.
	const auto differs = [](const std::optional<bool> &last, bool desired) { return last && *last != desired; };
	bool restart = differs(e.lastAecEcho, e.aecEcho) || differs(e.lastAecAdaptive, e.aecAdaptive) ||
		       differs(e.lastAecExtended, e.aecExtended) || differs(e.lastAecForceMono, e.aecForceMono) ||
		       differs(e.lastAecNoiseSuppression, e.aecNoiseSuppression) ||
		       (e.lastAecNoiseSuppressionLevel && *e.lastAecNoiseSuppressionLevel != level);
	bool needed = restart;
	if (!restart) {
		// Here an unset last value stands for an automatic delay. Going from automatic to 120,
		// from 120 to 80, or from 120 back to automatic asks for a restart; automatic to automatic
		// does not.
		if (!e.lastAecDelayMs)
			restart = delay.has_value();
		else
			restart = !delay || *delay != *e.lastAecDelayMs;
		needed = restart || changed;
	}
	if (!needed)
		return;

	// Done before the restart below, so that the new values are in place by then.
	a->exportEngineEnvironment();
	const std::string desired = std::string("echo=") + onOff(e.aecEcho) + " adaptive=" + onOff(e.aecAdaptive) +
				    " extended=" + onOff(e.aecExtended) + " mono=" + onOff(e.aecForceMono) +
				    " ns=" + onOff(e.aecNoiseSuppression) + " ns_level=" + level +
				    " delay=" + delayText(delay);
	const EngineAudioDriver driver =
		deps_.hooks.effectiveAudioDriver ? deps_.hooks.effectiveAudioDriver() : EngineAudioDriver::rovuzoBridge;
	using Kind = AppState::DeferredRestartKind;
	// This driver needs no stack restart. The values are recorded as the last ones at once, so the
	// next comparison starts from them.
	if (driver == EngineAudioDriver::rovuzoBridge) {
		a->clearPendingDeferredRestart(Kind::aec);
		e.lastAecEcho = e.aecEcho;
		e.lastAecAdaptive = e.aecAdaptive;
		e.lastAecExtended = e.aecExtended;
		e.lastAecForceMono = e.aecForceMono;
		e.lastAecNoiseSuppression = e.aecNoiseSuppression;
		e.lastAecNoiseSuppressionLevel = level;
		e.lastAecDelayMs = delay;
		log("Rovuzo bridge AEC update queued (" + reason + ") echo=" + onOff(e.aecEcho) +
			" ns=" + onOff(e.aecNoiseSuppression) + " ns_level=" + level + " delay=" + delayText(delay));
		return;
	}
	if (!restart) {
		a->clearPendingDeferredRestart(Kind::aec);
	} else if (hasCalls()) {
		a->clearPendingDeferredRestart(Kind::aec);
		// Set after the clear, which would otherwise wipe it. The last values are not updated
		// here, so the next apply still sees the difference.
		a->pendingEngineAecRestart.reason = reason;
		log("Engine AEC/NS change deferred (active calls): engine=" + aecSettingsSummary() +
			" desired=" + desired + " reason=" + reason);
	} else {
		a->clearPendingDeferredRestart(Kind::aec);
		const bool restarted = deps_.hooks.restartSipStack ? deps_.hooks.restartSipStack("aec:" + reason)
								   : a->restartSipStack("aec:" + reason);
		// A refused restart skips the start and the reconnect. Reconnecting also needs at least
		// one account configured for registration.
		if (restarted) {
			a->startSipStack();
			const auto lines = a->accounts.get();
			if (std::any_of(lines.begin(), lines.end(),
				    [](const SipAccount &l) { return l.isConfiguredForRegistration(); }))
				a->reconnect("aec:" + reason, false);
		}
	}
	log("Engine AEC update (" + reason + ") " + desired);
}

// Also reached from the editor's callback, so a gain change can take effect without applying the
// whole profile again.
void AudioProfileControl::applyMicGain(const AudioProfile &effective, const std::string &reason)
{
	const double multiplier =
		AudioRuntimeGainPolicy::microphoneMultiplier(effective.micGainEnabled, effective.micGainPercent);
	deps_.engine->setMicrophoneBoost(multiplier);
	log("Mic gain updated (" + reason + ") profile=" + token(effective) + " requested=" +
		micGainDescription(effective) + " runtime=" + std::to_string(std::lround(multiplier * 100)) + "%");
}

// ---- activation around calls

void AudioProfileControl::activateCurrentSoundDevices(const std::string &reason)
{
	auto a = app();
	const Uuid salt = a ? a->audioDiagnosticsSessionSalt : Uuid();
	const auto [capture, playback] = currentDevices();
	// The task captures the log and plain values instead of this object, so it does not depend on
	// the controller still being alive.
	deps_.refreshQueue->async([log = deps_.log, reason, capture, playback, salt] {
		log->append("Activating devices (" + reason + ") cap:" + deviceDiagnosticToken(capture, false, salt) +
			    " pb:" + deviceDiagnosticToken(playback, true, salt));
	});
	logCoreAudioTiming("activate:" + reason, std::nullopt, std::nullopt);
	// Sets the devices whether or not there are calls, and without the pending-request check that
	// applySoundDevicesToEngine makes.
	deps_.engine->setSoundDevices(currentCaptureDevice.get(), currentPlaybackDevice.get(), true);
}

void AudioProfileControl::applySoundDevicesToEngine()
{
	// While a preferred device is still awaited, the current ids are a stopgap and are not passed
	// on.
	if (pendingProfileRequestHoldsDevices()) {
		log("Sound devices not applied because preferred devices are still pending");
		return;
	}
	const auto [capture, playback] = currentDevices();
	if (hasCalls())
		deps_.engine->setSoundDevices(capture, playback, true);
	else
		deps_.engine->rememberSoundDevices(capture, playback);
}

bool AudioProfileControl::pendingProfileRequestHoldsDevices() const
{
	auto a = app();
	if (!a || !a->pendingAudioProfileRequest)
		return false;
	// An automatic request does not hold the devices back while a call runs on a healthy route. A
	// request from the user does, and so does any request while idle.
	return !(a->pendingAudioProfileRequest->intent == AudioProfileSelectionIntent::automatic && hasCalls() &&
		 activeRouteIsHealthy());
}

void AudioProfileControl::logCoreAudioTiming(
	const std::string &reason, std::optional<int> callId, std::optional<std::string> callUUID)
{
	auto a = app();
	const Uuid salt = a ? a->audioDiagnosticsSessionSalt : Uuid();
	const std::string prefix = "CoreAudio timing (" + reason + ")" + callSuffix(callId, callUUID);
	const auto [capture, playback] = currentDevices();
	// The sound server is read on this queue, not on the calling thread. One task writes both
	// lines, so capture comes before playback.
	deps_.refreshQueue->async([log = deps_.log, prefix, capture, playback, salt] {
		log->append(timingLine(prefix, capture, false, salt));
		log->append(timingLine(prefix, playback, true, salt));
	});
}

} // namespace rovuzo
