/*
 * Checks how a SIP account's typed text becomes the registration decision, the URIs and the JSON
 * form, and how the single-account AccountConfig gives matching results. Most tests walk a table
 * of inputs and expected results. Account rows go through line(), which takes the default account
 * and overwrites five fields, so whatever a row leaves unsaid keeps its default. The JSON tests
 * share one complete text, kFullLine, and change one key at a time or null several keys. The last
 * test covers the version gates that decide whether a stored security choice counts.
 */
#include <rovuzo/core/engine/sip_account.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <tuple>

namespace rovuzo {
namespace {

// Proxy mode defaults to off here, while the default account starts in auto_. A test that wants
// the domain used as the outbound target must therefore pass the mode itself. The id, the name,
// the enabled flag and the codec list stay as defaultSingleAccount() made them.
SipAccount line(SipTransport transport, SipProxyMode mode = SipProxyMode::off, std::string proxyHost = "",
	std::string domain = "example.com", std::string username = "alice")
{
	SipAccount a = SipAccount::defaultSingleAccount();
	a.domain = std::move(domain);
	a.username = std::move(username);
	a.transport = transport;
	a.proxyMode = mode;
	a.proxyHost = std::move(proxyHost);
	return a;
}

// A new account is enabled yet not ready to register, because its domain and username are empty.
// The display name is an optional, so the check on it asserts that it is absent, which is not the
// same as an empty text.
TEST(SipAccount, DefaultSingleAccount)
{
	SipAccount a = SipAccount::defaultSingleAccount();
	EXPECT_EQ(a.id, "default");
	EXPECT_TRUE(a.enabled);
	EXPECT_EQ(a.name, "Account");
	EXPECT_FALSE(a.outgoingDisplayName);
	EXPECT_EQ(a.domain, "");
	EXPECT_EQ(a.proxyHost, "");
	EXPECT_EQ(a.username, "");
	EXPECT_EQ(a.password, "");
	EXPECT_EQ(a.proxyMode, SipProxyMode::auto_);
	EXPECT_EQ(a.transport, SipTransport::tls);
	EXPECT_FALSE(a.requireSRTP);
	EXPECT_FALSE(a.autoRejectIncoming);
	EXPECT_FALSE(a.codecOverrideEnabled);
	EXPECT_EQ(a.codecPrefs, CodecProfile::defaults());
	EXPECT_FALSE(a.isConfiguredForRegistration());
}

// Registration needs the enabled flag plus a domain and a username that are not blank. Blank is
// judged on Unicode white space, not only ASCII: the no-break space, the ideographic space and the
// line separator count as nothing typed, while a real non-ASCII letter counts as a value.
TEST(SipAccount, ConfiguredForRegistration)
{
	struct Case {
		const char *name;
		bool enabled;
		std::string domain, username;
		bool configured;
	};
	const Case cases[] = {
		{"complete", true, "example.com", "alice", true},
		{"disabled", false, "example.com", "alice", false},
		{"blank domain", true, " \t\r\n", "alice", false},
		{"blank user", true, "example.com", "\n ", false},
		{"no-break space only", true, "\xc2\xa0", "alice", false},
		{"ideographic space only", true, "example.com", "\xe3\x80\x80", false},
		{"line separator only", true, "\xe2\x80\xa8", "alice", false},
		{"padded values", true, "  example.com\n", "\talice ", true},
		{"non-ASCII value", true, "\xc3\xa9", "bob", true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		SipAccount a = line(SipTransport::udp, SipProxyMode::off, "", c.domain, c.username);
		a.enabled = c.enabled;
		// The password is empty in every row, so the rows that expect true also prove that a
		// missing password does not hold a line back.
		a.password = "";
		EXPECT_EQ(a.isConfiguredForRegistration(), c.configured);
	}
}

// The check judges only the port. Text with no port to read passes, even when it is no usable
// address, such as "<" or "@"; the domain has a separate check for that.
TEST(SipAccount, PortTextOfDomainOrProxy)
{
	const std::pair<std::string, bool> cases[] = {
		{"", true},
		{"sip.example.com", true},
		{"sip.example.com:5060", true},
		{"sip.example.com:1", true},
		{"sip.example.com:65535", true},
		{"sip.example.com:05060", true},
		{"  sip.example.com:5061\n", true},
		{"sip.example.com:65536", false},
		{"sip.example.com:70000", false},
		{"sip.example.com:99999999999999999999", false},
		{"sip.example.com:0", false},
		{"sip.example.com:00000", false},
		{"sip.example.com:abc", false},
		{"sip.example.com:50a", false},
		{"sip.example.com:-5", false},
		{"sip.example.com:", true},
		{"sip.example.com: 5060", false},
		{"sip:proxy.example.com:;transport=tcp", true},
		{"sip.example.com:/x", false},
		{"192.0.2.1:5080", true},
		{"192.0.2.1:70000", false},
		{"[2001:db8::1]", true},
		{"[2001:db8::1]:5060", true},
		{"[2001:db8::1]:70000", false},
		{"[2001:db8::1]:", true},
		{"[2001:db8::1", true},
		{"2001:db8::1", true},
		{"::1", true},
		{"alice@sip.example.com:5060", true},
		{"alice@sip.example.com:70000", false},
		{"sip:proxy.example.com:5070;transport=tcp", true},
		{"sip:proxy.example.com:70000;transport=tcp", false},
		{"sip:proxy.example.com;transport=tcp", true},
		{"sip:proxy.example.com;lr;port=70000", true},
		{"sips:proxy.example.com:5061", true},
		{"SIP:proxy.example.com:0", false},
		{"<sip:proxy.example.com:5070>", true},
		{"<sip:proxy.example.com:70000>", false},
		{"<sip:proxy.example.com:5070;lr>", true},
		{"sip:proxy.example.com:5070?Route=x", true},
		{"sip:proxy.example.com:65536?x=1", false},
		{"sip:bob:secret@proxy.example.com:5070", true},
		{"sip:bob:secret@proxy.example.com:70000", false},
		{"sip:[2001:db8::1]:5060;transport=tcp", true},
		{"sip:[2001:db8::1]:0;transport=tcp", false},
		{"sip:2001:db8::1", true},
		{"sip:", true},
		{"<", true},
		{"@", true},
		{":", true},
	};
	for (const auto &[text, valid] : cases)
		EXPECT_EQ(sipPortTextIsValid(text), valid) << "'" << text << "'";
}

// Ties the port check to the registration decision. The domain's port is judged in each mode, so
// "sip.example.com:abc" blocks the line even when a custom proxy with a good address is set.
TEST(SipAccount, PortOutOfRangeKeepsALineFromRegistering)
{
	struct Case {
		std::string domain;
		SipProxyMode mode;
		std::string proxy;
		bool configured;
	};
	const Case cases[] = {
		{"sip.example.com:5060", SipProxyMode::auto_, "", true},
		{"sip.example.com:70000", SipProxyMode::auto_, "", false},
		{"sip.example.com:0", SipProxyMode::off, "", false},
		{"sip.example.com:abc", SipProxyMode::custom, "proxy.example.com", false},
		{"sip.example.com", SipProxyMode::custom, "proxy.example.com:70000", false},
		{"sip.example.com", SipProxyMode::custom, "sip:proxy.example.com:0;transport=tcp", false},
		{"sip.example.com", SipProxyMode::custom, "sip:proxy.example.com:5070;transport=tcp", true},
		// The proxy field counts only in proxy mode custom.
		{"sip.example.com", SipProxyMode::auto_, "proxy.example.com:70000", true},
		{"sip.example.com", SipProxyMode::off, "proxy.example.com:70000", true},
	};
	for (const auto &c : cases) {
		SipAccount a = line(SipTransport::udp, c.mode, c.proxy, c.domain);
		EXPECT_EQ(a.isConfiguredForRegistration(), c.configured)
			<< "domain '" << c.domain << "' mode " << label(c.mode) << " proxy '" << c.proxy << "'";
		// Asking whether the line can register must not tidy up the field: the domain keeps its
		// bad port, so the user still sees what was entered.
		EXPECT_EQ(a.domain, c.domain) << "the text stays as typed";
	}
}

// A domain with a blank inside, or a character that ends or breaks the
// address, keeps the line from the engine; blanks at the ends do not.
TEST(SipAccount, DomainThatCannotMakeAnAddressKeepsALineFromRegistering)
{
	struct Case {
		std::string domain;
		bool usable;
	};
	// The same no-break space is accepted at the start of a domain and refused in the middle,
	// since only the ends are trimmed. That first literal is split in two because a hex escape
	// takes in as many hex digits as follow; without the split, the "e" of "example" would be read
	// as part of the escape.
	const Case cases[] = {
		{"example.com", true},
		{"sip.example.com:5060", true},
		{"[2001:db8::1]:5060", true},
		{"192.0.2.1", true},
		{" example.com ", true},
		{"\texample.com\r\n", true},
		{"\xc2\xa0"
		 "example.com\xe3\x80\x80",
			true},
		{"\xc3\xa9xample.com", true},
		{"exa mple.com", false},
		{"example.com :5060", false},
		{"exa\tmple.com", false},
		{"example.com\nsip.example.com", false},
		{"exa\xc2\xa0mple.com", false},
		{"example.com>", false},
		{"<example.com", false},
		{"exa\"mple.com", false},
		{"example.com;transport=tcp", false},
		{"example.com?x=1", false},
	};
	for (const auto &c : cases) {
		// The free function, the account method and the registration decision must agree on each
		// domain. The username is "alice" and the port texts are valid in this table, so the
		// domain's shape is all that can change the outcome.
		EXPECT_EQ(sipDomainTextIsUsable(c.domain), c.usable) << "'" << c.domain << "'";
		SipAccount a = line(SipTransport::udp, SipProxyMode::off, "", c.domain);
		EXPECT_EQ(a.domainIsUsable(), c.usable) << "'" << c.domain << "'";
		EXPECT_EQ(a.isConfiguredForRegistration(), c.usable) << "'" << c.domain << "'";
		// A usable domain must not override the enabled flag, and switching the account off must
		// not make an unusable one pass.
		a.enabled = false;
		EXPECT_FALSE(a.isConfiguredForRegistration()) << "disabled, '" << c.domain << "'";
	}
	// Empty and blank domains pass this check because the blank test in
	// isConfiguredForRegistration() already stops them. A caller can so tell "nothing entered"
	// from "entered but unusable".
	EXPECT_TRUE(sipDomainTextIsUsable("")) << "a missing domain is not an unusable one";
	EXPECT_TRUE(sipDomainTextIsUsable(" \t "));
	// Only the domain is held to this: the proxy field takes SIP URIs.
	EXPECT_TRUE(line(SipTransport::udp, SipProxyMode::custom, "<sip:proxy.example.com;transport=tcp>")
			    .isConfiguredForRegistration());
}

// The three URIs carry the transport differently. idURI() never shows it, regURI() shows TLS
// through the "sips" scheme and nothing for UDP or TCP, and callURI() keeps "sip" and adds
// ";transport=tcp" or ";transport=tls", with no parameter for UDP.
TEST(SipAccount, AddressUris)
{
	struct Case {
		SipTransport transport;
		std::string domain, username;
		std::string idURI, regURI, callURI;
	};
	const Case cases[] = {
		{SipTransport::udp, "example.com", "alice", "sip:alice@example.com", "sip:example.com",
			"sip:1001@example.com"},
		{SipTransport::tcp, "example.com", "alice", "sip:alice@example.com", "sip:example.com",
			"sip:1001@example.com;transport=tcp"},
		{SipTransport::tls, "example.com", "alice", "sip:alice@example.com", "sips:example.com",
			"sip:1001@example.com;transport=tls"},
		// Domains are not trimmed in these three URIs.
		{SipTransport::udp, " example.com", "alice", "sip:alice@ example.com", "sip: example.com",
			"sip:1001@ example.com"},
		{SipTransport::udp, "example.com", "+49-30.12345", "sip:+49-30.12345@example.com", "sip:example.com",
			"sip:1001@example.com"},
		// A user part that would change the host or add parameters is escaped.
		{SipTransport::udp, "example.com", "bob@evil.test", "sip:bob%40evil.test@example.com",
			"sip:example.com", "sip:1001@example.com"},
		{SipTransport::tls, "example.com", "a;b?c", "sip:a%3Bb%3Fc@example.com", "sips:example.com",
			"sip:1001@example.com;transport=tls"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.username + " " + c.domain);
		SipAccount a = line(c.transport, SipProxyMode::off, "", c.domain, c.username);
		EXPECT_EQ(a.idURI(), c.idURI);
		EXPECT_EQ(a.regURI(), c.regURI);
		// The dialled target is the same in each row, so a difference in the call URI can come
		// only from the transport or the domain. The account's own username has no part in it.
		EXPECT_EQ(a.callURI("1001"), c.callURI);
	}
}

// The whole target becomes the user part, even if it looks like a URI: "<sip:x>" is escaped as
// text and the account's domain is still appended.
TEST(SipAccount, CallUriEscapesDialTargets)
{
	// A percent sign followed by two hex digits is kept as an escape already made, so "%3C" stays
	// "%3C". Any other percent sign becomes "%25": "100%" gives "100%25" and "%4" gives "%254".
	// Carriage return and line feed turn into "%0D%0A", so a target cannot start a new header
	// line. Non-ASCII text is escaped byte by byte. The row with the NUL passes its length of 3,
	// because a plain literal would end at the NUL. An empty target still yields a URI,
	// "sip:@example.com", so callers must not take a result as proof of a target.
	const std::pair<std::string, std::string> cases[] = {
		{"1001", "sip:1001@example.com"},
		{"+4930123456", "sip:+4930123456@example.com"},
		{"*21*", "sip:*21*@example.com"},
		{"bob.smith", "sip:bob.smith@example.com"},
		{"a_b-c!~'()&=$,/", "sip:a_b-c!~'()&=$,/@example.com"},
		{"bob@evil.test", "sip:bob%40evil.test@example.com"},
		{"bob;transport=udp", "sip:bob%3Btransport=udp@example.com"},
		{"bob?Route=%3Csip:x%3E", "sip:bob%3FRoute=%3Csip%3Ax%3E@example.com"},
		{"bob:secret", "sip:bob%3Asecret@example.com"},
		{"bob\r\nVia: x", "sip:bob%0D%0AVia%3A%20x@example.com"},
		{std::string("a\0b", 3), "sip:a%00b@example.com"},
		{"*21#", "sip:*21%23@example.com"},
		{"<sip:x>", "sip:%3Csip%3Ax%3E@example.com"},
		{"100%", "sip:100%25@example.com"},
		{"%4", "sip:%254@example.com"},
		{"%zz", "sip:%25zz@example.com"},
		{"\xc3\xa9", "sip:%C3%A9@example.com"},
		{"", "sip:@example.com"},
	};
	SipAccount a = line(SipTransport::udp);
	for (const auto &[target, uri] : cases) {
		SCOPED_TRACE(target);
		EXPECT_EQ(a.callURI(target), uri);
	}
}

// The function prepares only the inside of a quoted string and adds no surrounding quotes: "Alice"
// comes back unchanged.
TEST(SipAccount, DisplayNameIsQuotedAsTyped)
{
	// Quotes and backslashes each get a backslash in front. A name ending in a backslash shows
	// why: left alone, it would escape the closing quote. Carriage return and line feed become one
	// space each, so "a\r\nFrom: x" has two spaces and stays on one line. Angle brackets and
	// semicolons have no special meaning inside quotes and are left as they are, as is UTF-8 text.
	const std::pair<std::string, std::string> cases[] = {
		{"Alice", "Alice"},
		{"", ""},
		{"Bob \"B\" Smith", "Bob \\\"B\\\" Smith"},
		{"\"", "\\\""},
		{"C:\\new", "C:\\\\new"},
		{"ends in \\", "ends in \\\\"},
		{"a\r\nFrom: x", "a  From: x"},
		{"<sip:x@y>;tag=1", "<sip:x@y>;tag=1"},
		{"J\xc3\xbcrgen \xf0\x9f\x98\x80", "J\xc3\xbcrgen \xf0\x9f\x98\x80"},
	};
	for (const auto &[name, quoted] : cases)
		EXPECT_EQ(quotedDisplayNameText(name), quoted) << name;
}

// proxyURI() reflects the proxy field whatever the mode is. outboundURI() is what the mode
// selects: nothing for off, the domain for auto_, and the proxy URI for custom. A custom mode with
// a blank proxy field gives nothing and does not fall back to the domain.
TEST(SipAccount, ProxyAndOutboundUris)
{
	struct Case {
		const char *name;
		SipTransport transport;
		SipProxyMode mode;
		std::string proxyHost, domain;
		std::optional<std::string> proxyURI, outboundURI;
	};
	const std::optional<std::string> none;
	// A "sips:" proxy is rewritten to "sip:" with ";transport=tls", which wins over the account's
	// own transport. A transport parameter already in the text wins over both:
	// "sips:p.example.com;transport=tcp" on a UDP account becomes
	// "sip:p.example.com;transport=tcp". Its name is matched in any letter case, so
	// ";Transport=UDP" does not get a second one. A "sip:" scheme keeps the case it was typed in.
	const Case cases[] = {
		{"off mode", SipTransport::udp, SipProxyMode::off, "proxy.example.com", "example.com",
			"sip:proxy.example.com", none},
		{"auto uses the domain", SipTransport::tcp, SipProxyMode::auto_, "", "example.com", none,
			"sip:example.com;transport=tcp"},
		{"auto trims the domain", SipTransport::udp, SipProxyMode::auto_, "", "  example.com \n", none,
			"sip:example.com"},
		{"auto with empty domain", SipTransport::tls, SipProxyMode::auto_, "", "", none, none},
		{"auto with blank domain", SipTransport::tls, SipProxyMode::auto_, "", " \n", none, none},
		{"auto ignores proxy host", SipTransport::tls, SipProxyMode::auto_, "p.example.com", "example.com",
			"sip:p.example.com;transport=tls", "sip:example.com;transport=tls"},
		{"custom bare host on UDP", SipTransport::udp, SipProxyMode::custom, "proxy.example.com", "example.com",
			"sip:proxy.example.com", "sip:proxy.example.com"},
		{"custom host:port on TCP", SipTransport::tcp, SipProxyMode::custom, " proxy.example.com:5070 ",
			"example.com", "sip:proxy.example.com:5070;transport=tcp",
			"sip:proxy.example.com:5070;transport=tcp"},
		{"custom sips on UDP", SipTransport::udp, SipProxyMode::custom, "sips:proxy.example.com", "example.com",
			"sip:proxy.example.com;transport=tls", "sip:proxy.example.com;transport=tls"},
		{"custom SIPS upper case", SipTransport::tcp, SipProxyMode::custom, "SIPS:Proxy.Example.com:5061",
			"example.com", "sip:Proxy.Example.com:5061;transport=tls",
			"sip:Proxy.Example.com:5061;transport=tls"},
		{"custom sips with transport", SipTransport::udp, SipProxyMode::custom,
			"sips:p.example.com;transport=tcp", "example.com", "sip:p.example.com;transport=tcp",
			"sip:p.example.com;transport=tcp"},
		{"custom sip URI kept", SipTransport::tls, SipProxyMode::custom, "Sip:p.example.com;lr", "example.com",
			"Sip:p.example.com;lr;transport=tls", "Sip:p.example.com;lr;transport=tls"},
		{"transport in any case", SipTransport::tls, SipProxyMode::custom, "sip:p.example.com;Transport=UDP",
			"example.com", "sip:p.example.com;Transport=UDP", "sip:p.example.com;Transport=UDP"},
		{"custom blank proxy host", SipTransport::udp, SipProxyMode::custom, " \t", "example.com", none, none},
		{"custom empty proxy host", SipTransport::udp, SipProxyMode::custom, "", "example.com", none, none},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		SipAccount a = line(c.transport, c.mode, c.proxyHost, c.domain);
		EXPECT_EQ(a.proxyURI(), c.proxyURI);
		EXPECT_EQ(a.outboundURI(), c.outboundURI);

		// AccountConfig holds the same four inputs and must build the same two URIs. The username
		// is left unset, since neither URI contains it.
		AccountConfig config;
		config.domain = c.domain;
		config.transport = c.transport;
		config.proxyMode = c.mode;
		config.proxyHost = c.proxyHost;
		EXPECT_EQ(config.proxyURI(), c.proxyURI);
		EXPECT_EQ(config.outboundURI(), c.outboundURI);
	}
}

TEST(SipAccount, Enumerations)
{
	// These numbers are the stored form of the transport in JSON, so changing them would change
	// the meaning of saved accounts. An unknown number gives no value instead of being moved to
	// the nearest known one.
	EXPECT_EQ(sipTransportFromRaw(0), SipTransport::udp);
	EXPECT_EQ(sipTransportFromRaw(1), SipTransport::tcp);
	EXPECT_EQ(sipTransportFromRaw(2), SipTransport::tls);
	EXPECT_EQ(sipTransportFromRaw(3), std::nullopt);
	EXPECT_EQ(sipTransportFromRaw(-1), std::nullopt);
	EXPECT_EQ(label(SipTransport::tls), "TLS");
	for (SipTransport t : kAllSipTransports)
		EXPECT_FALSE(requiresSRTPByDefault(t));

	EXPECT_EQ(kSipProxyModes.cases(), (std::vector{SipProxyMode::off, SipProxyMode::auto_, SipProxyMode::custom}));
	// Raw values are the stored form and match in exact case, while labels are display text. The
	// two differ even for the same mode, "auto" against "Auto (SRV)", so a label cannot be read
	// back as a raw value.
	EXPECT_EQ(sipProxyModeFromRaw("auto"), SipProxyMode::auto_);
	EXPECT_EQ(sipProxyModeFromRaw("Auto"), std::nullopt);
	EXPECT_EQ(rawValue(SipProxyMode::custom), "custom");
	EXPECT_EQ(label(SipProxyMode::auto_), "Auto (SRV)");
	EXPECT_EQ(label(SipProxyMode::off), "Off");
	EXPECT_EQ(label(SipProxyMode::custom), "Custom");
}

// Each change touches one field, so a field left out of the comparison makes its own entry fail. A
// field added to SipAccount needs an entry here, because nothing else in this test would notice
// it.
TEST(SipAccount, EqualityCoversEveryField)
{
	const SipAccount base = line(SipTransport::udp);
	// Each new value has to differ from the base, or the entry proves nothing. Setting the display
	// name to an empty text must count as a change from an absent one. The swap keeps the same
	// codecs in another order and must also count, because order is part of the list's value.
	std::vector<std::function<void(SipAccount &)>> changes = {
		[](SipAccount &a) { a.id = "other"; },
		[](SipAccount &a) { a.enabled = false; },
		[](SipAccount &a) { a.name = "x"; },
		[](SipAccount &a) { a.outgoingDisplayName = ""; },
		[](SipAccount &a) { a.domain = "x"; },
		[](SipAccount &a) { a.proxyMode = SipProxyMode::custom; },
		[](SipAccount &a) { a.proxyHost = "x"; },
		[](SipAccount &a) { a.username = "x"; },
		[](SipAccount &a) { a.password = "x"; },
		[](SipAccount &a) { a.transport = SipTransport::tcp; },
		[](SipAccount &a) { a.requireSRTP = true; },
		[](SipAccount &a) { a.autoRejectIncoming = true; },
		[](SipAccount &a) { a.codecOverrideEnabled = true; },
		[](SipAccount &a) { a.codecPrefs.back().priority = 1; },
		[](SipAccount &a) { std::swap(a.codecPrefs[0], a.codecPrefs[1]); },
		[](SipAccount &a) { a.tlsCertificateFingerprint = "AB"; },
	};
	for (std::size_t i = 0; i < changes.size(); ++i) {
		SCOPED_TRACE(i);
		// Each change starts from a fresh copy. On a shared one, the first difference would remain
		// and hide a later field that is not compared.
		SipAccount changed = base;
		changes[i](changed);
		EXPECT_NE(changed, base);
	}
}

// Most optional values here differ from the defaults, so a key that is ignored on reading shows
// up. The certificate fingerprint is left out on purpose: the round trip relies on toJson() not
// writing an empty one.
const char *kFullLine = R"({"id":"l1","enabled":false,"name":"Work","outgoingDisplayName":"Alice",
	"domain":"example.com","proxyMode":"off","proxyHost":"p.example.com","username":"alice",
	"password":"pw","transport":1,"requireSRTP":true,"autoRejectIncoming":true,
	"codecOverrideEnabled":true,"codecPrefs":[{"id":"PCMA/8000/1","displayName":"PCMA","priority":7,
	"enabled":false,"clockRate":8000,"channels":1,"maxBitrate":64000,"cbr":true}]})";

TEST(SipAccount, JsonRoundTrip)
{
	SipAccount a = SipAccount::fromJson(json::parse(kFullLine));
	EXPECT_EQ(a.id, "l1");
	EXPECT_FALSE(a.enabled);
	EXPECT_EQ(a.outgoingDisplayName, "Alice");
	EXPECT_EQ(a.proxyMode, SipProxyMode::off);
	EXPECT_EQ(a.transport, SipTransport::tcp);
	EXPECT_TRUE(a.requireSRTP);
	EXPECT_TRUE(a.autoRejectIncoming);
	EXPECT_TRUE(a.codecOverrideEnabled);
	ASSERT_EQ(a.codecPrefs.size(), 1u);
	EXPECT_EQ(a.codecPrefs[0], CodecProfile("PCMA/8000/1", "PCMA", 7, false, 8000, 1, 64000, true));
	// Both sides are compared as JSON values, so the line breaks in the literal do not matter, but
	// an extra or missing key does.
	EXPECT_EQ(a.toJson(), json::parse(kFullLine));
	EXPECT_EQ(SipAccount::fromJson(a.toJson()), a);

	// An absent display name must leave out its key altogether. Reading the result back then has
	// to give an absent name again, not an empty one.
	a.outgoingDisplayName.reset();
	Json written = a.toJson();
	EXPECT_FALSE(written.contains("outgoingDisplayName"));
	EXPECT_EQ(SipAccount::fromJson(written), a);

	// A pinned certificate travels; none writes no key.
	EXPECT_FALSE(written.contains("tlsCertificateFingerprint"));
	a.tlsCertificateFingerprint = "AB:CD";
	written = a.toJson();
	EXPECT_EQ(written["tlsCertificateFingerprint"], "AB:CD");
	EXPECT_EQ(SipAccount::fromJson(written), a);
}

TEST(SipAccount, JsonDecodingFillsStatedDefaults)
{
	// Holds the eight required keys and an unknown one, which must be ignored. With no "proxyMode"
	// key, the mode is derived from the proxy host: a host that is not blank means custom, and
	// otherwise the mode is auto_.
	const char *minimal = R"({"id":"l2","name":"Home","domain":"example.com","proxyHost":"%s",
		"username":"bob","password":"","transport":2,"requireSRTP":false,"unknownKey":[1,2]})";
	struct Case {
		const char *proxyHost;
		SipProxyMode mode;
	};
	// The doubled backslashes put the JSON escapes \n and \t into the text, and the JSON parser
	// turns them into white space. Raw control characters inside a JSON string would be a parse
	// error.
	const Case cases[] = {
		{"", SipProxyMode::auto_},
		{" \\n\\t", SipProxyMode::auto_},
		{"proxy.example.com", SipProxyMode::custom},
		{" proxy.example.com ", SipProxyMode::custom},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.proxyHost);
		// The output is cut at the size of this buffer, so a much longer template needs a larger
		// one, or the cut text would no longer parse.
		char text[512];
		std::snprintf(text, sizeof text, minimal, c.proxyHost);
		SipAccount a = SipAccount::fromJson(json::parse(text));
		EXPECT_TRUE(a.enabled);
		EXPECT_FALSE(a.outgoingDisplayName);
		EXPECT_EQ(a.proxyMode, c.mode);
		EXPECT_FALSE(a.autoRejectIncoming);
		EXPECT_FALSE(a.codecOverrideEnabled);
		EXPECT_EQ(a.codecPrefs, CodecProfile::defaults());
		EXPECT_EQ(a.proxyHost, json::parse(text)["proxyHost"].get<std::string>()); // stored untrimmed

		Json again = a.toJson();
		// The derived mode is written out, so the next read takes it from its key and no longer
		// depends on the proxy host.
		EXPECT_EQ(again["proxyMode"], std::string(rawValue(c.mode)));
		EXPECT_EQ(again["codecPrefs"], CodecProfile::listToJson(CodecProfile::defaults()));
		EXPECT_EQ(again["enabled"], true);
	}

	// Null optional keys read as missing.
	Json nulls = json::parse(kFullLine);
	for (const char *key : {"enabled", "outgoingDisplayName", "proxyMode", "autoRejectIncoming",
		     "codecOverrideEnabled", "codecPrefs", "tlsCertificateFingerprint"})
		nulls[key] = nullptr;
	SipAccount a = SipAccount::fromJson(nulls);
	EXPECT_TRUE(a.enabled);
	// The source text says "off", but a null counts as missing, so the mode is derived from
	// "p.example.com" and becomes custom.
	EXPECT_EQ(a.proxyMode, SipProxyMode::custom);
	EXPECT_EQ(a.codecPrefs, CodecProfile::defaults());
	EXPECT_EQ(a.tlsCertificateFingerprint, "");
}

