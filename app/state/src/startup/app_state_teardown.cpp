// Quitting: ending the calls, the bounded wait for their sessions, stopping
// the engine; and what the state releases when it goes away.
#include <rovuzo/app/calls/call_texts.h>
#include <rovuzo/app/model/app_state.h>

#include <rovuzo/core/diagnostics/diagnostic_emitter.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <utility>

namespace rovuzo {

namespace {

std::string sessionsText(int count)
{
	return count == 1 ? "1 session" : std::to_string(count) + " sessions";
}

// Time left, never negative: a deadline already passed gives 0. Fractions are cut off, so 1.9 ms
// left counts as 1 ms.
std::chrono::milliseconds until(MonoTime deadline, MonoTime now)
{
	using std::chrono::milliseconds;
	return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - now));
}

std::string linesText(int count)
{
	return count == 1 ? "1 line" : std::to_string(count) + " lines";
}

// Asks the engine for a count and waits for its answer on this thread;
// {0, true} when none came in time.
std::pair<int, bool> awaitEngineCount(
	const std::function<void(SipEngineCountCompletion)> &request, std::chrono::milliseconds timeout)
{
	// Shared between the waiting thread and the completion. The engine may answer after the
	// timeout, when this function has returned; the completion's own shared_ptr keeps the box
	// alive for that late write.
	struct Box {
		std::mutex mutex;
		std::condition_variable arrived;
		bool done = false;
		int value = 0;
	};
	auto box = std::make_shared<Box>();
	request([box](int count) {
		std::lock_guard lock(box->mutex);
		box->value = count;
		box->done = true;
		box->arrived.notify_all();
	});
	// Locked only after the request is made, so a completion that runs at once on this thread can
	// take the mutex itself. The predicate then sees done already set and the wait returns without
	// sleeping, even with a timeout of 0.
	std::unique_lock lock(box->mutex);
	if (!box->arrived.wait_for(lock, timeout, [&] { return box->done; }))
		return {0, true};
	return {box->value, false};
}

} // namespace

// Ends no calls and does not stop the engine; shutdownForTermination does that and has to run
// earlier.
AppState::~AppState()
{
	registrationRouteWatchdogTimer.cancel();
	pendingDialRegistrationTimeoutWorkItem.cancel();
	stopNetworkMonitors();
	diagnostics_->flush();
	deps_.log->flush();
	// Dropped in the body, while the other members still exist, and not left to the order of
	// member destruction.
	cancellables_.clear();
	reachabilityActivity.reset();
}

void AppState::shutdownForTermination()
{
	assertMain();
	if (didShutDown_)
		return;
	// Set before any work, so a nested or repeated request returns at once.
	didShutDown_ = true;
	log("Application termination requested; stopping SIP engine");
	diagnostics().emit(makeDiagnostic(SipDiagnosticSeverity::notice, SipDiagnosticDetailLevel::operational,
		"lifecycle", "application.terminating"));
	if (deps_.headset && deps_.headset->usbHIDEnabled()) {
		deps_.headset->setUsbHIDEnabled(false);
		deps_.headset->stop("application-termination");
	}
	// Monitors, pending restarts and timers go before the calls are ended, so that none of them
	// stays armed to restart the stack or register again while the engine is being stopped.
	stopNetworkMonitors();
	pendingSessionEndRestart.reset();
	sessionEndRestartPoll.cancel();
	registrationRouteWatchdogTimer.cancel();
	clearPendingDialRegistration();
	endCallsAndStopEngineForQuit();
	// What the calls' ends wrote reaches the files before the process goes.
	if (deps_.journal)
		deps_.journal->flush();
	diagnostics_->flush();
	deps_.log->flush();
}

// Counts the calls that quitting itself would end. One already hung up or refused may still be
// listed while its end is awaited, but is left out: of three listed calls, with one disconnected
// and one in hangupAwaitingEnd, the result is 1.
int AppState::callsToEndAtQuit() const
{
	return int(std::ranges::count_if(calls_.get(), [this](const ActiveCall &c) {
		return c.state != CallState::disconnected && !book_.refusedAwaitingEnd.contains(c.id()) &&
		       !book_.hangupAwaitingEnd.contains(c.id());
	}));
}

