// The choices of the application's settings, with the raw texts config.ini and
// the engine environment use. Raw texts match exactly and case-sensitively.
#pragma once

#include <rovuzo/core/support/json.h>

#include <optional>
#include <string_view>

namespace rovuzo {

#define ROVUZO_SETTING_ENUM(Type, table, ...)                                                                          \
	inline constexpr EnumCase<Type> table##Cases[] = {__VA_ARGS__};                                                \
	inline constexpr EnumTable<Type> table{table##Cases};                                                          \
	inline std::string_view rawValue(Type v)                                                                       \
	{                                                                                                              \
		return table.raw(v);                                                                                   \
	}

// The engine's audio backend: its own audio bridge, the audio-queue backend, or
// the output-unit backend.
enum class EngineAudioDriver { rovuzoBridge, coreaudio, audiounit };
ROVUZO_SETTING_ENUM(EngineAudioDriver, kEngineAudioDrivers, {EngineAudioDriver::rovuzoBridge, "rovuzo_bridge"},
	{EngineAudioDriver::coreaudio, "coreaudio"}, {EngineAudioDriver::audiounit, "audiounit"})

enum class EngineAudioLatencyProfile { default_, lowHighMax, balanced, low };
ROVUZO_SETTING_ENUM(EngineAudioLatencyProfile, kEngineAudioLatencyProfiles,
	{EngineAudioLatencyProfile::default_, "default"}, {EngineAudioLatencyProfile::lowHighMax, "low_highmax"},
	{EngineAudioLatencyProfile::balanced, "balanced"}, {EngineAudioLatencyProfile::low, "low"})

enum class EngineLogLevel { debug, info, warn, error };
ROVUZO_SETTING_ENUM(EngineLogLevel, kEngineLogLevels, {EngineLogLevel::debug, "debug"}, {EngineLogLevel::info, "info"},
	{EngineLogLevel::warn, "warn"}, {EngineLogLevel::error, "error"})

// How much call-statistics detail goes into the journal.
enum class CallStatsJournalMode { summary, full };
ROVUZO_SETTING_ENUM(CallStatsJournalMode, kCallStatsJournalModes, {CallStatsJournalMode::summary, "summary"},
	{CallStatsJournalMode::full, "full"})

// Whether SIP messages are traced into the log (stored as a flag).
enum class SipTraceMode { off, headers };
ROVUZO_SETTING_ENUM(SipTraceMode, kSipTraceModes, {SipTraceMode::off, "off"}, {SipTraceMode::headers, "headers"})

// What a pressed dial-pad key plays.
enum class DTMFFeedbackMode { off, mask, tone };
ROVUZO_SETTING_ENUM(DTMFFeedbackMode, kDTMFFeedbackModes, {DTMFFeedbackMode::off, "off"},
	{DTMFFeedbackMode::mask, "mask"}, {DTMFFeedbackMode::tone, "tone"})

// What happens to a new incoming call.
enum class IncomingCallPolicy { manual, autoAnswer, autoReject };
ROVUZO_SETTING_ENUM(IncomingCallPolicy, kIncomingCallPolicies, {IncomingCallPolicy::manual, "manual"},
	{IncomingCallPolicy::autoAnswer, "autoAnswer"}, {IncomingCallPolicy::autoReject, "autoReject"})

// How a call that arrives during another call is announced.
enum class IncomingWhileBusyAlert { callWaiting, ringtone };
ROVUZO_SETTING_ENUM(IncomingWhileBusyAlert, kIncomingWhileBusyAlerts,
	{IncomingWhileBusyAlert::callWaiting, "call_waiting"}, {IncomingWhileBusyAlert::ringtone, "ringtone"})

enum class UpdateChannel { beta, dev };
ROVUZO_SETTING_ENUM(UpdateChannel, kUpdateChannels, {UpdateChannel::beta, "beta"}, {UpdateChannel::dev, "dev"})

// Which contacts are listed.
enum class ContactsMode { all, internalContacts, macOS };
ROVUZO_SETTING_ENUM(ContactsMode, kContactsModes, {ContactsMode::all, "all"},
	{ContactsMode::internalContacts, "internal"}, {ContactsMode::macOS, "macos"})

#undef ROVUZO_SETTING_ENUM

} // namespace rovuzo
