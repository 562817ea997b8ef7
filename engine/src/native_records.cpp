/*
 * Converts the C records of the native engine into the C++ value types used above it. The
 * registration, audio quality, backend and diagnostic decoders first let a NativeApi function
 * normalize the record into a zeroed local buffer, then check its size and version, and then read
 * fields at fixed byte offsets. Trace batches, tone deliveries and call statistics are read
 * straight from the caller's record. Unusable records give an empty optional, except that a
 * non-null diagnostic record which fails its checks becomes an event reporting the rejection.
 * Small tables translate numeric codes into enums and names, and nothing here keeps state between
 * calls.
 */
#include <rovuzo/engine/native_records.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <vector>

namespace rovuzo::native_records {

namespace {

// Held unsigned so that it can be compared with 64-bit counters without a signed conversion.
constexpr std::uint64_t kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Little-endian reads at byte offsets of a copied record.
template <typename T>
T at(const unsigned char *base, std::size_t offset)
{
	// Copying the bytes avoids the alignment and aliasing trouble of casting the pointer. There is
	// no bounds check, so offset plus sizeof(T) must lie inside the buffer.
	T v;
	std::memcpy(&v, base + offset, sizeof v);
	return v;
}

// Reads the pointer stored in the record, not the characters. The text still belongs to the
// record's owner, so callers copy it at once through optionalText.
const char *textAt(const unsigned char *base, std::size_t offset)
{
	return at<const char *>(base, offset);
}

// The bit number n counts from zero and must stay below 64, because a larger shift is undefined.
// With mask 10 (binary 1010), bits 1 and 3 are set.
bool bit(std::uint64_t mask, int n)
{
	return (mask >> n) & 1u;
}

// Saturates instead of wrapping, so a counter of 2^63 becomes 2^63 - 1 and not a negative number.
std::int64_t clampedSigned(std::uint64_t v)
{
	return v > kInt64Max ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(v);
}

// Walks the string one code point at a time, taking the sequence length from the lead byte. An
// empty string is valid.
bool validUtf8(std::string_view s)
{
	std::size_t i = 0;
	while (i < s.size()) {
		// Without the unsigned conversion, bytes from 0x80 up could be negative and would pass the
		// ASCII test below.
		auto c = static_cast<unsigned char>(s[i]);
		std::size_t n;
		std::uint32_t cp;
		if (c < 0x80) {
			++i;
			continue;
		} else if ((c & 0xE0) == 0xC0) {
			// n counts the continuation bytes after the lead byte, and cp starts with the payload
			// bits of the lead byte.
			n = 1;
			cp = c & 0x1F;
		} else if ((c & 0xF0) == 0xE0) {
			n = 2;
			cp = c & 0x0F;
		} else if ((c & 0xF8) == 0xF0) {
			n = 3;
			cp = c & 0x07;
		} else {
			// Reached by a continuation byte with no lead byte before it (0x80 to 0xBF) and by
			// lead bytes from 0xF8 up.
			return false;
		}
		// i + n is the index of the last byte needed. For the two bytes E2 82, n is 2 and 0 + 2 >=
		// 2, so the cut-off sequence is refused before the loop can read past the end.
		if (i + n >= s.size())
			return false;
		for (std::size_t k = 1; k <= n; ++k) {
			auto cc = static_cast<unsigned char>(s[i + k]);
			if ((cc & 0xC0) != 0x80)
				return false;
			// Each continuation byte adds six bits. E2 82 AC starts with 2, becomes 130 after 82,
			// and 8364 (U+20AC) after AC.
			cp = (cp << 6) | (cc & 0x3F);
		}
		// Refuses code points written with more bytes than needed, such as C0 80 for zero, values
		// above the Unicode range, such as F4 90 80 80 giving 0x110000, and UTF-16 surrogates.
		if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
			(cp >= 0xD800 && cp <= 0xDFFF))
			return false;
		i += n + 1;
	}
	return true;
}

// Zero and codes above 3 both become unknown. Callers that must tell them apart have to keep the
// raw code.
AudioBackend backendFromCode(std::int32_t code)
{
	switch (code) {
	case 1:
		return AudioBackend::rovuzoBridge;
	case 2:
		return AudioBackend::legacyAudioUnit;
	case 3:
		return AudioBackend::legacyCoreAudio;
	default:
		return AudioBackend::unknown;
	}
}

// Codes outside 1 to 5, zero included, become unknown, so a new native class does not cause the
// record to be refused.
AudioDeviceClass deviceClassFromCode(std::int32_t code)
{
	switch (code) {
	case 1:
		return AudioDeviceClass::builtIn;
	case 2:
		return AudioDeviceClass::usb;
	case 3:
		return AudioDeviceClass::bluetooth;
	case 4:
		return AudioDeviceClass::virtual_;
	case 5:
		return AudioDeviceClass::aggregate;
	default:
		return AudioDeviceClass::unknown;
	}
}

// Zero maps to unknown here. The backend availability decoder tests for zero itself and leaves the
// field unset instead of calling this.
AudioRouteLifecycle lifecycleFromCode(std::int32_t code)
{
	switch (code) {
	case 1:
		return AudioRouteLifecycle::idle;
	case 2:
		return AudioRouteLifecycle::opening;
	case 3:
		return AudioRouteLifecycle::ready;
	case 4:
		return AudioRouteLifecycle::retrying;
	case 5:
		return AudioRouteLifecycle::switching;
	case 6:
		return AudioRouteLifecycle::failed;
	case 7:
		return AudioRouteLifecycle::idleClosing;
	default:
		return AudioRouteLifecycle::unknown;
	}
}

// Unlike the neighbouring tables, zero has a meaning of its own here: no failure. Negative codes
// and codes above 6 are unknown.
AudioRouteFailure failureFromCode(std::int32_t code)
{
	switch (code) {
	case 0:
		return AudioRouteFailure::none;
	case 1:
		return AudioRouteFailure::open;
	case 2:
		return AudioRouteFailure::captureRemoved;
	case 3:
		return AudioRouteFailure::renderRemoved;
	case 4:
		return AudioRouteFailure::callback;
	case 5:
		return AudioRouteFailure::retryExhausted;
	case 6:
		return AudioRouteFailure::exclusiveHandoff;
	default:
		return AudioRouteFailure::unknown;
	}
}

// Code 5 says that the codec is outside the named ones, while unknown covers codes this table does
// not list.
AudioEncodedFormat encodedFormatFromCode(std::int32_t code)
{
	switch (code) {
	case 1:
		return AudioEncodedFormat::opus;
	case 2:
		return AudioEncodedFormat::g711ALaw;
	case 3:
		return AudioEncodedFormat::g711MuLaw;
	case 4:
		return AudioEncodedFormat::g722;
	case 5:
		return AudioEncodedFormat::other;
	default:
		return AudioEncodedFormat::unknown;
	}
}

// A rate of zero means that no format was reported. The sample type is fixed at 16-bit signed and
// does not come from the record.
std::optional<AudioStreamFormat> streamFormat(std::uint32_t rate, std::uint32_t channels)
{
	if (rate == 0)
		return std::nullopt;
	// The count is limited before it is narrowed to eight bits: 0 becomes 1, and 300 becomes 255
	// instead of wrapping to 44.
	std::uint8_t ch = channels <= 1 ? 1 : (channels > 255 ? 255 : static_cast<std::uint8_t>(channels));
	return AudioStreamFormat{rate, ch, AudioSampleType::signedInteger16};
}

// Treats zero as "not reported". Use it just for fields where a genuine zero need not be told
// apart from a missing value.
template <typename T>
std::optional<T> nonZero(T v)
{
	return v == 0 ? std::nullopt : std::optional<T>(v);
}

// Tells weightedSample which extremes its caller has, so that a missing one stays unset instead of
// appearing as zero.
enum class WeightedShape { full, countSumMaximum, countSum };

// count, sum, minimum (full shape), maximum (full and count-sum-maximum).
std::optional<AudioWeightedIntegerSample> weightedSample(
	std::uint64_t count, std::uint64_t sum, std::uint64_t minimum, std::uint64_t maximum, WeightedShape shape)
{
	// Without samples there is no mean, and this return also keeps the division below from having
	// a zero divisor.
	if (count == 0)
		return std::nullopt;
	AudioWeightedIntegerSample s{};
	s.sampleCount = count;
	s.sum = clampedSigned(sum);
	// A minimum of zero counts as missing, so a real minimum of zero is left unset too. The
	// maximum follows the same rule.
	if (shape == WeightedShape::full && minimum != 0)
		s.minimum = clampedSigned(minimum);
	if (shape != WeightedShape::countSum && maximum != 0)
		s.maximum = clampedSigned(maximum);
	std::uint64_t divisor = count > kInt64Max ? kInt64Max : count;
	// The inputs hold no most recent value, so last gets the mean rounded down: a count of 4 and a
	// sum of 1002 give 250.
	s.last = static_cast<std::int64_t>(static_cast<std::uint64_t>(s.sum) / divisor);
	// Exactness concerns values too large for a signed 64-bit integer. The rounding of the mean
	// does not clear it.
	bool inexact = count > kInt64Max || sum > kInt64Max;
	if (shape == WeightedShape::full && minimum > kInt64Max)
		inexact = true;
	if (shape != WeightedShape::countSum && maximum > kInt64Max)
		inexact = true;
	s.isExact = !inexact;
	return s;
}

AudioDiagnosticTraceDecision traceDecisionFromNative(std::int32_t code)
{
	using D = AudioDiagnosticTraceDecision;
	// Slot 0 is a filler that lets codes 1 to 21 index the table directly. Several codes share a
	// result, for example 9, 14, 16, 18 and 21 all become operationFailed, so the raw code cannot
	// be recovered from the enum.
	static constexpr D table[] = {D::unrecognized, D::packetReceived, D::packetAccepted, D::operationStarted,
		D::packetAccepted, D::sequenceGap, D::outOfOrderAccepted, D::duplicateDropped, D::lateDropped,
		D::operationFailed, D::buffered, D::framesSupplied, D::bufferUnderrun, D::decodeSucceeded,
		D::operationFailed, D::codecPLC, D::operationFailed, D::codecFEC, D::operationFailed,
		D::silenceInserted, D::framesSupplied, D::operationFailed};
	if (code < 1 || code > 21)
		return D::unrecognized;
	return table[code];
}

// Needs the raw decision code, not the translated one, because the translation merges codes that
// belong to different stages.
AudioDiagnosticTraceStage traceStageFromNative(std::int32_t code, std::int32_t decision)
{
	switch (code) {
	case 1:
	case 2:
		return AudioDiagnosticTraceStage::rtpIngress;
	case 3:
		return AudioDiagnosticTraceStage::jitterBuffer;
	case 4:
		// Native stage 4 covers both decoding and concealment. Decision 14 stays with the decoder
		// while 16 and 18 go to concealment, although all three translate to operationFailed.
		return decision >= 15 && decision <= 19 ? AudioDiagnosticTraceStage::concealment
							: AudioDiagnosticTraceStage::decoder;
	case 5:
		return AudioDiagnosticTraceStage::receiverBuffer;
	default:
		return AudioDiagnosticTraceStage::unrecognized;
	}
}

std::string decimal(std::uint64_t v)
{
	return std::to_string(v);
}

} // namespace

