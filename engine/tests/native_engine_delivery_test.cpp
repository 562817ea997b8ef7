/*
 * Plays the native side of a running engine: the tests invoke the callbacks that the engine handed
 * over at start and check what comes out as events, log lines and diagnostics. Reports from an
 * engine that is stopping are discarded, and registration and presence reports must also match the
 * account's current mapping generation. Traces, log lines and tone notices go through a bounded
 * queue that ranks them when it is full and reports what it dropped. The last test walks the whole
 * engine interface on one engine, so its rows depend on those before them.
 */
#include "engine_fixture.h"

#include <rovuzo/core/diagnostics/sip_trace_frame.h>

#include <gmock/gmock.h>

#include <malloc.h>

#include <cstring>

using namespace rovuzo;
using rovuzo::testing::EngineFixture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Starts the engine before each test, because the callbacks reach the fake only with the start
// configuration. The helpers then call those callbacks as the native engine would.
class NativeEngineDelivery : public EngineFixture {
protected:
	void SetUp() override
	{
		EngineFixture::SetUp();
		startEngine();
	}
	const engine_start_config &native() { return fake().startConfig; }

	// Takes all waiting events and keeps those of one type; the others are lost. Ask once per
	// batch, or use takeEvents when several types matter.
	template <typename Case>
	std::vector<Case> eventsOf()
	{
		std::vector<Case> out;
		for (auto &e : takeEvents())
			if (auto *c = e.get<Case>())
				out.push_back(*c);
		return out;
	}

	// The defaults describe a message without a call and without a status: -1 and 0 both arrive as
	// empty optionals in the frame.
	void sipTrace(std::int32_t callId = -1, std::int32_t status = 0)
	{
		static const std::uint8_t message[] = "OPTIONS sip:a@b SIP/2.0\n";
		// The length leaves out the terminating zero of the literal: the array has 25 bytes, 24
		// are sent. The message is not passed as a zero-terminated string, so the length decides
		// where it ends.
		native().on_sip_trace(callId, "", 1, 0, "10.0.0.1:5060", "10.0.0.2:5060", "OPTIONS", status, nullptr,
			"1 OPTIONS", message, sizeof message - 1, 0);
	}
	// State 1 is a started notice, 2 to 4 are used as terminal ones, and 5 is refused. The handle
	// comes back as the generation in the event.
	void tone(std::uint32_t state, std::uint64_t handle = 1)
	{
		// The record lives on this function's stack, so the engine has to copy what it needs
		// before the callback returns.
		engine_tone_delivery r{32, 1, 0, state, 0, 0, handle};
		native().on_tone_delivery(&r);
	}
};

// A report belongs to the engine run it arrived in. Those made from within the native stop are
// withheld, while one that arrived just before is still published, even though it is read only
// after the stop.
TEST_F(NativeEngineDelivery, ReportsStampedBeforeAStopAreNotPublished)
{
	fake().duringStop = [this] {
		native().on_call_state(1, 3, "RINGING", 180, "");
		native().on_call_media(1, 1, 1);
	};
	native().on_call_state(2, 5, "ESTABLISHED", 200, ""); // before the stop: delivered
	engine->stop();
	auto events = takeEvents();
	ASSERT_EQ(events.size(), 1u);
	EXPECT_EQ(events[0].get<sip_event::callState>()->callId, 2);
}

// Registration and presence reports carry the generation of the account mapping they were made
// for. With account 1 at generation 5, the reports with 4 and with 0 are dropped, so a late answer
// for an older mapping cannot change the state of the present one.
TEST_F(NativeEngineDelivery, AccountScopedReportsNeedTheCurrentGeneration)
{
	fake().generations[1] = 5;
	native().on_registration(1, 5, 200, "OK", 2, "");
	native().on_registration(1, 4, 200, "stale", 2, "");
	native().on_registration(1, 0, 200, "none", 0, "");
	native().on_presence_state(1, 5, "sip:p@q", "presence", 2, "available");
	auto events = takeEvents();
	ASSERT_EQ(events.size(), 2u);
	auto *reg = events[0].get<sip_event::registration>();
	ASSERT_TRUE(reg);
	EXPECT_EQ(reg->reason, "OK");
	EXPECT_EQ(reg->origin, SipFailureOrigin::serverResponse);
	EXPECT_EQ(events[1].get<sip_event::presenceState>()->state, ContactPresenceState::available);

	// Re-mapped between the report and its delivery: dropped.
	native().on_registration(1, 5, 100, "Registering", 0, "");
	// Changed while the report waits in the queue. The generation is therefore compared on
	// delivery as well; a check on arrival alone would let this one pass.
	fake().generations[1] = 6;
	EXPECT_THAT(takeEvents(), IsEmpty());
	// An incoming call is published whatever its generation.
	native().on_incoming_call(1, 99, 4, "sip:bob@b", "Bob", "100", "cid", 0);
	native().on_incoming_call(1, 99, 5, "sip:eve@e", "Bob", "100", "cid2", 1);
	auto incoming = eventsOf<sip_event::incomingCall>();
	ASSERT_EQ(incoming.size(), 2u);
	EXPECT_EQ(incoming[0].remoteDisplayName, "Bob");
	EXPECT_FALSE(incoming[0].callerUnverified);
	// The last callback argument becomes this flag: 0 for the first call, 1 for the second.
	EXPECT_TRUE(incoming[1].callerUnverified);
}

