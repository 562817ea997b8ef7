/*
 * Recognises one headset model as an acoustically isolated route and lets an override have the
 * last word. Both the capture and the render name must be that model's, and the UIDs, if there are
 * any, must bear the names out; anything less yields unknown. A capability that was already stored
 * is used in place of the recognition. The final yes or no treats unknown as not isolated.
 */
#include "rovuzo/core/audio/audio_route_processing.h"

#include "audio/audio_name_normal_form.h"

#include <array>
#include <string_view>

namespace rovuzo {

std::string_view rawValue(AudioRouteAcousticCapability capability)
{
	return kAudioRouteAcousticCapabilities.raw(capability);
}

std::optional<AudioRouteAcousticCapability> audioRouteAcousticCapabilityFromRaw(std::string_view raw)
{
	return kAudioRouteAcousticCapabilities.fromRaw(raw);
}

std::string_view rawValue(AudioRouteProcessingOverride override_)
{
	return kAudioRouteProcessingOverrides.raw(override_);
}

std::optional<AudioRouteProcessingOverride> audioRouteProcessingOverrideFromRaw(std::string_view raw)
{
	return kAudioRouteProcessingOverrides.fromRaw(raw);
}

namespace AudioRouteProcessingPolicy {

namespace {

// The one closed headset recognised as isolated, in normal form.
constexpr std::string_view kIsolatedModelName = "epos impact 860t anc";
// The fields its UIDs begin with: USB audio driver, maker, model.
constexpr std::array<std::string_view, 3> kIsolatedModelUIDPrefix = {
	"appleusbaudioengine", "dsea a/s", kIsolatedModelName};

// A UID of the isolated model: driver:maker:model:rest, the rest (a serial
// number, say) free to hold further colons and not examined.
bool isIsolatedModelUID(std::string_view uid)
{
	// Each round takes the text up to the next colon, compares it in normal form and drops it with
	// its colon. "AppleUSBAudioEngine:DSEA A/S:EPOS IMPACT 860T ANC:1:2" passes, with "1:2" left
	// unread.
	for (const std::string_view expected : kIsolatedModelUIDPrefix) {
		const auto colon = uid.find(':');
		// The model field needs its closing colon too, so a UID that stops right after the model
		// name is refused.
		if (colon == std::string_view::npos)
			return false;
		if (audio_name::normalForm(uid.substr(0, colon)) != expected)
			return false;
		uid.remove_prefix(colon + 1);
	}
	return true;
}

} // namespace

AudioRouteAcousticCapability capabilityForSelectedRoute(const std::optional<std::string> &captureDeviceUID,
	const std::optional<std::string> &renderDeviceUID, const std::optional<std::string> &captureDeviceName,
	const std::optional<std::string> &renderDeviceName)
{
	// An absent name has the empty normal form, which differs from the model name, so it ends in
	// unknown.
	if (audio_name::normalFormOrEmpty(captureDeviceName) != kIsolatedModelName ||
		audio_name::normalFormOrEmpty(renderDeviceName) != kIsolatedModelName)
		return AudioRouteAcousticCapability::unknown;

	// A UID that is absent or normalises to nothing counts as missing.
	const bool hasCaptureUID = !audio_name::normalFormOrEmpty(captureDeviceUID).empty();
	const bool hasRenderUID = !audio_name::normalFormOrEmpty(renderDeviceUID).empty();
	if (!hasCaptureUID && !hasRenderUID)
		return AudioRouteAcousticCapability::isolated; // nothing contradicts the names
	// A UID on one side only cannot be checked against the other side, so the names no longer
	// suffice.
	if (hasCaptureUID != hasRenderUID)
		return AudioRouteAcousticCapability::unknown;
	// Both optionals hold a value here, since an absent one would have had an empty normal form
	// above.
	return isIsolatedModelUID(*captureDeviceUID) && isIsolatedModelUID(*renderDeviceUID)
		       ? AudioRouteAcousticCapability::isolated
		       : AudioRouteAcousticCapability::unknown;
}

AudioRouteAcousticCapability migratedCapability(std::optional<AudioRouteAcousticCapability> storedCapability,
	const std::optional<std::string> &captureDeviceUID, const std::optional<std::string> &renderDeviceUID,
	const std::optional<std::string> &captureDeviceName, const std::optional<std::string> &renderDeviceName)
{
	// A stored `unknown` is returned as well; recognition runs only when nothing was stored.
	if (storedCapability)
		return *storedCapability;
	return capabilityForSelectedRoute(captureDeviceUID, renderDeviceUID, captureDeviceName, renderDeviceName);
}

// The two device classes are left unnamed because they have no influence on the answer.
bool isAcousticallyIsolated(AudioDeviceClass, AudioDeviceClass, AudioRouteAcousticCapability capability,
	AudioRouteProcessingOverride override_)
{
	switch (override_) {
	case AudioRouteProcessingOverride::isolated:
		return true;
	case AudioRouteProcessingOverride::openRoute:
		return false;
	case AudioRouteProcessingOverride::automatic:
		break;
	}
	return capability == AudioRouteAcousticCapability::isolated;
}

} // namespace AudioRouteProcessingPolicy

} // namespace rovuzo
