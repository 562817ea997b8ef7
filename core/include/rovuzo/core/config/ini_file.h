// config.ini in memory: named sections of text keys and text values.
//
// Reading is tolerant (UTF-8 with invalid bytes as U+FFFD, a leading byte-order
// mark dropped, any newline character ends a line, ";" and "#" lines are comments,
// "[name]" opens a section, other lines split at the first "="; keys before any
// section belong to "default"; the last duplicate wins). Writing always produces
// the same canonical layout.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace rovuzo {

class INIFile {
public:
	using Section = std::map<std::string, std::string>;
	using Sections = std::map<std::string, Section>;

	// A section name, key or value that cannot be written without changing the
	// file's structure (a line break anywhere; in a key an "=", or a key that would
	// read back as a comment or a section header). Names the section and key only.
	class InvalidEntry : public std::invalid_argument {
	public:
		using std::invalid_argument::invalid_argument;
	};

	// No line this program writes comes near it; a longer one is left out.
	static constexpr std::size_t maxLineBytes = 64 * 1024;

	Sections sections;
	// 1-based numbers of the lines parse() had to leave out: text that is neither
	// blank, a comment, a section header nor a key = value pair, lines with
	// bytes that are not UTF-8, and lines over maxLineBytes. Never written.
	std::vector<std::size_t> unreadableLines;

	INIFile() = default;
	explicit INIFile(Sections s) : sections(std::move(s)) {}

	// Parses INI text; never fails (what it cannot read is in unreadableLines).
	static INIFile parse(std::string_view bytes);
	// Reads a whole file with a plain read and parses it; throws PosixError.
	static INIFile fromFile(const std::filesystem::path &file);

	std::optional<std::string> string(std::string_view section, std::string_view key) const;
	// A whole decimal number with an optional sign, in the signed 64-bit range.
	std::optional<std::int64_t> integer(std::string_view section, std::string_view key) const;
	// "1", or "true"/"yes" in any letter case, is true; any other text false.
	std::optional<bool> boolean(std::string_view section, std::string_view key) const;
	// The reading of boolean() for a value's text.
	static bool booleanValue(std::string_view text);

	void set(std::string_view section, std::string_view key, std::string_view value);

	// The canonical text; throws InvalidEntry (see above).
	std::string serialized() const;

	// Writes the canonical text privately and atomically; "config.ini" is written
	// under the configuration lock. Throws InvalidEntry before touching the disk,
	// or the file errors (PosixError, FileError); a failed write leaves the old file.
	void write(const std::filesystem::path &file) const;

	static int sectionRank(std::string_view name);
	// The canonical orders: true when `a` is written before `b`.
	static bool sectionBefore(std::string_view a, std::string_view b);
	static bool keyBefore(std::string_view a, std::string_view b);
};

} // namespace rovuzo
