/*
 * Checks the rules behind the settings panes as plain functions, without a window or an engine.
 * The account tests go from field checks to the registration status shown for a line, which is
 * chosen from its fields, the last registration report, the route state and whether the network is
 * up. The remaining tests cover the trimming of address fields, certificate fingerprints, the
 * clamping of network and call numbers, and which controls are enabled. Most are tables, where
 * each row is one input with its expected result.
 */
#include <rovuzo/app/settings/settings_rules.h>

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

using namespace std::chrono_literals;

// Starts from the default account and sets just the fields the rules look at. The proxy mode
// defaults to automatic, in which the proxy field is not used, so a test of the proxy rules has to
// pass custom.
SipAccount line(std::string domain, std::string user, SipProxyMode mode = SipProxyMode::auto_, std::string proxy = {},
	bool enabled = true)
{
	SipAccount a = SipAccount::defaultSingleAccount();
	a.domain = std::move(domain);
	a.username = std::move(user);
	a.proxyMode = mode;
	a.proxyHost = std::move(proxy);
	a.enabled = enabled;
	return a;
}

TEST(SettingsFrame, PanesInSidebarOrderWithTitlesAndSymbols)
{
	struct Row {
		SettingsPane pane;
		const char *title;
		const char *symbol;
	};
	// The table is compared by position, so a pane that is moved, added or removed has to be
	// changed here in the same place.
	const Row rows[] = {
		{SettingsPane::accounts, "Accounts", "person.crop.circle"},
		{SettingsPane::contacts, "Contacts", "person.2"},
		{SettingsPane::audioProfiles, "Audio Profiles", "speaker.wave.2"},
		{SettingsPane::codecs, "Codecs", "waveform"},
		{SettingsPane::sounds, "Sounds", "music.note"},
		{SettingsPane::calls, "Calls", "phone"},
		{SettingsPane::remote, "Remote", "dot.radiowaves.left.and.right"},
		{SettingsPane::network, "Network", "network"},
		{SettingsPane::logging, "Logging", "doc.text.magnifyingglass"},
		{SettingsPane::updates, "Updates", "arrow.triangle.2.circlepath"},
	};
	const auto panes = allSettingsPanes();
	// Equal sizes are asserted first because the loop indexes rows by the position in panes.
	ASSERT_EQ(panes.size(), std::size(rows));
	for (std::size_t i = 0; i < panes.size(); ++i) {
		EXPECT_EQ(panes[i], rows[i].pane) << "row " << i;
		EXPECT_EQ(settingsPaneTitle(panes[i]), rows[i].title) << "row " << i;
		EXPECT_EQ(settingsPaneSystemImage(panes[i]), rows[i].symbol) << "row " << i;
	}
}

TEST(SettingsFrame, EveryRowButTheLastHasASeparator)
{
	// The last index is the count minus one: of three rows, 0 and 1 have a separator and 2 has
	// none. A single row and a count of zero have none either.
	EXPECT_FALSE(rowHasSeparator(0, 1));
	EXPECT_FALSE(rowHasSeparator(0, 0));
	EXPECT_TRUE(rowHasSeparator(0, 3));
	EXPECT_TRUE(rowHasSeparator(1, 3));
	EXPECT_FALSE(rowHasSeparator(2, 3));
}

TEST(AccountsPane, MissingFieldsAndTheirJoinedNames)
{
	// A field holding nothing but blanks counts as missing. The proxy host is required in custom
	// mode alone, so an empty one with the proxy off is complete.
	struct Case {
		SipAccount account;
		std::vector<std::string> missing;
		std::string joined;
	} cases[] = {
		{line("pbx.example.org", "alice"), {}, ""},
		{line("   ", "alice"), {"domain"}, "domain"},
		{line("pbx.example.org", "\n"), {"username"}, "username"},
		{line("", ""), {"domain", "username"}, "domain and username"},
		{line("", "", SipProxyMode::custom, " "), {"domain", "username", "custom proxy"},
			"domain, username, and custom proxy"},
		{line("d", "u", SipProxyMode::custom, "proxy.example.org"), {}, ""},
		{line("d", "u", SipProxyMode::off, ""), {}, ""},
	};
	for (const auto &c : cases) {
		const std::string what = "domain='" + c.account.domain + "' user='" + c.account.username + "' proxy='" +
					 c.account.proxyHost + "'";
		EXPECT_EQ(missingRequiredFields(c.account), c.missing) << what;
		EXPECT_EQ(joinedFieldNames(c.missing), c.joined) << what;
	}
	// From three names on there is a comma before "and", unlike in the import message.
	EXPECT_EQ(joinedFieldNames({"a", "b", "c", "d"}), "a, b, c, and d");
}

