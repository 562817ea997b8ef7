/*
 * Checks that a SIP port problem survives being written as a transportState event and read out
 * again, and how long to wait between tries. sipPortReport puts the port into one line of text,
 * and sipPortIn parses it back if the state is the one asked for, giving nullopt for a malformed
 * line.
 */
#include <rovuzo/core/engine/sip_port_report.h>

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

using namespace std::chrono_literals;

TEST(SipPortReport, RoundTripsEachTransportAndState)
{
	const SipPortUnavailable ports[] = {
		{"UDP", 5060, "0.0.0.0", kSipPortInUseError},
		{"TCP", 5060, "192.0.2.7", kSipPortInUseError},
		{"TLS", 5061, "", kSipPortNotPermittedError},
		{"UDP", 65535, "::1", kSipPortInUseError},
	};
	for (int state : {kSipPortUnavailableState, kSipPortFreeState})
		for (const auto &p : ports) {
			const auto report = sipPortReport(p, state);
			EXPECT_EQ(report.state, state) << report.info;
			EXPECT_EQ(report.status, p.error) << report.info;
			EXPECT_EQ(sipPortIn(report, state), p) << report.info;
			const int other = state == kSipPortFreeState ? kSipPortUnavailableState : kSipPortFreeState;
			EXPECT_EQ(sipPortIn(report, other), std::nullopt) << report.info;
		}
	EXPECT_EQ(sipPortReport({"UDP", 5060, "0.0.0.0", 48}).info,
		"SIP port unavailable transport=UDP port=5060 address=0.0.0.0 error=48");
	// An empty address is written as a dash and read back as empty, as the TLS row above shows.
	EXPECT_EQ(sipPortReport({"TCP", 5080, "", 48}, kSipPortFreeState).info,
		"SIP port free transport=TCP port=5080 address=- error=48");
}

// The port must lie in 1 to 65535, and 50x0 is not cut down to 50.
TEST(SipPortReport, OtherReportsAreNotAPort)
{
	const sip_event::transportState reports[] = {
		{0, 48, "SIP port unavailable transport=UDP port=5060 address=- error=48"},
		{kSipPortUnavailableState, 48, "transport=UDP port=5060"},
		{kSipPortUnavailableState, 48, "SIP port unavailable port=5060"},
		{kSipPortUnavailableState, 48, "SIP port unavailable transport= port=5060"},
		{kSipPortUnavailableState, 48, "SIP port unavailable transport=UDP"},
		{kSipPortUnavailableState, 48, "SIP port unavailable transport=UDP port=0"},
		{kSipPortUnavailableState, 48, "SIP port unavailable transport=UDP port=65536"},
		{kSipPortUnavailableState, 48, "SIP port unavailable transport=UDP port=50x0"},
		{kSipPortUnavailableState, 48, "SIP port unavailablexx transport=UDP port=5060"},
		{kSipPortUnavailableState, 48, ""},
	};
	for (const auto &r : reports)
		EXPECT_EQ(sipPortIn(r), std::nullopt) << r.state << " " << r.info;
	EXPECT_EQ(sipPortIn({3, 48, "SIP port free transport=UDP port=5060"}, 3), std::nullopt);
}

// The rows with n above 0 fit 30 s doubled n times, capped at 1800 s, times 0.5 + (r mod 501) /
// 1000. For n = 1, r = 1000 leaves 499, so 60 s * 0.999 = 59940 ms. For n = 6, 1920 s is capped
// first, so r = 0 gives 900 s.
TEST(SipPortReport, RetriesWaitAsRegistrationDoes)
{
	const struct {
		std::uint32_t n;
		std::uint16_t r;
		std::chrono::milliseconds delay;
	} cases[] = {
		{0, 0, 30s},
		{1, 0, 30s},
		{1, 500, 60s},
		{1, 501, 30s},
		{1, 1000, 59940ms},
		{2, 500, 120s},
		{3, 0, 120s},
		{5, 500, 960s},
		{6, 0, 900s},
		{6, 500, 1800s},
		{1000, 500, 1800s},
	};
	for (const auto &c : cases)
		EXPECT_EQ(sipPortRetryDelay(c.n, c.r), c.delay) << "try " << c.n << " r=" << c.r;
}

} // namespace
} // namespace rovuzo
