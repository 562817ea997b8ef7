// Loading config.ini into the application state and writing it back, on real
// private files in a temporary folder.
#include <rovuzo/app/accounts/line_transport.h>
#include <rovuzo/app/model/app_state.h>
#include <rovuzo/app/settings/config_keys.h>
#include <rovuzo/app/windows/main_window_rules.h>
#include <rovuzo/core/support/clock.h>
#include <rovuzo/core/support/dispatch.h>

#include "config/private_files_test_support.h"
#include "fake_app_services.h"
#include "fake_audio_hardware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

namespace rovuzo {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::TempDir;

// Keeps what the state logs. The switch is optional, so a test can tell "told to be off" from
// "never told".
class RecordingLog final : public TextLog {
public:
	std::vector<std::string> lines;
	std::optional<bool> enabled;
	void append(std::string_view line) override { lines.emplace_back(line); }
	void setEnabled(bool on) override { enabled = on; }
	int count(std::string_view text) const
	{
		// Counts whole lines that are equal to the text, not lines that contain it. Messages with
		// a variable ending are searched with starts_with instead.
		return static_cast<int>(std::count(lines.begin(), lines.end(), std::string(text)));
	}
};

class RecordingSounds final : public SoundSwitch {
public:
	// Empty until the state passes the sound setting on, so a comparison with true or false also
	// proves that the call was made.
	std::optional<bool> enabled;
	void setSoundsEnabled(bool on) override { enabled = on; }
};

// The real storage, with writes that can be made to fail.
class FlakyStorage final : public ConfigurationStorage {
public:
	explicit FlakyStorage(std::shared_ptr<ConfigurationStorage> inner) : inner_(std::move(inner)) {}
	bool failWrites = false;
	bool failDamagedCopy = false;
	int writes = 0;
	std::filesystem::path iniPath() const override { return inner_->iniPath(); }
	std::optional<INIFile> load() override { return inner_->load(); }
	void write(const INIFile &ini) override
	{
		// Thrown before the counter moves, so a simulated failure leaves `writes` as it was.
		if (failWrites)
			throw PosixError(EIO, "write");
		// Counts the writes handed to the real storage. Tests use it to show that a load or a
		// blocked save did not touch the file.
		++writes;
		inner_->write(ini);
	}
	std::string keepDamagedCopy() override
	{
		// ENOSPC and this text come back in the message shown to the user, which a test compares
		// word for word.
		if (failDamagedCopy)
			throw PosixError(ENOSPC, "write config.ini.damaged-copy");
		return inner_->keepDamagedCopy();
	}
	std::vector<std::pair<std::string, std::string>> removeLinePasswordsFromBackups() override
	{
		return inner_->removeLinePasswordsFromBackups();
	}

private:
	std::shared_ptr<ConfigurationStorage> inner_;
};

class AppConfig : public ::testing::Test {
protected:
	// The state is created but not loaded. Tests put their file in place first and then call
	// loadConfiguration themselves; a save before that is refused.
	AppConfig()
	{
		private_files::registerPrivateRoot(dir.path());
		storage = std::make_shared<FlakyStorage>(makeConfigurationStorage(iniPath()));
		state = makeState();
	}

	std::shared_ptr<AppState> makeState()
	{
		// A further state shares the keyring, storage, log, sounds and hardware with the first,
		// which makes it act like a restart of the application. The shared log is why tests clear
		// its lines between two states.
		return AppState::create({main, passwords, storage, log, sounds, hardware});
	}

	std::filesystem::path iniPath() const { return dir / "config.ini"; }

