// The JSON fields a traced SIP frame and a frame stored in a capture file have
// in common, under the same keys. Each record adds its own id, time stamp,
// message and truncation flag.
#pragma once

#include <rovuzo/core/support/json.h>

#include <cstdint>
#include <optional>
#include <string>

namespace rovuzo::sip_frame_fields {

template <typename Frame>
void put(Json &j, const Frame &f)
{
	json::putOptional(j, "callId", f.callId);
	json::putOptional(j, "sipCallId", f.sipCallId);
	j["tx"] = f.tx;
	j["transport"] = f.transport;
	j["srcAddress"] = f.srcAddress;
	j["dstAddress"] = f.dstAddress;
	json::putOptional(j, "method", f.method);
	json::putOptional(j, "statusCode", f.statusCode);
	json::putOptional(j, "reason", f.reason);
	json::putOptional(j, "cseq", f.cseq);
}

// Throws JsonDecodeError like the json:: readers it uses.
template <typename Frame>
void read(const Json &j, Frame &f)
{
	f.callId = json::optional<std::int64_t>(j, "callId");
	f.sipCallId = json::optional<std::string>(j, "sipCallId");
	f.tx = json::require<bool>(j, "tx");
	f.transport = json::require<std::int64_t>(j, "transport");
	f.srcAddress = json::require<std::string>(j, "srcAddress");
	f.dstAddress = json::require<std::string>(j, "dstAddress");
	f.method = json::optional<std::string>(j, "method");
	f.statusCode = json::optional<std::int64_t>(j, "statusCode");
	f.reason = json::optional<std::string>(j, "reason");
	f.cseq = json::optional<std::string>(j, "cseq");
}

} // namespace rovuzo::sip_frame_fields
