#include <rovuzo/core/diagnostics/privacy.h>
#include <rovuzo/core/diagnostics/privacy_internals.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

using namespace rovuzo;
namespace privacy = rovuzo::SipDiagnosticPrivacy;

namespace {

struct TextCase {
	const char *name;
	std::string input;
	std::string expected;
};

void PrintTo(const TextCase &c, std::ostream *os)
{
	*os << c.name;
}

class RedactText : public ::testing::TestWithParam<TextCase> {};

TEST_P(RedactText, GivesExpectedText)
{
	EXPECT_EQ(privacy::redact(GetParam().input), GetParam().expected);
}

// The rules as written for the diagnostics, one line at a time.
INSTANTIATE_TEST_SUITE_P(LineRules, RedactText,
	::testing::Values(
		TextCase{"uri_password", "to <sip:alice:s3cr3t@example.com>", "to <sip:alice:[REDACTED]@example.com>"},
		TextCase{"sips_uri_password_any_case", "SIPS:bob:pa:ss@host;transport=tls",
			"SIPS:bob:[REDACTED]@host;transport=tls"},
		TextCase{"uri_without_password", "from sip:alice@example.com:5060", "from sip:alice@example.com:5060"},
		TextCase{"uri_inside_word_is_not_a_uri", "xsip:alice:pw@host", "xsip:alice:pw@host"},
		TextCase{"inline_key", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9;x",
			"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:[REDACTED];x"},
		TextCase{"password_bare_stops_at_comma", "login password=hunter2, retry",
			"login password=[REDACTED], retry"},
		TextCase{"password_double_quoted", "cfg passwd: \"a b c\" end", "cfg passwd: [REDACTED] end"},
		TextCase{"pwd_single_quoted", "cfg PWD = 'x y' end", "cfg PWD = [REDACTED] end"},
		TextCase{"ice_pwd_variants", "sdp ice_pwd=a icepwd:b ice-pwd = c",
			"sdp ice_pwd=[REDACTED] icepwd:[REDACTED] ice-pwd = [REDACTED]"},
		TextCase{"private_key_and_tokens", "got private-key=k access_token=t Refresh_Token: r",
			"got private-key=[REDACTED] access_token=[REDACTED] Refresh_Token: [REDACTED]"},
		TextCase{"bearer_token", "sent Bearer eyJhbGci.OiJIUzI1NiJ9/x+y= next", "sent Bearer [REDACTED] next"},
		TextCase{"authorization_header", "Authorization: Digest username=\"bob\", response=\"abc\"",
			"Authorization: [REDACTED]"},
		TextCase{"proxy_authorization_header_keeps_spacing", "Proxy-Authorization :  Digest x",
			"Proxy-Authorization :  [REDACTED]"},
		TextCase{"authentication_info", "authentication-info: nextnonce=\"1\"",
			"authentication-info: [REDACTED]"},
		TextCase{
			"header_without_colon_is_text", "Authorization failed for bob", "Authorization failed for bob"},
		TextCase{"www_authenticate", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"",
			"WWW-Authenticate: [REDACTED]"},
		TextCase{"proxy_authenticate", "Proxy-Authenticate: Digest nonce=\"n\"",
			"Proxy-Authenticate: [REDACTED]"},
		TextCase{"carriage_return_kept", "Authorization: Digest x\r", "Authorization: [REDACTED]\r"},
		TextCase{"ice_pwd_attribute", "a=ice-pwd:asd88fgpdd777uzjYhagZg", "a=ice-pwd:[REDACTED]"},
		TextCase{"key_mgmt_attribute", "a=key-mgmt:mikey AQAFgM0X", "a=key-mgmt:[REDACTED]"},
		TextCase{"plain_line", "registration ok (200) after 35 ms", "registration ok (200) after 35 ms"},
		TextCase{"setup_actpass_untouched", "a=setup:actpass", "a=setup:actpass"}));

// What the system itself writes, which the rules above would let through.
INSTANTIATE_TEST_SUITE_P(CredentialKeys, RedactText,
	::testing::Values(
		TextCase{"account_line_auth_pass",
			"account: <sip:alice@example.com;transport=tls>;auth_user=alice;auth_pass=S3cr,et;regint=600",
			"account: "
			"<sip:alice@example.com;transport=tls>;auth_user=alice;auth_pass=[REDACTED];regint=600"},
		TextCase{"account_line_quoted_password", "line <sip:a@b>;auth_pass=\"p w;d\";outbound=\"sip:p\"",
			"line <sip:a@b>;auth_pass=[REDACTED];outbound=\"sip:p\""},
		TextCase{"uas_and_stun_passwords", ";uas_user=u;uas_pass=one;stunuser=t;stunpass=two",
			";uas_user=u;uas_pass=[REDACTED];stunuser=t;stunpass=[REDACTED]"},
		TextCase{"turn_password", "turn_password: hunter2 set", "turn_password: [REDACTED] set"},
		TextCase{"secret_and_token", "push secret=abc token=def voip_token: ghi",
			"push secret=[REDACTED] token=[REDACTED] voip_token: [REDACTED]"},
		TextCase{"ini_password_to_end_of_line", "password = correct horse; battery", "password = [REDACTED]"},
		TextCase{"ini_password_keeps_carriage_return", "  Password=a b\r", "  Password=[REDACTED]\r"},
		TextCase{"json_members", "{\"password\":\"x\\\"y\",\"username\":\"bob\",\"shared_secret\": \"z\"}",
			"{\"password\":\"[REDACTED]\",\"username\":\"bob\",\"shared_secret\": \"[REDACTED]\"}"},
		TextCase{"look_alike_keys_untouched", "bypass: on, compass=north, token_generation=4, passes=2",
			"bypass: on, compass=north, token_generation=4, passes=2"}));

TEST(RedactText, ContinuationOfAuthenticationHeader)
{
	EXPECT_EQ(privacy::redact("Authorization: Digest username=\"bob\",\n"
				  "  realm=\"r\", response=\"abc\"\n"
				  "\tnonce=\"n\"\n"
				  "Via: SIP/2.0/UDP host\n"
				  " folded via stays"),
		"Authorization: [REDACTED]\n"
		" [REDACTED]\n"
		" [REDACTED]\n"
		"Via: SIP/2.0/UDP host\n"
		" folded via stays");
}

TEST(RedactText, PrivateKeyBlocks)
{
	EXPECT_EQ(privacy::redact(
			  "before\n-----BEGIN RSA PRIVATE KEY-----\nMIIEow\nabc\n-----END RSA PRIVATE KEY-----\nafter"),
		"before\n[REDACTED]\nafter");
	EXPECT_EQ(privacy::redact("a\n-----begin private key-----\nMIIE\n-----end private key-----\nb"),
		"a\n[REDACTED]\nb");
	const std::string certificate = "x\n-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----\ny";
	EXPECT_EQ(privacy::redact(certificate), certificate);
	EXPECT_EQ(privacy::redact("keep\n-----BEGIN EC PRIVATE KEY-----\nMHcC\nrest of file"), "keep\n[REDACTED]");
	// Two blocks in a row give one marker each.
	EXPECT_EQ(privacy::redact("-----BEGIN PRIVATE KEY-----\nA\n-----END PRIVATE KEY-----\n"
				  "-----BEGIN PRIVATE KEY-----\nB\n-----END PRIVATE KEY-----"),
		"[REDACTED]\n[REDACTED]");
}

TEST(RedactText, SdpBody)
{
	const std::string sdp = "v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\n"
				"m=audio 4000 RTP/AVP 0\na=rtpmap:0 PCMU/8000";
	EXPECT_EQ(privacy::redact(sdp), "[SIP BODY REDACTED]");
	const std::string noAttributes = "v=0\no=- 1 1 IN IP4 192.0.2.1\nm=audio 4000 RTP/AVP 0";
	EXPECT_EQ(privacy::redact(noAttributes), noAttributes);
}

TEST(RedactText, SipMessageBodies)
{
	const std::string invite = "INVITE sip:bob@example.com SIP/2.0\r\n"
				   "Via: SIP/2.0/TLS 192.0.2.1:5061\r\n"
				   "Content-Type: application/sdp\r\n"
				   "\r\n"
				   "v=0\r\n"
				   "o=- 1 1 IN IP4 192.0.2.1\r\n"
				   "c=IN IP4 192.0.2.1\r\n"
				   "m=audio 4000 RTP/SAVP 0\r\n"
				   "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:KEY\r\n";
	EXPECT_EQ(privacy::redact(invite), "INVITE sip:bob@example.com SIP/2.0\n"
					   "Via: SIP/2.0/TLS 192.0.2.1:5061\n"
					   "Content-Type: application/sdp\n"
					   "\n"
					   "[SIP BODY REDACTED]");

	const std::string message = "MESSAGE sip:bob@example.com SIP/2.0\r\n"
				    "Content-Type: text/plain\r\n"
				    "\r\n"
				    "hello bob\r\n";
	EXPECT_EQ(privacy::redact(message), "MESSAGE sip:bob@example.com SIP/2.0\n"
					    "Content-Type: text/plain\n"
					    "\n"
					    "[SIP BODY REDACTED]");

	const std::string response = "SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n";
	EXPECT_EQ(privacy::redact(response), "SIP/2.0 200 OK\nContent-Length: 0\n\n[SIP BODY REDACTED]");

	const std::string noBlankLine = "OPTIONS sip:a@b SIP/2.0\r\nMax-Forwards: 70\r\n";
	EXPECT_EQ(privacy::redact(noBlankLine), noBlankLine);
}

TEST(RedactText, LengthLimitCountsCharacters)
{
	const std::string exact(4096, 'x');
	EXPECT_EQ(privacy::redact(exact), exact);
	const std::string longer(4097, 'y');
	const std::string cut = privacy::redact(longer);
	EXPECT_EQ(cut.size(), 4107u);
	EXPECT_EQ(cut, std::string(4096, 'y') + "[TRUNCATED]");

	// 4096 two-byte letters are 4096 characters; a letter with a combining
	// accent is one character, so is CR LF.
	std::string accented;
	for (int i = 0; i < 4096; ++i)
		accented += "e\xCC\x81";
	EXPECT_EQ(privacy::redact(accented), accented);
	std::string crlf = std::string(4094, 'z') + "\r\n";
	EXPECT_EQ(privacy::redact(crlf), crlf);
	std::string umlauts;
	for (int i = 0; i < 4100; ++i)
		umlauts += "\xC3\xBC";
	const std::string umlautCut = privacy::redact(umlauts);
	EXPECT_EQ(umlautCut, umlauts.substr(0, 8192) + "[TRUNCATED]");
}

TEST(RedactText, UnicodeSpacesAndFoldings)
{
	// No-break space separates like a space; long s and the Kelvin sign match
	// "s" and "k" without regard to case.
	EXPECT_EQ(privacy::redact("Bearer\xC2\xA0tok next"), "Bearer\xC2\xA0[REDACTED] next");
	EXPECT_EQ(privacy::redact("\xC5\xBFip:u:pw@h"), "\xC5\xBFip:u:[REDACTED]@h");
	EXPECT_EQ(privacy::redact("x paßword=1 y"), "x paßword=[REDACTED] y");
	// A letter right before the name means it is not a word of its own.
	EXPECT_EQ(privacy::redact("ésip:u:pw@h"), "ésip:u:pw@h");
	EXPECT_EQ(privacy::redact("«sip:u:pw@h»"), "«sip:u:[REDACTED]@h»");
}

TEST(RedactText, LineTerminatorInsideHeaderValueHidesTheRest)
{
	EXPECT_EQ(privacy::redact("Authorization: Digest secret\rX: y"), "Authorization: [REDACTED]");
	EXPECT_EQ(privacy::redact("a=ice-pwd: one\x0Btwo\r"), "a=ice-pwd: [REDACTED]\r");
}

TEST(RedactText, InvalidUtf8PassesThrough)
{
	const std::string bad = "x \xFF\xFE password=\xC3 y";
	EXPECT_EQ(privacy::redact(bad), "x \xFF\xFE password=[REDACTED] y");
}

TEST(RedactText, ConcurrentCallersAgree)
{
	const std::string text = "REGISTER sip:r SIP/2.0\nAuthorization: Digest x\n\nbody";
	const std::string expected = privacy::redact(text);
	std::vector<std::thread> threads;
	std::atomic<int> mismatches{0};
	for (int t = 0; t < 8; ++t)
		threads.emplace_back([&] {
			for (int i = 0; i < 2000; ++i)
				if (privacy::redact(text) != expected)
					++mismatches;
		});
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(mismatches.load(), 0);
}

// Event redaction.

SipDiagnosticEvent sampleEvent(SipDiagnosticDetailLevel level)
{
	SipDiagnosticCorrelation ids;
	ids.appSessionId = "APP";
	ids.operationId = "op password=abc";
	ids.accountId = "acct-1";
	ids.sipCallId = "abc@host";
	ids.sipRequestId = "r1";
	SipDiagnosticDetails d;
	d.requestMethod = "INVITE";
	d.transport = "sctp";
	d.dnsQueryType = "TXT";
	d.routePolicyId = "12a";
	d.message = "user secret=xyz failed";
	d.sipStatusCode = 486;
	d.port = 5061;
	d.resolvedAddress = "192.0.2.7";
	d.target = "sip.example.com";
	d.failurePhase = "tls";
	d.terminalReason = "deviceUID";
	d.errorDomain = "Posix";
	return SipDiagnosticEvent(1, WallTime{} + std::chrono::seconds(1'800'000'000), 42, SipDiagnosticSeverity::error,
		level, "sip.engine", "call.requested", ids, d);
}

bool isFingerprint(const std::optional<std::string> &v, std::string_view kind)
{
	if (!v || !v->starts_with(std::string(kind) + "."))
		return false;
	const std::string hex = v->substr(kind.size() + 1);
	return !hex.empty() && hex.size() <= 16 && hex.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(RedactEvent, OperationalKeepsVocabularyOnly)
{
	const SipDiagnosticEvent e = privacy::redact(sampleEvent(SipDiagnosticDetailLevel::operational));
	EXPECT_EQ(e.category, "sip.engine");
	EXPECT_EQ(e.name, "call.requested");
	EXPECT_EQ(e.requestMethod, "INVITE");
	EXPECT_EQ(e.transport, "unrecognized");
	EXPECT_EQ(e.dnsQueryType, "unrecognized");
	EXPECT_EQ(e.routePolicyId, "unrecognized");
	EXPECT_EQ(e.failurePhase, "tls");
	EXPECT_EQ(e.terminalReason, "deviceUID");
	EXPECT_EQ(e.errorDomain, "unrecognized");
	EXPECT_FALSE(e.message.has_value());
	EXPECT_EQ(e.sipStatusCode, 486);
	EXPECT_EQ(e.port, 5061);
	EXPECT_EQ(e.appSessionId, "APP");
	EXPECT_EQ(e.operationId, "op password=[REDACTED]");
	EXPECT_TRUE(isFingerprint(e.accountId, "account")) << *e.accountId;
	EXPECT_TRUE(isFingerprint(e.sipCallId, "sip-call"));
	EXPECT_TRUE(isFingerprint(e.sipRequestId, "sip-request"));
	EXPECT_TRUE(isFingerprint(e.resolvedAddress, "address"));
	EXPECT_TRUE(isFingerprint(e.target, "endpoint"));
	EXPECT_FALSE(e.engineSessionId.has_value());
	EXPECT_FALSE(e.cacheDisposition.has_value());
	EXPECT_EQ(e.timestamp(), sampleEvent(SipDiagnosticDetailLevel::operational).timestamp());
	EXPECT_EQ(e.monotonicNanoseconds(), 42u);
	EXPECT_EQ(e.severity(), SipDiagnosticSeverity::error);
}

TEST(RedactEvent, OperationalNamesAndCodes)
{
	struct Case {
		std::string name, dnsType, policy, expectedName, expectedType, expectedPolicy;
	};
	const Case cases[] = {
		{"unknown.42", "33", "0042", "unknown.42", "33", "0042"},
		{"unknown.4a", "AAAA", "-1", "unrecognized", "AAAA", "unrecognized"},
		{"unknown.", "", "", "unrecognized", "unrecognized", "unrecognized"},
		{"Call.requested", "srv", "1 ", "unrecognized", "unrecognized", "unrecognized"},
		{"registration.route.promotion-pending", "NAPTR", "7", "registration.route.promotion-pending", "NAPTR",
			"7"},
	};
	for (const Case &c : cases) {
		SipDiagnosticEvent e = sampleEvent(SipDiagnosticDetailLevel::operational);
		e.name = c.name;
		e.dnsQueryType = c.dnsType;
		e.routePolicyId = c.policy;
		e.category = "Lifecycle";
		const SipDiagnosticEvent r = privacy::redact(e);
		EXPECT_EQ(r.name, c.expectedName) << c.name;
		EXPECT_EQ(r.dnsQueryType, c.expectedType) << c.dnsType;
		EXPECT_EQ(r.routePolicyId, c.expectedPolicy) << c.policy;
		EXPECT_EQ(r.category, "unrecognized");
	}
}

TEST(RedactEvent, DebugRedactsFreeTextInstead)
{
	const SipDiagnosticEvent e = privacy::redact(sampleEvent(SipDiagnosticDetailLevel::debug));
	EXPECT_EQ(e.message, "user secret=[REDACTED] failed");
	EXPECT_EQ(e.routePolicyId, "12a");
	EXPECT_EQ(e.dnsQueryType, "TXT");
	EXPECT_EQ(e.transport, "sctp");
	EXPECT_EQ(e.errorDomain, "Posix");
	EXPECT_TRUE(isFingerprint(e.accountId, "account"));
	const SipDiagnosticEvent again = privacy::redact(sampleEvent(SipDiagnosticDetailLevel::operational));
	EXPECT_EQ(e.accountId, again.accountId);
}

// Fingerprints.

TEST(Fingerprint, FormAndStability)
{
	const std::string a = privacy::profileFingerprint("Office");
	EXPECT_TRUE(a.starts_with("profile."));
	EXPECT_EQ(a, privacy::profileFingerprint("Office"));
	EXPECT_NE(a, privacy::profileFingerprint("Home"));
	EXPECT_TRUE(privacy::endpointFingerprint("sip:bob@example.com").starts_with("endpoint."));
	EXPECT_TRUE(privacy::deviceFingerprint("USB Headset").starts_with("device."));
	// The kind is part of the hash, not just the prefix.
	EXPECT_NE(privacy::fingerprint("a", "v").substr(2), privacy::fingerprint("b", "v").substr(2));
	// Values that differ only in what redaction hides look the same.
	EXPECT_EQ(privacy::endpointFingerprint("sip:bob:one@example.com"),
		privacy::endpointFingerprint("sip:bob:two@example.com"));
	// Piece boundaries count: ("ab", "c") and ("a", "bc") differ.
	EXPECT_NE(privacy::fingerprint("ab", "c").substr(3), privacy::fingerprint("a", "bc").substr(2));
	EXPECT_TRUE(isFingerprint(privacy::fingerprint("account", ""), "account"));
}

TEST(SipHash, KnownValues)
{
	std::array<std::uint8_t, 16> key;
	for (int i = 0; i < 16; ++i)
		key[i] = static_cast<std::uint8_t>(i);
	std::vector<std::uint8_t> msg(64);
	for (int i = 0; i < 64; ++i)
		msg[i] = static_cast<std::uint8_t>(i);
	struct Case {
		std::size_t length;
		int c, d;
		std::uint64_t expected;
	};
	const Case cases[] = {
		{0, 2, 4, 0x726fdb47dd0e0e31ull},
		{15, 2, 4, 0xa129ca6149be45e5ull},
		{64, 2, 4, 0xacd2c40b8502cad8ull},
		{0, 1, 3, 0xabac0158050fc4dcull},
		{15, 1, 3, 0xd320d86d2a519956ull},
		{64, 1, 3, 0xf17997ec4b4a6065ull},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(privacy_detail::sipHash(key, std::span(msg.data(), c.length), c.c, c.d), c.expected)
			<< c.length << " bytes, " << c.c << "-" << c.d;
		// Fed in uneven pieces, the hash is the same.
		privacy_detail::SipHasher h(key, c.c, c.d);
		std::size_t at = 0, step = 1;
		while (at < c.length) {
			const std::size_t take = std::min(step, c.length - at);
			h.update(std::span(msg.data() + at, take));
			at += take;
			step = step * 2 + 1;
		}
		EXPECT_EQ(h.finish(), c.expected);
	}
}

TEST(CharacterCount, Clusters)
{
	struct Case {
		std::string text;
		std::size_t count;
	};
	const Case cases[] = {
		{"", 0}, {"abc", 3}, {"a\r\nb", 3}, {"\r\r\n\n", 3}, {"e\xCC\x81", 1},
		{"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1},                                         // thumbs up, skin tone
		{"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1}, // family ZWJ sequence
		{"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB", 2}, // flag and a lone indicator
		{"\xED\x95\x9C\xEA\xB8\x80", 2},                         // two Hangul syllables
		{"\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", 1},             // conjoining jamo
		{"\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7\xE0\xA4\xBF", 1}, // Devanagari conjunct
		{"\xFF\xFE", 2},                                         // invalid bytes
	};
	for (const Case &c : cases)
		EXPECT_EQ(privacy_detail::characterCount(c.text), c.count) << c.text;
}

} // namespace