// Tells the engine to end each live call and journals that end immediately, without waiting for
// the engine's report. Un-REGISTERs and ending sessions then share one deadline, after which the
// engine is stopped and the ended calls leave the list.
void AppState::endCallsAndStopEngineForQuit()
{
	assertMain();
	engine().setSipTraceCaptureEnabled(false);
	const std::string quitReason(CallJournalText::endedAtQuitReason);
	std::set<int> ended;
	for (const auto &c : calls_.get()) {
		if (c.state == CallState::disconnected)
			continue;
		if (auto refused = book_.refusedAwaitingEnd.find(c.id()); refused != book_.refusedAwaitingEnd.end()) {
			// Declined just before: the refusal is on its way already and
			// its end reads as the engine would have reported it.
			const CallRefusal r = refused->second;
			const std::string phrase(refusalReasonPhrase(r.statusCode));
			journalCallEnd(c.id(), &c, {phrase, r.statusCode, phrase, r.at}, "quit");
		} else if (c.state == CallState::ringing && c.direction == CallDirection::incoming) {
			// An incoming call nobody answered is declined with SIP 480 (Temporarily Unavailable);
			// a call in another live state, including an outgoing one still ringing, is hung up in
			// the branch below.
			engine().reject(c.id(), 480);
			journalCallEnd(c.id(), &c, {quitReason, 480, std::nullopt, std::nullopt}, "quit");
		} else {
			engine().hangup(c.id());
			journalCallEnd(c.id(), &c, {quitReason, std::nullopt, std::nullopt, std::nullopt}, "quit");
		}
		// Remembered so that journalHungUpCallEnds skips the call: one that is both listed and in
		// hangupAwaitingEnd would otherwise be journaled twice. The same set decides which calls
		// leave the list at the end.
		ended.insert(c.id());
	}
	// Calls hung up just before whose end is not journaled yet: the engine's
	// report of it would come too late as well. A late report is ignored.
	for (int id : journalHungUpCallEnds(quitReason, "quit", ended))
		book_.disconnectedAt[id] = monoNow();
	// The lines' un-REGISTERs travel while the sessions end, in one bound.
	const MonoTime since = monoNow();
	const MonoTime deadline = since + stackStopSessionWait.shortCap;
	// Started before the session wait so both proceed together. The deadline is absolute: if, say,
	// this request used 200 ms of a 1000 ms cap, the sessions would get at most 800 ms.
	const int withdrawing = beginRegistrationWithdrawalForQuit(deadline);
	waitForEndingSessionsBeforeQuit(ended.empty(), until(deadline, monoNow()));
	awaitRegistrationWithdrawalBeforeQuit(withdrawing, since, deadline);
	engine().stop();
	if (ended.empty())
		return;
	for (int id : ended)
		book_.disconnectedAt[id] = monoNow();
	auto list = calls_.get();
	// Edits a copy and sets it once, so observers see a single change and not one per call.
	std::erase_if(list, [&](const ActiveCall &c) { return ended.contains(c.id()); });
	setCalls(std::move(list));
}

// Writes a call's end from what the state still knows about its id. The pointer is null for calls
// journaled from hangupAwaitingEnd.
void AppState::journalCallEnd(int callId, const ActiveCall *c, const JournaledEnd &end, std::string_view occasion)
{
	const std::string accountId = journalAccountId(callId, c);
	CallJournalEventDetails d;
	d.callId = callId;
	d.accountId = accountId;
	d.accountName = accountNameFor(accountId);
	d.remoteURI = remoteURI(callId);
	d.state = std::string(rawValue(CallState::disconnected));
	d.reason = end.reason;
	d.statusCode = end.statusCode;
	d.statusText = end.statusText;
	addJournalEndInfo(callId, d);
	const std::string callUUID = journalUUIDForCall(callId);
	CallJournalEvent event =
		makeJournalEvent(CallJournalEventKind::callState, callUUID, std::nullopt, std::move(d));
	// With a known end time, both clocks are replaced together so they name the same instant: a
	// call hung up at 10:00:05 and journaled at 10:00:07 is stamped 10:00:05. Without one, the
	// stamps from makeJournalEvent stand.
	if (end.at) {
		// The call ended when it was hung up or declined.
		CallJournalEventEnvelope envelope = event.envelope();
		envelope.timestamp = end.at->wall;
		envelope.monotonicNanoseconds = static_cast<std::uint64_t>(
			std::chrono::duration_cast<std::chrono::nanoseconds>(end.at->mono.time_since_epoch()).count());
		event = CallJournalEvent(std::move(envelope), event.details());
	}
	record(event);
	log("Call " + std::to_string(callId) + " journaled as ended at " + std::string(occasion) +
		" callUUID=" + callUUID);
}

std::vector<int> AppState::journalHungUpCallEnds(
	std::string_view reason, std::string_view occasion, const std::set<int> &skip)
{
	std::vector<int> journaled;
	// The exchange empties the map before the loop, so a second call finds nothing to journal.
	// Skipped ids leave the map as well, but are not in the returned list.
	for (const auto &[id, at] : std::exchange(book_.hangupAwaitingEnd, {})) {
		if (skip.contains(id))
			continue;
		journalCallEnd(id, nullptr, {std::string(reason), std::nullopt, std::nullopt, at}, occasion);
		journaled.push_back(id);
	}
	return journaled;
}

std::pair<int, bool> AppState::requestEndingSessionCount(std::chrono::milliseconds timeout)
{
	return awaitEngineCount(
		[this](SipEngineCountCompletion done) { engine().requestTerminatingSessionCount(std::move(done)); },
		timeout);
}

