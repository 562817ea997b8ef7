// The state's audio controller made of the real audio services, in a state
// with the fake engine: start-up applies the profile and preps the devices,
// whose lease a dial takes over; sleep, wake and activation reach the
// services; statistics answered on another thread wait for the main thread;
// and a sound server that refuses to record stops a whole dial and a whole
// answer.
#include <rovuzo/app/audio/audio_services.h>
#include <rovuzo/app/audio/system_audio_hardware.h>
#include <rovuzo/platform/audio_hardware.h>
#include <rovuzo/platform/microphone_access.h>

#include "../../../../base/tests/peer_port.h"
#include "../../../../base/tests/scoped_env.h"
#include "fake_app_services.h"
#include "fake_audio_provider.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace rovuzo {
namespace {

using namespace std::chrono_literals;
using testing_support::StateHarness;
using Result = SipEngineCommandResult;

constexpr const char *kLine = "[accounts]\norder=a\nselected=a\n[account.a]\ndomain=a.example\nusername=ann\n";
constexpr int kAcc = 1;

// The state with the real audio services over a fake sound server.
struct ServicesRig {
	ServicesRig()
	{
		previous = platform::AudioHardware::provider();
		platform::AudioHardware::setProvider(server);
		server->devices = {
			{.id = 2, .name = std::string("Speakers"), .uid = std::string("spk")},
			{.id = 3,
				.name = std::string("Microphone"),
				.uid = std::string("mic"),
				.inputChannels = true,
				.outputChannels = false},
		};
		server->defaultInput = 3;
		server->defaultOutput = 2;
		h.engine->setCommandHandler([this](const FakeSipEngine::Command &c) {
			if (c.name == "listDevices")
				h.engine->setDevices(platform::AudioHardware::allSoundDevices());
		});
		makeServices();
	}
	~ServicesRig()
	{
		h.state.reset();
		services.reset();
		platform::AudioHardware::setProvider(previous);
	}

	// The services on the harness's engine variables (made again after a
	// variable is set from outside, before the state starts).
	void makeServices()
	{
		AudioServices::Dependencies d;
		d.engine = h.engine;
		d.main = h.main;
		d.clock = h.clock;
		d.log = h.log;
		d.journal = h.journal;
		d.sounds = h.sounds;
		d.hardware = hardware;
		d.environment = h.environment;
		d.refreshQueue = refreshQueue;
		d.monitorQueue = monitorQueue;
		d.statsTimerQueue = timers;
		d.platform.authorizationStatus = [this] { return authorization(); };
		d.platform.provider = server;
		d.platform.sleepWake = [this](std::function<void()> willSleep, std::function<void()> didWake) {
			sleep = std::move(willSleep);
			wake = std::move(didWake);
			return std::make_shared<int>(0);
		};
		d.platform.activation = [this](std::function<void()> fn) {
			activated = std::move(fn);
			return std::make_shared<int>(0);
		};
		d.platform.resetSoundOutputs = [this](const std::string &r) { resets.push_back("sounds " + r); };
		d.platform.resetDTMFOutputs = [this](const std::string &r) { resets.push_back("dtmf " + r); };
		services = AudioServices::create(std::move(d));
	}

	void start(const std::string &config = kLine)
	{
		h.configuration->text = config;
		auto deps = h.dependencies();
		deps.audio = services;
		deps.audioHardware = hardware;
		h.state = AppState::create(std::move(deps));
		services->attach(h.state);
		h.state->start();
		h.engine->resolveAll(Result::success());
		settle();
	}
	void settle()
	{
		while (refreshQueue->drain() + h.main->drain() > 0) {
		}
	}
	// The line is registered and usable.
	void registered() { h.registered("a"); }
	void dial(const std::string &target)
	{
		h.state->dialString.set(target);
		h.state->requestCall();
		settle();
	}

