/*
 * Converts the audio quality records to JSON objects and back. Each toJson writes the same keys
 * that its fromJson reads, and enum fields go through the same table in both directions, so a key
 * or table changed on one side must change on the other. AudioFormatConfiguration nests
 * AudioStreamFormat records and is the one type here with optional fields.
 */
#include <rovuzo/core/quality/audio_quality_vocabulary.h>

namespace rovuzo {
namespace {

// An optional nested record: missing or null is absent.
template <typename T>
std::optional<T> optionalRecord(const Json &object, std::string_view key)
{
	const Json *v = json::find(object, key);
	if (!v || v->is_null())
		return std::nullopt;
	return T::fromJson(*v);
}

} // namespace

Json AudioRouteIdentity::toJson() const
{
	Json j = Json::object();
	j["routeInstanceId"] = routeInstanceId.string();
	json::putEnum(j, "captureDeviceClass", captureDeviceClass, kAudioDeviceClasses);
	json::putEnum(j, "renderDeviceClass", renderDeviceClass, kAudioDeviceClasses);
	return j;
}

AudioRouteIdentity AudioRouteIdentity::fromJson(const Json &j)
{
	// The braces fill the fields by position, and both device classes come from the same table, so
	// swapping them would still compile and silently exchange capture and render.
	return {json::requireUuid(j, "routeInstanceId"),
		json::requireEnum(j, "captureDeviceClass", kAudioDeviceClasses),
		json::requireEnum(j, "renderDeviceClass", kAudioDeviceClasses)};
}

Json AudioStreamFormat::toJson() const
{
	Json j = Json::object();
	j["sampleRateHz"] = sampleRateHz;
	j["channels"] = channels;
	json::putEnum(j, "sampleType", sampleType, kAudioSampleTypes);
	return j;
}

AudioStreamFormat AudioStreamFormat::fromJson(const Json &j)
{
	return {json::require<std::uint32_t>(j, "sampleRateHz"), json::require<std::uint8_t>(j, "channels"),
		json::requireEnum(j, "sampleType", kAudioSampleTypes)};
}

Json AudioFormatConfiguration::toJson() const
{
	Json j = Json::object();
	json::putEnum(j, "encodedFormat", encodedFormat, kAudioEncodedFormats);
	json::putOptional(j, "encodedClockRateHz", encodedClockRateHz);
	json::putOptional(j, "encodedChannels", encodedChannels);
	json::putOptional(j, "packetTimeMilliseconds", packetTimeMilliseconds);
	// An absent format leaves its key out altogether, which optionalRecord reads back as absent.
	if (captureFormat)
		j["captureFormat"] = captureFormat->toJson();
	if (renderFormat)
		j["renderFormat"] = renderFormat->toJson();
	json::putOptional(j, "captureHardwareSampleRateHz", captureHardwareSampleRateHz);
	json::putOptional(j, "renderHardwareSampleRateHz", renderHardwareSampleRateHz);
	return j;
}

AudioFormatConfiguration AudioFormatConfiguration::fromJson(const Json &j)
{
	// Only encodedFormat is required and set by position. The optional fields are assigned by name
	// afterwards, so their order here is free.
	AudioFormatConfiguration c{json::requireEnum(j, "encodedFormat", kAudioEncodedFormats)};
	c.encodedClockRateHz = json::optional<std::uint32_t>(j, "encodedClockRateHz");
	c.encodedChannels = json::optional<std::uint8_t>(j, "encodedChannels");
	c.packetTimeMilliseconds = json::optional<std::uint32_t>(j, "packetTimeMilliseconds");
	c.captureFormat = optionalRecord<AudioStreamFormat>(j, "captureFormat");
	c.renderFormat = optionalRecord<AudioStreamFormat>(j, "renderFormat");
	c.captureHardwareSampleRateHz = json::optional<std::uint32_t>(j, "captureHardwareSampleRateHz");
	c.renderHardwareSampleRateHz = json::optional<std::uint32_t>(j, "renderHardwareSampleRateHz");
	return c;
}

Json AudioIntegerAggregate::toJson() const
{
	Json j = Json::object();
	j["sampleCount"] = sampleCount;
	j["minimum"] = minimum;
	j["maximum"] = maximum;
	j["sum"] = sum;
	j["arithmeticMean"] = arithmeticMean;
	j["last"] = last;
	j["isExact"] = isExact;
	return j;
}

AudioIntegerAggregate AudioIntegerAggregate::fromJson(const Json &j)
{
	// Five neighbouring values are signed 64-bit integers filled by position, so their order must
	// match the struct's declaration: exchanging minimum and maximum would compile unnoticed. The
	// mean is taken as stored, not recomputed from sum and sampleCount.
	return {json::require<std::uint64_t>(j, "sampleCount"), json::require<std::int64_t>(j, "minimum"),
		json::require<std::int64_t>(j, "maximum"), json::require<std::int64_t>(j, "sum"),
		json::require<std::int64_t>(j, "arithmeticMean"), json::require<std::int64_t>(j, "last"),
		json::require<bool>(j, "isExact")};
}

} // namespace rovuzo
