// Dial targets, request URIs and the registration status line.
#include <rovuzo/app/calls/dial_target.h>
#include <rovuzo/core/engine/sip_failure_text.h>

#include "fake_app_services.h"

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

using testing_support::StateHarness;

// The expected outputs show the rules for the + sign and the schemes: a plus survives only at the
// start, so "1+2" gives "12"; tel: and callto: are dropped, with or without slashes, while sip:
// stays in the case it was typed.
TEST(DialTarget, SanitizesTypedAndLinkedTexts)
{
	const struct {
		const char *in;
		const char *out;
	} cases[] = {
		{" \t\n", ""}, {"+49 (30) 123-45", "+493012345"}, {"0049 30 1", "0049301"}, {"1+2", "12"},
		{"*31#0123", "*31#0123"}, {"tel:+4930123", "+4930123"}, {"tel://+4930123", "+4930123"},
		{"tel:+49abc30", "+4930"}, {"tel:+4930123;ext=5", "+4930123"}, {"tel:+4930123?x=9", "+4930123"},
		{"tel:%2B4930123", "+4930123"}, {"tel:49%3", "493"}, {"callto:bob@example.com", "bob@example.com"},
		{"callto://bob@example.com", "bob@example.com"}, {"callto:+49 30 123", "+4930123"},
		{"callto:bob%40example.com", "bob@example.com"}, {"sip:bob @ example.com", "sip:bob@example.com"},
		{"SIP:Bob@Example.com", "SIP:Bob@Example.com"}, {"192.168.1.20", "192.168.1.20"},
		{"10.0.0.300", "1000300"}, {"alice", "alice"}, {"\u00a0100\u00a0", "100"},
		{"\u0661\u0662", ""}, // Arabic-Indic digits count as digits but are not kept
	};
	for (const auto &c : cases)
		EXPECT_EQ(sanitizeDialTarget(c.in), c.out) << "input: \"" << c.in << "\"";
}

