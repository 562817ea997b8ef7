/*
 * Drives the engine against a fake native API, so each test can choose the status codes the native
 * side returns and then check which calls, log lines, events and diagnostics come out. Values
 * given to script() are used up one per native call, and the take functions hand over what was
 * recorded since they were last read, so the order of takes decides what an expectation covers.
 * Engine work and native callbacks run on a queue that drain() empties and advance() moves through
 * virtual time, so the back-off tests need no real waiting. The fixture's engine begins stopped,
 * and tests that need it running start it first. Two tests build a second engine on a real
 * dispatch queue, because they are about threads and lifetime.
 */
#include "engine_fixture.h"

#include <rovuzo/core/engine/sip_port_report.h>
#include <rovuzo/engine/sip_engine_factory.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <future>

using namespace rovuzo;
using rovuzo::testing::EngineFixture;
using rovuzo::testing::ResultRecorder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Adds nothing to the fixture and only gives the tests their suite name. The cases that use plain
// TEST check functions that need no fixture engine.
class NativeEngineLifecycle : public EngineFixture {};

// A UDP port on the loopback address held by "another program" until
// released.
class HeldLoopbackPort {
public:
	// Binds to port 0, so the system picks a free port, and getsockname() reads back which one. If
	// the socket, the bind or the read-back fails, port_ stays 0 and held() is false, which the
	// tests assert before they go on.
	HeldLoopbackPort() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
	{
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof a;
		if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
			getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
			port_ = ntohs(a.sin_port);
	}
	~HeldLoopbackPort() { release(); }
	// A copy would close the same descriptor a second time.
	HeldLoopbackPort(const HeldLoopbackPort &) = delete;
	HeldLoopbackPort &operator=(const HeldLoopbackPort &) = delete;
	// Tells whether the constructor got a port. release() leaves port_ alone, so port() can still
	// be compared after the port was given up.
	bool held() const { return port_ != 0; }
	std::uint16_t port() const { return port_; }
	// Can be called more than once: setting fd_ to -1 keeps the destructor from closing a
	// descriptor number that the process may have reused since.
	void release()
	{
		if (fd_ >= 0)
			close(fd_);
		fd_ = -1;
	}

private:
	int fd_;
	std::uint16_t port_ = 0;
};

TEST(EngineLogLevel, FromTheEnvironment)
{
	struct Case {
		std::optional<std::string> level, debug;
		std::int32_t expected;
	};
	// The level is trimmed, case does not matter, and numbers are clamped to 0 to 3: "+7" gives 3
	// and "-2" gives 0. A level that cannot be used, such as "verbose" or a blank, leaves the
	// choice to the debug variable: "YES", "true" and "1" give 0, otherwise the result is 1. The
	// debug value is not trimmed, so " 1" does not count, and a number too large to parse gives 1
	// instead of being clamped to 3.
	for (auto c : std::vector<Case>{{std::nullopt, std::nullopt, 1}, {"Warning ", std::nullopt, 2},
		     {"+7", std::nullopt, 3}, {"-2", std::nullopt, 0}, {"debug", "0", 0}, {"ERROR", std::nullopt, 3},
		     {"verbose", "YES", 0}, {"verbose", std::nullopt, 1}, {" ", "true", 0}, {std::nullopt, " 1", 1},
		     {std::nullopt, "1", 0}, {"99999999999", std::nullopt, 1}}) {
		SCOPED_TRACE(c.level.value_or("<unset>") + " / " + c.debug.value_or("<unset>"));
		// The lookup is passed in, so the result does not depend on the environment the test
		// process runs in.
		auto env = [&](const std::string &name) -> std::optional<std::string> {
			if (name == "ROVUZO_ENGINE_LOG_LEVEL")
				return c.level;
			if (name == "ROVUZO_ENGINE_DEBUG")
				return c.debug;
			return std::nullopt;
		};
		EXPECT_EQ(NativeEngine::resolvedEngineLogLevel(env), c.expected);
	}
}

TEST_F(NativeEngineLifecycle, StartFillsTheStartRecord)
{
	// Becomes log_level 2 in the record below.
	environment["ROVUZO_ENGINE_LOG_LEVEL"] = "warn";
	const auto epochBefore = engine->eventDeliveryEpoch();
	const auto sessionBefore = engine->engineSessionId();
	engine->start(true, "stun:s", 40000, 100, 5070, true, SipDNSMode::custom, " 10.0.0.1;10.0.0.2 \n", 8, 48000,
		std::nullopt);
	EXPECT_TRUE(engine->isStarted());
	const auto &c = startConfig();
	EXPECT_EQ(c.log_level, 2u);
	EXPECT_EQ(c.log_timestamps, 1);
	EXPECT_EQ(c.skip_server_verify, 1);
	EXPECT_EQ(c.listen, 1);
	EXPECT_EQ(c.sip_port, 5070u);
	EXPECT_EQ(c.rtp_port_base, 40000u);
	EXPECT_EQ(c.rtp_port_count, 100u);
	EXPECT_EQ(c.max_calls, 8u);
	EXPECT_EQ(c.connect_timeout_ms, 5000);
	// Only the ends of the text are trimmed; the separator between the servers goes through as
	// typed.
	EXPECT_EQ(fake().startDns, std::optional<std::string>("10.0.0.1;10.0.0.2"));
	EXPECT_EQ(c.use_dns_servers, 1);
	EXPECT_EQ(fake().startConfigDir, std::optional<std::string>("/support"));
	// The callbacks have different signatures, so they are cast to one pointer type to share a
	// list. A callback added to the record has to be added here too, or a forgotten assignment
	// goes unnoticed.
	for (auto slot : {(void *)c.on_log, (void *)c.on_registration, (void *)c.on_incoming_call,
		     (void *)c.on_call_state, (void *)c.on_call_media, (void *)c.on_call_transfer_status,
		     (void *)c.on_call_end_info, (void *)c.on_presence_state, (void *)c.on_presence_failure,
		     (void *)c.on_sip_trace, (void *)c.on_diagnostic_event, (void *)c.on_registration_route_state,
		     (void *)c.on_account_modification, (void *)c.on_audio_quality, (void *)c.on_audio_backend_state,
		     (void *)c.on_audio_diagnostic_trace, (void *)c.on_tone_delivery, (void *)c.on_call_network})
		EXPECT_NE(slot, nullptr);
	// One start raises the epoch by exactly one and gives the session a new id.
	EXPECT_EQ(engine->eventDeliveryEpoch(), epochBefore + 1);
	EXPECT_NE(engine->engineSessionId(), sessionBefore);
	EXPECT_THAT(takeLog(), ElementsAre("Engine start status: 0"));

	// A second start returns at once: no native call, no log line, same epoch.
	engine->start(true, "", 0, 0, 0, false, SipDNSMode::system, "", 4);
	// Covers both starts, since the calls were not taken in between: a single "start" shows that
	// the second one never reached the native side.
	EXPECT_THAT(takeCalls(), ElementsAre("start", "setSipCaptureEnabled 0"));
	EXPECT_THAT(takeLog(), IsEmpty());
	EXPECT_EQ(engine->eventDeliveryEpoch(), epochBefore + 1);
}