TEST(AccountsPane, GracePeriodFollowsTheRequestedExpiry)
{
	// The grace is twice the requested expiry, with the expiry first held between 60 and 3600
	// seconds: 30 becomes 60 and gives 120, and 7200 becomes 3600 and gives 7200. An expiry of 0
	// is a case of its own with 60 seconds.
	const std::pair<std::uint32_t, std::chrono::seconds> cases[] = {
		{0, 60s}, {30, 120s}, {60, 120s}, {120, 240s}, {3600, 7200s}, {7200, 7200s}};
	for (const auto &[refresh, want] : cases)
		EXPECT_EQ(registrationGracePeriod(refresh), want) << "refresh " << refresh;
}

// Fixes the clock and the time labels, so that the presentation of a line depends only on what a
// test passes in.
class Presentation : public ::testing::Test {
protected:
	// A null registration or route means that none has been reported. The default expiry of 120
	// seconds gives 240 seconds of grace, which the table below relies on.
	AccountRegistrationPresentation present(const SipAccount &a, const RegistrationState *reg,
		const SipRegistrationRouteState *route, bool online = true, std::uint32_t refresh = 120)
	{
		RegistrationPresentationInputs in;
		in.registration = reg;
		in.route = route;
		in.online = online;
		in.registrationRefreshSeconds = refresh;
		in.now = now;
		// The label is the age in whole seconds, so a time five seconds before now reads "5s ago"
		// and no locale or time zone enters the comparison.
		in.timeLabel = [this](WallTime t) {
			return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - t).count()) +
			       "s ago";
		};
		return accountRegistrationPresentation(a, in);
	}
	// The times and the plain failure text are left unset; a test that needs them fills them in
	// afterwards.
	static RegistrationState reg(std::int64_t code, std::string reason = {})
	{
		RegistrationState r;
		r.statusCode = code;
		r.reason = std::move(reason);
		return r;
	}
	// A fixed time well after the epoch, so ages such as 300 seconds can be subtracted and come
	// out exact.
	const WallTime now = WallTime{} + 1000000s;
	const SipAccount complete = line("pbx.example.org", "alice");
};

