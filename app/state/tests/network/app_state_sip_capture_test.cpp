// Per-call SIP captures on the state: starting from a call card, arming,
// frames of captured calls, finalising at the call's end, the published
// manifests and the engine's trace switch.
#include "fake_app_services.h"

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

using namespace std::chrono_literals;
using testing_support::StateHarness;

// The engine's id for the line "a", mapped in the fixture's constructor. The incoming and created
// events carry it, so both resolve to that line.
constexpr int kAcc = 7;
constexpr int kDisconnected = 6;

// Drives the state through engine events and reads back four places: the published manifests, the
// call book's policies, the fake store and the engine's command log. Call ids differ between the
// cases of a table, so one case's capture does not leak into the next.
class SipCapture : public ::testing::Test {
protected:
	SipCapture()
	{
		h.start("[accounts]\norder=a\nselected=a\n[account.a]\ndomain=a.example\nusername=ann\nname=Work\n");
		h.mapAccount(kAcc, "a");
		// Clearing both records after the start leaves traceSwitch() empty until a later command
		// sets the switch.
		h.calls->clear();
		h.engine->clearCommands();
	}
	void incoming(int callId, std::string uri = "sip:bob@b.example")
	{
		h.deliver(sip_event::incomingCall{callId, kAcc, std::move(uri), "Bob", "", "cid"});
	}
	void created(int callId, std::string target = "sip:carol@c.example")
	{
		h.deliver(sip_event::callCreated{
			callId, kAcc, std::move(target), {"OP" + std::to_string(callId), Uuid::random().string()}});
	}
	void ended(int callId) { h.deliver(sip_event::callState{callId, kDisconnected, "", 200, ""}); }
	// An empty callId makes a frame outside calls and an empty method makes a response. The
	// message text is an INVITE whatever the method says, so a test that expects no arming for
	// OPTIONS relies on the method field being read.
	void trace(std::optional<std::int64_t> callId, bool tx, std::optional<std::string> method)
	{
		auto f = std::make_shared<SipTraceFrame>();
		f->id = Uuid::random();
		f->callId = callId;
		f->tx = tx;
		f->method = std::move(method);
		f->message = "INVITE sip:x@x SIP/2.0\r\n\r\n";
		h.deliver(sip_event::sipTrace{f});
	}
	// The last state the engine's trace switch was set to.
	std::optional<bool> traceSwitch() const
	{
		auto c = h.engine->lastCommand("setSipTraceCaptureEnabled");
		// Empty means that no switch command was sent since the last clearCommands(), which is
		// different from a switch that was set to off.
		if (!c)
			return std::nullopt;
		return c->args.at("enabled").get<bool>();
	}
	std::optional<SipCaptureManifest> published(int callId) const
	{
		const auto all = h.state->sipCaptureManifestByCallId.get();
		auto it = all.find(callId);
		return it == all.end() ? std::nullopt : std::optional(it->second);
	}
	// The store is keyed by this journal UUID, not by the call id. A test that looks into the
	// store after a call's end saves the value beforehand.
	std::string uuid(int callId) { return h.state->journalUUIDForCall(callId); }
	// The stored frame count of the call's capture.
	std::int64_t stored(int callId)
	{
		auto it = h.stack->captures.find(uuid(callId));
		// Zero covers both no capture and a capture without frames; a test that must tell them
		// apart asks the store for the key.
		return it == h.stack->captures.end() ? 0 : it->second.frameCount;
	}
	StateHarness h;
};

