// The factory that hands out the SIP engine. There is one kind of engine.
#pragma once

#include <rovuzo/core/engine/sip_engine.h>

#include <optional>
#include <string_view>

namespace rovuzo {

enum class SipEngineKind { engine };

constexpr std::string_view rawValue(SipEngineKind)
{
	return "engine";
}

// "engine" gives the kind; any other text none.
constexpr std::optional<SipEngineKind> sipEngineKindFromRaw(std::string_view raw)
{
	return raw == "engine" ? std::optional<SipEngineKind>(SipEngineKind::engine) : std::nullopt;
}

struct SipEngineFactory {
	// NativeEngine::shared(), whatever the preference.
	static SipEngine &make(std::optional<SipEngineKind> preferred = std::nullopt);
};

} // namespace rovuzo
