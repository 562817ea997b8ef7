/*
 * Checks how audio quality counter snapshots and their deltas are written to JSON, read back and
 * compared. The tests start from a snapshot whose 83 counters hold the distinct values 1 to 83, so
 * a lost or doubled counter shows up. They edit the JSON form and read it again, which lets one
 * loop reach each counter without naming its C++ member. The totals are spelled out as numbers, so
 * adding or removing a counter means updating them together with the numbered helper and, for a
 * new group, the group list in flatten.
 */
#include <rovuzo/core/quality/audio_counters.h>

#include <gtest/gtest.h>

#include "numbered_counters.h"

#include <algorithm>
#include <functional>

namespace rovuzo {
namespace {

// Every counter of a snapshot, in declaration order, through its JSON form.
std::vector<std::uint64_t> flatten(const AudioQualityCounterSnapshot &s)
{
	std::vector<std::uint64_t> out;
	const Json j = s.toJson();
	// at() throws for an absent group, so a renamed group stops the test instead of shortening the
	// result. A new group has to be listed here too, or its counters are left out of the flattened
	// values.
	for (const char *group : {"localReceiveFromRemote", "remoteReportOfLocalTransmit", "localTransmitToRemote",
		     "localPlayout", "jitterBuffer", "halCapture", "halRender", "captureConverter", "renderConverter",
		     "bridgeBuffers", "renderLimiter", "routeLifecycle", "receiverBuffers", "concealment"})
		for (const auto &[key, value] : j.at(group).items())
			out.push_back(value.get<std::uint64_t>());
	// This counter sits at the top level outside the groups, so it is appended by hand.
	out.push_back(j.at("droppedDiagnosticTraceEvents").get<std::uint64_t>());
	return out;
}

TEST(AudioCounters, WritingEmitsEveryKey)
{
	const Json zero = AudioQualityCounterSnapshot{}.toJson();
	// 14 groups plus the one ungrouped counter.
	EXPECT_EQ(zero.size(), 15u);
	std::size_t counters = 0;
	// Uses a zero snapshot on purpose: the total of 83 is reached only if keys are written even
	// when their value is zero.
	for (const auto &[key, value] : zero.items()) {
		if (value.is_object()) {
			for (const auto &[k, v] : value.items())
				EXPECT_EQ(v, 0) << key << "." << k;
			counters += value.size();
		} else {
			EXPECT_EQ(value, 0);
			++counters;
		}
	}
	EXPECT_EQ(counters, 83u);
	EXPECT_EQ(zero["jitterBuffer"].size(), 11u);
	EXPECT_EQ(zero["concealment"].size(), 7u);
	EXPECT_TRUE(zero["halCapture"].contains("deadlineMissEvents"));

	// Each counter lands under its own key and reads back in place.
	const AudioQualityCounterSnapshot s = testing_support::numberedCounters();
	std::vector<std::uint64_t> expected(83);
	for (std::size_t i = 0; i < 83; ++i)
		expected[i] = i + 1;
	std::vector<std::uint64_t> flat = flatten(s);
	// JSON yields keys in its own order, so the values are sorted before comparing. Equality with
	// 1 to 83 shows that nothing was dropped or written twice, but not that two counters were
	// swapped; the checks by name below pin a few positions.
	std::sort(flat.begin(), flat.end());
	EXPECT_EQ(flat, expected);
	EXPECT_EQ(AudioQualityCounterSnapshot::fromJson(s.toJson()), s);
	EXPECT_EQ(s.toJson()["jitterBuffer"]["lostFrames"], 23);
	EXPECT_EQ(s.toJson()["halRender"]["callbackCount"], 32);
	EXPECT_EQ(s.toJson()["renderConverter"]["skippedInputFrames"], 45);
}

TEST(AudioCounters, SixtyFourBitRange)
{
	// Both values lie above the signed 64-bit maximum, and 2^64-1 has no exact double, so a detour
	// through either type would change the first one.
	AudioQualityCounterSnapshot s;
	s.localReceiveFromRemote.rtpBytes = 18446744073709551615ull;
	s.droppedDiagnosticTraceEvents = 9223372036854775808ull;
	const std::string text = json::dump(s.toJson());
	// Looks at the text itself, because a round trip alone would not show that the number is
	// written as a plain integer.
	EXPECT_NE(text.find("\"rtpBytes\":18446744073709551615"), std::string::npos);
	EXPECT_EQ(AudioQualityCounterSnapshot::fromJson(json::parse(text)), s);
}

TEST(AudioCounters, ReadingRules)
{
	const Json full = testing_support::numberedCounters().toJson();
	// One edit of a valid document and whether the result must still be readable.
	struct Case {
		const char *name;
		std::function<void(Json &)> change;
		bool reads;
	};
	// An absent or null group reads as zero. A group that is present must be complete in the
	// jitterBuffer, remoteReportOfLocalTransmit and routeLifecycle cases, while concealment and
	// receiverBuffers accept absent or null keys. Numbers must be whole and within 0 to 2^64-1:
	// 32.0 passes, 0.5 and -1 fail, and so does 2^64, which a double holds exactly.
	const Case cases[] = {
		{"empty object reads as zero", [](Json &j) { j = Json::object(); }, true},
		{"missing concealment, bridge buffers and dropped events",
			[](Json &j) {
				j.erase("concealment");
				j.erase("bridgeBuffers");
				j.erase("droppedDiagnosticTraceEvents");
			},
			true},
		{"null groups",
			[](Json &j) {
				j["halCapture"] = nullptr;
				j["jitterBuffer"] = nullptr;
			},
			true},
		{"concealment with one key",
			[](Json &j) {
				j["concealment"] = {{"missingFrames", 4}};
			},
			true},
		{"receiver buffers with a null key",
			[](Json &j) { j["receiverBuffers"]["playoutSilenceFrames"] = nullptr; }, true},
		{"unknown keys ignored",
			[](Json &j) {
				j["future"] = 1;
				j["halRender"]["future"] = "x";
			},
			true},
		{"whole number as float", [](Json &j) { j["halRender"]["callbackCount"] = 32.0; }, true},
		{"jitter buffer without lostFrames", [](Json &j) { j["jitterBuffer"].erase("lostFrames"); }, false},
		{"jitter buffer with null lostFrames", [](Json &j) { j["jitterBuffer"]["lostFrames"] = nullptr; },
			false},
		{"empty remote report", [](Json &j) { j["remoteReportOfLocalTransmit"] = Json::object(); }, false},
		{"route lifecycle missing a key",
			[](Json &j) { j["routeLifecycle"].erase("exclusiveHandoffFailures"); }, false},
		{"negative counter", [](Json &j) { j["localPlayout"]["decodedFrames"] = -1; }, false},
		{"fractional counter", [](Json &j) { j["concealment"]["silenceFrames"] = 0.5; }, false},
		{"counter as text", [](Json &j) { j["bridgeBuffers"]["captureOverrunEvents"] = "1"; }, false},
		{"counter above 2^64-1", [](Json &j) { j["droppedDiagnosticTraceEvents"] = 18446744073709551616.0; },
			false},
		{"group of the wrong type", [](Json &j) { j["renderLimiter"] = Json::array(); }, false},
		{"dropped events as bool", [](Json &j) { j["droppedDiagnosticTraceEvents"] = true; }, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Each case edits its own copy, so the edits do not add up from case to case.
		Json j = full;
		c.change(j);
		if (c.reads)
			EXPECT_NO_THROW(AudioQualityCounterSnapshot::fromJson(j));
		else
			EXPECT_THROW(AudioQualityCounterSnapshot::fromJson(j), JsonDecodeError);
	}

	Json j = full;
	j.erase("concealment");
	j.erase("bridgeBuffers");
	j.erase("droppedDiagnosticTraceEvents");
	// The loop above only shows that reading succeeds. Comparing the whole snapshot shows that the
	// erased parts become zero and the other counters keep their numbers.
	AudioQualityCounterSnapshot s = AudioQualityCounterSnapshot::fromJson(j);
	AudioQualityCounterSnapshot expected = testing_support::numberedCounters();
	expected.concealment = {};
	expected.bridgeBuffers = {};
	expected.droppedDiagnosticTraceEvents = 0;
	EXPECT_EQ(s, expected);

	j = full;
	j["concealment"] = {{"missingFrames", 4}};
	EXPECT_EQ(AudioQualityCounterSnapshot::fromJson(j).concealment,
		(AudioConcealmentCounterSnapshot{4, 0, 0, 0, 0, 0, 0}));
}

TEST(AudioCounters, DeltaJson)
{
	// didReset is true because false is the default and would not show whether the flag was really
	// carried over.
	AudioQualityCounterDelta d{true, testing_support::numberedCounters()};
	EXPECT_EQ(AudioQualityCounterDelta::fromJson(d.toJson()), d);
	EXPECT_EQ(d.toJson().size(), 2u);

	Json noReset = d.toJson();
	noReset.erase("didReset");
	EXPECT_THROW(AudioQualityCounterDelta::fromJson(noReset), JsonDecodeError);
	Json noCounters = d.toJson();
	noCounters.erase("counters");
	EXPECT_THROW(AudioQualityCounterDelta::fromJson(noCounters), JsonDecodeError);
	// A delta is stricter than the snapshot inside it: null is accepted for a group, but not for
	// the counters object as a whole.
	Json nullCounters = d.toJson();
	nullCounters["counters"] = nullptr;
	EXPECT_THROW(AudioQualityCounterDelta::fromJson(nullCounters), JsonDecodeError);
	Json badGroup = d.toJson();
	badGroup["counters"]["jitterBuffer"].erase("lostFrames");
	EXPECT_THROW(AudioQualityCounterDelta::fromJson(badGroup), JsonDecodeError);
	// An empty counters object is enough, since its absent groups read as zero.
	EXPECT_EQ(AudioQualityCounterDelta::fromJson(json::parse(R"({"didReset":false,"counters":{}})")),
		AudioQualityCounterDelta{});
}

TEST(AudioCounters, EqualityAndArithmeticSeeEveryCounter)
{
	const AudioQualityCounterSnapshot base = testing_support::numberedCounters();
	EXPECT_FALSE(base.isZero());
	EXPECT_TRUE(AudioQualityCounterSnapshot{}.isZero());
	const std::vector<std::uint64_t> flat = flatten(base);
	// Bump each counter in turn through its JSON key: equality, isZero, anyDecreased
	// and difference all see it, and capture/render groups stay independent.
	const Json j = base.toJson();
	std::size_t seen = 0;
	for (const auto &[group, value] : j.items()) {
		// A group contributes its own keys. The ungrouped counter contributes one placeholder, so
		// the loop below runs once for it and addresses the value directly.
		std::vector<std::string> keys;
		if (value.is_object())
			for (const auto &[k, v] : value.items())
				keys.push_back(k);
		else
			keys.push_back("");
		for (const auto &key : keys) {
			SCOPED_TRACE(group + "." + key);
			Json bumped = j;
			// A reference into bumped, so the assignment below edits the document in place.
			Json &slot = key.empty() ? bumped[group] : bumped[group][key];
			slot = slot.get<std::uint64_t>() + 5;
			const AudioQualityCounterSnapshot more = AudioQualityCounterSnapshot::fromJson(bumped);
			EXPECT_NE(more, base);
			AudioQualityCounterSnapshot diff;
			// The difference is taken from the first argument to the second, so raising one
			// counter by 5 counts as changed but not decreased.
			const auto up = audio_counters::compare(base, more, diff);
			EXPECT_TRUE(up.changed);
			EXPECT_FALSE(up.decreased);
			std::vector<std::uint64_t> d = flatten(diff);
			AudioQualityCounterSnapshot ignored;
			// With the arguments swapped the same counter drops by 5, which must set both flags.
			const auto down = audio_counters::compare(more, base, ignored);
			EXPECT_TRUE(down.changed);
			EXPECT_TRUE(down.decreased);
			// Of 83 differences 82 stay 0 and one is 5, so the bump did not leak into another
			// counter.
			EXPECT_EQ(std::count(d.begin(), d.end(), 0u), 82);
			EXPECT_EQ(std::count(d.begin(), d.end(), 5u), 1);

			AudioQualityCounterSnapshot single;
			// Sets a single counter to 1 in an otherwise zero snapshot, which catches an isZero
			// that skips this counter.
			Json zero = AudioQualityCounterSnapshot{}.toJson();
			(key.empty() ? zero[group] : zero[group][key]) = 1;
			single = AudioQualityCounterSnapshot::fromJson(zero);
			EXPECT_FALSE(single.isZero());
			++seen;
		}
	}
	// Guards the loop itself: had it passed over a group, the checks inside would simply not have
	// run.
	EXPECT_EQ(seen, 83u);
	AudioQualityCounterSnapshot same;
	const auto none = audio_counters::compare(base, base, same);
	EXPECT_FALSE(none.changed);
	EXPECT_FALSE(none.decreased);
	EXPECT_TRUE(same.isZero());
	EXPECT_EQ(flat.size(), 83u);
}

} // namespace
} // namespace rovuzo
