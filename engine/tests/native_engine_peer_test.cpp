// NativeEngine over the native engine linked into this build, against Kamailio
// as registrar and proxy and linphone's command-line client as the other
// party: registration, calls both ways, hold, conference, transfer, hang-up,
// the order of the events, and a stop and restart.
#ifdef ROVUZO_ENGINE_LINKED

#include "../../base/tests/scoped_env.h"
#include "engine_harness.h"
#include "linphone_peer.h"
#include "sip_proxy_peer.h"

#include <rovuzo/core/diagnostics/sip_trace_frame.h>
#include <rovuzo/core/engine/engine_environment.h>
#include <rovuzo/engine/native_engine.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

using namespace rovuzo;
using engine_test::free_sip_port;
using engine_test::free_udp_port;
using engine_test::Process;
using engine_test::TempDir;

namespace {

// Every event the engine sent, in order, with waits.
class EventLog {
public:
	// The subscription calls this while the test thread may be reading, hence the lock. All
	// waiters wake, as their matches differ.
	void add(const SipEvent &e)
	{
		std::lock_guard lock(mutex_);
		events_.push_back(e);
		changed_.notify_all();
	}
	std::vector<SipEvent> all() const
	{
		std::lock_guard lock(mutex_);
		return events_;
	}
	std::size_t size() const
	{
		std::lock_guard lock(mutex_);
		return events_.size();
	}
	// The first event of case P that matches, waiting up to `ms`.
	template <typename P, typename F>
	std::optional<P> waitFor(F match, int ms = 15000)
	{
		std::unique_lock lock(mutex_);
		std::optional<P> found;
		// The scan starts at the first logged event, on entry and after a wake-up, so an event
		// that came before the call is found at once. The log is not emptied between steps, so a
		// match has to name a call id or operation id where an older event could also fit.
		changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
			for (const auto &e : events_)
				if (auto p = e.get<P>(); p && match(*p)) {
					found = *p;
					return true;
				}
			return false;
		});
		return found;
	}
	// Asks whether the call has reported this state at some time, not whether it is in it now. The
	// tests wait for 5 after an answer and for 6 at a call's end.
	bool waitState(int callId, int state, int ms = 15000)
	{
		return waitFor<sip_event::callState>(
			[&](const sip_event::callState &s) { return s.callId == callId && s.engineState == state; }, ms)
			.has_value();
	}
	// Writes one line per event for failure messages. It takes the mutex, so a match function,
	// which waitFor runs with the mutex held, must not call it.
	std::string describe() const
	{
		std::lock_guard lock(mutex_);
		std::string out;
		for (const auto &e : events_) {
			out += std::string(name(e.tag()));
			if (auto s = e.get<sip_event::callState>())
				out += " call " + std::to_string(s->callId) + " state " +
				       std::to_string(s->engineState) + " " + std::to_string(s->sipStatus);
			if (auto r = e.get<sip_event::registration>())
				out += " acc " + std::to_string(r->accId) + " " + std::to_string(r->status) + " " +
				       r->reason;
			if (auto t = e.get<sip_event::sipTrace>())
				out += std::string(t->frame->tx ? " TX " : " RX ") + t->frame->message;
			if (auto t = e.get<sip_event::callTransferStatus>())
				out += " call " + std::to_string(t->callId) + " " + std::to_string(t->status) +
				       (t->isFinal ? " final" : "");
			out += "\n";
		}
		return out;
	}

private:
	mutable std::mutex mutex_;
	std::condition_variable changed_;
	std::vector<SipEvent> events_;
};

// A completion whose result the test waits for.
struct Outcome {
	// Shared with the completion, which may still be called after a timed-out wait when this
	// Outcome is gone. It has to stay above `future`, whose initializer uses it.
	std::shared_ptr<std::promise<SipEngineCommandResult>> promise =
		std::make_shared<std::promise<SipEngineCommandResult>>();
	std::future<SipEngineCommandResult> future = promise->get_future();
	SipEngineCompletion completion()
	{
		return [p = promise](SipEngineCommandResult r) { p->set_value(r); };
	}
	// A timeout gives nullopt, which differs from success(), so a completion that stays out fails
	// the check instead of blocking. get() uses up the future, so a result can be fetched once.
	std::optional<SipEngineCommandResult> wait(int ms = 10000)
	{
		if (future.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready)
			return std::nullopt;
		return future.get();
	}
};

