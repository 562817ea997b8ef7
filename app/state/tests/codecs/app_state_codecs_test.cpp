// Codec preferences on the state: the list in force per line, what the
// engine is handed, when the engine's lines are re-sent, and the Codecs
// pane's two saves.
#include "fake_app_services.h"

#include <rovuzo/app/codecs/codec_preferences.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rovuzo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::StateHarness;
using namespace std::chrono_literals;

using Result = SipEngineCommandResult;

// Line a is selected and comes first in the order, so the start-up gives it engine id 1 and b id
// 2. The expected id lists below rely on that.
const char *kTwoLines = "[accounts]\norder=a,b\nselected=a\n"
			"[account.a]\ndomain=a.example\nusername=ann\nname=A\n"
			"[account.b]\ndomain=b.example\nusername=bob\nname=B\n";

// A list that differs from the defaults in order and in one switched-off codec but leaves Opus as
// it was. That lets tests change the preferences without touching the exported Opus settings.
std::vector<CodecProfile> reordered()
{
	auto list = CodecProfile::defaults();
	// Only the priority moves: the entry stays at index 1 until something sorts the list. 250 puts
	// it above Opus, whose default is 240.
	list[1].priority = 250; // G722 before Opus
	list[3].enabled = false;
	return list;
}

std::vector<std::string> ids(const std::vector<CodecProfile> &list)
{
	std::vector<std::string> out;
	for (const auto &c : list)
		out.push_back(c.id());
	return out;
}

// Starts the state with two registered lines and then wipes the recorded commands and log, so that
// a test sees just what its own change caused. The helpers read the fake engine's record and don't
// change it, apart from setLine, which writes the accounts directly.
class CodecPreferencesOnTheState : public ::testing::Test {
protected:
	// Lines a and b mapped as 1 and 2, the start-up's engine work settled.
	void SetUp() override
	{
		h.passwords->items = {{"a", "pa"}, {"b", "pb"}};
		h.start(kTwoLines);
		// The answers have to come before the drain, which runs the work they leave on the main
		// queue. Clearing the commands first would let start-up work show up in a test's counts.
		h.engine->resolveAll(Result::success());
		h.main->drain();
		h.engine->clearCommands();
		h.log->lines.clear();
	}
	// Writes the flag and list straight into the accounts, without the sort, save and resend that
	// setAccountCodecLine does. An id that matches no line leaves the accounts as they were.
	void setLine(const std::string &id, bool overrideOn, std::vector<CodecProfile> list)
	{
		auto lines = h.state->accounts.get();
		for (auto &a : lines)
			if (a.id == id) {
				a.codecOverrideEnabled = overrideOn;
				a.codecPrefs = std::move(list);
			}
		h.state->accounts.set(lines);
	}
	std::vector<CodecProfile> handedToEngine() const
	{
		// Takes the last hand-over when there were several. With none it gives an empty list,
		// which differs from the defaults and so fails a comparison instead of passing by chance.
		auto sent = h.engine->commands("applyCodecPreferences");
		return sent.empty() ? std::vector<CodecProfile>{}
				    : CodecProfile::listFromJson(sent.back().args["profiles"]);
	}
	std::vector<std::string> modifiedAccIds() const
	{
		// The ids are dumped as JSON text, so engine id 1 reads "1". They keep the order of
		// sending, and an id is repeated when its line was sent twice.
		std::vector<std::string> out;
		for (const auto &c : h.engine->commands("modifyAccount"))
			out.push_back(json::dump(c.args["accId"]));
		return out;
	}
	StateHarness h;
};