// Both reports have status 500, so the status cannot tell a local failure from a server's answer.
// The origin argument does: 1 is a local error, 2 a server response.
TEST_F(NativeEngineDelivery, LocalRegistrationFailuresAreMarked)
{
	fake().generations[2] = 3;
	std::string presented = "5A";
	// Builds 32 pairs joined by colons, 95 characters, to show that a text of full length arrives
	// uncut.
	for (int i = 1; i < 32; ++i)
		presented += ":5A";
	native().on_registration(2, 3, 500, "Permission denied", 1, presented.c_str());
	native().on_registration(2, 3, 500, "Server Internal Error", 2, "");
	auto regs = eventsOf<sip_event::registration>();
	ASSERT_EQ(regs.size(), 2u);
	EXPECT_EQ(regs[0].origin, SipFailureOrigin::localError);
	EXPECT_EQ(regs[1].origin, SipFailureOrigin::serverResponse);
	// The refused certificate's fingerprint travels with the failure; none is empty.
	EXPECT_EQ(regs[0].presentedCertificateFingerprint, presented);
	EXPECT_EQ(regs[1].presentedCertificateFingerprint, std::nullopt);
	SipAccount line;
	line.domain = "example.net";
	line.transport = SipTransport::tls;
	// The origin has to be handed on to the text function, as status and reason alone do not say
	// where the failure arose.
	EXPECT_TRUE(registrationFailureText(regs[0].status, regs[0].reason, line, false, regs[0].origin));
}

// A route observation takes its sequence number when it arrives, before it is known whether it
// will be published. A gap in the numbers is therefore normal, and they go on across a stop and a
// new start.
TEST_F(NativeEngineDelivery, RouteObservationsAreNumberedAtArrival)
{
	fake().generations[1] = 5;
	engine_registration_route_state r{};
	r.size = 208;
	r.version = 1;
	r.acc_id = 1;
	r.account_mapping_generation = 5;
	const auto before = engine->latestRegistrationRouteObservationSequence();
	// This report takes before + 1 and is then discarded because the engine is stopping. The one
	// after the restart gets before + 2, which is what the event must show.
	fake().duringStop = [&] { native().on_registration_route_state(&r); };
	engine->stop();
	startEngine();
	native().on_registration_route_state(&r);
	r.version = 2; // rejected: not numbered
	native().on_registration_route_state(&r);
	auto routes = eventsOf<sip_event::registrationRoute>();
	ASSERT_EQ(routes.size(), 1u);
	EXPECT_EQ(routes[0].sequence, before + 2);
	EXPECT_EQ(engine->latestRegistrationRouteObservationSequence(), before + 2);
	EXPECT_EQ(routes[0].route.accountMappingGeneration, std::optional<std::uint64_t>(5));
}

