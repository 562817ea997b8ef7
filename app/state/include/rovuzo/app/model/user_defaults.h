// Small values the windows keep across launches (the journal's seen missed
// calls and window settings). The program keeps them in the desktop's
// settings file; tests use MemoryUserDefaults. Main thread only.
#pragma once

#include <rovuzo/core/support/json.h>

#include <map>
#include <optional>
#include <string>

namespace rovuzo {

class UserDefaults {
public:
	virtual ~UserDefaults() = default;
	// None when the key has no value (or the stored text is not JSON).
	virtual std::optional<Json> value(const std::string &key) const = 0;
	virtual void setValue(const std::string &key, const Json &value) = 0;

	bool boolValue(const std::string &key, bool fallback) const
	{
		auto v = value(key);
		return v && v->is_boolean() ? v->get<bool>() : fallback;
	}
	std::string stringValue(const std::string &key, const std::string &fallback) const
	{
		auto v = value(key);
		return v && v->is_string() ? v->get<std::string>() : fallback;
	}
};

class MemoryUserDefaults final : public UserDefaults {
public:
	std::optional<Json> value(const std::string &key) const override
	{
		auto it = values.find(key);
		return it == values.end() ? std::nullopt : std::optional<Json>(it->second);
	}
	void setValue(const std::string &key, const Json &value) override
	{
		values[key] = value;
		++writes;
	}

	std::map<std::string, Json> values;
	int writes = 0;
};

} // namespace rovuzo