TEST(SipAccount, JsonDecodingFailures)
{
	struct Case {
		const char *key;
		Json value; // discarded value: remove the key
	};
	// Null is a tested value of its own, so a discarded value serves as the sign for taking the
	// key away.
	const Json remove(Json::value_t::discarded);
	// Required keys fail when missing or null. Optional keys may be missing or null, but a value
	// of the wrong type fails instead of falling back to the default, and numbers do not pass for
	// booleans. The largest transport value, 2^64 - 1, would turn into -1 if it were narrowed to a
	// signed type, so the range has to be judged on the unsigned number.
	const Case cases[] = {
		{"id", remove},
		{"name", remove},
		{"domain", remove},
		{"proxyHost", remove},
		{"username", remove},
		{"password", remove},
		{"transport", remove},
		{"requireSRTP", remove},
		{"id", nullptr},
		{"password", nullptr},
		{"transport", nullptr},
		{"transport", 3},
		{"transport", -1},
		{"transport", "1"},
		{"transport", 1.5},
		{"transport", 18446744073709551615ULL},
		{"proxyMode", "Auto"},
		{"proxyMode", "srv"},
		{"proxyMode", 1},
		{"enabled", "yes"},
		{"autoRejectIncoming", 0},
		{"codecOverrideEnabled", "true"},
		{"outgoingDisplayName", 5},
		{"codecPrefs", Json::object()},
		{"codecPrefs", json::parse(R"([{"id":"x"}])")},
		{"codecPrefs", json::parse(R"([{"id":"opus/48000/1","displayName":"O","priority":300,"enabled":true,
			"clockRate":48000,"channels":1,"maxBitrate":1,"cbr":false}])")},
		{"requireSRTP", 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.key) + "=" + c.value.dump());
		// Each row begins with the complete valid text, so the one changed key is the only
		// possible cause of the exception.
		Json j = json::parse(kFullLine);
		if (c.value.is_discarded())
			j.erase(c.key);
		else
			j[c.key] = c.value;
		EXPECT_THROW(SipAccount::fromJson(j), JsonDecodeError);
	}
	EXPECT_THROW(SipAccount::fromJson(Json("text")), JsonDecodeError);
}