TEST_F(NativeEngineLifecycle, NativeEngineReadsTheAdaptersVariablesFromTheStartOn)
{
	// The reader is handed over by the start, so there is none before it.
	EXPECT_EQ(fake().environmentReader, nullptr);
	environment["ROVUZO_ENGINE_AUDIO_DRIVER"] = "coreaudio";
	environment["ROVUZO_ENGINE_MONO"] = "";
	startEngine();
	auto reader = fake().environmentReader;
	ASSERT_NE(reader, nullptr);
	struct Case {
		const char *name;
		std::size_t size;
		int found;
		std::string value;
	};
	// A size of 4 leaves room for three characters and the terminator, so "coreaudio" arrives as
	// "cor" and still counts as found. A variable set to the empty string is found as well. The
	// last two cases return 0 and must not write to the buffer.
	for (const auto &c : std::vector<Case>{{"ROVUZO_ENGINE_AUDIO_DRIVER", 64, 1, "coreaudio"},
		     {"ROVUZO_ENGINE_AUDIO_DRIVER", 4, 1, "cor"}, {"ROVUZO_ENGINE_MONO", 64, 1, ""},
		     {"ROVUZO_ENGINE_LOG_LEVEL", 64, 0, "untouched"}, {"HOME", 64, 0, "untouched"}}) {
		SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(c.size));
		// The filler tells a miss, which leaves the buffer alone, from a hit on an empty value,
		// which writes an empty string.
		char buf[64] = "untouched";
		EXPECT_EQ(reader(c.name, buf, c.size, fake().environmentReaderArg), c.found);
		EXPECT_EQ(std::string(buf), c.value);
	}
	// A change made after the start is what the next read sees.
	environment["ROVUZO_ENGINE_AUDIO_DRIVER"] = "rovuzo_bridge";
	char buf[64] = {};
	// Reads through the same pointer without another start, which shows that the values are not
	// copied at start. The last argument is null here, and the read still works.
	EXPECT_EQ(reader("ROVUZO_ENGINE_AUDIO_DRIVER", buf, sizeof buf, nullptr), 1);
	EXPECT_STREQ(buf, "rovuzo_bridge");
}

TEST_F(NativeEngineLifecycle, DnsServersAreUsedOnlyInCustomModeWithText)
{
	// Each case lacks one of the two conditions: the first has custom mode but text that is blank
	// once trimmed, the second has a server but system mode.
	for (auto [mode, text] : std::vector<std::pair<SipDNSMode, const char *>>{
		     {SipDNSMode::custom, " \n"}, {SipDNSMode::system, "10.0.0.1"}}) {
		engine->start(false, "", 0, 0, 0, false, mode, text, 4);
		EXPECT_EQ(startConfig().use_dns_servers, 0);
		EXPECT_EQ(fake().startDns, std::nullopt);
		// A start of a running engine returns at once, so without this stop the second case would
		// check the record of the first.
		engine->stop();
	}
}

TEST_F(NativeEngineLifecycle, FailedStartStaysStopped)
{
	fake().script("start", {37});
	const auto epochBefore = engine->eventDeliveryEpoch();
	engine->start(false, "", 0, 0, 0, false, SipDNSMode::system, "", 4);
	EXPECT_FALSE(engine->isStarted());
	// The epoch rises although the start failed, because it counts attempts that reach the native
	// start and not successes.
	EXPECT_EQ(engine->eventDeliveryEpoch(), epochBefore + 1);
	// After a refused start the capture setting is not sent, and there is no native stop because
	// nothing was started.
	EXPECT_THAT(takeCalls(), ElementsAre("start"));
	EXPECT_THAT(takeLog(), ElementsAre("Engine start status: 37"));
	engine->stop(); // a stop of a stopped engine changes nothing
	EXPECT_THAT(takeCalls(), IsEmpty());
	EXPECT_EQ(engine->eventDeliveryEpoch(), epochBefore + 1);
}

