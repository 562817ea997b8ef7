/*
 * Checks how link handlers are listed, changed and offered, against a registry held in memory.
 * Tests write defaults, lists and refusals straight into the registry and read the outcome through
 * the handlers, which share it. The offer tests add a started app state, whose setting helps
 * decide whether the prompt appears, and keep the prompt's answer function so that a test can
 * answer later. The last test needs no fixture and compares the texts and button states of a
 * settings row with a table.
 */
#include <rovuzo/app/links/call_link_handlers.h>

#include "fake_app_services.h"
#include "fake_link_registry.h"

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

using testing_support::FakeRegistry;

// The registry and the lines are declared before the handlers because members are built in that
// order and the handlers take both. SetUp can still fill the registry afterwards, since the
// pointer is shared.
class LinkHandlers : public ::testing::Test {
protected:
	void SetUp() override
	{
		registry->apps["rovuzo.desktop"] = {"Rovuzo", "/home/u/.local/share/applications/rovuzo.desktop"};
		registry->apps["zoiper.desktop"] = {"zoiper", "/usr/share/applications/zoiper.desktop"};
		registry->apps["linphone.desktop"] = {"Linphone", std::nullopt};
		registry->apps["app10.desktop"] = {"App 10", std::nullopt};
		registry->apps["app9.desktop"] = {"App 9", std::nullopt};
	}
	std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
	std::vector<std::string> lines;
	CallLinkHandlers handlers{registry, [this](std::string_view l) { lines.emplace_back(l); }};

	// Reduces a status to its ids, so that one comparison covers order, duplicates and missing
	// entries.
	std::vector<std::string> ids(const URLSchemeHandlerStatus &s)
	{
		std::vector<std::string> out;
		for (const auto &a : s.availableHandlers)
			out.push_back(a.bundleIdentifier);
		return out;
	}
};

TEST_F(LinkHandlers, OwnEntryFirstThenTheDefaultThenByLabel)
{
	// Six entries become five: the second zoiper and the empty id are dropped, and this program's
	// entry is added although the list lacks it. By label, App 9 comes before App 10, which plain
	// character order would reverse.
	registry->lists["sip"] = {
		"app10.desktop", "zoiper.desktop", "app9.desktop", "linphone.desktop", "zoiper.desktop", ""};
	registry->defaults["sip"] = "linphone.desktop";
	const auto s = handlers.handlerStatus("sip");
	EXPECT_EQ(ids(s), (std::vector<std::string>{"rovuzo.desktop", "linphone.desktop", "app9.desktop",
				  "app10.desktop", "zoiper.desktop"}));
	ASSERT_TRUE(s.defaultHandler);
	EXPECT_EQ(s.defaultHandler->displayName, "Linphone");
	EXPECT_EQ(s.availableHandlers.front().displayLabel(), "Rovuzo");
}

TEST_F(LinkHandlers, SchemeWithoutAnyHandler)
{
	const auto statuses = handlers.callLinkHandlerStatuses();
	// Must stop the test on a mismatch, because the lines below index the fourth element.
	ASSERT_EQ(statuses.size(), 4u);
	EXPECT_EQ(statuses[3].scheme, "callto");
	EXPECT_FALSE(statuses[3].defaultHandler);
	// Even with no list and no default for the scheme, this program is still there to be picked.
	EXPECT_EQ(ids(statuses[3]), std::vector<std::string>{"rovuzo.desktop"});
	EXPECT_FALSE(handlers.isDefaultCallLinkHandlerForAllSchemes());
	// An entry that is not found is labelled by its id.
	EXPECT_EQ(handlers.urlHandlerAppInfo("gone.desktop"),
		(URLHandlerAppInfo{"gone.desktop", "gone.desktop", std::nullopt}));
}

