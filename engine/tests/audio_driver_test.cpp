/*
 * Pins how text maps to audio drivers and engine kinds. Driver names tolerate surrounding
 * whitespace and letter case, while engine kinds must match exactly.
 */
#include <rovuzo/engine/audio_driver.h>
#include <rovuzo/engine/sip_engine_factory.h>

#include <gtest/gtest.h>

#include <vector>

using namespace rovuzo;

namespace {

TEST(AudioDriverName, Normalises)
{
	struct Case {
		std::optional<std::string_view> name;
		NativeAudioDriver expected;
	};
	// A missing or blank name selects the bridge, but an unknown name such as "pulse" selects
	// audiounit. Inner whitespace is kept, so "core audio" counts as unknown.
	for (auto c : std::vector<Case>{{std::nullopt, NativeAudioDriver::rovuzoBridge},
		     {"", NativeAudioDriver::rovuzoBridge}, {" \t\n", NativeAudioDriver::rovuzoBridge},
		     {"rovuzo_bridge", NativeAudioDriver::rovuzoBridge},
		     {" ROVUZO_Bridge ", NativeAudioDriver::rovuzoBridge},
		     {" CoreAudio ", NativeAudioDriver::coreaudio}, {"COREAUDIO", NativeAudioDriver::coreaudio},
		     {"audiounit", NativeAudioDriver::audiounit}, {"pulse", NativeAudioDriver::audiounit},
		     {"core audio", NativeAudioDriver::audiounit}}) {
		// The quotes make whitespace-only names visible in failure output.
		SCOPED_TRACE(c.name ? "'" + std::string(*c.name) + "'" : "<none>");
		EXPECT_EQ(normalizeAudioDriverName(c.name), c.expected);
	}
}

TEST(SipEngineKind, RawValues)
{
	EXPECT_EQ(sipEngineKindFromRaw("engine"), SipEngineKind::engine);
	EXPECT_EQ(rawValue(SipEngineKind::engine), "engine");
	for (auto raw : {"other", "Engine", "", " engine"}) {
		SCOPED_TRACE(raw);
		EXPECT_EQ(sipEngineKindFromRaw(raw), std::nullopt);
	}
}

} // namespace
