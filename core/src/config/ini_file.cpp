/*
 * Holds INI settings as a map of sections to key and value strings, and converts them from and to
 * text. parse decodes the bytes, walks the lines through ini_text and notes the numbers of lines
 * it could not read properly, without throwing for them. The typed getters all build on string,
 * and set changes the map without checks. The checks come in serialized, which orders sections and
 * keys by rank and throws for an entry that would not read back as a pair; write hands its result
 * to ConfigFileSecurity.
 */
#include <rovuzo/core/config/ini_file.h>
#include <rovuzo/core/config/single_line.h>

#include <rovuzo/core/config/config_file_security.h>
#include <rovuzo/core/config/private_files.h>
#include <rovuzo/core/support/ascii.h>
#include <rovuzo/core/support/numfmt.h>

#include "config/ini_text.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

namespace rovuzo {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Keys outside the list share the rank 4, so keyBefore puts them after the listed ones, in byte
// order.
int keyRank(std::string_view key)
{
	static constexpr std::array<std::string_view, 4> first = {"order", "selected", "enabled", "name"};
	for (std::size_t i = 0; i < first.size(); ++i) {
		if (key == first[i])
			return static_cast<int>(i);
	}
	return static_cast<int>(first.size());
}

// Throws InvalidEntry when the written line would be split, cut at another "=" or classified
// differently by parse.
void checkEntry(std::string_view section, std::string_view key, std::string_view value)
{
	// The names are decoded lossily so that the message is valid UTF-8 even for damaged ones.
	auto fail = [&](const char *why) {
		throw INIFile::InvalidEntry("config entry [" + ini_text::decodeUtf8Lossy(section) + "] \"" +
					    ini_text::decodeUtf8Lossy(key) + "\": " + why);
	};
	if (ini_text::containsLineBreak(section))
		fail("the section name holds a line break");
	if (ini_text::containsLineBreak(key))
		fail("the key holds a line break");
	// Only the key is tested: parseLine cuts at the first "=", so a value such as "a=b" comes back
	// whole.
	if (key.find('=') != std::string_view::npos)
		fail("the key holds \"=\"");
	if (ini_text::containsLineBreak(value))
		fail("the value holds a line break");
	// Tests the joined line, since neither half alone shows the problem: the key "[a" with the
	// value "b]" gives "[a=b]", which reads as a header. A key starting with ";" or "#" would read
	// as a comment.
	std::string line = ini_text::decodeUtf8Lossy(std::string(key) + "=" + std::string(value));
	if (ini_text::parseLine(line).kind != ini_text::LineKind::pair)
		fail("the line would read back as a comment or a section header");
}

} // namespace

// Joins the non-empty lines of a value: "a", a blank line and "b" with the joiner ", " become "a,
// b". A value made of breaks only becomes empty.
std::string singleLineValue(std::string_view value, std::string_view joiner)
{
	std::string out;
	for (const auto &line : ini_text::splitLines(value)) {
		if (line.text.empty())
			continue;
		if (!out.empty())
			out += joiner;
		out += line.text;
	}
	return out;
}

// Pairs before the first header go into "default", and a key repeated in a section keeps its last
// value. Problem lines are collected in unreadableLines in ascending order.
INIFile INIFile::parse(std::string_view bytes)
{
	std::string text = ini_text::decodeUtf8Lossy(bytes);
	std::string_view view = text;
	if (view.starts_with(kBom))
		view.remove_prefix(kBom.size());

	// Lossy decoding shows as U+FFFD; only a file that had invalid bytes can
	// blame its replacement characters on damage.
	const bool hadInvalidBytes = text != bytes;
	INIFile ini;
	std::string section = "default";
	std::size_t number = 0;
	for (const auto &line : ini_text::splitLines(view)) {
		// Counted before any line is skipped, so the numbers match the lines of the file, starting
		// at 1.
		++number;
		if (line.text.empty())
			continue;
		// An overlong line is not interpreted at all; if it was a header, the pairs after it still
		// go to the previous section.
		if (line.text.size() > maxLineBytes) {
			ini.unreadableLines.push_back(number);
			continue;
		}
		auto parsed = ini_text::parseLine(line.text);
		// The line is reported but still used, so a pair with replaced characters stays in the
		// map.
		if (hadInvalidBytes && line.text.find(kReplacement) != std::string_view::npos)
			ini.unreadableLines.push_back(number);
		switch (parsed.kind) {
		case ini_text::LineKind::skipped:
			// Text that is neither a comment nor a pair is reported. The check of the last number
			// keeps a line already noted for damage from being listed twice.
			if (!ini_text::isBlankOrComment(line.text) &&
				(ini.unreadableLines.empty() || ini.unreadableLines.back() != number))
				ini.unreadableLines.push_back(number);
			break;
		case ini_text::LineKind::header:
			// A header alone adds nothing to the map; the section appears with its first pair.
			section = parsed.section;
			break;
		case ini_text::LineKind::pair:
			ini.sections[section][std::string(parsed.key)] = std::string(parsed.value);
			break;
		}
	}
	return ini;
}

