/*
 * Drives a NativeEngine whose native layer is a scripted fake and checks which native calls a
 * command makes and what comes back as log line, result, event or diagnostic. Engine work goes
 * through a queue that runs when the test takes the recorded calls or drains it; completions for
 * the main thread sit in a second queue, main. Most tests send the command to a stopped engine
 * first and then start it, because the two states answer differently. A script hands its statuses
 * to a native function in call order, so it has to be set before the queue runs that call.
 */
#include "engine_fixture.h"

#include <gmock/gmock.h>

using namespace rovuzo;
using rovuzo::testing::EngineFixture;
using rovuzo::testing::ResultRecorder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using Calls = std::vector<std::string>;

class NativeEngineCommands : public EngineFixture {};

// Zero alone stands for success here. The sample includes -1 so that a negative native return also
// keeps its number instead of being folded into a general failure.
TEST(NativeCommandResult, CarriesTheNativeNumberUnchanged)
{
	EXPECT_EQ(nativeCommandResult(0), SipEngineCommandResult::success());
	for (int r : {2, 12, 16, 22, 35, 37, 60, 89, 100, -1}) {
		SCOPED_TRACE(r);
		EXPECT_EQ(nativeCommandResult(r), SipEngineCommandResult::failed(r));
	}
}

// Commands with a completion: one native call, one log line, the result mapping.
TEST_F(NativeEngineCommands, CallCommandsMapResultsAndLog)
{
	// Ties a command to its native side: function is the key a status is scripted under, while
	// call is the recorded text with arguments. They differ because hold and resume share holdCall
	// and are told apart only by the last argument, 1 or 0.
	struct Case {
		const char *function;
		std::function<void(NativeEngine &, SipEngineCompletion)> run;
		const char *call;
		const char *line; // followed by the status
	};
	// The digits and the transfer target show up in the native call but not in the log line, which
	// carries only a count ("12#" gives symbolCount 3) or targetProvided=true. Printing them in
	// the log would break these rows.
	std::vector<Case> cases{
		{"answerCall", [](NativeEngine &e, auto c) { e.answer(3, 180, c); }, "answerCall 3 180",
			"Engine answer call 3 code 180 status "},
		{"holdCall", [](NativeEngine &e, auto c) { e.hold(3, c); }, "holdCall 3 1",
			"Engine hold call 3 status "},
		{"holdCall", [](NativeEngine &e, auto c) { e.resume(3, c); }, "holdCall 3 0",
			"Engine resume call 3 status "},
		{"muteCall", [](NativeEngine &e, auto c) { e.mute(2, false, c); }, "muteCall 2 0",
			"Engine mute call 2 mute false status "},
		{"sendDtmf", [](NativeEngine &e, auto c) { e.sendDTMF(3, "12#", c); }, "sendDtmf 3 12#",
			"Engine send DTMF call 3 symbolCount 3 status "},
		{"transferCall", [](NativeEngine &e, auto c) { e.transfer(3, "sip:bob@example.com", c); },
			"transferCall 3 sip:bob@example.com", "Engine transfer call 3 targetProvided=true status "},
		{"attendedTransfer", [](NativeEngine &e, auto c) { e.attendedTransfer(3, 4, c); },
			"attendedTransfer 3 4", "Engine attendedTransfer call 3 toCall 4 status "},
		{"deleteAccount", [](NativeEngine &e, auto c) { e.deleteAccount(5, c); }, "deleteAccount 5",
			"Engine delete accId 5 status "},
		{"refreshAccountRoute", [](NativeEngine &e, auto c) { e.refreshAccountRegistrationRoute(5, c); },
			"refreshAccountRoute 5", "Engine safe route refresh accId 5 status "},
		{"refreshAccountRouteForCall",
			[](NativeEngine &e, auto c) { e.refreshAccountRegistrationRouteForCall(5, c); },
			"refreshAccountRouteForCall 5", "Engine call route refresh accId 5 status "},
		{"resetTransports", [](NativeEngine &e, auto c) { e.resetTransports(true, false, c); },
			"resetTransports 1 0", "Engine reset transports reg=1 reinvite=0 status "},
	};
	// The stopped pass covers all rows before the engine is started, since the two passes share
	// one engine and the second needs it running.
	for (auto &c : cases) {
		SCOPED_TRACE(c.call);
		// Stopped: engineStopped, nothing native, nothing logged.
		ResultRecorder stopped;
		c.run(*engine, stopped.completion());
		EXPECT_THAT(takeCalls(), IsEmpty());
		EXPECT_THAT(takeLog(), IsEmpty());
		EXPECT_THAT(*stopped.results, ElementsAre(SipEngineCommandResult::engineStopped()));
	}
	startEngine();
	for (auto &c : cases) {
		SCOPED_TRACE(c.call);
		// One succeeding and one failing status per command. For answerCall with 35 the log must
		// read "Engine answer call 3 code 180 status 35" and the completion must get failed(35),
		// so a failure is neither retried nor hidden.
		for (int status : {0, 35}) {
			fake().script(c.function, {status});
			// A new recorder for each run, so the single expected element also proves that the
			// completion fires exactly once.
			ResultRecorder rec;
			c.run(*engine, rec.completion());
			EXPECT_THAT(takeCalls(), ElementsAre(c.call));
			EXPECT_THAT(takeLog(), ElementsAre(c.line + std::to_string(status)));
			EXPECT_THAT(*rec.results, ElementsAre(nativeCommandResult(status)));
		}
	}
}

