/*
 * Checks the configuration text that build_config_text makes from start settings and environment
 * variables, and the rules by which variables are turned into values. Variables come from a map
 * wrapped in a reader function, so most tests touch neither an engine nor the process environment.
 * text_for runs the whole chain, from reader through read_engine_env to the text, and has_line
 * looks for whole lines in the result. Refused input is checked through the log lines collected
 * along the way. Only the last test installs the engine-wide reader, and it must take it out again
 * before it looks at the process environment.
 */
#include "engine_env.h"

#include <shim/engine_shim.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace rovuzo::shim;

namespace {

using Vars = std::map<std::string, std::string>;

// The map is captured by value, so the reader stays usable after a temporary such as reader({}) is
// gone. A missing name gives nullopt, which differs from a variable set to an empty string.
EnvReader reader(const Vars &vars)
{
	return [vars](const char *name) -> std::optional<std::string> {
		auto it = vars.find(name);
		if (it == vars.end())
			return std::nullopt;
		return it->second;
	};
}

// A return other than 0 is recorded as a failure, but the text is still handed back. A test that
// expects an error has to call build_config_text itself.
std::string text_for(const Vars &vars, TextSettings s = {}, uint32_t log_level = 1, std::vector<LogLine> *log = nullptr)
{
	std::string out;
	EXPECT_EQ(build_config_text(s, read_engine_env(reader(vars), log_level), out, log), 0);
	return out;
}

bool has_line(const std::string &text, const std::string &line)
{
	return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

} // namespace

TEST(EngineConfigText, DefaultsInOrder)
{
	TextSettings s;
	// Reappears as the last line of the expected text, which shows that the setting gets through.
	s.max_calls = 4;
	std::string want;
	for (const char *m : {"coreaudio", "audiounit", "vumeter", "aufile", "ausine", "opus", "libg722", "g711",
		     "srtp", "dtls_srtp", "stun", "uuid", "in_band_dtmf", "auresamp"})
		want += std::string("module\t\t\t") + m + "\n";
	// The whole text is compared, so the order of the lines, the number of tabs and any additional
	// line count, not just the values.
	want += "rtp_rxmode\t\tmain\n"
		"audio_source\t\trovuzo_bridge,default\n"
		"audio_player\t\trovuzo_bridge,default\n"
		"audio_alert\t\trovuzo_bridge,default\n"
		"ausrc_channels\t\t1\n"
		"auplay_channels\t\t1\n"
		"ausrc_srate\t\t48000\n"
		"auplay_srate\t\t48000\n"
		"ausrc_format\t\ts16\n"
		"auplay_format\t\ts16\n"
		"opus_stereo\t\tno\n"
		"opus_sprop_stereo\tno\n"
		"audio_buffer\t\t20-80\n"
		"audio_buffer_mode\tfixed\n"
		"audio_jitter_buffer_type\tadaptive\n"
		"audio_jitter_buffer_ms\t10-200\n"
		"audio_jitter_buffer_size\t50\n"
		"sip_verify_server\tyes\n"
		"sip_verify_client\tno\n"
		"webrtc_aec_extended_filter\tno\n"
		"webrtc_aec_delay_agnostic\tno\n"
		"webrtc_aec_echo\tyes\n"
		"call_hold_other_calls\tno\n"
		"call_accept\t\tyes\n"
		"call_max_calls\t\t4\n";
	std::vector<LogLine> log;
	EXPECT_EQ(text_for({}, s, 1, &log), want);
	// Needed before front() and back(), which are undefined on an empty vector.
	ASSERT_FALSE(log.empty());
	EXPECT_EQ(log.front().text, "engine cfg rtp_rxmode=main source=default\n");
	EXPECT_EQ(log.back().text, "engine cfg call_max_calls=4\n");
}

TEST(EngineConfigText, VariablesShapeLines)
{
	// Numbers are held to a range: a delay of 5 becomes 10, 900 becomes 500 and -3 becomes 0, and
	// a metrics interval of 10 becomes 250. Words that are not a yes or no fall back to the
	// default: "maybe" leaves echo cancellation on, "junk" leaves CBR off.
	struct Case {
		// Blanks around a driver or device name are cut, so " coreaudio , " is written as
		// "coreaudio,default". The alert line follows the player when only the player is set, but
		// not the source.
		Vars vars;
		std::vector<std::string> present;
		std::vector<std::string> absent;
	} cases[] = {
		{{{"ROVUZO_ENGINE_ENABLE_TURN", "off"}, {"ROVUZO_ENGINE_AEC_ECHO", "off"}},
			{"module\t\t\tturn", "webrtc_aec_echo\tno"}, {"module\t\t\tice"}},
		{{{"ROVUZO_ENGINE_ENABLE_ICE", "no"}, {"ROVUZO_ENGINE_AEC_ECHO", "maybe"}}, {"webrtc_aec_echo\tyes"},
			{"module\t\t\tice", "module\t\t\tturn"}},
		{{{"ROVUZO_ENGINE_AEC_DELAY_MS", "5"}}, {"webrtc_aec_delay_ms\t10"}, {}},
		{{{"ROVUZO_ENGINE_AEC_DELAY_MS", "900"}}, {"webrtc_aec_delay_ms\t500"}, {}},
		{{{"ROVUZO_ENGINE_AEC_DELAY_MS", "-3"}}, {"webrtc_aec_delay_ms\t0"}, {}},
		{{{"ROVUZO_ENGINE_AUDIO_SOURCE", " coreaudio , "}},
			{"audio_source\t\tcoreaudio,default", "audio_alert\t\trovuzo_bridge,default"}, {}},
		{{{"ROVUZO_ENGINE_AUDIO_PLAYER", "audiounit,uid:alsa_output.usb"}},
			{"audio_player\t\taudiounit,uid:alsa_output.usb",
				"audio_alert\t\taudiounit,uid:alsa_output.usb"},
			{}},
		{{{"ROVUZO_ENGINE_AUDIO_DRIVER", " CoreAudio "}, {"ROVUZO_ENGINE_AUDIO_LATENCY", "low-highmax"},
			 {"ROVUZO_ENGINE_OPUS_STEREO", "yes"}, {"ROVUZO_ENGINE_OPUS_CBR", "junk"}},
			{"audio_source\t\tcoreaudio,default", "coreaudio_play_bufc\t4", "coreaudio_rec_bufc\t2",
				"audio_jitter_buffer_ms\t60-200", "opus_stereo\t\tyes", "opus_cbr\t\t\tno"},
			{"ausrc_channels\t\t1", "ausrc_srate\t\t48000"}},
		{{{"ROVUZO_ENGINE_AUDIO_DRIVER", "pulse"}, {"ROVUZO_ENGINE_FORCE_MONO", "off"},
			 {"ROVUZO_ENGINE_OPUS_STEREO", "1"}},
			{"audio_source\t\taudiounit,default", "ausrc_channels\t\t1", "opus_stereo\t\tno"}, {}},
		{{{"ROVUZO_ENGINE_RTP_RXMODE", "Thread"}, {"ROVUZO_ENGINE_NETROAM", "1"},
			 {"ROVUZO_ENGINE_NETROAM_INTERVAL", "30"}},
			{"rtp_rxmode\t\tthread", "module_app\t\tnetroam", "netroam_interval\t30"}, {}},
		{{{"ROVUZO_ENGINE_AEC_NS", "on"}, {"ROVUZO_ENGINE_AEC_NS_LEVEL", "High"},
			 {"ROVUZO_ENGINE_AEC_METRICS", "true"}, {"ROVUZO_ENGINE_AEC_METRICS_INTERVAL_MS", "10"}},
			{"webrtc_aec_noise_suppression\tyes", "webrtc_aec_noise_suppression_level\tHigh",
				"webrtc_aec_log_metrics\tyes", "webrtc_aec_log_interval_ms\t250"},
			{}},
	};
	for (const auto &c : cases) {
		// Each row starts from default settings, so only its variables can account for the lines
		// that differ.
		std::string text = text_for(c.vars);
		std::string label;
		for (const auto &[k, v] : c.vars)
			label += k + "=" + v + " ";
		for (const auto &l : c.present)
			EXPECT_TRUE(has_line(text, l)) << label << "missing " << l << "\n" << text;
		for (const auto &l : c.absent)
			EXPECT_FALSE(has_line(text, l)) << label << "unexpected " << l;
	}
}

TEST(EngineConfigText, StartSettings)
{
	// Each row changes a fresh TextSettings through a function without captures. With base 40000 a
	// count of 100 ends at 40099, and a count of 1 is widened to 40002. An odd base, 40001, moves
	// down to 40000, and its count of 4 then ends at 40003. A count of 0 or a huge one ends at
	// 65535.
	struct Case {
		void (*set)(TextSettings &);
		std::vector<std::string> present;
		std::vector<std::string> absent;
	} cases[] = {
		// RTP ports: never a range the stack refuses (under two ports wide,
		// an odd first port, past 65535), which would stop its start.
		{[](TextSettings &s) { s.rtp_port_base = 40000; }, {"rtp_ports\t\t40000-65535"}, {}},
		{[](TextSettings &s) {
			 s.rtp_port_base = 40000;
			 s.rtp_port_count = 100;
		 },
			{"rtp_ports\t\t40000-40099"}, {}},
		{[](TextSettings &s) {
			 s.rtp_port_base = 40000;
			 s.rtp_port_count = 1;
		 },
			{"rtp_ports\t\t40000-40002"}, {}},
		{[](TextSettings &s) {
			 s.rtp_port_base = 40001;
			 s.rtp_port_count = 4;
		 },
			{"rtp_ports\t\t40000-40003"}, {}},
		{[](TextSettings &s) {
			 s.rtp_port_base = 65000;
			 s.rtp_port_count = 4000000000u;
		 },
			{"rtp_ports\t\t65000-65535"}, {}},
		{[](TextSettings &s) {
			 s.rtp_port_base = 65534;
			 s.rtp_port_count = 1;
		 },
			{}, {"rtp_ports\t\t65534-65534"}},
		{[](TextSettings &s) {
			 // The largest 32-bit value: adding the count to it in 32 bits would wrap around to a
			 // small port number.
			 s.rtp_port_base = 4294967295u;
			 s.rtp_port_count = 2;
		 },
			{}, {"rtp_ports\t\t4294967295-4294967295"}},
		// The engine listens only where asked.
		{[](TextSettings &) {}, {}, {"sip_listen\t\t0.0.0.0:5060"}},
		{[](TextSettings &s) { s.listen = 1; }, {"sip_listen\t\t0.0.0.0:5060"}, {}},
		{[](TextSettings &s) { s.sip_port = 5080; }, {"sip_listen\t\t0.0.0.0:5080"}, {}},
		// TLS verification is never switched off for every server.
		{[](TextSettings &s) { s.skip_server_verify = 1; }, {"sip_verify_server\tyes"},
			{"sip_verify_server\tno"}},
		{[](TextSettings &s) {
			 // Comma, semicolon, blank, tab and line end all separate entries. The absent line
			 // shows that a bare address is not written without its port.
			 s.dns_servers = "10.0.0.1, 10.0.0.2;\t[::1]:53\r\n";
			 s.use_dns_servers = 1;
		 },
			{"dns_server\t\t10.0.0.1:53", "dns_server\t\t10.0.0.2:53", "dns_server\t\t[::1]:53"},
			{"dns_server\t\t10.0.0.1"}},
		{[](TextSettings &s) {
			 s.dns_servers = "10.0.0.1";
			 // The typed list counts only while this flag is set.
			 s.use_dns_servers = 0;
		 },
			{}, {"dns_server\t\t10.0.0.1"}},
		{[](TextSettings &s) {
			 s.capture_device = "uid:alsa_input.pci";
			 s.playback_device = "7";
		 },
			{"audio_source\t\trovuzo_bridge,uid:alsa_input.pci", "audio_player\t\trovuzo_bridge,7",
				"audio_alert\t\trovuzo_bridge,7"},
			{}},
	};
	for (const auto &c : cases) {
		TextSettings s;
		c.set(s);
		std::string text = text_for({}, s);
		for (const auto &l : c.present)
			EXPECT_TRUE(has_line(text, l)) << "missing " << l << "\n" << text;
		for (const auto &l : c.absent)
			EXPECT_FALSE(has_line(text, l)) << "unexpected " << l;
	}
}

TEST(EngineConfigText, ControlCharactersNeverReachTheText)
{
	TextSettings s;
	// Written as it stands, the newline would end the audio_source line and start a module line of
	// its own. The name is replaced by "default" as a whole instead of being cut at the newline.
	s.capture_device = "mic\nmodule\t\t\tevil";
	// The literal is split because a \x escape takes every hex digit that follows: in one piece,
	// "\x012" would be read as a single character. The same goes for "core\x7f" before "audio",
	// since "a" is a hex digit.
	s.dns_servers = "10.0.0.1 10.0.0.\x01"
			"2";
	s.use_dns_servers = 1;
	Vars vars = {{"ROVUZO_ENGINE_AUDIO_PLAYER", "coreaudio,spk\x1bx"},
		{"ROVUZO_ENGINE_AUDIO_ALERT", "core\x7f"
					      "audio,x"},
		{"ROVUZO_ENGINE_AEC_NS", "1"}, {"ROVUZO_ENGINE_AEC_NS_LEVEL", "high\rmodule evil"}};
	std::vector<LogLine> log;
	std::string text = text_for(vars, s, 1, &log);
	// Tab and newline belong to the format itself. A bad character is printed as a number, as it
	// would not show in the message.
	for (char c : text)
		EXPECT_TRUE(c == '\t' || c == '\n' || (c >= 0x20 && c != 0x7f)) << int(c);
	EXPECT_EQ(text.find("evil"), std::string::npos);
	EXPECT_TRUE(has_line(text, "audio_source\t\trovuzo_bridge,default"));
	EXPECT_TRUE(has_line(text, "audio_player\t\tcoreaudio,default"));
	EXPECT_TRUE(has_line(text, "audio_alert\t\tcoreaudio,default"));
	EXPECT_TRUE(has_line(text, "dns_server\t\t10.0.0.1:53"));
	// The level is dropped altogether; it is not shortened to the part before the carriage return.
	EXPECT_FALSE(has_line(text, "webrtc_aec_noise_suppression_level\thigh"));
	int warnings = 0;
	for (const auto &l : log)
		warnings += l.level == 2;
	EXPECT_GE(warnings, 4);
	for (const auto &l : log)
		EXPECT_EQ(l.text.find("mic"), std::string::npos) << "device names are never logged: " << l.text;
}

// The custom name servers are typed as bare addresses; the stack takes
// only address:port and refuses its whole start over one entry it cannot
// decode, so the text holds each as address:port and leaves out the rest.
TEST(EngineConfigText, NameServersAreWrittenAsTheStackTakesThem)
{
	// A bare address gets port 53, a bare IPv6 address brackets as well, and an entry that already
	// has a port is kept. In the last row three of the four entries are no address, which makes
	// three warnings, and the good one is still written.
	struct Case {
		std::string typed;
		std::vector<std::string> servers;
		int warnings;
	} cases[] = {
		{"1.1.1.1", {"1.1.1.1:53"}, 0},
		{"127.0.0.1, 1.1.1.1", {"127.0.0.1:53", "1.1.1.1:53"}, 0},
		{"10.0.0.9:5353 ::1 [2001:db8::1]:54", {"10.0.0.9:5353", "[::1]:53", "[2001:db8::1]:54"}, 0},
		{"dns.example nonsense 10.0.0.1 999.1.1.1", {"10.0.0.1:53"}, 3},
	};
	for (const auto &c : cases) {
		TextSettings s;
		s.dns_servers = c.typed;
		s.use_dns_servers = 1;
		std::vector<LogLine> log;
		const std::string text = text_for({}, s, 1, &log);
		std::vector<std::string> written;
		for (size_t at = text.find("dns_server\t\t"); at != std::string::npos;
			at = text.find("dns_server\t\t", at + 1))
			written.push_back(text.substr(at + 12, text.find('\n', at) - at - 12));
		EXPECT_EQ(written, c.servers) << c.typed;
		int warnings = 0;
		for (const auto &l : log)
			warnings += l.level == 2;
		EXPECT_EQ(warnings, c.warnings) << c.typed;
	}
}

TEST(EngineConfigText, SkippingServerVerificationIsRefusedWithAWarning)
{
	TextSettings s;
	// The setting is accepted without an error, but the text keeps verification on. The warning is
	// the one sign to the caller that the request was not followed.
	s.skip_server_verify = 1;
	std::vector<LogLine> log;
	std::string text = text_for({}, s, 1, &log);
	EXPECT_TRUE(has_line(text, "sip_verify_server\tyes"));
	bool warned = false;
	for (const auto &l : log)
		warned |= l.level == 2 && l.text.find("skip_server_verify refused") != std::string::npos;
	EXPECT_TRUE(warned);
}

TEST(EngineConfigText, TooLongEndsWith12)
{
	TextSettings s;
	s.use_dns_servers = 1;
	// At 31 bytes for each written line, with key, address, port and newline, 400 entries would
	// take 12400 bytes.
	for (int i = 0; i < 400; ++i)
		s.dns_servers += "192.168.100.100 ";
	std::string out;
	EXPECT_EQ(build_config_text(s, read_engine_env(reader({}), 1), out, nullptr), 12);
	// The limit holds for the output even when the call fails.
	EXPECT_LT(out.size(), size_t(kConfigTextMax));
}

TEST(EngineEnvironment, ValueRules)
{
	// Out-of-range values are not all treated alike. A session expiry of 30 is raised to 90 and
	// 90000 is lowered to 86400, but -5 gives the default 1800 and 0 is kept. A media-lost time of
	// 9999 goes back to 30000, while a media stall of 70000 is lowered to 60000 and 0 is kept.
	struct Case {
		Vars vars;
		// Level 0 turns audio_timing on with no variable set for it; the other rows leave it off.
		uint32_t log_level;
		uint32_t session_expires, media_lost_ms, media_stall_ms, capture_stall_ms;
		bool vumeter, audio_timing, sip_trace, sip_summary;
	} cases[] = {
		{{}, 1, 1800, 30000, 4000, 1000, false, false, false, false},
		{{{"ROVUZO_ENGINE_SESSION_EXPIRES", "0"}, {"ROVUZO_ENGINE_MEDIA_LOST_MS", "9999"}}, 1, 0, 30000, 4000,
			1000, false, false, false, false},
		{{{"ROVUZO_ENGINE_SESSION_EXPIRES", "30"}, {"ROVUZO_ENGINE_MEDIA_LOST_MS", "600000"},
			 {"ROVUZO_ENGINE_MEDIA_STALL_MS", "0"}, {"ROVUZO_ENGINE_CAPTURE_STALL_MS", "5"}},
			1, 90, 600000, 0, 1000, false, false, false, false},
		{{{"ROVUZO_ENGINE_SESSION_EXPIRES", "90000"}, {"ROVUZO_ENGINE_MEDIA_STALL_MS", "70000"},
			 {"ROVUZO_ENGINE_CAPTURE_STALL_MS", "x"}, {"ROVUZO_ENGINE_SIPTRACE", "yes"},
			 {"ROVUZO_ENGINE_SIP_SUMMARY", "on"}},
			7, 86400, 30000, 60000, 1000, false, false, true, true},
		{{{"ROVUZO_ENGINE_SESSION_EXPIRES", "-5"}, {"ROVUZO_ENGINE_VUMETER", "0"}}, 0, 1800, 30000, 4000, 1000,
			true, true, false, false},
	};
	for (const auto &c : cases) {
		EngineEnv e = read_engine_env(reader(c.vars), c.log_level);
		std::string label = std::to_string(c.log_level);
		for (const auto &[k, v] : c.vars)
			label += " " + k + "=" + v;
		EXPECT_EQ(e.session_expires, c.session_expires) << label;
		EXPECT_EQ(e.media_lost_ms, c.media_lost_ms) << label;
		EXPECT_EQ(e.media_stall_ms, c.media_stall_ms) << label;
		EXPECT_EQ(e.capture_stall_ms, c.capture_stall_ms) << label;
		EXPECT_EQ(e.vumeter, c.vumeter) << label;
		EXPECT_EQ(e.audio_timing, c.audio_timing) << label;
		EXPECT_EQ(e.sip_trace, c.sip_trace) << label;
		EXPECT_EQ(e.sip_summary, c.sip_summary) << label;
	}

	// Levels can be given by name in any case, or by a number counted from 1, so "3" is level 2
	// and "4" is level 3. Text that is not understood gives level 1, the same as "2".
	struct LevelCase {
		const char *text;
		int level;
	} levels[] = {{"low", 0}, {"1", 0}, {"HIGH", 2}, {"3", 2}, {"very-high", 3}, {"4", 3}, {"2", 1}, {"x", 1}};
	for (const auto &c : levels)
		EXPECT_EQ(ns_level_from_text(std::string(c.text)), c.level) << c.text;

	struct AccountCase {
		Vars vars;
		// An interval of 30 is raised to 60 and 9000 is lowered to 3600. For 0 the result is
		// empty, as if the variable were not set.
		std::optional<uint32_t> regint;
		// Tells two cases apart: "None" gives an empty string, an explicit choice of no method,
		// while nullopt means nothing usable was said. A value with a newline in it counts as not
		// said.
		std::optional<std::string> sipnat;
		std::string medianat;
	} accounts[] = {
		{{}, std::nullopt, std::nullopt, "stun"},
		{{{"ROVUZO_ENGINE_REGINT", "30"}, {"ROVUZO_ENGINE_SIPNAT", "None"}}, 60u, std::string(), "stun"},
		{{{"ROVUZO_ENGINE_REGINT", "9000"}, {"ROVUZO_ENGINE_SIPNAT", "outbound"},
			 {"ROVUZO_ENGINE_MEDIANAT", "ice"}},
			3600u, std::string("outbound"), "ice"},
		{{{"ROVUZO_ENGINE_REGINT", "0"}, {"ROVUZO_ENGINE_SIPNAT", "a\nb"}}, std::nullopt, std::nullopt, "stun"},
	};
	for (const auto &c : accounts) {
		AccountEnv a = read_account_env(reader(c.vars));
		EXPECT_EQ(a.regint, c.regint);
		EXPECT_EQ(a.sipnat, c.sipnat);
		EXPECT_EQ(a.medianat, c.medianat);
	}
}

TEST(EngineEnvironment, AudioDriverNamesAndReader)
{
	// Blanks and letter case are ignored, and null or blank text selects 2, the bridge. The whole
	// name must match, so "coreaudio2" falls to 0 like any other unknown name.
	struct Case {
		const char *name;
		int want;
	} cases[] = {{nullptr, 2}, {"", 2}, {"  \t", 2}, {" Rovuzo_Bridge ", 2}, {"coreaudio", 1}, {"COREAUDIO\n", 1},
		{"audiounit", 0}, {"pulse", 0}, {"coreaudio2", 0}};
	for (const auto &c : cases)
		EXPECT_EQ(engine_normalize_audio_driver(c.name), c.want) << (c.name ? c.name : "(null)");

	struct Ctx {
		std::string seen;
	} ctx;
	engine_set_environment_reader(
		[](const char *name, char *value, size_t size, void *arg) {
			// Notes the last name asked for, which proves below that the reader was consulted for
			// the missing variable too.
			static_cast<Ctx *>(arg)->seen = name;
			if (std::string(name) != "ROVUZO_ENGINE_X")
				return 0;
			snprintf(value, size, "from-app");
			return 1;
		},
		&ctx);
	EXPECT_EQ(engine_env("ROVUZO_ENGINE_X"), std::optional<std::string>("from-app"));
	EXPECT_EQ(engine_env("ROVUZO_ENGINE_Y"), std::nullopt);
	EXPECT_EQ(ctx.seen, "ROVUZO_ENGINE_Y");
	// ctx lives on this test's stack, so the reader holding its address must be gone before the
	// test returns. With no reader installed, engine_env reads the process environment, as the
	// next lines check.
	engine_set_environment_reader(nullptr, nullptr);
	setenv("ROVUZO_ENGINE_TEST_READER", "env", 1);
	EXPECT_EQ(engine_env("ROVUZO_ENGINE_TEST_READER"), std::optional<std::string>("env"));
	unsetenv("ROVUZO_ENGINE_TEST_READER");
}