// Nine reports go in and six events come out. The tests fix which odd arguments drop a report and
// which are replaced by an unknown, absent or empty value.
TEST_F(NativeEngineDelivery, ArgumentMappings)
{
	fake().generations[1] = 5;
	// Failure kind 4 is not accepted and the report is dropped. Kind 2 below is forbidden, and its
	// code 0 becomes an absent status code.
	native().on_presence_failure(1, 5, "sip:p@q", "presence", 4, 403);
	native().on_presence_failure(1, 5, "sip:p@q", "presence", 2, 0);
	// Unlike an odd failure kind, an odd presence state does not drop the report: 7 is published
	// as unknown.
	native().on_presence_state(1, 5, "sip:p@q", "dialog", 7, "");
	// Phases 0 and 9 are outside the accepted range and give no event; 8, its upper end, is
	// addressLost.
	native().on_call_network(3, 0, 0);
	native().on_call_network(3, 9, 0);
	native().on_call_network(3, 8, 480);
	// A cause of -1 and a null text both mean absent. The first flag is 1 for a local hang-up and
	// 0 for a remote one.
	native().on_call_end_info(3, 1, "BYE", -1, nullptr, nullptr, nullptr, -1);
	native().on_call_end_info(3, 0, "BYE", 16, "Normal", "", "x", 16);
	native().on_call_transfer_status(3, 202, nullptr, 0);
	auto events = takeEvents();
	ASSERT_EQ(events.size(), 6u);
	auto *failure = events[0].get<sip_event::presenceFailure>();
	ASSERT_TRUE(failure);
	EXPECT_EQ(failure->failure.kind, SipPresenceSubscriptionFailure::forbidden);
	EXPECT_EQ(failure->failure.statusCode, std::nullopt);
	EXPECT_EQ(events[1].get<sip_event::presenceState>()->state, ContactPresenceState::unknown);
	auto *network = events[2].get<sip_event::callNetwork>();
	ASSERT_TRUE(network);
	EXPECT_EQ(network->phase, SipCallNetworkPhase::addressLost);
	EXPECT_EQ(network->status, 480);
	auto first = events[3].get<sip_event::callEndInfo>()->info;
	EXPECT_EQ(first.initiator, SipHangupInitiator::local);
	EXPECT_EQ(first.q850Cause, std::nullopt);
	EXPECT_EQ(first.asteriskHangupCauseCode, std::nullopt);
	EXPECT_EQ(first.reasonHeader, std::nullopt);
	auto second = events[4].get<sip_event::callEndInfo>()->info;
	EXPECT_EQ(second.initiator, SipHangupInitiator::remote);
	EXPECT_EQ(second.q850Cause, std::optional<int>(16));
	// An empty header text stays an empty string, so "present but empty" can be told from
	// "absent". The null transfer text below is different: it becomes an empty string.
	EXPECT_EQ(second.reasonHeader, std::optional<std::string>(""));
	EXPECT_EQ(events[5].get<sip_event::callTransferStatus>()->text, "");
}

// Records begin with their size and version, and one with a version the engine does not accept is
// dropped without an event. Four go in here and three are published.
TEST_F(NativeEngineDelivery, RecordsArePublishedOrDropped)
{
	// Built as raw bytes, all zero, with only the needed fields filled in: size 1304, version 7
	// and call 2 at the front, and a generation at offset 24. The copies avoid writing to the byte
	// buffer through pointers of other types.
	std::vector<unsigned char> quality(1304);
	std::uint32_t words[] = {1304, 7, 2};
	std::memcpy(quality.data(), words, sizeof words);
	std::uint64_t generation = 3;
	std::memcpy(quality.data() + 24, &generation, 8);
	native().on_audio_quality(reinterpret_cast<engine_audio_quality_event *>(quality.data()));
	engine_audio_backend_state backend{36, 2, 1, 1, 1, 0, 0, 3, 0};
	native().on_audio_backend_state(&backend);
	// Same record, other version: it must vanish without disturbing the trace sent after it.
	backend.version = 9;
	native().on_audio_backend_state(&backend);
	engine_audio_diagnostic_trace trace{72, 1, 2, 0, 3, 0, 1, 0, 0, 0, 0, 0, nullptr};
	native().on_audio_diagnostic_trace(&trace);
	auto events = takeEvents();
	ASSERT_EQ(events.size(), 3u);
	EXPECT_EQ(events[0].get<sip_event::audioQualitySnapshot>()->snapshot->engineCallId, 2);
	EXPECT_EQ(events[1].get<sip_event::audioBackendAvailability>()->availability.routeLifecycle,
		AudioRouteLifecycle::ready);
	EXPECT_EQ(events[2].get<sip_event::audioDiagnosticTrace>()->callId, 2);
}

// Traces and tones share one queue and come out in the order they arrived. The refused tone leaves
// no event behind.
TEST_F(NativeEngineDelivery, SipTracesAndTonesPassTheIngressQueue)
{
	sipTrace(-1, 0);
	sipTrace(4, 200);
	tone(2, 9);
	tone(5); // rejected
	auto events = takeEvents();
	ASSERT_EQ(events.size(), 3u);
	auto first = *events[0].get<sip_event::sipTrace>()->frame;
	EXPECT_EQ(first.callId, std::nullopt);
	EXPECT_EQ(first.statusCode, std::nullopt);
	EXPECT_EQ(first.sipCallId, std::nullopt);
	EXPECT_EQ(first.message, "OPTIONS sip:a@b SIP/2.0\n");
	EXPECT_TRUE(first.tx);
	auto second = *events[1].get<sip_event::sipTrace>()->frame;
	EXPECT_EQ(second.callId, std::optional<std::int64_t>(4));
	EXPECT_EQ(second.statusCode, std::optional<std::int64_t>(200));
	// The two traces carry the same message text, so the id must come from the engine and not from
	// the content.
	EXPECT_NE(first.id, second.id);
	EXPECT_EQ(events[2].get<sip_event::audioToneDelivery>()->event->identity.generation, 9u);
}