TEST_F(CodecPreferencesOnTheState, ALineUsesItsOwnListOnlyWhileItsOverrideIsOn)
{
	const auto own = reordered();
	struct Case {
		const char *name;
		bool overrideOn;
		std::string asked;
		bool wantOwn;
	} cases[] = {
		{"override on", true, "a", true},
		{"override off", false, "a", false},
		{"no such line", true, "gone", false},
	};
	// The line keeps its own list in both of the first rows and only the flag differs, so the
	// second row shows that a stored list alone is not enough. An unknown id falls back to the
	// global list.
	for (const auto &c : cases) {
		setLine("a", c.overrideOn, own);
		EXPECT_EQ(h.state->effectiveCodecPrefs(c.asked), c.wantOwn ? own : CodecProfile::defaults()) << c.name;
	}
}

TEST_F(CodecPreferencesOnTheState, TheEngineAlwaysGetsTheGlobalListAndLinesAreResentOnlyWhenItChanged)
{
	setLine("a", true, reordered());
	// The line's own list is passed in on purpose: the engine must still receive the global one,
	// because a per-line list reaches it through the account itself.
	h.state->applyCodecPreferences(h.state->effectiveCodecPrefs("a"));
	EXPECT_EQ(handedToEngine(), CodecProfile::defaults()) << "a line's own list travels with the line";
	EXPECT_EQ(h.engine->commandCount("modifyAccount"), 0u) << "unchanged since the start";

	auto s = h.state->settings.get();
	s.globalCodecPrefs = reordered();
	h.state->settings.set(s);
	// Both lines are re-sent, even a, whose override is on. The comparison is with the global list
	// handed over before, not with what a single line uses.
	h.state->applyCodecPreferences(s.globalCodecPrefs);
	EXPECT_EQ(handedToEngine(), reordered());
	EXPECT_THAT(modifiedAccIds(), ElementsAre("1", "2")) << "forced: every mapped line";

	h.engine->clearCommands();
	h.state->applyCodecPreferences(s.globalCodecPrefs);
	EXPECT_EQ(h.engine->commandCount("modifyAccount"), 0u) << "the changed list was remembered";
}

TEST_F(CodecPreferencesOnTheState, AChangeBeforeAnyLineIsMappedOrWhileStoppedIsOnlyStaged)
{
	// Emptying the map stands for the time before the lines are in the engine: there is no engine
	// id to send a changed account to, so the change is logged as staged.
	h.state->engineAccIdByAccountId.clear();
	auto s = h.state->settings.get();
	s.globalCodecPrefs = reordered();
	h.state->settings.set(s);
	h.state->applyCodecPreferences(s.globalCodecPrefs);
	EXPECT_TRUE(h.log->has("Codec preferences staged before account sync"));
	EXPECT_EQ(h.engine->commandCount("modifyAccount"), 0u);

	h.engine->stop();
	h.log->lines.clear();
	s.globalCodecPrefs = CodecProfile::defaults();
	h.state->settings.set(s);
	// While the engine is stopped the list is still passed on, but the remembered one stays at
	// reordered(). If it moved on here, the next start would see no difference.
	h.state->applyCodecPreferences(s.globalCodecPrefs);
	EXPECT_EQ(handedToEngine(), CodecProfile::defaults()) << "the engine stores it for its next start";
	EXPECT_FALSE(h.log->has("Codec preferences staged before account sync"));
	EXPECT_EQ(h.state->engineEnv.lastGlobalCodecPrefs, reordered()) << "the next start hands it over";
}

TEST_F(CodecPreferencesOnTheState, AnOpusBitrateChangeExportsTheCodecEnvironment)
{
	auto s = h.state->settings.get();
	// Index 0 is Opus in the defaults. Its bitrate reaches the engine through an environment
	// variable as well, in plain bits per second.
	s.globalCodecPrefs[0].maxBitrate = 64000;
	h.state->settings.set(s);
	h.state->applyCodecPreferences(s.globalCodecPrefs);
	EXPECT_EQ(h.environment->get("ROVUZO_ENGINE_OPUS_BITRATE"), "64000");
}

