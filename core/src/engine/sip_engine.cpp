/*
 * Supplies the behaviour an engine falls back on: optional queries return neutral values, optional
 * commands do nothing or report unsupported, and shorter overloads fill in arguments and forward
 * to longer ones. The call control forms that take a completion read isStarted(), run the plain
 * command of the same name, then report success or engineStopped. No state is kept and no work is
 * deferred, so a completion has run by the time the method that took it returns.
 */
#include "rovuzo/core/engine/sip_engine.h"

#include <ostream>

namespace rovuzo {

std::string SipEngineCommandResult::description() const
{
	// The generation and the status code are shown only for the kind they belong to: a failed
	// result with status 486 reads "failed(486)".
	switch (kind_) {
	case Kind::succeededWithAccountMappingGeneration:
		return "succeededWithAccountMappingGeneration(" + std::to_string(generation_) + ")";
	case Kind::failed:
		return "failed(" + std::to_string(statusCode_) + ")";
	case Kind::succeeded:
		return "succeeded";
	case Kind::engineStopped:
		return "engineStopped";
	case Kind::unsupported:
		return "unsupported";
	}
	// Reached only when kind_ holds a value that no case names; the text is then empty.
	return {};
}

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of the
// result type.
void PrintTo(const SipEngineCommandResult &result, std::ostream *os)
{
	*os << result.description();
}

namespace {

// Lets callers that want no report pass an empty completion.
void complete(const SipEngineCompletion &completion, SipEngineCommandResult result)
{
	if (completion)
		completion(result);
}

// The completion forms of call control run the plain command and report
// success, except that a stopped engine (which does nothing) reports
// engineStopped: a command that was not carried out must not read as done.
template <typename Command>
void runAndComplete(const SipEngine &engine, Command &&command, const SipEngineCompletion &completion)
{
	// Read before the command runs, so that the report reflects the engine as the command found
	// it, even if the command changes that.
	const bool started = engine.isStarted();
	// Runs on a stopped engine too. Any return value is dropped, so success means the command was
	// issued to a started engine, not that the call has changed state. If it throws, the
	// completion is not called.
	command();
	complete(completion, started ? SipEngineCommandResult::success() : SipEngineCommandResult::engineStopped());
}

} // namespace

SipEngine::~SipEngine() = default;

// Being constant, two readings always compare equal.
std::uint64_t SipEngine::eventDeliveryEpoch() const
{
	return 0;
}

std::uint64_t SipEngine::latestRegistrationRouteObservationSequence() const
{
	return 0;
}

bool SipEngine::usesAccountMappingGenerations() const
{
	return false;
}

// Agrees with usesAccountMappingGenerations() above returning false; an engine that changes one
// answer must change the other.
std::optional<std::uint64_t> SipEngine::accountMappingGeneration(int) const
{
	return std::nullopt;
}

void SipEngine::setSipTraceCaptureEnabled(bool) {}

void SipEngine::setAudioDiagnosticTraceDetailed(int, bool) {}

// Nothing is reset and both flags are ignored, but the completion still fires, so a caller waiting
// on it is not left hanging.
void SipEngine::resetTransports(bool, bool, SipEngineCompletion completion)
{
	complete(completion, SipEngineCommandResult::unsupported());
}

void SipEngine::refreshAccountRegistrationRoute(int, SipEngineCompletion completion)
{
	complete(completion, SipEngineCommandResult::unsupported());
}

// Does not go through requirement 23: an engine that offers only that one
// still reports this one as unsupported.
void SipEngine::refreshAccountRegistrationRouteForCall(int, SipEngineCompletion completion)
{
	complete(completion, SipEngineCommandResult::unsupported());
}

// With no completion to call, the request simply ends here without an answer.
void SipEngine::requestAccountRegistrationRouteState(int) {}

// The count completion is handed a number only, so zero stands in for unsupported: a caller
// waiting for the sessions to end can go on at once.
void SipEngine::requestTerminatingSessionCount(SipEngineCountCompletion completion)
{
	if (completion)
		completion(0);
}

void SipEngine::withdrawRegistrations(SipEngineCountCompletion completion)
{
	if (completion)
		completion(0);
}

void SipEngine::requestWithdrawingRegistrationCount(SipEngineCountCompletion completion)
{
	if (completion)
		completion(0);
}

void SipEngine::setAccountAcceptingNewCalls(int, bool) {}

// The lambda passes no completion, which makes overload resolution pick the plain two-argument
// command rather than this method again. Capturing by reference works because the lambda runs
// before this method returns.
void SipEngine::answer(int callId, int code, SipEngineCompletion completion)
{
	runAndComplete(
		*this, [&] { answer(callId, code); }, completion);
}

void SipEngine::hangup(int callId, SipEngineCompletion completion)
{
	runAndComplete(
		*this, [&] { hangup(callId); }, completion);
}

void SipEngine::hold(int callId, SipEngineCompletion completion)
{
	runAndComplete(
		*this, [&] { hold(callId); }, completion);
}

void SipEngine::resume(int callId, SipEngineCompletion completion)
{
	runAndComplete(
		*this, [&] { resume(callId); }, completion);
}

void SipEngine::mute(int callId, bool mute, SipEngineCompletion completion)
{
	// The parameter hides the method of the same name, so this-> is needed to reach the method.
	runAndComplete(
		*this, [&] { this->mute(callId, mute); }, completion);
}

void SipEngine::sendDTMF(int callId, const std::string &digits, SipEngineCompletion completion)
{
	runAndComplete(
		*this, [&] { sendDTMF(callId, digits); }, completion);
}

void SipEngine::transfer(int callId, const std::string &to, SipEngineCompletion completion)
{
	runAndComplete(
		*this, [&] { transfer(callId, to); }, completion);
}

void SipEngine::attendedTransfer(int callId, int to, SipEngineCompletion completion)
{
	runAndComplete(
		*this, [&] { attendedTransfer(callId, to); }, completion);
}

void SipEngine::merge(int callId, int with, SipEngineCompletion completion)
{
	runAndComplete(
		*this, [&] { merge(callId, with); }, completion);
}

void SipEngine::unmerge(int callId, int from, SipEngineCompletion completion)
{
	runAndComplete(
		*this, [&] { unmerge(callId, from); }, completion);
}

void SipEngine::setMicrophoneBoost(double) {}

void SipEngine::setAudioSessionActive(bool, SipEngineCompletion completion)
{
	complete(completion, SipEngineCommandResult::unsupported());
}

void SipEngine::prewarmAudio(int) {}

void SipEngine::setPrewarmAudioEnabled(bool) {}

void SipEngine::logCallAudioDebug(int) {}

void SipEngine::subscribePresence(int, const std::string &, const std::string &, int) {}

void SipEngine::unsubscribePresence(int, const std::string &, const std::string &) {}

void SipEngine::unsubscribeAllPresence() {}

void SipEngine::start(bool allowSelfSigned, const std::string &stunServer, std::uint32_t rtpPort,
	std::uint32_t rtpPortRange, SipDNSMode dnsMode, const std::string &dnsServers,
	std::uint32_t maxSimultaneousCalls)
{
	// The 0 and false take the places of sipListenPort and useStandardSipPorts in the next
	// overload. Integers and bools convert silently, so the argument order must be kept by hand.
	start(allowSelfSigned, stunServer, rtpPort, rtpPortRange, 0, false, dnsMode, dnsServers, maxSimultaneousCalls,
		std::nullopt, std::nullopt);
}

void SipEngine::start(bool allowSelfSigned, const std::string &stunServer, std::uint32_t rtpPort,
	std::uint32_t rtpPortRange, std::uint32_t sipListenPort, bool useStandardSipPorts, SipDNSMode dnsMode,
	const std::string &dnsServers, std::uint32_t maxSimultaneousCalls)
{
	start(allowSelfSigned, stunServer, rtpPort, rtpPortRange, sipListenPort, useStandardSipPorts, dnsMode,
		dnsServers, maxSimultaneousCalls, std::nullopt, std::nullopt);
}

void SipEngine::makeCall(int accId, const std::string &uri)
{
	// A new operation context is made for this call, and no display name is given.
	makeCall(accId, uri, std::nullopt, SipCallOperationContext::make());
}

void SipEngine::makeCall(int accId, const std::string &uri, const std::optional<std::string> &display)
{
	makeCall(accId, uri, display, SipCallOperationContext::make());
}

void SipEngine::answer(int callId)
{
	// 200 is the SIP status OK, which accepts the call.
	answer(callId, 200);
}

} // namespace rovuzo
