// The engine's environment: what the settings want, what the running
// engine was started with, and what was set from outside.
#pragma once

#include <rovuzo/app/model/app_state_types.h>
#include <rovuzo/app/settings/settings_values.h>
#include <rovuzo/core/engine/stack_settings.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rovuzo {

// The engine-environment settings: what is wanted and what the running
// engine was started with (absent until the first start).
struct EngineEnvironmentState {
	EngineCodecEnv codec;
	bool aecExtended = false;
	bool aecForceMono = false;
	bool aecAdaptive = true;
	bool aecEcho = true;
	std::optional<std::int64_t> aecDelayMs;
	bool aecNoiseSuppression = false;
	std::string aecNoiseSuppressionLevel = "moderate";

	std::optional<EngineAudioDriver> lastAudioDriver;
	std::optional<EngineAudioLatencyProfile> lastAudioLatency;
	std::optional<EngineLogLevel> lastLogLevel;
	std::optional<SipTraceMode> lastSipTraceMode;
	std::optional<bool> lastSipSummaryEnabled;
	std::vector<CodecProfile> lastGlobalCodecPrefs; // empty: the first comparison finds a change
	std::optional<EngineCodecEnv> lastCodec;
	std::optional<bool> lastAecExtended;
	std::optional<bool> lastAecForceMono;
	std::optional<bool> lastAecAdaptive;
	std::optional<bool> lastAecEcho;
	std::optional<std::int64_t> lastAecDelayMs;
	std::optional<bool> lastAecNoiseSuppression;
	std::optional<std::string> lastAecNoiseSuppressionLevel;
};

// The engine variables set from outside the program, which the settings leave alone.
struct ExternalEngineOverrides {
	bool logLevel = false;
	bool sipTrace = false;
	bool sipSummary = false;
	bool audioDriver = false;
	bool netroam = false;
	bool netroamInterval = false;
	bool aecMetrics = false;
	bool aecNoiseSuppression = false;
	bool aecEcho = false;
};

} // namespace rovuzo
