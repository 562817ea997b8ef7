/*
 * Checks the rule that decides which audio quality events are written to the journal, with counter
 * deltas thinned out to one per interval. A policy says whether deltas are suppressed or periodic,
 * and a gate remembers the current generation and the time of the last written delta. Most gate
 * tests are lists of steps replayed in order against one gate, so each expected answer depends on
 * the steps before it. The last test compares whole gates to see which calls change that memory.
 */
#include <rovuzo/core/quality/audio_counter_delta_gate.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace rovuzo {
namespace {

using Kind = AudioQualityEventKind;
using Policy = AudioQualityCounterDeltaJournalPolicy;
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kSecond = 1'000'000'000;

// Both flags must be on for a periodic policy. configured() raises intervals below 1 to 1, so -30
// becomes 1, whereas periodic() keeps the number it is given, as the -2 check shows.
TEST(AudioCounterDeltaPolicy, ConfiguredAndEquality)
{
	struct Case {
		bool sampling;
		bool periodicEntries;
		std::int64_t interval;
		Policy expected;
	};
	const Case cases[] = {
		{true, true, 10, Policy::periodic(10)},
		{true, true, 0, Policy::periodic(1)},
		{true, true, -30, Policy::periodic(1)},
		{true, true, std::numeric_limits<std::int64_t>::max(),
			Policy::periodic(std::numeric_limits<std::int64_t>::max())},
		{true, false, 10, Policy::suppressed()},
		{false, true, 10, Policy::suppressed()},
		{false, false, 0, Policy::suppressed()},
	};
	for (const Case &c : cases)
		EXPECT_EQ(Policy::configured(c.sampling, c.periodicEntries, c.interval), c.expected)
			<< c.sampling << c.periodicEntries << " " << c.interval;

	EXPECT_EQ(Policy::suppressed(), Policy::suppressed());
	EXPECT_EQ(Policy::periodic(5), Policy::periodic(5));
	EXPECT_NE(Policy::periodic(5), Policy::periodic(6));
	EXPECT_NE(Policy::periodic(0), Policy::suppressed());
	EXPECT_NE(Policy::periodic(0), Policy::periodic(1)); // equal behaviour, different values
	EXPECT_EQ(Policy::periodic(-2).intervalSeconds(), std::int64_t{-2});
	EXPECT_FALSE(Policy::suppressed().intervalSeconds().has_value());
	EXPECT_TRUE(Policy::suppressed().isSuppressed());
}

// One call to the gate together with the answer it should give; times are in nanoseconds.
struct Step {
	Kind kind;
	std::uint64_t generation;
	std::uint64_t time;
	bool isFinal;
	Policy policy;
	bool expected;
};

// The trailing arguments are generation and then the final flag, so a final sample has to spell
// out its generation too, as in "1, true".
Step delta(std::uint64_t time, Policy policy, bool expected, std::uint64_t generation = 1, bool isFinal = false)
{
	return {Kind::counterDelta, generation, time, isFinal, policy, expected};
}

// The expected answer is fixed to true because events other than deltas pass under every policy,
// suppressed included.
Step other(Kind kind, std::uint64_t time, Policy policy, std::uint64_t generation = 1)
{
	return {kind, generation, time, false, policy, true};
}

// A single gate lives through the whole list. A mismatch does not stop the replay, so later
// failures may only be a consequence of the first one reported.
void replay(const std::vector<Step> &steps)
{
	AudioQualityCounterDeltaJournalGate gate;
	for (std::size_t i = 0; i < steps.size(); ++i) {
		const Step &s = steps[i];
		EXPECT_EQ(gate.shouldPersist(s.kind, s.generation, s.time, s.isFinal, s.policy), s.expected)
			<< "step " << i << " at " << s.time << " ns";
	}
}

// Only the current generation is remembered, so going from 1 to 2 and back to 1 counts as a new
// session each time and the first delta passes. A final sample skips the interval check and moves
// the reference, even backwards: written at 3 s after one at 10 s, it lets the next through at 8
// s. It does not override suppression.
TEST(AudioCounterDeltaGate, ReplayedDecisions)
{
	const Policy p5 = Policy::periodic(5);
	const Policy p1 = Policy::periodic(1);
	const Policy off = Policy::suppressed();
	struct Case {
		const char *name;
		std::vector<Step> steps;
	};
	// With a 5 s interval and a delta written at 3 s, the next passes at exactly 8 s and not one
	// nanosecond earlier. An ordinary delta whose time lies before the reference is refused and
	// leaves it in place. For the large intervals, 18446744073 s is the last whole second count
	// whose nanoseconds fit in 64 bits; one more is capped at the 64-bit maximum, so after a delta
	// at 0 only that very last time passes.
	const Case cases[] = {
		{"once per interval", {delta(0, p5, true), delta(2 * kSecond, p5, false), delta(5 * kSecond, p5, true),
					      delta(7 * kSecond, p5, false), delta(9'900'000'000, p5, false),
					      delta(10 * kSecond, p5, true)}},
		{"interval measured from the last written delta",
			{delta(3 * kSecond, p5, true), delta(8 * kSecond - 1, p5, false), delta(8 * kSecond, p5, true),
				delta(13 * kSecond - 1, p5, false)}},
		{"final sample is written and becomes the reference",
			{delta(0, p5, true), delta(1 * kSecond, p5, true, 1, true), delta(5 * kSecond, p5, false),
				delta(6 * kSecond, p5, true)}},
		{"final sample written even when the clock went back",
			{delta(10 * kSecond, p5, true), delta(3 * kSecond, p5, true, 1, true),
				delta(8 * kSecond, p5, true)}},
		{"a new generation starts over",
			{delta(10 * kSecond, p5, true), delta(10 * kSecond + 1'000'000, p5, true, 2),
				delta(10 * kSecond + 2'000'000, p5, false, 2),
				delta(10 * kSecond + 3'000'000, p5, true, 1)}},
		{"generation 0 is a session like any other",
			{delta(0, p5, true, 0), delta(1, p5, false, 0), delta(2, p5, true, 1)}},
		{"interval 0 behaves as one second",
			{delta(0, Policy::periodic(0), true), delta(kSecond - 1, Policy::periodic(0), false),
				delta(kSecond, Policy::periodic(0), true)}},
		{"negative interval behaves as one second",
			{delta(0, Policy::periodic(-7), true), delta(500'000'000, Policy::periodic(-7), false),
				delta(kSecond, Policy::periodic(-7), true)}},
		{"clock going back keeps the reference",
			{delta(10 * kSecond, p5, true), delta(3 * kSecond, p5, false), delta(14 * kSecond, p5, false),
				delta(15 * kSecond, p5, true)}},
		{"suppressed drops deltas, never other kinds",
			{delta(0, off, false), other(Kind::sessionStarted, 0, off),
				other(Kind::routeConfigured, 1, off), other(Kind::routeLifecycleChanged, 2, off),
				other(Kind::formatConfigured, 3, off), other(Kind::anomaly, 4, off),
				other(Kind::diagnosticTrace, 5, off), other(Kind::sessionSummary, 6, off),
				delta(7, off, false, 1, true)}},
		{"leaving suppressed lets the next delta through at once",
			{delta(0, p5, true), delta(kSecond, off, false), delta(2 * kSecond, p5, true),
				delta(3 * kSecond, p5, false)}},
		{"other kinds leave the reference alone",
			{delta(0, p5, true), other(Kind::anomaly, 3 * kSecond, p5),
				other(Kind::sessionSummary, 4 * kSecond, p5), delta(4 * kSecond, p5, false),
				delta(5 * kSecond, p5, true)}},
		{"another kind of a new generation switches sessions",
			{delta(0, p5, true), other(Kind::sessionStarted, kSecond, p5, 2),
				delta(2 * kSecond, p5, true, 2), delta(3 * kSecond, p5, false, 2)}},
		{"a policy change applies at once",
			{delta(0, p5, true), delta(kSecond, p1, true), delta(kSecond + 999'999'999, p1, false)}},
		{"an interval too large for 64-bit nanoseconds saturates",
			{delta(0, Policy::periodic(std::numeric_limits<std::int64_t>::max()), true),
				delta(kMaxU64 - 1, Policy::periodic(std::numeric_limits<std::int64_t>::max()), false),
				delta(kMaxU64, Policy::periodic(std::numeric_limits<std::int64_t>::max()), true)}},
		{"the largest interval that fits",
			{delta(0, Policy::periodic(18446744073), true),
				delta(18446744073 * kSecond - 1, Policy::periodic(18446744073), false),
				delta(18446744073 * kSecond, Policy::periodic(18446744073), true)}},
		{"just above it saturates", {delta(0, Policy::periodic(18446744074), true),
						    delta(18446744073 * kSecond, Policy::periodic(18446744074), false),
						    delta(kMaxU64, Policy::periodic(18446744074), true)}},
	};
	for (const Case &c : cases) {
		// Failures inside replay() all point at the same line, so the trace adds the case name to
		// tell them apart.
		SCOPED_TRACE(c.name);
		replay(c.steps);
	}
}

// Equality is used as a view into the gate's memory: two gates are equal when they hold the same
// session and reference, whatever calls led there.
TEST(AudioCounterDeltaGate, EqualityFollowsState)
{
	const Policy p5 = Policy::periodic(5);
	AudioQualityCounterDeltaJournalGate a, b;
	EXPECT_EQ(a, b);
	a.shouldPersist(Kind::counterDelta, 1, 0, false, p5);
	EXPECT_NE(a, b);
	b.shouldPersist(Kind::counterDelta, 1, 0, false, p5);
	EXPECT_EQ(a, b);
	// A refused delta changes nothing.
	AudioQualityCounterDeltaJournalGate before = a;
	EXPECT_FALSE(a.shouldPersist(Kind::counterDelta, 1, kSecond, false, p5));
	EXPECT_EQ(a, before);
	// Suppression forgets the reference but keeps the session.
	EXPECT_FALSE(a.shouldPersist(Kind::counterDelta, 1, kSecond, false, Policy::suppressed()));
	EXPECT_NE(a, before);
	AudioQualityCounterDeltaJournalGate sessionOnly;
	// A session start records the generation without setting a reference time, which is the same
	// state that suppression leaves behind.
	sessionOnly.shouldPersist(Kind::sessionStarted, 1, 0, false, p5);
	EXPECT_EQ(a, sessionOnly);
}

} // namespace
} // namespace rovuzo
