// One statistics sample of a call's audio stream, as the engine reports it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace rovuzo {

// A figure the engine cannot give is 0 (a text is empty); for time and delay
// fields 0 therefore also means "not reported". Counters count from the start
// of the call's audio stream. Brace-initialise with all 27 fields in order.
struct CallStats {
	std::string codec{};     // "name/rate/channels", empty when unknown
	std::string localRtp{};  // "address:port", empty when unknown
	std::string remoteRtp{}; // "address:port", empty when unknown
	std::string localSip{};  // the call's local SIP URI
	std::string remoteSip{}; // the peer's SIP URI
	bool hasSRTP = false;
	std::int64_t txPackets = 0;
	std::int64_t txBytes = 0;
	std::int64_t rxPackets = 0;
	std::int64_t rxBytes = 0;
	std::int64_t rxLoss = 0;
	std::int64_t rxDiscard = 0;
	std::int64_t rxReorder = 0;
	std::int64_t rxDup = 0;
	std::int64_t rttMeanUsec = 0;
	std::int64_t rttLastUsec = 0;
	std::int64_t jitterMeanUsec = 0;
	std::int64_t jitterLastUsec = 0;
	std::int64_t jbPrefetch = 0;
	std::int64_t jbSize = 0;
	std::int64_t jbAvgDelayMs = 0;
	std::int64_t jbMaxDelayMs = 0;
	std::int64_t jbLost = 0;
	std::int64_t jbDiscard = 0;
	std::int64_t jbEmpty = 0;
	std::int64_t streamInfoStatus = 0;
	std::int64_t streamStatStatus = 0;

	// rxLoss / (rxPackets + rxLoss) * 100 when that sum is above 0.
	std::optional<double> rxLossPercent() const;
	// The microsecond figures in milliseconds, when above 0.
	std::optional<double> rttMeanMs() const;
	std::optional<double> rttLastMs() const;
	std::optional<double> jitterMeanMs() const;
	std::optional<double> jitterLastMs() const;

	bool operator==(const CallStats &) const = default;
};

} // namespace rovuzo
