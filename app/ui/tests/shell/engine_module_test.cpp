#include <rovuzo/ui/shell/engine_module.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace rovuzo::ui {
namespace {

// A module that is missing, or is a library without the entry: the engine
// never starts, the tone bus is never ready, the converter converts nothing,
// and the error says why.
TEST(EngineModule, WithoutAModuleNothingStartsAndTheErrorSaysWhy)
{
	const struct {
		const char *path;
		const char *why;
	} cases[] = {
		{"/nonexistent/librovuzo_engine.so", "cannot load /nonexistent/librovuzo_engine.so: "},
		{"libm.so.6", "libm.so.6 has no rovuzo_engine_module_entry"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		EngineModule module(c.path);
		auto engine = module.makeEngine();
		auto bus = module.makeToneBus();
		EXPECT_FALSE(bus->isReady());
		EXPECT_EQ(module.entry(), nullptr);
		EXPECT_EQ(module.error().rfind(c.why, 0), 0u) << module.error();
		EXPECT_FALSE(engine->load());
		engine->start(false, "", 4000, 100, SipDNSMode::system, "", 4);
		EXPECT_FALSE(engine->isStarted());
		std::uint64_t handle = 0;
		const std::int16_t samples[4] = {};
		EXPECT_EQ(bus->playTracked(0, samples, 4, false, &handle, 1.0f), 35);
		EXPECT_EQ(handle, 0u);
		bus->stopTracked(0, 1);
		bus->stopAll();
		EXPECT_EQ(module.makeMonoResampler()(samples, 2, 8000, 2), std::nullopt);
	}
}

#ifdef ROVUZO_PROGRAM_HAS_ENGINE
// The build's module beside this binary, as beside the program: one engine,
// and the audio bridge's converter.
TEST(EngineModule, TheBuildsModuleGivesItsEngineAndConverter)
{
	EngineModule &module = EngineModule::shared();
	const EngineModuleEntry *entry = module.entry();
	ASSERT_NE(entry, nullptr) << module.error();
	EXPECT_TRUE(module.error().empty());
	EXPECT_EQ(&entry->engine(), &entry->engine());
	EXPECT_TRUE(module.makeEngine()->load());
	// 10 ms of 48 kHz stereo becomes mono.
	const std::vector<std::int16_t> stereo(960, 1000);
	const auto mono = module.makeMonoResampler()(stereo.data(), 480, 48000, 2);
	ASSERT_TRUE(mono);
	EXPECT_FALSE(mono->empty());
}
#endif

} // namespace
} // namespace rovuzo::ui
