// Outgoing calls: the request, the place-call flow, the start of the INVITE
// with its automatic holds, and the call parked until its line registers.
#include <rovuzo/app/calls/end_reason_words.h>
#include <rovuzo/app/model/app_state.h>
#include <rovuzo/app/settings/settings_rules.h>

#include <rovuzo/app/calls/dial_target.h>
#include <rovuzo/app/links/call_links.h>
#include <rovuzo/core/diagnostics/diagnostic_emitter.h>
#include <rovuzo/core/diagnostics/privacy.h>
#include <rovuzo/core/support/text_trim.h>

#include "model/state_text.h"

#include <algorithm>

namespace rovuzo {

namespace {

// How long a parked call waits for its line to register. The wait for a network has its own
// deadline, offlineCallDeadline.
constexpr std::chrono::seconds kPendingDialTimeout{12};

std::string boolText(bool v)
{
	return v ? "true" : "false";
}

// Reads the app's own onHold flags, not the engine. Callers take it after an automatic hold, so
// the set holds the calls just held as well as those held before.
std::set<int> heldCallIds(const std::vector<ActiveCall> &list)
{
	std::set<int> held;
	for (const auto &c : list)
		if (c.onHold)
			held.insert(c.id());
	return held;
}

} // namespace

// Builds the event from the call's ids. fill runs last, so it can add fields or replace the ones
// set here; pass nullptr when there is nothing to add.
void AppState::emitCallDiagnostic(SipDiagnosticSeverity severity, std::string category, std::string name,
	const SipCallOperationContext &context, const std::string &accountId,
	const std::function<void(SipDiagnosticEvent &)> &fill)
{
	SipDiagnosticEvent event =
		makeDiagnostic(severity, SipDiagnosticDetailLevel::operational, std::move(category), std::move(name));
	event.operationId = context.operationId;
	event.callUUID = context.callUUID;
	event.accountId = accountId;
	if (fill)
		fill(event);
	diagnostics().emit(event);
}

// ---- the request

void AppState::requestCall(
	std::optional<NewOutgoingCallPolicy> policyOverride, std::optional<SipCapturePolicy> sipCapture)
{
	assertMain();
	// An error or status left by an earlier attempt must not be read as the result of this one.
	profileError.set(std::nullopt);
	transientCallStatus.set(std::nullopt);
	// An unsafe or malformed target stays where it was typed, with the reason.
	std::optional<std::string> refusal = unsafeCallTargetMessage(dialString.get());
	// Both checks look at the text as typed, before any cleaning. The flag remembers which one
	// refused, since the second check shares the same variable.
	const bool unsafe = refusal.has_value();
	if (!refusal)
		refusal = invalidCallTargetMessage(dialString.get());
	if (refusal) {
		// The early exits before the prompt clear the capture policy, so that a refused request
		// does not leave one behind for the next call.
		setPendingOutgoingSipCapturePolicy(std::nullopt);
		profileError.set(*refusal);
		log(unsafe ? "Call request refused: unsafe target" : "Call request refused: invalid target");
		return;
	}
	const std::string target = sanitizeDialTarget(dialString.get());
	if (target != dialString.get())
		dialString.set(target);
	if (callLinkCapture_) {
		// The capture a call link asked for goes with that link's target only.
		if (!sipCapture && callLinkCapture_->target == target)
			sipCapture = callLinkCapture_->policy;
		// Reset whether or not the target matched: with a link for 100 edited to 101, the capture
		// is dropped and does not come back if 100 is dialled later. A capture passed in by the
		// caller wins over the link's.
		callLinkCapture_.reset();
	}
	// Nothing to dial: the last target goes back into the field and the method stops there. It
	// takes a second request to call it, which gives the user the chance to see the number first.
	if (target.empty()) {
		setPendingOutgoingSipCapturePolicy(std::nullopt);
		if (lastDialedTarget && !lastDialedTarget->empty())
			dialString.set(*lastDialedTarget);
		return;
	}
	// These two ids follow the call through the prompt, parking, the engine request and the
	// journal. Later steps compare operationId to tell this request from a newer one, so it must
	// not be made anew on the way.
	SipCallOperationContext context;
	context.operationId = Uuid::random().string();
	context.callUUID = Uuid::random().string();
	const auto selected = selectedAccount();
	const std::string accountId = selected ? selected->id : selectedAccountId.get();
	log("Call requested operationId=" + context.operationId + " callUUID=" + context.callUUID +
		" target=" + SipDiagnosticPrivacy::endpointFingerprint(target) + " accountId=" + accountId);
	emitCallDiagnostic(SipDiagnosticSeverity::info, "call", "call.requested", context, accountId, nullptr);

	// Asked before the prompt and before any hold, so a refusal leaves the existing calls as they
	// are.
	if (!deps_.audio->ensureMicrophoneAccess("outgoing-call")) {
		setPendingOutgoingSipCapturePolicy(std::nullopt);
		return;
	}
	const auto list = calls_.get();
	// Counts by state alone, so a confirmed call that is on hold counts too and can bring up the
	// prompt.
	const auto connectedCount = std::count_if(
		list.begin(), list.end(), [](const ActiveCall &c) { return c.state == CallState::confirmed; });
	const NewOutgoingCallPolicy policy = policyOverride.value_or(setting<&AppSettings::newOutgoingCallPolicy>());
	const std::string reason = policyOverride ? "override" : "default";
	// The request ends here and resolveOutgoingCallPolicyPrompt carries it on from the stored
	// fields. Without a connected call, ask goes straight on to placeCall.
	if (connectedCount > 0 && policy == NewOutgoingCallPolicy::ask) {
		OutgoingCallPolicyPrompt prompt;
		prompt.target = target;
		prompt.connectedCallCount = connectedCount;
		prompt.accountId = accountId;
		prompt.capturePolicy = sipCapture;
		prompt.context = context;
		outgoingCallPolicyPrompt.set(std::move(prompt));
		return;
	}
	placeCall(target, policy, accountId, reason, sipCapture, context, SipOutgoingCallMutationGate());
}

// Ends in one of three ways: an error for missing devices, startOutgoingCall, or a parked request
// in pendingDial. A parked call comes through here a second time from placePendingCall, so the
// profile and device steps run again with the state of that moment.
void AppState::placeCall(const std::string &target, NewOutgoingCallPolicy policy, const std::string &accountId,
	const std::string &reason, std::optional<SipCapturePolicy> capturePolicy, SipCallOperationContext context,
	SipOutgoingCallMutationGate mutationGate)
{
	assertMain();
	const std::string ids = "operationId=" + context.operationId + " callUUID=" + context.callUUID;
	log("Place call flow " + ids + " target=" + SipDiagnosticPrivacy::endpointFingerprint(target) +
		" policy=" + std::string(rawValue(policy)) + " reason=" + reason);
	applyPreCallProfile("pre-call");

	const AudioProfile profile = rovuzo::audioProfile(audioProfiles.get(), selectedProfileId.get());
	// Used for the log line below only. A requested 150 becomes 100, -5 becomes 0, and a gain that
	// is switched off shows as 100.
	const int runtimeGain = profile.micGainEnabled ? std::clamp(profile.micGainPercent, 0, 100) : 100;
	log("Call context " + ids + " target=" + SipDiagnosticPrivacy::endpointFingerprint(target) +
		" accountId=" + accountId + " profile=" + profileDiagnosticToken(profile, audioDiagnosticsSessionSalt) +
		" engine_latency=" + std::string(rawValue(setting<&AppSettings::engineAudioLatency>())) +
		" ec=" + boolText(profile.echoCancellation) + " ns=" + boolText(profile.noiseSuppression) +
		" adaptive=" + boolText(profile.echoAdaptive) +
		" delay_ms=" + (profile.echoDelayMs ? std::to_string(*profile.echoDelayMs) : std::string("auto")) +
		" mic_gain_requested=" +
		(profile.micGainEnabled ? std::to_string(profile.micGainPercent) + "%" : std::string("off")) +
		" mic_gain_runtime=" + std::to_string(runtimeGain) + "%");

	// The device lookup answers only devices that are present and available.
	if (deps_.audio->shouldDeferPendingProfileRequest() || !deps_.audio->availableProfileDevices(profile.id)) {
		setPendingOutgoingSipCapturePolicy(std::nullopt);
		// Returns before lastDialedTarget and the dial field are touched, so a number still in the
		// field stays there for another try.
		profileError.set("Selected devices are not available; cannot start call");
		return;
	}
	lastDialedTarget = target;
	// Clears the field only while it still shows this target. If the user typed another number
	// while the prompt was open or the call was parked, that text stays.
	if (trimWhitespaceAndNewlines(dialString.get()) == target)
		dialString.set(std::string());
	resetDTMFToneOutputsIfNeeded("call-start");
	deps_.audio->activateSoundDevices("pre-call", -1);

	const bool online = networkIsOnline.get();
	if (online && isAccountReadyForCall(accountId)) {
		setPendingOutgoingSipCapturePolicy(capturePolicy);
		startOutgoingCall(target, policy, accountId, capturePolicy, context, mutationGate);
		return;
	}
	// There is room for one parked call. The older one is ended properly, with its journal entries
	// and its holds given back, before it is overwritten.
	if (pendingDial)
		failPendingCallBeforeInvite(
			0, "Replaced by a newer call request", "Call not placed: a newer call was requested");
	pendingDial = PendingDialRequest{target, policy, accountId, capturePolicy, context, mutationGate};
	// Must come after failPendingCallBeforeInvite, which clears the capture policy as part of its
	// clean-up.
	setPendingOutgoingSipCapturePolicy(capturePolicy);
	if (!online) {
		// Offline: the call waits for the network, at most a minute.
		callWaitingForNetwork.set(target);
		log("Pending call waits for network (" + reason + ") " + ids +
			" target=" + SipDiagnosticPrivacy::endpointFingerprint(target) + " accountId=" + accountId);
		// A weak pointer, so that a waiting timer does not keep the app state alive.
		std::weak_ptr<AppState> weak = weak_from_this();
		offlineCallDeadlineWorkItem =
			deps_.main->postAfter(offlineCallDeadline, [weak, operationId = context.operationId, target] {
				auto self = weak.lock();
				// The timer may fire after its call was placed or replaced; the operation id keeps
				// it from failing a different parked call.
				if (!self || !self->pendingDial ||
					self->pendingDial->context.operationId != operationId)
					return;
				// Let go of first, because failPendingCallBeforeInvite cancels this same member
				// while the callback is still running.
				self->offlineCallDeadlineWorkItem.detach();
				self->log("Pending call gave up waiting for network operationId=" + operationId);
				self->failPendingCallBeforeInvite(
					0, "No network within 60 s", "Call not placed: no network within 60 seconds");
				// Gives the number back for another try, but not over something typed in the
				// meantime.
				if (self->dialString.get().empty())
					self->dialString.set(target);
			});
	}
	// The offline case runs on into this part too. registerSelectedAccountForCall then returns
	// without starting a registration or its timeout.
	log("Pending call deferred (" + reason + "): selected account unusable " + ids +
		" target=" + SipDiagnosticPrivacy::endpointFingerprint(target) + " accountId=" + accountId);
	emitCallDiagnostic(
		SipDiagnosticSeverity::notice, "call", "call.registration_required", context, accountId, nullptr);
	registerSelectedAccountForCall(reason);
	// Gets the audio devices going while the registration is under way, but only with no call in
	// the list.
	if (setting<&AppSettings::audioDevicePrepEnabled>() && calls_.get().empty() &&
		deps_.audio->audioDevicePrepStartScheduled())
		deps_.audio->startAudioDevicePrep("pending-reg:" + reason);
}

// Ready means the engine holds exactly the settings the app has now and the line is registered.
// Every check must pass; placeCall, startOutgoingCall and placePendingCall ask again each time
// instead of keeping the answer.
bool AppState::isAccountReadyForCall(const std::string &accountId) const
{
	const std::vector<SipAccount> lines = linesTrimmedForEngine(accounts.get());
	const SipAccount *a = findAccount(accountId, lines);
	if (!a || !a->isConfiguredForRegistration() || !engineAccIdByAccountId.contains(accountId))
		return false;
	if (pendingAccountModificationById.contains(accountId) || pendingAccountDeletionById.contains(accountId))
		return false;
	if (accountRouteCommitGate.isBlocked(accountId))
		return false;
	// An account edited since the last sync differs from the stored copy and is not ready, as the
	// engine would still call with the old settings.
	auto last = lastSyncedAccountById.find(accountId);
	if (last == lastSyncedAccountById.end() || !(last->second == *a))
		return false;
	// Where a route entry exists it decides alone, and the registration status below is not looked
	// at.
	const auto routes = registrationRouteByAccountId.get();
	if (auto route = routes.find(accountId); route != routes.end())
		return route->second.registered && route->second.usable;
	const auto states = registrationByAccountId.get();
	auto state = states.find(accountId);
	if (state == states.end())
		return false;
	// Example: 200 is ready, and 100 is ready if the line has had an OK before, as during a
	// renewal. 100 on a first registration is not, nor is 401.
	const auto code = state->second.statusCode;
	return (code >= 200 && code <= 299) || (code >= 100 && code <= 199 && state->second.lastOKAt.has_value());
}

void AppState::applyPreCallProfile(const std::string &reason)
{
	// When the audio controller defers the profile change, nothing is applied here.
	if (deps_.audio->deferAutomaticProfileRecoveryIfBusy(reason) == AudioController::PendingRecovery::deferred)
		return;
	if (selectedProfileId.get() == kAutomaticProfileSelection) {
		deps_.audio->applyProfile(std::string(kAutomaticProfileSelection), reason, false);
		return;
	}
	const auto profiles = audioProfiles.get();
	auto it = std::find_if(profiles.begin(), profiles.end(),
		[&](const AudioProfile &p) { return p.id == selectedProfileId.get(); });
	// A profile or device that cannot be found is passed over in silence; placeCall makes its own
	// device check afterwards and shows the error.
	if (it == profiles.end())
		return;
	auto devices = deps_.audio->availableProfileDevices(it->id);
	if (!devices)
		return;
	const auto [capture, playback] = *devices;
	// With the right devices already in use, only echo cancellation and microphone gain are set
	// again, and the full profile switch is skipped.
	if (deps_.audio->currentDevices() == *devices) {
		const AudioProfile effective = it->effective(capture, playback, *deps_.audioHardware);
		deps_.audio->applyEchoCancellation(effective, "pre-call");
		engine().setEchoCancellation(effective.echoCancellation, static_cast<int>(effective.echoTailMs));
		deps_.audio->applyMicGain(effective, "pre-call");
		// The engine is told to remember the devices only while there is no call.
		if (calls_.get().empty())
			engine().rememberSoundDevices(capture, playback);
		return;
	}
	deps_.audio->applyResolvedProfile(*it, capture, playback, reason);
}

void AppState::resetDTMFToneOutputsIfNeeded(const std::string &reason)
{
	const AppSettings &s = settings.get();
	if (s.soundsEnabled && s.dtmfFeedbackMode == DTMFFeedbackMode::tone)
		deps_.audio->resetDTMFOutputsAfterCall(reason);
}

// ---- starting the call and automatic holds

void AppState::startOutgoingCall(const std::string &target, NewOutgoingCallPolicy policy, const std::string &accountId,
	std::optional<SipCapturePolicy>, SipCallOperationContext context, SipOutgoingCallMutationGate mutationGate)
{
	assertMain();
	const std::vector<SipAccount> lines = linesTrimmedForEngine(accounts.get());
	const SipAccount *found = findAccount(accountId, lines);
	const std::optional<SipAccount> line = found ? std::optional<SipAccount>(*found) : std::nullopt;
	// The engine id is read before the codec and audio steps and again after them. The call goes
	// out only if both readings agree, so it cannot use an id that changed in between.
	const std::optional<int> before = engineAccId(accountId);
	applyCodecPreferences(effectiveCodecPrefs(accountId));
	const std::string uri = line ? resolveDialURI(target, *line) : target;
	pendingOutgoingDisplayTarget = target;
	deps_.audio->activateSoundDevices("place-call", -1);
	deps_.audio->startOutgoingCallPrewarm("place-call");

	const bool ready = isAccountReadyForCall(accountId);
	const std::optional<int> after = engineAccId(accountId);
	// Comes before the switch on purpose: a refusal here has not yet put a call on hold or
	// recorded an intent.
	if (!line || !before || !mutationGate.authorize(ready, after && *after == *before, policy)) {
		log("Outgoing call placement mutation authorization refused operationId=" + context.operationId +
			" accountId=" + accountId);
		return;
	}
	switch (policy) {
	case NewOutgoingCallPolicy::holdExisting: {
		// Example: call 3 is talking and call 5 is already on hold. newlyHeld is {3} and the
		// second set is {3, 5}, so the store can tell a hold made for this call from one that was
		// there before.
		const std::set<int> newlyHeld = autoHoldConnectedCalls("pre-outgoing-invite");
		outgoingCallOperationIntents.recordHold(context.operationId, newlyHeld, heldCallIds(calls_.get()));
		break;
	}
	case NewOutgoingCallPolicy::conference: {
		// Nobody is put on hold here. The talking calls are noted as participants under the
		// operation id, and calls on hold are left out.
		SipOutgoingCallOperationIntentStore::ConferenceIntent conference;
		for (const auto &c : calls_.get())
			if (c.state == CallState::confirmed && !c.onHold)
				conference.participantCallIds.insert(c.id());
		conference.preferredFocusCallId = focusedOrLatestCallId();
		outgoingCallOperationIntents.record(context.operationId, conference);
		break;
	}
	// ask gets this far when requestCall found nothing connected. It then acts like parallel:
	// nothing is held and nothing is joined.
	case NewOutgoingCallPolicy::ask:
	case NewOutgoingCallPolicy::parallel:
		outgoingCallOperationIntents.record(context.operationId, std::nullopt);
		break;
	}
	// The intent is stored before this line, so it can already be found by operation id when the
	// engine reports on the call.
	engine().makeCall(*before, uri, target, context);
}

void AppState::resolveOutgoingCallPolicyPrompt(NewOutgoingCallPolicy policy, bool remember)
{
	assertMain();
	auto prompt = outgoingCallPolicyPrompt.get();
	if (!prompt)
		return;
	// Cleared before the call is placed, so a second answer to the same prompt finds nothing and
	// does not dial twice.
	outgoingCallPolicyPrompt.set(std::nullopt);
	if (remember)
		updateSettings([policy](AppSettings &s) { s.newOutgoingCallPolicy = policy; });
	placeCall(prompt->target, policy, prompt->accountId, "prompt", prompt->capturePolicy, prompt->context,
		SipOutgoingCallMutationGate());
}

// Changes the app's list only. The caller sends the matching hold or resume to the engine.
void AppState::setCallHold(int callId, bool onHold)
{
	auto list = calls_.get();
	for (auto &c : list)
		if (c.id() == callId)
			c.onHold = onHold;
	setCalls(std::move(list));
}

// Returns just the calls it held itself, which is what callers need to know whom to resume later.
// Calls in keep or already on hold are left alone.
std::set<int> AppState::autoHoldConnectedCalls(const std::string &reason, const std::set<int> &keep)
{
	std::vector<int> ids;
	for (const auto &c : calls_.get())
		if (c.state == CallState::confirmed && !c.onHold && !keep.contains(c.id()))
			ids.push_back(c.id());
	if (ids.empty())
		return {};
	log("Auto-hold connected calls (" + reason + ") ids=" + state_text::idList(ids));
	for (int id : ids) {
		// The ids come from an earlier snapshot, so the flag is set only if the call is still
		// listed.
		if (hasCall(id))
			setCallHold(id, true);
		engine().hold(id);
	}
	return {ids.begin(), ids.end()};
}

std::set<int> AppState::holdOtherCallsForAnswer(int callId)
{
	// Calls in conference with the answered one, or waiting to be joined to it, must keep talking.
	std::set<int> keep = conferenceComponent(callId);
	if (auto it = book_.pendingConferenceWith.find(callId); it != book_.pendingConferenceWith.end())
		keep.insert(it->second.begin(), it->second.end());
	const std::set<int> newlyHeld = autoHoldConnectedCalls("pre-answer", keep);
	// The answered call takes the claims an outgoing call would.
	const std::string operation = "answer-" + Uuid::random().string();
	outgoingCallOperationIntents.recordHold(operation, newlyHeld, heldCallIds(calls_.get()));
	(void)outgoingCallOperationIntents.consumeCreated(operation, callId);
	return newlyHeld;
}

void AppState::resumeAutomaticHolds(const std::set<int> &callIds, const std::string &reason)
{
	if (callIds.empty())
		return;
	log("Resume automatic outgoing-call holds reason=" + reason + " ids=" + state_text::idList(callIds));
	for (int id : callIds) {
		// Looked up afresh for each id: a call that has ended, or that was resumed meanwhile, is
		// skipped.
		auto c = call(id);
		if (!c || !c->onHold)
			continue;
		setCallHold(id, false);
		engine().resume(id);
	}
}

// For an attempt that failed while known by its operation id; releaseCallLifecycle does the same
// by call id. Either way the store picks the calls to resume.
void AppState::resumeAutoHeldCallsAfterFailure(const std::string &operationId, const std::string &reason)
{
	const std::set<int> resume =
		outgoingCallOperationIntents.consumeFailure(operationId, heldCallIds(calls_.get()));
	resumeAutomaticHolds(resume, "operation=" + operationId + " " + reason);
}

void AppState::releaseCallLifecycle(int callId, const std::string &reason)
{
	const std::set<int> resume =
		outgoingCallOperationIntents.releaseCallLifecycle(callId, heldCallIds(calls_.get()));
	resumeAutomaticHolds(resume, "call-lifecycle=" + std::to_string(callId) + " " + reason);
}

// ---- the parked call

void AppState::clearPendingDialRegistration()
{
	// Token and timer go together: without the token, a timeout that still runs returns at once.
	pendingDialRegistrationToken.reset();
	pendingDialRegistrationTimeoutWorkItem.cancel();
}

void AppState::registerSelectedAccountForCall(const std::string &reason)
{
	if (!pendingDial)
		return;
	// A copy, because the calls below may reset pendingDial while these values are still needed.
	const PendingDialRequest parked = *pendingDial;
	const std::string ids = "operationId=" + parked.context.operationId + " callUUID=" + parked.context.callUUID;
	// The call stays parked, with no registration timeout started.
	if (!networkIsOnline.get()) {
		log("Selected-account registration deferred offline " + ids + " accountId=" + parked.accountId +
			" reason=" + reason);
		return;
	}
	if (isAccountReadyForCall(parked.accountId)) {
		placePendingCall("already-usable:" + reason);
		return;
	}
	// Drops the timer and token of an earlier attempt, so this one gets its full 12 seconds.
	clearPendingDialRegistration();
	const std::string statusBefore = registrationStatus.get();
	registrationStatus.set("Registering\u2026");
	const Uuid token = Uuid::random();
	pendingDialRegistrationToken = token;
	emitCallDiagnostic(SipDiagnosticSeverity::info, "registration", "registration.requested_for_call",
		parked.context, parked.accountId, [&](SipDiagnosticEvent &e) {
			e.registrationAttemptId = token.string();
			e.inviteTransmitted = false;
		});
	auto synced = syncSelectedAccount(parked.accountId, "pending-dial:" + reason);
	if (!synced) {
		// Nothing registers: the status shown before comes back.
		registrationStatus.set(statusBefore);
		failPendingCallBeforeInvite(0, "Selected account could not be loaded");
		return;
	}
	const auto [accId, addedNow] = *synced;
	// An account that was already in the engine needs a push. If its route has work pending, only
	// the state is asked for; otherwise the route is refreshed.
	if (!addedNow) {
		const auto routes = registrationRouteByAccountId.get();
		auto route = routes.find(parked.accountId);
		if (route != routes.end() &&
			(route->second.pending || route->second.promotionPending || route->second.requestPending)) {
			engine().requestAccountRegistrationRouteState(accId);
		} else {
			engine().refreshAccountRegistrationRouteForCall(accId,
				[log = deps_.log, accountId = parked.accountId, accId](SipEngineCommandResult r) {
					// A rejected refresh is only logged. The parked call is left to the timeout
					// below.
					if (!r.succeeded())
						log->append("Selected-account route refresh rejected accountId=" +
							    accountId + " accId=" + std::to_string(accId) +
							    " result=" + state_text::commandResult(r));
				});
		}
	}
	log("Selected-account registration requested " + ids + " accountId=" + parked.accountId +
		" accId=" + std::to_string(accId) + " reason=" + reason);
	std::weak_ptr<AppState> weak = weak_from_this();
	pendingDialRegistrationTimeoutWorkItem = deps_.main->postAfter(kPendingDialTimeout, [weak, token, parked] {
		if (auto self = weak.lock())
			self->handleSelectedAccountRegistrationTimeout(token, parked);
	});
}

void AppState::placePendingCall(const std::string &reason)
{
	assertMain();
	if (!pendingDial)
		return;
	const PendingDialRequest parked = *pendingDial;
	const std::string text = "operationId=" + parked.context.operationId + " callUUID=" + parked.context.callUUID +
				 " target=" + SipDiagnosticPrivacy::endpointFingerprint(parked.target) +
				 " accountId=" + parked.accountId;
	// Both checks leave the call parked, so a later attempt can still place it.
	if (!isAccountReadyForCall(parked.accountId)) {
		log("Pending call blocked (" + reason + "): account not usable " + text);
		return;
	}
	if (!networkIsOnline.get()) {
		log("Pending call blocked (" + reason + "): offline " + text);
		return;
	}
	clearPendingDialRegistration();
	// Must be empty before placeCall runs. If the call has to be parked again, placeCall would
	// otherwise fail it as replaced by a newer request, which is itself.
	pendingDial.reset();
	callWaitingForNetwork.set(std::nullopt);
	offlineCallDeadlineWorkItem.cancel();
	log("Placing pending call (" + reason + ") " + text);
	placeCall(parked.target, parked.policy, parked.accountId, reason, parked.capturePolicy, parked.context,
		parked.mutationGate);
}

void AppState::handleSelectedAccountRegistrationTimeout(const Uuid &token, const PendingDialRequest &parked)
{
	// A newer registration attempt has its own token, so the timeout of an older one stops here.
	if (!pendingDialRegistrationToken || !(*pendingDialRegistrationToken == token))
		return;
	if (!pendingDial || pendingDial->context.operationId != parked.context.operationId)
		return;
	pendingDialRegistrationToken.reset();
	pendingDialRegistrationTimeoutWorkItem.detach();
	// With the network gone this is not a registration failure, so the call is not ended here.
	if (!networkIsOnline.get())
		return;
	log("Selected-account registration timed out operationId=" + parked.context.operationId +
		" callUUID=" + parked.context.callUUID + " accountId=" + parked.accountId);
	emitCallDiagnostic(SipDiagnosticSeverity::warning, "registration", "registration.timed_out_for_call",
		parked.context, parked.accountId, [&](SipDiagnosticEvent &e) {
			e.registrationAttemptId = token.string();
			e.failurePhase = "registration";
			e.inviteTransmitted = false;
		});
	failPendingCallBeforeInvite(0, "Registration timed out; native recovery continues in the background");
}

// Ends a parked call that never reached the engine: clears the waiting state, resumes its
// automatic holds, then writes error, journal, log and diagnostic. A statusCode of 0 means there
// is no SIP code to show.
void AppState::failPendingCallBeforeInvite(
	int statusCode, const std::string &reason, std::optional<std::string> errorText)
{
	if (!pendingDial)
		return;
	clearPendingDialRegistration();
	// Copied before the reset, since everything below still reads the request.
	const PendingDialRequest parked = *pendingDial;
	pendingDial.reset();
	callWaitingForNetwork.set(std::nullopt);
	offlineCallDeadlineWorkItem.cancel();
	resumeAutoHeldCallsAfterFailure(parked.context.operationId, "registration-terminal");
	setPendingOutgoingSipCapturePolicy(std::nullopt);
	// Example: 403 with "Forbidden" gives "403 Forbidden"; 0 gives the reason alone.
	const std::string failure = statusCode >= 1 ? std::to_string(statusCode) + " " + reason : reason;
	// Must stay in scope as long as a is used, because a points to an entry in it. a is null if
	// the account is gone, and the journal name is then empty.
	const std::vector<SipAccount> lines = accounts.get();
	const SipAccount *a = findAccount(parked.accountId, lines);
	profileError.set(errorText.value_or("Selected account could not register: " +
					    registrationPlainFailureText(a, statusCode, reason)
						    .value_or(endReasonWords(statusCode, reason, "no reason given"))));

	auto identity = [&] {
		CallJournalEventDetails d;
		d.accountId = parked.accountId;
		d.accountName = a ? a->name : std::string();
		d.direction = "outgoing";
		d.remoteURI = parked.target;
		return d;
	};
	// The engine never saw this call, so both its start and its end are written here, under the
	// same ids.
	record(makeJournalEvent(
		CallJournalEventKind::callCreated, parked.context.callUUID, parked.context.operationId, identity()));
	CallJournalEventDetails ended = identity();
	ended.state = "disconnected";
	ended.reason = std::string(CallJournalText::registrationFailedReason);
	if (statusCode >= 1)
		ended.statusCode = statusCode;
	ended.statusText = reason;
	record(makeJournalEvent(CallJournalEventKind::callState, parked.context.callUUID, parked.context.operationId,
		std::move(ended)));

	log("Pending call failed before INVITE operationId=" + parked.context.operationId +
		" callUUID=" + parked.context.callUUID + " accountId=" + parked.accountId + " registration=" + failure);
	emitCallDiagnostic(SipDiagnosticSeverity::error, "call", "call.failed_before_invite", parked.context,
		parked.accountId, [&](SipDiagnosticEvent &e) {
			e.failurePhase = "registration";
			if (statusCode >= 1)
				e.sipStatusCode = statusCode;
			e.inviteTransmitted = false;
			e.message = reason;
		});
}

// ---- call links

bool AppState::openURL(const std::string &link)
{
	assertMain();
	// The raw link is checked before it is parsed, and the cleaned target once more further down,
	// since cleaning can change the text.
	if (auto refusal = unsafeCallTargetMessage(link)) {
		profileError.set(*refusal);
		log("Open URL refused: unsafe link");
		return false;
	}
	const auto scheme = linkScheme(trimWhitespaceAndNewlines(link));
	if (!scheme)
		return false;
	// A link comes from any web page or program: the log keeps fingerprints
	// of it, never the address itself.
	const std::string linkToken = SipDiagnosticPrivacy::endpointFingerprint(link);
	if (!isCallLinkScheme(*scheme)) {
		log("Open URL ignored scheme=" + *scheme + " url=" + linkToken);
		return false;
	}
	const auto line = selectedAccount();
	// The selected line's domain goes into the cleaning; without a selected line it is an empty
	// string.
	const CleanedCallLink cleaned = cleanCallLink(link, line ? line->domain : std::string());
	if (cleaned.target.empty()) {
		log("Open URL ignored (empty after sanitize) scheme=" + *scheme + " url=" + linkToken);
		return false;
	}
	if (auto refusal = unsafeCallTargetMessage(cleaned.target)) {
		profileError.set(*refusal);
		log("Open URL refused scheme=" + *scheme + ": unsafe target");
		return false;
	}
	const auto s = settings.get();
	std::optional<SipCapturePolicy> capture;
	if (const auto asked = sipCaptureMode(link, s.sipCaptureDefaultContentMode)) {
		if (s.callLinksMayArmSipCapture)
			capture = SipCapturePolicy{*asked};
		else
			log("Open URL sipCapture ignored: links may not arm a capture");
	}
	// Example: a dropped host and dropped headers give " dropped=host,headers"; with nothing
	// dropped the text stays empty.
	std::string dropped;
	for (auto [flag, name] : {std::pair{cleaned.droppedHost, "host"}, std::pair{cleaned.droppedMaddr, "maddr"},
		     std::pair{cleaned.droppedHeaders, "headers"}})
		if (flag)
			dropped += (dropped.empty() ? " dropped=" : ",") + std::string(name);
	log("Open URL scheme=" + *scheme + " dial=" + SipDiagnosticPrivacy::endpointFingerprint(cleaned.target) +
		" sipCapture=" + (capture ? capture->summaryLabel() : std::string("none")) + dropped);
	// The link only fills the dial field; the user places the call.
	dialString.set(cleaned.target);
	// Reset first, so a link without a capture does not inherit the one from the link before. The
	// target is stored alongside because requestCall compares it with what is dialled.
	callLinkCapture_.reset();
	if (capture)
		callLinkCapture_ = CallLinkCapture{cleaned.target, *capture};
	// True means the dial field was filled, not that a call was started.
	return true;
}

} // namespace rovuzo
