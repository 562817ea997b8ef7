// Engine-event intake: the sink on the engine's thread, the main-queue half
// and the dispatch by case.
#include <rovuzo/app/model/app_state.h>
#include <rovuzo/app/network/stun_warning.h>

namespace rovuzo {

// Stamps the event with the engine's epoch and, where it belongs to an account, the account
// mapping's generation, then posts it to the main queue. The stamps let deliverEngineEvent notice
// that the engine or the mapping changed while the event waited. The state comes as a weak pointer
// because it may be gone by then.
void AppState::receiveEngineEvent(
	const std::weak_ptr<AppState> &weak, SipEngine &engine, MainQueue &main, const SipEvent &event)
{
	if (weak.expired())
		return;
	const std::uint64_t epoch = engine.eventDeliveryEpoch();
	std::optional<std::pair<int, std::uint64_t>> generation;
	std::optional<int> placementAccId;
	if (auto accId = event.currentAccountMappingIdentity()) {
		// An engine that uses generations but has none for this account no longer maps it, so the
		// event is dropped. An engine without generations lets it pass unstamped.
		auto g = engine.accountMappingGeneration(*accId);
		if (g)
			generation = std::make_pair(*accId, *g);
		else if (engine.usesAccountMappingGenerations())
			return;
	} else if (auto placement = event.existingAccountMappingIdentity()) {
		// These events only need a mapping to exist, so the id is carried on without a generation
		// number.
		if (engine.usesAccountMappingGenerations() && !engine.accountMappingGeneration(*placement))
			return;
		placementAccId = placement;
	}
	// The event is captured by copy, since the caller's reference may not outlive this call.
	main.post([weak, event, epoch, generation, placementAccId] {
		if (auto self = weak.lock())
			self->deliverEngineEvent(event, epoch, generation, placementAccId);
	});
}

// Repeats the checks on the main thread against the stamps taken at arrival, and drops events that
// have gone stale in the queue.
void AppState::deliverEngineEvent(const SipEvent &event, std::uint64_t epoch,
	std::optional<std::pair<int, std::uint64_t>> generation, std::optional<int> placementAccId)
{
	SipEngine &e = engine();
	if (e.eventDeliveryEpoch() != epoch)
		return;
	// An event stamped with account 2 and generation 7 is dropped if account 2 is now at 8. It is
	// also dropped if the mapping is gone, as an empty optional differs from any number.
	if (generation && e.accountMappingGeneration(generation->first) != generation->second)
		return;
	// Looked up again because the mapping may have been removed after the event was posted.
	if (placementAccId && e.usesAccountMappingGenerations() && !e.accountMappingGeneration(*placementAccId))
		return;
	handleEngineEvent(event);
}

void AppState::handleEngineEvent(const SipEvent &event)
{
	assertMain();
	// Picks the handler at compile time from the payload's type. There is no final else, so a
	// payload type without a branch is ignored without a compile error; a new event needs its own
	// branch here.
	std::visit(
		[this](const auto &p) {
			using T = std::decay_t<decltype(p)>;
			if constexpr (std::is_same_v<T, sip_event::log>) {
				// Engine log lines reach the text log through the engine itself;
				// a STUN server of no use is also shown in the status window.
				if (auto events = withStunWarning(recentTransportEvents.get(), p.line, now()))
					recentTransportEvents.set(std::move(*events));
			} else if constexpr (std::is_same_v<T, sip_event::registration>) {
				handleRegistration(p);
			} else if constexpr (std::is_same_v<T, sip_event::registrationRoute>) {
				handleRegistrationRoute(p);
			} else if constexpr (std::is_same_v<T, sip_event::transportState>) {
				handleTransportState(p);
			} else if constexpr (std::is_same_v<T, sip_event::presenceState>) {
				handlePresenceState(p);
			} else if constexpr (std::is_same_v<T, sip_event::presenceFailure>) {
				handlePresenceFailure(p);
			} else if constexpr (std::is_same_v<T, sip_event::callCreated>) {
				handleCallCreated(p);
			} else if constexpr (std::is_same_v<T, sip_event::callPlacementFailed>) {
				handleCallPlacementFailed(p);
			} else if constexpr (std::is_same_v<T, sip_event::incomingCall>) {
				handleIncomingCall(p);
			} else if constexpr (std::is_same_v<T, sip_event::callState>) {
				handleCallState(p);
			} else if constexpr (std::is_same_v<T, sip_event::callMedia>) {
				handleCallMedia(p);
			} else if constexpr (std::is_same_v<T, sip_event::callNetwork>) {
				handleCallNetwork(p);
			} else if constexpr (std::is_same_v<T, sip_event::callTransferStatus>) {
				handleCallTransferStatus(p);
			} else if constexpr (std::is_same_v<T, sip_event::callEndInfo>) {
				handleCallEndInfo(p);
			} else if constexpr (std::is_same_v<T, sip_event::audioQualitySnapshot>) {
				deps_.audio->handleAudioQualitySnapshot(*p.snapshot);
			} else if constexpr (std::is_same_v<T, sip_event::audioDiagnosticTrace>) {
				deps_.audio->handleAudioDiagnosticTrace(p.callId, *p.batch);
			} else if constexpr (std::is_same_v<T, sip_event::audioBackendAvailability>) {
				handleAudioBackendAvailability(p.availability);
			} else if constexpr (std::is_same_v<T, sip_event::audioToneDelivery>) {
				deps_.callSounds->handleToneDelivery(*p.event);
			} else if constexpr (std::is_same_v<T, sip_event::signalingRoute>) {
				handleSignalingRoute(p.summary);
			} else if constexpr (std::is_same_v<T, sip_event::sipTrace>) {
				appendSipTrace(*p.frame);
			}
		},
		event.payload());
}

} // namespace rovuzo
