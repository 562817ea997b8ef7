// The entry of the native engine's module.
#include <rovuzo/core/engine/engine_module.h>
#include <rovuzo/engine/native_tone_bus.h>
#include <rovuzo/engine/sip_engine_factory.h>

#include <string_view>
#include <type_traits>

extern "C" __attribute__((visibility("default"))) const rovuzo::EngineModuleEntry *rovuzo_engine_module_entry()
{
	static const rovuzo::EngineModuleEntry entry{
		[]() -> rovuzo::SipEngine & { return rovuzo::SipEngineFactory::make(); },
		&rovuzo::makeNativeToneBus,
		&rovuzo::nativeMonoResampler,
	};
	return &entry;
}

// The program looks the entry up by its name and calls it as this type.
static_assert(std::string_view(rovuzo::kEngineModuleEntryName) == "rovuzo_engine_module_entry");
static_assert(std::is_same_v<decltype(&rovuzo_engine_module_entry), rovuzo::EngineModuleEntryFunction>);
