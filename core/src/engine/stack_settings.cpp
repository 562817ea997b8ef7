/*
 * Converts stack settings and codec profiles to JSON and back, and holds the default codec list.
 * Writing and reading mirror each other by hand: a key written by toJson() is required under the
 * same spelling by the matching fromJson(), so a new field has to be added to both.
 */
#include <rovuzo/core/engine/stack_settings.h>

namespace rovuzo {

Json SipStackSettings::toJson() const
{
	Json j = Json::object();
	j["allowSelfSigned"] = allowSelfSigned;
	j["stunServer"] = stunServer;
	j["registrationRefreshSeconds"] = registrationRefreshSeconds;
	j["useStandardSipPorts"] = useStandardSipPorts;
	j["sipListenPort"] = sipListenPort;
	j["rtpPort"] = rtpPort;
	j["rtpPortRange"] = rtpPortRange;
	j["maxSimultaneousCalls"] = maxSimultaneousCalls;
	// Goes through the same table that fromJson() reads with, so the stored form does not depend
	// on the enum's numeric values.
	json::putEnum(j, "dnsMode", dnsMode, kSipDNSModes);
	j["dnsServers"] = dnsServers;
	json::putEnum(j, "roamingStrategy", roamingStrategy, kSipNetworkRoamingStrategies);
	return j;
}

SipStackSettings SipStackSettings::fromJson(const Json &j)
{
	SipStackSettings s;
	s.allowSelfSigned = json::require<bool>(j, "allowSelfSigned");
	s.stunServer = json::require<std::string>(j, "stunServer");
	s.registrationRefreshSeconds = json::require<std::uint32_t>(j, "registrationRefreshSeconds");
	s.useStandardSipPorts = json::require<bool>(j, "useStandardSipPorts");
	s.sipListenPort = json::require<std::uint32_t>(j, "sipListenPort");
	s.rtpPort = json::require<std::uint32_t>(j, "rtpPort");
	s.rtpPortRange = json::require<std::uint32_t>(j, "rtpPortRange");
	s.maxSimultaneousCalls = json::require<std::uint32_t>(j, "maxSimultaneousCalls");
	s.dnsMode = json::requireEnum(j, "dnsMode", kSipDNSModes);
	s.dnsServers = json::require<std::string>(j, "dnsServers");
	s.roamingStrategy = json::requireEnum(j, "roamingStrategy", kSipNetworkRoamingStrategies);
	return s;
}

// Parameters share the members' names; inside the initialisers the name means the parameter, so
// std::move empties the argument. No initialiser reads another member, so declaration order does
// not matter.
CodecProfile::CodecProfile(std::string id, std::string displayName, std::uint8_t priority, bool enabled,
	std::int64_t clockRate, std::int64_t channels, std::int64_t maxBitrate, bool cbr)
    : displayName(std::move(displayName)), priority(priority), enabled(enabled), clockRate(clockRate),
      channels(channels), maxBitrate(maxBitrate), cbr(cbr), id_(std::move(id))
{
}

bool CodecProfile::isOpus() const
{
	// Compares the first four characters of the id without regard to ASCII case; what follows is
	// not looked at, so "OPUS/48000/2" counts as Opus.
	static constexpr std::string_view opus = "opus";
	// Keeps the indexing below within a short or empty id.
	if (id_.size() < opus.size())
		return false;
	for (std::size_t i = 0; i < opus.size(); ++i) {
		char c = id_[i];
		if (c >= 'A' && c <= 'Z')
			c = static_cast<char>(c - 'A' + 'a');
		if (c != opus[i])
			return false;
	}
	return true;
}

const std::vector<CodecProfile> &CodecProfile::defaults()
{
	// Built once, on the first call, and kept until the program ends, so the returned reference
	// stays valid. Values follow the constructor's order, and entries run from the highest
	// priority number, 240, down to 175.
	static const std::vector<CodecProfile> list{
		{"opus/48000/1", "Opus @48k", 240, true, 48000, 1, 32000, false},
		{"G722/16000/1", "G722", 200, true, 16000, 1, 64000, true},
		{"PCMU/8000/1", "PCMU", 180, true, 8000, 1, 64000, true},
		{"PCMA/8000/1", "PCMA", 175, true, 8000, 1, 64000, true},
	};
	return list;
}

Json CodecProfile::toJson() const
{
	Json j = Json::object();
	j["id"] = id_;
	j["displayName"] = displayName;
	j["priority"] = priority;
	j["enabled"] = enabled;
	j["clockRate"] = clockRate;
	j["channels"] = channels;
	j["maxBitrate"] = maxBitrate;
	j["cbr"] = cbr;
	return j;
}

CodecProfile CodecProfile::fromJson(const Json &j)
{
	return CodecProfile(json::require<std::string>(j, "id"), json::require<std::string>(j, "displayName"),
		json::require<std::uint8_t>(j, "priority"), json::require<bool>(j, "enabled"),
		json::require<std::int64_t>(j, "clockRate"), json::require<std::int64_t>(j, "channels"),
		json::require<std::int64_t>(j, "maxBitrate"), json::require<bool>(j, "cbr"));
}

Json CodecProfile::listToJson(const std::vector<CodecProfile> &list)
{
	// Starts as an array, so an empty list is written as [] and listFromJson() accepts it back.
	Json array = Json::array();
	for (const auto &profile : list)
		array.push_back(profile.toJson());
	return array;
}

std::vector<CodecProfile> CodecProfile::listFromJson(const Json &j)
{
	// An object or null is refused here, rather than being read as a list of no profiles.
	if (!j.is_array())
		throw JsonDecodeError("codec profiles: expected an array");
	std::vector<CodecProfile> list;
	list.reserve(j.size());
	// An element that throws ends the whole read; no partial list is returned.
	for (const auto &element : j)
		list.push_back(fromJson(element));
	return list;
}

} // namespace rovuzo
