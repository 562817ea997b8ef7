// Importing a config.ini the user picked: what is refused, what replaces the
// configuration, where the passwords go and the summary shown.
#include <rovuzo/app/settings/config_import.h>

#include "config/private_files_test_support.h"
#include "fake_app_services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace rovuzo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::StateHarness;
using testing_support::TempDir;
using namespace std::chrono_literals;

// Both accounts carry a password in the file, so a test can follow each one out of config.ini and
// into the keyring.
constexpr const char *kImportTwoLines =
	"[accounts]\norder=home,work\nselected=home\n"
	"[account.home]\nname=Home\ndomain=home.example\nusername=ann\npassword=secret-home\n"
	"[account.work]\nname=Work\ndomain=work.example\nusername=bob\npassword=secret-work\n";

// The state over a real config.ini in a private temporary folder.
class ConfigurationImport : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Registered before the storage over this folder is made; the other configuration fixture
		// keeps the same order.
		private_files::registerPrivateRoot(dir.path());
		auto d = h.dependencies();
		// Only the storage is swapped for the real one; passwords, log, engine and clock stay the
		// harness's fakes.
		d.configuration = makeConfigurationStorage(dir / "config.ini");
		h.state = AppState::create(d);
		h.state->start();
		h.main->drain();
		// Start-up has its own log lines and may write config.ini. Clearing the log and taking the
		// snapshot afterwards leaves just the import's effects to compare.
		h.log->lines.clear();
		before = read(dir / "config.ini");
	}
	// A file that cannot be opened gives nullopt rather than an empty string, so a missing
	// config.ini never compares equal to an empty one.
	static std::optional<std::string> read(const std::filesystem::path &path)
	{
		std::ifstream in(path, std::ios::binary);
		if (!in)
			return std::nullopt;
		return std::string(std::istreambuf_iterator<char>(in), {});
	}
	std::optional<std::string> current() const { return read(dir / "config.ini"); }
	// Directory iteration has no fixed order, so a test may index the result only after it has
	// checked that there is exactly one.
	std::vector<std::filesystem::path> backups() const
	{
		std::vector<std::filesystem::path> out;
		for (const auto &e : std::filesystem::directory_iterator(dir.path()))
			if (e.path().filename().string().starts_with("config.ini.backup-"))
				out.push_back(e.path());
		return out;
	}
	std::filesystem::path file(const std::string &text, const std::string &name = "picked.ini")
	{
		// The temporary stream is closed at the end of this statement, so the text is on disk
		// before the path is handed out. The folder is separate from the one holding config.ini.
		std::ofstream(picked.path() / name, std::ios::binary) << text;
		return picked.path() / name;
	}
	// Imports `path`, counting how often the chooser was asked; the user
	// takes ten minutes to choose.
	void import(std::optional<std::filesystem::path> path)
	{
		importConfiguration(*h.state, {.chooseFile =
							      [&] {
								      ++chooserShown;
								      // Time passes while the chooser is open, so a timestamp
								      // taken before the choice differs from one taken at the
								      // replacement. Repeated imports in one test also get
								      // different times.
								      clock += std::chrono::minutes(10);
								      return path;
							      },
						      .log = [this](std::string_view l) { h.log->append(l); },
						      .engine = h.engine.get(),
						      .now = [this] { return clock; }});
		// Runs what the import posted to the main queue; without it the assertions could look at a
		// half-finished import.
		h.main->drain();
	}

	StateHarness h;
	TempDir dir;
	TempDir picked;
	std::optional<std::string> before;
	int chooserShown = 0;
	// 2026-12-14 10:00:00 UTC
	WallTime clock = std::chrono::system_clock::time_point(std::chrono::seconds(1797242400));
};

