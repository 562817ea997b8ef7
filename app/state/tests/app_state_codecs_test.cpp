// Codec preferences on the state: the list in force per line, what the
// engine is handed, when the engine's lines are re-sent, and the Codecs
// pane's two saves.
#include "fake_app_services.h"

#include <rovuzo/app/codec_preferences.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rovuzo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::StateHarness;

using Result = SipEngineCommandResult;

// The order puts b at index 1 of the accounts, where the tests below read it.
const char *kTwoLines = "[accounts]\norder=a,b\nselected=a\n"
			"[account.a]\ndomain=a.example\nusername=ann\nname=A\n"
			"[account.b]\ndomain=b.example\nusername=bob\nname=B\n";

// Only priorities and flags change; the vector keeps the default order Opus, G722, PCMU, PCMA. A
// list stored as given therefore still starts with Opus, while one sorted by priority starts with
// G722 (250 against 240).
std::vector<CodecProfile> reordered()
{
	auto list = CodecProfile::defaults();
	list[1].priority = 250; // G722 before Opus
	list[3].enabled = false;
	return list;
}

// Reduces a list to its order, leaving out priorities and enabled flags.
std::vector<std::string> ids(const std::vector<CodecProfile> &list)
{
	std::vector<std::string> out;
	for (const auto &c : list)
		out.push_back(c.id());
	return out;
}

