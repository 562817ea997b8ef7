// How much of the headsets' HID traffic the discovery trace logs during a call.
#pragma once

#include <rovuzo/hid/report_bytes.h>

#include <cstdint>
#include <optional>

namespace rovuzo {

struct HIDDiscoveryTraceSettings {
	bool includeTelephonyEvents = false;
	bool includeDuplicateDiagnostics = false;
	bool includeUnchangedReports = false; // log a report equal to the previous one
	std::int64_t maxEventsPerCall = 0;
	std::optional<std::int64_t> durationMs; // absent: no time limit

	bool operator==(const HIDDiscoveryTraceSettings &) const = default;
};

struct HIDDiscoveryTracePolicy {
	static constexpr std::int64_t diagnosticsMaxEventsPerCall = 3000;
	static constexpr std::int64_t defaultMaxEventsPerCall = 200;

	static HIDDiscoveryTraceSettings settings(bool diagnosticsEnabled);
	// previous: the element's previous report bytes, absent for its first report.
	static bool logsReport(
		const std::optional<ReportBytes> &previous, const ReportBytes &current, bool includeUnchangedReports);
};

} // namespace rovuzo
