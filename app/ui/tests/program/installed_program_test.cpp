// The program as `cmake --install` lays it out in a temporary prefix: its
// files where the desktop looks for them, a valid desktop entry and AppStream
// metainfo, and the installed program started offscreen on a private
// PulseAudio, finding its module and sounds (the ringtone heard on a null
// sink) and offering itself for call links, where the build tree's program
// never does. Neither prints the engine's module list unless asked.
#ifdef ROVUZO_PROGRAM_HAS_ENGINE

#include "audio_tap.h"
#include "engine_harness.h"
#include "program_control.h"
#include "program_home.h"

#include <rovuzo/ui/shell/test_control.h>

#include <QProcess>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace rovuzo::ui {
namespace {

namespace fs = std::filesystem;
using engine_test::read_file;

// The ringtone's middle note.
constexpr double kRingtoneNote = 1318.5;

// Tries each directory of PATH in turn and takes the first holding a name this process may
// execute. Empty entries are passed over, so the current directory is not searched for them, and
// an unset PATH finds nothing.
bool onPath(const std::string &program)
{
	const char *path = std::getenv("PATH");
	std::string dirs = path ? path : "";
	// A start equal to the size is still a legal substr position: for "/bin:" the second round
	// begins at 5, gets an empty directory and leaves through the break.
	for (std::size_t start = 0; start <= dirs.size();) {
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

// Asks the condition before looking at the clock, so it runs at least once even with ms at 0, and
// once more after the last sleep. A failing wait can therefore last some 250 ms longer than asked,
// plus the condition's own time.
template <typename Holds>
bool poll(Holds holds, int ms)
{
	const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
	for (;;) {
		if (holds())
			return true;
		if (std::chrono::steady_clock::now() >= until)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(250));
	}
}

// The code stays -1 unless the tool exited normally, so comparing it with 0 also fails for a tool
// that crashed, hung or never started.
struct Finished {
	int code = -1;
	std::string output;
};

Finished runTool(const QString &program, const QStringList &args, int ms = 120000)
{
	QProcess p;
	p.setProcessChannelMode(QProcess::MergedChannels);
	p.start(program, args);
	Finished r;
	// False comes back for a program that could not be started as well as for one that ran out of
	// time. The kill and the second, bounded wait end the process before its output is read and
	// the QProcess goes out of scope.
	if (!p.waitForFinished(ms)) {
		p.kill();
		p.waitForFinished(5000);
		r.output = "did not finish: " + p.errorString().toStdString() + "\n";
	} else if (p.exitStatus() == QProcess::NormalExit) {
		r.code = p.exitCode();
	}
	r.output += p.readAll().toStdString();
	return r;
}

// The tests share one installed tree and only read it; what a started program writes belongs in
// the ProgramHome that each test makes for itself.
class InstalledProgram : public ::testing::Test {
protected:
	// One install for the suite.
	static void SetUpTestSuite()
	{
		prefixDir_ = new engine_test::TempDir;
		prefix_ = new std::string(prefixDir_->path() + "/prefix");
		// The result is kept instead of checked here, so that SetUp can report it for each test.
		install_ = new Finished(runTool(QStringLiteral(ROVUZO_CMAKE_COMMAND),
			{QStringLiteral("--install"), QStringLiteral(ROVUZO_BUILD_DIR), QStringLiteral("--prefix"),
				QString::fromStdString(*prefix_)}));
	}
	static void TearDownTestSuite()
	{
		delete install_;
		delete prefix_;
		delete prefixDir_;
	}
	// A fatal failure in SetUp keeps the test body from running, so no test looks into a
	// half-written prefix.
	void SetUp() override { ASSERT_EQ(install_->code, 0) << install_->output; }

	static std::string prefix() { return *prefix_; }
	static std::string program() { return prefix() + "/bin/rovuzo"; }

	// GTEST_SKIP returns from this function only, not from the test that called it, so a caller
	// should have nothing left to do afterwards.
	void validates(const std::string &tool, const std::string &package, const QStringList &args)
	{
		if (!onPath(tool))
			GTEST_SKIP() << "peer missing: " << tool << " (" << package << ")";
		const Finished r = runTool(QString::fromStdString(tool), args);
		EXPECT_EQ(r.code, 0) << tool << "\n" << r.output;
	}

	// A home on its own sound server whose config.ini asks the call-link
	// question, with the program's control socket named.
	std::unique_ptr<ProgramHome> home()
	{
		// GTEST_SKIP needs a function returning void, so a null result tells the test to skip
		// itself.
		if (!onPath("pulseaudio"))
			return nullptr;
		auto h = std::make_unique<ProgramHome>("127.0.0.1:" + std::to_string(engine_test::free_udp_port()),
			engine_test::free_udp_port(), kProfileIni);
		std::string ini = h->configuration();
		const std::string off = "ask_default_url_handler=0";
		// The configuration must contain the switched-off setting: without it find gives npos and
		// replace throws std::out_of_range, so the test cannot go on with the question still off.
		ini.replace(ini.find(off), off.size(), "ask_default_url_handler=1");
		h->writeConfiguration(ini);
		// Has to be set before the program starts, as a process gets its environment at launch.
		// The tests connect to this same path.
		h->setVariable(QString::fromLatin1(TestControl::environmentVariable),
			QString::fromStdString(h->path() + "/run/control"));
		return h;
	}
	// An entry counts in either place, the home's own data directory or the default one under its
	// HOME.
	static bool hasEntry(const ProgramHome &h)
	{
		return fs::exists(h.path() + "/data/applications/rovuzo.desktop") ||
		       fs::exists(h.path() + "/home/.local/share/applications/rovuzo.desktop");
	}

	static engine_test::TempDir *prefixDir_;
	static std::string *prefix_;
	static Finished *install_;
};

engine_test::TempDir *InstalledProgram::prefixDir_ = nullptr;
std::string *InstalledProgram::prefix_ = nullptr;
Finished *InstalledProgram::install_ = nullptr;

TEST_F(InstalledProgram, FilesAreWhereTheDesktopLooks)
{
	const struct {
		const char *file;
		bool executable;
	} files[] = {
		{"bin/rovuzo", true},
		{"lib/rovuzo/librovuzo_engine.so", false},
		{"lib/rovuzo/librovuzo_core.so", false},
		{"lib/rovuzo/librovuzo_platform_audio.so", false},
		{"lib/rovuzo/librovuzo_platform_audio_streams.so", false},
		{"share/rovuzo/Sounds/incoming_ringtone.wav", false},
		{"share/rovuzo/Sounds/ringback.wav", false},
		{"share/applications/rovuzo.desktop", false},
		{"share/icons/hicolor/128x128/apps/rovuzo.png", false},
		{"share/metainfo/com.rovuzo.Rovuzo.metainfo.xml", false},
		{"lib/udev/rules.d/70-rovuzo-headsets.rules", false},
		{"lib/udev/rovuzo-telephony-hid", true},
	};
	for (const auto &f : files) {
		const std::string path = prefix() + "/" + f.file;
		EXPECT_TRUE(fs::is_regular_file(path)) << f.file;
		if (f.executable) {
			EXPECT_EQ(::access(path.c_str(), X_OK), 0) << f.file;
		}
	}
	const std::string entry = read_file(prefix() + "/share/applications/rovuzo.desktop");
	// The newlines on both sides pin the whole line: for a prefix /tmp/x/prefix it must read
	// exactly "Exec=/tmp/x/prefix/bin/rovuzo %u", with the absolute path.
	EXPECT_NE(entry.find("\nExec=" + program() + " %u\n"), std::string::npos) << entry;
	EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/tel;x-scheme-handler/sip;x-scheme-handler/sips;"
			     "x-scheme-handler/callto;\n"),
		std::string::npos)
		<< entry;
	const std::string rule = read_file(prefix() + "/lib/udev/rules.d/70-rovuzo-headsets.rules");
	// udev replaces %p with the device path, which lacks the leading /sys, so the rule has to add
	// it.
	EXPECT_NE(rule.find("PROGRAM=\"" + prefix() + "/lib/udev/rovuzo-telephony-hid /sys%p\""), std::string::npos)
		<< rule;
}

