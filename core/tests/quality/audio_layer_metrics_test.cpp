/*
 * Checks the JSON form of the audio metrics records, mostly by running one table of records and
 * fields through shared tests. Each row of records() lists fields with a Kind and carries a
 * function that decodes and re-encodes one record type. fullJson() builds a valid object from a
 * row, and the first two tests then drop, null or spoil its fields and compare the outcome with
 * what the Kind promises. Since that table knows only keys, the later tests use literal fixtures
 * and positional initializers to tie keys to struct members, and also cover equality and
 * hasSamples().
 */
#include <rovuzo/core/quality/audio_layer_metrics.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace rovuzo {
namespace {

// Too large for a signed 64-bit integer and not exactly representable as a double, so a counter
// that passed through either type would come back changed.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// The Kind settles the value fullJson() gives a field, whether absence or null is an error, and
// which values must be refused. Only counter is required; the other four kinds may be absent.
enum class Kind { counter, optionalCounter, optionalSigned, optionalU32, aggregate };

struct Field {
	const char *key;
	Kind kind;
};

struct RecordCase {
	const char *name;
	// Position matters: fullJson() derives each field's value from its place in this list.
	std::vector<Field> fields;
	std::function<Json(const Json &)> roundTrip; // decode, then encode
};

// R appears only inside the lambda, so different record types share one std::function signature
// and fit in one table. R needs a static fromJson() taking a Json and a toJson() returning one.
template <typename R>
std::function<Json(const Json &)> through()
{
	return [](const Json &j) { return R::fromJson(j).toJson(); };
}

constexpr Kind C = Kind::counter;
constexpr Kind OC = Kind::optionalCounter;
constexpr Kind A = Kind::aggregate;

// Keys must match the records' JSON spelling exactly. A misspelled key is ignored as unknown when
// read, so the round trip loses it and fails, and a counter missing from a row makes decoding
// throw. An optional field missing from a row causes no failure at all, it just goes untested, so
// a new optional field has to be added here by hand.
std::vector<RecordCase> records()
{
	return {
		{"localReceiveFromRemote",
			{{"rtpPackets", C}, {"rtpBytes", C}, {"locallyObservedLostPackets", C}, {"duplicatePackets", C},
				{"outOfSequencePackets", C}, {"latePackets", C}, {"interarrivalJitterMicroseconds", A}},
			through<AudioLocalReceiveFromRemoteMetrics>()},
		{"remoteReportOfLocalTransmit",
			{{"reportsReceived", C}, {"reportedPacketsReceived", OC},
				{"reportedCumulativePacketsLost", Kind::optionalSigned}, {"reportedFractionLostQ8", A},
				{"reportedInterarrivalJitterMicroseconds", A}, {"roundTripTimeMicroseconds", A}},
			through<AudioRemoteReportOfLocalTransmitMetrics>()},
		{"localTransmitToRemote",
			{{"rtpPackets", C}, {"rtpBytes", C}, {"pcmBufferOverrunEvents", C},
				{"pcmBufferUnderrunEvents", C}},
			through<AudioLocalTransmitToRemoteMetrics>()},
		{"localPlayout",
			{{"decodedFrames", C}, {"pcmBufferOverrunEvents", C}, {"pcmBufferUnderrunEvents", C},
				{"silenceInsertionCallbacks", C}, {"silenceInsertedFrames", C},
				{"silenceInsertedMilliseconds", C}},
			through<AudioLocalPlayoutMetrics>()},
		{"bridgeBuffers",
			{{"captureOverrunEvents", C}, {"captureUnderrunEvents", C}, {"renderOverrunEvents", C},
				{"renderUnderrunEvents", C}, {"renderReferenceOverrunEvents", C},
				{"renderReferenceUnderrunEvents", C}, {"renderSilenceInsertionCallbacks", OC},
				{"renderSilenceInsertedFrames", OC}},
			through<AudioBridgeBufferMetrics>()},
		{"renderLimiter",
			{{"activationEvents", C}, {"attenuatedFrames", C}, {"postLimiterClippedSamples", C},
				{"preLimiterPeakMagnitude", OC}},
			through<AudioRenderLimiterMetrics>()},
		{"receiverBuffers",
			{{"transmitOverrunEvents", C}, {"transmitUnderrunEvents", C}, {"playoutOverrunEvents", C},
				{"playoutUnderrunEvents", C}, {"playoutEmptyReadEvents", C},
				{"playoutFillingReadEvents", C}, {"playoutNotReadyReadEvents", C},
				{"renderLockMissEvents", C}, {"renderNoBufferEvents", C}, {"playoutSilenceFrames", OC},
				{"transmitDepthBytes", A}, {"playoutDepthBytes", A}, {"playoutMaximumBytes", A}},
			through<AudioReceiverBufferMetrics>()},
		{"concealment",
			{{"missingFrames", C}, {"codecPLCFrames", C}, {"codecFECAttempts", C},
				{"codecFECSuccesses", OC}, {"g711RepeatedFrames", C}, {"silenceFrames", C},
				{"errorEvents", C}},
			through<AudioConcealmentMetrics>()},
		{"jitterBuffer",
			{{"configuredMinimumDelayMilliseconds", Kind::optionalU32},
				{"configuredMaximumDelayMilliseconds", Kind::optionalU32},
				{"configuredMaximumPackets", Kind::optionalU32}, {"framesPut", C}, {"framesGot", C},
				{"outOfSequenceFrames", C}, {"duplicateFrames", C}, {"lateFrames", C},
				{"lateAndLostFrames", C}, {"lostFrames", C}, {"overflowEvents", C}, {"flushEvents", C},
				{"emptyReadEvents", C}, {"notYetDueReadEvents", C}, {"occupancyPackets", A},
				{"delayMilliseconds", A}, {"estimatedJitterMilliseconds", A}},
			through<AudioJitterBufferMetrics>()},
		{"halStream",
			{{"callbackCount", C}, {"framesProcessed", C}, {"callbackFrames", A},
				{"callbackGapNanoseconds", A}, {"deadlineMissEvents", C}, {"statusErrorEvents", C}},
			through<AudioHALStreamMetrics>()},
		{"converter",
			{{"invocationCount", C}, {"inputFrames", C}, {"outputFrames", C}, {"errorEvents", C},
				{"skippedInputFrames", C}, {"inputFramesPerInvocation", A},
				{"outputFramesPerInvocation", A}},
			through<AudioConverterMetrics>()},
		{"echoCancellation",
			{{"statisticsSamples", C}, {"delayMilliseconds", A}, {"echoReturnLossMilliDecibels", A},
				{"echoReturnLossEnhancementMilliDecibels", A}, {"residualEchoLikelihoodMillionths", A}},
			through<AudioEchoCancellationMetrics>()},
		{"pipelineTiming",
			{{"renderCallbackExecutionNanoseconds", A}, {"captureCallbackExecutionNanoseconds", A},
				{"routeOpenNanoseconds", A}, {"routeStartNanoseconds", A},
				{"firstCaptureCallbackNanoseconds", A}, {"firstRenderCallbackNanoseconds", A},
				{"routeHandoffNanoseconds", A}},
			through<AudioPipelineTimingMetrics>()},
	};
}

// Seed 8 gives minimum -8, maximum 24, sum 16, mean 8, last 9 and isExact true. Sum over count
// would be 5, not 8, so the round trip holds only if the stored mean is carried through rather
// than recomputed. Odd seeds give isExact false, so both flag values occur.
Json aggregateJson(std::int64_t seed)
{
	return Json{{"sampleCount", 3}, {"minimum", -seed}, {"maximum", seed * 3}, {"sum", seed * 2},
		{"arithmeticMean", seed}, {"last", seed + 1}, {"isExact", seed % 2 == 0}};
}

// Every field present, each with a value of its own; the first counter holds
// the largest unsigned 64-bit value.
Json fullJson(const RecordCase &rc)
{
	Json j = Json::object();
	std::int64_t n = 1;
	bool firstCounter = true;
	for (const Field &f : rc.fields) {
		// Incremented before use, so the first field gets 2, the second 3 and so on. Distinct
		// numbers make a value that lands under the wrong key visible.
		++n;
		switch (f.kind) {
		case Kind::counter:
			// Only one counter per record gets the extreme value; giving it to more would make
			// those fields indistinguishable.
			j[f.key] = firstCounter ? kMaxU64 : static_cast<std::uint64_t>(n);
			firstCounter = false;
			break;
		case Kind::optionalCounter:
			j[f.key] = static_cast<std::uint64_t>(n) * 1000;
			break;
		case Kind::optionalSigned:
			// Negative on purpose, to show that the sign survives: the third field of
			// remoteReportOfLocalTransmit becomes -4.
			j[f.key] = -n;
			break;
		case Kind::optionalU32:
			// Stays just below the 32-bit limit yet distinct: the first three jitterBuffer fields
			// get 4294967293, 4294967292 and 4294967291. A signed 32-bit member could not hold
			// them.
			j[f.key] = std::uint32_t{4294967295u} - static_cast<std::uint32_t>(n);
			break;
		case Kind::aggregate:
			j[f.key] = aggregateJson(n);
			break;
		}
	}
	return j;
}

TEST(AudioLayerMetrics, EveryFieldRoundTripsUnderItsOwnKey)
{
	for (const RecordCase &rc : records()) {
		SCOPED_TRACE(rc.name);
		const Json full = fullJson(rc);
		// A lost key, or two keys crossed on one side of the conversion, makes the objects differ.
		// Keys crossed the same way in both fromJson() and toJson() would cancel out here; the
		// fixture tests below check members directly for some records.
		EXPECT_EQ(rc.roundTrip(full), full);

		// With every optional field absent only the plain counters are written.
		Json minimal = full;
		// For pipelineTiming, which has no plain counter, this leaves an empty object that must
		// still decode.
		for (const Field &f : rc.fields)
			if (f.kind != Kind::counter)
				minimal.erase(f.key);
		EXPECT_EQ(rc.roundTrip(minimal), minimal);

		// Null optionals read as absent and are not written back.
		Json nulls = minimal;
		for (const Field &f : rc.fields)
			if (f.kind != Kind::counter)
				nulls[f.key] = nullptr;
		EXPECT_EQ(rc.roundTrip(nulls), minimal);

		// Keys written by a later version are ignored.
		Json extra = full;
		extra["addedLater"] = Json{{"x", 1}};
		EXPECT_EQ(rc.roundTrip(extra), full);
	}
}

// Spoils one field at a time in an otherwise valid object, so an exception can be put down to that
// field. The innermost trace names the key and the outer one the record.
TEST(AudioLayerMetrics, RequiredCountersAndValueRanges)
{
	for (const RecordCase &rc : records()) {
		SCOPED_TRACE(rc.name);
		const Json full = fullJson(rc);
		for (const Field &f : rc.fields) {
			SCOPED_TRACE(f.key);
			Json missing = full;
			missing.erase(f.key);
			Json null = full;
			null[f.key] = nullptr;
			if (f.kind == Kind::counter) {
				EXPECT_THROW(rc.roundTrip(missing), JsonDecodeError);
				EXPECT_THROW(rc.roundTrip(null), JsonDecodeError);
			} else {
				EXPECT_NO_THROW(rc.roundTrip(missing));
				EXPECT_NO_THROW(rc.roundTrip(null));
			}

			// Values that this kind of field must refuse. The numeric ones sit at the edges:
			// 18446744073709551615 does not fit a signed 64-bit field, and 4294967296 is one past
			// the largest 32-bit value. Numeric strings and booleans are not converted. An
			// aggregate holding nothing but sampleCount fails too, so an aggregate that is present
			// has to be complete.
			const std::vector<Json> bad = [&]() -> std::vector<Json> {
				switch (f.kind) {
				case Kind::counter:
				case Kind::optionalCounter:
					return {-1, 1.5, "7", true, Json::array()};
				case Kind::optionalSigned:
					return {Json(kMaxU64), 0.5, "-3", false};
				case Kind::optionalU32:
					return {std::uint64_t{4294967296u}, -1, "10"};
				case Kind::aggregate:
					return {3, "x", Json{{"sampleCount", 1}}};
				}
				// Each enumerator returns inside the switch; this covers the path after it, which
				// the language still allows for.
				return {};
			}();
			for (const Json &value : bad) {
				// A fresh copy per value keeps one bad value from hiding the effect of the next.
				Json j = full;
				j[f.key] = value;
				EXPECT_THROW(rc.roundTrip(j), JsonDecodeError) << value.dump();
			}
		}
		// A root that is not an object is refused even by pipelineTiming, where no field is
		// required, so the check has to look at the type of the root and not rely on a missing
		// counter.
		EXPECT_THROW(rc.roundTrip(Json::array()), JsonDecodeError);
		EXPECT_THROW(rc.roundTrip(Json(5)), JsonDecodeError);
	}
}

// What counts is the value, not the notation: 1.0 reads as 1 and 1e3 as 1000, while the 1.5 in the
// test above is refused.
TEST(AudioLayerMetrics, WholeNumbersWrittenWithAFractionAreAccepted)
{
	const Json j = json::parse(R"({"rtpPackets": 1.0, "rtpBytes": 1e3, "pcmBufferOverrunEvents": 0,
		"pcmBufferUnderrunEvents": 2})");
	const auto m = AudioLocalTransmitToRemoteMetrics::fromJson(j);
	// The extra parentheses keep the commas inside the braces from splitting the macro arguments.
	// Initialization is positional, so this also fixes the member order of the struct.
	EXPECT_EQ(m, (AudioLocalTransmitToRemoteMetrics{1, 1000, 0, 2}));
}

