/*
 * Chooses the wording the main window shows when no line can register, when the network is away
 * and before quitting with live calls. The functions keep no state: each maps its arguments to
 * text, and an empty optional means there is nothing to show.
 */
#include <rovuzo/app/windows/main_window_rules.h>

#include <rovuzo/app/settings/settings_rules.h>
#include <rovuzo/app/windows/status_window_rules.h>

#include <algorithm>
#include <string>

namespace rovuzo {

std::optional<std::string> noLineNotice(const std::vector<SipAccount> &accounts)
{
	bool any = std::any_of(accounts.begin(), accounts.end(),
		[](const SipAccount &a) { return a.enabled && a.isConfiguredForRegistration(); });
	if (any)
		return std::nullopt;
	const auto onlyPortWrong = [](const SipAccount &a, bool enabled) {
		return a.enabled == enabled && onlyPortIsWrong(a);
	};
	const auto anyOf = [&](auto pred) { return std::any_of(accounts.begin(), accounts.end(), pred); };
	const std::string portNotice =
		"A line's port is out of range. Correct it in Settings \u203a Accounts (Ctrl+Alt+A).";
	// The order of these tests decides the wording. A bad port on an enabled line wins over a
	// switched-off line that could register, and a bad port on a switched-off line comes last.
	if (anyOf([&](const SipAccount &a) { return onlyPortWrong(a, true); }))
		return portNotice;
	// A switched-off line that could register once switched on (enabled
	// lines, if any, lack a domain or user name).
	bool off = anyOf([](SipAccount a) {
		// The lambda takes the line by value, so this switches on a copy and leaves the caller's
		// list alone.
		a.enabled = true;
		return a.isConfiguredForRegistration();
	});
	if (off)
		return std::string("Every line that can register is switched off. Switch one on in Settings \u203a "
				   "Accounts (Ctrl+Alt+A).");
	if (anyOf([&](const SipAccount &a) { return onlyPortWrong(a, false); }))
		return portNotice;
	return std::string("No line is configured. Add one in Settings \u203a Accounts (Ctrl+Alt+A).");
}

std::string noLineStatus(const std::vector<SipAccount> &accounts)
{
	// The words of the line's card and of the line picker.
	for (const auto &a : accounts)
		if (const auto port = accountPortChip(a))
			return port->text;
	return "No account configured";
}

std::string passwordStorageNotice()
{
	return "No keyring is available, so line passwords are stored in config.ini, readable only by you.";
}

std::optional<NetworkBanner> networkBanner(bool online, const std::optional<std::string> &waitingTarget)
{
	// A waiting call must be tested before the offline case, and it keeps its banner after the
	// network returns.
	if (waitingTarget)
		return NetworkBanner{"Waiting for network",
			online ? "The network is back; the call to " + *waitingTarget +
					 " starts once the line has registered."
			       : "The call to " + *waitingTarget +
					 " starts when the network is back, or is given up after 60 seconds.",
			true};
	if (!online)
		return NetworkBanner{"Offline", "No network connection. Lines register again when it is back.", false};
	return std::nullopt;
}

std::optional<std::string> quitConfirmation(int liveCalls)
{
	if (liveCalls <= 0)
		return std::nullopt;
	// One call gives "End 1 call and quit?", three give "End 3 calls and quit?".
	return "End " + std::to_string(liveCalls) + (liveCalls == 1 ? " call" : " calls") + " and quit?";
}

} // namespace rovuzo
