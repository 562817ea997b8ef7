/*
 * Checks the signed messages exchanged about one call attempt: requests signed with an
 * installation key and status receipts signed with a deployment key. The wire vocabulary is pinned
 * first, then the building, decoding and verifying of requests, then receipts. A receipt is
 * accepted only if it agrees with the request, the incoming call capsule, the deployment key and
 * the current time, so the helpers default to one matching set: attempt "att-1", generation 7,
 * expiry 1020 and a clock at 1000.7 seconds. Tests move one of these away from the others and
 * compare the kind of failure.
 */
#include <rovuzo/common/relay_call_attempt.h>

#include <rovuzo/common/pilot_identity.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace rovuzo {
namespace {

using namespace std::chrono_literals;
using Action = Stage2CallAttemptAction;
using State = Stage2CallAttemptState;

// Reduces the outcome of a call to one value, so that tables can list expected failures beside
// successes.
enum class Failure { none, syntax, type, invalid };

// Runs the callable and maps the three relay exceptions to a Failure. An exception of another type
// is not caught here and so fails the test.
template <typename F>
Failure failureOf(F &&fn)
{
	try {
		fn();
	} catch (const RelayJsonSyntaxError &) {
		return Failure::syntax;
	} catch (const RelayJsonTypeError &) {
		return Failure::type;
	} catch (const RelayValidationError &) {
		return Failure::invalid;
	}
	return Failure::none;
}

// Builds the capsule that requests are made from and receipts are compared with. Issue time 990
// and expiry 1020 lie on either side of kNow, and the three generations share one value so that a
// test can vary them together.
Stage2IncomingCallCapsule capsule(std::string attempt = "att-1", std::uint64_t generation = 7)
{
	Stage2IncomingCallCapsule c;
	c.schemaVersion = 1;
	c.attemptID = std::move(attempt);
	c.callCorrelation = std::string(64, 'c');
	c.accountID = "acct-1";
	c.resumeTarget = std::string(relay::pilot::edgeSIPRoute);
	c.issuedUnix = 990;
	c.expiresUnix = 1020;
	c.bindingGeneration = c.wakeEligibilityGeneration = c.endpointGeneration = generation;
	return c;
}

// This is 1000.7 seconds. The fraction shows that times are cut to whole seconds: a request built
// now reports 1000.
const WallTime kNow = WallTime(std::chrono::milliseconds(1'000'700));

std::string hex(RelayByteView b)
{
	return relay::lowerHex(b);
}

// Pins the texts and numbers both sides rely on. The sequence is fixed by the state: 0 to 3 along
// the way to an answer, and 4 for each terminal state, so two different endings share a number.
TEST(CallAttemptVocabulary, WireTextsTerminalFlagsAndSequences)
{
	struct Row {
		State state;
		const char *text;
		bool terminal;
		std::uint64_t sequence;
	};
	const Row rows[] = {
		{State::providerRequested, "provider_requested", false, 0},
		{State::providerAccepted, "provider_accepted", false, 1},
		{State::callKitReported, "callkit_reported", false, 2},
		{State::sipRecovered, "sip_recovered", false, 3},
		{State::terminalAnswered, "terminal_answered", true, 4},
		{State::terminalDeclined, "terminal_declined", true, 4},
		{State::terminalCancelled, "terminal_cancelled", true, 4},
		{State::terminalAnsweredElsewhere, "terminal_answered_elsewhere", true, 4},
		{State::terminalExpired, "terminal_expired", true, 4},
		{State::terminalFailed, "terminal_failed", true, 4},
	};
	for (const auto &r : rows) {
		EXPECT_EQ(kStage2CallAttemptStates.raw(r.state), r.text);
		EXPECT_EQ(kStage2CallAttemptStates.fromRaw(r.text), r.state);
		EXPECT_EQ(isTerminal(r.state), r.terminal) << r.text;
		EXPECT_EQ(expectedSequence(r.state), r.sequence) << r.text;
	}
	// Lookup is exact. A different case or the spelling used in code yields no value instead of a
	// near match.
	EXPECT_EQ(kStage2CallAttemptStates.fromRaw("Terminal_failed"), std::nullopt);
	EXPECT_EQ(kStage2CallAttemptActions.fromRaw("status_query"), Action::statusQuery);
	EXPECT_EQ(kStage2CallAttemptActions.fromRaw("statusQuery"), std::nullopt);
	// The wire text has no underscore between "call" and "kit", so it cannot be derived
	// mechanically from the enumerator's name.
	EXPECT_EQ(kStage2CallAttemptActions.raw(Action::callKitReported), "callkit_reported");
	EXPECT_EQ(kStage2CallAttemptActions.raw(Action::terminalDeclined), "terminal_declined");
}

// Holds two separate keys, one for each signing side, so a test can show that a signature from one
// side does not verify with the other's key.
class CallAttempt : public ::testing::Test {
protected:
	P256SigningPrivateKey installationKey = P256SigningPrivateKey::generate();
	P256SigningPrivateKey deploymentKey = P256SigningPrivateKey::generate();

