/*
 * Keeps a mutex-guarded map of engine settings, seeded from the process environment entries that
 * carry the engine prefix. The environment is read once, when shared() first runs; set and unset
 * change this map and leave the environment itself alone. A second set of names records which
 * values still stem from the seed, and set or unset drops a name from it.
 */
#include <rovuzo/core/engine/engine_environment.h>

#include <cstring>

extern char **environ;

namespace rovuzo {

std::map<std::string, std::string> EngineEnvironmentMap::processVariables()
{
	std::map<std::string, std::string> map;
	static constexpr char prefix[] = "ROVUZO_ENGINE_";
	for (char **entry = environ; entry && *entry; ++entry) {
		if (std::strncmp(*entry, prefix, sizeof prefix - 1) != 0)
			continue;
		const char *eq = std::strchr(*entry, '=');
		if (!eq)
			continue;
		// Splits at the first '=', so "ROVUZO_ENGINE_X=a=b" yields the value "a=b".
		map[std::string(*entry, static_cast<std::size_t>(eq - *entry))] = std::string(eq + 1);
	}
	return map;
}

EngineEnvironmentMap::EngineEnvironmentMap(std::map<std::string, std::string> initial) : values_(std::move(initial))
{
	for (const auto &entry : values_)
		outside_.insert(entry.first);
}

EngineEnvironmentMap &EngineEnvironmentMap::shared()
{
	// Never deleted, so code that runs during static destruction can still use it.
	static auto *map = new EngineEnvironmentMap(processVariables());
	return *map;
}

std::optional<std::string> EngineEnvironmentMap::get(const std::string &name) const
{
	std::lock_guard lock(mutex_);
	auto it = values_.find(name);
	if (it == values_.end())
		return std::nullopt;
	return it->second;
}

bool EngineEnvironmentMap::fromOutside(const std::string &name) const
{
	std::lock_guard lock(mutex_);
	return outside_.contains(name);
}

void EngineEnvironmentMap::set(const std::string &name, const std::string &value)
{
	std::lock_guard lock(mutex_);
	values_[name] = value;
	outside_.erase(name);
}

void EngineEnvironmentMap::unset(const std::string &name)
{
	std::lock_guard lock(mutex_);
	values_.erase(name);
	outside_.erase(name);
}

std::map<std::string, std::string> EngineEnvironmentMap::snapshot() const
{
	std::lock_guard lock(mutex_);
	return values_;
}

} // namespace rovuzo
