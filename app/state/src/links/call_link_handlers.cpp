/*
 * Reports which apps open each call link scheme, changes that choice through a shared registry,
 * and words the outcome for settings rows and an offer. Lookups pass through
 * defaultHandlerBundleIdentifier, where an empty id turns into no handler, and end up in one
 * status per scheme. The offer and the row look work from such statuses and do not ask the
 * registry again. Changes run through setDefaultURLHandler, which registers desktop entries before
 * it sets the schemes. A registry status of 0 counts as success throughout.
 */
#include <rovuzo/app/links/call_link_handlers.h>

#include <rovuzo/app/links/call_links.h>
#include <rovuzo/core/support/text_trim.h>

#include <algorithm>
#include <cctype>

namespace rovuzo {

namespace {

// Case-blind order with runs of digits compared by value, as file browsers
// sort names.
bool naturalLess(std::string_view a, std::string_view b)
{
	// Two positions are needed because runs of equal value can differ in length, as in "a007b" and
	// "a7b".
	std::size_t i = 0, j = 0;
	while (i < a.size() && j < b.size()) {
		// The cast to unsigned char keeps bytes above 127 from reaching the character functions as
		// negative values, which is undefined.
		const auto ca = static_cast<unsigned char>(a[i]);
		const auto cb = static_cast<unsigned char>(b[j]);
		if (std::isdigit(ca) && std::isdigit(cb)) {
			std::size_t ei = i, ej = j;
			while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei])))
				++ei;
			while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej])))
				++ej;
			std::string_view na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
			// Leading zeros go, but one digit stays, so "000" is compared as "0".
			while (na.size() > 1 && na.front() == '0')
				na.remove_prefix(1);
			while (nb.size() > 1 && nb.front() == '0')
				nb.remove_prefix(1);
			// Without leading zeros the longer run is the larger number, which puts "item9" before
			// "item10". Nothing is converted to an integer, so long runs cannot overflow.
			if (na.size() != nb.size())
				return na.size() < nb.size();
			if (na != nb)
				return na < nb;
			i = ei;
			j = ej;
			continue;
		}
		const int la = std::tolower(ca), lb = std::tolower(cb);
		if (la != lb)
			return la < lb;
		++i;
		++j;
	}
	// At least one name is used up here, and the one with less left sorts first. "a07" and "a7"
	// both have nothing left, so neither is less.
	return a.size() - i < b.size() - j;
}

} // namespace

// Both arguments must be set, since the methods use them without a check. Copies of the object
// share one registry.
CallLinkHandlers::CallLinkHandlers(
	std::shared_ptr<LinkHandlerRegistry> registry, std::function<void(std::string_view)> log)
    : registry_(std::move(registry)), log_(std::move(log))
{
}

std::string CallLinkHandlers::ownId() const
{
	return registry_->ownId();
}

std::optional<std::string> CallLinkHandlers::defaultHandlerBundleIdentifier(const std::string &scheme) const
{
	auto id = registry_->defaultHandler(scheme);
	if (id && id->empty())
		id.reset();
	return id;
}

std::vector<std::string> CallLinkHandlers::availableHandlerBundleIdentifiers(const std::string &scheme) const
{
	return availableIds(scheme, defaultHandlerBundleIdentifier(scheme));
}

// Puts the own id first, then the current default, then the registry's list, and drops empty ids
// and repeats. Own "a", current "b" and handlers "b", "c" give "a", "b", "c". The caller passes in
// the current default so that it is not looked up twice.
std::vector<std::string> CallLinkHandlers::availableIds(
	const std::string &scheme, const std::optional<std::string> &current) const
{
	std::vector<std::string> ids = registry_->handlers(scheme);
	if (current)
		ids.insert(ids.begin(), *current);
	ids.insert(ids.begin(), ownId());
	std::vector<std::string> out;
	for (auto &id : ids)
		if (!id.empty() && std::find(out.begin(), out.end(), id) == out.end())
			out.push_back(std::move(id));
	return out;
}

// An id the registry does not know still gets an entry, with the id as its name and no path. An
// empty name is replaced by the id too.
URLHandlerAppInfo CallLinkHandlers::urlHandlerAppInfo(const std::string &id) const
{
	const auto app = registry_->application(id);
	if (!app)
		return {id, id, std::nullopt};
	return {id, app->name.empty() ? id : app->name, app->path};
}

URLSchemeHandlerStatus CallLinkHandlers::handlerStatus(const std::string &scheme) const
{
	URLSchemeHandlerStatus status{scheme, std::nullopt, {}};
	const auto current = defaultHandlerBundleIdentifier(scheme);
	if (current)
		status.defaultHandler = urlHandlerAppInfo(*current);
	for (const auto &id : availableIds(scheme, current))
		status.availableHandlers.push_back(urlHandlerAppInfo(id));
	const std::string own = ownId();
	// Own app first, the current default next, the rest by label. Equal labels keep the order they
	// had from availableIds.
	std::stable_sort(status.availableHandlers.begin(), status.availableHandlers.end(),
		[&](const URLHandlerAppInfo &a, const URLHandlerAppInfo &b) {
			const bool aOwn = a.bundleIdentifier == own, bOwn = b.bundleIdentifier == own;
			if (aOwn != bOwn)
				return aOwn;
			const bool aCurrent = current && a.bundleIdentifier == *current;
			const bool bCurrent = current && b.bundleIdentifier == *current;
			if (aCurrent != bCurrent)
				return aCurrent;
			return naturalLess(a.displayLabel(), b.displayLabel());
		});
	return status;
}

