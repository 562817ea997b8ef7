// The ROVUZO_ENGINE_* tuning variables shared by the application state, which
// writes them before every engine start, and the native engine, which reads
// them. A lock-guarded map instead of the process environment, so nothing
// calls setenv while engine threads run.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace rovuzo {

class EngineEnvironment {
public:
	virtual ~EngineEnvironment() = default;
	virtual std::optional<std::string> get(const std::string &name) const = 0;
	virtual bool has(const std::string &name) const { return get(name).has_value(); }
	virtual void set(const std::string &name, const std::string &value) = 0;
	virtual void unset(const std::string &name) = 0;
};

// The map. Thread-safe.
class EngineEnvironmentMap final : public EngineEnvironment {
public:
	EngineEnvironmentMap() = default;
	explicit EngineEnvironmentMap(std::map<std::string, std::string> initial) : values_(std::move(initial)) {}
	// Every ROVUZO_ENGINE_* variable of the process environment.
	static std::map<std::string, std::string> processVariables();
	// The process-wide map, seeded from the process environment on first use;
	// never destroyed.
	static EngineEnvironmentMap &shared();

	std::optional<std::string> get(const std::string &name) const override;
	void set(const std::string &name, const std::string &value) override;
	void unset(const std::string &name) override;
	std::map<std::string, std::string> snapshot() const;

private:
	mutable std::mutex mutex_;
	std::map<std::string, std::string> values_;
};

} // namespace rovuzo
