/*
 * Checks the texts the main window shows when no line can register, when quitting would end calls,
 * and when the network is down or a call waits for it. The account tests share one set of prepared
 * lines, each a variation of a line that can register, and combine them into lists to show which
 * problem is named first. An absent result means there is nothing to show, and the tables write
 * that as a null pointer or an empty optional.
 */
#include <rovuzo/app/windows/main_window_rules.h>

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

// The lines both tables draw on.
struct Lines {
	// The order matters: the structured binding in the notice test names these by position, and
	// since they share one type, a swap would compile and quietly test the wrong line.
	SipAccount ready, disabled, blankUser, noDomain, disabledNoDomain, badPort, badProxyPort, badPortNoUser,
		disabledBadPort, badPortBlankProxy;
};

// Starts from one line that can register and copies it, or an earlier variant, changing only what
// the case is about. A variant must be complete before another is copied from it.
Lines lines()
{
	Lines l;
	l.ready = SipAccount::defaultSingleAccount();
	l.ready.domain = "example.org";
	l.ready.username = "alice";
	l.disabled = l.ready;
	l.disabled.enabled = false;
	l.blankUser = l.ready;
	// Two spaces, not an empty string: a user name of blanks alone must count as missing.
	l.blankUser.username = "  ";
	l.noDomain = l.ready;
	l.noDomain.domain.clear();
	l.disabledNoDomain = l.noDomain;
	l.disabledNoDomain.enabled = false;
	l.badPort = l.ready;
	// Ports end at 65535, so 70000 is out of range at the upper end; the proxy below covers the
	// lower end with 0.
	l.badPort.domain = "example.org:70000";
	l.badProxyPort = l.ready;
	l.badProxyPort.proxyMode = SipProxyMode::custom;
	// The port sits between a scheme and a parameter, so it is only found if the host is read as a
	// full address.
	l.badProxyPort.proxyHost = "sip:proxy.example.org:0;transport=tcp";
	l.badPortNoUser = l.badPort;
	l.badPortNoUser.username.clear();
	l.disabledBadPort = l.badPort;
	l.disabledBadPort.enabled = false;
	l.badPortBlankProxy = l.badPort;
	l.badPortBlankProxy.proxyMode = SipProxyMode::custom;
	// A custom proxy without a host leaves the line incomplete, and that takes precedence over its
	// bad port.
	l.badPortBlankProxy.proxyHost.clear();
	return l;
}

TEST(NoLineNotice, ShownUntilAnEnabledLineCanRegister)
{
	const auto [ready, disabled, blankUser, noDomain, disabledNoDomain, badPort, badProxyPort, badPortNoUser,
		disabledBadPort, badPortBlankProxy] = lines();

	// Null stands for no notice at all; the loop turns it into "(none)" so both sides compare as
	// text.
	const char *none = nullptr;
	const char *add = "No line is configured. Add one in Settings \u203a Accounts (Ctrl+Alt+A).";
	const char *port = "A line's port is out of range. Correct it in Settings \u203a Accounts (Ctrl+Alt+A).";
	const char *switchOn =
		"Every line that can register is switched off. Switch one on in Settings \u203a Accounts (Ctrl+Alt+A).";
	struct Case {
		const char *name;
		std::vector<SipAccount> accounts;
		const char *notice;
	};
	// The rows fix an order. One enabled, ready line silences the notice. Failing that, an enabled
	// line with a bad port is named, then a ready line that is switched off, then a bad port on a
	// disabled line. Anything else asks for a line to be added. So a disabled line beside
	// `badPort` gives the port text, but beside `disabledBadPort` the switch-on text.
	const Case cases[] = {
		{"no lines", {}, add},
		{"default line, empty", {SipAccount::defaultSingleAccount()}, add},
		{"blank user name", {blankUser}, add},
		{"no domain", {noDomain}, add},
		{"only a disabled line", {disabled}, switchOn},
		{"a disabled line and one without user name", {blankUser, disabled}, switchOn},
		{"a disabled line without domain", {disabledNoDomain}, add},
		{"one ready line", {ready}, none},
		{"a disabled and a ready line", {disabled, ready}, none},
		{"domain port out of range", {badPort}, port},
		{"custom proxy port out of range", {badProxyPort}, port},
		{"bad port and a line without domain", {noDomain, badProxyPort}, port},
		{"bad port and a disabled line", {disabled, badPort}, port},
		{"bad port and a ready line", {badPort, ready}, none},
		{"bad port but no user name", {badPortNoUser}, add},
		{"bad port but the custom proxy left blank", {badPortBlankProxy}, add},
		{"only a disabled line with a bad port", {disabledBadPort}, port},
		{"a disabled line with a bad port and one ready when on", {disabledBadPort, disabled}, switchOn},
	};
	for (const auto &c : cases) {
		auto notice = noLineNotice(c.accounts);
		EXPECT_EQ(notice.value_or("(none)"), c.notice ? c.notice : "(none)") << c.name;
	}
}