TEST_F(Presentation, DecisionListFirstRowWins)
{
	// Shared by the rows whose domain cannot make an address. A wrong port has a different
	// message, so these rows also show which of the two checks comes first.
	const std::string kUnusableDomain =
		"Correct the Domain (a host name or address, without blanks or < > \" ; ?) before Rovuzo can register "
		"this account.";
	SipRegistrationRouteState healthy;
	healthy.registered = healthy.usable = true;
	// A route is a backup when its priority number is above the best one, here 20 against 10; in
	// SRV records the lower number is preferred.
	SipRegistrationRouteState backup = healthy;
	backup.srvPriority = 20;
	backup.bestPriority = 10;
	backup.selectedTarget = "sip:10.0.0.2:5060";
	// With 20 on both sides the route is as good as the best, so the backup sentence goes away
	// while the active target is still named.
	SipRegistrationRouteState equalPriorities = backup;
	equalPriorities.bestPriority = 20;
	// This route is marked registered but not usable and has a request under way, so the line must
	// read as registering and not as registered.
	SipRegistrationRouteState pending;
	pending.registered = true;
	pending.requestPending = true;
	SipRegistrationRouteState retry;
	retry.retryScheduled = true;
	// Registered without being usable and with neither a request nor a retry: nothing is left to
	// wait for, which makes the line unavailable.
	SipRegistrationRouteState dead;
	dead.registered = true;
	RegistrationState fresh = reg(180, "Trying");
	// The last success is 100 seconds old, inside the 240 seconds of grace, so a provisional code
	// still reads as registered. The stale report below is 300 seconds old and past it.
	fresh.lastOKAt = now - 100s;
	// The blank reason makes the presentation fall back to its own waiting sentence, for both the
	// detail and the caption.
	RegistrationState stale = reg(180, "  ");
	stale.lastOKAt = now - 300s;
	RegistrationState refused = reg(403, "Forbidden");
	// The same refusal with a cause in plain words. The words replace the detail, while the
	// caption keeps the code and reason; they also put the failure ahead of a pending or
	// recovering route.
	RegistrationState refusedPlain = refused;
	refusedPlain.plainFailureText = "Wrong user name or password for office";
	// A blank reason leaves the bare number, "503", without a trailing space.
	RegistrationState bareCode = reg(503, " ");
	RegistrationState negative = reg(-1, "timeout");
	RegistrationState zero = reg(0, "");
	RegistrationState ok = reg(200, "OK");
	const RegistrationState forbiddenWhileOK = refused;
	// The code is 0, as for a line that is simply not registered, so the reason text alone marks a
	// refused change. The row with code 0 and a blank reason shows the other outcome.
	RegistrationState updateRefused = reg(0, std::string(kAccountUpdateFailedReason));

	// The pointers refer to the reports and routes declared above, which therefore have to outlive
	// the table. The prefix is what the accessibility value says before the detail.
	struct Case {
		std::string name;
		SipAccount account;
		const RegistrationState *reg;
		const SipRegistrationRouteState *route;
		bool online;
		std::string chip;
		Tone tone;
		std::string detail;
		std::optional<std::string> caption;
		std::string prefix;
	};
	// The rows bear out this order: disabled, missing fields, unusable domain, port out of range,
	// offline, refused change, usable route, failure with plain words, pending or retrying route,
	// unusable route, and last the status code with its grace period. Several rows set two or more
	// of these at once, so moving a check shows up as a different chip. For example, a wrong port
	// while offline must read "Needs setup", because coming online would not help.
	const Case cases[] = {
		{"disabled wins over missing fields and offline", line("", "alice", SipProxyMode::auto_, "", false),
			&refused, &healthy, false, "Disabled", Tone::neutral,
			"This account is disabled and will not register until you enable it.",
			"Will not register while disabled", "Disabled. "},
		{"needs setup", line("", ""), nullptr, &healthy, true, "Needs setup", Tone::warning,
			"Add domain and username before Rovuzo can register this account.",
			"Missing domain and username", "Needs setup. "},
		{"missing fields before a bad port", line("pbx.example.org:70000", ""), nullptr, nullptr, true,
			"Needs setup", Tone::warning, "Add username before Rovuzo can register this account.",
			"Missing username", "Needs setup. "},
		{"disabled before a bad port", line("pbx.example.org:70000", "alice", SipProxyMode::auto_, "", false),
			nullptr, nullptr, true, "Disabled", Tone::neutral,
			"This account is disabled and will not register until you enable it.",
			"Will not register while disabled", "Disabled. "},
		{"domain port out of range, offline, with an earlier route", line("pbx.example.org:70000", "alice"),
			&ok, &healthy, false, "Needs setup", Tone::warning,
			"Correct the port in Domain (1 to 65535) before Rovuzo can register this account.",
			"Port out of range", "Needs setup. "},
		{"proxy port not a number",
			line("pbx.example.org", "alice", SipProxyMode::custom, "proxy.example.org:abc"), nullptr,
			nullptr, true, "Needs setup", Tone::warning,
			"Correct the port in Proxy (custom) (1 to 65535) before Rovuzo can register this account.",
			"Port out of range", "Needs setup. "},
		{"both ports wrong",
			line("pbx.example.org:0", "alice", SipProxyMode::custom, "<sip:proxy.example.org:65536;lr>"),
			nullptr, nullptr, true, "Needs setup", Tone::warning,
			"Correct the port in Domain and Proxy (custom) (1 to 65535) before Rovuzo can register this "
			"account.",
			"Port out of range", "Needs setup. "},
		{"domain with a blank inside, offline, with an earlier route", line("pbx.example .org", "alice"), &ok,
			&healthy, false, "Needs setup", Tone::warning, kUnusableDomain, "Domain not usable",
			"Needs setup. "},
		{"domain with parameters", line("pbx.example.org;transport=tcp", "alice"), nullptr, nullptr, true,
			"Needs setup", Tone::warning, kUnusableDomain, "Domain not usable", "Needs setup. "},
		{"domain with an angle bracket", line("pbx.example.org>", "alice"), &ok, nullptr, true, "Needs setup",
			Tone::warning, kUnusableDomain, "Domain not usable", "Needs setup. "},
		{"unusable domain before a bad port", line("pbx.example.org?:70000", "alice"), nullptr, nullptr, true,
			"Needs setup", Tone::warning, kUnusableDomain, "Domain not usable", "Needs setup. "},
		{"missing fields before an unusable domain", line("a b", ""), nullptr, nullptr, true, "Needs setup",
			Tone::warning, "Add username before Rovuzo can register this account.", "Missing username",
			"Needs setup. "},
		{"disabled before an unusable domain", line("a b", "alice", SipProxyMode::auto_, "", false), nullptr,
			nullptr, true, "Disabled", Tone::neutral,
			"This account is disabled and will not register until you enable it.",
			"Will not register while disabled", "Disabled. "},
		{"blanks around the domain are not judged", line(" pbx.example.org\n", "alice"), &ok, nullptr, true,
			"Registered", Tone::success, "SIP registration is active for this account.", std::nullopt,
			"Registered. "},
		{"unused proxy field's port is not judged",
			line("pbx.example.org:5060", "alice", SipProxyMode::auto_, "proxy.example.org:70000"), &ok,
			nullptr, true, "Registered", Tone::success, "SIP registration is active for this account.",
			std::nullopt, "Registered. "},
		{"offline whatever the route", complete, &ok, &healthy, false, "Offline", Tone::warning,
			"Rovuzo is currently offline, so registration cannot complete.", "Network offline",
			"Offline. "},
		{"refused change while the earlier binding is up", complete, &updateRefused, &healthy, true,
			"Changes refused", Tone::danger,
			"The SIP server refused this account's changed settings, so Rovuzo keeps using the earlier "
			"ones. "
			"Check the password and the other fields, then choose Save & Register.",
			"Changed settings refused", "Changes refused. "},
		{"refused change of a line never registered", complete, &updateRefused, &retry, true, "Changes refused",
			Tone::danger,
			"The SIP server refused this account's settings, and it is not registered. Check the password "
			"and the other fields, then choose Save & Register.",
			"Changed settings refused", "Changes refused. "},
		{"refused change without a route state", complete, &updateRefused, nullptr, true, "Changes refused",
			Tone::danger,
			"The SIP server refused this account's settings, and it is not registered. Check the password "
			"and the other fields, then choose Save & Register.",
			"Changed settings refused", "Changes refused. "},
		{"refused change, offline", complete, &updateRefused, &healthy, false, "Offline", Tone::warning,
			"Rovuzo is currently offline, so registration cannot complete.", "Network offline",
			"Offline. "},
		{"route registered", complete, &forbiddenWhileOK, &healthy, true, "Registered", Tone::success,
			"SIP registration is active for this account.", std::nullopt, "Registered. "},
		{"backup route with target", complete, nullptr, &backup, true, "Registered", Tone::success,
			"SIP registration is active for this account. Rovuzo is using a healthy backup route. Active "
			"route: sip:10.0.0.2:5060.",
			"Healthy backup route", "Registered. "},
		{"equal priorities: no backup", complete, nullptr, &equalPriorities, true, "Registered", Tone::success,
			"SIP registration is active for this account. Active route: sip:10.0.0.2:5060.", std::nullopt,
			"Registered. "},
		{"route pending", complete, &ok, &pending, true, "Registering", Tone::warning,
			"The native SIP engine is completing registration and owns the retry schedule.",
			"Registration in progress", "Registering. "},
		{"route retry", complete, &ok, &retry, true, "Recovering", Tone::warning,
			"The native SIP engine has scheduled registration route recovery.", "Route recovery scheduled",
			"Recovering. "},
		// The cause of a failure, in the main window's words, before the
		// engine's recovery.
		{"failure cause while the route recovers", complete, &refusedPlain, &retry, true, "Failed",
			Tone::danger, "Wrong user name or password for office", "403 Forbidden", "Failed. "},
		{"failure cause while the route is pending", complete, &refusedPlain, &pending, true, "Failed",
			Tone::danger, "Wrong user name or password for office", "403 Forbidden", "Failed. "},
		{"failure cause on an unusable route", complete, &refusedPlain, &dead, true, "Failed", Tone::danger,
			"Wrong user name or password for office", "403 Forbidden", "Failed. "},
		{"failure cause while the route is up", complete, &refusedPlain, &healthy, true, "Registered",
			Tone::success, "SIP registration is active for this account.", std::nullopt, "Registered. "},
		{"failure without plain words while recovering", complete, &refused, &retry, true, "Recovering",
			Tone::warning, "The native SIP engine has scheduled registration route recovery.",
			"Route recovery scheduled", "Recovering. "},
		{"route registered but unusable", complete, &ok, &dead, true, "Unavailable", Tone::danger,
			"The native SIP engine has no usable registration route for this account.",
			"No usable registration route", "Unavailable. "},
		{"no state", complete, nullptr, nullptr, true, "Unknown", Tone::neutral,
			"No registration status has been reported for this account yet.", "No status yet", "Unknown. "},
		{"2xx", complete, &ok, nullptr, true, "Registered", Tone::success,
			"SIP registration is active for this account.", std::nullopt, "Registered. "},
		{"provisional within grace", complete, &fresh, nullptr, true, "Registered", Tone::success,
			"SIP registration is active for this account.", std::nullopt, "Registered. "},
		{"provisional after grace, blank reason", complete, &stale, nullptr, true, "Registering", Tone::warning,
			"Waiting for the SIP server to complete registration.",
			"Waiting for the SIP server to complete registration.", "Registering. "},
		{"failure with reason", complete, &refused, nullptr, true, "Failed", Tone::danger,
			"Registration failed: 403 Forbidden", "403 Forbidden", "Failed. "},
		{"failure with plain text", complete, &refusedPlain, nullptr, true, "Failed", Tone::danger,
			"Wrong user name or password for office", "403 Forbidden", "Failed. "},
		{"failure with blank reason", complete, &bareCode, nullptr, true, "Failed", Tone::danger,
			"Registration failed: 503", "503", "Failed. "},
		{"negative code fails", complete, &negative, nullptr, true, "Failed", Tone::danger,
			"Registration failed: -1 timeout", "-1 timeout", "Failed. "},
		{"code 0, blank reason", complete, &zero, nullptr, true, "Not registered", Tone::warning,
			"This account is not currently registered.", "This account is not currently registered.",
			"Not registered. "},
	};
	for (const auto &c : cases) {
		const auto p = present(c.account, c.reg, c.route, c.online);
		EXPECT_EQ(p.chipText, c.chip) << c.name;
		EXPECT_EQ(p.tone, c.tone) << c.name;
		EXPECT_EQ(p.detail, c.detail) << c.name;
		EXPECT_EQ(p.listCaption, c.caption) << c.name;
		// The spoken value is built from the state and the detail, so it has to change along with
		// the detail in each row.
		EXPECT_EQ(p.accessibilityValue, c.prefix + c.detail) << c.name;
	}
}

