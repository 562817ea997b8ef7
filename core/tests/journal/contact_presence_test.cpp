/*
 * Checks how presence states, contact records and their presence settings turn into text and JSON,
 * and how strictly they are read back. Two builders supply a fully populated configuration and the
 * record that holds it; later tests compare against them, serialise them or alter one member at a
 * time. Most tests run a table of cases in a loop and add the input or case name to the failure
 * message. Values are built afresh in each test, so the tests can run in any order.
 */
#include <rovuzo/core/journal/contact_presence.h>

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

// Codes 0 to 4 follow the order of the states. Codes outside that range, such as 5 and -1, fall
// back to unknown, which is also the meaning of 0, so a caller cannot tell the two apart from the
// result.
TEST(ContactPresenceState, EngineCodesMapInCaseOrder)
{
	const struct {
		int code;
		ContactPresenceState expected;
	} cases[] = {
		{0, ContactPresenceState::unknown},
		{1, ContactPresenceState::unavailable},
		{2, ContactPresenceState::available},
		{3, ContactPresenceState::ringing},
		{4, ContactPresenceState::busy},
		{5, ContactPresenceState::unknown},
		{-1, ContactPresenceState::unknown},
	};
	for (const auto &c : cases)
		EXPECT_EQ(contactPresenceStateFromEngineCode(c.code), c.expected) << c.code;
}

// The loop takes its states from kContactPresenceStates, so a state added to that list is covered
// here without an edit. Each value goes through real JSON text, not just an in-memory Json object.
TEST(ContactPresenceState, JsonRoundTripsEveryCase)
{
	for (ContactPresenceState s : kContactPresenceStates.cases()) {
		const Json j = toJson(s);
		// ASSERT ends the test here, because the next line extracts a string and needs the value
		// to be one.
		ASSERT_TRUE(j.is_string());
		EXPECT_EQ(j.get<std::string>(), rawValue(s));
		EXPECT_EQ(contactPresenceStateFromJson(json::parse(json::dump(j))), s);
	}
	// A round trip would still pass if writer and reader shared a wrong spelling, so one literal
	// is pinned as well.
	EXPECT_EQ(json::dump(toJson(ContactPresenceState::available)), "\"available\"");
}

TEST(ContactPresenceState, RejectsUnknownOrMistypedValues)
{
	// The raw lookup reports a mismatch with an empty optional, while the JSON readers below throw
	// JsonDecodeError for the same text.
	EXPECT_EQ(contactPresenceStateFromRaw("Busy"), std::nullopt);
	EXPECT_THROW(contactPresenceStateFromJson(Json("Busy")), JsonDecodeError);
	// 2 is a valid engine code for available, but JSON accepts only the text form, so the number
	// is refused.
	EXPECT_THROW(contactPresenceStateFromJson(Json(2)), JsonDecodeError);
	EXPECT_THROW(contactPresenceStateFromJson(Json()), JsonDecodeError);
}

} // namespace
} // namespace rovuzo

