// Loading config.ini into the application state and writing it back.
#include <rovuzo/app/accounts/registration_failure_texts.h>
#include <rovuzo/app/codecs/codec_preferences.h>
#include <rovuzo/app/model/app_state.h>
#include <rovuzo/app/settings/config_keys.h>
#include <rovuzo/app/settings/settings_rules.h>
#include <rovuzo/app/windows/main_window_rules.h>
#include <rovuzo/core/audio/audio_route_processing.h>
#include <rovuzo/core/config/private_files.h>
#include <rovuzo/core/support/numfmt.h>

#include <algorithm>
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
constexpr std::string_view kSaveRefused = "Rovuzo could not save config.ini: ";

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
		start = comma + 1;
	}
	return pieces;
}

// The error that ends a load or save, as "domain" and "code" for the log.
std::pair<std::string, std::string> currentErrorDomainAndCode()
{
	try {
		throw;
	} catch (const INIFile::InvalidEntry &) {
		return {"INIFile.InvalidEntry", "1"};
	} catch (const FileError &e) {
		return {"FileError", formatInt(static_cast<int>(e.code()))};
	} catch (const std::system_error &e) {
		return {e.code().category().name(), formatInt(e.code().value())};
	} catch (...) {
		return {"unknown", "0"};
	}
}

// The error that ends a load, as the user reads it (its path and problem).
std::string currentErrorText()
{
	try {
		throw;
	} catch (const std::exception &e) {
		return e.what();
	} catch (...) {
		return "unknown error";
	}
}

// The line ids in order; a damaged file that lost the order keeps the lines
// whose sections could still be read, in name order.
std::vector<std::string> lineIdsOf(const INIFile &ini)
{
	if (auto order = ini.string("accounts", "order"))
		return splitDroppingEmpty(*order);
	std::vector<std::string> ids;
	if (ini.unreadableLines.empty())
		return ids;
	for (const auto &[name, keys] : ini.sections)
		if (name.starts_with("account.") && name.size() > 8 && name.find(',') == std::string::npos)
			ids.push_back(name.substr(8));
	return ids;
}

// Whether loading must rewrite the file into the current layout.
bool needsRewrite(const INIFile &ini)
{
	if (ini.sections.contains("account"))
		return true;
	for (const auto &[name, keys] : ini.sections)
		if (name.starts_with("account.") && keys.contains("password"))
			return true;
	if (ini.string("calls", "hold_connected_on_new_outgoing_call"))
		return true;
	if (metaVersionBelow(ini, "audio_policy_version", AppState::audioPolicyVersion) ||
		metaVersionBelow(ini, "audio_backend_policy_version", AppState::audioBackendPolicyVersion) ||
		metaVersionBelow(ini, "media_security_policy_version", AppState::mediaSecurityPolicyVersion) ||
		metaVersionBelow(ini, "tls_verification_policy_version", AppState::tlsVerificationPolicyVersion))
		return true;
	auto driver = ini.string("engine", "audio_driver");
	if (!driver || !kEngineAudioDrivers.fromRaw(*driver))
		return true;
	for (const auto &[name, keys] : ini.sections) {
		if (!name.starts_with("profile."))
			continue;
		if (keys.contains("notify_playback"))
			return true;
		auto capability = keys.find("route_processing_capability");
		if (capability == keys.end() || !audioRouteAcousticCapabilityFromRaw(capability->second))
			return true;
	}
	return false;
}

} // namespace

bool AppState::loadConfiguration()
{
	assertMain();
	std::optional<INIFile> file;
	try {
		file = deps_.configuration->load();
	} catch (...) {
		auto [domain, code] = currentErrorDomainAndCode();
		configurationStorageReady_ = false;
		reportConfigurationProblem(std::string(kAccessFailed) + " " + currentErrorText());
		log("Secure config load failed domain=" + domain + " code=" + code);
		applyLoggingAndSounds();
		return false;
	}
	if (!file) {
		configurationStorageReady_ = true;
		saveConfiguration();
		applyLoggingAndSounds();
		return configurationStorageReady_;
	}
	const INIFile &ini = *file;
	configurationStorageReady_ = true;
	bool rewrite = needsRewrite(ini);
	if (!ini.unreadableLines.empty()) {
		// The file as it was is kept beside it and stays as it is until the
		// user changes something; when no copy can be kept saves wait.
		configurationStorageReady_ = keepDamagedConfiguration(ini.unreadableLines);
		rewrite = false;
	}

	AppSettings s = settings.get();
	readApplicationSettings(ini, s);
	settings.set(s);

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
	for (const auto &account : accounts.get())
		allKept = linePasswords_.keep(account.password, account.id) && allKept;
	if (allKept) {
		try {
			// A backup that cannot be cleaned is passed over and named here.
			for (const auto &[name, reason] : deps_.configuration->removeLinePasswordsFromBackups())
				log("Config backup skipped name=" + name + " reason=" + reason);
		} catch (...) {
			// The backups keep their passwords until a later load succeeds.
		}
	} else if (!filePasswordRefused) {
		reportPasswordFailure();
	}

	lastLoadSkippedOpusLines_ = std::move(skippedOpus);
	refreshUnsavedPasswords();
	return configurationStorageReady_;
}

