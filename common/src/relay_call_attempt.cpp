#include <rovuzo/common/relay_call_attempt.h>

namespace rovuzo {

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

bool meetsRequestRules(const Stage2CallAttemptRequest &r)
{
	return r.schemaVersion == 1 && relay::isCallAttemptIdentifier(r.installationID) &&
	       relay::isCallAttemptIdentifier(r.attemptID) && relay::isPositiveGeneration(r.bindingGeneration) &&
	       relay::isPositiveUnixTime(r.observedUnix);
}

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
	if (!meetsRequestRules(*this))
		throw ValidationError();
	signature = signingPrivateKey.signDER(signatureInput());
}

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
	r.schemaVersion = relay::readSigned(object, "v");
	r.installationID = relay::readText(object, "installation_id");
	r.attemptID = relay::readText(object, "attempt_id");
	r.bindingGeneration = relay::readUnsigned(object, "binding_generation");
	r.action = relay::readEnum(object, "action", kStage2CallAttemptActions);
	r.observedUnix = relay::readSigned(object, "observed_unix");
	r.signature = relay::readBytes(object, "signature");
	return r;
}

Json Stage2CallAttemptRequest::toJson() const
{
	Json j{{"v", schemaVersion}, {"installation_id", installationID}, {"attempt_id", attemptID},
		{"binding_generation", bindingGeneration}, {"action", kStage2CallAttemptActions.raw(action)},
		{"observed_unix", observedUnix}};
	relay::putBytes(j, "signature", signature);
	return j;
}

Stage2CallAttemptRequest Stage2CallAttemptRequest::decodeStrict(std::string_view data)
{
	Stage2CallAttemptRequest r = fromJson(relay::parseObjectWithKeys<ValidationError>(data, kKeys));
	if (!meetsRequestRules(r) || r.signature.size() < kMinimumSignatureSize ||
		r.signature.size() > kMaximumSignatureSize)
		throw ValidationError();
	return r;
}

// ---- Receipt ---------------------------------------------------------------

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
	r.schemaVersion = relay::readSigned(object, "v");
	r.attemptID = relay::readText(object, "attempt_id");
	r.bindingGeneration = relay::readUnsigned(object, "binding_generation");
	r.state = relay::readEnum(object, "state", kStage2CallAttemptStates);
	r.sequence = relay::readUnsigned(object, "sequence");
	r.terminal = relay::readBoolean(object, "terminal");
	r.expiresUnix = relay::readSigned(object, "expires_unix");
	r.observedUnix = relay::readSigned(object, "observed_unix");
	r.signature = relay::readBytes(object, "signature");
	return r;
}

Json Stage2CallStatusReceipt::toJson() const
{
	Json j{{"v", schemaVersion}, {"attempt_id", attemptID}, {"binding_generation", bindingGeneration},
		{"state", kStage2CallAttemptStates.raw(state)}, {"sequence", sequence}, {"terminal", terminal},
		{"expires_unix", expiresUnix}, {"observed_unix", observedUnix}};
	relay::putBytes(j, "signature", signature);
	return j;
}

Stage2CallStatusReceipt Stage2CallStatusReceipt::decodeStrict(std::string_view data,
	const Stage2CallAttemptRequest &expected, const Stage2IncomingCallCapsule &capsule,
	RelayByteView deploymentSigningPublicKey, WallTime now)
{
	Stage2CallStatusReceipt r = fromJson(relay::parseObjectWithKeys<ValidationError>(data, kKeys));
	const auto latest = relay::unixSeconds(now, kFutureSkew);
	const auto earliest = relay::unixSeconds(now, -kPastSkew);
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
