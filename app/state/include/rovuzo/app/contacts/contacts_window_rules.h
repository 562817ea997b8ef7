// What the contacts window and its editor show and do, as plain functions of
// the contacts store's list, the contacts mode and the editor's texts.
#pragma once

#include <rovuzo/app/contacts/contacts_store.h>
#include <rovuzo/app/settings/settings_values.h>
#include <rovuzo/app/windows/design_rules.h>
#include <rovuzo/core/engine/sip_account.h>
#include <rovuzo/core/journal/contact_presence.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rovuzo {

// The address book's name: on this platform the folder of vCard files.
inline constexpr std::string_view kAddressBookTitle = "vCard Contacts";

// The mode's name in the contacts window and the settings pane.
std::string contactsModeTitle(ContactsMode mode);

// The read-only detail's note, the settings pane's source caption and its
// hint when the folder cannot be read; folder is the vCard folder's path.
std::string addressBookImportNote(const std::string &folder);
std::string contactsSourceCaption(const std::string &folder);
std::string contactsDeniedHint(const std::string &folder);

// The contacts the mode admits, in the store's order.
std::vector<ContactRecord> modeContacts(const std::vector<ContactRecord> &contacts, ContactsMode mode);

// The contacts of one source that the search text passes, ordered by
// lower-cased name (stable; compared by scalar values of the composed form).
std::vector<ContactRecord> searchAndOrder(
	const std::vector<ContactRecord> &contacts, ContactSourceKind source, const std::string &filterText);

// The first non-blank SIP URI, else the first non-blank number, as stored.
std::optional<std::string> primaryCallTarget(const ContactRecord &contact);

// The presence chip of a contact; none when no chip is shown.
std::optional<ChipLook> presenceChip(
	const ContactRecord &contact, const std::map<std::string, ContactPresenceState> &states, bool presenceEnabled);
std::string presenceStateLabel(ContactPresenceState state);

// Up to two upper-cased initials of the name; "#" for a blank name.
std::string contactInitials(const std::string &displayName);

// A list row's second line: the organisation, else the call target.
std::optional<std::string> contactRowDetail(const ContactRecord &contact);

// The sidebar list's sections.
struct ContactListSection {
	std::optional<std::string> header; // none: rows without a section
	std::vector<ContactRecord> rows;
	std::optional<std::string> note; // a line shown instead of rows
	bool operator==(const ContactListSection &) const = default;
};
std::vector<ContactListSection> contactListSections(const std::vector<ContactRecord> &contacts, ContactsMode mode,
	MacOSContactsAccessState access, const std::string &filterText);

// The source chip: "Internal" or "vCard" with the source's tone and symbol.
ChipLook contactSourceChip(const ContactRecord &contact);

// What a contact's row in the list shows.
struct ContactRowLook {
	std::string id;
	std::string name;
	std::string initials;
	bool internal = false; // the accent avatar with the brand mark
	// Right of the name: the source chip of an internal contact, the plain
	// text "vCard" for an address-book contact in mode all, else nothing.
	std::optional<ChipLook> chip;
	std::optional<std::string> badgeText;
	// The second line: the organisation, cut at its end, else the call
	// target, monospaced and cut in its middle.
	std::optional<std::string> detail;
	bool detailIsCallTarget = false;
	std::string accessibleName;
	bool operator==(const ContactRowLook &) const = default;
};
ContactRowLook contactRowLook(const ContactRecord &contact, ContactsMode mode);

// The list's entries in order: section headers, notes and contact rows.
struct ContactListEntry {
	enum class Kind { header, note, contact };
	Kind kind = Kind::contact;
	std::string text;   // a header's or a note's
	ContactRowLook row; // a contact's
	bool operator==(const ContactListEntry &) const = default;
};
std::vector<ContactListEntry> contactListEntries(const std::vector<ContactListSection> &sections, ContactsMode mode);

