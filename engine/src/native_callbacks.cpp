/*
 * Receives the native engine's C callbacks, turns their arguments into C++ values and hands them
 * to the engine queue, where subscribers are notified. Call, media and audio events go out through
 * publishStamped, and events tied to an account mapping through publishAccountScoped. Logs,
 * traces, diagnostics and tone reports pass through a bounded ingress queue that one scheduled
 * drain empties. Queued events carry the epoch in which they arrived, and those from an earlier
 * run are dropped at delivery. The callbacks find their engine through one process-wide weak
 * target, which must be set before the native engine starts.
 */
#include "native_engine_internal.h"

#include <rovuzo/core/engine/sip_failure_text.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

namespace rovuzo {

using namespace engine_detail;
namespace records = native_records;

namespace {

// Guards the target, which a start replaces while native threads may be reading it.
std::mutex targetLock;
std::weak_ptr<NativeEngine> target;

// Returns an owning pointer, so the engine cannot be destroyed while a callback is using it. The
// result is null before the first start and after the engine is gone, so each callback tests it.
std::shared_ptr<NativeEngine> callbackTarget()
{
	std::lock_guard lock(targetLock);
	return target.lock();
}

// Stops at the largest value instead of wrapping to 0, which for the drop counters would read as
// nothing lost.
std::uint64_t saturatingIncrement(std::uint64_t v)
{
	return v == UINT64_MAX ? v : v + 1;
}

} // namespace

// The on_ callbacks carry no context pointer, so the process has a single target and the engine
// that set it last receives them. Holding it weakly keeps this global from prolonging the engine's
// life.
void NativeEngine::setCallbackTarget(std::weak_ptr<NativeEngine> engine)
{
	std::lock_guard lock(targetLock);
	target = std::move(engine);
}

// ---- delivery paths ----

void NativeEngine::publishStamped(SipEvent event)
{
	// The epoch is read when the callback arrives and compared again when the queue runs the work.
	// If a stop or start came in between, the two differ and the event is discarded.
	const std::uint64_t epoch = currentEpoch();
	std::weak_ptr<NativeEngine> weak = weak_from_this();
	queue_->async([weak, event = std::move(event), epoch] {
		auto self = weak.lock();
		if (self && self->currentEpoch() == epoch)
			self->events_.send(event);
	});
}

// Adds a second test to the epoch: the account id must still map to the generation the event was
// raised for. If id 3 was reported with generation 5 and has since moved to 6, the event belongs
// to the earlier mapping and is dropped. Generation 0 names no mapping and never matches.
void NativeEngine::publishAccountScoped(std::int32_t accId, std::uint64_t generation, SipEvent event)
{
	const std::uint64_t epoch = currentEpoch();
	std::weak_ptr<NativeEngine> weak = weak_from_this();
	queue_->async([weak, accId, generation, event = std::move(event), epoch] {
		auto self = weak.lock();
		if (!self || self->currentEpoch() != epoch || generation == 0)
			return;
		// Asked at delivery and not on arrival, since an account can be changed or removed while
		// the event waits in the queue.
		if (self->api_.accountMappingGeneration(accId) != generation)
			return;
		self->events_.send(event);
	});
}

// Hands out rising numbers starting after the stored value. The lock makes each increment and read
// one step, so concurrent callbacks do not share a number.
std::uint64_t NativeEngine::nextRouteObservationSequence()
{
	std::lock_guard lock(routeObservationSequenceLock_);
	routeObservationSequence_ = saturatingIncrement(routeObservationSequence_);
	return routeObservationSequence_;
}

// ---- ingress queue ----

namespace {

template <typename Item>
int priorityOf(const Item &item)
{
	// 0 droppable, 1 high, 2 critical.
	if (auto *d = std::get_if<SipDiagnosticEvent>(&item.value))
		return d->severity() >= SipDiagnosticSeverity::warning ? 1 : 0;
	// In handleIngress level 2 is a warning and anything above it an error, so those log lines
	// outrank info and debug lines here.
	if (auto *l = std::get_if<typename Item::Log>(&item.value))
		return l->level > 1 ? 1 : 0;
	// A lost start report can be borne, while other tone states are critical: losing one could
	// leave a listener thinking that the tone still plays. Trace frames match none of these tests
	// and count as droppable.
	if (auto *t = std::get_if<std::shared_ptr<const AudioToneDeliveryEvent>>(&item.value))
		return (*t)->state == AudioToneDeliveryState::started ? 0 : 2;
	return 0;
}

// Room the ingress queue keeps between bursts.
constexpr std::size_t keptIngressCapacity = 64;

} // namespace

// Adds an item without ever waiting for room, as it runs on a native thread. When the queue is
// full, a critical item evicts the oldest droppable one, or failing that the oldest high one; a
// high item evicts only a droppable one; a droppable item is itself discarded. The replacement
// goes to the back, so the remaining items keep their arrival order.
void NativeEngine::enqueueIngress(IngressItem item)
{
	IngressEnvelope envelope{currentEpoch(), std::move(item)};
	bool schedule = false;
	{
		std::lock_guard lock(nativeIngressLock_);
		auto &items = nativeIngressItems_;
		if (items.size() < nativeIngressCapacity) {
			items.push_back(std::move(envelope));
		} else {
			const int incoming = priorityOf(envelope.item);
			auto firstOf = [&](int priority) {
				return std::find_if(items.begin(), items.end(),
					[&](const IngressEnvelope &e) { return priorityOf(e.item) == priority; });
			};
			auto victim = items.end();
			if (incoming == 2) {
				victim = firstOf(0);
				if (victim == items.end())
					victim = firstOf(1);
			} else if (incoming == 1) {
				victim = firstOf(0);
			}
			// Counts one loss per overflow, whether the victim is a queued item or the incoming
			// one.
			nativeIngressDropped_ = saturatingIncrement(nativeIngressDropped_);
			if (victim != items.end()) {
				items.erase(victim);
				items.push_back(std::move(envelope));
			} else if (incoming == 2) {
				// Reached when the queue is full of critical items only. The loss is counted here
				// as well as in the general counter, so it appears in both reports.
				nativeIngressCriticalToneDropped_ =
					saturatingIncrement(nativeIngressCriticalToneDropped_);
			}
		}
		// One drain at a time is enough: the flag stays set until drainIngress has found nothing
		// left under this same lock. An item added meanwhile is thus picked up by the running
		// drain or schedules a new one.
		if (!nativeIngressDrainScheduled_) {
			nativeIngressDrainScheduled_ = true;
			schedule = true;
		}
	}
	// Scheduling is done after the lock is released, so the queue's own locking never nests inside
	// it.
	if (schedule) {
		std::weak_ptr<NativeEngine> weak = weak_from_this();
		queue_->async([weak] {
			if (auto self = weak.lock())
				self->drainIngress();
		});
	}
}

// Runs on the engine queue and repeats until a pass finds neither items nor losses. Swapping the
// whole vector out keeps the lock short, so native threads can go on adding while the batch is
// handled.
void NativeEngine::drainIngress()
{
	for (;;) {
		std::vector<IngressEnvelope> batch;
		std::uint64_t dropped, criticalDropped;
		{
			std::lock_guard lock(nativeIngressLock_);
			batch.swap(nativeIngressItems_);
			// An item takes over a kilobyte: room a burst needed goes with
			// its batch.
			nativeIngressItems_.reserve(std::min(batch.capacity(), keptIngressCapacity));
			// Taking and zeroing the counters under the lock means each loss is reported once.
			// Losses alone also keep the loop going, so a count is not left behind without items.
			dropped = std::exchange(nativeIngressDropped_, 0);
			criticalDropped = std::exchange(nativeIngressCriticalToneDropped_, 0);
			if (batch.empty() && dropped == 0 && criticalDropped == 0) {
				// Must be cleared under the same lock that saw the queue empty. Clearing it later
				// would let an item slip in that neither this drain nor a new one handles.
				nativeIngressDrainScheduled_ = false;
				return;
			}
		}
		if (dropped > 0) {
			auto ev = engineEvent(SipDiagnosticSeverity::warning, SipDiagnosticDetailLevel::operational,
				"sip.engine", "native_ingress.dropped");
			ev.droppedEventCount = dropped;
			ev.message = "Bounded native callback ingress dropped " + std::to_string(dropped) + " event(s)";
			emit(ev);
		}
		if (criticalDropped > 0) {
			auto ev = engineEvent(SipDiagnosticSeverity::error, SipDiagnosticDetailLevel::operational,
				"sip.engine", "native_ingress.critical_tone_terminal_dropped");
			ev.droppedEventCount = criticalDropped;
			ev.message = "Bounded native callback ingress dropped " + std::to_string(criticalDropped) +
				     " critical tone terminal event(s)";
			emit(ev);
		}
		// Read after the batch was taken; envelopes stamped in an earlier run fail the comparison
		// and are skipped, though the losses above are still reported.
		const std::uint64_t epoch = currentEpoch();
		for (const auto &envelope : batch)
			if (envelope.epoch == epoch)
				handleIngress(envelope.item);
	}
}

// Runs on the engine queue. Frames and tones go straight to subscribers; a log line goes to the
// log, to diagnostics and, if enabled, to the UI; a diagnostic event is emitted and may also
// advance a route summary.
void NativeEngine::handleIngress(const IngressItem &item)
{
	if (auto *frame = std::get_if<std::shared_ptr<const SipTraceFrame>>(&item.value)) {
		events_.send(sip_event::sipTrace{*frame});
	} else if (auto *tone = std::get_if<std::shared_ptr<const AudioToneDeliveryEvent>>(&item.value)) {
		events_.send(sip_event::audioToneDelivery{*tone});
	} else if (auto *line = std::get_if<IngressItem::Log>(&item.value)) {
		log(line->line);
		using S = SipDiagnosticSeverity;
		S severity = line->level <= 0   ? S::debug
			     : line->level == 1 ? S::info
			     : line->level == 2 ? S::warning
						: S::error;
		auto ev = engineEvent(severity, SipDiagnosticDetailLevel::debug, "sip.engine", "log.message");
		ev.message = line->line;
		emit(ev);
		bool forward;
		{
			std::lock_guard lock(logForwardLock_);
			forward = logForwardToUI_;
		}
		// The flag was copied out, so subscribers run without the lock and may call
		// setLogForwardingToUI themselves.
		if (forward)
			events_.send(sip_event::log{line->line});
	} else if (auto *event = std::get_if<SipDiagnosticEvent>(&item.value)) {
		emit(*event);
		// Only INVITE route events that name both an operation and a call can be gathered into a
		// summary. Others have already been emitted and need nothing more.
		if (event->category != "sip.route" || !event->requestMethod ||
			lower(*event->requestMethod) != "invite" || !event->operationId ||
			event->operationId->empty() || !event->callUUID || event->callUUID->empty())
			return;
		std::optional<SipSignalingRouteSummary> summary;
		{
			std::lock_guard lock(diagnosticStateLock_);
			// One accumulator per operation id, made on its first event and erased once terminal,
			// so finished calls do not pile up. startBody clears those left over from a run that
			// ended early.
			auto it = routeAccumulators_.find(*event->operationId);
			if (it == routeAccumulators_.end())
				it = routeAccumulators_
					     .emplace(*event->operationId,
						     SipSignalingRouteAccumulator(
							     *event->operationId, *event->callUUID))
					     .first;
			summary = it->second.consume(*event);
			if (it->second.isTerminal())
				routeAccumulators_.erase(it);
		}
		// Sent after the lock is released, since a subscriber may ask for engineSessionId, which
		// takes the same lock.
		if (summary)
			events_.send(sip_event::signalingRoute{*summary});
	}
}

// ---- entry points ----

void NativeEngine::Callbacks::install(engine_start_config &c)
{
	c.on_log = &onLog;
	c.on_registration = &onRegistration;
	c.on_incoming_call = &onIncomingCall;
	c.on_call_state = &onCallState;
	c.on_call_media = &onCallMedia;
	c.on_call_transfer_status = &onCallTransferStatus;
	c.on_call_end_info = &onCallEndInfo;
	c.on_presence_state = &onPresenceState;
	c.on_presence_failure = &onPresenceFailure;
	c.on_sip_trace = &onSipTrace;
	c.on_diagnostic_event = &onDiagnosticEvent;
	c.on_registration_route_state = &onRegistrationRouteState;
	c.on_account_modification = &onAccountModification;
	c.on_audio_quality = &onAudioQuality;
	c.on_audio_backend_state = &onAudioBackendState;
	c.on_audio_diagnostic_trace = &onAudioDiagnosticTrace;
	c.on_tone_delivery = &onToneDelivery;
	c.on_call_network = &onCallNetwork;
}

// Lets the native engine read a variable through the adapter's environment service. It returns 1
// when the variable is set and 0 otherwise. The text is cut to fit and always terminated: "debug"
// in a buffer of 4 bytes becomes "deb", still with result 1. With no buffer it merely tests for
// presence.
int NativeEngine::Callbacks::readEnvironment(const char *name, char *value, std::size_t valueSize, void *)
{
	auto e = callbackTarget();
	if (!e || !name)
		return 0;
	auto v = e->env(name);
	if (!v)
		return 0;
	if (value && valueSize > 0) {
		const std::size_t n = std::min(v->size(), valueSize - 1);
		std::memcpy(value, v->data(), n);
		value[n] = '\0';
	}
	return 1;
}

void NativeEngine::Callbacks::onLog(std::uint32_t level, const char *line)
{
	if (auto e = callbackTarget()) {
		// The stack ends its lines with a line end; a log line carries none.
		std::string text = records::requiredText(line);
		while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
			text.pop_back();
		e->enqueueIngress({IngressItem::Log{static_cast<std::int32_t>(level), std::move(text)}});
	}
}

// Bound to the mapping generation, so a late result cannot be credited to a newer account that
// holds the same id. Origins other than 1 and 2 read as unknown, and an empty certificate text
// counts as absent.
void NativeEngine::Callbacks::onRegistration(std::int32_t accId, std::uint64_t generation, std::int32_t status,
	const char *reason, std::int32_t origin, const char *certificate)
{
	auto e = callbackTarget();
	if (!e)
		return;
	sip_event::registration payload{accId, status, records::requiredText(reason)};
	payload.origin = origin == 1   ? SipFailureOrigin::localError
			 : origin == 2 ? SipFailureOrigin::serverResponse
				       : SipFailureOrigin::unknown;
	if (certificate && *certificate)
		payload.presentedCertificateFingerprint = std::string(certificate);
	e->publishAccountScoped(accId, generation, std::move(payload));
}

// The generation argument is not used: the event is checked against the epoch alone.
void NativeEngine::Callbacks::onIncomingCall(std::int32_t accId, std::uint64_t, std::int32_t callId,
	const char *peerUri, const char *displayName, const char *callerNumber, const char *sipCallId,
	std::int32_t identityUnverified)
{
	if (auto e = callbackTarget())
		e->publishStamped(sip_event::incomingCall{callId, accId, records::requiredText(peerUri),
			records::requiredText(displayName), records::requiredText(callerNumber),
			records::requiredText(sipCallId), identityUnverified != 0});
}

void NativeEngine::Callbacks::onCallState(
	std::int32_t callId, std::int32_t state, const char *label, std::int32_t sipStatus, const char *text)
{
	auto e = callbackTarget();
	if (!e)
		return;
	// State 6 is handled as the end of the call. The conference clean-up is queued before the
	// event, so the engine has let go of the call's merges by the time subscribers hear of it.
	if (state == 6)
		e->queue_->async([e, callId] { e->handleConferenceCallEnded(callId); });
	e->publishStamped(sip_event::callState{
		callId, state, records::requiredText(label), sipStatus, records::requiredText(text)});
}

void NativeEngine::Callbacks::onCallMedia(std::int32_t callId, std::int32_t hasAudio, std::int32_t kind)
{
	if (auto e = callbackTarget())
		e->publishStamped(sip_event::callMedia{callId, hasAudio != 0, kind});
}

void NativeEngine::Callbacks::onCallTransferStatus(
	std::int32_t callId, std::int32_t status, const char *text, std::int32_t final)
{
	if (auto e = callbackTarget())
		e->publishStamped(
			sip_event::callTransferStatus{callId, status, records::requiredText(text), final != 0});
}

void NativeEngine::Callbacks::onCallEndInfo(std::int32_t callId, std::int32_t local, const char *method,
	std::int32_t cause, const char *causeText, const char *reasonHeader, const char *hangupCause,
	std::int32_t hangupCauseCode)
{
	auto e = callbackTarget();
	if (!e)
		return;
	// A null text stays absent while an empty one is kept as an empty string, so the two remain
	// distinguishable.
	auto optional = [](const char *t) { return t ? std::optional<std::string>(t) : std::nullopt; };
	SipCallEndInfo info;
	info.initiator = local != 0 ? SipHangupInitiator::local : SipHangupInitiator::remote;
	info.method = records::requiredText(method);
	// Negative codes mean that none was given; 0 is passed on as a real value.
	if (cause >= 0)
		info.q850Cause = cause;
	info.q850Text = optional(causeText);
	info.reasonHeader = optional(reasonHeader);
	info.asteriskHangupCause = optional(hangupCause);
	if (hangupCauseCode >= 0)
		info.asteriskHangupCauseCode = hangupCauseCode;
	e->publishStamped(sip_event::callEndInfo{callId, std::move(info)});
}

void NativeEngine::Callbacks::onPresenceState(std::int32_t accId, std::uint64_t generation, const char *targetUri,
	const char *package, std::int32_t state, const char *)
{
	auto e = callbackTarget();
	if (!e)
		return;
	static constexpr ContactPresenceState states[] = {ContactPresenceState::unknown,
		ContactPresenceState::unavailable, ContactPresenceState::available, ContactPresenceState::ringing,
		ContactPresenceState::busy};
	// The range test guards the table index, so a state outside 0 to 4 becomes unknown instead of
	// reading past the array.
	auto presence = state >= 0 && state <= 4 ? states[state] : ContactPresenceState::unknown;
	e->publishAccountScoped(accId, generation,
		sip_event::presenceState{
			accId, records::requiredText(targetUri), records::requiredText(package), presence});
}

void NativeEngine::Callbacks::onPresenceFailure(std::int32_t accId, std::uint64_t generation, const char *targetUri,
	const char *package, std::int32_t kind, std::int32_t status)
{
	auto e = callbackTarget();
	if (!e)
		return;
	auto failureKind = sipPresenceSubscriptionFailureFromEngineCode(kind);
	// A kind with no counterpart is dropped, as there is nothing meaningful to report. A status
	// below 1 is left out of the failure.
	if (!failureKind)
		return;
	SipPresenceFailure failure{*failureKind, status >= 1 ? std::optional<int>(status) : std::nullopt};
	e->publishAccountScoped(accId, generation,
		sip_event::presenceFailure{
			accId, records::requiredText(targetUri), records::requiredText(package), failure});
}

// Copies the arguments into a frame that subscribers then share read-only. Frames are droppable in
// the ingress queue, so heavy SIP traffic loses trace frames before warnings or tone endings.
void NativeEngine::Callbacks::onSipTrace(std::int32_t callId, const char *sipCallId, std::int32_t direction,
	std::int32_t transport, const char *src, const char *dst, const char *method, std::int32_t status,
	const char *reason, const char *cseq, const std::uint8_t *message, std::uint32_t length,
	std::uint32_t truncated)
{
	auto e = callbackTarget();
	if (!e)
		return;
	auto frame = std::make_shared<SipTraceFrame>();
	frame->id = Uuid();
	frame->timestamp = e->services_.wallNow();
	if (callId >= 0)
		frame->callId = callId;
	frame->sipCallId = records::optionalText(sipCallId);
	frame->tx = direction != 0;
	frame->transport = transport;
	frame->srcAddress = records::requiredText(src);
	frame->dstAddress = records::requiredText(dst);
	frame->method = records::optionalText(method);
	if (status >= 1)
		frame->statusCode = status;
	frame->reason = records::optionalText(reason);
	frame->cseq = records::optionalText(cseq);
	frame->message = records::decodeTraceText(message, length);
	frame->truncated = truncated != 0;
	e->enqueueIngress({std::shared_ptr<const SipTraceFrame>(std::move(frame))});
}

void NativeEngine::Callbacks::onDiagnosticEvent(const engine_diagnostic_event *record)
{
	auto e = callbackTarget();
	if (!e)
		return;
	// Decoded inside the callback, so the queue carries a value and not the native record's
	// address. A record that cannot be decoded is ignored.
	auto event = records::diagnosticEventFromRecord(
		e->api_, record, e->engineSessionId(), e->services_.wallNow(), e->services_.monotonicNanoseconds());
	if (event)
		e->enqueueIngress({std::move(*event)});
}

void NativeEngine::Callbacks::onRegistrationRouteState(const engine_registration_route_state *record)
{
	auto e = callbackTarget();
	if (!e)
		return;
	auto report = records::decodeRegistrationRouteState(e->api_, record);
	if (!report)
		return;
	// Numbered on arrival and only for reports that decode.
	// latestRegistrationRouteObservationSequence can therefore run ahead of what subscribers have
	// received, which lets a caller tell which reports were observed before a given moment.
	const std::uint64_t sequence = e->nextRouteObservationSequence();
	e->publishAccountScoped(report->accId, report->accountMappingGeneration,
		sip_event::registrationRoute{report->accId, std::move(report->state), sequence});
}

void NativeEngine::Callbacks::onAccountModification(std::int32_t accId, std::int32_t status, std::uint64_t generation)
{
	auto e = callbackTarget();
	if (!e)
		return;
	std::weak_ptr<NativeEngine> weak = e;
	// Resolution is moved to the engine queue because the completion store has no lock of its own;
	// modifyAccount and stopBody touch it there too.
	e->queue_->async([weak, accId, status, generation] {
		if (auto self = weak.lock())
			self->resolveAccountModification(accId, status, generation);
	});
}

void NativeEngine::Callbacks::onAudioQuality(const engine_audio_quality_event *record)
{
	auto e = callbackTarget();
	if (!e)
		return;
	if (auto snapshot = records::decodeAudioQualitySnapshot(e->api_, record))
		e->publishStamped(sip_event::audioQualitySnapshot{
			std::make_shared<const AudioQualitySourceSnapshot>(std::move(*snapshot))});
}

void NativeEngine::Callbacks::onAudioBackendState(const engine_audio_backend_state *record)
{
	auto e = callbackTarget();
	if (!e)
		return;
	if (auto availability = records::decodeAudioBackendAvailability(e->api_, record))
		e->publishStamped(sip_event::audioBackendAvailability{*availability});
}

void NativeEngine::Callbacks::onAudioDiagnosticTrace(const engine_audio_diagnostic_trace *record)
{
	auto e = callbackTarget();
	if (!e)
		return;
	if (auto batch = records::decodeAudioDiagnosticTraceBatch(record))
		e->publishStamped(sip_event::audioDiagnosticTrace{
			batch->first, std::make_shared<const AudioDiagnosticTraceBatch>(std::move(batch->second))});
}

// Goes through the ingress queue, where a tone ending has the highest priority.
void NativeEngine::Callbacks::onToneDelivery(const engine_tone_delivery *record)
{
	auto e = callbackTarget();
	if (!e)
		return;
	if (auto tone = records::decodeToneDelivery(record))
		e->enqueueIngress({std::make_shared<const AudioToneDeliveryEvent>(*tone)});
}

void NativeEngine::Callbacks::onCallNetwork(std::int32_t callId, std::int32_t phase, std::int32_t value)
{
	auto e = callbackTarget();
	if (!e)
		return;
	// An unknown phase number is dropped.
	if (auto p = sipCallNetworkPhaseFromRaw(phase))
		e->publishStamped(sip_event::callNetwork{callId, *p, value});
}

} // namespace rovuzo
