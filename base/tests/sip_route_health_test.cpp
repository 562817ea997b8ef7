// Route health: holds after failures, the half-open probe, urgent bypass,
// security holds and Retry-After, the 128-record limit, keys and flushes.
#include <base/errnum.h>
#include <base/main.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/sip/route.h>
#include <base/sip/sip.h>
#include <base/tmr.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Each test gets a fresh SIP stack and one fixed address, so no route record outlives its test.
// The wrappers fail_at, allowed and bypass fill in the same host, UDP, policy 7 and the value 10;
// a test varies only the request id, the time, the address and the target. fail_at and bypass take
// the time as an argument, but allowed takes none, so a test that needs an ended hold dates the
// failure back instead of waiting.
class RouteHealth : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(0, base_init());
		ASSERT_EQ(0, sip_alloc(&sip_, nullptr, 4, 4, 4, "test", nullptr, nullptr));
		ASSERT_EQ(0, sa_set_str(&addr_, "192.0.2.10", 5060));
	}
	void TearDown() override
	{
		// Undoes SetUp in reverse: the stack goes before the library it was allocated under is
		// closed.
		mem_deref(sip_);
		base_close();
	}

	// Works on a copy, so addr_ itself keeps port 5060. The port is part of the record key, which
	// makes each new port a separate route at the same IP address.
	struct sa port(uint16_t p)
	{
		struct sa a = addr_;
		sa_set_port(&a, p);
		return a;
	}

	// Returns the error code; the length of the hold in milliseconds comes back through hold,
	// which may be null when a test does not need it. A null address stands for addr_.
	int fail_at(uint64_t req, uint64_t now, uint64_t *hold, const struct sa *a = nullptr, const char *target = "")
	{
		return sip_route_health_mark_failure_at(
			sip_, "example.com", target, a ? a : &addr_, SIP_TRANSP_UDP, 7, 10, req, now, hold);
	}
	int allowed(uint64_t req, uint64_t *rem, const struct sa *a = nullptr, const char *target = "")
	{
		return sip_route_health_candidate_allowed(
			sip_, "example.com", target, a ? a : &addr_, SIP_TRANSP_UDP, 7, 10, req, rem);
	}
	int bypass(uint64_t req, uint64_t now, uint64_t *rem)
	{
		return sip_route_health_candidate_bypass_at(
			sip_, "example.com", "", &addr_, SIP_TRANSP_UDP, 7, 10, req, now, rem);
	}

	// Starts as null because gtest runs TearDown even when an assertion in SetUp has failed, and
	// mem_deref must then not get an indeterminate pointer.
	struct sip *sip_ = nullptr;
	struct sa addr_;
};

TEST_F(RouteHealth, FailureHoldsThenSecondFailureWithinHoldChangesNothing)
{
	// Starts at 1 so that the check for 0 proves the call wrote it.
	uint64_t rem = 1;
	EXPECT_EQ(SIP_ROUTE_HEALTH_NONE, allowed(1, &rem));
	EXPECT_EQ(0u, rem);
	EXPECT_EQ(0u, sip_route_health_count(sip_));

	const uint64_t hold =
		sip_route_health_mark_failure(sip_, "example.com", nullptr, &addr_, SIP_TRANSP_UDP, 7, 10, 1);
	// The length of an ordinary hold is checked as a range, 25 to 30 seconds, not as one value.
	EXPECT_GE(hold, 25000u);
	EXPECT_LE(hold, 30000u);

	EXPECT_EQ(SIP_ROUTE_HEALTH_HELD, allowed(2, &rem));
	// The hold lasts at least 25000 ms, so this bound leaves 5 seconds for a slow test run between
	// marking and asking.
	EXPECT_GT(rem, 20000u);
	EXPECT_LE(rem, hold);

	// Request 2 was never admitted, so its failure sets no hold. The result 0 means "no new hold",
	// and the count stays at 1 because the route already has its record.
	EXPECT_EQ(0u, sip_route_health_mark_failure(sip_, "example.com", "", &addr_, SIP_TRANSP_UDP, 7, 10, 2));
	EXPECT_EQ(1u, sip_route_health_count(sip_));
}