class CodecPreferencesOnTheState : public ::testing::Test {
protected:
	// Lines a and b mapped as 1 and 2, the start-up's engine work settled.
	void SetUp() override
	{
		h.passwords->items = {{"a", "pa"}, {"b", "pb"}};
		h.start(kTwoLines);
		// The start-up's commands are answered first, then the main queue runs what follows from
		// the answers. Commands and log are cleared last, so every count in a test starts at zero.
		h.engine->resolveAll(Result::success());
		h.main->drain();
		h.engine->clearCommands();
		h.log->lines.clear();
	}
	// Writes the accounts directly, without the sorting, saving and re-sending of
	// setAccountCodecLine. An id that matches no line leaves the list as it was.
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
	// The list of the latest applyCodecPreferences command, read back from its JSON; empty when
	// none was sent.
	std::vector<CodecProfile> handedToEngine() const
	{
		auto sent = h.engine->commands("applyCodecPreferences");
		return sent.empty() ? std::vector<CodecProfile>{}
				    : CodecProfile::listFromJson(sent.back().args["profiles"]);
	}
	// The ids are JSON text, so line a, mapped as 1, appears as "1", in the order the commands
	// were sent.
	std::vector<std::string> modifiedAccIds() const
	{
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
	// Line a is set anew for each case. In the last one its override is on, yet asking for an
	// unknown id must still give the global defaults.
	for (const auto &c : cases) {
		setLine("a", c.overrideOn, own);
		EXPECT_EQ(h.state->effectiveCodecPrefs(c.asked), c.wantOwn ? own : CodecProfile::defaults()) << c.name;
	}
}

TEST_F(CodecPreferencesOnTheState, TheEngineAlwaysGetsTheGlobalListAndLinesAreResentOnlyWhenItChanged)
{
	setLine("a", true, reordered());
	// The argument is line a's own list, but the engine must receive the global one from the
	// settings.
	h.state->applyCodecPreferences(h.state->effectiveCodecPrefs("a"));
	EXPECT_EQ(handedToEngine(), CodecProfile::defaults()) << "a line's own list travels with the line";
	EXPECT_EQ(h.engine->commandCount("modifyAccount"), 0u) << "unchanged since the start";

	auto s = h.state->settings.get();
	s.globalCodecPrefs = reordered();
	// The settings need the new list before the call, since the list handed over is the global one
	// stored there.
	h.state->settings.set(s);
	h.state->applyCodecPreferences(s.globalCodecPrefs);
	EXPECT_EQ(handedToEngine(), reordered());
	EXPECT_THAT(modifiedAccIds(), ElementsAre("1", "2")) << "forced: every mapped line";

	// Drops the two modifyAccount commands of the first change, so the count below belongs to the
	// repeated call alone.
	h.engine->clearCommands();
	h.state->applyCodecPreferences(s.globalCodecPrefs);
	EXPECT_EQ(h.engine->commandCount("modifyAccount"), 0u) << "the changed list was remembered";
}

TEST_F(CodecPreferencesOnTheState, AChangeBeforeAnyLineIsMappedOrWhileStoppedIsOnlyStaged)
{
	// The engine keeps running but has no line to modify, so the change can only be staged.
	h.state->engineAccIdByAccountId.clear();
	auto s = h.state->settings.get();
	s.globalCodecPrefs = reordered();
	h.state->settings.set(s);
	h.state->applyCodecPreferences(s.globalCodecPrefs);
	EXPECT_TRUE(h.log->has("Codec preferences staged before account sync"));
	EXPECT_EQ(h.engine->commandCount("modifyAccount"), 0u);

	h.engine->stop();
	// The first half logged the staging message; it has to go before its absence can be checked
	// for the stopped engine.
	h.log->lines.clear();
	s.globalCodecPrefs = CodecProfile::defaults();
	h.state->settings.set(s);
	h.state->applyCodecPreferences(s.globalCodecPrefs);
	EXPECT_EQ(handedToEngine(), CodecProfile::defaults()) << "the engine stores it for its next start";
	EXPECT_FALSE(h.log->has("Codec preferences staged before account sync"));
	// While stopped, the remembered list does not move: it stays at reordered() although the
	// settings are back at the defaults, and that difference tells the next start there is a
	// change.
	EXPECT_EQ(h.state->engineEnv.lastGlobalCodecPrefs, reordered()) << "the next start hands it over";
}

TEST_F(CodecPreferencesOnTheState, AnOpusBitrateChangeExportsTheCodecEnvironment)
{
	auto s = h.state->settings.get();
	// Index 0 is Opus in the default list.
	s.globalCodecPrefs[0].maxBitrate = 64000;
	h.state->settings.set(s);
	h.state->applyCodecPreferences(s.globalCodecPrefs);
	EXPECT_EQ(h.environment->get("ROVUZO_ENGINE_OPUS_BITRATE"), "64000");
}

TEST_F(CodecPreferencesOnTheState, ALineEntryStoresTheFlagAndTheListByPriorityThenSavesAndResendsTheLine)
{
	auto list = CodecProfile::defaults();
	list[2].priority = 240; // PCMU ties with Opus and stays behind it
	list[1].priority = 250;
	// The list goes in as Opus 240, G722 250, PCMU 240, PCMA and must be stored as G722, Opus,
	// PCMU, PCMA, in the accounts and in the saved text alike.
	h.state->setAccountCodecLine("b", true, list);
	const auto &b = h.state->accounts.get()[1];
	EXPECT_TRUE(b.codecOverrideEnabled);
	EXPECT_THAT(ids(b.codecPrefs), ElementsAre("G722/16000/1", "opus/48000/1", "PCMU/8000/1", "PCMA/8000/1"));
	EXPECT_THAT(*h.configuration->text, HasSubstr("order=G722/16000/1,opus/48000/1,PCMU/8000/1,PCMA/8000/1"));
	EXPECT_THAT(modifiedAccIds(), ElementsAre("2")) << "only the changed line";

	h.state->setAccountCodecLine("b", false, list);
	EXPECT_FALSE(h.state->accounts.get()[1].codecOverrideEnabled);
	EXPECT_EQ(h.state->accounts.get()[1].codecPrefs.size(), 4u) << "switched off, the list is kept";

	// Both the write count and the accounts are noted first, because the earlier calls have
	// already saved and changed them.
	const int writes = h.configuration->writes;
	const auto before = h.state->accounts.get();
	h.state->setAccountCodecLine("gone", true, {});
	EXPECT_EQ(h.state->accounts.get(), before);
	EXPECT_EQ(h.configuration->writes, writes) << "an unknown line changes and saves nothing";
}

TEST_F(CodecPreferencesOnTheState, TheBaselineSaveStoresTheListByPriorityAppliesAndSaves)
{
	h.state->saveGlobalCodecPrefs(reordered());
	EXPECT_THAT(ids(h.state->settings.get().globalCodecPrefs),
		ElementsAre("G722/16000/1", "opus/48000/1", "PCMU/8000/1", "PCMA/8000/1"));
	EXPECT_EQ(ids(handedToEngine()), ids(h.state->settings.get().globalCodecPrefs));
	// PCMA, disabled in reordered(), is saved as switched off and keeps its place in the list
	// instead of being dropped.
	EXPECT_THAT(*h.configuration->text, HasSubstr("enable_pcma_8000_1=0"));
	// The global list changed, so both mapped lines are re-sent, unlike a change to one line's own
	// list.
	EXPECT_THAT(modifiedAccIds(), ElementsAre("1", "2"));
}

TEST(CodecOrderings, PriorityIsStableAndAnOrderListPlacesNamedCodecsFirst)
{
	auto list = CodecProfile::defaults();
	// Opus falls to the 180 that PCMU has by default. Opus stood before PCMU, so a stable sort
	// must leave it there, behind G722 at 240.
	list[0].priority = 180; // Opus
	list[1].priority = 240; // G722
	sortCodecsByPriority(list);
	EXPECT_THAT(ids(list), ElementsAre("G722/16000/1", "opus/48000/1", "PCMU/8000/1", "PCMA/8000/1"))
		<< "the two 180s keep their order";

	auto byOrder = CodecProfile::defaults();
	// G722 and PCMU are not named, so they follow the named codecs in the order they already had;
	// the stable sort keeps that order where the comparison ranks neither first.
	const std::vector<std::string> order = {"PCMA/8000/1", "opus/48000/1"};
	std::stable_sort(byOrder.begin(), byOrder.end(),
		[&](const CodecProfile &a, const CodecProfile &b) { return codecPrecedesInOrder(a, b, order); });
	EXPECT_THAT(ids(byOrder), ElementsAre("PCMA/8000/1", "opus/48000/1", "G722/16000/1", "PCMU/8000/1"));
	EXPECT_FALSE(codecPrecedesInOrder(byOrder[0], byOrder[1], {})) << "an empty order ranks nothing";
}

} // namespace
} // namespace rovuzo
