// The engine's tuning variables and the codec part of them.
#include <rovuzo/app/model/app_state.h>
#include <rovuzo/app/network/stun_warning.h>

#include <algorithm>

namespace rovuzo {

namespace {

std::string flag(bool b)
{
	return b ? "1" : "0";
}

} // namespace

// Takes the bitrate and CBR flag from the Opus entry with the highest priority. The sort is
// stable, so among equal priorities the earlier entry wins: with 5, 9, 9 it is the first 9.
// Without an Opus entry both values are empty, and the export then unsets their variables.
std::pair<std::optional<std::int64_t>, std::optional<bool>> opusCodecEnvParameters(
	const std::vector<CodecProfile> &codecs)
{
	std::vector<CodecProfile> opus;
	for (const auto &c : codecs)
		if (c.isOpus())
			opus.push_back(c);
	if (opus.empty())
		return {std::nullopt, std::nullopt};
	std::stable_sort(opus.begin(), opus.end(),
		[](const CodecProfile &a, const CodecProfile &b) { return a.priority > b.priority; });
	return {opus.front().maxBitrate, opus.front().cbr};
}

// Rebuilds engineEnv.codec from the settings and the lines, and returns whether it differs from
// what was there. Only the stored state changes; the variables follow when exportEngineEnvironment
// runs afterwards.
bool AppState::refreshEngineCodecEnv()
{
	const AppSettings s = settings.get();
	std::vector<CodecProfile> all;
	for (const auto &account : accounts.get()) {
		// Each line counts with the list it really uses: its own when the override is on,
		// otherwise the global one.
		const auto &list = account.codecOverrideEnabled ? account.codecPrefs : s.globalCodecPrefs;
		all.insert(all.end(), list.begin(), list.end());
	}
	EngineCodecEnv next;
	// One enabled codec with two channels on one line is enough to lift forced mono. With no
	// codecs at all the test holds and mono is forced.
	next.forceMono =
		std::all_of(all.begin(), all.end(), [](const CodecProfile &c) { return !c.enabled || c.channels < 2; });
	next.opusStereo = false;
	// The bitrate and CBR flag come from the global list alone; a line's own list has no say in
	// them.
	std::tie(next.opusBitrate, next.opusCbr) = opusCodecEnvParameters(s.globalCodecPrefs);
	const bool changed = next != engineEnv.codec;
	engineEnv.codec = next;
	return changed;
}

// Turns the settings and engineEnv into the engine's variables. Where externalOverrides_ marks a
// value as given from outside, its variable is neither set nor unset, so that value survives every
// export.
void AppState::exportEngineEnvironment()
{
	EngineEnvironment &env = *engineEnvironment_;
	const AppSettings s = settings.get();
	const ExternalEngineOverrides &o = externalOverrides_;
	const EngineEnvironmentState &e = engineEnv;
	// An empty value removes the variable instead of skipping it, so nothing from an earlier
	// export lingers.
	auto put = [&](const char *name, std::optional<std::string> value) {
		if (value)
			env.set(name, *value);
		else
			env.unset(name);
	};
	const std::uint32_t refresh = s.sipSettings.registrationRefreshSeconds;
	// Zero is passed on as zero; other values are held between 60 and 3600, so 30 becomes 60 and
	// 7200 becomes 3600.
	put("ROVUZO_ENGINE_REGINT", std::to_string(refresh == 0 ? 0u : std::clamp<std::uint32_t>(refresh, 60, 3600)));
	const bool netroam = s.sipSettings.roamingStrategy == SipNetworkRoamingStrategy::netroam;
	if (!o.netroam)
		put("ROVUZO_ENGINE_NETROAM", netroam ? std::optional<std::string>("1") : std::nullopt);
	if (!o.netroamInterval)
		put("ROVUZO_ENGINE_NETROAM_INTERVAL", netroam ? std::optional<std::string>("60") : std::nullopt);
	if (!o.audioDriver)
		put("ROVUZO_ENGINE_AUDIO_DRIVER", std::string(rawValue(s.engineAudioDriver)));
	put("ROVUZO_ENGINE_AUDIO_LATENCY", std::string(rawValue(s.engineAudioLatency)));
	// Either source can force mono by itself, the codec lists or the echo canceller state.
	put("ROVUZO_ENGINE_FORCE_MONO", flag(e.codec.forceMono || e.aecForceMono));
	put("ROVUZO_ENGINE_AEC_DELAY_AGNOSTIC", flag(e.aecAdaptive));
	// A missing, zero or negative delay is written as 0.
	put("ROVUZO_ENGINE_AEC_DELAY_MS",
		std::to_string(e.aecDelayMs && *e.aecDelayMs >= 1 ? *e.aecDelayMs : std::int64_t{0}));
	put("ROVUZO_ENGINE_OPUS_STEREO", flag(e.codec.opusStereo));
	put("ROVUZO_ENGINE_OPUS_SPROP_STEREO", flag(e.codec.opusStereo));
	put("ROVUZO_ENGINE_OPUS_BITRATE",
		e.codec.opusBitrate ? std::optional<std::string>(std::to_string(*e.codec.opusBitrate)) : std::nullopt);
	put("ROVUZO_ENGINE_OPUS_CBR",
		e.codec.opusCbr ? std::optional<std::string>(flag(*e.codec.opusCbr)) : std::nullopt);
	put("ROVUZO_ENGINE_AEC_EXTENDED", flag(e.aecExtended));
	if (!o.aecEcho)
		put("ROVUZO_ENGINE_AEC_ECHO", flag(e.aecEcho));
	if (!o.aecNoiseSuppression) {
		put("ROVUZO_ENGINE_AEC_NS", flag(e.aecNoiseSuppression));
		put("ROVUZO_ENGINE_AEC_NS_LEVEL",
			e.aecNoiseSuppression ? std::optional<std::string>(e.aecNoiseSuppressionLevel) : std::nullopt);
	}
	if (!o.aecMetrics) {
		put("ROVUZO_ENGINE_AEC_METRICS", flag(s.loggingEnabled));
		std::optional<std::string> interval;
		if (s.loggingEnabled) {
			// With logging on, the interval is 5000 unless call statistics sampling is on too.
			// Then a sampling interval of 3 gives 2000, 5 gives 5000 and 8 or more gives 10000.
			// With logging off the variable is unset.
			std::int64_t ms = 5000;
			if (s.callStatsSamplingEnabled)
				ms = s.callStatsSamplingInterval < 4   ? 2000
				     : s.callStatsSamplingInterval < 8 ? 5000
								       : 10000;
			interval = std::to_string(ms);
		}
		put("ROVUZO_ENGINE_AEC_METRICS_INTERVAL_MS", interval);
	}
	if (!o.logLevel)
		put("ROVUZO_ENGINE_LOG_LEVEL", std::string(rawValue(s.engineLogLevel)));
	// The trace needs both logging and the headers mode; otherwise the variable is removed, while
	// the summary below is set to "0".
	if (!o.sipTrace)
		put("ROVUZO_ENGINE_SIP_TRACE", s.loggingEnabled && s.sipTraceMode == SipTraceMode::headers
						       ? std::optional<std::string>("1")
						       : std::nullopt);
	if (!o.sipSummary)
		put("ROVUZO_ENGINE_SIP_SUMMARY", s.loggingEnabled ? flag(s.sipSummaryEnabled) : "0");
}

} // namespace rovuzo