std::vector<URLSchemeHandlerStatus> CallLinkHandlers::callLinkHandlerStatuses() const
{
	std::vector<URLSchemeHandlerStatus> out;
	for (auto scheme : callLinkSchemes)
		out.push_back(handlerStatus(std::string(scheme)));
	return out;
}

// A scheme without a handler compares unequal to the own id. If the own id is empty the comparison
// fails as well, because an empty handler id has already become none.
bool CallLinkHandlers::isDefaultCallLinkHandlerForAllSchemes() const
{
	const std::string own = ownId();
	return std::all_of(callLinkSchemes.begin(), callLinkSchemes.end(),
		[&](std::string_view scheme) { return defaultHandlerBundleIdentifier(std::string(scheme)) == own; });
}

// Returns true when every scheme was set. A missing desktop entry or a failed registration is
// logged but does not stop the work or change the result.
bool CallLinkHandlers::setDefaultURLHandler(const std::string &rawId, const std::vector<std::string> &schemes) const
{
	const std::string id(trimWhitespaceAndNewlines(rawId));
	if (id.empty()) {
		log_("Set default URL handler failed (empty bundle id)");
		return false;
	}
	const std::string own = ownId();
	if (id != own && !registry_->application(id))
		log_("Desktop entry not found bundleId=" + id);
	else if (const int status = registry_->registerApplication(id); status != 0)
		log_("Desktop entry register failed bundleId=" + id + " status=" + std::to_string(status));
	// The own entry is registered even when another app is chosen.
	if (id != own && !own.empty())
		if (const int status = registry_->registerApplication(own); status != 0)
			log_("Desktop entry self register failed status=" + std::to_string(status));
	bool ok = true;
	// A failed scheme does not end the loop, so the later ones are still tried. An empty list
	// returns true.
	for (const auto &scheme : schemes) {
		const int status = registry_->setDefaultHandler(scheme, id);
		log_("Set default URL handler scheme=" + scheme + " bundleId=" + id +
			" status=" + std::to_string(status));
		ok = ok && status == 0;
	}
	return ok;
}

bool CallLinkHandlers::becomeDefaultURLHandler(const std::vector<std::string> &schemes) const
{
	const std::string own = ownId();
	if (own.empty()) {
		log_("Set default URL handler failed (missing bundle id)");
		return false;
	}
	return setDefaultURLHandler(own, schemes);
}

std::optional<DefaultHandlerOffer> defaultHandlerOffer(
	const std::vector<URLSchemeHandlerStatus> &statuses, std::string_view ownId)
{
	std::string lines;
	// Collects one line per scheme that another app holds or that has no default, such as "tel:
	// Unknown". If there are no lines, there is nothing to offer.
	for (const auto &s : statuses) {
		if (s.defaultHandler && s.defaultHandler->bundleIdentifier == ownId)
			continue;
		if (!lines.empty())
			lines += "\n";
		lines += s.scheme + ": " + (s.defaultHandler ? s.defaultHandler->displayLabel() : "Unknown");
	}
	if (lines.empty())
		return std::nullopt;
	DefaultHandlerOffer offer;
	offer.message = "Use Rovuzo for call links?";
	offer.informative =
		"Some call links currently open another app:\n" + lines +
		"\n\nRovuzo can handle tel:, sip:, sips:, and callto: links from web browsers and other apps.";
	return offer;
}

} // namespace rovuzo

namespace rovuzo {

LinkHandlerRowLook linkHandlerRowLook(
	const URLSchemeHandlerStatus &status, const std::string &selection, std::string_view ownId)
{
	LinkHandlerRowLook look;
	const auto &current = status.defaultHandler;
	// An empty own id must not match, or a handler with an empty id would look like the own app.
	const bool own = current && !ownId.empty() && current->bundleIdentifier == ownId;
	look.chip = own ? ChipLook{"Rovuzo", Tone::success, std::nullopt}
			: ChipLook{"Other app", Tone::warning, std::nullopt};
	look.handler = current ? current->displayLabel() : "Unknown";
	if (!current)
		look.detail = "No default app registered.";
	else
		look.detail = current->bundleIdentifier +
			      (current->path && !current->path->empty() ? " - " + *current->path : "");
	// The button is enabled only if it would change something. With no current default, any
	// selection that is not empty qualifies.
	look.setEnabled = !selection.empty() && selection != (current ? current->bundleIdentifier : std::string());
	look.useRovuzoEnabled = !own;
	return look;
}

std::string linkHandlerChooseFirstMessage(const std::string &scheme)
{
	return "Choose an app for " + scheme + ": first.";
}

std::string linkHandlerSetMessage(const std::string &scheme, const std::string &label, bool ok)
{
	// The scheme is expected without its colon, which is added here.
	return ok ? scheme + ": links now open in " + label + "."
		  : "Unable to set " + scheme + ": links to " + label + ".";
}

std::string linkHandlerAllSchemesMessage(bool ok)
{
	return ok ? "Rovuzo is now the default handler for call links."
		  : "Unable to set as default for one or more schemes. Check that the desktop's xdg-mime works, then "
		    "try again.";
}

} // namespace rovuzo