// A reject code is passed on only within 400 to 699. The pairs sit on both edges: 400 and 699 go
// out as given, while 399 and 700 are replaced by 486, and the log shows the code sent, not the
// one asked for.
TEST_F(NativeEngineCommands, RejectCodes)
{
	startEngine();
	for (auto [code, sent] :
		std::vector<std::pair<int, int>>{{603, 603}, {399, 486}, {700, 486}, {400, 400}, {699, 699}}) {
		SCOPED_TRACE(code);
		engine->reject(5, code);
		EXPECT_THAT(takeCalls(), ElementsAre("markHangupPending 5", "hangupCall 5 " + std::to_string(sent)));
		EXPECT_THAT(takeLog(), ElementsAre("Engine reject call 5 code " + std::to_string(sent) + " status 0"));
	}
}

// Hanging up has two halves: the marker, which is set even on a stopped engine, and the queued
// hangupCall, which needs a running one. Merging them or moving the marker into the queue would
// break the order checked here.
TEST_F(NativeEngineCommands, HangupMarksThePendingHangupFirstEvenWhenStopped)
{
	ResultRecorder rec;
	engine->hangup(4, rec.completion());
	// The marker runs on the caller's thread, before the queue is reached.
	EXPECT_THAT(fake().takeCalls(), ElementsAre("markHangupPending 4"));
	// Running the queue adds no hangupCall, as the engine is stopped; the completion still gets
	// its answer, so a caller is not left waiting.
	EXPECT_THAT(takeCalls(), IsEmpty());
	EXPECT_THAT(*rec.results, ElementsAre(SipEngineCommandResult::engineStopped()));
	EXPECT_THAT(takeLog(), IsEmpty());

	// Rejecting takes the same route as hanging up: the marker is set while stopped and nothing
	// else follows.
	engine->reject(4, 486);
	EXPECT_THAT(takeCalls(), ElementsAre("markHangupPending 4"));

	startEngine();
	// Call 4 was already marked twice above and is marked again, so the marker is sent per request
	// and not once per call. A plain hang-up sends code 487.
	engine->hangup(4, rec.completion());
	EXPECT_THAT(takeCalls(), ElementsAre("markHangupPending 4", "hangupCall 4 487"));
	EXPECT_THAT(takeLog(), ElementsAre("Engine hangup call 4 status 0"));
}