TEST_F(Presentation, TimeRowsComeFromTheLastReportAndVanishWithoutOne)
{
	RegistrationState r = reg(200, "OK");
	r.updatedAt = now - 5s;
	r.lastOKAt = now - 5s;
	auto p = present(complete, &r, nullptr);
	EXPECT_EQ(p.lastUpdateLabel, "5s ago");
	EXPECT_EQ(p.lastOKLabel, "5s ago");

	// The whole report is replaced, which also clears the earlier success time; a 403 that never
	// followed a success must not show one.
	r = reg(403, "Forbidden");
	r.updatedAt = now - 2s;
	p = present(complete, &r, nullptr);
	EXPECT_EQ(p.lastUpdateLabel, "2s ago");
	EXPECT_EQ(p.lastOKLabel, std::nullopt) << "never registered";

	// Without a report both rows are absent, not shown with an empty text.
	p = present(complete, nullptr, nullptr);
	EXPECT_EQ(p.lastUpdateLabel, std::nullopt);
	EXPECT_EQ(p.lastOKLabel, std::nullopt);
}

TEST_F(Presentation, GraceDependsOnTheRequestedExpiry)
{
	// The last success is 100 seconds old. An expiry of 120 gives 240 seconds of grace and the
	// line still counts as registered; an expiry of 0 gives 60, so it reads as registering and
	// shows the server's reason.
	RegistrationState r = reg(100, "Trying");
	r.lastOKAt = now - 100s;
	EXPECT_EQ(present(complete, &r, nullptr, true, 120).chipText, "Registered") << "240 s of grace";
	EXPECT_EQ(present(complete, &r, nullptr, true, 0).chipText, "Registering") << "60 s of grace";
	EXPECT_EQ(present(complete, &r, nullptr, true, 0).detail, "Trying");
}