// A log line takes up to three ways: the log and a log.message diagnostic, which get all three
// lines, and an event for the user interface, which exists only while forwarding is on.
TEST_F(NativeEngineDelivery, LogLinesReachTheLogAndAreForwardedOnRequest)
{
	// The stack's lines end in a line end, which the log adds itself; one
	// inside a line (a multi-line dump) stays.
	native().on_log(2, "first\n");
	// Delivers the first line while forwarding is still off. Without this it would be in the queue
	// when the switch changes, and the test could not tell the two states apart.
	drain();
	engine->setLogForwardingToUI(true);
	native().on_log(0, "second\r\n");
	native().on_log(1, "dump:\nline\n");
	EXPECT_THAT(takeLog(), ElementsAre("first", "second", "dump:\nline"));
	auto forwarded = eventsOf<sip_event::log>();
	ASSERT_EQ(forwarded.size(), 2u);
	EXPECT_EQ(forwarded[0].line, "second");
	auto messages = takeDiagnosticsNamed("log.message");
	ASSERT_EQ(messages.size(), 3u);
	EXPECT_EQ(messages[0].message, std::optional<std::string>("first"));
	// The native level sets the severity: 2 arrives as warning, 0 as debug, and the latter also
	// gets the debug detail level.
	EXPECT_EQ(messages[0].severity(), SipDiagnosticSeverity::warning);
	EXPECT_EQ(messages[1].severity(), SipDiagnosticSeverity::debug);
	EXPECT_EQ(messages[1].detailLevel(), SipDiagnosticDetailLevel::debug);
}

// Nothing is drained during the loop, so the queue fills up and exactly one trace is too many. It
// has no lower-ranked item to push out and is itself dropped, and a single diagnostic carries the
// count.
TEST_F(NativeEngineDelivery, FullQueueDropsTheNewDroppableItem)
{
	for (std::size_t i = 0; i < NativeEngine::nativeIngressCapacity + 1; ++i)
		sipTrace();
	EXPECT_EQ(eventsOf<sip_event::sipTrace>().size(), NativeEngine::nativeIngressCapacity);
	auto dropped = takeDiagnosticsNamed("native_ingress.dropped");
	ASSERT_EQ(dropped.size(), 1u);
	EXPECT_EQ(dropped[0].droppedEventCount, std::optional<std::uint64_t>(1));
	EXPECT_EQ(dropped[0].message, std::optional<std::string>("Bounded native callback ingress dropped 1 event(s)"));
	EXPECT_EQ(dropped[0].severity(), SipDiagnosticSeverity::warning);
}

// The heap in use, small blocks and large (mapped) ones together.
std::size_t heapInUse()
{
	// A glibc call. Its fields are size_t, where the older mallinfo has int fields that wrap on a
	// large heap.
	const struct mallinfo2 info = ::mallinfo2();
	return info.uordblks + info.hblkhd;
}

// After a burst the queue has to return its storage, not just its items. The heap is measured
// before and after a full load has been delivered.
TEST_F(NativeEngineDelivery, TheRoomABurstNeededIsGivenBackOnceDelivered)
{
	// One trace beforehand, so that memory set up on first use is already part of the starting
	// figure.
	sipTrace();
	takeEvents();
	const std::size_t before = heapInUse();
	for (std::size_t i = 0; i < NativeEngine::nativeIngressCapacity; ++i)
		sipTrace();
	EXPECT_EQ(eventsOf<sip_event::sipTrace>().size(), NativeEngine::nativeIngressCapacity);
	// Held, the queue would keep room for 2048 items of over a kilobyte each.
	const std::size_t after = heapInUse();
	// The margin is 512 KiB. Room for 2048 items of over a kilobyte would exceed 2 MiB, so kept
	// storage fails clearly while small leftovers of the allocator pass.
	EXPECT_LT(after, before + (512u << 10)) << "before " << before << " after " << after;
}

