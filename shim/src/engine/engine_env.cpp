/*
 * Turns environment variables into typed engine settings, and those settings into the config text
 * the engine reads. A value is looked up through an installed reader, or through getenv when there
 * is none, then parsed, clamped or dropped by small helpers that fall back to defaults instead of
 * failing. Names of some refused variables are collected while reading and logged later, when the
 * text is built from the parsed values and the caller's own settings. The state kept between calls
 * is the reader and its argument, held under one mutex, so a reader has to be installed before the
 * variables are read to have an effect.
 */
#include "engine_env.h"
#include "routes.h"

#include <shim/engine_shim.h>

#include <base/errnum.h>
#include <base/fmt.h>
#include <base/sa.h>
#include <base/text.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

namespace rovuzo::shim {
namespace {

// Guards g_reader and g_reader_arg as a pair. It is not recursive and stays locked while the
// reader runs.
std::mutex g_reader_mutex;
engine_env_reader_fn g_reader = nullptr;
void *g_reader_arg = nullptr;

// Ignores case but not blanks: " yes" matches nothing. An unset value matches no word.
bool eq_nocase(const std::optional<std::string> &v, std::initializer_list<std::string_view> words)
{
	if (!v)
		return false;
	for (std::string_view w : words)
		if (str_iequal(*v, w))
			return true;
	return false;
}

bool empty(const std::optional<std::string> &v)
{
	return !v || v->empty();
}

// Stall rule: default for unset, empty, unparsable or negative; 0 off;
// 1..999 give 1000; above 60000 gives 60000.
uint32_t stall(const std::optional<std::string> &v, uint32_t dflt)
{
	auto n = env_integer(v);
	// A number too large for 64 bits comes back from env_integer as nothing, so it gives the
	// default and not the 60000 cap.
	if (!n || *n < 0)
		return dflt;
	if (*n == 0)
		return 0;
	if (*n < 1000)
		return 1000;
	if (*n > 60000)
		return 60000;
	return static_cast<uint32_t>(*n);
}

// Parses "driver,device". An unset variable or an empty driver, as in ",Mic", leaves the override
// off. There is no log here, so a refused variable is noted by name in refused and
// build_config_text reports it.
DeviceOverride read_override(const EnvReader &env, const char *name, std::vector<std::string> &refused)
{
	DeviceOverride o;
	auto v = env(name);
	if (!v)
		return o;
	const std::string s(str_trim(std::string_view(*v).substr(0, 511)));
	// Only the first comma splits, so "coreaudio, Desk, left" gives driver "coreaudio" and device
	// "Desk, left". Without a comma, substr(0, npos) takes the whole text as driver.
	size_t comma = s.find(',');
	std::string drv(str_trim(std::string_view(s).substr(0, comma)));
	std::string dev = comma == std::string::npos ? std::string()
						     : std::string(str_trim(std::string_view(s).substr(comma + 1)));
	if (drv.empty())
		return o;
	// A bad driver drops the whole override, while a bad device below costs only the device: the
	// driver still applies, with "default".
	if (has_control(drv)) {
		refused.push_back(name);
		return o;
	}
	if (has_control(dev)) {
		refused.push_back(name);
		dev.clear();
	}
	o.set = true;
	// Both parts are cut by bytes, the driver to 15 and the device to 255.
	o.driver = drv.substr(0, 15);
	o.device = dev.empty() ? "default" : dev.substr(0, 255);
	return o;
}

// Appends one formatted line when it fits in the remaining room.
class TextBuilder {
public:
	// Keeps a reference to the caller's string and empties it at once, so old text is gone even if
	// a later line fails.
	explicit TextBuilder(std::string &out) : out_(out) { out_.clear(); }
	int err() const { return err_; }
	__attribute__((format(printf, 2, 3))) void line(const char *fmt, ...)
	{
		// The first error sticks: later lines are skipped, even ones that would fit, so the text
		// is an unbroken run of whole lines from the start.
		if (err_)
			return;
		char buf[kConfigTextMax + 1];
		va_list ap;
		va_start(ap, fmt);
		int n = vsnprintf(buf, sizeof buf, fmt, ap);
		va_end(ap);
		if (n < 0) {
			err_ = RV_EINVAL;
			return;
		}
		// vsnprintf returns the length it wanted to write, so a line cut off in buf is caught here
		// too and append never reads past buf. The text stays shorter than kConfigTextMax.
		if (out_.size() + static_cast<size_t>(n) >= kConfigTextMax) {
			err_ = RV_ENOMEM;
			return;
		}
		out_.append(buf, static_cast<size_t>(n));
	}

private:
	std::string &out_;
	int err_ = 0;
};

// A null log drops the message. Text beyond 1023 bytes is cut off, and unlike in TextBuilder that
// is no error. Callers here pass level 1 for information and 2 for refusals.
__attribute__((format(printf, 3, 4))) void report(std::vector<LogLine> *log, uint32_t level, const char *fmt, ...)
{
	if (!log)
		return;
	char buf[1024];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof buf, fmt, ap);
	va_end(ap);
	log->push_back({level, buf});
}

const char *yn(bool b)
{
	return b ? "yes" : "no";
}

const char *latency_name(Latency l)
{
	switch (l) {
	case Latency::low_highmax:
		return "low_highmax";
	case Latency::balanced:
		return "balanced";
	case Latency::low:
		return "low";
	default:
		return "default";
	}
}

} // namespace

