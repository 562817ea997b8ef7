// Following the network: path updates, system network snapshots, the
// debounced recovery of the stack, calls riding out an outage, and a call
// requested while offline.
#include "fake_app_services.h"

#include <rovuzo/app/network/stun_warning.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace rovuzo {
namespace {

using platform::NetworkInterfaceKind;
using platform::NetworkPath;
using platform::SystemNetworkSnapshot;
using ::testing::ElementsAre;
using testing_support::StateHarness;
using namespace std::chrono_literals;

// One selected line without a password; enough for the state to start the engine and register it.
constexpr const char *kLine = "[accounts]\norder=a\nselected=a\n[account.a]\ndomain=a.example\nusername=ann\n";

// The defaults describe a plain wired connection. They apply to offline paths too, which is why
// path(false) reads "Offline (Ethernet)" whatever was in use before.
NetworkPath path(bool satisfied, NetworkInterfaceKind kind = NetworkInterfaceKind::ethernet, bool expensive = false)
{
	NetworkPath p;
	p.satisfied = satisfied;
	p.kind = kind;
	p.expensive = expensive;
	return p;
}

// The name server is fixed, so two snapshots differ by what the caller passes and by what a test
// changes afterwards.
SystemNetworkSnapshot snapshot(const std::string &interface, const std::string &router, const std::string &address)
{
	SystemNetworkSnapshot s;
	s.ipv4PrimaryInterface = interface;
	s.ipv4Router = router;
	s.dnsServers = {"192.0.2.53"};
	s.ipv4InterfaceAddresses = {interface + ": " + address};
	return s;
}

// Brings the state online on a wired path with a first snapshot, then clears the logs and commands
// so that tests see their own effects. Time moves only through the fake main queue and clock,
// which makes the delays exact.
class Network : public ::testing::Test {
protected:
	void SetUp() override
	{
		h.engine->setCommandHandler([this](const FakeSipEngine::Command &c) {
			if (c.name == "start" || c.name == "stop")
				h.calls->push_back("engine." + c.name);
			// Answers at once that no session is still ending, so a stack restart is not left
			// waiting for a reply.
			if (c.name == "requestTerminatingSessionCount")
				h.engine->resolveTerminatingSessionCount(0);
		});
		h.start(std::string(kLine));
		h.main->drain();
		// Collects announcements in the order in which they would be spoken.
		h.state->callAnnouncementPoster = [this](const std::string &text) { spoken.push_back(text); };
		sendPath(path(true));
		// The first snapshot has no predecessor, so there is nothing to compare it with.
		sendSnapshot(snapshot("eth0", "10.0.0.1", "10.0.0.5"), std::nullopt);
		h.main->advance(5s); // past any recovery of the start
		h.log->lines.clear();
		h.engine->clearCommands();
	}
	// Calls the monitor's callback as the platform would, then drains, because the state handles
	// the update on the main queue.
	void sendPath(const NetworkPath &p)
	{
		ASSERT_TRUE(h.network->path);
		h.network->path(p);
		h.main->drain();
	}
	void sendSnapshot(const SystemNetworkSnapshot &next, std::optional<SystemNetworkSnapshot> previous,
		std::vector<std::string> keys = {})
	{
		ASSERT_TRUE(h.network->system);
		h.network->system(next, previous, keys);
		h.main->drain();
	}
	// Takes a copy of the list, appends a call on line "a" and sets the whole list again, so the
	// usual observers run.
	void addCall(int id, CallState state = CallState::confirmed, CallDirection direction = CallDirection::outgoing)
	{
		auto list = h.state->callList();
		list.push_back(ActiveCall(id, std::string("a"), direction, "sip:x@a.example", std::nullopt,
			std::nullopt, state, true, false, false, std::nullopt, false));
		h.state->setCalls(list);
	}
	// Returns the matching log lines in order. The prefix also catches deferral lines, so a
	// deferred recovery yields two entries: the deferral and the run.
	std::vector<std::string> recoveries() const
	{
		std::vector<std::string> out;
		for (const auto &l : h.log->lines)
			if (l.starts_with("Network recovery"))
				out.push_back(l);
		return out;
	}
	StateHarness h;
	std::vector<std::string> spoken;
};

TEST_F(Network, PathUpdatesPublishTheStateAndTheSummary)
{
	sendPath(path(true, NetworkInterfaceKind::wifi));
	EXPECT_EQ(h.state->networkPathSummary.get(), "Online (Wi\u2011Fi)");
	EXPECT_TRUE(h.log->has("Network interface changed (Ethernet -> Wi\u2011Fi); reconnecting"));
	// A recovery waits 600 ms after the request; before that the engine has been told nothing.
	h.main->advance(600ms);
	EXPECT_THAT(recoveries(), ElementsAre("Network recovery (path-interface-change:Ethernet->Wi\u2011Fi) "
					      "mode=reset-transports calls=0 reinvite=no dns_mode=system"));
	// Asserted because the next line reads the arguments of that command.
	ASSERT_EQ(h.engine->commandCount("resetTransports"), 1u);
	// There is no call to move, so no re-INVITE is asked for.
	EXPECT_EQ(h.engine->lastCommand("resetTransports")->args["reinviteCalls"], false);

	sendPath(path(true, NetworkInterfaceKind::cellular, true));
	EXPECT_EQ(h.state->networkPathSummary.get(), "Online (Cellular, expensive)");
	EXPECT_TRUE(h.log->has("Network interface changed (Wi\u2011Fi -> Cellular-expensive); reconnecting"));

	sendPath(path(false));
	EXPECT_FALSE(h.state->networkIsOnline.get());
	EXPECT_EQ(h.state->networkPathSummary.get(), "Offline (Ethernet)");
	EXPECT_EQ(h.state->registrationStatus.get(), "Offline");
	EXPECT_TRUE(h.log->has("Network path update: Offline (Ethernet)"));
}

// Each request replaces the waiting one and starts the 600 ms again. Requests at 0, 200 and 400 ms
// therefore give one run at 1000 ms, with the reason and mode of the last.
TEST_F(Network, ABurstOfRequestsGivesOneRecoveryWithTheLastReason)
{
	h.state->scheduleSystemNetworkRecovery("one", SystemNetworkRecoveryMode::resetTransports);
	h.main->advance(200ms);
	h.state->scheduleSystemNetworkRecovery("two", SystemNetworkRecoveryMode::resetTransports);
	h.main->advance(200ms);
	h.state->scheduleSystemNetworkRecovery("three", SystemNetworkRecoveryMode::restartSipStack);
	// Time is now 999 ms, one short of the due moment.
	h.main->advance(599ms);
	EXPECT_TRUE(recoveries().empty());
	h.main->advance(1ms);
	EXPECT_THAT(recoveries(),
		ElementsAre("Network recovery (three) mode=restart-sip-stack calls=0 reinvite=no dns_mode=system"));
	EXPECT_TRUE(h.log->has("Forced SIP stack restart (network-recovery:three)"));
}

// The first recovery runs at 600 ms. The second falls due at 1200 ms but may not run before 2600
// ms, which is the deferral of 1.40 s in the log.
TEST_F(Network, RecoveriesKeepTwoSecondsApartOnTheMonotonicClock)
{
	h.state->scheduleSystemNetworkRecovery("first", SystemNetworkRecoveryMode::resetTransports);
	h.main->advance(600ms);
	h.state->scheduleSystemNetworkRecovery("second", SystemNetworkRecoveryMode::resetTransports);
	// A wall-clock step backwards (an NTP correction) changes nothing.
	h.clock->setWall(h.clock->wallNow() - std::chrono::hours(2));
	// The second request's own delay ends here; instead of running, it is put off to the end of
	// the two-second gap.
	h.main->advance(600ms);
	EXPECT_TRUE(
		h.log->has("Network recovery deferred 1.40 s to the end of its window (second) mode=reset-transports"));
	// Stops one millisecond before that end, to show that the gap is kept in full.
	h.main->advance(1399ms);
	EXPECT_EQ(recoveries().size(), 2u) << "the first and the deferral line";
	h.main->advance(1ms);
	EXPECT_EQ(recoveries().back(),
		"Network recovery (second) mode=reset-transports calls=0 reinvite=no dns_mode=system");
}

// A restart would cut off calls, so with a call up it is turned into a transport reset with a
// re-INVITE. Custom name servers are handed to the engine in addition to the reload.
TEST_F(Network, RecoveryModes)
{
	struct Case {
		const char *name;
		SystemNetworkRecoveryMode mode;
		int calls;
		SipDNSMode dns;
		std::string line;
		bool restarts;
	};
	const Case cases[] = {
		{"restart without calls", SystemNetworkRecoveryMode::restartSipStack, 0, SipDNSMode::system,
			"Network recovery (r) mode=restart-sip-stack calls=0 reinvite=no dns_mode=system", true},
		{"restart downgraded by a call", SystemNetworkRecoveryMode::restartSipStack, 1, SipDNSMode::system,
			"Network recovery (r) mode=reset-transports calls=1 reinvite=yes dns_mode=system", false},
		{"custom name servers", SystemNetworkRecoveryMode::resetTransports, 0, SipDNSMode::custom,
			"Network recovery (r) mode=reset-transports calls=0 reinvite=no dns_mode=custom", false},
	};
	for (const Case &c : cases) {
		// Rows share one state, so the calls of the row before are removed first.
		h.state->setCalls({});
		for (int i = 1; i <= c.calls; ++i)
			addCall(i);
		auto s = h.state->settings.get();
		s.sipSettings.dnsMode = c.dns;
		s.sipSettings.dnsServers = "192.0.2.1";
		h.state->settings.set(s);
		h.log->lines.clear();
		h.engine->clearCommands();
		// Steps beyond the two-second gap, or this row's recovery would be deferred because of the
		// row before.
		h.main->advance(3s);
		// Called directly, without the 600 ms delay, so the effects can be checked at once.
		h.state->runSystemNetworkRecovery("r", c.mode);
		EXPECT_THAT(recoveries(), ElementsAre(c.line)) << c.name;
		EXPECT_EQ(h.engine->commandCount("reloadNameservers"), 1u) << c.name;
		EXPECT_EQ(h.engine->commandCount("setCustomNameservers"), c.dns == SipDNSMode::custom ? 1u : 0u)
			<< c.name;
		EXPECT_EQ(h.engine->commandCount("stop"), c.restarts ? 1u : 0u) << c.name;
		EXPECT_EQ(h.engine->commandCount("resetTransports"), c.restarts ? 0u : 1u) << c.name;
	}
	// A failed transport reset falls back to a registration attempt.
	h.engine->resolve(h.engine->pending().back().id, SipEngineCommandResult::failed(70));
	// The answer is handled on the main queue, so the fallback shows after the drain.
	h.main->drain();
	EXPECT_TRUE(h.log->hasPrefix("Network transport reset failed; requesting safe per-account recovery (r)"))
		<< ::testing::PrintToString(h.log->lines);
}

// A line the engine refused at the start (offline, its first REGISTER could
// not leave) is not in the SIP stack: once the network is back and the
// transports are reset, a registration attempt adds it.
class NetworkRefusedLine : public Network {
protected:
	void SetUp() override
	{
		// Queued before the base setup, because the line is registered during the start made
		// there.
		h.engine->queueRegisterResult(std::nullopt);
		Network::SetUp();
	}
};

TEST_F(NetworkRefusedLine, IsAddedAgainAfterTheRecovery)
{
	// Confirms the starting point: without the refusal the rest of the test would prove nothing.
	ASSERT_FALSE(h.state->engineAccIdByAccountId.contains("a"));
	// Going offline and back is what asks for the recovery, with the reason "path-online".
	sendPath(path(false));
	sendPath(path(true));
	h.main->advance(600ms);
	ASSERT_EQ(h.engine->commandCount("resetTransports"), 1u);
	// Counted before the reset is answered, because the registration is meant to follow that
	// answer.
	const auto registers = h.engine->commandCount("registerAccount");
	h.engine->resolve(h.engine->pending().back().id, SipEngineCommandResult::success());
	h.main->drain();
	EXPECT_TRUE(h.log->hasPrefix("Network recovery: 1 line(s) not in the SIP stack; registering (path-online)"))
		<< ::testing::PrintToString(h.log->lines);
	EXPECT_EQ(h.engine->commandCount("registerAccount"), registers + 1);
	EXPECT_TRUE(h.state->engineAccIdByAccountId.contains("a"));

	// With the line in the stack, the next recovery only resets.
	h.log->lines.clear();
	// Keeps clear of the gap after the recovery above.
	h.main->advance(3s);
	h.state->runSystemNetworkRecovery("r", SystemNetworkRecoveryMode::resetTransports);
	h.engine->resolve(h.engine->pending().back().id, SipEngineCommandResult::success());
	h.main->drain();
	// The colon matters: it picks the message about lines missing from the stack and leaves out
	// the "Network recovery (r)" line that is expected here.
	EXPECT_FALSE(h.log->hasPrefix("Network recovery: ")) << ::testing::PrintToString(h.log->lines);
	EXPECT_EQ(h.engine->commandCount("registerAccount"), registers + 1);
}

TEST_F(Network, OfflineParksTheRecoveryUntilThePathReturns)
{
	sendPath(path(false));
	h.state->scheduleSystemNetworkRecovery("system:if eth0->?", SystemNetworkRecoveryMode::restartSipStack);
	// The delay runs out while offline, so the recovery is parked instead of run.
	h.main->advance(600ms);
	EXPECT_TRUE(h.log->has("Network recovery deferred until online (system:if eth0->?) mode=restart-sip-stack"));
	EXPECT_EQ(h.engine->commandCount("reloadNameservers"), 0u) << "offline, the engine is not touched";
	// The return takes up the parked request: it is scheduled anew with its own mode, and
	// "path-online:" is put before its reason.
	sendPath(path(true));
	EXPECT_FALSE(h.state->network.pendingSystemNetworkRecoveryAfterOnline);
	h.main->advance(600ms);
	EXPECT_THAT(recoveries().back(), ::testing::StartsWith("Network recovery (path-online:system:if eth0->?) "
							       "mode=restart-sip-stack"));
}

TEST_F(Network, NothingToRecoverOrNetroam)
{
	// No line configured and no call: dropped.
	auto s = h.state->settings.get();
	auto lines = h.state->accounts.get();
	for (auto &l : lines)
		l.enabled = false;
	h.state->accounts.set(lines);
	h.state->scheduleSystemNetworkRecovery("x", SystemNetworkRecoveryMode::resetTransports);
	// With every line disabled and no call there is nothing to recover, so not even the timer is
	// started.
	EXPECT_FALSE(h.state->network.systemNetworkRecoveryWorkItem.active());

	// With netroam the engine roams by itself: the monitor stops, a pending
	// recovery does nothing, and a return of the path only reconnects.
	h.state->accounts.set(h.state->accounts.get());
	// A call is up now, so a recovery has something to act on even though the lines are disabled.
	addCall(1);
	h.state->scheduleSystemNetworkRecovery("x", SystemNetworkRecoveryMode::resetTransports);
	s.sipSettings.roamingStrategy = SipNetworkRoamingStrategy::netroam;
	h.state->settings.set(s);
	ASSERT_TRUE(h.state->network.systemNetworkMonitor);
	ASSERT_EQ(h.state->setting<&AppSettings::sipSettings>().roamingStrategy, SipNetworkRoamingStrategy::netroam);
	// Reads the strategy from the settings, so it has to follow their change.
	h.state->setSystemNetworkMonitorRunning("network-settings");
	EXPECT_TRUE(h.called("network.stopSystemNetwork"));
	EXPECT_TRUE(h.log->has("System network monitor stopped (network-settings)"))
		<< ::testing::PrintToString(h.log->lines);
	// Well past the 600 ms delay: the request made before the switch to netroam must not run any
	// more.
	h.main->advance(1s);
	EXPECT_TRUE(recoveries().empty());
	sendPath(path(false));
	sendPath(path(true));
	EXPECT_TRUE(h.log->has("Reconnect requested (network-online)"));
	// The single reload belongs to the reconnect; a recovery in addition would have made it two.
	EXPECT_EQ(h.engine->commandCount("reloadNameservers"), 1u);
}

TEST_F(Network, SnapshotsAskForTheRightRecovery)
{
	const auto base = snapshot("eth0", "10.0.0.1", "10.0.0.5");
	// Unchanged signature: nothing logged.
	auto search = base;
	// Search domains are not among the values that are compared, so this change alone must pass
	// unnoticed.
	search.dnsSearchDomains = {"corp"};
	sendSnapshot(search, base);
	EXPECT_TRUE(h.log->lines.empty());

	// A new router: a transport reset.
	sendSnapshot(snapshot("eth0", "10.0.0.254", "10.0.0.5"), base, {"route"});
	EXPECT_TRUE(h.log->has("System network changed: router4 10.0.0.1->10.0.0.254 keys=route"));
	h.main->advance(600ms);
	EXPECT_THAT(recoveries(), ElementsAre("Network recovery (system:router4 10.0.0.1->10.0.0.254) "
					      "mode=reset-transports calls=0 reinvite=no dns_mode=system"));

	// Onto a tunnel with no call: a forced restart.
	auto tunnel = snapshot("wg0", "", "10.8.0.2");
	// A missing router is not the same as an empty text, and the helper always sets one.
	tunnel.ipv4Router.reset();
	tunnel.primaryInterfaceIsVPN = true;
	// Leaves the two-second gap after the router's recovery behind.
	h.main->advance(3s);
	sendSnapshot(tunnel, snapshot("eth0", "10.0.0.254", "10.0.0.5"));
	h.main->advance(600ms);
	EXPECT_TRUE(h.log->hasPrefix("Network recovery (system:if eth0->wg0") &&
		    recoveries().back().find("mode=restart-sip-stack") != std::string::npos);

	// Name servers: a light recovery without calls, a reload with one.
	h.main->advance(3s);
	h.engine->clearCommands();
	auto dns = tunnel;
	// Everything else stays as it was, so the recovery is put down to name servers and its reason
	// starts with "system-dns:".
	dns.dnsServers = {"192.0.2.99"};
	sendSnapshot(dns, tunnel);
	h.main->advance(600ms);
	EXPECT_TRUE(h.log->hasPrefix("Network recovery (system-dns:dns 192.0.2.53->192.0.2.99)"));
	addCall(1);
	h.engine->clearCommands();
	auto dns2 = dns;
	dns2.dnsServers = {"192.0.2.100"};
	sendSnapshot(dns2, dns);
	// Checked without moving the clock: during a call the reload happens at once, and no recovery
	// is scheduled that would disturb it.
	EXPECT_EQ(h.engine->commandCount("reloadNameservers"), 1u);
	EXPECT_FALSE(h.state->network.systemNetworkRecoveryWorkItem.active());
}

// The call is marked at once, but the announcement waits 1.5 seconds so that a short gap is not
// spoken. Without a network for a minute, the call is given up.
TEST_F(Network, OutageAnnouncesReconnectingThenEndsTheCallAfterAMinute)
{
	addCall(1);
	sendPath(path(false));
	EXPECT_TRUE(h.state->call(1)->reconnecting);
	EXPECT_TRUE(spoken.empty());
	h.main->advance(1500ms);
	EXPECT_THAT(spoken, ElementsAre("Reconnecting"));
	EXPECT_TRUE(h.log->has("Call network announcement: Reconnecting"));
	// A wall-clock jump forwards does not end the call early.
	h.clock->setWall(h.clock->wallNow() + std::chrono::hours(1));
	// The outage has now lasted 58.5 seconds by the monotonic clock, although the wall clock says
	// more than an hour.
	h.main->advance(57s);
	EXPECT_TRUE(h.state->hasCall(1));
	// At 60.5 seconds the limit has passed.
	h.main->advance(2s);
	EXPECT_THAT(spoken, ElementsAre("Reconnecting", "Call lost"));
	EXPECT_TRUE(h.log->has("Call 1 lost: no network, or the call could not be moved"));
	EXPECT_FALSE(h.state->hasCall(1)) << "ended with reason network-lost";
	// With no call left to watch, the periodic tick must stop as well.
	EXPECT_FALSE(h.state->reconnectTickTimer.active());
}

TEST_F(Network, TheEngineMovingTheCallEndsTheEpisode)
{
	addCall(1);
	// The path stays online; the engine's own report is enough to start the episode.
	h.deliver(sip_event::callNetwork{1, SipCallNetworkPhase::moving, 0});
	EXPECT_TRUE(h.state->call(1)->reconnecting);
	// Long enough for "Reconnecting" to be spoken, so the end of the episode is announced too.
	h.main->advance(1500ms);
	h.deliver(sip_event::callNetwork{1, SipCallNetworkPhase::moved, 0});
	EXPECT_FALSE(h.state->call(1)->reconnecting);
	EXPECT_THAT(spoken, ElementsAre("Reconnecting", "Reconnected"));
	EXPECT_FALSE(h.state->reconnectTickTimer.active());
}

// The text depends on what the user knows: an unanswered incoming call is missed, an answered or
// outgoing one is lost, and one that the user has ended needs no word.
TEST_F(Network, AddressLostBeforeTheCallWasEstablished)
{
	struct Case {
		const char *name;
		CallDirection direction;
		// Answered by the user while the call itself is still ringing, which is the short time
		// between the answer and the established call.
		bool answered;
		bool userEnded;
		std::string line;
		std::vector<std::string> spoken;
	};
	const Case cases[] = {
		{"ringing incoming", CallDirection::incoming, false, false,
			"Call 5 lost its local address before an answer; the engine ended it",
			{"Missed call: the network changed"}},
		{"ringing outgoing", CallDirection::outgoing, false, false,
			"Call 5 lost its local address before an answer; the engine ended it",
			{"Call lost: the network changed"}},
		{"answered incoming", CallDirection::incoming, true, false,
			"Call 5 lost its local address after its answer; the engine ended it",
			{"Call lost: the network changed"}},
		{"ended by the user", CallDirection::outgoing, false, true,
			"Call 5 lost its local address after the user ended it; the user's end stands", {}},
	};
	for (const Case &c : cases) {
		h.state->setCalls({});
		// Forgets the calls already reported; each row uses id 5 again and would otherwise count
		// as a second report.
		h.state->addressLostCallEnds = AddressLostCallEnds{};
		h.state->callBook().userAnswered.clear();
		h.state->callBook().userEnded.clear();
		spoken.clear();
		h.log->lines.clear();
		addCall(5, CallState::ringing, c.direction);
		if (c.answered)
			h.state->callBook().userAnswered.insert(5);
		if (c.userEnded)
			h.state->callBook().userEnded.insert(5);
		h.state->noteCallLostLocalAddress(5);
		EXPECT_TRUE(h.log->has(c.line)) << c.name;
		EXPECT_EQ(spoken, c.spoken) << c.name;
		// The same loss may be reported twice, and the user must hear of it once.
		h.state->noteCallLostLocalAddress(5);
		EXPECT_EQ(spoken, c.spoken) << c.name << ": a second report says nothing more";
	}
	// An established call is the reconnect tracker's.
	addCall(6);
	h.log->lines.clear();
	h.state->noteCallLostLocalAddress(6);
	EXPECT_TRUE(h.log->lines.empty());
}

class OfflineCall : public Network {
protected:
	// The path goes down before the number is dialled, so the request is parked instead of being
	// sent to the engine.
	void requestOffline(const std::string &target)
	{
		sendPath(path(false));
		h.state->dialString.set(target);
		h.state->requestCall();
	}
};

TEST_F(OfflineCall, WaitsForTheNetworkAndIsPlacedWhenItReturns)
{
	h.mapAccount(7, "a");
	requestOffline("sip:bob@a.example");
	ASSERT_TRUE(h.state->pendingDial);
	EXPECT_EQ(h.state->callWaitingForNetwork.get(), "sip:bob@a.example");
	EXPECT_EQ(h.engine->commandCount("makeCall"), 0u);
	// Half of the 60 seconds that a parked call may wait.
	h.main->advance(30s);
	sendPath(path(true));
	// The line registers again through the recovery; its success places the call.
	h.main->advance(600ms);
	h.deliver(sip_event::registration{7, 200, "OK"});
	h.registered("a");
	h.deliver(sip_event::registration{7, 200, "OK"});
	// Success is reported twice above, but the parked call is placed once.
	EXPECT_EQ(h.engine->commandCount("makeCall"), 1u);
	EXPECT_FALSE(h.state->callWaitingForNetwork.get());
	// Goes beyond the original deadline, which would now report a failure if it were still armed.
	h.main->advance(60s);
	EXPECT_EQ(h.state->profileError.get(), std::nullopt) << "the deadline died with the wait";
}

// The line's first REGISTER could not leave (offline at the start): the
// engine refused the line, and the held route refuses it again until a
// transport reset lifts the hold. Back online, the parked call's line is
// registered after the recovery's reset, and the call is placed.
class OfflineCallOnARefusedLine : public OfflineCall {
protected:
	void SetUp() override
	{
		// Must come before the base setup, whose start uses up this refusal.
		h.engine->queueRegisterResult(std::nullopt);
		OfflineCall::SetUp();
	}
};

TEST_F(OfflineCallOnARefusedLine, ItsLineRegistersAfterTheRecoveryLiftsTheHold)
{
	ASSERT_FALSE(h.state->engineAccIdByAccountId.contains("a"));
	requestOffline("sip:bob@a.example");
	// A second refusal lies ready for a REGISTER sent too early. The handler below removes it when
	// the transports are reset, as the lifted hold would.
	h.engine->queueRegisterResult(std::nullopt);
	// Replaces the handler installed by the base setup.
	h.engine->setCommandHandler([this](const FakeSipEngine::Command &c) {
		if (c.name == "resetTransports")
			h.engine->clearRegisterResults();
	});
	// The baseline for both checks: none more when the path returns, one more after the reset.
	const auto registers = h.engine->commandCount("registerAccount");
	sendPath(path(true));
	EXPECT_EQ(h.engine->commandCount("registerAccount"), registers) << "before the recovery's reset";
	ASSERT_TRUE(h.state->pendingDial) << ::testing::PrintToString(h.log->lines);

	h.main->advance(600ms);
	ASSERT_EQ(h.engine->commandCount("resetTransports"), 1u);
	// Until this answer arrives the call's line has to wait; the answer is what releases it.
	h.engine->resolve("resetTransports", SipEngineCommandResult::success());
	h.main->drain();
	EXPECT_EQ(h.engine->commandCount("registerAccount"), registers + 1) << "the call's request adds the line";
	EXPECT_TRUE(h.log->hasPrefix("Selected-account registration requested "))
		<< ::testing::PrintToString(h.log->lines);
	ASSERT_TRUE(h.state->engineAccIdByAccountId.contains("a"));
	// The line was added just now, so the engine's number for it is looked up instead of assumed.
	const int accId = h.state->engineAccIdByAccountId.at("a");
	h.registered("a");
	h.deliver(sip_event::registration{accId, 200, "OK"});
	EXPECT_EQ(h.engine->commandCount("makeCall"), 1u) << ::testing::PrintToString(h.log->lines);
	EXPECT_FALSE(h.state->callWaitingForNetwork.get());
}

// A recovery's transport reset that began before the network went away
// answers only after it came back, done or failed. The parked call's line
// still waits for the reset of the recovery that follows the return: a
// REGISTER sent before it would leave on the transports that reset is about
// to tear down.
class OfflineCallAndAnOldReset : public OfflineCall, public ::testing::WithParamInterface<SipEngineCommandResult> {};

// The order under test is: reset sent, network lost, call parked, network back, old reset
// answered. That answer, good or bad, must not be taken for the one the parked call waits for.
TEST_P(OfflineCallAndAnOldReset, ItsLineWaitsForTheResetOfTheRecoveryAfterTheReturn)
{
	const std::string answer = GetParam().succeeded() ? "old reset done" : "old reset failed";
	h.mapAccount(7, "a");
	auto requested = [this] { return h.log->hasPrefix("Selected-account registration requested "); };
	sendPath(path(true, NetworkInterfaceKind::wifi));
	// Sends the first reset and leaves it unanswered while the network goes away.
	h.main->advance(600ms);
	ASSERT_EQ(h.engine->commandCount("resetTransports"), 1u) << "the recovery of the interface change";
	requestOffline("sip:bob@a.example");
	ASSERT_TRUE(h.state->pendingDial);
	sendPath(path(true, NetworkInterfaceKind::wifi));
	// The recovery that follows the return is scheduled but has not run, so no second reset exists
	// yet.
	ASSERT_TRUE(h.state->network.systemNetworkRecoveryWorkItem.active());

	h.engine->resolve("resetTransports", GetParam());
	h.main->drain();
	EXPECT_FALSE(requested()) << answer << ": released by the reset begun before the return\n"
				  << ::testing::PrintToString(h.log->lines);
	EXPECT_EQ(h.engine->commandCount("refreshAccountRegistrationRouteForCall"), 0u) << answer;

	// Covers both the 600 ms delay and what is left of the two-second gap after the first
	// recovery, which may put the second one off.
	h.main->advance(2s);
	ASSERT_EQ(h.engine->commandCount("resetTransports"), 2u) << answer << ::testing::PrintToString(h.log->lines);
	EXPECT_FALSE(requested()) << answer << ": before the recovery's reset answered";
	// This is the reset begun after the return, so its answer may release the line.
	h.engine->resolve("resetTransports", SipEngineCommandResult::success());
	h.main->drain();
	EXPECT_TRUE(requested()) << answer << ::testing::PrintToString(h.log->lines);
	h.registered("a");
	h.deliver(sip_event::registration{7, 200, "OK"});
	EXPECT_EQ(h.engine->commandCount("makeCall"), 1u) << answer << ::testing::PrintToString(h.log->lines);
}

// Runs the same sequence with a successful and a failed answer to the old reset.
INSTANTIATE_TEST_SUITE_P(DoneOrFailed, OfflineCallAndAnOldReset,
	::testing::Values(SipEngineCommandResult::success(), SipEngineCommandResult::failed(35)));

// With netroam the application's own reconnect resets the transports, and
// the parked call's line is asked for after it, on the engine's one queue.
TEST_F(OfflineCall, WithNetroamItsLineIsAskedForAfterTheReconnectsReset)
{
	h.mapAccount(7, "a");
	auto s = h.state->settings.get();
	s.sipSettings.roamingStrategy = SipNetworkRoamingStrategy::netroam;
	h.state->settings.set(s);
	requestOffline("sip:bob@a.example");
	// Leaves the commands that the return of the path causes, so the positions below belong to it.
	h.engine->clearCommands();
	sendPath(path(true));
	const auto names = h.engine->commandNames();
	// Finds the first occurrence of each command; their positions in the list give the order of
	// sending.
	const auto reset = std::find(names.begin(), names.end(), "resetTransports");
	const auto line = std::find(names.begin(), names.end(), "refreshAccountRegistrationRouteForCall");
	// Both must be found first, because comparing positions with the end of the list would mean
	// nothing.
	ASSERT_NE(reset, names.end()) << ::testing::PrintToString(names);
	ASSERT_NE(line, names.end()) << ::testing::PrintToString(names);
	EXPECT_LT(reset - names.begin(), line - names.begin()) << ::testing::PrintToString(names);
}

// The wait lasts 60 seconds on the monotonic clock. When it ends, the parked call is dropped, an
// error is shown, the target returns to the dial field for another try, and the failure is
// journaled.
TEST_F(OfflineCall, FailsAtTheDeadlineAndGivesTheTargetBack)
{
	requestOffline("sip:bob@a.example");
	h.clock->setWall(h.clock->wallNow() + std::chrono::hours(3)); // the wall clock plays no part
	// One second before the limit the call must still be waiting.
	h.main->advance(59s);
	EXPECT_TRUE(h.state->pendingDial);
	h.main->advance(1s);
	EXPECT_FALSE(h.state->pendingDial);
	EXPECT_FALSE(h.state->callWaitingForNetwork.get());
	EXPECT_EQ(h.state->profileError.get(), "Call not placed: no network within 60 seconds");
	EXPECT_EQ(h.state->dialString.get(), "sip:bob@a.example");
	EXPECT_EQ(h.journal->ofKind(CallJournalEventKind::callState).size(), 1u) << "journaled as failed";
}

TEST_F(OfflineCall, CanBeCancelled)
{
	requestOffline("sip:bob@a.example");
	// Ends the wait as the deadline does, with another message; the target comes back here as
	// well.
	h.state->cancelCallWaitingForNetwork();
	EXPECT_FALSE(h.state->pendingDial);
	EXPECT_EQ(h.state->profileError.get(), "Call cancelled");
	EXPECT_EQ(h.state->dialString.get(), "sip:bob@a.example");
}

// A STUN server of no use: the engine's warning reaches the state once, in
// words; log lines come only while a STUN server is set; a network save or a
// new engine clears it.
TEST(StunWarningState, EngineWarningIsKeptOnceUntilTheSettingsOrTheEngineChange)
{
	StateHarness h;
	// The STUN server is set before the start, so the engine is asked for its log lines from the
	// beginning.
	h.start("[sip]\nstun=stun.example.net:3478\n" + std::string(kLine));
	h.main->drain();
	// Gives the newest forwarding command as text, or "none" if there was not one, so that a
	// missing command fails the comparison instead of reading an empty list.
	auto forwarding = [&] {
		const auto c = h.engine->commands("setLogForwardingToUI");
		return c.empty() ? std::string("none") : c.back().text();
	};
	EXPECT_EQ(forwarding(), R"(setLogForwardingToUI {"enabled":true})");
	int published = 0;
	auto watch = h.state->recentTransportEvents.subscribe([&](const auto &) { ++published; });
	// Discards a call that subscribing itself may have made, so the count starts with the events
	// below.
	published = 0;

	const std::string warning = "stun: no mapped address from STUN server stun.example.net after 1000 ms "
				    "(Connection timed out [110]); the call uses its local address";
	h.deliver(sip_event::log{"call: connecting to sip:bob@a.example"});
	// An ordinary log line must not be taken for a warning.
	EXPECT_FALSE(stunWarning(h.state->recentTransportEvents.get()));
	for (int call = 0; call < 3; ++call)
		h.deliver(sip_event::log{warning});
	EXPECT_EQ(stunWarning(h.state->recentTransportEvents.get()),
		"The STUN server stun.example.net did not answer. Calls use this computer's local address, so "
		"people outside your network may not hear you.");
	// Three identical warnings publish the list once, so calls that repeat the problem do not keep
	// waking its observers.
	EXPECT_EQ(published, 1) << "one warning for many calls";

	// Saving the network settings without a STUN server: no warning, no log lines.
	auto s = h.state->settings.get();
	s.sipSettings.stunServer = "";
	h.state->settings.set(s);
	// Saving applies the changed server: it clears the kept warning and switches the forwarding
	// off.
	h.state->saveNetworkSettings();
	h.main->drain();
	EXPECT_FALSE(stunWarning(h.state->recentTransportEvents.get()));
	EXPECT_EQ(forwarding(), R"(setLogForwardingToUI {"enabled":false})");

	// A new engine starts without the last one's warning.
	h.deliver(sip_event::log{warning});
	// Makes sure that there is a warning to lose, or the last check would pass for nothing.
	ASSERT_TRUE(stunWarning(h.state->recentTransportEvents.get()));
	// The engine is stopped first so that startSipStack really starts a new one.
	h.engine->stop();
	h.state->startSipStack();
	ASSERT_TRUE(h.engine->isStarted());
	h.main->drain();
	EXPECT_FALSE(stunWarning(h.state->recentTransportEvents.get()));
}

} // namespace
} // namespace rovuzo