TEST_F(LinkHandlers, SettingHandlersReportsEverySchemeAndRefusesBlankIds)
{
	// A space and a line feed count as blank, and the id is refused before any default is set.
	EXPECT_FALSE(handlers.setDefaultURLHandler(" \n", {"sip"}));
	EXPECT_EQ(registry->setCount, 0);
	EXPECT_EQ(lines.back(), "Set default URL handler failed (empty bundle id)");

	EXPECT_TRUE(handlers.becomeDefaultURLHandler({"tel", "sip", "sips", "callto"}));
	EXPECT_TRUE(handlers.isDefaultCallLinkHandlerForAllSchemes());
	// One registration serves all four schemes; it is not repeated for each.
	EXPECT_EQ(registry->registered, std::vector<std::string>{"rovuzo.desktop"});
	EXPECT_EQ(lines.back(), "Set default URL handler scheme=callto bundleId=rovuzo.desktop status=0");

	// The refused scheme sits between two that work. The result is false as soon as one fails, yet
	// sip before it and tel after it keep their new default.
	registry->refusals["sips"] = 4;
	EXPECT_FALSE(handlers.setDefaultURLHandler(" zoiper.desktop ", {"sip", "sips", "tel"}));
	EXPECT_EQ(registry->defaults["sip"], "zoiper.desktop");
	EXPECT_EQ(registry->defaults["tel"], "zoiper.desktop") << "one refusal does not stop the others";
	EXPECT_NE(std::find(lines.begin(), lines.end(),
			  "Set default URL handler scheme=sips bundleId=zoiper.desktop status=4"),
		lines.end());
	// With no schemes nothing can be refused, so the result is true, even though sips would still
	// be refused.
	EXPECT_TRUE(handlers.setDefaultURLHandler("zoiper.desktop", {}));
}

TEST_F(LinkHandlers, OfferListsTheSchemesThatOpenElsewhere)
{
	// No default is given for callto, so it is listed as Unknown. tel and sips already open here
	// and are left out of the list, and sip shows the label zoiper, not its id.
	registry->defaults = {{"tel", "rovuzo.desktop"}, {"sip", "zoiper.desktop"}, {"sips", "rovuzo.desktop"}};
	const auto offer = defaultHandlerOffer(handlers.callLinkHandlerStatuses(), handlers.ownId());
	ASSERT_TRUE(offer);
	EXPECT_EQ(offer->message, "Use Rovuzo for call links?");
	EXPECT_EQ(offer->informative,
		"Some call links currently open another app:\nsip: zoiper\ncallto: Unknown\n\nRovuzo can handle tel:, "
		"sip:, sips:, and callto: links from web browsers and other apps.");
	EXPECT_EQ(offer->buttons, (std::vector<std::string>{"Use Rovuzo", "Not Now", "Don't Ask Again"}));
	// Now all four schemes open here, so there is nothing to offer and the result is empty.
	registry->defaults["sip"] = registry->defaults["callto"] = "rovuzo.desktop";
	EXPECT_FALSE(defaultHandlerOffer(handlers.callLinkHandlerStatuses(), handlers.ownId()));
}

class LinkHandlerOffer : public LinkHandlers {
protected:
	testing_support::StateHarness h;
	// Declared after the harness because its initializer starts it.
	std::shared_ptr<AppState> app = h.start();
	int shown = 0;
	std::function<void(DefaultHandlerOfferAnswer)> answer;
	// Passes no threads, so the prompt has been shown by the time this returns. The answer is
	// stored and not called, which lets a test look at the state before the user has chosen.
	void offer()
	{
		offerDefaultCallLinkHandler(
			app, handlers,
			[this](const DefaultHandlerOffer &, std::function<void(DefaultHandlerOfferAnswer)> a) {
				++shown;
				answer = std::move(a);
			},
			[this](std::string_view l) { lines.emplace_back(l); }, "startup");
	}
};