// The calls' events keep the order the engine gives them: a call is announced
// (callCreated or incomingCall) before any of its state reports, its states
// never go back, and nothing but the media's closing follows its disconnection.
void expectCallEventOrder(const std::vector<SipEvent> &events)
{
	std::map<int, int> lastState; // announced calls: last state, -1 before any
	for (std::size_t i = 0; i < events.size(); ++i) {
		const auto &e = events[i];
		if (auto c = e.get<sip_event::callCreated>())
			lastState.emplace(c->callId, -1);
		else if (auto in = e.get<sip_event::incomingCall>())
			lastState.emplace(in->callId, -1);
		// State -1 marks events without a call state: media and transfer reports are checked
		// against announcement and disconnection but leave lastState as it is.
		int callId = -1, state = -1;
		if (auto s = e.get<sip_event::callState>()) {
			callId = s->callId;
			state = s->engineState;
		} else if (auto m = e.get<sip_event::callMedia>()) {
			callId = m->callId;
		} else if (auto t = e.get<sip_event::callTransferStatus>()) {
			callId = t->callId;
		} else {
			continue;
		}
		auto it = lastState.find(callId);
		ASSERT_NE(it, lastState.end()) << "event " << i << " before call " << callId << " was announced";
		// Only the media's closing may follow the disconnection.
		auto m = e.get<sip_event::callMedia>();
		// State 6 is the disconnection. A repeated 6 fails here, although the comparison below
		// lets equal states pass and would object to 3 after 5.
		if (!m || m->mediaState != 0) {
			EXPECT_NE(it->second, 6)
				<< name(e.tag()) << " event " << i << " after call " << callId << " was disconnected";
		}
		if (state >= 0) {
			EXPECT_GE(state, it->second) << "event " << i << ": call " << callId << " went back";
			it->second = state;
		}
	}
}

// Holds one proxy, one linphone client and one engine per test. SetUp registers linphone and
// creates the engine without starting it; a test calls start() and then registerLine() itself,
// which lets it do so again after a stop.
class NativeEnginePeers : public ::testing::Test {
protected:
	void SetUp() override
	{
		// A skip ends SetUp here and leaves out the test body, but gtest still runs TearDown, with
		// `engine` null.
		if (!e2e::SipProxy::installed() || !linphone::installed())
			GTEST_SKIP() << "peer missing: kamailio or linphonec";
		registrar = std::make_unique<e2e::SipProxy>(kamailioDir, free_udp_port());
		ASSERT_TRUE(registrar->ready()) << registrar->log();
		domain = registrar->domain();
		peer = std::make_unique<linphone::Peer>(0, 0);
		ASSERT_TRUE(peer->started()) << "linphonec did not start: " << peer->error();
		ASSERT_TRUE(e2e::registerLinphone(*peer, domain)) << registrar->log();

		NativeEngineServices s;
		s.api = NativeApi::linked();
		// This lambda owns a share of the map and the next one a copy of the path, so neither
		// touches the fixture when it is called.
		s.environment = [env = environment](const std::string &name) { return env->get(name); };
		s.supportDirectory = [dir = supportDir.path()] { return dir; };
		s.log = [this](std::string_view line) {
			std::lock_guard lock(logMutex);
			logText.append(line).append("\n");
		};
		engine = NativeEngine::create(std::move(s));
		// Subscribed before start(), so the log has the session's events from the first one on.
		subscription = engine->events().subscribe([this](const SipEvent &e) { events.add(e); });
		engine->setSipTraceCaptureEnabled(true);
	}

	// Stops the engine and ends the subscription while the fixture is whole: both callbacks hold
	// `this`, and `events` and `logMutex`, declared below `engine`, are destroyed before it.
	void TearDown() override
	{
		if (engine)
			engine->stop();
		subscription.cancel();
	}

	void start()
	{
		// Halving and doubling rounds down to an even port, the usual choice for RTP with RTCP one
		// above. A free port of 45001 gives 5001, then 5000, so 25000; the result lies between
		// 20000 and 39998.
		const std::uint32_t rtp = 20000 + (free_udp_port() % 20000) / 2 * 2;
		engine->start(false, "", rtp, 64, free_sip_port(), false, SipDNSMode::system, "", 4);
	}

	// Registers alice on Kamailio; her engine account id.
	int registerLine()
	{
		SipAccount a;
		a.id = "a";
		a.domain = domain;
		a.username = "alice";
		a.transport = SipTransport::udp;
		a.proxyMode = SipProxyMode::off;
		a.requireSRTP = false;
		auto accId = engine->registerAccount(a);
		// ASSERT macros need a function returning void, so the failure is recorded here and -1
		// returned, on which the callers stop with ASSERT_GE.
		EXPECT_TRUE(accId.has_value()) << diag();
		if (!accId)
			return -1;
		EXPECT_TRUE(events.waitFor<sip_event::registration>([&](const sip_event::registration &r) {
			return r.accId == *accId && r.status == 200;
		})) << diag();
		return *accId;
	}

