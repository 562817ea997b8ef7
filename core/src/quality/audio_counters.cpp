/*
 * Converts audio counter records to and from JSON and computes the difference between two
 * snapshots, driven by compile-time tables that pair a JSON key with a member pointer. Encoding,
 * decoding and comparison walk the same tables, with forEachGroup leading them through the groups
 * of a snapshot, so a counter is described once and reaches all three. The zero test instead views
 * the snapshot as a flat array, which the static assertions keep in step with the tables.
 */
#include <rovuzo/core/quality/audio_counters.h>

#include <array>
#include <bit>
#include <string_view>
#include <type_traits>

namespace rovuzo {
namespace {

// Pairs a JSON key with the member it fills. The pointer type fixes counters to std::uint64_t, so
// a field of another width or signedness fails to compile in a table.
template <typename R>
struct Counter {
	std::string_view key;
	std::uint64_t R::*member;
};

// Field tables, in declaration order. `lenient`: missing or null keys read as 0.
template <typename R>
struct Counters;

// Builds key and member pointer from one token, so the two can't drift apart. Renaming a struct
// field therefore also renames its JSON key, and data stored under the old name is no longer
// found.
#define ROVUZO_COUNTER(R, name)                                                                                        \
	Counter<R>                                                                                                     \
	{                                                                                                              \
#name, &R::name                                                                                        \
	}

template <>
struct Counters<AudioLocalReceiveCounterSnapshot> {
	using R = AudioLocalReceiveCounterSnapshot;
	static constexpr bool lenient = false;
	// The array size is deduced from the entries, so adding one here is enough for encoding,
	// decoding and comparison; counterCount must grow with it or the count assertion fails to
	// compile.
	static constexpr std::array list{ROVUZO_COUNTER(R, rtpPackets), ROVUZO_COUNTER(R, rtpBytes),
		ROVUZO_COUNTER(R, locallyObservedLostPackets), ROVUZO_COUNTER(R, duplicatePackets),
		ROVUZO_COUNTER(R, outOfSequencePackets), ROVUZO_COUNTER(R, latePackets)};
};

template <>
struct Counters<AudioRemoteReportCounterSnapshot> {
	using R = AudioRemoteReportCounterSnapshot;
	static constexpr bool lenient = false;
	static constexpr std::array list{ROVUZO_COUNTER(R, reportsReceived)};
};

template <>
struct Counters<AudioLocalTransmitCounterSnapshot> {
	using R = AudioLocalTransmitCounterSnapshot;
	// Strict applies inside the group only: as part of a snapshot the whole object may be absent,
	// but once present it needs all four keys.
	static constexpr bool lenient = false;
	static constexpr std::array list{ROVUZO_COUNTER(R, rtpPackets), ROVUZO_COUNTER(R, rtpBytes),
		ROVUZO_COUNTER(R, pcmBufferOverrunEvents), ROVUZO_COUNTER(R, pcmBufferUnderrunEvents)};
};

template <>
struct Counters<AudioLocalPlayoutCounterSnapshot> {
	using R = AudioLocalPlayoutCounterSnapshot;
	static constexpr bool lenient = false;
	static constexpr std::array list{ROVUZO_COUNTER(R, decodedFrames), ROVUZO_COUNTER(R, pcmBufferOverrunEvents),
		ROVUZO_COUNTER(R, pcmBufferUnderrunEvents), ROVUZO_COUNTER(R, silenceInsertionCallbacks),
		ROVUZO_COUNTER(R, silenceInsertedFrames)};
};

template <>
struct Counters<AudioJitterBufferCounterSnapshot> {
	using R = AudioJitterBufferCounterSnapshot;
	static constexpr bool lenient = false;
	static constexpr std::array list{ROVUZO_COUNTER(R, framesPut), ROVUZO_COUNTER(R, framesGot),
		ROVUZO_COUNTER(R, outOfSequenceFrames), ROVUZO_COUNTER(R, duplicateFrames),
		ROVUZO_COUNTER(R, lateFrames), ROVUZO_COUNTER(R, lateAndLostFrames), ROVUZO_COUNTER(R, lostFrames),
		ROVUZO_COUNTER(R, overflowEvents), ROVUZO_COUNTER(R, flushEvents), ROVUZO_COUNTER(R, emptyReadEvents),
		ROVUZO_COUNTER(R, notYetDueReadEvents)};
};

// One table serves both halCapture and halRender, so its four counters enter the snapshot total
// twice, as eight.
template <>
struct Counters<AudioHALCounterSnapshot> {
	using R = AudioHALCounterSnapshot;
	static constexpr bool lenient = false;
	static constexpr std::array list{ROVUZO_COUNTER(R, callbackCount), ROVUZO_COUNTER(R, framesProcessed),
		ROVUZO_COUNTER(R, deadlineMissEvents), ROVUZO_COUNTER(R, statusErrorEvents)};
};

template <>
struct Counters<AudioConverterCounterSnapshot> {
	using R = AudioConverterCounterSnapshot;
	static constexpr bool lenient = false;
	static constexpr std::array list{ROVUZO_COUNTER(R, invocationCount), ROVUZO_COUNTER(R, inputFrames),
		ROVUZO_COUNTER(R, outputFrames), ROVUZO_COUNTER(R, errorEvents), ROVUZO_COUNTER(R, skippedInputFrames)};
};

template <>
struct Counters<AudioBridgeBufferCounterSnapshot> {
	using R = AudioBridgeBufferCounterSnapshot;
	// An object holding only captureOverrunEvents decodes with the other seven counters at zero.
	static constexpr bool lenient = true;
	static constexpr std::array list{ROVUZO_COUNTER(R, captureOverrunEvents),
		ROVUZO_COUNTER(R, captureUnderrunEvents), ROVUZO_COUNTER(R, renderOverrunEvents),
		ROVUZO_COUNTER(R, renderUnderrunEvents), ROVUZO_COUNTER(R, renderReferenceOverrunEvents),
		ROVUZO_COUNTER(R, renderReferenceUnderrunEvents), ROVUZO_COUNTER(R, renderSilenceInsertionCallbacks),
		ROVUZO_COUNTER(R, renderSilenceInsertedFrames)};
};

template <>
struct Counters<AudioRenderLimiterCounterSnapshot> {
	using R = AudioRenderLimiterCounterSnapshot;
	static constexpr bool lenient = false;
	static constexpr std::array list{ROVUZO_COUNTER(R, activationEvents), ROVUZO_COUNTER(R, attenuatedFrames),
		ROVUZO_COUNTER(R, postLimiterClippedSamples)};
};

template <>
struct Counters<AudioRouteLifecycleCounterSnapshot> {
	using R = AudioRouteLifecycleCounterSnapshot;
	static constexpr bool lenient = false;
	static constexpr std::array list{ROVUZO_COUNTER(R, openRetryAttempts), ROVUZO_COUNTER(R, openRetryExhaustions),
		ROVUZO_COUNTER(R, explicitCaptureDeviceRemovals), ROVUZO_COUNTER(R, explicitRenderDeviceRemovals),
		ROVUZO_COUNTER(R, sourceErrorNotifications), ROVUZO_COUNTER(R, sourceErrorDispatchFailures),
		ROVUZO_COUNTER(R, exclusiveHandoffAttempts), ROVUZO_COUNTER(R, exclusiveHandoffSuccesses),
		ROVUZO_COUNTER(R, exclusiveHandoffFailures)};
};

template <>
struct Counters<AudioReceiverBufferCounterSnapshot> {
	using R = AudioReceiverBufferCounterSnapshot;
	static constexpr bool lenient = true;
	static constexpr std::array list{ROVUZO_COUNTER(R, transmitOverrunEvents),
		ROVUZO_COUNTER(R, transmitUnderrunEvents), ROVUZO_COUNTER(R, playoutOverrunEvents),
		ROVUZO_COUNTER(R, playoutUnderrunEvents), ROVUZO_COUNTER(R, playoutEmptyReadEvents),
		ROVUZO_COUNTER(R, playoutFillingReadEvents), ROVUZO_COUNTER(R, playoutNotReadyReadEvents),
		ROVUZO_COUNTER(R, renderLockMissEvents), ROVUZO_COUNTER(R, renderNoBufferEvents),
		ROVUZO_COUNTER(R, playoutSilenceFrames)};
};

template <>
struct Counters<AudioConcealmentCounterSnapshot> {
	using R = AudioConcealmentCounterSnapshot;
	static constexpr bool lenient = true;
	static constexpr std::array list{ROVUZO_COUNTER(R, missingFrames), ROVUZO_COUNTER(R, codecPLCFrames),
		ROVUZO_COUNTER(R, codecFECAttempts), ROVUZO_COUNTER(R, codecFECSuccesses),
		ROVUZO_COUNTER(R, g711RepeatedFrames), ROVUZO_COUNTER(R, silenceFrames),
		ROVUZO_COUNTER(R, errorEvents)};
};

#undef ROVUZO_COUNTER

template <typename R>
Json groupToJson(const R &record)
{
	Json j = Json::object();
	for (const auto &c : Counters<R>::list)
		j[std::string(c.key)] = record.*c.member;
	return j;
}

// Fills each counter the table lists for R. The lenient flag picks the reader at compile time.
// Reached from a record's own fromJson and, through optionalGroup, from the snapshot's.
template <typename R>
R groupFromJson(const Json &j)
{
	R record;
	for (const auto &c : Counters<R>::list) {
		if constexpr (Counters<R>::lenient)
			record.*c.member = json::optional<std::uint64_t>(j, c.key).value_or(0);
		else
			record.*c.member = json::require<std::uint64_t>(j, c.key);
	}
	return record;
}

// A group of the snapshot: missing or null is all zeros.
template <typename R>
R optionalGroup(const Json &snapshot, std::string_view key)
{
	// An absent group gives zeros here, while an empty object goes on to groupFromJson, where
	// strict groups demand their keys and lenient ones give zeros.
	const Json *v = json::find(snapshot, key);
	if (!v || v->is_null())
		return R{};
	return groupFromJson<R>(*v);
}

// Snapshot groups in declaration order, handed to f(key, member pointer).
template <typename F>
constexpr void forEachGroup(F &&f)
{
	using S = AudioQualityCounterSnapshot;
	// f must accept member pointers to different group types, hence the generic lambdas at the
	// call sites.
	f("localReceiveFromRemote", &S::localReceiveFromRemote);
	f("remoteReportOfLocalTransmit", &S::remoteReportOfLocalTransmit);
	f("localTransmitToRemote", &S::localTransmitToRemote);
	f("localPlayout", &S::localPlayout);
	f("jitterBuffer", &S::jitterBuffer);
	f("halCapture", &S::halCapture);
	f("halRender", &S::halRender);
	f("captureConverter", &S::captureConverter);
	f("renderConverter", &S::renderConverter);
	f("bridgeBuffers", &S::bridgeBuffers);
	f("renderLimiter", &S::renderLimiter);
	f("routeLifecycle", &S::routeLifecycle);
	f("receiverBuffers", &S::receiverBuffers);
	f("concealment", &S::concealment);
}

// The snapshot is 83 packed counters, so whole-snapshot arithmetic works on a flat array.
using CounterArray = std::array<std::uint64_t, AudioQualityCounterSnapshot::counterCount>;
// std::bit_cast in isZero needs a trivially copyable source and equal sizes.
static_assert(std::is_trivially_copyable_v<AudioQualityCounterSnapshot>);
// 83 counters of 8 bytes make 664 bytes; a counter added to a struct without raising counterCount
// breaks this equality.
static_assert(sizeof(AudioQualityCounterSnapshot) == sizeof(CounterArray));

constexpr std::size_t countCounters()
{
	std::size_t n = 1; // droppedDiagnosticTraceEvents
	forEachGroup([&](std::string_view, auto member) {
		using R = std::remove_cvref_t<decltype(AudioQualityCounterSnapshot{}.*member)>;
		// R is the type the member pointer leads to, stripped of const and reference, and selects
		// the table. The groups add 82, and the single dropped-trace counter makes 83.
		n += Counters<R>::list.size();
	});
	return n;
}
// Catches the table side: a counter added to a struct and to counterCount but left out of its
// table passes the size check and fails here.
static_assert(countCounters() == AudioQualityCounterSnapshot::counterCount);

} // namespace

// Gives each group type its public pair of conversions as thin wrappers, since the templates sit
// in an unnamed namespace and are local to this translation unit.
#define ROVUZO_GROUP_JSON(R)                                                                                           \
	Json R::toJson() const                                                                                         \
	{                                                                                                              \
		return groupToJson(*this);                                                                             \
	}                                                                                                              \
	R R::fromJson(const Json &j)                                                                                   \
	{                                                                                                              \
		return groupFromJson<R>(j);                                                                            \
	}

ROVUZO_GROUP_JSON(AudioLocalReceiveCounterSnapshot)
ROVUZO_GROUP_JSON(AudioRemoteReportCounterSnapshot)
ROVUZO_GROUP_JSON(AudioLocalTransmitCounterSnapshot)
ROVUZO_GROUP_JSON(AudioLocalPlayoutCounterSnapshot)
ROVUZO_GROUP_JSON(AudioJitterBufferCounterSnapshot)
ROVUZO_GROUP_JSON(AudioHALCounterSnapshot)
ROVUZO_GROUP_JSON(AudioConverterCounterSnapshot)
ROVUZO_GROUP_JSON(AudioBridgeBufferCounterSnapshot)
ROVUZO_GROUP_JSON(AudioRenderLimiterCounterSnapshot)
ROVUZO_GROUP_JSON(AudioRouteLifecycleCounterSnapshot)
ROVUZO_GROUP_JSON(AudioReceiverBufferCounterSnapshot)
ROVUZO_GROUP_JSON(AudioConcealmentCounterSnapshot)

#undef ROVUZO_GROUP_JSON

bool AudioQualityCounterSnapshot::isZero() const
{
	// OR-ing all the words gives zero only when each is zero, with no early exit; a snapshot whose
	// one nonzero counter is 4 yields 4.
	const auto counters = std::bit_cast<CounterArray>(*this);
	std::uint64_t any = 0;
	for (std::uint64_t c : counters)
		any |= c;
	return any == 0;
}

Json AudioQualityCounterSnapshot::toJson() const
{
	Json j = Json::object();
	forEachGroup([&](std::string_view key, auto member) { j[std::string(key)] = (this->*member).toJson(); });
	j["droppedDiagnosticTraceEvents"] = droppedDiagnosticTraceEvents;
	return j;
}

AudioQualityCounterSnapshot AudioQualityCounterSnapshot::fromJson(const Json &j)
{
	AudioQualityCounterSnapshot s;
	forEachGroup([&](std::string_view key, auto member) {
		using R = std::remove_cvref_t<decltype(s.*member)>;
		s.*member = optionalGroup<R>(j, key);
	});
	s.droppedDiagnosticTraceEvents = json::optional<std::uint64_t>(j, "droppedDiagnosticTraceEvents").value_or(0);
	return s;
}

Json AudioQualityCounterDelta::toJson() const
{
	Json j = Json::object();
	j["didReset"] = didReset;
	j["counters"] = counters.toJson();
	return j;
}

AudioQualityCounterDelta AudioQualityCounterDelta::fromJson(const Json &j)
{
	AudioQualityCounterDelta d;
	// Both keys are required here, unlike the groups inside counters, which may be absent.
	d.didReset = json::require<bool>(j, "didReset");
	d.counters = AudioQualityCounterSnapshot::fromJson(json::require<Json>(j, "counters"));
	return d;
}

namespace audio_counters {

// Writes current minus previous into difference and reports whether anything changed and whether
// any counter fell. Both flags cover the whole snapshot, so one falling counter sets decreased for
// all of them. The difference is written in full even then, so a caller has to look at decreased
// before treating it as growth.
Comparison compare(const AudioQualityCounterSnapshot &previous, const AudioQualityCounterSnapshot &current,
	AudioQualityCounterSnapshot &difference)
{
	// Field by field through the tables, so the compiler works on the records in place.
	std::uint64_t changed = 0;
	bool decreased = false;
	// p and c come by value, so difference may be the same object as previous or current.
	auto one = [&](std::uint64_t p, std::uint64_t c, std::uint64_t &d) {
		// Unsigned subtraction wraps: 10 to 14 gives 4, but 10 to 3 gives 2^64 - 7, which also
		// marks a change, with decreased telling the two apart.
		d = c - p;
		changed |= d;
		decreased |= c < p;
	};
	forEachGroup([&](std::string_view, auto member) {
		using R = std::remove_cvref_t<decltype(previous.*member)>;
		const R &p = previous.*member;
		const R &c = current.*member;
		R &d = difference.*member;
		for (const auto &field : Counters<R>::list)
			one(p.*field.member, c.*field.member, d.*field.member);
	});
	// This counter sits outside the groups, so forEachGroup never reaches it.
	one(previous.droppedDiagnosticTraceEvents, current.droppedDiagnosticTraceEvents,
		difference.droppedDiagnosticTraceEvents);
	return {changed != 0, decreased};
}

} // namespace audio_counters

} // namespace rovuzo
