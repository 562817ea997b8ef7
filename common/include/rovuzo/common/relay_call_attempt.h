// Call attempts: the client's signed report of what became of an incoming-call
// attempt, and the relay's signed status receipt in answer.
#pragma once

#include <rovuzo/common/incoming_call_capsule.h>
#include <rovuzo/common/relay_message.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rovuzo {

enum class Stage2CallAttemptAction { callKitReported, sipRecovered, terminalDeclined, terminalFailed, statusQuery };

inline constexpr EnumCase<Stage2CallAttemptAction> kStage2CallAttemptActionCases[] = {
	{Stage2CallAttemptAction::callKitReported, "callkit_reported"},
	{Stage2CallAttemptAction::sipRecovered, "sip_recovered"},
	{Stage2CallAttemptAction::terminalDeclined, "terminal_declined"},
	{Stage2CallAttemptAction::terminalFailed, "terminal_failed"},
	{Stage2CallAttemptAction::statusQuery, "status_query"},
};
inline constexpr EnumTable<Stage2CallAttemptAction> kStage2CallAttemptActions{kStage2CallAttemptActionCases};

enum class Stage2CallAttemptState {
	providerRequested,
	providerAccepted,
	callKitReported,
	sipRecovered,
	terminalAnswered,
	terminalDeclined,
	terminalCancelled,
	terminalAnsweredElsewhere,
	terminalExpired,
	terminalFailed,
};

inline constexpr EnumCase<Stage2CallAttemptState> kStage2CallAttemptStateCases[] = {
	{Stage2CallAttemptState::providerRequested, "provider_requested"},
	{Stage2CallAttemptState::providerAccepted, "provider_accepted"},
	{Stage2CallAttemptState::callKitReported, "callkit_reported"},
	{Stage2CallAttemptState::sipRecovered, "sip_recovered"},
	{Stage2CallAttemptState::terminalAnswered, "terminal_answered"},
	{Stage2CallAttemptState::terminalDeclined, "terminal_declined"},
	{Stage2CallAttemptState::terminalCancelled, "terminal_cancelled"},
	{Stage2CallAttemptState::terminalAnsweredElsewhere, "terminal_answered_elsewhere"},
	{Stage2CallAttemptState::terminalExpired, "terminal_expired"},
	{Stage2CallAttemptState::terminalFailed, "terminal_failed"},
};
inline constexpr EnumTable<Stage2CallAttemptState> kStage2CallAttemptStates{kStage2CallAttemptStateCases};

// True for the six terminal states.
bool isTerminal(Stage2CallAttemptState state);
// The sequence a receipt in `state` carries: 0 to 3 for the non-terminal
// states in order, 4 for every terminal one.
std::uint64_t expectedSequence(Stage2CallAttemptState state);

struct Stage2CallAttemptRequest {
	using ValidationError = RelayInvalidFields<Stage2CallAttemptRequest>;

	// Domain-separation label of the signing input (38 bytes).
	static constexpr std::string_view kSignatureLabel = "rovuzo-stage2-incoming-call-request-v1";

	static constexpr std::size_t kMinimumSignatureSize = 64;
	static constexpr std::size_t kMaximumSignatureSize = 80;

	std::int64_t schemaVersion = 1;
	std::string installationID;
	std::string attemptID;
	std::uint64_t bindingGeneration = 0;
	Stage2CallAttemptAction action = Stage2CallAttemptAction::statusQuery;
	std::int64_t observedUnix = 0;
	RelayBytes signature;

	// Takes the attempt and binding generation from the capsule and signs the
	// request. Throws ValidationError when a rule fails (nothing is signed), or
	// the signing key's RelaySigningError.
	Stage2CallAttemptRequest(const Stage2IncomingCallCapsule &capsule, std::string installationID,
		Stage2CallAttemptAction action, WallTime observedAt, const P256SigningPrivateKey &signingPrivateKey);

	// Checks the shape, the rules and a signature of 64 to 80 bytes; does not
	// verify the signature.
	static Stage2CallAttemptRequest decodeStrict(std::string_view data);
	// Whether the signature is DER and valid under the 65-byte X9.63 key.
	bool verifies(RelayByteView signingPublicKey) const;
	RelayBytes signatureInput() const;

	// Plain typed decoding, no rules.
	static Stage2CallAttemptRequest fromJson(const Json &object);
	Json toJson() const;
	friend bool operator==(const Stage2CallAttemptRequest &, const Stage2CallAttemptRequest &) = default;

private:
	Stage2CallAttemptRequest() = default;
};

struct Stage2CallStatusReceipt {
	using ValidationError = RelayInvalidFields<Stage2CallStatusReceipt>;

	// Domain-separation label of the signing input (37 bytes).
	static constexpr std::string_view kSignatureLabel = "rovuzo-stage2-call-attempt-receipt-v1";

	// How far the relay's observation may lie from now, in seconds.
	static constexpr double kFutureSkew = 30;
	static constexpr double kPastSkew = 120;

	std::int64_t schemaVersion = 0;
	std::string attemptID;
	std::uint64_t bindingGeneration = 0;
	Stage2CallAttemptState state = Stage2CallAttemptState::providerRequested;
	std::uint64_t sequence = 0;
	bool terminal = false;
	std::int64_t expiresUnix = 0;
	std::int64_t observedUnix = 0;
	RelayBytes signature;

	// Checks the receipt against the request it answers, the attempt's capsule,
	// the clock and the deployment's signature (65-byte X9.63 key). Every
	// failure but the pass-through JSON errors is ValidationError.
	static Stage2CallStatusReceipt decodeStrict(std::string_view data, const Stage2CallAttemptRequest &expected,
		const Stage2IncomingCallCapsule &capsule, RelayByteView deploymentSigningPublicKey, WallTime now);
	RelayBytes signatureInput() const;

	// Plain typed decoding, no rules.
	static Stage2CallStatusReceipt fromJson(const Json &object);
	Json toJson() const;
	friend bool operator==(const Stage2CallStatusReceipt &, const Stage2CallStatusReceipt &) = default;
};

static_assert(Stage2CallAttemptRequest::kSignatureLabel.size() == 38);
static_assert(Stage2CallStatusReceipt::kSignatureLabel.size() == 37);

} // namespace rovuzo
