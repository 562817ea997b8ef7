/*
 * Holds the app's observable state and runs the follow-up work when it changes: new settings are
 * applied and saved, and a new call list clears old warmups and refreshes the headset's call
 * context. Many setters run that work only if the property reports a real change. Details per call
 * sit in book_, keyed by call id. Delayed work goes through the main queue with a weak pointer, so
 * a waiting timer does not keep the state alive. Methods that begin with assertMain throw when
 * called from another thread.
 */
#include <rovuzo/app/model/app_state.h>

#include <rovuzo/core/diagnostics/diagnostic_emitter.h>

#include <rovuzo/core/support/text_trim.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace rovuzo {

namespace {

// Outcome cards shown at once; an older one gives way to a newer.
constexpr std::size_t kMaxCallOutcomeCards = 4;

// Aliasing an empty shared_ptr gives a pointer with no control block, which never deletes the
// object. The object must therefore outlive each copy, as the process-wide defaults below are
// meant to.
template <typename T>
std::shared_ptr<T> unowned(T &object)
{
	return std::shared_ptr<T>(std::shared_ptr<T>{}, &object);
}

} // namespace

// The timers use weak_from_this, which yields an empty pointer unless a shared_ptr owns the
// object, so the new state goes straight into one.
std::shared_ptr<AppState> AppState::create(Dependencies deps)
{
	return std::shared_ptr<AppState>(new AppState(std::move(deps)));
}

// The later initialisers read deps_, so it has to be declared before those members: members are
// initialised in declaration order, whatever order is written here.
AppState::AppState(Dependencies deps)
    : deps_(std::move(deps)), clock_(deps_.clock ? deps_.clock : unowned(Clock::system())),
      diagnostics_(deps_.diagnostics ? deps_.diagnostics : unowned(SipDiagnosticEmitter::shared())),
      engineEnvironment_(deps_.engineEnvironment ? deps_.engineEnvironment
						 : unowned<EngineEnvironment>(EngineEnvironmentMap::shared())),
      linePasswords_(deps_.passwordStore)
{
	// The engine is not in this list; a state can be built without one, and engine() throws when
	// it is first needed.
	if (!deps_.main || !deps_.passwordStore || !deps_.configuration || !deps_.log || !deps_.sounds ||
		!deps_.audioHardware)
		throw std::invalid_argument("AppState needs every dependency");
	audioProfiles.set(builtInAudioProfiles());
	// Captures the log itself rather than this, so the callback stays usable even if it is copied
	// and outlives the state.
	sessionEndWaitLog = [log = deps_.log](const std::string &line) { log->append(line); };
	quitWaitSleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
	callAnnouncementPoster = [presenter = deps_.presenter](const std::string &text) {
		if (presenter)
			presenter->announce(text);
	};
	iniPathText_ = deps_.configuration->iniPath().string();
	// Variables set from outside the program are never touched; ones an
	// earlier state of this process exported are this state's to replace.
	auto outside = [this](const char *name) { return engineEnvironment_->fromOutside(name); };
	// Either variable being set from outside is enough to mark the log level as overridden.
	externalOverrides_.logLevel = outside("ROVUZO_ENGINE_LOG_LEVEL") || outside("ROVUZO_ENGINE_DEBUG");
	externalOverrides_.sipTrace = outside("ROVUZO_ENGINE_SIP_TRACE") || outside("ROVUZO_ENGINE_SIPTRACE");
	externalOverrides_.sipSummary = outside("ROVUZO_ENGINE_SIP_SUMMARY");
	externalOverrides_.audioDriver = outside("ROVUZO_ENGINE_AUDIO_DRIVER");
	externalOverrides_.netroam = outside("ROVUZO_ENGINE_NETROAM");
	externalOverrides_.netroamInterval = outside("ROVUZO_ENGINE_NETROAM_INTERVAL");
	externalOverrides_.aecMetrics =
		outside("ROVUZO_ENGINE_AEC_METRICS") || outside("ROVUZO_ENGINE_AEC_METRICS_INTERVAL_MS");
	externalOverrides_.aecNoiseSuppression =
		outside("ROVUZO_ENGINE_AEC_NS") || outside("ROVUZO_ENGINE_AEC_NS_LEVEL");
	externalOverrides_.aecEcho = outside("ROVUZO_ENGINE_AEC_ECHO");
}