void AppState::previewConfiguration()
{
	assertMain();
	if (started_)
		return;
	std::optional<INIFile> file;
	try {
		file = deps_.configuration->load();
	} catch (...) {
		return; // start() reports it
	}
	if (!file || !file->unreadableLines.empty())
		return;
	const INIFile &ini = *file;

	// The notes of unknown or refused values are start()'s to log.
	AppSettings s = settings.get();
	(void)readConfigKeys(ini, appSettingsConfigKeys(), s);
	normaliseRtpPortRange(s.sipSettings);
	s.globalCodecPrefs = loadCodecPreferences(ini, "codecs");
	settings.set(s);

	std::vector<SipAccount> lines;
	for (const auto &id : lineIdsOf(ini)) {
		const std::string section = "account." + id;
		if (!ini.string(section, "domain"))
			continue;
		SipAccount a = SipAccount::defaultSingleAccount();
		a.id = id;
		(void)readConfigKeys(ini, lineConfigKeys(), a, id);
		a.codecPrefs =
			applyGlobalOpusSettings(loadCodecPreferences(ini, "codecs." + id), s.globalCodecPrefs).codecs;
		lines.push_back(std::move(a));
	}
	if (lines.empty())
		lines.push_back(SipAccount::defaultSingleAccount());
	accounts.set(std::move(lines));
	chooseOutgoingAccount(ini);
}

bool AppState::keepDamagedConfiguration(const std::vector<std::size_t> &unreadableLines)
{
	const std::string count = formatInt(static_cast<std::int64_t>(unreadableLines.size()));
	const std::string first = formatInt(static_cast<std::int64_t>(unreadableLines.front()));
	const std::string left = unreadableLines.size() == 1
					 ? "1 line was left out (line " + first + ")"
					 : count + " lines were left out (the first is line " + first + ")";
	try {
		const std::string copy = deps_.configuration->keepDamagedCopy();
		log("Config damaged lines=" + count + " first_line=" + first + " kept=" + copy);
		reportConfigurationProblem("config.ini could not be read in full: " + left +
					   ". Rovuzo started with the rest and kept the file as it was as " + copy +
					   ".");
		return true;
	} catch (...) {
		auto [domain, code] = currentErrorDomainAndCode();
		log("Config damaged lines=" + count + " first_line=" + first + " copy failed domain=" + domain +
			" code=" + code);
		reportConfigurationProblem(
			"config.ini could not be read in full: " + left + ", and no copy of it could be kept (" +
			currentErrorText() +
			"). The file was left unchanged; changes cannot be saved until it is mended.");
		return false;
	}
}

void AppState::reportConfigurationProblem(std::string text)
{
	if (!loadingAtStart_) {
		profileError.set(std::move(text));
		return;
	}
	if (!startupNoticesGiven_.insert(text).second)
		return;
	auto notices = startupNotices.get();
	notices.push_back(std::move(text));
	startupNotices.set(std::move(notices));
}

void AppState::dismissStartupNotices()
{
	assertMain();
	startupNotices.set({});
}

void AppState::applyLoggingAndSounds()
{
	const AppSettings s = settings.get();
	deps_.log->setEnabled(s.loggingEnabled);
	deps_.sounds->setSoundsEnabled(s.soundsEnabled);
}

void AppState::readApplicationSettings(const INIFile &ini, AppSettings &s)
{
	const std::vector<std::string> notes = readConfigKeys(ini, appSettingsConfigKeys(), s);
	unreadableHookSwitchBindingsText_ = unreadableHookSwitchBindingsText(ini);
	normaliseRtpPortRange(s.sipSettings);
	s.globalCodecPrefs = loadCodecPreferences(ini, "codecs");
	deps_.log->setEnabled(s.loggingEnabled);
	deps_.sounds->setSoundsEnabled(s.soundsEnabled);
	for (const auto &line : notes)
		log(line);
}

std::vector<std::string> AppState::loadAccounts(const INIFile &ini, const std::vector<CodecProfile> &globalCodecs)
{
	std::vector<std::string> skippedOpus;
	std::vector<SipAccount> lines;
	for (const auto &id : lineIdsOf(ini)) {
		const std::string section = "account." + id;
		if (!ini.string(section, "domain"))
			continue;
		SipAccount a = SipAccount::defaultSingleAccount();
		a.id = id;
		for (const auto &line : readConfigKeys(ini, lineConfigKeys(), a, id))
			log(line);
		a.password = linePasswords_.load(id, ini.string(section, "password"));
		if (auto why = linePasswords_.readError(id)) {
			log("Could not read the password of line \"" + id + "\" from the keyring: " + *why);
			if (loadingAtStart_)
				reportConfigurationProblem(keyringReadFailureWords(a, *why) + ".");
		}
		OpusCheckResult opus = applyGlobalOpusSettings(loadCodecPreferences(ini, "codecs." + id), globalCodecs);
		a.codecPrefs = std::move(opus.codecs);
		if (a.codecOverrideEnabled && opus.setAside) {
			skippedOpus.push_back(a.name);
			log("Config: a line's own Opus bitrate set aside (set in Settings, Codecs)");
		}
		lines.push_back(std::move(a));
	}
	if (lines.empty())
		lines.push_back(SipAccount::defaultSingleAccount());
	accounts.set(std::move(lines));
	return skippedOpus;
}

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
	auto current = find(selectedAccountId.get());
	if (firstEnabled != lines.end() && current != lines.end() && !current->enabled)
		selectedAccountId.set(firstEnabled->id);
	selectedAccountEditorId.set(selectedAccountId.get());
}

