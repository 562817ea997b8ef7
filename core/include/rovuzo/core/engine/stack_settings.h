// Stack-wide SIP settings and codec preferences.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <rovuzo/core/support/json.h>

namespace rovuzo {

// Where the stack finds its DNS servers.
enum class SipDNSMode { system, custom };

inline constexpr EnumCase<SipDNSMode> kSipDNSModeCases[] = {
	{SipDNSMode::system, "system"}, {SipDNSMode::custom, "custom"}};
inline constexpr EnumTable<SipDNSMode> kSipDNSModes{kSipDNSModeCases};
inline std::string_view rawValue(SipDNSMode mode)
{
	return kSipDNSModes.raw(mode);
}
// Exact, case-sensitive.
inline std::optional<SipDNSMode> sipDNSModeFromRaw(std::string_view raw)
{
	return kSipDNSModes.fromRaw(raw);
}

// How the stack follows network changes.
enum class SipNetworkRoamingStrategy { system, netroam };

inline constexpr EnumCase<SipNetworkRoamingStrategy> kSipNetworkRoamingStrategyCases[] = {
	{SipNetworkRoamingStrategy::system, "system"}, {SipNetworkRoamingStrategy::netroam, "netroam"}};
inline constexpr EnumTable<SipNetworkRoamingStrategy> kSipNetworkRoamingStrategies{kSipNetworkRoamingStrategyCases};
inline std::string_view rawValue(SipNetworkRoamingStrategy strategy)
{
	return kSipNetworkRoamingStrategies.raw(strategy);
}
inline std::optional<SipNetworkRoamingStrategy> sipNetworkRoamingStrategyFromRaw(std::string_view raw)
{
	return kSipNetworkRoamingStrategies.fromRaw(raw);
}

// The public STUN server used when none is configured.
inline constexpr std::string_view kDefaultStunServer = "stun.l.google.com:19302";

// How the SIP stack as a whole runs. A value-initialised object holds the defaults.
struct SipStackSettings {
	bool allowSelfSigned = false;
	std::string stunServer{kDefaultStunServer};
	std::uint32_t registrationRefreshSeconds = 120;
	bool useStandardSipPorts = false;
	std::uint32_t sipListenPort = 0; // 0: the stack chooses
	std::uint32_t rtpPort = 0;
	std::uint32_t rtpPortRange = 0;
	std::uint32_t maxSimultaneousCalls = 8;
	SipDNSMode dnsMode = SipDNSMode::system;
	std::string dnsServers;
	SipNetworkRoamingStrategy roamingStrategy = SipNetworkRoamingStrategy::system;

	bool operator==(const SipStackSettings &) const = default;

	// Every key is written and every key is required on reading; a missing key,
	// a wrong type, an out-of-range number or an unknown raw value throws
	// JsonDecodeError.
	Json toJson() const;
	static SipStackSettings fromJson(const Json &j);
};

// One codec preference. The id ("opus/48000/1": encoding, clock rate, channels)
// is fixed once the value is made; every other field may change.
class CodecProfile {
public:
	CodecProfile(std::string id, std::string displayName, std::uint8_t priority, bool enabled,
		std::int64_t clockRate, std::int64_t channels, std::int64_t maxBitrate, bool cbr);

	const std::string &id() const { return id_; }

	std::string displayName;
	std::uint8_t priority; // preference weight, higher first
	bool enabled;
	std::int64_t clockRate; // Hz
	std::int64_t channels;
	std::int64_t maxBitrate; // bits per second
	bool cbr;

	// True when the id, lower-cased, begins with "opus".
	bool isOpus() const;

	// The built-in list, highest priority first.
	static const std::vector<CodecProfile> &defaults();

	bool operator==(const CodecProfile &) const = default;

	// Every key written, every key required (priority 0 to 255).
	Json toJson() const;
	static CodecProfile fromJson(const Json &j);

	static Json listToJson(const std::vector<CodecProfile> &list);
	static std::vector<CodecProfile> listFromJson(const Json &j);

private:
	std::string id_;
};

} // namespace rovuzo
