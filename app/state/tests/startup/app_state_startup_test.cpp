// The start-up sequence against fake neighbours: the order of its steps, the
// stack start for a configured line, and the command-line call.
#include "fake_app_services.h"

#include <rovuzo/app/windows/main_window_rules.h>

#include <rovuzo/core/engine/sip_failure_text.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rovuzo {
namespace {

using ::testing::ElementsAre;
using testing_support::StateHarness;

// Both lines have a domain and a user name, so a start registers two. The text ends with a newline
// because the preview test appends a [calls] section to it.
const std::string kConfiguredLines = "[profiles]\nauto_switch=1\n[accounts]\norder=a,b\nselected=a\n"
				     "[account.a]\ndomain=a.example\nusername=ann\n"
				     "[account.b]\ndomain=b.example\nusername=bob\n";

// Returns the calls that do not begin with the prefix, in their original order. The start-up test
// uses it to take the journal records out before it compares the remaining sequence exactly.
std::vector<std::string> without(const std::vector<std::string> &calls, const std::string &prefix)
{
	std::vector<std::string> out;
	for (const auto &c : calls)
		if (!c.starts_with(prefix))
			out.push_back(c);
	return out;
}

TEST(AppStateStartup, RunsTheStepsInOrderAndStartsTheStackOnceForConfiguredLines)
{
	// ElementsAre below accepts no extra, missing or swapped call, so a new start-up step that
	// reaches a neighbour has to be entered at its place in the list. That engine.start stands
	// there once is also what proves the single stack start.
	StateHarness h;
	h.start(kConfiguredLines);
	EXPECT_THAT(without(*h.calls, "journal.record"),
		ElementsAre("shell.startStallMonitor", "headset.setEventRelay", "headset.start startup",
			"headset.diagnostics 0", "headset.muteSync 0", "headset.bindings 3",
			"shell.createUpdateManager beta auto", "journal.reload force=1", "contacts.bootstrap startup",
			"network.watchPath", "network.watchSystemNetwork", "audio.startAudioDeviceMonitor",
			"audio.installWorkspaceObservers", "audio.refreshDevicesSync startup",
			"audio.applyProfile auto startup-auto startup", "engine.start",
			"contacts.clearPresenceStates sip-started", "audio.scheduleAudioDevicePrep startup 400",
			"contacts.clearPresenceStates sync-accounts:registration:startup"));
	// Only the presence of these lines is checked; other log lines and their order are left free.
	// The counts agree with the file: two lines give accounts=2, targets=2 and two registerAccount
	// commands.
	EXPECT_THAT(h.log->lines, ::testing::IsSupersetOf({"Background activity started (SIP reachability) (startup)",
					  "Registration route watchdog scheduled interval=60s (startup)",
					  "Registration attempt (startup) accounts=2 targets=2 reset_transports=no"}));
	EXPECT_EQ(h.engine->commandCount("registerAccount"), 2u);
	EXPECT_EQ(h.engine->commandCount("resetTransports"), 0u);
	EXPECT_EQ(h.headset->contextReasons, std::vector<std::string>{"startup"}) << "sent although unchanged";
	EXPECT_TRUE(h.log->has("Rovuzo 1.0 (test)"));
	EXPECT_EQ(h.state->microphoneAccessState.get(), MicrophoneAccessState::authorized);
	EXPECT_EQ(h.engine->events().subscriberCount(), 1u);

	// The default-handler offer comes after 1 s only without a call target.
	h.main->advance(std::chrono::milliseconds(999));
	EXPECT_FALSE(h.called("shell.offerDefaultCallLinkHandler startup"));
	// This millisecond completes the full second after the 999 ms above, so the pair of checks
	// pins the delay from both sides.
	h.main->advance(std::chrono::milliseconds(1));
	EXPECT_TRUE(h.called("shell.offerDefaultCallLinkHandler startup"));
	EXPECT_FALSE(h.log->hasPrefix("Call requested "));
}

// What the load found wrong stays for the window whatever else the start
// does to the error line, each notice once.
TEST(AppStateStartup, ConfigurationAndKeyringNoticesOutliveTheStart)
{
	// refuse and unreadable are handed to the fake password store: the first for a store that will
	// not take a password, the second for one that cannot be read, with its reason.
	struct Case {
		std::string name;
		std::string config;
		bool refuse;
		std::optional<std::string> unreadable;
		std::vector<std::string> starts; // the beginning of each notice
	};
	// A sound file with one named line. Each case adds its own trouble to it, and the name Office
	// reappears in the keyring notice.
	const std::string line = "[accounts]\norder=a\n[account.a]\nname=Office\ndomain=a.example\nusername=ann\n";
	// The last case brings two troubles at once: a line holding the byte 0xFF, which cannot occur
	// in UTF-8, and a password the store refuses. Two notices are expected, the damaged file
	// first, as the loop below compares by position.
	const std::vector<Case> cases = {
		{"damaged", line + "not a pair\n", false, std::nullopt, {"config.ini could not be read in full"}},
		{"password kept in config.ini", line + "password=pw\n", true, std::nullopt, {passwordStorageNotice()}},
		{"keyring unreadable", line, false, "no secret service",
			{"Rovuzo could not read the password of Office from the keyring"}},
		{"damaged and password kept", line + "password=pw\n\xFF\n", true, std::nullopt,
			{"config.ini could not be read in full", passwordStorageNotice()}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		StateHarness h;
		// The store has to be set up before start, because the load during start is what raises
		// the notices.
		h.passwords->refuse = c.refuse;
		h.passwords->unreadable = c.unreadable;
		h.start(c.config);
		h.state->profileError.set(std::nullopt); // as a profile apply at start does
		h.main->advance(std::chrono::seconds(2));
		const auto notices = h.state->startupNotices.get();
		// An assertion rather than an expectation, because the loop below indexes c.starts by the
		// number of notices. The equal count also shows that no notice was added twice.
		ASSERT_EQ(notices.size(), c.starts.size());
		for (std::size_t i = 0; i < notices.size(); ++i)
			EXPECT_THAT(notices[i], ::testing::StartsWith(c.starts[i]));

		h.state->saveConfiguration(); // a later refusal uses the error line
		// The store still refuses in the password cases, so this save meets the same trouble
		// again; the count must not grow by a repeated notice.
		EXPECT_EQ(h.state->startupNotices.get().size(), c.starts.size());
		h.state->dismissStartupNotices();
		EXPECT_TRUE(h.state->startupNotices.get().empty());
	}
}

// The engine answers a line's first REGISTER at once, as a registrar does
// that refuses it; a transport reset re-registers every line (a new
// "Registering" for each). The line shows the refusal, also after the
// attempt's time-out: the start-up resets nothing that could hide it.
TEST(AppStateStartup, TheFirstRegistersRefusalIsWhatTheLineShows)
{
	// origin tells who refused: the three 401 answers come from the server, the 500 from this side
	// of the connection. Only the origin and reason make the last one a certificate refusal, so
	// its words differ from those for a missing password.
	const struct {
		const char *transport;
		int status;
		const char *reason;
		SipFailureOrigin origin;
		std::string words;
	} cases[] = {
		{"udp", 401, "Unauthorized", SipFailureOrigin::serverResponse,
			"No password is stored for Account. Enter it in Settings, Accounts."},
		{"tcp", 401, "Unauthorized", SipFailureOrigin::serverResponse,
			"No password is stored for Account. Enter it in Settings, Accounts."},
		{"tls", 401, "Unauthorized", SipFailureOrigin::serverResponse,
			"No password is stored for Account. Enter it in Settings, Accounts."},
		{"tls", 500, "Permission denied [13]", SipFailureOrigin::localError,
			std::string(TLSCertificateRefusal::statusText)},
	};
	for (const auto &c : cases) {
		const std::string what = std::string(c.transport) + " " + std::to_string(c.status) + " " + c.reason;
		StateHarness h;
		std::vector<int> lines;
		// Installed before start, since the first REGISTER is sent during it. For each line the
		// handler posts "Registering" and then the refusal, so the refusal is the last word. A
		// transport reset would post "Registering" again for the lines seen so far and so cover
		// the refusal, which makes an unwanted reset visible in the status checked below.
		h.engine->setCommandHandler([&](const FakeSipEngine::Command &cmd) {
			if (cmd.name == "registerAccount" && cmd.args.contains("result")) {
				const int accId = cmd.args["result"].get<int>();
				lines.push_back(accId);
				h.engine->post(SipEvent(sip_event::registration{accId, 100, "Registering"}));
				sip_event::registration refusal{accId, c.status, c.reason};
				refusal.origin = c.origin;
				h.engine->post(SipEvent(refusal));
			} else if (cmd.name == "resetTransports") {
				for (int accId : lines)
					h.engine->post(SipEvent(sip_event::registration{accId, 100, "Registering"}));
			}
		});
		h.start("[accounts]\norder=a\nselected=a\n[account.a]\ndomain=a.example\nusername=ann\ntransport=" +
			std::string(c.transport) + "\n");
		// First the posted engine events are delivered, then the main queue is drained, so that
		// what the events queued there has run before the status is read.
		const auto settle = [&] {
			h.engine->deliverEvents();
			h.main->drain();
		};
		settle();
		// Should a reset be pending after all, it is completed and settled here, so that its whole
		// effect shows in the checks. With the expected start the loop body never runs.
		while (h.engine->pendingCount("resetTransports") > 0) {
			h.engine->resolve("resetTransports", SipEngineCommandResult::success());
			settle();
		}
		// One entry means the line was registered exactly once; a second REGISTER from a reset or
		// a retry would add another.
		ASSERT_EQ(lines.size(), 1u) << what;
		EXPECT_TRUE(h.log->has("Registration attempt (startup) accounts=1 targets=1 reset_transports=no"))
			<< what;
		EXPECT_EQ(h.engine->commandCount("resetTransports"), 0u) << what;
		EXPECT_EQ(h.state->registrationStatus.get(), c.words) << what;
		EXPECT_FALSE(h.state->registrationOK.get()) << what;
		// Twelve seconds take the fake clock past the attempt's time-out, which must not replace
		// the refusal with words of its own.
		h.main->advance(std::chrono::seconds(12));
		EXPECT_EQ(h.state->registrationStatus.get(), c.words) << what << ", after the attempt's time-out";
	}
}

TEST(AppStateStartup, WithoutAConfiguredLineTheStackStaysDown)
{
	// The status names a port out of range, the one thing keeping a line
	// with a domain and a user name from registering.
	const std::pair<const char *, const char *> cases[] = {
		{"domain=a.example\nusername=\n", "No account configured"},
		{"domain=a.example:70000\nusername=ann\n", "Port out of range"},
		{"domain=a.example:70000\nusername=ann\nenabled=0\n", "No account configured"},
	};
	// A port ends at 65535, so 70000 is out of range. The third case has the same bad port on a
	// disabled line: enabled=0 wins, and the status speaks of no configured account instead of the
	// port. In all three the engine gets no start command and no audio preparation is scheduled.
	for (const auto &[line, status] : cases) {
		StateHarness h;
		h.start(std::string("[accounts]\norder=a\n[account.a]\n") + line);
		EXPECT_EQ(h.engine->commandCount("start"), 0u) << line;
		EXPECT_FALSE(h.log->hasPrefix("Registration attempt (")) << line;
		EXPECT_TRUE(h.callsStartingWith("audio.scheduleAudioDevicePrep").empty()) << line;
		EXPECT_EQ(h.state->registrationStatus.get(), status) << line;
		EXPECT_FALSE(h.state->registrationOK.get()) << line;
	}
}

TEST(AppStateStartup, AppliesThePinnedProfileWhenAutomaticSwitchingIsOff)
{
	StateHarness h;
	h.start("[profiles]\nauto_switch=0\nselected=speaker\n");
	// The first word is the profile's id, here the one stored as selected. The next check rules
	// out that the automatic choice was applied as well, before or after it.
	EXPECT_TRUE(h.called("audio.applyProfile speaker startup startup"));
	EXPECT_TRUE(h.callsStartingWith("audio.applyProfile auto").empty());
}

TEST(AppStateStartup, HeadsetFollowsTheLoadedSettings)
{
	StateHarness h;
	// The headset begins switched on, so the file's usb_hid_enabled=0 has something to turn off;
	// the stop call and the cleared flag below both depend on it.
	h.headset->usbEnabled = true;
	h.start("[remote]\nusb_hid_user_configured=1\nusb_hid_enabled=0\nusb_hid_diagnostics=1\nheadset_mute_sync=1\n");
	EXPECT_TRUE(h.called("headset.stop startup"));
	EXPECT_FALSE(h.headset->usbEnabled);
	EXPECT_TRUE(h.called("headset.diagnostics 1"));
	EXPECT_TRUE(h.called("headset.muteSync 1"));
	// Built-in bindings first, without duplicates.
	EXPECT_EQ(h.headset->bindings, builtInHookSwitchBindings());
}

// target and duration stand for the command line and config for the file. The last three fields
// are what the run must show: whether it dials, and the automatic hang-up in force while it lasts,
// which may differ from the file.
struct CommandLineCase {
	std::string name;
	std::optional<std::string> target;
	std::optional<std::int64_t> duration;
	std::string config;
	bool expectCall;
	bool autoHangEnabled;
	std::int64_t autoHangSeconds;
};

// Lets GoogleTest print a case by its name; without this operator it would print the bytes of the
// struct.
std::ostream &operator<<(std::ostream &os, const CommandLineCase &c)
{
	return os << c.name;
}

class AppStateCommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(AppStateCommandLine, DialsTheTargetAndSetsTheRunsAutomaticHangUp)
{
	const auto &c = GetParam();
	StateHarness h;
	h.cli.autoCallTarget = c.target;
	h.cli.maxDuration = c.duration;
	h.start(c.config);
	// Counted after start, because start may write the file itself; only writes from here on are
	// held against the run.
	const int writes = h.configuration->writes;
	EXPECT_EQ(h.state->setting<&AppSettings::autoHangEnabled>(), c.autoHangEnabled) << c.name;
	EXPECT_EQ(h.state->setting<&AppSettings::autoHangSeconds>(), c.autoHangSeconds) << c.name;
	// The call must not be requested before half a second. The next step brings the clock to 1099
	// ms, past both the call and the one-second handler offer, so a single look decides both:
	// exactly one of the two has happened.
	h.main->advance(std::chrono::milliseconds(499));
	EXPECT_FALSE(h.log->hasPrefix("Call requested ")) << c.name;
	h.main->advance(std::chrono::milliseconds(600));
	EXPECT_EQ(h.log->hasPrefix("Call requested "), c.expectCall) << c.name;
	EXPECT_EQ(h.called("shell.offerDefaultCallLinkHandler startup"), !c.expectCall) << c.name;
	if (c.expectCall) {
		EXPECT_EQ(h.state->lastDialedTarget, *c.target) << c.name;
	}
	EXPECT_EQ(h.configuration->writes, writes) << c.name << ": the run's values are not saved";

	// Nor does a later save of another setting write them.
	h.state->setDoNotDisturb(true, "test");
	ASSERT_GT(h.configuration->writes, writes) << c.name;
	// The saved text is compared with the file the run began with, not with the run's values. In
	// the zero duration case the run has hang-up off and 0 seconds, yet the save must still hold
	// on and 50. A key missing from the file counts as off and 35.
	const auto configured = INIFile::parse(c.config);
	const auto saved = INIFile::parse(*h.configuration->text);
	EXPECT_EQ(saved.boolean("calls", "auto_hang_enabled"),
		configured.boolean("calls", "auto_hang_enabled").value_or(false))
		<< c.name;
	EXPECT_EQ(saved.integer("calls", "auto_hang_seconds"),
		configured.integer("calls", "auto_hang_seconds").value_or(35))
		<< c.name;
	// Keeping the run's values out of the file must not take them out of the state: after the save
	// the run still hangs up by its own setting.
	EXPECT_EQ(h.state->setting<&AppSettings::autoHangSeconds>(), c.autoHangSeconds) << c.name;
}

TEST(AppStateStartup, AutomaticHangUpTheUserSetsDuringACommandLineRunIsSaved)
{
	StateHarness h;
	h.cli.autoCallTarget = "100";
	h.cli.maxDuration = 20;
	h.start("[calls]\nauto_hang_enabled=0\nauto_hang_seconds=50\n");
	// Only the seconds are changed here, yet both keys are expected to follow the run. The file
	// said off and 50, the command line made it on and 20, and the edit to 90 saves on and 90.
	// Once the user touches the setting, the file's old pair is no longer kept.
	h.state->updateSettings([](AppSettings &s) { s.autoHangSeconds = 90; });
	const auto saved = INIFile::parse(*h.configuration->text);
	EXPECT_EQ(saved.boolean("calls", "auto_hang_enabled"), true);
	EXPECT_EQ(saved.integer("calls", "auto_hang_seconds"), 90);
}

// A duration of zero or less switches the hang-up off and stores 0, even where the file had it on
// with 50 seconds; -5 is not kept as it is. Without a duration the file's values stand, and
// without a target the duration has no effect, which leaves the defaults of off and 35.
INSTANTIATE_TEST_SUITE_P(Cases, AppStateCommandLine,
	::testing::Values(CommandLineCase{"target and duration", "sip:bob@b.example", 20, "", true, true, 20},
		CommandLineCase{"zero duration", "100", 0, "[calls]\nauto_hang_enabled=1\nauto_hang_seconds=50\n", true,
			false, 0},
		CommandLineCase{"negative duration", "100", -5, "", true, false, 0},
		CommandLineCase{"target alone keeps config.ini's values", "100", std::nullopt,
			"[calls]\nauto_hang_enabled=1\nauto_hang_seconds=50\n", true, true, 50},
		CommandLineCase{"duration without target is ignored", std::nullopt, 20, "", false, false, 35}),
	[](const auto &info) {
		// GoogleTest takes letters, digits and underscores in these names and needs them unique,
		// so "zero duration" becomes "zero_duration". Two case names that differ only in
		// punctuation would collide. The cast is needed because isalnum is undefined for negative
		// char values.
		std::string n = info.param.name;
		for (auto &ch : n)
			if (!std::isalnum(static_cast<unsigned char>(ch)))
				ch = '_';
		return n;
	});

TEST(AppStateStartup, LogsAutomaticHangUpOnlyWithAtLeastOneSecond)
{
	// The pairs deduce const char * for the texts, which gives the list one element type although
	// the literals differ in length.
	for (auto [config, expected] : {std::pair{"[calls]\nauto_hang_enabled=1\nauto_hang_seconds=0\n", false},
		     std::pair{"[calls]\nauto_hang_enabled=1\nauto_hang_seconds=7\n", true},
		     std::pair{"[calls]\nauto_hang_enabled=0\nauto_hang_seconds=7\n", false}}) {
		StateHarness h;
		h.start(config);
		EXPECT_EQ(h.log->hasPrefix("Auto hangup enabled: "), expected) << config;
		if (expected) {
			EXPECT_TRUE(h.log->has("Auto hangup enabled: 7s"));
		}
	}
}

TEST(AppStateStartup, DefaultHandlerOfferRespectsTheSetting)
{
	StateHarness h;
	h.start("[calls]\nask_default_url_handler=0\n");
	// Two seconds are well past the one second after which the offer would come, so its absence is
	// due to the setting and not to the clock.
	h.main->advance(std::chrono::seconds(2));
	EXPECT_FALSE(h.called("shell.offerDefaultCallLinkHandler startup"));
}

TEST(AppStateStartup, ContactChangesRefreshNamesAndPresenceOnALaterTurn)
{
	StateHarness h;
	h.start();
	h.state->setCalls(
		{ActiveCall(1, CallDirection::incoming, "sip:bob@b", CallState::ringing, false, false, false, false)});
	// The contact is added after the call, so the call starts without a name and only the change
	// signal can bring it. The signal must merely queue the refresh: name and presence stay as
	// they were until the main queue is drained.
	h.contacts->byURI["sip:bob@b"] = ContactRecord{.id = "bob", .displayName = "Bob"};
	h.contacts->changed.send();
	EXPECT_EQ(h.state->call(1)->remoteDisplayName, std::nullopt);
	EXPECT_FALSE(h.called("contacts.clearPresenceStates contacts-updated"));
	h.main->drain();
	EXPECT_EQ(h.state->call(1)->remoteDisplayName, std::optional<std::string>("Bob"));
	EXPECT_TRUE(h.log->has("Call contact names refreshed updated=1 (contacts-updated)"));
	EXPECT_TRUE(h.called("contacts.clearPresenceStates contacts-updated"));
}

TEST(AppStateStartup, DeferredWorkDoesNothingOnceTheStateIsGone)
{
	StateHarness h;
	// With a target the start leaves a delayed call behind, which the two seconds further down
	// would let run.
	h.cli = {"100", std::nullopt};
	h.start();
	// The callbacks are copied out and called after the state is destroyed, as a neighbour that
	// outlives it may do. Each has to notice that the state is gone; one that held a bare pointer
	// to it would touch freed memory here.
	auto report = h.shell->stallReport;
	auto relay = h.headset->relay;
	h.state.reset();
	report(std::chrono::milliseconds(900));
	relay(RemoteLogEvent{"Remote USB HID late line"});
	h.contacts->changed.send();
	h.main->advance(std::chrono::seconds(2));
	EXPECT_FALSE(h.log->hasPrefix("Call requested "));
	EXPECT_FALSE(h.log->hasPrefix("Main thread stalled"));
	EXPECT_FALSE(h.log->has("Remote USB HID late line"));
}

TEST(AppStateStartup, RelaysHeadsetEventsAndStallReportsOnTheMainQueue)
{
	StateHarness h;
	h.start();
	// Both reports must leave no trace until the main queue is drained, so neighbours can call
	// from their own context without changing the state there. The stall goes to two places, a log
	// line and an emitted diagnostic event, both with the 900 ms.
	h.headset->relay(RemoteLogEvent{"Remote USB HID test line"});
	h.shell->stallReport(std::chrono::milliseconds(900));
	EXPECT_FALSE(h.log->has("Remote USB HID test line"));
	h.main->drain();
	EXPECT_TRUE(h.log->has("Remote USB HID test line")) << "a log event goes to the log unchanged";
	EXPECT_TRUE(h.log->has("Main thread stalled 900 ms"));
	ASSERT_FALSE(h.emitted.empty());
	EXPECT_EQ(h.emitted.back().name, "app.main_thread.stall");
	EXPECT_EQ(h.emitted.back().category, "lifecycle");
	EXPECT_EQ(h.emitted.back().severity(), SipDiagnosticSeverity::notice);
	EXPECT_EQ(h.emitted.back().elapsedMilliseconds, std::optional<std::int64_t>(900));
}

TEST(AppStateStartup, ProbesTheEngineVariablesSetFromOutside)
{
	// The three variables are set before start, which does the probing. Each must raise its own
	// flag and leave the other six down, so a flag wired to the wrong variable shows up.
	StateHarness h;
	for (const char *name : {"ROVUZO_ENGINE_DEBUG", "ROVUZO_ENGINE_AEC_NS_LEVEL", "ROVUZO_ENGINE_SIPTRACE"})
		h.setFromOutside(name, "");
	h.start();
	const auto &o = h.state->externalEngineOverrides();
	EXPECT_TRUE(o.logLevel);
	EXPECT_TRUE(o.aecNoiseSuppression);
	EXPECT_TRUE(o.sipTrace);
	EXPECT_FALSE(o.sipSummary);
	EXPECT_FALSE(o.audioDriver);
	EXPECT_FALSE(o.netroam);
	EXPECT_FALSE(o.netroamInterval);
	EXPECT_FALSE(o.aecMetrics);
	EXPECT_FALSE(o.aecEcho);
}

TEST(AppStateStartup, FreshStateDefaults)
{
	StateHarness h;
	// The state is created but never started, so these are the values that hold before any file is
	// read. The missing engine subscriber shows that subscribing belongs to start and not to
	// creation.
	auto state = AppState::create(h.dependencies());
	EXPECT_EQ(state->accounts.get().size(), 1u);
	EXPECT_EQ(state->accounts.get().front().id, "default");
	EXPECT_EQ(state->selectedProfileId.get(), "auto");
	ASSERT_EQ(state->audioProfiles.get().size(), 2u);
	EXPECT_EQ(state->audioProfiles.get()[0].id, "headset");
	EXPECT_EQ(state->audioProfiles.get()[1].id, "speaker");
	EXPECT_EQ(state->registrationStatus.get(), "Not registered");
	EXPECT_EQ(state->setting<&AppSettings::autoHangSeconds>(), 35);
	EXPECT_EQ(state->setting<&AppSettings::audioDevicePrepDurationMs>(), 3500);
	EXPECT_EQ(h.engine->events().subscriberCount(), 0u) << "the constructor starts nothing";
}

// A password store that counts every keyring call.
class CountingPasswords final : public LinePasswordStore {
public:
	explicit CountingPasswords(std::shared_ptr<LinePasswordStore> inner) : inner_(std::move(inner)) {}
	// Raised before the call is passed on, so a lookup that finds nothing or a write that is
	// refused counts too.
	int calls = 0;
	std::optional<std::string> password(const std::string &line) override
	{
		++calls;
		return inner_->password(line);
	}
	bool setPassword(const std::string &password, const std::string &line) override
	{
		++calls;
		return inner_->setPassword(password, line);
	}
	bool removePassword(const std::string &line) override
	{
		++calls;
		return inner_->removePassword(line);
	}

private:
	std::shared_ptr<LinePasswordStore> inner_;
};

// The preview a window paints before the start-up sequence: the file's lines
// and settings, with no keyring call, no write (not even for a file that
// needs rewriting or is missing), no log line and no neighbour; start() then
// brings the passwords.
TEST(AppStateStartup, PreviewShowsTheFileAndTouchesNothing)
{
	// An empty optional for file means there is no config.ini at all; the state then shows its
	// single built-in line, default.
	struct Case {
		const char *name;
		std::optional<std::string> file;
		std::vector<std::string> lines;
	};
	const std::vector<Case> cases = {
		{"two lines", kConfiguredLines + "[calls]\nauto_hang_seconds=9\n", {"a", "b"}},
		// An old key asks start() for a rewrite; the preview leaves it.
		{"legacy key",
			"[accounts]\norder=a\n[account.a]\ndomain=a.example\nusername=ann\n"
			"[calls]\nhold_connected_on_new_outgoing_call=1\n",
			{"a"}},
		{"no file", std::nullopt, {"default"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		StateHarness h;
		// A password is in store for line a, so a preview that did ask the keyring would show it
		// in the line as well as in the count.
		h.passwords->items["a"] = "from-keyring";
		h.configuration->text = c.file;
		// The counter wraps the harness's own store, so lookups still find its items. It has to be
		// in the dependencies before the state is created, which is why this test builds the state
		// itself.
		auto counting = std::make_shared<CountingPasswords>(h.passwords);
		auto deps = h.dependencies();
		deps.passwordStore = counting;
		h.state = AppState::create(std::move(deps));

		h.state->previewConfiguration();
		std::vector<std::string> ids;
		for (const auto &a : h.state->accounts.get()) {
			ids.push_back(a.id);
			EXPECT_EQ(a.password, "") << a.id;
		}
		EXPECT_EQ(ids, c.lines);
		EXPECT_EQ(counting->calls, 0);
		EXPECT_EQ(h.configuration->writes, 0);
		// The message after the check is evaluated only when the check fails, and then the list
		// has a first element, so front is not called on an empty one.
		EXPECT_TRUE(h.log->lines.empty()) << h.log->lines.front();
		EXPECT_TRUE(h.calls->empty()) << h.calls->front();
		EXPECT_EQ(h.engine->commandCount("start"), 0u);
		if (c.file && c.file->find("auto_hang_seconds=9") != std::string::npos) {
			EXPECT_EQ(h.state->setting<&AppSettings::autoHangSeconds>(), 9);
		}
		if (c.lines.size() == 2) {
			EXPECT_EQ(h.state->accounts.get()[1].username, "bob");
		}

		h.state->start();
		// Without a file the only line is default, for which no password is stored, so there is
		// nothing to compare. In the other cases the first line is a, and its password must have
		// come through the counting store.
		if (c.file) {
			EXPECT_EQ(h.state->accounts.get().front().password, "from-keyring");
			EXPECT_GT(counting->calls, 0);
		}
	}
}

} // namespace
} // namespace rovuzo
