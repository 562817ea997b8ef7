/*
 * Turns phone numbers and SIP addresses into comparable keys and finds the contact behind a call.
 * The constructor reduces each record's numbers and URIs to keys in three tables that hold contact
 * ids: phone keys, user@host keys and whole canonical URIs. resolve() reduces the caller number
 * and remote URI with the same functions, so both sides meet on equal strings, and then fetches
 * the record by id. The first contact to claim a key keeps it, so the order of the input vector
 * decides between contacts that share a number or address.
 */
#include <rovuzo/core/journal/contact_index.h>
#include <rovuzo/core/journal/phone_key.h>

#include "support/utf8_text.h"

#include <cstdint>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace rovuzo {

namespace {

// One decoded character and its size in bytes. The size is at least 1 even for malformed input, so
// loops that add it to an index always advance.
struct Scalar {
	char32_t cp;
	std::size_t length;
};

// A malformed byte reads as U+FFFD, one byte long.
Scalar scalarAt(std::string_view s, std::size_t at)
{
	const auto c = utf8::decodeAt(s, at);
	if (c.length == 0)
		return {0xFFFD, 1};
	return {c.codePoint, c.length};
}

// Separators (Z*), LF to CR and NEL. Tab is not among them.
bool isTrimmed(char32_t c)
{
	if (c < 0x80)
		return c == ' ' || (c >= 0x0A && c <= 0x0D);
	// NEL is a control character, so the separator mask below would miss it.
	if (c == 0x85)
		return true;
	return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_Z_MASK) != 0;
}

bool isDecimalDigit(char32_t c)
{
	if (c < 0x80)
		return c >= '0' && c <= '9';
	return u_isdigit(static_cast<UChar32>(c)) != 0;
}

// The result is a view into `s` and must not outlive its storage. Text made up of trimmed
// characters alone gives an empty view.
std::string_view trim(std::string_view s)
{
	std::size_t start = 0;
	while (start < s.size()) {
		const Scalar c = scalarAt(s, start);
		if (!isTrimmed(c.cp))
			break;
		start += c.length;
	}
	// `end` is the byte after the last character worth keeping. The scan runs forward because
	// characters are decoded from their first byte; " ab " gives start 1 and end 3, hence "ab".
	std::size_t end = start;
	for (std::size_t i = start; i < s.size();) {
		const Scalar c = scalarAt(s, i);
		i += c.length;
		if (!isTrimmed(c.cp))
			end = i;
	}
	return s.substr(start, end - start);
}

bool isASCII(std::string_view s)
{
	for (const char ch : s)
		if (static_cast<unsigned char>(ch) >= 0x80)
			return false;
	return true;
}

// Full Unicode lower-case mapping (root locale); malformed bytes become U+FFFD.
std::string lowercased(std::string_view s)
{
	// ICU takes a 32-bit length, so longer text gets ASCII folding alone and keeps its other
	// bytes.
	if (isASCII(s) || s.size() > static_cast<std::size_t>(INT32_MAX)) {
		std::string out(s);
		for (char &ch : out)
			if (ch >= 'A' && ch <= 'Z')
				ch = static_cast<char>(ch - 'A' + 'a');
		return out;
	}
	icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
	u.toLower(icu::Locale::getRoot());
	std::string out;
	u.toUTF8String(out);
	return out;
}

// Malformed bytes replaced by U+FFFD.
std::string repaired(std::string_view s)
{
	if (utf8::isValid(s))
		return std::string(s);
	std::string out;
	// Each malformed byte grows from one byte to three, so 8 extra bytes cover four of them
	// without a reallocation.
	out.reserve(s.size() + 8);
	for (std::size_t i = 0; i < s.size();) {
		const auto c = utf8::decodeAt(s, i);
		if (c.length == 0) {
			out += "\xEF\xBF\xBD";
			++i;
		} else {
			out.append(s.substr(i, c.length));
			i += c.length;
		}
	}
	return out;
}

// Whether the lower-cased text would begin with `scheme` (ASCII lower-case).
// No non-ASCII character lower-cases to a text beginning with "sip:", "sips:"
// or "tel:", so comparing the ASCII bytes case-insensitively is the same test.
bool hasScheme(std::string_view s, std::string_view scheme)
{
	if (s.size() < scheme.size())
		return false;
	for (std::size_t i = 0; i < scheme.size(); ++i) {
		char ch = s[i];
		if (ch >= 'A' && ch <= 'Z')
			ch = static_cast<char>(ch - 'A' + 'a');
		if (ch != scheme[i])
			return false;
	}
	return true;
}

// The punctuation phoneKeyOfAddress() accepts around digits; another character makes the text
// something other than a number.
bool isPhoneSeparator(char32_t c)
{
	return c == ' ' || c == '-' || c == '.' || c == '(' || c == ')' || c == '/';
}