// An installed reader replaces the process environment completely: when it returns zero or less
// the variable counts as unset, and getenv is not tried.
std::optional<std::string> engine_env(const char *name)
{
	{
		std::lock_guard<std::mutex> lock(g_reader_mutex);
		if (g_reader) {
			char buf[1024];
			// Called with the mutex held, so the reader must not call engine_env or
			// engine_set_environment_reader, which lock it again.
			int n = g_reader(name, buf, sizeof buf, g_reader_arg);
			if (n <= 0)
				return std::nullopt;
			// Ends the text even if the reader filled the whole buffer, so at most 1023 bytes are
			// kept.
			buf[sizeof buf - 1] = '\0';
			return std::string(buf);
		}
	}
	const char *v = getenv(name);
	if (!v)
		return std::nullopt;
	return std::string(v);
}

// Used on free text before it goes into the config, where a line feed inside a value would begin a
// new setting. Going through unsigned char keeps bytes from 0x80 up, as in UTF-8 names, from
// counting as control characters.
bool has_control(const std::string &v)
{
	for (unsigned char c : v)
		if (c < 0x20 || c == 0x7f)
			return true;
	return false;
}

// Opt-in switch: unset, empty and unknown words are all false.
bool env_truthy(const std::optional<std::string> &v)
{
	return eq_nocase(v, {"1", "true", "yes", "on"});
}

// Takes only the listed words as an answer. Unset, empty or unknown text such as "maybe" gives
// dflt.
bool env_defaulted(const std::optional<std::string> &v, bool dflt)
{
	if (eq_nocase(v, {"0", "false", "no", "off"}))
		return false;
	if (eq_nocase(v, {"1", "true", "yes", "on"}))
		return true;
	return dflt;
}

// Looser than env_truthy: unset and empty are false, but other text outside the short list is
// true, so "2" turns a switch on here and not there.
bool env_not_false(const std::optional<std::string> &v)
{
	return !(empty(v) || eq_nocase(v, {"0", "false", "no"}));
}

// Takes the whole text or nothing: " 42" gives 42, while "42ms", "42 " and numbers outside 64 bits
// give no value. Callers apply their own range.
std::optional<int64_t> env_integer(const std::optional<std::string> &v)
{
	if (empty(v))
		return std::nullopt;
	const char *s = v->c_str();
	char *end = nullptr;
	// strtoll sets errno only on failure, so a leftover ERANGE from an earlier call would reject a
	// good number.
	errno = 0;
	long long n = strtoll(s, &end, 10);
	if (end == s || errno == ERANGE)
		return std::nullopt;
	// strtoll accepts leading blanks; a sign alone has no digits.
	bool digit = false;
	for (const char *p = s; p < end; ++p)
		digit |= std::isdigit(static_cast<unsigned char>(*p)) != 0;
	if (!digit || *end != '\0')
		return std::nullopt;
	return static_cast<int64_t>(n);
}

