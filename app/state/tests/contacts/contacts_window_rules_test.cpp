/*
 * Checks the rules that turn contacts, a mode and an access state into what the contacts window
 * shows, mostly as tables of input and expected result. The functions get what they need as
 * arguments, so no store, queue or file is involved. For the list, contacts are filtered and
 * sorted into sections, which are then flattened into entries. For the editor, a stored contact is
 * loaded into a draft, changed there and normalised when it is turned back into a contact. Many
 * expected texts are compared whole, so a change of wording in the window needs the same change
 * here.
 */
#include <rovuzo/app/contacts/contacts_window_rules.h>

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

// Builds a record without a presence configuration; tests that need one add it afterwards. The
// source defaults to internal, so address book cards have to say so.
ContactRecord person(std::string id, std::string name, ContactSourceKind source = ContactSourceKind::internalContacts,
	std::vector<std::string> numbers = {}, std::vector<std::string> uris = {},
	std::optional<std::string> org = std::nullopt)
{
	return ContactRecord{.id = std::move(id),
		.source = source,
		.displayName = std::move(name),
		.organization = std::move(org),
		.phoneNumbers = std::move(numbers),
		.sipURIs = std::move(uris)};
}

constexpr auto kBook = ContactSourceKind::macOS;

// Keeps the order of the list, so comparing ids checks sorting as well as filtering.
std::vector<std::string> ids(const std::vector<ContactRecord> &list)
{
	std::vector<std::string> out;
	for (const auto &c : list)
		out.push_back(c.id);
	return out;
}

TEST(ContactsWindowRules, SearchAndOrder)
{
	// The ids differ even where the names are equal but for case, so the results show that zed
	// stays ahead of Zed as stored. The accented name is expected after both: composed, it starts
	// with U+00E9, which is above z, whereas a plain e would have put it between Anna and zed.
	const std::vector<ContactRecord> contacts = {
		person("zed", "zed", ContactSourceKind::internalContacts, {"+49 30-1234 5"}),
		person("Zed", "Zed"),
		person("empty", ""),
		person("anna", "Anna", ContactSourceKind::internalContacts, {}, {"sip:Anna@PBX"}, "Acme"),
		person("\u00e9mile", "E\u0301mile"), // decomposed: sorts as the composed é
		person("book", "Bob", kBook, {"555"}),
	};
	// A filter matches inside the name, organisation, number or SIP address as stored. In +49
	// 30-1234 5 the text 1234 is found, but 301234 is not, because the hyphen stands between.
	const struct {
		const char *filter;
		std::vector<std::string> expected;
	} cases[] = {
		{"", {"empty", "anna", "zed", "Zed", "\u00e9mile"}},
		{" \n\t ", {"empty", "anna", "zed", "Zed", "\u00e9mile"}}, // blank filters nothing
		{"ZED", {"zed", "Zed"}},                                   // case-insensitive, stable
		{"acme", {"anna"}},                                        // organisation
		{"sip:anna@pbx", {"anna"}},                                // SIP URI, lower-cased
		{"1234", {"zed"}},                                         // a run of digits
		{"301234", {}},                                            // punctuation is not removed
		{"\u00e9mile", {"\u00e9mile"}},                            // canonically equivalent
		{"bob", {}},                                               // other source
	};
	for (const auto &c : cases)
		EXPECT_EQ(ids(searchAndOrder(contacts, ContactSourceKind::internalContacts, c.filter)), c.expected)
			<< c.filter;
}

