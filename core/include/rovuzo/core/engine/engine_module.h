// What the native engine's module hands the program that opens it: the one
// engine, and the audio bridge's tone bus and capture converter. The module
// exports one C function, named kEngineModuleEntryName, of type
// EngineModuleEntryFunction.
#pragma once

#include <rovuzo/core/audio/tone_bus.h>
#include <rovuzo/core/engine/sip_engine.h>

#include <memory>

namespace rovuzo {

struct EngineModuleEntry {
	// The process's engine, never destroyed.
	SipEngine &(*engine)();
	std::shared_ptr<ToneBus> (*toneBus)();
	MonoResampler (*monoResampler)();
};

inline constexpr const char kEngineModuleEntryName[] = "rovuzo_engine_module_entry";
using EngineModuleEntryFunction = const EngineModuleEntry *(*)();

} // namespace rovuzo
