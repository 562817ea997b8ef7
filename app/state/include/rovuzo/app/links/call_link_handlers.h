// Which program the desktop opens for each call-link scheme, and making this
// program (or another one) the handler. Main thread; every question goes to
// the desktop afresh, nothing is cached.
#pragma once

#include <rovuzo/app/model/app_state_types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rovuzo {

// The desktop's handler table, by desktop entry id ("rovuzo.desktop").
class LinkHandlerRegistry {
public:
	struct Application {
		std::string name;                // the entry's Name
		std::optional<std::string> path; // the entry's file
	};
	virtual ~LinkHandlerRegistry() = default;
	// This program's own entry id; empty for a program that is not installed
	// (a build tree's), which neither offers itself nor writes an entry.
	virtual std::string ownId() = 0;
	virtual std::optional<std::string> defaultHandler(const std::string &scheme) = 0;
	// The entries that can open the scheme, in the desktop's order.
	virtual std::vector<std::string> handlers(const std::string &scheme) = 0;
	virtual std::optional<Application> application(const std::string &id) = 0;
	// Makes sure the desktop knows the entry (for this program: installs its
	// entry and icon). 0, or a status for the log.
	virtual int registerApplication(const std::string &id) = 0;
	// 0 when the desktop took it, else a status for the log.
	virtual int setDefaultHandler(const std::string &scheme, const std::string &id) = 0;
};

class CallLinkHandlers {
public:
	CallLinkHandlers(std::shared_ptr<LinkHandlerRegistry> registry, std::function<void(std::string_view)> log);

	std::string ownId() const;
	std::optional<std::string> defaultHandlerBundleIdentifier(const std::string &scheme) const;
	// This program first, then the current default, then the others; no
	// empty or repeated ids.
	std::vector<std::string> availableHandlerBundleIdentifiers(const std::string &scheme) const;
	// The entry's name (the id itself when the entry is not found) and file.
	URLHandlerAppInfo urlHandlerAppInfo(const std::string &id) const;
	URLSchemeHandlerStatus handlerStatus(const std::string &scheme) const;
	// One per call-link scheme, in scheme order.
	std::vector<URLSchemeHandlerStatus> callLinkHandlerStatuses() const;
	bool isDefaultCallLinkHandlerForAllSchemes() const;
	// True when every scheme was assigned; registration failures are only
	// logged. A blank id is refused without asking the desktop.
	bool setDefaultURLHandler(const std::string &id, const std::vector<std::string> &schemes) const;
	bool becomeDefaultURLHandler(const std::vector<std::string> &schemes) const;

private:
	std::vector<std::string> availableIds(
		const std::string &scheme, const std::optional<std::string> &current) const;

	std::shared_ptr<LinkHandlerRegistry> registry_;
	std::function<void(std::string_view)> log_;
};

// The start-up question whether to open call links with this program.
struct DefaultHandlerOffer {
	std::string message;     // "Use Rovuzo for call links?"
	std::string informative; // the schemes that open elsewhere, one a line
	std::vector<std::string> buttons{"Use Rovuzo", "Not Now", "Don't Ask Again"};
};
// None when every scheme already opens in this program.
std::optional<DefaultHandlerOffer> defaultHandlerOffer(
	const std::vector<URLSchemeHandlerStatus> &statuses, std::string_view ownId);

} // namespace rovuzo

namespace rovuzo {

class AppState;

enum class DefaultHandlerOfferAnswer { useRovuzo, notNow, dontAskAgain, closed };
// Shows the offer (without blocking) and reports the answer once.
using DefaultHandlerOfferPrompt =
	std::function<void(const DefaultHandlerOffer &, std::function<void(DefaultHandlerOfferAnswer)>)>;

// Where the offer's steps run. Asking the desktop for a scheme's handler
// or changing it can take a process per scheme: `background` runs that off
// the main thread and `main` brings the rest back to it. Empty ones run the
// step in place.
struct DefaultHandlerOfferThreads {
	std::function<void(std::function<void()>)> background;
	std::function<void(std::function<void()>)> main;
};

// The start-up offer: nothing when askToBecomeDefaultCallHandler is off or
// every scheme already opens here; otherwise the question, and its answer
// applied (become the handler of all schemes, nothing, or never ask again,
// saved at once). The prompt and the setting are handled on the main
// thread; the desktop is asked and changed on `threads.background`.
void offerDefaultCallLinkHandler(const std::shared_ptr<AppState> &app, const CallLinkHandlers &handlers,
	const DefaultHandlerOfferPrompt &prompt, const std::function<void(std::string_view)> &log,
	const std::string &reason, const DefaultHandlerOfferThreads &threads = {});

} // namespace rovuzo

#include <rovuzo/app/windows/design_rules.h>

namespace rovuzo {

// What one scheme's row of the link-handler settings shows.
struct LinkHandlerRowLook {
	ChipLook chip;           // "Rovuzo" (success) or "Other app" (warning)
	std::string handler;     // the default's label, or "Unknown"
	std::string detail;      // "No default app registered." or "<id> - <path>"
	bool setEnabled = false; // "Set" with the row's pick
	bool useRovuzoEnabled = false;
};
LinkHandlerRowLook linkHandlerRowLook(
	const URLSchemeHandlerStatus &status, const std::string &selection, std::string_view ownId);

// The result line after "Set" or "Use Rovuzo" in a row (`label` is the
// app's displayLabel), and after "Use Rovuzo for all call links".
std::string linkHandlerChooseFirstMessage(const std::string &scheme);
std::string linkHandlerSetMessage(const std::string &scheme, const std::string &label, bool ok);
std::string linkHandlerAllSchemesMessage(bool ok);

} // namespace rovuzo
