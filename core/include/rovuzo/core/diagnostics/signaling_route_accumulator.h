// Folds the route diagnostics ("sip.route") of one outgoing INVITE into one
// signalling-route summary: the target and transport taken, how the route was
// found, candidates tried, skipped and fallen back from, DNS, connection and
// TLS times, whether the INVITE left, and how the attempt ended.
// A plain value: no lock, no clock, no side effects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <rovuzo/core/diagnostics/diagnostic_event.h>
#include <rovuzo/core/engine/sip_event.h>

namespace rovuzo {

class SipSignalingRouteAccumulator {
public:
	SipSignalingRouteAccumulator(std::string operationId, std::string callUUID);

	const std::string &operationId() const { return operationId_; }
	const std::string &callUUID() const { return callUUID_; }
	// A summary was produced; later events are ignored.
	bool isTerminal() const { return isTerminal_; }

	// Takes the next route diagnostic of the attempt. The first
	// "request.completed" that is not an authentication challenge (401, 407)
	// yields the summary, once. The event's ids are not compared with ours;
	// choosing the events is the caller's job.
	std::optional<SipSignalingRouteSummary> consume(const SipDiagnosticEvent &event);

private:
	std::string operationId_;
	std::string callUUID_;
	bool isTerminal_ = false;
	std::optional<std::string> selectedTarget_;
	std::optional<std::string> transport_;
	std::optional<std::string> routeSource_;
	bool sawBoundFlow_ = false;
	bool sawSRVResolution_ = false;
	bool sawAuthContinuation_ = false;
	std::int64_t candidateCount_ = 0;
	std::int64_t skippedCandidateCount_ = 0;
	std::int64_t fallbackCount_ = 0;
	std::optional<std::int64_t> dnsElapsedMilliseconds_;
	std::optional<std::int64_t> connectElapsedMilliseconds_;
	std::optional<std::int64_t> tlsElapsedMilliseconds_;
	bool inviteTransmitted_ = false;
	std::optional<std::string> failurePhase_;
	std::optional<std::int64_t> errorCode_;
	std::optional<std::int64_t> sipStatusCode_;
};

} // namespace rovuzo
