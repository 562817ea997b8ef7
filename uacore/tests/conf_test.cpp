// Configuration text: every key's default, accepted values and errors, the
// typed readers, and a new text starting from the defaults.
#include <uacore/conf.h>
#include <uacore/log.h>

#include <base/afam.h>
#include <base/conf.h>
#include <base/errnum.h>
#include <base/mem.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Collects the core's log lines while alive.
class LogCapture {
public:
	// Console output is off while an instance is alive, so lines reach the tests through the
	// handler. The vector is published before the handler is registered, so the first delivered
	// line already has a place to go.
	LogCapture()
	{
		g_lines = &lines_;
		log_enable_stdout(false);
		log_register_handler(&lg_);
	}
	// Undoes the constructor with the handler first. Were g_lines cleared or the vector gone while
	// the handler was still registered, a late line would be lost or written to a dead object.
	~LogCapture()
	{
		log_unregister_handler(&lg_);
		log_enable_stdout(true);
		g_lines = nullptr;
	}

	// Substring search, so an expected text may leave out whatever the log puts before or after
	// it.
	bool has(const std::string &s) const
	{
		for (const auto &l : lines_)
			if (l.find(s) != std::string::npos)
				return true;
		return false;
	}
	// Counts lines, not occurrences: the comparison adds 0 or 1, so a line holding the text twice
	// still counts once.
	size_t count(const std::string &s) const
	{
		size_t n = 0;
		for (const auto &l : lines_)
			n += l.find(s) != std::string::npos;
		return n;
	}

private:
	// The log calls a plain function with no user argument, which is why the target vector is
	// reached through the static pointer. Lines arriving while it is null are dropped.
	static void handler(uint32_t level, const char *msg)
	{
		(void)level;
		if (g_lines)
			g_lines->push_back(msg);
	}
	// One pointer serves the whole class, so two captures must not be alive together: the second
	// would take over the lines, and its destructor would leave the first with a null target.
	static inline std::vector<std::string> *g_lines;
	std::vector<std::string> lines_;
	// This list entry is a member, so its address is what the log holds between constructor and
	// destructor. A copied or moved capture would not be the registered one.
	struct log lg_ = {LE_INIT, handler};
};

// Builds a conf object from the characters and their length. The caller owns the result and
// releases it with mem_deref. EXPECT does not end the test, so a failed allocation still returns
// whatever is in the pointer, initially null.
struct conf *text(const std::string &t)
{
	struct conf *conf = nullptr;
	EXPECT_EQ(0, conf_alloc_buf(&conf, reinterpret_cast<const uint8_t *>(t.data()), t.size()));
	return conf;
}

// Parses t into a fresh record; returns the parse result.
int parse(const std::string &t, struct config *cfg)
{
	struct conf *conf = text(t);
	const int err = config_parse_conf(cfg, conf);
	// The text is released before the caller looks at the record, so the checks in the tests need
	// a record that stays readable without it.
	mem_deref(conf);
	return err;
}