// Sorts a device name into a class for the log, so the log lines show "named-device" or
// "stable-uid" while the config text gets the full name.
const char *device_kind(const std::string &name)
{
	if (name.empty() || strcasecmp(name.c_str(), "default") == 0)
		return "default";
	if (strncasecmp(name.c_str(), "uid:", 4) == 0)
		return "stable-uid";
	bool digits = true;
	for (unsigned char c : name)
		digits &= std::isdigit(c) != 0;
	return digits ? "numeric-device" : "named-device";
}

// These names go into the config text as the driver part of the audio lines. A value outside the
// two cases falls to "audiounit".
const char *driver_name(AudioDriver d)
{
	switch (d) {
	case AudioDriver::coreaudio:
		return "coreaudio";
	case AudioDriver::bridge:
		return "rovuzo_bridge";
	default:
		return "audiounit";
	}
}

// Gives 0 to 3. Unset or unknown text gives 1, so that level needs no word of its own.
int ns_level_from_text(const std::optional<std::string> &v)
{
	if (eq_nocase(v, {"low", "1"}))
		return 0;
	if (eq_nocase(v, {"high", "3"}))
		return 2;
	if (eq_nocase(v, {"veryhigh", "very_high", "very-high", "4"}))
		return 3;
	return 1;
}

// Zero stands for automatic, as build_config_text logs it, and also results from unparsable or
// negative text. Other values are held to 10..500: 7 gives 10 and 800 gives 500.
uint32_t aec_delay_from_text(const std::optional<std::string> &v)
{
	auto n = env_integer(v);
	if (!n || *n <= 0)
		return 0;
	if (*n < 10)
		return 10;
	if (*n > 500)
		return 500;
	return static_cast<uint32_t>(*n);
}

