#include <rovuzo/app/main_window_rules.h>

#include <algorithm>

namespace rovuzo {

std::optional<std::string> noLineNotice(const std::vector<SipAccount> &accounts)
{
	bool any = std::any_of(accounts.begin(), accounts.end(),
		[](const SipAccount &a) { return a.enabled && a.isConfiguredForRegistration(); });
	if (any)
		return std::nullopt;
	return std::string("No line is configured. Add one in Settings \u203a Accounts (Ctrl+Alt+A).");
}

} // namespace rovuzo
