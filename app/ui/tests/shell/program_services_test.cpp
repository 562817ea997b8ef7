// The program's services over the application state, on a manual main queue
// and the fake engine: the automatic hang-up, conference bridging, hang-up
// out of a conference and per-call SIP capture into the capture store.
#include "../../../../base/tests/scoped_env.h"
#include "config/private_files_test_support.h"
#include "fake_app_services.h"

#include <rovuzo/ui/shell/program_services.h>

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace rovuzo::ui {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing_support::StateHarness;

// The engine's number for account "a". Events carry this id, while the state's own calls name the
// account by "a"; mapAccount() in the fixture joins the two.
constexpr int kAcc = 7;

class ProgramServicesTest : public ::testing::Test {
protected:
	ProgramServicesTest()
	{
		// The services come before the state, because the state takes their stack as one of its
		// dependencies. Their log lines land in lines_.
		services_ = makeProgramServices(h.engine, [this](std::string_view line) { lines_.emplace_back(line); },
			"0.1.0", "", {captures_});
		auto deps = h.dependencies();
		deps.stack = services_.stack;
		// The text is set before the state is created, so it is there whenever the state reads it.
		h.configuration->text =
			"[accounts]\norder=a\nselected=a\n[account.a]\ndomain=a.example\nusername=ann\nname=Work\n";
		h.state = AppState::create(std::move(deps));
		// The services get the state only now that it exists, and before start(), so they are
		// attached when the first events come.
		services_.attach(h.state, h.main);
		h.state->start();
		h.mapAccount(kAcc, "a");
		// Drops whatever starting up sent, so that a test counts only the commands it causes
		// itself.
		h.engine->clearCommands();
	}

	void autoHang(bool enabled, std::int64_t seconds)
	{
		h.state->updateSettings([&](AppSettings &s) {
			s.autoHangEnabled = enabled;
			s.autoHangSeconds = seconds;
		});
	}
	// The engine id may come back for a later call, but each call gets a random UUID, so two calls
	// with id 3 still differ.
	void created(int callId)
	{
		h.deliver(sip_event::callCreated{
			callId, kAcc, "sip:bob@b.example", {"OP" + std::to_string(callId), Uuid::random().string()}});
	}
	// Passes a raw engine state; these tests send 6 to end a call.
	void state(int callId, int engineState) { h.deliver(sip_event::callState{callId, engineState, "", 200, ""}); }
	// The ids of the hang-ups in the order they were sent; a call hung up twice appears twice.
	std::vector<int> hungUp() const
	{
		std::vector<int> ids;
		for (const auto &c : h.engine->commands("hangup"))
			ids.push_back(c.args.at("callId").get<int>());
		return ids;
	}
	// A line in lines_ must match whole, so a change of wording in a log message fails the tests
	// that look for it.
	bool logged(const std::string &line) const
	{
		// The state logs what it runs itself; the services log the rest.
		return std::find(lines_.begin(), lines_.end(), line) != lines_.end() || h.log->has(line);
	}
	// A call of the list, as the engine events would have made it.
	static ActiveCall call(int id, CallState state, bool hasAudio = true, bool onHold = false)
	{
		return ActiveCall(id, std::string("a"), CallDirection::outgoing, "sip:x@b.example", std::nullopt,
			std::nullopt, state, hasAudio, onHold, false, std::nullopt, false);
	}
	// Each pair is (callId, with) as sent, so the order within a pair counts when it is compared.
	std::vector<std::pair<int, int>> merges() const
	{
		std::vector<std::pair<int, int>> out;
		for (const auto &c : h.engine->commands("merge"))
			out.emplace_back(c.args.at("callId").get<int>(), c.args.at("with").get<int>());
		return out;
	}

	StateHarness h;
	testing_support::TempDir folder_;
	// Made from folder_ and passed to services_, so it has to stay declared between them. Members
	// go in reverse order: the services end while the store, its folder and lines_ still exist.
	std::shared_ptr<SipCaptureStore> captures_ =
		std::make_shared<SipCaptureStore>(folder_ / "SipCaptures", Clock::system());
	std::vector<std::string> lines_;
	ProgramServices services_;
};

TEST_F(ProgramServicesTest, AutomaticHangUpEndsAnOutgoingCallAfterItsDelay)
{
	struct Case {
		const char *name;
		bool enabled;
		std::int64_t seconds;
		bool fires;
	} cases[] = {
		{"on, 35 s", true, 35, true},
		{"on, 1 s", true, 1, true},
		{"on, 0 s: never", true, 0, false},
		{"off", false, 35, false},
	};
	// Each case gets an id of its own, 11 to 14, so a late hang-up or log line cannot pass for
	// another case's.
	int callId = 10;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		++callId;
		autoHang(c.enabled, c.seconds);
		h.engine->clearCommands();
		lines_.clear();
		created(callId);
		EXPECT_EQ(logged("Auto hang scheduled call=" + std::to_string(callId) +
				  " delay=" + std::to_string(c.seconds) + "s"),
			c.fires);
		// For 35 s this stops at 34.999 s, and the 2 s below pass the mark. The 1 s case skips
		// this step and fires within those 2 s; the 0 s case must not fire even at once.
		if (c.seconds > 1)
			h.main->advance(std::chrono::seconds(c.seconds) - 1ms);
		EXPECT_TRUE(hungUp().empty()) << "not before its time";
		h.main->advance(2s);
		EXPECT_EQ(hungUp(), c.fires ? std::vector<int>{callId} : std::vector<int>{});
		EXPECT_EQ(logged("Auto hang firing call=" + std::to_string(callId) +
				  " delay=" + std::to_string(c.seconds) + "s"),
			c.fires);
		// A timer that repeated would hang up again within this time.
		h.main->advance(100s);
		EXPECT_EQ(hungUp().size(), c.fires ? 1u : 0u) << "fires once";
		state(callId, 6);
	}
}

