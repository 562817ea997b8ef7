// SIP lines and the URIs built from them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <rovuzo/core/engine/stack_settings.h>

namespace rovuzo {

// SIP transport of a line; the raw values are integers.
enum class SipTransport : int { udp = 0, tcp = 1, tls = 2 };

inline constexpr std::array<SipTransport, 3> kAllSipTransports{SipTransport::udp, SipTransport::tcp, SipTransport::tls};
constexpr int rawValue(SipTransport t)
{
	return static_cast<int>(t);
}
std::optional<SipTransport> sipTransportFromRaw(std::int64_t raw);
std::string_view label(SipTransport t); // "UDP", "TCP", "TLS"
bool requiresSRTPByDefault(SipTransport t);

// How a line reaches its outbound proxy ("auto" is a keyword, hence auto_).
enum class SipProxyMode { off, auto_, custom };

inline constexpr EnumCase<SipProxyMode> kSipProxyModeCases[] = {
	{SipProxyMode::off, "off"}, {SipProxyMode::auto_, "auto"}, {SipProxyMode::custom, "custom"}};
inline constexpr EnumTable<SipProxyMode> kSipProxyModes{kSipProxyModeCases};
inline std::string_view rawValue(SipProxyMode mode)
{
	return kSipProxyModes.raw(mode);
}
// Exact, case-sensitive.
inline std::optional<SipProxyMode> sipProxyModeFromRaw(std::string_view raw)
{
	return kSipProxyModes.fromRaw(raw);
}
std::string_view label(SipProxyMode mode); // "Off", "Auto (SRV)", "Custom"

// Percent-escapes a text for the user part of a SIP URI. Letters, digits and
// - _ . ! ~ * ' ( ) & = + $ , / stay as they are, as do existing %XX escapes;
// everything else (";", "?", "@", ":", "#", spaces, control characters,
// non-ASCII bytes) becomes %XX, so the text can neither add parameters or
// headers nor change the host.
std::string escapeSipUserPart(std::string_view text);

// A display name as it goes between the double quotes of a From header:
// each '"' and '\' gets a backslash, so a name such as Bob "B" is sent as
// typed and cannot end the quotes; CR and LF, which no escape carries
// there, become spaces.
std::string quotedDisplayNameText(std::string_view name);

// Whether the port written in a line's Domain or proxy text is usable: true
// when the text gives no port (a colon with nothing after it gives none, as
// the URI parser reads it), false when it gives one that is not a decimal
// 1 to 65535 (":70000", ":0", ":abc"). Takes
// host, host:port, [IPv6]:port, user@host:port, a bare IPv6 literal (its
// colons give no port) or a SIP URI ("sip:host:port;transport=tcp",
// "<sips:host:port>"), whose host-port ends at ';', '?', '>', '/' or a blank.
bool sipPortTextIsValid(std::string_view hostPortOrURI);

// Whether a line's Domain text can stand as the host of its SIP address:
// once trimmed, it holds no blank or line break and none of '<', '>', '"',
// ';' and '?', which end or break the address the stack reads. A blank text
// passes (a missing domain is told apart).
bool sipDomainTextIsUsable(std::string_view domain);

// One SIP line. Equal when all fifteen fields are equal.
struct SipAccount {
	std::string id;
	bool enabled = true;
	std::string name;
	std::optional<std::string> outgoingDisplayName;
	std::string domain;
	SipProxyMode proxyMode = SipProxyMode::auto_;
	std::string proxyHost; // host, host:port, or a SIP URI with parameters
	std::string username;
	std::string password;
	SipTransport transport = SipTransport::tls;
	bool requireSRTP = false;
	bool autoRejectIncoming = false;
	bool codecOverrideEnabled = false;
	std::vector<CodecProfile> codecPrefs = CodecProfile::defaults();
	// SHA-256 fingerprint of the TLS certificate the line's servers must
	// present ("AB:CD:..." or 64 hex digits); empty: none. Lets a line use a
	// self-signed server without turning verification off.
	std::string tlsCertificateFingerprint;

	bool operator==(const SipAccount &) const = default;

	// id "default", enabled, name "Account", empty address, auto proxy, TLS.
	static SipAccount defaultSingleAccount();

	// Enabled, with a domain and a user name that are not blank, a domain
	// that can make a SIP address, and no port out of range in the domain or
	// (proxy mode custom) the proxy.
	bool isConfiguredForRegistration() const;
	// The domain can stand as the host of the line's address
	// (sipDomainTextIsUsable).
	bool domainIsUsable() const;
	// The domain gives no port or a usable one (sipPortTextIsValid).
	bool domainPortIsValid() const;
	// True unless the proxy mode is custom and the proxy gives a bad port.
	bool proxyPortIsValid() const;

	std::string idURI() const;                          // "sip:" user "@" domain
	std::string regURI() const;                         // "sips:" or "sip:" + domain
	std::optional<std::string> proxyURI() const;        // from proxyHost, any mode
	std::optional<std::string> outboundURI() const;     // by proxyMode
	std::string callURI(std::string_view target) const; // request URI of an outgoing call

	// Keys are the field names; "outgoingDisplayName" is left out when absent,
	// "tlsCertificateFingerprint" when empty. Decoding fills "enabled",
	// "outgoingDisplayName", "proxyMode", "autoRejectIncoming",
	// "codecOverrideEnabled", "codecPrefs" and "tlsCertificateFingerprint" when missing;
	// every other key is required. Throws JsonDecodeError.
	Json toJson() const;
	static SipAccount fromJson(const Json &j);
};

// The older single-line record. A value-initialised object holds the initial values.
struct AccountConfig {
	std::string domain;
	SipProxyMode proxyMode = SipProxyMode::auto_;
	std::string proxyHost;
	std::string username;
	std::string password;
	SipTransport transport = SipTransport::tls;
	bool requireSRTP = false;
	bool allowSelfSigned = false;
	std::string stunServer{kDefaultStunServer};
	bool autoHangEnabled = true;
	std::int64_t autoHangSeconds = 35;
	std::int64_t captureDevice = -1;
	std::int64_t playbackDevice = -2;
	std::vector<CodecProfile> codecPrefs = CodecProfile::defaults();

	bool operator==(const AccountConfig &) const = default;

	std::string idURI() const;
	std::string regURI() const;
	std::optional<std::string> proxyURI() const;
	std::optional<std::string> outboundURI() const;
	std::string callURI(std::string_view target) const;

	// The line registered for this record: id "legacy", name "Account",
	// enabled, codec override on with this record's codecs.
	SipAccount legacySipAccount() const;

	// All fourteen keys written and required.
	Json toJson() const;
	static AccountConfig fromJson(const Json &j);
};

// Whether a stored requireSRTP flag is trusted, given the policy version stored beside it.
struct PersistedMediaSecurityPolicy {
	static constexpr std::int64_t currentPolicyVersion = 2;
	static bool requireSRTP(bool stored, SipTransport transport, std::int64_t policyVersion);
};

// Whether a stored allowSelfSigned flag is trusted.
struct PersistedTLSVerificationPolicy {
	static constexpr std::int64_t currentPolicyVersion = 1;
	static bool allowSelfSigned(std::optional<bool> stored, std::int64_t policyVersion);
};

} // namespace rovuzo