TEST_F(RouteHealth, HalfOpenAdmitsOneProbeAndSuccessRemovesRecord)
{
	// A hold that ran out 10 s ago.
	uint64_t hold = 0;
	// A hold lasts at most 30000 ms, so one that began 40000 ms ago ended at least 10000 ms ago.
	// The record itself is still kept, which is what makes the next request a probe.
	ASSERT_EQ(0, fail_at(1, tmr_jiffies() - 40000, &hold));
	ASSERT_GT(hold, 0u);

	uint64_t rem = 0;
	// The first request to ask after the hold becomes the owner of the probe. Ownership goes by
	// request id: 5 gets the same answer again, while 6 must wait.
	EXPECT_EQ(SIP_ROUTE_HEALTH_PROBE, allowed(5, &rem));
	EXPECT_EQ(SIP_ROUTE_HEALTH_PROBE, allowed(5, &rem)); // the owner asks again
	EXPECT_EQ(SIP_ROUTE_HEALTH_BUSY, allowed(6, &rem));

	// Success of another request leaves the probe's record alone.
	EXPECT_EQ(0, sip_route_health_mark_success(sip_, "example.com", "", &addr_, SIP_TRANSP_UDP, 7, 10, 6));
	EXPECT_EQ(1, sip_route_health_mark_success(sip_, "example.com", "", &addr_, SIP_TRANSP_UDP, 7, 10, 5));
	// NONE, not PROBE, shows that the record is gone and has not merely lost its owner.
	EXPECT_EQ(SIP_ROUTE_HEALTH_NONE, allowed(6, &rem));
}

TEST_F(RouteHealth, ReleaseDropsOwnershipAndProbeFailureHoldsAgain)
{
	ASSERT_EQ(0, fail_at(1, tmr_jiffies() - 40000, nullptr));
	uint64_t rem = 0;
	ASSERT_EQ(SIP_ROUTE_HEALTH_PROBE, allowed(5, &rem));

	// Release takes only the request id, no route. The record stays, so the next request gets
	// PROBE and not NONE.
	sip_route_health_release(sip_, 5);
	EXPECT_EQ(SIP_ROUTE_HEALTH_PROBE, allowed(6, &rem));

	uint64_t hold = 0;
	// The failure of the probe's owner starts a new hold from the time passed in, and after that
	// even the owner is held.
	ASSERT_EQ(0, fail_at(6, tmr_jiffies(), &hold));
	EXPECT_GE(hold, 25000u);
	EXPECT_EQ(SIP_ROUTE_HEALTH_HELD, allowed(6, &rem));
}

TEST_F(RouteHealth, BypassOncePerFiveSecondsAndBypassFailureRenewsHold)
{
	// All times below are offsets from this one reading, so the exact limits can be checked
	// however long the test takes.
	const uint64_t t0 = tmr_jiffies();
	uint64_t hold = 0;
	ASSERT_EQ(0, fail_at(1, t0, &hold));
	const uint64_t first_until = t0 + hold;

	uint64_t rem = 0;
	EXPECT_EQ(SIP_ROUTE_HEALTH_BYPASS, bypass(10, t0 + 1, &rem));
	EXPECT_EQ(0u, rem);
	// While request 10 is still out on its bypass the answer is BUSY; once it has failed, the same
	// question gets HELD with the remaining time.
	EXPECT_EQ(SIP_ROUTE_HEALTH_BUSY, bypass(11, t0 + 2, &rem));

	// The bypassing request fails: a fresh hold although the old one runs.
	uint64_t hold2 = 0;
	ASSERT_EQ(0, fail_at(10, t0 + 1000, &hold2));
	EXPECT_GE(hold2, 25000u);
	EXPECT_LE(hold2, 30000u);

	EXPECT_EQ(SIP_ROUTE_HEALTH_HELD, bypass(11, t0 + 3000, &rem));
	// The remaining time counts from the renewed hold. With hold2 = 25000 it ends at t0 + 26000,
	// which leaves 23000 at t0 + 3000.
	EXPECT_EQ(t0 + 1000 + hold2 - (t0 + 3000), rem);
	EXPECT_EQ(SIP_ROUTE_HEALTH_HELD, bypass(11, t0 + 5000, &rem));
	// The five seconds run from the grant at t0 + 1, not from the failure at t0 + 1000. At t0 +
	// 5000 only 4999 ms have passed; at t0 + 5001 it is exactly 5000.
	EXPECT_EQ(SIP_ROUTE_HEALTH_BYPASS, bypass(11, t0 + 5001, &rem));

	// A failure of some other request during the hold changes nothing.
	uint64_t hold3 = 1;
	// The bypass now belongs to request 11, so request 12 has no claim on the record and cannot
	// renew the hold.
	ASSERT_EQ(0, fail_at(12, t0 + 6000, &hold3));
	EXPECT_EQ(0u, hold3);
	(void)first_until;
}

