// Opening the capsule of an incoming-call push: HPKE (RFC 9180) in Auth mode
// with DHKEM(P-256, HKDF-SHA256), HKDF-SHA256 and AES-256-GCM, single shot.
#pragma once

#include <rovuzo/common/incoming_call_capsule.h>
#include <rovuzo/common/relay_message.h>

#include <cstddef>
#include <stdexcept>
#include <string_view>

namespace rovuzo {

// A failure of the cryptographic library: an unusable key, a failed key
// agreement, or an authentication failure when opening.
class Stage2CryptoError : public std::runtime_error {
public:
	enum class Kind { invalidPrivateKey, invalidPublicKey, keyAgreementFailed, authenticationFailed, internal };
	Stage2CryptoError(Kind kind, const char *what) : std::runtime_error(what), kind_(kind) {}
	Kind kind() const noexcept { return kind_; }

private:
	Kind kind_;
};

struct Stage2IncomingCallCrypto {
	Stage2IncomingCallCrypto() = delete;

	// Domain-separation labels shared with the sealing relay.
	static constexpr std::string_view kCapsuleLabel = "rovuzo-stage2-incoming-call-v1";
	static constexpr std::string_view kAADLabel = "rovuzo-stage2-call-push-envelope-v1";

	// Opens the envelope's capsule and reads it at `now`.
	//  - recipientPrivateKey: the 32-byte P-256 key-agreement scalar;
	//  - senderAuthPublicKey: the deployment's 65-byte X9.63 authentication key;
	//  - deploymentKeyFingerprint: 64 lower-case hex characters.
	// Throws Stage2IncomingCallEnvelope::ValidationError (its own input checks
	// and the capsule reader's), Stage2CryptoError, or the JSON reader's errors.
	static Stage2IncomingCallCapsule decrypt(const Stage2IncomingCallEnvelope &envelope,
		RelayByteView recipientPrivateKey, RelayByteView senderAuthPublicKey,
		std::string_view deploymentKeyFingerprint, WallTime now);
};

static_assert(Stage2IncomingCallCrypto::kCapsuleLabel.size() == 30);
static_assert(Stage2IncomingCallCrypto::kAADLabel.size() == 35);

namespace relay::hpke {

// Suite identifiers: the KEM's ("KEM" 0x0010) and the whole suite's
// ("HPKE" 0x0010 0x0001 0x0002).
RelayBytes kemSuiteID();
RelayBytes hpkeSuiteID();

// HKDF-Extract(salt, "HPKE-v1" || suiteID || label || ikm): 32 bytes.
RelayBytes labeledExtract(RelayByteView suiteID, RelayByteView salt, std::string_view label, RelayByteView ikm);
// HKDF-Expand(prk, I2OSP(length, 2) || "HPKE-v1" || suiteID || label || info, length).
RelayBytes labeledExpand(
	RelayByteView suiteID, RelayByteView prk, std::string_view label, RelayByteView info, std::size_t length);

// AuthDecap of DHKEM(P-256, HKDF-SHA256): the 32-byte KEM shared secret for
// the encapsulated key `enc` (65-byte X9.63), the recipient's 32-byte private
// scalar and the sender's 65-byte authentication key. Throws
// Stage2CryptoError for an unusable key or a failed key agreement.
RelayBytes authDecap(RelayByteView enc, RelayByteView recipientPrivateKey, RelayByteView senderAuthPublicKey);

// The key schedule of mode_auth without a pre-shared key, for the suite
// `suiteID` ("HPKE" || KEM || KDF || AEAD ids) and an AEAD key of `keySize`
// bytes: the context, key, 12-byte base nonce and 32-byte exporter secret.
struct KeySchedule {
	RelayBytes keyScheduleContext;
	RelayBytes key;
	RelayBytes baseNonce;
	RelayBytes exporterSecret;
};
KeySchedule keyScheduleAuth(RelayByteView suiteID, RelayByteView sharedSecret, RelayByteView info, std::size_t keySize);

// The 113-byte info: capsule label, 0, deployment id, 0, fingerprint.
RelayBytes capsuleInfo(std::string_view deploymentKeyFingerprint);
// The additional authenticated data of an envelope (323 bytes for a valid one).
RelayBytes envelopeAAD(const Stage2IncomingCallEnvelope &envelope);

} // namespace relay::hpke
} // namespace rovuzo
