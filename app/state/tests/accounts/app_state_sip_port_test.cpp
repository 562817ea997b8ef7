// A SIP port the stack cannot open: the words every line shows, the
// registration attempt's time-out that keeps them, and the line registering
// once the engine reports the port free; a port the running stack lacks on
// one address, named by the line that cannot register until the port is
// free again; against the fake engine.
#include "fake_app_services.h"

#include <rovuzo/app/accounts/sip_port_rules.h>
#include <rovuzo/app/windows/status_rules.h>
#include <rovuzo/app/windows/status_window_rules.h>

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

using namespace std::chrono_literals;
using testing_support::StateHarness;

TEST(SipPortRules, WordsNameThePortAndTheTransport)
{
	const struct {
		SipPortUnavailable port;
		const char *words;
	} cases[] = {
		{{"UDP", 5060, "0.0.0.0", kSipPortInUseError},
			"SIP port 5060 (UDP) is in use by another program; Rovuzo keeps trying"},
		{{"TCP", 5080, "", kSipPortInUseError},
			"SIP port 5080 (TCP) is in use by another program; Rovuzo keeps trying"},
		{{"TLS", 81, "", kSipPortNotPermittedError},
			"Rovuzo may not open SIP port 81 (TLS); choose another port in Settings, Network"},
		{{"UDP", 5060, "", 22}, "SIP port 5060 (UDP) cannot be opened (error 22); Rovuzo keeps trying"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(sipPortUnavailableWords(c.port), c.words) << c.port.transport << " " << c.port.port;
}

const std::string kLines = "[accounts]\norder=a,b\nselected=a\n[account.a]\ndomain=a.example\nusername=ann\n"
			   "[account.b]\ndomain=b.example\nusername=bob\n";
const std::string kWords = "SIP port 5060 (UDP) is in use by another program; Rovuzo keeps trying";
const SipPortUnavailable kPort{"UDP", 5060, "0.0.0.0", kSipPortInUseError};

class SipPortUnavailableState : public ::testing::Test {
protected:
	// Every start fails on the port while `taken`, as the engine reports it.
	void SetUp() override
	{
		h.engine->setCommandHandler([this](const FakeSipEngine::Command &c) {
			if (c.name != "start" || !taken)
				return;
			h.engine->stop();
			h.engine->post(SipEvent(sipPortReport(kPort)));
		});
		h.start(kLines);
		settle();
	}
	void settle()
	{
		h.engine->deliverEvents();
		h.main->drain();
	}
	std::size_t starts() const { return h.engine->commandCount("start"); }
	std::string statusWindowText(const std::string &line) const
	{
		const auto registrations = h.state->registrationByAccountId.get();
		auto it = registrations.find(line);
		return accountStatusText(
			it == registrations.end() ? std::nullopt : std::optional(it->second), std::nullopt);
	}
	bool taken = true;
	StateHarness h;
};

TEST_F(SipPortUnavailableState, EveryLineSaysWhichPortIsTakenUntilItIsFree)
{
	const std::size_t atStartUp = starts();
	ASSERT_GE(atStartUp, 1u);
	EXPECT_FALSE(h.engine->isStarted());
	EXPECT_EQ(h.state->registrationStatus.get(), kWords);
	EXPECT_FALSE(h.state->registrationOK.get());
	for (const char *line : {"a", "b"})
		EXPECT_EQ(statusWindowText(line), kWords) << line;
	const auto registrations = h.state->registrationByAccountId.get();
	RegistrationInputs in{.registrations = &registrations};
	EXPECT_EQ(registrationPresentation(in, "b").text, kWords);
	EXPECT_TRUE(h.log->has("SIP port unavailable: " + kWords));

	// The attempt's time-out keeps the words: no recovery runs without a stack.
	h.main->advance(12s);
	settle();
	EXPECT_EQ(h.state->registrationStatus.get(), kWords);
	EXPECT_TRUE(h.log->has("Registration attempt timed out; the SIP stack waits for its port"));
	EXPECT_FALSE(h.log->has("Registration attempt timed out; native registration recovery remains active"));
	EXPECT_EQ(starts(), atStartUp) << "the engine tries the port, not the state";

	// The engine finds the port free: the stack starts and the lines register.
	taken = false;
	h.engine->post(SipEvent(sipPortReport(kPort, kSipPortFreeState)));
	settle();
	EXPECT_EQ(starts(), atStartUp + 1);
	EXPECT_TRUE(h.engine->isStarted());
	EXPECT_TRUE(h.log->has("SIP port free again: starting the SIP stack"));
	EXPECT_EQ(h.state->registrationStatus.get(), "Registering\u2026");
	ASSERT_TRUE(h.state->engineAccIdByAccountId.contains("a"));
	const int accId = h.state->engineAccIdByAccountId.at("a");
	h.deliver(SipEvent(sip_event::registration{accId, 200, "OK", SipFailureOrigin::serverResponse}));
	EXPECT_EQ(h.state->registrationStatus.get(), "Registered");
	EXPECT_NE(statusWindowText("a"), kWords);

	// A late report of a port free again starts nothing more.
	h.engine->post(SipEvent(sipPortReport(kPort, kSipPortFreeState)));
	settle();
	EXPECT_EQ(starts(), atStartUp + 1);
}

TEST(SipPortRules, WordsForALineTheRunningStackCannotRegister)
{
	const struct {
		SipPortUnavailable port;
		const char *words;
	} cases[] = {
		{{"UDP", 5060, "192.0.2.2", kSipPortInUseError},
			"SIP port 5060 (UDP) on 192.0.2.2 is in use by another program; Rovuzo keeps trying"},
		{{"TLS", 81, "", kSipPortNotPermittedError},
			"Rovuzo may not open SIP port 81 (TLS); choose another port in Settings, Network"},
		{{"TCP", 5060, "fd00::2", 22},
			"SIP port 5060 (TCP) on fd00::2 cannot be opened (error 22); Rovuzo keeps trying"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(sipPortUnavailableForLineWords(c.port), c.words) << c.port.transport << " " << c.port.port;
}

// The stack runs on the addresses where the port opened; line a's registrar
// needs the one where it is taken, and the engine does not take the line.
TEST(SipPortUnavailableForALine, OnlyTheLineTheEngineCouldNotTakeSaysWhichPortIsTaken)
{
	const SipPortUnavailable port{"UDP", 5060, "192.0.2.2", kSipPortInUseError};
	const std::string words = sipPortUnavailableForLineWords(port);
	StateHarness h;
	h.engine->queueRegisterResult(std::nullopt);
	h.engine->queueRegisterResult(7);
	h.engine->setCommandHandler([&](const FakeSipEngine::Command &c) {
		if (c.name == "registerAccount" && !c.args.contains("result"))
			h.engine->post(SipEvent(sipPortReport(port)));
	});
	h.start(kLines);
	h.engine->deliverEvents();
	h.main->drain();
	ASSERT_TRUE(h.engine->isStarted());
	ASSERT_FALSE(h.state->engineAccIdByAccountId.contains("a"));
	ASSERT_TRUE(h.state->engineAccIdByAccountId.contains("b"));

	const auto registrations = h.state->registrationByAccountId.get();
	ASSERT_TRUE(registrations.contains("a"));
	EXPECT_EQ(registrations.at("a").plainFailureText, std::optional(words));
	EXPECT_FALSE(registrations.contains("b") && registrations.at("b").plainFailureText);
	EXPECT_EQ(h.state->registrationStatus.get(), words);
	EXPECT_TRUE(h.log->has("SIP port unavailable: " + words));

	// The attempt's time-out keeps the words of the selected line.
	h.main->advance(12s);
	h.engine->deliverEvents();
	h.main->drain();
	EXPECT_EQ(h.state->registrationStatus.get(), words);
	EXPECT_TRUE(h.log->has("Registration attempt timed out; the line cannot use its SIP port"));
	EXPECT_FALSE(h.log->has("Registration attempt timed out; native registration recovery remains active"));
}

// Line a's registrar needs the address where the port is taken. The
// transport reset of a registration attempt opens the port once it is free,
// but re-registers only the lines in the stack: the line the engine refused
// for its port is handed over again after the reset, so one Reconnect
// registers it. While the port is still taken the reset leaves the line
// saying so.
TEST(SipPortUnavailableForALine, OneReconnectRegistersTheLineOnceThePortIsFree)
{
	const SipPortUnavailable port{"UDP", 5060, "192.0.2.2", kSipPortInUseError};
	const std::string words = sipPortUnavailableForLineWords(port);
	StateHarness h;
	// The engine's answers in turn: start-up (a, b); for each of two
	// Reconnects, a by its account sync before its reset and a after that
	// reset.
	for (std::optional<int> accId : {std::optional<int>(), std::optional(7), std::optional<int>(),
		     std::optional<int>(), std::optional<int>(), std::optional(9)})
		h.engine->queueRegisterResult(accId);
	h.engine->setCommandHandler([&](const FakeSipEngine::Command &c) {
		if (c.name == "registerAccount" && !c.args.contains("result"))
			h.engine->post(SipEvent(sipPortReport(port)));
	});
	const auto settle = [&] {
		h.engine->deliverEvents();
		h.main->drain();
	};
	const auto linesRegistered = [&] { return h.engine->commandCount("registerAccount"); };
	h.start(kLines);
	settle();
	ASSERT_EQ(linesRegistered(), 2u);
	ASSERT_FALSE(h.state->engineAccIdByAccountId.contains("a"));
	EXPECT_EQ(h.engine->pendingCount("resetTransports"), 0u) << "the start-up resets nothing";

	// The port is still taken.
	h.state->reconnect("menu", true);
	settle();
	ASSERT_EQ(h.engine->pendingCount("resetTransports"), 1u);
	h.engine->resolve("resetTransports", SipEngineCommandResult::success());
	settle();
	EXPECT_EQ(linesRegistered(), 4u) << "the line without its port is tried once after the reset";
	EXPECT_TRUE(h.log->has(
		"Registration transport reset: 1 line(s) without their SIP port; registering (reconnect:menu)"));
	EXPECT_FALSE(h.state->engineAccIdByAccountId.contains("a"));
	EXPECT_EQ(h.state->registrationStatus.get(), words);

	// The port is free: one Reconnect.
	h.state->reconnect("menu", true);
	settle();
	ASSERT_EQ(h.engine->pendingCount("resetTransports"), 1u);
	h.engine->resolve("resetTransports", SipEngineCommandResult::success());
	settle();
	ASSERT_TRUE(h.state->engineAccIdByAccountId.contains("a"));
	EXPECT_EQ(h.state->engineAccIdByAccountId.at("a"), 9);
	EXPECT_EQ(h.state->engineAccIdByAccountId.at("b"), 7);
	EXPECT_EQ(linesRegistered(), 6u);
	h.deliver(SipEvent(sip_event::registration{9, 200, "OK", SipFailureOrigin::serverResponse}));
	EXPECT_EQ(h.state->registrationStatus.get(), "Registered");
}

// The engine tries the port line a's registrar needs and reports it free:
// without a call the transports are reset, which opens the port, and the
// line is handed over after the reset. A call keeps the transports; the line
// is tried again, and is refused again until the engine finds the port free
// once more after the call. A line already in the stack starts nothing.
TEST(SipPortUnavailableForALine, ThePortFreeAgainRegistersTheLineWithoutAReconnect)
{
	const SipPortUnavailable port{"UDP", 5060, "192.0.2.2", kSipPortInUseError};
	const struct {
		const char *what;
		bool callLive;
	} cases[] = {{"no call", false}, {"a call", true}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		StateHarness h;
		// Start-up (a, b), a by the attempt's sync before its reset, and a
		// after that reset.
		for (std::optional<int> accId :
			{std::optional<int>(), std::optional(7), std::optional<int>(), std::optional(9)})
			h.engine->queueRegisterResult(accId);
		h.engine->setCommandHandler([&](const FakeSipEngine::Command &cmd) {
			if (cmd.name == "registerAccount" && !cmd.args.contains("result"))
				h.engine->post(SipEvent(sipPortReport(port)));
		});
		const auto settle = [&] {
			h.engine->deliverEvents();
			h.main->drain();
		};
		h.start(kLines);
		settle();
		ASSERT_FALSE(h.state->engineAccIdByAccountId.contains("a"));
		ASSERT_EQ(h.engine->commandCount("registerAccount"), 2u);
		if (c.callLive)
			h.state->setCalls({ActiveCall(4, CallDirection::incoming, "sip:x@x", CallState::confirmed, true,
				false, false, false)});
		h.log->lines.clear();

		h.engine->post(SipEvent(sipPortReport(port, kSipPortFreeState)));
		settle();
		settle(); // the refusal's report
		EXPECT_TRUE(h.log->has("SIP port free again: resetting the SIP transports"));
		EXPECT_EQ(h.engine->commandCount("registerAccount"), 3u) << "the attempt's sync tries the line";
		EXPECT_EQ(h.engine->commandCount("start"), 1u);
		if (c.callLive) {
			EXPECT_TRUE(h.log->has(
				"Registration attempt (sip-port-free) accounts=2 targets=2 reset_transports=no"));
			EXPECT_EQ(h.engine->pendingCount("resetTransports"), 0u);
			EXPECT_FALSE(h.state->engineAccIdByAccountId.contains("a"));
			EXPECT_EQ(h.state->registrationStatus.get(), sipPortUnavailableForLineWords(port));
			continue;
		}
		EXPECT_TRUE(h.log->has(
			"Registration attempt (sip-port-free) accounts=2 targets=2 reset_transports=requested"));
		ASSERT_EQ(h.engine->pendingCount("resetTransports"), 1u);
		h.engine->resolve("resetTransports", SipEngineCommandResult::success());
		settle();
		ASSERT_TRUE(h.state->engineAccIdByAccountId.contains("a"));
		EXPECT_EQ(h.state->engineAccIdByAccountId.at("a"), 9);
		h.deliver(SipEvent(sip_event::registration{9, 200, "OK", SipFailureOrigin::serverResponse}));
		EXPECT_EQ(h.state->registrationStatus.get(), "Registered");

		// A late report finds every line in the stack.
		h.engine->post(SipEvent(sipPortReport(port, kSipPortFreeState)));
		settle();
		EXPECT_EQ(h.engine->commandCount("resetTransports"), 1u);
		EXPECT_EQ(h.engine->commandCount("registerAccount"), 4u);
	}
}

// A line the engine refused for another reason (no route while the network
// came up, say) is not tried again after the reset: each failed try holds
// its registrar's route longer, and the next account sync registers it.
TEST(SipPortUnavailableForALine, ALineRefusedForAnotherReasonWaitsForTheNextSync)
{
	StateHarness h;
	// Start-up (a, b), then a by the Reconnect's sync before its reset.
	for (std::optional<int> accId : {std::optional<int>(), std::optional(7), std::optional<int>()})
		h.engine->queueRegisterResult(accId);
	h.start(kLines);
	h.engine->deliverEvents();
	h.main->drain();
	ASSERT_EQ(h.engine->commandCount("registerAccount"), 2u);
	h.state->reconnect("menu", true);
	h.engine->deliverEvents();
	h.main->drain();
	ASSERT_EQ(h.engine->commandCount("registerAccount"), 3u);
	h.engine->resolve("resetTransports", SipEngineCommandResult::success());
	h.engine->deliverEvents();
	h.main->drain();
	EXPECT_EQ(h.engine->commandCount("registerAccount"), 3u);
	EXPECT_FALSE(h.log->hasPrefix("Registration transport reset: "));
}

} // namespace
} // namespace rovuzo
