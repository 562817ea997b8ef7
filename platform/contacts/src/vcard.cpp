#include <rovuzo/platform/vcard.h>

#include <rovuzo/core/support/ascii.h>

#include <optional>

namespace rovuzo {

namespace {

std::string_view trimmed(std::string_view s)
{
	const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
	while (!s.empty() && blank(s.front()))
		s.remove_prefix(1);
	while (!s.empty() && blank(s.back()))
		s.remove_suffix(1);
	return s;
}

// The colon that ends the name and parameters; a colon inside a quoted
// parameter value does not.
std::size_t valueColon(std::string_view line)
{
	bool quoted = false;
	for (std::size_t i = 0; i < line.size(); ++i) {
		if (line[i] == '"')
			quoted = !quoted;
		else if (line[i] == ':' && !quoted)
			return i;
	}
	return std::string_view::npos;
}

// Whether the parameters before the value ask for quoted-printable (2.1:
// "ENCODING=QUOTED-PRINTABLE" or the bare "QUOTED-PRINTABLE").
bool quotedPrintable(std::string_view line)
{
	const std::size_t colon = valueColon(line);
	if (colon == std::string_view::npos)
		return false;
	std::string_view params = line.substr(0, colon);
	while (!params.empty()) {
		const std::size_t semicolon = params.find(';');
		std::string_view param = params.substr(0, semicolon);
		params = semicolon == std::string_view::npos ? std::string_view() : params.substr(semicolon + 1);
		if (startsWithIgnoringAsciiCase(param, "encoding="))
			param.remove_prefix(9);
		if (equalsIgnoringAsciiCase(trimmed(param), "quoted-printable"))
			return true;
	}
	return false;
}

// Physical lines joined into logical ones: a line break followed by a blank
// or a tab continues the line (the blank is dropped), and a quoted-printable
// value ending in "=" goes on in the next line (the "=" is dropped).
std::vector<std::string> unfold(std::string_view text)
{
	std::vector<std::string> lines;
	bool softBreak = false;
	std::size_t at = 0;
	while (at < text.size()) {
		std::size_t end = text.find('\n', at);
		std::string_view line =
			text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
		at = end == std::string_view::npos ? text.size() : end + 1;
		if (!line.empty() && line.back() == '\r')
			line.remove_suffix(1);
		if (softBreak)
			lines.back().append(line);
		else if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !lines.empty())
			lines.back().append(line.substr(1));
		else
			lines.emplace_back(line);
		softBreak = !lines.back().empty() && lines.back().back() == '=' && quotedPrintable(lines.back());
		if (softBreak)
			lines.back().pop_back();
	}
	return lines;
}

// The value split at unescaped `separator`s, each part unescaped.
std::vector<std::string> splitUnescaped(std::string_view value, char separator)
{
	std::vector<std::string> parts(1);
	for (std::size_t i = 0; i < value.size(); ++i) {
		const char c = value[i];
		if (c == '\\' && i + 1 < value.size()) {
			const char next = value[++i];
			parts.back() += (next == 'n' || next == 'N') ? '\n' : next;
		} else if (c == separator) {
			parts.emplace_back();
		} else {
			parts.back() += c;
		}
	}
	return parts;
}

std::string unescapeText(std::string_view value)
{
	return splitUnescaped(value, '\0').front();
}

struct Property {
	std::string name; // lower case, group removed
	std::string value;
};

// "group.NAME;param=x;...:value"; none for a line without a colon. A colon
// inside a quoted parameter value does not end the name.
std::optional<Property> splitProperty(std::string_view line)
{
	const std::size_t colon = valueColon(line);
	if (colon == std::string_view::npos)
		return std::nullopt;
	std::string_view head = line.substr(0, colon);
	head = head.substr(0, head.find(';'));
	if (const std::size_t dot = head.rfind('.'); dot != std::string_view::npos)
		head.remove_prefix(dot + 1);
	Property p;
	for (const char c : trimmed(head))
		p.name += asciiLower(c);
	p.value = quotedPrintable(line) ? hexEscapesDecoded(line.substr(colon + 1), '=')
					: std::string(line.substr(colon + 1));
	return p;
}

// "Prefix Given Additional Family Suffix" from N's five components.
std::string nameFromComponents(std::string_view value)
{
	auto parts = splitUnescaped(value, ';');
	parts.resize(5);
	std::string out;
	for (const std::size_t i : {3u, 1u, 2u, 0u, 4u}) {
		for (const std::string &word : splitUnescaped(parts[i], ',')) {
			const std::string_view w = trimmed(word);
			if (w.empty())
				continue;
			if (!out.empty())
				out += ' ';
			out += w;
		}
	}
	return out;
}

// A tel: URI loses its scheme and parameters; other values stay as written.
std::string phoneValue(std::string_view value)
{
	const std::string_view t = trimmed(value);
	if (!startsWithIgnoringAsciiCase(t, "tel:"))
		return unescapeText(value);
	std::string_view number = t.substr(4);
	return std::string(number.substr(0, number.find(';')));
}

} // namespace

std::vector<VCardContact> parseVCards(std::string_view text)
{
	std::vector<VCardContact> cards;
	std::optional<VCardContact> card;
	std::string structuredName;
	bool haveNickname = false;
	bool haveOrganization = false;
	for (const std::string &line : unfold(text)) {
		const auto property = splitProperty(line);
		if (!property)
			continue;
		const std::string &name = property->name;
		const std::string &value = property->value;
		if (name == "begin" && equalsIgnoringAsciiCase(trimmed(value), "vcard")) {
			card.emplace();
			structuredName.clear();
			haveNickname = haveOrganization = false;
			continue;
		}
		if (!card)
			continue;
		if (name == "end" && equalsIgnoringAsciiCase(trimmed(value), "vcard")) {
			if (card->fullName.empty())
				card->fullName = structuredName;
			cards.push_back(std::move(*card));
			card.reset();
		} else if (name == "uid") {
			card->uid = std::string(trimmed(value));
		} else if (name == "fn") {
			if (card->fullName.empty())
				card->fullName = unescapeText(value);
		} else if (name == "n") {
			structuredName = nameFromComponents(value);
		} else if (name == "nickname" && !haveNickname) {
			card->nickname = splitUnescaped(value, ',').front();
			haveNickname = true;
		} else if (name == "org" && !haveOrganization) {
			card->organization = splitUnescaped(value, ';').front();
			haveOrganization = true;
		} else if (name == "tel") {
			card->phoneNumbers.push_back(phoneValue(value));
		} else if (name == "impp" || name == "x-sip" || name == "url") {
			card->urls.push_back(value);
		}
	}
	return cards;
}

} // namespace rovuzo
