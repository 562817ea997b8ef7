/*
 * Pins the icon, wording and tone that the status rules give for sample accounts, routes,
 * registration records and microphone states. The registration checks put records into maps keyed
 * by account id and pass pointers to them in RegistrationInputs, so the maps must stay alive until
 * the rule has run. The account picker reads the same kind of inputs and adds names and
 * accessibility texts. Time comes in through the inputs too, which keeps a record's age exact on
 * each run.
 */
#include <rovuzo/app/windows/status_rules.h>

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

using namespace std::chrono_literals;

SipRegistrationRouteState route(bool registered, bool usable)
{
	SipRegistrationRouteState r;
	r.registered = registered;
	r.usable = usable;
	return r;
}

RegistrationState reg(int code, std::string reason = {})
{
	RegistrationState r;
	r.statusCode = code;
	r.reason = std::move(reason);
	return r;
}

// The rows fix the order of the rules. Offline comes first, then a registered route, which hides
// an old failure. A route with just a retry scheduled gives way to a record with plain failure
// text. Without a route the record decides, and with neither the answer is Unknown.
TEST(RegistrationPresentation, FirstMatchingRuleWins)
{
	const WallTime now = WallTime{} + 100000s;
	auto backup = route(true, true);
	// A lower SRV number is preferred, so 20 against a best of 10 marks this route as a backup.
	backup.srvPriority = 20;
	backup.bestPriority = 10;
	auto noBest = backup;
	// With no best priority there is nothing to compare 20 with, and the route counts as plainly
	// registered.
	noBest.bestPriority.reset();
	auto pending = route(false, false);
	pending.requestPending = true;
	auto retry = route(false, false);
	retry.retryScheduled = true;
	auto fresh = reg(180);
	// The refresh of 600 s used below gives a window of 1200 s. A provisional 180 whose last OK is
	// 100 s old still shows Registered, while 1300 s is past the window and shows Registering.
	fresh.lastOKAt = now - 100s;
	auto stale = reg(180);
	stale.lastOKAt = now - 1300s;
	auto plain = reg(403, "Forbidden");
	plain.plainFailureText = "Wrong password";

	struct Case {
		const char *name;
		bool online;
		std::optional<SipRegistrationRouteState> route;
		std::optional<RegistrationState> reg;
		RegistrationPresentation want;
	} cases[] = {
		{"offline beats everything", false, route(true, true), reg(200), {"wifi.slash", "Offline"}},
		{"registered", true, route(true, true), std::nullopt, {"checkmark.circle.fill", "Registered"}},
		{"backup route", true, backup, std::nullopt, {"checkmark.circle.fill", "Registered on backup"}},
		{"priority missing", true, noBest, std::nullopt, {"checkmark.circle.fill", "Registered"}},
		{"route wins over record", true, pending, reg(200),
			{"arrow.triangle.2.circlepath.circle.fill", "Registering"}},
		{"retry", true, retry, std::nullopt, {"clock.arrow.circlepath", "Recovery scheduled"}},
		{"retry after a failure with its words", true, retry, plain, {"xmark.circle.fill", "Wrong password"}},
		{"registered beats an old failure", true, route(true, true), plain,
			{"checkmark.circle.fill", "Registered"}},
		{"registered, not usable", true, route(true, false), std::nullopt,
			{"xmark.circle.fill", "Registration route unavailable"}},
		{"2xx", true, std::nullopt, reg(202), {"checkmark.circle.fill", "Registered"}},
		{"provisional, fresh", true, std::nullopt, fresh, {"checkmark.circle.fill", "Registered"}},
		{"provisional, stale", true, std::nullopt, stale,
			{"arrow.triangle.2.circlepath.circle.fill", "Registering"}},
		{"plain failure text", true, std::nullopt, plain, {"xmark.circle.fill", "Wrong password"}},
		{"code and reason", true, std::nullopt, reg(403, "Forbidden"), {"xmark.circle.fill", "403 Forbidden"}},
		{"never tried", true, std::nullopt, reg(0), {"minus.circle", "Not registered"}},
		{"zero with reason", true, std::nullopt, reg(0, "Disabled"), {"minus.circle", "Disabled"}},
		{"no records", true, std::nullopt, std::nullopt, {"questionmark.circle", "Unknown"}},
	};
	for (const auto &c : cases) {
		// New maps for each row keep one case's records out of the next. A row without a record
		// leaves the key out, which differs from storing an empty one: a stored code 0 reads Not
		// registered, a missing record Unknown.
		std::map<std::string, SipRegistrationRouteState> routes;
		std::map<std::string, RegistrationState> regs;
		if (c.route)
			routes["a"] = *c.route;
		if (c.reg)
			regs["a"] = *c.reg;
		RegistrationInputs in{c.online, &routes, &regs, 600, now};
		EXPECT_EQ(registrationPresentation(in, "a"), c.want) << c.name;
	}
}

// The window is twice the refresh for 600, but 0 still gets 60 s, 30 is raised to 120 instead of
// 60, and 5000 stops at 7200 instead of 10000.
TEST(RegistrationPresentation, FreshnessWindowAndSymbolColours)
{
	struct Case {
		std::uint32_t refresh;
		double window;
	} cases[] = {{0, 60}, {30, 120}, {600, 1200}, {5000, 7200}};
	for (const auto &c : cases)
		EXPECT_EQ(registrationFreshnessWindow(c.refresh), c.window) << c.refresh;

	EXPECT_EQ(registrationSymbolTone("checkmark.circle.fill"), Tone::success);
	EXPECT_EQ(registrationSymbolTone("arrow.triangle.2.circlepath.circle.fill"), Tone::warning);
	EXPECT_EQ(registrationSymbolTone("xmark.circle.fill"), Tone::danger);
	for (const char *secondary : {"clock.arrow.circlepath", "wifi.slash", "minus.circle", "questionmark.circle"})
		EXPECT_FALSE(registrationSymbolTone(secondary)) << secondary;
}

