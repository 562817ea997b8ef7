/*
 * Loads audio profiles from INI data, writes them back, and works out what a profile means for the
 * hardware in use. Reading walks the comma separated order list, loads one section per id and
 * falls back to the built-in pair when nothing loads; writing emits the keys the reader looks for.
 * A profile's stored settings are kept apart from its effective ones, which are a changed copy
 * when the route counts as isolated. Diagnostic tokens hash the profile id with a session salt and
 * a key held for the life of the process, so the id itself does not appear in them.
 */
#include <rovuzo/app/audio/audio_profile.h>

#include <rovuzo/core/support/numfmt.h>
#include <rovuzo/core/support/siphash.h>
#include <rovuzo/core/support/text_trim.h>

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <random>
#include <span>

namespace rovuzo {

namespace {

constexpr std::string_view kProfilesSection = "profiles";
constexpr std::string_view kMetaSection = "meta";
constexpr std::string_view kHeadsetId = "headset";

std::string profileSection(std::string_view id)
{
	std::string s = "profile.";
	s += id;
	return s;
}

std::string_view flag(bool value)
{
	return value ? "1" : "0";
}

// Clamps in 64 bits and narrows afterwards, so a stored 5000000000 becomes the upper bound instead
// of wrapping. The low bound must not exceed the high one.
template <typename T>
T clampedTo(std::int64_t value, T low, T high)
{
	return static_cast<T>(std::clamp<std::int64_t>(value, low, high));
}

// A 32-bit device id, when the value is one.
std::optional<std::uint32_t> hardwareDeviceID(std::int64_t id)
{
	// Zero is accepted as a device id. Negative values are not hardware ids here; the profile uses
	// special ids for choices such as the system default.
	if (id < 0 || id > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
		return std::nullopt;
	return static_cast<std::uint32_t>(id);
}

AudioProfile builtInProfile(std::string id, std::string name, bool voiceProcessing, std::int64_t echoTailMs)
{
	AudioProfile p;
	p.id = std::move(id);
	p.name = std::move(name);
	p.captureDevice = kSystemDefaultInputDevice;
	p.playbackDevice = kSystemDefaultOutputDevice;
	p.ringtonePlaybackDevice = kSameAsPlaybackDevice;
	p.ringtoneVolumePercent = 40;
	p.callWaitingPlaybackDevice = kSameAsPlaybackDevice;
	p.echoCancellation = voiceProcessing;
	p.echoAdaptive = true;
	p.noiseSuppression = voiceProcessing;
	p.micGainPercent = 100;
	p.micGainEnabled = true;
	p.echoTailMs = echoTailMs;
	p.routeAcousticCapability = AudioRouteAcousticCapability::unknown;
	p.routeProcessingOverride = AudioRouteProcessingOverride::automatic;
	return p;
}

// Keeps the file's order. Empty pieces are dropped, so "a,,b," gives a and b, but pieces are not
// trimmed and a repeated id is returned twice.
std::vector<std::string> orderedIds(const INIFile &ini)
{
	std::vector<std::string> ids;
	const auto order = ini.string(kProfilesSection, "order");
	if (!order)
		return ids;
	std::string_view rest = *order;
	while (!rest.empty()) {
		const auto comma = rest.find(',');
		const auto piece = rest.substr(0, comma);
		if (!piece.empty())
			ids.emplace_back(piece);
		// The last piece has no comma after it. Going on would compute npos + 1, which wraps to 0,
		// removes nothing and loops forever.
		if (comma == std::string_view::npos)
			break;
		rest.remove_prefix(comma + 1);
	}
	return ids;
}

// The name is the one required key: without it the result is empty and readAudioProfiles skips the
// id. Other missing keys take a default or stay unset.
std::optional<AudioProfile> readProfile(const INIFile &ini, const std::string &id, bool legacyGainPolicy)
{
	const std::string section = profileSection(id);
	auto name = ini.string(section, "name");
	if (!name)
		return std::nullopt;
	const bool headset = id == kHeadsetId;

	AudioProfile p;
	p.id = id;
	p.name = std::move(*name);
	p.captureDevice = ini.integer(section, "capture").value_or(kSystemDefaultInputDevice);
	p.captureDeviceName = ini.string(section, "capture_name");
	p.captureDeviceUID = ini.string(section, "capture_uid");
	p.playbackDevice = ini.integer(section, "playback").value_or(kSystemDefaultOutputDevice);
	p.playbackDeviceName = ini.string(section, "playback_name");
	p.playbackDeviceUID = ini.string(section, "playback_uid");
	p.ringtonePlaybackDevice = ini.integer(section, "ringtone_playback").value_or(kSameAsPlaybackDevice);
	p.ringtonePlaybackDeviceName = ini.string(section, "ringtone_playback_name");
	p.ringtonePlaybackDeviceUID = ini.string(section, "ringtone_playback_uid");
	p.ringtoneVolumePercent = clampedTo(ini.integer(section, "ringtone_volume_percent").value_or(40), 0, 100);
	p.callWaitingPlaybackDevice = ini.integer(section, "call_waiting_playback").value_or(kSameAsPlaybackDevice);
	p.callWaitingPlaybackDeviceName = ini.string(section, "call_waiting_playback_name");
	p.callWaitingPlaybackDeviceUID = ini.string(section, "call_waiting_playback_uid");
	// With no stored value, echo cancellation starts off for the headset profile and on for the
	// others.
	p.echoCancellation = ini.boolean(section, "echo").value_or(!headset);
	// Adaptive mode depends on echo cancellation, so a file holding echo=0 and echo_adaptive=1
	// still loads with adaptive off.
	p.echoAdaptive = ini.boolean(section, "echo_adaptive").value_or(true) && p.echoCancellation;
	// This default follows the echo value just read, so the order of these lines matters. The
	// headset defaults to off even if its echo key is on.
	p.noiseSuppression = ini.boolean(section, "noise_suppression").value_or(headset ? false : p.echoCancellation);

	// Older files kept the gain as "mic_boost_percent", and their headset
	// profile carried a boost of 150 that is now the plain 100.
	auto storedGain = ini.integer(section, "mic_gain_percent");
	// The newer key wins when both are present.
	if (!storedGain)
		storedGain = ini.integer(section, "mic_boost_percent");
	std::int64_t gain = storedGain.value_or(100);
	// The version check keeps a deliberate 150 in a current file. The same number in another
	// profile is left alone too.
	if (legacyGainPolicy && headset && gain == 150)
		gain = 100;
	p.micGainPercent = clampedTo(gain, 0, 400);
	p.micGainEnabled = ini.boolean(section, "mic_gain_enabled").value_or(true);

	// Stays empty both when the key is missing and when its text is not recognised; either way the
	// capability is then derived from the device names and UIDs, which must already be loaded.
	std::optional<AudioRouteAcousticCapability> capability;
	if (const auto raw = ini.string(section, "route_processing_capability"))
		capability = audioRouteAcousticCapabilityFromRaw(*raw);
	p.routeAcousticCapability =
		capability ? *capability
			   : AudioRouteProcessingPolicy::migratedCapability(std::nullopt, p.captureDeviceUID,
				     p.playbackDeviceUID, p.captureDeviceName, p.playbackDeviceName);

	p.routeProcessingOverride = AudioRouteProcessingOverride::automatic;
	if (const auto raw = ini.string(section, "route_processing_override")) {
		if (const auto o = audioRouteProcessingOverrideFromRaw(*raw))
			p.routeProcessingOverride = *o;
	}

	p.noiseSuppressionLevel = normalizedNoiseSuppressionLevel(ini.string(section, "noise_suppression_level"));
	p.echoTailMs = ini.integer(section, "echo_tail_ms").value_or(200);
	p.echoDelayMs = ini.integer(section, "echo_delay_ms");
	return p;
}

// The name of the listed device with that id.
std::optional<std::string> listedName(const std::vector<SoundDevice> &devices, std::int64_t id)
{
	const auto it = std::find_if(devices.begin(), devices.end(), [id](const SoundDevice &d) { return d.id == id; });
	if (it == devices.end())
		return std::nullopt;
	return it->name;
}

// A name or UID held by the profile wins over a fresh lookup, so a device that is currently
// unplugged keeps its recorded identity. If neither source has a value, that key is not touched.
void writeDevice(INIFile &ini, const std::string &section, const std::string &prefix, std::int64_t id,
	const std::optional<std::string> &name, const std::optional<std::string> &uid,
	const std::vector<SoundDevice> &listed, const AudioHardwareView &hw)
{
	ini.set(section, prefix, formatInt(id));
	if (auto n = name ? name : listedName(listed, id))
		ini.set(section, prefix + "_name", *n);
	std::optional<std::string> u = uid;
	if (!u) {
		if (const auto hwId = hardwareDeviceID(id))
			u = hw.deviceUID(*hwId);
	}
	if (u)
		ini.set(section, prefix + "_uid", *u);
}

// Unlike writeDevice, this looks nothing up: a missing name or UID is simply not written.
void writeOutput(INIFile &ini, const std::string &section, const std::string &prefix, std::int64_t id,
	const std::optional<std::string> &name, const std::optional<std::string> &uid)
{
	ini.set(section, prefix, formatInt(id));
	if (name)
		ini.set(section, prefix + "_name", *name);
	if (uid)
		ini.set(section, prefix + "_uid", *uid);
}

void writeProfile(INIFile &ini, const AudioProfile &p, const std::vector<SoundDevice> &captureDevices,
	const std::vector<SoundDevice> &playbackDevices, const AudioHardwareView &hw)
{
	const std::string section = profileSection(p.id);
	ini.set(section, "name", p.name);
	writeDevice(
		ini, section, "capture", p.captureDevice, p.captureDeviceName, p.captureDeviceUID, captureDevices, hw);
	writeDevice(ini, section, "playback", p.playbackDevice, p.playbackDeviceName, p.playbackDeviceUID,
		playbackDevices, hw);
	writeOutput(ini, section, "ringtone_playback", p.ringtonePlaybackDevice, p.ringtonePlaybackDeviceName,
		p.ringtonePlaybackDeviceUID);
	// Clamped here as well as on reading, so an out-of-range value in memory does not reach the
	// file.
	ini.set(section, "ringtone_volume_percent", formatInt(std::clamp(p.ringtoneVolumePercent, 0, 100)));
	writeOutput(ini, section, "call_waiting_playback", p.callWaitingPlaybackDevice, p.callWaitingPlaybackDeviceName,
		p.callWaitingPlaybackDeviceUID);
	ini.set(section, "echo", flag(p.echoCancellation));
	ini.set(section, "echo_adaptive", flag(p.echoAdaptive));
	ini.set(section, "noise_suppression", flag(p.noiseSuppression));
	ini.set(section, "mic_gain_percent", formatInt(std::clamp(p.micGainPercent, 0, 400)));
	ini.set(section, "mic_gain_enabled", flag(p.micGainEnabled));
	ini.set(section, "route_processing_capability", rawValue(p.routeAcousticCapability));
	ini.set(section, "route_processing_override", rawValue(p.routeProcessingOverride));
	// Stores the normalized spelling, for example "moderate" for "Medium"; an unrecognised level
	// is left out.
	if (const auto level = normalizedNoiseSuppressionLevel(p.noiseSuppressionLevel))
		ini.set(section, "noise_suppression_level", *level);
	ini.set(section, "echo_tail_ms", formatInt(p.echoTailMs));
	if (p.echoDelayMs)
		ini.set(section, "echo_delay_ms", formatInt(*p.echoDelayMs));
}

audio_profile_detail::TokenKey drawTokenKey()
{
	audio_profile_detail::TokenKey key{};
	std::size_t filled = 0;
	// getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
	// asks again for the remainder until the key is full.
	while (filled < key.size()) {
		const ssize_t got = ::getrandom(key.data() + filled, key.size() - filled, 0);
		if (got > 0) {
			filled += static_cast<std::size_t>(got);
		} else if (got < 0 && errno != EINTR) {
			// Any error other than EINTR ends up here. The whole key is redrawn, including bytes
			// that getrandom had already filled.
			std::random_device rd;
			for (auto &b : key)
				b = static_cast<std::uint8_t>(rd());
			break;
		}
	}
	return key;
}

} // namespace

// Returns a copy and leaves this profile unchanged, so the user's stored settings survive a spell
// on an isolated route. The ids passed in are the resolved ones, which may differ from those in
// the profile.
AudioProfile AudioProfile::effective(
	std::int64_t captureDeviceID, std::int64_t playbackDeviceID, const AudioHardwareView &hw) const
{
	std::optional<std::int64_t> capture;
	// The system default is replaced by the device behind it now. If there is none, or the id is
	// another negative value, the side stays empty and is classed as unknown.
	if (captureDeviceID == kSystemDefaultInputDevice) {
		if (const auto id = hw.defaultInputDeviceID())
			capture = *id;
	} else if (captureDeviceID >= 0) {
		capture = captureDeviceID;
	}
	std::optional<std::int64_t> playback;
	if (playbackDeviceID == kSystemDefaultOutputDevice) {
		if (const auto id = hw.defaultOutputDeviceID())
			playback = *id;
	} else if (playbackDeviceID >= 0) {
		playback = playbackDeviceID;
	}

	const bool isolated = AudioRouteProcessingPolicy::isAcousticallyIsolated(
		deviceClass(capture, hw), deviceClass(playback, hw), routeAcousticCapability, routeProcessingOverride);
	if (!isolated)
		return *this;
	// Voice processing goes off and the gain becomes neutral: a profile with gain 250 and tail 200
	// comes out with gain 100 and tail 0.
	AudioProfile p = *this;
	p.echoCancellation = false;
	p.echoAdaptive = false;
	p.noiseSuppression = false;
	p.micGainPercent = 100;
	p.micGainEnabled = true;
	p.echoTailMs = 0;
	p.echoDelayMs.reset();
	return p;
}

// Built on first use and kept for the whole run, so the reference stays valid. The headset comes
// first, which makes it the last resort of audioProfile().
const std::vector<AudioProfile> &builtInAudioProfiles()
{
	static const std::vector<AudioProfile> profiles{
		builtInProfile("headset", "Headset", false, 0),
		builtInProfile("speaker", "Speakerphone", true, 200),
	};
	return profiles;
}

LoadedAudioProfiles readAudioProfiles(const INIFile &ini, bool currentAutoSwitch)
{
	LoadedAudioProfiles loaded;
	// A file without a version counts as legacy, just like version 0.
	const auto policyVersion = ini.integer(kMetaSection, "audio_policy_version");
	const bool legacyGainPolicy = !policyVersion || *policyVersion < 1;

	for (const auto &id : orderedIds(ini)) {
		// writeAudioProfiles puts this id at the head of the order list, but it is a selection
		// mode and has no section of its own.
		if (id == kAutomaticProfileSelection)
			continue;
		if (auto p = readProfile(ini, id, legacyGainPolicy))
			loaded.profiles.push_back(std::move(*p));
	}
	if (loaded.profiles.empty())
		loaded.profiles = builtInAudioProfiles();

	loaded.selectedProfileId =
		ini.string(kProfilesSection, "selected").value_or(std::string(kAutomaticProfileSelection));
	// A selection whose profile did not load falls back to automatic, so the result never names an
	// unknown profile.
	if (loaded.selectedProfileId != kAutomaticProfileSelection) {
		const bool known = std::any_of(loaded.profiles.begin(), loaded.profiles.end(),
			[&](const AudioProfile &p) { return p.id == loaded.selectedProfileId; });
		if (!known)
			loaded.selectedProfileId = kAutomaticProfileSelection;
	}

	loaded.autoProfileSwitchingEnabled = ini.boolean(kProfilesSection, "auto_switch").value_or(currentAutoSwitch);
	return loaded;
}

void writeAudioProfiles(INIFile &ini, const std::vector<AudioProfile> &profiles, std::string_view selectedProfileId,
	bool autoProfileSwitchingEnabled, const std::vector<SoundDevice> &captureDevices,
	const std::vector<SoundDevice> &playbackDevices, const AudioHardwareView &hw)
{
	// Two profiles a and b give the automatic id followed by ",a,b". Ids must not contain a comma,
	// because orderedIds splits on it.
	std::string order(kAutomaticProfileSelection);
	for (const auto &p : profiles) {
		order += ',';
		order += p.id;
	}
	ini.set(kProfilesSection, "order", order);
	ini.set(kProfilesSection, "selected", selectedProfileId);
	ini.set(kProfilesSection, "auto_switch", flag(autoProfileSwitchingEnabled));
	for (const auto &p : profiles)
		writeProfile(ini, p, captureDevices, playbackDevices, hw);
}

// Always yields a profile: the one with that id, else the first in the list, else the first
// built-in one. Callers that must know whether the id exists have to search themselves.
AudioProfile audioProfile(const std::vector<AudioProfile> &profiles, const std::optional<std::string> &id)
{
	if (id) {
		const auto it = std::find_if(
			profiles.begin(), profiles.end(), [&](const AudioProfile &p) { return p.id == *id; });
		if (it != profiles.end())
			return *it;
	}
	if (!profiles.empty())
		return profiles.front();
	return builtInAudioProfiles().front();
}

// Accepts words, digits and spelling variants: " Medium\n" and "2" both give "moderate". An empty
// result means no usable level, and the caller picks its own.
std::optional<std::string> normalizedNoiseSuppressionLevel(const std::optional<std::string> &level)
{
	if (!level)
		return std::nullopt;
	std::string text(trimWhitespaceAndNewlines(*level));
	// Lowers ASCII letters by hand, so the result does not depend on the locale.
	std::transform(text.begin(), text.end(), text.begin(),
		[](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
	if (text == "low" || text == "1")
		return "low";
	if (text == "moderate" || text == "medium" || text == "2")
		return "moderate";
	if (text == "high" || text == "3")
		return "high";
	if (text == "veryhigh" || text == "very_high" || text == "very-high" || text == "4")
		return "veryhigh";
	return std::nullopt;
}

// Each step that yields nothing, from the id to the transport label, ends in unknown. The labels
// are compared as exact text, so they must match what transportTypeLabel returns.
AudioDeviceClass deviceClass(std::optional<std::int64_t> deviceId, const AudioHardwareView &hw)
{
	if (!deviceId)
		return AudioDeviceClass::unknown;
	const auto id = hardwareDeviceID(*deviceId);
	if (!id)
		return AudioDeviceClass::unknown;
	const auto transport = hw.transportType(*id);
	if (!transport)
		return AudioDeviceClass::unknown;
	const std::string label = hw.transportTypeLabel(*transport);
	if (label == "built-in")
		return AudioDeviceClass::builtIn;
	if (label == "usb")
		return AudioDeviceClass::usb;
	if (label == "bluetooth" || label == "ble")
		return AudioDeviceClass::bluetooth;
	if (label == "virtual")
		return AudioDeviceClass::virtual_;
	if (label == "aggregate")
		return AudioDeviceClass::aggregate;
	return AudioDeviceClass::unknown;
}

std::string profileDiagnosticToken(const AudioProfile &profile, const Uuid &sessionSalt)
{
	return audio_profile_detail::profileDiagnosticToken(
		profile.id, sessionSalt, audio_profile_detail::runTokenKey());
}

namespace audio_profile_detail {

// The key is drawn on the first call and then reused, which makes tokens comparable within one run
// but not between runs.
const TokenKey &runTokenKey()
{
	static const TokenKey key = drawTokenKey();
	return key;
}

// Salt first, then id: changing this order changes every token. The same profile, salt and key
// always give the same text.
std::string profileDiagnosticToken(std::string_view profileId, const Uuid &sessionSalt, const TokenKey &key)
{
	SipHasher hasher(key);
	hasher.update(std::span<const std::uint8_t>(sessionSalt.bytes()));
	hasher.update(profileId);
	return "profile." + signedHashMagnitudeHex(hasher.finish());
}

std::string signedHashMagnitudeHex(std::uint64_t hash)
{
	// Two's complement: a set top bit is a negative number whose magnitude is
	// the negated pattern (2^63 for the most negative one).
	const std::uint64_t magnitude = (hash >> 63) != 0 ? ~hash + 1 : hash;
	// A 64-bit value needs at most 16 hex digits, so the conversion fits. to_chars adds no
	// terminator, hence the length taken from res.ptr.
	char hex[16];
	const auto res = std::to_chars(hex, hex + sizeof hex, magnitude, 16);
	return std::string(hex, res.ptr);
}

} // namespace audio_profile_detail

} // namespace rovuzo