INIFile INIFile::fromFile(const std::filesystem::path &file)
{
	return parse(private_files::readUnprotected(file));
}

// An entry with an empty value gives an empty string, which callers can tell from nullopt for a
// missing section or key.
std::optional<std::string> INIFile::string(std::string_view section, std::string_view key) const
{
	auto s = sections.find(std::string(section));
	if (s == sections.end())
		return std::nullopt;
	auto k = s->second.find(std::string(key));
	if (k == s->second.end())
		return std::nullopt;
	return k->second;
}

std::optional<std::int64_t> INIFile::integer(std::string_view section, std::string_view key) const
{
	auto text = string(section, key);
	if (!text)
		return std::nullopt;
	return parseInt64(*text);
}

// nullopt means the key is missing; a present value that is not recognized counts as false.
std::optional<bool> INIFile::boolean(std::string_view section, std::string_view key) const
{
	auto text = string(section, key);
	if (!text)
		return std::nullopt;
	return booleanValue(*text);
}

// "1", "true" and "YES" are true; "on", "2" and the empty text are false.
bool INIFile::booleanValue(std::string_view text)
{
	return text == "1" || equalsIgnoringAsciiCase(text, "true") || equalsIgnoringAsciiCase(text, "yes");
}

// Replaces an earlier value. A line break or a bad key is accepted here and surfaces as
// InvalidEntry in serialized.
void INIFile::set(std::string_view section, std::string_view key, std::string_view value)
{
	sections[std::string(section)][std::string(key)] = std::string(value);
}

// Fixed place of a section in the written file. Numbered groups follow their plain section, as
// "account." at 7 follows "account" at 6. Unknown names share 50, ahead of "default" at 99.
int INIFile::sectionRank(std::string_view name)
{
	if (name == "ui")
		return 0;
	if (name == "logging")
		return 1;
	if (name == "sounds")
		return 2;
	if (name == "sip" || name == "engine")
		return 3;
	if (name == "calls")
		return 4;
	if (name == "accounts")
		return 5;
	if (name == "account")
		return 6;
	if (name == "codecs")
		return 8;
	if (name == "profiles")
		return 10;
	if (name == "default")
		return 99;
	if (name.starts_with("account."))
		return 7;
	if (name.starts_with("codecs."))
		return 9;
	if (name.starts_with("profile."))
		return 11;
	return 50;
}

// Equal ranks fall back to byte order, so "account.10" comes before "account.2".
bool INIFile::sectionBefore(std::string_view a, std::string_view b)
{
	int ra = sectionRank(a), rb = sectionRank(b);
	return ra != rb ? ra < rb : a < b;
}

bool INIFile::keyBefore(std::string_view a, std::string_view b)
{
	int ra = keyRank(a), rb = keyRank(b);
	return ra != rb ? ra < rb : a < b;
}

std::string INIFile::serialized() const
{
	// Pointers into `sections`, which stays unchanged during the call, so sorting moves no
	// strings.
	std::vector<const Sections::value_type *> ordered;
	for (const auto &entry : sections) {
		// A section without keys is not written and so is gone after a round trip.
		if (!entry.second.empty())
			ordered.push_back(&entry);
	}
	std::sort(ordered.begin(), ordered.end(),
		[](const auto *a, const auto *b) { return sectionBefore(a->first, b->first); });

	std::string out;
	for (const auto *section : ordered) {
		std::vector<const Section::value_type *> keys;
		for (const auto &kv : section->second) {
			// Throws before anything is returned, so no partial text reaches the caller.
			checkEntry(section->first, kv.first, kv.second);
			keys.push_back(&kv);
		}
		std::sort(keys.begin(), keys.end(),
			[](const auto *a, const auto *b) { return keyBefore(a->first, b->first); });
		out += "[" + section->first + "]\n";
		for (const auto *kv : keys)
			out += kv->first + "=" + kv->second + "\n";
		out += "\n";
	}
	// Lines joined by single line feeds: the text ends right after the last key line.
	if (!out.empty())
		out.pop_back();
	return out;
}

// The text is complete before atomicallyWrite starts, so an invalid entry leaves the file
// untouched.
void INIFile::write(const std::filesystem::path &file) const
{
	ConfigFileSecurity::atomicallyWrite(serialized(), file);
}

} // namespace rovuzo