TEST_F(SipCapture, StartArmsAndAnnouncesTheModeForFourSeconds)
{
	struct Case {
		SipCaptureContentMode mode;
		const char *reason;
		const char *status;
		const char *logMode;
	} cases[] = {
		{SipCaptureContentMode::headers, "live-context-default", "SIP capture armed (Headers)", "Headers"},
		{SipCaptureContentMode::full, "live-context-Full + SDP", "SIP capture armed (Full + SDP)",
			"Full + SDP"},
	};
	int callId = 10;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.status);
		++callId;
		incoming(callId);
		// The first case's call is still captured when the second starts. Clearing here shows that
		// arming a further call sends the switch command again.
		h.engine->clearCommands();
		h.state->startSipCapture(callId, c.mode, c.reason);

		EXPECT_EQ(h.state->transientCallStatus.get(), c.status);
		EXPECT_TRUE(h.log->has("SIP capture armed call=" + std::to_string(callId) +
				       " callUUID=" + uuid(callId) + " mode=" + c.logMode + " reason=" + c.reason));
		ASSERT_TRUE(published(callId));
		EXPECT_EQ(published(callId)->contentMode, c.mode);
		EXPECT_EQ(published(callId)->direction, "incoming");
		EXPECT_EQ(published(callId)->remoteURI, "sip:bob@b.example");
		EXPECT_EQ(h.state->sipCaptureManifest(callId), published(callId));
		EXPECT_EQ(h.state->callBook().sipCapturePolicy.at(callId), SipCapturePolicy{c.mode});
		EXPECT_EQ(traceSwitch(), true);

		// Stops one millisecond short of the four seconds, so the two checks pin the moment the
		// status disappears and not just that it does.
		h.main->advance(4s - 1ms);
		EXPECT_EQ(h.state->transientCallStatus.get(), c.status);
		h.main->advance(1ms);
		EXPECT_EQ(h.state->transientCallStatus.get(), std::nullopt);
	}
}

// The second request asks for headers while the existing capture is full. The existing mode wins,
// and the status names that mode instead of the requested one.
TEST_F(SipCapture, StartOnACallWithACaptureKeepsItsMode)
{
	struct Case {
		const char *name;
		bool publishedBefore; // else the capture is only in the store
	} cases[] = {{"published", true}, {"only stored", false}};
	int callId = 20;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		++callId;
		incoming(callId);
		if (c.publishedBefore) {
			h.state->armSipCapture(callId, SipCaptureContentMode::full, "answer");
		} else {
			// The capture is put straight into the store, under the call's UUID, so the state has
			// published nothing and must find it there. The three frames let the later comparison
			// tell the stored manifest from a fresh one.
			SipCaptureManifest m;
			m.callUUID = uuid(callId);
			m.contentMode = SipCaptureContentMode::full;
			m.frameCount = 3;
			h.stack->captures[m.callUUID] = m;
		}
		// Drops the begin recorded by armSipCapture in the first case, so the check below sees
		// just what startSipCapture does.
		h.calls->clear();
		h.state->startSipCapture(callId, SipCaptureContentMode::headers, "live-context-Headers");

		EXPECT_EQ(h.state->transientCallStatus.get(), "SIP capture already active (Full + SDP)");
		EXPECT_TRUE(h.callsStartingWith("stack.beginSipCapture").empty()) << "nothing armed again";
		ASSERT_TRUE(published(callId));
		EXPECT_EQ(published(callId)->contentMode, SipCaptureContentMode::full);
		// Whichever way the capture existed, the published manifest ends up equal to the stored
		// one, including its frame count.
		EXPECT_EQ(published(callId), h.stack->captures.at(uuid(callId)));
		EXPECT_FALSE(h.log->has("SIP capture armed call=" + std::to_string(callId) +
					" callUUID=" + uuid(callId) + " mode=Headers reason=live-context-Headers"));
	}
}

TEST_F(SipCapture, ACaptureTheStoreRefusesIsReportedAndNotTracked)
{
	incoming(3);
	h.stack->refuseCaptures = true;
	// Without this the switch could show a value from before the refused start, and the check for
	// an empty result would mean nothing.
	h.engine->clearCommands();
	h.state->startSipCapture(3, SipCaptureContentMode::full, "live-context-default");
	EXPECT_EQ(h.state->transientCallStatus.get(), "SIP capture could not be started");
	EXPECT_TRUE(h.log->has("SIP capture arm failed call=3 reason=live-context-default"));
	EXPECT_EQ(published(3), std::nullopt);
	EXPECT_FALSE(h.state->callBook().sipCapturePolicy.contains(3));
	EXPECT_EQ(traceSwitch(), std::nullopt) << "the switch is left as it was";
	EXPECT_EQ(h.state->armSipCapture(3, SipCaptureContentMode::headers, "answer"), std::nullopt);

	// Answering with a capture the store refuses still answers.
	h.state->answer(3, "answer", SipCaptureContentMode::full);
	EXPECT_TRUE(h.log->has("SIP capture arm failed call=3 reason=answer"));
	EXPECT_EQ(h.engine->commandCount("answer"), 1u);
}