// The text between a leading "<" and the first ">", else the text itself.
std::string_view insideBrackets(std::string_view s)
{
	// Only a bracket in first position counts, and what follows ">" is dropped: "<sip:a@b>;tag=1"
	// gives "sip:a@b". An unclosed "<" stays and later fails the scheme test.
	if (!s.empty() && s.front() == '<') {
		const std::size_t close = s.find('>');
		if (close != std::string_view::npos)
			return s.substr(1, close - 1);
	}
	return s;
}

std::string_view cutAt(std::string_view s, char delimiter)
{
	const std::size_t at = s.find(delimiter);
	return at == std::string_view::npos ? s : s.substr(0, at);
}

// The text after a "sip:" or "sips:" scheme; nothing for another one.
std::optional<std::string_view> sipURIBody(std::string_view s)
{
	if (hasScheme(s, "sip:"))
		return s.substr(4);
	if (hasScheme(s, "sips:"))
		return s.substr(5);
	return std::nullopt;
}

// Gives the other spelling of a phone key: "+4930" becomes "4930" and the reverse.
std::string plusToggled(const std::string &key)
{
	if (!key.empty() && key.front() == '+')
		return key.substr(1);
	return "+" + key;
}

} // namespace

// Keeps digits and a leading plus and skips everything else, letters included: "+49 (30) 12-34"
// becomes "+49301234". There is no minimum length here, unlike in phoneKeyOfAddress().
std::optional<std::string> ContactIndex::normalizePhoneKey(std::string_view text)
{
	const std::string_view t = trim(text);
	if (t.empty())
		return std::nullopt;
	std::string key;
	std::size_t index = 0;
	for (std::size_t i = 0; i < t.size(); ++index) {
		const Scalar c = scalarAt(t, i);
		// A plus counts only as the very first character of the trimmed text, so "(+49)" becomes
		// "49".
		if (c.cp == '+') {
			if (index == 0)
				key += '+';
		} else if (isDecimalDigit(c.cp)) {
			// Digits keep their own bytes, so digits of different scripts give different keys.
			key.append(t.substr(i, c.length));
		}
		i += c.length;
	}
	if (key.empty() || key == "+")
		return std::nullopt;
	return key;
}

// Decides whether an address is really a number. One letter or a plus after the start rejects it,
// where normalizePhoneKey() would just skip the character and turn "room12" into "12".
std::optional<std::string> phoneKeyOfAddress(std::string_view text)
{
	const std::string_view t = trim(text);
	std::size_t digits = 0;
	bool first = true;
	for (std::size_t i = 0; i < t.size(); first = false) {
		const Scalar c = scalarAt(t, i);
		i += c.length;
		if (isDecimalDigit(c.cp))
			++digits;
		else if (!(c.cp == '+' && first) && !isPhoneSeparator(c.cp))
			return std::nullopt;
	}
	if (digits < kMinimumPhoneDigits)
		return std::nullopt;
	return ContactIndex::normalizePhoneKey(t);
}

// Lower-cases the whole URI but keeps scheme, port and parameters, which makes this the strictest
// of the keys: "<SIP:Bob@Host;x=1>" becomes "sip:bob@host;x=1".
std::optional<std::string> ContactIndex::canonicalizeSIPURI(std::string_view text)
{
	const std::string_view t = trim(text);
	if (t.empty())
		return std::nullopt;
	std::string lower = lowercased(trim(insideBrackets(t)));
	if (lower.starts_with("sip:") || lower.starts_with("sips:"))
		return lower;
	return std::nullopt;
}

std::optional<std::string> ContactIndex::extractSIPUserPart(std::string_view text)
{
	const std::string_view t = trim(text);
	if (t.empty())
		return std::nullopt;
	const auto afterScheme = sipURIBody(insideBrackets(t));
	if (!afterScheme)
		return std::nullopt;
	std::string_view rest = *afterScheme;
	// Successive cuts leave the text before whichever delimiter comes earliest, so their order is
	// irrelevant. "100;x=1@h:5060" gives "100"; without an "@", the host itself is returned.
	for (const char delimiter : {';', '?', '@', ':'})
		rest = cutAt(rest, delimiter);
	rest = trim(rest);
	if (rest.empty())
		return std::nullopt;
	return repaired(rest);
}

std::optional<std::string> ContactIndex::sipAddressKey(std::string_view text)
{
	const auto afterScheme = sipURIBody(insideBrackets(trim(text)));
	if (!afterScheme)
		return std::nullopt;
	const std::string_view rest = cutAt(*afterScheme, '?');
	std::string_view user;
	std::string_view host = rest;
	// The last "@" separates user and host, so "a@b@host" has the user "a@b". An "@" with no user
	// before it gives no key instead of a key for the host alone.
	if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
		user = trim(cutAt(cutAt(rest.substr(0, at), ';'), ':'));
		host = rest.substr(at + 1);
		if (user.empty())
			return std::nullopt;
	}
	host = cutAt(host, ';');
	// The colons of an IPv6 literal are part of the host. "[2001:db8::1]:5060" must end at "]",
	// since a cut at the first colon would leave "[2001".
	if (host.starts_with('[')) {
		const std::size_t close = host.find(']');
		host = close == std::string_view::npos ? host : host.substr(0, close + 1);
	} else {
		host = cutAt(host, ':');
	}
	host = trim(host);
	if (host.empty())
		return std::nullopt;
	if (user.empty())
		return lowercased(repaired(host));
	return lowercased(repaired(user) + "@" + repaired(host));
}

