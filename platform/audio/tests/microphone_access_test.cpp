// The microphone check against the sound server: allowed with a server,
// allowed without one (no server is not a refusal), and denied when the
// server turns the client away. The refusal needs a client of another user
// (the server trusts its own user), so the test runs itself again as nobody.
#include <rovuzo/platform/microphone_access.h>
#include <rovuzo/platform/pulse_audio_provider.h>
#include <rovuzo/platform/pulse_server_silence.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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
		GTEST_SKIP() << "runs elsewhere: child run";
	if (const char *reason = std::getenv("ROVUZO_AUDIO_TEST_SKIP"))
		GTEST_SKIP() << reason;
	EXPECT_EQ(probeMicrophoneAuthorization(), kMicrophoneAccessAuthorized);
	EXPECT_EQ(probeMicrophoneAuthorization({.server = "unix:/nonexistent/rovuzo-mic-probe"}),
		kMicrophoneAccessAuthorized);
}

// A server that takes the connection and never answers (as one that was
// stopped): the first probe waits its time-out and counts recording as
// allowed; the server is then known as silent, so a later probe and the
// process's other clients (the device provider) no longer wait in full.
TEST(MicrophoneProbe, AServerThatNeverAnswersCostsOneFullWait)
{
	using Clock = std::chrono::steady_clock;
	using namespace std::chrono_literals;
	if (std::getenv("ROVUZO_MIC_PROBE_CHILD"))
		GTEST_SKIP() << "runs elsewhere: child run";
	char dir[] = "/tmp/rovuzo-mute-mic.XXXXXX";
	ASSERT_TRUE(::mkdtemp(dir));
	const std::string path = std::string(dir) + "/native";
	const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
	ASSERT_GE(fd, 0);
	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
	ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
	ASSERT_EQ(::listen(fd, 16), 0);
	// Later tests of this process talk to a live server.
	struct Cleanup {
		int fd;
		std::string dir;
		~Cleanup()
		{
			markPulseServerSilent(false);
			::close(fd);
			std::filesystem::remove_all(dir);
		}
	} cleanup{fd, dir};

	markPulseServerSilent(false);
	const std::string server = "unix:" + path;
	auto began = Clock::now();
	EXPECT_EQ(probeMicrophoneAuthorization({.server = server, .timeout = 300ms}), kMicrophoneAccessAuthorized);
	EXPECT_GE(Clock::now() - began, 250ms) << "the first probe waits for the server";
	EXPECT_TRUE(PulseAudioDeviceProvider::anyServerSilent());

	began = Clock::now();
	EXPECT_EQ(probeMicrophoneAuthorization({.server = server, .timeout = 10s}), kMicrophoneAccessAuthorized);
	EXPECT_LT(Clock::now() - began, 5s) << "a probe after the silence waits briefly at most";
	began = Clock::now();
	PulseAudioDeviceProvider provider({.server = server, .timeout = 10s});
	EXPECT_TRUE(provider.deviceIDs().empty());
	EXPECT_LT(Clock::now() - began, 5s) << "so does the device provider";
}

// The child half: reports the probe's answer as its exit status.
TEST(MicrophoneProbe, ChildReport)
{
	const char *server = std::getenv("ROVUZO_MIC_PROBE_CHILD");
	if (!server)
		GTEST_SKIP() << "runs elsewhere: only as the child of RefusedClientIsDenied";
	std::_Exit(probeMicrophoneAuthorization({.server = server}));
}

TEST(MicrophoneProbe, RefusedClientIsDenied)
{
	if (std::getenv("ROVUZO_MIC_PROBE_CHILD"))
		GTEST_SKIP() << "runs elsewhere: child run";
	if (const char *reason = std::getenv("ROVUZO_AUDIO_TEST_SKIP"))
		GTEST_SKIP() << reason;
	if (!underServer())
		GTEST_SKIP() << "runs elsewhere: under its private PulseAudio server";
	if (::geteuid() != 0 || std::system("command -v setpriv >/dev/null") != 0)
		GTEST_SKIP() << "environment missing: root and setpriv to run a client as another user";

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