TEST_F(RouteHealth, SecurityFailureRefusesBypassForThirtyMinutes)
{
	// Read the clock before marking: the hold then ends no earlier than now + 30 min.
	const uint64_t now = tmr_jiffies();
	// 30 minutes are 30 * 60 * 1000 = 1800000 ms. This call takes no time argument, unlike
	// fail_at.
	EXPECT_EQ(1800000u,
		sip_route_health_mark_security_failure(sip_, "example.com", "", &addr_, SIP_TRANSP_UDP, 7, 1));

	uint64_t rem = 0;
	EXPECT_EQ(SIP_ROUTE_HEALTH_HELD, bypass(2, now + 10, &rem));
	EXPECT_GT(rem, 1790000u);
	// One second before the end of the hold. No bypass was granted in this test, so the refusal
	// cannot come from the five-second spacing.
	EXPECT_EQ(SIP_ROUTE_HEALTH_HELD, bypass(2, now + 1799000, &rem));
	EXPECT_EQ(SIP_ROUTE_HEALTH_HELD, allowed(2, &rem));

	// A second security failure within the hold sets nothing new when no
	// time has passed and otherwise extends it; it never shortens it. An
	// ordinary failure leaves the running hold alone.
	const uint64_t again =
		sip_route_health_mark_security_failure(sip_, "example.com", "", &addr_, SIP_TRANSP_UDP, 7, 1);
	EXPECT_TRUE(again == 0u || again == 1800000u) << again;
	EXPECT_EQ(SIP_ROUTE_HEALTH_HELD, bypass(2, now + 1799000, &rem));
	EXPECT_EQ(0u, sip_route_health_mark_failure(sip_, "example.com", "", &addr_, SIP_TRANSP_UDP, 7, 10, 3));
}