// When the queue is full, a warning takes the place of the oldest item that may be dropped, even
// if higher-ranked items are older. The new item goes to the end, not into the gap.
TEST_F(NativeEngineDelivery, AWarningEvictsTheOldestDroppableItem)
{
	for (int i = 0; i < 9; ++i)
		native().on_log(3, ("error " + std::to_string(i)).c_str());
	native().on_log(1, "routine"); // the 10th item, first droppable one
	// Starts at 10 because nine errors and one routine line are already waiting; the last trace
	// fills the queue exactly.
	for (std::size_t i = 10; i < NativeEngine::nativeIngressCapacity; ++i)
		sipTrace();
	native().on_log(2, "warning");
	auto log = takeLog();
	// Nine errors and the warning: "routine" is the one item that had to go. All the traces behind
	// it are still there, capacity less 10.
	ASSERT_EQ(log.size(), 10u);
	EXPECT_EQ(log[8], "error 8");
	EXPECT_EQ(log.back(), "warning");
	EXPECT_EQ(eventsOf<sip_event::sipTrace>().size(), NativeEngine::nativeIngressCapacity - 10);
}

// Shows the top of the ranking. A terminal tone notice may push out a warning, but not another
// terminal notice; if nothing lower is left, the new one is lost and reported on its own as an
// error.
TEST_F(NativeEngineDelivery, TerminalToneNoticesOutrankEverything)
{
	for (std::size_t i = 0; i < NativeEngine::nativeIngressCapacity; ++i)
		tone(2, i + 1);
	tone(3, 99999); // all critical: dropped and counted twice
	tone(1, 99998); // a started notice is droppable: dropped, counted once
	auto tones = eventsOf<sip_event::audioToneDelivery>();
	EXPECT_EQ(tones.size(), NativeEngine::nativeIngressCapacity);
	auto d = takeDiagnostics();
	ASSERT_EQ(d.size(), 2u);
	EXPECT_EQ(d[0].name, "native_ingress.dropped");
	// Both lost notices count here, the terminal and the started one. The critical count below is
	// a part of this 2, not an addition to it.
	EXPECT_EQ(d[0].droppedEventCount, std::optional<std::uint64_t>(2));
	EXPECT_EQ(d[1].name, "native_ingress.critical_tone_terminal_dropped");
	EXPECT_EQ(d[1].severity(), SipDiagnosticSeverity::error);
	EXPECT_EQ(d[1].droppedEventCount, std::optional<std::uint64_t>(1));
	EXPECT_EQ(d[1].message, std::optional<std::string>(
					"Bounded native callback ingress dropped 1 critical tone terminal event(s)"));

	// A terminal notice evicts a warning when nothing droppable is left.
	native().on_log(2, "warning");
	// Starts at 1 because the warning holds the first place, so the queue is full when the loop
	// ends. The next notice then finds the warning as the only item it may evict.
	for (std::size_t i = 1; i < NativeEngine::nativeIngressCapacity; ++i)
		tone(2, i + 1);
	tone(4, 5);
	EXPECT_THAT(takeLog(), IsEmpty());
	EXPECT_EQ(eventsOf<sip_event::audioToneDelivery>().size(), NativeEngine::nativeIngressCapacity);
}

// The drop counter outlives the queue's contents: the waiting traces are thrown away by the stop,
// yet the 3 that did not fit are still reported.
TEST_F(NativeEngineDelivery, StopDiscardsQueuedItemsButReportsDrops)
{
	// Reports that arrive while the native engine stops carry the old epoch.
	fake().duringStop = [this] {
		for (std::size_t i = 0; i < NativeEngine::nativeIngressCapacity + 3; ++i)
			sipTrace();
	};
	engine->stop();
	EXPECT_THAT(eventsOf<sip_event::sipTrace>(), IsEmpty());
	auto dropped = takeDiagnosticsNamed("native_ingress.dropped");
	ASSERT_EQ(dropped.size(), 1u);
	EXPECT_EQ(dropped[0].droppedEventCount, std::optional<std::uint64_t>(3));
}

// Fills a diagnostic record of the accepted size and version. The record only points to its texts,
// so they must live until the callback has been made; the tests pass literals.
engine_diagnostic_event routeRecord(
	std::int32_t kind, const char *method, const char *operationId, std::uint32_t status)
{
	engine_diagnostic_event r{};
	r.size = 200;
	r.version = 1;
	r.source = 1;
	r.kind = kind;
	r.transport = 2;
	r.status = status;
	r.method = method;
	r.operation_id = operationId;
	r.call_uuid = "uuid-1";
	// Set by hand because the zeroed record would otherwise hold 0 for both, which is a different
	// value from -1.
	r.route_binding_role = -1;
	r.route_source = -1;
	return r;
}