	std::string diag()
	{
		// Takes logMutex and then, in describe(), the event log's mutex, so the caller must hold
		// neither. The registrar is null if SetUp skipped.
		std::lock_guard lock(logMutex);
		return "events:\n" + events.describe() + "engine log:\n" + logText +
		       (registrar ? "kamailio:\n" + registrar->log() : "");
	}

	// Declared first because the initializer of noSoundServer reads supportDir, and so that the
	// folders outlive the members below.
	TempDir kamailioDir, supportDir;
	// The calls' audio finds no sound server: neither the user's, nor a
	// runtime folder made in /tmp and linked from the user's settings.
	const ScopedEnv noSoundServer{"PULSE_SERVER", "unix:" + supportDir.path() + "/no-sound-server"};
	std::unique_ptr<e2e::SipProxy> registrar;
	std::unique_ptr<linphone::Peer> peer;
	std::string domain;
	std::shared_ptr<EngineEnvironmentMap> environment = std::make_shared<EngineEnvironmentMap>();
	std::shared_ptr<NativeEngine> engine;
	EventLog events;
	Cancellable subscription;
	std::mutex logMutex;
	std::string logText;
};

TEST_F(NativeEnginePeers, CallsWithLinphoneThroughKamailio)
{
	start();
	ASSERT_TRUE(engine->isStarted()) << diag();
	const int acc = registerLine();
	ASSERT_GE(acc, 1);

	// In from linphone, through the registrar; held and resumed, then ended
	// by linphone.
	std::string said;
	ASSERT_EQ(peer->generic("call sip:alice@" + domain, &said), 0) << said;
	auto incoming = events.waitFor<sip_event::incomingCall>([](const sip_event::incomingCall &) { return true; });
	ASSERT_TRUE(incoming) << said << diag();
	EXPECT_EQ(incoming->accId, acc);
	EXPECT_NE(incoming->remoteURI.find("linphone@"), std::string::npos) << incoming->remoteURI;
	const int in = incoming->callId;
	Outcome answered;
	engine->answer(in, 200, answered.completion());
	EXPECT_EQ(answered.wait(), SipEngineCommandResult::success()) << diag();
	ASSERT_TRUE(events.waitState(in, 5)) << diag();
	Outcome held, resumed;
	engine->hold(in, held.completion());
	EXPECT_EQ(held.wait(), SipEngineCommandResult::success()) << diag();
	engine->resume(in, resumed.completion());
	EXPECT_EQ(resumed.wait(), SipEngineCommandResult::success()) << diag();
	ASSERT_EQ(peer->generic("terminate", &said), 0) << said;
	ASSERT_TRUE(events.waitState(in, 6)) << diag();
	// Linphone ended this call, so the initiator is remote; the call to bob is ended by the engine
	// and has to say local.
	EXPECT_TRUE(events.waitFor<sip_event::callEndInfo>([&](const sip_event::callEndInfo &e) {
		return e.callId == in && e.info.initiator == SipHangupInitiator::remote;
	})) << diag();

	// Out to linphone (which answers by itself) and to a second party.
	engine->makeCall(acc, "sip:linphone@" + domain, std::nullopt, SipCallOperationContext{"op-out", "uuid-out"});
	// The new call's id is learned from its events: the callCreated with the operation id given to
	// makeCall belongs to this call.
	auto created = events.waitFor<sip_event::callCreated>(
		[](const sip_event::callCreated &c) { return c.context.operationId == "op-out"; });
	ASSERT_TRUE(created) << diag();
	EXPECT_EQ(created->accId, acc);
	EXPECT_EQ(created->context.callUUID, "uuid-out");
	const int out = created->callId;
	ASSERT_TRUE(events.waitState(out, 5)) << diag();

	TempDir sippDir;
	// With -m 1 sipp quits after one call, and the exit status 0 checked after the hang-up means
	// that this call went through the scenario. The timeout bounds the run if no call comes.
	sipp::Process bob({"/usr/bin/sipp", "-sf", engine_test::scenario("uas_answer.xml"), "-i", "127.0.0.1", "-m",
				  "1", "-timeout", "30s", "-nostdin"},
		sippDir.path() + "/bob.log", true);
	ASSERT_TRUE(bob.up()) << bob.error();
	const std::uint16_t bobPort = bob.port();
	engine->makeCall(acc, "sip:bob@127.0.0.1:" + std::to_string(bobPort), std::nullopt,
		SipCallOperationContext{"op-bob", "uuid-bob"});
	auto second = events.waitFor<sip_event::callCreated>(
		[](const sip_event::callCreated &c) { return c.context.operationId == "op-bob"; });
	ASSERT_TRUE(second) << diag();
	const int toBob = second->callId;
	ASSERT_TRUE(events.waitState(toBob, 5)) << diag() << engine_test::read_file(sippDir.path() + "/bob.log");

	// Both calls into one conference and out again.
	Outcome merged, unmerged;
	engine->merge(out, toBob, merged.completion());
	EXPECT_EQ(merged.wait(), SipEngineCommandResult::success()) << diag();
	engine->unmerge(out, toBob, unmerged.completion());
	EXPECT_EQ(unmerged.wait(), SipEngineCommandResult::success()) << diag();

	Outcome bobEnded;
	engine->hangup(toBob, bobEnded.completion());
	EXPECT_EQ(bobEnded.wait(), SipEngineCommandResult::success()) << diag();
	EXPECT_TRUE(events.waitState(toBob, 6)) << diag();
	EXPECT_TRUE(events.waitFor<sip_event::callEndInfo>([&](const sip_event::callEndInfo &e) {
		return e.callId == toBob && e.info.initiator == SipHangupInitiator::local;
	})) << diag();
	EXPECT_EQ(bob.wait_exit(10000), 0) << engine_test::read_file(sippDir.path() + "/bob.log");

	// Linphone's call is handed on to alice herself: linphone calls her
	// through the registrar and reports the outcome on the old call.
	Outcome transferred;
	engine->transfer(out, "sip:alice@" + domain, transferred.completion());
	EXPECT_EQ(transferred.wait(), SipEngineCommandResult::success()) << diag();
	// The first incoming call is still in the log; without leaving out `in`, this wait would
	// return that ended call at once.
	auto handedOn = events.waitFor<sip_event::incomingCall>(
		[&](const sip_event::incomingCall &c) { return c.callId != in; });
	ASSERT_TRUE(handedOn) << diag();
	Outcome answeredAgain;
	engine->answer(handedOn->callId, 200, answeredAgain.completion());
	EXPECT_EQ(answeredAgain.wait(), SipEngineCommandResult::success()) << diag();
	ASSERT_TRUE(events.waitState(handedOn->callId, 5)) << diag();
	EXPECT_TRUE(events.waitFor<sip_event::callTransferStatus>([&](const sip_event::callTransferStatus &t) {
		return t.callId == out && t.isFinal && t.status == 200;
	})) << diag();

	// Hang-ups: whatever is left.
	for (int call : {out, handedOn->callId}) {
		// No completion is needed: the wait accepts a state 6 that is already logged, so a call
		// that the other side ended first passes too.
		engine->hangup(call);
		EXPECT_TRUE(events.waitState(call, 6)) << call << diag();
	}

	expectCallEventOrder(events.all());
}

