// The ROVUZO_ENGINE_* tuning variables shared by the application state, which
// writes them before every engine start, and the native engine, which reads
// them. A lock-guarded map instead of the process environment, so nothing
// calls setenv while engine threads run.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace rovuzo {

class EngineEnvironment {
public:
	virtual ~EngineEnvironment() = default;
	virtual std::optional<std::string> get(const std::string &name) const = 0;
	virtual bool has(const std::string &name) const { return get(name).has_value(); }
	// Whether `name` holds a value given from outside the program, one that
	// nothing in it has set or removed since.
	virtual bool fromOutside(const std::string &name) const = 0;
	virtual void set(const std::string &name, const std::string &value) = 0;
	virtual void unset(const std::string &name) = 0;
};

// The map. Thread-safe. The values it starts with are the ones from
// outside; it outlives the states that write it, so a value one of them set
// is not taken for an outside one by the next.
class EngineEnvironmentMap final : public EngineEnvironment {
public:
	EngineEnvironmentMap() = default;
	explicit EngineEnvironmentMap(std::map<std::string, std::string> initial);
	// Every ROVUZO_ENGINE_* variable of the process environment.
	static std::map<std::string, std::string> processVariables();
	// The process-wide map, seeded from the process environment on first use;
	// never destroyed.
	static EngineEnvironmentMap &shared();

	std::optional<std::string> get(const std::string &name) const override;
	bool fromOutside(const std::string &name) const override;
	void set(const std::string &name, const std::string &value) override;
	void unset(const std::string &name) override;
	std::map<std::string, std::string> snapshot() const;

private:
	mutable std::mutex mutex_;
	std::map<std::string, std::string> values_;
	std::set<std::string> outside_;
};

} // namespace rovuzo