	std::shared_ptr<platform::AudioDeviceProvider> previous;
	std::shared_ptr<platform::testing::FakeAudioProvider> server =
		std::make_shared<platform::testing::FakeAudioProvider>();
	StateHarness h;
	std::shared_ptr<const AudioHardwareView> hardware = makeSystemAudioHardware();
	std::shared_ptr<ManualSerialQueue> refreshQueue =
		std::make_shared<ManualSerialQueue>("rovuzo.audio.devices.refresh", *h.clock);
	std::shared_ptr<ManualSerialQueue> monitorQueue =
		std::make_shared<ManualSerialQueue>("rovuzo.coreaudio.monitor", *h.clock);
	std::shared_ptr<ManualSerialQueue> timers =
		std::make_shared<ManualSerialQueue>("rovuzo.callstats.timer", *h.clock);
	std::function<int()> authorization = [] { return 3; };
	std::function<void()> sleep, wake, activated;
	std::vector<std::string> resets;
	std::shared_ptr<AudioServices> services;
};

class AudioServicesInTheState : public ::testing::Test, public ServicesRig {};

TEST_F(AudioServicesInTheState, StartUpAppliesTheProfileAndPrepHandsItsLeaseToTheDial)
{
	start();
	EXPECT_TRUE(h.engine->lastCommand("setEchoCancellation")) << "the start-up profile reached the engine";
	EXPECT_TRUE(h.engine->lastCommand("setMicrophoneBoost"));
	EXPECT_TRUE(h.engine->lastCommand("rememberSoundDevices"));
	EXPECT_FALSE(h.state->captureDevices.get().empty()) << "the first lists are published at start";
	EXPECT_TRUE(h.log->has("Audio device prep scheduled reason=startup delay=400ms duration=3500ms"))
		<< ::testing::PrintToString(h.log->lines);

	h.main->advance(400ms);
	settle();
	ASSERT_TRUE(services->warmup().audioDevicePrepRunning());
	ASSERT_EQ(h.engine->commandCount("setPrewarmAudioEnabled"), 1u);
	EXPECT_EQ(h.engine->lastCommand("setPrewarmAudioEnabled")->args["enabled"], true);

	registered();
	dial("bob");
	ASSERT_EQ(h.engine->commandCount("makeCall"), 1u);
	EXPECT_TRUE(h.log->has(
		"Engine prewarm lease handoff held reasons=[outgoing-call-setup] context=call-start:place-call"));
	EXPECT_EQ(h.engine->commandCount("setPrewarmAudioEnabled"), 1u) << "no gap between prep and the call";
	EXPECT_FALSE(services->warmup().audioDevicePrepRunning());
	EXPECT_TRUE(h.engine->lastCommand("setSoundDevices")) << "the devices were activated for the call";

	const auto context = h.engine->lastCommand("makeCall")->context;
	ASSERT_TRUE(context);
	h.deliver(sip_event::callCreated{4, kAcc, "bob", *context});
	settle();
	EXPECT_EQ(services->warmup().outgoingCallPrewarmCallId(), 4);
	const auto created = h.journal->ofKind(CallJournalEventKind::callCreated);
	ASSERT_EQ(created.size(), 1u);
	EXPECT_EQ(created[0].profileName, services->currentAudioContext().profileName);
	EXPECT_FALSE(created[0].profileName.value_or("").empty());

	// Audio flows: the prewarm ends and its lease with it.
	h.deliver(sip_event::callMedia{4, true, 1});
	settle();
	EXPECT_FALSE(services->warmup().outgoingCallPrewarmArmed());
	EXPECT_TRUE(services->warmup().enginePrewarmReasons().empty());
	EXPECT_EQ(h.engine->lastCommand("setPrewarmAudioEnabled")->args["enabled"], false);
}

TEST_F(AudioServicesInTheState, SleepWakeAndActivationReachTheServices)
{
	authorization = [] { return 2; };
	start();
	ASSERT_TRUE(sleep && wake && activated) << "start-up installs the sleep, wake and activation watches";
	EXPECT_EQ(h.state->microphoneAccessState.get(), MicrophoneAccessState::denied);

	sleep();
	EXPECT_TRUE(services->devices().isSystemSleeping());
	EXPECT_TRUE(h.log->has("System sleep detected; stopping sound outputs"));
	EXPECT_TRUE(h.log->has("Audio device prep canceled reason=sleep"));
	wake();
	EXPECT_TRUE(h.log->has("System wake detected; refreshing audio devices and DNS"));
	EXPECT_EQ(resets, (std::vector<std::string>{"sounds sleep", "dtmf sleep", "sounds wake", "dtmf wake"}));
	h.main->advance(500ms);
	settle();
	EXPECT_TRUE(h.log->has("Reconnect requested (wake)"));

	// The user allowed the microphone elsewhere and comes back.
	authorization = [] { return 3; };
	activated();
	settle();
	EXPECT_EQ(h.state->microphoneAccessState.get(), MicrophoneAccessState::authorized);
	EXPECT_TRUE(h.log->has("Mic permission state denied -> authorized (app-activated)"));
	EXPECT_TRUE(h.log->has("Mic permission granted (app-activated); refreshing devices and re-applying profile"));
	EXPECT_TRUE(h.log->hasPrefix("Audio ")) << "the profile was applied again";
	EXPECT_TRUE(h.log->has("Audio activation skipped post-permission; will open devices only when needed"));
}

TEST_F(AudioServicesInTheState, StatisticsAnsweredOnAnotherThreadWaitForTheMainThread)
{
	h.setFromOutside("ROVUZO_ENGINE_AUDIO_DRIVER", "coreaudio");
	makeServices();
	start();
	ASSERT_EQ(services->effectiveAudioDriver(), EngineAudioDriver::coreaudio);
	h.mapAccount(kAcc, "a");
	h.deliver(sip_event::callCreated{4, kAcc, "sip:bob@b.example", {"OP", "UUID"}});
	h.deliver(sip_event::callState{4, 5, "CONFIRMED", 200, "OK"});
	ASSERT_TRUE(services->statistics().isSampling(4));
	timers->advance(250ms);
	ASSERT_GE(h.engine->pendingCount("getCallStatsAsync"), 1u);

	CallStats stats;
	stats.rxPackets = 50;
	std::thread engineThread([&] { h.engine->resolveCallStats(stats); });
	engineThread.join();
	EXPECT_FALSE(services->statistics().aggregate(4)) << "nothing is counted off the main thread";
	h.main->drain();
	ASSERT_TRUE(services->statistics().aggregate(4));
	EXPECT_EQ(services->statistics().aggregate(4)->sampleCount, 1);
}

// ---- a sound server that refuses to record

// A private PulseAudio server run as nobody with two entrances: one open to
// anyone and one that wants a cookie this process does not have. The server
// trusts clients of its own user only, so this process is refused at the
// second one.
class RefusingServer {
public:
	RefusingServer()
	{
		char pattern[] = "/tmp/rovuzo-mic-refusal.XXXXXX";
		if (!::mkdtemp(pattern))
			return;
		dir_ = pattern;
		if (::chown(dir_.c_str(), 65534, 65534) != 0)
			return;
		const std::string run = asNobody() +
					" pulseaudio --daemonize=yes --exit-idle-time=-1 -n --system=no"
					" --load='module-null-sink sink_name=mic_refusal'"
					" --load='module-native-protocol-unix socket=" +
					path("open") +
					" auth-anonymous=1'"
					" --load='module-native-protocol-unix socket=" +
					path("locked") +
					" auth-anonymous=0 auth-cookie-enabled=1 auth-group-enable=0'" +
					" >/dev/null 2>&1";
		started_ = std::system(run.c_str()) == 0;
		// The daemon may still be loading its modules when it returns.
		for (int i = 0; started_ && i < 400 && !ready(); ++i)
			std::this_thread::sleep_for(25ms);
	}
	~RefusingServer()
	{
		if (started_) {
			const pid_t pid = testport::pulse_pid(dir_);
			std::system((asNobody() + " pulseaudio -k >/dev/null 2>&1").c_str());
			if (pid > 0)
				testport::await_exit(pid, 5000);
		}
		if (!dir_.empty()) {
			std::error_code ec;
			std::filesystem::remove_all(dir_, ec);
		}
	}
	RefusingServer(const RefusingServer &) = delete;
	RefusingServer &operator=(const RefusingServer &) = delete;