// For fields that must hold a string: null becomes empty, so the two cannot be told apart
// afterwards.
std::string requiredText(const char *text)
{
	return text ? std::string(text) : std::string();
}

// Null and the empty string both mean "no value", and other text is copied so that the result
// outlives the record.
std::optional<std::string> optionalText(const char *text)
{
	if (!text || !*text)
		return std::nullopt;
	return std::string(text);
}

// The result is all or nothing. One malformed byte empties the whole text, so the bytes 41 FF give
// an empty string and not "A".
std::string decodeTraceText(const std::uint8_t *bytes, std::uint32_t length)
{
	if (!bytes || length < 1)
		return {};
	// The length decides where the text ends, so a zero byte inside the message does not cut it
	// short.
	std::string s(reinterpret_cast<const char *>(bytes), length);
	return validUtf8(s) ? s : std::string();
}

// Later layouts append fields, so the parts past the first 140 bytes are read in blocks guarded by
// the size the record reports.
std::optional<RouteStateReport> decodeRegistrationRouteState(
	const NativeApi &api, const engine_registration_route_state *record)
{
	// The zero fill makes bytes that the normalizer does not write read as zero. The alignment
	// suits the 64-bit and pointer fields.
	alignas(8) unsigned char b[sizeof(engine_registration_route_state)] = {};
	if (!record || !api.normalizeRegistrationRouteState ||
		api.normalizeRegistrationRouteState(b, sizeof b, record) != 0)
		return std::nullopt;
	auto size = at<std::uint32_t>(b, 0);
	// The first layout ends with the 32-bit field at offset 136, hence 140 bytes. Larger sizes are
	// accepted because the version stays at 1 when fields are appended.
	if (at<std::uint32_t>(b, 4) != 1 || size < 140)
		return std::nullopt;

	RouteStateReport r;
	r.accId = at<std::int32_t>(b, 8);
	auto &s = r.state;
	s.registrationGeneration = at<std::uint64_t>(b, 16);
	s.connectionId = nonZero(at<std::uint64_t>(b, 24));
	s.flowTimerSeconds = nonZero(at<std::uint32_t>(b, 40));
	s.acceptedExpirySeconds = nonZero(at<std::uint32_t>(b, 44));
	s.serviceRouteCount = at<std::uint32_t>(b, 48);
	s.registered = at<std::uint32_t>(b, 60) != 0;
	s.usable = at<std::uint32_t>(b, 64) != 0;
	s.pending = at<std::uint32_t>(b, 68) != 0;
	s.recoveryScheduled = at<std::uint32_t>(b, 72) != 0;
	s.promotionPending = at<std::uint32_t>(b, 76) != 0;
	s.outboundNegotiated = at<std::uint32_t>(b, 80) != 0;
	s.serviceRoutePresent = at<std::uint32_t>(b, 84) != 0;
	// The flags decide whether the delay exists, so with either one set a delay of zero is kept as
	// a real value. Both flags must have been read before this test.
	if (s.recoveryScheduled || s.promotionPending)
		s.recoveryInMilliseconds = at<std::uint64_t>(b, 32);
	s.selectedTarget = optionalText(textAt(b, 88));
	s.transition = optionalText(textAt(b, 96));
	s.revalidateInMilliseconds = nonZero(at<std::uint64_t>(b, 104));
	s.validForMilliseconds = nonZero(at<std::uint64_t>(b, 112));
	s.revalidationTTLDerived = at<std::uint32_t>(b, 128) != 0;
	s.retryScheduled = at<std::uint32_t>(b, 132) != 0;
	s.requestPending = at<std::uint32_t>(b, 136) != 0;
	// As with the recovery delay, the flag and not the number shows presence, so a retry due in
	// zero milliseconds is still reported.
	if (s.retryScheduled)
		s.nextRetryInMilliseconds = at<std::uint64_t>(b, 120);
	if (size >= 160) {
		auto regId = at<std::int32_t>(b, 140);
		// Zero and negative ids leave the registration id unset.
		if (regId > 0)
			s.registrationId = regId;
		s.outboundRequirePresent = at<std::uint32_t>(b, 144) != 0;
		s.outboundPathPresent = at<std::uint32_t>(b, 148) != 0;
		s.outboundPathObPresent = at<std::uint32_t>(b, 152) != 0;
		s.serviceRouteRejected = at<std::uint32_t>(b, 156) != 0;
	}
	// 200 bytes reach to the end of the 64-bit field at offset 192. Shorter records leave the
	// binding role, route policy and SRV values unset.
	if (size >= 200) {
		s.bindingGeneration = nonZero(at<std::uint64_t>(b, 160));
		switch (at<std::int32_t>(b, 168)) {
		case 0:
			s.bindingRole = "account-preferred";
			break;
		case 1:
			s.bindingRole = "transaction";
			break;
		case 2:
			s.bindingRole = "established-dialog";
			break;
		// An unlisted role code leaves the role unset and does not reject the record.
		default:
			break;
		}
		if (auto policy = at<std::uint64_t>(b, 176))
			s.routePolicyId = decimal(policy);
		// Depends on the target, connection and usable values decoded above, so it must come after
		// them.
		bool routeKnown = s.selectedTarget.has_value() || s.connectionId.has_value() || s.usable;
		// The SRV numbers lie in the early part of the record, but the flag that vouches for them
		// sits at offset 184. Zero is a legal SRV priority and weight, so the values cannot show
		// their own absence.
		if (at<std::uint32_t>(b, 184) != 0 && routeKnown) {
			s.srvPriority = at<std::uint16_t>(b, 52);
			s.bestPriority = at<std::uint16_t>(b, 54);
			s.srvWeight = at<std::uint16_t>(b, 56);
		}
	}
	// The report keeps the plain number, zero included, while the state turns zero into an unset
	// value.
	r.accountMappingGeneration = at<std::uint64_t>(b, 192);
	s.accountMappingGeneration = nonZero(r.accountMappingGeneration);
	if (size >= 208)
		s.recoveryFailureCount = at<std::uint64_t>(b, 200);
	return r;
}

