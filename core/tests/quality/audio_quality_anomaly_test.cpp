/*
 * Tests how a counter delta is turned into a list of anomalies, and how a single anomaly is read
 * from and written to JSON. The derivation tests fill an AudioQualityCounterSnapshot, pass it
 * through anomalies() as a delta, and compare the resulting list including its order. Anomalies
 * derived this way carry a kind and a count only; observedValue and threshold are exercised by the
 * JSON fixtures.
 */
#include <rovuzo/core/quality/audio_quality_anomaly.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace rovuzo {
namespace {

using K = AudioQualityAnomalyKind;
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Wraps the counters in a delta by hand, so these tests do not depend on how deltas are computed.
// didReset defaults to false, and the tests that pass true expect the same result.
std::vector<AudioQualityAnomaly> anomalies(const AudioQualityCounterSnapshot &counters, bool didReset = false)
{
	return AudioQualityAnomaly::fromDelta({didReset, counters});
}

// The shape of an anomaly derived from counters: both optional measurements stay empty.
AudioQualityAnomaly plain(K kind, std::uint64_t count)
{
	return {kind, count, std::nullopt, std::nullopt};
}

// These strings are what the "kind" key holds in JSON, so renaming one would stop existing data
// from being read. The order of cases() is fixed here as well.
TEST(AudioQualityAnomalyKind, RawValuesAreTheCaseNames)
{
	const std::vector<std::string> expected = {"localReceiveLoss", "peerReportedTransmitLoss",
		"jitterBufferOverflow", "captureBufferUnderrun", "transmitBufferUnderrun", "playoutBufferUnderrun",
		"captureCallbackGap", "renderCallbackGap", "converterError", "concealmentError", "traceEventsDropped"};
	const std::vector<K> cases = kAudioQualityAnomalyKinds.cases();
	ASSERT_EQ(cases.size(), expected.size());
	for (std::size_t i = 0; i < cases.size(); ++i) {
		EXPECT_EQ(kAudioQualityAnomalyKinds.raw(cases[i]), expected[i]);
		EXPECT_EQ(kAudioQualityAnomalyKinds.fromRaw(expected[i]), cases[i]);
	}
	// Lookup is exact: a different case, a trailing space or an unknown word finds nothing.
	for (const char *other : {"LocalReceiveLoss", "localreceiveloss", "localReceiveLoss ", "", "anomaly"})
		EXPECT_FALSE(kAudioQualityAnomalyKinds.fromRaw(other).has_value()) << other;
}

TEST(AudioQualityAnomalyDerivation, EachTroubleCounterNamesItsKind)
{
	using Set = std::function<void(AudioQualityCounterSnapshot &, std::uint64_t)>;
	struct Case {
		const char *counter;
		Set set;
		K kind;
	};
	// Each setter touches one counter, so exactly one anomaly must come out. Kinds are not unique
	// to a counter: the local playout and bridge render underruns share playoutBufferUnderrun, and
	// the two converters share converterError. No row yields peerReportedTransmitLoss.
	const Case cases[] = {
		{"localReceiveFromRemote.locallyObservedLostPackets",
			[](auto &c, auto v) { c.localReceiveFromRemote.locallyObservedLostPackets = v; },
			K::localReceiveLoss},
		{"jitterBuffer.overflowEvents", [](auto &c, auto v) { c.jitterBuffer.overflowEvents = v; },
			K::jitterBufferOverflow},
		{"localTransmitToRemote.pcmBufferUnderrunEvents",
			[](auto &c, auto v) { c.localTransmitToRemote.pcmBufferUnderrunEvents = v; },
			K::transmitBufferUnderrun},
		{"localPlayout.pcmBufferUnderrunEvents",
			[](auto &c, auto v) { c.localPlayout.pcmBufferUnderrunEvents = v; }, K::playoutBufferUnderrun},
		{"bridgeBuffers.captureUnderrunEvents",
			[](auto &c, auto v) { c.bridgeBuffers.captureUnderrunEvents = v; }, K::captureBufferUnderrun},
		{"bridgeBuffers.renderUnderrunEvents",
			[](auto &c, auto v) { c.bridgeBuffers.renderUnderrunEvents = v; }, K::playoutBufferUnderrun},
		{"halCapture.deadlineMissEvents", [](auto &c, auto v) { c.halCapture.deadlineMissEvents = v; },
			K::captureCallbackGap},
		{"halRender.deadlineMissEvents", [](auto &c, auto v) { c.halRender.deadlineMissEvents = v; },
			K::renderCallbackGap},
		{"captureConverter.errorEvents", [](auto &c, auto v) { c.captureConverter.errorEvents = v; },
			K::converterError},
		{"renderConverter.errorEvents", [](auto &c, auto v) { c.renderConverter.errorEvents = v; },
			K::converterError},
		{"concealment.errorEvents", [](auto &c, auto v) { c.concealment.errorEvents = v; },
			K::concealmentError},
		{"droppedDiagnosticTraceEvents", [](auto &c, auto v) { c.droppedDiagnosticTraceEvents = v; },
			K::traceEventsDropped},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.counter);
		// A count of 1 shows that there is no minimum before an anomaly is reported, and the
		// maximum shows that the count is not narrowed on the way.
		for (std::uint64_t count : {std::uint64_t{1}, std::uint64_t{17}, kMaxU64}) {
			AudioQualityCounterSnapshot counters;
			c.set(counters, count);
			EXPECT_EQ(anomalies(counters), std::vector{plain(c.kind, count)});
			// After a reset the delta holds full values, and the count is that value.
			EXPECT_EQ(anomalies(counters, true), std::vector{plain(c.kind, count)});
		}
	}
}