// Fills an EngineEnv from its initial values. Many settings are assigned only when the variable
// holds something usable, so the struct's own initial value shows through otherwise.
EngineEnv read_engine_env(const EnvReader &env, uint32_t raw_log_level)
{
	EngineEnv e;
	// The returned number is cast straight to AudioDriver, so the enum's values and
	// engine_normalize_audio_driver must change together. Unset is passed as "" and gets the same
	// answer as an empty name.
	e.driver = static_cast<AudioDriver>(
		engine_normalize_audio_driver(env("ROVUZO_ENGINE_AUDIO_DRIVER").value_or(std::string()).c_str()));
	auto rx = env("ROVUZO_ENGINE_RTP_RXMODE");
	if (empty(rx)) {
		e.rxmode = "main";
		e.rxmode_source = "default";
	} else if (eq_nocase(rx, {"main", "thread"})) {
		// Lower-cased because the match ignores case but this text is written to the config:
		// "Thread" becomes "thread".
		e.rxmode = str_lower(*rx);
		e.rxmode_source = "environment";
	} else {
		e.rxmode = "main";
		e.rxmode_source = "invalid-fallback";
	}
	// The bridge is mono whatever the variable says, and mono later forces both Opus stereo lines
	// to "no".
	e.mono = env_not_false(env("ROVUZO_ENGINE_FORCE_MONO")) || e.driver == AudioDriver::bridge;
	e.opus_stereo = env_truthy(env("ROVUZO_ENGINE_OPUS_STEREO"));
	e.opus_sprop_stereo = env_truthy(env("ROVUZO_ENGINE_OPUS_SPROP_STEREO"));
	// The upper bound is the largest 32-bit int, as build_config_text casts the value to int for
	// printing.
	if (auto n = env_integer(env("ROVUZO_ENGINE_OPUS_BITRATE")); n && *n > 0 && *n <= 2147483647)
		e.opus_bitrate = *n;
	// Stays unset without a value, and then no opus_cbr line is written. With one, unknown words
	// count as "no".
	if (auto cbr = env("ROVUZO_ENGINE_OPUS_CBR"); !empty(cbr))
		e.opus_cbr = env_truthy(cbr) ? "yes" : "no";
	e.aec_extended = env_truthy(env("ROVUZO_ENGINE_AEC_EXTENDED"));
	e.aec_delay_agnostic = env_truthy(env("ROVUZO_ENGINE_AEC_DELAY_AGNOSTIC"));
	e.aec_echo = env_defaulted(env("ROVUZO_ENGINE_AEC_ECHO"), true);
	if (auto d = env("ROVUZO_ENGINE_AEC_DELAY_MS"); !empty(d))
		e.aec_delay_ms = aec_delay_from_text(d);
	e.aec_ns = env_truthy(env("ROVUZO_ENGINE_AEC_NS"));
	if (auto lv = env("ROVUZO_ENGINE_AEC_NS_LEVEL"); !empty(lv)) {
		if (has_control(*lv))
			e.refused.push_back("ROVUZO_ENGINE_AEC_NS_LEVEL");
		else
			e.aec_ns_level_text = lv;
		// After a refusal the text is still unset, so the level comes out as 1.
		e.aec_ns_level = ns_level_from_text(e.aec_ns_level_text);
	}
	e.aec_metrics = env_truthy(env("ROVUZO_ENGINE_AEC_METRICS"));
	// Raised to at least 250 and capped at 60000, so 100 gives 250. Zero or less is ignored and
	// not raised.
	if (auto n = env_integer(env("ROVUZO_ENGINE_AEC_METRICS_INTERVAL_MS")); n && *n >= 1)
		e.aec_metrics_interval_ms = static_cast<uint32_t>(*n < 250 ? 250 : (*n > 60000 ? 60000 : *n));
	auto lat = env("ROVUZO_ENGINE_AUDIO_LATENCY");
	if (eq_nocase(lat, {"low_highmax", "low-highmax"}))
		e.latency = Latency::low_highmax;
	else if (eq_nocase(lat, {"balanced"}))
		e.latency = Latency::balanced;
	else if (eq_nocase(lat, {"low"}))
		e.latency = Latency::low;
	e.enable_turn = env_not_false(env("ROVUZO_ENGINE_ENABLE_TURN"));
	e.enable_ice = env_not_false(env("ROVUZO_ENGINE_ENABLE_ICE"));
	e.netroam = env_not_false(env("ROVUZO_ENGINE_NETROAM"));
	if (auto n = env_integer(env("ROVUZO_ENGINE_NETROAM_INTERVAL")); n && *n >= 1)
		e.netroam_interval = static_cast<uint32_t>(*n > 2147483647 ? 2147483647 : *n);
	e.source = read_override(env, "ROVUZO_ENGINE_AUDIO_SOURCE", e.refused);
	e.player = read_override(env, "ROVUZO_ENGINE_AUDIO_PLAYER", e.refused);
	e.alert = read_override(env, "ROVUZO_ENGINE_AUDIO_ALERT", e.refused);
	// Raw level 0 switches on all the meters and audio debugging, and their variables cannot turn
	// them off again.
	bool debug = raw_log_level == 0;
	e.vumeter = debug || env_truthy(env("ROVUZO_ENGINE_VUMETER"));
	e.vu_log = debug || env_truthy(env("ROVUZO_ENGINE_VU_LOG"));
	e.audio_debug = debug || env_truthy(env("ROVUZO_ENGINE_AUDIO_DEBUG"));
	e.audio_timing = debug;
	// Unset, unparsable or negative gives 1800, and an explicit 0 is kept. The rest is held to
	// 90..86400, so 30 gives 90.
	if (auto n = env_integer(env("ROVUZO_ENGINE_SESSION_EXPIRES")); !n || *n < 0)
		e.session_expires = 1800;
	else if (*n == 0)
		e.session_expires = 0;
	else
		e.session_expires = static_cast<uint32_t>(*n < 90 ? 90 : (*n > 86400 ? 86400 : *n));
	e.sip_trace = env_truthy(env("ROVUZO_ENGINE_SIP_TRACE")) || env_truthy(env("ROVUZO_ENGINE_SIPTRACE"));
	e.sip_summary = env_defaulted(env("ROVUZO_ENGINE_SIP_SUMMARY"), false);
	e.media_stall_ms = stall(env("ROVUZO_ENGINE_MEDIA_STALL_MS"), 4000);
	e.capture_stall_ms = stall(env("ROVUZO_ENGINE_CAPTURE_STALL_MS"), 1000);
	e.send_stall_ms = stall(env("ROVUZO_ENGINE_SEND_STALL_MS"), 1000);
	e.uplink_stall_ms = stall(env("ROVUZO_ENGINE_UPLINK_STALL_MS"), 4000);
	// Out-of-range values are ignored here, not clamped: 5000 leaves the field at its initial
	// value.
	if (auto n = env_integer(env("ROVUZO_ENGINE_MEDIA_LOST_MS")); n && *n >= 10000 && *n <= 600000)
		e.media_lost_ms = static_cast<uint32_t>(*n);
	return e;
}

