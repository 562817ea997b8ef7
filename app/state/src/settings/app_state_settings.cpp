// The settings window's entries: lines switched on and off, added and
// removed, and the saves of the network, logging, audio and diagnostics
// settings.
#include <rovuzo/app/model/app_state.h>
#include <rovuzo/app/network/stun_warning.h>
#include <rovuzo/app/settings/settings_rules.h>
#include <rovuzo/app/windows/main_window_rules.h>
#include <rovuzo/core/diagnostics/diagnostic_emitter.h>

#include <algorithm>

namespace rovuzo {

namespace {

const SipAccount *firstEnabled(const std::vector<SipAccount> &lines)
{
	auto it = std::find_if(lines.begin(), lines.end(), [](const SipAccount &a) { return a.enabled; });
	return it == lines.end() ? nullptr : &*it;
}

// Hands the running engine the DNS, STUN and RTP settings; a STUN warning
// waits for the next call under them.
void applyNetworkSettings(AppState &app, SipEngine &engine, const SipStackSettings &s)
{
	engine.setCustomNameservers(s.dnsMode, s.dnsServers);
	engine.setStunServer(s.stunServer);
	// Engine log lines come to the state only to catch a useless STUN server.
	engine.setLogForwardingToUI(!s.stunServer.empty());
	if (auto events = withoutStunWarning(app.recentTransportEvents.get()))
		app.recentTransportEvents.set(std::move(*events));
	engine.setRtpPortRange(s.rtpPort, s.rtpPortRange);
}

// The audio and diagnostics saves with no call up: a restart when what the
// stack was started with changed, then the stack again with every line, or
// left down when no line registers.
void restartAfterEngineSettingsSave(AppState &app, SipEngine &engine, const std::string &reason)
{
	if (!app.restartSipStack(reason))
		return;
	const std::vector<SipAccount> lines = app.accounts.get();
	if (std::none_of(
		    lines.begin(), lines.end(), [](const SipAccount &l) { return l.isConfiguredForRegistration(); })) {
		app.registrationStatus.set(noLineStatus(lines));
		app.registrationOK.set(false);
		return;
	}
	app.startSipStack();
	applyNetworkSettings(app, engine, app.setting<&AppSettings::sipSettings>());
	app.syncAccountsToEngine(reason, true);
}

} // namespace

void AppState::setAccountEnabled(bool enabled, const std::string &accountId, const std::string &reason)
{
	assertMain();
	auto lines = accounts.get();
	auto it = std::find_if(lines.begin(), lines.end(), [&](const SipAccount &a) { return a.id == accountId; });
	if (it == lines.end())
		return;
	it->enabled = enabled;
	accounts.set(lines);
	log(std::string("Account enabled=") + (enabled ? "1" : "0") + " id=" + accountId + " reason=" + reason);

	const SipAccount *selected = findAccount(selectedAccountId.get(), lines);
	std::optional<std::string> outgoing;
	if (enabled && !(selected && selected->enabled))
		outgoing = accountId;
	else if (!enabled && selectedAccountId.get() == accountId)
		if (const SipAccount *first = firstEnabled(lines))
			outgoing = first->id;
	if (outgoing) {
		selectedAccountId.set(*outgoing);
		outgoingEngineAccId.set(engineAccId(*outgoing));
		updateRegistrationStatus(*outgoing);
	}
	syncPresenceSubscriptions("account-enabled-changed");
	saveConfiguration();
	// A line switched off must stop registering and taking calls now, not
	// at the next save.
	syncAccountsToEngine("account-enabled-changed:" + reason, false);
}

void AppState::addAccount()
{
	assertMain();
	auto lines = accounts.get();
	const SipAccount *editing = findAccount(selectedAccountEditorId.get(), lines);
	const SipAccount tmpl = editing          ? *editing
				: !lines.empty() ? lines.front()
						 : SipAccount::defaultSingleAccount();

	SipAccount line = SipAccount::defaultSingleAccount();
	line.id = Uuid::random().string();
	line.enabled = true;
	line.name = "Account " + std::to_string(lines.size() + 1);
	line.outgoingDisplayName = tmpl.outgoingDisplayName;
	line.domain = tmpl.domain;
	line.proxyMode = tmpl.proxyMode;
	line.proxyHost = tmpl.proxyHost;
	line.transport = tmpl.transport;
	line.username.clear();
	line.password.clear();
	line.requireSRTP = false;
	line.autoRejectIncoming = false;
	line.codecOverrideEnabled = false;
	line.codecPrefs = settings.get().globalCodecPrefs;
	lines.push_back(line);
	accounts.set(lines);
	selectedAccountEditorId.set(line.id);

	const SipAccount *selected = findAccount(selectedAccountId.get(), lines);
	if (!(selected && selected->enabled))
		selectedAccountId.set(line.id);
	log("Account added id=" + line.id);
	saveConfiguration();
}

void AppState::removeAccount()
{
	assertMain();
	auto lines = accounts.get();
	if (lines.size() < 2)
		return;
	const std::string id = selectedAccountEditorId.get();
	auto it = std::find_if(lines.begin(), lines.end(), [&](const SipAccount &a) { return a.id == id; });
	if (it == lines.end())
		return;
	lines.erase(it);
	accounts.set(lines);
	log("Account removed id=" + id);
	selectedAccountEditorId.set(lines.front().id);
	if (selectedAccountId.get() == id) {
		const SipAccount *first = firstEnabled(lines);
		selectedAccountId.set(first ? first->id : lines.front().id);
	}
	saveConfiguration();
	syncAccountsToEngine("remove-account", false);
}

void AppState::saveAndRegisterAccounts()
{
	assertMain();
	// The pane keeps the fields as typed; what is stored loses the blanks a
	// paste leaves around them.
	const auto lines = accounts.get();
	auto trimmed = linesTrimmedForEngine(lines);
	if (trimmed != lines)
		accounts.set(std::move(trimmed));
	saveConfiguration();
	refreshUnsavedPasswords();
	syncAccountsToEngine("settings-save", false);
	reconnect("settings-save", false);
}

void AppState::saveNetworkSettings()
{
	assertMain();
	const std::string reason = "network-settings";
	saveConfiguration();
	setSystemNetworkMonitorRunning(reason);
	exportEngineEnvironment();
	scheduleRouteWatchdog(reason);
	// Ports, TLS and the roaming strategy need a new stack; the DNS, STUN and
	// RTP settings reach the running one.
	restartSipStack(reason);
	startSipStack();
	applyNetworkSettings(*this, engine(), settings.get().sipSettings);
	syncAccountsToEngine(reason, true);
}

void AppState::applyLoggingSettings()
{
	assertMain();
	const bool on = settings.get().loggingEnabled;
	deps_.log->setEnabled(on);
	diagnostics().setDetailedLoggingEnabled(on);
	if (deps_.engine)
		for (const auto &call : calls_.get())
			engine().setAudioDiagnosticTraceDetailed(call.id(), on);
	if (on)
		deps_.audio->observeDeviceGains("logging-enabled");
	else
		deps_.audio->resetDeviceGainTracking();
	saveConfiguration();
}

void AppState::saveAudioSettings()
{
	assertMain();
	const std::string reason = "audio-settings";
	saveConfiguration();
	exportEngineEnvironment();
	if (!calls_.get().empty()) {
		// A driver change made during calls is owed until the last one ends.
		if (isNativeEngine() && engineEnv.lastAudioDriver &&
			*engineEnv.lastAudioDriver != setting<&AppSettings::engineAudioDriver>())
			pendingEngineAudioDriverRestart.reason = reason;
		log("Audio settings saved; SIP restart deferred (active calls present)");
		return;
	}
	restartAfterEngineSettingsSave(*this, engine(), reason);
}

void AppState::saveDiagnosticsSettings()
{
	assertMain();
	saveConfiguration();
	exportEngineEnvironment();
	if (!calls_.get().empty()) {
		log("Diagnostics settings saved; SIP restart deferred (active calls present)");
		return;
	}
	restartAfterEngineSettingsSave(*this, engine(), "diagnostics-settings");
}

void AppState::callStatsSamplingSettingsChanged()
{
	assertMain();
	deps_.audio->callStatsSamplingSettingsChanged();
}

void AppState::callStatsJournalModeChanged()
{
	assertMain();
	deps_.audio->callStatsJournalModeChanged();
}

void AppState::setAudioDevicePrepEnabled(bool enabled, const std::string &reason)
{
	assertMain();
	deps_.audio->setAudioDevicePrepEnabled(enabled, reason);
}

void AppState::setAudioDevicePrepDurationMs(std::int64_t durationMs, const std::string &reason)
{
	assertMain();
	deps_.audio->setAudioDevicePrepDurationMs(durationMs, reason);
}

void AppState::updateIncomingAlertSound()
{
	assertMain();
	deps_.callSounds->updateIncomingAlertSound();
}

void AppState::refreshDevicesSync(const std::string &reason)
{
	assertMain();
	if (deps_.audio)
		deps_.audio->refreshDevicesSync(reason);
}

} // namespace rovuzo
