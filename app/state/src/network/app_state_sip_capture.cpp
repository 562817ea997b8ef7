// Per-call SIP captures: arming, feeding frames, finalising and publishing
// each call's manifest; the capture store does the files.
#include <rovuzo/app/model/app_state.h>

#include <rovuzo/core/support/ascii.h>

namespace rovuzo {

namespace {

std::optional<std::string> nonEmpty(std::string text)
{
	// Lets an empty remote URI reach the capture store as absent, not as an empty value.
	if (text.empty())
		return std::nullopt;
	return text;
}

} // namespace

void AppState::applySipTraceSwitch()
{
	// The engine has a single trace switch for all calls: it stays on while any call has a policy
	// or an outgoing capture is waiting for its call. Each change to the policies here must
	// therefore be followed by this method.
	engine().setSipTraceCaptureEnabled(
		pendingOutgoingSipCapturePolicy_.has_value() || !book_.sipCapturePolicy.empty());
}

void AppState::publishSipCaptureManifest(int callId, const SipCaptureManifest &manifest)
{
	// The map is copied, changed and set as a whole, so observers get one complete new value. A
	// later manifest for the same call replaces the earlier one.
	auto manifests = sipCaptureManifestByCallId.get();
	manifests[callId] = manifest;
	sipCaptureManifestByCallId.set(std::move(manifests));
	// The journal's summary of the call shows the capture too.
	if (deps_.journal)
		deps_.journal->refreshCaptureManifest(manifest.callUUID);
}

std::optional<std::string> AppState::sipCaptureDirection(int callId) const
{
	if (auto c = call(callId))
		return std::string(rawValue(c->direction));
	return std::nullopt;
}

std::optional<SipCaptureManifest> AppState::sipCaptureManifest(int callId) const
{
	// Published manifests are looked at first; the store is asked only for a call that has none
	// published, by its journal UUID.
	const auto manifests = sipCaptureManifestByCallId.get();
	if (auto it = manifests.find(callId); it != manifests.end())
		return it->second;
	// A call without a journal UUID never had a capture.
	auto callUUID = journalUUID(callId);
	if (!callUUID || !deps_.stack)
		return std::nullopt;
	return deps_.stack->sipCaptureManifest(*callUUID);
}

void AppState::startSipCapture(int callId, SipCaptureContentMode mode, const std::string &reason)
{
	assertMain();
	// Starting twice does not open a second capture: the existing manifest is published again and
	// its own mode is shown, even if another was asked for.
	if (auto existing = sipCaptureManifest(callId)) {
		publishSipCaptureManifest(callId, *existing);
		showTransientCallStatus(
			"SIP capture already active (" + existing->modeSummary() + ")", sipCaptureStatusDuration);
		return;
	}
	if (auto manifest = armSipCapture(callId, mode, reason))
		showTransientCallStatus(
			"SIP capture armed (" + manifest->modeSummary() + ")", sipCaptureStatusDuration);
	else
		showTransientCallStatus("SIP capture could not be started", sipCaptureStatusDuration);
}

std::optional<SipCaptureManifest> AppState::armSipCapture(
	int callId, SipCaptureContentMode mode, const std::string &reason)
{
	assertMain();
	const std::string callUUID = journalUUIDForCall(callId);
	auto manifest = deps_.stack->beginSipCapture(
		callUUID, callId, sipCaptureDirection(callId), nonEmpty(remoteURI(callId)), SipCapturePolicy{mode});
	// On failure nothing has been recorded yet, so the trace switch and the published manifests
	// stay as they were.
	if (!manifest) {
		log("SIP capture arm failed call=" + std::to_string(callId) + " reason=" + reason);
		return std::nullopt;
	}
	// The policy is taken from the manifest the store returned, and appendSipTrace passes it back
	// with each frame. It must be in the book before the switch is applied, since the switch is
	// derived from the book.
	book_.sipCapturePolicy[callId] = manifest->policy();
	applySipTraceSwitch();
	publishSipCaptureManifest(callId, *manifest);
	log("SIP capture armed call=" + std::to_string(callId) + " callUUID=" + callUUID +
		" mode=" + manifest->modeSummary() + " reason=" + reason);
	return manifest;
}

void AppState::armPendingOutgoingSipCapture(int callId)
{
	assertMain();
	const auto pending = pendingOutgoingSipCapturePolicy_;
	if (!pending)
		return;
	// The pending policy is cleared whether or not arming worked, so it serves one outgoing call
	// and does not carry over to the next.
	armSipCapture(callId, pending->contentMode, "outgoing-call");
	setPendingOutgoingSipCapturePolicy(std::nullopt);
}

void AppState::appendSipTrace(const SipTraceFrame &frame)
{
	assertMain();
	// Frames that belong to no call, such as those of a registration, cannot be assigned to a
	// capture.
	if (!frame.callId)
		return;
	const int callId = static_cast<int>(*frame.callId);
	// An outgoing call's INVITE may be traced before its creation is reported.
	if (!book_.sipCapturePolicy.contains(callId) && pendingOutgoingSipCapturePolicy_ && frame.tx && frame.method &&
		equalsIgnoringAsciiCase(*frame.method, "INVITE"))
		armPendingOutgoingSipCapture(callId);
	// Looked up only after the arming above, so the INVITE that armed the capture is itself its
	// first frame. Calls without a policy end here.
	auto policy = book_.sipCapturePolicy.find(callId);
	if (policy == book_.sipCapturePolicy.end())
		return;
	const std::string callUUID = journalUUIDForCall(callId);
	auto manifest = deps_.stack->appendSipCapture(
		frame, callUUID, policy->second, sipCaptureDirection(callId), nonEmpty(remoteURI(callId)));
	if (!manifest) {
		log("SIP capture append failed call=" + std::to_string(callId) + " callUUID=" + callUUID);
		return;
	}
	publishSipCaptureManifest(callId, *manifest);
}

void AppState::finalizeSipCapture(int callId, const std::string &reason)
{
	assertMain();
	// A call without a journal UUID has nothing to finalise in the store, but its policy is still
	// removed below.
	if (auto callUUID = journalUUID(callId)) {
		if (auto manifest = deps_.stack->finalizeSipCapture(*callUUID)) {
			publishSipCaptureManifest(callId, *manifest);
			log("SIP capture finalized call=" + std::to_string(callId) + " callUUID=" + *callUUID +
				" reason=" + reason + " frames=" + std::to_string(manifest->frameCount));
		}
	}
	// Removed before the switch is applied; the other way round, the last capture's entry would
	// keep the trace on.
	book_.sipCapturePolicy.erase(callId);
	applySipTraceSwitch();
}

} // namespace rovuzo