TEST_F(InstalledProgram, DesktopEntryValidates)
{
	validates("desktop-file-validate", "desktop-file-utils",
		{QString::fromStdString(prefix() + "/share/applications/rovuzo.desktop")});
}

TEST_F(InstalledProgram, MetainfoValidates)
{
	validates("appstreamcli", "appstream",
		{QStringLiteral("validate"), QStringLiteral("--no-net"),
			QString::fromStdString(prefix() + "/share/metainfo/com.rovuzo.Rovuzo.metainfo.xml")});
}

// Offscreen on a private PulseAudio: the module and sounds are found under
// the prefix, the call-link question comes, and the engine's and Qt's
// messages go to the log only.
TEST_F(InstalledProgram, StartsQuietlyPlaysItsRingtoneAndOffersItselfForCallLinks)
{
	auto h = home();
	if (!h)
		GTEST_SKIP() << "peer missing: pulseaudio";
	ASSERT_TRUE(h->pulseUp()) << "pulseaudio did not start";
	// Both sinks are tapped because the test accepts the ringtone on either.
	SourceTap out(h->path(), "program_out.monitor", h->environment());
	SourceTap ring(h->path(), "program_ring.monitor", h->environment());
	QProcess p;
	h->start(p, {}, QString::fromStdString(program()));
	ASSERT_TRUE(p.waitForStarted(5000));
	ProgramControl control;
	ASSERT_TRUE(control.connect(h->path() + "/run/control")) << p.readAll().toStdString() << h->log();

	ASSERT_TRUE(poll(
		[&] { return h->log().find("Default call handler prompt shown reason=startup") != std::string::npos; },
		20000))
		<< h->log();
	ASSERT_EQ(control.ask("key\tdefaultHandlerOffer\tEscape"), "ok");
	EXPECT_TRUE(poll(
		[&] { return h->log().find("Default call handler prompt dismissed") != std::string::npos; }, 10000))
		<< h->log();

	ASSERT_EQ(control.ask("click\tmenuSettings"), "ok");
	ASSERT_EQ(control.ask("choose\tsettingsSidebar\tSounds"), "ok\tSounds");
	// Waits for the settings page to show the row, and for the row to name the sound file, before
	// its button is pressed.
	ASSERT_TRUE(control.waitFor("text\tsoundRow-incoming_ringtone/soundFileChip", [](const std::string &t) {
		return t == "incoming_ringtone.wav";
	})) << control.ask("texts\tsoundEventsCard");
	// Taken before the click, so that nothing played earlier counts as the ringtone.
	const std::size_t fromOut = out.position(), fromRing = ring.position();
	ASSERT_EQ(control.ask("click\tsoundRow-incoming_ringtone/testSound"), "ok");
	int heard = 0;
	EXPECT_TRUE(poll(
		[&] {
			// Counted afresh from the same positions each time, not added up over the rounds; two
			// windows on one sink and one on the other make the three needed.
			heard = out.toneWindows(kRingtoneNote, fromOut) + ring.toneWindows(kRingtoneNote, fromRing);
			return heard >= 3;
		},
		20000))
		<< "windows with the ringtone: " << heard << "\n"
		<< h->log();

	ASSERT_EQ(control.ask("click\tmenuQuit"), "ok");
	ASSERT_TRUE(p.waitForFinished(30000));
	// Read after the exit, so it holds what was printed while quitting too.
	const std::string output = p.readAll().toStdString();
	EXPECT_EQ(output.find("aucodec:"), std::string::npos) << output;
	EXPECT_EQ(output.find("propagateSizeHints"), std::string::npos) << output;
	// Shows that the module list was really produced, without which its absence from the output
	// would prove nothing.
	EXPECT_TRUE(poll([&] { return h->log().find("aucodec: opus/48000/1") != std::string::npos; }, 10000))
		<< h->log();
}