// The SIP thread ends its start-up with an error after the start was
// accepted: the engine stays stopped, the native engine is stopped, and a
// SIP port that could not be opened is reported; a start-up still running
// after the wait counts as started.
TEST_F(NativeEngineLifecycle, AStartUpThatFailsOnTheSipThreadStaysStopped)
{
	struct Case {
		const char *what;
		int waited;
		engine_start_failure failure;
		bool started;
		std::vector<std::string> reports;
	};
	// The failure record holds the error, the transport, the port and the address. Transport 0 is
	// reported as UDP and 2 as TLS, while -1 means that no port was involved and gives no report.
	// An empty address is printed as "-". The wait result 35 is the one value that counts as
	// started.
	const Case cases[] = {
		{"UDP port taken", 48, {48, 0, 5060, "0.0.0.0"}, false,
			{"SIP port unavailable transport=UDP port=5060 address=0.0.0.0 error=48"}},
		{"TLS port not permitted", 13, {13, 2, 81, ""}, false,
			{"SIP port unavailable transport=TLS port=81 address=- error=13"}},
		{"another start-up error", 12, {12, -1, 0, ""}, false, {}},
		{"still starting", 35, {0, -1, 0, ""}, true, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		fake().script("waitStarted", {c.waited});
		fake().startFailure = c.failure;
		// Drops events left from the case before, so that the reports counted below belong to this
		// start.
		takeEvents();
		engine->start(false, "", 0, 0, 5060, false, SipDNSMode::system, "", 4);
		EXPECT_EQ(engine->isStarted(), c.started);
		std::vector<std::string> reports;
		for (const auto &e : takeEvents())
			if (auto *t = std::get_if<sip_event::transportState>(&e.payload()))
				reports.push_back(t->info);
		EXPECT_EQ(reports, c.reports);
		if (c.started) {
			EXPECT_THAT(takeCalls(), ElementsAre("start", "setSipCaptureEnabled 0"));
			engine->stop();
		} else {
			// The native start had been accepted, so it has to be undone with a native stop. This
			// differs from a start that is refused outright, where no stop follows.
			EXPECT_THAT(takeCalls(), ElementsAre("start", "stop"));
			EXPECT_TRUE(std::ranges::count(takeLog(),
				"Engine start failed on the SIP thread: status " + std::to_string(c.waited)));
		}
		// Clears what this case left behind, including the calls and log lines of the stop in the
		// started case.
		takeCalls();
		takeLog();
	}
}

// After a start that failed on its SIP port the engine tries the port with
// the registration back-off (30 to 60 s, then 60 to 120 s after that); once
// the port can be bound it reports it free and tries no more.
TEST_F(NativeEngineLifecycle, AnUnavailableSipPortIsTriedWithTheBackOffUntilItIsFree)
{
	HeldLoopbackPort holder;
	ASSERT_TRUE(holder.held());
	const auto port = holder.port();
	// One value for each of the two starts below, so both fail on the port.
	fake().script("waitStarted", {48, 48});
	fake().startFailure = {48, 0, port, "127.0.0.1"};
	engine->start(false, "", 0, 0, port, false, SipDNSMode::system, "", 4);
	// A second start that fails meanwhile waits for the same try.
	engine->start(false, "", 0, 0, port, false, SipDNSMode::system, "", 4);
	EXPECT_FALSE(engine->isStarted());
	takeEvents();
	const std::string stillTaken = "SIP port still unavailable: UDP " + std::to_string(port);
	// Reading the log also empties it, so a line is seen by one check only.
	auto logged = [&](const std::string &line) {
		const auto lines = takeLog();
		return std::ranges::count(lines, line) > 0;
	};
	// Reads the transport events recorded since the last call and keeps those that say a port
	// became free.
	auto freeReports = [&] {
		std::vector<SipPortUnavailable> out;
		for (const auto &e : takeEvents())
			if (auto *t = std::get_if<sip_event::transportState>(&e.payload()))
				if (auto p = sipPortIn(*t, kSipPortFreeState))
					out.push_back(*p);
		return out;
	};
	using namespace std::chrono_literals;
	// Virtual time since the failed starts. It runs on across both waits, so the limits given to
	// advanceUntil() are points on one time line and not lengths of a single wait.
	std::chrono::milliseconds at = 0ms;
	auto advanceUntil = [&](auto done, std::chrono::milliseconds limit) {
		while (at < limit) {
			// Small steps show when a try happened to within 100 ms, which the lower bounds below
			// rely on.
			queue->advance(100ms);
			at += 100ms;
			if (done())
				return true;
		}
		return false;
	};
	ASSERT_TRUE(advanceUntil([&] { return logged(stillTaken); }, 60s)) << "first try by 60 s";
	const auto first = at;
	// Together with the limit above this pins the first try to the 30 to 60 s window.
	EXPECT_GE(first, 30s);
	EXPECT_TRUE(freeReports().empty());

	// Released only after the first try has failed, so the second try is the first that can bind
	// the port.
	holder.release();
	std::vector<SipPortUnavailable> reports;
	ASSERT_TRUE(advanceUntil(
		[&] {
			// Stored outside the lambda because freeReports() empties the event list, and a second
			// read would find nothing.
			reports = freeReports();
			return !reports.empty();
		},
		first + 120s))
		<< "second try by 120 s after the first";
	EXPECT_GE(at - first, 60s);
	ASSERT_EQ(reports.size(), 1u);
	// The free report names the port as the failure did, with its address and its original error
	// 48, so the two can be matched.
	EXPECT_EQ(reports.front(), (SipPortUnavailable{"UDP", port, "127.0.0.1", 48}));
	queue->advance(3600s);
	EXPECT_TRUE(freeReports().empty());
	// The log was last emptied when the first try failed, so this also covers the second try:
	// finding the port free did not announce another one.
	EXPECT_FALSE(
		std::ranges::any_of(takeLog(), [](const std::string &l) { return l.starts_with("SIP port try"); }));
}

TEST_F(NativeEngineLifecycle, StopCompletesPendingModificationsAndClearsState)
{
	startEngine();
	ResultRecorder first, second;
	engine->modifyAccount(1, SipAccount{}, first.completion());
	engine->modifyAccount(2, SipAccount{}, second.completion());
	drain();
	// The native side accepted the change but has not reported on it, so the completion is still
	// waiting when the stop comes.
	EXPECT_TRUE(first.results->empty());
	// Leaves an edge between calls 1 and 2 for the stop to clear, which the unmerge at the end
	// relies on.
	engine->merge(1, 2);
	takeCalls();
	takeLog();
	engine->stop();
	EXPECT_FALSE(engine->isStarted());
	EXPECT_THAT(*first.results, ElementsAre(SipEngineCommandResult::engineStopped()));
	EXPECT_THAT(*second.results, ElementsAre(SipEngineCommandResult::engineStopped()));
	EXPECT_THAT(takeCalls(), ElementsAre("prewarmAudio 0", "stop"));
	EXPECT_THAT(takeLog(), ElementsAre("Engine stopped"));

	// The native completion report that arrives afterwards finds nothing pending.
	startEngine();
	EXPECT_EQ(fake().takeCalls(), std::vector<std::string>{});
	// The completion was already called by the stop. If the entry were still in the store, this
	// report would call it a second time.
	fake().startConfig.on_account_modification(1, 0, 9);
	drain();
	EXPECT_EQ(first.results->size(), 1u);
	// Conference state was cleared: unmerging the old pair changes nothing.
	ResultRecorder unmerge;
	engine->unmerge(1, 2, unmerge.completion());
	EXPECT_THAT(takeCalls(), IsEmpty());
	// An edge that does not exist is no error: the command succeeds without a native call.
	EXPECT_THAT(*unmerge.results, ElementsAre(SipEngineCommandResult::success()));
}

TEST_F(NativeEngineLifecycle, TraceCaptureSettingReachesTheNativeEngineAtStart)
{
	engine->setSipTraceCaptureEnabled(true);
	EXPECT_THAT(takeCalls(), ElementsAre("setSipCaptureEnabled 1"));
	engine->start(false, "", 0, 0, 0, false, SipDNSMode::system, "", 4);
	// The setting outlives the stopped state. It is sent at once when changed and again after the
	// start, so the order of the two does not matter to the caller.
	EXPECT_THAT(takeCalls(), ElementsAre("start", "setSipCaptureEnabled 1"));
}

TEST_F(NativeEngineLifecycle, MainThreadWaitsOverOneHundredMillisecondsAreReported)
{
	startEngine();
	takeDiagnostics();
	// The limit itself is not reported: a wait of exactly 100 ms stays silent, and 150 ms gives
	// one diagnostic with 150 as its elapsed time.
	for (auto [step, reported] :
		std::vector<std::pair<std::uint64_t, bool>>{{100'000'000, false}, {150'000'000, true}}) {
		SCOPED_TRACE(step);
		// The step is set only around the call, so time passes for this command and not for the
		// code around it.
		nanosStep = step;
		engine->getCallStats(1);
		nanosStep = 0;
		auto waits = takeDiagnosticsNamed("engine.main_thread.wait");
		ASSERT_EQ(waits.size(), reported ? 1u : 0u);
		if (reported) {
			EXPECT_EQ(waits[0].elapsedMilliseconds, std::optional<std::int64_t>(150));
			// The diagnostic names the command that waited.
			EXPECT_EQ(waits[0].terminalReason, std::optional<std::string>("getCallStats"));
			EXPECT_EQ(waits[0].severity(), SipDiagnosticSeverity::notice);
			EXPECT_EQ(waits[0].engineSessionId, std::optional<std::string>(engine->engineSessionId()));
		}
	}
}

TEST_F(NativeEngineLifecycle, SynchronousHopsFromTheEngineQueueRunInline)
{
	startEngine();
	std::optional<CallStats> stats;
	// The block already runs on the engine queue. If getCallStats() queued its work and waited for
	// it, the queue would wait for itself and the block would never end.
	queue->async([&] { stats = engine->getCallStats(1); });
	drain();
	EXPECT_TRUE(stats);
}

TEST_F(NativeEngineLifecycle, WaitsOffTheMainThreadAreNotReported)
{
	// A real queue with its own thread, since the start below comes from a second thread and waits
	// for the engine's work.
	auto threaded = std::make_shared<DispatchQueue>("engine test");
	NativeEngineServices s;
	s.api = fake().api();
	s.queue = threaded;
	s.mainQueue = &main;
	s.log = [](std::string_view) {};
	s.flushLog = [] {};
	s.emit = [this](const SipDiagnosticEvent &e) {
		// The diagnostic may arrive on a thread other than the test's, so the shared list is
		// guarded.
		std::lock_guard lock(recordLock);
		diagnostics.push_back(e);
	};
	s.flushDiagnostics = [] {};
	std::atomic<std::uint64_t> now{0};
	// Every reading is half a second after the last, so a measured wait would be well over the 100
	// ms limit. Only the calling thread can be the reason that nothing is reported.
	s.monotonicNanoseconds = [&] { return now.fetch_add(500'000'000); };
	s.supportDirectory = [] { return std::string(); };
	auto other = NativeEngine::create(s);
	std::thread([&] { other->start(false, "", 0, 0, 0, false, SipDNSMode::system, "", 4); }).join();
	EXPECT_TRUE(other->isStarted());
	EXPECT_TRUE(takeDiagnosticsNamed("engine.main_thread.wait").empty());
	EXPECT_EQ(fake().startConfigDir, std::nullopt); // an empty folder is passed as null
	// Waits for work queued earlier, so that none of it still runs when the locals it refers to go
	// away.
	threaded->sync([] {});
}

TEST_F(NativeEngineLifecycle, AnEngineReleasedInsideItsQueuesWorkReleasesItsQueue)
{
	NativeEngineServices s;
	s.api = fake().api();
	s.queue = std::make_shared<DispatchQueue>("engine released");
	s.mainQueue = &main;
	s.log = [](std::string_view) {};
	s.flushLog = [] {};
	s.emit = [](const SipDiagnosticEvent &) {};
	s.flushDiagnostics = [] {};
	s.supportDirectory = [] { return std::string(); };
	std::shared_ptr<SerialQueue> queue = s.queue;
	// Watches the queue without keeping it alive.
	const std::weak_ptr<SerialQueue> watched = queue;
	// The record is moved so that it does not keep a reference to the queue of its own.
	auto other = NativeEngine::create(std::move(s));
	std::promise<void> go, released;
	// The block owns its own reference to the engine and waits at the gate until the test has
	// dropped the others. Without the gate the reset inside might not be the last one, and the
	// test would prove nothing. The future is shared because that makes the block copyable.
	queue->async([&, e = other, gate = go.get_future().share()]() mutable {
		gate.wait();
		e.reset(); // the last reference to the engine, and so to its queue
		released.set_value();
	});
	other.reset();
	queue.reset();
	go.set_value();
	// The time limit turns a queue that waits for its own thread into a failed test instead of a
	// hang.
	ASSERT_EQ(released.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
	// Gone, so its thread finishes once this work returns.
	EXPECT_TRUE(watched.expired());
}

// ---- accounts ----

SipAccount line(SipTransport transport = SipTransport::udp, bool requireSRTP = false)
{
	// The account most later tests start from. With the proxy mode off no outbound proxy is sent,
	// which the log shows as "outbound=none".
	SipAccount a;
	a.domain = "example.net";
	a.username = "alice";
	a.password = "secret";
	a.transport = transport;
	a.requireSRTP = requireSRTP;
	a.proxyMode = SipProxyMode::off;
	return a;
}

TEST_F(NativeEngineLifecycle, RegistrationDescribesTheLine)
{
	EXPECT_EQ(engine->registerAccount(line()), std::nullopt); // stopped
	EXPECT_THAT(takeCalls(), IsEmpty());
	startEngine();
	struct Case {
		SipTransport transport;
		bool requireSRTP;
		const char *encryption;
	};
	// Required SRTP gives "srtp-mand" on both UDP and TLS. When it is not required, TLS offers
	// SRTP, while UDP and TCP only accept it.
	for (auto c : std::vector<Case>{{SipTransport::tls, false, "srtp-offer"},
		     {SipTransport::udp, false, "srtp-accept"}, {SipTransport::tcp, false, "srtp-accept"},
		     {SipTransport::udp, true, "srtp-mand"}, {SipTransport::tls, true, "srtp-mand"}}) {
		SCOPED_TRACE(c.encryption);
		auto a = line(c.transport, c.requireSRTP);
		// A blank name is sent as no name at all and not as an empty one.
		a.outgoingDisplayName = "  ";
		auto id = engine->registerAccount(a);
		EXPECT_TRUE(id);
		const auto &d = fake().lastAccount;
		EXPECT_EQ(d.mediaEncryption, std::optional<std::string>(c.encryption));
		EXPECT_EQ(d.address, std::optional<std::string>("sip:alice@example.net"));
		EXPECT_EQ(d.authPass, std::optional<std::string>("secret"));
		EXPECT_EQ(d.displayName, std::nullopt);
		EXPECT_EQ(d.outboundProxy, std::nullopt);
		EXPECT_EQ(d.transport, static_cast<std::int32_t>(c.transport));
		EXPECT_EQ(d.tlsFingerprint, std::nullopt);
	}
	// A pinned certificate goes with the line, trimmed; blank is none.
	for (const auto &[pin, sent] : std::vector<std::pair<std::string, std::optional<std::string>>>{
		     {" AB:CD \n", "AB:CD"}, {" ", std::nullopt}}) {
		auto a = line(SipTransport::tls, false);
		a.tlsCertificateFingerprint = pin;
		EXPECT_TRUE(engine->registerAccount(a));
		EXPECT_EQ(fake().lastAccount.tlsFingerprint, sent) << pin;
	}
	fake().nextAccountId = 6;
	EXPECT_EQ(engine->registerAccount(line()), std::optional<int>(6));
	// The refusal gives no id to the caller, and the log line shows -1 in its place.
	fake().script("registerAccount", {12});
	EXPECT_EQ(engine->registerAccount(line()), std::nullopt);
	auto log = takeLog();
	EXPECT_EQ(log[log.size() - 2], "Engine register sip:alice@example.net outbound=none status 0 accId 6");
	EXPECT_EQ(log.back(), "Engine register sip:alice@example.net outbound=none status 12 accId -1");
	// The password reaches the native side but must not appear in a log line.
	for (auto &l : log)
		EXPECT_EQ(l.find("secret"), std::string::npos);
}

// The stack writes the display name between double quotes as given, and
// refuses one with a bare quote: the name goes escaped.
TEST_F(NativeEngineLifecycle, DisplayNameGoesEscaped)
{
	startEngine();
	// Quotes and backslashes each get a backslash in front. The name that ends in a backslash
	// matters most: left single, it would escape the closing quote. Blanks at the ends are
	// trimmed, and a line break becomes a space.
	const std::pair<std::string, std::optional<std::string>> cases[] = {
		{" Alice ", "Alice"},
		{"Bob \"B\" Smith", "Bob \\\"B\\\" Smith"},
		{"back\\slash\\", "back\\\\slash\\\\"},
		{"two\nlines", "two lines"},
	};
	for (const auto &[typed, sent] : cases) {
		auto a = line();
		a.outgoingDisplayName = typed;
		const auto id = engine->registerAccount(a);
		ASSERT_TRUE(id) << typed;
		EXPECT_EQ(fake().lastAccount.displayName, sent) << typed;
	}
}

// A line the running stack cannot register because the port its registrar
// needs could not be opened: the engine sends the port's transport report;
// another failure sends none.
TEST_F(NativeEngineLifecycle, ARegistrationThatFailsForAPortNamesThePort)
{
	startEngine();
	takeEvents();
	const struct {
		const char *what;
		int result;
		engine_start_failure port;
		std::vector<std::string> reports;
	} cases[] = {
		{"UDP port taken on IPv4", 48, {48, 0, 5070, "192.0.2.2"},
			{"SIP port unavailable transport=UDP port=5070 address=192.0.2.2 error=48"}},
		{"no port named", 43, {0, -1, 0, ""}, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		fake().registerPort = c.port;
		fake().script("registerAccount", {c.result});
		EXPECT_EQ(engine->registerAccount(line()), std::nullopt);
		std::vector<std::string> reports;
		for (const auto &e : takeEvents())
			if (auto *t = std::get_if<sip_event::transportState>(&e.payload()))
				reports.push_back(t->info);
		EXPECT_EQ(reports, c.reports);
	}
	// The port record is still filled in, but this registration succeeds, so no report may follow.
	fake().registerPort = {48, 0, 5070, "192.0.2.2"};
	EXPECT_TRUE(engine->registerAccount(line()));
	EXPECT_TRUE(takeEvents().empty());
}

// A line the running stack could not take for its port: the engine tries
// the port with the registration back-off as after a failed start, and
// reports it free. Until a transport reset opens it, a line refused again
// backs off further; the reset ends the tries.
TEST_F(NativeEngineLifecycle, APortARunningStackLacksIsTriedUntilATransportReset)
{
	HeldLoopbackPort holder;
	ASSERT_TRUE(holder.held());
	const auto port = holder.port();
	startEngine();
	fake().registerPort = {48, 0, port, "127.0.0.1"};
	// Scripts one refusal and uses it up at once, so a later registration is not affected.
	const auto refused = [&] {
		fake().script("registerAccount", {48});
		EXPECT_EQ(engine->registerAccount(line()), std::nullopt);
	};
	refused();
	takeEvents();
	auto freeReports = [&] {
		std::size_t n = 0;
		for (const auto &e : takeEvents())
			if (auto *t = std::get_if<sip_event::transportState>(&e.payload()))
				n += sipPortIn(*t, kSipPortFreeState) ==
				     SipPortUnavailable{"UDP", port, "127.0.0.1", 48};
		return n;
	};
	auto tries = [&] {
		std::vector<std::string> out;
		for (const auto &l : takeLog())
			if (l.starts_with("SIP port try ") || l.starts_with("SIP port still unavailable"))
				out.push_back(l.substr(0, l.find(" in ")));
		return out;
	};
	using namespace std::chrono_literals;
	// The first try is due after 30 to 60 s and the second 60 to 120 s after it, so at the
	// earliest at 90 s. One minute therefore holds exactly one try and the announcement of the
	// next.
	queue->advance(60s);
	EXPECT_EQ(tries(), (std::vector<std::string>{"SIP port try 1",
				   "SIP port still unavailable: UDP " + std::to_string(port), "SIP port try 2"}));
	holder.release();
	// Brings the time to 180 s, the latest point for the second try: 60 s and then 120 s.
	queue->advance(120s);
	EXPECT_EQ(freeReports(), 1u);

	// Refused again (a call kept the transports): the back-off goes on.
	refused();
	// The count goes on from 2, because finding the port free did not open it in the running
	// stack.
	EXPECT_EQ(tries(), std::vector<std::string>{"SIP port try 3"});
	engine->resetTransports(true, false, [](SipEngineCommandResult) {});
	drain();
	queue->advance(3600s);
	EXPECT_TRUE(tries().empty());
	// The port can be bound by now, so a try that had survived the reset would have reported it.
	EXPECT_EQ(freeReports(), 0u);

	// After the reset a refusal starts again at the first wait.
	refused();
	EXPECT_EQ(tries(), std::vector<std::string>{"SIP port try 1"});
}

TEST_F(NativeEngineLifecycle, LegacyRegistration)
{
	AccountConfig legacy;
	legacy.domain = "example.net";
	legacy.username = "bob";
	// The engine is stopped, so no native call is made.
	engine->registerAccount(legacy);
	EXPECT_THAT(takeCalls(), IsEmpty());
	startEngine();
	engine->registerAccount(legacy);
	EXPECT_THAT(takeCalls(), ElementsAre("registerAccount sip:bob@example.net"));
}

TEST(AudioCodecList, ChoosesOpusChannels)
{
	auto profile = [](const char *id, std::uint8_t priority, std::int64_t channels, bool enabled = true) {
		return CodecProfile(id, id, priority, enabled, 48000, channels, 0, false);
	};
	const std::vector<CodecProfile> mixed{profile("PCMU", 180, 1), profile("opus-stereo", 240, 2),
		profile("opus", 230, 1), profile("G722", 180, 1, false)};
	struct Case {
		std::vector<CodecProfile> profiles;
		std::map<std::string, std::string> env;
		std::optional<std::string> expected;
	};
	// The one-channel "opus" is chosen over "opus-stereo" although its priority is lower, 230
	// against 240. The stereo variable turns this round, and the mono variable overrules it. With
	// no other Opus entry the stereo one stays. Disabled entries are left out, PCMA and PCMU at
	// the same priority 100 come out in the order given, and a list with nothing enabled gives no
	// value instead of an empty string.
	for (const auto &c : std::vector<Case>{
		     {mixed, {}, "opus,PCMU"},
		     {mixed, {{"ROVUZO_ENGINE_OPUS_STEREO", "YES "}}, "opus-stereo,PCMU"},
		     {mixed, {{"ROVUZO_ENGINE_OPUS_STEREO", "YES "}, {"ROVUZO_ENGINE_FORCE_MONO", "on"}}, "opus,PCMU"},
		     {{profile("opus-stereo", 240, 2), profile("PCMA", 100, 1)}, {}, "opus-stereo,PCMA"},
		     {{profile("PCMA", 100, 1), profile("PCMU", 100, 1)}, {}, "PCMA,PCMU"},
		     {{profile("PCMA", 100, 1, false)}, {}, std::nullopt},
	     }) {
		SCOPED_TRACE(c.expected.value_or("<none>"));
		auto env = [&](const std::string &name) -> std::optional<std::string> {
			auto it = c.env.find(name);
			return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
		};
		EXPECT_EQ(NativeEngine::audioCodecList(c.profiles, env), c.expected);
	}
}

TEST_F(NativeEngineLifecycle, LinesUseTheirOwnOrTheEngineCodecs)
{
	startEngine();
	auto a = line();
	a.codecOverrideEnabled = true;
	a.codecPrefs = {CodecProfile("PCMA", "G.711 A", 10, true, 8000, 1, 0, false)};
	engine->registerAccount(a);
	EXPECT_EQ(fake().lastAccount.audioCodecs, std::optional<std::string>("PCMA"));
	engine->applyCodecPreferences({CodecProfile("G722", "G.722", 10, true, 16000, 1, 0, false)});
	// The line still carries its PCMA list. With the override off that list is ignored, and the
	// engine's preference is sent.
	a.codecOverrideEnabled = false;
	engine->registerAccount(a);
	EXPECT_EQ(fake().lastAccount.audioCodecs, std::optional<std::string>("G722"));
}

TEST_F(NativeEngineLifecycle, AccountModification)
{
	ResultRecorder stopped;
	engine->modifyAccount(1, line(), stopped.completion());
	drain();
	EXPECT_THAT(*stopped.results, ElementsAre(SipEngineCommandResult::engineStopped()));

	startEngine();
	ResultRecorder first, second, failing;
	engine->modifyAccount(1, line(), first.completion());
	engine->modifyAccount(1, line(), second.completion());
	EXPECT_THAT(takeCalls(), ElementsAre("modifyAccount 1"));
	// One modification per account can be pending. The second is refused with 16 before any queue
	// work runs, makes no native call and leaves the first one waiting.
	EXPECT_THAT(*second.results, ElementsAre(SipEngineCommandResult::failed(16)));
	EXPECT_TRUE(first.results->empty());
	EXPECT_THAT(takeLog(), ElementsAre("Engine modify accId 1 outbound=none status 0"));

	// The native report completes it on the engine queue, without an epoch check.
	fake().startConfig.on_account_modification(1, 0, 7);
	fake().startConfig.on_account_modification(1, 0, 8); // nothing pending any more
	drain();
	EXPECT_THAT(*first.results, ElementsAre(SipEngineCommandResult::succeededWithAccountMappingGeneration(7)));

	// A refusal by the native call itself completes the command, with no report to wait for.
	fake().script("modifyAccount", {22});
	engine->modifyAccount(2, line(), failing.completion());
	drain();
	EXPECT_THAT(*failing.results, ElementsAre(SipEngineCommandResult::failed(22)));

	struct Case {
		std::int32_t status;
		std::uint64_t generation;
		SipEngineCommandResult expected;
	};
	// A report counts as success only with status 0 and a generation other than 0. Status 0 with
	// generation 0 becomes failure 100, and a failing status such as 403 is passed on whatever the
	// generation. All cases use account 3, which works because each report clears the pending
	// entry; otherwise the next case would fail with 16.
	for (auto c : std::vector<Case>{{60, 0, SipEngineCommandResult::failed(60)},
		     {0, 0, SipEngineCommandResult::failed(100)}, {403, 5, SipEngineCommandResult::failed(403)}}) {
		ResultRecorder rec;
		engine->modifyAccount(3, line(), rec.completion());
		drain();
		fake().startConfig.on_account_modification(3, c.status, c.generation);
		drain();
		EXPECT_THAT(*rec.results, ElementsAre(c.expected));
	}
}

TEST(AccountModificationStore, ResolveAndFail)
{
	EngineAccountModificationCompletionStore store;
	std::vector<SipEngineCommandResult> seen;
	auto completion = [&](SipEngineCommandResult r) { seen.push_back(r); };
	EXPECT_TRUE(store.registerCompletion(1, completion));
	EXPECT_FALSE(store.registerCompletion(1, completion));
	EXPECT_FALSE(store.resolve(2, 0, 1));
	// A failure with status 0 would read like a success, so it is turned into 100. The entry is
	// removed at the same time, which is why the second fail() finds nothing.
	auto r = store.fail(1, 0);
	ASSERT_TRUE(r);
	EXPECT_EQ(r->result, SipEngineCommandResult::failed(100));
	EXPECT_FALSE(store.isPending(1));
	EXPECT_FALSE(store.fail(1, 5));
}

// ---- conference ----

TEST_F(NativeEngineLifecycle, MergeAndUnmerge)
{
	ResultRecorder rec;
	engine->merge(1, 2, rec.completion());
	drain();
	EXPECT_THAT(*rec.results, ElementsAre(SipEngineCommandResult::engineStopped()));
	startEngine();

	ResultRecorder self;
	engine->merge(3, 3, self.completion());
	engine->unmerge(3, 3, self.completion());
	drain();
	// A call cannot be joined to or parted from itself, and both commands fail with 22.
	EXPECT_THAT(*self.results, ElementsAre(SipEngineCommandResult::failed(22), SipEngineCommandResult::failed(22)));

	// The pair is given as 2 and 1, yet the calls are set in ascending order. An edge has no
	// direction, so the merge of 1 and 2 below is the same one.
	engine->merge(2, 1);
	EXPECT_THAT(takeCalls(),
		ElementsAre("setConferenceModeEnabled 1", "setCallConference 1 1", "setCallConference 2 1"));
	EXPECT_THAT(takeLog(), ElementsAre("Engine conference mode enabled (merge) status 0"));
	engine->merge(1, 2); // the same edge: nothing
	EXPECT_THAT(takeCalls(), IsEmpty());

	// Call 3 joins through call 2, so the group is now 1, 2 and 3, and every member is set again.
	// The mode is already on and is not sent a second time.
	engine->merge(2, 3);
	EXPECT_THAT(
		takeCalls(), ElementsAre("setCallConference 1 1", "setCallConference 2 1", "setCallConference 3 1"));
	// Only the edge between 2 and 3 is left, so call 1 leaves the mix and the other two are
	// confirmed in it.
	engine->unmerge(1, 2);
	EXPECT_THAT(
		takeCalls(), ElementsAre("setCallConference 1 0", "setCallConference 2 1", "setCallConference 3 1"));
	engine->unmerge(1, 3); // never merged
	EXPECT_THAT(takeCalls(), IsEmpty());

	// Call 3 ends: its edge goes, the mode switches off, call 2 leaves the mix.
	fake().startConfig.on_call_state(3, 6, "DISCONNECTED", 200, "");
	drain();
	// Call 3 has ended and gets no native call. Call 2 is left without an edge and has to be taken
	// out.
	EXPECT_THAT(takeCalls(), ElementsAre("setConferenceModeEnabled 0", "setCallConference 2 0"));
	EXPECT_THAT(takeLog(), ElementsAre("Engine conference mode disabled (call-end) status 0"));
	// A call outside every edge only loses its count.
	fake().startConfig.on_call_state(9, 6, "DISCONNECTED", 200, "");
	EXPECT_THAT(takeCalls(), IsEmpty());
}

TEST_F(NativeEngineLifecycle, FailedMergeIsRolledBack)
{
	startEngine();
	fake().script("setConferenceModeEnabled", {35});
	ResultRecorder rec;
	engine->merge(4, 7, rec.completion());
	drain();
	EXPECT_THAT(*rec.results, ElementsAre(SipEngineCommandResult::failed(35)));
	// merge: mode (35) and both calls in; rollback: both calls out and removed.
	EXPECT_THAT(takeCalls(), ElementsAre("setConferenceModeEnabled 1", "setCallConference 4 1",
					 "setCallConference 7 1", "setCallConference 4 0", "setCallConference 7 0"));
	// The mode never came on, so the rollback neither switches it off nor logs that it did.
	EXPECT_THAT(takeLog(), ElementsAre("Engine conference mode enabled (merge) status 35"));
	// The next merge tries the mode again.
	engine->merge(4, 7);
	// The rollback removed the edge, so this merge is not skipped as a repeat, and the mode is
	// tried again because the failed attempt was not remembered as on.
	EXPECT_THAT(takeCalls(),
		ElementsAre("setConferenceModeEnabled 1", "setCallConference 4 1", "setCallConference 7 1"));
}

TEST_F(NativeEngineLifecycle, FailedCallConferenceFailsTheCommand)
{
	startEngine();
	engine->merge(1, 2);
	takeCalls();
	// The first value answers for call 1 and the second for call 2, so the unmerge gets halfway
	// before it fails. One failing call is enough to fail the whole command.
	fake().script("setCallConference", {0, 2});
	ResultRecorder rec;
	engine->unmerge(1, 2, rec.completion());
	drain();
	EXPECT_THAT(*rec.results, ElementsAre(SipEngineCommandResult::failed(2)));
	auto log = takeLog();
	EXPECT_THAT(log, ::testing::Contains("Engine set conference call 2 enabled=false status 2"));
}

#ifdef ROVUZO_ENGINE_LINKED
// The process-wide engine is made once and kept to the end of the process,
// reachable all along: the leak checker of a sanitizer build finds nothing.
TEST(NativeEngineShared, IsOneEngineKeptForTheWholeProcess)
{
	NativeEngine &engine = NativeEngine::shared();
	EXPECT_EQ(&NativeEngine::shared(), &engine);
	// The factory returns the engine as its base type, so the address is converted before the
	// comparison. Asking with or without a kind must give the same object.
	EXPECT_EQ(&SipEngineFactory::make(), static_cast<SipEngine *>(&engine));
	EXPECT_EQ(&SipEngineFactory::make(SipEngineKind::engine), static_cast<SipEngine *>(&engine));
}
#endif

} // namespace
