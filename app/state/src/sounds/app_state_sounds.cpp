// The output devices of the call sounds and the feedback of sent digits.
#include <rovuzo/app/model/app_state.h>

#include <rovuzo/core/audio/audio_policies.h>

namespace rovuzo {

// Must run on the main thread. The call sounds object applies the sound settings; this method
// passes the request on unchanged.
void AppState::playDTMFFeedback(const std::string &digit, bool force)
{
	assertMain();
	deps_.callSounds->playDTMFFeedback(digit, force);
}

void AppState::playKeypadFeedback(const std::string &digit)
{
	playDTMFFeedback(digit, false);
}

std::optional<AudioProfile> AppState::selectedAudioProfile() const
{
	const auto id = selectedProfileId.get();
	for (const auto &p : audioProfiles.get())
		if (p.id == id)
			return p;
	return std::nullopt;
}

// Devices without a UID are skipped, and the first match wins.
std::optional<std::int64_t> AppState::playbackDeviceID(const std::string &uid) const
{
	for (const auto &d : playbackDevices.get())
		if (d.uid && *d.uid == uid)
			return d.id;
	return std::nullopt;
}

namespace {

// Negative numbers are special choices, not devices, so they are returned as they are. For a real
// device the policy gets number, UID, name and the current device list.
std::optional<std::int64_t> resolveOutput(const AppState &app, std::int64_t configured,
	const std::optional<std::string> &uid, const std::optional<std::string> &name)
{
	if (configured < 0)
		return configured;
	const auto devices = app.playbackDevices.get();
	return AudioDeviceRouteResolutionPolicy::resolvedDeviceID(
		configured, uid, name, devices, [&app](const std::string &u) { return app.playbackDeviceID(u); });
}

// Narrows an id to the unsigned form the players take. Device 0 is valid; negative and too large
// ids become nullopt.
std::optional<std::uint32_t> asDevice(std::int64_t id)
{
	if (id < 0 || id > static_cast<std::int64_t>(UINT32_MAX))
		return std::nullopt;
	return static_cast<std::uint32_t>(id);
}

} // namespace

std::optional<std::int64_t> AppState::resolvedPlaybackDeviceID(const AudioProfile &p) const
{
	return resolveOutput(*this, p.playbackDevice, p.playbackDeviceUID, p.playbackDeviceName);
}

std::optional<std::int64_t> AppState::resolvedRingtoneDeviceID(const AudioProfile &p) const
{
	return resolveOutput(
		*this, p.ringtonePlaybackDevice, p.ringtonePlaybackDeviceUID, p.ringtonePlaybackDeviceName);
}

std::optional<std::int64_t> AppState::resolvedCallWaitingDeviceID(const AudioProfile &p) const
{
	return resolveOutput(
		*this, p.callWaitingPlaybackDevice, p.callWaitingPlaybackDeviceUID, p.callWaitingPlaybackDeviceName);
}

// The selected profile decides first. If it resolves to a negative id, the result is nullopt at
// once, and the engine's current output is not asked. That output is used when no profile is
// selected or its device cannot be resolved.
std::optional<std::uint32_t> AppState::toneOutputDevice() const
{
	if (const auto profile = selectedAudioProfile())
		if (const auto id = resolvedPlaybackDeviceID(*profile))
			return asDevice(*id);
	if (!deps_.audio)
		return std::nullopt;
	return asDevice(deps_.audio->currentDevices().second);
}

namespace {

// Shared choice for ringtone and call waiting. "Same as playback" is tested before the general
// test for negative values, so it leads to the tone device. Other negative choices give nullopt,
// and a device that cannot be resolved falls back to the tone device.
std::optional<std::uint32_t> alertOutput(const AppState &app, std::int64_t configured,
	const std::function<std::optional<std::int64_t>(const AudioProfile &)> &resolve)
{
	const auto profile = app.selectedAudioProfile();
	if (!profile || configured == kSameAsPlaybackDevice)
		return app.toneOutputDevice();
	if (configured < 0)
		return std::nullopt;
	if (const auto id = resolve(*profile); id && *id >= 0)
		return asDevice(*id);
	return app.toneOutputDevice();
}

} // namespace

std::optional<std::uint32_t> AppState::ringtoneOutputDevice() const
{
	const auto profile = selectedAudioProfile();
	// Without a profile the "same as playback" value is passed, which alertOutput answers with the
	// tone device.
	return alertOutput(*this, profile ? profile->ringtonePlaybackDevice : kSameAsPlaybackDevice,
		[this](const AudioProfile &p) { return resolvedRingtoneDeviceID(p); });
}

std::optional<std::uint32_t> AppState::callWaitingOutputDevice() const
{
	const auto profile = selectedAudioProfile();
	return alertOutput(*this, profile ? profile->callWaitingPlaybackDevice : kSameAsPlaybackDevice,
		[this](const AudioProfile &p) { return resolvedCallWaitingDeviceID(p); });
}

// True for an incoming call that is still ringing, unless its account is known and set to reject
// calls automatically. The account id comes from the call or else from book_. A call whose account
// cannot be found does alert, so it is not missed.
bool AppState::isAlertingIncomingCall(const ActiveCall &call) const
{
	if (call.direction != CallDirection::incoming || call.state != CallState::ringing)
		return false;
	std::optional<std::string> lineId = call.accountId;
	if (!lineId)
		if (auto it = book_.accountId.find(call.id()); it != book_.accountId.end())
			lineId = it->second;
	if (!lineId)
		return true;
	const auto lines = accounts.get();
	const SipAccount *line = findAccount(*lineId, lines);
	return !line || !line->autoRejectIncoming;
}

} // namespace rovuzo

namespace rovuzo {

EngineAudioDriver AppState::effectiveAudioDriver() const
{
	// Without an audio dependency the bridge is reported, the same default that
	// engineAudioDriverNormalizing gives for a missing name.
	return deps_.audio ? deps_.audio->effectiveAudioDriver() : EngineAudioDriver::rovuzoBridge;
}

void AppState::setEngineLocalRingbackEnabled(bool enabled)
{
	if (deps_.engine)
		deps_.engine->setLocalRingbackEnabled(enabled);
}

} // namespace rovuzo