// Version gates and the bits of one mask decide which groups are filled in. Plain counters are
// copied without a mask test, and the has... flags tell the reader which of those groups carry
// real data.
std::optional<AudioQualitySourceSnapshot> decodeAudioQualitySnapshot(
	const NativeApi &api, const engine_audio_quality_event *record)
{
	// Indexed by version, with slot 0 as filler. An entry is the end of the last field its version
	// adds: version 7 ends with the 64-bit value at 1296, which gives 1304.
	static constexpr std::uint32_t minimumSize[] = {0, 496, 832, 864, 1048, 1056, 1136, 1304};
	alignas(8) unsigned char b[sizeof(engine_audio_quality_event)] = {};
	if (!record || !api.normalizeAudioQualityEvent || api.normalizeAudioQualityEvent(b, sizeof b, record) != 0)
		return std::nullopt;
	auto size = at<std::uint32_t>(b, 0);
	auto version = at<std::uint32_t>(b, 4);
	// The range test must come first, because it keeps the version inside the table. A version 6
	// record of 1100 bytes is refused, since 1136 are needed.
	if (version < 1 || version > 7 || size < minimumSize[version])
		return std::nullopt;
	auto callId = at<std::int32_t>(b, 8);
	auto generation = at<std::uint64_t>(b, 24);
	// A snapshot must belong to a call and to an audio session, so a negative call id or a zero
	// generation rejects it.
	if (callId < 0 || generation == 0)
		return std::nullopt;
	auto u64 = [&](std::size_t off) { return at<std::uint64_t>(b, off); };
	auto u32 = [&](std::size_t off) { return at<std::uint32_t>(b, off); };
	// Separates "measured as zero" from "not measured" for the groups tested below.
	const std::uint64_t mask = u64(40);

	AudioQualitySourceSnapshot s;
	s.engineCallId = callId;
	s.isFinal = u32(12) != 0;
	s.monotonicNanoseconds = u64(16);
	s.audioSessionGeneration = generation;
	s.routeGeneration = u64(32);
	s.backend = backendFromCode(at<std::int32_t>(b, 48));
	s.captureDeviceClass = deviceClassFromCode(at<std::int32_t>(b, 52));
	s.renderDeviceClass = deviceClassFromCode(at<std::int32_t>(b, 56));
	if (bit(mask, 0)) {
		s.routeReady = u32(60) != 0;
		s.duplex = u32(64) != 0;
	}
	if (bit(mask, 1)) {
		AudioFormatConfiguration f{encodedFormatFromCode(at<std::int32_t>(b, 68))};
		f.encodedClockRateHz = nonZero(u32(72));
		// Limited before narrowing, since 256 would otherwise turn into 0 channels.
		if (auto ch = u32(76))
			f.encodedChannels = static_cast<std::uint8_t>(std::min<std::uint32_t>(ch, 255));
		f.packetTimeMilliseconds = nonZero(u32(80));
		f.captureFormat = streamFormat(u32(84), u32(88));
		f.renderFormat = streamFormat(u32(92), u32(96));
		f.captureHardwareSampleRateHz = nonZero(u32(100));
		f.renderHardwareSampleRateHz = nonZero(u32(104));
		s.format = f;
	}
	// The version is tested along with the bit because these fields lie past the end of a version
	// 5 record, which may be as short as 1056 bytes.
	if (version >= 6 && bit(mask, 22)) {
		s.routeLifecycle = lifecycleFromCode(at<std::int32_t>(b, 1056));
		s.routeFailure = failureFromCode(at<std::int32_t>(b, 1060));
	}
	if (bit(mask, 4)) {
		s.jitterBufferMinimumDelayMilliseconds = u32(232);
		s.jitterBufferMaximumDelayMilliseconds = u32(236);
		s.jitterBufferMaximumPackets = u32(240);
	}
	if (bit(mask, 3)) {
		s.remoteReportedPacketsReceived = u64(192);
		// Read as signed because the cumulative loss in RTCP can go below zero when duplicates
		// arrive.
		s.remoteReportedCumulativePacketsLost = at<std::int64_t>(b, 200);
	}
	s.apmStatisticsSamples = u64(624);
	s.hasBridgeBufferStatistics = bit(mask, 5);
	s.hasRenderLimiterStatistics = version >= 3 && bit(mask, 19);
	s.hasReceiverBufferStatistics = bit(mask, 13);
	s.hasConcealmentStatistics = bit(mask, 14);
	// This flag and the next follow from the version alone, with no mask bit involved.
	s.hasCodecFECSuccessStatistics = version >= 5;
	s.hasSeparatedSilenceStatistics = version >= 4;

	auto &c = s.counters;
	// The braced lists fill members by position. Reordering the members of these counter structs
	// would move values to the wrong names without a compile error.
	c.localReceiveFromRemote = {u64(112), u64(120), u64(128), u64(136), u64(144), u64(152)};
	c.remoteReportOfLocalTransmit.reportsReceived = u64(184);
	c.localTransmitToRemote = {u64(168), u64(176), u64(360), u64(368)};
	// The offsets 360 and 368 also feed the transmit counters above, and 384 and 392 are likewise
	// used twice below. The same measurement appears in two groups and must not be added up.
	c.receiverBuffers.transmitOverrunEvents = u64(360);
	c.receiverBuffers.transmitUnderrunEvents = u64(368);
	c.localPlayout.decodedFrames = u64(376);
	c.localPlayout.pcmBufferOverrunEvents = u64(384);
	c.localPlayout.pcmBufferUnderrunEvents = u64(392);
	c.receiverBuffers.playoutOverrunEvents = u64(384);
	c.receiverBuffers.playoutUnderrunEvents = u64(392);
	// Up to version 3 the inserted silence is read from 400 and 408. From version 4 the frame
	// count comes from 864, and the playout callback count is not filled in.
	if (version <= 3) {
		c.localPlayout.silenceInsertionCallbacks = u64(400);
		c.localPlayout.silenceInsertedFrames = u64(408);
	} else {
		c.localPlayout.silenceInsertedFrames = u64(864);
	}
	c.jitterBuffer = {u64(248), u64(256), u64(264), u64(272), u64(280), u64(288), u64(296), u64(304), u64(312),
		u64(320), u64(328)};
	c.halCapture = {u64(416), u64(424), u64(432), u64(440)};
	c.halRender = {u64(464), u64(472), u64(480), u64(488)};
	c.captureConverter = {u64(512), u64(520), u64(528), u64(536), u64(544)};
	c.renderConverter = {u64(568), u64(576), u64(584), u64(592), u64(600)};
	c.bridgeBuffers.captureOverrunEvents = u64(672);
	c.bridgeBuffers.captureUnderrunEvents = u64(680);
	c.bridgeBuffers.renderOverrunEvents = u64(688);
	c.bridgeBuffers.renderUnderrunEvents = u64(696);
	c.bridgeBuffers.renderReferenceOverrunEvents = u64(704);
	c.bridgeBuffers.renderReferenceUnderrunEvents = u64(712);
	if (version >= 4) {
		c.bridgeBuffers.renderSilenceInsertionCallbacks = u64(872);
		c.bridgeBuffers.renderSilenceInsertedFrames = u64(880);
		c.receiverBuffers.playoutSilenceFrames = u64(864);
	}
	c.renderLimiter = {u64(832), u64(840), u64(848)};
	// Older records leave these counters at the values the snapshot was created with.
	if (version >= 6)
		c.routeLifecycle = {u64(1064), u64(1072), u64(1080), u64(1088), u64(1096), u64(1104), u64(1112),
			u64(1120), u64(1128)};
	c.receiverBuffers.playoutEmptyReadEvents = u64(744);
	c.receiverBuffers.playoutFillingReadEvents = u64(752);
	c.receiverBuffers.playoutNotReadyReadEvents = u64(760);
	c.receiverBuffers.renderLockMissEvents = u64(768);
	c.receiverBuffers.renderNoBufferEvents = u64(776);
	c.concealment.missingFrames = u64(784);
	c.concealment.codecPLCFrames = u64(792);
	c.concealment.codecFECAttempts = u64(800);
	c.concealment.g711RepeatedFrames = u64(808);
	c.concealment.silenceFrames = u64(816);
	c.concealment.errorEvents = u64(824);
	if (version >= 5)
		c.concealment.codecFECSuccesses = u64(1048);
	c.droppedDiagnosticTraceEvents = u64(664);

	using M = AudioAggregateMetric;
	// In this map a missing key means that the metric was not measured, so entries are added just
	// when there is evidence for them.
	auto &agg = s.aggregateSamples;
	auto asSigned = [&](std::size_t off) { return at<std::int64_t>(b, off); };
	if (bit(mask, 7))
		agg[M::localReceiveInterarrivalJitterMicroseconds] = asSigned(160);
	if (bit(mask, 8))
		agg[M::remoteReportedInterarrivalJitterMicroseconds] = asSigned(216);
	if (bit(mask, 9))
		agg[M::remoteReportRoundTripTimeMicroseconds] = asSigned(224);
	if (bit(mask, 10))
		agg[M::remoteReportedFractionLostQ8] = asSigned(208);
	// The same bit that admitted the jitter buffer limits above admits its current readings here.
	if (bit(mask, 4)) {
		agg[M::jitterBufferOccupancyPackets] = asSigned(336);
		agg[M::jitterBufferDelayMilliseconds] = asSigned(344);
		agg[M::jitterBufferEstimatedJitterMilliseconds] = asSigned(352);
	}
	if (bit(mask, 13)) {
		// Buffer depths are unsigned in the record, so they are clamped and not reinterpreted as
		// signed.
		agg[M::transmitPCMBufferDepthBytes] = clampedSigned(u64(720));
		agg[M::playoutPCMBufferDepthBytes] = clampedSigned(u64(728));
		agg[M::playoutPCMBufferMaximumBytes] = clampedSigned(u64(736));
	}
	// No mask bit is tested for the callback frame counts, so a positive value itself serves as
	// the sign of presence.
	if (asSigned(448) > 0)
		agg[M::captureCallbackFrames] = asSigned(448);
	if (asSigned(496) > 0)
		agg[M::renderCallbackFrames] = asSigned(496);
	if (bit(mask, 11)) {
		agg[M::captureCallbackGapNanoseconds] = asSigned(456);
		agg[M::renderCallbackGapNanoseconds] = asSigned(504);
	}
	// The first capture converter counter serves as the gate: while it is zero, the frame values
	// are left out. The render converter below works the same way with offset 568.
	if (u64(512) != 0) {
		agg[M::captureConverterInputFrames] = asSigned(552);
		agg[M::captureConverterOutputFrames] = asSigned(560);
	}
	if (u64(568) != 0) {
		agg[M::renderConverterInputFrames] = asSigned(608);
		agg[M::renderConverterOutputFrames] = asSigned(616);
	}
	if (bit(mask, 15))
		agg[M::echoCancellationDelayMilliseconds] = asSigned(632);
	if (bit(mask, 16))
		agg[M::echoReturnLossMilliDecibels] = asSigned(640);
	if (bit(mask, 17))
		agg[M::echoReturnLossEnhancementMilliDecibels] = asSigned(648);
	if (bit(mask, 18))
		agg[M::residualEchoLikelihoodMillionths] = asSigned(656);
	if (version >= 3 && bit(mask, 20))
		agg[M::renderPreLimiterPeakMagnitude] = clampedSigned(u64(856));

	auto &w = s.weightedAggregateSamples;
	// Drops empty samples, so a metric whose count was zero gets no entry in the map.
	auto put = [&](M metric, std::optional<AudioWeightedIntegerSample> sample) {
		if (sample)
			w[metric] = *sample;
	};
	if (version >= 4 && bit(mask, 21)) {
		// The arguments are count, sum, minimum and maximum from consecutive 64-bit fields. A
		// count of 10 with a sum of 4800 gives a mean of 480 frames.
		put(M::captureCallbackFrames,
			weightedSample(u64(888), u64(896), u64(904), u64(912), WeightedShape::full));
		// No minimum is read for the gaps. The zero stands in for it, and the shape keeps it out
		// of the sample.
		put(M::captureCallbackGapNanoseconds,
			weightedSample(u64(920), u64(928), 0, u64(936), WeightedShape::countSumMaximum));
		put(M::renderCallbackFrames,
			weightedSample(u64(944), u64(952), u64(960), u64(968), WeightedShape::full));
		put(M::renderCallbackGapNanoseconds,
			weightedSample(u64(976), u64(984), 0, u64(992), WeightedShape::countSumMaximum));
		// Input and output share the count at 1000 and differ in their sums. With a count of 10,
		// sums of 4800 and 1600 give means of 480 and 160 frames.
		put(M::captureConverterInputFrames,
			weightedSample(u64(1000), u64(1008), 0, 0, WeightedShape::countSum));
		put(M::captureConverterOutputFrames,
			weightedSample(u64(1000), u64(1016), 0, 0, WeightedShape::countSum));
		put(M::renderConverterInputFrames, weightedSample(u64(1024), u64(1032), 0, 0, WeightedShape::countSum));
		put(M::renderConverterOutputFrames,
			weightedSample(u64(1024), u64(1040), 0, 0, WeightedShape::countSum));
	}
	if (version >= 7 && bit(mask, 23)) {
		// An entry names the start of a 24-byte group, so neighbouring offsets differ by 24.
		const std::pair<M, std::size_t> timing[] = {{M::renderCallbackExecutionNanoseconds, 1136},
			{M::captureCallbackExecutionNanoseconds, 1160}, {M::routeOpenNanoseconds, 1184},
			{M::routeStartNanoseconds, 1208}, {M::firstCaptureCallbackNanoseconds, 1232},
			{M::firstRenderCallbackNanoseconds, 1256}, {M::routeHandoffNanoseconds, 1280}};
		// These groups store the sum first, then the count, then the maximum, unlike the version 4
		// fields above. For offset 1136 the sum is at 1136, the count at 1144 and the maximum at
		// 1152.
		for (auto [metric, off] : timing)
			put(metric, weightedSample(
					    u64(off + 8), u64(off), 0, u64(off + 16), WeightedShape::countSumMaximum));
	}
	return s;
}

