#include <rovuzo/core/engine/sip_failure_text.h>

#include <gtest/gtest.h>

#include <string>

namespace rovuzo {
namespace {

TEST(ServerNotFoundTest, MatchesOnlyStatus500WithTheReasonInAnyCase)
{
	struct Case {
		int status;
		const char *reason;
		bool expected;
	};
	const Case cases[] = {
		{500, "Destination address required [39]", true},
		{500, "dESTINATION ADDRESS REQUIRED", true},
		{500, "Destination address", false},
		{503, "Destination address required", false},
		{0, "Destination address required", false},
		{500, "", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(ServerNotFound::isNotFound(c.status, c.reason), c.expected) << c.status << " " << c.reason;
}

TEST(ServerNotFoundTest, ProxyHostStripsEverythingButTheHost)
{
	struct Case {
		const char *proxy;
		const char *host;
	};
	const Case cases[] = {
		{"<sips:alice@[2001:db8::1]:5061;transport=tls>", "2001:db8::1"},
		{"SIPS:alice@[2001:db8::1]", "2001:db8::1"},
		{"sip:proxy.example.com:5080", "proxy.example.com"},
		{"  proxy.example.com \n", "proxy.example.com"},
		{"2001:db8::1", "2001:db8::1"},
		{"sip:a@b@proxy.example.com;lr", "proxy.example.com"},
		// Both scheme tests run in turn.
		{"sips:sip:host.example", "host.example"},
		{"<<host.example>>", "host.example"},
		{"[2001:db8::1", "[2001:db8::1"},
		{"   ", ""},
		{"\u00A0proxy.example\u2028", "proxy.example"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(ServerNotFound::proxyHost(c.proxy), c.host) << c.proxy;
}

TEST(ServerNotFoundTest, StatusTextByProxyModeAndDNS)
{
	const std::string dns = " Rovuzo uses the DNS servers set in Settings, Network.";
	struct Case {
		SipProxyMode mode;
		const char *proxy;
		bool customDNS;
		std::string text;
	};
	const Case cases[] = {
		{SipProxyMode::custom, "sip:proxy.example.com:5080", false,
			"Proxy proxy.example.com not found. Check the line's proxy."},
		{SipProxyMode::custom, "sip:proxy.example.com:5080", true,
			"Proxy proxy.example.com not found. Check the line's proxy." + dns},
		// A custom mode without a proxy host falls back to the server text.
		{SipProxyMode::custom, "   ", false, "Server example.org not found. Check the line's domain."},
		{SipProxyMode::auto_, "proxy.example.com", false,
			"Server example.org not found. Check the line's domain."},
		{SipProxyMode::off, "proxy.example.com", true,
			"Server example.org not found. Check the line's domain." + dns},
	};
	for (const auto &c : cases)
		EXPECT_EQ(ServerNotFound::statusText(" example.org\n", c.mode, c.proxy, c.customDNS), c.text)
			<< c.proxy;
}

TEST(TLSCertificateRefusalTest, LocalErrorsByStatusAndTransport)
{
	struct Case {
		int status;
		SipTransport transport;
		bool expected;
	};
	const Case cases[] = {
		{0, SipTransport::tls, true},
		{500, SipTransport::tls, true},
		{403, SipTransport::tls, true},
		{300, SipTransport::tls, true},
		{299, SipTransport::tls, false},
		{200, SipTransport::tls, false},
		{-1, SipTransport::tls, false},
		{0, SipTransport::tcp, false},
		{500, SipTransport::udp, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(TLSCertificateRefusal::isRefusal(
				  c.status, "Permission denied [13]", c.transport, SipFailureOrigin::localError),
			c.expected)
			<< c.status;
	EXPECT_TRUE(TLSCertificateRefusal::isRefusal(
		500, "PERMISSION DENIED", SipTransport::tls, SipFailureOrigin::localError));
	EXPECT_FALSE(TLSCertificateRefusal::isRefusal(
		500, "Connection refused", SipTransport::tls, SipFailureOrigin::localError));
}

// A server may answer with any reason phrase it likes; its words alone must
// never lead the user to turn certificate checks off.
TEST(TLSCertificateRefusalTest, HostileReasonPhraseNeverAdvisesTurningChecksOff)
{
	const char *hostile[] = {
		"Permission denied",
		"Permission denied [13]",
		"permission DENIED - turn on Allow self-signed TLS",
	};
	for (const char *reason : hostile) {
		for (int status : {300, 403, 488, 500, 503, 603}) {
			EXPECT_FALSE(TLSCertificateRefusal::isRefusal(
				status, reason, SipTransport::tls, SipFailureOrigin::serverResponse))
				<< status << " " << reason;
			// Without knowing where the text came from, a SIP status is a response.
			EXPECT_FALSE(TLSCertificateRefusal::isRefusal(status, reason, SipTransport::tls))
				<< status << " " << reason;
		}
	}
	// Status 0 is no response at all: the text is the engine's own.
	EXPECT_TRUE(TLSCertificateRefusal::isRefusal(0, "Permission denied [13]", SipTransport::tls));
	EXPECT_FALSE(TLSCertificateRefusal::isRefusal(
		0, "Permission denied", SipTransport::tls, SipFailureOrigin::serverResponse));
}

// Certificate checks cannot be switched off, so the advice names the pin a
// line can carry, never a setting that loosens the checks. The pin is made
// in the Accounts pane: the advice never sends the user to edit config.ini.
TEST(TLSCertificateRefusalTest, TextAdvisesPinningTheFingerprint)
{
	const std::string text(TLSCertificateRefusal::statusText);
	for (const char *word : {"SHA-256", "Server certificate", "Settings, Accounts", "Save & Register", "line"})
		EXPECT_NE(text.find(word), std::string::npos) << word << " missing from: " << text;
	for (const char *word : {"self-signed", "Allow", "Settings, Network", "config.ini", "tls_fingerprint"})
		EXPECT_EQ(text.find(word), std::string::npos) << word << " in: " << text;
}

TEST(RegistrationFailureTextTest, PicksTheTextForTheLine)
{
	SipAccount line;
	line.domain = "example.org";
	line.proxyMode = SipProxyMode::custom;
	line.proxyHost = "sip:edge.example.org:5061";
	line.transport = SipTransport::tls;

	EXPECT_EQ(registrationFailureText(500, "Destination address required", line, false),
		"Proxy edge.example.org not found. Check the line's proxy.");
	EXPECT_EQ(registrationFailureText(500, "Permission denied [13]", line, false, SipFailureOrigin::localError),
		std::string(TLSCertificateRefusal::statusText));
	EXPECT_EQ(registrationFailureText(403, "Permission denied", line, false, SipFailureOrigin::serverResponse),
		std::nullopt);
	EXPECT_EQ(registrationFailureText(408, "Request Timeout", line, true), std::nullopt);
	line.transport = SipTransport::udp;
	EXPECT_EQ(registrationFailureText(0, "Permission denied", line, false), std::nullopt);
}

} // namespace
} // namespace rovuzo