// The build tree's program never offers itself nor writes a desktop entry
// naming the build tree; with --debug it prints its log.
TEST_F(InstalledProgram, BuildTreeProgramLeavesCallLinksAlone)
{
	auto h = home();
	if (!h)
		GTEST_SKIP() << "peer missing: pulseaudio";
	ASSERT_TRUE(h->pulseUp()) << "pulseaudio did not start";
	QProcess p;
	// With no program path given, the home starts its default program instead of the installed
	// one.
	h->start(p, {QStringLiteral("--debug")});
	ASSERT_TRUE(p.waitForStarted(5000));
	ProgramControl control;
	ASSERT_TRUE(control.connect(h->path() + "/run/control")) << p.readAll().toStdString() << h->log();
	std::string output;
	ASSERT_TRUE(poll(
		[&] {
			p.waitForReadyRead(100);
			// readAll empties the buffer, so the pieces are collected and the whole is searched; a
			// line split over two reads is still found.
			output += p.readAll().toStdString();
			return output.find("aucodec: opus/48000/1") != std::string::npos;
		},
		20000))
		<< output;
	// The question would come a second after the start: give it four.
	EXPECT_FALSE(
		poll([&] { return h->log().find("Default call handler prompt") != std::string::npos || hasEntry(*h); },
			4000))
		<< h->log();
	ASSERT_EQ(control.ask("click\tmenuQuit"), "ok");
	ASSERT_TRUE(p.waitForFinished(30000));
	// Looked at again after the exit, to catch an entry written after the four seconds' watch or
	// while quitting.
	EXPECT_FALSE(hasEntry(*h));
}

} // namespace
} // namespace rovuzo::ui

#endif