TEST(Config, DefaultsOfAnEmptyText)
{
	struct config cfg;
	// Fills the record with a non-zero pattern, so a field the parser forgets to set shows up as
	// garbage. Without it, a default of 0 or false could pass just because the stack happened to
	// hold zeros.
	memset(&cfg, 0xa5, sizeof(cfg));
	// A comment sets no key, so whatever the record holds afterwards came from the defaults.
	// ASSERT is used because the record means nothing if parsing failed.
	ASSERT_EQ(0, parse("# nothing\n", &cfg));

	EXPECT_STREQ("", cfg.sip.local);
	EXPECT_EQ(0u, cfg.sip.transports);
	EXPECT_EQ(SIP_TRANSP_UDP, cfg.sip.transp);
	EXPECT_TRUE(cfg.sip.verify_server);
	EXPECT_FALSE(cfg.sip.verify_client);
	EXPECT_EQ(TLS_RESUME_ALL, cfg.sip.tls_resume);
	EXPECT_EQ(160, cfg.sip.tos);
	EXPECT_EQ(0u, cfg.sip.reg_filt);
	EXPECT_EQ(120u, cfg.call.local_timeout);
	EXPECT_EQ(4u, cfg.call.max_calls);
	EXPECT_TRUE(cfg.call.hold_other_calls);
	EXPECT_FALSE(cfg.call.accept);
	// The default path is not pinned to a value here, it just must not be empty.
	EXPECT_STRNE("", cfg.audio.audio_path);
	EXPECT_EQ(20u, cfg.audio.buffer.min);
	EXPECT_EQ(160u, cfg.audio.buffer.max);
	EXPECT_FALSE(cfg.audio.adaptive);
	EXPECT_DOUBLE_EQ(-35.0, cfg.audio.silence);
	EXPECT_EQ(101u, cfg.audio.telev_pt);
	EXPECT_EQ(0, cfg.audio.src_fmt);
	EXPECT_EQ(640u, cfg.video.width);
	EXPECT_EQ(480u, cfg.video.height);
	EXPECT_EQ(1000000u, cfg.video.bitrate);
	EXPECT_DOUBLE_EQ(30.0, cfg.video.fps);
	EXPECT_TRUE(cfg.video.fullscreen);
	EXPECT_EQ(0, cfg.video.enc_fmt);
	EXPECT_EQ(184, cfg.avt.rtp_tos);
	EXPECT_EQ(136, cfg.avt.rtpv_tos);
	// These port defaults meet the rules tested further down: an even start, an end below 65536
	// and room for more than two ports.
	EXPECT_EQ(1024u, cfg.avt.rtp_ports.min);
	EXPECT_EQ(49152u, cfg.avt.rtp_ports.max);
	EXPECT_EQ(0u, cfg.avt.rtp_bw.max);
	EXPECT_EQ(JBUF_FIXED, cfg.avt.audio.jbtype);
	EXPECT_EQ(100u, cfg.avt.audio.jbuf_del.min);
	EXPECT_EQ(200u, cfg.avt.audio.jbuf_del.max);
	EXPECT_EQ(50u, cfg.avt.audio.jbuf_sz);
	EXPECT_EQ(250u, cfg.avt.video.jbuf_sz);
	EXPECT_FALSE(cfg.avt.rxmode_thread);
	EXPECT_EQ(0, cfg.net.af);
	EXPECT_EQ(0u, cfg.net.nsc);
	EXPECT_TRUE(cfg.net.use_linklocal);
	EXPECT_FALSE(cfg.net.use_getaddrinfo);
}