TEST_F(SipCapture, FramesOfCapturedCallsReplaceThePublishedManifest)
{
	incoming(5);
	incoming(6);
	h.state->answer(5, "answer", SipCaptureContentMode::full);
	ASSERT_TRUE(published(5));
	EXPECT_EQ(published(5)->frameCount, 0);

	trace(5, true, "INVITE");
	// Call 6 is known to the state but was not armed, so its frame must create neither a stored
	// capture nor a manifest.
	trace(6, true, "INVITE");             // a call without a capture
	trace(std::nullopt, true, "OPTIONS"); // outside calls
	trace(5, false, std::nullopt);
	EXPECT_EQ(stored(5), 2);
	EXPECT_EQ(h.stack->captures.count(uuid(6)), 0u);
	// One entry although call 5 stored two frames: the entries are per call here, so a second one
	// would betray a frame of call 6 or of no call.
	EXPECT_EQ(h.stack->capturedFrames.size(), 1u) << "frames outside calls are not stored";
	ASSERT_TRUE(published(5));
	EXPECT_EQ(published(5)->frameCount, 2);
	EXPECT_EQ(published(5)->state, SipCaptureState::active);
	EXPECT_EQ(published(6), std::nullopt);

	// The refusal now hits a running capture. The failed append is logged, and the manifest keeps
	// the count of two from the last frame that was stored.
	h.stack->refuseCaptures = true;
	trace(5, true, "BYE");
	EXPECT_TRUE(h.log->has("SIP capture append failed call=5 callUUID=" + uuid(5)));
	EXPECT_EQ(published(5)->frameCount, 2) << "a failed append publishes nothing";
	h.stack->refuseCaptures = false;

	// Read before the end, since the journal clean-up drops the call's identity.
	const std::string callUUID = uuid(5);
	h.audio->finalStatsInFlight.insert(5); // the journal clean-up waits for them
	ended(5);
	ASSERT_TRUE(published(5));
	EXPECT_EQ(published(5)->state, SipCaptureState::completed);
	EXPECT_TRUE(h.log->has("SIP capture finalized call=5 callUUID=" + callUUID + " reason=disconnected frames=2"));
	EXPECT_FALSE(h.state->callBook().sipCapturePolicy.contains(5));
	trace(5, true, "ACK");
	EXPECT_EQ(h.stack->captures.at(callUUID).frameCount, 2) << "an ended capture takes nothing more";
	// Four refreshes: one for arming, two for the stored frames and one for the final manifest.
	// The failed append and the late ACK publish nothing and add none.
	EXPECT_EQ(h.journal->refreshedCaptures, std::vector<std::string>(4, callUUID))
		<< "the journal reads the manifest again whenever one is published";

	// Call 5's finalised line is already in the log, so the scan starts at the lines written by
	// the end of call 6.
	const auto before = h.log->lines.size();
	ended(6);
	for (auto i = before; i < h.log->lines.size(); ++i)
		EXPECT_FALSE(h.log->lines[i].starts_with("SIP capture finalized")) << h.log->lines[i];
	EXPECT_EQ(published(6), std::nullopt);

	// The final manifest stays published until the journal clean-up.
	EXPECT_TRUE(published(5));
	h.state->cleanUpCallJournalIdentity(5, "final-stats");
	EXPECT_EQ(published(5), std::nullopt);
}