// Records with the same operation id are gathered until a final INVITE answer closes the
// operation. The 407 is an authentication challenge and does not close it, so there is one
// summary, with status 200. REGISTER answers and records without an operation id give none.
TEST_F(NativeEngineDelivery, InviteRouteDiagnosticsBecomeOneSummary)
{
	auto selected = routeRecord(4, "INVITE", "op-1", 0);
	selected.target = "pbx.example.net";
	auto challenged = routeRecord(13, "INVITE", "op-1", 407);
	// Lower case on purpose: the method is compared without regard to case, otherwise this answer
	// would not close the operation.
	auto completed = routeRecord(13, "invite", "op-1", 200);
	auto registerDone = routeRecord(13, "REGISTER", "op-2", 200);
	auto anonymous = routeRecord(13, "INVITE", nullptr, 200);
	for (auto *r : {&selected, &challenged, &completed, &registerDone, &anonymous})
		native().on_diagnostic_event(r);
	auto summaries = eventsOf<sip_event::signalingRoute>();
	ASSERT_EQ(summaries.size(), 1u);
	EXPECT_EQ(summaries[0].summary.operationId, "op-1");
	EXPECT_EQ(summaries[0].summary.callUUID, "uuid-1");
	EXPECT_EQ(summaries[0].summary.sipStatusCode, std::optional<int>(200));
	EXPECT_EQ(takeDiagnostics().size(), 5u); // every record is emitted
	// The operation's accumulator is gone: a later event starts a new one.
	native().on_diagnostic_event(&completed);
	EXPECT_EQ(eventsOf<sip_event::signalingRoute>().size(), 1u);
}

// A record with an unknown version is not silently lost: it gives one diagnostic.schema_rejected
// with the session id. A null pointer gives nothing, hence one diagnostic for two calls.
TEST_F(NativeEngineDelivery, RejectedDiagnosticRecordsAreEmitted)
{
	auto r = routeRecord(4, "INVITE", "op", 0);
	r.version = 2;
	native().on_diagnostic_event(&r);
	native().on_diagnostic_event(nullptr);
	auto d = takeDiagnostics();
	ASSERT_EQ(d.size(), 1u);
	EXPECT_EQ(d[0].name, "diagnostic.schema_rejected");
	EXPECT_EQ(d[0].engineSessionId, std::optional<std::string>(engine->engineSessionId()));
}

