/*
 * Checks two rules that return an optional text: the notice that no line is usable, and the
 * question asked before quitting. An empty result means that nothing is shown. Both tests are
 * tables and touch no application state.
 */
#include <rovuzo/app/main_window_rules.h>

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

TEST(NoLineNotice, ShownUntilAnEnabledLineCanRegister)
{
	SipAccount ready = SipAccount::defaultSingleAccount();
	ready.domain = "example.org";
	ready.username = "alice";
	// The variants are copies of the ready line with one field spoilt, so each row fails for one
	// reason.
	SipAccount disabled = ready;
	disabled.enabled = false;
	SipAccount blankUser = ready;
	// Spaces alone count as no user name.
	blankUser.username = "  ";
	SipAccount noDomain = ready;
	noDomain.domain.clear();

	struct Case {
		const char *name;
		std::vector<SipAccount> accounts;
		bool shown;
	};
	const Case cases[] = {
		{"no lines", {}, true},
		{"default line, empty", {SipAccount::defaultSingleAccount()}, true},
		{"only a disabled line", {disabled}, true},
		{"blank user name", {blankUser}, true},
		{"no domain", {noDomain}, true},
		{"one ready line", {ready}, false},
		{"a disabled and a ready line", {disabled, ready}, false},
	};
	for (const auto &c : cases) {
		auto notice = noLineNotice(c.accounts);
		EXPECT_EQ(notice.has_value(), c.shown) << c.name;
		if (notice) {
			EXPECT_NE(notice->find("No line is configured"), std::string::npos) << c.name;
		}
	}
}

TEST(QuitConfirmation, AsksOnlyWhileCallsAreUp)
{
	// A null text stands for no question; one call and two calls differ in the plural.
	const std::pair<int, const char *> cases[] = {
		{0, nullptr},
		{1, "End 1 call and quit?"},
		{2, "End 2 calls and quit?"},
	};
	for (const auto &[calls, text] : cases) {
		auto question = quitConfirmation(calls);
		EXPECT_EQ(question.has_value(), text != nullptr) << calls << " calls";
		// Both sides are tested so that a mismatch is reported above instead of dereferencing
		// something empty.
		if (question && text) {
			EXPECT_EQ(*question, text) << calls << " calls";
		}
	}
}

} // namespace
} // namespace rovuzo