// An engine call id comes back for a later call: a countdown of an ended
// call must never end the new one.
TEST_F(ProgramServicesTest, AutomaticHangUpStopsWithTheCall)
{
	autoHang(true, 10);
	created(3);
	h.main->advance(5s);
	state(3, 6); // the far end hangs up
	// With the setting off, the second call gets no countdown of its own, so a hang-up could come
	// only from the first call's, due 5 s from here.
	autoHang(false, 10);
	created(3); // a new call with the same id
	// Without a live call 3, finding no hang-up below would prove nothing.
	ASSERT_TRUE(h.state->hasCall(3));
	h.main->advance(60s);
	EXPECT_TRUE(hungUp().empty());
	EXPECT_FALSE(logged("Auto hang firing call=3 delay=10s"));
	state(3, 6);

	// Hung up by the user first: one hang-up, no firing later.
	autoHang(true, 10);
	created(4);
	h.state->endCall(4, "hangup");
	// Well past the 10 s delay: a countdown still running would add a second hang-up of call 4.
	h.main->advance(60s);
	EXPECT_EQ(hungUp(), std::vector<int>{4});
	EXPECT_FALSE(logged("Auto hang firing call=4 delay=10s"));
}

TEST_F(ProgramServicesTest, BridgingMergesEachMissingPairOnce)
{
	h.state->setCalls({call(2, CallState::confirmed), call(4, CallState::confirmed), call(7, CallState::confirmed),
		call(9, CallState::confirmed, true, true)});
	// Peers are kept in both directions, so a bridged pair needs an entry under each of its calls.
	h.state->conferencePeersByCallId.set({{2, {7}}, {7, {2}}});
	// The pairs are 2-4, 2-7 and 4-7. The middle one is in the map already, which leaves two
	// merges to send.
	h.state->bridgeCalls({2, 4, 7});
	EXPECT_THAT(merges(), ElementsAre(std::pair{2, 4}, std::pair{4, 7})) << "2-7 is bridged already";
	EXPECT_EQ(h.state->conferencePeersByCallId.get(),
		(std::map<int, std::set<int>>{{2, {4, 7}}, {4, {2, 7}}, {7, {2, 4}}}));
	h.state->bridgeCalls({2, 4, 7});
	// A single call makes no pair.
	h.state->bridgeCalls({9});
	EXPECT_EQ(merges().size(), 2u) << "nothing new to send";

	// The held call stays out of merge-all.
	h.state->mergeAllCalls();
	// Had call 9 been taken in, the pairs 2-9, 4-9 and 7-9 would have made this 5.
	EXPECT_EQ(merges().size(), 2u);
}