TEST(AccountsPane, AddressLineDisplayNameAndEnabledStates)
{
	// Both fields are trimmed before they are judged. Together they give the address, one alone is
	// shown with its label, and two blank ones give no preview at all.
	const std::tuple<std::string, std::string, std::optional<std::string>> previews[] = {
		{" alice ", "pbx.example.org", "sip:alice@pbx.example.org"},
		{" alice\n", "", "Username: alice"},
		{"", " pbx.example.org", "Domain: pbx.example.org"},
		{" ", "\t", std::nullopt},
	};
	// The tuple holds the user name first, while line takes the domain first.
	for (const auto &[user, domain, want] : previews)
		EXPECT_EQ(identityPreview(line(domain, user)), want)
			<< "user '" << user << "' domain '" << domain << "'";

	// A blank field means that no display name is set, which is kept apart from an empty name by
	// returning no value.
	EXPECT_EQ(outgoingDisplayNameFromField("   "), std::nullopt);
	EXPECT_EQ(outgoingDisplayNameFromField(""), std::nullopt);
	EXPECT_EQ(outgoingDisplayNameFromField("  Alice Smith \n"), "Alice Smith");

	EXPECT_FALSE(proxyHostFieldEnabled(SipProxyMode::off));
	EXPECT_FALSE(proxyHostFieldEnabled(SipProxyMode::auto_));
	EXPECT_TRUE(proxyHostFieldEnabled(SipProxyMode::custom));
	// The argument is the number of lines, and the last one must stay, so removal starts at two.
	EXPECT_FALSE(canRemoveAccount(0));
	EXPECT_FALSE(canRemoveAccount(1));
	EXPECT_TRUE(canRemoveAccount(2));
	EXPECT_EQ(passwordStorageNote(false), std::nullopt);
	// The test asks whether there is a note and leaves its wording free.
	EXPECT_TRUE(passwordStorageNote(true).has_value());
}