// Both accepted versions give the same result type. What version 1 does not carry is worked out
// from the other fields or left unset.
std::optional<AudioBackendAvailability> decodeAudioBackendAvailability(
	const NativeApi &api, const engine_audio_backend_state *record)
{
	alignas(8) unsigned char b[sizeof(engine_audio_backend_state)] = {};
	if (!record || !api.normalizeAudioBackendState || api.normalizeAudioBackendState(b, sizeof b, record) != 0)
		return std::nullopt;
	auto size = at<std::uint32_t>(b, 0);
	auto version = at<std::uint32_t>(b, 4);
	// The versions are matched exactly, so version 3 is refused even when the record is large
	// enough.
	if (!((version == 1 && size >= 24) || (version == 2 && size >= 36)))
		return std::nullopt;
	AudioBackendAvailability a;
	a.configuredBackend = backendFromCode(at<std::int32_t>(b, 8));
	// The raw code is kept because the version 1 branch below tests its range.
	auto activeCode = at<std::int32_t>(b, 12);
	a.activeBackend = backendFromCode(activeCode);
	switch (at<std::int32_t>(b, 16)) {
	case 1:
		a.status = AudioBackendAvailabilityStatus::active;
		break;
	case 2:
		a.status = AudioBackendAvailabilityStatus::unavailable;
		break;
	// An unlisted status is reported as uninitialized and does not reject the record.
	default:
		a.status = AudioBackendAvailabilityStatus::uninitialized;
		break;
	}
	a.errorCode = nonZero(at<std::int32_t>(b, 20));
	if (version == 2) {
		switch (at<std::int32_t>(b, 24)) {
		case 0:
			a.issue = AudioBackendIssue::none;
			break;
		case 1:
			a.issue = AudioBackendIssue::initialization;
			break;
		case 2:
			a.issue = AudioBackendIssue::selectedRoute;
			break;
		default:
			a.issue = AudioBackendIssue::unknown;
			break;
		}
		// Zero in both fields leaves both unset. With lifecycle 3 and failure 0, the route is
		// ready and the failure is explicitly none.
		auto lifecycle = at<std::int32_t>(b, 28);
		auto failure = at<std::int32_t>(b, 32);
		if (lifecycle != 0)
			a.routeLifecycle = lifecycleFromCode(lifecycle);
		if (!(lifecycle == 0 && failure == 0))
			a.routeFailure = failureFromCode(failure);
	} else {
		// Version 1 has no issue field, so it is inferred. Status 2 with active code 0 counts as
		// an initialization issue, while status 2 with active code 2 gives none.
		bool known = activeCode >= 1 && activeCode <= 3;
		a.issue = a.status == AudioBackendAvailabilityStatus::unavailable && !known
				  ? AudioBackendIssue::initialization
				  : AudioBackendIssue::none;
	}
	return a;
}

