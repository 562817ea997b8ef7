/*
 * Runs the scheme handler class against throwaway XDG folders, so the user's real desktop entries
 * and defaults stay out of the results. The fixture points the XDG variables at a temporary tree
 * before a test builds its handler object, and puts the old values back afterwards. Tests write
 * desktop entries into that tree, or let the object install its own, and then look at both the
 * answers and the files on disk. The tests of the Exec line need no folders and work on the entry
 * text alone.
 */
#include <rovuzo/platform/xdg_scheme_handlers.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

namespace rovuzo::platform {
namespace {

namespace fs = std::filesystem;

// Searches PATH the way a shell would, except that empty components are skipped instead of meaning
// the current folder. An unset PATH is treated as empty and gives false.
bool onPath(const std::string &program)
{
	const char *path = std::getenv("PATH");
	std::string dirs = path ? path : "";
	std::size_t start = 0;
	// `<=` lets a trailing colon yield one last empty component: for "/bin:" the second pass
	// starts at 5, the size of the string, where substr is still valid.
	while (start <= dirs.size()) {
		const auto end = dirs.find(':', start);
		const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
		if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0)
			return true;
		if (end == std::string::npos)
			break;
		start = end + 1;
	}
	return false;
}

// Private XDG data and configuration folders for one test.
class XdgFolders : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The process id and the test's name keep tests that run in parallel processes out of each
		// other's folders.
		root_ = fs::temp_directory_path() /
			("rovuzo-xdg-" + std::to_string(::getpid()) + "-" +
				::testing::UnitTest::GetInstance()->current_test_info()->name());
		// Clears what an earlier run with the same process id may have left, since some tests
		// check that files are absent.
		fs::remove_all(root_);
		for (const char *d : {"data", "config", "system/applications"})
			fs::create_directories(root_ / d);
		for (const char *name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS", "XDG_CURRENT_DESKTOP"}) {
			const char *v = std::getenv(name);
			// An unset variable is saved as nullopt, distinct from an empty one, so that TearDown
			// can unset it again. This must come before the setenv calls below.
			saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
		}
		::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
		::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
		::setenv("XDG_DATA_DIRS", (root_ / "system").c_str(), 1);
		::unsetenv("XDG_CURRENT_DESKTOP");
	}
	void TearDown() override
	{
		for (const auto &[name, value] : saved_) {
			if (value)
				::setenv(name.c_str(), value->c_str(), 1);
			else
				::unsetenv(name.c_str());
		}
		fs::remove_all(root_);
	}
	void writeEntry(const fs::path &file, const std::string &text)
	{
		fs::create_directories(file.parent_path());
		// The temporary stream is closed at the end of the statement, so the text is on disk
		// before a handler object reads it.
		std::ofstream(file) << text;
	}
	// An installed program: its prefix holds share/rovuzo.
	std::string installedProgram()
	{
		// Only the share folder is created; the returned program path names a file that does not
		// exist, so tests using it rely on the folder layout alone.
		fs::create_directories(root_ / "prefix/share/rovuzo");
		return (root_ / "prefix/bin/rovuzo").string();
	}
	XdgSchemeHandlers handlers(const std::string &program = "/usr/bin/rovuzo")
	{
		XdgSchemeHandlers::Options o;
		o.programPath = program;
		// Not a real image: the tests check that the icon file appears, not what it shows.
		o.iconPng = "PNG";
		return XdgSchemeHandlers(o);
	}

	fs::path root_;
	std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(XdgFolders, HandlersComeFromTheEntriesMimeTypes)
{
	writeEntry(root_ / "system/applications/zphone.desktop",
		"[Desktop Entry]\nName=Z Phone\nMimeType=x-scheme-handler/sip;x-scheme-handler/tel;\n");
	// A file in a subfolder gets an id with a hyphen for the slash: kde/aphone.desktop becomes
	// kde-aphone.desktop. Its MimeType also lacks the closing semicolon, which must not matter.
	writeEntry(root_ / "system/applications/kde/aphone.desktop",
		"[Desktop Entry]\nName=A Phone\nMimeType=x-scheme-handler/sip\n");
	writeEntry(root_ / "system/applications/hidden.desktop",
		"[Desktop Entry]\nName=Gone\nHidden=true\nMimeType=x-scheme-handler/sip;\n");
	writeEntry(root_ / "system/applications/other-group.desktop",
		"[Desktop Entry]\nName=Other\n[Desktop Action call]\nMimeType=x-scheme-handler/sip;\n");
	// The user's own entry hides the system one of the same id.
	writeEntry(root_ / "data/applications/zphone.desktop", "[Desktop Entry]\nName=My Z\nMimeType=text/plain;\n");

	auto h = handlers();
	auto sip = h.handlers("sip");
	std::sort(sip.begin(), sip.end());
	EXPECT_EQ(sip, std::vector<std::string>{"kde-aphone.desktop"});
	// The system zphone entry lists tel, but the user's entry of that id replaces it whole and
	// lists text/plain alone, so nothing is left.
	EXPECT_EQ(h.handlers("tel"), std::vector<std::string>{});
	ASSERT_TRUE(h.entry("zphone.desktop"));
	EXPECT_EQ(h.entry("zphone.desktop")->name, "My Z");
	EXPECT_EQ(h.entry("kde-aphone.desktop")->name, "A Phone");
	EXPECT_FALSE(h.entry("missing.desktop"));
}