void AppState::assertMain() const
{
	if (!deps_.main->isCurrent())
		throw std::logic_error("AppState used off the main thread");
}

void AppState::log(std::string_view line) const
{
	deps_.log->append(line);
}

SipEngine &AppState::engine() const
{
	if (!deps_.engine)
		throw std::logic_error("AppState has no engine");
	return *deps_.engine;
}

void AppState::setAutoProfileSwitchingEnabled(bool enabled)
{
	assertMain();
	autoProfileSwitchingEnabled_.set(enabled);
	// Turning the feature on forgets the profile the user pinned; turning it off leaves the pin as
	// it is.
	if (enabled)
		userPinnedProfileId_.reset();
}

void AppState::loadAudioProfiles(const INIFile &ini)
{
	assertMain();
	LoadedAudioProfiles loaded = readAudioProfiles(ini, autoProfileSwitchingEnabled());
	audioProfiles.set(std::move(loaded.profiles));
	selectedProfileId.set(std::move(loaded.selectedProfileId));
	// Uses the setter instead of writing the property, so loading a configuration with switching
	// on also clears the pinned profile.
	setAutoProfileSwitchingEnabled(loaded.autoProfileSwitchingEnabled);
}

void AppState::writeAudioProfiles(INIFile &ini) const
{
	assertMain();
	// The namespace prefix is needed: inside this method the bare name finds the member, which
	// hides the free function.
	rovuzo::writeAudioProfiles(ini, audioProfiles.get(), selectedProfileId.get(), autoProfileSwitchingEnabled(),
		captureDevices.get(), playbackDevices.get(), *deps_.audioHardware);
}

// Runs the change on a copy and publishes the result. If that equals the current settings it
// returns false, and nothing is applied or written to disk; true means the new settings were
// published and a save was asked for.
bool AppState::updateSettings(const std::function<void(AppSettings &)> &change)
{
	assertMain();
	AppSettings next = settings.get();
	change(next);
	if (!settings.set(std::move(next)))
		return false;
	applyLoggingAndSounds();
	saveConfiguration();
	return true;
}

// Builds the set afresh from the current accounts, so the ids of removed lines drop out without
// separate cleanup.
void AppState::refreshUnsavedPasswords()
{
	std::set<std::string> unsaved;
	for (const auto &account : accounts.get())
		if (linePasswords_.isUnsaved(account.id))
			unsaved.insert(account.id);
	unsavedPasswordLineIds.set(std::move(unsaved));
}

// Stops at the first password that cannot be kept, so accounts after it in the list are not tried.
// The set of unsaved lines is refreshed on success and failure alike, as some entries may have
// changed before the stop.
bool AppState::keepLinePasswords(const std::vector<SipAccount> &list)
{
	bool ok = true;
	for (const auto &account : list) {
		if (!linePasswords_.keep(account.password, account.id)) {
			ok = false;
			break;
		}
	}
	refreshUnsavedPasswords();
	return ok;
}

// Counts from the monotonic clock's own epoch, so values are good for ordering and differences
// within a run but do not tell the date.
std::uint64_t AppState::monoNanos() const
{
	return static_cast<std::uint64_t>(
		std::chrono::duration_cast<std::chrono::nanoseconds>(monoNow().time_since_epoch()).count());
}

SipDiagnosticEvent AppState::makeDiagnostic(
	SipDiagnosticSeverity severity, SipDiagnosticDetailLevel level, std::string category, std::string name) const
{
	return SipDiagnosticEvent(SipDiagnosticEvent::currentSchemaVersion, now(), monoNanos(), severity, level,
		std::move(category), std::move(name));
}

// Gives each event a new random id and both clocks: wall time for the date, monotonic time for
// intervals that hold when the wall clock is adjusted.
CallJournalEvent AppState::makeJournalEvent(CallJournalEventKind kind, std::string callUUID,
	std::optional<std::string> operationId, CallJournalEventDetails details) const
{
	return CallJournalEvent({.schemaVersion = CallJournalEvent::currentSchemaVersion,
					.id = Uuid::random(),
					.timestamp = now(),
					.monotonicNanoseconds = monoNanos(),
					.kind = kind,
					.callUUID = std::move(callUUID),
					.operationId = std::move(operationId)},
		std::move(details));
}