TEST_F(NativeEnginePeers, StopAndRestartOpenFreshEpochs)
{
	start();
	// Kept for comparison: the epochs before the stop, after it and after the restart must differ
	// from one another.
	const auto firstEpoch = engine->eventDeliveryEpoch();
	const int acc = registerLine();
	ASSERT_GE(acc, 1);
	engine->makeCall(acc, "sip:linphone@" + domain, std::nullopt, SipCallOperationContext{"op-1", "uuid-1"});
	auto created = events.waitFor<sip_event::callCreated>([](const sip_event::callCreated &) { return true; });
	ASSERT_TRUE(created) << diag();
	ASSERT_TRUE(events.waitState(created->callId, 5)) << diag();

	// The stop ends the call natively; none of its reports reaches the
	// application once the stop returned.
	engine->stop();
	EXPECT_FALSE(engine->isStarted());
	const auto stoppedEpoch = engine->eventDeliveryEpoch();
	EXPECT_NE(stoppedEpoch, firstEpoch);
	// Counted once stop() has returned; a report that comes late has half a second to show up as a
	// larger size.
	const auto seen = events.size();
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	EXPECT_EQ(events.size(), seen) << diag();

	start();
	ASSERT_TRUE(engine->isStarted()) << diag();
	EXPECT_NE(engine->eventDeliveryEpoch(), stoppedEpoch);
	EXPECT_NE(engine->eventDeliveryEpoch(), firstEpoch);
	// Events from this index on come after the restart. The test places no call from then on, so a
	// call state found there belongs to the old call.
	const auto before = events.size();
	const int again = registerLine();
	ASSERT_GE(again, 1);
	// Only the new session's reports arrive.
	const auto all = events.all();
	for (std::size_t i = before; i < all.size(); ++i)
		if (auto s = all[i].get<sip_event::callState>())
			ADD_FAILURE() << "a call state of the old session arrived: call " << s->callId;
}

} // namespace

#endif
