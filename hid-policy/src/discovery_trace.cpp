#include <rovuzo/hid/discovery_trace.h>

namespace rovuzo {

HIDDiscoveryTraceSettings HIDDiscoveryTracePolicy::settings(bool diagnosticsEnabled)
{
	HIDDiscoveryTraceSettings s;
	s.includeTelephonyEvents = diagnosticsEnabled;
	s.includeDuplicateDiagnostics = diagnosticsEnabled;
	s.includeUnchangedReports = false;
	s.maxEventsPerCall = diagnosticsEnabled ? diagnosticsMaxEventsPerCall : defaultMaxEventsPerCall;
	s.durationMs = std::nullopt;
	return s;
}

bool HIDDiscoveryTracePolicy::logsReport(
	const std::optional<ReportBytes> &previous, const ReportBytes &current, bool includeUnchangedReports)
{
	return includeUnchangedReports || !previous || *previous != current;
}

} // namespace rovuzo
