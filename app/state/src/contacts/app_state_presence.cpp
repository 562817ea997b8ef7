// Presence subscriptions of internal contacts, contact names of live calls
// and the contacts entries of the settings.
#include <rovuzo/app/model/app_state.h>

#include <rovuzo/core/support/ascii.h>

#include <algorithm>
#include <utility>

namespace rovuzo {

namespace {

constexpr std::int64_t defaultPresenceExpires = 600;

} // namespace

// Gives the URI to subscribe to, or an empty string for a blank target. "101" becomes "sip:101@"
// followed by the account's domain; a target with a scheme is just trimmed, and one with "@" gets
// "sip:" in front. Without a domain the bare text comes back.
std::string AppState::normalizePresenceTarget(const std::string &target, const SipAccount &account)
{
	const std::string t = std::string(trimAsciiSpace(target));
	if (t.empty())
		return t;
	if (startsWithIgnoringAsciiCase(t, "sip:") || startsWithIgnoringAsciiCase(t, "sips:"))
		return t;
	if (t.find('@') != std::string::npos)
		return "sip:" + t;
	// Escaped as a dialled target is: a blank, ";" or "?" in the name must
	// not add parameters or headers to the address.
	if (const std::string domain = std::string(trimAsciiSpace(account.domain)); !domain.empty())
		return "sip:" + escapeSipUserPart(t) + "@" + domain;
	return t;
}

std::optional<SipAccount> AppState::presenceDefaultAccount() const
{
	// Usable means configured and already known to the engine, since a subscription needs the
	// engine's account id.
	const auto usable = [&](const SipAccount &a) { return a.isConfiguredForRegistration() && engineAccId(a.id); };
	const auto &lines = accounts.get();
	for (const SipAccount &a : lines)
		if (a.id == selectedAccountId.get()) {
			if (usable(a))
				return a;
			// The selected line exists but is not usable, so the first usable one in list order is
			// taken below.
			break;
		}
	for (const SipAccount &a : lines)
		if (usable(a))
			return a;
	return std::nullopt;
}

void AppState::unsubscribeAllPresence(const std::string &reason)
{
	if (!deps_.main->isCurrent()) {
		// The posted task holds a weak pointer, so it does not keep the state alive and does
		// nothing once that is gone.
		std::weak_ptr<AppState> weak = weak_from_this();
		deps_.main->post([weak, reason] {
			if (auto self = weak.lock())
				self->unsubscribeAllPresence(reason);
		});
		return;
	}
	if (!presence.activePresenceKeys.empty())
		engine().unsubscribeAllPresence();
	// All three are cleared together, as they describe the same set of keys.
	presence.activePresenceKeys.clear();
	presence.presenceContactIdByKey.clear();
	presence.presenceExpiresByKey.clear();
	if (deps_.contacts)
		deps_.contacts->clearPresenceStates(reason);
}

// Brings the engine's subscriptions into line with the contacts: builds the wanted set, compares
// it with activePresenceKeys, drops what is no longer wanted, adds what is new, renews what
// changed its expiry and then stores the new set. A second run with nothing changed sends no
// subscription.
void AppState::syncPresenceSubscriptions(const std::string &reason)
{
	if (!deps_.main->isCurrent()) {
		std::weak_ptr<AppState> weak = weak_from_this();
		deps_.main->post([weak, reason] {
			if (auto self = weak.lock())
				self->syncPresenceSubscriptions(reason);
		});
		return;
	}
	if (!setting<&AppSettings::internalContactsPresenceEnabled>() || !deps_.engine || !engine().isStarted()) {
		unsubscribeAllPresence(reason);
		return;
	}
	const std::optional<SipAccount> fallback = presenceDefaultAccount();
	const std::optional<int> fallbackAccId = fallback ? engineAccId(fallback->id) : std::nullopt;
	if (!fallbackAccId) {
		unsubscribeAllPresence("no-engine-account");
		return;
	}
	// Comes after the checks that end all subscriptions, so switching presence off still works
	// during a reset. The last resumePresenceAfterTransportReset makes up for the sync skipped
	// here.
	if (presence.presenceTransportResetsPending > 0) {
		log("Presence subscriptions held until the transport reset answers (" + reason + ")");
		return;
	}

	// A key is engine account, target and event package. Contacts with the same key share one
	// subscription, and the later one in the list gives it its contact id and expiry.
	std::set<PresenceKey> wanted;
	std::map<PresenceKey, std::string> wantedContact;
	std::map<PresenceKey, std::int64_t> wantedExpiry;
	const auto &lines = accounts.get();
	for (const ContactRecord &contact :
		deps_.contacts ? deps_.contacts->contactList() : std::vector<ContactRecord>{}) {
		if (contact.source != ContactSourceKind::internalContacts || !contact.presence ||
			!contact.presence->enabled)
			continue;
		const ContactPresenceConfig &config = *contact.presence;
		std::string accountId =
			config.accountId ? std::string(trimAsciiSpace(*config.accountId)) : std::string();
		if (accountId.empty())
			accountId = fallback->id;
		const auto account = std::find_if(
			lines.begin(), lines.end(), [&](const SipAccount &a) { return a.id == accountId; });
		const char *skip = nullptr;
		std::optional<int> accId;
		// While skip stays null, accId has a value, which the *accId below relies on.
		if (account == lines.end())
			skip = "missing-account";
		else if (!account->isConfiguredForRegistration())
			skip = "account-disabled-or-unconfigured";
		else if (!(accId = engineAccId(accountId)))
			skip = "unmapped-account";
		if (skip) {
			log("Presence skipped contact=" + contact.id + " reason=" + skip + " account_id=" + accountId);
			continue;
		}
		const std::string target = normalizePresenceTarget(config.target, *account);
		if (target.empty())
			continue;
		const PresenceKey key{*accId, target,
			config.eventPackage == ContactPresenceConfig::EventPackage::dialog ? "dialog" : "presence"};
		wanted.insert(key);
		wantedContact[key] = contact.id;
		// A request for 30 seconds becomes 60, and 100000 becomes 86400, one day.
		wantedExpiry[key] = std::clamp<std::int64_t>(config.expiresSeconds, 60, 86400);
	}

	const auto expiryOf = [&](const PresenceKey &key) {
		const auto it = wantedExpiry.find(key);
		return it == wantedExpiry.end() ? defaultPresenceExpires : it->second;
	};
	for (const PresenceKey &key : presence.activePresenceKeys)
		if (!wanted.count(key))
			engine().unsubscribePresence(static_cast<int>(key.accId), key.targetUri, key.eventPackage);
	for (const PresenceKey &key : wanted)
		if (!presence.activePresenceKeys.count(key))
			engine().subscribePresence(static_cast<int>(key.accId), key.targetUri, key.eventPackage,
				static_cast<int>(expiryOf(key)));
	// Keys already active are subscribed again if their expiry changed or is no longer recorded.
	// New ones were handled above and are passed over, because activePresenceKeys still holds the
	// old set.
	for (const PresenceKey &key : wanted) {
		if (!presence.activePresenceKeys.count(key))
			continue;
		const auto held = presence.presenceExpiresByKey.find(key);
		if (held == presence.presenceExpiresByKey.end() || held->second != expiryOf(key))
			engine().subscribePresence(static_cast<int>(key.accId), key.targetUri, key.eventPackage,
				static_cast<int>(expiryOf(key)));
	}
	// Worked out before wanted is moved away below.
	const bool usesFallback = std::any_of(
		wanted.begin(), wanted.end(), [&](const PresenceKey &k) { return k.accId == *fallbackAccId; });
	presence.activePresenceKeys = std::move(wanted);
	presence.presenceContactIdByKey = std::move(wantedContact);
	presence.presenceExpiresByKey = std::move(wantedExpiry);
	if (presence.activePresenceKeys.empty() && deps_.contacts)
		deps_.contacts->clearPresenceStates("no-subs");
	if (usesFallback && fallback->id != selectedAccountId.get())
		log("Presence default account fallback selected=" + selectedAccountId.get() + " using=" + fallback->id +
			" (" + reason + ")");
}

// Each hold needs one matching resume, or later syncs stay blocked.
void AppState::holdPresenceForTransportReset()
{
	assertMain();
	++presence.presenceTransportResetsPending;
}

void AppState::resumePresenceAfterTransportReset(bool resetSucceeded, const std::string &reason)
{
	assertMain();
	if (presence.presenceTransportResetsPending > 0)
		--presence.presenceTransportResetsPending;
	// The subscriptions' dialogs still name the old transport's contact, so
	// the server's NOTIFYs no longer arrive: each is made again.
	presence.presenceRemakeAfterReset = presence.presenceRemakeAfterReset || resetSucceeded;
	// With several resets under way the last answer does the work. A success is remembered until
	// then: if the first succeeds and the second fails, the subscriptions are still made again.
	if (presence.presenceTransportResetsPending > 0)
		return;
	if (std::exchange(presence.presenceRemakeAfterReset, false)) {
		if (!presence.activePresenceKeys.empty())
			log("Presence resubscribe after transport reset subscriptions=" +
				std::to_string(presence.activePresenceKeys.size()) + " (" + reason + ")");
		// Without recorded expiries the sync below subscribes again to each active key that is
		// still wanted, while the active set still lets it drop the others.
		presence.presenceExpiresByKey.clear();
	}
	// Also runs after a failed reset, since contact changes may have been held back meanwhile.
	syncPresenceSubscriptions(reason);
}

void AppState::refreshCallContactNames(const std::string &reason)
{
	if (!deps_.main->isCurrent()) {
		std::weak_ptr<AppState> weak = weak_from_this();
		deps_.main->post([weak, reason] {
			if (auto self = weak.lock())
				self->refreshCallContactNames(reason);
		});
		return;
	}
	if (!deps_.contacts)
		return;
	int updated = 0;
	const std::size_t count = calls_.get().size();
	for (std::size_t i = 0; i < count; ++i) {
		// Read afresh each time, because setCalls replaces the list inside the loop; the bounds
		// check covers a list that got shorter.
		std::vector<ActiveCall> list = calls_.get();
		if (i >= list.size())
			break;
		ActiveCall &call = list[i];
		const auto contact = deps_.contacts->resolve(call.remoteURI, call.remoteCallerNumber);
		const std::string name = contact ? contact->displayName : std::string();
		// Without a contact, or with a nameless one, the call keeps the name it has.
		if (name.empty() || call.remoteDisplayName == name)
			continue;
		call.remoteDisplayName = name;
		setCalls(std::move(list));
		++updated;
	}
	if (updated > 0)
		log("Call contact names refreshed updated=" + std::to_string(updated) + " (" + reason + ")");
}

void AppState::setContactsMode(ContactsMode mode, const std::string &reason)
{
	assertMain();
	if (!updateSettings([&](AppSettings &s) { s.contactsMode = mode; }))
		saveConfiguration();
	if (deps_.contacts)
		deps_.contacts->reload("contacts-mode-changed:" + reason);
}

void AppState::setInternalContactsPresenceEnabled(bool enabled, const std::string &reason)
{
	assertMain();
	if (!updateSettings([&](AppSettings &s) { s.internalContactsPresenceEnabled = enabled; }))
		saveConfiguration();
	log(std::string("Internal contacts presence ") + (enabled ? "enabled" : "disabled") + " (" + reason + ")");
	// Reads the setting just stored, and so either subscribes or drops everything.
	syncPresenceSubscriptions("contacts-presence-toggle");
}

} // namespace rovuzo
