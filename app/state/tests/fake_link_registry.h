// A desktop handler table in memory, for the call-link tests.
#pragma once

#include <rovuzo/app/links/call_link_handlers.h>

#include <map>

namespace rovuzo::testing_support {

// A desktop handler table in memory.
class FakeRegistry final : public LinkHandlerRegistry {
public:
	std::map<std::string, std::string> defaults;                  // scheme -> id
	std::map<std::string, std::vector<std::string>> lists;        // scheme -> ids
	std::map<std::string, LinkHandlerRegistry::Application> apps; // id -> entry
	std::map<std::string, int> refusals;                          // scheme -> status
	std::vector<std::string> registered;
	int setCount = 0;
	int queries = 0;                    // default-handler reads
	std::string own = "rovuzo.desktop"; // empty: a program that is not installed

	std::string ownId() override { return own; }
	std::optional<std::string> defaultHandler(const std::string &scheme) override
	{
		++queries;
		auto it = defaults.find(scheme);
		return it == defaults.end() ? std::nullopt : std::optional(it->second);
	}
	std::vector<std::string> handlers(const std::string &scheme) override { return lists[scheme]; }
	std::optional<Application> application(const std::string &id) override
	{
		auto it = apps.find(id);
		return it == apps.end() ? std::nullopt : std::optional(it->second);
	}
	int registerApplication(const std::string &id) override
	{
		registered.push_back(id);
		return 0;
	}
	int setDefaultHandler(const std::string &scheme, const std::string &id) override
	{
		++setCount;
		if (auto it = refusals.find(scheme); it != refusals.end())
			return it->second;
		defaults[scheme] = id;
		return 0;
	}
};

} // namespace rovuzo::testing_support
