// Importing a config.ini the user picked: the checks, the replacement with a
// dated backup, the reload and the stack set up again as at start.
#include <rovuzo/app/model/app_state.h>
#include <rovuzo/app/settings/config_import.h>
#include <rovuzo/core/config/config_file_security.h>
#include <rovuzo/core/support/numfmt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace rovuzo {

namespace {

// The whole file; throws std::system_error with the reason it could not be read.
std::string readChosenFile(const std::filesystem::path &path)
{
	std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
	if (!file)
		throw std::system_error(errno, std::generic_category(), path.filename().string());
	std::string bytes;
	char chunk[8192];
	std::size_t n = 0;
	while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0)
		bytes.append(chunk, n);
	if (std::ferror(file.get()))
		throw std::system_error(errno ? errno : EIO, std::generic_category(), path.filename().string());
	return bytes;
}

} // namespace

void importConfiguration(AppState &app, const ConfigurationImport &how)
{
	auto log = [&](const std::string &line) {
		if (how.log)
			how.log(line);
	};
	if (!app.calls().get().empty()) {
		app.profileError.set("Cannot import configuration while a call is active");
		return;
	}
	const std::optional<std::filesystem::path> chosen = how.chooseFile ? how.chooseFile() : std::nullopt;
	if (!chosen)
		return;
	const std::string name = chosen->filename().string();

	auto fail = [&](const std::string &domain, std::int64_t code, const std::string &text) {
		app.profileError.set("Failed to import configuration: " + text);
		log("Config import failed domain=" + domain + " code=" + formatInt(code));
	};
	try {
		const std::string bytes = readChosenFile(*chosen);
		if (!configDataHasConfiguredAccount(bytes)) {
			app.profileError.set("That file has no lines to import. Your configuration was not changed.");
			log("Config import refused: no lines in " + name);
			return;
		}
		if (auto backup = ConfigFileSecurity::replaceConfiguration(bytes, app.iniPathText(), how.now()))
			log("Config backup created: " + backup->filename().string());
	} catch (const std::system_error &e) {
		fail(e.code().category().name(), e.code().value(), e.what());
		return;
	} catch (const std::exception &e) {
		fail("unknown", 0, e.what());
		return;
	}
	// Reading the new file back is the last step that can fail; its passwords
	// go to the keyring and leave the file as the load rewrites it.
	if (!app.loadConfiguration()) {
		const std::error_code denied = std::make_error_code(std::errc::permission_denied);
		fail(denied.category().name(), denied.value(), denied.message());
		return;
	}

	log("Config imported from " + name);
	if (CallSounds *sounds = app.callSounds()) {
		sounds->updateIncomingAlertSound();
		sounds->updateRingback();
	}
	app.refreshDevicesSync("config-import");

	const auto lines = app.accounts.get();
	const bool configured = std::any_of(
		lines.begin(), lines.end(), [](const SipAccount &a) { return a.isConfiguredForRegistration(); });
	if (how.engine) {
		app.applyProfile(app.autoProfileSwitchingEnabled() ? std::string("auto") : app.selectedProfileId.get(),
			"config-import");
		if (configured) {
			const std::string reason = "config-import";
			app.restartSipStack(reason);
			app.startSipStack();
			const SipStackSettings &stack = app.setting<&AppSettings::sipSettings>();
			how.engine->setCustomNameservers(stack.dnsMode, stack.dnsServers);
			how.engine->setStunServer(stack.stunServer);
			how.engine->setLogForwardingToUI(!stack.stunServer.empty());
			how.engine->setRtpPortRange(stack.rtpPort, stack.rtpPortRange);
			app.syncAccountsToEngine(reason, true);
			app.applyCodecPreferences(app.effectiveCodecPrefs(app.selectedAccountId.get()));
		}
	}
	// The replaced lines may still be registered: they leave the engine, and
	// the status says no line is configured.
	if (!configured)
		app.syncAccountsToEngine("config-import", true);

	const auto &skipped = app.lastLoadSkippedOpusLines();
	app.showTransientCallStatus(
		configImportSummary(skipped), skipped.empty() ? std::chrono::seconds(4) : std::chrono::seconds(8));
}

} // namespace rovuzo
