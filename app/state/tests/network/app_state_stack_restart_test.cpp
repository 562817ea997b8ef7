// Restarting the SIP stack: which changes restart it, the forced restart, the
// reset of the runtime state, the wait for sessions being ended and the
// restarts owed until the last call has ended.
#include "fake_app_services.h"

#include <rovuzo/app/journal/call_journal_call.h>
#include <rovuzo/app/journal/journal_window_rules.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rovuzo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::StateHarness;
using namespace std::chrono_literals;

// One line with a username, which is enough for the state to start the stack and register by
// itself. The variant without a username further down does not count as a line that registers.
constexpr const char *kLine = "[accounts]\norder=a\nselected=a\n[account.a]\ndomain=a.example\nusername=ann\n";

// The engine answers every count of sessions being ended at once with none.
void noSessionsBeingEnded(StateHarness &h)
{
	// Must be set before the harness starts, so that the first start is recorded as well. The
	// count is answered inside the command itself, which lets a restart finish within the call
	// that asked for it.
	h.engine->setCommandHandler([&h](const FakeSipEngine::Command &c) {
		if (c.name == "start" || c.name == "stop")
			h.calls->push_back("engine." + c.name);
		if (c.name == "requestTerminatingSessionCount")
			h.engine->resolveTerminatingSessionCount(0);
	});
}

// The tests read the effects of a restart from three records: the engine's start and stop commands
// in the call list, the log lines, and the state's own fields such as the last start settings and
// the pending wait.
class StackRestart : public ::testing::Test {
protected:
	// Starts the state with one line; the engine answers every count of
	// sessions being ended with `endingSessions`.
	void SetUp() override
	{
		// The handler reads both members each time a command arrives, so a test can change the
		// answer between two polls or leave the counts unanswered.
		h.engine->setCommandHandler([this](const FakeSipEngine::Command &c) {
			if (c.name == "start" || c.name == "stop")
				h.calls->push_back("engine." + c.name);
			if (c.name == "requestTerminatingSessionCount" && answerCounts)
				h.engine->resolveTerminatingSessionCount(endingSessions);
		});
		// This start is counted: starts() is 1 when a test begins, which is why a single restart
		// is checked as 2.
		h.start(std::string(kLine));
		h.main->drain();
		ASSERT_TRUE(h.engine->isStarted());
		// Lets a test compare the whole log with what its own steps wrote, or check that it stayed
		// empty.
		h.log->lines.clear();
	}
	// Sets a changed copy of the settings and neither saves nor restarts; the test calls the save
	// or the restart it is about.
	void change(const std::function<void(AppSettings &)> &fn)
	{
		auto s = h.state->settings.get();
		fn(s);
		h.state->settings.set(s);
	}
	// Puts a call straight into the list without an engine event. That is enough to make a restart
	// be refused, and the call lasts until the list is set again or a disconnect is delivered.
	void addCall(int id, CallState state = CallState::confirmed)
	{
		auto list = h.state->callList();
		list.push_back(ActiveCall(id, std::string("a"), CallDirection::outgoing, "sip:x@a.example",
			std::nullopt, std::nullopt, state, true, false, false, std::nullopt, false));
		h.state->setCalls(list);
	}
	int stops() const { return h.count("engine.stop"); }
	int starts() const { return h.count("engine.start"); }

	StateHarness h;
	bool answerCounts = true;
	int endingSessions = 0;
};

// The comparison is between the current settings and those recorded at the last start. The STUN
// and DNS servers are outside it, so changing one of them alone returns false and leaves the
// engine running.
TEST_F(StackRestart, ConditionalRestartComparesWhatTheStackWasStartedWith)
{
	struct Case {
		const char *name;
		std::function<void(AppSettings &)> change;
		bool restarts;
	};
	const Case cases[] = {
		{"nothing changed", [](AppSettings &) {}, false},
		{"STUN server alone (handed to the running engine)",
			[](AppSettings &s) { s.sipSettings.stunServer = "stun.b"; }, false},
		{"DNS servers alone", [](AppSettings &s) { s.sipSettings.dnsServers = "192.0.2.53"; }, false},
		{"listen port", [](AppSettings &s) { s.sipSettings.sipListenPort = 5070; }, true},
		{"roaming strategy",
			[](AppSettings &s) { s.sipSettings.roamingStrategy = SipNetworkRoamingStrategy::netroam; },
			true},
		{"audio driver", [](AppSettings &s) { s.engineAudioDriver = EngineAudioDriver::coreaudio; }, true},
		{"log level", [](AppSettings &s) { s.engineLogLevel = EngineLogLevel::debug; }, true},
	};
	for (const Case &c : cases) {
		// A fresh harness for each case, since a restart clears the start record that the next
		// case would be compared with.
		StateHarness fresh;
		noSessionsBeingEnded(fresh);
		fresh.start(std::string(kLine));
		fresh.main->drain();
		auto s = fresh.state->settings.get();
		c.change(s);
		fresh.state->settings.set(s);
		fresh.log->lines.clear();
		// Removes the commands of the first start, so a stop found below belongs to the restart.
		fresh.engine->clearCommands();
		EXPECT_EQ(fresh.state->restartSipStack("codec-settings"), c.restarts) << c.name;
		EXPECT_EQ(fresh.engine->commandCount("stop"), c.restarts ? 1u : 0u) << c.name;
		EXPECT_EQ(fresh.log->has("Restarting SIP stack (codec-settings)"), c.restarts) << c.name;
		if (!c.restarts) {
			EXPECT_TRUE(fresh.log->lines.empty()) << c.name << ": a refused restart logs nothing";
		}
	}
}