TEST(AccountConfig, InitialValuesAndLegacyLine)
{
	AccountConfig c;
	EXPECT_EQ(c.proxyMode, SipProxyMode::auto_);
	EXPECT_EQ(c.transport, SipTransport::tls);
	// Compared with the SipStackSettings default instead of a literal, so that the two starting
	// values cannot drift apart.
	EXPECT_EQ(c.stunServer, SipStackSettings().stunServer);
	EXPECT_TRUE(c.autoHangEnabled);
	EXPECT_EQ(c.autoHangSeconds, 35);
	EXPECT_EQ(c.captureDevice, -1);
	EXPECT_EQ(c.playbackDevice, -2);
	EXPECT_EQ(c.codecPrefs, CodecProfile::defaults());

	c.domain = "example.com";
	c.username = "carol";
	c.password = "pw";
	c.proxyMode = SipProxyMode::custom;
	c.proxyHost = "p.example.com";
	c.transport = SipTransport::tcp;
	c.requireSRTP = true;
	c.allowSelfSigned = true;
	// Shortens the list so that it differs from the defaults; otherwise the comparison at the end
	// could pass without the list being carried over.
	c.codecPrefs.pop_back();
	EXPECT_EQ(c.idURI(), "sip:carol@example.com");
	EXPECT_EQ(c.regURI(), "sip:example.com");
	EXPECT_EQ(c.callURI("a@b"), "sip:a%40b@example.com;transport=tcp");

	// The expected account starts from the defaults and names each field that should differ, so
	// anything else the conversion changes fails the comparison. The codec override is switched on
	// so that the config's own list counts, and allowSelfSigned leaves no trace in the account.
	SipAccount expected = SipAccount::defaultSingleAccount();
	expected.id = "legacy";
	expected.domain = "example.com";
	expected.username = "carol";
	expected.password = "pw";
	expected.proxyMode = SipProxyMode::custom;
	expected.proxyHost = "p.example.com";
	expected.transport = SipTransport::tcp;
	expected.requireSRTP = true;
	expected.codecOverrideEnabled = true;
	expected.codecPrefs = c.codecPrefs;
	EXPECT_EQ(c.legacySipAccount(), expected);
}

