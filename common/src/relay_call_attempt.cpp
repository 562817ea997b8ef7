/*
 * Carries a signed report about a call attempt and the signed status that comes back. The request
 * constructor takes the attempt ID and binding generation from an incoming call capsule, validates
 * them and signs last; decodeStrict and verifies handle the receiving side in two separate steps.
 * The status receipt is accepted only when it matches both the request and the capsule, its
 * sequence and terminal flag agree with its state, its observation time is close to now and its
 * signature verifies.
 */
#include <rovuzo/common/relay_call_attempt.h>

#include "relay_fields.h"

namespace rovuzo {

// The switch has no default, so compilers can warn when a new state is not listed. A value outside
// the list counts as terminal.
bool isTerminal(Stage2CallAttemptState state)
{
	switch (state) {
	case Stage2CallAttemptState::providerRequested:
	case Stage2CallAttemptState::providerAccepted:
	case Stage2CallAttemptState::callKitReported:
	case Stage2CallAttemptState::sipRecovered:
		return false;
	case Stage2CallAttemptState::terminalAnswered:
	case Stage2CallAttemptState::terminalDeclined:
	case Stage2CallAttemptState::terminalCancelled:
	case Stage2CallAttemptState::terminalAnsweredElsewhere:
	case Stage2CallAttemptState::terminalExpired:
	case Stage2CallAttemptState::terminalFailed:
		return true;
	}
	return true;
}

// Each state has one fixed position: the four non-terminal states take 0 to 3 and all terminal
// ones share 4. A receipt in callKitReported must therefore carry sequence 2 and terminal false,
// and one in terminalDeclined sequence 4 and terminal true.
std::uint64_t expectedSequence(Stage2CallAttemptState state)
{
	switch (state) {
	case Stage2CallAttemptState::providerRequested:
		return 0;
	case Stage2CallAttemptState::providerAccepted:
		return 1;
	case Stage2CallAttemptState::callKitReported:
		return 2;
	case Stage2CallAttemptState::sipRecovered:
		return 3;
	default:
		return 4;
	}
}

// ---- Request ---------------------------------------------------------------

namespace {

// Shared by the signing constructor and decodeStrict, so both sides apply the same rules. The
// signature is not examined, because the constructor calls this before one exists.
bool meetsRequestRules(const Stage2CallAttemptRequest &r)
{
	return r.schemaVersion == 1 && relay::isCallAttemptIdentifier(r.installationID) &&
	       relay::isCallAttemptIdentifier(r.attemptID) && relay::isPositiveGeneration(r.bindingGeneration) &&
	       relay::isPositiveUnixTime(r.observedUnix);
}

} // namespace

namespace {

// The action field also gets an enum table. signatureInput takes its text from that same table, so
// renaming an action changes the signed bytes too.
constexpr std::tuple kCallAttemptRequestFields{
	relay::field("v", &Stage2CallAttemptRequest::schemaVersion),
	relay::field("installation_id", &Stage2CallAttemptRequest::installationID),
	relay::field("attempt_id", &Stage2CallAttemptRequest::attemptID),
	relay::field("binding_generation", &Stage2CallAttemptRequest::bindingGeneration),
	relay::field("action", &Stage2CallAttemptRequest::action, kStage2CallAttemptActions),
	relay::field("observed_unix", &Stage2CallAttemptRequest::observedUnix),
	relay::field("signature", &Stage2CallAttemptRequest::signature),
};
constexpr auto kCallAttemptRequestKeys = relay::keysOf(kCallAttemptRequestFields);

} // namespace

Stage2CallAttemptRequest::Stage2CallAttemptRequest(const Stage2IncomingCallCapsule &capsule, std::string installationID,
	Stage2CallAttemptAction action, WallTime observedAt, const P256SigningPrivateKey &signingPrivateKey)
    : schemaVersion(1), installationID(std::move(installationID)), attemptID(capsule.attemptID),
      bindingGeneration(capsule.bindingGeneration), action(action)
{
	auto observed = relay::unixSeconds(observedAt);
	if (!observed)
		throw ValidationError();
	observedUnix = *observed;
	// Checks the members through *this; the parameter installationID hides the member in this body
	// and has already been moved from.
	if (!meetsRequestRules(*this))
		throw ValidationError();
	// Must stay last: signatureInput reads the members, so each one it covers has to be final by
	// now.
	signature = signingPrivateKey.signDER(signatureInput());
}

// The call order defines the signed bytes, and signer and verifier both use this method. Changing
// it invalidates signatures made earlier.
RelayBytes Stage2CallAttemptRequest::signatureInput() const
{
	return relay::SigningInput(kSignatureLabel)
		.text(installationID)
		.text(attemptID)
		.unsignedInteger(bindingGeneration)
		.text(kStage2CallAttemptActions.raw(action))
		.signedInteger(observedUnix)
		.data();
}

// Tests the signature alone, not the field rules. An exception raised while building the input or
// checking it is reported as false, so callers handle a single failure path.
bool Stage2CallAttemptRequest::verifies(RelayByteView signingPublicKey) const
{
	try {
		return relay::verifyP256Signature(signingPublicKey, signature, signatureInput());
	} catch (const std::exception &) {
		return false;
	}
}

Stage2CallAttemptRequest Stage2CallAttemptRequest::fromJson(const Json &object)
{
	Stage2CallAttemptRequest r;
	relay::readFields(object, r, kCallAttemptRequestFields);
	return r;
}

Json Stage2CallAttemptRequest::toJson() const
{
	return relay::writeFields(*this, kCallAttemptRequestFields);
}

Stage2CallAttemptRequest Stage2CallAttemptRequest::decodeStrict(std::string_view data)
{
	Stage2CallAttemptRequest r =
		fromJson(relay::parseObjectWithKeys<ValidationError>(data, kCallAttemptRequestKeys));
	// Only the length of the signature is checked, since no key is available here. The caller
	// still has to call verifies with the sender's public key.
	if (!meetsRequestRules(r) || r.signature.size() < kMinimumSignatureSize ||
		r.signature.size() > kMaximumSignatureSize)
		throw ValidationError();
	return r;
}

// ---- Receipt ---------------------------------------------------------------

namespace {

constexpr std::tuple kCallStatusReceiptFields{
	relay::field("v", &Stage2CallStatusReceipt::schemaVersion),
	relay::field("attempt_id", &Stage2CallStatusReceipt::attemptID),
	relay::field("binding_generation", &Stage2CallStatusReceipt::bindingGeneration),
	relay::field("state", &Stage2CallStatusReceipt::state, kStage2CallAttemptStates),
	relay::field("sequence", &Stage2CallStatusReceipt::sequence),
	relay::field("terminal", &Stage2CallStatusReceipt::terminal),
	relay::field("expires_unix", &Stage2CallStatusReceipt::expiresUnix),
	relay::field("observed_unix", &Stage2CallStatusReceipt::observedUnix),
	relay::field("signature", &Stage2CallStatusReceipt::signature),
};
constexpr auto kCallStatusReceiptKeys = relay::keysOf(kCallStatusReceiptFields);

} // namespace

// Covers every receipt field except schemaVersion, which decodeStrict requires to be 1, and the
// signature itself.
RelayBytes Stage2CallStatusReceipt::signatureInput() const
{
	return relay::SigningInput(kSignatureLabel)
		.text(attemptID)
		.unsignedInteger(bindingGeneration)
		.text(kStage2CallAttemptStates.raw(state))
		.unsignedInteger(sequence)
		.boolean(terminal)
		.signedInteger(expiresUnix)
		.signedInteger(observedUnix)
		.data();
}

Stage2CallStatusReceipt Stage2CallStatusReceipt::fromJson(const Json &object)
{
	Stage2CallStatusReceipt r;
	relay::readFields(object, r, kCallStatusReceiptFields);
	return r;
}

Json Stage2CallStatusReceipt::toJson() const
{
	return relay::writeFields(*this, kCallStatusReceiptFields);
}

Stage2CallStatusReceipt Stage2CallStatusReceipt::decodeStrict(std::string_view data,
	const Stage2CallAttemptRequest &expected, const Stage2IncomingCallCapsule &capsule,
	RelayByteView deploymentSigningPublicKey, WallTime now)
{
	Stage2CallStatusReceipt r = fromJson(relay::parseObjectWithKeys<ValidationError>(data, kCallStatusReceiptKeys));
	// The two ends of the accepted window around now. Either can be empty, so both are tested
	// before they are dereferenced.
	const auto latest = relay::unixSeconds(now, kFutureSkew);
	const auto earliest = relay::unixSeconds(now, -kPastSkew);
	// The window includes both ends: with earliest 940 and latest 1030, an observedUnix of 940 or
	// 1030 passes and 939 fails. The ID and generation must match the request and the capsule, so
	// a request paired with the wrong capsule is refused too. The key is checked before it is used
	// to verify.
	const bool valid = r.schemaVersion == 1 && r.attemptID == expected.attemptID &&
			   r.attemptID == capsule.attemptID && r.bindingGeneration == expected.bindingGeneration &&
			   r.bindingGeneration == capsule.bindingGeneration &&
			   r.sequence == expectedSequence(r.state) && r.terminal == isTerminal(r.state) &&
			   r.expiresUnix == capsule.expiresUnix && latest && earliest && r.observedUnix <= *latest &&
			   r.observedUnix >= *earliest && relay::isP256PublicKey(deploymentSigningPublicKey) &&
			   relay::verifyP256Signature(deploymentSigningPublicKey, r.signature, r.signatureInput());
	if (!valid)
		throw ValidationError();
	return r;
}

} // namespace rovuzo
