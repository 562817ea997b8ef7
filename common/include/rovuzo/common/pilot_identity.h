// Fixed values of the pilot deployment and its companion mobile app. They
// must match the relay's configuration and the app's provisioning.
#pragma once

#include <cstdint>
#include <string_view>

namespace rovuzo {

// The companion app's identity. No instances; constants only.
struct Stage2PilotIdentity {
	Stage2PilotIdentity() = delete;

	static constexpr std::string_view identityID = "rovuzo-pilot-v1";
	static constexpr std::string_view displayName = "Rovuzo Pilot";
	static constexpr std::string_view teamID = "R7VZ4Q2M9K";
	static constexpr std::string_view bundleID = "com.rovuzo.pilotphone";
	static constexpr std::string_view voIPTopic = "com.rovuzo.pilotphone.voip";
	static constexpr std::string_view urlScheme = "rovuzo-pilot";
	static constexpr std::string_view keychainAccessGroup = "R7VZ4Q2M9K.com.rovuzo.pilotphone";
	static constexpr std::string_view developmentAPNSEndpoint = "api.sandbox.push.apple.com";
	static constexpr std::string_view testFlightAPNSEndpoint = "api.push.apple.com";
	static constexpr std::string_view manifestSHA256 =
		"cb21342bbec19810101c93ff68c38cf045649833d24196df0c260596f788fd65";
};

// The deployment's values that received messages are compared with and that
// signing inputs carry.
namespace relay::pilot {

inline constexpr std::string_view accountProfileID = "pilot1";
inline constexpr std::uint64_t accountProfileRevision = 1;
inline constexpr std::string_view deploymentID = "rovuzo-pilot-euw1";
inline constexpr std::string_view edgeTLSIdentity = "edge.rovuzo.net";
inline constexpr std::string_view edgeSIPRoute = "sips:edge.rovuzo.net;transport=tls";
inline constexpr std::string_view normalizedAoR = "sip:pilot1@pilots.rovuzo.net";
inline constexpr std::string_view relayBaseURL = "https://relay.rovuzo.net";

} // namespace relay::pilot
} // namespace rovuzo