// The header's status while no line can register: a port out of range on an
// enabled line is named there too, as on the line's card and in the picker.
TEST(NoLineStatus, NamesAPortOutOfRange)
{
	const Lines l = lines();
	const SipAccount empty = SipAccount::defaultSingleAccount();
	const char *none = "No account configured";
	const char *port = "Port out of range";
	struct Case {
		const char *name;
		std::vector<SipAccount> accounts;
		const char *status;
	};
	// Unlike the notice, the status ignores a bad port on a disabled line: `disabledBadPort` alone
	// gives the port text there and "No account configured" here.
	const Case cases[] = {
		{"no lines", {}, none},
		{"an empty line", {empty}, none},
		{"a bad port", {l.badPort}, port},
		{"an empty line and a bad port", {empty, l.badPort}, port},
		{"a bad port on a disabled line", {l.disabledBadPort}, none},
		{"a bad port with the custom proxy blank", {l.badPortBlankProxy}, none},
	};
	for (const auto &c : cases)
		EXPECT_EQ(noLineStatus(c.accounts), c.status) << c.name;
}

TEST(QuitConfirmation, AsksOnlyWhileCallsAreUp)
{
	const std::pair<int, const char *> cases[] = {
		{0, nullptr},
		{1, "End 1 call and quit?"},
		{2, "End 2 calls and quit?"},
	};
	for (const auto &[calls, text] : cases) {
		auto question = quitConfirmation(calls);
		EXPECT_EQ(question.has_value(), text != nullptr) << calls << " calls";
		// A mismatch in presence was already reported above; this guard keeps the test from
		// dereferencing an empty optional or comparing with null.
		if (question && text) {
			EXPECT_EQ(*question, text) << calls << " calls";
		}
	}
}

TEST(NetworkBanner, OfflineAndTheCallWaitingForTheNetwork)
{
	struct Case {
		bool online;
		std::optional<std::string> waiting;
		std::optional<std::string> title;
		// A fragment to look for, not the whole message. It goes unused in the row without a
		// banner, where the loop moves on first.
		const char *says;
		bool cancel;
	};
	// A waiting call decides the title and the cancel offer whether or not the network is up. The
	// connection changes only the message: first waiting for the network, then for the line's
	// registration.
	const Case cases[] = {
		{true, std::nullopt, std::nullopt, "", false},
		{false, std::nullopt, "Offline", "No network connection", false},
		{false, "sip:bob@example.org", "Waiting for network", "sip:bob@example.org starts when the network",
			true},
		{true, "sip:bob@example.org", "Waiting for network", "once the line has registered", true},
	};
	for (const auto &c : cases) {
		const std::string input =
			std::string(c.online ? "online" : "offline") + ", waiting " + c.waiting.value_or("none");
		const auto banner = networkBanner(c.online, c.waiting);
		// Comparing optional titles covers a missing banner and a wrong one in a single check. It
		// is fatal, so the message and cancel checks run only on the expected banner.
		ASSERT_EQ(banner ? std::optional(banner->title) : std::nullopt, c.title) << input;
		if (!banner)
			continue;
		EXPECT_NE(banner->message.find(c.says), std::string::npos) << input << ": " << banner->message;
		EXPECT_EQ(banner->offersCancel, c.cancel) << input;
	}
}

} // namespace
} // namespace rovuzo