// Save & Register drops what a paste leaves around the address fields and
// keeps everything else as typed.
TEST(AccountsPane, SavedLineLosesTheBlanksAroundItsAddressFields)
{
	struct Case {
		std::string domain, user, proxy;
		std::string wantDomain, wantUser, wantProxy;
	};
	// The third row has blanks beyond ASCII at the ends, written as UTF-8 bytes, and they are
	// trimmed as well. Its literal is split because the e of "example" is a hexadecimal digit and
	// would be read as part of the escape before it. The fourth row keeps blanks inside a field.
	const Case cases[] = {
		{" example.com ", "alice ", " proxy.example.com\t", "example.com", "alice", "proxy.example.com"},
		{"\nexample.com:5060\r\n", "\talice", "", "example.com:5060", "alice", ""},
		{"\xc2\xa0"
		 "example.com\xe3\x80\x80",
			"alice\xe2\x80\xa8", "", "example.com", "alice", ""},
		{"exa mple.com", "ann smith", "sip:proxy.example.com ;lr", "exa mple.com", "ann smith",
			"sip:proxy.example.com ;lr"},
		{"  ", " ", "\n", "", "", ""},
		{"example.com", "alice", "proxy.example.com", "example.com", "alice", "proxy.example.com"},
	};
	for (const auto &c : cases) {
		SipAccount typed = line(c.domain, c.user, SipProxyMode::custom, c.proxy);
		// These three fields carry blanks of their own that must survive; in a password they may
		// be meant.
		typed.name = " Office ";
		typed.password = " secret ";
		typed.outgoingDisplayName = " Alice ";
		// The expectation starts as a copy of the typed line, so the comparison also fails if the
		// function alters a field other than the three address fields.
		SipAccount want = typed;
		want.domain = c.wantDomain;
		want.username = c.wantUser;
		want.proxyHost = c.wantProxy;
		EXPECT_EQ(accountTrimmedForSaving(typed), want)
			<< "domain '" << c.domain << "' user '" << c.user << "' proxy '" << c.proxy << "'";
	}
	// The preview already showed the trimmed address; the stored line now
	// gives the engine the same one.
	const SipAccount saved = accountTrimmedForSaving(line(" example.com ", "alice "));
	EXPECT_EQ(saved.idURI(), "sip:alice@example.com");
	EXPECT_EQ(identityPreview(saved), saved.idURI());
}

TEST(AccountsPane, PinnedFingerprintField)
{
	const std::string hex64(64, 'a');
	// The pairs joined by colons make 95 characters, 32 pairs of two digits and 31 colons. The
	// mixed case of "Ab" shows that either case is accepted.
	std::string pairs;
	for (int i = 0; i < 32; ++i)
		pairs += (i ? ":" : "") + std::string("Ab");
	// An empty or blank field is acceptable since it pins nothing. The refused texts are one digit
	// short, one digit long, ending in a letter that is no hexadecimal digit, using a hyphen for
	// the first colon, and far too short.
	const std::pair<std::string, bool> cases[] = {
		{"", true},
		{"  \n", true},
		{hex64, true},
		{" " + pairs + " ", true},
		{hex64.substr(1), false},
		{hex64 + "a", false},
		{pairs.substr(0, 94) + "g", false},
		{std::string(pairs).replace(2, 1, "-"), false},
		{"AB:CD", false},
	};
	for (const auto &[text, want] : cases)
		EXPECT_EQ(isCertificateFingerprintAcceptable(text), want) << "'" << text << "'";

	// Shown on lines of 8 pairs; what is copied from there, or typed with
	// blanks between pairs, is stored with its digits together.
	std::string spaced, joined;
	for (int i = 0; i < 32; ++i) {
		spaced += (i ? " " : "") + std::string("Ab");
		joined += "Ab";
	}
	// Eight pairs with their colons take 24 characters, so each line but the last ends in a colon
	// and the last has 23. Taking the line breaks out again gives the same text.
	const std::string pairsOnLines = pairs.substr(0, 24) + "\n" + pairs.substr(24, 24) + "\n" +
					 pairs.substr(48, 24) + "\n" + pairs.substr(72);
	// Sixteen pairs per line break after 48 characters, and 32 or 0 per line leave the text whole.
	// Bare digits break after 16, which is 8 pairs. A text that is no full fingerprint comes back
	// exactly as it was, with its blanks, so that typing in progress is not rearranged.
	const struct {
		std::string shown;
		std::size_t pairsPerLine;
		std::string lines;
	} layouts[] = {
		{pairs, 8, pairsOnLines},
		{pairs, 16, pairs.substr(0, 48) + "\n" + pairs.substr(48)},
		{pairs, 32, pairs},
		{pairs, 0, pairs},
		{hex64, 8,
			hex64.substr(0, 16) + "\n" + hex64.substr(16, 16) + "\n" + hex64.substr(32, 16) + "\n" +
				hex64.substr(48)},
		{" " + hex64.substr(1) + " ", 8, " " + hex64.substr(1) + " "},
		{"AB:CD", 8, "AB:CD"},
		{"", 8, ""},
	};
	for (const auto &[shown, pairsPerLine, lines] : layouts)
		EXPECT_EQ(fingerprintOnLines(shown, pairsPerLine), lines) << "'" << shown << "' by " << pairsPerLine;
	// Blanks and line breaks go wherever they stand, while colons stay. The stored form is
	// therefore with or without colons, as it was typed, and a text that is too short is cleaned
	// in the same way.
	const std::pair<std::string, std::string> typings[] = {
		{pairsOnLines, pairs},
		{" " + spaced + "\t", joined},
		{" AB: CD\r\n", "AB:CD"},
		{"", ""},
	};
	for (const auto &[typed, stored] : typings)
		EXPECT_EQ(pinnedFingerprintFromField(typed), stored) << "'" << typed << "'";
}