	// Signs with the installation key at kNow, for the default capsule; only the action varies.
	Stage2CallAttemptRequest request(Action action = Action::sipRecovered)
	{
		return Stage2CallAttemptRequest(capsule(), "inst-1", action, kNow, installationKey);
	}
};

TEST_F(CallAttempt, BuildsAndSignsARequest)
{
	const auto r = request(Action::statusQuery);
	EXPECT_EQ(r.schemaVersion, 1);
	EXPECT_EQ(r.attemptID, "att-1");
	EXPECT_EQ(r.bindingGeneration, 7u);
	EXPECT_EQ(r.observedUnix, 1000);
	EXPECT_TRUE(r.verifies(installationKey.publicKeyX963()));
	EXPECT_FALSE(r.verifies(deploymentKey.publicKeyX963()));

	// Label, then "inst-1", "att-1", generation 7, "status_query", 1000.
	const std::string label = hex(relay::textBytes(Stage2CallAttemptRequest::kSignatureLabel));
	// Texts carry a 4-byte big-endian length, integers take 8 bytes. "status_query" has 12
	// characters, hence 0000000c, and 1000 is 3e8. The schema version does not appear.
	EXPECT_EQ(hex(r.signatureInput()), label + "00000006" + hex(relay::textBytes("inst-1")) + "00000005" +
						   hex(relay::textBytes("att-1")) + "0000000000000007" + "0000000c" +
						   hex(relay::textBytes("status_query")) + "00000000000003e8");

	const auto decoded = Stage2CallAttemptRequest::decodeStrict(r.toJson().dump());
	EXPECT_EQ(decoded, r);
}

// Identifiers here are 1 to 128 bytes of ASCII letters, digits and the four marks "-.:_". This is
// looser than the enrollment identifiers, which need 8 bytes and refuse full stop and colon.
TEST_F(CallAttempt, RequestConstructionRules)
{
	struct Case {
		const char *name;
		std::string installation;
		std::string attempt;
		std::uint64_t generation;
		WallTime observed;
		bool ok;
	};
	// 124 letters and 4 marks give exactly 128 bytes, the upper limit, with each permitted mark
	// included.
	const std::string longest = std::string(124, 'a') + "-.:_";
	const Case cases[] = {
		{"one byte", "i", "a", 1, kNow, true},
		{"128 bytes with punctuation", longest, longest, 1, kNow, true},
		{"empty installation", "", "a", 1, kNow, false},
		{"empty attempt", "i", "", 1, kNow, false},
		{"129 bytes", std::string(129, 'a'), "a", 1, kNow, false},
		{"space", "i", "a b", 1, kNow, false},
		{"slash", "i", "a/b", 1, kNow, false},
		{"plus", "i+j", "a", 1, kNow, false},
		{"non-ASCII", "i\xc3\xa9", "a", 1, kNow, false},
		{"generation 0", "i", "a", 0, kNow, false},
		{"observed 0.9 s", "i", "a", 1, WallTime(900ms), false},
		{"observed 1 s", "i", "a", 1, WallTime(1s), true},
	};
	for (const auto &c : cases) {
		// Only success or failure is compared, so a row does not say which kind of exception is
		// expected. The observed time is cut to whole seconds before its check: 900 ms becomes 0
		// and is refused, 1 s becomes 1 and passes.
		EXPECT_EQ(failureOf([&] {
			Stage2CallAttemptRequest(capsule(c.attempt, c.generation), c.installation,
				Action::callKitReported, c.observed, installationKey);
		}) == Failure::none,
			c.ok)
			<< c.name;
	}
}

// decodeStrict checks structure, types, ranges and the signature's length, which must be 64 to 80
// bytes. It does not verify the signature: 64 bytes of value 1 decode without error. Code that
// receives a request must therefore also call verifies().
TEST_F(CallAttempt, RequestStrictDecoding)
{
	struct Case {
		const char *name;
		std::function<void(Json &)> change;
		Failure expected;
	};
	const Case cases[] = {
		{"as sent", [](Json &) {}, Failure::none},
		{"extra null member", [](Json &j) { j["x"] = nullptr; }, Failure::invalid},
		{"missing member", [](Json &j) { j.erase("observed_unix"); }, Failure::invalid},
		{"array", [](Json &j) { j = Json::array(); }, Failure::invalid},
		{"action in code form", [](Json &j) { j["action"] = "statusQuery"; }, Failure::type},
		{"signature url-safe", [](Json &j) { j["signature"] = "__8="; }, Failure::type},
		{"negative generation", [](Json &j) { j["binding_generation"] = -1; }, Failure::type},
		{"v 2", [](Json &j) { j["v"] = 2; }, Failure::invalid},
		{"generation 0", [](Json &j) { j["binding_generation"] = 0; }, Failure::invalid},
		{"observed 0", [](Json &j) { j["observed_unix"] = 0; }, Failure::invalid},
		{"signature 63", [](Json &j) { j["signature"] = relay::encodeBase64(RelayBytes(63, 1)); },
			Failure::invalid},
		{"signature 64", [](Json &j) { j["signature"] = relay::encodeBase64(RelayBytes(64, 1)); },
			Failure::none},
		{"signature 80", [](Json &j) { j["signature"] = relay::encodeBase64(RelayBytes(80, 1)); },
			Failure::none},
		{"signature 81", [](Json &j) { j["signature"] = relay::encodeBase64(RelayBytes(81, 1)); },
			Failure::invalid},
		{"bare string", [](Json &j) { j = "x"; }, Failure::syntax},
	};
	for (const auto &c : cases) {
		// A new document for each row, because the change may replace it entirely, as the array
		// and bare string rows do.
		Json doc = request().toJson();
		c.change(doc);
		EXPECT_EQ(failureOf([&] { Stage2CallAttemptRequest::decodeStrict(doc.dump()); }), c.expected) << c.name;
	}
}

// verifies() rebuilds the signing input from the current fields, so editing a public field after
// signing makes it return false; it does not throw.
TEST_F(CallAttempt, ChangingASignedFieldBreaksTheSignature)
{
	const RelayBytes key = installationKey.publicKeyX963();
	const std::function<void(Stage2CallAttemptRequest &)> changes[] = {
		[](auto &r) { r.installationID += "x"; },
		[](auto &r) { r.attemptID += "x"; },
		[](auto &r) { r.bindingGeneration += 1; },
		[](auto &r) { r.action = Action::terminalFailed; },
		[](auto &r) { r.observedUnix += 1; },
		[](auto &r) { r.signature.back() ^= 1; },
	};
	for (std::size_t i = 0; i < std::size(changes); ++i) {
		// Starts from a newly signed request each time, so that exactly one change is responsible
		// for the result.
		auto r = request();
		changes[i](r);
		EXPECT_FALSE(r.verifies(key)) << i;
	}
	auto r = request();
	r.schemaVersion = 2;
	EXPECT_TRUE(r.verifies(key)) << "the version is not signed";
	// Such a signature passes the decoder's length check, but a DER signature has to begin with a
	// sequence tag, so verification fails.
	r.signature = RelayBytes(64, 1);
	EXPECT_FALSE(r.verifies(key)) << "raw r and s is not DER";
}

// ---- Receipts ----------------------------------------------------------------

class StatusReceipt : public CallAttempt {
protected:
	// Returns an unsigned receipt that agrees with request() and capsule(). State, sequence and
	// flag are passed separately so that a test can combine them inconsistently.
	Stage2CallStatusReceipt receipt(State state, std::uint64_t sequence, bool terminal)
	{
		Stage2CallStatusReceipt r;
		r.schemaVersion = 1;
		r.attemptID = "att-1";
		r.bindingGeneration = 7;
		r.state = state;
		r.sequence = sequence;
		r.terminal = terminal;
		r.expiresUnix = 1020;
		r.observedUnix = 1000;
		return r;
	}
	// Signs the receipt as it stands, without checking it, so that invalid receipts can carry a
	// genuine signature.
	std::string signedJson(
		Stage2CallStatusReceipt r, std::string_view label = Stage2CallStatusReceipt::kSignatureLabel)
	{
		RelayBytes input = r.signatureInput();
		// Overwrites the start of the input in place. With the default label this changes nothing;
		// another label must not be longer than the input, since the copy does not enlarge it.
		std::copy(label.begin(), label.end(), input.begin());
		r.signature = deploymentKey.signDER(input);
		return r.toJson().dump();
	}
	// Decodes against the default request, the given capsule and the deployment key, and reports
	// the kind of failure.
	Failure check(const std::string &json, const Stage2IncomingCallCapsule &c = capsule())
	{
		return failureOf([&] {
			Stage2CallStatusReceipt::decodeStrict(json, request(), c, deploymentKey.publicKeyX963(), kNow);
		});
	}
};

TEST_F(StatusReceipt, AcceptsAMatchingSignedReceipt)
{
	const auto r = receipt(State::sipRecovered, 3, false);
	const std::string json = signedJson(r);
	const auto decoded =
		Stage2CallStatusReceipt::decodeStrict(json, request(), capsule(), deploymentKey.publicKeyX963(), kNow);
	EXPECT_EQ(decoded.state, State::sipRecovered);
	// The original is unsigned and the decoded one is signed, yet both inputs are equal: the
	// signature is not part of what it signs.
	EXPECT_EQ(decoded.signatureInput(), r.signatureInput());
	EXPECT_EQ(decoded, Stage2CallStatusReceipt::fromJson(Json::parse(json)));
	// Any action: a receipt is not tied to what was asked.
	EXPECT_EQ(failureOf([&] {
		Stage2CallStatusReceipt::decodeStrict(
			json, request(Action::terminalDeclined), capsule(), deploymentKey.publicKeyX963(), kNow);
	}),
		Failure::none);
}

// Each row is changed before signing, so the signature is good and the field rules decide. State,
// sequence and terminal flag must agree with one another, and the expiry must equal the capsule's.
// The observed time may lie up to 120 seconds behind the current time and 30 ahead, counted from
// the whole second 1000: 880 and 1030 pass, 879 and 1031 fail.
TEST_F(StatusReceipt, Checks)
{
	struct Case {
		const char *name;
		std::function<void(Stage2CallStatusReceipt &)> change;
		Failure expected;
	};
	const Case cases[] = {
		{"v 2", [](auto &r) { r.schemaVersion = 2; }, Failure::invalid},
		{"other attempt", [](auto &r) { r.attemptID = "att-2"; }, Failure::invalid},
		{"other generation", [](auto &r) { r.bindingGeneration = 8; }, Failure::invalid},
		{"terminal_expired 4 true",
			[](auto &r) { r.state = State::terminalExpired, r.sequence = 4, r.terminal = true; },
			Failure::none},
		{"terminal_expired 5 true",
			[](auto &r) { r.state = State::terminalExpired, r.sequence = 5, r.terminal = true; },
			Failure::invalid},
		{"terminal_expired 4 false",
			[](auto &r) { r.state = State::terminalExpired, r.sequence = 4, r.terminal = false; },
			Failure::invalid},
		{"provider_requested 0 false",
			[](auto &r) { r.state = State::providerRequested, r.sequence = 0, r.terminal = false; },
			Failure::none},
		{"provider_requested 1 false",
			[](auto &r) { r.state = State::providerRequested, r.sequence = 1, r.terminal = false; },
			Failure::invalid},
		{"other expiry", [](auto &r) { r.expiresUnix = 1021; }, Failure::invalid},
		{"observed 880", [](auto &r) { r.observedUnix = 880; }, Failure::none},
		{"observed 879", [](auto &r) { r.observedUnix = 879; }, Failure::invalid},
		{"observed 1030", [](auto &r) { r.observedUnix = 1030; }, Failure::none},
		{"observed 1031", [](auto &r) { r.observedUnix = 1031; }, Failure::invalid},
	};
	for (const auto &c : cases) {
		auto r = receipt(State::sipRecovered, 3, false);
		c.change(r);
		EXPECT_EQ(check(signedJson(r)), c.expected) << c.name;
	}

	const auto good = receipt(State::sipRecovered, 3, false);
	// The signature comes from the right key, but the input begins with text from the request's
	// label. The label keeps a signature made for one kind of message from counting for another.
	EXPECT_EQ(check(signedJson(good, Stage2CallAttemptRequest::kSignatureLabel.substr(0, 37))), Failure::invalid)
		<< "signed over another label";
	Json tampered = Json::parse(signedJson(good));
	// 1001 is inside the permitted time window, so only the signature can expose the change.
	tampered["observed_unix"] = 1001;
	EXPECT_EQ(check(tampered.dump()), Failure::invalid) << "changed after signing";
	// An expiry in the past passes when it equals the capsule's.
	auto pastCapsule = capsule();
	pastCapsule.expiresUnix = 500;
	auto past = good;
	past.expiresUnix = 500;
	EXPECT_EQ(check(signedJson(past), pastCapsule), Failure::none);
	// Another capsule's attempt fails even when the request matches.
	EXPECT_EQ(check(signedJson(good), capsule("att-9")), Failure::invalid);

	const std::string json = signedJson(good);
	RelayBytes badKey = deploymentKey.publicKeyX963();
	// The prefix now announces a compressed point while 65 bytes follow the uncompressed layout.
	// An unusable key is reported like a failed check, not through an exception of its own.
	badKey[0] = 0x02;
	EXPECT_EQ(failureOf([&] { Stage2CallStatusReceipt::decodeStrict(json, request(), capsule(), badKey, kNow); }),
		Failure::invalid);
	Json withExtra = Json::parse(json);
	withExtra["x"] = nullptr;
	EXPECT_EQ(check(withExtra.dump()), Failure::invalid);
	Json badState = Json::parse(json);
	// The code spelling is not a wire text, so reading the member fails with a type error before
	// any comparison with the request matters.
	badState["state"] = "sipRecovered";
	EXPECT_EQ(check(badState.dump()), Failure::type);
}

// Pins the byte order of the fields with short values. "ab" becomes length 2 and 6162, the state
// has 15 characters, hence 0f, and the flag takes a single byte. The expiry is signed: -1 becomes
// eight ff bytes, which also shows that building the input applies no range check.
TEST_F(StatusReceipt, SigningInputEncoding)
{
	auto r = receipt(State::terminalFailed, 4, true);
	r.attemptID = "ab";
	r.bindingGeneration = 1;
	r.expiresUnix = -1;
	r.observedUnix = 2;
	const std::string label = hex(relay::textBytes(Stage2CallStatusReceipt::kSignatureLabel));
	EXPECT_EQ(hex(r.signatureInput()), label + "000000026162" + "0000000000000001" + "0000000f" +
						   hex(relay::textBytes("terminal_failed")) + "0000000000000004" +
						   "01" + "ffffffffffffffff" + "0000000000000002");
}

} // namespace
} // namespace rovuzo