// Needs no NativeApi, since the header and its entries are checked here. The call id is returned
// beside the batch.
std::optional<std::pair<int, AudioDiagnosticTraceBatch>> decodeAudioDiagnosticTraceBatch(
	const engine_audio_diagnostic_trace *record)
{
	// The entry count is limited to 256 before memory is reserved or entries are read. A null
	// entry pointer is accepted when the count is zero.
	if (!record || record->size < 72 || record->version != 1 || record->call_id < 0 ||
		record->audio_session_generation == 0 || record->entry_count > 256 ||
		(record->entry_count > 0 && !record->entries))
		return std::nullopt;
	AudioDiagnosticTraceMode mode = record->mode == 1   ? AudioDiagnosticTraceMode::anomalyOnly
					: record->mode == 2 ? AudioDiagnosticTraceMode::detailed
							    : AudioDiagnosticTraceMode::unrecognized;
	std::vector<AudioDiagnosticTraceEntry> entries;
	entries.reserve(record->entry_count);
	const auto *base = reinterpret_cast<const unsigned char *>(record->entries);
	for (std::uint32_t i = 0; i < record->entry_count; ++i) {
		// The step is a fixed 88 bytes whatever size an entry reports, so the third entry starts
		// at byte 176 even when the entries are version 1.
		const unsigned char *e = base + static_cast<std::size_t>(i) * 88;
		auto size = at<std::uint32_t>(e, 0);
		auto version = at<std::uint32_t>(e, 4);
		// One unusable entry rejects the whole batch, so the caller does not get a batch with
		// silent holes.
		if (!((version == 1 && size >= 80) || (version == 2 && size >= 88)))
			return std::nullopt;
		AudioDiagnosticTraceEntry out;
		out.schemaVersion = version;
		out.monotonicNanoseconds = at<std::uint64_t>(e, 8);
		out.traceSequence = at<std::uint64_t>(e, 16);
		out.sourceEpoch = at<std::uint64_t>(e, 24);
		auto kind = at<std::int32_t>(e, 32);
		out.sampleKind = kind == 1   ? AudioDiagnosticTraceSampleKind::anomaly
				 : kind == 2 ? AudioDiagnosticTraceSampleKind::detailed
					     : AudioDiagnosticTraceSampleKind::unrecognized;
		auto decision = at<std::int32_t>(e, 40);
		// Receives the raw decision code, because the stage depends on distinctions the translated
		// decision loses.
		out.stage = traceStageFromNative(at<std::int32_t>(e, 36), decision);
		out.decision = traceDecisionFromNative(decision);
		auto fieldMask = at<std::uint32_t>(e, 44);
		// Zero is a valid sequence number, payload type and count, so presence comes from the
		// mask. A mask of 0x3 fills just the two sequence numbers.
		if (fieldMask & 0x1)
			out.rtpSequenceNumber = at<std::uint16_t>(e, 48);
		if (fieldMask & 0x2)
			out.expectedRTPSequenceNumber = at<std::uint16_t>(e, 50);
		if (fieldMask & 0x4)
			out.rtpTimestampDelta = at<std::int64_t>(e, 56);
		if (fieldMask & 0x8)
			out.payloadType = at<std::uint8_t>(e, 52);
		if (fieldMask & 0x10)
			out.lostPacketCount = at<std::uint32_t>(e, 64);
		if (fieldMask & 0x20)
			out.jitterBufferOccupancyPackets = at<std::uint32_t>(e, 68);
		if (fieldMask & 0x40)
			out.requestedFrames = at<std::uint32_t>(e, 72);
		if (fieldMask & 0x80)
			out.suppliedFrames = at<std::uint32_t>(e, 76);
		// The fingerprint occupies bytes 80 to 87, past the 80 bytes a version 1 entry has to
		// provide.
		if (version == 2 && size >= 88 && (fieldMask & 0x100))
			out.sourceFingerprint = at<std::uint64_t>(e, 80);
		entries.push_back(out);
	}
	// The entries are moved into the batch and must not be used afterwards. The closing 256 equals
	// the entry limit checked at the top.
	AudioDiagnosticTraceBatch batch(AudioDiagnosticTraceBatch::currentSchemaVersion, record->drain_sequence,
		record->audio_session_generation, record->terminal != 0, mode, record->dropped_total,
		record->detail_expirations_total, record->detail_budget_remaining, 0, 0, 0, 0, 0, 0, 0, 0,
		std::move(entries), 256);
	return std::make_pair(static_cast<int>(record->call_id), std::move(batch));
}

