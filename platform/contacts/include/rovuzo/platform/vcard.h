// A small vCard 2.1 / 3.0 / 4.0 reader: just the properties a softphone shows
// and dials. Folded lines are joined, quoted-printable values (2.1) decoded,
// text values unescaped (\, \; \\ \n), and a file may hold several cards.
// Unknown properties and parameters are skipped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rovuzo {

struct VCardContact {
	std::string uid{};                       // UID; empty when the card has none
	std::string fullName{};                  // FN, else the N components in reading order
	std::string nickname{};                  // the first NICKNAME
	std::string organization{};              // the first ORG component
	std::vector<std::string> phoneNumbers{}; // TEL values; a tel: URI without scheme and parameters
	std::vector<std::string> urls{};         // IMPP, X-SIP and URL values, as written

	bool operator==(const VCardContact &) const = default;
};

// Every BEGIN:VCARD ... END:VCARD block of `text`, in order. Lines outside a
// card and a card without its END are ignored.
std::vector<VCardContact> parseVCards(std::string_view text);

} // namespace rovuzo