TEST(AudioLayerMetrics, FixturesReadIntoTheNamedFields)
{
	const Json receive = json::parse(R"({"rtpPackets": 100, "rtpBytes": 16000, "locallyObservedLostPackets": 3,
		"duplicatePackets": 1, "outOfSequencePackets": 2, "latePackets": 4})");
	EXPECT_EQ(AudioLocalReceiveFromRemoteMetrics::fromJson(receive),
		(AudioLocalReceiveFromRemoteMetrics{100, 16000, 3, 1, 2, 4, std::nullopt}));

	Json noLate = receive;
	noLate.erase("latePackets");
	EXPECT_THROW(AudioLocalReceiveFromRemoteMetrics::fromJson(noLate), JsonDecodeError);

	// Two of the optional fields are given and the rest left out, to show that absence becomes an
	// empty optional and not a zero.
	const Json report = json::parse(R"({"reportsReceived": 5, "reportedCumulativePacketsLost": -3,
		"roundTripTimeMicroseconds": {"sampleCount": 2, "minimum": 10, "maximum": 30, "sum": 40,
		"arithmeticMean": 20, "last": 30, "isExact": false}})");
	const auto r = AudioRemoteReportOfLocalTransmitMetrics::fromJson(report);
	EXPECT_EQ(r.reportsReceived, 5u);
	EXPECT_EQ(r.reportedCumulativePacketsLost, std::int64_t{-3});
	EXPECT_FALSE(r.reportedPacketsReceived.has_value());
	// ASSERT stops the test here, since the next check dereferences the optional.
	ASSERT_TRUE(r.roundTripTimeMicroseconds.has_value());
	EXPECT_EQ(*r.roundTripTimeMicroseconds, (AudioIntegerAggregate{2, 10, 30, 40, 20, 30, false}));
	EXPECT_EQ(r.toJson()["reportedCumulativePacketsLost"], -3);

	const Json jitter = json::parse(R"({"configuredMinimumDelayMilliseconds": 4294967295, "framesPut": 1,
		"framesGot": 2, "outOfSequenceFrames": 3, "duplicateFrames": 4, "lateFrames": 5, "lateAndLostFrames": 6,
		"lostFrames": 7, "overflowEvents": 8, "flushEvents": 9, "emptyReadEvents": 10, "notYetDueReadEvents": 11})");
	const auto jb = AudioJitterBufferMetrics::fromJson(jitter);
	EXPECT_EQ(jb.configuredMinimumDelayMilliseconds, std::uint32_t{4294967295u});
	EXPECT_EQ(jb.overflowEvents, 8u);
	EXPECT_EQ(jb.notYetDueReadEvents, 11u);
}