namespace rovuzo {

bool AppState::isNativeEngine() const
{
	const std::string type = typeid(engine()).name();
	return type.find("Engine") != std::string::npos || type.find("engine") != std::string::npos;
}

std::string AppState::sipListenDescription() const
{
	// The settings of the last successful start come before the current ones, which may have been
	// edited since.
	const SipStackSettings s = lastSipStackStartSettings.value_or(settings.get().sipSettings);
	if (s.sipListenPort != 0)
		return std::to_string(s.sipListenPort);
	return s.useStandardSipPorts ? "5060" : "auto";
}

void AppState::queueAudioProfileRequest(const std::string &profileId, AudioProfileSelectionIntent intent)
{
	// A waiting request made by the user is not displaced by an automatic one. In every other
	// combination the newer request replaces the older.
	if (pendingAudioProfileRequest &&
		pendingAudioProfileRequest->intent == AudioProfileSelectionIntent::explicitUser &&
		intent == AudioProfileSelectionIntent::automatic)
		return;
	pendingAudioProfileRequest = PendingAudioProfileRequest{profileId, intent};
}

// Starts the engine on the main thread, and does nothing if it already runs. The codec state must
// be refreshed before the export, and the export must come before the start, so that the engine
// starts with variables matching the current settings.
void AppState::startSipStack()
{
	assertMain();
	SipEngine &e = engine();
	if (e.isStarted())
		return;
	const bool native = isNativeEngine();
	if (native) {
		refreshEngineCodecEnv();
		engineEnv.lastGlobalCodecPrefs = settings.get().globalCodecPrefs;
	}
	exportEngineEnvironment();
	const AppSettings settingsNow = settings.get();
	const SipStackSettings &s = settingsNow.sipSettings;
	// A STUN warning from an earlier run says nothing about this one, so it is removed before the
	// engine starts.
	if (auto events = withoutStunWarning(recentTransportEvents.get()))
		recentTransportEvents.set(std::move(*events));
	e.setLogForwardingToUI(!s.stunServer.empty());
	e.start(s.allowSelfSigned, s.stunServer, s.rtpPort, s.rtpPortRange, s.sipListenPort, s.useStandardSipPorts,
		s.dnsMode, s.dnsServers, s.maxSimultaneousCalls, std::nullopt, std::nullopt);
	log("SIP start settings: sip_listen=" + sipListenDescription() +
		" standard_ports=" + (s.useStandardSipPorts ? "true" : "false") +
		" rtp_port=" + std::to_string(s.rtpPort) + " rtp_range=" + std::to_string(s.rtpPortRange) +
		" max_calls=" + std::to_string(s.maxSimultaneousCalls) + " stun=" + s.stunServer + " dns_mode=" +
		(s.dnsMode == SipDNSMode::custom ? "custom" : "system") + " dns_servers=" + s.dnsServers +
		" roaming=" + (s.roamingStrategy == SipNetworkRoamingStrategy::netroam ? "netroam" : "system") +
		" audio_driver=" + std::string(rawValue(deps_.audio->effectiveAudioDriver())) +
		" audio_driver_source=" + (externalOverrides_.audioDriver ? "environment" : "settings") +
		" audio_latency=" + std::string(rawValue(settingsNow.engineAudioLatency)) +
		" log_level=" + std::string(rawValue(settingsNow.engineLogLevel)) +
		" sip_trace=" + (settingsNow.sipTraceMode == SipTraceMode::headers ? "headers" : "off"));
	// What the engine was started with is recorded only once it reports itself started. After a
	// failed start the earlier record stays.
	if (e.isStarted()) {
		lastSipStackStartSettings = s;
		if (native) {
			EngineEnvironmentState &v = engineEnv;
			v.lastAudioDriver = settingsNow.engineAudioDriver;
			v.lastAudioLatency = settingsNow.engineAudioLatency;
			v.lastLogLevel = settingsNow.engineLogLevel;
			v.lastSipTraceMode = settingsNow.sipTraceMode;
			v.lastSipSummaryEnabled = settingsNow.sipSummaryEnabled;
			v.lastCodec = v.codec;
			v.lastAecExtended = v.aecExtended;
			v.lastAecForceMono = v.aecForceMono;
			v.lastAecAdaptive = v.aecAdaptive;
			v.lastAecEcho = v.aecEcho;
			v.lastAecDelayMs = v.aecDelayMs;
			v.lastAecNoiseSuppression = v.aecNoiseSuppression;
			v.lastAecNoiseSuppressionLevel = v.aecNoiseSuppressionLevel;
		}
	}
	std::string line;
	// Available devices are only remembered here, not opened. Without them a profile request is
	// queued, unless one is already waiting, so a choice made earlier is kept.
	if (auto devices = deps_.audio->availableProfileDevices(selectedProfileId.get())) {
		e.rememberSoundDevices(devices->first, devices->second);
		line = "SIP started; keeping audio devices closed until needed";
	} else {
		if (!pendingAudioProfileRequest)
			queueAudioProfileRequest(autoProfileSwitchingEnabled() ? "auto" : selectedProfileId.get(),
				AudioProfileSelectionIntent::automatic);
		line = "Deferring audio activation until devices available; starting on null device";
	}
	// The devices are released in both cases, so starting the stack alone does not hold them.
	e.releaseSoundDevices();
	log(line);
	applyCodecPreferences(effectiveCodecPrefs(selectedAccountId.get()));
	syncPresenceSubscriptions("sip-started");
}

} // namespace rovuzo