// Two things hold the switch on, a captured call and a pending outgoing policy. It goes off when
// the last of them is gone, in whichever order they go.
TEST_F(SipCapture, TraceStaysOnWhileACallIsCapturedOrAnOutgoingCaptureIsPending)
{
	incoming(1);
	incoming(2);
	h.state->armSipCapture(1, SipCaptureContentMode::headers, "answer");
	EXPECT_EQ(traceSwitch(), true);
	ended(2);
	EXPECT_EQ(traceSwitch(), true) << "an uncaptured call's end leaves it on";

	h.state->setPendingOutgoingSipCapturePolicy(SipCapturePolicy{SipCaptureContentMode::full});
	ended(1);
	EXPECT_EQ(traceSwitch(), true) << "the pending outgoing capture needs it";
	// No call is captured any more, so withdrawing the pending policy is itself what turns the
	// switch off.
	h.state->setPendingOutgoingSipCapturePolicy(std::nullopt);
	EXPECT_EQ(traceSwitch(), false);

	incoming(3);
	h.state->armSipCapture(3, SipCaptureContentMode::headers, "answer");
	EXPECT_EQ(traceSwitch(), true);
	ended(3);
	EXPECT_EQ(traceSwitch(), false) << "off with the last captured call";
}

TEST_F(SipCapture, ThePendingOutgoingCaptureTakesTheFirstSentInvite)
{
	struct Case {
		const char *name;
		bool tx;
		std::optional<std::string> method;
		bool arms;
	} cases[] = {
		{"sent INVITE", true, "INVITE", true},
		{"sent invite, any case", true, "invite", true},
		{"received INVITE", false, "INVITE", false},
		{"sent OPTIONS", true, "OPTIONS", false},
		{"sent response", true, std::nullopt, false},
	};
	int callId = 40;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		++callId;
		// A pending policy already turns the trace on, because the INVITE that should arm the
		// capture has to be seen first.
		h.state->setPendingOutgoingSipCapturePolicy(SipCapturePolicy{SipCaptureContentMode::full});
		trace(callId, c.tx, c.method);
		EXPECT_EQ(h.state->pendingOutgoingSipCapturePolicy().has_value(), !c.arms);
		EXPECT_EQ(h.state->callBook().sipCapturePolicy.contains(callId), c.arms);
		EXPECT_EQ(stored(callId), c.arms ? 1 : 0) << "the arming frame is stored";
		EXPECT_EQ(h.log->has("SIP capture armed call=" + std::to_string(callId) + " callUUID=" + uuid(callId) +
				     " mode=Full + SDP reason=outgoing-call"),
			c.arms);
		// On in each case, for different reasons: an arming case has a captured call, the others
		// still have the pending policy.
		EXPECT_EQ(traceSwitch(), true);
		// Both holders are removed so that the next case begins with no capture and no policy of
		// this one.
		h.state->setPendingOutgoingSipCapturePolicy(std::nullopt);
		h.state->finalizeSipCapture(callId, "test");
	}

	// The created call takes it when no INVITE was seen first; the INVITE
	// after it does not arm again.
	h.state->setPendingOutgoingSipCapturePolicy(SipCapturePolicy{SipCaptureContentMode::headers});
	h.calls->clear();
	// Here the call event comes before any INVITE frame, so the capture begins with no frames.
	created(50);
	EXPECT_EQ(h.callsStartingWith("stack.beginSipCapture"),
		std::vector<std::string>{"stack.beginSipCapture 50 headers"});
	EXPECT_EQ(h.state->pendingOutgoingSipCapturePolicy(), std::nullopt);
	ASSERT_TRUE(published(50));
	EXPECT_EQ(published(50)->contentMode, SipCaptureContentMode::headers);
	trace(50, true, "INVITE");
	EXPECT_EQ(h.callsStartingWith("stack.beginSipCapture").size(), 1u);
	// The INVITE after the call event is the first frame, and it is stored without a second begin.
	EXPECT_EQ(stored(50), 1);
}

} // namespace
} // namespace rovuzo