// Swaps the native functions for local ones and checks that the engine calls the replacements with
// the same arguments, in queue order, and still turns a bad status into a diagnostic.
TEST_F(NativeEngineCommands, FireAndForgetEntryPointsAreReplaceable)
{
	// The lambdas below capture nothing, so what they write to needs static storage. It outlives
	// the test, hence the clear, without which a repeated run would see the earlier entries.
	static std::vector<std::string> seen;
	seen.clear();
	FireAndForgetNatives natives;
	natives.setAudioDiagnosticTraceDetailed = [](std::int32_t id, std::int32_t on) {
		seen.push_back("trace " + std::to_string(id) + " " + std::to_string(on));
		return 0;
	};
	natives.setAccountAcceptingNewCalls = [](std::int32_t id, std::int32_t on) {
		seen.push_back("accepting " + std::to_string(id) + " " + std::to_string(on));
		// A non-zero status on purpose: it has to come out below as account.admission.failed with
		// error code 2.
		return 2;
	};
	natives.setSipCaptureEnabled = [](std::int32_t on) { seen.push_back("capture " + std::to_string(on)); };
	natives.markHangupPending = [](std::int32_t id) {
		seen.push_back("mark " + std::to_string(id));
		// The marker fails here, yet "hangup 9 487" is still expected, so its status must not hold
		// back the hang-up itself.
		return 2;
	};
	natives.hangupCall = [](std::int32_t id, std::int32_t code) {
		seen.push_back("hangup " + std::to_string(id) + " " + std::to_string(code));
		return 0;
	};
	engine->setFireAndForgetNatives(natives);
	startEngine();
	engine->setAudioDiagnosticTraceDetailed(7, true);
	engine->setAccountAcceptingNewCalls(2, false);
	engine->setSipTraceCaptureEnabled(true);
	// Requested last but seen first as "mark 9", because the other requests are still waiting in
	// the queue at this point. The hangupCall half keeps its place at the end.
	engine->hangup(9);
	drain();
	// The hang-up marker runs at once on the caller's thread.
	EXPECT_THAT(seen, ElementsAre("mark 9", "trace 7 1", "accepting 2 0", "capture 1", "hangup 9 487"));
	// The fake recorded nothing, which shows that the replaced functions are not called in
	// addition to their replacements.
	EXPECT_THAT(takeCalls(), IsEmpty());
	auto admission = takeDiagnosticsNamed("account.admission.failed");
	ASSERT_EQ(admission.size(), 1u);
	// Diagnostics carry the account id as text and the native status as a 64-bit number, so the
	// types here matter as much as the values.
	EXPECT_EQ(admission[0].accountId, std::optional<std::string>("2"));
	EXPECT_EQ(admission[0].errorCode, std::optional<std::int64_t>(2));
	EXPECT_EQ(admission[0].errorDomain, std::optional<std::string>("engine"));
}

// Opening or closing an account to new calls works on a stopped engine too. Both directions give
// one native call, one log line and one diagnostic, and closing is plain information, not a
// warning.
TEST_F(NativeEngineCommands, AccountAdmissionEvents)
{
	engine->setAccountAcceptingNewCalls(3, true); // no start check
	engine->setAccountAcceptingNewCalls(3, false);
	EXPECT_THAT(takeCalls(), ElementsAre("setAccountAcceptingNewCalls 3 1", "setAccountAcceptingNewCalls 3 0"));
	EXPECT_THAT(takeLog(), ElementsAre("Engine inbound admission accId 3 accepting=true status 0",
				       "Engine inbound admission accId 3 accepting=false status 0"));
	auto d = takeDiagnostics();
	ASSERT_EQ(d.size(), 2u);
	EXPECT_EQ(d[0].name, "account.admission.opened");
	EXPECT_EQ(d[1].name, "account.admission.closed");
	EXPECT_EQ(d[1].severity(), SipDiagnosticSeverity::info);
	EXPECT_EQ(d[1].engineSessionId, std::optional<std::string>(engine->engineSessionId()));
}

