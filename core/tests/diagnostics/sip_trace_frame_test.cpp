/*
 * Checks what text is kept of a captured SIP message and how trace frames and capture policies are
 * labelled and stored as JSON. Whole messages go through redactCapturedMessage in one of two
 * modes: headers mode stops at the end of the headers, full mode keeps the body with its secret
 * values replaced. Single body lines go through redactCapturedBodyLine, whose expected results
 * match those of the same lines inside a full message. The expected strings are exact, so a change
 * in spacing, line ends or the redaction mark fails here.
 */
#include <rovuzo/core/diagnostics/sip_trace_frame.h>

#include <rovuzo/core/support/iso8601.h>

#include <gtest/gtest.h>

using namespace rovuzo;

namespace {

// Shared input for both modes. It has CRLF line ends, a credential header folded onto a second
// line, a challenge header that must survive, and SDP lines with and without secrets. The final
// empty line is there to be trimmed.
const std::string kInviteWithSdp = "INVITE sip:bob@example.com SIP/2.0\r\n"
				   "Via: SIP/2.0/TLS 10.0.0.1:5061;branch=z9hG4bK1\r\n"
				   "Proxy-Authorization: Digest username=\"alice\",\r\n"
				   " response=\"0123456789abcdef\"\r\n"
				   "CSeq: 2 INVITE\r\n"
				   "WWW-Authenticate: Digest realm=\"x\"\r\n"
				   "Content-Type: application/sdp\r\n"
				   "\r\n"
				   "v=0\r\n"
				   "o=- 1 1 IN IP4 10.0.0.1\r\n"
				   "m=audio 4000 RTP/SAVP 0\r\n"
				   "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:c2VjcmV0a2V5c2VjcmV0a2V5c2VjcmV0a2V5\r\n"
				   "a=key-mgmt:mikey AQAFgM0XflABAAAAAAAAAAAAAAY\r\n"
				   "a=ice-ufrag:F7gI\r\n"
				   "a=ice-pwd:x9cml/YzichV2+XlhiMu8g\r\n"
				   "\r\n";

TEST(RedactCapturedMessage, HeadersModeDropsBodyAndCredentials)
{
	// The folded response line goes away together with its Proxy-Authorization header; keeping it
	// would leak the digest. WWW-Authenticate is a challenge, not an answer to one, so it stays
	// whole. CRLF becomes LF, and nothing follows the last header, not even a line end.
	EXPECT_EQ(redactCapturedMessage(kInviteWithSdp, SipCaptureContentMode::headers),
		"INVITE sip:bob@example.com SIP/2.0\n"
		"Via: SIP/2.0/TLS 10.0.0.1:5061;branch=z9hG4bK1\n"
		"Proxy-Authorization: <redacted>\n"
		"CSeq: 2 INVITE\n"
		"WWW-Authenticate: Digest realm=\"x\"\n"
		"Content-Type: application/sdp");
}

TEST(RedactCapturedMessage, FullModeRedactsBodyLines)
{
	// The empty line between headers and body is kept here, while the one after the body is
	// dropped. The crypto line keeps its tag and suite and loses only the key. The ICE user
	// fragment stays readable, the ICE password does not.
	EXPECT_EQ(redactCapturedMessage(kInviteWithSdp, SipCaptureContentMode::full),
		"INVITE sip:bob@example.com SIP/2.0\n"
		"Via: SIP/2.0/TLS 10.0.0.1:5061;branch=z9hG4bK1\n"
		"Proxy-Authorization: <redacted>\n"
		"CSeq: 2 INVITE\n"
		"WWW-Authenticate: Digest realm=\"x\"\n"
		"Content-Type: application/sdp\n"
		"\n"
		"v=0\n"
		"o=- 1 1 IN IP4 10.0.0.1\n"
		"m=audio 4000 RTP/SAVP 0\n"
		"a=crypto:1 AES_CM_128_HMAC_SHA1_80 <redacted>\n"
		"a=key-mgmt:mikey <redacted>\n"
		"a=ice-ufrag:F7gI\n"
		"a=ice-pwd:<redacted>");
}

struct MessageCase {
	// Becomes part of the test's name through the generator below, so it must be unique in the
	// table and hold only letters, digits and underscores, as GoogleTest demands.
	const char *name;
	std::string in;
	SipCaptureContentMode mode;
	std::string out;
};

class RedactCapturedMessageCases : public ::testing::TestWithParam<MessageCase> {};

TEST_P(RedactCapturedMessageCases, GivesStoredText)
{
	EXPECT_EQ(redactCapturedMessage(GetParam().in, GetParam().mode), GetParam().out);
}

// Each row is input, mode and stored text. In the continuation row, "\tb" stays because it belongs
// to Subject, "\ty" and " z" vanish with Authorization, and To, which starts without white space,
// ends the skipping. Empty lines are trimmed only at the end of the text: the one between hello
// and world stays. A full mode message without a body therefore ends at its last header, with no
// separator left over.
INSTANTIATE_TEST_SUITE_P(Table, RedactCapturedMessageCases,
	::testing::Values(MessageCase{"LowerCaseHeaderNameIsWrittenCanonically",
				  "REGISTER sip:x SIP/2.0\nauthorization : Digest a=b\n",
				  SipCaptureContentMode::headers, "REGISTER sip:x SIP/2.0\nAuthorization: <redacted>"},
		MessageCase{"AuthenticationInfoBothKinds",
			"SIP/2.0 200 OK\nAuthentication-Info: nextnonce=1\nProxy-Authentication-Info: rspauth=2\n",
			SipCaptureContentMode::full,
			"SIP/2.0 200 OK\nAuthentication-Info: <redacted>\nProxy-Authentication-Info: <redacted>"},
		MessageCase{"ContinuationAfterOrdinaryHeaderKept",
			"SIP/2.0 200 OK\nSubject: a\n\tb\nAuthorization: x\n\ty\n z\nTo: t",
			SipCaptureContentMode::headers,
			"SIP/2.0 200 OK\nSubject: a\n\tb\nAuthorization: <redacted>\nTo: t"},
		MessageCase{"ProxyAuthenticateKept", "SIP/2.0 407 X\nProxy-Authenticate: Digest nonce=\"n\"",
			SipCaptureContentMode::headers, "SIP/2.0 407 X\nProxy-Authenticate: Digest nonce=\"n\""},
		MessageCase{"EmptyMessage", "", SipCaptureContentMode::full, ""},
		MessageCase{"TrailingEmptyLinesRemovedInFullMode", "OPTIONS sip:x SIP/2.0\r\nCSeq: 1 OPTIONS\r\n\r\n",
			SipCaptureContentMode::full, "OPTIONS sip:x SIP/2.0\nCSeq: 1 OPTIONS"},
		MessageCase{"LoneCarriageReturnStaysInLine", "OPTIONS sip:x SIP/2.0\rCSeq: 1\r\n",
			SipCaptureContentMode::headers, "OPTIONS sip:x SIP/2.0\rCSeq: 1"},
		// A CR is passed over by the message parser: a line of CRs alone ends
		// the headers, and a CR does not hide a credential header or its
		// continuation.
		MessageCase{"LineOfCarriageReturnsEndsTheHeaders",
			"INVITE sip:x SIP/2.0\nCSeq: 1 INVITE\n\r\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:KEY\n",
			SipCaptureContentMode::headers, "INVITE sip:x SIP/2.0\nCSeq: 1 INVITE"},
		MessageCase{"LineOfCarriageReturnsStartsTheBody",
			"INVITE sip:x SIP/2.0\nCSeq: 1 INVITE\n\r\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:KEY\n",
			SipCaptureContentMode::full,
			"INVITE sip:x SIP/2.0\nCSeq: 1 INVITE\n\na=crypto:1 AES_CM_128_HMAC_SHA1_80 <redacted>"},
		MessageCase{"CarriageReturnBeforeACredentialHeader",
			"REGISTER sip:x SIP/2.0\n\rAuthorization\r: Digest username=\"a\",\n\r response=\"1\"\nTo: t",
			SipCaptureContentMode::headers, "REGISTER sip:x SIP/2.0\nAuthorization: <redacted>\nTo: t"},
		MessageCase{"DtmfRelayBody",
			"INFO sip:x SIP/2.0\nContent-Type: application/dtmf-relay\n\nSignal=5\nDuration=160\n",
			SipCaptureContentMode::full,
			"INFO sip:x SIP/2.0\nContent-Type: application/dtmf-relay\n\nSignal=<redacted>\nDuration=160"},
		MessageCase{"BodyEmptyLinesInsideBodyKept", "MESSAGE sip:x SIP/2.0\n\nhello\n\nworld\n\n",
			SipCaptureContentMode::full, "MESSAGE sip:x SIP/2.0\n\nhello\n\nworld"}),
	[](const auto &info) { return std::string(info.param.name); });

// Has no name field, so the table below gives no name generator and GoogleTest numbers its cases
// by position.
struct BodyLineCase {
	std::string in;
	std::string out;
};

class RedactCapturedBodyLineCases : public ::testing::TestWithParam<BodyLineCase> {};

TEST_P(RedactCapturedBodyLineCases, GivesStoredLine)
{
	EXPECT_EQ(redactCapturedBodyLine(GetParam().in), GetParam().out);
}

// Names match in either case but must match whole: "signalling" is not "signal", and Signal needs
// "=", not ":". A crypto line keeps tag and suite only if something follows them, and then joins
// them with single spaces. With just two fields, as in "1 AES_CM_128_HMAC_SHA1_80", it is unclear
// which one is the key, so everything after the colon is replaced. key-mgmt does the same when its
// data is absent. An empty ice-pwd still gets the mark.
INSTANTIATE_TEST_SUITE_P(Table, RedactCapturedBodyLineCases,
	::testing::Values(BodyLineCase{"Signal=5", "Signal=<redacted>"},
		BodyLineCase{"signal \t= 5 trailing", "signal \t=<redacted>"},
		BodyLineCase{"signalling: on", "signalling: on"}, BodyLineCase{"Signal:5", "Signal:5"},
		BodyLineCase{"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:KEY|2^20",
			"a=crypto:1 AES_CM_128_HMAC_SHA1_80 <redacted>"},
		BodyLineCase{"A=CRYPTO: 1\t\tAES_CM_128_HMAC_SHA1_32  inline:KEY",
			"A=CRYPTO:1 AES_CM_128_HMAC_SHA1_32 <redacted>"},
		BodyLineCase{"a=crypto:1 AES_CM_128_HMAC_SHA1_80", "a=crypto:<redacted>"},
		BodyLineCase{"a=crypto: 1 AES_CM_128_HMAC_SHA1_80", "a=crypto:<redacted>"},
		BodyLineCase{"a=key-mgmt:mikey DATA", "a=key-mgmt:mikey <redacted>"},
		BodyLineCase{"a=key-mgmt:mikey", "a=key-mgmt:<redacted>"},
		BodyLineCase{"a=ice-pwd:secret", "a=ice-pwd:<redacted>"},
		BodyLineCase{"a=ice-pwd:", "a=ice-pwd:<redacted>"},
		BodyLineCase{"a=ice-ufrag:abcd", "a=ice-ufrag:abcd"}, BodyLineCase{"", ""}));

TEST(SipTraceFrame, Labels)
{
	// Only the timestamp is given, so the first two checks show the defaults: a received frame
	// with neither method nor status. The steps below build on one another, so their order
	// matters.
	SipTraceFrame f{.timestamp = WallTime{}};
	EXPECT_EQ(f.startLineLabel(), "SIP");
	EXPECT_EQ(f.directionLabel(), "RX");
	f.tx = true;
	EXPECT_EQ(f.directionLabel(), "TX");
	f.statusCode = 180;
	EXPECT_EQ(f.startLineLabel(), "180");
	f.reason = "Ringing";
	EXPECT_EQ(f.startLineLabel(), "180 Ringing");
	// An empty method counts as no method, so the status label still applies.
	f.method = "";
	EXPECT_EQ(f.startLineLabel(), "180 Ringing");
	// Status 180 and its reason are still set here: a method that isn't empty wins over them.
	f.method = "INVITE";
	EXPECT_EQ(f.startLineLabel(), "INVITE");

	// Codes without a name, negative ones included, show their number instead of failing.
	const std::pair<std::int64_t, const char *> transports[] = {
		{0, "UDP"}, {1, "TCP"}, {2, "TLS"}, {4, "Transport 4"}, {-1, "Transport -1"}};
	for (auto [code, label] : transports) {
		f.transport = code;
		EXPECT_EQ(f.transportLabel(), label);
	}
}

TEST(SipTraceFrame, JsonRoundTripLeavesAbsentKeysOut)
{
	// The time has a fraction of a second, so the round trip also covers milliseconds.
	SipTraceFrame f{.timestamp = *parseIso8601("2026-12-13T07:23:49.125Z"),
		.tx = true,
		.transport = 2,
		.srcAddress = "10.0.0.1:5061",
		.dstAddress = "192.0.2.7:5061",
		.method = "INVITE",
		.message = "INVITE sip:x SIP/2.0"};
	const Json j = f.toJson();
	// Unset optional fields leave their key out altogether instead of writing a null, and reading
	// such an object must give back an equal frame.
	for (const char *absent : {"callId", "sipCallId", "statusCode", "reason", "cseq"})
		EXPECT_FALSE(j.contains(absent)) << absent;
	EXPECT_EQ(SipTraceFrame::fromJson(j), f);

	// Fills in the fields left out above, so the second round trip covers the optional keys as
	// well.
	f.callId = 7;
	f.sipCallId = "abc@host";
	f.statusCode = 200;
	f.reason = "OK";
	f.cseq = "1 INVITE";
	f.truncated = true;
	EXPECT_EQ(SipTraceFrame::fromJson(f.toJson()), f);

	Json missing = f.toJson();
	// The message is required: without its key decoding throws and does not fall back to an empty
	// text.
	missing.erase("message");
	EXPECT_THROW(SipTraceFrame::fromJson(missing), JsonDecodeError);
}

TEST(SipCapturePolicy, LabelsPresetsAndJson)
{
	const auto presets = SipCapturePolicy::presets();
	// Stops the test on a wrong size, since the lines below index both presets.
	ASSERT_EQ(presets.size(), 2u);
	EXPECT_EQ(presets[0], SipCapturePolicy::safeDefault());
	EXPECT_EQ(presets[0].summaryLabel(), "Headers");
	EXPECT_EQ(presets[0].actionLabel(), "Capture SIP (Headers)");
	EXPECT_EQ(presets[1].summaryLabel(), "Full + SDP");
	EXPECT_EQ(presets[1].actionLabel(), "Capture SIP (Full + SDP)");

	EXPECT_EQ(json::dump(presets[1].toJson()), R"({"contentMode":"full"})");
	EXPECT_EQ(SipCapturePolicy::fromJson(json::parse(R"({"contentMode":"headers"})")), presets[0]);
	// Raw values are matched exactly, with case. "FULL" makes decoding throw, while the plain
	// lookups below return nothing for a wrong spelling, even for "Headers", which is the label
	// and not the raw value.
	EXPECT_THROW(SipCapturePolicy::fromJson(json::parse(R"({"contentMode":"FULL"})")), JsonDecodeError);
	EXPECT_FALSE(kSipCaptureContentModes.fromRaw("Headers"));
	EXPECT_EQ(kSipCaptureStates.fromRaw("completed"), SipCaptureState::completed);
	EXPECT_FALSE(kSipCaptureStates.fromRaw("Active"));
}

} // namespace