// One key per row: the text and a check of the record.
TEST(Config, KeysAreRead)
{
	// Each row is a single line of text without its newline, which the loop adds. A null warning
	// means that the log is not checked, not that it must stay empty.
	struct Case {
		std::string text;
		std::function<bool(const struct config &)> check;
		const char *warning = nullptr; // expected log text
	};
	// Transports form a mask: udp 1, tcp 2, tls 4, ws and wss 8 and 16 together, so "udp,tcp" is
	// 3. Names ignore case but must match whole, so "udpx,tc" gives 0. Numbers are read as decimal
	// and narrowed: TOS 300 becomes 300 - 256 = 44, and "0x10" stops at the x and gives 0. A
	// module name keeps 15 characters. A single "40" sets both ends of a range, and bandwidth is
	// multiplied by 1000. The 640x480 expected for 641x480 equals the default size.
	const Case cases[] = {
		{"sip_listen 127.0.0.1:5060", [](auto &c) { return std::string(c.sip.local) == "127.0.0.1:5060"; }},
		{"sip_transports udp,tcp", [](auto &c) { return c.sip.transports == 3; }},
		{"sip_transports tls", [](auto &c) { return c.sip.transports == 4; }},
		{"sip_transports UDP,Wss,ws", [](auto &c) { return c.sip.transports == (1u | 8u | 16u); }},
		{"sip_transports udpx,tc", [](auto &c) { return c.sip.transports == 0; }},
		{"filter_registrar tcp,tls", [](auto &c) { return c.sip.reg_filt == 6; }},
		{"sip_verify_client yes", [](auto &c) { return c.sip.verify_client; }},
		{"sip_tls_resumption none", [](auto &c) { return c.sip.tls_resume == TLS_RESUME_NONE; }},
		{"sip_tls_resumption ids", [](auto &c) { return c.sip.tls_resume == TLS_RESUME_IDS; }},
		{"sip_tls_resumption tickets", [](auto &c) { return c.sip.tls_resume == TLS_RESUME_TICKETS; }},
		{"sip_tls_resumption whatever", [](auto &c) { return c.sip.tls_resume == TLS_RESUME_ALL; }},
		{"sip_trans_def tls", [](auto &c) { return c.sip.transp == SIP_TRANSP_TLS; }},
		{"sip_trans_def pigeon", [](auto &c) { return c.sip.transp == SIP_TRANSP_UDP; },
			"sip_trans_def: unknown transport"},
		{"sip_tos 300", [](auto &c) { return c.sip.tos == 44; }},
		{"call_local_timeout 30", [](auto &c) { return c.call.local_timeout == 30; }},
		{"call_max_calls 0", [](auto &c) { return c.call.max_calls == 0; }},
		{"call_hold_other_calls no", [](auto &c) { return !c.call.hold_other_calls; }},
		{"call_accept TRUE", [](auto &c) { return c.call.accept; }},
		{"audio_path /tmp/sounds", [](auto &c) { return std::string(c.audio.audio_path) == "/tmp/sounds"; }},
		{"audio_player pulse,speaker",
			[](auto &c) {
				// The part before the comma is the module and the part after it the device. A
				// value without a comma, as in the audio_source row below, leaves the module
				// empty.
				return std::string(c.audio.play_mod) == "pulse" &&
				       std::string(c.audio.play_dev) == "speaker";
			}},
		{"audio_source pulse", [](auto &c) { return std::string(c.audio.src_mod).empty(); }},
		{"audio_alert averyveryverylongmodulename,dev",
			[](auto &c) { return std::string(c.audio.alert_mod) == "averyveryverylo"; }},
		{"ausrc_srate 48000", [](auto &c) { return c.audio.srate_src == 48000; }},
		{"auplay_channels 2", [](auto &c) { return c.audio.channels_play == 2; }},
		{"ausrc_format float", [](auto &c) { return c.audio.src_fmt == 4; }},
		{"auplay_format S24_3LE", [](auto &c) { return c.audio.play_fmt == 5; }},
		{"auenc_format s16le", [](auto &c) { return c.audio.enc_fmt == 0; }},
		{"audec_format u8", [](auto &c) { return c.audio.dec_fmt == 0; },
			"config: audec_format: sample format not supported (u8)"},
		{"audio_buffer 40", [](auto &c) { return c.audio.buffer.min == 40 && c.audio.buffer.max == 40; }},
		{"audio_buffer_mode adaptive", [](auto &c) { return c.audio.adaptive; }},
		{"audio_buffer_mode elastic", [](auto &c) { return !c.audio.adaptive; },
			"unsupported audio buffer mode (elastic)"},
		{"audio_silence -50.5", [](auto &c) { return c.audio.silence == -50.5; }},
		{"video_size 1280x720", [](auto &c) { return c.video.width == 1280 && c.video.height == 720; }},
		{"video_size 641x480", [](auto &c) { return c.video.width == 640 && c.video.height == 480; },
			"conf: video_size: should be multiple of 2 (641 x 480)"},
		{"video_fps 15.5", [](auto &c) { return c.video.fps == 15.5; }},
		{"videnc_format NV12", [](auto &c) { return c.video.enc_fmt == 6; }},
		{"videnc_format rgb24", [](auto &c) { return c.video.enc_fmt == 0; },
			"config: videnc_format: pixel format not supported (rgb24)"},
		{"rtp_tos 0x10", [](auto &c) { return c.avt.rtp_tos == 0; }},
		{"rtp_ports 20000-20002",
			[](auto &c) { return c.avt.rtp_ports.min == 20000 && c.avt.rtp_ports.max == 20002; }},
		{"rtp_ports ten", [](auto &c) { return c.avt.rtp_ports.min == 1024; },
			"conf: rtp_ports: could not parse range: (ten)"},
		{"rtp_bandwidth 64-512",
			[](auto &c) { return c.avt.rtp_bw.min == 64000 && c.avt.rtp_bw.max == 512000; }},
		{"audio_jitter_buffer_delay 5-10", [](auto &) { return true; },
			"config: audio_jitter_buffer_delay is deprecated"},
		{"audio_jitter_buffer_type adaptive", [](auto &c) { return c.avt.audio.jbtype == JBUF_ADAPTIVE; }},
		{"video_jitter_buffer_type magic", [](auto &c) { return c.avt.video.jbtype == JBUF_FIXED; },
			"unsupported jitter buffer type (magic)"},
		{"audio_jitter_buffer_ms 50-300",
			[](auto &c) { return c.avt.audio.jbuf_del.min == 50 && c.avt.audio.jbuf_del.max == 300; }},
		{"rtp_rxmode thread", [](auto &c) { return c.avt.rxmode_thread; }},
		{"rtp_rxmode fast", [](auto &c) { return !c.avt.rxmode_thread; }, "rtp_rxmode fast is not supported"},
		{"dns_getaddrinfo yes", [](auto &c) { return c.net.use_getaddrinfo; }},
		{"net_interface eth0", [](auto &c) { return std::string(c.net.ifname) == "eth0"; }},
		{"net_af ipv6", [](auto &c) { return c.net.af == RV_AF_INET6; }},
		{"net_af ipx", [](auto &c) { return c.net.af == 0; }, "unsupported af (ipx)"},
	};
	for (const auto &c : cases) {
		// A new capture for each row, so a warning logged by one row cannot satisfy the check of a
		// later one.
		LogCapture log;
		// Not initialised here: the parser has to write the defaults itself. Rows that expect a
		// fallback, such as af == 0 for "ipx", depend on that.
		struct config cfg;
		// Unknown words are no error in this table. Rows such as "net_af ipx" or "rtp_ports ten"
		// must still return 0, log their warning and leave the default in place.
		EXPECT_EQ(0, parse(c.text + "\n", &cfg)) << c.text;
		EXPECT_TRUE(c.check(cfg)) << c.text;
		if (c.warning) {
			EXPECT_TRUE(log.has(c.warning)) << c.text;
		}
	}
}