TEST(AudioQualityAnomalyDerivation, OrderAndCombinations)
{
	AudioQualityCounterSnapshot none;
	EXPECT_TRUE(anomalies(none).empty());
	EXPECT_TRUE(anomalies(none, true).empty());

	// Counters outside the table never make anomalies.
	AudioQualityCounterSnapshot healthy;
	// Several of these sit close to counters that do count, such as jitterBuffer.lostFrames beside
	// overflowEvents, or the playout underruns of receiverBuffers beside those of localPlayout, so
	// a mix-up between neighbours would show here.
	healthy.localReceiveFromRemote.rtpPackets = 500;
	healthy.localReceiveFromRemote.latePackets = 3;
	healthy.localTransmitToRemote.pcmBufferOverrunEvents = 2;
	healthy.jitterBuffer.lostFrames = 4;
	healthy.jitterBuffer.emptyReadEvents = 9;
	healthy.halCapture.statusErrorEvents = 1;
	healthy.bridgeBuffers.renderReferenceUnderrunEvents = 6;
	healthy.renderLimiter.activationEvents = 8;
	healthy.routeLifecycle.openRetryAttempts = 2;
	healthy.receiverBuffers.playoutUnderrunEvents = 5;
	healthy.concealment.missingFrames = 12;
	healthy.remoteReportOfLocalTransmit.reportsReceived = 3;
	EXPECT_TRUE(anomalies(healthy).empty());

	// Both playout underruns, in table order.
	AudioQualityCounterSnapshot playout;
	playout.localPlayout.pcmBufferUnderrunEvents = 2;
	playout.bridgeBuffers.renderUnderrunEvents = 5;
	// Unlike the converter errors below, equal kinds from two sources stay as separate entries
	// with their own counts and are not added up to 7. The outer parentheses keep the comma
	// between the elements from splitting the macro arguments.
	EXPECT_EQ(anomalies(playout),
		(std::vector{plain(K::playoutBufferUnderrun, 2), plain(K::playoutBufferUnderrun, 5)}));

	// One converter anomaly for the sum of both converters.
	AudioQualityCounterSnapshot converters;
	converters.captureConverter.errorEvents = 1;
	converters.renderConverter.errorEvents = 2;
	EXPECT_EQ(anomalies(converters), std::vector{plain(K::converterError, 3)});
	converters.captureConverter.errorEvents = kMaxU64;
	// The sum clamps. Wrapping would turn the maximum plus 2 into 1, and the maximum plus the
	// maximum into one less than the maximum, both of which would misreport the errors.
	EXPECT_EQ(anomalies(converters), std::vector{plain(K::converterError, kMaxU64)});
	converters.renderConverter.errorEvents = kMaxU64;
	EXPECT_EQ(anomalies(converters), std::vector{plain(K::converterError, kMaxU64)});

	// Every trouble counter at once: the fixed order.
	AudioQualityCounterSnapshot all = healthy;
	all.droppedDiagnosticTraceEvents = 11;
	all.concealment.errorEvents = 10;
	all.renderConverter.errorEvents = 9;
	all.halRender.deadlineMissEvents = 8;
	all.halCapture.deadlineMissEvents = 7;
	all.bridgeBuffers.renderUnderrunEvents = 6;
	all.bridgeBuffers.captureUnderrunEvents = 5;
	all.localPlayout.pcmBufferUnderrunEvents = 4;
	all.localTransmitToRemote.pcmBufferUnderrunEvents = 3;
	all.jitterBuffer.overflowEvents = 2;
	all.localReceiveFromRemote.locallyObservedLostPackets = 1;
	// The order is that of the derivation and not of the enum: captureBufferUnderrun comes before
	// transmitBufferUnderrun in the enum but after it here, and playoutBufferUnderrun appears on
	// both sides of it. Sorting the result by kind would break this. The converter count is 9
	// because the capture side is still zero.
	EXPECT_EQ(anomalies(all),
		(std::vector{plain(K::localReceiveLoss, 1), plain(K::jitterBufferOverflow, 2),
			plain(K::transmitBufferUnderrun, 3), plain(K::playoutBufferUnderrun, 4),
			plain(K::captureBufferUnderrun, 5), plain(K::playoutBufferUnderrun, 6),
			plain(K::captureCallbackGap, 7), plain(K::renderCallbackGap, 8), plain(K::converterError, 9),
			plain(K::concealmentError, 10), plain(K::traceEventsDropped, 11)}));
	// The peer loss kind stays out even though the healthy snapshot holds three received reports.
	for (const AudioQualityAnomaly &a : anomalies(all)) {
		EXPECT_NE(a.kind, K::peerReportedTransmitLoss);
		EXPECT_FALSE(a.observedValue || a.threshold);
	}
}

