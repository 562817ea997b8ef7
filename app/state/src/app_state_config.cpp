// Loading config.ini into the application state and writing it back.
#include <rovuzo/app/app_state.h>
#include <rovuzo/app/codec_preferences.h>
#include <rovuzo/core/audio/audio_policies.h>
#include <rovuzo/core/audio/audio_route_processing.h>
#include <rovuzo/core/config/private_files.h>
#include <rovuzo/core/support/text_trim.h>

#include <algorithm>
#include <limits>
#include <set>
#include <system_error>
#include <tuple>

namespace rovuzo {

namespace {

constexpr std::string_view kAccessFailed =
	"Rovuzo could not securely access config.ini. The existing configuration was left unchanged.";
constexpr std::string_view kSaveBlocked =
	"Configuration changes cannot be saved until config.ini is securely accessible.";
constexpr std::string_view kSaveFailed = "Rovuzo could not securely save config.ini.";

std::string flag(bool value)
{
	return value ? "1" : "0";
}

std::string decimal(std::int64_t value)
{
	return std::to_string(value);
}

// Gives nullopt both for a missing key and for text the table does not know, so a caller that
// assigns only on success keeps its present value in either case.
template <typename E>
std::optional<E> readEnum(const INIFile &ini, std::string_view section, std::string_view key, const EnumTable<E> &table)
{
	if (auto text = ini.string(section, key))
		return table.fromRaw(*text);
	return std::nullopt;
}

std::int64_t clampTo(std::int64_t value, std::int64_t lo, std::int64_t hi)
{
	return std::clamp(value, lo, hi);
}

// Snaps to one of three steps: 3 or less, negatives included, gives 2, 4 to 7 gives 5, and 8 or
// more gives 10.
std::int64_t snappedStatsInterval(std::int64_t seconds)
{
	if (seconds < 4)
		return 2;
	if (seconds < 8)
		return 5;
	return 10;
}

// The result is 0 or an even port from 1024 to 65534. Zero and negatives give 0, 80 becomes 1024,
// 70000 becomes 65534, and 4001 loses its lowest bit to become 4000. RTP conventionally takes the
// even port and RTCP the odd one above it.
std::uint32_t rtpPortFrom(std::int64_t value)
{
	if (value <= 0)
		return 0;
	if (value > 65533)
		return 65534;
	if (value < 1024)
		return 1024;
	return static_cast<std::uint32_t>(value & ~std::int64_t{1});
}

// Zero and negatives give 0, which is kept apart from the limits. Other values are held to 60
// through 3600, so 5 becomes 60 and 9000 becomes 3600.
std::uint32_t registrationRefreshFrom(std::int64_t value)
{
	if (value <= 0)
		return 0;
	if (value < 60)
		return 60;
	if (value > 3599)
		return 3600;
	return static_cast<std::uint32_t>(value);
}

// Shrinks the range until port plus range is at most 65535: port 40000 with range 30000 gives
// 25535, and port 65534 leaves room for 1. With port 0 the range is 0 as well.
std::uint32_t normalisedRtpRange(std::uint32_t port, std::uint32_t range)
{
	if (port == 0)
		return 0;
	return std::min<std::uint32_t>(range, port >= 65535 ? 0 : 65535 - port);
}

// Splits on commas and drops empty pieces, so "a,,b," gives "a" and "b". Spaces are kept as part
// of a piece.
std::vector<std::string> splitDroppingEmpty(std::string_view text)
{
	std::vector<std::string> pieces;
	std::size_t start = 0;
	while (start <= text.size()) {
		std::size_t comma = text.find(',', start);
		if (comma == std::string_view::npos)
			comma = text.size();
		if (comma > start)
			pieces.emplace_back(text.substr(start, comma - start));
		// After the last piece comma equals the text size, so this moves start past the end and
		// the loop stops.
		start = comma + 1;
	}
	return pieces;
}

bool startsWith(std::string_view s, std::string_view prefix)
{
	return s.substr(0, prefix.size()) == prefix;
}

// A version that is missing or does not read as an integer counts as old, so a file without the
// meta section is treated as older than each policy.
bool versionBelow(const INIFile &ini, std::string_view key, std::int64_t current)
{
	auto v = ini.integer("meta", key);
	return !v || *v < current;
}

// The error that ends a load or save, as "domain" and "code" for the log.
std::pair<std::string, std::string> currentErrorDomainAndCode()
{
	// Rethrows the exception being handled to sort it by type. Call this only from inside a catch
	// block: with no active exception a bare throw ends the program.
	try {
		throw;
	} catch (const INIFile::InvalidEntry &) {
		return {"INIFile.InvalidEntry", "1"};
	} catch (const FileError &e) {
		return {"FileError", decimal(static_cast<int>(e.code()))};
	} catch (const std::system_error &e) {
		return {e.code().category().name(), decimal(e.code().value())};
	} catch (...) {
		return {"unknown", "0"};
	}
}

// Whether loading must rewrite the file into the current layout.
bool needsRewrite(const INIFile &ini)
{
	if (ini.sections.contains("account"))
		return true;
	// Saving writes no password key, so the rewrite is what takes a password out of the file.
	for (const auto &[name, keys] : ini.sections)
		if (startsWith(name, "account.") && keys.contains("password"))
			return true;
	if (ini.string("calls", "hold_connected_on_new_outgoing_call"))
		return true;
	// One missing or older policy number is enough. A successful save stamps all four with the
	// current values, so the next load does not rewrite for this reason again.
	if (versionBelow(ini, "audio_policy_version", AppState::audioPolicyVersion) ||
		versionBelow(ini, "audio_backend_policy_version", AppState::audioBackendPolicyVersion) ||
		versionBelow(ini, "media_security_policy_version", AppState::mediaSecurityPolicyVersion) ||
		versionBelow(ini, "tls_verification_policy_version", AppState::tlsVerificationPolicyVersion))
		return true;
	// A missing driver and a name outside the driver table are treated alike. The save then stores
	// the driver that readApplicationSettings settled on.
	auto driver = ini.string("engine", "audio_driver");
	if (!driver || !kEngineAudioDrivers.fromRaw(*driver))
		return true;
	for (const auto &[name, keys] : ini.sections) {
		if (!startsWith(name, "profile."))
			continue;
		if (keys.contains("notify_playback"))
			return true;
		// A profile section needs a capability that parses; an absent one and an unreadable one
		// both force the rewrite.
		auto capability = keys.find("route_processing_capability");
		if (capability == keys.end() || !audioRouteAcousticCapabilityFromRaw(capability->second))
			return true;
	}
	return false;
}

} // namespace

// Returns whether the configuration storage is usable, not whether a file existed. The order
// matters: settings come first because loadAccounts needs the global codecs, the outgoing line is
// chosen from the loaded accounts, and a rewrite waits until the profiles are in, since saving
// serialises whatever is in memory.
bool AppState::loadConfiguration()
{
	assertMain();
	std::optional<INIFile> file;
	try {
		file = deps_.configuration->load();
	} catch (...) {
		auto [domain, code] = currentErrorDomainAndCode();
		// With this off saveConfiguration refuses to write, so the values in memory cannot replace
		// a file that could not be read.
		configurationStorageReady_ = false;
		profileError.set(std::string(kAccessFailed));
		log("Secure config load failed domain=" + domain + " code=" + code);
		applyLoggingAndSounds();
		return false;
	}
	if (!file) {
		// With no file yet, the current state is written out as the first one. The flag has to be
		// on for the save to run, and a failed write may turn it off again, which is why it is
		// also the return value.
		configurationStorageReady_ = true;
		saveConfiguration();
		applyLoggingAndSounds();
		return configurationStorageReady_;
	}
	const INIFile &ini = *file;
	configurationStorageReady_ = true;
	const bool rewrite = needsRewrite(ini);

	// Works on a copy that starts from the current settings, so many keys absent from the file
	// keep their present value, and publishes the result in one step.
	AppSettings s = settings.get();
	readApplicationSettings(ini, s);
	settings.set(s);

	// Set when the file has a non-empty password for a line that linePasswords_ reports as
	// unsaved. It rules out the rewrite below, because saveConfiguration builds its INI without
	// passwords and would remove the copy in the file.
	bool filePasswordRefused = false;
	std::vector<std::string> skippedOpus = loadAccounts(ini, s.globalCodecPrefs);
	for (const auto &account : accounts.get()) {
		auto inFile = ini.string("account." + account.id, "password");
		if (inFile && !inFile->empty() && linePasswords_.isUnsaved(account.id))
			filePasswordRefused = true;
	}
	chooseOutgoingAccount(ini);
	loadAudioProfiles(ini);

	if (filePasswordRefused) {
		// The file keeps the password the keyring would not take, so nothing is
		// lost; the next load tries again.
		reportPasswordFailure();
	} else if (rewrite) {
		log("Detected legacy INI keys/sections; rewriting to canonical schema");
		saveConfiguration();
	}

	bool allKept = true;
	// keep() stands on the left of && so that it runs for each account. The other way round, the
	// first failure would stop the remaining passwords from being tried.
	for (const auto &account : accounts.get())
		allKept = linePasswords_.keep(account.password, account.id) && allKept;
	// Backups lose their passwords only after keep() has succeeded for all lines; until then a
	// backup may still be needed as a source.
	if (allKept) {
		try {
			// A backup that cannot be cleaned is passed over and named here.
			for (const auto &[name, reason] : deps_.configuration->removeLinePasswordsFromBackups())
				log("Config backup skipped name=" + name + " reason=" + reason);
		} catch (...) {
			// The backups keep their passwords until a later load succeeds.
		}
	} else if (!filePasswordRefused) {
		// A refused file password was already reported above, so this covers the other failures
		// without reporting twice.
		reportPasswordFailure();
	}

	lastLoadSkippedOpusLines_ = std::move(skippedOpus);
	refreshUnsavedPasswords();
	// Read again instead of returning true, because the rewrite above may have failed and cleared
	// it.
	return configurationStorageReady_;
}

// Serves the load paths that end before readApplicationSettings, which otherwise pushes these same
// two switches itself.
void AppState::applyLoggingAndSounds()
{
	const AppSettings s = settings.get();
	deps_.log->setEnabled(s.loggingEnabled);
	deps_.sounds->setSoundsEnabled(s.soundsEnabled);
}

// Copies the file's values over those already in s. A missing or unreadable key mostly leaves s as
// it was; the exceptions name their own fallback with value_or. Numbers are brought into range
// here, before they are narrowed to the field's type.
void AppState::readApplicationSettings(const INIFile &ini, AppSettings &s)
{
	auto readBool = [&](std::string_view section, std::string_view key, bool &into) {
		if (auto v = ini.boolean(section, key))
			into = *v;
	};

	readBool("ui", "show_device_gain", s.showDeviceGain);
	readBool("ui", "show_dialpad", s.showDialPad);

	readBool("logging", "enabled", s.loggingEnabled);
	// A stored true selects header tracing, but a stored false or a missing key leaves the mode as
	// it was.
	if (ini.boolean("logging", "sip_trace").value_or(false))
		s.sipTraceMode = SipTraceMode::headers;
	readBool("logging", "sip_summary", s.sipSummaryEnabled);
	if (auto v = readEnum(ini, "logging", "sip_capture_default_content", kSipCaptureContentModes))
		s.sipCaptureDefaultContentMode = *v;
	readBool("logging", "call_stats_sampling", s.callStatsSamplingEnabled);
	if (auto v = readEnum(ini, "logging", "call_stats_mode", kCallStatsJournalModes))
		s.callStatsJournalMode = *v;
	if (auto v = ini.integer("logging", "call_stats_interval"))
		s.callStatsSamplingInterval = snappedStatsInterval(*v);

	readBool("sounds", "enabled", s.soundsEnabled);
	if (auto v = readEnum(ini, "sounds", "dtmf_feedback", kDTMFFeedbackModes))
		s.dtmfFeedbackMode = *v;

	if (auto v = readEnum(ini, "engine", "audio_latency", kEngineAudioLatencyProfiles))
		s.engineAudioLatency = *v;
	s.engineAudioDriverUserConfigured = ini.boolean("engine", "audio_driver_user_configured").value_or(false);
	{
		// The policy picks a driver name from the stored text, the user marker and the file's
		// policy version, with 0 standing for a missing version. A result outside the driver table
		// falls back to rovuzoBridge, and the message appears only when a stored name was
		// replaced.
		const auto stored = ini.string("engine", "audio_driver");
		std::set<std::string> supported;
		for (auto driver : kEngineAudioDrivers.cases())
			supported.emplace(rawValue(driver));
		const std::string defaultDriver(rawValue(EngineAudioDriver::rovuzoBridge));
		const std::string resolved = PersistedAudioBackendPolicy::resolvedValue(stored,
			s.engineAudioDriverUserConfigured,
			ini.integer("meta", "audio_backend_policy_version").value_or(0), supported, defaultDriver);
		s.engineAudioDriver = kEngineAudioDrivers.fromRawOr(resolved, EngineAudioDriver::rovuzoBridge);
		if (stored && *stored != resolved)
			log("Migrating implicit legacy audio backend to Rovuzo Audio Bridge; legacy engines remain "
			    "selectable "
			    "rollback options");
	}
	if (auto v = readEnum(ini, "engine", "log_level", kEngineLogLevels))
		s.engineLogLevel = *v;

	// Applied before the rest is read, so the TLS and remote messages that follow already obey the
	// logging switch from the file.
	deps_.log->setEnabled(s.loggingEnabled);
	deps_.sounds->setSoundsEnabled(s.soundsEnabled);

	SipStackSettings &sip = s.sipSettings;
	{
		// A stored permission counts only if the file carries the current TLS policy version. An
		// older file has it turned off, and the rewrite then stamps the new version, so a user who
		// turns it on again keeps it at the next load.
		const bool storedSelfSigned = ini.boolean("sip", "allow_self_signed").value_or(false);
		const bool tlsPolicyCurrent =
			!versionBelow(ini, "tls_verification_policy_version", tlsVerificationPolicyVersion);
		sip.allowSelfSigned = storedSelfSigned && tlsPolicyCurrent;
		if (storedSelfSigned && !tlsPolicyCurrent)
			log("TLS certificates are checked from this version: Allow self-signed TLS turned off once");
	}
	// An empty STUN entry is ignored and the present server stays, whereas an empty dns_servers
	// entry below does replace the list.
	if (auto v = ini.string("sip", "stun"); v && !v->empty())
		sip.stunServer = *v;
	readBool("sip", "use_standard_ports", sip.useStandardSipPorts);
	// The clamp comes before the cast; otherwise -1 would wrap to a huge unsigned port.
	if (auto v = ini.integer("sip", "sip_port"))
		sip.sipListenPort = static_cast<std::uint32_t>(clampTo(*v, 0, 65535));
	if (auto v = ini.integer("sip", "rtp_port"))
		sip.rtpPort = rtpPortFrom(*v);
	if (auto v = ini.integer("sip", "rtp_port_range"))
		sip.rtpPortRange =
			static_cast<std::uint32_t>(clampTo(*v, 0, std::numeric_limits<std::uint32_t>::max()));
	// Runs after both keys and even when neither is present, because the limit depends on the
	// final port. A file with port 65001 and range 1000 ends up with port 65000 and range 535.
	sip.rtpPortRange = normalisedRtpRange(sip.rtpPort, sip.rtpPortRange);
	if (auto v = readEnum(ini, "sip", "dns_mode", kSipDNSModes))
		sip.dnsMode = *v;
	if (auto v = ini.string("sip", "dns_servers"))
		sip.dnsServers = *v;
	if (auto v = readEnum(ini, "sip", "roaming_strategy", kSipNetworkRoamingStrategies))
		sip.roamingStrategy = *v;
	if (auto v = ini.integer("sip", "registration_refresh"))
		sip.registrationRefreshSeconds = registrationRefreshFrom(*v);

	readBool("calls", "auto_hang_enabled", s.autoHangEnabled);
	if (auto v = ini.integer("calls", "auto_hang_seconds"))
		s.autoHangSeconds = std::max<std::int64_t>(*v, 0);
	// The older prewarm_mic key is consulted only when the newer key gives no boolean.
	if (auto v = ini.boolean("calls", "audio_device_prep_enabled"))
		s.audioDevicePrepEnabled = *v;
	else
		readBool("calls", "prewarm_mic", s.audioDevicePrepEnabled);
	{
		// The fallback here tests for the raw text, not the number: an audio_device_prep_ms that
		// is present but not an integer blocks the older key, and the duration in s stays.
		auto ms = ini.integer("calls", "audio_device_prep_ms");
		if (!ini.string("calls", "audio_device_prep_ms"))
			ms = ini.integer("calls", "prewarm_mic_ms");
		if (ms)
			s.audioDevicePrepDurationMs = clampTo(*ms, 0, 10000);
	}
	if (auto v = readEnum(ini, "calls", "new_outgoing_call_policy", kNewOutgoingCallPolicies))
		s.newOutgoingCallPolicy = *v;
	readBool("calls", "do_not_disturb", s.doNotDisturb);
	if (auto v = readEnum(ini, "calls", "incoming_policy", kIncomingCallPolicies))
		s.incomingCallPolicy = *v;
	if (auto v = ini.integer("calls", "auto_answer_delay_seconds"))
		s.autoAnswerDelaySeconds = std::max<std::int64_t>(*v, 0);
	if (auto v = ini.integer("calls", "auto_reject_delay_seconds"))
		s.autoRejectDelaySeconds = std::max<std::int64_t>(*v, 0);
	if (auto v = ini.integer("calls", "max_simultaneous"))
		sip.maxSimultaneousCalls =
			static_cast<std::uint32_t>(clampTo(*v, 0, std::numeric_limits<std::uint32_t>::max()));
	readBool("calls", "auto_answer_while_busy", s.autoAnswerWhileBusy);
	// "ask" is not accepted for this policy, so a file holding it leaves the present value. The
	// writer likewise never stores it.
	if (auto v = readEnum(ini, "calls", "auto_answer_while_busy_policy", kNewOutgoingCallPolicies);
		v && *v != NewOutgoingCallPolicy::ask)
		s.autoAnswerWhileBusyPolicy = *v;
	if (auto v = readEnum(ini, "calls", "incoming_while_busy_alert", kIncomingWhileBusyAlerts))
		s.incomingWhileBusyAlert = *v;
	readBool("calls", "incoming_popup_enabled", s.incomingCallPopupEnabled);
	readBool("calls", "ask_default_url_handler", s.askToBecomeDefaultCallHandler);

	readBool("updates", "auto_check", s.updatesAutomaticChecksEnabled);
	if (auto v = readEnum(ini, "updates", "channel", kUpdateChannels))
		s.updatesChannel = *v;

	if (auto v = readEnum(ini, "contacts", "mode", kContactsModes))
		s.contactsMode = *v;
	readBool("contacts", "internal_presence_enabled", s.internalContactsPresenceEnabled);

	readRemoteSettings(ini, s);

	// loadConfiguration passes this list on to loadAccounts, which checks each line's Opus
	// settings against it.
	s.globalCodecPrefs = loadCodecPreferences(ini, "codecs");
}

// The stored on/off value for USB HID counts only with the marker that the user chose it. Without
// the marker it is switched on whatever the file says.
void AppState::readRemoteSettings(const INIFile &ini, AppSettings &s)
{
	s.remoteUSBHIDUserConfigured = ini.boolean("remote", "usb_hid_user_configured").value_or(false);
	if (s.remoteUSBHIDUserConfigured) {
		if (auto v = ini.boolean("remote", "usb_hid_enabled"))
			s.remoteUSBHIDEnabled = *v;
	} else {
		// Comparing the optional with false is true only for a key that is present and false, so a
		// missing key logs nothing.
		if (ini.boolean("remote", "usb_hid_enabled") == false)
			log("Remote USB HID enabled by default; previous false value had no explicit user marker");
		s.remoteUSBHIDEnabled = true;
	}
	if (auto v = ini.boolean("remote", "usb_hid_diagnostics"))
		s.remoteUSBHIDDiagnosticsEnabled = *v;
	s.remoteHeadsetMuteSyncEnabled = ini.boolean("remote", "headset_mute_sync").value_or(false);

	// On a parse error the bindings in s are left alone, and the legacy keys are tried only if
	// that list is empty.
	if (auto json = ini.string("remote", "hook_switch_bindings")) {
		std::string error;
		if (auto bindings = decodeHookSwitchBindings(*json, error))
			s.remoteHookSwitchBindings = uniqueHookSwitchBindings(*bindings);
		else
			log("Remote USB HID hook switch bindings parse failed; falling back to legacy keys error=" +
				error);
	}
	// Also reached when the JSON was valid but held no bindings, so an empty stored list still
	// lets a legacy binding in.
	if (s.remoteHookSwitchBindings.empty()) {
		if (auto legacy = legacyHookSwitchBinding(ini, "remote"))
			s.remoteHookSwitchBindings = {*legacy};
	}
}

// The order key decides which lines exist and in what sequence; an account section it does not
// list is not loaded. Returns the names of lines whose own Opus settings were set aside, which the
// caller stores for later use.
std::vector<std::string> AppState::loadAccounts(const INIFile &ini, const std::vector<CodecProfile> &globalCodecs)
{
	const bool srtpPolicyCurrent = !versionBelow(ini, "media_security_policy_version", mediaSecurityPolicyVersion);
	std::vector<std::string> skippedOpus;
	std::vector<SipAccount> lines;
	const auto order = ini.string("accounts", "order");
	for (const auto &id : splitDroppingEmpty(order.value_or(""))) {
		const std::string section = "account." + id;
		// A listed id without a domain key is skipped, for instance one whose section is gone. An
		// empty domain value still makes a line.
		const auto domain = ini.string(section, "domain");
		if (!domain)
			continue;
		SipAccount a = SipAccount::defaultSingleAccount();
		a.id = id;
		a.enabled = ini.boolean(section, "enabled").value_or(true);
		a.name = ini.string(section, "name").value_or("Account");
		// Cleared first so the template account's name cannot show through. A display name of only
		// whitespace counts as none.
		a.outgoingDisplayName.reset();
		if (auto display = ini.string(section, "display_name")) {
			auto trimmed = trimWhitespaceAndNewlines(*display);
			if (!trimmed.empty())
				a.outgoingDisplayName = std::string(trimmed);
		}
		a.domain = *domain;
		a.proxyHost = ini.string(section, "proxy").value_or("");
		// Without a usable mode it is inferred from the host: a blank proxy gives auto_, and
		// anything else gives custom.
		if (auto mode = readEnum(ini, section, "proxy_mode", kSipProxyModes))
			a.proxyMode = *mode;
		else
			a.proxyMode = trimWhitespaceAndNewlines(a.proxyHost).empty() ? SipProxyMode::auto_
										     : SipProxyMode::custom;
		a.username = ini.string(section, "username").value_or("");
		a.password = linePasswords_.load(id, ini.string(section, "password"));
		// TLS is the result for a missing transport, a non-integer and a number that maps to no
		// transport.
		a.transport = SipTransport::tls;
		if (auto t = ini.integer(section, "transport"))
			a.transport = sipTransportFromRaw(*t).value_or(SipTransport::tls);
		a.requireSRTP = srtpPolicyCurrent && ini.boolean(section, "require_srtp").value_or(true);
		a.autoRejectIncoming = ini.boolean(section, "auto_reject_incoming").value_or(false);
		a.codecOverrideEnabled = ini.boolean(section, "codec_override").value_or(false);
		a.tlsCertificateFingerprint = ini.string(section, "tls_fingerprint").value_or("");
		// The global Opus settings are applied to the line's codecs even with the override off,
		// but a setting that was dropped is reported only when the override is on and the line's
		// own list matters.
		OpusCheckResult opus = applyGlobalOpusSettings(loadCodecPreferences(ini, "codecs." + id), globalCodecs);
		a.codecPrefs = std::move(opus.codecs);
		if (a.codecOverrideEnabled && opus.setAside) {
			skippedOpus.push_back(a.name);
			log("Config: a line's own Opus bitrate set aside (set in Settings, Codecs)");
		}
		lines.push_back(std::move(a));
	}
	// The published list is never empty after a load: a missing or unusable order yields one
	// default line, so there is always a line to select.
	if (lines.empty())
		lines.push_back(SipAccount::defaultSingleAccount());
	accounts.set(std::move(lines));
	return skippedOpus;
}

// Settles the selection in three steps: the stored id, then the first line if that id is unknown,
// then the first enabled line if the choice is disabled. With lines a and b disabled, c enabled
// and b stored, c is chosen. If all are disabled, the choice stays as it is.
void AppState::chooseOutgoingAccount(const INIFile &ini)
{
	if (auto selected = ini.string("accounts", "selected"))
		selectedAccountId.set(*selected);
	const auto lines = accounts.get();
	auto find = [&](const std::string &id) {
		return std::find_if(lines.begin(), lines.end(), [&](const SipAccount &a) { return a.id == id; });
	};
	if (find(selectedAccountId.get()) == lines.end() && !lines.empty())
		selectedAccountId.set(lines.front().id);
	auto firstEnabled = std::find_if(lines.begin(), lines.end(), [](const SipAccount &a) { return a.enabled; });
	// Looked up again because the step above may just have changed the selection.
	auto current = find(selectedAccountId.get());
	if (firstEnabled != lines.end() && current != lines.end() && !current->enabled)
		selectedAccountId.set(firstEnabled->id);
	selectedAccountEditorId.set(selectedAccountId.get());
}

void AppState::reportPasswordFailure()
{
	std::string text = linePasswords_.lastFailure().value_or("Could not store a line password in the keyring");
	text += "; the password is kept for this session only.";
	// Logged before the text is moved into profileError, after which it can no longer be relied
	// on.
	log(text);
	profileError.set(std::move(text));
}

// Builds a fresh INI from memory instead of editing the loaded one, so keys that no writer sets,
// such as retired ones, are left out. It is more than a file write: writeAccounts also stores and
// forgets keyring passwords on the way.
void AppState::saveConfiguration()
{
	assertMain();
	// Once off, the flag stays off for later saves too; loadConfiguration is what turns it on
	// again.
	if (!configurationStorageReady_) {
		profileError.set(std::string(kSaveBlocked));
		log("Config save blocked: secure storage is unavailable");
		return;
	}
	INIFile ini;
	ini.set("meta", "audio_policy_version", decimal(audioPolicyVersion));
	ini.set("meta", "audio_backend_policy_version", decimal(audioBackendPolicyVersion));
	ini.set("meta", "media_security_policy_version", decimal(mediaSecurityPolicyVersion));
	ini.set("meta", "tls_verification_policy_version", decimal(tlsVerificationPolicyVersion));
	AppSettings s = settings.get();
	// Keeps auto-hang values that apply to this run out of the file. With run values {on, 30} over
	// configured {off, 0}, a save that still finds {on, 30} writes {off, 0}. If the user has since
	// set 45, the pair no longer matches, so 45 is written and the override is dropped. Only the
	// local copy s is changed, not the live settings.
	if (runAutoHang_) {
		if (std::pair{s.autoHangEnabled, s.autoHangSeconds} == runAutoHang_->run)
			std::tie(s.autoHangEnabled, s.autoHangSeconds) = runAutoHang_->configured;
		else
			runAutoHang_.reset(); // the user chose new values since
	}
	writeApplicationSettings(ini, s);
	writeAccounts(ini);
	writeCodecPreferences(ini, s.globalCodecPrefs, "codecs");
	writeAudioProfiles(ini);
	try {
		deps_.configuration->write(ini);
	} catch (const INIFile::InvalidEntry &e) {
		// Nothing was written and the storage is still usable: only this
		// change is refused.
		profileError.set(std::string("Rovuzo could not save config.ini: ") + e.what());
		log(std::string("Config save refused: ") + e.what());
	} catch (...) {
		// Any other failure puts the storage itself in doubt, so further saves are blocked as
		// well. The helper rethrows the current exception and therefore has to be called inside
		// this handler.
		auto [domain, code] = currentErrorDomainAndCode();
		configurationStorageReady_ = false;
		profileError.set(std::string(kSaveFailed));
		log("Secure config save failed domain=" + domain + " code=" + code);
	}
}

// The counterpart of readApplicationSettings: section and key names have to match there. Several
// limits are applied again because a setting may have changed in memory since the load.
void AppState::writeApplicationSettings(INIFile &ini, const AppSettings &s) const
{
	ini.set("ui", "show_device_gain", flag(s.showDeviceGain));
	ini.set("ui", "show_dialpad", flag(s.showDialPad));

	ini.set("logging", "enabled", flag(s.loggingEnabled));
	ini.set("logging", "sip_trace", flag(s.sipTraceMode == SipTraceMode::headers));
	ini.set("logging", "sip_summary", flag(s.sipSummaryEnabled));
	ini.set("logging", "sip_capture_default_content", kSipCaptureContentModes.raw(s.sipCaptureDefaultContentMode));
	ini.set("logging", "call_stats_sampling", flag(s.callStatsSamplingEnabled));
	ini.set("logging", "call_stats_mode", rawValue(s.callStatsJournalMode));
	// Uses the loader's steps, so an interval of 7 in memory is stored as 5 and reads back the
	// same.
	ini.set("logging", "call_stats_interval", decimal(snappedStatsInterval(s.callStatsSamplingInterval)));

	ini.set("sounds", "enabled", flag(s.soundsEnabled));
	ini.set("sounds", "dtmf_feedback", rawValue(s.dtmfFeedbackMode));

	ini.set("engine", "audio_latency", rawValue(s.engineAudioLatency));
	ini.set("engine", "audio_driver", rawValue(s.engineAudioDriver));
	ini.set("engine", "audio_driver_user_configured", flag(s.engineAudioDriverUserConfigured));
	ini.set("engine", "log_level", rawValue(s.engineLogLevel));

	ini.set("updates", "auto_check", flag(s.updatesAutomaticChecksEnabled));
	ini.set("updates", "channel", rawValue(s.updatesChannel));

	ini.set("contacts", "mode", rawValue(s.contactsMode));
	ini.set("contacts", "internal_presence_enabled", flag(s.internalContactsPresenceEnabled));

	ini.set("remote", "usb_hid_user_configured", flag(s.remoteUSBHIDUserConfigured));
	ini.set("remote", "usb_hid_enabled", flag(s.remoteUSBHIDEnabled));
	ini.set("remote", "usb_hid_diagnostics", flag(s.remoteUSBHIDDiagnosticsEnabled));
	ini.set("remote", "headset_mute_sync", flag(s.remoteHeadsetMuteSyncEnabled));
	// With no bindings neither the JSON nor the mirror keys are written. Only the first binding
	// goes into the mirror keys, so the JSON is the sole record of the others.
	if (!s.remoteHookSwitchBindings.empty()) {
		const std::string json = encodeHookSwitchBindings(s.remoteHookSwitchBindings);
		if (!json.empty())
			ini.set("remote", "hook_switch_bindings", json);
		writeHookSwitchBindingMirrorKeys(ini, "remote", s.remoteHookSwitchBindings.front());
	}

	const SipStackSettings &sip = s.sipSettings;
	ini.set("sip", "allow_self_signed", flag(sip.allowSelfSigned));
	ini.set("sip", "stun", sip.stunServer);
	ini.set("sip", "use_standard_ports", flag(sip.useStandardSipPorts));
	ini.set("sip", "sip_port", decimal(sip.sipListenPort));
	ini.set("sip", "rtp_port", decimal(sip.rtpPort));
	// Fitted to the port once more, since either number may have been changed separately after
	// loading.
	ini.set("sip", "rtp_port_range", decimal(normalisedRtpRange(sip.rtpPort, sip.rtpPortRange)));
	ini.set("sip", "dns_mode", rawValue(sip.dnsMode));
	ini.set("sip", "dns_servers", sip.dnsServers);
	ini.set("sip", "roaming_strategy", rawValue(sip.roamingStrategy));
	ini.set("sip", "registration_refresh", decimal(sip.registrationRefreshSeconds));

	// One clamped value feeds both the newer and the older key, so the two cannot disagree in a
	// saved file.
	const std::int64_t prepMs = clampTo(s.audioDevicePrepDurationMs, 0, 10000);
	ini.set("calls", "auto_hang_enabled", flag(s.autoHangEnabled));
	ini.set("calls", "auto_hang_seconds", decimal(std::max<std::int64_t>(s.autoHangSeconds, 0)));
	ini.set("calls", "audio_device_prep_enabled", flag(s.audioDevicePrepEnabled));
	ini.set("calls", "audio_device_prep_ms", decimal(prepMs));
	// The older names are kept in step with the newer ones; the loader turns to them only when the
	// newer keys do not supply a value.
	ini.set("calls", "prewarm_mic", flag(s.audioDevicePrepEnabled));
	ini.set("calls", "prewarm_mic_ms", decimal(prepMs));
	ini.set("calls", "new_outgoing_call_policy", rawValue(s.newOutgoingCallPolicy));
	ini.set("calls", "do_not_disturb", flag(s.doNotDisturb));
	ini.set("calls", "incoming_policy", rawValue(s.incomingCallPolicy));
	ini.set("calls", "auto_answer_delay_seconds", decimal(std::max<std::int64_t>(s.autoAnswerDelaySeconds, 0)));
	ini.set("calls", "auto_reject_delay_seconds", decimal(std::max<std::int64_t>(s.autoRejectDelaySeconds, 0)));
	// Stored under "calls" although the field belongs to the SIP settings; the loader reads it
	// from the same place.
	ini.set("calls", "max_simultaneous", decimal(sip.maxSimultaneousCalls));
	ini.set("calls", "auto_answer_while_busy", flag(s.autoAnswerWhileBusy));
	// "ask" is stored as parallel, because the loader would pass over "ask" and keep whatever
	// value it already had.
	ini.set("calls", "auto_answer_while_busy_policy",
		rawValue(s.autoAnswerWhileBusyPolicy == NewOutgoingCallPolicy::ask ? NewOutgoingCallPolicy::parallel
										   : s.autoAnswerWhileBusyPolicy));
	ini.set("calls", "incoming_while_busy_alert", rawValue(s.incomingWhileBusyAlert));
	ini.set("calls", "incoming_popup_enabled", flag(s.incomingCallPopupEnabled));
	ini.set("calls", "ask_default_url_handler", flag(s.askToBecomeDefaultCallHandler));
}

// Writes the lines and brings the keyring in step with them. The set of ids gathered here later
// tells linePasswords_ which lines still exist.
void AppState::writeAccounts(INIFile &ini)
{
	const auto lines = accounts.get();
	std::string order;
	std::set<std::string> ids;
	for (const auto &a : lines) {
		// The ids are joined with bare commas and split again by splitDroppingEmpty, so an id must
		// not be empty or contain a comma.
		if (!order.empty())
			order += ',';
		order += a.id;
		ids.insert(a.id);
	}
	ini.set("accounts", "order", order);
	ini.set("accounts", "selected", selectedAccountId.get());
	bool refused = false;
	for (const auto &a : lines) {
		const std::string section = "account." + a.id;
		ini.set(section, "enabled", flag(a.enabled));
		ini.set(section, "name", a.name);
		// An unset name is stored as empty text, which the loader turns back into an unset one.
		ini.set(section, "display_name", a.outgoingDisplayName.value_or(""));
		ini.set(section, "domain", a.domain);
		ini.set(section, "proxy", a.proxyHost);
		ini.set(section, "proxy_mode", rawValue(a.proxyMode));
		ini.set(section, "username", a.username);
		// A password the keyring refuses stays in memory for this run; it is
		// never written into the file.
		if (!linePasswords_.keep(a.password, a.id))
			refused = true;
		// Stored as a number, unlike the other enums here, because the loader reads it as an
		// integer.
		ini.set(section, "transport", decimal(rawValue(a.transport)));
		ini.set(section, "require_srtp", flag(a.requireSRTP));
		ini.set(section, "auto_reject_incoming", flag(a.autoRejectIncoming));
		ini.set(section, "codec_override", flag(a.codecOverrideEnabled));
		ini.set(section, "tls_fingerprint", a.tlsCertificateFingerprint);
		// A line's own codecs are written only while its override is on. Saving with it off drops
		// them from the file, and the next load starts without them.
		if (a.codecOverrideEnabled)
			writeCodecPreferences(ini, a.codecPrefs, "codecs." + a.id);
	}
	// Reported once after the loop, however many lines were refused.
	if (refused)
		reportPasswordFailure();
	// Lines outside the current set lose their keyring password. Those returned are the ones that
	// could not be deleted; they are only logged and do not stop the save.
	for (const auto &line : linePasswords_.forget(ids))
		log("Could not delete the keyring password of removed line \"" + line + "\"");
}

} // namespace rovuzo