// Every requirement of the engine interface, called through it, in slot order,
// with the native calls it makes on a started engine.
TEST_F(NativeEngineDelivery, EveryRequirementReachesItsNativeCommand)
{
	using Calls = std::vector<std::string>;
	// Slots 51 and 52 need these names; the engine passes a device on as text, not as its id.
	deviceNames[7] = "Mic";
	deviceNames[8] = "Speaker";
	fake().generations[1] = 5;
	AccountConfig legacy;
	legacy.domain = "example.net";
	legacy.username = "bob";
	SipAccount account;
	account.domain = "example.net";
	account.username = "alice";
	auto ignore = [](SipEngineCommandResult) {};
	// One interface method: its position, how to call it, and the exact native calls expected. An
	// empty list is a check too, as it demands that no native call is made.
	struct Row {
		int slot;
		std::function<void(SipEngine &)> run;
		Calls calls;
	};
	// The rows share one engine, so their order matters. Slot 10 makes no call because the engine
	// already runs, and slot 11 stops it. Slots 46 to 49 build on each other: merging 3 and 4 adds
	// them to the conference of 1 and 2 and sends all four, parting 1 and 2 leaves 3 and 4 joined,
	// and parting those also switches conference mode off. A row moved or left out changes what
	// later rows expect.
	std::vector<Row> rows{
		{1, [](SipEngine &e) { EXPECT_TRUE(e.isStarted()); }, {}},
		{2, [&](SipEngine &e) { EXPECT_EQ(&e.events(), &engine->events()); }, {}},
		{3, [&](SipEngine &e) { EXPECT_EQ(e.eventDeliveryEpoch(), engine->eventDeliveryEpoch()); }, {}},
		{4, [](SipEngine &e) { (void)e.latestRegistrationRouteObservationSequence(); }, {}},
		{5, [](SipEngine &e) { EXPECT_TRUE(e.usesAccountMappingGenerations()); }, {}},
		{6,
			[](SipEngine &e) {
				EXPECT_EQ(e.accountMappingGeneration(1), std::optional<std::uint64_t>(5));
				// Account 2 has no mapping in the fake, so the answer is an empty optional and not
				// 0.
				EXPECT_EQ(e.accountMappingGeneration(2), std::nullopt);
			},
			{}},
		{7, [](SipEngine &e) { e.setLogForwardingToUI(false); }, {}},
		{8, [](SipEngine &e) { e.setSipTraceCaptureEnabled(true); }, {"setSipCaptureEnabled 1"}},
		{9, [](SipEngine &e) { e.setAudioDiagnosticTraceDetailed(2, true); },
			{"setAudioDiagnosticTraceDetailed 2 1"}},
		{10, [](SipEngine &e) { e.start(false, "", 0, 0, 0, false, SipDNSMode::system, "", 4, {}, {}); }, {}},
		{11, [](SipEngine &e) { e.stop(); }, {"prewarmAudio 0", "stop"}},
		{12, [](SipEngine &e) { e.setRtpPortRange(1, 2); }, {}},
		{13, [](SipEngine &e) { e.setStunServer("s"); }, {}},
		{14, [](SipEngine &e) { e.reloadNameservers(); }, {"reloadNameservers"}},
		{15, [](SipEngine &e) { e.setCustomNameservers(SipDNSMode::custom, "1.2.3.4"); },
			{"setCustomNameservers 1.2.3.4 1"}},
		{16, [&](SipEngine &e) { e.resetTransports(true, true, ignore); }, {"resetTransports 1 1"}},
		{17, [](SipEngine &e) { e.setLocalRingbackEnabled(true); }, {}},
		{18, [&](SipEngine &e) { e.registerAccount(legacy); }, {"registerAccount sip:bob@example.net"}},
		{19, [&](SipEngine &e) { EXPECT_TRUE(e.registerAccount(account)); },
			{"registerAccount sip:alice@example.net"}},
		{20, [&](SipEngine &e) { e.modifyAccount(1, account, ignore); }, {"modifyAccount 1"}},
		{21, [&](SipEngine &e) { e.deleteAccount(1, ignore); }, {"deleteAccount 1"}},
		{22, [](SipEngine &e) { e.setAccountRegistration(1, true); }, {"setAccountRegistration 1 1"}},
		{23, [&](SipEngine &e) { e.refreshAccountRegistrationRoute(1, ignore); }, {"refreshAccountRoute 1"}},
		{24, [&](SipEngine &e) { e.refreshAccountRegistrationRouteForCall(1, ignore); },
			{"refreshAccountRouteForCall 1"}},
		{25, [](SipEngine &e) { e.requestAccountRegistrationRouteState(1); }, {"queryAccountRouteState 1"}},
		{26, [](SipEngine &e) { e.requestTerminatingSessionCount([](int) {}); }, {"sessionsTerminating"}},
		{27, [](SipEngine &e) { e.setAccountAcceptingNewCalls(1, true); }, {"setAccountAcceptingNewCalls 1 1"}},
		{28,
			[](SipEngine &e) {
				e.makeCall(1, "sip:b@c", std::nullopt, {"op", "uuid"});
			},
			{"makeCallWithContext 1 sip:b@c op uuid"}},
		{29, [](SipEngine &e) { e.answer(1, 200); }, {"answerCall 1 200"}},
		{30, [&](SipEngine &e) { e.answer(1, 180, ignore); }, {"answerCall 1 180"}},
		{31, [](SipEngine &e) { e.reject(1, 603); }, {"markHangupPending 1", "hangupCall 1 603"}},
		{32, [](SipEngine &e) { e.hangup(1); }, {"markHangupPending 1", "hangupCall 1 487"}},
		{33, [&](SipEngine &e) { e.hangup(2, ignore); }, {"markHangupPending 2", "hangupCall 2 487"}},
		{34, [](SipEngine &e) { e.hold(1); }, {"holdCall 1 1"}},
		{35, [&](SipEngine &e) { e.hold(2, ignore); }, {"holdCall 2 1"}},
		{36, [](SipEngine &e) { e.resume(1); }, {"holdCall 1 0"}},
		{37, [&](SipEngine &e) { e.resume(2, ignore); }, {"holdCall 2 0"}},
		{38, [](SipEngine &e) { e.mute(1, true); }, {"muteCall 1 1"}},
		{39, [&](SipEngine &e) { e.mute(2, false, ignore); }, {"muteCall 2 0"}},
		{40, [](SipEngine &e) { e.sendDTMF(1, "5"); }, {"sendDtmf 1 5"}},
		{41, [&](SipEngine &e) { e.sendDTMF(2, "*", ignore); }, {"sendDtmf 2 *"}},
		{42, [](SipEngine &e) { e.transfer(1, "sip:x@y"); }, {"transferCall 1 sip:x@y"}},
		{43, [&](SipEngine &e) { e.transfer(2, "sip:x@y", ignore); }, {"transferCall 2 sip:x@y"}},
		{44, [](SipEngine &e) { e.attendedTransfer(1, 2); }, {"attendedTransfer 1 2"}},
		{45, [&](SipEngine &e) { e.attendedTransfer(2, 1, ignore); }, {"attendedTransfer 2 1"}},
		{46, [](SipEngine &e) { e.merge(1, 2); },
			{"setConferenceModeEnabled 1", "setCallConference 1 1", "setCallConference 2 1"}},
		{47, [&](SipEngine &e) { e.merge(3, 4, ignore); },
			{"setCallConference 1 1", "setCallConference 2 1", "setCallConference 3 1",
				"setCallConference 4 1"}},
		{48, [](SipEngine &e) { e.unmerge(1, 2); },
			{"setCallConference 1 0", "setCallConference 2 0", "setCallConference 3 1",
				"setCallConference 4 1"}},
		{49, [&](SipEngine &e) { e.unmerge(4, 3, ignore); },
			{"setConferenceModeEnabled 0", "setCallConference 3 0", "setCallConference 4 0"}},
		{50, [](SipEngine &e) { e.bridgeCallAudio(1, 2); }, {}},
		{51, [](SipEngine &e) { e.setSoundDevices(7, -2, false); }, {"setSoundDevices Mic <null>"}},
		{52, [](SipEngine &e) { e.rememberSoundDevices(8, -2); }, {"setSoundDevices Speaker <null>"}},
		{53, [](SipEngine &e) { e.setEchoCancellation(true, 0); }, {"setEchoCancellation 1"}},
		{54, [](SipEngine &e) { e.setMicrophoneBoost(0.5); }, {"setTxGain 0.50"}},
		{55, [](SipEngine &e) { e.releaseSoundDevices(); },
			{"prewarmAudio 0", "setConferenceModeEnabled 0", "stopAllAudio"}},
		{56, [&](SipEngine &e) { e.setAudioSessionActive(true, ignore); }, {}},
		{57, [](SipEngine &e) { e.prewarmAudio(0); }, {"prewarmAudio 1"}},
		{58, [](SipEngine &e) { e.setPrewarmAudioEnabled(false); }, {"prewarmAudio 0"}},
		{59, [](SipEngine &e) { e.setCodecPriority("opus", 1); }, {}},
		{60, [](SipEngine &e) { e.disableAllCodecs(); }, {}},
		{61, [](SipEngine &e) { e.setOpusParams("opus", 48000, 2, 0, false); }, {}},
		{62, [](SipEngine &e) { e.applyCodecPreferences({}); }, {}},
		{63, [](SipEngine &e) { e.dumpCodecOrder(); }, {}},
		{64, [](SipEngine &e) { EXPECT_TRUE(e.getCallStats(1)); }, {"getCallStats 1"}},
		{65, [](SipEngine &e) { e.getCallStatsAsync(1, [](std::optional<CallStats>) {}); }, {"getCallStats 1"}},
		{66, [](SipEngine &e) { e.logCallAudioDebug(1); }, {"logCallAudioDebug 1"}},
		{67, [](SipEngine &e) { e.subscribePresence(1, "sip:p@q", "presence", 60); },
			{"presenceSubscribe 1 sip:p@q presence 60"}},
		{68, [](SipEngine &e) { e.unsubscribePresence(1, "sip:p@q", "presence"); },
			{"presenceUnsubscribe 1 sip:p@q presence"}},
		{69, [](SipEngine &e) { e.unsubscribeAllPresence(); }, {"presenceUnsubscribeAll"}},
		{70, [](SipEngine &e) { EXPECT_EQ(e.listDevices(false).size(), 2u); }, {}},
		{71, [](SipEngine &e) { e.withdrawRegistrations([](int) {}); }, {"withdrawRegistrations"}},
		{72, [](SipEngine &e) { e.requestWithdrawingRegistrationCount([](int) {}); },
			{"registrationsWithdrawing"}},
	};
	// Guards the table itself: a method added to the interface needs a row here, and this number
	// goes up with it.
	ASSERT_EQ(rows.size(), 72u);
	SipEngine &e = *engine;
	for (std::size_t i = 0; i < rows.size(); ++i) {
		SCOPED_TRACE("slot " + std::to_string(rows[i].slot));
		// Stops at the first row out of place, since a gap or a double entry would make the
		// results of the later rows meaningless.
		ASSERT_EQ(rows[i].slot, static_cast<int>(i + 1));
		// Needed after slot 11, which leaves the engine stopped; the remaining rows expect a
		// running one.
		if (!engine->isStarted())
			startEngine();
		rows[i].run(e);
		// Taking the calls also runs the queue, so work posted by one row is finished before the
		// next and cannot turn up in its list.
		EXPECT_EQ(takeCalls(), rows[i].calls);
	}
}

} // namespace
