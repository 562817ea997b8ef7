// The enumerations and small records in which audio-quality telemetry
// describes a call's audio route.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <rovuzo/core/support/json.h>
#include <rovuzo/core/support/uuid.h>

namespace rovuzo {

// Every enumeration below is written in JSON as its raw text, read back exactly
// (case-sensitive), and ends with the catch-all `unknown`, which is read only
// from the literal "unknown".

enum class AudioDeviceClass { builtIn, usb, bluetooth, virtual_, aggregate, unknown };
inline constexpr EnumCase<AudioDeviceClass> kAudioDeviceClassCases[] = {
	{AudioDeviceClass::builtIn, "builtIn"},
	{AudioDeviceClass::usb, "usb"},
	{AudioDeviceClass::bluetooth, "bluetooth"},
	{AudioDeviceClass::virtual_, "virtual"},
	{AudioDeviceClass::aggregate, "aggregate"},
	{AudioDeviceClass::unknown, "unknown"},
};
inline constexpr EnumTable<AudioDeviceClass> kAudioDeviceClasses{kAudioDeviceClassCases};

enum class AudioBackend { rovuzoBridge, legacyAudioUnit, legacyCoreAudio, unknown };
inline constexpr EnumCase<AudioBackend> kAudioBackendCases[] = {
	{AudioBackend::rovuzoBridge, "rovuzoBridge"},
	{AudioBackend::legacyAudioUnit, "legacyAudioUnit"},
	{AudioBackend::legacyCoreAudio, "legacyCoreAudio"},
	{AudioBackend::unknown, "unknown"},
};
inline constexpr EnumTable<AudioBackend> kAudioBackends{kAudioBackendCases};

enum class AudioRouteLifecycle { idle, opening, ready, retrying, switching, failed, idleClosing, unknown };
inline constexpr EnumCase<AudioRouteLifecycle> kAudioRouteLifecycleCases[] = {
	{AudioRouteLifecycle::idle, "idle"},
	{AudioRouteLifecycle::opening, "opening"},
	{AudioRouteLifecycle::ready, "ready"},
	{AudioRouteLifecycle::retrying, "retrying"},
	{AudioRouteLifecycle::switching, "switching"},
	{AudioRouteLifecycle::failed, "failed"},
	{AudioRouteLifecycle::idleClosing, "idleClosing"},
	{AudioRouteLifecycle::unknown, "unknown"},
};
inline constexpr EnumTable<AudioRouteLifecycle> kAudioRouteLifecycles{kAudioRouteLifecycleCases};

enum class AudioRouteFailure {
	none,
	open,
	captureRemoved,
	renderRemoved,
	callback,
	retryExhausted,
	exclusiveHandoff,
	unknown
};
inline constexpr EnumCase<AudioRouteFailure> kAudioRouteFailureCases[] = {
	{AudioRouteFailure::none, "none"},
	{AudioRouteFailure::open, "open"},
	{AudioRouteFailure::captureRemoved, "captureRemoved"},
	{AudioRouteFailure::renderRemoved, "renderRemoved"},
	{AudioRouteFailure::callback, "callback"},
	{AudioRouteFailure::retryExhausted, "retryExhausted"},
	{AudioRouteFailure::exclusiveHandoff, "exclusiveHandoff"},
	{AudioRouteFailure::unknown, "unknown"},
};
inline constexpr EnumTable<AudioRouteFailure> kAudioRouteFailures{kAudioRouteFailureCases};

enum class AudioSampleType { signedInteger16, float32, unknown };
inline constexpr EnumCase<AudioSampleType> kAudioSampleTypeCases[] = {
	{AudioSampleType::signedInteger16, "signedInteger16"},
	{AudioSampleType::float32, "float32"},
	{AudioSampleType::unknown, "unknown"},
};
inline constexpr EnumTable<AudioSampleType> kAudioSampleTypes{kAudioSampleTypeCases};

enum class AudioEncodedFormat { opus, g711ALaw, g711MuLaw, g722, other, unknown };
inline constexpr EnumCase<AudioEncodedFormat> kAudioEncodedFormatCases[] = {
	{AudioEncodedFormat::opus, "opus"},
	{AudioEncodedFormat::g711ALaw, "g711ALaw"},
	{AudioEncodedFormat::g711MuLaw, "g711MuLaw"},
	{AudioEncodedFormat::g722, "g722"},
	{AudioEncodedFormat::other, "other"},
	{AudioEncodedFormat::unknown, "unknown"},
};
inline constexpr EnumTable<AudioEncodedFormat> kAudioEncodedFormats{kAudioEncodedFormatCases};

// Records. JSON keys are the field names; required fields are always written,
// optional ones only when present; unknown keys are ignored on reading, and a
// missing/null required key, a wrong type, an out-of-range number, an unknown
// raw value or a malformed UUID throws JsonDecodeError.

// One instance of an audio route.
struct AudioRouteIdentity {
	Uuid routeInstanceId;
	AudioDeviceClass captureDeviceClass;
	AudioDeviceClass renderDeviceClass;

	bool operator==(const AudioRouteIdentity &) const = default;
	Json toJson() const;
	static AudioRouteIdentity fromJson(const Json &j);
};

// The PCM format of one side of the route.
struct AudioStreamFormat {
	std::uint32_t sampleRateHz;
	std::uint8_t channels;
	AudioSampleType sampleType;

	bool operator==(const AudioStreamFormat &) const = default;
	Json toJson() const;
	static AudioStreamFormat fromJson(const Json &j);
};

// The call's encoded format and the route's PCM formats and hardware rates.
struct AudioFormatConfiguration {
	AudioEncodedFormat encodedFormat;
	std::optional<std::uint32_t> encodedClockRateHz = std::nullopt;
	std::optional<std::uint8_t> encodedChannels = std::nullopt;
	std::optional<std::uint32_t> packetTimeMilliseconds = std::nullopt;
	std::optional<AudioStreamFormat> captureFormat = std::nullopt;
	std::optional<AudioStreamFormat> renderFormat = std::nullopt;
	std::optional<std::uint32_t> captureHardwareSampleRateHz = std::nullopt;
	std::optional<std::uint32_t> renderHardwareSampleRateHz = std::nullopt;

	bool operator==(const AudioFormatConfiguration &) const = default;
	Json toJson() const;
	static AudioFormatConfiguration fromJson(const Json &j);
};

// Summary of one integer metric over a call.
struct AudioIntegerAggregate {
	std::uint64_t sampleCount;
	std::int64_t minimum;
	std::int64_t maximum;
	std::int64_t sum;
	std::int64_t arithmeticMean;
	std::int64_t last;
	bool isExact;

	bool operator==(const AudioIntegerAggregate &) const = default;
	Json toJson() const;
	static AudioIntegerAggregate fromJson(const Json &j);
};

} // namespace rovuzo