namespace rovuzo {
namespace {

// Every member is set, including the optional accountId, so tests can remove or change any of
// them. The same values appear literally in the expected JSON of the full record case and must be
// changed together with it.
ContactPresenceConfig samplePresence()
{
	return ContactPresenceConfig{.enabled = true,
		.target = "sip:alice@pbx",
		.accountId = "line-1",
		.eventPackage = ContactPresenceConfig::EventPackage::presence,
		.expiresSeconds = 3600};
}

// The equality test relies on this shape: it swaps two phone numbers, drops the last one and
// writes through the presence optional, so there must be two numbers and a presence.
ContactRecord sampleRecord()
{
	return ContactRecord{.id = "c1",
		.source = ContactSourceKind::internalContacts,
		.displayName = "Alice",
		.organization = "Acme",
		.phoneNumbers = {"+1 555 0100", "0049 30 1234"},
		.sipURIs = {"sip:alice@pbx"},
		.presence = samplePresence()};
}

// The stored text differs from the enumerator names: macOS is written "macos" and internalContacts
// is written "internal". Feeding the enumerator names back in must therefore fail, as must any
// other capitalisation.
TEST(ContactEnumerations, RawValuesAreExactAndCaseSensitive)
{
	const struct {
		std::string_view raw;
		std::optional<ContactSourceKind> expected;
	} sources[] = {
		{"internal", ContactSourceKind::internalContacts},
		{"macos", ContactSourceKind::macOS},
		{"Internal", std::nullopt},
		{"macOS", std::nullopt},
		{"internalContacts", std::nullopt},
		{"", std::nullopt},
	};
	for (const auto &c : sources)
		EXPECT_EQ(contactSourceKindFromRaw(c.raw), c.expected) << c.raw;

	const struct {
		std::string_view raw;
		std::optional<ContactPresenceConfig::EventPackage> expected;
	} packages[] = {
		{"presence", ContactPresenceConfig::EventPackage::presence},
		{"dialog", ContactPresenceConfig::EventPackage::dialog},
		{"Dialog", std::nullopt},
		{"presence.winfo", std::nullopt},
	};
	for (const auto &c : packages)
		EXPECT_EQ(contactEventPackageFromRaw(c.raw), c.expected) << c.raw;

	// The opposite direction, from enumerator to text and JSON, is pinned with literals so that
	// stored data stays readable.
	EXPECT_EQ(rawValue(ContactSourceKind::macOS), "macos");
	EXPECT_EQ(rawValue(ContactSourceKind::internalContacts), "internal");
	EXPECT_EQ(rawValue(ContactPresenceConfig::EventPackage::dialog), "dialog");
	EXPECT_EQ(json::dump(toJson(ContactSourceKind::macOS)), "\"macos\"");
	EXPECT_EQ(json::dump(toJson(ContactPresenceConfig::EventPackage::presence)), "\"presence\"");
	EXPECT_EQ(contactSourceKindFromJson(Json("internal")), ContactSourceKind::internalContacts);
	EXPECT_THROW(contactSourceKindFromJson(Json("Internal")), JsonDecodeError);
	EXPECT_THROW(contactEventPackageFromJson(Json(1)), JsonDecodeError);
}

// The whole output text is compared, so member order counts: keys come out alphabetically. Empty
// lists are written as [], while an absent organization, presence or accountId leaves its key out
// instead of writing null.
TEST(ContactRecordJson, WritesExactMembers)
{
	// The last case sets no source and expects "internal", which pins the default of a new record.
	// Its expiry of -5 is written and read back unchanged, so no range check applies at this
	// level.
	const struct {
		const char *name;
		ContactRecord record;
		const char *expected;
	} cases[] = {
		{"full record", sampleRecord(),
			R"({"displayName":"Alice","id":"c1","organization":"Acme","phoneNumbers":["+1 555 0100","0049 30 1234"],)"
			R"("presence":{"accountId":"line-1","enabled":true,"eventPackage":"presence","expiresSeconds":3600,)"
			R"("target":"sip:alice@pbx"},"sipURIs":["sip:alice@pbx"],"source":"internal"})"},
		{"no organisation, presence or lists",
			ContactRecord{.id = "ab-7", .source = ContactSourceKind::macOS, .displayName = "Bob"},
			R"({"displayName":"Bob","id":"ab-7","phoneNumbers":[],"sipURIs":[],"source":"macos"})"},
		{"presence without account",
			ContactRecord{.id = "c2",
				.displayName = "Carol",
				.sipURIs = {"sips:carol@pbx"},
				.presence = ContactPresenceConfig{.enabled = false,
					.target = "sips:carol@pbx",
					.eventPackage = ContactPresenceConfig::EventPackage::dialog,
					.expiresSeconds = -5}},
			R"({"displayName":"Carol","id":"c2","phoneNumbers":[],"presence":{"enabled":false,"eventPackage":"dialog",)"
			R"("expiresSeconds":-5,"target":"sips:carol@pbx"},"sipURIs":["sips:carol@pbx"],"source":"internal"})"},
	};
	for (const auto &c : cases) {
		const std::string text = json::dump(c.record.toJson());
		EXPECT_EQ(text, c.expected) << c.name;
		// Reading the text back must give an equal record, so a key that was left out has to
		// return as an empty optional.
		EXPECT_EQ(ContactRecord::fromJson(json::parse(text)), c.record) << c.name;
	}
}

// For the optional members, a missing key and an explicit null both give an empty optional. An
// empty string is a value of its own and stays present, and keys the reader does not know are
// skipped at both levels.
TEST(ContactRecordJson, ReadsOptionalMembersLeniently)
{
	const struct {
		const char *name;
		const char *text;
		ContactRecord expected;
	} cases[] = {
		{"optional members missing",
			R"({"id":"x","source":"macos","displayName":"X","phoneNumbers":[],"sipURIs":[]})",
			ContactRecord{.id = "x", .source = ContactSourceKind::macOS, .displayName = "X"}},
		{"optional members null",
			R"({"id":"x","source":"macos","displayName":"X","organization":null,"phoneNumbers":["1"],"sipURIs":[],"presence":null})",
			ContactRecord{.id = "x",
				.source = ContactSourceKind::macOS,
				.displayName = "X",
				.phoneNumbers = {"1"}}},
		{"unknown members ignored, accountId null",
			R"({"id":"x","source":"internal","displayName":"X","phoneNumbers":[],"sipURIs":["sip:x@h"],"emails":["a@b"],)"
			R"("presence":{"enabled":true,"target":"sip:x@h","accountId":null,"eventPackage":"dialog","expiresSeconds":60,"extra":1}})",
			ContactRecord{.id = "x",
				.displayName = "X",
				.sipURIs = {"sip:x@h"},
				.presence = ContactPresenceConfig{.enabled = true,
					.target = "sip:x@h",
					.eventPackage = ContactPresenceConfig::EventPackage::dialog,
					.expiresSeconds = 60}}},
		{"empty texts kept",
			R"({"id":"","source":"internal","displayName":"","organization":"","phoneNumbers":[""],"sipURIs":[]})",
			ContactRecord{.id = "", .displayName = "", .organization = "", .phoneNumbers = {""}}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(ContactRecord::fromJson(json::parse(c.text)), c.expected) << c.name;
}

TEST(ContactRecordJson, RejectsMissingOrMistypedMembers)
{
	// Holds the required members only, so each case below breaks exactly one thing in otherwise
	// valid input.
	const char *const base = R"({"id":"x","source":"internal","displayName":"X","phoneNumbers":[],"sipURIs":[]})";
	const struct {
		const char *name;
		const char *key;
		Json value; // null here means: remove the member
	} cases[] = {
		{"id missing", "id", nullptr},
		{"source missing", "source", nullptr},
		{"displayName missing", "displayName", nullptr},
		{"phoneNumbers missing", "phoneNumbers", nullptr},
		{"sipURIs missing", "sipURIs", nullptr},
		{"source capitalised", "source", "Internal"},
		{"source macOS", "source", "macOS"},
		{"source not a string", "source", 0},
		{"id a number", "id", 7},
		{"organization a number", "organization", 1},
		{"phoneNumbers a string", "phoneNumbers", "555"},
		{"phone number a number", "phoneNumbers", Json::array({"1", 2})},
		{"sipURIs with null element", "sipURIs", Json::array({nullptr})},
		{"presence an array", "presence", Json::array()},
		{"presence a string", "presence", "sip:x@h"},
	};
	for (const auto &c : cases) {
		// Parsed again for every case so that one case's change does not carry over into the next.
		Json j = json::parse(base);
		if (c.value.is_null())
			j.erase(c.key);
		else
			j[c.key] = c.value;
		EXPECT_THROW(ContactRecord::fromJson(j), JsonDecodeError) << c.name;
	}
	// The top-level value must itself be an object; an array or null is refused and does not yield
	// an empty record.
	EXPECT_THROW(ContactRecord::fromJson(Json::array()), JsonDecodeError);
	EXPECT_THROW(ContactRecord::fromJson(Json()), JsonDecodeError);
}

TEST(ContactPresenceConfigJson, RejectsMissingOrMistypedMembers)
{
	const Json good = samplePresence().toJson();
	// Values are not converted to fit: 1 is not taken as true, and 1.5 is not cut to 1.
	// 18446744073709551615 is 2^64 - 1, above the signed 64-bit maximum of 9223372036854775807,
	// and must be refused instead of wrapping to -1.
	const struct {
		const char *name;
		const char *key;
		Json value; // null: remove the member
	} cases[] = {
		{"enabled missing", "enabled", nullptr},
		{"target missing", "target", nullptr},
		{"eventPackage missing", "eventPackage", nullptr},
		{"expiresSeconds missing", "expiresSeconds", nullptr},
		{"enabled as number", "enabled", 1},
		{"enabled as string", "enabled", "true"},
		{"unknown package", "eventPackage", "message-summary"},
		{"package capitalised", "eventPackage", "Presence"},
		{"expiresSeconds fractional", "expiresSeconds", 1.5},
		{"expiresSeconds a string", "expiresSeconds", "3600"},
		{"expiresSeconds beyond int64", "expiresSeconds", 18446744073709551615ull},
		{"accountId a number", "accountId", 3},
	};
	for (const auto &c : cases) {
		Json j = good;
		if (c.value.is_null())
			j.erase(c.key);
		else
			j[c.key] = c.value;
		EXPECT_THROW(ContactPresenceConfig::fromJson(j), JsonDecodeError) << c.name;
		// The failure covers the record that holds the configuration.
		Json record = sampleRecord().toJson();
		// The rest of the record is valid, so the throw can come only from the nested object. A
		// broken presence is thus not treated as an absent one.
		record["presence"] = j;
		EXPECT_THROW(ContactRecord::fromJson(record), JsonDecodeError) << c.name;
	}
	// Confirms that the unmodified starting object decodes, so the failures above come from the
	// changes made to it.
	EXPECT_EQ(ContactPresenceConfig::fromJson(good), samplePresence());
}

// Each entry changes one aspect of a copy, and both equality and hash must notice. A new field in
// either struct needs an entry here, as nothing else would show that it was left out of the
// comparison.
TEST(ContactRecordValue, EqualityAndHashCoverEveryField)
{
	const ContactRecord base = sampleRecord();
	const struct {
		const char *name;
		void (*change)(ContactRecord &);
	} changes[] = {
		{"id", [](ContactRecord &r) { r.id = "c2"; }},
		{"source", [](ContactRecord &r) { r.source = ContactSourceKind::macOS; }},
		{"displayName", [](ContactRecord &r) { r.displayName = "alice"; }},
		{"organization absent", [](ContactRecord &r) { r.organization.reset(); }},
		{"organization empty", [](ContactRecord &r) { r.organization = ""; }},
		{"phone order", [](ContactRecord &r) { std::swap(r.phoneNumbers[0], r.phoneNumbers[1]); }},
		{"phone dropped", [](ContactRecord &r) { r.phoneNumbers.pop_back(); }},
		{"number moved to URIs",
			[](ContactRecord &r) {
				// Moves "0049 30 1234" from the end of one list to the front of the next. The
				// strings read in sequence stay the same and only the boundary between the lists
				// shifts, so a hash that merely chains the elements would miss it. The copy must
				// be made before pop_back destroys the source string.
				r.sipURIs.insert(r.sipURIs.begin(), r.phoneNumbers.back());
				r.phoneNumbers.pop_back();
			}},
		{"sipURIs", [](ContactRecord &r) { r.sipURIs[0] = "sip:Alice@pbx"; }},
		{"presence absent", [](ContactRecord &r) { r.presence.reset(); }},
		{"presence enabled", [](ContactRecord &r) { r.presence->enabled = false; }},
		{"presence target", [](ContactRecord &r) { r.presence->target = "sip:bob@pbx"; }},
		{"presence account absent", [](ContactRecord &r) { r.presence->accountId.reset(); }},
		{"presence account empty", [](ContactRecord &r) { r.presence->accountId = ""; }},
		{"presence package",
			[](ContactRecord &r) {
				r.presence->eventPackage = ContactPresenceConfig::EventPackage::dialog;
			}},
		{"presence expiry", [](ContactRecord &r) { r.presence->expiresSeconds = 3601; }},
	};
	const std::hash<ContactRecord> hash;
	EXPECT_EQ(sampleRecord(), base);
	// Two separately built equal records must hash alike, as unordered containers require.
	EXPECT_EQ(hash(sampleRecord()), hash(base));
	for (const auto &c : changes) {
		ContactRecord other = base;
		c.change(other);
		EXPECT_NE(other, base) << c.name;
		// Unequal values may collide in principle, so this holds for the chosen samples and is no
		// general promise of the hash.
		EXPECT_NE(hash(other), hash(base)) << c.name;
	}
	EXPECT_EQ(std::hash<ContactPresenceConfig>{}(samplePresence()),
		std::hash<ContactPresenceConfig>{}(samplePresence()));
}

} // namespace
} // namespace rovuzo
