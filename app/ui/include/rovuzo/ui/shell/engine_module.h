// The native engine's module (librovuzo_engine.so beside the program in a
// build tree, in PREFIX/lib/rovuzo when installed), opened on its first use: the program starts without its libraries
// and opens it once the window is painted.
#pragma once

#include <rovuzo/core/engine/deferred_sip_engine.h>
#include <rovuzo/core/engine/engine_module.h>
#include <rovuzo/platform/shared_library.h>

#include <memory>
#include <mutex>
#include <string>

namespace rovuzo::ui {

class EngineModule {
public:
	explicit EngineModule(std::string path);
	EngineModule(const EngineModule &) = delete;
	EngineModule &operator=(const EngineModule &) = delete;

	// The running program's module; never destroyed.
	static EngineModule &shared();

	// The module's entry, opening the module on the first call; null when it
	// cannot be opened or has no entry (see error()). Thread-safe.
	const EngineModuleEntry *entry();
	// Why entry() is null: names the module and the loader's reason.
	const std::string &error();
	const std::string &path() const { return path_; }

	// The engine over this module, opened on its first command.
	std::shared_ptr<DeferredSipEngine> makeEngine();
	// The tone bus and capture converter over this module, opened on their
	// first use; without the module the bus is never ready and the converter
	// converts nothing.
	std::shared_ptr<ToneBus> makeToneBus();
	MonoResampler makeMonoResampler();

private:
	const std::string path_;
	platform::SharedLibrary library_;
	std::once_flag once_;
	const EngineModuleEntry *entry_ = nullptr;
	std::string error_;
};

} // namespace rovuzo::ui
