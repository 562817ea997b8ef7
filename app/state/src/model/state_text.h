// Small text helpers shared by the state's sources.
#pragma once

#include <rovuzo/core/engine/sip_engine.h>

#include <set>
#include <string>
#include <vector>

namespace rovuzo::state_text {

// "succeeded", "engineStopped", "failed(statusCode: 35)", ...
inline std::string commandResult(const SipEngineCommandResult &result)
{
	// Every listed kind returns from inside the switch, so the empty string after it is reached
	// only by a value outside the list.
	switch (result.kind()) {
	case SipEngineCommandResult::Kind::succeededWithAccountMappingGeneration:
		// The generation is dereferenced unchecked: this kind must carry one, as failed must carry
		// a status code.
		return "succeededWithAccountMappingGeneration(" + std::to_string(*result.accountMappingGeneration()) +
		       ")";
	case SipEngineCommandResult::Kind::failed:
		return "failed(statusCode: " + std::to_string(*result.statusCode()) + ")";
	case SipEngineCommandResult::Kind::succeeded:
		return "succeeded";
	case SipEngineCommandResult::Kind::engineStopped:
		return "engineStopped";
	case SipEngineCommandResult::Kind::unsupported:
		return "unsupported";
	}
	return {};
}

// "[3, 7]"
template <typename Ids>
std::string idList(const Ids &ids)
{
	std::string out = "[";
	bool first = true;
	for (int id : ids) {
		// The separator goes before each id but the first, so an empty container gives "[]".
		out += (first ? "" : ", ") + std::to_string(id);
		first = false;
	}
	return out + "]";
}

} // namespace rovuzo::state_text