ContactIndex::ContactIndex(const std::vector<ContactRecord> &contacts)
{
	contactsById_.reserve(contacts.size());
	for (const ContactRecord &record : contacts) {
		// For a repeated id the last record wins, while keys claimed by earlier ones stay and now
		// lead to that record.
		contactsById_.insert_or_assign(record.id, record);

		// Also claims the key without its plus, so "+4930" is found as "4930" too. Both functions
		// that supply keys return non-empty ones, which front() relies on.
		const auto claimPhone = [&](const std::string &key) {
			phoneKeyToContactId_.try_emplace(key, record.id);
			if (key.front() == '+')
				phoneKeyToContactId_.try_emplace(key.substr(1), record.id);
		};
		for (const std::string &number : record.phoneNumbers)
			if (auto key = normalizePhoneKey(number))
				claimPhone(*key);
		for (const std::string &uri : record.sipURIs) {
			if (auto canonical = canonicalizeSIPURI(uri))
				canonicalURIToContactId_.try_emplace(std::move(*canonical), record.id);
			if (const auto user = extractSIPUserPart(uri))
				if (auto key = phoneKeyOfAddress(*user)) {
					// A numeric user is matched by number whatever its host, so this URI gets no
					// address key.
					claimPhone(*key);
					continue;
				}
			if (auto address = sipAddressKey(uri))
				addressKeyToContactId_.try_emplace(std::move(*address), record.id);
		}
	}
}

std::optional<ContactRecord> ContactIndex::contact(std::string_view id) const
{
	const auto it = contactsById_.find(id);
	if (it == contactsById_.end())
		return std::nullopt;
	return it->second;
}

std::vector<ContactRecord> ContactIndex::all() const
{
	std::vector<ContactRecord> out;
	out.reserve(contactsById_.size());
	for (const auto &entry : contactsById_)
		out.push_back(entry.second);
	return out;
}

// Tries the key as given, then with the plus toggled, so a caller "+4930" finds a contact stored
// as "4930". The pointer refers into the table and is null on a miss.
const std::string *ContactIndex::findPhone(const std::string &key) const
{
	if (const auto it = phoneKeyToContactId_.find(key); it != phoneKeyToContactId_.end())
		return &it->second;
	if (const auto it = phoneKeyToContactId_.find(plusToggled(key)); it != phoneKeyToContactId_.end())
		return &it->second;
	return nullptr;
}

std::optional<ContactRecord> ContactIndex::recordOf(const std::string &id) const
{
	return contact(id);
}

// Goes from the caller number to a number in the URI, then the address key, then the whole URI. A
// step that yields no key or no match falls through to the next.
std::optional<ContactRecord> ContactIndex::resolve(
	std::optional<std::string_view> remoteURI, std::optional<std::string_view> callerNumber) const
{
	// The first table entry found ends the search.
	if (callerNumber)
		if (const auto key = normalizePhoneKey(*callerNumber))
			if (const std::string *id = findPhone(*key))
				return recordOf(*id);

	if (!remoteURI)
		return std::nullopt;

	// A number in a "tel:" URI, its parameters cut off, or a bare number.
	const std::string_view t = trim(*remoteURI);
	std::optional<std::string> number;
	// "tel:+49-30-1234567;x=1" is cut to "+49-30-1234567" before the number test, which would
	// reject the parameter's letters.
	if (hasScheme(t, "tel:"))
		number = phoneKeyOfAddress(cutAt(cutAt(t.substr(4), ';'), '?'));
	else if (!hasScheme(t, "sip:") && !hasScheme(t, "sips:"))
		number = phoneKeyOfAddress(t);
	if (number)
		if (const std::string *id = findPhone(*number))
			return recordOf(*id);

	if (const auto user = extractSIPUserPart(*remoteURI))
		if (const auto key = phoneKeyOfAddress(*user))
			if (const std::string *id = findPhone(*key))
				return recordOf(*id);
	if (const auto address = sipAddressKey(*remoteURI)) {
		const auto it = addressKeyToContactId_.find(*address);
		if (it != addressKeyToContactId_.end())
			return recordOf(it->second);
	}

	// Still matches URIs that yield no address key, such as "sip:@host", if a contact has the same
	// text.
	if (const auto canonical = canonicalizeSIPURI(*remoteURI)) {
		const auto it = canonicalURIToContactId_.find(*canonical);
		if (it != canonicalURIToContactId_.end())
			return recordOf(it->second);
	}
	return std::nullopt;
}

} // namespace rovuzo