AccountEnv read_account_env(const EnvReader &env)
{
	AccountEnv a;
	// Held to 60..3600, so 30 gives 60. Zero, negative or unparsable text leaves the field alone.
	if (auto n = env_integer(env("ROVUZO_ENGINE_REGINT")); n && *n > 0)
		a.regint = static_cast<uint32_t>(*n < 60 ? 60 : (*n > 3600 ? 3600 : *n));
	// "off" and "none" store an empty string, which differs from an unset variable: that leaves
	// the field untouched.
	if (auto v = env("ROVUZO_ENGINE_SIPNAT"); !empty(v) && !has_control(*v))
		a.sipnat = eq_nocase(v, {"off", "none"}) ? std::string() : *v;
	if (auto v = env("ROVUZO_ENGINE_MEDIANAT"); !empty(v) && !has_control(*v))
		a.medianat = *v;
	return a;
}

// Returns 0 or the first TextBuilder error. On an error out holds only the lines before the
// failure, so check the result before using the text. The log is filled either way and may be
// null.
int build_config_text(const TextSettings &s, const EngineEnv &env, std::string &out, std::vector<LogLine> *log)
{
	TextBuilder t(out);
	const bool bridge = env.driver == AudioDriver::bridge;

	for (const auto &name : env.refused)
		report(log, 2, "engine cfg %s refused (control character)\n", name.c_str());

	// Driver and device of each role, overrides applied.
	struct Role {
		std::string driver, device;
	};
	// Device names from the caller's settings have not been through read_override, so they get
	// their control-character check here.
	auto pick = [&](const std::string &selected, const char *role) {
		if (has_control(selected)) {
			report(log, 2, "engine cfg %s device refused (control character); using default\n", role);
			return std::string("default");
		}
		return selected.empty() ? std::string("default") : selected;
	};
	Role src{driver_name(env.driver), pick(s.capture_device, "capture")};
	Role play{driver_name(env.driver), pick(s.playback_device, "playback")};
	if (env.source.set)
		src = {env.source.driver, env.source.device};
	if (env.player.set)
		play = {env.player.driver, env.player.device};
	// Without its own override the alert follows the player, that one's override included. This
	// must therefore come after play is final.
	Role alert = env.alert.set ? Role{env.alert.driver, env.alert.device} : play;

	bool any_override = env.source.set || env.player.set || env.alert.set;
	if (any_override || env.vumeter || env.vu_log || env.audio_debug) {
		report(log, 1,
			"engine debug overrides: src=%s player=%s alert=%s vumeter=%s vu_log=%s audio_debug=%s\n",
			yn(env.source.set), yn(env.player.set), yn(env.alert.set), yn(env.vumeter), yn(env.vu_log),
			yn(env.audio_debug));
		if (env.source.set)
			report(log, 1, "engine audio_source override: %s,%s\n", env.source.driver.c_str(),
				device_kind(env.source.device));
		if (env.player.set)
			report(log, 1, "engine audio_player override: %s,%s\n", env.player.driver.c_str(),
				device_kind(env.player.device));
		if (env.alert.set)
			report(log, 1, "engine audio_alert override: %s,%s\n", env.alert.driver.c_str(),
				device_kind(env.alert.device));
	}

	// 1. Modules.
	for (const char *m : {"coreaudio", "audiounit", "vumeter", "aufile", "ausine", "opus", "libg722", "g711",
		     "srtp", "dtls_srtp", "stun", "turn", "ice", "uuid", "in_band_dtmf", "auresamp"}) {
		// Both flags come from env_not_false, so these two modules are left out unless their
		// variables ask for them.
		if ((!strcmp(m, "turn") && !env.enable_turn) || (!strcmp(m, "ice") && !env.enable_ice))
			continue;
		t.line("module\t\t\t%s\n", m);
	}
	// 2. Receive mode.
	t.line("rtp_rxmode\t\t%s\n", env.rxmode.c_str());
	// Matches the marker text set in read_engine_env. Changing it in one place only would lose
	// this warning.
	if (!strcmp(env.rxmode_source, "invalid-fallback"))
		report(log, 2, "engine cfg %s rejected (allowed=main|thread); using main\n",
			"ROVUZO_ENGINE_RTP_RXMODE");
	report(log, 1, "engine cfg rtp_rxmode=%s source=%s\n", env.rxmode.c_str(), env.rxmode_source);
	// 3. Network roaming.
	if (env.netroam) {
		t.line("module_app\t\tnetroam\n");
		if (env.netroam_interval > 0)
			t.line("netroam_interval\t%u\n", env.netroam_interval);
	}
	// 4. Audio devices.
	t.line("audio_source\t\t%s,%s\n", src.driver.c_str(), src.device.c_str());
	t.line("audio_player\t\t%s,%s\n", play.driver.c_str(), play.device.c_str());
	t.line("audio_alert\t\t%s,%s\n", alert.driver.c_str(), alert.device.c_str());
	report(log, 1, "engine cfg audio driver=%s mono=%s src=%s,%s play=%s,%s alert=%s,%s\n", driver_name(env.driver),
		yn(env.mono), src.driver.c_str(), device_kind(src.device), play.driver.c_str(),
		device_kind(play.device), alert.driver.c_str(), device_kind(alert.device));
	// 5, 6. Channels and the bridge's format.
	if (env.mono) {
		t.line("ausrc_channels\t\t1\n");
		t.line("auplay_channels\t\t1\n");
	}
	if (bridge) {
		t.line("ausrc_srate\t\t48000\n");
		t.line("auplay_srate\t\t48000\n");
		t.line("ausrc_format\t\ts16\n");
		t.line("auplay_format\t\ts16\n");
	}
	report(log, 1, "engine cfg audio latency=%s\n", latency_name(env.latency));
	// 7. CoreAudio buffers.
	bool ca_buffers = env.driver == AudioDriver::coreaudio && env.latency != Latency::dflt;
	if (ca_buffers) {
		t.line("coreaudio_play_bufc\t%u\n", 4u);
		t.line("coreaudio_rec_bufc\t%u\n", 2u);
	}
	// 8. Opus.
	t.line("opus_stereo\t\t%s\n", yn(env.opus_stereo && !env.mono));
	t.line("opus_sprop_stereo\t%s\n", yn(env.opus_sprop_stereo && !env.mono));
	if (env.opus_bitrate)
		t.line("opus_bitrate\t\t%d\n", static_cast<int>(*env.opus_bitrate));
	if (env.opus_cbr)
		t.line("opus_cbr\t\t\t%s\n", env.opus_cbr->c_str());
	// 9. Buffering.
	const char *buf, *jb;
	switch (env.latency) {
	case Latency::low_highmax:
		buf = "20-80", jb = "60-200";
		break;
	case Latency::balanced:
		buf = "20-80", jb = "80-160";
		break;
	case Latency::low:
		buf = "10-60", jb = "60-120";
		break;
	default:
		// The adaptive jitter buffer keeps to a little more than the
		// path's jitter (at least 10 ms) and goes up to 200 ms.
		buf = "20-80", jb = "10-200";
		break;
	}
	t.line("audio_buffer\t\t%s\n", buf);
	t.line("audio_buffer_mode\t%s\n", "fixed");
	t.line("audio_jitter_buffer_type\t%s\n", "adaptive");
	t.line("audio_jitter_buffer_ms\t%s\n", jb);
	t.line("audio_jitter_buffer_size\t%u\n", 50u);
	report(log, 1, "engine cfg audio buffering audio_buffer=%s (%s) jbuf=%s (%s) size=%u\n", buf, "fixed", jb,
		"adaptive", 50u);
	if (ca_buffers)
		report(log, 1, "engine cfg coreaudio buffers play=%u rec=%u\n", 4u, 2u);
	report(log, 1, "engine cfg opus stereo=%s sprop=%s bitrate=%s cbr=%s\n", yn(env.opus_stereo && !env.mono),
		yn(env.opus_sprop_stereo && !env.mono), env.opus_bitrate ? "set" : "default",
		env.opus_cbr ? env.opus_cbr->c_str() : "default");
	// 10. RTP ports: from the even base to base + count - 1. The stack
	// refuses a range narrower than two ports or past 65535 and then does
	// not start at all, so count 0 (the default) runs to 65535, a narrower
	// range is widened to two ports, and a base above 65533 leaves the
	// stack's own range.
	if (s.rtp_port_base != 0) {
		// Clears the lowest bit to get an even port: 10001 becomes 10000. With count 100 the range
		// is then 10000-10099.
		const uint32_t base = s.rtp_port_base & ~1u;
		if (base > 65533) {
			report(log, 2, "engine cfg rtp_ports from %u refused (above 65533); using the default range\n",
				s.rtp_port_base);
		} else {
			// The sum is done in 64 bits so a huge count cannot wrap around to a small port.
			uint64_t last = s.rtp_port_count == 0 ? 65535 : uint64_t(base) + s.rtp_port_count - 1;
			// Count 1 at base 10000 gives 10000 and is raised to 10002. The check above leaves an
			// even base of at most 65532, so the lower bound never passes 65535, which std::clamp
			// requires.
			last = std::clamp<uint64_t>(last, uint64_t(base) + 2, 65535);
			t.line("rtp_ports\t\t%u-%u\n", base, static_cast<uint32_t>(last));
		}
	}
	// 11. Listen address: only where asked.
	uint32_t port = s.sip_port ? s.sip_port : (s.listen ? 5060u : 0u);
	if (port)
		t.line("sip_listen\t\t0.0.0.0:%u\n", port);
	// 12. TLS verification. Never switched off for every server at once: a
	// request to skip it only warns.
	t.line("sip_verify_server\t%s\n", "yes");
	if (s.skip_server_verify)
		report(log, 2,
			"engine cfg skip_server_verify refused: TLS servers stay verified "
			"(a self-signed server needs its certificate pinned)\n");
	t.line("sip_verify_client\tno\n");
	// 13. Echo canceller.
	t.line("webrtc_aec_extended_filter\t%s\n", yn(env.aec_extended));
	t.line("webrtc_aec_delay_agnostic\t%s\n", yn(env.aec_delay_agnostic));
	t.line("webrtc_aec_echo\t%s\n", yn(env.aec_echo));
	report(log, 1, "engine cfg webrtc_aec_extended_filter=%s\n", yn(env.aec_extended));
	report(log, 1, "engine cfg webrtc_aec_delay_agnostic=%s\n", yn(env.aec_delay_agnostic));
	report(log, 1, "engine cfg webrtc_aec_echo=%s\n", yn(env.aec_echo));
	// An unset delay writes nothing, while a stored 0 still writes its line and is logged as
	// "auto".
	if (env.aec_delay_ms) {
		t.line("webrtc_aec_delay_ms\t%u\n", *env.aec_delay_ms);
		if (*env.aec_delay_ms)
			report(log, 1, "engine cfg webrtc_aec_delay_ms=%u\n", *env.aec_delay_ms);
		else
			report(log, 1, "engine cfg webrtc_aec_delay_ms=auto\n");
	}
	if (env.aec_ns) {
		t.line("webrtc_aec_noise_suppression\tyes\n");
		// The level is written as the user's text, not as the number in aec_ns_level.
		if (env.aec_ns_level_text) {
			t.line("webrtc_aec_noise_suppression_level\t%s\n", env.aec_ns_level_text->c_str());
			report(log, 1, "engine cfg webrtc_aec_noise_suppression=yes level=%s\n",
				env.aec_ns_level_text->c_str());
		} else {
			report(log, 1, "engine cfg webrtc_aec_noise_suppression=yes level=default\n");
		}
	}
	if (env.aec_metrics) {
		t.line("webrtc_aec_log_metrics\tyes\n");
		if (env.aec_metrics_interval_ms > 0) {
			t.line("webrtc_aec_log_interval_ms\t%u\n", env.aec_metrics_interval_ms);
			report(log, 1, "engine cfg webrtc_aec_log_metrics=yes interval=%u\n",
				env.aec_metrics_interval_ms);
		} else {
			report(log, 1, "engine cfg webrtc_aec_log_metrics=yes interval=default\n");
		}
	}
	// 14. Calls.
	t.line("call_hold_other_calls\tno\n");
	t.line("call_accept\t\tyes\n");
	t.line("call_max_calls\t\t%u\n", s.max_calls);
	if (port)
		report(log, 1, "engine cfg sip_listen=0.0.0.0:%u\n", port);
	report(log, 1, "engine cfg call_max_calls=%u\n", s.max_calls);
	// 15. Name servers, written as address:port: the stack refuses a bare
	// address and fails its whole start on any entry it cannot decode, so
	// each is decoded as the running stack's list is (port 53 by default)
	// and one that is no address is left out.
	if (s.use_dns_servers && !s.dns_servers.empty()) {
		std::string tok;
		// Checks and writes one collected entry, then empties tok for the next. A refused entry is
		// logged and skipped, and the others still go in.
		auto flush = [&] {
			if (tok.empty())
				return;
			char addr[80] = "";
			if (has_control(tok)) {
				// Logged without the entry itself, so its control characters do not reach the log.
				report(log, 2, "engine cfg dns_server refused (control character)\n");
			} else if (const auto list = parse_nameservers(tok, [](const std::string &, int) {});
				   list.empty() || base_snprintf(addr, sizeof addr, "%J", &list.front()) < 0) {
				report(log, 2, "engine cfg dns_server %s refused (not an IP address)\n", tok.c_str());
			} else {
				t.line("dns_server\t\t%s\n", addr);
			}
			tok.clear();
		};
		for (char c : s.dns_servers) {
			// Separators in a row, as in ", ", call flush with an empty tok, which does nothing.
			if (c == ' ' || c == ',' || c == ';' || c == '\t' || c == '\r' || c == '\n')
				flush();
			else
				tok += c;
		}
		// The last entry has no separator after it and would be lost without this call.
		flush();
	}
	return t.err();
}

} // namespace rovuzo::shim

using namespace rovuzo::shim;

// Swaps function and argument together, so a lookup never pairs one reader with another's
// argument. As lookups hold the same lock, the old reader is no longer running once this returns.
// A null reader brings getenv back.
extern "C" void engine_set_environment_reader(engine_env_reader_fn reader, void *arg)
{
	std::lock_guard<std::mutex> lock(g_reader_mutex);
	g_reader = reader;
	g_reader_arg = arg;
}

// Ignores case and surrounding blanks. Null, blank and "rovuzo_bridge" give 2, "coreaudio" gives
// 1, and any other word, a misspelt one included, gives 0.
extern "C" int engine_normalize_audio_driver(const char *name)
{
	if (!name)
		return 2;
	const std::string_view driver = str_trim(name);
	if (driver.empty() || str_iequal(driver, "rovuzo_bridge"))
		return 2;
	if (str_iequal(driver, "coreaudio"))
		return 1;
	return 0;
}