// The network, audio and diagnostics saves restart the stack when what it
// was started with changed, then bring it back with every line; without a
// line that registers the audio and diagnostics saves leave it down.
TEST_F(StackRestart, SettingsSavesRestartTheStackOnlyForWhatItWasStartedWith)
{
	using Save = void (AppState::*)();
	struct Case {
		const char *name;
		const char *config;
		std::function<void(AppSettings &)> change;
		Save save;
		const char *reason;
		bool restarts;
		bool runsAfter;
	};
	// Without the username nothing registers. The stack can still be running, and a save that
	// restarts it then leaves it stopped.
	const char *noLine = "[accounts]\norder=a\nselected=a\n[account.a]\ndomain=a.example\n";
	const Case cases[] = {
		{"network save, listen port", kLine, [](AppSettings &s) { s.sipSettings.sipListenPort = 5070; },
			&AppState::saveNetworkSettings, "network-settings", true, true},
		{"network save, STUN server alone", kLine, [](AppSettings &s) { s.sipSettings.stunServer = "stun.b"; },
			&AppState::saveNetworkSettings, "network-settings", false, true},
		{"network save, roaming strategy", kLine,
			[](AppSettings &s) { s.sipSettings.roamingStrategy = SipNetworkRoamingStrategy::netroam; },
			&AppState::saveNetworkSettings, "network-settings", true, true},
		{"audio save, driver", kLine,
			[](AppSettings &s) { s.engineAudioDriver = EngineAudioDriver::coreaudio; },
			&AppState::saveAudioSettings, "audio-settings", true, true},
		{"audio save, latency profile", kLine,
			[](AppSettings &s) { s.engineAudioLatency = EngineAudioLatencyProfile::low; },
			&AppState::saveAudioSettings, "audio-settings", true, true},
		{"audio save, nothing changed", kLine, [](AppSettings &) {}, &AppState::saveAudioSettings,
			"audio-settings", false, true},
		{"diagnostics save, SIP trace", kLine, [](AppSettings &s) { s.sipTraceMode = SipTraceMode::headers; },
			&AppState::saveDiagnosticsSettings, "diagnostics-settings", true, true},
		{"diagnostics save, SIP summary", kLine,
			[](AppSettings &s) { s.sipSummaryEnabled = !s.sipSummaryEnabled; },
			&AppState::saveDiagnosticsSettings, "diagnostics-settings", true, true},
		{"diagnostics save, nothing the stack reads", kLine,
			[](AppSettings &s) { s.callStatsSamplingEnabled = !s.callStatsSamplingEnabled; },
			&AppState::saveDiagnosticsSettings, "diagnostics-settings", false, true},
		{"diagnostics save, log level", kLine, [](AppSettings &s) { s.engineLogLevel = EngineLogLevel::debug; },
			&AppState::saveDiagnosticsSettings, "diagnostics-settings", true, true},
		{"diagnostics save, log level, no line that registers", noLine,
			[](AppSettings &s) { s.engineLogLevel = EngineLogLevel::debug; },
			&AppState::saveDiagnosticsSettings, "diagnostics-settings", true, false},
	};
	for (const Case &c : cases) {
		StateHarness fresh;
		noSessionsBeingEnded(fresh);
		fresh.start(std::string(c.config));
		fresh.main->drain();
		// The configuration without a registering line does not start the stack by itself, so it
		// is started by hand to give the save something to restart.
		if (!fresh.engine->isStarted())
			fresh.state->startSipStack();
		ASSERT_TRUE(fresh.engine->isStarted()) << c.name;
		auto s = fresh.state->settings.get();
		c.change(s);
		fresh.state->settings.set(s);
		fresh.log->lines.clear();
		fresh.engine->clearCommands();
		(fresh.state.get()->*c.save)();
		const std::string restarting = std::string("Restarting SIP stack (") + c.reason + ")";
		EXPECT_EQ(fresh.log->has(restarting), c.restarts) << c.name;
		EXPECT_EQ(fresh.engine->commandCount("stop"), c.restarts ? 1u : 0u) << c.name;
		// A start is expected just when the save stopped the stack and there is a line to bring it
		// back for. Where nothing the stack reads was changed, neither a stop nor a start may
		// appear.
		EXPECT_EQ(fresh.engine->commandCount("start"), c.restarts && c.runsAfter ? 1u : 0u) << c.name;
		EXPECT_EQ(fresh.engine->isStarted(), c.runsAfter) << c.name;
		// The network save always hands the engine its settings; the others
		// only to a stack they restarted.
		const bool handsSettings = c.save == &AppState::saveNetworkSettings || (c.restarts && c.runsAfter);
		EXPECT_EQ(fresh.engine->commandCount("setStunServer"), handsSettings ? 1u : 0u) << c.name;
		if (!c.runsAfter) {
			EXPECT_EQ(fresh.state->registrationStatus.get(), "No account configured") << c.name;
			EXPECT_FALSE(fresh.state->registrationOK.get()) << c.name;
		}
		if (c.restarts && c.runsAfter) {
			// At least one, because the check is that the line was handed over again after the
			// restart and not how often.
			EXPECT_GE(fresh.engine->commandCount("registerAccount"), 1u)
				<< c.name << ": the line goes to the new stack";
		}
	}
}