// A changed certificate pin lifts the security holds of its policy at its
// host, whatever the address, target or transport; every other hold stays,
// and a refused certificate after that is held again.
TEST_F(RouteHealth, ClearingSecurityHoldsLiftsOnlyThoseOfThePolicyAtTheHost)
{
	struct Row {
		const char *what;
		const char *host;
		const char *target;
		uint16_t port;
		enum sip_transp tp;
		uint64_t policy;
		bool security;
		int after; // verdict once the holds of policy 7 at example.com are lifted
	};
	// Rows may share port 5061 because host or policy keeps their records apart. The first three
	// must be lifted and the last three must stay.
	const Row rows[] = {
		{"refused at the host", "example.com", "", 5061, SIP_TRANSP_TLS, 7, true, SIP_ROUTE_HEALTH_NONE},
		{"refused at a resolved target", "example.com", "sip1.example.com", 5081, SIP_TRANSP_TLS, 7, true,
			SIP_ROUTE_HEALTH_NONE},
		{"refused over WSS", "example.com", "", 443, SIP_TRANSP_WSS, 7, true, SIP_ROUTE_HEALTH_NONE},
		{"refused for another line", "example.com", "", 5061, SIP_TRANSP_TLS, 8, true, SIP_ROUTE_HEALTH_HELD},
		{"refused at another host", "example.org", "", 5061, SIP_TRANSP_TLS, 7, true, SIP_ROUTE_HEALTH_HELD},
		{"ordinary failure of the line", "example.com", "", 5071, SIP_TRANSP_TLS, 7, false,
			SIP_ROUTE_HEALTH_HELD},
	};
	// Asks as request 9, which marked none of the failures, so the verdict never depends on being
	// an owner.
	auto verdict = [&](const Row &r) {
		struct sa a = port(r.port);
		uint64_t rem = 0;
		return sip_route_health_candidate_allowed(sip_, r.host, r.target, &a, r.tp, r.policy, 0, 9, &rem);
	};
	const uint64_t now = tmr_jiffies();
	for (const Row &r : rows) {
		struct sa a = port(r.port);
		uint64_t hold = 0;
		// The two calls report differently: a security failure returns the hold itself, an
		// ordinary one returns an error code and writes the hold through the pointer. Both end up
		// in hold for the common check.
		if (r.security)
			hold = sip_route_health_mark_security_failure(sip_, r.host, r.target, &a, r.tp, r.policy, 1);
		else
			ASSERT_EQ(0, sip_route_health_mark_failure_at(
					     sip_, r.host, r.target, &a, r.tp, r.policy, 0, 1, now, &hold))
				<< r.what;
		ASSERT_NE(0u, hold) << r.what;
		// Without this check, a NONE after the lifting could also mean that the record was never
		// made.
		ASSERT_EQ(SIP_ROUTE_HEALTH_HELD, verdict(r)) << r.what;
	}

	// Without a stack or a host, or for a host without records, nothing is lifted and the count is
	// 0.
	EXPECT_EQ(0u, sip_route_health_clear_security(nullptr, "example.com", 7));
	EXPECT_EQ(0u, sip_route_health_clear_security(sip_, nullptr, 7));
	EXPECT_EQ(0u, sip_route_health_clear_security(sip_, "", 7));
	EXPECT_EQ(0u, sip_route_health_clear_security(sip_, "example.net", 7));
	// Returns the number of holds lifted, here those of the first three rows. The host matches
	// despite its case and trailing dot.
	EXPECT_EQ(3u, sip_route_health_clear_security(sip_, "EXAMPLE.com.", 7));
	for (const Row &r : rows)
		EXPECT_EQ(r.after, verdict(r)) << r.what;
	EXPECT_EQ(0u, sip_route_health_clear_security(sip_, "example.com", 7)) << "nothing left to lift";

	// The lifted route is refused again: held again for the full time.
	struct sa a = port(5061);
	EXPECT_EQ(1800000u, sip_route_health_mark_security_failure(sip_, "example.com", "", &a, SIP_TRANSP_TLS, 7, 2));
	EXPECT_EQ(SIP_ROUTE_HEALTH_HELD, verdict(rows[0]));
}

// An ordinary hold set after a security hold ended is not a security hold.
TEST_F(RouteHealth, AnOrdinaryHoldAfterASecurityHoldEndedIsNotLifted)
{
	const uint64_t now = tmr_jiffies();
	ASSERT_EQ(1800000u,
		sip_route_health_mark_security_failure(sip_, "example.com", "", &addr_, SIP_TRANSP_TLS, 7, 1));
	uint64_t hold = 0;
	// Dated 1900000 ms ahead, 100 seconds after the security hold of 1800000 ms ends. The failure
	// reuses the same record, so the record must lose its security mark here; if it kept it, the
	// clearing below would return 1.
	ASSERT_EQ(0, sip_route_health_mark_failure_at(
			     sip_, "example.com", "", &addr_, SIP_TRANSP_TLS, 7, 0, 2, now + 1900000, &hold));
	ASSERT_NE(0u, hold);
	EXPECT_EQ(0u, sip_route_health_clear_security(sip_, "example.com", 7));
	EXPECT_EQ(1u, sip_route_health_count(sip_));
}