// What the detail pane shows when no contact is selected.
enum class ContactsEmptyAction {
	addInternal,    // a new internal contact
	requestAccess,  // asks for access: creates the contacts folder (0700)
	openSettings,   // opens the contacts folder in the file manager
	useAddressBook, // switches the mode to the address book
};
struct ContactsEmptyButton {
	ContactsEmptyAction action;
	std::string text;
	std::string reason; // passed to the store or the state
	bool operator==(const ContactsEmptyButton &) const = default;
};
struct ContactsEmptyState {
	bool selectPrompt = false; // "Select a contact", nothing else
	bool accessView = false;   // access is needed to show the address book
	std::string title;
	std::string message;
	std::vector<ContactsEmptyButton> buttons;
	bool operator==(const ContactsEmptyState &) const = default;
};
ContactsEmptyState contactsEmptyState(const std::vector<ContactRecord> &contacts, ContactsMode mode,
	MacOSContactsAccessState access, const std::string &folder);

// What the detail pane is built from, besides the editor's working state
// (which the window builds again itself when it changes) and the presence
// states (shown in place): the selected contact as stored, else the empty
// state, and the presence switch. The pane is built again only when this
// changes, so a change elsewhere leaves the field being typed in alone.
struct ContactDetailBasis {
	std::optional<ContactRecord> selected;
	std::optional<ContactsEmptyState> empty; // when no contact is selected
	bool presenceEnabled = false;
	bool operator==(const ContactDetailBasis &) const = default;
};
ContactDetailBasis contactDetailBasis(const std::vector<ContactRecord> &contacts,
	const std::optional<std::string> &selected, ContactsMode mode, MacOSContactsAccessState access,
	const std::string &folder, bool presenceEnabled);

// The selection after the list or the mode changed: kept while it names a
// contact of the mode, else the first contact of the mode.
std::optional<std::string> keptSelection(
	const std::optional<std::string> &selected, const std::vector<ContactRecord> &contacts, ContactsMode mode);

// The editor's working state of one internal contact.
struct ContactDraft {
	ContactRecord record{};
	std::string phoneNumbersText{};
	std::string sipURIsText{};
	std::string presenceTargetText{};
	std::string presenceAccountSelection{};
	std::int64_t presenceExpiresSeconds = 600;
	ContactPresenceConfig::EventPackage presenceEventPackage = ContactPresenceConfig::EventPackage::presence;
	bool operator==(const ContactDraft &) const = default;
};
// The draft of an internal contact; none for an address-book contact or an unknown id.
std::optional<ContactDraft> loadContactDraft(
	const std::vector<ContactRecord> &contacts, const std::optional<std::string> &contactId);
// Lines split at line breaks, trimmed, blanks dropped.
std::vector<std::string> splitEditedLines(const std::string &text);
// The record a save hands to the store.
ContactRecord savedContact(const ContactDraft &draft);
// The presence switch: on keeps or builds the configuration, off removes it.
void setDraftPresence(ContactDraft &draft, bool on);
// The expiry field takes any whole number (the save limits it); its stepper
// runs from 60 to 3600 in steps of 60, starting from the typed value brought
// into that range.
inline constexpr std::int64_t presenceExpiryStepperMin = 60;
inline constexpr std::int64_t presenceExpiryStepperMax = 3600;
inline constexpr std::int64_t presenceExpiryStep = 60;
std::int64_t steppedPresenceExpiry(std::int64_t typed, int steps);
// Whether the stepper can move the typed value up (direction > 0) or down.
bool presenceExpiryCanStep(std::int64_t typed, int direction);
// Organisation as typed: trimmed, none when blank.
std::optional<std::string> editedOrganization(const std::string &typed);

// The "Presence account" picker: items (label, value); none when hidden.
struct PresenceAccountItem {
	std::string label;
	std::string value;
	bool operator==(const PresenceAccountItem &) const = default;
};
std::optional<std::vector<PresenceAccountItem>> presenceAccountItems(
	const ContactDraft &draft, const std::vector<SipAccount> &accounts);
std::string presenceNote(bool presenceEnabled);

// The Contacts settings pane's access chip.
ChipLook contactsAccessChip(MacOSContactsAccessState access);

// What asking about unsaved edits led to.
enum class UnsavedEditsAnswer { save, discard, cancel };

} // namespace rovuzo