void AppState::record(const CallJournalEvent &event)
{
	// The journal is optional; without one, events are dropped silently.
	if (deps_.journal)
		deps_.journal->record(event);
}

// ---- observed properties

void AppState::setCalls(std::vector<ActiveCall> list)
{
	assertMain();
	// Copied before the set below replaces the list, since callsDidChange needs the old one to
	// find calls that have gone.
	std::vector<ActiveCall> previous = calls_.get();
	if (calls_.set(std::move(list)))
		callsDidChange(previous, "calls-changed");
}

void AppState::callsDidChange(const std::vector<ActiveCall> &previous, const std::string &reason)
{
	// Finds ended calls by id: with 3 and 4 before and only 4 now, the warmup entries of 3 are
	// erased. Other entries in book_ are left alone here.
	std::set<int> current;
	for (const auto &c : calls_.get())
		current.insert(c.id());
	for (const auto &c : previous) {
		if (!current.contains(c.id())) {
			book_.reportWarmupUntil.erase(c.id());
			book_.reportWarmupReason.erase(c.id());
		}
	}
	updateRemoteHookCallContext(reason, false);
}

void AppState::setFocusedCallId(std::optional<int> callId)
{
	assertMain();
	focusedCallId_.set(callId);
	// Runs even when the focus stays on the same call, unlike the follow-up in setCalls, which
	// needs a change.
	updateRemoteHookCallContext("call-focus-changed", false);
}

void AppState::setPendingOutgoingSipCapturePolicy(std::optional<SipCapturePolicy> policy)
{
	assertMain();
	pendingOutgoingSipCapturePolicy_ = policy;
	applySipTraceSwitch();
}

std::vector<HookSwitchBinding> AppState::effectiveHookSwitchBindings() const
{
	// Copies the built-in list, so adding the user's bindings does not alter the shared one.
	// Built-in bindings come first.
	std::vector<HookSwitchBinding> all = builtInHookSwitchBindings();
	const auto user = settings.get().remoteHookSwitchBindings;
	all.insert(all.end(), user.begin(), user.end());
	return all;
}

bool AppState::hasReportBasedHookSwitchBinding() const
{
	const auto all = effectiveHookSwitchBindings();
	return std::any_of(all.begin(), all.end(), [](const HookSwitchBinding &b) { return isReportBased(b); });
}

// Moves a warmup's end later but never earlier. With 300 ms left, a request for 200 ms is ignored,
// and one for 500 ms makes it end 500 ms from now, not 800.
void AppState::extendRemoteReportHookSwitchWarmup(int callId, std::int64_t durationMs, const std::string &reason)
{
	const MonoTime now = monoNow();
	const MonoTime until = now + std::chrono::milliseconds(durationMs);
	auto it = book_.reportWarmupUntil.find(callId);
	if (it != book_.reportWarmupUntil.end() && it->second >= until)
		return;
	// A missing or expired warmup is started anew, so the log tells a fresh start from an
	// extension.
	if (it == book_.reportWarmupUntil.end() || it->second <= now)
		return setRemoteReportHookSwitchWarmup(callId, durationMs, reason);
	// Must be worked out before the next line, which overwrites the very entry the iterator points
	// to.
	const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(it->second - now).count();
	book_.reportWarmupUntil[callId] = until;
	book_.reportWarmupReason[callId] = reason;
	log("Remote hook switch report warmup extended call=" + std::to_string(callId) + " previousRemaining=" +
		std::to_string(remaining) + "ms duration=" + std::to_string(durationMs) + "ms reason=" + reason);
}

// Replaces whatever end time is there, even a later one; extendRemoteReportHookSwitchWarmup is the
// variant that keeps the later end.
void AppState::setRemoteReportHookSwitchWarmup(int callId, std::int64_t durationMs, const std::string &reason)
{
	book_.reportWarmupUntil[callId] = monoNow() + std::chrono::milliseconds(durationMs);
	book_.reportWarmupReason[callId] = reason;
	log("Remote hook switch report warmup set call=" + std::to_string(callId) +
		" duration=" + std::to_string(durationMs) + "ms reason=" + reason);
}