std::optional<AudioToneDeliveryEvent> decodeToneDelivery(const engine_tone_delivery *record)
{
	// Slots run from 0 to 4, and a handle of zero identifies no tone.
	if (!record || record->size < 32 || record->version != 1 || record->slot > 4 || record->handle == 0)
		return std::nullopt;
	AudioToneDeliveryEvent ev;
	ev.identity = {record->slot, record->handle};
	switch (static_cast<std::int32_t>(record->state)) {
	case 1:
		ev.state = AudioToneDeliveryState::started;
		break;
	case 2:
		ev.state = AudioToneDeliveryState::completed;
		break;
	case 3:
		ev.state = AudioToneDeliveryState::failed;
		break;
	case 4:
		ev.state = AudioToneDeliveryState::cancelled;
		break;
	default:
		// An unknown state rejects the event, whereas an unknown reason is kept as such, because
		// the event still makes sense without it.
		return std::nullopt;
	}
	using R = AudioToneDeliveryReason;
	switch (static_cast<std::int32_t>(record->reason)) {
	case 0:
		ev.reason = R::none;
		break;
	case 1:
		ev.reason = R::routeOpen;
		break;
	case 2:
		ev.reason = R::routeRemoved;
		break;
	case 3:
		ev.reason = R::callback;
		break;
	case 4:
		ev.reason = R::replaced;
		break;
	case 5:
		ev.reason = R::stopped;
		break;
	case 6:
		ev.reason = R::shutdown;
		break;
	default:
		ev.reason = R::unknown;
		break;
	}
	// A tone that started or completed cannot carry a reason. An unlisted reason code such as 9
	// becomes unknown above, so it also rejects a started event, while a failed event with no
	// reason passes.
	if (ev.reason != R::none &&
		(ev.state == AudioToneDeliveryState::started || ev.state == AudioToneDeliveryState::completed))
		return std::nullopt;
	return ev;
}

// Other functions here test the same kind numbers directly, so the order of this table must not
// change. Code 22 gives "unknown.22", which keeps new kinds visible.
std::string routeEventKindName(std::int32_t kind)
{
	static constexpr const char *names[] = {"request.created", "dns.started", "dns.completed", "candidates.ready",
		"candidate.selected", "candidate.failed", "fallback", "connection.created", "connection.reused",
		"connection.pending_joined", "connection.established", "connection.failed", "request.transmitted",
		"request.completed", "candidates.exhausted", "candidate.skipped", "health.opened", "health.half_open",
		"health.closed", "binding.selected", "binding.invalidated", "auth.continuation_restored"};
	if (kind >= 0 && kind <= 21)
		return names[kind];
	return "unknown." + std::to_string(kind);
}

// DNS phases have a numbering of their own. Phase 3 is "query.completed", while route kind 3 is
// "candidates.ready".
std::string dnsQueryPhaseName(std::int32_t phase)
{
	static constexpr const char *names[] = {"query.started", "cache.hit", "cache.miss", "query.completed"};
	if (phase >= 0 && phase <= 3)
		return names[phase];
	return "unknown." + std::to_string(phase);
}

// Stages count from 1, so stage 4 is "tls" and zero gives no value. The event decoder compares
// these strings, so a changed spelling has to be changed there too.
std::optional<std::string> routeFailureStageName(std::int32_t stage)
{
	static constexpr const char *names[] = {
		"dns", "route-selection", "connect", "tls", "sip-response", "cancelled", "candidates-exhausted"};
	if (stage >= 1 && stage <= 7)
		return names[stage - 1];
	return std::nullopt;
}

