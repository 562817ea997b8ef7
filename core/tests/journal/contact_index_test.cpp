/*
 * Checks how contacts are found for a call, in two layers. The first tests feed text to the static
 * normalising functions and compare the resulting key, or nullopt when the text yields none. The
 * later ones build a ContactIndex from records and query it, through resolve, through its three
 * key tables, or by id. Most share one fixture whose record order matters, because a key stays
 * with the first contact that produced it while an id keeps its last record. resolve tries the
 * caller number first, then reads the remote address as a number, as user and host, and finally as
 * a canonical URI.
 */
#include <rovuzo/core/journal/contact_index.h>
#include <rovuzo/core/journal/phone_key.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace rovuzo {
namespace {

using Opt = std::optional<std::string>;

// Digits are kept and other characters dropped, except a plus that comes first once the ends are
// trimmed. So "++49" keeps one plus and gives "+49", while "a+1" gives "1" because a letter stands
// before the plus. Input that leaves no digit gives nullopt, not an empty key, even if a plus was
// there.
TEST(ContactIndexNormalisation, PhoneKeys)
{
	// The malformed-byte row splits its literal on purpose: a hex escape takes in every hex digit
	// that follows, so "\xFF12" would be read as one escape instead of a byte followed by "12".
	const struct {
		const char *input;
		Opt expected;
	} cases[] = {
		{"+1 (555) 010-9999", "+15550109999"},
		{"00 49 30 1234", "0049301234"},
		{"12+34", "1234"},
		{"++49", "+49"},
		{"ext. 12", "12"},
		{"555.0100/7", "55501007"},
		{"  +49 30  ", "+4930"},            // the plus counts once the blanks are trimmed
		{"\u00A0\u2003+1\u2028\r\n", "+1"}, // separators and line breaks trimmed
		{"\t+49", "49"},                    // a tab is not trimmed, so the plus is not first
		{"a+1", "1"},
		{"\u0661\u0662\u0663", "\u0661\u0662\u0663"}, // Arabic-Indic digits kept as they are
		{"\uFF11\uFF12", "\uFF11\uFF12"},             // fullwidth digits too
		{"\u00B2\u00B3", std::nullopt},               // superscripts are not decimal digits
		{"\xFF"
		 "12\xC3",
			"12"}, // malformed bytes dropped
		{"+", std::nullopt},
		{" + ", std::nullopt},
		{"", std::nullopt},
		{"   ", std::nullopt},
		{"abc", std::nullopt},
	};
	// EXPECT rather than ASSERT lets the loop go on after a failing row, so one run reports every
	// wrong input.
	for (const auto &c : cases)
		EXPECT_EQ(ContactIndex::normalizePhoneKey(c.input), c.expected) << c.input;
}

// The blanks are trimmed, a leading "<" is removed together with everything from its ">" on, the
// inside is trimmed again, and the whole text is lower-cased. Port, parameters and headers stay,
// so two URIs differing only in transport have different canonical forms. The scheme must then be
// in front, which is why a display name before the bracket gives nullopt.
TEST(ContactIndexNormalisation, CanonicalSipUris)
{
	const struct {
		const char *input;
		Opt expected;
	} cases[] = {
		{" <SIP:Alice@PBX;transport=TCP> ", "sip:alice@pbx;transport=tcp"},
		{"sips:Bob@Example.COM:5061?Subject=Hi", "sips:bob@example.com:5061?subject=hi"},
		{"< sip:alice@pbx >", "sip:alice@pbx"}, // trimmed again inside the brackets
		{"<sip:alice@pbx>;tag=1", "sip:alice@pbx"},
		{"<sip:alice@pbx", std::nullopt},             // no ">": the "<" stays in front
		{"sip:\u00C4LICE@pbx", "sip:\u00E4lice@pbx"}, // Unicode lower-casing
		{"sip:\u0130@pbx", "sip:i\u0307@pbx"},        // full mapping, not the simple one
		{"sip:", "sip:"},
		{"tel:+15550100", std::nullopt},
		{"Alice <sip:alice@pbx>", std::nullopt},
		{"sipx:alice@pbx", std::nullopt},
		{"\tsip:alice@pbx", std::nullopt}, // a tab is not trimmed
		{"alice@pbx", std::nullopt},
		{"<>", std::nullopt},
		{"", std::nullopt},
		{" \n", std::nullopt},
	};
	for (const auto &c : cases)
		EXPECT_EQ(ContactIndex::canonicalizeSIPURI(c.input), c.expected) << c.input;
}

// Unlike the canonical form, the user part keeps its letter case. It ends at the first password,
// parameter or header mark, so "sip:eve:secret@pbx" gives "eve". Without an "@" the host takes its
// place: "sip:pbx:5060" gives "pbx", and this is how a numeric host can later be read as a number.
TEST(ContactIndexNormalisation, SipUserParts)
{
	const struct {
		const char *input;
		Opt expected;
	} cases[] = {
		{"sip:Alice@pbx", "Alice"},
		{"sips:+15550100@pbx;user=phone", "+15550100"},
		{"SIP:Carol@pbx", "Carol"},
		{"  <sip:dave@pbx>  ", "dave"},
		{"sip:pbx", "pbx"},
		{"sip:pbx:5060", "pbx"},
		{"sip:10.0.0.1", "10.0.0.1"},
		{"sip:eve:secret@pbx", "eve"},
		{"sip:frank;x=1@pbx", "frank"},
		{"sip:grace?h=1", "grace"},
		{"sip: heidi @pbx", "heidi"}, // trimmed after cutting
		{"sip:\u00C4lice@pbx", "\u00C4lice"},
		{"sip:a\xFF@pbx", "a\uFFFD"},       // malformed byte repaired
		{"< sip:alice@pbx>", std::nullopt}, // the text inside the brackets starts with a blank
		{"sip:@pbx", std::nullopt},
		{"sip:", std::nullopt},
		{"tel:+15550100", std::nullopt},
		{"Alice <sip:alice@pbx>", std::nullopt},
		{"alice", std::nullopt},
		{"", std::nullopt},
	};
	for (const auto &c : cases)
		EXPECT_EQ(ContactIndex::extractSIPUserPart(c.input), c.expected) << c.input;
}

// The key is the lower-cased user and host; password, port, parameters and headers are cut off.
// For "sip:+1555;phone-context=x@pbx;user=phone" that means cutting on both sides of the "@",
// leaving "+1555@pbx". Colons inside an IPv6 bracket belong to the host and don't start a port.
// With an "@" present, both sides must be non-empty, otherwise there is no key.
TEST(ContactIndexNormalisation, SipAddressKeys)
{
	const struct {
		const char *input;
		Opt expected;
	} cases[] = {
		{"sip:Alice@PBX", "alice@pbx"},
		{"  <sips:Bob@Example.org:5061;transport=tls>  ", "bob@example.org"},
		{"sip:eve:secret@pbx", "eve@pbx"},
		{"sip:+1555;phone-context=x@pbx;user=phone", "+1555@pbx"},
		{"sip:carol@[2001:DB8::1]:5060", "carol@[2001:db8::1]"},
		{"sip:dave@pbx?from=x@y", "dave@pbx"},
		{"sip:bob@@xy", "bob@@xy"}, // never the same key as bob@xy
		{"sip:pbx:5060", "pbx"},
		{"sip:@pbx", std::nullopt},
		{"sip:bob@", std::nullopt},
		{"tel:+15550100", std::nullopt},
		{"bob@pbx", std::nullopt},
	};
	for (const auto &c : cases)
		EXPECT_EQ(ContactIndex::sipAddressKey(c.input), c.expected) << c.input;
}

// A user part, bare text or tel: number is a number only when it looks like one.
TEST(ContactIndexNormalisation, AddressesReadAsNumbers)
{
	// This is stricter than normalizePhoneKey, which drops what it can't use: "12+34" is "1234"
	// there but nullopt here. One foreign character rejects the whole text, and at least three
	// digits are needed. Digits are counted, not characters, so "1-2" is too short although it has
	// three characters.
	const struct {
		const char *input;
		Opt expected;
	} cases[] = {
		{"123", "123"},
		{" +1 555 ", "+1555"},
		{"+49 (30) 123-4/5", "+493012345"},
		{"555.0100", "5550100"},
		{"10.0.0.1", "10001"},
		{"\u0661\u0662\u0663", "\u0661\u0662\u0663"}, // digits of other scripts count
		{"alice2", std::nullopt},                     // a name with a digit is a name
		{"2", std::nullopt},                          // too short
		{"12", std::nullopt},
		{"1-2", std::nullopt},
		{"12+34", std::nullopt}, // a plus only in front
		{"++493", std::nullopt},
		{"555_0100", std::nullopt},
		{"5550100\u0301", std::nullopt}, // a combining mark is not a phone character
		{"\t555", std::nullopt},         // a tab is neither trimmed nor a separator
		{"+", std::nullopt},
		{"", std::nullopt},
	};
	for (const auto &c : cases)
		EXPECT_EQ(phoneKeyOfAddress(c.input), c.expected) << c.input;
}

// Builds an internal contact; a test that needs another source changes the field afterwards. The
// arguments are taken by value and moved into the record.
ContactRecord contact(
	std::string id, std::vector<std::string> numbers, std::vector<std::string> uris, std::string name = {})
{
	// Designated initialisers must follow the order in which ContactRecord declares its members,
	// so reordering them here doesn't compile.
	return ContactRecord{.id = std::move(id),
		.source = ContactSourceKind::internalContacts,
		.displayName = std::move(name),
		.phoneNumbers = std::move(numbers),
		.sipURIs = std::move(uris)};
}

// Internal contacts first, then address-book ones, as the contacts store passes them.
std::vector<ContactRecord> fixtureContacts()
{
	// Shares its number with "alice", written differently: both become "+15550109999". As this
	// record comes later in the list, the number must keep finding "alice", and "ab-carol" is
	// reached through its numeric host instead.
	auto book = contact("ab-carol", {"+1 555 010 9999"}, {"sip:10.0.0.1"});
	book.source = ContactSourceKind::macOS;
	// Several records exist to catch one wrong match. The second number of "dave" has the key
	// "55512", which "tel:555;ext=12" would hit if parameter digits joined the number. "digits"
	// would answer to caller "2" if any digit in a user name counted. "grace" has a blank inside
	// the brackets, so it has no user part and no address key, only a canonical URI. "dup" appears
	// twice, with different numbers, URIs and names. Changing the order or these values alters
	// what the tests below prove.
	return {
		contact("alice", {"+1 (555) 010-9999"},
			{"sip:Alice@pbx", "<SIPS:Alice.Work@Corp.example;transport=TLS>"}),
		contact("bob", {"4930123"}, {}),
		contact("digits", {}, {"sip:alice2@pbx"}),
		contact("ext", {}, {"sip:12@pbx"}),
		contact("dave", {"555-0100", "555 12"}, {}),
		contact("arabic", {"\u0660\u0661\u0662\u0663\u0664"}, {}),
		contact("eve", {}, {"sip:eve@pbx;transport=tcp"}),
		contact("frank-a", {}, {"sip:frank@a.example"}),
		contact("frank-b", {}, {"sip:frank@b.example"}),
		contact("grace", {}, {"< sip:grace@pbx>"}),
		contact("dup", {"111"}, {"sip:olddup@pbx"}, "old"),
		std::move(book),
		contact("dup", {"222"}, {"sip:newdup@pbx"}, "new"),
	};
}

// Each row gives the remote address and the caller number separately, since a caller number that
// matches wins over the remote address. With "sip:eve@pbx" and "+15550109999" the result is
// "alice"; with "999999" nothing matches the number and the URI finds "eve".
TEST(ContactIndexResolve, FindsTheContactOfACall)
{
	const ContactIndex index(fixtureContacts());
	// nullopt means the call carries no such value, which is kept apart from an empty string; both
	// kinds of row must end without a contact when nothing else matches. The views point at string
	// literals, so they stay valid throughout the test.
	const struct {
		const char *name;
		std::optional<std::string_view> remote;
		std::optional<std::string_view> caller;
		Opt expectedId;
	} cases[] = {
		// Caller number, with the plus toggle.
		{"caller without plus finds stored +key", std::nullopt, "15550109999", "alice"},
		{"caller with plus", std::nullopt, "+1 555 010 9999", "alice"},
		{"caller +key finds stored key without plus", std::nullopt, "+4930123", "bob"},
		{"caller plain", std::nullopt, "4930123", "bob"},
		{"caller beats remote URI", "sip:eve@pbx", "+15550109999", "alice"},
		{"unknown caller falls through to URI", "sip:eve@pbx", "999999", "eve"},
		{"caller without key falls through", "sip:eve@pbx", "anonymous", "eve"},
		{"Arabic-Indic caller", std::nullopt, "\u0660\u0661\u0662\u0663\u0664", "arabic"},
		{"ASCII digits do not match Arabic-Indic ones", std::nullopt, "01234", std::nullopt},
		// tel: and bare numbers.
		{"tel upper-case scheme", "TEL:555-0100", std::nullopt, "dave"},
		{"tel parameters are cut off", "tel:555-0100;ext=12", std::nullopt, "dave"},
		{"tel parameter digits never join the number", "tel:555;ext=12", std::nullopt, std::nullopt},
		{"tel header cut off", "tel:+4930123?x=1", std::nullopt, "bob"},
		{"tel with letters is no number", "tel:bob4930123", std::nullopt, std::nullopt},
		{"tel plus toggle", " tel:+4930123 ", std::nullopt, "bob"},
		{"tel without a key", "tel:", std::nullopt, std::nullopt},
		{"bare number", "  +4930123  ", std::nullopt, "bob"},
		{"bare number with punctuation", "(555) 0100", std::nullopt, "dave"},
		{"letters stop the bare-number attempt", "alice", std::nullopt, std::nullopt},
		{"other scheme is not a number", "callto:5550100", std::nullopt, std::nullopt},
		{"a mark counts as a letter", "5550100\u0301", std::nullopt, std::nullopt},
		// User part.
		// The whole address: user and host, without port or parameters.
		{"address case-insensitive", "sip:ALICE@PBX", std::nullopt, "alice"},
		{"the user part alone names nobody", "sip:alice@elsewhere", std::nullopt, std::nullopt},
		{"a doubled @ names nobody", "sip:alice@@pbx", std::nullopt, std::nullopt},
		{"address with port and parameters", "sip:alice@pbx:5070;transport=udp", std::nullopt, "alice"},
		{"address with a password", "sip:alice:secret@pbx", std::nullopt, "alice"},
		{"bracketed URI", " <sip:Alice@pbx> ", std::nullopt, "alice"},
		{"user part with dot", "sip:alice.work@corp.example", std::nullopt, "alice"},
		{"user part with dot elsewhere", "sip:alice.work@other", std::nullopt, std::nullopt},
		{"numeric user part", "sip:+15550109999@pbx;user=phone", std::nullopt, "alice"},
		{"numeric user part over sips", "sips:15550109999@pbx", std::nullopt, "alice"},
		{"a user name ending in a digit is no number", "sip:bob2@other", std::nullopt, std::nullopt},
		{"a user name with a digit is found by address", "sip:ALICE2@pbx", std::nullopt, "digits"},
		{"caller 2 never finds sip:alice2", std::nullopt, "2", std::nullopt},
		{"short numeric user part is a name", "sip:12@pbx", std::nullopt, "ext"},
		{"a short numeric name elsewhere", "sip:12@other", std::nullopt, std::nullopt},
		{"short caller number never finds a user name", std::nullopt, "12", std::nullopt},
		{"numeric host", "sip:10.0.0.1", std::nullopt, "ab-carol"},
		{"numeric host with port", "sip:10.0.0.1:5060", std::nullopt, "ab-carol"},
		{"the same user at two hosts", "sip:frank@b.example", std::nullopt, "frank-b"},
		{"the same user at the first host", "sip:frank@a.example", std::nullopt, "frank-a"},
		// Canonical URI.
		{"canonical URI when there is no user part", "< sip:grace@pbx>", std::nullopt, "grace"},
		{"canonical URI ignores letter case", "SIP:Grace@PBX", std::nullopt, "grace"},
		{"canonical URI keeps parameters", "sip:grace@pbx;transport=udp", std::nullopt, std::nullopt},
		{"display name in front", "Alice <sip:alice@pbx>", std::nullopt, std::nullopt},
		// Nothing to go on.
		{"neither", std::nullopt, std::nullopt, std::nullopt},
		{"empty remote", "", std::nullopt, std::nullopt},
		{"unknown URI", "sip:mallory@pbx", "", std::nullopt},
	};
	for (const auto &c : cases) {
		// The plus toggle works in both directions. "15550109999" finds "alice" because the index
		// also stores her +key without the plus, and "+4930123" finds "bob" because the lookup
		// tries again without it.
		const auto found = index.resolve(c.remote, c.caller);
		// Only the id is compared, wrapped in an optional so that finding nobody can be checked
		// against nullopt in the same expression.
		EXPECT_EQ(found ? Opt(found->id) : std::nullopt, c.expectedId) << c.name;
	}
}

TEST(ContactIndexResolve, CanonicalUriIsTriedLast)
{
	// The address (user and host) is tried before the canonical URI; the same
	// user name at another host names nobody.
	const ContactIndex index({contact("g1", {}, {"< sip:grace@pbx>"}), contact("g2", {}, {"sip:grace@other"}),
		contact("h1", {}, {"sip:heidi@pbx;transport=tcp"}), contact("h2", {}, {"sip:heidi@pbx"})});
	// The address key "grace@pbx" is in no table entry: "g1" has none because of the blank in its
	// brackets, and "g2" has "grace@other". The lookup therefore goes on to the canonical URI,
	// where "g1" stands as "sip:grace@pbx".
	EXPECT_EQ(index.resolve("sip:grace@pbx", std::nullopt)->id, "g1");
	EXPECT_EQ(index.resolve("< sip:grace@pbx>", std::nullopt)->id, "g1");
	// The parameter stays in the canonical form, so it doesn't equal the stored "sip:grace@pbx",
	// and the address key isn't stored either.
	EXPECT_EQ(index.resolve("<sip:grace@pbx;transport=udp>", std::nullopt), std::nullopt);
	EXPECT_EQ(index.resolve("sip:grace@third", std::nullopt), std::nullopt);
	// The canonical URI of "h2" matches exactly, but "h1" already owns the address key
	// "heidi@pbx", as parameters are cut from it, and the address is tried first.
	EXPECT_EQ(index.resolve("sip:heidi@pbx", std::nullopt)->id, "h1") << "the first contact keeps the address";
}

// Looks into the tables directly, because resolve could hide a missing or surplus key by finding
// the contact another way.
TEST(ContactIndexBuild, FirstProducerKeepsAKeyLastRecordKeepsAnId)
{
	const ContactIndex index(fixtureContacts());
	// Uses find, so a missing key becomes nullopt and can be an expected result.
	const auto idOf = [](const ContactIndex::Table<std::string> &table, const std::string &key) -> Opt {
		const auto it = table.find(key);
		return it == table.end() ? std::nullopt : Opt(it->second);
	};
	const struct {
		const char *name;
		const ContactIndex::Table<std::string> &table;
		const char *key;
		Opt expectedId;
	} cases[] = {
		{"+key", index.phoneKeyToContactId(), "+15550109999", "alice"},
		{"+key also without plus", index.phoneKeyToContactId(), "15550109999", "alice"},
		{"key without plus stored as is", index.phoneKeyToContactId(), "4930123", "bob"},
		{"no plus added at build", index.phoneKeyToContactId(), "+4930123", std::nullopt},
		{"no number from a user name's digit", index.phoneKeyToContactId(), "2", std::nullopt},
		{"numeric host", index.phoneKeyToContactId(), "10001", "ab-carol"},
		{"old duplicate's number", index.phoneKeyToContactId(), "111", "dup"},
		{"address lower-cased", index.addressKeyToContactId(), "alice@pbx", "alice"},
		{"address as written", index.addressKeyToContactId(), "Alice@pbx", std::nullopt},
		{"no key for the user alone", index.addressKeyToContactId(), "alice", std::nullopt},
		{"address with digit", index.addressKeyToContactId(), "alice2@pbx", "digits"},
		{"address without parameters", index.addressKeyToContactId(), "alice.work@corp.example", "alice"},
		{"one user at two hosts", index.addressKeyToContactId(), "frank@b.example", "frank-b"},
		{"numeric host", index.addressKeyToContactId(), "10.0.0.1", std::nullopt},
		{"no address from blank in brackets", index.addressKeyToContactId(), "grace@pbx", std::nullopt},
		{"canonical", index.canonicalURIToContactId(), "sips:alice.work@corp.example;transport=tls", "alice"},
		{"canonical with parameters", index.canonicalURIToContactId(), "sip:eve@pbx;transport=tcp", "eve"},
		{"canonical from brackets", index.canonicalURIToContactId(), "sip:grace@pbx", "grace"},
		{"second frank's canonical", index.canonicalURIToContactId(), "sip:frank@b.example", "frank-b"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(idOf(c.table, c.key), c.expectedId) << c.name;

	// Every stored id is a contact.
	for (const auto *table :
		{&index.phoneKeyToContactId(), &index.addressKeyToContactId(), &index.canonicalURIToContactId()})
		for (const auto &[key, id] : *table)
			EXPECT_TRUE(index.contact(id).has_value()) << key;
}

// Keys of both "dup" records stay in the tables and lead to the same id, while the record behind
// that id is the later one. Calling "111" therefore returns a contact whose only number is "222".
TEST(ContactIndexBuild, DuplicateIdsResolveToTheLaterRecord)
{
	const ContactIndex index(fixtureContacts());
	// A null pointer stands for an absent value, and each row sets exactly one of the two.
	const struct {
		const char *remote;
		const char *caller;
	} cases[] = {
		{nullptr, "111"},
		{nullptr, "222"},
		{"sip:olddup@pbx", nullptr},
		{"sip:newdup@pbx", nullptr},
	};
	for (const auto &c : cases) {
		// The null check must come before the conversion, since a string_view can't be built from
		// a null pointer.
		const auto found = index.resolve(c.remote ? std::optional<std::string_view>(c.remote) : std::nullopt,
			c.caller ? std::optional<std::string_view>(c.caller) : std::nullopt);
		// ASSERT ends the test here when nothing was found, before the lines below dereference the
		// optional.
		ASSERT_TRUE(found.has_value()) << (c.remote ? c.remote : c.caller);
		EXPECT_EQ(found->displayName, "new") << (c.remote ? c.remote : c.caller);
		EXPECT_EQ(found->phoneNumbers, std::vector<std::string>{"222"});
	}
}

TEST(ContactIndexBuild, ShareANumberFirstContactWins)
{
	// "mine" claims both "+49301234" and "49301234", so the second number of "book" comes too
	// late. Its first number still works, because a leading "00" is kept as digits and not turned
	// into a plus, which makes "0049301234" a key of its own.
	const ContactIndex internalFirst(
		{contact("mine", {"+49 30 1234"}, {}), contact("book", {"0049301234", "+49301234"}, {})});
	EXPECT_EQ(internalFirst.resolve(std::nullopt, "+49301234")->id, "mine");
	EXPECT_EQ(internalFirst.resolve(std::nullopt, "49301234")->id, "mine");
	EXPECT_EQ(internalFirst.resolve(std::nullopt, "0049301234")->id, "book");

	// A number key claimed first by a SIP user part stays with that contact.
	const ContactIndex uriFirst({contact("uri", {}, {"sip:+15550100@pbx"}), contact("num", {"15550100"}, {})});
	// The user part "+15550100" reads as a number and is stored with and without its plus, so
	// "15550100" is already taken when the phone number of "num" is added.
	EXPECT_EQ(uriFirst.resolve(std::nullopt, "15550100")->id, "uri");
}

TEST(ContactIndexLookup, ByIdAndAll)
{
	// A default-constructed index and one built from no records must behave alike: each lookup
	// gives an empty result.
	const ContactIndex empty;
	const ContactIndex builtEmpty(std::vector<ContactRecord>{});
	for (const ContactIndex *index : {&empty, &builtEmpty}) {
		EXPECT_TRUE(index->all().empty());
		EXPECT_EQ(index->contact("alice"), std::nullopt);
		EXPECT_EQ(index->contact(""), std::nullopt);
		EXPECT_EQ(index->resolve("sip:alice@pbx", "+15550109999"), std::nullopt);
		EXPECT_EQ(index->resolve(std::nullopt, std::nullopt), std::nullopt);
	}

	// The list is kept in a variable so that the record returned by the index can be compared with
	// the one passed in, field values included.
	const auto contacts = fixtureContacts();
	const ContactIndex index(contacts);
	EXPECT_EQ(index.contact("alice"), contacts.front());
	// Ids are matched exactly, unlike addresses, which ignore letter case.
	EXPECT_EQ(index.contact("Alice"), std::nullopt);
	EXPECT_EQ(index.contact("dup")->displayName, "new");

	std::vector<std::string> ids;
	for (const auto &r : index.all())
		ids.push_back(r.id);
	// Sorting keeps the test independent of the order in which all() yields records. Thirteen go
	// in and twelve come out, as "dup" counts once.
	std::sort(ids.begin(), ids.end());
	EXPECT_EQ(ids, (std::vector<std::string>{"ab-carol", "alice", "arabic", "bob", "dave", "digits", "dup", "eve",
			       "ext", "frank-a", "frank-b", "grace"}));

	// Copies are independent values.
	ContactIndex copy = index;
	// Replacing the contents of the copy must leave the source untouched: the index still finds
	// "alice", and the copy no longer knows her number.
	copy = ContactIndex({contact("other", {"1"}, {})});
	EXPECT_EQ(index.resolve(std::nullopt, "15550109999")->id, "alice");
	EXPECT_EQ(copy.resolve(std::nullopt, "15550109999"), std::nullopt);
}

} // namespace
} // namespace rovuzo
