// The application state: the one observable object the windows read and the
// operations they call. Plain C++, main thread only; created as a shared_ptr.
#pragma once

#include <rovuzo/app/app_neighbours.h>
#include <rovuzo/app/audio_hardware.h>
#include <rovuzo/app/audio_profile.h>
#include <rovuzo/app/settings_values.h>
#include <rovuzo/core/audio/sound_device.h>
#include <rovuzo/core/config/ini_file.h>
#include <rovuzo/core/config/line_password_store.h>
#include <rovuzo/core/diagnostics/sip_trace_frame.h>
#include <rovuzo/core/engine/call_model.h>
#include <rovuzo/core/engine/sip_account.h>
#include <rovuzo/core/engine/stack_settings.h>
#include <rovuzo/core/support/dispatch.h>
#include <rovuzo/core/support/observable.h>
#include <rovuzo/hid/hook_switch_binding.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rovuzo {

// The application settings kept in config.ini outside the line sections.
struct AppSettings {
	// ui
	bool showDeviceGain = false;
	bool showDialPad = true;
	// logging
	bool loggingEnabled = false;
	SipTraceMode sipTraceMode = SipTraceMode::off;
	bool sipSummaryEnabled = true;
	SipCaptureContentMode sipCaptureDefaultContentMode = SipCaptureContentMode::headers;
	bool callStatsSamplingEnabled = true;
	CallStatsJournalMode callStatsJournalMode = CallStatsJournalMode::summary;
	std::int64_t callStatsSamplingInterval = 5; // seconds: 2, 5 or 10
	// sounds
	bool soundsEnabled = true;
	DTMFFeedbackMode dtmfFeedbackMode = DTMFFeedbackMode::mask;
	// engine
	EngineAudioLatencyProfile engineAudioLatency = EngineAudioLatencyProfile::default_;
	EngineAudioDriver engineAudioDriver = EngineAudioDriver::rovuzoBridge;
	bool engineAudioDriverUserConfigured = false;
	EngineLogLevel engineLogLevel = EngineLogLevel::info;
	// sip
	SipStackSettings sipSettings;
	// calls
	bool autoHangEnabled = false;
	std::int64_t autoHangSeconds = 35;
	bool audioDevicePrepEnabled = true;
	std::int64_t audioDevicePrepDurationMs = 3500;
	NewOutgoingCallPolicy newOutgoingCallPolicy = NewOutgoingCallPolicy::ask;
	bool doNotDisturb = false;
	IncomingCallPolicy incomingCallPolicy = IncomingCallPolicy::manual;
	std::int64_t autoAnswerDelaySeconds = 0;
	std::int64_t autoRejectDelaySeconds = 0;
	bool autoAnswerWhileBusy = false;
	NewOutgoingCallPolicy autoAnswerWhileBusyPolicy = NewOutgoingCallPolicy::parallel;
	IncomingWhileBusyAlert incomingWhileBusyAlert = IncomingWhileBusyAlert::callWaiting;
	bool incomingCallPopupEnabled = true;
	bool askToBecomeDefaultCallHandler = true;
	// updates
	bool updatesAutomaticChecksEnabled = true;
	UpdateChannel updatesChannel = UpdateChannel::beta;
	// contacts
	ContactsMode contactsMode = ContactsMode::all;
	bool internalContactsPresenceEnabled = false;
	// remote (headset control)
	bool remoteUSBHIDUserConfigured = false;
	bool remoteUSBHIDEnabled = true;
	bool remoteUSBHIDDiagnosticsEnabled = false;
	bool remoteHeadsetMuteSyncEnabled = false;
	std::vector<HookSwitchBinding> remoteHookSwitchBindings;
	// codecs
	std::vector<CodecProfile> globalCodecPrefs = CodecProfile::defaults();

	bool operator==(const AppSettings &) const = default;
};

class AppState : public std::enable_shared_from_this<AppState> {
public:
	// The versions written into section "meta".
	static constexpr std::int64_t audioPolicyVersion = 2;
	static constexpr std::int64_t audioBackendPolicyVersion = 1;
	static constexpr std::int64_t mediaSecurityPolicyVersion = 2;
	static constexpr std::int64_t tlsVerificationPolicyVersion = 1;

	struct Dependencies {
		std::shared_ptr<MainQueue> main;
		std::shared_ptr<LinePasswordStore> passwordStore;
		std::shared_ptr<ConfigurationStorage> configuration;
		std::shared_ptr<TextLog> log;
		std::shared_ptr<SoundSwitch> sounds;
		std::shared_ptr<const AudioHardware> audioHardware;
	};

	// Sets every property to its initial value; starts nothing.
	static std::shared_ptr<AppState> create(Dependencies deps);

	AppState(const AppState &) = delete;
	AppState &operator=(const AppState &) = delete;

	// Settings that mirror config.ini.
	Published<AppSettings> settings;
	Published<std::vector<SipAccount>> accounts{std::vector<SipAccount>{SipAccount::defaultSingleAccount()}};
	Published<std::string> selectedAccountId{std::string("default")};
	Published<std::string> selectedAccountEditorId{std::string("default")};
	// The error line of the main window.
	Published<std::optional<std::string>> profileError;

	// Audio profiles.
	Published<std::vector<AudioProfile>> audioProfiles;
	Published<std::string> selectedProfileId{std::string("auto")};
	Published<std::vector<SoundDevice>> captureDevices;
	Published<std::vector<SoundDevice>> playbackDevices;
	bool autoProfileSwitchingEnabled() const { return autoProfileSwitchingEnabled_.get(); }
	// Turning the switch on clears the user's pinned profile.
	void setAutoProfileSwitchingEnabled(bool enabled);
	const Published<bool> &autoProfileSwitching() const { return autoProfileSwitchingEnabled_; }
	const std::optional<std::string> &userPinnedProfileId() const { return userPinnedProfileId_; }

	// Reads config.ini into the properties (migrating old files once) and hands
	// the line passwords to the keyring. False when config.ini could not be read
	// securely or the rewrite it needed failed.
	bool loadConfiguration();
	// Rewrites the whole of config.ini from the properties; refused (with the
	// reason in profileError) while secure storage is unavailable.
	void saveConfiguration();

	bool configurationStorageReady() const { return configurationStorageReady_; }
	const std::vector<std::string> &lastLoadSkippedOpusLines() const { return lastLoadSkippedOpusLines_; }
	LinePasswordKeeper &linePasswords() { return linePasswords_; }

	void loadAudioProfiles(const INIFile &ini);
	void writeAudioProfiles(INIFile &ini) const;

private:
	explicit AppState(Dependencies deps);

	void assertMain() const;
	void log(std::string_view line) const;
	void applyLoggingAndSounds();
	void readApplicationSettings(const INIFile &ini, AppSettings &s);
	void readRemoteSettings(const INIFile &ini, AppSettings &s);
	std::vector<std::string> loadAccounts(const INIFile &ini, const std::vector<CodecProfile> &globalCodecs);
	void chooseOutgoingAccount(const INIFile &ini);
	void writeApplicationSettings(INIFile &ini, const AppSettings &s) const;
	void writeAccounts(INIFile &ini);
	void reportPasswordFailure();

	Dependencies deps_;
	LinePasswordKeeper linePasswords_;
	Published<bool> autoProfileSwitchingEnabled_{false};
	std::optional<std::string> userPinnedProfileId_;
	bool configurationStorageReady_ = false;
	std::vector<std::string> lastLoadSkippedOpusLines_;
};

} // namespace rovuzo
