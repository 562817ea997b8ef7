/*
 * Builds the SIP URIs for an account, checks its domain and proxy text, and converts accounts to
 * and from JSON. SipAccount and AccountConfig share the URI helpers in the unnamed namespace, so
 * both give the same URIs for the same fields. The port and domain checks feed
 * isConfiguredForRegistration, while the URI builders do not run them, so callers should check
 * first. Decoding applies defaults for some SipAccount keys but requires each AccountConfig key.
 * The policies at the end decide whether a stored security flag still counts, based on the version
 * it was saved under.
 */
#include <rovuzo/core/engine/sip_account.h>

#include "support/utf8_text.h"

namespace rovuzo {
namespace {

std::string asciiLower(std::string_view s)
{
	std::string out(s);
	// Changes ASCII letters only, whatever the locale, and keeps the length, so offsets found in
	// the lowered text also fit the original.
	for (char &c : out)
		if (c >= 'A' && c <= 'Z')
			c = static_cast<char>(c - 'A' + 'a');
	return out;
}

std::string_view transportSuffix(SipTransport transport)
{
	switch (transport) {
	case SipTransport::udp:
		return "";
	case SipTransport::tcp:
		return ";transport=tcp";
	case SipTransport::tls:
		return ";transport=tls";
	}
	return "";
}

bool isHex(char c)
{
	return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Proxy text (non-empty, trimmed) to a SIP URI.
std::string proxyURIFor(std::string_view proxy, SipTransport transport)
{
	const std::string lower = asciiLower(proxy);
	// Searched in the lowered copy, so a transport parameter in any letter case counts and no
	// second one is added.
	const bool hasTransport = lower.find(";transport=") != std::string::npos;
	std::string uri;
	if (lower.starts_with("sips:")) {
		// The secure scheme is rewritten as a transport parameter: "sips:host" becomes
		// "sip:host;transport=tls". TLS applies here even if the account's transport is another
		// one, unless the text names its own transport.
		uri = "sip:";
		uri += proxy.substr(5);
		if (!hasTransport)
			uri += ";transport=tls";
		return uri;
	}
	// The scheme is added only when missing, so "host" with TCP becomes "sip:host;transport=tcp".
	// UDP adds no parameter.
	if (!lower.starts_with("sip:"))
		uri = "sip:";
	uri += proxy;
	if (!hasTransport)
		uri += transportSuffix(transport);
	return uri;
}

std::string idURIFor(const std::string &username, const std::string &domain)
{
	return "sip:" + escapeSipUserPart(username) + "@" + domain;
}

std::string regURIFor(const std::string &domain, SipTransport transport)
{
	// With TLS the registrar URI uses the sips scheme, whereas proxy and call URIs carry
	// ";transport=tls" instead.
	return (transport == SipTransport::tls ? "sips:" : "sip:") + domain;
}

std::optional<std::string> proxyURIOf(const std::string &proxyHost, SipTransport transport)
{
	std::string_view proxy = utf8::trimSpace(proxyHost);
	// Blank proxy text means no proxy, which also lets custom mode end up without an outbound URI.
	if (proxy.empty())
		return std::nullopt;
	return proxyURIFor(proxy, transport);
}

std::optional<std::string> outboundURIFor(
	SipProxyMode mode, const std::string &domain, const std::string &proxyHost, SipTransport transport)
{
	switch (mode) {
	case SipProxyMode::off:
		return std::nullopt;
	case SipProxyMode::auto_: {
		// Auto mode routes through the account's own domain and ignores any proxy host that is
		// still filled in.
		std::string_view host = utf8::trimSpace(domain);
		if (host.empty())
			return std::nullopt;
		std::string uri = "sip:";
		uri += host;
		uri += transportSuffix(transport);
		return uri;
	}
	case SipProxyMode::custom:
		return proxyURIOf(proxyHost, transport);
	}
	return std::nullopt;
}

std::string callURIFor(std::string_view target, const std::string &domain, SipTransport transport)
{
	std::string uri = "sip:" + escapeSipUserPart(target) + "@" + domain;
	uri += transportSuffix(transport);
	return uri;
}

SipTransport requireTransport(const Json &j)
{
	auto raw = json::require<std::int64_t>(j, "transport");
	// An unknown number fails the decode instead of falling back to a transport the user did not
	// choose.
	auto transport = sipTransportFromRaw(raw);
	if (!transport)
		throw JsonDecodeError("\"transport\": unknown value " + std::to_string(raw));
	return *transport;
}

std::vector<CodecProfile> requireCodecPrefs(const Json &j)
{
	return json::requireArray(
		j, "codecPrefs", [](const Json &element, std::string_view) { return CodecProfile::fromJson(element); });
}

} // namespace

std::optional<SipTransport> sipTransportFromRaw(std::int64_t raw)
{
	// These numbers are the stored form of the transport, so they must stay in step with rawValue
	// or saved accounts would load with another transport.
	switch (raw) {
	case 0:
		return SipTransport::udp;
	case 1:
		return SipTransport::tcp;
	case 2:
		return SipTransport::tls;
	default:
		return std::nullopt;
	}
}

std::string_view label(SipTransport t)
{
	switch (t) {
	case SipTransport::udp:
		return "UDP";
	case SipTransport::tcp:
		return "TCP";
	case SipTransport::tls:
		return "TLS";
	}
	return "";
}

bool requiresSRTPByDefault(SipTransport)
{
	// The same answer for each transport: SRTP is off until it is switched on explicitly.
	return false;
}

std::string_view label(SipProxyMode mode)
{
	switch (mode) {
	case SipProxyMode::off:
		return "Off";
	case SipProxyMode::auto_:
		return "Auto (SRV)";
	case SipProxyMode::custom:
		return "Custom";
	}
	return "";
}

std::string escapeSipUserPart(std::string_view text)
{
	static constexpr char hex[] = "0123456789ABCDEF";
	// Other characters are escaped, among them '@', which would otherwise end the user part early,
	// and ';' and '?', which become "%3B" and "%3F".
	static constexpr std::string_view kept = "-_.!~*'()&=+$,/";
	std::string out;
	out.reserve(text.size());
	for (std::size_t i = 0; i < text.size(); ++i) {
		const char c = text[i];
		const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
		if (alnum || kept.find(c) != std::string_view::npos) {
			// An existing escape is copied whole so that it is not escaped twice: "a%20b" stays as
			// it is, while the lone percent sign in "50%" becomes "%25".
			out += c;
		} else if (c == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
			out += text.substr(i, 3);
			i += 2;
		} else {
			// Where char is signed, a byte from 0x80 up would be negative and index outside the
			// hex table. As unsigned, 0xC3 gives "%C3", so UTF-8 text is escaped byte by byte.
			const auto b = static_cast<unsigned char>(c);
			out += '%';
			out += hex[b >> 4];
			out += hex[b & 0x0F];
		}
	}
	return out;
}

std::string quotedDisplayNameText(std::string_view name)
{
	std::string out;
	out.reserve(name.size());
	for (char c : name) {
		// An unescaped quote would close the quoted string early. Line breaks turn into blanks
		// because a raw one would end the header line. The surrounding quotes are not added here.
		if (c == '"' || c == '\\')
			out += '\\';
		out += c == '\r' || c == '\n' ? ' ' : c;
	}
	return out;
}

bool sipPortTextIsValid(std::string_view text)
{
	std::string_view s = utf8::trimSpace(text);
	if (s.starts_with('<'))
		s.remove_prefix(1);
	// The scheme has to go first, or the colon in "sip:host" would be taken for the one before a
	// port. substr clamps, so text shorter than five characters is fine.
	const std::string scheme = asciiLower(s.substr(0, 5));
	if (scheme.starts_with("sips:"))
		s.remove_prefix(5);
	else if (scheme.starts_with("sip:"))
		s.remove_prefix(4);
	const auto end = s.find_first_of(";?>/ \t\r\n");
	// What follows the host-port: parameters or nothing, else a blank or a
	// path, which leaves a colon before it without its port.
	const bool ended =
		end == std::string_view::npos || std::string_view(";?>").find(s[end]) != std::string_view::npos;
	s = s.substr(0, end);
	// Drops the user part, since a colon in "user:word@host" does not introduce a port.
	if (auto at = s.find('@'); at != std::string_view::npos)
		s.remove_prefix(at + 1);

	std::string_view port;
	if (s.starts_with('[')) {
		// Colons inside the brackets belong to the IPv6 address; only one right after the closing
		// bracket starts a port, as in "[::1]:5060". Without it there is no port to judge.
		const auto close = s.find(']');
		if (close == std::string_view::npos || close + 1 == s.size() || s[close + 1] != ':')
			return true;
		port = s.substr(close + 2);
	} else {
		const auto colon = s.find(':');
		// None, or several: a bare IPv6 literal, which has no port.
		if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos)
			return true;
		port = s.substr(colon + 1);
	}
	// A colon with nothing after it: no port, as the URI parser reads it.
	if (port.empty())
		return ended;
	std::uint32_t value = 0;
	for (char c : port) {
		if (c < '0' || c > '9')
			return false;
		// The limit is tested after each digit, so value never exceeds 65535 before the next
		// multiplication and 32 bits suffice however long the text is. Leading zeros are accepted.
		value = value * 10 + static_cast<std::uint32_t>(c - '0');
		if (value > 65535)
			return false;
	}
	// Port 0 is refused, so the accepted range is 1 to 65535.
	return value >= 1;
}

bool sipDomainTextIsUsable(std::string_view domain)
{
	const std::string_view s = utf8::trimSpace(domain);
	// Blanks around the domain are tolerated, but one inside it is not, nor are characters that
	// delimit a URI or start its parameters. Empty text passes here; isConfiguredForRegistration
	// tests for that itself.
	for (std::size_t i = 0; i < s.size(); ++i)
		if (utf8::spaceLengthAt(s, i) != 0 || std::string_view("<>\";?").find(s[i]) != std::string_view::npos)
			return false;
	return true;
}

// SipAccount

SipAccount SipAccount::defaultSingleAccount()
{
	SipAccount a;
	a.id = "default";
	a.enabled = true;
	a.name = "Account";
	a.proxyMode = SipProxyMode::auto_;
	a.transport = SipTransport::tls;
	a.requireSRTP = false;
	a.autoRejectIncoming = false;
	a.codecOverrideEnabled = false;
	a.codecPrefs = CodecProfile::defaults();
	return a;
}

bool SipAccount::isConfiguredForRegistration() const
{
	if (!enabled)
		return false;
	// The password is not part of this check, so an account without one still counts as
	// configured.
	return !utf8::trimSpace(domain).empty() && !utf8::trimSpace(username).empty() && domainIsUsable() &&
	       domainPortIsValid() && proxyPortIsValid();
}

bool SipAccount::domainIsUsable() const
{
	return sipDomainTextIsUsable(domain);
}

bool SipAccount::domainPortIsValid() const
{
	return sipPortTextIsValid(domain);
}

bool SipAccount::proxyPortIsValid() const
{
	// The proxy host is used only in custom mode, so leftover text there cannot block registration
	// in the other modes.
	return proxyMode != SipProxyMode::custom || sipPortTextIsValid(proxyHost);
}

std::string SipAccount::idURI() const
{
	return idURIFor(username, domain);
}
std::string SipAccount::regURI() const
{
	return regURIFor(domain, transport);
}
std::optional<std::string> SipAccount::proxyURI() const
{
	return proxyURIOf(proxyHost, transport);
}
std::optional<std::string> SipAccount::outboundURI() const
{
	return outboundURIFor(proxyMode, domain, proxyHost, transport);
}
std::string SipAccount::callURI(std::string_view target) const
{
	return callURIFor(target, domain, transport);
}

Json SipAccount::toJson() const
{
	Json j = Json::object();
	j["id"] = id;
	j["enabled"] = enabled;
	j["name"] = name;
	json::putOptional(j, "outgoingDisplayName", outgoingDisplayName);
	j["domain"] = domain;
	json::putEnum(j, "proxyMode", proxyMode, kSipProxyModes);
	j["proxyHost"] = proxyHost;
	j["username"] = username;
	j["password"] = password;
	j["transport"] = rawValue(transport);
	j["requireSRTP"] = requireSRTP;
	j["autoRejectIncoming"] = autoRejectIncoming;
	j["codecOverrideEnabled"] = codecOverrideEnabled;
	j["codecPrefs"] = CodecProfile::listToJson(codecPrefs);
	// Left out when empty; fromJson reads a missing key as empty, so the round trip still holds.
	if (!tlsCertificateFingerprint.empty())
		j["tlsCertificateFingerprint"] = tlsCertificateFingerprint;
	return j;
}

SipAccount SipAccount::fromJson(const Json &j)
{
	SipAccount a;
	a.id = json::require<std::string>(j, "id");
	a.enabled = json::optional<bool>(j, "enabled").value_or(true);
	a.name = json::require<std::string>(j, "name");
	a.outgoingDisplayName = json::optional<std::string>(j, "outgoingDisplayName");
	a.domain = json::require<std::string>(j, "domain");
	a.proxyHost = json::require<std::string>(j, "proxyHost");
	// Without a stored mode it is derived from the proxy host: blank text gives auto, anything
	// else custom.
	if (auto mode = json::optionalEnum(j, "proxyMode", kSipProxyModes))
		a.proxyMode = *mode;
	else
		a.proxyMode = utf8::trimSpace(a.proxyHost).empty() ? SipProxyMode::auto_ : SipProxyMode::custom;
	a.username = json::require<std::string>(j, "username");
	a.password = json::require<std::string>(j, "password");
	a.transport = requireTransport(j);
	a.requireSRTP = json::require<bool>(j, "requireSRTP");
	a.autoRejectIncoming = json::optional<bool>(j, "autoRejectIncoming").value_or(false);
	a.codecOverrideEnabled = json::optional<bool>(j, "codecOverrideEnabled").value_or(false);
	const Json *prefs = json::find(j, "codecPrefs");
	// A missing or null list gets the defaults, but an empty array is decoded as a list and does
	// not.
	if (prefs && !prefs->is_null())
		a.codecPrefs = requireCodecPrefs(j);
	else
		a.codecPrefs = CodecProfile::defaults();
	a.tlsCertificateFingerprint = json::optional<std::string>(j, "tlsCertificateFingerprint").value_or("");
	return a;
}

// AccountConfig

std::string AccountConfig::idURI() const
{
	return idURIFor(username, domain);
}
std::string AccountConfig::regURI() const
{
	return regURIFor(domain, transport);
}
std::optional<std::string> AccountConfig::proxyURI() const
{
	return proxyURIOf(proxyHost, transport);
}
std::optional<std::string> AccountConfig::outboundURI() const
{
	return outboundURIFor(proxyMode, domain, proxyHost, transport);
}
std::string AccountConfig::callURI(std::string_view target) const
{
	return callURIFor(target, domain, transport);
}

SipAccount AccountConfig::legacySipAccount() const
{
	SipAccount a;
	a.id = "legacy";
	a.enabled = true;
	a.name = "Account";
	a.outgoingDisplayName = std::nullopt;
	a.domain = domain;
	a.proxyMode = proxyMode;
	a.proxyHost = proxyHost;
	a.username = username;
	a.password = password;
	a.transport = transport;
	a.requireSRTP = requireSRTP;
	a.autoRejectIncoming = false;
	// Turned on so that the copied codec list is marked as the account's own. The STUN server,
	// auto-hang, audio device and self-signed settings have no place in SipAccount and are not
	// carried over.
	a.codecOverrideEnabled = true;
	a.codecPrefs = codecPrefs;
	return a;
}

Json AccountConfig::toJson() const
{
	Json j = Json::object();
	j["domain"] = domain;
	json::putEnum(j, "proxyMode", proxyMode, kSipProxyModes);
	j["proxyHost"] = proxyHost;
	j["username"] = username;
	j["password"] = password;
	j["transport"] = rawValue(transport);
	j["requireSRTP"] = requireSRTP;
	j["allowSelfSigned"] = allowSelfSigned;
	j["stunServer"] = stunServer;
	j["autoHangEnabled"] = autoHangEnabled;
	j["autoHangSeconds"] = autoHangSeconds;
	j["captureDevice"] = captureDevice;
	j["playbackDevice"] = playbackDevice;
	j["codecPrefs"] = CodecProfile::listToJson(codecPrefs);
	return j;
}

AccountConfig AccountConfig::fromJson(const Json &j)
{
	AccountConfig c;
	c.domain = json::require<std::string>(j, "domain");
	// Required here, while SipAccount derives a missing mode. A new key read with require would
	// make configs saved without it fail to load.
	c.proxyMode = json::requireEnum(j, "proxyMode", kSipProxyModes);
	c.proxyHost = json::require<std::string>(j, "proxyHost");
	c.username = json::require<std::string>(j, "username");
	c.password = json::require<std::string>(j, "password");
	c.transport = requireTransport(j);
	c.requireSRTP = json::require<bool>(j, "requireSRTP");
	c.allowSelfSigned = json::require<bool>(j, "allowSelfSigned");
	c.stunServer = json::require<std::string>(j, "stunServer");
	c.autoHangEnabled = json::require<bool>(j, "autoHangEnabled");
	c.autoHangSeconds = json::require<std::int64_t>(j, "autoHangSeconds");
	c.captureDevice = json::require<std::int64_t>(j, "captureDevice");
	c.playbackDevice = json::require<std::int64_t>(j, "playbackDevice");
	c.codecPrefs = requireCodecPrefs(j);
	return c;
}

// Stored-flag policies

bool PersistedMediaSecurityPolicy::requireSRTP(bool stored, SipTransport transport, std::int64_t policyVersion)
{
	// A flag saved under an older policy version is dropped in favour of the default, so a stored
	// true from such a version comes back as false.
	if (policyVersion >= currentPolicyVersion)
		return stored;
	return requiresSRTPByDefault(transport);
}

bool PersistedTLSVerificationPolicy::allowSelfSigned(std::optional<bool> stored, std::int64_t policyVersion)
{
	// Self-signed certificates are allowed only by a true saved under the current policy version
	// or later; a missing flag or an older version gives false.
	return stored.value_or(false) && policyVersion >= currentPolicyVersion;
}

} // namespace rovuzo