TEST_F(ProgramServicesTest, WaitingConferenceCompletesOnceTheNewCallIsReady)
{
	// A reference to the live map, so the checks below see what bridgeConference() changes. The
	// key is the new call, the value the calls it is to join.
	auto &waiting = h.state->callBook().pendingConferenceWith;
	h.state->setCalls({call(1, CallState::confirmed), call(4, CallState::connecting)});
	waiting[4] = {1};

	// Early media of the new call reaches the waiting call; no merge yet.
	h.state->bridgeConference(4);
	EXPECT_TRUE(logged("Conference early-media bridge newCall=4 -> [1]"));
	// One direction only: call 1 hears call 4, and nothing is sent from 1 to 4 yet.
	ASSERT_EQ(h.engine->commandCount("bridgeCallAudio"), 1u);
	EXPECT_EQ(h.engine->lastCommand("bridgeCallAudio")->args, (Json{{"from", 4}, {"to", 1}}));
	// Wanted is the new call together with those it waits for; eligible are the ones among them
	// that are confirmed and not on hold.
	EXPECT_TRUE(logged("Conference pending: waiting for connected calls (wanted=[1, 4] eligible=[1])"));
	EXPECT_TRUE(merges().empty());
	EXPECT_TRUE(waiting.contains(4));

	// Connected, but the other call is on hold: still waiting.
	h.state->setCalls({call(1, CallState::confirmed, true, true), call(4, CallState::confirmed)});
	h.state->bridgeConference(4);
	EXPECT_TRUE(logged("Conference pending: waiting for connected calls (wanted=[1, 4] eligible=[4])"));
	EXPECT_TRUE(merges().empty());

	// Now both are eligible, so the merge is sent and the waiting entry goes, which keeps the next
	// bridgeConference(4) from merging again.
	h.state->setCalls({call(1, CallState::confirmed), call(4, CallState::confirmed)});
	h.state->bridgeConference(4);
	EXPECT_TRUE(logged("Conference bridging calls ids=[1, 4]"));
	EXPECT_THAT(merges(), ElementsAre(std::pair{1, 4}));
	EXPECT_FALSE(waiting.contains(4));
	h.state->bridgeConference(4);
	EXPECT_EQ(merges().size(), 1u) << "nothing waits any more";
}

TEST_F(ProgramServicesTest, HangingUpLeavesTheConferenceFirst)
{
	h.state->setCalls(
		{call(1, CallState::confirmed), call(2, CallState::confirmed), call(3, CallState::confirmed)});
	h.state->bridgeCalls({1, 2, 3});
	// Drops the merges from setting up the conference, so that the list below holds only what
	// endCall() sends.
	h.engine->clearCommands();
	h.state->endCall(1, "hangup");
	std::vector<std::string> sent;
	for (const auto &c : h.engine->commands())
		sent.push_back(c.name + " " + c.args.dump());
	// The order matters: call 1 is taken off each peer before its hang-up goes out.
	EXPECT_THAT(sent, ElementsAre(R"(unmerge {"callId":1,"from":2})", R"(unmerge {"callId":1,"from":3})",
				  R"(hangup {"callId":1})"));
	EXPECT_EQ(h.state->conferencePeersByCallId.get(), (std::map<int, std::set<int>>{{2, {3}}, {3, {2}}}))
		<< "the other two stay bridged";
}