TEST_F(LinkHandlerOffer, AnswersAreApplied)
{
	// Closing the prompt counts as Not Now: both leave the question switched on for another time.
	// Only Don't Ask Again clears the setting.
	const struct {
		DefaultHandlerOfferAnswer answer;
		const char *line;
		bool handlerAfter, askAfter;
	} cases[] = {
		{DefaultHandlerOfferAnswer::notNow, "Default call handler prompt dismissed", false, true},
		{DefaultHandlerOfferAnswer::closed, "Default call handler prompt dismissed", false, true},
		{DefaultHandlerOfferAnswer::dontAskAgain, "Default call handler prompt disabled by user", false, false},
		{DefaultHandlerOfferAnswer::useRovuzo, "Default call handler prompt set self ok=true", true, true},
	};
	for (const auto &c : cases) {
		registry->defaults.clear();
		// Needed for each case: dontAskAgain leaves the setting off, and the useRovuzo case after
		// it would then show no prompt.
		app->updateSettings([](AppSettings &s) { s.askToBecomeDefaultCallHandler = true; });
		shown = 0;
		offer();
		// Without a prompt, `answer` would be empty or still belong to the case before, so the
		// test must not go on to call it.
		ASSERT_EQ(shown, 1) << c.line;
		EXPECT_EQ(lines.back(), "Default call handler prompt shown reason=startup");
		answer(c.answer);
		EXPECT_EQ(lines.back(), c.line);
		EXPECT_EQ(handlers.isDefaultCallLinkHandlerForAllSchemes(), c.handlerAfter) << c.line;
		EXPECT_EQ(app->setting<&AppSettings::askToBecomeDefaultCallHandler>(), c.askAfter) << c.line;
		if (!c.askAfter) {
			EXPECT_NE(
				h.configuration->text.value_or("").find("ask_default_url_handler=0"), std::string::npos)
				<< h.configuration->text.value_or("");
		}
	}
}

TEST_F(LinkHandlerOffer, NothingIsShownWhenSwitchedOffOrAlreadyTheHandler)
{
	// No defaults are set yet, so there would be something to offer; the setting alone holds the
	// prompt back. The second half turns this round, with the setting on and every scheme already
	// opening here.
	app->updateSettings([](AppSettings &s) { s.askToBecomeDefaultCallHandler = false; });
	offer();
	EXPECT_EQ(shown, 0);
	app->updateSettings([](AppSettings &s) { s.askToBecomeDefaultCallHandler = true; });
	for (auto scheme : {"tel", "sip", "sips", "callto"})
		registry->defaults[scheme] = "rovuzo.desktop";
	lines.clear();
	offer();
	EXPECT_EQ(shown, 0);
	EXPECT_TRUE(lines.empty());
}

TEST_F(LinkHandlerOffer, AProgramThatIsNotInstalledNeverOffersNorRegistersItself)
{
	// Without an id of its own the program has nothing to register, so the offer ends without even
	// a log line, while asking for the change directly fails with one.
	registry->own.clear();
	offer();
	EXPECT_EQ(shown, 0);
	EXPECT_TRUE(lines.empty());

	EXPECT_FALSE(handlers.becomeDefaultURLHandler({"tel", "sip", "sips", "callto"}));
	EXPECT_EQ(lines.back(), "Set default URL handler failed (missing bundle id)");
	// Another program can still be picked; this one is not registered with it.
	EXPECT_TRUE(handlers.setDefaultURLHandler("zoiper.desktop", {"sip"}));
	EXPECT_EQ(registry->registered, std::vector<std::string>{"zoiper.desktop"});
	EXPECT_EQ(registry->setCount, 1);
}