// The monitor belongs to the system roaming strategy. Each network save brings it in line with the
// saved strategy, and a save that finds it already running must not open a second watch.
TEST_F(StackRestart, NetworkSaveStartsOrStopsTheSystemNetworkMonitorByRoamingStrategy)
{
	ASSERT_EQ(h.network->systemWatches, 1);
	h.state->saveNetworkSettings();
	EXPECT_EQ(h.network->systemWatches, 1) << "already running: kept";
	EXPECT_FALSE(h.log->has("System network monitor started (network-settings)"));
	change([](AppSettings &s) { s.sipSettings.roamingStrategy = SipNetworkRoamingStrategy::netroam; });
	h.state->saveNetworkSettings();
	EXPECT_TRUE(h.log->has("System network monitor stopped (network-settings)"));
	EXPECT_FALSE(h.network->system);
	// Going back to the system strategy opens a new watch. The counter adds up watches and does
	// not drop when one stops, so it moves from 1 to 2.
	change([](AppSettings &s) { s.sipSettings.roamingStrategy = SipNetworkRoamingStrategy::system; });
	h.state->saveNetworkSettings();
	EXPECT_TRUE(h.log->has("System network monitor started (network-settings)"));
	EXPECT_EQ(h.network->systemWatches, 2);
}

TEST_F(StackRestart, RefusalsLeaveTheStackRunning)
{
	// Before any start record: nothing.
	h.state->lastSipStackStartSettings.reset();
	change([](AppSettings &s) { s.sipSettings.sipListenPort = 5070; });
	EXPECT_FALSE(h.state->restartSipStack("network-settings"));
	EXPECT_TRUE(h.log->lines.empty());

	// With a live call: refused and logged, the forced restart too.
	h.state->startSipStack();
	h.engine->stop();
	h.state->startSipStack();
	// A live call blocks both kinds of restart, but with different log lines: the ordinary one is
	// reported as deferred, the forced one as skipped.
	addCall(1);
	h.log->lines.clear();
	EXPECT_FALSE(h.state->restartSipStack("network-settings"));
	EXPECT_TRUE(h.log->has("SIP stack restart deferred (network-settings); active calls present"));
	EXPECT_FALSE(h.state->forceRestartSipStack("network-recovery:system:x"));
	EXPECT_TRUE(h.log->has("Forced SIP stack restart skipped (network-recovery:system:x); active calls present"));
	EXPECT_TRUE(h.engine->isStarted());

	// An engine that does not run is never restarted.
	h.engine->stop();
	// The call is removed first, so the stopped engine is the one reason left for the refusal.
	h.state->setCalls({});
	EXPECT_FALSE(h.state->forceRestartSipStack("x"));
}

TEST_F(StackRestart, RestartResetsTheRuntimeStateAndChainsTheReasons)
{
	change([](AppSettings &s) { s.sipSettings.sipListenPort = 5070; });
	EXPECT_TRUE(h.state->restartSipStack("network-settings"));
	// The ordinary restart stops the engine and resets the state, and starting again is left to
	// the caller. The forced restart in the next test starts the engine itself.
	EXPECT_FALSE(h.engine->isStarted());
	// Both records describe a running stack, so they stay empty until the next start fills them.
	EXPECT_FALSE(h.state->lastSipStackStartSettings);
	EXPECT_FALSE(h.state->engineEnv.lastAudioDriver);
	// ElementsAre checks the whole log, so an extra line or another order fails. Each stage puts
	// its own prefix before the reason: network-settings becomes sip-restart:network-settings, and
	// the audio reset adds sip-reset: in front of that.
	EXPECT_THAT(h.log->lines, ElementsAre("Restarting SIP stack (network-settings)",
					  "Reset SIP runtime state (sip-restart:network-settings)"));
	EXPECT_TRUE(h.called("audio.resetPrewarm sip-reset:sip-restart:network-settings"));
}