TEST_F(ProgramServicesTest, CapturedCallsMessagesGoToTheStoreUntilTheCallEnds)
{
	h.deliver(sip_event::incomingCall{5, kAcc, "sip:carol@c.example", "Carol", "", "cid-5", false});
	h.deliver(sip_event::incomingCall{6, kAcc, "sip:dave@d.example", "Dave", "", "cid-6", false});
	// The store files a capture under the journal's UUID, not the engine's call id. It is taken
	// while the call lives and also used after its end.
	const std::string uuid = h.state->journalUUIDForCall(5);
	h.state->answer(5, "answer", SipCaptureContentMode::full);
	ASSERT_TRUE(logged("SIP capture armed call=5 callUUID=" + uuid + " mode=Full + SDP reason=answer"));

	// Builds a sent frame; without a call id it stands for traffic outside calls.
	auto frame = [](std::optional<std::int64_t> callId, const char *method) {
		auto f = std::make_shared<SipTraceFrame>();
		f->id = Uuid::random();
		f->timestamp = std::chrono::system_clock::now();
		f->callId = callId;
		f->tx = true;
		f->method = method;
		f->message = std::string(method) + " sip:carol@c.example SIP/2.0\r\nCall-ID: cid\r\n\r\n";
		return f;
	};
	h.deliver(sip_event::sipTrace{frame(5, "INVITE")});
	h.deliver(sip_event::sipTrace{frame(6, "INVITE")});             // a call without a capture
	h.deliver(sip_event::sipTrace{frame(std::nullopt, "OPTIONS")}); // outside calls
	h.deliver(sip_event::sipTrace{frame(5, "BYE")});

	// Of the four frames only the INVITE and BYE of call 5 count, and the manifest shows them
	// while the capture still runs.
	auto running = captures_->manifest(uuid);
	ASSERT_TRUE(running);
	EXPECT_EQ(running->frameCount, 2);
	EXPECT_EQ(running->contentMode, SipCaptureContentMode::full);
	EXPECT_EQ(running->direction, "incoming");
	EXPECT_EQ(running->remoteURI, "sip:carol@c.example");
	EXPECT_EQ(running->callId, 5);

	state(5, 6);
	const auto done = captures_->manifest(uuid);
	ASSERT_TRUE(done);
	EXPECT_EQ(done->state, SipCaptureState::completed);
	EXPECT_TRUE(logged("SIP capture finalized call=5 callUUID=" + uuid + " reason=disconnected frames=2"));
	// A frame with the ended call's id must not reopen or extend its capture.
	h.deliver(sip_event::sipTrace{frame(5, "ACK")});
	EXPECT_EQ(captures_->manifest(uuid)->frameCount, 2) << "the ended capture takes nothing more";
}

// The settings the microphone banner opens are the desktop's sound
// settings: the first known program on PATH that starts, with its arguments.
TEST(SoundSettings, FirstProgramOnThePathStarts)
{
	testing_support::TempDir dir;
	const std::string bin = dir.path().string();
	// PATH holds only the empty test folder, so a mixer installed on the machine is neither found
	// nor started.
	ScopedEnv path("PATH", bin);
	EXPECT_FALSE(openSoundSettings()) << "nothing to start";

	const std::string out = bin + "/started";
	// Both programs can start, so the result shows which one is preferred, not merely which one is
	// present.
	for (const char *program : {"gnome-control-center", "pavucontrol"}) {
		const std::string script = bin + "/" + program;
		std::FILE *f = std::fopen(script.c_str(), "w");
		ASSERT_NE(f, nullptr);
		// The script notes its own path and arguments. It works with the reduced PATH because
		// /bin/sh is named in full and echo is built into the shell.
		std::fprintf(f, "#!/bin/sh\necho \"$0 $*\" >> '%s'\n", out.c_str());
		std::fclose(f);
		// The file is closed first: Linux refuses to run a file that is still open for writing.
		chmod(script.c_str(), 0700);
	}
	ASSERT_TRUE(openSoundSettings());
	std::string started;
	// The program runs on its own, so its output may come after the call returns; this waits up to
	// 500 times 20 ms, 10 s in all.
	for (int i = 0; i < 500 && started.empty(); i++) {
		std::this_thread::sleep_for(20ms);
		if (std::FILE *f = std::fopen(out.c_str(), "r")) {
			char line[512] = {};
			if (std::fgets(line, sizeof(line), f))
				started = line;
			std::fclose(f);
		}
	}
	EXPECT_EQ(started, bin + "/pavucontrol --tab=4\n") << "the mixer first, on its input devices";
}

} // namespace
} // namespace rovuzo::ui