// makeCall hands back no result: its outcome arrives as callPlacementFailed or callCreated, with
// diagnostics around it. It has no start check of its own, so a stopped engine still makes the
// native call and reports the status that call returns.
TEST_F(NativeEngineCommands, MakeCallReportsThroughEvents)
{
	SipCallOperationContext context{"op-1", "uuid-1"};
	// Not started: the native engine answers 35 and the failure is published.
	fake().script("makeCallWithContext", {35});
	engine->makeCall(1, "sip:bob@example.com", std::nullopt, context);
	EXPECT_THAT(takeCalls(), ElementsAre("makeCallWithContext 1 sip:bob@example.com op-1 uuid-1"));
	auto events = takeEvents();
	ASSERT_EQ(events.size(), 1u);
	auto *failed = events[0].get<sip_event::callPlacementFailed>();
	ASSERT_TRUE(failed);
	// No display text was given, so the target in the event is the address that was dialled.
	EXPECT_EQ(failed->target, "sip:bob@example.com");
	EXPECT_EQ(failed->status, 35);
	EXPECT_EQ(failed->context, context);
	auto d = takeDiagnostics();
	// The started record goes out before the native call and says that no INVITE was sent; the
	// failed record follows with the status. Both must be there in this order even when the call
	// is refused at once.
	ASSERT_EQ(d.size(), 2u);
	EXPECT_EQ(d[0].name, "call.ua_connect_started");
	EXPECT_EQ(d[0].inviteTransmitted, std::optional<bool>(false));
	EXPECT_EQ(d[1].name, "call.ua_connect_failed");
	EXPECT_EQ(d[1].errorCode, std::optional<std::int64_t>(35));
	EXPECT_EQ(d[1].failurePhase, std::optional<std::string>("engine-call-create"));
	EXPECT_EQ(d[1].operationId, std::optional<std::string>("op-1"));
	// The id is logged as -1 because no call came into being.
	EXPECT_THAT(takeLog(), ElementsAre("Engine makeCall operationId=op-1 callUUID=uuid-1 accId=1 "
					   "sip:bob@example.com status 35 id -1"));

	// Success with an empty display text: the text stays empty.
	startEngine();
	// The id the fake hands out for the next call; it has to return as the number 7 in the event
	// and as the text "7" in the diagnostic.
	fake().nextCallId = 7;
	engine->makeCall(1, "sip:bob@example.com", std::string(), context);
	events = takeEvents();
	ASSERT_EQ(events.size(), 1u);
	auto *created = events[0].get<sip_event::callCreated>();
	ASSERT_TRUE(created);
	EXPECT_EQ(created->callId, 7);
	EXPECT_EQ(created->target, "");
	auto returned = takeDiagnosticsNamed("call.ua_connect_returned");
	ASSERT_EQ(returned.size(), 1u);
	EXPECT_EQ(returned[0].engineCallId, std::optional<std::string>("7"));
}

// These interface methods have no work to do in this engine. They must stay without effect whether
// it is stopped or started, so the stopped round comes first on the same engine.
TEST_F(NativeEngineCommands, EmptyRequirementsDoNothing)
{
	for (bool started : {false, true}) {
		SCOPED_TRACE(started);
		if (started)
			startEngine();
		SipEngine &e = *engine;
		e.setRtpPortRange(4000, 100);
		e.setLocalRingbackEnabled(true);
		e.bridgeCallAudio(1, 2);
		e.setCodecPriority("opus", 3);
		e.disableAllCodecs();
		e.setOpusParams("opus", 48000, 2, 64000, true);
		e.dumpCodecOrder();
		// Checked before the calls are taken, since taking them runs the queue. Zero here means
		// that nothing was even posted, which is stricter than no native call being made.
		EXPECT_EQ(queue->pendingWork(), 0u);
		EXPECT_THAT(takeCalls(), IsEmpty());
		EXPECT_THAT(takeLog(), IsEmpty());
	}
}

// Covers how presence arguments are cleaned before the native call: target and event are trimmed,
// an empty event becomes a null argument, and the expiry is held between 0 and 86400 seconds.
TEST_F(NativeEngineCommands, PresenceArguments)
{
	engine->subscribePresence(1, "sip:a@b", "", 60); // stopped: dropped silently
	startEngine();
	// The native side gets a null event while the log names it "presence". 100000 seconds is cut
	// to 86400, one day.
	engine->subscribePresence(1, "  sip:a@b \n", "", 100000);
	// The negative expiry becomes 0 and the spaces around "dialog" go.
	engine->subscribePresence(1, "sip:a@b", " dialog ", -5);
	// Only white space, so the target is empty once trimmed and the request is dropped without a
	// call or a log line: three subscriptions on the started engine, two native calls.
	engine->subscribePresence(1, " \n", "presence", 5);
	fake().script("presenceUnsubscribe", {2});
	engine->unsubscribePresence(2, "sip:c@d", "");
	engine->unsubscribeAllPresence();
	EXPECT_THAT(takeCalls(),
		ElementsAre("presenceSubscribe 1 sip:a@b <null> 86400", "presenceSubscribe 1 sip:a@b dialog 0",
			"presenceUnsubscribe 2 sip:c@d <null>", "presenceUnsubscribeAll"));
	EXPECT_THAT(
		takeLog(), ElementsAre("Engine presence subscribe accId=1 event=presence target=sip:a@b expires=86400",
				   "Engine presence subscribe accId=1 event=dialog target=sip:a@b expires=0",
				   "Engine presence unsubscribe failed accId=2 event=presence target=sip:c@d status=2",
				   "Engine presence unsubscribe all"));
}