// Unlike SipAccount, this type fills in nothing while decoding: a missing key throws, even one
// such as "proxyMode" that SipAccount can derive.
TEST(AccountConfig, JsonIsStrict)
{
	AccountConfig c;
	c.username = "dave";
	c.captureDevice = 3;
	const Json full = c.toJson();
	// The count makes a new or dropped key fail here at once. The loop below goes over the written
	// keys, so it covers a new key by itself.
	EXPECT_EQ(full.size(), 14u);
	EXPECT_EQ(AccountConfig::fromJson(full), c);
	EXPECT_EQ(full["transport"], 2);
	EXPECT_EQ(full["proxyMode"], "auto");
	EXPECT_EQ(full["playbackDevice"], -2);

	for (const auto &[key, value] : full.items()) {
		SCOPED_TRACE(key);
		Json partial = full;
		partial.erase(key);
		EXPECT_THROW(AccountConfig::fromJson(partial), JsonDecodeError);
	}
	// Nulls fail here as well. The last number is 2^63, one more than a signed 64-bit integer can
	// hold, and must be refused instead of wrapping to a negative value.
	const std::pair<const char *, Json> bad[] = {
		{"transport", 7},
		{"proxyMode", "AUTO"},
		{"autoHangSeconds", "35"},
		{"captureDevice", 1.25},
		{"allowSelfSigned", nullptr},
		{"codecPrefs", nullptr},
		{"autoHangSeconds", 9223372036854775808ULL},
	};
	for (const auto &[key, value] : bad) {
		SCOPED_TRACE(std::string(key) + "=" + value.dump());
		Json j = full;
		j[key] = value;
		EXPECT_THROW(AccountConfig::fromJson(j), JsonDecodeError);
	}
}