TEST_F(StackRestart, ForcedRestartStartsAgainAndOpensTheRegistrationGrace)
{
	EXPECT_TRUE(h.state->forceRestartSipStack("network-recovery:system:if eth0->eth1"));
	EXPECT_EQ(stops(), 1);
	// One start from the fixture and one from the forced restart.
	EXPECT_EQ(starts(), 2);
	EXPECT_TRUE(h.engine->isStarted());
	EXPECT_TRUE(h.log->has("Forced SIP stack restart (network-recovery:system:if eth0->eth1)"));
	EXPECT_TRUE(h.log->has("Reconnect requested (sip-restart:network-recovery:system:if eth0->eth1)"));
	ASSERT_TRUE(h.state->registrationFailureQuarantineUntil);
	// The grace is measured on the monotonic clock. The test does not move that clock after the
	// restart, so the end is exactly two seconds from now.
	EXPECT_EQ(*h.state->registrationFailureQuarantineUntil, h.clock->monotonicNow() + 2s);

	// Without a line configured for registration no reconnect is asked for.
	StateHarness bare;
	noSessionsBeingEnded(bare);
	bare.start();
	bare.main->drain();
	// This harness has no accounts, so the stack has to be started by hand.
	bare.state->startSipStack();
	ASSERT_TRUE(bare.engine->isStarted());
	EXPECT_TRUE(bare.state->forceRestartSipStack("network-recovery:x"));
	EXPECT_FALSE(bare.log->hasPrefix("Reconnect requested"));
	// The grace opens even where no reconnect follows, since it belongs to the forced restart and
	// not to the reconnect.
	EXPECT_TRUE(bare.state->registrationFailureQuarantineUntil);
}

TEST_F(StackRestart, TransportResetFailureFallsBackToARegistrationAttempt)
{
	// A reset that worked needs no follow-up and writes no line; the fallback belongs to the
	// failed result below.
	h.state->handleNetworkTransportResetResult(SipEngineCommandResult::success(), "path-online", 1);
	EXPECT_TRUE(h.log->lines.empty());
	h.state->handleNetworkTransportResetResult(SipEngineCommandResult::engineStopped(), "path-online", 2);
	EXPECT_TRUE(h.log->hasPrefix(
		"Network transport reset failed; requesting safe per-account recovery (path-online) result="));
	EXPECT_TRUE(h.log->hasPrefix("Registration attempt"))
		<< "the fallback runs a registration attempt named network-reset-fallback:path-online";
}

TEST_F(StackRestart, ResetForgetsCallsCapturesAndTheParkedCall)
{
	// Fills the account id map and the registration route, so that finding them empty after the
	// reset means something.
	h.mapAccount(7, "a");
	h.registered("a");
	addCall(1);
	// An armed call and a pending outgoing policy would each keep the trace on. Seeing the switch
	// off later shows that the reset dropped both.
	h.state->armSipCapture(1, SipCaptureContentMode::headers, "test");
	SipCapturePolicy policy;
	h.state->setPendingOutgoingSipCapturePolicy(policy);
	// Being offline is what parks the dial below instead of placing it, and it also decides the
	// status text after the reset.
	h.state->networkIsOnline.set(false);
	h.state->dialString.set("sip:bob@a.example");
	h.state->requestCall(NewOutgoingCallPolicy::parallel);
	ASSERT_TRUE(h.state->pendingDial) << "offline, the call is parked";
	ASSERT_TRUE(h.state->callWaitingForNetwork.get());
	// A stand-alone timer put in the registration timeout's place. It would fire after 12 s, so
	// the 60 s advance below proves that the reset cancelled it.
	h.state->registrationTimeoutWorkItem =
		h.main->postAfter(12s, [calls = h.calls] { calls->push_back("timeout fired"); });

	h.state->resetSipRuntimeState("sip-restart:x");

	EXPECT_TRUE(h.state->callList().empty());
	EXPECT_TRUE(h.state->engineAccIdByAccountId.empty());
	EXPECT_TRUE(h.state->registrationRouteByAccountId.get().empty());
	// The status follows the network flag: Offline while the flag is false, Not registered when
	// the second reset runs with it set to true.
	EXPECT_EQ(h.state->registrationStatus.get(), "Offline");
	EXPECT_FALSE(h.state->pendingOutgoingSipCapturePolicy());
	EXPECT_TRUE(h.state->callBook().sipCapturePolicy.empty());
	EXPECT_FALSE(h.engine->lastCommand("setSipTraceCaptureEnabled")->args["enabled"].get<bool>())
		<< "nothing is captured after the reset";
	EXPECT_FALSE(h.state->pendingDial);
	EXPECT_FALSE(h.state->callWaitingForNetwork.get());
	EXPECT_EQ(h.state->profileError.get(), "Call not placed: the SIP stack restarted");
	// The user gets the address back and can dial again, while the error says why the call was not
	// placed.
	EXPECT_EQ(h.state->dialString.get(), "sip:bob@a.example") << "the dial text comes back";
	// Long enough for the 12 s timer to have fired. The error text must also survive it, as a
	// parked call whose deadline still ran could replace the message.
	h.main->advance(60s);
	EXPECT_FALSE(h.called("timeout fired"));
	EXPECT_EQ(h.state->profileError.get(), "Call not placed: the SIP stack restarted")
		<< "the parked call's deadline died with it";

	h.state->networkIsOnline.set(true);
	h.state->resetSipRuntimeState("sip-restart:y");
	EXPECT_EQ(h.state->registrationStatus.get(), "Not registered");
}

