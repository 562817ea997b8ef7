/*
 * Feeds SIP messages and log lines to the engine's two redaction functions and compares the exact
 * text that comes out. Both write into a caller's buffer and return the length without the NUL,
 * which the two helpers check on each call before handing back a string. The tests cover what is
 * hidden, what must stay readable, and what happens when the buffer is too small: a SIP message is
 * cut at a whole line, a log line at any character, and no secret may show in either.
 */
#include <shim/engine_shim.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string redact_msg(const std::string &in, int keep_body, size_t size = 4096)
{
	// The filler makes sure that the terminator found by strlen was written by the call and did
	// not come from a zeroed buffer.
	std::vector<char> out(size, 'X');
	size_t n = engine_redact_sip_message(
		reinterpret_cast<const uint8_t *>(in.data()), in.size(), keep_body, out.data(), out.size());
	EXPECT_EQ(n, strlen(out.data())) << in;
	return std::string(out.data(), n);
}

std::string redact_log(const char *in, size_t size = 4112)
{
	std::vector<char> out(size, 'X');
	size_t n = engine_redact_log_line(in, out.data(), out.size());
	EXPECT_EQ(n, strlen(out.data())) << in;
	return std::string(out.data(), n);
}

} // namespace

// Besides hiding values, the output has bare LF line ends and the standard spelling of the hidden
// header names. Folded lines belonging to a hidden header vanish with it. Without the body, the
// blank line after the headers is dropped too.
TEST(EngineRedact, SipHeaders)
{
	struct Case {
		const char *in;
		const char *want;
	} cases[] = {
		{"INVITE sip:b@x SIP/2.0\r\nauthorization:Digest username=\"a\", response=\"f00\"\r\n\r\n",
			"INVITE sip:b@x SIP/2.0\nAuthorization: <redacted>\n"},
		{"REGISTER sip:x SIP/2.0\nProxy-Authorization : Digest a=1,\n\tresponse=\"99\"\n b=2\nVia: x\n\n",
			"REGISTER sip:x SIP/2.0\nProxy-Authorization: <redacted>\nVia: x\n"},
		{"SIP/2.0 200 OK\nAUTHENTICATION-INFO: nextnonce=1\nProxy-Authentication-Info: rspauth=2\n\n",
			"SIP/2.0 200 OK\nAuthentication-Info: <redacted>\nProxy-Authentication-Info: <redacted>\n"},
		// A challenge's nonce and opaque go too.
		{"SIP/2.0 401 Unauthorized\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n1\"\n"
		 "proxy-authenticate: Digest nonce=\"n2\",\n opaque=\"o\"\n\n",
			"SIP/2.0 401 Unauthorized\nWWW-Authenticate: <redacted>\nProxy-Authenticate: <redacted>\n"},
		// Only the exact header name followed by a colon counts.
		{"X\nAuthorization-Extra: keep\nAuthorization\n\n", "X\nAuthorization-Extra: keep\nAuthorization\n"},
		// A continuation line after an ordinary header stays.
		{"X\nSubject: a\n b\n\n", "X\nSubject: a\n b\n"},
		// Passwords in URIs and account-line parameters.
		{"X\nContact: <sip:alice:s3cret@h>;auth_pass=pw;stunpass=q\n\n",
			"X\nContact: <sip:alice:<redacted>@h>;auth_pass=<redacted>;stunpass=<redacted>\n"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(redact_msg(c.in, 0), c.want) << c.in;
}

// A crypto line keeps its tag and suite when the key follows them; with no key part to find,
// everything after the colon is hidden. The Signal value is a keypad digit and goes, while
// Duration stays.
TEST(EngineRedact, SipBody)
{
	const std::string msg = "INVITE sip:b@x SIP/2.0\r\n"
				"Content-Type: application/sdp\r\n"
				"\r\n"
				"v=0\r\n"
				"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:SECRETKEY|2^31\r\n"
				"a=crypto:2 AES_CM_128_HMAC_SHA1_32\r\n"
				"a=key-mgmt:mikey AQEFgM0\r\n"
				"a=ICE-PWD:icepass\r\n"
				"Signal = 5\r\n"
				"Duration=160\r\n";
	EXPECT_EQ(redact_msg(msg, 0), "INVITE sip:b@x SIP/2.0\nContent-Type: application/sdp\n");
	EXPECT_EQ(redact_msg(msg, 1), "INVITE sip:b@x SIP/2.0\n"
				      "Content-Type: application/sdp\n"
				      "\n"
				      "v=0\n"
				      "a=crypto:1 AES_CM_128_HMAC_SHA1_80 <redacted>\n"
				      "a=crypto:<redacted>\n"
				      "a=key-mgmt:mikey <redacted>\n"
				      "a=ICE-PWD:<redacted>\n"
				      "Signal =<redacted>\n"
				      "Duration=160\n");
}

// A line is written only if it fits whole together with the NUL. "A\n" takes 2 characters and the
// redacted header 26, so 29 bytes are needed for both and 28 still gives just "A\n".
TEST(EngineRedact, SipMessageCutAtLineBoundary)
{
	const std::string msg = "A\r\nAuthorization: Digest response=\"secret\"\r\nB\r\n\r\n";
	struct Case {
		size_t size;
		const char *want;
	} cases[] = {
		{1, ""},
		{2, ""},
		{3, "A\n"},
		{28, "A\n"}, // one byte short of the redacted line and the NUL
		{29, "A\nAuthorization: <redacted>\n"},
		{64, "A\nAuthorization: <redacted>\nB\n\n"},
	};
	for (const auto &c : cases) {
		std::string got = redact_msg(msg, 1, c.size);
		EXPECT_EQ(got, c.want) << c.size;
		EXPECT_EQ(got.find("secret"), std::string::npos) << c.size;
	}
	char out[4] = "abc";
	// Null input yields an empty string in the buffer, not the old content; a null buffer gives 0
	// whatever size is claimed.
	EXPECT_EQ(engine_redact_sip_message(nullptr, 5, 1, out, sizeof out), 0u);
	EXPECT_STREQ(out, "");
	EXPECT_EQ(engine_redact_sip_message(reinterpret_cast<const uint8_t *>("A\n"), 2, 1, nullptr, 10), 0u);
}

// A digit is hidden only as a single quoted character after "digit:", "digit end:" or "event:", so
// '55' and the '1' after "INFO DTMF:" stay. A header or ice-pwd value is hidden to the end of the
// line, which also removes the crypto key behind it.
TEST(EngineRedact, LogLines)
{
	struct Case {
		const char *in;
		const char *want;
	} cases[] = {
		{"call: DTMF digit: '5' sent", "call: DTMF digit: '<redacted>' sent"},
		{"DTMF digit end: '#'", "DTMF digit end: '<redacted>'"},
		{"INFO DTMF: '1' x DTMF event: '2'", "INFO DTMF: '1' x DTMF event: '<redacted>'"},
		{"DTMF digit: '55' two characters", "DTMF digit: '55' two characters"},
		{"DTMF digit: '", "DTMF digit: '"},
		{"plain line", "plain line"},
		{"ua: account sip:a@b;auth_pass=hunter2;regint=60",
			"ua: account sip:a@b;auth_pass=<redacted>;regint=60"},
		{"turn server turn:user:pw@turn.example:3478", "turn server turn:user:<redacted>@turn.example:3478"},
		{"sent Proxy-Authorization: Digest response=\"x\"", "sent Proxy-Authorization: <redacted>"},
		{"got WWW-Authenticate: Digest nonce=\"n\"", "got WWW-Authenticate: <redacted>"},
		{"sdp a=ice-pwd:abc a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:KEY", "sdp a=ice-pwd:<redacted>"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(redact_log(c.in), c.want) << c.in;
}

TEST(EngineRedact, LogLineNeverEmitsTheDigitWhenCut)
{
	const char *line = "DTMF digit: '7' end";
	// The full redacted line has 28 characters, so the sizes run from room for the NUL alone to
	// well past a complete fit.
	for (size_t size = 1; size < 40; ++size) {
		std::string got = redact_log(line, size);
		EXPECT_EQ(got.find('7'), std::string::npos) << size;
		EXPECT_LE(got.size(), size - 1) << size;
	}
	// The 13 characters before the digit and the NUL fill the buffer exactly, so the cut falls
	// right where the digit stood.
	EXPECT_EQ(redact_log(line, 14), "DTMF digit: '");
	EXPECT_EQ(redact_log("abcdef", 4), "abc");
	char out[2] = "x";
	EXPECT_EQ(engine_redact_log_line(nullptr, out, sizeof out), 0u);
	EXPECT_STREQ(out, "");
	EXPECT_EQ(engine_redact_log_line("abc", nullptr, 0), 0u);
}
