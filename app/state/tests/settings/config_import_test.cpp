/*
 * Checks two rules for importing a configuration: whether its text holds a line that could be
 * used, and how the closing message lists the lines whose Opus bitrate was skipped.
 */
#include <rovuzo/app/settings/config_import.h>

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

TEST(ConfigImport, AFileNeedsALineWithADomain)
{
	// One id from the order list whose own section has a domain that is not blank is enough.
	// Sections the list does not name do not count, empty ids are skipped, and unreadable text
	// gives false.
	const struct {
		const char *ini;
		bool configured;
	} cases[] = {
		{"[accounts]\norder=a\n[account.a]\ndomain=pbx.example\n", true},
		{"[accounts]\norder=a\n[account.a]\ndomain=   \n", false},
		{"[accounts]\norder=a\n[account.a]\nusername=bob\n", false},
		// ids are trimmed here (the loader would look for "account. b")
		{"[accounts]\norder=a, \tb\n[account.a]\ndomain=\n[account.b]\ndomain=b.example\n", true},
		{"[accounts]\norder=,,\n[account.]\ndomain=x.example\n", false},
		{"[accounts]\norder=a\n[account.b]\ndomain=b.example\n", false},
		{"[accounts]\n[account.a]\ndomain=a.example\n", false},
		{"[account.a]\ndomain=a.example\n", false},
		{"", false},
		{"\xff[[[\n=\n", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(configDataHasConfiguredAccount(c.ini), c.configured) << c.ini;
}

TEST(ConfigImport, SummaryNamesTheSkippedOpusBitrates)
{
	// Two names are joined by "and"; three give "A, B and C", without a comma before "and".
	const struct {
		std::vector<std::string> names;
		const char *summary;
	} cases[] = {
		{{}, "Configuration imported"},
		{{"Home"}, "Configuration imported. Skipped the Opus bitrate of Home: Opus bitrate is set in Settings, "
			   "Codecs."},
		{{"Home", "Work"}, "Configuration imported. Skipped the Opus bitrate of Home and Work: Opus bitrate is "
				   "set in Settings, "
				   "Codecs."},
		{{"A", "B", "C"}, "Configuration imported. Skipped the Opus bitrate of A, B and C: Opus bitrate is set "
				  "in Settings, "
				  "Codecs."},
	};
	for (const auto &c : cases)
		EXPECT_EQ(configImportSummary(c.names), c.summary) << c.names.size() << " names";
}

} // namespace
} // namespace rovuzo
