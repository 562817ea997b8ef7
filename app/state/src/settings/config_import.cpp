/*
 * Finds out whether the text of an ini configuration lists an account that has a domain, and words
 * the message that follows an import.
 */
#include <rovuzo/app/settings/config_import.h>

#include <rovuzo/core/config/ini_file.h>

namespace rovuzo {

namespace {

std::string_view trimSpacesAndTabs(std::string_view s)
{
	const auto start = s.find_first_not_of(" \t");
	if (start == std::string_view::npos)
		return {};
	return s.substr(start, s.find_last_not_of(" \t") - start + 1);
}

} // namespace

// Only sections named in the order value count; an account section missing from it is ignored, and
// a blank domain does not qualify.
bool configDataHasConfiguredAccount(std::string_view bytes)
{
	const INIFile ini = INIFile::parse(bytes);
	const auto order = ini.string("accounts", "order");
	if (!order)
		return false;
	std::string_view rest = *order;
	while (!rest.empty()) {
		const auto comma = rest.find(',');
		// Without a comma left, the npos count takes the whole remainder as the last piece.
		const std::string_view piece = rest.substr(0, comma);
		rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
		if (piece.empty())
			continue;
		const auto domain = ini.string("account." + std::string(trimSpacesAndTabs(piece)), "domain");
		if (domain && !trimSpacesAndTabs(*domain).empty())
			return true;
	}
	return false;
}

std::string configImportSummary(const std::vector<std::string> &names)
{
	if (names.empty())
		return "Configuration imported";
	std::string list = names.back();
	if (names.size() > 1) {
		list.clear();
		// Names a, b and c become "a, b", then "a, b and c".
		for (std::size_t i = 0; i + 1 < names.size(); ++i)
			list += (i ? ", " : "") + names[i];
		list += " and " + names.back();
	}
	return "Configuration imported. Skipped the Opus bitrate of " + list +
	       ": Opus bitrate is set in Settings, Codecs.";
}

} // namespace rovuzo
