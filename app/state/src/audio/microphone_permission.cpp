/*
 * Tracks the microphone permission in the app state and reacts when it changes. Status reads come
 * from a hook and pass through refreshMicrophoneAccessState, which publishes a changed value and
 * then runs either the granted or the lost path. ensureMicrophoneAccess is the gate for an action
 * that needs the microphone, and it starts the system request when the user has not been asked
 * yet. Most entry points move themselves to the main queue through hop, and the app is held
 * weakly, so they do nothing once it is gone.
 */
#include <rovuzo/app/audio/microphone_permission.h>

#include <rovuzo/app/model/app_state.h>

namespace rovuzo {

std::shared_ptr<MicrophonePermission> MicrophonePermission::create(Dependencies deps)
{
	return std::shared_ptr<MicrophonePermission>(new MicrophonePermission(std::move(deps)));
}

MicrophonePermission::MicrophonePermission(Dependencies deps) : deps_(std::move(deps)) {}

void MicrophonePermission::attach(std::weak_ptr<AppState> app)
{
	app_ = std::move(app);
}

int MicrophonePermission::status() const
{
	// Without a status hook the result is 3, the value that requestMicrophoneAccess treats as
	// already granted.
	return deps_.hooks.authorizationStatus ? deps_.hooks.authorizationStatus() : 3;
}

// Returns false on the main queue, and the caller then carries on with its own body. Elsewhere it
// posts fn and returns true, and the caller must return at once, or the work would be done twice.
// The posted function calls the same method again, this time on the main queue.
bool MicrophonePermission::hop(std::function<void(MicrophonePermission &)> fn)
{
	if (deps_.main->isCurrent())
		return false;
	deps_.main->post([weak = weak_from_this(), fn = std::move(fn)] {
		auto self = weak.lock();
		// Both the object and the app must still exist when the task runs; self keeps the object
		// alive until fn returns.
		if (self && self->app_.lock())
			fn(*self);
	});
	return true;
}

void MicrophonePermission::refreshMicrophoneAccessState(const std::string &reason)
{
	if (hop([reason](MicrophonePermission &p) { p.refreshMicrophoneAccessState(reason); }))
		return;
	auto a = app_.lock();
	if (!a)
		return;
	const MicrophoneAccessState now = microphoneAccessState(status());
	const MicrophoneAccessState old = a->microphoneAccessState.get();
	// Only a change goes further, so repeated refreshes with an unchanged status neither log nor
	// apply the profile again.
	if (now == old)
		return;
	// The new state is published before the granted or lost path runs, so hooks called from there
	// already see it.
	a->microphoneAccessState.set(now);
	log("Mic permission state " + std::string(rawValue(old)) + " -> " + std::string(rawValue(now)) + " (" + reason +
		")");
	if (now == MicrophoneAccessState::authorized)
		microphoneAccessGranted(reason);
	else
		microphoneAccessLost(reason);
}

void MicrophonePermission::microphoneAccessGranted(const std::string &reason)
{
	if (hop([reason](MicrophonePermission &p) { p.microphoneAccessGranted(reason); }))
		return;
	auto a = app_.lock();
	if (!a)
		return;
	log("Mic permission granted (" + reason + "); refreshing devices and re-applying profile");
	// Devices are refreshed first, so the availability check and the profile below are handled
	// after the refresh.
	if (deps_.hooks.refreshDevicesSync)
		deps_.hooks.refreshDevicesSync();
	if (deps_.hooks.applyProfile) {
		// With automatic switching off, the user's selected profile is applied without asking
		// whether it is available. With switching on it must be reported available; otherwise, or
		// when that hook is missing, the "auto" profile is used.
		const bool selectedWorks =
			!a->autoProfileSwitchingEnabled() ||
			(deps_.hooks.selectedProfileAvailable && deps_.hooks.selectedProfileAvailable());
		if (selectedWorks)
			deps_.hooks.applyProfile(std::nullopt, "post-permission:" + reason);
		else
			deps_.hooks.applyProfile(std::string("auto"), "post-permission-auto:" + reason);
	}
	log("Audio activation skipped post-permission; will open devices only when needed");
}

// Runs on any change to a state other than authorized, which includes going from not determined to
// denied. It cancels device preparation and both kinds of call prewarm, passing a reason that
// names the permission as the cause.
void MicrophonePermission::microphoneAccessLost(const std::string &reason)
{
	const std::string tagged = "microphone-access:" + reason;
	if (deps_.hooks.cancelAudioDevicePrep)
		deps_.hooks.cancelAudioDevicePrep(tagged);
	if (deps_.hooks.stopOutgoingCallPrewarm)
		deps_.hooks.stopOutgoingCallPrewarm(tagged);
	if (deps_.hooks.stopRemoteIncomingCallPrewarm)
		deps_.hooks.stopRemoteIncomingCallPrewarm(tagged);
}

void MicrophonePermission::requestMicrophoneAccess(const std::string &reason)
{
	if (hop([reason](MicrophonePermission &p) { p.requestMicrophoneAccess(reason); }))
		return;
	// The raw status is read before the refresh, and the switch uses this reading, because it
	// tells apart values the log lines need. Only 0, not determined, goes on to ask the system.
	const int raw = status();
	refreshMicrophoneAccessState("pre-request:" + reason);
	switch (raw) {
	case 1:
		log("Mic permission request skipped (" + reason + ") status=restricted");
		return;
	case 2:
		log("Mic permission request skipped (" + reason + ") status=denied");
		return;
	case 3:
		log("Mic permission already granted (" + reason + ")");
		return;
	case 0:
		break;
	default:
		log("Mic permission request skipped (" + reason + ") status=unknown");
		return;
	}
	log("Mic permission requested (" + reason + ") status_before=not_determined");
	// The answer may arrive on any thread, so it is posted to the main queue. The weak pointer
	// drops it if the object has gone by then.
	auto complete = [weak = weak_from_this(), main = deps_.main, reason](bool granted) {
		main->post([weak, granted, reason] {
			auto self = weak.lock();
			if (self && self->app_.lock())
				self->microphoneAccessRequestCompleted(granted, reason);
		});
	};
	// Without a request hook the flow still completes, with granted taken from the current status.
	if (deps_.hooks.requestAccess)
		deps_.hooks.requestAccess(std::move(complete));
	else
		complete(status() == 3);
}

void MicrophonePermission::microphoneAccessRequestCompleted(bool granted, const std::string &reason)
{
	const int after = status();
	const char *state = after == 3   ? "authorized"
			    : after == 2 ? "denied"
			    : after == 1 ? "restricted"
					 : "notDetermined";
	log(std::string("Mic permission request completed granted=") + (granted ? "true" : "false") +
		" status_after=" + state + " (" + reason + ")");
	// The granted flag is only logged. The published state comes from reading the status again, so
	// it follows what the system reports.
	refreshMicrophoneAccessState("request-complete:" + reason);
}

// True only when the state is authorized. In the undecided state it starts a request and returns
// false without waiting for the answer, so the caller has to try the action again later.
bool MicrophonePermission::ensureMicrophoneAccess(const std::string &action)
{
	refreshMicrophoneAccessState("ensure:" + action);
	auto a = app_.lock();
	if (!a)
		return false;
	switch (a->microphoneAccessState.get()) {
	case MicrophoneAccessState::authorized:
		return true;
	case MicrophoneAccessState::restricted:
	case MicrophoneAccessState::denied:
		log("Blocked " + action + ": mic permission denied");
		return false;
	case MicrophoneAccessState::notDetermined:
		break;
	}
	requestMicrophoneAccess(action);
	log("Blocked " + action + ": mic permission pending");
	return false;
}

void MicrophonePermission::refreshPermissionsOnActivation()
{
	if (hop([](MicrophonePermission &p) { p.refreshPermissionsOnActivation(); }))
		return;
	refreshMicrophoneAccessState("app-activated");
	if (!deps_.hooks.contactsAccessState)
		return;
	// The contacts state is read on both sides of the refresh to detect a change. Contacts are
	// reloaded only on the step to authorized, not on each activation with access already given.
	const MicrophoneAccessState before = deps_.hooks.contactsAccessState();
	if (deps_.hooks.refreshContactsAccessState)
		deps_.hooks.refreshContactsAccessState();
	const MicrophoneAccessState after = deps_.hooks.contactsAccessState();
	if (before != after)
		log("Contacts permission state " + std::string(rawValue(before)) + " -> " +
			std::string(rawValue(after)) + " (app-activated)");
	if (after == MicrophoneAccessState::authorized && before != MicrophoneAccessState::authorized &&
		deps_.hooks.reloadContacts)
		deps_.hooks.reloadContacts("app-activated-permission-changed");
}

std::vector<std::string> MicrophonePermission::privacySettingsCandidates(const std::string &anchor)
{
	const std::string pane = "settings:privacy";
	// The most specific address comes first: anchor "mic" gives "settings:privacy?mic", followed
	// by the plain "settings:privacy".
	return {pane + "?" + anchor, pane};
}

void MicrophonePermission::openPrivacySettings(const std::string &anchor, const std::string &reason)
{
	if (hop([anchor, reason](MicrophonePermission &p) { p.openPrivacySettings(anchor, reason); }))
		return;
	for (const auto &candidate : privacySettingsCandidates(anchor)) {
		// The first address that opens ends the search. If none does, or there is no hook for it,
		// the settings application itself is started.
		if (deps_.hooks.openURL && deps_.hooks.openURL(candidate)) {
			log("Opened System Settings reason=" + reason + " url=" + candidate);
			return;
		}
	}
	if (deps_.hooks.openApplication && deps_.hooks.openApplication(settingsApplicationPath))
		log("Opened System Settings fallback reason=" + reason);
	else
		log("Failed to open System Settings reason=" + reason);
}

} // namespace rovuzo