// ---- queries

std::optional<ActiveCall> AppState::call(int callId) const
{
	// The result is a copy: it stays valid when the list changes but does not follow later
	// updates.
	for (const auto &c : calls_.get())
		if (c.id() == callId)
			return c;
	return std::nullopt;
}

// Only looks up; a call without an id yet gives an empty result, where journalUUIDForCall would
// create one.
std::optional<std::string> AppState::journalUUID(int callId) const
{
	auto it = book_.journalUUID.find(callId);
	if (it == book_.journalUUID.end())
		return std::nullopt;
	return it->second;
}

std::string AppState::journalUUIDForCall(int callId)
{
	// try_emplace adds an empty entry only for a new call, so the random id is made once and later
	// lookups return the same one.
	auto [it, inserted] = book_.journalUUID.try_emplace(callId);
	if (inserted)
		it->second = Uuid::random().string();
	return it->second;
}

std::string AppState::remoteURI(int callId) const
{
	// Tries the live call first, then the address noted for this call id. The last fallback is the
	// pending outgoing target, which is not tied to the call id.
	if (auto c = call(callId); c && !c->remoteURI.empty())
		return c->remoteURI;
	if (auto it = book_.pendingRemoteURI.find(callId); it != book_.pendingRemoteURI.end() && !it->second.empty())
		return it->second;
	return pendingOutgoingDisplayTarget.value_or(std::string());
}

std::optional<int> AppState::focusedOrLatestCallId() const
{
	// The focused id is returned without a check against the call list, so callers that need the
	// call itself must look it up and handle a miss.
	if (auto f = focusedCallId_.get())
		return f;
	const auto list = calls_.get();
	if (list.empty())
		return std::nullopt;
	return list.back().id();
}

std::optional<int> AppState::answerableIncomingCallId() const
{
	const auto list = calls_.get();
	auto ringingIncoming = [](const ActiveCall &c) {
		return c.direction == CallDirection::incoming && c.state == CallState::ringing;
	};
	// A focused call wins only if it is itself incoming and ringing; otherwise the first ringing
	// one in list order is taken.
	if (auto f = focusedCallId_.get()) {
		for (const auto &c : list)
			if (c.id() == *f && ringingIncoming(c))
				return *f;
	}
	for (const auto &c : list)
		if (ringingIncoming(c))
			return c.id();
	return std::nullopt;
}

// The pointer leads into the caller's list, so it is valid only while that list lives unchanged;
// do not pass a temporary and keep the result.
const SipAccount *AppState::findAccount(const std::string &id, const std::vector<SipAccount> &list) const
{
	for (const auto &a : list)
		if (a.id == id)
			return &a;
	return nullptr;
}

bool AppState::containsSelectedAccount(const std::vector<SipAccount> &list) const
{
	return findAccount(selectedAccountId.get(), list) != nullptr;
}

bool AppState::selectedAccountIsEnabled(const std::vector<SipAccount> &list) const
{
	const SipAccount *a = findAccount(selectedAccountId.get(), list);
	return a && a->enabled;
}

std::string AppState::accountIdForEngineAccId(int accId) const
{
	// An engine account id with no mapping falls back to the selected account.
	auto it = accountIdByEngineAccId.find(accId);
	return it != accountIdByEngineAccId.end() ? it->second : selectedAccountId.get();
}

// ---- mute, cards, status line

void AppState::syncGlobalMuteState()
{
	// allMuted starts true and would stay true with no confirmed call; anyConnected is what makes
	// that case read as unmuted.
	bool anyConnected = false;
	bool allMuted = true;
	for (const auto &c : calls_.get()) {
		if (c.state != CallState::confirmed)
			continue;
		anyConnected = true;
		allMuted = allMuted && c.muted;
	}
	// set reports whether the value changed, so the headset indicator is touched only on a real
	// change.
	if (isMuted.set(anyConnected && allMuted) && deps_.headset)
		deps_.headset->setMuteIndicator(isMuted.get());
}