TEST(Config, ServerVerificationIsOnUnlessTurnedOffExplicitly)
{
	struct Case {
		const char *text;
		bool verify;
		bool warned;
	};
	// Naming a CA file or directory must not change the setting in either direction: verification
	// stays on without "no", and "no" still wins when a CA file is given before it.
	const Case cases[] = {
		{"sip_listen 0.0.0.0\n", true, false},
		{"sip_cafile /etc/ssl/certs/ca-certificates.crt\n", true, false},
		{"sip_capath /etc/ssl/certs\n", true, false},
		{"sip_verify_server yes\n", true, false},
		{"sip_verify_server no\n", false, true},
		{"sip_cafile /etc/ssl/ca.crt\nsip_verify_server no\n", false, true},
	};
	for (const auto &c : cases) {
		LogCapture log;
		struct config cfg;
		ASSERT_EQ(0, parse(c.text, &cfg)) << c.text;
		EXPECT_EQ(c.verify, cfg.sip.verify_server) << c.text;
		// Compares both ways, so the warning must appear when verification is off and must be
		// absent in the rows where it stays on.
		EXPECT_EQ(c.warned, log.has("sip_verify_server is off")) << c.text;
	}
}

TEST(Config, UnusableRtpPortRangeIsRefusedAtStart)
{
	struct Case {
		const char *text;
		const char *warning;
	};
	// The first row fails because its ends are reversed, and carries the message of the range
	// reader. The others parse as ranges but fail the port rules: 20000 alone is 20000-20000 and
	// 20000-20001 is still too narrow, while 20000-20002 passes in KeysAreRead. 20001-20101 is
	// wide enough but starts on an odd port, and 70000 lies above the highest port, 65535.
	const Case cases[] = {
		{"rtp_ports 30000-20000", "conf: rtp_ports: invalid range (30000 - 20000)"},
		{"rtp_ports 20000", "invalid RTP port range (20000 - 20000)"},
		{"rtp_ports 20000-20001", "invalid RTP port range (20000 - 20001)"},
		{"rtp_ports 20001-20101", "invalid RTP port range (20001 - 20101)"},
		{"rtp_ports 65534-70000", "invalid RTP port range (65534 - 70000)"},
	};
	for (const auto &c : cases) {
		LogCapture log;
		struct config cfg;
		// Unlike the unknown words in KeysAreRead, a bad port range has to fail the whole parse,
		// with no fallback to the default ports.
		EXPECT_EQ(RV_EINVAL, parse(std::string(c.text) + "\n", &cfg)) << c.text;
		EXPECT_TRUE(log.has(c.warning)) << c.text;
	}
}

