/*
 * Checks how a program argument list becomes one action with an optional call link, an error text
 * and a debug flag, and how the usage text and version line are worded. The cases are tables of
 * inputs and expected results, run in a loop that prints the inputs on failure. Parsing reports a
 * bad argument through the returned result, so one test can cover good and bad lines alike.
 */
#include <rovuzo/app/startup/program_command_line.h>

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

using Action = ProgramCommandLine::Action;

// Puts a space only in front of arguments that follow earlier text, so the failure message reads
// like the typed command line.
std::string joined(const std::vector<std::string> &args)
{
	std::string out;
	for (const auto &a : args)
		out += (out.empty() ? "" : " ") + a;
	return out;
}

TEST(ProgramCommandLine, OptionsLinksAndErrors)
{
	// Each row starts with the program name, which is not taken for a link. Help wins over an
	// unknown option on either side of it. `offscreen` passes as the value of `-platform`, while a
	// bare `bob` is refused.
	const struct {
		std::vector<std::string> args;
		Action action;
		// Stays empty on a usage error even when a valid link was given, as with `-x sip:a@b` or
		// two links. An accepted link keeps its spelling: `TEL:+1555` is recognised despite the
		// capitals and returned unchanged.
		std::optional<std::string> link;
		std::string error;
		// Defaults to false, so only the `--debug` row has to state it.
		bool debug = false;
	} cases[] = {
		{{"rovuzo"}, Action::run, std::nullopt, ""},
		{{"rovuzo", "--debug", "sip:bob@b.example"}, Action::run, "sip:bob@b.example", "", true},
		{{"rovuzo", "--call", "100", "--duration", "5"}, Action::run, std::nullopt, ""},
		{{"rovuzo", "-platform", "offscreen", "-reverse"}, Action::run, std::nullopt, ""},
		{{"rovuzo", "sip:bob@b.example"}, Action::run, "sip:bob@b.example", ""},
		{{"rovuzo", "TEL:+1555"}, Action::run, "TEL:+1555", ""},
		{{"rovuzo", "--help"}, Action::help, std::nullopt, ""},
		{{"rovuzo", "-h", "--bogus"}, Action::help, std::nullopt, ""},
		{{"rovuzo", "--bogus", "--help"}, Action::help, std::nullopt, ""},
		{{"rovuzo", "sip:a@b", "--version"}, Action::version, std::nullopt, ""},
		// a value that looks like an option is still the value
		{{"rovuzo", "--call", "--help"}, Action::run, std::nullopt, ""},
		{{"rovuzo", "--bogus"}, Action::usageError, std::nullopt, "unknown option --bogus"},
		{{"rovuzo", "-x", "sip:a@b"}, Action::usageError, std::nullopt, "unknown option -x"},
		{{"rovuzo", "--call"}, Action::usageError, std::nullopt, "option --call needs a value"},
		{{"rovuzo", "https://example.org"}, Action::usageError, std::nullopt,
			"unexpected argument (not a tel:, sip:, sips: or callto: link)"},
		{{"rovuzo", "bob"}, Action::usageError, std::nullopt,
			"unexpected argument (not a tel:, sip:, sips: or callto: link)"},
		{{"rovuzo", "tel:1", "tel:2"}, Action::usageError, std::nullopt, "only one link can be given"},
	};
	for (const auto &c : cases) {
		const ProgramCommandLine got = readProgramCommandLine(c.args);
		EXPECT_EQ(got.action, c.action) << joined(c.args);
		EXPECT_EQ(got.callLink, c.link) << joined(c.args);
		EXPECT_EQ(got.error, c.error) << joined(c.args);
		EXPECT_EQ(got.debug, c.debug) << joined(c.args);
	}
}

TEST(ProgramCommandLine, UsageNamesEveryOption)
{
	for (const char *option : {"--call", "--duration", "--debug", "--help", "--version", "link"})
		EXPECT_NE(programUsage().find(option), std::string::npos) << option;
}

TEST(ProgramCommandLine, VersionLine)
{
	// Only the exact text "1" marks a build dirty; "true" does not. Without a commit the mark is
	// dropped too, so "0.1.0", "" and "1" give plain "Rovuzo 0.1.0". An empty version reads the
	// same as an absent one: "unknown".
	const struct {
		std::optional<std::string> version;
		std::string commit, dirty, line;
	} cases[] = {
		{"0.1.0", "abc123", "1", "Rovuzo 0.1.0 (abc123) dirty=1"},
		{"0.1.0", "abc123", "0", "Rovuzo 0.1.0 (abc123)"},
		{"0.1.0", "abc123", "true", "Rovuzo 0.1.0 (abc123)"},
		{"0.1.0", "abc123", "", "Rovuzo 0.1.0 (abc123)"},
		{"0.1.0", "", "1", "Rovuzo 0.1.0"},
		{std::nullopt, "abc123", "", "Rovuzo unknown (abc123)"},
		{"", "", "", "Rovuzo unknown"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(versionLine(c.version, c.commit, c.dirty), c.line)
			<< c.version.value_or("(none)") << " / " << c.commit << " / " << c.dirty;
}

} // namespace
} // namespace rovuzo