// Returns how many lines are being withdrawn. It is 0 when no line is bound or when the engine
// gives no count in time, and awaitRegistrationWithdrawalBeforeQuit then returns without waiting.
int AppState::beginRegistrationWithdrawalForQuit(MonoTime deadline)
{
	const auto &lines = registrationByAccountId.get();
	// A line being registered again or changed after it registered keeps
	// its binding meanwhile.
	const auto bound = [](const auto &e) {
		// Integer division picks the status class: 200 counts as bound, 401 does not, and 100
		// counts only if the line had an OK before.
		const auto &r = e.second;
		return r.statusCode / 100 == 2 || (r.statusCode / 100 == 1 && r.lastOKAt.has_value());
	};
	if (std::ranges::none_of(lines, bound))
		return 0;
	const auto [count, timedOut] = awaitEngineCount(
		[this](SipEngineCountCompletion done) { engine().withdrawRegistrations(std::move(done)); },
		until(deadline, monoNow()));
	return timedOut ? 0 : count;
}

void AppState::awaitRegistrationWithdrawalBeforeQuit(int lines, MonoTime since, MonoTime deadline)
{
	using std::chrono::milliseconds;
	if (lines < 1)
		return;
	std::string outcome;
	// -1 means that no count has arrived yet. A count of 0 ends the loop, so a later pass always
	// sees a positive value here.
	int last = -1;
	for (;;) {
		const auto [count, late] = awaitEngineCount(
			[this](SipEngineCountCompletion done) {
				engine().requestWithdrawingRegistrationCount(std::move(done));
			},
			until(deadline, monoNow()));
		// The poll after the last pause comes at the cap, with no time left
		// for an answer: the last count stands.
		if (late && last > 0 && until(deadline, monoNow()) <= milliseconds(0)) {
			outcome = std::to_string(last) + " still being unregistered at the cap";
			break;
		}
		if (late) {
			outcome = "no count from the engine in time";
			break;
		}
		last = count;
		if (count == 0) {
			outcome = "none left";
			break;
		}
		// The pause never runs past the deadline: with 30 ms left and an interval of 100 ms it
		// would be 30 ms.
		const milliseconds d =
			std::min(until(deadline, monoNow()), stackStopSessionWait.withdrawalPollInterval);
		if (d <= milliseconds(0)) {
			outcome = std::to_string(count) + " still being unregistered at the cap";
			break;
		}
		quitWaitSleep(d);
	}
	// Measured from the shared start, so it includes the time spent waiting for sessions; the two
	// logged durations overlap and must not be added up.
	const double elapsed = std::chrono::duration<double, std::milli>(monoNow() - since).count();
	sessionEndWaitLog("Quit waited " + std::to_string(std::max(0LL, std::llround(elapsed))) + " ms for " +
			  linesText(lines) + " being unregistered: " + outcome);
}

// Polls the engine's count of ending sessions until it is 0, an answer fails to come in time, or
// the cap is used up. It blocks the caller, but for no longer than about the cap.
void AppState::waitForEndingSessionsBeforeQuit(bool noCallsEnded, std::chrono::milliseconds cap)
{
	using std::chrono::milliseconds;
	const MonoTime start = monoNow();
	const MonoTime deadline = start + cap;
	auto left = [&] {
		return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - monoNow()));
	};
	auto pause = [&] {
		const milliseconds d = std::min(left(), stackStopSessionWait.pollInterval);
		if (d > milliseconds(0))
			quitWaitSleep(d);
	};

	// When this quit ended no listed call, the first question gets at most 50 ms. Sessions hung up
	// earlier may still be found that way, and the polling after it may then use the whole cap.
	const auto [first, timedOut] = requestEndingSessionCount(noCallsEnded ? std::min(cap, milliseconds(50)) : cap);
	// With nothing to wait for, or no answer, quitting goes on and no line is logged.
	if (timedOut || first < 1)
		return;

	std::string outcome;
	pause();
	if (left() <= milliseconds(0)) {
		outcome = std::to_string(first) + " still being ended at the cap";
	} else {
		for (;;) {
			const auto [count, late] = requestEndingSessionCount(left());
			if (late) {
				outcome = "no count from the engine in time";
				break;
			}
			if (count == 0) {
				outcome = "none left";
				break;
			}
			// The time is checked after the pause, so no further count is requested once the cap
			// is reached; the last one is reported instead.
			pause();
			if (left() > milliseconds(0))
				continue;
			outcome = std::to_string(count) + " still being ended at the cap";
			break;
		}
	}
	// The text names the first count, the number waited for, while the outcome carries what
	// remained.
	const double elapsed = std::chrono::duration<double, std::milli>(monoNow() - start).count();
	const long long ms = std::max(0LL, std::llround(elapsed));
	sessionEndWaitLog(
		"Quit waited " + std::to_string(ms) + " ms for " + sessionsText(first) + " being ended: " + outcome);
}

} // namespace rovuzo
