/*
 * Tests the path from a list of calls to the action a headset button press causes. The resolver
 * picks the call and phase that a press targets; the reducer then weighs an observation against
 * that context and answers, hangs up, declines or ignores with a reason. The reducer keeps the
 * last sequence per source and the last action time per call, so tests of a single decision use a
 * fresh one, while ordering, cooldown and reset tests replay several observations through the same
 * one.
 */
#include <rovuzo/hid/hook_intent.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rovuzo {

// GoogleTest finds this printer by argument-dependent lookup, so it must sit in the namespace of
// RemoteHookDecision and not in the unnamed one below. Failures then show text such as hangUp(7).
void PrintTo(const RemoteHookDecision &d, std::ostream *os)
{
	*os << d.describe();
}

namespace {

using Phase = RemoteHookCallPhase;
using Shape = RemoteHookActionShape;
using Signal = RemoteHookSignal;
using Reason = RemoteHookIgnoreReason;
using Decision = RemoteHookDecision;

constexpr std::int64_t kCall = 7;
// The fields are vendor, product, location and interface. Ordering is tracked for the whole
// combination, as the per-source test shows by changing just one of them.
const RemoteHookSource kGenericSource{0x1234, 0x5678, 0x14100000, 11};
// This vendor and product pair is held to stricter evidence while ringing; the test with
// neighbouring IDs shows that both numbers must match.
const RemoteHookSource kEposSource{0x1395, 0x018E, 0x14200000, 21};

RemoteHookCallContext context(std::uint64_t generation, std::optional<std::int64_t> target, Phase phase)
{
	return {generation, target, phase};
}

// Takes the context as seen when the press was observed, which may differ from the current one
// passed to decide. A mismatch between the two is what makes an observation stale.
RemoteHookObservation observe(std::uint64_t sequence, double at, RemoteHookCallContext seen, Shape shape, Signal signal,
	RemoteHookSource source = kGenericSource)
{
	return {sequence, at, seen, source, shape, signal};
}

TEST(RemoteHookVocabulary, RawStringsRoundTripAndUnknownTextIsAbsent)
{
	// Looping over the table's own cases means a value added there is covered without touching
	// this test.
	for (auto v : kRemoteHookSignals.cases())
		EXPECT_EQ(remoteHookSignalFromRaw(rawValue(v)), v);
	for (auto v : kRemoteHookIgnoreReasons.cases())
		EXPECT_EQ(remoteHookIgnoreReasonFromRaw(rawValue(v)), v);
	// Literal spellings are pinned as well, because a round trip would still pass if both
	// directions changed together.
	EXPECT_EQ(rawValue(Shape::offHook), "offHook");
	EXPECT_EQ(rawValue(Phase::connecting), "connecting");
	EXPECT_EQ(rawValue(Reason::offHookWhileActive), "offHookWhileActive");
	// These near misses, in letter case, hyphenation or a shortened name, must give no value and
	// not a closest match.
	EXPECT_EQ(remoteHookCallPhaseFromRaw("Active"), std::nullopt);
	EXPECT_EQ(remoteHookActionShapeFromRaw("off-hook"), std::nullopt);
	EXPECT_EQ(remoteHookSignalFromRaw(""), std::nullopt);
	EXPECT_EQ(remoteHookIgnoreReasonFromRaw("cooldown"), std::nullopt);
}

TEST(RemoteHookVocabulary, DecisionsCompareByCaseAndPayload)
{
	EXPECT_EQ(Decision::answer(3), Decision::answer(3));
	// Equality covers the call ID and, below, the action itself: the same ID under answer and
	// hangUp still differs.
	EXPECT_NE(Decision::answer(3), Decision::answer(4));
	EXPECT_NE(Decision::answer(3), Decision::hangUp(3));
	EXPECT_NE(Decision::hangUp(3), Decision::decline(3));
	EXPECT_NE(Decision::ignore(Reason::actionCooldown), Decision::ignore(Reason::reportWarmup));
	// A negative ID comes back unchanged, so no number is reserved to mean "no call"; absence is
	// expressed by nullopt.
	EXPECT_EQ(Decision::decline(-2).callID(), -2);
	EXPECT_EQ(Decision::ignore(Reason::reportWarmup).callID(), std::nullopt);
	EXPECT_EQ(Decision::hangUp(9).ignoreReason(), std::nullopt);
	EXPECT_EQ(Decision::hangUp(9).describe(), "hangUp(9)");
	EXPECT_EQ(Decision::ignore(Reason::staleCallContext).describe(), "ignore(staleCallContext)");
}

// One observation against a fresh reducer, stamped with the current context.
struct EvidenceCase {
	std::string name;
	Phase phase;
	Shape shape;
	Signal signal;
	bool fromEpos;
	// While set, report signals are refused with reportWarmup, but element signals still act.
	bool warmup;
	Decision expected;
};

// Each row isolates one decision by phase, shape, signal and source. Several rows combine two
// grounds for refusal to fix which reason wins. While ringing, an on-hook shape from an
// unvalidated callback is ambiguous, and the same shape from a telephony element gives
// onHookWhileRinging, so evidence is judged before shape.
TEST(RemoteHookIntentReducer, DecidesByPhaseShapeAndEvidence)
{
	// The evidence needed depends on the phase. A quiet gap repeat is ambiguous while ringing or
	// connecting but hangs up an active call, whereas a synchronized cohort is ambiguous in all
	// three unless the shape is drop, which declines a ringing call even on that evidence. An
	// off-hook shape is refused during a call when it comes from an element, yet hangs up when it
	// comes from a state edge or fast repeat.
	const std::vector<EvidenceCase> cases = {
		// ringing
		{"ring toggle element answers", Phase::ringing, Shape::toggle, Signal::telephonyElement, false, false,
			Decision::answer(kCall)},
		{"ring offHook custom answers", Phase::ringing, Shape::offHook, Signal::customElement, false, false,
			Decision::answer(kCall)},
		{"ring state edge answers", Phase::ringing, Shape::toggle, Signal::reportStateEdge, false, false,
			Decision::answer(kCall)},
		{"ring fast repeat answers", Phase::ringing, Shape::offHook, Signal::reportFastRepeat, false, false,
			Decision::answer(kCall)},
		{"ring validated callback answers", Phase::ringing, Shape::toggle, Signal::validatedReportCallback,
			false, false, Decision::answer(kCall)},
		{"ring cohort is ambiguous", Phase::ringing, Shape::toggle, Signal::reportSynchronizedCohort, false,
			false, Decision::ignore(Reason::ambiguousIncomingEvidence)},
		{"ring quiet gap repeat is ambiguous", Phase::ringing, Shape::offHook, Signal::reportQuietGapRepeat,
			false, false, Decision::ignore(Reason::ambiguousIncomingEvidence)},
		{"ring indicator repeat is ambiguous", Phase::ringing, Shape::toggle, Signal::reportIndicatorRepeat,
			false, false, Decision::ignore(Reason::ambiguousIncomingEvidence)},
		{"ring unvalidated callback is ambiguous", Phase::ringing, Shape::toggle,
			Signal::unvalidatedReportCallback, false, false,
			Decision::ignore(Reason::ambiguousIncomingEvidence)},
		{"ring button on-hook is ambiguous", Phase::ringing, Shape::onHook, Signal::reportButtonOnHook, false,
			false, Decision::ignore(Reason::ambiguousIncomingEvidence)},
		{"ring onHook from unauthorised signal is ambiguous first", Phase::ringing, Shape::onHook,
			Signal::unvalidatedReportCallback, false, false,
			Decision::ignore(Reason::ambiguousIncomingEvidence)},
		{"ring onHook element", Phase::ringing, Shape::onHook, Signal::telephonyElement, false, false,
			Decision::ignore(Reason::onHookWhileRinging)},
		{"ring epos toggle telephony answers", Phase::ringing, Shape::toggle, Signal::telephonyElement, true,
			false, Decision::answer(kCall)},
		{"ring epos custom element is ambiguous", Phase::ringing, Shape::toggle, Signal::customElement, true,
			false, Decision::ignore(Reason::ambiguousIncomingEvidence)},
		{"ring epos state edge is ambiguous", Phase::ringing, Shape::offHook, Signal::reportStateEdge, true,
			false, Decision::ignore(Reason::ambiguousIncomingEvidence)},
		{"ring drop declines on report evidence", Phase::ringing, Shape::drop, Signal::reportSynchronizedCohort,
			false, false, Decision::decline(kCall)},
		{"ring drop from epos declines", Phase::ringing, Shape::drop, Signal::unvalidatedReportCallback, true,
			false, Decision::decline(kCall)},
		{"ring drop during warm-up on report", Phase::ringing, Shape::drop, Signal::reportStateEdge, false,
			true, Decision::ignore(Reason::reportWarmup)},
		{"ring element ignores warm-up", Phase::ringing, Shape::toggle, Signal::telephonyElement, false, true,
			Decision::answer(kCall)},
		{"ring report in warm-up", Phase::ringing, Shape::toggle, Signal::reportStateEdge, false, true,
			Decision::ignore(Reason::reportWarmup)},
		// connecting
		{"conn toggle element hangs up", Phase::connecting, Shape::toggle, Signal::telephonyElement, false,
			false, Decision::hangUp(kCall)},
		{"conn onHook element hangs up", Phase::connecting, Shape::onHook, Signal::customElement, false, false,
			Decision::hangUp(kCall)},
		{"conn drop element hangs up", Phase::connecting, Shape::drop, Signal::telephonyElement, false, false,
			Decision::hangUp(kCall)},
		{"conn offHook element refused", Phase::connecting, Shape::offHook, Signal::telephonyElement, false,
			false, Decision::ignore(Reason::offHookWhileActive)},
		{"conn offHook report hangs up", Phase::connecting, Shape::offHook, Signal::reportStateEdge, false,
			false, Decision::hangUp(kCall)},
		{"conn cohort ambiguous", Phase::connecting, Shape::toggle, Signal::reportSynchronizedCohort, false,
			false, Decision::ignore(Reason::ambiguousConnectingEvidence)},
		{"conn button on-hook ambiguous", Phase::connecting, Shape::onHook, Signal::reportButtonOnHook, false,
			false, Decision::ignore(Reason::ambiguousConnectingEvidence)},
		{"conn ambiguous before offHook check", Phase::connecting, Shape::offHook, Signal::reportQuietGapRepeat,
			false, false, Decision::ignore(Reason::ambiguousConnectingEvidence)},
		{"conn epos custom element hangs up", Phase::connecting, Shape::toggle, Signal::customElement, true,
			false, Decision::hangUp(kCall)},
		// active
		{"active toggle element hangs up", Phase::active, Shape::toggle, Signal::telephonyElement, false, false,
			Decision::hangUp(kCall)},
		{"active onHook element hangs up", Phase::active, Shape::onHook, Signal::telephonyElement, false, false,
			Decision::hangUp(kCall)},
		{"active offHook element refused", Phase::active, Shape::offHook, Signal::customElement, false, false,
			Decision::ignore(Reason::offHookWhileActive)},
		{"active offHook report hangs up", Phase::active, Shape::offHook, Signal::reportFastRepeat, false,
			false, Decision::hangUp(kCall)},
		{"active quiet gap repeat hangs up", Phase::active, Shape::toggle, Signal::reportQuietGapRepeat, false,
			false, Decision::hangUp(kCall)},
		{"active button on-hook hangs up", Phase::active, Shape::onHook, Signal::reportButtonOnHook, true,
			false, Decision::hangUp(kCall)},
		{"active unvalidated callback hangs up", Phase::active, Shape::toggle,
			Signal::unvalidatedReportCallback, false, false, Decision::hangUp(kCall)},
		{"active cohort ambiguous", Phase::active, Shape::toggle, Signal::reportSynchronizedCohort, false,
			false, Decision::ignore(Reason::ambiguousActiveEvidence)},
		{"active drop hangs up", Phase::active, Shape::drop, Signal::telephonyElement, false, false,
			Decision::hangUp(kCall)},
		{"active report in warm-up", Phase::active, Shape::toggle, Signal::reportIndicatorRepeat, false, true,
			Decision::ignore(Reason::reportWarmup)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// A new reducer per row is needed because each row uses sequence 1 and call 7; a shared
		// one would refuse later rows as duplicates or for cooldown.
		RemoteHookIntentReducer reducer(0.25);
		// The same context serves as seen and current, so no row can fail as stale and the result
		// rests on the evidence.
		const auto ctx = context(4, kCall, c.phase);
		const auto obs = observe(1, 100.0, ctx, c.shape, c.signal, c.fromEpos ? kEposSource : kGenericSource);
		EXPECT_EQ(reducer.decide(obs, ctx, c.warmup), c.expected);
	}
}

// The stricter rule depends on vendor and product together. Changing either number by one restores
// the ordinary rule, under which these signals answer the call.
TEST(RemoteHookIntentReducer, OnlyTheExactEposProductNeedsTheTelephonyElementToAnswer)
{
	struct SourceCase {
		std::string name;
		RemoteHookSource source;
		Decision expected;
	};
	const std::vector<SourceCase> cases = {
		{"epos impact", kEposSource, Decision::ignore(Reason::ambiguousIncomingEvidence)},
		{"same vendor, other product", {0x1395, 0x018F, 1, 30}, Decision::answer(kCall)},
		{"other vendor, same product", {0x1396, 0x018E, 1, 31}, Decision::answer(kCall)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// All three signals answer a ringing call from an ordinary source, so a refusal here can
		// come only from the source's identity.
		for (auto signal : {Signal::customElement, Signal::reportStateEdge, Signal::validatedReportCallback}) {
			// Created inside the signal loop because all three observations reuse sequence 1 from
			// the same source.
			RemoteHookIntentReducer reducer(0.25);
			const auto ctx = context(3, kCall, Phase::ringing);
			EXPECT_EQ(reducer.decide(observe(1, 1.0, ctx, Shape::offHook, signal, c.source), ctx, false),
				c.expected)
				<< rawValue(signal);
		}
	}
}

struct ContextCase {
	std::string name;
	RemoteHookCallContext seen;
	RemoteHookCallContext current;
	Decision expected;
};

// The seen and current contexts must agree in generation, target and phase before anything else is
// judged. A refusal on this ground must leave no trace, so that the same sequence can still be
// used when the context fits.
TEST(RemoteHookIntentReducer, RefusesObservationsFromAnotherContextWithoutConsumingTheirSequence)
{
	// Stale wins over not actionable: with no target on either side but different phases the
	// reason is staleCallContext, and noActionableCall appears just when both contexts are equal.
	// An idle phase is not actionable even if a target is set. A newer generation is refused like
	// an older one, so the test is for equality and not for order.
	const std::vector<ContextCase> cases = {
		{"older generation", context(3, kCall, Phase::active), context(4, kCall, Phase::active),
			Decision::ignore(Reason::staleCallContext)},
		{"newer generation", context(5, kCall, Phase::active), context(4, kCall, Phase::active),
			Decision::ignore(Reason::staleCallContext)},
		{"seen no target, current has one", context(4, std::nullopt, Phase::active),
			context(4, kCall, Phase::active), Decision::ignore(Reason::staleCallContext)},
		{"seen no target, phases differ", context(4, std::nullopt, Phase::idle),
			context(4, std::nullopt, Phase::ringing), Decision::ignore(Reason::staleCallContext)},
		{"both idle without target", context(4, std::nullopt, Phase::idle),
			context(4, std::nullopt, Phase::idle), Decision::ignore(Reason::noActionableCall)},
		{"idle context", RemoteHookCallContext::idle(), RemoteHookCallContext::idle(),
			Decision::ignore(Reason::noActionableCall)},
		{"current lost its target", context(4, kCall, Phase::active), context(4, std::nullopt, Phase::active),
			Decision::ignore(Reason::staleCallContext)},
		{"other target", context(4, kCall, Phase::active), context(4, kCall + 1, Phase::active),
			Decision::ignore(Reason::staleCallContext)},
		{"other phase", context(4, kCall, Phase::ringing), context(4, kCall, Phase::active),
			Decision::ignore(Reason::staleCallContext)},
		{"target with idle phase", context(4, kCall, Phase::idle), context(4, kCall, Phase::idle),
			Decision::ignore(Reason::noActionableCall)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		RemoteHookIntentReducer reducer(0.25);
		EXPECT_EQ(reducer.decide(
				  observe(9, 50.0, c.seen, Shape::toggle, Signal::telephonyElement), c.current, false),
			c.expected);
		// Both maps staying empty shows that the refusal recorded neither a sequence nor an action
		// time.
		EXPECT_TRUE(reducer.lastSequenceBySource().empty());
		EXPECT_TRUE(reducer.lastActionAtByCallID().empty());
		// The same sequence is still welcome once the context matches.
		const auto good = context(4, kCall, Phase::active);
		// Sequence 9 at the same time now hangs up. Had the refusal consumed it, this would be
		// duplicateOrOutOfOrder.
		EXPECT_EQ(reducer.decide(observe(9, 50.0, good, Shape::toggle, Signal::telephonyElement), good, false),
			Decision::hangUp(kCall));
	}
}

// A run of observations against one reducer.
struct Step {
	std::uint64_t sequence;
	double at;
	RemoteHookSource source;
	Shape shape;
	Signal signal;
	bool warmup;
	Decision expected;
};

// Feeds the steps in order to one reducer, so each expectation depends on those before it. The
// context is fixed for the run, which keeps staleness out of the picture. The step index is
// traced, counting from 0, because a failed EXPECT does not stop the loop and later steps may fail
// as a consequence.
void replay(RemoteHookIntentReducer &reducer, const RemoteHookCallContext &ctx, const std::vector<Step> &steps)
{
	for (std::size_t i = 0; i < steps.size(); ++i) {
		const auto &s = steps[i];
		SCOPED_TRACE("step " + std::to_string(i));
		EXPECT_EQ(reducer.decide(observe(s.sequence, s.at, ctx, s.shape, s.signal, s.source), ctx, s.warmup),
			s.expected);
	}
}

// Unlike a context mismatch, a refusal for warm-up, weak evidence or cooldown uses up the
// sequence. The same press therefore cannot be offered again with better evidence.
TEST(RemoteHookIntentReducer, OrdersObservationsPerSourceAndConsumesRefusedSequences)
{
	auto otherInterface = kGenericSource;
	otherInterface.interfaceID = 12;
	auto otherLocation = kGenericSource;
	// A missing location is a source of its own, not a wildcard that matches the known location.
	otherLocation.locationID = std::nullopt;
	const auto active = context(2, kCall, Phase::active);

	RemoteHookIntentReducer reducer(0.25);
	// The call is shared by the sources while the sequences are not. The hang-up at 10.2 from
	// interface 12 blocks the press at 10.3 from another source, 0.1 s later. At 10.5 the cooldown
	// of 0.25 s has passed, so sequence 6 fails purely as a repeat, and sequence 7 at the same
	// time goes through.
	replay(reducer, active,
		{
			// warm-up refusal consumes sequence 5
			{5, 10.0, kGenericSource, Shape::toggle, Signal::reportStateEdge, true,
				Decision::ignore(Reason::reportWarmup)},
			{5, 10.0, kGenericSource, Shape::toggle, Signal::telephonyElement, false,
				Decision::ignore(Reason::duplicateOrOutOfOrder)},
			// ambiguous evidence consumes sequence 6
			{6, 10.1, kGenericSource, Shape::toggle, Signal::reportSynchronizedCohort, false,
				Decision::ignore(Reason::ambiguousActiveEvidence)},
			{6, 10.1, kGenericSource, Shape::toggle, Signal::telephonyElement, false,
				Decision::ignore(Reason::duplicateOrOutOfOrder)},
			{4, 10.1, kGenericSource, Shape::toggle, Signal::telephonyElement, false,
				Decision::ignore(Reason::duplicateOrOutOfOrder)},
			// same sequence on another interface or location is judged on its own
			{6, 10.2, otherInterface, Shape::toggle, Signal::telephonyElement, false,
				Decision::hangUp(kCall)},
			{6, 10.3, otherLocation, Shape::toggle, Signal::telephonyElement, false,
				Decision::ignore(Reason::actionCooldown)},
			// the cooldown refusal consumed 6 on that location too
			{6, 10.5, otherLocation, Shape::toggle, Signal::telephonyElement, false,
				Decision::ignore(Reason::duplicateOrOutOfOrder)},
			{7, 10.5, otherLocation, Shape::toggle, Signal::telephonyElement, false,
				Decision::hangUp(kCall)},
		});
	// The three entries are the original source, the one on interface 12 and the one without a
	// location.
	EXPECT_EQ(reducer.lastSequenceBySource().size(), 3u);
	// The late sequence 4 was refused without lowering the stored 6.
	EXPECT_EQ(reducer.lastSequenceBySource().at(kGenericSource), 6u);
}

TEST(RemoteHookIntentReducer, CooldownPerCall)
{
	const auto active = context(1, kCall, Phase::active);
	struct CooldownCase {
		std::string name;
		double secondAt;
		Decision expected;
	};
	// The limit is exclusive: 0.25 s after the action is allowed. Both 100.25 and 0.25 are exact
	// in binary, so rounding cannot blur that case. A clock that runs backwards gives a negative
	// gap of -1.0, which is below the cooldown and therefore refused.
	const std::vector<CooldownCase> cases = {
		{"0.2 s later", 100.2, Decision::ignore(Reason::actionCooldown)},
		{"exactly the cooldown later", 100.25, Decision::hangUp(kCall)},
		{"well after", 101.0, Decision::hangUp(kCall)},
		{"clock ran backwards", 99.0, Decision::ignore(Reason::actionCooldown)},
		{"same instant", 100.0, Decision::ignore(Reason::actionCooldown)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// A fresh reducer keeps the action time of one case from affecting the next.
		RemoteHookIntentReducer reducer(0.25);
		replay(reducer, active,
			{
				{1, 100.0, kGenericSource, Shape::toggle, Signal::telephonyElement, false,
					Decision::hangUp(kCall)},
				{2, c.secondAt, kGenericSource, Shape::toggle, Signal::telephonyElement, false,
					c.expected},
			});
	}

	// A refused candidate does not renew the entry, and another call is free.
	RemoteHookIntentReducer reducer(0.25);
	// The third press is 0.3 s after the accepted one but just 0.1 s after the refused one. Its
	// hang-up shows that the cooldown counts from the last action and not from the last attempt.
	replay(reducer, active,
		{
			{1, 200.0, kGenericSource, Shape::toggle, Signal::telephonyElement, false,
				Decision::hangUp(kCall)},
			{2, 200.2, kGenericSource, Shape::toggle, Signal::telephonyElement, false,
				Decision::ignore(Reason::actionCooldown)},
			{3, 200.3, kGenericSource, Shape::toggle, Signal::telephonyElement, false,
				Decision::hangUp(kCall)},
		});
	const auto ringingOther = context(2, kCall + 1, Phase::ringing);
	// Just 0.05 s after the hang-up of call 7, call 8 can be answered, because the cooldown is
	// kept per call. The sequence still has to rise to 4, as the source is the same.
	EXPECT_EQ(reducer.decide(observe(4, 200.35, ringingOther, Shape::toggle, Signal::telephonyElement),
			  ringingOther, false),
		Decision::answer(kCall + 1));
	// At 200.35 the entry for call 7 is 0.05 s old, too recent to be pruned, so both calls are
	// listed.
	EXPECT_EQ(reducer.lastActionAtByCallID().size(), 2u);
	// Entries older than the cooldown are pruned by the next candidate action.
	EXPECT_EQ(reducer.decide(
			  observe(5, 201.0, ringingOther, Shape::drop, Signal::telephonyElement), ringingOther, false),
		Decision::decline(kCall + 1));
	// By 201.0 the entries from 200.3 and 200.35 are 0.7 s and 0.65 s old. Both have expired, and
	// the decline writes a new one for call 8.
	EXPECT_EQ(reducer.lastActionAtByCallID().size(), 1u);
	EXPECT_EQ(reducer.lastActionAtByCallID().at(kCall + 1), 201.0);
}

// A reset clears what was learned from observations but leaves the configured cooldown in force
// for later actions.
TEST(RemoteHookIntentReducer, ResetForgetsSequencesAndActionsButKeepsCooldown)
{
	const auto active = context(1, kCall, Phase::active);
	RemoteHookIntentReducer reducer(0.5);
	EXPECT_EQ(reducer.decide(observe(10, 5.0, active, Shape::toggle, Signal::telephonyElement), active, false),
		Decision::hangUp(kCall));
	reducer.reset();
	EXPECT_TRUE(reducer.lastSequenceBySource().empty());
	EXPECT_TRUE(reducer.lastActionAtByCallID().empty());
	EXPECT_EQ(reducer.actionCooldown(), 0.5);
	// This press would fail twice without the reset: sequence 1 is below 10, and 5.1 is 0.1 s
	// after the last action with a cooldown of 0.5 s.
	EXPECT_EQ(reducer.decide(observe(1, 5.1, active, Shape::toggle, Signal::telephonyElement), active, false),
		Decision::hangUp(kCall));
	// The gap from 5.1 is 0.3 s, still below 0.5 s, so the refusal proves that the cooldown is
	// applied again and not merely stored.
	EXPECT_EQ(reducer.decide(observe(2, 5.4, active, Shape::toggle, Signal::telephonyElement), active, false),
		Decision::ignore(Reason::actionCooldown));
}

using Dir = RemoteHookCallDirection;
using Life = RemoteHookCallLifecycle;

struct ResolveCase {
	std::string name;
	std::vector<RemoteHookCallSnapshot> calls;
	// May be absent, or may name a call that has ended or is not in the list; both of the latter
	// fall back as if no focus were set.
	std::optional<std::int64_t> focused;
	RemoteHookCallTarget expected;
};

// Calls that are idle or disconnected are left out first. A ringing incoming call then comes
// before the rest, even a focused active one, with focus deciding between several ringing calls
// and the first taken otherwise. With none ringing, the focused call is used, or else the last
// remaining one.
TEST(RemoteHookCallContextResolver, PicksTheCallAPressTargets)
{
	// Direction matters for ringing: an outgoing call whose far end rings counts as connecting, so
	// a press on it hangs up and does not answer. Note the opposite fallbacks, where two ringing
	// calls without focus give call 1 but two active ones give call 2. The order of the list is
	// therefore part of the input.
	const std::vector<ResolveCase> cases = {
		{"no calls", {}, std::nullopt, {std::nullopt, Phase::idle}},
		{"no calls but a focus", {}, 3, {std::nullopt, Phase::idle}},
		{"only finished calls", {{1, Dir::incoming, Life::disconnected}, {2, Dir::outgoing, Life::idle}}, 1,
			{std::nullopt, Phase::idle}},
		{"focused outgoing and a ringing incoming",
			{{1, Dir::outgoing, Life::active}, {2, Dir::incoming, Life::ringing}}, 1, {2, Phase::ringing}},
		{"focused ringing incoming beats the first",
			{{1, Dir::incoming, Life::ringing}, {2, Dir::incoming, Life::ringing}}, 2, {2, Phase::ringing}},
		{"first ringing incoming without focus",
			{{1, Dir::incoming, Life::ringing}, {2, Dir::incoming, Life::ringing}}, std::nullopt,
			{1, Phase::ringing}},
		{"focus on an unknown call", {{1, Dir::incoming, Life::ringing}, {2, Dir::incoming, Life::ringing}}, 9,
			{1, Phase::ringing}},
		{"two active without focus take the later",
			{{1, Dir::incoming, Life::active}, {2, Dir::outgoing, Life::active}}, std::nullopt,
			{2, Phase::active}},
		{"two active with focus on the first",
			{{1, Dir::incoming, Life::active}, {2, Dir::outgoing, Life::active}}, 1, {1, Phase::active}},
		{"outgoing ringing far end is connecting", {{4, Dir::outgoing, Life::ringing}}, std::nullopt,
			{4, Phase::connecting}},
		{"focused connecting", {{1, Dir::outgoing, Life::connecting}, {2, Dir::incoming, Life::active}}, 1,
			{1, Phase::connecting}},
		{"last collected skips finished calls",
			{{1, Dir::incoming, Life::active}, {2, Dir::outgoing, Life::disconnected}}, std::nullopt,
			{1, Phase::active}},
		{"focus on a finished call falls back to the last collected",
			{{1, Dir::incoming, Life::connecting}, {2, Dir::outgoing, Life::disconnected}}, 2,
			{1, Phase::connecting}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(RemoteHookCallContextResolver::resolve(c.calls, c.focused), c.expected);
	}
}

// Checks the conversion that feeds the resolver. Finished calls are kept in the snapshots, since
// leaving them out is the resolver's task.
TEST(RemoteHookCallContextResolver, SnapshotsFollowTheCallList)
{
	// One call per state, with mixed directions, so that a wrong mapping of either field shows up
	// in a single comparison.
	std::vector<ActiveCall> calls = {
		ActiveCall(1, CallDirection::incoming, "sip:a@x", CallState::idle, false, false, false, false),
		ActiveCall(2, CallDirection::outgoing, "sip:b@x", CallState::ringing, false, false, false, false),
		ActiveCall(3, CallDirection::incoming, "sip:c@x", CallState::connecting, false, false, false, false),
		ActiveCall(4, CallDirection::outgoing, "sip:d@x", CallState::confirmed, true, false, false, false),
		ActiveCall(5, CallDirection::incoming, "sip:e@x", CallState::disconnected, false, false, false, false),
	};
	// The state confirmed becomes active and the other four keep their names. Entries must stay in
	// list order, because the resolver falls back to the first or last call.
	const std::vector<RemoteHookCallSnapshot> expected = {
		{1, Dir::incoming, Life::idle},
		{2, Dir::outgoing, Life::ringing},
		{3, Dir::incoming, Life::connecting},
		{4, Dir::outgoing, Life::active},
		{5, Dir::incoming, Life::disconnected},
	};
	EXPECT_EQ(remoteHookCallSnapshots(calls), expected);
}

} // namespace
} // namespace rovuzo
