/*
 * Reaches the engine, the tone bus and the resampler of a separately loaded module through one
 * entry table looked up by name. Making a wrapper does not ask for the entry; the first use does,
 * and the result, good or bad, is kept for the life of the module object. Without an entry each
 * wrapper gives its own empty answer: a null engine, kBusNotRunning or nullopt.
 */
#include <rovuzo/ui/shell/engine_module.h>

#include <rovuzo/core/config/program_layout.h>

namespace rovuzo::ui {

namespace {

// What the bus answers a play while it is not running.
constexpr int kBusNotRunning = 35;

// The bus of the module's audio bridge, reached on the first call.
class ModuleToneBus final : public ToneBus {
public:
	explicit ModuleToneBus(EngineModule &module) : module_(module) {}

	bool isReady() override
	{
		ToneBus *bus = this->bus();
		return bus && bus->isReady();
	}
	int playTracked(std::uint32_t slot, const std::int16_t *samples, std::uint32_t count, bool loop,
		std::uint64_t *handle, float gain) override
	{
		ToneBus *bus = this->bus();
		return bus ? bus->playTracked(slot, samples, count, loop, handle, gain) : kBusNotRunning;
	}
	void stopTracked(std::uint32_t slot, std::uint64_t handle) override
	{
		if (ToneBus *bus = this->bus())
			bus->stopTracked(slot, handle);
	}
	void stopAll() override
	{
		if (ToneBus *bus = this->bus())
			bus->stopAll();
	}

private:
	ToneBus *bus()
	{
		// One attempt only: if the module gives no entry, bus_ stays null and later plays answer
		// kBusNotRunning. Threads that arrive together wait for the same lookup, so bus_ is read
		// only once it is settled.
		std::call_once(once_, [this] {
			if (const EngineModuleEntry *entry = module_.entry())
				bus_ = entry->toneBus();
		});
		return bus_.get();
	}

	EngineModule &module_;
	std::once_flag once_;
	std::shared_ptr<ToneBus> bus_;
};

} // namespace

EngineModule::EngineModule(std::string path) : path_(std::move(path)), library_(path_.c_str()) {}

EngineModule &EngineModule::shared()
{
	// Never deleted, so wrappers that hold a reference to the module can still use it while the
	// program's statics are torn down.
	static EngineModule *const module =
		new EngineModule((ProgramLayout::running().moduleDir / "librovuzo_engine.so").string());
	return *module;
}

const EngineModuleEntry *EngineModule::entry()
{
	std::call_once(once_, [this] {
		auto function = library_.find<EngineModuleEntryFunction>(kEngineModuleEntryName);
		if (function)
			entry_ = function();
		else if (!library_.error().empty())
			error_ = library_.error();
		else
			error_ = path_ + " has no " + kEngineModuleEntryName;
	});
	return entry_;
}

const std::string &EngineModule::error()
{
	// The lookup must run first, or the text would be empty just because nothing had asked for the
	// module yet.
	entry();
	return error_;
}

std::shared_ptr<DeferredSipEngine> EngineModule::makeEngine()
{
	return std::make_shared<DeferredSipEngine>([this]() -> std::shared_ptr<SipEngine> {
		const EngineModuleEntry *entry = this->entry();
		if (!entry)
			return nullptr;
		// The module's engine is never destroyed; the pointer does not own it.
		return std::shared_ptr<SipEngine>(&entry->engine(), [](SipEngine *) {});
	});
}

std::shared_ptr<ToneBus> EngineModule::makeToneBus()
{
	return std::make_shared<ModuleToneBus>(*this);
}

MonoResampler EngineModule::makeMonoResampler()
{
	auto resampler = std::make_shared<MonoResampler>();
	// Copies of the returned callable share one flag and one found function. A once_flag cannot be
	// copied, so it could not sit in the lambda by value.
	auto once = std::make_shared<std::once_flag>();
	return [this, resampler, once](const std::int16_t *frames, std::uint32_t count, std::uint32_t rate,
		       std::uint32_t channels) -> std::optional<std::vector<std::int16_t>> {
		std::call_once(*once, [&] {
			if (const EngineModuleEntry *entry = this->entry())
				*resampler = entry->monoResampler();
		});
		if (!*resampler)
			return std::nullopt;
		return (*resampler)(frames, count, rate, channels);
	};
}

} // namespace rovuzo::ui