	void writeFile(const std::string &text, const std::string &name = "config.ini")
	{
		// Replaces the whole file and closes it within the statement, so the permissions below are
		// set on finished content.
		std::ofstream(dir / name, std::ios::binary) << text;
		// Owner read and write only, the same mode the tests expect of a config.ini the
		// application wrote.
		std::filesystem::permissions(
			dir / name, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
	}

	// A missing file reads as an empty string. A check that some text is absent therefore also
	// passes when there is no file, so tests pair it with a check of what is present.
	std::string readFile(const std::string &name = "config.ini") const
	{
		std::ifstream in(dir / name, std::ios::binary);
		return std::string(std::istreambuf_iterator<char>(in), {});
	}

	INIFile saved() const { return INIFile::parse(readFile()); }

	// Needs the complete line, as RecordingLog::count compares for equality.
	bool logged(std::string_view text) const { return log->count(text) > 0; }

	// A file this version would write itself, plus a comment the canonical
	// writer would drop (so a rewrite is visible).
	static std::string currentFile(const std::string &extra = {})
	{
		return "; hand-written marker\n"
		       "[meta]\naudio_policy_version=2\naudio_backend_policy_version=1\n"
		       "media_security_policy_version=2\ntls_verification_policy_version=1\n"
		       "[engine]\naudio_driver=rovuzo_bridge\n" +
		       extra;
	}

	TempDir dir;
	// Declared before the queue, whose constructor takes it.
	ManualClock clock;
	std::shared_ptr<ManualMainQueue> main = std::make_shared<ManualMainQueue>(clock);
	std::shared_ptr<testing_support::MemoryPasswords> passwords =
		std::make_shared<testing_support::MemoryPasswords>();
	std::shared_ptr<FlakyStorage> storage;
	std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
	std::shared_ptr<RecordingSounds> sounds = std::make_shared<RecordingSounds>();
	std::shared_ptr<testing_support::FakeAudioHardware> hardware =
		std::make_shared<testing_support::FakeAudioHardware>();
	std::shared_ptr<AppState> state;
};

// No file exists yet. The load creates one with the current policy versions and a default line,
// and hands the initial switches to the log and the sounds.
TEST_F(AppConfig, FirstStartWritesTheInitialFile)
{
	EXPECT_TRUE(state->loadConfiguration());
	EXPECT_TRUE(state->configurationStorageReady());
	const INIFile ini = saved();
	EXPECT_EQ(ini.string("meta", "audio_policy_version"), "2");
	EXPECT_EQ(ini.string("meta", "audio_backend_policy_version"), "1");
	EXPECT_EQ(ini.string("meta", "media_security_policy_version"), "2");
	EXPECT_EQ(ini.string("meta", "tls_verification_policy_version"), "1");
	EXPECT_EQ(ini.string("accounts", "order"), "default");
	EXPECT_EQ(ini.string("account.default", "transport"), "2");
	EXPECT_EQ(ini.string("calls", "max_simultaneous"), "8");
	EXPECT_EQ(ini.string("codecs", "order"), "opus/48000/1,G722/16000/1,PCMU/8000/1,PCMA/8000/1");
	// The key is left out altogether, not written empty.
	EXPECT_FALSE(ini.string("account.default", "password"));
	// Both services start unset, so these also show that the load told them.
	EXPECT_EQ(log->enabled, false);
	EXPECT_EQ(sounds->enabled, true);
	// The mask keeps the permission bits for owner, group and others, so a file readable by others
	// would fail the comparison.
	EXPECT_EQ(std::filesystem::status(iniPath()).permissions() & std::filesystem::perms::all,
		std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Each text has one outdated trait. Loading must rewrite the file in the current form, and the
// result must then count as current; otherwise every start would write the file again.
TEST_F(AppConfig, OutdatedFilesAreRewrittenOnce)
{
	struct Case {
		const char *name;
		std::string file;
		std::vector<std::pair<std::string, std::string>> goneAfter; // section, key
	};
	// Two cases append a second [meta] or [engine] section to a current head. They rely on the
	// later value winning: version 2 followed by version 1 reads as 1.
	const std::vector<Case> cases = {
		{"legacy single-line section", currentFile("[account]\ndomain=old.example\n"), {{"account", "domain"}}},
		{"password in a line section",
			currentFile("[accounts]\norder=a\n[account.a]\ndomain=x\npassword=secret\n"),
			{{"account.a", "password"}}},
		{"old hold key", currentFile("[calls]\nhold_connected_on_new_outgoing_call=1\n"),
			{{"calls", "hold_connected_on_new_outgoing_call"}}},
		{"no meta section", "[ui]\nshow_dialpad=0\n; marker\n", {}},
		{"audio policy version 1", currentFile() + "[meta]\naudio_policy_version=1\n", {}},
		{"unknown audio driver", currentFile() + "[engine]\naudio_driver=pulse\n", {}},
		{"profile without capability", currentFile("[profiles]\norder=p\n[profile.p]\nname=P\n"), {}},
		{"profile with notify_playback",
			currentFile("[profile.p]\nname=P\nroute_processing_capability=open\nnotify_playback=1\n"),
			{{"profile.p", "notify_playback"}}},
		{"profile with an unknown capability",
			currentFile("[profile.p]\nname=P\nroute_processing_capability=openRoute\n"), {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Overwrites the file the previous case left, so the cases do not build on each other.
		writeFile(c.file);
		log->lines.clear();
		auto s = makeState();
		EXPECT_TRUE(s->loadConfiguration());
		EXPECT_TRUE(logged("Detected legacy INI keys/sections; rewriting to canonical schema"));
		const std::string text = readFile();
		// Every case contains a comment with this word, and the writer drops comments. Its absence
		// proves that the file was really written anew.
		EXPECT_THAT(text, Not(HasSubstr("marker")));
		const INIFile ini = INIFile::parse(text);
		EXPECT_EQ(ini.string("meta", "audio_policy_version"), "2");
		for (const auto &[section, key] : c.goneAfter)
			EXPECT_FALSE(ini.string(section, key)) << section << "/" << key;

		// The rewritten file is current: loading it again changes nothing.
		log->lines.clear();
		// Loads the rewritten file with yet another state, so nothing remembered from the first
		// load can hide a second rewrite.
		EXPECT_TRUE(makeState()->loadConfiguration());
		EXPECT_FALSE(logged("Detected legacy INI keys/sections; rewriting to canonical schema"));
		// Compared byte for byte, which a rewrite that merely gives an equivalent file might not
		// survive.
		EXPECT_EQ(readFile(), text);
	}
}

// A current file stays exactly as the user wrote it, comment included, while its values are still
// applied.
TEST_F(AppConfig, CurrentFileIsNotRewritten)
{
	const std::string file =
		currentFile("[profiles]\norder=auto,p\n[profile.p]\nname=P\nroute_processing_capability="
			    "isolated\n[ui]\nshow_dialpad=0\n");
	writeFile(file);
	EXPECT_TRUE(state->loadConfiguration());
	EXPECT_EQ(readFile(), file);
	EXPECT_EQ(storage->writes, 0);
	EXPECT_FALSE(state->settings.get().showDialPad);
	// The order names auto and p, yet the list holds only p: auto is no stored profile.
	ASSERT_EQ(state->audioProfiles.get().size(), 1u);
	EXPECT_EQ(state->audioProfiles.get()[0].name, "P");
}

// Without the TLS policy version in [meta] the stored permission is withdrawn once and the version
// is written. After that the same key is the user's own choice and is honoured.
TEST_F(AppConfig, SelfSignedTlsIsTurnedOffOnceByTheTlsPolicy)
{
	const std::string line =
		"TLS certificates are checked from this version: Allow self-signed TLS turned off once";
	writeFile("[sip]\nallow_self_signed=1\n");
	EXPECT_TRUE(state->loadConfiguration());
	EXPECT_FALSE(state->settings.get().sipSettings.allowSelfSigned);
	EXPECT_EQ(log->count(line), 1);
	// The withdrawal is saved together with the version. If only the version were written, the old
	// 1 would be taken for a choice at the next load.
	EXPECT_EQ(saved().string("sip", "allow_self_signed"), "0");
	EXPECT_EQ(saved().string("meta", "tls_verification_policy_version"), "1");

	// The same setting in a file that already has the policy version stays on and logs nothing.
	writeFile(currentFile("[sip]\nallow_self_signed=1\n"));
	log->lines.clear();
	auto again = makeState();
	EXPECT_TRUE(again->loadConfiguration());
	EXPECT_TRUE(again->settings.get().sipSettings.allowSelfSigned);
	EXPECT_EQ(log->count(line), 0);
}

// Checks how single values are limited or replaced as they are read. Every text is loaded by a new
// state, so no value carries over from the case before.
TEST_F(AppConfig, SettingValuesAreReadWithTheirRules)
{
	struct Case {
		const char *keys;
		std::function<void(const AppSettings &)> check;
	};
	// The statistics interval goes to a supported step: 7 gives 5, 100 gives 10, -3 gives 2. An
	// RTP port becomes even and stays from 1024 to 65534, so 1025 gives 1024 and 70000 gives
	// 65534. The range then ends at 65535 at the latest: 60000 leaves 5535 and 4000 leaves 61535.
	// A refresh of 30 rises to 60 and 4000 falls to 3600, while 0 stays 0.
	const std::vector<Case> cases = {
		{"[logging]\ncall_stats_interval=7\n",
			[](const AppSettings &s) { EXPECT_EQ(s.callStatsSamplingInterval, 5); }},
		{"[logging]\ncall_stats_interval=100\n",
			[](const AppSettings &s) { EXPECT_EQ(s.callStatsSamplingInterval, 10); }},
		{"[logging]\ncall_stats_interval=-3\n",
			[](const AppSettings &s) { EXPECT_EQ(s.callStatsSamplingInterval, 2); }},
		{"[sip]\nrtp_port=1025\n", [](const AppSettings &s) { EXPECT_EQ(s.sipSettings.rtpPort, 1024u); }},
		{"[sip]\nrtp_port=70000\n", [](const AppSettings &s) { EXPECT_EQ(s.sipSettings.rtpPort, 65534u); }},
		{"[sip]\nrtp_port=-5\nrtp_port_range=100\n",
			[](const AppSettings &s) {
				// A negative port becomes 0 rather than 1024, and with port 0 a range has no
				// start, so it becomes 0 as well.
				EXPECT_EQ(s.sipSettings.rtpPort, 0u);
				EXPECT_EQ(s.sipSettings.rtpPortRange, 0u);
			}},
		{"[sip]\nrtp_port=80\n", [](const AppSettings &s) { EXPECT_EQ(s.sipSettings.rtpPort, 1024u); }},
		{"[sip]\nrtp_port=4001\n", [](const AppSettings &s) { EXPECT_EQ(s.sipSettings.rtpPort, 4000u); }},
		{"[sip]\nrtp_port=60000\nrtp_port_range=10000\n",
			[](const AppSettings &s) { EXPECT_EQ(s.sipSettings.rtpPortRange, 5535u); }},
		{"[sip]\nrtp_port=4000\nrtp_port_range=99999999999\n",
			[](const AppSettings &s) { EXPECT_EQ(s.sipSettings.rtpPortRange, 61535u); }},
		{"[sip]\nsip_port=70000\n",
			[](const AppSettings &s) { EXPECT_EQ(s.sipSettings.sipListenPort, 65535u); }},
		{"[sip]\nregistration_refresh=30\n",
			[](const AppSettings &s) { EXPECT_EQ(s.sipSettings.registrationRefreshSeconds, 60u); }},
		{"[sip]\nregistration_refresh=0\n",
			[](const AppSettings &s) { EXPECT_EQ(s.sipSettings.registrationRefreshSeconds, 0u); }},
		{"[sip]\nregistration_refresh=4000\n",
			[](const AppSettings &s) { EXPECT_EQ(s.sipSettings.registrationRefreshSeconds, 3600u); }},
		{"[sip]\nstun=\n", [](const AppSettings &s) { EXPECT_EQ(s.sipSettings.stunServer, ""); }},
		{"[sip]\ndns_mode=system\n",
			[](const AppSettings &s) { EXPECT_EQ(s.sipSettings.stunServer, kDefaultStunServer); }},
		{"[sip]\ndns_mode=Custom\ndns_servers=\n",
			[](const AppSettings &s) {
				// The name is read without regard to case, but custom DNS without a server cannot
				// work, so the mode goes back to system.
				EXPECT_EQ(s.sipSettings.dnsMode, SipDNSMode::system);
				EXPECT_EQ(s.sipSettings.dnsServers, "");
			}},
		{"[logging]\nsip_summary=0\nsip_trace=1\n",
			[](const AppSettings &s) {
				// The summary and the trace are independent: switching one off leaves the other
				// on.
				EXPECT_FALSE(s.sipSummaryEnabled);
				EXPECT_EQ(s.sipTraceMode, SipTraceMode::headers);
			}},
		// The mode's name, as the start-up line prints it, reads as on.
		{"[logging]\nsip_trace = Headers\n",
			[](const AppSettings &s) { EXPECT_EQ(s.sipTraceMode, SipTraceMode::headers); }},
		{"[ui]\nshow_dialpad=on\n", [](const AppSettings &s) { EXPECT_FALSE(s.showDialPad); }},
		{"[ui]\nshow_device_gain=YES\n", [](const AppSettings &s) { EXPECT_TRUE(s.showDeviceGain); }},
		{"[calls]\nauto_answer_while_busy_policy=ask\n",
			[](const AppSettings &s) {
				// An automatic answer cannot stop to ask, so ask becomes parallel; conference in
				// the next case is accepted as it is.
				EXPECT_EQ(s.autoAnswerWhileBusyPolicy, NewOutgoingCallPolicy::parallel);
			}},
		{"[calls]\nauto_answer_while_busy_policy=conference\n",
			[](const AppSettings &s) {
				EXPECT_EQ(s.autoAnswerWhileBusyPolicy, NewOutgoingCallPolicy::conference);
			}},
		{"[calls]\nauto_hang_seconds=-9\nauto_answer_delay_seconds=-1\nauto_reject_delay_seconds=86400\n",
			[](const AppSettings &s) {
				// Negative delays become 0, while a whole day, 86400 seconds, is kept.
				EXPECT_EQ(s.autoHangSeconds, 0);
				EXPECT_EQ(s.autoAnswerDelaySeconds, 0);
				EXPECT_EQ(s.autoRejectDelaySeconds, 86400);
			}},
		{"[calls]\nprewarm_mic=0\nprewarm_mic_ms=20000\n",
			[](const AppSettings &s) {
				// The older prewarm names are read when the newer keys are missing, and the
				// duration is limited to 10000 ms.
				EXPECT_FALSE(s.audioDevicePrepEnabled);
				EXPECT_EQ(s.audioDevicePrepDurationMs, 10000);
			}},
		{"[calls]\naudio_device_prep_enabled=1\nprewarm_mic=0\naudio_device_prep_ms=100\nprewarm_mic_ms=900\n",
			[](const AppSettings &s) {
				// With both names present the newer one decides: prewarm_mic=0 and 900 are
				// ignored.
				EXPECT_TRUE(s.audioDevicePrepEnabled);
				EXPECT_EQ(s.audioDevicePrepDurationMs, 100);
			}},
		{"[calls]\nmax_simultaneous=-1\nincoming_while_busy_alert=ringtone\nincoming_policy=autoAnswer\n",
			[](const AppSettings &s) {
				// A negative number of calls becomes 0 instead of wrapping round to a huge
				// unsigned value.
				EXPECT_EQ(s.sipSettings.maxSimultaneousCalls, 0u);
				EXPECT_EQ(s.incomingWhileBusyAlert, IncomingWhileBusyAlert::ringtone);
				EXPECT_EQ(s.incomingCallPolicy, IncomingCallPolicy::autoAnswer);
			}},
		{"[contacts]\nmode=macos\n[updates]\nchannel=dev\n[sounds]\ndtmf_feedback=tone\n",
			[](const AppSettings &s) {
				EXPECT_EQ(s.contactsMode, ContactsMode::macOS);
				EXPECT_EQ(s.updatesChannel, UpdateChannel::dev);
				EXPECT_EQ(s.dtmfFeedbackMode, DTMFFeedbackMode::tone);
			}},
		{"[engine]\naudio_latency=low-highmax\nlog_level=debug\n",
			[](const AppSettings &s) {
				// This latency text gives the default profile, and the log level beside it is
				// still read.
				EXPECT_EQ(s.engineAudioLatency, EngineAudioLatencyProfile::default_);
				EXPECT_EQ(s.engineLogLevel, EngineLogLevel::debug);
			}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.keys);
		writeFile(c.keys);
		// These files have no [meta], so the load also rewrites them; the checks look only at the
		// settings in memory.
		auto s = makeState();
		ASSERT_TRUE(s->loadConfiguration());
		c.check(s->settings.get());
	}
}

// Most keys missing from a file leave the value already in memory, which matters when a second
// file is loaded into a running state. The remote switches checked at the end go back to their
// initial values instead.
TEST_F(AppConfig, MissingKeysKeepCurrentValuesExceptTheListedOnes)
{
	writeFile(currentFile("[logging]\nsip_trace=1\n[remote]\nheadset_mute_sync=1\nusb_hid_user_configured=1\n"
			      "usb_hid_enabled=0\n[ui]\nshow_device_gain=1\n"));
	ASSERT_TRUE(state->loadConfiguration());
	ASSERT_TRUE(state->settings.get().remoteHeadsetMuteSyncEnabled);

	// A second file (an import) that names only the ui section.
	writeFile(currentFile("[logging]\nsip_trace=0\n"));
	// Loads into the same state on purpose; a new one would have only initial values to keep.
	ASSERT_TRUE(state->loadConfiguration());
	const AppSettings s = state->settings.get();
	// Nothing in the second file mentions the gain, so the value of the first load remains.
	EXPECT_TRUE(s.showDeviceGain);
	EXPECT_EQ(s.sipTraceMode, SipTraceMode::headers);
	// The exceptions: without their keys the mute sync and the user marker are off again and USB
	// HID is on, although the first file had set all three the other way.
	EXPECT_FALSE(s.remoteHeadsetMuteSyncEnabled);
	EXPECT_FALSE(s.remoteUSBHIDUserConfigured);
	EXPECT_TRUE(s.remoteUSBHIDEnabled);
}

// A stored 0 counts only when the marker says the user chose it. Without the marker the switch
// goes back on and the log says why; with it the 0 stays.
TEST_F(AppConfig, UsbHidSwitchNeedsTheUserMarker)
{
	const std::string line = "Remote USB HID enabled by default; previous false value had no explicit user marker";
	writeFile(currentFile("[remote]\nusb_hid_enabled=0\n"));
	ASSERT_TRUE(state->loadConfiguration());
	EXPECT_TRUE(state->settings.get().remoteUSBHIDEnabled);
	EXPECT_TRUE(logged(line));

	log->lines.clear();
	writeFile(currentFile("[remote]\nusb_hid_enabled=0\nusb_hid_user_configured=1\n"));
	auto marked = makeState();
	ASSERT_TRUE(marked->loadConfiguration());
	EXPECT_FALSE(marked->settings.get().remoteUSBHIDEnabled);
	EXPECT_FALSE(logged(line));
}

// Three files, two conditions. The driver is replaced when the file predates the backend policy
// and the user did not choose the driver. A current policy version or the user's marker is each
// enough to keep it.
TEST_F(AppConfig, AudioDriverFollowsTheBackendPolicy)
{
	const std::string line =
		"Migrating implicit legacy audio backend to Rovuzo Audio Bridge; legacy engines remain "
		"selectable rollback options";
	writeFile("[engine]\naudio_driver=coreaudio\naudio_driver_user_configured=0\n");
	ASSERT_TRUE(state->loadConfiguration());
	EXPECT_EQ(state->settings.get().engineAudioDriver, EngineAudioDriver::rovuzoBridge);
	EXPECT_TRUE(logged(line));
	// The replacement is stored, so the next load finds the bridge and has nothing to migrate.
	EXPECT_EQ(saved().string("engine", "audio_driver"), "rovuzo_bridge");

	log->lines.clear();
	// No user marker this time, but the policy version is current, so coreaudio counts as
	// deliberate. The second [engine] section overrides the bridge named in the head.
	writeFile(currentFile("[engine]\naudio_driver=coreaudio\n"));
	auto kept = makeState();
	ASSERT_TRUE(kept->loadConfiguration());
	EXPECT_EQ(kept->settings.get().engineAudioDriver, EngineAudioDriver::coreaudio);
	EXPECT_FALSE(logged(line));

	// The reverse: no policy version, but a marker, which alone protects the choice.
	writeFile("[engine]\naudio_driver=audiounit\naudio_driver_user_configured=1\n");
	auto chosen = makeState();
	ASSERT_TRUE(chosen->loadConfiguration());
	EXPECT_EQ(chosen->settings.get().engineAudioDriver, EngineAudioDriver::audiounit);
	EXPECT_TRUE(chosen->settings.get().engineAudioDriverUserConfigured);
}

// Both values are the opposite of what a first start hands on, so they can only come from the
// file.
TEST_F(AppConfig, LoggingAndSoundsAreHandedOn)
{
	writeFile(currentFile("[logging]\nenabled=1\n[sounds]\nenabled=0\n"));
	ASSERT_TRUE(state->loadConfiguration());
	EXPECT_EQ(log->enabled, true);
	EXPECT_EQ(sounds->enabled, false);
}

// Puts values into memory that the file must not hold as they are, and checks what is written for
// them. The limits are those of reading, so a saved value comes back unchanged.
TEST_F(AppConfig, SavedValuesFollowTheirWrittenForms)
{
	// Needed first, because a state that has not loaded refuses to save.
	ASSERT_TRUE(state->loadConfiguration());
	AppSettings s = state->settings.get();
	s.callStatsSamplingInterval = 3;
	s.autoAnswerWhileBusyPolicy = NewOutgoingCallPolicy::ask;
	s.sipTraceMode = SipTraceMode::headers;
	s.sipSettings.rtpPort = 60000;
	s.sipSettings.rtpPortRange = 10000;
	s.audioDevicePrepDurationMs = 50000;
	s.autoHangSeconds = -4;
	s.contactsMode = ContactsMode::internalContacts;
	s.incomingWhileBusyAlert = IncomingWhileBusyAlert::callWaiting;
	state->settings.set(s);
	state->saveConfiguration();
	const INIFile ini = saved();
	// 3 is no supported interval; the written step is 2.
	EXPECT_EQ(ini.string("logging", "call_stats_interval"), "2");
	EXPECT_EQ(ini.string("calls", "auto_answer_while_busy_policy"), "parallel");
	EXPECT_EQ(ini.string("logging", "sip_trace"), "1");
	// 60000 plus 10000 would pass the last port, so 65535 - 60000 = 5535 is written.
	EXPECT_EQ(ini.string("sip", "rtp_port_range"), "5535");
	EXPECT_EQ(ini.string("calls", "audio_device_prep_ms"), "10000");
	// The older names are written beside the new ones with the same limited value, so both always
	// agree in the file.
	EXPECT_EQ(ini.string("calls", "prewarm_mic_ms"), "10000");
	EXPECT_EQ(ini.string("calls", "prewarm_mic"), "1");
	EXPECT_EQ(ini.string("calls", "auto_hang_seconds"), "0");
	EXPECT_EQ(ini.string("contacts", "mode"), "internal");
	EXPECT_EQ(ini.string("calls", "incoming_while_busy_alert"), "call_waiting");
	EXPECT_EQ(ini.string("engine", "audio_latency"), "default");
	// Without a binding the keys are absent, not empty, so the next load has nothing to parse.
	EXPECT_FALSE(ini.string("remote", "hook_switch_bindings"));
	EXPECT_FALSE(ini.string("remote", "hook_switch_vendor_id"));
}

// A file with one key gives the initial settings apart from that key. As it has no policy versions
// it is rewritten at once, and the rewrite holds the other sections too.
TEST_F(AppConfig, FileWithOnlyUiSavesEveryKey)
{
	writeFile("[ui]\nshow_dialpad=0\n");
	ASSERT_TRUE(state->loadConfiguration());
	const AppSettings defaults;
	AppSettings expected = defaults;
	expected.showDialPad = false;
	EXPECT_EQ(state->settings.get(), expected);
	const INIFile ini = saved();
	// One key from each of several sections; this checks that they are present, while the key
	// table tests check their values.
	for (const auto &[section, key] : std::vector<std::pair<const char *, const char *>>{{"ui", "show_device_gain"},
		     {"logging", "call_stats_mode"}, {"sounds", "dtmf_feedback"}, {"engine", "log_level"},
		     {"sip", "roaming_strategy"}, {"calls", "ask_default_url_handler"}, {"updates", "channel"},
		     {"contacts", "internal_presence_enabled"}, {"remote", "headset_mute_sync"},
		     {"codecs", "enable_opus_48000_1"}, {"profiles", "order"}})
		EXPECT_TRUE(ini.string(section, key)) << section << "/" << key;
}

// Bindings come from a JSON list. Equal entries are merged, a list that cannot be parsed falls
// back to the older single-binding keys, and one bad entry costs only itself.
TEST_F(AppConfig, HookSwitchBindingsLoadDeduplicatedOrFromLegacyKeys)
{
	const std::string binding = R"({"vendorId":1,"productId":2,"usagePage":11,"usage":32,"byteDiffs":[]})";
	writeFile(currentFile("[remote]\nhook_switch_bindings=[" + binding + "," + binding + "]\n"));
	ASSERT_TRUE(state->loadConfiguration());
	ASSERT_EQ(state->settings.get().remoteHookSwitchBindings.size(), 1u);

	// The list is cut off, so the load uses the separate keys. The byte masks are given once in
	// hexadecimal and once in decimal, with a space after the comma.
	writeFile(currentFile(
		"[remote]\nhook_switch_bindings=[{broken\nhook_switch_vendor_id=7\nhook_switch_product_id=8\n"
		"hook_switch_usage_page=65280\nhook_switch_usage=1\nhook_switch_byte_diffs=3:0xFF, 5:16\n"));
	auto legacy = makeState();
	ASSERT_TRUE(legacy->loadConfiguration());
	const auto bindings = legacy->settings.get().remoteHookSwitchBindings;
	ASSERT_EQ(bindings.size(), 1u);
	EXPECT_EQ(bindings[0].vendorId, 7);
	ASSERT_EQ(bindings[0].byteDiffs.size(), 2u);
	// 0xFF reads as 255, and the plain 16 below stays 16.
	EXPECT_EQ(bindings[0].byteDiffs[0].mask, 255);
	EXPECT_EQ(bindings[0].byteDiffs[1].mask, 16);
	EXPECT_TRUE(std::any_of(log->lines.begin(), log->lines.end(), [](const std::string &l) {
		return l.starts_with(
			"Remote USB HID hook switch bindings parse failed; falling back to legacy keys error=");
	}));

	// one unreadable entry is skipped on its own
	const std::string unreadable = R"({"vendorId":"one","productId":2,"usagePage":11,"usage":32})";
	// The unreadable entry comes first, to show that reading goes on after it. The log names it by
	// its position, counted from 0.
	writeFile(currentFile("[remote]\nhook_switch_bindings=[" + unreadable + "," + binding + "]\n"));
	auto skipping = makeState();
	ASSERT_TRUE(skipping->loadConfiguration());
	EXPECT_EQ(skipping->settings.get().remoteHookSwitchBindings.size(), 1u);
	EXPECT_TRUE(std::any_of(log->lines.begin(), log->lines.end(), [](const std::string &l) {
		return l.starts_with("Remote USB HID hook switch binding skipped: binding 0: ");
	}));

	// Saved from the state that read the older keys, not from the last one. It writes the binding
	// as a list and under the older keys as well.
	legacy->saveConfiguration();
	const INIFile ini = saved();
	EXPECT_TRUE(ini.string("remote", "hook_switch_bindings"));
	EXPECT_EQ(ini.string("remote", "hook_switch_vendor_id"), "7");
	// The masks come out in one form whatever they were read from: decimal 16 is now 0x10.
	EXPECT_EQ(ini.string("remote", "hook_switch_byte_diffs"), "3:0xFF,5:0x10");
	// This binding has no report id, so no key is written for it.
	EXPECT_FALSE(ini.string("remote", "hook_switch_report_id"));
}

// The order has six entries and gives three lines. The empty entry, gone without a section and
// nodomain without a domain key are passed over; an empty domain key, as in a, is enough for a
// line.
TEST_F(AppConfig, LinesAreBuiltFromTheirSections)
{
	writeFile(
		currentFile("[accounts]\norder=a,,b, c,gone,nodomain\nselected=b\n"
			    "[account.a]\ndomain=\ntransport=7\nproxy=   \n"
			    "[account.b]\ndomain=example.com\nname=Work\ndisplay_name=  Ann  \ntransport=tls\n"
			    "proxy=proxy.example.com\nusername=ann\nrequire_srtp=0\nenabled=0\ntls_fingerprint=AB:CD\n"
			    "[account. c]\ndomain=c.example\ntransport=0\nproxy_mode=off\nauto_reject_incoming=1\n"
			    "[account.nodomain]\nname=No domain\n"));
	ASSERT_TRUE(state->loadConfiguration());
	const auto lines = state->accounts.get();
	ASSERT_EQ(lines.size(), 3u);
	EXPECT_EQ(lines[0].id, "a");
	// A section without a name gets this one.
	EXPECT_EQ(lines[0].name, "Account");
	EXPECT_EQ(lines[0].domain, "");
	// 7 is no transport, so the line gets TLS, and its SRTP requirement follows from that.
	EXPECT_EQ(lines[0].transport, SipTransport::tls);
	// A proxy of spaces counts as none. Line b names a host without a mode and so gets the custom
	// mode, while c keeps the off it states.
	EXPECT_EQ(lines[0].proxyMode, SipProxyMode::auto_);
	EXPECT_TRUE(lines[0].requireSRTP);
	EXPECT_TRUE(lines[0].enabled);
	EXPECT_EQ(lines[1].id, "b");
	// The spaces around the display name are removed.
	EXPECT_EQ(lines[1].outgoingDisplayName, "Ann");
	EXPECT_EQ(lines[1].transport, SipTransport::tls);
	EXPECT_EQ(lines[1].proxyMode, SipProxyMode::custom);
	EXPECT_FALSE(lines[1].requireSRTP);
	EXPECT_EQ(lines[1].tlsCertificateFingerprint, "AB:CD");
	EXPECT_EQ(lines[0].tlsCertificateFingerprint, "");
	// Ids are not trimmed: the space after the comma belongs to the id and has to match the
	// section name [account. c].
	EXPECT_EQ(lines[2].id, " c");
	EXPECT_EQ(lines[2].transport, SipTransport::udp);
	EXPECT_EQ(lines[2].proxyMode, SipProxyMode::off);
	EXPECT_TRUE(lines[2].autoRejectIncoming);
	// "b" is disabled while "a" is enabled: the first enabled line is chosen.
	EXPECT_EQ(state->selectedAccountId.get(), "a");
	// The line open in the editor follows the corrected choice, not the id in the file.
	EXPECT_EQ(state->selectedAccountEditorId.get(), "a");

	// The next save drops the ids that gave no line.
	state->saveConfiguration();
	// The id c keeps its space here too, or its section would no longer be found.
	EXPECT_EQ(saved().string("accounts", "order"), "a,b, c");
	EXPECT_EQ(saved().string("account.b", "tls_fingerprint"), "AB:CD");
}

// A text of exactly 256 characters loads and one more is left out with a log line that names
// section and key. The line itself survives, even when the text left out is its domain.
TEST_F(AppConfig, OverlongLineTextsAreLeftOutAndLogged)
{
	// The longest text that is still accepted.
	const std::string longest(maxLineTextCharacters, 'n');
	std::string accented;
	// 256 characters that take 512 bytes, so a limit that counted bytes would refuse them.
	for (std::size_t i = 0; i < maxLineTextCharacters; ++i)
		accented += "\xC3\xA9"; // two bytes, one character
	struct Case {
		std::string key, value;
		bool loads;
	} cases[] = {
		{"name", longest, true},
		{"name", accented, true},
		{"name", longest + "n", false},
		{"display_name", longest + "n", false},
		{"display_name", std::string(60000, 'd'), false},
		{"domain", longest + ".example", false},
		{"username", std::string(1000, 'u'), false},
		{"proxy", longest + "p", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.key + " of " + std::to_string(c.value.size()) + " bytes");
		// All fields get a short value first and the tested key is added again at the end of the
		// same section, where the later value wins.
		writeFile(currentFile("[accounts]\norder=a\n[account.a]\nname=A\ndisplay_name=D\ndomain=example.com\n"
				      "username=u\nproxy=p.example\n" +
				      c.key + "=" + c.value + "\n"));
		log->lines.clear();
		auto app = makeState();
		ASSERT_TRUE(app->loadConfiguration());
		ASSERT_EQ(app->accounts.get().size(), 1u);
		const SipAccount a = app->accounts.get()[0];
		const std::map<std::string, std::string> read = {{"name", a.name},
			{"display_name", a.outgoingDisplayName.value_or("")}, {"domain", a.domain},
			{"username", a.username}, {"proxy", a.proxyHost}};
		if (c.loads) {
			EXPECT_EQ(read.at(c.key), c.value);
		} else {
			EXPECT_NE(read.at(c.key), c.value);
			// Allows for either the short value or an initial one; what matters is that no cut-off
			// piece of the long text is used.
			EXPECT_LE(read.at(c.key).size(), 16u);
			EXPECT_TRUE(
				logged("Config: [account.a] " + c.key + " is longer than 256 characters; left out"));
		}
	}
}

// The named line wins if it exists and is enabled. Otherwise the first enabled line is taken, and
// when all are disabled the named one stays.
TEST_F(AppConfig, OutgoingLineChoice)
{
	struct Case {
		const char *name;
		std::string accounts;
		std::string selected;
	};
	const std::vector<Case> cases = {
		{"named line", "[accounts]\norder=a,b\nselected=b\n", "b"},
		{"unknown id selects the first line", "[accounts]\norder=a,b\nselected=zz\n", "a"},
		{"disabled line while another is enabled",
			"[accounts]\norder=a,b\nselected=a\n[account.a]\nenabled=0\n", "b"},
		{"every line disabled keeps the named one",
			"[accounts]\norder=a,b\nselected=b\n[account.a]\nenabled=0\n[account.b]\nenabled=0\n", "b"},
		{"no line at all gives the default line", "[accounts]\norder=x\nselected=x\n", "default"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// The sections are added after the case's own text, so [account.a] can occur twice. The
		// two are merged: enabled=0 from the case and the domain from here form one line.
		writeFile(currentFile(c.accounts + "[account.a]\ndomain=a\n[account.b]\ndomain=b\n"));
		auto s = makeState();
		ASSERT_TRUE(s->loadConfiguration());
		EXPECT_EQ(s->selectedAccountId.get(), c.selected);
		EXPECT_EQ(s->selectedAccountEditorId.get(), c.selected);
	}
}

// In a file older than the media policy a stored requirement is not taken as the user's choice, so
// both lines load without it. The same text under a current head keeps it.
TEST_F(AppConfig, SrtpRequirementNeedsTheCurrentMediaPolicy)
{
	const std::string lines =
		"[accounts]\norder=a,b\n[account.a]\ndomain=a\nrequire_srtp=1\n[account.b]\ndomain=b\n";
	writeFile(lines);
	ASSERT_TRUE(state->loadConfiguration());
	for (const auto &a : state->accounts.get())
		EXPECT_FALSE(a.requireSRTP) << a.id;
	// 0 is written out because it differs from the default of a TLS line; left out, it would read
	// as required next time.
	EXPECT_EQ(saved().string("account.a", "require_srtp"), "0");

	writeFile(currentFile(lines));
	auto current = makeState();
	ASSERT_TRUE(current->loadConfiguration());
	// Line a states the requirement, while b gets it from its TLS default.
	for (const auto &a : current->accounts.get())
		EXPECT_TRUE(a.requireSRTP) << a.id;
}

// A requirement nobody set follows the line's transport, also when the
// transport is changed in the file; one set against it stays.
TEST_F(AppConfig, SrtpRequirementFollowsTheTransport)
{
	writeFile(currentFile("[accounts]\norder=o\n[account.o]\ndomain=o.example\nusername=alice\n"));
	ASSERT_TRUE(state->loadConfiguration());
	EXPECT_TRUE(state->accounts.get().at(0).requireSRTP) << "TLS by default";
	state->saveConfiguration();
	INIFile file = saved();
	// The value equals the transport's default, so it is not written. That is what lets it follow
	// a later change of transport.
	EXPECT_FALSE(file.string("account.o", "require_srtp"));

	// Changes the transport as a user would in an editor and leaves the rest of the file as saved.
	file.set("account.o", "transport", "0");
	writeFile(file.serialized());
	auto udp = makeState();
	ASSERT_TRUE(udp->loadConfiguration());
	EXPECT_FALSE(udp->accounts.get().at(0).requireSRTP) << "UDP after the change";

	// Required over UDP goes against that transport's default and so counts as a choice, which the
	// next save has to write.
	auto chosen = udp->accounts.get();
	chosen[0].requireSRTP = true;
	udp->accounts.set(chosen);
	udp->saveConfiguration();
	file = saved();
	EXPECT_EQ(file.string("account.o", "require_srtp"), "1");
	// TCP has the same default as UDP, not required, so only the stored 1 can keep the requirement
	// on.
	file.set("account.o", "transport", "1");
	writeFile(file.serialized());
	auto tcp = makeState();
	ASSERT_TRUE(tcp->loadConfiguration());
	EXPECT_TRUE(tcp->accounts.get().at(0).requireSRTP) << "a choice against the default stays";
}

// withTransport compares the requirement with the default of the old transport, which is on for
// TLS and off for UDP and TCP. If they are equal it takes the default of the new transport; if
// not, somebody chose it and it stays. TLS with true to UDP gives false, while UDP with true to
// TCP stays true.
TEST(LineTransport, ChangingTheTransportUpdatesADefaultRequirementOnly)
{
	using T = SipTransport;
	const struct {
		T from;
		bool required;
		T to;
		bool want;
	} cases[] = {
		{T::tls, true, T::udp, false},  // the TLS default follows to UDP
		{T::tls, false, T::udp, false}, // turned off over TLS: stays off
		{T::tls, true, T::tcp, false},
		{T::udp, false, T::tls, true}, // the UDP default follows to TLS
		{T::udp, true, T::tls, true},  // turned on over UDP: stays on
		{T::udp, true, T::tcp, true},
		{T::tcp, false, T::udp, false},
		{T::tls, true, T::tls, true},
	};
	for (const auto &c : cases) {
		SipAccount line = SipAccount::defaultSingleAccount();
		line.transport = c.from;
		line.requireSRTP = c.required;
		const SipAccount changed = withTransport(line, c.to);
		EXPECT_EQ(changed.requireSRTP, c.want) << label(c.from) << " " << c.required << " -> " << label(c.to);
		EXPECT_EQ(changed.transport, c.to);
	}
}

// The Opus bitrate is a global setting. A line that overrides its codecs loses its own bitrate but
// keeps the rest, and only such a line is reported.
TEST_F(AppConfig, LineOpusValuesFollowTheGlobalOnes)
{
	const std::string line = "Config: a line's own Opus bitrate set aside (set in Settings, Codecs)";
	writeFile(currentFile(
		"[codecs]\nbitrate_opus_48000_1=32000\n[accounts]\norder=a,b\n"
		"[account.a]\nname=Override\ndomain=a\ncodec_override=1\n"
		"[codecs.a]\nbitrate_opus_48000_1=64000\npriority_pcma_8000_1=250\n"
		"[account.b]\nname=Plain\ndomain=b\ncodec_override=0\n[codecs.b]\nbitrate_opus_48000_1=8000\n"));
	ASSERT_TRUE(state->loadConfiguration());
	// Plain also has a bitrate of its own, but its override is off, so nothing in use was set
	// aside and it is not named.
	EXPECT_EQ(state->lastLoadSkippedOpusLines(), std::vector<std::string>{"Override"});
	EXPECT_EQ(log->count(line), 1);
	const auto lines = state->accounts.get();
	// Opus is first and PCMA fourth in the codec order: the line takes the global 32000 instead of
	// its 64000, yet keeps its PCMA priority.
	EXPECT_EQ(lines[0].codecPrefs[0].maxBitrate, 32000);
	EXPECT_EQ(lines[0].codecPrefs[3].priority, 250);
	EXPECT_EQ(lines[1].codecPrefs[0].maxBitrate, 32000);

	state->saveConfiguration();
	const INIFile ini = saved();
	EXPECT_TRUE(ini.string("codecs.a", "order"));
	// A line without an override gets no codec section when it is saved, so its unused values
	// disappear.
	EXPECT_FALSE(ini.string("codecs.b", "order"));
}

// The load takes the password out of the file, stores it in the keyring and clears it from older
// backups as well. The backup's other keys have to survive.
TEST_F(AppConfig, FilePasswordsMoveToTheKeyringAndLeaveFileAndBackups)
{
	const std::string lines = "[accounts]\norder=a\n[account.a]\ndomain=x\nusername=u\npassword=s3cret\n";
	writeFile(currentFile(lines));
	writeFile("[account.a]\npassword=old-secret\nusername=u\n", "config.ini.backup-20260101-000000");
	ASSERT_TRUE(state->loadConfiguration());
	EXPECT_EQ(passwords->items["a"], "s3cret");
	// The line in memory still has the password, so it can register without a further look-up.
	EXPECT_EQ(state->accounts.get()[0].password, "s3cret");
	EXPECT_THAT(readFile(), Not(HasSubstr("s3cret")));
	const std::string backup = readFile("config.ini.backup-20260101-000000");
	EXPECT_THAT(backup, Not(HasSubstr("old-secret")));
	EXPECT_THAT(backup, HasSubstr("username=u"));
	EXPECT_FALSE(state->profileError.get());

	// Later loads take the password from the keyring.
	auto next = makeState();
	// The file no longer holds a password, so this value can only come from the keyring.
	ASSERT_TRUE(next->loadConfiguration());
	EXPECT_EQ(next->accounts.get()[0].password, "s3cret");
}

// A password must never be lost: as long as the keyring refuses it, the file is the only place
// that keeps it. The test goes through the refused load, a change, two restarts and the moment the
// keyring accepts.
TEST_F(AppConfig, RefusedPasswordStaysInTheFileUntilTheKeyringTakesIt)
{
	passwords->refuse = true;
	const std::string file =
		currentFile("[accounts]\norder=a\n[account.a]\ndomain=x\nusername=u\npassword=s3cret\n");
	writeFile(file);
	writeFile("[account.a]\npassword=old-secret\n", "config.ini.backup-20260101-000000");
	ASSERT_TRUE(state->loadConfiguration());
	EXPECT_EQ(state->accounts.get()[0].password, "s3cret");
	// The line is marked as unsaved in the password store and in the set the window observes; the
	// two must agree.
	EXPECT_TRUE(state->linePasswords().isUnsaved("a"));
	EXPECT_EQ(state->unsavedPasswordLineIds.get(), std::set<std::string>{"a"});
	// The keyring refused: the file and its backups stay as they were, and
	// the window is told where the password is.
	EXPECT_EQ(readFile(), file);
	EXPECT_THAT(readFile("config.ini.backup-20260101-000000"), HasSubstr("old-secret"));
	ASSERT_TRUE(state->profileError.get());
	EXPECT_THAT(*state->profileError.get(), HasSubstr(passwordStorageNotice()));
	EXPECT_THAT(*state->profileError.get(), HasSubstr("the keyring is locked"));
	// The notice gives the place and the reason but not the secret, and the log lines are held to
	// the same rule.
	EXPECT_THAT(*state->profileError.get(), Not(HasSubstr("s3cret")));
	for (const auto &l : log->lines)
		EXPECT_THAT(l, Not(HasSubstr("s3cret")));

	// A settings change saves the new password into the file, still private;
	// the window is not told again.
	state->profileError.set(std::nullopt);
	// The changed password replaces the old one in the file, so a restart without a keyring does
	// not bring the old one back.
	auto lines = state->accounts.get();
	lines[0].password = "n3w";
	state->accounts.set(lines);
	state->saveConfiguration();
	EXPECT_THAT(readFile(), HasSubstr("password=n3w"));
	EXPECT_EQ(std::filesystem::status(iniPath()).permissions() & std::filesystem::perms::all,
		std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
	EXPECT_FALSE(state->profileError.get());
	EXPECT_TRUE(state->linePasswords().isUnsaved("a"));

	// Two later starts without a keyring keep it there and use it.
	for (int start = 0; start < 2; ++start) {
		auto next = makeState();
		ASSERT_TRUE(next->loadConfiguration()) << start;
		EXPECT_EQ(next->accounts.get()[0].password, "n3w") << start;
		// Saving after a load must not drop the password just because the user did not change it.
		next->saveConfiguration();
		EXPECT_THAT(readFile(), HasSubstr("password=n3w")) << start;
	}

	// Once the keyring takes it, the file loses it.
	passwords->refuse = false;
	auto last = makeState();
	ASSERT_TRUE(last->loadConfiguration());
	// The keyring gets the latest password from the file, not the s3cret it refused at first.
	EXPECT_EQ(passwords->items["a"], "n3w");
	EXPECT_THAT(readFile(), Not(HasSubstr("password")));
	EXPECT_TRUE(last->unsavedPasswordLineIds.get().empty());
}

// A first start where no keyring answers: there is no password anywhere, so
// the window is not told that one is kept in config.ini.
TEST_F(AppConfig, FirstStartWithoutAKeyringReportsNoPassword)
{
	passwords->refuse = true;
	ASSERT_TRUE(state->loadConfiguration());
	EXPECT_FALSE(state->profileError.get());
	EXPECT_TRUE(state->unsavedPasswordLineIds.get().empty());
	EXPECT_THAT(readFile(), Not(HasSubstr("password")));
	// Even the word is unwanted in the log, as there is nothing to report about a password.
	for (const auto &l : log->lines)
		EXPECT_THAT(l, Not(HasSubstr("password"))) << l;
}

// Saving compares the lines with the keyring items and deletes the item of a line that is gone.
// The other item must stay.
TEST_F(AppConfig, RemovedLinesLoseTheirKeyringItems)
{
	passwords->items = {{"a", "pa"}, {"b", "pb"}};
	writeFile(currentFile("[accounts]\norder=a,b\n[account.a]\ndomain=a\n[account.b]\ndomain=b\n"));
	ASSERT_TRUE(state->loadConfiguration());
	auto lines = state->accounts.get();
	lines.pop_back();
	state->accounts.set(lines);
	state->saveConfiguration();
	EXPECT_EQ(passwords->items, (std::map<std::string, std::string>{{"a", "pa"}}));
}

// config.ini is a symbolic link to a readable file elsewhere. Following it would read or replace a
// file outside the private folder, so the load fails and later saves are blocked.
TEST_F(AppConfig, InsecureConfigurationIsNeitherReadNorOverwritten)
{
	TempDir elsewhere;
	std::ofstream(elsewhere / "real.ini") << "[ui]\nshow_dialpad=0\n";
	std::filesystem::create_symlink(elsewhere / "real.ini", iniPath());
	EXPECT_FALSE(state->loadConfiguration());
	EXPECT_FALSE(state->configurationStorageReady());
	ASSERT_TRUE(state->profileError.get());
	EXPECT_THAT(*state->profileError.get(), StartsWith("Rovuzo could not securely access config.ini. The existing "
							   "configuration was left unchanged. "));
	EXPECT_THAT(*state->profileError.get(), HasSubstr(iniPath().string()));
	// Matched up to the code only, because the number is not part of what this test fixes.
	EXPECT_TRUE(std::any_of(log->lines.begin(), log->lines.end(),
		[](const std::string &l) { return l.starts_with("Secure config load failed domain=generic code="); }));
	// The linked file says 0, so true shows that its content was not applied.
	EXPECT_TRUE(state->settings.get().showDialPad);
	// The log and the sounds are still told their initial values, although nothing was loaded.
	EXPECT_EQ(log->enabled, false);
	EXPECT_EQ(sounds->enabled, true);

	state->saveConfiguration();
	EXPECT_EQ(state->profileError.get(),
		"Configuration changes cannot be saved until config.ini is securely accessible.");
	EXPECT_TRUE(logged("Config save blocked: secure storage is unavailable"));
	// The link must still be a link: replacing it with a regular file would also count as
	// overwriting the user's configuration.
	EXPECT_TRUE(std::filesystem::is_symlink(iniPath()));
	std::ifstream in(elsewhere / "real.ini");
	EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[ui]\nshow_dialpad=0\n");
}

// A folder at the file's path is reported with the path and the kind of problem, and it is left in
// place.
TEST_F(AppConfig, FolderNamedConfigIniIsNamedWithItsProblem)
{
	std::filesystem::create_directories(iniPath());
	EXPECT_FALSE(state->loadConfiguration());
	ASSERT_TRUE(state->profileError.get());
	EXPECT_EQ(*state->profileError.get(),
		"Rovuzo could not securely access config.ini. The existing configuration was left unchanged. " +
			iniPath().string() + ": expected a regular file: not of the expected type");
	EXPECT_TRUE(std::filesystem::is_directory(iniPath()));
}

// Returns names without the folder, as the messages print them. Their order is not fixed, so an
// index is sound only after a check that there is one.
std::vector<std::string> damagedCopiesIn(const std::filesystem::path &dir)
{
	std::vector<std::string> names;
	for (const auto &entry : std::filesystem::directory_iterator(dir))
		if (entry.path().filename().string().starts_with("config.ini.damaged-"))
			names.push_back(entry.path().filename().string());
	return names;
}

// Two unreadable lines are left out and the rest is used. The load copies the file under another
// name but leaves config.ini alone until the user changes something, so a start by itself costs
// nothing.
TEST_F(AppConfig, DamagedFileIsKeptBesideItAndSavedOnlyAfterAChange)
{
	const std::string damaged = currentFile("[accounts]\norder=a\n[account.a]\ndomain=example.com\nname=A\n[ui]"
						"\nshow_dialpad=0\n\xFF\xFE\nnot a pair\n");
	writeFile(damaged);
	ASSERT_TRUE(state->loadConfiguration());
	EXPECT_FALSE(state->settings.get().showDialPad);
	ASSERT_EQ(state->accounts.get().size(), 1u);
	EXPECT_EQ(state->accounts.get()[0].name, "A");

	auto copies = damagedCopiesIn(dir.path());
	ASSERT_EQ(copies.size(), 1u);
	EXPECT_EQ(readFile(copies[0]), damaged);
	EXPECT_EQ(state->profileError.get(),
		"config.ini could not be read in full: 2 lines were left out (the first is line 16). Rovuzo started "
		"with the rest and kept the file as it was as " +
			copies[0] + ".");
	EXPECT_TRUE(logged("Config damaged lines=2 first_line=16 kept=" + copies[0]));
	EXPECT_EQ(readFile(), damaged);
	EXPECT_EQ(storage->writes, 0);

	state->saveConfiguration(); // the user changed something
	// The save writes what was understood. The unreadable text now exists only in the copy.
	EXPECT_EQ(readFile().find("not a pair"), std::string::npos);
	EXPECT_EQ(saved().string("ui", "show_dialpad"), "0");
	EXPECT_EQ(saved().string("account.a", "name"), "A");

	auto again = makeState();
	ASSERT_TRUE(again->loadConfiguration());
	EXPECT_EQ(again->profileError.get(), std::nullopt);
	// The saved file is whole again, so another start adds no second copy.
	EXPECT_EQ(damagedCopiesIn(dir.path()).size(), 1u);
}

// Damaged files keep what can be read, and no keyring item is deleted: not
// at the load, and not when the user later saves.
TEST_F(AppConfig, DamagedFilesKeepWhatCanBeReadAndEveryKeyringItem)
{
	// Every case begins with the ui and sip values, which must come through whatever follows them.
	const std::string head = "[ui]\nshow_dialpad=0\n[sip]\nsip_port=5080\n[calls]\nauto_hang_seconds=30\n";
	const std::string lines = "[accounts]\norder=default\nselected=default\n[account.default]\nenabled=1\n"
				  "name=Office\ndomain=example.com\nusername=alice\n";
	struct Case {
		std::string name;
		std::string text;
		std::optional<std::string> lineName; // nullopt: the fresh empty line
		std::optional<std::string> autoHang;
	};
	// The file with [accounts] cut off has no order, yet its line section is still found. The junk
	// after the lines starts with zero bytes, so its length of 5 is given explicitly. In the last
	// case the second [calls] wins, 45 over 30, and the \xFF line is what makes the file damaged.
	const std::vector<Case> cases = {
		{"cut mid-line in [calls]", "[ui]\nshow_dialpad=0\n[sip]\nsip_port=5080\n[calls]\nauto_hang_sec",
			std::nullopt, std::nullopt},
		{"cut before [accounts] keeps the line sections",
			head + "[accounts]\nord\n[account.default]\nname=Office\ndomain=example.com\n", "Office", "30"},
		{"binary junk in the middle", head + "\x01\x02\xFF\xFE\x80junk\n" + lines, "Office", "30"},
		{"binary junk after the lines", head + lines + std::string("\0\0\xC3\x28\xFF", 5), "Office", "30"},
		{"10 MB value", head + lines + "display_name=" + std::string(10 << 20, 'x') + "\n", "Office", "30"},
		{"duplicated section", head + lines + "[calls]\nauto_hang_seconds=45\n\xFF\n", "Office", "45"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Removes the copies of the previous case, so that exactly one is expected each time.
		for (const auto &copy : damagedCopiesIn(dir.path()))
			std::filesystem::remove(dir / copy);
		// The id other belongs to no line. After an undamaged load a save might delete it as the
		// item of a removed line, but a damaged file may simply have lost that line.
		passwords->items = {{"default", "s3cret"}, {"other", "kept"}};
		writeFile(c.text);
		auto app = makeState();
		ASSERT_TRUE(app->loadConfiguration());
		EXPECT_FALSE(app->settings.get().showDialPad);
		EXPECT_EQ(app->settings.get().sipSettings.sipListenPort, 5080u);
		if (c.autoHang) {
			EXPECT_EQ(app->settings.get().autoHangSeconds, std::stoll(*c.autoHang));
		}
		ASSERT_EQ(app->accounts.get().size(), 1u);
		const SipAccount line = app->accounts.get()[0];
		// Also holds when the line section was lost, because the fresh empty line has the same id.
		EXPECT_EQ(line.id, "default");
		if (c.lineName) {
			EXPECT_EQ(line.name, *c.lineName);
			EXPECT_EQ(line.password, "s3cret");
			// No case gives a usable display name; in the one with the huge value the text was
			// left out.
			EXPECT_EQ(line.outgoingDisplayName, std::nullopt);
		}
		EXPECT_EQ(readFile(), c.text);
		EXPECT_EQ(damagedCopiesIn(dir.path()).size(), 1u);
		EXPECT_THAT(app->profileError.get().value_or(""), StartsWith("config.ini could not be read in full"));

		// The user's save is when items of missing lines would be deleted, so the keyring is
		// checked after it.
		app->saveConfiguration();
		EXPECT_EQ(passwords->items,
			(std::map<std::string, std::string>{{"default", "s3cret"}, {"other", "kept"}}));
	}
}

// Without a copy a save would destroy the unreadable part for good. The load therefore returns
// false and blocks saving, though the readable settings are still applied.
TEST_F(AppConfig, DamagedFileThatCannotBeCopiedIsLeftAlone)
{
	const std::string damaged = currentFile("[ui]\nshow_dialpad=0\nnot a pair\n");
	writeFile(damaged);
	storage->failDamagedCopy = true;
	EXPECT_FALSE(state->loadConfiguration());
	EXPECT_FALSE(state->settings.get().showDialPad);
	// The head has eight lines, [ui] and its key are 9 and 10, so the bad line is 11. With one bad
	// line the text uses the singular.
	EXPECT_EQ(state->profileError.get(),
		"config.ini could not be read in full: 1 line was left out (line 11), and no copy of it could be kept "
		"(write config.ini.damaged-copy: No space left on device). The file was left unchanged; changes "
		"cannot be saved until it is mended.");
	state->saveConfiguration();
	EXPECT_EQ(storage->writes, 0);
	EXPECT_EQ(readFile(), damaged);
}

// Before a load the state holds only initial values; saving them could replace a configuration
// nobody has read yet.
TEST_F(AppConfig, SaveBeforeLoadIsRefused)
{
	state->saveConfiguration();
	EXPECT_EQ(storage->writes, 0);
	EXPECT_FALSE(std::filesystem::exists(iniPath()));
	EXPECT_TRUE(logged("Config save blocked: secure storage is unavailable"));
}

// After a failed write the state no longer trusts the storage, and only a successful load makes
// saving possible again, even if the cause is gone by then.
TEST_F(AppConfig, FailedWriteBlocksSavesUntilTheNextLoad)
{
	writeFile(currentFile());
	ASSERT_TRUE(state->loadConfiguration());
	storage->failWrites = true;
	state->saveConfiguration();
	EXPECT_FALSE(state->configurationStorageReady());
	EXPECT_EQ(state->profileError.get(), "Rovuzo could not securely save config.ini.");
	// Code 5 is EIO, the error the storage threw.
	EXPECT_TRUE(logged("Secure config save failed domain=generic code=5"));

	storage->failWrites = false;
	state->saveConfiguration();
	// The failed write was not counted and the blocked one never reached the storage.
	EXPECT_EQ(storage->writes, 0);
	EXPECT_EQ(state->profileError.get(),
		"Configuration changes cannot be saved until config.ini is securely accessible.");

	ASSERT_TRUE(state->loadConfiguration());
	state->saveConfiguration();
	// The second load found a current file and wrote nothing, so the one write is the save.
	EXPECT_EQ(storage->writes, 1);
}

// This file has no policy versions, so the load wants to rewrite it. The failed write makes it
// return false, but the values that were read are in use.
TEST_F(AppConfig, FailedRewriteDuringLoadReturnsFalse)
{
	writeFile("[ui]\nshow_dialpad=0\n");
	storage->failWrites = true;
	EXPECT_FALSE(state->loadConfiguration());
	EXPECT_FALSE(state->settings.get().showDialPad);
	EXPECT_EQ(readFile(), "[ui]\nshow_dialpad=0\n");
}

// A line break cannot be stored in a value. This is a problem of the value, not of the storage, so
// the next save works without another load.
TEST_F(AppConfig, UnwritableValueRefusesOnlyThatSave)
{
	writeFile(currentFile());
	ASSERT_TRUE(state->loadConfiguration());
	const std::string before = readFile();
	auto lines = state->accounts.get();
	lines[0].name = "two\nlines";
	state->accounts.set(lines);
	state->saveConfiguration();
	EXPECT_TRUE(state->configurationStorageReady());
	ASSERT_TRUE(state->profileError.get());
	// The message names the section, so the user can find the line to correct.
	EXPECT_THAT(*state->profileError.get(), HasSubstr("account.default"));
	EXPECT_EQ(readFile(), before);

	lines[0].name = "Fixed";
	state->accounts.set(lines);
	state->saveConfiguration();
	EXPECT_EQ(saved().string("account.default", "name"), "Fixed");
}

// The state belongs to the thread that made it. The exception has to be caught inside the other
// thread, since one that left it would end the process.
TEST_F(AppConfig, OperationsRefuseOtherThreads)
{
	std::thread t([&] { EXPECT_THROW(state->loadConfiguration(), std::logic_error); });
	t.join();
}

// Settings with every keyed member away from its initial value, each one a
// value the file keeps as it is.
AppSettings changedSettings()
{
	// The key table tests compare these settings with the initial ones row by row. A new key
	// therefore needs a changed member here, or its row fails because both write the same.
	AppSettings s;
	s.showDeviceGain = true;
	s.showDialPad = false;
	s.loggingEnabled = true;
	s.sipTraceMode = SipTraceMode::headers;
	s.sipSummaryEnabled = false;
	s.sipCaptureDefaultContentMode = SipCaptureContentMode::full;
	s.callStatsSamplingEnabled = false;
	s.callStatsJournalMode = CallStatsJournalMode::full;
	// One of the supported steps; another number would be replaced on writing and would not come
	// back equal.
	s.callStatsSamplingInterval = 10;
	s.soundsEnabled = false;
	s.dtmfFeedbackMode = DTMFFeedbackMode::tone;
	s.engineAudioLatency = EngineAudioLatencyProfile::balanced;
	s.engineAudioDriver = EngineAudioDriver::coreaudio;
	s.engineAudioDriverUserConfigured = true;
	s.engineLogLevel = EngineLogLevel::debug;
	SipStackSettings &sip = s.sipSettings;
	sip.allowSelfSigned = true;
	sip.stunServer = "stun.example.org:3478";
	sip.registrationRefreshSeconds = 600;
	sip.useStandardSipPorts = true;
	sip.sipListenPort = 5070;
	// Even, and 4000 plus 2000 stays below 65535, so neither value is adjusted.
	sip.rtpPort = 4000;
	sip.rtpPortRange = 2000;
	sip.maxSimultaneousCalls = 3;
	sip.dnsMode = SipDNSMode::custom;
	// Custom mode needs a server, otherwise the load would turn it back into system.
	sip.dnsServers = "192.0.2.1,192.0.2.2";
	sip.roamingStrategy = SipNetworkRoamingStrategy::netroam;
	s.autoHangEnabled = true;
	s.autoHangSeconds = 90;
	s.audioDevicePrepEnabled = false;
	s.audioDevicePrepDurationMs = 1200;
	s.newOutgoingCallPolicy = NewOutgoingCallPolicy::holdExisting;
	s.doNotDisturb = true;
	s.incomingCallPolicy = IncomingCallPolicy::autoReject;
	s.autoAnswerDelaySeconds = 4;
	s.autoRejectDelaySeconds = 6;
	s.autoAnswerWhileBusy = true;
	// Not ask, which is written as parallel for this key.
	s.autoAnswerWhileBusyPolicy = NewOutgoingCallPolicy::conference;
	s.incomingWhileBusyAlert = IncomingWhileBusyAlert::ringtone;
	s.incomingCallPopupEnabled = false;
	s.askToBecomeDefaultCallHandler = false;
	s.callLinksMayArmSipCapture = true;
	s.updatesAutomaticChecksEnabled = false;
	s.updatesChannel = UpdateChannel::dev;
	s.contactsMode = ContactsMode::internalContacts;
	s.internalContactsPresenceEnabled = true;
	// The marker has to be set as well, or the load would switch USB HID back on.
	s.remoteUSBHIDUserConfigured = true;
	s.remoteUSBHIDEnabled = false;
	s.remoteUSBHIDDiagnosticsEnabled = true;
	s.remoteHeadsetMuteSyncEnabled = true;
	HookSwitchBinding first;
	first.vendorId = 0x1234;
	first.productId = 0x5678;
	first.usagePage = 0xFF00;
	first.usage = 1;
	first.reportId = 2;
	first.byteDiffs = {{3, 0x10}};
	// Starts as a copy and then changes, so both forms are covered: with and without a report id,
	// with and without byte differences, and two triggers. The differences also keep the two from
	// being merged as duplicates.
	HookSwitchBinding second = first;
	second.productId = 0x9ABC;
	second.reportId.reset();
	second.byteDiffs.clear();
	second.trigger = HookSwitchBinding::Trigger::elementValue;
	s.remoteHookSwitchBindings = {first, second};
	return s;
}

// A line with every keyed field away from what a bare section gives.
SipAccount changedLine()
{
	// As with the settings, a new line key needs a changed field here to pass the row check.
	SipAccount a = SipAccount::defaultSingleAccount();
	a.id = "work";
	a.enabled = false;
	a.name = "Work";
	a.outgoingDisplayName = "Ann";
	a.domain = "example.com";
	a.proxyHost = "proxy.example.com";
	// Stated against the host above it, since a host without a mode would give custom.
	a.proxyMode = SipProxyMode::off;
	a.username = "ann";
	a.transport = SipTransport::udp;
	a.requireSRTP = true; // against the transport's default, so it is written
	a.autoRejectIncoming = true;
	a.codecOverrideEnabled = true;
	a.tlsCertificateFingerprint = "AB:CD";
	return a;
}

// What one row writes for `record`, alone in a file.
template <typename Record>
INIFile::Sections rowWrites(const ConfigKey<Record> &row, const Record &record, const std::string &suffix = {})
{
	// Starts from an empty file, so the result holds nothing but this row's output, including any
	// older name it writes. For a line, the suffix is its id, which completes the section name.
	INIFile file;
	row.write({file, std::string(row.section) + suffix, row.key, row.alias}, record);
	return file.sections;
}

// The settings as the table writes them, for readable failures.
std::string settingsText(const AppSettings &s)
{
	// Used beside a comparison of whole objects: a difference in this text shows at once which key
	// is affected.
	INIFile file;
	writeConfigKeys(file, appSettingsConfigKeys(), s);
	return file.serialized();
}

// Takes the file by value, so the caller's stays complete. A key that does not exist, such as the
// empty alias of a row without one, is simply not erased.
INIFile withoutKeys(INIFile ini, const std::string &section, std::initializer_list<std::string_view> keys)
{
	for (auto key : keys)
		ini.sections[section].erase(std::string(key));
	return ini;
}

class AppConfigKeys : public AppConfig {
protected:
	// Saves `s` and one line through a loaded state; returns the file.
	INIFile savedWith(const AppSettings &s, const SipAccount &line)
	{
		// A state that has not loaded refuses to save, and this first load also creates the file.
		EXPECT_TRUE(state->loadConfiguration());
		state->settings.set(s);
		state->accounts.set({line});
		// The selection has to name the new line, because the one chosen at the load is replaced.
		state->selectedAccountId.set(line.id);
		state->saveConfiguration();
		return saved();
	}

	// A new state for every file, so that a missing key cannot be covered by a value from an
	// earlier load.
	std::shared_ptr<AppState> loaded(const INIFile &ini)
	{
		writeFile(ini.serialized());
		auto s = makeState();
		EXPECT_TRUE(s->loadConfiguration());
		return s;
	}
};

// Walks through the table of settings keys, so a new row is tested without touching this test.
// Each row has to write something for the changed settings, the file has to hold it, and the load
// has to depend on it.
TEST_F(AppConfigKeys, EverySettingsKeyIsWrittenAndReadBack)
{
	const AppSettings initial;
	const AppSettings changed = changedSettings();
	const INIFile file = savedWith(changed, changedLine());
	EXPECT_EQ(loaded(file)->settings.get(), changed);

	for (const auto &row : appSettingsConfigKeys()) {
		const std::string section(row.section);
		SCOPED_TRACE("[" + section + "] " + std::string(row.key));
		// The changed settings change what this key writes, and the file holds it.
		const auto writes = rowWrites(row, changed);
		// Fails when changedSettings leaves this key at its initial value, in which case the
		// checks below would prove nothing.
		EXPECT_NE(writes, rowWrites(row, initial));
		for (const auto &[name, keys] : writes)
			for (const auto &[key, value] : keys)
				EXPECT_EQ(file.string(name, key), value) << key;

		// Without the key (and its older name) the settings no longer come back.
		EXPECT_NE(loaded(withoutKeys(file, section, {row.key, row.alias}))->settings.get(), changed);
		// An older name is read when the key itself is missing.
		if (!row.alias.empty()) {
			// Only the key itself is removed, so equality shows that the older name carries the
			// full value.
			EXPECT_EQ(loaded(withoutKeys(file, section, {row.key}))->settings.get(), changed);
		}
	}
}

// The same walk for the keys of a line. They are compared with what a nearly empty section gives,
// as that is what a missing key falls back to.
TEST_F(AppConfigKeys, EveryLineKeyIsWrittenAndReadBack)
{
	const SipAccount changed = changedLine();
	const INIFile file = savedWith(AppSettings{}, changed);
	EXPECT_EQ(loaded(file)->accounts.get(), std::vector<SipAccount>{changed});

	const std::string section = "account." + changed.id;
	// An empty domain is enough for a line, and the current media policy version lets the SRTP
	// requirement follow the transport as in a normal file.
	INIFile bare;
	bare.set(section, "domain", "");
	bare.set("meta", "media_security_policy_version", "2");
	SipAccount fromBare = SipAccount::defaultSingleAccount();
	fromBare.id = changed.id;
	readConfigKeys(bare, lineConfigKeys(), fromBare, changed.id);

	for (const auto &row : lineConfigKeys()) {
		SCOPED_TRACE(section + " " + std::string(row.key));
		const auto writes = rowWrites(row, changed, changed.id);
		EXPECT_NE(writes, rowWrites(row, fromBare, changed.id));
		for (const auto &[name, keys] : writes)
			for (const auto &[key, value] : keys)
				EXPECT_EQ(file.string(name, key), value) << key;
		// Removing the domain takes the whole line away, and the other keys change one field; in
		// both cases the list no longer matches.
		EXPECT_NE(loaded(withoutKeys(file, section, {row.key}))->accounts.get(),
			std::vector<SipAccount>{changed});
	}
}

// Spoils one value at a time in an otherwise complete file. By default the outcome must equal that
// of the same file without the key, so all other values have to come through.
TEST_F(AppConfigKeys, UnreadableValuesFallBackAndLoseNothingElse)
{
	const AppSettings changed = changedSettings();
	const SipAccount line = changedLine();
	const INIFile file = savedWith(changed, line);
	struct Case {
		const char *section;
		const char *key;
		const char *text;
		// Set where the outcome is not that of a missing key: what the load makes
		// of the saved settings or line.
		std::function<void(AppSettings &, SipAccount &)> gives;
		// The start of a log line the load must produce; left empty, nothing is checked.
		std::string logged = {};
		// True only where the bad value makes the whole file count as outdated.
		bool rewritten = false;
	};
	// Where `gives` is null the text is treated like a missing key. The others are values in their
	// own right: on reads as off for the dial pad, an empty STUN server means none, and transport
	// 7 gives TLS.
	const std::vector<Case> cases = {
		{"ui", "show_dialpad", "on", [](AppSettings &s, SipAccount &) { s.showDialPad = false; }},
		{"logging", "sip_trace", "no", nullptr},
		{"logging", "call_stats_mode", "Full", nullptr},
		{"logging", "call_stats_interval", "10s", nullptr},
		{"sip", "rtp_port", "99999999999999999999", nullptr},
		{"sip", "sip_port", "5070.0", nullptr},
		{"sip", "dns_mode", "", nullptr},
		{"sip", "stun", "", [](AppSettings &s, SipAccount &) { s.sipSettings.stunServer = ""; }},
		{"sip", "allow_self_signed", "maybe", nullptr},
		// A key that is present but unreadable keeps the value: its older name is
		// read only when the key is missing.
		{"calls", "audio_device_prep_ms", "-",
			[](AppSettings &s, SipAccount &) {
				// The older name in the same file still says 1200, so a fallback to it would show
				// up as a difference.
				s.audioDevicePrepDurationMs = AppSettings{}.audioDevicePrepDurationMs;
			}},
		{"calls", "auto_answer_while_busy_policy", "ask", nullptr},
		{"engine", "audio_driver", "pulse", nullptr,
			"Migrating implicit legacy audio backend to Rovuzo Audio Bridge; legacy engines remain "
			"selectable rollback options",
			true},
		{"remote", "usb_hid_user_configured", "maybe", nullptr,
			"Remote USB HID enabled by default; previous false value had no explicit user marker"},
		{"remote", "hook_switch_bindings", "[{broken", nullptr,
			"Remote USB HID hook switch bindings parse failed; falling back to legacy keys error="},
		{"account.work", "transport", "tls", nullptr},
		{"account.work", "transport", "7",
			[](AppSettings &, SipAccount &a) { a.transport = SipTransport::tls; }},
		{"account.work", "proxy_mode", "Off", nullptr},
		{"account.work", "display_name", " \t ",
			[](AppSettings &, SipAccount &a) { a.outgoingDisplayName.reset(); }},
	};
	// Each file is loaded onto initial settings, as an import onto a fresh start.
	auto load = [&](const INIFile &ini) {
		writeFile(ini.serialized());
		// The state is reused, and a missing or unreadable key keeps the value in memory. Without
		// this reset the values of the previous file would stand in for the fallback.
		state->settings.set(AppSettings{});
		log->lines.clear();
		EXPECT_TRUE(state->loadConfiguration());
		return std::pair{state->settings.get(), state->accounts.get()};
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string("[") + c.section + "] " + c.key + "=" + c.text);
		// Loads the file without the key to learn the expected outcome instead of listing every
		// fallback by hand.
		auto expected = load(withoutKeys(file, c.section, {c.key}));
		if (c.gives) {
			// Starts again from the saved values, because `gives` describes a change to those and
			// not to the missing-key result.
			expected = {changed, {line}};
			c.gives(expected.first, expected.second[0]);
		}

		INIFile bad = file;
		bad.set(c.section, c.key, c.text);
		// Taken after the reference load, so a write made by that one is not counted here.
		const int writesBefore = storage->writes;
		const auto got = load(bad);
		// Compared as text first for a readable failure; the check below also covers the lines.
		EXPECT_EQ(settingsText(got.first), settingsText(expected.first));
		EXPECT_EQ(got, expected);
		if (!c.logged.empty()) {
			EXPECT_TRUE(std::any_of(log->lines.begin(), log->lines.end(),
				[&](const std::string &l) { return l.starts_with(c.logged); }));
		}
		// A current file keeps the text as it is until the next save.
		EXPECT_EQ(storage->writes > writesBefore, c.rewritten);
		if (!c.rewritten) {
			// The unreadable text is still there for the user to correct, since the load did not
			// replace it.
			EXPECT_EQ(readFile(), bad.serialized());
		}
	}
}

} // namespace
} // namespace rovuzo