TEST(AccountsPane, PresentedCertificateNote)
{
	// Two spellings of one fingerprint, 32 pairs with colons in upper case and the bare digits in
	// lower case. They have to count as equal when the pin is compared.
	std::string presented = "5A", lowerDigits = "5a";
	for (int i = 1; i < 32; ++i) {
		presented += ":5A";
		lowerDigits += "5a";
	}
	RegistrationState refused;
	refused.statusCode = 500;
	refused.presentedCertificateFingerprint = presented;
	RegistrationState other = refused;
	other.presentedCertificateFingerprint.reset();
	// The note appears when the line uses TLS and its report carries a fingerprint. The offer to
	// pin goes away when that fingerprint is the pinned one already, because pinning it again
	// would change nothing.
	struct Case {
		const char *what;
		SipTransport transport;
		std::string pin;
		const RegistrationState *reg;
		bool shown;
		bool offer;
	} cases[] = {
		{"refused, nothing pinned", SipTransport::tls, "", &refused, true, true},
		{"refused, another pin", SipTransport::tls, std::string(64, 'b'), &refused, true, true},
		{"refused, this pin in another spelling", SipTransport::tls, " " + lowerDigits + " ", &refused, true,
			false},
		{"refused, this pin", SipTransport::tls, presented, &refused, true, false},
		{"not over TLS", SipTransport::tcp, "", &refused, false, false},
		{"no fingerprint reported", SipTransport::tls, "", &other, false, false},
		{"no report", SipTransport::tls, "", nullptr, false, false},
	};
	for (const auto &c : cases) {
		SipAccount a;
		a.transport = c.transport;
		a.tlsCertificateFingerprint = c.pin;
		const auto note = presentedCertificateNote(a, c.reg);
		// Whether there is a note is asserted before it is read. A case that expects none ends its
		// round here.
		ASSERT_EQ(note.has_value(), c.shown) << c.what;
		if (!note)
			continue;
		EXPECT_EQ(note->fingerprint, presented) << c.what;
		EXPECT_EQ(note->offerToPin, c.offer) << c.what;
		// The two wordings are told apart by a phrase: one invites the user to pin, the other
		// speaks of the certificate already pinned.
		EXPECT_NE(note->text.find(c.offer ? "use it to trust this server" : "pinned certificate"),
			std::string::npos)
			<< c.what << ": " << note->text;
	}
}

TEST(NetworkPane, WriteRules)
{
	// Each case changes two equal settings, one through the rule under test and one by hand, and
	// then compares them whole. A rule that touches an unrelated field fails too.
	struct Case {
		std::string name;
		std::function<void(SipStackSettings &)> write;
		std::function<void(SipStackSettings &)> want;
	};
	// The returned function outlives this call, so it captures the port and range by value. It
	// serves both as a starting point and as an expectation.
	auto start = [](std::uint32_t port, std::uint32_t range) {
		return [=](SipStackSettings &s) {
			s.rtpPort = port;
			s.rtpPortRange = range;
		};
	};
	// Expiry 0 or less is stored as 0, and other values are held between 60 and 3600, so 1 becomes
	// 60 and 86400 becomes 3600. An RTP start port is held at 1024 or above and made even, so 5001
	// becomes 5000 and 65535 becomes 65534. The range may not pass port 65535: from 65000 a range
	// of 1000 is cut to 535.
	const Case cases[] = {
		{"expiry 1", [](auto &s) { writeRegistrationExpiry(s, 1); },
			[](auto &s) { s.registrationRefreshSeconds = 60; }},
		{"expiry -5", [](auto &s) { writeRegistrationExpiry(s, -5); },
			[](auto &s) { s.registrationRefreshSeconds = 0; }},
		{"expiry 600", [](auto &s) { writeRegistrationExpiry(s, 600); },
			[](auto &s) { s.registrationRefreshSeconds = 600; }},
		{"expiry 86400", [](auto &s) { writeRegistrationExpiry(s, 86400); },
			[](auto &s) { s.registrationRefreshSeconds = 3600; }},
		{"listen 5070 turns standard ports off",
			[](auto &s) {
				// Switched on first, so that the write of a port other than 0 has something to
				// turn off; the case below shows that 0 leaves it on.
				s.useStandardSipPorts = true;
				writeSipListenPort(s, 5070);
			},
			[](auto &s) { s.sipListenPort = 5070; }},
		{"listen 0 leaves standard ports on",
			[](auto &s) {
				s.useStandardSipPorts = true;
				writeSipListenPort(s, 0);
			},
			[](auto &s) { s.useStandardSipPorts = true; }},
		{"listen 70000", [](auto &s) { writeSipListenPort(s, 70000); },
			[](auto &s) { s.sipListenPort = 65535; }},
		{"listen -1", [](auto &s) { writeSipListenPort(s, -1); }, [](auto &) {}},
		{"rtp 5001", [](auto &s) { writeRtpStartPort(s, 5001); }, [](auto &s) { s.rtpPort = 5000; }},
		{"rtp 80", [](auto &s) { writeRtpStartPort(s, 80); }, [](auto &s) { s.rtpPort = 1024; }},
		{"rtp 65535", [](auto &s) { writeRtpStartPort(s, 65535); }, [](auto &s) { s.rtpPort = 65534; }},
		{"rtp back to 0 clears the range",
			[&](auto &s) {
				// Begins with a range in place, to show that clearing the start port clears the
				// range with it.
				start(5000, 100)(s);
				writeRtpStartPort(s, 0);
			},
			start(0, 0)},
		{"range held below 65535",
			[&](auto &s) {
				start(65000, 0)(s);
				writeRtpPortRange(s, 1000);
			},
			start(65000, 535)},
		{"range negative",
			[&](auto &s) {
				start(5000, 10)(s);
				writeRtpPortRange(s, -3);
			},
			start(5000, 0)},
		{"range without a start", [&](auto &s) { writeRtpPortRange(s, 40); }, start(0, 0)},
	};
	for (const auto &c : cases) {
		SipStackSettings got, want;
		// Both sides begin without a start port, whatever the default is. The case of a range
		// without a start depends on this.
		got.rtpPort = want.rtpPort = 0;
		c.write(got);
		c.want(want);
		EXPECT_EQ(got, want) << c.name;
	}
}

