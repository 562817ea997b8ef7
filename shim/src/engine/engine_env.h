// The engine's tuning variables (ROVUZO_ENGINE_*), read through a replaceable
// reader, and the stack configuration text built from them and the start
// settings at every start.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace rovuzo::shim {

// One variable's value, nullopt when unset.
using EnvReader = std::function<std::optional<std::string>(const char *name)>;

// The reader installed with engine_set_environment_reader(), else the process
// environment. Any thread.
std::optional<std::string> engine_env(const char *name);

// Switch rules; all ignore letter case, unset and empty count alike.
bool env_truthy(const std::optional<std::string> &v);
bool env_defaulted(const std::optional<std::string> &v, bool dflt);
bool env_not_false(const std::optional<std::string> &v);
// Base-10 integer with optional sign; nullopt without digits, for trailing
// garbage or out of 64-bit range.
std::optional<int64_t> env_integer(const std::optional<std::string> &v);

// "default", "stable-uid", "numeric-device" or "named-device".
const char *device_kind(const std::string &name);

enum class AudioDriver : int { audiounit = 0, coreaudio = 1, bridge = 2 };
const char *driver_name(AudioDriver d);

enum class Latency { dflt, low_highmax, balanced, low };

struct DeviceOverride {
	bool set = false;
	std::string driver; // at most 15 characters
	std::string device; // at most 255; "default" when none given
};

// Everything read at start.
struct EngineEnv {
	AudioDriver driver = AudioDriver::bridge;
	bool mono = true;
	std::string rxmode = "main";
	const char *rxmode_source = "default"; // "environment", "default", "invalid-fallback"
	bool opus_stereo = false;
	bool opus_sprop_stereo = false;
	std::optional<int64_t> opus_bitrate;
	std::optional<std::string> opus_cbr; // "yes" or "no"
	bool aec_extended = false;
	bool aec_delay_agnostic = false;
	bool aec_echo = true;
	std::optional<uint32_t> aec_delay_ms; // 0 automatic
	bool aec_ns = false;
	std::optional<std::string> aec_ns_level_text;
	int aec_ns_level = 1;
	bool aec_metrics = false;
	uint32_t aec_metrics_interval_ms = 0;
	Latency latency = Latency::dflt;
	bool enable_turn = false;
	bool enable_ice = false;
	bool netroam = false;
	uint32_t netroam_interval = 0;
	DeviceOverride source, player, alert;
	bool vumeter = false;
	bool vu_log = false;
	bool audio_debug = false;
	bool audio_timing = false;
	uint32_t session_expires = 1800;
	bool sip_trace = false;
	bool sip_summary = false;
	uint32_t media_stall_ms = 4000;
	uint32_t capture_stall_ms = 1000;
	uint32_t send_stall_ms = 1000;
	uint32_t uplink_stall_ms = 4000;
	uint32_t media_lost_ms = 30000;
	// Values refused because they hold control characters (for warnings).
	std::vector<std::string> refused;
};

// raw_log_level: the start record's log_level as given (0 turns the debug
// switches on).
EngineEnv read_engine_env(const EnvReader &env, uint32_t raw_log_level);

// Noise suppression level from its text: 0 low .. 3 very high, 1 otherwise.
int ns_level_from_text(const std::optional<std::string> &v);
// 0 automatic, else 10..500.
uint32_t aec_delay_from_text(const std::optional<std::string> &v);

// Read at each account registration or modification.
struct AccountEnv {
	std::optional<uint32_t> regint;    // clamped to 60..3600
	std::optional<std::string> sipnat; // nullopt: not set; "" disabled ("off"/"none")
	std::string medianat = "stun";
};
AccountEnv read_account_env(const EnvReader &env);

// The start settings the text needs.
struct TextSettings {
	int32_t skip_server_verify = 0; // refused with a warning
	int32_t listen = 0;
	uint32_t sip_port = 0;
	uint32_t rtp_port_base = 0;
	uint32_t rtp_port_count = 0;
	uint32_t max_calls = 0;
	std::string dns_servers;
	int32_t use_dns_servers = 0;
	std::string capture_device;  // selected, empty: default
	std::string playback_device; // selected, empty: default
};

struct LogLine {
	uint32_t level; // 1 info, 2 warning
	std::string text;
};

enum : size_t { kConfigTextMax = 8192 };

// Builds the text into out (at most 8192 bytes). 0; 12 when a line does not
// fit (out then holds what was built); 22 for a formatting error. The
// start-up report lines are appended to log. Values with control characters
// never reach the text: such a device becomes "default", such a level text
// or name-server token is left out, each with a warning. Name servers are
// written as address:port (port 53 unless typed); a token that is no IP
// address is left out with a warning.
int build_config_text(const TextSettings &s, const EngineEnv &env, std::string &out, std::vector<LogLine> *log);

// True when the text holds a byte below 0x20 or 0x7f.
bool has_control(const std::string &v);

} // namespace rovuzo::shim