TEST_F(CodecPreferencesOnTheState, ALineEntryStoresTheFlagAndTheListByPriorityThenSavesAndResendsTheLine)
{
	// The stored order comes from the priorities: G722 has 250, Opus and PCMU both have 240, and
	// PCMA comes last. An unstable sort could swap the tied pair and change the saved order text.
	auto list = CodecProfile::defaults();
	list[2].priority = 240; // PCMU ties with Opus and stays behind it
	list[1].priority = 250;
	h.state->setAccountCodecLine("b", true, list);
	const auto b = h.state->accounts.get()[1]; // a copy: get() returns the list by value
	EXPECT_TRUE(b.codecOverrideEnabled);
	EXPECT_THAT(ids(b.codecPrefs), ElementsAre("G722/16000/1", "opus/48000/1", "PCMU/8000/1", "PCMA/8000/1"));
	EXPECT_THAT(*h.configuration->text, HasSubstr("order=G722/16000/1,opus/48000/1,PCMU/8000/1,PCMA/8000/1"));
	EXPECT_THAT(modifiedAccIds(), ElementsAre("2")) << "only the changed line";

	// Switching off passes the same list again, so that the user finds it unchanged when the
	// override is switched back on.
	h.state->setAccountCodecLine("b", false, list);
	EXPECT_FALSE(h.state->accounts.get()[1].codecOverrideEnabled);
	EXPECT_EQ(h.state->accounts.get()[1].codecPrefs.size(), 4u) << "switched off, the list is kept";

	// The write count is taken after the two saves above, so that any later write belongs to the
	// unknown id.
	const int writes = h.configuration->writes;
	const auto before = h.state->accounts.get();
	h.state->setAccountCodecLine("gone", true, {});
	EXPECT_EQ(h.state->accounts.get(), before);
	EXPECT_EQ(h.configuration->writes, writes) << "an unknown line changes and saves nothing";
}

TEST_F(CodecPreferencesOnTheState, TheBaselineSaveStoresTheListByPriorityAppliesAndSaves)
{
	// The list goes in with Opus first and comes out with G722 first, 250 against 240. The engine
	// and the configuration file must both get the sorted list; PCMA keeps its place at the end
	// although it is switched off.
	h.state->saveGlobalCodecPrefs(reordered());
	EXPECT_THAT(ids(h.state->settings.get().globalCodecPrefs),
		ElementsAre("G722/16000/1", "opus/48000/1", "PCMU/8000/1", "PCMA/8000/1"));
	EXPECT_EQ(ids(handedToEngine()), ids(h.state->settings.get().globalCodecPrefs));
	EXPECT_THAT(*h.configuration->text, HasSubstr("enable_pcma_8000_1=0"));
	EXPECT_THAT(modifiedAccIds(), ElementsAre("1", "2"));
}

// The same two lines, with an engine that counts its starts and stops and
// answers every count of sessions being ended with none.
class CodecEnvironmentRestart : public CodecPreferencesOnTheState {
protected:
	void SetUp() override
	{
		// The handler is set before the base SetUp because that starts the engine. Answering the
		// session count at once lets a restart finish inside the call that caused it, so the tests
		// can check the stops and starts straight afterwards.
		h.engine->setCommandHandler([this](const FakeSipEngine::Command &c) {
			if (c.name == "start" || c.name == "stop")
				h.calls->push_back("engine." + c.name);
			if (c.name == "requestTerminatingSessionCount")
				h.engine->resolveTerminatingSessionCount(0);
		});
		CodecPreferencesOnTheState::SetUp();
		// The start-up's own engine start is recorded too and would otherwise be counted as a
		// restart.
		h.calls->clear();
	}
	// Adds a confirmed outgoing call on line a to those already there. Line b stays idle, which
	// lets a test tell a line in use from a free one.
	void addCall(int id)
	{
		auto list = h.state->callList();
		list.push_back(ActiveCall(id, std::string("a"), CallDirection::outgoing, "sip:x@a.example",
			std::nullopt, std::nullopt, CallState::confirmed, true, false, false, std::nullopt, false));
		h.state->setCalls(list);
	}
	static std::vector<CodecProfile> withFasterOpus()
	{
		auto list = CodecProfile::defaults();
		list[0].maxBitrate = 64000;
		return list;
	}
	int stops() const { return h.count("engine.stop"); }
	int starts() const { return h.count("engine.start"); }
};