TEST(Config, ZeroAudioBufferBoundFailsAndStopsReading)
{
	LogCapture log;
	struct config cfg;
	// The lower bound is 0, so the parse fails at this key. The video_fps line after it is there
	// to show whether reading went on.
	EXPECT_EQ(RV_EINVAL, parse("audio_buffer 0-80\nvideo_fps 10\n", &cfg));
	EXPECT_TRUE(log.has("config: audio_buffer cannot be zero"));
	// 30 is the default and not the 10 from the text. This also shows that the defaults are
	// written before the keys are read, since the record was not initialised.
	EXPECT_DOUBLE_EQ(30.0, cfg.video.fps);

	EXPECT_EQ(RV_EINVAL, config_parse_conf(nullptr, nullptr));
	EXPECT_EQ(RV_EINVAL, config_parse_conf(&cfg, nullptr));
}

TEST(Config, NameServersAreCappedAtFour)
{
	struct Case {
		const char *text;
		// Expected address and fallback flag, in the order the record stores them.
		std::vector<std::pair<std::string, bool>> servers;
		size_t warnings;
	};
	const Case cases[] = {
		{"dns_server 10.0.0.1:53\ndns_server 10.0.0.2:53\ndns_server 10.0.0.3:53\ndns_server "
		 "10.0.0.4:53\ndns_server 10.0.0.5:53\n",
			{{"10.0.0.1:53", false}, {"10.0.0.2:53", false}, {"10.0.0.3:53", false},
				{"10.0.0.4:53", false}},
			1},
		{"dns_fallback 9.9.9.9:53\ndns_server 10.0.0.1:53\ndns_server 10.0.0.2:53\ndns_server "
		 "10.0.0.3:53\ndns_fallback 8.8.8.8:53\n",
			{{"10.0.0.1:53", false}, {"10.0.0.2:53", false}, {"10.0.0.3:53", false}, {"9.9.9.9:53", true}},
			1},
	};
	for (const auto &c : cases) {
		LogCapture log;
		struct config cfg;
		ASSERT_EQ(0, parse(c.text, &cfg)) << c.text;
		// Must stop the test on a mismatch, because the loop below indexes the stored servers by
		// the expected count.
		ASSERT_EQ(c.servers.size(), cfg.net.nsc) << c.text;
		for (size_t i = 0; i < c.servers.size(); ++i) {
			EXPECT_EQ(c.servers[i].first, cfg.net.nsv[i].addr) << c.text << " #" << i;
			EXPECT_EQ(c.servers[i].second, cfg.net.nsv[i].fallback) << c.text << " #" << i;
		}
		EXPECT_EQ(c.warnings, log.count("config: too many DNS nameservers (max 4)")) << c.text;
	}
}

// A second text does not inherit the first one's keys or servers.
TEST(Config, EachTextStartsFromTheDefaults)
{
	// Sets values that all differ from the defaults, so anything carried over into the second text
	// would be visible.
	const std::string first = "sip_listen 10.0.0.1:5060\ndns_server 10.0.0.1:53\ndns_server 10.0.0.2:53\n"
				  "sip_verify_server no\ncall_max_calls 9\n";
	const std::string second = "dns_server 10.0.0.3:53\n";
	ASSERT_EQ(0, conf_configure_buf(reinterpret_cast<const uint8_t *>(first.data()), first.size()));
	ASSERT_EQ(0, conf_configure_buf(reinterpret_cast<const uint8_t *>(second.data()), second.size()));

	// The record behind conf_config() is shared, so it now reflects the second call and not a
	// merge of both.
	const struct config *cfg = conf_config();
	EXPECT_STREQ("", cfg->sip.local);
	EXPECT_TRUE(cfg->sip.verify_server);
	EXPECT_EQ(4u, cfg->call.max_calls);
	ASSERT_EQ(1u, cfg->net.nsc);
	EXPECT_STREQ("10.0.0.3:53", cfg->net.nsv[0].addr);
	EXPECT_NE(nullptr, conf_cur());
	// The current text outlives the test unless closed, and later tests would find it.
	conf_close();
}