void AppState::showCallOutcomeCard(int callId, CallDirection direction, std::string accountName, std::string uri,
	std::optional<std::string> remoteDisplayName, std::optional<std::string> remoteCallerNumber, std::string label,
	std::optional<std::string> detail, double dismissAfterSeconds)
{
	CallOutcomeCard card{callId, direction, std::move(accountName), std::move(uri), std::move(remoteDisplayName),
		std::move(remoteCallerNumber), std::move(label), std::move(detail), now()};
	auto cards = callOutcomeCards.get();
	// Each call has at most one card: an older one for the same call goes, and the new one is
	// placed at the front.
	std::erase_if(cards, [&](const CallOutcomeCard &c) { return c.callId == callId; });
	cards.insert(cards.begin(), std::move(card));
	// A burst of ended calls (hundreds of refused calls a second) would
	// otherwise pile up cards, each a widget the window lays out again for
	// every change: only the newest few stay.
	while (cards.size() > kMaxCallOutcomeCards) {
		// Read before pop_back destroys the card.
		const int dropped = cards.back().callId;
		cards.pop_back();
		book_.callOutcomeDismiss.erase(dropped);
		log("Dismiss call outcome card call=" + std::to_string(dropped) + " reason=newer-cards");
	}
	callOutcomeCards.set(std::move(cards));
	book_.callOutcomeDismiss.erase(callId);
	// Zero or a negative time sets no timer, so the card stays until it is dismissed, replaced or
	// pushed out by newer ones.
	if (dismissAfterSeconds > 0) {
		std::weak_ptr<AppState> weak = weak_from_this();
		book_.callOutcomeDismiss[callId] =
			deps_.main->postAfter(std::chrono::duration_cast<std::chrono::nanoseconds>(
						      std::chrono::duration<double>(dismissAfterSeconds)),
				[weak, callId] {
					if (auto self = weak.lock())
						self->dismissCallOutcomeCard(callId, "timeout");
				});
	}
}

void AppState::dismissCallOutcomeCard(int callId, const std::string &reason)
{
	auto cards = callOutcomeCards.get();
	const auto removed = std::erase_if(cards, [&](const CallOutcomeCard &c) { return c.callId == callId; });
	auto it = book_.callOutcomeDismiss.find(callId);
	// Goes on if either a card or a timer entry is left, so a repeated dismissal ends here without
	// a log line or stopped tones.
	if (removed == 0 && it == book_.callOutcomeDismiss.end())
		return;
	log("Dismiss call outcome card call=" + std::to_string(callId) + " reason=" + reason);
	if (it != book_.callOutcomeDismiss.end()) {
		it->second.detach(); // may be the running item itself
		book_.callOutcomeDismiss.erase(it);
	}
	callOutcomeCards.set(std::move(cards));
	// A card that times out lets a tone play on; dismissal for another reason stops it.
	if (reason != "timeout" && deps_.callSounds)
		deps_.callSounds->stopOneShotTones();
}

void AppState::dismissTransientCallStatus(const std::string &reason)
{
	// With no status showing it returns early, so tones that belong to something else are not cut
	// off.
	if (!transientCallStatus.get())
		return;
	log("Dismiss transient call feedback (" + reason + ")");
	// The timer is cancelled along with the text; left waiting, it could blank a status shown
	// later.
	transientCallStatusWorkItem_.cancel();
	transientCallStatus.set(std::nullopt);
	if (deps_.callSounds)
		deps_.callSounds->stopOneShotTones();
}

void AppState::showTransientCallStatus(std::string text, std::chrono::milliseconds duration)
{
	transientCallStatus.set(std::move(text));
	std::weak_ptr<AppState> weak = weak_from_this();
	transientCallStatusWorkItem_ = deps_.main->postAfter(duration, [weak] {
		// Running out of time clears only the text; stopping tones is left to
		// dismissTransientCallStatus.
		if (auto self = weak.lock())
			self->transientCallStatus.set(std::nullopt);
	});
}

void AppState::reportMainThreadStall(std::chrono::milliseconds duration)
{
	SipDiagnosticEvent event = makeDiagnostic(SipDiagnosticSeverity::notice, SipDiagnosticDetailLevel::operational,
		"lifecycle", "app.main_thread.stall");
	event.elapsedMilliseconds = duration.count();
	diagnostics().emit(event);
	log("Main thread stalled " + std::to_string(duration.count()) + " ms");
}

} // namespace rovuzo