// Asking the desktop takes a process per scheme: the questions and the
// change run on the background side, the prompt and the setting on the main
// side, each step only when the one before has run.
TEST_F(LinkHandlerOffer, TheDesktopIsAskedAndChangedOffTheMainThread)
{
	// Work is only queued here and runs when the test takes it, so the state can be checked
	// between any two steps.
	std::vector<std::function<void()>> background, main;
	const DefaultHandlerOfferThreads threads{
		[&](std::function<void()> work) { background.push_back(std::move(work)); },
		[&](std::function<void()> work) { main.push_back(std::move(work)); }};
	auto take = [](std::vector<std::function<void()>> &q) {
		// Moved out and erased before it runs, because the work may queue more, and a growing
		// vector would move the function being run.
		auto work = std::move(q.front());
		q.erase(q.begin());
		work();
	};
	offerDefaultCallLinkHandler(
		app, handlers,
		[this](const DefaultHandlerOffer &, std::function<void(DefaultHandlerOfferAnswer)> a) {
			++shown;
			answer = std::move(a);
		},
		[this](std::string_view l) { lines.emplace_back(l); }, "startup", threads);
	EXPECT_EQ(registry->queries, 0) << "asked on the caller's thread";
	ASSERT_EQ(background.size(), 1u);
	take(background);
	EXPECT_GT(registry->queries, 0);
	EXPECT_EQ(shown, 0) << "prompted off the main thread";
	ASSERT_EQ(main.size(), 1u);
	take(main);
	ASSERT_EQ(shown, 1);
	EXPECT_EQ(lines.back(), "Default call handler prompt shown reason=startup");

	answer(DefaultHandlerOfferAnswer::useRovuzo);
	EXPECT_EQ(registry->setCount, 0) << "changed on the main thread";
	ASSERT_EQ(background.size(), 1u);
	take(background);
	// The result is logged by the background step alone, with nothing taken from `main`, so the
	// log function must cope with being called from that side.
	EXPECT_EQ(lines.back(), "Default call handler prompt set self ok=true");
	EXPECT_TRUE(handlers.isDefaultCallLinkHandlerForAllSchemes());

	// Switched off while the desktop was being asked: no prompt.
	registry->defaults.clear();
	// The defaults were cleared because the answer above made this program the handler everywhere,
	// which would hold back the prompt by itself.
	shown = 0;
	offerDefaultCallLinkHandler(
		app, handlers, [this](const DefaultHandlerOffer &, auto) { ++shown; }, [](std::string_view) {},
		"startup", threads);
	// Changed after the offer has begun but before either queue runs, so a setting read only at
	// the start would still lead to a prompt. It has to be looked at again before showing.
	app->updateSettings([](AppSettings &s) { s.askToBecomeDefaultCallHandler = false; });
	take(background);
	take(main);
	EXPECT_EQ(shown, 0);
}

} // namespace
} // namespace rovuzo

namespace rovuzo {
namespace {

TEST(LinkHandlerRows, ChipLabelDetailAndButtons)
{
	const URLHandlerAppInfo own{"rovuzo.desktop", "Rovuzo", "/h/rovuzo.desktop"};
	const URLHandlerAppInfo other{"zoiper.desktop", "Zoiper", std::nullopt};
	// The set button needs a pick that differs from the current handler: an empty pick and
	// rovuzo.desktop over itself both leave it off. The detail joins id and path with a dash, or
	// gives the id alone when there is no path.
	const struct {
		const char *name;
		std::optional<URLHandlerAppInfo> current;
		std::string selection;
		LinkHandlerRowLook look;
	} cases[] = {
		{"no handler, nothing picked", std::nullopt, "",
			{{"Other app", Tone::warning, std::nullopt}, "Unknown", "No default app registered.", false,
				true}},
		{"no handler, a pick", std::nullopt, "zoiper.desktop",
			{{"Other app", Tone::warning, std::nullopt}, "Unknown", "No default app registered.", true,
				true}},
		{"this program", own, "rovuzo.desktop",
			{{"Rovuzo", Tone::success, std::nullopt}, "Rovuzo", "rovuzo.desktop - /h/rovuzo.desktop", false,
				false}},
		{"another app without a path", other, "rovuzo.desktop",
			{{"Other app", Tone::warning, std::nullopt}, "Zoiper", "zoiper.desktop", true, true}},
	};
	for (const auto &c : cases) {
		// The list of available handlers is left empty, as the expected looks follow from the
		// current handler, the pick and the program's own id.
		const auto got = linkHandlerRowLook({"sip", c.current, {}}, c.selection, "rovuzo.desktop");
		EXPECT_EQ(got.chip, c.look.chip) << c.name;
		EXPECT_EQ(got.handler, c.look.handler) << c.name;
		EXPECT_EQ(got.detail, c.look.detail) << c.name;
		EXPECT_EQ(got.setEnabled, c.look.setEnabled) << c.name;
		EXPECT_EQ(got.useRovuzoEnabled, c.look.useRovuzoEnabled) << c.name;
	}
	EXPECT_EQ(linkHandlerSetMessage("sip", "Zoiper", true), "sip: links now open in Zoiper.");
	EXPECT_EQ(linkHandlerSetMessage("tel", "Rovuzo", false), "Unable to set tel: links to Rovuzo.");
	EXPECT_EQ(linkHandlerChooseFirstMessage("sips"), "Choose an app for sips: first.");
}

} // namespace
} // namespace rovuzo