	static bool canRun() { return ::geteuid() == 0 && std::system("command -v setpriv >/dev/null") == 0; }
	static bool installed() { return std::system("command -v pulseaudio >/dev/null") == 0; }
	bool ready() const
	{
		return !dir_.empty() && std::filesystem::exists(path("open")) &&
		       std::filesystem::exists(path("locked"));
	}
	std::string openServer() const { return "unix:" + path("open"); }
	std::string lockedServer() const { return "unix:" + path("locked"); }

private:
	std::string path(const char *name) const { return dir_ + "/" + name; }
	std::string asNobody() const
	{
		return "setpriv --reuid=65534 --regid=65534 --clear-groups env -i HOME=" + dir_ +
		       " XDG_RUNTIME_DIR=" + dir_ + " PATH=/usr/bin:/bin";
	}

	std::string dir_;
	bool started_ = false;
};

// A client that is asked for a cookie and has none makes one in the user's
// settings; this process keeps its own in a temporary file instead (set
// before the state starts any thread).
struct OwnCookie {
	std::string path =
		(std::filesystem::temp_directory_path() / ("rovuzo-mic-refusal-cookie-" + std::to_string(::getpid())))
			.string();
	ScopedEnv env{"PULSE_COOKIE", path};
	~OwnCookie() { std::filesystem::remove(path); }
};

class MicrophoneRefusedBySoundServer : public ::testing::Test, private OwnCookie, public ServicesRig {};

TEST_F(MicrophoneRefusedBySoundServer, DialAndAnswerBothRefuse)
{
	if (!RefusingServer::canRun())
		GTEST_SKIP() << "environment missing: root and setpriv to run the sound server as another user";
	if (!RefusingServer::installed())
		GTEST_SKIP() << "peer missing: pulseaudio";
	RefusingServer server;
	ASSERT_TRUE(server.ready()) << "the private sound server did not start";
	std::string soundServer = server.openServer();
	authorization = [&soundServer] {
		return platform::probeMicrophoneAuthorization({.server = soundServer, .timeout = 10s});
	};

	// Recording is allowed at start, so prep opens the devices.
	start();
	ASSERT_EQ(h.state->microphoneAccessState.get(), MicrophoneAccessState::authorized);
	registered();
	h.main->advance(400ms);
	settle();
	ASSERT_TRUE(services->warmup().audioDevicePrepRunning());

	// The server now turns recording away: the dial is refused and what held
	// the devices open lets them go.
	soundServer = server.lockedServer();
	h.engine->clearCommands();
	dial("bob");
	EXPECT_EQ(h.state->microphoneAccessState.get(), MicrophoneAccessState::denied);
	EXPECT_TRUE(h.log->has("Mic permission state authorized -> denied (ensure:outgoing-call)"))
		<< ::testing::PrintToString(h.log->lines);
	EXPECT_TRUE(h.log->has("Audio device prep canceled reason=microphone-access:ensure:outgoing-call"));
	EXPECT_TRUE(h.log->has("Blocked outgoing-call: mic permission denied"));
	EXPECT_EQ(h.engine->commandCount("makeCall"), 0u);
	EXPECT_FALSE(services->warmup().audioDevicePrepRunning());
	ASSERT_TRUE(h.engine->lastCommand("setPrewarmAudioEnabled"));
	EXPECT_EQ(h.engine->lastCommand("setPrewarmAudioEnabled")->args["enabled"], false);
	EXPECT_EQ(h.state->dialString.get(), "bob") << "the target stays for a later try";

	// A call rings; answering it is refused as well and it keeps ringing.
	h.mapAccount(kAcc, "a");
	h.deliver(sip_event::incomingCall{6, kAcc, "sip:carol@c.example", "Carol", "", "cid-6"});
	settle();
	ASSERT_TRUE(h.state->call(6));
	h.state->answer(6, "user");
	settle();
	EXPECT_TRUE(h.log->has("Blocked answer: mic permission denied"));
	EXPECT_EQ(h.engine->commandCount("answer"), 0u);
	EXPECT_EQ(h.state->call(6)->state, CallState::ringing);
	EXPECT_FALSE(h.engine->lastCommand("setSoundDevices")) << "no device was opened for either call";
}

} // namespace
} // namespace rovuzo