TEST_F(ConfigurationImport, TwoLinesReplaceTheConfigurationAndTheirPasswordsGoToTheKeyring)
{
	// The state starts without a usable account, so whatever is registered later came from the
	// import.
	ASSERT_EQ(h.state->registrationStatus.get(), "No account configured");
	import(file(kImportTwoLines));

	const auto lines = h.state->accounts.get();
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[0].name, "Home");
	EXPECT_EQ(lines[1].name, "Work");
	EXPECT_EQ(h.passwords->items["home"], "secret-home");
	EXPECT_EQ(h.passwords->items["work"], "secret-work");
	ASSERT_TRUE(current());
	// Even the key name must be gone, not just the two secrets.
	EXPECT_THAT(*current(), Not(HasSubstr("password")));
	EXPECT_THAT(*current(), HasSubstr("domain=work.example"));
	// The old file is kept as a backup before it is replaced.
	ASSERT_EQ(backups().size(), 1u);
	EXPECT_EQ(read(backups()[0]), before);
	// The clock starts at 10:00:00 and the chooser adds ten minutes, which gives 101000; a date
	// taken when the import began would end in 100000.
	EXPECT_EQ(backups()[0].filename(), "config.ini.backup-20261214-101000") << "dated when it was replaced";
	EXPECT_TRUE(h.log->has("Config backup created: " + backups()[0].filename().string()));
	EXPECT_TRUE(h.log->has("Config imported from picked.ini"));
	EXPECT_EQ(h.state->transientCallStatus.get(), "Configuration imported");
	EXPECT_TRUE(h.engine->isStarted());
	// The profile may be passed as auto or as the selected id; the reason config-import is fixed
	// in both.
	EXPECT_TRUE(h.called("audio.applyProfile auto config-import") ||
		    h.called("audio.applyProfile " + h.state->selectedProfileId.get() + " config-import"));
	EXPECT_TRUE(h.called("sounds.updateIncomingAlertSound"));
	EXPECT_EQ(h.state->profileError.get(), std::nullopt);

	// The summary goes after 4 s.
	h.clock->advance(4s);
	h.main->drain();
	EXPECT_EQ(h.state->transientCallStatus.get(), std::nullopt);
}

TEST_F(ConfigurationImport, TheSummaryNamesTheLinesWhoseOpusBitrateWasSetAside)
{
	import(file("[accounts]\norder=a,b\n"
		    "[account.a]\nname=Override\ndomain=a\nusername=u\ncodec_override=1\n"
		    "[codecs.a]\nbitrate_opus_48000_1=64000\n"
		    "[account.b]\nname=Other\ndomain=b\nusername=v\ncodec_override=1\n"
		    "[codecs.b]\nbitrate_opus_48000_1=8000\n"));
	EXPECT_EQ(h.state->transientCallStatus.get(),
		"Configuration imported. Skipped the Opus bitrate of Override and Other: Opus bitrate is set in "
		"Settings, Codecs.");
	// These 4 s would already have removed the plain summary, so its presence afterwards proves
	// the longer time.
	h.clock->advance(4s);
	h.main->drain();
	EXPECT_TRUE(h.state->transientCallStatus.get()) << "shown for 8 s when lines were skipped";
	h.clock->advance(4s);
	h.main->drain();
	EXPECT_EQ(h.state->transientCallStatus.get(), std::nullopt);
}

TEST_F(ConfigurationImport, AFileWithoutALineLeavesTheConfigurationUnchanged)
{
	// Three ways to end up with no line: no section at all, a domain of spaces only, and an order
	// whose id b has no section although account.a exists.
	const struct {
		const char *name;
		std::string text;
	} cases[] = {
		{"no accounts section", "[ui]\nshow_dial_pad=1\n"},
		{"blank domain", "[accounts]\norder=a\n[account.a]\ndomain=   \nusername=u\n"},
		{"order names a missing section", "[accounts]\norder=b\n[account.a]\ndomain=a\n"},
	};
	for (const auto &c : cases) {
		// The harness is shared by all cases, so a message left by the previous one would
		// otherwise satisfy the checks below.
		h.log->lines.clear();
		h.state->profileError.set(std::nullopt);
		import(file(c.text));
		EXPECT_EQ(h.state->profileError.get(),
			"That file has no lines to import. Your configuration was not changed.")
			<< c.name;
		EXPECT_TRUE(h.log->has("Config import refused: no lines in picked.ini")) << c.name;
		EXPECT_EQ(current(), before) << c.name;
		EXPECT_TRUE(backups().empty()) << c.name;
	}
}

