/*
 * Checks how native records are decoded into the application's types, from registration routes and
 * audio quality to diagnostics and call statistics. A test fills a record, as a struct or as raw
 * bytes at fixed offsets, and compares what the decoder returns. Where a record carries a size and
 * a version, these decide whether it is accepted and which fields count, so many cases change just
 * those two and leave the data alone. Decoders that take the shared `api` get it from the fake
 * native library; those for trace batches, tones and call statistics work on the record alone.
 */
#include "fake_native.h"

#include <rovuzo/engine/native_records.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace rovuzo;
using namespace rovuzo::native_records;

namespace {

// Initialized before main, so the fake's instance() has to work during static initialization.
const NativeApi api = rovuzo::testing::FakeNative::instance().api();

template <typename T>
void put(void *record, std::size_t offset, T value)
{
	// memcpy allows offsets that are not aligned for T. The width written is that of T, so callers
	// name the type: a bare 5 would write an int where the field has 64 bits. Nothing checks that
	// the record is long enough.
	std::memcpy(static_cast<unsigned char *>(record) + offset, &value, sizeof value);
}

// ---- registration route state ----

engine_registration_route_state routeRecord(std::uint32_t size)
{
	// The optional groups get non-zero values and set flags, so a field missing from a report is
	// due to the size or to what the test changed. `size` is just a claim; the struct behind it is
	// complete.
	engine_registration_route_state r{};
	r.size = size;
	r.version = 1;
	r.acc_id = 4;
	r.registration_generation = 9;
	r.registration_id = 3;
	r.outbound_path_present = 1;
	r.binding_generation = 11;
	r.binding_role = 2;
	r.route_policy_id = 77;
	r.srv_data_valid = 1;
	r.srv_priority = 10;
	r.best_priority = 5;
	r.srv_weight = 60;
	r.usable = 1;
	r.account_mapping_generation = 21;
	r.recovery_failure_count = 2;
	return r;
}

TEST(RegistrationRouteRecord, FieldsAreReadOnlyWhenTheSizeCoversThem)
{
	struct Case {
		std::uint32_t size;
		bool accepted, outbound, binding, failureCount;
	};
	// The sizes sit on the steps of the record: 139 is one byte short of the smallest accepted,
	// 160 adds the outbound fields, 200 the binding and SRV fields, 208 the failure count. A
	// larger record, 300, reads like 208.
	for (auto c : std::vector<Case>{{139, false, false, false, false}, {140, true, false, false, false},
		     {160, true, true, false, false}, {200, true, true, true, false}, {208, true, true, true, true},
		     {300, true, true, true, true}}) {
		SCOPED_TRACE("size " + std::to_string(c.size));
		auto record = routeRecord(c.size);
		auto report = decodeRegistrationRouteState(api, &record);
		ASSERT_EQ(report.has_value(), c.accepted);
		if (!report)
			continue;
		EXPECT_EQ(report->accId, 4);
		// The generation lies beyond 160 bytes: a shorter record reads it as 0.
		EXPECT_EQ(report->accountMappingGeneration, c.binding ? 21u : 0u);
		EXPECT_EQ(report->state.registrationGeneration, 9u);
		EXPECT_EQ(report->state.registrationId.has_value(), c.outbound);
		EXPECT_EQ(report->state.outboundPathPresent, c.outbound);
		EXPECT_EQ(report->state.bindingGeneration.has_value(), c.binding);
		EXPECT_EQ(report->state.bindingRole,
			c.binding ? std::optional<std::string>("established-dialog") : std::nullopt);
		EXPECT_EQ(report->state.routePolicyId, c.binding ? std::optional<std::string>("77") : std::nullopt);
		EXPECT_EQ(report->state.srvPriority.has_value(), c.binding);
		EXPECT_EQ(report->state.recoveryFailureCount.has_value(), c.failureCount);
	}
}

TEST(RegistrationRouteRecord, RejectsOtherVersionsAndNull)
{
	auto record = routeRecord(208);
	record.version = 2;
	EXPECT_FALSE(decodeRegistrationRouteState(api, &record));
	EXPECT_FALSE(decodeRegistrationRouteState(api, nullptr));
	record = routeRecord(4); // the copy refuses a size word under 8
	EXPECT_FALSE(decodeRegistrationRouteState(api, &record));
}

TEST(RegistrationRouteRecord, OptionalFieldsFollowTheirFlags)
{
	auto record = routeRecord(208);
	record.usable = 0; // no target, no connection, not usable: the route is not known
	// The flag decides, not the value: a recovery time of 0 with its flag set is reported as 0,
	// while a retry time of 500 with its flag clear is left out.
	record.recovery_in_ms = 0;
	record.recovery_scheduled = 1;
	record.next_retry_in_ms = 500;
	record.retry_scheduled = 0;
	const char *empty = "";
	record.transition = empty;
	// Role 7 has no name and registration id 0 means none, so both are absent from the report
	// instead of appearing as numbers.
	record.binding_role = 7;
	record.registration_id = 0;
	auto report = decodeRegistrationRouteState(api, &record);
	ASSERT_TRUE(report);
	EXPECT_FALSE(report->state.srvPriority);
	EXPECT_EQ(report->state.recoveryInMilliseconds, std::optional<std::uint64_t>(0));
	EXPECT_FALSE(report->state.nextRetryInMilliseconds);
	EXPECT_FALSE(report->state.transition);
	EXPECT_FALSE(report->state.bindingRole);
	EXPECT_FALSE(report->state.registrationId);
	EXPECT_FALSE(report->state.connectionId);

	const char *target = "sip.example.net:5061";
	// A selected target is enough to make the route known, though `usable` is still 0, so the SRV
	// priority of 10 appears again.
	record.selected_target = target;
	record.transition = "register-ok";
	report = decodeRegistrationRouteState(api, &record);
	ASSERT_TRUE(report);
	EXPECT_EQ(report->state.srvPriority, std::optional<std::uint16_t>(10));
	EXPECT_EQ(report->state.selectedTarget, std::optional<std::string>(target));
	EXPECT_EQ(report->state.transition, std::optional<std::string>("register-ok"));
}

// ---- audio quality ----

std::vector<unsigned char> qualityRecord(std::uint32_t size, std::uint32_t version, std::size_t bytes = 0)
{
	// The buffer is at least as large as the struct even when the claimed size is smaller, so a
	// record claiming 495 bytes can still be viewed as one. The vector starts out zeroed; fields
	// that a test does not write read as 0.
	std::vector<unsigned char> r(std::max<std::size_t>(bytes ? bytes : size, sizeof(engine_audio_quality_event)));
	put<std::uint32_t>(r.data(), 0, size);
	put<std::uint32_t>(r.data(), 4, version);
	// The call id at offset 8 must not be negative and the generation at 24 must not be 0, so both
	// get acceptable values.
	put<std::int32_t>(r.data(), 8, 2);
	put<std::uint64_t>(r.data(), 24, 5);
	return r;
}

const engine_audio_quality_event *asQuality(const std::vector<unsigned char> &r)
{
	return reinterpret_cast<const engine_audio_quality_event *>(r.data());
}

TEST(AudioQualityRecord, EachVersionNeedsItsSize)
{
	struct Case {
		std::uint32_t version, size;
		bool accepted;
	};
	// Versions 1, 2, 4 and 6 are tried at their minimum and one byte below it, for example 832 and
	// 831 for version 2. More bytes than needed are accepted, as with 2000 for version 7; versions
	// 0 and 8 are refused whatever the size.
	for (auto c : std::vector<Case>{{1, 496, true}, {1, 495, false}, {2, 831, false}, {2, 832, true},
		     {3, 864, true}, {4, 1047, false}, {4, 1048, true}, {5, 1056, true}, {6, 1135, false},
		     {6, 1136, true}, {7, 1304, true}, {7, 2000, true}, {8, 1304, false}, {0, 1304, false}}) {
		SCOPED_TRACE("version " + std::to_string(c.version) + " size " + std::to_string(c.size));
		auto r = qualityRecord(c.size, c.version);
		EXPECT_EQ(decodeAudioQualitySnapshot(api, asQuality(r)).has_value(), c.accepted);
	}
}

TEST(AudioQualityRecord, RejectsNegativeCallIdAndZeroGeneration)
{
	auto r = qualityRecord(1304, 7);
	put<std::int32_t>(r.data(), 8, -1);
	EXPECT_FALSE(decodeAudioQualitySnapshot(api, asQuality(r)));
	// Built afresh, because the old record still has the call id -1 and would be refused for that,
	// whatever its generation.
	r = qualityRecord(1304, 7);
	put<std::uint64_t>(r.data(), 24, 0);
	EXPECT_FALSE(decodeAudioQualitySnapshot(api, asQuality(r)));
}

TEST(AudioQualityRecord, VersionOneLeavesLaterGroupsOut)
{
	auto r = qualityRecord(496, 1);
	put<std::uint64_t>(r.data(), 40, ~0ull); // every group claims to be present
	// Version 1 takes the silence callbacks and frames from offsets 400 and 408. In the version 7
	// record of CountersAndLatestValues the frames come from offset 864.
	put<std::uint64_t>(r.data(), 400, 3);
	put<std::uint64_t>(r.data(), 408, 4);
	auto s = decodeAudioQualitySnapshot(api, asQuality(r));
	ASSERT_TRUE(s);
	EXPECT_FALSE(s->hasSeparatedSilenceStatistics);
	EXPECT_FALSE(s->hasCodecFECSuccessStatistics);
	EXPECT_FALSE(s->hasRenderLimiterStatistics);
	EXPECT_FALSE(s->routeLifecycle);
	EXPECT_TRUE(s->weightedAggregateSamples.empty());
	EXPECT_EQ(s->counters.localPlayout.silenceInsertionCallbacks, 3u);
	EXPECT_EQ(s->counters.localPlayout.silenceInsertedFrames, 4u);
}

TEST(AudioQualityRecord, BytesBeyondTheKnownSizeAreIgnored)
{
	// A version 7 record that claims 2000 bytes: the reader copies only 1304.
	auto r = qualityRecord(2000, 7, 2000);
	put<std::uint64_t>(r.data(), 40, 1ull << 23);
	put<std::uint64_t>(r.data(), 1280, 90); // route outage sum
	put<std::uint64_t>(r.data(), 1288, 3);  // count
	put<std::uint64_t>(r.data(), 1296, 40); // maximum
	put<std::uint64_t>(r.data(), 1304, 99); // not part of the record this side knows
	auto s = decodeAudioQualitySnapshot(api, asQuality(r));
	ASSERT_TRUE(s);
	auto w = s->weightedAggregateSamples.at(AudioAggregateMetric::routeHandoffNanoseconds);
	EXPECT_EQ(w.sampleCount, 3u);
	EXPECT_EQ(w.sum, 90);
	EXPECT_EQ(w.maximum, std::optional<std::int64_t>(40));
	// The record has no last value here, so the mean stands in for it: 90 / 3 = 30. The division
	// drops the remainder, as WeightedGroups shows with 10 / 4 = 2.
	EXPECT_EQ(w.last, std::optional<std::int64_t>(30));
}

TEST(AudioQualityRecord, FormatChannelsAreClamped)
{
	struct Case {
		std::uint32_t channels;
		std::uint8_t expected;
	};
	// The count is limited to 1 through 255 to fit eight bits. Plain narrowing would turn 300 into
	// 44 and leave 0 as it is.
	for (auto c : std::vector<Case>{{0, 1}, {1, 1}, {2, 2}, {300, 255}}) {
		SCOPED_TRACE(c.channels);
		auto r = qualityRecord(1304, 7);
		put<std::uint64_t>(r.data(), 40, 1ull << 1);
		put<std::int32_t>(r.data(), 68, 1);
		put<std::uint32_t>(r.data(), 84, 48000);
		put<std::uint32_t>(r.data(), 88, c.channels);
		auto s = decodeAudioQualitySnapshot(api, asQuality(r));
		ASSERT_TRUE(s && s->format && s->format->captureFormat);
		EXPECT_EQ(s->format->encodedFormat, AudioEncodedFormat::opus);
		EXPECT_EQ(s->format->captureFormat->channels, c.expected);
		EXPECT_FALSE(s->format->renderFormat);
	}
}

TEST(AudioQualityRecord, WeightedGroups)
{
	auto r = qualityRecord(1304, 7);
	put<std::uint64_t>(r.data(), 40, 1ull << 21);
	put<std::uint64_t>(r.data(), 888, 4);  // capture callbacks
	put<std::uint64_t>(r.data(), 896, 10); // frames
	put<std::uint64_t>(r.data(), 904, 1);  // minimum
	put<std::uint64_t>(r.data(), 912, 0);  // maximum unknown
	// With no callbacks there is nothing to average, so the 480 frames are dropped and the metric
	// gets no entry at all.
	put<std::uint64_t>(r.data(), 944, 0);  // no render callbacks
	put<std::uint64_t>(r.data(), 952, 480);
	put<std::uint64_t>(r.data(), 1000, 2);
	// The sum exceeds the signed 64-bit range, so it is capped at INT64_MAX and the sample is
	// marked as not exact.
	put<std::uint64_t>(r.data(), 1008, ~0ull); // saturated sum
	auto s = decodeAudioQualitySnapshot(api, asQuality(r));
	ASSERT_TRUE(s);
	auto &w = s->weightedAggregateSamples;
	auto capture = w.at(AudioAggregateMetric::captureCallbackFrames);
	EXPECT_EQ(capture.last, std::optional<std::int64_t>(2));
	EXPECT_EQ(capture.minimum, std::optional<std::int64_t>(1));
	EXPECT_FALSE(capture.maximum);
	EXPECT_TRUE(capture.isExact);
	EXPECT_EQ(w.count(AudioAggregateMetric::renderCallbackFrames), 0u);
	auto converter = w.at(AudioAggregateMetric::captureConverterInputFrames);
	EXPECT_EQ(converter.sum, INT64_MAX);
	EXPECT_FALSE(converter.isExact);
	EXPECT_FALSE(converter.minimum);
}

TEST(AudioQualityRecord, CountersAndLatestValues)
{
	auto r = qualityRecord(1304, 7);
	put<std::uint64_t>(r.data(), 40, (1ull << 13) | (1ull << 22) | (1ull << 3));
	put<std::uint64_t>(r.data(), 112, 100);
	// One field feeds two counters: the 7 shows up as the transmit overruns and again among the
	// receiver buffers.
	put<std::uint64_t>(r.data(), 360, 7);
	put<std::uint64_t>(r.data(), 720, ~0ull);
	put<std::uint64_t>(r.data(), 864, 12);
	put<std::int32_t>(r.data(), 1056, 3);
	// Failure 9 has no name and becomes `unknown`; it is not dropped.
	put<std::int32_t>(r.data(), 1060, 9);
	// Cumulative loss is signed, since in RTCP duplicate packets can bring it below zero.
	put<std::int64_t>(r.data(), 200, -4);
	auto s = decodeAudioQualitySnapshot(api, asQuality(r));
	ASSERT_TRUE(s);
	EXPECT_EQ(s->counters.localReceiveFromRemote.rtpPackets, 100u);
	EXPECT_EQ(s->counters.localTransmitToRemote.pcmBufferOverrunEvents, 7u);
	EXPECT_EQ(s->counters.receiverBuffers.transmitOverrunEvents, 7u);
	EXPECT_EQ(s->counters.localPlayout.silenceInsertedFrames, 12u);
	EXPECT_EQ(s->counters.receiverBuffers.playoutSilenceFrames, 12u);
	EXPECT_EQ(s->aggregateSamples.at(AudioAggregateMetric::transmitPCMBufferDepthBytes), INT64_MAX);
	EXPECT_EQ(s->routeLifecycle, AudioRouteLifecycle::ready);
	EXPECT_EQ(s->routeFailure, AudioRouteFailure::unknown);
	EXPECT_EQ(s->remoteReportedCumulativePacketsLost, std::optional<std::int64_t>(-4));
}

// ---- audio backend ----

TEST(AudioBackendRecord, VersionsAndMappings)
{
	// After size and version come the configured backend, the active one, status, error code,
	// issue, route lifecycle and route failure. Here status 2 reads as unavailable, issue 2 as the
	// selected route and lifecycle 6 as failed.
	engine_audio_backend_state r{36, 2, 1, 1, 2, 5, 2, 6, 1};
	auto a = decodeAudioBackendAvailability(api, &r);
	ASSERT_TRUE(a);
	EXPECT_EQ(a->configuredBackend, AudioBackend::rovuzoBridge);
	EXPECT_EQ(a->status, AudioBackendAvailabilityStatus::unavailable);
	EXPECT_EQ(a->errorCode, std::optional<std::int32_t>(5));
	EXPECT_EQ(a->issue, AudioBackendIssue::selectedRoute);
	EXPECT_EQ(a->routeLifecycle, AudioRouteLifecycle::failed);
	EXPECT_EQ(a->routeFailure, AudioRouteFailure::open);

	// Issue 3 has no name and becomes `unknown`, whereas error code 0 and lifecycle 0 count as
	// nothing reported.
	r = {36, 2, 1, 1, 1, 0, 3, 0, 0};
	a = decodeAudioBackendAvailability(api, &r);
	ASSERT_TRUE(a);
	EXPECT_EQ(a->issue, AudioBackendIssue::unknown);
	EXPECT_FALSE(a->routeLifecycle);
	EXPECT_FALSE(a->routeFailure); // lifecycle 0 with failure 0: no failure reported
	EXPECT_FALSE(a->errorCode);

	// Version 1: an unavailable backend with no active one is an initialization issue.
	r = {24, 1, 2, 0, 2, 0, 0, 0, 0};
	a = decodeAudioBackendAvailability(api, &r);
	ASSERT_TRUE(a);
	EXPECT_EQ(a->issue, AudioBackendIssue::initialization);
	EXPECT_FALSE(a->routeLifecycle);

	// The first two are one byte short of what their version needs, 24 and 36; the third has
	// enough bytes but version 3.
	for (auto bad : std::vector<engine_audio_backend_state>{
		     {23, 1, 0, 0, 0, 0, 0, 0, 0}, {35, 2, 0, 0, 0, 0, 0, 0, 0}, {36, 3, 0, 0, 0, 0, 0, 0, 0}}) {
		SCOPED_TRACE(bad.size);
		EXPECT_FALSE(decodeAudioBackendAvailability(api, &bad));
	}
}

// ---- trace batch ----

TEST(AudioTraceRecord, EntriesAndRejections)
{
	engine_audio_diagnostic_trace_entry entries[3]{};
	for (auto &e : entries) {
		e.size = 88;
		e.version = 2;
		e.kind = 1;
		e.stage = 4;
		e.decision = 15;
		// The mask says which optional fields hold data. The expected sequence number is not among
		// them, so it stays empty while the sequence number and fingerprint are read.
		e.field_mask = 0x101;
		e.rtp_sequence = 7;
		e.source_fingerprint = 42;
	}
	engine_audio_diagnostic_trace header{72, 1, 3, 1, 8, 2, 2, 10, 0, 0, 3, 0, entries};
	auto batch = decodeAudioDiagnosticTraceBatch(&header);
	ASSERT_TRUE(batch);
	EXPECT_EQ(batch->first, 3);
	EXPECT_EQ(batch->second.mode(), AudioDiagnosticTraceMode::detailed);
	EXPECT_TRUE(batch->second.isTerminal());
	ASSERT_EQ(batch->second.entries().size(), 3u);
	const auto &e = batch->second.entries()[0];
	EXPECT_EQ(e.stage, AudioDiagnosticTraceStage::concealment);
	EXPECT_EQ(e.decision, AudioDiagnosticTraceDecision::codecPLC);
	EXPECT_EQ(e.rtpSequenceNumber, std::optional<std::uint16_t>(7));
	EXPECT_FALSE(e.expectedRTPSequenceNumber);
	EXPECT_EQ(e.sourceFingerprint, std::optional<std::uint64_t>(42));

	entries[1].version = 3; // one bad entry drops the batch
	EXPECT_FALSE(decodeAudioDiagnosticTraceBatch(&header));
	// Entries are judged one by one: a version 1 entry of 80 bytes is accepted between two of
	// version 2 with 88.
	entries[1].version = 1;
	entries[1].size = 80;
	EXPECT_TRUE(decodeAudioDiagnosticTraceBatch(&header));

	auto bad = header;
	// The array holds three entries, so a count of 257 has to be refused before any entry is read.
	bad.entry_count = 257;
	EXPECT_FALSE(decodeAudioDiagnosticTraceBatch(&bad));
	bad = header;
	bad.entries = nullptr;
	EXPECT_FALSE(decodeAudioDiagnosticTraceBatch(&bad));
	// A null entry pointer is refused with a count of 3 but accepted with 0, where there is
	// nothing to read.
	bad.entry_count = 0;
	EXPECT_TRUE(decodeAudioDiagnosticTraceBatch(&bad));
	bad = header;
	bad.audio_session_generation = 0;
	EXPECT_FALSE(decodeAudioDiagnosticTraceBatch(&bad));
}

// ---- tone delivery ----

TEST(ToneRecord, Acceptance)
{
	struct Case {
		std::uint32_t slot, state, reason;
		std::uint64_t handle;
		std::optional<AudioToneDeliveryReason> expected; // none: rejected
	};
	using R = AudioToneDeliveryReason;
	// Slot 4 is accepted and 5 is not; a handle of 0 and state 5 are refused. In states 1 and 2 a
	// reason other than 0 drops the record, whereas states 3 and 4 carry one: 1 reads as
	// routeOpen, and 9, which has no name, as unknown.
	for (auto c : std::vector<Case>{{0, 1, 0, 5, R::none}, {4, 2, 0, 5, R::none}, {5, 1, 0, 5, std::nullopt},
		     {0, 1, 0, 0, std::nullopt}, {0, 5, 0, 5, std::nullopt}, {0, 2, 5, 5, std::nullopt},
		     {0, 1, 1, 5, std::nullopt}, {0, 4, 9, 5, R::unknown}, {0, 3, 1, 5, R::routeOpen}}) {
		SCOPED_TRACE(::testing::Message() << "slot " << c.slot << " state " << c.state << " reason " << c.reason
						  << " handle " << c.handle);
		engine_tone_delivery r{32, 1, c.slot, c.state, c.reason, 0, c.handle};
		auto ev = decodeToneDelivery(&r);
		ASSERT_EQ(ev.has_value(), c.expected.has_value());
		if (ev) {
			EXPECT_EQ(ev->reason, *c.expected);
			EXPECT_EQ(ev->identity.generation, c.handle);
		}
	}
}

// ---- texts ----

TEST(NativeTexts, Conversions)
{
	EXPECT_EQ(requiredText(nullptr), "");
	EXPECT_EQ(optionalText(nullptr), std::nullopt);
	EXPECT_EQ(optionalText(""), std::nullopt);
	const std::uint8_t ok[] = {'I', 'N', 'V', 0xC3, 0xA9};
	const std::uint8_t bad[] = {'I', 0xC3};
	// C3 A9 is one character in UTF-8. The second text ends after C3, in the middle of a
	// character, and gives an empty result instead of the valid \"I\" before it.
	EXPECT_EQ(decodeTraceText(ok, 5), "INV\xC3\xA9");
	EXPECT_EQ(decodeTraceText(bad, 2), "");
	EXPECT_EQ(decodeTraceText(ok, 0), "");
	EXPECT_EQ(decodeTraceText(nullptr, 5), "");
}

// ---- diagnostic records ----

engine_diagnostic_event routeEvent(std::int32_t kind)
{
	engine_diagnostic_event r{};
	r.size = 200;
	r.version = 1;
	r.source = 1;
	r.kind = kind;
	r.transport = 2;
	r.elapsed_ms = 12;
	r.route_binding_role = -1;
	r.route_source = -1;
	return r;
}

SipDiagnosticEvent mapped(const engine_diagnostic_event &r)
{
	// A refused record still gives an event, one that reports the refusal, so the result can be
	// unwrapped. Null gives none, which is why that case calls the decoder directly.
	auto e = diagnosticEventFromRecord(api, &r, "session", WallTime{}, 5);
	EXPECT_TRUE(e);
	return *e;
}

TEST(DiagnosticRecord, RejectedRecordsBecomeSchemaRejections)
{
	auto r = routeEvent(12);
	// The error code tells the refusals apart: 2 for a version that is not known, 1 for a readable
	// record that is too short, 40 for a size word of 4.
	r.version = 2;
	auto e = mapped(r);
	EXPECT_EQ(e.name, "diagnostic.schema_rejected");
	EXPECT_EQ(e.errorCode, std::optional<std::int64_t>(2));
	EXPECT_EQ(e.severity(), SipDiagnosticSeverity::error);
	EXPECT_EQ(e.engineSessionId, std::optional<std::string>("session"));
	r = routeEvent(12);
	r.size = 160;
	e = mapped(r);
	EXPECT_EQ(e.name, "diagnostic.schema_rejected");
	EXPECT_EQ(e.errorCode, std::optional<std::int64_t>(1));
	r.size = 4; // the copy refuses it
	EXPECT_EQ(mapped(r).errorCode, std::optional<std::int64_t>(40));
	EXPECT_FALSE(diagnosticEventFromRecord(api, nullptr, "session", WallTime{}, 5));
}

TEST(DiagnosticRecord, ShortRecordsLeaveLateFieldsOut)
{
	auto r = routeEvent(19);
	// The late fields are filled in both rounds and just the size changes, so 176 bytes must hide
	// them and 200 must show them.
	r.size = 176;
	r.retry_after_ms = 9;
	r.route_failure_class = 3;
	r.route_binding_role = 1;
	r.route_policy_id = 4;
	r.route_source = 2;
	r.srv_data_valid = 1;
	auto e = mapped(r);
	EXPECT_FALSE(e.retryAfterMilliseconds);
	EXPECT_FALSE(e.routeFailureClass);
	EXPECT_FALSE(e.bindingRole);
	EXPECT_FALSE(e.routePolicyId);
	EXPECT_FALSE(e.routeSource);
	EXPECT_FALSE(e.srvPriority);
	r.size = 200;
	e = mapped(r);
	EXPECT_EQ(e.retryAfterMilliseconds, std::optional<std::uint64_t>(9));
	EXPECT_EQ(e.routeFailureClass, std::optional<std::string>("tls-security-policy"));
	EXPECT_EQ(e.bindingRole, std::optional<std::string>("transaction"));
	EXPECT_EQ(e.routePolicyId, std::optional<std::string>("4"));
	EXPECT_EQ(e.routeSource, std::optional<std::string>("service-route"));
	// The priority was not set, but srv_data_valid is, so 0 is reported as a real value.
	EXPECT_EQ(e.srvPriority, std::optional<std::int64_t>(0));
}

TEST(DiagnosticRecord, DnsPhases)
{
	engine_diagnostic_event r{};
	r.size = 200;
	r.version = 1;
	r.source = 2;
	r.kind = 3;
	r.elapsed_ms = 30;
	r.ttl_seconds = 60;
	r.result_count = 2;
	r.dns_record_type = 33;
	auto e = mapped(r);
	EXPECT_EQ(e.category, "sip.dns");
	EXPECT_EQ(e.name, "query.completed");
	EXPECT_EQ(e.ttlSeconds, std::optional<std::int64_t>(60));
	EXPECT_EQ(e.resultCount, std::optional<std::int64_t>(2));
	EXPECT_EQ(e.dnsResponseCode, std::optional<std::int64_t>(0));
	EXPECT_EQ(e.dnsElapsedMilliseconds, std::optional<std::int64_t>(30));
	EXPECT_EQ(e.dnsQueryType, std::optional<std::string>("SRV"));
	EXPECT_EQ(e.detailLevel(), SipDiagnosticDetailLevel::debug); // no operation id
	EXPECT_FALSE(e.cacheDisposition);
	// The TTL and elapsed time are still in the record; they are left out because the query has
	// not completed in this phase.
	r.kind = 0;
	e = mapped(r);
	EXPECT_FALSE(e.ttlSeconds);
	EXPECT_FALSE(e.cacheDisposition);
	EXPECT_FALSE(e.dnsElapsedMilliseconds);
	r.kind = 2;
	EXPECT_EQ(mapped(r).cacheDisposition, std::optional<std::string>("miss"));
}

TEST(DiagnosticRecord, RouteFields)
{
	auto r = routeEvent(12);
	// Milliseconds become nanoseconds by a factor of one million. 18446744073710 would give
	// 18446744073710000000, past the 64-bit limit, and is capped at UINT64_MAX; one millisecond
	// less still fits and is converted exactly.
	r.monotonic_ms = 18446744073710ull;
	// Lower case on purpose: the method is compared without regard to case.
	r.method = "invite";
	r.operation_id = "op-1";
	auto e = mapped(r);
	EXPECT_EQ(e.monotonicNanoseconds(), UINT64_MAX);
	EXPECT_EQ(e.inviteTransmitted, std::optional<bool>(true));
	EXPECT_EQ(e.operationId, std::optional<std::string>("op-1"));
	EXPECT_EQ(e.detailLevel(), SipDiagnosticDetailLevel::operational);
	r.method = "REGISTER";
	r.monotonic_ms = 18446744073709ull;
	e = mapped(r);
	EXPECT_EQ(e.monotonicNanoseconds(), 18446744073709000000ull);
	EXPECT_FALSE(e.inviteTransmitted);

	// Connection id 0 means no connection, so nothing is said about reuse until an id is set.
	r = routeEvent(19);
	EXPECT_FALSE(mapped(r).connectionReused);
	r.connection_id = 7;
	e = mapped(r);
	EXPECT_EQ(e.connectionReused, std::optional<bool>(true));
	EXPECT_EQ(e.connectionId, std::optional<std::string>("7"));

	r = routeEvent(0); // not operational, no operation id
	EXPECT_EQ(mapped(r).detailLevel(), SipDiagnosticDetailLevel::debug);
	r = routeEvent(10); // TLS connect timings for a TLS connection
	r.tls_elapsed_ms = 8;
	r.connect_elapsed_ms = 20;
	e = mapped(r);
	EXPECT_EQ(e.tlsElapsedMilliseconds, std::optional<std::int64_t>(8));
	EXPECT_EQ(e.connectElapsedMilliseconds, std::optional<std::int64_t>(20));
	// For this kind a queue depth of 0 is a value worth reporting, while the candidate count, also
	// 0, is left out.
	EXPECT_EQ(e.queueDepth, std::optional<std::int64_t>(0));
	EXPECT_FALSE(e.candidateCount);
}

TEST(DiagnosticRecord, ErrorDomain)
{
	struct Case {
		std::int32_t stage, failureClass;
		const char *domain;
	};
	// Failure class 3 wins over the stage and gives `tls-policy`. Otherwise stage 4 gives `tls`,
	// stage 1 `dns`, and stages 0 and 3 `posix`. Without an error code there is no domain, as the
	// last check shows.
	for (auto c : std::vector<Case>{{3, 0, "posix"}, {4, 0, "tls"}, {1, 0, "dns"}, {3, 3, "tls-policy"},
		     {4, 3, "tls-policy"}, {0, 0, "posix"}}) {
		SCOPED_TRACE(::testing::Message() << "stage " << c.stage << " class " << c.failureClass);
		auto r = routeEvent(11);
		r.error = 60;
		r.failure_stage = c.stage;
		r.route_failure_class = c.failureClass;
		auto e = mapped(r);
		EXPECT_EQ(e.errorDomain, std::optional<std::string>(c.domain));
		EXPECT_EQ(e.errorCode, std::optional<std::int64_t>(60));
	}
	EXPECT_FALSE(mapped(routeEvent(11)).errorDomain);
}

TEST(DiagnosticRecord, Severity)
{
	using S = SipDiagnosticSeverity;
	struct Case {
		std::int32_t source, kind;
		std::optional<std::int64_t> status;
		std::int32_t error;
		bool stage;
		S expected;
	};
	// For kind 13 a 401 or 407 is a normal request for credentials and stays info even with error
	// 60. A 486 is a warning, raised to error by an error code; a failure stage without a status
	// is a warning too. Kind 14 is an error without any code, and kind 15 stays info despite error
	// 9. Kind 22 and the completed DNS query, source 2, depend on the error code alone in these
	// rows.
	for (auto c : std::vector<Case>{{1, 13, 407, 0, false, S::info}, {1, 13, 401, 60, false, S::info},
		     {1, 13, 486, 0, false, S::warning}, {1, 13, 486, 5, false, S::error},
		     {1, 13, std::nullopt, 0, true, S::warning}, {1, 13, 200, 0, false, S::info},
		     {1, 14, std::nullopt, 0, false, S::error}, {1, 15, std::nullopt, 9, false, S::info},
		     {1, 16, std::nullopt, 0, false, S::warning}, {1, 20, std::nullopt, 0, false, S::notice},
		     {1, 5, std::nullopt, 0, false, S::warning}, {1, 22, std::nullopt, 0, false, S::info},
		     {1, 22, std::nullopt, 1, false, S::error}, {2, 3, std::nullopt, 0, false, S::info},
		     {2, 3, std::nullopt, 3, false, S::error}}) {
		SCOPED_TRACE(::testing::Message() << "source " << c.source << " kind " << c.kind << " status "
						  << c.status.value_or(0) << " error " << c.error);
		EXPECT_EQ(routeDiagnosticSeverity(c.source, c.kind, c.status, c.error, c.stage), c.expected);
	}
}

TEST(DiagnosticRecord, Names)
{
	// Event kinds and query phases without a name keep their number in the text. An unnamed DNS
	// type such as 16 gives the bare number, but type 0, stage 0 and source 6 give nothing.
	EXPECT_EQ(routeEventKindName(0), "request.created");
	EXPECT_EQ(routeEventKindName(21), "auth.continuation_restored");
	EXPECT_EQ(routeEventKindName(22), "unknown.22");
	EXPECT_EQ(routeEventKindName(-1), "unknown.-1");
	EXPECT_EQ(dnsQueryPhaseName(1), "cache.hit");
	EXPECT_EQ(dnsQueryPhaseName(4), "unknown.4");
	EXPECT_EQ(routeFailureStageName(7), std::optional<std::string>("candidates-exhausted"));
	EXPECT_EQ(routeFailureStageName(0), std::nullopt);
	EXPECT_EQ(dnsRecordTypeName(28), std::optional<std::string>("AAAA"));
	EXPECT_EQ(dnsRecordTypeName(0), std::nullopt);
	EXPECT_EQ(dnsRecordTypeName(16), std::optional<std::string>("16"));
	EXPECT_EQ(routeSourceName(5), std::optional<std::string>("registered-flow/service-route"));
	EXPECT_EQ(routeSourceName(6), std::nullopt);
}

// ---- call statistics ----

TEST(CallStatsRecord, WidensWithSign)
{
	engine_call_stats r{};
	std::strcpy(r.codec, "opus/48000/1");
	r.secure = 1;
	// Widening has to follow the field's own type: this is the largest unsigned 32-bit value and
	// must not turn into -1, while the round-trip mean below must stay -1.
	r.packets_sent = 4294967295u;
	r.rtt_mean_us = -1;
	r.stream_stat_status = -5;
	auto s = callStatsFromRecord(r);
	EXPECT_EQ(s.codec, "opus/48000/1");
	EXPECT_TRUE(s.hasSRTP);
	EXPECT_EQ(s.txPackets, 4294967295);
	EXPECT_EQ(s.rttMeanUsec, -1);
	EXPECT_EQ(s.streamStatStatus, -5);
	// With the array full, the length has to come from its size; a search for the end of the text
	// would run into the fields behind it.
	std::memset(r.peer_uri, 'x', sizeof r.peer_uri); // no terminating NUL
	EXPECT_EQ(callStatsFromRecord(r).remoteSip.size(), sizeof r.peer_uri);
}

} // namespace