TEST(DialTarget, ResolvesTheRequestURIOnTheLine)
{
	SipAccount tls = SipAccount::defaultSingleAccount();
	tls.domain = "pbx.example";
	tls.transport = SipTransport::tls;
	// Copied after the domain is set, so the two lines differ in transport alone and any
	// difference in the result comes from it.
	SipAccount udp = tls;
	udp.transport = SipTransport::udp;
	const struct {
		const char *in;
		// A reference, so the table must not outlive the two accounts above.
		const SipAccount &line;
		const char *out;
	} cases[] = {
		{"192.168.1.20", udp, "sip:192.168.1.20@pbx.example"},
		{"alice", tls, "sip:alice@pbx.example;transport=tls"},
		{"100", udp, "sip:100@pbx.example"},
		{"SIP:Bob @Example.com", tls, "SIP:Bob@Example.com"},
		{"tel:+4930", udp, "sip:+4930@pbx.example"},
		{"callto:bob@x.example", tls, "sip:bob@x.example"},
		{"callto:+49 30", udp, "sip:+4930@pbx.example"},
		{"bob@x.example", tls, "sip:bob@x.example"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(resolveDialURI(c.in, c.line), c.out) << "input: \"" << c.in << "\"";
}

// The checks have an order, and the message names the first problem found: "sip:bob@@x y" has both
// a blank and a doubled at sign and is reported for the blank.
TEST(DialTarget, MalformedTargetsAreRefusedWithTheReason)
{
	const struct {
		const char *in;
		// No value means the target is accepted. That includes a text of blanks only, which is not
		// reported as malformed here.
		std::optional<std::string> message;
	} cases[] = {
		{"sip:bob@example.org", std::nullopt},
		{"SIPS:Bob@Example.org:5061;transport=tls", std::nullopt},
		{" bob@example.org ", std::nullopt},
		{"sip:bob@[2001:db8::1]:5060", std::nullopt},
		{"sip:example.org", std::nullopt},
		{"sip:bob@example.org?subject=hi@there", std::nullopt}, // headers are not the address
		{"+49 (30) 123-45", std::nullopt},
		{"tel:+49-30-123;phone-context=example.org", std::nullopt},
		{"tel:+4930123;ext=5;phone-context=example.org", std::nullopt},
		{"callto:bob@example.org", std::nullopt},
		{"alice", std::nullopt},
		{"192.168.1.20", std::nullopt},
		{"   ", std::nullopt},
		{"sip:bob@@x y", "Not a valid SIP address: it holds blanks"},
		{"sip:bob@@xy", "Not a valid SIP address: it holds more than one \"@\""},
		{"bob@x@y", "Not a valid SIP address: it holds more than one \"@\""},
		{"sip:bob smith@example.org", "Not a valid SIP address: it holds blanks"},
		{"sip:bob@exa mple.org", "Not a valid SIP address: it holds blanks"},
		{"bob smith", "Not a valid SIP address: it holds blanks"},
		{"sip:bob@", "Not a valid SIP address: it has no host"},
		{"sip:bob@;transport=tcp", "Not a valid SIP address: it has no host"},
		{"sip:", "Not a valid SIP address: it has no host"},
		{"sip:@example.org", "Not a valid SIP address: nothing before the \"@\""},
		{"sip:bob@exa!mple.org", "Not a valid SIP address: the host holds characters a host name cannot"},
		{"sip:bob@.example.org", "Not a valid SIP address: the host holds characters a host name cannot"},
		{"sip:bob@[2001:db8::1", "Not a valid SIP address: the \"[\" of the host has no \"]\""},
		{"sip:bob@example.org:0", "Not a valid SIP address: the port must be a number from 1 to 65535"},
		{"sip:bob@example.org:65536", "Not a valid SIP address: the port must be a number from 1 to 65535"},
		{"sip:bob@example.org:50x", "Not a valid SIP address: the port must be a number from 1 to 65535"},
		{"sip:bob@example.org:", "Not a valid SIP address: the port must be a number from 1 to 65535"},
		{"<sip:bob@example.org", "Not a valid SIP address: a \"<\" or \">\" without its partner"},
		{"sip:bob@example.org>", "Not a valid SIP address: a \"<\" or \">\" without its partner"},
		{">sip:bob@example.org<", "Not a valid SIP address: a \"<\" or \">\" without its partner"},
		{"<sip:bob@example.org>", "Not a valid SIP address: write it without \"<\" and \">\""},
		{"callto:bob@@example.org", "Not a valid SIP address: it holds more than one \"@\""},
		{"tel:+49abc30", "Not a valid phone number: a tel: number holds no letters"},
		{"TEL:call-me", "Not a valid phone number: a tel: number holds no letters"},
		{"bob\"", "Not a valid SIP address: a user name holds no \"<\", \">\" or quote"},
	};
	// The raw text is passed, without sanitizing first. Cleaning removes blanks, so "sip:bob@exa
	// mple.org" would turn into a different, well-formed host and the mistake would go unnoticed.
	for (const auto &c : cases)
		EXPECT_EQ(invalidCallTargetMessage(c.in), c.message) << "input: \"" << c.in << "\"";
}

TEST(DialTarget, Helpers)
{
	EXPECT_TRUE(isIPv4AddressLiteral("1.2.3.4"));
	EXPECT_FALSE(isIPv4AddressLiteral("1.2.3"));
	// Counting dots is not enough: this has three, but one part is empty.
	EXPECT_FALSE(isIPv4AddressLiteral("1..3.4"));
	EXPECT_FALSE(isIPv4AddressLiteral("1.2.3.1000"));
	EXPECT_FALSE(looksLikePhoneNumber("abc1"));
	// Separators alone do not make a number; at least one digit is needed.
	EXPECT_FALSE(looksLikePhoneNumber("---"));
	// With no limit and empty parts kept, both ";" and "?" split, and the doubled ";" leaves an
	// empty string between "a" and "b".
	EXPECT_EQ(splitAtLinkParameterSeparators("a;;b?c", std::nullopt, true),
		(std::vector<std::string>{"a", "", "b", "c"}));
	// A limit of 1 counts splits, not parts: the text is cut once and the rest keeps its
	// separators, giving ";b?c".
	EXPECT_EQ(splitAtLinkParameterSeparators("a;;b?c", 1, true), (std::vector<std::string>{"a", ";b?c"}));
	// With empty parts dropped, the separators at both ends leave no trace.
	EXPECT_EQ(splitAtLinkParameterSeparators(";a;", std::nullopt, false), (std::vector<std::string>{"a"}));
}

// ---- registration status

class RegistrationStatusLine : public ::testing::Test {
protected:
	// The fixture is built anew for each test, so routes and registrations set in one test do not
	// reach the next.
	RegistrationStatusLine() { h.start(); }
	// Replaces the whole map with one entry for account "a", so nothing survives from an earlier
	// event: a later call without okAgo also forgets the last success.
	void registration(int status, std::string reason, std::optional<std::chrono::seconds> okAgo = std::nullopt,
		bool certificate = false, std::optional<std::string> plain = std::nullopt)
	{
		RegistrationState s;
		s.statusCode = status;
		s.reason = std::move(reason);
		s.updatedAt = h.clock->wallNow();
		// Counted back from the harness clock, the same clock updatedAt uses, so a test states an
		// age instead of a time.
		if (okAgo)
			s.lastOKAt = h.clock->wallNow() - *okAgo;
		s.certificateRefused = certificate;
		s.plainFailureText = std::move(plain);
		h.state->registrationByAccountId.set({{"a", s}});
	}
	// A route stays in place across later registration() calls until another one replaces it,
	// which the tests below rely on.
	void route(const SipRegistrationRouteState &p) { h.state->registrationRouteByAccountId.set({{"a", p}}); }
	std::pair<bool, std::string> status()
	{
		// Setting the maps is not relied on to refresh the line: the update is requested first and
		// the two results are read after it.
		h.state->updateRegistrationStatus("a");
		return {h.state->registrationOK.get(), h.state->registrationStatus.get()};
	}
	void refresh(std::uint32_t seconds)
	{
		// The settings are copied, changed and set back whole, so the other settings keep their
		// values.
		auto s = h.state->settings.get();
		s.sipSettings.registrationRefreshSeconds = seconds;
		h.state->settings.set(s);
	}
	// A route that is both registered and usable. The two priorities are optional because the text
	// depends on whether both are known.
	static SipRegistrationRouteState healthy(
		std::optional<std::uint16_t> srv = std::nullopt, std::optional<std::uint16_t> best = std::nullopt)
	{
		SipRegistrationRouteState p;
		p.registered = p.usable = true;
		p.srvPriority = srv;
		p.bestPriority = best;
		return p;
	}
	StateHarness h;
};

using Status = std::pair<bool, std::string>;

TEST_F(RegistrationStatusLine, HealthyRouteWinsOverFailures)
{
	// There is no route yet, so the refused certificate supplies the text in place of the reason
	// "Permission denied".
	registration(0, "Permission denied", std::nullopt, true);
	EXPECT_EQ(status(), (Status{false, std::string(TLSCertificateRefusal::statusText)}));
	route(healthy());
	// The failed event is still stored; the healthy route alone turns the line to registered.
	EXPECT_EQ(status(), (Status{true, "Registered"}));
	// The plain text beats both "500 x" and the wording for an unavailable route, although an
	// empty route is set next.
	registration(500, "x", std::nullopt, false, "Server pbx not found.");
	route(SipRegistrationRouteState{});
	EXPECT_EQ(status(), (Status{false, "Server pbx not found."}));
}

TEST_F(RegistrationStatusLine, RouteSnapshotDecidesAlone)
{
	// This success stays stored for the whole test, yet the line turns false further down: once a
	// route is known, the event is no longer consulted.
	registration(200, "OK");
	// A lower SRV priority is preferred, so being on 10 while 5 exists means a backup. Equal
	// priorities, or no known best one, read as plainly registered.
	route(healthy(10, 5));
	EXPECT_EQ(status(), (Status{true, "Registered, backup route"}));
	route(healthy(10, 10));
	EXPECT_EQ(status(), (Status{true, "Registered"}));
	route(healthy(10, std::nullopt));
	EXPECT_EQ(status(), (Status{true, "Registered"}));
	// The same priorities as the backup case, so the pending promotion is what changes the text.
	auto promoting = healthy(10, 5);
	promoting.promotionPending = true;
	route(promoting);
	EXPECT_EQ(status(), (Status{true, "Registered, checking primary"}));

	// The flags are cleared one at a time to show their rank: pending hides a scheduled retry,
	// which shows as soon as pending is false.
	SipRegistrationRouteState down;
	down.pending = true;
	down.retryScheduled = true;
	route(down);
	EXPECT_EQ(status(), (Status{false, "Registering\u2026"}));
	down.pending = false;
	route(down);
	EXPECT_EQ(status(), (Status{false, "Registration retry scheduled"}));
	down.retryScheduled = false;
	down.recoveryScheduled = true;
	route(down);
	EXPECT_EQ(status(), (Status{false, "Registration recovery scheduled"}));
	route(SipRegistrationRouteState{});
	EXPECT_EQ(status(), (Status{false, "Registration route unavailable"}));
	// Being offline replaces the wording for the unusable route, which is still set.
	h.state->networkIsOnline.set(false);
	EXPECT_EQ(status(), (Status{false, "Offline"}));
}

TEST_F(RegistrationStatusLine, WithoutARouteTheLastEventDecides)
{
	// Neither a route nor an event exists yet.
	EXPECT_EQ(status(), (Status{false, "Not registered"}));
	registration(403, "Forbidden");
	EXPECT_EQ(status(), (Status{false, "403 Forbidden"}));
	// Status 0 is no SIP code and is not printed; with an empty reason as well, the default text
	// remains.
	registration(0, "");
	EXPECT_EQ(status(), (Status{false, "Not registered"}));
	registration(0, "Unregistered");
	EXPECT_EQ(status(), (Status{false, "Unregistered"}));
	// A provisional answer does not undo a recent success: 100 s lies inside the 240 s window,
	// while the 300 s below lies outside it.
	registration(100, "Trying", std::chrono::seconds(100));
	EXPECT_EQ(status(), (Status{true, "Registered"})) << "within twice the 120 s refresh";
	registration(100, "Trying", std::chrono::seconds(300));
	EXPECT_EQ(status(), (Status{false, "Registering\u2026"}));
	h.state->networkIsOnline.set(false);
	registration(200, "OK");
	EXPECT_EQ(status(), (Status{true, "Registered"})) << "a 2xx reads registered even offline";
	// This event carries no earlier success, so there is no grace to apply and the missing network
	// decides.
	registration(403, "Forbidden");
	EXPECT_EQ(status(), (Status{false, "Offline"}));
	h.state->registrationByAccountId.set({});
	EXPECT_EQ(status(), (Status{false, "Offline"}));
}

// The window is twice the refresh interval only in the middle of the range: 120 gives 240, but 20
// gives 120 instead of 40, 7200 gives 7200 instead of 14400, and 0 gives 60.
TEST_F(RegistrationStatusLine, GraceWindowFollowsTheRefreshInterval)
{
	const struct {
		std::uint32_t refresh;
		int windowSeconds;
	} cases[] = {{0, 60}, {20, 120}, {120, 240}, {7200, 7200}};
	for (const auto &c : cases) {
		refresh(c.refresh);
		// One second inside the window still counts as registered, and the exact length below no
		// longer does, so each row pins its limit to the second.
		registration(100, "Trying", std::chrono::seconds(c.windowSeconds - 1));
		EXPECT_TRUE(status().first) << "refresh " << c.refresh;
		registration(100, "Trying", std::chrono::seconds(c.windowSeconds));
		EXPECT_FALSE(status().first) << "refresh " << c.refresh;
	}
}

} // namespace
} // namespace rovuzo