// The name server commands run on a stopped engine. Custom mode with a blank list falls back to
// system mode, and system mode ignores a list it is given; both send a null list and 0.
TEST_F(NativeEngineCommands, NetworkCommands)
{
	engine->setCustomNameservers(SipDNSMode::custom, "  ");
	engine->setCustomNameservers(SipDNSMode::system, "10.0.0.1");
	// Only the outer white space is cut. The blank after the comma reaches the native side as it
	// is.
	engine->setCustomNameservers(SipDNSMode::custom, " 10.0.0.1, 10.0.0.2\n");
	fake().script("reloadNameservers", {35});
	engine->reloadNameservers();
	EXPECT_THAT(takeCalls(), ElementsAre("setCustomNameservers <null> 0", "setCustomNameservers <null> 0",
					 "setCustomNameservers 10.0.0.1, 10.0.0.2 1", "reloadNameservers"));
	EXPECT_THAT(takeLog(),
		ElementsAre("Engine set DNS nameservers mode=system status 0",
			"Engine set DNS nameservers mode=system status 0",
			"Engine set DNS nameservers mode=custom status 0", "Engine reload nameservers status 35"));
	// Start sets the STUN server; a later one is stored as given and reaches
	// the account description trimmed.
	startEngine();
	engine->setStunServer(" stun.example.net ");
	EXPECT_THAT(takeLog(), ElementsAre("Engine STUN server set= stun.example.net "));
	SipAccount line;
	line.domain = "example.net";
	line.username = "alice";
	engine->registerAccount(line);
	// Read without draining: registerAccount has made its native call by the time it returns.
	EXPECT_EQ(fake().lastAccount.stunServer, std::optional<std::string>("stun.example.net"));
}

// Gain is held between 0 and 1, so 2.5 is sent as 1.00 and -1 as 0.00. NaN needs its own handling
// because comparisons with it are false and a plain clamp would let it through; it ends as 1.00.
TEST_F(NativeEngineCommands, AudioProcessingAndDevices)
{
	for (auto [multiplier, text] : std::vector<std::pair<double, const char *>>{
		     {2.5, "1.00"}, {-1, "0.00"}, {0.5, "0.50"}, {std::nan(""), "1.00"}}) {
		SCOPED_TRACE(multiplier);
		engine->setMicrophoneBoost(multiplier);
		EXPECT_THAT(takeCalls(), ElementsAre(std::string("setTxGain ") + text));
		EXPECT_THAT(takeLog(), ElementsAre(std::string("Engine mic boost set x") + text));
	}

	ResultRecorder session;
	// A stopped engine answers engineStopped, a running one unsupported, and neither makes a
	// native call. The start check therefore has to come before the unsupported answer.
	engine->setAudioSessionActive(true, session.completion());
	startEngine();
	engine->setAudioSessionActive(true, session.completion());
	drain();
	EXPECT_THAT(*session.results,
		ElementsAre(SipEngineCommandResult::engineStopped(), SipEngineCommandResult::unsupported()));
	EXPECT_THAT(takeCalls(), IsEmpty());

	fake().script("stopAllAudio", {5});
	// Releasing first stops prewarming, though none was started here, then leaves conference mode,
	// then stops audio. The 5 from the last step is only logged, next to the conference status.
	engine->releaseSoundDevices();
	EXPECT_THAT(takeCalls(), ElementsAre("prewarmAudio 0", "setConferenceModeEnabled 0", "stopAllAudio"));
	EXPECT_THAT(takeLog(), ElementsAre("Engine prewarm audio stop status 0",
				       "Engine releaseSoundDevices confStatus 0 audioStatus 5"));
}

