/*
 * Tests the discovery trace policy: its settings with diagnostics on and off, and its rule for
 * which reports are logged.
 */
#include <rovuzo/hid/discovery_trace.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rovuzo {
namespace {

TEST(HIDDiscoveryTracePolicy, SettingsFollowDiagnostics)
{
	// The fourth setting is 3000 with diagnostics and 200 without; the last check ties the larger
	// number to the named constant.
	EXPECT_EQ(HIDDiscoveryTracePolicy::settings(true),
		(HIDDiscoveryTraceSettings{true, true, false, 3000, std::nullopt}));
	EXPECT_EQ(HIDDiscoveryTracePolicy::settings(false),
		(HIDDiscoveryTraceSettings{false, false, false, 200, std::nullopt}));
	EXPECT_EQ(HIDDiscoveryTracePolicy::diagnosticsMaxEventsPerCall, 3000);
}

TEST(HIDDiscoveryTracePolicy, LogsOnlyChangedReportsUnlessAskedForAll)
{
	struct Case {
		std::string name;
		// An absent previous report differs from an empty one: a first empty report is logged, a
		// second empty one is not.
		std::optional<ReportBytes> previous;
		ReportBytes current;
		bool includeUnchanged;
		bool expected;
	};
	// Length counts as a change, so 01 02 followed by 01 02 00 is logged although the shared bytes
	// agree. The flag for unchanged reports overrides the comparison, even for two empty reports.
	const std::vector<Case> cases = {
		{"first report", std::nullopt, {0x01}, false, true},
		{"first empty report", std::nullopt, {}, false, true},
		{"two empty reports", ReportBytes{}, {}, false, false},
		{"empty after non-empty", ReportBytes{0x01}, {}, false, true},
		{"unchanged", ReportBytes{0x01, 0x02}, {0x01, 0x02}, false, false},
		{"one byte changed", ReportBytes{0x01, 0x02}, {0x01, 0x03}, false, true},
		{"longer", ReportBytes{0x01, 0x02}, {0x01, 0x02, 0x00}, false, true},
		{"unchanged but all asked for", ReportBytes{0x01, 0x02}, {0x01, 0x02}, true, true},
		{"two empty, all asked for", ReportBytes{}, {}, true, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(HIDDiscoveryTracePolicy::logsReport(c.previous, c.current, c.includeUnchanged), c.expected);
	}
}

} // namespace
} // namespace rovuzo
