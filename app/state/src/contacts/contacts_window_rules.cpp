/*
 * Pure functions that turn contact records, the chosen mode and the access state into what a
 * contacts window shows, and an edited draft back into a record. List data runs from
 * searchAndOrder through contactListSections to contactListEntries, which asks contactRowLook for
 * each row. The detail side comes from contactDetailBasis, which falls back to contactsEmptyState
 * when nothing is selected. Editing runs from loadContactDraft through setDraftPresence to
 * savedContact, with numbers and URIs held as text, one per line, until the save. No state is kept
 * between calls, so results depend on the arguments alone.
 */
#include <rovuzo/app/contacts/contacts_window_rules.h>

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace rovuzo {

namespace {

// White space and line breaks at both ends (ASCII and the Unicode breaks and
// spaces that editors produce).
std::string trimmed(std::string_view s)
{
	// ICU strings are indexed in UTF-16 units, so both loops below move by whole code points and
	// never cut a surrogate pair. Malformed UTF-8 turns into U+FFFD here.
	const icu::UnicodeString u =
		icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
	int32_t start = 0, end = u.length();
	while (start < end && u_isUWhiteSpace(u.char32At(start)))
		start = u.moveIndex32(start, 1);
	// The end index is exclusive, so the character to test lies one code point before it. For text
	// that is all blank, the first loop has already moved start up to end and the result is empty.
	while (end > start && u_isUWhiteSpace(u.char32At(u.moveIndex32(end, -1))))
		end = u.moveIndex32(end, -1);
	std::string out;
	u.tempSubStringBetween(start, end).toUTF8String(out);
	return out;
}

// Unicode default lower-casing of the composed form.
std::string folded(std::string_view s)
{
	icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
	// The root locale keeps the result independent of the user's language. Under Turkish rules "I"
	// would become a dotless letter, and a search for "i" would miss it.
	u.toLower(icu::Locale::getRoot());
	UErrorCode status = U_ZERO_ERROR;
	// Composing makes "e" followed by U+0301 equal to the single character "é". If ICU reports an
	// error, the lower-cased text is used as it is, so a search still works for text in one form.
	const icu::Normalizer2 *nfc = icu::Normalizer2::getNFCInstance(status);
	if (U_SUCCESS(status)) {
		icu::UnicodeString composed = nfc->normalize(u, status);
		if (U_SUCCESS(status))
			u = composed;
	}
	std::string out;
	u.toUTF8String(out);
	return out;
}

bool isBlank(const std::string &s)
{
	return trimmed(s).empty();
}

// The query must already be folded, as searchAndOrder does, because only the contact's side is
// folded here. A match is a substring within one field, never across two, and an empty query
// passes every contact.
bool passes(const ContactRecord &c, const std::string &query)
{
	if (query.empty())
		return true;
	if (folded(c.displayName).find(query) != std::string::npos)
		return true;
	if (folded(c.organization.value_or("")).find(query) != std::string::npos)
		return true;
	for (const auto &n : c.phoneNumbers)
		if (folded(n).find(query) != std::string::npos)
			return true;
	for (const auto &u : c.sipURIs)
		if (folded(u).find(query) != std::string::npos)
			return true;
	return false;
}

// Scalar-value order of UTF-8 texts is their byte order.
std::u32string scalars(const std::string &s)
{
	std::u32string out;
	const icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
	// Reading whole code points matters above U+FFFF: surrogate halves taken singly would sort
	// below U+E000 to U+FFFF.
	for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1))
		out.push_back(static_cast<char32_t>(u.char32At(i)));
	return out;
}

} // namespace

// Returns copies in input order with no search text applied. keptSelection and contactsEmptyState
// build on it, so neither changes with what is typed in the filter.
std::vector<ContactRecord> modeContacts(const std::vector<ContactRecord> &contacts, ContactsMode mode)
{
	if (mode == ContactsMode::all)
		return contacts;
	const ContactSourceKind want =
		mode == ContactsMode::internalContacts ? ContactSourceKind::internalContacts : ContactSourceKind::macOS;
	std::vector<ContactRecord> out;
	for (const auto &c : contacts)
		if (c.source == want)
			out.push_back(c);
	return out;
}