TEST(Config, CurrentTextAndDirectory)
{
	LogCapture log;
	// Closing first makes the test independent of what ran before it.
	conf_close();
	EXPECT_EQ(nullptr, conf_cur());
	EXPECT_TRUE(log.has("conf: no config object"));
	EXPECT_EQ(RV_EINVAL, conf_configure_buf(nullptr, 0));
	// A length of zero is refused even when the pointer is valid.
	EXPECT_EQ(RV_EINVAL, conf_configure_buf(reinterpret_cast<const uint8_t *>("x"), 0));

	// A text that fails to parse stays current.
	const std::string bad = "audio_buffer 0\n";
	EXPECT_EQ(RV_EINVAL, conf_configure_buf(reinterpret_cast<const uint8_t *>(bad.data()), bad.size()));
	EXPECT_NE(nullptr, conf_cur());

	char path[64];
	ASSERT_EQ(0, conf_path_set("/tmp/rovuzo-conf"));
	ASSERT_EQ(0, conf_path_get(path, sizeof(path)));
	EXPECT_STREQ("/tmp/rovuzo-conf", path);
	// The path has 16 characters and needs 17 bytes with its terminator, so a size of 8 must be
	// reported as an error.
	EXPECT_EQ(RV_ENOMEM, conf_path_get(path, 8));
	// Closing also forgets the directory set above, so the next query returns the default one.
	// Just the "/.uacore" part of that is checked, since what precedes it is not fixed here.
	conf_close();
	ASSERT_EQ(0, conf_path_get(path, sizeof(path)));
	EXPECT_NE(nullptr, strstr(path, "/.uacore"));
}

TEST(Config, TypedReaders)
{
	LogCapture log;
	struct conf *conf = text("csv a,b\nnocomma ab\nhalf a,\nsize 10x20\nodd 3x4\n");

	// Preset values make it visible when a reader leaves an output alone.
	char s1[8] = "x", s2[8] = "y";
	EXPECT_EQ(0, conf_get_csv(conf, "csv", s1, sizeof(s1), s2, sizeof(s2)));
	EXPECT_STREQ("a", s1);
	EXPECT_STREQ("b", s2);
	// A value without a comma is reported like a missing key, and the first output keeps "a"
	// instead of taking "ab".
	EXPECT_EQ(RV_ENOENT, conf_get_csv(conf, "nocomma", s1, sizeof(s1), s2, sizeof(s2)));
	EXPECT_STREQ("a", s1);
	// An empty part after the comma is not an error, but it must not overwrite the output either.
	strcpy(s2, "keep");
	EXPECT_EQ(0, conf_get_csv(conf, "half", s1, sizeof(s1), s2, sizeof(s2)));
	EXPECT_STREQ("keep", s2);

	uint32_t w = 1, h = 1;
	EXPECT_EQ(0, conf_get_vidsz(conf, "size", &w, &h));
	EXPECT_EQ(10u, w);
	EXPECT_EQ(20u, h);
	// The odd width 3 is refused before either output is stored, so w is still 10 from the
	// previous call.
	EXPECT_EQ(RV_EINVAL, conf_get_vidsz(conf, "odd", &w, &h));
	EXPECT_EQ(10u, w);
	EXPECT_EQ(RV_EINVAL, conf_get_vidsz(conf, "size", nullptr, &h));

	// A missing key leaves the range as it was, which lets a caller preset its default and ignore
	// the result.
	struct range r = {7, 8};
	EXPECT_EQ(RV_ENOENT, conf_get_range(conf, "absent", &r));
	EXPECT_EQ(7u, r.min);
	mem_deref(conf);

	uint32_t mask = 0;
	// Bit numbers wrap at 32: 33 addresses bit 1, so the mask becomes 2, and clearing bit 1 brings
	// it back to 0.
	u32mask_enable(&mask, 33, true);
	EXPECT_EQ(2u, mask);
	EXPECT_TRUE(u32mask_enabled(mask, 1));
	u32mask_enable(&mask, 1, false);
	EXPECT_EQ(0u, mask);
	// There is no result to compare. The call just has to return with a null mask.
	u32mask_enable(nullptr, 1, true);
}

} // namespace