// A stored "true" counts only if it was saved under a recent enough policy version: 2 or later for
// SRTP, 1 or later for self-signed certificates. So true with version 1 gives no SRTP requirement
// but does allow self-signed certificates. A stored false stays false, and the transport makes no
// difference.
TEST(PersistedPolicies, Gates)
{
	for (SipTransport t : kAllSipTransports) {
		EXPECT_FALSE(PersistedMediaSecurityPolicy::requireSRTP(true, t, 1));
		EXPECT_FALSE(PersistedMediaSecurityPolicy::requireSRTP(true, t, 0));
		EXPECT_TRUE(PersistedMediaSecurityPolicy::requireSRTP(true, t, 2));
		EXPECT_TRUE(PersistedMediaSecurityPolicy::requireSRTP(true, t, 3));
		EXPECT_FALSE(PersistedMediaSecurityPolicy::requireSRTP(false, t, 2));
	}
	EXPECT_EQ(PersistedMediaSecurityPolicy::currentPolicyVersion, 2);
	EXPECT_EQ(PersistedTLSVerificationPolicy::currentPolicyVersion, 1);
	// The first value is optional because the setting may never have been stored. That reads as
	// false under each version, even 5, so certificates are checked unless someone chose
	// otherwise.
	const std::tuple<std::optional<bool>, std::int64_t, bool> cases[] = {
		{std::nullopt, 0, false},
		{std::nullopt, 1, false},
		{std::nullopt, 5, false},
		{true, 0, false},
		{true, -1, false},
		{true, 1, true},
		{true, 2, true},
		{false, 1, false},
	};
	for (const auto &[stored, version, expected] : cases)
		EXPECT_EQ(PersistedTLSVerificationPolicy::allowSelfSigned(stored, version), expected);
}

} // namespace
} // namespace rovuzo
