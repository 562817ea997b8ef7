/*
 * Pins down the INI format as INIFile reads, queries and writes it. parse fills the sections and
 * the numbers of lines it could not fully read; the getters look values up in those sections;
 * serialized turns them back into text in a fixed order, and write stores that text as a private
 * file. Entries that would change the file's structure are stored by set without complaint and
 * raise InvalidEntry only when serialized. singleLineValue comes before that step and makes text
 * with line breaks acceptable to the writer.
 */
#include <rovuzo/core/config/ini_file.h>
#include <rovuzo/core/config/single_line.h>

#include "config/private_files_test_support.h"

#include <gtest/gtest.h>

#include <limits>

namespace rovuzo {
namespace {

using namespace testing_support;
using Sections = INIFile::Sections;

// Keeps empty parts: "a\n" gives "a" and "", and an empty text gives one empty string. Callers
// must therefore check for empty before looking at the first character.
std::vector<std::string> splitAtLineFeeds(const std::string &text)
{
	std::vector<std::string> out;
	std::size_t start = 0;
	for (std::size_t i; (i = text.find('\n', start)) != std::string::npos; start = i + 1)
		out.push_back(text.substr(start, i - start));
	out.push_back(text.substr(start));
	return out;
}

struct ParseCase {
	const char *name;
	std::string input;
	Sections expected;
};

// Keys before any header land in "default". The line and the parts around the first "=" are
// trimmed, but a name inside the brackets is taken literally. For invalid UTF-8, \xFF becomes one
// U+FFFD and \xC3 followed by "(" another, while the "(" survives; the cut-off pair \xE2\x82 at
// the end becomes a single one.
TEST(INIFileParse, ReadsTheSyntax)
{
	// Some literals are split after a \x escape because the escape would otherwise swallow a
	// following hex digit such as the "a" of "a=1".
	const ParseCase cases[] = {
		{"empty file", "", {}},
		{"blank lines only", "\n\n  \t \r\n", {}},
		{"comments only", "; one\n# two\n   ; indented\n", {}},
		{"key before any header", "a=1\n[s]\nb=2\n", {{"default", {{"a", "1"}}}, {"s", {{"b", "2"}}}}},
		{"spaces around key, = and value", "[s]\n  key  =  a value  \n", {{"s", {{"key", "a value"}}}}},
		{"second = belongs to the value", "[s]\nk=a=b\n", {{"s", {{"k", "a=b"}}}}},
		{"line starting with =", "[s]\n=v\n", {{"s", {{"", "v"}}}}},
		{"empty value", "[s]\nk=\n", {{"s", {{"k", ""}}}}},
		{"line without = skipped", "[s]\njust text\nk=v\n", {{"s", {{"k", "v"}}}}},
		{"last duplicate wins", "[s]\nk=1\nk=2\n", {{"s", {{"k", "2"}}}}},
		{"repeated header continues", "[s]\na=1\n[t]\nx=0\n[s]\nb=2\n",
			{{"s", {{"a", "1"}, {"b", "2"}}}, {"t", {{"x", "0"}}}}},
		{"header without keys not stored", "[empty]\n[s]\nk=v\n", {{"s", {{"k", "v"}}}}},
		{"header name literal", "[ Mixed Case ]\nk=v\n", {{" Mixed Case ", {{"k", "v"}}}}},
		{"empty header name", "[]\nk=v\n", {{"", {{"k", "v"}}}}},
		{"comment marker inside a value", "[s]\nk=a ; b # c\n", {{"s", {{"k", "a ; b # c"}}}}},
		{"header trimmed as a line", "\t [s] \nk=v\n", {{"s", {{"k", "v"}}}}},
		{"no-break space trimmed", "[s]\n\xC2\xA0k=v\xE2\x80\x83\n", {{"s", {{"k", "v"}}}}},
		{"vertical tab, form feed, CR", "[s]\va=1\fb=2\rc=3", {{"s", {{"a", "1"}, {"b", "2"}, {"c", "3"}}}}},
		{"NEL, LS and PS",
			"[s]\xC2\x85"
			"a=1\xE2\x80\xA8"
			"b=2\xE2\x80\xA9"
			"c=3",
			{{"s", {{"a", "1"}, {"b", "2"}, {"c", "3"}}}}},
		{"invalid bytes become U+FFFD", "[s]\nk=a\xFF\xC3(\n", {{"s", {{"k", "a\xEF\xBF\xBD\xEF\xBF\xBD("}}}}},
		{"truncated sequence at the end", "[s]\nk=\xE2\x82", {{"s", {{"k", "\xEF\xBF\xBD"}}}}},
		{"byte-order mark only at the start", "\xEF\xBB\xBF[s]\nk=v\n", {{"s", {{"k", "v"}}}}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(INIFile::parse(c.input).sections, c.expected) << c.name;
}

TEST(INIFileParse, NumbersTheLinesItLeavesOut)
{
	struct Case {
		std::string input;
		// Numbers start at 1 and count blank and comment lines too, though those are not reported
		// themselves.
		std::vector<std::size_t> expected;
	};
	const Case cases[] = {
		{"; comment\n# other\n\n  \t\n[s]\nk=v\n", {}},
		{"[s]\njust text\nk=v\n", {2}},
		{"[s\nk=v\n", {1}},
		{"[s]\nk=v\nbroken\r\n\r\nalso broken", {3, 5}},
		{"[s]\nk=a\xFF\n", {2}},
		{"[s]\n\xFF\xFE\n", {2}},
		{"; comment \xFF\n[s]\n", {1}},
		{"[s]\nk=\xEF\xBF\xBD written by hand\n", {}},
		{"\xEF\xBB\xBF[s]\nk=v\n", {}},
		{"[s]\va=1\fnot a pair", {3}},
		{"[s]\nk=" + std::string(INIFile::maxLineBytes - 2, 'x') + "\n", {}},
		{"[s]\nk=" + std::string(INIFile::maxLineBytes - 1, 'x') + "\nj=1\n", {2}},
	};
	// The input is cut to 80 bytes so that a failing long row does not flood the output.
	for (const auto &c : cases)
		EXPECT_EQ(INIFile::parse(c.input).unreadableLines, c.expected) << "input: " << c.input.substr(0, 80);

	// An overlong line is left out whole; the rest still loads.
	const INIFile ini = INIFile::parse("[s]\nk=" + std::string(10 << 20, 'x') + "\nj=1\n");
	EXPECT_EQ(ini.string("s", "k"), std::nullopt);
	EXPECT_EQ(ini.string("s", "j"), "1");
}

TEST(INIFileParse, CrLfAndByteOrderMarkReadLikePlainText)
{
	const std::string plain = "[ui]\ntheme=dark\n\n[account.1]\nname=Alice\n";
	const std::string windows = "\xEF\xBB\xBF[ui]\r\ntheme=dark\r\n\r\n[account.1]\r\nname=Alice\r\n";
	EXPECT_EQ(INIFile::parse(windows).sections, INIFile::parse(plain).sections);
	// Guards the comparison above, which would also hold if both texts parsed to nothing.
	EXPECT_EQ(INIFile::parse(plain).sections.size(), 2u);
}

TEST(INIFileGetters, IntegerAcceptsOnlyWholeDecimalNumbers)
{
	const struct {
		const char *text;
		std::optional<std::int64_t> expected;
	} cases[] = {
		{"0", 0},
		{"42", 42},
		{"+7", 7},
		{"-15", -15},
		{"007", 7},
		{"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
		{"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
		{"9223372036854775808", std::nullopt},
		{"-9223372036854775809", std::nullopt},
		{"", std::nullopt},
		{"+", std::nullopt},
		{"-", std::nullopt},
		{" 1", std::nullopt},
		{"12abc", std::nullopt},
		{"0x1F", std::nullopt},
		{"1.0", std::nullopt},
		{"+-1", std::nullopt},
	};
	for (const auto &c : cases) {
		INIFile ini;
		// set stores the text untrimmed, so " 1" reaches integer with its space and is refused;
		// the same value read from a file would have been trimmed by parse.
		ini.set("s", "k", c.text);
		EXPECT_EQ(ini.integer("s", "k"), c.expected) << '"' << c.text << '"';
	}
	INIFile ini;
	// A missing key gives the same nullopt as a malformed number, so a caller cannot tell them
	// apart by this result.
	EXPECT_EQ(ini.integer("s", "k"), std::nullopt);
}

TEST(INIFileGetters, BooleanAndString)
{
	// Just "1", "true" and "yes", in any letter case, are true. Other text that is present, even
	// "on", "2" or an empty value, is false and not nullopt.
	const struct {
		const char *text;
		bool expected;
	} cases[] = {
		{"1", true},
		{"true", true},
		{"TRUE", true},
		{"tRuE", true},
		{"yes", true},
		{"YeS", true},
		{"0", false},
		{"false", false},
		{"no", false},
		{"on", false},
		{"", false},
		{" true", false},
		{"2", false},
	};
	for (const auto &c : cases) {
		INIFile ini;
		ini.set("s", "k", c.text);
		EXPECT_EQ(ini.boolean("s", "k"), std::optional<bool>(c.expected)) << '"' << c.text << '"';
	}
	INIFile ini;
	ini.set("s", "k", " raw value ");
	EXPECT_EQ(ini.boolean("s", "missing"), std::nullopt);
	EXPECT_EQ(ini.boolean("missing", "k"), std::nullopt);
	EXPECT_EQ(ini.string("s", "k"), " raw value ");
	// Section names are matched with their case.
	EXPECT_EQ(ini.string("S", "k"), std::nullopt);
	ini.set("s", "k", "replaced");
	EXPECT_EQ(ini.string("s", "k"), "replaced");
}

TEST(INIFileWrite, CanonicalOrderOfSectionsAndKeys)
{
	INIFile ini;
	// Inserted out of order, so that the order of the headers can only come from the writer.
	for (const char *s : {"zeta", "default", "profile.b", "profile.a", "profiles", "codecs.opus", "codecs",
		     "account.2", "account.10", "account", "accounts", "calls", "sip", "engine", "sounds", "logging",
		     "ui", "contacts", "meta"})
		ini.set(s, "k", "v");
	std::vector<std::string> headers;
	for (const auto &line : splitAtLineFeeds(ini.serialized()))
		if (!line.empty() && line.front() == '[')
			headers.push_back(line);
	// Known sections have fixed places, and dotted ones follow their group in text order, which
	// puts account.10 before account.2. The unknown "zeta" comes after them, and "default" is
	// last.
	const std::vector<std::string> expected = {"[ui]", "[logging]", "[sounds]", "[engine]", "[sip]", "[calls]",
		"[accounts]", "[account]", "[account.10]", "[account.2]", "[codecs]", "[codecs.opus]", "[profiles]",
		"[profile.a]", "[profile.b]", "[contacts]", "[meta]", "[zeta]", "[default]"};
	EXPECT_EQ(headers, expected);
}

TEST(INIFileWrite, ExactLayout)
{
	INIFile ini;
	ini.set("sip", "port", "5060");
	ini.set("logging", "level", "debug");
	ini.set("engine", "threads", "2");
	ini.set("default", "orphan", "x");
	ini.set("account.1", "password", "p");
	ini.set("account.1", "domain", "example.com");
	ini.set("account.1", "name", "Alice");
	ini.set("account.1", "enabled", "1");
	ini.set("account.1", "order", "0");
	ini.set("account.1", "selected", "yes");
	// An unknown key goes after the known ones, which have an order of their own that is not
	// alphabetical. The spaces around the value are written as stored.
	ini.set("account.1", "value with spaces", " a = b ");
	ini.sections["empty"]; // a section without keys is not written
	EXPECT_EQ(ini.serialized(),
		"[logging]\nlevel=debug\n\n"
		"[engine]\nthreads=2\n\n"
		"[sip]\nport=5060\n\n"
		"[account.1]\norder=0\nselected=yes\nenabled=1\nname=Alice\ndomain=example.com\npassword=p\n"
		"value with spaces= a = b \n\n"
		"[default]\norphan=x\n");
	EXPECT_EQ(INIFile().serialized(), "");
}

TEST(INIFileWrite, ParsedFileWrittenCanonicallyAndReadBackUnchanged)
{
	// Comments and the empty [gone] section are not kept by parse, so rewriting a file drops them.
	// "orphan" moves from the top to an explicit [default], which reads back into the same
	// section.
	const std::string file = "orphan=1\n[sip]\nb=2\n; comment\n[logging]\na=1\n[gone]\n[engine]\nc=3\n";
	INIFile ini = INIFile::parse(file);
	EXPECT_EQ(ini.serialized(), "[logging]\na=1\n\n[engine]\nc=3\n\n[sip]\nb=2\n\n[default]\norphan=1\n");
	EXPECT_EQ(INIFile::parse(ini.serialized()).sections, ini.sections);
}

// A value (or key, or section name) that would change the file's structure is
// refused rather than written: a line break would let a value add keys or sections.
TEST(INIFileWrite, RefusesEntriesThatWouldInjectLines)
{
	// The refused breaks are the same ones at which parse splits lines. The last two rows contain
	// no break: "; k=v" would come back as a comment, and key "[t" with value "]" gives "[t=]",
	// which would come back as a header.
	const struct {
		const char *name;
		std::string section, key, value;
	} cases[] = {
		{"LF in a value", "account.1", "name", "Bob\n[account.2]\npassword=x"},
		{"CR in a value", "account.1", "name", "Bob\rsip=evil"},
		{"CR LF in a value", "account.1", "name", "Bob\r\nsip=evil"},
		{"vertical tab in a value", "s", "k", "a\vb=c"},
		{"form feed in a value", "s", "k", "a\fb=c"},
		{"NEL in a value", "s", "k",
			"a\xC2\x85"
			"b=c"},
		{"LS in a value", "s", "k",
			"a\xE2\x80\xA8"
			"b=c"},
		{"PS in a value", "s", "k",
			"a\xE2\x80\xA9"
			"b=c"},
		{"line break in a key", "s", "a\nb", "c"},
		{"line break in a section", "s]\n[t", "k", "v"},
		{"= in a key", "s", "a=b", "c"},
		{"key read back as a comment", "s", "; k", "v"},
		{"key read back as a header", "s", "[t", "]"},
	};
	for (const auto &c : cases) {
		INIFile ini;
		ini.set(c.section, c.key, c.value);
		EXPECT_THROW(ini.serialized(), INIFile::InvalidEntry) << c.name;
	}

	// Texts that only look odd are written and read back exactly.
	INIFile fine;
	// A tab or control character inside a value is no line break. The empty key is written as a
	// lone "=", and " [x] " as "[ [x] ]", from which only the outer brackets are taken off.
	fine.set("s", "k", "a ; b # c [d] =e\t\x01");
	fine.set("s", "", "");
	fine.set(" [x] ", "key", "[value]");
	EXPECT_EQ(INIFile::parse(fine.serialized()).sections, fine.sections);
}

// A pasted value made into one line is one that the writer takes.
TEST(INIFileWrite, SingleLineJoinsEveryKindOfLineBreak)
{
	// A run of breaks becomes one joiner, and breaks at either end vanish: "a\n\r\n\vb" gives "a
	// b". With ", " as joiner, a list that ends in a line break therefore gets no trailing
	// separator.
	const struct {
		const char *name;
		std::string value, joiner, want;
	} cases[] = {
		{"LF", "Bob\n[account.2]", " ", "Bob [account.2]"},
		{"CR LF is one break", "a\r\nb", " ", "a b"},
		{"a run of breaks", "a\n\r\n\vb", " ", "a b"},
		{"at either end", "\r\nstun.example.org\n", " ", "stun.example.org"},
		{"NEL, LS and PS",
			"a\xC2\x85"
			"b\xE2\x80\xA8"
			"c\xE2\x80\xA9"
			"d",
			" ", "a b c d"},
		{"a list's separator", "192.0.2.1\n192.0.2.2\r\n", ", ", "192.0.2.1, 192.0.2.2"},
		{"no break", "a b\tc", " ", "a b\tc"},
		{"only breaks", "\n\n", " ", ""},
	};
	for (const auto &c : cases) {
		const std::string one = singleLineValue(c.value, c.joiner);
		EXPECT_EQ(one, c.want) << c.name;
		INIFile ini;
		ini.set("network", "dns_servers", one);
		// Must hold for the empty result of a text made only of breaks as well.
		EXPECT_NO_THROW(ini.serialized()) << c.name;
	}
}

TEST(INIFileWrite, RefusedEntryLeavesTheFileAlone)
{
	TempDir dir;
	private_files::registerPrivateRoot(dir.path());
	const auto file = dir / "config.ini";
	INIFile good;
	good.set("account.1", "name", "Alice");
	good.write(file);
	const std::string before = readFile(file);

	INIFile bad = good;
	bad.set("account.1", "name", "Mallory\n[account.2]\nserver=evil.example");
	// The entry is refused before the file is replaced; the checks below find the old content and
	// no temporary file.
	EXPECT_THROW(bad.write(file), INIFile::InvalidEntry);
	EXPECT_EQ(readFile(file), before);
	EXPECT_EQ(hiddenEntries(dir.path()), std::vector<std::string>{".config.ini.lock"});
}

TEST(INIFileWrite, WritesPrivatelyUnderTheLockOnlyForConfigIni)
{
	TempDir dir;
	private_files::registerPrivateRoot(dir.path());
	const auto folder = dir / "support";
	INIFile ini;
	ini.set("ui", "theme", "dark");

	// This write has to come first: the lock file left by writing config.ini would make the check
	// for its absence fail. The folder does not exist yet and is created with mode 0700.
	ini.write(folder / "settings.ini");
	EXPECT_EQ(modeOf(folder), 0700u);
	EXPECT_EQ(modeOf(folder / "settings.ini"), 0600u);
	EXPECT_FALSE(fs::exists(folder / ".config.ini.lock"));

	ini.write(folder / "config.ini");
	EXPECT_EQ(readFile(folder / "config.ini"), "[ui]\ntheme=dark\n");
	EXPECT_EQ(modeOf(folder / "config.ini"), 0600u);
	EXPECT_EQ(modeOf(folder / ".config.ini.lock"), 0600u);
	EXPECT_EQ(INIFile::fromFile(folder / "config.ini").sections, ini.sections);
}

TEST(INIFileRead, MissingFileThrowsTheErrno)
{
	TempDir dir;
	// fromFile throws for a missing file, whereas ConfigFileSecurity::loadConfiguration returns
	// nullopt.
	EXPECT_EQ(errnoOf([&] { INIFile::fromFile(dir / "absent.ini"); }), ENOENT);
}

} // namespace
} // namespace rovuzo