TEST(NetworkPane, DnsWarningAndEnabledFields)
{
	SipStackSettings s;
	EXPECT_FALSE(showsEmptyCustomDNSWarning(s));
	EXPECT_FALSE(dnsServersFieldEnabled(s));
	s.dnsMode = SipDNSMode::custom;
	// A list of nothing but blanks counts as empty. The field stays enabled, so the user can fill
	// in what the warning asks for.
	s.dnsServers = " \n ";
	EXPECT_TRUE(showsEmptyCustomDNSWarning(s));
	EXPECT_TRUE(dnsServersFieldEnabled(s));
	s.dnsServers = "10.0.0.1";
	EXPECT_FALSE(showsEmptyCustomDNSWarning(s));
	// An empty list matters in custom mode alone, so the same emptiness gives no warning here.
	s.dnsMode = SipDNSMode::system;
	s.dnsServers.clear();
	EXPECT_FALSE(showsEmptyCustomDNSWarning(s));

	// A range needs a start port to count from, so its field is off while the port is 0.
	s.rtpPort = 0;
	EXPECT_FALSE(rtpRangeFieldEnabled(s));
	s.rtpPort = 5000;
	EXPECT_TRUE(rtpRangeFieldEnabled(s));
}

TEST(CallsPane, NumbersAreClampedOnWrite)
{
	// Negative numbers become 0 and others pass unchanged, with no smallest step above 0: 1 second
	// stays 1.
	const std::pair<std::int64_t, std::int64_t> hang[] = {{0, 0}, {-20, 0}, {1, 1}, {90, 90}};
	for (const auto &[typed, want] : hang)
		EXPECT_EQ(autoHangSecondsFromField(typed), want) << typed;
	const std::pair<std::int64_t, std::int64_t> delay[] = {{-1, 0}, {0, 0}, {7, 7}};
	for (const auto &[typed, want] : delay)
		EXPECT_EQ(callDelaySecondsFromField(typed), want) << typed;

	// Switching on with no usable number, 0 or -4, fills in 35 seconds, while a number above 0
	// such as 20 is kept.
	EXPECT_EQ(autoHangSecondsAfterToggle(true, 0), 35);
	EXPECT_EQ(autoHangSecondsAfterToggle(true, -4), 35);
	EXPECT_EQ(autoHangSecondsAfterToggle(true, 20), 20);
	EXPECT_EQ(autoHangSecondsAfterToggle(false, 0), 0);
}

TEST(CallsPane, EnabledStatesFollowTheIncomingPolicy)
{
	struct Case {
		IncomingCallPolicy policy;
		bool whileBusy;
		CallsPaneEnabledStates want;
	};
	// The first two flags stay on throughout, as both switches are passed as on. Automatic
	// answering enables the next two, and the fifth as well when busy calls are included; that
	// setting alone does nothing under the manual policy. The last flag belongs to automatic
	// rejection.
	const Case cases[] = {
		{IncomingCallPolicy::manual, true, {true, true, false, false, false, false}},
		{IncomingCallPolicy::autoAnswer, false, {true, true, true, true, false, false}},
		{IncomingCallPolicy::autoAnswer, true, {true, true, true, true, true, false}},
		{IncomingCallPolicy::autoReject, true, {true, true, false, false, false, true}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(callsPaneEnabledStates(true, true, c.policy, c.whileBusy), c.want)
			<< rawValue(c.policy) << " whileBusy=" << c.whileBusy;
	// With both switches off, the number fields that depend on them are disabled as well.
	const auto off = callsPaneEnabledStates(false, false, IncomingCallPolicy::manual, false);
	EXPECT_FALSE(off.prepDuration);
	EXPECT_FALSE(off.autoHangSeconds);
}

} // namespace
} // namespace rovuzo