TEST_F(RouteHealth, RetryAfterDefersAndUnpassableStopsBypass)
{
	// A wait of 0 sets no hold, and the result says so.
	EXPECT_FALSE(sip_route_health_defer(sip_, "example.com", "", &addr_, SIP_TRANSP_UDP, 7, 10, 0));
	EXPECT_TRUE(sip_route_health_defer(sip_, "example.com", "", &addr_, SIP_TRANSP_UDP, 7, 10, 120000));
	// Read after the deferral, so the hold ends no later than now + 120000; now + 60000 is well
	// inside it.
	const uint64_t now = tmr_jiffies();

	uint64_t rem = 0;
	EXPECT_EQ(SIP_ROUTE_HEALTH_HELD, allowed(1, &rem));
	EXPECT_GT(rem, 110000u);
	EXPECT_EQ(SIP_ROUTE_HEALTH_HELD, bypass(1, now + 60000, &rem));

	// An ordinary hold may be bypassed until it is made unpassable.
	struct sa other = port(5070);
	uint64_t hold = 0;
	ASSERT_EQ(0, sip_route_health_mark_failure_at(
			     sip_, "example.com", "", &other, SIP_TRANSP_UDP, 7, 10, 1, now, &hold));
	sip_route_health_hold_unpassable(sip_, "example.com", "", &other, SIP_TRANSP_UDP, 7);
	// In this state an ordinary hold would have let request 2 through as a bypass.
	EXPECT_EQ(SIP_ROUTE_HEALTH_HELD, sip_route_health_candidate_bypass_at(sip_, "example.com", "", &other,
						 SIP_TRANSP_UDP, 7, 10, 2, now + 100, &rem));
	// The end is exclusive: at exactly now + hold the hold is over, and the bypass call hands out
	// the probe just as the ordinary question would.
	EXPECT_EQ(SIP_ROUTE_HEALTH_PROBE, sip_route_health_candidate_bypass_at(sip_, "example.com", "", &other,
						  SIP_TRANSP_UDP, 7, 10, 2, now + hold, &rem));
}

TEST_F(RouteHealth, KeyComparesNamesWithoutCaseAndTrailingDotsAndEmptyTargetIsHost)
{
	ASSERT_EQ(0, fail_at(1, tmr_jiffies(), nullptr));
	uint64_t rem = 0;

	struct Case {
		const char *host;
		const char *target;
		enum sip_transp tp;
		uint64_t policy;
		int expect;
	};
	// The first three rows only spell the recorded key differently and stay held. The others
	// change the target, transport, policy or host and find no record.
	const Case cases[] = {
		{"EXAMPLE.com.", "", SIP_TRANSP_UDP, 7, SIP_ROUTE_HEALTH_HELD},
		{"example.com", "example.COM", SIP_TRANSP_UDP, 7, SIP_ROUTE_HEALTH_HELD},
		{"example.com", nullptr, SIP_TRANSP_UDP, 7, SIP_ROUTE_HEALTH_HELD},
		{"example.com", "sip1.example.com", SIP_TRANSP_UDP, 7, SIP_ROUTE_HEALTH_NONE},
		{"example.com", "", SIP_TRANSP_TCP, 7, SIP_ROUTE_HEALTH_NONE},
		{"example.com", "", SIP_TRANSP_UDP, 8, SIP_ROUTE_HEALTH_NONE},
		{"example.org", "", SIP_TRANSP_UDP, 7, SIP_ROUTE_HEALTH_NONE},
		{"", "", SIP_TRANSP_UDP, 7, SIP_ROUTE_HEALTH_NONE},
	};
	for (const Case &c : cases) {
		// A std::string must not be built from a null pointer, hence the replacement text.
		SCOPED_TRACE(std::string(c.host) + "/" + (c.target ? c.target : "(null)"));
		// Passes 0 where the record was marked with 10. The first rows are still held, so that
		// value is not part of the key.
		EXPECT_EQ(c.expect,
			sip_route_health_candidate_allowed(sip_, c.host, c.target, &addr_, c.tp, c.policy, 0, 9, &rem));
	}

	struct sa other = port(5070);
	EXPECT_EQ(SIP_ROUTE_HEALTH_NONE, allowed(9, &rem, &other));

	EXPECT_TRUE(sip_route_name_eq("a.B.", "A.b"));
	EXPECT_TRUE(sip_route_name_eq(nullptr, ""));
	EXPECT_FALSE(sip_route_name_eq("a.b", "a.bc"));
}