// A device id is turned into a string before it goes native. By default a stable identifier wins:
// device 7 has one and becomes "uid:USB-1", device 8 has only a name and becomes "Speaker". The
// log tells the kind of string, not the device.
TEST_F(NativeEngineCommands, DeviceStringsFollowTheDriver)
{
	deviceUIDs[7] = "USB-1";
	deviceNames[7] = "Headset";
	deviceNames[8] = "Speaker";
	startEngine();
	engine->setSoundDevices(7, 8, false);
	EXPECT_THAT(takeCalls(), ElementsAre("setSoundDevices uid:USB-1 Speaker"));
	EXPECT_THAT(takeLog(), ElementsAre("Engine set sound devices cap:stable-uid pb:named-device status 0"));

	// With this driver the name is used even though device 7 has an identifier. The variable is
	// changed after the start and has spaces around it, so it is read when the command runs, and
	// trimmed.
	environment["ROVUZO_ENGINE_AUDIO_DRIVER"] = " CoreAudio ";
	engine->setSoundDevices(7, -1, true);
	// The same request again makes no native call and logs "unchanged"; the note about
	// useDefaultSettings is not repeated either.
	engine->setSoundDevices(7, -1, true);
	EXPECT_THAT(takeCalls(), ElementsAre("setSoundDevices Headset <null>"));
	EXPECT_THAT(takeLog(), ElementsAre("Engine set sound devices cap:named-device pb:default status 0",
				       "Engine setSoundDevices ignores useDefaultSettings (not supported by engine)",
				       "Engine sound devices unchanged cap:named-device pb:default"));
}

// Audio settings asked for while stopped are logged as queued and applied by start, devices before
// echo cancellation. A device request that the native engine refuses with 35 is then tried again
// on a growing delay.
TEST_F(NativeEngineCommands, DevicesRequestedWhileStoppedAreAppliedWithRetries)
{
	deviceNames[7] = "Headset";
	engine->setSoundDevices(7, -2, true);
	engine->setEchoCancellation(true, 128);
	EXPECT_THAT(takeLog(), ElementsAre("Engine sound devices queued cap:named-device pb:default",
				       "Engine audio processing queued enable=true"));
	// The native engine is not ready: five retries 200, 400, ... 1000 ms apart, then none.
	fake().script("setSoundDevices", {35, 35, 35, 35, 35, 35});
	engine->start(false, "", 0, 0, 0, false, SipDNSMode::system, "", 4);
	EXPECT_THAT(takeCalls(), ElementsAre("start", "setSipCaptureEnabled 0", "setSoundDevices Headset <null>",
					 "setEchoCancellation 1"));
	// The wait before retry n is 200 * n ms: nothing at 199 ms, the call at 200, then 400 later
	// and so on up to 1000, which makes 3000 ms in all. Six scripted answers cover the first try
	// and the five retries.
	for (int retry = 1; retry <= 5; ++retry) {
		SCOPED_TRACE(retry);
		queue->advance(std::chrono::milliseconds(200 * retry - 1));
		EXPECT_THAT(takeCalls(), IsEmpty());
		queue->advance(std::chrono::milliseconds(1));
		EXPECT_THAT(takeCalls(), ElementsAre("setSoundDevices Headset <null>"));
	}
	queue->advance(std::chrono::seconds(10));
	EXPECT_THAT(takeCalls(), IsEmpty());
	// Nothing was applied, so the same request goes to the native engine again.
	engine->setSoundDevices(7, -2, false);
	EXPECT_THAT(takeCalls(), ElementsAre("setSoundDevices Headset <null>"));
}