// A call hung up just before a restart has left the list, and the engine's
// report of its end, if it comes, belongs to the stack being stopped: the
// restart journals the end at the hang-up, once, before it forgets the call.
// A call whose report came is not journaled again.
TEST_F(StackRestart, CallsHungUpJustBeforeGetOneEndInTheJournal)
{
	struct Case {
		const char *name;
		std::function<void(StateHarness &)> restart;
	};
	const Case cases[] = {
		{"network settings",
			[](StateHarness &x) {
				auto s = x.state->settings.get();
				s.sipSettings.sipListenPort = 5070;
				x.state->settings.set(s);
				ASSERT_TRUE(x.state->restartSipStack("network-settings"));
				// The ordinary restart leaves the engine stopped, so this case starts it to reach
				// the same point as the forced one.
				x.state->startSipStack();
			}},
		{"forced", [](StateHarness &x) { ASSERT_TRUE(x.state->forceRestartSipStack("network-recovery:x")); }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		StateHarness x;
		noSessionsBeingEnded(x);
		x.start("[accounts]\norder=a\nselected=a\n[account.a]\ndomain=a.example\nusername=ann\nname=Work\n");
		x.main->drain();
		x.mapAccount(7, "a");
		// Both calls are taken to the established state, so the journal has a connect time to
		// count the connected seconds from.
		for (int id : {1, 2}) {
			x.deliver(sip_event::callState{id, 1, "CALLING", 0, ""});
			x.deliver(sip_event::callState{id, 5, "ESTABLISHED", 200, "OK"});
		}
		x.clock->advance(42s);
		// The clock does not move between here and the hang-ups, so this is the end time expected
		// for both calls.
		const WallTime hungUpAt = x.clock->wallNow();
		for (int id : {1, 2})
			x.state->hangUp(id, "hangup");
		ASSERT_TRUE(x.state->callList().empty());
		// Call 2's end is reported and journaled before the restart; call 1's
		// report is still queued when the stack stops.
		x.deliver(sip_event::callState{2, 6, "DISCONNECTED", 200, "Hangup"});
		// Separates the hang-up from the restart. An end stamped at the restart would give 45
		// connected seconds instead of 42 and a time other than hungUpAt.
		x.clock->advance(3s);
		// post() queues the report without delivering it, unlike deliver() above. It reaches the
		// state after the restart, when call 1's end is already journaled, and must not add a
		// second one.
		x.engine->post(sip_event::callState{1, 6, "DISCONNECTED", 200, "Hangup"});
		c.restart(x);
		x.engine->deliverEvents();
		x.main->drain();

		const struct {
			int callId;
			// The reason shows who wrote the end: the restart for call 1, the engine's report for
			// call 2.
			std::string endReason;
		} ends[] = {{1, "Ended at SIP stack restart"}, {2, "Hangup"}};
		for (const auto &e : ends) {
			SCOPED_TRACE(e.callId);
			// Exactly one end per call: the restart may not journal call 2 again, and the late
			// report may not journal call 1 again.
			EXPECT_EQ(x.journal->endsOf(e.callId).size(), 1u);
			const CallJournalCallMap folded = x.journal->foldedCall(e.callId);
			ASSERT_EQ(folded.size(), 1u);
			const CallJournalCall &call = folded.begin()->second;
			EXPECT_EQ(call.endedAt, std::optional(hungUpAt));
			// Established at the start, hung up after 42 s. The three seconds before the restart
			// do not count.
			EXPECT_EQ(journal_window::connectedSeconds(call), 42);
			EXPECT_EQ(call.endReason, e.endReason);
			EXPECT_EQ(call.accountName, "Work");
		}
	}
}

TEST_F(StackRestart, RestartWaitsForSessionsBeingEnded)
{
	// The engine now reports one session still ending, so a restart that is otherwise due has to
	// wait.
	endingSessions = 1;
	change([](AppSettings &s) { s.sipSettings.sipListenPort = 5070; });
	// False means that nothing was restarted yet, not that the request was dropped.
	EXPECT_FALSE(h.state->restartSipStack("codec-settings"));
	EXPECT_TRUE(h.log->has("SIP stack restart waits for 1 session being ended (codec-settings)"));
	EXPECT_EQ(stops(), 0);

	// A second request joins the wait and takes over its reason.
	EXPECT_FALSE(h.state->restartSipStack("audio-settings"));
	EXPECT_TRUE(h.log->has("SIP stack restart still waits for sessions being ended (audio-settings)"));

	// The polls ask every 0.25 s; the session ends on the second.
	h.main->advance(250ms);
	EXPECT_EQ(stops(), 0);
	// Changed between two polls: the first at 250 ms still found a session, the second at 500 ms
	// finds none. That makes the 500 ms in the log, while the one session named there is the first
	// count.
	endingSessions = 0;
	h.main->advance(250ms);
	EXPECT_TRUE(
		h.log->has("SIP stack restart waited 500 ms for 1 session being ended (audio-settings): none left"));
	EXPECT_EQ(stops(), 1) << "the restart runs once";
	// A restart that had to wait has no caller left to start the stack, so the end of the wait
	// does that and asks for the reconnect.
	EXPECT_TRUE(h.engine->isStarted()) << "and the stack is started again";
	EXPECT_TRUE(h.log->has("Restarting SIP stack (audio-settings)"));
	EXPECT_TRUE(h.log->has("Reconnect requested (sessions-ended:audio-settings)"));
	EXPECT_FALSE(h.state->pendingSessionEndRestart);
}

// The reason decides how long a restart may wait. A path that came online does not wait, other
// network recoveries and the echo canceller before a call wait up to 2 s, and a settings change up
// to 32 s.
TEST_F(StackRestart, WaitCapsAndForcedJoins)
{
	struct Case {
		const char *reason;
		std::optional<std::chrono::milliseconds> cap; // none: never waits
	};
	const Case cases[] = {
		{"network-recovery:path-online", std::nullopt},
		{"network-recovery:path-online:system:x", std::nullopt},
		{"network-recovery:system:if a->b", 2000ms},
		{"aec:pre-call", 2000ms},
		{"codec-settings", 32000ms},
	};
	for (const Case &c : cases) {
		// Drops the wait of the case before, or the next request would join it and keep its reason
		// and bound out of the comparison.
		h.state->pendingSessionEndRestart.reset();
		endingSessions = 3;
		const MonoTime now = h.clock->monotonicNow();
		const bool waits = h.state->beginSessionEndWaitBeforeRestart(c.reason, false);
		EXPECT_EQ(waits, c.cap.has_value()) << c.reason;
		if (c.cap) {
			// The clock stands still within a case, so the deadline is exactly now plus the bound,
			// for example now plus 2000 ms for aec:pre-call.
			EXPECT_EQ(h.state->pendingSessionEndRestart->deadline, now + *c.cap) << c.reason;
		}
	}

	// A forced request joining an ordinary wait makes the restart forced;
	// the engine still reports sessions at the bound.
	h.state->pendingSessionEndRestart.reset();
	EXPECT_TRUE(h.state->beginSessionEndWaitBeforeRestart("codec-settings", false));
	// The ordinary wait alone could last 32 s. Joining it with a forced recovery brings the bound
	// down to that reason's 2 s, which is why the advance below is enough.
	EXPECT_TRUE(h.state->beginSessionEndWaitBeforeRestart("network-recovery:system:x", true));
	EXPECT_TRUE(h.state->pendingSessionEndRestart->forced);
	h.main->advance(2s);
	EXPECT_TRUE(h.log->hasPrefix("SIP stack restart waited 2000 ms for 3 sessions being ended "
				     "(network-recovery:system:x): 3 still being ended at the bound"));
	EXPECT_TRUE(h.log->has("Forced SIP stack restart (network-recovery:system:x)"));
	// The bound ends the wait even with three sessions left, and the stack is started once more
	// after the fixture's start.
	EXPECT_EQ(starts(), 2);
}

TEST_F(StackRestart, EngineSilentDuringTheFirstCount)
{
	// The requests stay open until the test resolves them by hand.
	answerCounts = false;
	// No answer is treated as a reason to wait, since sessions may still be ending. The log line
	// then names no number, and firstCount stays empty.
	EXPECT_TRUE(h.state->beginSessionEndWaitBeforeRestart("codec-settings", false));
	EXPECT_TRUE(h.log->has("SIP stack restart waits for sessions being ended (codec-settings)"));
	EXPECT_FALSE(h.state->pendingSessionEndRestart->firstCount);
	// The polls' requests are never answered either; the next poll is only
	// scheduled by an answer, so the wait ends when one finally comes.
	h.main->advance(250ms);
	// Answers the first, older request. That request was given up when the wait began, so its zero
	// must not end the wait.
	h.engine->resolveTerminatingSessionCount(0); // the late first answer counts for nothing
	h.main->drain();
	EXPECT_TRUE(h.state->pendingSessionEndRestart);
	// This answers the poll, and its zero ends the wait. The log gives 250 ms because the clock
	// did not move after the poll.
	h.engine->resolveTerminatingSessionCount(0);
	h.main->drain();
	EXPECT_TRUE(h.log->has("SIP stack restart waited 250 ms for sessions being ended (codec-settings): none left"));
}

class DeferredRestart : public StackRestart {
protected:
	// Writes the owed reason directly, as if a change had come during a call, so the tests can
	// start at the call's end.
	void owe(AppState::DeferredRestartKind kind, const std::string &reason)
	{
		h.state->deferredRestart(kind).reason = reason;
	}
};

TEST_F(DeferredRestart, EchoCancellationChangeRestartsAfterTheLastCall)
{
	addCall(1);
	// Flips the value against the one the stack was started with. Without a difference the
	// deferred restart would be a no-op.
	h.state->engineEnv.aecNoiseSuppression = !*h.state->engineEnv.lastAecNoiseSuppression;
	owe(AppState::DeferredRestartKind::aec, "profile");
	// Asked with a call in the list, this schedules nothing and leaves the reason in place for the
	// next end.
	h.state->scheduleDeferredAecRestart("call-ended");
	EXPECT_FALSE(h.log->hasPrefix("Deferred SIP restart scheduled")) << "a call is still up";

	h.state->setCalls({});
	h.state->scheduleDeferredAecRestart("call-ended");
	EXPECT_TRUE(h.log->has("Deferred SIP restart scheduled (AEC) trigger=call-ended"));
	// The restart runs 250 ms after the trigger; the two steps check both sides of that moment.
	h.main->advance(249ms);
	EXPECT_EQ(stops(), 0);
	h.main->advance(1ms);
	EXPECT_EQ(stops(), 1);
	EXPECT_TRUE(h.engine->isStarted());
	// The kind is put before the owed reason, profile becoming aec-deferred:profile, while the
	// applied line gives the bare reason and the trigger.
	EXPECT_TRUE(h.log->has("Restarting SIP stack (aec-deferred:profile)"));
	EXPECT_TRUE(h.log->has("Reconnect requested (aec-deferred:profile)"));
	EXPECT_TRUE(h.log->has("Deferred SIP restart applied (AEC) trigger=call-ended reason=profile"));
	EXPECT_FALSE(h.state->pendingEngineAecRestart.reason);
}

TEST_F(DeferredRestart, ACallWithinTheDelayKeepsTheRestartOwed)
{
	h.state->engineEnv.aecEcho = !*h.state->engineEnv.lastAecEcho;
	owe(AppState::DeferredRestartKind::aec, "profile");
	h.state->scheduleDeferredAecRestart("call-ended");
	// The call begins after the restart was scheduled, so the calls have to be checked again when
	// the delay is over and not just at the trigger.
	addCall(2);
	h.main->advance(250ms);
	EXPECT_EQ(stops(), 0);
	// The owed reason is kept when the delay finds a call, or the change would be lost after it.
	EXPECT_EQ(h.state->pendingEngineAecRestart.reason, "profile");
	// The next end of the last call runs it, once.
	h.state->setCalls({});
	h.state->scheduleDeferredAecRestart("call-ended");
	h.main->advance(250ms);
	EXPECT_EQ(stops(), 1);
}

// The settings can have returned to what the stack runs with by the time the calls are over. The
// comparison is made when the delay ends, and then the reason is dropped without stopping the
// engine.
TEST_F(DeferredRestart, NothingChangedIsANoOpAndIsDropped)
{
	owe(AppState::DeferredRestartKind::aec, "profile");
	h.state->scheduleDeferredAecRestart("call-ended");
	h.main->advance(250ms);
	EXPECT_EQ(stops(), 0);
	EXPECT_TRUE(h.log->has("Deferred SIP restart no-op (AEC) trigger=call-ended reason=profile"));
	EXPECT_FALSE(h.state->pendingEngineAecRestart.reason);
}

TEST_F(DeferredRestart, FinalStatisticsHoldTheRestartUpToFiveSeconds)
{
	h.state->engineEnv.aecEcho = !*h.state->engineEnv.lastAecEcho;
	// Call 4's final statistics stay in flight for the whole test, so nothing but the five second
	// limit can let the restart go.
	h.state->callBook().pendingJournalIdentityCleanupAfterFinalStats.insert(4);
	h.audio->finalStatsInFlight.insert(4);
	owe(AppState::DeferredRestartKind::aec, "profile");
	h.state->scheduleDeferredAecRestart("call-ended");
	// A wall-clock step (an NTP correction) does not shorten the wait.
	h.clock->setWall(h.clock->wallNow() + std::chrono::hours(1));
	h.main->advance(4750ms);
	EXPECT_EQ(stops(), 0);
	// Moves from 4.75 s to 5.25 s, past the limit. The log check stops at "elapsed=5." because the
	// exact fraction is not what matters here.
	h.main->advance(500ms);
	EXPECT_EQ(stops(), 1);
	EXPECT_TRUE(h.log->hasPrefix("Deferred SIP restart proceeding despite final stats in flight (AEC) elapsed=5."));
}

TEST_F(DeferredRestart, AudioDriverChangeDuringACallIsOwedUntilItEnds)
{
	addCall(1);
	change([](AppSettings &s) { s.engineAudioDriver = EngineAudioDriver::coreaudio; });
	// The refusal records the change as owed, with the caller's reason, in the slot for the audio
	// driver.
	EXPECT_FALSE(h.state->restartSipStack("audio-settings"));
	EXPECT_EQ(h.state->pendingEngineAudioDriverRestart.reason, "audio-settings");
	// The call's end (the engine's disconnect) schedules it.
	h.mapAccount(7, "a");
	// The disconnect takes the call off the list and schedules the owed restart with the trigger
	// call-ended; no test code calls the scheduling here.
	h.deliver(sip_event::callState{1, 6, "", 200, "OK"});
	EXPECT_TRUE(h.log->has("Deferred SIP restart scheduled (audio-driver) trigger=call-ended"));
	h.main->advance(250ms);
	EXPECT_EQ(stops(), 1);
	EXPECT_TRUE(h.log->has("Deferred SIP restart applied (audio-driver) trigger=call-ended reason=audio-settings"));
}

// The network save stops the system network monitor for netroam at once; the
// stack that follows the network by itself is owed until the last call ends,
// or nothing would follow the network after the call.
TEST_F(DeferredRestart, RoamingSwitchedDuringACallIsOwedUntilItEnds)
{
	addCall(1);
	change([](AppSettings &s) { s.sipSettings.roamingStrategy = SipNetworkRoamingStrategy::netroam; });
	h.state->saveNetworkSettings();
	EXPECT_TRUE(h.log->has("SIP stack restart deferred (network-settings); active calls present"));
	EXPECT_FALSE(h.network->system) << "the monitor follows the saved strategy";
	EXPECT_EQ(stops(), 0);
	// A roaming change is owed in the same slot as a driver change, so the later lines carry the
	// audio-driver-deferred prefix though the driver is unchanged.
	EXPECT_EQ(h.state->pendingEngineAudioDriverRestart.reason, "network-settings");
	h.mapAccount(7, "a");
	h.deliver(sip_event::callState{1, 6, "", 200, "OK"});
	h.main->advance(250ms);
	EXPECT_EQ(stops(), 1);
	EXPECT_TRUE(h.log->has("Restarting SIP stack (audio-driver-deferred:network-settings)"));
	EXPECT_TRUE(h.engine->isStarted());
	// Checks that the new stack was started with the saved strategy; a restart alone would not
	// show that.
	EXPECT_TRUE(std::any_of(h.log->lines.begin(), h.log->lines.end(), [](const std::string &l) {
		return l.starts_with("SIP start settings: ") && l.find(" roaming=netroam ") != std::string::npos;
	}));
	EXPECT_TRUE(h.log->has("Reconnect requested (audio-driver-deferred:network-settings)"));

	// A save during a call that keeps the strategy (a new port) owes nothing:
	// the stack goes on as it was started.
	addCall(2);
	// A changed port would restart the stack when no call is up. During a call it is not owed,
	// unlike the driver and the roaming strategy, so it does not restart the stack when this call
	// ends.
	change([](AppSettings &s) { s.sipSettings.sipListenPort = 5077; });
	h.state->saveNetworkSettings();
	EXPECT_FALSE(h.state->pendingEngineAudioDriverRestart.reason);
}

TEST_F(DeferredRestart, SummaryBeforeAnyStart)
{
	StateHarness fresh;
	// Creates the state without starting it, so there are no values from a start and the summary
	// shows question marks for them.
	fresh.state = AppState::create(fresh.dependencies());
	EXPECT_EQ(fresh.state->aecSettingsSummary(), "echo=? adaptive=? extended=? mono=? ns=? ns_level=? delay=auto");
}

TEST_F(DeferredRestart, AudioSaveDuringACallOwesADriverChangeUntilTheCallEnds)
{
	// Taken before the save, so the check below counts the one start made by the deferred restart.
	const int startsBefore = starts();
	addCall(1);
	change([](AppSettings &s) { s.engineAudioDriver = EngineAudioDriver::coreaudio; });
	// The save itself must not stop the engine under a live call; it logs the delay and leaves the
	// restart to the call's end.
	h.state->saveAudioSettings();
	EXPECT_TRUE(h.log->has("Audio settings saved; SIP restart deferred (active calls present)"));
	EXPECT_EQ(stops(), 0);
	EXPECT_EQ(h.state->pendingEngineAudioDriverRestart.reason, "audio-settings");
	h.mapAccount(7, "a");
	h.deliver(sip_event::callState{1, 6, "", 200, "OK"});
	h.main->advance(250ms);
	EXPECT_EQ(stops(), 1);
	EXPECT_EQ(starts(), startsBefore + 1);
	EXPECT_TRUE(h.log->has("Deferred SIP restart applied (audio-driver) trigger=call-ended reason=audio-settings"));

	// A diagnostics save during a call with the driver as started owes nothing.
	addCall(2);
	// The stack now runs with the new driver, so the saved driver equals the started one and the
	// slot stays empty even with a call up.
	h.state->saveDiagnosticsSettings();
	EXPECT_FALSE(h.state->pendingEngineAudioDriverRestart.reason);
}

} // namespace
} // namespace rovuzo
