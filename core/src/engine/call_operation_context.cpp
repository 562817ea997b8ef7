/*
 * Creates the pair of identifiers that accompanies a call operation, each from its own Uuid, and
 * carries it through JSON as two required strings.
 */
#include <rovuzo/core/engine/call_operation_context.h>

#include <rovuzo/core/support/uuid.h>

namespace rovuzo {

SipCallOperationContext SipCallOperationContext::make()
{
	SipCallOperationContext context;
	context.operationId = Uuid().string();
	context.callUUID = Uuid().string();
	return context;
}

Json SipCallOperationContext::toJson() const
{
	Json j = Json::object();
	j["operationId"] = operationId;
	j["callUUID"] = callUUID;
	return j;
}

SipCallOperationContext SipCallOperationContext::fromJson(const Json &json)
{
	// Checked before the fields are read, so that an array or a plain value is reported under this
	// context's own message.
	if (!json.is_object())
		throw JsonDecodeError("call operation context: expected an object");
	SipCallOperationContext context;
	context.operationId = json::require<std::string>(json, "operationId");
	context.callUUID = json::require<std::string>(json, "callUUID");
	return context;
}

} // namespace rovuzo