std::vector<ContactRecord> searchAndOrder(
	const std::vector<ContactRecord> &contacts, ContactSourceKind source, const std::string &filterText)
{
	// Trimming first makes a blank filter an empty query, which keeps everything. A filter of "
	// ANN " becomes "ann" and finds "Joanna".
	const std::string query = folded(trimmed(filterText));
	// Each sort key is computed once here and kept beside its contact, rather than folded again at
	// every comparison.
	std::vector<std::pair<std::u32string, ContactRecord>> kept;
	for (const auto &c : contacts)
		if (c.source == source && passes(c, query))
			kept.emplace_back(scalars(folded(c.displayName)), c);
	// Only the keys are compared, and the sort is stable, so contacts named "Ann" and "ann" have
	// equal keys and stay in input order.
	std::stable_sort(kept.begin(), kept.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
	std::vector<ContactRecord> out;
	out.reserve(kept.size());
	for (auto &k : kept)
		out.push_back(std::move(k.second));
	return out;
}

// A SIP URI that isn't blank wins over all phone numbers. The blank test ignores surrounding white
// space, but the entry is returned just as stored.
std::optional<std::string> primaryCallTarget(const ContactRecord &contact)
{
	for (const auto &u : contact.sipURIs)
		if (!isBlank(u))
			return u;
	for (const auto &n : contact.phoneNumbers)
		if (!isBlank(n))
			return n;
	return std::nullopt;
}

std::string presenceStateLabel(ContactPresenceState state)
{
	switch (state) {
	case ContactPresenceState::unknown:
		return "Unknown";
	case ContactPresenceState::unavailable:
		return "Unavailable";
	case ContactPresenceState::available:
		return "Available";
	case ContactPresenceState::ringing:
		return "Ringing";
	case ContactPresenceState::busy:
		return "Busy";
	}
	return "Unknown";
}

// No chip differs from a neutral "Unknown" chip. The latter appears when an internal contact has a
// presence configuration and presence is enabled, but the map holds no entry for its id.
std::optional<ChipLook> presenceChip(
	const ContactRecord &contact, const std::map<std::string, ContactPresenceState> &states, bool presenceEnabled)
{
	if (contact.source != ContactSourceKind::internalContacts || !contact.presence || !presenceEnabled)
		return std::nullopt;
	const auto it = states.find(contact.id);
	const ContactPresenceState state = it == states.end() ? ContactPresenceState::unknown : it->second;
	Tone tone = Tone::neutral;
	switch (state) {
	case ContactPresenceState::unknown:
		tone = Tone::neutral;
		break;
	case ContactPresenceState::unavailable:
	case ContactPresenceState::busy:
		tone = Tone::danger;
		break;
	case ContactPresenceState::available:
		tone = Tone::success;
		break;
	case ContactPresenceState::ringing:
		tone = Tone::warning;
		break;
	}
	return ChipLook{presenceStateLabel(state), tone, std::nullopt};
}

// Takes the first character of the first two words, so "Ada Mary Lovelace" gives "AM": the loop
// stops once the second piece is counted. An empty or blank name gives "#".
std::string contactInitials(const std::string &displayName)
{
	const icu::UnicodeString u = icu::UnicodeString::fromUTF8(displayName);
	icu::UnicodeString initials;
	int pieces = 0;
	bool inPiece = false;
	for (int32_t i = 0; i < u.length() && pieces < 2;) {
		const UChar32 c = u.char32At(i);
		const int32_t next = u.moveIndex32(i, 1);
		if (u_isUWhiteSpace(c)) {
			inPiece = false;
		} else if (!inPiece) {
			inPiece = true;
			++pieces;
			// The first character with the marks that follow it.
			int32_t end = next;
			// Without this, a letter stored apart from its accent would lose the accent in the
			// initials.
			while (end < u.length() && (U_GET_GC_MASK(u.char32At(end)) & U_GC_M_MASK))
				end = u.moveIndex32(end, 1);
			initials.append(u.tempSubStringBetween(i, end));
		}
		// Goes on from the next character, not from end. Marks already copied are visited again,
		// but inPiece is set by then, so they add nothing.
		i = next;
	}
	if (initials.isEmpty())
		return "#";
	// Upper-casing the whole string lets one letter become several: "ß" turns into "SS".
	initials.toUpper(icu::Locale::getRoot());
	std::string out;
	initials.toUTF8String(out);
	return out;
}

// contactRowLook repeats this organization test to learn where the detail came from, so the two
// conditions must change together.
std::optional<std::string> contactRowDetail(const ContactRecord &contact)
{
	if (contact.organization && !contact.organization->empty())
		return contact.organization;
	return primaryCallTarget(contact);
}

// In the combined mode the internal section is left out when the filter leaves it empty, while the
// address book section stays, with a note in place of rows if access isn't authorized. The
// single-source modes give exactly one section without a header, even when it has no rows.
std::vector<ContactListSection> contactListSections(const std::vector<ContactRecord> &contacts, ContactsMode mode,
	MacOSContactsAccessState access, const std::string &filterText)
{
	const bool authorized = access == MacOSContactsAccessState::authorized;
	std::vector<ContactListSection> out;
	switch (mode) {
	case ContactsMode::all: {
		auto internal = searchAndOrder(contacts, ContactSourceKind::internalContacts, filterText);
		if (!internal.empty())
			out.push_back({"Internal", std::move(internal), std::nullopt});
		if (authorized)
			out.push_back({std::string(kAddressBookTitle),
				searchAndOrder(contacts, ContactSourceKind::macOS, filterText), std::nullopt});
		else
			out.push_back({std::string(kAddressBookTitle), {}, "Access not enabled"});
		break;
	}
	case ContactsMode::internalContacts:
		out.push_back({std::nullopt, searchAndOrder(contacts, ContactSourceKind::internalContacts, filterText),
			std::nullopt});
		break;
	case ContactsMode::macOS:
		out.push_back({std::nullopt,
			authorized ? searchAndOrder(contacts, ContactSourceKind::macOS, filterText)
				   : std::vector<ContactRecord>{},
			std::nullopt});
		break;
	}
	return out;
}

ChipLook contactSourceChip(const ContactRecord &contact)
{
	if (contact.source == ContactSourceKind::internalContacts)
		return {"Internal", Tone::accent, std::string("person.2.crop.square.stack")};
	return {"vCard", Tone::neutral, std::string("person.crop.circle.badge.checkmark")};
}

ContactRowLook contactRowLook(const ContactRecord &contact, ContactsMode mode)
{
	const bool internal = contact.source == ContactSourceKind::internalContacts;
	ContactRowLook row;
	row.id = contact.id;
	row.name = contact.displayName;
	row.initials = contactInitials(contact.displayName);
	row.internal = internal;
	// An internal row has its source chip in both modes that list it. Other contacts get a text
	// badge only in the combined mode, where the two sources share a list.
	if (internal)
		row.chip = contactSourceChip(contact);
	else if (mode == ContactsMode::all)
		row.badgeText = "vCard";
	row.detail = contactRowDetail(contact);
	// True only if the text came from primaryCallTarget. With an organization of "Acme" the detail
	// is "Acme" and this stays false, even if the contact has numbers.
	row.detailIsCallTarget = row.detail && !(contact.organization && !contact.organization->empty());
	row.accessibleName = contact.displayName + (internal ? "" : ", vCard contact");
	return row;
}

// Flattens the sections into one sequence: header, then note, then rows. An absent header or note
// adds no entry.
std::vector<ContactListEntry> contactListEntries(const std::vector<ContactListSection> &sections, ContactsMode mode)
{
	std::vector<ContactListEntry> out;
	for (const auto &section : sections) {
		if (section.header)
			out.push_back({ContactListEntry::Kind::header, *section.header, {}});
		if (section.note)
			out.push_back({ContactListEntry::Kind::note, *section.note, {}});
		for (const auto &c : section.rows)
			out.push_back({ContactListEntry::Kind::contact, {}, contactRowLook(c, mode)});
	}
	return out;
}

namespace {

const ContactsEmptyButton kAddInternal{ContactsEmptyAction::addInternal, "Add internal contact", "ui-add-empty"};
const ContactsEmptyButton kOpenSettings{ContactsEmptyAction::openSettings, "Open vCard Folder...", "contacts"};

ContactsEmptyState emptyState(std::string title, std::string message = {},
	std::vector<ContactsEmptyButton> buttons = {}, bool accessView = false, bool selectPrompt = false)
{
	return ContactsEmptyState{selectPrompt, accessView, std::move(title), std::move(message), std::move(buttons)};
}

// The settings button is there for every state passed in, while the request button is added only
// for notDetermined.
ContactsEmptyState accessView(MacOSContactsAccessState access, const std::string &folder)
{
	ContactsEmptyState s = emptyState("Contacts access needed",
		"Grant access in Settings > Contacts, or make " + folder +
			" a folder of vCard files (.vcf) that you can read.",
		{}, true);
	s.buttons.push_back(kOpenSettings);
	if (access == MacOSContactsAccessState::notDetermined)
		s.buttons.push_back(
			{ContactsEmptyAction::requestAccess, "Request Contacts Access...", "contacts-window"});
	return s;
}

} // namespace

ContactsEmptyState contactsEmptyState(const std::vector<ContactRecord> &contacts, ContactsMode mode,
	MacOSContactsAccessState access, const std::string &folder)
{
	const bool authorized = access == MacOSContactsAccessState::authorized;
	// This test comes before the one for contacts, so lack of access is reported in this mode even
	// if the list still holds records from that source.
	if (mode == ContactsMode::macOS && !authorized)
		return accessView(access, folder);
	// The check ignores the search text. A filter that matches nothing therefore still leads to
	// the prompt to select, not to a message that there are no contacts.
	if (!modeContacts(contacts, mode).empty())
		return emptyState("Select a contact", {}, {}, false, true);
	switch (mode) {
	case ContactsMode::all: {
		ContactsEmptyState s = emptyState(
			"No contacts", authorized ? "Add an internal contact or put vCard files in " + folder + "."
						  : "Add an internal contact or enable vCard Contacts.");
		s.buttons.push_back(kAddInternal);
		// Only notDetermined and denied add a second button here; restricted and authorized leave
		// just the add button.
		if (access == MacOSContactsAccessState::notDetermined)
			s.buttons.push_back({ContactsEmptyAction::requestAccess, "Request vCard Contacts access\u2026",
				"empty-state-request-access"});
		else if (access == MacOSContactsAccessState::denied)
			s.buttons.push_back(kOpenSettings);
		return s;
	}
	case ContactsMode::internalContacts:
		return emptyState("No internal contacts", "Add one here or switch to vCard Contacts.",
			{kAddInternal, {ContactsEmptyAction::useAddressBook, "Use vCard Contacts\u2026",
					       "empty-state-switch"}});
	// Reached only with access authorized and no records of this source, since the checks above
	// return in the other cases.
	case ContactsMode::macOS:
		break;
	}
	return emptyState("No vCard contacts", "Put vCard files (.vcf) in " + folder + ".");
}

// Fills either the selected contact or the empty state, never both. The lookup covers all contacts
// passed in, whatever the mode; holding the selection to the mode is the work of keptSelection.
ContactDetailBasis contactDetailBasis(const std::vector<ContactRecord> &contacts,
	const std::optional<std::string> &selected, ContactsMode mode, MacOSContactsAccessState access,
	const std::string &folder, bool presenceEnabled)
{
	ContactDetailBasis basis;
	basis.presenceEnabled = presenceEnabled;
	const auto it = std::find_if(contacts.begin(), contacts.end(),
		[&](const ContactRecord &c) { return selected && c.id == *selected; });
	if (it != contacts.end())
		basis.selected = *it;
	else
		basis.empty = contactsEmptyState(contacts, mode, access, folder);
	return basis;
}

// Keeps the selection while its contact belongs to the mode; otherwise picks the mode's first
// contact in input order, or nothing if there is none.
std::optional<std::string> keptSelection(
	const std::optional<std::string> &selected, const std::vector<ContactRecord> &contacts, ContactsMode mode)
{
	const auto list = modeContacts(contacts, mode);
	if (selected && std::any_of(list.begin(), list.end(), [&](const auto &c) { return c.id == *selected; }))
		return selected;
	if (list.empty())
		return std::nullopt;
	return list.front().id;
}

// Only internal contacts can be edited, so a missing id, an unknown id and a contact from the
// other source all give no draft.
std::optional<ContactDraft> loadContactDraft(
	const std::vector<ContactRecord> &contacts, const std::optional<std::string> &contactId)
{
	if (!contactId)
		return std::nullopt;
	const auto it =
		std::find_if(contacts.begin(), contacts.end(), [&](const auto &c) { return c.id == *contactId; });
	if (it == contacts.end() || it->source != ContactSourceKind::internalContacts)
		return std::nullopt;
	ContactDraft d;
	d.record = *it;
	// Puts a line break between entries but not after the last. splitEditedLines takes the text
	// apart again on save.
	const auto join = [](const std::vector<std::string> &lines) {
		std::string out;
		for (std::size_t i = 0; i < lines.size(); ++i)
			out += (i ? "\n" : "") + lines[i];
		return out;
	};
	d.phoneNumbersText = join(it->phoneNumbers);
	d.sipURIsText = join(it->sipURIs);
	// The draft holds presence values apart from the record, so they outlast switching presence
	// off. An absent account becomes an empty string, which savedContact turns back into no
	// account.
	if (it->presence) {
		d.presenceTargetText = it->presence->target;
		d.presenceAccountSelection = it->presence->accountId.value_or("");
		d.presenceEventPackage = it->presence->eventPackage;
		d.presenceExpiresSeconds = it->presence->expiresSeconds;
	}
	return d;
}

// Blank lines vanish and order and duplicates stay. For "100\r\n 200 \n\n" the gap between CR and
// LF and the empty last line are dropped, leaving "100" and "200".
std::vector<std::string> splitEditedLines(const std::string &text)
{
	const icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
	std::vector<std::string> out;
	const auto take = [&](int32_t from, int32_t to) {
		std::string piece;
		u.tempSubStringBetween(from, to).toUTF8String(piece);
		piece = trimmed(piece);
		if (!piece.empty())
			out.push_back(std::move(piece));
	};
	int32_t start = 0;
	for (int32_t i = 0; i < u.length(); ++i) {
		// Single UTF-16 units are enough here: every break tested lies outside the surrogate
		// range, so no half of a pair can match.
		const char16_t c = u.charAt(i);
		if ((c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029) {
			take(start, i);
			start = i + 1;
		}
	}
	// The last line has no break after it, so it must be taken separately.
	take(start, u.length());
	return out;
}

// Clamping before the step makes a typed value far out of range move from the nearest limit, and
// keeps the addition from overflowing on an extreme input. The second clamp stops at the limits.
std::int64_t steppedPresenceExpiry(std::int64_t typed, int steps)
{
	const std::int64_t from = std::clamp(typed, presenceExpiryStepperMin, presenceExpiryStepperMax);
	return std::clamp(
		from + std::int64_t(steps) * presenceExpiryStep, presenceExpiryStepperMin, presenceExpiryStepperMax);
}

// Any direction that isn't positive counts as down. A typed value above the maximum can still step
// down but not up, and one below the minimum the reverse.
bool presenceExpiryCanStep(std::int64_t typed, int direction)
{
	return direction > 0 ? typed < presenceExpiryStepperMax : typed > presenceExpiryStepperMin;
}

// Fields not edited as text come from draft.record as they stand. Presence is written only if the
// draft's record has it, and a blank target removes it.
ContactRecord savedContact(const ContactDraft &draft)
{
	ContactRecord copy = draft.record;
	copy.phoneNumbers = splitEditedLines(draft.phoneNumbersText);
	copy.sipURIs = splitEditedLines(draft.sipURIsText);
	if (copy.presence) {
		const std::string target = trimmed(draft.presenceTargetText);
		if (target.empty()) {
			copy.presence.reset();
		} else {
			// Rebuilt from the draft's own fields, which hold the edits. The expiry is limited to
			// 60 to 3600 seconds, so 10 is saved as 60 and 7200 as 3600.
			copy.presence = ContactPresenceConfig{.enabled = true,
				.target = target,
				.accountId = draft.presenceAccountSelection.empty()
						     ? std::nullopt
						     : std::optional<std::string>(draft.presenceAccountSelection),
				.eventPackage = draft.presenceEventPackage,
				.expiresSeconds = std::clamp<std::int64_t>(draft.presenceExpiresSeconds, 60, 3600)};
		}
	}
	return copy;
}

// Switching off clears only the record's presence. The draft's target, account and expiry remain,
// so switching on again restores them. The target may be blank and the expiry out of range at this
// point, because savedContact deals with both.
void setDraftPresence(ContactDraft &draft, bool on)
{
	if (!on) {
		draft.record.presence.reset();
		return;
	}
	if (draft.record.presence) {
		draft.record.presence->enabled = true;
		return;
	}
	draft.record.presence = ContactPresenceConfig{.enabled = true,
		.target = draft.presenceTargetText,
		.accountId = draft.presenceAccountSelection.empty()
				     ? std::nullopt
				     : std::optional<std::string>(draft.presenceAccountSelection),
		.eventPackage = draft.presenceEventPackage,
		.expiresSeconds = draft.presenceExpiresSeconds};
}

// Clearing the field removes the organization altogether, which lets contactRowDetail show a call
// target instead.
std::optional<std::string> editedOrganization(const std::string &typed)
{
	std::string t = trimmed(typed);
	if (t.empty())
		return std::nullopt;
	return t;
}

// No value means there is nothing to choose: presence is off, or at most one account is configured
// and none is picked explicitly.
std::optional<std::vector<PresenceAccountItem>> presenceAccountItems(
	const ContactDraft &draft, const std::vector<SipAccount> &accounts)
{
	if (!draft.record.presence)
		return std::nullopt;
	std::vector<SipAccount> configured;
	for (const auto &a : accounts)
		if (a.isConfiguredForRegistration())
			configured.push_back(a);
	if (configured.size() <= 1 && draft.presenceAccountSelection.empty())
		return std::nullopt;
	// The empty id stands for the default and matches an empty presenceAccountSelection.
	std::vector<PresenceAccountItem> items{{"Default (selected account)", ""}};
	bool found = false;
	for (const auto &a : configured) {
		items.push_back({a.name + " (" + a.domain + ")", a.id});
		found = found || a.id == draft.presenceAccountSelection;
	}
	// Keeps a stored choice visible when its account is no longer configured. With one configured
	// account and a selection of another id, the list has the default, that account and this
	// entry, which carries the stored id.
	if (!draft.presenceAccountSelection.empty() && !found)
		items.push_back({"Missing account", draft.presenceAccountSelection});
	return items;
}

std::string contactsModeTitle(ContactsMode mode)
{
	switch (mode) {
	case ContactsMode::all:
		return "All";
	case ContactsMode::internalContacts:
		return "Internal";
	case ContactsMode::macOS:
		break;
	}
	return std::string(kAddressBookTitle);
}

std::string addressBookImportNote(const std::string &folder)
{
	return "Imported from the vCard folder " + folder + ".";
}

std::string contactsSourceCaption(const std::string &folder)
{
	return "All: show Internal + vCard Contacts. Internal: Rovuzo-managed contacts (supports presence). vCard "
	       "Contacts: read-only contacts from the vCard files (.vcf) in " +
	       folder + ".";
}

std::string contactsDeniedHint(const std::string &folder)
{
	return "Rovuzo cannot read " + folder + ": make it a folder of vCard files that you can read.";
}

ChipLook contactsAccessChip(MacOSContactsAccessState access)
{
	switch (access) {
	case MacOSContactsAccessState::notDetermined:
		break;
	case MacOSContactsAccessState::restricted:
		return {"Restricted", Tone::warning, std::nullopt};
	case MacOSContactsAccessState::denied:
		return {"Denied", Tone::danger, std::nullopt};
	case MacOSContactsAccessState::authorized:
		return {"Allowed", Tone::success, std::nullopt};
	}
	// Shared by notDetermined and by any value outside the enumerators.
	return {"Not requested", Tone::neutral, std::nullopt};
}

std::string presenceNote(bool presenceEnabled)
{
	return presenceEnabled ? "Presence requires SIP SUBSCRIBE/NOTIFY support from your server."
			       : "Enable the global presence toggle in Settings > Contacts to use presence.";
}

} // namespace rovuzo
