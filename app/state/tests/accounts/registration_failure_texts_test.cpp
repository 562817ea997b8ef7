/*
 * Pins down the words shown for a failed registration. Each table row gives
 * registrationFailureWords a line, a SIP status, a reason text and the failure's origin, and
 * compares the answer with the expected sentence, or with nullopt where the function has no words
 * to offer. The lines all come from one helper and differ in transport, proxy, name or password,
 * so each row shows which of these the words depend on. A last call sets the flag that adds the
 * sentence about the DNS servers.
 */
#include <rovuzo/app/accounts/registration_failure_texts.h>

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

SipAccount line(SipTransport transport, std::string domain = "127.0.0.1:5060")
{
	SipAccount a = SipAccount::defaultSingleAccount();
	a.id = "o";
	a.name = "office";
	a.domain = std::move(domain);
	a.username = "alice";
	a.password = "pw";
	a.transport = transport;
	return a;
}

TEST(RegistrationFailureWords, SayWhatWentWrongAndWithWhichServer)
{
	using O = SipFailureOrigin;
	const auto udp = line(SipTransport::udp), tcp = line(SipTransport::tcp), tls = line(SipTransport::tls);
	// Domain and proxy differ on purpose: the 403 and time-out rows expect edge.example.org:5070,
	// so the words must name the proxy the line goes through and not its domain. The proxy is
	// written as a bracketed URI with a transport parameter, and only host and port may remain.
	auto proxied = line(SipTransport::tcp, "example.org");
	proxied.proxyMode = SipProxyMode::custom;
	proxied.proxyHost = "<sip:edge.example.org:5070;transport=tcp>";
	// A name of one space counts as no name, so the 401 row falls back to the domain, with its
	// surrounding spaces trimmed.
	auto unnamed = line(SipTransport::udp, " example.org ");
	unnamed.name = " ";
	// With the password empty, 401 and 407 ask for one instead of calling it wrong.
	auto noPassword = udp;
	noPassword.password.clear();
	// The origin decides as much as the text: "timed out [60]" with status 500 means no answer
	// when it is a localError, but gives nullopt when the server sent it. A 401 works the other
	// way round and gives nullopt as a localError.
	struct Case {
		const char *what;
		SipAccount line;
		int status;
		const char *reason;
		O origin;
		std::optional<std::string> want;
	} cases[] = {
		{"401", udp, 401, "Unauthorized", O::serverResponse, "Wrong user name or password for office"},
		{"407", tls, 407, "Proxy Authentication Required", O::unknown,
			"Wrong user name or password for office"},
		{"401 of an unnamed line", unnamed, 401, "Unauthorized", O::serverResponse,
			"Wrong user name or password for example.org"},
		{"401 with no password stored", noPassword, 401, "Unauthorized", O::serverResponse,
			"No password is stored for office. Enter it in Settings, Accounts."},
		{"407 with no password stored", noPassword, 407, "Proxy Authentication Required", O::serverResponse,
			"No password is stored for office. Enter it in Settings, Accounts."},
		{"403", udp, 403, "Forbidden", O::serverResponse,
			"127.0.0.1:5060 refused office. Check the user name and password."},
		{"403 through a proxy", proxied, 403, "Forbidden", O::serverResponse,
			"edge.example.org:5070 refused office. Check the user name and password."},
		{"408 from the server", udp, 408, "Request Timeout", O::serverResponse,
			"No answer from 127.0.0.1:5060 over UDP"},
		{"time-out over UDP", udp, 500, "Connection timed out [60]", O::localError,
			"No answer from 127.0.0.1:5060 over UDP"},
		{"time-out over TCP", tcp, 500, "Connection timed out [60]", O::localError,
			"No answer from 127.0.0.1:5060 over TCP"},
		{"time-out over TLS", tls, 500, "Connection timed out [60]", O::localError,
			"No answer from 127.0.0.1:5060 over TLS"},
		{"time-out through a proxy", proxied, 500, "Connection timed out [60]", O::localError,
			"No answer from edge.example.org:5070 over TCP"},
		{"refused connection", tcp, 500, "Connection refused [61]", O::localError,
			"127.0.0.1:5060 refused the connection over TCP"},
		{"TLS certificate refused", tls, 500, "Permission denied [13]", O::localError,
			std::string(TLSCertificateRefusal::statusText)},
		{"name not found", tls, 500, "Destination address required [39]", O::localError,
			"Server 127.0.0.1:5060 not found. Check the line's domain."},
		{"request too long to send", udp, 500, "Message too long [40]", O::localError,
			"The settings of office make its registration too long to send. Shorten its display name, user "
			"name or domain."},
		// A server's own phrases prove nothing about this host.
		{"server says timed out", udp, 500, "Upstream timed out [60]", O::serverResponse, std::nullopt},
		{"the application's own words", udp, 0, "Registration timed out; recovery continues", O::unknown,
			std::nullopt},
		{"server says refused", udp, 503, "Connection refused upstream", O::serverResponse, std::nullopt},
		{"certificate words over UDP", udp, 500, "Permission denied [13]", O::localError, std::nullopt},
		{"other failure", udp, 503, "Service Unavailable", O::serverResponse, std::nullopt},
		{"401 made up by the engine", udp, 401, "Unauthorized", O::localError, std::nullopt},
	};
	for (const auto &c : cases)
		EXPECT_EQ(registrationFailureWords(c.line, c.status, c.reason, c.origin, false), c.want)
			<< c.what << ": " << c.status << " " << c.reason;

	// The reason comes without the "[39]" of the table's row and still matches, so the words do
	// not depend on the bracketed number.
	EXPECT_EQ(registrationFailureWords(tls, 500, "Destination address required", O::localError, true),
		"Server 127.0.0.1:5060 not found. Check the line's domain. Rovuzo uses the DNS servers set in "
		"Settings, Network.");
}

} // namespace
} // namespace rovuzo