// These are the standard DNS type numbers. A type without a name here is shown as its number, so
// 15 gives "15".
std::optional<std::string> dnsRecordTypeName(std::int32_t type)
{
	switch (type) {
	case 0:
		return std::nullopt;
	case 1:
		return "A";
	case 28:
		return "AAAA";
	case 33:
		return "SRV";
	case 35:
		return "NAPTR";
	default:
		return std::to_string(type);
	}
}

// Unlike the failure stages, these codes start at zero, so zero is the real source "request-uri"
// and not a missing value.
std::optional<std::string> routeSourceName(std::int32_t source)
{
	static constexpr const char *names[] = {"request-uri", "configured-route", "service-route",
		"registered-flow/request-uri", "registered-flow/configured-route", "registered-flow/service-route"};
	if (source >= 0 && source <= 5)
		return names[source];
	return std::nullopt;
}

// The kinds left out are 0 to 3 and 7 to 9. Without an operation id, route events of those kinds
// are reported at debug level.
bool isOperationalRouteEventKind(std::int32_t kind)
{
	return kind == 4 || kind == 5 || kind == 6 || (kind >= 10 && kind <= 21);
}

// The first matching test wins, so the order of the tests is part of the rule.
SipDiagnosticSeverity routeDiagnosticSeverity(std::int32_t source, std::int32_t kind,
	std::optional<std::int64_t> sipStatus, std::int32_t errorCode, bool failureStagePresent)
{
	using S = SipDiagnosticSeverity;
	if (source == 2)
		return errorCode == 0 ? S::info : S::error;
	if (kind == 14)
		return S::error;
	// Tested before the error code, so a skipped candidate that carries an error code is still
	// just information.
	if (kind == 15 || kind == 17 || kind == 18)
		return S::info;
	if (kind == 16)
		return S::warning;
	if (kind == 20)
		return S::notice;
	// 401 and 407 are authentication challenges and a normal step of a SIP exchange. The test must
	// precede the error code and the 300 limit, which would raise the severity.
	if (kind == 13 && sipStatus && (*sipStatus == 401 || *sipStatus == 407))
		return S::info;
	if (errorCode != 0)
		return S::error;
	// Reached without an error code. A failed connection is a warning here, but with an error code
	// it was already an error above.
	if (kind == 5 || kind == 6 || kind == 11)
		return S::warning;
	// A completed request with status 486 is a warning, and one with 200 and no failure stage is
	// information.
	if (kind == 13)
		return failureStagePresent || (sipStatus && *sipStatus >= 300) ? S::warning : S::info;
	return S::info;
}