void AppState::reportPasswordFailure()
{
	std::string reason = linePasswords_.lastFailure().value_or("Could not store a line password in the keyring");
	if (reason != reportedPasswordFailure_) {
		log(reason + "; the password stays in config.ini.");
		reportedPasswordFailure_ = reason;
	}
	// The window says it once a run; the Settings window reads
	// unsavedPasswordLineIds.
	if (!passwordNoticeShown_) {
		passwordNoticeShown_ = true;
		reportConfigurationProblem(passwordStorageNotice() + " (" + reason + ")");
	}
}

bool isConfigurationSaveFailure(std::string_view error)
{
	return error == kSaveBlocked || error == kSaveFailed || error.starts_with(kSaveRefused);
}

void AppState::saveConfiguration()
{
	assertMain();
	if (!configurationStorageReady_) {
		profileError.set(std::string(kSaveBlocked));
		log("Config save blocked: secure storage is unavailable");
		return;
	}
	INIFile ini;
	ini.set("meta", "audio_policy_version", formatInt(audioPolicyVersion));
	ini.set("meta", "audio_backend_policy_version", formatInt(audioBackendPolicyVersion));
	ini.set("meta", "media_security_policy_version", formatInt(mediaSecurityPolicyVersion));
	ini.set("meta", "tls_verification_policy_version", formatInt(tlsVerificationPolicyVersion));
	AppSettings s = settings.get();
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
	bool written = false;
	try {
		deps_.configuration->write(ini);
		written = true;
	} catch (const INIFile::InvalidEntry &e) {
		// Nothing was written and the storage is still usable: only this
		// change is refused.
		profileError.set(std::string(kSaveRefused) + e.what());
		log(std::string("Config save refused: ") + e.what());
	} catch (...) {
		auto [domain, code] = currentErrorDomainAndCode();
		configurationStorageReady_ = false;
		profileError.set(std::string(kSaveFailed));
		log("Secure config save failed domain=" + domain + " code=" + code);
	}
	if (!written)
		return;
	// A failure shown before is over once a save went through.
	if (const auto shown = profileError.get(); shown && isConfigurationSaveFailure(*shown))
		profileError.set(std::nullopt);
	// Only once the file no longer names a removed line does its password
	// leave the keyring, so a failed save loses nothing.
	std::set<std::string> ids;
	for (const auto &a : accounts.get())
		ids.insert(a.id);
	for (const auto &line : linePasswords_.forget(ids))
		log("Could not delete the keyring password of removed line \"" + line + "\"");
	refreshUnsavedPasswords();
}

void AppState::writeApplicationSettings(INIFile &ini, const AppSettings &s) const
{
	AppSettings written = s;
	normaliseRtpPortRange(written.sipSettings);
	writeConfigKeys(ini, appSettingsConfigKeys(), written);
	// Nothing of an unreadable list is lost: it stays until the user changes
	// the bindings (the mirror keys may have given one of them meanwhile).
	if (unreadableHookSwitchBindingsText_)
		ini.set("remote", "hook_switch_bindings", *unreadableHookSwitchBindingsText_);
}

void AppState::writeAccounts(INIFile &ini)
{
	const auto lines = accounts.get();
	std::string order;
	for (const auto &a : lines) {
		if (!order.empty())
			order += ',';
		order += a.id;
	}
	ini.set("accounts", "order", order);
	ini.set("accounts", "selected", selectedAccountId.get());
	bool refused = false;
	for (const auto &a : lines) {
		writeConfigKeys(ini, lineConfigKeys(), a, a.id);
		// A registered line's changed password waits for the registrar: the
		// keyring keeps the earlier one until the change is committed.
		const auto stored = linePasswords_.storedPassword(a.id);
		const bool awaitRegistrar =
			engineAccId(a.id) && stored && !stored->empty() && !a.password.empty() && *stored != a.password;
		if (awaitRegistrar)
			passwordsAwaitingRegistrar_.insert_or_assign(a.id, a.password);
		else
			passwordsAwaitingRegistrar_.erase(a.id);
		// A password the keyring refuses stays in the file (0600) until the
		// keyring takes it; one the keyring took never goes back into it.
		if (!awaitRegistrar && !linePasswords_.keep(a.password, a.id)) {
			refused = true;
			if (!a.password.empty())
				ini.set("account." + a.id, "password", a.password);
		}
		if (a.codecOverrideEnabled)
			writeCodecPreferences(ini, a.codecPrefs, "codecs." + a.id);
	}
	if (refused)
		reportPasswordFailure();
	refreshUnsavedPasswords();
}

} // namespace rovuzo