TEST_F(XdgFolders, OwnEntryIsInstalledAndBecomesTheDefault)
{
	if (!onPath("xdg-mime"))
		GTEST_SKIP() << "peer missing: xdg-mime (xdg-utils)";
	auto h = handlers(installedProgram());
	EXPECT_EQ(h.ownId(), "rovuzo.desktop");
	// Taken before the install, to show that the fresh folders hold no default and the later
	// answer comes from setDefault.
	EXPECT_EQ(h.defaultHandler("sip"), std::nullopt);
	ASSERT_EQ(h.installOwnEntry(), 0);
	EXPECT_TRUE(fs::exists(root_ / "data/icons/hicolor/128x128/apps/rovuzo.png"));
	EXPECT_EQ(h.handlers("callto"), std::vector<std::string>{"rovuzo.desktop"});
	ASSERT_TRUE(h.entry("rovuzo.desktop"));
	EXPECT_EQ(h.entry("rovuzo.desktop")->name, "Rovuzo");

	EXPECT_EQ(h.setDefault("sip", "rovuzo.desktop"), 0);
	EXPECT_EQ(h.defaultHandler("sip"), "rovuzo.desktop");
	EXPECT_TRUE(fs::exists(root_ / "config/mimeapps.list"));
}

TEST_F(XdgFolders, AProgramThatIsNotInstalledHasNoEntryAndWritesNone)
{
	fs::create_directories(root_ / "build/app/ui");
	// Neither program has a share/rovuzo folder in its prefix: one lies in a build tree, the other
	// in a bin folder whose prefix is the bare root.
	for (const fs::path &program : {root_ / "build/app/ui/rovuzo", root_ / "bin/rovuzo"}) {
		auto h = handlers(program.string());
		EXPECT_EQ(h.ownId(), "") << program;
		EXPECT_EQ(h.installOwnEntry(), EPERM) << program;
		// SetUp creates the data folder but not these subfolders, so their absence shows that the
		// refused install wrote nothing.
		EXPECT_FALSE(fs::exists(root_ / "data/applications")) << program;
		EXPECT_FALSE(fs::exists(root_ / "data/icons")) << program;
	}
}

XdgSchemeHandlers withProgram(const std::string &path)
{
	XdgSchemeHandlers::Options o;
	o.programPath = path;
	return XdgSchemeHandlers(o);
}

TEST(XdgSchemeHandlersEntry, ExecLineQuotesUnusualProgramPaths)
{
	// A `$` or `"` ends up with two backslashes in the file: quoting the argument adds one, and
	// escaping the desktop entry's string value doubles it. A literal `%` is doubled because a
	// single one starts a field code such as %u.
	const struct {
		const char *path;
		const char *exec;
	} cases[] = {
		{"/usr/bin/rovuzo", "Exec=/usr/bin/rovuzo %u\n"},
		{"/opt/My Apps/rovuzo", "Exec=\"/opt/My Apps/rovuzo\" %u\n"},
		{"/opt/a$b\"c/rovuzo", "Exec=\"/opt/a\\\\$b\\\\\"c/rovuzo\" %u\n"},
		{"/opt/100%/rovuzo", "Exec=\"/opt/100%%/rovuzo\" %u\n"},
	};
	for (const auto &c : cases) {
		const std::string text = withProgram(c.path).ownEntryText();
		EXPECT_NE(text.find(c.exec), std::string::npos) << c.path << "\n" << text;
		EXPECT_NE(text.find("MimeType=x-scheme-handler/tel;x-scheme-handler/sip;x-scheme-handler/sips;"
				    "x-scheme-handler/callto;\n"),
			std::string::npos)
			<< c.path;
	}
	// A relative path is an invalid argument, reported differently from the EPERM of an absolute
	// path outside an installation.
	EXPECT_EQ(withProgram("relative/rovuzo").installOwnEntry(), EINVAL);
}

} // namespace
} // namespace rovuzo::platform
