// Finds the contact of a call from its caller number and remote URI.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <rovuzo/core/journal/contact_presence.h>

namespace rovuzo {

// An immutable lookup table over a list of contacts. When the contacts change,
// build a new index and replace the old one; copies are independent and can be
// read from any thread.
//
// Texts are trimmed of Unicode separators (general category Z), U+000A to
// U+000D and U+0085 at both ends; a decimal digit is any scalar of general
// category Nd, kept as it is (digits of other scripts are not mapped to 0-9).
class ContactIndex {
public:
	struct KeyHash {
		using is_transparent = void;
		std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
	};
	template <typename V>
	using Table = std::unordered_map<std::string, V, KeyHash, std::equal_to<>>;

	// An index of no contacts: every lookup finds nothing.
	ContactIndex() = default;

	// Contacts in priority order: a number, address or URI shared by several
	// contacts belongs to the first of them; of several records with one id the
	// last is kept.
	explicit ContactIndex(const std::vector<ContactRecord> &contacts);

	// The digits of a number with at most one "+" in front: a "+" counts only
	// as the first character of the trimmed text, everything that is not a
	// decimal digit is dropped. Nothing when that leaves no digit.
	static std::optional<std::string> normalizePhoneKey(std::string_view text);

	// The trimmed, lower-cased "sip:" or "sips:" URI, taken from inside "<...>"
	// when the text begins with "<"; parameters, headers and port are kept.
	static std::optional<std::string> canonicalizeSIPURI(std::string_view text);

	// The user part of a "sip:" or "sips:" URI, in its own letter case: the text
	// after the scheme up to the first ";", "?", "@" or ":", trimmed. Without
	// "@" that is the host.
	static std::optional<std::string> extractSIPUserPart(std::string_view text);

	// The lower-cased user and host of a "sip:" or "sips:" URI as "user@host"
	// (the host alone without "@"), its password, port, parameters and headers
	// dropped. Nothing when either part is empty.
	static std::optional<std::string> sipAddressKey(std::string_view text);

	// The record stored under exactly `id`.
	std::optional<ContactRecord> contact(std::string_view id) const;

	// Every record, in no particular order.
	std::vector<ContactRecord> all() const;

	// The contact of a call. The caller number is tried first, then a number in
	// a "tel:" or bare remote URI, then the SIP user part as a number, then the
	// whole SIP address (user and host), then the canonical SIP URI. A user
	// name alone never names a contact.
	std::optional<ContactRecord> resolve(
		std::optional<std::string_view> remoteURI, std::optional<std::string_view> callerNumber) const;

	const Table<ContactRecord> &contactsById() const { return contactsById_; }
	const Table<std::string> &phoneKeyToContactId() const { return phoneKeyToContactId_; }
	const Table<std::string> &addressKeyToContactId() const { return addressKeyToContactId_; }
	const Table<std::string> &canonicalURIToContactId() const { return canonicalURIToContactId_; }

private:
	// The contact id under `key` or, in the phone table, its plus toggle.
	const std::string *findPhone(const std::string &key) const;
	// The record of a found id; nothing when the id is not stored.
	std::optional<ContactRecord> recordOf(const std::string &id) const;

	Table<ContactRecord> contactsById_;
	Table<std::string> phoneKeyToContactId_;
	Table<std::string> addressKeyToContactId_;
	Table<std::string> canonicalURIToContactId_;
};

} // namespace rovuzo