// The switch goes native only when it differs from the last value sent. The tail length stays out
// of the native call: 64 gives just a log line, 0 gives none.
TEST_F(NativeEngineCommands, EchoCancellationIsSentOnlyWhenItChanges)
{
	startEngine();
	engine->setEchoCancellation(true, 0);
	engine->setEchoCancellation(true, 64);
	// Runs the first native call before the script is set; otherwise the 5 would answer the
	// enabling call instead of the disabling one.
	drain();
	fake().script("setEchoCancellation", {5});
	engine->setEchoCancellation(false, 0);
	// The disabling call returned 5 and still counts as sent, so the repeat is "unchanged". A
	// refused device request behaves differently and is sent again.
	engine->setEchoCancellation(false, 0);
	EXPECT_THAT(takeCalls(), ElementsAre("setEchoCancellation 1", "setEchoCancellation 0"));
	EXPECT_THAT(
		takeLog(), ElementsAre("Engine audio processing enable=true status 0",
				   "Engine audio processing unchanged enable=true", "Engine AEC tail preference 64ms",
				   "Engine audio processing enable=false status 5",
				   "Engine audio processing unchanged enable=false"));
}

// Prewarming for a given time posts a delayed stop item, and a new request replaces the one still
// waiting. A duration of 0 posts none, which the idle minute below proves.
TEST_F(NativeEngineCommands, PrewarmStopItem)
{
	engine->prewarmAudio(3000); // stopped: nothing
	EXPECT_THAT(takeCalls(), IsEmpty());
	startEngine();
	engine->prewarmAudio(0);
	EXPECT_THAT(takeCalls(), ElementsAre("prewarmAudio 1"));
	queue->advance(std::chrono::seconds(60));
	EXPECT_THAT(takeCalls(), IsEmpty());

	engine->prewarmAudio(3000);
	queue->advance(std::chrono::milliseconds(2000));
	// The first stop was due at 3000 ms. Asked again at 2000, it moves to 5000: nothing happens up
	// to 4999, and the next millisecond brings the single stop.
	engine->prewarmAudio(3000); // replaces the stop item
	queue->advance(std::chrono::milliseconds(2999));
	EXPECT_THAT(takeCalls(), ElementsAre("prewarmAudio 1", "prewarmAudio 1"));
	queue->advance(std::chrono::milliseconds(1));
	EXPECT_THAT(takeCalls(), ElementsAre("prewarmAudio 0"));
	EXPECT_THAT(takeLog(), ElementsAre("Engine prewarm audio start status 0", "Engine prewarm audio start status 0",
				       "Engine prewarm audio start status 0", "Engine prewarm audio stop status 0"));
}

// Listing works on a stopped engine. The two defaults, -2 for output and -1, are put in front of
// the hardware.
TEST_F(NativeEngineCommands, ListDevicesAddsTheDefaults)
{
	hardwareDevices = {{5, "Mic", true, false, "u5"}};
	auto list = engine->listDevices(true);
	ASSERT_EQ(list.size(), 3u);
	EXPECT_EQ(list[0].id, -2);
	EXPECT_EQ(list[0].name, "System Default (Output)");
	EXPECT_EQ(list[1].id, -1);
	EXPECT_EQ(list[2].id, 5);
	// Hardware that already has id -1 keeps its own entry and name, so that default is not added a
	// second time and the list has two entries, not three.
	hardwareDevices = {{-1, "Input", true, false, std::nullopt}};
	list = engine->listDevices(false);
	ASSERT_EQ(list.size(), 2u);
	EXPECT_EQ(list[0].id, -2);
	EXPECT_EQ(list[1].name, "Input");
}

// Statistics can be read directly or through a callback on the main queue. No answer, whether the
// engine is stopped or the native call fails, is an empty optional and not a zeroed record.
TEST_F(NativeEngineCommands, CallStatistics)
{
	EXPECT_FALSE(engine->getCallStats(1));
	std::vector<std::optional<CallStats>> delivered;
	engine->getCallStatsAsync(1, [&](std::optional<CallStats> s) { delivered.push_back(s); });
	EXPECT_TRUE(delivered.empty()); // never inline
	main.drain();
	ASSERT_EQ(delivered.size(), 1u);
	EXPECT_FALSE(delivered[0]);
	EXPECT_THAT(takeCalls(), IsEmpty());

	startEngine();
	std::strcpy(fake().stats.codec, "pcmu/8000/1");
	fake().stats.packets_received = 50;
	auto stats = engine->getCallStats(2);
	ASSERT_TRUE(stats);
	EXPECT_EQ(stats->codec, "pcmu/8000/1");
	EXPECT_EQ(stats->rxPackets, 50);
	fake().script("getCallStats", {2});
	EXPECT_FALSE(engine->getCallStats(9));
	engine->getCallStatsAsync(2, [&](std::optional<CallStats> s) { delivered.push_back(s); });
	// Two queues in turn: the engine queue reads the statistics and posts the result, then the
	// main queue delivers it. In the other order nothing would have been delivered yet.
	drain();
	main.drain();
	ASSERT_EQ(delivered.size(), 2u);
	EXPECT_TRUE(delivered[1]);

	fake().script("logCallAudioDebug", {2});
	// Call 9 fails and call 2 succeeds, but only one log line is expected: a snapshot that works
	// is not logged by the engine.
	engine->logCallAudioDebug(9);
	engine->logCallAudioDebug(2);
	EXPECT_THAT(takeLog(), ElementsAre("Engine call audio_debug snapshot failed call=9 status 2"));
}

