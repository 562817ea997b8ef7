// The microphone check against the sound server: allowed with a server,
// allowed without one (no server is not a refusal), and denied when the
// server turns the client away. The refusal needs a client of another user
// (the server trusts its own user), so the test runs itself again as nobody.
#include <rovuzo/platform/microphone_access.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace rovuzo::platform {
namespace {

bool underServer()
{
	return std::getenv("ROVUZO_AUDIO_TEST_SERVER") != nullptr;
}

TEST(MicrophoneProbe, AllowedWithOrWithoutAServer)
{
	if (std::getenv("ROVUZO_MIC_PROBE_CHILD"))
		GTEST_SKIP() << "child run";
	if (const char *reason = std::getenv("ROVUZO_AUDIO_TEST_SKIP"))
		GTEST_SKIP() << reason;
	EXPECT_EQ(probeMicrophoneAuthorization(), kMicrophoneAccessAuthorized);
	EXPECT_EQ(probeMicrophoneAuthorization({.server = "unix:/nonexistent/rovuzo-mic-probe"}),
		kMicrophoneAccessAuthorized);
}

// The child half: reports the probe's answer as its exit status.
TEST(MicrophoneProbe, ChildReport)
{
	const char *server = std::getenv("ROVUZO_MIC_PROBE_CHILD");
	if (!server)
		GTEST_SKIP() << "runs only as the child of RefusedClientIsDenied";
	std::_Exit(probeMicrophoneAuthorization({.server = server}));
}

TEST(MicrophoneProbe, RefusedClientIsDenied)
{
	if (std::getenv("ROVUZO_MIC_PROBE_CHILD"))
		GTEST_SKIP() << "child run";
	if (const char *reason = std::getenv("ROVUZO_AUDIO_TEST_SKIP"))
		GTEST_SKIP() << reason;
	if (!underServer())
		GTEST_SKIP() << "runs under its private PulseAudio server";
	if (::geteuid() != 0 || std::system("command -v setpriv >/dev/null") != 0)
		GTEST_SKIP() << "needs root and setpriv to run a client as another user";

	char pattern[] = "/tmp/rovuzo-mic.XXXXXX";
	ASSERT_NE(::mkdtemp(pattern), nullptr);
	const std::filesystem::path dir = pattern;
	std::filesystem::permissions(dir, std::filesystem::perms::all);
	const std::string socket = (dir / "native").string();
	std::ofstream(dir / "cookie") << std::string(256, 'x');
	std::filesystem::permissions(dir / "cookie", std::filesystem::perms::all);
	// A second entrance that wants a cookie the client does not have.
	const std::string load = "pactl load-module module-native-protocol-unix socket=" + socket +
				 " auth-anonymous=0 auth-cookie-enabled=1 auth-group-enable=0 > " +
				 (dir / "module").string();
	ASSERT_EQ(std::system(load.c_str()), 0);
	std::string module;
	std::ifstream(dir / "module") >> module;
	ASSERT_FALSE(module.empty());
	std::filesystem::permissions(socket, std::filesystem::perms::all);

	const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
	const std::string child = "setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=" + dir.string() +
				  " XDG_RUNTIME_DIR=" + dir.string() + " PULSE_COOKIE=" + (dir / "cookie").string() +
				  " ROVUZO_MIC_PROBE_CHILD=unix:" + socket + " " + self +
				  " --gtest_filter=MicrophoneProbe.ChildReport >/dev/null 2>&1";
	const int status = std::system(child.c_str());
	EXPECT_EQ(std::system(("pactl unload-module " + module + " >/dev/null").c_str()), 0);
	std::filesystem::remove_all(dir);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), kMicrophoneAccessDenied);
}

} // namespace
} // namespace rovuzo::platform