TEST(HeaderLook, VersionChipsAndJournalBadge)
{
	EXPECT_EQ(versionText(std::string("1.4.0"), std::string("abc1234")), "1.4.0 (abc1234)");
	// An empty commit counts like a missing one, so no empty brackets follow the version.
	EXPECT_EQ(versionText(std::string("1.4.0"), std::string("")), "1.4.0");
	EXPECT_EQ(versionText(std::nullopt, std::nullopt), "0.0");

	EXPECT_EQ(doNotDisturbChip(true), (ChipLook{"DND", Tone::danger, std::string("bell.slash.fill")}));
	EXPECT_EQ(doNotDisturbChip(false), (ChipLook{"DND", Tone::neutral, std::string("bell")}));
	EXPECT_EQ(registrationChip("Registered", true).symbol, "checkmark.circle.fill");
	EXPECT_EQ(registrationChip("Failed", false).tone, Tone::warning);

	EXPECT_EQ(journalButtonLook(0), (JournalButtonLook{std::nullopt, ""}));
	EXPECT_EQ(journalButtonLook(3), (JournalButtonLook{std::string("3"), "3 missed calls"}));
}

TEST(HeaderLook, AccountPickerOffersEnabledLinesOrTheSelectionDisabled)
{
	SipAccount work;
	work.id = "w";
	work.name = "Work";
	SipAccount home;
	home.id = "h";
	home.name = "Home";
	home.enabled = false;
	std::map<std::string, RegistrationState> regs{{"w", reg(200)}};
	// The null route map means no routes, so the status comes from the records. Home has none in
	// regs and therefore reads Unknown.
	RegistrationInputs in{true, nullptr, &regs, 600, {}};

	auto look = accountPicker({work, home}, "h", in);
	EXPECT_TRUE(look.enabled);
	ASSERT_EQ(look.options.size(), 1u);
	EXPECT_EQ(look.options[0],
		(AccountOption{"w", "Work", "checkmark.circle.fill", "Registered", "Work, Registered"}));
	EXPECT_EQ(look.accessibilityValue, "Home, Unknown") << "a disabled selection keeps its name";

	// No account is enabled and the selected id matches none. The picker is disabled but still
	// returns one entry, which keeps the id under a general name.
	auto none = accountPicker({home}, "gone", in);
	EXPECT_FALSE(none.enabled);
	ASSERT_EQ(none.options.size(), 1u);
	EXPECT_EQ(none.options[0].id, "gone");
	EXPECT_EQ(none.options[0].symbol, "pause.circle.fill");
	EXPECT_EQ(none.options[0].accessibilityLabel, "Account, No enabled accounts");
}

TEST(HeaderLook, AccountPickerNamesAPortOutOfRange)
{
	SipAccount work = SipAccount::defaultSingleAccount();
	work.id = "w";
	work.name = "Work";
	work.domain = "pbx.example.org:70000";
	work.username = "alice";
	// What the line's registration left before its port was changed.
	std::map<std::string, RegistrationState> regs{{"w", reg(200)}};
	// Offline on purpose: together with the 200 record it shows that the port text beats both.
	RegistrationInputs in{false, nullptr, &regs, 600, {}};

	auto look = accountPicker({work}, "w", in);
	ASSERT_EQ(look.options.size(), 1u);
	EXPECT_EQ(look.options[0],
		(AccountOption{"w", "Work", "minus.circle", "Port out of range", "Work, Port out of range"}));
	EXPECT_EQ(look.selectedStatus.text, "Port out of range") << "before offline, as in the Accounts pane";
	EXPECT_EQ(look.accessibilityValue, "Work, Port out of range");

	work.domain = "pbx.example.org:5060";
	in.networkIsOnline = true;
	EXPECT_EQ(accountPicker({work}, "w", in).selectedStatus.text, "Registered");
}

TEST(HeaderLook, ProfilePickerStartsWithAuto)
{
	auto options = profilePickerOptions({{"p1", "Desk"}, {"p2", "Headset"}});
	// Two profiles and the added Auto entry make three. The assert stops the test before an index
	// could run past the end.
	ASSERT_EQ(options.size(), 3u);
	EXPECT_EQ(options[0], (ProfileOption{"auto", "Auto"}));
	EXPECT_EQ(options[2], (ProfileOption{"p2", "Headset"}));
}

TEST(Banners, MicrophoneVariants)
{
	EXPECT_FALSE(microphoneBanner(MicrophoneAccessState::authorized));
	auto ask = microphoneBanner(MicrophoneAccessState::notDetermined);
	ASSERT_TRUE(ask);
	EXPECT_EQ(ask->tone, Tone::warning);
	EXPECT_EQ(ask->title, "Microphone access needed");
	EXPECT_TRUE(ask->offersRequest);
	// Restricted and denied share one banner, so the checks on denied below hold for both.
	EXPECT_EQ(microphoneBanner(MicrophoneAccessState::restricted), microphoneBanner(MicrophoneAccessState::denied));
	auto denied = microphoneBanner(MicrophoneAccessState::denied);
	EXPECT_EQ(denied->symbol, "mic.slash.fill");
	EXPECT_EQ(denied->tone, Tone::danger);
	EXPECT_FALSE(denied->offersRequest);
}

} // namespace
} // namespace rovuzo