// Preferences are accepted while stopped. An empty set leaves the account's codec list absent
// instead of sending an empty list.
TEST_F(NativeEngineCommands, CodecPreferencesAreKeptForRegistration)
{
	engine->applyCodecPreferences({});
	EXPECT_THAT(takeLog(), ElementsAre("Engine codec prefs updated (count=0)"));
	startEngine();
	SipAccount line;
	line.domain = "example.net";
	line.username = "alice";
	engine->registerAccount(line);
	EXPECT_EQ(fake().lastAccount.audioCodecs, std::nullopt);
}

// The callback is answered in either state: 0 from a stopped engine, then the native number. The
// scripted -4 is reported as 0, so a caller never sees a negative count.
TEST_F(NativeEngineCommands, TerminatingSessionCount)
{
	std::vector<int> counts;
	engine->requestTerminatingSessionCount([&](int n) { counts.push_back(n); });
	startEngine();
	fake().script("sessionsTerminating", {3, -4});
	engine->requestTerminatingSessionCount([&](int n) { counts.push_back(n); });
	engine->requestTerminatingSessionCount([&](int n) { counts.push_back(n); });
	drain();
	EXPECT_THAT(counts, ElementsAre(0, 3, 0));
}

// Nothing is withdrawn before the start; a negative answer counts as none.
TEST_F(NativeEngineCommands, RegistrationWithdrawalCounts)
{
	std::vector<int> counts;
	engine->withdrawRegistrations([&](int n) { counts.push_back(n); });
	engine->requestWithdrawingRegistrationCount([&](int n) { counts.push_back(n); });
	drain();
	EXPECT_THAT(takeCalls(), IsEmpty());
	startEngine();
	fake().script("withdrawRegistrations", {2});
	fake().script("registrationsWithdrawing", {1, -4});
	engine->withdrawRegistrations([&](int n) { counts.push_back(n); });
	engine->requestWithdrawingRegistrationCount([&](int n) { counts.push_back(n); });
	engine->requestWithdrawingRegistrationCount([&](int n) { counts.push_back(n); });
	drain();
	// In order: two zeros from the stopped engine, the 2 withdrawn, 1 still under way, and -4
	// turned into 0.
	EXPECT_THAT(counts, ElementsAre(0, 0, 2, 1, 0));
}

TEST_F(NativeEngineCommands, RouteStateQueryRunsOnlyWhenStartedAndLogsFailures)
{
	engine->requestAccountRegistrationRouteState(1);
	EXPECT_THAT(takeCalls(), IsEmpty());
	startEngine();
	engine->requestAccountRegistrationRouteState(1);
	// Set after the first request yet meant for it: the query is still queued, so it takes the 0
	// and the request for account 4 takes the 2. Had the query run at once, the log line for
	// account 4 would not appear.
	fake().script("queryAccountRouteState", {0, 2});
	EXPECT_THAT(takeCalls(), ElementsAre("queryAccountRouteState 1"));
	engine->requestAccountRegistrationRouteState(4);
	// Taken only to run the queue; the result is not needed, the log line it leaves is.
	takeCalls();
	EXPECT_THAT(takeLog(), ElementsAre("Engine route-state query accId 4 status 2"));
	engine->setAccountRegistration(4, false);
	EXPECT_THAT(takeLog(), ElementsAre("Engine registration accId 4 renew false status 0"));
}

} // namespace