// Whatever the imported file holds, the lines it replaced leave the engine.
TEST_F(ConfigurationImport, TheReplacedLinesLeaveTheEngineWhenNoNewLineCanRegister)
{
	// The first case reuses the id home without a user name, the second brings a new id that is
	// disabled; neither can register.
	const struct {
		const char *name;
		std::string text;
	} cases[] = {
		{"no user name", "[accounts]\norder=home\n[account.home]\nname=Home\ndomain=home.example\n"},
		{"line switched off", "[accounts]\norder=x\n[account.x]\nenabled=0\ndomain=x.example\nusername=u\n"},
	};
	for (const auto &c : cases) {
		import(file(kImportTwoLines));
		// The fake engine holds its commands until they are resolved, and the drain delivers the
		// results. Only then are both engine ids known, which is what the next import has to
		// remove.
		h.engine->resolveAll(SipEngineCommandResult::success());
		h.main->drain();
		ASSERT_EQ(h.state->engineAccIdByAccountId.size(), 2u) << c.name;
		// Drops the commands of the first import, so the counts below belong to the second one
		// alone.
		h.engine->clearCommands();

		import(file(c.text));
		// Two deletions are expected even where the new file has a line with the same id as an old
		// one.
		EXPECT_EQ(h.engine->commandCount("deleteAccount"), 2u) << c.name;
		EXPECT_EQ(h.engine->commandCount("registerAccount"), 0u) << c.name;
		EXPECT_EQ(h.state->registrationStatus.get(), "No account configured") << c.name;
		h.engine->resolveAll(SipEngineCommandResult::success());
		h.main->drain();
		EXPECT_TRUE(h.state->engineAccIdByAccountId.empty()) << c.name;
		EXPECT_FALSE(h.state->registrationOK.get()) << c.name;
		EXPECT_EQ(h.state->transientCallStatus.get(), "Configuration imported") << c.name;
	}
}

TEST_F(ConfigurationImport, RefusalsAndFailures)
{
	// During a call the chooser never opens.
	h.state->setCalls({ActiveCall(1, std::string("default"), CallDirection::outgoing, "sip:x@a.example",
		std::nullopt, std::nullopt, CallState::confirmed, true, false, false, std::nullopt, false)});
	import(file(kImportTwoLines));
	// The call is checked before the user is asked, so nobody picks a file in vain.
	EXPECT_EQ(chooserShown, 0);
	EXPECT_EQ(h.state->profileError.get(), "Cannot import configuration while a call is active");
	h.state->setCalls({});
	h.main->drain();
	// Emptied so that the check after the cancelled chooser sees only what cancelling logged.
	h.log->lines.clear();

	// Cancelling the chooser changes nothing.
	h.state->profileError.set(std::nullopt);
	import(std::nullopt);
	// One in total: the attempt during the call did not count.
	EXPECT_EQ(chooserShown, 1);
	EXPECT_EQ(h.state->profileError.get(), std::nullopt);
	EXPECT_TRUE(h.log->lines.empty());

	// A file that cannot be read.
	import(dir.path() / "missing.ini");
	ASSERT_TRUE(h.state->profileError.get());
	EXPECT_THAT(*h.state->profileError.get(), StartsWith("Failed to import configuration: missing.ini: "));
	// Code 2 in the generic category is ENOENT, no such file.
	EXPECT_TRUE(h.log->has("Config import failed domain=generic code=2"));

	// A folder chosen as the file.
	import(picked.path());
	ASSERT_TRUE(h.state->profileError.get());
	EXPECT_THAT(*h.state->profileError.get(), StartsWith("Failed to import configuration: "));
	EXPECT_EQ(current(), before);
	// After all four attempts the single line from start-up is still the only one.
	EXPECT_EQ(h.state->accounts.get().size(), 1u);
}

} // namespace
} // namespace rovuzo
