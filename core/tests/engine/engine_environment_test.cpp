#include <rovuzo/core/engine/engine_environment.h>

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

// The values a map starts with are from outside until something sets or
// removes them; a value set later is never from outside, even one set back
// to what came from outside, nor is one set while the map was empty.
TEST(EngineEnvironmentMap, StartingValuesAreFromOutsideUntilWritten)
{
	EngineEnvironmentMap map({{"KEPT", "1"}, {"SET", "1"}, {"SET_SAME", "1"}, {"REMOVED", "1"}, {"EMPTY", ""}});
	map.set("SET", "2");
	map.set("SET_SAME", "1");
	map.unset("REMOVED");
	map.set("ADDED", "1");
	map.unset("NEVER_THERE");
	const struct {
		const char *name;
		bool outside;
		std::optional<std::string> value;
	} cases[] = {
		{"KEPT", true, "1"},
		{"EMPTY", true, ""},
		{"SET", false, "2"},
		{"SET_SAME", false, "1"},
		{"REMOVED", false, std::nullopt},
		{"ADDED", false, "1"},
		{"NEVER_THERE", false, std::nullopt},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(map.fromOutside(c.name), c.outside) << c.name;
		EXPECT_EQ(map.get(c.name), c.value) << c.name;
		EXPECT_EQ(map.has(c.name), c.value.has_value()) << c.name;
	}
	EXPECT_FALSE(EngineEnvironmentMap().fromOutside("KEPT"));
}

} // namespace
} // namespace rovuzo
