// Codec preferences: the list in force per line, handing it to the engine,
// and the Codecs pane's saves.
#include <rovuzo/app/codecs/codec_preferences.h>
#include <rovuzo/app/model/app_state.h>

#include <algorithm>

namespace rovuzo {

// The line's own list counts only while its override is on; an unknown id or a switched-off
// override gives the global list.
std::vector<CodecProfile> AppState::effectiveCodecPrefs(const std::string &accountId) const
{
	const auto lines = accounts.get();
	if (const SipAccount *line = findAccount(accountId, lines); line && line->codecOverrideEnabled)
		return line->codecPrefs;
	return settings.get().globalCodecPrefs;
}

void AppState::applyCodecPreferences(const std::vector<CodecProfile> &codecs)
{
	assertMain();
	SipEngine &e = engine();
	// A non-native engine takes the list passed in. Everything is switched off first, so that a
	// codec missing from the list stays off, and a disabled one gets priority 0.
	if (!isNativeEngine()) {
		e.disableAllCodecs();
		std::vector<CodecProfile> ordered = codecs;
		sortCodecsByPriority(ordered);
		for (const auto &c : ordered) {
			e.setCodecPriority(c.id(), c.enabled ? c.priority : 0);
			if (c.isOpus())
				e.setOpusParams(c.id(), int(c.clockRate), int(c.channels), int(c.maxBitrate), c.cbr);
		}
		// telephone-event carries DTMF digits, so after disableAllCodecs it is given a priority
		// again at each of these clock rates.
		for (const char *event : {"telephone-event/8000", "telephone-event/16000", "telephone-event/48000"})
			e.setCodecPriority(event, 10);
		e.dumpCodecOrder();
		return;
	}

	// The native engine gets the stored global list and not the argument, so callers must store
	// changed settings before they call.
	const std::vector<CodecProfile> global = settings.get().globalCodecPrefs;
	e.applyCodecPreferences(global);
	// The engine reads the codec environment only at its start: a change
	// restarts the stack now, or once the last call has ended (owed as a
	// restart for the engine's audio settings).
	if (refreshEngineCodecEnv()) {
		exportEngineEnvironment();
		const std::string reason = "codec-settings";
		// Read before the restart is tried, so that a refusal can be put down to running calls.
		const bool callsUp = !calls_.get().empty();
		if (restartSipStack(reason)) {
			startSipStack();
			const auto lines = accounts.get();
			// Reconnects here only if the start already took up this list; otherwise the block
			// below takes care of the accounts.
			if (e.isStarted() && engineEnv.lastGlobalCodecPrefs == global &&
				std::any_of(lines.begin(), lines.end(),
					[](const SipAccount &l) { return l.isConfiguredForRegistration(); }))
				reconnect(reason, false);
		} else if (callsUp && e.isStarted() && engineEnv.lastCodec && *engineEnv.lastCodec != engineEnv.codec) {
			pendingEngineAudioDriverRestart.reason = reason;
		}
	}
	if (e.isStarted() && engineEnv.lastGlobalCodecPrefs != global) {
		if (!engineAccIdByAccountId.empty())
			syncAccountsToEngine("codec-preferences", true);
		else
			log("Codec preferences staged before account sync");
		engineEnv.lastGlobalCodecPrefs = global;
	}
}

void AppState::setAccountCodecLine(const std::string &accountId, bool overrideEnabled, std::vector<CodecProfile> codecs)
{
	assertMain();
	auto lines = accounts.get();
	auto it = std::find_if(lines.begin(), lines.end(), [&](const SipAccount &a) { return a.id == accountId; });
	if (it == lines.end())
		return;
	sortCodecsByPriority(codecs);
	it->codecOverrideEnabled = overrideEnabled;
	it->codecPrefs = std::move(codecs);
	// Stored first, because effectiveCodecPrefs reads the lines back from accounts.
	accounts.set(lines);
	applyCodecPreferences(effectiveCodecPrefs(accountId));
	saveConfiguration();
	// A line without an engine account has nothing to update there.
	if (engineAccIdByAccountId.contains(accountId))
		syncAccountsToEngine("line-codecs", false);
}

void AppState::saveGlobalCodecPrefs(std::vector<CodecProfile> codecs)
{
	assertMain();
	sortCodecsByPriority(codecs);
	AppSettings s = settings.get();
	s.globalCodecPrefs = std::move(codecs);
	// Has to come before applyCodecPreferences, which reads the global list from the settings.
	settings.set(s);
	applyCodecPreferences(settings.get().globalCodecPrefs);
	saveConfiguration();
}

} // namespace rovuzo