// Just a null record gives no event. A record that cannot be read gives a rejection event, so the
// loss shows up in the diagnostics.
std::optional<SipDiagnosticEvent> diagnosticEventFromRecord(const NativeApi &api, const engine_diagnostic_event *record,
	const std::string &engineSessionId, WallTime now, std::uint64_t nowNanoseconds)
{
	if (!record)
		return std::nullopt;
	// A rejected record's own identifiers cannot be relied on, so its event is tied to the engine
	// session alone.
	SipDiagnosticCorrelation onlySession;
	onlySession.engineSessionId = engineSessionId;
	auto rejected = [&](std::int64_t code) {
		SipDiagnosticDetails d;
		d.errorDomain = "rovuzo.diagnostic";
		d.errorCode = code;
		return SipDiagnosticEvent(1, now, nowNanoseconds, SipDiagnosticSeverity::error,
			SipDiagnosticDetailLevel::operational, "sip.engine", "diagnostic.schema_rejected", onlySession,
			d);
	};
	alignas(8) unsigned char b[sizeof(engine_diagnostic_event)] = {};
	// A missing normalizer takes the same path as a failing one, with 22 as its status.
	int status = api.normalizeDiagnosticEvent ? api.normalizeDiagnosticEvent(b, sizeof b, record) : 22;
	if (status != 0)
		return rejected(status);
	auto size = at<std::uint32_t>(b, 0);
	auto version = at<std::uint32_t>(b, 4);
	// On this path the error code of the rejection is the record's version, not a normalizer
	// status.
	if (version != 1 || size < 168)
		return rejected(version);

	const auto source = at<std::int32_t>(b, 8);
	const auto k = at<std::int32_t>(b, 12);
	const auto stageName = routeFailureStageName(at<std::int32_t>(b, 16));
	const auto transportCode = at<std::int32_t>(b, 20);
	const auto errorCode = at<std::int32_t>(b, 28);
	// The field has two uses: a DNS event reads it as the response code, a route event as the SIP
	// status.
	const auto status32 = at<std::uint32_t>(b, 32);
	const bool isDns = source == 2;
	const bool isRoute = source == 1;
	std::optional<std::int64_t> sipStatus = status32 == 0 ? std::nullopt : std::optional<std::int64_t>(status32);
	const auto operationId = optionalText(textAt(b, 120));
	const auto method = optionalText(textAt(b, 144));

	auto ms = at<std::uint64_t>(b, 40);
	// Turns milliseconds into nanoseconds. 18446744073709 is the largest input whose product fits
	// in 64 bits, and larger ones saturate instead of wrapping.
	std::uint64_t monotonic = ms <= 18446744073709ull ? ms * 1000000ull : UINT64_MAX;
	auto severity = routeDiagnosticSeverity(source, k, sipStatus, errorCode, stageName.has_value());
	// An operation id lifts the event to the operational level. DNS is tested first because its
	// phase numbers would be misread as route kinds.
	bool debugLevel = !operationId && (isDns || !isOperationalRouteEventKind(k));
	// A record of another source is named and categorised like a route event.
	std::string category = isDns ? "sip.dns" : "sip.route";
	std::string name = isDns ? dnsQueryPhaseName(k) : routeEventKindName(k);

	SipDiagnosticCorrelation corr;
	corr.engineSessionId = engineSessionId;
	corr.operationId = operationId;
	corr.callUUID = optionalText(textAt(b, 128));
	corr.sipCallId = optionalText(textAt(b, 136));
	if (auto v = at<std::uint64_t>(b, 48))
		corr.sipRequestId = decimal(v);
	if (auto v = at<std::uint64_t>(b, 56))
		corr.dnsQueryId = decimal(v);
	const auto connectionId = at<std::uint64_t>(b, 64);
	if (connectionId)
		corr.connectionId = decimal(connectionId);

	// These choose the fields that apply to a route kind: flagA the candidate count and SRV
	// values, flagB the candidate index, flagC the queue depth. Kind 12 sets A and C, kind 15 sets
	// A and B, and kind 19 sets all three. For other sources they stay false.
	bool flagA = false, flagB = false, flagC = false;
	if (isRoute) {
		flagA = (k >= 3 && k <= 6) || (k >= 12 && k <= 21);
		flagB = (k >= 3 && k <= 6) || (k >= 15 && k <= 20);
		flagC = (k >= 7 && k <= 12) || k == 19 || k == 20;
	}

	SipDiagnosticDetails d;
	d.requestMethod = method;
	static constexpr const char *transports[] = {"udp", "tcp", "tls", "ws", "wss"};
	if (transportCode >= 0 && transportCode <= 4)
		d.transport = transports[transportCode];
	if (auto af = at<std::int32_t>(b, 24))
		d.addressFamily = af;
	d.resolvedAddress = optionalText(textAt(b, 160));
	d.dnsQueryType = dnsRecordTypeName(at<std::uint16_t>(b, 118));
	if (isDns) {
		// Stored even when zero, since zero is the DNS code for success.
		d.dnsResponseCode = status32;
		if (k == 1)
			d.cacheDisposition = "hit";
		else if (k == 2)
			d.cacheDisposition = "miss";
		d.cacheGeneration = at<std::uint64_t>(b, 72);
		d.resultCount = at<std::uint32_t>(b, 108);
		// A time to live is reported for a cache hit and a completed query, not for a started
		// query or a cache miss.
		if (k == 1 || k == 3)
			d.ttlSeconds = at<std::uint32_t>(b, 104);
	}
	// The flag at 196 tells whether SRV values exist, and it can be read just when the record
	// reaches 200 bytes.
	if (flagA && size >= 200 && at<std::int32_t>(b, 196) != 0) {
		d.srvPriority = at<std::uint16_t>(b, 112);
		d.srvWeight = at<std::uint16_t>(b, 114);
	}
	if (flagB)
		d.candidateIndex = at<std::uint32_t>(b, 80);
	if (flagA)
		d.candidateCount = at<std::uint32_t>(b, 84);
	if (flagC)
		d.queueDepth = at<std::uint32_t>(b, 88);
	d.target = optionalText(textAt(b, 152));
	if (auto port = at<std::uint16_t>(b, 116))
		d.port = port;
	const auto elapsed = at<std::uint32_t>(b, 92);
	d.elapsedMilliseconds = elapsed;
	// The two sources number completion differently: phase 3 for a DNS query, kind 2 for a route
	// event.
	if ((isDns && k == 3) || (isRoute && k == 2))
		d.dnsElapsedMilliseconds = elapsed;
	if (isRoute && (k == 10 || k == 11))
		d.connectElapsedMilliseconds = at<std::uint32_t>(b, 96);
	// A TLS time applies when a connection was established over tls (2) or wss (4), or when it
	// failed in the TLS stage. An unset stage name compares unequal, so it needs no separate test.
	if (isRoute && ((k == 10 && (transportCode == 2 || transportCode == 4)) || (k == 11 && stageName == "tls")))
		d.tlsElapsedMilliseconds = at<std::uint32_t>(b, 100);
	d.failurePhase = stageName;
	std::optional<std::string> failureClass;
	// 180 bytes cover the retry delay at 168 and the failure class at 176.
	if (size >= 180) {
		static constexpr const char *classes[] = {"transport", "tls-io", "tls-security-policy", "sip-response"};
		auto cls = at<std::int32_t>(b, 176);
		if (cls >= 1 && cls <= 4)
			failureClass = classes[cls - 1];
		if (auto retry = at<std::uint64_t>(b, 168))
			d.retryAfterMilliseconds = retry;
	}
	d.routeFailureClass = failureClass;
	if (errorCode != 0) {
		// The policy class is tested before the stage, so a policy refusal during the TLS stage is
		// filed under "tls-policy" and not "tls".
		if (failureClass == "tls-security-policy")
			d.errorDomain = "tls-policy";
		else if (stageName == "tls")
			d.errorDomain = "tls";
		else if (stageName == "dns")
			d.errorDomain = "dns";
		else
			d.errorDomain = "posix";
		d.errorCode = errorCode;
	}
	if (isRoute && sipStatus)
		d.sipStatusCode = sipStatus;
	// For an INVITE the flag is true at kind 12 and false at the other kinds. For other methods it
	// stays unset.
	if (isRoute && method) {
		std::string upper = *method;
		// The lambda takes an unsigned char because toupper is undefined for negative values other
		// than EOF.
		std::transform(
			upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
		if (upper == "INVITE")
			d.inviteTransmitted = k == 12;
	}
	// Kinds 8 and 9 are reuse by definition. A selected binding (19) counts when it names a
	// connection.
	if (isRoute && (k == 8 || k == 9 || (k == 19 && connectionId != 0)))
		d.connectionReused = true;
	if (size >= 200) {
		switch (at<std::int32_t>(b, 180)) {
		case 0:
			d.bindingRole = "account-preferred";
			break;
		case 1:
			d.bindingRole = "transaction";
			break;
		case 2:
			d.bindingRole = "established-dialog";
			break;
		default:
			break;
		}
		if (auto policy = at<std::uint64_t>(b, 184))
			d.routePolicyId = decimal(policy);
		d.routeSource = routeSourceName(at<std::int32_t>(b, 192));
	}
	// The monotonic time comes from the record, while a rejected record gets the caller's clock
	// value.
	return SipDiagnosticEvent(1, now, monotonic, severity,
		debugLevel ? SipDiagnosticDetailLevel::debug : SipDiagnosticDetailLevel::operational,
		std::move(category), std::move(name), corr, d);
}

// Works on the typed struct, with no size or version check, so the caller must pass a filled
// record.
CallStats callStatsFromRecord(const engine_call_stats &r)
{
	// The text fields are fixed arrays, and strnlen stops at the first zero byte or at the end of
	// the array. A field filled to its last byte is therefore read without running past it.
	auto text = [](const char *field, std::size_t n) { return std::string(field, strnlen(field, n)); };
	CallStats s;
	s.codec = text(r.codec, sizeof r.codec);
	s.localRtp = text(r.local_media_addr, sizeof r.local_media_addr);
	s.remoteRtp = text(r.remote_media_addr, sizeof r.remote_media_addr);
	s.localSip = text(r.local_uri, sizeof r.local_uri);
	s.remoteSip = text(r.peer_uri, sizeof r.peer_uri);
	s.hasSRTP = r.secure != 0;
	s.txPackets = r.packets_sent;
	s.txBytes = r.bytes_sent;
	s.rxPackets = r.packets_received;
	s.rxBytes = r.bytes_received;
	s.rxLoss = r.packets_lost;
	s.rxDiscard = r.discarded;
	s.rxReorder = r.reordered;
	s.rxDup = r.duplicates;
	s.rttMeanUsec = r.rtt_mean_us;
	s.rttLastUsec = r.rtt_last_us;
	s.jitterMeanUsec = r.jitter_mean_us;
	s.jitterLastUsec = r.jitter_last_us;
	s.jbPrefetch = r.jb_prefetch;
	s.jbSize = r.jb_size;
	s.jbAvgDelayMs = r.jb_avg_delay_ms;
	s.jbMaxDelayMs = r.jb_max_delay_ms;
	s.jbLost = r.jb_lost;
	s.jbDiscard = r.jb_discard;
	s.jbEmpty = r.jb_empty;
	// Both status values are passed on untested. The numbers above are copied whatever they say,
	// so readers have to consult them.
	s.streamInfoStatus = r.stream_info_status;
	s.streamStatStatus = r.stream_stat_status;
	return s;
}

} // namespace rovuzo::native_records
