/*
 * Decides whether the main window's notices and quit question appear and how they read; an empty
 * optional means there is nothing to show.
 */
#include <rovuzo/app/main_window_rules.h>

#include <algorithm>
#include <string>

namespace rovuzo {

std::optional<std::string> noLineNotice(const std::vector<SipAccount> &accounts)
{
	// One account must pass both tests; a configured but disabled one does not count.
	bool any = std::any_of(accounts.begin(), accounts.end(),
		[](const SipAccount &a) { return a.enabled && a.isConfiguredForRegistration(); });
	if (any)
		return std::nullopt;
	return std::string("No line is configured. Add one in Settings \u203a Accounts (Ctrl+Alt+A).");
}

std::string passwordStorageNotice()
{
	return "No keyring is available, so line passwords are stored in config.ini, readable only by you.";
}

std::optional<std::string> quitConfirmation(int liveCalls)
{
	if (liveCalls <= 0)
		return std::nullopt;
	return "End " + std::to_string(liveCalls) + (liveCalls == 1 ? " call" : " calls") + " and quit?";
}

} // namespace rovuzo
