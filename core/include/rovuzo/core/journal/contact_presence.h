// Contacts as the rest of the system sees them: the contact record, where it
// comes from, its presence subscription and the presence shown for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <rovuzo/core/support/json.h>

namespace rovuzo {

// ---- Presence shown for a contact -------------------------------------------

enum class ContactPresenceState { unknown, unavailable, available, ringing, busy };

// Cases in order; the raw values are the case names.
inline constexpr EnumCase<ContactPresenceState> kContactPresenceStateCases[] = {
	{ContactPresenceState::unknown, "unknown"},
	{ContactPresenceState::unavailable, "unavailable"},
	{ContactPresenceState::available, "available"},
	{ContactPresenceState::ringing, "ringing"},
	{ContactPresenceState::busy, "busy"},
};
inline constexpr EnumTable<ContactPresenceState> kContactPresenceStates{kContactPresenceStateCases};

std::string_view rawValue(ContactPresenceState state);                                 // the case name
std::optional<ContactPresenceState> contactPresenceStateFromRaw(std::string_view raw); // exact

// The engine's presence codes 0 to 4 in case order; any other code is unknown.
ContactPresenceState contactPresenceStateFromEngineCode(int code);

// JSON form: the raw value as a string. Decoding an unknown text or a
// non-string throws JsonDecodeError.
Json toJson(ContactPresenceState state);
ContactPresenceState contactPresenceStateFromJson(const Json &j);

// ---- Where a contact comes from ---------------------------------------------

enum class ContactSourceKind {
	internalContacts, // the application's own contacts file
	macOS,            // the system address book
};

inline constexpr EnumCase<ContactSourceKind> kContactSourceKindCases[] = {
	{ContactSourceKind::internalContacts, "internal"},
	{ContactSourceKind::macOS, "macos"},
};
inline constexpr EnumTable<ContactSourceKind> kContactSourceKinds{kContactSourceKindCases};

std::string_view rawValue(ContactSourceKind source);
std::optional<ContactSourceKind> contactSourceKindFromRaw(std::string_view raw); // exact

Json toJson(ContactSourceKind source);
ContactSourceKind contactSourceKindFromJson(const Json &j); // throws JsonDecodeError

// ---- Presence subscription of a contact -------------------------------------

struct ContactPresenceConfig {
	// The SIP event package subscribed to.
	enum class EventPackage { presence, dialog };

	bool enabled = false;
	std::string target{};                   // SIP URI to subscribe to
	std::optional<std::string> accountId{}; // line to subscribe from; absent lets the subscriber choose
	EventPackage eventPackage = EventPackage::presence;
	std::int64_t expiresSeconds = 0; // requested subscription lifetime

	bool operator==(const ContactPresenceConfig &) const = default;

	// Members "enabled", "target", "accountId", "eventPackage", "expiresSeconds";
	// "accountId" is left out when absent. Decoding requires every other member
	// (a missing or null "accountId" reads as absent), ignores unknown ones and
	// throws JsonDecodeError.
	Json toJson() const;
	static ContactPresenceConfig fromJson(const Json &j);
};

inline constexpr EnumCase<ContactPresenceConfig::EventPackage> kContactEventPackageCases[] = {
	{ContactPresenceConfig::EventPackage::presence, "presence"},
	{ContactPresenceConfig::EventPackage::dialog, "dialog"},
};
inline constexpr EnumTable<ContactPresenceConfig::EventPackage> kContactEventPackages{kContactEventPackageCases};

std::string_view rawValue(ContactPresenceConfig::EventPackage package);
std::optional<ContactPresenceConfig::EventPackage> contactEventPackageFromRaw(std::string_view raw); // exact

Json toJson(ContactPresenceConfig::EventPackage package);
ContactPresenceConfig::EventPackage contactEventPackageFromJson(const Json &j); // throws JsonDecodeError

// ---- One contact ------------------------------------------------------------

struct ContactRecord {
	std::string id{};
	ContactSourceKind source = ContactSourceKind::internalContacts;
	std::string displayName{};
	std::optional<std::string> organization{};
	std::vector<std::string> phoneNumbers{}; // as entered or read; normalised only when indexed
	std::vector<std::string> sipURIs{};      // as entered or read
	std::optional<ContactPresenceConfig> presence{};

	bool operator==(const ContactRecord &) const = default;

	// One entry of the contacts file: members "id", "source", "displayName",
	// "organization", "phoneNumbers", "sipURIs", "presence"; "organization" and
	// "presence" are left out when absent. Decoding requires every other member
	// (a missing or null optional one reads as absent), ignores unknown ones and
	// throws JsonDecodeError.
	Json toJson() const;
	static ContactRecord fromJson(const Json &j);
};

// Hashes over every field.
std::size_t hashValue(const ContactPresenceConfig &config) noexcept;
std::size_t hashValue(const ContactRecord &record) noexcept;

} // namespace rovuzo

template <>
struct std::hash<rovuzo::ContactPresenceConfig> {
	std::size_t operator()(const rovuzo::ContactPresenceConfig &c) const noexcept { return rovuzo::hashValue(c); }
};

template <>
struct std::hash<rovuzo::ContactRecord> {
	std::size_t operator()(const rovuzo::ContactRecord &r) const noexcept { return rovuzo::hashValue(r); }
};