TEST_F(CodecEnvironmentRestart, AChangeOfTheCodecEnvironmentWhileIdleRestartsAndTheLinesRegisterAgain)
{
	// Each row changes one exported variable. The last shows that a line's own list counts too:
	// one enabled override with two channels is enough to turn forced mono off.
	struct Case {
		const char *name;
		std::function<void(AppState &)> change;
		const char *variable;
		const char *value;
	} cases[] = {
		{"the baseline's Opus bitrate", [](AppState &a) { a.saveGlobalCodecPrefs(withFasterOpus()); },
			"ROVUZO_ENGINE_OPUS_BITRATE", "64000"},
		{"the baseline's Opus constant bitrate",
			[](AppState &a) {
				auto list = CodecProfile::defaults();
				list[0].cbr = true;
				a.saveGlobalCodecPrefs(list);
			},
			"ROVUZO_ENGINE_OPUS_CBR", "1"},
		{"a line's own list with a two-channel codec",
			[](AppState &a) {
				auto list = CodecProfile::defaults();
				list[0].channels = 2;
				a.setAccountCodecLine("b", true, list);
			},
			"ROVUZO_ENGINE_FORCE_MONO", "0"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// The return to the defaults at the end of the loop restarts the stack as well, so the
		// records are cleared before each change and not only once.
		h.calls->clear();
		h.log->lines.clear();
		h.engine->clearCommands();
		c.change(*h.state);
		EXPECT_EQ(h.environment->get(c.variable), c.value);
		EXPECT_EQ(stops(), 1);
		EXPECT_EQ(starts(), 1);
		EXPECT_TRUE(h.engine->isStarted());
		EXPECT_TRUE(h.log->has("Restarting SIP stack (codec-settings)"));
		EXPECT_TRUE(h.log->has("Reconnect requested (codec-settings)"));
		EXPECT_EQ(h.engine->commandCount("registerAccount"), 2u) << "both lines register with the new stack";
		// Back to the defaults for the next case.
		h.state->saveGlobalCodecPrefs(CodecProfile::defaults());
		h.state->setAccountCodecLine("b", false, CodecProfile::defaults());
		// Settles the restart that the return to the defaults caused, so that no registration is
		// still open when the next row counts its own.
		h.engine->resolveAll(Result::success());
		h.main->drain();
	}
}

TEST_F(CodecEnvironmentRestart, AReorderThatLeavesTheEnvironmentAloneOnlyResendsTheLines)
{
	h.state->setAccountCodecLine("a", true, reordered());
	// The first save's modifyAccount is answered before the baseline is saved. The ids below are
	// then "1" from the line's save, followed by "1" and "2" from the baseline's.
	h.engine->resolveAll(Result::success());
	h.main->drain();
	h.state->saveGlobalCodecPrefs(reordered());
	EXPECT_EQ(stops(), 0);
	EXPECT_FALSE(h.log->has("Restarting SIP stack (codec-settings)"));
	EXPECT_EQ(h.engine->commandCount("registerAccount"), 0u);
	EXPECT_THAT(modifiedAccIds(), ElementsAre("1", "1", "2"));
}

TEST_F(CodecEnvironmentRestart, DuringACallTheRestartWaitsUntilTheLastCallHasEnded)
{
	addCall(1);
	h.state->saveGlobalCodecPrefs(withFasterOpus());
	EXPECT_EQ(h.environment->get("ROVUZO_ENGINE_OPUS_BITRATE"), "64000") << "exported for the next start";
	EXPECT_TRUE(h.log->has("SIP stack restart deferred (codec-settings); active calls present"));
	EXPECT_EQ(stops(), 0);
	// The deferred restart is kept in the slot for audio driver restarts, so the later log lines
	// say "audio-driver" while the reason still names the codecs.
	EXPECT_EQ(h.state->pendingEngineAudioDriverRestart.reason, "codec-settings");
	EXPECT_THAT(modifiedAccIds(), ElementsAre("2")) << "the idle line gets the new list (a's waits for its call)";

	// The call's end (the engine's disconnect) lets the restart run 250 ms later.
	h.deliver(sip_event::callState{1, 6, "", 200, "OK"});
	EXPECT_TRUE(h.log->has("Deferred SIP restart scheduled (audio-driver) trigger=call-ended"));
	// Stops one millisecond short of the 250 ms delay; the next step reaches it exactly. This pins
	// the delay from both sides.
	h.main->advance(249ms);
	EXPECT_EQ(stops(), 0);
	h.main->advance(1ms);
	EXPECT_EQ(stops(), 1);
	EXPECT_EQ(starts(), 1);
	EXPECT_TRUE(h.log->has("Restarting SIP stack (audio-driver-deferred:codec-settings)"));
	EXPECT_TRUE(h.log->has("Reconnect requested (audio-driver-deferred:codec-settings)"));
	EXPECT_TRUE(h.log->has("Deferred SIP restart applied (audio-driver) trigger=call-ended reason=codec-settings"));
	// The reason must be emptied once the restart has run, or the end of a later call could
	// restart the stack again.
	EXPECT_FALSE(h.state->pendingEngineAudioDriverRestart.reason);
}

TEST_F(CodecEnvironmentRestart, AChangeUndoneDuringTheCallEndsAsANoOp)
{
	addCall(1);
	h.state->saveGlobalCodecPrefs(withFasterOpus());
	// The second save puts the exported bitrate back to what the running engine started with. When
	// the delay is over nothing differs any more, so the restart is dropped and logged as a no-op.
	h.state->saveGlobalCodecPrefs(CodecProfile::defaults());
	h.deliver(sip_event::callState{1, 6, "", 200, "OK"});
	h.main->advance(250ms);
	EXPECT_EQ(stops(), 0);
	EXPECT_TRUE(h.log->has("Deferred SIP restart no-op (audio-driver) trigger=call-ended reason=codec-settings"));
}

TEST(CodecOrderings, PriorityIsStableAndAnOrderListPlacesNamedCodecsFirst)
{
	auto list = CodecProfile::defaults();
	// Lowers Opus to PCMU's default of 180, which makes a tie. Opus stood before PCMU, so a stable
	// sort leaves it there, behind G722 with 240.
	list[0].priority = 180; // Opus
	list[1].priority = 240; // G722
	sortCodecsByPriority(list);
	EXPECT_THAT(ids(list), ElementsAre("G722/16000/1", "opus/48000/1", "PCMU/8000/1", "PCMA/8000/1"))
		<< "the two 180s keep their order";

	auto byOrder = CodecProfile::defaults();
	// Only two codecs are named, and they come first in the order given. G722 and PCMU rank equal
	// after them, so it takes the stable sort to keep them in their default order.
	const std::vector<std::string> order = {"PCMA/8000/1", "opus/48000/1"};
	std::stable_sort(byOrder.begin(), byOrder.end(),
		[&](const CodecProfile &a, const CodecProfile &b) { return codecPrecedesInOrder(a, b, order); });
	EXPECT_THAT(ids(byOrder), ElementsAre("PCMA/8000/1", "opus/48000/1", "G722/16000/1", "PCMU/8000/1"));
	EXPECT_FALSE(codecPrecedesInOrder(byOrder[0], byOrder[1], {})) << "an empty order ranks nothing";
}

} // namespace
} // namespace rovuzo
