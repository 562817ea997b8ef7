/*
 * Folds the diagnostic events of one call attempt into a single route summary. Each consume() call
 * first takes the newest target, transport and route source, then updates flags, counters and
 * durations by event name, and last deals with the outcome. Flags set by earlier events choose the
 * route source text of later ones, so events must arrive in the order they happened. The first
 * request.completed that is no 401 or 407 yields the summary; after it the object ignores its
 * input.
 */
#include <rovuzo/core/diagnostics/signaling_route_accumulator.h>

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <string_view>
#include <utility>

namespace rovuzo {

namespace {

bool isOneOf(std::string_view name, std::initializer_list<std::string_view> names)
{
	return std::find(names.begin(), names.end(), name) != names.end();
}

bool presentAndNonEmpty(const std::optional<std::string> &text)
{
	return text && !text->empty();
}

// The first reported duration counts; later ones can only raise it.
void mergeDuration(std::optional<std::int64_t> &stored, const std::optional<std::int64_t> &reported)
{
	// Reports of 120, 80 and 150 leave 120, 120 and then 150; an absent report changes nothing.
	if (!stored)
		stored = reported;
	else if (reported && *reported > *stored)
		stored = reported;
}

std::int64_t saturatingIncrement(std::int64_t n)
{
	// Adding 1 to the largest value would be signed overflow, which is undefined, so the count
	// stays there.
	return n == std::numeric_limits<std::int64_t>::max() ? n : n + 1;
}

// The summary holds plain ints; larger reports stop at the limits.
int clampToInt(std::int64_t v)
{
	return static_cast<int>(
		std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

std::optional<int> clampToInt(const std::optional<std::int64_t> &v)
{
	// An absent code stays absent instead of turning into 0.
	if (!v)
		return std::nullopt;
	return clampToInt(*v);
}

} // namespace

SipSignalingRouteAccumulator::SipSignalingRouteAccumulator(std::string operationId, std::string callUUID)
    : operationId_(std::move(operationId)), callUUID_(std::move(callUUID))
{
}

std::optional<SipSignalingRouteSummary> SipSignalingRouteAccumulator::consume(const SipDiagnosticEvent &event)
{
	if (isTerminal_)
		return std::nullopt;
	const std::string &name = event.name;

	// An empty or absent target keeps the earlier one. connection.established counts for the
	// transport below but not here.
	if (isOneOf(name, {"candidate.selected", "binding.selected", "request.transmitted", "request.completed"}) &&
		presentAndNonEmpty(event.target))
		selectedTarget_ = event.target;
	if (isOneOf(name, {"candidate.selected", "binding.selected", "connection.established", "request.transmitted",
				  "request.completed"}) &&
		presentAndNonEmpty(event.transport))
		transport_ = event.transport;
	if (presentAndNonEmpty(event.routeSource))
		routeSource_ = event.routeSource;
	if (event.candidateCount)
		candidateCount_ = std::max(candidateCount_, *event.candidateCount);

	// A route source that is present but empty is not stored above, yet it also stops the branches
	// below from deriving one.
	const bool withoutRouteSource = !event.routeSource.has_value();
	if (name == "binding.selected") {
		sawBoundFlow_ = true;
		if (withoutRouteSource)
			routeSource_ = sawSRVResolution_ ? "srv-then-bound-flow" : "bound-flow";
		// A bound flow counts as one candidate even when no event reported a count.
		candidateCount_ = std::max<std::int64_t>(candidateCount_, 1);
	} else if (name == "candidate.selected") {
		sawSRVResolution_ = true;
		// A restored authentication outranks a bound flow seen earlier; without either flag the
		// text is "srv-resolution".
		if (withoutRouteSource)
			routeSource_ = sawAuthContinuation_ ? "auth-continuation"
				       : sawBoundFlow_      ? "bound-flow-then-srv"
							    : "srv-resolution";
	} else if (name == "auth.continuation_restored") {
		sawAuthContinuation_ = true;
		if (withoutRouteSource)
			routeSource_ = "auth-continuation";
	} else if (name == "candidate.skipped") {
		skippedCandidateCount_ = saturatingIncrement(skippedCandidateCount_);
	} else if (name == "fallback") {
		fallbackCount_ = saturatingIncrement(fallbackCount_);
	} else if (name == "dns.completed") {
		mergeDuration(dnsElapsedMilliseconds_,
			event.dnsElapsedMilliseconds ? event.dnsElapsedMilliseconds : event.elapsedMilliseconds);
	} else if (name == "connection.established" || name == "connection.failed") {
		mergeDuration(connectElapsedMilliseconds_, event.connectElapsedMilliseconds
								   ? event.connectElapsedMilliseconds
								   : event.elapsedMilliseconds);
		mergeDuration(tlsElapsedMilliseconds_, event.tlsElapsedMilliseconds);
	} else if (name == "request.transmitted") {
		inviteTransmitted_ = true;
	}

	// Before the end only values that are present overwrite, so a failure stays known through
	// later events that carry none.
	if (name != "request.completed") {
		if (event.failurePhase)
			failurePhase_ = event.failurePhase;
		if (event.errorCode)
			errorCode_ = event.errorCode;
		if (event.sipStatusCode)
			sipStatusCode_ = event.sipStatusCode;
		return std::nullopt;
	}
	// An authentication challenge: the attempt goes on with credentials.
	if (event.sipStatusCode == 401 || event.sipStatusCode == 407)
		return std::nullopt;
	// The final event overwrites even with absent values, so a failure on the way does not show up
	// in the summary of a success.
	failurePhase_ = event.failurePhase;
	errorCode_ = event.errorCode;
	sipStatusCode_ = event.sipStatusCode;
	isTerminal_ = true;
	return SipSignalingRouteSummary{
		operationId_,
		callUUID_,
		selectedTarget_,
		transport_,
		routeSource_,
		sawAuthContinuation_,
		clampToInt(candidateCount_),
		clampToInt(skippedCandidateCount_),
		clampToInt(fallbackCount_),
		dnsElapsedMilliseconds_,
		connectElapsedMilliseconds_,
		tlsElapsedMilliseconds_,
		inviteTransmitted_,
		failurePhase_,
		clampToInt(errorCode_),
		clampToInt(sipStatusCode_),
	};
}

} // namespace rovuzo