TEST(ContactsWindowRules, ListSectionsByModeAndAccess)
{
	// One contact of each source, so a row count of 0 means that the section was filtered or
	// closed, not that there was no data.
	const std::vector<ContactRecord> contacts = {person("a", "A"), person("b", "B", kBook)};
	using A = MacOSContactsAccessState;
	// Writes each section as header, number of rows and note with colons between, and a dash for
	// no header. Internal:1: is thus a section with one row and no note.
	const auto headers = [](const std::vector<ContactListSection> &sections) {
		std::vector<std::string> out;
		for (const auto &s : sections)
			out.push_back(s.header.value_or("-") + ":" + std::to_string(s.rows.size()) + ":" +
				      s.note.value_or(""));
		return out;
	};
	// Card rows depend on access and not just on the list: with access denied, the card in the
	// data is not shown. In mode all the card section then stays, with a note, while an internal
	// section without matches disappears. The single modes have neither header nor note.
	const struct {
		const char *name;
		ContactsMode mode;
		A access;
		const char *filter;
		std::vector<std::string> expected;
	} cases[] = {
		{"all, authorised", ContactsMode::all, A::authorized, "", {"Internal:1:", "vCard Contacts:1:"}},
		{"all, denied", ContactsMode::all, A::denied, "",
			{"Internal:1:", "vCard Contacts:0:Access not enabled"}},
		{"all, search hides internal", ContactsMode::all, A::notDetermined, "zz",
			{"vCard Contacts:0:Access not enabled"}},
		{"internal", ContactsMode::internalContacts, A::authorized, "", {"-:1:"}},
		{"address book, authorised", ContactsMode::macOS, A::authorized, "", {"-:1:"}},
		{"address book, denied", ContactsMode::macOS, A::denied, "", {"-:0:"}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(headers(contactListSections(contacts, c.mode, c.access, c.filter)), c.expected) << c.name;
}

// What each row of the list draws: avatar, name, badge and second line.
TEST(ContactsWindowRules, RowLooks)
{
	const ChipLook internalChip{"Internal", Tone::accent, std::string("person.2.crop.square.stack")};
	// The second line is the organisation, or else the call target, and the flag after it is true
	// just for a call target. The blank SIP address in the second row is passed over, so the
	// number is used with its spaces. Cards get a plain vCard badge in mode all and none in their
	// own mode, where it would tell nothing new.
	const struct {
		const char *name;
		ContactRecord contact;
		ContactsMode mode;
		ContactRowLook expected;
	} cases[] = {
		{"internal with organisation",
			person("i", "ann lee", ContactSourceKind::internalContacts, {"1"}, {}, "Acme"),
			ContactsMode::all,
			{"i", "ann lee", "AL", true, internalChip, std::nullopt, "Acme", false, "ann lee"}},
		{"internal, blank organisation: the call target",
			person("i", "Bo", ContactSourceKind::internalContacts, {" 100 "}, {" "}, ""),
			ContactsMode::internalContacts,
			{"i", "Bo", "B", true, internalChip, std::nullopt, " 100 ", true, "Bo"}},
		{"card in mode all", person("c", "Cy", kBook, {}, {"sip:cy@pbx"}), ContactsMode::all,
			{"c", "Cy", "C", false, std::nullopt, "vCard", "sip:cy@pbx", true, "Cy, vCard contact"}},
		{"card in its own mode: no badge, no second line", person("c", " ", kBook), ContactsMode::macOS,
			{"c", " ", "#", false, std::nullopt, std::nullopt, std::nullopt, false, " , vCard contact"}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(contactRowLook(c.contact, c.mode), c.expected) << c.name;
	// The chip for a card exists although the rows above do not use it: they expect no chip for
	// cards.
	EXPECT_EQ(contactSourceChip(person("c", "C", kBook)),
		(ChipLook{"vCard", Tone::neutral, std::string("person.crop.circle.badge.checkmark")}));
}

// The sections flattened into the list's entries, in order.
TEST(ContactsWindowRules, ListEntries)
{
	// Both sources are stored out of order and with mixed case, so the entries show that each
	// section is sorted by itself and without regard to case.
	const std::vector<ContactRecord> contacts = {
		person("b", "b"), person("a", "A"), person("y", "Y", kBook), person("x", "x", kBook)};
	// Runs both steps as the window needs them, sections first and then entries, and turns each
	// entry into a word for its kind plus its id or text.
	const auto entries = [&](ContactsMode mode, MacOSContactsAccessState access, const char *filter) {
		std::vector<std::string> out;
		for (const auto &e : contactListEntries(contactListSections(contacts, mode, access, filter), mode))
			out.push_back(
				e.kind == ContactListEntry::Kind::contact
					? "row " + e.row.id
					: (e.kind == ContactListEntry::Kind::header ? "header " : "note ") + e.text);
		return out;
	};
	using A = MacOSContactsAccessState;
	EXPECT_EQ(entries(ContactsMode::all, A::authorized, ""),
		(std::vector<std::string>{
			"header Internal", "row a", "row b", "header vCard Contacts", "row x", "row y"}));
	// The filter removes b, but the card header and its note stay, as they report missing access
	// and not a search result.
	EXPECT_EQ(entries(ContactsMode::all, A::denied, "a"),
		(std::vector<std::string>{
			"header Internal", "row a", "header vCard Contacts", "note Access not enabled"}));
	EXPECT_EQ(entries(ContactsMode::macOS, A::authorized, "Y"), (std::vector<std::string>{"row y"}));
	// Without access the card mode gives no entries at all, not even a note. The explanation comes
	// from the empty state tested below.
	EXPECT_EQ(entries(ContactsMode::macOS, A::denied, ""), (std::vector<std::string>{}));
}

// Each empty state names the vCard folder where the next step involves it.
TEST(ContactsWindowRules, EmptyStatesOfferTheNextStep)
{
	using A = MacOSContactsAccessState;
	const std::vector<ContactRecord> none;
	// The one contact is internal. In card mode the list is therefore still empty, which the book
	// rows below rely on.
	const std::vector<ContactRecord> one = {person("a", "A")};
	const std::string folder = "/home/u/.local/share/contacts";
	// Flattens a state into title, message after a slash, and each button with its reason in
	// brackets, so one string also checks the order of the buttons.
	const auto look = [](const ContactsEmptyState &s) {
		std::string out = s.title;
		if (!s.message.empty())
			out += " / " + s.message;
		for (const auto &b : s.buttons)
			out += " | " + b.text + " (" + b.reason + ")";
		return out;
	};
	// The access state picks the buttons: not determined offers a request, denied offers the
	// folder, and authorised offers neither, as the remaining step is to put files there. In card
	// mode, not determined offers both the folder and the request.
	const struct {
		const char *name;
		const std::vector<ContactRecord> &contacts;
		ContactsMode mode;
		A access;
		std::string expected;
	} cases[] = {
		{"contacts present", one, ContactsMode::all, A::denied, "Select a contact"},
		{"all, not determined", none, ContactsMode::all, A::notDetermined,
			"No contacts / Add an internal contact or enable vCard Contacts. | Add internal contact "
			"(ui-add-empty) | Request vCard Contacts access\u2026 (empty-state-request-access)"},
		{"all, denied", none, ContactsMode::all, A::denied,
			"No contacts / Add an internal contact or enable vCard Contacts. | Add internal contact "
			"(ui-add-empty) | Open vCard Folder... (contacts)"},
		{"all, authorised", none, ContactsMode::all, A::authorized,
			"No contacts / Add an internal contact or put vCard files in /home/u/.local/share/contacts. | "
			"Add internal contact (ui-add-empty)"},
		{"internal", none, ContactsMode::internalContacts, A::authorized,
			"No internal contacts / Add one here or switch to vCard Contacts. | Add internal contact "
			"(ui-add-empty) | Use vCard Contacts\u2026 (empty-state-switch)"},
		{"book, not determined", one, ContactsMode::macOS, A::notDetermined,
			"Contacts access needed / Grant access in Settings > Contacts, or make "
			"/home/u/.local/share/contacts a folder of vCard files (.vcf) that you can read. | Open vCard "
			"Folder... (contacts) | Request Contacts Access... (contacts-window)"},
		{"book, denied", none, ContactsMode::macOS, A::denied,
			"Contacts access needed / Grant access in Settings > Contacts, or make "
			"/home/u/.local/share/contacts a folder of vCard files (.vcf) that you can read. | Open vCard "
			"Folder... (contacts)"},
		{"book, authorised, empty", one, ContactsMode::macOS, A::authorized,
			"No vCard contacts / Put vCard files (.vcf) in /home/u/.local/share/contacts."},
	};
	for (const auto &c : cases)
		EXPECT_EQ(look(contactsEmptyState(c.contacts, c.mode, c.access, folder)), c.expected) << c.name;
	// The flag sets the access explanation apart from an ordinary empty list, so the window need
	// not compare titles.
	EXPECT_TRUE(contactsEmptyState(one, ContactsMode::macOS, A::denied, folder).accessView);
}

// The address book is named as the folder of vCard files it is.
TEST(ContactsWindowRules, TheAddressBookIsTheVCardFolder)
{
	EXPECT_EQ(contactsModeTitle(ContactsMode::all), "All");
	EXPECT_EQ(contactsModeTitle(ContactsMode::internalContacts), "Internal");
	EXPECT_EQ(contactsModeTitle(ContactsMode::macOS), "vCard Contacts");
	// A different folder from the test above, to show that the texts use the path they are given
	// and not a fixed one.
	const std::string folder = "/data/contacts";
	EXPECT_EQ(addressBookImportNote(folder), "Imported from the vCard folder /data/contacts.");
	EXPECT_EQ(contactsSourceCaption(folder),
		"All: show Internal + vCard Contacts. Internal: Rovuzo-managed contacts (supports presence). vCard "
		"Contacts: read-only contacts from the vCard files (.vcf) in /data/contacts.");
	EXPECT_EQ(contactsDeniedHint(folder),
		"Rovuzo cannot read /data/contacts: make it a folder of vCard files that you can read.");
}

TEST(ContactsWindowRules, SelectionUpkeepUsesTheStoreOrder)
{
	// Zed is stored first although Anna would be sorted first, so the two possible fallbacks give
	// different ids.
	const std::vector<ContactRecord> contacts = {
		person("z", "Zed"), person("a", "Anna"), person("b", "Bob", kBook)};
	// A selection is kept while its contact exists and belongs to the mode; otherwise the first
	// stored contact of that mode is taken. In the last row a exists but is internal, so card mode
	// moves on to b.
	const struct {
		std::optional<std::string> selected;
		ContactsMode mode;
		std::optional<std::string> expected;
	} cases[] = {
		{"a", ContactsMode::all, "a"},
		{std::nullopt, ContactsMode::all, "z"}, // the store's first, not the sorted first
		{"gone", ContactsMode::internalContacts, "z"},
		{"b", ContactsMode::internalContacts, "z"},
		{"a", ContactsMode::macOS, "b"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(keptSelection(c.selected, contacts, c.mode), c.expected) << c.selected.value_or("none");
	// Nothing to fall back on: the old id is dropped and not kept pointing at a missing contact.
	EXPECT_EQ(keptSelection("a", {}, ContactsMode::all), std::nullopt);
}

TEST(ContactsWindowRules, CallTargetInitialsAndRowDetail)
{
	// SIP addresses are tried first, then numbers, and blank ones are skipped. Here both addresses
	// and the first number are blank, which leaves the second number.
	const auto blankUris = person("x", "X", ContactSourceKind::internalContacts, {" ", " 100 "}, {"  ", "\n"});
	EXPECT_EQ(primaryCallTarget(blankUris), " 100 "); // as stored
	// With both present the SIP address wins over the number.
	EXPECT_EQ(primaryCallTarget(person("y", "Y", ContactSourceKind::internalContacts, {"1"}, {"sip:y@pbx"})),
		"sip:y@pbx");
	EXPECT_EQ(primaryCallTarget(person("n", "N")), std::nullopt);
	EXPECT_EQ(contactRowDetail(person("n", "N")), std::nullopt);
	// The organisation comes before the call target on the second line, although the number could
	// be called.
	EXPECT_EQ(contactRowDetail(person("o", "O", ContactSourceKind::internalContacts, {"1"}, {}, "Acme")), "Acme");
	EXPECT_EQ(contactRowDetail(person("o", "O", ContactSourceKind::internalContacts, {"1"}, {}, "")), "1");

	const struct {
		const char *name;
		const char *initials;
	} cases[] = {
		{"anna maria lopez", "AM"},
		{"  \n ", "#"},
		{"", "#"},
		{"e\u0301mile", "E\u0301"},
		{"\u00dfoo bar", "SSB"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(contactInitials(c.name), c.initials) << c.name;
}

TEST(ContactsWindowRules, PresenceChip)
{
	auto withPresence = person("p", "P");
	// The configuration is switched off here, yet the chips below are expected. What counts is
	// that the contact has one, not its enabled flag.
	withPresence.presence = ContactPresenceConfig{.enabled = false, .target = "sip:p@pbx"};
	using S = ContactPresenceState;
	// States are looked up by contact id, so p has one, while the empty map below leads to
	// Unknown.
	const std::map<std::string, S> states = {{"p", S::busy}};
	EXPECT_EQ(presenceChip(withPresence, states, true), (ChipLook{"Busy", Tone::danger, std::nullopt}));
	EXPECT_EQ(presenceChip(withPresence, {}, true), (ChipLook{"Unknown", Tone::neutral, std::nullopt}));
	// The last argument is the general switch: when false it hides the chip even though a state is
	// known.
	EXPECT_EQ(presenceChip(withPresence, states, false), std::nullopt);
	EXPECT_EQ(presenceChip(person("q", "Q"), states, true), std::nullopt);
	// The states not covered by the busy check above. Unavailable shares the danger tone with
	// busy, so the text has to tell them apart.
	const struct {
		S state;
		ChipLook chip;
	} cases[] = {
		{S::unavailable, {"Unavailable", Tone::danger, std::nullopt}},
		{S::available, {"Available", Tone::success, std::nullopt}},
		{S::ringing, {"Ringing", Tone::warning, std::nullopt}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(presenceChip(withPresence, {{"p", c.state}}, true), c.chip) << c.chip.text;
}

TEST(ContactEditorRules, LoadAndSaveNormaliseTheDraft)
{
	// Uses an account and an expiry that differ from the defaults, so the draft can be seen to
	// take them from the record.
	auto stored = person("p", "Pat", ContactSourceKind::internalContacts, {"100", "200"}, {"sip:p@pbx"});
	stored.presence = ContactPresenceConfig{
		.enabled = false, .target = "sip:p@pbx", .accountId = "line2", .expiresSeconds = 1200};
	const std::vector<ContactRecord> contacts = {stored, person("b", "Book", kBook)};

	// Loading spreads the record over text fields: the two numbers become one text with a line for
	// each, and the presence values get fields of their own.
	auto draft = loadContactDraft(contacts, "p");
	ASSERT_TRUE(draft);
	EXPECT_EQ(draft->phoneNumbersText, "100\n200");
	EXPECT_EQ(draft->presenceAccountSelection, "line2");
	EXPECT_EQ(draft->presenceExpiresSeconds, 1200);
	EXPECT_EQ(loadContactDraft(contacts, "b"), std::nullopt); // read-only
	EXPECT_EQ(loadContactDraft(contacts, "gone"), std::nullopt);
	EXPECT_EQ(loadContactDraft(contacts, std::nullopt), std::nullopt);
	// Without a presence configuration the draft still needs a number to show, and that is 600.
	EXPECT_EQ(loadContactDraft({person("n", "N")}, "n")->presenceExpiresSeconds, 600);

	const struct {
		const char *name;
		std::string phones;
		std::vector<std::string> expected;
	} lines[] = {
		{"trimmed, blanks dropped", "  100 \n\n 200 ", {"100", "200"}},
		{"CR LF", "1\r\n2\r3", {"1", "2", "3"}},
		{"Unicode breaks", "1\u20282\u20293\u00854", {"1", "2", "3", "4"}},
		{"duplicates stay", "5\n5", {"5", "5"}},
	};
	for (const auto &c : lines) {
		// A fresh copy for each row, so one row's text cannot reach the next.
		ContactDraft d = *draft;
		d.phoneNumbersText = c.phones;
		EXPECT_EQ(savedContact(d).phoneNumbers, c.expected) << c.name;
	}

	// Saving trims the target and brings the expiry into 60 to 3600, so 10 becomes 60 and 5000
	// becomes 3600. The loaded configuration was off and the saved one is on, because a target
	// that is not blank switches it on. A blank target removes the whole configuration, whatever
	// the other fields hold.
	const struct {
		const char *name;
		std::string target;
		std::int64_t expires;
		std::string account;
		std::optional<ContactPresenceConfig> expected;
	} presence[] = {
		{"clamped low, enabled", " sip:p@pbx ", 10, "",
			ContactPresenceConfig{
				true, "sip:p@pbx", std::nullopt, ContactPresenceConfig::EventPackage::presence, 60}},
		{"clamped high", "sip:p@pbx", 5000, "line2",
			ContactPresenceConfig{
				true, "sip:p@pbx", "line2", ContactPresenceConfig::EventPackage::presence, 3600}},
		{"blank target drops presence", " \n ", 600, "", std::nullopt},
	};
	for (const auto &c : presence) {
		ContactDraft d = *draft;
		d.presenceTargetText = c.target;
		d.presenceExpiresSeconds = c.expires;
		d.presenceAccountSelection = c.account;
		EXPECT_EQ(savedContact(d).presence, c.expected) << c.name;
	}
	// The organisation is trimmed in the same way, and a blank one becomes no organisation instead
	// of an empty text.
	EXPECT_EQ(editedOrganization("  Acme  "), "Acme");
	EXPECT_EQ(editedOrganization(" \n"), std::nullopt);
}

TEST(ContactEditorRules, PresenceSwitchKeepsTypedValues)
{
	// The typed values are in the draft while the record has no configuration yet, so what appears
	// in the record after the switch must come from these fields.
	ContactDraft d{.record = person("p", "P"), .presenceTargetText = " sip:t@pbx", .presenceExpiresSeconds = 30};
	setDraftPresence(d, true);
	ASSERT_TRUE(d.record.presence);
	EXPECT_EQ(d.record.presence->target, " sip:t@pbx"); // not trimmed until saved
	// 30 is below the lowest expiry of 60 and is still taken over, since the range is applied on
	// saving and not by the switch.
	EXPECT_EQ(d.record.presence->expiresSeconds, 30);
	// Switching off removes the configuration from the record but not the typed text, so switching
	// on again can start from it.
	setDraftPresence(d, false);
	EXPECT_EQ(d.record.presence, std::nullopt);
	EXPECT_EQ(d.presenceTargetText, " sip:t@pbx");
	// A stored configuration that was off is only switched on.
	d.record.presence = ContactPresenceConfig{.enabled = false, .target = "sip:old@pbx"};
	setDraftPresence(d, true);
	// The typed text still differs at this point, so the old target shows that an existing
	// configuration is not rebuilt from the fields.
	EXPECT_EQ(d.record.presence->target, "sip:old@pbx");
	EXPECT_TRUE(d.record.presence->enabled);
}

// The field keeps any typed number; the stepper starts from it brought into
// 60 to 3600 and stops at the ends.
TEST(ContactEditorRules, ExpiryStepperStaysWithinItsRange)
{
	// A step is 60 seconds, and the start is brought into range before stepping: 10 becomes 60 and
	// then 120, 86400 becomes 3600 and then 3540. The result is limited as well, so 600 with 100
	// steps would reach 6600 and stops at 3600. Whether a step is possible is judged from the
	// typed value, so that row still allows both directions.
	const struct {
		std::int64_t typed;
		int steps;
		std::int64_t stepped;
		bool canUp, canDown;
	} cases[] = {
		{600, 1, 660, true, true},
		{600, -2, 480, true, true},
		{90, 1, 150, true, true}, // off the 60 grid: steps keep the offset
		{60, -1, 60, true, false},
		{3600, 1, 3600, false, true},
		{3600, -1, 3540, false, true},
		{10, 1, 120, true, false}, // below the range: from 60
		{0, -1, 60, true, false},
		{-5, 1, 120, true, false},
		{86400, -1, 3540, false, true}, // above: from 3600
		{86400, 1, 3600, false, true},
		{600, 100, 3600, true, true},
	};
	for (const auto &c : cases) {
		// The rows have no names, so the trace gives the input when one fails.
		SCOPED_TRACE(::testing::Message() << "typed " << c.typed << ", steps " << c.steps);
		EXPECT_EQ(steppedPresenceExpiry(c.typed, c.steps), c.stepped);
		EXPECT_EQ(presenceExpiryCanStep(c.typed, 1), c.canUp);
		EXPECT_EQ(presenceExpiryCanStep(c.typed, -1), c.canDown);
	}
}

TEST(ContactEditorRules, PresenceAccountPicker)
{
	const auto line = [](std::string id, std::string name, std::string domain) {
		SipAccount a;
		a.id = std::move(id);
		a.name = std::move(name);
		a.domain = std::move(domain);
		a.username = "u";
		a.enabled = true;
		return a;
	};
	const std::vector<SipAccount> one = {line("l1", "Work", "pbx.example")};
	const std::vector<SipAccount> two = {line("l1", "Work", "pbx.example"), line("l2", "Home", "home.example")};
	ContactDraft d{.record = person("p", "P")};
	// Two accounts would be worth a choice, but without a presence configuration there is nothing
	// to choose an account for.
	EXPECT_EQ(presenceAccountItems(d, two), std::nullopt); // no configuration
	d.record.presence = ContactPresenceConfig{.target = "sip:p@pbx"};
	// With one account and no selection, the default and that account are the same choice, so no
	// picker is shown.
	EXPECT_EQ(presenceAccountItems(d, one), std::nullopt);
	// The default entry comes first with an empty id. The accounts follow in their given order,
	// with the domain in brackets to tell similar names apart.
	EXPECT_EQ(presenceAccountItems(d, two), (std::vector<PresenceAccountItem>{{"Default (selected account)", ""},
							{"Work (pbx.example)", "l1"}, {"Home (home.example)", "l2"}}));
	// A selected account that no longer exists brings the picker back even with a single account.
	// The extra entry keeps the stored id visible, so the user can see it and choose another.
	d.presenceAccountSelection = "gone";
	EXPECT_EQ(presenceAccountItems(d, one), (std::vector<PresenceAccountItem>{{"Default (selected account)", ""},
							{"Work (pbx.example)", "l1"}, {"Missing account", "gone"}}));
	EXPECT_EQ(presenceNote(false), "Enable the global presence toggle in Settings > Contacts to use presence.");
}

TEST(ContactsPaneRules, AccessChip)
{
	using A = MacOSContactsAccessState;
	// Each access state has its own text and its own tone, and none of them carries a symbol.
	const struct {
		A access;
		ChipLook chip;
	} cases[] = {
		{A::notDetermined, {"Not requested", Tone::neutral, std::nullopt}},
		{A::restricted, {"Restricted", Tone::warning, std::nullopt}},
		{A::denied, {"Denied", Tone::danger, std::nullopt}},
		{A::authorized, {"Allowed", Tone::success, std::nullopt}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(contactsAccessChip(c.access), c.chip) << c.chip.text;
}

} // namespace
} // namespace rovuzo