TEST_F(RouteHealth, InvalidArguments)
{
	struct sa noport;
	ASSERT_EQ(0, sa_set_str(&noport, "192.0.2.1", 0));
	uint64_t hold = 0;
	const uint64_t now = tmr_jiffies();
	// Each call spoils one argument: the stack, the host, the address or its port. The count at
	// the end shows that a refused call leaves no record behind.
	EXPECT_EQ(RV_EINVAL,
		sip_route_health_mark_failure_at(nullptr, "h", "", &addr_, SIP_TRANSP_UDP, 0, 0, 1, now, &hold));
	EXPECT_EQ(RV_EINVAL,
		sip_route_health_mark_failure_at(sip_, nullptr, "", &addr_, SIP_TRANSP_UDP, 0, 0, 1, now, &hold));
	EXPECT_EQ(
		RV_EINVAL, sip_route_health_mark_failure_at(sip_, "", "", &addr_, SIP_TRANSP_UDP, 0, 0, 1, now, &hold));
	EXPECT_EQ(RV_EINVAL,
		sip_route_health_mark_failure_at(sip_, "h", "", nullptr, SIP_TRANSP_UDP, 0, 0, 1, now, &hold));
	EXPECT_EQ(RV_EINVAL,
		sip_route_health_mark_failure_at(sip_, "h", "", &noport, SIP_TRANSP_UDP, 0, 0, 1, now, &hold));
	EXPECT_EQ(0u, sip_route_health_count(sip_));
}

TEST_F(RouteHealth, LimitEvictsUnownedRecordOrRefusesWithEbusy)
{
	// The holds must already be over: only then does asking grant a probe, and with it the
	// ownership that protects a record from eviction.
	const uint64_t past = tmr_jiffies() - 40000;
	uint64_t rem = 0;

	// 127 records owned by probes, the 128th without owner.
	for (uint16_t i = 0; i < 128; ++i) {
		struct sa a = port((uint16_t)(10000 + i));
		ASSERT_EQ(0, fail_at(1, past, nullptr, &a));
		if (i < 127) {
			// Requests 100 to 226 each own the record of one port, 10000 to 10126.
			ASSERT_EQ(SIP_ROUTE_HEALTH_PROBE, allowed(100 + i, &rem, &a));
		}
	}
	ASSERT_EQ(128u, sip_route_health_count(sip_));

	// The 129th takes the place of the one without owner.
	struct sa extra = port(20000);
	ASSERT_EQ(0, fail_at(1, past, nullptr, &extra));
	EXPECT_EQ(128u, sip_route_health_count(sip_));
	struct sa gone = port(10127);
	// Port 10127 belonged to the last round of the loop, the only one that did not ask for a
	// probe.
	EXPECT_EQ(SIP_ROUTE_HEALTH_NONE, allowed(1, &rem, &gone));

	// Once that one is owned too, nothing can be evicted.
	ASSERT_EQ(SIP_ROUTE_HEALTH_PROBE, allowed(300, &rem, &extra));
	struct sa refused = port(20002);
	EXPECT_EQ(RV_EBUSY, fail_at(1, tmr_jiffies(), nullptr, &refused));
	// This call has no error code to return, so a full table shows as a hold of 0.
	EXPECT_EQ(0u, sip_route_health_mark_security_failure(sip_, "example.com", "", &refused, SIP_TRANSP_UDP, 7, 1));
	EXPECT_EQ(128u, sip_route_health_count(sip_));

	// A released record is evicted first, the least recently used.
	sip_route_health_release(sip_, 300);
	EXPECT_EQ(0, fail_at(1, tmr_jiffies(), nullptr, &refused));
	EXPECT_EQ(SIP_ROUTE_HEALTH_NONE, allowed(1, &rem, &extra));
}

TEST_F(RouteHealth, ExpiredRecordsVanishAndFlushesEmptyTheTable)
{
	// A hold that ended more than 300 s ago has expired.
	ASSERT_EQ(0, fail_at(1, tmr_jiffies() - 400000, nullptr));
	uint64_t rem = 0;
	EXPECT_EQ(SIP_ROUTE_HEALTH_NONE, allowed(2, &rem));
	EXPECT_EQ(0u, sip_route_health_count(sip_));

	ASSERT_EQ(0, fail_at(1, tmr_jiffies(), nullptr));
	sip_route_health_flush(sip_);
	EXPECT_EQ(0u, sip_route_health_count(sip_));

	ASSERT_EQ(0, fail_at(1, tmr_jiffies(), nullptr));
	const uint64_t gen = sip_transp_generation(sip_);
	sip_transp_flush(sip_);
	// Flushing the transports raises the generation by one and empties the route table as well.
	EXPECT_EQ(gen + 1, sip_transp_generation(sip_));
	EXPECT_EQ(0u, sip_route_health_count(sip_));
}

} // namespace