TEST(AudioLayerMetrics, ConcealmentWithoutFECSuccesses)
{
	const AudioConcealmentMetrics c{10, 4, 3, std::nullopt, 2, 1, 0};
	const Json j = c.toJson();
	// Seven members, one of them absent, leave six keys. The zero errorEvents is still written,
	// because plain counters are not skipped when zero.
	EXPECT_EQ(j.size(), 6u);
	EXPECT_FALSE(j.contains("codecFECSuccesses"));
	EXPECT_EQ(AudioConcealmentMetrics::fromJson(j), c);

	AudioConcealmentMetrics zero = c;
	zero.codecFECSuccesses = 0;
	EXPECT_NE(zero, c); // a present 0 is not an absent value
	EXPECT_EQ(zero.toJson()["codecFECSuccesses"], 0);
	EXPECT_EQ(AudioConcealmentMetrics::fromJson(zero.toJson()), zero);
}

TEST(AudioLayerMetrics, PipelineTimingHasSamplesWhenAnyAggregateIsPresent)
{
	const AudioPipelineTimingMetrics none{};
	EXPECT_FALSE(none.hasSamples());
	EXPECT_EQ(none.toJson(), Json::object());
	EXPECT_EQ(AudioPipelineTimingMetrics::fromJson(Json::object()), none);

	// A present aggregate counts even with no samples in it.
	const AudioIntegerAggregate empty{0, 0, 0, 0, 0, 0, true};
	using M = std::optional<AudioIntegerAggregate> AudioPipelineTimingMetrics::*;
	// Pairs each key with a pointer to its member, so a key written for the wrong aggregate is
	// caught, which a round trip alone could miss.
	const std::vector<std::pair<const char *, M>> cases = {
		{"renderCallbackExecutionNanoseconds", &AudioPipelineTimingMetrics::renderCallbackExecutionNanoseconds},
		{"captureCallbackExecutionNanoseconds",
			&AudioPipelineTimingMetrics::captureCallbackExecutionNanoseconds},
		{"routeOpenNanoseconds", &AudioPipelineTimingMetrics::routeOpenNanoseconds},
		{"routeStartNanoseconds", &AudioPipelineTimingMetrics::routeStartNanoseconds},
		{"firstCaptureCallbackNanoseconds", &AudioPipelineTimingMetrics::firstCaptureCallbackNanoseconds},
		{"firstRenderCallbackNanoseconds", &AudioPipelineTimingMetrics::firstRenderCallbackNanoseconds},
		{"routeHandoffNanoseconds", &AudioPipelineTimingMetrics::routeHandoffNanoseconds},
	};
	for (const auto &[key, member] : cases) {
		SCOPED_TRACE(key);
		AudioPipelineTimingMetrics t{};
		t.*member = empty;
		EXPECT_TRUE(t.hasSamples());
		const Json j = t.toJson();
		// With a single key present, finding the expected one also proves that no other aggregate
		// was written.
		ASSERT_EQ(j.size(), 1u);
		EXPECT_TRUE(j.contains(key));
		EXPECT_EQ(AudioPipelineTimingMetrics::fromJson(j), t);
	}
}

TEST(AudioLayerMetrics, EqualityComparesEveryField)
{
	const AudioIntegerAggregate agg{2, 1, 5, 6, 3, 5, true};
	const AudioHALStreamMetrics base{10, 480, agg, std::nullopt, 0, 1};
	// One copy per member, each changed in exactly one place below. A new member needs another
	// copy, or leaving it out of the comparison would go unnoticed.
	std::vector<AudioHALStreamMetrics> changed(6, base);
	changed[0].callbackCount = 11;
	changed[1].framesProcessed = 481;
	// Changes a flag inside the optional aggregate, so the comparison must reach its contents and
	// not stop at both being present.
	changed[2].callbackFrames->isExact = false;
	changed[3].callbackGapNanoseconds = agg;
	changed[4].deadlineMissEvents = 1;
	changed[5].statusErrorEvents = 0;
	for (std::size_t i = 0; i < changed.size(); ++i)
		EXPECT_NE(changed[i], base) << i;
	EXPECT_EQ(AudioHALStreamMetrics::fromJson(base.toJson()), base);
}

} // namespace
} // namespace rovuzo