TEST(AudioQualityAnomalyJson, Fixtures)
{
	struct Case {
		const char *in;
		std::optional<AudioQualityAnomaly> read; // nullopt: the read fails
		const char *out;                         // what it writes back
	};
	// Accepted rows show that null measurements are dropped on writing, that the unknown "note"
	// key is ignored, and that a count of 0 is valid. Counts go up to the unsigned 64-bit maximum,
	// while the measurements are signed: 9223372036854775807 is read and 9223372036854775808 is
	// refused. The smallest value comes from numeric_limits, because C++ would read a written
	// -9223372036854775808 as the negation of a literal that does not fit.
	const Case cases[] = {
		{R"({"kind":"localReceiveLoss","occurrenceCount":4})", plain(K::localReceiveLoss, 4),
			R"({"kind":"localReceiveLoss","occurrenceCount":4})"},
		{R"({"kind":"converterError","occurrenceCount":2,"observedValue":null,"threshold":null})",
			plain(K::converterError, 2), R"({"kind":"converterError","occurrenceCount":2})"},
		{R"({"kind":"peerReportedTransmitLoss","occurrenceCount":1,"observedValue":-40,"threshold":-30})",
			AudioQualityAnomaly{K::peerReportedTransmitLoss, 1, -40, -30},
			R"({"kind":"peerReportedTransmitLoss","occurrenceCount":1,"observedValue":-40,"threshold":-30})"},
		{R"({"kind":"renderCallbackGap","occurrenceCount":18446744073709551615,"threshold":9223372036854775807})",
			AudioQualityAnomaly{K::renderCallbackGap, kMaxU64, std::nullopt, 9223372036854775807},
			R"({"kind":"renderCallbackGap","occurrenceCount":18446744073709551615,"threshold":9223372036854775807})"},
		{R"({"kind":"traceEventsDropped","occurrenceCount":0,"observedValue":-9223372036854775808,"note":"x"})",
			AudioQualityAnomaly{
				K::traceEventsDropped, 0, std::numeric_limits<std::int64_t>::min(), std::nullopt},
			R"({"kind":"traceEventsDropped","occurrenceCount":0,"observedValue":-9223372036854775808})"},
		{R"({"kind":"PeerReportedTransmitLoss","occurrenceCount":1})", std::nullopt, nullptr},
		{R"({"kind":"peerreportedtransmitloss","occurrenceCount":1})", std::nullopt, nullptr},
		{R"({"kind":"packetLoss","occurrenceCount":1})", std::nullopt, nullptr},
		{R"({"kind":3,"occurrenceCount":1})", std::nullopt, nullptr},
		{R"({"occurrenceCount":1})", std::nullopt, nullptr},
		{R"({"kind":null,"occurrenceCount":1})", std::nullopt, nullptr},
		{R"({"kind":"converterError"})", std::nullopt, nullptr},
		{R"({"kind":"converterError","occurrenceCount":null})", std::nullopt, nullptr},
		{R"({"kind":"converterError","occurrenceCount":-1})", std::nullopt, nullptr},
		{R"({"kind":"converterError","occurrenceCount":1.5})", std::nullopt, nullptr},
		{R"({"kind":"converterError","occurrenceCount":"1"})", std::nullopt, nullptr},
		{R"({"kind":"converterError","occurrenceCount":1,"observedValue":9223372036854775808})", std::nullopt,
			nullptr},
		{R"({"kind":"converterError","occurrenceCount":1,"threshold":"5"})", std::nullopt, nullptr},
		{R"(["converterError",1])", std::nullopt, nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.in);
		const Json in = json::parse(c.in);
		// Rejected rows have a null out, so the loop must move on before the comparison that
		// parses it. The text itself is valid JSON in each row, and the exception has to come from
		// fromJson().
		if (!c.read) {
			EXPECT_THROW(AudioQualityAnomaly::fromJson(in), JsonDecodeError);
			continue;
		}
		const AudioQualityAnomaly a = AudioQualityAnomaly::fromJson(in);
		EXPECT_EQ(a, *c.read);
		// Compares parsed values and not strings, so the spacing of the output does not matter. An
		// extra key such as a written null would still make the two differ.
		EXPECT_EQ(a.toJson(), json::parse(c.out));
	}
}

} // namespace
} // namespace rovuzo
