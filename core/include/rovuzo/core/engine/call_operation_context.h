// The identity of one outgoing-call operation: the id written in logs and
// diagnostic correlations, and the call's UUID as the journal and the SIP
// capture know it. Travels with makeCall and comes back in its answers.
#pragma once

#include <rovuzo/core/support/json.h>

#include <cstddef>
#include <functional>
#include <string>

namespace rovuzo {

struct SipCallOperationContext {
	std::string operationId;
	std::string callUUID;

	// Two fresh random UUIDs in their upper-case text form: the first becomes
	// the operation id, the second the call UUID.
	static SipCallOperationContext make();

	friend bool operator==(const SipCallOperationContext &, const SipCallOperationContext &) = default;

	// {"callUUID": ..., "operationId": ...}; decoding requires both as strings.
	Json toJson() const;
	static SipCallOperationContext fromJson(const Json &json);
};

} // namespace rovuzo

template <>
struct std::hash<rovuzo::SipCallOperationContext> {
	std::size_t operator()(const rovuzo::SipCallOperationContext &c) const noexcept
	{
		const std::size_t a = std::hash<std::string>{}(c.operationId);
		const std::size_t b = std::hash<std::string>{}(c.callUUID);
		return a ^ (b + 0x9E3779B97F4A7C15ull + (a << 6) + (a >> 2));
	}
};
