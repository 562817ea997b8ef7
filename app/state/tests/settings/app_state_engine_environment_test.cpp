// The engine's tuning variables and the stack start.
#include "fake_app_services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rovuzo {
namespace {

using ::testing::HasSubstr;
using testing_support::StateHarness;

// Each test calls `make()` before anything else: `change()` and `exported()` dereference `state`,
// which is null until then. Creation is left to the test body, not a constructor, so that a test
// can first choose which variables are already in the environment.
class EngineEnvironmentExport : public ::testing::Test {
protected:
	// A state on the harness's map; `outside` are set, empty, from outside.
	void make(std::initializer_list<const char *> outside = {})
	{
		// These must be in the map before `AppState::create` runs, so that the new state meets
		// them as a launcher's settings and not as its own exports.
		for (const char *name : outside)
			h.setFromOutside(name, "");
		state = AppState::create(h.dependencies());
	}
	void change(const std::function<void(AppSettings &)> &fn)
	{
		// Edits a copy and sets it back whole, so fields that `fn` leaves alone keep their values
		// from earlier calls in the same test.
		auto s = state->settings.get();
		fn(s);
		state->settings.set(s);
	}
	// Runs a complete export before reading, so later direct reads of `h.environment` see the
	// result of that same export. `nullopt` means the variable is absent, which differs from
	// present but empty.
	std::optional<std::string> exported(const char *name)
	{
		state->exportEngineEnvironment();
		return h.environment->get(name);
	}
	StateHarness h;
	// Declared after `h` so that it is destroyed first, while the harness whose dependencies it
	// was given still exists.
	std::shared_ptr<AppState> state;
};

TEST_F(EngineEnvironmentExport, RegistrationIntervalIsClamped)
{
	make();
	// Zero passes through as "0" and is not raised to the minimum. Other values are held to
	// 60..3600: 30 becomes 60, 61 stays, 7200 becomes 3600.
	for (auto [refresh, text] : {std::pair{0u, "0"}, std::pair{30u, "60"}, std::pair{60u, "60"},
		     std::pair{61u, "61"}, std::pair{3600u, "3600"}, std::pair{7200u, "3600"}}) {
		change([&](AppSettings &s) { s.sipSettings.registrationRefreshSeconds = refresh; });
		EXPECT_EQ(exported("ROVUZO_ENGINE_REGINT"), text) << refresh;
	}
}

TEST_F(EngineEnvironmentExport, VariablesSetFromOutsideAreNeverTouched)
{
	// An empty value still counts as set, and one outside name can hold back related ones: DEBUG
	// keeps LOG_LEVEL unexported, and AEC_NS_LEVEL keeps AEC_NS unexported. AEC_ECHO is not held
	// back by either.
	make({"ROVUZO_ENGINE_DEBUG", "ROVUZO_ENGINE_AEC_NS_LEVEL"});
	change([](AppSettings &s) { s.engineLogLevel = EngineLogLevel::debug; });
	state->engineEnv.aecNoiseSuppression = true;
	state->exportEngineEnvironment();
	EXPECT_EQ(h.environment->get("ROVUZO_ENGINE_LOG_LEVEL"), std::nullopt);
	EXPECT_EQ(h.environment->get("ROVUZO_ENGINE_AEC_NS"), std::nullopt);
	EXPECT_EQ(h.environment->get("ROVUZO_ENGINE_AEC_NS_LEVEL"), "") << "left as the launcher set it";
	EXPECT_EQ(h.environment->get("ROVUZO_ENGINE_AEC_ECHO"), "1");
}

// The process-wide map outlives a state: what one state exported is not
// taken for a launcher's setting by the next state on the same map, which
// exports its own settings over it.
TEST_F(EngineEnvironmentExport, AnEarlierStatesExportsAreNotOutsideSettings)
{
	make();
	change([](AppSettings &s) {
		s.loggingEnabled = false;
		s.sipTraceMode = SipTraceMode::headers;
		s.engineLogLevel = EngineLogLevel::warn;
		s.engineAudioDriver = EngineAudioDriver::coreaudio;
		s.sipSettings.roamingStrategy = SipNetworkRoamingStrategy::netroam;
	});
	state->engineEnv.aecNoiseSuppression = true;
	state->exportEngineEnvironment();
	// Proves that the first state really wrote to the shared map; without that, the checks on the
	// second state would show nothing.
	ASSERT_EQ(h.environment->get("ROVUZO_ENGINE_SIP_SUMMARY"), "0");
	state.reset();

	// Same harness and same map, with no outside names this time, so whatever the map still holds
	// came from the first state.
	make();
	const auto &o = state->externalEngineOverrides();
	EXPECT_FALSE(o.logLevel);
	EXPECT_FALSE(o.sipTrace);
	EXPECT_FALSE(o.sipSummary);
	EXPECT_FALSE(o.audioDriver);
	EXPECT_FALSE(o.netroam);
	EXPECT_FALSE(o.netroamInterval);
	EXPECT_FALSE(o.aecMetrics);
	EXPECT_FALSE(o.aecNoiseSuppression);
	EXPECT_FALSE(o.aecEcho);
	change([](AppSettings &s) {
		s.loggingEnabled = true;
		s.sipTraceMode = SipTraceMode::headers;
		s.engineLogLevel = EngineLogLevel::debug;
	});
	// The `nullopt` rows need removal, not just silence: a leftover NETROAM from the first state
	// would otherwise survive. Driver, roaming and noise suppression were not set on this state,
	// so their rows also show that the first state's choices did not carry over.
	const struct {
		const char *name;
		std::optional<std::string> want;
	} cases[] = {
		{"ROVUZO_ENGINE_SIP_SUMMARY", "1"},
		{"ROVUZO_ENGINE_SIP_TRACE", "1"},
		{"ROVUZO_ENGINE_LOG_LEVEL", "debug"},
		{"ROVUZO_ENGINE_AUDIO_DRIVER", "rovuzo_bridge"},
		{"ROVUZO_ENGINE_NETROAM", std::nullopt},
		{"ROVUZO_ENGINE_NETROAM_INTERVAL", std::nullopt},
		{"ROVUZO_ENGINE_AEC_METRICS", "1"},
		{"ROVUZO_ENGINE_AEC_NS", "0"},
		{"ROVUZO_ENGINE_AEC_NS_LEVEL", std::nullopt},
	};
	state->exportEngineEnvironment();
	for (const auto &c : cases)
		EXPECT_EQ(h.environment->get(c.name), c.want) << c.name;
}

TEST_F(EngineEnvironmentExport, RoamingLoggingAndMetrics)
{
	make();
	// The flag and its interval go together: both appear for `netroam`, and both are removed again
	// for `system`.
	change([](AppSettings &s) { s.sipSettings.roamingStrategy = SipNetworkRoamingStrategy::netroam; });
	EXPECT_EQ(exported("ROVUZO_ENGINE_NETROAM"), "1");
	EXPECT_EQ(h.environment->get("ROVUZO_ENGINE_NETROAM_INTERVAL"), "60");
	change([](AppSettings &s) { s.sipSettings.roamingStrategy = SipNetworkRoamingStrategy::system; });
	EXPECT_EQ(exported("ROVUZO_ENGINE_NETROAM"), std::nullopt);
	EXPECT_EQ(h.environment->get("ROVUZO_ENGINE_NETROAM_INTERVAL"), std::nullopt);

	// With logging off, the trace is absent although its mode is `headers`, while summary and
	// metrics are written as an explicit "0". The log level still follows its own setting.
	change([](AppSettings &s) {
		s.loggingEnabled = false;
		s.sipTraceMode = SipTraceMode::headers;
		s.engineLogLevel = EngineLogLevel::warn;
	});
	state->exportEngineEnvironment();
	EXPECT_EQ(h.environment->get("ROVUZO_ENGINE_AEC_METRICS"), "0");
	EXPECT_EQ(h.environment->get("ROVUZO_ENGINE_AEC_METRICS_INTERVAL_MS"), std::nullopt);
	EXPECT_EQ(h.environment->get("ROVUZO_ENGINE_SIP_TRACE"), std::nullopt);
	EXPECT_EQ(h.environment->get("ROVUZO_ENGINE_SIP_SUMMARY"), "0");
	EXPECT_EQ(h.environment->get("ROVUZO_ENGINE_LOG_LEVEL"), "warn");

	change([](AppSettings &s) { s.loggingEnabled = true; });
	EXPECT_EQ(exported("ROVUZO_ENGINE_SIP_TRACE"), "1");
	// Seconds become one of a few millisecond steps: 3 gives 2000 and 8 gives 10000. With sampling
	// off the interval is ignored, so the same 8 gives 5000.
	for (auto [interval, sampling, text] : {std::tuple{3, true, "2000"}, std::tuple{5, true, "5000"},
		     std::tuple{8, true, "10000"}, std::tuple{0, true, "2000"}, std::tuple{8, false, "5000"}}) {
		change([&](AppSettings &s) {
			s.callStatsSamplingInterval = interval;
			s.callStatsSamplingEnabled = sampling;
		});
		EXPECT_EQ(exported("ROVUZO_ENGINE_AEC_METRICS_INTERVAL_MS"), text) << interval << " " << sampling;
	}
}

TEST_F(EngineEnvironmentExport, CodecPart)
{
	make();
	EXPECT_EQ(exported("ROVUZO_ENGINE_OPUS_BITRATE"), "32000") << "before the first refresh";
	EXPECT_EQ(h.environment->get("ROVUZO_ENGINE_OPUS_CBR"), "0");

	// The last constructor argument is true only at 24000, so the two bitrates used below also
	// differ in that flag.
	auto opus = [](std::uint8_t priority, std::int64_t bitrate, bool enabled = true, std::int64_t channels = 1) {
		return CodecProfile("opus/48000/" + std::to_string(channels), "Opus", priority, enabled, 48000,
			channels, bitrate, bitrate == 24000);
	};
	auto pcmu = CodecProfile("PCMU/8000/1", "PCMU", 100, true, 8000, 1, 64000, false);
	change([&](AppSettings &s) { s.globalCodecPrefs = {opus(200, 24000), opus(240, 40000, false)}; });
	// True means the codec part changed, which also shows that setting the preferences alone had
	// not updated it. Hence the refresh after each change below.
	EXPECT_TRUE(state->refreshEngineCodecEnv());
	EXPECT_EQ(state->engineEnv.codec.opusBitrate, 40000) << "highest priority, even disabled";
	EXPECT_EQ(state->engineEnv.codec.opusCbr, false);
	EXPECT_FALSE(state->refreshEngineCodecEnv()) << "unchanged";
	change([&](AppSettings &s) { s.globalCodecPrefs = {opus(200, 24000), opus(200, 40000)}; });
	state->refreshEngineCodecEnv();
	EXPECT_EQ(state->engineEnv.codec.opusBitrate, 24000) << "first of equals";
	// With no Opus profile in the list both variables are removed; they do not fall back to the
	// initial 32000 and "0".
	change([&](AppSettings &s) { s.globalCodecPrefs = {pcmu}; });
	state->refreshEngineCodecEnv();
	EXPECT_EQ(exported("ROVUZO_ENGINE_OPUS_BITRATE"), std::nullopt);
	EXPECT_EQ(h.environment->get("ROVUZO_ENGINE_OPUS_CBR"), std::nullopt);

	// Mono unless an enabled codec of some line has two channels.
	auto line = SipAccount::defaultSingleAccount();
	line.codecOverrideEnabled = true;
	line.codecPrefs = {opus(200, 24000, false, 2)};
	state->accounts.set({line});
	state->refreshEngineCodecEnv();
	EXPECT_TRUE(state->engineEnv.codec.forceMono);
	line.codecPrefs = {opus(200, 24000, true, 2)};
	// The list holds a copy of `line`, so the edited account has to be set again before the
	// refresh can see it.
	state->accounts.set({line});
	state->refreshEngineCodecEnv();
	EXPECT_FALSE(state->engineEnv.codec.forceMono);
	EXPECT_EQ(exported("ROVUZO_ENGINE_FORCE_MONO"), "0");
	// Either flag is enough to force mono: the codec part still says false here, yet the export
	// gives "1". No refresh is needed for this one.
	state->engineEnv.aecForceMono = true;
	EXPECT_EQ(exported("ROVUZO_ENGINE_FORCE_MONO"), "1");
	state->accounts.set({});
	state->refreshEngineCodecEnv();
	EXPECT_TRUE(state->engineEnv.codec.forceMono) << "no lines";
}

// ---- stack start

class StackStart : public ::testing::Test {
protected:
	// Provides `h.state` but does not start the stack; the tests call `startSipStack()`
	// themselves, after adjusting settings or devices.
	StackStart() { h.start(); }
	StateHarness h;
};

TEST_F(StackStart, StartsOnceAndLogsItsSettings)
{
	auto s = h.state->settings.get();
	s.sipSettings.useStandardSipPorts = true;
	h.state->settings.set(s);
	h.state->startSipStack();
	ASSERT_EQ(h.engine->commandCount("start"), 1u);
	EXPECT_TRUE(h.log->hasPrefix("SIP start settings: sip_listen=5060 standard_ports=true"));
	EXPECT_TRUE(h.log->has("SIP started; keeping audio devices closed until needed"));
	EXPECT_EQ(h.engine->lastCommand("rememberSoundDevices")->args, (Json{{"capture", -1}, {"playback", -2}}));
	EXPECT_EQ(h.engine->commandCount("releaseSoundDevices"), 1u);
	EXPECT_EQ(h.state->lastSipStackStartSettings, s.sipSettings);
	EXPECT_EQ(h.state->engineEnv.lastLogLevel, EngineLogLevel::info);
	EXPECT_EQ(h.state->engineEnv.lastGlobalCodecPrefs, s.globalCodecPrefs);
	EXPECT_TRUE(h.environment->has("ROVUZO_ENGINE_REGINT")) << "exported before the start";

	// The log size is taken after the first start, so one extra line from the second call would
	// fail the test.
	const auto lines = h.log->lines.size();
	h.state->startSipStack();
	EXPECT_EQ(h.engine->commandCount("start"), 1u);
	EXPECT_EQ(h.log->lines.size(), lines) << "a running stack is left alone, silently";
}

TEST_F(StackStart, ListenDescription)
{
	auto set = [&](std::uint32_t port, bool standard) {
		auto s = h.state->settings.get();
		s.sipSettings.sipListenPort = port;
		s.sipSettings.useStandardSipPorts = standard;
		h.state->settings.set(s);
		return h.state->sipListenDescription();
	};
	// Port 0 means no chosen port: the standard-ports flag then decides between "5060" and "auto".
	EXPECT_EQ(set(0, true), "5060");
	EXPECT_EQ(set(0, false), "auto");
	EXPECT_EQ(set(5070, false), "5070");
}

TEST_F(StackStart, MissingDevicesDeferAudioActivation)
{
	// Without a device list the stack still starts. The profile choice waits as a pending request,
	// and no devices are remembered, though the release command is still sent.
	h.audio->devices.reset();
	h.state->setAutoProfileSwitchingEnabled(true);
	h.state->startSipStack();
	EXPECT_TRUE(h.log->has("Deferring audio activation until devices available; starting on null device"));
	EXPECT_EQ(h.state->pendingAudioProfileRequest,
		(AppState::PendingAudioProfileRequest{"auto", AudioProfileSelectionIntent::automatic}));
	EXPECT_EQ(h.engine->commandCount("rememberSoundDevices"), 0u);
	EXPECT_EQ(h.engine->commandCount("releaseSoundDevices"), 1u);
}

TEST_F(StackStart, AutomaticRequestsNeverReplaceAnExplicitOne)
{
	h.state->queueAudioProfileRequest("speaker", AudioProfileSelectionIntent::explicitUser);
	h.state->queueAudioProfileRequest("auto", AudioProfileSelectionIntent::automatic);
	EXPECT_EQ(h.state->pendingAudioProfileRequest->profileId, "speaker");
	// Assigned directly because queueing an automatic request would leave the explicit one in
	// place. The next call then shows that one automatic request may replace another.
	h.state->pendingAudioProfileRequest =
		AppState::PendingAudioProfileRequest{"x", AudioProfileSelectionIntent::automatic};
	h.state->queueAudioProfileRequest("auto", AudioProfileSelectionIntent::automatic);
	EXPECT_EQ(h.state->pendingAudioProfileRequest->profileId, "auto");
}

TEST_F(StackStart, AudioDriverSetFromOutsideIsNamedSo)
{
	// A separate harness is needed: the fixture's own has already started, and the variable must
	// be set before the state is created.
	StateHarness outside;
	outside.setFromOutside("ROVUZO_ENGINE_AUDIO_DRIVER", "coreaudio");
	outside.audio->driver = EngineAudioDriver::coreaudio;
	outside.start("[accounts]\norder=a\n[account.a]\ndomain=a.example\nusername=ann\n");
	EXPECT_TRUE(outside.log->hasPrefix("SIP start settings:"));
	bool found = false;
	// The text sits in the middle of a line, so a prefix check cannot find it. The spaces at both
	// ends make the fields match whole.
	for (const auto &l : outside.log->lines)
		if (l.find(" audio_driver=coreaudio audio_driver_source=environment ") != std::string::npos)
			found = true;
	EXPECT_TRUE(found);
	EXPECT_EQ(outside.environment->get("ROVUZO_ENGINE_AUDIO_DRIVER"), "coreaudio");
}

} // namespace
} // namespace rovuzo
